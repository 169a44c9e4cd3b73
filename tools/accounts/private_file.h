// The files of accounts, tokens and sessions: replaced whole with mode 0600
// through the hosts' atomic write (files.h), so a reader sees the old file
// or the new one, never a part, with messages that name the file.
#ifndef LORVAN_ACCOUNTS_PRIVATE_FILE_H
#define LORVAN_ACCOUNTS_PRIVATE_FILE_H

#include <string>
#include <string_view>

bool write_private_file(const std::string &path, std::string_view text, std::string *error);

// "WHAT PATH: strerror(errno)".
std::string errno_text(const std::string &what, const std::string &path);

#endif
