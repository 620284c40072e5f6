// Fixture of the PWHE aggregate-shaper and bandwidth-change tests: a card with a PWHE interface
// (micro-IDB indexes 0x20 in, 0x21 out) over two pin-down members (channel ids 3 and 4), the
// checkpoint tables registered, the traffic-manager model and the statistics library fresh, and
// a few configured policies. Records made by a test are freed with their classes.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/changes/qos_ea_pwhe_bw.h"
#include "agent/changes/qos_ea_pwhe_shaper.h"
#include "agent/core/chkpt_save.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/intf_query.h"
#include "agent/hardware/qos_ea_pwhe_shaper_result.h"
#include "agent/process/qos_ea_install.h"
#include "agent/statistics/qos_ea_pwhe_shaper_stats.h"
#include "agent/statistics/qos_ea_stats.h"
#include "agent/statistics/qos_ea_statsid_map.h"
#include "agent/stores/bng.h"
#include "agent/stores/bundle_agg_pol.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/pwhe_db.h"
#include "common/class_info.h"
#include "common/intf_kind.h"
#include "platform/chkpt/chkpt.h"
#include "platform/hal/hal.h"
#include "platform/hal/hal_tm.h"
#include "platform/qos_client/policy_store.h"
#include "statistics/stats_store.h"
#include "statistics/tallyra.h"
#include "tests/stores/bsdb_test_card.h"
#include "tests/support/agent_state.h"

namespace pwhe_test
{

constexpr uint32_t PWHE = 0x7000;
constexpr uint32_t SUB_A = 0x7010;
constexpr uint32_t SUB_B = 0x7011;
constexpr uint32_t SUB_C = 0x7012;
constexpr uint32_t MBR_A = 0x10;
constexpr uint32_t MBR_B = 0x11;
constexpr uint32_t EGRESS = 1;

// Next to "agg", which both shapes and sets a remaining ratio, stand policies that differ from it
// by a missing action, a third action, a priority, a child policy or a second class, so a test can
// tie a result to one difference. "half" gives its rate in percent and so depends on a reference
// rate.
inline plat::json shaper_policies()
{
    return plat::json::parse(R"({
  "class_maps": { "gold": { "match": ["qos-group 1"] } },
  "policy_maps": {
    "agg": { "classes": [ { "class": "class-default",
        "actions": ["shape average 50 mbps", "bandwidth remaining ratio 2"] } ] },
    "agg-shape-only": { "classes": [ { "class": "class-default",
        "actions": ["shape average 50 mbps"] } ] },
    "agg-bw-only": { "classes": [ { "class": "class-default",
        "actions": ["bandwidth remaining ratio 2"] } ] },
    "three-actions": { "classes": [ { "class": "class-default",
        "actions": ["shape average 50 mbps", "bandwidth remaining ratio 2",
                    "queue-limit 50 ms"] } ] },
    "with-priority": { "classes": [ { "class": "class-default",
        "actions": ["shape average 50 mbps", "priority level 1"] } ] },
    "with-child": { "classes": [ { "class": "class-default",
        "actions": ["shape average 50 mbps", "service-policy marks"] } ] },
    "two-classes": { "classes": [
        { "class": "gold", "actions": ["bandwidth remaining ratio 1"] },
        { "class": "class-default", "actions": ["shape average 50 mbps"] } ] },
    "marks": { "classes": [ { "class": "class-default", "actions": ["set dscp 0"] } ] },
    "sub-shape": { "classes": [ { "class": "class-default",
        "actions": ["shape average 20 mbps"] } ] },
    "half": { "classes": [ { "class": "class-default",
        "actions": ["shape average 50 percent"] } ] }
  }
})");
}

