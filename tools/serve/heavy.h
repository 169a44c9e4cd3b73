// Heavy views (a page's history, a diff, a search) neither pile up nor keep
// memory: at most `limit` computations run at once, identical requests in
// flight share one computation, the others wait their turn, and once a
// burst has been over for a moment the caches and the allocator give their
// free memory back.
#ifndef LORVAN_SERVE_HEAVY_H
#define LORVAN_SERVE_HEAVY_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Invariants: `running` <= `limit`; `flights` holds one entry for each key
// being computed or waiting for its turn, removed when it is done; `kept`
// holds at most heavy_kept_texts texts, `kept_bytes` in all. All of it is
// guarded by `lock`. The sweeper, once started, runs the `on_calm`
// hooks and trims the allocator when no computation has run for `calm`
// since the last one ended; the destructor stops it.
struct heavy_limiter {
    size_t limit = 1;
    std::mutex lock;
    std::condition_variable turn;
    size_t running = 0;
    std::map<std::string, std::shared_future<std::shared_ptr<const void>>> flights;

    // Results kept by heavy_keep(), most recent first: key, version, the
    // result and the bytes it holds.
    struct kept_result {
        std::string key, version;
        std::shared_ptr<const void> value;
        size_t bytes;
    };
    std::list<kept_result> kept;
    size_t kept_bytes = 0;

    std::vector<std::function<void()>> on_calm;  // set before the sweeper starts
    std::chrono::milliseconds calm{250};
    bool worked = false;                          // a computation ended since the last sweep
    std::chrono::steady_clock::time_point last_end;
    bool stopping = false;
    std::condition_variable wake;
    std::thread sweeper;

    heavy_limiter() = default;
    heavy_limiter(const heavy_limiter &) = delete;
    heavy_limiter &operator=(const heavy_limiter &) = delete;
    ~heavy_limiter();
};

// Starts the sweeper that gives memory back after each burst.
void heavy_start_sweeper(heavy_limiter &heavy);

// The number of computations at once when the setting is 0: one per processor.
size_t heavy_default_limit();

// Runs compute() in its turn, or waits for the run already in flight for
// the same key, and returns its result; an exception it threw is thrown to
// every caller that shared it.
std::shared_ptr<const void> heavy_share(heavy_limiter &heavy, const std::string &key,
                                        const std::function<std::shared_ptr<const void>()> &compute);

// Bounds of what heavy_keep() keeps.
inline constexpr size_t heavy_kept_texts = 32;
inline constexpr size_t heavy_kept_bytes = 8 << 20;

// heavy_share() for a text that depends only on `version` (such as HEAD's
// stamp, for a page's history): the text is kept and given again, without
// computing, while the version stays the same. A text larger than a
// quarter of the bound is not kept.
std::shared_ptr<const std::string> heavy_keep(heavy_limiter &heavy, const std::string &key, const std::string &version,
                                              const std::function<std::string()> &compute);

// The same for any result, `bytes` saying how much memory one holds.
std::shared_ptr<const void> heavy_keep_result(heavy_limiter &heavy, const std::string &key, const std::string &version,
                                              const std::function<std::shared_ptr<const void>()> &compute,
                                              const std::function<size_t(const void *)> &bytes);

template <typename T, typename F>
std::shared_ptr<const T> heavy_run(heavy_limiter &heavy, const std::string &key, F compute)
{
    return std::static_pointer_cast<const T>(
        heavy_share(heavy, key, [&] { return std::shared_ptr<const void>(std::make_shared<const T>(compute())); }));
}

#endif
