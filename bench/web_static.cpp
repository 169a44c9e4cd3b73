// The floor of the web benchmarks: the same core as `lorvan serve` (its
// transport, event loop, limits and headers, and a pool of threads that
// runs each handler) answering every GET with a fixed text read once from
// a file, so that the ratio of the two shows what rendering and the
// library cost.
//
//   lorvan_web_static FILE [THREADS]   prints "Serving FILE at http://127.0.0.1:PORT/"
#include "transport.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

struct pool {
    std::mutex guard;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: lorvan_web_static FILE [THREADS]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    size_t threads = argc == 3 ? strtoul(argv[2], nullptr, 10)
                               : std::max<size_t>(8, 2 * std::thread::hardware_concurrency());

    pool workers;
    std::vector<std::thread> running;
    for (size_t i = 0; i < threads; i++)
        running.emplace_back([&workers] {
            for (;;) {
                std::unique_lock<std::mutex> hold(workers.guard);
                workers.wake.wait(hold, [&] { return !workers.jobs.empty(); });
                auto job = std::move(workers.jobs.front());
                workers.jobs.pop_front();
                hold.unlock();
                job();
            }
        });

    transport_settings settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    settings.every_response = {
        {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "same-origin"},
    };
    settings.admit = [](const http_request &, http_response *) { return admission{}; };
    settings.refuse = [](int status, const http_request &, http_response *res) { res->status = status; };
    settings.handle = [&text](const http_request &, http_response &res) {
        res.set_content(text, "text/html; charset=utf-8");
    };
    settings.offload = [&workers](std::function<void()> job, bool) {
        {
            std::lock_guard<std::mutex> hold(workers.guard);
            workers.jobs.push_back(std::move(job));
        }
        workers.wake.notify_one();
    };
    int port = 0;
    std::string error;
    transport *t = transport_start(settings, &port, &error);
    if (t == nullptr) {
        fprintf(stderr, "lorvan_web_static: %s\n", error.c_str());
        return 1;
    }
    printf("Serving %s at http://127.0.0.1:%d/\n", argv[1], port);
    fflush(stdout);
    for (std::thread &thread : running)
        thread.join();
    return 0;
}
