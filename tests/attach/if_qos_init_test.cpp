// Record initialisation for an attachment, the micro-IDB index queries and the micro-IDB add and
// remove by inheritance level.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/core/intf_query.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/stores/if_qos_store.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "platform/qos_client/plwkr.h"
#include "platform/qos_client/policy_store.h"
#include "tests/hardware/uidb_fixture.h"

namespace
{

constexpr uint32_t IFH = 0x2000;
// The card entry for this interface, unlike the one for IFH, lists no micro-IDB indexes. The index
// queries further down use it as the interface that exists but cannot answer.
constexpr uint32_t SAT_IFH = 0x2100;
constexpr uint32_t PWHE_IFH = 0x2200;

// "flat" is an ordinary policy. "attr" carries the attribute mark, which makes initialisation file
// the record under a name derived from the checksum and keep the configured name in
// `radius_policy_name`.
plat::json init_config()
{
    return plat::json::parse(R"({
  "class_maps": { "voice": { "match": ["dscp ef"] } },
  "policy_maps": {
    "flat": { "classes": [ { "class": "voice", "actions": ["priority level 1"] },
                           { "class": "class-default", "actions": ["bandwidth remaining ratio 1"] } ] },
    "attr": { "attribute": true, "classes": [
        { "class": "class-default", "actions": ["shape average 10 mbps"] } ] }
  }
})");
}

// The micro-IDB fixture's card and server, plus an interface table of our own, configured
// policies and the mark-and-sweep table.
class InitTest : public uidb_test::UidbFixture
{
  protected:
    // The base fixture runs first, then the card is saved with this test's interfaces. The order
    // of the remaining steps matters as well: the configuration has to be saved before the policy
    // store reloads, because handle() looks policies up in that store.
    void SetUp() override
    {
        uidb_test::UidbFixture::SetUp();
        plat::json ifs = plat::json::array();
        // Different indexes for the two directions (5 in, 7 out) let a query that mixes them up
        // show itself. `uidb_nps` names both network processors, which the per-processor query
        // later reports as the map 0x3.
        ifs.push_back({{"ifh", IFH},
                       {"pm_type", 3},
                       {"im_type", 0x13},
                       {"np", 1},
                       {"uidb_index_in", 5},
                       {"uidb_index_out", 7},
                       {"uidb_nps", {0, 1}}});
        ifs.push_back({{"ifh", SAT_IFH}, {"pm_type", 3}, {"im_type", 89}});
        ifs.push_back({{"ifh", PWHE_IFH}, {"pm_type", 3}, {"im_type", 82}});
        // The fixture's own port is listed too, because the micro-IDB add and remove tests build
        // their records on it.
        ifs.push_back({{"ifh", uidb_test::PORT_IFH}, {"pm_type", 3}, {"im_type", 0x13}});
        plat::doc_save("card", {{"nps", 2}, {"interfaces", ifs}});
        plat::doc_save("config", init_config());
        std::string err;
        ASSERT_TRUE(qc::store_reload(&err)) << err;
        // The table is a global that the replay path fills in. A new one for each test makes the
        // expected target counts start at 0.
        ASSERT_EQ(plcy_tgt_hash_create(&mark_n_sweep_db), QOS_EA_OK);
    }
    void TearDown() override
    {
        // One test deletes the table itself and sets the global to null, so this call can receive
        // null. Without that reset the same table would be deleted twice.
        plcy_tgt_hash_delete(mark_n_sweep_db);
        mark_n_sweep_db = nullptr;
        for (if_qos *q : owned_) {
            // The RADIUS name is a separate allocation owned by the record, so it goes before the
            // record that points to it. Only records from fresh() are in this list; those from
            // record() belong to the base fixture.
            std::free(q->radius_policy_name);
            std::free(q);
        }
        uidb_test::UidbFixture::TearDown();
    }
    // Returns the policy's `top` as the untyped handle the agent takes, or null when the store has
    // no policy of that name.
    static void *handle(const char *name)
    {
        auto p = qc::store_policy(name);
        return p ? const_cast<void *>(static_cast<const void *>(p->top)) : nullptr;
    }
    // Gives a zeroed record that is not entered in the interface store. The fixture frees it in
    // TearDown, so a test must not free it. Tests rely on the zeroes, for instance to see that a
    // failed initialisation left `qos_ifh` unset.
    if_qos *fresh()
    {
        auto *q = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        owned_.push_back(q);
        return q;
    }
    // The usual call: a main interface's record with nothing optional given.
    struct args {
        // Direction 1 is egress: the index query for it answers the card's `uidb_index_out`. A
        // `ul_ifh` of 0 describes the interface's own record, any other value a member of it.
        uint32_t ifh = IFH, ul_ifh = 0, dir = 1;
        uint16_t intf_type = 0x13;
        const char *name = "flat";
        uint32_t replay = 0, spi = 0, is_subif = 0;
        const qos_ea_init_data_hdr *hdr = nullptr;
        uint16_t vport = 0;
        uint32_t base_ifh = 0;
        multi_policy_info *mpi = nullptr;
    };
    // Handle and name both come from `a.name`, so they agree in each call made through here; a
    // test that needs them to differ calls the agent function directly. The fixed shaper flags {1,
    // 0} and 250000 kbps make the record a port shaper, which decides how a replay judges its
    // programming state. The `ul_id` is 3 for a member and QOS_UL_ID_PARENT otherwise.
    static qos_rc init(if_qos *q, const args &a)
    {
        return qos_ea_if_qos_init({.ifh = a.ifh,
                                   .ul_ifh = a.ul_ifh,
                                   .dir = a.dir,
                                   .intf_type = a.intf_type,
                                   .is_subif = a.is_subif,
                                   .base_ifh = a.base_ifh,
                                   .chip = 1,
                                   .port = 0x10003,
                                   .vport = a.vport,
                                   .uidb_index = 0x40,
                                   .ul_id = uint16_t(a.ul_ifh ? 3 : QOS_UL_ID_PARENT),
                                   .policy_name = a.name,
                                   .policy_handle = handle(a.name),
                                   .spi = a.spi,
                                   .replay = a.replay,
                                   .init_data = a.hdr,
                                   .mpi = a.mpi,
                                   .policy_depth = 2,
                                   .num_classes = 8,
                                   .intf_kbps = 1000000,
                                   .port_shaper_flags = {1, 0},
                                   .port_shaper_kbps = 250000},
                                  q);
    }
    std::vector<if_qos *> owned_;
};

