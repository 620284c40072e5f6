// The ANCP update an attach makes for its new record takes the attach's own resolution only when
// it would resolve with exactly the same inputs and nothing resolved since; any other difference
// sends it down the full road. Either way the record ends with the same values.
#include <cstring>

#include <gtest/gtest.h>

#include "agent/changes/qos_ea_ancp.h"
#include "agent/changes/qos_ea_bw_change.h"
#include "agent/changes/qos_ea_im_attr.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/stores/port_bw.h"
#include "common/if_qos.h"
#include "tests/attach/policy_fixture.h"

namespace attach_test
{
namespace
{

constexpr uint32_t ANCP_KBPS = 300000; // below the policy's 500 Mbit/s top shaper
constexpr uint32_t REF_KBPS = 1000000; // the card's interface rate

// Resolves the record's policy as the update would, as an attach resolves before programming,
// and answers what it resolved with.
// The attach's resolution goes into `res`; its summary carries `marker` in its clamp flags, which
// an update that takes the attach's results shows in the record's flags and a new resolution
// does not.
constexpr uint32_t ATTACH_MARKER = QOS_CLAMP_POLICER_CIR;

qos_ea_attach_resolution resolve_as_attach(if_qos *r, const bng_params &bng, qos_ea_resolution *res)
{
    uint32_t port_kbps = qos_ea_record_port_kbps(r);
    qos_ea_attach_resolution f{REF_KBPS,
                               align_ancp_value(ANCP_KBPS),
                               qos_ea_bw_change_resolver_flags(r, bng),
                               0,
                               bng.igmp_bw_usage,
                               bng.min_shape_bw,
                               0,
                               port_kbps,
                               res};
    qos_port_shaper_pair l1{};
    EXPECT_EQ(qos_resolve_policy(r->policy_handle, r->ifh, {f.intf_kbps, QOS_RATE_UNIT_KBPS},
                                 {f.ancp_kbps, QOS_RATE_UNIT_KBPS}, f.walk_flags, r->dir, res,
                                 f.resolver_flags, &l1, f.igmp_bw, f.min_shape_bw,
                                 {0, QOS_RATE_UNIT_KBPS}, {port_kbps, QOS_RATE_UNIT_KBPS}),
              0u);
    EXPECT_EQ(res->info.clamp_flags & ATTACH_MARKER, 0u);
    res->info.clamp_flags |= ATTACH_MARKER;
    return f;
}

TEST_F(AttachCard, TheAttachResolutionStandsOnlyForTheSameInputs)
{
    if_qos *r = nullptr;
    ASSERT_EQ(attach("two-level", &r), QOS_EA_OK);
    const bng_params bng{};
    struct difference {
        const char *what;
        void (*apply)(qos_ea_attach_resolution &);
        bool reused;
    };
    const difference table[] = {
        {"none", [](qos_ea_attach_resolution &) {}, true},
        {"interface rate", [](qos_ea_attach_resolution &f) { f.intf_kbps /= 2; }, false},
        {"ANCP rate", [](qos_ea_attach_resolution &f) { f.ancp_kbps -= 128; }, false},
        {"resolver flags",
         [](qos_ea_attach_resolution &f) { f.resolver_flags ^= QOS_RESOLVER_FLAGS_NO_L4_SHAPING; },
         false},
        {"walk flags", [](qos_ea_attach_resolution &f) { f.walk_flags = 1; }, false},
        {"IGMP rate",
         [](qos_ea_attach_resolution &f) {
             f.igmp_bw = {1000, QOS_RATE_UNIT_KBPS};
         },
         false},
        {"bundle scaling", [](qos_ea_attach_resolution &f) { f.bundle_kbps = REF_KBPS / 2; },
         false},
        {"no resolution held", [](qos_ea_attach_resolution &f) { f.res = nullptr; }, false},
    };
    uint32_t first_flags = 0;
    for (const difference &d : table) {
        r->ancp_bw_programed = 0; // a new record's
        r->ancp_bw_configured = 0;
        r->show_err_flag = 0;
        qos_ea_resolution res;
        qos_ea_attach_resolution f = resolve_as_attach(r, bng, &res);
        d.apply(f);
        ASSERT_EQ(qos_ea_update_bw_change_at_attach(r, REF_KBPS, ANCP_KBPS, 0, QOS_BW_CAUSE_ANCP, 0,
                                                    bng, f),
                  QOS_EA_OK)
            << d.what;
        EXPECT_EQ((r->show_err_flag & ATTACH_MARKER) != 0, d.reused) << d.what;
        r->show_err_flag &= ~ATTACH_MARKER;
        EXPECT_EQ(r->ancp_bw_configured, ANCP_KBPS) << d.what;
        EXPECT_EQ(r->ancp_bw_programed, align_ancp_value(ANCP_KBPS)) << d.what;
        EXPECT_EQ(r->intf_kbps_programed, REF_KBPS) << d.what;
        if (&d == table)
            first_flags = r->show_err_flag;
        EXPECT_EQ(r->show_err_flag, first_flags) << d.what;
    }
    // The rate lies below the top shaper: shown on either road.
    EXPECT_EQ(first_flags, SHOW_ERR_ANCP_BELOW_SHAPER);
    EXPECT_EQ(undo(r), QOS_EA_OK);
}

} // namespace
} // namespace attach_test
