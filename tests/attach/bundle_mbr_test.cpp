// Bundle member programming and the bundle caps-add replay on a card of three NPs with one bundle
// of four members: two on NP 0, one on NP 1, one on NP 2.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_port_dflt_q.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "agent/stores/port_bw.h"
#include "platform/evm/evm.h"
#include "tests/attach/policy_fixture.h"
#include "tests/support/agent_state.h"

namespace attach_test
{
namespace
{

constexpr uint32_t BUNDLE = 0x5000;
constexpr uint32_t M0 = 0x5100; // NP 0
constexpr uint32_t M1 = 0x5200; // NP 1
constexpr uint32_t M2 = 0x5300; // NP 0
constexpr uint32_t M3 = 0x5400; // NP 2
constexpr uint16_t BUNDLE_UIDB = 0x70;
constexpr uint32_t BUNDLE_LAG = 7;

plat::json member(uint32_t ifh, uint32_t np, uint32_t port)
{
    return {{"ifh", ifh},           {"pm_type", TSR_PM_MAPPED_IFT_MAIN},
            {"im_type", 0x13},      {"np", np},
            {"channel_id", np},     {"port", (np << 16) | port},
            {"bundle_ifh", BUNDLE}, {"bandwidth_kbps", 1000000}};
}

class BundleMbr : public AttachCard
{
  protected:
    void SetUp() override
    {
        AttachCard::SetUp();
        plat::json card = plat::doc("card");
        card["nps"] = 3;
        card["interfaces"].push_back({{"ifh", BUNDLE},
                                      {"pm_type", TSR_PM_MAPPED_IFT_BUNDLE},
                                      {"im_type", 3},
                                      {"lag_id", BUNDLE_LAG},
                                      {"uidb_index_in", BUNDLE_UIDB},
                                      {"uidb_index_out", BUNDLE_UIDB},
                                      {"uidb_nps", {0, 1, 2}}});
        card["interfaces"].push_back(member(M0, 0, 4));
        card["interfaces"].push_back(member(M1, 1, 5));
        card["interfaces"].push_back(member(M2, 0, 6));
        card["interfaces"].push_back(member(M3, 2, 7));
        plat::doc_save("card", card);
        ASSERT_NO_FATAL_FAILURE(open_agent("/dev/bundle_mbr_test"));
        // The member ports are up: their default queues exist before any policy comes.
        for (uint32_t m : {M0, M1, M2, M3})
            (void)qos_ea_get_port_default_queues(m, 0, EGRESS);
        tgt_ = target_of(BUNDLE, EGRESS);
        char err[256] = {};
        const void *hd = nullptr;
        ASSERT_EQ(qos_client_get_policy("two-level", &tgt_, 0, err, &hd), 0) << err;
        policy_ = const_cast<void *>(hd);
        std::strcpy(hdr_.policy_name, "two-level");
        hdr_.intf_type = 3;
    }
    void TearDown() override
    {
        plat::fault_clear_all();
        agent_test::reset_agent_state(); // a server a test took down would defer the removals
        for (uint32_t m : {M0, M1, M2, M3})
            (void)qos_ea_remove_bundle_mbr(BUNDLE, m, 0, EGRESS, 0, 0, nullptr);
        if (owner_) {
            qos_util_remove_if_qos(owner_);
            std::free(owner_->radius_policy_name);
            std::free(owner_);
        }
        while (qos_client_policy_ref_count("two-level", &tgt_) > 0)
            (void)qos_client_free_policy("two-level", &tgt_, nullptr);
        close_agent();
        AttachCard::TearDown();
    }

    // First add of one member, as the bundle attach does (caller reports, no ANCP).
    // `caller_reports` 1 is the attach road; 0 the bundle-membership road.
    qos_rc add(uint32_t m, uint32_t slot, if_qos **out = nullptr, uint32_t caller_reports = 1)
    {
        auto *rec = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        qos_rc rc = qos_ea_add_bundle_mbr({.ifh = BUNDLE,
                                           .ul_ifh = m,
                                           .dir = EGRESS,
                                           .intf_type = 3,
                                           .uidb_index = BUNDLE_UIDB,
                                           .ul_id = uint16_t(slot),
                                           .policy_name = "two-level",
                                           .policy_handle = policy_,
                                           .init_data = &hdr_},
                                          rec, caller_reports);
        if (out)
            *out = rec;
        return rc;
    }
    static if_qos *find(uint32_t ifh, uint32_t m)
    {
        if_qos *rec = nullptr;
        (void)qos_util_search_if_qos(ifh, m, 0, EGRESS, &rec, nullptr);
        return rec;
    }
    plat::json models() const
    {
        plat::json s = snapshot();
        s["bundle_refs"] = qos_client_policy_ref_count("two-level", &tgt_);
        s["uidb"].erase("calls"); // the log of calls, not state
        return s;
    }

