// The system database stand-in: items from config.json, notifications queued per event loop
// and delivered there, and the control commands that change items.
#include "platform/evm/evm.h"
#include "platform/log/debug.h"
#include "platform/runtime/runtime.h"
#include "platform/sysdb/sysdb.h"
#include "tests/support/runtime_fixture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// One delivered notification, with the tuple and value copied out so that a test can check them
// after the callback has returned.
struct seen {
    std::string tuple;
    uint32_t kind;
    uint32_t value;
    void *ctx;
};
// Global because record is a plain function and has no test object to write to; SetUp empties it.
std::vector<seen> g_seen;

void record(sysdb_connection_t *, const sysdb_notification_t *n, void *ctx)
{
    // A notification without a value is stored as 0xdead, which keeps it apart from the small
    // values the tests set.
    g_seen.push_back({n->tuple, n->kind, n->value ? *n->value : 0xdead, ctx});
}

class Sysdb : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so the failure has
        // to be checked here before going on.
        if (HasFatalFailure())
            return;
        plat::fault_clear_all();
        plat::sysdb_reset();
        plat::sysdb_set_waker([](void *) {}); // these contexts are plain tokens, not loops
        g_seen.clear();
        // Items named through this connection are relative to the bound prefix: "node/all/x" means
        // "/cfg/gl/prm/qos-mode/node/all/x".
        ASSERT_EQ(_sysdb_bind(&conn_, "/cfg/gl/prm/qos-mode/", 2), QOS_EA_OK);
    }
    void TearDown() override
    {
        plat::sysdb_reset();
        RuntimeDirTest::TearDown();
    }
    sysdb_connection_t *conn_ = nullptr;
    int loop_a_ = 0, loop_b_ = 0; // stand for two event managers
};

// The document is saved after SetUp has bound the connection and its items are still found. A
// number is taken as it is, and the string "0x10" is read as hexadecimal, giving 16.
TEST_F(Sysdb, ItemsComeFromTheConfigurationDocument)
{
    plat::doc_save("config", {{"sysdb",
                               {{"/cfg/gl/prm/qos-mode/node/all/aggregate-bundle-mode", 1},
                                {"/cfg/gl/prm/qos-mode/node/all/x", "0x10"}}}});
    void *value = nullptr;
    uint32_t type = 0, len = 0;
    ASSERT_EQ(sysdb_item_get(conn_, "node/all/aggregate-bundle-mode", &type, &value, &len, 0),
              QOS_EA_OK);
    EXPECT_EQ(*static_cast<uint32_t *>(value), 1u);
    EXPECT_EQ(len, 4u);
    // A successful get hands over an allocated value that the caller frees. The failing gets below
    // are not followed by a free, as value still holds the pointer already released.
    free(value);
    ASSERT_EQ(sysdb_item_get(conn_, "node/all/x", &type, &value, &len, 0), QOS_EA_OK);
    EXPECT_EQ(*static_cast<uint32_t *>(value), 0x10u);
    free(value);
    EXPECT_EQ(sysdb_item_get(conn_, "node/all/bundle-agg-policer", &type, &value, &len, 0),
              SYSDB_ERR_NOT_FOUND);
    EXPECT_EQ(sysdb_item_get(nullptr, "node/all/x", &type, &value, &len, 0), SYSDB_ERR_INVALID);
}

// Loop a registers for one item and loop b for the subtree, marked by the trailing slash. Of the
// three changes, a gets the two to its item, first as created and then as set, while b gets all of
// them.
TEST_F(Sysdb, NotificationsRunOnlyOnTheRegisteringLoop)
{
    ASSERT_EQ(_sysdb_register_notification(conn_, "node/all/bundle-agg-policer", 5, 1, record,
                                           &loop_a_, 0, 0, 0, nullptr),
              QOS_EA_OK);
    ASSERT_EQ(
        _sysdb_register_notification(conn_, "node/all/", 6, 1, record, &loop_b_, 0, 0, 0, nullptr),
        QOS_EA_OK);
    plat::sysdb_set("/cfg/gl/prm/qos-mode/node/all/bundle-agg-policer", 1);
    plat::sysdb_set("/cfg/gl/prm/qos-mode/node/all/bundle-agg-policer", 7);
    plat::sysdb_set("/cfg/gl/prm/qos-mode/node/all/other", 3);
    EXPECT_TRUE(g_seen.empty()); // nothing runs on the changing thread

    EXPECT_EQ(plat::sysdb_deliver(&loop_a_), 2);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].kind, SYSDB_NOTIF_CREATED);
    EXPECT_EQ(g_seen[1].kind, SYSDB_NOTIF_SET);
    EXPECT_EQ(g_seen[1].value, 7u);
    EXPECT_EQ(g_seen[1].ctx, &loop_a_);

    g_seen.clear();
    EXPECT_EQ(plat::sysdb_deliver(&loop_b_), 3); // the subtree registration sees all three
    EXPECT_EQ(g_seen[2].tuple, "/cfg/gl/prm/qos-mode/node/all/other");

    g_seen.clear();
    EXPECT_TRUE(plat::sysdb_delete("/cfg/gl/prm/qos-mode/node/all/bundle-agg-policer"));
    // The item is already gone, so this answers false and queues nothing more: loop a then gets a
    // single deletion.
    EXPECT_FALSE(plat::sysdb_delete("/cfg/gl/prm/qos-mode/node/all/bundle-agg-policer"));
    plat::sysdb_deliver(&loop_a_);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].kind, SYSDB_NOTIF_DELETED);
    EXPECT_EQ(g_seen[0].value, 0xdeadu); // no value for a deleted item
}

