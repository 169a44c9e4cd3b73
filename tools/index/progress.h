// How far a build of the search index has come, for a host that serves
// while it runs. Apart from index.h so that a file that includes only the
// index's records does not take <atomic> (and with it POSIX's link()).
#ifndef LORVAN_INDEX_PROGRESS_H
#define LORVAN_INDEX_PROGRESS_H

#include <atomic>
#include <cstddef>

struct index_progress {
    std::atomic<size_t> read{0};           // pages read so far
    std::atomic<size_t> pages{0};          // pages to read, once listed
};

#endif
