// Readiness state machine: the 80-cell handler table, the sequences' server checks, the gates,
// the server notifications and the crash handler.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/process/qos_ea_install.h"
#include "agent/stores/if_qos_store.h"
#include "common/if_qos.h"
#include "platform/log/capture.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

// The stack walk that qos_ea_traceback takes, counted here in place of the C library's.
int backtrace_calls = 0;
// C linkage keeps the name unmangled, so calls to backtrace resolve to this definition. It reports
// as many frames as were asked for, as if the stack were always deep enough.
extern "C" int backtrace(void **frames, int size)
{
    backtrace_calls++;
    // Made-up addresses, 0x1000 for the first frame, 0x1001 for the next and so on, let the stack
    // trace test compare printed text exactly. They must never be dereferenced.
    for (int i = 0; i < size; i++)
        frames[i] = reinterpret_cast<void *>(uintptr_t(0x1000 + i));
    return size;
}

namespace
{

// What the state machine asked of its neighbours, in order.
std::vector<std::string> calls;
// The count drives both mark-and-sweep queries below. 0 would mean a table that exists but is
// empty, which is different from -1.
int fake_mark_n_sweep_entries = -1; // -1: no table

void record(const char *what)
{
    calls.emplace_back(what);
}

// Builds the neighbours as stubs that log their name and succeed. Hooks that only answer a
// question (pwhe_db_empty, mark_n_sweep_db_exists, mark_n_sweep_db_count) record nothing, so they
// never appear in the expected call strings.
qos_ea_sm_ops fake_ops()
{
    qos_ea_sm_ops ops = {};
    ops.im_conn_create = [] {
        record("conn");
        return QOS_EA_OK;
    };
    ops.im_conn_failed = [] { record("conn_failed"); };
    ops.im_unbind = [] { record("unbind"); };
    ops.get_queue_stats_ids = [] {
        record("stats_ids");
        return QOS_EA_OK;
    };
    ops.sync_with_hw = [] {
        record("sync_hw");
        return QOS_EA_OK;
    };
    ops.mark_and_sweep = [] { record("sweep"); };
    ops.pwhe_db_empty = [] { return 1; };
    ops.pwhe_coexist_cfg_read = [] {
        record("coexist");
        return QOS_EA_OK;
    };
    ops.recreate_statid_maps = [] {
        record("statid");
        return QOS_EA_OK;
    };
    ops.mark_n_sweep_db_exists = [] { return fake_mark_n_sweep_entries >= 0 ? 1 : 0; };
    ops.mark_n_sweep_db_count = [] { return fake_mark_n_sweep_entries; };
    ops.mark_n_sweep_apply = [] { record("msw_apply"); };
    // Deleting also makes the table vanish from later queries, so a second pass through the same
    // sequence finds nothing to apply.
    ops.mark_n_sweep_db_delete = [] {
        record("msw_delete");
        fake_mark_n_sweep_entries = -1;
    };
    return ops;
}

// Gives the recorded calls as one comma-separated string, so a single comparison checks both which
// calls were made and their order. An empty string means no recording hook ran.
std::string joined()
{
    std::string out;
    for (const std::string &c : calls)
        out += (out.empty() ? "" : ",") + c;
    return out;
}

// Counts matching lines, not occurrences within a line. The number covers everything since the
// last plat::log_clear, so clear the log before the step to be measured.
int count_lines(const char *needle)
{
    int n = 0;
    for (const std::string &line : plat::log_lines("debug"))
        n += line.find(needle) != std::string::npos;
    return n;
}

// Runs the state machine against the fake neighbours with all three servers up and no checkpoint.
// Server flags, state, defer list and recorded calls are globals, so SetUp has to put back
// whatever an earlier test may have changed.
class SmTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        // The defer list, state machine and replay run the real subsystems' work.
        qos_ea_process_install_ops();
        if (HasFatalFailure())
            return;
        plat::set_fake_clock(true);
        // SetUp runs before every test but the categories are registered once per process. If an
        // assertion fails, the flag stays false and the next test tries again.
        static bool registered = false;
        if (!registered) {
            ASSERT_EQ(qos_ea_debug_init(nullptr), 0u);
            ASSERT_EQ(qos_util_api_init(), 0u);
            registered = true;
        }
        // count_lines reads these prints, so their categories must be on. They are set again for
        // each test because one may switch a category off, as the stack trace test does with
        // chkpt.
        for (const char *cat : {"error", "chkpt", "events"})
            debug_set_item((std::string("/debug/qos-ea/") + cat).c_str(), true);
        qos_ea_sm_set_ops(nullptr);
        qos_ea_sm_ops ops = fake_ops();
        qos_ea_sm_set_ops(&ops);
        qos_ea_sm_init(nullptr);
        // Cleared after qos_ea_sm_init, so that nothing it asked of the neighbours counts towards
        // a test.
        calls.clear();
        fake_mark_n_sweep_entries = -1;
        set_servers(1, 1, 1);
        checkpoint_exists = 0;
        statid_map_done = 0;
        plat::log_clear();
    }
    void TearDown() override
    {
        qos_ea_sm_set_ops(nullptr);
        // Some tests end with an entry still on the defer list; emptying it keeps the next test's
        // size checks starting from zero.
        qos_ea_defer_init();
        RuntimeDirTest::TearDown();
    }
    // Writes the flags directly and raises no event, so a test can take a server away without the
    // state machine reacting to it.
    static void set_servers(int prm, int uidb, int np)
    {
        prm_up = prm;
        uidb_up = uidb;
        np_up = np;
    }
};

