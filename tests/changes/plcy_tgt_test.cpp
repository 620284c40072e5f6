// The policy-target table, the modification queue with its limit, and the staged replay of a
// table through the agent's own modification transaction.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/changes/qos_ea_changes.h"
#include "agent/changes/qos_ea_plcy_tgt.h"
#include "agent/core/intf_query.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/policy_links.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "platform/ifh/ifh.h"
#include "platform/log/syslog.h"
#include "platform/qos_client/policy_store.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

namespace
{
namespace plcy_tgt_test_local
{

plcy_target target(uint32_t ifh, uint32_t dir)
{
    plcy_target t{};
    t.ifh = ifh;
    t.dir = dir;
    return t;
}

class PlcyTgtTable : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        ASSERT_EQ(plcy_tgt_hash_create(&table), QOS_EA_OK);
    }
    void TearDown() override
    {
        plcy_tgt_hash_delete(table);
        e2e::RuntimeDirTest::TearDown();
    }
    qos_rc insert(const char *name, uint32_t ifh, uint32_t dir, const plcy_mp_word *mp = nullptr)
    {
        plcy_target t = target(ifh, dir);
        return insert_if_info_in_plcy_tgt_hash(table, name, &t, mp);
    }
    plcy_tgt_hash *table = nullptr;
};

TEST_F(PlcyTgtTable, ATargetIsListedOncePerDirectionAndTheArrayDoubles)
{
    ASSERT_EQ(create_policy_name_in_plcy_tgt_hash(table, "pm", nullptr, 1), QOS_EA_OK);
    EXPECT_EQ(insert("pm", 0x10, 0), QOS_EA_OK);
    EXPECT_EQ(insert("pm", 0x10, 0), QOS_EA_OK); // the same (ifh, dir): not added
    EXPECT_EQ(insert("pm", 0x10, 1), QOS_EA_OK); // the other direction: a second target
    EXPECT_EQ(insert("pm", 0x20, 1), QOS_EA_OK);
    plcy_tgt *rec = plcy_tgt_hash_find(table, "pm");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->curr_tgts, 3u);
    EXPECT_EQ(rec->num_targets, 4u); // 1, then 2, then 4
    EXPECT_EQ(rec->targets[1].ifh, 0x10u);
    EXPECT_EQ(rec->targets[1].dir, 1u);
    EXPECT_EQ(rec->targets[2].ifh, 0x20u);
}

TEST_F(PlcyTgtTable, TheFirstInsertionFixesTheMultiPolicyWordAndTheHandleStays)
{
    int h1 = 0, h2 = 0;
    ASSERT_EQ(create_policy_name_in_plcy_tgt_hash(table, "pm", &h1, 1), QOS_EA_OK);
    ASSERT_EQ(create_policy_name_in_plcy_tgt_hash(table, "pm", &h2, 1), QOS_EA_OK);
    const plcy_mp_word first{1, 2}, later{0, 0};
    EXPECT_EQ(insert("pm", 0x10, 0, &first), QOS_EA_OK);
    EXPECT_EQ(insert("pm", 0x11, 0, &later), QOS_EA_OK);
    plcy_tgt *rec = plcy_tgt_hash_find(table, "pm");
    EXPECT_EQ(rec->phd, &h1);
    EXPECT_EQ(rec->num_targets, 2u);
    EXPECT_EQ(rec->mp_word.policy_type, 1u);
    EXPECT_EQ(rec->mp_word.seq_id, 2u);
    EXPECT_EQ(plcy_tgt_hash_count(table), 1u);
}

// One policy may be a single policy on one interface and one half of a pair on another: each
// target keeps its own word, through the array's growth; the same interface under another word is
// another record of it.
TEST_F(PlcyTgtTable, EachTargetKeepsItsOwnWordThroughGrowth)
{
    ASSERT_EQ(create_policy_name_in_plcy_tgt_hash(table, "pm", nullptr, 1), QOS_EA_OK);
    const plcy_mp_word single{0, 0}, seq1{1, 1}, seq2{1, 2};
    struct step {
        uint32_t ifh;
        const plcy_mp_word *mp;
    };
    for (const step &s : {step{0x10, &seq1}, step{0x20, &single}, step{0x20, &single},
                          step{0x20, &seq2}, step{0x30, nullptr}, step{0x40, &seq1}})
        ASSERT_EQ(insert("pm", s.ifh, 1, s.mp), QOS_EA_OK) << s.ifh;
    plcy_tgt *rec = plcy_tgt_hash_find(table, "pm");
    ASSERT_EQ(rec->curr_tgts, 5u);
    const plcy_mp_word *words = plcy_tgt_hash_target_words(rec);
    ASSERT_NE(words, nullptr);
    const uint32_t want_ifh[] = {0x10, 0x20, 0x20, 0x30, 0x40};
    const plcy_mp_word want[] = {seq1, single, seq2, single, seq1};
    for (uint32_t i = 0; i < 5; i++) {
        EXPECT_EQ(rec->targets[i].ifh, want_ifh[i]) << i;
        EXPECT_EQ(words[i].policy_type, want[i].policy_type) << i;
        EXPECT_EQ(words[i].seq_id, want[i].seq_id) << i;
    }
    EXPECT_EQ(rec->mp_word.seq_id, 1u); // the first target's
    plcy_tgt_hash_clear_targets(rec);
    EXPECT_EQ(rec->targets, nullptr);
    EXPECT_EQ(plcy_tgt_hash_target_words(rec), nullptr);
    EXPECT_EQ(rec->curr_tgts, 0u);
    EXPECT_EQ(plcy_tgt_hash_find(table, "pm"), rec); // the record stays
}

// The agent's own transactions run in batches the modification queue can hold: every target is
// visited once per stage, in the table's order, a record larger than a batch's room split over
// the next batches with its targets' words; a batch's verify, apply and end run before the next
// batch, and a record without targets takes part.
struct visit_log {
    uint32_t action;
    uint32_t first_ifh;
    uint32_t count;
    bool words_match; // each target came with the word it was inserted with
};
std::vector<visit_log> visits;

// The word a target of the batching test is inserted with: a pair's second policy on odd
// handles, a single policy on even ones.
plcy_mp_word word_for(uint32_t ifh)
{
    return ifh & 1 ? plcy_mp_word{1, 2} : plcy_mp_word{0, 0};
}

