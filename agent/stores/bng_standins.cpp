// Stand-ins for the engine settings of hardware programming, whose subsystem is not built yet.
// They are weak: the real definitions, once linked, take their place.
#include "agent/core/qos_ea_hal_mode.h"

#define KORV_STANDIN __attribute__((weak))

KORV_STANDIN uint32_t hal_mode_l4_shaping_enabled = 0;
