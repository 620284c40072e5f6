/*
 * Checks the store that keeps if_qos records on a linked list, in a tree searched by interface,
 * direction, policy type and sequence, and in a hash searched by qos_ifh. Fixture tests build
 * records with make(), set the fields that decide where a record is filed, insert it, then compare
 * what the lookups return by pointer. The list, tree and hash are globals that outlive a test, so
 * TearDown has to take out the records before freeing them and drop the hash so the next start-up
 * builds an empty one.
 */
#include "agent/core/qos_ea_log.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/bundle_agg_pol.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "common/intf_kind.h"
#include "tests/support/scoped_global.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

namespace
{

class IfQosStoreTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(qos_util_api_init(), 0u);
        store_clear_err_trace();
    }
    void TearDown() override
    {
        // Removal must come before free, because the list, tree and hash hold pointers to these
        // records. Records that were never inserted, or that the test already removed, go through
        // here as well; removing them is a no-op that returns 0.
        for (if_qos *r : made_) {
            qos_util_remove_if_qos(r);
            free(r);
        }
        // A record that survived in one of the three structures would be a dangling pointer for
        // the next test, so each is checked for emptiness.
        EXPECT_EQ(qos_util_get_if_qos_list_head(), nullptr);
        EXPECT_EQ(avl2_count(&if_qos_tree), 0u);
        EXPECT_EQ(uidb_hash->count, 0u);
        // Start-up keeps a table it finds, so the pointer must be null after the free; otherwise
        // the next SetUp would go on using released memory.
        flat_index_reset(uidb_hash);
        free(uidb_hash);
        uidb_hash = nullptr;
    }
    // Allocates a zeroed record but leaves the insert to the test, so that fields which steer the
    // filing can be set first. Without an explicit qos_ifh one is built from the key: ifh 0x10
    // with dir 1 gives 0x1001.
    if_qos *make(uint32_t ifh, uint32_t dir = 0, uint64_t qos_ifh = 0)
    {
        auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        r->ifh = ifh;
        r->dir = dir;
        r->qos_ifh = qos_ifh ? qos_ifh : (uint64_t(ifh) << 8 | dir);
        made_.push_back(r);
        return r;
    }
    if_qos *find(uint32_t ifh, uint32_t dir = 0, const uint32_t *key = nullptr)
    {
        // Starts from a non-null junk pointer, so a miss passes only if the search itself writes
        // null. A miss still returns 0; the pointer alone tells it from a hit.
        if_qos *out = reinterpret_cast<if_qos *>(0x1);
        EXPECT_EQ(qos_util_search_if_qos(ifh, 0, 0, dir, &out, key), 0u);
        return out;
    }
    std::vector<if_qos *> list()
    {
        std::vector<if_qos *> v;
        for (if_qos *r = qos_util_get_if_qos_list_head(); r; r = r->next)
            v.push_back(r);
        return v;
    }
    // Owns the records from make(), stored or not; TearDown frees them, so a test must not.
    std::vector<if_qos *> made_;
};

TEST_F(IfQosStoreTest, FoundByKeyAndByQosIfhInInsertionOrder)
{
    if_qos *a = make(0x10, 0);
    // Same interface as the first record in the other direction: direction is part of the key, so
    // both fit.
    if_qos *b = make(0x10, 1);
    if_qos *c = make(0x20, 0);
    for (if_qos *r : {a, b, c})
        ASSERT_EQ(qos_util_insert_if_qos(r), 0u);
    EXPECT_EQ(find(0x10, 0), a);
    EXPECT_EQ(find(0x10, 1), b);
    EXPECT_EQ(find(0x30, 0), nullptr);
    EXPECT_EQ(qos_util_search_if_qos_by_qos_ifh(b->qos_ifh), b);
    EXPECT_EQ(qos_util_search_if_qos_by_qos_ifh(0x999999), nullptr);
    EXPECT_EQ(list(), (std::vector<if_qos *>{a, b, c}));
    EXPECT_EQ(if_qos_list_tail, c);
}

