// End-to-end tests of the lorvan command against a real wiki.
#include "../fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

namespace {

using fixture::quote;

struct run_result {
    int status;
    std::string out;
    std::string err;
};

// The command's environment is the test's, without what would change its
// choices; each case adds its own.
const bool clean_environment = [] {
    for (const char *name : {"LORVAN_WIKI", "LORVAN_PAGER", "PAGER", "NO_COLOR", "SUDO_UID"})
        unsetenv(name);
    return true;
}();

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

    // Runs `lorvan ARGS` in the temporary directory, after `env ENV` (and
    // `prefix`, such as a command that changes the user).
    run_result run(const std::string &args, const std::string &input = "", const std::string &env = "",
                   const std::string &prefix = "")
    {
        std::string in = tmp.path + "/.stdin", err = tmp.path + "/.stderr";
        fixture::write_file(in, input);
        int status = 0;
        std::string out = fixture::sh("cd " + quote(tmp.path) + " && env " + env + " " + prefix + " " +
                                          quote(LORVAN_COMMAND) + " " + args + " <" + quote(in) + " 2>" + quote(err),
                                      &status);
        std::string err_text = fixture::read_file(err);
        unlink(in.c_str());
        unlink(err.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, err_text};
    }
    run_result lorvan(const std::string &args, const std::string &input = "")
    {
        return run("--wiki " + quote(root) + " " + args, input);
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
        expect("init", "", 0, "Wiki ready in " + root + "\n");
        expect("save Home", "Hello\n", 0, "");
        fixture::write_file(tmp.path + "/text", "Hello\nWorld\n");
        expect("save Home " + quote(tmp.path + "/text") + " -m 'Add world' --author 'Ann <ann@example.org>'", "", 0, "");
        expect("save Guide/Start --author Bo", "guide", 0, "");
    }

    // Every path under the temporary directory with its content: equal
    // before and after means nothing was created or changed.
    std::string state()
    {
        return fixture::sh("cd " + quote(tmp.path) +
                           " && find . -path ./.stdin -prune -o -path ./.stderr -prune -o -print | sort"
                           " && find . -type f ! -name .stdin ! -name .stderr -exec md5sum {} + | sort");
    }

