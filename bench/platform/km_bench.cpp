// Cost of the key manager's TCAM as it fills: one interface's 8-class policy attached and
// detached again, and the lookups the agent makes per interface (attached?, micro-IDB info,
// micro-IDB reference count), in TCAMs of 1k to 64k attachments. A flat figure across the
// sizes shows that neither the lookups nor the log's writes depend on the number held.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/km/km.h"
#include "platform/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace
{

constexpr uint32_t LEAF = 8;
constexpr uint32_t CHIPS = 4;

// A fresh runtime directory whose TCAM holds `size` attachments of one 8-class policy map,
// spread over four chips and both directions (ifh 0x1000 + n).
struct filled_tcam {
    e2e::temp_dir dir{"bench-km"};
    void *ctx = nullptr;
    std::vector<uint8_t> results = std::vector<uint8_t>(LEAF * KM_TCAM_RESULT_SIZE, 0x5a);
    explicit filled_tcam(uint32_t size)
    {
        plat::set_runtime_dir(dir.path());
        km_forget_all();
        for (uint32_t i = 0; i <= LEAF; i++) {
            km_class_record rec;
            std::memset(&rec, 0, sizeof(rec));
            std::strcpy(rec.policy_name, "bench");
            rec.leaf = i > 0 ? 1 : 0;
            rec.km_match_type[0] = 5;
            km_add_class(&rec);
        }
        km_compile_policy_map("bench", 0);
        ctx = km_get_context("bench");
        for (uint32_t n = 0; n < size; n++)
            km_cm_program_policy(0x1000 + n, 0, n % CHIPS, (n / CHIPS) % 2, ctx, results.data());
    }
    ~filled_tcam() { km_forget_all(); }
};

void BM_KmAttachDetachEightClasses(benchmark::State &state)
{
    uint32_t size = uint32_t(state.range(0));
    filled_tcam tcam(size);
    for (auto _ : state) {
        if (km_cm_program_policy(0x900000, 0x77, 1, 1, tcam.ctx, tcam.results.data()) != 0 ||
            km_cm_remove_policy(0x900000, 0x77, 1, 1, tcam.ctx) != 0) {
            state.SkipWithError("key-manager call failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_KmAttachDetachEightClasses)->Arg(1 << 10)->Arg(1 << 13)->Arg(1 << 16);

void BM_KmPerInterfaceLookups(benchmark::State &state)
{
    uint32_t size = uint32_t(state.range(0));
    filled_tcam tcam(size);
    uint32_t n = 0;
    km_uidb_info info;
    for (auto _ : state) {
        uint32_t chip = n % CHIPS, egress = (n / CHIPS) % 2;
        benchmark::DoNotOptimize(km_cm_is_policy_attached(0x1000 + n, 0, chip, egress, tcam.ctx));
        benchmark::DoNotOptimize(
            km_cm_get_policy_uidb_info_v2(0x1000 + n, tcam.ctx, egress, uint8_t(chip), &info));
        benchmark::DoNotOptimize(km_get_ul_ifh_refcount(chip, 0x1000 + n, 0, egress, "bench"));
        n = (n * 7919 + 1) % size;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_KmPerInterfaceLookups)->Arg(1 << 10)->Arg(1 << 13)->Arg(1 << 16);

} // namespace

BENCHMARK_MAIN();
