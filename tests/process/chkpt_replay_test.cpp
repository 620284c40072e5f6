// Restart replay of class trees and of shared-instance users: a tree comes back in the shape its
// depths describe, a class record that fits nowhere is refused, a tree cut short is taken as it
// came back, and one user whose instance did not come back does not stop the others from getting
// their class tree. Then mark-and-sweep after the interface manager's replay collects the records
// it must apply again.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/hash_table.h"
#include "agent/core/intf_query.h"
#include "agent/process/chkpt_replay.h"
#include "agent/process/qos_ea_install.h"
#include "agent/process/qos_ea_lc_neighbours.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/policy_links.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/spi.h"
#include "common/class_info.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "platform/runtime/runtime.h"
#include "tests/support/agent_requests.h"
#include "tests/support/runtime_fixture.h"

namespace
{

// Copies a field of a packed record for the test macros, which bind references to their
// arguments.
template <typename T> T val(T x)
{
    return x;
}

class ChkptReplay : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        qos_ea_process_install_ops();
        ASSERT_EQ(qos_util_api_init(), QOS_EA_OK);
        ASSERT_EQ(qos_ea_instance_manager_init(), 0u);
        int exists = 0;
        ASSERT_EQ(qos_ea_chkpt_init(nullptr, &exists), 0u);
    }
    void TearDown() override
    {
        for (if_qos *q : made_) {
            if (q->instance_type != IF_QOS_INSTANCE_USER) // users share their instance's tree
                (void)qos_util_free_policy(&q->class_list);
            (void)qos_util_remove_if_qos(q);
            std::free(q);
        }
        flat_index_reset(uidb_hash);
        std::free(uidb_hash);
        uidb_hash = nullptr;
        qos_ea_chkpt_unregister_all();
        qos_ea_instance_manager_destroy();
        e2e::RuntimeDirTest::TearDown();
    }
    if_qos *record(uint32_t ifh, uint16_t num_classes)
    {
        auto *q = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        q->ifh = ifh;
        q->dir = 1;
        q->uidb_index = uint16_t(ifh);
        q->ul_id = QOS_UL_ID_PARENT;
        q->base_ul_id = QOS_BASE_UL_ID_NONE;
        q->num_classes = num_classes;
        q->qos_ifh = qos_ea_compose_qos_ifh(q);
        queue_init(&q->class_list, QOS_MAX_CLASSES);
        EXPECT_EQ(qos_util_insert_if_qos(q), QOS_EA_OK);
        made_.push_back(q);
        return q;
    }
    static qos_rc replay_class(const if_qos *q, uint16_t walk_idx, uint8_t depth)
    {
        qos_ea_chkpt_class_rec r{};
        r.qos_ifh = q->qos_ifh;
        r.walk_idx = walk_idx;
        r.depth = depth;
        r.class_id = walk_idx + 100u;
        return qos_ea_replay_if_class(&r, 0);
    }
    static std::vector<uint32_t> ids(const queue_type_t *q)
    {
        std::vector<uint32_t> out;
        for (void *e = queue_get_next(q, nullptr); e; e = queue_get_next(q, e))
            out.push_back(static_cast<class_info *>(e)->class_id);
        return out;
    }
    static class_info *nth(const queue_type_t *q, uint32_t n)
    {
        void *e = queue_get_next(q, nullptr);
        while (e && n--)
            e = queue_get_next(q, e);
        return static_cast<class_info *>(e);
    }
    std::vector<if_qos *> made_;
};

