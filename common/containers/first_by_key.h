// A read-mostly map from a small key to a small value built once from a list: (key, value)
// pairs sorted by key in one array, where a key given more than once answers the value it had
// first in the list (what a scan of the list would find).
//
// Keeps: one vector of pairs, fitted to its size. The card readers index a card of thousands of
// interfaces this way: a hash map's node per entry, made by the first query among an attach's
// blocks, kept heap pages resident after a detach. Lookups are a binary search and allocate
// nothing. Memory: owns its pairs. Threads: none; the owner serialises access.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

template <class K, class V> class first_by_key
{
  public:
    using entry = std::pair<K, V>;

    // Takes the pairs in list order; the first of equal keys wins.
    void assign(std::vector<entry> pairs)
    {
        auto by_key = [](const entry &a, const entry &b) { return a.first < b.first; };
        std::stable_sort(pairs.begin(), pairs.end(), by_key);
        auto same = [](const entry &a, const entry &b) { return a.first == b.first; };
        pairs.erase(std::unique(pairs.begin(), pairs.end(), same), pairs.end());
        pairs.shrink_to_fit();
        entries_ = std::move(pairs);
    }

    // The entry of `key`, or null.
    const entry *find(K key) const
    {
        auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const entry &e, K k) { return e.first < k; });
        return it != entries_.end() && it->first == key ? &*it : nullptr;
    }

    // The entry's position in key order (entries are numbered 0 to size() - 1).
    size_t position(const entry *e) const { return size_t(e - entries_.data()); }
    size_t size() const { return entries_.size(); }
    const std::vector<entry> &entries() const { return entries_; }

  private:
    std::vector<entry> entries_;
};
