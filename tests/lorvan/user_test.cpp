// `lorvan user`: the accounts file as the command leaves it, and passwords
// read from a pipe and from a terminal.
#include "../fixture.h"

#include "accounts.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

namespace {

using fixture::quote;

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
    result run(const std::string &args, const std::string &input = "")
    {
        std::string in = tmp.path + "/stdin", err = tmp.path + "/stderr";
        fixture::write_file(in, input);
        int status = 0;
        std::string out = fixture::sh(quote(LORVAN_COMMAND) + " --wiki " + quote(root) + " " + args + " <" +
                                          quote(in) + " 2>" + quote(err),
                                      &status);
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
        for (int round = 0; round < 200; round++) {
            struct pollfd ready = {terminal, POLLIN, 0};
            if (poll(&ready, 1, 50) > 0) {
                char chunk[512];
                ssize_t n = read(terminal, chunk, sizeof chunk);
                if (n <= 0)
                    break;
                shown.append(chunk, static_cast<size_t>(n));
            }
            if (typed < lines.size() && shown.size() >= 2 && shown.compare(shown.size() - 2, 2, ": ") == 0) {
                std::string line = lines[typed++] + "\n";
                EXPECT_EQ(write(terminal, line.data(), line.size()), static_cast<ssize_t>(line.size()));
                shown += "<typed>";
            }
        }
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
