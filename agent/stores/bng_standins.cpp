// Stand-in for the engine setting of hardware programming that the platform's traffic-manager
// layer does not report yet. It is weak: the real definition, once linked, takes its place
// (docs/stand-ins.md).
#include "agent/core/qos_ea_hal_mode.h"

__attribute__((weak)) uint32_t hal_mode_l4_shaping_enabled = 0;