void log_visit(void *data, uint16_t, const void *, void *stage_ptr)
{
    auto *rec = static_cast<plcy_tgt *>(data);
    auto *stage = static_cast<plcy_tgt_stage *>(stage_ptr);
    bool match = rec->num_targets == 0 || stage->words != nullptr;
    for (uint32_t i = 0; match && i < rec->num_targets; i++)
        match = stage->words[i].policy_type == word_for(rec->targets[i].ifh).policy_type &&
                stage->words[i].seq_id == word_for(rec->targets[i].ifh).seq_id;
    visits.push_back(
        {stage->action, rec->num_targets ? rec->targets[0].ifh : 0, rec->num_targets, match});
}

TEST_F(PlcyTgtTable, BatchesHoldAtMostTheQueueLimitAndEveryTargetIsVisited)
{
    constexpr uint32_t BIG = 2 * IF_INFO_DB_LIMIT + 100;
    ASSERT_EQ(create_policy_name_in_plcy_tgt_hash(table, "big", nullptr, 64), QOS_EA_OK);
    ASSERT_EQ(create_policy_name_in_plcy_tgt_hash(table, "empty", nullptr, 64), QOS_EA_OK);
    for (uint32_t ifh = 1; ifh <= BIG; ifh++) {
        plcy_mp_word w = word_for(ifh);
        ASSERT_EQ(insert("big", ifh, 0, &w), QOS_EA_OK);
    }
    visits.clear();
    prm_up = uidb_up = np_up = 1; // In sync needs every server up
    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    plcy_tgt_hash_run_batches(table, log_visit, false);
    qos_ea_set_state(QOS_EA_ST_UNINIT);
    // Each batch: its verifies, applies and ends over the same slices.
    std::vector<std::vector<visit_log>> batches;
    for (size_t i = 0; i < visits.size(); i++) {
        if (visits[i].action == PL_MOD_ACTION_VERIFY &&
            (i == 0 || visits[i - 1].action != PL_MOD_ACTION_VERIFY))
            batches.emplace_back();
        batches.back().push_back(visits[i]);
    }
    ASSERT_EQ(batches.size(), 3u);
    const uint32_t stages[] = {PL_MOD_ACTION_VERIFY, PL_MOD_ACTION_APPLY, PL_MOD_ACTION_END};
    uint32_t next_ifh = 1, empty_seen = 0;
    for (const std::vector<visit_log> &b : batches) {
        ASSERT_EQ(b.size() % 3, 0u);
        const size_t n = b.size() / 3;
        uint32_t in_batch = 0;
        for (size_t k = 0; k < n; k++) {
            for (uint32_t stage = 0; stage < 3; stage++) {
                const visit_log &v = b[stage * n + k];
                EXPECT_EQ(v.action, stages[stage]);
                EXPECT_EQ(v.count, b[k].count);
                EXPECT_EQ(v.first_ifh, b[k].first_ifh);
                EXPECT_TRUE(v.words_match);
            }
            if (b[k].count == 0) {
                empty_seen++;
                continue;
            }
            EXPECT_EQ(b[k].first_ifh, next_ifh);
            next_ifh += b[k].count;
            in_batch += b[k].count;
        }
        EXPECT_LE(in_batch, IF_INFO_DB_LIMIT);
    }
    EXPECT_EQ(next_ifh, BIG + 1);
    EXPECT_EQ(empty_seen, 1u);
    EXPECT_EQ(plcy_tgt_hash_find(table, "big")->targets, nullptr); // released at the end
    EXPECT_EQ(plcy_tgt_hash_count(table), 2u);

    // Not in sync, no batch can open: nothing is visited.
    ASSERT_EQ(insert("big", 1, 0), QOS_EA_OK);
    visits.clear();
    qos_ea_set_state(QOS_EA_ST_OUT_OF_SYNC);
    plcy_tgt_hash_run_batches(table, log_visit, false);
    qos_ea_set_state(QOS_EA_ST_UNINIT);
    prm_up = uidb_up = np_up = 0;
    EXPECT_TRUE(visits.empty());
}

// Interfaces of one policy may be announced after its first target went in: the array grows with
// the announcement instead of the next target landing past its end.
TEST_F(PlcyTgtTable, AnAnnouncementAfterTheFirstTargetGrowsTheArray)
{
    ASSERT_EQ(create_policy_name_in_plcy_tgt_hash(table, "pm", nullptr, 1), QOS_EA_OK);
    ASSERT_EQ(insert("pm", 0x10, 0), QOS_EA_OK);
    ASSERT_EQ(create_policy_name_in_plcy_tgt_hash(table, "pm", nullptr, 1), QOS_EA_OK);
    ASSERT_EQ(insert("pm", 0x20, 0), QOS_EA_OK);
    ASSERT_EQ(insert("pm", 0x30, 0), QOS_EA_OK);
    plcy_tgt *rec = plcy_tgt_hash_find(table, "pm");
    ASSERT_EQ(rec->curr_tgts, 3u);
    EXPECT_GE(rec->num_targets, 3u);
    EXPECT_EQ(rec->targets[0].ifh, 0x10u);
    EXPECT_EQ(rec->targets[2].ifh, 0x30u);
}

// A name nobody announced adds nothing; one announced with no target still takes targets without
// writing past its array (the address sanitizer tree catches that).
TEST_F(PlcyTgtTable, UnknownNamesAreIgnoredAndAnEmptyAnnouncementStillGrows)
{
    EXPECT_EQ(insert("nobody", 0x10, 0), QOS_EA_OK);
    EXPECT_EQ(plcy_tgt_hash_count(table), 0u);
    ASSERT_EQ(create_policy_name_in_plcy_tgt_hash(table, "pm", nullptr, 0), QOS_EA_OK);
    for (uint32_t ifh = 1; ifh <= 5; ifh++)
        EXPECT_EQ(insert("pm", ifh, 0), QOS_EA_OK);
    EXPECT_EQ(plcy_tgt_hash_find(table, "pm")->curr_tgts, 5u);
    EXPECT_EQ(plcy_tgt_hash_expected(table, "pm"), 8u);
}

// ---- Modification queue -----------------------------------------------------------------------

