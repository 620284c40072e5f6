// Defer list and dual-policy add queue: one entry per record and code, member records first,
// runs bounded by the count at their start, stops when a server goes down.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "agent/attach/qos_ea_policy.h"
#include "agent/changes/qos_ea_ancp.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/process/qos_ea_defer_work.h"
#include "agent/process/qos_ea_install.h"
#include "agent/stores/if_qos_store.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "platform/runtime/runtime.h"
#include "tests/support/agent_ready.h"
#include "tests/support/runtime_fixture.h"

// The program is linked with --wrap=malloc (tests/core/CMakeLists.txt): an armed failure makes
// the next allocation fail, as when memory runs out.
namespace
{
bool fail_next_malloc = false;
} // namespace
extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size)
{
    if (fail_next_malloc) {
        fail_next_malloc = false;
        return nullptr;
    }
    return __real_malloc(size);
}

// The deletion routine the defer list runs; recorded here so that order and count show.
namespace
{
std::vector<void *> acl_released; // access-list records the list released
std::vector<uint32_t> deleted;    // ul_ifh of each deleted record
void (*on_delete)() = nullptr;
qos_rc ancp_result = QOS_EA_OK;
int ancp_calls = 0;
std::vector<uint32_t> ancp_rates; // rate of each ANCP update run
} // namespace

qos_rc qos_ea_delete_if_qos(if_qos *rec)
{
    deleted.push_back(rec->ul_ifh);
    if (on_delete)
        on_delete();
    return QOS_EA_OK;
}

qos_rc qos_ea_notify_update_ancp(if_qos *, uint32_t kbps, uint32_t, uint32_t, uint32_t, uint32_t,
                                 qos_ea_defer_params)
{
    ancp_calls++;
    ancp_rates.push_back(kbps);
    return ancp_result;
}

// The attach paths' form of the update (this unit's place); not reached here.
qos_rc qos_ea_notify_update_ancp_at_attach(if_qos *, uint32_t, uint32_t, qos_ea_defer_params,
                                           const qos_ea_attach_resolution &)
{
    return QOS_EA_ERR_INVALID;
}

namespace
{

class DeferTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        // The defer list, state machine and replay run the real subsystems' work.
        qos_ea_process_install_ops();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(agent_test::agent_init_once(false));
        qos_ea_defer_init();
        prm_up = uidb_up = np_up = 1;
        deleted.clear();
        on_delete = nullptr;
        ancp_result = QOS_EA_OK;
        ancp_calls = 0;
        ancp_rates.clear();
    }
    void TearDown() override
    {
        qos_ea_defer_init();
        for (if_qos *r : recs) {
            qos_util_remove_if_qos(r);
            free(r);
        }
        RuntimeDirTest::TearDown();
    }
    // A record in the store: ul_ifh 0 is a parent, else a bundle member in slot ul_ifh.
    if_qos *add(uint32_t ifh, uint32_t ul_ifh)
    {
        auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        recs.push_back(r);
        fill(r, ifh, ul_ifh);
        return r;
    }
    // Makes the block `r` a new stored record (ifh, ul_ifh), as an allocation does.
    static void fill(if_qos *r, uint32_t ifh, uint32_t ul_ifh)
    {
        std::memset(r, 0, sizeof *r);
        r->ifh = ifh;
        r->ul_ifh = ul_ifh;
        r->dir = 1;
        r->policy_handle = r;
        r->bndl = ul_ifh ? 1 : 0;
        r->ul_id = ul_ifh ? uint16_t(ul_ifh & 0x3f) : QOS_UL_ID_PARENT;
        r->qos_ifh = (uint64_t(ifh) << 8) | ul_ifh;
        EXPECT_EQ(qos_util_insert_if_qos(r), 0u);
    }
    std::vector<if_qos *> recs;
};

TEST_F(DeferTest, OneDeletionPerRecordUntilItRuns)
{
    if_qos *r = add(0x10, 0);
    qos_ea_defer_enqueue_data(r, 0, QOS_EA_DEFER_DELETE, {});
    qos_ea_defer_enqueue_data(r, 0, QOS_EA_DEFER_DELETE, {});
    EXPECT_EQ(qos_ea_get_defer_list_size(), 1u);
    qos_ea_process_defer_list();
    EXPECT_EQ(deleted.size(), 1u);
    EXPECT_FALSE(r->flags & IF_QOS_FLAG_DELETE_DEFERRED);
    qos_ea_defer_enqueue_data(r, 0, QOS_EA_DEFER_DELETE, {});
    EXPECT_EQ(qos_ea_get_defer_list_size(), 1u);
}

TEST_F(DeferTest, MemberDeletionsRunBeforeTheirParents)
{
    if_qos *parent = add(0x20, 0);
    if_qos *m1 = add(0x20, 0x21);
    if_qos *m2 = add(0x20, 0x22);
    qos_ea_defer_enqueue_data(parent, 0, QOS_EA_DEFER_DELETE, {});
    qos_ea_defer_enqueue_data(m1, 0, QOS_EA_DEFER_DELETE, {});
    qos_ea_defer_enqueue_data(m2, 0, QOS_EA_DEFER_DELETE, {});
    qos_ea_process_defer_list();
    EXPECT_EQ(deleted, (std::vector<uint32_t>{0x22, 0x21, 0}));
}

