/*
 * lorvan: the pages of a wiki, kept in a git repository.
 *
 * Each page is one file, <root>/pages/<title>.wiki, in the working tree of a
 * git repository at the wiki root. Every change is one commit; every
 * repository operation is one run of the `git` program found on PATH.
 *
 * Conventions
 * -----------
 * Ownership: every text the library returns belongs to the library. A text
 *   returned through a handle stays valid until the next call of the same
 *   operation on the same handle, or until lorvan_close(). The fallback texts
 *   "[]" and "" are static. The host never frees or writes to a returned text.
 *
 * NULL: a null handle or a null required text is refused with the
 *   operation's failure value and message; optional texts are marked below.
 *
 * The last-error text: each thread has one text of at most 2047 bytes. Every
 *   operation except lorvan_version(), lorvan_last_error() and lorvan_close()
 *   empties it on entry and leaves a message there when it fails. After a
 *   successful operation it is empty (lorvan_open() may keep the message of a
 *   failed "config" run beside a valid handle). lorvan_get_diff() reports
 *   only invalid arguments: for it an empty text does not mean git
 *   succeeded.
 *
 * Threads: the last-error text is per thread. One handle is used by one
 *   thread at a time; different handles may be used from different threads.
 *   Changes (save, delete, rollback) to one wiki hold an exclusive lock on
 *   the repository's lorvan.lock (<root>/.git/lorvan.lock, or beside the
 *   repository a ".git" file names) from their file step to their commit,
 *   so writers in several threads or processes never take each other's
 *   staged text. lorvan_open() holds lorvan-open.lock beside it for its git
 *   runs, so hosts that open one wiki at the same moment take turns. Reads
 *   take no lock. A lock is released (LOCK_UN) before its descriptor is
 *   closed, and a child made by fork() closes its copies of the locks held
 *   at that moment without releasing them (pthread_atfork): a host that
 *   forks while another thread is inside a change keeps working, and the
 *   child's first change waits only until the parent's is done.
 *
 * Failed changes: a change (save, delete, rollback, rename, and the file
 *   functions) that fails after it touched the working tree or the index
 *   puts the page or file back as it was before the call: its old bytes and
 *   mode (or no file, and none of the folders made for it), and its index
 *   entry as HEAD has it ("git reset -q -- <path>"), so "git status" shows
 *   nothing of it and no later commit carries it. The failure and its
 *   message are as git gave them. The caller still holds the text it passed.
 *   The old bytes are read into memory before the change begins; when they
 *   cannot be, the change fails with "out of memory" and touches nothing.
 *
 * git: every run gets the host's environment as it stands at that run, less
 *   the variables that would point git at another repository, index or
 *   object store or hand it configuration (those `git rev-parse
 *   --local-env-vars` lists, GIT_NAMESPACE, GIT_CONFIG_PARAMETERS,
 *   GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>) or replace
 *   its diff (GIT_EXTERNAL_DIFF), and with GIT_FLUSH=0. HOME,
 *   PATH, GIT_CONFIG_GLOBAL, GIT_CONFIG_NOSYSTEM and the rest pass through.
 *   The host's own environment is never changed. A git run whose arguments
 *   are too long for the system fails with "git command failed: argument
 *   list too long for the system (E2BIG)".
 *
 * Revisions: a revision is anything git resolves to a commit (a hash, a
 *   branch name, an expression). One that begins with "-" is refused.
 *
 * Titles: a title may contain "/" (or "\", treated as "/") to make
 *   subdirectories of pages/. Empty and "." directory parts name no
 *   directory of their own, so in every operation "./A" and "/A" name the
 *   page "A", and "a//b" and "a/./b" the page "a/b"; a leading "/" makes no
 *   absolute path ("/etc/passwd" is <root>/pages/etc/passwd.wiki). Messages
 *   and default commit messages keep the title as given.
 *   A title whose page path would not fit the library's path buffers
 *   (more than 588 bytes, or fewer under a long root) is refused by every
 *   operation except lorvan_get_history_json(), which gives it an empty
 *   history. lorvan_save_page(), lorvan_get_page(),
 *   lorvan_delete_page() and lorvan_rollback(), which touch the page file,
 *   also refuse a title with a ".." or a ".git" component (".git" in any
 *   letter case; the first and the last component count too).
 *   lorvan_get_history_json(), lorvan_get_revision() and lorvan_get_diff()
 *   accept such titles: they only name objects inside the repository, as
 *   git resolves the path.
 *   lorvan_save_page() and lorvan_rollback(), which write the page, also
 *   refuse the titles no host could name again: bytes that are not UTF-8
 *   (overlong forms, surrogates and values past U+10FFFF included), control
 *   characters (below U+0020, and U+007F), a title that ends in "/" or "\",
 *   a part made only of blanks (" ", "a/  /b"), and a part longer than 250
 *   bytes (".wiki" is added to the last, and a file name stops at 255
 *   bytes; they get "Invalid title"). Reading, history and
 *   deleting still accept them, so a page that already has such a name can
 *   be read and removed. The command and the web server check titles by
 *   the same rule.
 *
 * Links: a page file and the directories on the way to it are reached from
 *   <root>/pages without following a symbolic link ("pages" included); an
 *   operation that writes a page makes pages/ again when git removed it with
 *   the last page. A
 *   page whose file, or a directory on the way to which, is a link is
 *   refused by every operation that touches the page file, each with its
 *   message for a page it cannot read, write or remove; nothing outside the
 *   root is touched.
 */
