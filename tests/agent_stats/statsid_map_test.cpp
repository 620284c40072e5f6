// The statistics-id map requests the agent sends its statistics library: each builder's record
// as the library decodes it, the status handling, the recreation after a restart, and the
// counter-read hooks reading the simulated line card's counters.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "agent/statistics/qos_ea_ifh_statsid_map.h"
#include "agent/statistics/qos_ea_stats.h"
#include "agent/statistics/qos_ea_statsid_map.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "platform/prm/prm_stats.h"
#include "platform/qos_client/qos_client.h"
#include "statistics/tallyra.h"
#include "statistics/tallyra_wire.h"
#include "tests/support/runtime_fixture.h"

namespace
{

// What the builders handed the library, decoded by request code, and what it answers.
struct sent_request {
    // Only the member matching `code` is filled. The others keep their zeros, so an assertion on
    // the wrong member sees zeros and not data from an earlier request.
    uint32_t code = 0;
    qos_stats_create_dc create{};
    qos_stats_delete_dc del{};
    qos_stats_delete_v2_dc v2{};
    qos_stats_key_dc key{};
    // Handles copied out of a bulk clear, because the request's memory belongs to the builder and
    // need not outlive the call.
    std::vector<uint64_t> bulk;
};
// Points at the running fixture's `requests`. The send hook is a plain function pointer, so
// capture() can reach the test's state only through globals like this one and the answers below.
std::vector<sent_request> *sent;
// The status written into the reply, kept apart from `answer_rc`, which is what the handler itself
// returns. The builders treat the two differently, so tests set them separately.
uint32_t answer_status = QOS_STATS_STATUS_OK;
uint32_t answer_rc = 0;
std::vector<uint32_t> bulk_answer; // statuses of a bulk clear; empty: n times the status

// Stands in for the library's handler. It reads the code from the first four bytes, copies the
// rest as the record that code implies, writes the chosen status into `dest` and returns
// `answer_rc`.
uint32_t capture(const void *req, void *dest)
{
    auto r = std::make_unique<sent_request>();
    std::memcpy(&r->code, req, sizeof r->code);
    switch (r->code) {
    case QOS_STATS_REQ_CREATE:
    // A recreate carries the same record as a create; the code alone tells them apart.
    case QOS_STATS_REQ_RECREATE:
        std::memcpy(&r->create, req, sizeof r->create);
        break;
    case QOS_STATS_REQ_DELETE:
        std::memcpy(&r->del, req, sizeof r->del);
        break;
    case QOS_STATS_REQ_DELETE_V2:
        std::memcpy(&r->v2, req, sizeof r->v2);
        break;
    case QOS_STATS_REQ_CLEAR:
        std::memcpy(&r->key, req, sizeof r->key);
        break;
    // A bulk clear is answered with a count and one status per handle. This case therefore records
    // the request and returns by itself: the single-status write after the switch would overwrite
    // the start of that reply.
    case QOS_STATS_REQ_BULK_CLEAR: {
        const auto *b = static_cast<const qos_stats_bulk_clear_dc *>(req);
        r->bulk.assign(b->qos_ifhs, b->qos_ifhs + b->num_qosifh);
        auto *reply = static_cast<qos_stats_bulk_reply_dc *>(dest);
        std::vector<uint32_t> st =
            bulk_answer.empty() ? std::vector<uint32_t>(b->num_qosifh, answer_status) : bulk_answer;
        // The count follows the statuses supplied, not the handles asked for, so a test can answer
        // two statuses to a request for three handles.
        reply->num_qosifh = uint16_t(st.size());
        // Bounded by the requested handles as well, so a longer `bulk_answer` writes no status
        // beyond them.
        for (size_t i = 0; i < st.size() && i < b->num_qosifh; i++)
            reply->status[i] = st[i];
        sent->push_back(std::move(*r));
        return answer_rc;
    }
    // A code without a case is still recorded, by its code alone, and gets the plain status
    // answer.
    default:
        break;
    }
    std::memcpy(dest, &answer_status, sizeof answer_status);
    sent->push_back(std::move(*r));
    return answer_rc;
}

// Puts capture() in place of the library's handler for the length of a test. Records and classes
// come zeroed from calloc and are tracked in `made`, `stored` and `classes`, so a test never frees
// what it builds.
class StatsidMapTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        ASSERT_EQ(qos_util_api_init(), 0u);
        sent = &requests;
        answer_status = QOS_STATS_STATUS_OK;
        answer_rc = 0;
        bulk_answer.clear();
        // Installed last: capture() dereferences `sent` on its first call, and the answers must
        // already be back at their defaults.
        qos_ea_statsid_send = capture;
    }
    void TearDown() override
    {
        // The real handler goes back first, so nothing done during the clean-up below is recorded
        // by capture().
        qos_ea_statsid_send = tallyra_main_handler;
        // Records leave the store before their memory is freed, since the removal is still given
        // the record's pointer.
        for (if_qos *r : stored)
            qos_util_remove_if_qos(r);
        for (if_qos *r : made)
            std::free(r);
        for (class_info *c : classes)
            std::free(c);
        flat_index_reset(uidb_hash);
        std::free(uidb_hash);
        uidb_hash = nullptr;
        RuntimeDirTest::TearDown();
    }
    // With `store` set, the record is inserted at once, before the caller can fill in anything
    // else. Tests that need the link fields or the parent mark in place beforehand leave it false
    // and call put() later.
    if_qos *rec(uint32_t ifh, uint32_t dir, uint64_t qos_ifh, bool store = false)
    {
        auto *r = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        r->ifh = ifh;
        r->dir = dir;
        r->qos_ifh = qos_ifh;
        std::strcpy(r->policy_name, "pm");
        made.push_back(r);
        if (store)
            put(r);
        return r;
    }
    void put(if_qos *r)
    {
        EXPECT_EQ(qos_util_insert_if_qos(r), 0u);
        stored.push_back(r);
    }
    // A class of `r` (under `parent`, else at the top level) with statistics id `id`.
    class_info *cls(if_qos *r, uint32_t id, class_info *parent = nullptr)
    {
        auto *c = static_cast<class_info *>(std::calloc(1, sizeof(class_info)));
        c->stats_id = id;
        // Kept different from the statistics id so that a builder mixing up the two is noticed:
        // statistics id 13 gives class id 1013.
        c->class_id = id + 1000;
        c->parent = parent;
        c->depth = parent ? uint8_t(parent->depth + 1) : 0;
        queue_enqueue(parent ? &parent->child : &r->class_list, c);
        // Counts nested classes too, since the record's total covers the whole tree and not just
        // its top level.
        r->num_classes++;
        classes.push_back(c);
        return c;
    }
    // Writes the parent's handle and type as a header at the start of `init_data`, from which the
    // builders learn a record's parent. The header's other fields become zero.
    static void set_parent(if_qos *r, uint32_t parent_ifh, uint16_t parent_type)
    {
        qos_ea_init_data_hdr h{};
        h.parent_ifhandle = parent_ifh;
        h.parent_intf_type = parent_type;
        std::memcpy(r->init_data, &h, sizeof h);
    }
    // Records a failure unless exactly one request was sent. With none, it returns an empty static
    // record, so the test goes on to fail its checks instead of reading an empty vector. The
    // reference is good only until `requests` changes.
    const sent_request &only()
    {
        EXPECT_EQ(requests.size(), 1u);
        static sent_request none;
        return requests.empty() ? none : requests.back();
    }

    std::vector<sent_request> requests;
    std::vector<if_qos *> made, stored;
    std::vector<class_info *> classes;
};

