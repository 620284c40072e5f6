// Caps add of a bundle main interface and of bundle sub-interfaces and subscribers, on a card with
// one bundle of three members (two on NP 0, one on NP 1) and two sub-interfaces of the bundle.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_bundle_add.h"
#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_caps_add.h"
#include "agent/attach/qos_ea_caps_main.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/changes/qos_ea_bw_change.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/hardware/qos_ea_port_dflt_q.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/process/qos_ea_defer_work.h"
#include "agent/stores/bng.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/qos_mode_cfg.h"
#include "platform/evm/evm.h"
#include "tests/attach/policy_fixture.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/scoped_global.h"

namespace attach_test
{
namespace
{

constexpr uint32_t BUNDLE = 0x5000;
constexpr uint32_t BSUB1 = 0x5010;
constexpr uint32_t BSUB2 = 0x5020;
constexpr uint32_t M0 = 0x5100; // NP 0
constexpr uint32_t M1 = 0x5200; // NP 1
constexpr uint32_t M2 = 0x5300; // NP 0
constexpr uint16_t BUNDLE_UIDB = 0x70;
constexpr uint32_t BUNDLE_LAG = 7;
constexpr uint32_t SUBSCRIBER = 0x5800; // a subscriber line under BSUB1
constexpr uint32_t REF_KBPS = 1000000;

// An attach of `policy` (downloaded for `t`) to `ifh` with the members of `im`, as the dispatcher
// hands it.
qos_ea_attach_req request(uint32_t ifh, const qos_ea_init_data_hdr &h, const qos_target &t,
                          void *policy, const im_caps_record &im)
{
    return {.ifh = ifh,
            .dir = EGRESS,
            .policy_handle = policy,
            .init_data = &h,
            .intf_kbps = REF_KBPS,
            .target = &t,
            .im = &im};
}

plat::json member(uint32_t ifh, uint32_t np, uint32_t port)
{
    return {{"ifh", ifh},           {"pm_type", TSR_PM_MAPPED_IFT_MAIN},
            {"im_type", 0x13},      {"np", np},
            {"channel_id", np},     {"port", (np << 16) | port},
            {"bundle_ifh", BUNDLE}, {"bandwidth_kbps", 1000000}};
}

plat::json bundle_sub(uint32_t ifh, uint16_t uidb)
{
    return {{"ifh", ifh},
            {"pm_type", TSR_PM_MAPPED_IFT_BUNDLE_SUB},
            {"im_type", 25},
            {"parent_ifh", BUNDLE},
            {"lag_id", BUNDLE_LAG},
            {"uidb_index_in", uidb},
            {"uidb_index_out", uidb},
            {"uidb_nps", {0, 1}}};
}

// A caps-add record's latest member list: each member with its id in its replication data.
struct member_list {
    std::vector<uint32_t> ifhs;
    std::vector<uint8_t> repl;
    im_caps_record rec{};
    member_list(std::initializer_list<std::pair<uint32_t, uint16_t>> members)
    {
        for (auto [ifh, id] : members) {
            ifhs.push_back(ifh);
            uint8_t r[IM_REPL_DATA_BYTES] = {};
            std::memcpy(r, &id, sizeof id);
            repl.insert(repl.end(), r, r + sizeof r);
        }
        rec.latest.count = uint32_t(ifhs.size());
        rec.latest.ifh_array = ifhs.data();
        rec.latest.repl_data = repl.data();
    }
};

// Equal model snapshots, or the difference (names may hold raw bytes).
::testing::AssertionResult same(const plat::json &before, const plat::json &after)
{
    if (before == after)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << plat::json::diff(before, after)
                  .dump(-1, ' ', false, plat::json::error_handler_t::replace);
}

class BundleAdd : public AttachCard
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
        card["interfaces"].push_back(member(M0, 0, 4));
        card["interfaces"].push_back(member(M1, 1, 5));
        card["interfaces"].push_back(member(M2, 0, 6));
        card["interfaces"].push_back(bundle_sub(BSUB1, 0x71));
        card["interfaces"].push_back(bundle_sub(BSUB2, 0x72));
        plat::doc_save("card", card);
        ASSERT_NO_FATAL_FAILURE(connect_uidb("/dev/bundle_add_test"));
        ASSERT_EQ(qos_ea_instance_manager_init(), 0u);
        qos_ea_defer_init();
        // The member ports are up: their default queues exist before any policy comes.
        for (uint32_t m : {M0, M1, M2})
            (void)qos_ea_get_port_default_queues(m, 0, EGRESS);
    }
    void TearDown() override
    {
        plat::fault_clear_all();
        for (uint32_t ifh : {BSUB2, BSUB1, BUNDLE})
            detach(ifh);
        qos_ea_defer_init();
        // The members' instance records go with the instance manager.
        std::vector<if_qos *> instances;
        for (if_qos *r = qos_util_get_if_qos_list_head(); r; r = r->next)
            if (r->instance_type == IF_QOS_INSTANCE_RECORD)
                instances.push_back(r);
        for (if_qos *r : instances)
            (void)qos_util_remove_if_qos(r);
        qos_ea_instance_manager_destroy();
        disconnect_uidb();
        AttachCard::TearDown();
    }

