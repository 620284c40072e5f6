// Cost of the policy walker on every attach: a walk over a 1024-class, 4-level policy and over an
// 8-class two-level policy, reading each class's actions and resolving its policer's rates to
// kbps and bytes, with the allocations made during the walk counted (operator new).
#include <benchmark/benchmark.h>

#include "tests/support/temp_dir.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "platform/qos_client/plwkr.h"
#include "platform/qos_client/plwkr_units.h"
#include "platform/qos_client/policy_store.h"
#include "platform/runtime/runtime.h"

namespace
{

std::atomic<uint64_t> allocations{0};

} // namespace

// Counting replacements of the global allocation functions; free() matches their malloc().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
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

using plat::json;

// "<prefix><i>", built by appending: GCC 12 warns falsely on "prefix" + std::string.
std::string numbered(const char *prefix, int i)
{
    std::string name = prefix;
    name += std::to_string(i);
    return name;
}

// Level policies "l<d>": `children` classes that carry the next level and police, `plain` classes
// that only police, and class-default.
json level_policy(int depth, int children, int plain, int levels)
{
    json classes = json::array();
    for (int i = 0; i < children + plain; ++i) {
        json actions = {"police rate 10 percent burst 10 ms", "bandwidth remaining ratio 1"};
        if (i < children && depth + 1 < levels)
            actions.push_back(numbered("service-policy l", depth + 1));
        classes.push_back({{"class", numbered("c", i)}, {"actions", actions}});
    }
    classes.push_back({{"class", "class-default"}, {"actions", {"shape average 1 gbps"}}});
    return {{"classes", classes}};
}

// Writes the configuration in a scratch runtime directory (*dir) and returns the top policy's
// handle; `top` replaces the generated top level when given.
const void *configure(const std::vector<std::pair<int, int>> &levels, std::string *dir,
                      const json &top = nullptr)
{
    *dir = e2e::make_temp_dir("bench");
    plat::set_runtime_dir(*dir);
    json cfg = {{"class_maps", json::object()}, {"policy_maps", json::object()}};
    for (int i = 0; i < 64; ++i)
        cfg["class_maps"][numbered("c", i)] = {{"match", {numbered("dscp ", i)}}};
    for (size_t d = 0; d < levels.size(); ++d)
        cfg["policy_maps"][numbered("l", d)] =
            level_policy(int(d), levels[d].first, levels[d].second, int(levels.size()));
    if (!top.is_null())
        cfg["policy_maps"]["l0"] = top;
    plat::doc_save("config", cfg);
    std::string err;
    if (!qc::store_reload(&err))
        std::abort();
    return qc::store_policy("l0")->top;
}

struct resolve_ctx {
    rate_param reference{100000000, 6}; // 100 Gbps
    uint64_t cir_kbps_sum = 0;
    uint64_t classes = 0;
};

// What the resolver does per class: find the police action, resolve its rate and burst.
uint32_t resolve_class(const walk_stack_entry *stack, uint32_t depth, void *ctx)
{
    auto *r = static_cast<resolve_ctx *>(ctx);
    ++r->classes;
    uint32_t kind = 0;
    const void *data = nullptr;
    for (const plwkr_paction *a = plwkr_pclass_get_next_paction_data(stack[depth].actions, nullptr,
                                                                     0, &kind, &data, nullptr);
         a; a = plwkr_pclass_get_next_paction_data(stack[depth].actions, a, 0, &kind, &data,
                                                   nullptr)) {
        if (kind != PLWKR_ACTION_POLICE)
            continue;
        auto *p = static_cast<const plwkr_police_data *>(data);
        rate_param cir{}, bc{}, kbps{0, 6}, bytes{0, 1};
        plwkr_get_var_uint32_param_val(stack, depth, &p->cir, &cir);
        plwkr_get_var_uint32_param_val(stack, depth, &p->bc, &bc);
        if (plwkr_get_param_in_new_unit2(&cir, &kbps, &r->reference) == 0)
            r->cir_kbps_sum += kbps.value;
        rate_param rate_bps{kbps.value, 6};
        plwkr_get_param_in_new_unit2(&bc, &bytes, &rate_bps);
        r->cir_kbps_sum += bytes.value & 1;
    }
    return 0;
}

// The walk alone: each class's name and action count, no resolution.
uint32_t visit_class(const walk_stack_entry *stack, uint32_t depth, void *ctx)
{
    auto *r = static_cast<resolve_ctx *>(ctx);
    r->classes += plwkr_pclass_get_num_actions(stack[depth].actions, 0);
    r->cir_kbps_sum += uint8_t(plwkr_cmap_get_name(stack[depth].cmap, 0)[0]);
    return 0;
}

uint32_t count_level(const walk_stack_entry *, uint32_t, void *)
{
    return 0;
}

void run(benchmark::State &state, const void *top, const std::string &dir,
         plwkr_walk_fn per_class = resolve_class)
{
    resolve_ctx r;
    // One walk on its own: the allocations it makes, exactly.
    uint64_t before = allocations.load();
    plwkr_policy_map_do_for_all_classes2(top, count_level, per_class, count_level, nullptr, &r,
                                         0x2);
    state.counters["allocs_in_one_walk"] = double(allocations.load() - before);
    before = allocations.load();
    for (auto _ : state) {
        uint32_t rc = plwkr_policy_map_do_for_all_classes2(top, count_level, per_class, count_level,
                                                           nullptr, &r, 0x2);
        benchmark::DoNotOptimize(rc);
    }
    uint64_t walks = uint64_t(state.iterations());
    uint32_t per_walk = plwkr_pmap_get_total_num_classes2(top, 0);
    state.counters["classes"] = per_walk;
    state.counters["ns_per_class"] = benchmark::Counter(
        double(walks) * per_walk, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_walk"] = double(allocations.load() - before) / double(walks);
    benchmark::DoNotOptimize(r.cir_kbps_sum);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// 1024 classes on 4 levels: 28 + 4 x 5 + 16 x 5 + 64 x 14 (class-defaults included).
void BM_Walk1024Classes4Levels(benchmark::State &state)
{
    std::string dir;
    const void *top = configure({{4, 23}, {4, 0}, {4, 0}, {13, 0}}, &dir);
    if (plwkr_pmap_get_total_num_classes2(top, 0) != 1024 ||
        plwkr_pmap_get_max_hierarchy2(top, 0) != 4)
        state.SkipWithError("the policy does not have 1024 classes on 4 levels");
    run(state, top, dir);
}
BENCHMARK(BM_Walk1024Classes4Levels);

void BM_WalkOnly1024Classes4Levels(benchmark::State &state)
{
    std::string dir;
    const void *top = configure({{4, 23}, {4, 0}, {4, 0}, {13, 0}}, &dir);
    run(state, top, dir, visit_class);
}
BENCHMARK(BM_WalkOnly1024Classes4Levels);

// 8 classes on 2 levels: a parent class-default shaper over a child of 6 classes and its own
// class-default.
void BM_Walk8Classes2Levels(benchmark::State &state)
{
    json top_level = {{"classes",
                       {{{"class", "class-default"},
                         {"actions", {"shape average 1 gbps", "service-policy l1"}}}}}};
    std::string dir;
    const void *top = configure({{0, 0}, {6, 0}}, &dir, top_level);
    if (plwkr_pmap_get_total_num_classes2(top, 0) != 8)
        state.SkipWithError("the policy does not have 8 classes");
    run(state, top, dir);
}
BENCHMARK(BM_Walk8Classes2Levels);

} // namespace

BENCHMARK_MAIN();
