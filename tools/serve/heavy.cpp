#include "heavy.h"

#include <malloc.h>

#include <thread>

size_t heavy_default_limit()
{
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
            std::shared_future<std::shared_ptr<const void>> shared = flight->second;
            lock.unlock();
            return shared.get();
        }
        heavy.flights.emplace(key, result.get_future().share());
        heavy.turn.wait(lock, [&] { return heavy.running < heavy.limit; });
        heavy.running++;
    }
    std::shared_ptr<const void> value;
    std::exception_ptr failure;
    try {
        value = compute();
    } catch (...) {
        failure = std::current_exception();
    }
    bool idle;
    {
        std::lock_guard<std::mutex> lock(heavy.lock);
        if (failure)
            result.set_exception(failure);
        else
            result.set_value(value);
        heavy.flights.erase(key);
        heavy.running--;
        idle = heavy.running == 0;
    }
    heavy.turn.notify_one();
    // Each thread's arena keeps what a big computation freed; once none is
    // running, hand it back so a burst leaves the resident size where it was.
    if (idle)
        malloc_trim(0);
    if (failure)
        std::rethrow_exception(failure);
    return value;
}
