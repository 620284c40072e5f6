// What the card's handle index (card_index.cpp) holds, for measures of the agent's memory.
#pragma once

#include <cstddef>

namespace plat
{

// Bytes the card's handle index holds (its sorted handles and parsed interfaces; built by the
// first query after the card changes, kept with the card). The card and its index stand in for
// the interface data other processes serve in production: a measure of the agent's own memory
// leaves them out.
size_t card_index_bytes();

} // namespace plat
