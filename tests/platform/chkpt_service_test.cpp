// The checkpoint service stand-in: persistence across a process restart, id allocation,
// creation order, the registered maximum, and crash safety when a process dies mid-write.
#include "platform/chkpt/chkpt.h"
#include "platform/chkpt/chkpt_check.h"
#include "platform/evm/heap_trim.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr uint32_t COMP = 0x0c43;
constexpr uint32_t REC_BYTES = 64;

class ChkptService : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        if (HasFatalFailure())
            return;
        plat::fault_clear_all();
        plat::chkpt_forget_all();
    }
    void TearDown() override
    {
        plat::fault_clear_all();
        plat::chkpt_forget_all();
        RuntimeDirTest::TearDown();
    }

    // Opens the application and table 1 as a freshly started process would.
    uint64_t open_table(uint32_t *exists, uint32_t max_recs = 100, uint32_t rec_bytes = REC_BYTES)
    {
        chkpt_appdesc_t app;
        chkpt_appdesc_init(&app);
        app.comp_id = COMP;
        strcpy(app.name, "korvane");
        EXPECT_EQ(chkpt_init(nullptr, &app), QOS_EA_OK);
        chkpt_tbldesc_t desc;
        EXPECT_EQ(chkpt_tbldesc_init(&desc, 1, rec_bytes, max_recs, nullptr, 0), QOS_EA_OK);
        uint64_t tblid = 0;
        EXPECT_EQ(chkpt_register(&desc, max_recs, exists, &tblid), QOS_EA_OK);
        return tblid;
    }
    uint64_t restart(uint32_t *exists, uint32_t max_recs = 100, uint32_t rec_bytes = REC_BYTES)
    {
        plat::chkpt_forget_all();
        return open_table(exists, max_recs, rec_bytes);
    }

    static std::vector<uint8_t> rec(uint8_t fill) { return std::vector<uint8_t>(REC_BYTES, fill); }

    static uint64_t add(uint64_t tblid, uint8_t fill)
    {
        uint64_t id = 0;
        EXPECT_EQ(chkpt_create(tblid, 0, &id), QOS_EA_OK);
        auto r = rec(fill);
        EXPECT_EQ(chkpt_save(tblid, id, r.data(), REC_BYTES), QOS_EA_OK);
        return id;
    }

    // Walks the table and returns (id, first byte, length) per record.
    struct seen {
        uint64_t id;
        uint8_t fill;
        uint32_t len;
        bool operator==(const seen &) const = default;
    };
    // One step of a walk: the record visited, or id 0 at the end.
    static seen step(chkpt_iter_t *it)
    {
        uint8_t buf[REC_BYTES] = {};
        uint32_t len = sizeof(buf);
        uint64_t id = 0;
        EXPECT_EQ(chkpt_iterate_next(it, 0, &id, buf, &len), QOS_EA_OK);
        return {id, buf[0], len};
    }
    static std::vector<seen> walk(uint64_t tblid)
    {
        std::vector<seen> out;
        chkpt_iter_t *it = nullptr;
        EXPECT_EQ(chkpt_iterate_start(tblid, &it), QOS_EA_OK);
        for (seen r = step(it); r.id != 0; r = step(it))
            out.push_back(r);
        chkpt_iterate_end(it);
        return out;
    }

    // `gone` is not found any more; `kept` still reads back, its first byte `fill`.
    static void expect_gone_and_kept(uint64_t tblid, uint64_t gone, uint64_t kept, uint8_t fill)
    {
        uint8_t buf[REC_BYTES];
        uint32_t len = sizeof(buf);
        EXPECT_EQ(chkpt_get(tblid, gone, 0, buf, &len), CHKPT_ERR_NOTFOUND);
        len = sizeof(buf);
        ASSERT_EQ(chkpt_get(tblid, kept, 0, buf, &len), QOS_EA_OK);
        EXPECT_EQ(buf[0], fill);
    }

    // Runs `body` in a child process and returns its exit status.
    template <typename F> static int in_child(F body)
    {
        pid_t pid = fork();
        if (pid == 0) {
            body();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(ChkptService, RecordsAndIdsSurviveARestartInCreationOrder)
{
    uint32_t exists = 9;
    uint64_t tbl = open_table(&exists);
    EXPECT_EQ(exists, 0u);
    uint64_t a = add(tbl, 0xa1), b = add(tbl, 0xb2), c = add(tbl, 0xc3);
    auto r = rec(0xb9);
    ASSERT_EQ(chkpt_save(tbl, b, r.data(), REC_BYTES), QOS_EA_OK); // rewrite keeps the place
    ASSERT_EQ(chkpt_delete(tbl, a), QOS_EA_OK);

    tbl = restart(&exists);
    EXPECT_EQ(exists, 1u);
    EXPECT_EQ(walk(tbl), (std::vector<seen>{{b, 0xb9, REC_BYTES}, {c, 0xc3, REC_BYTES}}));

    // Ids are never handed out again, not even the deleted one's after a restart.
    uint64_t d = add(tbl, 0xd4);
    EXPECT_GT(d, c);
    ASSERT_EQ(chkpt_delete(tbl, d), QOS_EA_OK);
    tbl = restart(&exists);
    EXPECT_GT(add(tbl, 0xe5), d);
}

TEST_F(ChkptService, RegisteredMaximumAndBadCalls)
{
    uint32_t exists = 0;
    uint64_t tbl = open_table(&exists, 2);
    add(tbl, 1);
    uint64_t b = add(tbl, 2);
    uint64_t id = 0;
    EXPECT_EQ(chkpt_create(tbl, 0, &id), CHKPT_ERR_FULL);
    ASSERT_EQ(chkpt_delete(tbl, b), QOS_EA_OK);
    EXPECT_EQ(chkpt_create(tbl, 0, &id), QOS_EA_OK);

    uint8_t big[REC_BYTES + 1] = {};
    EXPECT_EQ(chkpt_save(tbl, id, big, sizeof(big)), CHKPT_ERR_BADARG);
    EXPECT_EQ(chkpt_save(tbl, 999, big, 4), CHKPT_ERR_NOTFOUND);
    EXPECT_EQ(chkpt_delete(tbl, b), CHKPT_ERR_NOTFOUND);
    uint32_t len = 4;
    EXPECT_EQ(chkpt_get(tbl, b, 0, big, &len), CHKPT_ERR_NOTFOUND);
    EXPECT_EQ(chkpt_create(tbl + 7, 0, &id), CHKPT_ERR_BADARG);

    // A short buffer gets a prefix and learns the stored length.
    auto r = rec(0x77);
    ASSERT_EQ(chkpt_save(tbl, id, r.data(), REC_BYTES), QOS_EA_OK);
    uint8_t small[8] = {};
    len = sizeof(small);
    ASSERT_EQ(chkpt_get(tbl, id, 0, small, &len), QOS_EA_OK);
    EXPECT_EQ(len, REC_BYTES);
    EXPECT_EQ(small[7], 0x77);
}

TEST_F(ChkptService, RecordsCreatedDuringAWalkAreNotVisited)
{
    uint32_t exists = 0;
    uint64_t tbl = open_table(&exists);
    add(tbl, 1);
    add(tbl, 2);
    chkpt_iter_t *it = nullptr;
    ASSERT_EQ(chkpt_iterate_start(tbl, &it), QOS_EA_OK);
    int visited = 0;
    for (;;) {
        uint8_t buf[REC_BYTES];
        uint32_t len = sizeof(buf);
        uint64_t id = 0;
        ASSERT_EQ(chkpt_iterate_next(it, 0, &id, buf, &len), QOS_EA_OK);
        if (id == 0)
            break;
        add(tbl, 3);
        visited++;
    }
    chkpt_iterate_end(it);
    EXPECT_EQ(visited, 2);
}

// A walk that deletes records as it goes (the restore of records found stale does) visits each
// record still there exactly once, in creation order, also when the deletes are many enough to
// make the table drop its deleted records; lookups and a restart see the same records.
TEST_F(ChkptService, AWalkThatDeletesManyRecordsVisitsEachOtherRecordOnce)
{
    constexpr uint32_t N = 3000;
    uint32_t exists = 0;
    uint64_t tbl = open_table(&exists, N);
    std::vector<uint64_t> ids;
    for (uint32_t i = 0; i < N; i++)
        ids.push_back(add(tbl, uint8_t(i)));
    auto doomed = [&](uint64_t id) { return id % 3 != 0; }; // two in three go

    chkpt_iter_t *it = nullptr;
    ASSERT_EQ(chkpt_iterate_start(tbl, &it), QOS_EA_OK);
    std::vector<uint64_t> visited;
    for (seen r = step(it); r.id != 0; r = step(it)) {
        visited.push_back(r.id);
        EXPECT_EQ(r.fill, uint8_t(r.id - ids[0])) << r.id;
        if (visited.size() != N / 2)
            continue;
        for (uint64_t d : ids) { // the rest of the doomed, ahead of the walk and behind it
            if (doomed(d) && d != r.id) {
                ASSERT_EQ(chkpt_delete(tbl, d), QOS_EA_OK) << d;
            }
        }
    }
    chkpt_iterate_end(it);

    std::vector<uint64_t> expected, kept;
    for (uint64_t id : ids) {
        if (id <= visited[N / 2 - 1] || !doomed(id))
            expected.push_back(id);
        if (!doomed(id) || id == visited[N / 2 - 1])
            kept.push_back(id);
    }
    EXPECT_EQ(visited, expected);
    auto ids_of = [](const std::vector<seen> &recs) {
        std::vector<uint64_t> out;
        for (const seen &r : recs)
            out.push_back(r.id);
        return out;
    };
    EXPECT_EQ(ids_of(walk(tbl)), kept);
    expect_gone_and_kept(tbl, ids[1], ids[N - 1], uint8_t(N - 1));
    tbl = restart(&exists, N);
    EXPECT_EQ(ids_of(walk(tbl)), kept);
}

// Fewer deletes than make a table pack stay in memory while the program works; once it is idle
// they go, with the room of the peak, and a walk under way goes on where it was.
TEST_F(ChkptService, TheIdleReleaseDropsDeletedRecordsAndAWalkGoesOn)
{
    constexpr uint32_t N = 1500, GONE = 1000; // below the 1,024 deletes that pack at once
    uint32_t exists = 0;
    uint64_t tbl = open_table(&exists, N);
    std::vector<uint64_t> ids;
    for (uint32_t i = 0; i < N; i++)
        ids.push_back(add(tbl, uint8_t(i)));
    chkpt_iter_t *it = nullptr;
    ASSERT_EQ(chkpt_iterate_start(tbl, &it), QOS_EA_OK);
    std::vector<uint64_t> visited;
    for (int i = 0; i < 10; i++)
        visited.push_back(step(it).id);
    plat::heap_trim_when_idle(); // the allocator's cached blocks go first: only the table moves
    (void)plat::heap_trim_if_due();
    for (uint32_t i = 5; i < 5 + GONE; i++) // behind the walk and ahead of it
        ASSERT_EQ(chkpt_delete(tbl, ids[i]), QOS_EA_OK);

#ifdef KORV_LIBC_MALLOC
    size_t held = mallinfo2().uordblks;
#endif
    plat::heap_trim_when_idle();
    (void)plat::heap_trim_if_due();
#ifdef KORV_LIBC_MALLOC
    // A sanitizer's allocator, linked in with an instrumented library, answers no figures.
    if (held != 0) {
        EXPECT_GE(held, mallinfo2().uordblks + GONE * 16) << "the deleted records' room is kept";
    }
#endif

    for (seen r = step(it); r.id != 0; r = step(it))
        visited.push_back(r.id);
    chkpt_iterate_end(it);
    std::vector<uint64_t> expected(ids.begin(), ids.begin() + 10);
    expected.insert(expected.end(), ids.begin() + 5 + GONE, ids.end());
    EXPECT_EQ(visited, expected);
    expect_gone_and_kept(tbl, ids[5], ids[N - 1], uint8_t(N - 1));
    uint64_t next = add(tbl, 0x77); // ids go on from the highest ever handed out
    EXPECT_GT(next, ids.back());
    tbl = restart(&exists, N);
    EXPECT_EQ(walk(tbl).size(), N - GONE + 1);
}

TEST_F(ChkptService, KillInTheMiddleOfASaveLeavesTheOldRecord)
{
    uint32_t exists = 0;
    uint64_t tbl = open_table(&exists);
    uint64_t a = add(tbl, 0x11), b = add(tbl, 0x22);

    int status = in_child([&] {
        plat::fault_set("chkpt_kill_mid_write", plat::fault_mode::once);
        auto r = rec(0x99);
        chkpt_save(tbl, a, r.data(), REC_BYTES); // dies half-way through its one write
    });
    ASSERT_EQ(status, 77);

    tbl = restart(&exists);
    EXPECT_EQ(walk(tbl), (std::vector<seen>{{a, 0x11, REC_BYTES}, {b, 0x22, REC_BYTES}}));
    // The torn tail was cut off: later entries are found again after the next restart.
    auto r = rec(0x33);
    ASSERT_EQ(chkpt_save(tbl, b, r.data(), REC_BYTES), QOS_EA_OK);
    tbl = restart(&exists);
    EXPECT_EQ(walk(tbl), (std::vector<seen>{{a, 0x11, REC_BYTES}, {b, 0x33, REC_BYTES}}));
}

// A create-and-save is one entry of the log, in the kernel's hands when the save returns: a
// process killed right after it (no close, no exit handler) leaves the record whole. A record
// created and killed before its save is not there afterwards, and its id is not handed out
// again.
TEST_F(ChkptService, ACreateAndSaveIsOneEntryThatAKillDoesNotLose)
{
    uint32_t exists = 0;
    uint64_t tbl = open_table(&exists);
    chkpt_tbl_stat_t before, after;
    ASSERT_EQ(chkpt_tbl_stat(tbl, &before), QOS_EA_OK);
    uint64_t a = add(tbl, 0x11);
    ASSERT_EQ(chkpt_tbl_stat(tbl, &after), QOS_EA_OK);
    EXPECT_EQ(after.log_bytes - before.log_bytes, 24u + REC_BYTES);

    int status = in_child([&] {
        uint64_t b = add(tbl, 0x22);
        uint64_t id = 0;
        chkpt_create(tbl, 0, &id);
        if (id != b + 1)
            _exit(1);
        raise(SIGKILL);
    });
    ASSERT_EQ(status, -1); // killed
    uint64_t unsaved = a + 2;

    tbl = restart(&exists);
    EXPECT_EQ(walk(tbl), (std::vector<seen>{{a, 0x11, REC_BYTES}, {a + 1, 0x22, REC_BYTES}}));
    EXPECT_GT(add(tbl, 0x33), unsaved);
}

// A record deleted before its first save leaves nothing in the log.
TEST_F(ChkptService, ARecordDeletedBeforeItsSaveLeavesNothing)
{
    uint32_t exists = 0;
    uint64_t tbl = open_table(&exists);
    uint64_t id = 0;
    chkpt_tbl_stat_t before, after;
    ASSERT_EQ(chkpt_tbl_stat(tbl, &before), QOS_EA_OK);
    ASSERT_EQ(chkpt_create(tbl, 0, &id), QOS_EA_OK);
    EXPECT_EQ(walk(tbl), (std::vector<seen>{{id, 0, 0}}));
    ASSERT_EQ(chkpt_delete(tbl, id), QOS_EA_OK);
    ASSERT_EQ(chkpt_tbl_stat(tbl, &after), QOS_EA_OK);
    EXPECT_EQ(after.log_bytes, before.log_bytes);
    EXPECT_EQ(chkpt_delete(tbl, id), CHKPT_ERR_NOTFOUND);
    tbl = restart(&exists);
    EXPECT_TRUE(walk(tbl).empty());
}

TEST_F(ChkptService, CompactionKeepsRecordsIdsAndSurvivesAKill)
{
    uint32_t exists = 0;
    uint64_t tbl = open_table(&exists);
    uint64_t a = add(tbl, 0x01), b = add(tbl, 0x02);
    ASSERT_EQ(chkpt_delete(tbl, a), QOS_EA_OK);
    // Enough rewrites of one record to make the dead part of the log worth dropping.
    for (int i = 0; i < 20000; i++) {
        auto r = rec(static_cast<uint8_t>(i));
        ASSERT_EQ(chkpt_save(tbl, b, r.data(), REC_BYTES), QOS_EA_OK);
    }
    chkpt_tbl_stat_t st;
    ASSERT_EQ(chkpt_tbl_stat(tbl, &st), QOS_EA_OK);
    EXPECT_GE(st.compactions, 1u);
    EXPECT_EQ(st.num_recs, 1u);
    EXPECT_LT(st.log_bytes, 2u << 20);

    int status = in_child([&] {
        plat::fault_set("chkpt_kill_mid_compact", plat::fault_mode::always);
        for (int i = 0; i < 20000; i++) {
            auto r = rec(0xee);
            chkpt_save(tbl, b, r.data(), REC_BYTES);
        }
    });
    ASSERT_EQ(status, 79);

    tbl = restart(&exists);
    auto recs = walk(tbl);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].id, b);
    EXPECT_EQ(recs[0].fill, 0xee);
    EXPECT_GT(add(tbl, 0x03), b); // the id high-water mark came through the compaction
}

