#include "log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

std::atomic<int> s_level{static_cast<int>(log_level::info)};
std::atomic<bool> s_json{false};
std::mutex s_write;

bool needs_quotes(std::string_view value)
{
    if (value.empty())
        return true;
    for (unsigned char c : value)
        if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f)
            return true;
    return false;
}

// JSON's string escapes; the text form uses the same inside its quotes.
void append_escaped(std::string &out, std::string_view value)
{
    for (unsigned char c : value) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char code[8];
                snprintf(code, sizeof code, "\\u%04x", c);
                out += code;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

void append_quoted(std::string &out, std::string_view value)
{
    out += '"';
    append_escaped(out, value);
    out += '"';
}

} // namespace

const char *log_level_name(log_level level)
{
    switch (level) {
    case log_level::debug:
        return "debug";
    case log_level::info:
        return "info";
    case log_level::warning:
        return "warning";
    case log_level::error:
        return "error";
    }
    return "info";
}

bool parse_log_level(std::string_view name, log_level *level)
{
    for (log_level l : {log_level::debug, log_level::info, log_level::warning, log_level::error})
        if (name == log_level_name(l)) {
            *level = l;
            return true;
        }
    return false;
}

bool parse_log_json(std::string_view format, bool *json)
{
    if (format != "text" && format != "json")
        return false;
    *json = format == "json";
    return true;
}

void log_configure(log_level level, bool json)
{
    s_level = static_cast<int>(level);
    s_json = json;
}

bool log_enabled(log_level level)
{
    return static_cast<int>(level) >= s_level.load();
}

std::string log_format(log_level level, std::string_view event, const log_fields &fields, bool json)
{
    std::string line;
    if (json) {
        line += "\"level\":";
        append_quoted(line, log_level_name(level));
        line += ",\"event\":";
        append_quoted(line, event);
        for (const auto &[name, value] : fields) {
            line += ',';
            append_quoted(line, name);
            line += ':';
            append_quoted(line, value);
        }
        return line;
    }
    line += log_level_name(level);
    line += ' ';
    line += event;
    for (const auto &[name, value] : fields) {
        line += ' ';
        line += name;
        line += '=';
        if (needs_quotes(value))
            append_quoted(line, value);
        else
            line += value;
    }
    return line;
}

void log_record(log_level level, std::string_view event, const log_fields &fields)
{
    if (!log_enabled(level))
        return;
    char when[32];
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm;
    gmtime_r(&now.tv_sec, &tm);
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    char millis[24];
    snprintf(millis, sizeof millis, ".%03ldZ", now.tv_nsec / 1000000);
    bool json = s_json.load();
    std::string line = json ? "{\"time\":\"" + std::string(when) + millis + "\"," + log_format(level, event, fields, true) + "}\n"
                            : std::string(when) + millis + " " + log_format(level, event, fields, false) + "\n";
    // One write of the whole line, under one lock, so lines never mix.
    std::lock_guard hold(s_write);
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}
