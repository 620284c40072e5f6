// The removal of every policy of an interface, in-process: a classification-plus-queuing pair
// answers the first failure of its two sequences, and a removal the readiness gate refuses is
// queued once and answered done.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/runtime_fixture.h"

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_caps_add.h"
#include "agent/attach/qos_ea_caps_remove.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "platform/runtime/runtime.h"

namespace
{

constexpr uint32_t PORT_IFH = 0x3000;
constexpr uint32_t INGRESS = 0;
constexpr uint32_t NO_SUCH_KIND = 17; // a kind without a remove routine

class CapsRemove : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        if (HasFatalFailure())
            return;
        static bool once = false;
        if (!once) {
            ASSERT_EQ(qos_ea_debug_init(nullptr), 0u);
            ASSERT_EQ(qos_util_api_init(), 0u);
            once = true;
        }
        plat::doc_save("card",
                       {{"nps", 2},
                        {"interfaces",
                         {{{"ifh", PORT_IFH}, {"pm_type", TSR_PM_MAPPED_IFT_MAIN}, {"port", 0}}}}});
        qos_ea_sm_set_ops(nullptr);
        qos_ea_sm_init(nullptr);
        prm_up = uidb_up = np_up = 1;
        qos_ea_set_state(QOS_EA_ST_IN_SYNC);
        ASSERT_EQ(bsdb_new(BSDB_KIND_PORT_MAIN, PORT_IFH, 0, INGRESS, 0, 0, 0, 0, 0, 0, &db_), 0u);
    }
    void TearDown() override
    {
        qos_ea_defer_init();
        for (if_qos *r : recs_) {
            (void)qos_ea_remove_bsdb_hash_entry_by_if_qos(db_, r);
            qos_util_remove_if_qos(r);
            free(r);
        }
        bsdb_delete(BSDB_KIND_PORT_MAIN, PORT_IFH, INGRESS, 0);
        RuntimeDirTest::TearDown();
    }
    // A record of the port's policy (sequence `seq` of a pair, or the single policy for 0),
    // entered in the port record and, with `stored`, in the store.
    if_qos *add(uint32_t seq, bool stored, uint32_t mapped_ift = NO_SUCH_KIND)
    {
        auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        r->ifh = PORT_IFH;
        r->dir = INGRESS;
        r->policy_type = seq ? 1 : 0;
        r->seq_id = seq;
        r->ul_id = QOS_UL_ID_PARENT;
        r->mapped_ift = mapped_ift;
        r->qos_ifh = uint64_t(PORT_IFH) << 8 | seq;
        snprintf(r->policy_name, sizeof r->policy_name, "seq-%u", seq);
        EXPECT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db_, r), 0u);
        if (stored) {
            EXPECT_EQ(qos_util_insert_if_qos(r), 0u);
        }
        recs_.push_back(r);
        return r;
    }
    bsdb *db_ = nullptr;
    std::vector<if_qos *> recs_;
};

// Sequence 1 cannot be removed, sequence 2 has nothing to remove: the pair answers the first
// failure instead of the later success, and sequence 1 stays.
TEST_F(CapsRemove, AFailureOfSequenceOneIsNotMaskedBySequenceTwo)
{
    if_qos *seq1 = add(1, true);
    (void)add(2, false);
    EXPECT_EQ(qos_ea_caps_remove(PORT_IFH, INGRESS), QOS_EA_ERR_INVALID);
    uint32_t key1[2] = {1, 1};
    if_qos *left = nullptr;
    EXPECT_EQ(qos_util_search_if_qos(PORT_IFH, 0, 0, INGRESS, &left, key1), 0u);
    EXPECT_EQ(left, seq1);
}

// A single policy whose kind has no remove routine is refused and stays.
TEST_F(CapsRemove, ASinglePolicyOfAKindWithoutRoutineIsRefused)
{
    if_qos *rec = add(0, true);
    EXPECT_EQ(qos_ea_caps_remove(PORT_IFH, INGRESS), QOS_EA_ERR_INVALID);
    if_qos *left = nullptr;
    EXPECT_EQ(qos_util_search_if_qos(PORT_IFH, 0, 0, INGRESS, &left, nullptr), 0u);
    EXPECT_EQ(left, rec);
}

// Out of sync the removal is queued with its record marked and answered done; asked again it is
// answered done without a second entry.
TEST_F(CapsRemove, ARefusedRemovalIsQueuedOnce)
{
    if_qos *rec = add(0, true);
    qos_ea_set_state(QOS_EA_ST_OUT_OF_SYNC);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(qos_ea_caps_remove(PORT_IFH, INGRESS), QOS_EA_OK);
        EXPECT_TRUE(rec->flags & IF_QOS_FLAG_DELETE_DEFERRED);
        EXPECT_EQ(qos_ea_get_defer_list_size(), 1u);
    }
}

// A bundle sub-interface whose bundle record is missing: its members cannot be reached, so the
// removal answers the failure even though the record itself leaves the store.
TEST_F(CapsRemove, ABundleSubInterfaceWithoutItsBundleRecordAnswersTheFailure)
{
    auto *owner = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
    owner->ifh = 0x5010;
    owner->dir = INGRESS;
    owner->bndl = 1;
    owner->ul_id = QOS_UL_ID_PARENT;
    owner->lag_id = 7;
    owner->mapped_ift = TSR_PM_MAPPED_IFT_BUNDLE_SUB;
    ASSERT_EQ(qos_util_insert_if_qos(owner), 0u);
    EXPECT_EQ(caps_remove_bundle_subint(0x5010, PORT_IFH, INGRESS, 0, nullptr), QOS_EA_ERR_INVALID);
    if_qos *left = nullptr;
    EXPECT_EQ(qos_util_search_if_qos(0x5010, 0, 0, INGRESS, &left, nullptr), 0u);
    EXPECT_EQ(left, nullptr) << "the record is released all the same";
}

} // namespace
