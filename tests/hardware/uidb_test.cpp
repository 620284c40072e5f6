// Micro-IDB features of one interface: the retry rule while the resource manager is down,
// enable, disable and aggregate re-point, clearing a main interface and re-pointing a PWHE
// sub-interface, as the requests reach the simulated micro-IDB.
#include "tests/hardware/uidb_fixture.h"

#include "agent/hardware/qos_ea_hw_sync.h"
#include "agent/stores/caps_tgt_info.h"

namespace uidb_test
{
namespace
{
namespace uidb_test_local
{

using plat::uidb_call_kind;

// Handles for the tests. An interface record is filed under IFH and its aggregate or PWHE parent
// under PARENT, so words written for one can't be mistaken for the other's. ALL is the NP number
// of an entry that addresses the whole interface instead of one NP.
constexpr uint32_t IFH = 0x2000;
constexpr uint32_t PARENT = 0x3000;
constexpr uint32_t ALL = RVP_UIDB_NP_ALL;

// ---- Retry rule ---------------------------------------------------------------------------

struct retry_case {
    const char *name;
    plat::fault_mode mode;
    // Code the faulted client call returns. It differs from `rc` when a retry succeeds, as in the
    // "down B once" row.
    uint32_t code;
    uint32_t calls;   // client calls made
    uint32_t retries; // retry messages (1 .. retries)
    qos_rc rc;        // the wrapper's answer
};

// Runs the same table through the single and the batch sender, which must follow one rule. Three
// codes count as "down" and are tried again up to five times: a lasting fault costs 1 + 5 = 6
// calls and 5000 ms, and the last code is then handed back. Other codes return after the first
// call.
TEST_F(UidbFixture, SendersRetryDownCodesFiveTimesOneSecondApart)
{
    const retry_case cases[] = {
        {"down A throughout", plat::fault_mode::always, QOS_EA_ERR_PRM_DOWN_1, 6, 5,
         QOS_EA_ERR_PRM_DOWN_1},
        {"down B once", plat::fault_mode::once, QOS_EA_ERR_PRM_DOWN_2, 2, 1, QOS_EA_OK},
        {"micro-IDB down throughout", plat::fault_mode::always, QOS_EA_ERR_UIDB_DOWN, 6, 5,
         QOS_EA_ERR_UIDB_DOWN},
        {"other code is not retried", plat::fault_mode::always, 0x4a6e0800, 1, 0, 0x4a6e0800},
        {"client gone is not retried", plat::fault_mode::always, 3, 1, 0, 3},
    };
    for (uidb_call_kind kind : {uidb_call_kind::single, uidb_call_kind::batch}) {
        const bool single = kind == uidb_call_kind::single;
        const char *call = single ? "rvp_uidb_set_feature" : "rvp_uidb_set_feature_batch";
        for (const retry_case &c : cases) {
            SCOPED_TRACE(std::string(call) + ": " + c.name);
            // The counts below are absolute, so calls and retry messages left by the previous row
            // would be added to this one.
            plat::uidb_call_log_clear();
            plat::log_clear();
            plat::fault_set(call, c.mode, 1, c.code);
            const uint64_t before = plat::now_ms();

            // Both requests are built in each pass, with the same single feature, but only the one
            // that matches `kind` is sent.
            uidb_detail::one_req req(IFH, 0, 1);
            req.add(1, QOS_UIDB_FEATURE_ENABLE, 1);
            uidb_detail::batch_req batch(1);
            batch.add(IFH, 0, 1, QOS_UIDB_FEATURE_ENABLE, 1);
            qos_rc rc = single ? qos_ea_uidb_set_feature(qos_ea_uidb_conn, req.get())
                               : qos_ea_uidb_set_feature_batch(qos_ea_uidb_conn, batch.get());
            // The fault goes off before the checks, so a failed ASSERT can't leave an "always"
            // fault in force.
            plat::fault_set(call, plat::fault_mode::off);

            EXPECT_EQ(rc, c.rc);
            EXPECT_EQ(calls_of(kind).size(), c.calls);
            // The comparison is exact, so the platform clock may advance only by the waits: one
            // retry gives 1000 ms, none gives 0.
            EXPECT_EQ(plat::now_ms() - before, uint64_t(c.retries) * 1000);
            std::vector<std::string> lines = error_lines("uidb in PRM down state. Retry #");
            // Stops here on a mismatch because the loop below indexes `lines` up to `retries`.
            ASSERT_EQ(lines.size(), c.retries);
            for (uint32_t r = 0; r < c.retries; r++)
                EXPECT_NE(lines[r].find("Retry #" + std::to_string(r + 1)), std::string::npos);
        }
    }
}

// ---- Enable -------------------------------------------------------------------------------

TEST_F(UidbFixture, EnableSendsTheTenFeaturesInOrderAndMarksTheRecord)
{
    if_qos *q = record(IFH, 0);
    ASSERT_EQ(qos_ea_program_uidb_add(q), QOS_EA_OK);
    EXPECT_EQ(q->pgm & IF_QOS_PGM_UIDB, IF_QOS_PGM_UIDB);

    auto log = calls();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, uidb_call_kind::single);
    EXPECT_EQ(log[0].ifh, IFH);
    EXPECT_EQ(log[0].count, 10u);
    // Ten entries of 20 bytes. A batch entry takes 28, as the PWHE test checks.
    EXPECT_EQ(log[0].entries_bytes, 200u);
    // Each row is feature, NP, value. The vectors are compared whole, so a changed order fails as
    // well as a changed value. Entries with value 0 are sent too.
    const std::vector<entry> expected = {
        {QOS_UIDB_FEATURE_FORMAT, 2, 5},          {QOS_UIDB_FEATURE_ID, 2, 0x123},
        {QOS_UIDB_FEATURE_ENABLE, 2, 1},          {QOS_UIDB_FEATURE_INHERITANCE, 2, 0},
        {QOS_UIDB_FEATURE_UIDB_INDEX, 2, 0x44},   {QOS_UIDB_FEATURE_AGG_POLICY, 2, 0},
        {QOS_UIDB_FEATURE_QOS_PRESENT_GRP, 2, 3}, {QOS_UIDB_FEATURE_KEY_OPT, 2, 1},
        {QOS_UIDB_FEATURE_L2_KEY_OPT, 2, 1},      {QOS_UIDB_FEATURE_L2_KEY_VLAN_ONLY, 2, 1},
    };
    EXPECT_EQ(entries_of(log[0], IFH), expected);
    for (const plat::uidb_word &w : log[0].entry)
        EXPECT_EQ(w.dir, 0u);
}

struct np_case {
    const char *name;
    void (*shape)(if_qos *);
    uint32_t np; // of every entry but the QoS id's
};

// The QoS id entry stays on NP 2 in each row, even where the other nine entries go to the whole
// interface. A change that widened it to all NPs would fail here.
TEST_F(UidbFixture, EnableNamesTheWholeInterfaceForMemberAllNpAndPwheRecords)
{
    const np_case cases[] = {
        {"plain record", [](if_qos *) {}, 2},
        {"bundle member", [](if_qos *q) { q->bndl = 1; }, ALL},
        {"all-NP record", [](if_qos *q) { q->is_all_np_virtual_interface = 1; }, ALL},
        {"PWHE main", [](if_qos *q) { q->intf_type = 82; }, ALL},
        {"PWHE main, second type", [](if_qos *q) { q->intf_type = 84; }, ALL},
        {"PWHE subscriber", [](if_qos *q) { q->mapped_ift = 16; }, ALL},
        {"plain sub-interface", [](if_qos *q) { q->intf_type = 25; }, 2},
    };
    for (const np_case &c : cases) {
        SCOPED_TRACE(c.name);
        plat::uidb_call_log_clear();
        // The rows set different marks on the same handle, and the last one expects NP 2 again, so
        // this relies on `record` handing back a record without the marks of earlier rows.
        if_qos *q = record(IFH, 0);
        c.shape(q);
        ASSERT_EQ(qos_ea_program_uidb_add(q), QOS_EA_OK);
        auto log = calls();
        ASSERT_EQ(log.size(), 1u);
        for (const entry &e : entries_of(log[0], IFH))
            EXPECT_EQ(e.np, e.id == QOS_UIDB_FEATURE_ID ? 2u : c.np) << "feature " << e.id;
    }
}

TEST_F(UidbFixture, EnableValuesFollowTheRecord)
{
    // The L2 key option is the inverse of "L2 data in key"; a PWHE member uses its PWHE index.
    if_qos *l2 = record(IFH, 0);
    // With the mark set, the option becomes 0. The second record leaves the mark clear and gets 1.
    l2->is_l2_data_in_key = 1;
    ASSERT_EQ(qos_ea_program_uidb_add(l2), QOS_EA_OK);
    EXPECT_EQ(words_of(IFH, 0, 2)[QOS_UIDB_FEATURE_L2_KEY_OPT], 0u);

    // A second handle keeps these words apart from those of the first record. The PWHE index is
    // 0x55 where a plain record yields 0x44, so the value shows which index was taken.
    if_qos *pwhe = record(IFH + 1, 0);
    pwhe->pwhe_flags = IF_QOS_PWHE_MEMBER;
    ASSERT_EQ(qos_ea_program_uidb_add(pwhe), QOS_EA_OK);
    words w = words_of(IFH + 1, 0, 2);
    EXPECT_EQ(w[QOS_UIDB_FEATURE_UIDB_INDEX], 0x55u);
    EXPECT_EQ(w[QOS_UIDB_FEATURE_L2_KEY_OPT], 1u);
}

TEST_F(UidbFixture, EgressUnderSubscriberParentUsesTheParentsAggregatePolicy)
{
    // The third argument files the record in the store, where the parent lookup finds it. The
    // index 0x77 differs from the interface's own 0x44, so the word shows whose index was used.
    if_qos *parent = record(PARENT, 1, true);
    parent->valid_subscriber_parent = 1;
    parent->uidb_index = 0x77;
    if_qos *egress = record(IFH, 1);
    set_parent(egress, PARENT);
    ASSERT_EQ(qos_ea_program_uidb_add(egress), QOS_EA_OK);
    words w = words_of(IFH, 1, 2);
    EXPECT_EQ(w[QOS_UIDB_FEATURE_UIDB_INDEX], 0x77u);
    EXPECT_EQ(w[QOS_UIDB_FEATURE_AGG_POLICY], 1u);
    EXPECT_EQ(w[QOS_UIDB_FEATURE_ID], 0x123u) << "the interface's own QoS id";

    // Ingress never asks for the parent, even when a subscriber parent is filed under it.
    record(PARENT, 0, true)->valid_subscriber_parent = 1;
    // Replaces the lookup with one that fails the test. ADD_FAILURE doesn't stop the run, but the
    // error returned also makes the add below fail.
    uidb_detail::parent_search = [](uint32_t, uint32_t, uint32_t, uint32_t, if_qos **,
                                    const void *) -> qos_rc {
        ADD_FAILURE() << "parent looked up on ingress";
        return QOS_EA_ERR_INVALID;
    };
    if_qos *ingress = record(IFH, 0);
    set_parent(ingress, PARENT);
    ASSERT_EQ(qos_ea_program_uidb_add(ingress), QOS_EA_OK);
    w = words_of(IFH, 0, 2);
    EXPECT_EQ(w[QOS_UIDB_FEATURE_UIDB_INDEX], 0x44u);
    // A feature written as 0 leaves no word, which is why an aggregate policy of 0 shows as a
    // missing key. `count` is used since `[]` on the map would insert the key.
    EXPECT_EQ(w.count(QOS_UIDB_FEATURE_AGG_POLICY), 0u);
}

// The lookup's own error doesn't reach the caller: both directions of programming answer
// QOS_EA_ERR_INVALID. The record is egress because ingress skips the lookup.
TEST_F(UidbFixture, FailedParentLookupSendsNothing)
{
    uidb_detail::parent_search = [](uint32_t, uint32_t, uint32_t, uint32_t, if_qos **,
                                    const void *) -> qos_rc { return QOS_RC_MISSING_ARG; };
    if_qos *q = record(IFH, 1);
    EXPECT_EQ(qos_ea_program_uidb_add(q), QOS_EA_ERR_INVALID);
    EXPECT_EQ(q->pgm, 0u);

    // Set by hand, since a removal on a record without this bit returns QOS_EA_OK at once and
    // wouldn't reach the lookup.
    q->pgm = IF_QOS_PGM_UIDB;
    EXPECT_EQ(qos_ea_program_uidb_remove(q), QOS_EA_ERR_INVALID);
    EXPECT_EQ(q->pgm, IF_QOS_PGM_UIDB) << "the entry still carries the policy";
    EXPECT_TRUE(calls().empty());
}

struct failure_case {
    const char *name;
    uint32_t client_rc;
    qos_rc rc;
};

// Add, remove and main-interface clear translate client results alike. The senders hand back 3
// unchanged, as the retry test shows, so the translation to QOS_EA_ERR_UIDB_DOWN happens in these
// callers. A store error passes through untouched.
TEST_F(UidbFixture, FailuresReportServerGoneAsDownAndLeaveTheRecord)
{
    const failure_case cases[] = {
        {"client result 3", 3, QOS_EA_ERR_UIDB_DOWN},
        {"client result 9", 9, QOS_EA_ERR_UIDB_DOWN},
        {"not connected", PLATFORM_ERR_NOT_CONNECTED, QOS_EA_ERR_UIDB_DOWN},
        {"store error", RVP_UIDB_ERR_STORE, RVP_UIDB_ERR_STORE},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        if_qos *q = record(IFH, 0);
        plat::fault_set("rvp_uidb_set_feature", plat::fault_mode::once, 1, c.client_rc);
        EXPECT_EQ(qos_ea_program_uidb_add(q), c.rc);
        EXPECT_EQ(q->pgm, 0u);

        // The failed add left the bit clear, and without it the removal would send nothing and
        // succeed.
        q->pgm = IF_QOS_PGM_UIDB;
        // A "once" fault is used up by one call, so it is armed again before each operation.
        plat::fault_set("rvp_uidb_set_feature", plat::fault_mode::once, 1, c.client_rc);
        EXPECT_EQ(qos_ea_program_uidb_remove(q), c.rc);
        EXPECT_EQ(q->pgm, IF_QOS_PGM_UIDB);

        plat::fault_set("rvp_uidb_set_feature", plat::fault_mode::once, 1, c.client_rc);
        EXPECT_EQ(qos_ea_uidb_int_remove(q), c.rc);
    }
}

// The empty call log shows that the missing record is noticed before anything is sent.
TEST_F(UidbFixture, MissingRecordIsRefused)
{
    EXPECT_EQ(qos_ea_program_uidb_add(nullptr), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_program_uidb_remove(nullptr), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_uidb_int_remove(nullptr), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_uidb_set_one_pwhe_subif(IFH, nullptr, nullptr), QOS_EA_ERR_INVALID);
    EXPECT_TRUE(calls().empty());
}

// ---- Disable ------------------------------------------------------------------------------

TEST_F(UidbFixture, DisableClearsEveryFeatureAndCheckpointsTheRecord)
{
    if_qos *q = record(IFH, 0);
    EXPECT_EQ(qos_ea_program_uidb_remove(q), QOS_EA_OK);
    EXPECT_TRUE(calls().empty()) << "nothing programmed, nothing sent";

    ASSERT_EQ(qos_ea_program_uidb_add(q), QOS_EA_OK);
    ASSERT_FALSE(words_of(IFH, 0, 2).empty());
    ASSERT_EQ(qos_ea_program_uidb_remove(q), QOS_EA_OK);
    EXPECT_EQ(q->pgm & IF_QOS_PGM_UIDB, 0u);
    EXPECT_TRUE(plat::uidb_words_of(IFH).empty());
    auto log = calls();
    // Entry 0 is the enable and entry 1 the disable, so the early removal of the unprogrammed
    // record added no call.
    ASSERT_EQ(log.size(), 2u);
    std::vector<uint32_t> ids;
    for (const entry &e : entries_of(log[1], IFH))
        ids.push_back(e.id);
    // The clear has its own order: 165 goes first here, while the PWHE batch below sends it last.
    EXPECT_EQ(ids, (std::vector<uint32_t>{165, 168, 167, 170, 565, 566, 171, 172, 173, 174}));

    // The removal writes the record to the checkpoint, so a restart doesn't find the interface
    // still marked as programmed. Byte 98 of the stored copy holds the programmed bits.
    ASSERT_NE(q->recid, 0u);
    auto rec = ChkptFixture::stored(QOS_EA_CHKPT_TBL_IF_QOS, q->recid);
    EXPECT_EQ(at<uint8_t>(rec, 98) & IF_QOS_PGM_UIDB, 0u) << "the checkpoint has the bit clear";
}

// Traffic of the line still belongs to the parent's policy after its own is gone, so the removal
// rewrites the entry with the parent's id 0x456 and index 0x77 instead of clearing it. The
// record's bit is cleared all the same.
TEST_F(UidbFixture, DisableUnderAggregateParentKeepsQosOnWithTheParentsPolicy)
{
    if_qos *parent = record(PARENT, 1, true);
    parent->valid_subscriber_parent = 1;
    parent->uidb_index = 0x77;
    parent->qos_id = 0x456;
    if_qos *q = record(IFH, 1);
    set_parent(q, PARENT);
    // No add ran for this record, so the bit is set by hand to get past the "nothing programmed"
    // exit.
    q->pgm = IF_QOS_PGM_UIDB;
    ASSERT_EQ(qos_ea_program_uidb_remove(q), QOS_EA_OK);
    EXPECT_EQ(q->pgm & IF_QOS_PGM_UIDB, 0u);
    words w = words_of(IFH, 1, 2);
    // Compares the whole map, so it also proves that the other three features, the aggregate
    // policy among them, hold no word.
    EXPECT_EQ(w, (words{{QOS_UIDB_FEATURE_ENABLE, 1},
                        {QOS_UIDB_FEATURE_FORMAT, 5},
                        {QOS_UIDB_FEATURE_ID, 0x456},
                        {QOS_UIDB_FEATURE_UIDB_INDEX, 0x77},
                        {QOS_UIDB_FEATURE_KEY_OPT, 1},
                        {QOS_UIDB_FEATURE_L2_KEY_OPT, 1},
                        {QOS_UIDB_FEATURE_L2_KEY_VLAN_ONLY, 1}}));

    // A port shaper programs no entry of its own nor of its lines: a line leaving it is cleared.
    parent->port_shaper = 1;
    // The add still uses the parent's aggregate policy under a port shaper; only the removal
    // differs. The check that follows makes sure there are words to clear.
    ASSERT_EQ(qos_ea_program_uidb_add(q), QOS_EA_OK);
    ASSERT_EQ(words_of(IFH, 1, 2)[QOS_UIDB_FEATURE_AGG_POLICY], 1u);
    ASSERT_EQ(qos_ea_program_uidb_remove(q), QOS_EA_OK);
    EXPECT_TRUE(plat::uidb_words_of(IFH).empty());
}

// ---- Main interface and PWHE sub-interface ----------------------------------------------------

TEST_F(UidbFixture, ClearingAMainInterfaceZeroesItsNineFeaturesAndKeepsTheBit)
{
    if_qos *q = record(IFH, 0);
    q->is_all_np_virtual_interface = 1;
    ASSERT_EQ(qos_ea_program_uidb_add(q), QOS_EA_OK);
    ASSERT_EQ(qos_ea_uidb_int_remove(q), QOS_EA_OK);
    // Unlike the removal, this clear leaves the record marked as programmed.
    EXPECT_EQ(q->pgm, IF_QOS_PGM_UIDB);
    EXPECT_EQ(words_of(IFH, 0, ALL), (words{{QOS_UIDB_FEATURE_L2_KEY_VLAN_ONLY, 1}}))
        << "the VLAN-only option is not part of the clear";
    // The QoS id was written to NP 2 even for this all-NP record, so its clear must go there too.
    // An entry with ALL would miss the word, and this check would find it.
    EXPECT_TRUE(words_of(IFH, 0, 2).empty());
    auto log = calls();
    ASSERT_EQ(log.size(), 2u);
    const std::vector<entry> expected = {{165, ALL, 0}, {168, ALL, 0}, {167, 2, 0},
                                         {170, ALL, 0}, {565, ALL, 0}, {566, ALL, 0},
                                         {171, ALL, 0}, {172, ALL, 0}, {173, ALL, 0}};
    EXPECT_EQ(entries_of(log[1], IFH), expected);
}

// Each member contributes the full set of ten entries, so two members give 20 entries and 20 * 28
// = 560 bytes in one batch. Only the QoS id entry names the member's NP, 1 or 3; the other nine
// address all NPs and are repeated.
TEST_F(UidbFixture, PwheSubInterfaceInheritsOncePerPinDownMember)
{
    if_qos *parent = record(PARENT, 1);
    parent->pwhe_flags = IF_QOS_PWHE_MEMBER;
    qos_ea_member_info members[2] = {};
    members[0].mbr_ifh = 0x5000;
    members[0].mbr_np = 1;
    members[1].mbr_ifh = 0x5001;
    members[1].mbr_np = 3;
    qos_ea_caps_tgt_info tgt{};
    tgt.mbr_count = 2;
    // `tgt` points into the local array, so `members` must outlive the calls, and `mbr_count` must
    // match its length.
    tgt.member_info = members;
    const uint32_t sub = 0x6000;
    ASSERT_EQ(qos_ea_uidb_set_one_pwhe_subif(sub, parent, &tgt), QOS_EA_OK);
    // The sub-interface is passed only as a handle, so the programmed bit is kept on the parent's
    // record.
    EXPECT_EQ(parent->pgm & IF_QOS_PGM_UIDB, IF_QOS_PGM_UIDB);

    auto log = calls_of(uidb_call_kind::batch);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].count, 20u);
    EXPECT_EQ(log[0].entries_bytes, 20u * 28);
    std::vector<entry> expected;
    for (uint32_t np : {1u, 3u}) {
        std::vector<entry> one = {{168, ALL, 5},    {167, np, 0x123}, {170, ALL, 1}, {566, ALL, 0},
                                  {565, ALL, 0x55}, {171, ALL, 3},    {172, ALL, 1}, {173, ALL, 1},
                                  {174, ALL, 1},    {165, ALL, 1}};
        expected.insert(expected.end(), one.begin(), one.end());
    }
    // All 20 entries stand under the sub-interface's handle, none under the member handles 0x5000
    // and 0x5001.
    EXPECT_EQ(entries_of(log[0], sub), expected);
    for (const plat::uidb_word &w : log[0].entry)
        EXPECT_EQ(w.dir, 1u) << "the parent's direction";

