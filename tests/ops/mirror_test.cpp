// The push mirror, the replica and background maintenance, against real
// repositories: a primary wiki, a bare remote, a replica wiki.
#include "fixture.h"
#include "mirror.h"
#include "replica.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using fixture::eventually;
using fixture::exists;
using fixture::quote;

std::string rev(const std::string &repo, const std::string &name)
{
    std::string hash = fixture::git(repo, "rev-parse --verify -q " + name);
    return hash.substr(0, hash.find('\n'));
}

struct mirror_test : fixture::wiki_test {
    std::string remote;
    std::mutex log_lock;
    std::vector<std::string> log;

    void SetUp() override
    {
        wiki_test::SetUp();
        remote = tmp.path + "/remote.git";
        fixture::sh("git init -q --bare " + quote(remote));
    }
    std::function<void(const std::string &)> logger()
    {
        return [this](const std::string &line) {
            std::lock_guard<std::mutex> guard(log_lock);
            log.push_back(line);
        };
    }
    size_t logged(const std::string &text)
    {
        std::lock_guard<std::mutex> guard(log_lock);
        size_t n = 0;
        for (const auto &line : log)
            n += line.find(text) != std::string::npos;
        return n;
    }
    mirror_options push_options()
    {
        mirror_options o;
        o.push_remote = remote;
        o.maintain_every = 0;
        o.first_retry = 0.05;
        o.max_retry = 0.2;
        return o;
    }
};

TEST_F(mirror_test, EachChangeReachesTheRemoteAndBurstsAreCoalesced)
{
    save("Home", "zero\n");
    auto m = mirror_start(root, push_options(), logger());
    ASSERT_TRUE(eventually([&] { return mirror_snapshot(*m).last_pushed == head(); }));
    EXPECT_EQ(rev(remote, "master"), head());

    for (int i = 0; i < 30; i++) {
        save("Home", ("text " + std::to_string(i) + "\n").c_str());
        mirror_changed(*m);
    }
    // The remote has it before the push that sent it has returned.
    ASSERT_TRUE(eventually([&] { return mirror_snapshot(*m).last_pushed == head(); }));
    EXPECT_EQ(rev(remote, "master"), head());
    mirror_status s = mirror_snapshot(*m);
    EXPECT_TRUE(s.push_error.empty());
    EXPECT_LT(logged("push: "), 31u) << "every change pushed on its own";
    EXPECT_EQ(fixture::git(remote, "rev-list --count master"), "31\n");
}

