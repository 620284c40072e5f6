#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "common/errors.h"
#include "common/result_text.h"
#include "platform/log/capture.h"
#include "platform/log/debug.h"
#include "platform/log/ltrace.h"
#include "platform/log/syslog.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"
#include "tests/support/temp_dir.h"

namespace
{

// "YYYY-MM-DDTHH:MM:SS.mmmZ ": the wall clock's time in UTC, in milliseconds since the epoch
// (-1 when `line` does not start with one).
int64_t stamp_ms(const std::string &line)
{
    static const std::regex form(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z )");
    std::smatch m;
    if (!std::regex_search(line, m, form))
        return -1;
    struct tm utc = {};
    utc.tm_year = std::stoi(m[1]) - 1900;
    utc.tm_mon = std::stoi(m[2]) - 1;
    utc.tm_mday = std::stoi(m[3]);
    utc.tm_hour = std::stoi(m[4]);
    utc.tm_min = std::stoi(m[5]);
    utc.tm_sec = std::stoi(m[6]);
    return int64_t(timegm(&utc)) * 1000 + std::stoi(m[7]);
}

std::string unstamped(const std::string &text)
{
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        EXPECT_GE(stamp_ms(line), 0) << line;
        out += line.substr(std::min(line.size(), plat::log_stamp_chars)) + "\n";
    }
    return out;
}

int64_t wall_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class LogTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        if (HasFatalFailure())
            return;
        plat::fault_clear_all();
        plat::log_clear();
    }
    void expect_rotated(const std::string &channel, bool buffered);
    // A channel file's text with the time stamp taken off each line (each must carry one).
    std::string file_text(const std::string &channel)
    {
        std::ifstream f(plat::log_file(channel));
        return unstamped(std::string(std::istreambuf_iterator<char>(f), {}));
    }
};

