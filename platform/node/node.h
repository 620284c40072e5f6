// Node queries: the identity of this line card, answered from the "node" section of the line
// card's description (card.json, docs/runtime-directory.md).
//
// Keeps nothing: every call reads the (cached) document. Memory: out-parameters are the
// caller's; names are copied bounded and always terminated. Threads: thread-safe.
#pragma once

#include <cstdint>

// ---- Card ---------------------------------------------------------------------------------
// Returns this card's type ("card_type"), or -1 when the description has none.
int32_t platform_get_my_card_type(void);
// Returns non-zero when `card_type` is one of the description's "brandock_card_types".
int tsr_card_is_brandock(int32_t card_type);
// Returns non-zero when `card_type` is listed in the description's array `key` (for example
// "np_count_doubled_card_types"); 0 when the array is missing or the type negative.
int platform_card_type_listed(const char *key, int32_t card_type);
// Returns non-zero when this node is a route processor ("is_rp").
int platform_am_i_rp(void);

// ---- Node identity ------------------------------------------------------------------------
// Stores the node id ("node_id") in `node_id`; returns 0, EINVAL for a NULL pointer, ENOENT when
// the description has none.
int platform_get_my_nodeid(uint32_t *node_id);
// Copies the node name ("name") into `name` (at most `size_bytes` - 1 characters, terminated);
// returns 0, EINVAL for a NULL or empty buffer, ENOENT when the description has none.
int platform_get_node_name(char *name, uint32_t size_bytes);
