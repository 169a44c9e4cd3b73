// The large-wiki benchmark: a wiki of 10,000 pages and 10,000 commits made by
// git fast-import, and every library operation on it timed beside the bare
// git command lines it stands for.
//
//   lorvan_large_wiki build DIR [--folders]    make the wiki (pages in 100 folders with --folders)
//   lorvan_large_wiki compare DIR LORVAN       time every operation before and after
//                                              `LORVAN --wiki DIR maintain`; prints a Markdown table
//   lorvan_large_wiki save-settings DIR [N]    time saves under each candidate setting, N rounds
//   lorvan_large_wiki save-folder DIR PAGES [N]
//                                              make a wiki of PAGES pages in one folder (if DIR has
//                                              none) and time a save there beside its git lines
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
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int page_count = 10000;
constexpr int commit_count = 10000;

// Folders split the pages by n % 100, so each of the 100 folders holds 100 pages: page 6880 is
// "Folder-80/Page-06880". The title without folders is just "Page-06880". Titles are also file
// paths, so build and operations must pass the same `folders` value to reach the same page.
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
// For commit 5001 the sum is 5001 * 7919 = 39602919, which leaves 6879 modulo 9999, so the page is
// 6880. 7919 and 9999 share no factor, so no two commits that miss the busy page land on the same
// page. The + 1 keeps them off page 0.
const int rare_page = edited_page(5001);

// Writes the counted form of fast-import's data command. The count must be the exact number of
// bytes: "Create the pages" becomes "data 16". A wrong count would make git read text as commands,
// or commands as text.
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
    // On a new repository HEAD already names a branch that has no commit yet. Reading that name
    // makes the import land on the branch HEAD points to, whatever default branch name git is
    // configured with.
    std::string branch = first_line(run_git_in(dir, {"symbolic-ref", "HEAD"}).output);
    // Holds the present text of every page, because fast-import is given the whole file at each
    // change and not a difference.
    std::vector<std::string> texts(page_count);
    std::string stream;
    stream.reserve(64 << 20);
    // Commits are one minute apart from a fixed start: commit 1 is at 1700000060 and commit 10000
    // at 1700600000. With no clock or random number involved, repeated builds give the same
    // history.
    long when = 1700000000;
    const char *authors[] = {"Ann", "Bo", "Carol", "Dev", "Eli", "Fay", "Gus", "Hal"};
    for (int i = 1; i <= commit_count; i++) {
        const char *author = authors[i % 8];
        stream += "commit " + branch + "\n";
        stream += std::string("author ") + author + " <" + author + "@wiki.local> " +
                  std::to_string(when + i * 60) + " +0000\n";
        stream += "committer Wiki User <wiki@localhost> " + std::to_string(when + i * 60) + " +0000\n";
        // The commits carry no "from" line. Fast-import then makes the first one on a new branch a
        // root commit and gives each later one the branch's latest commit as its parent, so their
        // order in the stream is the order of the history.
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
        // The new line is added to the kept text before it is sent, so each version of a page
        // contains all its earlier edits. The busy page therefore grows by one line at every tenth
        // commit.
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
    // Fast-import writes objects and the branch, but neither the index nor the working files.
    // Without this reset every page would show up as deleted in the working tree.
    process_result checkout = run_git_in(dir, {"reset", "-q", "--hard"});
    if (!checkout.ok()) {
        fprintf(stderr, "git reset failed: %s\n", checkout.errors.c_str());
        return 1;
    }
    printf("built %s: %d pages, %d commits%s\n", dir.c_str(), page_count, commit_count,
           folders ? ", in 100 folders" : "");
    return 0;
}

// ---- timing -----------------------------------------------------------------

using clock_type = std::chrono::steady_clock;

