// The operator's subcommands of the `lorvan` command: one row each for
// main's table.
#ifndef LORVAN_TOOLS_OPS_H
#define LORVAN_TOOLS_OPS_H

#include "command.h"

extern const command maintain_command;
extern const command doctor_command;

#endif