TEST_F(IfQosStoreTest, PolicyKeySelectsOneRecordOfASequencedPair)
{
    if_qos *single = make(0x10);
    // The qos_ifh values are given explicitly because the default ignores the sequence: all three
    // records would otherwise get 0x1000.
    if_qos *seq1 = make(0x10, 0, 0x1001);
    if_qos *seq2 = make(0x10, 0, 0x1002);
    seq1->policy_type = seq2->policy_type = 1;
    seq1->seq_id = 1;
    seq2->seq_id = 2;
    for (if_qos *r : {seq1, seq2})
        ASSERT_EQ(qos_util_insert_if_qos(r), 0u);
    EXPECT_EQ(find(0x10), nullptr) << "without the key only policy type 0 / sequence 0 is found";
    ASSERT_EQ(qos_util_insert_if_qos(single), 0u);
    EXPECT_EQ(find(0x10), single);
    // The key array holds the policy type first, then the sequence.
    const uint32_t k1[2] = {1, 1}, k2[2] = {1, 2};
    EXPECT_EQ(find(0x10, 0, k1), seq1);
    EXPECT_EQ(find(0x10, 0, k2), seq2);
}

TEST_F(IfQosStoreTest, EachKindGoesToItsIndexes)
{
    struct {
        uint8_t instance_type;
        uint16_t intf_type;
        bool tree, hash;
    } cases[] = {
        {IF_QOS_INSTANCE_NONE, 30, true, true},
        {IF_QOS_INSTANCE_RECORD, 30, false, true},
        {IF_QOS_INSTANCE_DUMMY, 30, true, false},
        {IF_QOS_INSTANCE_NONE, 82, true, false}, // PWHE main interface
    };
    // Records stay in the store until TearDown, so each case takes a fresh interface, 0x101 to
    // 0x104, to avoid a duplicate key.
    uint32_t ifh = 0x100;
    for (auto &c : cases) {
        if_qos *r = make(++ifh);
        r->instance_type = c.instance_type;
        r->intf_type = c.intf_type;
        ASSERT_EQ(qos_util_insert_if_qos(r), 0u);
        // Comparing the hit with the flag checks both ways: a record kept out of the tree must
        // also not be found there.
        EXPECT_EQ(find(ifh) == r, c.tree) << ifh;
        EXPECT_EQ(qos_util_search_if_qos_by_qos_ifh(r->qos_ifh) == r, c.hash) << ifh;
        EXPECT_EQ(if_qos_list_tail, r) << "every kind is listed";
    }
}

TEST_F(IfQosStoreTest, PwheKindsStayOutOfTheHashButMembersGoIn)
{
    if_qos *sub = make(0x1);
    sub->intf_type = 25;
    // The sub-interface has type 25 itself; the parent type 82 in its init data is what keeps it
    // out of the hash.
    sub->init_data[QOS_INIT_DATA_PARENT_INTF_TYPE] = 82;
    if_qos *subscriber = make(0x2);
    subscriber->mapped_ift = TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
    if_qos *member = make(0x3);
    member->intf_type = 82;
    // The member flag outweighs type 82, which without it would keep the record out of the hash.
    member->pwhe_flags = IF_QOS_PWHE_MEMBER;
    for (if_qos *r : {sub, subscriber, member})
        ASSERT_EQ(qos_util_insert_if_qos(r), 0u);
    EXPECT_EQ(qos_util_search_if_qos_by_qos_ifh(sub->qos_ifh), nullptr);
    EXPECT_EQ(qos_util_search_if_qos_by_qos_ifh(subscriber->qos_ifh), nullptr);
    EXPECT_EQ(qos_util_search_if_qos_by_qos_ifh(member->qos_ifh), member);
}

TEST_F(IfQosStoreTest, RemovalMovesHeadAndTail)
{
    if_qos *a = make(1), *b = make(2), *c = make(3);
    for (if_qos *r : {a, b, c})
        ASSERT_EQ(qos_util_insert_if_qos(r), 0u);
    EXPECT_EQ(qos_util_remove_if_qos(a), 0u);
    EXPECT_EQ(list(), (std::vector<if_qos *>{b, c}));
    // The links are cleared on removal, so a removed record no longer leads into the list.
    EXPECT_EQ(a->prev, nullptr);
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(qos_util_remove_if_qos(c), 0u);
    EXPECT_EQ(if_qos_list_tail, b);
    EXPECT_EQ(list(), (std::vector<if_qos *>{b}));
    EXPECT_EQ(qos_util_remove_if_qos(b), 0u);
    EXPECT_EQ(if_qos_list_head, nullptr);
    EXPECT_EQ(if_qos_list_tail, nullptr);
    EXPECT_EQ(find(2), nullptr);
    EXPECT_EQ(qos_util_remove_if_qos(b), 0u) << "removing twice is harmless";
}

