// Counter clearing: clear items of one interface and of every interface, in hardware or through
// per-class backup counters (checkpointed, restored after a restart), the removal of an
// interface's backups after a failed clear, and the fabric-QoS call-backs.
//
// Keeps nothing of its own: backups hang from their class (common/class_info.h) and live in
// checkpoint table 10. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "common/im_msg.h"

struct if_qos;
struct stats_req;
struct qos_ea_chkpt_class_bkup_rec;

// Clears one interface's counters (handle and request select it; with `rec`, that record is
// the interface). 0; QOS_EA_ERR_STATS for a bad direction or an unknown interface; the failure
// of a lookup, a counter read or the backup walk. Failed hardware clears are logged only.
qos_rc qos_ea_clear_if_stats(uint32_t ifh, if_qos *rec, const stats_req *req, const char *spi_name);
// 1 when the record's counters are cleared in hardware (it defines or refers to a service
// fragment), else 0 (backups); 0 for null.
int qos_ea_allow_hw_clear_counter(const if_qos *rec);
// Removes the backups of every class of the interface after a failed clear: each pointer is
// nulled as its memory is freed, also when a checkpoint delete fails. 0; 0x4fe10400 for an
// unknown interface; the first failed checkpoint delete otherwise.
qos_rc qos_ea_clean_up_bkup_ctr(uint64_t qos_ifh, qos_rc failure);
// Frees the backups of every class of `rec` and deletes their checkpoint records, as the clean-up
// does but without reporting a failed clear: for counters a clear in hardware zeroed, whose counts
// since the clear are their counts from then on. 0, or the first failed checkpoint delete.
qos_rc qos_ea_drop_bkup_ctr(if_qos *rec);

// Clear item (kind 1): clears and sends its own one-item reply.
void qos_ea_clear_item(const im_caps_record *item, uint32_t cb_handle);
// Clear-all item (kind 5): replies 0 first, then clears every interface.
void qos_ea_clear_all_items(const im_caps_record *item, uint32_t cb_handle);

// Rebuilds a class's backup from its checkpoint record after a restart; 0, or 0x4fe10400 when
// the interface or class is not known (the record is left for the sweep).
qos_rc qos_ea_replay_class_bkup(const qos_ea_chkpt_class_bkup_rec *rec, uint64_t recid);
