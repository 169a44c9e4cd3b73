#include "accounts.h"

#include "files.h"
#include "private_file.h"

#include <sodium.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <semaphore>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sizes count bytes. The largest name and password also bound how long a Basic header may be
// before it is decoded.
constexpr size_t max_name_bytes = 64;
constexpr size_t max_email_bytes = 254;
constexpr size_t min_password_bytes = 8;
constexpr size_t max_password_bytes = 1024;

// Each Argon2id check takes 64 MiB for its moment; this many at once at most.
std::counting_semaphore<4> s_password_checks{4};

// The static is set once, even with several threads calling, and a failure is remembered for the
// life of the process. sodium_init gives 1 when the library was already initialised, so only a
// negative value is a failure.
bool sodium_ready()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Steps through the text one code point at a time. Each call is told how many bytes remain, so a
// sequence cut off at the end is an error. Empty text is valid.
bool valid_utf8(std::string_view text)
{
    const auto *bytes = reinterpret_cast<const utf8proc_uint8_t *>(text.data());
    utf8proc_ssize_t at = 0;
    const auto length = static_cast<utf8proc_ssize_t>(text.size());
    while (at < length) {
        utf8proc_int32_t codepoint;
        utf8proc_ssize_t n = utf8proc_iterate(bytes + at, length - at, &codepoint);
        // A result of 0 must end the loop too, as it would never advance.
        if (n <= 0)
            return false;
        at += n;
    }
    return true;
}

// Tabs and newlines separate fields and lines in the users file, so this check also keeps a name
// or address from breaking its line. The bytes are taken as unsigned because those of UTF-8
// letters, 0x80 and above, could otherwise be negative and count as below 0x20.
bool has_control(std::string_view text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// "users" gives ".", "/users" gives "/" and "/srv/users" gives "/srv".
std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// realpath needs the path to exist and allocates its result, which is freed here. On failure the
// output is left as it was, and keep_out_of_git relies on that to tell which path was missing.
bool resolved(const std::string &path, std::string *out)
{
    char *full = realpath(path.c_str(), nullptr);
    if (full == nullptr)
        return false;
    *out = full;
    free(full);
    return true;
}

// The hash an unknown name is checked against: a random password's.
const std::string &dummy_hash()
{
    static const std::string hash = [] {
        unsigned char secret[32];
        randombytes_buf(secret, sizeof secret);
        char hex[2 * sizeof secret + 1];
        sodium_bin2hex(hex, sizeof hex, secret, sizeof secret);
        std::string made;
        // Made by the same function as a real account's hash, so checking against it costs as
        // much. If hashing fails the text stays empty, which open_account_book treats as a
        // failure.
        hash_password(hex, &made);
        sodium_memzero(hex, sizeof hex);
        return made;
    }();
    return hash;
}

// Accepts a line with exactly two tabs; the address between them may be empty. The output may be
// partly filled when the result is false.
bool parse_line(std::string_view line, account *out)
{
    size_t first = line.find('\t');
    // Without a first tab this is npos as well, so one test below covers both cases.
    size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos || line.find('\t', second + 1) != std::string_view::npos)
        return false;
    out->name = line.substr(0, first);
    out->email = line.substr(first + 1, second - first - 1);
    out->hash = line.substr(second + 1);
    // The file may have been edited by hand, so the fields are checked on every read. The size
    // limit leaves room for the final NUL within crypto_pwhash_STRBYTES.
    return account_name_problem(out->name).empty() && account_email_problem(out->email).empty() &&
           out->hash.starts_with(crypto_pwhash_argon2id_STRPREFIX) &&
           out->hash.size() < crypto_pwhash_STRBYTES;
}

