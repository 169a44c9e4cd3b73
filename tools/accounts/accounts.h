// The accounts of `lorvan serve`: who may sign in, and the check of a
// password.
//
// The accounts live in one file (by default <root>/meta/users), one line per
// account:
//
//     NAME <TAB> EMAIL <TAB> HASH <LF>
//
// EMAIL may be empty; HASH is the Argon2id text of libsodium's
// crypto_pwhash_str, never the password. The file is mode 0600, replaced as a
// whole through a temporary file and a rename, kept out of git, and never
// written by the server: `lorvan user` changes it, and a running server reads
// it again when it changes, so a removed account or a new password ends that
// person's sessions at once.
#ifndef LORVAN_ACCOUNTS_ACCOUNTS_H
#define LORVAN_ACCOUNTS_ACCOUNTS_H

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct account {
    std::string name;   // what a person signs in with, and the author name of their changes
    std::string email;  // "" when none was given
    std::string hash;   // "$argon2id$..."
};

// The author the library is given for this person's changes.
std::string account_author(const account &person);

// "" when the value may be stored, else why not ("a name cannot contain ':'").
std::string account_name_problem(std::string_view name);
std::string account_email_problem(std::string_view email);
std::string password_problem(std::string_view password);

std::string default_users_path(std::string_view wiki_root);

// Reads the file; a missing file holds no accounts. false, with a message in
// *error, when it cannot be read, or when a line is malformed and no
// bad_lines is given; with bad_lines, a malformed line is skipped and
// "PATH:LINE: reason" added there.
bool read_accounts(const std::string &path, std::vector<account> *accounts, std::string *error,
                   std::vector<std::string> *bad_lines = nullptr);

// Replaces the file with these accounts (mode 0600, through a temporary file
// in the same directory and a rename, so a reader sees the old file or the
// new one, never a part). Hold an accounts_lock around read, change, write.
bool write_accounts(const std::string &path, const std::vector<account> &accounts, std::string *error);

// Serialises changes to one users file between processes (`lorvan user` run
// twice at once) through flock on PATH.lock. Check `held` after making it.
struct accounts_lock {
    int fd = -1;
    bool held = false;
    explicit accounts_lock(const std::string &path);
    ~accounts_lock();
    accounts_lock(const accounts_lock &) = delete;
    accounts_lock &operator=(const accounts_lock &) = delete;
};

// When the users file lies inside the wiki, keeps it out of git: refuses a
// place under pages/ (it would become a page) and lists the file and its
// temporary and lock files in .git/info/exclude, so a `git add -A` in the
// wiki never records them.
bool keep_out_of_git(std::string_view wiki_root, const std::string &path, std::string *error);

// An Argon2id hash of the password (libsodium's interactive limits).
bool hash_password(std::string_view password, std::string *hash);

// The account named `name` when `password` is its password. The time taken
// does not tell whether the account exists: an unknown name is checked
// against a hash of a random password made with the same limits. At most a
// few checks run at once, so a flood of sign-ins cannot take the memory that
// Argon2id needs for each.
const account *check_password(const std::vector<account> &accounts, std::string_view name,
                              std::string_view password);

// What an "Authorization: Basic ..." header carries.
struct basic_credentials {
    std::string name;
    std::string password;
};
// The credentials of an Authorization header value, if it is Basic and well
// formed (base64 of "name:password"; the name has no ':').
std::optional<basic_credentials> parse_basic_authorization(std::string_view header);

// The server's accounts: the file, read again when it changed on disk.
// Every function below locks `guard`.
struct account_book {
    std::string path;
    std::mutex guard;
    std::vector<account> accounts;
    // What the file was when last read: replaced files get a new inode.
    ino_t inode = 0;
    long long modified_ns = -1;
    off_t size = -1;
    std::string last_problem;  // why the last re-read failed ("" when it did not)
    // The lines skipped when the book was opened ("PATH:LINE: reason").
    std::vector<std::string> start_problems;
    // Told of each new reason a re-read fails, once (for the server's log).
    std::function<void(const std::string &problem)> report;
};

// Reads the file at `path` into the book: its good lines, with the others
// in book.start_problems, so a server started on a file with a bad line
// still starts (a crash loop helps nobody). false with a message when the
// file cannot be read.
bool open_account_book(account_book &book, const std::string &path, std::string *error);
// Re-reads the file when it changed. A file that became unreadable or has
// a malformed line keeps all the accounts last read (half of an edit is not
// what anyone meant), leaves its problem in book.last_problem and tells
// book.report.
void refresh_account_book(account_book &book);
bool account_book_empty(account_book &book);
std::optional<account> find_account(account_book &book, std::string_view name);
std::optional<account> check_account_password(account_book &book, std::string_view name,
                                              std::string_view password);

#endif