TEST_F(ChkptReplay, ATreeComesBackInTheShapeItsDepthsDescribe)
{
    if_qos *q = record(0x10, 5);
    const uint8_t depths[] = {0, 1, 2, 1, 0};
    for (uint16_t i = 0; i < 5; i++)
        ASSERT_EQ(replay_class(q, i, depths[i]), QOS_EA_OK) << i;
    EXPECT_EQ(ids(&q->class_list), (std::vector<uint32_t>{100, 104}));
    class_info *top = nth(&q->class_list, 0);
    EXPECT_EQ(ids(&top->child), (std::vector<uint32_t>{101, 103}));
    EXPECT_EQ(ids(&nth(&top->child, 0)->child), (std::vector<uint32_t>{102}));
    EXPECT_EQ(val(nth(&top->child, 1)->parent), top);
    EXPECT_EQ(val(q->class_default), nullptr); // the tree is closed
}

// Each refused record changes nothing of the tree it was offered to.
TEST_F(ChkptReplay, ARecordThatFitsNowhereIsRefused)
{
    if_qos *q = record(0x10, 4);
    ASSERT_EQ(replay_class(q, 0, 1), QOS_EA_OK); // a first class below the top
    ASSERT_EQ(replay_class(q, 1, 2), QOS_EA_OK);
    // Depth 0 after depth 2: no class above has depth 0 to be a sibling of.
    EXPECT_NE(replay_class(q, 2, 0), QOS_EA_OK);
    EXPECT_EQ(ids(&q->class_list), (std::vector<uint32_t>{100}));
    EXPECT_EQ(ids(&nth(&q->class_list, 0)->child), (std::vector<uint32_t>{101}));
    // A walk index past the tree's classes is refused and closes the tree.
    EXPECT_NE(replay_class(q, 4, 1), QOS_EA_OK);
    EXPECT_EQ(val(q->class_default), nullptr);
    EXPECT_NE(replay_class(q, 3, 1), QOS_EA_OK); // no tree is open any more
    EXPECT_EQ(ids(&nth(&q->class_list, 0)->child), (std::vector<uint32_t>{101}));
}

// An add cut short before all its classes were saved: the record keeps the classes that came back
// as its whole tree, so that every road reading it (its removal first) can, and is marked torn
// down; a complete tree and a shared-instance user are left as they are.
TEST_F(ChkptReplay, ATreeCutShortKeepsTheClassesThatCameBack)
{
    if_qos *cut = record(0x10, 3);
    ASSERT_EQ(replay_class(cut, 0, 0), QOS_EA_OK);
    ASSERT_EQ(replay_class(cut, 1, 1), QOS_EA_OK);
    if_qos *whole = record(0x20, 1);
    ASSERT_EQ(replay_class(whole, 0, 0), QOS_EA_OK);
    if_qos *user = record(0x30, 2);
    user->instance_type = IF_QOS_INSTANCE_USER;

    qos_ea_trim_cut_class_trees();
    EXPECT_EQ(val(cut->num_classes), 2u);
    EXPECT_TRUE(cut->pgm & IF_QOS_PGM_TEARDOWN);
    qos_class_list classes;
    EXPECT_EQ(qos_util_extract_class_info(cut, &classes), QOS_EA_OK);
    EXPECT_EQ(val(whole->num_classes), 1u);
    EXPECT_EQ(val(whole->pgm), 0u);
    EXPECT_EQ(val(user->num_classes), 2u);
}

