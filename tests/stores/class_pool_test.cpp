#include "agent/core/qos_ea_log.h"
#include "agent/stores/class_pool.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

// The checkpoint deleter the pool calls for classes that have a record: recorded here. The
// program is linked with --wrap of the deleter (tests/stores/CMakeLists.txt), so the pool's call
// comes here whichever of the checkpoint objects the link takes in.
static std::vector<uint64_t> deleted_recids;
extern "C" qos_rc __wrap__Z28qos_ea_chkpt_delete_if_classP10class_info(class_info *ci)
{
    deleted_recids.push_back(ci->recid);
    ci->recid = 0;
    return 0;
}

namespace
{

class ClassTreeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        memset(&rec_, 0, sizeof rec_);
        queue_init(&rec_.class_list, QOS_MAX_CLASSES);
        deleted_recids.clear();
        store_clear_err_trace();
    }
    void TearDown() override { EXPECT_EQ(qos_util_free_policy(&rec_.class_list), 0u); }

    // Adds a class under `parent` (top level when NULL) with `recid` as its identity.
    class_info *add(class_info *parent, uint64_t recid, bool with_tmp = false)
    {
        class_info *ci = qos_util_alloc_class_info(with_tmp);
        EXPECT_NE(ci, nullptr);
        queue_init(&ci->child, QOS_MAX_CLASSES);
        ci->parent = parent;
        ci->recid = recid;
        EXPECT_EQ(queue_enqueue(parent ? &parent->child : &rec_.class_list, ci), 1);
        return ci;
    }
    if_qos rec_;
    qos_class_list list_;
};

TEST_F(ClassTreeTest, FlattensDepthFirstPreOrder)
{
    class_info *c = add(nullptr, 1);
    class_info *c1 = add(c, 2);
    class_info *c2 = add(c, 3);
    class_info *g = add(c2, 4);
    class_info *d = add(nullptr, 5);
    rec_.num_classes = 5;
    ASSERT_EQ(qos_util_extract_class_info(&rec_, &list_), 0u);
    class_info *want[] = {c, c1, c2, g, d};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(list_.entries[i], want[i]) << i;
}

TEST_F(ClassTreeTest, AListAnswersOnlyTheClassesOfItsLastPolicy)
{
    // Five classes, then the same list for a policy of two: the three behind stay unreadable.
    for (int i = 0; i < 5; i++)
        add(nullptr, i + 1);
    rec_.num_classes = 5;
    ASSERT_EQ(qos_util_extract_class_info(&rec_, &list_), 0u);
    ASSERT_NE(list_[4], nullptr);
    if_qos small{};
    queue_init(&small.class_list, QOS_MAX_CLASSES);
    class_info *a = qos_util_alloc_class_info(0);
    class_info *b = qos_util_alloc_class_info(0);
    queue_init(&a->child, QOS_MAX_CLASSES);
    queue_init(&b->child, QOS_MAX_CLASSES);
    queue_enqueue(&small.class_list, a);
    queue_enqueue(&small.class_list, b);
    small.num_classes = 2;
    ASSERT_EQ(qos_util_extract_class_info(&small, &list_), 0u);
    EXPECT_EQ(list_.size(), 2u);
    EXPECT_EQ(list_[0], a);
    EXPECT_EQ(list_[1], b);
    for (uint32_t i : {2u, 4u, QOS_MAX_CLASSES - 1, QOS_MAX_CLASSES})
        EXPECT_EQ(list_[i], nullptr) << i;
    // A failed extraction leaves nothing readable, not even what it found.
    small.num_classes = 3;
    EXPECT_EQ(qos_util_extract_class_info(&small, &list_), QOS_EA_ERR_INVALID);
    EXPECT_EQ(list_.size(), 0u);
    EXPECT_EQ(list_[0], nullptr);
    EXPECT_EQ(qos_util_free_policy(&small.class_list), 0u);
}

TEST_F(ClassTreeTest, FourNestedQueuesAreAcceptedFiveAreNot)
{
    class_info *p = nullptr;
    for (int level = 0; level < 4; level++)
        p = add(p, 10 + level);
    rec_.num_classes = 4;
    EXPECT_EQ(qos_util_extract_class_info(&rec_, &list_), 0u);
    add(p, 20);
    rec_.num_classes = 5;
    EXPECT_EQ(qos_util_extract_class_info(&rec_, &list_), QOS_EA_ERR_INVALID);
    // The nesting count unwinds: a later flattening starts from the top again.
    rec_.num_classes = 5;
    EXPECT_EQ(qos_util_extract_class_info(&rec_, &list_), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), TR_CPOOL_UTIL_EXTRACT_FAILED);
}

TEST_F(ClassTreeTest, CountMustMatchAndStayInRange)
{
    for (int i = 0; i < 4; i++)
        add(nullptr, i + 1);
    rec_.num_classes = 3;
    EXPECT_EQ(qos_util_extract_class_info(&rec_, &list_), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), TR_CPOOL_UTIL_EXTRACT_COUNT);
    rec_.num_classes = 1025;
    EXPECT_EQ(qos_util_extract_class_info(&rec_, &list_), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), TR_CPOOL_UTIL_EXTRACT_RANGE);
    EXPECT_EQ(qos_util_extract_class_info(nullptr, &list_), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), TR_CPOOL_UTIL_EXTRACT_NULL);
    uint32_t n = 0;
    EXPECT_EQ(extract_class_info(nullptr, &n, list_.entries), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), TR_CPOOL_EXTRACT_NULL);
}

