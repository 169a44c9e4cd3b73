// `lorvan file`: the files the wiki keeps beside its pages (pictures,
// attachments), under WIKI/files/.
#ifndef LORVAN_TOOLS_FILES_H
#define LORVAN_TOOLS_FILES_H

#include "command.h"

extern const command file_command;

#endif
