// A set of small unsigned indexes kept as one bit per index, for the free lists of the
// simulated hardware's id allocators (lowest free first).
//
// Keeps: one vector of 64-bit words, grown to the highest index set. A free list of tens of
// thousands of indexes is a few kilobytes in one block, where a tree holds a node per index that
// stays spread over the heap as long as the index is free.
// Memory: owns its words. Threads: none; the owner serialises access.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace plat
{

class index_bits
{
  public:
    static constexpr int64_t NONE = -1;

    void set(uint32_t i)
    {
        if (i / 64 >= words_.size())
            words_.resize(i / 64 + 1, 0);
        words_[i / 64] |= uint64_t(1) << (i % 64);
    }
    // Takes `i` out of the set; false when it was not in it.
    bool take(uint32_t i)
    {
        if (i / 64 >= words_.size())
            return false;
        uint64_t bit = uint64_t(1) << (i % 64);
        bool was = (words_[i / 64] & bit) != 0;
        words_[i / 64] &= ~bit;
        return was;
    }
    // The lowest index in the set at or above `from`, or NONE.
    int64_t next(uint64_t from = 0) const
    {
        for (uint64_t w = from / 64; w < words_.size(); w++) {
            uint64_t bits = words_[w];
            if (w == from / 64)
                bits &= ~uint64_t(0) << (from % 64);
            if (bits)
                return int64_t(w * 64 + uint64_t(std::countr_zero(bits)));
        }
        return NONE;
    }
    void clear() { words_ = {}; }

  private:
    std::vector<uint64_t> words_;
};

} // namespace plat
