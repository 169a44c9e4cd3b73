// What /metrics counts, in Prometheus's text format: requests by route
// group and status, their latency, saves, merges, conflicts and sign-ins.
// The gauges (locks, index, replica lag, memory) are read when asked.
#ifndef LORVAN_SERVE_METRICS_H
#define LORVAN_SERVE_METRICS_H

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

// Upper bounds of the latency histogram's buckets, in seconds.
inline constexpr std::array<double, 11> latency_buckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                           0.1,   0.25,   0.5,   1,    2.5};

struct latency_histogram {
    std::array<uint64_t, latency_buckets.size()> below{};  // counts per bucket, not cumulative
    uint64_t count = 0;
    double sum = 0;
};

struct server_metrics {
    std::mutex guard;
    std::map<std::pair<std::string, int>, uint64_t> requests;  // (group, status)
    std::map<std::string, latency_histogram> latency;         // by group
    std::atomic<uint64_t> saves{0}, merges{0}, conflicts{0};
    std::atomic<uint64_t> sign_ins{0}, sign_in_failures{0}, sign_ins_throttled{0};
};

// The route group of a request: its row's path ("/wiki/", "/api/page/"),
// "other" for none. Bounded by the route table, so labels stay few.
void metrics_request(server_metrics &m, const std::string &group, int status, double seconds);

// The counters and histograms as Prometheus text (without gauges).
std::string metrics_counters_text(server_metrics &m);

// One gauge's lines: "# HELP", "# TYPE" and its value.
std::string metrics_gauge(const std::string &name, const std::string &help, double value);

// The process's resident memory in bytes (from /proc/self/statm), 0 when
// unknown.
double resident_memory_bytes();

#endif
