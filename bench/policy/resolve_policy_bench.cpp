// Speed of a whole resolution (qos_resolve_policy: level accounting, per-class resolution and the
// end checks) over two policies: an 8-class two-level policy (a parent shaper over priority,
// bandwidth, bandwidth-remaining, policed and shaped classes) and a 1024-class two-level policy
// (32 shaped parents over 31 classes each). Reports the cost per class and the heap allocations
// made per resolution (expected: none).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "agent/policy/qos_ea_resolver.h"
#include "bench/policy/heap_count.h"
#include "bench/policy/policy_bench_config.h"

namespace
{

using policy_bench::class_map_name;

// The actions of child class i (1..30) of the 1024-class policy: a priority class, guaranteed
// classes and sharing classes.
qc::json wide_child_actions(int i)
{
    if (i == 1)
        return {"priority level 1", "police rate 10 percent"};
    if (i <= 15)
        return {"bandwidth 1 percent", "queue-limit 10 ms"};
    return {"bandwidth remaining ratio " + std::to_string(i - 14)};
}

qc::json bench_config()
{
    qc::json wide_top = qc::json::array(), wide_child = qc::json::array();
    for (int i = 1; i <= 32; i++)
        wide_top.push_back({{"class", i < 32 ? class_map_name(i) : "class-default"},
                            {"actions", {"shape average 300 mbps", "service-policy wide-child"}}});
    for (int i = 1; i <= 31; i++)
        wide_child.push_back({{"class", i < 31 ? class_map_name(i) : "class-default"},
                              {"actions", i < 31 ? wide_child_actions(i) : qc::json::array()}});

    qc::json small_child = qc::json::parse(R"([
      { "class": "q1", "actions": ["priority level 1", "police rate 20 percent burst 10 ms"] },
      { "class": "q2", "actions": ["bandwidth 30 percent", "queue-limit 50 ms"] },
      { "class": "q3", "actions": ["police rate 50 mbps peak-rate 80 mbps", "bandwidth remaining ratio 3"] },
      { "class": "q4", "actions": ["shape average 100 mbps", "bandwidth remaining ratio 2"] },
      { "class": "q5", "actions": ["bandwidth 10 percent"] },
      { "class": "q6", "actions": ["bandwidth remaining ratio 1", "random-detect default"] },
      { "class": "class-default", "actions": ["bandwidth remaining ratio 1"] }
    ])");
    qc::json pmaps = {
        {"wide-top", {{"classes", wide_top}}},
        {"wide-child", {{"classes", wide_child}}},
        {"small-parent",
         {{"classes",
           {{{"class", "class-default"},
             {"actions", {"shape average 500 mbps", "service-policy small-child"}}}}}}},
        {"small-child", {{"classes", small_child}}},
    };
    return {{"class_maps", policy_bench::class_maps(31)}, {"policy_maps", pmaps}};
}

void BM_ResolvePolicy(benchmark::State &state, const char *name)
{
    std::shared_ptr<compiled_policy> policy = policy_bench::compile(state, bench_config(), name);
    if (!policy)
        return;
    void *top = const_cast<void *>(static_cast<const void *>(policy->top));
    uint32_t classes = plwkr_pmap_get_total_num_classes2(top, 0);
    const rate_param intf = {10000000, QOS_RATE_UNIT_KBPS}, none = {0, QOS_RATE_UNIT_KBPS};
    uint64_t allocs = 0;
    for (auto _ : state) {
        uint64_t before = heap_allocs.load(std::memory_order_relaxed);
        // One resolution per attach, as the attach roads hold theirs: its records come from the
        // resolver's pool after the first.
        qos_ea_resolution res;
        qos_port_shaper_pair l1 = {0, 0};
        uint32_t rc =
            qos_resolve_policy(top, 1, intf, none, 0, 1, &res, 0, &l1, none, none, none, none);
        if (rc != 0) {
            state.SkipWithError(res.info.err_str);
            return;
        }
        benchmark::DoNotOptimize(res.rates());
        allocs += heap_allocs.load(std::memory_order_relaxed) - before;
    }
    policy_bench::report_allocs(state, classes, allocs, "allocs_per_resolution");
}
BENCHMARK_CAPTURE(BM_ResolvePolicy, classes_8_levels_2, "small-parent");
BENCHMARK_CAPTURE(BM_ResolvePolicy, classes_1024_levels_2, "wide-top")
    ->Unit(benchmark::kMicrosecond);

} // namespace
