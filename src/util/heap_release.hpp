#pragma once

namespace castellavor {

// Hands the heap's free pages back to the system. Large buffers freed by many threads at once
// otherwise stay held by the allocator's per-thread arenas long after a burst of work.
void release_free_heap_memory();

// From here on every block of 1 MiB or more (an Argon2 check's 19 MiB, a large request body) is
// mapped on its own and unmapped when freed. Left to itself, glibc raises that threshold after
// the first such block is freed and then serves them from the per-thread arenas, whose free top
// malloc_trim does not shrink: a burst of logins left a 19 MiB block held in every arena.
void keep_large_blocks_out_of_the_heap();

}  // namespace castellavor
