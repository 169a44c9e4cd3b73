// The editor's script, served as /editor.js (script.cpp; its route is in
// tools/serve/routes.cpp).
#ifndef LORVAN_VIEWS_SCRIPT_H
#define LORVAN_VIEWS_SCRIPT_H

#include <string_view>

extern const std::string_view editor_script_text;

#endif
