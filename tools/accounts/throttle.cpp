#include "throttle.h"

#include <algorithm>

namespace {

std::chrono::seconds delay_after(const throttle_rule &rule, int attempts)
{
    // With the default rule the 4th attempt gives no delay, the 5th 1 s, the 6th 2 s, the 13th 256
    // s, and the 14th 512 s, cut to 300 s.
    int beyond = attempts - rule.free_failures;
    if (beyond < 0)
        return std::chrono::seconds(0);
    // Doubling stops once it passes the cap; 30 doublings of a second
    // already pass any cap that makes sense.
    auto delay = rule.first_delay * (1LL << std::min(beyond, 30));
    return std::min<std::chrono::seconds>(delay, rule.max_delay);
}

// Called with limits.guard held. Keys that do not wait go first, in one
// sweep, so a flood of new keys costs little each.
void make_room(throttle &limits, throttle_clock::time_point now)
{
    std::erase_if(limits.entries, [&](const auto &entry) {
        return entry.second.blocked_until <= now || now - entry.second.last_attempt >= limits.rule.forget_after;
    });
    while (!limits.entries.empty() && limits.entries.size() >= limits.capacity) {
        auto least = std::min_element(limits.entries.begin(), limits.entries.end(), [](const auto &a, const auto &b) {
            return a.second.blocked_until < b.second.blocked_until;
        });
        limits.entries.erase(least);
    }
}

// Lets the failures fade that decay_every has passed for since the last
// fading, and shortens the wait to match.
void fade(const throttle_rule &rule, throttle_entry &entry, throttle_clock::time_point now)
{
    if (rule.decay_every.count() <= 0 || entry.attempts == 0 || now <= entry.last_decay)
        return;
    long long steps = (now - entry.last_decay) / rule.decay_every;
    if (steps <= 0)
        return;
    entry.attempts = static_cast<int>(std::max<long long>(0, entry.attempts - steps));
    entry.last_decay += rule.decay_every * steps;
    entry.blocked_until = entry.last_attempt + delay_after(rule, entry.attempts);
}

} // namespace

std::chrono::seconds begin_attempt(throttle &limits, std::string_view key, throttle_clock::time_point now)
{
    std::lock_guard hold(limits.guard);
    auto found = limits.entries.find(std::string(key));
    if (found == limits.entries.end()) {
        if (limits.entries.size() >= limits.capacity)
            make_room(limits, now);
        found = limits.entries.emplace(std::string(key), throttle_entry{}).first;
    }
    throttle_entry &entry = found->second;
    if (entry.attempts > 0 && now - entry.last_attempt >= limits.rule.forget_after)
        entry = throttle_entry{};
    if (entry.attempts == 0)
        entry.last_decay = now;
    fade(limits.rule, entry, now);
    if (now < entry.blocked_until)
        return std::chrono::ceil<std::chrono::seconds>(entry.blocked_until - now);
    entry.attempts++;
    entry.last_attempt = now;
    entry.blocked_until = now + delay_after(limits.rule, entry.attempts);
    return std::chrono::seconds(0);
}

void attempt_succeeded(throttle &limits, std::string_view key, bool forgive)
{
    std::lock_guard hold(limits.guard);
    auto found = limits.entries.find(std::string(key));
    if (found == limits.entries.end())
        return;
    throttle_entry &entry = found->second;
    if (forgive || entry.attempts <= 1) {
        limits.entries.erase(found);
        return;
    }
    entry.attempts--;
    // Counted from the last attempt, not from now: going from 6 attempts to 5 cuts the default
    // wait from 2 s to 1 s after that attempt.
    entry.blocked_until = entry.last_attempt + delay_after(limits.rule, entry.attempts);
}
