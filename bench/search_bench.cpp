// The search index and the heavy views on a large wiki (bench/search.sh
// makes it with search_wiki.py):
//   - the index on its own: built from nothing, opened again, caught up
//     after one commit made elsewhere, updated after a save, and searched;
//   - `lorvan serve` over HTTP: search latency at one connection and
//     throughput at 16, the resident size before, at the peak of and after
//     bursts of 64 simultaneous searches and 16 simultaneous histories of
//     the busy page, and that history page beside the `git log` it needs.
//
//   lorvan_search_bench LORVAN_COMMAND WIKI [SECONDS]
//
// Prints Markdown tables. The wiki gets a few commits of its own.
#include "index.h"
#include "process.h"

#include <httplib.h>
#include <lorvan.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

const char *const words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                             "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa",
                             "quebec", "romeo", "sierra", "tango", "uniform", "victor", "whiskey", "xray"};

double ms_since(steady::time_point start)
{
    return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// The queries: a page's serial (one hit), two words (most pages), a prefix,
// and words that match nothing.
struct query_kind {
    const char *label;
    std::string (*make)(int i);
};
const query_kind queries[] = {
    {"one page (s0NNNN)", [](int i) { return "s0" + std::to_string(1000 + (i * 37) % 8000); }},
    {"two common words", [](int i) { return std::string(words[i % 24]) + "+" + words[(i / 24 + i + 1) % 24]; }},
    {"a prefix (3 letters)", [](int i) { return std::string(words[i % 24]).substr(0, 3); }},
    {"no match", [](int i) { return "nothing" + std::to_string(i) + "+matches"; }},
    {"a phrase of two common words",
     [](int i) { return "%22" + std::string(words[i % 24]) + "+" + words[(i / 24 + i + 1) % 24] + "%22"; }},
    {"a common word, another excluded",
     [](int i) { return std::string(words[i % 24]) + "+-" + words[(i / 24 + i + 1) % 24]; }},
    // A letter no word has second: no page matches, and the suggestion is
    // the word.
    {"a misspelt word (a suggestion)", [](int i) {
         std::string_view word = words[i % 24];
         return std::string(word.substr(0, 1)) + "z" + std::string(word.substr(1));
     }},
};

// A query as the URL writes it, for the index: '+' a space, %22 a quote.
std::string unquoted(std::string_view query)
{
    std::string out;
    for (size_t at = 0; at < query.size(); at++) {
        if (query.substr(at, 3) == "%22") {
            out += '"';
            at += 2;
        } else {
            out += query[at] == '+' ? ' ' : query[at];
        }
    }
    return out;
}

long resident_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

struct server_process {
    pid_t pid = -1;
    int port = 0;
};

server_process start_server(const std::string &command, const std::string &wiki)
{
    int out[2];
    if (pipe(out) != 0)
        std::exit(1);
    server_process s;
    s.pid = fork();
    if (s.pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(command.c_str(), command.c_str(), "--wiki", wiki.c_str(), "serve", "--listen", "127.0.0.1:0",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(out[0]);
    // "Serving DIR at http://HOST:PORT/ (access: ...)": the port ends the address.
    size_t address = line.find("http://");
    size_t slash = address == std::string::npos ? std::string::npos : line.find('/', address + 7);
    size_t colon = slash == std::string::npos ? std::string::npos : line.rfind(':', slash);
    if (colon == std::string::npos || colon < address + 7) {
        std::fprintf(stderr, "the server did not start: %s\n", line.c_str());
        std::exit(1);
    }
    s.port = std::atoi(line.c_str() + colon + 1);
    return s;
}

// Samples the server's resident size while `body` runs; returns the peak.
template <typename F> long peak_during(pid_t pid, F body)
{
    std::atomic<bool> done{false};
    std::atomic<long> peak{resident_kb(pid)};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), resident_kb(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    body();
    done = true;
    sampler.join();
    return std::max(peak.load(), resident_kb(pid));
}

// `n` clients at once, each sending one GET of path(i); waits for all.
template <typename F> void burst(int port, int n, F path)
{
    std::vector<std::thread> clients;
    std::atomic<int> ready{0};
    for (int i = 0; i < n; i++)
        clients.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", port);
            client.set_url_encode(false);
            client.set_read_timeout(300, 0);
            ready++;
            while (ready < n)
                std::this_thread::yield();
            auto res = client.Get(path(i));
            if (!res || res->status != 200)
                std::fprintf(stderr, "burst: %s answered %d\n", path(i).c_str(), res ? res->status : -1);
        });
    for (std::thread &t : clients)
        t.join();
}

void index_figures(const std::string &root)
{
    lorvan_handle *wiki = lorvan_open(root.c_str());
    std::string error;
    for (const char *suffix : {"", "-wal", "-shm"})
        unlink((root + "/" + index_file + suffix).c_str());
    auto start = steady::now();
    page_index *index = index_open(root, wiki, &error);
    double built = ms_since(start);
    if (index == nullptr) {
        std::fprintf(stderr, "index: %s\n", error.c_str());
        std::exit(1);
    }
    index_close(index);
    start = steady::now();
    index = index_open(root, wiki, &error);
    double reopened = ms_since(start);

    std::vector<double> catch_up, update;
    lorvan_handle *other = lorvan_open(root.c_str());
    for (int i = 0; i < 20; i++) {
        std::string text = "Changed elsewhere, round " + std::to_string(i) + " zebra.\n";
        lorvan_save_page(other, "Page-00042", text.c_str(), nullptr, nullptr);
        start = steady::now();
        index_catch_up(*index, wiki, &error);
        catch_up.push_back(ms_since(start));
    }
    // 50 saves of one page, each followed by the index's update, timed.
    auto timed_updates = [&](const std::string &words) {
        std::vector<double> times;
        for (int i = 0; i < 50; i++) {
            std::string text = "Saved, round " + std::to_string(i) + " " + words + " [[Home]].\n";
            lorvan_save_page(wiki, "Page-00043", text.c_str(), nullptr, nullptr);
            auto began = steady::now();
            index_update_pages(*index, wiki, {"Page-00043"});
            times.push_back(ms_since(began));
        }
        return times;
    };
    update = timed_updates("okapi");
    lorvan_close(other);
    struct stat st;
    stat((root + "/" + index_file).c_str(), &st);
    std::printf("## The index of %zu pages (%.1f MB on disk)\n\n", index_search(*index, "home", 0, 1).total,
                static_cast<double>(st.st_size) / 1e6);
    std::printf("| step | time (ms) |\n|---|---|\n");
    std::printf("| built from nothing | %.0f |\n", built);
    std::printf("| opened again, nothing to catch up (start) | %.1f |\n", reopened);
    std::printf("| caught up after one commit made elsewhere (median of 20; p90) | %.2f (%.2f) |\n",
                percentile(catch_up, 0.5), percentile(catch_up, 0.9));
    std::printf("| updated after a save through the server (median of 50; p90) | %.3f (%.3f) |\n",
                percentile(update, 0.5), percentile(update, 0.9));

    // First after a change (a save empties what searches keep), then the
    // same query again.
    std::printf("\n| query, in the index alone | hits | first after a change: p50 (ms) | p99 (ms) | again: p50 (ms) | p99 (ms) |\n"
                "|---|---|---|---|---|---|\n");
    for (const query_kind &q : queries) {
        std::vector<double> first, again;
        size_t hits = 0;
        for (int i = 0; i < 400; i++) {
            std::string query = unquoted(q.make(i));
            index_update_pages(*index, wiki, {"Page-00043"});
            start = steady::now();
            hits += index_search(*index, query, 0, 50).total;
            first.push_back(ms_since(start));
            start = steady::now();
            index_search(*index, query, 0, 50);
            again.push_back(ms_since(start));
        }
        std::printf("| %s | %zu | %.3f | %.3f | %.3f | %.3f |\n", q.label, hits / 400, percentile(first, 0.5),
                    percentile(first, 0.99), percentile(again, 0.5), percentile(again, 0.99));
    }

    // A save with the words of the searches above in memory, which it
    // brings up to date; then two common words that no search has read
    // since the index opened, each pair in a freshly opened index.
    std::vector<double> update_kept = timed_updates("alpha bravo okapi"), unread;
    for (int i = 0; i < 12; i++) {
        index_close(index);
        index = index_open(root, wiki, &error);
        std::string query = std::string(words[2 * i]) + " " + words[2 * i + 1];
        start = steady::now();
        index_search(*index, query, 0, 50);
        unread.push_back(ms_since(start));
    }
    std::printf("\n| | p50 (ms) | p90 (ms) |\n|---|---|---|\n");
    std::printf("| updated after a save, the words searched above in memory (50 saves) | %.3f | %.3f |\n",
                percentile(update_kept, 0.5), percentile(update_kept, 0.9));
    std::printf("| two common words no search has read yet (12 pairs) | %.3f | %.3f |\n", percentile(unread, 0.5),
                percentile(unread, 0.9));
    std::printf("\n");
    index_close(index);
    lorvan_close(wiki);
}

void server_figures(const std::string &command, const std::string &root, double seconds)
{
    server_process server = start_server(command, root);
    long started = resident_kb(server.pid);
    {
        httplib::Client warm("127.0.0.1", server.port);
        warm.Get("/search?q=alpha");
        warm.Get("/history/Busy");
    }
    long before = resident_kb(server.pid);

    std::printf("## Search through `lorvan serve` (50 results a page)\n\n");
    std::printf("| query | p50 at 1 connection (ms) | p99 (ms) | searches/s at 16 connections | p50 at 16 (ms) |\n"
                "|---|---|---|---|---|\n");
    for (const query_kind &q : queries) {
        httplib::Client client("127.0.0.1", server.port);
        client.set_url_encode(false);
        client.set_keep_alive(true);
        std::vector<double> one;
        for (int i = 0; i < 500; i++) {
            auto start = steady::now();
            client.Get("/search?q=" + q.make(i));
            one.push_back(ms_since(start));
        }
        std::vector<std::vector<double>> each(16);
        std::atomic<long> done{0};
        auto until = steady::now() + std::chrono::duration<double>(seconds);
        auto began = steady::now();
        std::vector<std::thread> clients;
        for (int c = 0; c < 16; c++)
            clients.emplace_back([&, c] {
                httplib::Client mine("127.0.0.1", server.port);
                mine.set_url_encode(false);
                mine.set_keep_alive(true);
                for (int i = c * 100000; steady::now() < until; i++) {
                    auto start = steady::now();
                    auto res = mine.Get("/search?q=" + q.make(i));
                    if (res && res->status == 200) {
                        each[c].push_back(ms_since(start));
                        done++;
                    }
                }
            });
        for (std::thread &t : clients)
            t.join();
        double elapsed = ms_since(began) / 1000;
        std::vector<double> all;
        for (auto &part : each)
            all.insert(all.end(), part.begin(), part.end());
        std::printf("| %s | %.3f | %.3f | %.0f | %.3f |\n", q.label, percentile(one, 0.5), percentile(one, 0.99),
                    static_cast<double>(done) / elapsed, percentile(all, 0.5));
    }

    std::printf("\n## Resident size of the server (MB)\n\n| burst | at start | before | peak | after 1 s | after / before |\n"
                "|---|---|---|---|---|---|\n");
    auto report = [&](const char *label, long peak) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        long after = resident_kb(server.pid);
        std::printf("| %s | %.1f | %.1f | %.1f | %.1f | %.2f |\n", label, started / 1024.0, before / 1024.0,
                    peak / 1024.0, after / 1024.0, static_cast<double>(after) / static_cast<double>(before));
    };
    before = resident_kb(server.pid);
    long peak = peak_during(server.pid, [&] {
        for (int round = 0; round < 5; round++)
            burst(server.port, 64, [round](int i) { return "/search?q=" + queries[1].make(round * 64 + i); });
    });
    report("64 simultaneous searches of two common words, 5 times", peak);
    before = resident_kb(server.pid);
    peak = peak_during(server.pid, [&] {
        for (int round = 0; round < 3; round++)
            burst(server.port, 16, [](int) { return std::string("/history/Busy"); });
    });
    report("16 simultaneous histories of Busy, 3 times", peak);
    before = resident_kb(server.pid);
    peak = peak_during(server.pid, [&] {
        burst(server.port, 16, [](int i) { return "/history/Busy?page=" + std::to_string(1 + i % 3); });
        burst(server.port, 16, [](int i) { return "/diff/Busy?from=HEAD~" + std::to_string(i + 20) + "&to=HEAD"; });
    });
    report("16 histories and 16 different diffs", peak);

    // The history page beside the git runs it needs: first after HEAD
    // moved (the server keeps a history until then), then again.
    std::vector<double> page, again, log, follow;
    httplib::Client client("127.0.0.1", server.port);
    client.set_read_timeout(300, 0);
    lorvan_handle *wiki = lorvan_open(root.c_str());
    for (int i = 0; i < 5; i++) {
        std::string text = "Moved HEAD, round " + std::to_string(i) + ".\n";
        lorvan_save_page(wiki, "Page-00044", text.c_str(), nullptr, nullptr);
        auto start = steady::now();
        client.Get("/history/Busy");
        page.push_back(ms_since(start));
        start = steady::now();
        client.Get("/history/Busy?page=2");
        again.push_back(ms_since(start));
        start = steady::now();
        run_git_in(root, {"log", "--format=format:%H%x1f%an%x1f%ad%x1f%s", "--date=iso", "--", "pages/Busy.wiki"});
        log.push_back(ms_since(start));
        start = steady::now();
        run_git_in(root, {"log", "--follow", "--name-status", "--format=format:%H%x1f%an%x1f%ad%x1f%s", "--date=iso", "--",
                          "pages/Busy.wiki"});
        follow.push_back(ms_since(start));
    }
    lorvan_close(wiki);
    std::string count = run_git_in(root, {"rev-list", "--count", "HEAD", "--", "pages/Busy.wiki"}).output;
    count.erase(count.find_last_not_of('\n') + 1);
    double first = percentile(page, 0.5);
    std::printf("\n## The history page of Busy (%s commits), median of 5\n\n| | time (ms) | the page / this |\n|---|---|---|\n",
                count.c_str());
    std::printf("| GET /history/Busy, first after HEAD moved | %.1f | |\n", first);
    std::printf("| GET /history/Busy?page=2 just after (kept) | %.1f | |\n", percentile(again, 0.5));
    std::printf("| git log of the page alone | %.1f | %.2f |\n", percentile(log, 0.5), first / percentile(log, 0.5));
    std::printf("| git log --follow --name-status (the library's first run) | %.1f | %.2f |\n", percentile(follow, 0.5),
                first / percentile(follow, 0.5));
    kill(server.pid, SIGTERM);
    waitpid(server.pid, nullptr, 0);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: lorvan_search_bench LORVAN_COMMAND WIKI [SECONDS]\n");
        return 2;
    }
    double seconds = argc > 3 ? std::atof(argv[3]) : 5;
    index_figures(argv[2]);
    server_figures(argv[1], argv[2], seconds);
    return 0;
}