class IfInfoDb : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        init_if_info_db();
    }
    void TearDown() override
    {
        free_all_if_info_in_db();
        e2e::RuntimeDirTest::TearDown();
    }
    qos_rc queue(uint32_t ifh, const uint32_t *ul = nullptr, const plcy_mp_word *mp = &single)
    {
        return insert_if_info_into_db(ifh, 3, 0, ul, 1000, 1, nullptr, header, nullptr, 0, 0, mp);
    }
    static constexpr plcy_mp_word single{0, 0};
    uint8_t header[QOS_INIT_DATA_SIZE] = {};
};

// One batch holds 4000 targets; the next ones wait for a later batch, and go with the batch when
// it is released from an entry on or whole.
TEST_F(IfInfoDb, TheQueueHoldsFourThousandTargetsAndKeepsTheNextForALaterBatch)
{
    for (uint32_t i = 0; i < IF_INFO_DB_LIMIT; i++)
        ASSERT_EQ(queue(0x1000 + i), QOS_EA_OK) << i;
    EXPECT_EQ(pl_mod_if_info_waiting(), 0u);
    EXPECT_EQ(queue(0x9998), QOS_EA_OK);
    EXPECT_EQ(queue(0x9999), QOS_EA_OK);
    EXPECT_EQ(queue_size(&if_info_db), IF_INFO_DB_LIMIT);
    EXPECT_EQ(pl_mod_if_info_waiting(), 2u);
    uint32_t n = 0;
    for (if_info *e = pl_mod_if_info_db_get_next(nullptr); e; e = pl_mod_if_info_db_get_next(e))
        EXPECT_LT(e->ifh, 0x9998u) << ++n;
    if_info *last = pl_mod_if_info_db_get_next(nullptr);
    while (pl_mod_if_info_db_get_next(last))
        last = pl_mod_if_info_db_get_next(last);
    free_all_next_if_info_in_db(last);
    EXPECT_EQ(queue_size(&if_info_db), IF_INFO_DB_LIMIT - 1);
    EXPECT_EQ(pl_mod_if_info_waiting(), 0u);
    EXPECT_EQ(queue(0x9999), QOS_EA_OK);
    EXPECT_EQ(queue(0x999a), QOS_EA_OK);
    EXPECT_EQ(pl_mod_if_info_waiting(), 1u);
    free_all_if_info_in_db();
    EXPECT_EQ(queue_size(&if_info_db), 0u);
    EXPECT_EQ(pl_mod_if_info_waiting(), 0u);
}

TEST_F(IfInfoDb, RefusedTargetsQueueNothing)
{
    EXPECT_EQ(queue(0x10, nullptr, nullptr), QOS_EA_ERR_INVALID);
    uint32_t members[IF_INFO_UL_SLOTS] = {};
    members[3] = 0xdead0; // not on the card: its port information cannot be read
    EXPECT_NE(queue(0x10, members), QOS_EA_OK);
    EXPECT_EQ(queue_size(&if_info_db), 0u);
    members[3] = 0;
    EXPECT_EQ(queue(0x10, members), QOS_EA_OK);
    EXPECT_EQ(queue_size(&if_info_db), 1u);
}

TEST_F(IfInfoDb, FreeingFromAnEntryReleasesItAndEveryLaterOne)
{
    for (uint32_t ifh : {1u, 2u, 3u})
        ASSERT_EQ(queue(ifh), QOS_EA_OK);
    free_all_next_if_info_in_db(pl_mod_if_info_db_get_next(pl_mod_if_info_db_get_next(nullptr)));
    ASSERT_EQ(queue_size(&if_info_db), 1u);
    EXPECT_EQ(pl_mod_if_info_db_get_next(nullptr)->ifh, 1u);
    free_all_next_if_info_in_db(nullptr); // does nothing
    EXPECT_EQ(queue_size(&if_info_db), 1u);
}

// ---- Staged replay ----------------------------------------------------------------------------

std::vector<std::string> calls;

qos_rc fake_remove(const qos_ea_kind_remove_call &c)
{
    uint32_t ifh = c.ifh, dir = c.dir;
    calls.push_back("remove " + std::to_string(ifh) + "/" + std::to_string(dir));
    if_qos *q = nullptr;
    if (qos_util_search_if_qos(ifh, 0, 0, dir, &q, nullptr) == QOS_EA_OK && q) {
        (void)qos_util_remove_if_qos(q);
        std::free(q);
    }
    return QOS_EA_OK;
}
qos_rc fake_add(const qos_ea_attach_req &c)
{
    uint32_t ifh = c.ifh, dir = c.dir;
    calls.push_back("add " + std::to_string(ifh) + "/" + std::to_string(dir));
    return ifh == 0x30 ? QOS_EA_ERR_INVALID : QOS_EA_OK;
}

// The main interfaces' operations: the re-application's removal and attach.
constexpr qos_ea_kind_ops fake_main{nullptr, nullptr, fake_add, fake_remove, false};

const qos_ea_kind_ops *fake_kinds(uint32_t mapped_ift)
{
    return mapped_ift == TSR_PM_MAPPED_IFT_MAIN ? &fake_main : nullptr;
}

