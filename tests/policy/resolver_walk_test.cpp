// The policer resolution over a configured policy walked by the policy walker: the level stack,
// the action data and the names come from the walker, the references from the records the walk
// has already filled.
#include <cstring>
#include <string>
#include <vector>

#include "agent/policy/qos_ea_resolver.h"
#include "tests/platform/policy_fixture.h"

namespace
{

// What the test's walk resolves: shapers (just enough to give the children a reference) and
// policers; everything else of a class is left to the resolver proper.
struct walk_state {
    resolver_ctx ctx;
    char err[QOS_RESOLVER_ERR_STR_LEN];
    std::vector<std::string> refs; // per policing class: "<class>: <reference label>"
};

uint32_t resolve_shape(walk_state *w, const walk_stack_entry *stack, uint32_t depth,
                       const plwkr_shape_data *shape)
{
    const rate_param *ref = nullptr;
    char label[QOS_RESOLVER_LABEL_LEN];
    uint32_t rc = get_parent_max_ref_rate(&w->ctx, stack, depth, &ref, label);
    if (rc != 0)
        return rc;
    rate_param cfg = {};
    plwkr_get_var_uint32_param_val(stack, depth, &shape->rate, &cfg);
    per_class_rate &rec = w->ctx.rates[stack[depth].class_id];
    rec.shape_pir.unit = QOS_RATE_UNIT_KBPS;
    return qos_resolver_convert_params(cfg, *ref, &rec.shape_pir);
}

uint32_t on_level(const walk_stack_entry *stack, uint32_t depth, void *arg)
{
    auto *w = static_cast<walk_state *>(arg);
    w->ctx.cur_stack = stack;
    w->ctx.cur_depth = depth;
    return 0;
}

uint32_t on_class(const walk_stack_entry *stack, uint32_t depth, void *arg)
{
    auto *w = static_cast<walk_state *>(arg);
    const char *policy = plwkr_pmap_get_name2(stack[0].pmap_hd, w->ctx.walk_flags);
    const char *cls = plwkr_cmap_get_name(stack[depth].cmap, w->ctx.walk_flags);
    uint32_t kind = 0;
    const void *data = nullptr;
    for (const plwkr_paction *a = plwkr_pclass_get_next_paction_data(
             stack[depth].actions, nullptr, w->ctx.walk_flags, &kind, &data, nullptr);
         a != nullptr; a = plwkr_pclass_get_next_paction_data(
                           stack[depth].actions, a, w->ctx.walk_flags, &kind, &data, nullptr)) {
        uint32_t rc = 0;
        if (kind == PLWKR_ACTION_SHAPE) {
            rc = resolve_shape(w, stack, depth, static_cast<const plwkr_shape_data *>(data));
        } else if (kind == PLWKR_ACTION_POLICE) {
            const rate_param *ref = nullptr;
            char label[QOS_RESOLVER_LABEL_LEN];
            get_parent_max_ref_rate(&w->ctx, stack, depth, &ref, label);
            w->refs.push_back(std::string(cls) + ": " + label);
            rc = qos_resolve_police(&w->ctx, policy, cls,
                                    static_cast<const plwkr_police_data *>(data), stack, depth);
        }
        if (rc != 0)
            return rc;
    }
    return 0;
}

class ResolverWalk : public policy_test::PolicyTest
{
  protected:
    void SetUp() override
    {
        PolicyTest::SetUp();
        records_.assign(QOS_PER_CLASS_RATES, per_class_rate{});
        w_.ctx = {};
        std::memset(w_.err, 0, sizeof(w_.err));
        w_.refs.clear();
        w_.ctx.rates = records_.data();
        w_.ctx.intf_bw = {1000000, QOS_RATE_UNIT_KBPS};
        w_.ctx.walk_flags = PLWKR_FLAG_AGENT_WALK;
        w_.ctx.err_str = w_.err;
        w_.ctx.scale_factor = 1.0f;
    }
    uint32_t walk(const char *name)
    {
        return plwkr_policy_map_do_for_all_classes2(handle(name), on_level, on_class, nullptr,
                                                    nullptr, &w_, w_.ctx.walk_flags);
    }
    walk_state w_{};
    std::vector<per_class_rate> records_; // the records the walk writes
};

TEST_F(ResolverWalk, ChildPolicersResolveAgainstTheParentShaper)
{
    ASSERT_EQ(walk("edge-parent"), 0u) << w_.err;
    // Walk numbers: 1 class-default of edge-parent, then edge-child's voice, video, business,
    // class-default.
    EXPECT_EQ(records_[1].shape_pir.value, 500000u);
    const per_class_rate &voice = records_[2];
    EXPECT_EQ(voice.valid_fields, QOS_RATE_VALID_POLICER);
    EXPECT_EQ(voice.policer_type, QOS_POLICER_1R2C);
    EXPECT_EQ(voice.cir.value, 100000u); // 20 percent of the 500 Mbps shaper
    EXPECT_EQ(voice.bc.value, 125000u);  // 10 ms at 100 Mbps
    EXPECT_EQ(voice.max_tx_rate.value, 100000u);
    const per_class_rate &business = records_[4];
    EXPECT_EQ(business.policer_type, QOS_POLICER_2R3C);
    EXPECT_EQ(business.cir.value, 50000u);
    EXPECT_EQ(business.pir.value, 80000u);
    EXPECT_EQ(business.bc.value, 1600u);
    EXPECT_EQ(business.be.value, 3000u);
    EXPECT_EQ(business.max_tx_rate.value, 80000u); // exceed traffic is marked and passed
    EXPECT_EQ(business.parent_policer, 0u);
    EXPECT_EQ(records_[3].valid_fields, 0u);
    EXPECT_EQ(w_.refs, (std::vector<std::string>{
                           "voice: the shape of class class-default of policy edge-parent",
                           "business: the shape of class class-default of policy edge-parent"}));
}

TEST_F(ResolverWalk, ARefusalStopsTheWalkWithTheTopPolicysAndClassesNames)
{
    plat::json cfg = policy_test::example_config();
    cfg["policy_maps"]["edge-parent"]["classes"][0]["actions"][0] = "shape average 40 mbps";
    set_config(cfg);
    EXPECT_EQ(walk("edge-parent"), 0x4fe91c00u);
    EXPECT_STREQ(w_.err, "Policy: edge-parent Class: business: police rate 50 Mbps above the "
                         "parent's 40 Mbps (the shape of class class-default of policy "
                         "edge-parent)");
}

} // namespace
