// The operations per interface kind: every kind the platform names has an entry the caps add, the
// replay, the modification and the removal can call, and a kind it does not name has none (its
// caps add and removal are refused, its modification adds nothing).
#include <gtest/gtest.h>

#include "agent/attach/qos_ea_kinds.h"
#include "common/intf_kind.h"

namespace
{

TEST(KindOps, EveryPlatformKindHasEveryOperation)
{
    for (uint32_t mapped = TSR_PM_MAPPED_IFT_BUNDLE; mapped <= TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
         mapped++) {
        SCOPED_TRACE(mapped);
        const qos_ea_kind_ops *ops = qos_ea_kind_ops_of(mapped);
        ASSERT_NE(ops, nullptr);
        EXPECT_NE(ops->add, nullptr);
        EXPECT_NE(ops->replay, nullptr);
        EXPECT_NE(ops->modify, nullptr);
        EXPECT_NE(ops->remove, nullptr);
    }
    for (uint32_t mapped : {TSR_PM_MAPPED_IFT_NONE, TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER + 1, ~0u})
        EXPECT_EQ(qos_ea_kind_ops_of(mapped), nullptr) << mapped;
}

} // namespace
