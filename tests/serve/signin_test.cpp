// Sign-in as a team runs it: a trusted proxy's header, API tokens, sessions
// that outlive the server, an accounts file edited by hand, and the log that
// records it all without a secret.
#include "server_fixture.h"

#include "log.h"

#include <nlohmann/json.hpp>

#include <sodium.h>

#include <csignal>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <regex>
#include <unistd.h>

namespace {

using fixture::git;

const char ann_password[] = "correct horse";

using server_fixture::basic;
using server_fixture::has;

// Standard error, where the log goes, into a file for as long as it lives.
struct captured_log {
    std::string path;
    int saved = -1;
    explicit captured_log(const std::string &file) : path(file)
    {
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~captured_log()
    {
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    std::string text() const
    {
        fflush(stderr);
        return fixture::read_file(path);
    }
};

struct signin_test : server_fixture::served_wiki {
    std::string users = root + "/meta/users";
    std::unique_ptr<captured_log> log;

    void SetUp() override
    {
        lorvan_handle *wiki = lorvan_open(root.c_str());
        ASSERT_NE(wiki, nullptr);
        ASSERT_EQ(lorvan_save_page(wiki, "Home", "# Welcome\n", "Ann", "Start"), 0);
        lorvan_close(wiki);
        add_account("ann", "ann@example.org", ann_password);
        log = std::make_unique<captured_log>(tmp.path + "/log");
    }
    void TearDown() override
    {
        served_wiki::TearDown();
        server.reset();
        log.reset();
    }
    void add_account(const std::string &name, const std::string &email, const std::string &password)
    {
        std::vector<account> accounts;
        std::string error;
        ASSERT_TRUE(read_accounts(users, &accounts, &error)) << error;
        account person{name, email, ""};
        ASSERT_TRUE(hash_password(password, &person.hash));
        accounts.push_back(person);
        ASSERT_TRUE(write_accounts(users, accounts, &error)) << error;
    }
    void start(const std::function<void(serve_options &)> &adjust = {}, const std::string &expect_error = "")
    {
        serve_options o = options();
        o.threads = 2;
        o.access.mode = "private";
        if (adjust)
            adjust(o);
        if (expect_error.empty())
            return start_server(o);
        http.reset();
        if (server)
            server_stop(*server);
        std::string error;
        server = server_start(o, "", &error);
        EXPECT_FALSE(server);
        EXPECT_TRUE(has(error, expect_error)) << error;
    }
    std::unique_ptr<httplib::Client> client(const std::string &from = "127.0.0.1")
    {
        auto c = served_wiki::client();
        c->set_interface(from);
        return c;
    }
    // A token as `lorvan user token add` makes it.
    std::string add_token(const std::string &account, bool read_only, int days, std::time_t now = std::time(nullptr))
    {
        std::string tokens = default_tokens_path(users), key, error, text;
        std::vector<api_token> all;
        EXPECT_TRUE(read_token_key(tokens, true, &key, &error) && read_tokens(tokens, &all, &error)) << error;
        api_token made;
        EXPECT_TRUE(make_token(key, account, read_only, days, "", now, &text, &made));
        all.push_back(made);
        EXPECT_TRUE(write_tokens(tokens, all, &error)) << error;
        return text;
    }
    // Signs in through the form; the session's cookie line and form token.
    std::pair<std::string, std::string> sign_in(httplib::Client &http, const std::string &name,
                                                const std::string &password)
    {
        auto page = http.Get("/login");
        std::smatch m;
        std::regex_search(page->body, m, std::regex("name=\"token\" value=\"([0-9a-f]{64})\""));
        std::string token = m[1];
        std::string cookies = "lorvan_token=" + token;
        auto res = http.Post("/login", {{"Cookie", cookies}},
                             httplib::Params{{"name", name}, {"password", password}, {"token", token}});
        std::string session;
        for (size_t i = 0, n = res->get_header_value_count("Set-Cookie"); i < n; i++) {
            std::string set = res->get_header_value("Set-Cookie", i);
            if (set.starts_with("lorvan_session="))
                session = set.substr(0, set.find(';'));
            if (set.starts_with("lorvan_token="))
                token = set.substr(13, 64);
        }
        return {session.empty() ? "" : session + "; lorvan_token=" + token, token};
    }
};

TEST_F(signin_test, ATrustedProxyNamesThePersonAndNobodyElseCan)
{
    start([](serve_options &o) {
        o.access.auth_header = "X-Forwarded-User";
        o.access.auth_email_header = "X-Forwarded-Email";
        o.access.trusted_proxies = {"127.0.0.2", "10.0.0.0/8"};
    });
    httplib::Headers person = {{"X-Forwarded-User", "carla"}, {"X-Forwarded-Email", "carla@example.org"},
                               {"X-Forwarded-For", "198.51.100.7"}};
    // Through the proxy: carla, with no local account, reads and saves in
    // a private wiki, and her commit carries the proxy's name and address.
    auto proxy = client("127.0.0.2");
    EXPECT_EQ(proxy->Get("/wiki/Home", person)->status, 200);
    auto saved = proxy->Put("/api/page/Notes", person, "by carla\n", "text/plain");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 204) << saved->body;
    EXPECT_EQ(git(root, "log -1 --format=%an%x09%ae"), "carla\tcarla@example.org\n");

    // From any other address the same headers are the client's own claim.
    auto stranger = client("127.0.0.3");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(stranger->Get("/api/pages", person)->status, 401);
    EXPECT_EQ(stranger->Get("/wiki/Home", person)->status, 303);
    // A name no account could have, or the header twice (one of them the
    // client's), is refused as no name.
    EXPECT_EQ(proxy->Get("/api/pages", {{"X-Forwarded-User", "a:b"}})->status, 401);
    EXPECT_EQ(proxy->Get("/api/pages", {{"X-Forwarded-User", "carla"}, {"X-Forwarded-User", "root"}})->status, 401);

    std::string text = log->text();
    // One warning for the stranger's address, however many requests.
    std::regex warning("warning untrusted-auth-header client=127\\.0\\.0\\.3 ");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), warning), std::sregex_iterator()), 1)
        << text;
    // The request lines name the client behind the proxy, and the account.
    EXPECT_TRUE(has(text, "info request client=198.51.100.7 account=carla method=PUT path=/api/page/Notes status=204"))
        << text;
    EXPECT_TRUE(has(text, "info change client=198.51.100.7 account=carla ")) << text;
    EXPECT_TRUE(has(text, "info request client=127.0.0.3 account=\"\" method=GET path=/wiki/Home status=303"));

    // The header alone, without a proxy to trust, is refused at start.
    start([](serve_options &o) { o.access.auth_header = "X-Forwarded-User"; }, "--auth-header needs --trusted-proxy");
    start([](serve_options &o) { o.access.trusted_proxies = {"10.0.0.0/33"}; }, "--trusted-proxy takes");
}

