// Saving and walking back a full load of interface and class records: 32000 `if_qos` records
// and 196000 class records, as the tables' registered maxima allow.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_tables.h"
#include "agent/stores/bundle_agg_pol.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "platform/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace
{

constexpr uint32_t IF_QOS_RECS = 32000;
constexpr uint32_t CLASS_RECS = 196000;

// Forgets every table in memory, as a new process would, and registers them all again.
void register_as_new_process()
{
    // The agent's own state goes too: the bundle tables are freed and the qos_ea_chkpt_tbl array
    // zeroed before either init call, so nothing from the earlier registration is left when the
    // tables are registered again. The runtime directory must already be set.
    plat::chkpt_forget_all();
    qos_util_bundle_agg_pol_tables_free();
    memset(qos_ea_chkpt_tbl, 0, sizeof(qos_ea_chkpt_tbl));
    qos_util_bundle_agg_pol_tables_init();
    int exists = 0;
    qos_ea_chkpt_init(nullptr, &exists);
}

// A fresh runtime directory with all tables registered, as at a first start.
std::string fresh_tables()
{
    std::string dir = e2e::make_temp_dir("bench");
    plat::set_runtime_dir(dir);
    register_as_new_process();
    return dir;
}

void drop(const std::string &dir)
{
    // Tables are forgotten before their directory is deleted. The error_code overload keeps a
    // failed delete from throwing, and the result is ignored.
    plat::chkpt_forget_all();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::vector<if_qos> make_if_qos(uint32_t n)
{
    std::vector<if_qos> v(n);
    memset(v.data(), 0, sizeof(if_qos) * n);
    for (uint32_t i = 0; i < n; i++) {
        // Handles and names follow the index, so no two records are alike: the last of 32000 (i =
        // 31999, 0x7cff) gets ifh 0x8cff, qos_ifh 0xab00007cff and "policy-31999".
        v[i].ifh = 0x1000 + i;
        v[i].qos_ifh = 0xab00000000ull + i;
        snprintf(v[i].policy_name, sizeof(v[i].policy_name), "policy-%u", i);
    }
    return v;
}

void BM_SaveIfQos(benchmark::State &state)
{
    // With 0 the timed loop saves into fresh tables; with 1 an untimed pass has saved the same
    // objects first, so anything that save wrote into a record is still there for the timed one.
    const bool rewrite = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string dir = fresh_tables();
        std::vector<if_qos> recs = make_if_qos(IF_QOS_RECS);
        if (rewrite)
            for (if_qos &q : recs)
                qos_ea_chkpt_save_if_qos(&q);
        state.ResumeTiming();
        for (if_qos &q : recs)
            benchmark::DoNotOptimize(qos_ea_chkpt_save_if_qos(&q));
        state.PauseTiming();
        drop(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * IF_QOS_RECS);
}
// The fixed count stops the library from adding passes to reach its minimum time, which would
// repeat the untimed set-up as well.
BENCHMARK(BM_SaveIfQos)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"rewrite"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_SaveClasses(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::string dir = fresh_tables();
        if_qos q{};
        q.qos_ifh = 0x77;
        std::vector<class_info> classes(CLASS_RECS);
        memset(classes.data(), 0, sizeof(class_info) * CLASS_RECS);
        state.ResumeTiming();
        for (uint32_t i = 0; i < CLASS_RECS; i++) {
            // The index wraps to stay in range, as 196000 would not fit 16 bits: classes 0 and
            // 1024 both get 0, and the last one (195999) gets 415. Records of this one interface
            // therefore share walk indexes.
            classes[i].walk_idx = static_cast<uint16_t>(i % 1024);
            benchmark::DoNotOptimize(qos_ea_chkpt_save_if_class(&classes[i], &q));
        }
        state.PauseTiming();
        drop(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * CLASS_RECS);
}
BENCHMARK(BM_SaveClasses)->Unit(benchmark::kMillisecond)->Iterations(3);

// `user` must point to a uint64_t. The count is added to, not reset, so one counter can span
// several walks.
qos_rc count_cb(void *, uint64_t, void *user)
{
    ++*static_cast<uint64_t *>(user);
    return QOS_EA_OK;
}

// Walks both tables back in a new "process": the tables are loaded from disk at registration.
void BM_RestartAndWalk(benchmark::State &state)
{
    std::string dir = fresh_tables();
    std::vector<if_qos> recs = make_if_qos(IF_QOS_RECS);
    for (if_qos &q : recs)
        qos_ea_chkpt_save_if_qos(&q);
    if_qos q{};
    class_info c{};
    for (uint32_t i = 0; i < CLASS_RECS; i++) {
        // One object serves for every class record; clearing recid makes each save start from the
        // same state, not from an id left by the save before.
        c.recid = 0;
        qos_ea_chkpt_save_if_class(&c, &q);
    }
    uint64_t walked = 0;
    for (auto _ : state) {
        // Registration is inside the timed part, so loading the tables counts as well as walking
        // them.
        register_as_new_process();
        walked = 0;
        qos_ea_chkpt_walk_tbl(QOS_EA_CHKPT_TBL_IF_QOS, count_cb, &walked, 1);
        qos_ea_chkpt_walk_tbl(QOS_EA_CHKPT_TBL_CLASS, count_cb, &walked, 1);
    }
    // The figure is from the last pass, and is 228000 (32000 + 196000) when every record comes
    // back.
    state.counters["records"] = static_cast<double>(walked);
    state.SetItemsProcessed(state.iterations() * (IF_QOS_RECS + CLASS_RECS));
    drop(dir);
}
BENCHMARK(BM_RestartAndWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
