// Sign-in sessions of `lorvan serve`, kept in memory only (a restart signs
// everyone out).
//
// A session id is 256 bits from libsodium's randombytes, written as 64
// lower-case hex digits, and sent only in an HttpOnly cookie. The store
// keys each session by a BLAKE2b digest of its id, so looking an id up takes
// no time that depends on how much of a guessed id matches a real one.
// A session ends at its expiry time, at sign-out, or when its account is
// removed or given a new password (the server compares the account's hash
// with the one recorded at sign-in).
#ifndef LORVAN_ACCOUNTS_SESSIONS_H
#define LORVAN_ACCOUNTS_SESSIONS_H

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

using session_clock = std::chrono::steady_clock;

struct session {
    std::string account;       // the account's name
    std::string account_hash;  // its password hash at sign-in
    session_clock::time_point expires;
};

struct session_store {
    std::chrono::seconds lifetime{12 * 3600};
    // Beyond this many sessions, the one closest to its expiry is dropped.
    size_t capacity = 10000;
    std::mutex guard;
    std::unordered_map<std::string, session> by_digest;
};

// 64 hex digits of 256 random bits; "" only if libsodium cannot start.
std::string random_hex_id();

// Starts a session for the account; returns its id ("" on failure).
std::string start_session(session_store &store, std::string_view account, std::string_view account_hash,
                          session_clock::time_point now = session_clock::now());

// The session of an id that is well formed, known and not expired.
std::optional<session> find_session(session_store &store, std::string_view id,
                                    session_clock::time_point now = session_clock::now());

void end_session(session_store &store, std::string_view id);

#endif