    // Runs the command with standard output on a pseudo-terminal `columns`
    // wide; what the terminal shows comes back as `out`, with "\n" line ends.
    run_result on_terminal(const std::string &args, const std::string &env = "", unsigned short columns = 80)
    {
        std::string err = tmp.path + "/.stderr";
        std::string command = "cd " + quote(tmp.path) + " && exec env " + env + " " + quote(LORVAN_COMMAND) +
                              " --wiki " + quote(root) + " " + args + " </dev/null 2>" + quote(err);
        struct winsize size = {24, columns, 0, 0};
        int terminal = -1;
        pid_t child = forkpty(&terminal, nullptr, nullptr, &size);
        if (child == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        std::string shown;
        if (child < 0)
            return {-1, "", "forkpty failed"};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            struct pollfd p = {terminal, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                break;
            }
            if (poll(&p, 1, 200) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = read(terminal, chunk, sizeof chunk);
            if (n <= 0)
                break; // EIO once the last writer has gone
            shown.append(chunk, static_cast<size_t>(n));
        }
        // Closing the terminal first would hang up on the command.
        int status = 0;
        waitpid(child, &status, 0);
        close(terminal);
        std::string text;
        for (size_t i = 0; i < shown.size(); i++)
            if (!(shown[i] == '\r' && i + 1 < shown.size() && shown[i + 1] == '\n'))
                text += shown[i];
        std::string err_text = fixture::read_file(err);
        unlink(err.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text, err_text};
    }
};

TEST_F(tool_test, VersionInitAndHelp)
{
    expect("version", "", 0, "lorvan version " LORVAN_VERSION_STRING "\n");
    expect("--version", "", 0, "lorvan version " LORVAN_VERSION_STRING "\n");
    expect("init", "", 0, "Wiki ready in " + root + "\n");
    EXPECT_EQ(git("config --local user.name"), "Wiki User\n");
    // init again writes the settings again.
    expect("init", "", 0, "Wiki ready in " + root + "\n");
    for (const char *help : {"--help", "save --help", "log --help", "recent --help"}) {
        run_result r = lorvan(help);
        EXPECT_EQ(r.status, 0) << help;
        EXPECT_NE(r.out.find("Usage: lorvan"), std::string::npos) << help;
    }
    // `help COMMAND` is `COMMAND --help`; `help` and lorvan alone list the commands.
    for (const char *name : {"save", "diff", "grep", "help"})
        EXPECT_EQ(lorvan(std::string("help ") + name).out, lorvan(std::string(name) + " --help").out) << name;
    run_result list = lorvan("help");
    EXPECT_EQ(list.status, 0);
    for (const char *name : {"init", "save", "show", "rm", "mv", "rollback", "log", "diff", "ls", "recent", "grep", "file"})
        EXPECT_NE(list.out.find("\n  " + std::string(name) + " "), std::string::npos) << name;
    run_result alone = run("");
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.out, list.out);
    EXPECT_EQ(alone.err, "");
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
    expect("diff Home HEAD HEAD", "", 0, "");
    expect("rm Guide/Start -m Gone", "", 0, "");
    EXPECT_EQ(git("log -1 --format=%s --name-status"), "Gone\n\nD\tpages/Guide/Start.wiki\n");
    expect("rollback Guide/Start HEAD~1 --author Carol", "", 0, "");
    EXPECT_EQ(git("log -1 --format='%an|%s'"), "Carol|Restore Guide/Start\n");
    expect("show Guide/Start", "", 0, "guide");
    // An empty FILE saves an empty page.
    fixture::write_file(tmp.path + "/empty", "");
    expect("save Empty " + quote(tmp.path + "/empty"), "", 0, "");
    EXPECT_EQ(git("show HEAD:pages/Empty.wiki"), "");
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
    expect("log -n 1 Home", "", 0,
           "COMMIT   DATE                       AUTHOR  SIZE  SUMMARY\n" +
               h2 + "  2024-03-05 14:22:10 +0100  Ann     12    Add world\n");
    expect("log -n 0", "", 0, "");
    expect("ls", "", 0, "Guide/Start\nHome\n");
    expect("ls Gu", "", 0, "Guide/Start\n");
    expect("ls Nothing", "", 0, "");
    expect("recent -n 2", "", 0,
           "COMMIT   DATE                       AUTHOR  PAGE         SUMMARY\n" +
               h1 + "  2024-03-05 14:22:10 +0100  Bo      Guide/Start  Update Guide/Start\n" +
               h2 + "  2024-03-05 14:22:10 +0100  Ann     Home         Add world\n");

    // --json prints exactly what the library returns; with -n its first N entries.
    expect("log Home --json", "", 0, library(lorvan_get_history_json, "Home"));
    expect("log --json", "", 0, library(lorvan_get_history_json, nullptr));
    std::string whole = library(lorvan_get_history_json, nullptr);
    expect("log --json -n 1", "", 0, whole.substr(0, whole.find("},{") + 1) + "]\n");
    expect("ls --json", "", 0, library(lorvan_list_pages_json, nullptr));
    expect("ls Gu --json", "", 0, library(lorvan_list_pages_json, "Gu"));
    lorvan_handle *wiki = lorvan_open(root.c_str());
    std::string recent = std::string(lorvan_get_recent_changes_json(wiki, 2)) + "\n";
    lorvan_close(wiki);
    expect("recent -n 2 --json", "", 0, recent);
}