// ---- Initialisation -----------------------------------------------------------------------------

TEST_F(InitTest, NewAttachmentStartsWithNoProgrammingStateAndThePoliciesChecksum)
{
    if_qos *q = fresh();
    // Whatever a reused allocation held must not survive into the new attachment.
    q->pgm = 0xFF;
    q->flags = 0xFFFF;
    q->recid = 77;
    q->ancp_bw_programed = 9;
    // All ones make kept and reset bits distinguishable. Of 0xFF, bits 5 to 7 stay (0xE0), bit 4
    // is cleared because type 0x13 is no satellite, and the low four bits are rewritten to 0x2,
    // which gives the 0xE2 expected below.
    q->intf_flags = 0xFF;
    ASSERT_EQ(init(q, {}), QOS_EA_OK);

    EXPECT_EQ(uint32_t(q->pgm), 0u);
    EXPECT_EQ(uint32_t(q->flags), 0u);
    EXPECT_EQ(uint64_t(q->recid), 0u);
    EXPECT_EQ(uint32_t(q->ancp_bw_programed), 0u);
    EXPECT_EQ(uint32_t(q->policy_type), 0u);
    EXPECT_EQ(uint32_t(q->seq_id), 0u);
    EXPECT_EQ(uint32_t(q->base_ul_id), QOS_BASE_UL_ID_NONE);
    // Bits 0..3 start over with "initialised"; the satellite bit follows the kind; 5 to 7 stay.
    EXPECT_EQ(uint32_t(q->intf_flags), 0xE2u);
    EXPECT_EQ(uint32_t(q->inheritance_level), QOS_INHERIT_L1);
    // Compared with the composing function run on the finished record, not with a literal, so the
    // test does not depend on how the value is laid out.
    EXPECT_EQ(uint64_t(q->qos_ifh), qos_ea_compose_qos_ifh(q));
    EXPECT_STREQ(q->policy_name, "flat");
    EXPECT_EQ(static_cast<const char *>(q->radius_policy_name), nullptr);
    EXPECT_EQ(uint32_t(q->intf_kbps_configured), 1000000u);
    EXPECT_EQ(uint32_t(q->port_shaper_rate), 250000u);
    EXPECT_EQ(uint32_t(q->port_shaper), 1u);
    EXPECT_EQ(uint32_t(q->num_classes), 8u);
    EXPECT_EQ(uint32_t(q->policy_depth), 2u);
    EXPECT_EQ(uint32_t(q->sat_vport), 0u);

    uint8_t sum[16] = {};
    // The checksum is computed again straight from the policy and must match in all 16 bytes. A
    // replay compares against this stored value, which is why the replay tests flip one of its
    // bytes to imitate a changed policy.
    ASSERT_EQ(plwkr_pmap_get_chk_sum_dep_obj2(handle("flat"), sum, nullptr, 0), 0);
    EXPECT_EQ(std::memcmp(q->policy_chksum, sum, sizeof sum), 0);
}

