// Threads: the last-error text of each thread, and threads working at once
// on different handles of one wiki and of different wikis. Run under
// ThreadSanitizer by CI.
#include "fixture.h"

#include <nlohmann/json.hpp>

#include <atomic>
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

} // namespace
