// Process manager stand-in: readiness, respawn count and the watchdog's memory limit.
//
// Keeps: whether (and how often) this process reported ready, the memory limit it asked for,
// and, in "<runtime dir>/sysmgr/<program>.json", how many times the program has started in this
// runtime directory (a start is counted at the process's first call into this module). The
// control command "proc_state" shows it (docs/control-protocol.md). The limit is recorded, not
// enforced: the watchdog acts only when a process exceeds it, which nothing here simulates.
// Memory: nothing for the caller to free. Threads: all functions are thread-safe.
#pragma once

#include <cstdint>

// ---- Readiness ----------------------------------------------------------------------------
// Tells the process manager that the process is up; returns 0, or an error code (an injected
// fault) without recording readiness.
int sysmgr_proc_ready(void);
// Returns how many times the process manager has restarted the program in this runtime
// directory (0 on its first start), or -1 on failure.
int sysmgr_get_respawn_count(void);

// ---- Restart state ------------------------------------------------------------------------
// The process manager's restart state of the node (0 normal; other values while interfaces are
// being restored after a restart; 3 restore done). Answers 0 with it in *state, or
// SYSMGR_ERR_FAILED (an injected fault "sysmgr_get_imdr_state") or EINVAL for a null `state`.
int sysmgr_get_imdr_state(int *state);

// ---- Watchdog -----------------------------------------------------------------------------
// Sets the memory limit the watchdog holds the process to; returns 0, or EINVAL for a limit of
// 0, or an error code (an injected fault).
int wd_set_rlimit(uint64_t limit_bytes);

namespace plat
{
// Sets the restart state sysmgr_get_imdr_state() answers (tests); 0 by default.
void sysmgr_set_imdr_state(int state);
} // namespace plat

// Error code of an injected process-manager failure.
constexpr int SYSMGR_ERR_FAILED = 0x4a6b0200;
