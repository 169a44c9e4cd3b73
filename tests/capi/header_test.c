/* The public header alone, compiled as strict C and as C++. */
#include <lorvan.h>
#include <lorvan.h> /* include guard */

typedef const char *(*listing_fn)(lorvan_handle *, const char *);
typedef const void *(*file_reader_fn)(lorvan_handle *, const char *, size_t *);

int main(void)
{
    listing_fn listings[] = {lorvan_get_history_json, lorvan_list_pages_json, lorvan_get_files_json};
    file_reader_fn reader = lorvan_get_file;
    return listings[0] == 0 || reader == 0 || LORVAN_VERSION_MAJOR != 1;
}