// ---- The handler table --------------------------------------------------------------------

struct cell {
    uint32_t event;
    uint32_t state;
    const char *action; // "E" unexpected, "N" no-op, else the neighbour calls made ("" none)
    // The state after the action has finished, including any change made by the handler itself.
    uint32_t next;
};

// Every cell with all servers up, an empty defer list and no checkpoint (a first start also
// reconciles the line card: it may hold what a run whose checkpoint is gone programmed).
const cell table_all_up[] = {
    {0, 0, "stats_ids,sync_hw,conn", 1},
    {0, 1, "stats_ids,sync_hw,conn", 1},
    {0, 2, "E", 2},
    {0, 3, "E", 3},
    {0, 4, "E", 4},
    {0, 5, "E", 5},
    {0, 6, "E", 6},
    {0, 7, "E", 7},
    {1, 0, "N", 0},
    {1, 1, "stats_ids,sync_hw,conn", 1},
    {1, 2, "E", 2},
    {1, 3, "sync_hw", 2},
    {1, 4, "E", 4},
    {1, 5, "E", 5},
    {1, 6, "E", 6},
    {1, 7, "N", 7},
    {2, 0, "N", 0},
    {2, 1, "N", 1},
    {2, 2, "", 3},
    {2, 3, "N", 3},
    {2, 4, "N", 4},
    {2, 5, "unbind", 7},
    {2, 6, "unbind", 7},
    {2, 7, "N", 7},
    {3, 0, "N", 0},
    {3, 1, "stats_ids,sync_hw,conn", 1},
    {3, 2, "N", 2},
    {3, 3, "sync_hw", 2},
    {3, 4, "N", 4},
    {3, 5, "E", 5},
    {3, 6, "E", 6},
    {3, 7, "N", 7},
    {4, 0, "N", 0},
    {4, 1, "N", 1},
    {4, 2, "", 3},
    {4, 3, "N", 3},
    {4, 4, "N", 4},
    {4, 5, "unbind", 7},
    {4, 6, "unbind", 7},
    {4, 7, "N", 7},
    {5, 0, "E", 0},
    {5, 1, "E", 1},
    {5, 2, "N", 2},
    {5, 3, "E", 3},
    {5, 4, "sweep,coexist", 2},
    {5, 5, "E", 5},
    {5, 6, "E", 6},
    {5, 7, "E", 7},
    {6, 0, "E", 0},
    {6, 1, "", 4},
    {6, 2, "E", 2},
    {6, 3, "E", 3},
    {6, 4, "N", 4},
    {6, 5, "E", 5},
    {6, 6, "E", 6},
    {6, 7, "E", 7},
    {7, 0, "E", 0},
    {7, 1, "N", 1},
    {7, 2, "", 1},
    {7, 3, "", 1},
    {7, 4, "", 1},
    {7, 5, "", 7},
    {7, 6, "", 7},
    {7, 7, "E", 7},
    {8, 0, "E", 0},
    {8, 1, "E", 1},
    {8, 2, "", 5},
    {8, 3, "E", 3},
    {8, 4, "E", 4},
    {8, 5, "E", 5},
    {8, 6, "E", 6},
    {8, 7, "E", 7},
    {9, 0, "E", 0},
    {9, 1, "E", 1},
    {9, 2, "E", 2},
    {9, 3, "E", 3},
    {9, 4, "E", 4},
    {9, 5, "", 2},
    {9, 6, "", 2},
    {9, 7, "", 1},
};
// Ten events times eight states. This catches a missing row, though not one listed twice in place
// of another.
static_assert(sizeof(table_all_up) / sizeof(table_all_up[0]) == 80);

