/*
 * Answers process-manager calls from one mutex-guarded state per process and keeps a start record
 * per program on disk. The readiness, respawn-count and memory-limit calls count the start before
 * anything else, so whichever runs first writes the record; the restart-state calls do not.
 * Injected faults are tested after that counting, so a call that fails still counts the start. The
 * proc_state command counts nothing, and reports a respawn count of 0 until a counting call has
 * run.
 */
#include "platform/sysmgr/sysmgr.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ctl/ctl_server.h"
#include "platform/runtime/file_io.h"
#include "platform/runtime/runtime.h"

namespace
{

struct sysmgr_state {
    std::mutex mu;
    bool started = false;
    int respawn_count = 0;
    int ready_calls = 0;
    uint64_t rlimit_bytes = 0;
    int imdr_state = 0;
};

sysmgr_state &st()
{
    static sysmgr_state *s = new sysmgr_state; // read by the control command until exit
    return *s;
}

// Counts this start of the program in the runtime directory, once per process.
void count_start_locked(sysmgr_state &s)
{
    // Caller holds s.mu, so two threads making the first call cannot both count the start.
    if (s.started)
        return;
    // Set before the file work: a failed save is not retried by later calls in this process.
    s.started = true;
    std::string dir = plat::runtime_path("sysmgr");
    mkdir(dir.c_str(), 0755);
    std::string name = "sysmgr/" + plat_ctl_name();
    plat::json rec = plat::doc(name);
    // A stored count of 2 becomes 3 here, and respawn_count is then 2, since the first start is no
    // respawn.
    uint64_t starts = plat::json_u64(rec.value("starts", plat::json(0))) + 1;
    s.respawn_count = static_cast<int>(starts - 1);
    rec["starts"] = starts;
    rec["pid"] = getpid();
    // The count of starts is what the process manager tells; a start goes on without it.
    std::string error;
    if (!plat::doc_save_checked(name, rec, &error))
        std::fprintf(stderr, "sysmgr: the start is not counted: %s\n", error.c_str());
}

plat::json proc_state(const plat::json &)
{
    auto &s = st();
    std::lock_guard lk(s.mu);
    return {{"ok", true},
            {"ready", s.ready_calls > 0},
            {"ready_calls", s.ready_calls},
            {"respawn_count", s.respawn_count},
            {"rlimit_bytes", s.rlimit_bytes}};
}

// Present in every program that uses the process manager.
const bool proc_state_registered = (plat::ctl_register("proc_state", proc_state), true);

} // namespace

int sysmgr_proc_ready(void)
{
    auto &s = st();
    std::lock_guard lk(s.mu);
    count_start_locked(s);
    if (plat::fault_hit("sysmgr_proc_ready"))
        return SYSMGR_ERR_FAILED;
    s.ready_calls++;
    return 0;
}

int sysmgr_get_respawn_count(void)
{
    auto &s = st();
    std::lock_guard lk(s.mu);
    count_start_locked(s);
    if (plat::fault_hit("sysmgr_get_respawn_count"))
        return -1;
    return s.respawn_count;
}

int wd_set_rlimit(uint64_t limit_bytes)
{
    auto &s = st();
    std::lock_guard lk(s.mu);
    count_start_locked(s);
    if (plat::fault_hit("wd_set_rlimit"))
        return SYSMGR_ERR_FAILED;
    if (limit_bytes == 0)
        return EINVAL;
    // A refused or failed call returns earlier and leaves the previous limit recorded.
    s.rlimit_bytes = limit_bytes;
    return 0;
}

int sysmgr_get_imdr_state(int *state)
{
    if (!state)
        return EINVAL;
    auto &s = st();
    std::lock_guard lk(s.mu);
    if (plat::fault_hit("sysmgr_get_imdr_state"))
        return SYSMGR_ERR_FAILED;
    *state = s.imdr_state;
    return 0;
}

void plat::sysmgr_set_imdr_state(int state)
{
    auto &s = st();
    std::lock_guard lk(s.mu);
    s.imdr_state = state;
}
