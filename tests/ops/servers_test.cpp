// Real `lorvan serve` processes on loopback: a primary pushing to a bare
// repository, a replica following it, and the remote going away for a
// while. What the remote and the replica hold is asked of git itself.
#include "fixture.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <regex>
#include <sys/wait.h>
#include <thread>

namespace {

using fixture::eventually;
using fixture::quote;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// `lorvan --wiki DIR serve --listen 127.0.0.1:0 ARGS...`, its log in a file.
struct server_process {
    pid_t pid = -1;
    int port = 0;
    std::string log_path;

    // path_first: a folder put before the rest of PATH in the server's
    // environment (a git that takes its time).
    server_process(const std::string &wiki, const std::vector<std::string> &args, const std::string &log,
                   const std::string &path_first = "")
        : log_path(log)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);  // its git children die with it when a test kills the group
            if (!path_first.empty())
                setenv("PATH", (path_first + ":" + getenv("PATH")).c_str(), 1);
            dup2(out[1], STDOUT_FILENO);
            int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, STDERR_FILENO);
            close(out[0]);
            std::vector<std::string> all = {"lorvan", "--wiki", wiki, "serve", "--listen", "127.0.0.1:0"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (auto &a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(LORVAN_COMMAND, argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        while (line.find('\n') == std::string::npos && read(out[0], &c, 1) == 1)
            line += c;
        close(out[0]);
        std::smatch m;
        if (std::regex_search(line, m, std::regex("at http://127\\.0\\.0\\.1:([0-9]+)/")))
            port = std::stoi(m[1]);
    }
    ~server_process()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    server_process(const server_process &) = delete;
    server_process &operator=(const server_process &) = delete;

    std::string log() const { return fixture::read_file(log_path); }
    // Opens a connection of its own for each call, so a request does not depend on an earlier one
    // or on another thread's. The result is false when no answer came, and must be tested before
    // it is dereferenced where that can happen.
    httplib::Result get(const std::string &path) const
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10, 0);
        return client.Get(path);
    }
    // The page's text, or "" when it cannot be read.
    std::string page(const std::string &title) const
    {
        // The title goes into the URL unescaped, so it must be one that needs no escaping, such as
        // "Guide/Start". A refusal and a dead server both give the empty string.
        auto res = get("/api/page/" + title);
        return res && res->status == 200 ? res->body : std::string();
    }
    // Returns the HTTP status, or -1 when there was no answer at all. The crash test ends its
    // burst on that negative value.
    int put(const std::string &title, const std::string &text) const
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10, 0);
        auto res = client.Put("/api/page/" + title, text, "text/plain");
        return res ? res->status : -1;
    }
    // The text of one cell of the /status page.
    std::string status(const std::string &id) const
    {
        auto res = get("/status");
        std::smatch m;
        // Takes the text up to the next tag as it stands in the HTML, with entities left alone. A
        // missing cell or a failed request gives "(no role)" and the like, so a failed comparison
        // names the cell.
        if (!res || !std::regex_search(res->body, m, std::regex("<td id=\"" + id + "\">([^<]*)</td>")))
            return "(no " + id + ")";
        return m[1];
    }
};

// Gives each test a freshly initialised primary wiki and an empty bare repository as the remote.
// The replica is only a path here: a test that needs one clones the remote into it.
struct servers_test : ::testing::Test {
    fixture::temp_dir tmp;
    std::string primary, remote, replica;

    void SetUp() override
    {
        primary = tmp.path + "/primary";
        remote = tmp.path + "/remote.git";
        replica = tmp.path + "/replica";
        fixture::sh(std::string(LORVAN_COMMAND) + " --wiki " + quote(primary) + " init >/dev/null");
        fixture::sh("git init -q --bare " + quote(remote));
    }
    // Gives the 40 characters of a commit id without the newline, ready to compare with a status
    // cell or a JSON field. A name that does not exist gives an empty string, and the pipeline
    // still exits with the status of head.
    std::string rev(const std::string &repo, const std::string &name) const
    {
        return fixture::sh("git -C " + quote(repo) + " rev-parse --verify -q " + name + " 2>/dev/null | head -c 40");
    }
};