// Each row starts from a forced state, so rows do not depend on their order. For example {5, 4}
// starts in state 4, must call sweep and then coexist, print neither the unexpected nor the no-op
// line, and end in state 2.
TEST_F(SmTest, EveryCellOfTheTableActsAndMovesAsListed)
{
    for (const cell &c : table_all_up) {
        SCOPED_TRACE("event " + std::to_string(c.event) + " state " + std::to_string(c.state));
        // Works for the in-sync state too, because SetUp left all servers up; with one down the
        // setter would refuse it and the assertion below would stop the test.
        qos_ea_set_state(c.state);
        ASSERT_EQ(qos_ea_get_state(), c.state);
        calls.clear();
        plat::log_clear();
        qos_ea_sm_action(c.event, c.state);
        std::string action = c.action;
        int unexpected = count_lines("Unexpected event");
        int nop = count_lines("Nop event");
        if (action == "E") {
            EXPECT_EQ(unexpected, 1);
            EXPECT_EQ(joined(), "");
        } else if (action == "N") {
            EXPECT_EQ(nop, 1);
            EXPECT_EQ(joined(), "");
        } else {
            // A row with an empty action string still has to be a real handler: no call is
            // recorded, but neither complaint may be printed.
            EXPECT_EQ(unexpected + nop, 0);
            EXPECT_EQ(joined(), action);
        }
        EXPECT_EQ(qos_ea_get_state(), c.next);
    }
}

TEST_F(SmTest, IndexesOutOfRangeChangeNothing)
{
    qos_ea_set_state(QOS_EA_ST_OUT_OF_SYNC);
    // 10 and 8 are the first values past the last event and the last state, so each lookup probes
    // one bound while the other index is valid.
    EXPECT_EQ(qos_ea_sm_handler(10, 0), nullptr);
    EXPECT_EQ(qos_ea_sm_handler(0, 8), nullptr);
    qos_ea_sm_action(10, 3);
    qos_ea_sm_action(3, 8);
    qos_ea_sm_action(0xffffffff, 0xffffffff);
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_OUT_OF_SYNC);
    EXPECT_EQ(joined(), "");
    // One line for each of the three qos_ea_sm_action calls above; the two handler lookups print
    // none.
    EXPECT_EQ(count_lines("Invalid event"), 3);
}

// ---- Sequences with a server missing ------------------------------------------------------

TEST_F(SmTest, StartWithUidbDownWaitsForUidbUp)
{
    set_servers(1, 0, 1);
    qos_ea_sm_start();
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_INITIALIZING);
    EXPECT_EQ(joined(), "");
    rvp_uidb_notif up = {1};
    // The flag must be set before the event is handled: the start sequence checks the servers
    // again and runs its three calls only because it now sees all of them up.
    qos_ea_uidb_notify(nullptr, &up);
    EXPECT_EQ(uidb_up, 1);
    EXPECT_EQ(joined(), "stats_ids,sync_hw,conn");
}

TEST_F(SmTest, ImpUpWithoutAllServersTreatsTheConnectionAsFailed)
{
    qos_ea_set_state(QOS_EA_ST_INITIALIZING);
    set_servers(1, 0, 1);
    // The sequence checks the servers when the connection comes up. With UIDB missing it reports
    // the failure to the neighbour and stays in the initializing state instead of moving on to
    // replay.
    qos_ea_sm_raise(QOS_EA_EV_IMP_UP);
    EXPECT_EQ(joined(), "conn_failed");
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_INITIALIZING);
}

