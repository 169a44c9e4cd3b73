// `lorvan user`: adds, re-passwords, removes and lists the accounts of
// `lorvan serve`, and makes, lists and removes their API tokens. A running
// server reads the files again when they change.
//
// A password is read twice from a terminal (without echo), or once, as one
// line, from standard input when that is not a terminal, so scripts can
// pipe it in. It never appears on the command line, where `ps` shows it.
#include "users.h"

#include "accounts.h"
#include "table.h"
#include "tokens.h"

#include <sodium.h>

#include <csignal>
#include <ctime>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

struct user_args {
    std::string users_file;
    std::string name;
    std::string email;
    // token add, ls and rm
    bool read_only = false;
    int expires_days = 0;
    std::string label;
    std::string token_id;
};
user_args args;

// The terminal's settings while echo is off, given back on every path,
// also when the person presses Ctrl-C at the prompt.
struct termios s_saved_terminal;
volatile sig_atomic_t s_echo_off = 0;

void restore_terminal_and_stop(int signal)
{
    if (s_echo_off)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &s_saved_terminal);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

struct echo_off {
    void (*old_int)(int) = nullptr;
    void (*old_term)(int) = nullptr;
    echo_off()
    {
        if (tcgetattr(STDIN_FILENO, &s_saved_terminal) != 0)
            return;
        old_int = std::signal(SIGINT, restore_terminal_and_stop);
        old_term = std::signal(SIGTERM, restore_terminal_and_stop);
        struct termios quiet = s_saved_terminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        s_echo_off = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~echo_off()
    {
        if (s_echo_off)
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &s_saved_terminal);
        s_echo_off = 0;
        if (old_int != nullptr) {
            std::signal(SIGINT, old_int);
            std::signal(SIGTERM, old_term);
        }
    }
    echo_off(const echo_off &) = delete;
    echo_off &operator=(const echo_off &) = delete;
};

// Wipes a password from memory when it is no longer needed.
struct secret {
    std::string text;
    ~secret() { sodium_memzero(text.data(), text.size()); }
};

bool read_line(std::string *line)
{
    if (!std::getline(std::cin, *line))
        return false;
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return true;
}

// The new password for `name`: twice from a terminal, once otherwise.
bool read_password(const std::string &name, secret *password, std::string *error)
{
    if (isatty(STDIN_FILENO) != 1) {
        if (!read_line(&password->text)) {
            *error = "no password on standard input";
            return false;
        }
    } else {
        secret again;
        echo_off quiet;
        std::cerr << "New password for " << name << ": " << std::flush;
        bool got = read_line(&password->text);
        if (got) {
            std::cerr << "Same password again: " << std::flush;
            got = read_line(&again.text);
        }
        if (!got) {
            *error = "no password given";
            return false;
        }
        if (again.text != password->text) {
            *error = "the two passwords differ; nothing changed";
            return false;
        }
    }
    std::string problem = password_problem(password->text);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    return true;
}

std::string users_path(const command_context &ctx)
{
    return args.users_file.empty() ? default_users_path(ctx.wiki_dir) : args.users_file;
}

std::string tokens_path(const command_context &ctx)
{
    return default_tokens_path(users_path(ctx));
}

account *find(std::vector<account> &accounts, const std::string &name)
{
    for (account &person : accounts)
        if (person.name == name)
            return &person;
    return nullptr;
}

// Reads the accounts, lets `change` edit them, and writes them back, all
// under the file's lock; `change` returns "" or why nothing may change.
template <typename Change> int change_accounts(const command_context &ctx, Change change)
{
    std::string path = users_path(ctx);
    std::string error;
    if (!keep_out_of_git(ctx.wiki_dir, path, &error))
        return fail(error);
    accounts_lock lock(path);
    if (!lock.held)
        return fail("cannot lock " + path + ".lock");
    std::vector<account> accounts;
    if (!read_accounts(path, &accounts, &error))
        return fail(error);
    error = change(accounts);
    if (!error.empty())
        return fail(error);
    if (!write_accounts(path, accounts, &error))
        return fail(error);
    return EXIT_OK;
}

// Refuses a name that is not there (or, for add, one that is) before the
// password is asked for; the check is made again under the lock.
int refuse_early(const command_context &ctx, bool must_exist)
{
    std::vector<account> accounts;
    std::string error;
    if (!keep_out_of_git(ctx.wiki_dir, users_path(ctx), &error) || !read_accounts(users_path(ctx), &accounts, &error))
        return fail(error);
    bool exists = find(accounts, args.name) != nullptr;
    if (must_exist && !exists)
        return fail("no account named " + args.name);
    if (!must_exist && exists)
        return fail("an account named " + args.name + " exists already");
    return EXIT_OK;
}