TEST_F(servers_test, AReplicaServesThePrimarysSavesAndNothingIsLostWhileTheRemoteIsAway)
{
    server_process first(primary, {"--push", remote}, tmp.path + "/primary.log");
    ASSERT_GT(first.port, 0) << first.log();
    ASSERT_EQ(first.put("Home", "one\n"), 204);
    ASSERT_TRUE(eventually([&] { return rev(remote, "master") == rev(primary, "HEAD"); })) << first.log();

    // A replica starts as a clone of the remote.
    fixture::sh("git clone -q " + quote(remote) + " " + quote(replica));
    std::string primary_url = "http://127.0.0.1:" + std::to_string(first.port) + "/";
    server_process second(replica, {"--replica-of", remote, "--access", "open", "--pull-interval", "0.1", "--primary-url", primary_url},
                          tmp.path + "/replica.log");
    ASSERT_GT(second.port, 0) << second.log();
    EXPECT_EQ(second.page("Home"), "one\n");

    ASSERT_EQ(first.put("Guide/Start", "begin\n"), 204);
    EXPECT_TRUE(eventually([&] { return second.page("Guide/Start") == "begin\n"; })) << second.log();
    EXPECT_EQ(second.status("role"), "read-only replica");
    // The page is in place a moment before the replica records the fetch.
    EXPECT_TRUE(eventually([&] { return second.status("last-fetched") == rev(primary, "HEAD"); }))
        << second.status("last-fetched");
    EXPECT_EQ(second.status("pull-error"), "-");
    EXPECT_EQ(first.status("role"), "primary, mirrored");
    EXPECT_TRUE(eventually([&] { return first.status("last-pushed") == rev(primary, "HEAD"); }));
    EXPECT_EQ(first.status("push-remote"), remote);
    EXPECT_TRUE(has(second.get("/wiki/Home")->body, "This wiki is a read-only replica; edits go to " + primary_url));

    // The remote goes away: the primary keeps taking changes, says so, and
    // catches up once it is back.
    std::string away = remote + ".away";
    ASSERT_EQ(rename(remote.c_str(), away.c_str()), 0);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(first.put("Away" + std::to_string(i), "written while away\n"), 204);
    EXPECT_TRUE(eventually([&] { return first.status("push-error") != "-"; })) << first.log();
    EXPECT_TRUE(has(first.status("push-error"), "does not appear to be a git repository"));
    EXPECT_EQ(first.status("push-pending"), "yes");
    // The same for monitoring, as JSON.
    nlohmann::json failing = nlohmann::json::parse(first.get("/api/status")->body);
    EXPECT_EQ(failing["role"], "primary");
    EXPECT_EQ(failing["head"], rev(primary, "HEAD"));
    EXPECT_EQ(failing["push"]["pending"], true);
    EXPECT_GE(failing["push"]["failures"].get<int>(), 1);
    EXPECT_TRUE(has(failing["push"]["error"].get<std::string>(), "does not appear to be a git repository"));
    EXPECT_TRUE(eventually([&] { return has(second.status("pull-error"), "fetch from " + remote + " failed"); }));
    EXPECT_EQ(second.page("Away0"), "");
    EXPECT_EQ(first.page("Away4"), "written while away\n");

    ASSERT_EQ(rename(away.c_str(), remote.c_str()), 0);
    EXPECT_TRUE(eventually([&] { return rev(remote, "master") == rev(primary, "HEAD"); })) << first.log();
    EXPECT_TRUE(eventually([&] { return second.page("Away4") == "written while away\n"; })) << second.log();
    EXPECT_EQ(fixture::git(remote, "rev-list --count master"), "7\n");
    EXPECT_EQ(rev(replica, "HEAD"), rev(primary, "HEAD"));
    EXPECT_TRUE(eventually([&] { return first.status("push-error") == "-" && second.status("pull-error") == "-"; }));
    nlohmann::json following = nlohmann::json::parse(second.get("/api/status")->body);
    EXPECT_EQ(following["role"], "replica");
    EXPECT_EQ(following["replica"]["of"], remote);
    EXPECT_EQ(following["replica"]["last_fetched"], rev(primary, "HEAD"));
    EXPECT_EQ(following["replica"]["error"], "");
    EXPECT_TRUE(has(first.log(), "failed (")) << first.log();
    EXPECT_TRUE(has(first.log(), "reachable again after ")) << first.log();
    EXPECT_TRUE(has(second.log(), "replica: in step with " + remote + " again")) << second.log();
}

