// `lorvan search`: the wiki's search index, as the web server searches it.
#ifndef LORVAN_TOOLS_SEARCH_COMMAND_H
#define LORVAN_TOOLS_SEARCH_COMMAND_H

#include "command.h"

extern const command search_command;

#endif
