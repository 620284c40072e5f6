#include "platform/runtime/file_pages.h"

#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/runtime/runtime.h"

namespace plat
{
namespace
{

size_t whole_pages(size_t bytes)
{
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) & ~(page - 1);
}

void count_fork()
{
    detail::file_pages_forks.fetch_add(1, std::memory_order_relaxed);
}

// A new file without a name in the runtime directory, or -1.
int unnamed_file()
{
    const std::string &dir = runtime_dir();
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // A file system without unnamed files: a name, given up at once.
    std::string path = dir + "/.pages-XXXXXX";
    fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0)
        unlink(path.c_str());
    return fd;
}

} // namespace

void *file_pages_map(size_t bytes)
{
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, count_fork); });
    size_t size = whole_pages(bytes ? bytes : 1);
    int fd = unnamed_file();
    if (fd < 0)
        return nullptr;
    void *p = MAP_FAILED;
    if (posix_fallocate(fd, 0, off_t(size)) == 0)
        p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd); // the mapping keeps the file
    return p == MAP_FAILED ? nullptr : p;
}

void file_pages_unmap(void *p, size_t bytes)
{
    if (p)
        munmap(p, whole_pages(bytes ? bytes : 1));
}

void file_pages_release(void *p, size_t bytes)
{
    if (p)
        madvise(p, whole_pages(bytes ? bytes : 1), MADV_DONTNEED);
}

} // namespace plat
