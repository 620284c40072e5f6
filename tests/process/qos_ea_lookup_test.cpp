// The policy lookup callback handed to the policy client library: a sequenced pair answers one
// entry per sequence filed in the multi-policy bookkeeping, a single policy its one record.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/process/qos_ea_main.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "tests/stores/bsdb_test_card.h"

namespace
{

constexpr uint32_t MAIN_IFH = 0x10;
constexpr uint32_t EGRESS = 1;
constexpr uint16_t CAPS_EGRESS = 166;

class LookupPolicyTest : public RelationCard
{
  protected:
    void SetUp() override
    {
        RelationCard::SetUp();
        ASSERT_EQ(qos_util_api_init(), 0u);
        add_interface(MAIN_IFH, TSR_PM_MAPPED_IFT_MAIN, 1, 4);
        ASSERT_EQ(bsdb_new(BSDB_KIND_PORT_MAIN, MAIN_IFH, 0, EGRESS, 1, 0, 4, 0, 0, 0, &db_), 0u);
    }

    void TearDown() override
    {
        for (if_qos *r : made_) {
            qos_ea_remove_bsdb_hash_entry_by_if_qos(db_, r);
            qos_util_remove_if_qos(r);
            free(r);
        }
        RelationCard::TearDown();
    }

    // A record of the pair on MAIN_IFH; filed in the bookkeeping always, in the store when asked.
    void add_sequence(uint32_t seq, const char *name, bool in_store)
    {
        auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        r->ifh = MAIN_IFH;
        r->dir = EGRESS;
        r->policy_type = 1;
        r->seq_id = seq;
        r->qos_ifh = uint64_t(MAIN_IFH) << 8 | seq;
        r->policy_handle = reinterpret_cast<void *>(uintptr_t(0x1000 * seq));
        strncpy(r->policy_name, name, sizeof r->policy_name - 1);
        made_.push_back(r);
        ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db_, r), 0u);
        if (in_store) {
            ASSERT_EQ(qos_util_insert_if_qos(r), 0u);
        }
    }

    bsdb *db_ = nullptr;
    std::vector<if_qos *> made_;
};

TEST_F(LookupPolicyTest, SequencedPairAnswersOneEntryPerSequenceFirstOneFirst)
{
    // Filed second-first, so the answer's order comes from the sequence, not the filing.
    add_sequence(2, "queuing", true);
    add_sequence(1, "classify", true);
    uint16_t count = 0;
    qos_ea_policy_lookup_entry *entries = nullptr;
    ASSERT_EQ(qos_ea_lookup_policy(MAIN_IFH, 0, CAPS_EGRESS, &count, &entries), 0u);
    ASSERT_EQ(count, 2u);
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(std::string(entries[0].policy_name), "classify");
    EXPECT_EQ(entries[0].policy_handle, 0x1000u);
    EXPECT_EQ(std::string(entries[1].policy_name), "queuing");
    EXPECT_EQ(entries[1].policy_handle, 0x2000u);
    free(entries);
}

TEST_F(LookupPolicyTest, SequenceFiledButMissingFromTheStoreIsAnError)
{
    add_sequence(1, "classify", true);
    add_sequence(2, "queuing", false);
    uint16_t count = 7;
    qos_ea_policy_lookup_entry *entries = nullptr;
    EXPECT_EQ(qos_ea_lookup_policy(MAIN_IFH, 0, CAPS_EGRESS, &count, &entries), QOS_EA_ERR_INVALID);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(entries, nullptr);
}

} // namespace
