// Concurrent writers: several processes save, delete and roll back pages of
// one wiki at the same time, some on the same pages. Afterwards git itself
// shows that nothing reported as done was lost.
#include "fixture.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <csignal>
#include <thread>
#include <set>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace {

// Eight writers of 24 operations each give 192 log lines in the first test.
constexpr int k_processes = 8;
constexpr int k_operations = 24;
// Every writer picks from these titles, so they are where writes collide. Two lie in a
// subdirectory of pages and one at its top.
const char *const k_shared[] = {"Shared/One", "Shared/Two", "Three"};

// One line of a writer's log, read back by the parent. The text is empty for a delete, and for a
// rollback it is the text the page should return to. A result of 0 means the library reported the
// change as done.
struct operation {
    std::string kind, title, text;
    int result;
    std::string message;
};

// A log record must stay on one line, as read_log splits the file at newlines; an error text may
// hold several lines.
std::string one_line(std::string text)
{
    for (char &c : text)
        if (c == '\n' || c == '\t')
            c = ' ';
    return text;
}

// One writer: a bounded run of operations, each logged as a line
// kind TAB title TAB text TAB result TAB message.
void writer(const std::string &root, const std::string &log, const std::string &base, int id)
{
    // The handle is opened after the fork, so each process works through one of its own.
    lorvan_handle *wiki = lorvan_open(root.c_str());
    FILE *out = fopen(log.c_str(), "w");
    // The parent asserts an exit status of 0, so any other value here fails the test.
    if (wiki == nullptr || out == nullptr)
        _exit(3);
    for (int i = 0; i < k_operations; i++) {
        // Every third operation goes to a page only this writer saves; the rest rotate through the
        // shared titles. Writers 0, 3 and 6 choose the same one at the same step: for i = 1, both
        // (0 + 1) % 3 and (3 + 1) % 3 give 1, "Shared/Two".
        std::string title = i % 3 == 0 ? "Own" + std::to_string(id) : k_shared[(id + i) % 3];
        // No two saves share a text, so finding it in the history later proves that this very save
        // was committed.
        std::string text = "writer " + std::to_string(id) + " operation " + std::to_string(i);
        // With 24 operations this gives three deletes (i = 5, 13, 21), three rollbacks (i = 7, 15,
        // 23) and 18 saves.
        std::string kind = i % 8 == 5 ? "delete" : i % 8 == 7 ? "rollback" : "save";
        int result;
        if (kind == "save") {
            result = lorvan_save_page(wiki, title.c_str(), text.c_str(), ("Writer" + std::to_string(id)).c_str(), nullptr);
        } else if (kind == "delete") {
            result = lorvan_delete_page(wiki, title.c_str(), nullptr, nullptr);
            text.clear();
        } else {
            // Back to the first text, which every shared page has at `base`.
            title = k_shared[(id + i) % 3];
            // The title was chosen anew because i = 15 would otherwise name the writer's own page,
            // which does not exist at the base commit.
            text = "initial " + title;
            result = lorvan_rollback(wiki, title.c_str(), base.c_str(), nullptr);
        }
        // The error text is fetched right after the operation, before another library call can
        // replace it.
        fprintf(out, "%s\t%s\t%s\t%d\t%s\n", kind.c_str(), title.c_str(), text.c_str(), result,
                one_line(lorvan_last_error()).c_str());
    }
    // The log must be closed by hand: _exit does not flush stdio buffers, and the last records
    // would be lost.
    fclose(out);
    lorvan_close(wiki);
    // _exit skips the destructors and exit handlers inherited from the parent, so the child
    // neither cleans up the parent's objects nor goes on running its tests.
    _exit(0);
}

// Cuts four fields off at their tabs and takes the rest of the line as the message. A delete's
// empty text still has its place between two tabs, so the result is always the fourth field.
std::vector<operation> read_log(const std::string &path)
{
    std::vector<operation> ops;
    std::istringstream lines(fixture::read_file(path));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (int i = 0; i < 4; i++) {
            size_t tab = line.find('\t', start);
            f.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        ops.push_back({f[0], f[1], f[2], std::stoi(f[3]), line.substr(start)});
    }
    return ops;
}

