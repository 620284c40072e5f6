// An append-only file written through a shared mapping, for the platform's persistent logs
// (checkpoint tables, the simulated hardware's record logs).
//
// Bytes appended are copied into a MAP_SHARED mapping of the file: the copy itself puts them in
// the kernel's page cache, so they survive a kill of the process the moment the copy is done,
// without a system call per append. The file is grown ahead of the data in steps (allocated
// with fallocate, so a full disk is an error at growth rather than a fault at a later copy);
// the bytes past the data are zero. A process killed in a copy leaves a torn entry followed by
// zeros; the owner's loader finds the end of its valid data and calls set_end() there, which
// cuts everything after it before the next append.
//
// Once something was appended the file's size is therefore larger than its data; close() cuts
// it back to the data. Readers that stop at the first entry whose magic is wrong read it as it
// is at any moment. Every holder keeps a shared lock (flock) on the file, and the file is cut
// only by a holder that is alone: a second holder (another process) never shrinks the file under
// the first one's mapping. Two holders appending at once are not supported: each appends at
// the end it knows.
//
// Memory: the mapping is owned by the object; pointers into it stay valid until the next
// append, set_end(), open() or close(). Thread-safety: none; the owner holds its own lock,
// except that append_maps_release_pages() may run on any thread beside the owners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/runtime/file_io.h"

namespace plat
{

class append_map
{
  public:
    append_map() = default;
    ~append_map();
    append_map(const append_map &) = delete;
    append_map &operator=(const append_map &) = delete;

    // Maps the existing file at `path` for reading and appending. Returns false (closed) when
    // it cannot be opened or mapped (errno tells why). The data end starts at the file's size:
    // the owner reads data() and then calls set_end() with the end of what it found valid.
    // `kind` is what the storage-fault plan knows the file's opens and appends by (file_io.h);
    // the checkpoint tables are the first holders.
    bool open(const std::string &path, file_kind kind = file_kind::chkpt);
    // Cuts the file back to its data and unmaps it.
    void close();
    // True when no other holder (another process) has the file open now.
    bool only_holder();
    bool is_open() const { return fd_ >= 0; }

    const uint8_t *data() const { return base_; }
    uint8_t *data() { return base_; }
    // Bytes of data (not the file's size, which runs ahead of it).
    uint64_t size() const { return end_; }

    // Drops every byte from `end` on (zeroing it in the file) and makes `end` the place of the
    // next append. Returns false when the file cannot be cut; nothing changes then.
    bool set_end(uint64_t end);
    // Returns a place for `len` bytes after the data, growing the file when needed, or null
    // (errno set) when it cannot grow or the storage-fault plan fails this write. The bytes become
    // data only by commit(); until then a kill leaves whatever was copied there as a torn tail.
    uint8_t *reserve(size_t len);
    void commit(size_t len) { end_ += len; }
    // reserve(), copy and commit() in one.
    bool append(const void *bytes, size_t len);
    // Unmaps this process's view of the data's whole pages, which stay in the page cache and the
    // file (a later read maps them again), so that bytes written or read once do not count in
    // the process's resident memory. Growing the file does it too.
    void release_pages();

  private:
    friend void append_maps_release_pages();
    bool grow(uint64_t need);
    bool sole_holder();
    void share();
    void unmap();

    int fd_ = -1;
    file_kind kind_ = file_kind::model;
    uint8_t *base_ = nullptr;
    uint64_t end_ = 0;       // bytes of data
    uint64_t capacity_ = 0;  // bytes of the file
    uint64_t map_bytes_ = 0; // bytes mapped: the file's size rounded up to whole pages
    // Held while the mapping is made, moved or unmapped (base_, map_bytes_), so that
    // append_maps_release_pages() on another thread never meets a mapping half changed.
    std::mutex map_mu_;
};

// Unmaps from this process every page of every open map, the tail being appended to included:
// they stay in the page cache and the files (the next append or read maps its page again), so
// that what the logs wrote while busy does not count in the resident memory of an idle process.
// Run by the idle trim; safe beside the owners' appends and reads (the mappings are shared).
void append_maps_release_pages();

} // namespace plat
