// Cost of the micro-IDB feature store as it fills: one interface's ten features set and cleared
// (a single request each), a full batch of 1365 interfaces set and cleared, and one word read,
// in stores holding the words of 1k to 64k interfaces. A flat figure across the sizes shows
// that neither the lookups nor the log's writes depend on the number of words held. And what a
// restart spends on the store: its log read again with the words of 24k interfaces, and the
// heap blocks the filled store holds per word.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/uidb/srv_notify.h"
#include "platform/uidb/uidb_feature.h"
#include "tests/support/temp_dir.h"

namespace
{

rvp_uidb_conn_t *const CONN = reinterpret_cast<rvp_uidb_conn_t *>(0x10);

constexpr uint32_t features[10] = {
    QOS_UIDB_FEATURE_FORMAT,     QOS_UIDB_FEATURE_ID,         QOS_UIDB_FEATURE_INHERITANCE,
    QOS_UIDB_FEATURE_AGG_POLICY, QOS_UIDB_FEATURE_UIDB_INDEX, QOS_UIDB_FEATURE_QOS_PRESENT_GRP,
    QOS_UIDB_FEATURE_KEY_OPT,    QOS_UIDB_FEATURE_L2_KEY_OPT, QOS_UIDB_FEATURE_L2_KEY_VLAN_ONLY,
    QOS_UIDB_FEATURE_ENABLE};

// A batch of `n` interfaces from `first_ifh`, each with the ten features set (on) or cleared.
std::vector<uint64_t> make_batch(uint32_t first_ifh, uint32_t n, bool on)
{
    std::vector<uint64_t> buf((uidb_feature_batch_bytes(n * 10) + 7) / 8);
    auto *b = reinterpret_cast<uidb_feature_batch *>(buf.data());
    b->count = n * 10;
    b->entries_bytes = uint32_t(n * 10 * sizeof(uidb_batch_entry));
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t f = 0; f < 10; f++)
            b->entries[i * 10 + f] = {first_ifh + i, 0, 1, 0, features[f], on ? 1u : 0u, 0};
    return buf;
}

std::vector<uint64_t> make_single(uint32_t ifh, bool on)
{
    std::vector<uint64_t> buf((uidb_feature_req_bytes(10) + 7) / 8);
    auto *r = reinterpret_cast<uidb_feature_req *>(buf.data());
    r->ifh = ifh;
    r->count = 10;
    r->entries_bytes = 10 * sizeof(uidb_feature_entry);
    for (uint32_t f = 0; f < 10; f++)
        r->entries[f] = {1, 0, features[f], on ? 1u : 0u, 0};
    return buf;
}

// A fresh runtime directory whose store holds the words of `size` interfaces (ifh 0x100000 + n).
struct filled_store {
    e2e::temp_dir dir{"bench-uidb"};
    explicit filled_store(uint32_t size)
    {
        plat::set_runtime_dir(dir.path());
        plat::srv_set_up("uidb", true);
        for (uint32_t first = 0; first < size; first += RVP_UIDB_BATCH_MAX_IFS) {
            uint32_t n = std::min(RVP_UIDB_BATCH_MAX_IFS, size - first);
            std::vector<uint64_t> b = make_batch(0x100000 + first, n, true);
            rvp_uidb_set_feature_batch(CONN, reinterpret_cast<uidb_feature_batch *>(b.data()));
        }
    }
};

void BM_UidbSetAndClearOneInterface(benchmark::State &state)
{
    filled_store store(uint32_t(state.range(0)));
    std::vector<uint64_t> on = make_single(0x900000, true), off = make_single(0x900000, false);
    for (auto _ : state) {
        if (rvp_uidb_set_feature(CONN, reinterpret_cast<uidb_feature_req *>(on.data())) != 0 ||
            rvp_uidb_set_feature(CONN, reinterpret_cast<uidb_feature_req *>(off.data())) != 0) {
            state.SkipWithError("set call failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_UidbSetAndClearOneInterface)->Arg(1 << 10)->Arg(1 << 13)->Arg(1 << 16);

void BM_UidbSetAndClearFullBatch(benchmark::State &state)
{
    filled_store store(uint32_t(state.range(0)));
    std::vector<uint64_t> on = make_batch(0x900000, RVP_UIDB_BATCH_MAX_IFS, true);
    std::vector<uint64_t> off = make_batch(0x900000, RVP_UIDB_BATCH_MAX_IFS, false);
    for (auto _ : state) {
        if (rvp_uidb_set_feature_batch(CONN, reinterpret_cast<uidb_feature_batch *>(on.data())) !=
                0 ||
            rvp_uidb_set_feature_batch(CONN, reinterpret_cast<uidb_feature_batch *>(off.data())) !=
                0) {
            state.SkipWithError("batch call failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * RVP_UIDB_BATCH_MAX_IFS);
}
BENCHMARK(BM_UidbSetAndClearFullBatch)
    ->Arg(1 << 10)
    ->Arg(1 << 13)
    ->Arg(1 << 16)
    ->Unit(benchmark::kMillisecond);

void BM_UidbWordRead(benchmark::State &state)
{
    uint32_t size = uint32_t(state.range(0));
    filled_store store(size);
    uint32_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(plat::uidb_word_get(0x100000 + n, 1, 0, QOS_UIDB_FEATURE_ID));
        n = (n + 7919) % size;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_UidbWordRead)->Arg(1 << 10)->Arg(1 << 13)->Arg(1 << 16);

void BM_UidbReload(benchmark::State &state)
{
    uint32_t size = uint32_t(state.range(0));
    // The filled store's blocks on the heap, counted from an empty store: the log's copies of
    // the records when it held them (the words' table is one large block apart from them).
    plat::uidb_reload();
    size_t heap_before = mallinfo2().uordblks;
    filled_store store(size);
    double words = double(size) * 10;
    double heap_per_word = double(mallinfo2().uordblks - heap_before) / words;
    for (auto _ : state) {
        plat::uidb_reload();
        if (plat::uidb_word_get(0x100000, 1, 0, QOS_UIDB_FEATURE_ID) != 1) {
            state.SkipWithError("the words did not come back");
            break;
        }
    }
    state.counters["ns_per_word"] = benchmark::Counter(
        words, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["heap_B_per_word"] = heap_per_word;
}
BENCHMARK(BM_UidbReload)->Arg(24000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
