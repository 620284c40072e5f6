// Gives back the room of a hash map's peak: a std::unordered_map (or set) keeps the bucket
// array of the most it ever held, 8 bytes per bucket, and after a detach of thousands of
// interfaces that array is most of what the map holds.
//
// fit_buckets() rehashes the container to fit what it holds once a removal has left it under
// 1/8 of its buckets (and it has more than 1,024): it grows again only past one element per
// bucket, so a count moving up and down by a little neither grows nor shrinks it each time, and
// the rehash, a walk of what is left, is paid once per eightfold fall. Call it after erasing.
#pragma once

#include <cstddef>

template <class Map> void fit_buckets(Map &m)
{
    constexpr size_t MIN_BUCKETS = 1024;
    if (m.bucket_count() > MIN_BUCKETS && m.size() < m.bucket_count() / 8)
        m.rehash(0);
}

// The same once the program is idle, at any size: an emptied map's floor of buckets goes too
// (the next insert makes a few again). A map that holds about what its buckets are for is left
// alone, so one that stays full is not rehashed at every idle moment.
template <class Map> void fit_buckets_when_idle(Map &m)
{
    if (m.bucket_count() > 4 * m.size() + 16)
        m.rehash(0);
}