TEST_F(LogTest, DebugCategoriesSwitchByItemAndPrintToTheDebugChannel)
{
    // Bindings last for the process: each run binds fresh records under a path of its own.
    static std::vector<std::unique_ptr<debug_event_t[]>> runs;
    runs.push_back(std::make_unique<debug_event_t[]>(3));
    debug_event_t *cats = runs.back().get();
    const std::string path = "/debug/test" + std::to_string(runs.size()) + "/";
    ASSERT_EQ(debug_init_event(&cats[1], cats, 1, 7, "events", 1), 0);
    ASSERT_EQ(debug_init_event(&cats[2], cats, 2, 7, "wred/info", 1), 0);
    EXPECT_EQ(debug_set_item((path + "events").c_str(), true), 2); // not bound yet
    ASSERT_EQ(debug_register(path.c_str(), cats, nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(cats[1].enabled, 0u);
    EXPECT_EQ(debug_set_item((path + "wred/info").c_str(), true), 0);
    EXPECT_EQ(cats[2].enabled, 1u);

    plat::json ans =
        plat::ctl_dispatch({{"cmd", "debug_set"}, {"item", path + "events"}, {"on", true}});
    EXPECT_TRUE(ans["ok"].get<bool>());
    EXPECT_EQ(cats[1].enabled, 1u);
    ans = plat::ctl_dispatch({{"cmd", "debug_set"}, {"item", path + "none"}});
    EXPECT_FALSE(ans["ok"].get<bool>());

    buginf(&cats[1], 0, 1, "%s - returns %d\n", "fn", 4);
    EXPECT_EQ(plat::log_lines("debug"), std::vector<std::string>{"events: fn - returns 4"});
    EXPECT_EQ(file_text("debug"), "events: fn - returns 4\n");
}

TEST_F(LogTest, RegistrationFailsWhereTheFaultIsSet)
{
    static debug_event_t cats[2];
    plat::fault_set("debug_init_event:events", plat::fault_mode::once);
    EXPECT_NE(debug_init_event(&cats[0], cats, 0, 7, "events", 1), 0);
    EXPECT_EQ(debug_init_event(&cats[0], cats, 0, 7, "events", 1), 0);
    EXPECT_NE(debug_init_event(&cats[1], cats, 1, 7, nullptr, 1), 0);
    std::string long_name(64, 'n');
    EXPECT_NE(debug_init_event(&cats[1], cats, 1, 7, long_name.c_str(), 1), 0);
    plat::fault_set("debug_register", plat::fault_mode::once);
    EXPECT_NE(debug_register("/debug/x/", cats, nullptr, 0, 0, 0, 0), 0);
}

TEST_F(LogTest, TraceRecordsCarryNumberArgumentsAndStrings)
{
    ltrace_ctx *ctx = nullptr;
    ASSERT_EQ(ltrace_init2("t/buf", 0, 0, 16, 0, 0, &ctx), 0);
    _ltrace(ctx, LTRACE_ID(0x42, 2), uint64_t(1), uint64_t(0xff));
    _lstrace(ctx, LTRACE_ID(0x43, 2, 0x2), uint64_t(7), "name");
    _lstrace(ctx, LTRACE_ID(0x44, 1, 0x1), static_cast<const char *>(nullptr));
    _ltrace(nullptr, LTRACE_ID(0x45, 0)); // dropped
    // Every argument a record can carry, the widest numbers after a long string.
    const std::string long_text(300, 's');
    _lstrace(ctx, LTRACE_ID(0x46, 8, 0x2), uint64_t(0), long_text.c_str(), ~uint64_t(0),
             ~uint64_t(0), ~uint64_t(0), ~uint64_t(0), ~uint64_t(0), uint64_t(0x10));
    auto lines = plat::log_lines("t/buf");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "#1 id 0x00000042 0x1 0xff");
    EXPECT_EQ(lines[1], "#2 id 0x00000043 0x7 \"name\"");
    EXPECT_EQ(lines[2], "#3 id 0x00000044 \"(null)\"");
    std::string widest = "#4 id 0x00000046 0x0 \"" + long_text + "\"";
    for (int i = 0; i < 5; i++)
        widest += " 0xffffffffffffffff";
    EXPECT_EQ(lines[3], widest + " 0x10");
    // Trace lines reach the file in batches: at the latest when the loop waits (log_flush).
    EXPECT_EQ(file_text("t/buf"), "");
    plat::log_flush();
    EXPECT_EQ(file_text("t/buf"),
              lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n");
    // Cleared lines are gone from the channel; the next record is kept, and written after the
    // others.
    plat::log_clear();
    _ltrace(ctx, LTRACE_ID(0x47, 0));
    EXPECT_EQ(plat::log_lines("t/buf"), std::vector<std::string>{"#5 id 0x00000047"});
    plat::log_flush();
    EXPECT_EQ(file_text("t/buf"), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] +
                                      "\n#5 id 0x00000047\n");
    // A full buffer is written at once, whole lines only.
    const std::string big(1000, 'b');
    for (size_t i = 0; i * (big.size() + 1) < plat::log_buffer_max_bytes; i++)
        plat::log_append_buffered("t/full", big);
    std::string written = file_text("t/full");
    EXPECT_GE((written.size() / (big.size() + 1) + 1) * (plat::log_stamp_chars + big.size() + 1),
              plat::log_buffer_max_bytes);
    EXPECT_EQ(written.size() % (big.size() + 1), 0u);
    // A forked child does not write the lines its parent buffered: they would appear twice.
    plat::log_append_buffered("t/forked", "parent");
    pid_t child = fork();
    if (child == 0) {
        plat::log_flush();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(file_text("t/forked"), "");
    plat::log_flush();
    EXPECT_EQ(file_text("t/forked"), "parent\n");
    EXPECT_EQ(std::string(ltrace_name(ctx)), "t/buf");

    plat::fault_set("ltrace_init2:t/other", plat::fault_mode::once);
    ltrace_ctx *other = nullptr;
    EXPECT_NE(ltrace_init2("t/other", 0, 0, 0, 0, 0, &other), 0);
    EXPECT_EQ(other, nullptr);
    ltrace_close(ctx);
}

// Every line carries the wall clock's time (UTC, milliseconds) where an operator reads it: in
// its file and in the control command's answer, the same stamp in both; the platform clock
// (for timers, faked in tests) has no say in it.
TEST_F(LogTest, LinesCarryTheWallClockTimeInTheirFileAndTheControlAnswer)
{
    plat::set_fake_clock(true);
    plat::advance_ms(86400000); // a day ahead of the wall clock
    int64_t before = wall_ms();
    plat::log_append("syslog", "direct");
    ltrace_ctx *ctx = nullptr;
    ASSERT_EQ(ltrace_init2("t/stamped", 0, 0, 16, 0, 0, &ctx), 0);
    _ltrace(ctx, LTRACE_ID(0x42, 1), uint64_t(1));
    plat::log_flush();
    int64_t after = wall_ms();
    plat::set_fake_clock(false);

    for (const char *channel : {"syslog", "t/stamped"}) {
        SCOPED_TRACE(channel);
        std::ifstream f(plat::log_file(channel));
        std::string in_file;
        std::getline(f, in_file);
        plat::json ans = plat::ctl_dispatch({{"cmd", "log_read"}, {"channel", channel}});
        ASSERT_EQ(ans["lines"].size(), 1u) << ans.dump();
        EXPECT_EQ(ans["lines"][0], in_file);
        EXPECT_EQ(plat::log_lines(channel, plat::log_time::shown), std::vector{in_file});
        int64_t at = stamp_ms(in_file);
        EXPECT_GE(at, before) << in_file;
        EXPECT_LE(at, after) << in_file;
        EXPECT_EQ(plat::log_lines(channel)[0], in_file.substr(plat::log_stamp_chars));
    }
    EXPECT_EQ(plat::log_lines("t/stamped")[0], "#1 id 0x00000042 0x1");
    ltrace_close(ctx);
}

// A channel keeps its file open between lines: each line still lands whole in the file of the
// runtime directory in force when it is written, also after the directory changed.
TEST_F(LogTest, LinesFollowTheRuntimeDirectoryIntoTheirFile)
{
    plat::log_append("t/moving", "one");
    plat::log_append("t/moving", "two");
    EXPECT_EQ(file_text("t/moving"), "one\ntwo\n");
    std::string first = plat::log_file("t/moving");

    e2e::temp_dir other("log-moved");
    ASSERT_FALSE(other.path().empty());
    plat::set_runtime_dir(other.path());
    plat::log_append("t/moving", "three");
    EXPECT_EQ(file_text("t/moving"), "three\n");
    plat::set_runtime_dir(dir_);
    plat::log_append("t/moving", "four");
    EXPECT_EQ(plat::log_file("t/moving"), first);
    EXPECT_EQ(file_text("t/moving"), "one\ntwo\nfour\n");
}

TEST_F(LogTest, SyslogMessagesAreFormattedWithTheirRecord)
{
    static const tarn_msg_rec rec = {"QOS", "QOS_EA_INIT", "FAILED", 0x0c430009,
                                     "QoS EA initialization %s failed: %s"};
    tarn_errmsg(&rec, 3, "event manager", "main");
    zel_syslog(2, ">>> clear all start");
    auto lines = plat::log_lines("syslog");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "QOS QOS_EA_INIT FAILED sev 3 code 0x0c430009: QoS EA initialization event "
                        "manager failed: main");
    EXPECT_EQ(lines[1], "level 2: >>> clear all start");
    plat::json ans = plat::ctl_dispatch({{"cmd", "log_read"}, {"channel", "syslog"}});
    EXPECT_EQ(ans["lines"].size(), 2u);
    EXPECT_FALSE(plat::ctl_dispatch({{"cmd", "log_read"}})["ok"].get<bool>());
}

// The logs print the sentences of the one result-code table that replies and korvctl read.
TEST_F(LogTest, ResultCodeTextsAreTheTablesSentences)
{
    for (qos_rc rc :
         {QOS_EA_ERR_INVALID, QOS_EA_ERR_NOMEM, QOS_EA_ERR_DEFERRED, QOS_EA_ERR_PRM_DOWN_1,
          QOS_EA_ERR_UIDB_DOWN, QOS_EA_ERR_MSG_TRUNCATED, QOS_EA_ERR_MSG_NAME, QOS_RC_AGAIN,
          QOS_RC_NOT_FOUND, 0x409a7200u, 0x4ff00800u, 0x4c1a0800u, 0x12345600u, 0u})
        EXPECT_STREQ(cerr_strerror(rc), qos_rc_text(rc)) << std::hex << rc;
    EXPECT_STREQ(cerr_strerror(0x4ff00800),
                 "no policy map of that name is configured (policy_map_show lists them)");
    EXPECT_STREQ(cerr_strerror(0x12345600), "unknown result code 0x12345600");
}

TEST_F(LogTest, ChannelsKeepOnlyTheirLastLines)
{
    for (size_t i = 0; i < plat::log_keep_lines + 3; i++)
        plat::log_append("bounded", std::to_string(i));
    auto lines = plat::log_lines("bounded");
    ASSERT_EQ(lines.size(), plat::log_keep_lines);
    EXPECT_EQ(lines.front(), "3");
    EXPECT_EQ(lines[1], "4");
    EXPECT_EQ(lines.back(), std::to_string(plat::log_keep_lines + 2));
    void *frames[4];
    EXPECT_GT(traceback(frames, 4), 0);
}

// A channel file is rotated by size: every file stays within the limit and holds whole lines,
// log_files_kept older files are kept, the oldest lines are dropped, and no line is lost or
// written twice among the files kept; line by line and in batches alike.
TEST_F(LogTest, AChannelFileIsRotatedBySizeKeepingTheNewestFiles)
{
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "line by line");
        expect_rotated(buffered ? "t/rotated_buffered" : "t/rotated", buffered);
    }
}

