#include "doctor.h"

#include "index.h"
#include "locks.h"
#include "process.h"
#include "wiki_files.h"

#include <lorvan.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What opening a wiki writes into its repository, checked key by key.
struct expected_setting {
    const char *key;
    const char *value;
};
// check_settings compares these as exact text, so a commit.gpgsign of "no" is reported although
// git reads it as false too.
const expected_setting open_settings[] = {
    {"user.name", LORVAN_DEFAULT_COMMITTER_NAME},
    {"user.email", LORVAN_DEFAULT_COMMITTER_EMAIL},
    {"commit.gpgsign", "false"},
    {"core.autocrlf", "false"},
    {"core.quotepath", "false"},
};

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// "pages/Guide/Start.wiki" reads as the page "Guide/Start"; anything else
// is named by its path.
std::string page_name(std::string_view path)
{
    // "pages/" is 6 characters and ".wiki" is 5, hence 11. "pages/Guide/Start.wiki" has 22, so 11
    // are taken from position 6: "Guide/Start". A bare "pages/.wiki" has exactly 11, leaves no
    // name, and is therefore shown as a path.
    if (path.starts_with("pages/") && path.ends_with(".wiki") && path.size() > 11)
        return std::string(path.substr(6, path.size() - 11));
    return std::string(path);
}

