// Bundle membership notifications on a card with one bundle (members on NP 0 and NP 1) whose
// main interface and one sub-interface hold the policy "two-level" egress.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_bundle_notify.h"
#include "agent/changes/qos_ea_agg_bundle_mode.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_port_dflt_q.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "agent/process/qos_ea_install.h"
#include "agent/stores/bng.h"
#include "agent/stores/qos_mode_cfg.h"
#include "platform/evm/evm.h"
#include "tests/attach/policy_fixture.h"
#include "tests/support/agent_state.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/scoped_global.h"

namespace attach_test
{
namespace
{

constexpr uint32_t BUNDLE = 0x5000;
constexpr uint32_t SUB = 0x5010;
constexpr uint32_t M0 = 0x5100; // NP 0
constexpr uint32_t M1 = 0x5200; // NP 1
constexpr uint32_t M2 = 0x5300; // NP 0
constexpr uint32_t LAG = 7;

plat::json member(uint32_t ifh, uint32_t np, uint32_t port)
{
    return {{"ifh", ifh},           {"pm_type", TSR_PM_MAPPED_IFT_MAIN},
            {"im_type", 0x13},      {"np", np},
            {"channel_id", np},     {"port", (np << 16) | port},
            {"bundle_ifh", BUNDLE}, {"bandwidth_kbps", 1000000}};
}

plat::json bundle_intf(uint32_t ifh, uint32_t pm_type, uint32_t uidb)
{
    plat::json e = {{"bandwidth_kbps", 4000000},
                    {"ifh", ifh},
                    {"pm_type", pm_type},
                    {"im_type", 3},
                    {"lag_id", LAG},
                    {"uidb_index_in", uidb},
                    {"uidb_index_out", uidb},
                    {"uidb_nps", {0, 1}}};
    if (ifh == SUB) {
        e["parent_ifh"] = BUNDLE;
        e["im_type"] = 25;
    }
    return e;
}

class BundleNotify : public AttachCard
{
  protected:
    void SetUp() override
    {
        AttachCard::SetUp();
        // The stores reach policy, hardware, statistics and change handling through their hooks.
        qos_ea_process_install_ops();
        plat::json cfg = plat::doc("config");
        cfg["policy_maps"]["flat-shaped"] = {
            {"classes",
             {{{"class", "voice"}, {"actions", {"priority level 1"}}},
              {{"class", "class-default"}, {"actions", {"shape average 400 mbps"}}}}}};
        plat::doc_save("config", cfg);
        std::string err;
        ASSERT_TRUE(qc::store_reload(&err)) << err;
        plat::json card = plat::doc("card");
        card["interfaces"].push_back(bundle_intf(BUNDLE, TSR_PM_MAPPED_IFT_BUNDLE, 0x70));
        card["interfaces"].push_back(bundle_intf(SUB, TSR_PM_MAPPED_IFT_BUNDLE_SUB, 0x71));
        card["interfaces"].push_back(member(M0, 0, 4));
        card["interfaces"].push_back(member(M1, 1, 5));
        card["interfaces"].push_back(member(M2, 0, 6));
        plat::doc_save("card", card);
        ASSERT_EQ(plcy_tgt_hash_create(&mark_n_sweep_db), QOS_EA_OK);
        saved_up_ = {prm_up, uidb_up, np_up};
        prm_up = uidb_up = np_up = 1; // removals are not deferred
        ASSERT_NO_FATAL_FAILURE(connect_uidb("/dev/bundle_notify_test"));
        for (uint32_t m : {M0, M1, M2})
            (void)qos_ea_get_port_default_queues(m, 0, EGRESS);
        ASSERT_EQ(bsdb_new(BSDB_KIND_BUNDLE_MAIN, BUNDLE, 0, EGRESS, 0, 0, 0, LAG, 0, 0, &db_), 0u);
        owner(BUNDLE, 0);
        owner(SUB, 1);
    }
    void TearDown() override
    {
        plat::fault_clear_all();
        agent_test::reset_agent_state(); // a server a test took down would defer the removals
        // Work a test left deferred runs while the owners it may reach still exist: a record left
        // for it would otherwise stay in the store for the next test of the program.
        qos_ea_process_defer_list();
        for (if_qos *o : owners_) {
            for (uint32_t m : {M0, M1, M2})
                (void)qos_ea_remove_bundle_mbr(o->ifh, m, 0, EGRESS, 0, 0, nullptr);
            qos_target t = target_of(o->ifh, EGRESS);
            while (qos_client_policy_ref_count(o->policy_name, &t) > 0)
                (void)qos_client_free_policy(o->policy_name, &t, nullptr);
            (void)qos_ea_remove_bsdb_hash_entry_by_if_qos(db_, o);
            qos_util_remove_if_qos(o);
            std::free(o->radius_policy_name);
            std::free(o);
        }
        plcy_tgt_hash_delete(mark_n_sweep_db);
        mark_n_sweep_db = nullptr;
        prm_up = saved_up_[0], uidb_up = saved_up_[1], np_up = saved_up_[2];
        disconnect_uidb();
        AttachCard::TearDown();
    }

