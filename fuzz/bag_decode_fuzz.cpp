// Fuzz target: the bag service's decoder over blocks that come from outside (statistics replies,
// show data).
//
// The first input byte picks one of the agent's bags; the rest is the block. A block must be
// refused with a code or decoded; a decoded record must encode again, and that block must decode
// to the same bytes once more. Nothing may be read outside the block, and everything the decoder
// allocates must be released by bag_free_indirections (the leak checker sees the rest). The seeds
// in fuzz/corpus/bag_decode are written by make_bag_decode_seeds.py.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent/statistics/qos_ea_bags.h"
#include "platform/bag/bag.h"

namespace
{

const bag_descriptor *const bags[] = {
    &qos_stats_bag,          &policy_stats_service_info_bulk_bag,
    &qos_show_ea_policy_bag, &qos_show_ea_st_v2_bag,
    &red_profile_stats_bag,  &mark_action_per_category_bag,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    const bag_descriptor *bag = bags[data[0] % (sizeof bags / sizeof bags[0])];
    // The block in a buffer of its own size, so that a read past its end is caught.
    size_t len = size - 1;
    auto *block = static_cast<uint8_t *>(std::malloc(len ? len : 1));
    std::memcpy(block, data + 1, len);
    alignas(16) static uint8_t rec[4096];
    alignas(16) static uint8_t again[4096];
    if (bag_decode(block, static_cast<uint32_t>(len), rec, bag) == 0) {
        uint8_t *out = nullptr;
        uint32_t out_len = 0;
        if (bag_encode(&out, &out_len, rec, bag) != 0)
            std::abort();
        if (bag_decode(out, out_len, again, bag) != 0)
            std::abort();
        uint8_t *out2 = nullptr;
        uint32_t out2_len = 0;
        if (bag_encode(&out2, &out2_len, again, bag) != 0 || out2_len != out_len ||
            std::memcmp(out, out2, out_len) != 0)
            std::abort();
        std::free(out);
        std::free(out2);
        bag_free_indirections(again, bag);
        bag_free_indirections(rec, bag);
    }
    std::free(block);
    return 0;
}