TEST_F(SmTest, ModifyDoneWithAServerDownReleasesTheBinding)
{
    qos_ea_set_state(QOS_EA_ST_MDF_ALL_UP);
    set_servers(1, 0, 1);
    qos_ea_sm_raise(QOS_EA_EV_MODIFY_DONE);
    EXPECT_EQ(joined(), "unbind");
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_INITIALIZING);
    // The last event is no longer the one raised above: the sequence raised IMP_DOWN itself after
    // finding a server down, and that event brought the state back to initializing.
    EXPECT_EQ(qos_ea_sm_get_event(), QOS_EA_EV_IMP_DOWN);
}

TEST_F(SmTest, EndOfReplayStopsOutOfSyncWhenAServerIsDown)
{
    qos_ea_set_state(QOS_EA_ST_IM_REPLAY);
    set_servers(0, 1, 1);
    qos_ea_sm_imp_eor();
    // The sweep and the coexistence read do not wait for the servers; the missing one only decides
    // the state in which the replay ends.
    EXPECT_EQ(joined(), "sweep,coexist");
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_OUT_OF_SYNC);
}

TEST_F(SmTest, EndOfReplayAfterRestartRecreatesMapsOnceAndAppliesTargets)
{
    // A checkpoint adds the map recreation and the two table entries add apply and delete. Delete
    // has to come after apply, since it discards the targets that apply needs.
    checkpoint_exists = 1;
    fake_mark_n_sweep_entries = 2;
    qos_ea_set_state(QOS_EA_ST_IM_REPLAY);
    qos_ea_sm_imp_eor();
    EXPECT_EQ(joined(), "sweep,coexist,statid,msw_apply,msw_delete");
    EXPECT_EQ(statid_map_done, 1);
    calls.clear();
    qos_ea_set_state(QOS_EA_ST_OUT_OF_SYNC);
    // The later resync only synchronizes the hardware: statid_map_done is already 1 and the table
    // is gone, so neither step is repeated.
    qos_ea_sm_raise(QOS_EA_EV_PRM_UP);
    EXPECT_EQ(joined(), "sync_hw");
}

// The check sits in the setter itself, so no caller can force the in-sync state. A refused request
// leaves the previous state in place.
TEST_F(SmTest, InSyncIsRefusedUnlessAllServersAreUp)
{
    qos_ea_set_state(QOS_EA_ST_OUT_OF_SYNC);
    set_servers(1, 1, 0);
    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_OUT_OF_SYNC);
    set_servers(1, 1, 1);
    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_IN_SYNC);
}

// ---- Notifications ------------------------------------------------------------------------

TEST_F(SmTest, NotificationsSetFlagsAndRaiseTheirEvents)
{
    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    rvp_uidb_notif down = {4};
    qos_ea_uidb_notify(nullptr, &down);
    EXPECT_EQ(uidb_up, 0);
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_OUT_OF_SYNC);
    // Losing the resource manager clears its session handle along with prm_up. The event is
    // recorded even though the state is already out of sync.
    rvp_prm_notif prm_down = {0, 2};
    qos_ea_prm_notify(nullptr, &prm_down);
    EXPECT_EQ(prm_up, 0);
    EXPECT_EQ(prm_srh_hdl, nullptr);
    EXPECT_EQ(qos_ea_sm_get_event(), QOS_EA_EV_PRM_DOWN);
    // np_up alone comes back here. The other two servers are still down, so the state must stay
    // out of sync to the end of the test.
    rvp_prm_notif nps = {1, 3};
    np_up = 0;
    qos_ea_prm_notify(nullptr, &nps);
    EXPECT_EQ(np_up, 1);
    // Unknown values and null notifications must be dropped without a neighbour call or a state
    // change.
    rvp_prm_notif ignored = {0, 9};
    calls.clear();
    qos_ea_prm_notify(nullptr, &ignored);
    qos_ea_prm_notify(nullptr, nullptr);
    rvp_uidb_notif odd = {8};
    qos_ea_uidb_notify(nullptr, &odd);
    qos_ea_uidb_notify(nullptr, nullptr);
    EXPECT_EQ(joined(), "");
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_OUT_OF_SYNC);
}

// ---- Gates --------------------------------------------------------------------------------

struct gate_case {
    uint32_t cmd;
    uint32_t state;
    bool all_up;
    qos_rc rc;
    // Value expected through the output pointer. The test seeds it with -1, so an expected 0 also
    // proves that the gate wrote it.
    int32_t replay;
};

