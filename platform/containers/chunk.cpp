#include "platform/containers/chunk.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KORV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KORV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KORV_POISON(p, n) ((void)(p), (void)(n))
#define KORV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace
{

constexpr uint32_t align_bytes = 16;

struct block {
    uint8_t *base;
    std::vector<bool> used;
    std::vector<uint32_t> free_idx; // free elements of this block, last freed on top
    uint32_t in_use = 0;            // elements of this block handed out
    // Links of the list of blocks with free elements, most recently freed into first.
    block *prev_free = nullptr;
    block *next_free = nullptr;
};

} // namespace

struct chunk_pool {
    std::string name;
    uint32_t element_size_bytes;
    uint32_t stride_bytes; // element size rounded up to the alignment
    uint32_t per_block;
    uint32_t flags;
    uint32_t in_use = 0;
    size_t free_count = 0; // free elements over all blocks
    // Sorted by start address, so an element's block is found by a binary search: a pool of
    // hundreds of blocks (the class pool at 24k attachments) pays a few comparisons per call.
    std::vector<std::unique_ptr<block>> blocks;
    // The blocks that have free elements: an allocation takes from the first, and a block that
    // empties leaves the pool without a walk over the free elements of the others.
    block *free_head = nullptr;
};

// The first block that starts above `p`. Addresses are compared as integers: a foreign pointer
// is not ordered against the blocks by the language.
static std::vector<std::unique_ptr<block>>::const_iterator first_block_after(const chunk_t *pool,
                                                                             const void *p)
{
    return std::upper_bound(pool->blocks.begin(), pool->blocks.end(),
                            reinterpret_cast<uintptr_t>(p),
                            [](uintptr_t q, const std::unique_ptr<block> &b) {
                                return q < reinterpret_cast<uintptr_t>(b->base);
                            });
}

static void unlink_free(chunk_t *pool, block *b)
{
    (b->prev_free ? b->prev_free->next_free : pool->free_head) = b->next_free;
    if (b->next_free)
        b->next_free->prev_free = b->prev_free;
    b->prev_free = b->next_free = nullptr;
}

// Puts `b` first in the list of blocks with free elements (taking it out where it was).
static void push_free_front(chunk_t *pool, block *b)
{
    if (pool->free_head == b)
        return;
    if (b->prev_free || b->next_free)
        unlink_free(pool, b);
    b->next_free = pool->free_head;
    if (pool->free_head)
        pool->free_head->prev_free = b;
    pool->free_head = b;
}

static bool add_block(chunk_t *pool)
{
    size_t bytes = size_t(pool->stride_bytes) * pool->per_block;
    auto *base = static_cast<uint8_t *>(std::aligned_alloc(align_bytes, bytes));
    if (!base)
        return false;
    KORV_POISON(base, bytes);
    auto b = std::make_unique<block>();
    b->base = base;
    b->used.assign(pool->per_block, false);
    b->free_idx.reserve(pool->per_block);
    for (uint32_t i = pool->per_block; i-- > 0;)
        b->free_idx.push_back(i); // the block's first element is handed out first
    push_free_front(pool, b.get());
    pool->free_count += pool->per_block;
    pool->blocks.insert(first_block_after(pool, base), std::move(b));
    return true;
}

chunk_t *chunk_create(uint32_t element_size_bytes, uint32_t elements_per_chunk, uint32_t flags,
                      const char *name)
{
    if ((!(flags & CHUNK_FLAGS_NO_FAULTS) && plat::fault_hit("chunk_create")) ||
        element_size_bytes == 0 || elements_per_chunk == 0)
        return nullptr;
    auto *pool = new chunk_pool;
    pool->name = name ? name : "";
    pool->element_size_bytes = element_size_bytes;
    pool->stride_bytes = (element_size_bytes + align_bytes - 1) / align_bytes * align_bytes;
    pool->per_block = elements_per_chunk;
    pool->flags = flags;
    if (!add_block(pool)) {
        delete pool;
        return nullptr;
    }
    return pool;
}

uint32_t chunk_destroy(chunk_t *pool)
{
    if (!pool)
        return 0;
    uint32_t left = pool->in_use;
    for (auto &b : pool->blocks) {
        KORV_UNPOISON(b->base, size_t(pool->stride_bytes) * pool->per_block);
        std::free(b->base);
    }
    delete pool;
    return left;
}