    virtual const char *policy_name() const { return "two-level"; }
    // The owner record of an attachment of the policy to `ifh`, as the bundle attach leaves it
    // before its members are programmed: stored and entered in the bundle's port record.
    void owner(uint32_t ifh, uint32_t is_subif)
    {
        if_qos *o = is_subif ? make_owner(ifh, TSR_PM_MAPPED_IFT_BUNDLE_SUB, 25, BUNDLE, 0)
                             : make_owner(ifh, TSR_PM_MAPPED_IFT_BUNDLE, 3, 0, 0);
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db_, o), QOS_EA_OK);
    }
    // The stored owner record (kept for the tear-down) of `ifh` under `parent` of interface type
    // `parent_type`; null on failure.
    if_qos *make_owner(uint32_t ifh, uint32_t mapped_ift, uint16_t intf_type, uint32_t parent,
                       uint16_t parent_type)
    {
        auto *o = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        o->ifh = ifh;
        o->dir = EGRESS;
        o->bndl = 1;
        o->ul_id = QOS_UL_ID_PARENT;
        o->base_ul_id = QOS_BASE_UL_ID_NONE;
        o->mapped_ift = mapped_ift;
        o->intf_type = intf_type;
        std::strcpy(o->policy_name, policy_name());
        qos_target t = target_of(ifh, EGRESS);
        char err[256] = {};
        const void *hd = nullptr;
        EXPECT_EQ(qos_client_get_policy(policy_name(), &t, 0, err, &hd), 0) << err;
        o->policy_handle = const_cast<void *>(hd);
        qos_ea_init_data_hdr hdr{};
        std::strcpy(hdr.policy_name, policy_name());
        hdr.intf_type = o->intf_type;
        hdr.parent_ifhandle = parent;
        hdr.parent_intf_type = parent_type;
        std::memcpy(o->init_data, &hdr, sizeof hdr);
        queue_init(&o->class_list, QOS_MAX_CLASSES);
        owners_.push_back(o);
        return hd && qos_util_insert_if_qos(o) == QOS_EA_OK ? o : nullptr;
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
        return s;
    }
    static qos_rc add(uint32_t m, uint16_t slot, uint32_t replay = 0)
    {
        return qos_ea_iir_add_mbr(BUNDLE, m, slot, replay, 0, QOS_BASE_UL_ID_NONE, EGRESS, 0);
    }
    static qos_rc remove(uint32_t m, uint16_t slot)
    {
        return qos_ea_iir_remove_mbr(BUNDLE, m, slot, 0, QOS_BASE_UL_ID_NONE, 1, EGRESS);
    }

    std::array<int32_t, 3> saved_up_{};
    bsdb *db_ = nullptr;
    std::vector<if_qos *> owners_;
};

