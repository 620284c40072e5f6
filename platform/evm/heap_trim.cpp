#include "platform/evm/heap_trim.h"

#include "platform/containers/byte_ring.h"
#include "platform/log/capture.h"
#include "platform/runtime/append_map.h"
#include "platform/runtime/card_index.h"

#include <atomic>
#include <cstdint>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace plat
{
namespace
{
std::atomic<bool> trim_due{false};
// Set from a due trim's start to its end: a measure taken while the releases and the trim run
// would see part of what they give back.
std::atomic<bool> trim_running{false};
std::atomic<uint64_t> trims{0};
// A few holders register; the trim reads the list without a lock (a release may take its
// holder's lock, under which that holder may also register).
constexpr size_t MAX_RELEASES = 16;
std::mutex add_mutex;
std::atomic<void (*)()> releases[MAX_RELEASES];
std::atomic<size_t> release_count{0};
} // namespace

bool heap_trim_add_release(void (*release)())
{
    std::lock_guard<std::mutex> lock(add_mutex);
    size_t n = release_count.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; i++)
        if (releases[i].load(std::memory_order_relaxed) == release)
            return true;
    if (!release || n == MAX_RELEASES)
        return false;
    releases[n].store(release, std::memory_order_relaxed);
    release_count.store(n + 1, std::memory_order_release);
    return true;
}

void heap_give_back_pages(void *p, size_t bytes)
{
    if (!p)
        return;
    static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    uintptr_t first = (uintptr_t(p) + page - 1) & ~(page - 1);
    uintptr_t end = (uintptr_t(p) + bytes) & ~(page - 1);
    if (first < end)
        madvise(reinterpret_cast<void *>(first), end - first, MADV_DONTNEED);
}

namespace
{
#ifdef KORV_LIBC_MALLOC
void *free_blocks(void *arg)
{
    auto *blocks = static_cast<std::pair<void **, size_t> *>(arg);
    for (size_t i = 0; i < blocks->second; i++)
        free(blocks->first[i]);
    return nullptr;
}
#endif
} // namespace

bool heap_release_thread_cache()
{
#ifdef KORV_LIBC_MALLOC
    // The cache keeps up to CACHED freed blocks (the allocator's default) in each of 64 classes
    // of 16 bytes, from 32-byte chunks (24 bytes asked); the allocator counts them as in use, so
    // no trim gives their pages back and no neighbour merges with them. How many a class holds
    // is not known: CACHED blocks taken and freed again fill it (a block taken beyond what it
    // held may come from the arena, which then also moves blocks of that size into the cache;
    // a free into a full class goes to the arena), and CACHED taken then empty it.
    constexpr size_t CLASSES = 64, CACHED = 7;
    void *taken[CLASSES * CACHED];
    for (size_t c = 0; c < CLASSES; c++) {
        size_t ask = 24 + 16 * c;
        void **cls = taken + c * CACHED;
        for (size_t k = 0; k < CACHED; k++)
            cls[k] = malloc(ask);
        asm volatile("" : : "r"(cls) : "memory"); // each taken and freed, not left out
        for (size_t k = 0; k < CACHED; k++)
            free(cls[k]);
        for (size_t k = 0; k < CACHED; k++)
            cls[k] = malloc(ask);
    }
    size_t n = CLASSES * CACHED;
    // Freed here they would go back into this thread's cache. Freed by a thread that then ends,
    // they pass through its cache, which the allocator empties into the arenas when it ends.
    std::pair<void **, size_t> blocks{taken, n};
    // The thread runs on a stack mapped here and unmapped once it has ended: the library keeps
    // the stacks it makes for ended threads, resident, for the next thread.
    constexpr size_t STACK_BYTES = 64u << 10;
    void *stack = mmap(nullptr, STACK_BYTES, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    pthread_attr_t attr;
    pthread_t t;
    bool handed = false;
    if (stack != MAP_FAILED && pthread_attr_init(&attr) == 0) {
        if (pthread_attr_setstack(&attr, stack, STACK_BYTES) == 0)
            handed = pthread_create(&t, &attr, free_blocks, &blocks) == 0;
        pthread_attr_destroy(&attr);
    }
    if (handed)
        pthread_join(t, nullptr);
    else
        free_blocks(&blocks);
    if (stack != MAP_FAILED)
        munmap(stack, STACK_BYTES);
    return true;
#else
    return false;
#endif
}

void heap_configure()
{
    mallopt(M_MMAP_THRESHOLD, int(HEAP_MMAP_MIN_BYTES));
    mallopt(M_TRIM_THRESHOLD, int(HEAP_TRIM_MIN_FREE_BYTES));
}

void heap_trim_when_idle()
{
    trim_due.store(true, std::memory_order_relaxed);
}

bool heap_trim_due()
{
    return trim_due.load(std::memory_order_relaxed);
}

namespace
{
// The releases and the trim of heap_trim_if_due, once it found a trim due.
bool trim_now()
{
    for (size_t i = 0, n = release_count.load(std::memory_order_acquire); i < n; i++)
        releases[i].load(std::memory_order_relaxed)();
    append_maps_release_pages();
    log_release_pages(); // below this layer: it cannot register
    (void)heap_release_thread_cache();
    // The free bytes of every arena; a walk of their free lists, far cheaper than the trim's
    // walk of every free chunk and its system calls.
    if (mallinfo2().fordblks < HEAP_TRIM_MIN_FREE_BYTES)
        return false;
    malloc_trim(0);
    trims.fetch_add(1, std::memory_order_relaxed);
    return true;
}
} // namespace

bool heap_trim_if_due()
{
    // Running is set before the request is cleared: whoever finds the request cleared then finds
    // the trim running until it is done.
    trim_running.store(true);
    bool trimmed = trim_due.exchange(false) && trim_now();
    trim_running.store(false);
    return trimmed;
}

json heap_state_json()
{
    struct mallinfo2 mi = mallinfo2();
    return {{"ok", true},
            {"trim_due", trim_due.load() || trim_running.load()},
            {"trims", trims.load(std::memory_order_relaxed)},
            {"in_use_bytes", mi.uordblks + mi.hblkhd},
            {"free_bytes", mi.fordblks},
            {"history_bytes", history_bytes.load(std::memory_order_relaxed)},
            {"card_index_bytes", card_index_bytes()}};
}

} // namespace plat
