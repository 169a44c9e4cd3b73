#include "errors.h"

#include <lorvan.h>

error_kind kind_of_error(std::string_view message)
{
    while (!message.empty() && message.back() == '\n')
        message.remove_suffix(1);
    if (message.starts_with("Page not found"))
        return error_kind::page_not_found;
    if (message.starts_with("File not found"))
        return error_kind::file_not_found;
    if (message.starts_with("Page exists"))
        return error_kind::page_exists;
    if (message == "Invalid title")
        return error_kind::invalid_title;
    if (message == "Invalid file name")
        return error_kind::invalid_file_name;
    if (message.starts_with("Invalid parameters to "))
        return error_kind::invalid_parameters;
    if (message.starts_with("git command failed (exit code "))
        return error_kind::git_failed;
    if (message.starts_with("Page changed: "))
        return error_kind::page_changed;
    if (message.starts_with("Failed to write content to: "))
        return error_kind::write_failed;
    return error_kind::other;
}

error_kind last_error_kind()
{
    return kind_of_error(lorvan_last_error());
}
