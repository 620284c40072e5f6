#include "agent/statistics/qos_ea_stats_fill.h"

void qos_ea_stats_collection_sfrag_referred(const if_qos *, bsdb_sfrag_elem *) {}
