// `serve --config FILE`: the same settings as the flags, in a TOML file.
//
// Each key is a flag's name without its dashes ("listen", "access",
// "trusted-proxy"); a repeatable flag takes an array, a switch a boolean.
// A flag given on the command line wins over the file. An unknown key, a
// value of the wrong kind or one the flag refuses is an error naming the
// file and the line.
#ifndef LORVAN_TOOLS_CONFIG_H
#define LORVAN_TOOLS_CONFIG_H

#include <CLI/CLI.hpp>

#include <string>

// Applies the file to the options of `app` that the command line left
// unset. false with *error ("FILE:LINE: ...") when it cannot.
bool apply_config_file(CLI::App &app, const std::string &path, std::string *error);

#endif
