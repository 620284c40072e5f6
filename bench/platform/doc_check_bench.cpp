// Cost of the start-up check of the runtime directory's documents (plat::doc_check): card.json
// and config.json read, parsed and checked field by field, as a restart finds them with 24k
// attachments.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench/attach/card_gen.h"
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
    }
    state.counters["per_attachment"] = benchmark::Counter(
        double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DocCheckAtStart)->Arg(24000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
