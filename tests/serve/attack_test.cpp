// Attacks on the web host for a team: each row of the tables below is one
// request, the status it must get, and afterwards the check that nothing
// changed on disk or in git. Also sign-in, sessions, access modes and the
// authorship of a signed-in person's changes.
#include "server_fixture.h"


#include <sodium.h>

#include <arpa/inet.h>
#include <cctype>
#include <regex>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace {

using fixture::git;
using fixture::quote;

const char ann_password[] = "correct horse";

using server_fixture::basic;
using server_fixture::has;

// A team's wiki: two accounts, a little history, pages whose text, title,
// summary and author try to inject markup.
struct team_wiki : server_fixture::served_wiki {
    std::string token;    // the anonymous browser's form token
    std::string cookies;  // "lorvan_token=..."

    void SetUp() override
    {
        lorvan_handle *wiki = lorvan_open(root.c_str());
        ASSERT_NE(wiki, nullptr);
        ASSERT_EQ(lorvan_save_page(wiki, "Home", "# Welcome\n\nThe team's notes.\n", "Ann", "Start"), 0);
        ASSERT_EQ(lorvan_save_page(wiki, "Home", "# Welcome\n\nThe team's notes.\n\nMore.\n", "Bo", "More"), 0);
        ASSERT_EQ(lorvan_save_page(wiki, "Evil",
                                   "<script>alert(1)</script>\n\n<img src=x onerror=alert(2)>\n\n"
                                   "[js](javascript:alert(3)) [data](data:text/html;base64,PHNjcmlwdD4=) "
                                   "[JS](JaVaScRiPt:alert(4)) [ws]( javascript:alert(5))\n\n"
                                   "![x\" onerror=\"alert(6)](/x.png) ![<img src=y onerror=alert(7)>](/y.png)\n\n"
                                   "<a href=\"javascript:alert(8)\">a</a> [[\"><script>alert(9)</script>]]\n",
                                   "Eve\" onmouseover=\"alert(10) <x@y>", "<img src=z onerror=alert(11)>"),
                  0);
        ASSERT_EQ(lorvan_save_page(wiki, "\"><script>alert(12)</script>", "title", "Ann", nullptr), 0);
        lorvan_close(wiki);
        add_account("ann", "ann@example.org", ann_password);
        add_account("bo", "", "battery staple");
        start("login-to-edit");
    }
    void add_account(const std::string &name, const std::string &email, const std::string &password)
    {
        std::string users = root + "/meta/users";
        std::vector<account> accounts;
        std::string error;
        ASSERT_TRUE(read_accounts(users, &accounts, &error)) << error;
        account person{name, email, ""};
        ASSERT_TRUE(hash_password(password, &person.hash));
        accounts.push_back(person);
        ASSERT_TRUE(write_accounts(users, accounts, &error)) << error;
    }
    void start(const std::string &mode, const std::string &host = "127.0.0.1", bool allow_open_network = false,
               const std::function<void(serve_options &)> &adjust = {})
    {
        serve_options o = options();
        o.host = host;
        o.max_page_bytes = 64 * 1024;
        o.timeout_seconds = 1;
        o.access.mode = mode;
        o.access.allow_open_network = allow_open_network;
        if (adjust)
            adjust(o);
        start_server(o);
        auto res = http->Get("/login");
        ASSERT_TRUE(res);
        token = token_of(res->body);
        cookies = cookie_line(*res, "");
    }
    static std::string token_of(const std::string &html)
    {
        std::smatch m;
        std::regex_search(html, m, std::regex("name=\"token\" value=\"([0-9a-f]{64})\""));
        return m[1];
    }
    // The Cookie header after the response: what it had plus what it set.
    static std::string cookie_line(const httplib::Response &res, std::string line)
    {
        for (size_t i = 0, n = res.get_header_value_count("Set-Cookie"); i < n; i++) {
            std::string set = res.get_header_value("Set-Cookie", i);
            std::string pair = set.substr(0, set.find(';'));
            std::string name = pair.substr(0, pair.find('=') + 1);
            std::regex old("(^|; )" + name + "[^;]*");
            line = std::regex_replace(line, old, "");
            if (line.starts_with("; "))
                line = line.substr(2);
            if (pair.size() > name.size())
                line += (line.empty() ? "" : "; ") + pair;
        }
        return line;
    }

    struct browser {
        std::string cookies;
        std::string token;
    };
    // Signs in through the form, as a browser does.
    browser sign_in(const std::string &name, const std::string &password)
    {
        browser b;
        auto page = http->Get("/login");
        b.cookies = cookie_line(*page, "");
        b.token = token_of(page->body);
        httplib::Params form = {{"name", name}, {"password", password}, {"token", b.token}, {"next", "/pages"}};
        auto res = http->Post("/login", {{"Cookie", b.cookies}}, form);
        EXPECT_EQ(res->status, 303);
        EXPECT_EQ(res->get_header_value("Location"), "/pages");
        b.cookies = cookie_line(*res, b.cookies);
        auto edit = http->Get("/edit/Home", {{"Cookie", b.cookies}});
        b.token = token_of(edit->body);
        return b;
    }

    // What an attack must leave alone: the commits, the index, the files.
    std::string state() const
    {
        return git(root, "rev-parse HEAD") + git(root, "ls-files -s") + git(root, "status --porcelain --ignored") +
               fixture::sh("cd " + quote(tmp.path) + " && find . -path ./wiki/.git -prune -o -print | sort | "
                                                      "xargs -d '\\n' sha1sum 2>/dev/null");
    }
};

// The HTML a response may not carry: a script element, an attribute that
// is an event handler, or a link or source that runs as script or loads as
// data. Tags are read as a browser reads them, attribute by attribute, so
// an escaped quote inside a value is not taken for the value's end.
void expect_inert(const std::string &what, const std::string &served)
{
    // The editor's own scripts, from this server, are the only ones allowed.
    std::string body = served;
    for (const std::string own_script : {"<script src=\"/editor.js\" defer></script>",
                                         "<script src=\"/writing.js\" defer></script>"})
        for (size_t own; (own = body.find(own_script)) != std::string::npos;)
            body.erase(own, own_script.size());
    auto lower = [](std::string text) {
        for (char &c : text)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return text;
    };
    size_t at = 0;
    while ((at = body.find('<', at)) != std::string::npos) {
        at++;
        if (at >= body.size() || !isalpha(static_cast<unsigned char>(body[at])))
            continue;
        size_t name_end = body.find_first_of(" \t\n/>", at);
        std::string tag = lower(body.substr(at, name_end - at));
        EXPECT_NE(tag, "script") << what;
        at = name_end;
        while (at < body.size() && body[at] != '>') {
            if (isspace(static_cast<unsigned char>(body[at])) || body[at] == '/') {
                at++;
                continue;
            }
            size_t attr_end = body.find_first_of(" \t\n/>=", at);
            std::string attr = lower(body.substr(at, attr_end - at));
            at = attr_end;
            std::string value;
            if (at < body.size() && body[at] == '=') {
                at++;
                char quote = body[at];
                size_t value_end = quote == '"' || quote == '\'' ? body.find(quote, at + 1)
                                                                : body.find_first_of(" \t\n>", at);
                value = body.substr(at + (quote == '"' || quote == '\''), value_end - at - (quote == '"' || quote == '\''));
                at = value_end + (quote == '"' || quote == '\'');
            }
            EXPECT_FALSE(attr.starts_with("on")) << what << ": <" << tag << " " << attr << "=" << value;
            if (attr == "href" || attr == "src" || attr == "action") {
                std::string target = lower(value.substr(std::min(value.size(), value.find_first_not_of(" \t\n"))));
                for (const char *scheme : {"javascript:", "data:", "vbscript:"})
                    EXPECT_FALSE(target.starts_with(scheme)) << what << ": " << attr << "=" << value;
            }
        }
    }
}

