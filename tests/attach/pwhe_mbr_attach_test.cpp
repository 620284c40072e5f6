// PWHE pin-down members in process: the member walk's entries, the replay of a member whose
// policy no longer resolves, and the members of a sub-interface that takes its subscriber line's
// placeholder parent over.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/attach/qos_ea_caps_add.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/process/qos_ea_defer_work.h"
#include "agent/stores/bng.h"
#include "tests/attach/pwhe_member_fixture.h"

namespace attach_test
{
namespace
{

constexpr uint32_t NO_SUCH_MEMBER = 0x9990;

class PwheMember : public PwheMemberCard
{
  protected:
    void SetUp() override
    {
        PwheMemberCard::SetUp();
        plat::json cfg = policies();
        // Four levels: more than the resolver takes.
        cfg["policy_maps"]["four-level"] = {
            {"classes",
             {{{"class", "class-default"},
               {"actions", {"shape average 900 mbps", "service-policy three-level"}}}}}};
        ASSERT_NO_FATAL_FAILURE(set_up_members({}, cfg));
    }
};

// An entry without a handle is refused on its own and the walk goes on; a member programmed
// before the call is left as it is.
TEST_F(PwheMember, EntriesWithoutAHandleOrAlreadyProgrammedAreNotProgrammedAgain)
{
    target("flat", {0, MAIN_IFH});
    ASSERT_EQ(caps_add_pwhe_main_int(&tgt), QOS_EA_OK);
    EXPECT_EQ(val(mbrs[0].mbr_status), QOS_EA_ERR_INVALID);
    EXPECT_EQ(mbrs[0].mbr_if_qos, nullptr);
    if_qos *mbr = mbrs[1].mbr_if_qos;
    ASSERT_NE(mbr, nullptr);
    EXPECT_EQ(val(mbrs[1].mbr_status), QOS_EA_OK);
    EXPECT_TRUE(mbr->pwhe_flags & IF_QOS_PWHE_MEMBER);
    EXPECT_EQ(unsaved_changes(), plat::json::array());

    pwhe_db_t *db = nullptr;
    ASSERT_EQ(qos_ea_pwhe_db_search(PWHE_IFH, EGRESS, &db), QOS_EA_OK);
    ASSERT_NE(db, nullptr);
    pwhe_subif_info *entry = nullptr;
    ASSERT_EQ(qos_ea_search_pwhe_ifqos_hash(PWHE_IFH, db, &entry), QOS_EA_OK);
    ASSERT_NE(entry, nullptr);
    plat::json before = snapshot();
    uint32_t added = 7;
    EXPECT_EQ(
        qos_ea_alloc_and_add_pwhe_member_if_qos(db, entry->pindown_bitlist, &tgt, nullptr, &added),
        QOS_EA_OK);
    EXPECT_EQ(added, 0u);
    EXPECT_EQ(mbrs[1].mbr_if_qos, mbr);
    EXPECT_EQ(snapshot(), before);
}

// A failing member takes back the members this call programmed, and nothing of an interface
// whose attach fails is left.
TEST_F(PwheMember, AFailedMemberUndoesTheMembersOfTheCall)
{
    plat::json before = snapshot();
    target("flat", {MAIN_IFH, NO_SUCH_MEMBER});
    EXPECT_NE(caps_add_pwhe_main_int(&tgt), QOS_EA_OK);
    EXPECT_EQ(mbrs[0].mbr_if_qos, nullptr);
    EXPECT_EQ(tgt.if_qos, nullptr);
    pwhe_db_t *db = nullptr;
    ASSERT_EQ(qos_ea_pwhe_db_search(PWHE_IFH, EGRESS, &db), QOS_EA_OK);
    EXPECT_EQ(db, nullptr);
    qos_target t = target_of(PWHE_IFH, EGRESS); // the dispatcher's release of the download
    EXPECT_EQ(qos_client_free_policy("flat", &t, nullptr), 0);
    plat::json after = snapshot();
    after["uidb"].erase("calls"); // a count of requests, not programmed state
    before["uidb"].erase("calls");
    EXPECT_EQ(after, before);
}

// In a replay a member whose policy no longer resolves is shown inconsistent and left for
// mark-and-sweep: nothing is programmed with rates that were never resolved.
TEST_F(PwheMember, AReplayedMemberWhosePolicyNoLongerResolvesIsMarkedAndNotProgrammed)
{
    target("flat", {MAIN_IFH});
    ASSERT_EQ(caps_add_pwhe_main_int(&tgt), QOS_EA_OK);
    if_qos *mbr = mbrs[0].mbr_if_qos;
    ASSERT_NE(mbr, nullptr);
    pwhe_db_t *db = nullptr;
    ASSERT_EQ(qos_ea_pwhe_db_search(PWHE_IFH, EGRESS, &db), QOS_EA_OK);

    // The restart's replay hands the member the policy as it is now.
    if_qos *own = tgt.if_qos;
    target("four-level", {MAIN_IFH});
    mbrs[0].mbr_if_qos = mbr;
    tgt.if_qos = own;
    // As if the policy had not changed while the agent was down (the replay's own check of a
    // changed policy would mark the member anyway): only the resolution fails.
    const void *dep = nullptr;
    ASSERT_EQ(plwkr_pmap_get_chk_sum_dep_obj2(tgt.policy_handle, mbr->policy_chksum, &dep, 0), 0);
    plat::json before = snapshot();
    bsdb *port_db = nullptr;
    EXPECT_EQ(caps_add_pwhe_pindown_member_int(db, MAIN_IFH, &tgt, 0, nullptr, 1, &port_db),
              QOS_EA_OK);
    EXPECT_EQ(mbrs[0].mbr_if_qos, mbr);
    EXPECT_EQ(val(mbr->flags) & 0x600, 0x600);
    EXPECT_EQ(val(mbr->show_err_flag) & 0x1020900u, 0x1020900u);
    plat::json after = snapshot();
    EXPECT_EQ(after["tm"], before["tm"]);
    EXPECT_EQ(after["hash"], before["hash"]);
}

constexpr uint32_t PWHE_SUB = 0x6010;
constexpr uint32_t LINE = 0x7000; // a subscriber line under PWHE_SUB
constexpr uint16_t LINE_UIDB = 0x95;
constexpr uint32_t SECOND_IFH = 0x3040; // a port on the other network processor

// A PWHE sub-interface with a subscriber line under it, both pinned down on the card's main
// interface, or on it and a port of the other network processor.
class PwheTakeOver : public PwheMemberCard
{
  protected:
    void SetUp() override
    {
        PwheMemberCard::SetUp();
        ASSERT_NO_FATAL_FAILURE(set_up_members({{{"ifh", SECOND_IFH},
                                                 {"pm_type", TSR_PM_MAPPED_IFT_MAIN},
                                                 {"port", 4u},
                                                 {"bandwidth_kbps", 10000000},
                                                 {"channel_id", 0},
                                                 {"uidb_index_in", 0x42},
                                                 {"uidb_index_out", 0x43}},
                                                {{"ifh", PWHE_SUB},
                                                 {"pm_type", TSR_PM_MAPPED_IFT_PWHE_SUB},
                                                 {"im_type", 25},
                                                 {"parent_ifh", PWHE_IFH},
                                                 {"port", (1u << 16) | 3u},
                                                 {"uidb_index_in", 0x52},
                                                 {"uidb_index_out", 0x53}},
                                                {{"ifh", LINE},
                                                 {"pm_type", TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER},
                                                 {"im_type", 65},
                                                 {"parent_ifh", PWHE_SUB},
                                                 {"port", (1u << 16) | 3u},
                                                 {"bandwidth_kbps", 1000000}}}));
        plat::json card = plat::doc("card");
        card["subscribers"] = {{{"ifh", LINE},
                                {"np", 1},
                                {"subslot", 1},
                                {"port", 3},
                                {"main_ifh", PWHE_IFH},
                                {"parent_ifh", PWHE_SUB},
                                {"uidb_in", LINE_UIDB},
                                {"uidb_out", LINE_UIDB}}};
        plat::doc_save("card", card);
        std::string err;
        ASSERT_TRUE(qc::store_reload(&err)) << err;
        (void)qos_ea_get_port_default_queues(MAIN_IFH, 0, EGRESS);
        (void)qos_ea_get_port_default_queues(SECOND_IFH, 0, EGRESS);
        qos_ea_defer_init();
    }
    void TearDown() override
    {
        qos_ea_defer_init();
        qos_ea_set_state(0);
        PwheMemberCard::TearDown();
    }

