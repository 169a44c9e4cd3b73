#include "private_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0)
            close(fd);
    }
};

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

std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::string errno_text(const std::string &what, const std::string &path)
{
    return what + " " + path + ": " + strerror(errno);
}

bool read_private_file(const std::string &path, std::string *text)
{
    fd_closer file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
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

bool write_private_file(const std::string &path, std::string_view text, bool durable, std::string *error)
{
    std::string temporary = path + ".XXXXXX";
    // mkstemp makes the file with mode 0600 and O_EXCL, so it follows no
    // link another user left in the directory.
    fd_closer file{mkstemp(temporary.data())};
    if (file.fd < 0) {
        *error = errno_text("cannot create", temporary);
        return false;
    }
    if (fchmod(file.fd, 0600) != 0 || !write_all(file.fd, text) || (durable && fsync(file.fd) != 0)) {
        *error = errno_text("cannot write", temporary);
        unlink(temporary.c_str());
        return false;
    }
    close(file.fd);
    file.fd = -1;
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        *error = errno_text("cannot replace", path);
        unlink(temporary.c_str());
        return false;
    }
    if (durable) {
        // The rename itself lasts only once the directory is on disk.
        fd_closer directory{open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY)};
        if (directory.fd >= 0)
            fsync(directory.fd);
    }
    return true;
}