// ---- Create -------------------------------------------------------------------------------

TEST_F(StatsidMapTest, CreateFillsTheRecordFromTheInterface)
{
    struct {
        const char *name;
        uint32_t dir;
        uint8_t intf_flags;
        uint16_t intf_type;
        uint16_t sat_vport;
        uint8_t instance_type;
        // The expected values. An egress queuing record's handle goes into `subif` for type 25 and
        // into `main` for type 7; ingress records and shared-instance users fill neither.
        uint32_t subif, main, sat, mim;
    } cases[] = {
        {"egress queuing sub-interface", 1, IF_QOS_INTF_OUTPUT_STATS, 25, 0, 0, 0x20, 0, 0, 0},
        {"egress queuing main interface", 1, IF_QOS_INTF_OUTPUT_STATS, 7, 0, 0, 0, 0x20, 0, 0},
        {"ingress", 0, IF_QOS_INTF_OUTPUT_STATS, 25, 0, 0, 0, 0, 0, 0},
        {"shared-instance user", 1, IF_QOS_INTF_OUTPUT_STATS, 25, 0, IF_QOS_INSTANCE_USER, 0, 0, 0,
         0},
        {"satellite without MAC-in-MAC", 0, IF_QOS_INTF_SATELLITE, 7, 3, 0, 0, 0, 1, 0},
        {"satellite with MAC-in-MAC", 0, IF_QOS_INTF_MIM, 7, 3, 0, 0, 0, 1, 1},
        {"MAC-in-MAC without a satellite port", 0, IF_QOS_INTF_MIM, 7, 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        requests.clear();
        // The record's own statistics handle differs from the 0x999 passed below, which shows
        // which of the two ends up in the request.
        if_qos *r = rec(0x20, c.dir, 0x777);
        r->intf_flags = c.intf_flags;
        r->intf_type = c.intf_type;
        r->sat_vport = c.sat_vport;
        r->instance_type = c.instance_type;
        // Set in every case, because these two fields must reach the request whatever the
        // direction or the interface type.
        r->valid_subscriber_parent = 1;
        r->sfrag_info = 2;
        EXPECT_EQ(qos_ea_create_ifh_statsid_map(r, 0x999, 0, nullptr, 0), 0u) << c.name;
        const qos_stats_create_dc &q = only().create;
        EXPECT_EQ(only().code, QOS_STATS_REQ_CREATE) << c.name;
        EXPECT_EQ(q.qos_ifh, 0x999u) << c.name << ": the argument, not the record's";
        EXPECT_EQ(q.subif_ifh, c.subif) << c.name;
        EXPECT_EQ(q.main_ifh, c.main) << c.name;
        EXPECT_EQ(q.is_satellite, c.sat) << c.name;
        EXPECT_EQ(q.isMacInMac, c.mim) << c.name;
        EXPECT_EQ(q.is_svlan, 1) << c.name;
        EXPECT_EQ(q.sfrag_info, 2) << c.name;
        // A direct create sends a map even without classes. The recreation walk differs: it passes
        // over a record that has none.
        EXPECT_EQ(q.num_classes, 0u) << c.name;
    }
}

TEST_F(StatsidMapTest, CreateListsTheClassesDepthFirstWithEveryField)
{
    if_qos *r = rec(0x30, 1, 0x30);
    // The tree is 10 with children 11 and 12, then 13 under 12, then 14 at the top. Depth first
    // lists 10, 11, 12, 13, 14; level by level would give 10, 14, 11, 12, 13.
    class_info *a = cls(r, 10);
    cls(r, 11, a);
    class_info *a2 = cls(r, 12, a);
    class_info *a2a = cls(r, 13, a2);
    cls(r, 14);
    a2a->qid_words[0] = 2;
    a2a->qid_words[1] = 0x4455;
    a2a->node_flags = CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF;
    a2a->police_flags = 0x81;
    a2a->wred_curve_count = 3;
    a2a->node_handle.bytes[0] = 0xab;
    // A byte far into the handle as well as the first, so that a copy cut short is noticed.
    a2a->node_handle.bytes[51] = 0xcd;
    a2a->parent_walk_idx = 7;
    a2a->sfrag_info = 2;
    // The last argument picks the request code: 1 sends a recreate, 0 a create.
    ASSERT_EQ(qos_ea_create_ifh_statsid_map(r, r->qos_ifh, 0, nullptr, 1), 0u);
    const sent_request &s = only();
    EXPECT_EQ(s.code, QOS_STATS_REQ_RECREATE);
    ASSERT_EQ(s.create.num_classes, 5u);
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < 5; i++)
        order.push_back(s.create.classes[i].stats_id);
    EXPECT_EQ(order, (std::vector<uint32_t>{10, 11, 12, 13, 14}));
    // Index 3 is the class with statistics id 13, the one whose fields were filled above.
    const qos_stats_class_dc &e = s.create.classes[3];
    EXPECT_EQ(e.class_ids[0], 2u);
    EXPECT_EQ(e.class_ids[1], 0x4455u);
    EXPECT_EQ(e.node_flags, CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF);
    EXPECT_EQ(e.police_flags, 0x81);
    EXPECT_EQ(e.num_wred, 3);
    EXPECT_EQ(e.node_handle[0], 0xab);
    EXPECT_EQ(e.node_handle[51], 0xcd);
    // The class id that cls() derives, 13 + 1000, and not the statistics id.
    EXPECT_EQ(e.serv_acct_id, 1013u);
    EXPECT_EQ(e.depth, 2);
    EXPECT_EQ(e.psfrag_walk_idx, 7);
    EXPECT_EQ(e.sfrag_info, 2);
    // A create leaves this mark at zero; it is the v2 delete that sets it, class by class.
    EXPECT_EQ(e.sa_flag, 0);
    EXPECT_EQ(s.create.classes[4].depth, 0);
}