    plat::fault_set("rvp_uidb_set_feature_batch", plat::fault_mode::once, 1, 9);
    // Cleared first, so that a bit set in spite of the failure would show. Client result 9 is
    // translated as for the single call.
    parent->pgm = 0;
    EXPECT_EQ(qos_ea_uidb_set_one_pwhe_subif(sub, parent, &tgt), QOS_EA_ERR_UIDB_DOWN);
    EXPECT_EQ(parent->pgm, 0u);
}

// The reconciliation after a restart keeps the words of the interfaces the records program and
// nothing else: a PWHE member record pinned to a port writes under its PWHE interface, so the
// port's own words, whose record is gone (a removal that failed after its checkpoint entry
// went), are taken off. They used to be kept as the member's, owned by no record for good.
TEST_F(UidbFixture, TheReconciliationTakesOffAPortsWordsThatOnlyAPinnedMemberNames)
{
    constexpr uint32_t PWHE = 0x6000;
    ASSERT_EQ(qos_ea_program_uidb_add(record(PORT_IFH, 1)), QOS_EA_OK); // no record in the store
    if_qos *member = record(PWHE, 1, true);
    // The pin names the port although the member's words go under PWHE. This is the link that must
    // not count as ownership of the port's words.
    member->ul_ifh = PORT_IFH;
    member->pwhe_flags = IF_QOS_PWHE_MEMBER;
    member->pgm = IF_QOS_PGM_UIDB;
    ASSERT_EQ(qos_ea_program_uidb_add(member), QOS_EA_OK);
    // Taken before the run to prove the member's words come through unchanged. Both sets must be
    // non-empty, or the comparisons below would pass without anything having been kept or removed.
    const words held = words_of(PWHE, 1, 2);
    ASSERT_FALSE(held.empty());
    ASSERT_FALSE(words_of(PORT_IFH, 1, 2).empty());

    EXPECT_EQ(qos_ea_sync_uidb_words(), QOS_EA_OK);
    EXPECT_EQ(words_of(PORT_IFH, 1, 2), words());
    EXPECT_EQ(words_of(PWHE, 1, 2), held);
}

// The answer is 1 or 0, not the masked bit, and a missing record counts as 0. The last value sets
// all bits but this one, so a test of the wrong bit would fail; the cast is needed because `~`
// yields an int.
TEST_F(UidbFixture, OutputStatisticsFlagIsBitThree)
{
    if_qos *q = record(IFH, 0);
    EXPECT_EQ(qos_ea_if_qos_test_flag3(nullptr), 0u);
    EXPECT_EQ(qos_ea_if_qos_test_flag3(q), 0u);
    q->intf_flags = IF_QOS_INTF_OUTPUT_STATS;
    EXPECT_EQ(qos_ea_if_qos_test_flag3(q), 1u);
    q->intf_flags = uint8_t(~IF_QOS_INTF_OUTPUT_STATS);
    EXPECT_EQ(qos_ea_if_qos_test_flag3(q), 0u);
}

} // namespace uidb_test_local
} // namespace
} // namespace uidb_test
