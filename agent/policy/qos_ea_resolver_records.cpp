// The resolver's process-wide records.
#include "agent/policy/qos_ea_resolver.h"

per_class_rate per_class_rates[QOS_PER_CLASS_RATES];
uint32_t is_wred_configured;
uint32_t is_prio_greater_than_2;