// Command 27 answers 2 when out of sync or with a server down because interface 0x100 has no
// record in the store. With a record, as in CapsRemoveOutOfSyncIsDeferredOnce, the out-of-sync
// answer is a deferral. Command 12 is refused even when in sync with all servers up.
const gate_case gate_cases[] = {
    {26, 2, true, 0, 0},           {26, 4, true, 0, 1},          {26, 4, false, 0, 1},
    {26, 2, false, 0x4fe10400, 0}, {26, 3, true, 0x4fe10400, 0}, {26, 1, true, 0x4fe10400, 0},
    {26, 0, true, 0x4fe10400, 0},  {26, 5, true, 11, 0},         {26, 6, true, 11, 0},
    {26, 7, false, 11, 0},         {28, 2, true, 0, 0},          {28, 4, true, 0, 1},
    {28, 5, true, 11, 0},          {28, 3, true, 0x4fe10400, 0}, {27, 2, true, 0, 0},
    {27, 5, true, 11, 0},          {27, 7, false, 11, 0},        {27, 1, true, 0x4fe10400, 0},
    {27, 4, true, 0x4fe10400, 0},  {27, 0, true, 0x4fe10400, 0}, {27, 3, true, 2, 0},
    {27, 2, false, 2, 0},          {27, 4, false, 2, 0},         {12, 2, true, 0x4fe10400, 0},
};

TEST_F(SmTest, CapsGateAnswersPerCommandAndState)
{
    for (const gate_case &g : gate_cases) {
        SCOPED_TRACE("cmd " + std::to_string(g.cmd) + " state " + std::to_string(g.state) +
                     (g.all_up ? " all up" : " not all up"));
        // All servers must be up while the state is set, or in sync would be refused. The flag is
        // dropped only afterwards, which gives the combination of in sync with a server down.
        set_servers(1, 1, 1);
        qos_ea_set_state(g.state);
        set_servers(1, g.all_up ? 1 : 0, 1);
        int32_t replay = -1;
        EXPECT_EQ(qos_ea_state_caps_handler(g.cmd, 0x100, 1, &replay, nullptr), g.rc);
        EXPECT_EQ(replay, g.replay);
        EXPECT_EQ(qos_ea_get_defer_list_size(), 0u);
    }
}

TEST_F(SmTest, ReadinessGateOnlyInSyncWithAllUp)
{
    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    EXPECT_EQ(qos_ea_state_is_ready(0x100, 0), 0u);
    for (uint32_t st : {0u, 1u, 3u, 4u, 5u, 6u, 7u}) {
        qos_ea_set_state(st);
        EXPECT_EQ(qos_ea_state_is_ready(0x100, 0), 0x4fe10400u) << st;
    }
    // The state alone is not enough: it still reads in sync after np_up is cleared directly, so
    // the gate has to check the flags itself.
    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    np_up = 0;
    EXPECT_EQ(qos_ea_state_is_ready(0x100, 0), 0x4fe10400u);
}

// A record in the store for the remove gate and the crash handler.
struct store_record {
    // The store keeps a pointer to this member, not a copy: the remove gate is given only the
    // handle, yet its flag shows up in rec. The object must therefore outlive every use of the
    // store entry.
    if_qos rec{};
    explicit store_record(uint32_t ifh, uint32_t ul_ifh = 0)
    {
        rec.ifh = ifh;
        rec.ul_ifh = ul_ifh;
        rec.dir = 1;
        rec.ul_id = QOS_UL_ID_PARENT;
        EXPECT_EQ(qos_util_insert_if_qos(&rec), 0u);
    }
    // Takes the entry out before rec goes away, so the store never points at a dead object.
    ~store_record() { qos_util_remove_if_qos(&rec); }
};

TEST_F(SmTest, CapsRemoveOutOfSyncIsDeferredOnce)
{
    store_record r(0x200);
    qos_ea_set_state(QOS_EA_ST_OUT_OF_SYNC);
    int32_t replay = -1;
    EXPECT_EQ(qos_ea_state_caps_handler(27, 0x200, 1, &replay, nullptr), QOS_EA_ERR_DEFERRED);
    EXPECT_EQ(qos_ea_get_defer_list_size(), 1u);
    EXPECT_TRUE(r.rec.flags & IF_QOS_FLAG_DELETE_DEFERRED);
    // A repeated removal gets the same answer but must not add a second entry for the interface.
    EXPECT_EQ(qos_ea_state_caps_handler(27, 0x200, 1, &replay, nullptr), QOS_EA_ERR_DEFERRED);
    EXPECT_EQ(qos_ea_get_defer_list_size(), 1u);
}