class MarkNSweepReplay : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        calls.clear();
        // The collected interfaces are main interfaces of ports of the card.
        plat::json ifs = plat::json::array();
        uint32_t port = 0;
        for (uint32_t ifh : {0x10u, 0x20u, 0x30u, 0x4000u})
            ifs.push_back({{"ifh", ifh},
                           {"pm_type", 3},
                           {"port", (1u << 16) | port++},
                           {"bandwidth_kbps", 1000000}});
        plat::doc_save("card", {{"nps", 1}, {"interfaces", ifs}});
        ASSERT_EQ(bsdb_tables_init(), 0u);
        ASSERT_EQ(qos_util_api_init(), QOS_EA_OK);
        ASSERT_EQ(plcy_tgt_hash_create(&table), QOS_EA_OK);
        qos_ea_pl_mod_ops ops{fake_kinds};
        qos_ea_pl_mod_set_ops(&ops);
        prm_up = uidb_up = np_up = 1;
        // The verify stage checks the policies it re-applies: configure real ones.
        plat::json marking = {
            {"classes", {{{"class", "class-default"}, {"actions", {"set dscp af11"}}}}}};
        plat::doc_save("config", {{"policy_maps", {{"pm-a", marking}, {"pm-b", marking}}}});
        std::string err;
        ASSERT_TRUE(qc::store_reload(&err)) << err;
    }
    void TearDown() override
    {
        qos_ea_pl_mod_set_ops(nullptr);
        plcy_tgt_hash_delete(table);
        bsdb_tables_destroy();
        while (if_qos *q = qos_util_get_if_qos_list_head()) {
            (void)qos_util_remove_if_qos(q);
            std::free(q);
        }
        qos_ea_set_state(QOS_EA_ST_UNINIT);
        flat_index_reset(uidb_hash);
        std::free(uidb_hash);
        uidb_hash = nullptr;
        e2e::RuntimeDirTest::TearDown();
    }
    // A stored record of `ifh` carrying `policy` (its newest version), with its port's record as
    // an attach leaves it, collected as a target of the policy.
    void collect(uint32_t ifh, uint32_t dir, const char *policy, plcy_mp_word word = {0, 0})
    {
        auto version = qc::store_policy(policy);
        ASSERT_TRUE(version);
        const uint32_t ifhs[] = {0x10, 0x20, 0x30, 0x4000};
        uint32_t port = 0;
        while (port < 4 && ifhs[port] != ifh)
            port++;
        ASSERT_LT(port, 4u);
        auto *q = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        q->ifh = ifh;
        q->dir = dir;
        q->ul_id = QOS_UL_ID_PARENT;
        q->base_ul_id = QOS_BASE_UL_ID_NONE;
        q->mapped_ift = 3;
        q->port = (1u << 16) | port;
        q->policy_handle = const_cast<void *>(static_cast<const void *>(version->top));
        q->policy_type = word.policy_type;
        q->seq_id = word.seq_id;
        q->qos_ifh = qos_ea_compose_qos_ifh(q);
        auto *hdr = reinterpret_cast<qos_ea_init_data_hdr *>(q->init_data);
        snprintf(hdr->policy_name, sizeof hdr->policy_name, "%s", policy);
        hdr->intf_type = 30; // a main port
        ASSERT_EQ(qos_util_insert_if_qos(q), QOS_EA_OK);
        bsdb *db = nullptr;
        ASSERT_EQ(bsdb_new(BSDB_KIND_PORT_MAIN, ifh, 0, dir, tsr_np_lib_get_subslot(q->port),
                           tsr_np_lib_get_ifsubinst(q->port),
                           tsr_np_lib_get_ifsubinst_port(q->port), 0, 0, 0, &db),
                  0u);
        ASSERT_EQ(create_policy_name_in_plcy_tgt_hash(table, policy, q->policy_handle, 1),
                  QOS_EA_OK);
        plcy_target t = target(ifh, dir);
        ASSERT_EQ(insert_if_info_in_plcy_tgt_hash(table, policy, &t, &word), QOS_EA_OK);
    }
    plcy_tgt_hash *table = nullptr;
};

// Every collected interface is taken off before any is put on again, the batch closes and the
// agent is back in sync; an add that fails leaves the interface shown as a placeholder.
TEST_F(MarkNSweepReplay, AllRemovalsRunBeforeTheAdditionsAndTheAgentEndsInSync)
{
    collect(0x10, 0, "pm-a");
    collect(0x20, 1, "pm-b");
    collect(0x30, 0, "pm-a");
    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    plcy_tgt_hash_mark_n_sweep(table);
    ASSERT_EQ(calls.size(), 6u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(calls[i].rfind("remove", 0), 0u) << calls[i];
    for (size_t i = 3; i < 6; i++)
        EXPECT_EQ(calls[i].rfind("add", 0), 0u) << calls[i];
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_IN_SYNC);
    EXPECT_EQ(iir_eor, 0);
    EXPECT_EQ(queue_size(&if_info_db), 0u);
    if_qos *left = nullptr;
    ASSERT_EQ(qos_util_search_if_qos(0x30, 0, 0, 0, &left, nullptr), QOS_EA_OK);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->instance_type, IF_QOS_INSTANCE_DUMMY);
    EXPECT_STREQ(left->policy_name, "pm-a");
    if_qos *added = nullptr;
    ASSERT_EQ(qos_util_search_if_qos(0x10, 0, 0, 0, &added, nullptr), QOS_EA_OK);
    EXPECT_EQ(added, nullptr);                                      // the fake add programs nothing
    EXPECT_EQ(plcy_tgt_hash_find(table, "pm-a")->targets, nullptr); // the end stage released it
}

// An NP-virtual interface whose per-NP records outlived its parent (a restart before the parent
// was saved) is re-applied like any other: its NP records are no member interfaces.
TEST_F(MarkNSweepReplay, NpRecordsOfAnNpVirtualInterfaceAreNotTakenForMembers)
{
    collect(0x4000, 0, "pm-a");
    for (uint32_t np = 0; np < 2; np++) {
        auto *q = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        q->ifh = 0x4000;
        q->ul_ifh = np + 1;
        q->ul_id = uint16_t(np);
        q->base_ul_id = QOS_BASE_UL_ID_NONE;
        q->is_all_np_virtual_interface = 1;
        q->qos_ifh = qos_ea_compose_qos_ifh(q);
        ASSERT_EQ(qos_util_insert_if_qos(q), QOS_EA_OK);
    }
    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    plcy_tgt_hash_mark_n_sweep(table);
    EXPECT_EQ(calls, (std::vector<std::string>{"remove 16384/0", "add 16384/0"}));
}

