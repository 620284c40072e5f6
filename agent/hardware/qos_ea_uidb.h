// Micro-IDB (UIDB) feature programming: the QoS features of an interface's UIDB entry per
// direction, which switch QoS on and tell the forwarding code under which QoS id and key format
// the interface is classified, and how sub-interfaces and subscribers inherit the policy of a
// port or a parent.
//
// One interface (qos_ea_uidb.cpp): enable, disable or re-point to the parent's aggregate policy,
// clear a main interface, re-point a PWHE sub-interface to its parent. In bulk
// (qos_ea_uidb_bulk.cpp): a port with all its sub-interfaces and their subscribers, and a
// subscriber parent with its subscribers, in batches of at most QOS_UIDB_BATCH_MAX interfaces.
//
// Every request goes out through the two retrying wrappers: while the resource manager answers
// a down code the request is sent again, up to QOS_UIDB_RETRIES times, QOS_UIDB_RETRY_MS apart
// (plat::sleep_ms, so tests replace the clock). The event loop is blocked meanwhile.
//
// `pgm` bit IF_QOS_PGM_UIDB of the port's, parent's or interface's `if_qos` says that its entry
// (and every inheriting entry) carries the policy; sub-interfaces and subscribers have no state
// here. Results: 0, or a platform or agent code; the UIDB client's 3 and 9 (and, where stated,
// 0x21200e00 not connected) are reported as QOS_EA_ERR_UIDB_DOWN, so that the caller can hand
// every down code to the crash handler.
//
// Each feature word lives at (interface, direction, NP, feature id). A clear writes 0 at the NP
// its set used (the QoS id always at the record's `chip`), so that a set's word does not stay
// behind at another NP. The clears of a main interface, of inheriting entries and of a subscriber
// parent leave the L2 VLAN-only key option (174) out, as the line card's sets define them: it
// means nothing while ENABLE is 0, and every later set writes it again.
//
// Memory: requests are allocated per call and freed before it returns; records are borrowed.
// Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "common/if_qos.h"
#include "platform/im/imc_attr.h"
#include "platform/uidb/uidb.h"
#include "platform/uidb/uidb_feature.h"

struct qos_ea_caps_tgt_info;

// Feature ids (QOS_UIDB_FEATURE_*), the NP value for the whole interface (RVP_UIDB_NP_ALL) and
// the request records are the UIDB client's (platform/uidb/uidb_feature.h).

constexpr uint32_t QOS_UIDB_ONE_ENTRIES = 10;          // enable and disable of one interface
constexpr uint32_t QOS_UIDB_INT_CLEAR_ENTRIES = 9;     // clearing a main interface (no 174)
constexpr uint32_t QOS_UIDB_INHERIT_ENTRIES = 10;      // `uidb_inherit_set`
constexpr uint32_t QOS_UIDB_CLEAR_ENTRIES = 9;         // `uidb_clear_set` (no 174)
constexpr uint32_t QOS_UIDB_PARENT_SET_ENTRIES = 11;   // a subscriber parent's own set
constexpr uint32_t QOS_UIDB_PARENT_CLEAR_ENTRIES = 10; // its clear (no 174)
constexpr uint32_t QOS_UIDB_BATCH_MAX = RVP_UIDB_BATCH_MAX_IFS; // interfaces per batch
constexpr uint32_t QOS_UIDB_RETRIES = 5;
constexpr uint32_t QOS_UIDB_RETRY_MS = 1000;

// The UIDB client's own "server gone" results and the platform's "not connected".
constexpr uint32_t QOS_UIDB_RC_SERVER_GONE_A = 3;
constexpr uint32_t QOS_UIDB_RC_SERVER_GONE_B = 9;
constexpr uint32_t PLATFORM_ERR_NOT_CONNECTED = 0x21200e00;

// ---- Sending ------------------------------------------------------------------------------
// Send `req` once, then again while the answer is a down code (0x4b2fb200, 0x4b2fb400,
// 0x4fdf4400), at most QOS_UIDB_RETRIES more times, sleeping QOS_UIDB_RETRY_MS before each;
// return the last answer (a down code after the last retry). Do not map codes.
qos_rc qos_ea_uidb_set_feature(rvp_uidb_conn_t *hdl, uidb_feature_req *req);
qos_rc qos_ea_uidb_set_feature_batch(rvp_uidb_conn_t *hdl, uidb_feature_batch *req);