TEST_F(DeferTest, ARunTakesOnlyTheEntriesQueuedAtItsStart)
{
    std::vector<if_qos *> five;
    for (uint32_t i = 0; i < 5; i++)
        five.push_back(add(0x30 + i, 0));
    if_qos *late = add(0x40, 0);
    for (if_qos *r : five)
        qos_ea_defer_enqueue_data(r, 0, QOS_EA_DEFER_DELETE, {});
    static if_qos *late_rec;
    late_rec = late;
    on_delete = [] {
        if (deleted.size() == 1)
            qos_ea_defer_enqueue_data(late_rec, 0, QOS_EA_DEFER_DELETE, {});
    };
    qos_ea_process_defer_list();
    EXPECT_EQ(deleted.size(), 5u);
    EXPECT_EQ(qos_ea_get_defer_list_size(), 1u);
}

TEST_F(DeferTest, AServerGoingDownStopsTheRunAfterTheCurrentEntry)
{
    qos_ea_defer_enqueue_data(add(0x50, 0), 0, QOS_EA_DEFER_DELETE, {});
    qos_ea_defer_enqueue_data(add(0x51, 0), 0, QOS_EA_DEFER_DELETE, {});
    on_delete = [] { uidb_up = 0; };
    qos_ea_process_defer_list();
    EXPECT_EQ(deleted.size(), 1u);
    EXPECT_EQ(qos_ea_get_defer_list_size(), 1u);
}

// A second ANCP rate for a record whose first one waits adds no entry but replaces its rate.
TEST_F(DeferTest, APendingAncpUpdateTakesTheLatestRate)
{
    if_qos *a = add(0x50, 0);
    if_qos *b = add(0x51, 0);
    qos_ea_defer_enqueue_data(a, 1024, QOS_EA_DEFER_ANCP, {});
    qos_ea_defer_enqueue_data(b, 4096, QOS_EA_DEFER_ANCP, {});
    qos_ea_defer_enqueue_data(a, 2048, QOS_EA_DEFER_ANCP, {});
    EXPECT_EQ(qos_ea_get_defer_list_size(), 2u);
    qos_ea_process_defer_list();
    EXPECT_EQ(ancp_rates, (std::vector<uint32_t>{2048, 4096}));
    qos_ea_defer_enqueue_data(a, 1024, QOS_EA_DEFER_ANCP, {});
    qos_ea_defer_enqueue_data(a, 3072, QOS_EA_DEFER_ANCP, {});
    qos_ea_process_defer_list();
    EXPECT_EQ(ancp_rates, (std::vector<uint32_t>{2048, 4096, 3072}));
}

TEST_F(DeferTest, AFailingAncpUpdateDoesNotBlockTheEntriesBehindIt)
{
    if_qos *a = add(0x60, 0);
    if_qos *b = add(0x61, 0);
    qos_ea_defer_enqueue_data(a, 1024, QOS_EA_DEFER_ANCP, {});
    qos_ea_defer_enqueue_data(b, 0, QOS_EA_DEFER_DELETE, {});
    ancp_result = QOS_EA_ERR_INVALID;
    qos_ea_process_defer_list();
    EXPECT_EQ(ancp_calls, 1);
    EXPECT_EQ(deleted, (std::vector<uint32_t>{0}));
    EXPECT_EQ(qos_ea_get_defer_list_size(), 1u);
    EXPECT_TRUE(a->flags & IF_QOS_FLAG_ANCP_DEFERRED);

    // Kept for a later run, where it may succeed.
    ancp_result = QOS_EA_OK;
    qos_ea_process_defer_list();
    EXPECT_EQ(ancp_calls, 2);
    EXPECT_EQ(qos_ea_get_defer_list_size(), 0u);
    EXPECT_FALSE(a->flags & IF_QOS_FLAG_ANCP_DEFERRED);
}

TEST_F(DeferTest, AnAncpUpdateThatKeepsFailingIsDroppedAfterBoundedRuns)
{
    if_qos *a = add(0x62, 0);
    qos_ea_defer_enqueue_data(a, 1024, QOS_EA_DEFER_ANCP, {});
    ancp_result = QOS_EA_ERR_INVALID;
    for (uint32_t run = 1; run < QOS_EA_DEFER_MAX_FAILED_RUNS; run++) {
        qos_ea_process_defer_list();
        ASSERT_EQ(qos_ea_get_defer_list_size(), 1u) << run;
    }
    qos_ea_process_defer_list();
    EXPECT_EQ(ancp_calls, int(QOS_EA_DEFER_MAX_FAILED_RUNS));
    EXPECT_EQ(qos_ea_get_defer_list_size(), 0u);
    // Given up: a new update of the record can be queued again.
    EXPECT_FALSE(a->flags & IF_QOS_FLAG_ANCP_DEFERRED);

    // A failed update whose record is gone by the next run is dropped there.
    if_qos *b = add(0x63, 0);
    qos_ea_defer_enqueue_data(b, 1024, QOS_EA_DEFER_ANCP, {});
    qos_ea_process_defer_list();
    EXPECT_EQ(qos_ea_get_defer_list_size(), 1u);
    qos_util_remove_if_qos(b);
    qos_ea_process_defer_list();
    EXPECT_EQ(qos_ea_get_defer_list_size(), 0u);
}

