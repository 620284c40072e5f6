/*
 * Tests the stores' logging, which has two outputs: debug prints that depend on a category, and
 * error traces that are written regardless. The fixture lends the logger its own category slots
 * and trace buffer through store_log_bind, so a test enables a category by setting its field
 * directly.
 */
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_log.h"
#include "platform/log/capture.h"
#include "platform/log/debug.h"
#include "platform/log/ltrace.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace
{

class StoreLogTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        if (HasFatalFailure())
            return;
        plat::log_clear();
        for (auto &c : cats_)
            c = debug_event_t{};
        ASSERT_EQ(ltrace_init2("qos_ea/korvane_err", 512, 20480, 4096, 0x28000, 0, &err_ctx_), 0);
        debug_event_t *by_cat[STORE_CAT_COUNT];
        for (int i = 0; i < STORE_CAT_COUNT; i++)
            by_cat[i] = &cats_[i];
        store_log_bind(by_cat, &err_ctx_);
    }
    void TearDown() override
    {
        // Unbinding comes before the close, so the logger is never left with a closed buffer or
        // with categories of a destroyed fixture.
        store_log_bind(nullptr, nullptr);
        ltrace_close(err_ctx_);
        RuntimeDirTest::TearDown();
    }
    debug_event_t cats_[STORE_CAT_COUNT];
    ltrace_ctx *err_ctx_ = nullptr;
};

TEST_F(StoreLogTest, PrintsOnlyUnderAnEnabledCategoryAndTracesEveryError)
{
    EXPECT_EQ(hash_insert(nullptr, "k", 1, nullptr), QOS_EA_ERR_INVALID);
    EXPECT_TRUE(plat::log_lines("debug").empty()) << "the error category is off";
    auto traces = plat::log_lines("qos_ea/korvane_err");
    // The failed insert is traced even though its category is off.
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_NE(traces[0].find("900000"), std::string::npos) << traces[0];

    cats_[static_cast<int>(store_cat::error)].enabled = 1;
    EXPECT_EQ(hash_insert(nullptr, "k", 1, nullptr), QOS_EA_ERR_INVALID);
    auto lines = plat::log_lines("debug");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("hash_insert - NULL ptr"), std::string::npos) << lines[0];
}

// Lookups print a code's text on every call: while the category is off, that text must not
// even be computed.
TEST_F(StoreLogTest, ArgumentsOfAPrintUnderADisabledCategoryAreNotEvaluated)
{
    int evaluated = 0;
    auto text = [&] {
        evaluated++;
        return "text";
    };
    // The argument has a side effect so that its evaluation can be seen. An ordinary function call
    // would run text() before the category could be checked.
    store_debug(store_cat::trace, "%s - %s\n", "fn", text());
    EXPECT_EQ(evaluated, 0);
    cats_[static_cast<int>(store_cat::trace)].enabled = 1;
    store_debug(store_cat::trace, "%s - %s\n", "fn", text());
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(plat::log_lines("debug").size(), 1u);
}

TEST_F(StoreLogTest, StringRecordNamesTheFunctionAndItsFailedStep)
{
    store_err_strace(0x9001ff, "some_fn", "calloc failed", 12);
    // The record's id is also kept as the last error, apart from the text in the buffer.
    EXPECT_EQ(store_last_err_trace(), 0x9001ffu);
    auto traces = plat::log_lines("qos_ea/korvane_err");
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_NE(traces[0].find("some_fn"), std::string::npos) << traces[0];
    EXPECT_NE(traces[0].find("calloc failed"), std::string::npos) << traces[0];
}

} // namespace
