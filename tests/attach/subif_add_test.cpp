// Caps add of a sub-interface: the binding rules against the main interface's policy, the port
// record, the refusals that come before anything is made, and the undo of a failed add.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_caps_remove.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_port_shaper.h"
#include "agent/attach/qos_ea_subif.h"
#include "agent/changes/qos_ea_ancp.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "agent/process/qos_ea_defer_work.h"
#include "agent/stores/bng.h"
#include "agent/stores/port_bw.h"
#include "platform/evm/evm.h"
#include "platform/im/imc_attr.h"
#include "platform/uidb/srv_notify.h"
#include "tests/attach/policy_fixture.h"
#include "tests/support/fault_sweep.h"

namespace attach_test
{
bool fail_ancp_update = false; // makes the ANCP update below fail
}

// The ANCP update of change handling, failing on demand: the attach must then take back the
// policy it has programmed.
qos_rc qos_ea_notify_update_ancp(if_qos *rec, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                 qos_ea_defer_params)
{
    if (attach_test::fail_ancp_update)
        return QOS_EA_ERR_INVALID;
    return rec ? QOS_EA_OK : QOS_EA_ERR_INVALID;
}

qos_rc qos_ea_notify_update_ancp_at_attach(if_qos *rec, uint32_t kbps, uint32_t walk_flags,
                                           qos_ea_defer_params bng,
                                           const qos_ea_attach_resolution &)
{
    return qos_ea_notify_update_ancp(rec, kbps, 0, walk_flags, 0, 0, bng);
}

