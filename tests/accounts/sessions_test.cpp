// Sign-in sessions and the throttle of failed sign-ins.
#include "../fixture.h"

#include "sessions.h"
#include "throttle.h"

#include <sys/stat.h>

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
    EXPECT_EQ(found->account_stamp, account_stamp("$argon2id$hash"));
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

TEST(sessions, AFileKeepsThemAcrossARestartAndHoldsOnlyDigests)
{
    fixture::temp_dir tmp;
    std::string path = tmp.path + "/sessions";
    std::string error;
    std::string kept, ended, short_lived;
    {
        session_store store;
        ASSERT_TRUE(open_session_file(store, path, &error)) << error;
        kept = start_session(store, "ann", "$argon2id$ann");
        ended = start_session(store, "bo", "$argon2id$bo");
        store.lifetime = std::chrono::seconds(1);
        short_lived = start_session(store, "cy", "$argon2id$cy", session_clock::now() - 2s);
        end_session(store, ended);
        EXPECT_EQ(store.last_problem, "");
    }
    std::string text = fixture::read_file(path);
    for (const std::string &id : {kept, ended, short_lived})
        EXPECT_EQ(text.find(id), std::string::npos) << "ids are never written";
    EXPECT_EQ(text.find("$argon2id$"), std::string::npos) << "nor password hashes";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A new process (a restart) finds the live session and nothing else; a
    // damaged line costs only its own session.
    fixture::write_file(path, text + "damaged line\n");
    session_store store;
    ASSERT_TRUE(open_session_file(store, path, &error)) << error;
    auto found = find_session(store, kept);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->account, "ann");
    EXPECT_EQ(found->account_stamp, account_stamp("$argon2id$ann"));
    EXPECT_FALSE(find_session(store, ended));
    EXPECT_FALSE(find_session(store, short_lived));
    EXPECT_EQ(store.by_digest.size(), 1u);

    // A file that cannot be written leaves sessions working from memory,
    // and says why.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    std::string later = start_session(store, "ann", "$argon2id$ann");
    EXPECT_TRUE(find_session(store, later));
    EXPECT_NE(store.last_problem, "");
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

TEST(throttle, FailuresFadeSoAFewAnHourNeverHoldTheLongestWait)
{
    throttle limits;
    limits.rule = throttle_rule{5, 1s, 900s, 3600s, 300s};
    auto t = throttle_clock::now();
    // Four failures an hour, for a day: never a wait.
    for (int i = 0; i < 96; i++)
        ASSERT_EQ(begin_attempt(limits, "k", t + std::chrono::seconds(i * 900)), 0s) << i;

    // A burst is slowed; a quiet spell brings the key back to free attempts.
    auto u = t + 100000s;
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(begin_attempt(limits, "burst", u), 0s);
    EXPECT_EQ(begin_attempt(limits, "burst", u), 1s);
    EXPECT_EQ(begin_attempt(limits, "burst", u + 1s), 0s);
    EXPECT_EQ(begin_attempt(limits, "burst", u + 1s), 2s);
    // 6 counted; three fading steps leave 3, so two free attempts again.
    EXPECT_EQ(begin_attempt(limits, "burst", u + 901s), 0s);
    EXPECT_EQ(begin_attempt(limits, "burst", u + 901s), 0s);
    EXPECT_EQ(begin_attempt(limits, "burst", u + 901s), 1s);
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
