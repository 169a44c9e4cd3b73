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

// One finished command. status is the exit code, or -1 when the process was ended by a signal or
// could not be started, so a crash can never match an expected 0, 1 or 2.
struct run_result {
    int status;
    std::string out;
    std::string err;
};

// The command's environment is the test's, without what would change its
// choices; each case adds its own.
const bool clean_environment = [] {
    for (const char *name : {"LORVAN_WIKI", "LORVAN_PAGER", "PAGER", "NO_COLOR", "SUDO_UID", "VISUAL", "EDITOR"})
        unsetenv(name);
    return true;
}();

struct tool_test : ::testing::Test {
    fixture::temp_dir tmp;
    std::string root;

    void SetUp() override
    {
        // The path is set but nothing is created there, so a test has to run init or seed() before
        // it uses the wiki.
        root = tmp.path + "/wiki";
        // Fixed dates make the output the same on every run.
        setenv("GIT_AUTHOR_DATE", "2024-03-05T14:22:10+0100", 1);
        // Author and committer dates are both set because git records them separately. Commits
        // then share one timestamp, which the listings below hold as the literal text "2024-03-05
        // 14:22:10 +0100".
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
    // A change prints its commit as git does: "[3a4f1c2] Update Home".
    void expect_commit(const std::string &args, const std::string &input = "")
    {
        run_result r = lorvan(args, input);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
        EXPECT_EQ(r.err, "") << args;
        EXPECT_EQ(r.out, "[" + git("log -1 --format='%h] %s'")) << args;
    }
    void seed()
    {
        expect("init", "", 0, "Wiki ready in " + root + "\n");
        expect_commit("save Home", "Hello\n");
        fixture::write_file(tmp.path + "/text", "Hello\nWorld\n");
        expect_commit("save Home " + quote(tmp.path + "/text") + " -m 'Add world' --author 'Ann <ann@example.org>'");
        expect_commit("save Guide/Start --author Bo", "guide");
    }

    // Every path under the temporary directory with its content: equal
    // before and after means nothing was created or changed.
    std::string state()
    {
        // The first find lists names, directories included, so an empty new directory shows up
        // too; the second adds a checksum for each regular file, the repository's own files among
        // them. Sorting removes the directory order. Changed times or permissions are not noticed.
        return fixture::sh("cd " + quote(tmp.path) +
                           " && find . -path ./.stdin -prune -o -path ./.stderr -prune -o -print | sort"
                           " && find . -type f ! -name .stdin ! -name .stderr -exec md5sum {} + | sort");
    }

    // Runs the command with standard output on a pseudo-terminal `columns`
    // wide; what the terminal shows comes back as `out`, with "\n" line ends.
    run_result on_terminal(const std::string &args, const std::string &env = "", unsigned short columns = 80)
    {
        std::string err = tmp.path + "/.stderr";
        // With exec the shell is replaced by env and env by the command, so the child's pid and
        // exit status are the command's own. Standard error goes to a file to keep it apart from
        // the terminal's text, and /dev/null leaves standard output as the terminal side under
        // test.
        std::string command = "cd " + quote(tmp.path) + " && exec env " + env + " " + quote(LORVAN_COMMAND) +
                              " --wiki " + quote(root) + " " + args + " </dev/null 2>" + quote(err);
        // The fields are rows, columns and two unused pixel sizes. The command can ask the
        // terminal for this width, which is how a test chooses where summaries are cut.
        struct winsize size = {24, columns, 0, 0};
        int terminal = -1;
        pid_t child = forkpty(&terminal, nullptr, nullptr, &size);
        // forkpty returns in both processes, and in the child the standard descriptors are already
        // the new terminal. The redirections in the command line then replace input and standard
        // error.
        if (child == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
            // Reached only when the shell cannot be started. _exit skips the exit handlers and
            // buffered output that the child inherited from the test program; 127 is the shell's
            // own status for a command not found.
            _exit(127);
        }
        std::string shown;
        if (child < 0)
            return {-1, "", "forkpty failed"};
        // A command that waits forever, for example in a pager that expects a key, fails its test
        // after 20 seconds instead of blocking the whole run.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            struct pollfd p = {terminal, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline) {
                // The wait below then finds a process ended by a signal, so the result's status is
                // -1. Whatever was shown until then is still returned, which helps to see where it
                // hung.
                kill(child, SIGKILL);
                break;
            }
            // A timeout after 200 ms leads back to the deadline check, so a silent command is
            // noticed as well. An interrupted poll is retried the same way.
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
        // The terminal turns each "\n" written to it into "\r\n". Only a "\r" directly before "\n"
        // is dropped, so "a\r\nb" becomes "a\nb", while a lone "\r" stays visible to the test.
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
    // The default committer is written to the wiki's own configuration, so commits do not depend
    // on the settings of the user who runs the tests.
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
    // The newline, two spaces and trailing space tie the match to an entry of the command list: a
    // name inside a description, or "rm" within a longer word, does not count.
    for (const char *name : {"init", "save", "show", "rm", "mv", "rollback", "log", "diff", "ls", "recent", "grep", "file"})
        EXPECT_NE(list.out.find("\n  " + std::string(name) + " "), std::string::npos) << name;
    // run() and not lorvan(), since --wiki would already be an argument. With none at all the list
    // still goes to standard output, but the status is 2, as for a usage error.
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
    expect_commit("rm Guide/Start -m Gone");
    EXPECT_EQ(git("log -1 --format=%s --name-status"), "Gone\n\nD\tpages/Guide/Start.wiki\n");
    expect_commit("rollback Guide/Start HEAD~1 --author Carol");
    EXPECT_EQ(git("log -1 --format='%an|%s'"), "Carol|Restore Guide/Start\n");
    expect("show Guide/Start", "", 0, "guide");
    // An empty FILE saves an empty page.
    fixture::write_file(tmp.path + "/empty", "");
    expect_commit("save Empty " + quote(tmp.path + "/empty"));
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
    // git's -N for -n N.
    EXPECT_EQ(lorvan("log -1 Home").out, lorvan("log -n 1 Home").out);
    EXPECT_EQ(lorvan("log Home -2 --json").out, lorvan("log Home -n 2 --json").out);
    expect("log Nope", "", 1, "", "lorvan: no page Nope\n");
    expect("log -- -1", "", 1, "", "lorvan: no page -1\n");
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
    // A deleted page keeps its history.
    expect_commit("rm Guide/Start");
    EXPECT_NE(lorvan("log Guide/Start").out.find("Update Guide/Start"), std::string::npos);
}

// git's habits: diff's ranges, log --oneline and -p, grep -l and -i,
// rollback -m, an unchanged save.
TEST_F(tool_test, GitsHabits)
{
    seed();
    const std::string h = git("log --format=%h");
    const std::string h1 = h.substr(0, 7), h2 = h.substr(8, 7), h3 = h.substr(16, 7);
    const std::string first = git("diff 4b825dc642cb6eb9a060e54bf8d69288fbee4904 HEAD~2 -- pages/Home.wiki");
    const std::string last = git("diff HEAD~2 HEAD~1 -- pages/Home.wiki");
    ASSERT_NE(first.find("+Hello"), std::string::npos);
    const std::string head = git("log -1 --format=%H");
    struct row {
        std::string args;
        int status;
        std::string out;
        std::string err;
    };
    const row rows[] = {
        {"diff Home", 0, last, ""},
        {"diff Home HEAD~2", 0, last, ""},
        {"diff Home HEAD~2..", 0, last, ""},
        {"diff Home HEAD~2..HEAD~1", 0, last, ""},
        {"diff Home ..HEAD~2", 0, git("diff HEAD HEAD~2 -- pages/Home.wiki"), ""},
        {"diff Nope", 1, "", "lorvan: no page Nope\n"},
        {"log --oneline", 0, h1 + " Update Guide/Start\n" + h2 + " Add world\n" + h3 + " Update Home\n", ""},
        {"log --oneline -1 Home", 0, h2 + " Add world\n", ""},
        {"log -p --oneline Home", 0, h2 + " Add world\n" + last + h3 + " Update Home\n" + first, ""},
        {"log -p -1 Guide/Start", 0,
         "commit " + head + "Author: Bo\nDate:   2024-03-05 14:22:10 +0100\n\n    Update Guide/Start\n\n" +
             git("diff HEAD~1 HEAD -- pages/Guide/Start.wiki"),
         ""},
        {"log -p", 1, "", "lorvan: log -p shows the diffs of one page: give its TITLE\n"},
        {"grep -l e", 0, "Guide/Start\nHome\n", ""},
        {"grep -i -l WORLD", 0, "Home\n", ""},
        {"grep -l nowhere", 1, "", ""},
        {"save Home", 0, "nothing to save: Home is unchanged\n", ""},
        {"rollback Home HEAD", 0, "nothing to save: Home is already as at HEAD\n", ""},
    };
    for (const row &r : rows) {
        run_result got = lorvan(r.args, r.args == "save Home" ? "Hello\nWorld\n" : "");
        EXPECT_EQ(got.status, r.status) << r.args << "\n" << got.err;
        EXPECT_EQ(got.out, r.out) << r.args;
        EXPECT_EQ(got.err, r.err) << r.args;
    }
    EXPECT_EQ(git("log --format=%h"), h);
    expect_commit("rollback Home HEAD~2 -m 'Back to the start' --author Carol");
    EXPECT_EQ(git("log -1 --format='%an|%s'"), "Carol|Back to the start\n");
    EXPECT_EQ(git("show HEAD:pages/Home.wiki"), "Hello\n");
}

// edit runs $VISUAL, else $EDITOR, on the page's text: here scripts that
// change the file, and some that save the page meanwhile as another person
// would.
TEST_F(tool_test, Edit)
{
    expect("init", "", 0, "Wiki ready in " + root + "\n");
    expect_commit("save Home", "one\ntwo\nthree\n");
    const std::string meanwhile = quote(LORVAN_COMMAND) + " --wiki " + quote(root) + " save Home >/dev/null <<EOF\n";
    struct row {
        std::string script;
        std::string env;
        int status;
        std::string out; // "[commit]" for the commit's line
        std::string err;
        std::string text; // the page's text afterwards
    };
    const row rows[] = {
        {"sed -i s/two/TWO/ \"$1\"", "", 0, "[commit]", "", "one\nTWO\nthree\n"},
        {"exit 0", "", 0, "nothing to save: Home is unchanged\n", "", "one\nTWO\nthree\n"},
        {": > \"$1\"", "", 1, "", "lorvan: the text is empty; nothing saved\n", "one\nTWO\nthree\n"},
        {"exit 3", "", 1, "", "lorvan: the editor 'EDITOR' failed (exit status 3); nothing saved\n",
         "one\nTWO\nthree\n"},
        // VISUAL before EDITOR.
        {"exit 3", "VISUAL=true", 0, "nothing to save: Home is unchanged\n", "", "one\nTWO\nthree\n"},
        // Another change to other lines meanwhile: both kept.
        {"sed -i s/one/ONE/ \"$1\"\n" + meanwhile + "one\nTWO\nTHREE\nEOF", "", 0,
         "Home was changed meanwhile; both changes are kept\n[commit]", "", "ONE\nTWO\nTHREE\n"},
    };
    const std::string script = tmp.path + "/editor";
    for (const row &r : rows) {
        fixture::write_file(script, "#!/bin/sh\n" + r.script + "\n");
        chmod(script.c_str(), 0755);
        run_result got = run("--wiki " + quote(root) + " edit Home", "", r.env + " EDITOR=" + quote(script));
        std::string out = r.out;
        if (size_t at = out.find("[commit]"); at != std::string::npos)
            out.replace(at, 8, "[" + git("log -1 --format='%h] %s'"));
        std::string err = r.err;
        if (size_t at = err.find("EDITOR"); at != std::string::npos)
            err.replace(at, 6, script);
        EXPECT_EQ(got.status, r.status) << r.script << "\n" << got.err;
        EXPECT_EQ(got.out, out) << r.script;
        EXPECT_EQ(got.err, err) << r.script;
        EXPECT_EQ(git("show HEAD:pages/Home.wiki"), r.text) << r.script;
    }
    // A clash: shown, nothing saved, the edited text kept in the file named.
    fixture::write_file(script, "#!/bin/sh\nsed -i s/TWO/mine/ \"$1\"\n" + meanwhile + "ONE\ntheirs\nTHREE\nEOF\n");
    run_result clash = run("--wiki " + quote(root) + " edit Home -m Mine", "", "EDITOR=" + quote(script));
    EXPECT_EQ(clash.status, 1);
    EXPECT_EQ(git("show HEAD:pages/Home.wiki"), "ONE\ntheirs\nTHREE\n");
    const std::string kept_at = "your text is kept in ";
    const size_t kept = clash.err.find(kept_at);
    ASSERT_NE(kept, std::string::npos) << clash.err;
    const std::string file = clash.err.substr(kept + kept_at.size(), clash.err.size() - kept - kept_at.size() - 1);
    EXPECT_EQ(fixture::read_file(file), "ONE\nmine\nTHREE\n");
    EXPECT_EQ(clash.err.substr(0, kept), "ONE\n<<<<<<< yours\nmine\n=======\ntheirs\n>>>>>>> theirs\nTHREE\n"
                                         "lorvan: Home was changed meanwhile, and the changes clash (shown above); ");
    fixture::sh("rm -r " + quote(file.substr(0, file.rfind('/'))));
    // A new page starts empty, and takes -m and --author.
    fixture::write_file(script, "#!/bin/sh\ntest -s \"$1\" || echo fresh > \"$1\"\n");
    run_result fresh = run("--wiki " + quote(root) + " edit Guide/New -m Begin --author Ann", "",
                           "EDITOR=" + quote(script));
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(git("log -1 --format='%an|%s'"), "Ann|Begin\n");
    EXPECT_EQ(git("show HEAD:pages/Guide/New.wiki"), "fresh\n");
}

// init on a folder of notes says what it found; import saves each note as
// a page, one commit each, and reports the rest.
TEST_F(tool_test, InitAndImportAFolderOfNotes)
{
    const std::string notes = tmp.path + "/notes";
    fixture::sh("mkdir -p " + quote(notes + "/Guide") + " " + quote(notes + "/.hidden"));
    fixture::write_file(notes + "/Home.md", "# Home\n");
    fixture::write_file(notes + "/Guide/Start.markdown", "start\n");
    fixture::write_file(notes + "/todo.txt", "milk\n");
    fixture::write_file(notes + "/.hidden/secret.md", "no\n");
    fixture::write_file(notes + "/photo.png", "png");
    fixture::write_file(notes + "/nul.md", std::string("a\0b", 3));
    fixture::write_file(notes + "/.git.md", "x");
    run_result init = run("--wiki notes init");
    EXPECT_EQ(init.status, 0) << init.err;
    EXPECT_EQ(init.out, "Wiki ready in notes\nFound 4 notes (Guide/Start.markdown, ...); 'lorvan --wiki notes "
                        "import notes' saves them as pages\n");
    run_result imported = run("--wiki notes import notes --author Ann");
    EXPECT_EQ(imported.status, 1);
    const std::string hashes = fixture::git(notes, "log --format=%h");
    EXPECT_EQ(imported.out, "[" + hashes.substr(16, 7) + "] Import Guide/Start\n[" + hashes.substr(8, 7) +
                                "] Import Home\n[" + hashes.substr(0, 7) + "] Import todo\n" +
                                "imported 3 of 5 files\nskipped nul.md: it holds a NUL byte, as no page text does\n"
                                "skipped photo.png: not a .md, .markdown or .txt file\n");
    EXPECT_EQ(imported.err, "");
    EXPECT_EQ(fixture::git(notes, "log --format='%an|%s' --name-only"),
              "Ann|Import todo\n\npages/todo.wiki\nAnn|Import Home\n\npages/Home.wiki\n"
              "Ann|Import Guide/Start\n\npages/Guide/Start.wiki\n");
    EXPECT_EQ(fixture::git(notes, "show HEAD:pages/todo.wiki"), "milk\n");
    EXPECT_EQ(run("--wiki notes import missing").err, "lorvan: cannot import missing: No such file or directory\n");
}

// The revisions log prints open, diff and roll back across a rename, and
// --update-links rewrites the links in the rename's commit.
TEST_F(tool_test, RevisionsFromBeforeARenameAndLinksUpdated)
{
    expect("init", "", 0, "Wiki ready in " + root + "\n");
    expect_commit("save Other", "x\n");
    expect_commit("save R1", "one\ntwo\nthree\n");
    expect_commit("save R1", "one\ntwo\nthree\nfour\n");
    expect_commit("save Links", "see [[R1]] and `[[R1]]` and [[R1|it]]\n");
    expect_commit("mv --update-links R1 R2", "");
    EXPECT_EQ(git("log -1 --format=%s --name-status"),
              "Rename R1 to R2\n\nM\tpages/Links.wiki\nR100\tpages/R1.wiki\tpages/R2.wiki\n");
    expect("show Links", "", 0, "see [[R2]] and `[[R1]]` and [[R2|it]]\n");
    std::string first = git("log --reverse --format=%H -- pages/R1.wiki").substr(0, 40);
    expect("show R2 " + first, "", 0, "one\ntwo\nthree\n");
    run_result diff = lorvan("diff --color=never R2 " + first + " HEAD");
    EXPECT_EQ(diff.status, 0) << diff.err;
    EXPECT_EQ(diff.out, git("diff " + first + ":pages/R1.wiki HEAD:pages/R2.wiki"));
    EXPECT_NE(diff.out.find("+four"), std::string::npos);
    expect_commit("rollback R2 " + first, "");
    expect("show R2", "", 0, "one\ntwo\nthree\n");
    EXPECT_EQ(git("log -1 --format=%s"), "Rollback R2 to " + first.substr(0, 7) + "\n");
    // Where it existed under none of its names, it says so as before.
    run_result missing = lorvan("show R2 " + git("rev-list --max-parents=0 HEAD").substr(0, 40));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.rfind("lorvan: R2 did not exist at ", 0), 0u) << missing.err;
}

