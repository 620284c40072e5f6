// Policy translation: the services that the lifecycle calls at start-up.
//
// Keeps the catch-all police parameters, a process global written once at start-up and read
// afterwards only. Memory: nothing is allocated. Thread-safety: main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// The traffic-manager policer record (32 bytes), as a class's tm_class_config carries it.
struct police_params {
    uint8_t color_aware;       // 1 colour-aware policer
    uint8_t coupled;           // 1 member of a coupled pair
    uint8_t parent_ehip;       // coupled child: the parent's ehip_policer
    uint8_t max_tx_rate_valid; // coupled child: the class's max_tx_rate_valid
    uint32_t pps;              // 1 rates in packets per second
    uint32_t word_8;
    uint32_t tb_algo; // token-bucket algorithm 1 to 5
    uint32_t cir_kbps;
    uint32_t bc_bytes;
    uint32_t pir_kbps;
    uint32_t be_bytes;
};
#pragma pack(pop)
static_assert(sizeof(police_params) == 32);
static_assert(offsetof(police_params, tb_algo) == 12);
static_assert(offsetof(police_params, be_bytes) == 28);

// The catch-all policer (tb_algo 1, CIR and PIR 100000000 kbps, bursts 12500000 bytes).
extern police_params catchall_police_params;

// ---- Start-up -----------------------------------------------------------------------------
// Clears and fills the catch-all police parameters; returns nothing and programs nothing.
void qos_ea_init_catchall_police_params();
