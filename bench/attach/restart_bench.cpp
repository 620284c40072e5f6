// Restart of a korvane that holds N attachments (N = 1000 to 24000 sub-interfaces, each with the
// 8-class two-level policy of card_gen.h): the agent is killed with SIGKILL, started again in the
// same runtime directory (checkpoint tables and line-card models as it left them), rebuilds its
// store from the checkpoints, reconciles with the line card and takes the interface manager's
// replay of every attachment. Reported: wall time from the start to In sync after the replay, the
// agent's own CPU time over the same span (the goal: under 1 s at 24000), and its resident
// memory then.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "bench/attach/agent_proc.h"

namespace
{

using bench_agent::agent;
using bench_agent::clock_type;

// KORV_BENCH_AT_READY (read by the benchmark, not by the agent) names a command run with the
// pid of the restarted agent as its last word once it is ready, before it is killed again: with
// a profiler that counts instructions running the agent (KORV_BENCH_AGENT_WRAP), e.g.
// "callgrind_control -d" has it write its counts up to that moment, a figure this shared
// machine's load does not move.
void run_at_ready()
{
    const char *cmd = std::getenv("KORV_BENCH_AT_READY");
    if (!cmd)
        return;
    std::error_code ec;
    for (const auto &p : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream stat(p.path() / "stat");
        std::string pid, comm, state;
        long ppid = 0;
        if (stat >> pid >> comm >> state >> ppid && ppid == getpid())
            (void)std::system((std::string(cmd) + " " + pid).c_str());
    }
}

void BM_RestartWithAttachments(benchmark::State &state)
{
    auto subifs = uint32_t(state.range(0));
    agent a(subifs);
    std::string err;
    if (!a.start(&err) || a.run(subifs, true, &err) < 0) {
        state.SkipWithError(err.c_str());
        return;
    }
    double wall_s = 0, cpu_s = 0, rss_mb = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        a.kill9_and_spawn(subifs);
        if (!a.ready_after_replay(&err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        wall_s = std::chrono::duration<double>(clock_type::now() - t0).count();
        cpu_s = a.cpu_s();
        run_at_ready();
        rss_mb = double(a.rss_kb()) / 1024;
        state.SetIterationTime(wall_s);
    }
    state.counters["cpu_s_to_ready"] = cpu_s;
    state.counters["wall_s_to_ready"] = wall_s;
    state.counters["rss_mb_at_ready"] = rss_mb;
    state.counters["attachments"] = subifs;
}
BENCHMARK(BM_RestartWithAttachments)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Arg(24000)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
