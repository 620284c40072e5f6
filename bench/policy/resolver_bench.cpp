// Speed of the policer resolution over a walked policy: a 1024-class, four-level policy and an
// eight-class, two-level one, every class policing. Reports the cost per class and the heap
// allocations made per resolution (expected: none).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/policy/qos_ea_resolver.h"
#include "bench/policy/heap_count.h"
#include "bench/policy/policy_bench_config.h"

namespace
{

// top (1 class) > l1 (3) > l2 (20 each) > l3 (16 each): 1 + 3 + 60 + 960 = 1024 classes.
// small-parent (1 class) > small-child (7): 8 classes.
qc::json bench_config()
{
    using policy_bench::level;
    qc::json pmaps = {
        {"top", level(1, {"police rate 8 gbps"}, "l1")},
        {"l1", level(3, {"police rate 50 percent burst 20 ms"}, "l2")},
        {"l2", level(20, {"police rate 10 percent peak-rate 20 percent"}, "l3")},
        {"l3", level(16, {"police rate 5 percent burst 10 ms"}, nullptr)},
        {"small-parent", level(1, {"police rate 1 gbps"}, "small-child")},
        {"small-child", level(7, {"police rate 10 percent"}, nullptr)},
    };
    // The widest level, l2, has 20 classes and its last is class-default, so q1 to q19 name the
    // rest of every level here; a wider level would need more class maps.
    return {{"class_maps", policy_bench::class_maps(19)}, {"policy_maps", pmaps}};
}

// What the two callbacks share through the walk's untyped argument. The benchmark points the
// context's err_str at err, so the text of a failed resolution is still there for SkipWithError
// once the walk has returned.
struct bench_walk {
    resolver_ctx ctx;
    char err[QOS_RESOLVER_ERR_STR_LEN];
};

// Keeps the walk's stack and depth in the context, which on_class then hands to
// qos_resolve_police.
uint32_t on_level(const walk_stack_entry *stack, uint32_t depth, void *arg)
{
    auto *w = static_cast<bench_walk *>(arg);
    w->ctx.cur_stack = stack;
    w->ctx.cur_depth = depth;
    return 0;
}

// The police step of every class, as the resolver's add-class callback makes it.
uint32_t on_class(const walk_stack_entry *stack, uint32_t depth, void *arg)
{
    auto *w = static_cast<bench_walk *>(arg);
    uint32_t flags = w->ctx.walk_flags;
    uint32_t kind = 0;
    const void *data = nullptr;
    // A null previous action asks for the first one, and passing a asks for the one after it; kind
    // and data then describe the action returned. A null result ends the loop.
    for (const plwkr_paction *a = plwkr_pclass_get_next_paction_data(stack[depth].actions, nullptr,
                                                                     flags, &kind, &data, nullptr);
         a != nullptr; a = plwkr_pclass_get_next_paction_data(stack[depth].actions, a, flags, &kind,
                                                              &data, nullptr)) {
        if (kind != PLWKR_ACTION_POLICE)
            continue;
        uint32_t rc =
            qos_resolve_police(&w->ctx, plwkr_pmap_get_name2(stack[0].pmap_hd, flags),
                               plwkr_cmap_get_name(stack[depth].cmap, flags),
                               static_cast<const plwkr_police_data *>(data), stack, depth);
        if (rc != 0)
            return rc;
    }
    return 0;
}

void BM_ResolvePolicers(benchmark::State &state, const char *name)
{
    std::shared_ptr<compiled_policy> policy = policy_bench::compile(state, bench_config(), name);
    if (!policy)
        return;
    const void *top = policy->top;
    uint32_t classes = plwkr_pmap_get_total_num_classes2(top, 0);
    bench_walk w{};
    // Allocated once ahead of the loop, so the records add nothing to the allocations counted per
    // resolution.
    std::vector<per_class_rate> records(QOS_PER_CLASS_RATES);
    uint64_t allocs = 0;
    for (auto _ : state) {
        uint64_t before = heap_allocs.load(std::memory_order_relaxed);
        // Each resolution starts from zeroed records. Only classes + 1 are cleared, 1025 for top
        // and 9 for small-parent, so the small policy doesn't pay for the whole array. That count
        // must not exceed QOS_PER_CLASS_RATES, or the write runs past the vector.
        std::memset(records.data(), 0, sizeof(per_class_rate) * (classes + 1));
        // This also wipes the pointers and flags set for the previous resolution, so the fields
        // below have to be set after it and before the walk, whose call reads walk_flags.
        w.ctx = {};
        w.ctx.rates = records.data();
        w.ctx.intf_bw = {10000000, QOS_RATE_UNIT_KBPS};
        w.ctx.walk_flags = PLWKR_FLAG_AGENT_WALK;
        w.ctx.err_str = w.err;
        w.ctx.scale_factor = 1.0f;
        uint32_t rc = plwkr_policy_map_do_for_all_classes2(top, on_level, on_class, nullptr,
                                                           nullptr, &w, w.ctx.walk_flags);
        if (rc != 0) {
            state.SkipWithError(w.err);
            return;
        }
        allocs += heap_allocs.load(std::memory_order_relaxed) - before;
    }
    policy_bench::report_allocs(state, classes, allocs, "allocs_per_resolution");
}
BENCHMARK_CAPTURE(BM_ResolvePolicers, classes_1024_levels_4, "top")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ResolvePolicers, classes_8_levels_2, "small-parent");

} // namespace