int run_add(command_context &ctx)
{
    std::string problem = account_name_problem(args.name);
    if (problem.empty())
        problem = account_email_problem(args.email);
    if (!problem.empty())
        return fail(problem);
    if (int status = refuse_early(ctx, false); status != EXIT_OK)
        return status;
    secret password;
    std::string error;
    account person{args.name, args.email, ""};
    if (!read_password(args.name, &password, &error))
        return fail(error);
    if (!hash_password(password.text, &person.hash))
        return fail("cannot hash the password");
    return change_accounts(ctx, [&](std::vector<account> &accounts) -> std::string {
        if (find(accounts, args.name) != nullptr)
            return "an account named " + args.name + " exists already";
        accounts.push_back(person);
        return "";
    });
}

int run_passwd(command_context &ctx)
{
    if (int status = refuse_early(ctx, true); status != EXIT_OK)
        return status;
    secret password;
    std::string error, hash;
    if (!read_password(args.name, &password, &error))
        return fail(error);
    if (!hash_password(password.text, &hash))
        return fail("cannot hash the password");
    return change_accounts(ctx, [&](std::vector<account> &accounts) -> std::string {
        account *person = find(accounts, args.name);
        if (person == nullptr)
            return "no account named " + args.name;
        person->hash = hash;
        return "";
    });
}

// The account's tokens go with it (they stop working at once anyway: the
// server takes a token only while its account exists).
int run_rm(command_context &ctx)
{
    return change_accounts(ctx, [&](std::vector<account> &accounts) -> std::string {
        account *person = find(accounts, args.name);
        if (person == nullptr)
            return "no account named " + args.name;
        std::vector<api_token> tokens;
        std::string error;
        if (!read_tokens(tokens_path(ctx), &tokens, &error))
            return error;
        size_t before = tokens.size();
        std::erase_if(tokens, [](const api_token &t) { return t.account == args.name; });
        if (tokens.size() != before && !write_tokens(tokens_path(ctx), tokens, &error))
            return error;
        accounts.erase(accounts.begin() + (person - accounts.data()));
        return "";
    });
}

int run_ls(command_context &ctx)
{
    std::vector<account> accounts;
    std::vector<std::string> bad_lines;
    std::string error;
    if (!read_accounts(users_path(ctx), &accounts, &error, &bad_lines))
        return fail(error);
    for (const std::string &bad : bad_lines)
        warn(bad + " (skipped; the server skips it too)");
    if (accounts.empty())
        return EXIT_OK;
    std::vector<std::vector<std::string>> rows = {{"NAME", "EMAIL"}};
    for (const account &person : accounts)
        rows.push_back({person.name, person.email.empty() ? "-" : person.email});
    std::cout << format_table(rows);
    return EXIT_OK;
}

// Prints the token once; nothing but its digest is kept.
int run_token_add(command_context &ctx)
{
    std::string problem = token_label_problem(args.label);
    if (!problem.empty())
        return fail(problem);
    if (args.expires_days < 0 || args.expires_days > 3650)
        return fail("--expires takes 1 to 3650 days");
    std::string text;
    int status = change_accounts(ctx, [&](std::vector<account> &accounts) -> std::string {
        if (find(accounts, args.name) == nullptr)
            return "no account named " + args.name;
        std::string key, error;
        std::vector<api_token> tokens;
        if (!read_token_key(tokens_path(ctx), true, &key, &error) || !read_tokens(tokens_path(ctx), &tokens, &error))
            return error;
        api_token made;
        if (!make_token(key, args.name, args.read_only, args.expires_days, args.label, std::time(nullptr), &text,
                        &made))
            return "cannot make a token";
        sodium_memzero(key.data(), key.size());
        tokens.push_back(made);
        return write_tokens(tokens_path(ctx), tokens, &error) ? "" : error;
    });
    if (status != EXIT_OK)
        return status;
    std::cout << text << "\n";
    std::cerr << "This token is shown only now; keep it where its scripts read it.\n";
    sodium_memzero(text.data(), text.size());
    return EXIT_OK;
}

