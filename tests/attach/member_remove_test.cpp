// Member removals and the satellite main interface over a redundant ICL bundle, on a card with a
// bundle of two members (NP 0 and NP 1) and a satellite whose ICL bundle has the same two ports
// as members.
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_member_remove.h"
#include "agent/attach/qos_ea_sat_red_icl.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_port_dflt_q.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "agent/stores/port_bw.h"
#include "platform/evm/evm.h"
#include "platform/ifh/ifh_port.h"
#include "tests/attach/policy_fixture.h"

namespace attach_test
{
namespace
{

constexpr uint32_t BUNDLE = 0x5000;
constexpr uint32_t M0 = 0x5100; // NP 0, port 4
constexpr uint32_t M1 = 0x5200; // NP 1, port 5
constexpr uint32_t SAT = 0x6000;
constexpr uint32_t ICL = 0x6100;
constexpr uint16_t BUNDLE_UIDB = 0x70;
constexpr uint32_t BUNDLE_LAG = 7;

class MemberRemove : public AttachCard
{
  protected:
    void SetUp() override
    {
        AttachCard::SetUp();
        plat::json card = plat::doc("card");
        card["interfaces"].push_back({{"ifh", BUNDLE},
                                      {"pm_type", TSR_PM_MAPPED_IFT_BUNDLE},
                                      {"im_type", 3},
                                      {"lag_id", BUNDLE_LAG},
                                      {"uidb_index_in", BUNDLE_UIDB},
                                      {"uidb_index_out", BUNDLE_UIDB},
                                      {"uidb_nps", {0, 1}}});
        card["interfaces"].push_back({{"ifh", SAT},
                                      {"pm_type", TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL},
                                      {"im_type", 89},
                                      {"satellite", 1},
                                      {"sat_vport", 9},
                                      {"icl_ifh", ICL},
                                      {"icl_redundant", 1},
                                      {"icl_lag_id", 4},
                                      {"lag_id", 4},
                                      {"uidb_index_in", 0x61},
                                      {"uidb_index_out", 0x61},
                                      {"uidb_nps", {0, 1}}});
        for (auto [m, np, port] : {std::tuple{M0, 0u, 4u}, std::tuple{M1, 1u, 5u}})
            card["interfaces"].push_back({{"ifh", m},
                                          {"pm_type", TSR_PM_MAPPED_IFT_MAIN},
                                          {"im_type", 0x13},
                                          {"np", np},
                                          {"channel_id", np},
                                          {"port", (np << 16) | port},
                                          {"bundle_ifh", BUNDLE},
                                          {"bandwidth_kbps", 1000000}});
        plat::doc_save("card", card);
        ASSERT_NO_FATAL_FAILURE(open_agent("/dev/member_remove_test"));
        for (uint32_t m : {M0, M1})
            (void)qos_ea_get_port_default_queues(m, 0, EGRESS);
        policy_ = download(BUNDLE);
        std::strcpy(hdr_.policy_name, "two-level");
        hdr_.intf_type = 3;
    }
    void TearDown() override
    {
        plat::fault_clear_all();
        qos_ea_defer_init();
        for (uint32_t m : {M0, M1}) {
            (void)qos_ea_remove_bundle_mbr(BUNDLE, m, 0, EGRESS, 1, 0, nullptr);
            (void)qos_ea_remove_icl_bundle_mbr(SAT, m, EGRESS, 1, 0, 0);
        }
        for (uint32_t ifh : {BUNDLE, SAT}) {
            qos_target t = target_of(ifh, EGRESS);
            while (qos_client_policy_ref_count("two-level", &t) > 0)
                (void)qos_client_free_policy("two-level", &t, nullptr);
        }
        close_agent();
        AttachCard::TearDown();
    }

    void *download(uint32_t ifh)
    {
        qos_target t = target_of(ifh, EGRESS);
        char err[256] = {};
        const void *hd = nullptr;
        EXPECT_EQ(qos_client_get_policy("two-level", &t, 0, err, &hd), 0) << err;
        return const_cast<void *>(hd);
    }
    // A bundle member programmed as the bundle attach does.
    qos_rc add(uint32_t m, uint32_t slot)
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
                                          rec, 1);
        if (rc != QOS_EA_OK && find(BUNDLE, m) != rec)
            std::free(rec);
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
        s["uidb"].erase("calls"); // the log of calls, not state
        for (uint32_t ifh : {BUNDLE, SAT}) {
            qos_target t = target_of(ifh, EGRESS);
            s["refs"].push_back(qos_client_policy_ref_count("two-level", &t));
            bsdb *db = nullptr;
            (void)bsdb_search(BSDB_KIND_BUNDLE_MAIN, ifh, EGRESS, &db, 0);
            s["bsdb"].push_back(db != nullptr);
        }
        return s;
    }

