// `lorvan user`: the accounts file as the command leaves it, and passwords
// read from a pipe and from a terminal.
#include "../fixture.h"

#include "accounts.h"
#include "tokens.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

namespace {

using fixture::quote;

// Runs the built lorvan command on a fresh wiki in a temporary directory and judges it by its exit
// status, its output and the accounts file it leaves. SetUp creates the wiki with `init`, so a
// test starts with root and users already set. run feeds standard input from a file, while
// run_on_terminal types at a pseudo-terminal. accounts reads the file back, so passwords are
// tested through check_password and not by their stored form.
struct user_test : ::testing::Test {
    fixture::temp_dir tmp;
    std::string root, users;

    void SetUp() override
    {
        root = tmp.path + "/wiki";
        users = root + "/meta/users";
        ASSERT_EQ(run("init").status, 0);
    }

    struct result {
        int status;
        std::string out, err;
    };
    // Standard input and standard error go through files in tmp, so out holds standard output
    // alone and messages can be compared exactly. args reaches the shell unquoted, so a test
    // quotes its own names, as in 'Bo Li'. The default input is an empty file: the command meets
    // end of file at once and does not wait.
    result run(const std::string &args, const std::string &input = "")
    {
        std::string in = tmp.path + "/stdin", err = tmp.path + "/stderr";
        fixture::write_file(in, input);
        int status = 0;
        std::string out = fixture::sh(quote(LORVAN_COMMAND) + " --wiki " + quote(root) + " " + args + " <" +
                                          quote(in) + " 2>" + quote(err),
                                      &status);
        // -1 marks a command that ended by a signal; WEXITSTATUS gives 0 to 255, so the two cannot
        // be confused.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, fixture::read_file(err)};
    }
    std::vector<account> accounts()
    {
        std::vector<account> read;
        std::string error;
        EXPECT_TRUE(read_accounts(users, &read, &error)) << error;
        return read;
    }