// A file replaced by a rename usually has a new inode, while an edit in place shows in its size or
// its time of change. The time is compared in whole nanoseconds: 2 s and 5 ns become 2000000005.
bool same_file_state(const account_book &book, const struct stat &st)
{
    return book.inode == st.st_ino && book.size == st.st_size &&
           book.modified_ns == st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

// Called with book.guard held. Without bad_lines, a malformed line fails
// the whole read.
bool reload(account_book &book, std::string *error, std::vector<std::string> *bad_lines = nullptr)
{
    struct stat st;
    if (stat(book.path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *error = errno_text("cannot read", book.path);
            return false;
        }
        book.accounts.clear();
        book.inode = 0;
        book.size = -1;
        book.modified_ns = -1;
        return true;
    }
    if (same_file_state(book, st))
        return true;
    std::vector<account> accounts;
    if (!read_accounts(book.path, &accounts, error, bad_lines))
        return false;
    book.accounts = std::move(accounts);
    book.inode = st.st_ino;
    book.size = st.st_size;
    book.modified_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return true;
}

} // namespace

std::string account_author(const account &person)
{
    return person.email.empty() ? person.name : person.name + " <" + person.email + ">";
}

// Returns the first problem found, or an empty string for a usable name. The test for an empty
// name must come first, since front and back below need at least one character.
std::string account_name_problem(std::string_view name)
{
    if (name.empty())
        return "a name cannot be empty";
    if (name.size() > max_name_bytes)
        return "a name can have at most " + std::to_string(max_name_bytes) + " bytes";
    if (!valid_utf8(name))
        return "a name must be UTF-8";
    if (has_control(name))
        return "a name cannot contain control characters";
    if (name.front() == ' ' || name.back() == ' ')
        return "a name cannot begin or end with a space";
    // ':' ends the name in HTTP Basic credentials; '<' and '>' would forge
    // the address part of a commit's author.
    for (char c : std::string_view(":<>"))
        if (name.find(c) != std::string_view::npos)
            return std::string("a name cannot contain '") + c + "'";
    return "";
}

// An address is optional, so an empty one is no problem.
std::string account_email_problem(std::string_view email)
{
    if (email.empty())
        return "";
    if (email.size() > max_email_bytes)
        return "an address can have at most " + std::to_string(max_email_bytes) + " bytes";
    if (!valid_utf8(email) || has_control(email))
        return "an address must be UTF-8 text without control characters";
    if (email.find_first_of(" <>") != std::string_view::npos)
        return "an address cannot contain spaces, '<' or '>'";
    // Asks only for something on both sides of the first '@': "a@b" passes, while "@b" and "a@" do
    // not.
    size_t at = email.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == email.size())
        return "an address looks like name@example.org";
    return "";
}

std::string password_problem(std::string_view password)
{
    if (password.size() < min_password_bytes)
        return "a password needs at least " + std::to_string(min_password_bytes) + " characters";
    if (password.size() > max_password_bytes)
        return "a password can have at most " + std::to_string(max_password_bytes) + " bytes";
    if (password.find('\0') != std::string_view::npos)
        return "a password cannot contain a NUL byte";
    return "";
}

std::string default_users_path(std::string_view wiki_root)
{
    std::string root(wiki_root);
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root + "/meta/users";
}

bool read_accounts(const std::string &path, std::vector<account> *accounts, std::string *error,
                   std::vector<std::string> *bad_lines)
{
    accounts->clear();
    return read_private_lines(path, error, [&](std::string_view line, size_t number) {
        account person;
        std::string problem;
        if (!parse_line(line, &person))
            problem = "not an account line";
        for (const account &other : *accounts)
            if (problem.empty() && other.name == person.name)
                problem = "a second account named " + person.name;
        if (problem.empty()) {
            accounts->push_back(std::move(person));
            return true;
        }
        problem = path + ":" + std::to_string(number) + ": " + problem;
        if (bad_lines == nullptr) {
            *error = problem;
            return false;
        }
        bad_lines->push_back(problem);
        return true;
    });
}

bool write_accounts(const std::string &path, const std::vector<account> &accounts, std::string *error)
{
    std::string text;
    for (const account &person : accounts)
        text += person.name + "\t" + person.email + "\t" + person.hash + "\n";
    return write_private_file(path, text, error);
}

// Waits until no other process holds the lock. It is taken on a separate file because
// write_accounts replaces the users file, and a lock on the replaced one would not stop a process
// that opens the new one. Callers must look at held, which is set only after flock succeeds.
accounts_lock::accounts_lock(const std::string &path)
{
    fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return;
    }
    held = true;
}

