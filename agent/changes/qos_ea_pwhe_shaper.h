// PWHE aggregate shapers in the traffic manager (engine operations 17 add, 18 modify, 19 remove):
// a pin-down member's dummy shaper while queuing sub-interfaces need one, the main interface's
// aggregate-shaper policy programmed as the member's shaper above the sub-interfaces (re-resolved
// at its rate), and the release of a member's use with its dummy shaper. Each shaper comes with
// its table record and checkpoint record (agent/stores/pwhe_agg_shaper.h) and its statistics-id
// map. The traffic manager hands the actions on aggregate-shaper member records here
// (qos_ea_tm_set_agg_shaper_mbr_op, installed at start-up).
//
// A failure undoes what the failing call created: a shaper added by operation 17 is removed
// again (operation 19) when a later step of the same call fails, and its info, table record and
// checkpoint record go with it. A failure of a re-programming (operation 18) keeps the shaper as
// the hardware now holds it and returns the code.
//
// Memory: an info belongs to its member; a member created here belongs to its entry's slot.
// Its resolutions are its own, dropped on return. Thread-safety: none; main thread only.
#pragma once

#include <cstdint>

#include "agent/stores/pwhe_db.h"
#include "common/errors.h"

class qos_ea_resolution;

// For a queuing sub-interface member record in coexistence value 2, creates the member's dummy
// shaper at the record's `intf_kbps_configured` unless the member has a shaper. 0 or a code;
// nothing stays behind on failure.
qos_rc qos_ea_check_n_create_dummy_pwhe_agg_shaper(pwhe_db_t *db, if_qos *ifq);
// Re-programs the dummy shaper of the member `mbr_ifh` at `bw_kbps` (operation 18), the member's
// new rate; 0 when the member has none (or a real one). A hardware failure is returned.
qos_rc qos_ea_modify_bw_pwhe_dummy_agg_shaper(pwhe_db_t *db, uint32_t mbr_ifh, uint32_t bw_kbps);
// Removes a member's dummy shaper from the hardware, the table and the checkpoint; 0 when the
// member has none (or a real one). A hardware failure keeps the info and is returned.
qos_rc qos_ea_remove_dummy_pwhe_agg_shaper(pin_down_mbr *mbr, pwhe_db_t *db);
// The aggregate-shaper member record of a PWHE main interface: programs its policy as the
// member's shaper (operation 17, or 18 over an existing dummy or shaper) after verifying the
// sub-interfaces on that member at the shaper's rate. The excess-ratio flag comes from the top
// class of `res`, the record's resolution (null: no bandwidth-remaining share). 0 or a code.
qos_rc qos_ea_add_pwhe_agg_shaper_mbr(if_qos *ifq, const qos_ea_resolution *res);
// Re-programs the member's shaper at the record's `intf_kbps_configured` (operation 18); 0 when
// the record is not programmed.
qos_rc qos_ea_modify_bw_pwhe_agg_shaper_mbr(if_qos *ifq);
// Removes the policy from the member's shaper: back to a dummy (operation 18) while counted
// queuing sub-interfaces remain, else removed (operation 19); the sub-interfaces are updated to
// the record's programmed bandwidth. 0 when the record is not programmed.
qos_rc qos_ea_remove_pwhe_agg_shaper_mbr(if_qos *ifq);
// The traffic manager's action (QOS_EA_TM_ADD, _REMOVE, else modify) on an aggregate-shaper
// member record: one of the three above; `res` is an add's resolution.
qos_rc qos_ea_pwhe_agg_shaper_mbr_action(uint32_t action, if_qos *ifq,
                                         const qos_ea_resolution *res);
// Drops an interface's use of slot `slot`; when no counted queuing user is left the member's
// dummy shaper goes (its failure is returned before anything else is freed); the last use frees
// the member and takes it out of its `bsdb` (deleting an emptied `bsdb`).
qos_rc qos_ea_remove_pwhe_pindown(uint32_t mbr_ifh, uint32_t counted, uint32_t queuing,
                                  uint32_t bsdb_ifh, uint32_t bsdb_type, uint32_t dir,
                                  bitlist *pindown_bitlist, uint16_t slot, pwhe_db_t *db);
