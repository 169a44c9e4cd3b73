// What one request's credentials cost the server: an API token's check (a
// keyed BLAKE2b digest and a look-up among many tokens) beside an HTTP
// Basic password's (an Argon2id run), and a session cookie's.
#include "accounts.h"
#include "sessions.h"
#include "tokens.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

struct token_fixture {
    std::string dir, path, token;
    token_book book;
    token_fixture()
    {
        char name[] = "/tmp/lorvan-bench-XXXXXX";
        dir = mkdtemp(name);
        path = dir + "/users.tokens";
        std::string key, error;
        read_token_key(path, true, &key, &error);
        std::vector<api_token> tokens;
        // A team's worth of scripts, and more.
        for (int i = 0; i < 1000; i++) {
            api_token made;
            std::string text;
            make_token(key, "user" + std::to_string(i % 50), i % 2 == 0, 0, "", std::time(nullptr), &text, &made);
            tokens.push_back(made);
            if (i == 500)
                token = text;
        }
        write_tokens(path, tokens, &error);
        open_token_book(book, path, &error);
    }
    ~token_fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

void BM_token_check(benchmark::State &state)
{
    static token_fixture f;
    for (auto _ : state)
        benchmark::DoNotOptimize(find_token(f.book, f.token));
}
BENCHMARK(BM_token_check);

void BM_session_check(benchmark::State &state)
{
    static session_store store;
    static std::string id = start_session(store, "ann", "$argon2id$hash");
    for (auto _ : state)
        benchmark::DoNotOptimize(find_session(store, id));
}
BENCHMARK(BM_session_check);

void BM_password_check(benchmark::State &state)
{
    static std::vector<account> accounts = [] {
        account person{"ann", "", ""};
        hash_password("correct horse", &person.hash);
        return std::vector<account>{person};
    }();
    for (auto _ : state)
        benchmark::DoNotOptimize(check_password(accounts, "ann", "correct horse"));
}
BENCHMARK(BM_password_check)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