// The users' walk meets a user whose instance is gone first, and still gives the next user its
// instance's tree; the walk's result lets the key manager's index correction run.
TEST_F(ChkptReplay, AUserWithoutItsInstanceDoesNotStopTheOthers)
{
    spi_info info{"shared", SPI_UL_ID_SELF, SPI_UL_ID_SELF, 0};
    if_qos *inst = nullptr, *other = nullptr;
    uint32_t created = 0;
    ASSERT_EQ(instance_manager_add_subint(&info, 1, 0, 25, 0, &inst, &other, &created), 0u);
    ASSERT_NE(inst, nullptr);
    inst->instance_count = 0;
    auto *cls = qos_util_alloc_class_info(0);
    ASSERT_NE(cls, nullptr);
    queue_init(&cls->child, QOS_MAX_CLASSES);
    ASSERT_EQ(queue_enqueue(&inst->class_list, cls), 1);

    if_qos *lost = record(0x20, 1);
    lost->instance_type = IF_QOS_INSTANCE_USER;
    lost->instance_id = info.instance_id + 1; // never bound
    if_qos *user = record(0x30, 1);
    user->instance_type = IF_QOS_INSTANCE_USER;
    user->instance_id = info.instance_id;
    std::vector<if_qos *> order;
    for (if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next)
        if (q == lost || q == user)
            order.push_back(q);
    ASSERT_EQ(order, (std::vector<if_qos *>{lost, user}))
        << "the walk must meet the lost one first";

    EXPECT_EQ(qos_ea_attach_spi_if_qos(), QOS_EA_OK);
    EXPECT_EQ(queue_get_next(&user->class_list, nullptr), cls);
    EXPECT_EQ(val(inst->instance_count), 1u);
    EXPECT_EQ(queue_get_next(&lost->class_list, nullptr), nullptr);
}

// A record the replay found with a changed policy becomes one target of its policy, listed once
// per direction, for the re-application; the replay's mark comes off.
TEST_F(ChkptReplay, MarkAndSweepCollectsTheRecordsToApplyAgain)
{
    ASSERT_EQ(plcy_tgt_hash_create(&mark_n_sweep_db), QOS_EA_OK);
    const uint16_t replayed_remove_add = IF_QOS_FLAG_REPLAYED | 0x600;
    if_qos *a = record(0x10, 1);
    if_qos *b = record(0x20, 1);
    for (if_qos *q : {a, b}) {
        std::snprintf(q->policy_name, sizeof q->policy_name, "%s", "pm");
        q->flags = replayed_remove_add;
        q->pgm = 0xf;
        ASSERT_EQ(create_policy_name_in_plcy_tgt_hash(mark_n_sweep_db, "pm", nullptr, 1),
                  QOS_EA_OK);
    }
    qos_ea_mark_and_sweep();
    plcy_tgt *rec = plcy_tgt_hash_find(mark_n_sweep_db, "pm");
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(rec->curr_tgts, 2u);
    EXPECT_EQ(rec->targets[0].ifh, 0x10u);
    EXPECT_EQ(rec->targets[1].ifh, 0x20u);
    EXPECT_EQ(rec->targets[1].dir, 1u);
    EXPECT_EQ(val(a->flags), 0x600);
    plcy_tgt_hash_delete(mark_n_sweep_db);
    mark_n_sweep_db = nullptr;
}

// Record ids follow first saves, so a member's record can come before its bundle's own: each
// member still finds its slot in the bundle's record, whatever the order of the ids.
TEST_F(ChkptReplay, AMemberSavedBeforeItsBundleComesBackInItsSlot)
{
    plat::doc_save("card", e2e::demo_doc("card.json"));
    ASSERT_EQ(bsdb_tables_init(), 0u);
    auto saved = [](uint32_t ul_ifh, uint8_t ul_id) {
        if_qos q{};
        q.ifh = 0x2000;
        q.ul_ifh = ul_ifh;
        q.dir = 1;
        q.bndl = 1;
        q.lag_id = 1; // Bundle-Ether1's
        q.ul_id = ul_id;
        q.base_ul_id = QOS_BASE_UL_ID_NONE;
        q.mapped_ift = TSR_PM_MAPPED_IFT_BUNDLE;
        q.qos_ifh = qos_ea_compose_qos_ifh(&q);
        EXPECT_EQ(qos_ea_chkpt_save_if_qos(&q), QOS_EA_OK);
        return q.recid;
    };
    uint64_t member = saved(0x1080, 0);
    EXPECT_LT(member, saved(0, QOS_UL_ID_PARENT));
    qos_ea_chkpt_unregister_all();
    int exists = 0;
    ASSERT_EQ(qos_ea_chkpt_init(nullptr, &exists), 0u);
    for (uint32_t ul_ifh : {0u, 0x1080u}) {
        if_qos *q = nullptr;
        ASSERT_EQ(qos_util_search_if_qos(0x2000, ul_ifh, 0, 1, &q, nullptr), QOS_EA_OK);
        ASSERT_NE(q, nullptr) << ul_ifh;
        made_.push_back(q);
    }
    bsdb *db = nullptr;
    ASSERT_EQ(bsdb_search(BSDB_KIND_BUNDLE_MAIN, 0x2000, 1, &db, 0), 0u);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->mbr_ifh[0], 0x1080u);
    bsdb_tables_destroy();
}

