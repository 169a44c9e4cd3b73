#include "multipart.h"

#include <algorithm>

namespace {

bool same_letters(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The characters RFC 2046 allows in a boundary (a blank, but not last).
bool boundary_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// One parameter of a header value: `name=token` or `name="text"`. Browsers
// write a '"' inside the text as %22 and escape nothing else, so the quoted
// text ends at the next '"'. Advances *rest past it; false when malformed.
bool next_parameter(std::string_view *rest, std::string_view *name, std::string *value)
{
    std::string_view text = trim(*rest);
    if (text.empty() || text.front() != ';')
        return false;
    text = trim(text.substr(1));
    size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0)
        return false;
    *name = trim(text.substr(0, equals));
    text = trim(text.substr(equals + 1));
    value->clear();
    if (!text.empty() && text.front() == '"') {
        size_t close = text.find('"', 1);
        if (close == std::string_view::npos)
            return false;
        std::string_view quoted = text.substr(1, close - 1);
        for (size_t i = 0; i < quoted.size(); i++) {
            if (quoted.substr(i, 3) == "%22") {
                value->push_back('"');
                i += 2;
            } else {
                value->push_back(quoted[i]);
            }
        }
        text = text.substr(close + 1);
    } else {
        size_t end = text.find(';');
        *value = std::string(trim(text.substr(0, end)));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
        if (value->empty())
            return false;
    }
    *rest = text;
    return true;
}

const char *parse_disposition(std::string_view value, multipart_part *part)
{
    size_t semicolon = value.find(';');
    if (!same_letters(trim(value.substr(0, semicolon)), "form-data"))
        return "a part is not form-data";
    std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon);
    bool has_name = false;
    while (!trim(rest).empty()) {
        std::string_view key;
        std::string text;
        if (!next_parameter(&rest, &key, &text))
            return "a part's Content-Disposition is malformed";
        if (same_letters(key, "name")) {
            if (has_name)
                return "a part is named twice";
            has_name = true;
            part->name = std::move(text);
        } else if (same_letters(key, "filename")) {
            if (part->is_file)
                return "a part has two file names";
            part->is_file = true;
            part->filename = std::move(text);
        }
    }
    return has_name ? nullptr : "a part has no name";
}

const char *parse_headers(std::string_view block, const multipart_limits &limits, multipart_part *part)
{
    bool has_disposition = false;
    size_t lines = 0;
    while (!block.empty()) {
        size_t end = block.find("\r\n");
        std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
        if (++lines > limits.header_lines)
            return "a part has too many header lines";
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t')
            return "a part's header line is malformed";
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim(line.substr(colon + 1));
        if (same_letters(name, "Content-Disposition")) {
            if (has_disposition)
                return "a part has two Content-Disposition lines";
            has_disposition = true;
            if (const char *problem = parse_disposition(value, part))
                return problem;
        } else if (same_letters(name, "Content-Type")) {
            part->content_type = std::string(value);
        } else if (same_letters(name, "Content-Transfer-Encoding")) {
            // Form data is sent as it is; an encoding would need decoding.
            if (!same_letters(value, "binary") && !same_letters(value, "8bit") && !same_letters(value, "7bit"))
                return "a part has a transfer encoding";
        }
    }
    return has_disposition ? nullptr : "a part has no Content-Disposition";
}

} // namespace

bool multipart_boundary(std::string_view content_type, std::string *boundary)
{
    size_t semicolon = content_type.find(';');
    if (semicolon == std::string_view::npos || !same_letters(trim(content_type.substr(0, semicolon)), "multipart/form-data"))
        return false;
    std::string_view rest = content_type.substr(semicolon);
    bool found = false;
    while (!trim(rest).empty()) {
        std::string_view key;
        std::string value;
        if (!next_parameter(&rest, &key, &value))
            return false;
        if (same_letters(key, "boundary")) {
            if (found)
                return false;
            found = true;
            *boundary = value;
        }
    }
    return found && !boundary->empty() && boundary->size() <= 70 && boundary->back() != ' ' &&
           std::all_of(boundary->begin(), boundary->end(), boundary_char);
}

const char *parse_multipart(std::string_view body, std::string_view boundary, const multipart_limits &limits,
                            std::vector<multipart_part> *parts)
{
    parts->clear();
    const std::string delimiter = "--" + std::string(boundary);
    const std::string next_delimiter = "\r\n" + delimiter;
    if (boundary.empty() || !body.starts_with(delimiter))
        return "the body does not start with its boundary";
    size_t at = delimiter.size();
    for (;;) {
        std::string_view after = body.substr(at);
        if (after.starts_with("--"))
            return nullptr; // the closing delimiter; what follows is an epilogue, ignored
        if (!after.starts_with("\r\n"))
            return "a boundary is not followed by a line end";
        if (parts->size() == limits.parts)
            return "the form has too many parts";
        at += 2;
        size_t headers_end = body.find("\r\n\r\n", at);
        // A part without headers cannot name itself.
        if (headers_end == std::string_view::npos || headers_end - at > limits.header_bytes)
            return "a part's headers are missing or too long";
        multipart_part part;
        if (const char *problem = parse_headers(body.substr(at, headers_end - at), limits, &part))
            return problem;
        size_t data_start = headers_end + 4;
        size_t data_end = body.find(next_delimiter, data_start);
        if (data_end == std::string_view::npos)
            return "the body ends inside a part";
        part.data = std::string(body.substr(data_start, data_end - data_start));
        parts->push_back(std::move(part));
        at = data_end + next_delimiter.size();
    }
}