// Finds the block and index of `element`; false for a pointer that is not an element start.
static bool locate(const chunk_t *pool, const void *element, size_t *blk, size_t *idx)
{
    auto after = first_block_after(pool, element);
    if (after == pool->blocks.begin())
        return false;
    auto b = size_t(after - pool->blocks.begin()) - 1;
    size_t off =
        reinterpret_cast<uintptr_t>(element) - reinterpret_cast<uintptr_t>(pool->blocks[b]->base);
    if (off >= size_t(pool->stride_bytes) * pool->per_block || off % pool->stride_bytes != 0)
        return false;
    *blk = b;
    *idx = off / pool->stride_bytes;
    return true;
}

void *chunk_malloc(chunk_t *pool)
{
    if (!pool || (!(pool->flags & CHUNK_FLAGS_NO_FAULTS) && plat::fault_hit("chunk_malloc")))
        return nullptr;
    if (!pool->free_head && (!(pool->flags & CHUNK_FLAGS_DYNAMIC) || !add_block(pool)))
        return nullptr;
    block *b = pool->free_head;
    uint32_t i = b->free_idx.back();
    b->free_idx.pop_back();
    if (b->free_idx.empty())
        unlink_free(pool, b);
    b->used[i] = true;
    b->in_use++;
    pool->in_use++;
    pool->free_count--;
    void *element = b->base + size_t(i) * pool->stride_bytes;
    KORV_UNPOISON(element, pool->element_size_bytes);
    if (pool->flags & CHUNK_FLAGS_ZERO)
        std::memset(element, 0, pool->element_size_bytes);
    return element;
}

// Gives an emptied block back to the system when the other blocks keep at least half a block
// of free elements: a pool that shrank after a peak does not hold its peak for ever, and one
// that hovers at a block boundary does not add and drop the same block on every call.
static void release_block(chunk_t *pool, size_t b)
{
    block *blk = pool->blocks[b].get();
    unlink_free(pool, blk);
    pool->free_count -= pool->per_block;
    size_t span = size_t(pool->stride_bytes) * pool->per_block;
    KORV_UNPOISON(blk->base, span);
    std::free(blk->base);
    pool->blocks.erase(pool->blocks.begin() + std::ptrdiff_t(b));
}

static void release_if_spare(chunk_t *pool, size_t b)
{
    block *blk = pool->blocks[b].get();
    if (!(pool->flags & CHUNK_FLAGS_DYNAMIC) || blk->in_use != 0 || pool->blocks.size() < 2)
        return;
    size_t free_elsewhere = pool->free_count - pool->per_block;
    if (free_elsewhere < pool->per_block / 2)
        return;
    release_block(pool, b);
}

uint32_t chunk_release_empty(chunk_t *pool)
{
    if (!pool || !(pool->flags & CHUNK_FLAGS_DYNAMIC))
        return 0;
    uint32_t released = 0;
    for (size_t b = pool->blocks.size(); b-- > 0;)
        if (pool->blocks[b]->in_use == 0) {
            release_block(pool, b);
            released++;
        }
    return released;
}

int chunk_free(chunk_t *pool, void *element)
{
    size_t b, i;
    if (!pool || !element || !locate(pool, element, &b, &i) || !pool->blocks[b]->used[i])
        return 0;
    block *blk = pool->blocks[b].get();
    blk->used[i] = false;
    blk->in_use--;
    pool->in_use--;
    pool->free_count++;
    KORV_POISON(element, pool->element_size_bytes);
    blk->free_idx.push_back(uint32_t(i));
    push_free_front(pool, blk); // the element freed last is handed out first
    release_if_spare(pool, b);
    return 1;
}

uint32_t chunk_in_use(const chunk_t *pool)
{
    return pool ? pool->in_use : 0;
}

uint32_t chunk_capacity(const chunk_t *pool)
{
    return pool ? uint32_t(pool->blocks.size()) * pool->per_block : 0;
}

const char *chunk_name(const chunk_t *pool)
{
    return pool ? pool->name.c_str() : "";
}
