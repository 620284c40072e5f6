// Cost of attaching N sub-interfaces (N = 1000, 4000, 16000, 24000), each with the 8-class
// two-level policy of card_gen.h, through the real caps-add path of a running korvane: the
// interface manager stand-in delivers caps-add batches of BATCH records, the agent checks,
// downloads, verifies, programs the line-card models and checkpoints each record and answers the
// batch, as in production (models and checkpoint tables persist in the runtime directory). Then the
// same for removal. Reported per attachment: wall time from the first batch queued to the last
// batch answered, the agent's own CPU time and write system calls over the same span, and the
// agent's resident memory grown by the attachments; printed beside them, each of the agent's
// threads' run, user and system time, minor faults and context switches, the bytes each log of
// the runtime directory grew by during the attach, and what the driver's own requests cost the
// agent, sent again alone. A second benchmark attaches and detaches the
// same N ten times in one agent and prints its resident memory after each detach, against its
// idle figure.
//
// Also the cost of a port-speed change reaching N attached sub-interfaces.
//
// The agent is a separate process: its time is wall time (manual time), its memory its VmRSS.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/attach/agent_proc.h"

namespace
{

using bench_agent::agent;

// Starts the agent; false (the benchmark marked skipped) when it does not come up.
bool started(agent &a, benchmark::State &state)
{
    std::string err;
    if (a.start(&err))
        return true;
    state.SkipWithError(err.c_str());
    return false;
}

void BM_CapsAddSubinterfaces(benchmark::State &state)
{
    auto subifs = uint32_t(state.range(0));
    double add_s = 0, remove_s = 0, kb = 0, add_cpu_s = 0, remove_cpu_s = 0;
    double add_writes = 0, remove_writes = 0, add_ctl_us = 0, remove_ctl_us = 0;
    for (auto _ : state) {
        agent a(subifs);
        std::string err;
        if (!started(a, state))
            return;
        long rss0 = a.rss_kb();
        double cpu0 = a.cpu_s(), w0 = a.writes();
        bench_agent::threads_use t0 = a.threads();
        std::map<std::string, uint64_t> logs0 = a.log_ends();
        a.start_log();
        double m0 = bench_agent::monotonic_s();
        add_s = a.run(subifs, true, &err);
        double cpu1 = a.cpu_s(), w1 = a.writes();
        double m1 = bench_agent::monotonic_s();
        bench_agent::threads_use t1 = a.threads();
        std::vector<plat::json> add_requests = a.stop_log();
        if (add_s < 0) {
            state.SkipWithError(err.c_str());
            return;
        }
        kb = double(a.rss_kb() - rss0);
        std::map<std::string, uint64_t> logs1 = a.log_ends();
        a.start_log();
        remove_s = a.run(subifs, false, &err);
        double m2 = bench_agent::monotonic_s();
        bench_agent::threads_use t2 = a.threads();
        std::vector<plat::json> remove_requests = a.stop_log();
        if (remove_s < 0) {
            state.SkipWithError(err.c_str());
            return;
        }
        add_cpu_s = cpu1 - cpu0;
        remove_cpu_s = a.cpu_s() - cpu1;
        add_writes = w1 - w0;
        remove_writes = a.writes() - w1;
        char what[64];
        std::snprintf(what, sizeof what, "attach N=%u", subifs);
        bench_agent::print_split(what, t0, t1, subifs);
        std::snprintf(what, sizeof what, "removal N=%u", subifs);
        bench_agent::print_split(what, t1, t2, subifs);
        std::snprintf(what, sizeof what, "attach N=%u", subifs);
        bench_agent::print_log_bytes(what, logs0, logs1, subifs);
        // What the driver's own requests (batches sent as JSON, waits for their answers, replies
        // read) cost the agent: the same requests again, alone.
        double add_ctl_s = a.replay(add_requests);
        double remove_ctl_s = a.replay(remove_requests);
        add_ctl_us = add_ctl_s * 1e6 / subifs;
        remove_ctl_us = remove_ctl_s * 1e6 / subifs;
        std::printf("driver requests: %zu during the attach (%.2f us per attachment alone), %zu "
                    "during the removal (%.2f us)\n",
                    add_requests.size(), add_ctl_us, remove_requests.size(), remove_ctl_us);
        // For a profile of the agent taken on the same clock (perf record -k CLOCK_MONOTONIC).
        if (std::getenv("KORV_BENCH_AGENT_WRAP"))
            std::printf("monotonic clock: attach %.6f to %.6f s, removal to %.6f s\n", m0, m1, m2);
        std::fflush(stdout);
        state.SetIterationTime(add_s);
    }
    state.counters["us_per_attach"] = add_s * 1e6 / subifs;
    state.counters["us_per_removal"] = remove_s * 1e6 / subifs;
    state.counters["cpu_us_per_attach"] = add_cpu_s * 1e6 / subifs;
    state.counters["cpu_us_per_removal"] = remove_cpu_s * 1e6 / subifs;
    state.counters["ctl_us_per_attach"] = add_ctl_us;
    state.counters["ctl_us_per_removal"] = remove_ctl_us;
    state.counters["writes_per_attach"] = add_writes / subifs;
    state.counters["writes_per_removal"] = remove_writes / subifs;
    state.counters["kB_per_attach"] = kb / subifs;
    state.counters["attachments"] = subifs;
}
BENCHMARK(BM_CapsAddSubinterfaces)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    // The largest N the agent's checkpoint tables hold: 196000 class records of 8 per
    // attachment (24500), beside 32000 interface records.
    ->Arg(24000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Cost of a port-speed change that reaches N sub-interfaces attached with the two-level policy:
// the interface manager reports the main port at half its speed, and every sub-interface record
// is re-resolved and modified in place in the traffic manager, then checkpointed. Reported per
// record: wall time from the report to the last record programmed, and the agent's CPU time.
void BM_PortSpeedChangeSubinterfaces(benchmark::State &state)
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
        double cpu0 = a.cpu_s();
        s = a.port_speed(50000000, card_gen::subif_ifh(subifs - 1), &err);
        if (s < 0) {
            state.SkipWithError(err.c_str());
            return;
        }
        cpu = a.cpu_s() - cpu0;
        state.SetIterationTime(s);
    }
    state.counters["us_per_record"] = s * 1e6 / subifs;
    state.counters["cpu_us_per_record"] = cpu * 1e6 / subifs;
    state.counters["records"] = subifs;
}
BENCHMARK(BM_PortSpeedChangeSubinterfaces)
    ->Arg(4000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Ten attach/detach cycles of N in one agent: RSS after each detach (printed per cycle), the
// largest growth over idle, and CPU per attachment and per removal over all cycles. Each line
// also shows the agent's own anonymous memory: less what the stand-in services' bounded
// histories hold (log channels, micro-IDB call log, interface manager's replies) and the stand-in
// card's handle index, which in production live in other processes.
void BM_AttachDetachCycles(benchmark::State &state)
{
    constexpr int CYCLES = 10;
    auto subifs = uint32_t(state.range(0));
    double add_cpu_s = 0, remove_cpu_s = 0, wall_s = 0;
    long idle_kb = 0, worst_kb = 0, last_kb = 0, last_own_kb = 0;
    for (auto _ : state) {
        agent a(subifs);
        std::string err;
        if (!started(a, state))
            return;
        // The heap's live and free bytes, by the allocator, and of the live ones what the
        // stand-in services' bounded histories and the stand-in card's index hold (other
        // processes' memory in production).
        struct heap_use {
            long live_kb, free_kb, history_kb, card_kb;
        };
        auto heap_kb = [&a] {
            plat::json h = a.request({{"cmd", "heap"}});
            return heap_use{h.value("in_use_bytes", 0L) / 1024, h.value("free_bytes", 0L) / 1024,
                            h.value("history_bytes", 0L) / 1024,
                            h.value("card_index_bytes", 0L) / 1024};
        };
        // KORV_BENCH_SMAPS=DIR keeps the agent's smaps at idle and after each detach, and asks
        // tools/heapmap, when the wrapper preloads it with HEAPMAP_ON_FILE=1 and HEAPMAP_DIR=DIR,
        // for a page map then.
        const char *smaps_dir = std::getenv("KORV_BENCH_SMAPS");
        const char *wrap = std::getenv("KORV_BENCH_AGENT_WRAP");
        bool heapmap = wrap && std::string_view(wrap).find("HEAPMAP_ON_FILE") != std::string::npos;
        auto keep_smaps = [&](const std::string &when) {
            if (!smaps_dir)
                return;
            std::string dir(smaps_dir);
            a.save_smaps(dir + "/smaps." + when);
            if (!heapmap)
                return;
            std::string now = dir + "/heapmap.now";
            std::ofstream{now};
            for (int i = 0; i < 500 && access(now.c_str(), F_OK) == 0; i++)
                usleep(10 * 1000);
            unlink(now.c_str());
        };
        a.settle();
        keep_smaps("idle");
        idle_kb = a.rss_kb();
        long idle_anon_kb = a.rss_kb("RssAnon");
        heap_use idle = heap_kb();
        // The agent's own figure: its anonymous memory less the stand-ins' holdings.
        long idle_own_kb = idle_anon_kb - idle.history_kb - idle.card_kb;
        std::printf("cycles N=%u: idle RSS %ld kB (anonymous %ld kB, files %ld kB; heap live %ld "
                    "kB, free %ld kB; stand-ins' histories %ld kB, card index %ld kB, own "
                    "anonymous %ld kB)\n",
                    subifs, idle_kb, idle_anon_kb, a.rss_kb("RssFile"), idle.live_kb, idle.free_kb,
                    idle.history_kb, idle.card_kb, idle_own_kb);
        for (int c = 0; c < CYCLES; c++) {
            double cpu0 = a.cpu_s();
            double add_s = a.run(subifs, true, &err);
            double cpu1 = a.cpu_s();
            long attached_kb = a.rss_kb();
            double remove_s = add_s < 0 ? -1 : a.run(subifs, false, &err);
            if (remove_s < 0) {
                state.SkipWithError(err.c_str());
                return;
            }
            a.settle(); // the trim after the last batch is part of the removal's cost
            add_cpu_s += cpu1 - cpu0;
            remove_cpu_s += a.cpu_s() - cpu1;
            wall_s += add_s + remove_s;
            last_kb = a.rss_kb();
            worst_kb = std::max(worst_kb, last_kb);
            long anon_kb = a.rss_kb("RssAnon");
            keep_smaps(std::to_string(c + 1));
            heap_use h = heap_kb();
            last_own_kb = anon_kb - h.history_kb - h.card_kb;
            std::printf(
                "cycle %d: RSS attached %ld kB, after detach %ld kB (%+.1f%% of idle; "
                "anonymous %ld kB, %+.1f%%; files %ld kB; heap live %ld kB, free %ld "
                "kB; stand-ins' histories %ld kB, card index %ld kB, own anonymous %ld "
                "kB, %+.1f%%)\n",
                c + 1, attached_kb, last_kb, 100.0 * double(last_kb - idle_kb) / double(idle_kb),
                anon_kb, 100.0 * double(anon_kb - idle_anon_kb) / double(idle_anon_kb),
                a.rss_kb("RssFile"), h.live_kb, h.free_kb, h.history_kb, h.card_kb, last_own_kb,
                100.0 * double(last_own_kb - idle_own_kb) / double(idle_own_kb));
        }
        std::fflush(stdout);
        state.SetIterationTime(wall_s);
    }
    state.counters["idle_kB"] = double(idle_kb);
    state.counters["detached_kB_last"] = double(last_kb);
    state.counters["detached_kB_max"] = double(worst_kb);
    state.counters["detached_own_anon_kB_last"] = double(last_own_kb);
    state.counters["cpu_us_per_attach"] = add_cpu_s * 1e6 / (subifs * CYCLES);
    state.counters["cpu_us_per_removal"] = remove_cpu_s * 1e6 / (subifs * CYCLES);
}
BENCHMARK(BM_AttachDetachCycles)
    ->Arg(1000)
    ->Arg(4000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
