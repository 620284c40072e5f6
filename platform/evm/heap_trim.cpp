#include "platform/evm/heap_trim.h"

#include <atomic>
#include <cstdint>
#include <malloc.h>

namespace plat
{
namespace
{
std::atomic<bool> trim_due{false};
std::atomic<uint64_t> trims{0};
} // namespace

void heap_trim_when_idle()
{
    trim_due.store(true, std::memory_order_relaxed);
}

bool heap_trim_due()
{
    return trim_due.load(std::memory_order_relaxed);
}

bool heap_trim_if_due()
{
    if (!trim_due.exchange(false, std::memory_order_relaxed))
        return false;
    // The free bytes of every arena; a walk of their free lists, far cheaper than the trim's
    // walk of every free chunk and its system calls.
    if (mallinfo2().fordblks < HEAP_TRIM_MIN_FREE_BYTES)
        return false;
    malloc_trim(0);
    trims.fetch_add(1, std::memory_order_relaxed);
    return true;
}

json heap_state_json()
{
    struct mallinfo2 mi = mallinfo2();
    return {{"ok", true},
            {"trim_due", heap_trim_due()},
            {"trims", trims.load(std::memory_order_relaxed)},
            {"in_use_bytes", mi.uordblks + mi.hblkhd},
            {"free_bytes", mi.fordblks}};
}

} // namespace plat