TEST_F(tool_test, RenameKeepsTheHistory)
{
    seed();
    expect("mv Home 'Guide/Old home' -m 'Move it' --author Carol", "", 0, "");
    EXPECT_EQ(git("log -1 --format='%an|%s' --name-status"),
              "Carol|Move it\n\nR100\tpages/Home.wiki\tpages/Guide/Old home.wiki\n");
    expect("ls", "", 0, "Guide/Old home\nGuide/Start\n");
    // Every earlier commit of the page is in the new title's log.
    run_result log = lorvan("log 'Guide/Old home'");
    EXPECT_EQ(log.status, 0) << log.err;
    for (const char *summary : {"Move it", "Add world", "Update Home"})
        EXPECT_NE(log.out.find(summary), std::string::npos) << summary << "\n" << log.out;
    expect("mv 'Guide/Old home' Home", "", 0, "");
    EXPECT_EQ(git("log -1 --format=%s"), "Rename Guide/Old home to Home\n");

    const std::string before = state();
    struct row {
        std::string args;
        std::string err;
    };
    const row rows[] = {
        {"mv Missing Other", "lorvan: Page not found: Missing\n"},
        {"mv Home Guide/Start", "lorvan: Page exists: Guide/Start\n"},
        {"mv Home Home", "lorvan: Page exists: Home\n"},
        {"mv Home ../out", "lorvan: Invalid title\n"},
        {"mv Home Other --author '>Bo<'", "lorvan: an author is a name, or a name and an address as \"Name <mail>\"\n"},
        {"mv Home", "lorvan: NEW_TITLE is required\nUsage: lorvan mv [OPTIONS] TITLE NEW_TITLE\n"},
    };
    for (const row &r : rows) {
        run_result got = lorvan(r.args);
        EXPECT_EQ(got.status, r.args == "mv Home" ? 2 : 1) << r.args;
        EXPECT_EQ(got.err, r.err) << r.args;
        EXPECT_EQ(state(), before) << r.args;
    }
}

TEST_F(tool_test, FilesComeBackByteForByte)
{
    seed();
    std::string binary(1 << 20, '\0');
    for (size_t i = 0; i < binary.size(); i++)
        binary[i] = static_cast<char>((i * 7919) >> 3);
    fixture::write_file(tmp.path + "/picture", binary);
    fixture::write_file(tmp.path + "/empty", "");
    expect("file add img/picture.png " + quote(tmp.path + "/picture") + " --author Ann", "", 0, "");
    EXPECT_EQ(git("log -1 --format='%an|%s'"), "Ann|Upload img/picture.png\n");
    expect("file add notes.txt -m 'With a NUL'", std::string("a\0b\n", 4), 0, "");
    expect("file add empty.dat " + quote(tmp.path + "/empty"), "", 0, "");
    expect("file show img/picture.png", "", 0, binary);
    expect("file show notes.txt", "", 0, std::string("a\0b\n", 4));
    expect("file show empty.dat", "", 0, "");
    expect("file ls", "", 0, "SIZE     NAME\n0        empty.dat\n1048576  img/picture.png\n4        notes.txt\n");
    expect("file ls img/", "", 0, "SIZE     NAME\n1048576  img/picture.png\n");
    expect("file ls nothing", "", 0, "");
    lorvan_handle *wiki = lorvan_open(root.c_str());
    const std::string listed = std::string(lorvan_get_files_json(wiki, "no")) + "\n";
    lorvan_close(wiki);
    expect("file ls no --json", "", 0, listed);
    // Files are not pages.
    expect("ls", "", 0, "Guide/Start\nHome\n");
    expect("file rm notes.txt --author Bo", "", 0, "");
    EXPECT_EQ(git("log -1 --format='%an|%s' --name-status"), "Bo|Delete notes.txt\n\nD\tfiles/notes.txt\n");

    const std::string before = state();
    struct row {
        std::string args;
        std::string input;
        int status;
        std::string err;
    };
    const row rows[] = {
        {"file show notes.txt", "", 1, "lorvan: File not found: notes.txt\n"},
        {"file rm notes.txt", "", 1, "lorvan: File not found: notes.txt\n"},
        {"file add new.txt", "", 1, "lorvan: standard input is empty; to keep an empty file, give an empty FILE\n"},
        {"file add ../out x", "", 1, "lorvan: cannot read x: No such file or directory\n"},
        {"file add ../out", "bytes", 1, "lorvan: Invalid file name\n"},
        {"file add new.txt --author '<x@y>'", "bytes", 1,
         "lorvan: an author's name needs more than blanks and punctuation\n"},
        {"file add", "", 2, "lorvan: NAME is required\nUsage: lorvan file add [OPTIONS] NAME [FILE]\n"},
        {"file", "", 2, "lorvan: A subcommand is required\nUsage: lorvan file [OPTIONS] SUBCOMMAND\n"},
    };
    for (const row &r : rows) {
        run_result got = lorvan(r.args, r.input);
        EXPECT_EQ(got.status, r.status) << r.args;
        EXPECT_EQ(got.err, r.err) << r.args;
        EXPECT_EQ(got.out, "") << r.args;
        EXPECT_EQ(state(), before) << r.args;
    }
}

