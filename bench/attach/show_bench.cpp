// korvctl's shows over a full card: a korvane holding N attachments (sub-interfaces with the
// 8-class two-level policy of card_gen.h, N up to 24,000) and `korvctl korvane show summary
// queue output` and `korvctl korvane show policy two-level` run against it as an operator runs
// them, their output read from a pipe. Reported per show: the wall time to the first row and to
// the end, korvctl's CPU time, the agent's CPU time serving it, and the bytes printed.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/attach/agent_proc.h"

namespace
{

using bench_agent::agent;
using bench_agent::clock_type;

double children_cpu_s()
{
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct show_run {
    double first_row_s = -1, wall_s = 0, korvctl_cpu_s = 0, agent_cpu_s = 0;
    size_t bytes = 0, lines = 0;
    int exit_code = -1;
};

// Runs "korvctl -d DIR korvane show ARGS" and reads its output as it comes: the first row is
// the line after the table's header.
show_run run_show(agent &a, const std::string &args)
{
    show_run r;
    std::string cmd =
        std::string(KORVCTL_BIN) + " -t 600000 -d " + a.dir() + " korvane show " + args;
    double cpu0 = children_cpu_s(), agent0 = a.cpu_s();
    auto t0 = clock_type::now();
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return r;
    char buf[1 << 16];
    while (fgets(buf, sizeof buf, f)) {
        r.bytes += std::strlen(buf);
        if (++r.lines == 2)
            r.first_row_s = std::chrono::duration<double>(clock_type::now() - t0).count();
    }
    int st = pclose(f);
    r.wall_s = std::chrono::duration<double>(clock_type::now() - t0).count();
    r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.korvctl_cpu_s = children_cpu_s() - cpu0;
    r.agent_cpu_s = a.cpu_s() - agent0;
    return r;
}

void show_bench(benchmark::State &state, const std::string &args)
{
    auto subifs = uint32_t(state.range(0));
    agent a(subifs);
    std::string err;
    if (!a.start_attached(subifs, &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    show_run r;
    for (auto _ : state) {
        r = run_show(a, args);
        if (r.exit_code != 0 || r.lines != size_t(subifs) + 1) {
            state.SkipWithError(("korvctl exited " + std::to_string(r.exit_code) + " after " +
                                 std::to_string(r.lines) + " lines")
                                    .c_str());
            return;
        }
        state.SetIterationTime(r.wall_s);
    }
    state.counters["first_row_s"] = r.first_row_s;
    state.counters["wall_s"] = r.wall_s;
    state.counters["korvctl_cpu_s"] = r.korvctl_cpu_s;
    state.counters["agent_cpu_s"] = r.agent_cpu_s;
    state.counters["printed_kb"] = double(r.bytes) / 1024;
    state.counters["attachments"] = subifs;
}

void BM_ShowSummaryQueue(benchmark::State &state)
{
    show_bench(state, "summary queue output");
}
BENCHMARK(BM_ShowSummaryQueue)
    ->Arg(1000)
    ->Arg(24000)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_ShowPolicy(benchmark::State &state)
{
    show_bench(state, "policy two-level");
}
BENCHMARK(BM_ShowPolicy)
    ->Arg(1000)
    ->Arg(24000)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