#ifndef LORVAN_H
#define LORVAN_H

#include <stddef.h>

#define LORVAN_VERSION_MAJOR 1
#define LORVAN_VERSION_MINOR 0
#define LORVAN_VERSION_PATCH 0
/* "MAJOR.MINOR.PATCH", made from the three numbers above (the build reads
 * them from here too). */
#define LORVAN_VERSION_TEXT_(n) #n
#define LORVAN_VERSION_TEXT(n) LORVAN_VERSION_TEXT_(n)
#define LORVAN_VERSION_STRING                                                  \
    LORVAN_VERSION_TEXT(LORVAN_VERSION_MAJOR)                                  \
    "." LORVAN_VERSION_TEXT(LORVAN_VERSION_MINOR) "." LORVAN_VERSION_TEXT(LORVAN_VERSION_PATCH)

/* The committer identity written into the repository at every open, and the
 * author used when a change names none: "Wiki User <LORVAN_DEFAULT_COMMITTER_EMAIL>". */
#define LORVAN_DEFAULT_COMMITTER_NAME "Wiki User"
#define LORVAN_DEFAULT_COMMITTER_EMAIL "wiki@localhost"

/* An author given as a bare name ("Ann") is committed as
 * "Ann <Ann@LORVAN_AUTHOR_MAIL_DOMAIN>". */
#define LORVAN_AUTHOR_MAIL_DOMAIN "wiki.local"

#if defined(LORVAN_BUILDING) && defined(__GNUC__)
#define LORVAN_API __attribute__((visibility("default")))
#else
#define LORVAN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An open wiki. Opaque; obtained from lorvan_open(), released by lorvan_close(). */
typedef struct lorvan_handle lorvan_handle;

/* Returns the static text LORVAN_VERSION_STRING ("1.0.0"). Never fails;
 * leaves the last-error text alone. */
LORVAN_API const char *lorvan_version(void);

/* Returns the calling thread's last-error text: never NULL, "" when there is
 * no message. The pointer stays valid for the life of the calling thread; the
 * text changes with the next library call on that thread. Changes nothing. */
LORVAN_API const char *lorvan_last_error(void);

/* Opens (and, if needed, creates) the wiki at wiki_root: makes the root, its
 * "pages" and "meta" directories, runs "git init" unless root/.git is a
 * directory that holds a repository (a HEAD), and sets the repository
 * settings user.name, user.email, commit.gpgsign, core.autocrlf and
 * core.quotepath on every open: it reads the repository's own settings in
 * one run ("git config --local -z --list") and writes only those that
 * differ, so a wiki whose settings are right opens with one git run and no
 * write (a wiki the user may only read opens without git's warning). A new wiki's .git directory is made before
 * "init", to hold the lock under which every open runs its git. A .git file
 * ("gitdir: <path>", git's form for a work tree whose repository lives
 * elsewhere; a relative path is taken from the root) is a wiki too, with
 * its lock in the repository it names.
 * Trailing "/" and "\" are removed from wiki_root; a root made only of them
 * is "/". Returns a new handle, to be released with lorvan_close(), or NULL
 * with "Invalid wiki_root parameter" (NULL, empty, or longer than 1023 bytes),
 * "Memory allocation failed", "Refusing a .git that is a symbolic link:
 * <root>/.git", or git's message when "init" failed. A failed "config" run
 * keeps its message beside a valid handle. */