TEST_F(servers_test, AReplicaRefusesEveryChangeAndSaysWhereEditsGo)
{
    ASSERT_EQ(fixture::sh(std::string(LORVAN_COMMAND) + " --wiki " + quote(primary) +
                          " save Home -m Start <<'EOF' >/dev/null 2>&1 && echo ok\none\nEOF"),
              "ok\n");
    fixture::sh("git -C " + quote(primary) + " push -q " + quote(remote) + " HEAD:master");
    fixture::sh("git clone -q " + quote(remote) + " " + quote(replica));
    auto second = std::make_unique<server_process>(
        replica, std::vector<std::string>{"--replica-of", remote, "--access", "open", "--primary-url", "https://wiki.example/"},
        tmp.path + "/replica.log");
    ASSERT_GT(second->port, 0) << second->log();
    std::string before = rev(replica, "HEAD");

    httplib::Client client("127.0.0.1", second->port);
    struct row {
        const char *method;
        const char *path;
        const char *says;
    };
    const row rows[] = {
        {"POST", "/edit/Home", "<a href=\"https://wiki.example/wiki/Home\">https://wiki.example</a>"},
        {"POST", "/delete/Home", "<a href=\"https://wiki.example/wiki/Home\">"},
        {"POST", "/rollback/Home", "<a href=\"https://wiki.example/wiki/Home\">"},
        {"PUT", "/api/page/Home", "This wiki is a read-only replica; edits go to the primary wiki at https://wiki.example/."},
        {"DELETE", "/api/page/Home", "edits go to the primary wiki at https://wiki.example/."},
    };
    for (const auto &r : rows) {
        httplib::Request req;
        req.method = r.method;
        req.path = r.path;
        req.body = "text=two&token=x";
        req.set_header("Content-Type", "application/x-www-form-urlencoded");
        auto res = client.send(req);
        ASSERT_TRUE(res) << r.path;
        EXPECT_EQ(res->status, 405) << r.method << " " << r.path;
        EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD") << r.path;
        EXPECT_TRUE(has(res->body, r.says)) << r.path << ": " << res->body;
    }
    EXPECT_TRUE(has(client.Post("/edit/Home", "", "text/plain")->body, "takes no changes"));
    EXPECT_EQ(rev(replica, "HEAD"), before);
    EXPECT_EQ(second->page("Home"), "one\n");
    second.reset();

    // A commit made on the replica by hand: the histories part, and the
    // replica keeps its own until a person decides.
    fixture::write_file(replica + "/pages/Home.wiki", "local\n");
    fixture::sh("git -C " + quote(replica) + " commit -qam Local");
    std::string local = rev(replica, "HEAD");
    fixture::sh("cd " + quote(primary) + " && printf 'two\\n' > pages/Home.wiki && git commit -qam Two && git push -q " +
                quote(remote) + " HEAD:master");
    server_process again(replica, {"--replica-of", remote, "--access", "open", "--pull-interval", "0.1"}, tmp.path + "/again.log");
    EXPECT_TRUE(eventually([&] { return has(again.status("pull-error"), "cannot fast-forward to "); })) << again.log();
    EXPECT_EQ(rev(replica, "HEAD"), local);
    EXPECT_EQ(again.page("Home"), "local\n");
    EXPECT_TRUE(has(again.log(), "replica: cannot fast-forward to ")) << again.log();
    // Without --primary-url the page names the remote it follows.
    EXPECT_TRUE(has(again.get("/status")->body, "it follows " + remote + ". Edits are made on the primary wiki"));
}

