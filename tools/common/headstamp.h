// Whether git's HEAD may have moved, learnt from the file system alone, so
// that a host can check it on every request without running git.
#ifndef LORVAN_TOOLS_HEADSTAMP_H
#define LORVAN_TOOLS_HEADSTAMP_H

#include <string>

// The state of HEAD as the file system shows it: HEAD itself, the branch
// file it names and the packed refs. Any commit, reset, push or pull
// changes one of them; equal stamps mean HEAD has not moved.
std::string head_stamp(const std::string &git_dir);

#endif
