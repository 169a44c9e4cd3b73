/*
 * Creates, looks up and drops sessions in a store whose map is touched only under store.guard. The
 * caller gets the hex id while the map holds just its digest, so a lookup or a sign-out checks the
 * id's form and digests it again before taking the lock. Expired entries leave when they are
 * looked up or when a sign-in finds the store full; no timer removes them.
 */
#include "sessions.h"

#include <sodium.h>

#include <algorithm>

namespace {

constexpr size_t id_bytes = 32;

bool sodium_ready()
{
    // sodium_init() returns 1 when the library is already set up, so only a negative result is a
    // failure; the static runs it once even when threads arrive together.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

bool well_formed(std::string_view id)
{
    return id.size() == 2 * id_bytes &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string digest_of(std::string_view id)
{
    // The digest covers the 64 hex characters, not the 32 bytes they stand for, so the case of the
    // letters matters; well_formed() lets only lower case through.
    unsigned char digest[crypto_generichash_BYTES];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char *>(id.data()), id.size(), nullptr,
                       0);
    return std::string(reinterpret_cast<const char *>(digest), sizeof digest);
}

// Called with store.guard held.
void make_room(session_store &store, session_clock::time_point now)
{
    std::erase_if(store.by_digest, [now](const auto &entry) { return entry.second.expires <= now; });
    // `>=` leaves a free place for the caller's insert: with capacity 3 and 3 live sessions, one
    // goes.
    while (!store.by_digest.empty() && store.by_digest.size() >= store.capacity) {
        auto soonest = std::min_element(store.by_digest.begin(), store.by_digest.end(),
                                        [](const auto &a, const auto &b) { return a.second.expires < b.second.expires; });
        store.by_digest.erase(soonest);
    }
}

} // namespace

std::string random_hex_id()
{
    if (!sodium_ready())
        return "";
    unsigned char random[id_bytes];
    randombytes_buf(random, sizeof random);
    char hex[2 * id_bytes + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    return hex;
}

std::string start_session(session_store &store, std::string_view account, std::string_view account_hash,
                          session_clock::time_point now)
{
    std::string id = random_hex_id();
    if (id.empty())
        return id;
    std::lock_guard hold(store.guard);
    // The table is swept only when it fills, so a sign-in costs O(1) time
    // until then.
    if (store.by_digest.size() >= store.capacity)
        make_room(store, now);
    store.by_digest[digest_of(id)] = session{std::string(account), std::string(account_hash), now + store.lifetime};
    return id;
}

std::optional<session> find_session(session_store &store, std::string_view id, session_clock::time_point now)
{
    if (!well_formed(id) || !sodium_ready())
        return std::nullopt;
    std::string digest = digest_of(id);
    std::lock_guard hold(store.guard);
    auto found = store.by_digest.find(digest);
    if (found == store.by_digest.end())
        return std::nullopt;
    if (found->second.expires <= now) {
        store.by_digest.erase(found);
        return std::nullopt;
    }
    // A copy, since another thread may erase the entry once the lock is released.
    return found->second;
}

void end_session(session_store &store, std::string_view id)
{
    if (!well_formed(id) || !sodium_ready())
        return;
    std::string digest = digest_of(id);
    std::lock_guard hold(store.guard);
    store.by_digest.erase(digest);
}