LORVAN_API lorvan_handle *lorvan_open(const char *wiki_root);

/* Releases the handle and every text obtained through it. NULL is a harmless
 * no-op. Runs no git and leaves the last-error text alone. */
LORVAN_API void lorvan_close(lorvan_handle *handle);

/* Writes content (NULL means empty; stored up to its first NUL, bytes
 * unchanged) as the page's text and commits it. The new text goes to a
 * temporary file in the repository's folder for them (<git dir>/lorvan-tmp;
 * beside the page when that folder is on another file system), is flushed
 * to disk (fsync) and then renamed over the page, so a reader sees the old
 * text or the new one and a crash never leaves a torn page; temporary files
 * a crash left in that folder are removed first. author (optional): NULL or ""
 * for the default identity, "Name <mail>" as given, or a bare name.
 * message (optional): NULL or "" for "Update <title>".
 * Returns 0 when committed, or when nothing is staged after a refused commit
 * (the text is what HEAD holds); -1 with
 * "Invalid handle", "Invalid title", "Failed to open file for writing: <path>",
 * "Failed to write content to: <path>", or git's message. When "add" or the
 * commit fails, the page is put back as it was (see "Failed changes"). */
LORVAN_API int lorvan_save_page(lorvan_handle *handle, const char *title,
                                const char *content, const char *author,
                                const char *message);

/* Returns the page's current text, read from the working tree (uncommitted
 * edits included). Owned by the handle until the next lorvan_get_page() that
 * finds its file, or lorvan_close(). Returns NULL with "Invalid parameters to
 * lorvan_get_page", "Page not found: <title>" (no such file or directory, or
 * an entry that is not a regular file), "Out of memory reading page" or
 * "Failed to read page: <title>" (any other error: a link, no descriptor
 * left, no permission, an I/O error). */
LORVAN_API const char *lorvan_get_page(lorvan_handle *handle, const char *title);

/* Removes the page from the working tree and the index and commits that.
 * author and message as for lorvan_save_page(); the default message is
 * "Delete <title>". Returns 0 when committed, or when nothing is staged
 * after a refused commit (a page that was not there); -1 with "Invalid
 * parameters to lorvan_delete_page", "Failed to remove page file: <path>"
 * (a link) or git's message. */
LORVAN_API int lorvan_delete_page(lorvan_handle *handle, const char *title,
                                  const char *author, const char *message);

/* Returns the history of one page (title given) or of the whole wiki (title
 * NULL or ""), newest first, as JSON:
 *   [{"hash":"...","author":"...","date":"...","summary":"...","size":N},...]
 * size is the page's size in bytes at that commit, 0 for the whole wiki or
 * where the page did not exist. Owned by the handle until the next call or
 * lorvan_close(). Never NULL: the static "[]" with "Invalid handle" for a NULL
 * handle, or with "out of memory" when the text could not be built; "[]" with
 * git's message when git failed (a repository git refuses or finds damaged).
 * A wiki with no commits yet gives "[]" and no message. To tell the two
 * apart, a listing whose git fails asks whether HEAD names a commit and, if
 * it does, runs once more (the first commit may have come meanwhile): a
 * failing listing runs git up to four times (listing, HEAD, listing, HEAD),
 * as do the page list, the recent changes and the file list. A page's sizes come
 * from one run of git for all its commits; when that run fails, every size
 * is 0 and git's message is left. */
LORVAN_API const char *lorvan_get_history_json(lorvan_handle *handle,
                                               const char *title);

/* Returns the page's text at revision, as git prints it ("" when empty).
 * Owned by the handle until the next successful call or lorvan_close(); a
 * failed call leaves the previous text valid. Returns NULL with "Invalid
 * parameters to lorvan_get_revision" or git's message. */
LORVAN_API const char *lorvan_get_revision(lorvan_handle *handle,
                                           const char *title,
                                           const char *revision);

/* Returns git's diff of the page from from_rev to to_rev ("" for none). When
 * git fails, its error output is returned as the text and the last-error text
 * stays empty. Owned by the handle until the next call or lorvan_close().
 * Never NULL: the static "" with "Invalid parameters to lorvan_get_diff". */
