#include "notify.h"

#ifdef LORVAN_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

std::mutex s_guard;
std::condition_variable s_wake;
bool s_stopping = false;
std::thread s_pinger;

} // namespace

void notify_ready(const std::string &status)
{
#ifdef LORVAN_HAVE_SYSTEMD
    sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
#else
    (void)status;
#endif
}

void notify_watchdog_start(std::function<bool()> alive)
{
#ifdef LORVAN_HAVE_SYSTEMD
    uint64_t interval_us = 0;
    if (sd_watchdog_enabled(0, &interval_us) <= 0 || interval_us == 0)
        return;
    auto every = std::chrono::microseconds(interval_us / 2);
    s_pinger = std::thread([every, alive = std::move(alive)] {
        std::unique_lock hold(s_guard);
        while (!s_wake.wait_for(hold, every, [] { return s_stopping; })) {
            hold.unlock();
            if (alive())
                sd_notify(0, "WATCHDOG=1");
            hold.lock();
        }
    });
#else
    (void)alive;
#endif
}

void notify_stopping()
{
    {
        std::lock_guard hold(s_guard);
        s_stopping = true;
    }
    s_wake.notify_all();
    if (s_pinger.joinable())
        s_pinger.join();
#ifdef LORVAN_HAVE_SYSTEMD
    sd_notify(0, "STOPPING=1");
#endif
}
