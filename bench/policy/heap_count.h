// A count of every heap allocation of the process, for the benchmarks that report allocations
// per iteration: replaces the global operator new and delete.
//
// Include from exactly one source file per benchmark program: the replacements may be defined
// only once. Thread-safe (the count is atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// Every heap allocation of the process is counted, so a measured step that allocates shows.
static std::atomic<uint64_t> heap_allocs{0};

void *operator new(size_t n)
{
    heap_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// GCC takes the replaced pair for a mismatch when it inlines them; they do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop
