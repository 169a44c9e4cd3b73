// multipart/form-data bodies (RFC 7578), as browsers send a form with a
// file in it. The parser is strict: CR LF line ends, one Content-Disposition
// of form-data with a name on every part, bounded part and header counts. A
// body it does not understand is refused, never guessed at.
#ifndef LORVAN_HTTP_MULTIPART_H
#define LORVAN_HTTP_MULTIPART_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct multipart_part {
    std::string name;          // the form field's name
    bool is_file = false;      // the part had a filename parameter (possibly empty: no file chosen)
    std::string filename;      // as the browser sent it (browsers send the last path component only)
    std::string content_type;  // the part's Content-Type, "" when it gave none
    std::string data;          // the bytes, exactly as sent
};

struct multipart_limits {
    size_t parts = 64;          // parts in one body
    size_t header_bytes = 4096; // the header block of one part
    size_t header_lines = 8;    // header lines of one part
};

// The boundary of a Content-Type of "multipart/form-data; boundary=...",
// quoted or not; false for any other type or a boundary RFC 2046 refuses.
bool multipart_boundary(std::string_view content_type, std::string *boundary);

// Splits a body into its parts. Returns nullptr, or why the body is refused.
const char *parse_multipart(std::string_view body, std::string_view boundary, const multipart_limits &limits,
                            std::vector<multipart_part> *parts);

#endif
