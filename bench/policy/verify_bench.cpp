// Speed of policy verification: the verification through the policy client library with the
// agent's four checks, and the per-class admission walk the resolver makes, over an eight-class
// two-level policy and a 1024-class three-level one. Reports the cost per class and the heap
// allocations per verification (expected: none).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "agent/policy/qos_ea_verify.h"
#include "bench/policy/heap_count.h"
#include "bench/policy/policy_bench_config.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

// top (1 class) > mid (31) > low (32 each): 1 + 31 + 992 = 1024 classes.
// small-parent (1 class) > small-child (7): 8 classes.
qc::json bench_config()
{
    using policy_bench::level;
    qc::json pmaps = {
        {"top", level(1, {"shape average 8 gbps"}, "mid")},
        {"mid", level(31, {"shape average 200 mbps", "bandwidth remaining ratio 2"}, "low")},
        {"low",
         level(32, {"bandwidth 1 percent", "set dscp 10", "random-detect dscp 10 5 ms 10 ms"},
               nullptr)},
        {"small-parent", level(1, {"shape average 1 gbps"}, "small-child")},
        {"small-child",
         level(7, {"bandwidth remaining 10 percent", "police rate 10 percent", "set dscp 12"},
               nullptr)},
    };
    // The widest level, low, has 32 classes ending in class-default, so 31 class maps are enough
    // for every level here.
    return {{"class_maps", policy_bench::class_maps(31)}, {"policy_maps", pmaps}};
}

// The policy compiled, with the engine's type set for the card queries the checks make.
std::shared_ptr<compiled_policy> compile(benchmark::State &state, const char *name)
{
    qos_engine_set_type(3);
    return policy_bench::compile(state, bench_config(), name);
}

// Both benchmarks end here, so their figures carry the same counter name and can be compared. The
// allocations come in as a sum over the iterations and are averaged when reported: 6 over 3
// iterations shows as 2.
void report(benchmark::State &state, uint32_t classes, uint64_t allocs)
{
    policy_bench::report_allocs(state, classes, allocs, "allocs_per_verification");
}

void BM_VerifyPolicy(benchmark::State &state, const char *name)
{
    std::shared_ptr<compiled_policy> policy = compile(state, name);
    if (!policy)
        return;
    void *top = const_cast<plwkr_level *>(policy->top);
    // Filled once and pointed to by each iteration's context, so copying the name is not part of
    // the timed work.
    qos_ea_init_data_hdr hdr{};
    hdr.intf_type = 30;
    std::strcpy(hdr.policy_name, name);
    qos_target target = {0, 0, 0x1000, 1, {}};
    uint64_t allocs = 0;
    for (auto _ : state) {
        uint64_t before = heap_allocs.load(std::memory_order_relaxed);
        // A new zeroed context for each verification, so that nothing one run leaves in it reaches
        // the next. Setting it up falls within the timed part.
        qos_ea_verify_ctx ctx{};
        ctx.init_data = &hdr;
        ctx.main_intf = 1;
        ctx.mapped_ift = TSR_PM_MAPPED_IFT_MAIN;
        uint32_t rc = qos_ea_verify_policy(top, &ctx, 1, &target, 10000000, 0, 0, nullptr);
        // The call is given no error buffer here, so the message is a fixed text. Returning at
        // once skips the report, and a refused policy shows no class or allocation figures.
        if (rc != 0) {
            state.SkipWithError("verification refused the policy");
            return;
        }
        allocs += heap_allocs.load(std::memory_order_relaxed) - before;
    }
    report(state, plwkr_pmap_get_total_num_classes2(top, 0), allocs);
}
BENCHMARK_CAPTURE(BM_VerifyPolicy, classes_1024_levels_3, "top")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VerifyPolicy, classes_8_levels_2, "small-parent");

// The state one admission walk carries from class to class: info is reset for every iteration,
// while err is only read after a failure.
struct admission_walk {
    qos_ea_verify_info info;
    char err[256];
};

// Hands the class at the walk's current depth to the resolver's admission check and returns its
// code unchanged, so a refusal can come back through the walk to the benchmark.
uint32_t admit_class(const walk_stack_entry *stack, uint32_t depth, void *arg)
{
    auto *w = static_cast<admission_walk *>(arg);
    // Outputs the check requires but this benchmark has no use for; they start at zero for each
    // class and are dropped on return.
    uint32_t flow_key = 0, shared = 0;
    return qos_ea_verify_add_class(stack, depth, PLWKR_FLAG_AGENT_WALK, &w->info, w->err, &flow_key,
                                   &shared);
}

void BM_AdmitClasses(benchmark::State &state, const char *name)
{
    std::shared_ptr<compiled_policy> policy = compile(state, name);
    if (!policy)
        return;
    const void *top = policy->top;
    admission_walk w{};
    uint64_t allocs = 0;
    for (auto _ : state) {
        uint64_t before = heap_allocs.load(std::memory_order_relaxed);
        // The reset comes first because it clears dir and levels as well. The hierarchy depth is
        // asked for again in every iteration, so its cost is part of the figure.
        w.info = {};
        w.info.dir = 1;
        w.info.levels = uint8_t(plwkr_pmap_get_max_hierarchy2(top, PLWKR_FLAG_AGENT_WALK));
        // No level callback is passed, unlike in the policer benchmark: admit_class takes the
        // stack and depth straight from its own arguments.
        uint32_t rc = plwkr_policy_map_do_for_all_classes2(top, nullptr, admit_class, nullptr,
                                                           nullptr, &w, PLWKR_FLAG_AGENT_WALK);
        if (rc != 0) {
            state.SkipWithError(w.err);
            return;
        }
        allocs += heap_allocs.load(std::memory_order_relaxed) - before;
    }
    report(state, plwkr_pmap_get_total_num_classes2(top, 0), allocs);
}
BENCHMARK_CAPTURE(BM_AdmitClasses, classes_1024_levels_3, "top")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AdmitClasses, classes_8_levels_2, "small-parent");

} // namespace