TEST_F(team_wiki, WritingWithoutARightChangesNothing)
{
    browser ann = sign_in("ann", ann_password);
    // An expired session: Bo's, made old by hand.
    browser expired = sign_in("bo", "battery staple");
    {
        std::lock_guard hold(server->access.sessions.guard);
        for (auto &entry : server->access.sessions.by_digest)
            if (entry.second.account == "bo")
                entry.second.expires = session_clock::now() - std::chrono::seconds(1);
    }
    std::string forged = "lorvan_session=" + std::string(64, 'a') + "; lorvan_token=" + token;
    std::string hash = git(root, "rev-parse HEAD~1").substr(0, 40);

    enum who { anonymous, forged_session, expired_session, wrong_password, signed_in_without_token, signed_in_cross_site };
    struct row {
        const char *method;
        std::string path;
        std::string body;
        who as;
        int status;
    } rows[] = {
        {"POST", "/edit/Home", "text=x&base=&message=&author=", anonymous, 403},
        {"POST", "/edit/Home", "text=x&base=&message=&author=", forged_session, 403},
        {"POST", "/edit/Home", "text=x&base=&message=&author=", expired_session, 403},
        {"POST", "/edit/Home", "text=x&base=&message=&author=", signed_in_without_token, 403},
        {"POST", "/rollback/Home", "rev=" + hash, anonymous, 403},
        {"POST", "/rollback/Home", "rev=" + hash, forged_session, 403},
        {"POST", "/rollback/Home", "rev=" + hash, expired_session, 403},
        {"POST", "/rollback/Home", "rev=" + hash, signed_in_without_token, 403},
        {"POST", "/delete/Home", "", anonymous, 403},
        {"POST", "/delete/Home", "", forged_session, 403},
        {"POST", "/delete/Home", "", expired_session, 403},
        {"POST", "/delete/Home", "", signed_in_without_token, 403},
        {"POST", "/edit/New", "text=x&base=&message=&author=", anonymous, 403},
        {"PUT", "/api/page/Home", "x", anonymous, 401},
        {"PUT", "/api/page/Home", "x", forged_session, 401},
        {"PUT", "/api/page/Home", "x", expired_session, 401},
        {"PUT", "/api/page/Home", "x", wrong_password, 401},
        {"PUT", "/api/page/Home", "x", signed_in_cross_site, 403},
        {"DELETE", "/api/page/Home", "", anonymous, 401},
        {"DELETE", "/api/page/Home", "", forged_session, 401},
        {"DELETE", "/api/page/Home", "", expired_session, 401},
        {"DELETE", "/api/page/Home", "", wrong_password, 401},
        {"DELETE", "/api/page/Home", "", signed_in_cross_site, 403},
        {"PUT", "/api/page/New", "x", wrong_password, 401},
    };
    std::string before = state();
    for (const row &r : rows) {
        httplib::Headers headers;
        std::string form = r.body;
        switch (r.as) {
        case anonymous:
            headers = {{"Cookie", cookies}};
            form += "&token=" + token;
            break;
        case forged_session:
            headers = {{"Cookie", forged}};
            form += "&token=" + token;
            break;
        case expired_session:
            headers = {{"Cookie", expired.cookies}};
            form += "&token=" + expired.token;
            break;
        case wrong_password:
            headers = {{"Authorization", basic("ann", "wrong horse")}};
            break;
        case signed_in_without_token:
            headers = {{"Cookie", ann.cookies}};
            break;
        case signed_in_cross_site:
            headers = {{"Cookie", ann.cookies}, {"Sec-Fetch-Site", "cross-site"}};
            break;
        }
        httplib::Request req;
        req.method = r.method;
        req.path = r.path;
        req.headers = headers;
        req.body = r.method == std::string("POST") ? form : r.body;
        req.set_header("Content-Type", r.method == std::string("POST") ? "application/x-www-form-urlencoded"
                                                                        : "text/plain");
        auto res = http->send(req);
        ASSERT_TRUE(res) << r.method << " " << r.path;
        EXPECT_EQ(res->status, r.status) << r.method << " " << r.path << " as " << r.as;
        EXPECT_EQ(state(), before) << r.method << " " << r.path << " as " << r.as;
    }
}