TEST_F(StatsidMapTest, CreateNamesOneParentInOrderOfPrecedence)
{
    // Stored because the builder finds this parent by its handle, 0x50. The subscriber parents
    // below are handed over as pointers and need no place in the store.
    if_qos *sfrag_parent = rec(0x50, 0, 0x5050, true);
    if_qos *svlan = rec(0x60, 0, 0x6060);
    svlan->valid_subscriber_parent = 1;
    // Without `valid_subscriber_parent` this record does not count as a subscriber parent, so
    // passing it lets the next candidate through.
    if_qos *not_svlan = rec(0x61, 0, 0x6161);

    if_qos *r = rec(0x40, 0, 0x40);
    set_parent(r, 0x50, 25);
    // One class with `sfrag_info` 1 is enough to make the record refer to a service-fragment
    // parent.
    cls(r, 1)->sfrag_info = 1;

    // All three candidates are on offer: the subscriber parent, the service-fragment parent and
    // the aggregate handle 0xa99. The first wins and the other two fields stay zero.
    ASSERT_EQ(qos_ea_create_ifh_statsid_map(r, 0x40, 0xa99, svlan, 0), 0u);
    EXPECT_EQ(only().create.svlan_qos_ifh, 0x6060u);
    EXPECT_EQ(only().create.sfrag_parent_qos_ifh, 0u);
    EXPECT_EQ(only().create.pwhe_agg_qos_ifh, 0u);

    requests.clear();
    ASSERT_EQ(qos_ea_create_ifh_statsid_map(r, 0x40, 0xa99, not_svlan, 0), 0u);
    EXPECT_EQ(only().create.svlan_qos_ifh, 0u);
    EXPECT_EQ(only().create.sfrag_parent_qos_ifh, sfrag_parent->qos_ifh);
    EXPECT_EQ(only().create.pwhe_agg_qos_ifh, 0u);

    requests.clear();
    // No class here refers to a service fragment, so with an unusable subscriber parent the choice
    // falls through to the aggregate handle.
    if_qos *plain = rec(0x41, 0, 0x41);
    cls(plain, 2);
    ASSERT_EQ(qos_ea_create_ifh_statsid_map(plain, 0x41, 0xa99, not_svlan, 0), 0u);
    EXPECT_EQ(only().create.pwhe_agg_qos_ifh, 0xa99u);
    EXPECT_EQ(only().create.svlan_qos_ifh, 0u);

    // The service-fragment parent is not in the store: nothing is sent.
    requests.clear();
    // Success is returned although no request goes out, so a zero from the create does not prove
    // that a map exists. The delete behaves differently and sends its request even when the parent
    // is gone.
    set_parent(r, 0x51, 25);
    EXPECT_EQ(qos_ea_create_ifh_statsid_map(r, 0x40, 0, nullptr, 0), 0u);
    EXPECT_TRUE(requests.empty());
}

