// What makes a directory a wiki's root: a ".git" (a directory, or a file
// naming a repository kept elsewhere) beside "pages/" or "meta/", the
// folders the library makes. A ".git" alone is some other git repository,
// whose settings and folders a command that only reads must not touch.
// Header-only and free of the library's internals.
#ifndef LORVAN_SHARED_WIKI_ROOT_H
#define LORVAN_SHARED_WIKI_ROOT_H

#include <string>
#include <sys/stat.h>

enum class root_kind {
    none,           // no ".git": nothing here yet
    git_repository, // a ".git" but neither "pages/" nor "meta/"
    wiki,
};

inline root_kind root_kind_of(const std::string &root)
{
    struct stat st;
    if (lstat((root + "/.git").c_str(), &st) != 0)
        return root_kind::none;
    for (const char *folder : {"/pages", "/meta"})
        if (lstat((root + folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return root_kind::wiki;
    return root_kind::git_repository;
}

#endif