// Each kind is offered the same sequenced pair, type 1 and sequence 2. Records at levels L1 and L2
// take it over; those at L3 ignore it and keep type 0 and sequence 0.
TEST_F(InitTest, InheritanceLevelFollowsTheInterfaceKind)
{
    multi_policy_info pair{};
    pair.policy_type = 1;
    pair.seq_id = 2;
    std::strcpy(pair.policy_name, "flat");
    struct level_case {
        const char *name;
        uint16_t intf_type;
        uint32_t is_subif;
        uint32_t level;
        uint32_t policy_type; // with a sequenced pair announced
    };
    // The interface type outranks the sub-interface flag: type 65 with `is_subif` 1 ends at L3,
    // not L2, and type 66 gets L3 with the flag at 0. The flag only separates L1 from L2 for the
    // ordinary type 0x13.
    const level_case cases[] = {
        {"port", 0x13, 0, QOS_INHERIT_L1, 1},        {"sub-interface", 0x13, 1, QOS_INHERIT_L2, 1},
        {"subscriber 65", 65, 1, QOS_INHERIT_L3, 0}, {"subscriber 66", 66, 0, QOS_INHERIT_L3, 0},
        {"np-virtual 37", 37, 0, QOS_INHERIT_L3, 0}, {"np-virtual 78", 78, 1, QOS_INHERIT_L3, 0},
    };
    for (const level_case &c : cases) {
        SCOPED_TRACE(c.name);
        if_qos *q = fresh();
        args a;
        a.intf_type = c.intf_type;
        a.is_subif = c.is_subif;
        a.mpi = &pair;
        ASSERT_EQ(init(q, a), QOS_EA_OK);
        EXPECT_EQ(uint32_t(q->inheritance_level), c.level);
        EXPECT_EQ(uint32_t(q->policy_type), c.policy_type);
        EXPECT_EQ(uint32_t(q->seq_id), c.policy_type ? 2u : 0u);
    }
}

TEST_F(InitTest, LearnedSequencedPolicyWaitsForItsSecondPolicy)
{
    multi_policy_info learned{};
    learned.policy_type = 1;
    learned.seq_id = 1;
    learned.learned = 1;
    std::strcpy(learned.policy_name, "seq-name");
    if_qos *q = fresh();
    args a;
    a.mpi = &learned;
    ASSERT_EQ(init(q, a), QOS_EA_OK);
    // The call passes 8 classes and the name "flat", yet the record holds 0 classes and the name
    // from the multi-policy info. The flags are compared whole, so the pending mark must be the
    // only one set.
    EXPECT_EQ(uint32_t(q->num_classes), 0u);
    EXPECT_EQ(uint32_t(q->flags), uint32_t(IF_QOS_FLAG_SECOND_PENDING));
    EXPECT_STREQ(q->policy_name, "seq-name");
}