// ---- Delete -------------------------------------------------------------------------------

TEST_F(StatsidMapTest, DeleteNamesParentsAndAsksFinalReportsOfSubscribersOnly)
{
    // The link and the parent mark are filled in before put(), so the record enters the store
    // complete.
    if_qos *svlan = rec(0x60, 0, 0x6060);
    svlan->ul_ifh = 0x61;
    svlan->valid_subscriber_parent = 1;
    put(svlan);

    if_qos *plain = rec(0x70, 0, 0x7070);
    // The same flag is set on the subscriber further down, so the differing `final_report` comes
    // from the interface type and not from this flag.
    plain->flags = IF_QOS_FLAG_PRM_CLASS_STATS;
    cls(plain, 1);
    class_info *referred = cls(plain, 2);
    // The walk index is taken from the class that refers to the service fragment. It is the second
    // class, so the 9 expected below shows that the search does not stop at the first.
    referred->sfrag_info = 1;
    referred->parent_walk_idx = 9;
    // 0x60 is in the store and is a valid subscriber parent, yet the request must not name it,
    // because this record is not a subscriber.
    ASSERT_EQ(qos_ea_delete_ifh_statsid_map(plain, 0x60), 0u);
    EXPECT_EQ(only().code, QOS_STATS_REQ_DELETE);
    EXPECT_EQ(only().del.qos_ifh, 0x7070u);
    EXPECT_EQ(only().del.final_report, 0) << "not a subscriber";
    EXPECT_EQ(only().del.svlan_qos_ifh, 0u);
    EXPECT_EQ(only().del.psfrag_walk_idx, 9);

    // A service-fragment referrer whose parent is gone: the map goes all the same.
    requests.clear();
    // Here the record itself carries the mark, and the handle passed, 0x5ff, was never stored.
    plain->sfrag_info = 1;
    ASSERT_EQ(qos_ea_delete_ifh_statsid_map(plain, 0x5ff), 0u);
    EXPECT_EQ(only().del.qos_ifh, 0x7070u);
    EXPECT_EQ(only().del.sfrag_parent_qos_ifh, 0u);

    requests.clear();
    if_qos *sub = rec(0x71, 0, 0x7171);
    // Type 65 makes this record a subscriber, which brings in both the parent's handle and the
    // final report.
    sub->intf_type = 65;
    // The same link as the stored parent's, so that looking up 0x60 for this subscriber finds that
    // record.
    sub->ul_ifh = 0x61;
    sub->flags = IF_QOS_FLAG_PRM_CLASS_STATS;
    ASSERT_EQ(qos_ea_delete_ifh_statsid_map(sub, 0x60), 0u);
    EXPECT_EQ(only().del.svlan_qos_ifh, 0x6060u);
    EXPECT_EQ(only().del.final_report, 1);
}

TEST_F(StatsidMapTest, DeleteV2MarksEachClassAndListsTheInactiveIds)
{
    const uint32_t A = 0xa, B = 0xb, C = 0xc;
    // Both services are being removed; A is still active and B is not. A is matched against the
    // classes, while B goes to the list of inactive ids.
    serv_acct_stats_id_entry removed[] = {{A, 1}, {B, 0}};
    serv_acct_stats_id_list list{};
    list.removed_ids = removed;
    list.num_removed = 2;
    if_qos *r = rec(0x80, 0, 0x8080);
    cls(r, 1)->class_id = A;
    cls(r, 2)->class_id = C;
    // A class id of zero means no service, so this class is expected with neither a mark nor an
    // id.
    cls(r, 3)->class_id = 0;
    ASSERT_EQ(qos_ea_delete_ifh_statsid_map_v2(r, 0, &list), 0u);
    const qos_stats_delete_v2_dc &v = only().v2;
    EXPECT_EQ(only().code, QOS_STATS_REQ_DELETE_V2);
    EXPECT_EQ(v.create.qos_ifh, 0x8080u);
    ASSERT_EQ(v.create.num_classes, 3u);
    EXPECT_EQ(v.create.classes[0].sa_flag, 1);
    EXPECT_EQ(v.create.classes[0].serv_acct_id, A);
    EXPECT_EQ(v.create.classes[1].sa_flag, 2);
    // Class C is not in the list, so its entry carries the listed service's id A in place of its
    // own.
    EXPECT_EQ(v.create.classes[1].serv_acct_id, A);
    EXPECT_EQ(v.create.classes[2].sa_flag, 0);
    EXPECT_EQ(v.create.classes[2].serv_acct_id, 0u);
    EXPECT_EQ(v.create.classes[0].sfrag_info, 0);
    ASSERT_EQ(v.in_active_sa_cnt, 1);
    EXPECT_EQ(v.in_active_sa_ids[0], B);

    // A record being removed inverts the rule: the listed class gets the empty report.
    requests.clear();
    // The same list and classes as before, so the swapped marks, 2 then 1, come from this flag
    // alone.
    r->flags = IF_QOS_FLAG_REMOVE_NEEDED;
    ASSERT_EQ(qos_ea_delete_ifh_statsid_map_v2(r, 0, &list), 0u);
    EXPECT_EQ(only().v2.create.classes[0].sa_flag, 2);
    EXPECT_EQ(only().v2.create.classes[1].sa_flag, 1);
}

