// Shared test fixture: temporary directories, real git, a fake git, and an
// allocation-failure hook.
#ifndef LORVAN_TEST_FIXTURE_H
#define LORVAN_TEST_FIXTURE_H

#include "internal.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fixture {

// Every test program runs git isolated from the user's and the system's
// configuration, with git's messages in English.
inline const bool isolated_environment = [] {
    setenv("HOME", LORVAN_TEST_HOME, 1);
    setenv("XDG_CONFIG_HOME", LORVAN_TEST_HOME "/.config", 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("LC_ALL", "C", 1);
    unsetenv("GIT_DIR");
    unsetenv("GIT_WORK_TREE");
    unsetenv("GIT_INDEX_FILE");
    return true;
}();

inline std::string quote(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Runs a shell command; returns what it printed on standard output.
inline std::string sh(const std::string &command, int *status = nullptr)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    int rc = pclose(pipe);
    if (status != nullptr)
        *status = rc;
    return output;
}

// Runs the real git in a repository; standard error is dropped.
inline std::string git(const std::string &root, const std::string &args)
{
    return sh("git -C " + quote(root) + " " + args + " 2>/dev/null");
}

// Where the real git lives, for a fake git that hands runs on to it.
inline std::string real_git()
{
    std::string path = sh("command -v git");
    return path.substr(0, path.find('\n'));
}

inline void write_file(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A script named git placed first on PATH for as long as it lives. It logs
// each run's arguments to `log` (each ended by a NUL, each run by \001),
// then runs `body` with the real git's directory still on PATH.
struct fake_git {
    std::string dir;
    std::string log;
    std::string old_path;
    fake_git(const temp_dir &tmp, const std::string &body)
    {
        dir = tmp.path + "/fake-bin";
        log = tmp.path + "/fake-git.log";
        mkdir(dir.c_str(), 0755);
        const char *path = getenv("PATH");
        old_path = path != nullptr ? path : "";
        std::string script = "#!/bin/sh\n"
                             "{ printf '%s\\0' \"$@\"; printf '\\001'; } >> " +
                             quote(log) + "\n" + body + "\n";
        write_file(dir + "/git", script);
        chmod((dir + "/git").c_str(), 0755);
        setenv("PATH", (dir + ":" + old_path).c_str(), 1);
    }
    ~fake_git() { setenv("PATH", old_path.c_str(), 1); }
    fake_git(const fake_git &) = delete;
    fake_git &operator=(const fake_git &) = delete;

    // One entry per run, each the list of its arguments.
    std::vector<std::vector<std::string>> runs() const
    {
        std::vector<std::vector<std::string>> all;
        std::string text = read_file(log);
        size_t start = 0;
        for (size_t i = 0; i < text.size(); i++) {
            if (text[i] != '\001')
                continue;
            std::vector<std::string> args;
            std::string run = text.substr(start, i - start);
            size_t a = 0;
            for (size_t j = 0; j < run.size(); j++) {
                if (run[j] == '\0') {
                    args.push_back(run.substr(a, j - a));
                    a = j + 1;
                }
            }
            all.push_back(args);
            start = i + 1;
        }
        return all;
    }
};

// Sets (or, with a null value, removes) host environment variables for as
// long as it lives, then puts the old values back.
struct scoped_env {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    explicit scoped_env(const std::vector<std::pair<const char *, const char *>> &settings)
    {
        for (const auto &[name, value] : settings) {
            const char *old = getenv(name);
            saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            if (value != nullptr)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    ~scoped_env()
    {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;
};

// Makes allocations through lv_realloc fail while it lives, counted from its
// start: the `nth` one (from 1) and, when `persistent`, every one after it.
// `calls` counts every allocation made meanwhile, `fired` tells whether one
// was made to fail.
struct failing_allocations {
    static inline size_t nth = 0;
    static inline size_t calls = 0;
    static inline bool persistent = true;
    static inline bool fired = false;
    static void *fail_nth(void *p, size_t size)
    {
        calls++;
        if (calls == nth || (persistent && nth != 0 && calls > nth)) {
            fired = true;
            return nullptr;
        }
        return realloc(p, size);
    }
    explicit failing_allocations(size_t fail_at, bool fail_after = true)
    {
        nth = fail_at;
        calls = 0;
        persistent = fail_after;
        fired = false;
        lv_realloc = fail_nth;
    }
    ~failing_allocations() { lv_realloc = realloc; }
    failing_allocations(const failing_allocations &) = delete;
    failing_allocations &operator=(const failing_allocations &) = delete;
};

// How many allocations `operation` makes through lv_realloc.
template <typename F>
size_t count_allocations(F &&operation)
{
    failing_allocations counting(0);
    operation();
    return failing_allocations::calls;
}

// A wiki opened in a fresh temporary directory with the real git.
struct wiki_test : ::testing::Test {
    temp_dir tmp;
    std::string root;
    lorvan_handle *wiki = nullptr;

    void SetUp() override
    {
        root = tmp.path + "/wiki";
        wiki = lorvan_open(root.c_str());
        ASSERT_NE(wiki, nullptr) << lorvan_last_error();
    }
    void TearDown() override { lorvan_close(wiki); }

    std::string git(const std::string &args) const { return fixture::git(root, args); }
    std::string page_file(const std::string &relative) const { return root + "/pages/" + relative; }
    void save(const char *title, const char *content, const char *author = nullptr,
              const char *message = nullptr)
    {
        ASSERT_EQ(lorvan_save_page(wiki, title, content, author, message), 0)
            << title << ": " << lorvan_last_error();
    }
    std::string head() const
    {
        std::string hash = git("rev-parse HEAD");
        return hash.substr(0, hash.find('\n'));
    }
};

// Waits (at most `limit` seconds) until `done` holds; for what another
// process or thread brings about.
template <typename F> bool eventually(F done, double limit = 30)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

} // namespace fixture

#endif
