// A queue of byte strings (log lines, logged calls) packed in one circular buffer, for the
// bounded histories the stand-in services keep: push at the back, drop at the front.
//
// A history that kept one heap block per entry, made while an attach or a removal allocated
// around it, scattered small live blocks over the whole heap and kept the pages that work freed
// resident after it. Here a push allocates nothing once the buffer is large enough: the buffer
// grows (doubling, the strings copied in order) only when the strings kept do not fit, so its
// size settles at about twice the bytes of the history it holds; once the strings kept take
// less than an eighth of it (a burst of long ones gone) it is made smaller again, to about
// twice their bytes, so a ring neither keeps a burst's room for good nor resizes at every
// push. clear() keeps the buffer.
// A ring made with bounds never holds more than `max_strings` strings nor a buffer larger than
// `max_bytes` (one string longer than that is kept alone, in a buffer of its size, until the
// next push): a push drops the oldest strings rather than pass either, so a full ring costs at
// most max_bytes plus 8 bytes per string kept.
// A ring made with a tally adds the bytes it holds (its buffer and its table of places) to it
// and takes them off again as it resizes and when it goes: the stand-in services' histories
// count themselves in history_bytes, so that a measure of the process can tell them apart (in
// production they are other processes' memory).
// A paged ring (made with ring_pages::file) keeps its buffer and table in shared mappings of
// files of the runtime directory (runtime/file_pages.h) instead of the heap, falling back to the
// heap when no file can be made: release_pages() then takes every page it holds out of the
// process and nothing is lost, the next read or push maps them again. The stand-in services'
// histories are paged and released when their program is idle, so that they cost the process
// (nearly) nothing once idle; their tally counts a released ring's mapped bytes again from its
// next push (a read maps pages again without counting them). A ring used in a forked child first
// copies its bytes to mappings of its own, so the child's pushes never reach the parent's ring.
// Memory: owned by the ring. Thread-safety: none (the owner holds its lock); the tally is atomic.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/runtime/file_pages.h"

namespace plat
{

// Bytes the stand-in services' bounded histories hold (their rings made with this tally).
inline std::atomic<size_t> history_bytes{0};

// Where a ring keeps its bytes (see the top).
enum class ring_pages { heap, file };

class byte_ring
{
  public:
    // The first push allocates `initial_bytes` (by default 16 kB) for the strings.
    byte_ring() = default;
    explicit byte_ring(size_t initial_bytes) : initial_bytes_(initial_bytes) {}
    // A bounded ring (see the top); max_bytes is at least initial_bytes.
    byte_ring(size_t initial_bytes, size_t max_bytes, size_t max_strings,
              std::atomic<size_t> *tally = nullptr, ring_pages pages = ring_pages::heap)
        : initial_bytes_(std::min(initial_bytes, max_bytes)), max_bytes_(max_bytes),
          max_strings_(std::max<size_t>(max_strings, 1)),
          paged_(pages == ring_pages::file), share_{tally}
    {
    }
    byte_ring(byte_ring &&o) noexcept { *this = std::move(o); }
    byte_ring &operator=(byte_ring &&o) noexcept
    {
        if (this != &o) {
            give_back();
            initial_bytes_ = o.initial_bytes_;
            max_bytes_ = o.max_bytes_;
            max_strings_ = o.max_strings_;
            paged_ = o.paged_;
            buf_ = std::exchange(o.buf_, {});
            places_ = std::exchange(o.places_, {});
            size_ = std::exchange(o.size_, 0);
            write_ = std::exchange(o.write_, 0);
            used_ = std::exchange(o.used_, 0);
            first_ = std::exchange(o.first_, 0);
            count_ = std::exchange(o.count_, 0);
            forks_ = o.forks_;
            released_ = std::exchange(o.released_, false);
            share_ = std::move(o.share_);
        }
        return *this;
    }
    ~byte_ring() { give_back(); }

