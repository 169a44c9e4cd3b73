// Opening and closing a wiki.
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

bool normalize_root(const char *wiki_root, char (&out)[ROOT_SIZE])
{
    size_t len = strlen(wiki_root);
    while (len > 0 && is_separator(wiki_root[len - 1]))
        len--;
    // A root of separators alone is the root directory, never the empty
    // text (which git would take as the current directory). A longer root
    // is refused rather than cut, which would open another directory.
    if (len == 0) {
        if (wiki_root[0] == '\0')
            return false;
        out[0] = '/';
        out[1] = '\0';
        return true;
    }
    if (len >= ROOT_SIZE)
        return false;
    memcpy(out, wiki_root, len);
    out[len] = '\0';
    return true;
}

char *replace_slot(char **slot, char *text)
{
    free(*slot);
    *slot = text;
    return text;
}

extern "C" const char *lorvan_version(void)
{
    return LORVAN_VERSION_STRING;
}

extern "C" lorvan_handle *lorvan_open(const char *wiki_root)
{
    clear_error();
    if (wiki_root == nullptr || wiki_root[0] == '\0') {
        set_error("Invalid wiki_root parameter");
        return nullptr;
    }
    char root[sizeof lorvan_handle::root];
    if (!normalize_root(wiki_root, root)) {
        set_error("Invalid wiki_root parameter");
        return nullptr;
    }

    auto handle = static_cast<lorvan_handle *>(lv_realloc(nullptr, sizeof(lorvan_handle)));
    if (handle == nullptr) {
        set_error("Memory allocation failed");
        return nullptr;
    }
    memset(handle, 0, sizeof *handle);
    memcpy(handle->root, root, sizeof root);

    // Room for the longest root and "/pages", "/meta" or "/.git".
    enum { LAYOUT_PATH_SIZE = 1100 };
    char path[LAYOUT_PATH_SIZE];
    mkdir_p(handle->root);
    snprintf(path, sizeof path, "%s/pages", handle->root);
    mkdir_p(path);
    snprintf(path, sizeof path, "%s/meta", handle->root);
    mkdir_p(path);
    snprintf(path, sizeof path, "%s/.git", handle->root);
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        const char *init[] = {"init", nullptr};
        if (run_git(handle->root, init, nullptr) != 0) {
            free(handle);
            return nullptr;
        }
    }

    // Written on every open, so each open restores them. A failed run keeps
    // its message beside the valid handle.
    static const char *const settings[][2] = {
        {"user.name", LORVAN_DEFAULT_COMMITTER_NAME},
        {"user.email", LORVAN_DEFAULT_COMMITTER_EMAIL},
        {"commit.gpgsign", "false"},
        {"core.autocrlf", "false"},
        {"core.quotepath", "false"},
    };
    for (const auto &setting : settings) {
        const char *config[] = {"config", setting[0], setting[1], nullptr};
        run_git(handle->root, config, nullptr);
    }
    return handle;
}

extern "C" void lorvan_close(lorvan_handle *handle)
{
    if (handle == nullptr)
        return;
    free(handle->page_text);
    free(handle->history_json);
    free(handle->revision_text);
    free(handle->diff_text);
    free(handle->pages_json);
    free(handle->recent_json);
    free(handle->file_data);
    free(handle->files_json);
    free(handle);
}
