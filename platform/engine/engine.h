// Engine limits and card identity of the stand-in platform: the number of LAG ids and the card
// type, answered from the "engine" and "node" sections of card.json. (The engine generation is
// answered by platform/qos_engine.)
//
// Memory: nothing is allocated. Thread-safety: every query may be called from any thread; each
// reads the runtime's cached document.
#pragma once

#include <cstdint>

// ---- Engine limits ------------------------------------------------------------------------
// Returns the number of LAG ids of the engine ("engine.num_lag_ids", default 1024); a LAG id is
// valid below it. Does not cache the answer.
uint32_t qos_ea_engine_get_num_lag_ids(void);

// ---- Card identity ------------------------------------------------------------------------
// Returns the card type of this line card ("node.card_type", default 0); stands in for the
// agent's card-type global. Does not check that the type is known.
uint32_t qos_ea_engine_card_type(void);