LORVAN_API const char *lorvan_get_diff(lorvan_handle *handle, const char *title,
                                       const char *from_rev, const char *to_rev);

/* Gives the page back its text at revision and commits that as
 * "Rollback <title> to <revision>" (a hexadecimal object name longer than
 * seven digits cut to seven), or "Restore <title>" when the page had no file
 * before: the text is the one git prints for the
 * page at revision (as lorvan_get_revision() returns it, a committed link as
 * its target's name), written as lorvan_save_page() writes, then staged and
 * committed. author as for lorvan_save_page(). Returns 0 when committed or
 * when nothing is staged after a refused commit; -1 with "Invalid
 * parameters to lorvan_rollback", the messages of lorvan_save_page() for
 * the file, or git's message (an unknown revision, or one where the page
 * did not exist, changes nothing). */
LORVAN_API int lorvan_rollback(lorvan_handle *handle, const char *title,
                               const char *revision, const char *author);

/* Returns the titles of the pages (tracked, and untracked but not ignored)
 * whose title begins with prefix (optional: NULL or "" for all), in git's
 * order, as a JSON array of strings. Owned by the handle until the next call
 * or lorvan_close(). Never NULL: the static "[]" with "Invalid handle" for a
 * NULL handle, or with "out of memory"; "[]" with git's message when git
 * failed, as for lorvan_get_history_json(). */
LORVAN_API const char *lorvan_list_pages_json(lorvan_handle *handle,
                                              const char *prefix);

/* Returns the page changes of the newest limit commits (50 when limit <= 0),
 * one object per changed page, newest first:
 *   [{"hash":"...","author":"...","date":"...","summary":"...","page":"..."},...]
 * A rename gives one object for each of its paths that is a page, the old
 * first; the new one also holds "renamed_from" with the old title. Owned by
 * the handle until the next call or lorvan_close(). Never NULL: the static
 * "[]" with "Invalid handle" for a NULL handle, or with "out of memory"; "[]"
 * with git's message when git failed, as for lorvan_get_history_json(). */
LORVAN_API const char *lorvan_get_recent_changes_json(lorvan_handle *handle,
                                                      int limit);

/*
 * Saving over a known text, renaming pages and keeping files
 * ----------------------------------------------------------
 * Beyond the thirteen functions above, with the same guarantees as a save:
 * the wiki's lock from the file step to the commit, the same environment
 * for git, no link followed on the way to a page or file, new bytes written
 * to a temporary file that is flushed (fsync) and renamed into place, and
 * one commit per change. author and message are taken as lorvan_save_page()
 * takes them.
 *
 * Files live at <root>/files/<name>. A name follows the rules of a title
 * that lorvan_save_page() takes ("/" or "\" make folders; UTF-8, no control
 * character, no ".." or ".git" component, no part of blanks alone, no
 * trailing separator; no link on the way), with parts of up to 255 bytes
 * since no ending is added, and keeps its own ending; its
 * last part may not be "." nor have the form ".lorvan-*.tmp" of a writer's
 * temporary file. The content is any bytes. The page list, page histories
 * and recent changes never show files.
 */

/* Moves the page title to new_title as one commit (git's "mv"), making the
 * new title's directories and removing the old ones that become empty.
 * message (optional): NULL or "" for "Rename <title> to <new_title>".
 * lorvan_get_history_json() of new_title follows the page through its
 * renames, as "log --follow" would but with the commit-graph's changed-path
 * filters (a copy of another page's text is not followed), and every commit
 * it lists opens: lorvan_get_revision(), lorvan_get_diff() and
 * lorvan_rollback() take the current title and give, or restore under it,
 * what the page held at that revision under the name it had then. This
 * costs more runs of git only when the current path is missing at a
 * revision; where the page existed under none of its names, their messages
 * are those for its current path. Returns 0 when committed; -1, changing nothing, with "Invalid
 * handle", "Invalid title" (either title, by lorvan_save_page()'s rules),
 * "Page not found: <title>", "Page exists: <new_title>" (also when both
 * titles name one page: a page is never overwritten), "Failed to rename
 * page file: <path>" (a link on the way to either page, or a file where a
 * directory must be), or git's message (a page git does not track). When
 * the commit fails, the page moves back to title and both index entries
 * are as HEAD has them. */
