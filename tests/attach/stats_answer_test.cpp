// Statistics of an attached policy through the statistics library: a get item answered with
// the per-class figures of the simulated counters, a clear that keeps checkpointed backups,
// counts since the clear, the backups rebuilt from their checkpoint records as after a
// restart, and the removal of the backups after a failed clear.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "agent/statistics/qos_ea_bags.h"
#include "agent/statistics/qos_ea_stats_clear.h"
#include "agent/statistics/qos_ea_stats_fill.h"
#include "agent/statistics/qos_ea_stats_req.h"
#include "agent/stores/pwhe_db.h"
#include "platform/prm/prm_stats.h"
#include "statistics/stats_read.h"
#include "tests/attach/policy_fixture.h"
#include "tests/support/stats_item.h"

namespace
{

using namespace attach_test;

int read_hook(void *, uint32_t id, uint32_t, uint32_t np, uint32_t *count, uint64_t *pkts,
              uint64_t *bytes, uint32_t mode)
{
    *count = 1;
    return prm_stats_read(np, id, pkts, bytes, mode);
}

class StatsAnswer : public AttachCard
{
  protected:
    void SetUp() override
    {
        AttachCard::SetUp();
        prm_stats_reset_all();
        prm_stats_fns fns{read_hook, nullptr};
        tallyra_add_stats_fn(&fns);
        ASSERT_EQ(attach("flat", &rec), QOS_EA_OK);
        // The port's record names the interface's policy kind, as the caps add files it.
        bsdb *db = nullptr;
        ASSERT_EQ(bsdb_new(BSDB_KIND_PORT_MAIN, MAIN_IFH, 0, EGRESS, 1, 0, 3, 0, 0, 0, &db), 0u);
        ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db, rec), QOS_EA_OK);
    }
    void TearDown() override
    {
        if (rec)
            undo(rec);
        AttachCard::TearDown();
    }

    // The counters the library reads for class i of the record: police or match ids, then the
    // queue's transmit and drop ids.
    std::vector<uint32_t> counter_ids(uint32_t i)
    {
        ifh_main *m = qos_util_search_ifh_main_by_qos_ifh(rec->qos_ifh);
        std::vector<uint32_t> ids;
        if (!m || i >= m->num_classes)
            return ids;
        const stats_classinfo *c = &m->classes[i];
        for (uint32_t k = 0; k < stats_police_slots(c->node_flags, c->police_flags); k++)
            ids.push_back(c->stats_id + k);
        if (stats_has_queue(c->node_flags, c->police_flags)) {
            stats_queue_ids q;
            EXPECT_EQ(qos_stats_get_queue_ids(m, c, &q), 0);
            ids.push_back(q.conform);
            for (uint32_t d = 0; d < q.num_drops; d++)
                ids.push_back(q.drops[d]);
        }
        return ids;
    }
    void advance(uint32_t id, uint64_t pkts, uint64_t bytes)
    {
        prm_stats_advance(uint32_t((rec->qos_ifh >> 40) & 7), id, pkts, bytes);
    }

    // The decoded answer to a get item of the record's interface; false when it has none.
    bool get(qos_stats *out, uint32_t since_clear, uint32_t *status)
    {
        stats_req r{};
        r.if_type = htonl(1);
        r.caps_type = htonl(EGRESS);
        r.since_clear = htonl(since_clear);
        im_caps_record item{};
        item.ifh = MAIN_IFH;
        item.caps = 166;
        item.dpc_type = IM_DPC_GET_STATS;
        item.dpc_params = reinterpret_cast<uint8_t *>(&r);
        item.dpc_params_len_bytes = sizeof r;
        stats_test::item_answer a = stats_test::run_item(item);
        *status = a.status;
        if (a.payload.size() < 16)
            return false;
        const uint8_t *p = a.payload.data();
        uint32_t bag_len = 0;
        memcpy(&bag_len, p + 4, 4);
        bag_len = ntohl(bag_len);
        EXPECT_EQ(a.payload.size(), uint64_t(bag_len) + 16);
        return bag_decode(p + 12, bag_len, out, &qos_stats_bag) == 0;
    }
    std::map<std::string, gen_stats_st> classes(uint32_t since_clear)
    {
        qos_stats s{};
        uint32_t status = 1;
        std::map<std::string, gen_stats_st> out;
        EXPECT_TRUE(get(&s, since_clear, &status)) << std::hex << status;
        EXPECT_EQ(status, 0u);
        for (uint32_t i = 0; i < s.class_stats_len; i++)
            out[s.class_stats_val[i].ClassName] = s.class_stats_val[i].GeneralStats;
        bag_free_indirections(&s, &qos_stats_bag);
        return out;
    }
    qos_rc clear()
    {
        stats_req r{};
        r.if_type = 1;
        r.caps_type = EGRESS;
        return qos_ea_clear_if_stats(MAIN_IFH, nullptr, &r, "");
    }
    std::vector<qos_ea_bkup_clear_counter *> backups()
    {
        std::vector<qos_ea_bkup_clear_counter *> out;
        for (class_info *c = static_cast<class_info *>(rec->class_list.qhead); c;
             c = qos_ea_class_tree_next(c))
            out.push_back(c->bkup_clear_counter);
        return out;
    }

    if_qos *rec = nullptr;
};