TEST_F(tool_test, RenameKeepsTheHistory)
{
    seed();
    expect_commit("mv Home 'Guide/Old home' -m 'Move it' --author Carol");
    EXPECT_EQ(git("log -1 --format='%an|%s' --name-status"),
              "Carol|Move it\n\nR100\tpages/Home.wiki\tpages/Guide/Old home.wiki\n");
    expect("ls", "", 0, "Guide/Old home\nGuide/Start\n");
    // Every earlier commit of the page is in the new title's log.
    run_result log = lorvan("log 'Guide/Old home'");
    EXPECT_EQ(log.status, 0) << log.err;
    for (const char *summary : {"Move it", "Add world", "Update Home"})
        EXPECT_NE(log.out.find(summary), std::string::npos) << summary << "\n" << log.out;
    expect_commit("mv 'Guide/Old home' Home");
    EXPECT_EQ(git("log -1 --format=%s"), "Rename Guide/Old home to Home\n");

    const std::string before = state();
    struct row {
        std::string args;
        std::string err;
    };
    const row rows[] = {
        {"mv Missing Other", "lorvan: no page Missing\n"},
        {"mv Home Guide/Start", "lorvan: a page exists already: Guide/Start\n"},
        {"mv Home Home", "lorvan: a page exists already: Home\n"},
        {"mv Home ../out", "lorvan: invalid title\n"},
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
    expect_commit("file add img/picture.png " + quote(tmp.path + "/picture") + " --author Ann");
    EXPECT_EQ(git("log -1 --format='%an|%s'"), "Ann|Upload img/picture.png\n");
    expect_commit("file add notes.txt -m 'With a NUL'", std::string("a\0b\n", 4));
    expect_commit("file add empty.dat " + quote(tmp.path + "/empty"));
    expect("file show img/picture.png", "", 0, binary);
    expect("file show notes.txt", "", 0, std::string("a\0b\n", 4));
    expect("file show empty.dat", "", 0, "");
    // Binary bytes reach a terminal only when asked for, as git pages them.
    run_result on_screen = on_terminal("file show img/picture.png");
    EXPECT_EQ(on_screen.status, 1);
    EXPECT_EQ(on_screen.out, "");
    EXPECT_EQ(on_screen.err, "lorvan: img/picture.png is binary: not written to the terminal (redirect it, or give "
                             "--force)\n");
    EXPECT_EQ(on_terminal("file show notes.txt --force").status, 0);
    expect("file ls", "", 0, "SIZE     NAME\n0        empty.dat\n1048576  img/picture.png\n4        notes.txt\n");
    expect("file ls img/", "", 0, "SIZE     NAME\n1048576  img/picture.png\n");
    expect("file ls nothing", "", 0, "");
    lorvan_handle *wiki = lorvan_open(root.c_str());
    const std::string listed = std::string(lorvan_get_files_json(wiki, "no")) + "\n";
    lorvan_close(wiki);
    expect("file ls no --json", "", 0, listed);
    // Files are not pages.
    expect("ls", "", 0, "Guide/Start\nHome\n");
    expect_commit("file rm notes.txt --author Bo");
    EXPECT_EQ(git("log -1 --format='%an|%s' --name-status"), "Bo|Delete notes.txt\n\nD\tfiles/notes.txt\n");

    const std::string before = state();
    struct row {
        std::string args;
        std::string input;
        int status;
        std::string err;
    };
    const row rows[] = {
        {"file show notes.txt", "", 1, "lorvan: no file notes.txt\n"},
        {"file rm notes.txt", "", 1, "lorvan: no file notes.txt\n"},
        {"file add new.txt", "", 1, "lorvan: standard input is empty; to keep an empty file, give an empty FILE\n"},
        {"file add ../out x", "", 1, "lorvan: cannot read x: No such file or directory\n"},
        {"file add ../out", "bytes", 1, "lorvan: invalid file name\n"},
        {"file add new.txt --author '<x@y>'", "bytes", 1,
         "lorvan: an author's name needs more than blanks and punctuation\n"},
        {"file add", "", 2, "lorvan: NAME is required\nUsage: lorvan file add [OPTIONS] NAME [FILE]\n"},
        {"file", "", 2, "lorvan: a subcommand is required\nUsage: lorvan file [OPTIONS] SUBCOMMAND\n"},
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
    expect_commit("save Caf\xc3\xa9 --author 'Zoe\xcc\x81' -m 'Cr\xc3\xa8me'", "a");
    expect_commit("save '\xe6\x97\xa5\xe6\x9c\xac' --author '\xe6\x9d\x8e\xe5\xb0\x8f\xe9\xbe\x99' -m "
                  "'\xe6\x9d\xb1\xe4\xba\xac'",
                  "b");
    expect_commit("save Emoji --author '\xf0\x9f\x99\x82 Bo' -m 'Smile \xf0\x9f\x99\x82'", "c");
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

// On a narrow terminal the other columns give way before the summary,
// and no line is wider than the terminal.
TEST_F(tool_test, OnATerminalTablesFitItsWidth)
{
    expect("init", "", 0, "Wiki ready in " + root + "\n");
    expect_commit("save Home -m 'A summary much too long for a narrow terminal' --author 'Bartholomew Longname'", "x");
    const std::string h = git("log --format=%h").substr(0, 7);
    struct row {
        std::string args;
        unsigned short columns;
        std::string out;
    };
    const row rows[] = {
        {"log Home", 100,
         "COMMIT   DATE                       AUTHOR                SIZE  SUMMARY\n" + h +
             "  2024-03-05 14:22:10 +0100  Bartholomew Longname  1     A summary much too long for a narro\xe2\x80\xa6\n"},
        // The date to its day first.
        {"log Home", 80,
         "COMMIT   DATE        AUTHOR                SIZE  SUMMARY\n" + h +
             "  2024-03-05  Bartholomew Longname  1     A summary much too long for a \xe2\x80\xa6\n"},
        // Then the size goes and the author is cut.
        {"log Home", 60,
         "COMMIT   DATE        AUTHOR        SUMMARY\n" + h +
             "  2024-03-05  Bartholomew\xe2\x80\xa6  A summary much too long \xe2\x80\xa6\n"},
        // Then the date and the author.
        {"log Home", 36, "COMMIT   SUMMARY\n" + h + "  A summary much too long fo\xe2\x80\xa6\n"},
        {"recent", 36, "COMMIT   PAGE  SUMMARY\n" + h + "  Home  A summary much too l\xe2\x80\xa6\n"},
        // Narrower than what is left: the line is cut, never wrapped.
        {"log Home", 12, "COMMIT   SU\xe2\x80\xa6\n" + h + "  A \xe2\x80\xa6\n"},
    };
    for (const row &r : rows) {
        run_result got = on_terminal("--no-pager " + r.args, "", r.columns);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, r.out) << r.args << " in " << r.columns << " columns";
    }
    // Not on a terminal, nothing is cut.
    EXPECT_NE(lorvan("log").out.find("2024-03-05 14:22:10 +0100  Bartholomew Longname  A summary much too long for a "
                                     "narrow terminal\n"),
              std::string::npos);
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
        // Typed only once the prompt's line has ended, as a person would:
        // the terminal echoes at once what is typed.
        if (!typed && shown.find("Ctrl-D.\r\n") != std::string::npos) {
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
    // The blob hashes are taken from git's plain output instead of being written out, so the
    // coloured text below can be built around them.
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
    // An explicit --color wins over everything, and bare --color means always. Otherwise colour
    // needs a terminal and no NO_COLOR, where an empty NO_COLOR counts as unset.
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
        // Without --no-pager the terminal rows could send the diff to a pager, and the terminal
        // would show none of it.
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
    // A pager that cannot run is said, and the output shown without it.
    run_result missing = on_terminal("log", "PAGER=nonexistent-pager");
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, log);
    EXPECT_EQ(missing.err, "lorvan: warning: cannot run the pager nonexistent-pager: No such file or directory\n");
    // Not a terminal: no pager, whatever PAGER says.
    unlink(recorded.c_str());
    run_result piped = run("--wiki " + quote(root) + " log", "", "PAGER=" + pager);
    EXPECT_EQ(piped.out, log);
    EXPECT_FALSE(fixture::exists(recorded));
}

TEST_F(tool_test, Grep)
{
    expect("init", "", 0, "Wiki ready in " + root + "\n");
    expect_commit("save Home", "Welcome to the wiki.\nSee the Guide.\n");
    expect_commit("save Guide/Start", "How to begin:\nsave a page,\nthen READ it.\n");
    expect_commit("save Notes", "nothing here\n");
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
        // Without either, the wiki the current folder is in, as git finds
        // its repository, before ./wiki.
        {"ls", "-C wiki"},
        {"ls", "-C wiki/pages/Guide"},
        {"--wiki . ls", "-C wiki"},
        {"ls", "-C wiki/pages LORVAN_WIKI=.."},
    };
    for (const row &r : rows) {
        run_result got = run(r.args, "", r.env);
        EXPECT_EQ(got.status, 0) << r.args << " " << r.env << "\n" << got.err;
        EXPECT_EQ(got.out, "Guide/Start\nHome\n") << r.args << " " << r.env;
    }
    // A wiki inside the wiki's folder is found before it; what init and
    // other messages name is the root found.
    expect_commit("save Inner", "x");
    const std::string real_root = fixture::sh("cd " + quote(root) + " && pwd -P | tr -d '\\n'");
    run_result inside = run("init", "", "-C wiki/pages");
    EXPECT_EQ(inside.out, "Wiki ready in " + real_root + "\n") << inside.err;
    EXPECT_FALSE(fixture::exists(root + "/pages/wiki"));
}

// An ordinary git repository is no wiki: nothing but init touches it, and
// init says what it changes.
TEST_F(tool_test, AGitRepositoryBecomesAWikiOnlyThroughInit)
{
    const std::string code = tmp.path + "/code";
    fixture::sh("git init -q " + quote(code) + " && git -C " + quote(code) + " config user.name Dev && git -C " + quote(code) + " config user.email dev@example.org && git -C " +
                quote(code) + " config core.autocrlf true");
    fixture::write_file(code + "/main.c", "int main(void) { return 0; }\n");
    fixture::git(code, "add main.c");
    fixture::git(code, "commit -q -m Start");
    const std::string before = state();
    const std::string refused =
        "lorvan: not a wiki: code (it is a git repository; 'lorvan --wiki code init' makes it one)\n";
    for (const char *args : {"ls", "log", "show Home", "save Home", "recent", "grep x", "file ls"}) {
        run_result got = run(std::string("--wiki code ") + args, "text");
        EXPECT_EQ(got.status, 1) << args;
        EXPECT_EQ(got.err, refused) << args;
        EXPECT_EQ(state(), before) << args;
    }
    // From inside it the search goes past it, and says where it looked.
    run_result inside = run("ls", "", "-C code");
    const std::string real_code = fixture::sh("cd " + quote(code) + " && pwd -P | tr -d '\\n'");
    EXPECT_EQ(inside.status, 1);
    EXPECT_EQ(inside.err, "lorvan: no wiki in " + real_code +
                              " or a folder above it, nor in wiki (create one with 'lorvan --wiki wiki init')\n");
    EXPECT_EQ(state(), before);

    run_result made = run("--wiki code init");
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "code is a git repository; making it a wiki adds the folders pages/ and meta/ and sets "
                        "user.name, user.email, commit.gpgsign, core.autocrlf and core.quotepath in its "
                        ".git/config\nWiki ready in code\n");
    EXPECT_EQ(fixture::git(code, "config user.name"), "Wiki User\n");
    EXPECT_EQ(fixture::git(code, "config core.autocrlf"), "false\n");
    EXPECT_EQ(run("--wiki code ls").status, 0);
    EXPECT_EQ(fixture::git(code, "log --format=%s"), "Start\n");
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
        {w + "show Nope", "", "", 1, "lorvan: no page Nope\n"},
        {w + "save ../escape", "x", "", 1, "lorvan: invalid title\n"},
        {w + "rollback Home -- -x", "", "", 1, "lorvan: unknown revision -x\n"},
        {w + "show Home -- -x", "", "", 1, "lorvan: unknown revision -x\n"},
        // Usage errors: the reason, then the subcommand's usage line.
        {w + "save", "", "", 2, "lorvan: TITLE is required\nUsage: lorvan save [OPTIONS] TITLE [FILE]\n"},
        {w + "diff Home HEAD HEAD HEAD", "", "", 2,
         "lorvan: too many arguments\nUsage: lorvan diff [OPTIONS] TITLE [FROM] [TO]\n"},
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
         "lorvan: --color: sometimes not in {auto,always,never}\nUsage: lorvan diff [OPTIONS] TITLE [FROM] [TO]\n"},
        {w + "ls a b", "", "", 2,
         "lorvan: too many arguments\nUsage: lorvan ls [OPTIONS] [PREFIX]\n"},
        {w + "ls --bogus", "", "", 2,
         "lorvan: unknown option --bogus\nUsage: lorvan ls [OPTIONS] [PREFIX]\n"},
        {w + "grep", "", "", 2, "lorvan: WORDS is required\nUsage: lorvan grep [OPTIONS] WORDS...\n"},
        {w + "bogus", "", "", 2, "lorvan: no such command: bogus\nUsage: lorvan [OPTIONS] [SUBCOMMAND]\n"},
        {"--wiki missing bogus", "", "", 2, "lorvan: no such command: bogus\nUsage: lorvan [OPTIONS] [SUBCOMMAND]\n"},
        {w + "help bogus", "", "", 2, "lorvan: no such command: bogus\nUsage: lorvan [OPTIONS] [SUBCOMMAND]\n"},
        {"--wiki", "", "", 2, "lorvan: --wiki needs a value\nUsage: lorvan [OPTIONS] [SUBCOMMAND]\n"},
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
    // False when the test does not run as root, or when the user nobody or setpriv is missing.
    // prefix is then empty and run() would use the test's own user, so callers must look at
    // possible first.
    bool possible = false;
    std::string prefix;
    explicit as_nobody(const fixture::temp_dir &tmp)
    {
        // "command -v" prints the tool's path, or nothing when it is not installed.
        if (geteuid() != 0 || getpwnam("nobody") == nullptr || fixture::sh("command -v setpriv").empty())
            return;
        possible = true;
        // Meant for run()'s prefix argument. Dropping the supplementary groups matters: with
        // root's groups kept, the command could still have access that nobody lacks.
        prefix = "setpriv --reuid=nobody --regid=nogroup --clear-groups";
        // Others may now enter and list the directory but not create anything in it.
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
    // git 2.39 says only "fatal: not in a git directory"; the owner tells why.
    const std::string refused = "lorvan: git refuses the wiki " + root +
                                " because root owns it; run lorvan as root, or if you trust it: git config "
                                "--global --add safe.directory " + root + "\n";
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
    // An ordinary user needs none of this: mode 0 already keeps the owner out, and the empty
    // prefix runs the command as that user.
    if (geteuid() == 0) {
        if (!nobody.possible)
            GTEST_SKIP() << "as root an unreadable file needs another user, and setpriv is missing";
        // Without the new owner git would refuse the wiki, as in AWikiOfAnotherUser, and the
        // unreadable file would never be reported. The secret itself stays root's.
        fixture::sh("chown -R nobody:nogroup " + quote(root));
    }
    // Taken after the change of owner. For an ordinary user md5sum cannot read secret either, so
    // its checksum is missing from both snapshots while its name is still compared.
    const std::string before = state();
    // The file is named relative to the temporary directory, and the message must repeat the name
    // as it was given.
    run_result got = run("--wiki wiki save Home secret", "", "", nobody.prefix);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "lorvan: cannot read secret: Permission denied\n");
    EXPECT_EQ(state(), before);
}

TEST_F(tool_test, AReadOnlyWikiSaysWhatItCannotWrite)
{
    seed();
    as_nobody nobody(tmp);
    if (geteuid() == 0) {
        if (!nobody.possible)
            GTEST_SKIP() << "as root a read-only folder needs another user, and setpriv is missing";
        fixture::sh("chown -R nobody:nogroup " + quote(root));
    }
    chmod((root + "/pages").c_str(), 0555);
    const std::string before = state();
    run_result got = run("--wiki wiki save Home", "new text", "", nobody.prefix);
    chmod((root + "/pages").c_str(), 0755);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "lorvan: cannot write pages/Home.wiki: Permission denied\n");
    EXPECT_EQ(state(), before);
}

} // namespace
