// Speed and memory of the policy walk: an apply walk (classes from the class pool, class-map
// conversion, a tree hung from the interface record) and its release, over an eight-class
// two-level policy and a 1024-class three-level one; and a refresh walk over the kept tree.
// The action processing is a no-op here, so the figures are the walk's own and the class-map
// conversion's. Reports the cost per class, the heap held by one walked tree, and what stays
// once the scratch records are dropped (the class records themselves come from the class pool's
// chunk, allocated once).
#include <benchmark/benchmark.h>

#include <cstring>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

#include "agent/policy/qos_ea_police.h"
#include "agent/policy/qos_ea_policy.h"
#include "agent/policy/qos_ea_walk.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/small_ops.h"
#include "bench/policy/policy_bench_config.h"

namespace
{

// top (1 class) > mid (31) > low (32 each): 1 + 31 + 992 = 1024 classes.
// small-parent (1 class) > small-child (7): 8 classes.
qc::json bench_config()
{
    using policy_bench::level;
    qc::json pmaps = {
        {"top", level(1, {"shape average 8 gbps"}, "mid")},
        {"mid", level(31, {"shape average 200 mbps"}, "low")},
        {"low", level(32, {"bandwidth 1 percent"}, nullptr)},
        {"small-parent", level(1, {"shape average 1 gbps"}, "small-child")},
        {"small-child", level(7, {"bandwidth remaining 10 percent"}, nullptr)},
    };
    return {{"class_maps", policy_bench::class_maps(31)}, {"policy_maps", pmaps}};
}

std::shared_ptr<compiled_policy> compile(benchmark::State &state, const char *name)
{
    return policy_bench::compile(state, bench_config(), name);
}

qos_rc no_actions(const plwkr_pclass *, const walk_stack_entry *, uint32_t, if_qos *, class_info *,
                  qos_ea_resolution *, uint32_t)
{
    return QOS_EA_OK;
}

std::unique_ptr<if_qos> bench_record(uint32_t classes)
{
    auto ifq = std::make_unique<if_qos>();
    std::memset(ifq.get(), 0, sizeof(if_qos));
    std::strcpy(ifq->policy_name, "bench");
    ifq->num_classes = uint16_t(classes);
    return ifq;
}

size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

// Runs the measured apply walk and release; false when the walk refused the policy.
bool apply_walks(benchmark::State &state, const void *top, if_qos *ifq, uint32_t classes,
                 qos_ea_resolution *res = nullptr)
{
    for (auto _ : state) {
        ifq->num_classes = uint16_t(classes);
        if (qos_ea_walk_policy(QOS_EA_WALK_APPLY, top, ifq, res, 0, 0) != 0) {
            state.SkipWithError("the walk refused the policy");
            return false;
        }
        qos_util_free_policy(&ifq->class_list);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * classes);
    state.counters["classes"] = classes;
    return true;
}

void BM_ApplyWalk(benchmark::State &state, const char *name)
{
    std::shared_ptr<compiled_policy> policy = compile(state, name);
    if (!policy)
        return;
    const void *top = policy->top;
    uint32_t classes = plwkr_pmap_get_total_num_classes2(top, 0);
    qos_ea_walk_process_actions = no_actions;
    auto ifq = bench_record(classes);
    // One walk first so that the class pool's chunk exists; then the heap one tree holds.
    qos_ea_walk_policy(QOS_EA_WALK_APPLY, top, ifq.get(), nullptr, 0, 0);
    qos_util_free_policy(&ifq->class_list);
    size_t before = heap_in_use();
    qos_ea_walk_policy(QOS_EA_WALK_APPLY, top, ifq.get(), nullptr, 0, 0);
    size_t tree_bytes = heap_in_use() - before;
    // After programming the attach routines drop each class's scratch record; a later refresh
    // or replay walk adds it again.
    qos_class_list list;
    qos_util_extract_class_info(ifq.get(), &list);
    for (uint32_t i = 0; i < classes; i++)
        qos_util_free_tmp(list[i]);
    size_t kept_bytes = heap_in_use() - before;
    qos_util_free_policy(&ifq->class_list);
    if (!apply_walks(state, top, ifq.get(), classes))
        return;
    state.counters["tree_heap_bytes"] = double(tree_bytes);
    state.counters["tree_bytes_per_class"] = double(tree_bytes) / classes;
    state.counters["heap_bytes_after_tmp_release"] = double(kept_bytes);
}
BENCHMARK_CAPTURE(BM_ApplyWalk, classes_1024_levels_3, "top")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ApplyWalk, classes_8_levels_2, "small-parent");

// The same apply walk with the real action processing on zeroed rate records (the resolver's
// output is not what is measured here).
void BM_ApplyWalkWithActions(benchmark::State &state, const char *name)
{
    std::shared_ptr<compiled_policy> policy = compile(state, name);
    if (!policy)
        return;
    const void *top = policy->top;
    uint32_t classes = plwkr_pmap_get_total_num_classes2(top, 0);
    static std::vector<per_class_rate> rates(QOS_PER_CLASS_RATES);
    qos_ea_resolution res(rates.data());
    res.info.mqc_level_depth = uint8_t(plwkr_pmap_get_max_hierarchy2(top, 0));
    qos_ea_init_catchall_police_params();
    qos_ea_walk_process_actions = qos_ea_process_policy_actions;
    auto ifq = bench_record(classes);
    ifq->dir = 1;
    apply_walks(state, top, ifq.get(), classes, &res);
}
BENCHMARK_CAPTURE(BM_ApplyWalkWithActions, classes_1024_levels_3, "top")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ApplyWalkWithActions, classes_8_levels_2, "small-parent");

void BM_RefreshWalk(benchmark::State &state, const char *name)
{
    std::shared_ptr<compiled_policy> policy = compile(state, name);
    if (!policy)
        return;
    const void *top = policy->top;
    uint32_t classes = plwkr_pmap_get_total_num_classes2(top, 0);
    qos_ea_walk_process_actions = no_actions;
    auto ifq = bench_record(classes);
    qos_class_list list;
    if (qos_ea_walk_policy(QOS_EA_WALK_APPLY, top, ifq.get(), nullptr, 0, 0) != 0 ||
        qos_util_extract_class_info(ifq.get(), &list) != 0) {
        state.SkipWithError("the walk refused the policy");
        return;
    }
    for (auto _ : state) {
        if (qos_ea_walk_policy(QOS_EA_WALK_REFRESH, top, ifq.get(), nullptr, 0, 0, &list) != 0) {
            state.SkipWithError("the refresh walk failed");
            break;
        }
    }
    qos_util_free_policy(&ifq->class_list);
    state.SetItemsProcessed(int64_t(state.iterations()) * classes);
    state.counters["classes"] = classes;
}
BENCHMARK_CAPTURE(BM_RefreshWalk, classes_1024_levels_3, "top")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RefreshWalk, classes_8_levels_2, "small-parent");

} // namespace
