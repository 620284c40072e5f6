// A runtime directory with a line card whose resource manager is up, policies with random-detect
// actions configured from text, and per class the records the WRED code reads: a `class_info`
// with its `tmp` (action pointers and action-present bits as the copy step leaves them), the
// walker's level stack, and the class's record in the fixture's resolution (`res_`).
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_wred.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/stores/small_ops.h"
#include "platform/qos_client/policy_store.h"
#include "platform/uidb/srv_notify.h"
#include "tests/support/runtime_fixture.h"

namespace wred_test
{

// One walked class with the records the WRED code reads.
struct walked_class {
    std::vector<walk_stack_entry> stack; // entries 0 .. depth
    uint32_t depth = 0;
    class_info ci{};
    std::unique_ptr<tmp, decltype(&std::free)> t{nullptr, &std::free};
    std::string name;
};

inline uint32_t u32_at(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

class WredFixture : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        plat::srv_set_up("prm", true);
        records_.assign(QOS_PER_CLASS_RATES, per_class_rate{});
        res_ = qos_ea_resolution(records_.data());
        res_.info.scale_factor = 1.0f;
        saved_srh_ = prm_srh_hdl;
        prm_srh_hdl = reinterpret_cast<rvp_prm_srh_t *>(0x10);
        ifq_ = {};
        list_.clear();
    }
    void TearDown() override
    {
        prm_srh_hdl = saved_srh_;
        list_.clear();
        e2e::RuntimeDirTest::TearDown();
    }

    // Configures the engine (full DSCP map or not) and one policy "p" with `classes` (the
    // "classes" array of docs/policies.md), then walks it into classes_.
    void load(const plat::json &classes, bool full_dscp_map = false,
              const plat::json &class_maps = plat::json::object())
    {
        plat::doc_save("card", {{"engine", {{"wred_full_dscp_map", full_dscp_map}}}});
        plat::json cmaps = class_maps;
        for (const char *n : {"c1", "c2", "c3"})
            if (!cmaps.contains(n))
                cmaps[n] = {{"mode", "match-any"},
                            {"match", {std::string("qos-group ") + (n + 1)}}};
        plat::json pmaps = {{"p", {{"classes", classes}}}};
        if (child_.is_array())
            pmaps["child"] = {{"classes", child_}};
        plat::doc_save("config", {{"class_maps", cmaps}, {"policy_maps", pmaps}});
        std::string err;
        ASSERT_TRUE(qc::store_reload(&err)) << err;
        auto p = qc::store_policy("p");
        ASSERT_TRUE(p);
        classes_.clear();
        ASSERT_EQ(plwkr_policy_map_do_for_all_classes2(p->top, nullptr, &WredFixture::visit,
                                                       nullptr, nullptr, this, 0),
                  0u);
    }
    static uint32_t visit(const walk_stack_entry *stack, uint32_t depth, void *ctx)
    {
        auto *self = static_cast<WredFixture *>(ctx);
        auto wc = std::make_unique<walked_class>();
        wc->stack.assign(stack, stack + depth + 1);
        wc->depth = depth;
        wc->t.reset(static_cast<tmp *>(std::calloc(1, sizeof(tmp))));
        wc->ci.tmp = wc->t.get();
        wc->ci.walk_idx = uint16_t(stack[depth].class_id - 1);
        wc->ci.depth = uint8_t(depth);
        wc->ci.wred_type = CLASS_WRED_TYPE_NONE;
        wc->name = plwkr_cmap_get_name(stack[depth].cmap, 0);
        // What the copy step records: the action pointers WRED reads and their bits.
        const plwkr_paction *a = nullptr;
        uint32_t kind;
        const void *data;
        while ((a = plwkr_pclass_get_next_paction_data(stack[depth].actions, a, 0, &kind, &data,
                                                       nullptr))) {
            if (kind == PLWKR_ACTION_WRED) {
                wc->t->wred_action = const_cast<void *>(data);
                wc->t->mqc_policy_flags |= MQC_ACTION_WRED;
            } else if (kind == PLWKR_ACTION_PRIORITY) {
                wc->t->mqc_policy_flags |= MQC_ACTION_PRIORITY;
            } else if (kind == PLWKR_ACTION_SHAPE) {
                wc->t->mqc_policy_flags |= MQC_ACTION_SHAPE;
            }
        }
        self->list_.entries[wc->ci.walk_idx] = &wc->ci;
        if (self->list_.count <= uint32_t(wc->ci.walk_idx))
            self->list_.count = uint32_t(wc->ci.walk_idx) + 1;
        self->classes_.push_back(std::move(wc));
        return 0;
    }

    walked_class &cls(const std::string &name)
    {
        for (auto &c : classes_)
            if (c->name == name)
                return *c;
        ADD_FAILURE() << "no class " << name;
        return *classes_.front();
    }
    per_class_rate &rates_of(const walked_class &c) { return records_[c.ci.walk_idx + 1]; }
    // The queue limit and reference rate the rate step leaves for a class.
    void set_rates(const walked_class &c, uint32_t queue_bytes, uint32_t prio_kbps,
                   uint32_t shape_kbps = 0)
    {
        per_class_rate &r = rates_of(c);
        r.queue_len = {queue_bytes, QOS_RATE_UNIT_BYTES};
        r.prio_rate = {prio_kbps, QOS_RATE_UNIT_KBPS};
        r.shape_pir = {shape_kbps, QOS_RATE_UNIT_KBPS};
    }
    qos_rc paction(walked_class &c)
    {
        return qos_ea_paction_wred(&c.ci, &ifq_, &res_, c.stack.data(), c.depth);
    }
    static const wred_curve_cfg curve_cfg(const walked_class &c, uint32_t curve)
    {
        wred_curve_cfg r;
        std::memcpy(&r, c.t->tm_config + TM_CFG_WRED_CURVE_CFG + curve * sizeof(r), sizeof(r));
        return r;
    }
    static wred_ctx &ctx_of(walked_class &c) { return *qos_ea_wred_ctx_of(&c.ci); }

    if_qos ifq_;
    plat::json child_;
    std::vector<std::unique_ptr<walked_class>> classes_;
    rvp_prm_srh_t *saved_srh_ = nullptr;
    // The class records and the resolution the WRED step reads them from.
    std::vector<per_class_rate> records_;
    qos_ea_resolution res_;
    qos_class_list list_; // the walked classes by walk index, as the road holds them
};

} // namespace wred_test