// Both interfaces hand in their number through the same `vport` argument, and the interface type
// picks the destination. Type 89 puts 12 in `sat_vport`; type 82 puts 9 in `pwhe_vport` and also
// stores its own handle in `pwhe_ifh`. The other kind's fields stay 0.
TEST_F(InitTest, VirtualPortGoesToThePwheOrTheSatelliteFields)
{
    if_qos *sat = fresh();
    args s;
    s.ifh = SAT_IFH;
    s.intf_type = 89;
    s.vport = 12;
    // Giving a base interface is what sets IF_QOS_INTF_BASE_GIVEN, checked below together with the
    // satellite bit.
    s.base_ifh = IFH;
    ASSERT_EQ(init(sat, s), QOS_EA_OK);
    EXPECT_EQ(uint32_t(sat->sat_vport), 12u);
    EXPECT_EQ(uint32_t(sat->pwhe_ifh), 0u);
    EXPECT_EQ(sat->intf_flags & (IF_QOS_INTF_SATELLITE | IF_QOS_INTF_BASE_GIVEN),
              IF_QOS_INTF_SATELLITE | IF_QOS_INTF_BASE_GIVEN);

    if_qos *pwhe = fresh();
    args p;
    p.ifh = PWHE_IFH;
    p.intf_type = 82;
    p.vport = 9;
    ASSERT_EQ(init(pwhe, p), QOS_EA_OK);
    EXPECT_EQ(uint32_t(pwhe->pwhe_ifh), PWHE_IFH);
    EXPECT_EQ(uint32_t(pwhe->pwhe_vport), 9u);
    EXPECT_EQ(uint32_t(pwhe->sat_vport), 0u);
    EXPECT_EQ(pwhe->intf_flags & IF_QOS_INTF_SATELLITE, 0);
}

TEST_F(InitTest, FailedInterfaceQueryIsReportedToTheCaller)
{
    if_qos *q = fresh();
    args unknown;
    unknown.ifh = 0x7777;
    EXPECT_NE(init(q, unknown), QOS_EA_OK);

    // Here the interface is known but the first query for it is made to fail with result 0.
    // Initialisation must still answer an error and not pass that 0 on as success.
    plat::fault_set("ifh_info", plat::fault_mode::once, 1, 0);
    if_qos *r = fresh();
    EXPECT_NE(init(r, {}), QOS_EA_OK);
    // The caller fails the attach: nothing of the programming state was made up.
    EXPECT_EQ(uint64_t(r->qos_ifh), 0u);

    // A null record is answered with QOS_EA_OK, unlike the failed queries above, so the return
    // code does not tell a caller that no record was filled in.
    EXPECT_EQ(qos_ea_if_qos_init({.ifh = IFH,
                                  .dir = 1,
                                  .intf_type = 0x13,
                                  .ul_id = 128,
                                  .policy_name = "flat",
                                  .policy_handle = handle("flat"),
                                  .port_shaper_flags = {0, 0}},
                                 nullptr),
              QOS_EA_OK);
}

TEST_F(InitTest, AttributePolicyIsNamedByItsRatelessChecksumUnlessItIsThePlaceholder)
{
    if_qos *q = fresh();
    args a;
    a.name = "attr";
    ASSERT_EQ(init(q, a), QOS_EA_OK);
    ASSERT_NE(static_cast<const char *>(q->radius_policy_name), nullptr);
    EXPECT_STREQ(q->radius_policy_name, "attr");
    EXPECT_STRNE(q->policy_name, "attr");
    EXPECT_GT(std::strlen(q->policy_name), 0u);
    // Initialised again (a replay over the record), the earlier RADIUS name is released, not lost.
    std::string checksum_name = q->policy_name;
    // The policy is the same, so the replay has to arrive at the same checksum name; otherwise a
    // restored record would no longer match its own policy name.
    a.replay = 1;
    ASSERT_EQ(init(q, a), QOS_EA_OK);
    ASSERT_NE(static_cast<const char *>(q->radius_policy_name), nullptr);
    EXPECT_STREQ(q->policy_name, checksum_name.c_str());

    // The placeholder keeps its own name and gets no RADIUS name; the handle stays the policy's.
    if_qos *p = fresh();
    // Called directly because init() would derive the handle from the placeholder's name. The
    // handle of "attr" shows that the name decides here, even though the policy behind the handle
    // is an attribute policy.
    ASSERT_EQ(qos_ea_if_qos_init({.ifh = IFH,
                                  .dir = 1,
                                  .intf_type = 0x13,
                                  .ul_id = 128,
                                  .policy_name = QOS_EA_PLACEHOLDER_POLICY_NAME,
                                  .policy_handle = handle("attr"),
                                  .port_shaper_flags = {0, 0}},
                                 p),
              QOS_EA_OK);
    EXPECT_STREQ(p->policy_name, QOS_EA_PLACEHOLDER_POLICY_NAME);
    EXPECT_EQ(static_cast<const char *>(p->radius_policy_name), nullptr);
}

