// Port shaper: the dry run over the port's other policies, the propagation of the shaper rate and
// the removal, on a port whose bsdb lists a few sub-interface records.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/attach/qos_ea_port_shaper.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/intf_query.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_walk.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/small_ops.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/qos_client/policy_store.h"
#include "platform/qos_client/qos_client.h"
#include "tests/core/chkpt_fixture.h"

namespace
{

// Tests the three port shaper calls against in-memory stores: qos_ea_verify_port_shaper checks a
// rate, qos_ea_handle_port_shaper_change pushes it to the records of the port's bsdb, and
// qos_ea_remove_port_shaper takes it away. The fixture saves card and policy documents, loads the
// policy store from them and creates one bsdb for PORT. Each test files records through sub_record
// or placeholder, makes the calls and compares return codes and record fields. Those records are
// shared with TearDown through records_, which is how they are unlinked and freed. Rates are
// passed in kbit/s.
constexpr uint32_t PORT = 0x3000;
constexpr uint32_t SUB1 = 0x3001;
constexpr uint32_t SUB2 = 0x3002;
constexpr uint32_t LONE = 0x3010; // a port of its own, without other policies
constexpr uint32_t LONE_WORD = (1u << 16) | 5u;
constexpr uint32_t PORT_WORD = (1u << 16) | 3u;
constexpr uint32_t EGRESS = 1;
constexpr uint32_t PORT_KBPS = 1000000;

// "bw" guarantees 200 Mbit/s to one class: it fits under 1 Gbit/s, not under 100 Mbit/s.
plat::json ps_config()
{
    // The calls under test take kbit/s, so this guarantee counts as 200000 there: a shaper of
    // 500000 leaves room for it, one of 100000 does not.
    return plat::json::parse(R"({
  "class_maps": { "voice": { "match": ["dscp ef"] } },
  "policy_maps": {
    "bw": { "classes": [ { "class": "voice", "actions": ["bandwidth 200 mbps"] },
                         { "class": "class-default", "actions": [] } ] }
  }
})");
}