// Closing the descriptor gives up the lock. The lock file stays, so that later processes lock the
// same one.
accounts_lock::~accounts_lock()
{
    if (fd >= 0)
        close(fd);
}

// Returns true when git will not pick the file up: either it lies outside the wiki or its patterns
// are in the exclude list. The directory must exist, but the file need not yet.
bool keep_out_of_git(std::string_view wiki_root, const std::string &path, std::string *error)
{
    std::string root, dir;
    // Symbolic links and ".." are resolved first, so the comparison below works on real places.
    if (!resolved(std::string(wiki_root), &root) || !resolved(directory_of(path), &dir)) {
        *error = errno_text("cannot find", root.empty() ? std::string(wiki_root) : directory_of(path));
        return false;
    }
    // The added slash keeps "/srv/wiki2" from counting as inside "/srv/wiki".
    if (dir != root && !dir.starts_with(root + "/"))
        return true;
    // The file's place in the wiki, from its root: "/meta/users".
    std::string inside = dir.substr(root.size()) + "/" + path.substr(path.rfind('/') + 1);
    // For "/pages/users" the second slash is at 6, so the message takes the five characters after
    // the first one, "pages".
    if (inside.starts_with("/pages/") || inside.starts_with("/.git/")) {
        *error = "the users file cannot be kept in the wiki's " + inside.substr(1, inside.find('/', 1) - 1) +
                 " directory";
        return false;
    }

    // A leading '/' anchors git's pattern at the root; wildcards in the name
    // are escaped so the pattern matches only this file.
    std::string pattern;
    // A file named "a*b" in meta becomes "/meta/a\*b".
    for (char c : inside) {
        if (c == '*' || c == '?' || c == '[' || c == '\\' || c == '!' || c == '#')
            pattern += '\\';
        pattern += c;
    }
    std::string exclude_path = root + "/.git/info/exclude";
    std::string existing;
    if (!read_whole_file(exclude_path, &existing) && errno != ENOENT) {
        *error = errno_text("cannot read", exclude_path);
        return false;
    }
    std::string missing;
    // The second pattern covers the lock file and the temporary files made beside the users file.
    for (const std::string &wanted : {pattern, pattern + ".*"}) {
        std::istringstream lines(existing);
        std::string line;
        bool found = false;
        // Only a whole equal line counts, so calling this again adds nothing.
        while (!found && std::getline(lines, line))
            found = line == wanted;
        if (!found)
            missing += wanted + "\n";
    }
    if (missing.empty())
        return true;
    // The directory usually exists already, so the result is not looked at; if it cannot be made,
    // the stream below fails.
    mkdir((root + "/.git/info").c_str(), 0755);
    std::ofstream out(exclude_path, std::ios::binary | std::ios::app);
    // Without this the first added line would be joined to an unfinished last one.
    if (!existing.empty() && existing.back() != '\n')
        out << "\n";
    out << "# the accounts of lorvan serve, never committed\n" << missing;
    // Buffered output may fail only when it is flushed, so this comes before the check.
    out.flush();
    if (!out) {
        *error = errno_text("cannot write", exclude_path);
        return false;
    }
    return true;
}