// Behind the TLS proxy of the deployment guide a browser's form comes with
// the https origin of the wiki's own host; it is taken only where the
// server was told it is behind TLS.
TEST_F(servers_test, BehindATlsProxyTheHttpsOriginOfItsOwnHostIsItsOwn)
{
    for (bool behind_tls : {false, true}) {
        std::vector<std::string> args;
        if (behind_tls)
            args.push_back("--secure-cookies");
        server_process server(primary, args, tmp.path + "/tls.log");
        ASSERT_GT(server.port, 0) << server.log();
        httplib::Client client("127.0.0.1", server.port);
        auto editor = client.Get("/edit/Home");
        ASSERT_TRUE(editor);
        std::smatch m;
        std::string set_cookie = editor->get_header_value("Set-Cookie");
        ASSERT_TRUE(std::regex_search(set_cookie, m, std::regex("lorvan_token=([0-9a-f]{64})")));
        EXPECT_EQ(has(set_cookie, "; Secure"), behind_tls);
        std::string token = m[1];
        std::string host = "127.0.0.1:" + std::to_string(server.port);
        struct row {
            std::string origin;
            int status;
        };
        const row rows[] = {
            {"https://" + host, behind_tls ? 303 : 403},
            {"http://" + host, 303},
            {"https://evil.example", 403},
            {"https://" + host + ".evil.example", 403},
        };
        int page = 0;
        for (const auto &r : rows) {
            // A new page each time, so that no edit meets another.
            std::string title = "Page" + std::to_string(page++) + (behind_tls ? "T" : "P");
            auto res = client.Post("/edit/" + title, {{"Cookie", "lorvan_token=" + token}, {"Origin", r.origin}},
                                   "token=" + token + "&text=from+" + r.origin + "&base=",
                                   "application/x-www-form-urlencoded");
            ASSERT_TRUE(res) << r.origin;
            EXPECT_EQ(res->status, r.status) << r.origin << " behind TLS: " << behind_tls;
        }
    }
}

TEST_F(servers_test, OptionsThatDoNotGoTogetherAreRefused)
{
    struct row {
        std::string args;
        std::string message;
    };
    const row rows[] = {
        {"--push " + remote + " --replica-of " + remote, "lorvan: --push and --replica-of do not go together"},
        {"--push=--upload-pack=x", "lorvan: a remote does not start with '-'"},
        {"--primary-url http://x/", "lorvan: --primary-url is for a replica (--replica-of)"},
        {"--replica-of " + remote + " --access open --primary-url 'javascript:alert(1)'",
         "lorvan: --primary-url takes an http://"},
        {"--replica-of " + remote + " --access open --pull-interval 0", "--pull-interval"},
        // A replica never guesses its mode: of a private wiki it would show
        // the pages to anyone.
        {"--replica-of " + remote, "lorvan: a replica needs --access"},
    };
    for (const auto &r : rows) {
        int status = 0;
        std::string out = fixture::sh(std::string(LORVAN_COMMAND) + " --wiki " + quote(primary) +
                                          " serve --listen 127.0.0.1:0 " + r.args + " 2>&1",
                                      &status);
        EXPECT_EQ(WEXITSTATUS(status), 2) << r.args << ": " << out;
        EXPECT_TRUE(has(out, r.message)) << r.args << ": " << out;
    }
}


