// `lorvan import DIR`: every Markdown or text file under DIR (".md",
// ".markdown", ".txt") saved as the page its path names without the
// extension, one commit per file, in the order of their paths. What is not
// imported is listed with the reason; the exit status is 1 when a note
// could not be saved.
#include "import.h"

#include "title_rule.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <iostream>
#include <sys/stat.h>

namespace {

struct import_args {
    std::string dir, author;
};
import_args args;

void declare_import(CLI::App &sub)
{
    sub.add_option("DIR", args.dir, "The folder of notes (.md, .markdown, .txt)")->required();
    sub.add_option("--author", args.author, "The author: \"Name <mail>\" or a bare name");
}

constexpr std::string_view note_extensions[] = {".md", ".markdown", ".txt"};

// The extension of a note's name, or "" for a file that is not a note.
std::string_view note_extension(std::string_view name)
{
    for (std::string_view extension : note_extensions)
        if (name.size() > extension.size() && name.ends_with(extension))
            return extension;
    return "";
}

// A file is skipped with a reason; folders are walked.
struct found_file {
    std::string path; // relative to the folder imported
    std::string skipped_because; // "" for a note
};

void walk(const std::string &dir, const std::string &relative, std::vector<found_file> *found)
{
    DIR *listing = opendir((dir + "/" + relative).c_str());
    if (listing == nullptr) {
        found->push_back({relative, std::string("cannot read the folder: ") + strerror(errno)});
        return;
    }
    while (const dirent *entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = relative.empty() ? name : relative + "/" + name;
        // The wiki's own folders, git's, and hidden ones are no notes.
        if (name[0] == '.' || (relative.empty() && (name == "pages" || name == "meta" || name == "files")))
            continue;
        struct stat st;
        if (lstat((dir + "/" + path).c_str(), &st) != 0)
            found->push_back({path, strerror(errno)});
        else if (S_ISDIR(st.st_mode))
            walk(dir, path, found);
        else if (!S_ISREG(st.st_mode))
            found->push_back({path, "not a regular file"});
        else if (note_extension(name).empty())
            found->push_back({path, "not a .md, .markdown or .txt file"});
        else
            found->push_back({path, ""});
    }
    closedir(listing);
}

std::vector<found_file> files_in(const std::string &dir)
{
    std::vector<found_file> found;
    walk(dir, "", &found);
    std::sort(found.begin(), found.end(), [](const found_file &a, const found_file &b) { return a.path < b.path; });
    return found;
}

int run_import(command_context &ctx)
{
    if (int status = check_author(args.author); status != EXIT_OK)
        return status;
    struct stat st;
    if (stat(args.dir.c_str(), &st) != 0)
        return fail("cannot import " + args.dir + ": " + strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return fail("cannot import " + args.dir + ": " + strerror(ENOTDIR));
    size_t saved = 0, notes_skipped = 0;
    std::vector<found_file> skipped;
    for (found_file &file : files_in(args.dir)) {
        if (!file.skipped_because.empty()) {
            skipped.push_back(file);
            continue;
        }
        notes_skipped++; // until it is saved
        const std::string title = file.path.substr(0, file.path.size() - note_extension(file.path).size());
        if (title_fault_of(title) != title_fault::none) {
            skipped.push_back({file.path, "not a page title: " + title});
            continue;
        }
        std::string text;
        if (read_input(args.dir + "/" + file.path, &text) != EXIT_OK) {
            skipped.push_back({file.path, "unreadable"});
            continue;
        }
        if (text.find('\0') != std::string::npos) {
            skipped.push_back({file.path, "it holds a NUL byte, as no page text does"});
            continue;
        }
        const std::string head = head_commit(ctx.wiki_dir);
        const std::string message = "Import " + title;
        if (lorvan_save_page(ctx.wiki, title.c_str(), text.c_str(), optional(args.author), message.c_str()) != 0) {
            fail_with_last_error();
            skipped.push_back({file.path, "not saved"});
            continue;
        }
        say_committed(ctx.wiki_dir, head, "unchanged: " + title);
        saved++;
        notes_skipped--;
    }
    std::cout << "imported " << saved << " of " << saved + skipped.size() << " files\n";
    for (const found_file &file : skipped)
        std::cout << "skipped " << file.path << ": " << file.skipped_because << "\n";
    // Other files are only reported; a note that could not be saved fails.
    return notes_skipped == 0 ? EXIT_OK : EXIT_FAILED;
}

} // namespace

std::vector<std::string> notes_in(const std::string &dir)
{
    std::vector<std::string> notes;
    for (const found_file &file : files_in(dir))
        if (file.skipped_because.empty())
            notes.push_back(file.path);
    return notes;
}

const command import_command = {"import", "Save every .md, .markdown and .txt file under DIR as a page", true,
                                declare_import, run_import};