    static qos_ea_init_data_hdr header(const char *policy, uint16_t intf_type = 3,
                                       uint32_t parent = 0)
    {
        qos_ea_init_data_hdr h{};
        std::strcpy(h.policy_name, policy);
        h.intf_type = intf_type;
        h.parent_ifhandle = parent;
        h.parent_intf_type = parent ? 3 : 0;
        return h;
    }
    // A download of the header's policy for (ifh, egress), as the batch makes it.
    static void *download(uint32_t ifh, const char *policy)
    {
        qos_target t = target_of(ifh, EGRESS);
        char err[256] = {};
        const void *hd = nullptr;
        if (qos_client_get_policy(policy, &t, 0, err, &hd) != 0)
            return nullptr;
        return const_cast<void *>(hd);
    }
    static uint32_t refs(uint32_t ifh, const char *policy)
    {
        qos_target t = target_of(ifh, EGRESS);
        return qos_client_policy_ref_count(policy, &t);
    }
    // Attaches as the bundle main-interface caps add; `aggregate` 1 is aggregate bundle mode with
    // `kbps` the bundle's bandwidth.
    qos_rc attach_bundle(const qos_ea_init_data_hdr &h, const member_list &l,
                         multi_policy_info *mpi = nullptr, uint32_t kbps = REF_KBPS,
                         uint32_t aggregate = 0)
    {
        qos_target t = target_of(BUNDLE, EGRESS);
        void *policy = download(BUNDLE, h.policy_name);
        if (!policy)
            return QOS_EA_ERR_INVALID;
        qos_ea_attach_req r = request(BUNDLE, h, t, policy, l.rec);
        r.mpi = mpi;
        r.intf_kbps = kbps;
        r.im_bw_flag = aggregate;
        return caps_add_bundle_int(r);
    }
    qos_rc attach_sub(uint32_t ifh, const qos_ea_init_data_hdr &h, const member_list &l,
                      uint8_t subscriber_parent = 0)
    {
        qos_target t = target_of(ifh, EGRESS);
        void *policy = download(ifh, h.policy_name);
        if (!policy)
            return QOS_EA_ERR_INVALID;
        qos_ea_attach_req r = request(ifh, h, t, policy, l.rec);
        r.is_subif = 1;
        r.subscriber_parent = subscriber_parent;
        return caps_add_bundle_subint(r);
    }
    // Describes a subscriber line of interface type `im_type` under BSUB1 on the card and gives
    // its placement as the attach is handed it.
    static subscriber_info subscriber_line(uint16_t im_type)
    {
        plat::json card = plat::doc("card");
        card["interfaces"].push_back({{"ifh", SUBSCRIBER},
                                      {"pm_type", TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER},
                                      {"im_type", im_type},
                                      {"parent_ifh", BSUB1},
                                      {"lag_id", BUNDLE_LAG}});
        card["subscribers"] = {{{"ifh", SUBSCRIBER},
                                {"main_ifh", BUNDLE},
                                {"parent_ifh", BSUB1},
                                {"uidb_in", 0x95},
                                {"uidb_out", 0x95}}};
        plat::doc_save("card", card);
        subscriber_info sub{};
        sub.ifh = SUBSCRIBER;
        sub.grandparent_ifh = BUNDLE;
        sub.parent_ifh = BSUB1;
        sub.uidb_index = 0x95;
        sub.dir = EGRESS;
        sub.ref_bw = REF_KBPS;
        return sub;
    }
    qos_rc attach_subscriber(const qos_ea_init_data_hdr &h, const member_list &l,
                             subscriber_info *sub)
    {
        qos_target t = target_of(SUBSCRIBER, EGRESS);
        void *policy = download(SUBSCRIBER, "flat");
        qos_ea_attach_req r = request(SUBSCRIBER, h, t, policy, l.rec);
        r.sub = sub;
        return caps_add_bundle_subint(r);
    }
    static if_qos *find(uint32_t ifh, uint32_t m = 0)
    {
        if_qos *rec = nullptr;
        (void)qos_util_search_if_qos(ifh, m, 0, EGRESS, &rec, nullptr);
        return rec;
    }
    static bsdb *bundle_db(uint32_t kind, uint32_t ifh)
    {
        bsdb *db = nullptr;
        (void)bsdb_search(kind, ifh, EGRESS, &db, 0);
        return db;
    }
    // Stands in for the caps remove of a bundle attachment: the members, the bsdb entry, the
    // owner record.
    static void detach(uint32_t ifh)
    {
        if_qos *owner = find(ifh);
        if (!owner)
            return;
        uint32_t kind = ifh == BUNDLE ? BSDB_KIND_BUNDLE_MAIN : BSDB_KIND_BUNDLE_SUB;
        bsdb *db = bundle_db(kind, ifh);
        for (uint32_t m : {M0, M1, M2})
            (void)qos_ea_remove_bundle_mbr(ifh, m, 0, EGRESS, 1, 0, nullptr);
        if (db) {
            (void)qos_ea_remove_bsdb_hash_entry_by_if_qos(db, owner);
            if (hash_num_entries(db->hash) == 0)
                bsdb_delete(kind, ifh, EGRESS, 0);
        }
        if_qos *inst = nullptr;
        if (owner->instance_id)
            (void)instance_manager_get_instance_if_qos(owner->instance_id, QOS_UL_ID_PARENT,
                                                       QOS_BASE_UL_ID_NONE, EGRESS, &inst);
        (void)qos_ea_free_client_policy(owner);
        (void)qos_util_remove_if_qos(owner);
        (void)qos_ea_free_policy_mem(owner, inst, 1);
    }
    // Every model and store, the bundle's bsdb records and the policy references.
    plat::json models() const
    {
        plat::json s = snapshot();
        s.erase("pm_output_count");
        s["uidb"].erase("calls"); // the log of calls, not state
        // A port's default queues are made before its first attach is tried and stay with it.
        s["tm"].erase("default_queues");
        for (auto [kind, ifh] :
             {std::pair{BSDB_KIND_BUNDLE_MAIN, BUNDLE}, {BSDB_KIND_BUNDLE_SUB, BSUB1}}) {
            bsdb *db = bundle_db(kind, ifh);
            s["bsdb"].push_back(db ? plat::json{db->type, hash_num_entries(db->hash),
                                                std::vector<uint32_t>(db->mbr_ifh, db->mbr_ifh + 4)}
                                   : plat::json(nullptr));
        }
        for (uint32_t ifh : {BUNDLE, BSUB1, BSUB2})
            s["refs"].push_back(refs(ifh, "two-level"));
        return s;
    }
    // A subscriber line under BSUB1 on M0 and M1 and BSUB1's attach as its parent, as the
    // take-overs below use them.
    struct take_over_case {
        member_list l{{M0, 0}, {M1, 1}};
        qos_ea_init_data_hdr line = line_header();
        qos_ea_init_data_hdr parent = header("two-level", 25, BUNDLE);
        static qos_ea_init_data_hdr line_header()
        {
            qos_ea_init_data_hdr h = header("flat", 65, BSUB1);
            h.parent_intf_type = 25;
            return h;
        }
    };
    // models() with the store sorted: its order changes when a placeholder goes out of it and
    // back.
    plat::json settled() const
    {
        plat::json m = models();
        std::sort(m["store"].begin(), m["store"].end());
        return m;
    }
};