// A policy that is a single policy on one interface and the classification half of a pair on
// another: each target is verified and queued under its own word, whichever came first, and the
// replay reaches both interfaces.
TEST_F(MarkNSweepReplay, EachTargetIsVerifiedUnderItsOwnWord)
{
    const plcy_mp_word single{0, 0}, half{1, 1};
    for (bool half_first : {false, true}) {
        SCOPED_TRACE(half_first ? "the pair's half first" : "the single policy first");
        calls.clear();
        collect(half_first ? 0x20 : 0x10, 1, "pm-a", half_first ? half : single);
        collect(half_first ? 0x10 : 0x20, 1, "pm-a", half_first ? single : half);
        qos_ea_set_state(QOS_EA_ST_IN_SYNC);
        plcy_tgt *rec = plcy_tgt_hash_find(table, "pm-a");
        rec->num_targets = rec->curr_tgts;
        char err[256] = {};
        ASSERT_EQ(pl_mod_func(0, rec, PL_MOD_ACTION_VERIFY, err, 0, 1, 0, 1, 0, rec->mp_word,
                              plcy_tgt_hash_target_words(rec)),
                  QOS_EA_OK);
        std::vector<std::string> queued;
        for (if_info *e = pl_mod_if_info_db_get_next(nullptr); e; e = pl_mod_if_info_db_get_next(e))
            queued.push_back(std::to_string(e->ifh) + " " + std::to_string(e->mp_word.policy_type) +
                             "/" + std::to_string(e->mp_word.seq_id));
        std::sort(queued.begin(), queued.end());
        EXPECT_EQ(queued, (std::vector<std::string>{"16 0/0", "32 1/1"}));
        EXPECT_EQ(pl_mod_func(0, rec, PL_MOD_ACTION_ABORT, err, 0, 1, 0, 1, 0, rec->mp_word),
                  QOS_EA_OK);

        plcy_tgt_hash_mark_n_sweep(table);
        for (const char *add : {"add 16/1", "add 32/1"})
            EXPECT_NE(std::find(calls.begin(), calls.end(), add), calls.end()) << add;
        EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_IN_SYNC);
        // The next round collects both again, in the other order.
        plcy_tgt_hash_delete(table);
        ASSERT_EQ(plcy_tgt_hash_create(&table), QOS_EA_OK);
        bsdb_tables_destroy();
        ASSERT_EQ(bsdb_tables_init(), 0u);
        while (if_qos *q = qos_util_get_if_qos_list_head()) {
            (void)qos_util_remove_if_qos(q);
            std::free(q);
        }
    }
}

TEST_F(MarkNSweepReplay, AnAgentNotInSyncAppliesNothingAndIsNotLeftModifying)
{
    collect(0x10, 0, "pm-a");
    qos_ea_set_state(QOS_EA_ST_OUT_OF_SYNC);
    plcy_tgt_hash_mark_n_sweep(table);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_OUT_OF_SYNC);
    EXPECT_EQ(iir_eor, 0);
}

// The policy client library's callback and the verify stage, on records the fixture collects.
class PlModWrapper : public MarkNSweepReplay
{
  protected:
    // The collected record of `policy`, presenting exactly its filled targets.
    plcy_tgt *record(const char *policy)
    {
        plcy_tgt *rec = plcy_tgt_hash_find(table, policy);
        rec->num_targets = rec->curr_tgts;
        return rec;
    }
    void configure(const plat::json &pmaps)
    {
        plat::doc_save("config", {{"policy_maps", pmaps}});
        std::string err;
        ASSERT_TRUE(qc::store_reload(&err)) << err;
    }
    char err[256] = {};
};

TEST_F(PlModWrapper, EveryActionIsAnsweredWithThePolicyNameAndTheResultText)
{
    collect(0x10, 0, "pm-a");
    collect(0x20, 0, "pm-a");
    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    plcy_tgt *rec = record("pm-a");
    const std::string ok_text = std::string("Policy pm-a: ") + cerr_strerror(QOS_EA_OK);
    EXPECT_EQ(pl_mod_func_wrapper(7, rec, PL_MOD_ACTION_VERIFY, err), 0);
    EXPECT_EQ(err, ok_text);
    EXPECT_EQ(queue_size(&if_info_db), 2u);
    EXPECT_EQ(pl_mod_func_wrapper(7, rec, 5, err), int(QOS_RC_MISSING_ARG));
    EXPECT_EQ(std::string(err).rfind("Policy pm-a: ", 0), 0u) << err;
    EXPECT_EQ(pl_mod_func_wrapper(7, rec, PL_MOD_ACTION_APPLY, err), 0);
    EXPECT_EQ(calls,
              (std::vector<std::string>{"remove 16/0", "remove 32/0", "add 16/0", "add 32/0"}));
    EXPECT_EQ(pl_mod_func_wrapper(7, rec, PL_MOD_ACTION_END, err), 0);
    EXPECT_EQ(err, ok_text);
    EXPECT_EQ(queue_size(&if_info_db), 0u);
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_IN_SYNC);
    EXPECT_EQ(pl_mod_func_wrapper(7, nullptr, PL_MOD_ACTION_VERIFY, err), int(QOS_RC_MISSING_ARG));
    EXPECT_EQ(std::string(err).rfind("UNKNOWN POLICY error: ", 0), 0u) << err;
}

// Only a batch of the agent's own re-applications resolves an aggregate bundle's rates as an
// attach does (lowered to their reference); an operator's modification refuses them, and the
// mark goes with the batch.
TEST_F(PlModWrapper, OnlyTheAgentsOwnBatchMayLowerRatesAsAnAttach)
{
    collect(0x10, 0, "pm-a");
    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    plcy_tgt *rec = record("pm-a");
    EXPECT_EQ(qos_ea_state_may_clamp_rates(), 1);
    ASSERT_EQ(pl_mod_func_wrapper(1, rec, PL_MOD_ACTION_VERIFY, err), 0);
    EXPECT_EQ(qos_ea_state_may_clamp_rates(), 0);
    ASSERT_EQ(pl_mod_func_wrapper(1, rec, PL_MOD_ACTION_ABORT, err), 0);
    EXPECT_EQ(qos_ea_state_may_clamp_rates(), 1);

    ASSERT_EQ(pl_mod_func(0, rec, PL_MOD_ACTION_VERIFY, err, 0, 1, 0, 1, 0, {0, 0}), QOS_EA_OK);
    EXPECT_EQ(qos_ea_state_is_modify_in_progress(), 1);
    EXPECT_EQ(qos_ea_state_may_clamp_rates(), 1);
    ASSERT_EQ(pl_mod_func(0, rec, PL_MOD_ACTION_APPLY, err, 0, 1, 0, 1, 0, {0, 0}), QOS_EA_OK);
    ASSERT_EQ(pl_mod_func(0, rec, PL_MOD_ACTION_END, err, 0, 1, 0, 1, 0, {0, 0}), QOS_EA_OK);
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_IN_SYNC);

    // The next operator's batch is not taken for the agent's own.
    ASSERT_EQ(pl_mod_func_wrapper(2, rec, PL_MOD_ACTION_VERIFY, err), 0);
    EXPECT_EQ(qos_ea_state_may_clamp_rates(), 0);
    ASSERT_EQ(pl_mod_func_wrapper(2, rec, PL_MOD_ACTION_ABORT, err), 0);
}

