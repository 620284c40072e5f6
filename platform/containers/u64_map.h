// A map from non-zero 64-bit keys (serials, handles) to small values kept inline, for the
// simulated hardware's models: their node indexes are written and looked up on every call.
//
// Keeps: one array of (key, value) slots; key 0 marks an empty slot. Linear probing, removal by
// backward shift (no tombstones), load at most 1/2, doubling when full and halving when a
// removal leaves it below 1/8 (so the array shrinks after a detach). A chained hash map makes a
// heap block per entry, which an attach of a policy paid for each of its nodes and a removal
// gave back; here an insert allocates only when the array grows. The keys are mostly serials
// handed out one after another, so a key's home slot is its own low bits (the high half folded
// in): keys made together sit side by side, and a model's load, which meets its nodes in the
// order they were made, walks the array in order instead of missing the cache once per node
// (about 5% of a restart's CPU at 24k attachments with a mixing hash).
// With keys side by side the array holds one long run of occupied slots, so a removal's backward
// shift stops once no entry further on can have been pushed as far as the hole (the largest
// displacement any entry has had since the last rehash) instead of walking to the run's end,
// which made a detach of everything quadratic.
// Pointers to values and the order of for_each() stay valid only until the next insert or
// erase. Memory: owns its array. Threads: none; the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/flat_index.h"

namespace plat
{

template <class V> class u64_map
{
  public:
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    V *find(uint64_t key)
    {
        if (count_ == 0 || key == 0)
            return nullptr;
        for (size_t i = home(key);; i = (i + 1) & mask()) {
            if (slots_[i].key == key)
                return &slots_[i].value;
            if (slots_[i].key == 0)
                return nullptr;
        }
    }
    const V *find(uint64_t key) const { return const_cast<u64_map *>(this)->find(key); }

    // Files `value` under `key` (replacing the value it had) and returns where it is kept.
    V &put(uint64_t key, const V &value)
    {
        if (2 * (count_ + 1) > slots_.size())
            rehash(slots_.empty() ? MIN_SLOTS : 2 * slots_.size());
        size_t i = home(key);
        while (slots_[i].key != 0 && slots_[i].key != key)
            i = (i + 1) & mask();
        if (slots_[i].key == 0) {
            note_displacement(key, i);
            slots_[i].key = key;
            count_++;
        }
        return slots_[i].value = value;
    }

    // Takes `key` out; false when it was not there.
    bool erase(uint64_t key)
    {
        if (count_ == 0 || key == 0)
            return false;
        size_t hole = home(key);
        while (slots_[hole].key != key) {
            if (slots_[hole].key == 0)
                return false;
            hole = (hole + 1) & mask();
        }
        // Backward shift: each entry after the hole that may live there moves into it.
        for (size_t i = (hole + 1) & mask(); slots_[i].key != 0; i = (i + 1) & mask()) {
            if (((i - hole) & mask()) > max_displacement_)
                break; // nothing from here on was placed as far from its home as the hole
            if (flat_index_detail::may_fill_hole(uint32_t(home(slots_[i].key)), uint32_t(hole),
                                                 uint32_t(i))) {
                slots_[hole] = slots_[i];
                hole = i;
            }
        }
        slots_[hole] = slot{};
        count_--;
        if (slots_.size() > MIN_SLOTS && 8 * count_ < slots_.size())
            rehash(slots_.size() / 2);
        return true;
    }

    void clear()
    {
        std::vector<slot>().swap(slots_);
        count_ = 0;
        max_displacement_ = 0;
    }

    // Calls fn(key, value) for every entry, in no particular order; fn may change the value.
    template <class F> void for_each(F &&fn)
    {
        for (slot &s : slots_)
            if (s.key != 0)
                fn(s.key, s.value);
    }
    template <class F> void for_each(F &&fn) const
    {
        for (const slot &s : slots_)
            if (s.key != 0)
                fn(s.key, s.value);
    }

  private:
    static constexpr size_t MIN_SLOTS = 64;
    struct slot { // trivial, so that a new array is cleared as one block
        uint64_t key;
        V value;
    };
    size_t mask() const { return slots_.size() - 1; }
    size_t home(uint64_t key) const { return size_t(key ^ (key >> 32)) & mask(); }
    void note_displacement(uint64_t key, size_t at)
    {
        size_t d = (at - home(key)) & mask();
        if (d > max_displacement_)
            max_displacement_ = d;
    }
    void rehash(size_t room)
    {
        std::vector<slot> old(room);
        old.swap(slots_);
        max_displacement_ = 0;
        for (const slot &s : old) {
            if (s.key == 0)
                continue;
            size_t i = home(s.key);
            while (slots_[i].key != 0)
                i = (i + 1) & mask();
            note_displacement(s.key, i);
            slots_[i] = s;
        }
    }

    std::vector<slot> slots_;
    size_t count_ = 0;
    size_t max_displacement_ = 0; // an upper bound: removals only ever shorten displacements
};

} // namespace plat
