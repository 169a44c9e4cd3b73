/*
 * Saves a page from plain C below the directory given as argument and reads it back; exits 0 on a
 * match, 1 on failure, 2 on wrong usage.
 */
#include <lorvan.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    char root[4096];
    lorvan_handle *wiki;
    const char *text;
    int ok;
    if (argc != 2)
        return 2;
    snprintf(root, sizeof root, "%s/c-wiki", argv[1]);
    wiki = lorvan_open(root);
    if (wiki == NULL || lorvan_save_page(wiki, "Home", "from C", NULL, NULL) != 0)
        return 1;
    text = lorvan_get_page(wiki, "Home");
    printf("C consumer: %s %s\n", lorvan_version(), text);
    ok = strcmp(text, "from C") == 0;
    lorvan_close(wiki);
    return ok ? 0 : 1;
}