// Each added service is an {id, is_active} pair: every one of them is matched, not only the
// first, whether the record stays (final report) or goes (empty report).
TEST_F(StatsidMapTest, DeleteV2MatchesEveryAddedService)
{
    const uint32_t A = 0xa, B = 0xb, C = 0xc;
    serv_acct_stats_id_entry added[] = {{A, 1}, {B, 1}};
    // C belongs to no class of the record, so a mark of the listed kind can come only from the
    // added services.
    serv_acct_stats_id_entry removed[] = {{C, 1}};
    serv_acct_stats_id_list list{};
    list.added_ids = added;
    list.num_added = 2;
    list.removed_ids = removed;
    list.num_removed = 1;
    if_qos *r = rec(0x82, 0, 0x8282);
    cls(r, 1)->class_id = A;
    cls(r, 2)->class_id = B;
    // The mark both classes must get: 1 while the record stays and 2 when it is being removed. If
    // only the first pair were matched, class 1 would come out as unlisted.
    const struct {
        uint32_t flags;
        uint8_t listed_flag;
    } cases[] = {{0, 1}, {IF_QOS_FLAG_REMOVE_NEEDED, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        requests.clear();
        r->flags = c.flags;
        ASSERT_EQ(qos_ea_delete_ifh_statsid_map_v2(r, 0, &list), 0u);
        const qos_stats_create_dc &m = only().v2.create;
        ASSERT_EQ(m.num_classes, 2u);
        for (uint32_t i = 0; i < 2; i++)
            EXPECT_EQ(m.classes[i].sa_flag, c.listed_flag) << "class " << i;
    }
}

TEST_F(StatsidMapTest, DeleteV2NeverListsMoreInactiveIdsThanTheRecordHolds)
{
    std::vector<serv_acct_stats_id_entry> removed;
    // Twelve inactive ids, 0x100 to 0x10b, which is more than the request has room for.
    for (uint32_t i = 0; i < 12; i++)
        removed.push_back({0x100 + i, 0});
    serv_acct_stats_id_list list{};
    list.removed_ids = removed.data();
    list.num_removed = uint8_t(removed.size());
    // The record has no classes, yet the request is still sent and its inactive ids are still
    // filled in.
    if_qos *r = rec(0x81, 0, 0x8181);
    ASSERT_EQ(qos_ea_delete_ifh_statsid_map_v2(r, 0, &list), 0u);
    const qos_stats_delete_v2_dc &v = only().v2;
    ASSERT_EQ(v.in_active_sa_cnt, QOS_STATS_DC_MAX_INACTIVE);
    // The ids that fit are the first ones, in list order; the surplus at the end is dropped.
    for (uint32_t i = 0; i < QOS_STATS_DC_MAX_INACTIVE; i++)
        EXPECT_EQ(v.in_active_sa_ids[i], 0x100 + i);
    EXPECT_EQ(v.create.qos_ifh, 0x8181u) << "the ids past the room did not spill into the map";
}

// ---- Status handling ----------------------------------------------------------------------

TEST_F(StatsidMapTest, EveryBuilderAnswersMissingArgumentsRefusalsAndHandlerFailures)
{
    if_qos *r = rec(0x90, 0, 0x9090);
    serv_acct_stats_id_list list{};
    pwhe_agg_shaper_info info{};
    // A bulk list holding one handle: on a little-endian host the first two bytes give the count
    // 1, and the handle, zero here, starts at byte 8.
    uint8_t bulk[16] = {1, 0};
    using call =
        qos_rc (*)(if_qos *, serv_acct_stats_id_list *, pwhe_agg_shaper_info *, const void *);
    const struct {
        const char *name;
        // One signature for all builders, so a single loop can drive them. Each lambda uses the
        // parameters its builder needs and turns a null record into a null for that builder's own
        // argument.
        call fn;
        bool takes_arg;
    } builders[] = {
        {"create",
         [](if_qos *q, serv_acct_stats_id_list *, pwhe_agg_shaper_info *, const void *) {
             // The test must not read the handle through a null record itself; the null has to
             // reach the builder.
             return qos_ea_create_ifh_statsid_map(q, q ? q->qos_ifh : 0, 0, nullptr, 0);
         },
         true},
        {"delete",
         [](if_qos *q, serv_acct_stats_id_list *, pwhe_agg_shaper_info *, const void *) {
             return qos_ea_delete_ifh_statsid_map(q, 0);
         },
         true},
        {"delete v2",
         [](if_qos *q, serv_acct_stats_id_list *l, pwhe_agg_shaper_info *, const void *) {
             return qos_ea_delete_ifh_statsid_map_v2(q, 0, l);
         },
         true},
        {"clear",
         [](if_qos *q, serv_acct_stats_id_list *, pwhe_agg_shaper_info *, const void *) {
             return qos_ea_prm_ssmh_clear_stats(q);
         },
         true},
        {"bulk clear",
         [](if_qos *q, serv_acct_stats_id_list *, pwhe_agg_shaper_info *, const void *b) {
             return qos_ea_prm_ssmh_bulk_clear_stats(q ? b : nullptr);
         },
         true},
        {"shaper create",
         [](if_qos *q, serv_acct_stats_id_list *, pwhe_agg_shaper_info *i, const void *) {
             return qos_ea_create_pwhe_agg_shaper_statsid_map(q ? i : nullptr, 0);
         },
         true},
        {"shaper delete",
         [](if_qos *q, serv_acct_stats_id_list *, pwhe_agg_shaper_info *i, const void *) {
             return qos_ea_delete_pwhe_agg_shaper_statsid_map(q ? i : nullptr);
         },
         true},
        {"delete all",
         [](if_qos *, serv_acct_stats_id_list *, pwhe_agg_shaper_info *, const void *) {
             // Takes no argument that could be missing, so its row skips the null check at the end
             // of the loop.
             return qos_ea_delete_all_statid_maps();
         },
         false},
    };
    for (const auto &b : builders) {
        requests.clear();
        answer_status = QOS_STATS_STATUS_OK;
        answer_rc = 0;
        EXPECT_EQ(b.fn(r, &list, &info, bulk), 0u) << b.name;
        // Counted before the two failing calls below, which send requests of their own.
        EXPECT_EQ(requests.size(), 1u) << b.name;
        // A bad status in the reply is turned into one common refusal code, whereas a non-zero
        // return from the handler, 0x1234 below, comes back to the caller unchanged.
        answer_status = 5;
        EXPECT_EQ(b.fn(r, &list, &info, bulk), QOS_EA_STATSID_REFUSED) << b.name;
        answer_status = QOS_STATS_STATUS_OK;
        answer_rc = 0x1234;
        EXPECT_EQ(b.fn(r, &list, &info, bulk), 0x1234u) << b.name;
        if (b.takes_arg) {
            // Cleared so that the check below proves that a missing argument is caught before
            // anything is sent.
            requests.clear();
            EXPECT_EQ(b.fn(nullptr, nullptr, nullptr, nullptr), QOS_EA_STATSID_NO_ARG) << b.name;
            EXPECT_TRUE(requests.empty()) << b.name;
        }
    }
}

TEST_F(StatsidMapTest, BulkClearReadsTheListAndEveryStatus)
{
    // The layout the builder reads: a 16-bit count, six bytes it skips, then the handles from
    // offset 8. The skipped bytes are non-zero, so reading the count any wider would give a wrong
    // number.
    struct list_t {
        uint16_t n;
        uint8_t unread[6];
        uint64_t ifhs[3];
    } list{3, {9, 9, 9, 9, 9, 9}, {0x11, 0x22, 0x33}};
    ASSERT_EQ(qos_ea_prm_ssmh_bulk_clear_stats(&list), 0u);
    EXPECT_EQ(only().code, QOS_STATS_REQ_BULK_CLEAR);
    EXPECT_EQ(only().bulk, (std::vector<uint64_t>{0x11, 0x22, 0x33}));

    const struct {
        const char *name;
        // The first row answers two statuses for three handles. The second puts the bad one in the
        // middle, where a check of only the first or the last status would miss it.
        std::vector<uint32_t> statuses;
    } refusals[] = {{"fewer statuses", {1, 1}}, {"second status 5", {1, 5, 1}}};
    for (const auto &c : refusals) {
        bulk_answer = c.statuses;
        EXPECT_EQ(qos_ea_prm_ssmh_bulk_clear_stats(&list), QOS_EA_STATSID_REFUSED) << c.name;
    }
    requests.clear();
    // An empty list is treated like a missing one: the no-argument code is returned and no request
    // is sent.
    list.n = 0;
    EXPECT_EQ(qos_ea_prm_ssmh_bulk_clear_stats(&list), QOS_EA_STATSID_NO_ARG);
    EXPECT_TRUE(requests.empty());
}

TEST_F(StatsidMapTest, ShaperMapHasFourQueueClassesFromTheNodeResults)
{
    pwhe_agg_shaper_info info{};
    info.qos_ifh = 0xabc;
    // The order of the nodes here is the order in which their classes must appear in the map.
    pwhe_agg_shaper_result *res[] = {&info.pn, &info.p1, &info.p2, &info.p3};
    for (uint32_t i = 0; i < 4; i++) {
        tm_class_result t{};
        // Gives the ids 0x500, 0x508, 0x510 and 0x518, all different, so a swapped or repeated
        // node is noticed.
        t.stats_id = 0x500 + 8 * i;
        t.handle.bytes[0] = uint8_t(i + 1);
        // The node keeps its result as raw bytes, so the typed result is copied in; the builder
        // has to read the id and the handle back out of them.
        std::memcpy(res[i]->result, &t, sizeof t);
        res[i]->qid_words[1] = 40 + i;
    }
    ASSERT_EQ(qos_ea_create_pwhe_agg_shaper_statsid_map(&info, 1), 0u);
    const qos_stats_create_dc &q = only().create;
    EXPECT_EQ(only().code, QOS_STATS_REQ_RECREATE);
    EXPECT_EQ(q.qos_ifh, 0xabcu);
    EXPECT_EQ(q.is_pwhe_agg, 1);
    ASSERT_EQ(q.num_classes, 4u);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(q.classes[i].stats_id, 0x500 + 8 * i);
        EXPECT_EQ(q.classes[i].class_ids[1], 40 + i);
        // Nothing in the input sets these two flag fields, so the builder must supply them itself,
        // the same for all four classes.
        EXPECT_EQ(q.classes[i].node_flags, 3);
        EXPECT_EQ(q.classes[i].police_flags, 0x80);
        EXPECT_EQ(q.classes[i].node_handle[0], i + 1);
    }
    requests.clear();
    ASSERT_EQ(qos_ea_delete_pwhe_agg_shaper_statsid_map(&info), 0u);
    EXPECT_EQ(only().code, QOS_STATS_REQ_DELETE);
    EXPECT_EQ(only().del.qos_ifh, 0xabcu);
}

