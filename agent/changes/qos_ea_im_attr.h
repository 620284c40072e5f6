// Interface-attribute client of the agent: the bandwidth interest registered with the interface
// manager's attribute service (at start-up and again after a reconnection), and the record of
// an inconsistency a bandwidth, ANCP or broadband-parameter update leaves in an `if_qos`.
//
// Keeps `qos_im_attr_cb_handle` (its registration) and `qos_ea_attr_reregister_req` is the
// lifecycle's; the library handle is the stores' (port_bw.h). Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/stores/bng.h"
#include "common/errors.h"

struct if_qos;

// ---- Update causes -------------------------------------------------------------------------
constexpr uint32_t QOS_BW_CAUSE_ANCP = 0;        // ANCP rate or broadband parameters
constexpr uint32_t QOS_BW_CAUSE_INTF_BW = 1;     // interface bandwidth
constexpr uint32_t QOS_BW_CAUSE_PORT_SHAPER = 2; // port shaper
constexpr uint32_t QOS_BW_CAUSE_PWHE_MBR = 3;    // PWHE member bandwidth
constexpr uint32_t QOS_BW_CAUSE_BUNDLE_BW = 5;   // bundle bandwidth

// ---- Failed steps of an update --------------------------------------------------------------
constexpr uint32_t QOS_BW_STEP_RESOLVE = 0;
constexpr uint32_t QOS_BW_STEP_WALK = 1;
constexpr uint32_t QOS_BW_STEP_TM = 2;
constexpr uint32_t QOS_BW_STEP_HASH = 3;

// ---- `show_err_flag` bits ------------------------------------------------------------------
constexpr uint32_t SHOW_ERR_FAILURE_MASK = 0xfee3f00; // every failed-step bit
constexpr uint32_t SHOW_ERR_RESOLVE_MASK = 0x1020900; // the failed-resolution bits
constexpr uint32_t SHOW_ERR_NO_TOP_SHAPER = 0x10;
constexpr uint32_t SHOW_ERR_MULTI_TOP_CLASSES = 0x20;
constexpr uint32_t SHOW_ERR_ANCP_BELOW_SHAPER = 0x40;
constexpr uint32_t SHOW_ERR_ANCP_ABOVE_SPEED = 0x80;
constexpr uint32_t SHOW_ERR_MBR_ADD_FAILED = 0x4000; // set by the attach paths
constexpr uint32_t SHOW_ERR_PORT_SHAPER_ABOVE_SPEED = 0x10000;

// True when the record's saved attachment header names a subscriber interface (types 65, 66):
// its failures use the subscriber column whatever the cause.
bool qos_ea_is_subscriber_record(const if_qos *rec);

// The `show_err_flag` bit of a failed `step` of an update for `cause`, in the subscriber column
// when `subscriber` is set; 0 for a step above 3, or a cause above 5 on other interfaces.
uint32_t qos_ea_show_err_bit(uint32_t step, uint32_t cause, bool subscriber);
// Records `rc` in `show_err_rc` and ORs the bit of (step, cause, subscriber) into
// `show_err_flag` of `rec` and, when given, of `partner` (the shared instance's record).
// `params` are only printed.
void qos_ea_set_show_err_rc_and_flag(uint32_t step, uint32_t cause, uint32_t rc, if_qos *rec,
                                     if_qos *partner, uint32_t subscriber,
                                     const bng_params &params);