// Takes its own copy so that sorting leaves the caller's order alone. For an even count it gives
// the upper of the two middle values: of 30 times, the sixteenth. An empty list gives 0, which is
// what an operation that runs no git gets as its bare time.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The steady clock is not moved by changes to the system time, so an interval can't come out
// negative or jump. Whatever the callable does is counted, so set-up has to happen before the
// call.
template <typename F> double seconds_of(F &&f)
{
    auto start = clock_type::now();
    f();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Must be set before install_noting_git or git_lines_of runs, as both build their paths from it.
// The noting git sits in its "bin" folder and the recorded command lines in its file "lines".
std::string tmp_dir;

// The git command lines one library call runs, caught by a git on PATH that
// notes its arguments and hands over to the real one (the runs that git
// itself starts are not noted: they come with the replay as well).
std::vector<std::vector<std::string>> git_lines_of(const std::function<void()> &call)
{
    std::string log = tmp_dir + "/lines";
    // The noting git appends to the log, so lines from the operation recorded before would
    // otherwise be mixed in with this one's.
    unlink(log.c_str());
    const char *old_path = getenv("PATH");
    std::string path = old_path != nullptr ? old_path : "";
    // The noting git is first on PATH only while the call runs. Timed runs, of the library and of
    // the bare lines alike, use the old PATH, so the cost of the extra shell is in neither figure.
    setenv("PATH", (tmp_dir + "/bin:" + path).c_str(), 1);
    setenv("LORVAN_BENCH_LOG", log.c_str(), 1);
    call();
    setenv("PATH", path.c_str(), 1);
    unsetenv("LORVAN_BENCH_LOG");
    std::vector<std::vector<std::string>> lines;
    // The log is created by the first noted command, so a missing file means that the call ran no
    // git, and the result is an empty list.
    FILE *f = fopen(log.c_str(), "rb");
    if (f == nullptr)
        return lines;
    std::string text;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    fclose(f);
    std::vector<std::string> args = {"git"};
    std::string arg;
    // A zero byte ends an argument and a byte of value 1 ends a command. The bytes "status", 0,
    // "--porcelain", 0, 1 become {"git", "status", "--porcelain"}. Empty arguments are kept, so
    // the replay has the same number of words. An argument that holds byte 1 itself would be split
    // there.
    for (char c : text) {
        if (c == '\0') {
            args.push_back(arg);
            arg.clear();
        } else if (c == '\001') {
            lines.push_back(args);
            args = {"git"};
        } else {
            arg += c;
        }
    }
    return lines;
}

void install_noting_git()
{
    // The path of the real git is looked up before the noting one is on PATH, and is written into
    // the script. If the script called plain "git" it would start itself again.
    std::string real = first_line(run_process({"sh", "-c", "command -v git"}).output);
    std::string bin = tmp_dir + "/bin";
    mkdir(bin.c_str(), 0755);
    // The real git is started with LORVAN_BENCH_NESTED set, and its child processes inherit that.
    // A git that it starts through PATH then skips the noting step, so only the outermost command
    // is logged.
    std::string script = "#!/bin/sh\nif [ -z \"$LORVAN_BENCH_NESTED\" ] && [ -n \"$LORVAN_BENCH_LOG\" ]; then\n"
                         "  { printf '%s\\0' \"$@\"; printf '\\001'; } >> \"$LORVAN_BENCH_LOG\"\nfi\n"
                         "LORVAN_BENCH_NESTED=1 exec " + real + " \"$@\"\n";
    FILE *f = fopen((bin + "/git").c_str(), "wb");
    fputs(script.c_str(), f);
    fclose(f);
    chmod((bin + "/git").c_str(), 0755);
}

void write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// The iteration number goes into the page text, so it must differ between runs: -1 is the
// recording run, 2 * i the library's turn and 2 * i + 1 the bare turn. Text equal to the last
// commit would leave git nothing to commit. Initialisers that stop early get the defaults at the
// end, git runs and five repetitions.
struct operation {
    std::string name;
    std::function<void(int)> library;  // the call, for iteration i
    std::function<void(int)> before;   // untimed set-up of iteration i (may be empty)
    std::function<void(int, const std::string &)> before_git_line;  // e.g. write the page before "add"
    bool runs_git = true;
    int reps = 5;
};

// Both times are medians in seconds. `git_runs` is the number of commands in the recording run,
// and `bare` stays 0 when `runs_git` is false.
struct timing {
    double library = 0;
    double bare = 0;
    size_t git_runs = 0;
    bool runs_git = true;
};

// First runs the operation once untimed, which records its git commands and also warms the caches.
// Each repetition then times one library call and one replay of those commands, in turn, so that a
// slow spell of the machine touches both. The commands are replayed word for word, while page text
// changes through `before_git_line`.
timing time_operation(const operation &op, const std::string &root)
{
    timing t;
    t.runs_git = op.runs_git;
    std::vector<std::vector<std::string>> lines;
    if (op.before)
        op.before(-1);
    if (op.runs_git)
        lines = git_lines_of([&] { op.library(-1); });
    else
        op.library(-1);
    t.git_runs = lines.size();
    std::vector<double> lib, bare;
    for (int i = 0; i < op.reps; i++) {
        // Set-up runs ahead of both turns because some operations use up their state: a deleted
        // page has to exist again before the bare lines can delete it.
        if (op.before)
            op.before(2 * i);
        lib.push_back(seconds_of([&] { op.library(2 * i); }));
        if (!op.runs_git)
            continue;
        if (op.before)
            op.before(2 * i + 1);
        bare.push_back(seconds_of([&] {
            for (const auto &line : lines) {
                // The sixth word of a recorded line is taken as the git subcommand, which the
                // callbacks compare with "add". A shorter line passes an empty string, which
                // matches none of them. This step is inside the timed part, so writing the page
                // file counts towards the bare time, as the library's own work counts towards its
                // time.
                if (op.before_git_line)
                    op.before_git_line(2 * i + 1, line.size() > 5 ? line[5] : "");
                run_process(line);
            }
        }));
    }
    (void)root;
    t.library = median(lib);
    t.bare = median(bare);
    return t;
}

// The callbacks copy the titles and the handle pointer, so they outlive this function, but `wiki`
// must stay open until the last of them has run. Saves, rollbacks and deletes add commits, so the
// revisions given as HEAD~N are counted from a tip that moves during the run.
std::vector<operation> operations(lorvan_handle *wiki, const std::string &root, bool folders)
{
    std::string saved = page_title(42, folders);
    std::string saved_path = root + "/pages/" + saved + ".wiki";
    std::string rare = page_title(rare_page, folders);
    std::string busy = page_title(busy_page, folders);
    std::string gone = page_title(43, folders);
    auto text_of = [](int i) { return "The text of save " + std::to_string(i) + ".\n"; };
    std::vector<operation> ops;
    // The bare replay has no library to write the page file, so the text is written just before
    // "add". The extra line "bare" and the odd iteration number make it differ from the library's
    // last save.
    ops.push_back({"save a page", [=](int i) { lorvan_save_page(wiki, saved.c_str(), text_of(i).c_str(), "Ann", nullptr); },
                   nullptr,
                   [=](int i, const std::string &sub) {
                       if (sub == "add")
                           write_text(saved_path, text_of(i) + "bare\n");
                   }});
    ops.push_back({"read a page", [=](int) { lorvan_get_page(wiki, rare.c_str()); }, nullptr, nullptr, false, 20});
    ops.push_back({"history of the rare page (2 commits)", [=](int) { lorvan_get_history_json(wiki, rare.c_str()); }, nullptr, nullptr});
    ops.push_back({"history of the busy page (1,000 commits)", [=](int) { lorvan_get_history_json(wiki, busy.c_str()); }, nullptr, nullptr});
    ops.push_back({"history of the wiki (10,000 commits)", [=](int) { lorvan_get_history_json(wiki, nullptr); }, nullptr, nullptr});
    ops.push_back({"an old revision of the busy page", [=](int) { lorvan_get_revision(wiki, busy.c_str(), "HEAD~5000"); }, nullptr, nullptr});
    ops.push_back({"diff of the busy page over 1,000 commits", [=](int) { lorvan_get_diff(wiki, busy.c_str(), "HEAD~1000", "HEAD"); }, nullptr, nullptr});
    ops.push_back({"page list (10,000 pages)", [=](int) { lorvan_list_pages_json(wiki, nullptr); }, nullptr, nullptr});
    ops.push_back({"recent changes (50 commits)", [=](int) { lorvan_get_recent_changes_json(wiki, 50); }, nullptr, nullptr});
    // The set-up saves the page twice, so HEAD~2 is the commit before both and the rollback has a
    // real change to make. In the bare turn the page is given the first of the two texts, which
    // differs from the tip by the line "more".
    ops.push_back({"rollback a page", [=](int) { lorvan_rollback(wiki, saved.c_str(), "HEAD~2", "Ann"); },
                   [=](int i) {
                       lorvan_save_page(wiki, saved.c_str(), text_of(i).c_str(), "Ann", nullptr);
                       lorvan_save_page(wiki, saved.c_str(), (text_of(i) + "more\n").c_str(), "Ann", nullptr);
                   },
                   [=](int i, const std::string &sub) {
                       if (sub == "add")
                           write_text(saved_path, text_of(i));
                   }});
    ops.push_back({"delete a page", [=](int) { lorvan_delete_page(wiki, gone.c_str(), "Ann", nullptr); },
                   [=](int i) { lorvan_save_page(wiki, gone.c_str(), text_of(i).c_str(), "Ann", nullptr); },
                   nullptr});
    return ops;
}

// The unit changes at one second: 1.254 prints as "1.25 s" and 0.0421 as "42.1 ms".
std::string ms(double seconds)
{
    char text[32];
    if (seconds >= 1)
        snprintf(text, sizeof text, "%.2f s", seconds);
    else
        snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
    return text;
}

// Times every operation before and after `lorvan maintain`, each beside the
// bare git command lines it runs, and prints one Markdown table.
int compare(const std::string &root, const std::string &lorvan_command)
{
    // The layout is read from the wiki itself: page 0 is in Folder-00 when the wiki was built with
    // folders. The titles depend on this answer.
    bool folders = access((root + "/pages/Folder-00").c_str(), F_OK) == 0;
    char dir[] = "/tmp/lorvan-large-XXXXXX";
    tmp_dir = mkdtemp(dir);
    install_noting_git();
    lorvan_handle *wiki = lorvan_open(root.c_str());
    if (wiki == nullptr) {
        fprintf(stderr, "cannot open %s: %s\n", root.c_str(), lorvan_last_error());
        return 1;
    }
    std::vector<operation> ops = operations(wiki, root, folders);
    std::vector<timing> before, after;
    // All operations are timed before maintenance and then all again after it, through the same
    // open handle. Progress goes to stderr, so stdout holds nothing but the Markdown.
    for (const auto &op : ops) {
        before.push_back(time_operation(op, root));
        fprintf(stderr, "before: %s %s / %s\n", op.name.c_str(), ms(before.back().library).c_str(),
                ms(before.back().bare).c_str());
    }
    process_result maintained = run_process({lorvan_command, "--wiki", root, "maintain"});
    fprintf(stderr, "%s%s", maintained.output.c_str(), maintained.errors.c_str());
    for (const auto &op : ops) {
        after.push_back(time_operation(op, root));
        fprintf(stderr, "after: %s %s / %s\n", op.name.c_str(), ms(after.back().library).c_str(),
                ms(after.back().bare).c_str());
    }
    lorvan_close(wiki);
    printf("| operation (%s) | git runs | before: lorvan | before: bare git | after: lorvan | after: bare git |\n",
           folders ? "pages in 100 folders" : "pages in one folder");
    printf("|---|---:|---:|---:|---:|---:|\n");
    for (size_t i = 0; i < ops.size(); i++) {
        auto bare = [](const timing &t) { return t.runs_git ? ms(t.bare) : std::string("(no git)"); };
        printf("| %s | %zu | %s | %s | %s | %s |\n", ops[i].name.c_str(), before[i].git_runs,
               ms(before[i].library).c_str(), bare(before[i]).c_str(), ms(after[i].library).c_str(),
               bare(after[i]).c_str());
    }
    printf("\n`lorvan maintain` on this wiki:\n\n");
    std::string text = maintained.output;
    size_t start = 0;
    // Four leading spaces make each line part of a Markdown code block. When the last line has no
    // newline, `end` is npos; substr cuts the length to what is left, and the loop stops.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        printf("    %s\n", text.substr(start, end - start).c_str());
        start = end == std::string::npos ? text.size() : end + 1;
    }
    run_process({"rm", "-rf", tmp_dir});
    // The exit code tells whether maintenance succeeded; slow times don't change it.
    return maintained.ok() ? 0 : 1;
}

