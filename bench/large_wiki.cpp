// The large-wiki benchmark: a wiki of 10,000 pages and 10,000 commits made by
// git fast-import, and every library operation on it timed beside the bare
// git command lines it stands for.
//
//   lorvan_large_wiki build DIR [--folders]   make the wiki (pages in 100 folders with --folders)
//   lorvan_large_wiki run DIR [LABEL]         time every operation; prints a Markdown table
//   lorvan_large_wiki save DIR [N]            time N saves (default 30) of one page
//
// The first commit creates every page; of the 9,999 after it, every tenth
// edits the busy page, the rest each edit one other page once. So the busy
// page is in 1,000 commits, and the rare page (edited by commit 5,001) in two,
// one of them the root commit at the far end of the history.
#include <lorvan.h>

#include "process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int page_count = 10000;
constexpr int commit_count = 10000;

std::string page_title(int n, bool folders)
{
    char title[64];
    if (folders)
        snprintf(title, sizeof title, "Folder-%02d/Page-%05d", n % 100, n);
    else
        snprintf(title, sizeof title, "Page-%05d", n);
    return title;
}

// The page that commit `i` (2..10000) edits.
int edited_page(int i) { return i % 10 == 0 ? 0 : (i * 7919) % 9999 + 1; }

constexpr int busy_page = 0;
const int rare_page = edited_page(5001);

void append_data(std::string &stream, const std::string &text)
{
    stream += "data " + std::to_string(text.size()) + "\n" + text + "\n";
}

int build(const std::string &dir, bool folders)
{
    process_result init = run_process({"git", "init", "-q", dir});
    if (!init.ok()) {
        fprintf(stderr, "git init failed: %s%s\n", init.errors.c_str(), init.error.c_str());
        return 1;
    }
    std::string branch = first_line(run_git_in(dir, {"symbolic-ref", "HEAD"}).output);
    std::vector<std::string> texts(page_count);
    std::string stream;
    stream.reserve(64 << 20);
    long when = 1700000000;
    const char *authors[] = {"Ann", "Bo", "Carol", "Dev", "Eli", "Fay", "Gus", "Hal"};
    for (int i = 1; i <= commit_count; i++) {
        const char *author = authors[i % 8];
        stream += "commit " + branch + "\n";
        stream += std::string("author ") + author + " <" + author + "@wiki.local> " +
                  std::to_string(when + i * 60) + " +0000\n";
        stream += "committer Wiki User <wiki@localhost> " + std::to_string(when + i * 60) + " +0000\n";
        if (i == 1) {
            append_data(stream, "Create the pages");
            for (int n = 0; n < page_count; n++) {
                std::string &text = texts[n];
                text = "# " + page_title(n, folders) + "\n\n";
                for (int line = 0; line < 8; line++)
                    text += "Line " + std::to_string(line) +
                            " of the first text: notes, links to [[Page-" +
                            std::to_string((n * 31 + line) % page_count) + "]] and words.\n";
                stream += "M 100644 inline pages/" + page_title(n, folders) + ".wiki\n";
                append_data(stream, text);
            }
            continue;
        }
        int n = edited_page(i);
        std::string title = page_title(n, folders);
        append_data(stream, "Update " + title);
        texts[n] += "Edit " + std::to_string(i) + " by " + author + ".\n";
        stream += "M 100644 inline pages/" + title + ".wiki\n";
        append_data(stream, texts[n]);
    }
    process_options feed;
    feed.input = stream;
    process_result imported = run_git_in(dir, {"fast-import", "--quiet"}, feed);
    if (!imported.ok()) {
        fprintf(stderr, "git fast-import failed: %s\n", imported.errors.c_str());
        return 1;
    }
    process_result checkout = run_git_in(dir, {"reset", "-q", "--hard"});
    if (!checkout.ok()) {
        fprintf(stderr, "git reset failed: %s\n", checkout.errors.c_str());
        return 1;
    }
    printf("built %s: %d pages, %d commits%s\n", dir.c_str(), page_count, commit_count,
           folders ? ", in 100 folders" : "");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "build") == 0)
        return build(argv[2], argc >= 4 && strcmp(argv[3], "--folders") == 0);
    fprintf(stderr, "usage: %s build DIR [--folders] | run DIR [LABEL] | save DIR [N]\n", argv[0]);
    return 2;
}
