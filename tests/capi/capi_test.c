/* A host written in C, through the public header only. */
#include <lorvan.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Failed checks are counted rather than ending the run, and the count decides the exit status. */
static int failures;

/* Evaluates the condition once and, if it is false, prints its source text with the library's last
   error. The do-while(0) makes the macro a single statement that takes a semicolon, even under an
   unbraced if. */
#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: %s (last error: %s)\n", __FILE__,          \
                    __LINE__, #cond, lorvan_last_error());                     \
            failures++;                                                        \
        }                                                                      \
    } while (0)

int main(int argc, char **argv)
{
    char root[4096];
    lorvan_handle *wiki;
    const char *text;

    if (argc != 2) {
        fprintf(stderr, "usage: %s SCRATCH_DIR\n", argv[0]);
        /* A wrong call exits with 2, to be told apart from the 1 of a failed check. */
        return 2;
    }
    snprintf(root, sizeof root, "%s/capi-wiki", argv[1]);

    CHECK(strcmp(lorvan_version(), LORVAN_VERSION_STRING) == 0);
    CHECK(lorvan_open(NULL) == NULL);
    CHECK(strcmp(lorvan_last_error(), "Invalid wiki_root parameter") == 0);

    wiki = lorvan_open(root);
    CHECK(wiki != NULL);
    /* Without a handle nothing below can be tested, so the run ends here. */
    if (wiki == NULL)
        return 1;
    /* NULL for author and message is allowed and selects the defaults. */
    CHECK(lorvan_save_page(wiki, "Home", "Hello from C", NULL, NULL) == 0);
    CHECK(lorvan_save_page(wiki, "Home", "Hello again", "Ann", "Second") == 0);
    text = lorvan_get_page(wiki, "Home");
    CHECK(text != NULL && strcmp(text, "Hello again") == 0);
    /* Each save made one commit, so HEAD~1 is the first text. */
    text = lorvan_get_revision(wiki, "Home", "HEAD~1");
    CHECK(text != NULL && strcmp(text, "Hello from C") == 0);
    CHECK(strstr(lorvan_get_diff(wiki, "Home", "HEAD~1", "HEAD"), "+Hello again") != NULL);
    /* The size counts bytes: "Hello again" has 11. */
    CHECK(strstr(lorvan_get_history_json(wiki, "Home"), "\"summary\":\"Second\",\"size\":11}") != NULL);
    CHECK(strcmp(lorvan_list_pages_json(wiki, NULL), "[\"Home\"]") == 0);
    CHECK(strstr(lorvan_get_recent_changes_json(wiki, 1), "\"page\":\"Home\"") != NULL);
    /* Brings the first text back, so the page exists again for the delete that follows. */
    CHECK(lorvan_rollback(wiki, "Home", "HEAD~1", NULL) == 0);
    CHECK(lorvan_delete_page(wiki, "Home", NULL, NULL) == 0);
    CHECK(lorvan_get_page(wiki, "Home") == NULL);
    CHECK(strcmp(lorvan_last_error(), "Page not found: Home") == 0);

    /* Renaming pages and keeping files. */
    CHECK(lorvan_save_page(wiki, "Guide/Start", "Moving", NULL, NULL) == 0);
    CHECK(lorvan_rename_page(wiki, "Guide/Start", "Manual/Start", "Ann", NULL) == 0);
    CHECK(strstr(lorvan_get_history_json(wiki, "Manual/Start"),
                 "\"summary\":\"Rename Guide/Start to Manual/Start\",\"size\":6}") != NULL);
    /* The old title is free after the rename and no longer names a page. */
    CHECK(lorvan_rename_page(wiki, "Guide/Start", "Elsewhere", NULL, NULL) == -1);
    CHECK(strcmp(lorvan_last_error(), "Page not found: Guide/Start") == 0);
    {
        /* The data contains zero bytes, so it needs an explicit size and memcmp(); string
           functions would stop at the fifth byte. */
        static const unsigned char image[] = {0x89, 'P', 'N', 'G', 0, 0, 0x0d, 0x0a};
        const void *bytes;
        size_t size = 0;
        CHECK(lorvan_save_file(wiki, "img/logo.png", image, sizeof image, NULL, NULL) == 0);
        bytes = lorvan_get_file(wiki, "img/logo.png", &size);
        CHECK(bytes != NULL && size == sizeof image && memcmp(bytes, image, size) == 0);
        CHECK(strcmp(lorvan_get_files_json(wiki, "img/"), "[{\"name\":\"img/logo.png\",\"size\":8}]") == 0);
        /* Stored files do not show up among the pages. */
        CHECK(strcmp(lorvan_list_pages_json(wiki, NULL), "[\"Manual/Start\"]") == 0);
        CHECK(lorvan_delete_file(wiki, "img/logo.png", NULL, NULL) == 0);
        /* `size` still holds 8 from the earlier read, so finding 0 shows that a failed read resets
           it. */
        CHECK(lorvan_get_file(wiki, "img/logo.png", &size) == NULL && size == 0);
        CHECK(strcmp(lorvan_last_error(), "File not found: img/logo.png") == 0);
        /* Deleting a file that is not there is an error. */
        CHECK(lorvan_delete_file(wiki, "img/logo.png", NULL, NULL) == -1);
        CHECK(strcmp(lorvan_get_files_json(wiki, NULL), "[]") == 0);
    }
    CHECK(lorvan_delete_page(wiki, "Manual/Start", NULL, NULL) == 0);

    lorvan_close(wiki);
    /* Closing NULL is allowed and has no effect. */
    lorvan_close(NULL);

    if (failures == 0)
        printf("capi: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