// Owns the port's bsdb and the records filed in it. A test that needs a record made by other
// means, such as the shaper's own, must free it itself, since only sub_record adds to records_.
class PortShaperTest : public chkpt_test::ChkptFixture
{
  protected:
    void SetUp() override
    {
        chkpt_test::ChkptFixture::SetUp();
        plat::json ifs = plat::json::array();
        ifs.push_back({{"ifh", PORT}, {"pm_type", TSR_PM_MAPPED_IFT_MAIN}, {"port", PORT_WORD}});
        // Both sub-interfaces carry the port word of their parent, so they sit on the same
        // physical port as PORT.
        for (uint32_t s : {SUB1, SUB2})
            ifs.push_back({{"ifh", s},
                           {"pm_type", TSR_PM_MAPPED_IFT_SUB},
                           {"parent_ifh", PORT},
                           {"port", PORT_WORD}});
        ifs.push_back({{"ifh", LONE}, {"pm_type", TSR_PM_MAPPED_IFT_MAIN}, {"port", LONE_WORD}});
        plat::doc_save("card", {{"nps", 2}, {"interfaces", ifs}});
        plat::doc_save("config", ps_config());
        std::string err;
        // Must follow both saves: the reload is what brings the policy "bw" into the store that
        // sub_record later downloads from.
        ASSERT_TRUE(qc::store_reload(&err)) << err;
        ASSERT_EQ(qos_util_api_init(), 0u);
        ASSERT_EQ(bsdb_tables_init(), 0u);
        // Only PORT gets a bsdb. LONE has none, which is the case the removal test uses at its
        // end.
        ASSERT_EQ(bsdb_new(BSDB_KIND_PORT_MAIN, PORT, 0, EGRESS, tsr_np_lib_get_subslot(PORT_WORD),
                           tsr_np_lib_get_ifsubinst(PORT_WORD),
                           tsr_np_lib_get_ifsubinst_port(PORT_WORD), 0, 0, 0, &db_),
                  0u);
        ASSERT_NE(db_, nullptr);
    }
    void TearDown() override
    {
        // Each record is taken out of the bsdb and the store before it is freed, so neither is
        // left pointing at released memory. Return codes are ignored because cleanup has to carry
        // on through the remaining records.
        for (if_qos *r : records_) {
            (void)qos_ea_remove_bsdb_hash_entry_by_if_qos(db_, r);
            (void)qos_util_remove_if_qos(r);
            (void)qos_util_free_policy(&r->class_list);
            // Only a record made with a policy name holds a download. The target is rebuilt with
            // the ifh and direction used to get it, so that the release matches.
            if (r->policy_handle) {
                qos_target t{};
                t.ifh = r->ifh;
                t.caps = r->dir;
                char err[256] = {};
                (void)qos_client_free_policy(r->policy_name, &t, err);
            }
            std::free(r);
        }
        // Comes after the loop, which still needs db_ to unlink the records.
        bsdb_tables_destroy();
        flat_index_reset(uidb_hash);
        std::free(uidb_hash);
        // Cleared so that the next test's set-up does not start from a dangling pointer.
        uidb_hash = nullptr;
        chkpt_test::ChkptFixture::TearDown();
    }
    // A sub-interface record filed in the store and in the port's bsdb; with a policy name it
    // holds that policy.
    if_qos *sub_record(uint32_t ifh, const char *policy, uint32_t policy_type = 0,
                       uint32_t seq_id = 0)
    {
        // Zeroed memory matters: fields not set below, such as flags, show_err_flag and recid,
        // start at 0, and the tests read some of them as signs of a change.
        auto *r = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        r->ifh = ifh;
        r->dir = EGRESS;
        r->policy_type = policy_type;
        r->seq_id = seq_id;
        r->mapped_ift = TSR_PM_MAPPED_IFT_SUB;
        r->chip = 1;
        r->port = PORT_WORD;
        r->ul_id = QOS_UL_ID_PARENT;
        r->base_ul_id = QOS_BASE_UL_ID_NONE;
        // Configured and programmed reference bandwidth both start at the port speed, so a later
        // difference in the programmed one comes from the call under test.
        r->intf_kbps_configured = PORT_KBPS;
        r->intf_kbps_programed = PORT_KBPS;
        queue_init(&r->class_list, 1024);
        // Composed from the record itself, so the identity fields above are filled in first.
        r->qos_ifh = qos_ea_compose_qos_ifh(r);
        if (policy) {
            std::strcpy(r->policy_name, policy);
            qos_target t{};
            t.ifh = ifh;
            t.caps = EGRESS;
            char err[256] = {};
            const void *hd = nullptr;
            EXPECT_EQ(qos_client_get_policy(policy, &t, 0, err, &hd), 0) << err;
            r->policy_handle = const_cast<void *>(hd);
        }
        EXPECT_EQ(qos_util_insert_if_qos(r), 0u);
        EXPECT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db_, r), QOS_EA_OK);
        // Filed for TearDown even if one of the expectations above failed, as those do not stop
        // the test.
        records_.push_back(r);
        return r;
    }
    // Builds the record's class tree as its attach did (resolved at the port speed).
    static qos_rc walk(if_qos *r)
    {
        qos_ea_resolution res;
        qos_port_shaper_pair l1 = {0, 0};
        const rate_param none = {0, QOS_RATE_UNIT_KBPS};
        // Resolved against 1000000 kbit/s with no other rates given, the state of a port that has
        // no shaper yet.
        qos_rc rc = qos_resolve_policy(r->policy_handle, r->ifh, {PORT_KBPS, QOS_RATE_UNIT_KBPS},
                                       none, 0, r->dir, &res, 0, &l1, none, none, none, none);
        if (rc != QOS_EA_OK)
            return rc;
        // The walk gets the record as well as the resolution, so class count and depth are stored
        // before it runs.
        r->num_classes = uint16_t(res.info.num_cl);
        r->policy_depth = uint8_t(res.info.max_hierarchy);
        return qos_ea_walk_policy(QOS_EA_WALK_APPLY, r->policy_handle, r, &res, 0, 0);
    }
    // A record without a policy of its own, flagged as a dummy parent. Its depth-0 shaper value is
    // the only rate the tests follow on it.
    if_qos *placeholder(uint32_t ifh, uint32_t depth0_kbps)
    {
        if_qos *r = sub_record(ifh, nullptr);
        r->flags = IF_QOS_FLAG_DUMMY_PARENT;
        r->depth0_shaper_value = depth0_kbps;
        return r;
    }
    // A raw copy of the whole struct, so a change to any field shows up in a comparison. Data the
    // record merely points to, such as the class tree, is not covered.
    static std::vector<uint8_t> bytes_of(const if_qos *r)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(r);
        return std::vector<uint8_t>(p, p + sizeof(if_qos));
    }
    uint32_t port_shaper_kbps() const
    {
        return qos_util_get_port_shaper(tsr_np_lib_get_subslot(PORT_WORD),
                                        tsr_np_lib_get_ifsubinst(PORT_WORD),
                                        tsr_np_lib_get_ifsubinst_port(PORT_WORD), 0, EGRESS);
    }
    bsdb *db_ = nullptr;
    std::vector<if_qos *> records_;
};

