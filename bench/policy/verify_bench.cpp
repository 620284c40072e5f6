// Speed of policy verification: the verification through the policy client library with the
// agent's four checks, and the per-class admission walk the resolver makes, over an eight-class
// two-level policy and a 1024-class three-level one. Reports the cost per class and the heap
// allocations per verification (expected: none).
#include <benchmark/benchmark.h>

#include "tests/support/temp_dir.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "agent/policy/qos_ea_verify.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/qos_client/plwkr_compiled.h"
#include "platform/qos_engine/qos_engine.h"
#include "platform/runtime/runtime.h"

// Every heap allocation of the process is counted, so a verification that allocates shows.
static std::atomic<uint64_t> heap_allocs{0};

void *operator new(size_t n)
{
    heap_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// GCC takes the replaced pair for a mismatch when it inlines them; they do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop

namespace
{

// top (1 class) > mid (31) > low (32 each): 1 + 31 + 992 = 1024 classes.
// small-parent (1 class) > small-child (7): 8 classes.
qc::json bench_config()
{
    qc::json cmaps = qc::json::object();
    for (int i = 1; i < 32; i++)
        cmaps[std::string("q").append(std::to_string(i))] = {
            {"match", {std::string("qos-group ").append(std::to_string(i))}}};
    auto level = [](int classes, std::vector<std::string> actions, const char *child) {
        qc::json list = qc::json::array();
        for (int i = 1; i <= classes; i++) {
            qc::json a = qc::json::array();
            for (const std::string &s : actions)
                a.push_back(s);
            if (child != nullptr)
                a.push_back(std::string("service-policy ").append(child));
            list.push_back({{"class", i < classes ? std::string("q").append(std::to_string(i))
                                                  : "class-default"},
                            {"actions", a}});
        }
        return qc::json{{"classes", list}};
    };
    qc::json pmaps = {
        {"top", level(1, {"shape average 8 gbps"}, "mid")},
        {"mid", level(31, {"shape average 200 mbps", "bandwidth remaining ratio 2"}, "low")},
        {"low",
         level(32, {"bandwidth 1 percent", "set dscp 10", "random-detect dscp 10 5 ms 10 ms"},
               nullptr)},
        {"small-parent", level(1, {"shape average 1 gbps"}, "small-child")},
        {"small-child",
         level(7, {"bandwidth remaining 10 percent", "police rate 10 percent", "set dscp 12"},
               nullptr)},
    };
    return {{"class_maps", cmaps}, {"policy_maps", pmaps}};
}

// A scratch runtime directory for the engine's card queries, removed at exit.
struct scratch_runtime {
    std::string dir;
    scratch_runtime()
    {
        dir = e2e::make_temp_dir("bench");
        plat::set_runtime_dir(dir);
        qos_engine_set_type(3);
    }
    ~scratch_runtime()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

std::shared_ptr<compiled_policy> compile(benchmark::State &state, const char *name)
{
    static scratch_runtime runtime;
    qc::config cfg;
    std::string err;
    if (!qc::parse_config(bench_config(), "bench", &cfg, &err)) {
        state.SkipWithError(err.c_str());
        return nullptr;
    }
    return plwkr_compile(cfg, name, 1);
}

void report(benchmark::State &state, uint32_t classes, uint64_t allocs)
{
    state.SetItemsProcessed(int64_t(state.iterations()) * classes);
    state.counters["classes"] = classes;
    state.counters["allocs_per_verification"] =
        benchmark::Counter(double(allocs), benchmark::Counter::kAvgIterations);
}

void BM_VerifyPolicy(benchmark::State &state, const char *name)
{
    std::shared_ptr<compiled_policy> policy = compile(state, name);
    if (!policy)
        return;
    void *top = const_cast<plwkr_level *>(policy->top);
    qos_ea_init_data_hdr hdr{};
    hdr.intf_type = 30;
    std::strcpy(hdr.policy_name, name);
    qos_target target = {0, 0, 0x1000, 1, {}};
    uint64_t allocs = 0;
    for (auto _ : state) {
        uint64_t before = heap_allocs.load(std::memory_order_relaxed);
        qos_ea_verify_ctx ctx{};
        ctx.init_data = &hdr;
        ctx.main_intf = 1;
        ctx.mapped_ift = TSR_PM_MAPPED_IFT_MAIN;
        uint32_t rc = qos_ea_verify_policy(top, &ctx, 1, &target, 10000000, 0, 0, nullptr);
        if (rc != 0) {
            state.SkipWithError("verification refused the policy");
            return;
        }
        allocs += heap_allocs.load(std::memory_order_relaxed) - before;
    }
    report(state, plwkr_pmap_get_total_num_classes2(top, 0), allocs);
}
BENCHMARK_CAPTURE(BM_VerifyPolicy, classes_1024_levels_3, "top")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VerifyPolicy, classes_8_levels_2, "small-parent");

struct admission_walk {
    qos_ea_verify_info info;
    char err[256];
};

uint32_t admit_class(const walk_stack_entry *stack, uint32_t depth, void *arg)
{
    auto *w = static_cast<admission_walk *>(arg);
    uint32_t flow_key = 0, shared = 0;
    return qos_ea_verify_add_class(stack, depth, PLWKR_FLAG_AGENT_WALK, &w->info, w->err, &flow_key,
                                   &shared);
}

void BM_AdmitClasses(benchmark::State &state, const char *name)
{
    std::shared_ptr<compiled_policy> policy = compile(state, name);
    if (!policy)
        return;
    const void *top = policy->top;
    admission_walk w{};
    uint64_t allocs = 0;
    for (auto _ : state) {
        uint64_t before = heap_allocs.load(std::memory_order_relaxed);
        w.info = {};
        w.info.dir = 1;
        w.info.levels = uint8_t(plwkr_pmap_get_max_hierarchy2(top, PLWKR_FLAG_AGENT_WALK));
        uint32_t rc = plwkr_policy_map_do_for_all_classes2(top, nullptr, admit_class, nullptr,
                                                           nullptr, &w, PLWKR_FLAG_AGENT_WALK);
        if (rc != 0) {
            state.SkipWithError(w.err);
            return;
        }
        allocs += heap_allocs.load(std::memory_order_relaxed) - before;
    }
    report(state, plwkr_pmap_get_total_num_classes2(top, 0), allocs);
}
BENCHMARK_CAPTURE(BM_AdmitClasses, classes_1024_levels_3, "top")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AdmitClasses, classes_8_levels_2, "small-parent");

} // namespace
