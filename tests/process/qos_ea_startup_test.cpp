// Start-up wiring between the agent's logging and the stores.
#include <gtest/gtest.h>
#include <string>

#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_log.h"
#include "agent/process/qos_ea_startup.h"
#include "platform/log/capture.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

namespace
{

// Checks that an error raised inside a store's hash table comes out through the agent's own
// logging once the two are bound. The fixture empties the captured lines, opens debug and trace,
// and binds the store log last. The test then provokes the same failing insert twice, with the
// error category off and on, and compares both outputs.
class StartupLogTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        plat::log_clear();
        qos_ea_ltrace_close();
        ASSERT_EQ(qos_ea_debug_init(nullptr), 0u);
        qos_ea_ltrace_init();
        qos_ea_bind_store_log();
    }
    void TearDown() override
    {
        store_log_bind(nullptr, nullptr);
        qos_ea_ltrace_close();
        e2e::RuntimeDirTest::TearDown();
    }
};

TEST_F(StartupLogTest, StoreErrorsReachTheAgentsErrorCategoryAndTraceBuffer)
{
    // Turning the category off silences the debug output alone; the trace buffer still gains a
    // line for each failure, hence 1 here and 2 at the end.
    qos_ea_event_type[QOS_EA_DBG_ERROR].enabled = 0;
    EXPECT_EQ(hash_insert(nullptr, "k", 1, nullptr), QOS_EA_ERR_INVALID);
    EXPECT_TRUE(plat::log_lines("debug").empty()) << "the agent's error category is off";
    EXPECT_EQ(plat::log_lines("qos_ea/korvane_err").size(), 1u);

    qos_ea_event_type[QOS_EA_DBG_ERROR].enabled = 1;
    EXPECT_EQ(hash_insert(nullptr, "k", 1, nullptr), QOS_EA_ERR_INVALID);
    auto lines = plat::log_lines("debug");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("hash_insert - NULL ptr"), std::string::npos) << lines[0];
    EXPECT_EQ(plat::log_lines("qos_ea/korvane_err").size(), 2u);
}

} // namespace
