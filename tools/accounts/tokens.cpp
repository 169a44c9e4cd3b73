#include "tokens.h"

#include "files.h"
#include "private_file.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sys/stat.h>

namespace {

constexpr std::string_view token_prefix = "lorvan_";
constexpr size_t secret_bytes = 32;
constexpr size_t key_bytes = crypto_generichash_KEYBYTES;
constexpr size_t max_label_bytes = 200;

bool sodium_ready()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

bool is_hex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool well_formed(std::string_view text)
{
    return text.size() == token_prefix.size() + 2 * secret_bytes && text.starts_with(token_prefix) &&
           is_hex(text.substr(token_prefix.size()));
}

std::string to_hex(const unsigned char *bytes, size_t size)
{
    std::string hex(2 * size + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, size);
    hex.pop_back();
    return hex;
}

std::string digest_of(std::string_view key, std::string_view text)
{
    unsigned char digest[crypto_generichash_BYTES];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                       reinterpret_cast<const unsigned char *>(key.data()), key.size());
    return to_hex(digest, sizeof digest);
}

bool parse_number(std::string_view text, long long *out)
{
    auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return problem == std::errc() && end == text.data() + text.size() && *out >= 0;
}

bool parse_line(std::string_view line, api_token *out)
{
    std::string_view fields[7];
    for (int i = 0; i < 7; i++) {
        size_t tab = line.find('\t');
        if ((tab == std::string_view::npos) != (i == 6))
            return false;
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
    }
    out->id = fields[0];
    out->account = fields[1];
    out->read_only = fields[2] == "read";
    out->digest = fields[5];
    out->label = fields[6];
    return out->id.size() == 12 && is_hex(out->id) && !out->account.empty() &&
           (fields[2] == "read" || fields[2] == "write") && parse_number(fields[3], &out->created) &&
           parse_number(fields[4], &out->expires) && out->digest.size() == 2 * crypto_generichash_BYTES &&
           is_hex(out->digest) && token_label_problem(out->label).empty();
}

token_book::file_state state_of(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return {};
    return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_size};
}

bool same(const token_book::file_state &a, const token_book::file_state &b)
{
    return a.inode == b.inode && a.modified_ns == b.modified_ns && a.size == b.size;
}

// Called with book.guard held. A missing key file means no token was ever
// made, so there is nothing to check against.
bool reload(token_book &book, std::string *error)
{
    token_book::file_state tokens_now = state_of(book.path);
    token_book::file_state key_now = state_of(token_key_path(book.path));
    if (book.loaded && same(tokens_now, book.tokens_state) && same(key_now, book.key_state))
        return true;
    std::vector<api_token> tokens;
    std::string key;
    if (!read_tokens(book.path, &tokens, error) || !read_token_key(book.path, false, &key, error))
        return false;
    book.by_digest.clear();
    for (api_token &token : tokens)
        book.by_digest.emplace(token.digest, std::move(token));
    book.key = std::move(key);
    book.tokens_state = tokens_now;
    book.key_state = key_now;
    book.loaded = true;
    return true;
}

} // namespace

std::string default_tokens_path(std::string_view users_path)
{
    return std::string(users_path) + ".tokens";
}

std::string token_key_path(std::string_view tokens_path)
{
    return std::string(tokens_path) + ".key";
}

std::string token_label_problem(std::string_view label)
{
    if (label.size() > max_label_bytes)
        return "a label can have at most " + std::to_string(max_label_bytes) + " bytes";
    for (unsigned char c : label)
        if (c < 0x20 || c == 0x7f)
            return "a label cannot contain control characters";
    return "";
}

bool read_tokens(const std::string &path, std::vector<api_token> *tokens, std::string *error)
{
    tokens->clear();
    return read_private_lines(path, error, [&](std::string_view line, size_t number) {
        api_token token;
        if (!parse_line(line, &token)) {
            *error = path + ":" + std::to_string(number) + ": not a token line";
            return false;
        }
        tokens->push_back(std::move(token));
        return true;
    });
}

