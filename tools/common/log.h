// The log of `lorvan serve`: one line per record on standard error, from
// every thread through this one place, so an operator's journal, a file or a
// log collector sees whole lines in the order they happened.
//
// A record has a level, an event name ("request", "sign-in", "change", ...)
// and fields. As text:
//
//     2027-01-04T14:40:00Z info request client=127.0.0.1 method=GET path=/ status=200
//
// (a value with a blank, a quote, '=' or a control character is quoted,
// with \" \\ \n \t and \u00XX escapes), or as one JSON object per line with
// "time", "level", "event" and the fields. The callers never pass a secret:
// no password, token, session id or form token is a field of any record.
#ifndef LORVAN_TOOLS_LOG_H
#define LORVAN_TOOLS_LOG_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class log_level { debug, info, warning, error };

using log_fields = std::vector<std::pair<std::string, std::string>>;

// Parses "debug", "info", "warning" or "error"; "text" or "json".
bool parse_log_level(std::string_view name, log_level *level);
bool parse_log_json(std::string_view format, bool *json);

// Records below `level` are dropped; `json` picks the form. Set before the
// server's threads start.
void log_configure(log_level level, bool json);
bool log_enabled(log_level level);

void log_record(log_level level, std::string_view event, const log_fields &fields = {});

// The record as the log writes it, without the time and the line end (for
// the tests).
std::string log_format(log_level level, std::string_view event, const log_fields &fields, bool json);

const char *log_level_name(log_level level);

#endif