// The transmit and drop counters of each class's queue are reported under the class's name.
TEST_F(StatsAnswer, GetReportsEachClassFromItsCounters)
{
    for (uint32_t i = 0; i < 2; i++) {
        std::vector<uint32_t> ids = counter_ids(i);
        ASSERT_GE(ids.size(), 2u) << "class " << i << " has a queue";
        advance(ids[ids.size() - 2], 100 * (i + 1), 10000 * (i + 1)); // transmit
        advance(ids.back(), 7 * (i + 1), 700 * (i + 1));              // drop
    }
    auto got = classes(0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got["voice"].TransmitPackets, 100u);
    EXPECT_EQ(got["voice"].TransmitBytes, 10000u);
    EXPECT_EQ(got["voice"].TotalDropPackets, 7u);
    EXPECT_EQ(got["class-default"].TransmitPackets, 200u);
    EXPECT_EQ(got["class-default"].TotalDropBytes, 1400u);
}

// A clear keeps backups (checkpointed in table 10); 100 more packets read 100 since the clear
// and the full count without since_clear; the backups rebuilt from their records (as a restart
// does) give the same answer.
TEST_F(StatsAnswer, ClearKeepsCheckpointedBackupsThatSurviveTheReplay)
{
    std::vector<uint32_t> ids = counter_ids(0);
    ASSERT_GE(ids.size(), 2u);
    uint32_t tx = ids[ids.size() - 2];
    advance(tx, 500, 50000);
    ASSERT_EQ(clear(), QOS_EA_OK);
    for (qos_ea_bkup_clear_counter *b : backups()) {
        ASSERT_NE(b, nullptr);
        EXPECT_NE(b->bkup_recid, 0u);
    }
    plat::json tables = chkpt_json();
    ASSERT_EQ(tables["10"].size(), 2u);
    advance(tx, 100, 10000);
    EXPECT_EQ(classes(1)["voice"].TransmitPackets, 100u);
    EXPECT_EQ(classes(1)["voice"].TransmitBytes, 10000u);
    EXPECT_EQ(classes(0)["voice"].TransmitPackets, 600u);

    // The restart: the classes come back without backups; table 10 gives them back.
    for (class_info *c = static_cast<class_info *>(rec->class_list.qhead); c;
         c = qos_ea_class_tree_next(c)) {
        free(c->bkup_clear_counter->bkup_q_stats);
        free(c->bkup_clear_counter->bkup_red_profile_stats);
        free(c->bkup_clear_counter);
        c->bkup_clear_counter = nullptr;
    }
    EXPECT_EQ(classes(1)["voice"].TransmitPackets, 600u);
    for (const auto &r : tables["10"]) {
        std::vector<uint8_t> bytes = r[1];
        ASSERT_EQ(bytes.size(), sizeof(qos_ea_chkpt_class_bkup_rec));
        qos_ea_chkpt_class_bkup_rec b;
        memcpy(&b, bytes.data(), sizeof b);
        EXPECT_EQ(qos_ea_replay_class_bkup(&b, r[0]), QOS_EA_OK);
    }
    EXPECT_EQ(classes(1)["voice"].TransmitPackets, 100u);

    // A clear in hardware since then (the counter restarted): 0, not a wrapped count.
    prm_stats_set(uint32_t((rec->qos_ifh >> 40) & 7), tx, 3, 300);
    EXPECT_EQ(classes(1)["voice"].TransmitPackets, 0u);
    EXPECT_EQ(classes(1)["voice"].TransmitBytes, 0u);
}

