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

// ---- Watchdog -----------------------------------------------------------------------------
// Sets the memory limit the watchdog holds the process to; returns 0, or EINVAL for a limit of
// 0, or an error code (an injected fault).
int wd_set_rlimit(uint64_t limit_bytes);

// Error code of an injected process-manager failure.
constexpr int SYSMGR_ERR_FAILED = 0x4a6b0200;
