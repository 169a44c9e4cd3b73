// The editor's script, served as /editor.js (script.cpp).
#ifndef LORVAN_SERVE_SCRIPT_H
#define LORVAN_SERVE_SCRIPT_H

#include "server.h"

#include <string_view>

extern const std::string_view editor_script_text;

// GET /editor.js
void editor_script(request_state &rs);

#endif
