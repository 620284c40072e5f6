#include "platform/containers/chunk.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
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
    uint32_t in_use = 0; // elements of this block handed out
};

} // namespace

struct chunk_pool {
    std::string name;
    uint32_t element_size_bytes;
    uint32_t stride_bytes; // element size rounded up to the alignment
    uint32_t per_block;
    uint32_t flags;
    uint32_t in_use = 0;
    // Sorted by start address, so an element's block is found by a binary search: a pool of
    // hundreds of blocks (the class pool at 24k attachments) pays a few comparisons per call.
    std::vector<block> blocks;
    std::vector<void *> free_list; // last freed first
};

// The first block that starts above `p`. Addresses are compared as integers: a foreign pointer
// is not ordered against the blocks by the language.
static std::vector<block>::const_iterator first_block_after(const chunk_t *pool, const void *p)
{
    return std::upper_bound(
        pool->blocks.begin(), pool->blocks.end(), reinterpret_cast<uintptr_t>(p),
        [](uintptr_t q, const block &b) { return q < reinterpret_cast<uintptr_t>(b.base); });
}

static bool add_block(chunk_t *pool)
{
    size_t bytes = size_t(pool->stride_bytes) * pool->per_block;
    auto *base = static_cast<uint8_t *>(std::aligned_alloc(align_bytes, bytes));
    if (!base)
        return false;
    KORV_POISON(base, bytes);
    pool->blocks.insert(first_block_after(pool, base),
                        block{base, std::vector<bool>(pool->per_block, false)});
    for (uint32_t i = pool->per_block; i-- > 0;)
        pool->free_list.push_back(base + size_t(i) * pool->stride_bytes);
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
    for (block &b : pool->blocks) {
        KORV_UNPOISON(b.base, size_t(pool->stride_bytes) * pool->per_block);
        std::free(b.base);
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
        reinterpret_cast<uintptr_t>(element) - reinterpret_cast<uintptr_t>(pool->blocks[b].base);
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
    if (pool->free_list.empty() && (!(pool->flags & CHUNK_FLAGS_DYNAMIC) || !add_block(pool)))
        return nullptr;
    void *element = pool->free_list.back();
    pool->free_list.pop_back();
    size_t b = 0, i = 0;
    locate(pool, element, &b, &i);
    pool->blocks[b].used[i] = true;
    pool->blocks[b].in_use++;
    pool->in_use++;
    KORV_UNPOISON(element, pool->element_size_bytes);
    if (pool->flags & CHUNK_FLAGS_ZERO)
        std::memset(element, 0, pool->element_size_bytes);
    return element;
}

// Gives an emptied block back to the system when the other blocks keep at least half a block
// of free elements: a pool that shrank after a peak does not hold its peak for ever, and one
// that hovers at a block boundary does not add and drop the same block on every call.
static void release_if_spare(chunk_t *pool, size_t b)
{
    if (!(pool->flags & CHUNK_FLAGS_DYNAMIC) || pool->blocks[b].in_use != 0 ||
        pool->blocks.size() < 2)
        return;
    size_t free_elsewhere = pool->free_list.size() - pool->per_block;
    if (free_elsewhere < pool->per_block / 2)
        return;
    uint8_t *base = pool->blocks[b].base;
    size_t span = size_t(pool->stride_bytes) * pool->per_block;
    std::erase_if(pool->free_list, [&](void *e) {
        auto *p = static_cast<uint8_t *>(e);
        return p >= base && p < base + span;
    });
    KORV_UNPOISON(base, span);
    std::free(base);
    pool->blocks.erase(pool->blocks.begin() + std::ptrdiff_t(b));
}

int chunk_free(chunk_t *pool, void *element)
{
    size_t b, i;
    if (!pool || !element || !locate(pool, element, &b, &i) || !pool->blocks[b].used[i])
        return 0;
    pool->blocks[b].used[i] = false;
    pool->blocks[b].in_use--;
    pool->in_use--;
    KORV_POISON(element, pool->element_size_bytes);
    pool->free_list.push_back(element);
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
