// The answer to a statistics item once the counters are in the reply slots: the per-class fill
// of every class over every member, and the encoding of the policy record into its bag. Two
// shapes: a bundle of 64 members with an 8-class policy, and one interface with a 1024-class
// policy. The library's counter read into the slots is measured by the statistics benches.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/statistics/qos_ea_bags.h"
#include "agent/statistics/qos_ea_stats_fill.h"
#include "common/class_info.h"
#include "common/if_qos.h"

namespace
{

// A record whose policy is `n` top-level queue classes, each with a match, transmit and one
// tail-drop counter.
struct member {
    if_qos rec{};
    std::vector<class_info *> classes;
    explicit member(uint32_t n)
    {
        queue_init(&rec.class_list, QOS_MAX_CLASSES);
        rec.qos_ifh = 1ull << 39;
        for (uint32_t i = 0; i < n; i++) {
            auto *c = static_cast<class_info *>(calloc(1, sizeof(class_info)));
            queue_init(&c->child, QOS_MAX_CLASSES);
            c->node_flags = CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF;
            c->police_flags = 0x80;
            c->walk_idx = uint16_t(i);
            queue_enqueue(&rec.class_list, c);
            classes.push_back(c);
        }
        rec.num_classes = uint16_t(n);
    }
    ~member()
    {
        for (class_info *c : classes)
            free(c);
    }
};

void answer(benchmark::State &state, uint32_t members, uint32_t classes)
{
    std::vector<member *> set;
    for (uint32_t m = 0; m < members; m++) {
        set.push_back(new member(classes));
        reply_msg &r = *qos_ea_reply_slot(m);
        r.status = QOS_STATS_STATUS_OK;
        for (uint32_t s = 0; s < 3 * classes; s++)
            r.slots[s] = {s + 1, 100 * (s + 1), s};
    }
    for (auto _ : state) {
        qos_ea_stats_slots_reset(false);
        for (uint32_t m = 0; m < members; m++) {
            qos_ea_stats_ctx_init(m, &set[m]->rec, 0, 0);
            glob_stats_idx[m] = 0;
        }
        qos_stats rec{};
        rec.class_stats_len = classes;
        rec.class_stats_val = static_cast<class_stats *>(calloc(classes, sizeof(class_stats)));
        for (uint32_t i = 0; i < classes; i++)
            if (qos_ea_fill_class_stats(nullptr, nullptr, 0, ea_stats_ctx_arr,
                                        &rec.class_stats_val[i]) != QOS_EA_OK)
                state.SkipWithError("fill failed");
        uint8_t *bag = nullptr;
        uint32_t len = 0;
        if (bag_encode(&bag, &len, &rec, &qos_stats_bag) != 0)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(bag);
        free(bag);
        bag_free_indirections(&rec, &qos_stats_bag);
    }
    for (member *m : set)
        delete m;
}

void BM_BundleOf64Members(benchmark::State &state)
{
    answer(state, 64, 8);
}
BENCHMARK(BM_BundleOf64Members);

void BM_PolicyOf1024Classes(benchmark::State &state)
{
    answer(state, 1, 1024);
}
BENCHMARK(BM_PolicyOf1024Classes);

} // namespace
