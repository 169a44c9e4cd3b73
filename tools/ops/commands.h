// The operator's subcommands of the `lorvan` command: one row each for
// main's table.
#ifndef LORVAN_OPS_COMMANDS_H
#define LORVAN_OPS_COMMANDS_H

#include "command.h"

extern const command maintain_command;
extern const command doctor_command;

#endif