qos_rc count_if_records(void *, uint64_t, void *user)
{
    ++*static_cast<int *>(user);
    return QOS_EA_OK;
}

// The kinds table 7 holds, by interface handle.
qos_rc collect_kinds(void *rec, uint64_t, void *user)
{
    const auto *r = static_cast<const qos_ea_chkpt_if_qos_rec *>(rec);
    (*static_cast<std::map<uint32_t, uint32_t> *>(user))[r->ifh] = r->mapped_ift;
    return QOS_EA_OK;
}

// Older code saved a line under a bundle sub-interface that the card did not mark virtual as a
// plain subscriber (kind 7): its removal, which goes by the record's kind, took the VLAN
// sub-interface road and left its member records behind; and a VLAN line the card marked
// virtual as a bundle subscriber (kind 8). Restored, each takes the kind of its relations in the
// store and in the tables; a line under a VLAN sub-interface saved as one keeps its.
TEST_F(ChkptReplay, ALineUnderABundleSavedAsAPlainSubscriberComesBackWithItsKind)
{
    plat::json card = e2e::demo_doc("card.json");
    card["interfaces"].push_back({{"ifh", "0x5003"},
                                  {"name", "subscriber-3"},
                                  {"im_type", 65},
                                  {"np", 0},
                                  {"pm_type", TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER},
                                  {"port", "0x000002"},
                                  {"lag_id", 1},
                                  {"bandwidth_kbps", 100000000}});
    card["subscribers"].push_back({{"ifh", "0x5003"},
                                   {"np", 0},
                                   {"subslot", 0},
                                   {"port", 0},
                                   {"main_ifh", "0x2000"},
                                   {"parent_ifh", "0x2010"},
                                   {"uidb_in", 104},
                                   {"uidb_out", 204}});
    plat::doc_save("card", card);
    ASSERT_EQ(bsdb_tables_init(), 0u);
    const struct {
        uint32_t ifh, parent;
        uint8_t bndl;
        uint32_t saved, want;
    } lines[] = {
        {0x5003, 0x2010, 1, TSR_PM_MAPPED_IFT_SUBSCRIBER, TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER},
        {0x5001, 0x1100, 0, TSR_PM_MAPPED_IFT_SUBSCRIBER, TSR_PM_MAPPED_IFT_SUBSCRIBER},
        {0x5002, 0x1100, 0, TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER, TSR_PM_MAPPED_IFT_SUBSCRIBER}};
    for (const auto &l : lines) {
        if_qos q{};
        q.ifh = l.ifh;
        q.dir = 1;
        q.bndl = l.bndl;
        q.lag_id = l.bndl;
        q.intf_type = 65;
        q.mapped_ift = l.saved;
        q.uidb_index = uint16_t(l.ifh);
        q.ul_id = QOS_UL_ID_PARENT;
        q.base_ul_id = QOS_BASE_UL_ID_NONE;
        std::memcpy(q.init_data + 4, &l.parent, sizeof l.parent);
        q.qos_ifh = qos_ea_compose_qos_ifh(&q);
        ASSERT_EQ(qos_ea_chkpt_save_if_qos(&q), QOS_EA_OK);
    }
    qos_ea_chkpt_unregister_all();
    int exists = 0;
    ASSERT_EQ(qos_ea_chkpt_init(nullptr, &exists), 0u);
    std::map<uint32_t, uint32_t> saved;
    EXPECT_EQ(qos_ea_chkpt_walk_tbl(QOS_EA_CHKPT_TBL_IF_QOS, collect_kinds, &saved, 1), QOS_EA_OK);
    for (const auto &l : lines) {
        SCOPED_TRACE(l.ifh);
        if_qos *q = nullptr;
        ASSERT_EQ(qos_util_search_if_qos(l.ifh, 0, 0, 1, &q, nullptr), QOS_EA_OK);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(val(q->mapped_ift), l.want);
        EXPECT_EQ(saved[l.ifh], l.want);
        made_.push_back(q);
        if_qos *parent = nullptr;
        ASSERT_EQ(qos_util_search_if_qos(l.parent, 0, 0, 1, &parent, nullptr), QOS_EA_OK);
        ASSERT_NE(parent, nullptr); // the placeholder the restore made (once per parent)
        if (parent->subscriber_hash == nullptr)
            continue;
        hash_delete(parent->subscriber_hash, 0);
        parent->subscriber_hash = nullptr;
        made_.push_back(parent);
    }
    bsdb_tables_destroy();
}

