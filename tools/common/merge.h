// Three-way merge of page texts, done by `git merge-file` on temporary files
// in a private directory of their own, never inside a wiki.
#ifndef LORVAN_TOOLS_MERGE_H
#define LORVAN_TOOLS_MERGE_H

#include <string>
#include <string_view>

struct merge_result {
    enum outcome { merged, conflict, failed } result = failed;
    std::string text;  // merged: the merged text; conflict: the text with git's conflict markers
    std::string error; // failed: why
};

// Merges the change from base to ours and the change from base to theirs.
// Both changes are kept when they touch different lines; overlapping changes
// give `conflict`. Blocks the calling thread until git has finished.
merge_result merge_texts(std::string_view base, std::string_view ours, std::string_view theirs);

#endif