namespace attach_test
{
namespace
{

constexpr uint32_t SUB1 = 0x3001;
constexpr uint32_t SUB2 = 0x3002;
constexpr uint32_t SUBSCRIBER = 0x7000; // a subscriber line under SUB1
constexpr uint16_t SUB_UIDB = 0x51;
constexpr uint32_t REF_KBPS = 1000000;

// A sub-interface attach of `phd` (downloaded for `t`) as the dispatcher hands it.
qos_ea_attach_req subif_request(uint32_t ifh, const qos_ea_init_data_hdr &h, const qos_target &t,
                                const void *phd)
{
    return {.ifh = ifh,
            .dir = EGRESS,
            .is_subif = 1,
            .policy_handle = const_cast<void *>(phd),
            .init_data = &h,
            .intf_kbps = REF_KBPS,
            .target = &t};
}

class SubifCard : public AttachCard
{
  protected:
    void SetUp() override
    {
        AttachCard::SetUp();
        plat::json main = {{"ifh", MAIN_IFH},
                           {"pm_type", TSR_PM_MAPPED_IFT_MAIN},
                           {"port", (1u << 16) | 3u},
                           {"bandwidth_kbps", REF_KBPS}};
        plat::json card = {{"nps", 2}, {"interfaces", {main, sub(SUB1, 0), sub(SUB2, 1)}}};
        plat::doc_save("card", card);
        ASSERT_EQ(plcy_tgt_hash_create(&mark_n_sweep_db), QOS_EA_OK);
        ASSERT_NO_FATAL_FAILURE(connect_uidb("/dev/subif_add_test"));
    }
    void TearDown() override
    {
        plcy_tgt_hash_delete(mark_n_sweep_db);
        mark_n_sweep_db = nullptr;
        disconnect_uidb();
        AttachCard::TearDown();
    }
    // A main-interface record that was stored but never programmed leaves again.
    static void drop_main(if_qos *r)
    {
        EXPECT_EQ(qos_ea_free_client_policy(r), QOS_EA_OK);
        EXPECT_EQ(qos_util_remove_if_qos(r), QOS_EA_OK);
        EXPECT_EQ(qos_ea_free_policy_mem(r, nullptr, 1), QOS_EA_OK);
    }
    static plat::json sub(uint32_t ifh, uint16_t n)
    {
        return {{"ifh", ifh},
                {"pm_type", TSR_PM_MAPPED_IFT_SUB},
                {"port", (1u << 16) | 3u},
                {"channel_id", 1},
                {"parent_ifh", MAIN_IFH},
                {"uidb_index_in", SUB_UIDB + n},
                {"uidb_index_out", SUB_UIDB + n}};
    }
    static qos_ea_init_data_hdr header(const char *policy, uint32_t parent = MAIN_IFH)
    {
        qos_ea_init_data_hdr h{};
        h.parent_ifhandle = parent;
        h.intf_type = 25;
        std::strncpy(h.policy_name, policy, sizeof h.policy_name - 1);
        return h;
    }
    // Downloads `h`'s policy for (ifh, egress) and attaches it as the dispatcher does.
    static qos_rc attach_sub(uint32_t ifh, const qos_ea_init_data_hdr &h,
                             uint8_t subscriber_parent = 0)
    {
        // As the dispatcher does before every add: the port's default queues.
        (void)qos_ea_get_port_default_queues(ifh, 0, EGRESS);
        qos_target t = target_of(ifh, EGRESS);
        char err[256] = {};
        const void *phd = nullptr;
        if (qos_client_get_policy(h.policy_name, &t, 0, err, &phd) != 0)
            return QOS_RC_NOT_FOUND;
        qos_ea_attach_req r = subif_request(ifh, h, t, phd);
        r.subscriber_parent = subscriber_parent;
        return caps_add_subint(r);
    }
    // Puts the subscriber line 0x7000 under SUB1, on SUB1's port, on the card.
    static void put_line_on_card()
    {
        plat::json card = plat::doc("card");
        card["interfaces"].push_back({{"ifh", SUBSCRIBER},
                                      {"pm_type", TSR_PM_MAPPED_IFT_SUBSCRIBER},
                                      {"im_type", IMC_IFT_SUBSCRIBER_A},
                                      {"port", (1u << 16) | 3u},
                                      {"bandwidth_kbps", REF_KBPS},
                                      {"parent_ifh", SUB1}});
        card["subscribers"] = {{{"ifh", SUBSCRIBER},
                                {"np", 1},
                                {"subslot", 1},
                                {"port", 3},
                                {"main_ifh", MAIN_IFH},
                                {"parent_ifh", SUB1},
                                {"uidb_in", 0x90},
                                {"uidb_out", 0x90}}};
        plat::doc_save("card", card);
    }
    static qos_ea_init_data_hdr line_header(const char *policy)
    {
        qos_ea_init_data_hdr h = header(policy, SUB1);
        h.parent_intf_type = 25;
        h.intf_type = IMC_IFT_SUBSCRIBER_A;
        return h;
    }
    // The line on the card, and its record as the dispatcher builds it, with `ref_bw`.
    static subscriber_info subscriber_line(uint32_t ref_bw)
    {
        put_line_on_card();
        qos_ea_init_data_hdr h = line_header("flat");
        subscriber_info sub{};
        EXPECT_EQ(qos_ea_get_subscriber_info(SUBSCRIBER, &h, EGRESS, &sub), QOS_EA_OK);
        sub.ref_bw = ref_bw;
        return sub;
    }
    // Downloads `policy` for the line and attaches it as the dispatcher does.
    static qos_rc attach_subscriber(const char *policy, subscriber_info *sub)
    {
        qos_ea_init_data_hdr h = line_header(policy);
        (void)qos_ea_get_port_default_queues(SUBSCRIBER, 0, EGRESS);
        qos_target t = target_of(SUBSCRIBER, EGRESS);
        char err[256] = {};
        const void *phd = nullptr;
        if (qos_client_get_policy(h.policy_name, &t, 0, err, &phd) != 0)
            return QOS_RC_NOT_FOUND;
        qos_ea_attach_req r = subif_request(SUBSCRIBER, h, t, phd);
        r.is_subif = 0;
        r.sub = sub;
        return caps_add_subint(r);
    }
    static if_qos *find(uint32_t ifh)
    {
        if_qos *r = nullptr;
        (void)qos_util_search_if_qos(ifh, 0, 0, EGRESS, &r, nullptr);
        return r;
    }
    static uint32_t refs(uint32_t ifh, const char *policy)
    {
        qos_target t = target_of(ifh, EGRESS);
        return qos_client_policy_ref_count(policy, &t);
    }
    static bsdb *port_record(uint32_t ifh)
    {
        bsdb *db = nullptr;
        (void)bsdb_search(BSDB_KIND_PORT_SUB, ifh, EGRESS, &db, 0);
        return db;
    }
    // Takes an attached sub-interface away again: micro-IDB, port record, hardware, store, and
    // (unless the crash handling gave it back already) the reference.
    static void remove_sub(if_qos *r, bool reference_held = true)
    {
        ASSERT_NE(r, nullptr);
        if (r->pgm & IF_QOS_PGM_UIDB) {
            EXPECT_EQ(qos_ea_program_uidb_remove_internal(r), QOS_EA_OK);
        }
        bsdb *db = port_record(r->ifh);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(qos_ea_remove_bsdb_hash_entry_by_if_qos(db, r), QOS_EA_OK);
        if (hash_num_entries(db->hash) == 0)
            bsdb_delete(BSDB_KIND_PORT_SUB, r->ifh, EGRESS, 0);
        if (reference_held) {
            EXPECT_EQ(undo(r), QOS_EA_OK);
            return;
        }
        (void)qos_util_remove_if_qos(r);
        (void)qos_ea_remove_hw_config(r, nullptr, nullptr);
        (void)qos_ea_free_policy_mem(r, nullptr, 1);
    }
    static plat::json settled(plat::json j)
    {
        j.erase("pm_output_count"); // given back by the removal routine of the interface kind
        j["uidb"].erase("calls");   // the log of calls, not state
        return j;
    }
    // A placeholder given back is stored again at the end of the store's list.
    plat::json sorted_state()
    {
        plat::json j = settled(snapshot());
        std::sort(j["store"].begin(), j["store"].end());
        return j;
    }
};

// A sub-interface without a main-interface policy is resolved against the reference bandwidth,
// stored as a sub-interface record, entered in its port record, programmed with its micro-IDB
// features, and holds the one downloaded reference; its removal leaves every model as before.
// Its record is saved once, whole, with its last stage.
TEST_F(SubifCard, AttachedSubinterfaceIsProgrammedAndEnteredInItsPortRecord)
{
    plat::json before = settled(snapshot());
    const uint64_t saves = if_qos_saves();
    ASSERT_EQ(attach_sub(SUB1, header("two-level")), QOS_EA_OK);
    EXPECT_EQ(if_qos_saves() - saves, 1u);
    if_qos *r = find(SUB1);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->recid, 0u);
    EXPECT_EQ(unsaved_changes(), plat::json::array());
    EXPECT_EQ(val(r->intf_kbps_configured), REF_KBPS);
    EXPECT_EQ(val(r->uidb_index), SUB_UIDB);
    EXPECT_EQ(val(r->inheritance_level), QOS_INHERIT_L2);
    EXPECT_EQ(val(r->num_classes), 8u);
    EXPECT_NE(val(r->depth0_shaper_value), 0u);
    EXPECT_EQ(refs(SUB1, "two-level"), 1u);
    bsdb *db = port_record(SUB1);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(hash_num_entries(db->hash), 1u);
    EXPECT_NE(settled(snapshot())["tm"], before["tm"]);
    EXPECT_NE(settled(snapshot())["uidb"], before["uidb"]);

