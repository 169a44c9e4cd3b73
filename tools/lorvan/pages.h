// The page subcommands of the `lorvan` command: one row each for main's table.
#ifndef LORVAN_TOOLS_PAGES_H
#define LORVAN_TOOLS_PAGES_H

#include "command.h"

extern const command init_command;
extern const command save_command;
extern const command show_command;
extern const command rm_command;
extern const command mv_command;
extern const command rollback_command;
extern const command log_command;
extern const command diff_command;
extern const command ls_command;
extern const command recent_command;
extern const command grep_command;
extern const command version_command;

#endif