// ---- One interface ------------------------------------------------------------------------
// Enable QoS in the entry of `q` (format, id, enable 1, inheritance 0, UIDB index and aggregate
// flag, present group, key options); on egress a subscriber parent's aggregate policy is used
// instead of the interface's own index. Sets `pgm` bit 0x8 on success. A failed parent lookup
// sends nothing and returns its code.
qos_rc qos_ea_program_uidb_add(if_qos *q);
// Disable QoS in the entry of `q`, or re-point it to a subscriber parent's aggregate policy;
// 0 without a request when `pgm` bit 0x8 is clear. Success clears the bit and checkpoints `q`
// (the checkpoint's code is returned). A failed parent lookup sends nothing.
qos_rc qos_ea_program_uidb_remove(if_qos *q);
// Clear the QoS features of a main interface's own entry (9 features, all 0, no 174). Does not
// change `pgm`.
qos_rc qos_ea_uidb_int_remove(if_qos *q);
// Look up the parent of `q` (the attachment header's parent handle, same direction): a
// subscriber parent gives *is_agg 1 with its UIDB index and QoS id, anything else *is_agg 0.
// Returns 0, or QOS_EA_ERR_INVALID when the lookup fails (outputs then untouched).
qos_rc qos_ea_aggregate_policy(const if_qos *q, uint32_t *is_agg, uint16_t *uidb_index,
                               uint16_t *qos_id);
// Re-point PWHE sub-interface `sub_ifh` to the policy of its PWHE main interface `parent`, once
// per pin-down member of `tgt` (one batch), with the values of `parent`'s record for that member
// (its qos id on its NP), or `parent`'s own without one. Sets the parent's `pgm` bit 0x8 on
// success.
qos_rc qos_ea_uidb_set_one_pwhe_subif(uint32_t sub_ifh, if_qos *parent,
                                      const qos_ea_caps_tgt_info *tgt);
// Returns bit 3 of `intf_flags` (output statistics) of `q`, 0 for NULL.
uint32_t qos_ea_if_qos_test_flag3(const if_qos *q);

// ---- Bulk: a port, its sub-interfaces and their subscribers ---------------------------------
// Program the port's own entry (inheritance 1), then every sub-interface the port-mapping
// library lists and the subscribers under each. On any failure after the own entry everything
// is cleared again (and `pgm` bit 0x8 is clear) before the code is returned.
qos_rc qos_ea_program_uidb_add_bulk(if_qos *port);
// Clear the port's own entry and every inheriting entry; 0 at once when `pgm` bit 0x8 is clear.
// Goes on past failed batches and subscriber steps (searches included); returns the first
// failure that stops it (listing, own entry), else the last failed batch or subscriber step. The
// bit is cleared only when all went well.
qos_rc qos_ea_program_uidb_remove_bulk(if_qos *port);
// The subscribers under sub-interface `sub_ifh` of `port`, with the port's policy; *count gets
// the number of subscribers found. A failed search, a failed entry of it or a failed batch is
// returned. Neither undoes nor changes the port's `pgm`: the port forms,
// their only callers, settle the whole port.
qos_rc qos_ea_program_uidb_add_bulk_subscriber_port(uint32_t sub_ifh, if_qos *port,
                                                    uint32_t *count);
qos_rc qos_ea_program_uidb_remove_bulk_subscriber_port(uint32_t sub_ifh, if_qos *port,
                                                       uint32_t *count);

// ---- Bulk: a subscriber parent and its subscribers ------------------------------------------
// Program the parent's own entry (11 features) and, for an egress subscriber parent, every
// subscriber the interface manager lists. Any failure after the own entry clears the parent and
// its subscribers again before the code is returned.
qos_rc qos_ea_program_uidb_add_bulk_subscriber(if_qos *parent);
// Clear the parent's own entry and its subscribers' entries. A failed search (or a failed entry
// of it) or subscriber batch is returned with the bit still set.
qos_rc qos_ea_program_uidb_remove_bulk_subscriber(if_qos *parent);

// Program (`uidb_inherit_set`) or clear (`uidb_clear_set`) the entries of `n` subscriber
// handles with the values of `parent`, in slices of QOS_UIDB_BATCH_MAX. A failed set clears the
// parent and its subscribers and stops; a failed clear goes on and returns the last failure.
qos_rc qos_ea_uidb_set_all_subscribers(uint32_t n, const imc_attr_found *subs, if_qos *parent);
qos_rc qos_ea_uidb_remove_all_subscribers(uint32_t n, const imc_attr_found *subs, if_qos *parent);

// ---- Interface-manager subscriber search ----------------------------------------------------
// One attribute search on the agent's interface-manager connection for the `count` entries of
// `queries`; *answer gets one result per entry, released by the caller with
// imc_attr_find_results_free(*answer, count). Returns 0, QOS_EA_ERR_INVALID for a count of 0 or
// a missing argument, or the search's code.
qos_rc qos_ea_im_find_all_subscribers(int32_t count, const imc_attr_query *queries,
                                      imc_attr_find_result **answer);