    remove_sub(r);
    EXPECT_EQ(settled(snapshot()), before);
}

// The main interface's policy in the same direction decides: a plain policy refuses the
// sub-interface (nothing made, reference released); a port shaper lets it in, resolved against
// the shaper's rate.
TEST_F(SubifCard, MainInterfacePolicyDecidesTheBinding)
{
    constexpr uint32_t SHAPER_KBPS = 600000;
    qos_util_set_port_shaper(1, 0, 3, 0, SHAPER_KBPS, EGRESS);
    for (bool port_shaper : {false, true}) {
        SCOPED_TRACE(port_shaper ? "port shaper" : "plain policy");
        if_qos *main = stored_record("flat", [&](if_qos *r) { r->port_shaper = port_shaper; });
        ASSERT_NE(main, nullptr);
        plat::json before = settled(snapshot());

        qos_rc rc = attach_sub(SUB1, header("two-level"));
        if (!port_shaper) {
            EXPECT_EQ(rc, QOS_EA_ERR_BINDING_REFUSED);
            EXPECT_EQ(find(SUB1), nullptr);
            EXPECT_EQ(refs(SUB1, "two-level"), 0u);
            EXPECT_EQ(settled(snapshot()), before);
        } else {
            ASSERT_EQ(rc, QOS_EA_OK);
            if_qos *r = find(SUB1);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(val(r->intf_kbps_configured), SHAPER_KBPS);
            EXPECT_EQ(val(r->port_shaper_rate), SHAPER_KBPS);
            remove_sub(r);
            EXPECT_EQ(settled(snapshot()), before);
        }
        drop_main(main);
    }
}

// Refusals before anything is made answer their code, make nothing and give the downloaded
// reference back (a parent whose policy kind cannot be looked up no longer answers success).
TEST_F(SubifCard, EarlyRefusalsMakeNothingAndReleaseTheReference)
{
    plat::json before = settled(snapshot());
    qos_ea_init_data_hdr shared = header("two-level");
    std::strcpy(shared.instance_name, "inst1");
    struct refusal {
        const char *what;
        qos_ea_init_data_hdr h;
        uint8_t subscriber_parent;
        qos_rc rc;
    } cases[] = {
        {"shared instance on a subscriber parent", shared, 1, QOS_EA_ERR_SPI_ON_SUBSCRIBER_PARENT},
        {"parent lookup fails", header("two-level", 0x3999), 0, QOS_EA_ERR_INVALID},
    };
    // A channel the card's two network processors do not have is never programmed.
    plat::json card = plat::doc("card");
    card["interfaces"][1]["channel_id"] = 2;
    plat::doc_save("card", card);
    EXPECT_EQ(attach_sub(SUB1, header("two-level")), QOS_EA_ERR_INVALID);
    card["interfaces"][1]["channel_id"] = 1;
    plat::doc_save("card", card);
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(attach_sub(SUB1, c.h, c.subscriber_parent), c.rc);
        EXPECT_EQ(find(SUB1), nullptr);
        EXPECT_EQ(refs(SUB1, "two-level"), 0u);
        EXPECT_EQ(settled(snapshot()), before);
    }
    // Argument errors: no header; a sub-interface flag together with a subscriber record.
    qos_ea_init_data_hdr h = header("two-level");
    subscriber_info sub{};
    const qos_ea_attach_req bad[] = {
        {.ifh = SUB1, .dir = EGRESS, .is_subif = 1, .intf_kbps = REF_KBPS},
        {.ifh = SUB1,
         .dir = EGRESS,
         .is_subif = 1,
         .init_data = &h,
         .intf_kbps = REF_KBPS,
         .sub = &sub},
        {.ifh = SUB1, .dir = EGRESS, .init_data = &h, .intf_kbps = REF_KBPS},
    };
    for (const qos_ea_attach_req &r : bad)
        EXPECT_EQ(caps_add_subint(r), QOS_EA_ERR_INVALID);
}

// Two sub-interfaces of one port share nothing but the port: each has its own port record entry
// and the first one's removal leaves the second programmed.
TEST_F(SubifCard, SecondSubinterfaceKeepsItsOwnRecord)
{
    plat::json before = settled(snapshot());
    ASSERT_EQ(attach_sub(SUB1, header("two-level")), QOS_EA_OK);
    ASSERT_EQ(attach_sub(SUB2, header("flat")), QOS_EA_OK);
    if_qos *r1 = find(SUB1);
    if_qos *r2 = find(SUB2);
    ASSERT_NE(r1, nullptr);
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(val(r2->uidb_index), SUB_UIDB + 1);
    remove_sub(r1);
    EXPECT_EQ(find(SUB2), r2);
    EXPECT_EQ(refs(SUB2, "flat"), 1u);
    remove_sub(r2);
    EXPECT_EQ(settled(snapshot()), before);
}

// When the main interface defines service fragments, a sub-interface policy that refers to none
// is refused after programming, and everything it programmed is taken back.
TEST_F(SubifCard, PolicyReferringNoFragmentUnderFragmentsIsUndone)
{
    if_qos *main = stored_record("sf-def", [](if_qos *r) { r->sfrag_info = 2; });
    ASSERT_NE(main, nullptr);
    plat::json before = settled(snapshot());
    EXPECT_EQ(attach_sub(SUB1, header("two-level")), QOS_EA_ERR_SFRAG_NOT_REFERRED);
    EXPECT_EQ(find(SUB1), nullptr);
    EXPECT_EQ(refs(SUB1, "two-level"), 0u);
    EXPECT_EQ(settled(snapshot()), before);
    drop_main(main);
}