// ---- Recreation ---------------------------------------------------------------------------

TEST_F(StatsidMapTest, RecreationRebuildsEveryMapOnceWithItsParent)
{
    if_qos *plain = rec(0x100, 0, 0x100, true);
    cls(plain, 1);
    if_qos *user = rec(0x101, 0, 0x101, true);
    // A shared-instance user gets no map of its own, while the instance record below does.
    user->instance_type = IF_QOS_INSTANCE_USER;
    cls(user, 2);
    if_qos *instance = rec(0x102, 0, 0x102, true);
    instance->instance_type = IF_QOS_INSTANCE_RECORD;
    cls(instance, 3);
    if_qos *shaper = rec(0x103, 0, 0x103, true);
    shaper->pwhe_flags = IF_QOS_PWHE_AGG_SHAPER_MBR;
    cls(shaper, 4);
    // Stored like the others, so its absence from the result shows that the walk passes over
    // records without classes.
    rec(0x104, 0, 0x104, true); // no classes
    // A port shaper: its attach made no map (the shaper is programmed alone).
    if_qos *port_shaper = rec(0x106, 0, 0x106, true);
    port_shaper->port_shaper = 1;
    cls(port_shaper, 6);
    // A subscriber whose parent is a placeholder: recreated without a parent.
    if_qos *dummy = rec(0x200, 0, 0x200, true);
    // The placeholder flag outweighs the valid-parent mark on the next line, so the subscriber's
    // map names no parent. Having no classes, the placeholder gets no map either.
    dummy->flags = IF_QOS_FLAG_DUMMY_PARENT;
    dummy->valid_subscriber_parent = 1;
    if_qos *sub = rec(0x105, 0, 0x105, true);
    sub->intf_type = 66;
    set_parent(sub, 0x200, 25);
    cls(sub, 5);

    ASSERT_EQ(qos_ea_recreate_statid_maps(), 0u);
    std::vector<uint64_t> maps;
    for (const sent_request &s : requests) {
        EXPECT_EQ(s.code, QOS_STATS_REQ_RECREATE);
        maps.push_back(s.create.qos_ifh);
        EXPECT_EQ(s.create.svlan_qos_ifh, 0u);
    }
    // The order in which the store is walked is not under test, so the handles are sorted.
    // Comparing whole lists also catches a map that is sent twice.
    std::sort(maps.begin(), maps.end());
    EXPECT_EQ(maps, (std::vector<uint64_t>{0x100, 0x102, 0x105}));
}

