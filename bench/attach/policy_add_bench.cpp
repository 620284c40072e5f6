// Cost of attaching and detaching one 8-class two-level policy on one interface record, with
// every model of the line card in memory: the record made and resolved, stored, walked, compiled
// in the key manager, programmed into the traffic manager and the hash service, checkpointed and
// given its statistics-id map; then taken away again (client policy, store, hardware,
// checkpoints, memory). Also the memory one attached record holds: the process heap grown by
// one attach (stores, models, statistics map, checkpoint service) plus its class records, which
// come from the class pool's chunk allocated once.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <string>

#include "bench/attach/bench_card.h"

namespace
{

using namespace attach_test;
using attach_bench::bench_card;

void BM_PolicyAddRemove(benchmark::State &state)
{
    bench_card b;
    if (!b.ok) {
        state.SkipWithError(b.err.c_str());
        return;
    }
    uint32_t classes = 0;
    for (auto _ : state) {
        if_qos *r = nullptr;
        if (b.card.attach("two-level", &r) != QOS_EA_OK) {
            state.SkipWithError("attach failed");
            break;
        }
        classes = r->num_classes;
        if (attach_card::undo(r) != QOS_EA_OK) {
            state.SkipWithError("removal failed");
            break;
        }
    }
    state.counters["classes"] = classes;
    state.counters["attachments_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PolicyAddRemove)->Unit(benchmark::kMicrosecond);

// Heap held by one attached record: measured around the attach after a first attach and removal
// created what every later attach reuses (contexts, tables, pool chunk).
void BM_MemoryPerAttachedRecord(benchmark::State &state)
{
    bench_card b;
    if (!b.ok) {
        state.SkipWithError(b.err.c_str());
        return;
    }
    if_qos *r = nullptr;
    if (b.card.attach("two-level", &r) != QOS_EA_OK || attach_card::undo(r) != QOS_EA_OK) {
        state.SkipWithError("warm-up attach failed");
        return;
    }
    double heap = 0, class_records = 0;
    for (auto _ : state) {
        size_t before = mallinfo2().uordblks;
        if (b.card.attach("two-level", &r) != QOS_EA_OK) {
            state.SkipWithError("attach failed");
            break;
        }
        size_t after = mallinfo2().uordblks;
        heap = double(after) - double(before);
        class_records = double(r->num_classes) * double(sizeof(class_info));
        state.PauseTiming();
        (void)attach_card::undo(r);
        state.ResumeTiming();
    }
    state.counters["heap_bytes"] = heap;
    state.counters["class_record_bytes"] = class_records;
    state.counters["bytes_per_record"] = heap + class_records;
}
BENCHMARK(BM_MemoryPerAttachedRecord)->Unit(benchmark::kMicrosecond)->Iterations(50);

} // namespace