// Sub-interfaces of one main interface that name the same instance share its class tree: the
// second programs no classes of its own. The name under another main interface, or with another
// policy, is refused and leaves the first user as it was.
TEST_F(SubifCard, SharedInstanceIsSharedUnderOneMainInterfaceOnly)
{
    ASSERT_EQ(qos_ea_instance_manager_init(), 0u);
    qos_ea_init_data_hdr h = header("two-level");
    std::strcpy(h.instance_name, "inst1");
    ASSERT_EQ(attach_sub(SUB1, h), QOS_EA_OK);
    if_qos *r1 = find(SUB1);
    ASSERT_NE(r1, nullptr);
    ASSERT_NE(val(r1->instance_id), 0u);
    if_qos *inst = nullptr;
    ASSERT_EQ(instance_manager_get_instance_if_qos_by_name("inst1", 0, EGRESS, &inst), 0u);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(val(inst->ifh), MAIN_IFH);
    EXPECT_EQ(val(inst->num_classes), 8u);
    plat::json one_user = settled(snapshot());

    qos_ea_init_data_hdr other_main = h;
    other_main.parent_ifhandle = SUB2; // not the instance's main interface
    qos_ea_init_data_hdr other_policy = h;
    std::strcpy(other_policy.policy_name, "flat");
    struct refusal {
        const char *what;
        qos_ea_init_data_hdr h;
        qos_rc rc;
    } cases[] = {{"another main interface", other_main, QOS_EA_ERR_SPI_PARENT_CONFLICT},
                 {"another policy", other_policy, QOS_EA_ERR_SPI_POLICY_MISMATCH}};
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(attach_sub(SUB2, c.h), c.rc);
        EXPECT_EQ(find(SUB2), nullptr);
        EXPECT_EQ(refs(SUB2, c.h.policy_name), 0u);
        EXPECT_EQ(settled(snapshot()), one_user);
    }

    uint32_t tm_nodes = uint32_t(one_user["tm"]["tm_keys"].size());
    ASSERT_EQ(attach_sub(SUB2, h), QOS_EA_OK);
    if_qos *r2 = find(SUB2);
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(val(r2->instance_id), val(r1->instance_id));
    EXPECT_EQ(uint32_t(settled(snapshot())["tm"]["tm_keys"].size()), tm_nodes);

    // Both users and the instance go (the removal of shared users is not under test here).
    for (if_qos *r : {r2, r1}) {
        (void)qos_ea_program_uidb_remove_internal(r);
        (void)qos_ea_remove_bsdb_hash_entry_by_if_qos(port_record(r->ifh), r);
        bsdb_delete(BSDB_KIND_PORT_SUB, r->ifh, EGRESS, 0);
        (void)qos_ea_free_client_policy(r);
        (void)qos_util_remove_if_qos(r);
        (void)qos_ea_remove_hw_config(r, inst, nullptr);
        if (r == r1) // the last user's release frees the instance record
            (void)qos_util_remove_if_qos(inst);
        (void)qos_ea_free_policy_mem(r, inst, 1);
    }
    EXPECT_EQ(settled(snapshot())["store"], plat::json::array());
    qos_ea_instance_manager_destroy();
}

// A subscriber whose parent has no policy gets a placeholder parent; when its own add then fails
// before it is stored (here the policy does not fit the subscriber's reference bandwidth), the
// placeholder goes again instead of staying without subscribers, and the reference is released.
TEST_F(SubifCard, FailedSubscriberAddLeavesNoPlaceholderParent)
{
    plat::json before = settled(snapshot());
    subscriber_info sub = subscriber_line(100000); // below the policy's 500 Mbit/s shaper
    qos_rc rc = attach_subscriber("two-level", &sub);
    EXPECT_EQ(rc, 0x4fe92c00u);     // shape above the parent's rate
    EXPECT_EQ(find(SUB1), nullptr); // no placeholder left behind
    EXPECT_EQ(sub.parent_if_qos, nullptr);
    EXPECT_EQ(refs(SUBSCRIBER, "two-level"), 0u);
    EXPECT_EQ(settled(snapshot()), before);
}

// A line whose VLAN parent holds no policy is attached under a placeholder parent made for it, on
// its parent's port on subslot 1 (a port word cut to the line's 16-bit NP interface number named
// another port, whose default queues the line's results did not find). Its removal, by the road
// its record's kind names, takes the line and the placeholder away and leaves every model, store
// and checkpoint table as at a fresh start.
TEST_F(SubifCard, LineUnderAPlaceholderParentIsRemovedWhole)
{
    plat::json fresh = settled(snapshot());
    subscriber_info sub = subscriber_line(REF_KBPS);
    ASSERT_EQ(attach_subscriber("flat", &sub), QOS_EA_OK);
    if_qos *line = find(SUBSCRIBER);
    ASSERT_NE(line, nullptr);
    if_qos *placeholder = find(SUB1);
    ASSERT_NE(placeholder, nullptr);
    EXPECT_TRUE(placeholder->flags & IF_QOS_FLAG_DUMMY_PARENT);
    EXPECT_EQ(sub.parent_if_qos, placeholder);
    EXPECT_NE(settled(snapshot())["tm"], fresh["tm"]);

    EXPECT_EQ(qos_ea_caps_remove_dispatch(line, SUBSCRIBER, EGRESS, nullptr), QOS_EA_OK);
    EXPECT_EQ(find(SUBSCRIBER), nullptr);
    EXPECT_EQ(find(SUB1), nullptr);
    EXPECT_EQ(refs(SUBSCRIBER, "flat"), 0u);
    EXPECT_EQ(settled(snapshot()), fresh);
}

