// Slow faults: a platform call that a driver may slow asks plat::fault_hit about the fault named
// after it with "_slow" added, first, and, hit, calls fault_slow_wait(): the call then answers
// FAULT_SLOW_MS of the wall clock late, as a loaded service would, so that a test can look at the
// program while the work the call is part of runs. Set them as any fault ("fault" command,
// KORV_FAULTS). The calls that take one: chkpt_register (each entry of a checkpoint table's log
// read when it is registered), chkpt_iterate_next (a checkpoint table read record by record at a
// restart), tsr_hal_wrapper_get_all_qos_ifh (the traffic manager's listing a restart reconciles)
// and qos_client_process_init_data (each record's policy download of an attachment batch).
#pragma once

#include <cstdint>

namespace plat
{

constexpr uint64_t FAULT_SLOW_MS = 500;
// Sleeps FAULT_SLOW_MS on the wall clock (also under the fake clock: the program is slow, not
// its time).
void fault_slow_wait();

} // namespace plat
