// The web host's writes and history beside the library's own calls, one
// after another ROUNDS times, each reported as its mean:
//   - a save through PUT /api/page (no check), through the editor's form
//     (with its base, as a browser sends it) and through lorvan_save_page;
//   - GET /history/Home beside lorvan_get_history_json on the same wiki.
//
//   lorvan_web_timing WIKI PORT ROUNDS [history]
// prints one line per measurement: name, mean milliseconds.
#include <lorvan.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Runs the steps one after another, ROUNDS times, so that a change in the
// machine's load falls on all of them alike; returns each one's mean in
// milliseconds. A step's prepare, if any, is not timed.
struct step {
    std::function<void()> prepare;
    std::function<void()> run;
};

std::vector<double> interleaved_means(int rounds, const std::vector<step> &steps)
{
    std::vector<double> total(steps.size(), 0.0);
    for (int i = 0; i < rounds; i++)
        for (size_t k = 0; k < steps.size(); k++) {
            if (steps[k].prepare)
                steps[k].prepare();
            auto start = clock_type::now();
            steps[k].run();
            total[k] += std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
        }
    for (double &t : total)
        t /= rounds;
    return total;
}

void fail(const char *what)
{
    fprintf(stderr, "lorvan_web_timing: %s\n", what);
    exit(1);
}

std::string text_for(int i)
{
    return "A page saved by the benchmark, round " + std::to_string(i) + ".\n";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: lorvan_web_timing WIKI PORT ROUNDS [history]\n");
        return 2;
    }
    const char *root = argv[1];
    int port = atoi(argv[2]);
    int rounds = atoi(argv[3]);
    bool history = argc > 4 && std::string(argv[4]) == "history";
    lorvan_handle *wiki = lorvan_open(root);
    if (wiki == nullptr)
        fail(lorvan_last_error());
    httplib::Client http("127.0.0.1", port);
    http.set_keep_alive(true);
    http.set_tcp_nodelay(true);
    http.set_read_timeout(60, 0);

    if (history) {
        std::vector<double> means = interleaved_means(
            rounds, {{{}, [&] {
                          if (lorvan_get_history_json(wiki, "Home")[0] != '[')
                              fail("history failed");
                      }},
                     {{}, [&] {
                          auto res = http.Get("/history/Home");
                          if (!res || res->status != 200)
                              fail("GET /history/Home failed");
                      }}});
        printf("history_library %.3f\nhistory_http %.3f\n", means[0], means[1]);
        lorvan_close(wiki);
        return 0;
    }

    // A session for the form: its token, and the base of each editor.
    auto editor = http.Get("/edit/Bench");
    std::smatch m;
    std::string set_cookie = editor ? editor->get_header_value("Set-Cookie") : "";
    if (!std::regex_search(set_cookie, m, std::regex("lorvan_token=([0-9a-f]{64})")))
        fail("no token");
    std::string token = m[1];
    httplib::Headers session = {{"Cookie", "lorvan_token=" + token}};
    std::string base;
    int serial = 0;
    std::vector<double> means = interleaved_means(
        rounds,
        {{{}, [&] {
              if (lorvan_save_page(wiki, "Bench", text_for(serial++).c_str(), nullptr, nullptr) != 0)
                  fail(lorvan_last_error());
          }},
         {{}, [&] {
              auto res = http.Put("/api/page/Bench", text_for(serial++), "text/plain");
              if (!res || res->status != 204)
                  fail("PUT failed");
          }},
         {[&] {
              // What the editor carries: the latest commit when it opened.
              auto res = http.Get("/api/page/Bench");
              std::string etag = res ? res->get_header_value("ETag") : "";
              base = etag.size() > 2 ? etag.substr(1, etag.size() - 2) : "";
          },
          [&] {
              httplib::MultipartFormDataItems items = {{"text", text_for(serial++), "", ""},
                                                       {"base", base, "", ""},
                                                       {"message", "", "", ""},
                                                       {"author", "", "", ""},
                                                       {"token", token, "", ""}};
              auto res = http.Post("/edit/Bench", session, items);
              if (!res || res->status != 303)
                  fail("form save failed");
          }}});
    printf("save_library %.3f\nsave_put %.3f\nsave_form %.3f\n", means[0], means[1], means[2]);
    lorvan_close(wiki);
    return 0;
}
