// Cost of the start-up check of the runtime directory's documents (plat::doc_check): card.json
// and config.json read, parsed and checked field by field, as a restart finds them with 24k
// attachments; and their parse alone, by the platform's reader and by the JSON library.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench/attach/card_gen.h"
#include "platform/runtime/card_index.h"
#include "platform/runtime/json_read.h"
#include "platform/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace
{

// The documents read and checked at every start-up (doc_check), as a restart finds them with N
// attachments: a card of N sub-interfaces and a config that lists every attachment.
void BM_DocCheckAtStart(benchmark::State &state)
{
    e2e::temp_dir dir("bench-doc-check");
    auto n = uint32_t(state.range(0));
    plat::set_runtime_dir(dir.path());
    plat::json config = card_gen::config();
    config["attachments"] = card_gen::records(0, n, true);
    std::ofstream(dir.path() + "/card.json") << card_gen::card(n).dump();
    std::ofstream(dir.path() + "/config.json") << config.dump();
    for (auto _ : state) {
        std::string err;
        if (!plat::doc_check("card", &err) || !plat::doc_check("config", &err)) {
            state.SkipWithError(err.c_str());
            break;
        }
        // A start-up finds no document in memory: the last ones are freed outside the timing.
        state.PauseTiming();
        plat::doc_reload("card");
        plat::doc_reload("config");
        state.ResumeTiming();
    }
    state.counters["per_attachment"] = benchmark::Counter(
        double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DocCheckAtStart)->Arg(24000)->Unit(benchmark::kMillisecond);

// The card's handle index built again from the card in memory, as the first interface query
// after an idle trim (which gives the index back) builds it: a card of N sub-interfaces.
void BM_CardIndexRebuild(benchmark::State &state)
{
    e2e::temp_dir dir("bench-card-index");
    auto n = uint32_t(state.range(0));
    plat::set_runtime_dir(dir.path());
    plat::json card = card_gen::card(n);
    uint32_t ifh = card["interfaces"].back()["ifh"].get<uint32_t>();
    plat::doc_save("card", card);
    for (auto _ : state) {
        plat::card_index_release();
        benchmark::DoNotOptimize(plat::card_entry_ref("interfaces", ifh));
    }
    state.counters["index_kB"] = double(plat::card_index_bytes()) / 1000;
}
BENCHMARK(BM_CardIndexRebuild)->Arg(4000)->Arg(24000)->Unit(benchmark::kMillisecond);

// The parse of both documents' texts at N attachments: arg 1 the platform's reader
// (plat::json_read_document), arg 0 the JSON library's parser it stands in for.
void BM_DocParse(benchmark::State &state)
{
    auto n = uint32_t(state.range(0));
    bool reader = state.range(1) != 0;
    plat::json config = card_gen::config();
    config["attachments"] = card_gen::records(0, n, true);
    std::string texts[] = {card_gen::card(n).dump(), config.dump()};
    // The values are freed outside the timing: a start-up keeps them.
    plat::json values[2];
    for (auto _ : state) {
        for (int i = 0; i < 2; i++)
            values[i] = reader ? plat::json_read_document(texts[i], false)
                               : plat::json::parse(texts[i], nullptr, false, true);
        benchmark::DoNotOptimize(values);
        state.PauseTiming();
        values[0] = values[1] = nullptr;
        state.ResumeTiming();
    }
    state.counters["bytes"] = double(texts[0].size() + texts[1].size());
}
BENCHMARK(BM_DocParse)
    ->ArgsProduct({{24000}, {0, 1}})
    ->ArgNames({"attachments", "reader"})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
