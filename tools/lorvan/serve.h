// The `serve` row of the command table.
#ifndef LORVAN_TOOLS_SERVE_H
#define LORVAN_TOOLS_SERVE_H

#include "command.h"

extern const command serve_command;

#endif
