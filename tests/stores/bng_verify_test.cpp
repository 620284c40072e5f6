// The dry run of a parent's subscribers: the verifier and the resolver are replaced here by
// fakes that record what they were asked and refuse on demand.
#include <vector>

#include "agent/changes/qos_ea_subscriber_verify.h"
#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/process/qos_ea_install.h"
#include "agent/process/qos_ea_main.h"
#include "agent/stores/small_ops.h"
#include "common/errors.h"
#include "common/intf_kind.h"
#include "platform/qos_engine/qos_engine.h"
#include "tests/stores/bng_test_store.h"
#include "tests/support/scoped_global.h"

namespace
{

// The target is copied by value, because the caller's own may be gone or reused when the test
// looks at it. The policy and the init data stay pointers and are compared by address. ancp_kbps
// holds the argument that the fake's signature calls unused.
struct verify_call {
    void *policy;
    void *init_data;
    uint32_t mapped_ift, caps_type;
    qos_target target;
    uint32_t bw_kbps, ancp_kbps, verify_flags;
    multi_policy_info *mpi;
};

struct resolve_call {
    void *policy;
    uint32_t ifh;
    qos_rate intf_bw, ancp_bw;
    uint32_t walk_flags, egress;
    // Says whether the result object offered no rates when the resolver was entered, which shows
    // that nothing was carried over from the subscriber before.
    bool rates_clear_on_entry;
    uint32_t flags;
    qos_rate igmp_bw, min_shape_bw, bundle_bw, port_bw;
};

std::vector<verify_call> verify_calls;
std::vector<resolve_call> resolve_calls;
// The codes that the two fakes return. Like the call lists they are globals, because the fakes are
// free functions; SetUp resets them, so a refusal set in one test does not reach the next.
uint32_t verify_rc, resolve_rc;

} // namespace

// Both fakes stand outside the unnamed namespace: they need external linkage for the code under
// test to link against them.
uint32_t qos_ea_verify_policy(void *policy_handle, ea_ctx *ctx, uint32_t caps_type,
                              qos_target *target, uint32_t bw_kbps, uint32_t unused,
                              uint32_t verify_flags, multi_policy_info *mpi)
{
    verify_calls.push_back({policy_handle, ctx->init_data, ctx->mapped_ift, caps_type, *target,
                            bw_kbps, unused, verify_flags, mpi});
    return verify_rc;
}

uint32_t qos_resolve_policy(void *policy_handle, uint32_t ifh, qos_rate intf_bw, qos_rate ancp_bw,
                            uint32_t walk_flags, uint32_t egress, qos_ea_resolution *out,
                            uint32_t resolver_flags, qos_port_shaper_pair *, qos_rate igmp_bw,
                            qos_rate min_shape_bw, qos_rate bundle_bw, qos_rate port_bw)
{
    // The call is recorded before records_for_write(), as the state of the rates on entry has to
    // be read before the fake changes the result object.
    resolve_calls.push_back({policy_handle, ifh, intf_bw, ancp_bw, walk_flags, egress,
                             out->rates() == nullptr, resolver_flags, igmp_bw, min_shape_bw,
                             bundle_bw, port_bw});
    // As a real resolution leaves it: records written, readable after a success.
    out->records_for_write();
    // After a success the records become readable, so a second resolution with the same object
    // would find rates on entry unless the caller cleared it. A refusal leaves an error text
    // instead.
    if (resolve_rc == 0)
        out->mark_readable();
    else
        std::snprintf(out->info.err_str, sizeof(out->info.err_str), "rate above parent");
    return resolve_rc;
}

