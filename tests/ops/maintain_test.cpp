// lorvan maintain: the commit-graph with changed-path filters (full, then
// incremental), the geometric packing of loose objects, the dry run and the
// lock that keeps two runs apart.
#include "fixture.h"
#include "maintain.h"

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using fixture::exists;
using fixture::read_file;

struct maintain_test : fixture::wiki_test {
    void saves(int count, const char *prefix = "Page")
    {
        for (int i = 0; i < count; i++)
            save((std::string(prefix) + std::to_string(i)).c_str(), "text");
    }
    std::string chain() const { return read_file(root + "/.git/objects/info/commit-graphs/commit-graph-chain"); }
    const maintain_step &step(const maintain_report &report, const std::string &name)
    {
        for (const auto &s : report.steps)
            if (s.name == name)
                return s;
        static maintain_step none;
        ADD_FAILURE() << "no step " << name;
        return none;
    }
    long loose_objects() { return std::stol(git("count-objects")); }
    long packs()
    {
        return std::stol(fixture::sh("ls " + fixture::quote(root + "/.git/objects/pack") + " | grep -c '\\.pack$'"));
    }
    // The bits per path of the filters in a graph file: the BDAT chunk
    // starts with its version, the number of hashes and the bits per entry.
    unsigned filter_bits(const std::string &graph)
    {
        std::string data = read_file(graph);
        auto be32 = [&](size_t at) {
            return (unsigned char)data[at] << 24 | (unsigned char)data[at + 1] << 16 |
                   (unsigned char)data[at + 2] << 8 | (unsigned char)data[at + 3];
        };
        for (size_t entry = 8; entry + 12 <= data.size() && data.compare(entry, 4, "\0\0\0\0", 4) != 0; entry += 12)
            if (data.compare(entry, 4, "BDAT") == 0) {
                size_t offset = (size_t)be32(entry + 4) << 32 | be32(entry + 8);
                return offset + 12 <= data.size() ? be32(offset + 8) : 0;
            }
        return 0;
    }
    // What git's revision walk says of the filters while it logs one page.
    std::string bloom_statistics(const std::string &page)
    {
        return fixture::sh("GIT_TRACE2_PERF=1 git -C " + fixture::quote(root) +
                           " log --format=%H -- " + page + " 2>&1 >/dev/null | grep -o 'statistics:.*'");
    }
};

TEST_F(maintain_test, WritesAFullGraphWithFiltersThenIncrementalLayers)
{
    saves(5);
    maintain_report first = maintain_wiki(root, false);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(step(first, "commit-graph").detail,
              "wrote a full graph with changed-path filters; now 1 layer(s)");
    EXPECT_NE(bloom_statistics("pages/Page1.wiki").find("\"filter_not_present\":0"), std::string::npos);
    std::string layers = chain();
    EXPECT_EQ(std::count(layers.begin(), layers.end(), '\n'), 1);
    EXPECT_EQ(filter_bits(root + "/.git/objects/info/commit-graphs/graph-" + layers.substr(0, 40) + ".graph"), 48u);
    EXPECT_EQ(fixture::sh("git -C " + fixture::quote(root) + " commit-graph verify >/dev/null 2>&1 && echo ok"), "ok\n");

    saves(1, "Later");
    maintain_report second = maintain_wiki(root, false);
    ASSERT_TRUE(second.ok());
    EXPECT_NE(step(second, "commit-graph").detail.find("wrote an incremental layer over 1 with changed-path filters"),
              std::string::npos);
    // The newest commit is in the graph, with its filter.
    EXPECT_NE(bloom_statistics("pages/Later0.wiki").find("\"filter_not_present\":0"), std::string::npos);
    EXPECT_EQ(fixture::sh("git -C " + fixture::quote(root) + " commit-graph verify >/dev/null 2>&1 && echo ok"), "ok\n");
}

TEST_F(maintain_test, ReplacesAGraphWrittenWithoutFilters)
{
    saves(3);
    git("commit-graph write --reachable");  // what gc writes
    ASSERT_TRUE(exists(root + "/.git/objects/info/commit-graph"));
    maintain_report report = maintain_wiki(root, false);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(step(report, "commit-graph").detail,
              "wrote a full graph with changed-path filters; now 1 layer(s)");
    EXPECT_NE(bloom_statistics("pages/Page1.wiki").find("\"filter_not_present\":0"), std::string::npos);
}

TEST_F(maintain_test, DryRunSaysWhatItWouldDoAndChangesNothing)
{
    saves(2);
    git("config core.commitGraph false");
    maintain_report report = maintain_wiki(root, true);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(step(report, "settings").detail, "would set core.commitGraph=true, commitGraph.readChangedPaths=true");
    EXPECT_NE(step(report, "pack").detail.find(" packs: would pack the loose objects (geometric repack)"),
              std::string::npos) << step(report, "pack").detail;
    EXPECT_EQ(step(report, "commit-graph").detail, "would write a full graph with changed-path filters");
    EXPECT_FALSE(exists(root + "/.git/objects/info/commit-graphs"));
    EXPECT_EQ(git("config core.commitGraph"), "false\n");
    EXPECT_GT(loose_objects(), 0);

    // Once everything is done, a dry run says that nothing is new.
    ASSERT_TRUE(maintain_wiki(root, false).ok());
    maintain_report done = maintain_wiki(root, true);
    EXPECT_EQ(step(done, "commit-graph").detail, "nothing new: the 1 layer(s) hold every commit");
    EXPECT_EQ(step(done, "pack").detail, "0 loose objects (0 KiB), 1 packs: nothing loose to pack");
}