// In the interface manager's replay a subscriber parent attached after its line takes the line's
// placeholder over. Each platform call of that attach failing in turn must give the placeholder
// back whole (same record, its line, its port-record entry, no deletion pending) and leave every
// model as before; a server found down must not leave the record to the deferred deletion, which
// would free it under its line. The line's removal then leaves a fresh start.
TEST_F(SubifCard, FailedTakeOverOfAPlaceholderParentGivesItBack)
{
    subscriber_info sub{};
    if_qos *placeholder = nullptr;
    size_t port_entries = 0;
    plat::json fresh = settled(snapshot());
    plat::json before;
    auto state = [this] { return sorted_state(); };
    auto make_placeholder = [&] {
        qos_ea_set_state(QOS_EA_ST_IM_REPLAY);
        sub = subscriber_line(REF_KBPS);
        ASSERT_EQ(attach_subscriber("flat", &sub), QOS_EA_OK);
        placeholder = find(SUB1);
        ASSERT_NE(placeholder, nullptr);
        ASSERT_TRUE(placeholder->flags & IF_QOS_FLAG_DUMMY_PARENT);
        bsdb *db = port_record(SUB1);
        port_entries = db ? hash_num_entries(db->hash) : 0;
        before = state();
    };
    ASSERT_NO_FATAL_FAILURE(make_placeholder());
    std::set<std::string> failed_by;
    for (const std::string &name : e2e::fault_names()) {
        for (uint32_t n = 1; n <= 64; n++) {
            std::stringstream what;
            plat::fault_set(name, plat::fault_mode::once, n);
            qos_rc rc = attach_sub(SUB1, header("two-level"), 1);
            bool pending = e2e::still_pending(name, n);
            plat::srv_set_up("prm", true); // a server-down answer marked it down
            plat::srv_set_up("uidb", true);
            what << name << " call " << n << " rc 0x" << std::hex << rc;
            if (rc == QOS_EA_OK) {
                // Taken over: its programming goes and the record is a placeholder again.
                ASSERT_EQ(find(SUB1), placeholder) << what.str();
                if (placeholder->pgm & IF_QOS_PGM_UIDB) {
                    EXPECT_EQ(qos_ea_program_uidb_remove_internal(placeholder), QOS_EA_OK);
                }
                (void)qos_ea_remove_hw_config(placeholder, nullptr, nullptr);
                EXPECT_EQ(qos_ea_free_client_policy(placeholder), QOS_EA_OK);
                EXPECT_EQ(qos_util_remove_if_qos(placeholder), QOS_EA_OK);
                attach_common::give_back_placeholder(placeholder, nullptr);
                before = state();
            } else {
                failed_by.insert(name);
                (void)qos_ea_defer_remove_code(QOS_EA_DEFER_DELETE);
                if_qos *r = find(SUB1);
                EXPECT_EQ(r, placeholder) << what.str();
                if (r == placeholder) {
                    EXPECT_EQ(r->flags & (IF_QOS_FLAG_DUMMY_PARENT | IF_QOS_FLAG_DELETE_DEFERRED),
                              IF_QOS_FLAG_DUMMY_PARENT)
                        << what.str();
                    EXPECT_EQ(r->policy_handle, nullptr) << what.str();
                    ASSERT_NE(r->subscriber_hash, nullptr) << what.str();
                    EXPECT_EQ(hash_num_entries(r->subscriber_hash), 1u) << what.str();
                }
                EXPECT_EQ(sub.parent_if_qos, placeholder) << what.str();
                bsdb *db = port_record(SUB1);
                EXPECT_EQ(db ? hash_num_entries(db->hash) : 0, port_entries) << what.str();
                EXPECT_EQ(refs(SUB1, "two-level"), 0u) << what.str();
                plat::json after = state();
                EXPECT_EQ(after, before) << what.str() << plat::json::diff(before, after);
            }
            if (pending || HasFailure())
                break;
        }
        if (HasFailure())
            break;
    }
    qos_ea_set_state(0);
    for (const char *call : {"tsr_hal_wrapper_config_policy_in_tm", "chkpt_save"})
        EXPECT_TRUE(failed_by.count(call)) << call;
    if_qos *line = find(SUBSCRIBER);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(qos_ea_caps_remove_dispatch(line, SUBSCRIBER, EGRESS, nullptr), QOS_EA_OK);
    EXPECT_EQ(settled(snapshot()), fresh);
}

// A take-over that finds the micro-IDB server down cannot take back the features it wrote before
// (the removal calls fail too). The placeholder it gives back keeps them in its programming, and
// the server's return, which runs the deferred work, takes them away with the placeholder kept
// for its line; found down at its first write, it had written none, and the return leaves none.
TEST_F(SubifCard, TakeOverFailedWithTheMicroIdbServerDownIsUndoneOnItsReturn)
{
    qos_ea_defer_ops ops = qos_ea_defer_default_ops();
    qos_ea_defer_set_ops(&ops);
    plat::fault_set_observer(micro_idb_crashes);
    for (const char *call : {"rvp_uidb_set_feature_batch", "rvp_uidb_set_feature"}) {
        SCOPED_TRACE(call);
        qos_ea_set_state(QOS_EA_ST_IM_REPLAY);
        subscriber_info sub = subscriber_line(REF_KBPS);
        ASSERT_EQ(attach_subscriber("flat", &sub), QOS_EA_OK);
        if_qos *placeholder = find(SUB1);
        ASSERT_NE(placeholder, nullptr);
        plat::json before = sorted_state();

        plat::fault_set(call, plat::fault_mode::once);
        EXPECT_EQ(attach_sub(SUB1, header("two-level"), 1), QOS_EA_ERR_UIDB_DOWN);
        plat::fault_clear_all();
        EXPECT_FALSE(plat::srv_is_up("uidb"));
        EXPECT_EQ(find(SUB1), placeholder);
        EXPECT_EQ(placeholder->policy_handle, nullptr);

        plat::srv_set_up("uidb", true);
        prm_up = uidb_up = np_up = 1;
        qos_ea_process_defer_list();
        EXPECT_EQ(qos_ea_get_defer_list_size(), 0u);
        EXPECT_EQ(find(SUB1), placeholder);
        EXPECT_EQ(sub.parent_if_qos, placeholder);
        plat::json after = sorted_state();
        EXPECT_EQ(after, before) << plat::json::diff(before, after);

        qos_ea_set_state(0);
        if_qos *line = find(SUBSCRIBER);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(qos_ea_caps_remove_dispatch(line, SUBSCRIBER, EGRESS, nullptr), QOS_EA_OK);
        EXPECT_EQ(find(SUB1), nullptr);
    }
    plat::fault_set_observer(nullptr);
    qos_ea_defer_set_ops(nullptr);
}

