// Memory of a running korvane under repeated work: N sub-interfaces carry the two-level policy
// (card_gen.h, its child sharing by guaranteed percentages) and the driver either edits the child
// policy again and again (class c1's bandwidth 25 and 30 percent, alternating) or attaches and
// detaches one more sub-interface again and again; or (BM_EditMemoryOfPart) only a few of the N
// hold the edited policy and the rest an untouched copy of it. Every tenth of the run (every 1,000
// of 10,000) it prints the agent's heap in use (the allocator's figure, from the "heap" control
// command), what of it the stand-in services' bounded histories hold, and the agent's resident set,
// each read once the agent is idle and has made any trim asked for (a detach asks for one, an
// edit does not: the edit figures hold what the edits left). Counters: the heap's growth from the
// first print to the last, in percent and in bytes per operation, and the RSS's.
//
// The edit run also prints the heap before and after the first counter read of one interface
// (a statistics read allocates its reply buffers on first use).
//
// Arguments: sub-interfaces, operations (KORV_BENCH_MEMORY_OPS=N runs N operations in every case
// instead). The agent is a separate process: time is wall time.
// KORV_BENCH_AGENT_WRAP runs the agent under a wrapper (agent_proc.h): a script that runs another
// build of korvane measures that one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/attach/agent_proc.h"

