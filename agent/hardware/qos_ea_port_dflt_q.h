// Port default queues: the four default queues (IF_DEFAULT, IF_PRIO_1, IF_PRIO_2, IF_PRIO_3) that
// every front port and satellite access port has per direction in the traffic manager, read once
// from the hardware abstraction wrapper into the port's record (`bsdb` default_queues).
//
// Keeps nothing of its own: the queues and the record's valid flag live in the port record
// (agent/stores/port_bw.h), which keeps them until the record goes. Request and response buffers
// are allocated per read and released before it returns. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "common/errors.h"

// Card types (card.json "node") whose ports have no ingress default queues in the hardware.
constexpr const char *QOS_NO_INGRESS_DFLT_Q_CARD_TYPES_KEY = "no_ingress_default_queue_card_types";

// Makes the default-queue block of the port of `ifh` (or, for a satellite interface, of its
// inter-chassis link `icl_ifh`) in direction `dir` valid, reading it from the hardware on first
// use. Returns 0 when the block is valid or the interface has no port default queues (virtual
// and PWHE kinds, a satellite over its own redundant ICL bundle); QOS_EA_ERR_INVALID for a
// direction above 1, a missing port record or a bad bulk status; QOS_EA_ERR_NOMEM; the failing
// query's or wrapper's code. A failure leaves the block not valid.
qos_rc qos_ea_get_port_default_queues(uint32_t ifh, uint32_t icl_ifh, uint32_t dir);
