// Memory whose pages are a file's rather than the process's: a shared mapping of a file made for
// it in the runtime directory, for bounded histories that the process writes while busy and
// reads back rarely.
//
// The file has no name (it is unlinked from the start, so a killed process leaves nothing behind)
// and its blocks are allocated when it is made, so a full disk fails the mapping rather than a
// later write. The bytes written live in the file system's page cache: file_pages_release() takes
// the pages out of the process (madvise MADV_DONTNEED on a shared mapping drops this process's
// view only), and the next access maps them again with the same bytes. Under memory pressure the
// kernel writes them to the file and reclaims them, as for any file.
//
// A forked child shares the mapping with its parent, so what it writes would land in the
// parent's memory: file_pages_forks() changes in the child, and a holder that sees it changed
// copies its bytes to a mapping of its own before it writes.
//
// Memory: each mapping is owned by its caller until file_pages_unmap(). Thread-safety: every
// function may be called from any thread; a mapping is its holder's to synchronise.
#pragma once

#include <atomic>
#include <cstddef>

namespace plat
{

// A new zeroed shared mapping of at least `bytes` (whole pages), backed by a new file of the
// runtime directory; null when the file cannot be made, sized or mapped.
void *file_pages_map(size_t bytes);
// Unmaps what file_pages_map(bytes) returned; the file goes with its last mapping.
void file_pages_unmap(void *p, size_t bytes);
// Takes the mapping's pages out of the process's resident memory; the bytes stay.
void file_pages_release(void *p, size_t bytes);

namespace detail
{
inline std::atomic<unsigned> file_pages_forks{0};
}
// Changes in a child after each fork (once any mapping was made): a plain load, for a check on
// every write.
inline unsigned file_pages_forks()
{
    return detail::file_pages_forks.load(std::memory_order_relaxed);
}

} // namespace plat