// A member joins: it gets one record per interface of the bundle, programmed with the owner's
// policy on its own NP; when it leaves, everything it brought goes again.
TEST_F(BundleNotify, AMemberFollowsEveryPolicyOfTheBundleAndLeavesNothing)
{
    plat::json before = models();
    ASSERT_EQ(add(M1, 2), QOS_EA_OK);
    EXPECT_EQ(db_->mbr_ifh[2], M1);
    for (uint32_t ifh : {BUNDLE, SUB}) {
        SCOPED_TRACE(ifh);
        if_qos *r = find(ifh, M1);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(val(r->ul_id), 2u);
        EXPECT_EQ(val(r->chip), 1u);
        EXPECT_EQ(val(r->num_classes), 8u);
        EXPECT_NE(r->pgm & IF_QOS_PGM_TM, 0);
    }
    EXPECT_EQ(val(find(SUB, M1)->uidb_index), 0x71u);
    // The owner takes its latest member's programming state.
    EXPECT_EQ(val(owners_[0]->port_shaper_rate), val(find(BUNDLE, M1)->port_shaper_rate));
    EXPECT_NE(models()["tm"], before["tm"]);

    ASSERT_EQ(remove(M1, 2), QOS_EA_OK);
    EXPECT_EQ(db_->mbr_ifh[2], 0u);
    EXPECT_EQ(find(BUNDLE, M1), nullptr);
    EXPECT_EQ(find(SUB, M1), nullptr);
    owners_[0]->pgm = 0; // the owner's copy of the member state is not part of the comparison
    EXPECT_EQ(models(), before);
}

// The owner's micro-IDB words are shared by its members: words for every NP and one qos-id word
// per NP. A member that joins and leaves again gives every model back: when it is the first on
// its NP (its words give way to those of the member left on the other NP) and when the NP
// already has a member (that member's words, qos id included, stay untouched throughout).
TEST_F(BundleNotify, AJoinAndLeaveGiveEveryModelBack)
{
    struct join_case {
        const char *name;
        std::vector<std::pair<uint32_t, uint16_t>> present;
        uint32_t joining;
        uint16_t slot;
    } cases[] = {
        {"first on its NP", {{M1, 2}}, M0, 0},
        {"NP with a member", {{M0, 0}, {M1, 1}}, M2, 2},
    };
    plat::json empty = models();
    for (const join_case &c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [m, slot] : c.present)
            ASSERT_EQ(add(m, slot), QOS_EA_OK);
        plat::json before = models();
        ASSERT_EQ(add(c.joining, c.slot), QOS_EA_OK);
        for (uint32_t ifh : {BUNDLE, SUB})
            EXPECT_NE(find(ifh, c.joining), nullptr);
        if (c.present.size() > 1) {
            plat::json diff = plat::json::diff(before["uidb"], models()["uidb"]);
            EXPECT_TRUE(diff.empty()) << diff.dump();
        }
        ASSERT_EQ(remove(c.joining, c.slot), QOS_EA_OK);
        plat::json diff = plat::json::diff(before, models());
        EXPECT_TRUE(diff.empty()) << diff.dump();
        for (auto [m, slot] : c.present)
            ASSERT_EQ(remove(m, slot), QOS_EA_OK);
        diff = plat::json::diff(empty, models());
        EXPECT_TRUE(diff.empty()) << diff.dump();
    }
}

// The member that wrote the owner's words of its NP leaves while a later member stays there: the
// NP's qos-id word takes the staying member's qos id (the leaving one's is freed with its key
// manager attachment), and the last member's leave clears every word.
TEST_F(BundleNotify, TheNpWordsGoToTheMemberLeftOnTheNp)
{
    plat::json empty = models();
    ASSERT_EQ(add(M0, 0), QOS_EA_OK);
    ASSERT_EQ(add(M2, 2), QOS_EA_OK);
    if_qos *first = find(BUNDLE, M0);
    if_qos *later = find(BUNDLE, M2);
    ASSERT_NE(val(first->qos_id), val(later->qos_id));
    EXPECT_EQ(plat::uidb_word_get(BUNDLE, EGRESS, 0, QOS_UIDB_FEATURE_ID), val(first->qos_id));

    ASSERT_EQ(remove(M0, 0), QOS_EA_OK);
    EXPECT_EQ(plat::uidb_word_get(BUNDLE, EGRESS, 0, QOS_UIDB_FEATURE_ID), val(later->qos_id));
    EXPECT_EQ(plat::uidb_word_get(BUNDLE, EGRESS, RVP_UIDB_NP_ALL, QOS_UIDB_FEATURE_UIDB_INDEX),
              0x70u);
    ASSERT_EQ(remove(M2, 2), QOS_EA_OK);
    EXPECT_TRUE(plat::uidb_words_of(BUNDLE).empty());
    EXPECT_TRUE(plat::uidb_words_of(SUB).empty());
    plat::json diff = plat::json::diff(empty, models());
    EXPECT_TRUE(diff.empty()) << diff.dump();
}

