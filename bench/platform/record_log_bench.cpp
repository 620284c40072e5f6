// Cost of the platform's persistent logs that the simulated line card and the checkpoint tables
// keep: a change appended (a record log put of a traffic-manager-node-sized record) in a log that
// holds N records, and the open of that log at a restart (reading and indexing every record), per
// record. The counters also give the log's bytes per record.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "platform/runtime/append_map.h"
#include "platform/runtime/record_log.h"
#include "platform/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace
{

constexpr size_t VALUE_BYTES = 120; // about a traffic-manager node's stored record

std::string key_of(uint64_t i)
{
    char k[16];
    int n = std::snprintf(k, sizeof(k), "n%08llx", static_cast<unsigned long long>(i));
    return std::string(k, size_t(n));
}

// Points the runtime at `dir` and fills a fresh log there with state.range(0) records; false
// (the benchmark marked skipped) when it cannot.
bool fill(benchmark::State &state, const e2e::temp_dir &dir, plat::record_log &log)
{
    plat::set_runtime_dir(dir.path());
    std::string err;
    std::string value(VALUE_BYTES, 'v');
    bool ok = log.open("bench", &err);
    for (uint64_t i = 0; ok && i < uint64_t(state.range(0)); i++)
        ok = log.put(key_of(i), value);
    if (!ok)
        state.SkipWithError("cannot fill the log");
    return ok;
}

void BM_RecordLogPut(benchmark::State &state)
{
    e2e::temp_dir dir("bench-record-log");
    auto n = uint64_t(state.range(0));
    plat::record_log log;
    if (!fill(state, dir, log))
        return;
    std::string value(VALUE_BYTES, 'w');
    uint64_t i = 0;
    for (auto _ : state)
        log.put(key_of(i++ % n), value);
    state.counters["log_bytes_per_record"] = double(log.file_bytes()) / double(n);
}
BENCHMARK(BM_RecordLogPut)->Arg(1 << 10)->Arg(1 << 18);

void BM_RecordLogOpen(benchmark::State &state)
{
    e2e::temp_dir dir("bench-record-log");
    if (plat::record_log written; !fill(state, dir, written))
        return; // the log is written and closed: each iteration opens it as a restart does
    auto n = uint64_t(state.range(0));
    for (auto _ : state) {
        plat::record_log log;
        std::string err;
        if (!log.open("bench", &err) || log.size() != n) {
            state.SkipWithError("cannot open the log");
            return;
        }
    }
    state.counters["records"] = double(n);
    state.counters["ns_per_record"] = benchmark::Counter(
        double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecordLogOpen)->Arg(1 << 10)->Arg(1 << 18)->Unit(benchmark::kMillisecond);

// One append of state.range(0) bytes (a checkpoint entry of an interface record is about 400)
// to a log file written through its shared mapping: the copy, and the pages it reaches first.
// The file starts again empty every 16 MB.
void BM_AppendMapAppend(benchmark::State &state)
{
    e2e::temp_dir dir("bench-append-map");
    std::string path = dir.path() + "/log";
    std::string entry(size_t(state.range(0)), 'e');
    plat::append_map file;
    auto reopen = [&] {
        file.close();
        std::fclose(std::fopen(path.c_str(), "w"));
        return file.open(path) && file.set_end(0);
    };
    if (!reopen()) {
        state.SkipWithError("cannot open the file");
        return;
    }
    for (auto _ : state) {
        if (file.size() + entry.size() > (16u << 20)) {
            state.PauseTiming();
            bool ok = reopen();
            state.ResumeTiming();
            if (!ok) {
                state.SkipWithError("cannot open the file");
                return;
            }
        }
        file.append(entry.data(), entry.size());
    }
}
BENCHMARK(BM_AppendMapAppend)->Arg(400);

} // namespace

BENCHMARK_MAIN();
