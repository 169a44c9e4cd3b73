// The `serve` row of the command table.
#ifndef LORVAN_SERVE_COMMAND_H
#define LORVAN_SERVE_COMMAND_H

#include "../lorvan/command.h"

extern const command serve_command;

#endif
