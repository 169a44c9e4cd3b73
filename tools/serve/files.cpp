#include "files.h"

#include "edits.h"
#include "errors.h"
#include "filetypes.h"
#include "html.h"
#include "render.h"

#include <nlohmann/json.hpp>

#include <set>

namespace {

struct listed_file {
    std::string name;
    long long size = 0;
};

std::vector<listed_file> file_list(lorvan_handle *wiki, const std::string &prefix)
{
    std::vector<listed_file> files;
    // Parsed with exceptions off: text that is not JSON gives a discarded value, which is no
    // array, so the caller sees an empty list.
    nlohmann::json list = nlohmann::json::parse(lorvan_get_files_json(wiki, prefix.c_str()), nullptr, false);
    if (!list.is_array())
        return files;
    for (const auto &item : list)
        if (item.is_object())
            files.push_back({item.value("name", ""), item.value("size", 0LL)});
    return files;
}

bool file_missing_error()
{
    return last_error_kind() == error_kind::file_not_found;
}

std::string last_error_or(const char *fallback)
{
    const char *message = lorvan_last_error();
    return message[0] != '\0' ? message : fallback;
}

// "photo.png" -> "photo", ".png"; the extension is the last dot's, in the
// last part of the name.
std::pair<std::string, std::string> split_extension(const std::string &name)
{
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    // The dot needs at least one character before it in the last part: "a/.png" (slash 1, dot 2)
    // and ".png" have no extension. Neither has "v1.2/notes", whose dot belongs to the folder.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash + 2) || dot == 0)
        return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

// The name an upload is kept under: `wanted` when it is free, else the first
// free numbered variant ("photo-2.png"). A file already there with the same
// bytes is that name again, so uploading one picture twice keeps one copy.
// One listing of the names that share the stem answers every candidate.
std::string free_name(lorvan_handle *wiki, const std::string &wanted, std::string_view data, bool *same)
{
    auto [stem, extension] = split_extension(wanted);
    std::set<std::string> taken;
    long long wanted_size = -1;
    for (const listed_file &f : file_list(wiki, stem)) {
        taken.insert(f.name);
        if (f.name == wanted)
            wanted_size = f.size;
    }
    *same = false;
    if (!taken.contains(wanted))
        return wanted;
    // Sizes are compared first, so the stored bytes are fetched only when they can be equal.
    if (wanted_size == static_cast<long long>(data.size())) {
        size_t size = 0;
        const void *bytes = lorvan_get_file(wiki, wanted.c_str(), &size);
        if (bytes != nullptr && size == data.size() && std::string_view(static_cast<const char *>(bytes), size) == data) {
            *same = true;
            return wanted;
        }
    }
    // With "photo.png" and "photo-2.png" taken, n = 2 is passed over and n = 3 gives
    // "photo-3.png".
    for (int n = 2; n < 10000; n++) {
        std::string candidate = stem + "-" + std::to_string(n) + extension;
        if (!taken.contains(candidate))
            return candidate;
    }
    // The empty name means that variants 2 to 9999 are all taken; upload_file answers it with 409.
    return {};
}

// The last part of a path a browser or a program sent as the file's name.
std::string base_name(std::string_view sent)
{
    // Either kind of slash ends a folder, so "C:\pics\cat.png" gives "cat.png".
    size_t cut = sent.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? sent : sent.substr(cut + 1));
}

// Keeps the slash so that a file name can be appended directly: "Travel/Rome" gives "Travel/", and
// a title without a folder gives "".
std::string folder_of(std::string_view title)
{
    size_t slash = title.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(title.substr(0, slash + 1));
}

// Units change at exact powers of 1024: 1023 stays "1023 bytes", 1536 becomes "1.5 KiB", and MiB
// begins at 1048576.
std::string shown_size(long long bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    char text[32];
    if (bytes < 1024 * 1024)
        snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    else
        snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
    return text;
}

// A plain substring test: the type counts wherever it stands in the header, whatever weight it is
// given.
bool wants_json(const request_state &rs)
{
    return rs.req.get_header_value("Accept").find("application/json") != std::string::npos;
}

// A name the library refuses is the request's fault; anything else is the
// wiki's.
void send_save_failure(request_state &rs)
{
    std::string why = last_error_or("The file cannot be saved.");
    if (kind_of_error(why) == error_kind::invalid_file_name)
        return send_error(rs, 400, "This name cannot be used for a file.");
    send_failure(rs, "The file was not saved.", why);
}

std::string too_large(const request_state &rs)
{
    return "The file is larger than this wiki takes (" + std::to_string(rs.server.options.max_file_bytes) +
           " bytes).";
}

// `uploaded` is the name to announce above the list, or "" for none. The text from file_markdown()
// is escaped once more for HTML, because its own backslashes only serve Markdown. Each file gets
// its own POST form carrying the token, as a deletion changes the wiki.
std::string view_files(const std::vector<listed_file> &files, const std::string &token, const std::string &uploaded)
{
    std::string out = view_upload("", token);
    if (!uploaded.empty())
        out += "<p class=\"notice\" role=\"status\" id=\"uploaded\">Uploaded " +
               html_link(file_url(uploaded), uploaded) + ". To show it in a page, write <code>" +
               html_escape(file_markdown(uploaded)) + "</code>.</p>\n";
    if (files.empty())
        return out + "<p>No files yet.</p>\n";
    out += "<ul id=\"files\">\n";
    for (const listed_file &f : files) {
        out += "<li>" + html_link(file_url(f.name), f.name, " class=\"file\"") + " <span class=\"size muted\">" +
               shown_size(f.size) + "</span> <code class=\"markdown\">" + html_escape(file_markdown(f.name)) +
               "</code> <form class=\"inline\" method=\"post\"" +
               html_attr("action", "/delete-file/" + percent_encode(f.name, true)) + ">" + html_hidden("token", token) +
               "<button type=\"submit\" class=\"delete-file\">Delete</button></form></li>\n";
    }
    out += "</ul>\n";
    return out;
}

} // namespace

