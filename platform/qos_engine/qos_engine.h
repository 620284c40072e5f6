// Stand-in for the QoS engine capability library: every query of the engine's kind and limits
// (engine generation, LAG-id count, key-manager policy maps, card type) answered from the
// "engine" and "node" sections of card.json, plus what the statistics library uses:
// inter-packet-gap byte correction, the two rate intervals and the queue statistics-id lookup
// from a traffic-manager node handle.
//
// Keeps: the test settings (process-wide, changeable by tests and the control socket); a setting
// of the engine generation takes the place of card.json's. Node-handle layout of this stand-in:
// u32 queue index at byte 0, u32 flags at byte 4 (bit 0: the queue has no exceed counter).
// Queue-base entry: u32 first queue statistics id at byte 0.
// Queue q's ids: transmit = base + 8q, exceed = transmit + 1, drops = transmit + 2 + k.
// Thread-safety: settings are atomics; card queries read the runtime's cached document; lookups
// are pure.
#pragma once

#include <cstdint>

// ---- Engine kind and limits ---------------------------------------------------------------
// Returns the engine generation: the test setting when made, else "engine.type", else 1
// (2 and 3 change the statistics arithmetic).
int qos_ea_get_engine_type();
// Returns the number of LAG ids of the engine ("engine.num_lag_ids", default 1024); a LAG id is
// valid below it. Does not cache the answer.
uint32_t qos_ea_engine_get_num_lag_ids(void);
// Returns the engine's maximum number of key-manager policy maps
// ("engine.km_max_policy_maps", default 4096, at most 0xffff).
uint16_t qos_ea_engine_get_km_max_policy_map();
// Returns the card type of this line card ("node.card_type", default 0); stands in for the
// agent's card-type global. Does not check that the type is known.
uint32_t qos_ea_engine_card_type(void);

// ---- Statistics arithmetic ----------------------------------------------------------------
// Returns bytes corrected for the inter-packet gap: bytes + pkts x the configured gap (kind 0
// transmit, 1 exceed, 2 drop; egress 1 for egress), saturating.
uint64_t qos_ea_engine_adjust_IPG_bytes(uint64_t pkts, uint64_t bytes, int kind, int egress);
// Minimum rate interval and processing interval, ms.
uint32_t qos_ea_engine_get_rate_min_intv();
uint32_t qos_ea_engine_get_rate_processing_intv();
// Message form: transmit id, exceed id (0 none) and up to four drop ids; 0 or an error code.
int qos_engine_get_q_stats_ids_from_node_hdl(const void *qbase_entry, const void *node_handle,
                                             uint32_t *conform_id, uint32_t *exceed_id,
                                             uint32_t *drop_ids, int flags);
// Direct-call form: also the class's stats id; out: transmit id and the first drop id.
int qos_engine_get_q_stats_ids_from_node_hdl(const void *qbase_entry, const void *node_handle,
                                             uint32_t stats_id, uint32_t *conform_id,
                                             uint32_t *first_drop_id);

// ---- Settings (tests, control socket) -----------------------------------------------------
void qos_engine_set_type(int type);
// Drops the engine generation setting, so that card.json answers again.
void qos_engine_clear_type();
void qos_engine_set_ipg_bytes(uint32_t bytes_per_pkt);
void qos_engine_set_rate_intervals(uint32_t min_ms, uint32_t processing_ms);
// Writes a node handle of this stand-in's layout.
void qos_engine_make_node_handle(void *node_handle, uint32_t queue_index, bool has_exceed);