// A policy whose classification does not compile: without best effort the verify is refused and
// the callback aborts at once (the agent is back in sync, the next modification opens a batch);
// the agent's own best-effort transactions clean every target up instead.
TEST_F(PlModWrapper, ACompileFailureIsRefusedOrCleansEveryTargetInBestEffort)
{
    collect(0x10, 0, "pm-a");
    collect(0x20, 0, "pm-a");
    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    plcy_tgt *rec = record("pm-a");
    plat::fault_set("km_compile_policy_map", plat::fault_mode::once);
    EXPECT_EQ(pl_mod_func_wrapper(1, rec, PL_MOD_ACTION_VERIFY, err), int(QOS_EA_ERR_KM_COMPILE));
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_IN_SYNC);
    EXPECT_EQ(queue_size(&if_info_db), 0u);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(pl_mod_func_wrapper(2, rec, PL_MOD_ACTION_VERIFY, err), 0);
    EXPECT_EQ(queue_size(&if_info_db), 2u);
    EXPECT_EQ(pl_mod_func_wrapper(2, rec, PL_MOD_ACTION_ABORT, err), 0);
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_IN_SYNC);

    plat::fault_set("km_compile_policy_map", plat::fault_mode::once);
    EXPECT_EQ(pl_mod_func(0, rec, PL_MOD_ACTION_VERIFY, err, 0, 1, 0, 1, 0, {0, 0}), QOS_EA_OK);
    EXPECT_EQ(queue_size(&if_info_db), 0u);
    EXPECT_EQ(calls, (std::vector<std::string>{"remove 16/0", "remove 32/0"}));
    for (uint32_t ifh : {0x10u, 0x20u}) {
        if_qos *left = nullptr;
        ASSERT_EQ(qos_util_search_if_qos(ifh, 0, 0, 0, &left, nullptr), QOS_EA_OK);
        ASSERT_NE(left, nullptr) << ifh;
        EXPECT_EQ(left->instance_type, IF_QOS_INSTANCE_DUMMY);
    }
    EXPECT_EQ(pl_mod_func(0, rec, PL_MOD_ACTION_APPLY, err, 0, 1, 0, 1, 0, {0, 0}), QOS_EA_OK);
    EXPECT_EQ(pl_mod_func(0, rec, PL_MOD_ACTION_END, err, 0, 1, 0, 1, 0, {0, 0}), QOS_EA_OK);
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_IN_SYNC);

    // The placeholders the failed modification left are taken by the next verify, to be applied
    // again, not skipped (and so answered applied while they still program nothing).
    EXPECT_EQ(pl_mod_func_wrapper(3, rec, PL_MOD_ACTION_VERIFY, err), 0);
    EXPECT_EQ(queue_size(&if_info_db), 2u);
    EXPECT_EQ(pl_mod_func_wrapper(3, rec, PL_MOD_ACTION_ABORT, err), 0);
}

// A target the agent holds no record of (taken away between two batches, or never attached) is
// skipped, by the library's transaction and by the agent's own: the others go on and the agent
// stays up.
TEST_F(PlModWrapper, ATargetWithoutARecordIsSkipped)
{
    collect(0x10, 0, "pm-a");
    const plcy_target gone = target(0x20, 0);
    ASSERT_EQ(insert_if_info_in_plcy_tgt_hash(table, "pm-a", &gone, nullptr), QOS_EA_OK);
    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    plcy_tgt *rec = record("pm-a");
    EXPECT_EQ(pl_mod_func_wrapper(6, rec, PL_MOD_ACTION_VERIFY, err), 0) << err;
    ASSERT_EQ(queue_size(&if_info_db), 1u);
    EXPECT_EQ(pl_mod_if_info_db_get_next(nullptr)->ifh, 0x10u);
    EXPECT_EQ(pl_mod_func_wrapper(6, rec, PL_MOD_ACTION_ABORT, err), 0);
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_IN_SYNC);

    plcy_tgt_hash_mark_n_sweep(table);
    EXPECT_EQ(calls, (std::vector<std::string>{"remove 16/0", "add 16/0"}));
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_IN_SYNC);
}

// A subscriber parent takes a change of its rates, queued as rate-only, and refuses any other.
TEST_F(PlModWrapper, ASubscriberParentTakesRateChangesOnly)
{
    auto shaper = [](const char *rate, bool second_class) {
        plat::json classes = {{{"class", "class-default"}, {"actions", {rate}}}};
        plat::json voice = {{"class", "voice"}, {"actions", {"set dscp ef"}}};
        if (second_class)
            classes.insert(classes.begin(), voice);
        return plat::json{{"classes", classes}};
    };
    configure({{"pm-s", shaper("shape average 100 mbps", false)}});
    auto held = qc::store_policy("pm-s"); // the version the interface is programmed with
    collect(0x10, 1, "pm-s");
    if_qos *parent = nullptr;
    ASSERT_EQ(qos_util_search_if_qos(0x10, 0, 0, 1, &parent, nullptr), QOS_EA_OK);
    parent->valid_subscriber_parent = 1;
    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    plcy_tgt *rec = record("pm-s");

    configure({{"pm-s", shaper("shape average 50 mbps", false)}});
    ASSERT_EQ(pl_mod_func_wrapper(4, rec, PL_MOD_ACTION_VERIFY, err), 0) << err;
    if_info *e = pl_mod_if_info_db_get_next(nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->is_rate_only_chages, 1);
    EXPECT_EQ(e->is_subscriber_parent, 1);
    EXPECT_EQ(pl_mod_func_wrapper(4, rec, PL_MOD_ACTION_ABORT, err), 0);

    plat::json class_map = {{"voice", {{"match", {"dscp ef"}}}}};
    plat::json pmaps = {{"pm-s", shaper("shape average 100 mbps", true)}};
    plat::doc_save("config", {{"class_maps", class_map}, {"policy_maps", pmaps}});
    std::string load_err;
    ASSERT_TRUE(qc::store_reload(&load_err)) << load_err;
    EXPECT_EQ(pl_mod_func_wrapper(5, rec, PL_MOD_ACTION_VERIFY, err),
              int(QOS_EA_ERR_SVLAN_RATE_ONLY));
    EXPECT_EQ(queue_size(&if_info_db), 0u);
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_IN_SYNC);
    EXPECT_TRUE(calls.empty());
}