// The same through a real nginx, configured as docs/security.md shows for
// oauth2-proxy: auth_request asks the sign-in service (here a stand-in that
// knows one cookie), and the person it names goes to the wiki in the
// header, over a connection from the trusted proxy address.
TEST_F(signin_test, BehindNginxWithAuthRequestTheSignInServiceDecides)
{
    if (fixture::sh("command -v nginx >/dev/null && echo yes") != "yes\n")
        GTEST_SKIP() << "nginx is not installed";
    httplib::Server sso;
    sso.Get("/oauth2/auth", [](const httplib::Request &req, httplib::Response &res) {
        if (req.get_header_value("Cookie") != "_oauth2_proxy=erin-signed-in") {
            res.status = 401;
            return;
        }
        res.status = 202;
        res.set_header("X-Auth-Request-User", "erin");
        res.set_header("X-Auth-Request-Email", "erin@example.org");
    });
    int sso_port = sso.bind_to_any_port("127.0.0.1");
    std::thread sso_thread([&] { sso.listen_after_bind(); });
    // A port for nginx: the system picks one, nginx takes it over.
    int nginx_port = 0;
    {
        int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(probe, reinterpret_cast<sockaddr *>(&address), size) == 0 &&
            getsockname(probe, reinterpret_cast<sockaddr *>(&address), &size) == 0)
            nginx_port = ntohs(address.sin_port);
        close(probe);
    }
    // The wiki is reached by nginx's address, which its Host names.
    start([&](serve_options &o) {
        o.host_names = {"127.0.0.1:" + std::to_string(nginx_port)};
        o.access.auth_header = "X-Forwarded-User";
        o.access.auth_email_header = "X-Forwarded-Email";
        o.access.trusted_proxies = {"127.0.0.2"};
    });
    std::string prefix = tmp.path + "/nginx";
    mkdir(prefix.c_str(), 0700);
    std::string conf = "daemon off;\nmaster_process off;\nerror_log " + prefix + "/error.log;\npid " + prefix +
                       "/nginx.pid;\nevents {}\nhttp {\n  access_log off;\n"
                       "  client_body_temp_path " + prefix + "/body;\n  proxy_temp_path " + prefix + "/proxy;\n"
                       "  fastcgi_temp_path " + prefix + "/fastcgi;\n  uwsgi_temp_path " + prefix + "/uwsgi;\n"
                       "  scgi_temp_path " + prefix + "/scgi;\n"
                       "  server {\n    listen 127.0.0.1:" + std::to_string(nginx_port) + ";\n"
                       "    location = /oauth2/auth {\n      internal;\n"
                       "      proxy_pass http://127.0.0.1:" + std::to_string(sso_port) + ";\n"
                       "      proxy_pass_request_body off;\n      proxy_set_header Content-Length \"\";\n    }\n"
                       "    location / {\n      auth_request /oauth2/auth;\n"
                       "      auth_request_set $user $upstream_http_x_auth_request_user;\n"
                       "      auth_request_set $email $upstream_http_x_auth_request_email;\n"
                       "      proxy_set_header X-Forwarded-User $user;\n"
                       "      proxy_set_header X-Forwarded-Email $email;\n"
                       "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                       "      proxy_set_header Host $http_host;\n"
                       "      proxy_bind 127.0.0.2;\n"
                       "      proxy_pass http://127.0.0.1:" + std::to_string(server->port) + ";\n    }\n  }\n}\n";
    fixture::write_file(prefix + "/nginx.conf", conf);
    pid_t nginx = fork();
    if (nginx == 0) {
        execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", (prefix + "/nginx.conf").c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    httplib::Client front("127.0.0.1", nginx_port);
    front.set_read_timeout(10, 0);
    bool up = false;
    for (int i = 0; i < 100 && !up; i++) {
        up = static_cast<bool>(front.Get("/wiki/Home"));
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(up) << fixture::read_file(prefix + "/error.log");
    // nginx and the sign-in service end however the checks go.
    auto end = [&] {
        kill(nginx, SIGTERM);
        waitpid(nginx, nullptr, 0);
        sso.stop();
        sso_thread.join();
    };
    if (!up)
        return end();

    // Signed in at the service: erin saves, credited with her address,
    // whatever name the client itself puts in the header.
    httplib::Headers erin = {{"Cookie", "_oauth2_proxy=erin-signed-in"}, {"X-Forwarded-User", "mallory"}};
    auto saved = front.Put("/api/page/Notes", erin, "by erin\n", "text/plain");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 204) << saved->body;
    EXPECT_EQ(git(root, "log -1 --format=%an%x09%ae"), "erin\terin@example.org\n");
    // Not signed in: nginx refuses before the wiki sees anything.
    EXPECT_EQ(front.Get("/wiki/Home", {{"X-Forwarded-User", "mallory"}})->status, 401);
    // Around the proxy, straight to the wiki, the header is worth nothing.
    EXPECT_EQ(client()->Get("/api/pages", {{"X-Forwarded-User", "erin"}})->status, 401);
    EXPECT_TRUE(has(log->text(), "info request client=127.0.0.1 account=erin method=PUT path=/api/page/Notes"))
        << log->text();
    end();
}

