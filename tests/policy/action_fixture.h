// Action processing of configured policies: a fixture that configures one policy map (and the
// class maps "a" to "d" and the colour classes), walks it with the real walker, and for each
// class builds a `class_info` with its `tmp` under its parent and runs the action processing on
// it. The rates the processing reads are the test's own `per_class_rate` records (record
// walk_idx + 1), zeroed at the start; the interface record is a plain egress main interface.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/policy/qos_ea_action.h"
#include "agent/policy/qos_ea_police.h"
#include "agent/policy/qos_ea_policy.h"
#include "agent/stores/small_ops.h"
#include "tests/platform/policy_fixture.h"

namespace action_test
{

// What a walk runs on each class.
enum class run { copy_only, process };

class ActionTest : public policy_test::PolicyTest
{
  protected:
    void SetUp() override
    {
        policy_test::PolicyTest::SetUp();
        rates_.assign(QOS_PER_CLASS_RATES, per_class_rate{});
        res_ = qos_ea_resolution(rates_.data());
        res_.info.mqc_level_depth = 2;
        qos_ea_init_catchall_police_params();
        ifq_ = std::make_unique<if_qos>();
        memset(ifq_.get(), 0, sizeof(if_qos));
        ifq_->dir = 1;
    }
    void TearDown() override
    {
        res_ = qos_ea_resolution();
        policy_test::PolicyTest::TearDown();
    }

    // Configures the policy map "p" with `classes` (the JSON of its class list) and any further
    // policy maps; class maps "a".."d" match dscp 1..4, "c-cos3" cos 3, "c-two" two dscp lines.
    void configure(const std::string &classes, const std::string &more_pmaps = "")
    {
        std::string text = R"({ "class_maps": {
            "a": { "match": ["dscp 1"] }, "b": { "match": ["dscp 2"] },
            "c": { "match": ["dscp 3"] }, "d": { "match": ["dscp 4"] },
            "c-cos3": { "match": ["cos 3"] }, "c-two": { "match": ["dscp 10", "dscp 12"] },
            "c-prec": { "match": ["precedence 1"] }, "c-vlan": { "match": ["vlan 5"] } },
          "policy_maps": { "p": { "classes": )" +
                           classes + "}" + (more_pmaps.empty() ? "" : ", " + more_pmaps) + "} }";
        set_config(plat::json::parse(text));
    }

    // The record the processing reads for the class of walk index `idx`.
    per_class_rate &rate(uint16_t idx) { return rates_[idx + 1u]; }

    // Walks "p", running the copy step or the whole processing on each class in walk order,
    // and stops at the first failure. Returns 0 or that failure's code.
    qos_rc walk(run what = run::process, uint32_t copy_mode = QOS_EA_COPY_MODE_PROGRAM)
    {
        what_ = what;
        copy_mode_ = copy_mode;
        classes_.clear();
        tmps_.clear();
        failed_idx_ = -1;
        return plwkr_policy_map_do_for_all_classes2(handle("p"), nullptr, on_class, nullptr,
                                                    nullptr, this, PLWKR_FLAG_AGENT_WALK);
    }

    // The class of walk index `idx` (walk() must have reached it).
    class_info *ci(size_t idx) { return classes_.at(idx).get(); }
    tmp *t(size_t idx) { return ci(idx)->tmp; }
    const qos_ea_mark_record &marks(size_t idx)
    {
        return *reinterpret_cast<const qos_ea_mark_record *>(t(idx)->mark_record);
    }
    const qos_ea_police_record &police_rec(size_t idx) { return *qos_ea_tmp_police_record(t(idx)); }
    police_params &police(size_t idx, size_t off = TM_CFG_POLICE_FIRST)
    {
        return *qos_ea_tm_police(t(idx), off);
    }
    uint32_t cfg_u32(size_t idx, size_t off)
    {
        uint32_t v;
        memcpy(&v, t(idx)->tm_config + off, sizeof v);
        return v;
    }

    std::unique_ptr<if_qos> ifq_;
    int failed_idx_ = -1;
    qos_ea_resolution res_; // the walk's resolution, over rates_

  private:
    static uint32_t on_class(const walk_stack_entry *stack, uint32_t depth, void *ctx)
    {
        auto *self = static_cast<ActionTest *>(ctx);
        auto c = std::make_unique<class_info>();
        auto tp = std::make_unique<tmp>();
        memset(c.get(), 0, sizeof(class_info));
        memset(tp.get(), 0, sizeof(tmp));
        c->tmp = tp.get();
        c->walk_idx = uint16_t(stack[depth].class_id - 1);
        c->depth = uint8_t(depth);
        c->node_flags = CLASS_NODE_LEAF;
        snprintf(tp->class_name, sizeof tp->class_name, "%s",
                 plwkr_cmap_get_name(stack[depth].cmap, stack[depth].flags));
        snprintf(tp->pmap_name, sizeof tp->pmap_name, "p");
        self->parent_at_[depth] = c.get();
        if (depth)
            c->parent = self->parent_at_[depth - 1];
        class_info *raw = c.get();
        self->classes_.push_back(std::move(c));
        self->tmps_.push_back(std::move(tp));
        qos_rc rc = self->what_ == run::copy_only
                        ? qos_ea_copy_paction_data(stack[depth].actions, stack, depth, raw,
                                                   &self->res_, self->copy_mode_)
                        : qos_ea_process_policy_actions(stack[depth].actions, stack, depth,
                                                        self->ifq_.get(), raw, &self->res_,
                                                        self->copy_mode_);
        if (rc)
            self->failed_idx_ = raw->walk_idx;
        return rc;
    }

    std::vector<per_class_rate> rates_;
    std::vector<std::unique_ptr<class_info>> classes_;
    std::vector<std::unique_ptr<tmp>> tmps_;
    class_info *parent_at_[PLWKR_MAX_DEPTH] = {};
    run what_ = run::process;
    uint32_t copy_mode_ = 0;
};

} // namespace action_test
