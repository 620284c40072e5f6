#include "platform/runtime/record_log.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "platform/runtime/append_map.h"
#include "platform/runtime/file_util.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

namespace
{

class RecordLogTest : public e2e::RuntimeDirTest
{
  protected:
    std::string value_of(const plat::record_log &log, std::string_view key)
    {
        const std::string *v = log.get(key);
        return v ? *v : "<none>";
    }
    void reopen(plat::record_log &log)
    {
        std::string error;
        log.close();
        ASSERT_TRUE(log.open("model", &error)) << error;
    }
};

TEST_F(RecordLogTest, ChangesSurviveAReopen)
{
    plat::record_log log;
    std::string error;
    ASSERT_TRUE(log.open("model", &error)) << error;
    ASSERT_TRUE(log.put("a", std::string("1\0two", 5)));
    ASSERT_TRUE(log.put("b", "2"));
    ASSERT_TRUE(log.put("a", "3"));
    ASSERT_TRUE(log.erase("b"));
    ASSERT_TRUE(log.erase("never"));
    plat::record_batch batch;
    batch.put("c", "4");
    batch.put("d", "5");
    batch.erase("c");
    ASSERT_TRUE(log.apply(batch));

    reopen(log);
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(value_of(log, "a"), "3");
    EXPECT_EQ(value_of(log, "b"), "<none>");
    EXPECT_EQ(value_of(log, "c"), "<none>");
    EXPECT_EQ(value_of(log, "d"), "5");
}

// A batch is cleared and filled again call after call: each apply writes only the ops made since
// the clear, values written in place included, and the file reads back as a log written op by op.
TEST_F(RecordLogTest, AReusedBatchWritesOnlyItsNewOps)
{
    plat::record_log log;
    std::string error;
    ASSERT_TRUE(log.open("model", &error)) << error;
    plat::record_batch batch;
    std::string big(1000, 'x'); // grows the batch's room past its first size
    batch.put("a", big);
    size_t at = batch.put_room("b", 3);
    std::memcpy(batch.at(at), "two", 3);
    ASSERT_TRUE(log.apply(batch));
    batch.clear();
    EXPECT_TRUE(batch.empty());
    batch.erase("a");
    at = batch.put_room("c", 0);
    batch.put("b", "2");
    ASSERT_TRUE(log.apply(batch));
    uint64_t bytes = log.file_bytes();

    reopen(log);
    EXPECT_EQ(log.file_bytes(), bytes); // nothing torn, nothing stale cut
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(value_of(log, "a"), "<none>");
    EXPECT_EQ(value_of(log, "b"), "2");
    EXPECT_EQ(value_of(log, "c"), "");
}

// The restart tests' kill point: the program dies by SIGKILL right after the n-th whole batch, so
// that batch is in the log and the next one is not.
TEST_F(RecordLogTest, TheKillPointDiesRightAfterTheNthWholeBatch)
{
    EXPECT_EXIT(
        {
            plat::record_log log;
            std::string error;
            if (!log.open("model", &error))
                _exit(1);
            plat::fault_set("hw_kill_after_write", plat::fault_mode::once, 2);
            log.put("a", "1");
            log.put("b", "2");
            log.put("c", "3");
            _exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    plat::record_log log;
    reopen(log);
    EXPECT_EQ(value_of(log, "a"), "1");
    EXPECT_EQ(value_of(log, "b"), "2");
    EXPECT_EQ(value_of(log, "c"), "<none>");
    // The killed writer left the file grown ahead of its data: later batches follow the data,
    // not the zeros after it.
    ASSERT_TRUE(log.put("d", "4"));
    reopen(log);
    EXPECT_EQ(log.size(), 3u);
    EXPECT_EQ(value_of(log, "d"), "4");
}

// A kill in the middle of a write leaves a torn batch at the end: it is dropped whole, the
// batches before it stay, and later writes follow the last whole batch.
TEST_F(RecordLogTest, TornOrCorruptTailDropsOnlyTheLastBatch)
{
    plat::record_log log;
    std::string error;
    ASSERT_TRUE(log.open("model", &error)) << error;
    ASSERT_TRUE(log.put("kept", "1"));
    uint64_t whole = log.file_bytes();
    plat::record_batch batch;
    batch.put("x", "2");
    batch.put("y", "3");
    ASSERT_TRUE(log.apply(batch));
    std::string path = log.path();
    uint64_t full = log.file_bytes();
    log.close();

    // A torn batch at the end of the file, or followed by the zeros a killed writer leaves
    // where the file was grown ahead of its data.
    struct torn {
        uint64_t cut, zeros_after;
    };
    for (torn t : {torn{whole + 3, 0}, torn{full - 1, 0}, torn{whole + 3, 10000}}) {
        std::filesystem::resize_file(path, full);
        std::filesystem::resize_file(path, t.cut);
        std::filesystem::resize_file(path, t.cut + t.zeros_after);
        reopen(log);
        EXPECT_EQ(log.size(), 1u) << "cut at " << t.cut;
        EXPECT_EQ(value_of(log, "x"), "<none>");
        EXPECT_EQ(log.file_bytes(), whole);
        log.close();
    }

    reopen(log);
    ASSERT_TRUE(log.put("x", "2"));
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(log.file_bytes() - 1));
        f.put('!'); // the value's byte: the checksum no longer matches
    }
    reopen(log);
    EXPECT_EQ(value_of(log, "x"), "<none>");
    EXPECT_EQ(value_of(log, "kept"), "1");
    ASSERT_TRUE(log.put("z", "9"));
    reopen(log);
    EXPECT_EQ(value_of(log, "z"), "9");
}

// Records erased give their place to later keys: lookups and walks see exactly the live
// records, short keys and long ones alike, before and after a reopen.
TEST_F(RecordLogTest, ErasedRecordsMakeRoomForNewKeysWithoutMixingThemUp)
{
    plat::record_log log;
    std::string error;
    ASSERT_TRUE(log.open("model", &error)) << error;
    std::map<std::string, std::string> expected;
    auto key = [](int i) {
        return i % 2 ? "k" + std::to_string(i) : std::string(40, 'L') + std::to_string(i);
    };
    for (int i = 0; i < 3000; i++) {
        ASSERT_TRUE(log.put(key(i), "v" + std::to_string(i)));
        expected[key(i)] = "v" + std::to_string(i);
    }
    for (int i = 0; i < 3000; i += 3) {
        ASSERT_TRUE(log.erase(key(i)));
        expected.erase(key(i));
    }
    for (int i = 3000; i < 3900; i++) {
        ASSERT_TRUE(log.put(key(i), "w" + std::to_string(i)));
        expected[key(i)] = "w" + std::to_string(i);
    }
    for (int pass = 0; pass < 2; pass++) {
        std::map<std::string, std::string> seen;
        log.for_each([&](std::string_view k, std::string_view v) {
            EXPECT_TRUE(seen.emplace(std::string(k), std::string(v)).second) << k;
        });
        EXPECT_EQ(seen, expected) << "pass " << pass;
        EXPECT_EQ(log.size(), expected.size());
        for (int i = 0; i < 3900; i++)
            EXPECT_EQ(value_of(log, key(i)), expected.count(key(i)) ? expected[key(i)] : "<none>");
        reopen(log);
    }
}

// An erased record's slot goes to the lowest new key, dead slots at the end of the slab are
// given back (also those that waited for reuse), and none of it moves a live record or mixes
// keys up; the key index shrinks with a mass erase and grows again.
TEST_F(RecordLogTest, DeadSlotsAreReusedLowestFirstAndGivenBackAtTheEnd)
{
    plat::record_log log;
    std::string error;
    ASSERT_TRUE(log.open("model", &error)) << error;
    std::map<std::string, std::string> expected;
    auto put = [&](const std::string &k, const std::string &v) {
        ASSERT_TRUE(log.put(k, v));
        expected[k] = v;
    };
    auto erase = [&](const std::string &k) {
        ASSERT_TRUE(log.erase(k));
        expected.erase(k);
    };
    auto check = [&](const char *step) {
        std::map<std::string, std::string> seen;
        log.for_each([&](std::string_view k, std::string_view v) {
            EXPECT_TRUE(seen.emplace(std::string(k), std::string(v)).second) << step << ": " << k;
        });
        EXPECT_EQ(seen, expected) << step;
        for (const auto &[k, v] : expected)
            EXPECT_EQ(value_of(log, k), v) << step;
    };
    for (int i = 0; i < 20; i++)
        put("k" + std::to_string(i), std::string(30, char('a' + i)));
    const std::string *first = log.get("k0");

    erase("k19"); // at the end
    EXPECT_EQ(log.slots(), 19u);
    erase("k5"); // in the middle: the slot waits
    erase("k3");
    for (int i = 10; i < 18; i++)
        erase("k" + std::to_string(i));
    EXPECT_EQ(log.slots(), 19u);
    erase("k18"); // the end again: 18 down to 10 go, whose slots were waiting
    EXPECT_EQ(log.slots(), 10u);
    check("after the erases");

    put("new0", "x"); // k3's slot, then k5's, then a new one at the end
    put("new1", "y");
    EXPECT_EQ(log.slots(), 10u);
    for (int i = 2; i < 8; i++)
        put("new" + std::to_string(i), std::string(i, 'z'));
    EXPECT_EQ(log.slots(), 16u);
    put("k1", "rewritten");
    check("after the re-puts");
    EXPECT_EQ(log.get("k0"), first);

    // A mass erase and a refill: the index shrinks and grows again around the survivors.
    for (int i = 0; i < 5000; i++)
        put("m" + std::to_string(i), std::to_string(i));
    for (int i = 0; i < 5000; i++)
        if (i % 1000 != 7)
            erase("m" + std::to_string(i));
    check("after the mass erase");
    for (int i = 0; i < 3000; i += 2)
        put("m" + std::to_string(i), "again");
    check("after the refill");
    EXPECT_EQ(log.get("k0"), first);

    reopen(log);
    check("after a reopen");
    for (const auto &[k, v] : std::map<std::string, std::string>(expected))
        erase(k);
    EXPECT_EQ(log.slots(), 0u);
    put("last", "1");
    reopen(log);
    check("emptied and reopened");
}

// A log opened while another holder (another process) has it open and grown: the second open
// must not cut the file under the first one's mapping, whose next changes would then fault. The
// first holder's changes all stay.
TEST_F(RecordLogTest, OpeningALogAnotherHolderHasOpenDoesNotCutItsFile)
{
    plat::record_log first, second;
    std::string error;
    ASSERT_TRUE(first.open("model", &error)) << error;
    ASSERT_TRUE(first.put("a", "1"));
    ASSERT_TRUE(second.open("model", &error)) << error;
    EXPECT_EQ(value_of(second, "a"), "1");
    second.close();
    for (int i = 0; i < 100; i++)
        ASSERT_TRUE(first.put("k" + std::to_string(i), std::string(100, 'x')));
    first.close();
    reopen(first);
    EXPECT_EQ(first.size(), 101u);
    EXPECT_EQ(value_of(first, "a"), "1");
}

TEST_F(RecordLogTest, CompactionKeepsTheLiveRecordsAndBoundsTheFile)
{
    plat::record_log log;
    std::string error;
    ASSERT_TRUE(log.open("model", &error)) << error;
    std::string value(1000, 'v');
    for (int round = 0; round < 50; round++)
        for (int k = 0; k < 100; k++)
            ASSERT_TRUE(log.put("key" + std::to_string(k), value + std::to_string(round)));
    EXPECT_GT(log.compactions(), 0u);
    EXPECT_LT(log.file_bytes(), 3 * log.live_bytes() + (2u << 20));

    reopen(log);
    EXPECT_EQ(log.size(), 100u);
    EXPECT_EQ(value_of(log, "key7"), value + "49");

    ASSERT_TRUE(log.clear());
    EXPECT_EQ(log.size(), 0u);
    reopen(log);
    EXPECT_EQ(log.size(), 0u);
}

// A compaction killed before its rename leaves its copy beside the log: the next open removes
// it, unless another holder has the log open (and may be writing that copy now).
TEST_F(RecordLogTest, AnOpenRemovesTheCopyOfAnUnfinishedCompaction)
{
    const std::string copy = dir_ + "/model.log.tmp";
    plat::record_log log;
    std::string error;
    ASSERT_TRUE(log.open("model", &error)) << error;
    ASSERT_TRUE(log.put("a", "1"));
    std::ofstream(copy) << "half a compaction";
    plat::record_log other;
    ASSERT_TRUE(other.open("model", &error)) << error;
    EXPECT_TRUE(std::filesystem::exists(copy));
    other.close();
    reopen(log);
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_EQ(value_of(log, "a"), "1");
}

// A user that keeps its records itself: the log replays the file's changes to it at open (a torn
// tail cut), holds no record, and compacts from the user's records when the user's live bytes
// say so.
TEST_F(RecordLogTest, ALogWithoutRecordsReplaysToItsUserAndCompactsFromIt)
{
    std::map<std::string, std::string> kept;
    plat::record_log log;
    auto open = [&] {
        kept.clear();
        std::string error;
        ASSERT_TRUE(log.open(
            "model",
            [&](bool erase, std::string_view k, std::string_view v) {
                if (erase)
                    kept.erase(std::string(k));
                else
                    kept[std::string(k)] = v;
            },
            [&](const plat::record_log::record_fn &emit) {
                for (const auto &[k, v] : kept)
                    emit(k, v);
            },
            &error))
            << error;
    };
    auto settle = [&] {
        uint64_t live = 0;
        for (const auto &[k, v] : kept)
            live += plat::record_log::stored_bytes(k.size(), v.size());
        log.compact_if_due(live);
    };
    auto put = [&](const std::string &k, const std::string &v) {
        ASSERT_TRUE(log.put(k, v));
        kept[k] = v;
        settle();
    };
    open();
    put("a", "1");
    put("b", "2");
    put("a", std::string("3\0x", 3));
    ASSERT_TRUE(log.erase("b"));
    kept.erase("b");
    ASSERT_TRUE(log.erase("never"));
    EXPECT_EQ(log.get("a"), nullptr);
    uint64_t bytes = log.file_bytes();
    const std::map<std::string, std::string> before_tail = kept;
    put("torn", "t");
    log.close();
    std::filesystem::resize_file(plat::runtime_path("model.log"), bytes + 3);
    open();
    EXPECT_EQ(kept, before_tail);

    std::string value(1000, 'v');
    for (int round = 0; round < 50; round++)
        for (int k = 0; k < 100; k++)
            put("key" + std::to_string(k), value + std::to_string(round));
    EXPECT_GT(log.compactions(), 0u);
    EXPECT_LT(log.file_bytes(), 3 * log.live_bytes() + (2u << 20));
    const std::map<std::string, std::string> expect = kept;
    open();
    EXPECT_EQ(kept, expect);
    plat::record_log held; // the same file read by a user that wants the records kept
    std::string error;
    ASSERT_TRUE(held.open("model", &error)) << error;
    EXPECT_EQ(held.size(), expect.size());
    EXPECT_EQ(value_of(held, "key7"), value + "49");
    EXPECT_EQ(value_of(held, "a"), std::string("3\0x", 3));
    held.close();

    ASSERT_TRUE(log.clear()); // empty, whatever the user still holds
    open();
    EXPECT_TRUE(kept.empty());
}

TEST_F(RecordLogTest, AFileThatIsNotALogIsRefusedByName)
{
    {
        std::ofstream f(plat::runtime_path("model.log"));
        f << "not a log";
    }
    plat::record_log log;
    std::string error;
    EXPECT_FALSE(log.open("model", &error));
    EXPECT_NE(error.find("model.log"), std::string::npos) << error;
    EXPECT_FALSE(log.put("a", "1"));
}

// A record of a newer form is written only once the file's header names the second version, which
// a build that reads only the first refuses; this build opens both, and a compaction (here the
// clear's) writes the first again. A version this build does not know is refused.
TEST_F(RecordLogTest, ANewerFormMarksTheFileUntilItsNextCompaction)
{
    std::string path = plat::runtime_path("model.log");
    auto version = [&] {
        uint32_t v = 0;
        std::ifstream f(path, std::ios::binary);
        f.seekg(4);
        f.read(reinterpret_cast<char *>(&v), sizeof v);
        return v;
    };
    plat::record_log log;
    std::string error;
    ASSERT_TRUE(log.open("model", &error)) << error;
    ASSERT_TRUE(log.put("a", "1"));
    EXPECT_EQ(version(), 1u);
    ASSERT_TRUE(log.mark_newer_forms());
    ASSERT_TRUE(log.put("b", "2"));
    EXPECT_EQ(version(), 2u);
    reopen(log);
    EXPECT_EQ(value_of(log, "a"), "1");
    EXPECT_EQ(value_of(log, "b"), "2");
    EXPECT_EQ(version(), 2u);
    ASSERT_TRUE(log.clear());
    EXPECT_EQ(version(), 1u);
    ASSERT_TRUE(log.mark_newer_forms());
    EXPECT_EQ(version(), 2u);
    log.close();

    {
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        uint32_t v = 3;
        f.seekp(4);
        f.write(reinterpret_cast<const char *>(&v), sizeof v);
    }
    EXPECT_FALSE(log.open("model", &error));
    EXPECT_NE(error.find("version"), std::string::npos) << error;
    EXPECT_FALSE(log.mark_newer_forms());
}

// Resident kB of this process's mapping that starts at `base` (smaps), or -1 when none does.
long resident_kb_of_mapping(const void *base)
{
    std::ifstream smaps("/proc/self/smaps");
    char start[32];
    std::snprintf(start, sizeof(start), "%lx-", static_cast<unsigned long>(uintptr_t(base)));
    bool in = false;
    for (std::string line; std::getline(smaps, line);) {
        if (line.rfind(start, 0) == 0)
            in = true;
        else if (in && line.rfind("Rss:", 0) == 0)
            return std::stol(line.substr(4));
    }
    return -1;
}

// The idle release unmaps every page of every open log from the process, the tail being
// appended to included, and nothing is lost: the data reads back, appends go on after it, a
// reopen finds it all, and a map closed before a release is no longer touched by it.
TEST_F(RecordLogTest, AnIdleReleaseOfTheMappedLogsLosesNothing)
{
    std::string path = plat::runtime_dir() + "/pages.log";
    std::string other = plat::runtime_dir() + "/closed.log";
    for (const std::string &p : {path, other})
        std::ofstream{p};
    plat::append_map closed;
    ASSERT_TRUE(closed.open(other));
    closed.close();
    std::string bytes;
    for (int i = 0; bytes.size() < (40u << 10); i++)
        bytes += "entry " + std::to_string(i) + ";";
    plat::append_map map;
    ASSERT_TRUE(map.open(path));
    ASSERT_TRUE(map.append(bytes.data(), bytes.size()));
    EXPECT_GE(resident_kb_of_mapping(map.data()), 40);
    plat::append_maps_release_pages();
    EXPECT_EQ(resident_kb_of_mapping(map.data()), 0);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char *>(map.data()), map.size()), bytes);
    ASSERT_TRUE(map.append("tail", 4));
    map.close();
    ASSERT_TRUE(map.open(path));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char *>(map.data()), map.size()),
              bytes + "tail");
}

