// Preparation of the classification results of an 8-class policy, without programming: the
// keys, hash results and TCAM results of every leaf class into the result arrays. Two shapes:
// eight plain leaf classes with queues of their own, and eight policed and marked leaf classes
// under a policing and marking parent (police and mark resolution of three levels for each).
// The remove pass (keys only) of the second shape too. Figures in
// docs/classification-results.md.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/hardware/qos_ea_classres.h"
#include "agent/hardware/qos_ea_results.h"
#include "agent/policy/qos_ea_action.h"
#include "agent/policy/qos_ea_police.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/small_ops.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "platform/qos_client/plwkr.h"
#include "platform/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace
{

constexpr uint32_t LEAVES = 8;
constexpr uint32_t PORT = 3;

void set_list(uint32_t *num, qos_ea_police_action *out, uint32_t action, uint32_t type = 0,
              uint32_t value = 0)
{
    *num = 1;
    out[0] = {};
    out[0].action = action;
    out[0].mark_type = type;
    out[0].mark_value = value;
}

// A scratch runtime directory with a front port whose default queues are valid and an ingress
// interface record on it; the classes of one policy in a class list.
class scratch_policy
{
  public:
    explicit scratch_policy(bool policed) : dir_("bench")
    {
        plat::set_runtime_dir(dir_.path());
        plat::doc_save("card", {{"engine", {{"type", 3}}}});
        ok_ = reallocate_result_and_key_buffers(0) == 0 && bsdb_tables_init() == 0 &&
              qos_util_get_default_qids(0, 0, PORT, 0, 0) &&
              qos_util_set_port_valid(0, 0, PORT, 0, 0, 1) == 1;
        list_.clear();
        q_ = {};
        q_.ifh = 0x100;
        q_.ul_ifh = 0x100;
        q_.port = PORT;
        queue_init(&q_.class_list, QOS_MAX_CLASSES);
        classes_.resize(policed ? LEAVES + 1 : LEAVES);
        class_info *parent = nullptr;
        for (size_t i = 0; i < classes_.size(); i++) {
            class_info &c = classes_[i];
            c.tmp = static_cast<tmp *>(std::calloc(1, sizeof(tmp)));
            c.walk_idx = uint16_t(i);
            c.wred_type = CLASS_WRED_TYPE_NONE;
            c.stats_id = 0x1000 + uint32_t(i);
            c.qid_words[0] = 0x2000 + uint32_t(i);
            c.qid_words[1] = 0x3000 + uint32_t(i);
            c.tmp->prio = 16;
            queue_init(&c.child, QOS_MAX_CLASSES);
            records_[i + 1].queue = TYPE_NEW;
            bool is_parent = policed && i == 0;
            c.node_flags = is_parent ? 0 : CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF;
            if (parent) {
                c.parent = parent;
                c.depth = 1;
                queue_enqueue(&parent->child, &c);
            } else {
                queue_enqueue(&q_.class_list, &c);
            }
            if (policed)
                police_and_mark(&c, is_parent);
            if (is_parent)
                parent = &c;
            list_.entries[i] = &c;
            if (list_.count <= uint32_t(i))
                list_.count = uint32_t(i) + 1;
        }
        q_.num_classes = uint16_t(classes_.size());
    }
    ~scratch_policy()
    {
        list_.clear();
        for (class_info &c : classes_)
            std::free(c.tmp);
        bsdb_tables_destroy();
    }
    bool ok() const { return ok_; }
    if_qos *record() { return &q_; }
    qos_ea_resolution *resolution() { return &res_; }
    const qos_class_list &list() const { return list_; }

  private:
    // A real policer (conform transmit, exceed and violate drop) and one set action; the parent
    // sets precedence, the leaves dscp.
    void police_and_mark(class_info *c, bool is_parent)
    {
        tmp *t = c->tmp;
        t->mqc_policy_flags = MQC_ACTION_POLICE | MQC_ACTION_MARK;
        t->police_action = &police_data_;
        t->mark_action = &police_data_;
        t->police_levels = is_parent ? 1 : 2;
        t->mark_levels = is_parent ? 1 : 2;
        c->police_stats_id = 0x4000 + c->walk_idx;
        auto *rec = qos_ea_tmp_police_record(t);
        set_list(&rec->num_conform, rec->conform, PLWKR_POLICE_TRANSMIT);
        set_list(&rec->num_exceed, rec->exceed, PLWKR_POLICE_DROP);
        set_list(&rec->num_violate, rec->violate, PLWKR_POLICE_DROP);
        auto *marks = reinterpret_cast<qos_ea_mark_record *>(t->mark_record);
        marks->count = 1;
        marks->entries[0].type = is_parent ? PLWKR_SET_PREC : PLWKR_SET_DSCP;
        marks->entries[0].value = 3;
    }

    e2e::temp_dir dir_;
    // The rate records the classes read, through the resolution the programming is handed.
    std::vector<per_class_rate> records_ = std::vector<per_class_rate>(QOS_PER_CLASS_RATES);
    qos_ea_resolution res_{records_.data()};
    qos_class_list list_; // the classes of the policy, as its road holds them
    bool ok_ = false;
    if_qos q_{};
    std::vector<class_info> classes_;
    plwkr_police_data police_data_{};
};

void per_leaf(benchmark::State &state)
{
    state.counters["per_class"] =
        benchmark::Counter(double(LEAVES), benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
}

void run(benchmark::State &state, bool policed, uint32_t action)
{
    scratch_policy p(policed);
    if (!p.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    uint32_t n = 0;
    for (auto _ : state) {
        if (qos_ea_results_prepare_results(action, p.record(), p.resolution(), p.list(), &n) != 0 ||
            n != LEAVES) {
            state.SkipWithError("preparation failed");
            break;
        }
        benchmark::DoNotOptimize(hash_results);
    }
    per_leaf(state);
}

void BM_PrepareAddPlainLeaves(benchmark::State &state)
{
    run(state, false, QOS_EA_ADD);
}
BENCHMARK(BM_PrepareAddPlainLeaves)->Unit(benchmark::kMicrosecond);

void BM_PrepareAddPolicedMarkedLeaves(benchmark::State &state)
{
    run(state, true, QOS_EA_ADD);
}
BENCHMARK(BM_PrepareAddPolicedMarkedLeaves)->Unit(benchmark::kMicrosecond);

void BM_PrepareRemovePolicedMarkedLeaves(benchmark::State &state)
{
    run(state, true, QOS_EA_REMOVE);
}
BENCHMARK(BM_PrepareRemovePolicedMarkedLeaves)->Unit(benchmark::kMicrosecond);

} // namespace
