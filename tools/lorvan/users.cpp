// `lorvan user`: adds, re-passwords, removes and lists the accounts of
// `lorvan serve`. A running server reads the file again when it changes.
//
// A password is read twice from a terminal (without echo), or once, as one
// line, from standard input when that is not a terminal, so scripts can
// pipe it in. It never appears on the command line, where `ps` shows it.
#include "users.h"

#include "accounts.h"
#include "table.h"

#include <sodium.h>

#include <csignal>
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

int run_rm(command_context &ctx)
{
    return change_accounts(ctx, [&](std::vector<account> &accounts) -> std::string {
        account *person = find(accounts, args.name);
        if (person == nullptr)
            return "no account named " + args.name;
        accounts.erase(accounts.begin() + (person - accounts.data()));
        return "";
    });
}

int run_ls(command_context &ctx)
{
    std::vector<account> accounts;
    std::string error;
    if (!read_accounts(users_path(ctx), &accounts, &error))
        return fail(error);
    if (accounts.empty())
        return EXIT_OK;
    std::vector<std::vector<std::string>> rows = {{"NAME", "EMAIL"}};
    for (const account &person : accounts)
        rows.push_back({person.name, person.email.empty() ? "-" : person.email});
    std::cout << format_table(rows);
    return EXIT_OK;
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
}

int run_user(command_context &ctx)
{
    for (user_action &action : actions)
        if (action.parsed_by->parsed())
            return action.run(ctx);
    return EXIT_USAGE;
}

} // namespace

const command user_command = {"user", "Manage the accounts that sign in to lorvan serve", true, declare_user,
                              run_user};
