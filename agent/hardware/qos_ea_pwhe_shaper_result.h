// The results of PWHE aggregate shapers: the traffic manager's answer to an operation 17 or 18
// copied into the member's shaper info (agent/stores/pwhe_agg_shaper.h) and, with a record, into
// the record's top class; and the read-back of a shaper's results (operation 20) after a restart.
// Keeps nothing. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/stores/pwhe_agg_shaper.h"
#include "common/errors.h"

// Copies a response's results into the member's info (and on operation 17 the handle block,
// and the record's `qos_ifh` and `port` when a record is given); with a record, populates its
// top class from the shaper's result and checkpoints the record. 0, 0x4fe10400 (no member or
// info, or the record has no top class) or the save's code.
qos_rc qos_ea_update_agg_shaper_info(if_qos *ifq, pin_down_mbr *mbr,
                                     const agg_shaper_response *resp, uint32_t op);
// Reads a shaper's results back from the hardware into its info (operation 20).
qos_rc qos_ea_pwhe_get_agg_shaper_result(pwhe_db_t *db, pin_down_mbr *mbr);