TEST_F(tool_test, WideCharactersLineUp)
{
    expect("init", "", 0, "Wiki ready in " + root + "\n");
    // A combining accent (no column), CJK characters and an emoji (two each).
    expect("save Caf\xc3\xa9 --author 'Zoe\xcc\x81' -m 'Cr\xc3\xa8me'", "a", 0, "");
    expect("save '\xe6\x97\xa5\xe6\x9c\xac' --author '\xe6\x9d\x8e\xe5\xb0\x8f\xe9\xbe\x99' -m "
           "'\xe6\x9d\xb1\xe4\xba\xac'",
           "b", 0, "");
    expect("save Emoji --author '\xf0\x9f\x99\x82 Bo' -m 'Smile \xf0\x9f\x99\x82'", "c", 0, "");
    std::string h = git("log --format=%h");
    std::string h1 = h.substr(0, 7), h2 = h.substr(8, 7), h3 = h.substr(16, 7);
    expect("recent", "", 0,
           "COMMIT   DATE                       AUTHOR  PAGE   SUMMARY\n" +
               h1 + "  2024-03-05 14:22:10 +0100  \xf0\x9f\x99\x82 Bo   Emoji  Smile \xf0\x9f\x99\x82\n" +
               h2 + "  2024-03-05 14:22:10 +0100  \xe6\x9d\x8e\xe5\xb0\x8f\xe9\xbe\x99  \xe6\x97\xa5\xe6\x9c\xac"
                    "   \xe6\x9d\xb1\xe4\xba\xac\n" +
               h3 + "  2024-03-05 14:22:10 +0100  Zoe\xcc\x81     Caf\xc3\xa9   Cr\xc3\xa8me\n");
    expect("ls", "", 0, "Caf\xc3\xa9\nEmoji\n\xe6\x97\xa5\xe6\x9c\xac\n");
}

TEST_F(tool_test, OnATerminalSummariesAreCutToItsWidth)
{
    expect("init", "", 0, "Wiki ready in " + root + "\n");
    expect("save Home -m 'A summary much too long for a narrow terminal'", "x", 0, "");
    std::string hash = git("log --format=%h").substr(0, 7);
    run_result r = on_terminal("--no-pager log", "", 60);
    EXPECT_EQ(r.status, 0) << r.err;
    // 7 + 2 + 25 + 2 + 9 + 2 = 47 columns before the summary; 13 are left.
    EXPECT_EQ(r.out, "COMMIT   DATE                       AUTHOR     SUMMARY\n" + hash +
                         "  2024-03-05 14:22:10 +0100  Wiki User  A summary mu\xe2\x80\xa6\n");
    // Not on a terminal, nothing is cut.
    EXPECT_NE(lorvan("log").out.find("narrow terminal\n"), std::string::npos);
}

