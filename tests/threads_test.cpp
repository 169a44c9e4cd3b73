// Threads: the last-error text of each thread, and threads working at once
// on different handles of one wiki and of different wikis. Run under
// ThreadSanitizer by CI.
#include "fixture.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <sys/wait.h>
#include <thread>

namespace {

using fixture::temp_dir;

// Two calls with different error texts alternate, and at any i the even and odd threads make
// opposite ones. If the threads shared one error text, some would read the other's message.
// Mismatches are added to an atomic counter and checked once, after the join.
TEST(Threads, EachThreadReadsItsOwnLastError)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // The number is captured by value because the loop goes on changing t while the thread
        // runs.
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 500; i++) {
                if ((t + i) % 2 == 0) {
                    lorvan_open(nullptr);
                    wrong += strcmp(lorvan_last_error(), "Invalid wiki_root parameter") != 0;
                } else {
                    lorvan_get_revision(nullptr, "x", "HEAD");
                    wrong += strcmp(lorvan_last_error(), "Invalid parameters to lorvan_get_revision") != 0;
                }
                lorvan_version();
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
}

// Each thread saves a page of its own and reads it back, so the expected text is known despite the
// others. "Shared" is not written after the setup, so every read of it must give the same text.
TEST(Threads, HandlesOfOneWikiAtTheSameTime)
{
    temp_dir tmp;
    std::string root = tmp.path + "/wiki";
    lorvan_handle *setup = lorvan_open(root.c_str());
    ASSERT_NE(setup, nullptr);
    ASSERT_EQ(lorvan_save_page(setup, "Shared", "shared text", nullptr, nullptr), 0);
    lorvan_close(setup);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&, t] {
            lorvan_handle *wiki = lorvan_open(root.c_str());
            // The return ends only this thread; the counter carries the failure to the check after
            // the join.
            if (wiki == nullptr) {
                failures++;
                return;
            }
            std::string own = "Thread" + std::to_string(t);
            for (int i = 0; i < 5; i++) {
                std::string text = own + " text " + std::to_string(i);
                failures += lorvan_save_page(wiki, own.c_str(), text.c_str(), own.c_str(), nullptr) != 0;
                const char *page = lorvan_get_page(wiki, own.c_str());
                failures += page == nullptr || text != page;
                const char *shared = lorvan_get_page(wiki, "Shared");
                failures += shared == nullptr || strcmp(shared, "shared text") != 0;
                // The lists change as other threads commit, so these three checks ask only for
                // well-formed JSON.
                failures += !nlohmann::json::accept(lorvan_get_history_json(wiki, own.c_str()));
                failures += !nlohmann::json::accept(lorvan_list_pages_json(wiki, nullptr));
                failures += !nlohmann::json::accept(lorvan_get_recent_changes_json(wiki, 5));
                // HEAD moves while the threads work, but the page has the same text in every
                // commit.
                const char *old = lorvan_get_revision(wiki, "Shared", "HEAD");
                failures += old == nullptr || strcmp(old, "shared text") != 0;
            }
            lorvan_close(wiki);
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    // Every save is one commit of its own.
    EXPECT_EQ(fixture::git(root, "rev-list --count HEAD"), "31\n");
    EXPECT_EQ(fixture::git(root, "status --porcelain"), "");
}

// Each thread has a repository to itself, so exact counts can be checked here, unlike in the test
// above.
TEST(Threads, DifferentWikisAtTheSameTime)
{
    temp_dir tmp;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&, t] {
            std::string root = tmp.path + "/wiki" + std::to_string(t);
            lorvan_handle *wiki = lorvan_open(root.c_str());
            if (wiki == nullptr) {
                failures++;
                return;
            }
            for (int i = 0; i < 5; i++) {
                std::string text = "text " + std::to_string(i);
                failures += lorvan_save_page(wiki, "Home", text.c_str(), nullptr, nullptr) != 0;
                // A save that succeeds must leave no error text behind.
                failures += strcmp(lorvan_last_error(), "") != 0;
                const char *page = lorvan_get_page(wiki, "Home");
                failures += page == nullptr || text != page;
            }
            // After the texts 0 to 4, HEAD~2 is the commit with "text 2". Going back to it adds a
            // commit, so the history has six entries.
            failures += lorvan_rollback(wiki, "Home", "HEAD~2", nullptr) != 0;
            failures += nlohmann::json::parse(lorvan_get_history_json(wiki, "Home")).size() != 6;
            failures += lorvan_delete_page(wiki, "Home", nullptr, nullptr) != 0;
            // Home was the only page, so the list must now be an empty array.
            failures += strcmp(lorvan_list_pages_json(wiki, nullptr), "[]") != 0;
            lorvan_close(wiki);
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
}

// Whether this process has a descriptor open on a file whose path ends in
// `name`.
bool has_open(const std::string &name)
{
    DIR *fds = opendir("/proc/self/fd");
    bool found = false;
    while (dirent *entry = fds != nullptr ? readdir(fds) : nullptr) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).ends_with(name))
            found = true;
    }
    if (fds != nullptr)
        closedir(fds);
    return found;
}

// A host forks while one of its threads is inside a change. The child
// holds no copy of the change's lock, its own first change waits only
// until the parent's is done, and the parent's next change does not wait
// for the child.
TEST(Threads, AForkWhileAnotherThreadIsInsideAChange)
{
    temp_dir tmp;
    std::string root = tmp.path + "/wiki";
    lorvan_handle *wiki = lorvan_open(root.c_str());
    ASSERT_NE(wiki, nullptr);
    ASSERT_EQ(lorvan_save_page(wiki, "Home", "one", nullptr, nullptr), 0);
    // The commit's hook says it is inside, then waits (at most 30 s) to be
    // let go.
    const std::string inside = tmp.path + "/inside", go = tmp.path + "/go";
    const std::string hook = root + "/.git/hooks/pre-commit";
    fixture::write_file(hook, "#!/bin/sh\n: > " + fixture::quote(inside) + "\nn=0; while [ ! -e " +
                                  fixture::quote(go) + " ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done\n");
    chmod(hook.c_str(), 0755);
    int saved = -1;
    std::thread worker([&] { saved = lorvan_save_page(wiki, "Home", "two", nullptr, nullptr); });
    ASSERT_TRUE(fixture::eventually([&] { return fixture::exists(inside); }));

    pid_t child = fork();
    if (child == 0) {
        int code = has_open(change_lock_name) ? 2 : 0;
        lorvan_handle *own = lorvan_open(root.c_str());
        if (own == nullptr || lorvan_save_page(own, "Child", "from the child", nullptr, nullptr) != 0)
            code = 1;
        _exit(code);
    }
    ASSERT_GT(child, 0);
    fixture::write_file(go, "");
    worker.join();
    EXPECT_EQ(saved, 0) << lorvan_last_error();
    int status = 0;
    bool ended = fixture::eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child's change waited for ever";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(lorvan_save_page(wiki, "Parent", "after the fork", nullptr, nullptr), 0) << lorvan_last_error();
    EXPECT_EQ(fixture::git(root, "log --format=%s"), "Update Parent\nUpdate Child\nUpdate Home\nUpdate Home\n");
    lorvan_close(wiki);
}

} // namespace
