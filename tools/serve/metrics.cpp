#include "metrics.h"

#include <cstdio>
#include <unistd.h>

namespace {

std::string number(double value)
{
    char text[64];
    snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// A label value as the text format wants it: \\, \" and \n escaped.
std::string label(const std::string &value)
{
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string counter(const char *name, const char *help, uint64_t value)
{
    return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " counter\n" + name + " " +
           std::to_string(value) + "\n";
}

} // namespace

void metrics_request(server_metrics &m, const std::string &group, int status, double seconds)
{
    std::lock_guard hold(m.guard);
    m.requests[{group, status}]++;
    latency_histogram &h = m.latency[group];
    size_t bucket = 0;
    while (bucket < latency_buckets.size() && seconds > latency_buckets[bucket])
        bucket++;
    if (bucket < latency_buckets.size())
        h.below[bucket]++;
    h.count++;
    h.sum += seconds;
}

std::string metrics_counters_text(server_metrics &m)
{
    std::string out;
    {
        std::lock_guard hold(m.guard);
        out += "# HELP lorvan_http_requests_total Requests answered, by route group and status.\n"
               "# TYPE lorvan_http_requests_total counter\n";
        for (const auto &[key, count] : m.requests)
            out += "lorvan_http_requests_total{group=\"" + label(key.first) + "\",status=\"" +
                   std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
        out += "# HELP lorvan_http_request_duration_seconds Time from a request's head to its answer.\n"
               "# TYPE lorvan_http_request_duration_seconds histogram\n";
        for (const auto &[group, h] : m.latency) {
            uint64_t cumulative = 0;
            std::string prefix = "lorvan_http_request_duration_seconds";
            for (size_t i = 0; i < latency_buckets.size(); i++) {
                cumulative += h.below[i];
                out += prefix + "_bucket{group=\"" + label(group) + "\",le=\"" + number(latency_buckets[i]) + "\"} " +
                       std::to_string(cumulative) + "\n";
            }
            out += prefix + "_bucket{group=\"" + label(group) + "\",le=\"+Inf\"} " + std::to_string(h.count) + "\n";
            out += prefix + "_sum{group=\"" + label(group) + "\"} " + number(h.sum) + "\n";
            out += prefix + "_count{group=\"" + label(group) + "\"} " + std::to_string(h.count) + "\n";
        }
    }
    out += counter("lorvan_saves_total", "Changes committed: saves, renames, deletions, uploads.", m.saves);
    out += counter("lorvan_save_merges_total", "Saves merged with a change made meanwhile.", m.merges);
    out += counter("lorvan_save_conflicts_total", "Saves refused for a conflict with a change made meanwhile.",
                   m.conflicts);
    out += counter("lorvan_sign_ins_total", "Sign-ins with a password that succeeded.", m.sign_ins);
    out += counter("lorvan_sign_in_failures_total", "Sign-ins with a wrong name or password.", m.sign_in_failures);
    out += counter("lorvan_sign_ins_throttled_total", "Sign-ins refused unchecked, for too many failures.",
                   m.sign_ins_throttled);
    return out;
}

std::string metrics_gauge(const std::string &name, const std::string &help, double value)
{
    return "# HELP " + name + " " + help + "\n# TYPE " + name + " gauge\n" + name + " " + number(value) + "\n";
}

double resident_memory_bytes()
{
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return 0;
    long pages = 0, resident = 0;
    int read = fscanf(statm, "%ld %ld", &pages, &resident);
    fclose(statm);
    return read == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) : 0;
}
