#include "platform/uidb/srv_notify.h"

#include <cstdio>
#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

namespace
{

using ServerState = e2e::RuntimeDirTest;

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

} // namespace
