#include "maintain.h"

#include "process.h"
#include "wiki_files.h"

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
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

// What `git count-objects -v` says: the loose objects, their size and the packs.
struct object_counts {
    long loose = 0;
    long loose_kib = 0;
    long packs = 0;
};

object_counts count_objects(const std::string &root)
{
    object_counts counts;
    process_result counted = run_git_in(root, {"count-objects", "-v"});
    std::string_view text = counted.output;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        auto value = [&](std::string_view key) { return strtol(std::string(line.substr(key.size())).c_str(), nullptr, 10); };
        if (line.starts_with("count: "))
            counts.loose = value("count: ");
        else if (line.starts_with("size: "))
            counts.loose_kib = value("size: ");
        else if (line.starts_with("packs: "))
            counts.packs = value("packs: ");
    }
    return counts;
}

std::string describe(const object_counts &counts)
{
    return std::to_string(counts.loose) + " loose objects (" + std::to_string(counts.loose_kib) + " KiB), " +
           std::to_string(counts.packs) + " packs";
}

// Every save on a wiki of many pages in one folder writes that folder's
// whole tree as a new loose object (256 KB at 10,000 pages), and git's own
// thresholds let thousands pile up. So each run packs whatever is loose, by
// a geometric repack: the new pack and the small ones roll up until each
// pack is at least twice the size of the next smaller, so the large packs
// are left alone and the run stays short.
maintain_step pack_step(const std::string &root, bool dry_run)
{
    maintain_step step{"pack", "", 0, false};
    auto start = clock_type::now();
    long pack_limit = config_number(root, "gc.autoPackLimit", 50);
    object_counts before = count_objects(root);
    bool too_many_packs = pack_limit > 0 && unkept_packs(root) > pack_limit;
    std::string counts = describe(before);
    if (before.loose == 0 && !too_many_packs) {
        step.detail = counts + ": nothing loose to pack";
    } else if (dry_run) {
        step.detail = counts + (too_many_packs ? ": would repack everything into one pack"
                                               : ": would pack the loose objects (geometric repack)");
    } else {
        // Objects only, no more: gc would also pack and expire refs,
        // taking the locks a save needs at that moment.
        std::vector<std::string> args = {"repack", "-d", "-l", "-q"};
        args.push_back(too_many_packs ? "-A" : "--geometric=2");
        process_result packed = run_git_in(root, args);
        if (packed.ok())
            packed = run_git_in(root, {"prune-packed", "-q"});
        if (!packed.ok()) {
            step.failed = true;
            step.detail = counts + ": " + git_failure(packed);
        } else {
            step.detail = counts + ": packed; now " + describe(count_objects(root));
        }
    }
    step.seconds = seconds_since(start);
    return step;
}

// A commit-graph file's chunk table: after the 8-byte header ("CGPH",
// versions, the number of chunks), one 12-byte entry per chunk (its id and
// its 8-byte offset, big-endian), ended by an entry of id 0.
struct graph_chunks {
    bool readable = false;
    bool filters = false;  // BIDX and BDAT: changed-path filters
    long commits = 0;      // the last of the 256 counts of the OIDF chunk
};

graph_chunks read_graph(const std::string &path)
{
    graph_chunks graph;
    std::ifstream in(path, std::ios::binary);
    unsigned char header[8];
    if (!in.read(reinterpret_cast<char *>(header), 8) || memcmp(header, "CGPH", 4) != 0)
        return graph;
    bool index = false, data = false;
    uint64_t fanout = 0;
    for (int i = 0; i < header[6]; i++) {
        unsigned char entry[12];
        if (!in.read(reinterpret_cast<char *>(entry), 12))
            return graph;
        index = index || memcmp(entry, "BIDX", 4) == 0;
        data = data || memcmp(entry, "BDAT", 4) == 0;
        if (memcmp(entry, "OIDF", 4) == 0)
            for (int b = 4; b < 12; b++)
                fanout = fanout << 8 | entry[b];
    }
    unsigned char last[4];
    if (fanout == 0 || !in.seekg(static_cast<std::streamoff>(fanout + 255 * 4)) ||
        !in.read(reinterpret_cast<char *>(last), 4))
        return graph;
    graph.readable = true;
    graph.filters = index && data;
    graph.commits = static_cast<long>(uint32_t(last[0]) << 24 | uint32_t(last[1]) << 16 | uint32_t(last[2]) << 8 |
                                      uint32_t(last[3]));
    return graph;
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

// The commits in the commit-graph (split, or the single file gc writes).
long commits_in_graph(const std::string &root)
{
    std::vector<std::string> files = graph_layers(root);
    if (files.empty())
        files.push_back(root + "/.git/objects/info/commit-graph");
    long commits = 0;
    for (const auto &file : files)
        commits += read_graph(file).commits;
    return commits;
}

long commits_of_head(const std::string &root)
{
    process_result counted = run_git_in(root, {"rev-list", "--count", "HEAD"});
    return counted.ok() ? strtol(counted.output.c_str(), nullptr, 10) : 0;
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
        filtered = filtered && read_graph(layer).filters;
    // Incremental layers only get filters for their own commits, so a graph
    // that lacks them anywhere (none yet, or one written by gc) is replaced.
    std::vector<std::string> args = {"commit-graph", "write", "--reachable", "--changed-paths"};
    args.push_back(filtered ? "--split" : "--split=replace");
    std::string what = filtered ? "an incremental layer over " + std::to_string(layers.size()) +
                                      " with changed-path filters"
                                : "a full graph with changed-path filters";
    std::string nothing_new = "nothing new: the " + std::to_string(layers.size()) +
                              " layer(s) hold every commit";
    if (dry_run) {
        step.detail = filtered && commits_of_head(root) <= commits_in_graph(root) ? nothing_new : "would write " + what;
    } else {
        std::ifstream before_file(root + "/.git/objects/info/commit-graphs/commit-graph-chain");
        std::string before((std::istreambuf_iterator<char>(before_file)), std::istreambuf_iterator<char>());
        process_result written = run_git_in(root, args, {"", {filter_bits_per_path}});
        std::ifstream after_file(root + "/.git/objects/info/commit-graphs/commit-graph-chain");
        std::string after((std::istreambuf_iterator<char>(after_file)), std::istreambuf_iterator<char>());
        if (!written.ok()) {
            step.failed = true;
            step.detail = git_failure(written);
        } else if (filtered && before == after) {
            step.detail = nothing_new;  // git wrote no layer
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
    // git's configuration is written by opens too (under this lock), and
    // two writers at once make one of them fail on config.lock.
    int open_lock = dry_run ? -1 : open((root + "/.git/" + open_lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    while (open_lock >= 0 && flock(open_lock, LOCK_EX) != 0 && errno == EINTR) {
    }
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
    if (open_lock >= 0)
        close(open_lock);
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
    // A repository git refuses (another user's, say) is refused as a
    // whole, in a dry run too, rather than looking empty step by step.
    process_result usable = run_git_in(root, {"rev-parse", "--git-dir"});
    if (!usable.ok()) {
        report.steps.push_back({"repository", "git refuses it: " + first_line(git_failure(usable)), 0, true});
        return report;
    }
    report.steps.push_back(settings_step(root, dry_run));
    report.steps.push_back(pack_step(root, dry_run));
    report.steps.push_back(commit_graph_step(root, dry_run));
    return report;
}

bool maintenance_overdue(const std::string &root, long behind)
{
    long commits = commits_of_head(root);
    if (commits == 0)
        return false;
    long in_graph = commits_in_graph(root);
    return in_graph == 0 || commits - in_graph >= behind;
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
