#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace
{

class RuntimeTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        if (HasFatalFailure())
            return;
        plat::fault_clear_all();
    }
};

TEST_F(RuntimeTest, DocumentsRoundTripThroughTheRuntimeDirectory)
{
    EXPECT_TRUE(plat::doc("card").empty());
    plat::doc_save("card", {{"nps", 2}});
    plat::doc_reload("card");
    EXPECT_EQ(plat::doc("card")["nps"], 2);
}

TEST_F(RuntimeTest, FaultModes)
{
    plat::fault_set("a", plat::fault_mode::once);
    plat::fault_set("b", plat::fault_mode::always);
    EXPECT_TRUE(plat::fault_hit("a"));
    EXPECT_FALSE(plat::fault_hit("a"));
    EXPECT_TRUE(plat::fault_hit("b"));
    EXPECT_TRUE(plat::fault_hit("b"));
    EXPECT_FALSE(plat::fault_hit("c"));
}

TEST_F(RuntimeTest, FakeClockMovesOnlyWhenAsked)
{
    plat::set_fake_clock(true);
    uint64_t seen = 0;
    int id = plat::clock_watch([&](uint64_t now) { seen = now; });
    uint64_t t0 = plat::now_ms();
    plat::sleep_ms(15000);
    EXPECT_EQ(plat::now_ms(), t0 + 15000);
    EXPECT_EQ(seen, t0 + 15000);
    plat::clock_unwatch(id);
    plat::set_fake_clock(false);
}

TEST_F(RuntimeTest, ControlDispatch)
{
    plat::ctl_register("echo", [](const plat::json &r) { return plat::json{{"x", r["x"]}}; });
    auto a = plat::ctl_dispatch({{"v", 1}, {"cmd", "echo"}, {"x", 5}});
    EXPECT_TRUE(a["ok"]);
    EXPECT_EQ(a["x"], 5);
    EXPECT_FALSE(plat::ctl_dispatch({{"v", 1}, {"cmd", "nope"}})["ok"]);
    EXPECT_FALSE(plat::ctl_dispatch({{"v", 2}, {"cmd", "echo"}})["ok"]);
    EXPECT_FALSE(plat::ctl_dispatch(plat::json::array())["ok"]);
}

} // namespace