TEST_F(BundleNotify, RepeatedAndStaleNotifications)
{
    ASSERT_EQ(add(M0, 0), QOS_EA_OK);
    plat::json programmed = models();
    // The same member again, outside replay and in replay (where its records are found
    // programmed): nothing happens.
    EXPECT_EQ(add(M0, 0), QOS_EA_OK);
    EXPECT_EQ(models(), programmed);
    EXPECT_EQ(add(M0, 0, 1), QOS_EA_OK);
    EXPECT_EQ(models(), programmed);
    EXPECT_EQ(db_->mbr_replay[0], 1u);

    // Another member in the occupied slot: the remove was missed; the old member goes first.
    ASSERT_EQ(add(M2, 0), QOS_EA_OK);
    EXPECT_EQ(db_->mbr_ifh[0], M2);
    EXPECT_EQ(find(BUNDLE, M0), nullptr);
    EXPECT_EQ(find(SUB, M0), nullptr);
    EXPECT_NE(find(SUB, M2), nullptr);

    // A remove for an empty slot, and one that leaves the slot filled.
    plat::json now = models();
    EXPECT_EQ(remove(M1, 5), QOS_EA_OK);
    EXPECT_EQ(models(), now);
    EXPECT_EQ(qos_ea_iir_remove_mbr(BUNDLE, M2, 0, 0, QOS_BASE_UL_ID_NONE, 0, EGRESS), QOS_EA_OK);
    EXPECT_EQ(find(BUNDLE, M2), nullptr);
    EXPECT_EQ(db_->mbr_ifh[0], M2);
}

TEST_F(BundleNotify, RefusalsChangeNothing)
{
    plat::json before = models();
    struct refusal {
        uint32_t bundle, member;
        uint16_t slot;
        qos_rc rc;
    } cases[] = {
        {BUNDLE, M0, 64, QOS_EA_ERR_INVALID},
        {0, M0, 1, QOS_EA_ERR_INVALID},
        {BUNDLE, 0, 1, QOS_EA_ERR_INVALID},
        {M2, M0, 1, QOS_EA_OK}, // an interface without a bundle record holds no policy
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.slot);
        EXPECT_EQ(qos_ea_iir_add_mbr(c.bundle, c.member, c.slot, 0, 0, 128, EGRESS, 0), c.rc);
        EXPECT_EQ(qos_ea_iir_remove_mbr(c.bundle, c.member, c.slot, 0, 128, 1, EGRESS), c.rc);
    }
    EXPECT_EQ(models(), before);
    // The last slot is a slot like the others.
    EXPECT_EQ(add(M0, 63), QOS_EA_OK);
    EXPECT_EQ(db_->mbr_ifh[63], M0);
}

// A member whose micro-IDB index would be on an NP the bundle sub-interface's parent does not
// live on is refused, and nothing of the member stays on the main interface either.
TEST_F(BundleNotify, AMemberOnAProcessorTheParentLacksIsRefused)
{
    plat::json card = plat::doc("card");
    for (auto &e : card["interfaces"])
        if (plat::json_u64(e["ifh"]) == BUNDLE)
            e["uidb_nps"] = {0};
    plat::doc_save("card", card);
    plat::json before = models();
    EXPECT_EQ(add(M1, 1), QOS_EA_ERR_INVALID);
    EXPECT_EQ(db_->mbr_ifh[1], 0u);
    EXPECT_EQ(find(BUNDLE, M1), nullptr);
    EXPECT_EQ(models(), before);
    EXPECT_EQ(add(M0, 0), QOS_EA_OK); // its NP is in the map
}