    // ---- Changes ----------------------------------------------------------------------------
    // Keeps a copy of `bytes` after the others.
    void push(std::string_view bytes)
    {
        push(bytes, [](std::string_view) {});
    }
    // As push(bytes), and calls dropped(oldest) for each string the bounds make it drop, just
    // before it goes.
    template <typename Dropped> void push(std::string_view bytes, Dropped &&dropped)
    {
        own();
        if (released_) { // its mapped pages count again from here
            released_ = false;
            count_held();
        }
        // Each string takes one byte more than its length, so that no two share an offset.
        size_t need = bytes.size() + 1;
        auto drop_oldest = [&] {
            dropped(front());
            pop_front();
        };
        while (count_ >= max_strings_ || (count_ > 0 && need > max_bytes_))
            drop_oldest();
        if (size_ > max_bytes_ && need <= max_bytes_) {
            // Back within the bound after a string longer than it.
            while (count_ > 0 && used_ + need > max_bytes_)
                drop_oldest();
            repack(max_bytes_);
        }
        if (count_ == places_.count)
            grow_places();
        size_t at = 0;
        while (!fits(need, &at)) {
            if (count_ > 0 && size_ >= max_bytes_)
                drop_oldest();
            else
                grow(need);
        }
        if (!bytes.empty())
            std::memcpy(buf_.p + at, bytes.data(), bytes.size());
        place_at(first_ + count_) = {uint32_t(at), uint32_t(bytes.size())};
        count_++;
        used_ += need;
        write_ = at + need;
        if (size_ > initial_bytes_ && used_ * 8 < size_)
            repack(std::max(initial_bytes_, std::bit_ceil(used_ * 2)));
    }
    // Drops the oldest string; nothing when empty.
    void pop_front()
    {
        if (count_ == 0)
            return;
        own();
        used_ -= place_at(first_).length + 1;
        first_ = (first_ + 1) % places_.count;
        count_--;
    }
    void clear() { first_ = count_ = write_ = used_ = 0; }
    // Takes the pages of a paged ring's mappings out of the process's resident memory (see the
    // top); nothing for a ring on the heap. What it holds reads the same afterwards.
    void release_pages()
    {
        own();
        bool any = false;
        for (block *b : {&buf_, &places_.mem})
            if (b->mapped) {
                file_pages_release(b->p, b->bytes);
                any = true;
            }
        if (any && !released_) {
            released_ = true;
            count_held();
        }
    }

    // ---- Reading ----------------------------------------------------------------------------
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The i-th string, oldest first (i < size()); valid until the next push or clear.
    std::string_view operator[](size_t i) const
    {
        const_cast<byte_ring *>(this)->own(); // a copy of its own, not a view the parent moves
        const place &p = place_at(first_ + i);
        return {buf_.p + p.offset, p.length};
    }
    std::string_view front() const { return (*this)[0]; }
    size_t buffer_bytes() const { return size_; }
    // What the ring holds, on the heap or mapped: its buffer and its table of places.
    size_t held_bytes() const { return size_ + places_.count * sizeof(place); }
    // Whether its buffer is in a mapped file (a paged ring that could make one).
    bool buffer_mapped() const { return buf_.mapped; }