// A sub-interface leaving a port's service fragment hands its queue counts to the fragment's
// history: transmit to conform, drops to drop, exceed untouched.
TEST_F(StatsAnswer, FragmentHistoryCollectsTheQueueCounts)
{
    for (uint32_t i = 0; i < 2; i++) {
        std::vector<uint32_t> ids = counter_ids(i);
        ASSERT_GE(ids.size(), 2u);
        advance(ids[ids.size() - 2], 10 * (i + 1), 1000 * (i + 1));
        advance(ids.back(), i + 1, 100 * (i + 1));
    }
    bsdb_sfrag_elem elem{};
    elem.history[4] = 5;
    qos_ea_stats_collection_sfrag_referred(rec, &elem);
    EXPECT_EQ(elem.history[0], 3u); // drop packets
    EXPECT_EQ(elem.history[1], 300u);
    EXPECT_EQ(elem.history[2], 30u); // conform packets
    EXPECT_EQ(elem.history[3], 3000u);
    EXPECT_EQ(elem.history[4], 5u);
}

// After a failed clear every class's backup is freed and its pointer nulled, also when a
// checkpoint delete fails on the way (the next class is still cleaned).
TEST_F(StatsAnswer, BackupCleanUpNullsEveryPointerEvenWhenADeleteFails)
{
    ASSERT_EQ(clear(), QOS_EA_OK);
    for (qos_ea_bkup_clear_counter *b : backups())
        ASSERT_NE(b, nullptr);
    plat::fault_set("chkpt_delete", plat::fault_mode::once);
    EXPECT_NE(qos_ea_clean_up_bkup_ctr(rec->qos_ifh, QOS_EA_ERR_NOMEM), QOS_EA_OK);
    for (qos_ea_bkup_clear_counter *b : backups())
        EXPECT_EQ(b, nullptr);
    // The records the deletes removed are gone; undo() frees the classes without touching a
    // freed backup (the address checker would see it).
    EXPECT_LE(chkpt_json()["10"].size(), 1u);
}

// An interface of another NP with the same micro-IDB index (the same low 40 bits of qos_ifh),
// filed first: the backups of a clear are restored onto, and cleaned from, the interface that
// made them, never the other one.
TEST_F(StatsAnswer, BackupsFollowTheWholeQosIfhAcrossNps)
{
    auto *other = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
    other->ifh = 0x9300;
    other->dir = EGRESS;
    other->qos_ifh = rec->qos_ifh ^ (1ull << 40); // the next NP
    queue_init(&other->class_list, QOS_MAX_CLASSES);
    ASSERT_EQ(qos_util_remove_if_qos(rec), QOS_EA_OK);
    ASSERT_EQ(qos_util_insert_if_qos(other), QOS_EA_OK);
    ASSERT_EQ(qos_util_insert_if_qos(rec), QOS_EA_OK);

    ASSERT_EQ(clear(), QOS_EA_OK);
    plat::json tables = chkpt_json();
    ASSERT_EQ(tables["10"].size(), 2u);
    for (const auto &r : tables["10"]) {
        qos_ea_chkpt_class_bkup_rec b;
        std::vector<uint8_t> bytes = r[1];
        memcpy(&b, bytes.data(), sizeof b);
        EXPECT_EQ(qos_ea_replay_class_bkup(&b, r[0]), QOS_EA_OK);
    }
    EXPECT_EQ(qos_ea_clean_up_bkup_ctr(rec->qos_ifh, QOS_EA_ERR_NOMEM), QOS_EA_OK);
    for (qos_ea_bkup_clear_counter *b : backups())
        EXPECT_EQ(b, nullptr);
    EXPECT_TRUE(chkpt_json()["10"].empty());
    qos_util_remove_if_qos(other);
    free(other);
}

