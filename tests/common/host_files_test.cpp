// The hosts' file helpers: the atomic write, and reading a whole file.
#include "files.h"

#include "../temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Not tests/fixture.h: it brings the library's internal header, whose own
// fd_guard would clash with the hosts'.
namespace {

using fixture::temp_dir;

void write_file(const std::string &path, const std::string &text)
{
    fd_guard file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(file.fd >= 0 && write_all(file.fd, text));
}

std::string read_file(const std::string &path)
{
    std::string text;
    EXPECT_TRUE(read_whole_file(path, &text));
    return text;
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *entry = readdir(d))
        if (entry->d_name[0] != '.' || std::string_view(entry->d_name).starts_with(".tmp-"))
            names.push_back(entry->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(HostFiles, AnAtomicWriteReplacesTheFileAndLeavesNothingBeside)
{
    temp_dir tmp;
    fd_guard dir(open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(dir.fd, 0);
    write_file(tmp.path + "/users", "old\n");
    std::string large(1 << 20, 'x');
    for (const std::string &text : {std::string("new\n"), std::string(), large}) {
        ASSERT_EQ(write_atomically(dir.fd, "users", ".tmp-", text, 0600), write_failure::none);
        std::string read;
        ASSERT_TRUE(read_whole_file(tmp.path + "/users", &read));
        EXPECT_EQ(read, text);
        EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{"users"});
    }
    struct stat st;
    ASSERT_EQ(stat((tmp.path + "/users").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HostFiles, AnAtomicWriteReplacesALinkNotWhatItPointsTo)
{
    temp_dir tmp;
    write_file(tmp.path + "/target", "kept\n");
    ASSERT_EQ(symlink((tmp.path + "/target").c_str(), (tmp.path + "/users").c_str()), 0);
    fd_guard dir(open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(write_atomically(dir.fd, "users", ".tmp-", "new\n", 0600), write_failure::none);
    EXPECT_EQ(read_file(tmp.path + "/target"), "kept\n");
    EXPECT_EQ(read_file(tmp.path + "/users"), "new\n");
}

TEST(HostFiles, AFailedAtomicWriteSaysWhichStepAndLeavesNoTemporary)
{
    temp_dir tmp;
    fd_guard dir(open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY));
    // A folder in the way of the rename.
    ASSERT_EQ(mkdir((tmp.path + "/users").c_str(), 0755), 0);
    write_file(tmp.path + "/users/inside", "");
    EXPECT_EQ(write_atomically(dir.fd, "users", ".tmp-", "new\n", 0600), write_failure::replace);
    EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{"users"});
    // A folder that is gone.
    fd_guard gone(open((tmp.path + "/users").c_str(), O_RDONLY | O_DIRECTORY));
    write_file(tmp.path + "/users/inside", "");
    ASSERT_EQ(unlink((tmp.path + "/users/inside").c_str()), 0);
    ASSERT_EQ(rmdir((tmp.path + "/users").c_str()), 0);
    EXPECT_EQ(write_atomically(gone.fd, "users", ".tmp-", "new\n", 0600), write_failure::create);
    EXPECT_EQ(errno, ENOENT);
}

TEST(HostFiles, ReadingAMissingFileFailsWithItsErrno)
{
    temp_dir tmp;
    std::string text = "left";
    EXPECT_FALSE(read_whole_file(tmp.path + "/missing", &text));
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