// Each platform call of a member add fails in turn: the add answers the failure, leaves every
// model and store as before and the slot empty, so the repeated notification programs the
// member (it used to record the slot and ignore the repeat as a duplicate).
TEST_F(BundleNotify, AFailedAddLeavesNothingAndTheRepeatProgramsTheMember)
{
    for (const std::string &fault : e2e::fault_names()) {
        for (uint32_t nth = 1; nth < 60; nth++) {
            SCOPED_TRACE(fault + " call " + std::to_string(nth));
            plat::json before = models();
            uint32_t pgm = owners_[0]->pgm;
            // A code that is not "server down": those leave the records to the crash handling.
            plat::fault_set(fault, plat::fault_mode::once, nth, QOS_EA_ERR_NOMEM);
            qos_rc rc = add(M0, 0);
            if (e2e::still_pending(fault, nth) || rc == QOS_EA_OK) {
                plat::fault_clear_all();
                if (rc == QOS_EA_OK) {
                    ASSERT_EQ(remove(M0, 0), QOS_EA_OK);
                }
                break;
            }
            EXPECT_EQ(db_->mbr_ifh[0], 0u);
            EXPECT_EQ(find(BUNDLE, M0), nullptr);
            EXPECT_EQ(find(SUB, M0), nullptr);
            owners_[0]->pgm = uint8_t(pgm);
            plat::json diff = plat::json::diff(before, models());
            ASSERT_TRUE(diff.empty()) << diff.dump();
        }
    }
    ASSERT_EQ(add(M0, 0), QOS_EA_OK);
    EXPECT_NE(find(SUB, M0), nullptr);
}

// A hardware server found down during the add is answered with its code, so that the interface
// manager repeats the notification; the member is not recorded and its records are left to the
// crash handling (their deletion deferred until the server is back). Once the server is back and
// the deferred work has run, nothing of the member is left, the owners' attachments stay, and the
// repeated notification programs the member.
TEST_F(BundleNotify, AServerDownAddIsAnsweredAndNotRecorded)
{
    // The server goes down on the main interface's record, or on the sub-interface's once the
    // main interface's is programmed.
    for (uint32_t nth : {1u, 2u}) {
        SCOPED_TRACE(nth);
        plat::json before = models();
        uint32_t pgm = owners_[0]->pgm;
        plat::fault_set("tsr_hal_wrapper_config_policy_in_tm", plat::fault_mode::once, nth,
                        QOS_EA_ERR_PRM_DOWN_1);
        EXPECT_EQ(add(M0, 0), QOS_EA_ERR_PRM_DOWN_1);
        EXPECT_EQ(db_->mbr_ifh[0], 0u);
        if_qos *left = find(nth == 1 ? BUNDLE : SUB, M0);
        ASSERT_NE(left, nullptr);
        EXPECT_NE(left->flags & IF_QOS_FLAG_DELETE_DEFERRED, 0);

        prm_up = 1; // the server is back
        qos_ea_process_defer_list();
        EXPECT_EQ(qos_ea_get_defer_list_size(), 0u);
        EXPECT_EQ(find(BUNDLE, M0), nullptr);
        EXPECT_EQ(find(SUB, M0), nullptr);
        for (uint32_t ifh : {BUNDLE, SUB})
            EXPECT_NE(find(ifh, 0), nullptr) << std::hex << ifh;
        owners_[0]->pgm = uint8_t(pgm);
        plat::json diff = plat::json::diff(before, models());
        EXPECT_TRUE(diff.empty()) << diff.dump();

        ASSERT_EQ(add(M0, 0), QOS_EA_OK);
        EXPECT_NE(find(SUB, M0), nullptr);
        ASSERT_EQ(remove(M0, 0), QOS_EA_OK);
    }
}

