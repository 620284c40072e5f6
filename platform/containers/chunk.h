// Fixed-size element pools ("chunks"): many equal elements carved from a few large blocks.
//
// Keeps: the blocks (sorted by address: an element's block is found by a binary search), per
// block a stack of its free elements and whether each element is handed out, and the list of the
// blocks with free elements (the element freed last is handed out first). A pool created
// with CHUNK_FLAGS_DYNAMIC grows by a whole block when it runs out and frees a block that has
// emptied when the others keep at least half a block of free elements (chunk_release_empty gives
// back the rest, the last one too, once its owner is idle); otherwise it holds one block and
// chunk_malloc answers NULL when that is exhausted. Memory: the pool owns its blocks; an
// element belongs to the caller from chunk_malloc to chunk_free. Freed elements are poisoned
// under AddressSanitizer. Threads: none; the owner serialises access.
#pragma once

#include <cstdint>

typedef struct chunk_pool chunk_t;

constexpr uint32_t CHUNK_FLAGS_DYNAMIC = 0x1; // add a block when the pool is exhausted
constexpr uint32_t CHUNK_FLAGS_ZERO = 0x100;  // hand out zero-filled elements
// Not failed by the fault injection: the pools of another thread (the statistics library's rate
// thread), whose calls would make the n-th-call faults of the main thread's roads depend on timing.
constexpr uint32_t CHUNK_FLAGS_NO_FAULTS = 0x200;

// ---- Life cycle ---------------------------------------------------------------------------
// Returns a pool of `elements_per_chunk` elements of `element_size_bytes` each per block, or
// NULL (no memory, a zero size or count, or an injected fault).
chunk_t *chunk_create(uint32_t element_size_bytes, uint32_t elements_per_chunk, uint32_t flags,
                      const char *name);
// Frees the pool and every block; returns how many elements were still handed out (they are
// gone too).
uint32_t chunk_destroy(chunk_t *pool);

// ---- Elements -----------------------------------------------------------------------------
// Returns a free element, or NULL when the pool is exhausted and may not grow.
void *chunk_malloc(chunk_t *pool);
// Returns `element` to the pool (a dynamic pool may free the emptied block); 1, or 0 when it is not
// a handed-out element of this pool (a foreign pointer or a second free), which leaves the pool
// unchanged.
int chunk_free(chunk_t *pool, void *element);

// Gives back every block of a dynamic pool that has no element handed out, the last one too (the
// next chunk_malloc makes a block again); returns how many. For a pool whose owner is idle: a
// pool that emptied keeps one block (so that one hovering at a block boundary does not make and
// drop it on every call) until then. Nothing for a fixed pool, whose one block is all it has.
uint32_t chunk_release_empty(chunk_t *pool);

// ---- Counts -------------------------------------------------------------------------------
// Returns the number of elements handed out.
uint32_t chunk_in_use(const chunk_t *pool);
// Returns the number of elements the pool's blocks hold.
uint32_t chunk_capacity(const chunk_t *pool);
// Returns the pool's name.
const char *chunk_name(const chunk_t *pool);
