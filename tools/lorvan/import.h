// `lorvan import DIR`: a folder of notes saved as pages. One row for main's
// table, and what init tells about notes it finds.
#ifndef LORVAN_TOOLS_IMPORT_H
#define LORVAN_TOOLS_IMPORT_H

#include "command.h"

#include <string>
#include <vector>

extern const command import_command;

// The notes under dir that import would save, as paths relative to dir,
// sorted; the wiki's own folders and hidden ones are left out.
std::vector<std::string> notes_in(const std::string &dir);

#endif