// The members are placed by their ids, not by their order in the list; each is programmed on
// its own NP under the bundle, and the owner record holds the attachment.
TEST_F(BundleAdd, MainInterfaceProgramsEveryMemberInItsSlot)
{
    plat::json before = models();
    member_list l{{M2, 2}, {M0, 0}, {M1, 1}};
    const uint64_t saves = if_qos_saves();
    ASSERT_EQ(attach_bundle(header("two-level"), l), QOS_EA_OK);
    // The owner when made and with its micro-IDB stage, each member once with its last stage.
    EXPECT_EQ(if_qos_saves() - saves, 2u + 3u);

    if_qos *owner = find(BUNDLE);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(val(owner->ul_id), QOS_UL_ID_PARENT);
    EXPECT_EQ(val(owner->bndl), 1u);
    EXPECT_EQ(val(owner->lag_id), BUNDLE_LAG);
    EXPECT_EQ(val(owner->uidb_index), BUNDLE_UIDB);
    EXPECT_EQ(owner->pgm & IF_QOS_PGM_UIDB, IF_QOS_PGM_UIDB);
    EXPECT_NE(val(owner->recid), 0u);
    EXPECT_EQ(val(owner->bundle_bw_programed), 0u);   // not in aggregate bundle mode
    EXPECT_EQ(val(owner->port_shaper_rate), 500000u); // taken from the members
    bsdb *db = bundle_db(BSDB_KIND_BUNDLE_MAIN, BUNDLE);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(val(db->type), BSDB_KIND_BUNDLE_MAIN);
    EXPECT_EQ(hash_num_entries(db->hash), 1u);
    const uint32_t slots[] = {M0, M1, M2};
    for (uint32_t slot = 0; slot < 3; slot++) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(val(db->mbr_ifh[slot]), slots[slot]);
        if_qos *m = find(BUNDLE, slots[slot]);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(val(m->ul_id), slot);
        EXPECT_EQ(val(m->chip), slots[slot] == M1 ? 1u : 0u);
        EXPECT_NE(val(m->recid), 0u);
    }
    EXPECT_EQ(refs(BUNDLE, "two-level"), 1u);
    EXPECT_NE(models()["tm"], before["tm"]);
    EXPECT_EQ(unsaved_changes(), plat::json::array());

    detach(BUNDLE);
    EXPECT_TRUE(same(before, models()));
}

// A lone port shaper's members have no micro-IDB step, the save that ends the other members'
// attach: their checkpoint must still hold each record as it stands when the attach ends.
TEST_F(BundleAdd, PortShaperMembersAreSavedAsTheyStand)
{
    std::string err;
    ASSERT_TRUE(configure_port_shaper_policy(&err)) << err;
    member_list l{{M0, 0}, {M1, 1}};
    ASSERT_EQ(attach_bundle(header("ps"), l), QOS_EA_OK);
    for (uint32_t m : {M0, M1}) {
        if_qos *r = find(BUNDLE, m);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(val(r->port_shaper), 1u);
    }
    // The members only: the owner of a lone port shaper is not saved again after it took the
    // members' results (their shaper rate), as before.
    EXPECT_EQ(unsaved_changes([](const if_qos *r) { return r->ul_ifh != 0; }), plat::json::array());
}

