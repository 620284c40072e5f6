// Service accounting, its slot bit-list, final reports and the collector pulls.
#include <map>

#include "statistics/stats_bitlist.h"
#include "stats_harness.h"

using namespace th;

#ifdef TALLYRA_DIRECT
// Checks service accounting from the numbering of slots up to what the collector receives. The
// tests are built in a direct and a message form, and these defines give the suites a separate
// name in each; where the forms differ, a test branches on tallyra_direct_form. Typically a test
// seeds counters, creates a record whose classes name a service or sub-interface, ticks so the
// counts are gathered, and then reads the slot or pulls the items. A pull hands the counts over
// and clears them, so the order of seeding, ticking and pulling decides the numbers expected.
#define Accounting AccountingDirect
#define Bitlist BitlistDirect
#else
#define Accounting AccountingMessage
#define Bitlist BitlistMessage
#endif

namespace
{

// ---- Bit-list -----------------------------------------------------------------------------

class Bitlist : public ::testing::Test
{
  protected:
    // The list starts at exactly 64 bits, which the growth test relies on to fill it.
    void SetUp() override { ASSERT_EQ(bitlist_init(&bl, 64), 0); }
    void TearDown() override { bitlist_destroy(&bl); }
    stats_bitlist bl{};
};

// Ids 0 to 4 are handed out and 1 and 3 given back, so the next requests must fill both gaps in
// ascending order before moving on to 5.
TEST_F(Bitlist, ReleasedIdsAreReusedHintFirstThenBySearch)
{
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(bitlist_get_next(&bl), i);
    bitlist_free_bit(&bl, 1);
    bitlist_free_bit(&bl, 3);
    EXPECT_EQ(bitlist_get_next(&bl), 1);
    EXPECT_EQ(bitlist_get_next(&bl), 3);
    EXPECT_EQ(bitlist_get_next(&bl), 5);
}

// Releasing the top id moves highest_used down to the next used one, from 5 to 4. With ids 0 to 3
// left the count is 4, and the repeated release of 4 must not lower it further. An empty list
// reads 0 in highest_used, which is also a valid id, so used_count is the field that tells whether
// anything is in use.
TEST_F(Bitlist, HighestUsedFollowsReleases)
{
    for (int i = 0; i < 6; i++)
        bitlist_get_next(&bl);
    bitlist_free_bit(&bl, 5);
    EXPECT_EQ(bl.highest_used, 4u);
    bitlist_free_bit(&bl, 4);
    bitlist_free_bit(&bl, 4); // already free: nothing changes
    EXPECT_EQ(bl.used_count, 4u);
    for (int i = 0; i < 4; i++)
        bitlist_free_bit(&bl, i);
    EXPECT_EQ(bl.highest_used, 0u);
    EXPECT_EQ(bl.lowest_free, 0);
    EXPECT_EQ(bitlist_get_next(&bl), 0);
}

TEST_F(Bitlist, FullListGrowsWithOldIdsUsed)
{
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(bitlist_get_next(&bl), i);
    // A full list answers -1 and does not grow by itself; the caller has to expand it and ask
    // again.
    EXPECT_EQ(bitlist_get_next(&bl), -1);
    // The expansion takes a pointer to the list pointer, yet the checks go on through bl, so the
    // growth has to show in the original object.
    stats_bitlist *p = &bl;
    ASSERT_EQ(bitlist_expand(&p), 0);
    EXPECT_EQ(bl.num_bits, 64u + STATS_BITLIST_GROWTH);
    EXPECT_EQ(bitlist_get_next(&bl), 64);
    // Id 10 was handed out before the growth and not released, so false is the answer for a used
    // id.
    EXPECT_FALSE(stats_bitlist_test(&bl, 10));
    EXPECT_FALSE(bitlist_validbit(&bl, -1));
    // The result is a bit position counted from 0, so a word with no bit set needs -1; 0x80000001
    // has bits 0 and 31 set and gives 31.
    EXPECT_EQ(find_highest(0), -1);
    EXPECT_EQ(find_highest(0x80000001u), 31);
}

// ---- Service records ----------------------------------------------------------------------

class Accounting : public StatsTest
{
};

// Two classes in service 9 on one record make one service for the record and one user entry with a
// count of 2. The slot index stored in the service must lead to the descriptor that carries the
// same id.
TEST_F(Accounting, ClassesOfOneServiceShareOneUser)
{
    cls a = match(1), b = match(2);
    a.serv_acct_id = b.serv_acct_id = 9;
    ASSERT_EQ(create(ifh(1), {a, b}), QOS_STATS_STATUS_OK);
    ifh_main *rec = qos_util_search_ifh_main_by_qos_ifh(ifh(1));
    EXPECT_EQ(rec->num_service_class, 1u);
    service_acct *sa = qos_util_search_statd(9);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(sa->users->count, 2u);
    EXPECT_EQ(qos_statd.stats_type_td_arr[sa->statsd_msg_buffer_idx].id, 9u);
}

// The users of service id as {qos_ifh, count}, in list order; the backward links must agree.
std::vector<std::pair<uint64_t, uint32_t>> users_of(uint32_t id)
{
    std::vector<std::pair<uint64_t, uint32_t>> out;
    service_acct *sa = qos_util_search_statd(id);
    // An unknown service gives an empty result, so callers can compare without checking first that
    // it exists.
    if (!sa)
        return out;
    const service_acct_user *last = nullptr;
    for (const service_acct_user *u = sa->users; u; last = u, u = u->next) {
        EXPECT_EQ(u->prev, last);
        out.push_back({u->rec->qos_ifh, u->count});
    }
    // With no users the loop leaves last null, so an empty list must have a null tail as well.
    EXPECT_EQ(sa->users_tail, last);
    return out;
}

// The key must belong to an existing record, because the search result is dereferenced directly.
uint32_t services_of(uint64_t key)
{
    return qos_util_search_ifh_main_by_qos_ifh(key)->num_service_class;
}

// Taking the pushes also empties them, so each call returns just the ids reported since the one
// before.
std::vector<uint32_t> pushed_ids()
{
    std::vector<uint32_t> ids;
    for (const scol_item &p : scol_take_pushes())
        ids.push_back(p.id);
    return ids;
}

// Records sharing services leave them in any order; only the last user's departure sends the
// service's final report, and a record joining later goes to the end of the users.
TEST_F(Accounting, SharedServicesKeepTheirUsersThroughRemovalsInAnyOrder)
{
    // Builds a match class with the given statistics id inside the given service.
    auto in = [](uint32_t id, uint32_t service) {
        cls c = match(id);
        c.serv_acct_id = service;
        return c;
    };
    ASSERT_EQ(create(ifh(1), {in(1, 5), in(2, 5), in(3, 6)}), QOS_STATS_STATUS_OK);
    ASSERT_EQ(create(ifh(2), {in(1, 6), in(2, 5)}), QOS_STATS_STATUS_OK);
    ASSERT_EQ(create(ifh(3), {in(1, 5)}), QOS_STATS_STATUS_OK);
    using U = std::vector<std::pair<uint64_t, uint32_t>>;
    // Record 1 has two classes in service 5, hence its count of 2; the users stand in the order
    // their records were created.
    EXPECT_EQ(users_of(5), (U{{ifh(1), 2}, {ifh(2), 1}, {ifh(3), 1}}));
    EXPECT_EQ(users_of(6), (U{{ifh(1), 1}, {ifh(2), 1}}));
    EXPECT_EQ(services_of(ifh(1)), 2u);
    EXPECT_EQ(services_of(ifh(2)), 2u);
    EXPECT_EQ(services_of(ifh(3)), 1u);
    // Drops whatever was pushed during the set-up, so the checks below see only reports caused by
    // the deletes.
    scol_take_pushes();

    // Record 2 sits between two users of service 5 and at the end of service 6, so one delete
    // exercises both kinds of unlinking. Both services still have users, so no report is due.
    EXPECT_EQ(del(ifh(2), 1), QOS_STATS_STATUS_OK); // a middle user
    EXPECT_TRUE(pushed_ids().empty());
    EXPECT_EQ(users_of(5), (U{{ifh(1), 2}, {ifh(3), 1}}));
    EXPECT_EQ(users_of(6), (U{{ifh(1), 1}}));

    EXPECT_EQ(del(ifh(3), 1), QOS_STATS_STATUS_OK); // the last user
    EXPECT_TRUE(pushed_ids().empty());
    // Record 4 joins after the tail was removed; it lands behind record 1 only if the tail pointer
    // was moved back correctly.
    ASSERT_EQ(create(ifh(4), {in(1, 5)}), QOS_STATS_STATUS_OK);
    EXPECT_EQ(users_of(5), (U{{ifh(1), 2}, {ifh(4), 1}}));

    // Record 1 is by now the only user of service 6, but record 4 still holds service 5, so just 6
    // is reported and dropped.
    EXPECT_EQ(del(ifh(1), 1), QOS_STATS_STATUS_OK); // the first user
    EXPECT_EQ(pushed_ids(), std::vector<uint32_t>{6});
    EXPECT_EQ(qos_util_search_statd(6), nullptr);
    EXPECT_EQ(users_of(5), (U{{ifh(4), 1}}));

    EXPECT_EQ(del(ifh(4), 1), QOS_STATS_STATUS_OK);
    EXPECT_EQ(pushed_ids(), std::vector<uint32_t>{5});
    EXPECT_EQ(qos_util_search_statd(5), nullptr);
}

// One insert beyond a full step forces a single resize to two steps. Slots count from 0, so the
// last service gets the index STATD_SLOT_STEP.
TEST_F(Accounting, TheSlot8193GrowsEveryArrayAndKeepsEarlierSlots)
{
    std::vector<service_acct *> all;
    for (uint32_t i = 0; i < STATD_SLOT_STEP + 1; i++) {
        auto *sa = static_cast<service_acct *>(calloc(1, sizeof(service_acct)));
        sa->serv_acct_id = i + 1;
        ASSERT_EQ(qos_util_insert_statd(sa), 0);
        all.push_back(sa);
    }
    EXPECT_EQ(all.back()->statsd_msg_buffer_idx, STATD_SLOT_STEP);
    EXPECT_EQ(qos_statd.num_slots, 2 * STATD_SLOT_STEP);
    // A descriptor points into the block array and a block into the data array, so after a growth
    // these pointers must refer to the current arrays. A slot filled before the growth, that of
    // service 6, is used to prove it.
    uint32_t slot = all[5]->statsd_msg_buffer_idx;
    const stats_type_td &td = qos_statd.stats_type_td_arr[slot];
    EXPECT_EQ(td.id, 6u);
    EXPECT_EQ(td.block, &qos_statd.stats_block_td_arr[slot]);
    EXPECT_EQ(td.block->data, &qos_statd.stats_accounting_arr[slot]);
    EXPECT_EQ(qos_statd_num_resize, 1u);
}

TEST_F(Accounting, RatedSubscriberFeedsItsServiceSlot)
{
    create_opts parent;
    parent.is_svlan = true;
    ASSERT_EQ(create(ifh(1), {match(1)}, parent), QOS_STATS_STATUS_OK);
    create_opts sub;
    // Record 2 is created below record 1, so its class is accounted as a subscriber's.
    sub.svlan = ifh(1);
    cls c = match(20);
    c.serv_acct_id = 3;
    prm_stats_set(0, 20, 10, 1000);
    ASSERT_EQ(create(ifh(2), {c}, sub), QOS_STATS_STATUS_OK);
    tick();
    prm_stats_advance(0, 20, 5, 500);
    plat::advance_ms(1000);
    tick();
    uint32_t slot = qos_util_search_statd(3)->statsd_msg_buffer_idx;
    // The 10 packets seeded before the create and the 5 added between the ticks must total 15:
    // nothing is lost and nothing counted twice.
    EXPECT_EQ(qos_statd.stats_accounting_arr[slot].in_pkts, 15u);
    EXPECT_EQ(qos_statd.stats_accounting_arr[slot].in_bytes, 1500u);

    std::vector<scol_item> items;
    ASSERT_EQ(scol_pull_periodic(7, &items), 0);
    ASSERT_EQ(items.size(), slot + 1); // free slots below go over with id 0
    EXPECT_EQ(items[slot].id, 3u);
    // The pull moves the counts into the cumulative array, so 15 appears there while the current
    // slot starts again from 0.
    EXPECT_EQ(qos_statd.cumm_stats_accounting_arr[slot].in_pkts, 15u);
    EXPECT_EQ(qos_statd.stats_accounting_arr[slot].in_pkts, 0u); // cleared by the free handler
}

// Having nothing to report counts as success with an empty list, not as an error.
TEST_F(Accounting, PeriodicPullWithoutSlotsHandsNothingOver)
{
    std::vector<scol_item> items;
    EXPECT_EQ(scol_pull_periodic(7, &items), 0);
    EXPECT_TRUE(items.empty());
}

TEST_F(Accounting, DeleteSendsFinalReportsPerForm)
{
    cls c = match(1);
    c.serv_acct_id = 11;
    ASSERT_EQ(create(ifh(1), {c}), QOS_STATS_STATUS_OK);
    EXPECT_EQ(del(ifh(1), 0), QOS_STATS_STATUS_OK);
    auto pushes = scol_take_pushes();
    // A delete with 0 leaves the service in place in the direct form, while the message form sends
    // its report and drops it. Code that creates the record again can therefore meet an existing
    // service in one form and none in the other.
    if (tallyra_direct_form) {
        EXPECT_TRUE(pushes.empty());
        EXPECT_NE(qos_util_search_statd(11), nullptr); // kept for a later re-create
    } else {
        ASSERT_EQ(pushes.size(), 1u);
        EXPECT_EQ(pushes[0].id, 11u);
        EXPECT_EQ(qos_util_search_statd(11), nullptr);
    }
}

TEST_F(Accounting, DeleteV2ReportsInactiveAndEmptiedServices)
{
    cls a = match(1), b = match(2);
    a.serv_acct_id = 21;
    b.serv_acct_id = 22;
    a.sa_flag = 2;
    b.sa_flag = 1;
    ASSERT_EQ(create(ifh(1), {a, b}), QOS_STATS_STATUS_OK);
    auto v2 = std::make_unique<qos_stats_delete_v2_req>();
    memset(v2.get(), 0, sizeof *v2);
    set_code(v2.get(), QOS_STATS_REQ_DELETE_V2);
    // The embedded create is a complete message with its own request code, and it names the same
    // interface and classes as the live record.
    set_code(&v2->create, QOS_STATS_REQ_CREATE);
    fill_create(&v2->create, ifh(1), {a, b}, {}, 2);
    v2->in_active_sa_cnt = 2;
    v2->in_active_sa_ids[0] = 31;
    v2->in_active_sa_ids[1] = 32;
    EXPECT_EQ(status_of(send(v2.get(), sizeof *v2)), QOS_STATS_STATUS_OK);
    auto pushes = scol_take_pushes();
    // The services of the classes are reported first, in class order, and the listed inactive ids
    // follow in the order given.
    ASSERT_EQ(pushes.size(), 4u);
    EXPECT_EQ(pushes[0].id, 21u);
    EXPECT_EQ(pushes[1].id, 22u);
    EXPECT_EQ(pushes[2].id, 31u);
    EXPECT_EQ(pushes[3].id, 32u);
    for (const scol_item &p : {pushes[0], pushes[2]})
        EXPECT_EQ(p.data, std::vector<uint8_t>(32, 0));

    // Too many inactive ids for the record is refused.
    ASSERT_EQ(create(ifh(1), {a}), QOS_STATS_STATUS_OK);
    v2->in_active_sa_cnt = QOS_STATS_MAX_INACTIVE + 1;
    EXPECT_EQ(status_of(send(v2.get(), sizeof *v2)), QOS_STATS_STATUS_DELETE_FAILED);
}

#ifndef TALLYRA_DIRECT
// No tick runs before the pull, so the 1000 bytes must be read from the counters of the service's
// users during the pull itself. Service 99 was never created; it yields no item, and the call
// still succeeds.
TEST_F(Accounting, OnDemandPullReadsUsersAndZeroesTheSlotItHandsOver)
{
    cls c = match(20);
    c.serv_acct_id = 3;
    prm_stats_set(0, 20, 10, 1000);
    ASSERT_EQ(create(ifh(1), {c}), QOS_STATS_STATUS_OK);
    std::vector<scol_item> items;
    ASSERT_EQ(
        scol_pull_on_demand(7, 0, {scol_item{7, 5, 3, 0, {}}, scol_item{7, 5, 99, 0, {}}}, &items),
        0);
    ASSERT_EQ(items.size(), 1u);
    uint64_t in_bytes;
    // The inbound byte count occupies the first 8 bytes of the item's data.
    memcpy(&in_bytes, items[0].data.data(), 8);
    EXPECT_EQ(in_bytes, 1000u);
    uint32_t slot = qos_util_search_statd(3)->statsd_msg_buffer_idx;
    EXPECT_EQ(qos_statd.stats_accounting_arr[slot].in_bytes, 0u);
    EXPECT_EQ(qos_statd.cumm_stats_accounting_arr[slot].in_bytes, 1000u);
    // Two services in one pull: both slots are cleared after it.
    cls d = match(21);
    d.serv_acct_id = 4;
    prm_stats_set(0, 21, 1, 50);
    ASSERT_EQ(create(ifh(2), {d}), QOS_STATS_STATUS_OK);
    prm_stats_set(0, 20, 20, 2000);
    items.clear();
    ASSERT_EQ(
        scol_pull_on_demand(7, 0, {scol_item{7, 5, 3, 0, {}}, scol_item{7, 5, 4, 0, {}}}, &items),
        0);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(qos_statd.stats_accounting_arr[slot].in_bytes, 0u);
    EXPECT_EQ(
        qos_statd.stats_accounting_arr[qos_util_search_statd(4)->statsd_msg_buffer_idx].in_bytes,
        0u);
    // Options bit 0: nothing is touched.
    items.clear();
    ASSERT_EQ(scol_pull_on_demand(7, 1, {scol_item{7, 5, 3, 0, {}}}, &items), 0);
    EXPECT_TRUE(items.empty());
}
#endif

// A queue class's service slot after one rate update: drops come off only on engine type 2,
// and only when the slot holds at least as much.
struct service_engine_case {
    // Printed with each check, so a failure can be traced to its table row.
    const char *name;
    int engine;
    uint64_t drop_pkts;
    // The message form is held to want_pkts and the direct form to dc_want_pkts; they differ only
    // for type 3.
    uint64_t want_pkts, dc_want_pkts;
};

// Each row sends 100 packets. On type 2, 40 drops leave 100 - 40 = 60, whereas 120 drops would
// take the unsigned count below zero, so the slot stays at 100.
const service_engine_case service_engine_cases[] = {
    {"type 1 keeps the drops in", 1, 40, 100, 100},
    {"type 2 takes the drops out", 2, 40, 60, 60},
    {"type 2 leaves a slot that holds fewer than the drops", 2, 120, 100, 100},
    {"type 3 halves in the message form's walk", 3, 40, 50, 100},
};

TEST_F(Accounting, ServiceSlotFollowsTheEngineType)
{
    // Nothing is deleted between rows, so n gives each row its own record, queue, counters and
    // service, and no row adds to another's slot.
    uint32_t n = 1;
    for (const service_engine_case &c : service_engine_cases) {
        qos_engine_set_type(c.engine);
        cls q = queue(50, n);
        q.serv_acct_id = 100 + n;
        prm_stats_set(0, qtx(n), 100, 10000);
        // The queue's drop counter lies two ids above its transmit counter.
        prm_stats_set(0, qtx(n) + 2, c.drop_pkts, 10 * c.drop_pkts);
        ASSERT_EQ(create(ifh(n, 0, true), {q}), QOS_STATS_STATUS_OK) << c.name;
        plat::advance_ms(1000);
        tick();
        const service_acct_data &d =
            qos_statd.stats_accounting_arr[qos_util_search_statd(100 + n)->statsd_msg_buffer_idx];
        EXPECT_EQ(d.out_pkts, tallyra_direct_form ? c.dc_want_pkts : c.want_pkts) << c.name;
        // A queue class feeds the outbound side of the slot, unlike the match classes above, whose
        // traffic shows up as inbound.
        EXPECT_EQ(d.in_pkts, 0u) << c.name;
        n++;
    }
}

// A top-level class in service 5 followed by a depth-1 class in service 6: the child's traffic
// also feeds service 5 exactly when the parent counts none of its own.
struct parent_case {
    const char *name;
    uint16_t node_flags, police_flags;
    // True when the child's bytes must also appear in the parent's service.
    bool parent_fed;
};

// The flags work in combination: a plain leaf is not fed, a leaf with queue statistics is, and
// adding the queue-leaf flag to that turns feeding off again. A change to one flag's handling
// should be checked against all of these rows.
const parent_case parent_cases[] = {
    {"queue leaf without match counter", NODE_FLAG_QLEAF, POLICE_FLAG_QSTATS, true},
    {"two-counter policer without match counter", 0, POLICE_FLAG_2, true},
    {"queue counters of a queue further down", NODE_FLAG_LEAF, POLICE_FLAG_QSTATS, true},
    {"match counter", NODE_FLAG_LEAF, 0, false},
    {"queue leaf with match counter", NODE_FLAG_LEAF | NODE_FLAG_QLEAF, POLICE_FLAG_QSTATS, false},
    {"three-counter policer", 0, POLICE_FLAG_3A, false},
    {"four-counter policer", 0, POLICE_FLAG_4, false},
};

TEST_F(Accounting, ChildFeedsTheParentServiceOnlyWhenTheParentCountsNothing)
{
    uint32_t n = 1;
    for (const parent_case &c : parent_cases) {
        cls parent{1000 + 10 * n};
        parent.node_flags = c.node_flags;
        parent.police_flags = c.police_flags;
        parent.queue_index = parent.qid = n;
        parent.serv_acct_id = 5;
        cls child = match(2000 + n);
        child.depth = 1;
        child.serv_acct_id = 6;
        // Only the child's counter is seeded, so bytes in the parent's slot can have come from the
        // child alone.
        prm_stats_set(0, 2000 + n, 10, 1000);
        ASSERT_EQ(create(ifh(n), {parent, child}), QOS_STATS_STATUS_OK) << c.name;
        tick();
        uint32_t parent_slot = qos_util_search_statd(5)->statsd_msg_buffer_idx;
        uint32_t child_slot = qos_util_search_statd(6)->statsd_msg_buffer_idx;
        EXPECT_EQ(qos_statd.stats_accounting_arr[child_slot].in_bytes, 1000u) << c.name;
        EXPECT_EQ(qos_statd.stats_accounting_arr[parent_slot].in_bytes, c.parent_fed ? 1000u : 0u)
            << c.name;
        // Services 5 and 6 are used again by the next row. Removing their only record retires
        // them; otherwise the 1000 bytes of each row would pile up.
        ASSERT_EQ(del(ifh(n), 1), QOS_STATS_STATUS_OK);
        n++;
    }
}

// ---- Sub-interface accounting -------------------------------------------------------------

TEST_F(Accounting, DeletedSubInterfaceIsReportedOnceMore)
{
    create_opts o;
    o.subif_ifh = 0x700;
    prm_stats_set(0, qtx(1), 10, 1000);
    ASSERT_EQ(create(ifh(1, 0, true), {queue(5, 1)}, o), QOS_STATS_STATUS_OK);
    tick();
    std::vector<scol_item> items;
    // This pull takes the 10 packets first, so the report after the delete is due to the deletion
    // itself and not to counts still waiting.
    ASSERT_EQ(scol_pull_on_demand(2, 0, {scol_item{2, 1, 0x700, 0, {}}}, &items), 0);
    ASSERT_EQ(items.size(), 1u);
    uint64_t pkts;
    memcpy(&pkts, &items[0].data[16], 8);
    EXPECT_EQ(pkts, 10u);

    EXPECT_EQ(del(ifh(1, 0, true)), QOS_STATS_STATUS_OK);
    items.clear();
    // The first periodic pull after the delete still carries the entry, and that pull uses it up:
    // the second one must be empty.
    ASSERT_EQ(scol_pull_periodic(2, &items), 0);
    EXPECT_EQ(items.size(), 1u);
    items.clear();
    ASSERT_EQ(scol_pull_periodic(2, &items), 0);
    EXPECT_TRUE(items.empty());
}

TEST_F(Accounting, DeleteAllMarksSubInterfacesDeleted)
{
    create_opts o;
    o.subif_ifh = 0x701;
    ASSERT_EQ(create(ifh(1, 0, true), {queue(5, 1)}, o), QOS_STATS_STATUS_OK);
    tick();
    EXPECT_EQ(del_all(), QOS_STATS_STATUS_OK);
    std::vector<scol_item> items;
    // The first pull may still carry the deleted entry, so its result is ignored; only the second
    // has to be empty.
    scol_pull_periodic(2, &items);
    items.clear();
    scol_pull_periodic(2, &items);
    EXPECT_TRUE(items.empty());
}

// Copies the value out because the offset need not suit the alignment of T. Data too short for the
// field gives zero instead of a read past its end.
template <typename T> T field_at(const scol_item &it, size_t off)
{
    T v{};
    if (it.data.size() >= off + sizeof v)
        memcpy(&v, &it.data[off], sizeof v);
    return v;
}

// A deleted sub-interface's entry waits apart for the next periodic pull; attached again before
// then, it counts on in the same entry: each id is reported once, with all its counts.
TEST_F(Accounting, DeletedEntriesCountedOnBeforeThePullAreReportedOnceWithEverything)
{
    // Creates record n with one queue and sub-interface 0x710 + n, its counter set to pkts packets
    // of 100 bytes each.
    auto attach = [](uint32_t n, uint64_t pkts) {
        create_opts o;
        o.subif_ifh = 0x710 + n;
        prm_stats_set(0, qtx(n), pkts, 100 * pkts);
        ASSERT_EQ(create(ifh(n, 0, true), {queue(5, n)}, o), QOS_STATS_STATUS_OK);
    };
    attach(1, 10);
    attach(2, 20);
    attach(3, 30);
    tick();
    for (uint32_t n : {1u, 2u})
        ASSERT_EQ(del(ifh(n, 0, true)), QOS_STATS_STATUS_OK);
    std::vector<scol_item> items;
    ASSERT_EQ(scol_pull_on_demand(2, 0, {scol_item{2, 1, 0x712, 0, {}}}, &items), 0);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(field_at<uint64_t>(items[0], 16), 20u); // and handed over: 0 at the pull
    attach(1, 5);
    plat::advance_ms(1000);
    tick();

    auto pull = [] {
        std::vector<scol_item> got;
        EXPECT_EQ(scol_pull_periodic(2, &got), 0);
        std::map<uint32_t, uint64_t> pkts;
        // An id that is already in the map makes emplace return false, so a sub-interface reported
        // twice in one pull fails here.
        for (const scol_item &it : got)
            EXPECT_TRUE(pkts.emplace(it.id, field_at<uint64_t>(it, 16)).second) << it.id;
        return pkts;
    };
    // Sub-interface 0x711 brings 10 packets from before its delete and 5 from after, 15 in all.
    // The 20 of 0x712 left with the on-demand pull, so its last report holds 0, and 0x713 was not
    // pulled before, so it still has its 30.
    EXPECT_EQ(pull(), (std::map<uint32_t, uint64_t>{{0x711, 15}, {0x712, 0}, {0x713, 30}}));
    EXPECT_EQ(pull(), (std::map<uint32_t, uint64_t>{{0x713, 0}}));
}

// Sub-interface 0x703 (layer 2) on record 1 and 0x704 on record 2, each with one queue that has
// sent 10 x n packets (and dropped n, when `drops`).
void attach_l2_and_l3_subifs(bool drops)
{
    // The card's interfaces are saved before the records are created, so the kind can be looked
    // up; 0x704 has no l2 key and is treated as layer 3.
    plat::doc_save("card", {{"interfaces", {{{"ifh", 0x703}, {"l2", true}}, {{"ifh", 0x704}}}}});
    for (uint32_t n : {1u, 2u}) {
        create_opts o;
        o.subif_ifh = 0x702 + n;
        prm_stats_set(0, qtx(n), 10 * n, 1000 * n);
        if (drops)
            prm_stats_set(0, qtx(n) + 2, n, 100 * n);
        ASSERT_EQ(create(ifh(n, 0, true), {queue(5, n)}, o), QOS_STATS_STATUS_OK);
    }
}

// A sub-interface deleted with nothing counted since the last pull is still reported once at
// the next one, with its kind and the time it was last accounted, beside one deleted with counts.
TEST_F(Accounting, DeletedEntriesWithoutCountsKeepTheirKindAndTime)
{
    attach_l2_and_l3_subifs(false);
    tick();
    std::vector<scol_item> items;
    // Hands over the counts from the set-up, so that 0x703 really has nothing new when it is
    // deleted.
    ASSERT_EQ(scol_pull_periodic(2, &items), 0);
    ASSERT_EQ(items.size(), 2u);
    plat::advance_ms(5000);
    prm_stats_set(0, qtx(2), 27, 2700); // 0x704 counts 7 more; 0x703 nothing
    tick();
    // Taken right after the last accounting. The clock moves on 5000 ms before the pull, so a
    // report stamped with the time of the pull or left at zero would not match.
    uint32_t last = scol_get_time();
    for (uint32_t n : {1u, 2u})
        ASSERT_EQ(del(ifh(n, 0, true)), QOS_STATS_STATUS_OK);
    plat::advance_ms(5000);
    items.clear();
    ASSERT_EQ(scol_pull_periodic(2, &items), 0);
    ASSERT_EQ(items.size(), 2u);
    for (const scol_item &it : items) {
        bool l2 = it.id == 0x703;
        EXPECT_EQ(it.stats_type, l2 ? 6u : 2u) << it.id;
        EXPECT_EQ(field_at<uint64_t>(it, 16), l2 ? 0u : 7u) << it.id;
        // The time is the last 4 bytes of either block: 60 of 64 for layer 2, 156 of 160 for layer
        // 3.
        EXPECT_EQ(field_at<uint32_t>(it, l2 ? 60 : 156), last) << it.id;
    }
    items.clear();
    ASSERT_EQ(scol_pull_periodic(2, &items), 0);
    EXPECT_TRUE(items.empty());
}

// The kind selects the whole layout: type 6 with block 11 and 64 bytes for layer 2, type 2 with
// block 3 and 160 bytes for layer 3. Packets are at byte 16 in both, but the drops are at 48 or
// 64, so a reader must know the kind before taking them.
TEST_F(Accounting, LayerTwoSubInterfacesAreReportedAsLayerTwo)
{
    attach_l2_and_l3_subifs(true);
    tick();
    std::vector<scol_item> items;
    ASSERT_EQ(scol_pull_periodic(2, &items), 0);
    ASSERT_EQ(items.size(), 2u);
    for (const scol_item &it : items) {
        bool l2 = it.id == 0x703;
        uint64_t n = l2 ? 1 : 2;
        EXPECT_EQ(it.stats_type, l2 ? 6u : 2u) << it.id;
        EXPECT_EQ(it.block_type, l2 ? 11u : 3u) << it.id;
        ASSERT_EQ(it.data.size(), l2 ? 64u : 160u) << it.id;
        EXPECT_EQ(field_at<uint64_t>(it, 16), 10 * n) << it.id;
        EXPECT_EQ(field_at<uint32_t>(it, l2 ? 48 : 64), n) << it.id;
    }
}

// What a sub-interface reports for one queue's counters, by engine type (transmit bytes lose
// 4 per packet; the message form's rate walk halves engine type 3 transmit packets).
struct subif_case {
    const char *name;
    int engine;
    uint64_t xmit_pkts, xmit_bytes, drop_pkts;
    // Expected in the direct form, which does not halve the packets on type 3.
    uint64_t dc_xmit_pkts, dc_xmit_bytes;
};

// Each row sends 100 packets of 100 bytes and drops 40. Type 1 reports 10000 - 4 x 100 = 9600
// bytes; type 2 first takes the drops off, giving 60 packets and 6000 - 4 x 60 = 5760 bytes. On
// type 3 the message form halves the packets but not the bytes, and the 4 bytes come off per
// halved packet: 10000 - 4 x 50 = 9800.
const subif_case subif_cases[] = {
    {"type 1 reports what was sent", 1, 100, 10000 - 400, 40, 100, 10000 - 400},
    {"type 2 takes the drops out", 2, 60, 6000 - 240, 40, 60, 6000 - 240},
    {"type 3", 3, 50, 10000 - 200, 40, 100, 10000 - 400},
};

TEST_F(Accounting, SubInterfaceCountsFollowTheEngineType)
{
    uint32_t n = 1;
    for (const subif_case &c : subif_cases) {
        qos_engine_set_type(c.engine);
        create_opts o;
        o.subif_ifh = 0x800 + n;
        prm_stats_set(0, qtx(n), 100, 10000);
        prm_stats_set(0, qtx(n) + 2, 40, 4000);
        ASSERT_EQ(create(ifh(n, 0, true), {queue(5, n)}, o), QOS_STATS_STATUS_OK) << c.name;
        plat::advance_ms(1000);
        tick();
        std::vector<scol_item> items;
        ASSERT_EQ(scol_pull_on_demand(2, 0, {scol_item{2, 1, 0x800 + n, 0, {}}}, &items), 0);
        ASSERT_EQ(items.size(), 1u) << c.name;
        EXPECT_EQ(field_at<uint64_t>(items[0], 16),
                  tallyra_direct_form ? c.dc_xmit_pkts : c.xmit_pkts)
            << c.name;
        EXPECT_EQ(field_at<uint64_t>(items[0], 24),
                  tallyra_direct_form ? c.dc_xmit_bytes : c.xmit_bytes)
            << c.name;
        // The drops are reported in full for every type, even where they were already taken off
        // the transmit count.
        EXPECT_EQ(field_at<uint32_t>(items[0], 64), c.drop_pkts) << c.name;
        ASSERT_EQ(del(ifh(n, 0, true)), QOS_STATS_STATUS_OK);
        n++;
    }
}

TEST_F(Accounting, TransmitBytesBelowFramingReportZeroAndKeepTheRemainder)
{
    create_opts o;
    o.subif_ifh = 0x702;
    prm_stats_set(0, qtx(1), 100, 100); // 4 bytes per packet would make it negative
    ASSERT_EQ(create(ifh(1, 0, true), {queue(5, 1)}, o), QOS_STATS_STATUS_OK);
    tick();
    std::vector<scol_item> items;
    ASSERT_EQ(scol_pull_periodic(2, &items), 0);
    ASSERT_EQ(items.size(), 1u);
    uint64_t bytes;
    memcpy(&bytes, &items[0].data[24], 8);
    // The plain result would be 100 - 400 = -300, which an unsigned field would show as a huge
    // count, so the report must stop at 0.
    EXPECT_EQ(bytes, 0u);
}

} // namespace
