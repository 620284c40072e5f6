// Caps add of a main interface: the record is programmed, entered in its port record and
// checkpointed; every refusal and every failure leaves the card as before, including the port
// record and the port-shaper rate the add made on its way.
#include <string>

#include "agent/attach/qos_ea_policy.h"
#include "agent/attach/qos_ea_port_shaper.h"
#include "agent/core/chkpt_save.h"
#include "agent/hardware/qos_ea_port_dflt_q.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/stores/port_bw.h"
#include "tests/attach/caps_main_fixture.h"
#include "tests/support/fault_sweep.h"

namespace attach_test
{
namespace
{

constexpr uint32_t PORT_IFH = 0x3100;
constexpr uint32_t PORT_NP = 1;
constexpr uint32_t PORT_WORD = (1u << 16) | 4u;
constexpr uint16_t IM_IFTYPE_PORT = 30; // a main interface of a physical port
constexpr uint16_t IM_IFTYPE_SAT_ACCESS = 89;

class MainInt : public CapsCard
{
  protected:
    void SetUp() override
    {
        AttachCard::SetUp();
        std::string err;
        ASSERT_TRUE(configure_port_shaper_policy(&err)) << err;
        const char *policy = "two-level";
        if (std::strstr(::testing::UnitTest::GetInstance()->current_test_info()->name(), "Shaper"))
            policy = "ps";
        open_caps(plat::json::array({{{"ifh", PORT_IFH},
                                      {"pm_type", TSR_PM_MAPPED_IFT_MAIN},
                                      {"im_type", IM_IFTYPE_PORT},
                                      {"np", PORT_NP},
                                      {"channel_id", PORT_NP},
                                      {"port", PORT_WORD},
                                      {"bandwidth_kbps", 1000000},
                                      {"uidb_index_in", 0x71},
                                      {"uidb_index_out", 0x72}}}),
                  PORT_IFH, EGRESS, policy);
        // The port's default queues are learned once, before any policy comes.
        ASSERT_EQ(qos_ea_get_port_default_queues(PORT_IFH, 0, EGRESS), QOS_EA_OK);
        before_ = models();
        port_before_ = port_json();
        hdr_.intf_type = IM_IFTYPE_PORT;
    }
    void TearDown() override
    {
        remove();
        close_caps();
        AttachCard::TearDown();
    }
    qos_rc add(uint32_t is_iflx = 0, multi_policy_info *mpi = nullptr)
    {
        return caps_add_int({.ifh = PORT_IFH,
                             .dir = EGRESS,
                             .is_iflx = is_iflx,
                             .policy_handle = policy_,
                             .init_data = &hdr_,
                             .mpi = mpi,
                             .intf_kbps = 1000000,
                             .target = &target_});
    }
    static if_qos *find()
    {
        if_qos *r = nullptr;
        (void)qos_util_search_if_qos(PORT_IFH, 0, 0, EGRESS, &r, nullptr);
        return r;
    }
    static bsdb *port_record()
    {
        bsdb *db = nullptr;
        (void)bsdb_search(1, PORT_IFH, EGRESS, &db, 0);
        return db;
    }
    static uint32_t shaper_kbps() { return qos_util_get_port_shaper(1, 0, 4, 0, EGRESS); }
    // How many classes of the record still hold a scratch record.
    static uint32_t scratch_records(if_qos *r)
    {
        uint32_t n = 0;
        class_info *arr[QOS_MAX_CLASSES] = {};
        EXPECT_EQ(extract_class_info(&r->class_list, &n, arr), 0u);
        uint32_t held = 0;
        for (uint32_t i = 0; i < n; i++)
            held += arr[i]->tmp != nullptr;
        return held;
    }
    // The removal of the attachment: the record, its port-record entry, an emptied port record.
    static void remove()
    {
        if_qos *r = find();
        if (r == nullptr)
            return;
        if (bsdb *db = port_record())
            (void)qos_ea_remove_bsdb_hash_entry_by_if_qos(db, r);
        if (r->port_shaper)
            (void)qos_ea_remove_port_shaper(r);
        uint32_t classes = r->num_classes;
        remove_record(r);
        qos_util_set_port_shaper(1, 0, 4, 0, 0, EGRESS);
        // The port's service-fragment records go with the policy that defined them.
        if (bsdb *db = port_record(); db && db->sfrag_array) {
            for (uint32_t i = 0; i < classes; i++)
                if (db->sfrag_array[i].chkpt_recid)
                    (void)qos_ea_chkpt_delete_port_bsdb_sfrag_rh(&db->sfrag_array[i].chkpt_recid);
            std::free(db->sfrag_array);
            db->sfrag_array = nullptr;
        }
    }
    // The port record the default queues made, with its interface table.
    static plat::json port_json()
    {
        bsdb *db = port_record();
        if (db == nullptr)
            return nullptr;
        return {{"entries", db->hash ? db->hash->num_entries : 0},
                {"sfrag", db->sfrag_array != nullptr}};
    }
    // Nothing of the add is left: models, stores, port record, port-shaper rate.
    void expect_nothing_left(const std::string &what)
    {
        EXPECT_EQ(find(), nullptr) << what;
        EXPECT_EQ(port_json(), port_before_) << what;
        EXPECT_EQ(shaper_kbps(), 0u) << what;
        EXPECT_EQ(changed(), "") << what;
    }
    plat::json port_before_;
};

TEST_F(MainInt, ProgrammedEnteredInItsPortRecordAndCheckpointed)
{
    const uint64_t saves = if_qos_saves();
    ASSERT_EQ(add(), QOS_EA_OK);
    EXPECT_EQ(if_qos_saves() - saves, 1u); // once, whole, with its last stage
    if_qos *r = find();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(uint32_t(r->chip), PORT_NP);
    EXPECT_EQ(uint32_t(r->ul_id), QOS_UL_ID_PARENT);
    EXPECT_EQ(uint32_t(r->uidb_index), 0x72u);
    EXPECT_EQ(uint32_t(r->num_classes), 8u);
    // The parent shaper of the policy shapes the port: its rate is the interface's.
    EXPECT_EQ(uint32_t(r->intf_kbps_configured), 500000u);
    EXPECT_EQ(shaper_kbps(), 500000u);
    EXPECT_TRUE(r->pgm & IF_QOS_PGM_TM);
    EXPECT_TRUE(r->pgm & IF_QOS_PGM_UIDB);
    EXPECT_NE(uint64_t(r->recid), 0u);
    bsdb *db = port_record();
    ASSERT_NE(db, nullptr);
    ASSERT_NE(db->hash, nullptr);
    EXPECT_EQ(db->hash->num_entries, 1u);
    EXPECT_EQ(unsaved_changes(), plat::json::array());
    plat::json now = models();
    EXPECT_NE(now["uidb"], before_["uidb"]);
    EXPECT_NE(now["tm"], before_["tm"]);
    // The classes the add laid out stay its own past the port-shaper follow: it releases every
    // scratch record they held.
    EXPECT_EQ(scratch_records(r), 0u);
    remove();
    expect_nothing_left("after removal");
}

// Refusals before the record exists leave nothing; the IFLX depth check comes after the port
// record was made, which is taken back too.
TEST_F(MainInt, RefusalsLeaveNothing)
{
    std::strcpy(hdr_.instance_name, "shared1");
    EXPECT_EQ(add(), QOS_EA_ERR_INSTANCE_ON_PORT);
    hdr_.instance_name[0] = '\0';
    expect_nothing_left("instance name");

    hdr_.intf_type = IM_IFTYPE_SAT_ACCESS; // a satellite type on a port that is none
    EXPECT_EQ(add(), QOS_EA_ERR_INVALID);
    hdr_.intf_type = IM_IFTYPE_PORT;
    expect_nothing_left("not a satellite port");

    for (const char *call : {"ifh_2_channel_id", "ifh_2_local_ifsubinst_subslot_ifsubinst_port",
                             "ifh_2_egress_uidb_index"}) {
        plat::fault_set(call, plat::fault_mode::once);
        EXPECT_NE(add(), QOS_EA_OK) << call;
        plat::fault_clear_all();
        expect_nothing_left(call);
    }
}

TEST_F(MainInt, IflxPolicyDeeperThanTwoLevelsTakesBackThePortRecord)
{
    policy_name_ = "three-level";
    std::strcpy(hdr_.policy_name, "three-level");
    download();
    EXPECT_EQ(add(1), QOS_EA_ERR_IFLX_DEPTH);
    expect_nothing_left("iflx");
}

// A port whose record no policy made yet: a failed add takes back the port record it made.
TEST_F(MainInt, PortRecordMadeByAFailedAddIsTakenBack)
{
    constexpr uint32_t FRESH_IFH = 0x3200;
    plat::json card = plat::doc("card");
    card["interfaces"].push_back({{"ifh", FRESH_IFH},
                                  {"pm_type", TSR_PM_MAPPED_IFT_MAIN},
                                  {"channel_id", 0},
                                  {"port", (0u << 16) | 6u},
                                  {"uidb_index_out", 0x73}});
    plat::doc_save("card", card);
    qos_target t = target_of(FRESH_IFH, EGRESS);
    const void *hd = nullptr;
    ASSERT_EQ(qos_client_get_policy("three-level", &t, 0, nullptr, &hd), 0);
    std::strcpy(hdr_.policy_name, "three-level");
    EXPECT_EQ(caps_add_int({.ifh = FRESH_IFH,
                            .dir = EGRESS,
                            .is_iflx = 1,
                            .policy_handle = const_cast<void *>(hd),
                            .init_data = &hdr_,
                            .intf_kbps = 1000000,
                            .target = &t}),
              QOS_EA_ERR_IFLX_DEPTH);
    (void)qos_client_free_policy("three-level", &t, nullptr);
    bsdb *db = nullptr;
    (void)bsdb_search(1, FRESH_IFH, EGRESS, &db, 0);
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(changed(), "");
}

// A policy the verifier found to be one sequence of a pair, attached alone, waits for the other:
// no classes, nothing on the hardware, entered in its port record and checkpointed.
TEST_F(MainInt, LoneSequenceOfAPairWaitsWithoutHardware)
{
    multi_policy_info mpi{};
    mpi.policy_type = 1;
    mpi.seq_id = 2;
    std::strcpy(mpi.policy_name, "two-level");
    mpi.learned = 1;
    ASSERT_EQ(add(0, &mpi), QOS_EA_OK);
    if_qos *r = nullptr;
    (void)qos_util_search_if_qos(PORT_IFH, 0, 0, EGRESS, &r, &mpi);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->flags & IF_QOS_FLAG_SECOND_PENDING);
    EXPECT_EQ(uint32_t(r->num_classes), 0u);
    EXPECT_NE(uint64_t(r->recid), 0u);
    EXPECT_EQ(port_json()["entries"], 1);
    plat::json now = models();
    EXPECT_EQ(now["tm"]["tm_keys"], before_["tm"]["tm_keys"]);
    EXPECT_EQ(now["uidb"], before_["uidb"]);
    if (bsdb *db = port_record())
        (void)qos_ea_remove_bsdb_hash_entry_by_if_qos(db, r);
    remove_record(r);
    qos_util_set_port_shaper(1, 0, 4, 0, 0, EGRESS);
    EXPECT_EQ(changed(), "");
}

// A satellite access port is programmed on its inter-chassis link's network processor.
TEST_F(MainInt, SatellitePortSitsOnItsIcl)
{
    constexpr uint32_t SAT_IFH = 0x3300;
    plat::json card = plat::doc("card");
    card["interfaces"].push_back({{"ifh", SAT_IFH},
                                  {"pm_type", TSR_PM_MAPPED_IFT_SAT_MAIN},
                                  {"im_type", IM_IFTYPE_SAT_ACCESS},
                                  {"satellite", true},
                                  {"sat_vport", 300},
                                  {"icl_ifh", PORT_IFH},
                                  {"uidb_index_out", 0x74}});
    plat::doc_save("card", card);
    // The satellite port's default queues are learned before any policy comes.
    ASSERT_EQ(qos_ea_get_port_default_queues(SAT_IFH, PORT_IFH, EGRESS), QOS_EA_OK);
    before_ = models();
    port_before_ = port_json();
    qos_target t = target_of(SAT_IFH, EGRESS);
    const void *hd = nullptr;
    ASSERT_EQ(qos_client_get_policy("two-level", &t, 0, nullptr, &hd), 0);
    hdr_.intf_type = IM_IFTYPE_SAT_ACCESS;
    qos_rc rc = caps_add_int({.ifh = SAT_IFH,
                              .dir = EGRESS,
                              .policy_handle = const_cast<void *>(hd),
                              .init_data = &hdr_,
                              .intf_kbps = 1000000,
                              .target = &t});
    if_qos *r = nullptr;
    (void)qos_util_search_if_qos(SAT_IFH, 0, 0, EGRESS, &r, nullptr);
    EXPECT_EQ(rc, QOS_EA_OK) << std::hex << rc;
    if (r != nullptr) {
        EXPECT_EQ(uint32_t(r->chip), PORT_NP);
        EXPECT_EQ(uint32_t(r->icl_ifh), PORT_IFH);
        EXPECT_EQ(uint32_t(r->sat_vport), 300u);
        bsdb *db = nullptr;
        (void)bsdb_search(1, SAT_IFH, EGRESS, &db, PORT_IFH);
        if (db)
            (void)qos_ea_remove_bsdb_hash_entry_by_if_qos(db, r);
        remove_record(r);
        qos_util_set_port_shaper(1, 0, 4, 300, 0, EGRESS);
    }
    (void)qos_client_free_policy("two-level", &t, nullptr);
    EXPECT_EQ(changed(), "");
}

// A policy that defines service fragments gives the port one saved record per class; an add that
// fails on any checkpoint save leaves none of them.
TEST_F(MainInt, ServiceFragmentsOfThePortAreSavedAndTakenBackOnFailure)
{
    plat::json card = plat::doc("card");
    card["engine"] = {{"type", 2}}; // an engine that takes fragments
    plat::doc_save("card", card);
    policy_name_ = "sf-def";
    std::strcpy(hdr_.policy_name, "sf-def");
    hdr_.attach_flags = QOS_EA_INIT_FLAG_SFRAG_PARENT;
    download();
    before_ = models();
    ASSERT_EQ(add(), QOS_EA_OK);
    bsdb *db = port_record();
    ASSERT_NE(db, nullptr);
    ASSERT_NE(db->sfrag_array, nullptr);
    EXPECT_STREQ(db->sfrag_array[0].name, "frag1");
    EXPECT_NE(db->sfrag_array[0].chkpt_recid, 0u);
    EXPECT_EQ(models()["chkpt"]["11"].size(), uint32_t(find()->num_classes));
    remove();
    expect_nothing_left("removal");
    bool failed_in_fragments = false;
    for (uint32_t n = 1; n <= 32; n++) {
        plat::fault_set("chkpt_save", plat::fault_mode::once, n);
        qos_rc rc = add();
        bool pending = false;
        for (uint32_t i = 0; i < n && !pending; i++)
            pending = plat::fault_hit("chkpt_save");
        plat::fault_clear_all();
        if (rc == QOS_EA_OK)
            remove();
        else if (port_record() && find() == nullptr)
            failed_in_fragments = true;
        EXPECT_EQ(port_json(), port_before_) << n;
        expect_nothing_left("chkpt_save call " + std::to_string(n));
        if (pending || HasFailure())
            break;
    }
    EXPECT_TRUE(failed_in_fragments);
}

TEST_F(MainInt, PortShaperPolicyGivesItsRateAndProgramsNoFeatures)
{
    ASSERT_EQ(add(), QOS_EA_OK);
    if_qos *r = find();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(uint32_t(r->port_shaper), 1u);
    EXPECT_EQ(uint32_t(r->intf_kbps_configured), 400000u);
    EXPECT_EQ(shaper_kbps(), 400000u);
    EXPECT_FALSE(r->pgm & IF_QOS_PGM_UIDB);
    EXPECT_EQ(plat::json::diff(before_["uidb"], models()["uidb"]), plat::json::array());
    EXPECT_EQ(unsaved_changes(), plat::json::array());
}

// A port-shaper policy whose programming fails gives the port its earlier rate back.
TEST_F(MainInt, FailedPortShaperLeavesThePortRateAsBefore)
{
    plat::fault_set("chkpt_save", plat::fault_mode::once);
    EXPECT_NE(add(), QOS_EA_OK);
    plat::fault_clear_all();
    expect_nothing_left("port shaper");
}

// Each platform call the add makes fails in turn (the n-th call of each name): the add either
// answers 0 or leaves every model, the port record and the port-shaper rate as they were.
TEST_F(MainInt, FailureOfEachPlatformCallLeavesEveryModelAsBefore)
{
    e2e::sweep_each_call([&] { return add(); },
                         [&](const std::string &what, qos_rc rc) {
                             if (rc == QOS_EA_OK)
                                 remove();
                             expect_nothing_left(what);
                         });
}

} // namespace
} // namespace attach_test
