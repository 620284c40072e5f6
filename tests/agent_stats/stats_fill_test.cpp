// The per-class fill over crafted replies: the slot layout of each kind of class, member sums,
// counts since a clear (which never wrap), the satellite byte correction, WRED curves, sums
// into ancestors, the 7000-slot bound, and the refusals of the call-back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/statistics/qos_ea_bags.h"
#include "agent/statistics/qos_ea_stats_fill.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "platform/hal/hal.h"
#include "platform/runtime/runtime.h"

namespace
{

constexpr uint64_t EGRESS = 1ull << 39;

// A record and its class tree, freed at the end of the test.
struct tree {
    if_qos rec{};
    std::vector<class_info *> all;
    tree(uint64_t qos_ifh = EGRESS)
    {
        queue_init(&rec.class_list, QOS_MAX_CLASSES);
        rec.qos_ifh = qos_ifh;
    }
    ~tree()
    {
        for (class_info *c : all) {
            if (qos_ea_bkup_clear_counter *b = c->bkup_clear_counter) {
                free(b->bkup_plc_stats);
                free(b->bkup_q_stats);
                free(b->bkup_red_profile_stats);
                free(b->bkup_cac_rej_stats);
                free(b);
            }
            free(c);
        }
    }
    class_info *add(class_info *parent, uint16_t node_flags, uint16_t police_flags,
                    uint8_t wred = 0)
    {
        auto *c = static_cast<class_info *>(calloc(1, sizeof(class_info)));
        queue_init(&c->child, QOS_MAX_CLASSES);
        c->node_flags = node_flags;
        c->police_flags = police_flags;
        c->wred_curve_count = wred;
        c->parent = parent;
        c->depth = parent ? uint8_t(parent->depth + 1) : 0;
        c->walk_idx = uint16_t(all.size());
        queue_enqueue(parent ? &parent->child : &rec.class_list, c);
        all.push_back(c);
        rec.num_classes = uint16_t(all.size());
        return c;
    }
};

constexpr uint16_t LEAF = CLASS_NODE_LEAF, QLEAF = CLASS_NODE_QUEUE_LEAF;
constexpr uint16_t QSTATS = 0x80;

void set_slots(uint32_t slot, std::vector<qos_stats_counter_slot> v)
{
    reply_msg *r = qos_ea_reply_slot(slot);
    memset(r, 0, sizeof(reply_msg));
    r->status = QOS_STATS_STATUS_OK;
    for (size_t i = 0; i < v.size(); i++)
        r->slots[i] = v[i];
    glob_stats_idx[slot] = 0;
}

// The reported set: one context per record, slot k for the k-th.
void use(std::vector<const if_qos *> recs, uint32_t since_clear = 0, uint32_t clear = 0)
{
    qos_ea_stats_slots_reset(true);
    for (uint32_t k = 0; k < recs.size(); k++)
        qos_ea_stats_ctx_init(k, recs[k], clear, since_clear);
}

// One class entry, released with the test.
struct entry {
    class_stats cs{};
    ~entry()
    {
        qos_stats rec{};
        rec.class_stats_len = 1;
        rec.class_stats_val = static_cast<class_stats *>(calloc(1, sizeof(class_stats)));
        *rec.class_stats_val = cs;
        bag_free_indirections(&rec, &qos_stats_bag);
    }
    qos_rc fill(uint32_t depth = 0)
    {
        return qos_ea_fill_class_stats(nullptr, nullptr, depth, ea_stats_ctx_arr, &cs);
    }
};

// A reply slot is 217 kB: reading the counters of one record makes the one slot it fills, where
// the first read made all 640 (139 MB of heap in use, never touched again).
TEST(StatsFill, AReadHoldsTheReplySlotsItFills)
{
    // The last slot, which no other case fills.
    const uint32_t last = QOS_EA_STATS_SLOTS - 1;
    const uint32_t made = qos_ea_reply_slots_made();
    reply_msg *r = qos_ea_reply_slot(last);
    ASSERT_NE(r, nullptr);
    EXPECT_LE(qos_ea_reply_slots_made(), made + 1);
    EXPECT_LT(qos_ea_reply_slots_made(), QOS_EA_STATS_SLOTS / 2);
    const uint32_t now = qos_ea_reply_slots_made();
    EXPECT_EQ(qos_ea_reply_slot(last), r);
    EXPECT_EQ(qos_ea_reply_slots_made(), now);
    EXPECT_EQ(qos_ea_reply_slot(QOS_EA_STATS_SLOTS), nullptr);
}

TEST(StatsFill, SingleRatePolicerReportsViolationsAsExceedsAndMatchesTheirSum)
{
    tree t;
    t.add(nullptr, LEAF, 0x4 | 0x1); // police type 1, drop mode 1
    set_slots(0, {{10, 1000, 5}, {3, 300, 2}, {2, 200, 1}, {99, 99, 99}});
    use({&t.rec});
    entry e;
    ASSERT_EQ(e.fill(), QOS_EA_OK);
    ASSERT_EQ(e.cs.PoliceStatsArray_len, 1u);
    const police_stats_st &p = e.cs.PoliceStatsArray_val[0];
    EXPECT_EQ(p.ConformPackets, 10u);
    EXPECT_EQ(p.ExceedPackets, 5u);
    EXPECT_EQ(p.ExceedBytes, 500u);
    EXPECT_EQ(p.ViolatePackets, 0u);
    EXPECT_EQ(e.cs.GeneralStats.PrePolicyMatchedPackets, 15u);
    EXPECT_EQ(e.cs.GeneralStats.PrePolicyMatchedBytes, 1500u);
    EXPECT_EQ(glob_stats_idx[0], 4u) << "four slots: the fourth passed over";
    EXPECT_EQ(ea_stats_ctx_arr[0].class_cursor, nullptr);
}

// Two members of a bundle: every figure is their sum; a second class reads on from each
// member's cursor.
TEST(StatsFill, AggregateAnswerSumsTheMembersClassByClass)
{
    tree a, b;
    for (tree *t : {&a, &b}) {
        t->add(nullptr, LEAF | QLEAF, QSTATS);
        t->add(nullptr, LEAF, 0);
    }
    // Member slots: match, transmit, tail drop; then the second class's match.
    set_slots(0, {{10, 1000, 0}, {8, 800, 0}, {2, 200, 0}, {4, 40, 0}});
    set_slots(1, {{20, 2000, 0}, {15, 1500, 0}, {5, 500, 0}, {6, 60, 0}});
    use({&a.rec, &b.rec});
    entry q, m;
    ASSERT_EQ(q.fill(), QOS_EA_OK);
    ASSERT_EQ(m.fill(), QOS_EA_OK);
    EXPECT_EQ(q.cs.GeneralStats.PrePolicyMatchedPackets, 30u);
    EXPECT_EQ(q.cs.GeneralStats.TransmitPackets, 23u);
    EXPECT_EQ(q.cs.GeneralStats.TransmitBytes, 2300u);
    EXPECT_EQ(q.cs.GeneralStats.TotalDropPackets, 7u);
    ASSERT_EQ(q.cs.QueueStatsArray_len, 1u);
    EXPECT_EQ(q.cs.QueueStatsArray_val[0].TailDropBytes, 700u);
    EXPECT_EQ(m.cs.GeneralStats.PrePolicyMatchedPackets, 10u);
    EXPECT_EQ(m.cs.GeneralStats.PrePolicyMatchedBytes, 100u);
}

// Counts since a clear subtract the backups; a counter that fell below its backup (cleared in
// hardware, restarted) reports 0, never a wrapped count.
TEST(StatsFill, CountsSinceAClearSaturateAtZero)
{
    tree t;
    class_info *c = t.add(nullptr, LEAF | QLEAF, QSTATS);
    auto *b =
        static_cast<qos_ea_bkup_clear_counter *>(calloc(1, sizeof(qos_ea_bkup_clear_counter)));
    b->gen_match_pkts = 100;
    b->gen_match_bytes = 10000;
    b->bkup_q_stats = static_cast<uint64_t *>(calloc(4, sizeof(uint64_t)));
    b->bkup_q_stats[0] = 50; // tail drop
    b->bkup_q_stats[1] = 5000;
    b->bkup_q_stats[2] = 10; // transmit
    b->bkup_q_stats[3] = 1000;
    c->bkup_clear_counter = b;
    struct row {
        std::vector<qos_stats_counter_slot> slots;
        uint64_t match, tx, tx_bytes, drop;
    };
    for (const row &r : std::vector<row>{
             {{{150, 15000, 0}, {30, 3000, 0}, {60, 6000, 0}}, 50, 20, 2000, 10},
             {{{40, 4000, 0}, {5, 4000, 0}, {20, 2000, 0}}, 0, 0, 0, 0},
             {{{100, 9000, 0}, {12, 900, 0}, {50, 4000, 0}}, 0, 2, 0, 0},
         }) {
        set_slots(0, r.slots);
        use({&t.rec}, 1);
        entry e;
        ASSERT_EQ(e.fill(), QOS_EA_OK);
        EXPECT_EQ(e.cs.GeneralStats.PrePolicyMatchedPackets, r.match);
        EXPECT_EQ(e.cs.GeneralStats.TransmitPackets, r.tx);
        EXPECT_EQ(e.cs.GeneralStats.TransmitBytes, r.tx_bytes);
        EXPECT_EQ(e.cs.GeneralStats.TotalDropPackets, r.drop);
    }
    // Without since_clear the full hardware counts.
    set_slots(0, {{150, 15000, 0}, {30, 3000, 0}, {60, 6000, 0}});
    use({&t.rec}, 0);
    entry e;
    ASSERT_EQ(e.fill(), QOS_EA_OK);
    EXPECT_EQ(e.cs.GeneralStats.PrePolicyMatchedPackets, 150u);
    EXPECT_EQ(e.cs.GeneralStats.TransmitPackets, 30u);
}

// An egress satellite member's transmitted bytes lose the framing the port does not carry (22
// bytes a packet with MAC-in-MAC, 4 without), each member by its own packets, never below 0.
TEST(StatsFill, SatelliteByteCorrectionPerMemberAndSaturating)
{
    tree mim, tag, tiny;
    for (tree *t : {&mim, &tag, &tiny}) {
        t->add(nullptr, QLEAF, QSTATS);
        t->rec.intf_flags = IF_QOS_INTF_SATELLITE;
    }
    mim.rec.intf_flags |= IF_QOS_INTF_MIM;
    set_slots(0, {{10, 1000, 0}, {0, 0, 0}});
    set_slots(1, {{5, 500, 0}, {0, 0, 0}});
    set_slots(2, {{10, 30, 0}, {0, 0, 0}}); // 10 packets in 30 bytes: less than 4 bytes each
    use({&mim.rec, &tag.rec, &tiny.rec});
    entry e;
    ASSERT_EQ(e.fill(), QOS_EA_OK);
    EXPECT_EQ(e.cs.GeneralStats.TransmitPackets, 25u);
    EXPECT_EQ(e.cs.GeneralStats.TransmitBytes, (1000u - 220u) + (500u - 20u) + 0u);

    tree in;
    in.rec.qos_ifh = 0; // ingress: no correction
    in.add(nullptr, QLEAF, QSTATS);
    in.rec.intf_flags = IF_QOS_INTF_SATELLITE | IF_QOS_INTF_MIM;
    set_slots(0, {{10, 1000, 0}, {0, 0, 0}});
    use({&in.rec});
    entry i;
    ASSERT_EQ(i.fill(), QOS_EA_OK);
    EXPECT_EQ(i.cs.GeneralStats.TransmitBytes, 1000u);
}

TEST(StatsFill, WredCurvesTitledTailFirstAndMismatchRefused)
{
    tree t;
    class_info *c = t.add(nullptr, QLEAF, QSTATS, 3);
    c->wred_type = CLASS_WRED_DEFAULT_CURVE;
    set_slots(0, {{10, 1000, 0}, {1, 100, 0}, {2, 200, 0}, {3, 300, 0}});
    use({&t.rec});
    entry e;
    ASSERT_EQ(e.fill(), QOS_EA_OK);
    ASSERT_EQ(e.cs.WREDStatsArray_len, 2u);
    EXPECT_STREQ(e.cs.WREDStatsArray_val[0].ProfileTitle, "WRED Curve 1");
    EXPECT_STREQ(e.cs.WREDStatsArray_val[1].ProfileTitle, "WRED Curve 2");
    EXPECT_EQ(e.cs.WREDStatsArray_val[1].RandomDropPackets, 3u);
    const q_stats_st &q = e.cs.QueueStatsArray_val[0];
    EXPECT_EQ(q.TailDropPackets, 1u);
    EXPECT_EQ(q.RandomDropPackets, 5u);
    EXPECT_EQ(e.cs.GeneralStats.TotalDropPackets, 6u);

    tree two;
    two.add(nullptr, QLEAF, QSTATS, 2);
    set_slots(1, {{1, 1, 0}, {1, 1, 0}, {1, 1, 0}});
    use({&t.rec, &two.rec});
    entry bad;
    EXPECT_EQ(bad.fill(), QOS_EA_ERR_WRED_MISMATCH);
    EXPECT_EQ(bad.cs.ClassName, nullptr) << "a failed class releases what it allocated";

    // Member by member (bulk mode) the same pair is fine.
    use({&t.rec, &two.rec});
    ea_stats_ctx_arr[1].pinned_slot = 2;
    glob_stats_idx[1] = 0;
    entry second;
    ASSERT_EQ(qos_ea_fill_class_stats(nullptr, nullptr, 0, &ea_stats_ctx_arr[1], &second.cs),
              QOS_EA_OK);
    EXPECT_EQ(second.cs.WREDStatsArray_len, 2u);
}

// A depth-2 queue class's counts reach its parent and grandparent; a grandparent with a queue
// also gains the child's queue conform counts.
TEST(StatsFill, ChildCountsAddUpInEveryAncestor)
{
    tree t;
    class_info *top = t.add(nullptr, QLEAF, QSTATS);
    class_info *mid = t.add(top, 0, 0);
    t.add(mid, LEAF | QLEAF, QSTATS);
    // top: transmit, tail; mid: nothing; leaf: match, transmit, tail.
    set_slots(0, {{1, 10, 0}, {0, 0, 0}, {9, 900, 0}, {7, 700, 0}, {2, 200, 0}});
    use({&t.rec});
    entry e0, e1, e2;
    ASSERT_EQ(e0.fill(0), QOS_EA_OK);
    ASSERT_EQ(e1.fill(1), QOS_EA_OK);
    ASSERT_EQ(e2.fill(2), QOS_EA_OK);
    EXPECT_EQ(e2.cs.GeneralStats.TransmitPackets, 7u);
    EXPECT_EQ(e1.cs.GeneralStats.TransmitPackets, 7u);
    EXPECT_EQ(e1.cs.GeneralStats.TotalDropPackets, 2u);
    EXPECT_EQ(e1.cs.GeneralStats.PrePolicyMatchedPackets, 9u);
    EXPECT_EQ(e0.cs.GeneralStats.TransmitPackets, 8u);
    EXPECT_EQ(e0.cs.QueueStatsArray_val[0].ConformPackets, 8u);
}

// A reply cursor near the end of the 7000 slots: the class that would read past them is
// refused instead of reading beyond the reply.
TEST(StatsFill, SlotCursorBoundedByTheReply)
{
    tree t;
    t.add(nullptr, LEAF, 0x4);
    set_slots(0, {});
    use({&t.rec});
    glob_stats_idx[0] = QOS_STATS_MAX_SLOTS - 3;
    entry e;
    EXPECT_EQ(e.fill(), QOS_EA_ERR_INVALID);
    glob_stats_idx[0] = QOS_STATS_MAX_SLOTS - 4;
    entry ok;
    EXPECT_EQ(ok.fill(), QOS_EA_OK);
}

// Each member's queue length is read from the hardware (in kbytes); a failed read ends the walk
// with the wrapper's code.
TEST(StatsFill, QueueLengthsFromTheHardwareAndTheirFailure)
{
    tree a, b;
    class_info *ca = a.add(nullptr, QLEAF, QSTATS);
    class_info *cb = b.add(nullptr, QLEAF, QSTATS);
    ca->qid = 0x71;
    cb->qid = 0x72;
    tsr_hal_set_queue_depth(0x71, 8192);
    tsr_hal_set_queue_depth(0x72, 3 * 1024 + 100);
    set_slots(0, {{1, 1, 0}, {0, 0, 0}});
    set_slots(1, {{1, 1, 0}, {0, 0, 0}});
    use({&a.rec, &b.rec});
    entry e;
    ASSERT_EQ(e.fill(), QOS_EA_OK);
    const q_stats_st &q = e.cs.QueueStatsArray_val[0];
    ASSERT_EQ(q.QueueInstanceLength_len, 1u);
    EXPECT_EQ(q.QueueInstanceLength_val[0].value, 8u + 3u);
    EXPECT_EQ(q.QueueInstanceLength_val[0].unit, 2u);
    EXPECT_EQ(q.QueueID, 0x72u); // the queue of the last member read

    plat::fault_set("tsr_hal_wrapper_bulk_get_queue_depth", plat::fault_mode::once);
    set_slots(0, {{1, 1, 0}, {0, 0, 0}});
    use({&a.rec});
    entry bad;
    EXPECT_NE(bad.fill(), QOS_EA_OK);
    EXPECT_EQ(bad.cs.QueueStatsArray_val, nullptr);
    plat::fault_clear_all();
    tsr_hal_clear_queue_depths();
}

TEST(StatsFill, RefusalsOfTheCallBack)
{
    tree t;
    t.add(nullptr, LEAF, 0);
    use({&t.rec});
    class_stats cs{};
    EXPECT_EQ(qos_ea_fill_class_stats(nullptr, nullptr, 0, nullptr, &cs), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_fill_class_stats(nullptr, nullptr, 0, ea_stats_ctx_arr, nullptr),
              QOS_EA_ERR_INVALID);
    entry deep;
    EXPECT_EQ(deep.fill(3), QOS_EA_ERR_INVALID);
    qos_ea_stats_slots_reset(true);
    entry none;
    EXPECT_EQ(none.fill(), QOS_EA_ERR_NO_BUNDLE_MEMBERS);
}

TEST(StatsFill, CounterSlotCountFollowsTheClassKinds)
{
    tree t;
    t.add(nullptr, LEAF, 0x10);              // parent-drop policer: 4
    t.add(nullptr, LEAF, 0x100);             // CAC: 2
    t.add(nullptr, LEAF | QLEAF, QSTATS, 3); // match + transmit + 3 curves: 5
    t.add(nullptr, CLASS_NODE_USES_DEFAULT_QUEUE | LEAF, QSTATS, 3); // match + 2
    EXPECT_EQ(qos_ea_stats_get_num_rate_stats(&t.rec), 4u + 2u + 5u + 3u);
}

} // namespace
