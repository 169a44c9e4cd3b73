// The per-thread last-error text.
#include "internal.h"

#include <cstdarg>
#include <cstdio>

namespace {
// All zero, the empty text, when a thread starts.
thread_local char s_last_error[LAST_ERROR_SIZE];
}

void set_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // vsnprintf cuts at sizeof - 1 bytes and always terminates.
    vsnprintf(s_last_error, sizeof s_last_error, format, ap);
    va_end(ap);
}

void clear_error()
{
    s_last_error[0] = '\0';
}

extern "C" const char *lorvan_last_error(void)
{
    return s_last_error;
}