TEST_F(signin_test, TokensActForTheirAccountWithinTheirScope)
{
    add_account("bo", "", "battery staple");
    std::time_t now = std::time(nullptr);
    std::string writer = add_token("ann", false, 0);
    std::string reader = add_token("ann", true, 30);
    std::string expired = add_token("ann", false, 1, now - 2 * 86400);
    std::string orphan = add_token("bo", false, 0);
    start();
    auto http = client();
    auto bearer = [](const std::string &token) { return httplib::Headers{{"Authorization", "Bearer " + token}}; };

    auto saved = http->Put("/api/page/Notes", bearer(writer), "by token\n", "text/plain");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 204) << saved->body;
    EXPECT_EQ(git(root, "log -1 --format=%an%x09%ae"), "ann\tann@example.org\n");
    // A token works on the pages too, not only the API.
    EXPECT_EQ(http->Get("/wiki/Notes", bearer(writer))->status, 200);

    // Read-only: reads, and every change is 403, pages or API.
    EXPECT_EQ(http->Get("/api/page/Notes", bearer(reader))->status, 200);
    httplib::Result changes[] = {
        http->Put("/api/page/Notes", bearer(reader), "no\n", "text/plain"),
        http->Delete("/api/page/Notes", bearer(reader)),
        http->Post("/edit/Notes", bearer(reader), "text=no", "application/x-www-form-urlencoded")};
    for (const httplib::Result &res : changes) {
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << res->body;
    }
    EXPECT_EQ(fixture::read_file(root + "/pages/Notes.wiki"), "by token\n");

    // Expired, unknown, and an account removed: 401, nothing changes.
    std::vector<account> accounts;
    std::string error;
    ASSERT_TRUE(read_accounts(users, &accounts, &error));
    std::erase_if(accounts, [](const account &a) { return a.name == "bo"; });
    ASSERT_TRUE(write_accounts(users, accounts, &error));
    std::string unknown = "lorvan_" + std::string(64, '0');
    for (const std::string &token : {expired, unknown, orphan, std::string("not-a-token")}) {
        auto res = http->Put("/api/page/Notes", bearer(token), "no\n", "text/plain");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401) << token;
        EXPECT_TRUE(has(res->get_header_value("WWW-Authenticate"), "Bearer")) << token;
    }

    // Removed from the file, a token stops at once, server running.
    std::vector<api_token> tokens;
    ASSERT_TRUE(read_tokens(default_tokens_path(users), &tokens, &error));
    tokens.erase(tokens.begin());
    ASSERT_TRUE(write_tokens(default_tokens_path(users), tokens, &error));
    EXPECT_EQ(http->Get("/api/pages", bearer(writer))->status, 401);
    EXPECT_EQ(http->Get("/api/pages", bearer(reader))->status, 200);
}

