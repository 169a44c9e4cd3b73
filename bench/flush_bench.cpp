// What flushing to disk costs a save: the library's own fsync of the page
// file before its rename, and git's flushing of what it writes (core.fsync
// with core.fsyncMethod=batch, a setting an operator may give the
// repository). Each case saves a new text of one page, again and again, in
// a wiki of its own under LORVAN_BENCH_DIR (default /tmp): the figures are
// those of that directory's file system and disk.
//
//   flush_page_file/<flush>: the page writer's file steps alone
//   flush_save/<page flush>/<git flush>
//     page flush: 1 the library's fsync (as shipped), 0 without it
//     git flush:  0 off (git's default), 1 "committed" (objects and refs),
//                 2 "added" (the index too), 3 "all" (derived files too)
#include "lorvan.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool s_page_flush = true;

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

struct scratch {
    std::string path;
    scratch()
    {
        const char *base = getenv("LORVAN_BENCH_DIR");
        std::string name = std::string(base != nullptr ? base : "/tmp") + "/lorvan-flush-XXXXXX";
        path = mkdtemp(name.data());
    }
    ~scratch() { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
};

void flush_save(benchmark::State &state)
{
    static scratch dir;
    static int wiki_number = 0;
    const std::string root = dir.path + "/wiki" + std::to_string(wiki_number++);
    lorvan_handle *wiki = lorvan_open(root.c_str());
    const char *levels[] = {nullptr, "committed", "added", "all"};
    if (const char *level = levels[state.range(1)]) {
        std::string config = "git -C '" + root + "' config core.fsync " + level + " && git -C '" + root +
                             "' config core.fsyncMethod batch";
        if (system(config.c_str()) != 0)
            state.SkipWithError("git config failed");
    }
    s_page_flush = state.range(0) != 0;
    // A page of a few kilobytes, as people write them.
    const std::string body(4000, 'w');
    long n = 0;
    for (auto _ : state) {
        std::string text = "Text " + std::to_string(n++) + "\n" + body;
        if (lorvan_save_page(wiki, "Page", text.c_str(), "Ann", nullptr) != 0)
            state.SkipWithError(lorvan_last_error());
    }
    s_page_flush = true;
    lorvan_close(wiki);
}

// The page writer's steps alone, without git: a 4 kB text written to a
// temporary file, flushed (1) or not (0), and renamed over the page.
void flush_page_file(benchmark::State &state)
{
    static scratch dir;
    const std::string temp = dir.path + "/.page.tmp", page = dir.path + "/page.wiki";
    const std::string text(4000, 'w');
    for (auto _ : state) {
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            (state.range(0) != 0 && syscall(SYS_fsync, fd) != 0) || close(fd) != 0 ||
            rename(temp.c_str(), page.c_str()) != 0)
            state.SkipWithError("page file write failed");
    }
}

} // namespace

// The library's fsync comes here: to the system, or nowhere for the cases
// that show the save without it. git's runs are other processes.
extern "C" int fsync(int fd)
{
    return s_page_flush ? static_cast<int>(syscall(SYS_fsync, fd)) : 0;
}

BENCHMARK(flush_save)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->ArgNames({"page_flush", "git_flush"})
    ->UseRealTime() // the wait for the disk is the cost; git's runs are other processes
    ->Unit(benchmark::kMillisecond);

BENCHMARK(flush_page_file)->Arg(0)->Arg(1)->ArgName("flush")->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
