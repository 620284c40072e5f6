// Cost of the agent's traffic-manager programming: one 8-class two-level policy added (request
// built, sent, every class result stored, priority mode worked out) and removed again through
// qos_ea_program_traffic_mgr, on a card whose traffic manager already holds 1k or 64k such
// hierarchies programmed the same way. A flat cost per class from 1k to 64k shows that the
// agent's path, with the model behind it, does not grow with what is programmed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/hardware/qos_ea_hw.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/small_ops.h"
#include "platform/hal/hal_tm.h"
#include "platform/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace
{

constexpr uint32_t CLASSES = 8;

// A runtime directory with the agent's traffic-manager buffers and one `if_qos` holding a parent
// shaper and seven queues, one of them priority 1; `fill` hierarchies are programmed first.
struct agent_card {
    e2e::temp_dir dir{"bench-tm-agent"};
    if_qos ifq{};
    qos_ea_resolution res;  // its summary gives the request its depth
    qos_class_list classes; // the classes of the policy, as its road holds them
    bool ok = true;

    explicit agent_card(uint64_t fill)
    {
        plat::set_runtime_dir(dir.path());
        plat::doc_save("card", {{"nps", 2}});
        std::string err;
        ok = tsr_hal_tm_reload(&err);
        tsr_hal_tm_reset();
        ok = ok && qos_ea_hal_config_tm_api_init(nullptr, nullptr) == QOS_EA_OK;
        res.info.mqc_level_depth = 2;
        queue_init(&ifq.class_list, QOS_MAX_CLASSES);
        ifq.dir = 1;
        ifq.chip = 1;
        ifq.port = 0x000103;
        ifq.policy_depth = 2;
        build_policy();
        for (uint64_t key = 1; ok && key <= fill; key++)
            ok = program(key) == QOS_EA_OK;
    }
    ~agent_card()
    {
        qos_util_free_policy(&ifq.class_list);
        classes.clear();
    }

    class_info *add_class(class_info *parent, uint16_t node_flags, uint32_t level, uint8_t prio)
    {
        class_info *ci = qos_util_alloc_class_info(1);
        tmp *t = ci->tmp;
        std::memset(ci, 0, sizeof *ci);
        ci->tmp = t;
        queue_init(&ci->child, QOS_MAX_CLASSES);
        ci->walk_idx = ifq.num_classes;
        ci->parent = parent;
        ci->node_flags = node_flags;
        t->level = level;
        t->prio = prio;
        tm_class_config c{};
        c.present_bits = TSR_HAL_TM_PRESENT_SHAPE | TSR_HAL_TM_PRESENT_WFQ;
        c.shape_pir_kbps = 2000 * (ifq.num_classes + 1u);
        c.shape_pbs_bytes = 30000;
        c.bw_kbps = 500;
        c.qlimit_bytes = 65536;
        std::memcpy(t->tm_config, &c, sizeof c);
        queue_enqueue(parent ? &parent->child : &ifq.class_list, ci);
        classes.entries[ci->walk_idx] = ci;
        if (classes.count <= uint32_t(ci->walk_idx))
            classes.count = uint32_t(ci->walk_idx) + 1;
        ifq.num_classes++;
        return ci;
    }
    void build_policy()
    {
        class_info *parent = add_class(nullptr, 0, 1, 16);
        for (uint32_t i = 1; i < CLASSES; i++) {
            uint16_t leaf = CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF;
            if (i == CLASSES - 1)
                leaf |= CLASS_NODE_DEFAULT;
            add_class(parent, leaf, 2, i == 1 ? 0 : 16);
        }
        parent->child_queue_count[0] = 1;
        parent->child_queue_count[7] = CLASSES - 2;
    }
    qos_rc program(uint64_t key)
    {
        ifq.qos_ifh = key;
        ifq.pgm = 0;
        return qos_ea_program_traffic_mgr(QOS_EA_TM_ADD, &ifq, &res, classes);
    }
};

void BM_AgentAddAndRemoveEightClasses(benchmark::State &state)
{
    uint64_t fill = uint64_t(state.range(0));
    agent_card card(fill);
    if (!card.ok) {
        state.SkipWithError("filling the card failed");
        return;
    }
    uint64_t key = fill + 1;
    for (auto _ : state) {
        if (card.program(key) != QOS_EA_OK ||
            qos_ea_program_traffic_mgr(QOS_EA_TM_REMOVE, &card.ifq, nullptr, card.classes) !=
                QOS_EA_OK) {
            state.SkipWithError("programming failed");
            break;
        }
        key++;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * CLASSES);
    state.counters["per_class"] =
        benchmark::Counter(double(state.iterations()) * CLASSES,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["nodes"] = double(tsr_hal_tm_node_count());
}
BENCHMARK(BM_AgentAddAndRemoveEightClasses)->Arg(1024)->Arg(65536)->Unit(benchmark::kMicrosecond);

} // namespace
