// A GoogleTest fixture that gives each test a fresh runtime directory (under $TMPDIR), real time
// and no faults.
//
// Keeps the directory's path; the directory is left behind after a failure, as evidence, and
// removed after a pass. Not thread-safe (one fixture per test).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "platform/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace e2e
{

class RuntimeDirTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir_ = make_temp_dir("t");
        ASSERT_FALSE(dir_.empty()) << "cannot make a directory under " << temp_root();
        plat::set_runtime_dir(dir_);
        plat::fault_clear_all();
        plat::set_fake_clock(false);
        // A death test's child runs SetUp again and ends by exit(), never reaching TearDown: it
        // takes its own directory away when it ends.
        if (!GTEST_FLAG_GET(internal_run_death_test).empty()) {
            static std::string child_dir;
            child_dir = dir_;
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(child_dir, ec);
            });
        }
    }
    void TearDown() override
    {
        plat::set_fake_clock(false);
        plat::fault_clear_all();
        if (!HasFailure()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    std::string dir_;
};

} // namespace e2e