// From a terminal, save says what it waits for (from a pipe it says
// nothing: seed() expects an empty standard error).
TEST_F(tool_test, SaveFromATerminalSaysWhatItWaitsFor)
{
    expect("init", "", 0, "Wiki ready in " + root + "\n");
    std::string command = "exec " + quote(LORVAN_COMMAND) + " --wiki " + quote(root) + " save 'Caf\xc3\xa9 cr\xc3\xa8me'";
    int terminal = -1;
    pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    std::string shown;
    bool typed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {terminal, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char chunk[4096];
        ssize_t n = read(terminal, chunk, sizeof chunk);
        if (n <= 0)
            break;
        shown.append(chunk, static_cast<size_t>(n));
        if (!typed && shown.find("Ctrl-D.") != std::string::npos) {
            // A line, then Ctrl-D at the start of the next: the end of input.
            ASSERT_EQ(write(terminal, "Typed here\n\x04", 12), 12);
            typed = true;
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(terminal);
    EXPECT_EQ(WEXITSTATUS(status), 0) << shown;
    EXPECT_EQ(shown.rfind("Type the text of Caf\xc3\xa9 cr\xc3\xa8me; end with Ctrl-D.\r\n", 0), 0u) << shown;
    EXPECT_EQ(git("show 'HEAD:pages/Caf\xc3\xa9 cr\xc3\xa8me.wiki'"), "Typed here\n");
}

TEST_F(tool_test, DiffColour)
{
    seed();
    const std::string plain = git("diff HEAD~2 HEAD~1 -- pages/Home.wiki");
    // The second line names the blobs: "index OLD..NEW 100644".
    const size_t index_start = plain.find('\n') + 1;
    const std::string index = plain.substr(index_start, plain.find('\n', index_start) - index_start);
    ASSERT_EQ(index.rfind("index ", 0), 0u) << plain;
    const std::string coloured = "\033[1mdiff --git a/pages/Home.wiki b/pages/Home.wiki\033[m\n"
                                 "\033[1m" + index + "\033[m\n"
                                 "\033[1m--- a/pages/Home.wiki\033[m\n"
                                 "\033[1m+++ b/pages/Home.wiki\033[m\n"
                                 "\033[36m@@ -1 +1,2 @@\033[m\n"
                                 " Hello\n"
                                 "\033[32m+World\033[m\n";
    struct row {
        const char *args;
        const char *env;
        bool terminal;
        bool colour;
    };
    const row rows[] = {
        {"", "", false, false},
        {"--color=always", "", false, true},
        {"--color", "", false, true},
        {"--color=never", "", true, false},
        {"", "", true, true},
        {"--color=auto", "NO_COLOR=1", true, false},
        {"", "NO_COLOR=", true, true},
        {"--color=always", "NO_COLOR=1", true, true},
    };
    for (const row &r : rows) {
        std::string args = std::string("--no-pager diff Home HEAD~2 HEAD~1 ") + r.args;
        run_result got = r.terminal ? on_terminal(args, r.env) : run("--wiki " + quote(root) + " " + args, "", r.env);
        EXPECT_EQ(got.status, 0) << args << got.err;
        EXPECT_EQ(got.out, r.colour ? coloured : plain) << args << " " << r.env << (r.terminal ? " on a terminal" : "");
    }
}

TEST_F(tool_test, Pager)
{
    seed();
    const std::string recorded = tmp.path + "/paged";
    const std::string pager = quote("cat > " + quote(recorded));
    const std::string log = lorvan("log").out;
    ASSERT_FALSE(log.empty());
    struct row {
        std::string args;
        std::string env;
        bool paged;
        std::string expected;
    };
    const row rows[] = {
        {"log", "PAGER=" + pager, true, log},
        {"show Home", "LORVAN_PAGER=" + pager + " PAGER=false", true, "Hello\nWorld\n"},
        {"diff Home HEAD~2 HEAD~1 --color=never", "PAGER=" + pager, true, git("diff HEAD~2 HEAD~1 -- pages/Home.wiki")},
        {"--no-pager log", "PAGER=" + pager, false, log},
        {"log --no-pager", "PAGER=" + pager, false, log},
        {"ls", "PAGER=" + pager, false, "Guide/Start\nHome\n"},
        {"log", "PAGER=", false, log},
    };
    for (const row &r : rows) {
        unlink(recorded.c_str());
        run_result got = on_terminal(r.args, r.env);
        EXPECT_EQ(got.status, 0) << r.args << got.err;
        EXPECT_EQ(got.out, r.paged ? "" : r.expected) << r.args;
        EXPECT_EQ(fixture::exists(recorded), r.paged) << r.args;
        if (r.paged) {
            EXPECT_EQ(fixture::read_file(recorded), r.expected) << r.args;
        }
    }
    // Not a terminal: no pager, whatever PAGER says.
    unlink(recorded.c_str());
    run_result piped = run("--wiki " + quote(root) + " log", "", "PAGER=" + pager);
    EXPECT_EQ(piped.out, log);
    EXPECT_FALSE(fixture::exists(recorded));
}

TEST_F(tool_test, Grep)
{
    expect("init", "", 0, "Wiki ready in " + root + "\n");
    expect("save Home", "Welcome to the wiki.\nSee the Guide.\n", 0, "");
    expect("save Guide/Start", "How to begin:\nsave a page,\nthen READ it.\n", 0, "");
    expect("save Notes", "nothing here\n", 0, "");
    std::string before = state();
    struct row {
        const char *args;
        int status;
        const char *out;
    };
    const row rows[] = {
        {"grep guide", 0, "Guide/Start\nHome:2: See the Guide.\n"},
        {"grep start read", 0, "Guide/Start:3: then READ it.\n"},
        {"grep 'welcome guide'", 0, "Home:1: Welcome to the wiki.\nHome:2: See the Guide.\n"},
        {"grep welcome nowhere", 1, ""},
        {"grep zzz", 1, ""},
    };
    for (const row &r : rows)
        expect(r.args, "", r.status, r.out);
    EXPECT_EQ(state(), before);
}

TEST_F(tool_test, ChoosingTheWiki)
{
    seed();
    // --wiki before or after the subcommand; LORVAN_WIKI; then ./wiki.
    struct row {
        std::string args;
        std::string env;
    };
    const row rows[] = {
        {"--wiki wiki ls", ""},
        {"ls --wiki wiki", ""},
        {"ls --wiki=wiki", ""},
        {"ls", "LORVAN_WIKI=wiki"},
        {"ls", "LORVAN_WIKI=" + quote(root)},
        {"ls --wiki wiki", "LORVAN_WIKI=elsewhere"},
        {"ls", ""},
        {"ls", "LORVAN_WIKI="},
    };
    for (const row &r : rows) {
        run_result got = run(r.args, "", r.env);
        EXPECT_EQ(got.status, 0) << r.args << " " << r.env << "\n" << got.err;
        EXPECT_EQ(got.out, "Guide/Start\nHome\n") << r.args << " " << r.env;
    }
}

// Every row fails without changing anything: the command line, its exit
// status and its exact standard error.
TEST_F(tool_test, FailuresChangeNothing)
{
    seed();
    mkdir((tmp.path + "/plain").c_str(), 0755);
    fixture::write_file(tmp.path + "/plain/file", "not a wiki");
    mkdir((tmp.path + "/folder").c_str(), 0755);
    fixture::write_file(tmp.path + "/page", "text");
    struct row {
        std::string args;
        std::string input;
        std::string env;
        int status;
        std::string err;
    };
    std::vector<row> rows;
    const char *every_command[] = {"save Home", "show Home", "rm Home", "rollback Home HEAD", "log", "log Home",
                                   "diff Home HEAD HEAD", "ls", "recent", "grep word"};
    for (const char *dir : {"missing", "plain", "plain/file"})
        for (const char *command : every_command)
            rows.push_back({std::string("--wiki ") + dir + " " + command, "text", "", 1,
                            std::string("lorvan: not a wiki: ") + dir + " (create one with 'lorvan --wiki " + dir +
                                " init')\n"});
    const std::string not_here = "lorvan: not a wiki: elsewhere (create one with 'lorvan --wiki elsewhere init')\n";
    const std::string w = "--wiki wiki ";
    const std::vector<row> more = {
        {"ls --wiki elsewhere", "", "", 1, not_here},
        {"ls", "", "LORVAN_WIKI=elsewhere", 1, not_here},
        {"--wiki wiki/pages ls", "", "", 1,
         "lorvan: not a wiki: wiki/pages (create one with 'lorvan --wiki wiki/pages init')\n"},
        // Unknown revisions, pages missing at a revision, and missing pages
        // in the page's terms, with git's own words after them.
        {w + "diff Home nosuch HEAD", "", "", 1,
         "lorvan: unknown revision nosuch\nlorvan: git said: fatal: bad revision 'nosuch'\n"},
        {w + "diff Home HEAD nosuch", "", "", 1,
         "lorvan: unknown revision nosuch\nlorvan: git said: fatal: bad revision 'nosuch'\n"},
        {w + "show Home nosuch", "", "", 1,
         "lorvan: unknown revision nosuch\nlorvan: git said: fatal: invalid object name 'nosuch'.\n"},
        {w + "rollback Home nosuch", "", "", 1,
         "lorvan: unknown revision nosuch\nlorvan: git said: fatal: invalid object name 'nosuch'.\n"},
        {w + "show Guide/Start HEAD~1", "", "", 1,
         "lorvan: Guide/Start did not exist at HEAD~1\nlorvan: git said: fatal: path 'pages/Guide/Start.wiki' "
         "exists on disk, but not in 'HEAD~1'\n"},
        {w + "rollback Guide/Start HEAD~2", "", "", 1,
         "lorvan: Guide/Start did not exist at HEAD~2\nlorvan: git said: fatal: path 'pages/Guide/Start.wiki' "
         "exists on disk, but not in 'HEAD~2'\n"},
        {w + "diff Guide/Start HEAD~2 HEAD~1", "", "", 1,
         "lorvan: Guide/Start did not exist at HEAD~2 or at HEAD~1\n"},
        {w + "rm Missing", "", "", 1, "lorvan: no page Missing\n"},
        {w + "rm Guide", "", "", 1, "lorvan: no page Guide\n"},
        {w + "diff Missing HEAD~1 HEAD", "", "", 1, "lorvan: no page Missing\n"},
        // Authors git would refuse at the commit.
        {w + "save Home --author '>Ann<'", "new text", "", 1,
         "lorvan: an author is a name, or a name and an address as \"Name <mail>\"\n"},
        {w + "save New --author " + std::string(300, 'a'), "new text", "", 1,
         "lorvan: an author name without an address can be at most 120 bytes long\n"},
        {w + "rm Home --author '. <dot@example.org>'", "", "", 1,
         "lorvan: an author's name needs more than blanks and punctuation\n"},
        {w + "rollback Home HEAD~2 --author 'Ann\nLee'", "", "", 1,
         "lorvan: an author cannot contain a control character (a tab or a line break)\n"},
        {w + "save Home folder", "", "", 1, "lorvan: cannot read folder: Is a directory\n"},
        {w + "save Home no-such-file", "", "", 1, "lorvan: cannot read no-such-file: No such file or directory\n"},
        {w + "save Home", "", "", 1, "lorvan: standard input is empty; to save an empty page, give an empty FILE\n"},
        {w + "save Home -", "", "", 1, "lorvan: standard input is empty; to save an empty page, give an empty FILE\n"},
        {w + "show Nope", "", "", 1, "lorvan: Page not found: Nope\n"},
        {w + "save ../escape", "x", "", 1, "lorvan: Invalid title\n"},
        {w + "rollback Home -- -x", "", "", 1, "lorvan: Invalid parameters to lorvan_rollback\n"},
        {w + "show Home -- -x", "", "", 1, "lorvan: Invalid parameters to lorvan_get_revision\n"},
        // Usage errors: the reason, then the subcommand's usage line.
        {w + "save", "", "", 2, "lorvan: TITLE is required\nUsage: lorvan save [OPTIONS] TITLE [FILE]\n"},
        {w + "diff Home HEAD", "", "", 2, "lorvan: TO is required\nUsage: lorvan diff [OPTIONS] TITLE FROM TO\n"},
        {w + "rollback Home -x", "", "", 2,
         "lorvan: REVISION is required\nUsage: lorvan rollback [OPTIONS] TITLE REVISION\n"},
        {w + "recent -n many", "", "", 2,
         "lorvan: -n: not a number of commits: many\nUsage: lorvan recent [OPTIONS]\n"},
        {w + "log -n -1", "", "", 2,
         "lorvan: -n: not a number of commits: -1\nUsage: lorvan log [OPTIONS] [TITLE]\n"},
        {w + "log -n abc", "", "", 2, "lorvan: -n: not a number of commits: abc\nUsage: lorvan log [OPTIONS] [TITLE]\n"},
        {w + "log --max-count=abc", "", "", 2,
         "lorvan: --max-count: not a number of commits: abc\nUsage: lorvan log [OPTIONS] [TITLE]\n"},
        {w + "recent --limit x", "", "", 2,
         "lorvan: --limit: not a number of commits: x\nUsage: lorvan recent [OPTIONS]\n"},
        {w + "diff --color=sometimes Home HEAD HEAD", "", "", 2,
         "lorvan: --color: sometimes not in {auto,always,never}\nUsage: lorvan diff [OPTIONS] TITLE FROM TO\n"},
        {w + "ls a b", "", "", 2,
         "lorvan: The following argument was not expected: b\nUsage: lorvan ls [OPTIONS] [PREFIX]\n"},
        {w + "ls --bogus", "", "", 2,
         "lorvan: The following argument was not expected: --bogus\nUsage: lorvan ls [OPTIONS] [PREFIX]\n"},
        {w + "grep", "", "", 2, "lorvan: WORDS is required\nUsage: lorvan grep [OPTIONS] WORDS...\n"},
        {w + "bogus", "", "", 2, "lorvan: no such command: bogus\nUsage: lorvan [OPTIONS] [SUBCOMMAND]\n"},
        {"--wiki missing bogus", "", "", 2, "lorvan: no such command: bogus\nUsage: lorvan [OPTIONS] [SUBCOMMAND]\n"},
        {w + "help bogus", "", "", 2, "lorvan: no such command: bogus\nUsage: lorvan [OPTIONS] [SUBCOMMAND]\n"},
        {"--wiki", "", "", 2, "lorvan: --wiki: 1 required TEXT missing\nUsage: lorvan [OPTIONS] [SUBCOMMAND]\n"},
    };
    rows.insert(rows.end(), more.begin(), more.end());
    const std::string before = state();
    for (const row &r : rows) {
        run_result got = run(r.args, r.input, r.env);
        EXPECT_EQ(got.status, r.status) << r.args;
        EXPECT_EQ(got.err, r.err) << r.args;
        EXPECT_EQ(got.out, "") << r.args;
        EXPECT_EQ(state(), before) << r.args;
    }
}

// Runs commands as nobody when the test runs as root; nobody may read the
// temporary directory.
struct as_nobody {
    bool possible = false;
    std::string prefix;
    explicit as_nobody(const fixture::temp_dir &tmp)
    {
        if (geteuid() != 0 || getpwnam("nobody") == nullptr || fixture::sh("command -v setpriv").empty())
            return;
        possible = true;
        prefix = "setpriv --reuid=nobody --regid=nogroup --clear-groups";
        chmod(tmp.path.c_str(), 0755);
    }
};

TEST_F(tool_test, AWikiOfAnotherUser)
{
    as_nobody nobody(tmp);
    if (!nobody.possible)
        GTEST_SKIP() << "running the command as another user needs root and setpriv; this test runs as uid "
                     << geteuid();
    seed();
    const std::string before = state();
    // git 2.39 says only this; the owners tell why.
    const std::string refused = "lorvan: warning: git command failed (exit code 128): fatal: not in a git directory\n"
                                "lorvan: git refuses the wiki " + root +
                                " because another user owns it; if you trust it: git config --global --add "
                                "safe.directory " + root + "\n";
    for (const char *args : {"init", "ls", "log", "show Home", "grep Hello", "save Home"}) {
        run_result got = run("--wiki " + quote(root) + " " + args, "text", "", nobody.prefix);
        EXPECT_EQ(got.status, 1) << args;
        EXPECT_EQ(got.err, refused) << args;
        EXPECT_EQ(got.out, "") << args;
        EXPECT_EQ(state(), before) << args;
    }
}

TEST_F(tool_test, SaveFromAnUnreadableFile)
{
    seed();
    const std::string secret = tmp.path + "/secret";
    fixture::write_file(secret, "hidden");
    chmod(secret.c_str(), 0);
    // root reads any file, so as root the command runs as nobody, in a wiki
    // that nobody owns.
    as_nobody nobody(tmp);
    if (geteuid() == 0) {
        if (!nobody.possible)
            GTEST_SKIP() << "as root an unreadable file needs another user, and setpriv is missing";
        fixture::sh("chown -R nobody:nogroup " + quote(root));
    }
    const std::string before = state();
    run_result got = run("--wiki wiki save Home secret", "", "", nobody.prefix);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "lorvan: cannot read secret: Permission denied\n");
    EXPECT_EQ(state(), before);
}

} // namespace
