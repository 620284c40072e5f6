// PWHE bandwidth change: the rate handed to the sub-interfaces, the resolver flags of PWHE
// records, and the walk over the sub-interfaces of a member with its skips and stops.
#include "agent/changes/qos_ea_bw_change.h"
#include "agent/core/qos_ea_hal_mode.h"
#include "agent/hardware/qos_ea_hw.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_walk.h"
#include "agent/stores/bng.h"
#include "agent/stores/small_ops.h"
#include "agent/stores/spi.h"
#include "platform/evm/evm.h"
#include "tests/stores/pwhe_shaper_fixture.h"

namespace
{
namespace pwhe_bw_test_local
{

using namespace pwhe_test;

constexpr uint32_t PARENT = 0x7100;
constexpr uint32_t SUBSCRIBER = 0x7110;

class PwheBw : public PwheShaperCard
{
  protected:
    void SetUp() override
    {
        PwheShaperCard::SetUp();
        std::memset(&params_, 0, sizeof(params_));
        qos_util_set_port_shaper(1, 0, 4, 0, 900000, EGRESS);
    }
    // A sub-interface's member record on MBR_A, recorded in the entry.
    if_qos *sub(uint32_t ifh, bool queuing = true)
    {
        if_qos *r = record(ifh, MBR_A, PWHE, queuing, 0);
        use_member(r);
        return r;
    }
    // A PWHE subscriber on MBR_A whose parent is a dummy parent; its policy shapes at 20 mbps.
    if_qos *subscriber()
    {
        if_qos *parent = record(PARENT, 0, PWHE, false, 0);
        parent->flags = IF_QOS_FLAG_DUMMY_PARENT;
        parent->pwhe_flags = 0;
        if_qos *s = sub(SUBSCRIBER, false);
        s->mapped_ift = PWHE_MAPPED_IFT_SUBSCRIBER;
        uint32_t p = PARENT;
        std::memcpy(s->init_data + INIT_HDR_PARENT_IFH, &p, sizeof(p));
        s->policy_handle = const_cast<void *>(policy("sub-shape"));
        return s;
    }
    // The main interface's member record on MBR_A with `name`, programmed at `kbps`.
    if_qos *main_record(const char *name, uint32_t kbps)
    {
        if_qos *m = record(PWHE, MBR_A, 0, false, 0);
        m->policy_handle = const_cast<void *>(policy(name));
        m->intf_kbps_programed = kbps;
        use_member(m);
        return m;
    }
    qos_rc walk(uint32_t bw, uint32_t verify_only, uint32_t *count)
    {
        return qos_ea_process_pwhe_subint_bw_change(db_, EGRESS, MBR_A, bw, 2, 1, 1, &params_,
                                                    verify_only, 0, count);
    }
    bng_params params_;
    qos_class_list classes_; // a programmed record's classes, as its attach holds them
};

TEST_F(PwheBw, SubInterfaceRateIsTheShapeRateElseTheBandwidthElseTheEffectiveRate)
{
    auto kbps = [](uint32_t v) { return rate_param{v, QOS_RATE_UNIT_KBPS}; };
    struct c {
        const char *name;
        rate_param shape_pir, bw, bw_rem_avail;
        uint32_t expected;
    } cases[] = {
        {"shape", kbps(50000), kbps(20000), kbps(0), 50000},
        {"unlimited shape, bandwidth", kbps(QOS_RATE_UNLIMITED), kbps(20000), kbps(0), 20000},
        {"bandwidth only", {0, 0}, kbps(30000), kbps(0), 30000},
        {"excess share only", {0, 0}, {0, 0}, kbps(70000), 70000},
        {"excess share over unlimited", kbps(QOS_RATE_UNLIMITED), {0, 0}, kbps(70000), 70000},
        {"nothing", {0, 0}, {0, 0}, {0, 0}, 0},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.name);
        per_class_rate r{};
        r.shape_pir = k.shape_pir;
        r.bw = k.bw;
        r.bw_rem_avail = k.bw_rem_avail;
        EXPECT_EQ(qos_ea_pwhe_get_bw(&r), k.expected);
    }
}

TEST_F(PwheBw, ResolverFlagsOfMainAndSubInterfaceRecords)
{
    if_qos *m = record(PWHE, MBR_A, 0, false, 0);
    if_qos *s = record(SUB_A, MBR_A, PWHE, true, 0);
    uint32_t engine = (hal_mode_l4_shaping_enabled ? 0 : QOS_RESOLVER_FLAGS_NO_L4_SHAPING) |
                      (hal_mode_l4_3param_scheduler ? 0 : QOS_RESOLVER_FLAGS_NO_3PARAM_SCHEDULER);
    struct c {
        const char *name;
        if_qos *rec;
        uint32_t coexist, dir, agg_bundle, expected;
    } cases[] = {
        {"egress main, coexistence 1", m, 1, 1, 0, 0x781c60 | 0x10},
        {"egress sub, coexistence 1", s, 1, 1, 0, 0x781c60},
        {"egress sub, coexistence 2", s, 2, 1, 0, 0x781c60 | 0x10},
        {"ingress main", m, 2, 0, 0, 0x781c60},
        {"aggregate bundle", m, 2, 0, 1, 0x781c60 | 0x800000},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.name);
        pwhe_coexist_cfg[k.dir] = k.coexist;
        k.rec->dir = k.dir;
        EXPECT_EQ(qos_ea_pwhe_resolver_flags(k.rec, k.agg_bundle), k.expected | engine);
    }
    m->dir = s->dir = EGRESS;
}