TEST_F(ClassTreeTest, NeverStoresPastTheLastEntry)
{
    // 1025 classes: one with a child, then 1023 siblings. The range check at a queue's entry
    // alone would let the last sibling through to list_.entries[1024].
    class_info *first = add(nullptr, 0);
    add(first, 0);
    std::vector<class_info *> top;
    for (int i = 0; i < 1023; i++)
        top.push_back(add(nullptr, 0));
    rec_.num_classes = 1024;
    EXPECT_EQ(qos_util_extract_class_info(&rec_, &list_), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), TR_CPOOL_UTIL_EXTRACT_FAILED)
        << "refused by the flattening, not by the count";
    EXPECT_EQ(list_.entries[1023], top[1021]);

    // 1024 classes spread over levels are fine.
    ASSERT_EQ(qos_util_free_policy(&rec_.class_list), 0u);
    class_info *parent = add(nullptr, 0);
    for (int i = 1; i < 1024; i++)
        add(i % 2 ? parent : nullptr, 0);
    uint32_t n = 0;
    EXPECT_EQ(extract_class_info(&rec_.class_list, &n, list_.entries), 0u);
    EXPECT_EQ(n, 1024u);
}

TEST_F(ClassTreeTest, ReleaseTakesChildrenBeforeTheirParent)
{
    class_info *c = add(nullptr, 1, true);
    class_info *c1 = add(c, 2);
    add(c1, 3, true);
    add(c, 4);
    add(nullptr, 5);
    c->bkup_clear_counter =
        static_cast<qos_ea_bkup_clear_counter *>(calloc(1, sizeof(qos_ea_bkup_clear_counter)));
    c->bkup_clear_counter->bkup_plc_stats = static_cast<uint64_t *>(calloc(6, sizeof(uint64_t)));
    c->bkup_clear_counter->bkup_q_stats = static_cast<uint64_t *>(calloc(4, sizeof(uint64_t)));
    EXPECT_EQ(qos_util_free_policy(&rec_.class_list), 0u);
    EXPECT_EQ(deleted_recids, (std::vector<uint64_t>{3, 2, 4, 1, 5}));
    EXPECT_TRUE(queue_empty(&rec_.class_list));
    EXPECT_EQ(qos_util_free_policy(nullptr), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), TR_CPOOL_FREE_POLICY_NULL);
}

TEST(ClassPool, NewClassesAndTheirScratchRecords)
{
    class_info *ci = qos_util_alloc_class_info(0);
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(ci->wred_type, CLASS_WRED_TYPE_NONE);
    EXPECT_EQ(ci->recid, 0u);
    EXPECT_EQ(ci->tmp, nullptr);
    EXPECT_EQ(qos_util_add_tmp(ci), 0u);
    ASSERT_NE(ci->tmp, nullptr);
    tmp *t = ci->tmp;
    EXPECT_EQ(qos_util_add_tmp(ci), 0u);
    EXPECT_EQ(ci->tmp, t) << "an existing tmp is kept";
    EXPECT_EQ(class_info_tmp_qid(ci), 0u);
    uint32_t qid = 0x1234;
    memcpy(reinterpret_cast<uint8_t *>(ci->tmp) + 920, &qid, 4);
    EXPECT_EQ(class_info_tmp_qid(ci), 0x1234u);
    qos_util_free_tmp(ci);
    EXPECT_EQ(ci->tmp, nullptr);
    qos_util_free_tmp(nullptr);
    EXPECT_EQ(qos_util_add_tmp(nullptr), QOS_EA_ERR_INVALID);
    qos_util_free_class_info(ci);
    qos_util_free_class_info(nullptr);

    class_info *with = qos_util_alloc_class_info(1);
    ASSERT_NE(with, nullptr);
    ASSERT_NE(with->tmp, nullptr);
    EXPECT_EQ(with->tmp->class_name[0], 0);
    qos_util_free_class_info(with);
}

// The scratch record is cleared only up to its dump buffer: every field before it must still
// read zero when the memory comes back dirty from an earlier class, by either road.
TEST(ClassPool, ScratchFieldsStartZeroOnReusedMemory)
{
    const size_t cleared = offsetof(tmp, hash_entry_dump);
    for (int round = 0; round < 4; round++) {
        class_info *ci = qos_util_alloc_class_info(round % 2);
        ASSERT_NE(ci, nullptr);
        ASSERT_EQ(qos_util_add_tmp(ci), 0u);
        const auto *bytes = reinterpret_cast<const uint8_t *>(ci->tmp);
        for (size_t i = 0; i < cleared; i++)
            ASSERT_EQ(bytes[i], 0) << "byte " << i << " in round " << round;
        memset(static_cast<void *>(ci->tmp), 0xa5, sizeof(tmp));
        qos_util_free_class_info(ci);
    }
}

TEST(ClassPool, IfQosSideRecord)
{
    // The field is unaligned in the packed record: read it by value.
    if_qos rec{};
    EXPECT_EQ(qos_util_add_if_qos_tmp(&rec), 0u);
    void *side = rec.ifqos_tmp_data;
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(qos_util_add_if_qos_tmp(&rec), 0u);
    void *again = rec.ifqos_tmp_data;
    EXPECT_EQ(again, side);
    qos_util_free_if_qos_tmp(&rec);
    void *after = rec.ifqos_tmp_data;
    EXPECT_EQ(after, nullptr);
    EXPECT_EQ(qos_util_add_if_qos_tmp(nullptr), QOS_EA_ERR_INVALID);
    qos_util_free_if_qos_tmp(nullptr);
}

} // namespace
