#include "private_file.h"

#include "files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace {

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

bool read_private_lines(const std::string &path, std::string *error,
                        const std::function<bool(std::string_view line, size_t number)> &take)
{
    std::string text;
    if (!read_whole_file(path, &text)) {
        if (errno == ENOENT)
            return true;
        *error = errno_text("cannot read", path);
        return false;
    }
    std::string_view rest = text;
    size_t number = 0;
    while (!rest.empty()) {
        number++;
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!take(line, number))
            return false;
    }
    return true;
}

bool write_private_file(const std::string &path, std::string_view text, std::string *error)
{
    fd_guard directory(open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd < 0) {
        *error = errno_text("cannot create", path + ".XXXXXX");
        return false;
    }
    std::string name = path.substr(path.rfind('/') + 1);
    switch (write_atomically(directory.fd, name, name + ".", text, 0600)) {
    case write_failure::none:
        return true;
    case write_failure::create:
        *error = errno_text("cannot create", path + ".XXXXXX");
        return false;
    case write_failure::write:
        *error = errno_text("cannot write", path);
        return false;
    case write_failure::replace:
        *error = errno_text("cannot replace", path);
        return false;
    }
    return false;
}
