// The server's log records: text and JSON forms, and their escapes.
#include "log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

TEST(log, RecordsAsTextAndAsJson)
{
    log_fields fields = {{"client", "127.0.0.1"},
                         {"path", "/Some Page"},
                         {"account", ""},
                         {"note", "a \"quote\"\nand=a line\x01"}};
    EXPECT_EQ(log_format(log_level::info, "request", fields, false),
              "info request client=127.0.0.1 path=\"/Some Page\" account=\"\" "
              "note=\"a \\\"quote\\\"\\nand=a line\\u0001\"");
    // Each JSON record parses back to the same fields.
    auto parsed = nlohmann::json::parse("{" + log_format(log_level::error, "request", fields, true) + "}");
    EXPECT_EQ(parsed["level"], "error");
    EXPECT_EQ(parsed["event"], "request");
    for (const auto &[name, value] : fields)
        EXPECT_EQ(parsed[name], value) << name;
}

TEST(log, LevelsAndFormatsByName)
{
    log_level level = log_level::info;
    EXPECT_TRUE(parse_log_level("warning", &level));
    EXPECT_EQ(level, log_level::warning);
    EXPECT_FALSE(parse_log_level("WARN", &level));
    bool json = false;
    EXPECT_TRUE(parse_log_json("json", &json));
    EXPECT_TRUE(json);
    EXPECT_FALSE(parse_log_json("xml", &json));
    log_configure(log_level::warning, false);
    EXPECT_FALSE(log_enabled(log_level::info));
    EXPECT_TRUE(log_enabled(log_level::error));
    log_configure(log_level::info, false);
}

} // namespace
