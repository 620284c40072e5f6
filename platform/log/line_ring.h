// The last lines of a log channel, oldest first, packed in one circular buffer of bytes with a
// ring of their places.
//
// A busy channel allocates nothing per line: small live strings, one per kept line and made
// while other work allocated around them, scattered over the whole heap and kept the pages that
// work freed resident. The buffer grows (doubling, the lines copied in order) only when the kept
// lines do not fit, so its size settles at about twice the bytes of the channel's longest run of
// kept lines; it never shrinks.
// Memory: owned by the ring. Thread-safety: none (the capture holds its lock).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plat
{

class line_ring
{
  public:
    // Keeps the last `keep_lines` lines (at least 1); the first line allocates `initial_bytes`.
    explicit line_ring(size_t keep_lines, size_t initial_bytes = 16u << 10)
        : keep_lines_(std::max<size_t>(keep_lines, 1)), initial_bytes_(initial_bytes)
    {
    }
    // Keeps a copy of `line`, dropping the oldest line once keep_lines are kept.
    void push(std::string_view line)
    {
        if (places_.empty())
            places_.resize(keep_lines_);
        if (count_ == keep_lines_)
            drop_oldest();
        // Each line takes its length plus one byte, so that no two lines share an offset.
        size_t need = line.size() + 1;
        size_t at = 0;
        while (!fits(need, &at))
            grow(need);
        if (!line.empty())
            std::memcpy(bytes_.get() + at, line.data(), line.size());
        places_[(first_ + count_) % places_.size()] = {at, line.size()};
        count_++;
        write_ = at + need;
    }
    // Returns copies of the kept lines, oldest first.
    std::vector<std::string> copy() const
    {
        std::vector<std::string> out;
        out.reserve(count_);
        for (size_t i = 0; i < count_; i++) {
            const place &p = places_[(first_ + i) % places_.size()];
            out.emplace_back(bytes_.get() + p.offset, p.length);
        }
        return out;
    }
    size_t buffer_bytes() const { return size_; }

  private:
    struct place {
        size_t offset, length;
    };
    void drop_oldest()
    {
        first_ = (first_ + 1) % places_.size();
        count_--;
    }
    // True with *at set when `need` bytes fit without touching a kept line. The kept lines run
    // from the oldest one's offset to write_, wrapped past the end of the buffer or not.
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
        std::unique_ptr<char[]> bytes(new char[size]);
        size_t at = 0;
        for (size_t i = 0; i < count_; i++) {
            place &p = places_[(first_ + i) % places_.size()];
            std::memcpy(bytes.get() + at, bytes_.get() + p.offset, p.length);
            p.offset = at;
            at += p.length + 1;
        }
        bytes_ = std::move(bytes);
        size_ = size;
        write_ = at;
    }

    size_t keep_lines_, initial_bytes_;
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
    size_t write_ = 0; // where the next line goes when it fits there
    std::vector<place> places_;
    size_t first_ = 0, count_ = 0;
};

} // namespace plat
