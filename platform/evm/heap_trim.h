// Giving free heap back to the system once a program is idle after work that freed much.
//
// The allocator keeps the pages a batch of removals freed, scattered between live blocks, so
// a program that detached everything stays near its peak size. A program asks, after such a
// batch, for a trim when idle; the process's main event loop, about to wait with nothing ready
// (no queued event, no descriptor readable), then trims once (malloc_trim) when the allocator
// holds at least HEAP_TRIM_MIN_FREE_BYTES free. Many requests before one idle moment make one
// trim, and a request made while further work is queued waits until that work is done.
// Keeps: one process-wide flag. Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>

#include "platform/runtime/runtime.h"

namespace plat
{

// Below this much free heap a trim gives back too little to be worth its walk of the heap.
constexpr size_t HEAP_TRIM_MIN_FREE_BYTES = 1u << 20;

// Asks for a trim the next time the main event loop is idle.
void heap_trim_when_idle();
// True while a trim is asked for and not yet made (or skipped).
bool heap_trim_due();
// Made by the main event loop when idle: when a trim is due, clears the request and trims if
// the allocator holds at least HEAP_TRIM_MIN_FREE_BYTES free. Returns true when it trimmed.
bool heap_trim_if_due();
// The "heap" control command's answer: {"ok", "trim_due", "trims" (made so far), "in_use_bytes"
// and "free_bytes" (the allocator's, every arena)}. A driver that measures memory after work
// asks until "trim_due" is false: the loop has been idle since.
json heap_state_json();

} // namespace plat
