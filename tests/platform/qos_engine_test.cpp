// The engine's kind and limits come from the card description, with a test setting of the
// engine generation taking its place.
#include <gtest/gtest.h>

#include "platform/qos_engine/qos_engine.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

namespace
{

class QosEngineCard : public e2e::RuntimeDirTest
{
  protected:
    void TearDown() override
    {
        qos_engine_clear_type();
        e2e::RuntimeDirTest::TearDown();
    }
};

TEST_F(QosEngineCard, DefaultsWithoutAnEngineSection)
{
    plat::doc_save("card", plat::json::object());
    EXPECT_EQ(qos_ea_get_engine_type(), 1);
    EXPECT_EQ(qos_ea_engine_get_num_lag_ids(), 1024u);
    EXPECT_EQ(qos_ea_engine_get_km_max_policy_map(), 4096u);
    EXPECT_EQ(qos_ea_engine_card_type(), 0u);
}

TEST_F(QosEngineCard, AnswersFromTheCardAndClampsThePolicyMapCount)
{
    plat::doc_save("card",
                   {{"node", {{"card_type", "0x3e0"}}},
                    {"engine", {{"type", 3}, {"num_lag_ids", 64}, {"km_max_policy_maps", 70000}}}});
    EXPECT_EQ(qos_ea_get_engine_type(), 3);
    EXPECT_EQ(qos_ea_engine_get_num_lag_ids(), 64u);
    EXPECT_EQ(qos_ea_engine_get_km_max_policy_map(), 0xffffu);
    EXPECT_EQ(qos_ea_engine_card_type(), 0x3e0u);

    qos_engine_set_type(2);
    EXPECT_EQ(qos_ea_get_engine_type(), 2) << "a test setting takes the card's place";
    qos_engine_clear_type();
    EXPECT_EQ(qos_ea_get_engine_type(), 3);
}

} // namespace