// Saves of one page under each candidate setting, interleaved round by
// round so that the machine's drift falls on every setting alike.
int save_settings(const std::string &root, int rounds)
{
    bool folders = access((root + "/pages/Folder-00").c_str(), F_OK) == 0;
    // `index_version` is kept apart from `config` because the index.version setting only affects
    // index files that are newly made. The existing index has to be rewritten with update-index.
    struct variant {
        const char *name;
        std::vector<std::vector<std::string>> config;
        const char *index_version;
    };
    const variant variants[] = {
        {"as opened (index v2)", {}, "2"},
        {"index.version=4", {{"index.version", "4"}}, "4"},
        {"core.untrackedCache=true", {{"core.untrackedCache", "true"}}, "2"},
        {"feature.manyFiles=true", {{"feature.manyFiles", "true"}}, "4"},
    };
    // Must list each key that a variant sets. A key missing here would stay set for the variants
    // that follow and spoil their times.
    const char *keys[] = {"index.version", "core.untrackedCache", "feature.manyFiles"};
    lorvan_handle *wiki = lorvan_open(root.c_str());
    std::string title = page_title(42, folders);
    std::vector<std::vector<double>> times(std::size(variants));
    int n = 0;
    for (int round = 0; round < rounds; round++) {
        for (size_t v = 0; v < std::size(variants); v++) {
            // Every variant starts with all the keys unset, so settings don't pile up from one to
            // the next. Unsetting a key that isn't there makes git fail, which is expected and not
            // checked.
            for (const char *key : keys)
                run_git_in(root, {"config", "--unset", key});
            for (const auto &kv : variants[v].config)
                run_git_in(root, {"config", kv[0], kv[1]});
            run_git_in(root, {"update-index", std::string("--index-version=") + variants[v].index_version});
            run_git_in(root, {"status", "--porcelain"});  // lets git write its untracked cache
            // One untimed save takes the cost of the first run after a settings change. The
            // counter gives each save its own text: the first variant uses "warm 0" and "text 1"
            // to "text 5", and the next begins with "warm 6".
            lorvan_save_page(wiki, title.c_str(), ("warm " + std::to_string(n++)).c_str(), "Ann", nullptr);
            for (int i = 0; i < 5; i++) {
                std::string text = "text " + std::to_string(n++);
                times[v].push_back(seconds_of([&] { lorvan_save_page(wiki, title.c_str(), text.c_str(), "Ann", nullptr); }));
            }
        }
    }
    // Leaves the repository with the three keys unset and a version 2 index, whatever the last
    // variant was.
    for (const char *key : keys)
        run_git_in(root, {"config", "--unset", key});
    run_git_in(root, {"update-index", "--index-version=2"});
    lorvan_close(wiki);
    printf("| a save (%s), %d saves each | median | fastest |\n|---|---:|---:|\n",
           folders ? "pages in 100 folders" : "pages in one folder", rounds * 5);
    for (size_t v = 0; v < std::size(variants); v++)
        printf("| %s | %s | %s |\n", variants[v].name, ms(median(times[v])).c_str(),
               ms(*std::min_element(times[v].begin(), times[v].end())).c_str());
    return 0;
}

} // namespace