namespace
{

using bench_agent::agent;
using plat::json;

// The child policy with class c1 guaranteed `percent` of the parent's rate, and the classes that
// share the excess by ratio guaranteed 10 percent each instead (a level does not take both).
json child(int percent)
{
    json c = card_gen::config()["policy_maps"]["child"];
    for (json &cls : c["classes"]) {
        if (cls["class"] == "c1")
            cls["actions"] = {"bandwidth " + std::to_string(percent) + " percent"};
        else if (cls["actions"][0].get<std::string>().rfind("bandwidth remaining", 0) == 0)
            cls["actions"] = {"bandwidth 10 percent"};
    }
    return c;
}

json config_with(int percent)
{
    json cfg = card_gen::config();
    cfg["policy_maps"]["child"] = child(percent);
    return cfg;
}

// The case's operations, or KORV_BENCH_MEMORY_OPS when it is set (a longer or shorter run).
long operations(const benchmark::State &state)
{
    const char *ops = std::getenv("KORV_BENCH_MEMORY_OPS");
    return ops && std::atol(ops) > 0 ? std::atol(ops) : long(state.range(1));
}

struct memory {
    double heap_mb, history_mb, rss_mb, anon_mb;
    long attached; // downloads of the two-level policy: what the agent still carries
};

memory read_memory(agent &a)
{
    a.settle();
    json h = a.request({{"cmd", "heap"}});
    return {
        double(h.value("in_use_bytes", 0L)) / 1e6, double(h.value("history_bytes", 0L)) / 1e6,
        double(a.rss_kb()) / 1e3, double(a.rss_kb("RssAnon")) / 1e3,
        a.request({{"cmd", "policy_map_show"}, {"name", "two-level"}})["items"]["two-level"].value(
            "attached", -1L)};
}

void print_memory(const char *what, long done, const memory &m)
{
    std::printf("  %-6s %6ld: heap in use %7.2f MB (stand-ins' histories %4.2f MB), RSS %7.2f MB "
                "(anonymous %7.2f MB), %ld attached\n",
                what, done, m.heap_mb, m.history_mb, m.rss_mb, m.anon_mb, m.attached);
    std::fflush(stdout);
}

// Runs `ops` operations (`op(i)` does the i-th and answers false with *err on failure), printing
// the memory every tenth; sets the growth counters from the first print to the last.
template <typename Op>
bool measure(benchmark::State &state, agent &a, const char *what, long ops, Op op)
{
    const long step = std::max(1L, ops / 10);
    memory first{}, last{};
    print_memory(what, 0, read_memory(a));
    auto t0 = bench_agent::clock_type::now();
    for (long i = 0; i < ops; i++) {
        std::string err;
        if (!op(i, &err)) {
            state.SkipWithError((std::string(what) + " " + std::to_string(i) + ": " + err).c_str());
            return false;
        }
        if ((i + 1) % step == 0) {
            last = read_memory(a);
            if (i + 1 == step)
                first = last;
            print_memory(what, i + 1, last);
        }
    }
    state.SetIterationTime(
        std::chrono::duration<double>(bench_agent::clock_type::now() - t0).count());
    double grown = last.heap_mb - first.heap_mb;
    state.counters["heap_first_MB"] = first.heap_mb;
    state.counters["heap_last_MB"] = last.heap_mb;
    state.counters["heap_growth_pct"] = first.heap_mb > 0 ? 100 * grown / first.heap_mb : 0;
    state.counters["heap_bytes_per_op"] = ops > step ? grown * 1e6 / double(ops - step) : 0;
    state.counters["rss_growth_MB"] = last.rss_mb - first.rss_mb;
    return true;
}

// Edits of the child policy on a card of `subifs` attached sub-interfaces, of which [0, `edited`)
// hold the edited policy ("two-level") and the rest "other", a copy of it under other names that
// the edits do not touch.
void edit_memory(benchmark::State &state, uint32_t subifs, uint32_t edited)
{
    long edits = operations(state);
    json cfg = config_with(30);
    if (edited < subifs) {
        cfg["policy_maps"]["other-child"] = card_gen::config()["policy_maps"]["child"];
        json other = cfg["policy_maps"]["two-level"];
        other["classes"][0]["actions"][1] = "service-policy other-child";
        cfg["policy_maps"]["other"] = other;
    }
    for (auto _ : state) {
        agent a(subifs, cfg);
        std::string err;
        if (!a.start(&err) || a.run(0, edited, true, &err) < 0 ||
            (edited < subifs && a.run(edited, subifs - edited, true, &err, "other") < 0)) {
            state.SkipWithError(err.c_str());
            return;
        }
        std::printf("edits of the child policy, attached to %u of %u sub-interfaces:\n", edited,
                    subifs);
        memory before = read_memory(a);
        json read = {{"cmd", "stats_show"}, {"ifh", card_gen::subif_ifh(0)}, {"dir", 1}};
        if (a.request(read)["ok"] != true) {
            state.SkipWithError("stats_show refused");
            return;
        }
        memory after = read_memory(a);
        std::printf("  first counter read: heap in use %.2f MB -> %.2f MB, RSS %.2f MB -> %.2f "
                    "MB\n",
                    before.heap_mb, after.heap_mb, before.rss_mb, after.rss_mb);
        state.counters["first_read_heap_MB"] = after.heap_mb - before.heap_mb;
        auto edit = [&](long i, std::string *why) {
            json ans = a.request(
                {{"cmd", "policy_map_set"}, {"name", "child"}, {"def", child(i % 2 ? 30 : 25)}});
            if (ans["ok"] == true)
                return true;
            *why = ans.dump().substr(0, 300);
            return false;
        };
        if (!measure(state, a, "edits", edits, edit))
            return;
    }
}

// Every sub-interface holds the edited policy: an edit changes all of them.
void BM_EditMemory(benchmark::State &state)
{
    auto subifs = uint32_t(state.range(0));
    edit_memory(state, subifs, subifs);
}

// Arguments: sub-interfaces, operations, sub-interfaces holding the edited policy. An edit
// changes only those, so a long run fits on a large card, and whatever grows with the card
// (tables, indexes and caches the whole card shares) rather than with the edited interfaces
// shows in its heap.
void BM_EditMemoryOfPart(benchmark::State &state)
{
    edit_memory(state, uint32_t(state.range(0)), uint32_t(state.range(2)));
}

void BM_AttachDetachMemory(benchmark::State &state)
{
    auto subifs = uint32_t(state.range(0));
    long cycles = operations(state);
    for (auto _ : state) {
        // Sub-interfaces [0, subifs) stay attached; sub-interface `subifs` comes and goes.
        agent a(subifs + 1);
        std::string err;
        if (!a.start_attached(subifs, &err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        std::printf("attach/detach cycles beside %u attached sub-interfaces:\n", subifs);
        auto cycle = [&](long, std::string *why) {
            return a.run(subifs, 1, true, why) >= 0 && a.run(subifs, 1, false, why) >= 0;
        };
        if (!measure(state, a, "cycles", cycles, cycle))
            return;
    }
}

// An edit of the child policy over 4,000 sub-interfaces takes one to two seconds and a cycle
// beside them about a tenth of one: that card gets a hundred edits and 2,000 cycles, every tenth
// printed (KORV_BENCH_MEMORY_OPS for more).
BENCHMARK(BM_EditMemory)
    ->Args({20, 10000})
    ->Args({4000, 100})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_EditMemoryOfPart)
    ->Args({4000, 10000, 20})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_AttachDetachMemory)
    ->Args({20, 10000})
    ->Args({4000, 2000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
