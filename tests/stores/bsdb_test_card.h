// Test fixture of the relation stores: a fresh runtime directory with a line-card description
// whose interfaces the tests add, and fresh store tables for every test.
#pragma once

#include <gtest/gtest.h>

#include "agent/stores/bsdb.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

// Copies a (possibly packed, so unaligned) record field for the test macros, which bind
// references to their arguments.
template <typename T> T val(T x)
{
    return x;
}

class RelationCard : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        card_ = {{"node", {{"card_type", "0x3d0"}}},
                 {"engine", {{"num_lag_ids", 1024}}},
                 {"interfaces", plat::json::array()},
                 {"subscribers", plat::json::array()}};
        save();
        ASSERT_EQ(bsdb_tables_init(), 0u);
    }

    void TearDown() override
    {
        bsdb_tables_destroy();
        e2e::RuntimeDirTest::TearDown();
    }

    void save() { plat::doc_save("card", card_); }

    // Adds an interface whose port is {subslot, sub-instance, port} (packed as the platform does).
    void add_interface(uint32_t ifh, uint32_t pm_type, uint32_t subslot, uint32_t port,
                       plat::json extra = plat::json::object())
    {
        plat::json e = {{"ifh", ifh}, {"pm_type", pm_type}, {"port", (subslot << 16) | port}};
        e.update(extra);
        card_["interfaces"].push_back(e);
        save();
    }

    void add_raw_interface(plat::json e)
    {
        card_["interfaces"].push_back(e);
        save();
    }

    plat::json card_;
};