// In aggregate bundle mode the reference is the bundle's interface-manager bandwidth: the owner
// records it and every member is resolved against it.
TEST_F(BundleAdd, AggregateBundleModeGivesTheMembersTheBundleBandwidth)
{
    member_list l{{M0, 0}, {M1, 1}};
    constexpr uint32_t BUNDLE_KBPS = 2000000;
    ASSERT_EQ(attach_bundle(header("two-level"), l, nullptr, BUNDLE_KBPS, 1), QOS_EA_OK);
    EXPECT_EQ(val(find(BUNDLE)->bundle_bw_programed), BUNDLE_KBPS);
    for (uint32_t m : {M0, M1}) {
        if_qos *r = find(BUNDLE, m);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(val(r->bundle_bw_programed), BUNDLE_KBPS);
    }
}

// A bundle bandwidth change re-programs the members through a refresh of their classes, which
// needs each class's scratch record for the while: the members keep none afterwards, as after
// their attach.
TEST_F(BundleAdd, BundleBandwidthChangeLeavesTheMembersNoScratchRecords)
{
    member_list l{{M0, 0}, {M1, 1}};
    ASSERT_EQ(attach_bundle(header("two-level"), l, nullptr, 2000000, 1), QOS_EA_OK);
    auto scratch_records = [](if_qos *r) {
        uint32_t n = 0;
        class_info *arr[QOS_MAX_CLASSES] = {};
        EXPECT_EQ(extract_class_info(&r->class_list, &n, arr), 0u);
        EXPECT_NE(n, 0u);
        uint32_t held = 0;
        for (uint32_t i = 0; i < n; i++)
            held += arr[i]->tmp != nullptr;
        return held;
    };
    for (uint32_t kbps : {3000000u, 2500000u}) {
        SCOPED_TRACE(kbps);
        ASSERT_EQ(qos_ea_handle_bundle_bw_change(BUNDLE, kbps), QOS_EA_OK);
        for (uint32_t m : {M0, M1}) {
            if_qos *r = find(BUNDLE, m);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(val(r->bundle_bw_programed), kbps);
            EXPECT_EQ(scratch_records(r), 0u);
        }
    }
}

// Refusals before anything is made, and a member the owner's NP map leaves out (after a member
// that was programmed): each answers its code, gives the download back and leaves nothing.
TEST_F(BundleAdd, RefusedBundleAttachLeavesNothing)
{
    plat::json card = plat::doc("card");
    for (plat::json &i : card["interfaces"])
        if (i["ifh"] == BUNDLE)
            i["uidb_nps"] = {0}; // M1 sits on NP 1
    plat::doc_save("card", card);
    qos_ea_init_data_hdr shared = header("two-level");
    std::strcpy(shared.instance_name, "inst1");
    struct refusal {
        const char *what;
        qos_ea_init_data_hdr h;
        qos_rc rc;
    } cases[] = {{"shared instance", shared, QOS_EA_ERR_INSTANCE_ON_PORT},
                 {"member outside the NP map", header("two-level"), QOS_EA_ERR_INVALID}};
    member_list l{{M0, 0}, {M1, 1}, {M2, 2}};
    plat::json before = models();
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(attach_bundle(c.h, l), c.rc);
        EXPECT_EQ(find(BUNDLE), nullptr);
        EXPECT_EQ(find(BUNDLE, M0), nullptr);
        EXPECT_TRUE(same(before, models()));
    }
}

// The invariant: every platform call of a bundle attach fails in turn (each n-th call until the
// attach gets through); every model, store and reference is then as before.
TEST_F(BundleAdd, FailedBundleAttachAtAnyCallLeavesEveryModelAsBefore)
{
    member_list l{{M0, 0}, {M1, 1}, {M2, 2}};
    int failures = 0;
    for (const std::string &name : e2e::fault_names()) {
        for (uint32_t nth = 1; nth < 64; nth++) {
            SCOPED_TRACE(name + " call " + std::to_string(nth));
            plat::json before = models();
            // Not a server-down code: those leave the cleanup to the server's return.
            plat::fault_set(name, plat::fault_mode::once, nth, QOS_EA_ERR_NOMEM);
            qos_rc rc = attach_bundle(header("two-level"), l);
            bool reached = !e2e::still_pending(name, nth);
            if (rc == QOS_EA_OK)
                detach(BUNDLE); // the attach tolerated the failure
            else
                failures++;
            ASSERT_TRUE(same(before, models())) << "rc 0x" << std::hex << rc;
            if (!reached)
                break;
        }
    }
    EXPECT_GT(failures, 0);
}

// A member that finds a server down leaves the owner and the members before it for the crash
// handling, and the attach answers the code (not success); the download is given back once.
TEST_F(BundleAdd, ServerDownDuringAMemberAnswersTheCode)
{
    member_list l{{M0, 0}, {M1, 1}, {M2, 2}};
    // The second member's hash entry finds the resource manager down.
    plat::fault_set("rvp_prm_srh_qos_intf_add", plat::fault_mode::once, 2);
    uint32_t refs_before = refs(BUNDLE, "two-level");
    EXPECT_EQ(attach_bundle(header("two-level"), l), QOS_EA_ERR_PRM_DOWN_1);
    if_qos *owner = find(BUNDLE);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->flags & IF_QOS_FLAG_DELETE_DEFERRED, IF_QOS_FLAG_DELETE_DEFERRED);
    EXPECT_NE(find(BUNDLE, M0), nullptr);
    EXPECT_EQ(find(BUNDLE, M2), nullptr);
    EXPECT_EQ(refs(BUNDLE, "two-level"), refs_before);
}