// ---- Replay over a restored record
// ----------------------------------------------------------------

TEST_F(InitTest, ReplayMarksRemoveAndAddOnlyForAChangedPolicyOrAnUntrustedRecord)
{
    struct replay_case {
        const char *name;
        bool changed;
        uint8_t pgm;
        uint16_t flags;
        // The table is shared by all cases, so these are running totals: "untrusted" raises the
        // count to 1, "changed" to 2, "shaper complete" adds nothing, and "cut short" makes it 3.
        // Reordering or inserting a case shifts the later numbers.
        uint32_t swept; // expected target count in the mark-and-sweep table
    };
    constexpr uint8_t FULL = IF_QOS_PGM_TM | IF_QOS_PGM_KM | IF_QOS_PGM_HASH | IF_QOS_PGM_UIDB;
    const replay_case cases[] = {
        {"unchanged", false, FULL, IF_QOS_FLAG_REPLAYED, 0},
        {"untrusted", false, IF_QOS_PGM_TM | IF_QOS_PGM_TEARDOWN, 0x604, 1},
        {"changed", true, FULL, 0x604, 2},
        // The fixture's record is a port shaper: it takes no micro-IDB stage, so its
        // traffic-manager stage is all it programs and a restart leaves it (and the lines under
        // it) alone.
        {"shaper complete", false, IF_QOS_PGM_TM, IF_QOS_FLAG_REPLAYED, 2},
        // The previous incarnation died before the shaper was programmed, its policy unchanged:
        // marked so that mark-and-sweep leaves the lines under it in place (its add moves them).
        {"cut short", false, 0, 0x604 | IF_QOS_FLAG_SHAPER_READD, 3},
    };
    for (const replay_case &c : cases) {
        SCOPED_TRACE(c.name);
        if_qos *q = fresh();
        ASSERT_EQ(init(q, {}), QOS_EA_OK);
        // Set after the first initialisation, since a new attachment clears both fields. Together
        // with the stored checksum they stand for what a restored record brings along when the
        // second call replays it.
        q->pgm = c.pgm;
        q->recid = 3;
        if (c.changed)
            q->policy_chksum[0] ^= 0xFF;
        args a;
        a.replay = 1;
        ASSERT_EQ(init(q, a), QOS_EA_OK);
        EXPECT_EQ(uint32_t(q->flags), uint32_t(c.flags));
        // Replay keeps the restored programming state.
        EXPECT_EQ(uint32_t(q->pgm), uint32_t(c.pgm));
        EXPECT_EQ(uint64_t(q->recid), 3u);
        EXPECT_EQ(plcy_tgt_hash_expected(mark_n_sweep_db, "flat"), c.swept);
    }

    // A shared-instance user only learns that it was replayed.
    if_qos *user = fresh();
    ASSERT_EQ(init(user, {}), QOS_EA_OK);
    user->policy_chksum[0] ^= 0xFF;
    args s;
    s.replay = 1;
    // The same altered checksum gave 0x604 in the table above; with `spi` set, the record gets the
    // replayed flag alone.
    s.spi = 1;
    ASSERT_EQ(init(user, s), QOS_EA_OK);
    EXPECT_EQ(uint32_t(user->flags), uint32_t(IF_QOS_FLAG_REPLAYED));
}

