// Files: the pictures and attachments that pages show, kept at
// <root>/files/<name> and committed like pages.
#include "internal.h"
#include "shared/title_rule.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct file_paths {
    char relative[REL_PATH_SIZE];
    char absolute[ABS_PATH_SIZE];
};

// A name follows the rule of the titles a page may be saved under and keeps
// its own ending. Its last part names the file itself, so it may not be "."
// (a name that ends in a separator names a folder, which the rule refuses),
// nor look like a writer's temporary file, which a change in its folder
// would sweep away should the repository's folder for them be unusable.
bool valid_file_name(std::string_view name)
{
    if (title_fault_of(name, max_file_name_part_bytes) != title_fault::none)
        return false;
    std::string_view leaf = name.substr(name.find_last_of("/\\") + 1);
    return leaf != "." && !is_temp_name(leaf);
}

// Checks the handle and the name and forms the file's paths. False with the
// message set.
bool check_file_request(const lorvan_handle *handle, const char *name, file_paths *paths)
{
    if (handle == nullptr) {
        set_error("Invalid handle");
        return false;
    }
    if (is_empty(name) || !valid_file_name(name) ||
        !relative_wiki_path(paths->relative, k_files_folder, name, "") ||
        !absolute_wiki_path(paths->absolute, handle->root, k_files_folder, name, "")) {
        set_error("Invalid file name");
        return false;
    }
    return true;
}

// Whether an errno of the walk or of opening the file means that there is
// no such file, rather than one that cannot be reached (a link, no
// permission, no descriptor left).
bool is_missing(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG;
}

// Whether git tracks the file: for one that is gone from the working tree
// but whose removal is still to be committed.
bool is_tracked(const lorvan_handle *handle, const char *relative_path, bool *failed)
{
    const char *ls_files[] = {"ls-files", "--cached", "-z", "--", relative_path, nullptr};
    char *listed = nullptr;
    *failed = run_git(handle->root, ls_files, &listed) != 0;
    bool tracked = listed != nullptr && listed[0] != '\0';
    free(listed);
    return tracked;
}

// The files of an ls-tree listing ("-r -l -z"): records ended by NUL, each
// "<mode> <type> <object> <size>\t<path>", the size padded with blanks.
int build_files_json(strbuf *json, const char *output, size_t len, const char *prefix)
{
    strbuf_append(json, "[", 1);
    const size_t folder_len = strlen(k_files_folder);
    size_t prefix_len = is_empty(prefix) ? 0 : strlen(prefix);
    bool first = true;
    std::string_view rest(output != nullptr ? output : "", output != nullptr ? len : 0);
    while (!rest.empty()) {
        size_t end = rest.find('\0');
        std::string_view record = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        size_t tab = record.find('\t');
        if (tab == std::string_view::npos)
            continue;
        std::string_view fields = record.substr(0, tab);
        std::string_view path = record.substr(tab + 1);
        // Only regular files: a committed link or a submodule is no file.
        if (!(fields.starts_with("100644 blob ") || fields.starts_with("100755 blob ")))
            continue;
        std::string_view size_text = fields.substr(fields.find_last_of(' ') + 1);
        unsigned long long size = 0;
        if (std::from_chars(size_text.data(), size_text.data() + size_text.size(), size).ec != std::errc())
            continue;
        if (path.size() <= folder_len + 1 || path.compare(0, folder_len, k_files_folder) != 0 ||
            path[folder_len] != '/')
            continue;
        std::string_view name = path.substr(folder_len + 1);
        if (prefix_len > 0 && name.compare(0, prefix_len, prefix) != 0)
            continue;
        if (!first)
            strbuf_append(json, ",", 1);
        first = false;
        strbuf_append_str(json, "{\"name\":");
        // The path is a part of git's output, ended by the NUL that follows
        // it there.
        strbuf_append_json_str(json, name.data());
        strbuf_addf(json, ",\"size\":%llu}", size);
    }
    strbuf_append(json, "]", 1);
    return json->failed ? -1 : 0;
}

} // namespace

extern "C" int lorvan_save_file(lorvan_handle *handle, const char *name, const void *data, size_t size,
                                const char *author, const char *message)
{
    clear_error();
    file_paths paths;
    if (!check_file_request(handle, name, &paths))
        return -1;
    if (data == nullptr && size > 0) {
        set_error("Invalid file data");
        return -1;
    }
    change_lock lock(handle);
    kept_file before;
    if (!keep_file(handle, k_files_folder, name, "", paths.relative, &before))
        return -1;
    char leaf[REL_PATH_SIZE];
    fd_guard dir(open_wiki_directory(handle->root, k_files_folder, name, "", true, leaf, &before.made_directories));
    if (write_wiki_file(lock, dir.fd, leaf, paths.absolute, data != nullptr ? data : "", size) != 0) {
        // The write itself changed nothing.
        remove_empty_directories(handle->root, k_files_folder, name, before.made_directories);
        return -1;
    }
    char default_message[DEFAULT_MESSAGE_SIZE];
    if (add_and_commit(handle, paths.relative, message_or_default(message, default_message, "Upload", name),
                       author) != 0) {
        put_back(handle, lock, before);
        return -1;
    }
    return 0;
}