namespace
{

constexpr uint32_t parent_ifh = 0x400, mbr_ifh = 0x77, sub_a = 0x501, sub_b = 0x502;

// Equal numbers in different units do not match. The tests use it inside EXPECT_TRUE, because the
// templates behind EXPECT_EQ would look for the operator in the namespace of qos_rate and not in
// this unnamed one.
bool operator==(qos_rate a, qos_rate b)
{
    return a.value == b.value && a.unit == b.unit;
}

class VerifySubscribers : public SubscriberStore
{
  protected:
    void SetUp() override
    {
        SubscriberStore::SetUp();
        // The agent's operations tables, as start-up installs them.
        qos_ea_process_install_ops();
        verify_calls.clear();
        resolve_calls.clear();
        verify_rc = resolve_rc = 0;
        // Type 4 is the starting point; together with the settings below it gives egress the
        // resolver flags 0x1470. Tests that need another engine set it after this.
        qos_engine_set_type(4);
        store_clear_err_trace();
    }

    void TearDown() override
    {
        qos_engine_clear_type();
        SubscriberStore::TearDown();
    }

    // The engine settings the resolver flags depend on, put back after each test.
    agent_test::scoped_global<uint32_t> l4_shaping_{hal_mode_l4_shaping_enabled, 1};
    agent_test::scoped_global<uint32_t> l4_3param_{hal_mode_l4_3param_scheduler, 1};
    agent_test::scoped_global<int32_t> low_queue_card_{is_low_queue_card, 0};

    // A parent in `dir` (a member record under mbr_ifh) with two subscribers filed in its table.
    if_qos *parent_with_subscribers(uint32_t dir, uint16_t bng_flags = 0)
    {
        // The parent and its subscribers share the direction and mbr_ifh. The walk looks
        // subscribers up under the parent's own member handle, so a record filed under another one
        // would be skipped.
        if_qos *parent = record(parent_ifh, dir, mbr_ifh);
        parent->depth0_shaper_value = 4000;
        // The kind is set on the parent alone and stays 0 in the subscribers' records, so a
        // verifier call that shows this kind must have taken it from the parent.
        parent->mapped_ift = TSR_PM_MAPPED_IFT_SUB;
        for (uint32_t ifh : {sub_a, sub_b}) {
            if_qos *sub = record(ifh, dir, mbr_ifh);
            header h;
            // The 300 is expected later as the ANCP bandwidth of both calls. Bit 31 of the IGMP
            // word is set on purpose: the resolver must be given 500 without it.
            h.u32(INIT_HDR_QOS_BW, 300).u16(INIT_HDR_BNG_FLAGS, bng_flags);
            h.u32(INIT_HDR_IGMP_BW, 0x80000000u | 500).u32(INIT_HDR_MIN_SHAPE_BW, 64);
            std::memcpy(sub->init_data, h.b, INIT_HDR_BYTES);
            sub->policy_handle = &policy_;
            EXPECT_EQ(init_and_or_insert_subscriber_hash(sub, parent), 0u);
        }
        return parent;
    }

