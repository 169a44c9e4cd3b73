// lorvan doctor: each problem made the way a crash, a killed host or a hand
// edit makes it, found, explained, and (where provably safe) fixed.
#include "doctor.h"
#include "fixture.h"
#include "index.h"

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

namespace {

using fixture::exists;
using fixture::quote;
using fixture::sh;
using fixture::write_file;

// Puts a real wiki into a damaged or busy state, calls examine_wiki on it and checks the findings,
// the notes, the exit status and the files left on disk. options chooses between looking and
// fixing, and finding picks a result by part of its text. hook, start_git, kill_hard and age
// supply the hooks, live processes and old file times that the lock tests depend on. Several tests
// look without fixing, then fix, then save a page to show that the wiki works again.
struct doctor_test : fixture::wiki_test {
    doctor_options options(bool fix = false)
    {
        doctor_options o;
        o.fix = fix;
        // A short wait, because one test holds the wiki's lock during a whole examination and
        // would otherwise sit through a longer one.
        o.change_lock_wait_ms = 200;
        return o;
    }
    std::vector<std::string> problems(const doctor_report &report)
    {
        std::vector<std::string> all;
        for (const auto &f : report.findings)
            all.push_back(f.problem);
        return all;
    }
    // The one finding whose problem contains `text`.
    doctor_finding finding(const doctor_report &report, const std::string &text)
    {
        // The first match wins. Calls that drop the result use it only to check that such a
        // finding exists.
        for (const auto &f : report.findings)
            if (f.problem.find(text) != std::string::npos)
                return f;
        // ADD_FAILURE records the miss but does not end the test, so an empty finding is returned
        // for the caller to go on with.
        ADD_FAILURE() << "no finding with \"" << text << "\"; found: " << testing::PrintToString(problems(report));
        return {};
    }
    // Moves both the access and the modification time back from now; 20 * 60 makes a lock look
    // twenty minutes old.
    void age(const std::string &path, long seconds)
    {
        timeval times[2];
        gettimeofday(&times[0], nullptr);
        times[0].tv_sec -= seconds;
        times[1] = times[0];
        // A failed ASSERT in a helper leaves only the helper: the test is marked failed but runs
        // on.
        ASSERT_EQ(utimes(path.c_str(), times), 0);
    }
    void hook(const std::string &name, const std::string &body)
    {
        std::string path = root + "/.git/hooks/" + name;
        write_file(path, "#!/bin/sh\n" + body + "\n");
        // git skips a hook that is not executable.
        chmod(path.c_str(), 0755);
    }
    // Starts `git ARGS` in the wiki and waits until `ready` exists; returns its pid.
    pid_t start_git(const std::vector<std::string> &args, const std::string &ready)
    {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char *> argv = {const_cast<char *>("git"), const_cast<char *>("-C"), root.data()};
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            // The child leads a process group whose id is its own pid. kill_hard can then reach
            // git together with its editor or hook, without hitting the test.
            setpgid(0, 0);
            execvp("git", argv.data());
            _exit(127);
        }
        // Waits up to 500 times 10 ms, about 5 seconds. A miss is recorded, and the pid is
        // returned all the same.
        for (int i = 0; i < 500 && !exists(ready); i++)
            usleep(10000);
        EXPECT_TRUE(exists(ready)) << ready;
        return pid;
    }
    // A crash: git and whatever it started die at once.
    void kill_hard(pid_t pid)
    {
        // The negative pid addresses the whole group. SIGKILL cannot be caught, so git gets no
        // chance to remove its locks, and waitpid makes sure it is gone before the test goes on.
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

TEST_F(doctor_test, ACleanWikiHasNoProblems)
{
    save("Home", "Welcome\n");
    save("Guide/Start", "Begin\n");
    doctor_report report = examine_wiki(root, options(true));
    EXPECT_TRUE(report.findings.empty()) << testing::PrintToString(problems(report));
    EXPECT_EQ(report.exit_status(), 0);
}

TEST_F(doctor_test, ADirectoryThatGitRefusesOrThatIsNoWiki)
{
    struct row {
        std::string dir;
        std::string problem;
        std::string advice;
    };
    std::string empty = tmp.path + "/empty";
    mkdir(empty.c_str(), 0755);
    std::string file = tmp.path + "/file";
    write_file(file, "x");
    std::string hollow = tmp.path + "/hollow";  // a .git that is no repository
    mkdir(hollow.c_str(), 0755);
    mkdir((hollow + "/.git").c_str(), 0755);
    std::string linked = tmp.path + "/linked";  // a .git that leads into another repository
    mkdir(linked.c_str(), 0755);
    symlink((root + "/.git").c_str(), (linked + "/.git").c_str());
    const row rows[] = {
        {empty, empty + " is not a wiki: it has no .git directory", "lorvan init"},
        {linked, linked + "/.git is a symbolic link (to " + root + "/.git)", "opening the wiki refuses it"},
        {file, file + " is not a directory", "lorvan init"},
        {tmp.path + "/missing", tmp.path + "/missing is not a directory", "--wiki DIR"},
        {hollow, "git cannot use the repository", "restore"},
    };
    for (const auto &r : rows) {
        doctor_report report = examine_wiki(r.dir, options());
        ASSERT_EQ(report.findings.size(), 1u) << r.dir << testing::PrintToString(problems(report));
        EXPECT_EQ(report.findings[0].problem.rfind(r.problem, 0), 0u) << report.findings[0].problem;
        EXPECT_NE(report.findings[0].advice.find(r.advice), std::string::npos) << report.findings[0].advice;
        EXPECT_EQ(report.exit_status(), 1);
    }

    // What git says of a repository owned by another user.
    setenv("GIT_TEST_ASSUME_DIFFERENT_OWNER", "1", 1);
    doctor_report refused = examine_wiki(root, options());
    unsetenv("GIT_TEST_ASSUME_DIFFERENT_OWNER");
    ASSERT_EQ(refused.findings.size(), 1u) << testing::PrintToString(problems(refused));
    EXPECT_EQ(refused.findings[0].problem,
              "git refuses the repository: " + root + " is owned by another user (\"dubious ownership\")");
    EXPECT_NE(refused.findings[0].advice.find("git config --global --add safe.directory " + root),
              std::string::npos);
    // git ignores a relative safe.directory, so a wiki named by a relative
    // path is advised by its absolute one.
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(tmp.path.c_str()), 0);
    setenv("GIT_TEST_ASSUME_DIFFERENT_OWNER", "1", 1);
    doctor_report relative = examine_wiki(root.substr(tmp.path.size() + 1), options());
    unsetenv("GIT_TEST_ASSUME_DIFFERENT_OWNER");
    ASSERT_EQ(chdir(here), 0);
    ASSERT_EQ(relative.findings.size(), 1u) << testing::PrintToString(problems(relative));
    char real_root[PATH_MAX];
    ASSERT_NE(realpath(root.c_str(), real_root), nullptr);
    EXPECT_EQ(relative.findings[0].advice.substr(relative.findings[0].advice.find("git config")),
              "git config --global --add safe.directory " + std::string(real_root));
}

TEST_F(doctor_test, SettingsThatDifferFromWhatOpenWrites)
{
    struct row {
        const char *command;
        const char *problem;
    };
    const row rows[] = {
        {"config core.autocrlf true", "the setting core.autocrlf is \"true\"; opening the wiki writes \"false\""},
        {"config --unset user.email", "the setting user.email is not set; opening the wiki writes \"wiki@localhost\""},
        {"config commit.gpgsign true", "the setting commit.gpgsign is \"true\"; opening the wiki writes \"false\""},
        {"config user.name Someone", "the setting user.name is \"Someone\"; opening the wiki writes \"Wiki User\""},
    };
    for (const auto &r : rows) {
        git(r.command);
        doctor_report report = examine_wiki(root, options(true));
        ASSERT_EQ(report.findings.size(), 1u) << r.command << testing::PrintToString(problems(report));
        EXPECT_EQ(report.findings[0].problem, r.problem);
        EXPECT_FALSE(report.findings[0].fixed);
        // What open writes is what doctor expects.
        lorvan_close(lorvan_open(root.c_str()));
        EXPECT_TRUE(examine_wiki(root, options()).findings.empty()) << r.command;
    }
}

TEST_F(doctor_test, IndexLockOfAGitKilledMidCommit)
{
    save("Home", "one\n");
    write_file(page_file("Home.wiki"), "two\n");
    // `commit -a` holds index.lock while the editor runs; the editor tells
    // us it started, then waits to be killed with its git.
    std::string ready = tmp.path + "/editor-started";
    setenv("GIT_EDITOR", ("touch " + quote(ready) + "; sleep 60; :").c_str(), 1);
    pid_t git_pid = start_git({"commit", "-a"}, ready);
    unsetenv("GIT_EDITOR");
    std::string lock = root + "/.git/index.lock";
    ASSERT_TRUE(exists(lock));

    doctor_report running = examine_wiki(root, options(true));
    ASSERT_EQ(running.notes.size(), 1u);
    EXPECT_NE(running.notes[0].find(".git/index.lock may be in use by "), std::string::npos) << running.notes[0];
    EXPECT_NE(running.notes[0].find("(git -C " + root + " commit -a)"), std::string::npos) << running.notes[0];
    EXPECT_TRUE(exists(lock));

    kill_hard(git_pid);
    ASSERT_TRUE(exists(lock));
    // Without --fix it is named; with it, it goes at once: no process of
    // the machine holds it, whatever its age.
    doctor_report report = examine_wiki(root, options(false));
    EXPECT_EQ(finding(report, "lock file .git/index.lock left behind: no process uses it").advice,
              "lorvan doctor --fix removes it");
    EXPECT_TRUE(exists(lock));
    EXPECT_EQ(report.exit_status(), 1);
    doctor_report fixed = examine_wiki(root, options(true));
    EXPECT_TRUE(finding(fixed, "index.lock left behind: no process uses it, written ").fixed);
    EXPECT_FALSE(exists(lock));
    // The page's text is still the uncommitted "two"; a save now works again.
    finding(fixed, "page files whose text differs from the last commit: Home");
    save("Home", "three\n");
    EXPECT_EQ(examine_wiki(root, options()).exit_status(), 0);
}

TEST_F(doctor_test, RefLocksOfAGitKilledWhileUpdatingHead)
{
    save("Home", "one\n");
    // The hook runs while the branch and HEAD are locked for the update.
    std::string ready = tmp.path + "/refs-locked";
    hook("reference-transaction", "[ \"$1\" = prepared ] && { touch " + quote(ready) + "; sleep 60; }; exit 0");
    write_file(page_file("Home.wiki"), "two\n");
    git("add pages/Home.wiki");
    pid_t git_pid = start_git({"commit", "-q", "-m", "Two"}, ready);
    kill_hard(git_pid);
    unlink((root + "/.git/hooks/reference-transaction").c_str());

    std::vector<std::string> locks;
    for (const char *name : {"HEAD.lock", "refs/heads/master.lock", "refs/heads/main.lock"})
        if (exists(root + "/.git/" + name))
            locks.push_back(name);
    ASSERT_FALSE(locks.empty());
    EXPECT_NE(lorvan_save_page(wiki, "Other", "x", nullptr, nullptr), 0);

    doctor_report fixed = examine_wiki(root, options(true));
    for (const auto &name : locks) {
        EXPECT_TRUE(finding(fixed, "lock file .git/" + name + " left behind").fixed);
        EXPECT_FALSE(exists(root + "/.git/" + name));
    }
    save("Other", "x");
    EXPECT_EQ(git("log -1 --format=%s"), "Update Other\n");
}

// A live transaction keeps its locks closed (git has written them and waits
// to rename them), however old they look: the git that stands in the wiki
// is their holder.
TEST_F(doctor_test, LocksOfALiveTransactionAreKeptWhateverTheirAge)
{
    save("Home", "one\n");
    std::string fifo = tmp.path + "/stdin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string head = git("rev-parse HEAD");
    head.pop_back();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execlp("sh", "sh", "-c",
               ("exec git -C " + quote(root) + " update-ref --stdin <" + quote(fifo)).c_str(), nullptr);
        _exit(127);
    }
    int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    std::string commands = "start\nupdate HEAD " + head + " " + head + "\nprepare\n";
    ASSERT_EQ(write(writer, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
    std::string lock = root + "/.git/HEAD.lock";
    for (int i = 0; i < 500 && !exists(lock); i++)
        usleep(10000);
    ASSERT_TRUE(exists(lock));
    age(lock, 20 * 60);

    for (bool force : {false, true}) {
        doctor_options o = options(true);
        o.force = force;
        doctor_report report = examine_wiki(root, o);
        EXPECT_TRUE(exists(lock)) << "force " << force;
        ASSERT_FALSE(report.notes.empty());
        EXPECT_NE(report.notes[0].find(".git/HEAD.lock may be in use by "), std::string::npos) << report.notes[0];
    }
    ASSERT_EQ(write(writer, "abort\n", 6), 6);
    close(writer);
    waitpid(pid, nullptr, 0);
    EXPECT_FALSE(exists(lock));
}

// From a process namespace of its own the doctor cannot see who may hold a
// lock, so it says so and keeps it, unless the operator adds --force.
TEST_F(doctor_test, ALockItCannotProveUnheldIsKeptWithoutForce)
{
    if (system("unshare -p -f --mount-proc true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare -p -f --mount-proc is not allowed here (it needs root)";
    save("Home", "one\n");
    std::string lock = root + "/.git/index.lock";
    write_file(lock, "");
    std::string inside =
        "unshare -p -f --mount-proc " + quote(LORVAN_COMMAND) + " --wiki " + quote(root) + " doctor --fix";
    int status = 0;
    std::string kept = sh(inside + " 2>&1", &status);
    EXPECT_NE(status, 0) << kept;
    EXPECT_NE(kept.find("may be left behind: no process was seen using it"), std::string::npos) << kept;
    EXPECT_NE(kept.find("process namespace of its own"), std::string::npos) << kept;
    EXPECT_TRUE(exists(lock));
    std::string forced = sh(inside + " --force 2>&1", &status);
    EXPECT_EQ(status, 0) << forced;
    EXPECT_FALSE(exists(lock));
}

// A git in a process namespace of its own (a container) is still seen from
// the machine's: the directory it stands in is the wiki's.
TEST_F(doctor_test, ALiveCommitInAnotherProcessNamespaceKeepsItsLock)
{
    if (system("unshare -p -f --mount-proc true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare -p -f --mount-proc is not allowed here (it needs root)";
    save("Home", "one\n");
    write_file(page_file("Home.wiki"), "two\n");
    std::string ready = tmp.path + "/editor-started";
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        setenv("GIT_EDITOR", ("touch " + quote(ready) + "; sleep 60; :").c_str(), 1);
        execlp("unshare", "unshare", "-p", "-f", "--mount-proc", "git", "-C", root.c_str(), "commit", "-a", nullptr);
        _exit(127);
    }
    for (int i = 0; i < 500 && !exists(ready); i++)
        usleep(10000);
    std::string lock = root + "/.git/index.lock";
    ASSERT_TRUE(exists(lock));
    age(lock, 20 * 60);
    doctor_options o = options(true);
    o.force = true;
    doctor_report report = examine_wiki(root, o);
    EXPECT_TRUE(exists(lock));
    ASSERT_FALSE(report.notes.empty());
    EXPECT_NE(report.notes[0].find(".git/index.lock may be in use by "), std::string::npos) << report.notes[0];
    kill_hard(pid);
}

TEST_F(doctor_test, TemporaryFilesLeftByInterruptedSaves)
{
    save("Guide/Start", "one\n");
    // What a save killed between writing and renaming leaves.
    write_file(page_file(".lorvan-4242-0.tmp"), "half a te");
    write_file(page_file("Guide/.lorvan-4243-7.tmp"), "");
    const std::string temp = root + "/.git/lorvan-tmp/.lorvan-4244-1.tmp";
    write_file(temp, "half a te");

    doctor_report report = examine_wiki(root, options(false));
    EXPECT_EQ(finding(report, "pages/.lorvan-4242-0.tmp").problem,
              "temporary file pages/.lorvan-4242-0.tmp left by an interrupted save");
    finding(report, "pages/Guide/.lorvan-4243-7.tmp");
    EXPECT_EQ(finding(report, temp).problem, "temporary file " + temp + " left by an interrupted save");
    EXPECT_EQ(report.findings.size(), 3u) << testing::PrintToString(problems(report));

    // While a change holds the wiki's lock, its own file may be among them.
    int fd = open((root + "/.git/lorvan.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    doctor_report busy = examine_wiki(root, options(true));
    EXPECT_EQ(finding(busy, ".lorvan-4242-0.tmp").advice, "not removed: a change is in progress; run doctor again");
    EXPECT_TRUE(exists(page_file(".lorvan-4242-0.tmp")));
    close(fd);

    doctor_report fixed = examine_wiki(root, options(true));
    EXPECT_TRUE(finding(fixed, ".lorvan-4242-0.tmp").fixed);
    EXPECT_TRUE(finding(fixed, ".lorvan-4243-7.tmp").fixed);
    EXPECT_EQ(fixed.exit_status(), 0);
    EXPECT_FALSE(exists(page_file(".lorvan-4242-0.tmp")));
    EXPECT_FALSE(exists(page_file("Guide/.lorvan-4243-7.tmp")));
    EXPECT_FALSE(exists(temp));
    EXPECT_EQ(fixture::read_file(page_file("Guide/Start.wiki")), "one\n");
}

// A .git file ("gitdir: ..."), git's form for a work tree whose repository
// lives elsewhere, is a wiki like any other: the doctor names the repository.
TEST_F(doctor_test, AGitFileNamesTheRepository)
{
    save("Home", "h");
    std::string tree = tmp.path + "/tree";
    git("worktree add -q -b tree " + fixture::quote(tree));
    doctor_report report = examine_wiki(tree, options());
    EXPECT_EQ(report.findings.size(), 0u) << testing::PrintToString(problems(report));
    EXPECT_NE(std::find(report.notes.begin(), report.notes.end(),
                        tree + "/.git is a file naming the repository " + root + "/.git/worktrees/tree"),
              report.notes.end())
        << testing::PrintToString(report.notes);
}

TEST_F(doctor_test, AChangeKilledAfterStagingIsListedByPage)
{
    save("Home", "one\n");
    // The host dies inside the commit, after the pages were written and
    // added (a change that fails puts its page back; one killed cannot).
    mkdir(page_file("Guide").c_str(), 0755);
    fixture::write_file(page_file("Guide/Start.wiki"), "new\n");
    fixture::write_file(page_file("Home.wiki"), "two\n");
    git("add pages");

    doctor_report report = examine_wiki(root, options(true));
    doctor_finding staged = finding(report, "changes staged but not committed");
    EXPECT_EQ(staged.problem,
              "changes staged but not committed, left by a change that failed or was killed: Guide/Start, Home");
    EXPECT_FALSE(staged.fixed);
    EXPECT_NE(staged.advice.find("the next change to any page commits them"), std::string::npos);
    EXPECT_EQ(report.findings.size(), 1u) << testing::PrintToString(problems(report));
    EXPECT_EQ(git("diff --cached --name-only"), "pages/Guide/Start.wiki\npages/Home.wiki\n");
}

TEST_F(doctor_test, PageTextWrittenButNeverAdded)
{
    save("Home", "one\n");
    // The host dies as it hands git the new text: the files are written,
    // the index never hears of them.
    fixture::write_file(page_file("Home.wiki"), "two\n");
    mkdir(page_file("Guide").c_str(), 0755);
    fixture::write_file(page_file("Guide/New.wiki"), "new\n");

    doctor_report report = examine_wiki(root, options(true));
    EXPECT_EQ(finding(report, "differs").problem, "page files whose text differs from the last commit: Home");
    EXPECT_EQ(finding(report, "never committed").problem, "page files that were never committed: Guide/New");
    EXPECT_EQ(report.findings.size(), 2u) << testing::PrintToString(problems(report));
    EXPECT_EQ(report.exit_status(), 1);
    EXPECT_EQ(fixture::read_file(page_file("Home.wiki")), "two\n");
}

// A file git never took (a host killed as it uploaded) and a file changed
// beside git are served though the history lacks them: both are reported.
// A refused upload leaves nothing to report.
TEST_F(doctor_test, FilesThatDifferFromTheLastCommit)
{
    ASSERT_EQ(lorvan_save_file(wiki, "kept.txt", "one\n", 4, nullptr, nullptr), 0) << lorvan_last_error();
    {
        fixture::fake_git fake(tmp, "for a; do [ \"$a\" = add ] && exit 128; done\nexec " +
                                        quote(fixture::real_git()) + " \"$@\"");
        EXPECT_EQ(lorvan_save_file(wiki, "refused/photo.png", "png", 3, nullptr, nullptr), -1);
    }
    EXPECT_NE(access((root + "/files/refused").c_str(), F_OK), 0);
    mkdir((root + "/files/refused").c_str(), 0755);
    fixture::write_file(root + "/files/refused/photo.png", "png");
    fixture::write_file(root + "/files/kept.txt", "changed\n");
    doctor_report report = examine_wiki(root, options(true));
    EXPECT_EQ(finding(report, "files that differ").problem,
              "files that differ from the last commit or were never committed: kept.txt, refused/photo.png");
    EXPECT_FALSE(finding(report, "files that differ").fixed);
    EXPECT_EQ(report.findings.size(), 1u) << testing::PrintToString(problems(report));
    EXPECT_EQ(report.exit_status(), 1);
}

TEST_F(doctor_test, SymbolicLinksUnderPagesAreReportedAndKept)
{
    save("Home", "one\n");
    ASSERT_EQ(symlink("/etc/passwd", page_file("Passwd.wiki").c_str()), 0);
    mkdir(page_file("Guide").c_str(), 0755);
    ASSERT_EQ(symlink("/etc", page_file("Guide/Etc").c_str()), 0);
    doctor_report report = examine_wiki(root, options(true));
    EXPECT_EQ(finding(report, "Passwd").problem, "pages/Passwd.wiki is a symbolic link (to /etc/passwd)");
    EXPECT_EQ(finding(report, "Etc").problem, "pages/Guide/Etc is a symbolic link (to /etc)");
    EXPECT_FALSE(finding(report, "Etc").fixed);
    EXPECT_TRUE(exists(page_file("Passwd.wiki")));
    EXPECT_TRUE(exists("/etc/passwd"));
}

TEST_F(doctor_test, AnObjectEmptiedByAPowerLoss)
{
    save("Home", "the text of the page\n");
    save("Other", "more\n");
    // A loose object whose rename reached the disk and whose data did not.
    std::string blob = git("rev-parse HEAD~1:pages/Home.wiki").substr(0, 40);
    std::string object = root + "/.git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2);
    chmod(object.c_str(), 0644);
    ASSERT_EQ(truncate(object.c_str(), 0), 0);

    doctor_report report = examine_wiki(root, options(true));
    doctor_finding damage = finding(report, "git fsck found damage in the repository:");
    EXPECT_NE(damage.problem.find(blob), std::string::npos) << damage.problem;
    EXPECT_NE(damage.advice.find("fetch MIRROR"), std::string::npos);
    EXPECT_FALSE(damage.fixed);
    EXPECT_EQ(report.exit_status(), 1);
}

} // namespace

namespace {

TEST_F(doctor_test, TheSearchIndexState)
{
    save("Home", "Welcome.\n");
    // Before any server built it, there is nothing to say.
    doctor_report none = examine_wiki(root, options());
    EXPECT_TRUE(none.findings.empty());
    EXPECT_TRUE(none.notes.empty());

    std::string error;
    page_index *index = index_open(root, wiki, &error);
    ASSERT_NE(index, nullptr) << error;
    index_close(index);
    doctor_report current = examine_wiki(root, options());
    EXPECT_TRUE(current.findings.empty());
    EXPECT_EQ(current.notes, (std::vector<std::string>{"the search index .git/lorvan-index.sqlite holds 1 pages at HEAD"}));

    save("Home", "Changed.\n");
    doctor_report behind = examine_wiki(root, options());
    ASSERT_EQ(behind.notes.size(), 1u);
    EXPECT_NE(behind.notes[0].find(", not HEAD; lorvan serve catches it up"), std::string::npos) << behind.notes[0];

    write_file(root + "/" + index_file, std::string(4096, 'x'));
    doctor_report damaged = examine_wiki(root, options(true));
    doctor_finding found = finding(damaged, "the search index .git/lorvan-index.sqlite is damaged: ");
    EXPECT_FALSE(found.fixed);
    EXPECT_EQ(damaged.exit_status(), 1);
}

} // namespace