// The first sequence of a dual policy waits for its partner: no member is programmed.
TEST_F(BundleAdd, FirstOfADualPolicyProgramsNoMember)
{
    multi_policy_info mpi{};
    mpi.policy_type = 1;
    mpi.seq_id = 2;
    std::strcpy(mpi.policy_name, "two-level");
    mpi.learned = 1;
    member_list l{{M0, 0}, {M1, 1}};
    plat::json before = models();
    ASSERT_EQ(attach_bundle(header("two-level"), l, &mpi), QOS_EA_OK);
    if_qos *owner = nullptr;
    ASSERT_EQ(qos_util_search_if_qos(BUNDLE, 0, 0, EGRESS, &owner, &mpi), QOS_EA_OK);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->flags & IF_QOS_FLAG_SECOND_PENDING, IF_QOS_FLAG_SECOND_PENDING);
    EXPECT_EQ(owner->pgm & IF_QOS_PGM_UIDB, 0);
    EXPECT_EQ(models()["tm"], before["tm"]);
    plat::json after = models();
    EXPECT_EQ(after["km"], before["km"]);
    bsdb *db = bundle_db(BSDB_KIND_BUNDLE_MAIN, BUNDLE);
    (void)qos_ea_remove_bsdb_hash_entry_by_if_qos(db, owner);
    bsdb_delete(BSDB_KIND_BUNDLE_MAIN, BUNDLE, EGRESS, 0);
    (void)qos_ea_free_client_policy(owner);
    (void)qos_util_remove_if_qos(owner);
    (void)qos_ea_free_policy_mem(owner, nullptr, 1);
}

// A bundle sub-interface has its own bsdb (kind 4) and its members under its handle; the
// parent bundle's policy forbids it unless it only shapes the port. A second add of an attached
// sub-interface changes nothing.
TEST_F(BundleAdd, SubInterfaceBindingRules)
{
    member_list l{{M0, 0}, {M1, 1}};
    plat::json before = models();
    ASSERT_EQ(attach_sub(BSUB1, header("two-level", 25, BUNDLE), l), QOS_EA_OK);
    if_qos *owner = find(BSUB1);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(val(owner->ul_id), QOS_UL_ID_PARENT);
    EXPECT_EQ(val(owner->uidb_index), 0x71u);
    ASSERT_NE(find(BSUB1, M0), nullptr);
    ASSERT_NE(find(BSUB1, M1), nullptr);
    bsdb *db = bundle_db(BSDB_KIND_BUNDLE_SUB, BSUB1);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(val(db->type), BSDB_KIND_BUNDLE_SUB);
    plat::json attached = models();

    EXPECT_EQ(attach_sub(BSUB1, header("two-level", 25, BUNDLE), l), QOS_EA_OK);
    EXPECT_TRUE(same(attached, models()));

    // A policy on the bundle itself now is refused (the sub-interfaces hold policies), and a
    // sub-interface under a bundle policy too.
    EXPECT_EQ(attach_bundle(header("flat"), l), QOS_EA_ERR_BINDING_REFUSED);
    EXPECT_TRUE(same(attached, models()));
    detach(BSUB1);
    EXPECT_TRUE(same(before, models()));
    ASSERT_EQ(attach_bundle(header("flat"), l), QOS_EA_OK);
    plat::json bundle_only = models();
    EXPECT_EQ(attach_sub(BSUB1, header("two-level", 25, BUNDLE), l), QOS_EA_ERR_BINDING_REFUSED);
    EXPECT_TRUE(same(bundle_only, models()));
}

// Two sub-interfaces share an instance; the second one's failed add leaves the instance with its
// one user, and everything else as it was.
TEST_F(BundleAdd, FailedSharedUserLeavesTheInstanceAsItWas)
{
    member_list l{{M0, 0}, {M1, 1}};
    qos_ea_init_data_hdr h = header("two-level", 25, BUNDLE);
    std::strcpy(h.instance_name, "inst1");
    ASSERT_EQ(attach_sub(BSUB1, h, l), QOS_EA_OK);
    if_qos *inst = nullptr;
    ASSERT_EQ(instance_manager_get_instance_if_qos_by_name("inst1", 1, EGRESS, &inst), 0u);
    ASSERT_NE(inst, nullptr);
    uint32_t users = inst->instance_count;
    plat::json one_user = models();

    plat::fault_set("ifh_2_channel_id", plat::fault_mode::once, 2);
    EXPECT_NE(attach_sub(BSUB2, h, l), QOS_EA_OK);
    EXPECT_EQ(find(BSUB2), nullptr);
    EXPECT_EQ(val(inst->instance_count), users);
    EXPECT_TRUE(same(one_user, models()));
}

