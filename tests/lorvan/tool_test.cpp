// End-to-end tests of the lorvan command against a real wiki.
#include "../fixture.h"

#include <sys/wait.h>

namespace {

using fixture::quote;

struct run_result {
    int status;
    std::string out;
    std::string err;
};

struct tool_test : ::testing::Test {
    fixture::temp_dir tmp;
    std::string root;

    void SetUp() override
    {
        root = tmp.path + "/wiki";
        // Fixed dates make the output the same on every run.
        setenv("GIT_AUTHOR_DATE", "2024-03-05T14:22:10+0100", 1);
        setenv("GIT_COMMITTER_DATE", "2024-03-05T14:22:10+0100", 1);
    }

    run_result lorvan(const std::string &args, const std::string &input = "")
    {
        std::string in = tmp.path + "/stdin", err = tmp.path + "/stderr";
        fixture::write_file(in, input);
        int status = 0;
        std::string out = fixture::sh(quote(LORVAN_COMMAND) + " --wiki " + quote(root) + " " + args + " <" +
                                          quote(in) + " 2>" + quote(err),
                                      &status);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, fixture::read_file(err)};
    }
    std::string git(const std::string &args) { return fixture::git(root, args); }
    std::string library(const char *(*listing)(lorvan_handle *, const char *), const char *arg)
    {
        lorvan_handle *wiki = lorvan_open(root.c_str());
        std::string text = listing(wiki, arg);
        lorvan_close(wiki);
        return text + "\n";
    }
    void expect(const std::string &args, const std::string &input, int status, const std::string &out,
                const std::string &err = "")
    {
        run_result r = lorvan(args, input);
        EXPECT_EQ(r.status, status) << args << "\n" << r.err;
        EXPECT_EQ(r.out, out) << args;
        EXPECT_EQ(r.err, err) << args;
    }
    void seed()
    {
        expect("save Home", "Hello\n", 0, "");
        fixture::write_file(tmp.path + "/text", "Hello\nWorld\n");
        expect("save Home " + quote(tmp.path + "/text") + " -m 'Add world' --author 'Ann <ann@example.org>'", "", 0, "");
        expect("save Guide/Start --author Bo", "guide", 0, "");
    }
};

TEST_F(tool_test, VersionInitAndHelp)
{
    expect("version", "", 0, "lorvan version 1.0.0\n");
    expect("--version", "", 0, "lorvan version 1.0.0\n");
    expect("init", "", 0, "Wiki ready in " + root + "\n");
    EXPECT_EQ(git("config --local user.name"), "Wiki User\n");
    for (const char *help : {"--help", "save --help", "log --help", "recent --help"}) {
        run_result r = lorvan(help);
        EXPECT_EQ(r.status, 0) << help;
        EXPECT_NE(r.out.find("Usage: lorvan"), std::string::npos) << help;
    }
}

TEST_F(tool_test, ChangesAndReading)
{
    seed();
    EXPECT_EQ(git("log --format='%an|%ae|%s'"),
              "Bo|Bo@" LORVAN_AUTHOR_MAIL_DOMAIN "|Update Guide/Start\nAnn|ann@example.org|Add world\n"
              "Wiki User|" LORVAN_DEFAULT_COMMITTER_EMAIL "|Update Home\n");
    expect("show Home", "", 0, "Hello\nWorld\n");
    expect("show Home HEAD~2", "", 0, "Hello\n");
    expect("diff Home HEAD~2 HEAD~1", "", 0, git("diff HEAD~2 HEAD~1 -- pages/Home.wiki"));
    expect("rm Guide/Start -m Gone", "", 0, "");
    EXPECT_EQ(git("log -1 --format=%s --name-status"), "Gone\n\nD\tpages/Guide/Start.wiki\n");
    expect("rollback Guide/Start HEAD~1 --author Carol", "", 0, "");
    EXPECT_EQ(git("log -1 --format='%an|%s'"), "Carol|Rollback Guide/Start to HEAD~1\n");
    expect("show Guide/Start", "", 0, "guide");
}

TEST_F(tool_test, Listings)
{
    seed();
    std::string h = git("log --format=%h");
    std::string h1 = h.substr(0, 7), h2 = h.substr(8, 7), h3 = h.substr(16, 7);
    expect("log Home", "", 0,
           "COMMIT   DATE                       AUTHOR     SIZE  SUMMARY\n" +
               h2 + "  2024-03-05 14:22:10 +0100  Ann        12    Add world\n" +
               h3 + "  2024-03-05 14:22:10 +0100  Wiki User  6     Update Home\n");
    expect("log", "", 0,
           "COMMIT   DATE                       AUTHOR     SUMMARY\n" +
               h1 + "  2024-03-05 14:22:10 +0100  Bo         Update Guide/Start\n" +
               h2 + "  2024-03-05 14:22:10 +0100  Ann        Add world\n" +
               h3 + "  2024-03-05 14:22:10 +0100  Wiki User  Update Home\n");
    expect("ls", "", 0, "Guide/Start\nHome\n");
    expect("ls Gu", "", 0, "Guide/Start\n");
    expect("ls Nothing", "", 0, "");
    expect("recent -n 2", "", 0,
           "COMMIT   DATE                       AUTHOR  PAGE         SUMMARY\n" +
               h1 + "  2024-03-05 14:22:10 +0100  Bo      Guide/Start  Update Guide/Start\n" +
               h2 + "  2024-03-05 14:22:10 +0100  Ann     Home         Add world\n");

    // --json prints exactly what the library returns.
    expect("log Home --json", "", 0, library(lorvan_get_history_json, "Home"));
    expect("log --json", "", 0, library(lorvan_get_history_json, nullptr));
    expect("ls --json", "", 0, library(lorvan_list_pages_json, nullptr));
    expect("ls Gu --json", "", 0, library(lorvan_list_pages_json, "Gu"));
    lorvan_handle *wiki = lorvan_open(root.c_str());
    std::string recent = std::string(lorvan_get_recent_changes_json(wiki, 2)) + "\n";
    lorvan_close(wiki);
    expect("recent -n 2 --json", "", 0, recent);
}

TEST_F(tool_test, FailuresAndUsageErrors)
{
    seed();
    std::string before = git("rev-parse HEAD");
    struct row {
        std::string args;
        int status;
        std::string err_start;
    };
    const row rows[] = {
        {"show Nope", 1, "lorvan: Page not found: Nope\n"},
        {"save ../escape", 1, "lorvan: Invalid title\n"},
        {"save Home /no/such/file", 1, "lorvan: cannot read /no/such/file\n"},
        {"rollback Home no-such-revision", 1, "lorvan: git command failed (exit code 128): "},
        {"rollback Home -x", 2, ""},
        {"rollback Home -- -x", 1, "lorvan: Invalid parameters to lorvan_rollback\n"},
        {"show Home -- -x", 1, "lorvan: Invalid parameters to lorvan_get_revision\n"},
        {"", 2, ""},
        {"bogus", 2, ""},
        {"save", 2, ""},
        {"diff Home HEAD", 2, ""},
        {"recent -n many", 2, ""},
    };
    for (const auto &r : rows) {
        run_result got = lorvan(r.args);
        EXPECT_EQ(got.status, r.status) << r.args << "\n" << got.err;
        EXPECT_EQ(got.err.rfind(r.err_start, 0), 0u) << r.args << "\n" << got.err;
        EXPECT_FALSE(got.err.empty()) << r.args;
    }
    EXPECT_EQ(git("rev-parse HEAD"), before);
    EXPECT_EQ(git("status --porcelain"), "");
}

} // namespace
