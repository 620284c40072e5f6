/*
 * Checks the node identity calls and the process manager calls against state the tests set up.
 * Node tests save a "card" document and read it back through the C-style calls; process tests
 * compare "proc_state" answers around readiness calls, first in this process and then in spawned
 * probes. Faults set by call name reach the error paths.
 */
#include "platform/node/node.h"
#include "platform/sysmgr/sysmgr.h"

#include <cstring>

#include "tests/support/e2e.h"
#include "tests/support/runtime_fixture.h"

namespace
{

class NodeTest : public e2e::RuntimeDirTest
{
};

TEST_F(NodeTest, AnswersFromTheCardDescription)
{
    // Numbers may be written as hex strings or as plain integers, even mixed in one list, so both
    // 0x3d0 and 7 must be found.
    plat::doc_save("card", {{"node",
                             {{"card_type", "0x3d0"},
                              {"node_id", 2048},
                              {"name", "0/0/CPU0"},
                              {"is_rp", true},
                              {"brandock_card_types", {"0x3d0", 7}}}}});
    EXPECT_EQ(platform_get_my_card_type(), 0x3d0);
    EXPECT_TRUE(tsr_card_is_brandock(0x3d0));
    EXPECT_TRUE(tsr_card_is_brandock(7));
    EXPECT_FALSE(tsr_card_is_brandock(8));
    EXPECT_TRUE(platform_am_i_rp());
    uint32_t id = 0;
    EXPECT_EQ(platform_get_my_nodeid(&id), 0);
    EXPECT_EQ(id, 2048u);
    char name[32];
    EXPECT_EQ(platform_get_node_name(name, sizeof(name)), 0);
    EXPECT_STREQ(name, "0/0/CPU0");
    char tiny[4];
    std::memset(tiny, 'x', sizeof(tiny));
    EXPECT_EQ(platform_get_node_name(tiny, sizeof(tiny)), 0);
    EXPECT_STREQ(tiny, "0/0"); // bounded and terminated
}

TEST_F(NodeTest, MissingOrBrokenEntriesAreReportedNotInvented)
{
    plat::doc_save("card", {{"node", {{"card_type", "junk"}, {"node_id", "0x1ffffffff"}}}});
    EXPECT_EQ(platform_get_my_card_type(), -1);
    EXPECT_FALSE(platform_am_i_rp());
    // The preset 7 shows that a failed lookup leaves the output untouched.
    uint32_t id = 7;
    EXPECT_EQ(platform_get_my_nodeid(&id), ENOENT); // does not fit 32 bits
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(platform_get_my_nodeid(nullptr), EINVAL);
    char name[8];
    EXPECT_EQ(platform_get_node_name(name, sizeof(name)), ENOENT);
    EXPECT_EQ(platform_get_node_name(name, 0), EINVAL);
    plat::fault_set("platform_get_my_nodeid", plat::fault_mode::once);
    EXPECT_NE(platform_get_my_nodeid(&id), 0);
}

TEST_F(NodeTest, ProcessManagerRecordsReadinessAndLimit)
{
    // Readiness calls are compared with this baseline, so calls made earlier in the same process
    // do not matter.
    plat::json before = plat::ctl_dispatch({{"cmd", "proc_state"}});
    int calls = before["ready_calls"];
    plat::fault_set("sysmgr_proc_ready", plat::fault_mode::once);
    EXPECT_NE(sysmgr_proc_ready(), 0);
    EXPECT_EQ(sysmgr_proc_ready(), 0);
    EXPECT_EQ(wd_set_rlimit(0x80000000ull), 0);
    // The refused 0 must not replace the limit set just before, which is read back below.
    EXPECT_EQ(wd_set_rlimit(0), EINVAL);
    plat::json after = plat::ctl_dispatch({{"cmd", "proc_state"}});
    EXPECT_TRUE(after["ready"]);
    EXPECT_EQ(after["ready_calls"], calls + 1); // the failed call is not counted
    EXPECT_EQ(after["rlimit_bytes"], 0x80000000ull);
    EXPECT_GE(sysmgr_get_respawn_count(), 0);
}

TEST(SysmgrProcessTest, ReadinessIsVisibleAndRestartsAreCounted)
{
    e2e::runtime_dir dir;
    // Both starts share one runtime directory, which is how the second probe reports a respawn
    // count of 1 after the first reported 0.
    for (int start = 0; start < 2; start++) {
        e2e::process probe(KORV_PROBE_BIN, dir);
        ASSERT_TRUE(probe.wait_ready()) << probe.output();
        plat::json state = probe.request({{"cmd", "proc_state"}});
        EXPECT_TRUE(state["ready"]);
        EXPECT_EQ(state["respawn_count"], start);
        probe.kill(SIGKILL);
        // Death by signal is reported as 128 plus the signal number, so 137 here.
        EXPECT_EQ(probe.wait_exit(), 128 + SIGKILL);
    }
    e2e::process failing(KORV_PROBE_BIN, dir, {{}, {{"KORV_FAULTS", "sysmgr_proc_ready:always"}}});
    EXPECT_EQ(failing.wait_exit(), 1);
}

} // namespace