// A crash of the server and its git at a random moment of a burst of saves:
// every restart takes saves again by itself, and says what it removed.
TEST_F(servers_test, AServerKilledWithItsGitTakesSavesAgainWhenItRestarts)
{
    unsigned seed = 11;
    int accepted = 0, recoveries = 0;
    for (int crash = 0; crash < 20; crash++) {
        {
            server_process running(primary, {}, tmp.path + "/crash.log");
            ASSERT_GT(running.port, 0) << running.log();
            std::atomic<bool> stop{false};
            std::thread burst([&] {
                for (int i = 0; !stop && i < 200; i++)
                    if (running.put("Burst/" + std::to_string(i % 7), std::string(20000 + i, 'x') + "\n") < 0)
                        break;
            });
            seed = seed * 1103515245 + 12345;
            usleep(50000 + (seed >> 8) % 250000);
            kill(-running.pid, SIGKILL);
            waitpid(running.pid, nullptr, 0);
            running.pid = -1;
            stop = true;
            burst.join();
        }
        server_process restarted(primary, {}, tmp.path + "/restart.log");
        ASSERT_GT(restarted.port, 0) << restarted.log();
        std::string text = "after crash " + std::to_string(crash) + "\n";
        bool saved = eventually([&] { return restarted.put("After", text) == 204; }, 5);
        EXPECT_TRUE(saved) << "crash " << crash << ": " << restarted.log();
        if (saved) {
            EXPECT_EQ(restarted.page("After"), text);
        }
        accepted += saved;
        recoveries += has(restarted.log(), "recovered: removed ");
    }
    EXPECT_EQ(accepted, 20);
    RecordProperty("restarts_that_removed_a_leftover_lock", recoveries);
}

// A git that is really at work on the wiki keeps its lock: a save answers
// 503 in the wiki's terms (no server path), and the status and every page
// say why; once it is gone, saves go through again.
TEST_F(servers_test, ALockHeldByALiveGitAnswers503AndALeftoverOneIsRemovedAtStart)
{
    std::string lock = primary + "/.git/index.lock";
    fixture::write_file(lock, "");
    server_process first(primary, {}, tmp.path + "/first.log");
    ASSERT_GT(first.port, 0) << first.log();
    EXPECT_TRUE(has(first.log(), "recovered: removed .git/index.lock")) << first.log();
    EXPECT_EQ(first.put("Home", "one\n"), 204);

    std::string ready = tmp.path + "/editor-started";
    fixture::write_file(primary + "/pages/Home.wiki", "two\n");
    pid_t git = fork();
    if (git == 0) {
        setpgid(0, 0);
        setenv("GIT_EDITOR", ("touch " + quote(ready) + "; sleep 60; :").c_str(), 1);
        execlp("git", "git", "-C", primary.c_str(), "commit", "-a", nullptr);
        _exit(127);
    }
    ASSERT_TRUE(eventually([&] { return fixture::exists(ready); }, 10));
    httplib::Client client("127.0.0.1", first.port);
    auto res = client.Put("/api/page/Other", "x\n", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503) << res->body;
    EXPECT_TRUE(has(res->body, "Changes cannot be saved for now: .git/index.lock is held by a git command")) << res->body;
    EXPECT_FALSE(has(res->body, primary)) << res->body;
    auto page = first.get("/wiki/Home");
    ASSERT_TRUE(page);
    EXPECT_TRUE(has(page->body, "Changes cannot be saved for now")) << page->body;
    auto status = first.get("/status");
    ASSERT_TRUE(status);
    EXPECT_TRUE(has(status->body, "id=\"locks\"")) << status->body;

    kill(-git, SIGKILL);
    waitpid(git, nullptr, 0);
    // Its git gone, the next save removes the lock it left and goes through.
    EXPECT_EQ(first.put("Other", "x\n"), 204) << first.log();
    page = first.get("/wiki/Home");
    ASSERT_TRUE(page);
    EXPECT_FALSE(has(page->body, "Changes cannot be saved for now"));
}

// Ten lines, with line n (from 0) changed to `changed`.
std::string lines_with(std::initializer_list<int> changed)
{
    std::string text;
    for (int n = 0; n < 10; n++)
        text += (std::find(changed.begin(), changed.end(), n) != changed.end() ? "changed " : "line ") +
                std::to_string(n) + "\n";
    return text;
}

// A PUT that names the base it started from; the status.
int put_over(int port, const std::string &title, const std::string &text, const std::string &base)
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    auto res = client.Put("/api/page/" + title, {{"If-Match", "\"" + base + "\""}}, text, "text/plain");
    return res ? res->status : -1;
}

