/*
 * Builds a text that can be compared with an earlier one to notice that the checked-out commit may
 * have changed, without running git. It joins the content of HEAD with the inode, size and
 * modification time of the branch's file and of packed-refs.
 */
#include "headstamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string head_stamp(const std::string &git_dir)
{
    std::string stamp;
    auto add = [&stamp](const std::string &path) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            // A file that cannot be examined gets its own mark, so its appearing or vanishing
            // changes the stamp too.
            stamp += "-;";
            return;
        }
        stamp += std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
                 "." + std::to_string(st.st_mtim.tv_nsec) + ";";
    };
    std::string head;
    int fd = open((git_dir + "/HEAD").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[512];
        ssize_t n = read(fd, buffer, sizeof buffer);
        close(fd);
        if (n > 0)
            head.assign(buffer, static_cast<size_t>(n));
    }
    // With a detached HEAD this text is the commit id itself, so no branch file is needed.
    stamp += head + ";";
    // "ref: refs/heads/main": the branch's own file, unless packed. A
    // name that climbs out of the repository is not followed.
    if (head.starts_with("ref: ")) {
        std::string ref = head.substr(5);
        // HEAD normally ends in a line break, which would otherwise become part of the file name.
        while (!ref.empty() && (ref.back() == '\n' || ref.back() == '\r' || ref.back() == ' '))
            ref.pop_back();
        if (ref.starts_with("refs/") && ref.find("..") == std::string::npos)
            add(git_dir + "/" + ref);
    }
    add(git_dir + "/packed-refs");
    return stamp;
}