// A subscriber whose sub-interface holds no record (it hangs from its port's shaper) gets a map
// naming no parent, and the records after it get theirs (the walk used to end there with
// success, leaving every later interface without counters).
TEST_F(StatsidMapTest, RecreationGoesOnPastASubscriberWhoseParentHoldsNoRecord)
{
    if_qos *sub = rec(0x105, 0, 0x105, true);
    sub->intf_type = 65;
    // No record with handle 0x2ff is ever stored, so the parent lookup for this subscriber finds
    // nothing.
    set_parent(sub, 0x2ff, 25);
    cls(sub, 5);
    // An ordinary record with a class of its own; its map must be sent even though the
    // subscriber's parent is missing.
    if_qos *later = rec(0x106, 0, 0x106, true);
    cls(later, 6);
    EXPECT_EQ(qos_ea_recreate_statid_maps(), 0u);
    std::vector<uint64_t> maps;
    for (const sent_request &s : requests) {
        maps.push_back(s.create.qos_ifh);
        EXPECT_EQ(s.create.svlan_qos_ifh, 0u);
    }
    std::sort(maps.begin(), maps.end());
    EXPECT_EQ(maps, (std::vector<uint64_t>{0x105, 0x106}));
}

// A subscriber's record on a base link of a satellite member over an ICL names, for the delete
// and for the recreation, the subscriber parent's record on the same member and base link.
TEST_F(StatsidMapTest, ASubscriberOnABaseLinkNamesItsParentOnThatLink)
{
    constexpr uint32_t member = 0x61, base = 0x1000;
    // Has the parent's handle but no link fields, so a lookup by handle alone could settle on this
    // record.
    rec(0x60, 0, 0x6000, true); // the parent's own record
    // Two records of the same parent on the same member, differing only in the base link. Their
    // statistics handles follow the link, 0x7100 and 0x7140, so choosing the wrong link is
    // noticed.
    for (uint32_t b : {base, base + 0x40}) {
        if_qos *parent = rec(0x60, 0, 0x6100 + b);
        parent->ul_ifh = member;
        parent->base_ifh = b;
        parent->valid_subscriber_parent = 1;
        put(parent);
    }
    if_qos *sub = rec(0x71, 0, 0x7100);
    sub->intf_type = 65;
    sub->ul_ifh = member;
    sub->base_ifh = base;
    set_parent(sub, 0x60, 25);
    cls(sub, 5);
    put(sub);

    // The delete is given the parent's handle only; the member and the base link come from the
    // subscriber's own record.
    ASSERT_EQ(qos_ea_delete_ifh_statsid_map(sub, 0x60), 0u);
    EXPECT_EQ(only().del.svlan_qos_ifh, 0x6100u + base);

    requests.clear();
    ASSERT_EQ(qos_ea_recreate_statid_maps(), 0u);
    // Without this flag the test would pass with nothing checked if no request matched inside the
    // loop.
    bool found = false;
    for (const sent_request &r : requests)
        if (r.create.qos_ifh == 0x7100u) {
            found = true;
            EXPECT_EQ(r.create.svlan_qos_ifh, 0x6100u + base);
        }
    EXPECT_TRUE(found) << "the subscriber's map is recreated";
}