// Clear all passes over subscribers whose parent is missing or a valid SVLAN parent, and PWHE
// sub-interfaces under an aggregate shaper; every other record is cleared (a subscriber in
// hardware, the rest through backups).
TEST_F(StatsAnswer, ClearAllSkipsSubscribersAndPwheSubinterfacesItMustNotClear)
{
    constexpr uint32_t PARENT = 0x9100, PWHE = 0x9200;
    auto *parent = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
    parent->ifh = PARENT;
    parent->dir = EGRESS;
    parent->qos_ifh = 0x7700000000ull | PARENT;
    ASSERT_EQ(qos_util_insert_if_qos(parent), QOS_EA_OK);
    ASSERT_EQ(qos_ea_pwhe_init(), QOS_EA_OK);
    pwhe_db_t *db = nullptr;
    ASSERT_EQ(qos_ea_pwhe_db_new(8, PWHE, EGRESS, 100, &db), QOS_EA_OK);
    if_qos pwhe_main{};
    db->pwhe_if_qos = &pwhe_main;

    const if_qos saved = *rec;
    const uint32_t np = uint32_t((rec->qos_ifh >> 40) & 7);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 2; i++)
        for (uint32_t id : counter_ids(i))
            ids.push_back(id);
    ASSERT_FALSE(ids.empty());
    // Without service accounting the library clears a subscriber's counters in the hardware.
    ifh_main *m = qos_util_search_ifh_main_by_qos_ifh(rec->qos_ifh);
    ASSERT_NE(m, nullptr);
    const uint32_t service_classes = m->num_service_class;
    m->num_service_class = 0;
    // Cleared: backups kept, or a counter read in clearing mode.
    auto cleared = [&] {
        bool any = false;
        for (qos_ea_bkup_clear_counter *b : backups())
            any = any || b != nullptr;
        for (uint32_t id : ids)
            any = any || prm_stats_clear_count(np, id) != 0;
        return any;
    };
    const struct {
        const char *name;
        uint16_t intf_type, parent_type;
        uint32_t parent_ifh;
        bool valid_svlan_parent, agg_shaper, want_cleared;
    } cases[] = {
        {"a plain interface", saved.intf_type, 0, 0, false, false, true},
        {"subscriber without its parent", 65, 25, 0x9999, false, false, false},
        {"subscriber of a valid SVLAN parent", 66, 25, PARENT, true, false, false},
        {"subscriber of an ordinary parent", 65, 25, PARENT, false, false, true},
        {"PWHE sub-interface under an aggregate shaper", 25, 82, PWHE, false, true, false},
        {"PWHE sub-interface without one", 25, 82, PWHE, false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prm_stats_reset_all();
        rec->intf_type = c.intf_type;
        rec->parent_ifh = c.parent_ifh;
        qos_ea_init_data_hdr hdr{};
        std::memcpy(&hdr, saved.init_data, sizeof hdr);
        hdr.parent_intf_type = c.parent_type;
        hdr.parent_ifhandle = c.parent_ifh;
        std::memcpy(rec->init_data, &hdr, sizeof hdr);
        parent->valid_subscriber_parent = c.valid_svlan_parent;
        pwhe_main.pwhe_flags = c.agg_shaper ? IF_QOS_PWHE_AGG_SHAPER_MBR : 0;
        im_caps_record item{};
        item.ifh = MAIN_IFH;
        item.caps = 166;
        item.dpc_type = IM_DPC_CLEAR_ALL_STATS;
        qos_ea_clear_all_items(&item, 0);
        EXPECT_EQ(cleared(), c.want_cleared);
        qos_ea_clean_up_bkup_ctr(rec->qos_ifh, QOS_EA_OK);
    }
    m->num_service_class = service_classes;
    rec->intf_type = saved.intf_type;
    rec->parent_ifh = saved.parent_ifh;
    std::memcpy(rec->init_data, saved.init_data, sizeof rec->init_data);
    db->pwhe_if_qos = nullptr;
    qos_ea_pwhe_db_destroy();
    qos_util_remove_if_qos(parent);
    free(parent);
}

} // namespace