    // The satellite's main-interface attach, the download given back on failure as the
    // dispatcher does.
    qos_rc attach_sat(const uint32_t *slots)
    {
        ifh_sat_port_info info{};
        EXPECT_EQ(ifh_2_port_info(SAT, &info), 0u);
        qos_target t = target_of(SAT, EGRESS);
        qos_ea_init_data_hdr h = hdr_;
        h.intf_type = 89;
        qos_rc rc = caps_add_sat_interface_for_red_icl({.ifh = SAT,
                                                        .dir = EGRESS,
                                                        .policy_handle = download(SAT),
                                                        .init_data = &h,
                                                        .intf_kbps = 1000000,
                                                        .target = &t,
                                                        .members = slots,
                                                        .port_info = &info});
        if (rc != QOS_EA_OK)
            (void)qos_client_free_policy("two-level", &t, nullptr);
        return rc;
    }
    // Takes the satellite's attachment away as its removal does.
    void detach_sat()
    {
        bsdb *db = nullptr;
        ASSERT_EQ(bsdb_search(BSDB_KIND_BUNDLE_MAIN, SAT, EGRESS, &db, 0), 0u);
        ASSERT_NE(db, nullptr);
        for (uint32_t m : db->mbr_ifh) {
            if (m) {
                ASSERT_EQ(qos_ea_remove_icl_bundle_mbr(SAT, m, EGRESS, 1, 1, 0), QOS_EA_OK);
            }
        }
        if_qos *main = find(SAT, 0);
        ASSERT_NE(main, nullptr);
        (void)qos_ea_remove_bsdb_hash_entry_by_if_qos(db, main);
        bsdb_delete(BSDB_KIND_BUNDLE_MAIN, SAT, EGRESS, 0);
        (void)qos_ea_free_client_policy(main);
        qos_util_remove_if_qos(main);
        (void)qos_ea_free_policy_mem(main, nullptr, 1);
    }

    void *policy_ = nullptr;
    qos_ea_init_data_hdr hdr_{};
};

// A member removed on its own while a server is down waits for it: the record stays, marked and
// queued. The bundle's own removal (parent 1) goes on to the hardware while the server is down,
// and leaves nothing.
TEST_F(MemberRemove, RemovalOnItsOwnWaitsForTheServers)
{
    plat::json before = models();
    ASSERT_EQ(add(M0, 0), QOS_EA_OK);
    ASSERT_EQ(add(M1, 1), QOS_EA_OK);
    uidb_up = 0;
    EXPECT_EQ(qos_ea_remove_bundle_mbr(BUNDLE, M0, 0, EGRESS, 0, 0, nullptr), QOS_EA_OK);
    if_qos *rec = find(BUNDLE, M0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->flags & IF_QOS_FLAG_DELETE_DEFERRED, IF_QOS_FLAG_DELETE_DEFERRED);
    EXPECT_EQ(qos_ea_get_defer_list_size(), 1u);

    EXPECT_EQ(qos_ea_remove_bundle_mbr(BUNDLE, M1, 0, EGRESS, 1, 0, nullptr), QOS_EA_OK);
    EXPECT_EQ(find(BUNDLE, M1), nullptr);
    // The queued deletion, as the defer list runs it once the server is back.
    uidb_up = 1;
    qos_ea_defer_init();
    rec->flags &= uint16_t(~IF_QOS_FLAG_DELETE_DEFERRED);
    EXPECT_EQ(qos_ea_remove_bundle_mbr(BUNDLE, M0, 0, EGRESS, 1, 0, nullptr), QOS_EA_OK);
    plat::json after = models();
    EXPECT_EQ(after, before) << plat::json::diff(before, after);
    // A member without a record is nothing to remove.
    EXPECT_EQ(qos_ea_remove_bundle_mbr(BUNDLE, M1, 0, EGRESS, 0, 0, nullptr), QOS_EA_OK);
    EXPECT_EQ(qos_ea_remove_icl_bundle_mbr(SAT, M1, EGRESS, 0, 1, 0), QOS_EA_OK);
}