// The resulting string carries its own salt and cost settings, so a later check needs nothing
// else. Hashing can fail for lack of memory, and the output is then left unchanged.
bool hash_password(std::string_view password, std::string *hash)
{
    if (!sodium_ready())
        return false;
    char text[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(text, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return false;
    hash->assign(text);
    return true;
}

// The returned pointer leads into the given list and is valid only as long as that list is
// unchanged.
const account *check_password(const std::vector<account> &accounts, std::string_view name,
                              std::string_view password)
{
    if (!sodium_ready())
        return nullptr;
    const account *found = nullptr;
    for (const account &person : accounts)
        if (person.name == name)
            found = &person;
    // An unknown name is checked against the dummy hash, so the answer takes about as long as for
    // a known one.
    const std::string &hash = found != nullptr ? found->hash : dummy_hash();
    // Blocks while four other checks are running.
    s_password_checks.acquire();
    bool matches = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    s_password_checks.release();
    // Even a match with the dummy hash must not let an unknown name in.
    return found != nullptr && matches ? found : nullptr;
}

std::optional<basic_credentials> parse_basic_authorization(std::string_view header)
{
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t'))
        header.remove_prefix(1);
    constexpr std::string_view scheme = "basic";
    // The header needs the scheme, a space and at least one character more.
    if (header.size() <= scheme.size() || header[scheme.size()] != ' ')
        return std::nullopt;
    // Setting bit 0x20 turns an ASCII capital into its small letter, 'B' 0x42 into 'b' 0x62, so
    // the scheme matches in either case.
    for (size_t i = 0; i < scheme.size(); i++)
        if ((header[i] | 0x20) != scheme[i])
            return std::nullopt;
    std::string_view encoded = header.substr(scheme.size() + 1);
    while (!encoded.empty() && encoded.front() == ' ')
        encoded.remove_prefix(1);
    while (!encoded.empty() && encoded.back() == ' ')
        encoded.remove_suffix(1);
    // Base64 makes 4 characters of 3 bytes. The longest name, a colon and the longest password are
    // 1089 bytes, so the limit is 4 * 1089 / 3 + 4 = 1456 characters.
    if (encoded.empty() || encoded.size() > 4 * (max_name_bytes + max_password_bytes + 1) / 3 + 4 ||
        !sodium_ready())
        return std::nullopt;
    std::string decoded(encoded.size(), '\0');
    size_t decoded_size = 0;
    const char *end = nullptr;
    // Given an end pointer, the decoder can stop at a foreign character and still succeed, so the
    // end must be compared to catch anything left over.
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(decoded.data()), decoded.size(), encoded.data(),
                          encoded.size(), nullptr, &decoded_size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != encoded.data() + encoded.size())
        return std::nullopt;
    decoded.resize(decoded_size);
    // The first colon divides the two, so a password may contain more of them: "user:a:b" has the
    // password "a:b".
    size_t colon = decoded.find(':');
    if (colon == std::string::npos || colon == 0)
        return std::nullopt;
    basic_credentials credentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
    // Both parts have been copied out by now, so the joined text is wiped before its memory is
    // given back.
    sodium_memzero(decoded.data(), decoded.size());
    return credentials;
}

bool open_account_book(account_book &book, const std::string &path, std::string *error)
{
    std::lock_guard hold(book.guard);
    book.path = path;
    book.inode = 0;
    book.size = -1;
    book.modified_ns = -1;
    book.start_problems.clear();
    if (!reload(book, error, &book.start_problems))
        return false;
    // Made now, so the first unknown name is checked as fast as any other.
    return sodium_ready() && !dummy_hash().empty();
}

void refresh_account_book(account_book &book)
{
    std::lock_guard hold(book.guard);
    std::string problem;
    if (!reload(book, &problem) && problem != book.last_problem && book.report)
        book.report(problem);
    book.last_problem = problem;
}

bool account_book_empty(account_book &book)
{
    // Called before the guard is taken here, because it takes the guard itself.
    refresh_account_book(book);
    std::lock_guard hold(book.guard);
    return book.accounts.empty();
}

// Returns a copy, which stays valid when a later reload replaces the list.
std::optional<account> find_account(account_book &book, std::string_view name)
{
    refresh_account_book(book);
    std::lock_guard hold(book.guard);
    for (const account &person : book.accounts)
        if (person.name == name)
            return person;
    return std::nullopt;
}

std::optional<account> check_account_password(account_book &book, std::string_view name,
                                              std::string_view password)
{
    refresh_account_book(book);
    std::vector<account> accounts;
    {
        std::lock_guard hold(book.guard);
        // Copied under the guard, so a reload during the check cannot pull the list away from it.
        accounts = book.accounts;
    }
    // The slow check runs without the book's lock.
    const account *found = check_password(accounts, name, password);
    if (found == nullptr)
        return std::nullopt;
    // The pointer leads into the local list, so the account is copied out before that goes.
    return *found;
}