TEST_F(signin_test, SessionsOutliveARestartAndEndWithANewPassword)
{
    start();
    auto http = client();
    auto [cookies, token] = sign_in(*http, "ann", ann_password);
    ASSERT_FALSE(cookies.empty());
    EXPECT_EQ(http->Get("/wiki/Home", {{"Cookie", cookies}})->status, 200);

    start();  // a restart, as an upgrade makes
    http = client();
    EXPECT_EQ(http->Get("/wiki/Home", {{"Cookie", cookies}})->status, 200) << "still signed in";
    // The session file is in the repository's directory, never in the tree.
    EXPECT_TRUE(fixture::exists(root + "/.git/lorvan-sessions"));
    EXPECT_FALSE(has(fixture::read_file(root + "/.git/lorvan-sessions"), cookies.substr(15, 64)));
    EXPECT_EQ(git(root, "status --porcelain"), "");

    // A new password ends the session, across the restart too.
    std::vector<account> accounts;
    std::string error;
    ASSERT_TRUE(read_accounts(users, &accounts, &error));
    ASSERT_TRUE(hash_password("a new password", &accounts[0].hash));
    ASSERT_TRUE(write_accounts(users, accounts, &error));
    EXPECT_EQ(http->Get("/wiki/Home", {{"Cookie", cookies}})->status, 303);
}

