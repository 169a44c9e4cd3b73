// Injected faults: git failing or killed at each step of each operation,
// git missing, very large outputs, memory running out. Each ends in the
// documented result with a message, and no page text is lost.
#include "fixture.h"

#include <nlohmann/json.hpp>

namespace {

using fixture::fake_git;
using fixture::quote;
using fixture::wiki_test;

// A git that behaves as the real one except at its run number `fail_at`,
// where it does `fault` instead.
std::string failing_git(const fixture::temp_dir &tmp, int fail_at, const std::string &fault)
{
    std::string counter = quote(tmp.path + "/git-runs");
    return "n=$(cat " + counter + " 2>/dev/null || echo 0); n=$((n + 1)); echo $n > " + counter + "\n" +
           "if [ $n -eq " + std::to_string(fail_at) + " ]; then " + fault + "; fi\n" +
           "exec " + fixture::real_git() + " \"$@\"";
}

const std::pair<const char *, const char *> k_faults[] = {
    {"a status with text", "echo 'fatal: injected fault'; exit 128"},
    {"a silent failure", "exit 1"},
    {"killed part-way", "printf 'partial outp'; kill -9 $$"},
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
        for (const auto &[fault_name, fault] : k_faults) {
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
            EXPECT_EQ(std::string(lorvan_last_error()).rfind("git command failed (exit code ", 0), 0u)
                << lorvan_last_error();
            // Nothing is lost: no commit was made, the history keeps the old
            // text, and a failed save's new text is on disk.
            EXPECT_EQ(head(), head_before);
            EXPECT_EQ(committed(), "the old text");
            if (strcmp(operation, "save") == 0) {
                EXPECT_EQ(on_disk(), "the new text");
            }
            if (strcmp(operation, "rollback") == 0 && run == 1) {
                EXPECT_EQ(on_disk(), "the old text");
            }
            git("reset -q --hard");
        }
    }
    RecordProperty("faults", injected);
}

TEST_F(faults_test, ReadingAndListingsFailingAtEachStep)
{
    save("Home", "second");
    save("Home", "third");
    std::string sequential = history_listing(wiki, "Home", 1);
    for (const auto &[fault_name, fault] : k_faults) {
        SCOPED_TRACE(fault_name);
        for (int run = 1; run <= 4; run++) {
            unlink((tmp.path + "/git-runs").c_str());
            fake_git git(tmp, failing_git(tmp, run, fault));
            auto history = nlohmann::json::parse(history_listing(wiki, "Home", 1));
            EXPECT_STREQ(lorvan_last_error(), "");
            if (run == 1) {
                EXPECT_EQ(history.size(), 0u); // the log failed
                continue;
            }
            ASSERT_EQ(history.size(), 4u);
            const long sizes[] = {5, 6, 12};
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(history[i]["size"], i == run - 2 ? 0 : sizes[i]) << "lookup " << i;
            EXPECT_EQ(history[3]["size"], 14);
        }
        {
            unlink((tmp.path + "/git-runs").c_str());
            fake_git git(tmp, failing_git(tmp, 1, fault));
            EXPECT_EQ(lorvan_get_revision(wiki, "Home", "HEAD"), nullptr);
            EXPECT_NE(std::string(lorvan_last_error()), "");
        }
        for (auto listing : {+[](lorvan_handle *w) { return lorvan_list_pages_json(w, nullptr); },
                             +[](lorvan_handle *w) { return lorvan_get_recent_changes_json(w, 0); }}) {
            unlink((tmp.path + "/git-runs").c_str());
            fake_git git(tmp, failing_git(tmp, 1, fault));
            EXPECT_STREQ(listing(wiki), "[]");
            EXPECT_STREQ(lorvan_last_error(), "");
        }
    }
    EXPECT_EQ(history_listing(wiki, "Home", 8), sequential);
}

TEST_F(faults_test, OpenFailingAtEachStep)
{
    for (const auto &[fault_name, fault] : k_faults) {
        SCOPED_TRACE(fault_name);
        // A new root: the "init" run decides the open.
        unlink((tmp.path + "/git-runs").c_str());
        {
            fake_git git(tmp, failing_git(tmp, 1, fault));
            EXPECT_EQ(lorvan_open((tmp.path + "/new-" + std::to_string(fault[0])).c_str()), nullptr);
            EXPECT_EQ(std::string(lorvan_last_error()).rfind("git command failed (exit code ", 0), 0u);
        }
        // An existing wiki: a failed "config" run leaves its message beside a
        // valid handle, whichever of the five it is.
        for (int run = 1; run <= 5; run++) {
            unlink((tmp.path + "/git-runs").c_str());
            fake_git git(tmp, failing_git(tmp, run, fault));
            lorvan_handle *again = lorvan_open(root.c_str());
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(std::string(lorvan_last_error()).rfind("git command failed (exit code ", 0), 0u) << run;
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
    EXPECT_EQ(committed(), "second");
    EXPECT_EQ(on_disk(), "third");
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

} // namespace