TEST_F(DeferTest, VanishedRecordsAndUnknownCodesAreSkipped)
{
    if_qos *r = add(0x70, 0);
    qos_ea_defer_enqueue_data(r, 0, QOS_EA_DEFER_DELETE, {});
    qos_ea_defer_enqueue_data(r, 0, 3, {});
    EXPECT_EQ(qos_ea_get_defer_list_size(), 1u);
    qos_util_remove_if_qos(r);
    qos_ea_process_defer_list();
    EXPECT_TRUE(deleted.empty());
    EXPECT_EQ(qos_ea_get_defer_list_size(), 0u);
}

// A deletion is its record's only: a record freed while its deletion waits (the removal of a
// replay's placeholder frees it without looking at the list) may hand its block to a later
// record of the interface, which neither that deletion nor its cancellation may touch.
TEST_F(DeferTest, ADeletionIsNotTakenByALaterRecordInTheBlockOfItsOwn)
{
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled for the later record" : "run");
        const uint32_t ifh = cancel ? 0x91 : 0x90;
        if_qos *r = add(ifh, 0);
        qos_ea_defer_enqueue_data(r, 0, QOS_EA_DEFER_DELETE, {});
        qos_util_remove_if_qos(r);
        fill(r, ifh, 0);
        qos_ea_defer_enqueue_data(r, 0, QOS_EA_DEFER_DELETE, {});
        EXPECT_EQ(qos_ea_get_defer_list_size(), 2u);
        if (cancel) {
            qos_ea_defer_cancel_delete(r);
            EXPECT_EQ(qos_ea_get_defer_list_size(), 1u);
        }
        qos_ea_process_defer_list();
        EXPECT_EQ(deleted.size(), cancel ? 0u : 1u);
        EXPECT_EQ(qos_ea_get_defer_list_size(), 0u);
        deleted.clear();
    }
}

TEST_F(DeferTest, AccessListEntriesAreDroppedByCode)
{
    qos_ea_defer_enqueue_data(malloc(16), 0, QOS_EA_DEFER_ACL, {});
    qos_ea_defer_enqueue_data(add(0x80, 0), 0, QOS_EA_DEFER_DELETE, {});
    qos_ea_defer_enqueue_data(malloc(16), 0, QOS_EA_DEFER_ACL, {});
    EXPECT_EQ(qos_ea_defer_remove_code(QOS_EA_DEFER_ACL), 2u);
    EXPECT_EQ(qos_ea_get_defer_list_size(), 1u);
}

// The list owns an access-list record from the call on: one it cannot queue for want of memory
// is released, not lost.
TEST_F(DeferTest, AnAccessListRecordIsReleasedWhenItsEntryCannotBeAllocated)
{
    qos_ea_defer_ops ops = qos_ea_defer_default_ops();
    ops.acl_record_free = [](void *r) {
        acl_released.push_back(r);
        free(r);
    };
    qos_ea_defer_set_ops(&ops);
    acl_released.clear();
    void *rec = malloc(16);
    fail_next_malloc = true;
    qos_ea_defer_enqueue_data(rec, 0, QOS_EA_DEFER_ACL, {});
    fail_next_malloc = false;
    EXPECT_EQ(qos_ea_get_defer_list_size(), 0u);
    EXPECT_EQ(acl_released, std::vector<void *>{rec});
    ops = qos_ea_defer_default_ops();
    qos_ea_defer_set_ops(&ops);
}

// Every queued add runs, each with its own interface and data, even with a server down: an add
// of a policy the agent does not know leaves a placeholder record naming it on that interface.
TEST_F(DeferTest, DualPolicyQueueRunsEveryEntryEvenWithServersDown)
{
    const char *names[] = {"unknown-a", "unknown-b", "unknown-c"};
    for (uint32_t i = 0; i < 3; i++) {
        qos_ea_init_data_hdr h{};
        std::strcpy(h.policy_name, names[i]);
        qos_ea_init_data_hdr_swap(&h);
        qos_ea_enqueue_dual_policy_defer_q(0x90 + i, 0, &h, sizeof h);
    }
    uidb_up = 0;
    qos_ea_process_dual_policy_add_defer_list();
    EXPECT_EQ(qos_ea_get_dual_policy_defer_size(), 0u);
    for (uint32_t i = 0; i < 3; i++) {
        if_qos *r = nullptr;
        (void)qos_util_search_if_qos(0x90 + i, 0, 0, 0, &r, nullptr);
        ASSERT_NE(r, nullptr) << "no placeholder for entry " << i;
        EXPECT_EQ(uint32_t(r->instance_type), uint32_t(IF_QOS_INSTANCE_DUMMY)) << i;
        EXPECT_STREQ(r->policy_name, names[i]);
        remove_dummy_if_qos(r);
    }
}

} // namespace
