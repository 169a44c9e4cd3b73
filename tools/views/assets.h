// The browser's files: the stylesheet and the editor's script, kept as
// real files in assets/ and embedded into the binary at build time
// (cmake/embed.cmake), so serving one costs no file read.
#ifndef LORVAN_VIEWS_ASSETS_H
#define LORVAN_VIEWS_ASSETS_H

#include <string_view>

// The one stylesheet (assets/style.css), served at /style.css.
extern const std::string_view stylesheet;

// The editor's one script (assets/editor.js), served as /editor.js, so the
// pages' policy, default-src 'self', allows it and no inline script is
// needed. Without it the editor still works: the upload form posts and
// comes back with the Markdown to copy.
extern const std::string_view editor_script_text;

// The writing help (assets/writing.js), served as /writing.js on the
// editor only: its toolbar and shortcuts, the live preview, the guard
// against leaving unsaved text and the drafts kept in the browser.
extern const std::string_view writing_script_text;

#endif
