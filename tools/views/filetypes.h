// What the wiki's files (pictures, attachments) are served as, and the
// Markdown that shows one in a page.
#ifndef LORVAN_VIEWS_FILETYPES_H
#define LORVAN_VIEWS_FILETYPES_H

#include <string>
#include <string_view>

struct file_type {
    const char *content_type; // from the allow-list, else application/octet-stream
    bool inline_shown;        // false: sent as an attachment, never shown by the browser
    bool image;               // shown in a page with ![...](...)
};

// Decided by the name's extension, in any case of its letters. Only PNG,
// JPEG, GIF, WebP, PDF and plain text are sent as what they are; anything
// else (SVG and HTML included, which can carry scripts) is a download.
file_type type_of_file(std::string_view name);

// The file's address, /files/NAME with each part escaped.
std::string file_url(std::string_view name);

// ![ALT](/files/NAME) for a picture (file_alt_text), [NAME](/files/NAME) for
// another file.
std::string file_markdown(std::string_view name);
// A picture's alt text: the base name the uploader gave, without its
// extension, a taken name's number or a pasted picture's stamp, "-" and
// "_" as blanks ("picture" when nothing is left).
std::string file_alt_text(std::string_view name);

#endif
