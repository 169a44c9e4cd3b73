// A temporary directory for a test, apart from fixture.h so that a test of
// the hosts' modules, which must not see the library's internal header,
// has it too.
#ifndef LORVAN_TEST_TEMP_DIR_H
#define LORVAN_TEST_TEMP_DIR_H

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>

namespace fixture {

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// A directory removed with everything in it when the test ends.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        char name[] = "/tmp/lorvan-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~temp_dir() { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
};

} // namespace fixture

#endif