// ---- Crash handler ------------------------------------------------------------------------

struct crash_case {
    uint32_t action;
    qos_rc rc;
    // A bit mask of steps. In these rows 1, 7 and 8 lead to a deferral for a server-down code,
    // while 0x10 does not.
    uint32_t failed_steps;
    // Decides the outcome only for action 1 in these rows; with action 0 a record is deferred even
    // when this is 0.
    uint8_t pgm;
    int prm_after;
    int uidb_after;
    uint32_t deferred;
};

const crash_case crash_cases[] = {
    {0, 0x4fdf4400, 7, 0, 1, 0, 1}, // UIDB down clears only uidb_up
    {0, 0x4b2fb200, 8, 0, 0, 1, 1}, // PRM down clears only prm_up
    {0, 0x4b2fb400, 1, 0, 0, 1, 1},
    {0, 0x4b2fb200, 0x10, 0, 1, 1, 0}, // no hardware step failed
    {0, 0x4fe10400, 7, 0, 1, 1, 0},    // not a server-down code
    {0, 2, 8, 0xf, 1, 1, 0},
    {1, 0x4fdf4400, 8, 0, 1, 0, 0},   // nothing programmed: flag only
    {1, 0x4fdf4400, 8, 0x2, 1, 0, 1}, // programmed: deferred
};

TEST_F(SmTest, CrashHandlerPerResultCode)
{
    for (const crash_case &c : crash_cases) {
        SCOPED_TRACE("rc " + std::to_string(c.rc) + " steps " + std::to_string(c.failed_steps));
        // The handler clears these globals, so each row has to start again from all up.
        set_servers(1, 1, 1);
        // Drops the entry left by the previous row, whose record has already been destroyed.
        qos_ea_defer_init();
        store_record r(0x300, 0x301);
        r.rec.pgm = c.pgm;
        // Keeps the bundle parent rule out of these rows, since it defers a record whatever pgm
        // holds.
        r.rec.bndl = 0;
        qos_ea_state_crash_handler(c.action, c.rc, c.failed_steps, &r.rec, 0);
        EXPECT_EQ(prm_up, c.prm_after);
        EXPECT_EQ(uidb_up, c.uidb_after);
        EXPECT_EQ(qos_ea_get_defer_list_size(), c.deferred);
        EXPECT_EQ((r.rec.flags & IF_QOS_FLAG_DELETE_DEFERRED) != 0, c.deferred != 0);
    }
}

TEST_F(SmTest, CrashHandlerDefersABundleParentEvenUnprogrammed)
{
    // pgm stays 0 here, which for action 1 would normally only clear the server flag; being a
    // bundle's parent is what puts the record on the list.
    store_record r(0x400);
    r.rec.bndl = 1;
    r.rec.ul_id = QOS_UL_ID_PARENT;
    qos_ea_state_crash_handler(1, QOS_EA_ERR_PRM_DOWN_1, 7, &r.rec, 0);
    EXPECT_EQ(qos_ea_get_defer_list_size(), 1u);
    qos_ea_state_crash_handler(0, QOS_EA_ERR_PRM_DOWN_1, 7, nullptr, 0);
    EXPECT_EQ(prm_up, 0);
}

// ---- Stack trace --------------------------------------------------------------------------

TEST_F(SmTest, ResourceManagerNotificationsWalkTheStackOnlyWhenChkptPrints)
{
    // The walk is costly and pointless when nothing is printed, so both the notification and the
    // direct call must skip it while the category is off.
    debug_set_item("/debug/qos-ea/chkpt", false);
    backtrace_calls = 0;
    rvp_prm_notif ignored{7, 7};
    qos_ea_prm_notify(nullptr, &ignored);
    qos_ea_traceback();
    EXPECT_EQ(backtrace_calls, 0);
    EXPECT_EQ(count_lines("Traceback="), 0);

    debug_set_item("/debug/qos-ea/chkpt", true);
    qos_ea_traceback();
    EXPECT_EQ(backtrace_calls, 1);
    // 15 is the number of frames asked for, which the stub returns unchanged.
    EXPECT_EQ(count_lines("Frames 15 -Traceback= 0x00001000 0x00001001"), 1);
}

} // namespace