// An interface of the table that cannot be queried does not end the remove: the member still
// leaves the interfaces after it.
TEST_F(BundleNotify, ARemoveGoesOnPastAnInterfaceItCannotQuery)
{
    ASSERT_EQ(add(M0, 0), QOS_EA_OK);
    // A stray table entry for a handle the card does not know, placed before the sub-interface
    // in table order.
    auto *stray = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    stray->dir = EGRESS;
    for (uint32_t h = 0x7000; h < 0x7100 && !stray->ifh; h++) {
        stray->ifh = h;
        ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db_, stray), QOS_EA_OK);
        uint32_t *ifhs = nullptr, *pwhe = nullptr, n = 0, np = 0;
        ASSERT_EQ(bsdb_getall_ifhs(db_, &ifhs, &n, &pwhe, &np), 0u);
        std::vector<uint32_t> order(ifhs + 1, ifhs + 1 + n);
        std::free(ifhs);
        std::free(pwhe);
        auto pos = [&](uint32_t x) { return std::find(order.begin(), order.end(), x); };
        if (pos(h) > pos(SUB)) {
            (void)qos_ea_remove_bsdb_hash_entry_by_if_qos(db_, stray);
            stray->ifh = 0;
        }
    }
    ASSERT_NE(stray->ifh, 0u);
    EXPECT_EQ(remove(M0, 0), QOS_EA_OK);
    EXPECT_EQ(find(BUNDLE, M0), nullptr);
    EXPECT_EQ(find(SUB, M0), nullptr);
    (void)qos_ea_remove_bsdb_hash_entry_by_if_qos(db_, stray);
    std::free(stray);
}

// A subscriber under the sub-interface follows a satellite member reached over an ICL bundle
// base link by base link, as the bundle's own interfaces do: each base link's leave takes that
// base link's records of every interface, the subscriber's included, and no other.
TEST_F(BundleNotify, ASubscriberFollowsEachBaseLinkOfASatelliteMember)
{
    constexpr uint32_t SUBSCRIBER = 0x5800, SAT = 0x5400;
    const uint32_t bases[] = {0x5500, 0x5600};
    plat::json card = plat::doc("card");
    plat::json sub = bundle_intf(SUBSCRIBER, TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER, 0x72);
    sub["parent_ifh"] = SUB;
    sub["im_type"] = 37;
    card["interfaces"].push_back(sub);
    card["subscribers"] = {{{"ifh", SUBSCRIBER},
                            {"main_ifh", BUNDLE},
                            {"parent_ifh", SUB},
                            {"uidb_in", 0x72},
                            {"uidb_out", 0x72}}};
    card["interfaces"].push_back(sat_red_icl_port(SAT, BUNDLE));
    for (uint32_t k = 0; k < 2; k++)
        card["interfaces"].push_back(member(bases[k], k, 8 + k));
    plat::doc_save("card", card);
    if_qos *subscriber = make_owner(SUBSCRIBER, TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER, 37, SUB, 25);
    ASSERT_NE(subscriber, nullptr);
    owners_[1]->valid_subscriber_parent = 1;
    ASSERT_EQ(init_and_or_insert_subscriber_hash(subscriber, owners_[1]), 0u);
    // The ports' default queues, made on a port's first programming, stay with the port.
    auto programmed = [&] {
        plat::json m = models();
        m["tm"].erase("default_queues");
        return m;
    };
    plat::json before = programmed();

    auto on_base = [&](uint32_t ifh, uint32_t base) {
        if_qos *rec = nullptr;
        (void)qos_util_search_if_qos(ifh, SAT, base, EGRESS, &rec, nullptr);
        return rec != nullptr;
    };
    for (uint32_t k = 0; k < 2; k++)
        ASSERT_EQ(qos_ea_iir_add_mbr(BUNDLE, SAT, 1, 0, bases[k], uint16_t(k), EGRESS, 0),
                  QOS_EA_OK);
    for (uint32_t ifh : {BUNDLE, SUB, SUBSCRIBER})
        for (uint32_t b : bases)
            EXPECT_TRUE(on_base(ifh, b)) << std::hex << ifh << " base " << b;

    EXPECT_EQ(qos_ea_iir_remove_mbr(BUNDLE, SAT, 1, bases[0], 0, 0, EGRESS), QOS_EA_OK);
    for (uint32_t ifh : {BUNDLE, SUB, SUBSCRIBER}) {
        EXPECT_FALSE(on_base(ifh, bases[0])) << std::hex << ifh;
        EXPECT_TRUE(on_base(ifh, bases[1])) << std::hex << ifh;
    }
    EXPECT_EQ(qos_ea_iir_remove_mbr(BUNDLE, SAT, 1, bases[1], 1, 1, EGRESS), QOS_EA_OK);
    for (uint32_t ifh : {BUNDLE, SUB, SUBSCRIBER})
        EXPECT_FALSE(on_base(ifh, bases[1])) << std::hex << ifh;
    EXPECT_EQ(find(SUBSCRIBER, 0), subscriber);
    hash_delete(owners_[1]->subscriber_hash, 0);
    owners_[1]->subscriber_hash = nullptr;
    owners_[1]->valid_subscriber_parent = 0;
    for (if_qos *o : owners_)
        o->pgm = 0; // the owners' copies of the member state are not part of the comparison
    plat::json diff = plat::json::diff(before, programmed());
    EXPECT_TRUE(diff.empty()) << diff.dump();
}

