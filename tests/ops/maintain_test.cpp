// lorvan maintain: the commit-graph with changed-path filters (full, then
// incremental), packing at git's own thresholds, the dry run and the lock
// that keeps two runs apart.
#include "fixture.h"
#include "maintain.h"

#include <fcntl.h>
#include <sys/file.h>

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
    // Loose objects enough that git's estimate (objects/17, times 256) is
    // past gc.auto=1: 3,000 fixed blobs put several into objects/17.
    void many_loose_objects()
    {
        std::string list;
        for (int i = 0; i < 3000; i++) {
            std::string path = tmp.path + "/blob" + std::to_string(i);
            fixture::write_file(path, std::to_string(i));
            list += path + "\n";
        }
        fixture::write_file(tmp.path + "/blobs", list);
        fixture::sh("git -C " + fixture::quote(root) + " hash-object -w --stdin-paths < " +
                    fixture::quote(tmp.path + "/blobs") + " >/dev/null");
        ASSERT_GE(std::stoi(fixture::sh("ls " + fixture::quote(root + "/.git/objects/17") + " | wc -l")), 2);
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

TEST_F(maintain_test, writes_a_full_graph_with_filters_then_incremental_layers)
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

TEST_F(maintain_test, replaces_a_graph_written_without_filters)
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

TEST_F(maintain_test, dry_run_says_what_it_would_do_and_changes_nothing)
{
    saves(2);
    git("config core.commitGraph false");
    git("config gc.auto 1");
    many_loose_objects();
    maintain_report report = maintain_wiki(root, true);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(step(report, "settings").detail, "would set core.commitGraph=true, commitGraph.readChangedPaths=true");
    EXPECT_NE(step(report, "pack").detail.find(": would pack the loose objects"), std::string::npos);
    EXPECT_EQ(step(report, "commit-graph").detail, "would write a full graph with changed-path filters");
    EXPECT_FALSE(exists(root + "/.git/objects/info/commit-graphs"));
    EXPECT_EQ(git("config core.commitGraph"), "false\n");
    EXPECT_NE(git("count-objects").substr(0, 2), "0 ");
}

TEST_F(maintain_test, packs_only_past_gc_auto_thresholds)
{
    saves(3);
    maintain_report below = maintain_wiki(root, false);
    EXPECT_NE(step(below, "pack").detail.find("below git's thresholds, nothing to pack"), std::string::npos);
    EXPECT_NE(git("count-objects").substr(0, 2), "0 ");

    git("config gc.auto 1");
    many_loose_objects();
    maintain_report past = maintain_wiki(root, false);
    ASSERT_TRUE(past.ok()) << step(past, "pack").detail;
    // The pages' objects are packed; the unreachable blobs stay loose until
    // git's own prune expiry.
    EXPECT_NE(step(past, "pack").detail.find(" 0 packs (gc.auto=1, gc.autoPackLimit=50): packed; now about "),
              std::string::npos) << step(past, "pack").detail;
    EXPECT_NE(step(past, "pack").detail.find(" loose objects, 1 packs"), std::string::npos);
    EXPECT_EQ(git("cat-file -t $(git -C " + fixture::quote(root) + " rev-parse HEAD:pages/Page0.wiki)"), "blob\n");
    EXPECT_EQ(fixture::sh("ls " + fixture::quote(root + "/.git/objects/pack") + " | grep -c '\\.pack$'"), "1\n");
}

TEST_F(maintain_test, a_second_run_waits_for_nothing_and_does_nothing)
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

TEST_F(maintain_test, an_empty_wiki_has_nothing_to_graph)
{
    maintain_report report = maintain_wiki(root, false);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(step(report, "commit-graph").detail, "no commits yet, nothing to write");
}

} // namespace