// The writers only log what the library told them. Once all have exited, the parent compares each
// claim with git's history. An operation may fail under contention, but it must then say so with
// -1 and a message.
TEST(Stress, ConcurrentWritersLoseNothing)
{
    fixture::temp_dir tmp;
    std::string root = tmp.path + "/wiki";
    lorvan_handle *wiki = lorvan_open(root.c_str());
    ASSERT_NE(wiki, nullptr);
    // Every shared page needs a text at the base commit, or the rollbacks would have nothing to
    // return to.
    for (const char *title : k_shared)
        ASSERT_EQ(lorvan_save_page(wiki, title, ("initial " + std::string(title)).c_str(), nullptr, nullptr), 0);
    // Closed before the forks, so that no child inherits an open handle.
    lorvan_close(wiki);
    std::string base = fixture::git(root, "rev-parse HEAD");
    // git ends its output with a newline, which must not become part of the revision passed to
    // lorvan_rollback.
    base = base.substr(0, base.find('\n'));

    std::vector<pid_t> pids;
    for (int id = 0; id < k_processes; id++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The writer ends in _exit and never returns, so a child cannot reach the next turn of
        // this loop and fork children of its own.
        if (pid == 0)
            writer(root, tmp.path + "/log" + std::to_string(id), base, id);
        pids.push_back(pid);
    }
    // Waiting for every child also ensures that all logs are complete before they are read.
    for (pid_t pid : pids) {
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // Every text each page has had in the history.
    std::map<std::string, std::set<std::string>> history;
    std::map<std::string, bool> deleted;
    std::vector<operation> all;
    for (int id = 0; id < k_processes; id++)
        for (auto &op : read_log(tmp.path + "/log" + std::to_string(id)))
            all.push_back(op);
    std::set<std::string> titles;
    for (const auto &op : all)
        titles.insert(op.title);
    for (const auto &title : titles) {
        std::string path = "pages/" + title + ".wiki";
        // Prints the page as it was in each commit that touched it. The texts are single lines
        // without a final newline, so the echo ends each one. In a commit that deleted the page
        // git show fails, and only the empty line remains.
        std::string texts = fixture::sh("cd " + fixture::quote(root) + " && for h in $(git log --format=%H -- " + path +
                                        "); do git show $h:" + path + " 2>/dev/null; echo; done");
        std::istringstream lines(texts);
        std::string text;
        while (std::getline(lines, text))
            history[title].insert(text);
        // True when at least one commit removed the page, whatever happened to it afterwards.
        deleted[title] = !fixture::git(root, "log --diff-filter=D --format=%H -- " + path).empty();
    }

    std::map<std::string, int> failures;
    int done = 0;
    for (const auto &op : all) {
        if (op.result != 0) {
            // Failures are tallied by kind and message for the summary below; only a wrong code or
            // a missing message fails the test.
            EXPECT_EQ(op.result, -1);
            EXPECT_FALSE(op.message.empty()) << op.kind << " " << op.title;
            failures[op.kind + ": " + op.message]++;
            continue;
        }
        done++;
        EXPECT_EQ(op.message, "") << op.kind << " " << op.title;
        if (op.kind == "delete") {
            // A delete reported as done needs a commit that removed the page, unless the page has
            // no history at all.
            EXPECT_TRUE(deleted[op.title] || history[op.title].empty()) << op.title;
        } else {
            // The history is a set, so 1 means the text was committed at least once, even if a
            // later writer has since replaced it.
            EXPECT_EQ(history[op.title].count(op.text), 1u) << op.kind << " " << op.title << ": " << op.text;
        }
    }

    // Error output is folded into the text so that a failing fsck explains itself in the test's
    // message.
    int fsck_status = 0;
    std::string fsck = fixture::sh("git -C " + fixture::quote(root) + " fsck --no-progress 2>&1", &fsck_status);
    EXPECT_EQ(fsck_status, 0) << fsck;
    EXPECT_EQ(fixture::sh("find " + fixture::quote(root) + " -name '.lorvan-*'"), "");
    for (const auto &title : titles) {
        std::string path = root + "/pages/" + title + ".wiki";
        // A page may be absent because its last change was a delete. If it is there, its content
        // must be one that was committed.
        if (fixture::exists(path)) {
            EXPECT_EQ(history[title].count(fixture::read_file(path)), 1u) << title;
        }
    }

    std::cout << "[ stress   ] " << k_processes << " processes, " << all.size() << " operations, " << done
              << " done, " << all.size() - static_cast<size_t>(done) << " failed\n";
    for (const auto &[message, count] : failures)
        std::cout << "[ stress   ] " << count << " x " << message << "\n";
}

// One process renames a page again and again while another saves pages and
// files: every change is its own commit, and none is lost.
TEST(Stress, RenamesBesideSavesLoseNothing)
{
    // The page moves 24 times, from "Moving/0" to "Moving/24", while the other process makes 24
    // saves.
    constexpr int k_changes = 24;
    fixture::temp_dir tmp;
    std::string root = tmp.path + "/wiki";
    lorvan_handle *wiki = lorvan_open(root.c_str());
    ASSERT_NE(wiki, nullptr);
    ASSERT_EQ(lorvan_save_page(wiki, "Moving/0", "the moving text", nullptr, nullptr), 0);
    lorvan_close(wiki);
    // Even numbers lie in a subdirectory and odd ones at the top, "Moving/0" then "Moved 1", so
    // each rename crosses directories and every other name has a space.
    auto moving = [](int i) { return (i % 2 == 0 ? "Moving/" : "Moved ") + std::to_string(i); };

    std::vector<pid_t> pids;
    // Role 0 renames. Role 1 saves a page on even turns and a file on odd ones.
    for (int role = 0; role < 2; role++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            lorvan_handle *writer = lorvan_open(root.c_str());
            // The count of failures becomes the exit status, where 0 means success. A handle that
            // did not open counts as one, and at most 24 can add up, which fits the eight bits a
            // status has.
            int failed = writer == nullptr;
            for (int i = 0; i < k_changes && writer != nullptr; i++) {
                std::string text = "saved " + std::to_string(i);
                if (role == 0)
                    failed += lorvan_rename_page(writer, moving(i).c_str(), moving(i + 1).c_str(), nullptr, nullptr) != 0;
                else if (i % 2 == 0)
                    failed += lorvan_save_page(writer, ("Saved/" + std::to_string(i)).c_str(), text.c_str(), nullptr,
                                               nullptr) != 0;
                else
                    failed += lorvan_save_file(writer, ("f" + std::to_string(i)).c_str(), text.data(), text.size(),
                                               nullptr, nullptr) != 0;
            }
            lorvan_close(writer);
            _exit(failed);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed changes: " << WEXITSTATUS(status);
    }

    // One commit per change, each with exactly one path (a rename's one line).
    std::string counts = fixture::sh("cd " + fixture::quote(root) +
                                     " && for h in $(git rev-list HEAD); do git show -M --name-status --format= $h | wc -l; done | sort | uniq -c");
    // The first save and 2 * 24 changes make 49 commits, all with one line, so uniq prints a
    // single row. The five spaces match its padding of a two-digit count; a k_changes that gives
    // another number of digits needs another padding.
    EXPECT_EQ(counts, "     " + std::to_string(1 + 2 * k_changes) + " 1\n");
    // Empty output means the index and the working tree both agree with the last commit.
    EXPECT_EQ(fixture::git(root, "status --porcelain"), "");
    EXPECT_EQ(fixture::git(root, "show HEAD:" + fixture::quote("pages/" + moving(k_changes) + ".wiki")),
              "the moving text");
    for (int i = 0; i < k_changes; i++) {
        std::string path = i % 2 == 0 ? "pages/Saved/" + std::to_string(i) + ".wiki" : "files/f" + std::to_string(i);
        EXPECT_EQ(fixture::git(root, "show HEAD:" + path), "saved " + std::to_string(i)) << path;
    }
    // The history of the page at its last name holds every rename.
    wiki = lorvan_open(root.c_str());
    auto history = nlohmann::json::parse(lorvan_get_history_json(wiki, moving(k_changes).c_str()));
    lorvan_close(wiki);
    // 24 renames and the first save make 25 entries, provided the history is followed through
    // every earlier name.
    ASSERT_EQ(history.size(), static_cast<size_t>(k_changes + 1));
    // "the moving text" has 15 bytes, and no rename may change it.
    for (const auto &entry : history)
        EXPECT_EQ(entry["size"], 15);
    EXPECT_FALSE(fixture::exists(root + "/pages/Moving/0.wiki"));
}

// Readers beside rollbacks and saves of a large page: both write the new
// text beside the page and rename it over, so every read is one whole text.
TEST(Stress, ReadersBesideRollbacksNeverSeeATornPage)
{
    const char *changes_setting = getenv("LORVAN_READER_CHANGES");
    // The environment can ask for a longer or shorter run than the default of 40 changes.
    const int changes = changes_setting != nullptr ? atoi(changes_setting) : 40;
    fixture::temp_dir tmp;
    const std::string root = tmp.path + "/wiki";
    // The two texts differ in their first line, their letters and their length, so a mixture or a
    // cut-off piece equals neither of them.
    const std::string a = "text A\n" + std::string(1 << 20, 'a');
    const std::string b = "text B\n" + std::string((1 << 20) + 4096, 'b');
    lorvan_handle *wiki = lorvan_open(root.c_str());
    ASSERT_NE(wiki, nullptr);
    ASSERT_EQ(lorvan_save_page(wiki, "Big", a.c_str(), nullptr, nullptr), 0);
    // The first 40 characters are the SHA-1 name of the commit, without git's newline. The save
    // that follows makes B current, so the first rollback has something to change.
    const std::string rev_a = fixture::git(root, "rev-parse HEAD").substr(0, 40);
    ASSERT_EQ(lorvan_save_page(wiki, "Big", b.c_str(), nullptr, nullptr), 0);
    lorvan_close(wiki);

    // Rollbacks to A, each followed by a save of B.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        lorvan_handle *writer = lorvan_open(root.c_str());
        int failed = 0;
        // Even turns roll back to A and odd ones save B, so each change alters the page.
        for (int i = 0; i < changes; i++)
            failed += (i % 2 == 0 ? lorvan_rollback(writer, "Big", rev_a.c_str(), nullptr)
                                  : lorvan_save_page(writer, "Big", b.c_str(), nullptr, nullptr)) != 0;
        lorvan_close(writer);
        _exit(failed);
    }
    // The threads start only after the fork. A fork copies just the calling thread, and a lock
    // held by another one would stay locked in the child.
    std::atomic<bool> writing{true};
    std::atomic<long> reads{0}, torn{0}, missing{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; r++) {
        readers.emplace_back([&] {
            // Each reader has its own handle, and compares the text before it makes the next call
            // on that handle.
            lorvan_handle *reader = lorvan_open(root.c_str());
            while (writing) {
                const char *text = lorvan_get_page(reader, "Big");
                reads++;
                if (text == nullptr)
                    missing++;
                else if (text != a && text != b)
                    torn++;
            }
            lorvan_close(reader);
        });
    }
    int status = 0;
    // The readers run for as long as the writer lives; only then is the flag cleared and the
    // threads joined.
    waitpid(pid, &status, 0);
    writing = false;
    for (auto &reader : readers)
        reader.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed changes: " << WEXITSTATUS(status);
    // Without a single read, the two checks that follow would pass while proving nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(missing, 0);
    std::cout << "[ readers  ] " << reads << " reads beside " << (changes + 1) / 2 << " rollbacks and "
              << changes / 2 << " saves of a " << (b.size() >> 10) << " KiB page: " << torn << " torn, " << missing
              << " missing\n";
}

