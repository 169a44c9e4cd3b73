/*
 * Checks the message behind lorvan_last_error(): it belongs to one thread, is cut to a fixed
 * length and survives calls that report no error. Tests set it with set_error or by passing a null
 * argument, then read it in the same thread. The last test holds the version macros and the
 * version text to each other.
 */
#include "fixture.h"

#include <thread>

namespace {

TEST(LastError, EmptyInAFreshThreadAndNeverNull)
{
    std::string seen = "unset";
    std::thread([&] { seen = lorvan_last_error(); }).join();
    EXPECT_EQ(seen, "");
}

TEST(LastError, IsCutAt2047Bytes)
{
    std::string long_text(5000, 'x');
    set_error("msg: %s", long_text.c_str());
    // "msg: " takes 5 bytes, so 2042 of the 5000 x's remain.
    std::string expected = ("msg: " + long_text).substr(0, 2047);
    EXPECT_EQ(std::string(lorvan_last_error()), expected);
}

TEST(LastError, VersionCloseAndLastErrorLeaveItAlone)
{
    set_error("kept %d", 7);
    EXPECT_STREQ(lorvan_version(), LORVAN_VERSION_STRING);
    lorvan_close(nullptr);
    lorvan_last_error();
    EXPECT_STREQ(lorvan_last_error(), "kept 7");
}

TEST(LastError, IsPerThread)
{
    std::string first, second;
    std::thread a([&] {
        lorvan_open(nullptr);
        // Copied inside the thread, as the main thread would read its own message.
        first = lorvan_last_error();
    });
    std::thread b([&] {
        lorvan_get_page(nullptr, "x");
        second = lorvan_last_error();
    });
    a.join();
    b.join();
    EXPECT_EQ(first, "Invalid wiki_root parameter");
    EXPECT_EQ(second, "Invalid parameters to lorvan_get_page");
    EXPECT_STREQ(lorvan_last_error(), "");
}

TEST(LastError, VersionMacrosMatchTheVersionText)
{
    char version[32];
    snprintf(version, sizeof version, "%d.%d.%d", LORVAN_VERSION_MAJOR, LORVAN_VERSION_MINOR,
             LORVAN_VERSION_PATCH);
    EXPECT_STREQ(lorvan_version(), version);
    EXPECT_STREQ(LORVAN_VERSION_STRING, version);
    // The build took its version from the header.
    EXPECT_STREQ(LORVAN_PROJECT_VERSION, version);
}

} // namespace