TEST_F(PortShaperTest, PortWithoutOtherPoliciesIsDoneAtOnce)
{
    // No bsdb at all is accepted as a port with nothing to check; the third call passes one that
    // is still empty.
    EXPECT_EQ(qos_ea_verify_port_shaper(PORT, 0, 100000, nullptr, EGRESS, 0, PORT_KBPS), 0u);
    EXPECT_EQ(qos_ea_handle_port_shaper_change(PORT, 0, 0, 100000, 0, nullptr, EGRESS), 0u);
    EXPECT_EQ(qos_ea_verify_port_shaper(PORT, 0, 100000, db_, EGRESS, 0, PORT_KBPS), 0u);
    // The shaper's own interface is the only one listed: it is skipped.
    if_qos *self = sub_record(SUB1, "bw");
    // The result proves the skip: "bw" needs 200000 and would be refused under 100000 if this
    // record were checked.
    EXPECT_EQ(qos_ea_verify_port_shaper(SUB1, 0, 100000, db_, EGRESS, 0, PORT_KBPS), 0u);
    EXPECT_EQ(qos_ea_handle_port_shaper_change(SUB1, 0, 0, 100000, 0, db_, EGRESS), 0u);
    EXPECT_EQ(uint32_t(self->intf_kbps_programed), PORT_KBPS);
}

TEST_F(PortShaperTest, DryRunRefusesAPolicyThatNoLongerFitsAndChangesNothing)
{
    if_qos *r = sub_record(SUB1, "bw");
    const std::vector<uint8_t> before = bytes_of(r);
    // Both outcomes are tried on one record: 200000 fits in 500000 but not in 100000. The byte
    // comparison then covers the accepted run as well as the refused one.
    EXPECT_EQ(qos_ea_verify_port_shaper(PORT, 0, 500000, db_, EGRESS, 0, PORT_KBPS), 0u);
    EXPECT_NE(qos_ea_verify_port_shaper(PORT, 0, 100000, db_, EGRESS, 0, PORT_KBPS), 0u);
    EXPECT_EQ(bytes_of(r), before);
}

TEST_F(PortShaperTest, DryRunGivesAPlaceholderItsOwnTopShaperBack)
{
    if_qos *ph = placeholder(SUB1, 5000);
    EXPECT_EQ(qos_ea_verify_port_shaper(PORT, 0, 300000, db_, EGRESS, 0, PORT_KBPS), 0u);
    EXPECT_EQ(uint32_t(ph->depth0_shaper_value), 5000u);

    // The propagation is what applies the rate.
    EXPECT_EQ(qos_ea_handle_port_shaper_change(PORT, 0, 0, 300000, 0, db_, EGRESS), 0u);
    EXPECT_EQ(uint32_t(ph->depth0_shaper_value), 300000u);
}