// Writers killed at random moments: the page on disk is always one whole
// text, git's repository stays sound, and the temporary files a kill left
// go with the next change in their directory.
TEST(Stress, KilledWritersLeaveNoTornPage)
{
    const char *rounds_setting = getenv("LORVAN_CRASH_ROUNDS");
    const int rounds = rounds_setting != nullptr ? atoi(rounds_setting) : 60;
    fixture::temp_dir tmp;
    const std::string root = tmp.path + "/wiki";
    // The first line names k, and the length grows by 1000 with each k. Variants 2 and 28 are both
    // filled with 'c', yet have 102000 and 128000 of them.
    auto variant = [](int k) {
        return "variant " + std::to_string(k) + "\n" + std::string(100000 + 1000 * k, static_cast<char>('a' + k % 26)) +
               "\nend\n";
    };
    lorvan_handle *wiki = lorvan_open(root.c_str());
    ASSERT_NE(wiki, nullptr);
    ASSERT_EQ(lorvan_save_page(wiki, "Crash", variant(0).c_str(), nullptr, nullptr), 0);
    ASSERT_EQ(lorvan_save_page(wiki, "Dir/Other", variant(1).c_str(), nullptr, nullptr), 0);
    // Both pages exist at this commit, so either can be rolled back to it.
    const std::string base = fixture::git(root, "rev-parse HEAD").substr(0, 40);
    lorvan_close(wiki);
    // Reads the number after the 8 bytes of "variant ", builds that variant again and compares all
    // of it, so a cut or mixed text fails. The min keeps the pointer inside a text shorter than 8
    // bytes.
    auto whole = [&](const std::string &text) {
        int k = atoi(text.c_str() + std::min<size_t>(text.size(), 8));
        return text.rfind("variant ", 0) == 0 && text == variant(k);
    };

    // A killed writer's git runs are reparented here, to be waited for.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A fixed seed repeats the same delays and choices in each run, though where a kill lands
    // still depends on the machine.
    srand(12345);
    std::set<std::string> stale_files; // the temporary files kills left, each seen until removed
    int stale_locks = 0, torn = 0, unsound = 0;
    for (int round = 0; round < rounds; round++) {
        // Drawn before the fork, so that one number sets both the child's choices and the moment
        // of its death.
        int seed = rand();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            srand(static_cast<unsigned>(seed));
            lorvan_handle *writer = lorvan_open(root.c_str());
            // Only the kill ends this loop. Results are ignored, as the test judges what is left
            // on disk.
            for (;;) {
                // Gives 2 to 41, which leaves out the starting variants 0 and 1 and the final
                // ones, 50 and 51.
                int k = 2 + rand() % 40;
                switch (rand() % 3) {
                case 0: lorvan_save_page(writer, "Crash", variant(k).c_str(), nullptr, nullptr); break;
                case 1: lorvan_save_page(writer, "Dir/Other", variant(k).c_str(), nullptr, nullptr); break;
                default: lorvan_rollback(writer, rand() % 2 ? "Crash" : "Dir/Other", base.c_str(), nullptr); break;
                }
            }
        }
        // Waits between 1 and 41 milliseconds, so kills fall at different stages of opening and
        // writing.
        usleep(static_cast<useconds_t>(1000 + seed % 40000));
        kill(pid, SIGKILL);
        // Reaps the writer itself. The loop below then collects its orphans and stops when waitpid
        // returns -1 for having no child left, or after 1000 pauses of 5 ms.
        waitpid(pid, nullptr, 0);
        // Only the host dies: its git run goes on to its end (and becomes
        // this process's child), and git checked while it writes would see
        // objects it has yet to write.
        for (int i = 0; i < 1000 && waitpid(-1, nullptr, WNOHANG) >= 0; i++)
            usleep(5000);
        // Looked for after the wait, since a git run still at work may rightly hold this lock.
        stale_locks += fixture::exists(root + "/.git/index.lock");
        for (const char *page : {"/pages/Crash.wiki", "/pages/Dir/Other.wiki"})
            torn += !whole(fixture::read_file(root + page));
        // Collected in a set, so a file that survives several rounds counts once.
        std::istringstream found(fixture::sh("find " + fixture::quote(root) + " -name '.lorvan-*.tmp'"));
        for (std::string name; std::getline(found, name);)
            stale_files.insert(name);
        int fsck_status = 0;
        std::string fsck = fixture::sh("git -C " + fixture::quote(root) + " fsck --no-progress 2>&1", &fsck_status);
        unsound += fsck_status != 0;
        EXPECT_EQ(fsck_status, 0) << "round " << round << ": " << fsck;
    }
    // Later tests in this process should not inherit orphans.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(unsound, 0);
    EXPECT_EQ(stale_locks, 0);

    // The next change in each directory clears what the kills left there.
    wiki = lorvan_open(root.c_str());
    // No killed writer used variants 50 and 51, so both saves are real changes, one in each
    // directory.
    EXPECT_EQ(lorvan_save_page(wiki, "Crash", variant(50).c_str(), nullptr, nullptr), 0) << lorvan_last_error();
    EXPECT_EQ(lorvan_save_page(wiki, "Dir/Other", variant(51).c_str(), nullptr, nullptr), 0) << lorvan_last_error();
    lorvan_close(wiki);
    EXPECT_EQ(fixture::sh("find " + fixture::quote(root) + " -name '.lorvan-*.tmp'"), "");
    // Checks the committed text as well, not just the file on disk.
    EXPECT_TRUE(whole(fixture::git(root, "show HEAD:pages/Crash.wiki")));
    std::cout << "[ crashes  ] " << rounds << " writers killed: " << torn << " torn pages, " << unsound
              << " unsound repositories, " << stale_locks << " stale index locks, " << stale_files.size()
              << " stale temporary files seen, all removed\n";
}

} // namespace
