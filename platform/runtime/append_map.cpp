#include "platform/runtime/append_map.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace plat
{
namespace
{

// The maps open in this process, for append_maps_release_pages(). Taken before a map's own
// map_mu_, never after it.
struct open_maps {
    std::mutex mu;
    std::vector<append_map *> maps;
};
open_maps &registry()
{
    static open_maps *r = new open_maps; // maps may close during exit
    return *r;
}

constexpr uint64_t PAGE_BYTES = 4096;
// The file grows by its own size (doubling), at least this much and at most the cap, so that
// growth is a rare system call for small and large logs alike.
constexpr uint64_t GROW_MIN_BYTES = 64u << 10;
constexpr uint64_t GROW_MAX_BYTES = 64u << 20;

uint64_t round_up_page(uint64_t n)
{
    return (n + PAGE_BYTES - 1) & ~(PAGE_BYTES - 1);
}

} // namespace

// Every holder keeps a shared lock on the file; the file is cut only by a holder that can take it
// alone, so that no other holder (another process) finds its mapping past the end of the file.
bool append_map::sole_holder()
{
    return flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

void append_map::share()
{
    (void)flock(fd_, LOCK_SH);
}

bool append_map::only_holder()
{
    if (fd_ < 0 || !sole_holder())
        return false;
    share();
    return true;
}

append_map::~append_map()
{
    close();
}

bool append_map::open(const std::string &path, file_kind kind)
{
    close();
    kind_ = kind;
    int fd = file_open(kind, path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {
    };
    if (flock(fd, LOCK_SH) != 0 || fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    uint64_t bytes = uint64_t(st.st_size);
    // An empty file still gets a page of mapping, so that data() is never null once open.
    uint64_t map_bytes = std::max(round_up_page(bytes), PAGE_BYTES);
    void *p = mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    {
        std::lock_guard lk(map_mu_);
        fd_ = fd;
        base_ = static_cast<uint8_t *>(p);
        end_ = capacity_ = bytes;
        map_bytes_ = map_bytes;
    }
    open_maps &r = registry();
    std::lock_guard lk(r.mu);
    r.maps.push_back(this);
    return true;
}

void append_map::unmap()
{
    {
        open_maps &r = registry();
        std::lock_guard lk(r.mu);
        std::erase(r.maps, this);
    }
    std::lock_guard lk(map_mu_);
    munmap(base_, map_bytes_);
    base_ = nullptr;
    map_bytes_ = 0;
}

void append_map::close()
{
    if (fd_ < 0)
        return;
    // Cut the file back to the data, unless something follows it: a process forked from this
    // one (a test's child) appended through the same file and was killed before it could say so.
    bool followed = end_ < capacity_ && base_[end_] != 0;
    if (!followed && end_ < capacity_ && sole_holder())
        (void)ftruncate(fd_, off_t(end_));
    unmap();
    ::close(fd_);
    fd_ = -1;
    end_ = capacity_ = 0;
}

bool append_map::set_end(uint64_t end)
{
    if (fd_ < 0 || end > capacity_)
        return false;
    // Whatever lies past the end (a torn entry, zeros ahead of it) goes: the kernel zeroes the
    // rest of the last page, and the file grows again with zeros. While another holder has the
    // file open it is left whole (what follows the end is then that holder's zeros).
    if (end < capacity_ && sole_holder()) {
        bool cut = ftruncate(fd_, off_t(end)) == 0;
        share();
        if (!cut)
            return false;
        capacity_ = end;
    }
    end_ = end;
    return true;
}

void append_map::release_pages()
{
    uint64_t whole = end_ & ~(PAGE_BYTES - 1);
    if (fd_ >= 0 && whole > 0)
        (void)madvise(base_, whole, MADV_DONTNEED); // shared pages keep their changes
}

bool append_map::grow(uint64_t need)
{
    release_pages();
    uint64_t step = std::clamp(capacity_, GROW_MIN_BYTES, GROW_MAX_BYTES);
    uint64_t want = round_up_page(std::max(end_ + need, capacity_ + step));
    if (fallocate(fd_, 0, off_t(capacity_), off_t(want - capacity_)) != 0) {
        // A file system without fallocate: a plain extension, zero-filled all the same.
        if (errno != EOPNOTSUPP || ftruncate(fd_, off_t(want)) != 0)
            return false;
    }
    if (want > map_bytes_) {
        std::lock_guard lk(map_mu_);
        void *p = mremap(base_, map_bytes_, want, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) {
            (void)ftruncate(fd_, off_t(capacity_));
            return false;
        }
        base_ = static_cast<uint8_t *>(p);
        map_bytes_ = want;
    }
    capacity_ = want;
    return true;
}

uint8_t *append_map::reserve(size_t len)
{
    if (fd_ < 0) {
        errno = EBADF;
        return nullptr;
    }
    // Every append asks the plan, not only those that grow the file: a test's "the nth write
    // fails" must not depend on where the file's growth steps fall.
    if (int err = file_fault(kind_, file_op::write)) {
        errno = err;
        return nullptr;
    }
    if (end_ + len > capacity_ && !grow(len))
        return nullptr;
    return base_ + end_;
}

bool append_map::append(const void *bytes, size_t len)
{
    uint8_t *p = reserve(len);
    if (!p)
        return false;
    if (len)
        std::memcpy(p, bytes, len);
    commit(len);
    return true;
}

void append_maps_release_pages()
{
    open_maps &r = registry();
    std::lock_guard lk(r.mu);
    for (append_map *m : r.maps) {
        std::lock_guard map_lk(m->map_mu_);
        if (m->base_)
            (void)madvise(m->base_, m->map_bytes_, MADV_DONTNEED); // shared: nothing is lost
    }
}

} // namespace plat