// A member record whose owner did not come back (the bundle's own record, or the PWHE
// interface's, lost from the tables) cannot enter its port record or pin-down slot: it leaves the
// store and the tables, so that the replay finds no half-related record and attaches the
// interface again, and the reconciliation takes back what it had on the line card.
TEST_F(ChkptReplay, AMemberThatCannotEnterItsOwnerIsDroppedWithItsRecord)
{
    plat::doc_save("card", e2e::demo_doc("card.json"));
    ASSERT_EQ(bsdb_tables_init(), 0u);
    ASSERT_EQ(qos_ea_pwhe_init(), QOS_EA_OK);
    const struct {
        const char *name;
        uint32_t ifh, ul_ifh;
        bool pwhe;
    } cases[] = {{"bundle member", 0x2000, 0x1080, false}, {"PWHE member", 0x6010, 0x1000, true}};
    for (const auto &c : cases) {
        if_qos q{};
        q.ifh = c.ifh;
        q.ul_ifh = c.ul_ifh;
        q.dir = 1;
        q.ul_id = 0;
        q.base_ul_id = QOS_BASE_UL_ID_NONE;
        if (c.pwhe) {
            q.pwhe_flags = IF_QOS_PWHE_MEMBER;
            q.pwhe_ifh = c.ifh;
            q.mapped_ift = TSR_PM_MAPPED_IFT_PWHE_SUB;
            const uint32_t pwhe_main = 0x6000; // the header's parent
            std::memcpy(q.init_data + 4, &pwhe_main, sizeof pwhe_main);
        } else {
            q.bndl = 1;
            q.lag_id = 1;
            q.mapped_ift = TSR_PM_MAPPED_IFT_BUNDLE;
        }
        q.qos_ifh = qos_ea_compose_qos_ifh(&q);
        ASSERT_EQ(qos_ea_chkpt_save_if_qos(&q), QOS_EA_OK) << c.name;
    }
    qos_ea_chkpt_unregister_all();
    int exists = 0;
    ASSERT_EQ(qos_ea_chkpt_init(nullptr, &exists), 0u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if_qos *q = nullptr;
        EXPECT_EQ(qos_util_search_if_qos(c.ifh, c.ul_ifh, 0, 1, &q, nullptr), QOS_EA_OK);
        EXPECT_EQ(q, nullptr);
        if (q)
            made_.push_back(q);
    }
    int left = 0;
    EXPECT_EQ(qos_ea_chkpt_walk_tbl(QOS_EA_CHKPT_TBL_IF_QOS, count_if_records, &left, 1),
              QOS_EA_OK);
    EXPECT_EQ(left, 0);
    qos_ea_pwhe_db_destroy();
    bsdb_tables_destroy();
}

} // namespace