// The deletions a take-over failed with the micro-IDB server down leaves queued are the failed
// attempt's. While the replay goes on the server comes back (the list waits for the replay's
// end), and the parent is attached again: anew, its line and placeholder gone, or by a take-over
// of the placeholder, its line removed after. The list must then leave that attachment whole.
TEST_F(SubifCard, ANewAttachOutlivesTheDeletionAFailedTakeOverLeftQueued)
{
    qos_ea_defer_ops ops = qos_ea_defer_default_ops();
    qos_ea_defer_set_ops(&ops);
    plat::fault_set_observer(micro_idb_crashes);
    auto remove_line = [] {
        qos_ea_set_state(0);
        if_qos *line = find(SUBSCRIBER);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(qos_ea_caps_remove_dispatch(line, SUBSCRIBER, EGRESS, nullptr), QOS_EA_OK);
    };
    for (bool taken_over : {false, true}) {
        for (const char *call : {"rvp_uidb_set_feature_batch", "rvp_uidb_set_feature"}) {
            SCOPED_TRACE(std::string(call) + (taken_over ? ", taken over" : ", anew"));
            qos_ea_set_state(QOS_EA_ST_IM_REPLAY);
            subscriber_info sub = subscriber_line(REF_KBPS);
            ASSERT_EQ(attach_subscriber("flat", &sub), QOS_EA_OK);
            plat::fault_set(call, plat::fault_mode::once);
            EXPECT_EQ(attach_sub(SUB1, header("two-level"), 1), QOS_EA_ERR_UIDB_DOWN);
            plat::fault_clear_all();
            plat::srv_set_up("uidb", true);
            prm_up = uidb_up = np_up = 1;
            if (!taken_over) {
                ASSERT_NO_FATAL_FAILURE(remove_line());
                ASSERT_EQ(find(SUB1), nullptr);
            }
            ASSERT_EQ(attach_sub(SUB1, header("two-level"), 1), QOS_EA_OK);
            if (taken_over) {
                ASSERT_NO_FATAL_FAILURE(remove_line());
            }
            if_qos *parent = find(SUB1);
            ASSERT_NE(parent, nullptr);
            EXPECT_EQ(parent->flags & IF_QOS_FLAG_DUMMY_PARENT, 0);
            const uint8_t pgm = parent->pgm;
            plat::json attached = sorted_state();

            qos_ea_process_defer_list();
            EXPECT_EQ(qos_ea_get_defer_list_size(), 0u);
            ASSERT_EQ(find(SUB1), parent);
            EXPECT_NE(parent->policy_handle, nullptr);
            EXPECT_EQ(parent->pgm, pgm);
            plat::json after = sorted_state();
            EXPECT_EQ(after, attached) << plat::json::diff(attached, after);
            EXPECT_EQ(qos_ea_caps_remove_dispatch(parent, SUB1, EGRESS, nullptr), QOS_EA_OK);
            EXPECT_EQ(find(SUB1), nullptr);
            if (HasFailure())
                break;
        }
    }
    plat::fault_set_observer(nullptr);
    qos_ea_defer_set_ops(nullptr);
}