    // Runs the command on a terminal, typing each line once the output so
    // far ends with a prompt; returns everything the terminal showed.
    result run_on_terminal(const std::vector<std::string> &args, const std::vector<std::string> &lines)
    {
        int terminal = -1;
        // The child gets the pseudo-terminal as standard input, output and error. Its error
        // messages therefore arrive among the prompts, and the result's err stays empty.
        pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (child == 0) {
            std::vector<const char *> argv = {LORVAN_COMMAND, "--wiki", root.c_str()};
            for (const std::string &arg : args)
                argv.push_back(arg.c_str());
            argv.push_back(nullptr);
            execv(LORVAN_COMMAND, const_cast<char *const *>(argv.data()));
            _exit(127);
        }
        std::string shown;
        size_t typed = 0;
        // 200 rounds of at most 50 ms bound the waiting to about 10 seconds, so a command that
        // never prompts cannot hold the loop.
        for (int round = 0; round < 200; round++) {
            struct pollfd ready = {terminal, POLLIN, 0};
            if (poll(&ready, 1, 50) > 0) {
                char chunk[512];
                ssize_t n = read(terminal, chunk, sizeof chunk);
                // On Linux the read fails with EIO once the child's side is closed, so a negative
                // count is a normal end here, like zero.
                if (n <= 0)
                    break;
                shown.append(chunk, static_cast<size_t>(n));
            }
            if (typed < lines.size() && shown.size() >= 2 && shown.compare(shown.size() - 2, 2, ": ") == 0) {
                std::string line = lines[typed++] + "\n";
                EXPECT_EQ(write(terminal, line.data(), line.size()), static_cast<ssize_t>(line.size()));
                // The marker moves the end of the text away from ": ". Without it the next round
                // would answer the same prompt again with the second line.
                shown += "<typed>";
            }
        }
        // Closing the terminal hangs it up, so a child still waiting for input is sent SIGHUP
        // before waitpid waits for it.
        close(terminal);
        int status = 0;
        waitpid(child, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown, ""};
    }
};

TEST_F(user_test, AddPasswdRmAndLs)
{
    EXPECT_EQ(run("user ls").out, "");
    result added = run("user add ann --email ann@example.org", "correct horse\n");
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(run("user add 'Bo Li'", "battery staple\r\n").status, 0);
    EXPECT_EQ(run("user ls").out, "NAME   EMAIL\nann    ann@example.org\nBo Li  -\n");

    std::vector<account> now = accounts();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_TRUE(check_password(now, "ann", "correct horse"));
    EXPECT_TRUE(check_password(now, "Bo Li", "battery staple")) << "a CR before the newline is not the password's";
    struct stat st;
    ASSERT_EQ(stat(users.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_EQ(run("user passwd ann", "new password\n").status, 0);
    now = accounts();
    EXPECT_FALSE(check_password(now, "ann", "correct horse"));
    EXPECT_TRUE(check_password(now, "ann", "new password"));
    EXPECT_EQ(now[0].email, "ann@example.org");

    EXPECT_EQ(run("user rm ann").status, 0);
    EXPECT_EQ(run("user ls").out, "NAME   EMAIL\nBo Li  -\n");

    // The file and its lock are never part of the wiki's history.
    EXPECT_EQ(fixture::git(root, "add -A"), "");
    EXPECT_EQ(fixture::git(root, "status --porcelain"), "");
}

TEST_F(user_test, TokensAreShownOnceListedAndRemoved)
{
    ASSERT_EQ(run("user add ann", "correct horse\n").status, 0);
    ASSERT_EQ(run("user add bo", "battery staple\n").status, 0);
    result made = run("user token add ann --read-only --expires 7 --label 'nightly export'");
    ASSERT_EQ(made.status, 0) << made.err;
    std::string token = made.out.substr(0, made.out.size() - 1);
    EXPECT_TRUE(token.starts_with("lorvan_")) << made.out;
    ASSERT_EQ(run("user token add bo").status, 0);

    std::vector<api_token> tokens;
    std::string error;
    ASSERT_TRUE(read_tokens(default_tokens_path(users), &tokens, &error)) << error;
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_TRUE(tokens[0].read_only);
    EXPECT_NEAR(static_cast<double>(tokens[0].expires - tokens[0].created), 7 * 86400.0, 1);
    EXPECT_EQ(tokens[1].expires, 0);
    EXPECT_EQ(fixture::read_file(default_tokens_path(users)).find(token.substr(7)), std::string::npos);

    result listed = run("user token ls ann");
    EXPECT_NE(listed.out.find(tokens[0].id + "  ann   read   "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("nightly export"), std::string::npos);
    EXPECT_EQ(listed.out.find(" bo "), std::string::npos) << "only ann's";
    EXPECT_EQ(listed.out.find(token.substr(7)), std::string::npos);

    struct row {
        std::string args;
        std::string err;
    } refused[] = {
        {"user token add nobody", "lorvan: no account named nobody\n"},
        {"user token rm 000000000000", "lorvan: no token with the id 000000000000\n"},
        {"user token add ann --label \"$(printf 'a\\tb')\"", "lorvan: a label cannot contain control characters\n"},
    };
    for (const row &r : refused) {
        result got = run(r.args);
        EXPECT_EQ(got.status, 1) << r.args;
        EXPECT_EQ(got.err, r.err) << r.args;
    }
    EXPECT_EQ(run("user token add ann --expires 0").status, 2);

    EXPECT_EQ(run("user token rm " + tokens[0].id).status, 0);
    // Removing an account removes its tokens.
    EXPECT_EQ(run("user rm bo").status, 0);
    EXPECT_EQ(run("user token ls").out, "");
    // None of these files is ever part of the wiki's history.
    EXPECT_EQ(fixture::git(root, "add -A"), "");
    EXPECT_EQ(fixture::git(root, "status --porcelain"), "");
}

TEST_F(user_test, LsNamesBadLinesAndChangesRefuseThem)
{
    ASSERT_EQ(run("user add ann", "correct horse\n").status, 0);
    fixture::write_file(users, fixture::read_file(users) + "bo\tno hash\n");
    result listed = run("user ls");
    EXPECT_EQ(listed.out, "NAME  EMAIL\nann   -\n");
    EXPECT_NE(listed.err.find(users + ":2: not an account line"), std::string::npos) << listed.err;
    // A change would drop the line, so it is refused until the line is mended.
    result added = run("user add cy", "correct horse\n");
    EXPECT_EQ(added.status, 1);
    EXPECT_NE(added.err.find(":2: not an account line"), std::string::npos) << added.err;
}

TEST_F(user_test, RefusalsChangeNothing)
{
    ASSERT_EQ(run("user add ann", "correct horse\n").status, 0);
    std::string before = fixture::read_file(users);
    struct row {
        std::string args, input;
        int status;
        std::string err;
    } rows[] = {
        {"user add ann", "other password\n", 1, "lorvan: an account named ann exists already\n"},
        {"user add bo", "short\n", 1, "lorvan: a password needs at least 8 characters\n"},
        {"user add bo", "", 1, "lorvan: no password on standard input\n"},
        {"user add 'x:y'", "correct horse\n", 1, "lorvan: a name cannot contain ':'\n"},
        {"user add 'Eve <boss@example.org>'", "correct horse\n", 1, "lorvan: a name cannot contain '<'\n"},
        {"user add bo --email bo", "correct horse\n", 1, "lorvan: an address looks like name@example.org\n"},
        {"user passwd nobody", "correct horse\n", 1, "lorvan: no account named nobody\n"},
        {"user rm nobody", "", 1, "lorvan: no account named nobody\n"},
        {"user add bo --users " + quote(root + "/pages/users"), "correct horse\n", 1,
         "lorvan: the users file cannot be kept in the wiki's pages directory\n"},
    };
    for (const row &r : rows) {
        result got = run(r.args, r.input);
        EXPECT_EQ(got.status, r.status) << r.args;
        EXPECT_EQ(got.err, r.err) << r.args;
    }
    EXPECT_EQ(fixture::read_file(users), before);
    EXPECT_FALSE(fixture::exists(root + "/pages/users"));
}

TEST_F(user_test, ATerminalIsAskedTwiceWithoutEcho)
{
    result typed = run_on_terminal({"user", "add", "ann"}, {"correct horse", "correct horse"});
    EXPECT_EQ(typed.status, 0) << typed.out;
    EXPECT_EQ(typed.out.find("correct horse"), std::string::npos) << typed.out;
    EXPECT_NE(typed.out.find("New password for ann: "), std::string::npos) << typed.out;
    EXPECT_NE(typed.out.find("Same password again: "), std::string::npos) << typed.out;
    EXPECT_TRUE(check_password(accounts(), "ann", "correct horse"));

    result differ = run_on_terminal({"user", "passwd", "ann"}, {"first password", "other password"});
    EXPECT_EQ(differ.status, 1);
    EXPECT_NE(differ.out.find("lorvan: the two passwords differ; nothing changed"), std::string::npos) << differ.out;
    EXPECT_TRUE(check_password(accounts(), "ann", "correct horse"));
}

} // namespace
