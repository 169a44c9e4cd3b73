// What an operator watches: /healthz through each way saves can be refused,
// /metrics as Prometheus reads it, /api/status as fields, and a lock notice
// that clears once the lock is gone.
#include "server_fixture.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using fixture::quote;
using server_fixture::has;

// A process that holds a file open, as a git at work holds its lock.
struct holder {
    pid_t pid = -1;
    explicit holder(const std::string &path)
    {
        int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
        pid = fork();
        if (pid == 0) {
            execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fd);
    }
    void end()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~holder() { end(); }
};

struct monitor_test : server_fixture::served_wiki {
    void SetUp() override
    {
        lorvan_handle *wiki = lorvan_open(root.c_str());
        ASSERT_NE(wiki, nullptr);
        ASSERT_EQ(lorvan_save_page(wiki, "Home", "# Welcome\n", "Ann", "Start"), 0);
        lorvan_close(wiki);
    }
    void start(const std::function<void(serve_options &)> &adjust = {})
    {
        serve_options o = options();
        o.threads = 2;
        o.access.mode = "open";
        if (adjust)
            adjust(o);
        start_server(o);
    }
    std::pair<int, std::string> health()
    {
        auto res = http->Get("/healthz");
        return res ? std::pair{res->status, res->body} : std::pair{-1, std::string()};
    }
};

TEST_F(monitor_test, HealthzAnswers503WithTheReasonSavesAreRefused)
{
    start();
    EXPECT_EQ(health(), std::pair(200, std::string("ok\n")));

    // A held lock: 503, and /api/status lists it with its holder.
    std::string lock = root + "/.git/index.lock";
    holder held(lock);
    start();
    auto [status, body] = health();
    EXPECT_EQ(status, 503);
    EXPECT_TRUE(body.starts_with("locks: Changes cannot be saved for now: .git/index.lock")) << body;
    auto fields = nlohmann::json::parse(http->Get("/api/status")->body);
    ASSERT_EQ(fields["locks"].size(), 1u) << fields.dump();
    EXPECT_EQ(fields["locks"][0]["path"], ".git/index.lock");
    EXPECT_TRUE(has(fields["locks"][0]["holder"].get<std::string>(), std::to_string(held.pid) + " (sleep 30)"));
    EXPECT_EQ(fields["healthy"], false);

    // Gone (as `lorvan doctor --fix` leaves it): the next save that goes
    // through clears the notice at once, on every page and on /healthz.
    held.end();
    ASSERT_EQ(unlink(lock.c_str()), 0);
    auto saved = http->Put("/api/page/Notes", "saved\n", "text/plain");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 204);
    EXPECT_EQ(health().first, 200);
    EXPECT_FALSE(has(http->Get("/wiki/Home")->body, "cannot be saved"));
    EXPECT_TRUE(nlohmann::json::parse(http->Get("/api/status")->body)["locks"].empty());

    // Without a save, the notice is looked at again within a few seconds.
    holder again(lock);
    start();
    EXPECT_EQ(health().first, 503);
    again.end();
    unlink(lock.c_str());
    std::this_thread::sleep_for(lock_recheck_every + std::chrono::milliseconds(200));
    EXPECT_EQ(health().first, 200);

    // A broken git index.
    std::string index = fixture::read_file(root + "/.git/index");
    fixture::write_file(root + "/.git/index", "garbage");
    std::tie(status, body) = health();
    EXPECT_EQ(status, 503);
    EXPECT_TRUE(body.starts_with("index: ")) << body;
    fixture::write_file(root + "/.git/index", index);

    // A replica whose pulls have failed for longer than the setting.
    start([&](serve_options &o) {
        o.background.replica_of = tmp.path + "/no-such-remote";
        o.background.pull_interval = 0.05;
        o.replica_stale_after = 0;
    });
    for (int i = 0; i < 100 && health().first == 200; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::tie(status, body) = health();
    EXPECT_EQ(status, 503);
    EXPECT_TRUE(body.starts_with("replica: no pull has succeeded for ")) << body;
}

// The text format, read by Prometheus's own parser (Python's
// prometheus_client) where it is installed.
TEST_F(monitor_test, MetricsParseAsPrometheusTextAndCountWhatHappened)
{
    start();
    http->Get("/wiki/Home");
    http->Get("/wiki/Nothing");
    http->Put("/api/page/Notes", "one\n", "text/plain");
    auto res = http->Get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->get_header_value("Content-Type").starts_with("text/plain; version=0.0.4"));
    const std::string &text = res->body;
    EXPECT_TRUE(has(text, "lorvan_http_requests_total{group=\"/wiki/\",status=\"200\"} 1\n")) << text;
    EXPECT_TRUE(has(text, "lorvan_http_requests_total{group=\"/wiki/\",status=\"404\"} 1\n")) << text;
    EXPECT_TRUE(has(text, "lorvan_saves_total 1\n"));
    EXPECT_TRUE(has(text, "lorvan_http_request_duration_seconds_bucket{group=\"/api/page/\",le=\"+Inf\"} 1\n"));

    if (fixture::sh("/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null && echo yes") != "yes\n")
        GTEST_SKIP() << "python3-prometheus-client is not installed";
    fixture::write_file(tmp.path + "/metrics", text);
    std::string script =
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families\n"
        "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
        "    for s in family.samples:\n"
        "        print(family.type, s.name, sorted(s.labels.items()), s.value)\n";
    fixture::write_file(tmp.path + "/parse.py", script);
    int status = 0;
    std::string parsed =
        fixture::sh("/usr/bin/python3 " + quote(tmp.path + "/parse.py") + " " + quote(tmp.path + "/metrics") + " 2>&1",
                    &status);
    ASSERT_EQ(status, 0) << parsed;
    EXPECT_TRUE(has(parsed, "counter lorvan_http_requests_total [('group', '/wiki/'), ('status', '200')] 1.0"))
        << parsed;
    EXPECT_TRUE(has(parsed, "histogram lorvan_http_request_duration_seconds_count [('group', '/api/page/')] 1.0"));
    EXPECT_TRUE(has(parsed, "gauge lorvan_held_locks [] 0.0"));
    EXPECT_TRUE(has(parsed, "gauge process_resident_memory_bytes [] "));
}

TEST_F(monitor_test, AMetricsTokenGuardsHealthzAndMetrics)
{
    start([](serve_options &o) { o.access.metrics_token = "s3cret-for-prometheus"; });
    EXPECT_EQ(http->Get("/metrics")->status, 401);
    EXPECT_EQ(http->Get("/healthz")->status, 401);
    EXPECT_EQ(http->Get("/metrics", {{"Authorization", "Bearer wrong"}})->status, 401);
    httplib::Headers token = {{"Authorization", "Bearer s3cret-for-prometheus"}};
    EXPECT_EQ(http->Get("/metrics", token)->status, 200);
    EXPECT_EQ(http->Get("/healthz", token)->status, 200);
    // Without one they are anyone's, in a private wiki too.
    start([](serve_options &o) {
        o.access.mode = "private";
        o.access.auth_header = "X-User";
        o.access.trusted_proxies = {"127.0.0.2"};
    });
    EXPECT_EQ(http->Get("/healthz")->status, 200);
    EXPECT_EQ(http->Get("/metrics")->status, 200);
    EXPECT_EQ(http->Get("/wiki/Home")->status, 303);
}

} // namespace
