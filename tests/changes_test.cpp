#include "fixture.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <csignal>

// A disk that cannot flush: while the flag is set, fsync() fails.
static std::atomic<bool> s_fail_fsync{false};

// Defined in the test program, this takes the place of the C library's fsync() for the code linked
// with it. In normal use it passes on to fdatasync(), because calling fsync() here would call
// itself.
extern "C" int fsync(int fd)
{
    if (s_fail_fsync) {
        // Reports the failure the way the system call does: -1, with the reason in errno.
        errno = EIO;
        return -1;
    }
    return fdatasync(fd);
}

namespace {

using fixture::fake_git;
using fixture::wiki_test;
using json = nlohmann::json;

TEST(Author, Rules)
{
    // Both long inputs have more bytes than the result may hold. It is cut at 255, which for the
    // 300-byte name falls inside the name, before any address begins.
    const std::string long_name(300, 'n');
    const std::string long_address = std::string(300, 'n') + " <a@b>";
    // No author gives the default one. Text holding both '<' and '>' is taken as it stands, even
    // in the wrong order as in ">Ann<". Text with one of them or neither counts as a bare name,
    // from which an address is made, so "Ann <" ends up in both halves.
    const std::pair<const char *, std::string> cases[] = {
        {nullptr, "Wiki User <" LORVAN_DEFAULT_COMMITTER_EMAIL ">"},
        {"", "Wiki User <" LORVAN_DEFAULT_COMMITTER_EMAIL ">"},
        {"Ann", "Ann <Ann@" LORVAN_AUTHOR_MAIL_DOMAIN ">"},
        {"Ann <ann@example.org>", "Ann <ann@example.org>"},
        {">Ann<", ">Ann<"},
        {"Ann <", "Ann < <Ann <@" LORVAN_AUTHOR_MAIL_DOMAIN ">"},
        {"Ann >", "Ann > <Ann >@" LORVAN_AUTHOR_MAIL_DOMAIN ">"},
        {long_name.c_str(), (long_name + " <" + long_name).substr(0, 255)},
        {long_address.c_str(), long_address.substr(0, 255)},
    };
    for (const auto &[author, expected] : cases) {
        char value[AUTHOR_SIZE];
        format_author(author, value);
        EXPECT_EQ(std::string(value), expected);
    }
}

// Helpers that ask git itself what a change recorded, and hooks to make a commit fail.
struct changes_test : wiki_test {
    // One commit in the given format, followed by the newline git adds. The format is quoted
    // because it may hold characters the shell would read, such as '|'.
    std::string log(const std::string &format, const std::string &rev = "HEAD")
    {
        return git("log -1 --format=" + fixture::quote(format) + " " + rev);
    }
    // The paths a commit touched, each with its status letter: A added, M modified, D deleted. The
    // empty format drops the commit's own header.
    std::string files(const std::string &rev = "HEAD")
    {
        return git("show --name-status --format= " + rev);
    }
    int commits() { return std::atoi(git("rev-list --count HEAD").c_str()); }
    // Installs a pre-commit hook with this shell body; leaving with a status other than 0 makes
    // git refuse the commit.
    void hook(const std::string &body)
    {
        std::string path = root + "/.git/hooks/pre-commit";
        fixture::write_file(path, "#!/bin/sh\n" + body + "\n");
        // git passes over a hook that is not executable.
        chmod(path.c_str(), 0755);
    }
    void no_hook() { unlink((root + "/.git/hooks/pre-commit").c_str()); }
    // The library's temporary files anywhere under the wiki, .git included; an empty string means
    // none was left behind.
    std::string temp_files() { return fixture::sh("find " + fixture::quote(root) + " -name '.lorvan-*'"); }
};

TEST_F(changes_test, SaveWritesTheFileAndCommitsItWithTheAuthor)
{
    save("Home", "Hello\r\nworld", "Ann");
    // The text is stored byte for byte: the \r\n is not turned into \n, neither on disk nor in the
    // commit.
    EXPECT_EQ(fixture::read_file(page_file("Home.wiki")), "Hello\r\nworld");
    // The given author goes into the author fields, while the committer stays the wiki's own
    // identity.
    EXPECT_EQ(log("%an|%ae|%cn|%ce|%s"),
              "Ann|Ann@" LORVAN_AUTHOR_MAIL_DOMAIN "|Wiki User|" LORVAN_DEFAULT_COMMITTER_EMAIL "|Update Home\n");
    EXPECT_EQ(files(), "A\tpages/Home.wiki\n");
    EXPECT_EQ(git("show HEAD:pages/Home.wiki"), "Hello\r\nworld");

    save("Home", "Second", nullptr, "My own message");
    // Two newlines at the end: one closes the message body, the other is added by the log command.
    EXPECT_EQ(log("%an|%ae|%B"), "Wiki User|" LORVAN_DEFAULT_COMMITTER_EMAIL "|My own message\n\n");
    EXPECT_EQ(files(), "M\tpages/Home.wiki\n");
    EXPECT_STREQ(lorvan_last_error(), "");
}

TEST_F(changes_test, SaveTitlesAndPaths)
{
    // A backslash separates directories in the path just as a slash does, but the commit message
    // keeps the title as it was typed.
    save("Guide\\Start", "g");
    EXPECT_EQ(log("%s"), "Update Guide\\Start\n");
    EXPECT_EQ(files(), "A\tpages/Guide/Start.wiki\n");
    save("a/b/c/d", "deep");
    EXPECT_EQ(fixture::read_file(page_file("a/b/c/d.wiki")), "deep");
    // Two dots are refused as a whole part of a title, not inside a longer name.
    save("a..b", "dots");
    EXPECT_EQ(files(), "A\tpages/a..b.wiki\n");
    // A null text saves an empty page, the same as "".
    save("Empty", nullptr);
    save("Empty2", "");
    EXPECT_EQ(fixture::read_file(page_file("Empty.wiki")), "");
    EXPECT_EQ(git("show HEAD:pages/Empty2.wiki"), "");
    // A message from the caller is kept at its full 400 bytes, while the generated one below is
    // cut at 255.
    const std::string message(400, 'm');
    save("Long", "x", nullptr, message.c_str());
    EXPECT_EQ(log("%s"), message + "\n");
    // Two parts of 200 bytes, since one part of 400 would be too long for a file name. "Update "
    // and the 401 bytes of title make 408, of which 255 remain.
    const std::string title = std::string(200, 't') + "/" + std::string(200, 'u');
    save(title.c_str(), "x");
    EXPECT_EQ(log("%s"), ("Update " + title).substr(0, 255) + "\n");
}

TEST_F(changes_test, PatternCharactersNameOnlyTheirOwnPage)
{
    save("ab", "ab");
    // An untracked file that a pattern a* would match: if git read the title as a pattern, the
    // next save would add this file too.
    fixture::write_file(page_file("ac.wiki"), "untracked");
    save("a*", "star");
    EXPECT_EQ(files(), "A\tpages/a*.wiki\n");
    save("a?", "question");
    EXPECT_EQ(files(), "A\tpages/a?.wiki\n");
    // Read as a pattern, this delete would take ab and ac along.
    ASSERT_EQ(lorvan_delete_page(wiki, "a*", nullptr, nullptr), 0) << lorvan_last_error();
    EXPECT_EQ(files(), "D\tpages/a*.wiki\n");
    EXPECT_TRUE(fixture::exists(page_file("ab.wiki")));
    EXPECT_TRUE(fixture::exists(page_file("ac.wiki")));
    // HEAD is the delete, so HEAD~1 is the last commit that still has the page.
    ASSERT_EQ(lorvan_rollback(wiki, "a*", "HEAD~1", nullptr), 0) << lorvan_last_error();
    EXPECT_EQ(files(), "A\tpages/a*.wiki\n");
}

TEST_F(changes_test, RefusedTitlesTouchNothing)
{
    save("Home", "keep");
    // Lists the whole scratch directory and not just the wiki, so a file written above the root
    // would show. The contents of .git are left out and are covered by the commit count and the
    // status.
    std::string before = fixture::sh("find " + fixture::quote(tmp.path) + " -path '*/.git' -prune -o -print | sort");
    int count = commits();
    // As long as the path buffer itself, which leaves no room for the folder, the suffix and the
    // closing NUL.
    const std::string too_long(REL_PATH_SIZE, 'x');
    const char *titles[] = {"..", "../Home", "a/../Home", "a/..", "..\\Home", "a\\..\\Home", "a\\..",
                            "../../../outside", too_long.c_str(),
                            // git ignores these paths: a save would commit nothing.
                            ".git", "notes/.git/todo", "notes/.GIT/todo", "n\\.Git\\x", "a/.gIT", ".git/config"};
    // The same titles go through all three calls. Save names the title as the cause, the other two
    // report their parameters as a whole.
    for (const char *title : titles) {
        EXPECT_EQ(lorvan_save_page(wiki, title, "evil", nullptr, nullptr), -1);
        EXPECT_STREQ(lorvan_last_error(), "Invalid title");
        EXPECT_EQ(lorvan_delete_page(wiki, title, nullptr, nullptr), -1);
        EXPECT_STREQ(lorvan_last_error(), "Invalid parameters to lorvan_delete_page");
        EXPECT_EQ(lorvan_rollback(wiki, title, "HEAD", nullptr), -1);
        EXPECT_STREQ(lorvan_last_error(), "Invalid parameters to lorvan_rollback");
    }
    EXPECT_EQ(fixture::sh("find " + fixture::quote(tmp.path) + " -path '*/.git' -prune -o -print | sort"), before);
    EXPECT_EQ(commits(), count);
    EXPECT_EQ(git("status --porcelain"), "");
}

TEST_F(changes_test, ArgumentChecks)
{
    // Handle and title are both null here: the message shows that the handle is checked first.
    EXPECT_EQ(lorvan_save_page(nullptr, nullptr, "x", nullptr, nullptr), -1);
    EXPECT_STREQ(lorvan_last_error(), "Invalid handle");
    // The cast gives the null the same type as the literal, which the initializer list needs to
    // deduce its element type.
    for (const char *title : {static_cast<const char *>(nullptr), ""}) {
        EXPECT_EQ(lorvan_save_page(wiki, title, "x", nullptr, nullptr), -1);
        EXPECT_STREQ(lorvan_last_error(), "Invalid title");
        EXPECT_EQ(lorvan_delete_page(wiki, title, nullptr, nullptr), -1);
        EXPECT_STREQ(lorvan_last_error(), "Invalid parameters to lorvan_delete_page");
        EXPECT_EQ(lorvan_rollback(wiki, title, "HEAD", nullptr), -1);
        EXPECT_STREQ(lorvan_last_error(), "Invalid parameters to lorvan_rollback");
    }
    EXPECT_EQ(lorvan_delete_page(nullptr, "x", nullptr, nullptr), -1);
    EXPECT_STREQ(lorvan_last_error(), "Invalid parameters to lorvan_delete_page");
    for (const char *revision : {static_cast<const char *>(nullptr), ""}) {
        EXPECT_EQ(lorvan_rollback(wiki, "x", revision, nullptr), -1);
        EXPECT_STREQ(lorvan_last_error(), "Invalid parameters to lorvan_rollback");
    }
    EXPECT_EQ(lorvan_rollback(nullptr, "x", "HEAD", nullptr), -1);
    EXPECT_STREQ(lorvan_last_error(), "Invalid parameters to lorvan_rollback");
}

TEST_F(changes_test, SavingUnchangedContentSucceedsWithoutACommit)
{
    save("Home", "same");
    int count = commits();
    // Plants an old message, so the empty one afterwards proves that success clears it.
    set_error("stale");
    EXPECT_EQ(lorvan_save_page(wiki, "Home", "same", nullptr, nullptr), 0);
    EXPECT_STREQ(lorvan_last_error(), "");
    EXPECT_EQ(commits(), count);
}

// A save over a known text writes only while the page still holds it;
// otherwise it changes nothing and says so.
TEST_F(changes_test, SaveIfWritesOnlyOverTheTextItWasGiven)
{
    save("Home", "one\n");
    save("Empty", "");
    const struct {
        const char *title, *expected;
        int result;
        std::string message;
    } cases[] = {
        {"Home", "one\n", 0, ""},
        {"Home", "one", -1, "Page changed: Home"},
        {"Home", "one\n\n", -1, "Page changed: Home"},
        {"Home", "ONE\n", -1, "Page changed: Home"},
        {"Home", nullptr, -1, "Page changed: Home"},
        {"Empty", nullptr, -1, "Page changed: Empty"},
        {"Empty", "", 0, ""},
        {"New", "", -1, "Page changed: New"},
        {"New", nullptr, 0, ""},
        {"../Home", nullptr, -1, "Invalid title"},
    };
    for (const auto &[title, expected, result, message] : cases) {
        SCOPED_TRACE(title);
        std::string before = fixture::exists(page_file(std::string(title) + ".wiki"))
                                 ? fixture::read_file(page_file(std::string(title) + ".wiki"))
                                 : "(none)";
        int count = commits();
        EXPECT_EQ(lorvan_save_page_if(wiki, title, "two\n", expected, "Ann", nullptr), result);
        EXPECT_EQ(lorvan_last_error(), message);
        if (result == 0) {
            EXPECT_EQ(git(std::string("show HEAD:pages/") + title + ".wiki"), "two\n");
            EXPECT_EQ(log("%an|%s"), std::string("Ann|Update ") + title + "\n");
            // Back to what the next row expects.
            if (std::string(title) == "Home")
                save("Home", "one\n");
        } else {
            EXPECT_EQ(commits(), count);
            std::string after = fixture::exists(page_file(std::string(title) + ".wiki"))
                                    ? fixture::read_file(page_file(std::string(title) + ".wiki"))
                                    : "(none)";
            EXPECT_EQ(after, before);
        }
    }
    EXPECT_EQ(git("status --porcelain"), "");
    EXPECT_EQ(lorvan_save_page_if(nullptr, "Home", "x", nullptr, nullptr, nullptr), -1);
    EXPECT_STREQ(lorvan_last_error(), "Invalid handle");
}

// Writers in several processes that each read the page, change it and save
// it over what they read never lose one another's change: a counter every
// one of them adds to ends at the sum.
TEST_F(changes_test, SaveIfLosesNoChangeBetweenProcesses)
{
    save("Counter", "0");
    constexpr int writers = 3, additions = 8;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            lorvan_handle *own = lorvan_open(root.c_str());
            int done = 0;
            for (int attempt = 0; own != nullptr && done < additions && attempt < 1000; attempt++) {
                const char *text = lorvan_get_page(own, "Counter");
                if (text == nullptr)
                    break;
                std::string read = text;
                std::string next = std::to_string(std::atoi(read.c_str()) + 1);
                if (lorvan_save_page_if(own, "Counter", next.c_str(), read.c_str(), nullptr, nullptr) == 0)
                    done++;
                else if (std::string_view(lorvan_last_error()) != "Page changed: Counter")
                    break;
            }
            lorvan_close(own);
            _exit(done == additions ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(git("show HEAD:pages/Counter.wiki"), std::to_string(writers * additions));
    EXPECT_EQ(commits(), 1 + writers * additions);
}

TEST_F(changes_test, Delete)
{
    // A page that never existed: nothing to commit.
    EXPECT_EQ(lorvan_delete_page(wiki, "Never", nullptr, nullptr), 0);
    EXPECT_STREQ(lorvan_last_error(), "");

    // git knows nothing of this page, so there is nothing to commit, but the file still has to go.
    fixture::write_file(page_file("Untracked.wiki"), "u");
    EXPECT_EQ(lorvan_delete_page(wiki, "Untracked", nullptr, nullptr), 0);
    EXPECT_FALSE(fixture::exists(page_file("Untracked.wiki")));

    save("Guide\\Start", "v1");
    // An edit that was never committed does not hold up the delete.
    fixture::write_file(page_file("Guide/Start.wiki"), "uncommitted edit");
    ASSERT_EQ(lorvan_delete_page(wiki, "Guide\\Start", "Bo <bo@example.org>", nullptr), 0)
        << lorvan_last_error();
    EXPECT_FALSE(fixture::exists(page_file("Guide/Start.wiki")));
    EXPECT_EQ(log("%an|%ae|%s"), "Bo|bo@example.org|Delete Guide\\Start\n");
    EXPECT_EQ(files(), "D\tpages/Guide/Start.wiki\n");
    EXPECT_EQ(git("status --porcelain"), "");
}

TEST_F(changes_test, Rollback)
{
    save("Before", "b");
    save("Guide/Start", "first");
    std::string first = head();
    save("Guide/Start", "second");
    ASSERT_EQ(lorvan_delete_page(wiki, "Guide/Start", nullptr, nullptr), 0);
    std::string abbreviated = first.substr(0, 7);

    // Brings the deleted page back, directories included, and says so.
    ASSERT_EQ(lorvan_rollback(wiki, "Guide\\Start", abbreviated.c_str(), "Ann"), 0) << lorvan_last_error();
    EXPECT_EQ(fixture::read_file(page_file("Guide/Start.wiki")), "first");
    EXPECT_EQ(log("%an|%s"), "Ann|Restore Guide\\Start\n");
    EXPECT_EQ(files(), "A\tpages/Guide/Start.wiki\n");

    // To the text it already has: nothing to commit.
    int count = commits();
    EXPECT_EQ(lorvan_rollback(wiki, "Guide/Start", first.c_str(), nullptr), 0);
    EXPECT_STREQ(lorvan_last_error(), "");
    EXPECT_EQ(commits(), count);

    // An unknown revision, and one where the page did not exist.
    for (const char *revision : {"no-such-revision", "HEAD~4"}) {
        EXPECT_EQ(lorvan_rollback(wiki, "Guide/Start", revision, nullptr), -1);
        EXPECT_EQ(std::string(lorvan_last_error()).rfind("git command failed (exit code ", 0), 0u);
        EXPECT_NE(std::string(lorvan_last_error()).find(revision[0] == 'n' ? revision : "pages/Guide/Start.wiki"),
                  std::string::npos) << lorvan_last_error();
        EXPECT_EQ(commits(), count);
        EXPECT_EQ(fixture::read_file(page_file("Guide/Start.wiki")), "first");
    }

    // A whole object name is summarised by its first seven digits.
    save("Guide/Start", "third");
    ASSERT_EQ(lorvan_rollback(wiki, "Guide/Start", first.c_str(), nullptr), 0) << lorvan_last_error();
    EXPECT_EQ(log("%s"), "Rollback Guide/Start to " + abbreviated + "\n");

    // The message is cut to its buffer.
    const std::string long_title(250, 'L');
    save(long_title.c_str(), "a");
    save(long_title.c_str(), "b");
    ASSERT_EQ(lorvan_rollback(wiki, long_title.c_str(), "HEAD~1", nullptr), 0);
    EXPECT_EQ(log("%s"), ("Rollback " + long_title + " to HEAD~1").substr(0, 299) + "\n");
}

TEST_F(changes_test, ARevisionBeginningWithADashNeverReachesGit)
{
    // Stands in for git and records each run. Passed on, the revision would be read by git as an
    // option, so the test asks that no run took place at all.
    fake_git git(tmp, "exit 0");
    EXPECT_EQ(lorvan_rollback(wiki, "Home", "--orphan", nullptr), -1);
    EXPECT_STREQ(lorvan_last_error(), "Invalid parameters to lorvan_rollback");
    EXPECT_TRUE(git.runs().empty());
}

// A change that leaves HEAD as it is (unchanged text, a page that is not
// there, a rollback to the text it has) is done, whatever language git
// speaks and whatever else lies in the working tree.
struct nothing_to_commit_test : changes_test {
    // git's messages in German, the way a host's environment asks for them:
    // LC_ALL is not pinned.
    const std::vector<std::pair<const char *, const char *>> translated = {
        {"LC_ALL", nullptr}, {"LC_MESSAGES", nullptr}, {"LANG", "C.UTF-8"}, {"LANGUAGE", "de"}};
    // One environment to repeat the operations in: whether git speaks German, and whether an
    // unrelated file lies in the wiki's root.
    struct setup {
        const char *name;
        bool translated, untracked;
    };
    // Tries a commit with nothing staged and looks for the German wording of git's reply. It needs
    // a clean index, since otherwise it would make a commit.
    bool git_speaks_german()
    {
        fixture::scoped_env env(translated);
        return git("commit -m x").find("nichts zu committen") != std::string::npos;
    }
    // Runs an unchanged save, a delete of a missing page and a rollback to the present text in
    // each setup. Each must return 0, clear the error and leave HEAD where it was.
    void unchanged_changes_are_done(std::initializer_list<setup> setups)
    {
        save("Home", "same");
        std::string first = head();
        // A different text in between, so that `first` is an older commit than HEAD while the
        // rollback makes their texts equal again.
        save("Home", "same\n");
        ASSERT_EQ(lorvan_rollback(wiki, "Home", first.c_str(), nullptr), 0) << lorvan_last_error();
        for (const auto &c : setups) {
            SCOPED_TRACE(c.name);
            // Lasts for this round of the loop; an empty list leaves the environment as it is.
            fixture::scoped_env env(c.translated ? translated : std::vector<std::pair<const char *, const char *>>{});
            if (c.untracked)
                fixture::write_file(root + "/notes.txt", "not a page");
            const std::string head_before = head();
            const std::pair<const char *, std::function<int()>> operations[] = {
                {"unchanged save", [&] { return lorvan_save_page(wiki, "Home", "same", nullptr, nullptr); }},
                {"delete of a missing page", [&] { return lorvan_delete_page(wiki, "Never", nullptr, nullptr); }},
                {"rollback to the same text", [&] { return lorvan_rollback(wiki, "Home", first.c_str(), nullptr); }},
            };
            for (const auto &[name, operation] : operations) {
                SCOPED_TRACE(name);
                set_error("stale");
                EXPECT_EQ(operation(), 0);
                EXPECT_STREQ(lorvan_last_error(), "");
                EXPECT_EQ(head(), head_before);
            }
            EXPECT_EQ(fixture::read_file(page_file("Home.wiki")), "same");
            // The unrelated file must still be untracked: a change adds its own page and nothing
            // that lies beside it.
            EXPECT_EQ(git("status --porcelain"), c.untracked ? "?? notes.txt\n" : "");
            // Clears the way for the next setup. In rounds without the file the call fails, which
            // does no harm.
            unlink((root + "/notes.txt").c_str());
        }
    }
};

TEST_F(nothing_to_commit_test, InEnglishAndBesideUntrackedFiles)
{
    unchanged_changes_are_done({{"English", false, false}, {"untracked files", false, true}});
}

TEST_F(nothing_to_commit_test, InATranslatedLocale)
{
    // Without the translations git would answer in English and the test would pass without having
    // tested anything, so it is skipped.
    if (!git_speaks_german())
        GTEST_SKIP() << "git prints no German with LANG=C.UTF-8 LANGUAGE=de: its translations "
                        "(/usr/share/locale/de/LC_MESSAGES/git.mo) are not installed; .ci/deps installs them";
    unchanged_changes_are_done({{"translated", true, false}, {"translated, untracked files", true, true}});
}

// A refused commit with something staged is a failure, whatever the hook
// that refused it prints; with nothing staged the change is done.
TEST_F(changes_test, AFailingHookWhileSomethingIsStagedIsAFailure)
{
    save("Home", "v1");
    // Several of these read like git's own report that there is nothing to commit. Success must
    // therefore not be judged by the text printed.
    const char *outputs[] = {"nothing to commit", "nothing added to commit but untracked files present",
                             "clean", "unclean", "nichts zu committen", ""};
    for (const char *output : outputs) {
        SCOPED_TRACE(output);
        // Prints the text without a newline, so the error can be compared exactly, and then
        // refuses the commit.
        hook(std::string("printf '%s' '") + output + "'; exit 1");
        const std::string head_before = head();
        const std::string message = std::string("git command failed (exit code 1): ") + output;
        EXPECT_EQ(lorvan_save_page(wiki, "Home", "v2", nullptr, nullptr), -1);
        EXPECT_EQ(std::string(lorvan_last_error()), message);
        // The refused save left v2 on disk and staged; this returns both to v1, so the delete
        // starts from a committed page.
        git("reset -q --hard");
        EXPECT_EQ(lorvan_delete_page(wiki, "Home", nullptr, nullptr), -1);
        EXPECT_EQ(std::string(lorvan_last_error()), message);
        git("reset -q --hard");
        // The hook is still in place, but the text equals HEAD's, so nothing is staged and the
        // save succeeds.
        EXPECT_EQ(lorvan_save_page(wiki, "Home", "v1", nullptr, nullptr), 0) << "nothing staged";
        EXPECT_STREQ(lorvan_last_error(), "");
        EXPECT_EQ(head(), head_before);
        no_hook();
    }
}

// Every entry under pages/ and files/ with its mode and bytes, one a line.
std::string wiki_tree(const std::string &root)
{
    return fixture::sh("cd " + fixture::quote(root) +
                       " && find pages files -exec stat -c '%n %A' {} + | sort &&"
                       " find pages files -type f -exec sh -c 'for f; do printf \"%s: \" \"$f\"; cat \"$f\"; echo; done' "
                       "sh {} +");
}

// A change that fails after it touched the working tree or the index puts
// the page or file back as it was: its bytes and mode (or no file, and no
// folder made for it), "git status" clean, and the next commit carries
// only its own change.
TEST(FailedChanges, LeaveNothingBehind)
{
    const struct {
        const char *name;
        std::function<int(lorvan_handle *, const char *author)> act;
    } changes[] = {
        {"save of a page", [](lorvan_handle *w, const char *a) { return lorvan_save_page(w, "Auth", "failed text\n", a, nullptr); }},
        {"save of a new page",
         [](lorvan_handle *w, const char *a) { return lorvan_save_page(w, "New/Deep/Page", "failed\n", a, nullptr); }},
        {"rollback", [](lorvan_handle *w, const char *a) { return lorvan_rollback(w, "Auth", "HEAD~4", a); }},
        {"delete", [](lorvan_handle *w, const char *a) { return lorvan_delete_page(w, "Auth", a, nullptr); }},
        {"rename", [](lorvan_handle *w, const char *a) { return lorvan_rename_page(w, "Guide/Start", "Moved/Start", a, nullptr); }},
        {"save of a file",
         [](lorvan_handle *w, const char *a) { return lorvan_save_file(w, "img/a.bin", "new\0bytes", 9, a, nullptr); }},
        {"save of a new file",
         [](lorvan_handle *w, const char *a) { return lorvan_save_file(w, "new/b.bin", "b", 1, a, nullptr); }},
        {"delete of a file", [](lorvan_handle *w, const char *a) { return lorvan_delete_file(w, "img/a.bin", a, nullptr); }},
    };
    // Each fault, what it leaves in the message, and how it is set up and
    // taken away again. A full disk is a file-size limit on the commit's
    // git: its writes fail as they would on a full disk (EFBIG for ENOSPC).
    const std::string hook_path = "/.git/hooks/pre-commit";
    const struct {
        const char *name;
        const char *author;
        const char *message_part;
        std::string hook;       // a pre-commit hook
        bool index_locked;      // another git holds .git/index.lock
        bool disk_full;
    } faults[] = {
        {"author refused", "<bob@example.org>", "empty ident name", "", false, false},
        {"hook refuses", nullptr, "hook says no", "echo 'hook says no'; exit 1", false, false},
        {"lock held", nullptr, "index.lock", "", true, false},
        {"disk full", nullptr, "File too large", "", false, true},
    };
    int row = 0;
    for (const auto &fault : faults) {
        for (const auto &change : changes) {
            SCOPED_TRACE(std::string(change.name) + ", " + fault.name);
            fixture::temp_dir tmp;
            const std::string root = tmp.path + "/wiki";
            lorvan_handle *wiki = lorvan_open(root.c_str());
            ASSERT_NE(wiki, nullptr);
            ASSERT_EQ(lorvan_save_page(wiki, "Auth", "first\n", nullptr, nullptr), 0);
            ASSERT_EQ(lorvan_save_page(wiki, "Auth", "second\n", nullptr, nullptr), 0);
            ASSERT_EQ(lorvan_save_page(wiki, "Guide/Start", "guide\n", nullptr, nullptr), 0);
            ASSERT_EQ(lorvan_save_file(wiki, "img/a.bin", "old\0bytes", 9, nullptr, nullptr), 0);
            chmod((root + "/files/img/a.bin").c_str(), 0755);
            fixture::git(root, "commit -q -am executable");
            const std::string before = wiki_tree(root);
            const std::string head_before = fixture::git(root, "rev-parse HEAD");

            if (!fault.hook.empty()) {
                fixture::write_file(root + hook_path, "#!/bin/sh\n" + fault.hook + "\n");
                chmod((root + hook_path).c_str(), 0755);
            }
            if (fault.index_locked)
                fixture::write_file(root + "/.git/index.lock", "");
            int result;
            {
                std::optional<fake_git> full;
                if (fault.disk_full)
                    full.emplace(tmp, "case \" $* \" in *' commit '*) trap '' XFSZ; ulimit -f 0;; esac\nexec " +
                                          fixture::real_git() + " \"$@\"");
                result = change.act(wiki, fault.author);
            }
            std::string message = lorvan_last_error();
            unlink((root + hook_path).c_str());
            unlink((root + "/.git/index.lock").c_str());

            EXPECT_EQ(result, -1);
            EXPECT_EQ(message.rfind("git command failed (exit code ", 0), 0u) << message;
            EXPECT_NE(message.find(fault.message_part), std::string::npos) << message;
            EXPECT_EQ(wiki_tree(root), before);
            EXPECT_EQ(fixture::git(root, "status --porcelain --untracked-files=all"), "");
            EXPECT_EQ(fixture::git(root, "rev-parse HEAD"), head_before);
            EXPECT_EQ(lorvan_save_page(wiki, "Other", "o\n", "Carol", nullptr), 0) << lorvan_last_error();
            EXPECT_EQ(fixture::git(root, "show --name-status --format=%an HEAD"), "Carol\n\nA\tpages/Other.wiki\n");
            lorvan_close(wiki);
            row++;
        }
    }
    RecordProperty("cases", row);
}

TEST_F(changes_test, AFailedWriteKeepsTheOldText)
{
    save("Home", "the old text");
    // Writing past the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
    // lets write() fail with an error the library can report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Lowers the soft limit alone, so it can be raised again afterwards. The 100000 bytes of the
    // new text are far beyond 4096.
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    std::string big(100000, 'n');
    int result = lorvan_save_page(wiki, "Home", big.c_str(), nullptr, nullptr);
    // Copied before further calls into the library can replace it. The checks wait until limit and
    // signal are restored, so that reporting is not bound by the limit.
    std::string message = lorvan_last_error();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(message, "Failed to write content to: " + page_file("Home.wiki"));
    // The page is replaced once the new text is completely written, so a write that breaks off
    // leaves the old one whole.
    EXPECT_EQ(fixture::read_file(page_file("Home.wiki")), "the old text");
    EXPECT_EQ(temp_files(), "");
    EXPECT_EQ(git("status --porcelain"), "");
}

TEST_F(changes_test, FilesThatCannotBeCreated)
{
    mkdir(page_file("Dir.wiki").c_str(), 0755);
    EXPECT_EQ(lorvan_save_page(wiki, "Dir", "x", nullptr, nullptr), -1);
    EXPECT_EQ(std::string(lorvan_last_error()), "Failed to open file for writing: " + page_file("Dir.wiki"));
    fixture::write_file(page_file("file"), "in the way");
    EXPECT_EQ(lorvan_save_page(wiki, "file/x", "x", nullptr, nullptr), -1);
    EXPECT_EQ(std::string(lorvan_last_error()), "Failed to open file for writing: " + page_file("file/x.wiki"));
    // A part too long for a file name is the title's fault, told before
    // anything is made.
    const std::string name_too_long(260, 'n');
    EXPECT_EQ(lorvan_save_page(wiki, name_too_long.c_str(), "x", nullptr, nullptr), -1);
    EXPECT_STREQ(lorvan_last_error(), "Invalid title");
    EXPECT_EQ(temp_files(), "");
}

TEST_F(changes_test, PermissionBits)
{
    save("Kept", "a");
    // A mode that differs from the default, so the second save shows that it carries over to the
    // new text.
    chmod(page_file("Kept.wiki").c_str(), 0640);
    save("Kept", "b");
    struct stat st;
    ASSERT_EQ(stat(page_file("Kept.wiki").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // The mask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    mode_t old_mask = umask(027);
    int result = lorvan_save_page(wiki, "New", "n", nullptr, nullptr);
    umask(old_mask);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(stat(page_file("New.wiki").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u); // 0666 less the umask
}

TEST_F(changes_test, AFailedAddPutsTheOldTextBack)
{
    save("Home", "v1");
    int count = commits();
    {
        fake_git git(tmp, "echo 'fatal: add refused'; exit 128");
        EXPECT_EQ(lorvan_save_page(wiki, "Home", "v2", nullptr, nullptr), -1);
        EXPECT_STREQ(lorvan_last_error(), "git command failed (exit code 128): fatal: add refused\n");
        auto runs = git.runs();
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[1], (std::vector<std::string>{"--no-pager", "-C", root, "--literal-pathspecs", "reset", "-q",
                                                     "--", "pages/Home.wiki"}));
    }
    EXPECT_EQ(fixture::read_file(page_file("Home.wiki")), "v1");
    EXPECT_EQ(commits(), count);
}

TEST_F(changes_test, AFlushThatFailsKeepsTheOldText)
{
    save("Home", "the old text");
    // The flag covers this one save and is lowered before the checks, so a failed check cannot
    // leave it set for later tests.
    s_fail_fsync = true;
    int result = lorvan_save_page(wiki, "Home", "the new text", nullptr, nullptr);
    s_fail_fsync = false;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(std::string(lorvan_last_error()), "Failed to write content to: " + page_file("Home.wiki"));
    // The flush comes before the new text takes the page's place; if it fails, the old page is
    // untouched.
    EXPECT_EQ(fixture::read_file(page_file("Home.wiki")), "the old text");
    EXPECT_EQ(temp_files(), "");
}

// git's own flushing is the operator's choice: off until set, and an open
// never overwrites it.
TEST_F(changes_test, GitsFlushingIsARepositorySettingThatOpenKeeps)
{
    EXPECT_EQ(git("config core.fsync"), "");
    git("config core.fsync committed");
    git("config core.fsyncMethod batch");
    // The fixture's handle is closed and replaced by a new one on the same repository, to see that
    // opening leaves both settings alone.
    lorvan_close(wiki);
    wiki = lorvan_open(root.c_str());
    ASSERT_NE(wiki, nullptr) << lorvan_last_error();
    save("Home", "flushed by git too");
    EXPECT_EQ(git("config core.fsync"), "committed\n");
    EXPECT_EQ(git("config core.fsyncMethod"), "batch\n");
    EXPECT_EQ(git("show HEAD:pages/Home.wiki"), "flushed by git too");
}

TEST_F(changes_test, AnArgumentListTooLongIsNotAMissingGit)
{
    save("Home", "v1");
    // Linux accepts at most 128 KiB in one argument, and this message has 200 KiB, so git cannot
    // be started at all. The error must say so rather than suggest that git is not installed.
    const std::string message(200 * 1024, 'm');
    EXPECT_EQ(lorvan_save_page(wiki, "Home", "v2", nullptr, message.c_str()), -1);
    EXPECT_STREQ(lorvan_last_error(), "git command failed: argument list too long for the system (E2BIG)");
    EXPECT_EQ(lorvan_delete_page(wiki, "Home", nullptr, message.c_str()), -1);
    EXPECT_STREQ(lorvan_last_error(), "git command failed: argument list too long for the system (E2BIG)");
    // Neither call reached a commit, so HEAD still has the first text.
    EXPECT_EQ(git("show HEAD:pages/Home.wiki"), "v1");
}

// git removes pages/ together with the last page in it. A handle that lives
// on (a server's) makes it again for its next save or rollback, and still
// follows no link to do so.
TEST_F(changes_test, AfterTheLastPageIsDeletedTheSameHandleWritesAgain)
{
    save("Only", "one");
    ASSERT_EQ(lorvan_delete_page(wiki, "Only", nullptr, nullptr), 0) << lorvan_last_error();
    ASSERT_FALSE(fixture::exists(root + "/pages"));
    save("Next/Deeper", "two");
    EXPECT_EQ(git("show HEAD:pages/Next/Deeper.wiki"), "two");
    ASSERT_EQ(lorvan_delete_page(wiki, "Next/Deeper", nullptr, nullptr), 0) << lorvan_last_error();
    ASSERT_FALSE(fixture::exists(root + "/pages"));
    // From the newest back: delete of Next/Deeper, its save, delete of Only, save of Only. HEAD~3
    // is therefore the last of these, where the page exists.
    ASSERT_EQ(lorvan_rollback(wiki, "Only", "HEAD~3", nullptr), 0) << lorvan_last_error();
    EXPECT_EQ(git("show HEAD:pages/Only.wiki"), "one");

    ASSERT_EQ(lorvan_delete_page(wiki, "Only", nullptr, nullptr), 0) << lorvan_last_error();
    // The target does not exist, so the link dangles. Had the save followed it to make the folder
    // again, `outside` would have appeared.
    const std::string outside = tmp.path + "/outside";
    ASSERT_EQ(symlink(outside.c_str(), (root + "/pages").c_str()), 0);
    EXPECT_EQ(lorvan_save_page(wiki, "Home", "x", nullptr, nullptr), -1);
    EXPECT_EQ(lorvan_last_error(), "Failed to open file for writing: " + page_file("Home.wiki"));
    EXPECT_FALSE(fixture::exists(outside));
}

// Titles that a save would write but no host could name again: bytes the
// listings cannot give back, control characters a URL cannot carry, a
// trailing separator (a hidden ".wiki" file), parts made of blanks. Save and
// rollback refuse them; a page that already has such a name can still be
// read and removed.
TEST_F(changes_test, TitlesNoHostCanNameAgainAreRefusedBySaveAndRollback)
{
    save("Home", "h");
    int count = commits();
    // A part of 251 bytes or more: with ".wiki" its file name would pass
    // the 255 bytes a file system takes.
    const std::string long_part(251, 'p'), long_folder = std::string(251, 'f') + "/x";
    const char *titles[] = {"caf\xe9", "\xc3", "a\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80",
                            "tab\there", "new\nline", "bell\a", "del\x7f", "trail/", "trail\\", "a//",
                            "/", " ", "   ", "a/ /b", " /x", "x\\  ", long_part.c_str(), long_folder.c_str()};
    for (const char *title : titles) {
        EXPECT_EQ(lorvan_save_page(wiki, title, "x", nullptr, nullptr), -1) << title;
        EXPECT_STREQ(lorvan_last_error(), "Invalid title");
        EXPECT_EQ(lorvan_rollback(wiki, title, "HEAD", nullptr), -1) << title;
        EXPECT_STREQ(lorvan_last_error(), "Invalid parameters to lorvan_rollback");
    }
    EXPECT_EQ(commits(), count);
    EXPECT_EQ(git("status --porcelain --untracked-files=all"), "");
    const std::string longest_part(250, 'p');
    for (const char *title : {" a", "a b", "a /b", "./A", "/A", "caf\xc3\xa9", longest_part.c_str()})
        save(title, "fine");

    fixture::write_file(page_file("tab\there.wiki"), "made by hand");
    git("add pages && git -C " + fixture::quote(root) + " commit -q -m hand");
    EXPECT_STREQ(lorvan_get_page(wiki, "tab\there"), "made by hand");
    EXPECT_EQ(json::parse(lorvan_get_history_json(wiki, "tab\there")).size(), 1u);
    ASSERT_EQ(lorvan_delete_page(wiki, "tab\there", nullptr, nullptr), 0) << lorvan_last_error();
    EXPECT_FALSE(fixture::exists(page_file("tab\there.wiki")));
}

// A save writes its temporary file in the repository's folder for them, so
// the sweep for a killed save's leftovers reads only that folder, however
// many pages share the page's. A temporary file is only made while the
// change lock is held, so one found there while holding it is stale: a crash
// left it, and the next change removes it; nothing else goes.
TEST_F(changes_test, StaleTemporaryFilesGoUnderTheLock)
{
    save("sub/x", "x");
    const std::string temps = root + "/.git/lorvan-tmp/";
    struct stat st;
    // lstat() does not follow links, so a link to a directory would fail the check below.
    ASSERT_EQ(lstat(temps.c_str(), &st), 0);
    ASSERT_TRUE(S_ISDIR(st.st_mode));
    // Leftovers have two numbers between ".lorvan-" and ".tmp". The names to keep each miss part
    // of that pattern: one has no numbers and no suffix, the other no leading dot.
    const char *stale[] = {".lorvan-1-1.tmp", ".lorvan-99999-7.tmp"};
    const char *kept[] = {".lorvan-notes", "lorvan-1-1.tmp"};
    for (const char *name : stale)
        fixture::write_file(temps + name, "half a page");
    for (const char *name : kept)
        fixture::write_file(temps + name, "keep");
    // Beside the pages such a name is nobody's leftover: no save reads there.
    fixture::write_file(page_file("sub/.lorvan-2-3.tmp"), "not a save's");
    save("Home", "home");
    for (const char *name : stale)
        EXPECT_FALSE(fixture::exists(temps + name)) << name;
    for (const char *name : kept)
        EXPECT_TRUE(fixture::exists(temps + name)) << name;
    EXPECT_TRUE(fixture::exists(page_file("sub/.lorvan-2-3.tmp")));
    // A rollback sweeps as well, even one to the text the page already has.
    fixture::write_file(temps + stale[0], "half a page");
    ASSERT_EQ(lorvan_rollback(wiki, "sub/x", "HEAD", nullptr), 0) << lorvan_last_error();
    EXPECT_FALSE(fixture::exists(temps + stale[0]));
}

// A repository on another file system than its pages (a .git file naming
// it): a rename cannot cross, so the temporary file goes beside the page,
// and the sweep reads the page's folder as it must.
TEST(TemporaryFiles, ARepositoryOnAnotherFileSystemWritesBesideThePage)
{
    fixture::temp_dir tmp;
    struct stat here, shm;
    // Different device numbers mean different file systems; on a single one the case cannot arise.
    if (stat(tmp.path.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    // An array and not a pointer to a literal, because mkdtemp() writes the final name over the
    // X's.
    char store[] = "/dev/shm/lorvan-test-XXXXXX";
    ASSERT_NE(mkdtemp(store), nullptr);
    std::string root = tmp.path + "/wiki";
    // Puts the repository in shared memory and leaves in the wiki's root a .git file that points
    // to it.
    fixture::sh("git init -q --separate-git-dir " + fixture::quote(std::string(store) + "/repo") + " " +
                fixture::quote(root));
    lorvan_handle *wiki = lorvan_open(root.c_str());
    ASSERT_NE(wiki, nullptr) << lorvan_last_error();
    ASSERT_EQ(lorvan_save_page(wiki, "Home", "one", nullptr, nullptr), 0) << lorvan_last_error();
    // A leftover beside the page, where this layout puts its temporary files; the next save has to
    // remove it.
    fixture::write_file(root + "/pages/.lorvan-1-1.tmp", "half a page");
    ASSERT_EQ(lorvan_save_page(wiki, "Home", "two", nullptr, nullptr), 0) << lorvan_last_error();
    EXPECT_EQ(fixture::git(root, "show HEAD:pages/Home.wiki"), "two");
    EXPECT_FALSE(fixture::exists(root + "/pages/.lorvan-1-1.tmp"));
    // The handle is closed before its repository is removed. That folder lies outside the scratch
    // directory, so the test deletes it itself.
    lorvan_close(wiki);
    fixture::sh("rm -rf " + fixture::quote(store));
}

// Adds a snapshot to compare before and after a refusal, and a short form of the rename call.
struct rename_test : changes_test {
    // The working tree and the repository's state, to show that nothing changed.
    std::string state()
    {
        // Joins the names of files and folders, git's view of changed contents, and HEAD. Folders
        // count too, so one made for a rename that then failed would show.
        return fixture::sh("find " + fixture::quote(tmp.path) + " -path '*/.git' -prune -o -print | sort") +
               git("status --porcelain") + head();
    }
    // Inside the fixture this name hides the system's rename(), which has to be written ::rename
    // there.
    int rename(const char *title, const char *new_title, const char *author = nullptr, const char *message = nullptr)
    {
        return lorvan_rename_page(wiki, title, new_title, author, message);
    }
};

TEST_F(rename_test, OneCommitMovesThePageAndItsDirectories)
{
    save("Guide/Old/Start", "the text", "Ann");
    save("Guide/Other", "stays");
    int count = commits();
    ASSERT_EQ(rename("Guide/Old/Start", "Manual\\Intro/Start", "Bo"), 0) << lorvan_last_error();
    EXPECT_STREQ(lorvan_last_error(), "");
    EXPECT_EQ(commits(), count + 1);
    EXPECT_EQ(log("%an|%s"), "Bo|Rename Guide/Old/Start to Manual\\Intro/Start\n");
    // With -M git pairs the removed path with the added one; R100 means the contents are
    // identical. Both halves must be in the same commit for this to appear.
    EXPECT_EQ(git("show -M --name-status --format= HEAD"),
              "R100\tpages/Guide/Old/Start.wiki\tpages/Manual/Intro/Start.wiki\n");
    EXPECT_EQ(fixture::read_file(page_file("Manual/Intro/Start.wiki")), "the text");
    // The directory the page left empty goes; one still in use stays.
    EXPECT_FALSE(fixture::exists(page_file("Guide/Old")));
    EXPECT_TRUE(fixture::exists(page_file("Guide/Other.wiki")));
    EXPECT_EQ(git("status --porcelain"), "");

    ASSERT_EQ(rename("Manual/Intro/Start", "Start", nullptr, "Flatter"), 0) << lorvan_last_error();
    EXPECT_EQ(log("%an|%s"), "Wiki User|Flatter\n");
    EXPECT_FALSE(fixture::exists(page_file("Manual")));
    EXPECT_EQ(lorvan_get_page(wiki, "Start"), std::string("the text"));

    // Into a directory named like the page, and out of it again.
    ASSERT_EQ(rename("Start", "Start/Start"), 0) << lorvan_last_error();
    ASSERT_EQ(rename("Start/Start", "Start"), 0) << lorvan_last_error();
    EXPECT_EQ(git("ls-tree -r --name-only HEAD"), "pages/Guide/Other.wiki\npages/Start.wiki\n");

    // Uncommitted edits travel with the file; what was staged is committed.
    fixture::write_file(page_file("Start.wiki"), "edited by hand");
    // git moves its staged entry along with the file and the commit takes that entry. The edit
    // stays on disk as an uncommitted change, and HEAD has "the text".
    ASSERT_EQ(rename("Start", "Edited"), 0) << lorvan_last_error();
    EXPECT_EQ(fixture::read_file(page_file("Edited.wiki")), "edited by hand");
    EXPECT_EQ(git("show HEAD:pages/Edited.wiki"), "the text");
}

TEST_F(rename_test, RefusalsChangeNothing)
{
    save("A", "a");
    save("B", "b");
    save("Dir/C", "c");
    // Prepares the obstacles: a page git does not know, a plain file in a directory's place, and a
    // directory with a page's file name.
    fixture::write_file(page_file("Untracked.wiki"), "never added");
    fixture::write_file(page_file("Plain"), "a file where a directory would go");
    mkdir(page_file("Folder.wiki").c_str(), 0755);
    const std::string too_long(REL_PATH_SIZE, 'x');
    const std::string root_pages = root + "/pages/";
    // The two titles and the message expected. The word "git" marks the case where git itself
    // refuses and its wording is checked by its beginning.
    struct refusal {
        const char *title;
        const char *new_title;
        std::string message; // "git" for any of git's
    };
    // Other spellings of a page's own path, such as Dir//./C or Dir\C for Dir/C, lead to the same
    // file and count as existing, and the message repeats the spelling given. The last row fails
    // late, when folders for the new place may already have been made.
    const refusal refusals[] = {
        {nullptr, "N", "Invalid title"},
        {"A", nullptr, "Invalid title"},
        {"", "N", "Invalid title"},
        {"A", "", "Invalid title"},
        {"../A", "N", "Invalid title"},
        {"A", "../N", "Invalid title"},
        {"A", "x/../../N", "Invalid title"},
        {"A", ".git/N", "Invalid title"},
        {"A", "n/.GIT", "Invalid title"},
        {"A", too_long.c_str(), "Invalid title"},
        {too_long.c_str(), "N", "Invalid title"},
        {"Missing", "N", "Page not found: Missing"},
        {"Dir", "N", "Page not found: Dir"},
        {"Folder", "N", "Page not found: Folder"},
        {"Missing/Deep", "New/Deep", "Page not found: Missing/Deep"},
        {"A", "B", "Page exists: B"},
        {"A", "Dir/C", "Page exists: Dir/C"},
        {"A", "Untracked", "Page exists: Untracked"},
        {"A", "Folder", "Page exists: Folder"},
        {"A", "A", "Page exists: A"},
        {"Dir/C", "Dir//./C", "Page exists: Dir//./C"},
        {"Dir/C", "Dir\\C", "Page exists: Dir\\C"},
        {"A", "Plain/N", "Failed to rename page file: " + root_pages + "Plain/N.wiki"},
        {"Untracked", "New/Place/Untracked", "git"},
    };
    // Taken after all the obstacles are in place, so later differences come from the refused
    // renames.
    std::string before = state();
    for (const auto &[title, new_title, message] : refusals) {
        SCOPED_TRACE(std::string(title != nullptr ? title : "(null)") + " -> " +
                     (new_title != nullptr ? new_title : "(null)"));
        EXPECT_EQ(rename(title, new_title), -1);
        if (message == "git")
            EXPECT_EQ(std::string(lorvan_last_error()).rfind("git command failed (exit code 128): fatal: not under version control", 0), 0u) << lorvan_last_error();
        else
            EXPECT_EQ(lorvan_last_error(), message);
        // Compared after each row, so a stray change is traced to the rename that caused it.
        EXPECT_EQ(state(), before);
    }
    EXPECT_EQ(lorvan_rename_page(nullptr, "A", "N", nullptr, nullptr), -1);
    EXPECT_STREQ(lorvan_last_error(), "Invalid handle");
}

TEST_F(rename_test, NoLinkIsFollowedAtEitherEnd)
{
    // A second scratch directory, away from the wiki, holds the targets of the links.
    fixture::temp_dir outside;
    fixture::write_file(outside.path + "/Target.wiki", "outside");
    save("A", "a");
    save("Real/B", "b");
    // One link stands for a directory on the way to a page, the other for a page's file itself.
    ASSERT_EQ(symlink(outside.path.c_str(), page_file("Linked").c_str()), 0);
    ASSERT_EQ(symlink((outside.path + "/Target.wiki").c_str(), page_file("Leaf.wiki").c_str()), 0);
    const std::string root_pages = root + "/pages/";
    // The titles and the path the error must name, which is the end where the link lies: the old
    // title in the first two rows, the new one in the others. In the last row the target exists,
    // yet the message is still about the failed rename and not about a page in the way.
    const struct {
        const char *title, *new_title;
        std::string link_path;
    } cases[] = {
        {"Linked/Target", "N", "Linked/Target.wiki"},
        {"Leaf", "N", "Leaf.wiki"},
        {"A", "Linked/New", "Linked/New.wiki"},
        {"A", "Linked/Target", "Linked/Target.wiki"},
    };
    // Sizes and times are part of this listing, so besides new or missing files it would show a
    // rewritten one.
    std::string outside_before = fixture::sh("ls -lA " + fixture::quote(outside.path));
    std::string before = state();
    for (const auto &[title, new_title, link_path] : cases) {
        SCOPED_TRACE(std::string(title) + " -> " + new_title);
        EXPECT_EQ(rename(title, new_title), -1);
        EXPECT_EQ(lorvan_last_error(), "Failed to rename page file: " + root_pages + link_path);
        EXPECT_EQ(state(), before);
    }
    // pages/ itself a link.
    std::string moved = root + "/pages-real";
    // Moves the real folder aside and puts a link to it in its place, so each page can still be
    // reached, but only through the link.
    ASSERT_EQ(::rename((root + "/pages").c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), (root + "/pages").c_str()), 0);
    EXPECT_EQ(rename("A", "N"), -1);
    EXPECT_EQ(lorvan_last_error(), "Failed to rename page file: " + root_pages + "A.wiki");
    EXPECT_EQ(fixture::sh("ls -lA " + fixture::quote(outside.path)), outside_before);
    // The page is still under its old name in the moved folder.
    EXPECT_TRUE(fixture::exists(moved + "/A.wiki"));
}

} // namespace
