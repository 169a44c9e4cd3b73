// The files of accounts, tokens and sessions: replaced whole with mode 0600
// through the hosts' atomic write (files.h), so a reader sees the old file
// or the new one, never a part, with messages that name the file.
#ifndef LORVAN_ACCOUNTS_PRIVATE_FILE_H
#define LORVAN_ACCOUNTS_PRIVATE_FILE_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

bool write_private_file(const std::string &path, std::string_view text, std::string *error);

// Hands each line of the file to `take` with its number, counted from 1; a
// file that is not there has no lines. False, with *error set, when the
// file cannot be read or `take` returns false (having set *error itself).
bool read_private_lines(const std::string &path, std::string *error,
                        const std::function<bool(std::string_view line, size_t number)> &take);

// "WHAT PATH: strerror(errno)".
std::string errno_text(const std::string &what, const std::string &path);

#endif
