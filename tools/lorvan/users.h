// `lorvan user add|passwd|rm|ls`: the accounts `lorvan serve` signs people
// in with. One row for main's table.
#ifndef LORVAN_TOOLS_USERS_H
#define LORVAN_TOOLS_USERS_H

#include "command.h"

extern const command user_command;

#endif
