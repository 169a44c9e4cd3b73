// Injected faults: git failing or killed at each step of each operation,
// git missing, very large outputs, memory running out. Each ends in the
// documented result with a message, and no page text is lost.
#include "fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

namespace {

using fixture::fake_git;
using fixture::quote;
using fixture::wiki_test;

// A git that behaves as the real one except at the run numbers `fail_at`
// (a shell pattern: "2", "1|3"), where it does `fault` instead.
std::string failing_git(const fixture::temp_dir &tmp, const std::string &fail_at, const std::string &fault)
{
    std::string counter = quote(tmp.path + "/git-runs");
    return "n=$(cat " + counter + " 2>/dev/null || echo 0); n=$((n + 1)); echo $n > " + counter + "\n" +
           "case $n in " + fail_at + ") " + fault + ";; esac\n" + "exec " + fixture::real_git() + " \"$@\"";
}
std::string failing_git(const fixture::temp_dir &tmp, int fail_at, const std::string &fault)
{
    return failing_git(tmp, std::to_string(fail_at), fault);
}

struct fault {
    const char *name;
    const char *script;
    const char *message; // what the failed run leaves
};
const fault k_faults[] = {
    {"a status with text", "echo 'fatal: injected fault'; exit 128",
     "git command failed (exit code 128): fatal: injected fault\n"},
    {"a silent failure", "exit 1", "git command failed (exit code 1): "},
    {"killed part-way", "printf 'partial outp'; kill -9 $$", "git command failed (exit code -1): partial outp"},
};

struct faults_test : wiki_test {
    void SetUp() override
    {
        wiki_test::SetUp();
        save("Home", "the older text");
        save("Home", "the old text");
    }
    std::string committed() { return git("show HEAD:pages/Home.wiki"); }
    std::string on_disk() { return fixture::read_file(page_file("Home.wiki")); }
};

TEST_F(faults_test, ChangesFailingAtEachStep)
{
    // Every run of every change, failing each way. A failed "rm" of a page
    // git tracks fails the delete at once: the commit step would find
    // nothing staged and report it done.
    const std::pair<const char *, int> steps[] = {{"save", 1}, {"save", 2}, {"delete", 1},
                                                  {"delete", 2}, {"rollback", 1}, {"rollback", 2}};
    std::string head_before = head();
    int injected = 0;
    for (const auto &[operation, run] : steps) {
        for (const auto &[fault_name, fault, fault_message] : k_faults) {
            SCOPED_TRACE(std::string(operation) + " run " + std::to_string(run) + ": " + fault_name);
            unlink((tmp.path + "/git-runs").c_str());
            int result;
            {
                fake_git git(tmp, failing_git(tmp, run, fault));
                if (strcmp(operation, "save") == 0)
                    result = lorvan_save_page(wiki, "Home", "the new text", nullptr, nullptr);
                else if (strcmp(operation, "delete") == 0)
                    result = lorvan_delete_page(wiki, "Home", nullptr, nullptr);
                else
                    result = lorvan_rollback(wiki, "Home", "HEAD~1", nullptr);
            }
            injected++;
            EXPECT_EQ(result, -1);
            EXPECT_STREQ(lorvan_last_error(), fault_message);
            // No commit was made, and the page is as it was: the history
            // and the file keep the old text, and nothing is staged.
            EXPECT_EQ(head(), head_before);
            EXPECT_EQ(committed(), "the old text");
            EXPECT_EQ(on_disk(), "the old text");
            EXPECT_EQ(git("status --porcelain"), "");
        }
    }
    RecordProperty("faults", injected);
}

TEST_F(faults_test, ReadingAndListingsFailingAtEachStep)
{
    save("Home", "second");
    save("Home", "third");
    std::string sequential = history_listing(wiki, "Home", 1);
    for (const auto &[fault_name, fault, fault_message] : k_faults) {
        SCOPED_TRACE(fault_name);
        // A listing that fails once, while HEAD names a commit, runs again
        // and lists everything.
        {
            unlink((tmp.path + "/git-runs").c_str());
            fake_git git(tmp, failing_git(tmp, 1, fault));
            EXPECT_EQ(history_listing(wiki, "Home", 1), sequential);
            EXPECT_STREQ(lorvan_last_error(), "");
        }
        // The log failing again after HEAD was checked, then the question
        // whether the commit that made the page was a rename (the history
        // then ends there), then the one lookup of every size.
        for (const char *runs : {"1|3", "2", "3"}) {
            unlink((tmp.path + "/git-runs").c_str());
            fake_git git(tmp, failing_git(tmp, runs, fault));
            auto history = nlohmann::json::parse(history_listing(wiki, "Home", 1));
            EXPECT_STREQ(lorvan_last_error(), fault_message);
            if (strcmp(runs, "1|3") == 0) {
                EXPECT_EQ(history.size(), 0u); // the log failed
                continue;
            }
            ASSERT_EQ(history.size(), 4u);
            if (strcmp(runs, "2") == 0) {
                EXPECT_EQ(history.dump(), nlohmann::json::parse(sequential).dump());
                continue;
            }
            for (const auto &entry : history) // the sizes are unknown
                EXPECT_EQ(entry["size"], 0);
        }
        {
            unlink((tmp.path + "/git-runs").c_str());
            fake_git git(tmp, failing_git(tmp, 1, fault));
            EXPECT_EQ(lorvan_get_revision(wiki, "Home", "HEAD"), nullptr);
            EXPECT_STREQ(lorvan_last_error(), fault_message);
        }
        for (auto listing : {+[](lorvan_handle *w) { return lorvan_list_pages_json(w, nullptr); },
                             +[](lorvan_handle *w) { return lorvan_get_recent_changes_json(w, 0); }}) {
            unlink((tmp.path + "/git-runs").c_str());
            fake_git git(tmp, failing_git(tmp, "1|3", fault));
            EXPECT_STREQ(listing(wiki), "[]");
            EXPECT_STREQ(lorvan_last_error(), fault_message);
        }
    }
    EXPECT_EQ(history_listing(wiki, "Home", 8), sequential);
}

// Another process makes a wiki's first commit while a listing runs: git
// finds no commit, and HEAD names one by the time the failure is looked
// into. The listing is that of the wiki as it now is, with no failure.
TEST_F(wiki_test, AListingThatMeetsTheFirstCommitListsIt)
{
    std::string real = fixture::real_git() + " -C " + quote(root);
    std::string first_commit = "mkdir -p " + quote(root + "/files") + "; echo raced > " +
                               quote(page_file("Home.wiki")) + "; echo raced > " + quote(root + "/files/a.txt") +
                               "; " + real + " add -A && " + real + " commit -q -m raced && { echo \"fatal: " +
                               "your current branch 'master' does not have any commits yet\" >&2; exit 128; }";
    const std::pair<const char *, std::function<const char *()>> listings[] = {
        {"the wiki's history", [&] { return lorvan_get_history_json(wiki, nullptr); }},
        {"a page's history", [&] { return lorvan_get_history_json(wiki, "Home"); }},
        {"the recent changes", [&] { return lorvan_get_recent_changes_json(wiki, 0); }},
        {"the files", [&] { return lorvan_get_files_json(wiki, nullptr); }},
    };
    for (const auto &[name, listing] : listings) {
        SCOPED_TRACE(name);
        git("update-ref -d HEAD");
        int status = 0;
        fixture::sh(real + " rev-parse -q --verify HEAD", &status);
        ASSERT_NE(status, 0); // no commit
        unlink((tmp.path + "/git-runs").c_str());
        std::string listed;
        {
            fake_git fake(tmp, failing_git(tmp, 1, first_commit));
            listed = listing();
        }
        EXPECT_STREQ(lorvan_last_error(), "");
        auto entries = nlohmann::json::parse(listed);
        ASSERT_EQ(entries.size(), 1u) << listed;
        EXPECT_NE(listed.find(strcmp(name, "the files") == 0 ? "a.txt" : "raced"), std::string::npos) << listed;
    }
}

TEST_F(faults_test, OpenFailingAtEachStep)
{
    for (const auto &[fault_name, fault, fault_message] : k_faults) {
        SCOPED_TRACE(fault_name);
        // A new root: the "init" run decides the open.
        unlink((tmp.path + "/git-runs").c_str());
        {
            fake_git git(tmp, failing_git(tmp, 1, fault));
            EXPECT_EQ(lorvan_open((tmp.path + "/new-" + std::to_string(fault[0])).c_str()), nullptr);
            EXPECT_STREQ(lorvan_last_error(), fault_message);
        }
        // An existing wiki: a failed "config" run leaves its message beside a
        // valid handle, the read of the settings (after which all five are
        // written) or a write of one that differed.
        for (int run = 1; run <= 2; run++) {
            git("config user.name Somebody");
            unlink((tmp.path + "/git-runs").c_str());
            fake_git git(tmp, failing_git(tmp, run, fault));
            lorvan_handle *again = lorvan_open(root.c_str());
            ASSERT_NE(again, nullptr);
            EXPECT_STREQ(lorvan_last_error(), fault_message) << run;
            lorvan_close(again);
        }
    }
    EXPECT_EQ(committed(), "the old text");
}

TEST_F(faults_test, GitMissing)
{
    std::string saved = getenv("PATH");
    setenv("PATH", tmp.path.c_str(), 1);
    const std::string missing = "git command failed (exit code 127): ";
    EXPECT_EQ(lorvan_save_page(wiki, "Home", "the new text", nullptr, nullptr), -1);
    EXPECT_EQ(lorvan_last_error(), missing);
    EXPECT_EQ(lorvan_delete_page(wiki, "Home", nullptr, nullptr), -1);
    EXPECT_EQ(lorvan_last_error(), missing);
    EXPECT_EQ(lorvan_rollback(wiki, "Home", "HEAD", nullptr), -1);
    EXPECT_EQ(lorvan_last_error(), missing);
    EXPECT_EQ(lorvan_get_revision(wiki, "Home", "HEAD"), nullptr);
    EXPECT_EQ(lorvan_last_error(), missing);
    EXPECT_STREQ(lorvan_get_diff(wiki, "Home", "HEAD", "HEAD"), "");
    EXPECT_STREQ(lorvan_get_history_json(wiki, "Home"), "[]");
    EXPECT_STREQ(lorvan_list_pages_json(wiki, nullptr), "[]");
    EXPECT_STREQ(lorvan_get_recent_changes_json(wiki, 0), "[]");
    setenv("PATH", saved.c_str(), 1);
    // The delete removed nothing that git had not: the file went with the
    // failed run's remove(), the history keeps the text.
    EXPECT_EQ(committed(), "the old text");
}

TEST_F(faults_test, OutputsOfManyMegabytes)
{
    const size_t size = 40u << 20;
    {
        fake_git git(tmp, "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' 'x'");
        const char *text = lorvan_get_revision(wiki, "Home", "HEAD");
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(strlen(text), size);
        EXPECT_EQ(strlen(lorvan_get_diff(wiki, "Home", "HEAD~1", "HEAD")), size);
    }
    {
        fake_git git(tmp, "seq 1 200000 | sed 's|.*|pages/Page&.wiki|'");
        auto pages = nlohmann::json::parse(lorvan_list_pages_json(wiki, nullptr));
        ASSERT_EQ(pages.size(), 200000u);
        EXPECT_EQ(pages[199999], "Page200000");
    }
}

TEST_F(faults_test, MemoryRunningOut)
{
    save("Home", "second");
    // Nothing can be allocated (allocation_test fails each allocation in turn).
    {
        fixture::failing_allocations fail(1);
        EXPECT_STREQ(lorvan_get_history_json(wiki, "Home"), "[]");
        EXPECT_STREQ(lorvan_last_error(), "out of memory");
        EXPECT_EQ(lorvan_get_revision(wiki, "Home", "HEAD"), nullptr);
        EXPECT_STREQ(lorvan_last_error(), "out of memory");
        EXPECT_EQ(lorvan_save_page(wiki, "Home", "third", nullptr, nullptr), -1);
        EXPECT_STREQ(lorvan_last_error(), "out of memory");
    }
    {
        fixture::failing_allocations fail(1);
        EXPECT_EQ(lorvan_get_page(wiki, "Home"), nullptr);
        EXPECT_STREQ(lorvan_last_error(), "Out of memory reading page");
    }
    // The save could not keep the old text to put back, so it never began.
    EXPECT_EQ(committed(), "second");
    EXPECT_EQ(on_disk(), "second");
    // The history's JSON outgrows its buffer part-way: its last growth fails.
    // git's output comes in one write, so the count of allocations is fixed.
    {
        std::string log;
        for (int i = 0; i < 20; i++)
            log += std::string(40, 'a') + "\\037Wiki User\\0372024-03-05 14:22:10 +0100\\037Update Home\\n";
        fake_git git(tmp, "printf '" + log + "'");
        size_t allocations = fixture::count_allocations([&] { lorvan_get_history_json(wiki, nullptr); });
        fixture::failing_allocations fail(allocations);
        EXPECT_STREQ(lorvan_get_history_json(wiki, nullptr), "[]");
        EXPECT_STREQ(lorvan_last_error(), "out of memory");
        EXPECT_EQ(wiki->history_json, nullptr);
    }
    EXPECT_TRUE(nlohmann::json::accept(lorvan_get_history_json(wiki, nullptr)));
}

// SQLite's way: for each operation, make its first allocation fail, then its
// second, and so on until it makes no more; once with every later allocation
// failing too, once with only that one. Each time the operation gives either
// its documented failure, exactly, or (where it recovered) exactly what it
// gives with memory to spare. Under AddressSanitizer no run leaks.
TEST_F(faults_test, EachAllocationFailingInTurn)
{
    save("Guide/Start", "guide");
    ASSERT_EQ(lorvan_save_file(wiki, "img/f.bin", "f", 1, nullptr, nullptr), 0);
    const std::string big(4096, 'b');
    ASSERT_EQ(lorvan_save_file(wiki, "big.bin", big.data(), big.size(), nullptr, nullptr), 0);
    struct outcome {
        std::string result;
        std::string message;
        bool operator==(const outcome &) const = default;
    };
    auto text = [](const char *t) { return t == nullptr ? std::string("(null)") : std::string(t); };
    auto code = [](int rc) { return std::to_string(rc); };
    // A listing that ran out of memory hands back the static "[]" and an
    // empty slot.
    auto listing = [&](const char *t, char *slot) { return slot == nullptr ? "static " + text(t) : text(t); };
    const outcome listing_failure{"static []", "out of memory"};
    std::string committed_text, moving;
    int step = 0;

    struct operation {
        const char *name;
        std::function<void()> prepare;          // runs before each try, with memory to spare
        std::function<outcome()> act;           // the operation, with allocations failing
        std::vector<outcome> failures;          // its documented failures
        std::function<bool()> recovered_state;  // for a change that reports success: did it happen?
    };
    auto nothing = [] {};
    const std::vector<operation> operations = {
        {"get_page", nothing, [&] { return outcome{text(lorvan_get_page(wiki, "Home")), lorvan_last_error()}; },
         {{"(null)", "Out of memory reading page"}}, nullptr},
        {"get_revision", nothing,
         [&] { return outcome{text(lorvan_get_revision(wiki, "Home", "HEAD~1")), lorvan_last_error()}; },
         {{"(null)", "out of memory"}}, nullptr},
        // A failed diff is not reported, whatever made it fail.
        {"get_diff", nothing,
         [&] { return outcome{text(lorvan_get_diff(wiki, "Home", "HEAD~1", "HEAD")), lorvan_last_error()}; },
         {{"", ""}}, nullptr},
        {"history of a page, one lookup at a time", nothing,
         [&] {
             const char *t = history_listing(wiki, "Home", 1);
             return outcome{listing(t, wiki->history_json), lorvan_last_error()};
         },
         {listing_failure}, nullptr},
        {"history of a page, lookups in parallel", nothing,
         [&] {
             const char *t = history_listing(wiki, "Home", 8);
             return outcome{listing(t, wiki->history_json), lorvan_last_error()};
         },
         {listing_failure}, nullptr},
        {"history of the wiki", nothing,
         [&] {
             const char *t = lorvan_get_history_json(wiki, nullptr);
             return outcome{listing(t, wiki->history_json), lorvan_last_error()};
         },
         {listing_failure}, nullptr},
        {"page list", nothing,
         [&] {
             const char *t = lorvan_list_pages_json(wiki, nullptr);
             return outcome{listing(t, wiki->pages_json), lorvan_last_error()};
         },
         {listing_failure}, nullptr},
        {"recent changes", nothing,
         [&] {
             const char *t = lorvan_get_recent_changes_json(wiki, 0);
             return outcome{listing(t, wiki->recent_json), lorvan_last_error()};
         },
         {listing_failure}, nullptr},
        {"save", [&] { committed_text = "text " + std::to_string(++step); },
         [&] {
             int rc = lorvan_save_page(wiki, "Home", committed_text.c_str(), nullptr, nullptr);
             return outcome{code(rc), lorvan_last_error()};
         },
         {{"-1", "out of memory"}}, [&] { return git("show HEAD:pages/Home.wiki") == committed_text; }},
        {"delete", [&] { save("Gone", ("gone " + std::to_string(++step)).c_str()); },
         [&] { return outcome{code(lorvan_delete_page(wiki, "Gone", nullptr, nullptr)), lorvan_last_error()}; },
         {{"-1", "out of memory"}}, [&] { return git("ls-tree --name-only HEAD pages/") == "pages/Guide\npages/Home.wiki\n"; }},
        {"rollback",
         [&] {
             committed_text = "older " + std::to_string(++step);
             save("Home", committed_text.c_str());
             save("Home", ("newer " + std::to_string(step)).c_str());
         },
         [&] { return outcome{code(lorvan_rollback(wiki, "Home", "HEAD~1", nullptr)), lorvan_last_error()}; },
         {{"-1", "out of memory"}}, [&] { return git("show HEAD:pages/Home.wiki") == committed_text; }},
        {"open a new wiki", [&] { committed_text = tmp.path + "/new-" + std::to_string(++step); },
         [&] {
             lorvan_handle *opened = lorvan_open(committed_text.c_str());
             outcome o{opened != nullptr ? "handle" : "(null)", lorvan_last_error()};
             lorvan_close(opened);
             return o;
         },
         // A failed "config" run leaves its message beside a valid handle.
         {{"(null)", "Memory allocation failed"}, {"(null)", "out of memory"}, {"handle", "out of memory"}}, nullptr},
        {"open this wiki", nothing,
         [&] {
             lorvan_handle *opened = lorvan_open(root.c_str());
             outcome o{opened != nullptr ? "handle" : "(null)", lorvan_last_error()};
             lorvan_close(opened);
             return o;
         },
         {{"(null)", "Memory allocation failed"}, {"handle", "out of memory"}}, nullptr},
        {"rename",
         [&] {
             git("reset -q --hard");
             moving = "Moving" + std::to_string(++step);
             committed_text = "Moved/" + std::to_string(step);
             save(moving.c_str(), "moving");
         },
         [&] {
             int rc = lorvan_rename_page(wiki, moving.c_str(), committed_text.c_str(), nullptr, nullptr);
             return outcome{code(rc), lorvan_last_error()};
         },
         {{"-1", "out of memory"}},
         [&] {
             std::string tree = git("ls-tree -r --name-only HEAD pages/");
             return tree.find("pages/" + committed_text + ".wiki\n") != std::string::npos &&
                    tree.find("pages/" + moving + ".wiki\n") == std::string::npos;
         }},
        {"save_file", [&] { committed_text = std::string("bytes\0 ", 7) + std::to_string(++step); },
         [&] {
             int rc = lorvan_save_file(wiki, "img/f.bin", committed_text.data(), committed_text.size(), nullptr, nullptr);
             return outcome{code(rc), lorvan_last_error()};
         },
         {{"-1", "out of memory"}}, [&] { return git("cat-file blob HEAD:files/img/f.bin") == committed_text; }},
        // After a read of a larger file, whose block is too large to serve again.
        {"get_file", [&] { lorvan_get_file(wiki, "big.bin", nullptr); },
         [&] {
             size_t size = 0;
             const void *bytes = lorvan_get_file(wiki, "img/f.bin", &size);
             return outcome{bytes == nullptr ? "(null)" : std::string(static_cast<const char *>(bytes), size),
                            lorvan_last_error()};
         },
         {{"(null)", "Out of memory reading file"}}, nullptr},
        {"delete_file",
         [&] {
             std::string bytes = "gone " + std::to_string(++step);
             ASSERT_EQ(lorvan_save_file(wiki, "gone.bin", bytes.data(), bytes.size(), nullptr, nullptr), 0);
         },
         [&] { return outcome{code(lorvan_delete_file(wiki, "gone.bin", nullptr, nullptr)), lorvan_last_error()}; },
         {{"-1", "out of memory"}}, [&] { return git("ls-tree --name-only HEAD files/") == "files/big.bin\nfiles/img\n"; }},
        {"file list",
         nothing,
         [&] {
             const char *t = lorvan_get_files_json(wiki, nullptr);
             return outcome{listing(t, wiki->files_json), lorvan_last_error()};
         },
         {listing_failure}, nullptr},
    };

    size_t tried = 0;
    for (const auto &op : operations) {
        op.prepare();
        outcome expected = op.act();
        ASSERT_NE(expected.result, "(null)") << op.name << ": " << expected.message;
        for (bool persistent : {true, false}) {
            for (size_t n = 1;; n++) {
                SCOPED_TRACE(std::string(op.name) + ", allocation " + std::to_string(n) +
                             (persistent ? " and later ones" : " alone"));
                ASSERT_LT(n, 1000u);
                op.prepare();
                outcome got;
                bool fired;
                {
                    fixture::failing_allocations fail(n, persistent);
                    got = op.act();
                    fired = fixture::failing_allocations::fired;
                }
                tried++;
                if (!fired) {
                    EXPECT_EQ(got, expected); // the operation makes fewer than n allocations
                    break;
                }
                bool documented = std::find(op.failures.begin(), op.failures.end(), got) != op.failures.end();
                bool recovered = got == expected && (op.recovered_state == nullptr || op.recovered_state());
                EXPECT_TRUE(documented || recovered) << "result " << got.result << ", message " << got.message;
            }
        }
        git("reset -q --hard");
    }
    RecordProperty("allocation_failures", static_cast<int>(tried));
}

} // namespace
