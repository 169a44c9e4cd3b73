/* The public header alone, compiled as strict C and as C++. */
#include <lorvan.h>
#include <lorvan.h> /* include guard */

typedef const char *(*listing_fn)(lorvan_handle *, const char *);

int main(void)
{
    listing_fn listings[] = {lorvan_get_history_json, lorvan_list_pages_json};
    return listings[0] == 0 || LORVAN_VERSION_MAJOR != 1;
}
