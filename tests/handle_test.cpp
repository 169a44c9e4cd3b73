#include "fixture.h"

#include <atomic>
#include <sys/wait.h>
#include <thread>

namespace {

using fixture::fake_git;
using fixture::temp_dir;

// The order counts: tests match these by index against the expected values and against the order
// of the recorded config runs.
const std::vector<std::string> settings_keys = {"user.name", "user.email", "commit.gpgsign",
                                                "core.autocrlf", "core.quotepath"};

TEST(Open, CreatesTheLayoutTheRepositoryAndTheSettings)
{
    temp_dir tmp;
    std::string root = tmp.path + "/new/wiki";
    lorvan_handle *wiki = lorvan_open(root.c_str());
    ASSERT_NE(wiki, nullptr) << lorvan_last_error();
    EXPECT_STREQ(lorvan_last_error(), "");
    for (const char *dir : {"/pages", "/meta", "/.git"}) {
        struct stat st;
        EXPECT_EQ(stat((root + dir).c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    }
    // The wiki has to be its own work tree; inside some larger repository git would name that
    // one's top directory instead.
    EXPECT_EQ(fixture::git(root, "rev-parse --show-toplevel"), root + "\n");
    const char *expected[] = {"Wiki User", LORVAN_DEFAULT_COMMITTER_EMAIL, "false", "false", "false"};
    for (size_t i = 0; i < settings_keys.size(); i++)
        EXPECT_EQ(fixture::git(root, "config --local " + settings_keys[i]), std::string(expected[i]) + "\n");
    lorvan_close(wiki);
}

// An existing wiki gets no "init". Its settings are read in one run and
// only those that differ are written, so a wiki whose settings are right
// opens with one git run and no write; after the open they are the same
// whatever the repository held.
TEST(Open, ExistingRepositoryGetsNoInitAndOnlyTheSettingsThatDiffer)
{
    const struct {
        const char *name;
        std::vector<std::string> before; // git commands run before the open
        std::vector<std::string> written;
    } cases[] = {
        {"settings right", {}, {}},
        {"another committer", {"config user.name Somebody"}, {"user.name"}},
        {"a value spelt otherwise", {"config commit.gpgSign no"}, {"commit.gpgsign"}},
        {"two missing", {"config --unset core.autocrlf", "config --unset user.email"}, {"user.email", "core.autocrlf"}},
        {"only in the user's configuration", {"config --unset core.quotepath", "config --global core.quotepath false"},
         {"core.quotepath"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir tmp;
        std::string root = tmp.path + "/wiki";
        lorvan_close(lorvan_open(root.c_str()));
        for (const std::string &command : c.before)
            fixture::git(root, command);
        std::vector<std::vector<std::string>> runs;
        {
            fake_git git(tmp, "exec " + fixture::real_git() + " \"$@\"");
            lorvan_handle *wiki = lorvan_open(root.c_str());
            ASSERT_NE(wiki, nullptr);
            EXPECT_STREQ(lorvan_last_error(), "");
            lorvan_close(wiki);
            runs = git.runs();
        }
        fixture::git(root, "config --global --unset core.quotepath");
        ASSERT_EQ(runs.size(), 1 + c.written.size());
        EXPECT_EQ(runs[0], (std::vector<std::string>{"--no-pager", "-C", root, "--literal-pathspecs", "config",
                                                     "--local", "-z", "--list"}));
        for (size_t i = 0; i < c.written.size(); i++) {
            ASSERT_EQ(runs[1 + i].size(), 7u);
            EXPECT_EQ(runs[1 + i][4], "config");
            EXPECT_EQ(runs[1 + i][5], c.written[i]);
        }
        const char *expected[] = {"Wiki User", LORVAN_DEFAULT_COMMITTER_EMAIL, "false", "false", "false"};
        for (size_t i = 0; i < settings_keys.size(); i++)
            EXPECT_EQ(fixture::git(root, "config --local --get-all " + settings_keys[i]),
                      std::string(expected[i]) + "\n");
    }
}

TEST(Open, AGitFileInsteadOfADirectoryRunsInit)
{
    temp_dir tmp;
    std::string root = tmp.path + "/wiki";
    mkdir(root.c_str(), 0755);
    fixture::write_file(root + "/.git", "not a repository");
    fake_git git(tmp, "exit 0");
    lorvan_handle *wiki = lorvan_open(root.c_str());
    ASSERT_NE(wiki, nullptr);
    auto runs = git.runs();
    ASSERT_EQ(runs.size(), 7u); // "init", the settings read, five written
    EXPECT_EQ(runs[0], (std::vector<std::string>{"--no-pager", "-C", root, "--literal-pathspecs", "init"}));
    lorvan_close(wiki);
}

TEST(Open, TrailingSeparatorsAreRemoved)
{
    temp_dir tmp;
    std::string root = tmp.path + "/wiki";
    // Backslashes count as separators at the end too, also mixed with slashes. The first round
    // makes the wiki and the later ones open the same directory again.
    for (const char *tail : {"", "/", "///", "\\", "\\\\", "/\\/\\"}) {
        lorvan_handle *wiki = lorvan_open((root + tail).c_str());
        ASSERT_NE(wiki, nullptr) << tail;
        EXPECT_EQ(std::string(wiki->root), root) << tail;
        lorvan_close(wiki);
    }
}

TEST(Open, RootNormalisation)
{
    struct root_case {
        std::string given;
        bool accepted;
        std::string root;
    };
    // The longest root accepted. The limit holds after the separators are removed, so these 1023
    // characters plus "///" still pass, while one more letter is refused.
    std::string longest(1023, 'r');
    const root_case cases[] = {
        {"/", true, "/"},
        {"///", true, "/"},
        {"\\/", true, "/"},
        {"rel/dir/", true, "rel/dir"},
        {longest, true, longest},
        {longest + "///", true, longest},
        {longest + "r", false, ""},
        {std::string(2000, 'r'), false, ""},
        {"", false, ""},
    };
    for (const auto &c : cases) {
        char root[ROOT_SIZE] = "";
        // For a refused root only the answer is checked; what the buffer then holds is left open.
        EXPECT_EQ(normalize_root(c.given.c_str(), root), c.accepted) << c.given.size();
        if (c.accepted) {
            EXPECT_EQ(std::string(root), c.root);
        }
    }
}

TEST(Open, RefusedRoots)
{
    std::string too_long = "/tmp/" + std::string(1100, 'x');
    for (const char *given : {static_cast<const char *>(nullptr), "", too_long.c_str()}) {
        EXPECT_EQ(lorvan_open(given), nullptr);
        EXPECT_STREQ(lorvan_last_error(), "Invalid wiki_root parameter");
    }
    // A refusal must leave no directory behind, not even under a shortened name.
    EXPECT_FALSE(fixture::exists("/tmp/" + std::string(255, 'x')));
}

TEST(Open, ARootThatIsAFileFails)
{
    temp_dir tmp;
    std::string root = tmp.path + "/file";
    fixture::write_file(root, "x");
    EXPECT_EQ(lorvan_open(root.c_str()), nullptr);
    // A search for the prefix at position 0 only, leaving the exit code open because git chooses
    // it.
    EXPECT_EQ(std::string(lorvan_last_error()).rfind("git command failed (exit code ", 0), 0u)
        << lorvan_last_error();
}

TEST(Open, NoGitWithAnExistingRepositoryKeepsTheConfigMessage)
{
    temp_dir tmp;
    std::string root = tmp.path + "/wiki";
    lorvan_close(lorvan_open(root.c_str()));
    std::string saved = getenv("PATH");
    // From here git cannot be found. The repository is already there, so only the settings fail,
    // and that does not cost the caller the handle: the message alone tells of it.
    setenv("PATH", tmp.path.c_str(), 1);
    lorvan_handle *wiki = lorvan_open(root.c_str());
    setenv("PATH", saved.c_str(), 1);
    ASSERT_NE(wiki, nullptr);
    EXPECT_STREQ(lorvan_last_error(), "git command failed (exit code 127): ");
    lorvan_close(wiki);
}

// A .git that is a link leads every commit into another repository: open
// refuses it, as every other link in the wiki is refused.
TEST(Open, AGitThatIsALinkIsRefused)
{
    temp_dir tmp;
    std::string other = tmp.path + "/other", root = tmp.path + "/wiki";
    lorvan_handle *elsewhere = lorvan_open(other.c_str());
    ASSERT_NE(elsewhere, nullptr);
    // Gives the other repository exactly one commit, so that the count at the end can show whether
    // anything was added through the link.
    ASSERT_EQ(lorvan_save_page(elsewhere, "Theirs", "t", nullptr, nullptr), 0);
    lorvan_close(elsewhere);
    mkdir(root.c_str(), 0755);
    ASSERT_EQ(symlink((other + "/.git").c_str(), (root + "/.git").c_str()), 0);
    EXPECT_EQ(lorvan_open(root.c_str()), nullptr);
    EXPECT_EQ(lorvan_last_error(), "Refusing a .git that is a symbolic link: " + root + "/.git");
    EXPECT_EQ(fixture::git(other, "rev-list --count HEAD"), "1\n");
}

// A .git file ("gitdir: ...", git's own form for a work tree whose
// repository lives elsewhere) is a wiki like any other; its lock and the
// temporary files live in the repository it names.
TEST(Open, AGitFileNamesTheRepository)
{
    temp_dir tmp;
    std::string main_root = tmp.path + "/main", root = tmp.path + "/tree";
    lorvan_handle *first = lorvan_open(main_root.c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(lorvan_save_page(first, "Home", "main", nullptr, nullptr), 0);
    lorvan_close(first);
    fixture::git(main_root, "worktree add -q -b tree " + fixture::quote(root));
    // Confirms the setup: git has written a .git file here, not a directory, so the open below
    // really follows one.
    ASSERT_EQ(fixture::read_file(root + "/.git").rfind("gitdir: ", 0), 0u);

    lorvan_handle *wiki = lorvan_open(root.c_str());
    ASSERT_NE(wiki, nullptr) << lorvan_last_error();
    EXPECT_STREQ(lorvan_last_error(), "");
    // The place the file names, a directory inside the main repository that belongs to this work
    // tree alone; the lock is looked for there as well.
    EXPECT_EQ(std::string(wiki->git_dir), main_root + "/.git/worktrees/tree");
    ASSERT_EQ(lorvan_save_page(wiki, "Home", "tree", nullptr, nullptr), 0) << lorvan_last_error();
    // The save goes to the work tree's own branch, and the main branch keeps its text although
    // both share one repository.
    EXPECT_EQ(fixture::git(main_root, "show tree:pages/Home.wiki"), "tree");
    EXPECT_EQ(fixture::git(main_root, "show HEAD:pages/Home.wiki"), "main");
    EXPECT_TRUE(fixture::exists(main_root + "/.git/worktrees/tree/lorvan.lock"));
    lorvan_close(wiki);

    // A relative path is taken from the root.
    std::string separate = tmp.path + "/separate";
    fixture::sh("git init -q --separate-git-dir " + fixture::quote(tmp.path + "/store") + " " +
                fixture::quote(separate));
    // Replaces the line git wrote with a relative one, to be resolved against the wiki's root and
    // not the directory the process runs in.
    fixture::write_file(separate + "/.git", "gitdir: ../store\n");
    wiki = lorvan_open(separate.c_str());
    ASSERT_NE(wiki, nullptr) << lorvan_last_error();
    // The path is joined as it stands, with ".." left in.
    EXPECT_EQ(std::string(wiki->git_dir), separate + "/../store");
    ASSERT_EQ(lorvan_save_page(wiki, "Home", "separate", nullptr, nullptr), 0) << lorvan_last_error();
    EXPECT_EQ(fixture::git(separate, "show HEAD:pages/Home.wiki"), "separate");
    EXPECT_TRUE(fixture::exists(tmp.path + "/store/lorvan.lock"));
    lorvan_close(wiki);
}

// Hosts that open one wiki at the same moment, new or existing, threads or
// processes: each gets a handle and no message, since open's git runs take
// turns under the wiki's lock.
TEST(Open, HostsOpeningOneWikiAtOnce)
{
    temp_dir tmp;
    for (int trial = 0; trial < 3; trial++) {
        std::string root = tmp.path + "/threads" + std::to_string(trial);
        for (int round = 0; round < 2; round++) { // a new wiki, then the same one existing
            // The threads count themselves in and spin until all eight are there, so that their
            // opens really overlap.
            std::atomic<int> ready{0}, failed{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; t++)
                threads.emplace_back([&] {
                    ready++;
                    while (ready < 8) {
                    }
                    lorvan_handle *wiki = lorvan_open(root.c_str());
                    // A message counts as a failure even with a valid handle: a settings run that
                    // lost a race for git's configuration would show only there.
                    failed += wiki == nullptr || lorvan_last_error()[0] != '\0';
                    lorvan_close(wiki);
                });
            for (auto &t : threads)
                t.join();
            EXPECT_EQ(failed, 0) << root << " round " << round;
        }
        EXPECT_EQ(fixture::git(root, "config --local user.name"), "Wiki User\n");
    }

    std::string root = tmp.path + "/processes";
    for (int round = 0; round < 2; round++) {
        // The pipe is the starting gate. No byte is ever written; the children block in read until
        // the last write end is closed.
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> children;
        for (int c = 0; c < 8; c++) {
            pid_t pid = fork();
            if (pid == 0) {
                // Without this the child would hold a write end itself and never see the end of
                // the pipe.
                close(go[1]);
                char byte;
                // At the end of the pipe read returns 0 and the loop ends; a negative result, as
                // after a signal, means trying again.
                while (read(go[0], &byte, 1) < 0) {
                }
                lorvan_handle *wiki = lorvan_open(root.c_str());
                // Leaves at once, so the copy of the test program in the child runs neither
                // further tests nor exit handlers.
                _exit(wiki != nullptr && lorvan_last_error()[0] == '\0' ? 0 : 1);
            }
            children.push_back(pid);
        }
        close(go[0]);
        close(go[1]); // every child starts at once
        for (pid_t pid : children) {
            // If waitpid failed, this value would remain; it does not read as a normal exit, so
            // the child counts as failed.
            int status = -1;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
    }
    EXPECT_EQ(fixture::git(root, "config --local core.quotepath"), "false\n");
}

TEST(Open, HandleAllocationFailure)
{
    temp_dir tmp;
    // Strikes before any git run, hence a message that differs from the runner's "out of memory".
    fixture::failing_allocations fail(1);
    EXPECT_EQ(lorvan_open((tmp.path + "/wiki").c_str()), nullptr);
    EXPECT_STREQ(lorvan_last_error(), "Memory allocation failed");
}

TEST(Open, CloseReleasesEverySlot)
{
    // Every slot holds a text when close runs; under the sanitizers a slot
    // that close forgot shows as a leak.
    temp_dir tmp;
    std::string root = tmp.path + "/wiki";
    lorvan_handle *wiki = lorvan_open(root.c_str());
    ASSERT_NE(wiki, nullptr);
    ASSERT_EQ(lorvan_save_page(wiki, "Home", "text", nullptr, nullptr), 0);
    // A second text for the same page, so that HEAD~1 exists and the diff between the two
    // revisions is not empty.
    ASSERT_EQ(lorvan_save_page(wiki, "Home", "more text", nullptr, nullptr), 0);
    // Each operation hands out the text of its own slot.
    const std::pair<const char *, char *const *> texts[] = {
        {lorvan_get_page(wiki, "Home"), &wiki->page_text},
        {lorvan_get_history_json(wiki, "Home"), &wiki->history_json},
        {lorvan_get_revision(wiki, "Home", "HEAD~1"), &wiki->revision_text},
        {lorvan_get_diff(wiki, "Home", "HEAD~1", "HEAD"), &wiki->diff_text},
        {lorvan_list_pages_json(wiki, nullptr), &wiki->pages_json},
        {lorvan_get_recent_changes_json(wiki, 0), &wiki->recent_json},
    };
    for (const auto &[text, slot] : texts) {
        EXPECT_NE(*slot, nullptr);
        EXPECT_EQ(text, *slot);
    }
    EXPECT_STREQ(wiki->page_text, "more text");
    EXPECT_STREQ(wiki->revision_text, "text");
    EXPECT_STREQ(wiki->pages_json, "[\"Home\"]");
    lorvan_close(wiki);
    // Closing null must do nothing, so that a caller can close whatever open returned.
    lorvan_close(nullptr);
}

} // namespace