TEST_F(InitTest, ReplayedMemberWithAChangedPolicyMarksItsInterfaceRecordToo)
{
    // The owner sits in the interface store under the same interface and direction as the member.
    // That is how the member's replay can reach it without being handed a pointer.
    if_qos *owner = record(IFH, 1, true);
    std::strcpy(owner->policy_name, "flat");
    owner->policy_handle = handle("flat");
    if_qos *mbr = fresh();
    args a;
    a.ul_ifh = 0x2001;
    ASSERT_EQ(init(mbr, a), QOS_EA_OK);
    mbr->policy_chksum[0] ^= 0xFF;
    a.replay = 1;
    ASSERT_EQ(init(mbr, a), QOS_EA_OK);
    EXPECT_EQ(mbr->flags & 0x600, 0x600);
    EXPECT_EQ(owner->flags & 0x600, 0x600);
    EXPECT_EQ(plcy_tgt_hash_expected(mark_n_sweep_db, "flat"), 1u);

    // A dual-policy owner is registered for re-application as well.
    owner->flags = 0;
    owner->policy_type = 1;
    // The owner's flags were cleared just before, so the bits found afterwards come from this
    // call. The target count is again a running total: 1 from the first replay, 2 after this one.
    ASSERT_EQ(init(mbr, a), QOS_EA_OK);
    EXPECT_EQ(owner->flags & 0x600, 0x600);
    EXPECT_EQ(plcy_tgt_hash_expected(mark_n_sweep_db, "flat"), 2u);
    // The store filed it under type 0: the fixture's removal finds it by that key.
    owner->policy_type = 0;
}

TEST_F(InitTest, ChangedPolicyThatCannotBeSweptEndsTheProcess)
{
    if_qos *q = fresh();
    ASSERT_EQ(init(q, {}), QOS_EA_OK);
    q->policy_chksum[0] ^= 0xFF;
    plcy_tgt_hash_delete(mark_n_sweep_db);
    mark_n_sweep_db = nullptr;
    args a;
    a.replay = 1;
    // The death test runs the call in a child process, which must exit with code 1 when there is
    // no table to register the target in. The parent process carries on, so TearDown still runs
    // here with the global at null.
    EXPECT_EXIT((void)init(q, a), ::testing::ExitedWithCode(1), "");
}

// ---- Micro-IDB index queries
// ----------------------------------------------------------------------

TEST_F(InitTest, UidbIndexPerDirection)
{
    uint16_t idx = 0;
    ASSERT_EQ(qos_ea_get_uidb_index(IFH, 0, &idx), QOS_EA_OK);
    EXPECT_EQ(idx, 5u);
    ASSERT_EQ(qos_ea_get_uidb_index(IFH, 1, &idx), QOS_EA_OK);
    EXPECT_EQ(idx, 7u);
    EXPECT_EQ(qos_ea_get_uidb_index(IFH, 2, &idx), QOS_EA_ERR_INVALID);
    // No answer cannot pass for success.
    EXPECT_NE(qos_ea_get_uidb_index(IFH, 1, nullptr), QOS_EA_OK);
    // The interface is on the card but has no index configured, and that must come back as an
    // error instead of an index of 0.
    EXPECT_NE(qos_ea_get_uidb_index(SAT_IFH, 0, &idx), QOS_EA_OK);
}

TEST_F(InitTest, PerNpUidbIndexFillsOnlyTheCardsNetworkProcessors)
{
    uidb_index_set set{};
    // The marker value shows which entries the query writes. With two network processors on the
    // card, entries 0 and 1 become 7 and the rest must still read 0xEEEE.
    for (uint16_t &e : set.np_uidb_index)
        e = 0xEEEE;
    ASSERT_EQ(qos_ea_get_uidb_index_v2(IFH, 1, &set), QOS_EA_OK);
    EXPECT_EQ(set.np_uidb_index[0], 7u);
    EXPECT_EQ(set.np_uidb_index[1], 7u);
    for (uint32_t n = 2; n < QOS_EA_MAX_NP; n++)
        EXPECT_EQ(set.np_uidb_index[n], 0xEEEEu) << "np " << n;
    EXPECT_EQ(set.np_map, 0x3u);

    // A failed query leaves the caller's indexes alone.
    uidb_index_set untouched{};
    untouched.np_uidb_index[0] = 0x1234;
    EXPECT_NE(qos_ea_get_uidb_index_v2(SAT_IFH, 0, &untouched), QOS_EA_OK);
    EXPECT_EQ(untouched.np_uidb_index[0], 0x1234u);
    // The first failure came from an interface without indexes. This one uses an interface that
    // would answer, with the platform query itself made to fail, and the caller's entry must
    // survive that path too.
    plat::fault_set("ifh_2_ingress_uidb_index_v2", plat::fault_mode::once, 1, 0);
    EXPECT_NE(qos_ea_get_uidb_index_v2(IFH, 0, &untouched), QOS_EA_OK);
    EXPECT_EQ(untouched.np_uidb_index[0], 0x1234u);
    EXPECT_EQ(qos_ea_get_uidb_index_v2(IFH, 2, &untouched), QOS_EA_ERR_INVALID);
}