TEST_F(team_wiki, MarkupInTextsTitlesSummariesAuthorsAndParametersStaysText)
{
    // Signed in, so the editor and the delete page are shown too.
    browser ann = sign_in("ann", ann_password);
    std::string evil_title = "%22%3E%3Cscript%3Ealert(12)%3C%2Fscript%3E";
    struct row {
        std::string path;
        int status;
    } rows[] = {
        {"/wiki/Evil", 200},
        {"/wiki/" + evil_title, 200},
        {"/edit/Evil", 200},
        {"/edit/" + evil_title, 200},
        {"/history/Evil", 200},
        {"/history/" + evil_title, 200},
        {"/recent", 200},
        {"/pages", 200},
        {"/pages?prefix=%3Cscript%3E", 200},
        {"/search?q=%3Cscript%3Ealert", 200},
        {"/search?q=%22%3E%3Cimg+src%3Dx+onerror%3Dalert(1)%3E", 200},
        {"/wiki/Home?rev=%3Cscript%3Ealert(1)%3C%2Fscript%3E", 404},
        {"/wiki/Home?rev=%22%3E%3Cimg%20src=x%20onerror=alert(1)%3E", 400},
        {"/diff/Home?from=%3Cscript%3E&to=HEAD", 404},
        {"/diff/Evil?from=HEAD~3&to=HEAD", 200},
        {"/wiki/%3Cscript%3Ealert(1)%3C%2Fscript%3E", 404},
        {"/delete/" + evil_title, 200},
    };
    std::string before = state();
    for (const row &r : rows) {
        auto res = http->Get(r.path, {{"Cookie", ann.cookies}});
        ASSERT_TRUE(res) << r.path;
        EXPECT_EQ(res->status, r.status) << r.path;
        expect_inert(r.path, res->body);
    }
    // The API hands the raw text back as plain text, never as HTML.
    auto raw = http->Get("/api/page/Evil");
    EXPECT_EQ(raw->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(raw->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(state(), before);
}

TEST_F(team_wiki, PathTricksReachNoFileOutsideThePages)
{
    browser ann = sign_in("ann", ann_password);
    fixture::write_file(tmp.path + "/secret", "secret\n");
    httplib::Headers api = {{"Authorization", basic("ann", ann_password)}};
    struct row {
        const char *method;
        std::string path;
        int status;
    } rows[] = {
        {"GET", "/wiki/..%2f..%2fsecret", 400},
        {"GET", "/wiki/%2e%2e/%2e%2e/secret", 400},
        {"GET", "/wiki/%2E%2E%2F%2E%2E%2Fsecret", 400},
        {"GET", "/wiki/..%5c..%5csecret", 400},
        {"GET", "/wiki/Home%5c..%5c..%5c..%5csecret", 400},
        {"GET", "/wiki/%252e%252e%252f%252e%252e%252fsecret", 404},
        {"GET", "/wiki/%c0%ae%c0%ae%2f%c0%ae%c0%ae%2fsecret", 400},
        {"GET", "/wiki/%e0%80%ae%e0%80%ae/secret", 400},
        {"GET", "/wiki/Home%00.png", 400},
        {"GET", "/wiki/Home%00", 400},
        // A leading separator makes no absolute path: the page "etc/passwd".
        {"GET", "/wiki//etc/passwd", 404},
        {"GET", "/wiki/%2fetc%2fpasswd", 404},
        {"GET", "/wiki/Home?rev=--output=" + tmp.path + "/out", 400},
        {"GET", "/diff/Home?from=--output=" + tmp.path + "/out&to=HEAD", 400},
        {"GET", "/api/page/..%2f..%2fsecret", 400},
        {"GET", "/api/page/%2e%2e%5csecret", 400},
        {"GET", "/api/history/..%2fx", 400},
        {"PUT", "/api/page/..%2f..%2fsecret", 400},
        {"PUT", "/api/page/%2e%2e%2fescape", 400},
        {"PUT", "/api/page/a%2f..%2f..%2fescape", 400},
        {"PUT", "/api/page/%2fabsolute", 204},   // the page "absolute", inside pages/
        {"PUT", "/api/page/hidden%2f", 400},     // would write pages/hidden/.wiki
        {"PUT", "/api/page/C:%5cabsolute", 204},  // a page like any other, inside pages/
        {"DELETE", "/api/page/..%2f..%2fsecret", 400},
        {"DELETE", "/api/page/Home%00", 400},
    };
    for (const row &r : rows) {
        std::string before = state();
        httplib::Request req;
        req.method = r.method;
        req.path = r.path;
        req.headers = api;
        if (std::string(r.method) == "PUT")
            req.body = "overwritten";
        auto res = http->send(req);
        ASSERT_TRUE(res) << r.method << " " << r.path;
        EXPECT_EQ(res->status, r.status) << r.method << " " << r.path << ": " << res->body;
        if (r.status >= 400) {
            EXPECT_EQ(state(), before) << r.method << " " << r.path;
        }
    }
    EXPECT_EQ(fixture::read_file(tmp.path + "/secret"), "secret\n");
    EXPECT_FALSE(fixture::exists(tmp.path + "/out"));
    EXPECT_FALSE(fixture::exists(tmp.path + "/escape"));
    EXPECT_FALSE(fixture::exists(root + "/escape"));
    (void)ann;
}

int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the server closed the connection within `seconds`.
bool closed_within(int fd, int seconds)
{
    timeval limit{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char c;
    ssize_t n;
    while ((n = recv(fd, &c, 1, 0)) > 0 || (n < 0 && errno == EINTR)) {
    }
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The head of a response as it came over the wire: httplib's client
// decodes percent escapes in header values, which would hide what the
// server really sent.
std::string raw_head(int port, const std::string &method, const std::string &path, const std::string &cookies,
                     const std::string &body)
{
    int fd = connect_to(port);
    if (fd < 0)
        return "";
    // A GET carries no body: one the server leaves unread would make its
    // close a reset, which may discard the answer before it is read.
    std::string sent = method == "GET" ? "" : body;
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Cookie: " + cookies + "\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                          "Content-Length: " + std::to_string(sent.size()) + "\r\n\r\n" + sent;
    (void)!write(fd, request.data(), request.size());
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string response;
    char chunk[4096];
    ssize_t n;
    // The git runs of the server in this process send SIGCHLD.
    while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            response.append(chunk, static_cast<size_t>(n));
    close(fd);
    return response.substr(0, response.find("\r\n\r\n") + 2);
}

// One header's value in a raw head, or "".
std::string raw_header(const std::string &head, const std::string &name)
{
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

TEST_F(team_wiki, NoHeaderCanBeInjectedThroughARedirect)
{
    browser ann = sign_in("ann", ann_password);
    std::string before = state();
    struct row {
        std::string method, path;
        int status;
        std::string location;
    } rows[] = {
        {"POST", "/edit/A%0d%0aSet-Cookie:%20evil=1", 400, ""},
        {"POST", "/edit/A%0aLocation:%20http://evil.example/", 400, ""},
        {"POST", "/rollback/A%0d%0aX-Evil:%201", 400, ""},
        {"POST", "/delete/A%0d%0aX-Evil:%201", 400, ""},
        {"GET", "/wiki/A%0d%0aX-Evil:%201", 400, ""},
        {"GET", "/login?next=%0d%0aSet-Cookie:%20evil=1", 303, "/"},
        {"GET", "/login?next=/wiki/A%0d%0aSet-Cookie:%20evil=1", 303, "/"},
        {"GET", "/login?next=//evil.example/", 303, "/"},
    };
    for (const row &r : rows) {
        std::string head = raw_head(server->port, r.method, r.path, ann.cookies, "text=x&base=&rev=HEAD&token=" + ann.token);
        std::string what = r.method + " " + r.path;
        EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(r.status) + " ")) << what << "\n" << head;
        EXPECT_EQ(raw_header(head, "Location"), r.location) << what;
        EXPECT_FALSE(has(head, "\r\nX-Evil") || has(head, "evil=1") || has(head, "evil.example")) << what << "\n" << head;
    }
    EXPECT_EQ(state(), before);

    // A title with every character a redirect could trip on is saved, and
    // its redirect is one percent-encoded path on this server.
    std::string odd = "Odd%20%22title%22%20%3C%3E%20%3F%23%25%20%C3%A9";
    std::string head = raw_head(server->port, "POST", "/edit/" + odd, ann.cookies, "text=odd&base=&token=" + ann.token);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 303 ")) << head;
    EXPECT_EQ(raw_header(head, "Location"), "/wiki/" + odd);

    // Sign-in sends people only to a path of this server.
    for (const char *next : {"//evil.example/", "http://evil.example/", "/\r\nX-Evil:1", "\\evil.example",
                             "/\\evil.example"}) {
        auto page = http->Get("/login");
        std::string jar = cookie_line(*page, "");
        std::string form = "name=bo&password=battery%20staple&token=" + token_of(page->body) + "&next=" +
                           httplib::detail::encode_query_param(next);
        head = raw_head(server->port, "POST", "/login", jar, form);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 303 ")) << next << "\n" << head;
        EXPECT_EQ(raw_header(head, "Location"), "/") << next;
    }
}

TEST_F(team_wiki, BodiesOverTheLimitAreRefused)
{
    browser ann = sign_in("ann", ann_password);
    std::string before = state();
    std::string big(64 * 1024 + 1, 'x');
    httplib::MultipartFormDataItems form = {{"text", big, "", ""}, {"base", "", "", ""},
                                            {"token", ann.token, "", ""}};
    auto res = http->Post("/edit/Home", {{"Cookie", ann.cookies}}, form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    res = http->Put("/api/page/Home", {{"Authorization", basic("ann", ann_password)}}, big, "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    // Far over: refused by the server before the body is read in full.
    res = http->Put("/api/page/Home", {{"Authorization", basic("ann", ann_password)}},
                    std::string(8 << 20, 'y'), "text/plain");
    EXPECT_TRUE(!res || res->status == 413);
    EXPECT_EQ(state(), before);
}

TEST_F(team_wiki, SlowAndIdleClientsNeitherStopOthersNorKeepTheirWorkers)
{
    // Many more idle connections than the 4 workers, and one slow request
    // per worker, trickling a header a byte a time.
    std::vector<int> idle, slow;
    for (int i = 0; i < 64; i++)
        idle.push_back(connect_to(server->port));
    for (int i = 0; i < 4; i++) {
        slow.push_back(connect_to(server->port));
        ASSERT_EQ(write(slow.back(), "G", 1), 1);
    }
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        const std::string request = "ET /wiki/Home HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        for (size_t i = 0; trickling && i < 200; i++) {
            for (int fd : slow)
                (void)!write(fd, i < request.size() ? &request[i] : "a", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // Others are served meanwhile, though every worker may be taken at first.
    auto start = std::chrono::steady_clock::now();
    int served = 0;
    for (int i = 0; i < 5; i++) {
        auto other = client();
        auto res = other->Get("/wiki/Home");
        served += res && res->status == 200;
    }
    EXPECT_EQ(served, 5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    // Every idle and slow connection is closed by the server in bounded time.
    for (int fd : idle)
        EXPECT_TRUE(closed_within(fd, 10));
    for (int fd : slow)
        EXPECT_TRUE(closed_within(fd, 10));
    trickling = false;
    trickle.join();
    for (int fd : idle)
        close(fd);
    for (int fd : slow)
        close(fd);
    // And the workers are back: many requests at once all get through.
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 16; i++)
        clients.emplace_back([&] {
            auto c = client();
            auto res = c->Get("/pages");
            ok += res && res->status == 200;
        });
    for (auto &t : clients)
        t.join();
    EXPECT_EQ(ok, 16);
}

TEST_F(team_wiki, SignInGivesAFreshSessionAndSlowsGuessing)
{
    // A session id planted before sign-in is not the one after it.
    std::string planted = "lorvan_session=" + std::string(64, 'b') + "; " + cookies;
    httplib::Params form = {{"name", "ann"}, {"password", ann_password}, {"token", token}, {"next", "/"}};
    auto res = http->Post("/login", {{"Cookie", planted}}, form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    std::string session, new_token;
    for (size_t i = 0, n = res->get_header_value_count("Set-Cookie"); i < n; i++) {
        std::string set = res->get_header_value("Set-Cookie", i);
        if (set.starts_with("lorvan_session="))
            session = set;
        if (set.starts_with("lorvan_token="))
            new_token = set.substr(13, 64);
    }
    EXPECT_TRUE(std::regex_match(session, std::regex("lorvan_session=[0-9a-f]{64}; Path=/; HttpOnly; "
                                                     "SameSite=Strict; Max-Age=43200")))
        << session;
    EXPECT_FALSE(has(session, std::string(64, 'b')));
    EXPECT_EQ(new_token.size(), 64u);
    EXPECT_NE(new_token, token) << "the form token is renewed at sign-in";

    // Wrong passwords: the same answer for a known and an unknown name,
    // then, after five for ann from this client, 429 without a check, even
    // for the right password. The wait is long enough that a slow password
    // check on a loaded machine cannot outlast it.
    {
        std::lock_guard<std::mutex> hold(server->access.by_client_and_account.guard);
        server->access.by_client_and_account.rule.first_delay = std::chrono::seconds(60);
    }
    for (const char *name : {"ann", "nobody", "ann", "ann", "ann", "ann"}) {
        httplib::Params wrong = {{"name", name}, {"password", "wrong horse"}, {"token", token}};
        auto refused = http->Post("/login", {{"Cookie", cookies}}, wrong);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403) << name;
        EXPECT_TRUE(has(refused->body, "The name or the password is wrong.")) << name;
    }
    auto slowed = http->Post("/login", {{"Cookie", cookies}}, form);
    ASSERT_TRUE(slowed);
    EXPECT_EQ(slowed->status, 429);
    EXPECT_EQ(slowed->get_header_value("Retry-After"), "60");
    EXPECT_FALSE(slowed->has_header("Set-Cookie") && has(slowed->get_header_value("Set-Cookie"), "lorvan_session"));
    auto api = http->Get("/api/pages", {{"Authorization", basic("ann", ann_password)}});
    EXPECT_EQ(api->status, 429);
    // Another client is not held up by this one's failures: the stranger
    // cannot lock ann out, nor is bo slowed on this client.
    auto elsewhere = client();
    elsewhere->set_interface("127.0.0.2");
    auto other_page = elsewhere->Get("/login");
    ASSERT_TRUE(other_page);
    httplib::Params from_elsewhere = {{"name", "ann"}, {"password", ann_password},
                                      {"token", token_of(other_page->body)}};
    auto signed_in = elsewhere->Post("/login", {{"Cookie", cookie_line(*other_page, "")}}, from_elsewhere);
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->status, 303);
    EXPECT_EQ(http->Get("/api/pages", {{"Authorization", basic("bo", "battery staple")}})->status, 200);

    // Behind TLS the cookies are also Secure.
    TearDown();
    server.reset();
    serve_options options;
    options.wiki_dir = root;
    options.port = 0;
    options.access.secure_cookies = true;
    std::string error;
    server = server_start(options, "", &error);
    ASSERT_TRUE(server) << error;
    http = client();
    auto page = http->Get("/login");
    EXPECT_TRUE(has(page->get_header_value("Set-Cookie"), "; Secure")) << page->get_header_value("Set-Cookie");
    cookies = cookie_line(*page, "");
    httplib::Params again = {{"name", "ann"}, {"password", ann_password}, {"token", token_of(page->body)}};
    res = http->Post("/login", {{"Cookie", cookies}}, again);
    ASSERT_EQ(res->status, 303);
    for (size_t i = 0, n = res->get_header_value_count("Set-Cookie"); i < n; i++)
        EXPECT_TRUE(has(res->get_header_value("Set-Cookie", i), "; Secure"));
}

TEST_F(team_wiki, ASignedInPersonsChangesCarryTheirAccount)
{
    browser ann = sign_in("ann", ann_password);
    std::string base = git(root, "rev-parse HEAD").substr(0, 40);
    httplib::MultipartFormDataItems form = {{"text", "by ann", "", ""}, {"base", base, "", ""},
                                            {"author", "Bo <bo@example.org>", "", ""}, {"token", ann.token, "", ""}};
    auto res = http->Post("/edit/Notes", {{"Cookie", ann.cookies}}, form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(git(root, "log -1 --format=%an%x09%ae"), "ann\tann@example.org\n");

    res = http->Put("/api/page/Notes", {{"Authorization", basic("bo", "battery staple")},
                                        {"X-Lorvan-Author", "ann <ann@example.org>"}},
                    "by bo", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_LT(res->status, 300);
    EXPECT_EQ(git(root, "log -1 --format=%an"), "bo\n");

    // The session works for the API too; the history shows who did what.
    res = http->Get("/api/history/Notes", {{"Cookie", ann.cookies}});
    EXPECT_EQ(res->status, 200);
    auto history = http->Get("/history/Notes");
    EXPECT_TRUE(has(history->body, ">bo<")) << history->body;
    EXPECT_TRUE(has(history->body, ">ann<"));
}

TEST_F(team_wiki, SignOutAndRemovedAccountsEndSessions)
{
    browser ann = sign_in("ann", ann_password);
    browser bo = sign_in("bo", "battery staple");
    auto page = http->Get("/edit/Home", {{"Cookie", ann.cookies}});
    EXPECT_EQ(page->status, 200);
    EXPECT_TRUE(has(page->body, "ann")) << "the header names who is signed in";

    // Sign-out is a form with the token: another site cannot sign anyone out.
    auto res = http->Post("/logout", {{"Cookie", ann.cookies}}, httplib::Params{});
    EXPECT_EQ(res->status, 403);
    res = http->Post("/logout", {{"Cookie", ann.cookies}}, httplib::Params{{"token", ann.token}});
    EXPECT_EQ(res->status, 303);
    auto after = http->Get("/edit/Home", {{"Cookie", ann.cookies}});
    EXPECT_EQ(after->status, 303) << "the old cookie no longer signs anyone in";

    // `lorvan user rm` on the running server's file ends Bo's session.
    EXPECT_EQ(http->Get("/edit/Home", {{"Cookie", bo.cookies}})->status, 200);
    std::vector<account> accounts;
    std::string error;
    ASSERT_TRUE(read_accounts(root + "/meta/users", &accounts, &error));
    std::erase_if(accounts, [](const account &a) { return a.name == "bo"; });
    ASSERT_TRUE(write_accounts(root + "/meta/users", accounts, &error));
    EXPECT_EQ(http->Get("/edit/Home", {{"Cookie", bo.cookies}})->status, 303);
    EXPECT_EQ(http->Get("/api/pages", {{"Authorization", basic("bo", "battery staple")}})->status, 401);

    // So does a new password (`lorvan user passwd`) for Ann's new session.
    ann = sign_in("ann", ann_password);
    EXPECT_EQ(http->Get("/edit/Home", {{"Cookie", ann.cookies}})->status, 200);
    ASSERT_TRUE(read_accounts(root + "/meta/users", &accounts, &error));
    ASSERT_TRUE(hash_password("a new password", &accounts[0].hash));
    ASSERT_TRUE(write_accounts(root + "/meta/users", accounts, &error));
    EXPECT_EQ(http->Get("/edit/Home", {{"Cookie", ann.cookies}})->status, 303);
}

TEST_F(team_wiki, AccessModes)
{
    struct row {
        const char *mode;
        std::string path;
        int status;
        std::string location;
    } rows[] = {
        {"login-to-edit", "/wiki/Home", 200, ""},
        {"login-to-edit", "/api/pages", 200, ""},
        {"login-to-edit", "/edit/Home", 303, "/login?next=%2Fedit%2FHome"},
        {"private", "/wiki/Home", 303, "/login?next=%2Fwiki%2FHome"},
        {"private", "/", 303, "/login?next=%2F"},
        {"private", "/search?q=x", 303, "/login?next=%2Fsearch%3Fq%3Dx"},
        {"private", "/recent", 303, "/login?next=%2Frecent"},
        {"private", "/api/pages", 401, ""},
        {"private", "/api/page/Home", 401, ""},
        {"private", "/login", 200, ""},
        {"private", "/style.css", 200, ""},
        {"open", "/edit/Home", 200, ""},
    };
    for (const row &r : rows) {
        start(r.mode);
        auto res = http->Get(r.path);
        ASSERT_TRUE(res) << r.mode << " " << r.path;
        EXPECT_EQ(res->status, r.status) << r.mode << " " << r.path;
        EXPECT_EQ(raw_header(raw_head(server->port, "GET", r.path, "", ""), "Location"), r.location)
            << r.mode << " " << r.path;
        if (r.status == 401) {
            EXPECT_TRUE(has(res->get_header_value("WWW-Authenticate"), "Basic"));
        }
    }
    start("private");
    browser ann = sign_in("ann", ann_password);
    EXPECT_EQ(http->Get("/wiki/Home", {{"Cookie", ann.cookies}})->status, 200);
    EXPECT_EQ(http->Get("/api/pages", {{"Authorization", basic("ann", ann_password)}})->status, 200);
}

TEST_F(team_wiki, TheModeFollowsTheAccountsAndOpenStaysOnLoopback)
{
    // The decision is made before anything listens, so the network
    // addresses here are never bound.
    auto mode_of = [&](const std::string &mode, const std::string &host, bool allow, std::string *error) {
        access_settings settings;
        settings.mode = mode;
        settings.allow_open_network = allow;
        access_state state;
        std::vector<std::string> warnings;
        if (!start_access(state, settings, root, host, error, &warnings))
            return std::string("refused");
        return std::string(access_mode_name(state.mode));
    };
    std::string error;
    EXPECT_EQ(mode_of("", "127.0.0.1", false, &error), "login-to-edit") << error;
    EXPECT_EQ(mode_of("", "0.0.0.0", false, &error), "login-to-edit") << error;
    EXPECT_EQ(mode_of("open", "0.0.0.0", false, &error), "refused");
    EXPECT_TRUE(has(error, "--allow-open-network")) << error;
    EXPECT_EQ(mode_of("open", "0.0.0.0", true, &error), "open") << error;
    EXPECT_EQ(mode_of("open", "::1", false, &error), "open") << error;
    EXPECT_EQ(mode_of("sideways", "127.0.0.1", false, &error), "refused");
    EXPECT_EQ(error, "--access takes open, login-to-edit or private, not sideways");
    ASSERT_EQ(unlink((root + "/meta/users").c_str()), 0);
    EXPECT_EQ(mode_of("", "127.0.0.1", false, &error), "open") << error;
    EXPECT_EQ(mode_of("", "0.0.0.0", false, &error), "refused");
}

// --- the connection model: slow, idle, busy and flooding clients -----------

// Sends all of `data`, false when the server has closed.
bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// What the server sends on fd until it closes or is silent for `seconds`.
std::string receive(int fd, int seconds)
{
    std::string got;
    char chunk[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, seconds * 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return got;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return got;
        got.append(chunk, static_cast<size_t>(n));
        // One whole response is enough when the connection stays open.
        size_t head = got.find("\r\n\r\n");
        std::smatch m;
        std::string head_text = got.substr(0, head);
        if (head != std::string::npos &&
            std::regex_search(head_text, m, std::regex("\r\nContent-Length: ([0-9]+)", std::regex::icase)) &&
            got.size() >= head + 4 + std::stoul(m[1]))
            return got;
    }
}

int status_of(const std::string &response)
{
    return response.starts_with("HTTP/1.1 ") && response.size() >= 12 ? std::stoi(response.substr(9, 3)) : 0;
}

// A normal visitor on a connection of its own: the status and the time it
// took.
std::pair<int, std::chrono::milliseconds> visit(int port, const std::string &path = "/wiki/Home")
{
    auto start = std::chrono::steady_clock::now();
    int fd = connect_to(port);
    int status = 0;
    if (fd >= 0 && send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n"))
        status = status_of(receive(fd, 10));
    if (fd >= 0)
        close(fd);
    return {status, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// The same connections from the test, opened at once and closed at the end.
struct sockets {
    std::vector<int> fds;
    ~sockets()
    {
        for (int fd : fds)
            close(fd);
    }
};

TEST_F(team_wiki, SlowlorisClientsWaitOnTheLoopAndAreClosedAfterTheHeaderTime)
{
    // 300 connections, each sending a header a byte at a time, far more
    // than the 4 threads of the pool.
    sockets slow;
    for (int i = 0; i < 300; i++) {
        slow.fds.push_back(connect_to(server->port));
        ASSERT_GE(slow.fds.back(), 0);
    }
    const std::string header = "GET /wiki/Home HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    auto began = std::chrono::steady_clock::now();
    for (size_t i = 0; i < 8; i++) {
        for (int fd : slow.fds)
            send_all(fd, header.substr(i, 1));
        auto [status, took] = visit(server->port);
        EXPECT_EQ(status, 200);
        EXPECT_LT(took, std::chrono::seconds(2)) << "visit " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The header time here is the one-second --timeout: every slow client
    // is closed soon after it, though it still sends.
    for (int fd : slow.fds)
        EXPECT_TRUE(closed_within(fd, 5));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
}

TEST_F(team_wiki, AnIdleKeepAliveCrowdHoldsNothingAndIsClosedAfterTheIdleTime)
{
    // 300 connections that each make one request, then keep the
    // connection open and say nothing more.
    sockets idle;
    std::string request = "GET /style.css HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port) + "\r\n\r\n";
    for (int i = 0; i < 300; i++) {
        idle.fds.push_back(connect_to(server->port));
        ASSERT_TRUE(send_all(idle.fds.back(), request));
    }
    for (int fd : idle.fds)
        ASSERT_EQ(status_of(receive(fd, 10)), 200);
    auto [status, took] = visit(server->port);
    EXPECT_EQ(status, 200);
    EXPECT_LT(took, std::chrono::seconds(2));
    for (int fd : idle.fds)
        EXPECT_TRUE(closed_within(fd, 5));
}

TEST_F(team_wiki, KeepAliveHogsDoNotKeepANewVisitorWaiting)
{
    // 24 connections, each asking for a page again as soon as it has its
    // answer, for two seconds, with 4 threads in the pool.
    std::atomic<bool> going{true};
    std::atomic<int> answered{0};
    std::vector<std::thread> hogs;
    int port = server->port;
    for (int i = 0; i < 24; i++)
        hogs.emplace_back([&, port] {
            int fd = connect_to(port);
            std::string request = "GET /wiki/Home HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
            while (going && send_all(fd, request) && status_of(receive(fd, 10)) == 200)
                answered++;
            close(fd);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 5; i++) {
        auto [status, took] = visit(port);
        EXPECT_EQ(status, 200);
        waits.push_back(took);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    going = false;
    for (auto &t : hogs)
        t.join();
    EXPECT_GT(answered, 24);
    for (auto took : waits)
        EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(team_wiki, AHeaderFloodGets431AndTheConnectionCloses)
{
    struct row {
        const char *what;
        std::string line;   // sent again and again after the request line
        int lines;
    } rows[] = {
        {"8 KB lines", "X-Flood: " + std::string(8192, 'a') + "\r\n", 1000},
        {"many short lines", "X-Flood: a\r\n", 1000},
    };
    for (const row &r : rows) {
        int fd = connect_to(server->port);
        ASSERT_GE(fd, 0);
        send_all(fd, "GET /wiki/Home HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        // The server answers and closes long before the flood ends: at most
        // 16 KiB or 100 lines of it are taken.
        size_t sent = 0;
        for (int i = 0; i < r.lines && send_all(fd, r.line); i++)
            sent += r.line.size();
        std::string answer = receive(fd, 5);
        EXPECT_EQ(status_of(answer), 431) << r.what << ": " << answer.substr(0, 200);
        EXPECT_TRUE(closed_within(fd, 5)) << r.what;
        close(fd);
    }
    // Up to the limits, a request is served.
    int fd = connect_to(server->port);
    std::string fields;
    for (int i = 0; i < 90; i++)
        fields += "X-Field-" + std::to_string(i) + ": " + std::string(100, 'b') + "\r\n";
    send_all(fd, "GET /wiki/Home HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + fields + "\r\n");
    EXPECT_EQ(status_of(receive(fd, 10)), 200);
    close(fd);
}

// What the server sends until it closes the connection, within `seconds`;
// *closed says whether it did.
std::string until_closed(int fd, int seconds, bool *closed)
{
    std::string got;
    char chunk[4096];
    *closed = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, 200);
        if (ready <= 0)
            continue;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *closed = n == 0 || errno == ECONNRESET;
            break;
        }
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

// The framing cases of RFC 9112 (sections 3.2 and 6): a body is read only
// where its end is beyond doubt; anything a proxy in front could read
// another way gets 400, saves nothing and closes the connection, so no
// part of it is ever taken as the next request.
TEST_F(team_wiki, FramingThatCouldBeReadTwoWaysGets400AndCloses)
{
    const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
    const std::string host = "Host: 127.0.0.1\r\n";
    struct row {
        const char *what;
        std::string version, fields, body;
        int status;
    } rows[] = {
        {"an unknown coding beside a length", "1.1", host + "Transfer-Encoding: xchunked\r\nContent-Length: 3\r\n", "abc", 400},
        {"chunked, then another coding", "1.1", host + "Transfer-Encoding: chunked, identity\r\n", chunks, 400},
        {"another coding, then chunked", "1.1", host + "Transfer-Encoding: gzip, chunked\r\n", chunks, 400},
        {"an unknown coding alone", "1.1", host + "Transfer-Encoding: identity\r\n", "abc", 400},
        {"chunked twice over two fields", "1.1", host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         chunks, 400},
        {"chunked with a length", "1.1", host + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", chunks, 400},
        {"a length with chunked", "1.1", host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", chunks, 400},
        {"chunked with parameters", "1.1", host + "Transfer-Encoding: chunked;q=1\r\n", chunks, 400},
        {"a transfer coding in HTTP/1.0", "1.0", host + "Transfer-Encoding: chunked\r\n", chunks, 400},
        {"two lengths that differ", "1.1", host + "Content-Length: 3\r\nContent-Length: 4\r\n", "abcd", 400},
        {"two equal lengths", "1.1", host + "Content-Length: 3\r\nContent-Length: 3\r\n", "abc", 400},
        {"a list of lengths", "1.1", host + "Content-Length: 3, 3\r\n", "abc", 400},
        {"a signed length", "1.1", host + "Content-Length: +3\r\n", "abc", 400},
        {"a length that is no number", "1.1", host + "Content-Length: 3a\r\n", "abc", 400},
        {"a chunk size that is no number", "1.1", host + "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n", 400},
        {"a blank before the colon", "1.1", host + "Content-Length : 3\r\n", "abc", 400},
        {"a folded field", "1.1", host + "X-Note: a\r\n b\r\nContent-Length: 3\r\n", "abc", 400},
        {"two Hosts", "1.1", host + "Host: evil.example\r\nContent-Length: 3\r\n", "abc", 400},
        {"no Host in HTTP/1.1 (a name not this server's)", "1.1", "Content-Length: 3\r\n", "abc", 421},
        // The forms that are read, and the request after them too.
        {"a length", "1.1", host + "Content-Length: 3\r\n", "abc", 204},
        {"chunked", "1.1", host + "Transfer-Encoding: chunked\r\n", "4\r\nabcd\r\n0\r\n\r\n", 204},
        {"Chunked in capitals, an empty element", "1.1", host + "Transfer-Encoding: , Chunked\r\n",
         "2\r\nab\r\n0\r\n\r\n", 204},
    };
    const std::string next = "GET /wiki/Home HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string before = state();
        int fd = connect_to(server->port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "PUT /api/page/Frame HTTP/" + r.version + "\r\nAuthorization: " +
                                     basic("ann", ann_password) + "\r\n" + r.fields + "\r\n" + r.body + next));
        shutdown(fd, SHUT_WR);
        bool closed = false;
        std::string answer = until_closed(fd, 10, &closed);
        close(fd);
        EXPECT_TRUE(closed);
        ASSERT_TRUE(answer.starts_with("HTTP/1.")) << answer;
        EXPECT_EQ(std::stoi(answer.substr(9, 3)), r.status) << answer.substr(0, 300);
        size_t responses = 0;
        for (size_t at = answer.find("HTTP/1."); at != std::string::npos; at = answer.find("\r\nHTTP/1.", at + 1))
            responses++;
        if (r.status >= 400) {
            EXPECT_EQ(responses, 1u) << answer;
            EXPECT_EQ(state(), before);
        } else {
            EXPECT_EQ(responses, 2u) << answer;
            EXPECT_TRUE(has(answer, "\r\n\r\nHTTP/1.1 200 ")) << answer;
        }
    }
    EXPECT_EQ(git(root, "show HEAD:pages/Frame.wiki"), "ab");
    EXPECT_EQ(git(root, "log --format=%s -3 -- pages/Frame.wiki"), "Update Frame\nUpdate Frame\nUpdate Frame\n");
}

// What may not be written is refused from the head, before any body is
// read and without 100 Continue; a body that stops coming is closed after
// the time without progress, whatever length it declared.
TEST_F(team_wiki, BodiesAreJudgedByTheirHeadAndClosedWhenTheyStall)
{
    browser ann = sign_in("ann", ann_password);
    const std::string length = "Content-Length: 10000000\r\nExpect: 100-continue\r\n";
    struct row {
        const char *what;
        std::string head;
        int status;
    } rows[] = {
        {"a stranger's form", "POST /edit/Home HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length, 403},
        {"a stranger's upload", "POST /files HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length, 403},
        {"a stranger's API write", "PUT /api/page/Home HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length, 401},
        {"a form from another site", "POST /edit/Home HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n"
                                     "Cookie: " + ann.cookies + "\r\n" + length, 403},
    };
    for (const row &r : rows) {
        int fd = connect_to(server->port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, r.head + "\r\n"));
        std::string answer = receive(fd, 5);
        EXPECT_EQ(status_of(answer), r.status) << r.what << ": " << answer.substr(0, 200);
        EXPECT_FALSE(has(answer, "100 Continue")) << r.what;
        close(fd);
    }
    // Anyone may send the text of a form up to its limit, though only the
    // owner of a form token gets it saved: without the token's cookie the
    // head says so at once.
    start("open");
    int fd = connect_to(server->port);
    send_all(fd, "POST /edit/Home HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length + "\r\n");
    EXPECT_EQ(status_of(receive(fd, 5)), 403);
    close(fd);

    // Signed in, a body that stops after its first bytes is closed after
    // --timeout (1 s here) without progress, not after its declared size's
    // time; one that keeps coming, slowly, is taken whole.
    start("login-to-edit");
    fd = connect_to(server->port);
    auto began = std::chrono::steady_clock::now();
    send_all(fd, "PUT /api/page/Stalled HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + basic("ann", ann_password) +
                     "\r\nContent-Length: 60000\r\n\r\nfirst bytes");
    EXPECT_TRUE(closed_within(fd, 5));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    close(fd);
    fd = connect_to(server->port);
    std::string text(6000, 'x');
    send_all(fd, "PUT /api/page/Slow HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: " +
                     basic("ann", ann_password) + "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n");
    for (size_t at = 0; at < text.size(); at += 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        send_all(fd, text.substr(at, 1000));
    }
    EXPECT_EQ(status_of(receive(fd, 10)), 204);
    close(fd);
    EXPECT_EQ(git(root, "show HEAD:pages/Slow.wiki"), text);
}

// A large answer read slowly arrives whole: the time without progress is
// what counts, not the whole transfer's.
TEST_F(team_wiki, ASlowReaderGetsALargeFileWhole)
{
    lorvan_handle *wiki = lorvan_open(root.c_str());
    std::string bytes(3 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>(i * 7919 % 251);
    ASSERT_EQ(lorvan_save_file(wiki, "big.bin", bytes.data(), bytes.size(), nullptr, nullptr), 0);
    lorvan_close(wiki);
    int fd = connect_to(server->port);
    int small = 16 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_all(fd, "GET /files/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // About 640 KiB a second: some 5 s for the whole, five times --timeout.
    std::string got;
    char chunk[32 * 1024];
    auto began = std::chrono::steady_clock::now();
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(chunk, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (std::chrono::steady_clock::now() - began > std::chrono::seconds(30))
            break;
    }
    close(fd);
    EXPECT_GT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(status_of(got), 200);
    EXPECT_TRUE(got.compare(body + 4, std::string::npos, bytes) == 0) << "got " << got.size() - body - 4 << " bytes";
}

TEST_F(team_wiki, WhatFollowsARefusalIsDroppedForTwoSecondsAtMost)
{
    // After a 413 the server takes what the client still sends for a
    // moment, so that the client can read its answer; a client that then
    // says nothing, or sends without end, is closed all the same.
    std::string head = "PUT /api/page/Home HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                       basic("ann", ann_password) + "\r\nContent-Length: 100000000\r\n\r\n";
    for (bool keeps_sending : {false, true}) {
        int fd = connect_to(server->port);
        ASSERT_GE(fd, 0);
        timeval stuck{10, 0};  // a send the server never takes fails, not hangs
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stuck, sizeof stuck);
        ASSERT_TRUE(send_all(fd, head));
        EXPECT_EQ(status_of(receive(fd, 5)), 413) << keeps_sending;
        auto began = std::chrono::steady_clock::now();
        std::string chunk(64 * 1024, 'z');
        // The server has shut its side at once; only a send can tell when
        // it closes the whole connection.
        if (!keeps_sending)
            std::this_thread::sleep_for(std::chrono::seconds(3));
        bool open = true;
        while (open && std::chrono::steady_clock::now() - began < std::chrono::seconds(10)) {
            open = send_all(fd, chunk);
            if (!keeps_sending)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_FALSE(open) << keeps_sending;
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8)) << keeps_sending;
        close(fd);
    }
}

TEST_F(team_wiki, ConnectionsOverTheLimitsCloseTheLongestWaitingFirst)
{
    start("login-to-edit", "127.0.0.1", false, [](serve_options &o) {
        o.limits.max_per_client = 8;
        o.limits.max_connections = 12;
        o.timeout_seconds = 30;
    });
    // Eight idle connections from this address fill its share; the next
    // visitor is served and the oldest of them goes.
    sockets idle;
    for (int i = 0; i < 8; i++) {
        idle.fds.push_back(connect_to(server->port));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto [status, took] = visit(server->port);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(closed_within(idle.fds.front(), 2));
    for (size_t i = 1; i < idle.fds.size(); i++) {
        pollfd p{idle.fds[i], POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "connection " << i << " was left alone";
    }
    // Connections in the middle of a body count too: eight stalled
    // uploads from the visitor's own address (as behind a proxy) leave
    // room for it, the oldest of them closed first.
    idle.fds.clear();
    start("login-to-edit", "127.0.0.1", false, [](serve_options &o) {
        o.limits.max_per_client = 8;
        o.timeout_seconds = 30;
    });
    std::string head = "PUT /api/page/Stalled HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                       basic("ann", ann_password) + "\r\nContent-Length: 60000\r\n\r\nsome";
    sockets stalled;
    for (int i = 0; i < 8; i++) {
        stalled.fds.push_back(connect_to(server->port));
        send_all(stalled.fds.back(), head);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto [after, waited] = visit(server->port);
    EXPECT_EQ(after, 200);
    EXPECT_TRUE(closed_within(stalled.fds.front(), 2));
    for (size_t i = 2; i < stalled.fds.size(); i++) {
        pollfd p{stalled.fds[i], POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "upload " << i << " was left alone: " << receive(stalled.fds[i], 1);
    }
}

TEST_F(team_wiki, AReboundHostNameChangesNothingInAnyMode)
{
    // A page at http://attacker.example:PORT/ whose name now resolves to
    // 127.0.0.1 sends what its own origin allows.
    for (const char *mode : {"open", "login-to-edit"}) {
        start(mode);
        std::string before = state();
        std::string port = std::to_string(server->port);
        httplib::Headers rebound = {{"Host", "attacker.example:" + port},
                                    {"Origin", "http://attacker.example:" + port}};
        auto client = this->client();
        auto put = client->Put("/api/page/Home", rebound, "defaced", "text/plain");
        ASSERT_TRUE(put);
        EXPECT_EQ(put->status, 421) << mode;
        auto del = client->Delete("/api/page/Home", rebound);
        ASSERT_TRUE(del);
        EXPECT_EQ(del->status, 421) << mode;
        auto read = client->Get("/api/page/Home", rebound);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->status, 421) << mode;
        EXPECT_EQ(state(), before) << mode;
    }
    // The names that are this server's.
    start("open", "127.0.0.1", false, [](serve_options &o) { o.host_names = {"wiki.example.org"}; });
    std::string port = std::to_string(server->port);
    struct row {
        std::string host;
        int status;
    } rows[] = {
        {"127.0.0.1:" + port, 200},   {"localhost:" + port, 200},       {"LOCALHOST:" + port, 200},
        {"[::1]:" + port, 200},       {"127.0.0.1", 200},               {"wiki.example.org", 200},
        {"wiki.example.org:443", 200}, {"127.0.0.1:1" + port, 421},     {"localhost.attacker.example:" + port, 421},
        {"attacker.example", 421},    {"127.0.0.2:" + port, 421},       {"", 421},
        {"127.0.0.1:" + port + "x", 421},
    };
    for (const row &r : rows) {
        int fd = connect_to(server->port);
        send_all(fd, "GET /wiki/Home HTTP/1.1\r\n" + (r.host.empty() ? std::string() : "Host: " + r.host + "\r\n") +
                         "Connection: close\r\n\r\n");
        EXPECT_EQ(status_of(receive(fd, 10)), r.status) << r.host;
        close(fd);
    }
}

TEST_F(team_wiki, TheSmallerHolesAreClosed)
{
    browser ann = sign_in("ann", ann_password);
    // The API takes a text of any content type up to --max-page-bytes.
    std::string text(20000, 'w');
    auto res = http->Put("/api/page/Form", {{"Authorization", basic("ann", ann_password)}}, text,
                         "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(git(root, "show HEAD:pages/Form.wiki"), text);

    // A body on a GET is refused from its header, before any byte of it.
    int fd = connect_to(server->port);
    send_all(fd, "GET /wiki/Home HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12000000\r\n\r\n");
    std::string answer = receive(fd, 5);
    EXPECT_EQ(status_of(answer), 400);
    EXPECT_TRUE(has(answer, "takes no body")) << answer.substr(0, 300);
    close(fd);

    // The form token of a signed-in person belongs to the session: a
    // token cookie planted by someone else, and a form carrying it, are
    // refused.
    std::string planted(64, 'c');
    std::string before = state();
    res = http->Post("/edit/Home", {{"Cookie", ann.cookies + "; lorvan_token=" + planted}},
                     "token=" + planted + "&base=&text=planted", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(state(), before);
    // Another session's token does not pass either.
    browser bo = sign_in("bo", "battery staple");
    EXPECT_NE(bo.token, ann.token);
    res = http->Post("/edit/Home", {{"Cookie", ann.cookies}}, "token=" + bo.token + "&base=&text=crossed",
                     "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(state(), before);

    // The remembered author's cookie is HttpOnly and SameSite=Strict, and
    // Secure behind TLS.
    for (bool secure : {false, true}) {
        start("open", "127.0.0.1", false, [secure](serve_options &o) { o.access.secure_cookies = secure; });
        res = http->Post(secure ? "/edit/Signed2" : "/edit/Signed1", {{"Cookie", cookies}},
                         "token=" + token + "&base=&author=Carol&text=signed", "application/x-www-form-urlencoded");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 303);
        std::string author_cookie;
        for (size_t i = 0, n = res->get_header_value_count("Set-Cookie"); i < n; i++)
            if (res->get_header_value("Set-Cookie", i).starts_with("lorvan_author="))
                author_cookie = res->get_header_value("Set-Cookie", i);
        EXPECT_TRUE(has(author_cookie, "; HttpOnly")) << author_cookie;
        EXPECT_TRUE(has(author_cookie, "; SameSite=Strict")) << author_cookie;
        EXPECT_EQ(has(author_cookie, "; Secure"), secure) << author_cookie;
    }
}

} // namespace
