// The stores read the resolver's records through `resolved_rates` as raw bytes; these tests
// pin that both sides agree on the record's layout.
#include <cstring>

#include <gtest/gtest.h>

#include "agent/policy/qos_ea_resolver.h"
#include "agent/stores/small_ops.h"

namespace
{

class ResolverRecords : public ::testing::Test
{
  protected:
    void SetUp() override { std::memset(per_class_rates, 0, sizeof(per_class_rates)); }
    void TearDown() override { resolved_rates = nullptr; }
    static const uint8_t *raw(uint32_t k)
    {
        return reinterpret_cast<const uint8_t *>(&per_class_rates[k]);
    }
};

TEST_F(ResolverRecords, StoresReadTheRateOfAClassFromItsRecord)
{
    static_assert(sizeof(per_class_rate) == QOS_RESOLVED_RATE_RECORD_SIZE);
    per_class_rate &r = per_class_rates[1];
    r.service_rate_3p = {1500, QOS_RATE_UNIT_KBPS};
    EXPECT_EQ(qos_ea_get_resolved_rate_value(raw(1)), 1500u);
    r.bw = {2000, QOS_RATE_UNIT_KBPS};
    EXPECT_EQ(qos_ea_get_resolved_rate_value(raw(1)), 2000u);
    r.shape_pir = {QOS_RATE_UNLIMITED, QOS_RATE_UNIT_KBPS};
    EXPECT_EQ(qos_ea_get_resolved_rate_value(raw(1)), 2000u);
    r.shape_pir = {5000, QOS_RATE_UNIT_KBPS};
    EXPECT_EQ(qos_ea_get_resolved_rate_value(raw(1)), 5000u);
    r.max_tx_rate = {3000, QOS_RATE_UNIT_KBPS};
    EXPECT_EQ(qos_ea_get_resolved_rate_value(raw(1)), 3000u);
}

TEST_F(ResolverRecords, SwappingWalkIndexesSwapsWholeRecords)
{
    per_class_rates[3].queue = TYPE_NEW;
    per_class_rates[3].cac_idle_timeout = 30;
    per_class_rates[4].queue = QUEUE_TYPE_PARENT;
    per_class_rates[4].min_bw = {64, QOS_RATE_UNIT_KBPS};
    resolved_rates = reinterpret_cast<uint8_t *>(per_class_rates);
    ASSERT_EQ(qos_ea_swap_walk_idx_associations(3, 4), 0u);
    EXPECT_EQ(per_class_rates[3].queue, QUEUE_TYPE_PARENT);
    EXPECT_EQ(per_class_rates[3].min_bw.value, 64u);
    EXPECT_EQ(per_class_rates[3].cac_idle_timeout, 0u);
    EXPECT_EQ(per_class_rates[4].queue, TYPE_NEW);
    EXPECT_EQ(per_class_rates[4].cac_idle_timeout, 30u);
    EXPECT_EQ(per_class_rates[5].queue, 0u);
}

} // namespace
