// The rows `maintain` and `doctor` of the lorvan command: output and exit status.
#include "fixture.h"

namespace {

using fixture::quote;

// Checks the `maintain` and `doctor` subcommands through the real command line, by printed report
// and exit status. lorvan runs the command on the fixture's wiki with standard error merged into
// the output. The tests save a page first and then compare runs in sequence, so the order of calls
// within a test matters.
struct ops_command_test : fixture::wiki_test {
    std::string lorvan(const std::string &args, int *status, const std::string &env = "")
    {
        // env is a NAME=value setting that reaches this one run only; when it is empty, `env`
        // simply starts the command.
        std::string out = fixture::sh("env " + env + " " + std::string(LORVAN_COMMAND) + " --wiki " + quote(root) + " " +
                                          args + " 2>&1",
                                      status);
        *status = WEXITSTATUS(*status);
        return out;
    }
};

TEST_F(ops_command_test, MaintainPrintsEachStepWithItsTime)
{
    save("Home", "one\n");
    int status;
    std::string dry = lorvan("maintain --dry-run", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(dry.find("\ncommit-graph: would write a full graph with changed-path filters ("), std::string::npos) << dry;
    std::string out = lorvan("maintain", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("\ncommit-graph: wrote a full graph with changed-path filters; now 1 layer(s) ("), std::string::npos)
        << out;
    EXPECT_NE(out.find("\ntotal:        "), std::string::npos) << out;
    // Nothing new: the second run says so.
    out = lorvan("maintain", &status);
    EXPECT_NE(out.find("\ncommit-graph: nothing new: the 1 layer(s) hold every commit ("), std::string::npos) << out;
    // A wiki git refuses fails in a dry run as in a real one.
    for (const char *args : {"maintain --dry-run", "maintain"}) {
        std::string refused = lorvan(std::string("") + args, &status, "GIT_TEST_ASSUME_DIFFERENT_OWNER=1");
        EXPECT_EQ(status, 1) << args << "\n" << refused;
        EXPECT_EQ(refused.rfind("repository:   git refuses it: git failed (exit 128): fatal: detected dubious ownership", 0), 0u)
            << refused;
        EXPECT_NE(refused.find("\nlorvan: maintenance failed\n"), std::string::npos) << refused;
    }
    std::string none = fixture::sh(std::string(LORVAN_COMMAND) + " --wiki " + quote(tmp.path + "/none") + " maintain 2>&1", &status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << none;
}

TEST_F(ops_command_test, DoctorExits1WhileAProblemIsLeft)
{
    save("Home", "one\n");
    int status;
    EXPECT_EQ(lorvan("doctor", &status), "no problems found\n");
    EXPECT_EQ(status, 0);
    fixture::write_file(page_file(".lorvan-1-0.tmp"), "x");
    EXPECT_EQ(lorvan("doctor", &status),
              "problem: temporary file pages/.lorvan-1-0.tmp left by an interrupted save\n"
              "  to do: lorvan doctor --fix removes it\n"
              "1 problem(s) found, 0 fixed\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(lorvan("doctor --fix", &status),
              "problem: temporary file pages/.lorvan-1-0.tmp left by an interrupted save\n"
              "  fixed: removed\n"
              "1 problem(s) found, 1 fixed\n");
    EXPECT_EQ(status, 0);
    // The doctor does not open the wiki: what open would repair stays visible.
    fixture::git(root, "config core.quotepath true");
    lorvan("doctor", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(fixture::git(root, "config core.quotepath"), "true\n");
}

} // namespace
