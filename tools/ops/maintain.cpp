#include "maintain.h"

#include "process.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Settings written by maintenance. Of those measured for a save on a wiki of
// 10,000 pages (bench/large_wiki.cpp, docs/performance.md), none helped
// measurably; these two make sure git reads the graph and its filters even
// where a global configuration turned them off. Opening leaves them alone.
struct setting {
    const char *key;
    const char *value;
};
const setting measured_settings[] = {
    {"core.commitGraph", "true"},
    {"commitGraph.readChangedPaths", "true"},
};

// Bits per path in the changed-path filters (git's default is 10). A wiki's
// commit changes one page, so its filter holds two paths ("pages" and the
// page) in 3 bytes, and git's double hashing over so few bits makes about
// one commit in 150 a false "maybe", each costing a diff of a directory of
// thousands of pages. At 48 bits a path that falls a hundredfold: the history
// of a rarely edited page on a wiki of 10,000 pages takes 0.01 s instead of
// 0.6 s, for 12 bytes a commit (bench/large_wiki.cpp, docs/performance.md).
// git takes the size only from this variable of its own test suite and
// records it in the graph; a git that ignored it would write its default
// filters, which answer the same, only slower.
const char filter_bits_per_path[] = "GIT_TEST_BLOOM_SETTINGS_BITS_PER_ENTRY=48";

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Held for the length of a run, so two runs on one wiki (a person's and the
// server's, say) never overlap. flock is released by the kernel if we die.
struct maintain_lock {
    int fd = -1;
    int open_error = 0;
    bool held = false;
    explicit maintain_lock(const std::string &root)
    {
        std::string path = root + "/.git/lorvan-maintain.lock";
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            open_error = errno;
        else
            held = flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~maintain_lock()
    {
        if (fd >= 0)
            close(fd);
    }
    maintain_lock(const maintain_lock &) = delete;
    maintain_lock &operator=(const maintain_lock &) = delete;
};

std::string config_value(const std::string &root, const std::string &key)
{
    process_result got = run_git_in(root, {"config", "--get", key});
    return got.ok() ? first_line(got.output) : std::string();
}

long config_number(const std::string &root, const std::string &key, long fallback)
{
    process_result got = run_git_in(root, {"config", "--int", "--get", key});
    if (!got.ok())
        return fallback;
    return strtol(got.output.c_str(), nullptr, 10);
}

std::string git_failure(const process_result &run)
{
    std::string text = !run.errors.empty() ? run.errors : run.error;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return "git failed (exit " + std::to_string(run.status) + "): " + text;
}

bool is_hex_name(const char *name, size_t length)
{
    if (strlen(name) != length)
        return false;
    for (size_t i = 0; i < length; i++)
        if (!isxdigit(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// gc --auto's own estimate: the loose objects in objects/17, times 256.
long loose_objects_in_17(const std::string &root)
{
    DIR *dir = opendir((root + "/.git/objects/17").c_str());
    if (dir == nullptr)
        return 0;
    long count = 0;
    while (dirent *entry = readdir(dir))
        if (is_hex_name(entry->d_name, 38) || is_hex_name(entry->d_name, 62))
            count++;
    closedir(dir);
    return count;
}

// Packs that gc --auto counts: those without a .keep file.
long unkept_packs(const std::string &root)
{
    std::string pack_dir = root + "/.git/objects/pack/";
    DIR *dir = opendir(pack_dir.c_str());
    if (dir == nullptr)
        return 0;
    long count = 0;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".pack") != 0)
            continue;
        std::string keep = pack_dir + name.substr(0, name.size() - 5) + ".keep";
        if (access(keep.c_str(), F_OK) != 0)
            count++;
    }
    closedir(dir);
    return count;
}

maintain_step pack_step(const std::string &root, bool dry_run)
{
    maintain_step step{"pack", "", 0, false};
    auto start = clock_type::now();
    long gc_auto = config_number(root, "gc.auto", 6700);
    long pack_limit = config_number(root, "gc.autoPackLimit", 50);
    long in_17 = loose_objects_in_17(root);
    long packs = unkept_packs(root);
    bool too_many_loose = gc_auto > 0 && in_17 > (gc_auto + 255) / 256;
    bool too_many_packs = gc_auto > 0 && pack_limit > 0 && packs > pack_limit;
    std::string counts = "about " + std::to_string(in_17 * 256) + " loose objects, " +
                         std::to_string(packs) + " packs (gc.auto=" + std::to_string(gc_auto) +
                         ", gc.autoPackLimit=" + std::to_string(pack_limit) + ")";
    if (!too_many_loose && !too_many_packs) {
        step.detail = counts + ": below git's thresholds, nothing to pack";
    } else if (dry_run) {
        step.detail = counts + (too_many_packs ? ": would repack everything" : ": would pack the loose objects");
    } else {
        // git's own packing of loose objects (what gc --auto runs for them),
        // and no more: gc would also pack and expire refs, taking the
        // locks a save needs at that moment.
        std::vector<std::string> args = {"repack", "-d", "-l", "-q"};
        if (too_many_packs)
            args.push_back("-A");
        process_result packed = run_git_in(root, args);
        if (packed.ok())
            packed = run_git_in(root, {"prune-packed", "-q"});
        if (!packed.ok()) {
            step.failed = true;
            step.detail = counts + ": " + git_failure(packed);
        } else {
            step.detail = counts + ": packed; now about " +
                          std::to_string(loose_objects_in_17(root) * 256) + " loose objects, " +
                          std::to_string(unkept_packs(root)) + " packs";
        }
    }
    step.seconds = seconds_since(start);
    return step;
}

// Whether a commit-graph file carries changed-path filters: its chunk table
// (after the 8-byte header, 12-byte entries) names BIDX and BDAT.
bool graph_has_filters(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char header[8];
    if (!in.read(reinterpret_cast<char *>(header), 8) || memcmp(header, "CGPH", 4) != 0)
        return false;
    bool index = false, data = false;
    for (int i = 0; i < header[6]; i++) {
        char entry[12];
        if (!in.read(entry, 12))
            return false;
        index = index || memcmp(entry, "BIDX", 4) == 0;
        data = data || memcmp(entry, "BDAT", 4) == 0;
    }
    return index && data;
}

// The layers of the split commit-graph, oldest first; empty when there is none.
std::vector<std::string> graph_layers(const std::string &root)
{
    std::string dir = root + "/.git/objects/info/commit-graphs/";
    std::ifstream chain(dir + "commit-graph-chain");
    std::vector<std::string> layers;
    std::string hash;
    while (std::getline(chain, hash))
        if (!hash.empty())
            layers.push_back(dir + "graph-" + hash + ".graph");
    return layers;
}

maintain_step commit_graph_step(const std::string &root, bool dry_run)
{
    maintain_step step{"commit-graph", "", 0, false};
    auto start = clock_type::now();
    if (!run_git_in(root, {"rev-parse", "--verify", "--quiet", "HEAD"}).ok()) {
        step.detail = "no commits yet, nothing to write";
        step.seconds = seconds_since(start);
        return step;
    }
    std::vector<std::string> layers = graph_layers(root);
    bool filtered = !layers.empty();
    for (const auto &layer : layers)
        filtered = filtered && graph_has_filters(layer);
    // Incremental layers only get filters for their own commits, so a graph
    // that lacks them anywhere (none yet, or one written by gc) is replaced.
    std::vector<std::string> args = {"commit-graph", "write", "--reachable", "--changed-paths"};
    args.push_back(filtered ? "--split" : "--split=replace");
    std::string what = filtered ? "an incremental layer over " + std::to_string(layers.size()) +
                                      " with changed-path filters"
                                : "a full graph with changed-path filters";
    if (dry_run) {
        step.detail = "would write " + what;
    } else {
        process_result written = run_git_in(root, args, {"", {filter_bits_per_path}});
        if (!written.ok()) {
            step.failed = true;
            step.detail = git_failure(written);
        } else {
            step.detail = "wrote " + what + "; now " +
                          std::to_string(graph_layers(root).size()) + " layer(s)";
        }
    }
    step.seconds = seconds_since(start);
    return step;
}

maintain_step settings_step(const std::string &root, bool dry_run)
{
    maintain_step step{"settings", "", 0, false};
    auto start = clock_type::now();
    std::string changed;
    for (const setting &s : measured_settings) {
        if (config_value(root, s.key) == s.value)
            continue;
        if (!dry_run) {
            process_result set = run_git_in(root, {"config", s.key, s.value});
            if (!set.ok()) {
                step.failed = true;
                step.detail = git_failure(set);
                break;
            }
        }
        changed += (changed.empty() ? "" : ", ") + std::string(s.key) + "=" + s.value;
    }
    if (!step.failed)
        step.detail = changed.empty() ? "as measured best, nothing to change"
                                      : (dry_run ? "would set " : "set ") + changed;
    step.seconds = seconds_since(start);
    return step;
}

} // namespace

bool maintain_report::ok() const
{
    if (busy)
        return false;
    for (const auto &step : steps)
        if (step.failed)
            return false;
    return true;
}

maintain_report maintain_wiki(const std::string &root, bool dry_run)
{
    maintain_report report;
    maintain_lock lock(root);
    if (lock.open_error != 0) {
        report.steps.push_back({"lock", root + "/.git/lorvan-maintain.lock: " +
                                            strerror(lock.open_error), 0, true});
        return report;
    }
    if (!lock.held) {
        report.busy = true;
        return report;
    }
    report.steps.push_back(settings_step(root, dry_run));
    report.steps.push_back(pack_step(root, dry_run));
    report.steps.push_back(commit_graph_step(root, dry_run));
    return report;
}

void print_maintain_report(const maintain_report &report, FILE *out)
{
    if (report.busy) {
        fprintf(out, "another maintenance of this wiki is running; nothing done\n");
        return;
    }
    double total = 0;
    for (const auto &step : report.steps) {
        fprintf(out, "%-13s %s (%.3f s)\n", (step.name + ":").c_str(), step.detail.c_str(),
                step.seconds);
        total += step.seconds;
    }
    fprintf(out, "%-13s %.3f s\n", "total:", total);
}
