// Results programming of an 8-class policy: the add (preparation, the key manager's attach with
// its TCAM results, one hash-service call, two checkpoint saves, the UIDB information) and the
// removal, and the show pass alone (preparation only), against the simulated key manager and
// hash service with their record logs in a scratch runtime directory. Figures in
// docs/results-programming.md.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/changes/qos_ea_changes.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_classres.h"
#include "agent/hardware/qos_ea_results.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/bundle_agg_pol.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/small_ops.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "platform/chkpt/chkpt.h"
#include "platform/km/km.h"
#include "platform/prm/prm_hash.h"
#include "platform/qos_client/policy_store.h"
#include "platform/runtime/runtime.h"
#include "platform/uidb/srv_notify.h"
#include "tests/support/temp_dir.h"

namespace
{

constexpr uint32_t CLASSES = 8;

// A scratch line card with policy map "p" of `CLASSES` leaf classes compiled in the key
// manager, a front port whose records are valid, and two interface records on it; the second
// keeps the policy in use so that removing the first does not delete the policy map.
class scratch_card
{
  public:
    scratch_card() : dir_("bench")
    {
        plat::set_runtime_dir(dir_.path());
        plat::doc_save("card", {{"nps", 2}});
        plat::srv_set_up("prm", true);
        prm_hash_reload();
        prm_srh_hdl = reinterpret_cast<rvp_prm_srh_t *>(0x10);
        ok_ =
            reallocate_result_and_key_buffers(0) == 0 && qos_util_bundle_agg_pol_tables_init() == 0;
        int exists = 0;
        ok_ = ok_ && qos_ea_chkpt_init(nullptr, &exists) == 0 && init_acl_modify() == 0 &&
              dual_policy_classification_only_db_create() == 0 && bsdb_tables_init() == 0;
        ok_ = ok_ && qos_util_get_default_qids(1, 0, 3, 0, 0) &&
              qos_util_set_port_valid(1, 0, 3, 0, 0, 1) == 1;
        ok_ = ok_ && configure();
        make_record(&q_, 0x2000);
        make_record(&other_, 0x3000);
        for (class_info &c : classes_)
            queue_enqueue(&q_.class_list, &c);
        ok_ = ok_ && qos_ea_program_results(QOS_EA_ADD, &other_, &res_, list_, 0) == 0;
    }
    ~scratch_card()
    {
        list_.clear();
        for (class_info &c : classes_)
            std::free(c.tmp);
        bsdb_tables_destroy();
        multi_policy_tables_destroy();
        name_link_db_delete(acl_2_policy);
        acl_2_policy = nullptr;
        km_forget_all();
        plat::chkpt_forget_all();
        qos_util_bundle_agg_pol_tables_free();
        std::memset(qos_ea_chkpt_tbl, 0, sizeof(qos_ea_chkpt_tbl));
        prm_srh_hdl = nullptr;
        prm_hash_reload();
    }
    bool ok() const { return ok_; }
    if_qos *record() { return &q_; }
    qos_ea_resolution *resolution() { return &res_; }
    const qos_class_list &list() const { return list_; }