void LogTest::expect_rotated(const std::string &channel, bool buffered)
{
    const std::string filler(90, 'x');
    const size_t line_bytes =
        plat::log_stamp_chars + filler.size() + 10; // stamp, "%08zu ", filler, '\n'
    const size_t lines = (plat::log_files_kept + 2) * plat::log_file_max_bytes / line_bytes;
    char num[16];
    for (size_t i = 0; i < lines; i++) {
        std::snprintf(num, sizeof(num), "%08zu ", i);
        if (buffered)
            plat::log_append_buffered(channel, num + filler);
        else
            plat::log_append(channel, num + filler);
    }
    plat::log_flush();
    std::string path = plat::log_file(channel);
    std::string all; // oldest file first
    for (unsigned n = plat::log_files_kept; n >= 1; n--) {
        std::ifstream f(path + "." + std::to_string(n));
        ASSERT_TRUE(f.good()) << path << "." << n;
        std::string text(std::istreambuf_iterator<char>(f), {});
        EXPECT_LE(text.size(), plat::log_file_max_bytes);
        EXPECT_GT(text.size(), plat::log_file_max_bytes - line_bytes);
        all += text;
    }
    EXPECT_FALSE(std::ifstream(path + "." + std::to_string(plat::log_files_kept + 1)).good());
    std::ifstream f(path);
    std::string current(std::istreambuf_iterator<char>(f), {});
    EXPECT_LE(current.size(), plat::log_file_max_bytes);
    all += current;
    ASSERT_EQ(all.size() % line_bytes, 0u);
    size_t first = lines - all.size() / line_bytes;
    EXPECT_GT(first, 0u); // the oldest lines went with the oldest file
    for (size_t k = 0; k < all.size() / line_bytes; k++) {
        std::snprintf(num, sizeof(num), "%08zu ", first + k);
        ASSERT_EQ(unstamped(all.substr(k * line_bytes, line_bytes)), num + filler + "\n") << k;
    }
}

// A file left by an earlier run counts towards the limit: the first line that would pass it
// starts a new file.
TEST_F(LogTest, AFileLeftByAnEarlierRunCountsTowardsTheLimit)
{
    std::string path = plat::log_file("t/earlier");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << std::string(plat::log_file_max_bytes - 4, 'e') << '\n';
    plat::log_append("t/earlier", "next");
    EXPECT_EQ(file_text("t/earlier"), "next\n");
    EXPECT_EQ(std::filesystem::file_size(path + ".1"), plat::log_file_max_bytes - 3);
}

} // namespace
