// Slowing down password guessing: sign-in attempts per key (a client address,
// or an account name whether or not it exists).
//
// Each key may fail `free_failures` times; after that every attempt makes
// the key wait first_delay, doubling with each further attempt up to
// max_delay, and an attempt while the key waits is refused without a
// password check (the server answers 429 with Retry-After, so a worker is
// never held by sleeping). An attempt is counted when it begins, so many
// attempts at once cannot all pass before the first failure is recorded;
// a success gives its attempt back. Counted failures also fade, one every
// decay_every, so a few failures an hour never hold a key at its longest
// wait; a key untouched for forget_after is forgotten.
//
// The server keys one throttle by client address and account together, so
// a stranger's failures never block the right password from another client,
// and a second by account alone, with a much larger allowance, against
// guessing one account's password from many addresses.
#ifndef LORVAN_ACCOUNTS_THROTTLE_H
#define LORVAN_ACCOUNTS_THROTTLE_H

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

using throttle_clock = std::chrono::steady_clock;

struct throttle_rule {
    int free_failures = 5;
    std::chrono::seconds first_delay{1};
    std::chrono::seconds max_delay{300};
    std::chrono::seconds forget_after{3600};
    std::chrono::seconds decay_every{0};  // 0: failures do not fade
};

struct throttle_entry {
    int attempts = 0;  // counted attempts not given back by a success
    throttle_clock::time_point last_attempt;
    throttle_clock::time_point blocked_until;
    throttle_clock::time_point last_decay;  // when the count last faded
};

struct throttle {
    throttle_rule rule;
    // Beyond this many keys, the key that waits least is forgotten first.
    size_t capacity = 20000;
    std::mutex guard;
    std::unordered_map<std::string, throttle_entry> entries;
};

// Zero when the attempt may go ahead, and then it is counted; else how long
// the key must still wait (the attempt is not counted).
std::chrono::seconds begin_attempt(throttle &limits, std::string_view key,
                                   throttle_clock::time_point now = throttle_clock::now());

// The attempt succeeded: it no longer counts. `forgive` forgets the key's
// earlier failures too (for an account, once its password was given).
void attempt_succeeded(throttle &limits, std::string_view key, bool forgive);

#endif