// ---- A transaction over more targets than one batch holds ------------------------------------

// What the re-application did to one target, and in what state the agent was then.
struct batch_call {
    bool add;
    uint32_t ifh;
    uint32_t state;
    uint32_t queued; // the current batch's size
};
std::vector<batch_call> batch_calls;
uint32_t refused_add_ifh = 0; // the attach that fails (0: none)
uint32_t down_after_ifh = 0;  // the servers go down once this target is attached (0: never)

qos_rc batch_remove(const qos_ea_kind_remove_call &c)
{
    batch_calls.push_back({false, c.ifh, qos_ea_get_state(), queue_size(&if_info_db)});
    if_qos *q = nullptr;
    if (qos_util_search_if_qos(c.ifh, 0, 0, c.dir, &q, nullptr) == QOS_EA_OK && q) {
        (void)qos_util_remove_if_qos(q);
        std::free(q);
    }
    return QOS_EA_OK;
}
qos_rc batch_add(const qos_ea_attach_req &c)
{
    batch_calls.push_back({true, c.ifh, qos_ea_get_state(), queue_size(&if_info_db)});
    if (c.ifh == down_after_ifh)
        prm_up = 0;
    return c.ifh == refused_add_ifh ? QOS_EA_ERR_INVALID : QOS_EA_OK;
}
constexpr qos_ea_kind_ops batch_main{nullptr, nullptr, batch_add, batch_remove, false};
const qos_ea_kind_ops *batch_kinds(uint32_t mapped_ift)
{
    return mapped_ift == TSR_PM_MAPPED_IFT_MAIN ? &batch_main : nullptr;
}

// `n` main interfaces, each on a port of its own, carrying "pm-a", and the policy client
// library's record of an edit of "pm-a" that targets them all.
class PlModBatches : public PlModWrapper
{
  protected:
    static uint32_t ifh_of(uint32_t i) { return 0x100000 + (i << 4); }
    // A port of its own: 80 ports per sub-instance, 256 sub-instances per subslot.
    static uint32_t port_of(uint32_t i)
    {
        return ((1 + i / (80 * 256)) << 16) | (((i / 80) % 256) << 8) | (i % 80);
    }
    void SetUp() override
    {
        PlModWrapper::SetUp();
        batch_calls.clear();
        refused_add_ifh = down_after_ifh = 0;
        qos_ea_pl_mod_ops ops{batch_kinds};
        qos_ea_pl_mod_set_ops(&ops);
    }
    void TearDown() override
    {
        free_all_if_info_in_db();
        PlModWrapper::TearDown();
    }
    void attach_all(uint32_t n)
    {
        plat::json ifs = plat::json::array();
        for (uint32_t i = 0; i < n; i++)
            ifs.push_back({{"ifh", ifh_of(i)},
                           {"pm_type", 3},
                           {"port", port_of(i)},
                           {"bandwidth_kbps", 1000000}});
        plat::doc_save("card", {{"nps", 1}, {"interfaces", ifs}});
        auto version = qc::store_policy("pm-a");
        ASSERT_TRUE(version);
        targets.clear();
        for (uint32_t i = 0; i < n; i++) {
            auto *q = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
            q->ifh = ifh_of(i);
            q->dir = 1;
            q->ul_id = QOS_UL_ID_PARENT;
            q->base_ul_id = QOS_BASE_UL_ID_NONE;
            q->mapped_ift = 3;
            q->port = port_of(i);
            q->policy_handle = const_cast<void *>(static_cast<const void *>(version->top));
            q->qos_ifh = qos_ea_compose_qos_ifh(q);
            auto *hdr = reinterpret_cast<qos_ea_init_data_hdr *>(q->init_data);
            snprintf(hdr->policy_name, sizeof hdr->policy_name, "%s", "pm-a");
            hdr->intf_type = 30;
            ASSERT_EQ(qos_util_insert_if_qos(q), QOS_EA_OK);
            bsdb *db = nullptr;
            ASSERT_EQ(bsdb_new(BSDB_KIND_PORT_MAIN, ifh_of(i), 0, 1,
                               tsr_np_lib_get_subslot(q->port), tsr_np_lib_get_ifsubinst(q->port),
                               tsr_np_lib_get_ifsubinst_port(q->port), 0, 0, 0, &db),
                      0u)
                << i;
            targets.push_back(target(ifh_of(i), 1));
        }
        edit = plcy_tgt{};
        edit.phd = const_cast<void *>(static_cast<const void *>(version->top));
        edit.num_targets = n;
        edit.targets = targets.data();
        qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    }
    // The batches the apply ran, each as {removals, additions}, checking that each took off every
    // target of it before putting any on again, in a modification state, within the queue's limit.
    std::vector<std::pair<uint32_t, uint32_t>> batches() const
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        bool adding = true;
        for (const batch_call &c : batch_calls) {
            if (!c.add && adding)
                out.push_back({0, 0});
            adding = c.add;
            (c.add ? out.back().second : out.back().first)++;
            EXPECT_EQ(c.state, QOS_EA_ST_MDF_ALL_UP) << c.ifh;
            EXPECT_LE(c.queued, IF_INFO_DB_LIMIT) << c.ifh;
        }
        return out;
    }
    // The transaction is over: nothing queued or waiting, the agent in `state`.
    static void expect_closed(uint32_t state)
    {
        EXPECT_EQ(qos_ea_get_state(), state);
        EXPECT_EQ(queue_size(&if_info_db), 0u);
        EXPECT_EQ(pl_mod_if_info_waiting(), 0u);
    }
    static uint32_t count(bool add, uint32_t ifh)
    {
        return uint32_t(
            std::count_if(batch_calls.begin(), batch_calls.end(),
                          [&](const batch_call &c) { return c.add == add && c.ifh == ifh; }));
    }
    std::vector<plcy_target> targets;
    plcy_tgt edit{};
};

