// `lorvan edit TITLE`: the page's text in the person's editor, saved as one
// commit. One row for main's table.
#ifndef LORVAN_TOOLS_EDIT_H
#define LORVAN_TOOLS_EDIT_H

#include "command.h"

extern const command edit_command;

#endif