// A subscriber on a bundle sub-interface without a policy gets a placeholder parent, entered in
// the bsdb; all members use the subscriber's micro-IDB index. A failed add takes it away again.
TEST_F(BundleAdd, SubscriberOnABundleSubInterface)
{
    member_list l{{M0, 0}, {M1, 1}};
    qos_ea_init_data_hdr h = header("flat", 37, BSUB1);
    h.parent_intf_type = 25;
    const subscriber_info placed = subscriber_line(37);
    plat::json before = models();

    subscriber_info failing = placed;
    plat::fault_set("ifh_2_channel_id", plat::fault_mode::once, 2);
    EXPECT_NE(attach_subscriber(h, l, &failing), QOS_EA_OK);
    plat::fault_clear_all();
    EXPECT_EQ(find(SUBSCRIBER), nullptr);
    EXPECT_EQ(find(BSUB1), nullptr); // no placeholder left
    EXPECT_TRUE(same(before, models()));

    subscriber_info sub = placed;
    ASSERT_EQ(attach_subscriber(h, l, &sub), QOS_EA_OK);
    if_qos *parent = find(BSUB1);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->flags & IF_QOS_FLAG_DUMMY_PARENT, IF_QOS_FLAG_DUMMY_PARENT);
    for (uint32_t m : {M0, M1}) {
        if_qos *r = find(SUBSCRIBER, m);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(val(r->uidb_index), 0x95u);
    }
    bsdb *db = bundle_db(BSDB_KIND_BUNDLE_SUB, BSUB1);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(hash_num_entries(db->hash), 1u);
    // The subscriber and its placeholder go (the removal road is not under test here).
    if_qos *owner = find(SUBSCRIBER);
    for (uint32_t m : {M0, M1})
        (void)qos_ea_remove_bundle_mbr(SUBSCRIBER, m, 0, EGRESS, 1, 0, nullptr);
    (void)qos_ea_remove_bsdb_hash_entry_by_if_qos(db, parent);
    bsdb_delete(BSDB_KIND_BUNDLE_SUB, BSUB1, EGRESS, 0);
    remove_from_subscriber_hash(owner, &sub, 1);
    (void)qos_ea_free_client_policy(owner);
    (void)qos_util_remove_if_qos(owner);
    (void)qos_ea_free_policy_mem(owner, nullptr, 1);
    EXPECT_EQ(find(BSUB1), nullptr);
}

// In the interface manager's replay a subscriber parent attached after its line takes the line's
// placeholder over. Each platform call of that attach failing in turn must give the placeholder
// back whole (same record, its line, its bsdb entry, no deletion pending) and leave every model as
// before.
TEST_F(BundleAdd, FailedTakeOverOfAPlaceholderParentGivesItBack)
{
    member_list l{{M0, 0}, {M1, 1}};
    qos_ea_init_data_hdr line = header("flat", 65, BSUB1);
    line.parent_intf_type = 25;
    const subscriber_info placed = subscriber_line(65);
    const plat::json empty = models();
    // The agent is in sync with every server up while a line is removed: not deferred.
    agent_test::scoped_global<int32_t> prm(prm_up, 1), uidb(uidb_up, 1), np(np_up, 1);
    const uint32_t state = qos_ea_get_state();
    subscriber_info sub = placed;
    if_qos *placeholder = nullptr;
    plat::json before;
    auto make_placeholder = [&] {
        qos_ea_set_state(QOS_EA_ST_IM_REPLAY);
        sub = placed;
        ASSERT_EQ(attach_subscriber(line, l, &sub), QOS_EA_OK);
        placeholder = find(BSUB1);
        ASSERT_NE(placeholder, nullptr);
        ASSERT_TRUE(placeholder->flags & IF_QOS_FLAG_DUMMY_PARENT);
        before = models();
    };
    // Taken over: its programming goes and the record is a placeholder again.
    auto remove_parent = [&] {
        ASSERT_EQ(find(BSUB1), placeholder);
        for (uint32_t m : {M0, M1})
            (void)qos_ea_remove_bundle_mbr(BSUB1, m, 0, EGRESS, 1, 0, nullptr);
        EXPECT_EQ(qos_ea_free_client_policy(placeholder), QOS_EA_OK);
        EXPECT_EQ(qos_util_remove_if_qos(placeholder), QOS_EA_OK);
        attach_common::give_back_placeholder(placeholder, nullptr);
        before = models();
    };
    ASSERT_NO_FATAL_FAILURE(make_placeholder());
    qos_ea_init_data_hdr parent = header("two-level", 25, BUNDLE);
    int failures = 0;
    // Out of memory at each call in turn (a server found down leaves the members to the crash
    // handling, whose leftovers would outlive this test; the sub-interface test sweeps that road).
    auto sweep = [&](qos_rc code) {
        for (const std::string &name : e2e::fault_names()) {
            for (uint32_t nth = 1; nth < 64; nth++) {
                SCOPED_TRACE(name + " call " + std::to_string(nth));
                plat::fault_set(name, plat::fault_mode::once, nth, code);
                qos_rc rc = attach_sub(BSUB1, parent, l, 1);
                bool reached = !e2e::still_pending(name, nth);
                plat::srv_set_up("prm", true); // a server-down answer marked it down
                plat::srv_set_up("uidb", true);
                (void)qos_ea_defer_remove_code(QOS_EA_DEFER_DELETE);
                if (rc == QOS_EA_OK) {
                    ASSERT_NO_FATAL_FAILURE(remove_parent());
                } else {
                    failures++;
                    ASSERT_EQ(find(BSUB1), placeholder) << "rc 0x" << std::hex << rc;
                    EXPECT_EQ(placeholder->flags &
                                  (IF_QOS_FLAG_DUMMY_PARENT | IF_QOS_FLAG_DELETE_DEFERRED),
                              IF_QOS_FLAG_DUMMY_PARENT);
                    EXPECT_EQ(placeholder->policy_handle, nullptr);
                    ASSERT_NE(placeholder->subscriber_hash, nullptr);
                    EXPECT_EQ(hash_num_entries(placeholder->subscriber_hash), 1u);
                    ASSERT_TRUE(same(before, models())) << "rc 0x" << std::hex << rc;
                    before = models();
                }
                if (HasFailure())
                    return;
                if (!reached)
                    break;
            }
        }
    };
    auto remove_line = [&] {
        qos_ea_set_state(QOS_EA_ST_IN_SYNC);
        EXPECT_EQ(qos_ea_caps_remove(SUBSCRIBER, EGRESS), QOS_EA_OK);
        qos_ea_set_state(state);
    };
    sweep(QOS_EA_ERR_NOMEM);
    EXPECT_GT(failures, 0);
    remove_line();
    EXPECT_EQ(find(BSUB1), nullptr);
    EXPECT_TRUE(same(empty, models()));
}

