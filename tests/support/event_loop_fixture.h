// A fixture for tests that drive an event manager by hand: a fresh runtime directory, one event
// manager and the dispatch context that reads from it.
//
// Owns the event manager (destroyed in TearDown) and the context's receive buffer. Not
// thread-safe: step() is called from the test's own thread only.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>

#include "platform/evm/evm.h"
#include "tests/support/runtime_fixture.h"

namespace e2e
{

class EventLoopTest : public RuntimeDirTest
{
  protected:
    // Creates the event manager under `name`; fails the test (the caller returns) if it cannot.
    void open_loop(const char *name)
    {
        evm_ = event_manager_create(nullptr, name, 0x3800003e, 0);
        ASSERT_NE(evm_, nullptr);
        ctx_.evm = evm_;
        ctx_.msg = buf_;
        ctx_.msg_size_bytes = sizeof(buf_);
    }
    // Destroys the event manager; the runtime directory stays until RuntimeDirTest::TearDown.
    void close_loop()
    {
        event_manager_destroy(evm_);
        evm_ = nullptr;
    }
    // Blocks for the next event, dispatches it and returns its kind; does not loop.
    uint32_t step()
    {
        if (event_block(&ctx_) != 0)
            return EVENT_KIND_NONE;
        uint32_t kind = ctx_.event_kind;
        EXPECT_EQ(zel_event_dispatch(&ctx_, 0), 0);
        return kind;
    }
    event_mgr_t *evm_ = nullptr;
    event_context_t ctx_{};
    uint8_t buf_[8192];
};

} // namespace e2e