    // A restored-looking owner record and bsdb with members in slots 0..n-1 of `members`.
    void restore_owner(const std::vector<uint32_t> &members, bsdb **db_out = nullptr)
    {
        owner_ = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        owner_->ifh = BUNDLE;
        owner_->dir = EGRESS;
        owner_->bndl = 1;
        owner_->ul_id = QOS_UL_ID_PARENT;
        owner_->base_ul_id = QOS_BASE_UL_ID_NONE;
        owner_->mapped_ift = TSR_PM_MAPPED_IFT_BUNDLE;
        std::strcpy(owner_->policy_name, "two-level");
        owner_->policy_handle = policy_;
        queue_init(&owner_->class_list, QOS_MAX_CLASSES);
        ASSERT_EQ(qos_util_insert_if_qos(owner_), QOS_EA_OK);
        bsdb *db = nullptr;
        ASSERT_EQ(
            bsdb_new(BSDB_KIND_BUNDLE_MAIN, BUNDLE, 0, EGRESS, 0, 0, 0, BUNDLE_LAG, 0, 0, &db), 0u);
        for (size_t i = 0; i < members.size(); i++)
            db->mbr_ifh[i] = members[i];
        if (db_out)
            *db_out = db;
    }
    // A restored member record whose saved checksum is not the policy's: the policy changed
    // while the agent was down.
    static void restore_member(uint32_t m, uint16_t slot)
    {
        auto *rec = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        rec->ifh = BUNDLE;
        rec->ul_ifh = m;
        rec->dir = EGRESS;
        rec->bndl = 1;
        rec->ul_id = slot;
        rec->base_ul_id = QOS_BASE_UL_ID_NONE;
        std::strcpy(rec->policy_name, "two-level");
        queue_init(&rec->class_list, QOS_MAX_CLASSES);
        ASSERT_EQ(qos_util_insert_if_qos(rec), QOS_EA_OK);
    }
    qos_rc replay()
    {
        return caps_add_bundle_replay({.ifh = BUNDLE,
                                       .dir = EGRESS,
                                       .policy_handle = policy_,
                                       .init_data = &hdr_,
                                       .intf_kbps = 1000000,
                                       .target = &tgt_,
                                       .existing = owner_,
                                       .subscriber_parent = 1},
                                      BSDB_KIND_BUNDLE_MAIN);
    }