TEST_F(IfQosStoreTest, RecordsSharingTheLow40BitsKeepTheirOwnHashEntries)
{
    // Both values end in the 40 bits 0x1234567890 and differ only above them, 0x00 against 0xff.
    if_qos *first = make(1, 0, 0x0000001234567890ull);
    if_qos *second = make(2, 0, 0x0000ff1234567890ull);
    ASSERT_EQ(qos_util_insert_if_qos(first), 0u);
    ASSERT_EQ(qos_util_insert_if_qos(second), 0u);
    // This lookup compares the low 40 bits alone, so asking for the second value returns the
    // record inserted first.
    EXPECT_EQ(qos_util_search_if_qos_by_qos_ifh(second->qos_ifh), first);
    // The exact lookup tells them apart (two network processors, one micro-IDB index).
    EXPECT_EQ(qos_util_search_if_qos_by_exact_qos_ifh(second->qos_ifh), second);
    EXPECT_EQ(qos_util_search_if_qos_by_exact_qos_ifh(first->qos_ifh), first);
    EXPECT_EQ(qos_util_search_if_qos_by_exact_qos_ifh(0x0000011234567890ull), nullptr);
    // Removing the second record must not take the first one's entry with it.
    ASSERT_EQ(qos_util_remove_if_qos(second), 0u);
    EXPECT_EQ(qos_util_search_if_qos_by_qos_ifh(first->qos_ifh), first);
    EXPECT_EQ(uidb_hash->count, 1u);
}

// Enough records to grow both indexes several times, half removed in a scattered order: the
// rest stay found by key and by qos_ifh, the removed ones are gone from both.
TEST_F(IfQosStoreTest, ManyRecordsStayFoundThroughGrowthAndRemovals)
{
    std::vector<if_qos *> recs;
    for (uint32_t i = 0; i < 5000; i++) {
        // Neighbours share an interface: i = 0 and 1 give 0x1000 in directions 0 and 1. The
        // qos_ifh values are consecutive and unique.
        recs.push_back(make(0x1000 + i / 2, i & 1, 0x100000 + i));
        ASSERT_EQ(qos_util_insert_if_qos(recs.back()), 0u);
    }
    for (uint32_t i = 0; i < recs.size(); i += 2) {
        // 7919 shares no factor with 5000, so the 2500 even values of i give 2500 different
        // victims, for example 838 for i = 2. They are all even too, so every direction 0 record
        // goes and every direction 1 record stays.
        uint32_t victim = (i * 7919) % uint32_t(recs.size());
        ASSERT_EQ(qos_util_remove_if_qos(recs[victim]), 0u);
        // The interface is part of the tree key, so the mark may be set only after removal.
        // Interfaces here end at 0x19c3, which leaves the top bit free.
        recs[victim]->ifh |= 0x80000000; // marks it removed for the checks below
    }
    for (if_qos *r : recs) {
        bool removed = r->ifh & 0x80000000;
        uint32_t ifh = r->ifh & 0x7fffffff;
        EXPECT_EQ(find(ifh, r->dir), removed ? nullptr : r) << ifh;
        EXPECT_EQ(qos_util_search_if_qos_by_qos_ifh(r->qos_ifh), removed ? nullptr : r) << ifh;
    }
}

TEST_F(IfQosStoreTest, DuplicateKeyIsRefusedBeforeAnyIndexIsTouched)
{
    if_qos *a = make(7, 1, 0x70);
    // Same key with another qos_ifh: only the tree can object, and the later miss on 0x71 shows
    // that the hash was not reached.
    if_qos *dup = make(7, 1, 0x71);
    ASSERT_EQ(qos_util_insert_if_qos(a), 0u);
    EXPECT_EQ(qos_util_insert_if_qos(dup), QOS_RC_EXISTS);
    EXPECT_EQ(qos_util_search_if_qos_by_qos_ifh(0x71), nullptr);
    EXPECT_EQ(list(), (std::vector<if_qos *>{a}));
    // The attach path undoes a failed insert with a removal: the other record stays whole.
    EXPECT_EQ(qos_util_remove_if_qos(dup), 0u);
    EXPECT_EQ(find(7, 1), a);
    EXPECT_EQ(qos_util_search_if_qos_by_qos_ifh(0x70), a);
    EXPECT_EQ(list(), (std::vector<if_qos *>{a}));
}

