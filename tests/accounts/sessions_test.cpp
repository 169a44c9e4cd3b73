// Sign-in sessions and the throttle of failed sign-ins.
#include "sessions.h"
#include "throttle.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace std::chrono_literals;

TEST(sessions, IdsAre256RandomBitsInHex)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; i++) {
        std::string id = random_hex_id();
        ASSERT_EQ(id.size(), 64u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(sessions, FoundUntilTheyExpireOrEnd)
{
    session_store store;
    store.lifetime = 3600s;
    auto start = session_clock::now();
    std::string id = start_session(store, "ann", "$argon2id$hash", start);
    ASSERT_EQ(id.size(), 64u);

    auto found = find_session(store, id, start + 3599s);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->account, "ann");
    EXPECT_EQ(found->account_hash, "$argon2id$hash");
    EXPECT_FALSE(find_session(store, id, start + 3600s));
    // An expired session is gone, even if the clock were to go back.
    EXPECT_FALSE(find_session(store, id, start));

    std::string other = start_session(store, "bo", "h", start);
    end_session(store, other);
    EXPECT_FALSE(find_session(store, other, start));
}

TEST(sessions, ForgedIdsFindNothing)
{
    session_store store;
    std::string id = start_session(store, "ann", "h");
    std::string upper = id;
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::string flipped = id;
    flipped[63] = flipped[63] == '0' ? '1' : '0';
    for (const std::string &forged : {std::string(), id.substr(0, 63), id + "0", upper, flipped,
                                      std::string(64, '0'), id.substr(0, 32) + std::string(32, 'g'),
                                      id.substr(0, 63) + std::string(1, '\0')}) {
        EXPECT_FALSE(find_session(store, forged)) << forged;
    }
    EXPECT_TRUE(find_session(store, id));
}

TEST(sessions, AFullStoreDropsTheSessionClosestToExpiry)
{
    session_store store;
    store.capacity = 3;
    auto t = session_clock::now();
    std::string first = start_session(store, "a", "h", t);
    std::string second = start_session(store, "b", "h", t + 1s);
    std::string third = start_session(store, "c", "h", t + 2s);
    std::string fourth = start_session(store, "d", "h", t + 3s);
    EXPECT_FALSE(find_session(store, first, t + 3s));
    for (const std::string &kept : {second, third, fourth})
        EXPECT_TRUE(find_session(store, kept, t + 3s));
    EXPECT_EQ(store.by_digest.size(), 3u);
}

TEST(throttle, FailuresBeyondTheFreeOnesWaitLongerEachTime)
{
    throttle limits;
    limits.rule = throttle_rule{3, 2s, 10s, 600s};
    auto t = throttle_clock::now();
    // Three free attempts; the third already makes the next one wait.
    EXPECT_EQ(begin_attempt(limits, "addr", t), 0s);
    EXPECT_EQ(begin_attempt(limits, "addr", t), 0s);
    EXPECT_EQ(begin_attempt(limits, "addr", t), 0s);
    EXPECT_EQ(begin_attempt(limits, "addr", t), 2s);
    EXPECT_EQ(begin_attempt(limits, "addr", t + 1s), 1s);
    EXPECT_EQ(begin_attempt(limits, "other", t + 1s), 0s) << "keys are apart";
    EXPECT_EQ(begin_attempt(limits, "addr", t + 2s), 0s);
    EXPECT_EQ(begin_attempt(limits, "addr", t + 3s), 3s) << "4s after the 4th attempt";
    EXPECT_EQ(begin_attempt(limits, "addr", t + 6s), 0s);
    EXPECT_EQ(begin_attempt(limits, "addr", t + 6s), 8s);
    EXPECT_EQ(begin_attempt(limits, "addr", t + 14s), 0s);
    EXPECT_EQ(begin_attempt(limits, "addr", t + 14s), 10s) << "capped";
    EXPECT_EQ(begin_attempt(limits, "addr", t + 24s), 0s);
    EXPECT_EQ(begin_attempt(limits, "addr", t + 24s), 10s);
    // Forgotten after a long quiet time.
    EXPECT_EQ(begin_attempt(limits, "addr", t + 24s + 600s), 0s);
    EXPECT_EQ(begin_attempt(limits, "addr", t + 24s + 600s), 0s);
}

TEST(throttle, SuccessesGiveTheirAttemptBack)
{
    throttle limits;
    limits.rule = throttle_rule{2, 5s, 60s, 600s};
    auto t = throttle_clock::now();
    // An address that signs in often is never slowed by its successes.
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(begin_attempt(limits, "addr", t), 0s) << i;
        attempt_succeeded(limits, "addr", false);
    }
    EXPECT_EQ(begin_attempt(limits, "addr", t), 0s);  // a failure
    EXPECT_EQ(begin_attempt(limits, "addr", t), 0s);  // a success...
    attempt_succeeded(limits, "addr", false);         // ...leaves the one failure
    EXPECT_EQ(begin_attempt(limits, "addr", t), 0s);
    EXPECT_EQ(begin_attempt(limits, "addr", t), 5s);

    // An account's right password forgives its earlier failures.
    EXPECT_EQ(begin_attempt(limits, "ann", t), 0s);
    EXPECT_EQ(begin_attempt(limits, "ann", t), 0s);
    EXPECT_EQ(begin_attempt(limits, "ann", t + 5s), 0s);
    attempt_succeeded(limits, "ann", true);
    EXPECT_EQ(begin_attempt(limits, "ann", t + 5s), 0s);
    EXPECT_EQ(begin_attempt(limits, "ann", t + 5s), 0s);
}

TEST(throttle, ManyKeysStayWithinCapacityAndKeepTheWaitingOnes)
{
    throttle limits;
    limits.rule = throttle_rule{2, 100s, 100s, 3600s};
    limits.capacity = 50;
    auto t = throttle_clock::now();
    ASSERT_EQ(begin_attempt(limits, "target", t), 0s);
    ASSERT_EQ(begin_attempt(limits, "target", t), 0s);
    for (int i = 0; i < 1000; i++)
        begin_attempt(limits, "name" + std::to_string(i), t + 1s);
    EXPECT_LE(limits.entries.size(), 50u);
    // A flood of new names cannot free a key that waits.
    EXPECT_EQ(begin_attempt(limits, "target", t + 2s), 98s);
}

} // namespace