// A test makes member records with record(), gives them classes with top_class() and enters them
// into db_ with use_member(). It then compares what the shaper code left behind: nodes in the
// traffic-manager model through shaper_nodes(), checkpoint records through table12_records() and
// the statistics mapping through has_stats_map(). TearDown undoes the global state as well, since
// these stores outlive a single test.
class PwheShaperCard : public RelationCard
{
  protected:
    void SetUp() override
    {
        RelationCard::SetUp();
        agent_test::reset_agent_state(); // the shaper reads the last resolution's first record
        // A restart hands the checkpoint records to the stores' replay.
        qos_ea_process_install_ops();
        // Records left by an earlier test would make the checkpoint start below look like a
        // restart and be replayed into this test.
        forget_chkpt();
        ASSERT_EQ(qos_util_bundle_agg_pol_tables_init(), QOS_EA_OK);
        int exists = 0;
        ASSERT_EQ(qos_ea_chkpt_init(nullptr, &exists), QOS_EA_OK);
        ASSERT_EQ(qos_util_api_init(), 0u);
        ASSERT_EQ(qos_ea_pwhe_init(), QOS_EA_OK);
        tsr_hal_tm_reset();
        start_stats();
        pwhe_coexist_cfg[0] = pwhe_coexist_cfg[1] = PWHE_COEXIST_QUEUING;
        add_interface(MBR_A, TSR_PM_MAPPED_IFT_MAIN, 1, 4, {{"channel_id", 3}});
        add_interface(MBR_B, TSR_PM_MAPPED_IFT_MAIN, 1, 5, {{"channel_id", 4}});
        add_raw_interface(
            {{"ifh", PWHE}, {"pm_type", 0}, {"uidb_index_in", 0x20}, {"uidb_index_out", 0x21}});
        // The reload reads the saved document, so the policies must be written first.
        plat::doc_save("config", shaper_policies());
        std::string err;
        ASSERT_TRUE(qc::store_reload(&err)) << err;
        ASSERT_EQ(qos_ea_pwhe_db_new(8, PWHE, EGRESS, 100, &db_), QOS_EA_OK);
    }
    void TearDown() override
    {
        for (bsdb *p : ports_)
            qos_ea_bsdb_avl_free_all(p);
        qos_ea_pwhe_db_destroy();
        // The order holds for each record: out of the store first, then its temporary data and
        // classes, and the record last, because class_list lives inside it.
        for (if_qos *r : records_) {
            qos_util_remove_if_qos(r);
            qos_util_free_if_qos_tmp(r);
            free_classes(r);
            free(r);
        }
        tallyra_shutdown();
        // qos_util_api_init makes a new uidb_hash in every set-up; the old one would leak.
        if (uidb_hash)
            flat_index_reset(uidb_hash);
        std::free(uidb_hash);
        uidb_hash = nullptr;
        pwhe_coexist_cfg[0] = pwhe_coexist_cfg[1] = 0;
        forget_chkpt();
        RelationCard::TearDown();
    }

    static void forget_chkpt()
    {
        plat::chkpt_forget_all();
        qos_util_bundle_agg_pol_tables_free();
        // The saved table ids belong to tables that have just been forgotten, so they are cleared
        // along with them.
        std::memset(qos_ea_chkpt_tbl, 0, sizeof(qos_ea_chkpt_tbl));
    }
    static void start_stats()
    {
        // Only the address is passed on. It is static so that the pointer stays valid after this
        // function returns.
        static int evm_stand_in;
        prm_qos_stats_conn_opened = 1;
        // As the agent starts it: with the counter-read hooks.
        qos_ea_tallyra_start(reinterpret_cast<event_mgr_t *>(&evm_stand_in));
    }