// A take-over that finds the micro-IDB server down on a member cannot take back what it wrote
// before (the removal calls fail too), and a member's removal taken now stops at the server: the
// server's return, which runs the deferred work, must leave every model as before the take-over,
// the placeholder kept for its line. Found down at each batch and each write of the members in
// turn: at the second member's, the first one's removal at the return cleared the line's words on
// its NP with the parent's, and what the second one wrote stayed.
TEST_F(BundleAdd, TakeOverFailedWithTheMicroIdbServerDownIsUndoneOnItsReturn)
{
    const take_over_case c;
    const member_list &l = c.l;
    const uint32_t state = qos_ea_get_state();
    micro_idb_crash_scope crashes;
    const plat::json empty = settled();
    const subscriber_info placed = subscriber_line(65);
    auto remove_all = [&] {
        qos_ea_set_state(QOS_EA_ST_IN_SYNC);
        EXPECT_EQ(qos_ea_caps_remove(SUBSCRIBER, EGRESS), QOS_EA_OK);
        if (find(BSUB1)) {
            EXPECT_EQ(qos_ea_caps_remove(BSUB1, EGRESS), QOS_EA_OK);
        }
        EXPECT_EQ(find(BSUB1), nullptr);
        EXPECT_TRUE(same(empty, settled()));
    };
    int failed = 0;
    for (const char *call : {"rvp_uidb_set_feature_batch", "rvp_uidb_set_feature"}) {
        for (uint32_t nth = 1; nth < 32 && !HasFailure(); nth++) {
            SCOPED_TRACE(std::string(call) + " call " + std::to_string(nth));
            qos_ea_set_state(QOS_EA_ST_IM_REPLAY);
            prm_up = uidb_up = np_up = 1;
            subscriber_info sub = placed;
            ASSERT_EQ(attach_subscriber(c.line, l, &sub), QOS_EA_OK);
            if_qos *placeholder = find(BSUB1);
            ASSERT_NE(placeholder, nullptr);
            const plat::json before = settled();

            plat::fault_set(call, plat::fault_mode::once, nth);
            qos_rc rc = attach_sub(BSUB1, c.parent, l, 1);
            bool reached = !e2e::still_pending(call, nth);
            if (!reached) {
                EXPECT_EQ(rc, QOS_EA_OK);
                remove_all();
                break;
            }
            failed++;
            EXPECT_EQ(rc, QOS_EA_ERR_UIDB_DOWN);
            EXPECT_FALSE(plat::srv_is_up("uidb"));
            ASSERT_EQ(find(BSUB1), placeholder);
            EXPECT_EQ(placeholder->policy_handle, nullptr);

            plat::srv_set_up("uidb", true);
            prm_up = uidb_up = np_up = 1;
            qos_ea_process_defer_list();
            EXPECT_EQ(qos_ea_get_defer_list_size(), 0u);
            ASSERT_EQ(find(BSUB1), placeholder);
            EXPECT_EQ(sub.parent_if_qos, placeholder);
            EXPECT_TRUE(same(before, settled()));
            remove_all();
        }
    }
    EXPECT_GE(failed, 4);
    qos_ea_set_state(state);
}

// A take-over tried again before the return of the server that failed the first one finds that
// one's members waiting for their deferred deletion: it is asked to wait (QOS_RC_AGAIN) and
// changes nothing, the download given back; once the return has run it takes the placeholder
// over.
TEST_F(BundleAdd, ATakeOverTriedAgainBeforeTheServerReturnsIsAskedToWait)
{
    const take_over_case c;
    const member_list &l = c.l;
    const qos_ea_init_data_hdr &parent = c.parent;
    const uint32_t state = qos_ea_get_state();
    micro_idb_crash_scope crashes;
    qos_ea_set_state(QOS_EA_ST_IM_REPLAY);
    subscriber_info sub = subscriber_line(65);
    ASSERT_EQ(attach_subscriber(c.line, l, &sub), QOS_EA_OK);
    if_qos *placeholder = find(BSUB1);
    ASSERT_NE(placeholder, nullptr);
    const plat::json before = settled();
    plat::fault_set("rvp_uidb_set_feature_batch", plat::fault_mode::once);
    EXPECT_EQ(attach_sub(BSUB1, parent, l, 1), QOS_EA_ERR_UIDB_DOWN);
    plat::fault_clear_all();
    ASSERT_NE(find(BSUB1, M0), nullptr); // left to its deferred deletion

    for (bool server_back : {false, true}) {
        SCOPED_TRACE(server_back ? "the server back, the list not run" : "the server down");
        if (server_back) {
            plat::srv_set_up("uidb", true);
            prm_up = uidb_up = np_up = 1;
        }
        const plat::json left = settled();
        EXPECT_EQ(attach_sub(BSUB1, parent, l, 1), QOS_RC_AGAIN);
        EXPECT_EQ(find(BSUB1), placeholder);
        EXPECT_TRUE(same(left, settled()));
    }
    qos_ea_process_defer_list();
    EXPECT_TRUE(same(before, settled()));
    ASSERT_EQ(attach_sub(BSUB1, parent, l, 1), QOS_EA_OK);
    EXPECT_EQ(find(BSUB1), placeholder);
    EXPECT_NE(placeholder->policy_handle, nullptr);
    EXPECT_NE(find(BSUB1, M1), nullptr);

    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    EXPECT_EQ(qos_ea_caps_remove(SUBSCRIBER, EGRESS), QOS_EA_OK);
    EXPECT_EQ(qos_ea_caps_remove(BSUB1, EGRESS), QOS_EA_OK);
    qos_ea_set_state(state);
}

