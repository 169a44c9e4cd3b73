// The browser's files, kept as real files in assets/ and embedded into the
// binary at build time, so serving one costs no file read: the stylesheet
// and the editor's script (cmake/embed.cmake), and the files the pages that
// hold math or diagrams load under /assets/ (vendor/asset-table.mjs):
// KaTeX and Mermaid from the pinned npm packages, the scripts that drive
// them and the alerts' icons.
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

// A file served under /assets/.
struct embedded_asset {
    std::string_view name; // its path below /assets/
    std::string_view type; // its Content-Type
    std::string_view body;
};

// The file of this path below /assets/, or nullptr.
const embedded_asset *embedded_asset_for(std::string_view name);

#endif