// A member whose hardware removal fails is answered with the code and stays, marked for
// teardown, with the stages it undid cleared (the hash results go before the traffic manager;
// the key manager's checkpoint delete of the policy's last user comes before them); a repeated
// removal finishes it and leaves nothing.
TEST_F(MemberRemove, AFailedHardwareStepKeepsTheMemberForARepeat)
{
    plat::json before = models();
    const struct {
        const char *call;
        uint8_t pgm_left; // of the hash and teardown bits
    } cases[] = {{"tsr_hal_wrapper_deallocate_nodes", IF_QOS_PGM_TEARDOWN},
                 {"chkpt_delete", IF_QOS_PGM_HASH | IF_QOS_PGM_TEARDOWN}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        ASSERT_EQ(add(M0, 0), QOS_EA_OK);
        plat::fault_set(c.call, plat::fault_mode::once, 1, QOS_EA_ERR_INVALID);
        EXPECT_NE(qos_ea_remove_bundle_mbr(BUNDLE, M0, 0, EGRESS, 1, 0, nullptr), QOS_EA_OK);
        plat::fault_clear_all();
        if_qos *rec = find(BUNDLE, M0);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->pgm & (IF_QOS_PGM_HASH | IF_QOS_PGM_TEARDOWN), c.pgm_left);
        EXPECT_NE(models(), before);

        EXPECT_EQ(qos_ea_remove_bundle_mbr(BUNDLE, M0, 0, EGRESS, 1, 0, nullptr), QOS_EA_OK);
        EXPECT_EQ(find(BUNDLE, M0), nullptr);
        plat::json after = models();
        EXPECT_EQ(after, before) << plat::json::diff(before, after);
    }
}

// A caps add that takes a failed member back keeps its record, unprogrammed and marked with the
// code; the member's later removal skips the hardware and leaves nothing.
TEST_F(MemberRemove, ATakenBackMemberStaysMarkedUntilItsRemoval)
{
    plat::json before = models();
    ASSERT_EQ(add(M0, 0), QOS_EA_OK);
    EXPECT_EQ(qos_ea_remove_bundle_mbr(BUNDLE, M0, 0, EGRESS, 1, QOS_EA_ERR_NOMEM, nullptr),
              QOS_EA_OK);
    if_qos *rec = find(BUNDLE, M0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->show_err_flag & 0x4000u, 0x4000u);
    EXPECT_EQ(uint32_t(rec->show_err_rc), QOS_EA_ERR_NOMEM);
    EXPECT_EQ(models()["tm"], before["tm"]);
    EXPECT_EQ(models()["uidb"], before["uidb"]);

    EXPECT_EQ(qos_ea_remove_bundle_mbr(BUNDLE, M0, 0, EGRESS, 0, 0, nullptr), QOS_EA_OK);
    EXPECT_EQ(find(BUNDLE, M0), nullptr);
    EXPECT_EQ(models(), before);
}

// The member port records of a bundle without policies: an emptied record goes, one that holds
// a port shaper stays filed (its rate is not lost) without its interface table; no member at
// all is refused and changes nothing.
TEST_F(MemberRemove, MemberPortRecordsOfABundleWithoutPolicies)
{
    auto *mbrs = static_cast<bundle_mbr_arrays *>(std::calloc(1, sizeof(bundle_mbr_arrays)));
    plat::json before = models();
    EXPECT_EQ(caps_remove_bundle_member_port_bsdb(BUNDLE, mbrs, EGRESS, 0), QOS_EA_ERR_INVALID);
    EXPECT_EQ(models(), before);

    qos_util_set_port_shaper(0, 0, 4, 0, 300000, EGRESS); // M0's port
    mbrs->mbr_ifh[0] = M0;
    mbrs->port[0] = 4;
    mbrs->mbr_ifh[3] = M1;
    mbrs->port[3] = (1u << 16) | 5u;
    EXPECT_EQ(caps_remove_bundle_member_port_bsdb(BUNDLE, mbrs, EGRESS, 0), QOS_EA_OK);
    bsdb *db = nullptr;
    ASSERT_EQ(qos_util_search_port_bsdb(EGRESS, 0, 0, 4, 0, &db), 0u);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->port_shaper, 300000u);
    EXPECT_EQ(db->hash, nullptr);
    db = nullptr;
    (void)qos_util_search_port_bsdb(EGRESS, 1, 0, 5, 0, &db);
    EXPECT_EQ(db, nullptr);
    std::free(mbrs);
}

