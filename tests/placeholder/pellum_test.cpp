#include "placeholder/pellum.h"

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "platform/im/im_standin.h"
#include "platform/im/imc.h"
#include "platform/log/capture.h"
#include "tests/support/runtime_fixture.h"

namespace
{

// Gives each test a live event manager and cleared connection state; the base SetUp runs first and
// the base TearDown last, around this class's own steps.
class PellumTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        plat::im_reset();
        plat::log_clear();
        qos_ea_evm = event_manager_create(nullptr, "/dev/pellum", 0x3800003e, 0);
        ASSERT_NE(qos_ea_evm, nullptr);
        qos_ea_imc_conn_ctx = nullptr;
        qos_ea_imc_cb_handle = 0;
        retry_im_resync = 0;
    }
    void TearDown() override
    {
        event_manager_destroy(qos_ea_evm);
        qos_ea_evm = nullptr;
        plat::im_reset();
        RuntimeDirTest::TearDown();
    }
};

TEST_F(PellumTest, OpenBindsAndRegistersWithTheAgentsFilter)
{
    // Starting from 5 shows that a successful open clears the retry count.
    retry_im_resync = 5;
    int connid = pellum_im_connect(nullptr);
    EXPECT_GE(connid, 0);
    EXPECT_NE(qos_ea_imc_conn_ctx, nullptr);
    EXPECT_NE(qos_ea_imc_cb_handle, 0u);
    EXPECT_EQ(retry_im_resync, 0u);
    EXPECT_TRUE(plat::im_registered());
    int id = -1;
    ASSERT_EQ(imc_conn_ctx_to_connid(qos_ea_imc_conn_ctx, 0, &id), 0);
    EXPECT_EQ(id, connid);
}

TEST_F(PellumTest, AFailingOpenStepAnswersMinusOneAndKeepsTheOtherVariables)
{
    for (const char *call :
         {"imc_control_server_bind", "imc_conn_ctx_to_connid", "imc_register_callback"}) {
        plat::im_reset();
        // 77 and 3 are marks: finding them unchanged shows that a failed open writes neither
        // variable, while the context must be null even when the failing step comes after the
        // bind.
        qos_ea_imc_cb_handle = 77;
        retry_im_resync = 3;
        plat::fault_set(call, plat::fault_mode::once);
        EXPECT_EQ(pellum_im_connect(nullptr), -1) << call;
        EXPECT_EQ(qos_ea_imc_conn_ctx, nullptr) << call;
        EXPECT_EQ(qos_ea_imc_cb_handle, 77u) << call;
        EXPECT_EQ(retry_im_resync, 3u) << call;
        EXPECT_FALSE(plat::im_registered()) << call;
    }
}

TEST_F(PellumTest, ConnectionCreateDoesNothingWhileBound)
{
    // Any non-null context counts as bound. With event_conn_create failing on every call, an
    // answer of 0 shows that creation stopped before that step.
    int marker;
    qos_ea_imc_conn_ctx = &marker;
    plat::fault_set("event_conn_create", plat::fault_mode::always);
    EXPECT_EQ(pellum_im_conn_create(), 0u);
    plat::fault_set("event_conn_create", plat::fault_mode::off);
    qos_ea_imc_conn_ctx = nullptr;
    for (const char *call : {"event_conn_create", "event_conn_notify", "event_conn_open"}) {
        plat::fault_set(call, plat::fault_mode::once);
        EXPECT_NE(pellum_im_conn_create(), 0u) << call;
    }
    EXPECT_EQ(pellum_im_conn_create(), 0u);
}

TEST_F(PellumTest, EveryMessageIsAnsweredTwoAndNothingElse)
{
    for (uint16_t cmd : {IM_CMD_EOR, IM_CMD_CAPS_ADD, IM_CMD_CAPS_REM, IM_CMD_UL_ADD, IM_CMD_UL_REM,
                         IM_CMD_DPC, IM_CMD_INIT_DATA_UPD, uint16_t(12)}) {
        plat::im_message m = plat::im_build_batch(cmd, {plat::im_build_record{}});
        imc_msg_info info{m.size_bytes, 1, 0};
        EXPECT_EQ(pellum_im_msg_handler(&info, m.bytes()), 2) << cmd;
    }
    EXPECT_EQ(pellum_im_msg_handler(nullptr, nullptr), 2);
    EXPECT_TRUE(plat::im_replies().empty());
    EXPECT_TRUE(plat::log_channels().empty());
}

TEST_F(PellumTest, ConnectionEventsChangeNothing)
{
    ASSERT_GE(pellum_im_connect(nullptr), 0);
    void *ctx = qos_ea_imc_conn_ctx;
    uint32_t handle = qos_ea_imc_cb_handle;
    for (uint32_t cause : {EVENT_CONN_OPENED, EVENT_CONN_CLOSED, EVENT_CONN_ERROR})
        qos_ea_im_conn_event_handler(nullptr, cause, nullptr);
    EXPECT_EQ(qos_ea_imc_conn_ctx, ctx);
    EXPECT_EQ(qos_ea_imc_cb_handle, handle);
    EXPECT_EQ(retry_im_resync, 0u);
}

} // namespace
