// Policy translation: the services that the lifecycle calls at start-up.
//
// Keeps the catch-all police parameters, a process global written once at start-up and read
// afterwards only. Memory: nothing is allocated. Thread-safety: main thread only.
#pragma once

#include <cstdint>

// The catch-all police parameter record (type 1, CIR and PIR 100000000 kbps, bursts 12500000).
struct qos_ea_catchall_police_params {
    uint32_t type;
    uint32_t cir_kbps;
    uint32_t pir_kbps;
    uint32_t cbs_bytes;
    uint32_t pbs_bytes;
};

extern qos_ea_catchall_police_params qos_ea_catchall_police;

// ---- Start-up -----------------------------------------------------------------------------
// Clears and fills the catch-all police parameters; returns nothing and programs nothing.
void qos_ea_init_catchall_police_params();
