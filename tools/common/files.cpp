#include "files.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <utility>

fd_guard &fd_guard::operator=(fd_guard &&other) noexcept
{
    std::swap(fd, other.fd);
    return *this;
}

void fd_guard::reset()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

int fd_guard::release()
{
    return std::exchange(fd, -1);
}

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool read_whole_file(const std::string &path, std::string *text)
{
    fd_guard file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0)
        return false;
    text->clear();
    char chunk[4096];
    for (;;) {
        ssize_t n = read(file.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text->append(chunk, static_cast<size_t>(n));
    }
}

namespace {

// A file of a name nobody has, as mkstemp makes one, but in a folder
// given by its descriptor.
fd_guard fresh_file(int dir_fd, const std::string &prefix, mode_t mode, std::string *name)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; attempt++) {
        *name = prefix;
        for (int i = 0; i < 6; i++)
            *name += letters[random() % (sizeof letters - 1)];
        fd_guard file(openat(dir_fd, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (file.fd >= 0 || errno != EEXIST)
            return file;
    }
    return fd_guard();
}

} // namespace

write_failure write_atomically(int dir_fd, const std::string &name, const std::string &prefix, std::string_view text,
                               mode_t mode)
{
    std::string temporary;
    fd_guard file = fresh_file(dir_fd, prefix, mode, &temporary);
    if (file.fd < 0)
        return write_failure::create;
    if (!write_all(file.fd, text) || fsync(file.fd) != 0) {
        int why = errno;
        unlinkat(dir_fd, temporary.c_str(), 0);
        errno = why;
        return write_failure::write;
    }
    file.reset();
    if (renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) {
        int why = errno;
        unlinkat(dir_fd, temporary.c_str(), 0);
        errno = why;
        return write_failure::replace;
    }
    // The rename itself lasts only once the folder is on disk.
    fsync(dir_fd);
    return write_failure::none;
}
