/*
 * Exercises the agent's debug and trace helpers: category registration, category prints, trace
 * buffers, unit names and hex dumps. Registration fills the shared qos_ea_event_type array, which
 * the prints consult and debug_set_item switches. The trace buffers are opened separately by
 * qos_ea_ltrace_init. Tests arm a named fault before calling a step, then read the captured logs
 * to see how far it got. The category array outlives a test, so one that needs unregistered slots
 * clears it first.
 */
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "agent/core/qos_ea_log.h"
#include "platform/km/km.h"
#include "platform/log/capture.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

namespace
{

class TraceDebugTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        if (HasFatalFailure())
            return;
        // An armed fault that was never reached would otherwise fire in a later test.
        plat::fault_clear_all();
        plat::log_clear();
        // Closing the buffers lets a test tell from the null contexts which ones its own call
        // opened.
        qos_ea_ltrace_close();
    }
};

TEST_F(TraceDebugTest, RegistersThirtyOneCategoriesUnderTheirNames)
{
    ASSERT_EQ(qos_ea_debug_init(nullptr), 0u);
    int registered = 0;
    for (int slot = 0; slot < QOS_EA_DBG_SLOTS; slot++)
        registered += qos_ea_event_type[slot].registered ? 1 : 0;
    EXPECT_EQ(registered, 31);
    for (int slot : {0, 1, 2, 3, 4, 35})
        EXPECT_EQ(qos_ea_event_type[slot].registered, 0u) << slot;
    // Each item switches its own category and no other.
    const struct {
        const char *name;
        int slot;
    } items[] = {{"error", QOS_EA_DBG_ERROR},
                 {"rate/info", QOS_EA_DBG_RATE_INFO},
                 {"pwhe", QOS_EA_DBG_PWHE},
                 {"resolverresults", QOS_EA_DBG_RESOLVER_RESULTS},
                 {"hash-pgm", QOS_EA_DBG_HASH_PGM}};
    for (const auto &item : items) {
        EXPECT_STREQ(qos_ea_event_type[item.slot].name, item.name);
        ASSERT_EQ(debug_set_item((std::string("/debug/qos-ea/") + item.name).c_str(), true), 0)
            << item.name;
        // Scanning every slot catches an item bound to the wrong category as well as one that
        // switches several. Each item is turned off again so that the next scan finds only its own
        // slot on.
        for (int slot = 0; slot < QOS_EA_DBG_SLOTS; slot++)
            EXPECT_EQ(qos_ea_debug_on(slot), slot == item.slot) << item.name << " " << slot;
        ASSERT_EQ(debug_set_item((std::string("/debug/qos-ea/") + item.name).c_str(), false), 0);
    }
}

TEST_F(TraceDebugTest, KeyManagerTakesTheCategoryArrayFirst)
{
    // Forgets an array handed over by an earlier test, so the pointer seen below must come from
    // this call.
    km_forget_all();
    // Even when the first category cannot be registered, the key manager already has the array.
    plat::fault_set("debug_init_event:hal", plat::fault_mode::once);
    EXPECT_NE(qos_ea_debug_init(nullptr), 0u);
    EXPECT_EQ(km_debug_array(), qos_ea_event_type);
    // A step that ran leaves nothing in the error buffer once the buffers are open.
    qos_ea_ltrace_init();
    EXPECT_TRUE(plat::log_lines("qos_ea/korvane_err").empty());
    km_forget_all();
}

TEST_F(TraceDebugTest, FailingCategoryStopsRegistrationAndBindsNothing)
{
    // Registered marks left by earlier tests would make the check on the MISC slot meaningless.
    std::memset(qos_ea_event_type, 0, sizeof(qos_ea_event_type));
    plat::fault_set("debug_init_event:events", plat::fault_mode::once);
    // This second fault is a probe: it is used up only if registration goes on to debug_register
    // after the category failure.
    plat::fault_set("debug_register", plat::fault_mode::once);
    EXPECT_NE(qos_ea_debug_init(nullptr), 0u);
    EXPECT_EQ(qos_ea_event_type[QOS_EA_DBG_EDM].registered, 1u);
    EXPECT_EQ(qos_ea_event_type[QOS_EA_DBG_MISC].registered, 0u);
    // debug_register was not reached: its fault is still armed.
    EXPECT_TRUE(plat::fault_hit("debug_register"));
}

TEST_F(TraceDebugTest, PrintsOnlyWhenTheCategoryIsOn)
{
    ASSERT_EQ(qos_ea_debug_init(nullptr), 0u);
    debug_set_item("/debug/qos-ea/caps", false);
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - entry");
    EXPECT_TRUE(plat::log_lines("debug").empty());
    debug_set_item("/debug/qos-ea/caps", true);
    // Only the number is passed: the print supplies the function name for the first %s itself. It
    // also adds the category as a prefix, and gtest names the body of a test TestBody.
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - returns %d", 3);
    auto lines = plat::log_lines("debug");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "caps: TestBody - returns 3");
}

