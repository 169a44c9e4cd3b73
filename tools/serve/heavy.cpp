#include "heavy.h"

#include <malloc.h>

#include <thread>

heavy_limiter::~heavy_limiter()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // Set under the lock, so the sweeper cannot test the flag, miss the notification and then
        // sleep for good.
        stopping = true;
    }
    wake.notify_all();
    if (sweeper.joinable())
        sweeper.join();
}

void heavy_start_sweeper(heavy_limiter &heavy)
{
    heavy.sweeper = std::thread([&heavy] {
        std::unique_lock<std::mutex> lock(heavy.lock);
        while (!heavy.stopping) {
            if (!heavy.worked) {
                heavy.wake.wait(lock);
                continue;
            }
            auto due = heavy.last_end + heavy.calm;
            if (heavy.running > 0 || std::chrono::steady_clock::now() < due) {
                // With a calm of 250 ms, a run ending at 1000 ms is swept at 1250 at the earliest;
                // another ending at 1100 moves that to 1350.
                heavy.wake.wait_until(lock, heavy.running > 0 ? std::chrono::steady_clock::now() + heavy.calm : due);
                continue;
            }
            // Cleared before unlocking, so a run that ends while the hooks work sets it again and
            // gets a sweep of its own.
            heavy.worked = false;
            lock.unlock();
            // Every thread's arena keeps what a big computation freed, and
            // each cache its pages; once a burst is over, hand them back so
            // the resident size returns to where it was.
            for (const auto &hook : heavy.on_calm)
                hook();
            malloc_trim(0);
            lock.lock();
        }
    });
}

size_t heavy_default_limit()
{
    // The standard allows 0 here when the number is unknown.
    unsigned processors = std::thread::hardware_concurrency();
    return processors > 0 ? processors : 4;
}

std::shared_ptr<const void> heavy_share(heavy_limiter &heavy, const std::string &key,
                                        const std::function<std::shared_ptr<const void>()> &compute)
{
    std::promise<std::shared_ptr<const void>> result;
    {
        std::unique_lock<std::mutex> lock(heavy.lock);
        auto flight = heavy.flights.find(key);
        if (flight != heavy.flights.end()) {
            // Copied under the lock, because the computing thread erases the map's entry. A caller
            // that joins takes no slot.
            std::shared_future<std::shared_ptr<const void>> shared = flight->second;
            lock.unlock();
            return shared.get();
        }
        // Entered before waiting for a slot, so equal requests join even while this one queues.
        // compute() must not call heavy_share() again: with the same key it would wait for itself,
        // and with all slots taken for a free one.
        heavy.flights.emplace(key, result.get_future().share());
        heavy.turn.wait(lock, [&] { return heavy.running < heavy.limit; });
        heavy.running++;
    }
    std::shared_ptr<const void> value;
    std::exception_ptr failure;
    try {
        value = compute();
    } catch (...) {
        // Held back so that the slot and the key are released on failure too. A failure is not
        // kept; the next request computes anew.
        failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(heavy.lock);
        if (failure)
            result.set_exception(failure);
        else
            result.set_value(value);
        heavy.flights.erase(key);
        heavy.running--;
        heavy.worked = true;
        heavy.last_end = std::chrono::steady_clock::now();
    }
    heavy.turn.notify_one();
    heavy.wake.notify_all();
    if (failure)
        std::rethrow_exception(failure);
    return value;
}

std::shared_ptr<const void> heavy_keep_result(heavy_limiter &heavy, const std::string &key, const std::string &version,
                                              const std::function<std::shared_ptr<const void>()> &compute,
                                              const std::function<size_t(const void *)> &bytes)
{
    {
        std::lock_guard<std::mutex> lock(heavy.lock);
        for (auto at = heavy.kept.begin(); at != heavy.kept.end(); ++at)
            if (at->key == key && at->version == version) {
                heavy.kept.splice(heavy.kept.begin(), heavy.kept, at);
                // The pages built from it are a burst too: the sweeper trims after them.
                heavy.worked = true;
                heavy.last_end = std::chrono::steady_clock::now();
                std::shared_ptr<const void> value = heavy.kept.front().value;
                heavy.wake.notify_all();
                return value;
            }
    }
    // Runs of another version never share one computation.
    std::string flight = key;
    flight += '\0';
    flight += version;
    std::shared_ptr<const void> value = heavy_share(heavy, flight, compute);
    size_t size = key.size() + version.size() + bytes(value.get());
    if (size > heavy_kept_bytes / 4)
        return value;
    std::lock_guard<std::mutex> lock(heavy.lock);
    for (auto at = heavy.kept.begin(); at != heavy.kept.end();) {
        if (at->key == key) {
            heavy.kept_bytes -= at->bytes;
            at = heavy.kept.erase(at);
        } else {
            ++at;
        }
    }
    heavy.kept.push_front({key, version, value, size});
    heavy.kept_bytes += size;
    while (heavy.kept.size() > heavy_kept_texts || heavy.kept_bytes > heavy_kept_bytes) {
        heavy.kept_bytes -= heavy.kept.back().bytes;
        heavy.kept.pop_back();
    }
    return value;
}

std::shared_ptr<const std::string> heavy_keep(heavy_limiter &heavy, const std::string &key, const std::string &version,
                                              const std::function<std::string()> &compute)
{
    return std::static_pointer_cast<const std::string>(heavy_keep_result(
        heavy, key, version, [&] { return std::shared_ptr<const void>(std::make_shared<const std::string>(compute())); },
        [](const void *text) { return static_cast<const std::string *>(text)->size(); }));
}