TEST_F(mirror_test, AnUnreachableRemoteDelaysNothingAndLosesNothing)
{
    save("Home", "zero\n");
    std::string away = remote + ".away";
    ASSERT_EQ(rename(remote.c_str(), away.c_str()), 0);
    auto m = mirror_start(root, push_options(), logger());
    for (int i = 0; i < 10; i++) {
        auto start = std::chrono::steady_clock::now();
        save(("Page" + std::to_string(i)).c_str(), "text\n");
        mirror_changed(*m);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    ASSERT_TRUE(eventually([&] { return mirror_snapshot(*m).push_failures >= 3; }));
    mirror_status failing = mirror_snapshot(*m);
    EXPECT_TRUE(failing.push_pending);
    EXPECT_NE(failing.push_error.find("does not appear to be a git repository"), std::string::npos)
        << failing.push_error;
    EXPECT_GE(logged("failed ("), 3u);

    ASSERT_EQ(rename(away.c_str(), remote.c_str()), 0);
    ASSERT_TRUE(eventually([&] { return mirror_snapshot(*m).last_pushed == head(); }));
    EXPECT_EQ(rev(remote, "master"), head());
    mirror_status caught_up = mirror_snapshot(*m);
    EXPECT_TRUE(caught_up.push_error.empty());
    EXPECT_FALSE(caught_up.push_pending);
    EXPECT_EQ(fixture::git(remote, "rev-list --count master"), "11\n");
    EXPECT_EQ(logged("reachable again after "), 1u);
}

TEST_F(mirror_test, APendingPushGoesOutWhenTheServerStops)
{
    save("Home", "zero\n");
    mirror_options o = push_options();
    o.first_retry = o.max_retry = 3600;  // the retry would come far too late
    std::string away = remote + ".away";
    ASSERT_EQ(rename(remote.c_str(), away.c_str()), 0);
    auto m = mirror_start(root, o, logger());
    ASSERT_TRUE(eventually([&] { return mirror_snapshot(*m).push_failures == 1; }));
    save("Home", "one\n");
    mirror_changed(*m);
    ASSERT_EQ(rename(away.c_str(), remote.c_str()), 0);
    m.reset();
    EXPECT_EQ(rev(remote, "master"), head());
}

TEST_F(mirror_test, ARemoteThatWentItsOwnWayIsReportedAndKept)
{
    save("Home", "zero\n");
    // The remote holds a history the wiki does not have.
    std::string other = tmp.path + "/other";
    fixture::sh("git init -q " + quote(other) + " && git -C " + quote(other) +
                " -c user.name=Someone -c user.email=someone@elsewhere commit -q --allow-empty -m Elsewhere && git -C " + quote(other) + " push -q " + quote(remote) +
                " HEAD:master");
    std::string theirs = rev(remote, "master");
    auto m = mirror_start(root, push_options(), logger());
    ASSERT_TRUE(eventually([&] { return mirror_snapshot(*m).push_failures >= 2; }));
    mirror_status s = mirror_snapshot(*m);
    EXPECT_TRUE(s.last_pushed.empty());
    EXPECT_TRUE(s.push_pending);
    EXPECT_NE(s.push_error.find("rejected"), std::string::npos) << s.push_error;
    EXPECT_EQ(rev(remote, "master"), theirs);
}

struct replica_test : mirror_test {
    fixture::temp_dir other;
    std::string replica;
    lorvan_handle *replica_wiki = nullptr;

    void SetUp() override
    {
        mirror_test::SetUp();
        replica = other.path + "/replica";
        replica_wiki = lorvan_open(replica.c_str());
        ASSERT_NE(replica_wiki, nullptr);
    }
    void TearDown() override
    {
        lorvan_close(replica_wiki);
        mirror_test::TearDown();
    }
    mirror_options replica_options()
    {
        mirror_options o;
        o.replica_of = remote;
        o.pull_interval = 0.1;
        o.maintain_every = 0;
        return o;
    }
};

TEST_F(replica_test, FollowsTheRemoteAndNeverOverwritesWhatItCannotFastForward)
{
    auto primary = mirror_start(root, push_options(), logger());
    save("Home", "one\n");
    mirror_changed(*primary);
    auto follower = mirror_start(replica, replica_options(), logger());
    ASSERT_TRUE(eventually([&] { return rev(replica, "HEAD") == head(); }));
    EXPECT_STREQ(lorvan_get_page(replica_wiki, "Home"), "one\n");

    save("Guide/Start", "begin\n");
    mirror_changed(*primary);
    ASSERT_TRUE(eventually([&] { return rev(replica, "HEAD") == head(); }));
    EXPECT_STREQ(lorvan_get_page(replica_wiki, "Guide/Start"), "begin\n");
    EXPECT_TRUE(mirror_snapshot(*follower).pull_error.empty());
    EXPECT_TRUE(mirror_is_replica(*follower));

    // A commit made on the replica by hand: the histories part.
    ASSERT_EQ(lorvan_save_page(replica_wiki, "Home", "local\n", nullptr, nullptr), 0);
    std::string local = rev(replica, "HEAD");
    save("Home", "two\n");
    mirror_changed(*primary);
    ASSERT_TRUE(eventually([&] { return !mirror_snapshot(*follower).pull_error.empty(); }));
    mirror_status s = mirror_snapshot(*follower);
    EXPECT_EQ(s.pull_error.rfind("cannot fast-forward to " + head().substr(0, 12) + ": ", 0), 0u) << s.pull_error;
    EXPECT_EQ(s.last_fetched, head());
    EXPECT_EQ(rev(replica, "HEAD"), local);
    EXPECT_STREQ(lorvan_get_page(replica_wiki, "Home"), "local\n");
}

TEST_F(mirror_test, MaintenanceRunsAfterEveryNCommitsAndWhenIdle)
{
    mirror_options o;
    o.maintain_every = 3;
    o.idle_seconds = 3600;
    auto m = mirror_start(root, o, logger());
    std::string chain = root + "/.git/objects/info/commit-graphs/commit-graph-chain";
    for (int i = 0; i < 2; i++) {
        save("Home", std::to_string(i).c_str());
        mirror_changed(*m);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(exists(chain));
    save("Home", "third");
    mirror_changed(*m);
    ASSERT_TRUE(eventually([&] { return !mirror_snapshot(*m).last_maintenance.empty(); }));
    EXPECT_TRUE(exists(chain));
    EXPECT_NE(mirror_snapshot(*m).last_maintenance.find("commit-graph: wrote a full graph"), std::string::npos);
    m.reset();

    o.maintain_every = 1000;
    o.idle_seconds = 0.2;
    m = mirror_start(root, o, logger());
    save("Home", "later");
    mirror_changed(*m);
    ASSERT_TRUE(eventually([&] { return !mirror_snapshot(*m).last_maintenance.empty(); }));
    EXPECT_NE(mirror_snapshot(*m).last_maintenance.find("commit-graph: wrote an incremental layer"), std::string::npos)
        << mirror_snapshot(*m).last_maintenance;
}

TEST_F(mirror_test, MaintenanceRunsAtStartWhenTheGraphIsMissingOrFarBehind)
{
    mirror_options o;
    o.maintain_every = 3;
    o.idle_seconds = 3600;
    save("Home", "imported");
    // No graph: maintained at start, with no change at all.
    auto m = mirror_start(root, o, logger());
    ASSERT_TRUE(eventually([&] { return !mirror_snapshot(*m).last_maintenance.empty(); }));
    EXPECT_NE(mirror_snapshot(*m).last_maintenance.find("commit-graph: wrote a full graph"), std::string::npos);
    m.reset();
    // A graph a few commits behind waits for the usual triggers.
    save("Home", "one");
    save("Home", "two");
    m = mirror_start(root, o, logger());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(mirror_snapshot(*m).last_maintenance, "");
    m.reset();
    // As many as maintain_every behind: maintained at start.
    save("Home", "three");
    m = mirror_start(root, o, logger());
    ASSERT_TRUE(eventually([&] { return !mirror_snapshot(*m).last_maintenance.empty(); }));
    EXPECT_NE(mirror_snapshot(*m).last_maintenance.find("commit-graph: wrote an incremental layer"), std::string::npos)
        << mirror_snapshot(*m).last_maintenance;
}

} // namespace

namespace {

TEST(remote_for_display, LeavesOutWhatAnUrlSaysBeforeItsHost)
{
    const std::pair<std::string, std::string> rows[] = {
        {"/srv/wiki.git", "/srv/wiki.git"},
        {"git@example.org:team/wiki.git", "git@example.org:team/wiki.git"},
        {"https://example.org/wiki.git", "https://example.org/wiki.git"},
        {"https://bot:s3cret@example.org/wiki.git", "https://example.org/wiki.git"},
        {"https://bot:p@ss@example.org/wiki.git", "https://example.org/wiki.git"},
        {"ssh://git@example.org:2222/wiki.git", "ssh://example.org:2222/wiki.git"},
        {"https://example.org/users/a@b/wiki.git", "https://example.org/users/a@b/wiki.git"},
    };
    for (const auto &[remote, shown] : rows)
        EXPECT_EQ(remote_for_display(remote), shown) << remote;
}

} // namespace

namespace {

using fixture::eventually;

std::string tree_state(const std::string &repo)
{
    return fixture::git(repo, "status --porcelain --untracked-files=all -- pages");
}

// Readers of a replica while it catches up with saves of 1, 3 and 6 MB:
// every read is one whole text, and the page is never missing.
TEST_F(replica_test, ReadersNeverSeeATornOrMissingPageWhileItCatchesUp)
{
    const std::string texts[] = {std::string(1 << 20, 'a'), std::string(3 << 20, 'b'), std::string(6 << 20, 'c')};
    auto primary = mirror_start(root, push_options(), logger());
    save("Big", texts[0].c_str());
    mirror_changed(*primary);
    mirror_options o = replica_options();
    o.pull_interval = 0.2;
    auto follower = mirror_start(replica, o, logger());
    ASSERT_TRUE(eventually([&] { return rev(replica, "HEAD") == head(); }));

    std::atomic<bool> done{false};
    std::atomic<long> reads{0}, torn{0}, missing{0};
    auto read_loop = [&] {
        lorvan_handle *reader = lorvan_open(replica.c_str());
        while (!done) {
            const char *text = lorvan_get_page(reader, "Big");
            if (text == nullptr) {
                missing++;
            } else {
                size_t n = strlen(text);
                bool whole = false;
                for (const std::string &t : texts)
                    whole = whole || (n == t.size() && memcmp(text, t.data(), n) == 0);
                torn += whole ? 0 : 1;
            }
            reads++;
        }
        lorvan_close(reader);
    };
    std::thread readers[] = {std::thread(read_loop), std::thread(read_loop)};
    int caught_up = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (int i = 1; (reads < 5000 || caught_up < 6) && std::chrono::steady_clock::now() < until; i++) {
        save("Big", texts[i % 3].c_str());
        mirror_changed(*primary);
        if (eventually([&] { return rev(replica, "HEAD") == head(); }, 10))
            caught_up++;
    }
    done = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_GE(reads, 5000);
    EXPECT_GE(caught_up, 6);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(missing, 0) << "of " << reads << " reads";
    RecordProperty("reads", static_cast<int>(reads));
    RecordProperty("catch_ups", caught_up);
}

// A replica killed at any moment of an update mends itself when it starts
// again: its tree, its index and its branch equal the primary's head.
TEST_F(replica_test, AReplicaKilledWhileItMovesItsTreeRecoversByItself)
{
    std::string branch = fixture::git(replica, "symbolic-ref HEAD");
    branch.pop_back();
    unsigned seed = 7;
    int recovered = 0;
    for (int kill_at = 0; kill_at < 30; kill_at++) {
        // Ten pages change at each step, some of them new, one gone.
        for (int page = 0; page < 10; page++) {
            std::string title = "Set/" + std::to_string((kill_at * 7 + page) % 40);
            save(title.c_str(), std::string(100000 + page, static_cast<char>('a' + (kill_at + page) % 26)).c_str());
        }
        ASSERT_EQ(lorvan_delete_page(wiki, ("Set/" + std::to_string(kill_at % 40)).c_str(), nullptr, nullptr), 0);
        fixture::git(root, "push -q " + quote(remote) + " HEAD:" + branch);
        std::string local = rev(replica, "HEAD");
        fixture::git(replica, "fetch -q " + quote(remote) + " " + branch);
        std::string target = rev(replica, "FETCH_HEAD");

        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            advance_replica(replica, branch, local, target);
            _exit(0);
        }
        seed = seed * 1103515245 + 12345;
        usleep((seed >> 8) % 40000);
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);

        auto follower = mirror_start(replica, replica_options(), logger());
        bool in_step = eventually([&] {
            return rev(replica, "HEAD") == head() && tree_state(replica).empty() &&
                   !exists(replica + "/.git/index.lock");
        }, 60);
        std::string pull_error = mirror_snapshot(*follower).pull_error;
        follower.reset();
        EXPECT_TRUE(in_step) << "kill " << kill_at << ": " << tree_state(replica) << pull_error;
        recovered += in_step;
    }
    EXPECT_EQ(recovered, 30);
}