// The waker is called during sysdb_set with the context given at registration. Unbinding comes
// between the change and the delivery, so the queued notification is dropped and deliver counts 0.
TEST_F(Sysdb, UnbindDropsQueuedNotificationsAndWakerIsCalled)
{
    std::vector<void *> woken;
    plat::sysdb_set_waker([&](void *ctx) { woken.push_back(ctx); });
    ASSERT_EQ(
        _sysdb_register_notification(conn_, "node/all/", 6, 1, record, &loop_a_, 0, 0, 0, nullptr),
        QOS_EA_OK);
    plat::sysdb_set("/cfg/gl/prm/qos-mode/node/all/a", 1);
    EXPECT_EQ(woken, std::vector<void *>{&loop_a_});
    ASSERT_EQ(_sysdb_unbind(conn_), QOS_EA_OK);
    EXPECT_EQ(plat::sysdb_deliver(&loop_a_), 0);
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(Sysdb, AnEventManagerLoopRunsItsNotifications)
{
    // Takes out the do-nothing waker from SetUp; here the context is a real event manager that
    // must be woken.
    plat::sysdb_set_waker(nullptr);
    event_mgr_t *evm = event_manager_create(nullptr, "/dev/sysdb_test", 0, 0);
    ASSERT_NE(evm, nullptr);
    ASSERT_EQ(_sysdb_register_notification(conn_, "node/all/", 6, 1, record, evm, 0, 0, 0, nullptr),
              QOS_EA_OK);
    plat::sysdb_set("/cfg/gl/prm/qos-mode/node/all/bundle-agg-policer", 1);
    EXPECT_TRUE(g_seen.empty());

    event_context_t ctx{};
    ctx.evm = evm;
    ASSERT_EQ(event_block(&ctx), 0); // the queued notification woke the loop
    ASSERT_EQ(zel_event_dispatch(&ctx, 0), 0);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].ctx, evm);
    EXPECT_EQ(g_seen[0].kind, SYSDB_NOTIF_CREATED);

    // The registration was made with evm as its context, so it is cleared before evm is destroyed.
    plat::sysdb_reset();
    event_manager_destroy(evm);
}

// An item's path is the registered root followed by the category's name. Setting it to 1 turns the
// category on at once, and deleting it turns the category off.
TEST_F(Sysdb, DebugItemsSwitchDebugCategories)
{
    // Static so that the array outlives the test, which registers it and does not unregister it.
    static debug_event_t cats[2];
    ASSERT_EQ(debug_init_event(&cats[1], cats, 1, 7, "sysdb-test", 1), 0);
    ASSERT_EQ(debug_register("/debug/sysdb-test-root/", cats, nullptr, 0, 0, 0, 0), 0);
    plat::sysdb_set("/debug/sysdb-test-root/sysdb-test", 1);
    EXPECT_NE(cats[1].enabled, 0u);
    plat::sysdb_delete("/debug/sysdb-test-root/sysdb-test");
    EXPECT_EQ(cats[1].enabled, 0u);
}

TEST_F(Sysdb, ControlCommandsChangeItemsAndPersistThem)
{
    // Adds the protocol version to each request, so the calls below give just the command and its
    // arguments.
    auto rq = [](plat::json j) {
        j["v"] = plat::ctl_version;
        return plat::ctl_dispatch(j);
    };
    const std::string path = "/cfg/gl/prm/qos-mode/node/all/aggregate-bundle-mode";
    // No value is given, and the item becomes 1.
    EXPECT_EQ(rq({{"cmd", "sysdb_set"}, {"path", path}})["ok"], true);
    EXPECT_EQ(rq({{"cmd", "sysdb_get"}, {"path", path}})["value"], 1);
    // Rereading the document shows that the change reached the file and not just the cached copy.
    plat::doc_reload("config");
    EXPECT_EQ(plat::doc("config")["sysdb"][path], 1);
    EXPECT_EQ(rq({{"cmd", "sysdb_delete"}, {"path", path}})["deleted"], true);
    EXPECT_EQ(rq({{"cmd", "sysdb_get"}, {"path", path}})["exists"], false);
    // A path without a leading slash is refused.
    EXPECT_EQ(rq({{"cmd", "sysdb_set"}, {"path", "relative"}})["ok"], false);
}

TEST_F(Sysdb, ClientLibraryFileIsReadableUnlessMadeAbsent)
{
    EXPECT_EQ(access(sysdb_library_path(), R_OK), 0);
    // The fault lasts for one call of sysdb_library_path, so the next line uses it up and the one
    // after gets a readable path again. Another call in between would shift the results.
    plat::fault_set("sysdb_library_absent", plat::fault_mode::once);
    EXPECT_NE(access(sysdb_library_path(), R_OK), 0);
    EXPECT_EQ(access(sysdb_library_path(), R_OK), 0);
}

} // namespace
