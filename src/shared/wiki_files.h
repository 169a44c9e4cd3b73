// The library's own files inside a wiki's repository directory (".git", or
// the directory a ".git" file names): the change lock and the temporary
// page files. The doctor (tools/ops) looks for them by the same names.
// Header-only and free of the library's internals.
#ifndef LORVAN_SHARED_WIKI_FILES_H
#define LORVAN_SHARED_WIKI_FILES_H

#include <string_view>

// Held by every change, so writers in several threads or processes never
// interleave.
inline constexpr char change_lock_name[] = "lorvan.lock";
// Held by every open for its git runs, so that hosts opening one wiki at
// once take turns on git's configuration. A lock of its own, so an open
// never waits for a change.
inline constexpr char open_lock_name[] = "lorvan-open.lock";
// Where a save writes its new text before renaming it over the page: a
// folder of its own, so the sweep for a killed save's leftovers reads only
// them, however many pages the page's folder holds.
inline constexpr char temp_folder_name[] = "lorvan-tmp";

// The name of a temporary page file: ".lorvan-<pid>-<n>.tmp". Never ends in
// ".wiki", so no listing shows one.
inline bool is_temp_name(std::string_view name)
{
    return name.starts_with(".lorvan-") && name.ends_with(".tmp");
}

#endif
