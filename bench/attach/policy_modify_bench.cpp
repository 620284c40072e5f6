// Cost of editing one class of the two-level policy (card_gen.h) while N sub-interfaces carry it,
// through a running korvane: the control command changes the child policy, and the policy client
// library runs the modification transaction through the agent before it answers (verify on every
// sub-interface, then the apply: each target's policy taken off and attached again, or its rates
// reprogrammed in place when only rates changed and the target takes rate-only updates). Reported
// per target: wall time of the command, and the agent's own CPU time over the same span.
//
// Two edits: a rate only (the shaped class's rate) and a full one (a marking added to a class).
// The agent is a separate process: its time is wall time (manual time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/attach/agent_proc.h"

namespace
{

using bench_agent::agent;
using plat::json;

// The child policy with class `c5` shaped at `shape` and, when `mark`, class `c1` also marking.
json child(const char *shape, bool mark)
{
    json c = card_gen::config()["policy_maps"]["child"];
    for (json &cls : c["classes"]) {
        if (cls["class"] == "c5")
            cls["actions"] = {shape};
        if (cls["class"] == "c1" && mark)
            cls["actions"].push_back("set dscp af11");
    }
    return c;
}

void modify(benchmark::State &state, bool rate_only)
{
    auto subifs = uint32_t(state.range(0));
    double s = 0, cpu = 0;
    for (auto _ : state) {
        agent a(subifs);
        std::string err;
        if (!a.start_attached(subifs, &err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        json def = child(rate_only ? "shape average 40 mbps" : "shape average 50 mbps", !rate_only);
        double cpu0 = a.cpu_s();
        auto t0 = bench_agent::clock_type::now();
        json ans = a.request({{"cmd", "policy_map_set"}, {"name", "child"}, {"def", def}});
        s = std::chrono::duration<double>(bench_agent::clock_type::now() - t0).count();
        cpu = a.cpu_s() - cpu0;
        if (ans["ok"] != true || ans["target_count"] != subifs ||
            ans["outcomes"] != json{{"applied", subifs}}) {
            state.SkipWithError(("policy_map_set: " + ans.dump().substr(0, 300)).c_str());
            return;
        }
        state.SetIterationTime(s);
    }
    state.counters["us_per_target"] = s * 1e6 / subifs;
    state.counters["cpu_us_per_target"] = cpu * 1e6 / subifs;
    state.counters["targets"] = subifs;
}

void BM_PolicyModifyRateOnly(benchmark::State &state)
{
    modify(state, true);
}
void BM_PolicyModifyFull(benchmark::State &state)
{
    modify(state, false);
}
// 4000 targets is what one modification batch queues; 24,000 (a card sized for that many
// subscriber interfaces) are applied in six batches.
BENCHMARK(BM_PolicyModifyRateOnly)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(24000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolicyModifyFull)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(24000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