// The satellite main interface over a redundant ICL: one main record that programs nothing,
// entered in the ICL's bundle record, and one programmed record per ICL member in its slot. The
// same attach again changes nothing; the removal leaves nothing.
TEST_F(MemberRemove, SatelliteOverARedundantIclIsProgrammedPerIclMember)
{
    uint32_t slots[BSDB_NUM_MBR_SLOTS] = {};
    slots[2] = M0;
    slots[5] = M1;
    plat::json before = models();
    ASSERT_EQ(attach_sat(slots), QOS_EA_OK);
    if_qos *main = find(SAT, 0);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(uint32_t(main->ul_id), uint32_t(QOS_UL_ID_PARENT));
    EXPECT_EQ(uint32_t(main->num_classes), 0u);
    EXPECT_EQ(main->pgm & IF_QOS_PGM_UIDB, IF_QOS_PGM_UIDB);
    ASSERT_NE(find(SAT, M0), nullptr);
    ASSERT_NE(find(SAT, M1), nullptr);
    EXPECT_EQ(uint32_t(find(SAT, M1)->ul_id), 5u);
    bsdb *db = nullptr;
    ASSERT_EQ(bsdb_search(BSDB_KIND_BUNDLE_MAIN, SAT, EGRESS, &db, 0), 0u);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->type, uint32_t(BSDB_KIND_BUNDLE_MAIN));
    plat::json attached = models();
    EXPECT_NE(attached["tm"], before["tm"]);

    EXPECT_EQ(attach_sat(slots), QOS_EA_OK);
    EXPECT_EQ(models(), attached);

    detach_sat();
    EXPECT_EQ(models(), before);
}

// A failure at the second ICL member takes the first one back with the main record and the
// ICL's bundle record: nothing of the attach is left.
TEST_F(MemberRemove, SatelliteAttachFailingAtTheSecondMemberLeavesNothing)
{
    uint32_t slots[BSDB_NUM_MBR_SLOTS] = {};
    slots[2] = M0;
    slots[5] = M1;
    const char *const faults[] = {"tsr_hal_wrapper_config_policy_in_tm", "km_cm_program_policy",
                                  "rvp_uidb_set_feature", "chkpt_save"};
    int failures_seen = 0;
    for (const char *fault : faults) {
        for (uint32_t nth = 2; nth < 12; nth++) {
            SCOPED_TRACE(std::string(fault) + " call " + std::to_string(nth));
            plat::json before = models();
            plat::fault_set(fault, plat::fault_mode::once, nth, QOS_EA_ERR_NOMEM);
            qos_rc rc = attach_sat(slots);
            plat::fault_clear_all();
            if (rc == QOS_EA_OK) {
                detach_sat();
                break;
            }
            failures_seen++;
            EXPECT_EQ(find(SAT, 0), nullptr);
            EXPECT_EQ(find(SAT, M0), nullptr);
            EXPECT_EQ(models(), before);
        }
    }
    EXPECT_GT(failures_seen, 0);
}

// An ICL member cannot be programmed without the satellite's port information: refused, and no
// record is made.
TEST_F(MemberRemove, IclMemberWithoutSatellitePortInformationIsRefused)
{
    plat::json before = models();
    auto *rec = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    EXPECT_EQ(qos_ea_add_icl_bundle_mbr({.ifh = SAT,
                                         .ul_ifh = M0,
                                         .dir = EGRESS,
                                         .intf_type = 89,
                                         .uidb_index = 0x61,
                                         .ul_id = 2,
                                         .policy_name = "two-level",
                                         .policy_handle = policy_,
                                         .init_data = &hdr_},
                                        rec, 1),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(find(SAT, M0), nullptr);
    EXPECT_EQ(models(), before);
    std::free(rec);
}

// Sub-interfaces of the satellite with policies: only a port-shaper policy may join them on the
// main interface.
TEST_F(MemberRemove, SatelliteMainBesideItsSubInterfacesIsRefused)
{
    bsdb *db = nullptr;
    ASSERT_EQ(bsdb_new(BSDB_KIND_BUNDLE_SUB, SAT, ICL, EGRESS, 0, 0, 0, 4, 9, 1, &db), 0u);
    uint32_t sub_ifh = 0x6010;
    bsd_if_info info{};
    ASSERT_EQ(hash_insert(db->hash, &sub_ifh, sizeof sub_ifh, &info), QOS_EA_OK);
    plat::json before = models();
    EXPECT_EQ(attach_sat(nullptr), QOS_EA_ERR_BINDING_REFUSED);
    EXPECT_EQ(models(), before);
    EXPECT_EQ(db->type, uint32_t(BSDB_KIND_BUNDLE_SUB));
    void *data = nullptr;
    (void)hash_remove(db->hash, &sub_ifh, sizeof sub_ifh, &data);
    bsdb_delete(BSDB_KIND_BUNDLE_SUB, SAT, EGRESS, 0);
}

} // namespace
} // namespace attach_test
