// The attach tests' fixture: a fresh runtime directory with an attach_card opened in it.
#pragma once

#include <gtest/gtest.h>

#include "tests/attach/attach_card.h"
#include "tests/support/runtime_fixture.h"

namespace attach_test
{

class AttachCard : public e2e::RuntimeDirTest, public attach_card
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        std::string err;
        ASSERT_TRUE(open(&err)) << err;
    }
    void TearDown() override
    {
        close();
        e2e::RuntimeDirTest::TearDown();
    }
};

} // namespace attach_test
