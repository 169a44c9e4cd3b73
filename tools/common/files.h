// The hosts' small helpers for descriptors and files, written once. (The
// library keeps its own: it depends on nothing beyond its own sources.)
#ifndef LORVAN_COMMON_FILES_H
#define LORVAN_COMMON_FILES_H

#include <sys/types.h>

#include <string>
#include <string_view>

// Closes its descriptor on every way out; -1 holds none.
struct fd_guard {
    int fd = -1;
    fd_guard() = default;
    explicit fd_guard(int f) : fd(f) {}
    fd_guard(fd_guard &&other) noexcept : fd(other.fd) { other.fd = -1; }
    fd_guard &operator=(fd_guard &&other) noexcept;
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    ~fd_guard() { reset(); }
    // Closes the descriptor now.
    void reset();
    // Gives the descriptor up without closing it.
    int release();
};

// Writes all of text, going on after a short write or EINTR; false with
// errno set.
bool write_all(int fd, std::string_view text);

// The whole file; false with errno set when it cannot be read.
bool read_whole_file(const std::string &path, std::string *text);

// What an atomic write could not do, for the caller's message; errno says
// why.
enum class write_failure { none, create, write, replace };

// Replaces the file `name` in the folder dir_fd by `text`, so that a
// reader sees the old text or the new one, never a part or nothing:
//   1. the text goes to a fresh temporary file in the same folder, named
//      `prefix` and six random characters, made with O_EXCL (so it follows
//      no link another user left there) and `mode`;
//   2. it is flushed to disk and renamed over `name`;
//   3. the folder is flushed, so the rename lasts too.
// On failure the temporary is removed.
write_failure write_atomically(int dir_fd, const std::string &name, const std::string &prefix, std::string_view text,
                               mode_t mode);

#endif