// The checksum of every log batch and checkpoint entry: the standard CRC-32 value, and the same
// result however the bytes are split into updates and wherever they start in memory (the fast
// path folds eight bytes at a time; the tail and short updates go byte by byte).
TEST(Crc32, MatchesTheStandardValueAndABitwiseReferenceForAnySplit)
{
    EXPECT_EQ(plat::crc32_update(0, "123456789", 9), 0xcbf43926u);
    EXPECT_EQ(plat::crc32_update(0, "", 0), 0u);

    auto bitwise = [](const uint8_t *p, size_t n) {
        uint32_t c = ~0u;
        for (size_t i = 0; i < n; i++) {
            c ^= p[i];
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    std::vector<uint8_t> bytes(200);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = uint8_t(i * 131 + 7);
    for (size_t start : {0u, 1u, 3u, 7u})
        for (size_t len : {0u, 1u, 7u, 8u, 9u, 16u, 63u, 64u, 65u, 150u}) {
            const uint8_t *p = bytes.data() + start;
            uint32_t whole = plat::crc32_update(0, p, len);
            EXPECT_EQ(whole, bitwise(p, len)) << "start " << start << " len " << len;
            for (size_t cut : {size_t(0), len / 3, len})
                EXPECT_EQ(plat::crc32_update(plat::crc32_update(0, p, cut), p + cut, len - cut),
                          whole)
                    << "start " << start << " len " << len << " cut " << cut;
        }
}

} // namespace
