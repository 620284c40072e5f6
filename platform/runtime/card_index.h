// What the card's handle index (card_index.cpp) holds, for measures of the agent's memory, and
// its release when idle.
#pragma once

#include <cstddef>

namespace plat
{

// Bytes the card's handle index holds (its sorted handles and parsed interfaces; built by the
// first query after the card changes, kept with the card). The card and its index stand in for
// the interface data other processes serve in production: a measure of the agent's own memory
// leaves them out.
size_t card_index_bytes();
// Drops the index (the next query builds it again from the card), for a program that will ask
// nothing for a while: an agent idle with nothing attached. A build takes 1.5 ms at 4,000
// interfaces, 29 ms at 24,000 (bench/platform BM_CardIndexRebuild).
void card_index_release();

} // namespace plat
