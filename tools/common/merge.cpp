#include "merge.h"

#include "files.h"
#include "process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// A fresh directory, mode 0700, removed with its three files on every path.
struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        const char *tmp = getenv("TMPDIR");
        std::string name = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/lorvan-merge-XXXXXX";
        if (mkdtemp(name.data()) != nullptr)
            path = name;
    }
    ~scratch_dir()
    {
        if (path.empty())
            return;
        for (const char *name : {"/ours", "/base", "/theirs"})
            unlink((path + name).c_str());
        rmdir(path.c_str());
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
};

bool write_whole(const std::string &path, std::string_view text)
{
    fd_guard file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    return file.fd >= 0 && write_all(file.fd, text);
}

} // namespace

merge_result merge_texts(std::string_view base, std::string_view ours, std::string_view theirs)
{
    merge_result out;
    scratch_dir dir;
    if (dir.path.empty()) {
        out.error = std::string("cannot create a temporary directory: ") + strerror(errno);
        return out;
    }
    std::string ours_path = dir.path + "/ours", base_path = dir.path + "/base", theirs_path = dir.path + "/theirs";
    if (!write_whole(ours_path, ours) || !write_whole(base_path, base) || !write_whole(theirs_path, theirs)) {
        out.error = std::string("cannot write a temporary file: ") + strerror(errno);
        return out;
    }

    // git runs in the scratch directory, so no repository (and none of its
    // settings) around the server's working directory takes part.
    process_result git = run_git_in(dir.path, {"merge-file", "-p", "-L", "yours", "-L", "base", "-L", "theirs",
                                               "ours", "base", "theirs"});
    if (git.status < 0) {
        out.error = "cannot run git: " + git.error;
        return out;
    }
    out.text = std::move(git.output);
    int code = git.status;
    // git merge-file exits with the number of conflicts (at most 127), and
    // with a higher or negative status when it could not merge at all.
    if (code == 0) {
        out.result = merge_result::merged;
    } else if (code > 0 && code < 128) {
        out.result = merge_result::conflict;
    } else {
        out.text.clear();
        out.error = "git merge-file failed: " + first_line(git.errors);
    }
    return out;
}
