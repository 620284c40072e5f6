// Class-map processing on one interface record: a policy "p" whose classes are built by hand
// (a class map of matches as the walker hands them, a `class_info` with its `tmp`, a parent when
// asked), and the configured access lists "acl4", "acl6" and "acles" of the policy fixture's
// configuration. Each test starts with an empty key manager, name-link and mark-and-sweep
// table, no traffic classes taken, and no list held; it fails when a list is left held.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/changes/qos_ea_changes.h"
#include "agent/core/qos_ea_log.h"
#include "agent/policy/qos_ea_cmap.h"
#include "agent/process/qos_ea_main.h"
#include "platform/qos_client/plwkr_compiled.h"
#include "tests/platform/policy_fixture.h"

namespace cmap_test
{

// One match as the walker hands it.
inline plwkr_cmatch match(uint32_t kind, const void *data = nullptr, uint32_t flags = 0)
{
    return plwkr_cmatch{kind, flags, data};
}

class CmapTest : public policy_test::PolicyTest
{
  protected:
    void SetUp() override
    {
        policy_test::PolicyTest::SetUp();
        set_acls({"permit udp any any range 5000 5100", "deny ip any any"});
        saved_evm_ = qos_ea_evm;
        qos_ea_evm = reinterpret_cast<event_mgr_t *>(&evm_stand_in_);
        ASSERT_EQ(init_acl_modify(), 0u);
        ASSERT_EQ(plcy_tgt_hash_create(&mark_n_sweep_db), 0u);
        km_forget_classes();
        qos_ea_init_prev_traffic_class_matched();
        ifq_ = std::make_unique<if_qos>();
        memset(ifq_.get(), 0, sizeof(if_qos));
        snprintf(ifq_->policy_name, sizeof(ifq_->policy_name), "p");
        ifq_->km_unique = 1;
    }
    void TearDown() override
    {
        EXPECT_EQ(acl_total_refs(), 0u) << "a conversion left an access list held";
        plcy_tgt_hash_delete(mark_n_sweep_db);
        mark_n_sweep_db = nullptr;
        name_link_db_delete(acl_2_policy);
        acl_2_policy = nullptr;
        km_forget_classes();
        qos_ea_evm = saved_evm_;
        policy_test::PolicyTest::TearDown();
    }

    // Configures the three access lists with the same entries (each family's own text).
    void set_acls(const std::vector<std::string> &entries)
    {
        plat::json cfg = policy_test::example_config();
        for (const char *name : {"acl4", "acl4-twin"})
            cfg["access_lists"][name] = {{"type", "ipv4"}, {"entries", entries}};
        cfg["access_lists"]["acl6"] = {{"type", "ipv6"}, {"entries", entries}};
        cfg["access_lists"]["acles"] = {{"type", "ethernet-services"}, {"entries", entries}};
        set_config(cfg);
    }

    // A class at `depth` under `parent` (null at the top), leaf, with walk index `walk_idx`.
    class_info *make_class(const char *name, class_info *parent = nullptr, uint16_t walk_idx = 0)
    {
        auto ci = std::make_unique<class_info>();
        auto t = std::make_unique<tmp>();
        memset(ci.get(), 0, sizeof(class_info));
        memset(t.get(), 0, sizeof(tmp));
        snprintf(t->class_name, sizeof(t->class_name), "%s", name);
        ci->tmp = t.get();
        ci->parent = parent;
        ci->depth = parent ? uint8_t(parent->depth + 1) : 0;
        ci->walk_idx = walk_idx;
        ci->node_flags = CLASS_NODE_LEAF;
        classes_.push_back(std::move(ci));
        tmps_.push_back(std::move(t));
        return classes_.back().get();
    }

    // A CAC parent at the top level: a flow class with flow data and CAC reject drop.
    class_info *make_cac_parent()
    {
        class_info *parent = make_class("flows");
        parent->node_flags = 0;
        parent->class_flags2 = CLASS_FLOW_CAC | CLASS_FLOW_OWNS_COUNTER;
        parent->police_flags = CLASS_POLICE_CAC_REJECT_DROP;
        parent->flow_age = 6;
        parent->flow_mask_mode = 2;
        parent->flow_max_count = 99;
        parent->flow_counter_id = 1234;
        return parent;
    }

    // A class map over `matches` (kept alive by the fixture).
    const plwkr_cmap *make_cmap(std::vector<plwkr_cmatch> matches, uint32_t mode = 0)
    {
        match_store_.push_back(std::move(matches));
        auto &m = match_store_.back();
        cmaps_.push_back(
            std::make_unique<plwkr_cmap>(plwkr_cmap{"c", mode, 0, uint32_t(m.size()), m.data()}));
        return cmaps_.back().get();
    }

    // Processes `matches` as the class map of `ci` (a fresh top-level class when null).
    qos_rc process(std::vector<plwkr_cmatch> matches, class_info *ci = nullptr, uint32_t replay = 0,
                   uint32_t form_acl_ref = 1, uint32_t mode = 0)
    {
        last_ = ci ? ci : make_class("c");
        return qos_ea_process_classmap(make_cmap(std::move(matches), mode), ifq_.get(), last_,
                                       nullptr, replay, PLWKR_FLAG_AGENT_WALK, form_acl_ref);
    }

    // What `f` prints under the debug category `cat`.
    template <typename F> static std::string printed(store_cat cat, F f)
    {
        store_debug_enable(cat, true);
        testing::internal::CaptureStderr();
        f();
        std::string out = testing::internal::GetCapturedStderr();
        store_debug_enable(cat, false);
        return out;
    }

    // The class record the key manager got last for policy "p", or null.
    const km_class_record *km_last() const
    {
        uint32_t n = km_get_num_classes("p");
        return n ? km_get_class("p", n - 1) : nullptr;
    }

    std::unique_ptr<if_qos> ifq_;
    class_info *last_ = nullptr;
    std::vector<std::unique_ptr<class_info>> classes_;
    std::vector<std::unique_ptr<tmp>> tmps_;
    std::vector<std::vector<plwkr_cmatch>> match_store_;
    std::vector<std::unique_ptr<plwkr_cmap>> cmaps_;
    event_mgr_t *saved_evm_ = nullptr;
    int evm_stand_in_ = 0;
};

} // namespace cmap_test