bool write_tokens(const std::string &path, const std::vector<api_token> &tokens, std::string *error)
{
    std::string text;
    for (const api_token &t : tokens)
        text += t.id + "\t" + t.account + "\t" + (t.read_only ? "read" : "write") + "\t" + std::to_string(t.created) +
                "\t" + std::to_string(t.expires) + "\t" + t.digest + "\t" + t.label + "\n";
    return write_private_file(path, text, error);
}

bool read_token_key(const std::string &tokens_path, bool create, std::string *key, std::string *error)
{
    std::string path = token_key_path(tokens_path);
    std::string hex;
    if (read_whole_file(path, &hex)) {
        while (!hex.empty() && hex.back() == '\n')
            hex.pop_back();
        key->assign(key_bytes, '\0');
        size_t size = 0;
        if (hex.size() != 2 * key_bytes ||
            sodium_hex2bin(reinterpret_cast<unsigned char *>(key->data()), key->size(), hex.data(), hex.size(),
                           nullptr, &size, nullptr) != 0 ||
            size != key_bytes) {
            *error = path + ": not a token key";
            return false;
        }
        return true;
    }
    if (errno != ENOENT) {
        *error = errno_text("cannot read", path);
        return false;
    }
    key->clear();
    if (!create)
        return true;
    if (!sodium_ready()) {
        *error = "libsodium cannot start";
        return false;
    }
    unsigned char made[key_bytes];
    randombytes_buf(made, sizeof made);
    key->assign(reinterpret_cast<const char *>(made), sizeof made);
    std::string text = to_hex(made, sizeof made) + "\n";
    sodium_memzero(made, sizeof made);
    return write_private_file(path, text, error);
}

bool make_token(std::string_view key, std::string_view account, bool read_only, int days, std::string_view label,
                std::time_t now, std::string *text, api_token *record)
{
    if (!sodium_ready() || key.size() != key_bytes || days < 0)
        return false;
    unsigned char secret[secret_bytes];
    randombytes_buf(secret, sizeof secret);
    *text = std::string(token_prefix) + to_hex(secret, sizeof secret);
    sodium_memzero(secret, sizeof secret);
    unsigned char id[6];
    randombytes_buf(id, sizeof id);
    *record = api_token{to_hex(id, sizeof id), std::string(account), read_only, now,
                        days == 0 ? 0 : now + 86400LL * days, digest_of(key, *text), std::string(label)};
    return true;
}

bool open_token_book(token_book &book, const std::string &path, std::string *error)
{
    std::lock_guard hold(book.guard);
    book.path = path;
    book.loaded = false;
    return sodium_ready() && reload(book, error);
}

std::optional<api_token> find_token(token_book &book, std::string_view text, std::time_t now)
{
    if (!well_formed(text))
        return std::nullopt;
    std::lock_guard hold(book.guard);
    std::string problem;
    book.last_problem = reload(book, &problem) ? "" : problem;
    if (book.key.empty())
        return std::nullopt;
    // Looked up by digest, so no comparison of the secret takes a time that
    // depends on how much of it is right.
    auto found = book.by_digest.find(digest_of(book.key, text));
    if (found == book.by_digest.end() || (found->second.expires != 0 && found->second.expires <= now))
        return std::nullopt;
    return found->second;
}

std::optional<std::string_view> parse_bearer_authorization(std::string_view header)
{
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t'))
        header.remove_prefix(1);
    constexpr std::string_view scheme = "bearer";
    if (header.size() <= scheme.size() || header[scheme.size()] != ' ')
        return std::nullopt;
    for (size_t i = 0; i < scheme.size(); i++)
        if ((header[i] | 0x20) != scheme[i])
            return std::nullopt;
    std::string_view token = header.substr(scheme.size() + 1);
    while (!token.empty() && token.front() == ' ')
        token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ')
        token.remove_suffix(1);
    if (token.empty())
        return std::nullopt;
    return token;
}