// An ICL sub-interface whose policy is only an L1 shaper is programmed as the port's shaper and
// is entered in no port record; a failure of that programming leaves nothing.
TEST_F(SubifCard, IclSubinterfaceWithAnL1ShaperShapesThePort)
{
    constexpr uint32_t ICL_SUB = 0x3003;
    plat::json card = plat::doc("card");
    plat::json icl = sub(ICL_SUB, 2);
    icl["is_icl"] = 1;
    card["interfaces"].push_back(icl);
    plat::doc_save("card", card);
    plat::json cfg = policies();
    cfg["policy_maps"]["l1-shape"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 400 mbps"}}}}}};
    plat::doc_save("config", cfg);
    std::string err;
    ASSERT_TRUE(qc::store_reload(&err)) << err;
    plat::json before = settled(snapshot());

    plat::fault_set("tsr_hal_wrapper_engine_op", plat::fault_mode::once);
    EXPECT_NE(attach_sub(ICL_SUB, header("l1-shape")), QOS_EA_OK);
    plat::fault_clear_all();
    EXPECT_EQ(find(ICL_SUB), nullptr);
    EXPECT_EQ(refs(ICL_SUB, "l1-shape"), 0u);
    EXPECT_EQ(qos_util_get_port_shaper(1, 0, 3, 0, EGRESS), 0u);
    EXPECT_EQ(settled(snapshot()), before);

    ASSERT_EQ(attach_sub(ICL_SUB, header("l1-shape")), QOS_EA_OK);
    if_qos *r = find(ICL_SUB);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(val(r->port_shaper), 0u);
    EXPECT_TRUE(r->intf_flags & IF_QOS_INTF_ICL_L2);
    EXPECT_EQ(val(r->port_shaper_rate), 400000u);
    bsdb *db = port_record(ICL_SUB);
    EXPECT_TRUE(db == nullptr || hash_num_entries(db->hash) == 0);
    EXPECT_EQ(qos_ea_remove_port_shaper(r), QOS_EA_OK);
    EXPECT_EQ(undo(r), QOS_EA_OK);
}

// ---- Satellite sub-interface over a redundant ICL bundle -------------------------------------

constexpr uint32_t SAT_MAIN = 0x6000;
constexpr uint32_t SAT_SUB = 0x6001;
constexpr uint32_t ICL = 0x6100;
constexpr uint32_t ICL_M2 = 0x6200; // member in slot 2, NP 0
constexpr uint32_t ICL_M5 = 0x6300; // member in slot 5, NP 1
constexpr uint16_t SAT_IFTYPE = 89;

class RedundantIcl : public SubifCard
{
  protected:
    void SetUp() override
    {
        SubifCard::SetUp();
        plat::json card = plat::doc("card");
        plat::json sat = {{"satellite", 1},     {"sat_vport", 9},  {"icl_ifh", ICL},
                          {"icl_redundant", 1}, {"icl_lag_id", 4}, {"lag_id", 4}};
        plat::json main = {{"ifh", SAT_MAIN}, {"pm_type", TSR_PM_MAPPED_IFT_MAIN}, {"im_type", 89}};
        main.update(sat);
        plat::json sub = {{"ifh", SAT_SUB},
                          {"pm_type", TSR_PM_MAPPED_IFT_SUB},
                          {"parent_ifh", SAT_MAIN},
                          {"uidb_index_in", 0x61},
                          {"uidb_index_out", 0x61}};
        sub.update(sat);
        card["interfaces"].push_back(main);
        card["interfaces"].push_back(sub);
        for (auto [m, np, port] : {std::tuple{ICL_M2, 0u, 4u}, std::tuple{ICL_M5, 1u, 5u}})
            card["interfaces"].push_back({{"ifh", m},
                                          {"pm_type", TSR_PM_MAPPED_IFT_MAIN},
                                          {"im_type", 0x13},
                                          {"np", np},
                                          {"channel_id", np},
                                          {"port", (np << 16) | port},
                                          {"bandwidth_kbps", 1000000}});
        plat::doc_save("card", card);
        mbrs_[2] = ICL_M2;
        mbrs_[5] = ICL_M5;
    }
    qos_rc attach_sat()
    {
        qos_ea_init_data_hdr h = header("two-level", SAT_MAIN);
        h.parent_intf_type = SAT_IFTYPE;
        qos_target t = target_of(SAT_SUB, EGRESS);
        char err[256] = {};
        const void *phd = nullptr;
        if (qos_client_get_policy(h.policy_name, &t, 0, err, &phd) != 0)
            return QOS_RC_NOT_FOUND;
        qos_ea_attach_req r = subif_request(SAT_SUB, h, t, phd);
        r.members = mbrs_;
        return caps_add_subint(r);
    }
    static if_qos *member_rec(uint32_t m)
    {
        if_qos *r = nullptr;
        (void)qos_util_search_if_qos(SAT_SUB, m, 0, EGRESS, &r, nullptr);
        return r;
    }
    uint32_t mbrs_[64] = {};
};

// Every ICL member port gets a programmed member record under an owner record that programs
// nothing itself; a failure at the second member takes the first one back too, with the port
// record, the owner and the reference.
TEST_F(RedundantIcl, EachIclMemberIsProgrammedAndAFailureTakesAllBack)
{
    // The member ports are up: their default queues exist before any policy comes.
    for (uint32_t m : {ICL_M2, ICL_M5})
        (void)qos_ea_get_port_default_queues(m, 0, EGRESS);
    plat::json before = settled(snapshot());
    ASSERT_EQ(attach_sat(), QOS_EA_OK);
    if_qos *owner = find(SAT_SUB);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(val(owner->ul_id), QOS_UL_ID_PARENT);
    EXPECT_EQ(val(owner->num_classes), 0u);
    EXPECT_TRUE(owner->pgm & IF_QOS_PGM_UIDB);
    if_qos *m2 = member_rec(ICL_M2);
    if_qos *m5 = member_rec(ICL_M5);
    ASSERT_NE(m2, nullptr);
    ASSERT_NE(m5, nullptr);
    EXPECT_EQ(val(m2->ul_id), 2u);
    EXPECT_EQ(val(m5->ul_id), 5u);
    EXPECT_EQ(val(m5->chip), 1u);
    bsdb *db = nullptr;
    ASSERT_EQ(bsdb_search(BSDB_KIND_BUNDLE_SUB, SAT_SUB, EGRESS, &db, 0), 0u);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(val(db->mbr_ifh[2]), ICL_M2);
    EXPECT_EQ(val(db->mbr_ifh[5]), ICL_M5);
    EXPECT_EQ(hash_num_entries(db->hash), 1u);

    // A second add of the same sub-interface finds it in the port record: nothing more is made.
    plat::json programmed = settled(snapshot());
    EXPECT_EQ(attach_sat(), QOS_EA_OK);
    EXPECT_EQ(settled(snapshot()), programmed);
    EXPECT_EQ(refs(SAT_SUB, "two-level"), 1u);

    for (uint32_t m : {ICL_M2, ICL_M5}) {
        EXPECT_EQ(qos_ea_remove_bundle_mbr(SAT_SUB, m, 0, EGRESS, 1, 0, nullptr), QOS_EA_OK);
    }
    ASSERT_EQ(qos_ea_remove_bsdb_hash_entry_by_if_qos(db, owner), QOS_EA_OK);
    bsdb_delete(BSDB_KIND_BUNDLE_SUB, SAT_SUB, EGRESS, 0);
    EXPECT_EQ(undo(owner), QOS_EA_OK);
    EXPECT_EQ(settled(snapshot()), before);

    plat::fault_set("tsr_hal_wrapper_config_policy_in_tm", plat::fault_mode::once, 2);
    EXPECT_NE(attach_sat(), QOS_EA_OK);
    plat::fault_clear_all();
    EXPECT_EQ(find(SAT_SUB), nullptr);
    EXPECT_EQ(member_rec(ICL_M2), nullptr);
    EXPECT_EQ(refs(SAT_SUB, "two-level"), 0u);
    EXPECT_EQ(settled(snapshot()), before);
}

// The port record takes its member slots from the caps record's member list, each member at the
// id its replication record names; an id beyond the 64 slots refuses the add and leaves nothing.
TEST_F(RedundantIcl, MemberSlotsComeFromTheReplicationRecords)
{
    for (uint32_t m : {ICL_M2, ICL_M5})
        (void)qos_ea_get_port_default_queues(m, 0, EGRESS);
    plat::json before = settled(snapshot());
    for (uint64_t second_id : {uint64_t(5), uint64_t(64)}) {
        SCOPED_TRACE(second_id);
        uint32_t handles[2] = {ICL_M2, ICL_M5};
        uint64_t repl[4] = {2, 0, second_id, 0}; // {first word, second word} per member
        im_caps_record caps{};
        caps.latest.count = 2;
        caps.latest.ifh_array = handles;
        caps.latest.repl_data = reinterpret_cast<uint8_t *>(repl);
        std::memset(mbrs_, 0, sizeof mbrs_); // the caps record is the only source
        qos_ea_init_data_hdr h = header("two-level", SAT_MAIN);
        h.parent_intf_type = SAT_IFTYPE;
        qos_target t = target_of(SAT_SUB, EGRESS);
        char err[256] = {};
        const void *phd = nullptr;
        ASSERT_EQ(qos_client_get_policy(h.policy_name, &t, 0, err, &phd), 0);
        qos_ea_attach_req r = subif_request(SAT_SUB, h, t, phd);
        r.im = &caps;
        qos_rc rc = caps_add_subint(r);
        if (second_id >= 64) {
            EXPECT_EQ(rc, QOS_EA_ERR_INVALID);
            EXPECT_EQ(refs(SAT_SUB, "two-level"), 0u);
            EXPECT_EQ(settled(snapshot()), before);
            continue;
        }
        ASSERT_EQ(rc, QOS_EA_OK);
        EXPECT_EQ(val(member_rec(ICL_M5)->ul_id), 5u);
        bsdb *db = nullptr;
        ASSERT_EQ(bsdb_search(BSDB_KIND_BUNDLE_SUB, SAT_SUB, EGRESS, &db, 0), 0u);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(val(db->mbr_ifh[2]), ICL_M2);
        EXPECT_EQ(val(db->mbr_ifh[5]), ICL_M5);
        for (uint32_t m : {ICL_M2, ICL_M5}) {
            EXPECT_EQ(qos_ea_remove_bundle_mbr(SAT_SUB, m, 0, EGRESS, 1, 0, nullptr), QOS_EA_OK);
        }
        if_qos *owner = find(SAT_SUB);
        ASSERT_EQ(qos_ea_remove_bsdb_hash_entry_by_if_qos(db, owner), QOS_EA_OK);
        bsdb_delete(BSDB_KIND_BUNDLE_SUB, SAT_SUB, EGRESS, 0);
        EXPECT_EQ(undo(owner), QOS_EA_OK);
        EXPECT_EQ(settled(snapshot()), before);
    }
}

using e2e::fault_names;

// Each platform call of the sub-interface road fails in turn (the n-th call of each name). A
// failed add leaves every model, checkpoint table and store as it was and holds no reference;
// an add that went through regardless is removed and leaves nothing either.
// A failed ANCP update comes after the policy is programmed: the add takes the hardware back
// with the record and the reference.
TEST_F(SubifCard, FailedAncpUpdateTakesTheProgrammedPolicyBack)
{
    plat::json before = settled(snapshot());
    qos_ea_init_data_hdr h = header("two-level");
    h.qos_bw_kbps = 500000;
    fail_ancp_update = true;
    qos_rc rc = attach_sub(SUB1, h);
    fail_ancp_update = false;
    EXPECT_EQ(rc, QOS_EA_ERR_INVALID);
    EXPECT_EQ(find(SUB1), nullptr);
    EXPECT_EQ(refs(SUB1, "two-level"), 0u);
    plat::json after = settled(snapshot());
    EXPECT_EQ(after, before) << plat::json::diff(before, after);
}

TEST_F(SubifCard, FailureOfEachPlatformCallLeavesEveryModelAsBefore)
{
    std::vector<std::string> names = fault_names();
    ASSERT_GT(names.size(), 50u);
    plat::json before = settled(snapshot());
    std::set<std::string> failed_by;
    for (const std::string &name : names) {
        for (uint32_t n = 1; n <= 64; n++) {
            plat::fault_set(name, plat::fault_mode::once, n);
            qos_rc rc = attach_sub(SUB1, header("two-level"));
            bool pending = false;
            for (uint32_t i = 0; i < n && !pending; i++)
                pending = plat::fault_hit(name);
            plat::fault_clear_all();
            plat::srv_set_up("prm", true); // a server-down answer marked it down
            plat::srv_set_up("uidb", true);
            if (rc == QOS_EA_OK) {
                remove_sub(find(SUB1));
            } else if (rc == QOS_EA_ERR_PRM_DOWN_1 || rc == QOS_EA_ERR_PRM_DOWN_2 ||
                       rc == QOS_EA_ERR_UIDB_DOWN) {
                // A server found down: the record waits for the deferred cleanup with only its
                // reference given back; the cleanup is then what the removal does.
                failed_by.insert(name);
                if_qos *r = find(SUB1);
                ASSERT_NE(r, nullptr) << name;
                EXPECT_TRUE(r->flags & IF_QOS_FLAG_DELETE_DEFERRED) << name;
                EXPECT_EQ(refs(SUB1, "two-level"), 0u) << name;
                EXPECT_EQ(qos_ea_defer_remove_code(QOS_EA_DEFER_DELETE), 1u) << name;
                r->flags &= uint16_t(~IF_QOS_FLAG_DELETE_DEFERRED);
                remove_sub(r, false);
            } else {
                failed_by.insert(name);
                EXPECT_EQ(refs(SUB1, "two-level"), 0u) << name << " call " << n;
            }
            plat::json after = settled(snapshot());
            EXPECT_EQ(after, before) << name << " call " << n << " rc 0x" << std::hex << rc;
            if (after != before)
                before = after; // report each broken step once
            if (pending || HasFailure())
                break;
        }
        if (HasFailure())
            break;
    }
    for (const char *call : {"tsr_hal_wrapper_config_policy_in_tm", "km_compile_policy_map",
                             "chkpt_save", "ifh_2_channel_id"})
        EXPECT_TRUE(failed_by.count(call)) << call;
}

} // namespace
} // namespace attach_test
