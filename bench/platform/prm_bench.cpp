// Cost of the resource manager's hash service as the table grows: one interface's 8 entries
// added and deleted again, and one lookup, in tables of 1k to 256k entries. A flat figure across
// the sizes shows that neither the lookups nor the log's writes depend on the table's size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/prm/prm_hash.h"
#include "platform/uidb/srv_notify.h"
#include "tests/support/temp_dir.h"

namespace
{

rvp_prm_srh_t *const HDL = reinterpret_cast<rvp_prm_srh_t *>(0x10);

prm_srh_qos_intf_entry entry_of(uint64_t n)
{
    prm_srh_qos_intf_entry e;
    std::memset(&e, 0, sizeof(e));
    e.key_size = PRM_HASH_KEY_BYTES;
    std::memcpy(e.key, &n, sizeof(n));
    e.result_kind = PRM_HASH_KIND_RESULT;
    e.result_size = PRM_HASH_RESULT_BYTES;
    std::memset(e.result, int(n & 0xff), PRM_HASH_RESULT_BYTES);
    return e;
}

// A fresh runtime directory with a table of `size` entries (keys 0 .. size - 1).
struct filled_table {
    e2e::temp_dir dir{"bench-prm"};
    explicit filled_table(uint64_t size)
    {
        plat::set_runtime_dir(dir.path());
        plat::srv_set_up("prm", true);
        prm_hash_reload();
        std::vector<prm_srh_qos_intf_entry> batch;
        for (uint64_t n = 0; n < size; n++) {
            batch.push_back(entry_of(n));
            if (batch.size() == PRM_HASH_MAX_BATCH || n + 1 == size) {
                rvp_prm_srh_qos_intf_add(HDL, batch.data(), uint32_t(batch.size()));
                batch.clear();
            }
        }
    }
};

void BM_HashAddDeleteEightEntries(benchmark::State &state)
{
    uint64_t size = uint64_t(state.range(0));
    filled_table table(size);
    std::vector<prm_srh_qos_intf_entry> policy;
    for (uint64_t n = 0; n < 8; n++)
        policy.push_back(entry_of(size + n));
    for (auto _ : state) {
        if (rvp_prm_srh_qos_intf_add(HDL, policy.data(), 8) != 0 ||
            rvp_prm_srh_qos_intf_del(HDL, policy.data(), 8) != 0) {
            state.SkipWithError("hash call failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 8);
    state.counters["log_bytes_per_entry"] =
        double(std::filesystem::file_size(plat::runtime_path("prm_hash.log"))) / double(size);
}
BENCHMARK(BM_HashAddDeleteEightEntries)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 18);

void BM_HashFind(benchmark::State &state)
{
    uint64_t size = uint64_t(state.range(0));
    filled_table table(size);
    prm_hash_entry out;
    uint64_t n = 0;
    for (auto _ : state) {
        uint8_t key[PRM_HASH_KEY_BYTES];
        std::memcpy(key, &n, sizeof(key));
        benchmark::DoNotOptimize(prm_hash_find(0, key, &out));
        n = (n * 7919 + 1) % size;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_HashFind)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 18);

} // namespace

BENCHMARK_MAIN();
