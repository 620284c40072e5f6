/*
 * Checks how a server's up or down state is worked out and how a crash reaches its clients. The
 * first test rewrites the servers and card documents row by row and asks srv_is_up. The second
 * opens a connection on an event manager, provokes codes through fault_hit and dispatches the
 * queued events, so that the connection's callback fills a list to compare with the row.
 */
#include "platform/uidb/srv_notify.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "platform/evm/evm.h"

#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

namespace
{

using ServerState = e2e::RuntimeDirTest;

// A recorded value that is not a string is passed over, not read as down: in the last row true is
// ignored and the card's "up" decides. With nothing usable in either document the answer is down.
TEST_F(ServerState, RecordedStateWinsOverTheCardAndBadValuesMeanDown)
{
    const struct {
        const char *name;
        plat::json servers; // the "servers" document; null: none
        plat::json card;
        bool up;
    } cases[] = {
        {"nothing said", nullptr, plat::json::object(), false},
        {"card says up", nullptr, {{"servers", {{"uidb", "up"}}}}, true},
        {"recorded down beats card", {{"uidb", "down"}}, {{"servers", {{"uidb", "up"}}}}, false},
        {"recorded up", {{"uidb", "up"}}, plat::json::object(), true},
        {"card state not a string", nullptr, {{"servers", {{"uidb", 1}}}}, false},
        {"card servers not an object", nullptr, {{"servers", {"uidb"}}}, false},
        {"card not an object", nullptr, {1, 2}, false},
        {"recorded state not a string", {{"uidb", true}}, {{"servers", {{"uidb", "up"}}}}, true},
    };
    for (const auto &c : cases) {
        // The file an earlier row saved has to go, or its recorded state would decide a row meant
        // to test the card alone.
        if (c.servers.is_null())
            std::remove(plat::runtime_path("servers.json").c_str());
        else
            plat::doc_save("servers", c.servers);
        plat::doc_reload("servers");
        plat::doc_save("card", c.card);
        EXPECT_EQ(plat::srv_is_up("uidb"), c.up) << c.name;
    }
    plat::srv_set_up("uidb", false);
    EXPECT_FALSE(plat::srv_is_up("uidb"));
}

// A fault that makes a call answer a server's down code is that server's crash: its clients
// hear a restart (down, then up), once per crash; other codes and other servers hear nothing.
TEST_F(ServerState, AnInjectedDownCodeIsHeardAsARestartOnce)
{
    event_mgr_t *evm = event_manager_create(nullptr, "/dev/srv_notify_test", 0, 0);
    ASSERT_NE(evm, nullptr);
    std::vector<std::pair<uint32_t, uint32_t>> heard;
    plat::srv_register_ctl();
    int conn = plat::srv_conn_open(
        "uidb", evm, [&](uint32_t type, uint32_t flags) { heard.emplace_back(type, flags); });
    ASSERT_GE(conn, 0);
    // Runs what is queued; event_block waits, so a pulse sent last marks the end.
    ASSERT_EQ(
        event_async_attach(
            evm, 0x77, [](event_pulse_t *p) { *static_cast<bool *>(p->value) = true; }, nullptr),
        0x77);
    // The pulse carries the address of the local done, so the loop must run until that pulse is
    // handled. A failed ASSERT in here leaves the lambda, not the test.
    auto drain = [&] {
        bool done = false;
        ASSERT_EQ(event_send_async(evm, 0x77, &done), 0);
        event_context_t ctx{};
        ctx.evm = evm;
        while (!done && event_block(&ctx) == 0)
            zel_event_dispatch(&ctx, 0);
    };
    // In the first row fault code 0 leaves the default down code standing, and two hits before one
    // drain give a single down and up pair. In the third, 22 replaces the down code, so nothing is
    // heard.
    const struct {
        const char *name;
        uint32_t default_code; // what the call answers without a fault code
        uint32_t fault_code;
        int hits;
        std::vector<std::pair<uint32_t, uint32_t>> heard;
    } cases[] = {
        {"own down code, twice", QOS_EA_ERR_UIDB_DOWN, 0, 2, {{0, 4}, {0, 1}}},
        {"fault's down code", 22, QOS_EA_ERR_UIDB_DOWN, 1, {{0, 4}, {0, 1}}},
        {"another code", QOS_EA_ERR_UIDB_DOWN, 22, 1, {}},
        {"another server's code", 22, QOS_EA_ERR_PRM_DOWN_1, 1, {}},
    };
    for (const auto &c : cases) {
        heard.clear();
        plat::fault_set("srv_notify_test_call", plat::fault_mode::always, 1, c.fault_code);
        for (int i = 0; i < c.hits; i++) {
            uint32_t code = c.default_code;
            EXPECT_TRUE(plat::fault_hit("srv_notify_test_call", &code)) << c.name;
        }
        drain();
        EXPECT_EQ(heard, c.heard) << c.name;
    }
    plat::fault_clear_all();
    // Closed while its event manager still exists.
    plat::srv_conn_close(conn);
    event_manager_destroy(evm);
}

} // namespace