    int policy_ = 0;
};

// Checks the arguments handed to the verifier and the resolver. The rate of 4000 and the interface
// kind come from the parent; the policy, the header and the 300, 500 and 64 come from the
// subscriber's record.
TEST_F(VerifySubscribers, EverySubscriberIsVerifiedAndResolvedAtTheParentsRate)
{
    if_qos *parent = parent_with_subscribers(1);
    if_qos ghost{};
    ghost.ifh = 0x5ff; // in the table, but without a record: skipped
    ASSERT_EQ(init_and_or_insert_subscriber_hash(&ghost, parent), 0u);

    EXPECT_EQ(qos_ea_verify_subscribers(parent), 0u);

    ASSERT_EQ(verify_calls.size(), 2u);
    ASSERT_EQ(resolve_calls.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        const verify_call &v = verify_calls[i];
        // The order of the walk through the table is not assumed: the record is looked up by the
        // handle in the call, and the check after the loop makes sure that the two calls were for
        // different subscribers.
        if_qos *sub = find(v.target.ifh, 1, mbr_ifh);
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(v.policy, &policy_);
        EXPECT_EQ(v.init_data, static_cast<void *>(sub->init_data));
        EXPECT_EQ(v.mapped_ift, TSR_PM_MAPPED_IFT_SUB); // the parent's kind
        EXPECT_EQ(v.caps_type, 1u);
        EXPECT_EQ(v.target.type, 0u);
        EXPECT_EQ(v.target.caps, 1u);
        EXPECT_EQ(v.bw_kbps, 4000u);
        EXPECT_EQ(v.ancp_kbps, 300u);
        EXPECT_EQ(v.verify_flags, 0u);
        EXPECT_EQ(v.mpi, nullptr);

        const resolve_call &r = resolve_calls[i];
        EXPECT_EQ(r.policy, &policy_);
        EXPECT_EQ(r.ifh, v.target.ifh);
        EXPECT_TRUE(r.intf_bw == (qos_rate{4000, QOS_RATE_UNIT_KBPS}));
        EXPECT_TRUE(r.ancp_bw == (qos_rate{300, QOS_RATE_UNIT_KBPS}));
        EXPECT_EQ(r.walk_flags, 0u);
        EXPECT_EQ(r.egress, 1u);
        EXPECT_TRUE(r.rates_clear_on_entry) << "cleared before each resolution";
        EXPECT_TRUE(r.igmp_bw == (qos_rate{500, QOS_RATE_UNIT_KBPS})); // bit 31 dropped
        EXPECT_TRUE(r.min_shape_bw == (qos_rate{64, QOS_RATE_UNIT_KBPS}));
        EXPECT_TRUE(r.bundle_bw == (qos_rate{0, QOS_RATE_UNIT_KBPS}));
        EXPECT_TRUE(r.port_bw == (qos_rate{0, QOS_RATE_UNIT_KBPS}));
    }
    EXPECT_NE(verify_calls[0].target.ifh, verify_calls[1].target.ifh);
}

struct FlagCase {
    uint32_t dir;
    uint16_t bng_flags;
    int engine_type;
    uint32_t l4_shaping, l4_3param;
    int32_t low_queue_card;
    uint32_t flags;
};

// Egress starts from 0x1470; ingress, or egress on a low-queue card, loses 0x10 and gives 0x1460.
// The cell tax adds its flag on engines 1 and 2 but not on 4. The last row joins three additions:
// 0x1460 with 0x80, 0x2 and 0x1 is 0x14e3.
TEST_F(VerifySubscribers, ResolverFlagsFollowTheEngineTheCardAndTheCellTax)
{
    const FlagCase cases[] = {
        {1, BNG_FLAG_ATM_CELL_TAX, 1, 1, 1, 0, 0x1470 | QOS_RESOLVER_FLAGS_IMPOSE_ATM_CELL_TAX},
        {1, BNG_FLAG_ATM_CELL_TAX, 4, 1, 1, 0, 0x1470}, // a newer engine taxes cells itself
        {1, BNG_FLAG_L2_OVHD_OFFSET, 1, 1, 1, 0, 0x1470},
        {1, 0, 4, 0, 1, 0, 0x1470 | QOS_RESOLVER_FLAGS_NO_L4_SHAPING},
        {1, 0, 4, 1, 0, 0, 0x1470 | QOS_RESOLVER_FLAGS_NO_3PARAM_SCHEDULER},
        {1, 0, 4, 1, 1, 1, 0x1460}, // egress on a low-queue card
        {0, 0, 4, 1, 1, 0, 0x1460}, // ingress
        {0, BNG_FLAG_ATM_CELL_TAX, 2, 0, 0, 1, 0x1460 | 0x80 | 0x2 | 0x1},
    };
    for (const FlagCase &c : cases) {
        if_qos *parent = parent_with_subscribers(c.dir, c.bng_flags);
        qos_engine_set_type(c.engine_type);
        l4_shaping_.set(c.l4_shaping);
        l4_3param_.set(c.l4_3param);
        low_queue_card_.set(c.low_queue_card);
        // The list is emptied in each round so that the count of 2 belongs to this row. The
        // records are dropped at the end of the round because the next row files the same handles
        // again.
        resolve_calls.clear();
        EXPECT_EQ(qos_ea_verify_subscribers(parent), 0u);
        ASSERT_EQ(resolve_calls.size(), 2u);
        for (const resolve_call &r : resolve_calls) {
            EXPECT_EQ(r.flags, c.flags) << "dir " << c.dir << " engine " << c.engine_type;
            EXPECT_EQ(r.egress, c.dir);
        }
        drop_records();
    }
}

// The verifier runs before the resolver for a subscriber, so its refusal leaves the resolver
// uncalled. When the resolver refuses, one call of each has been made and the second subscriber is
// not reached. The code comes back unchanged in both cases.
TEST_F(VerifySubscribers, TheFirstRefusalStopsTheWalkWithItsCode)
{
    if_qos *parent = parent_with_subscribers(1);
    verify_rc = 0x4fdf5200;
    EXPECT_EQ(qos_ea_verify_subscribers(parent), 0x4fdf5200u);
    EXPECT_EQ(verify_calls.size(), 1u);
    EXPECT_TRUE(resolve_calls.empty());
    EXPECT_NE(store_last_err_trace(), 0u);

    verify_calls.clear();
    verify_rc = 0;
    resolve_rc = 0x4fe10400;
    EXPECT_EQ(qos_ea_verify_subscribers(parent), 0x4fe10400u);
    EXPECT_EQ(verify_calls.size(), 1u);
    EXPECT_EQ(resolve_calls.size(), 1u);
}

TEST_F(VerifySubscribers, AParentWithoutReferenceBandwidthGivesTwo)
{
    if_qos *parent = parent_with_subscribers(0);
    // The subscribers are in the table, so the result comes from the missing rate and not from an
    // empty walk. It is returned before the verifier is asked.
    parent->depth0_shaper_value = 0;
    EXPECT_EQ(qos_ea_verify_subscribers(parent), QOS_RC_NOT_FOUND);
    EXPECT_TRUE(verify_calls.empty());
    EXPECT_TRUE(resolve_calls.empty());
}

TEST_F(VerifySubscribers, NothingToVerify)
{
    // This record has no rate either, yet the result is 0 and not QOS_RC_NOT_FOUND: a missing or
    // empty table is settled before the rate is looked at.
    if_qos *lone = record(0x600, 1);
    EXPECT_EQ(qos_ea_verify_subscribers(lone), 0u); // no table
    // A null subscriber makes the table without putting an entry in it.
    ASSERT_EQ(init_and_or_insert_subscriber_hash(nullptr, lone), 0u);
    EXPECT_EQ(qos_ea_verify_subscribers(lone), 0u); // an empty table
    EXPECT_TRUE(verify_calls.empty());
    EXPECT_EQ(qos_ea_verify_subscribers(nullptr), QOS_EA_ERR_INVALID);

    // Subscribers filed under another member record are not this parent's.
    if_qos *parent = record(parent_ifh, 1);
    // The rate must not be 0 here, or the call would end with QOS_RC_NOT_FOUND before the walk.
    // The subscriber is filed under mbr_ifh and the parent under 0, so the lookup finds no record
    // and skips it.
    parent->depth0_shaper_value = 1000;
    if_qos *other = record(sub_a, 1, mbr_ifh);
    ASSERT_EQ(init_and_or_insert_subscriber_hash(other, parent), 0u);
    EXPECT_EQ(qos_ea_verify_subscribers(parent), 0u);
    EXPECT_TRUE(verify_calls.empty());
}

TEST_F(VerifySubscribers, ALineNotBoundAgainYetWaitsForItsOwnReplay)
{
    // At a start a shaper can be replayed ahead of its lines, whose records are restored but hold
    // no policy yet: the verifier would refuse the shaper for them (missing argument).
    if_qos *parent = parent_with_subscribers(1);
    // The record stays in the store and in the parent's table and loses just its policy. The walk
    // must pass over it without an error and still verify sub_b.
    find(sub_a, 1, mbr_ifh)->policy_handle = nullptr;
    EXPECT_EQ(qos_ea_verify_subscribers(parent), 0u);
    ASSERT_EQ(verify_calls.size(), 1u);
    EXPECT_EQ(verify_calls[0].target.ifh, sub_b);
}

} // namespace