// A compaction killed before its rename leaves its copy beside the log; a restart that does not
// compact removes it.
TEST_F(ChkptService, ARestartRemovesTheCopyOfAnUnfinishedCompaction)
{
    uint32_t exists = 0;
    uint64_t tbl = open_table(&exists);
    uint64_t a = add(tbl, 0x01);
    const std::string copy = dir_ + "/chkpt/0c43/tbl-1.log.tmp";
    std::ofstream(copy) << "half a compaction";
    tbl = restart(&exists);
    EXPECT_FALSE(std::filesystem::exists(copy));
    auto recs = walk(tbl);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].id, a);
}

// A record rewritten with a few bytes changed is logged as a patch of its whole image: each
// such save costs far less than the record, and the record reads back byte for byte after each
// save, after a restart and after a compaction, also at a length that is not a whole number of
// words and through a buffer shorter than the record. A rewrite that changes most of it is
// written whole again.
TEST_F(ChkptService, RecordsRewrittenInPlacesReadBackWholeFromTheirPatches)
{
    constexpr uint32_t LEN = 203;
    uint32_t exists = 0;
    uint64_t tbl = open_table(&exists, 100, LEN);
    std::vector<uint8_t> want(LEN);
    for (uint32_t i = 0; i < LEN; i++)
        want[i] = uint8_t(i * 7);
    uint64_t id = 0, other = 0;
    ASSERT_EQ(chkpt_create(tbl, 0, &id), QOS_EA_OK);
    ASSERT_EQ(chkpt_save(tbl, id, want.data(), LEN), QOS_EA_OK);
    std::vector<uint8_t> neighbour(LEN, 0x5a);
    ASSERT_EQ(chkpt_create(tbl, 0, &other), QOS_EA_OK);
    ASSERT_EQ(chkpt_save(tbl, other, neighbour.data(), LEN), QOS_EA_OK);

    auto read_back = [&](uint64_t t, uint64_t rec, uint32_t n) {
        std::vector<uint8_t> got(LEN, 0xee);
        uint32_t len = n;
        EXPECT_EQ(chkpt_get(t, rec, 0, got.data(), &len), QOS_EA_OK);
        EXPECT_EQ(len, LEN);
        return got;
    };
    auto log_bytes = [&] {
        chkpt_tbl_stat_t st;
        EXPECT_EQ(chkpt_tbl_stat(tbl, &st), QOS_EA_OK);
        return st.log_bytes;
    };
    // Cumulative edits: (first byte, bytes changed); each is saved and read back.
    struct edit {
        uint32_t at, n;
        bool whole; // more than half changed: written whole
    };
    const edit edits[] = {{0, 1, false},  {100, 4, false}, {202, 1, false}, {196, 7, false},
                          {7, 2, false},  {0, 1, false},   {30, 150, true}, {64, 8, false},
                          {0, LEN, true}, {201, 2, false}};
    for (size_t e = 0; e < std::size(edits); e++) {
        for (uint32_t i = edits[e].at; i < edits[e].at + edits[e].n; i++)
            want[i] = uint8_t(want[i] + 1 + e);
        uint64_t before = log_bytes();
        ASSERT_EQ(chkpt_save(tbl, id, want.data(), LEN), QOS_EA_OK);
        uint64_t grown = log_bytes() - before;
        if (edits[e].whole)
            EXPECT_EQ(grown, 24u + LEN) << e;
        else
            EXPECT_LT(grown, 24u + LEN / 2) << e;
        EXPECT_EQ(read_back(tbl, id, LEN), want) << e;
        tbl = restart(&exists, 100, LEN);
        EXPECT_EQ(read_back(tbl, id, LEN), want) << e;
        EXPECT_EQ(read_back(tbl, other, LEN), neighbour) << e;
    }
    // A short buffer gets the record's first bytes, patched, and the rest is left alone.
    std::vector<uint8_t> head = read_back(tbl, id, 200);
    EXPECT_TRUE(std::equal(head.begin(), head.begin() + 200, want.begin()));
    EXPECT_EQ(head[200], 0xee);
    // The same through a walk and a compaction (many patches of the neighbour make one).
    for (int i = 0; i < 40000; i++) {
        neighbour[i % LEN] = uint8_t(i);
        ASSERT_EQ(chkpt_save(tbl, other, neighbour.data(), LEN), QOS_EA_OK);
    }
    chkpt_tbl_stat_t st;
    ASSERT_EQ(chkpt_tbl_stat(tbl, &st), QOS_EA_OK);
    EXPECT_GE(st.compactions, 1u);
    EXPECT_EQ(read_back(tbl, id, LEN), want);
    EXPECT_EQ(read_back(tbl, other, LEN), neighbour);
    tbl = restart(&exists, 100, LEN);
    EXPECT_EQ(read_back(tbl, id, LEN), want);
    EXPECT_EQ(read_back(tbl, other, LEN), neighbour);
}

