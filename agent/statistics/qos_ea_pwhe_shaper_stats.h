// Counter clears of a PWHE aggregate shaper (agent/stores/pwhe_agg_shaper.h) together with the
// non-queuing sub-interfaces on its member, whose traffic it counts. Keeps nothing.
// Thread-safety: main thread only.
#pragma once

#include "common/errors.h"

struct if_qos;

// Clears the counters of a shaper and of the non-queuing sub-interfaces on its member; once they
// are cleared, the backups of every sub-interface on the member go with them.
qos_rc qos_ea_clear_pwhe_agg_shaper_stats(if_qos *ifq);