// A subscriber line on a bundle sub-interface that the platform does not mark virtual: its caps
// remove takes the road its caps add took (by the platform's kind of the line) and leaves nothing.
TEST_F(BundleAdd, SubscriberLineNotMarkedVirtualIsRemovedWhole)
{
    member_list l{{M0, 0}, {M1, 1}};
    qos_ea_init_data_hdr h = header("flat", 65, BSUB1);
    h.parent_intf_type = 25;
    subscriber_info sub = subscriber_line(65);
    plat::json before = models();
    ASSERT_EQ(attach_subscriber(h, l, &sub), QOS_EA_OK);
    ASSERT_NE(find(SUBSCRIBER, M0), nullptr);

    // The agent is in sync with every server up: the removal is not deferred.
    agent_test::scoped_global<int32_t> prm(prm_up, 1), uidb(uidb_up, 1), np(np_up, 1);
    const uint32_t state = qos_ea_get_state();
    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    EXPECT_EQ(qos_ea_caps_remove(SUBSCRIBER, EGRESS), QOS_EA_OK);
    qos_ea_set_state(state);
    for (uint32_t m : {0u, M0, M1})
        EXPECT_EQ(find(SUBSCRIBER, m), nullptr) << std::hex << m;
    EXPECT_EQ(find(BSUB1), nullptr); // the placeholder parent went with its last subscriber
    EXPECT_EQ(refs(SUBSCRIBER, "flat"), 0u);
    EXPECT_TRUE(same(before, models()));
}

// A satellite member reached over an ICL bundle is programmed once per base link, each record
// under the member with the base link's position as its base id; a failed base link takes the
// members and the satellite base information back.
TEST_F(BundleAdd, SatelliteMemberOverAnIclBundleGetsARecordPerBaseLink)
{
    constexpr uint32_t SAT = 0x5400;
    const uint32_t bases[] = {0x5500, 0x5600};
    plat::json card = plat::doc("card");
    card["interfaces"].push_back(sat_red_icl_port(SAT, BUNDLE));
    for (uint32_t k = 0; k < 2; k++)
        card["interfaces"].push_back(member(bases[k], k, 8 + k));
    plat::doc_save("card", card);
    for (uint32_t b : bases)
        (void)qos_ea_get_port_default_queues(b, 0, EGRESS);
    member_list l{{M0, 0}, {SAT, 1}};
    std::vector<uint32_t> base_list(bases, bases + 2);
    im_sat_base_info base_info[2] = {};
    base_info[1].base_count = 2;
    base_info[1].base_ifh_array = base_list.data();
    l.rec.latest.base_info = base_info;
    plat::json before = models();
    auto sat_info = [&] {
        sat_base_info *info = nullptr;
        (void)qos_util_search_sat_base_info(SAT, EGRESS, &info);
        return info;
    };

    // The second base link fails: everything goes.
    plat::fault_set("tsr_hal_wrapper_config_policy_in_tm", plat::fault_mode::once, 3,
                    QOS_EA_ERR_NOMEM);
    EXPECT_NE(attach_bundle(header("flat"), l), QOS_EA_OK);
    plat::fault_clear_all();
    EXPECT_EQ(find(BUNDLE), nullptr);
    EXPECT_EQ(sat_info(), nullptr);
    EXPECT_TRUE(same(before, models()));

    ASSERT_EQ(attach_bundle(header("flat"), l), QOS_EA_OK);
    for (uint32_t k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        if_qos *r = nullptr;
        ASSERT_EQ(qos_util_search_if_qos(BUNDLE, SAT, bases[k], EGRESS, &r, nullptr), QOS_EA_OK);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(val(r->ul_id), 1u);
        EXPECT_EQ(val(r->base_ul_id), k);
        EXPECT_EQ(r->intf_flags & IF_QOS_INTF_BASE_GIVEN, IF_QOS_INTF_BASE_GIVEN);
    }
    sat_base_info *info = sat_info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(val(info->base_count), 2u);
    for (uint32_t b : bases)
        (void)qos_ea_remove_bundle_mbr(BUNDLE, SAT, b, EGRESS, 1, 0, nullptr);
    (void)qos_util_remove_sat_base_info(info);
    std::free(info);
    detach(BUNDLE);
    EXPECT_TRUE(same(before, models()));
}

} // namespace
} // namespace attach_test