  private:
    struct place {
        uint32_t offset, length; // a history's buffer stays far below 4 GB
    };
    // Memory for the buffer or the table: mapped for a paged ring when a file could be made,
    // from the heap otherwise.
    struct block {
        char *p = nullptr;
        size_t bytes = 0;
        bool mapped = false;
    };
    block take(size_t bytes) const
    {
        if (paged_)
            if (void *p = file_pages_map(bytes))
                return {static_cast<char *>(p), bytes, true};
        return {new char[bytes], bytes, false};
    }
    static void give(block &b)
    {
        if (b.mapped)
            file_pages_unmap(b.p, b.bytes);
        else
            delete[] b.p;
        b = {};
    }
    struct place_table {
        block mem;
        size_t count = 0;
    };
    place &place_at(size_t i) const
    {
        return reinterpret_cast<place *>(places_.mem.p)[i % places_.count];
    }
    void give_back()
    {
        give(buf_);
        give(places_.mem);
        places_.count = 0;
    }
    // In a child forked since the ring's mappings were made, copies them to mappings of its own.
    void own()
    {
        if (!paged_ || forks_ == file_pages_forks())
            return;
        forks_ = file_pages_forks();
        for (block *b : {&buf_, &places_.mem}) {
            if (!b->mapped)
                continue;
            block mine = take(b->bytes);
            std::memcpy(mine.p, b->p, b->bytes);
            file_pages_unmap(b->p, b->bytes); // this process's view only
            *b = mine;
        }
    }
    // True with *at set when `need` bytes fit without touching a kept string. The kept strings
    // run from the oldest one's offset to write_, wrapped past the end of the buffer or not.
    bool fits(size_t need, size_t *at) const
    {
        if (count_ == 0) {
            *at = 0;
            return need <= size_;
        }
        size_t head = place_at(first_).offset;
        if (write_ > head) { // not wrapped: free after write_, and before head
            if (write_ + need <= size_) {
                *at = write_;
                return true;
            }
            *at = 0;
            return need <= head;
        }
        *at = write_; // wrapped: free between write_ and head
        return write_ + need <= head;
    }
    // Makes the buffer larger: doubled, but not past max_bytes_ unless `need` alone passes it
    // (push() has then dropped every other string).
    void grow(size_t need)
    {
        size_t size = std::max({size_ * 2, size_ + need, initial_bytes_});
        if (size > max_bytes_)
            size = std::max(max_bytes_, need);
        repack(size);
    }
    // Copies the strings kept, in order, to the front of a new buffer of `size` bytes.
    void repack(size_t size)
    {
        block buf = take(size);
        size_t at = 0;
        for (size_t i = 0; i < count_; i++) {
            place &p = place_at(first_ + i);
            if (p.length)
                std::memcpy(buf.p + at, buf_.p + p.offset, p.length);
            p.offset = uint32_t(at);
            at += p.length + 1;
        }
        give(buf_);
        buf_ = buf;
        size_ = size;
        write_ = at;
        count_held();
    }
    void grow_places()
    {
        size_t count =
            std::min(std::max<size_t>(places_.count * 2, 64), std::max(max_strings_, count_ + 1));
        place_table places{take(count * sizeof(place)), count};
        auto *to = reinterpret_cast<place *>(places.mem.p);
        for (size_t i = 0; i < count_; i++)
            to[i] = place_at(first_ + i);
        give(places_.mem);
        places_ = places;
        first_ = 0;
        count_held();
    }
    // What the ring holds resident: all of it, less its mapped pages once released.
    void count_held()
    {
        if (!share_.tally)
            return;
        size_t now = held_bytes();
        if (released_ && buf_.mapped)
            now -= size_;
        if (released_ && places_.mem.mapped)
            now -= places_.count * sizeof(place);
        share_.tally->fetch_add(now - share_.counted, std::memory_order_relaxed); // wraps if less
        share_.counted = now;
    }
    // What this ring has added to its tally: taken off when the ring goes, handed over when it
    // is moved.
    struct tally_share {
        std::atomic<size_t> *tally = nullptr;
        size_t counted = 0;
        tally_share(std::atomic<size_t> *t = nullptr) : tally(t) {}
        tally_share(tally_share &&o) noexcept
            : tally(std::exchange(o.tally, nullptr)), counted(std::exchange(o.counted, 0))
        {
        }
        tally_share &operator=(tally_share &&o) noexcept
        {
            if (this != &o) {
                drop();
                tally = std::exchange(o.tally, nullptr);
                counted = std::exchange(o.counted, 0);
            }
            return *this;
        }
        ~tally_share() { drop(); }
        void drop()
        {
            if (tally)
                tally->fetch_sub(counted, std::memory_order_relaxed);
            counted = 0;
        }
    };

    size_t initial_bytes_ = 16u << 10;
    size_t max_bytes_ = SIZE_MAX, max_strings_ = SIZE_MAX;
    bool paged_ = false;
    block buf_;
    size_t size_ = 0;
    size_t write_ = 0; // where the next string goes when it fits there
    size_t used_ = 0;  // bytes the strings kept take, each with its extra byte
    place_table places_;
    size_t first_ = 0, count_ = 0;
    unsigned forks_ = file_pages_forks(); // as of its mappings (own())
    bool released_ = false;               // its mapped pages released since the last push
    tally_share share_;
};

} // namespace plat