TEST_F(TraceDebugTest, FailingErrorBufferStopsAndALaterCallOpensTheRest)
{
    // The event buffer opens before the error buffer and stays open. The failure stops the
    // sequence there, so the later contexts remain null and the inited flag stays 0.
    plat::fault_set("ltrace_init2:qos_ea/korvane_err", plat::fault_mode::once);
    qos_ea_ltrace_init();
    EXPECT_NE(qos_ea_ltrace_u_ctx, nullptr);
    EXPECT_EQ(qos_ea_ltrace_w_ctx, nullptr);
    EXPECT_EQ(qos_ea_ltrace_int_ctx, nullptr);
    EXPECT_EQ(pmod_ltrace, nullptr);
    EXPECT_EQ(qos_ea_ltrace_inited, 0);
    auto sys = plat::log_lines("syslog");
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_NE(sys[0].find("QoS EA initialization Failed to init qos ea error ltrace failed"),
              std::string::npos);

    // Kept to show that the retry leaves an open buffer alone and opens only those still missing.
    ltrace_ctx *ev = qos_ea_ltrace_u_ctx;
    qos_ea_ltrace_init();
    EXPECT_EQ(qos_ea_ltrace_u_ctx, ev);
    EXPECT_STREQ(ltrace_name(qos_ea_ltrace_w_ctx), "qos_ea/korvane_err");
    EXPECT_STREQ(ltrace_name(qos_ea_ltrace_int_ctx), "qos_ea/korvane_int");
    EXPECT_STREQ(ltrace_name(pmod_ltrace), "qos_ea/korvane_pmod");
    EXPECT_EQ(qos_ea_ltrace_inited, 1);
}

TEST_F(TraceDebugTest, NumberedRecordsCountTheirArgumentsAndMarkStrings)
{
    qos_ea_ltrace_init();
    qos_ea_trace(qos_ea_ltrace_w_ctx, 0x101, 5u, "pmap", -1);
    qos_ea_trace(qos_ea_ltrace_w_ctx, 0x102);
    auto lines = plat::log_lines("qos_ea/korvane_err");
    ASSERT_EQ(lines.size(), 2u);
    // Integers are widened to 64 bits with their sign, so -1 prints as sixteen f digits while 5u
    // stays 0x5. Strings are quoted to tell them from numbers.
    EXPECT_EQ(lines[0], "#1 id 0x00000101 0x5 \"pmap\" 0xffffffffffffffff");
    EXPECT_EQ(lines[1], "#2 id 0x00000102");
}

TEST_F(TraceDebugTest, UnitNames)
{
    // 13, 17 and 21 are gaps inside the known range; 23 and 0xffffffff lie beyond it. Both kinds
    // must give a name and never a null pointer.
    struct {
        uint32_t unit;
        const char *name;
    } cases[] = {{0, "Default"},  {6, "kbps"},     {9, "cellsps"},  {12, "ms"},
                 {13, "Unknown"}, {14, "packets"}, {16, "percent"}, {17, "Unknown"},
                 {21, "Unknown"}, {22, "ratio"},   {23, "Unknown"}, {0xffffffff, "Unknown"}};
    for (auto c : cases)
        EXPECT_STREQ(qos_ea_unit_type_to_str(c.unit), c.name) << c.unit;
}

TEST_F(TraceDebugTest, HexDumpPrintsTitleFullLinesAndTheRest)
{
    // 20 bytes at 8 to a line give two full lines and one of 4, which with the title makes the 4
    // lines expected below.
    uint8_t bytes[20];
    for (int i = 0; i < 20; i++)
        bytes[i] = uint8_t(i);
    testing::internal::CaptureStdout();
    qos_ea_print_hex_dump(bytes, sizeof(bytes), "lbl", "title");
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    // Collects only text that ends in a newline, so an unfinished last line would be missing from
    // the count.
    for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(out.substr(pos, nl - pos));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "title lbl");
    EXPECT_NE(lines[1].find(": 00 01 02 03 04 05 06 07"), std::string::npos);
    EXPECT_EQ(lines[1].back(), '7');
    EXPECT_NE(lines[3].find(": 10 11 12 13 "), std::string::npos);

    testing::internal::CaptureStdout();
    qos_ea_print_hex_line(nullptr, 8, "x");
    qos_ea_print_hex_line(bytes, 9, "x");
    // The array holds just 20 bytes, so the size must be refused before any byte is read. The
    // title is not printed either.
    qos_ea_print_hex_dump(bytes, 1025, "x", "t");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "NULL ptr\nsize 9 > max 8\nsize 1025 > max 1024\n");
}

} // namespace