// ---- Micro-IDB add and remove by inheritance level
// ------------------------------------------------

TEST_F(InitTest, UidbAddAndRemoveProgramTheLevelAndCheckpointTheStage)
{
    if_qos *q = record(uidb_test::PORT_IFH, 0);
    q->chip = 1; // this card has two network processors
    q->inheritance_level = QOS_INHERIT_L3;
    ASSERT_EQ(qos_ea_program_uidb_add_internal(q), QOS_EA_OK);
    EXPECT_EQ(q->pgm & IF_QOS_PGM_UIDB, IF_QOS_PGM_UIDB);
    // Must hold before the next reads, because `recid` is the key under which the checkpointed
    // copy is fetched.
    ASSERT_NE(uint64_t(q->recid), 0u);
    EXPECT_FALSE(words_of(uidb_test::PORT_IFH, 0, 1).empty());
    // Reads the stage byte from the checkpointed copy, not from the record in memory. It sits at
    // byte offset 98, so a change to the stored record's layout has to be followed here.
    EXPECT_EQ(at<uint8_t>(stored(QOS_EA_CHKPT_TBL_IF_QOS, q->recid), 98) & IF_QOS_PGM_UIDB,
              IF_QOS_PGM_UIDB);

    ASSERT_EQ(qos_ea_program_uidb_remove_internal(q), QOS_EA_OK);
    EXPECT_EQ(q->pgm & IF_QOS_PGM_UIDB, 0);
    EXPECT_TRUE(plat::uidb_words_of(uidb_test::PORT_IFH).empty());
    // Removal updates the checkpointed copy and does not delete it: the entry can still be read
    // under the same `recid`, with the micro-IDB bit cleared.
    EXPECT_EQ(at<uint8_t>(stored(QOS_EA_CHKPT_TBL_IF_QOS, q->recid), 98) & IF_QOS_PGM_UIDB, 0);
}

TEST_F(InitTest, UidbLevelWithoutAKnownBitOnlyCheckpointsAndLevelZeroIsRefused)
{
    if_qos *odd = record(uidb_test::PORT_IFH, 0);
    // 0x20 matches none of the levels that have micro-IDB work. Both calls succeed and the record
    // gets a checkpoint entry, but no platform call is recorded.
    odd->inheritance_level = 0x20;
    EXPECT_EQ(qos_ea_program_uidb_add_internal(odd), QOS_EA_OK);
    EXPECT_NE(uint64_t(odd->recid), 0u);
    EXPECT_EQ(qos_ea_program_uidb_remove_internal(odd), QOS_EA_OK);
    EXPECT_TRUE(calls().empty());

    if_qos *none = record(uidb_test::PORT_IFH, 1);
    EXPECT_EQ(qos_ea_program_uidb_add_internal(none), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_program_uidb_remove_internal(none), QOS_EA_ERR_INVALID);
    // The refusal comes before checkpointing, so a record without a level gets no entry. The null
    // record below is an error as well, whereas initialisation answers a null record with
    // QOS_EA_OK.
    EXPECT_EQ(uint64_t(none->recid), 0u);
    EXPECT_EQ(qos_ea_program_uidb_add_internal(nullptr), QOS_EA_ERR_INVALID);
}

TEST_F(InitTest, FailedUidbStepIsNotCheckpointed)
{
    if_qos *q = record(uidb_test::PORT_IFH, 0);
    q->chip = 1;
    q->inheritance_level = QOS_INHERIT_L3;
    plat::fault_set("rvp_uidb_set_feature", plat::fault_mode::once, 1, RVP_UIDB_ERR_STORE);
    // The platform's error code reaches the caller unchanged. Neither the stage bit nor a
    // checkpoint entry may appear, or a later replay would take the micro-IDB stage as programmed.
    EXPECT_EQ(qos_ea_program_uidb_add_internal(q), RVP_UIDB_ERR_STORE);
    EXPECT_EQ(uint32_t(q->pgm), 0u);
    EXPECT_EQ(uint64_t(q->recid), 0u);
}

} // namespace