// Splits the output of git's -z, which ends each path with a NUL and leaves unusual names
// unquoted. Empty pieces are skipped, and text after the last NUL is not returned: "a\0b\0" gives
// "a" and "b", and empty output gives an empty list.
std::vector<std::string> split_nul(const std::string &text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\0') {
            if (i > start)
                parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const auto &name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// The state handed from check to check. git_dir stays empty until check_repository fills it in, so
// nothing may build a path from it before then.
struct examination {
    std::string root;
    std::string git_dir;  // the repository git uses: root/.git, or the one a .git file names
    doctor_options options;
    doctor_report report;

    // Pass fixed as true only once the repair has succeeded, since an unfixed finding makes the
    // exit status 1.
    void problem(std::string what, std::string advice, bool fixed = false)
    {
        report.findings.push_back({std::move(what), std::move(advice), fixed});
    }
    process_result git(const std::vector<std::string> &args) const { return run_git_in(root, args); }
};

// The directory is a wiki, and git accepts it as that wiki's repository.
bool check_repository(examination &x)
{
    struct stat st;
    if (stat(x.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        x.problem(x.root + " is not a directory",
                  "name the wiki's directory with --wiki DIR, or create a wiki there with lorvan init");
        return false;
    }
    std::string git_dir = x.root + "/.git";
    // A link would lead every change into another repository; a .git file
    // ("gitdir: ...") is git's own form for a work tree kept elsewhere.
    bool found_git = lstat(git_dir.c_str(), &st) == 0;
    if (found_git && S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        // readlink adds no terminator, so one byte is kept back for it. A failed call returns -1
        // and leaves an empty target in the message.
        ssize_t n = readlink(git_dir.c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        x.problem(git_dir + " is a symbolic link (to " + target + ")",
                  "opening the wiki refuses it; put the repository itself there, or a .git file "
                  "(\"gitdir: PATH\") naming it");
        return false;
    }
    bool git_file = found_git && S_ISREG(st.st_mode);
    // A regular .git file skips this test, and whether it names a usable repository is left to git
    // below. Anything else must be a directory.
    if (!git_file && (stat(git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        x.problem(x.root + " is not a wiki: it has no .git directory",
                  "name the wiki's directory with --wiki DIR, or create a wiki there with lorvan init");
        return false;
    }
    // Asks git which repository it really uses, because the presence of .git does not prove that
    // git accepts it.
    process_result found = x.git({"rev-parse", "--absolute-git-dir"});
    if (!found.ok()) {
        // When git printed no errors, the process result's own error text is used instead.
        std::string said = trimmed(found.errors.empty() ? found.error : found.errors);
        // git ignores a relative safe.directory: the advice names the real path.
        char absolute[PATH_MAX];
        if (said.find("dubious ownership") != std::string::npos)
            x.problem("git refuses the repository: " + x.root +
                          " is owned by another user (\"dubious ownership\")",
                      "run lorvan as the user that owns the wiki, or trust the directory with: "
                      "git config --global --add safe.directory " +
                          (realpath(x.root.c_str(), absolute) != nullptr ? std::string(absolute) : x.root));
        else
            x.problem("git cannot use the repository: " + first_line(said),
                      "restore " + git_dir + " from a mirror or a backup");
        return false;
    }
    char real[PATH_MAX];
    std::string used = first_line(found.output);
    x.git_dir = used;
    // git searches the parent directories when .git here is not a valid repository. With a broken
    // /srv/wiki/.git inside a repository at /srv, it answers /srv/.git, and every later check
    // would examine that one. realpath makes the two paths comparable. A .git file is meant to
    // lead elsewhere, so it gets a note instead.
    if (git_file)
        x.report.notes.push_back(git_dir + " is a file naming the repository " + used);
    else if (realpath(git_dir.c_str(), real) != nullptr && used != real) {
        x.problem(git_dir + " is not a git repository; git uses " + used + " instead",
                  "restore " + git_dir + " from a mirror or a backup");
        return false;
    }
    // Reported without stopping: the repository is usable, so the remaining checks still have
    // something to say.
    if (stat((x.root + "/pages").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        x.problem("the wiki has no pages directory",
                  "any lorvan command that opens the wiki creates it (lorvan ls)");
    return true;
}

void check_settings(examination &x)
{
    for (const auto &s : open_settings) {
        // --local reads the repository's own configuration only, so a matching value in the user's
        // global file does not hide a missing one here.
        process_result got = x.git({"config", "--local", "--get", s.key});
        std::string value = got.ok() ? first_line(got.output) : std::string();
        if (value == s.value)
            continue;
        // Keeps a key that is set to nothing apart from one that is absent, as both leave value
        // empty.
        std::string now = got.ok() ? "is \"" + value + "\"" : "is not set";
        x.problem(std::string("the setting ") + s.key + " " + now + "; opening the wiki writes \"" +
                      s.value + "\"",
                  std::string("any lorvan command that opens the wiki writes it back, or: git -C ") +
                      x.root + " config " + s.key + " \"" + s.value + "\"");
    }
}

// Turns the result of sweep_git_locks into findings and notes. The sweep does any removing itself,
// while it looks at the locks, so each state here tells what has already happened.
void check_locks(examination &x)
{
    lock_sweep_options sweep;
    sweep.remove = x.options.fix;
    sweep.force = x.options.force;
    for (const git_lock &lock : sweep_git_locks(x.root, sweep)) {
        std::string shown = ".git/" + lock.relative;
        std::string path = x.root + "/" + shown;
        std::string written = ", written " + age_text(lock.age_seconds) + " ago";
        switch (lock.state) {
        // A note, not a problem: a lock that is being used needs no repair and must not change the
        // exit status.
        case lock_state::in_use:
            x.report.notes.push_back(shown + " may be in use by " + lock.detail + ": a git command is running; let it finish");
            break;
        case lock_state::unproven:
            x.problem("lock file " + shown + " may be left behind: no process was seen using it" + written,
                      lock.detail + "; if no git command is running on this wiki, lorvan doctor --fix --force "
                      "removes it, or: rm " + path);
            break;
        case lock_state::left_over:
            // error is set when the sweep tried to remove the file and failed, so this advice
            // gives the reason instead of suggesting --fix once more.
            if (!lock.error.empty())
                x.problem("lock file " + shown + " left behind: no process uses it" + written,
                          "could not remove it: " + lock.error);
            else
                x.problem("lock file " + shown + " left behind: no process uses it" + written,
                          "lorvan doctor --fix removes it");
            break;
        case lock_state::removed:
            x.problem("lock file " + shown + " left behind: no process uses it" + written, "removed", true);
            break;
        }
    }
}

// The wiki's change lock, held while the page files and the index are read,
// so that a change in progress is not mistaken for a crash's leftovers.
struct change_lock {
    int fd = -1;
    bool held = false;
    // Tries the lock at once and then every 50 ms until wait_ms is used up: 10000 allows 201 tries
    // with 200 pauses between them, and 0 allows a single try. If the file cannot be opened the
    // loop does not run. The constructor reports no failure, so callers must look at held.
    change_lock(const std::string &git_dir, int wait_ms)
    {
        // O_CLOEXEC matters because git is run while the lock is held: a child that kept the
        // descriptor would keep the lock as well.
        fd = open((git_dir + "/" + change_lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        for (int waited = 0; fd >= 0 && !held; waited += 50) {
            held = flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (held || waited >= wait_ms)
                break;
            usleep(50 * 1000);
        }
    }
    ~change_lock()
    {
        // Closing the descriptor releases the flock. The file itself stays, ready for the next
        // holder.
        if (fd >= 0)
            close(fd);
    }
    // A copy would close the same descriptor a second time and could drop the lock while the other
    // object still counts on it.
    change_lock(const change_lock &) = delete;
    change_lock &operator=(const change_lock &) = delete;
};

struct page_tree_walk {
    std::vector<std::string> temp_files;  // relative to the root
    std::vector<std::string> links;
};

// Collects temporary files and symbolic links below pages/. If that directory is missing, nftw
// fails and both lists stay empty.
void walk_pages(const std::string &root, page_tree_walk *walk)
{
    // nftw passes no context to its callback, so the walk's state goes through statics. Two walks
    // must therefore not run at the same time.
    static page_tree_walk *current;
    static size_t root_length;
    current = walk;
    // The extra 1 covers the slash: for the root "/srv/wiki" it is 10, which cuts
    // "/srv/wiki/pages/A.wiki" down to "pages/A.wiki".
    root_length = root.size() + 1;
    // FTW_PHYS reports links instead of following them, so the walk cannot leave the tree or go
    // round in a loop. The callback returns 0 to continue, and at most 16 directories are held
    // open at once.
    nftw((root + "/pages").c_str(),
         [](const char *path, const struct stat *, int type, struct FTW *at) {
             std::string_view name = path + at->base;
             std::string relative = path + root_length;
             if (type == FTW_SL || type == FTW_SLN)
                 current->links.push_back(relative);
             else if (type == FTW_F && is_temp_name(name))
                 current->temp_files.push_back(relative);
             return 0;
         },
         16, FTW_PHYS);
}

void check_page_files(examination &x)
{
    change_lock lock(x.git_dir, x.options.change_lock_wait_ms);
    if (!lock.held)
        x.report.notes.push_back("a change in progress kept the wiki's lock; what is staged may be "
                                 "that change");
    page_tree_walk walk;
    walk_pages(x.root, &walk);
    // Saves write their temporary files in the repository's folder for them
    // (beside the page only when that folder is on another file system).
    std::string temps = x.git_dir + "/" + temp_folder_name;
    if (DIR *folder = opendir(temps.c_str())) {
        while (dirent *entry = readdir(folder))
            if (is_temp_name(entry->d_name))
                walk.temp_files.push_back(temps + "/" + entry->d_name);
        closedir(folder);
    }

    for (const auto &temp : walk.temp_files) {
        std::string what = "temporary file " + temp + " left by an interrupted save";
        if (!x.options.fix)
            x.problem(what, "lorvan doctor --fix removes it");
        else if (!lock.held)
            x.problem(what, "not removed: a change is in progress; run doctor again");
        else if (unlink((temp[0] == '/' ? temp : x.root + "/" + temp).c_str()) == 0)
            x.problem(what, "removed", true);
        else
            x.problem(what, "could not remove it: " + std::string(strerror(errno)));
    }
    for (const auto &link : walk.links) {
        char target[PATH_MAX];
        ssize_t n = readlink((x.root + "/" + link).c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        x.problem(link + " is a symbolic link (to " + target + ")",
                  "page operations refuse it; replace it with an ordinary file or remove it: git -C " +
                      x.root + " rm " + link);
    }

    process_result staged = x.git({"diff", "--cached", "--name-only", "--no-renames", "-z"});
    std::vector<std::string> staged_pages;
    for (const auto &path : split_nul(staged.output))
        staged_pages.push_back(page_name(path));
    if (!staged_pages.empty())
        x.problem("changes staged but not committed, left by a change that failed or was killed: " +
                      joined(staged_pages),
                  "the next change to any page commits them with its own; to record them now: git -C " +
                      x.root + " commit -m \"Recover staged changes\"; to drop them: git -C " + x.root +
                      " reset -q -- PATH");

    process_result changed = x.git({"diff", "--name-only", "--no-renames", "-z", "--", "pages/"});
    std::vector<std::string> changed_pages;
    for (const auto &path : split_nul(changed.output))
        changed_pages.push_back(page_name(path));
    if (!changed_pages.empty())
        x.problem("page files whose text differs from the last commit: " + joined(changed_pages),
                  "readers see this text but the history does not have it; save each page to "
                  "commit it, or go back to the committed text: git -C " + x.root + " checkout -- PATH");

    process_result untracked =
        x.git({"ls-files", "--others", "--exclude-standard", "-z", "--", "pages/"});
    std::vector<std::string> new_pages;
    for (const auto &path : split_nul(untracked.output)) {
        std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
        if (!is_temp_name(name))
            new_pages.push_back(page_name(path));
    }
    if (!new_pages.empty())
        x.problem("page files that were never committed: " + joined(new_pages),
                  "save each page to commit it, or remove the file");

    // The wiki's files (files/NAME) are served from the working tree as
    // pages are: one a refused upload left, or one changed beside git, is
    // served though the history does not have it.
    process_result changed_files = x.git({"diff", "--name-only", "--no-renames", "-z", "--", "files/"});
    process_result new_files = x.git({"ls-files", "--others", "--exclude-standard", "-z", "--", "files/"});
    std::vector<std::string> differing;
    for (const process_result *listed : {&changed_files, &new_files})
        for (const auto &path : split_nul(listed->output)) {
            std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
            if (!is_temp_name(name))
                differing.push_back(path.substr(std::string_view("files/").size()));
        }
    if (!differing.empty())
        x.problem("files that differ from the last commit or were never committed: " + joined(differing),
                  "readers are served these bytes but the history does not have them; upload each again to "
                  "commit it, or go back to the committed bytes: git -C " + x.root +
                      " checkout -- PATH (a file never committed: remove it)");
}

// Has git verify the stored objects. Dangling ones are left out, since an object that nothing
// refers to is ordinary and not damage.
void check_objects(examination &x)
{
    process_result fsck = x.git({"fsck", "--no-dangling", "--no-progress"});
    if (fsck.ok())
        return;
    std::string said = trimmed(fsck.errors + fsck.output);
    std::string shown;
    size_t start = 0;
    // Quotes at most eight lines, because a badly damaged repository can produce thousands. For
    // "a\nb" the first pass takes "a" and moves start to 2; the second finds no newline, takes the
    // rest and sets start to the end, which stops the loop.
    for (int lines = 0; lines < 8 && start < said.size(); lines++) {
        size_t end = said.find('\n', start);
        shown += "\n    " + said.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? said.size() : end + 1;
    }
    x.problem("git fsck found damage in the repository:" + shown,
              "do not run gc or maintain; fetch the missing objects from a mirror (git -C " + x.root +
                  " fetch MIRROR), or restore the repository from a backup");
}

// The web server's search index: derived from the wiki, so never repaired
// here; the server rebuilds a damaged one by itself.
void check_index(examination &x)
{
    index_report index = index_inspect(x.root);
    std::string file = std::string(index_file);
    switch (index.state) {
    // No index is an ordinary state, so it gets neither a finding nor a note.
    case index_report::missing:
        break;
    case index_report::damaged:
        x.problem("the search index " + file + " is damaged: " + index.problem,
                  "lorvan serve builds it again when it starts or next searches; nothing in the wiki is lost");
        break;
    case index_report::current:
        x.report.notes.push_back("the search index " + file + " holds " + std::to_string(index.pages) +
                                 " pages at HEAD");
        break;
    case index_report::behind:
        // Being behind is only a note, as the server catches up by itself. The commit is cut to 12
        // characters for display.
        x.report.notes.push_back("the search index " + file + " holds " + std::to_string(index.pages) +
                                 " pages at " + index.commit.substr(0, 12) +
                                 ", not HEAD; lorvan serve catches it up from git's list of changed pages");
        break;
    }
}

} // namespace

int doctor_report::exit_status() const
{
    // Notes are not looked at, so a lock in use or an index that is behind leaves the status at 0.
    for (const auto &finding : findings)
        if (!finding.fixed)
            return 1;
    return 0;
}

doctor_report examine_wiki(const std::string &root, const doctor_options &options)
{
    examination x{root, {}, options, {}};
    // Drops trailing slashes so that joined paths and the prefix cut in walk_pages come out right:
    // "/srv/wiki//" becomes "/srv/wiki". The size test keeps a lone "/" from becoming empty.
    while (x.root.size() > 1 && x.root.back() == '/')
        x.root.pop_back();
    // The order matters for the locks: check_page_files holds the wiki's change lock while it
    // works, and the sweep in check_locks needs to find that lock free.
    if (check_repository(x)) {
        check_settings(x);
        check_locks(x);
        check_page_files(x);
        check_objects(x);
        check_index(x);
    }
    return x.report;
}

void print_doctor_report(const doctor_report &report, FILE *out)
{
    size_t fixed = 0;
    for (const auto &finding : report.findings) {
        fprintf(out, "problem: %s\n", finding.problem.c_str());
        // The same advice field serves both labels: for a fixed finding it tells what was done, as
        // in "fixed: removed".
        fprintf(out, "  %s %s\n", finding.fixed ? "fixed:" : "to do:", finding.advice.c_str());
        fixed += finding.fixed ? 1 : 0;
    }
    for (const auto &note : report.notes)
        fprintf(out, "note: %s\n", note.c_str());
    // Notes alone still end in "no problems found", because only findings are counted. Three
    // findings with one repaired end in "3 problem(s) found, 1 fixed".
    if (report.findings.empty())
        fprintf(out, "no problems found\n");
    else
        fprintf(out, "%zu problem(s) found, %zu fixed\n", report.findings.size(), fixed);
}