    qos_target tgt_{};
    void *policy_ = nullptr;
    qos_ea_init_data_hdr hdr_{};
    if_qos *owner_ = nullptr;
};

TEST_F(BundleMbr, MembersGetTheirOwnRecordsAndShareTheMicroIdbPerNp)
{
    plat::json before = models();
    if_qos *r0 = nullptr, *r1 = nullptr, *r2 = nullptr;
    ASSERT_EQ(add(M0, 0, &r0), QOS_EA_OK);
    ASSERT_EQ(add(M1, 1, &r1), QOS_EA_OK);
    ASSERT_EQ(add(M2, 2, &r2), QOS_EA_OK);

    EXPECT_EQ(find(BUNDLE, M0), r0);
    EXPECT_EQ(val(r0->bndl), 1u);
    EXPECT_EQ(val(r2->ul_id), 2u);
    EXPECT_EQ(val(r1->chip), 1u);
    EXPECT_EQ(val(r0->port), 4u);
    EXPECT_EQ(val(r0->lag_id), BUNDLE_LAG);
    EXPECT_EQ(val(r0->uidb_index), BUNDLE_UIDB);
    // The policy's one top class only shapes: it is the member port's shaper.
    EXPECT_EQ(val(r0->has_l1_shaper), 1u);
    EXPECT_EQ(val(r0->port_shaper_rate), 500000u);
    EXPECT_EQ(val(r0->num_classes), 8u);
    EXPECT_EQ(val(r0->depth0_shaper_value), 500000u);
    EXPECT_NE(val(r0->recid), 0u); // checkpointed
    // The second member on NP 0 uses the micro-IDB the first one programmed.
    EXPECT_EQ(r2->pgm & IF_QOS_PGM_UIDB, IF_QOS_PGM_UIDB);
    EXPECT_NE(models()["tm"], before["tm"]);

    for (uint32_t m : {M0, M1, M2})
        EXPECT_EQ(qos_ea_remove_bundle_mbr(BUNDLE, m, 0, EGRESS, 0, 0, nullptr), QOS_EA_OK);
    EXPECT_EQ(models(), before);
}

// Each platform call of a member add fails in turn (every n-th call until the add gets through);
// the caller's removal of the slot then leaves every model and store as before.
TEST_F(BundleMbr, FailedMemberAddLeavesNothingBehind)
{
    const char *const faults[] = {
        "ifh_2_iftype",
        "ifh_2_channel_id",
        "ifh_2_local_ifsubinst_subslot_ifsubinst_port",
        "ifh_2_lag_id",
        "km_compile_policy_map",
        "tsr_hal_wrapper_config_policy_in_tm",
        "tsr_hal_wrapper_get_result",
        "rvp_prm_srh_qos_intf_add",
        "km_cm_program_policy",
        "chkpt_save",
        "km_get_ul_ifh_refcount",
        "rvp_uidb_set_feature",
        "rvp_uidb_set_feature_batch",
        "tsr_pmlib_find_all_subif",
    };
    ASSERT_EQ(add(M1, 1), QOS_EA_OK); // another member already programmed
    for (const char *fault : faults) {
        for (uint32_t nth = 1; nth < 40; nth++) {
            SCOPED_TRACE(std::string(fault) + " call " + std::to_string(nth));
            plat::json before = models();
            // A code that is not "server down": those leave the record to the crash handling.
            plat::fault_set(fault, plat::fault_mode::once, nth, QOS_EA_ERR_NOMEM);
            if_qos *rec = nullptr;
            qos_rc rc = add(M0, 0, &rec, 0);
            plat::fault_clear_all();
            if (rc == QOS_EA_OK) { // the add got past every call of this name
                ASSERT_EQ(qos_ea_remove_bundle_mbr(BUNDLE, M0, 0, EGRESS, 0, 0, nullptr),
                          QOS_EA_OK);
                break;
            }
            // The membership road keeps an inserted record (marked failed when its programming
            // failed); the caller's removal of the slot takes it away.
            if (find(BUNDLE, M0))
                ASSERT_EQ(qos_ea_remove_bundle_mbr(BUNDLE, M0, 0, EGRESS, 1, 0, nullptr),
                          QOS_EA_OK);
            else
                std::free(rec);
            EXPECT_EQ(find(BUNDLE, M0), nullptr);
            EXPECT_EQ(models(), before);
        }
    }
}

// A member joins a bundle attached on two NPs, on an NP none of its members uses, and its
// micro-IDB add fails once it has written the owner's words (its listing of the owner's
// sub-interfaces fails): the add's own undo clears the words shared by every NP, which the members
// on the other NPs still use. Once the slot is taken back every model is as before the join.
TEST_F(BundleMbr, FailedMicroIdbAddOfAJoiningMemberLeavesTheSharedWords)
{
    ASSERT_EQ(add(M0, 0), QOS_EA_OK);
    ASSERT_EQ(add(M1, 1), QOS_EA_OK);
    plat::json before = models();
    plat::fault_set("tsr_pmlib_find_all_subif", plat::fault_mode::once, 1, QOS_EA_ERR_NOMEM);
    if_qos *rec = nullptr;
    EXPECT_EQ(add(M3, 3, &rec, 0), QOS_EA_ERR_NOMEM);
    uint32_t skip = 0;
    EXPECT_FALSE(plat::fault_pending("tsr_pmlib_find_all_subif", &skip)); // the add reached it
    plat::fault_clear_all();
    ASSERT_EQ(find(BUNDLE, M3), rec);
    ASSERT_EQ(qos_ea_remove_bundle_mbr(BUNDLE, M3, 0, EGRESS, 1, 0, nullptr), QOS_EA_OK);
    plat::json after = models();
    EXPECT_TRUE(after == before) << plat::json::diff(before, after);
}

// The bundle-membership road (caller reports 0) keeps a member whose programming failed, marked
// failed with the code, for the operational data.
TEST_F(BundleMbr, MembershipRoadKeepsTheFailedMemberMarked)
{
    plat::fault_set("tsr_hal_wrapper_config_policy_in_tm", plat::fault_mode::once);
    auto *rec = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    qos_rc rc = qos_ea_add_bundle_mbr({.ifh = BUNDLE,
                                       .ul_ifh = M0,
                                       .dir = EGRESS,
                                       .intf_type = 3,
                                       .uidb_index = BUNDLE_UIDB,
                                       .policy_name = "two-level",
                                       .policy_handle = policy_,
                                       .init_data = &hdr_},
                                      rec, 0);
    ASSERT_NE(rc, QOS_EA_OK);
    ASSERT_EQ(find(BUNDLE, M0), rec);
    EXPECT_EQ(rec->show_err_flag & 0x4000u, 0x4000u);
    EXPECT_EQ(rec->show_err_rc & rc, rc);
    EXPECT_EQ(val(rec->num_classes), 0u);
}

// A server that goes down while the member is programmed leaves the member's state for the crash
// handling, which cleans it up when the server is back; the slot's removal still takes it.
TEST_F(BundleMbr, ServerDownLeavesTheMemberForTheCrashHandling)
{
    plat::json before = models();
    plat::fault_set("rvp_prm_srh_qos_intf_add", plat::fault_mode::once); // answers server down
    EXPECT_EQ(add(M0, 0), QOS_EA_ERR_PRM_DOWN_1);
    ASSERT_NE(find(BUNDLE, M0), nullptr);
    // (The removal may answer the results it found missing; what counts is what is left.)
    (void)qos_ea_remove_bundle_mbr(BUNDLE, M0, 0, EGRESS, 1, 0, nullptr);
    EXPECT_EQ(find(BUNDLE, M0), nullptr);
    EXPECT_EQ(models(), before);
}

// A member of a sub-interface is resolved against its port's shaper; a member of the main
// interface against the port speed.
TEST_F(BundleMbr, ReferenceBandwidthOfAMember)
{
    struct ref_case {
        const char *name;
        uint32_t is_subif;
        uint32_t want_kbps;
    };
    const ref_case cases[] = {{"sub-interface", 1, 300000}, {"main interface", 0, 1000000}};
    std::strcpy(hdr_.policy_name, "flat");
    qos_util_set_port_shaper(0, 0, 4, 0, 300000, EGRESS); // M0's port
    for (const ref_case &c : cases) {
        SCOPED_TRACE(c.name);
        char err[256] = {};
        const void *hd = nullptr;
        ASSERT_EQ(qos_client_get_policy("flat", &tgt_, 0, err, &hd), 0) << err;
        auto *rec = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        ASSERT_EQ(qos_ea_add_bundle_mbr({.ifh = BUNDLE,
                                         .ul_ifh = M0,
                                         .dir = EGRESS,
                                         .intf_type = 3,
                                         .is_subif = c.is_subif,
                                         .uidb_index = BUNDLE_UIDB,
                                         .policy_name = "flat",
                                         .policy_handle = const_cast<void *>(hd),
                                         .init_data = &hdr_},
                                        rec, 1),
                  QOS_EA_OK);
        EXPECT_EQ(val(rec->intf_kbps_configured), c.want_kbps);
        EXPECT_EQ(val(rec->port_shaper_rate), 300000u);
        ASSERT_EQ(qos_ea_remove_bundle_mbr(BUNDLE, M0, 0, EGRESS, 0, 0, nullptr), QOS_EA_OK);
        (void)qos_client_free_policy("flat", &tgt_, nullptr);
    }
}

// A key manager that does not count the policy just programmed on the member's micro-IDB is an
// error: the member is not reported programmed, and nothing of it is left.
TEST_F(BundleMbr, MemberUnknownToTheKeyManagerFails)
{
    plat::json before = models();
    plat::fault_set("km_get_ul_ifh_refcount", plat::fault_mode::once);
    if_qos *rec = nullptr;
    EXPECT_EQ(add(M0, 0, &rec), QOS_EA_ERR_INVALID);
    EXPECT_EQ(find(BUNDLE, M0), nullptr);
    EXPECT_EQ(models(), before);
}

// A replay of an unchanged bundle attachment re-runs the members with the replay flag: the
// hardware stays as it is, the owner takes the members' results, and an ANCP update that cannot
// run while a server is down waits in the defer list, also when the rate did not change.
TEST_F(BundleMbr, ReplayOfAnUnchangedAttachmentKeepsTheHardware)
{
    owner_ = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    ASSERT_EQ(qos_ea_if_qos_init({.ifh = BUNDLE,
                                  .dir = EGRESS,
                                  .intf_type = 3,
                                  .bndl = 1,
                                  .uidb_index = BUNDLE_UIDB,
                                  .ul_id = QOS_UL_ID_PARENT,
                                  .lag_id = BUNDLE_LAG,
                                  .policy_name = "two-level",
                                  .policy_handle = policy_,
                                  .init_data = &hdr_,
                                  .intf_kbps = 1000000},
                                 owner_),
              QOS_EA_OK);
    ASSERT_EQ(qos_util_insert_if_qos(owner_), QOS_EA_OK);
    bsdb *db = nullptr;
    ASSERT_EQ(bsdb_new(BSDB_KIND_BUNDLE_MAIN, BUNDLE, 0, EGRESS, 0, 0, 0, BUNDLE_LAG, 0, 0, &db),
              0u);
    db->mbr_ifh[0] = M0;
    db->mbr_ifh[1] = M1;
    ASSERT_EQ(add(M0, 0), QOS_EA_OK);
    ASSERT_EQ(add(M1, 1), QOS_EA_OK);
    owner_->pgm |= IF_QOS_PGM_UIDB; // the attach ran to its end, as the bundle add leaves it
    plat::json before = models();
    qos_ea_defer_init();
    uidb_up = 0; // the agent has not heard from the micro-IDB server since the restart

    EXPECT_EQ(replay(), QOS_EA_OK);

    const uint16_t remove_add = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
    EXPECT_EQ(owner_->flags & remove_add, 0);
    EXPECT_EQ(owner_->flags & IF_QOS_FLAG_REPLAYED, IF_QOS_FLAG_REPLAYED);
    EXPECT_EQ(val(owner_->depth0_shaper_value), 500000u);
    EXPECT_EQ(val(owner_->port_shaper_rate), 500000u);
    plat::json after = models();
    EXPECT_EQ(after["tm"], before["tm"]);
    EXPECT_EQ(after["hash"], before["hash"]);
    EXPECT_EQ(after["chkpt"], before["chkpt"]);
    EXPECT_EQ(qos_ea_get_defer_list_size(), 2u); // one ANCP update per member
    qos_ea_defer_init();
}

TEST_F(BundleMbr, ReplayOfAChangedPolicyMarksOwnerAndMembersAndProgramsNothing)
{
    restore_owner({M0, M1, M2});
    restore_member(M0, 0);
    restore_member(M1, 1); // M2 was not restored: passed over
    plat::json before = models();

    EXPECT_EQ(replay(), QOS_EA_OK);

    const uint16_t remove_add = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
    EXPECT_EQ(owner_->flags & remove_add, remove_add);
    EXPECT_EQ(find(BUNDLE, M0)->flags & remove_add, remove_add);
    EXPECT_EQ(find(BUNDLE, M1)->flags & remove_add, remove_add);
    EXPECT_EQ(find(BUNDLE, M2), nullptr);
    EXPECT_GE(plcy_tgt_hash_expected(mark_n_sweep_db, "two-level"), 1u);
    plat::json after = models();
    EXPECT_EQ(after["tm"]["tm_keys"], before["tm"]["tm_keys"]);
    EXPECT_EQ(after["bundle_refs"], before["bundle_refs"]); // the policy is kept
}

// A member that fails does not stop the walk; the replay answers the failure but keeps the
// policy that the re-initialised records hold.
TEST_F(BundleMbr, FailingMembersAreAllTriedAndTheHeldPolicyIsKept)
{
    restore_owner({M0, M1});
    restore_member(M0, 0);
    restore_member(M1, 1);
    uint32_t refs = qos_client_policy_ref_count("two-level", &tgt_);
    plat::fault_set("ifh_2_iftype", plat::fault_mode::always);

    EXPECT_EQ(replay(), QOS_EA_ERR_INVALID);

    EXPECT_EQ(val(find(BUNDLE, M0)->valid_subscriber_parent), 1u);
    EXPECT_EQ(val(find(BUNDLE, M1)->valid_subscriber_parent), 1u);
    EXPECT_EQ(qos_client_policy_ref_count("two-level", &tgt_), refs);
}

TEST_F(BundleMbr, ReplayWithoutBundleDatabase)
{
    uint32_t refs = qos_client_policy_ref_count("two-level", &tgt_);
    // Without a restored owner either, the replay fails and gives the policy back.
    EXPECT_EQ(replay(), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_client_policy_ref_count("two-level", &tgt_), refs - 1);

    // A restored owner whose bsdb is missing is left to mark-and-sweep to add afresh.
    char err[256] = {};
    const void *hd = nullptr;
    ASSERT_EQ(qos_client_get_policy("two-level", &tgt_, 0, err, &hd), 0) << err;
    bsdb *db = nullptr;
    restore_owner({}, &db);
    bsdb_delete(BSDB_KIND_BUNDLE_MAIN, BUNDLE, EGRESS, 0);
    EXPECT_EQ(replay(), QOS_EA_OK);
    const uint16_t remove_add = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
    EXPECT_EQ(owner_->flags & remove_add, remove_add);
    EXPECT_EQ(plcy_tgt_hash_expected(mark_n_sweep_db, "two-level"), 1u);
    EXPECT_EQ(qos_client_policy_ref_count("two-level", &tgt_), refs);
}

} // namespace
} // namespace attach_test
