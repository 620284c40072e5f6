// Giving free heap back to the system once a program is idle after work that freed much.
//
// The allocator keeps the pages a batch of removals freed, scattered between live blocks, so
// a program that detached everything stays near its peak size. A program asks, after such a
// batch, for a trim when idle; the process's main event loop, about to wait with nothing ready
// (no queued event, no descriptor readable), then trims once (malloc_trim) when the allocator
// holds at least HEAP_TRIM_MIN_FREE_BYTES free. Many requests before one idle moment make one
// trim, and a request made while further work is queued waits until that work is done.
// Before it looks at the free bytes the trim runs the releases holders registered: what they
// keep for reuse while busy (a pool's last emptied block, cached scratch records) goes back to
// the allocator once the program is idle, not on every emptying.
// Keeps: one process-wide flag and the list of releases. Thread-safety: every function may be
// called from any thread; a release runs on the main loop's thread and takes its holder's lock.
#pragma once

#include <cstddef>

#include "platform/runtime/runtime.h"

// Defined when blocks come from the C library's allocator, whose per-thread cache
// heap_release_thread_cache gives back (a sanitizer's allocator keeps no such cache).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KORV_LIBC_MALLOC 1
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#undef KORV_LIBC_MALLOC
#endif
#endif
#endif

namespace plat
{

// Below this much free heap a trim gives back too little to be worth its walk of the heap.
constexpr size_t HEAP_TRIM_MIN_FREE_BYTES = 1u << 20;
// Blocks of at least this many bytes get a mapping of their own, given back whole when freed.
constexpr size_t HEAP_MMAP_MIN_BYTES = 128u << 10;

// Sets the allocator for a long-lived program, once at start (before the first large block): a
// block of HEAP_MMAP_MIN_BYTES or more is always a mapping of its own, and the heap's free top
// goes back past HEAP_TRIM_MIN_FREE_BYTES. Left to itself the allocator raises both thresholds
// each time such a block is freed, so that after the first attach the large tables of the next
// ones came from the heap, among small blocks that kept the pages they freed.
void heap_configure();

// Adds `release` to what the idle trim runs first (once for a function given twice); false for
// NULL or when 16 are registered already. It gives back to the allocator what its holder keeps
// for reuse; it may run whenever the main loop is idle, from start-up on.
bool heap_trim_add_release(void (*release)());
// Gives the whole pages inside [p, p + bytes) back to the system while the block stays
// allocated: each reads as zeros when next touched, and becomes resident again only then. For a
// working buffer kept from one use to the next that every use writes before it reads: its
// holder's release (above) calls this, so the pages an attach wrote are not kept while idle.
void heap_give_back_pages(void *p, size_t bytes);
// Gives back to the allocator's arenas the freed small blocks that the calling thread's
// allocator cache keeps for its next allocations (a few per size class: after an attach, blocks
// scattered over the heap, each keeping its page resident, since the allocator counts them as in
// use and no trim reaches them). The trim runs it on the main loop's thread; the cache fills
// again with the thread's next frees. It takes the cached blocks with allocations of each class's
// size and has a short-lived thread free them: the cache of a thread that ends goes back whole.
// Costs a thread start and a few hundred allocations and frees.
// Answers whether it ran: false where the library was built for a sanitizer's allocator, which
// keeps no such cache (code built without the sanitizer may still be linked with it).
bool heap_release_thread_cache();
// Asks for a trim the next time the main event loop is idle.
void heap_trim_when_idle();
// True while a trim is asked for and not yet made (or skipped).
bool heap_trim_due();
// Made by the main event loop when idle: when a trim is due, clears the request, runs the
// releases, drops the mapped pages of the record logs (append_maps_release_pages) and of the log
// channels' kept lines (log_release_pages), gives back the loop thread's allocator cache (above)
// and trims if the allocator then holds at least HEAP_TRIM_MIN_FREE_BYTES free. Returns true when
// it trimmed.
bool heap_trim_if_due();
// The "heap" control command's answer: {"ok", "trim_due", "trims" (made so far), "in_use_bytes"
// and "free_bytes" (the allocator's, every arena), "history_bytes" (of the live bytes, what the
// stand-in services' bounded histories hold: containers/byte_ring.h), "card_index_bytes" (what
// the stand-in card's handle index holds: runtime.h)}. "trim_due" stays true until a trim asked
// for is done: a driver that measures memory after work asks until it is false.
json heap_state_json();

} // namespace plat