extern "C" const void *lorvan_get_file(lorvan_handle *handle, const char *name, size_t *size)
{
    clear_error();
    if (size != nullptr)
        *size = 0;
    file_paths paths;
    if (!check_file_request(handle, name, &paths))
        return nullptr;
    // As for a page: no link followed, and a FIFO cannot hang the call.
    char leaf[REL_PATH_SIZE];
    fd_guard dir(open_wiki_directory(handle->root, k_files_folder, name, "", false, leaf));
    fd_guard file(dir.fd < 0 ? -1 : openat(dir.fd, leaf, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0) {
        set_error(is_missing(errno) ? "File not found: %s" : "Failed to read file: %s", name);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        set_error("File not found: %s", name);
        return nullptr;
    }
    size_t expected = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    // The last read's block serves again when it is large enough and not
    // more than twice too large: a host that shows one picture after another
    // reads into memory already in use.
    char *bytes = handle->file_data;
    if (bytes == nullptr || handle->file_room < expected + 1 || handle->file_room / 2 > expected + 1) {
        bytes = static_cast<char *>(lv_realloc(nullptr, expected + 1));
        if (bytes == nullptr) {
            set_error("Out of memory reading file");
            return nullptr;
        }
        replace_slot(&handle->file_data, bytes);
        handle->file_room = expected + 1;
    }
    size_t got = 0;
    while (got < expected) {
        ssize_t n = read(file.fd, bytes + got, expected - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            replace_slot(&handle->file_data, nullptr);
            handle->file_room = 0;
            set_error("Failed to read file: %s", name);
            return nullptr;
        }
        if (n == 0)
            break; // the file shrank since it was opened
        got += static_cast<size_t>(n);
    }
    bytes[got] = '\0';
    if (size != nullptr)
        *size = got;
    return bytes;
}

extern "C" int lorvan_delete_file(lorvan_handle *handle, const char *name, const char *author, const char *message)
{
    clear_error();
    file_paths paths;
    if (!check_file_request(handle, name, &paths))
        return -1;
    change_lock lock(handle);
    char leaf[REL_PATH_SIZE];
    fd_guard dir(open_wiki_directory(handle->root, k_files_folder, name, "", false, leaf));
    struct stat st;
    bool on_disk = dir.fd >= 0 && fstatat(dir.fd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if ((!on_disk && !is_missing(errno)) || (on_disk && S_ISLNK(st.st_mode))) {
        set_error("Failed to remove file: %s", paths.absolute);
        return -1;
    }
    if (on_disk && S_ISDIR(st.st_mode)) {
        set_error("File not found: %s", name);
        return -1;
    }
    // A file gone from the working tree may still be tracked: then its
    // removal is what gets committed.
    if (!on_disk) {
        bool failed;
        if (!is_tracked(handle, paths.relative, &failed)) {
            if (!failed)
                set_error("File not found: %s", name);
            return -1;
        }
    }
    kept_file before;
    if (!keep_file(handle, k_files_folder, name, "", paths.relative, &before))
        return -1;
    const char *rm[] = {"rm", "-f", "--ignore-unmatch", "--quiet", paths.relative, nullptr};
    if (run_git(handle->root, rm, nullptr) != 0) {
        put_back(handle, lock, before);
        return -1;
    }
    if (on_disk)
        unlinkat(dir.fd, leaf, 0); // a file git never tracked
    remove_empty_directories(handle->root, k_files_folder, name, REL_PATH_SIZE);

    char default_message[DEFAULT_MESSAGE_SIZE];
    if (run_commit(handle, message_or_default(message, default_message, "Delete", name), author,
                   {paths.relative}) != 0) {
        put_back(handle, lock, before);
        return -1;
    }
    return 0;
}

extern "C" const char *lorvan_get_files_json(lorvan_handle *handle, const char *prefix)
{
    clear_error();
    if (handle == nullptr) {
        set_error("Invalid handle");
        return "[]";
    }
    // The committed files with their sizes, in one run; -z keeps every name
    // as it is, unquoted.
    char folder[16];
    snprintf(folder, sizeof folder, "%s/", k_files_folder);
    const char *args[] = {"ls-tree", "-r", "-l", "-z", "HEAD", "--", folder, nullptr};
    size_t captured_len = 0;
    bool out_of_memory = false, failed = false;
    // A failed listing is empty and keeps git's message, as the page list
    // does; a wiki without commits has no files and no failure.
    char *captured = listing_output(handle, args, &captured_len, &out_of_memory, &failed);
    strbuf json{};
    build_files_json(&json, captured, captured_len, prefix);
    free(captured);
    return store_listing(&handle->files_json, &json, out_of_memory);
}