// git, but each three-way merge takes a moment, and the first one runs the
// script during-merge when there is one: the moment in which another
// process saves the page between a server's merge and its save.
struct slow_merges {
    std::string dir;
    explicit slow_merges(const std::string &parent) : dir(parent + "/slow-git")
    {
        std::string real = fixture::sh("command -v git | tr -d '\\n'");
        fixture::sh("mkdir -p " + quote(dir));
        fixture::write_file(dir + "/git", "#!/bin/sh\n"
                                          "for a; do\n"
                                          "  if [ \"$a\" = merge-file ]; then\n"
                                          "    if [ -f " + quote(dir + "/during-merge") + " ] && mkdir " +
                                              quote(dir + "/ran") + " 2>/dev/null; then\n"
                                          "      sh " + quote(dir + "/during-merge") + "\n"
                                          "    fi\n"
                                          "    sleep 0.3; break\n"
                                          "  fi\n"
                                          "done\n"
                                          "exec " + quote(real) + " \"$@\"\n");
        chmod((dir + "/git").c_str(), 0755);
    }
};

// Two servers on one wiki, each merging a change made from the same base
// into the page at once: both are acknowledged and both are kept, since the
// library saves only over the text that the merge read.
TEST_F(servers_test, TwoServersMergingOnePageAtOnceLoseNoChange)
{
    slow_merges git(tmp.path);
    server_process a(primary, {}, tmp.path + "/a.log", git.dir);
    server_process b(primary, {}, tmp.path + "/b.log", git.dir);
    ASSERT_GT(a.port, 0) << a.log();
    ASSERT_GT(b.port, 0) << b.log();
    ASSERT_EQ(a.put("Page", lines_with({})), 204);
    std::string base = rev(primary, "HEAD");
    // The page moves on from the base, so both must merge.
    ASSERT_EQ(b.put("Page", lines_with({0})), 204);
    int status_a = 0, status_b = 0;
    std::thread first([&] { status_a = put_over(a.port, "Page", lines_with({4}), base); });
    std::thread second([&] { status_b = put_over(b.port, "Page", lines_with({8}), base); });
    first.join();
    second.join();
    EXPECT_EQ(status_a, 204) << a.log();
    EXPECT_EQ(status_b, 204) << b.log();
    EXPECT_EQ(fixture::git(primary, "show HEAD:pages/Page.wiki"), lines_with({0, 4, 8}));
    EXPECT_EQ(fixture::git(primary, "status --porcelain"), "");
}

// The command saves the page while the server merges a change into it:
// the server's save is refused by the library, merged again and kept
// beside the command's.
TEST_F(servers_test, ASaveByTheCommandDuringAServersMergeIsKept)
{
    slow_merges git(tmp.path);
    server_process a(primary, {}, tmp.path + "/a.log", git.dir);
    ASSERT_GT(a.port, 0) << a.log();
    ASSERT_EQ(a.put("Page", lines_with({})), 204);
    std::string base = rev(primary, "HEAD");
    ASSERT_EQ(a.put("Page", lines_with({0})), 204);
    fixture::write_file(tmp.path + "/by-command", lines_with({0, 2}));
    fixture::write_file(git.dir + "/during-merge", std::string(LORVAN_COMMAND) + " --wiki " + quote(primary) +
                                                       " save Page " + quote(tmp.path + "/by-command") + "\n");
    EXPECT_EQ(put_over(a.port, "Page", lines_with({6}), base), 204) << a.log();
    ASSERT_TRUE(fixture::exists(git.dir + "/ran"));
    EXPECT_EQ(fixture::git(primary, "show HEAD:pages/Page.wiki"), lines_with({0, 2, 6}));
    EXPECT_EQ(fixture::git(primary, "log --format=%s -2"),
              "Update Page (merged with " + rev(primary, "HEAD~1").substr(0, 7) + ")\nUpdate Page\n");
}

} // namespace
