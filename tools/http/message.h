// The server's own records of one HTTP exchange. Only transport.cpp knows
// the HTTP library; it fills an http_request and sends back an
// http_response, and handlers see these records alone.
#ifndef LORVAN_HTTP_MESSAGE_H
#define LORVAN_HTTP_MESSAGE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using header_fields = std::vector<std::pair<std::string, std::string>>;

struct http_request {
    std::string method;        // "GET", "HEAD", "POST", ...
    std::string target;        // as sent: the path and the query
    std::string path;          // the target before any '?', not decoded
    header_fields headers;     // in the order sent; names compare without case
    std::string body;
    std::string remote_addr;   // the client's address, without the port

    // The value of the i-th header of that name, or "".
    std::string get_header_value(std::string_view name, size_t i = 0) const;
    size_t get_header_value_count(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

struct http_response {
    int status = 200;
    header_fields headers;     // Set-Cookie may come more than once
    std::string body;
    std::string content_type;  // "" for a response without a body

    void set_header(std::string_view name, std::string_view value);
    void set_content(std::string body, std::string_view content_type);
};

#endif
