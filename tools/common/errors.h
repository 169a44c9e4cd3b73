// What kind of failure a message of the library reports. The library tells
// its failures apart by their messages alone; this is the one place the
// hosts read them, so a caller asks which kind it was and never matches
// the words itself.
#ifndef LORVAN_COMMON_ERRORS_H
#define LORVAN_COMMON_ERRORS_H

#include <string_view>

enum class error_kind {
    other,
    page_not_found,      // "Page not found: TITLE"
    file_not_found,      // "File not found: NAME"
    page_exists,         // "Page exists: TITLE"
    invalid_title,       // "Invalid title"
    invalid_file_name,   // "Invalid file name"
    invalid_parameters,  // "Invalid parameters to FUNCTION"
    git_failed,          // "git command failed (exit code N): GIT'S WORDS"
    page_changed,        // "Page changed: TITLE" (lorvan_save_page_if)
    write_failed,        // "Failed to write content to: PATH"
};

error_kind kind_of_error(std::string_view message);

// The kind of this thread's last-error text (lorvan_last_error()).
error_kind last_error_kind();

#endif
