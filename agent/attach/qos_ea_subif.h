// Caps add of a sub-interface (of a physical port, or a satellite access sub-interface) and of a
// broadband subscriber whose parent is a physical main or sub-interface; and the caps add of a
// satellite sub-interface whose inter-chassis link (ICL) is a redundant bundle, programmed once
// per ICL member port.
//
// Keeps nothing of its own: the records made here belong to the stores once inserted (the
// if_qos store, the port record's interface table, a parent's subscriber table, the shared
// instance). Memory: the request's header, line, caps record and members belong to the caller for
// the duration of the call; the record's classes are laid out in a list the add keeps in its own
// state, on its stack, until it returns. Thread-safety: main thread only (uses the resolver's
// process-wide scratch records).
#pragma once

#include <cstdint>

#include "agent/changes/qos_ea_attach_req.h"
#include "common/errors.h"

struct if_qos;
struct qos_ea_init_data_hdr;
struct qos_target;
struct subscriber_info;
struct im_caps_record;
struct multi_policy_info;
struct spi_info;
struct ifh_sat_port_info;

// ---- Sub-interface or subscriber ------------------------------------------------------------
// Attaches the downloaded `r.policy_handle` to the sub-interface (`r.is_subif` 1, `r.sub` null)
// or subscriber (`r.is_subif` 0, `r.sub` given) `r.ifh` in `r.dir`. `r.intf_kbps` is the
// reference bandwidth the caller worked out. Returns 0 when the policy is attached, and also when
// the add ends on purpose without programming (a pending second policy, a record left to
// mark-and-sweep). Otherwise the failing step's code, with nothing of this call left in the
// stores, the checkpoints or the hardware (a record whose cleanup the crash handling deferred is
// released when the server is back). `r.existing` and `r.replay` 1 re-program a record restored
// at restart. A satellite sub-interface over a redundant ICL bundle goes whole to
// caps_add_sat_sub_int_for_red_icl() (outside replay, with `r.im` or else `r.members`) or to the
// bundle replay.
qos_rc caps_add_subint(const qos_ea_attach_req &r);

// ---- Satellite sub-interface over a redundant ICL bundle ------------------------------------
// Enters the sub-interface in the bundle-kind port record of its ICL (creating it, with the
// member slots from `r.im` or else from `r.members`), creates its owner record (no programming
// of its own), binds a shared instance when the header names one and programs the policy on
// every ICL member port. Returns 0 when every member was programmed (or the sub-interface was in
// the port record already), else the failing step's code with this call's work taken back.
// `r.spi_rec` is the caller's binding record, filled here; `r.port_info` the sub-interface's
// satellite port over the ICL; `r.existing` and `r.replay` are not read.
qos_rc caps_add_sat_sub_int_for_red_icl(const qos_ea_attach_req &r);