TEST_F(PwheBw, OnlyTheAggregateShaperChangeReprogramsNonQueuingMemberResults)
{
    if_qos *nq = record(SUB_A, MBR_A, PWHE, false, 0);
    if_qos *q = record(SUB_B, MBR_A, PWHE, true, 0);
    EXPECT_TRUE(qos_ea_pwhe_sub_int_hash_modify_required(PWHE_BW_CHANGE_AGG_SHAPER, nq));
    EXPECT_FALSE(qos_ea_pwhe_sub_int_hash_modify_required(PWHE_BW_CHANGE_AGG_SHAPER, q));
    EXPECT_FALSE(qos_ea_pwhe_sub_int_hash_modify_required(2, nq));
    nq->pwhe_flags = 0;
    EXPECT_FALSE(qos_ea_pwhe_sub_int_hash_modify_required(PWHE_BW_CHANGE_AGG_SHAPER, nq));
}

// ---- The walk ---------------------------------------------------------------------------------

TEST_F(PwheBw, WalkSkipsASubInterfaceWithoutItsMemberRecordAndCountsTheOthers)
{
    if_qos *a = sub(SUB_A);
    if_qos *b = sub(SUB_B);
    // SUB_C uses the member but its member record is gone.
    if_qos *c = sub(SUB_C);
    qos_util_remove_if_qos(c);
    uint32_t count = 99;
    ASSERT_EQ(walk(500000, 0, &count), QOS_EA_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(val(a->port_shaper_rate), 900000u);
    EXPECT_EQ(val(b->port_shaper_rate), 900000u);
    ASSERT_EQ(qos_util_insert_if_qos(c), QOS_EA_OK);
}

TEST_F(PwheBw, WalkStopsAtARecordThatIsNotAMemberRecord)
{
    if_qos *a = sub(SUB_A);
    a->pwhe_flags = 0;
    uint32_t count = 99;
    EXPECT_EQ(walk(500000, 0, &count), QOS_EA_ERR_INVALID);
    EXPECT_EQ(count, 0u);
}

// A shared-instance user whose instance record is missing is skipped; the sub-interfaces after
// it still get the change, and the walk answers the lookup's code at the end.
TEST_F(PwheBw, SharedInstanceUserWithoutItsInstanceIsSkippedAndReported)
{
    if_qos *a = sub(SUB_A);
    a->instance_type = IF_QOS_INSTANCE_USER;
    a->instance_id = 77; // no such binding
    if_qos *b = sub(SUB_B);
    uint32_t count = 99;
    EXPECT_EQ(walk(500000, 0, &count), QOS_EA_ERR_SPI_ID_NOT_FOUND);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(val(a->port_shaper_rate), 0u);
    EXPECT_EQ(val(b->port_shaper_rate), 900000u);
}

TEST_F(PwheBw, EmptyEntryAndMissingArguments)
{
    uint32_t count = 99;
    EXPECT_EQ(walk(500000, 0, &count), QOS_EA_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(qos_ea_process_pwhe_subint_bw_change(nullptr, EGRESS, MBR_A, 1, 2, 1, 1, &params_, 0,
                                                   0, &count),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(
        qos_ea_process_pwhe_bw_change(0x7fff, EGRESS, MBR_A, 0, 1000, 2, 1, 1, &params_, 0, 0),
        QOS_EA_ERR_INVALID);
}

// ---- The change of a member ---------------------------------------------------------------

// A subscriber among the sub-interfaces is only verified and resolved; with a dummy parent it
// takes the rate it was given as its own. The rate is what the main interface's policy leaves.
TEST_F(PwheBw, SubInterfacesGetTheRateTheMainInterfaceLeavesThem)
{
    if_qos *s = subscriber();
    if_qos *plain = sub(SUB_A);
    plain->policy_handle = const_cast<void *>(policy("sub-shape"));
    plain->intf_kbps_programed = 50000; // so that its update re-programs nothing
    // No policy on the main interface: the new bandwidth as it is.
    ASSERT_EQ(
        qos_ea_process_pwhe_bw_change(PWHE, EGRESS, MBR_A, 0, 400000, 2, 1, 1, &params_, 1, 0),
        QOS_EA_OK);
    EXPECT_EQ(val(s->depth0_shaper_value), 400000u);
    EXPECT_EQ(val(s->intf_kbps_configured), 400000u);
    EXPECT_EQ(val(s->port_shaper_rate), 900000u);

    // A main policy shaping at 50 mbps: a dry run hands the sub-interfaces 50000 kbps.
    main_record("agg-shape-only", 400000);
    ASSERT_EQ(
        qos_ea_process_pwhe_bw_change(PWHE, EGRESS, MBR_A, 0, 400000, 2, 1, 1, &params_, 1, 0),
        QOS_EA_OK);
    EXPECT_EQ(val(s->depth0_shaper_value), 50000u);

    // The real change re-resolves the main record (its bandwidth is unchanged, so nothing is
    // re-programmed) and hands the sub-interfaces the same rate; the plain sub-interface is
    // updated, the subscriber again only verified.
    s->depth0_shaper_value = 0;
    ASSERT_EQ(
        qos_ea_process_pwhe_bw_change(PWHE, EGRESS, MBR_A, 0, 400000, 2, 1, 1, &params_, 0, 0),
        QOS_EA_OK);
    EXPECT_EQ(val(s->depth0_shaper_value), 50000u);
    EXPECT_EQ(val(plain->port_shaper_rate), 900000u);
}

// The PWHE interface's own record shows the port shaper rate of its last member (the highest
// pin-down slot), as its attach leaves it: an update of that member's record takes the own
// record along, one of another member's does not.
TEST_F(PwheBw, TheOwnRecordFollowsItsLastMembersPortShaperRate)
{
    if_qos *own = record(PWHE, 0, 0, false, 0);
    own->pwhe_flags = 0;
    own->port_shaper_rate = 500000;
    if_qos *first = main_record("agg-shape-only", 400000);
    if_qos *last = record(PWHE, MBR_B, 0, false, 1);
    last->policy_handle = const_cast<void *>(policy("agg-shape-only"));
    last->intf_kbps_programed = 400000;
    use_member(last);

    // Each update records the rate of its member's port (0 here).
    ASSERT_EQ(
        qos_ea_process_pwhe_bw_change(PWHE, EGRESS, MBR_A, 0, 400000, 2, 1, 1, &params_, 0, 0),
        QOS_EA_OK);
    EXPECT_EQ(val(first->port_shaper_rate), 0u);
    EXPECT_EQ(val(own->port_shaper_rate), 500000u);

    ASSERT_EQ(
        qos_ea_process_pwhe_bw_change(PWHE, EGRESS, MBR_B, 0, 400000, 2, 1, 1, &params_, 0, 0),
        QOS_EA_OK);
    EXPECT_EQ(val(last->port_shaper_rate), 0u);
    EXPECT_EQ(val(own->port_shaper_rate), 0u);
}

TEST_F(PwheBw, RefusedSubInterfacePolicyStopsTheWalk)
{
    if_qos *s = subscriber();
    // 10 mbps is below the subscriber's 20 mbps shaper.
    if_qos *after = sub(SUB_B);
    after->policy_handle = const_cast<void *>(policy("sub-shape"));
    uint32_t count = 99;
    EXPECT_NE(walk(10000, 1, &count), QOS_EA_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(val(s->depth0_shaper_value), 0u);
}

// ---- One record's update ----------------------------------------------------------------------

// The record's nodes are re-programmed in place at the rates of the new bandwidth, and the rate
// of its first class is handed back.
TEST_F(PwheBw, UpdateReprogramsTheRecordInPlaceAtTheNewBandwidth)
{
    ASSERT_EQ(qos_ea_hal_config_tm_api_init(nullptr, nullptr), QOS_EA_OK);
    if_qos *m = record(PWHE, MBR_A, 0, false, 0);
    m->policy_handle = const_cast<void *>(policy("half"));
    std::strcpy(m->policy_name, "half");
    m->num_classes = 1;
    // Programmed at 400000 kbps as a policy add does it.
    qos_ea_resolution res;
    qos_port_shaper_pair l1 = {0, 0};
    const rate_param none = {0, QOS_RATE_UNIT_KBPS};
    ASSERT_EQ(qos_resolve_policy(m->policy_handle, m->ifh, {400000, QOS_RATE_UNIT_KBPS}, none, 0,
                                 EGRESS, &res, qos_ea_pwhe_resolver_flags(m, 0), &l1, none, none,
                                 none, none),
              0u);
    ASSERT_EQ(qos_ea_walk_policy(QOS_EA_WALK_APPLY, m->policy_handle, m, &res, 0, 0), QOS_EA_OK);
    ASSERT_EQ(qos_util_extract_class_info(m, &classes_), QOS_EA_OK);
    ASSERT_EQ(qos_ea_program_traffic_mgr(QOS_EA_TM_ADD, m, &res, classes_), QOS_EA_OK);
    m->intf_kbps_programed = 400000;
    std::vector<tsr_hal_tm_node> before = tsr_hal_tm_nodes(qos_ea_tm_key(m));
    ASSERT_EQ(before.size(), 2u); // root and class-default
    EXPECT_EQ(uint32_t(before[1].config.shape_pir_kbps), 200000u);

    uint32_t rate = 0;
    ASSERT_EQ(qos_ea_update_bw_change(m, &rate, 200000, 0, 0, 2, 1, 1, params_), QOS_EA_OK);
    EXPECT_EQ(rate, 100000u);
    std::vector<tsr_hal_tm_node> after = tsr_hal_tm_nodes(qos_ea_tm_key(m));
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].serial, before[1].serial);
    EXPECT_EQ(uint32_t(after[1].config.shape_pir_kbps), 100000u);
    EXPECT_EQ(val(m->intf_kbps_programed), 200000u);

    // The same bandwidth again: the rate, and nothing sent.
    plat::fault_set("tsr_hal_wrapper_modify_config", plat::fault_mode::always);
    EXPECT_EQ(qos_ea_update_bw_change(m, &rate, 200000, 0, 0, 2, 1, 1, params_), QOS_EA_OK);
    EXPECT_EQ(rate, 100000u);
    // A refused re-programming keeps the programmed bandwidth and shows the record
    // inconsistent (traffic-manager step of a port-shaper change); the caller is not failed.
    EXPECT_EQ(qos_ea_update_bw_change(m, &rate, 300000, 0, 0, 2, 1, 1, params_), QOS_EA_OK);
    EXPECT_EQ(val(m->intf_kbps_programed), 200000u);
    EXPECT_EQ(val(m->intf_kbps_configured), 300000u);
    constexpr uint32_t step_failures = 0xfee3f00; // beside them: the misfits, not looked at here
    EXPECT_EQ(val(m->show_err_flag) & step_failures, 0x1000u);
    plat::fault_clear_all();
    // The next update that succeeds clears it.
    EXPECT_EQ(qos_ea_update_bw_change(m, &rate, 300000, 0, 0, 2, 1, 1, params_), QOS_EA_OK);
    EXPECT_EQ(val(m->intf_kbps_programed), 300000u);
    EXPECT_EQ(val(m->show_err_flag) & step_failures, 0u);
    EXPECT_EQ(uint32_t(tsr_hal_tm_nodes(qos_ea_tm_key(m))[1].config.shape_pir_kbps), 150000u);

    // Without programming the hardware: re-resolved and recorded, nothing sent.
    EXPECT_EQ(qos_ea_update_bw_change(m, &rate, 400000, 0, 0, 2, 0, 1, params_), QOS_EA_OK);
    EXPECT_EQ(val(m->intf_kbps_programed), 400000u);
    EXPECT_EQ(uint32_t(tsr_hal_tm_nodes(qos_ea_tm_key(m))[1].config.shape_pir_kbps), 150000u);

    // An ANCP rate above the bandwidth is a misfit: recorded, programmed at the bandwidth.
    EXPECT_EQ(qos_ea_update_bw_change(m, &rate, 400000, 1000000, 0, 0, 1, 0, params_), QOS_EA_OK);
    EXPECT_EQ(val(m->show_err_flag) & 0x80u, 0x80u);
    EXPECT_EQ(val(m->ancp_bw_configured), 1000000u);
    EXPECT_EQ(val(m->ancp_bw_programed), 400000u);

    ASSERT_EQ(qos_ea_program_traffic_mgr(QOS_EA_TM_REMOVE, m, nullptr, classes_), QOS_EA_OK);
    qos_util_free_policy(&m->class_list);
}

} // namespace pwhe_bw_test_local
} // namespace
