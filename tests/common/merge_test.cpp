// The three-way merge of page texts by git merge-file.
#include "merge.h"

#include "../fixture.h"

#include <dirent.h>

namespace {

// Counts leftovers by name prefix in TMPDIR, which must be set since getenv's result goes straight
// to opendir. A directory that can't be opened counts as 0.
size_t scratch_dirs_left()
{
    size_t count = 0;
    DIR *dir = opendir(getenv("TMPDIR"));
    if (dir == nullptr)
        return 0;
    while (struct dirent *entry = readdir(dir))
        if (std::string_view(entry->d_name).starts_with("lorvan-merge-"))
            count++;
    closedir(dir);
    return count;
}

// Each test gets its own TMPDIR, so the count of scratch directories covers only the merges that
// test ran. TearDown unsets the variable and does not bring back an earlier value.
struct Merge : ::testing::Test {
    fixture::temp_dir tmp;
    void SetUp() override { setenv("TMPDIR", tmp.path.c_str(), 1); }
    void TearDown() override { unsetenv("TMPDIR"); }
};

TEST_F(Merge, ChangesThatDoNotOverlapAreBothKept)
{
    const std::string base = "one\ntwo\nthree\nfour\nfive\n";
    // The rows cover edits to different lines, insertions at both ends, a change on one side only,
    // and the same change on both sides, which must appear once.
    struct row {
        const char *ours;
        const char *theirs;
        const char *merged;
    } rows[] = {
        {"ONE\ntwo\nthree\nfour\nfive\n", "one\ntwo\nthree\nfour\nFIVE\n", "ONE\ntwo\nthree\nfour\nFIVE\n"},
        {"zero\none\ntwo\nthree\nfour\nfive\n", "one\ntwo\nthree\nfour\nfive\nsix\n",
         "zero\none\ntwo\nthree\nfour\nfive\nsix\n"},
        {"one\ntwo\nthree\nfour\nfive\n", "one\ntwo\n3\nfour\nfive\n", "one\ntwo\n3\nfour\nfive\n"},
        {"one\n2\nthree\nfour\nfive\n", "one\n2\nthree\nfour\nfive\n", "one\n2\nthree\nfour\nfive\n"},
    };
    for (const row &r : rows) {
        merge_result result = merge_texts(base, r.ours, r.theirs);
        EXPECT_EQ(result.result, merge_result::merged) << r.ours << result.error;
        EXPECT_EQ(result.text, r.merged);
    }
    EXPECT_EQ(scratch_dirs_left(), 0u);
}

TEST_F(Merge, OverlappingChangesConflict)
{
    merge_result result = merge_texts("one\ntwo\nthree\n", "one\nTWO\nthree\n", "one\nzwei\nthree\n");
    EXPECT_EQ(result.result, merge_result::conflict);
    EXPECT_NE(result.text.find("<<<<<<< yours"), std::string::npos) << result.text;
    EXPECT_NE(result.text.find(">>>>>>> theirs"), std::string::npos);

    // Two people creating the same page: nothing in common to start from.
    EXPECT_EQ(merge_texts("", "mine\n", "theirs\n").result, merge_result::conflict);
    EXPECT_EQ(scratch_dirs_left(), 0u);
}

TEST_F(Merge, TextsWithoutFinalNewlineAndMarkersInText)
{
    // The last line changes from "e" to "E" without a newline, and the merge must not add one.
    merge_result result = merge_texts("a\nb\nc\nd\ne", "A\nb\nc\nd\ne", "a\nb\nc\nd\nE");
    EXPECT_EQ(result.result, merge_result::merged);
    EXPECT_EQ(result.text, "A\nb\nc\nd\nE");
    // Conflict markers a person wrote are text like any other.
    result = merge_texts("x\n<<<<<<< y\n", "z\n<<<<<<< y\n", "x\n<<<<<<< y\nmore\n");
    EXPECT_EQ(result.result, merge_result::merged);
    EXPECT_EQ(result.text, "z\n<<<<<<< y\nmore\n");
}

TEST_F(Merge, FailsCleanlyWithoutGit)
{
    // The path is copied because setenv may invalidate the pointer getenv returned. PATH then
    // names only the test's temporary directory, so git isn't found there, and it is restored
    // before the checks.
    std::string old_path = getenv("PATH");
    setenv("PATH", tmp.path.c_str(), 1);
    merge_result result = merge_texts("a\n", "b\n", "c\n");
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(result.result, merge_result::failed);
    EXPECT_FALSE(result.error.empty());
    // The failure path must remove its scratch directory too.
    EXPECT_EQ(scratch_dirs_left(), 0u);
}

} // namespace
