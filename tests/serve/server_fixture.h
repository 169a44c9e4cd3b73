// What the HTTP tests of the web host share: a temporary wiki, a server on
// it listening on loopback at a port the system picks, and a client of it.
#ifndef LORVAN_TESTS_SERVER_FIXTURE_H
#define LORVAN_TESTS_SERVER_FIXTURE_H

#include "../fixture.h"

#include "server.h"

#include <httplib.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>

namespace server_fixture {

// An Authorization header of HTTP Basic for the name and password.
inline std::string basic(const std::string &name, const std::string &password)
{
    std::string pair = name + ":" + password;
    std::string encoded(sodium_base64_ENCODED_LEN(pair.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char *>(pair.data()),
                      pair.size(), sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(strlen(encoded.c_str()));
    return "Basic " + encoded;
}

inline bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Each test derives its own fixture from this one: its SetUp saves its
// pages, then calls start() with the options it wants.
struct served_wiki : ::testing::Test {
    fixture::temp_dir tmp;
    std::string root;
    std::unique_ptr<server_context> server;
    std::unique_ptr<httplib::Client> http;

    served_wiki() : root(tmp.path + "/wiki") {}
    void TearDown() override
    {
        http.reset();
        if (server)
            server_stop(*server);
    }

    // A server on the wiki at a port the system picks, with few threads and
    // a short timeout; tests change what they need.
    serve_options options() const
    {
        serve_options o;
        o.wiki_dir = root;
        o.port = 0;
        o.threads = 4;
        o.timeout_seconds = 2;
        // The tests' wikis are small: their index is ready before the
        // server listens, however slow the machine.
        o.index_wait_ms = 60000;
        return o;
    }
    // Starts a server with the options, stopping one already running, and
    // makes http a client of it.
    void start_server(const serve_options &o, const std::string &warning = {}, int read_seconds = 10)
    {
        http.reset();
        if (server)
            server_stop(*server);
        std::string error;
        server = server_start(o, warning, &error);
        ASSERT_TRUE(server) << error;
        http = client(read_seconds);
    }
    // Another client of the server, as a second browser.
    std::unique_ptr<httplib::Client> client(int read_seconds = 10) const
    {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", server->port);
        c->set_url_encode(false);
        c->set_read_timeout(read_seconds, 0);
        return c;
    }
    // The form token of the session that a GET of path begins; the test
    // fails when the answer sets none.
    std::string begin_session(const std::string &path)
    {
        auto res = http->Get(path);
        std::string token = res ? token_cookie(*res) : std::string();
        if (token.empty())
            ADD_FAILURE() << "GET " << path << " began no session";
        return token;
    }
    // The form token of the session the response began ("" when it set no
    // token cookie).
    static std::string token_cookie(const httplib::Response &res)
    {
        std::smatch m;
        std::string set_cookie = res.get_header_value("Set-Cookie");
        if (!std::regex_search(set_cookie, m, std::regex("lorvan_token=([0-9a-f]{64})")))
            return {};
        return m[1];
    }
};

} // namespace server_fixture

#endif
