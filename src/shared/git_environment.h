// The variables a git run never inherits from its host. The library's
// runner and the hosts' own (tools/common/process.cpp) both build from this
// one list, so the two cannot drift apart. Header-only and free of the
// library's internals, so a host can include it without reaching them.
#ifndef LORVAN_SHARED_GIT_ENVIRONMENT_H
#define LORVAN_SHARED_GIT_ENVIRONMENT_H

#include <string_view>

// Variables that point git at another repository, work tree, index, object
// store or ref namespace, hand it configuration (a hooks path, an editor, a
// credential helper), or replace one of its programs (the diff): the host's
// values would make git work on, or answer with, something other than the
// wiki. git's own list (`git rev-parse --local-env-vars`) is part of it and
// a test checks that against the git installed; it is fixed here rather
// than asked of git, which would cost a run of its own.
inline constexpr std::string_view withheld_git_variables[] = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_CONFIG",
    "GIT_CONFIG_COUNT",
    "GIT_CONFIG_PARAMETERS",
    "GIT_DIR",
    "GIT_EXTERNAL_DIFF",
    "GIT_GRAFT_FILE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_NAMESPACE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_OBJECT_DIRECTORY",
    "GIT_PREFIX",
    "GIT_REPLACE_REF_BASE",
    "GIT_SHALLOW_FILE",
    "GIT_WORK_TREE",
};
// GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n>, for any n.
inline constexpr std::string_view withheld_git_prefixes[] = {"GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_"};

// True when the variable of a "NAME=value" entry (or a bare name) is
// withheld from git.
inline bool git_withholds(std::string_view entry)
{
    std::string_view name = entry.substr(0, entry.find('='));
    for (std::string_view withheld : withheld_git_variables)
        if (name == withheld)
            return true;
    for (std::string_view prefix : withheld_git_prefixes)
        if (name.starts_with(prefix))
            return true;
    return false;
}

#endif
