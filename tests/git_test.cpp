/*
 * Runs the library's git runner against scripts standing in for git, and against real git where
 * its own behaviour matters. Most tests follow one path: a fake_git is set up with a shell body,
 * the runner starts it in the temporary directory, and the result, the text handed out and the
 * last-error text are compared. Text handed out belongs to the caller, so the tests free it.
 * Several tests alter state of the whole process (PATH, signal handlers, the timer, the affinity
 * mask) and put it back, since later tests share it. The closing tests cover the environment git
 * gets and the number of parallel jobs.
 */
#include "fixture.h"
#include "shared/git_environment.h"

#include <algorithm>
#include <sched.h>

#include <array>
#include <sstream>
#include <csignal>
#include <sys/time.h>
#include <sys/wait.h>

namespace {

using fixture::fake_git;
using fixture::temp_dir;

// An argument vector ends at its null, so this one adds nothing to the arguments the runner itself
// puts in front.
const char *const no_args[] = {nullptr};

struct runner_test : ::testing::Test {
    temp_dir tmp;
    std::string root() const { return tmp.path; }
    // The directory given here is the one git receives after -C, which is why the expected prefix
    // contains root().
    int run(const char *const *args, char **out) { return run_git(tmp.path.c_str(), args, out); }
};

TEST_F(runner_test, PassesTheVectorWithTheCommonPrefixAndLiteralPathspecs)
{
    fake_git git(tmp, "exit 0");
    // Words that would change if a shell or a format string handled them: a blank would split,
    // quotes would vanish, *?[ would expand. The empty string must arrive as an argument of its
    // own; only the null ends the vector.
    const char *args[] = {"with blank", "\"quoted\" 'x'", "-leading", "100%s%d", "*?[", "", nullptr};
    char *out = nullptr;
    EXPECT_EQ(run(no_args, &out), 0);
    EXPECT_EQ(run(args, &out), 0);
    auto runs = git.runs();
    ASSERT_EQ(runs.size(), 2u);
    // The four arguments that precede the caller's own; scripts in this file therefore find the
    // caller's first argument in $5.
    std::vector<std::string> prefix = {"--no-pager", "-C", root(), "--literal-pathspecs"};
    EXPECT_EQ(runs[0], prefix);
    std::vector<std::string> expected = prefix;
    expected.insert(expected.end(), {"with blank", "\"quoted\" 'x'", "-leading", "100%s%d", "*?[", ""});
    EXPECT_EQ(runs[1], expected);
}

// What git printed and how it ended, against the result, the text handed
// out and the last-error text.
struct outcome_case {
    const char *name;
    const char *body;
    // Git's exit status, or -1 when a signal ended it and there is no status to give.
    int result;
    const char *out; // null: no text handed out
    // "untouched" is the text set before the run, so it stands for a run that wrote no message.
    const char *message;
};

TEST_F(runner_test, ResultsOutputAndMessages)
{
    const outcome_case cases[] = {
        {"silent success", "exit 0", 0, nullptr, "untouched"},
        {"success with text", "printf 'hello'", 0, "hello", "untouched"},
        {"status with text", "printf 'boom'; exit 3", 3, "boom", "git command failed (exit code 3): boom"},
        {"status without text", "exit 128", 128, nullptr, "git command failed (exit code 128): "},
        {"killed", "printf 'partial'; kill -9 $$", -1, "partial", "git command failed (exit code -1): partial"},
        {"merged streams", "echo out; echo err >&2; echo out2", 0, "out\nerr\nout2\n", "untouched"},
        {"empty standard input", "cat; printf 'end'", 0, "end", "untouched"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_git git(tmp, c.body);
        // Seeded anew for each row: a success that cleared or replaced the message would show, and
        // a message left by the row before cannot pass for this one's.
        set_error("untouched");
        char *out = nullptr;
        EXPECT_EQ(run(no_args, &out), c.result);
        // EXPECT_STREQ takes two nulls as equal but null and "" as different, so a null row
        // demands that no text was handed out, not merely an empty one.
        EXPECT_STREQ(out, c.out);
        EXPECT_STREQ(lorvan_last_error(), c.message);
        free(out);
    }
}

// Input written while the output is read: megabytes both ways do not
// deadlock; a git that stops reading early (it failed, or needed no more)
// neither kills the host with SIGPIPE nor is left running.
TEST_F(runner_test, StandardInputIsFedWhileTheOutputIsRead)
{
    // The names come to 618,890 bytes and git's answers to 858,890, both far above the 64 KiB a
    // Linux pipe holds by default. A runner that wrote everything before reading would wait for
    // git while git waited for it.
    std::string names;
    for (int i = 0; i < 30000; i++)
        names += "no-such-object-" + std::to_string(i) + "\n";
    // No fake_git exists yet at this point, so real git runs and needs a real repository. For a
    // name it cannot find, cat-file prints the name and "missing" and still exits with 0.
    fixture::sh("git init -q " + fixture::quote(tmp.path));
    const char *batch[] = {"cat-file", "--batch-check", nullptr};
    git_input input{names.data(), names.size()};
    char *out = nullptr;
    size_t len = 0;
    ASSERT_EQ(run_git_fed(tmp.path.c_str(), batch, &input, &out, &len), 0) << lorvan_last_error();
    std::string expected;
    for (int i = 0; i < 30000; i++)
        expected += "no-such-object-" + std::to_string(i) + " missing\n";
    EXPECT_EQ(len, expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes; the
    // null test comes first because a string cannot be built from null.
    EXPECT_TRUE(out != nullptr && std::string(out, len) == expected);
    free(out);

    // The same 618,890 bytes are offered to scripts that take all, some or none of them. Where a
    // script stops early, the writing side meets a pipe without a reader, and the result must
    // still be git's own status and output.
    const struct {
        const char *name;
        const char *body;
        int result;
        // Null means the text is not compared literally: for a result of 0 it is read as a byte
        // count, for the killed script it is left unchecked.
        const char *out;
    } cases[] = {
        {"reads all", "wc -c", 0, nullptr},
        {"reads none and fails", "printf 'refused'; exit 3", 3, "refused"},
        {"reads a little", "head -c 5; exit 0", 0, "no-su"},
        {"closes its input", "exec 0<&-; sleep 0.2; printf 'done'", 0, "done"},
        {"killed", "head -c 1 >/dev/null; kill -9 $$", -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_git git(tmp, c.body);
        out = nullptr;
        EXPECT_EQ(run_git_fed(tmp.path.c_str(), no_args, &input, &out), c.result);
        if (c.out != nullptr) {
            EXPECT_STREQ(out, c.out);
        } else if (c.result == 0) {
            // Parsed as a number because wc ends its count with a newline and may pad it with
            // blanks; stoul skips leading blanks and stops after the digits.
            EXPECT_EQ(std::stoul(out), names.size());
        }
        free(out);
        // With WNOHANG, 0 would mean a child still running and a positive value one that ended
        // without being waited for. Only -1 says there is no child at all.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // no child left
    }
    // Empty input: git reads the end of its input at once.
    fake_git git(tmp, "wc -c");
    // A valid pointer with length 0 is still an input: wc must see its end and print 0 rather than
    // wait for bytes.
    git_input none{"", 0};
    out = nullptr;
    EXPECT_EQ(run_git_fed(tmp.path.c_str(), no_args, &none, &out), 0);
    EXPECT_EQ(std::stoul(out), 0u);
    free(out);
}

TEST_F(runner_test, CapturesLargeOutputWholeAndCutsOnlyTheMessage)
{
    // The failing exit is what makes the runner build a message from the output, so one run shows
    // both the whole text and the shortened message.
    fake_git git(tmp, "head -c 1000000 /dev/zero | tr '\\0' 'a'; exit 1");
    char *out = nullptr;
    EXPECT_EQ(run(no_args, &out), 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(strlen(out), 1000000u);
    // strlen alone would accept wrong bytes; the span of a's shows that no piece was replaced
    // where reads or buffers meet.
    EXPECT_EQ(strspn(out, "a"), 1000000u);
    std::string expected = "git command failed (exit code 1): " + std::string(out);
    // The message keeps 2047 characters: 34 of "git command failed (exit code 1): " and the first
    // 2013 a's. The text handed out keeps its full million.
    EXPECT_EQ(std::string(lorvan_last_error()), expected.substr(0, 2047));
    free(out);
}

TEST_F(runner_test, GitNotOnPathIs127WithNoOutput)
{
    const char *old = getenv("PATH");
    // Copied before the change, because setenv may invalidate the pointer getenv returned.
    std::string saved = old != nullptr ? old : "";
    // This test sets up no fake_git, so a search along this PATH finds no git to start.
    setenv("PATH", tmp.path.c_str(), 1);
    char *out = nullptr;
    int result = run(no_args, &out);
    // Put back before the checks, so that a failed check cannot leave later tests without git.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(result, 127);
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(lorvan_last_error(), "git command failed (exit code 127): ");
}

TEST_F(runner_test, OutOfMemoryDrainsThePipeAndFails)
{
    // git writes 200 kB and then leaves a mark: it can only get there when
    // the pipe is read to its end.
    fake_git git(tmp, "head -c 200000 /dev/zero; touch " + fixture::quote(tmp.path + "/drained"));
    char *out = nullptr;
    int result;
    {
        // The enclosing braces end this object's life right after the run, so the checks below
        // work with normal allocation again.
        fixture::failing_allocations fail(4); // the output, part-way
        result = run(no_args, &out);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(lorvan_last_error(), "out of memory");
    EXPECT_TRUE(fixture::exists(tmp.path + "/drained"));
}

TEST_F(runner_test, OutOfMemoryForTheVector)
{
    fake_git git(tmp, "exit 0");
    // Declared after fake_git, so the script is already in place when allocations begin to fail.
    fixture::failing_allocations fail(1);
    char *out = nullptr;
    EXPECT_EQ(run(no_args, &out), -1);
    EXPECT_STREQ(lorvan_last_error(), "out of memory");
}

// Empty on purpose: a caught signal interrupts a blocking call, while an ignored one would
// interrupt nothing and the default action of SIGALRM would end the process.
extern "C" void on_alarm(int) {}

TEST_F(runner_test, SignalsDoNotCutTheOutputOrTheWait)
{
    fake_git git(tmp, "printf 'one '; sleep 0.3; printf 'two'; exit 4");
    struct sigaction action {};
    action.sa_handler = on_alarm; // no SA_RESTART: reads and waits see EINTR
    sigemptyset(&action.sa_mask);
    struct sigaction old_action;
    sigaction(SIGALRM, &action, &old_action);
    // Interval and first delay are both 1000 microseconds. The script's pause of 0.3 seconds alone
    // thus spans some 300 alarms, which hit the runner while it waits for the second half of the
    // output.
    itimerval every_ms{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_ms, nullptr);
    char *out = nullptr;
    int result = run(no_args, &out);
    itimerval off{};
    // The timer stops before the old handler returns. In the other order a late alarm could meet
    // the default action and kill the test process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_action, nullptr);
    EXPECT_EQ(result, 4);
    // Both halves must be there: a read given up at the first interruption would hand out "one "
    // at most.
    EXPECT_STREQ(out, "one two");
    free(out);
}

TEST_F(runner_test, AFailedWaitIsNotASuccess)
{
    fake_git git(tmp, "printf 'done'; exit 0");
    // The system reaps children itself: waitpid cannot report git's status.
    signal(SIGCHLD, SIG_IGN);
    char *out = nullptr;
    int result = run(no_args, &out);
    signal(SIGCHLD, SIG_DFL);
    EXPECT_EQ(result, -1);
    // The script did print "done", but with its status unknown the output is withheld along with
    // the success.
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(lorvan_last_error(), "waitpid() failed");
}

TEST_F(runner_test, WorksWithStandardDescriptorsClosed)
{
    // The expected "in:outerr" shows three things: cat found an empty input and added nothing, and
    // output and errors arrived in one text in the order written.
    fake_git git(tmp, "printf 'in:'; cat; printf 'out'; printf 'err' >&2");
    // The block runs in a process of its own, so the test program keeps its descriptors. With 0, 1
    // and 2 closed, the next ones opened get just these numbers, and the runner's pipes may land
    // where git's standard streams must go. Nothing can be printed there, so the outcome travels
    // as the exit status.
    EXPECT_EXIT(
        {
            close(0);
            close(1);
            close(2);
            char *out = nullptr;
            int result = run(no_args, &out);
            _exit(result == 0 && out != nullptr && strcmp(out, "in:outerr") == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(runner_test, ManyRunsGiveTheSameResultsInListOrder)
{
    // $5 is the caller's first argument, after the four of the prefix. Its beginning picks the
    // ending: text and success, death by signal, or text and status 2.
    fake_git git(tmp, "case \"$5\" in ok*) printf '%s' \"$5\";; kill*) kill -9 $$;; *) printf 'bad %s' \"$5\"; exit 2;; esac");
    std::vector<std::string> names;
    // Numbers 3, 10 and 17 become "kill", 4, 9, 14 and 19 become "no", the other thirteen "ok", so
    // successes and both kinds of failure are mixed along the list.
    for (int i = 0; i < 20; i++)
        names.push_back(i % 7 == 3 ? "kill" + std::to_string(i) : i % 5 == 4 ? "no" + std::to_string(i) : "ok" + std::to_string(i));
    // Given its full size at once, because args keeps pointers into these arrays and they keep
    // pointers into names; growing either vector later would leave them dangling.
    std::vector<std::array<const char *, 2>> lists(names.size());
    std::vector<const char *const *> args;
    for (size_t i = 0; i < names.size(); i++) {
        lists[i] = {names[i].c_str(), nullptr};
        args.push_back(lists[i].data());
    }
    // One job gives the plain sequence; 4 and 8 let runs overlap and finish out of order while
    // there are still 20 to place.
    for (size_t jobs : {1, 4, 8}) {
        SCOPED_TRACE(jobs);
        std::vector<int> results(names.size());
        std::vector<char *> outs(names.size());
        run_git_many(tmp.path.c_str(), args.data(), args.size(), jobs, results.data(), outs.data());
        for (size_t i = 0; i < names.size(); i++) {
            char *single = nullptr;
            // The single run is the measure: result i and text i must be what run_git gives for
            // the same arguments alone.
            int expected = run_git(tmp.path.c_str(), args[i], &single);
            EXPECT_EQ(results[i], expected) << names[i];
            // Null is given a text of its own, since a string cannot be built from null and "no
            // text" must stay distinct from "".
            EXPECT_EQ(outs[i] == nullptr ? std::string("(null)") : std::string(outs[i]),
                      single == nullptr ? std::string("(null)") : std::string(single));
            free(single);
            free(outs[i]);
        }
        // A fresh call, because the single runs above wrote messages of their own. With null for
        // the texts, the results are still filled in and the message still quotes git's output.
        run_git_many(tmp.path.c_str(), args.data(), args.size(), jobs, results.data(), nullptr);
        // The last failure in list order: "no19".
        EXPECT_STREQ(lorvan_last_error(), "git command failed (exit code 2): bad no19");
    }
}

TEST(GitEnvironment, WithholdsWhatGitListsAsLocalAndTheConfigurationVariables)
{
    std::string listed = fixture::sh("git rev-parse --local-env-vars");
    // With an empty list the loop below would check nothing and pass.
    ASSERT_NE(listed, "");
    std::istringstream names(listed);
    // The hosts' runner builds from the same list (git_withholds).
    for (std::string name; std::getline(names, name);) {
        // git_may_inherit judges a whole NAME=value entry as it stands in the environment,
        // git_withholds a bare name; the two must agree on the names git lists.
        EXPECT_FALSE(git_may_inherit((name + "=x").c_str())) << name;
        EXPECT_TRUE(git_withholds(name)) << name;
    }
    const char *withheld[] = {"GIT_CONFIG_PARAMETERS='core.hookspath'='x'", "GIT_CONFIG_COUNT=1",
                              "GIT_CONFIG_KEY_0=core.hooksPath", "GIT_CONFIG_VALUE_12=x", "GIT_FLUSH=1",
                              "GIT_EXTERNAL_DIFF=/bin/true", "GIT_NAMESPACE=other"};
    for (const char *entry : withheld)
        EXPECT_FALSE(git_may_inherit(entry)) << entry;
    EXPECT_FALSE(git_withholds("GIT_FLUSH=1")); // only the library sets its own
    // Near misses beside plain variables: GIT_DIRX and XGIT_DIR contain a withheld name but are
    // not it, and GIT_CONFIG_KEY lacks the number that KEY_0 has. An empty value does not make an
    // entry unfit.
    const char *passed[] = {"HOME=/h", "PATH=/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/g",
                            "GIT_AUTHOR_DATE=2024-01-01", "GIT_DIRX=1", "XGIT_DIR=1", "GIT_CONFIG_KEY=1",
                            "LANG=C.UTF-8", "EMPTY="};
    for (const char *entry : passed)
        EXPECT_TRUE(git_may_inherit(entry)) << entry;
}

TEST_F(runner_test, GitSeesTheFilteredEnvironmentAndTheHostKeepsItsOwn)
{
    // The pattern would let through a withheld variable that leaked, so it would show as an extra
    // line; sorting makes the text independent of the environment's order.
    fake_git git(tmp, "env | grep -E '^(GIT_DIR|GIT_INDEX_FILE|GIT_CONFIG_[A-Z_0-9]*|GIT_FLUSH|GIT_AUTHOR_NAME|HOME|LORVAN_PROBE)=' | sort");
    fixture::scoped_env env({{"GIT_DIR", "/elsewhere"},
                             {"GIT_INDEX_FILE", "/elsewhere/index"},
                             {"GIT_CONFIG_COUNT", "1"},
                             {"GIT_CONFIG_KEY_0", "core.hooksPath"},
                             {"GIT_CONFIG_VALUE_0", "/elsewhere"},
                             {"GIT_CONFIG_PARAMETERS", "'core.hookspath'='/elsewhere'"},
                             {"GIT_FLUSH", "1"},
                             {"GIT_AUTHOR_NAME", "Kept"},
                             {"LORVAN_PROBE", "first"}});
    char *out = nullptr;
    ASSERT_EQ(run(no_args, &out), 0);
    // The host's GIT_FLUSH=1 reaches git as 0, replaced rather than dropped, while the repository,
    // index and injected settings are gone.
    EXPECT_STREQ(out, ("GIT_AUTHOR_NAME=Kept\nGIT_CONFIG_NOSYSTEM=1\nGIT_FLUSH=0\nHOME=" LORVAN_TEST_HOME
                       "\nLORVAN_PROBE=first\n"));
    free(out);
    // The filtering must work on git's environment alone: the host still reads its own values
    // after the run.
    EXPECT_STREQ(getenv("GIT_DIR"), "/elsewhere");
    EXPECT_STREQ(getenv("GIT_FLUSH"), "1");
    EXPECT_STREQ(getenv("GIT_CONFIG_VALUE_0"), "/elsewhere");

    // Taken as the environment stands at each run.
    setenv("LORVAN_PROBE", "second", 1);
    unsetenv("GIT_AUTHOR_NAME");
    out = nullptr;
    ASSERT_EQ(run(no_args, &out), 0);
    EXPECT_STREQ(out, "GIT_CONFIG_NOSYSTEM=1\nGIT_FLUSH=0\nHOME=" LORVAN_TEST_HOME "\nLORVAN_PROBE=second\n");
    free(out);
}

// A host whose environment names another repository, index or
// configuration: the wiki gets every change, and nothing outside it moves.
TEST(HostEnvironment, GitWorksOnTheWikiWhateverTheHostsEnvironmentSays)
{
    fixture::temp_dir tmp;
    const std::string other = tmp.path + "/other";
    const std::string hooks = tmp.path + "/hooks";
    const std::string ran = tmp.path + "/hook-ran";
    // The identity is given on the command line, so this commit does not depend on the user's
    // configuration.
    ASSERT_EQ(system(("git init -q " + fixture::quote(other) + " && git -C " + fixture::quote(other) +
                      " -c user.name=O -c user.email=o@o commit -q --allow-empty -m other").c_str()),
              0);
    mkdir(hooks.c_str(), 0755);
    fixture::write_file(hooks + "/pre-commit", "#!/bin/sh\ntouch " + fixture::quote(ran) + "\n");
    // Git passes over a hook that is not executable, and the missing mark would then prove
    // nothing.
    chmod((hooks + "/pre-commit").c_str(), 0755);
    // A checksum of each file outside ./wiki, sorted so that two snapshots compare equal as text.
    // Names travel separated by NUL, so blanks in them do no harm.
    auto snapshot = [&] {
        return fixture::sh("cd " + fixture::quote(tmp.path) +
                           " && find . -path ./wiki -prune -o -type f -print0 | sort -z | xargs -0 sha1sum");
    };
    const std::string before = snapshot();

    struct env_case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> env;
    };
    const std::string other_git = other + "/.git";
    const std::string other_index = other_git + "/index";
    const std::string parameters = "'core.hookspath'='" + hooks + "'";
    const env_case cases[] = {
        {"GIT_DIR", {{"GIT_DIR", other_git.c_str()}}},
        {"GIT_WORK_TREE", {{"GIT_WORK_TREE", other.c_str()}}},
        {"GIT_DIR and GIT_WORK_TREE", {{"GIT_DIR", other_git.c_str()}, {"GIT_WORK_TREE", other.c_str()}}},
        {"GIT_INDEX_FILE", {{"GIT_INDEX_FILE", other_index.c_str()}}},
        {"GIT_OBJECT_DIRECTORY", {{"GIT_OBJECT_DIRECTORY", (other_git + "/objects").c_str()}}},
        {"GIT_COMMON_DIR", {{"GIT_COMMON_DIR", other_git.c_str()}}},
        {"GIT_CONFIG_COUNT",
         {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.hooksPath"}, {"GIT_CONFIG_VALUE_0", hooks.c_str()}}},
        {"GIT_CONFIG_PARAMETERS", {{"GIT_CONFIG_PARAMETERS", parameters.c_str()}}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a fresh wiki below the one directory the snapshot leaves out.
        const std::string root = tmp.path + "/wiki/" + std::to_string(n++);
        lorvan_handle *wiki = nullptr;
        {
            // The foreign variables hold only inside this block. The checks after it run git
            // themselves and would otherwise be led to the other repository too.
            fixture::scoped_env env(c.env);
            wiki = lorvan_open(root.c_str());
            EXPECT_NE(wiki, nullptr) << lorvan_last_error();
            if (wiki == nullptr)
                continue;
            EXPECT_EQ(lorvan_save_page(wiki, "Keep", "k", nullptr, nullptr), 0) << lorvan_last_error();
            EXPECT_EQ(lorvan_save_page(wiki, "Home", "v1", nullptr, nullptr), 0) << lorvan_last_error();
            EXPECT_EQ(lorvan_save_page(wiki, "Home", "v2", nullptr, nullptr), 0) << lorvan_last_error();
            // HEAD is "v2" here and HEAD~1 is "v1", so the rollback makes a new commit with "v1",
            // which the revision read below must return.
            EXPECT_EQ(lorvan_rollback(wiki, "Home", "HEAD~1", nullptr), 0) << lorvan_last_error();
            EXPECT_EQ(lorvan_delete_page(wiki, "Keep", nullptr, nullptr), 0) << lorvan_last_error();
            const char *revision = lorvan_get_revision(wiki, "Home", "HEAD");
            EXPECT_STREQ(revision != nullptr ? revision : "(null)", "v1");
            EXPECT_EQ(std::string(lorvan_list_pages_json(wiki, nullptr)), "[\"Home\"]");
        }
        // Newest first: the five operations gave five commits in this wiki, and none of them went
        // elsewhere.
        EXPECT_EQ(fixture::git(root, "log --format=%s"),
                  "Delete Keep\nRollback Home to HEAD~1\nUpdate Home\nUpdate Home\nUpdate Keep\n");
        EXPECT_EQ(fixture::git(root, "ls-tree -r --name-only HEAD"), "pages/Home.wiki\n");
        EXPECT_EQ(fixture::git(root, "status --porcelain"), "");
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(fixture::exists(ran));
        lorvan_close(wiki);
    }
}

TEST(ParallelJobs, TheProcessorsOfTheAffinityMaskCappedAtEight)
{
    const struct {
        // The affinity count decides when it is positive, so 1 of 64 gives 1. At 0 the online
        // count takes over: 3 gives 3, while 0 and -1 give the minimum of 1. Either source is
        // capped, so 64 and 100 both give 8.
        long usable, online;
        size_t jobs;
    } rules[] = {{1, 64, 1}, {2, 64, 2}, {8, 64, 8}, {64, 64, 8}, {0, 3, 3}, {0, 0, 1}, {0, -1, 1}, {0, 100, 8}};
    for (const auto &r : rules)
        EXPECT_EQ(jobs_for_processors(r.usable, r.online), r.jobs) << r.usable << " of " << r.online;

    // Confined to one processor, then to two (where there are two), as
    // taskset or a container's cpuset would.
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    // The processors to confine to are picked from the present mask, as the numbers 0 and 1 need
    // not be among those this process may use.
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &saved))
            allowed.push_back(cpu);
    for (size_t want : {size_t{1}, size_t{2}}) {
        if (allowed.size() < want)
            continue;
        cpu_set_t confined;
        CPU_ZERO(&confined);
        for (size_t i = 0; i < want; i++)
            CPU_SET(allowed[i], &confined);
        ASSERT_EQ(sched_setaffinity(0, sizeof confined, &confined), 0);
        EXPECT_EQ(parallel_jobs(), want);
    }
    // The mask would otherwise stay narrowed for the tests that follow, and the last check needs
    // the original one.
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(parallel_jobs(), std::min<size_t>(allowed.size(), 8));
}

} // namespace
