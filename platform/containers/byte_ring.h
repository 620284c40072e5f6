// A queue of byte strings (log lines, logged calls) packed in one circular buffer, for the
// bounded histories the stand-in services keep: push at the back, drop at the front.
//
// A history that kept one heap block per entry, made while an attach or a removal allocated
// around it, scattered small live blocks over the whole heap and kept the pages that work freed
// resident after it. Here a push allocates nothing once the buffer is large enough: the buffer
// grows (doubling, the strings copied in order) only when the strings kept do not fit, so its
// size settles at about twice the bytes of the largest history it held; it never shrinks, and
// clear() keeps it.
// Memory: owned by the ring. Thread-safety: none (the owner holds its lock).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace plat
{

class byte_ring
{
  public:
    // The first push allocates `initial_bytes` (by default 16 kB) for the strings.
    byte_ring() = default;
    explicit byte_ring(size_t initial_bytes) : initial_bytes_(initial_bytes) {}

    // ---- Changes ----------------------------------------------------------------------------
    // Keeps a copy of `bytes` after the others.
    void push(std::string_view bytes)
    {
        if (count_ == places_.size())
            grow_places();
        // Each string takes one byte more than its length, so that no two share an offset.
        size_t need = bytes.size() + 1;
        size_t at = 0;
        while (!fits(need, &at))
            grow(need);
        if (!bytes.empty())
            std::memcpy(buf_.get() + at, bytes.data(), bytes.size());
        places_[(first_ + count_) % places_.size()] = {at, bytes.size()};
        count_++;
        write_ = at + need;
    }
    // Drops the oldest string; nothing when empty.
    void pop_front()
    {
        if (count_ == 0)
            return;
        first_ = (first_ + 1) % places_.size();
        count_--;
    }
    void clear() { first_ = count_ = write_ = 0; }

    // ---- Reading ----------------------------------------------------------------------------
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The i-th string, oldest first (i < size()); valid until the next push or clear.
    std::string_view operator[](size_t i) const
    {
        const place &p = places_[(first_ + i) % places_.size()];
        return {buf_.get() + p.offset, p.length};
    }
    std::string_view front() const { return (*this)[0]; }
    size_t buffer_bytes() const { return size_; }

  private:
    struct place {
        size_t offset, length;
    };
    // True with *at set when `need` bytes fit without touching a kept string. The kept strings
    // run from the oldest one's offset to write_, wrapped past the end of the buffer or not.
    bool fits(size_t need, size_t *at) const
    {
        if (count_ == 0) {
            *at = 0;
            return need <= size_;
        }
        size_t head = places_[first_].offset;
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
    void grow(size_t need)
    {
        size_t size = std::max({size_ * 2, size_ + need, initial_bytes_});
        std::unique_ptr<char[]> buf(new char[size]);
        size_t at = 0;
        for (size_t i = 0; i < count_; i++) {
            place &p = places_[(first_ + i) % places_.size()];
            if (p.length)
                std::memcpy(buf.get() + at, buf_.get() + p.offset, p.length);
            p.offset = at;
            at += p.length + 1;
        }
        buf_ = std::move(buf);
        size_ = size;
        write_ = at;
    }
    void grow_places()
    {
        std::vector<place> places(std::max<size_t>(places_.size() * 2, 64));
        for (size_t i = 0; i < count_; i++)
            places[i] = places_[(first_ + i) % places_.size()];
        places_ = std::move(places);
        first_ = 0;
    }

    size_t initial_bytes_ = 16u << 10;
    std::unique_ptr<char[]> buf_;
    size_t size_ = 0;
    size_t write_ = 0; // where the next string goes when it fits there
    std::vector<place> places_;
    size_t first_ = 0, count_ = 0;
};

} // namespace plat
