// API tokens: what scripts send as "Authorization: Bearer TOKEN" in place of
// a person's password.
//
// A token is "lorvan_" and 64 hex digits of 256 random bits, shown once by
// `lorvan user token add`. Only a keyed BLAKE2b digest of it is stored: a
// token is long and random, so a fast hash is enough (a slow password hash
// guards against guessing short secrets, and would cost every request of a
// script tens of milliseconds). The key lives in a file of its own, so the
// digests alone cannot be checked against anything.
//
// The tokens file (by default the users file's path with ".tokens") holds
// one line per token, mode 0600, written by `lorvan user` only:
//
//     ID <TAB> ACCOUNT <TAB> SCOPE <TAB> CREATED <TAB> EXPIRES <TAB> DIGEST <TAB> LABEL <LF>
//
// ID is 12 hex digits naming the token in `token ls` and `token rm`; SCOPE
// is "write" or "read"; CREATED and EXPIRES are seconds since 1970 (EXPIRES
// 0: never). A token works only while its account exists.
#ifndef LORVAN_ACCOUNTS_TOKENS_H
#define LORVAN_ACCOUNTS_TOKENS_H

#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

struct api_token {
    std::string id;
    std::string account;
    bool read_only = false;
    long long created = 0;
    long long expires = 0;  // 0 when it never expires
    std::string digest;     // hex
    std::string label;
};

std::string default_tokens_path(std::string_view users_path);
// The key file beside the tokens file: TOKENS.key.
std::string token_key_path(std::string_view tokens_path);

// "" when the label may be stored, else why not.
std::string token_label_problem(std::string_view label);

// Reads the tokens; a missing file holds none. false with *error when it
// cannot be read or a line is malformed.
bool read_tokens(const std::string &path, std::vector<api_token> *tokens, std::string *error);
// Replaces the file (hold the users file's accounts_lock around read,
// change, write).
bool write_tokens(const std::string &path, const std::vector<api_token> &tokens, std::string *error);

// The key of the tokens at `tokens_path`, made when `create` and missing.
bool read_token_key(const std::string &tokens_path, bool create, std::string *key, std::string *error);

// A new token for the account: its text in *text (to show once) and its
// record, digest included, in *record. `now` and `days` (0: never) set
// the expiry.
bool make_token(std::string_view key, std::string_view account, bool read_only, int days, std::string_view label,
                std::time_t now, std::string *text, api_token *record);

// The server's tokens: the file and its key, read again when either changed.
struct token_book {
    std::string path;
    std::mutex guard;
    std::string key;
    std::unordered_map<std::string, api_token> by_digest;
    struct file_state {
        ino_t inode = 0;
        long long modified_ns = -1;
        off_t size = -1;
    } tokens_state, key_state;
    bool loaded = false;
    std::string last_problem;  // why the last read failed ("" when it did not)
};

bool open_token_book(token_book &book, const std::string &path, std::string *error);

// The token that `text` is, when it is well formed, known and not expired.
// Costs one BLAKE2b digest and a look-up, whatever the text.
std::optional<api_token> find_token(token_book &book, std::string_view text, std::time_t now = std::time(nullptr));

// The token of an "Authorization: Bearer ..." header value, if it is one.
std::optional<std::string_view> parse_bearer_authorization(std::string_view header);

#endif
