// The policy walk over the configured fixture policies, on the class-map fixture's interface
// record "p" (key manager, access lists and traffic classes reset per test). The per-class
// action processing is replaced by a recorder that stores the copy mode in `tmp`, clears the
// leaf bit of a class with a child policy and fails at a chosen walk position; the class-map
// processing is the real one. Each test leaves no class behind.
#pragma once

#include <string>
#include <vector>

#include "agent/policy/qos_ea_walk.h"
#include "agent/stores/class_pool.h"
#include "tests/policy/cmap_fixture.h"

namespace walk_test
{

// One call of the action processing.
struct action_call {
    class_info *ci;
    uint16_t walk_idx;
    uint32_t depth;
    uint32_t copy_mode;
};

struct action_recorder {
    std::vector<action_call> calls;
    int fail_at = -1; // walk position whose action processing fails
    qos_rc fail_rc = 0x4fdf2a00;
};

inline action_recorder recorder;

inline qos_rc record_actions(const plwkr_pclass *, const walk_stack_entry *stack, uint32_t depth,
                             if_qos *, class_info *ci, qos_ea_resolution *, uint32_t copy_mode)
{
    if (int(recorder.calls.size()) == recorder.fail_at) {
        recorder.calls.push_back({ci, ci->walk_idx, depth, copy_mode});
        return recorder.fail_rc;
    }
    recorder.calls.push_back({ci, ci->walk_idx, depth, copy_mode});
    ci->tmp->copy_mode = copy_mode;
    // An admission-control action makes the class a CAC parent, as the action processing does.
    uint32_t kind = 0;
    for (const plwkr_paction *a = plwkr_pclass_get_next_paction_data(stack[depth].actions, nullptr,
                                                                     0, &kind, nullptr, nullptr);
         a; a = plwkr_pclass_get_next_paction_data(stack[depth].actions, a, 0, &kind, nullptr,
                                                   nullptr))
        if (kind == PLWKR_ACTION_CAC)
            ci->class_flags2 |= CLASS_FLOW_CAC;
    if (stack[depth].flags & PLWKR_ENTRY_HAS_CHILD)
        ci->node_flags &= uint16_t(~CLASS_NODE_LEAF);
    return QOS_EA_OK;
}

// The fixture's own policies beside the worked example ("edge-parent" over "edge-child", and the
// three-level "top" > "mid" > "leaf").
inline void add_walk_policies(plat::json &cfg)
{
    cfg["class_maps"]["tcm"] = {{"match", {"traffic-class 1-3"}}};
    cfg["class_maps"]["plen"] = {{"match", {"packet length 100-200"}}};
    cfg["class_maps"]["acls"] = {
        {"match", {"access-group ipv4 acl4", "dscp 10", "access-group ipv4 acl4-twin"}}};
    cfg["class_maps"]["acl6-es"] = {
        {"match", {"access-group ipv6 acl6", "access-group ethernet-services acles"}}};
    cfg["policy_maps"]["acl-policy"] = {
        {"classes",
         {{{"class", "acls"}, {"actions", {"set qos-group 1"}}},
          {{"class", "x"}, {"actions", {"set qos-group 2"}}},
          {{"class", "acl6-es"}, {"actions", {"set qos-group 3"}}}}}};
    cfg["policy_maps"]["hw-child"] = {
        {"classes",
         {{{"class", "voice"}, {"actions", {"priority level 1", "set dscp 46"}}},
          {{"class", "video"}, {"actions", {"bandwidth 30 percent"}}},
          {{"class", "class-default"},
           {"actions", {"bandwidth remaining ratio 1", "random-detect dscp 0-7 10 ms 20 ms"}}}}}};
    cfg["policy_maps"]["hw-parent"] = {
        {"classes",
         {{{"class", "class-default"},
           {"actions", {"shape average 500 mbps", "service-policy hw-child"}}}}}};
    cfg["class_maps"]["ntcm"] = {{"match", {"not traffic-class 1-3"}}};
    cfg["policy_maps"]["tc-queuing"] = {
        {"classes",
         {{{"class", "ntcm"}, {"actions", {"set qos-group 1"}}},
          {{"class", "class-default"}, {"actions", {"set qos-group 2"}}}}}};
    for (const char *key : {"src-ip", "dst-ip", "5-tuple"}) {
        std::string name = std::string("flow-") + key;
        cfg["class_maps"][name] = {
            {"match", {std::string("flow-key ") + key + " idle-timeout 30", "dscp 10"}}};
        cfg["policy_maps"][name] = {
            {"classes", {{{"class", name}, {"actions", {"police rate 1 mbps"}}}}}};
    }
    cfg["class_maps"]["unadm"] = {{"match", {"cac unadmit local"}}};
    cfg["policy_maps"]["cac-child"] = {
        {"classes", {{{"class", "unadm"}, {"actions", {"set qos-group 1"}}}}}};
    cfg["policy_maps"]["cac-parent"] = {
        {"classes",
         {{{"class", "x"},
           {"actions",
            {"admission-control rate 10 mbps flow-rate 1 mbps", "service-policy cac-child"}}}}}};
    cfg["policy_maps"]["tc-set"] = {
        {"classes", {{{"class", "x"}, {"actions", {"set traffic-class 3"}}}}}};
    cfg["policy_maps"]["tc-match"] = {
        {"classes", {{{"class", "tcm"}, {"actions", {"set qos-group 1"}}}}}};
    cfg["policy_maps"]["bad-third"] = {{"classes",
                                        {{{"class", "voice"}, {"actions", {"set qos-group 1"}}},
                                         {{"class", "x"}, {"actions", {"set qos-group 2"}}},
                                         {{"class", "plen"}, {"actions", {"set qos-group 3"}}}}}};
    // A priority class whose WRED thresholds are times: unpoliced, shaped, policed, policed in
    // packets.
    const char *served[][2] = {{"prio-wred", nullptr},
                               {"prio-shape-wred", "shape average 40 mbps"},
                               {"prio-police-wred", "police rate 20 mbps"},
                               {"prio-pps-wred", "police rate 1000 pps"}};
    for (const auto &[name, rate] : served) {
        plat::json actions = {"priority level 1", "random-detect default 10 ms 20 ms"};
        if (rate)
            actions.push_back(rate);
        cfg["policy_maps"][name] = {
            {"classes",
             {{{"class", "voice"}, {"actions", actions}},
              {{"class", "class-default"}, {"actions", plat::json::array()}}}}};
    }
    cfg["policy_maps"]["edge-child-plus"] = cfg["policy_maps"]["edge-child"];
    plat::json extra = plat::json::object();
    extra["class"] = "x";
    extra["actions"] = {"set qos-group 4"};
    auto &plus = cfg["policy_maps"]["edge-child-plus"]["classes"];
    plus.insert(plus.begin(), extra);
    cfg["policy_maps"]["edge-parent-plus"] = {
        {"classes",
         {{{"class", "class-default"}, {"actions", {"service-policy edge-child-plus"}}}}}};
}

class WalkTest : public cmap_test::CmapTest
{
  protected:
    void SetUp() override
    {
        cmap_test::CmapTest::SetUp();
        plat::json cfg = policy_test::example_config();
        std::vector<std::string> entries = {"permit udp any any range 5000 5100"};
        for (const char *name : {"acl4", "acl4-twin"})
            cfg["access_lists"][name] = {{"type", "ipv4"}, {"entries", entries}};
        cfg["access_lists"]["acl6"] = {{"type", "ipv6"}, {"entries", entries}};
        cfg["access_lists"]["acles"] = {{"type", "ethernet-services"}, {"entries", entries}};
        add_walk_policies(cfg);
        set_config(cfg);
        recorder = {};
        saved_actions_ = qos_ea_walk_process_actions;
        qos_ea_walk_process_actions = record_actions;
        list_.clear();
    }
    void TearDown() override
    {
        qos_util_free_policy(&ifq_->class_list);
        ifq_->class_default = nullptr;
        list_.clear();
        qos_ea_walk_process_actions = saved_actions_;
        cmap_test::CmapTest::TearDown();
    }

    // Walks policy `name` with `action` after setting `num_classes` to `count`.
    qos_rc walk(const char *name, uint32_t count, uint32_t action = QOS_EA_WALK_APPLY,
                uint32_t replay = 0)
    {
        ifq_->num_classes = uint16_t(count);
        return qos_ea_walk_policy(action, handle(name), ifq_.get(), walk_res_, replay, 0, &list_);
    }

    // The classes of the tree in pre-order.
    std::vector<class_info *> classes()
    {
        uint32_t n = 0;
        class_info *arr[QOS_MAX_CLASSES] = {};
        EXPECT_EQ(extract_class_info(&ifq_->class_list, &n, arr), 0u);
        return std::vector<class_info *>(arr, arr + n);
    }

    qos_ea_walk_actions_fn saved_actions_ = nullptr;
    qos_ea_resolution *walk_res_ = nullptr; // the resolution walk() hands the walk
    qos_class_list list_;                   // the record's classes as a caller lays them out
};

} // namespace walk_test