// A kill in the middle of a patch leaves the record as it was; one right after it, the new
// record. A file is marked as holding patches only by its first patch: one without any keeps the
// format of whole records that builds before patches read (and a compaction writes that again).
TEST_F(ChkptService, APatchIsOneEntryAndOnlyItMarksTheFile)
{
    constexpr uint32_t LEN = 128;
    uint32_t exists = 0;
    uint64_t tbl = open_table(&exists, 100, LEN);
    std::string path = plat::runtime_path("chkpt/0c43/tbl-1.log");
    auto file_version = [&] {
        uint32_t v[2] = {};
        FILE *f = fopen(path.c_str(), "rb");
        EXPECT_NE(f, nullptr);
        if (f) {
            EXPECT_EQ(fread(v, sizeof(v), 1, f), 1u);
            fclose(f);
        }
        return v[1];
    };
    std::vector<uint8_t> old_rec(LEN, 0x11), new_rec(LEN, 0x11);
    new_rec[40] = 0x99;
    uint64_t id = 0;
    ASSERT_EQ(chkpt_create(tbl, 0, &id), QOS_EA_OK);
    ASSERT_EQ(chkpt_save(tbl, id, old_rec.data(), LEN), QOS_EA_OK);
    EXPECT_EQ(file_version(), 1u);

    auto stored = [&] {
        tbl = restart(&exists, 100, LEN);
        std::vector<uint8_t> got(LEN);
        uint32_t len = LEN;
        EXPECT_EQ(chkpt_get(tbl, id, 0, got.data(), &len), QOS_EA_OK);
        return got;
    };
    EXPECT_EQ(in_child([&] {
                  plat::fault_set("chkpt_kill_mid_write", plat::fault_mode::once);
                  chkpt_save(tbl, id, new_rec.data(), LEN);
              }),
              77);
    EXPECT_EQ(stored(), old_rec);
    EXPECT_EQ(in_child([&] {
                  plat::fault_set("chkpt_kill_after_write", plat::fault_mode::once);
                  chkpt_save(tbl, id, new_rec.data(), LEN);
              }),
              78);
    EXPECT_EQ(stored(), new_rec);
    EXPECT_EQ(file_version(), 2u);
    // Patches until the log is compacted: the new file holds whole records again.
    chkpt_tbl_stat_t st{};
    for (int i = 0; st.compactions == 0 && i < 100000; i++) {
        new_rec[i % LEN] = uint8_t(i);
        ASSERT_EQ(chkpt_save(tbl, id, new_rec.data(), LEN), QOS_EA_OK);
        ASSERT_EQ(chkpt_tbl_stat(tbl, &st), QOS_EA_OK);
    }
    EXPECT_EQ(st.compactions, 1u);
    EXPECT_EQ(file_version(), 1u);
    EXPECT_EQ(stored(), new_rec);
}