// A save in a folder of `pages` pages (one commit made by fast-import, in
// DIR), beside the bare git lines it runs, `rounds` of each taken in turn:
// what a save costs that does not depend on how many pages share its folder.
int save_in_folder(const std::string &root, int pages, int rounds)
{
    // A wiki already in the directory is used as it is. `pages` then only appears in the printed
    // heading, so it should match the number the wiki was made with.
    if (access((root + "/.git").c_str(), F_OK) != 0) {
        if (!run_process({"git", "init", "-q", root}).ok())
            return 1;
        std::string branch = first_line(run_git_in(root, {"symbolic-ref", "HEAD"}).output);
        // With no author line, fast-import takes the committer as the author too.
        std::string stream = "commit " + branch + "\ncommitter Wiki User <wiki@localhost> 1700000000 +0000\n";
        append_data(stream, "Create the pages");
        for (int n = 0; n < pages; n++) {
            char title[32];
            snprintf(title, sizeof title, "Page-%06d", n);
            stream += std::string("M 100644 inline pages/") + title + ".wiki\n";
            append_data(stream, std::string("# ") + title + "\n");
        }
        process_options feed;
        feed.input = stream;
        if (!run_git_in(root, {"fast-import", "--quiet"}, feed).ok() ||
            !run_git_in(root, {"reset", "-q", "--hard"}).ok())
            return 1;
    }
    char dir[] = "/tmp/lorvan-large-XXXXXX";
    tmp_dir = mkdtemp(dir);
    install_noting_git();
    lorvan_handle *wiki = lorvan_open(root.c_str());
    if (wiki == nullptr) {
        fprintf(stderr, "cannot open %s: %s\n", root.c_str(), lorvan_last_error());
        return 1;
    }
    std::string saved_path = root + "/pages/Page-000042.wiki";
    auto text_of = [](int i) { return "The text of save " + std::to_string(i) + ".\n"; };
    operation save = {"save a page",
                      [=](int i) { lorvan_save_page(wiki, "Page-000042", text_of(i).c_str(), "Ann", nullptr); },
                      nullptr,
                      [=](int i, const std::string &sub) {
                          if (sub == "add")
                              write_text(saved_path, text_of(i) + "bare\n");
                      }};
    save.reps = rounds;
    time_operation(save, root); // warm the caches
    timing t = time_operation(save, root);
    lorvan_close(wiki);
    printf("| a save in a folder of %d pages, %d rounds | lorvan | bare git | ratio |\n|---|---:|---:|---:|\n", pages,
           rounds);
    // A ratio below 1 means that the library took less time than the git commands it stands for;
    // 1.100 means that it took a tenth more.
    printf("| median | %s | %s | %.3f |\n", ms(t.library).c_str(), ms(t.bare).c_str(), t.library / t.bare);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "build") == 0)
        return build(argv[2], argc >= 4 && strcmp(argv[3], "--folders") == 0);
    if (argc >= 4 && strcmp(argv[1], "compare") == 0)
        return compare(argv[2], argv[3]);
    if (argc >= 4 && strcmp(argv[1], "save-folder") == 0)
        return save_in_folder(argv[2], atoi(argv[3]), argc >= 5 ? atoi(argv[4]) : 30);
    if (argc >= 3 && strcmp(argv[1], "save-settings") == 0)
        return save_settings(argv[2], argc >= 4 ? atoi(argv[3]) : 10);
    // Reached for an unknown command and also for a known one with too few arguments, since each
    // test above checks both.
    fprintf(stderr,
            "usage: %s build DIR [--folders] | compare DIR LORVAN | save-settings DIR [ROUNDS] | "
            "save-folder DIR PAGES [ROUNDS]\n",
            argv[0]);
    return 2;
}
