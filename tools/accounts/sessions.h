// Sign-in sessions of `lorvan serve`, kept in memory and, when the store has
// a file, on disk too, so a restart or an upgrade signs nobody out.
//
// A session id is 256 bits from libsodium's randombytes, written as 64
// lower-case hex digits, and sent only in an HttpOnly cookie. The store
// keys each session by a BLAKE2b digest of its id, so looking an id up takes
// no time that depends on how much of a guessed id matches a real one, and
// the file holds only digests: whoever reads it cannot sign in with it.
// A session ends at its expiry time, at sign-out, or when its account is
// removed or given a new password (the server compares a digest of the
// account's hash with the one recorded at sign-in).
//
// The file (by default <wiki>/.git/lorvan-sessions, never in the tree) has
// one line per session, mode 0600, replaced as a whole at every sign-in and
// sign-out:
//
//     DIGEST <TAB> EXPIRES <TAB> ACCOUNT <TAB> STAMP <LF>
//
// with the digest and stamp in hex and the expiry in seconds since 1970.
#ifndef LORVAN_ACCOUNTS_SESSIONS_H
#define LORVAN_ACCOUNTS_SESSIONS_H

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// The wall clock, since sessions outlive the process.
using session_clock = std::chrono::system_clock;

struct session {
    std::string account;        // the account's name
    std::string account_stamp;  // account_stamp() of its password hash at sign-in
    session_clock::time_point expires;
};

struct session_store {
    std::chrono::seconds lifetime{12 * 3600};
    // Beyond this many sessions, the one closest to its expiry is dropped.
    size_t capacity = 10000;
    std::string path;  // "" keeps the sessions in memory only
    std::string last_problem;  // why the file could last not be written ("" when it could)
    std::mutex guard;
    std::unordered_map<std::string, session> by_digest;
};

inline constexpr char session_file_name[] = "lorvan-sessions";

// 64 hex digits of 256 random bits; "" only if libsodium cannot start.
std::string random_hex_id();

// A digest of an account's password hash, recorded with its sessions.
std::string account_stamp(std::string_view account_hash);

// Keeps the store's sessions in `path`: reads those that have not expired
// (a missing file holds none; malformed lines are skipped, since losing a
// session only signs its person out). false with *error when the file
// exists but cannot be read.
bool open_session_file(session_store &store, const std::string &path, std::string *error);

// Starts a session for the account; returns its id ("" on failure).
std::string start_session(session_store &store, std::string_view account, std::string_view account_hash,
                          session_clock::time_point now = session_clock::now());

// The session of an id that is well formed, known and not expired.
std::optional<session> find_session(session_store &store, std::string_view id,
                                    session_clock::time_point now = session_clock::now());

void end_session(session_store &store, std::string_view id);

#endif