    // A member record of interface `ifh` on member `mbr` in slot `ul_id`; `parent` 0 for the
    // main interface.
    if_qos *record(uint32_t ifh, uint32_t mbr, uint32_t parent, bool queuing, uint16_t ul_id)
    {
        auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        r->ifh = ifh;
        r->ul_ifh = mbr;
        r->dir = EGRESS;
        r->parent_ifh = parent;
        r->pwhe_ifh = PWHE;
        r->intf_flags = queuing ? IF_QOS_INTF_OUTPUT_STATS : 0;
        r->pwhe_flags = IF_QOS_PWHE_MEMBER;
        r->ul_id = ul_id;
        // The card number sits above bit 16 and the port below it: MBR_A gives 0x10004, and a
        // handle other than MBR_A gives 0x10005.
        r->port = (1u << 16) | (mbr == MBR_A ? 4u : 5u);
        r->uidb_index = uint16_t(0x100 + (ifh & 0xff));
        // Interface and member occupy separate bits, so each pair gets its own key: SUB_A on MBR_A
        // gives 0x5000107010. This holds as long as interface handles stay below 0x10000.
        r->qos_ifh = 0x5000000000ull | ifh | (uint64_t(mbr) << 16);
        // The configured and programmed rates start out equal, so a test that needs a difference
        // has to change one of them.
        r->intf_kbps_configured = 1000000;
        r->intf_kbps_programed = 1000000;
        // The list must be ready before top_class() adds to it and before TearDown empties it,
        // which happens even for records without classes.
        queue_init(&r->class_list, 0);
        records_.push_back(r);
        EXPECT_EQ(qos_util_insert_if_qos(r), QOS_EA_OK);
        return r;
    }
    // Records `ifq` as a user of its member slot in the entry (the member attach's bookkeeping).
    void use_member(if_qos *ifq)
    {
        bitlist *bits = nullptr;
        ASSERT_EQ(qos_ea_insert_pwhe_ifqos_hash(ifq->ifh, db_, ifq, &bits), QOS_EA_OK);
        // The bitlist is handed out only with an interface's first record. For a second member of
        // the same interface bits stays null, and the one made earlier is fetched from the hash.
        if (bits == nullptr) {
            pwhe_subif_info *info = nullptr;
            ASSERT_EQ(qos_ea_search_pwhe_ifqos_hash(ifq->ifh, db_, &info), QOS_EA_OK);
            bits = info->pindown_bitlist;
        }
        // One bsdb, made for MBR_A at the first use, serves the records of both members. Being in
        // ports_, its tree is cleared in TearDown.
        if (ports_.empty())
            ports_.push_back(port(MBR_A, 4));
        ASSERT_EQ(
            qos_ea_insert_pwhe_pindown(ifq, 1, TSR_PM_MAPPED_IFT_MAIN, 0, db_, ports_[0], bits),
            QOS_EA_OK);
    }
    // The result is not added to ports_; a caller that hangs nodes on it has to add it there or
    // clear the tree itself.
    bsdb *port(uint32_t ifh, uint32_t ep_port)
    {
        bsdb *p = nullptr;
        EXPECT_EQ(bsdb_new(BSDB_KIND_PORT_MAIN, ifh, 0, 1, 1, 0, ep_port, 0, 0, 0, &p), 0u);
        return p;
    }
    // Gives `ifq` a top class that shapes at `shape_kbps` (0: no shape) with excess ratios.
    class_info *top_class(if_qos *ifq, uint32_t shape_kbps)
    {
        auto *ci = static_cast<class_info *>(calloc(1, sizeof(class_info)));
        ci->tmp = static_cast<tmp *>(calloc(1, sizeof(tmp)));
        // Flag and rate are set together. With 0 both keep the zero from calloc, so the class has
        // ratios but no shape.
        if (shape_kbps) {
            ci->tmp->policy_flags = 0x8;
            ci->tmp->shaper[2] = shape_kbps;
        }
        ci->tmp->xs_ratio = 2;
        ci->tmp->max_xs_ratio = 7;
        // From here the record's list owns the class, and free_classes() releases it together with
        // its tmp.
        queue_enqueue(&ifq->class_list, ci);
        return ci;
    }
    static void free_classes(if_qos *r)
    {
        while (void *e = queue_dequeue(&r->class_list)) {
            auto *ci = static_cast<class_info *>(e);
            free(ci->tmp);
            free(ci);
        }
    }
    // Gives null for a name the store does not know, otherwise a pointer into the stored policy,
    // which the caller does not own.
    const void *policy(const char *name)
    {
        auto p = qc::store_policy(name);
        return p ? p->top : nullptr;
    }
    // The aggregate-shaper nodes the traffic-manager model holds under `qos_ifh`.
    static std::vector<tsr_hal_tm_node> shaper_nodes(uint64_t qos_ifh)
    {
        // Nodes of other kinds can hang under the same key, so they are filtered out and a count
        // of the result is a count of shapers.
        std::vector<tsr_hal_tm_node> out;
        for (const tsr_hal_tm_node &n : tsr_hal_tm_nodes(qos_ifh))
            if (n.kind == TSR_HAL_TM_KIND_AGG_SHAPER)
                out.push_back(n);
        return out;
    }
    static uint32_t table12_records()
    {
        chkpt_tbl_stat_t st{};
        // The table id is valid only after the checkpoint start in SetUp has registered the
        // tables.
        EXPECT_EQ(chkpt_tbl_stat(qos_ea_chkpt_tbl[QOS_EA_CHKPT_TBL_PWHE_AGG_SHAPER].tblid, &st),
                  QOS_EA_OK);
        return st.num_recs;
    }
    static bool has_stats_map(uint64_t qos_ifh)
    {
        return qos_util_search_ifh_main_by_qos_ifh(qos_ifh) != nullptr;
    }
    // The `qos_ifh` a dummy shaper of SUB_A's egress member record on MBR_A gets.
    static uint64_t dummy_key(const if_qos *sub)
    {
        // The fields are placed side by side in one 64-bit key. For SUB_A, whose uidb_index is
        // 0x110, the parts below the chip id add up to 0x13b001100021; the chip id of the port
        // then goes in from bit 51.
        return 0x21ull | (uint64_t(sub->uidb_index) << 16) | (3ull << 36) | (1ull << 39) |
               (3ull << 40) | (1ull << 44) | (uint64_t(qos_ea_get_ifh_chip_id(sub->port)) << 51);
    }

    pwhe_db_t *db_ = nullptr;
    std::vector<if_qos *> records_;
    std::vector<bsdb *> ports_;
};

} // namespace pwhe_test