    // A caps target of `ifh` pinned down on `pins` (the main interface by default), holding a
    // download of `policy`.
    struct caps_target {
        qos_ea_member_info member[2]{};
        qos_ea_caps_tgt_info tgt{};
        qos_target target{};
    };
    void fill(caps_target *c, uint32_t ifh, const qos_ea_init_data_hdr &hdr) const
    {
        for (size_t i = 0; i < pins.size(); i++) {
            c->member[i].mbr_ifh = pins[i];
            c->member[i].mbr_type = QOS_EA_MBR_TYPE_PORT;
        }
        c->tgt.ifh = ifh;
        c->tgt.dir = EGRESS;
        c->tgt.intf_type = hdr.intf_type;
        c->tgt.intf_kbps = 1000000;
        c->tgt.mbr_count = uint32_t(pins.size());
        c->tgt.member_info = c->member;
        std::memcpy(c->tgt.init_data, &hdr, sizeof hdr);
        c->target = target_of(ifh, EGRESS);
        std::memcpy(c->tgt.caps_add_extra, &c->target, sizeof c->target);
        char err[256] = {};
        const void *hd = nullptr;
        EXPECT_EQ(qos_client_get_policy(hdr.policy_name, &c->target, 0, err, &hd), 0) << err;
        c->tgt.policy_handle = const_cast<void *>(hd);
    }
    // Attaches the line as the dispatcher does, under a placeholder parent made for it.
    qos_rc attach_line()
    {
        qos_ea_init_data_hdr h{};
        h.intf_type = 65;
        h.parent_ifhandle = PWHE_SUB;
        h.parent_intf_type = 25;
        std::strcpy(h.policy_name, "flat");
        sub = subscriber_info{};
        sub.ifh = LINE;
        sub.grandparent_ifh = PWHE_IFH;
        sub.parent_ifh = PWHE_SUB;
        sub.uidb_index = LINE_UIDB;
        sub.dir = EGRESS;
        sub.ref_bw = 1000000;
        line = caps_target{};
        fill(&line, LINE, h);
        line.tgt.subscriber_info = &sub;
        return caps_add_pwhe_sub_int(&line.tgt);
    }
    // The sub-interface's attach as a subscriber parent, taking the line's placeholder over (or,
    // without one, its plain first attach); a failure gives the download back as the dispatcher
    // does.
    qos_rc take_over(if_qos *placeholder)
    {
        qos_ea_init_data_hdr h{};
        h.intf_type = 25;
        h.parent_ifhandle = PWHE_IFH;
        h.parent_intf_type = 82;
        std::strcpy(h.policy_name, "two-level");
        parent = caps_target{};
        fill(&parent, PWHE_SUB, h);
        parent.tgt.is_subif = 1;
        parent.tgt.is_subscriber_parent = placeholder ? 1 : 0;
        qos_rc rc = placeholder ? caps_add_pwhe_sub_int_over_placeholder(&parent.tgt, placeholder)
                                : caps_add_pwhe_sub_int(&parent.tgt);
        if (rc != QOS_EA_OK)
            (void)qos_client_free_policy_hd(h.policy_name, parent.tgt.policy_handle, &parent.target,
                                            nullptr);
        return rc;
    }
    static if_qos *find(uint32_t ifh)
    {
        if_qos *r = nullptr;
        (void)qos_util_search_if_qos(ifh, 0, 0, EGRESS, &r, nullptr);
        return r;
    }
    // Every model and store; the store's order changes when a placeholder leaves it and comes
    // back.
    plat::json state() const
    {
        plat::json j = snapshot();
        j.erase("pm_output_count");
        j["uidb"].erase("calls");
        std::sort(j["store"].begin(), j["store"].end());
        return j;
    }