LORVAN_API int lorvan_rename_page(lorvan_handle *handle, const char *title,
                                  const char *new_title, const char *author,
                                  const char *message);

/* Saves as lorvan_save_page() does, but only while the page's text is still
 * expected, the text the caller read (NULL: while there is no page of that
 * title). The comparison is made under the wiki's change lock, the one every
 * change of every process takes, so a host that reads a page, merges its
 * own change into it and saves never overwrites a change that another
 * thread or process made in between: it is refused instead, to be read,
 * merged and saved again. The comparison is with the working tree's file,
 * byte for byte, as lorvan_get_page() reads it. Returns 0 as
 * lorvan_save_page() does; -1, having written nothing, with "Page changed:
 * <title>" when the page is no longer expected, or "Failed to read page:
 * <title>" when its file cannot be read; otherwise -1 with the messages of
 * lorvan_save_page(). */
LORVAN_API int lorvan_save_page_if(lorvan_handle *handle, const char *title,
                                   const char *content, const char *expected,
                                   const char *author, const char *message);

/* The same rename, and in its one commit every page whose text links to
 * title has those links rewritten to new_title: "[[title]]" becomes
 * "[[new_title]]" and "[[title|label]]" "[[new_title|label]]" (a link's
 * title read as a page path reads it: "\" as "/", empty and "." parts
 * dropped); links in code (fenced or indented blocks, code spans), the
 * renamed page's own text (so its history still follows it) and every
 * other byte stay. The pages are read under the wiki's lock, so an edit
 * committed meanwhile is kept, never overwritten. Returns and messages as
 * for lorvan_rename_page(), and those of lorvan_save_page() for a page
 * that could not be written. */
LORVAN_API int lorvan_rename_page_and_links(lorvan_handle *handle, const char *title,
                                            const char *new_title, const char *author,
                                            const char *message);

/* Writes size bytes from data (NULL only with size 0) as the file name and
 * commits it; the same bytes again succeed without a commit, as for a page.
 * message (optional): NULL or "" for "Upload <name>". Returns 0 when
 * committed; -1 with "Invalid handle", "Invalid file name", "Invalid file
 * data", "Failed to open file for writing: <path>", "Failed to write content
 * to: <path>", or git's message. */
LORVAN_API int lorvan_save_file(lorvan_handle *handle, const char *name,
                                const void *data, size_t size,
                                const char *author, const char *message);

/* Returns the file's current bytes, read from the working tree, and puts
 * their number in *size (size is optional; *size is 0 on failure). A NUL
 * byte follows the bytes, so a text file can be used as a C string. Owned by
 * the handle until the next lorvan_get_file() or lorvan_close(). Returns
 * NULL with "Invalid handle", "Invalid file name", "File not found: <name>"
 * (no such file, or an entry that is not a regular file), "Out of memory
 * reading file" or "Failed to read file: <name>" (a link, no permission, an
 * I/O error). */
LORVAN_API const void *lorvan_get_file(lorvan_handle *handle, const char *name,
                                       size_t *size);

/* Removes the file from the working tree and the index and commits that.
 * message (optional): NULL or "" for "Delete <name>". Returns 0 when
 * committed (or for a file git never tracked, when nothing is left to
 * commit); -1 with "Invalid handle", "Invalid file name", "File not found:
 * <name>" (neither in the working tree nor tracked), "Failed to remove
 * file: <path>" (a link), or git's message. */
LORVAN_API int lorvan_delete_file(lorvan_handle *handle, const char *name,
                                  const char *author, const char *message);

/* Returns the committed files whose name begins with prefix (optional: NULL
 * or "" for all), in git's order, from one git run (up to four when it
 * fails, as for lorvan_get_history_json()):
 *   [{"name":"...","size":N},...]
 * size is the file's size in bytes. Owned by the handle until the next call
 * or lorvan_close(). Never NULL: the static "[]" with "Invalid handle" for a
 * NULL handle, or with "out of memory"; "[]" with git's message when git
 * failed. */
LORVAN_API const char *lorvan_get_files_json(lorvan_handle *handle,
                                             const char *prefix);

#ifdef __cplusplus
}
#endif

#endif /* LORVAN_H */