// The same card with a flat policy whose class-default is shaped.
class BundleNotifyShaped : public BundleNotify
{
  protected:
    const char *policy_name() const override { return "flat-shaped"; }
    // The shaper rates programmed in the traffic manager, lowest first.
    static std::vector<uint64_t> shaper_rates()
    {
        std::vector<uint64_t> rates;
        plat::json tm = tsr_hal_tm_show_json(0);
        for (const auto &key : tm["tm_keys"])
            for (const auto &node : key["nodes"])
                if (node["kind"] == "class" && node["pir_kbps"].get<uint64_t>() != 0)
                    rates.push_back(node["pir_kbps"].get<uint64_t>());
        std::sort(rates.begin(), rates.end());
        return rates;
    }
};

// Switching aggregate bundle mode on re-programs every member of the bundle's policies against
// the bundle's bandwidth; switching it off again against the member's own port.
TEST_F(BundleNotifyShaped, AggregateBundleModeReprogramsEveryMember)
{
    ASSERT_EQ(add(M0, 0), QOS_EA_OK);
    ASSERT_EQ(add(M1, 1), QOS_EA_OK);
    plat::json off = models();
    EXPECT_EQ(shaper_rates(), std::vector<uint64_t>(4, 400000));

    agg_bundle_db =
        static_cast<uint32_t *>(std::calloc(qos_ea_engine_get_num_lag_ids(), sizeof(uint32_t)));
    agg_bundle_db[LAG] = BUNDLE;
    agent_test::scoped_global<uint32_t> mode(agg_bundle_mode, 1);
    EXPECT_EQ(agg_bundle_mode_change_handle(), QOS_EA_OK);
    // The shaper holds for the whole bundle of 4 Gbit/s: each 1 Gbit/s member takes a quarter.
    EXPECT_EQ(shaper_rates(), std::vector<uint64_t>(4, 100000));
    for (uint32_t ifh : {BUNDLE, SUB})
        for (uint32_t m : {M0, M1})
            EXPECT_EQ(val(find(ifh, m)->bundle_bw_programed), 4000000u);
    EXPECT_EQ(val(owners_[1]->bundle_bw_programed), 4000000u);

    mode.set(0);
    EXPECT_EQ(agg_bundle_mode_change_handle(), QOS_EA_OK);
    EXPECT_EQ(shaper_rates(), std::vector<uint64_t>(4, 400000));
    EXPECT_EQ(models()["tm"], off["tm"]);
    std::free(agg_bundle_db);
    agg_bundle_db = nullptr;
}

} // namespace
} // namespace attach_test
