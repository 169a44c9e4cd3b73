// `lorvan edit TITLE [-m MESSAGE] [--author AUTHOR]`, as `git commit` opens
// its message: the page's text (or none, for a new page) goes into a file of
// its own, `$VISUAL`, `$EDITOR` or `vi` runs on it, and the file is saved
// when it changed and is not empty. A change someone made to the page in
// the meantime is merged as the web host merges it; when the two clash,
// the clash is shown and the edited text kept in its file.
#include "edit.h"

#include "../common/errors.h"
#include "../common/merge.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct edit_args {
    std::string title, message, author;
};
edit_args args;

void declare_edit(CLI::App &sub)
{
    sub.add_option("TITLE", args.title, "The page's title (a new page starts empty)")->required();
    sub.add_option("-m,--message", args.message, "The commit message (default: Update TITLE)");
    sub.add_option("--author", args.author, "The author: \"Name <mail>\" or a bare name");
}

// The page's text now; nullopt for a page that is not there, and the
// library's message in *error for any other failure.
std::optional<std::string> current_text(lorvan_handle *wiki, std::string *error)
{
    const char *text = lorvan_get_page(wiki, args.title.c_str());
    if (text != nullptr)
        return std::string(text);
    std::string message = lorvan_last_error();
    if (kind_of_error(message) != error_kind::page_not_found)
        *error = message.empty() ? "cannot read " + args.title : message;
    return std::nullopt;
}

// The editor git would run: $VISUAL, else $EDITOR, else vi.
std::string editor()
{
    for (const char *name : {"VISUAL", "EDITOR"}) {
        const char *value = getenv(name);
        if (value != nullptr && value[0] != '\0')
            return value;
    }
    return "vi";
}

// Runs the editor on path, through the shell as git does (the setting may
// carry options); its exit status, or -1 when it could not be started.
int run_editor(const std::string &command, const std::string &path)
{
    std::cout.flush();
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        const std::string line = command + " \"$@\"";
        execl("/bin/sh", "sh", "-c", line.c_str(), command.c_str(), path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// A folder of its own for the text, so the file can carry the page's name
// (the editor shows it) and nobody else's file is touched.
struct edit_folder {
    std::string path;
    bool keep = false;
    edit_folder()
    {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/lorvan-edit-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            path = pattern;
    }
    ~edit_folder()
    {
        if (path.empty() || keep)
            return;
        std::string file = text_file();
        unlink(file.c_str());
        rmdir(path.c_str());
    }
    // The page's last title part, as a Markdown file.
    std::string text_file() const
    {
        const size_t slash = args.title.find_last_of("/\\");
        return path + "/" + (slash == std::string::npos ? args.title : args.title.substr(slash + 1)) + ".md";
    }
};

int save(lorvan_handle *wiki, const std::string &root, const std::string &text)
{
    const std::string head = head_commit(root);
    if (lorvan_save_page(wiki, args.title.c_str(), text.c_str(), optional(args.author), optional(args.message)) != 0)
        return fail_with_last_error();
    return say_committed(root, head, "nothing to save: " + args.title + " is unchanged");
}

int run_edit(command_context &ctx)
{
    if (int status = check_author(args.author); status != EXIT_OK)
        return status;
    std::string error;
    const std::optional<std::string> base = current_text(ctx.wiki, &error);
    if (!error.empty())
        return fail_with_last_error();
    edit_folder folder;
    if (folder.path.empty())
        return fail(std::string("cannot make a folder for the text: ") + strerror(errno));
    const std::string file = folder.text_file();
    if (!write_text(file, base.value_or("")))
        return fail("cannot write " + file + ": " + strerror(errno));

    const std::string command = editor();
    const int status = run_editor(command, file);
    if (status != 0)
        return fail("the editor '" + command + "' failed (exit status " + std::to_string(status) +
                    "); nothing saved");
    std::string edited;
    if (read_input(file, &edited) != EXIT_OK)
        return EXIT_FAILED;
    if (edited.find('\0') != std::string::npos)
        return fail("a page text cannot contain a NUL byte; nothing saved");
    if (edited.empty())
        return fail("the text is empty; nothing saved");
    if (base && edited == *base) {
        std::cout << "nothing to save: " << args.title << " is unchanged\n";
        return EXIT_OK;
    }

    // Someone may have saved the page while the editor ran.
    const std::optional<std::string> now = current_text(ctx.wiki, &error);
    if (!error.empty())
        return fail_with_last_error();
    if (now == base)
        return save(ctx.wiki, ctx.wiki_dir, edited);
    merge_result merge = merge_texts(base.value_or(""), edited, now.value_or(""));
    if (merge.result == merge_result::merged) {
        std::cout << args.title << " was changed meanwhile; both changes are kept\n";
        return save(ctx.wiki, ctx.wiki_dir, merge.text);
    }
    folder.keep = true;
    if (merge.result == merge_result::failed)
        return fail(args.title + " was changed meanwhile and cannot be merged (" + merge.error +
                    "); your text is kept in " + file);
    std::cerr << merge.text;
    if (!merge.text.empty() && merge.text.back() != '\n')
        std::cerr << "\n";
    return fail(args.title + " was changed meanwhile, and the changes clash (shown above); your text is kept in " +
                file);
}

} // namespace

const command edit_command = {"edit", "Edit a page in $VISUAL, $EDITOR or vi, and save it as one commit", true,
                              declare_edit, run_edit};