    // take_over() with the micro-IDB server found down at the nth call of `call`; *reached
    // tells whether the attach made that many calls.
    qos_rc take_over_down_at(const char *call, uint32_t nth, if_qos *placeholder, bool *reached)
    {
        plat::fault_set(call, plat::fault_mode::once, nth);
        qos_rc rc = take_over(placeholder);
        uint32_t skip = 0;
        *reached = !plat::fault_pending(call, &skip);
        plat::fault_clear_all();
        return rc;
    }
    // Nothing of the sub-interface is left: every model and store as `fresh`.
    void expect_fresh(const plat::json &fresh) const
    {
        EXPECT_EQ(find(PWHE_SUB), nullptr);
        plat::json after = state();
        EXPECT_EQ(after, fresh) << plat::json::diff(fresh, after);
    }
    // The server's return: the deferred work runs.
    static void server_returns()
    {
        plat::srv_set_up("uidb", true);
        prm_up = uidb_up = np_up = 1;
        qos_ea_process_defer_list();
    }

    subscriber_info sub{};
    caps_target line, parent;
    std::vector<uint32_t> pins{MAIN_IFH};
};

// A take-over that finds the micro-IDB server down at a member cannot take back what it wrote
// before (the removal calls fail too): the server's return, which runs the deferred work, must
// leave every model as before the take-over, the placeholder kept for its line, and the line's
// removal a fresh card. Found down at each batch and each write in turn, on one pin-down member
// and on two (one per network processor): down at the second, the first was programmed whole and
// its words, its qos-id word on its own processor among them, wait for the return too. Tried
// again before the return, the take-over is asked to wait.
TEST_F(PwheTakeOver, TakeOverFailedWithTheMicroIdbServerDownIsUndoneOnItsReturn)
{
    micro_idb_crash_scope crashes;
    const plat::json fresh = state();
    for (const std::vector<uint32_t> &members :
         {std::vector<uint32_t>{MAIN_IFH}, std::vector<uint32_t>{MAIN_IFH, SECOND_IFH}}) {
        pins = members;
        for (const char *call : {"rvp_uidb_set_feature_batch", "rvp_uidb_set_feature"}) {
            for (uint32_t nth = 1;; nth++) {
                SCOPED_TRACE(std::to_string(members.size()) + " members, " + call + " call " +
                             std::to_string(nth));
                qos_ea_set_state(QOS_EA_ST_IM_REPLAY);
                prm_up = uidb_up = np_up = 1;
                ASSERT_EQ(attach_line(), QOS_EA_OK);
                if_qos *placeholder = find(PWHE_SUB);
                ASSERT_NE(placeholder, nullptr);
                ASSERT_TRUE(placeholder->flags & IF_QOS_FLAG_DUMMY_PARENT);
                const plat::json before = state();

                bool reached = false;
                qos_rc rc = take_over_down_at(call, nth, placeholder, &reached);
                if (reached) {
                    EXPECT_EQ(rc, QOS_EA_ERR_UIDB_DOWN);
                    EXPECT_FALSE(plat::srv_is_up("uidb"));
                    ASSERT_EQ(find(PWHE_SUB), placeholder);
                    EXPECT_EQ(placeholder->policy_handle, nullptr);
                    // Tried again before the return: its members still wait for their deletion.
                    EXPECT_EQ(take_over(placeholder), QOS_RC_AGAIN);
                    server_returns();
                    EXPECT_EQ(qos_ea_get_defer_list_size(), 0u);
                    ASSERT_EQ(find(PWHE_SUB), placeholder);
                    EXPECT_EQ(sub.parent_if_qos, placeholder);
                    plat::json after = state();
                    EXPECT_EQ(after, before) << plat::json::diff(before, after);
                } else {
                    EXPECT_EQ(rc, QOS_EA_OK); // every write made: the take-over went through
                }

                qos_ea_set_state(QOS_EA_ST_IN_SYNC);
                EXPECT_EQ(qos_ea_caps_remove(LINE, EGRESS), QOS_EA_OK);
                if (!reached) {
                    EXPECT_EQ(qos_ea_caps_remove(PWHE_SUB, EGRESS), QOS_EA_OK);
                }
                expect_fresh(fresh);
                if (HasFailure())
                    return;
                if (!reached)
                    break;
            }
        }
    }
}

// The plain first attach of the sub-interface on two pin-down members, the server found down at
// each micro-IDB write in turn: once the server is back, nothing of the attach is left.
TEST_F(PwheTakeOver, FirstAttachOnTwoMembersFailedWithTheMicroIdbServerDownIsUndoneOnItsReturn)
{
    micro_idb_crash_scope crashes;
    const plat::json fresh = state();
    pins = {MAIN_IFH, SECOND_IFH};
    for (const char *call : {"rvp_uidb_set_feature_batch", "rvp_uidb_set_feature"}) {
        for (uint32_t nth = 1;; nth++) {
            SCOPED_TRACE(std::string(call) + " call " + std::to_string(nth));
            qos_ea_set_state(QOS_EA_ST_IN_SYNC);
            prm_up = uidb_up = np_up = 1;
            bool reached = false;
            qos_rc rc = take_over_down_at(call, nth, nullptr, &reached);
            if (reached) {
                EXPECT_EQ(rc, QOS_EA_ERR_UIDB_DOWN);
                server_returns();
                EXPECT_EQ(qos_ea_get_defer_list_size(), 0u);
            } else {
                EXPECT_EQ(rc, QOS_EA_OK);
                EXPECT_EQ(qos_ea_caps_remove(PWHE_SUB, EGRESS), QOS_EA_OK);
            }
            expect_fresh(fresh);
            if (HasFailure())
                return;
            if (!reached)
                break;
        }
    }
}

} // namespace
} // namespace attach_test