void upload_file(request_state &rs)
{
    const multipart_part *file = nullptr;
    for (const multipart_part &part : rs.files)
        if (part.name == "file")
            file = &part;
    if (file == nullptr || (file->filename.empty() && file->data.empty()))
        return send_error(rs, 400, "Choose a file to upload.");
    if (file->data.size() > rs.server.options.max_file_bytes)
        return send_error(rs, 413, too_large(rs));
    std::string page = rs.form_value("page");
    if (!page.empty() && title_problem(page) != nullptr)
        return send_error(rs, 400, "The page the upload comes from is not a title.");
    // A name typed by a person, else the file's own name beside the page.
    std::string typed = rs.form_value("name");
    std::string wanted = typed_title(!typed.empty() ? typed : folder_of(page) + base_name(file->filename));
    if (const char *problem = title_problem(wanted))
        return send_error(rs, 400, "The file's name cannot be used: " + std::string(problem) + ".");
    bool same = false;
    std::string name = free_name(rs.wiki, wanted, file->data, &same);
    if (name.empty())
        return send_error(rs, 409, "Every numbered variant of " + wanted + " is taken.");
    if (same) {
        rs.unchanged = true;
    } else {
        std::string author = change_author(rs);
        if (lorvan_save_file(rs.wiki, name.c_str(), file->data.data(), file->data.size(),
                             author.empty() ? nullptr : author.c_str(), nullptr) != 0)
            return send_save_failure(rs);
    }
    if (wants_json(rs)) {
        rs.res.status = 201;
        nlohmann::json saved = {{"name", name}, {"url", file_url(name)}, {"markdown", file_markdown(name)}};
        return rs.res.set_content(saved.dump(), "application/json");
    }
    if (!page.empty())
        return send_redirect(rs, edit_url(page) + "?uploaded=" + percent_encode(name));
    send_redirect(rs, "/files?uploaded=" + percent_encode(name));
}

void files_page(request_state &rs)
{
    std::string uploaded = rs.query_value("uploaded");
    // The name comes from the address, so one that cannot be a title is dropped and the list is
    // shown without the notice.
    if (title_problem(uploaded) != nullptr)
        uploaded.clear();
    send_page(rs, 200, "Files", view_files(file_list(rs.wiki, rs.query_value("prefix")), rs.token, uploaded));
}

void delete_file_form(request_state &rs)
{
    std::string author = change_author(rs);
    if (lorvan_delete_file(rs.wiki, rs.title.c_str(), author.empty() ? nullptr : author.c_str(), nullptr) != 0)
        return file_missing_error() ? send_error(rs, 404, lorvan_last_error())
                                    : send_failure(rs, "The file cannot be deleted.", lorvan_last_error());
    send_redirect(rs, "/files");
}

void file_content(request_state &rs)
{
    size_t size = 0;
    const void *bytes = lorvan_get_file(rs.wiki, rs.title.c_str(), &size);
    if (bytes == nullptr)
        return file_missing_error() ? send_error(rs, 404, lorvan_last_error())
                                    : send_failure(rs, "The file cannot be read.", lorvan_last_error());
    file_type type = type_of_file(rs.title);
    // Whatever the bytes are, the browser takes them as the type named
    // here and runs nothing in them.
    rs.res.set_header("X-Content-Type-Options", "nosniff");
    rs.res.set_header("Content-Security-Policy", "sandbox");
    rs.res.set_header("Content-Disposition", std::string(type.inline_shown ? "inline" : "attachment") +
                                                 "; filename*=UTF-8''" + percent_encode(base_name(rs.title)));
    rs.res.set_content(std::string(static_cast<const char *>(bytes), size), type.content_type);
}

void api_files(request_state &rs)
{
    rs.res.set_content(lorvan_get_files_json(rs.wiki, rs.query_value("prefix").c_str()), "application/json");
}

void api_file_put(request_state &rs)
{
    if (rs.req.body.size() > rs.server.options.max_file_bytes)
        return send_error(rs, 413, too_large(rs));
    // This has to be settled before the save, after which the name exists in either case. The
    // listing goes by prefix, so "a.txt" can also bring "a.txt.png"; hence the exact comparison.
    bool existed = false;
    for (const listed_file &f : file_list(rs.wiki, rs.title))
        existed = existed || f.name == rs.title;
    std::string author = change_author(rs);
    if (lorvan_save_file(rs.wiki, rs.title.c_str(), rs.req.body.data(), rs.req.body.size(),
                         author.empty() ? nullptr : author.c_str(), nullptr) != 0)
        return send_save_failure(rs);
    rs.res.status = existed ? 204 : 201;
    if (!existed)
        rs.res.set_header("Location", file_url(rs.title));
}

void api_file_delete(request_state &rs)
{
    std::string author = change_author(rs);
    if (lorvan_delete_file(rs.wiki, rs.title.c_str(), author.empty() ? nullptr : author.c_str(), nullptr) != 0)
        return file_missing_error() ? send_error(rs, 404, lorvan_last_error())
                                    : send_failure(rs, "The file cannot be deleted.", lorvan_last_error());
    rs.res.status = 204;
}