  private:
    bool configure()
    {
        plat::json classes = plat::json::array();
        plat::json cmaps = plat::json::object();
        for (uint32_t i = 0; i < CLASSES; i++) {
            std::string name = "c";
            name += std::to_string(i);
            std::string dscp = "dscp ";
            dscp += std::to_string(i);
            classes.push_back({{"class", name}, {"actions", {"set qos-group 1"}}});
            cmaps[name] = {{"match", {dscp}}};
        }
        plat::doc_save("config",
                       {{"class_maps", cmaps}, {"policy_maps", {{"p", {{"classes", classes}}}}}});
        std::string err;
        if (!qc::store_reload(&err))
            return false;
        for (uint32_t i = 0; i < CLASSES; i++) {
            km_class_record rec{};
            std::strcpy(rec.policy_name, "p");
            std::snprintf(rec.class_name, sizeof(rec.class_name), "c%u", unsigned(i));
            rec.leaf = 1;
            if (km_add_class(&rec) != 0)
                return false;
        }
        if (km_compile_policy_map("p", 0) != 0)
            return false;
        // The classes of the policy as the walk leaves them: flat leaves with queues of their own.
        classes_.resize(CLASSES);
        for (uint16_t i = 0; i < CLASSES; i++) {
            class_info &c = classes_[i];
            std::memset(&c, 0, sizeof(c));
            c.tmp = static_cast<tmp *>(std::calloc(1, sizeof(tmp)));
            c.walk_idx = i;
            c.node_flags = CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF;
            c.wred_type = CLASS_WRED_TYPE_NONE;
            c.stats_id = 0x100u + i;
            c.tmp->prio = QOS_EA_PRIO_NONE;
            queue_init(&c.child, QOS_MAX_CLASSES);
            list_.entries[i] = &c;
            if (list_.count <= uint32_t(i))
                list_.count = uint32_t(i) + 1;
            records_[i + 1].queue = TYPE_NEW;
        }
        return true;
    }
    void make_record(if_qos *q, uint32_t ifh)
    {
        std::memset(q, 0, sizeof(*q));
        q->ifh = q->ul_ifh = ifh;
        q->chip = 1;
        q->port = 0x010003;
        q->uidb_index = uint16_t(ifh >> 8);
        q->num_classes = CLASSES;
        std::strcpy(q->policy_name, "p");
        queue_init(&q->class_list, QOS_MAX_CLASSES);
    }

    e2e::temp_dir dir_;
    // The rate records the classes read, through the resolution the programming is handed.
    std::vector<per_class_rate> records_ = std::vector<per_class_rate>(QOS_PER_CLASS_RATES);
    qos_ea_resolution res_{records_.data()};
    qos_class_list list_; // the classes of the policy, as its road holds them
    bool ok_ = false;
    std::vector<class_info> classes_;
    if_qos q_;
    if_qos other_;
};

void BM_ResultsAddRemove(benchmark::State &state)
{
    scratch_card card;
    if (!card.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        if (qos_ea_program_results(QOS_EA_ADD, card.record(), card.resolution(), card.list(), 0) !=
                0 ||
            qos_ea_program_results(QOS_EA_REMOVE, card.record(), card.resolution(), card.list(),
                                   0) != 0) {
            state.SkipWithError("programming failed");
            break;
        }
    }
    state.counters["per_class_add_remove"] =
        benchmark::Counter(double(CLASSES), benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResultsAddRemove)->Unit(benchmark::kMicrosecond);

// The add alone: the removal runs outside the timed part.
void BM_ResultsAdd(benchmark::State &state)
{
    scratch_card card;
    if (!card.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        if (qos_ea_program_results(QOS_EA_ADD, card.record(), card.resolution(), card.list(), 0) !=
            0) {
            state.SkipWithError("programming failed");
            break;
        }
        state.PauseTiming();
        qos_ea_program_results(QOS_EA_REMOVE, card.record(), card.resolution(), card.list(), 0);
        state.ResumeTiming();
    }
    state.counters["per_class"] =
        benchmark::Counter(double(CLASSES), benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResultsAdd)->Unit(benchmark::kMicrosecond);

// The show pass: preparation into the classes and the arrays, nothing programmed.
void BM_ResultsShow(benchmark::State &state)
{
    scratch_card card;
    if (!card.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        if (qos_ea_program_results(QOS_EA_EDM, card.record(), card.resolution(), card.list(), 0) !=
            0) {
            state.SkipWithError("show pass failed");
            break;
        }
    }
    state.counters["per_class"] =
        benchmark::Counter(double(CLASSES), benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResultsShow)->Unit(benchmark::kMicrosecond);

} // namespace