// ---- Counter-read hooks -------------------------------------------------------------------

TEST_F(StatsidMapTest, HooksReadConsecutiveCountersOfTheLineCard)
{
    // The simulated counters are cleared first, so values set elsewhere cannot show up in the
    // reads.
    prm_stats_reset_all();
    prm_stats_set(1, 0x40, 10, 1000);
    prm_stats_set(1, 0x41, 20, 2000);
    // Three counters are read starting at 0x40. The third, 0x42, was never set and must come back
    // as 0, replacing the 7 put in the array beforehand.
    uint32_t n = 3;
    uint64_t pkts[3] = {7, 7, 7}, bytes[3] = {7, 7, 7}, ts[3] = {};
    ASSERT_EQ(prm_ssmh_stats_cl_read(nullptr, 0x40, 0, 1, &n, pkts, bytes, 1), 0);
    EXPECT_EQ(std::vector<uint64_t>(pkts, pkts + 3), (std::vector<uint64_t>{10, 20, 0}));
    EXPECT_EQ(std::vector<uint64_t>(bytes, bytes + 3), (std::vector<uint64_t>{1000, 2000, 0}));

    // With the clock under the test's control, the timestamp can be compared for equality with the
    // current time.
    plat::set_fake_clock(true);
    plat::advance_ms(5000);
    // Mode 2 reads and then clears. The 20 returned here also shows that the earlier read, in mode
    // 1, left the counter as it was.
    ASSERT_EQ(prm_ssmh_stats_cl_read_with_timestamp(nullptr, 0x40, 0, 1, &n, pkts, bytes, ts, 2),
              0);
    EXPECT_EQ(pkts[1], 20u);
    EXPECT_EQ(ts[0], plat::now_ms());
    EXPECT_EQ(prm_stats_clear_count(1, 0x41), 1u) << "mode 2 clears";
    // Starts at a non-zero value, so the 0 expected below must have been written by the read.
    uint64_t p = 9, b = 9;
    prm_stats_read(1, 0x41, &p, &b, 1);
    EXPECT_EQ(p, 0u);

    // A failed platform read leaves zeros, not the caller's old values.
    pkts[0] = bytes[0] = 7;
    // Fails a single platform read, which is the one made by the next call.
    plat::fault_set("rvp_prm_stats_cl_read", plat::fault_mode::once);
    EXPECT_NE(prm_ssmh_stats_cl_read(nullptr, 0x40, 0, 1, &n, pkts, bytes, 1), 0);
    EXPECT_EQ(pkts[0], 0u);
    EXPECT_EQ(bytes[0], 0u);
}

TEST_F(StatsidMapTest, HooksRefuseAMissingCountOrArrayWithoutReading)
{
    prm_stats_reset_all();
    // The counter that all four calls below point at. They ask for mode 2, so a read that slipped
    // through would be seen in the clear count at the end.
    prm_stats_set(0, 5, 1, 1);
    uint32_t n = 1;
    uint64_t a[1], b[1], t[1];
    // The hooks return a signed value, so it is cast before being compared with the unsigned error
    // code.
    EXPECT_EQ(uint32_t(prm_ssmh_stats_cl_read(nullptr, 5, 0, 0, nullptr, a, b, 2)),
              QOS_EA_ERR_PRM_HOOK_ARG);
    EXPECT_EQ(uint32_t(prm_ssmh_stats_cl_read(nullptr, 5, 0, 0, &n, nullptr, b, 2)),
              QOS_EA_ERR_PRM_HOOK_ARG);
    EXPECT_EQ(
        uint32_t(prm_ssmh_stats_cl_read_with_timestamp(nullptr, 5, 0, 0, &n, a, b, nullptr, 2)),
        QOS_EA_ERR_PRM_HOOK_ARG);
    EXPECT_EQ(
        uint32_t(prm_ssmh_stats_cl_read_with_timestamp(nullptr, 5, 0, 0, nullptr, a, b, t, 2)),
        QOS_EA_ERR_PRM_HOOK_ARG);
    EXPECT_EQ(prm_stats_clear_count(0, 5), 0u) << "nothing was read";
}

} // namespace
