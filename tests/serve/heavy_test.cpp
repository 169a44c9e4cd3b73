// The limiter of heavy views: a bounded number at once, identical requests
// sharing one computation, and failures reaching every caller.
#include "heavy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(heavy, AtMostTheLimitRunAtOnceAndTheRestStillAnswer)
{
    heavy_limiter heavy;
    heavy.limit = 3;
    std::atomic<int> now{0}, most{0}, runs{0};
    std::vector<std::thread> threads;
    std::vector<int> answers(12, -1);
    for (int i = 0; i < 12; i++)
        threads.emplace_back([&, i] {
            answers[i] = *heavy_run<int>(heavy, "key " + std::to_string(i), [&] {
                int at = ++now;
                for (int seen = most; at > seen && !most.compare_exchange_weak(seen, at);) {
                }
                std::this_thread::sleep_for(20ms);
                now--;
                runs++;
                return i * 10;
            });
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(runs, 12);
    EXPECT_LE(most, 3);
    EXPECT_GE(most, 2);
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(answers[i], i * 10);
    EXPECT_TRUE(heavy.flights.empty());
    EXPECT_EQ(heavy.running, 0u);
}

TEST(heavy, IdenticalRequestsInFlightShareOneComputation)
{
    heavy_limiter heavy;
    heavy.limit = 2;
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<const std::string>> answers(8);
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&, i] {
            answers[i] = heavy_run<std::string>(heavy, "same", [&] {
                runs++;
                while (!release)
                    std::this_thread::sleep_for(1ms);
                return std::string("shared");
            });
        });
    // Every caller has found the flight before it ends.
    for (int i = 0; i < 2000; i++) {
        std::this_thread::sleep_for(1ms);
        if (runs == 1 && i > 100)
            break;
    }
    release = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(runs, 1);
    for (const auto &answer : answers)
        EXPECT_EQ(answer.get(), answers[0].get());
    // Once done, the same key computes again.
    EXPECT_EQ(*heavy_run<std::string>(heavy, "same", [] { return std::string("again"); }), "again");
}

TEST(heavy, AFailureReachesEveryoneWhoShared)
{
    heavy_limiter heavy;
    EXPECT_THROW(heavy_run<int>(heavy, "bad", []() -> int { throw std::runtime_error("git failed"); }),
                 std::runtime_error);
    EXPECT_EQ(heavy.running, 0u);
    EXPECT_EQ(*heavy_run<int>(heavy, "bad", [] { return 7; }), 7);
}

TEST(heavy, AKeptTextIsGivenAgainOnlyForItsVersion)
{
    heavy_limiter heavy;
    int runs = 0;
    auto ask = [&](const std::string &key, const std::string &version, size_t size = 10) {
        return *heavy_keep(heavy, key, version, [&] {
            runs++;
            return key + "@" + version + "#" + std::to_string(runs) + std::string(size, '.');
        });
    };
    std::string first = ask("history A", "v1");
    EXPECT_EQ(ask("history A", "v1"), first);
    EXPECT_EQ(runs, 1);
    // A new version (HEAD moved) computes again, and the old one is gone.
    EXPECT_EQ(ask("history A", "v2").substr(0, 15), "history A@v2#2.");
    EXPECT_EQ(ask("history A", "v1").substr(0, 15), "history A@v1#3.");
    EXPECT_EQ(runs, 3);
    // At most heavy_kept_texts are kept, the least recent leaving first.
    for (size_t i = 0; i < heavy_kept_texts; i++)
        ask("other " + std::to_string(i), "v1");
    EXPECT_EQ(heavy.kept.size(), heavy_kept_texts);
    int before = runs;
    ask("history A", "v1");
    EXPECT_EQ(runs, before + 1);
    // A text too large to keep is still given.
    EXPECT_EQ(ask("large", "v1", heavy_kept_bytes).size(), heavy_kept_bytes + 11);
    ask("large", "v1", heavy_kept_bytes);
    EXPECT_EQ(runs, before + 3);
    EXPECT_LE(heavy.kept_bytes, heavy_kept_bytes);
}

} // namespace
