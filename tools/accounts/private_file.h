// The files of accounts, tokens and sessions: read whole, and replaced
// whole with mode 0600 through a temporary file and a rename, so a reader
// sees the old file or the new one, never a part.
#ifndef LORVAN_ACCOUNTS_PRIVATE_FILE_H
#define LORVAN_ACCOUNTS_PRIVATE_FILE_H

#include <string>
#include <string_view>

// The whole file; false with errno set when it cannot be read.
bool read_private_file(const std::string &path, std::string *text);

// Replaces the file. `durable` waits until the file and its rename are on
// disk (accounts and tokens); a session file that a crash loses only signs
// people out, so its writes do not wait.
bool write_private_file(const std::string &path, std::string_view text, bool durable, std::string *error);

// "WHAT PATH: strerror(errno)".
std::string errno_text(const std::string &what, const std::string &path);

#endif