TEST_F(IfQosStoreTest, FailedHashInsertLeavesTheRecordInTheTreeOnlyUntilItIsRemoved)
{
    {
        // A null table makes the hash step fail after the tree step has succeeded. The real table
        // must be back when the block ends, since TearDown reads its count.
        agent_test::scoped_global<uidb_index *> no_table(uidb_hash, nullptr);
        if_qos *r = make(9);
        EXPECT_EQ(qos_util_insert_if_qos(r), QOS_EA_ERR_INVALID);
        EXPECT_EQ(store_last_err_trace(), 0x90002bu);
        EXPECT_EQ(find(9), r);
        // Listing comes after the hash step, so the half-inserted record is in the tree but not on
        // the list.
        EXPECT_EQ(qos_util_get_if_qos_list_head(), nullptr);
        EXPECT_EQ(qos_util_remove_if_qos(r), 0u);
        // Removal also notes the missing table in the trace, yet returns 0 and still clears the
        // tree.
        EXPECT_EQ(store_last_err_trace(), 0x90002eu);
    }
    EXPECT_EQ(find(9), nullptr);
}

TEST_F(IfQosStoreTest, StartUpCreatesTheRelationAndBundleTablesToo)
{
    EXPECT_NE(uidb_hash, nullptr);
    for (hash_table *t : {port_bsdb, bundle_agg_pol_hash_tbl, lag_bsdb, ubrl_hash_table,
                          seq1_seq2_mapping_db, dual_policy_classification_only_db})
        EXPECT_NE(t, nullptr);
    // Only the pairing table is walked for the show data.
    EXPECT_NE(seq1_seq2_mapping_db->iterate_fn, nullptr);
    EXPECT_EQ(dual_policy_classification_only_db->iterate_fn, nullptr);
    EXPECT_EQ(seq1_seq2_mapping_db->size, 512u);
    EXPECT_EQ(avl2_count(&sat_base_info_tree), 0u);
}

// A second start-up keeps the tables it finds: the hash was once made anew, leaking the old one
// and losing its records while the tree still held them.
TEST_F(IfQosStoreTest, ASecondStartUpKeepsTheTablesAndTheirRecords)
{
    if_qos *a = make(0x10);
    ASSERT_EQ(qos_util_insert_if_qos(a), 0u);
    // The addresses are kept to show that the tables were not replaced; the lookups below show
    // that their contents survived too.
    const uidb_index *hash = uidb_hash;
    const hash_table *port = port_bsdb;
    ASSERT_EQ(qos_util_api_init(), 0u);
    EXPECT_EQ(uidb_hash, hash);
    EXPECT_EQ(port_bsdb, port);
    EXPECT_EQ(find(0x10), a);
    EXPECT_EQ(qos_util_search_if_qos_by_qos_ifh(a->qos_ifh), a);
    EXPECT_EQ(list(), (std::vector<if_qos *>{a}));
}

TEST_F(IfQosStoreTest, MissingArguments)
{
    EXPECT_EQ(qos_util_insert_if_qos(nullptr), QOS_EA_ERR_INVALID);
    // Unlike insert, removal accepts null as nothing to do.
    EXPECT_EQ(qos_util_remove_if_qos(nullptr), 0u);
    EXPECT_EQ(qos_util_search_if_qos(1, 0, 0, 0, nullptr, nullptr), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), 0x90000eu);
}

TEST(IfQosAvlCompare, OrdersByTheKeyBytesOnly)
{
    if_qos a{}, b{};
    a.ifh = b.ifh = 5;
    a.qos_ifh = 1;
    b.qos_ifh = 2;
    // The qos_ifh values differ, yet the records compare equal: that field is not part of the key,
    // while the sequence set next is.
    EXPECT_EQ(if_qos_avl_compare(&a, &b), 0);
    b.seq_id = 1;
    EXPECT_LT(if_qos_avl_compare(&a, &b), 0);
}

} // namespace
