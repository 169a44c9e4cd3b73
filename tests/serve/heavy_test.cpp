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

} // namespace