// What the status says of a replica: how far behind, when it last fetched
// and when it last tried, and a primary whose history was rewritten.
TEST_F(replica_test, ItsStatusShowsItsLagAndARewrittenHistory)
{
    save("Home", "one\n");
    std::string branch = fixture::git(root, "symbolic-ref HEAD");
    branch.pop_back();
    fixture::git(root, "push -q " + quote(remote) + " HEAD:" + branch);
    auto follower = mirror_start(replica, replica_options(), logger());
    ASSERT_TRUE(eventually([&] { return mirror_snapshot(*follower).last_fetched == head(); }));
    mirror_status s = mirror_snapshot(*follower);
    EXPECT_EQ(rev(replica, "HEAD"), head());
    EXPECT_EQ(s.behind_commits, 0);
    EXPECT_FALSE(s.last_fetch_ok_at.empty());
    std::string first = head();

    // The hub rewound to an unrelated history: reported, not followed.
    fixture::git(root, "checkout -q --orphan other");
    save("Home", "rewritten\n");
    fixture::git(root, "push -q -f " + quote(remote) + " HEAD:" + branch);
    ASSERT_TRUE(eventually([&] { return mirror_snapshot(*follower).history_rewritten; }));
    s = mirror_snapshot(*follower);
    EXPECT_EQ(rev(replica, "HEAD"), first);
    EXPECT_NE(s.pull_error.find("not in its history"), std::string::npos) << s.pull_error;
    EXPECT_STREQ(lorvan_get_page(replica_wiki, "Home"), "one\n");

    // An unreachable hub: the attempts go on, the last good fetch stays.
    std::string good = s.last_fetch_ok_at;
    std::rename(remote.c_str(), (remote + ".gone").c_str());
    ASSERT_TRUE(eventually([&] { return mirror_snapshot(*follower).pull_error.starts_with("fetch from "); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    s = mirror_snapshot(*follower);
    EXPECT_EQ(s.last_fetch_ok_at, good);
    EXPECT_NE(s.last_pull_at, s.last_fetch_ok_at);
}

} // namespace