TEST_F(maintain_test, PacksEveryLooseObjectAndKeepsThePacksFew)
{
    saves(3);
    long loose = loose_objects();
    ASSERT_GT(loose, 0);
    maintain_report first = maintain_wiki(root, false);
    ASSERT_TRUE(first.ok()) << step(first, "pack").detail;
    EXPECT_EQ(step(first, "pack").detail.rfind(std::to_string(loose) + " loose objects (", 0), 0u)
        << step(first, "pack").detail;
    EXPECT_NE(step(first, "pack").detail.find(": packed; now 0 loose objects (0 KiB), 1 packs"), std::string::npos)
        << step(first, "pack").detail;
    EXPECT_EQ(loose_objects(), 0);
    EXPECT_EQ(fixture::sh("git -C " + fixture::quote(root) + " fsck --no-dangling 2>&1 && echo ok"), "ok\n");

    // Each later run packs the new objects; the packs roll up geometrically
    // instead of growing by one a run.
    for (int round = 0; round < 6; round++) {
        saves(2, ("Round" + std::to_string(round) + "-").c_str());
        maintain_report later = maintain_wiki(root, false);
        ASSERT_TRUE(later.ok()) << step(later, "pack").detail;
        EXPECT_EQ(loose_objects(), 0);
    }
    EXPECT_LE(packs(), 3);
    EXPECT_EQ(git("show HEAD:pages/Round5-1.wiki"), "text");

    // Nothing new: nothing packed, no layer written.
    maintain_report again = maintain_wiki(root, false);
    ASSERT_TRUE(again.ok());
    EXPECT_NE(step(again, "pack").detail.find(": nothing loose to pack"), std::string::npos);
    EXPECT_EQ(step(again, "commit-graph").detail.rfind("nothing new: the ", 0), 0u)
        << step(again, "commit-graph").detail;
}

TEST_F(maintain_test, TooManyPacksAreRepackedIntoOne)
{
    git("config gc.autoPackLimit 2");
    for (int i = 0; i < 3; i++) {
        saves(1, ("Pack" + std::to_string(i) + "-").c_str());
        git("repack -d -q");
    }
    ASSERT_EQ(packs(), 3);
    maintain_report report = maintain_wiki(root, false);
    ASSERT_TRUE(report.ok()) << step(report, "pack").detail;
    EXPECT_NE(step(report, "pack").detail.find("packed; now 0 loose objects (0 KiB), 1 packs"), std::string::npos)
        << step(report, "pack").detail;
}

TEST_F(maintain_test, ARepositoryGitRefusesIsRefusedInADryRunToo)
{
    saves(1);
    setenv("GIT_TEST_ASSUME_DIFFERENT_OWNER", "1", 1);
    maintain_report dry = maintain_wiki(root, true), real = maintain_wiki(root, false);
    unsetenv("GIT_TEST_ASSUME_DIFFERENT_OWNER");
    for (const maintain_report *report : {&dry, &real}) {
        EXPECT_FALSE(report->ok());
        ASSERT_EQ(report->steps.size(), 1u);
        EXPECT_EQ(report->steps[0].name, "repository");
        EXPECT_NE(report->steps[0].detail.find("dubious ownership"), std::string::npos) << report->steps[0].detail;
    }
    EXPECT_FALSE(exists(root + "/.git/objects/info/commit-graphs"));
}

TEST_F(maintain_test, OverdueWhenTheGraphIsMissingOrFarBehind)
{
    EXPECT_FALSE(maintenance_overdue(root, 5)); // no commits yet
    saves(2);
    EXPECT_TRUE(maintenance_overdue(root, 5)); // no graph
    ASSERT_TRUE(maintain_wiki(root, false).ok());
    EXPECT_FALSE(maintenance_overdue(root, 5));
    saves(4, "More");
    EXPECT_FALSE(maintenance_overdue(root, 5));
    saves(1, "Fifth");
    EXPECT_TRUE(maintenance_overdue(root, 5));
    // The single file gc writes counts as well.
    fixture::sh("rm -rf " + fixture::quote(root + "/.git/objects/info/commit-graphs"));
    git("commit-graph write --reachable");
    EXPECT_FALSE(maintenance_overdue(root, 5));
}

TEST_F(maintain_test, ASecondRunWaitsForNothingAndDoesNothing)
{
    saves(1);
    int fd = open((root + "/.git/lorvan-maintain.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    maintain_report report = maintain_wiki(root, false);
    EXPECT_TRUE(report.busy);
    EXPECT_FALSE(report.ok());
    EXPECT_TRUE(report.steps.empty());
    EXPECT_FALSE(exists(root + "/.git/objects/info/commit-graphs"));
    close(fd);
    EXPECT_TRUE(maintain_wiki(root, false).ok());
}

TEST_F(maintain_test, AnEmptyWikiHasNothingToGraph)
{
    maintain_report report = maintain_wiki(root, false);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(step(report, "commit-graph").detail, "no commits yet, nothing to write");
}

} // namespace

namespace {

// Opens write git's configuration under the open lock; maintenance's
// settings wait for it rather than fail on git's config.lock.
TEST_F(maintain_test, ItsSettingsWaitForAnOpenInProgress)
{
    save("Home", "one\n");
    git("config --unset core.commitGraph");
    int held = open((root + "/.git/lorvan-open.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::atomic<bool> done{false};
    maintain_report report;
    std::thread maintaining([&] {
        report = maintain_wiki(root, false);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "the settings did not wait for the open";
    close(held);
    maintaining.join();
    EXPECT_TRUE(report.ok());
    EXPECT_EQ(git("config core.commitGraph"), "true\n");
}

} // namespace
