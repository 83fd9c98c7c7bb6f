#include "util/heap_release.hpp"

#include <malloc.h>

namespace castellavor {

void release_free_heap_memory() { ::malloc_trim(0); }

void keep_large_blocks_out_of_the_heap() {
    constexpr int kLargeBlockBytes = 1024 * 1024;
    // Setting the threshold at all also stops glibc from moving it (and the trim threshold) later.
    (void)::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
}

}  // namespace castellavor