// A policy on 24,000 interfaces (a card of subscriber interfaces sized for it): every target is
// verified first, then applied in six batches of 4000, each in a modification state, and the
// agent ends In sync with nothing queued.
TEST_F(PlModBatches, AnEditOfAPolicyOn24000InterfacesReachesEveryOneInBatches)
{
    constexpr uint32_t N = 24000;
    attach_all(N);
    ASSERT_EQ(pl_mod_func_wrapper(11, &edit, PL_MOD_ACTION_VERIFY, err), 0) << err;
    EXPECT_EQ(queue_size(&if_info_db), IF_INFO_DB_LIMIT);
    EXPECT_EQ(pl_mod_if_info_waiting(), N - IF_INFO_DB_LIMIT);
    EXPECT_TRUE(batch_calls.empty()); // nothing applied before every target is verified
    ASSERT_EQ(pl_mod_func_wrapper(11, &edit, PL_MOD_ACTION_APPLY, err), 0) << err;
    const std::vector<std::pair<uint32_t, uint32_t>> want(N / IF_INFO_DB_LIMIT,
                                                          {IF_INFO_DB_LIMIT, IF_INFO_DB_LIMIT});
    EXPECT_EQ(batches(), want);
    for (uint32_t i = 0; i < N; i += 997)
        EXPECT_EQ(count(false, ifh_of(i)) + count(true, ifh_of(i)), 2u) << i;
    EXPECT_EQ(pl_mod_func_wrapper(11, &edit, PL_MOD_ACTION_END, err), 0) << err;
    expect_closed(QOS_EA_ST_IN_SYNC);
}

// All or nothing: a target refused past the first batch leaves every target as it was.
TEST_F(PlModBatches, ARefusalPastTheFirstBatchAppliesNothing)
{
    constexpr uint32_t N = IF_INFO_DB_LIMIT + 100;
    attach_all(N);
    // The last interface is a subscriber parent, whose policy may not match at its root.
    if_qos *parent = nullptr;
    ASSERT_EQ(qos_util_search_if_qos(ifh_of(N - 1), 0, 0, 1, &parent, nullptr), QOS_EA_OK);
    ASSERT_NE(parent, nullptr);
    parent->valid_subscriber_parent = 1;
    plat::json marking = {{"classes",
                           {{{"class", "voice"}, {"actions", {"set dscp ef"}}},
                            {{"class", "class-default"}, {"actions", {"set dscp af11"}}}}}};
    plat::doc_save("config", {{"class_maps", {{"voice", {{"match", {"dscp ef"}}}}}},
                              {"policy_maps", {{"pm-a", marking}}}});
    std::string load_err;
    ASSERT_TRUE(qc::store_reload(&load_err)) << load_err;
    auto now = qc::store_policy("pm-a");
    edit.phd = const_cast<void *>(static_cast<const void *>(now->top));
    EXPECT_EQ(pl_mod_func_wrapper(12, &edit, PL_MOD_ACTION_VERIFY, err),
              int(ERR_SUB_PARENT_ROOT_MATCH));
    EXPECT_TRUE(batch_calls.empty());
    expect_closed(QOS_EA_ST_IN_SYNC);
}

// A failed attach in the second batch: the callback's apply-again takes that batch again in best
// effort and goes on with the third; the failed interface is left a placeholder shown
// inconsistent, every other one is attached, and the agent ends In sync.
TEST_F(PlModBatches, AFailedAttachInALaterBatchIsAppliedAgainWithTheBatchesAfterIt)
{
    constexpr uint32_t N = 2 * IF_INFO_DB_LIMIT + 100;
    attach_all(N);
    refused_add_ifh = ifh_of(IF_INFO_DB_LIMIT + 10);
    ASSERT_EQ(pl_mod_func_wrapper(13, &edit, PL_MOD_ACTION_VERIFY, err), 0) << err;
    EXPECT_EQ(pl_mod_func_wrapper(13, &edit, PL_MOD_ACTION_APPLY, err), int(QOS_EA_ERR_INVALID));
    EXPECT_EQ(count(true, refused_add_ifh), 2u); // refused, then refused again in best effort
    for (uint32_t i : {0u, IF_INFO_DB_LIMIT + 11, 2 * IF_INFO_DB_LIMIT, N - 1})
        EXPECT_GE(count(true, ifh_of(i)), 1u) << i;
    EXPECT_EQ(count(true, ifh_of(N - 1)), 1u);
    if_qos *left = nullptr;
    ASSERT_EQ(qos_util_search_if_qos(refused_add_ifh, 0, 0, 1, &left, nullptr), QOS_EA_OK);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->instance_type, IF_QOS_INSTANCE_DUMMY);
    expect_closed(QOS_EA_ST_IN_SYNC);
}

// The servers go down with the first batch applied: the next batch cannot open, its targets keep
// what they run (no placeholder; the next replay re-applies them), and the modification is closed
// once.
TEST_F(PlModBatches, ABatchThatCannotOpenLeavesItsTargetsAsTheyAre)
{
    constexpr uint32_t N = IF_INFO_DB_LIMIT + 100;
    attach_all(N);
    down_after_ifh = ifh_of(IF_INFO_DB_LIMIT - 1);
    ASSERT_EQ(pl_mod_func_wrapper(14, &edit, PL_MOD_ACTION_VERIFY, err), 0) << err;
    EXPECT_EQ(pl_mod_func_wrapper(14, &edit, PL_MOD_ACTION_APPLY, err), int(QOS_RC_AGAIN));
    EXPECT_EQ(batches(),
              (std::vector<std::pair<uint32_t, uint32_t>>{{IF_INFO_DB_LIMIT, IF_INFO_DB_LIMIT}}));
    for (uint32_t i = IF_INFO_DB_LIMIT; i < N; i++) {
        if_qos *kept = nullptr;
        ASSERT_EQ(qos_util_search_if_qos(ifh_of(i), 0, 0, 1, &kept, nullptr), QOS_EA_OK);
        ASSERT_NE(kept, nullptr) << i;
        ASSERT_EQ(kept->instance_type, 0u) << i;
    }
    expect_closed(QOS_EA_ST_INITIALIZING);
}

} // namespace plcy_tgt_test_local
} // namespace