TEST_F(signin_test, ABadAccountsLineIsSkippedAtStartAndKeepsTheLastGoodOnesWhileRunning)
{
    fixture::write_file(users, fixture::read_file(users) + "bo\tno hash here\n");
    start();
    auto http = client();
    EXPECT_EQ(http->Get("/api/pages", {{"Authorization", basic("ann", ann_password)}})->status, 200);
    auto [cookies, token] = sign_in(*http, "ann", ann_password);
    auto status = http->Get("/status", {{"Cookie", cookies}});
    EXPECT_TRUE(has(status->body, "meta/users:2: not an account line")) << status->body;
    EXPECT_TRUE(has(log->text(), "error accounts-file problem=\"" + users + ":2: not an account line\" effect=\"line skipped\"")) << log->text();

    // Edited by hand while running: a new account on a good line and a
    // broken one leave the accounts as they were, and the log says where.
    account cy{"cy", "", ""};
    ASSERT_TRUE(hash_password("cy's password", &cy.hash));
    std::string ann_line = fixture::read_file(users).substr(0, fixture::read_file(users).find('\n') + 1);
    fixture::write_file(users, ann_line + "cy\t\t" + cy.hash + "\ngarbage\n");
    EXPECT_EQ(http->Get("/api/pages", {{"Authorization", basic("cy", "cy's password")}})->status, 401);
    EXPECT_EQ(http->Get("/api/pages", {{"Authorization", basic("ann", ann_password)}})->status, 200);
    EXPECT_TRUE(has(log->text(), "error accounts-file problem=\"" + users + ":3: not an account line\" effect=\"kept the accounts last read\"")) << log->text();
    // Mended, the file is read again.
    fixture::write_file(users, ann_line + "cy\t\t" + cy.hash + "\n");
    EXPECT_EQ(http->Get("/api/pages", {{"Authorization", basic("cy", "cy's password")}})->status, 200);
}

TEST_F(signin_test, AWikiWithHistoryAndNoAccountsWarnsAtStart)
{
    // As a restore from the bundle alone leaves it.
    lorvan_handle *wiki = lorvan_open(root.c_str());
    ASSERT_EQ(lorvan_save_page(wiki, "Two", "2\n", "Ann", nullptr), 0);
    ASSERT_EQ(lorvan_save_page(wiki, "Three", "3\n", "Ann", nullptr), 0);
    lorvan_close(wiki);
    ASSERT_EQ(unlink(users.c_str()), 0);
    start([](serve_options &o) { o.access.mode = "login-to-edit"; });
    EXPECT_TRUE(has(log->text(), "warning no-accounts file=" + users)) << log->text();
}

TEST_F(signin_test, NoSecretReachesTheLog)
{
    std::string token = add_token("ann", false, 0);
    start([](serve_options &o) {
        o.access.auth_header = "X-Forwarded-User";
        o.access.trusted_proxies = {"127.0.0.2"};
    });
    auto http = client();
    auto [cookies, form_token] = sign_in(*http, "ann", ann_password);
    sign_in(*http, "ann", "wrong password");
    http->Get("/api/pages", {{"Authorization", basic("ann", ann_password)}});
    http->Get("/api/pages", {{"Authorization", basic("ann", "another wrong one")}});
    http->Put("/api/page/Notes", {{"Authorization", "Bearer " + token}}, "by token\n", "text/plain");
    http->Post("/edit/Notes", {{"Cookie", cookies}},
               httplib::Params{{"text", "by form"}, {"token", form_token}, {"base", ""}});
    http->Get("/wiki/Home?token=" + form_token + "&password=" + ann_password, {{"Cookie", cookies}});
    http->Post("/logout", {{"Cookie", cookies}}, httplib::Params{{"token", form_token}});

    std::string text = log->text();
    EXPECT_TRUE(has(text, "info sign-in client=127.0.0.1 account=ann")) << text;
    EXPECT_TRUE(has(text, "warning sign-in-failed client=127.0.0.1 account=ann")) << text;
    EXPECT_TRUE(has(text, "info change ")) << text;
    std::string session = cookies.substr(15, 64);
    for (const std::string &secret : {std::string(ann_password), std::string("wrong password"),
                                      std::string("another wrong one"), token, token.substr(7), session,
                                      form_token, basic("ann", ann_password).substr(6)})
        EXPECT_FALSE(has(text, secret)) << secret;
    // And in JSON, every line is one object with the same fields.
    log_configure(log_level::info, true);
    http->Get("/wiki/Home", {{"Cookie", cookies}});
    log_configure(log_level::info, false);
    text = log->text();
    std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    auto record = nlohmann::json::parse(last);
    EXPECT_EQ(record["event"], "request");
    EXPECT_EQ(record["path"], "/wiki/Home");
    EXPECT_EQ(record["level"], "info");
}

} // namespace