TEST_F(PortShaperTest, PropagationMovesTheOtherPoliciesToTheShaperRateAndRemovalBack)
{
    uint32_t subslot = tsr_np_lib_get_subslot(PORT_WORD);
    uint32_t inst = tsr_np_lib_get_ifsubinst(PORT_WORD);
    uint32_t port = tsr_np_lib_get_ifsubinst_port(PORT_WORD);
    // The port table needs the speed before the removal below, which is expected to bring the
    // record back to 1000000.
    qos_util_set_port_kbps(subslot, inst, port, 0, PORT_KBPS, EGRESS);
    if_qos *r = sub_record(SUB1, "bw");
    // The propagation works on a policy that is already built, so the class tree must exist first.
    ASSERT_EQ(walk(r), QOS_EA_OK);
    EXPECT_EQ(qos_ea_handle_port_shaper_change(PORT, 0, 0, 500000, 0, db_, EGRESS), 0u);
    EXPECT_EQ(uint32_t(r->intf_kbps_programed), 500000u);
    EXPECT_NE(uint64_t(r->recid), 0u) << "the new reference bandwidth is checkpointed";

    // A rate the policy no longer fits leaves the record with what it had, shown inconsistent
    // (resolution failed for a port-shaper change).
    EXPECT_EQ(qos_ea_handle_port_shaper_change(PORT, 0, 0, 100000, 0, db_, EGRESS), 0u);
    EXPECT_EQ(uint32_t(r->intf_kbps_programed), 500000u);
    EXPECT_EQ(uint32_t(r->show_err_flag) & 0x800u, 0x800u);

    // A bare stand-alone record with interface, direction and port only. It is not filed in the
    // store or the bsdb, so the test frees it.
    auto *shaper = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    shaper->ifh = PORT;
    shaper->dir = EGRESS;
    shaper->port = PORT_WORD;
    EXPECT_EQ(qos_ea_remove_port_shaper(shaper), 0u);
    // From 500000, the last rate that was applied, back to the port speed.
    EXPECT_EQ(uint32_t(r->intf_kbps_programed), PORT_KBPS);
    std::free(shaper);
    (void)qos_ea_chkpt_delete_if_qos(r);
}

TEST_F(PortShaperTest, PairWaitingForItsSecondPolicyIsCheckedButNotUpdated)
{
    if_qos *q = sub_record(SUB2, "bw", 1, 2);
    q->flags = IF_QOS_FLAG_SECOND_PENDING;
    const std::vector<uint8_t> before = bytes_of(q);
    // The dry run does count the pending record, since its 200000 guarantee is refused under
    // 100000. The propagation with the same rate then returns 0 and leaves its bytes alone.
    EXPECT_NE(qos_ea_verify_port_shaper(PORT, 0, 100000, db_, EGRESS, 0, PORT_KBPS), 0u);
    EXPECT_EQ(qos_ea_handle_port_shaper_change(PORT, 0, 0, 100000, 0, db_, EGRESS), 0u);
    EXPECT_EQ(bytes_of(q), before);
}

TEST_F(PortShaperTest, RemovalClearsThePortTableShaperAndGivesThePortSpeedBack)
{
    uint32_t subslot = tsr_np_lib_get_subslot(PORT_WORD);
    uint32_t inst = tsr_np_lib_get_ifsubinst(PORT_WORD);
    uint32_t port = tsr_np_lib_get_ifsubinst_port(PORT_WORD);
    qos_util_set_port_kbps(subslot, inst, port, 0, PORT_KBPS, EGRESS);
    // Set directly in the port table, so the removal has a shaper to clear without an attach
    // having been run.
    qos_util_set_port_shaper(subslot, inst, port, 0, 300000, EGRESS);
    if_qos *ph = placeholder(SUB1, 300000);

    auto *shaper = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    shaper->ifh = PORT;
    shaper->dir = EGRESS;
    shaper->port = PORT_WORD;
    EXPECT_EQ(qos_ea_remove_port_shaper(shaper), 0u);
    EXPECT_EQ(port_shaper_kbps(), 0u);
    EXPECT_EQ(uint32_t(ph->depth0_shaper_value), PORT_KBPS);

    // A port without other policies still loses its shaper.
    uint32_t lone_port = tsr_np_lib_get_ifsubinst_port(LONE_WORD);
    // Reuses subslot and inst from PORT_WORD. The two words differ only in their low bits, 5
    // against 3, and the test relies on both giving the same subslot and instance.
    qos_util_set_port_shaper(subslot, inst, lone_port, 0, 300000, EGRESS);
    shaper->ifh = LONE;
    shaper->port = LONE_WORD;
    EXPECT_EQ(qos_ea_remove_port_shaper(shaper), 0u);
    EXPECT_EQ(qos_util_get_port_shaper(subslot, inst, lone_port, 0, EGRESS), 0u);
    // A null record is accepted and reported as success.
    EXPECT_EQ(qos_ea_remove_port_shaper(nullptr), 0u);
    std::free(shaper);
}

} // namespace
