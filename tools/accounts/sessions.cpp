#include "sessions.h"

#include "files.h"
#include "private_file.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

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

std::string hex_digest(std::string_view text)
{
    unsigned char digest[crypto_generichash_BYTES];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                       nullptr, 0);
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

long long seconds_of(session_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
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

// Called with store.guard held, after every change. The sessions still
// work from memory when the file cannot be written; the problem is kept
// for the server to report.
void save(session_store &store, session_clock::time_point now)
{
    if (store.path.empty())
        return;
    std::string text;
    for (const auto &[digest, s] : store.by_digest)
        if (s.expires > now)
            text += digest + "\t" + std::to_string(seconds_of(s.expires)) + "\t" + s.account + "\t" +
                    s.account_stamp + "\n";
    std::string error;
    store.last_problem = write_private_file(store.path, text, &error) ? "" : error;
}

bool parse_line(std::string_view line, std::string *digest, session *out)
{
    std::string_view fields[4];
    for (int i = 0; i < 4; i++) {
        size_t tab = line.find('\t');
        if ((tab == std::string_view::npos) != (i == 3))
            return false;
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
    }
    long long expires = 0;
    auto [end, problem] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), expires);
    if (problem != std::errc() || end != fields[1].data() + fields[1].size() || !well_formed(fields[0]) ||
        fields[2].empty() || fields[3].empty())
        return false;
    *digest = fields[0];
    out->expires = session_clock::time_point(std::chrono::seconds(expires));
    out->account = fields[2];
    out->account_stamp = fields[3];
    return true;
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

std::string account_stamp(std::string_view account_hash)
{
    return sodium_ready() ? hex_digest(account_hash) : "";
}

bool open_session_file(session_store &store, const std::string &path, std::string *error)
{
    if (!sodium_ready()) {
        *error = "libsodium cannot start";
        return false;
    }
    std::string text;
    if (!read_whole_file(path, &text)) {
        if (errno != ENOENT) {
            *error = errno_text("cannot read", path);
            return false;
        }
        text.clear();
    }
    auto now = session_clock::now();
    std::lock_guard hold(store.guard);
    store.path = path;
    store.by_digest.clear();
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        std::string digest;
        session s;
        if (parse_line(line, &digest, &s) && s.expires > now && store.by_digest.size() < store.capacity)
            store.by_digest[digest] = std::move(s);
    }
    return true;
}

std::string start_session(session_store &store, std::string_view account, std::string_view account_hash,
                          session_clock::time_point now)
{
    std::string id = random_hex_id();
    if (id.empty())
        return id;
    std::lock_guard hold(store.guard);
    // The table is swept only when it fills, so a sign-in costs O(1) time
    // until then (and the file's writing skips the expired ones).
    if (store.by_digest.size() >= store.capacity)
        make_room(store, now);
    store.by_digest[hex_digest(id)] = session{std::string(account), account_stamp(account_hash), now + store.lifetime};
    save(store, now);
    return id;
}

std::optional<session> find_session(session_store &store, std::string_view id, session_clock::time_point now)
{
    if (!well_formed(id) || !sodium_ready())
        return std::nullopt;
    std::string digest = hex_digest(id);
    std::lock_guard hold(store.guard);
    auto found = store.by_digest.find(digest);
    if (found == store.by_digest.end())
        return std::nullopt;
    // An expired session leaves memory now and the file at its next write.
    if (found->second.expires <= now) {
        store.by_digest.erase(found);
        return std::nullopt;
    }
    return found->second;
}

void end_session(session_store &store, std::string_view id)
{
    if (!well_formed(id) || !sodium_ready())
        return;
    std::string digest = hex_digest(id);
    std::lock_guard hold(store.guard);
    if (store.by_digest.erase(digest) > 0)
        save(store, session_clock::now());
}