TEST_F(ChkptService, InjectedFailuresAndStatistics)
{
    uint32_t exists = 0;
    uint64_t tbl = open_table(&exists, 7);
    uint64_t id = add(tbl, 5);
    plat::fault_set("chkpt_save", plat::fault_mode::once);
    auto r = rec(6);
    EXPECT_EQ(chkpt_save(tbl, id, r.data(), REC_BYTES), CHKPT_ERR_INJECTED);
    EXPECT_EQ(walk(tbl), (std::vector<seen>{{id, 5, REC_BYTES}}));
    chkpt_tbl_stat_t st;
    ASSERT_EQ(chkpt_tbl_stat(tbl, &st), QOS_EA_OK);
    EXPECT_EQ(st.tblname, 1u);
    EXPECT_EQ(st.max_recs, 7u);
    EXPECT_EQ(st.num_recs, 1u);
    EXPECT_EQ(st.rec_size_bytes, REC_BYTES);
    EXPECT_EQ(chkpt_unregister(tbl), QOS_EA_OK);
    EXPECT_EQ(chkpt_tbl_stat(tbl, &st), CHKPT_ERR_BADARG);
}

// The start-up check of a set of tables: what a kill leaves (a torn tail followed by zeros) is no
// damage and the set stays; a table cut inside an entry, or written by another run than the
// others, sets the whole set aside; a file written before the set stamp was kept (0 there) joins
// its set and loads as before.
TEST_F(ChkptService, TheStartUpCheckTellsDamageFromWhatAKillLeaves)
{
    uint32_t exists = 0;
    uint64_t tbl = open_table(&exists);
    chkpt_tbldesc_t desc;
    ASSERT_EQ(chkpt_tbldesc_init(&desc, 1, REC_BYTES, 100, nullptr, 0), QOS_EA_OK);
    auto check = [&] {
        chkpt_check_result r;
        EXPECT_EQ(chkpt_check_tables(&desc, 1, &r), QOS_EA_OK);
        return r;
    };
    uint64_t first = add(tbl, 1);
    add(tbl, 2);
    const std::string path = plat::runtime_path("chkpt/0c43/tbl-1.log");
    // Written as a build before the stamp wrote it: the header's stamp word is 0.
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        uint32_t zero = 0;
        f.seekp(20);
        f.write(reinterpret_cast<const char *>(&zero), 4);
    }
    EXPECT_EQ(in_child([&] {
                  plat::fault_set("chkpt_kill_mid_write", plat::fault_mode::once);
                  auto r = rec(3);
                  uint64_t id = 0;
                  chkpt_create(tbl, 0, &id);
                  chkpt_save(tbl, id, r.data(), REC_BYTES);
              }),
              77);
    plat::chkpt_forget_all(); // a new process: the check comes before the registration
    chkpt_appdesc_t app;
    chkpt_appdesc_init(&app);
    app.comp_id = COMP;
    ASSERT_EQ(chkpt_init(nullptr, &app), QOS_EA_OK);
    chkpt_check_result r = check();
    EXPECT_TRUE(r.unusable.empty()) << r.unusable[0].why;
    uint64_t id = 0;
    ASSERT_EQ(chkpt_register(&desc, 100, &exists, &id), QOS_EA_OK);
    EXPECT_EQ(walk(id), (std::vector<seen>{{first, 1, REC_BYTES}, {first + 1, 2, REC_BYTES}}));
    uint32_t stamp = 0;
    {
        std::ifstream f(path, std::ios::binary);
        f.seekg(20);
        f.read(reinterpret_cast<char *>(&stamp), 4);
    }
    EXPECT_NE(stamp, 0u) << "the old file takes its set's stamp";

    // Cut inside its second entry: set aside, named, and registered afresh.
    plat::chkpt_forget_all();
    ASSERT_EQ(chkpt_init(nullptr, &app), QOS_EA_OK);
    std::filesystem::resize_file(path, 32 + 24 + REC_BYTES + 24 + 10);
    r = check();
    ASSERT_EQ(r.unusable.size(), 1u);
    EXPECT_EQ(r.unusable[0].path, path);
    EXPECT_NE(r.unusable[0].why.find("cut inside the entry at byte 120"), std::string::npos)
        << r.unusable[0].why;
    ASSERT_EQ(r.set_aside.size(), 1u);
    EXPECT_EQ(r.set_aside[0], path + r.suffix);
    EXPECT_TRUE(std::filesystem::exists(r.set_aside[0]));
    ASSERT_EQ(chkpt_register(&desc, 100, &exists, &id), QOS_EA_OK);
    EXPECT_EQ(exists, 0u);
}

} // namespace