std::string date_of(long long seconds)
{
    if (seconds == 0)
        return "never";
    std::time_t t = static_cast<std::time_t>(seconds);
    struct tm utc;
    char text[32];
    gmtime_r(&t, &utc);
    strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

int run_token_ls(command_context &ctx)
{
    std::vector<api_token> tokens;
    std::string error;
    if (!read_tokens(tokens_path(ctx), &tokens, &error))
        return fail(error);
    std::vector<std::vector<std::string>> rows = {{"ID", "NAME", "SCOPE", "CREATED", "EXPIRES", "LABEL"}};
    std::time_t now = std::time(nullptr);
    for (const api_token &t : tokens) {
        if (!args.name.empty() && t.account != args.name)
            continue;
        std::string expires = date_of(t.expires);
        if (t.expires != 0 && t.expires <= now)
            expires += " (expired)";
        rows.push_back({t.id, t.account, t.read_only ? "read" : "write", date_of(t.created), expires,
                        t.label.empty() ? "-" : t.label});
    }
    if (rows.size() > 1)
        std::cout << format_table(rows);
    return EXIT_OK;
}

int run_token_rm(command_context &ctx)
{
    return change_accounts(ctx, [&](std::vector<account> &) -> std::string {
        std::vector<api_token> tokens;
        std::string error;
        if (!read_tokens(tokens_path(ctx), &tokens, &error))
            return error;
        if (std::erase_if(tokens, [](const api_token &t) { return t.id == args.token_id; }) == 0)
            return "no token with the id " + args.token_id;
        return write_tokens(tokens_path(ctx), tokens, &error) ? "" : error;
    });
}

// The actions of `lorvan user`, each a function, like main's table.
struct user_action {
    const char *name;
    const char *summary;
    bool takes_name;
    bool takes_email;
    int (*run)(command_context &ctx);
    CLI::App *parsed_by = nullptr;
};
user_action actions[] = {
    {"add", "Add an account; its password is read from the terminal or standard input", true, true, run_add},
    {"passwd", "Give an account a new password, read as for add", true, false, run_passwd},
    {"rm", "Remove an account; its sessions end at once", true, false, run_rm},
    {"ls", "List the accounts' names and addresses", false, false, run_ls},
};

// `lorvan user token ...`.
struct token_action {
    const char *name;
    const char *summary;
    int (*run)(command_context &ctx);
    CLI::App *parsed_by = nullptr;
};
token_action token_actions[] = {
    {"add", "Make an API token for an account and print it, once", run_token_add},
    {"ls", "List the API tokens (of one account, if named); never the tokens themselves", run_token_ls},
    {"rm", "Remove an API token by its id; it stops working at once", run_token_rm},
};

void declare_token(CLI::App &token)
{
    token.require_subcommand(1);
    for (token_action &action : token_actions) {
        CLI::App *app = token.add_subcommand(action.name, action.summary);
        action.parsed_by = app;
    }
    CLI::App *add = token_actions[0].parsed_by;
    add->add_option("name", args.name, "The account the token acts for")->required();
    add->add_flag("--read-only", args.read_only, "The token can read but change nothing");
    add->add_option("--expires", args.expires_days, "Days until the token stops working (default: never)")
        ->check(CLI::Range(1, 3650));
    add->add_option("--label", args.label, "What the token is for, shown by token ls");
    token_actions[1].parsed_by->add_option("name", args.name, "Only this account's tokens");
    token_actions[2].parsed_by->add_option("id", args.token_id, "The token's id, as token ls shows it")->required();
}

void declare_user(CLI::App &sub)
{
    sub.require_subcommand(1);
    sub.fallthrough();
    sub.add_option("--users", args.users_file, "The accounts file (default: WIKI/meta/users)");
    for (user_action &action : actions) {
        CLI::App *app = sub.add_subcommand(action.name, action.summary);
        if (action.takes_name)
            app->add_option("name", args.name, "The account's name")->required();
        if (action.takes_email)
            app->add_option("--email", args.email, "The address for the account's commits");
        action.parsed_by = app;
    }
    declare_token(*sub.add_subcommand("token", "Manage the API tokens that scripts send as Bearer tokens"));
}

int run_user(command_context &ctx)
{
    for (token_action &action : token_actions)
        if (action.parsed_by->parsed())
            return action.run(ctx);
    for (user_action &action : actions)
        if (action.parsed_by->parsed())
            return action.run(ctx);
    return EXIT_USAGE;
}

} // namespace

const command user_command = {"user", "Manage the accounts that sign in to lorvan serve", true, declare_user,
                              run_user};
