// Hooks from the stores up to the subsystems above them.
#include "agent/stores/store_hooks.h"

#include "agent/stores/bng.h"

namespace
{

// The arguments are ignored, so after a refusal ctx and mpi still hold whatever the caller put
// there.
uint32_t refuse_verify(void *, qos_ea_verify_ctx *, uint32_t, qos_target *, uint32_t, uint32_t,
                       uint32_t, multi_policy_info *)
{
    return QOS_EA_ERR_INVALID;
}
uint32_t refuse_resolve(void *, uint32_t, rate_param, rate_param, uint32_t, uint32_t, uint8_t **,
                        uint32_t, resolver_policy_info *, qos_port_shaper_pair *, rate_param,
                        rate_param, rate_param, rate_param)
{
    return QOS_EA_ERR_INVALID;
}
// Zero records, as many as the resolver keeps, without naming its layout.
alignas(8) unsigned char zero_rates[1 << 16];
const per_class_rate *no_rates()
{
    // The cast works on raw bytes, so a reader must stay within the 65,536 bytes of the array.
    return reinterpret_cast<const per_class_rate *>(zero_rates);
}
// Until the resolver's slot is installed a resolution is refused, so this one stays empty.
uint8_t *no_slot;
uint8_t **own_slot()
{
    // Callers get the address of the pointer, not its value, so they can clear the slot before
    // resolving even while nothing is installed.
    return &no_slot;
}
qos_rc refuse_update_bw(if_qos *, uint32_t *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                        uint32_t, bng_params)
{
    return QOS_EA_ERR_INVALID;
}
qos_rc refuse_bundle_bw(uint32_t, uint32_t)
{
    return QOS_EA_ERR_INVALID;
}
// With no return value it cannot report a refusal; the class record simply stays as the caller
// left it.
void no_populate(class_info *, const tm_class_result *, uint32_t) {}
qos_rc refuse_create_map(const pwhe_agg_shaper_info *, uint32_t)
{
    return QOS_EA_ERR_INVALID;
}
qos_rc refuse_delete_map(const pwhe_agg_shaper_info *)
{
    return QOS_EA_ERR_INVALID;
}
qos_rc refuse_clear(const if_qos *)
{
    return QOS_EA_ERR_INVALID;
}
qos_rc refuse_bulk_clear(const void *)
{
    return QOS_EA_ERR_INVALID;
}

// Entries are matched to the struct's fields by position, so keep the header's order; a field
// appended there without a function here would be null and crash when called.
constexpr qos_ea_store_hooks refusing = {refuse_verify, refuse_resolve,    no_rates,
                                         own_slot,      refuse_update_bw,  refuse_bundle_bw,
                                         no_populate,   refuse_create_map, refuse_delete_map,
                                         refuse_clear,  refuse_bulk_clear};
// Initialised from a constant, so the table already refuses during static initialisation, before
// main runs.
qos_ea_store_hooks hooks = refusing;

} // namespace

void qos_ea_store_set_hooks(const qos_ea_store_hooks *h)
{
    // The whole table is copied, so the caller's may go away afterwards; null entries are not
    // filled in from the refusing table.
    hooks = h ? *h : refusing;
}

const qos_ea_store_hooks &qos_ea_store_hook()
{
    // This refers to the live table, so a kept reference sees later installs, whereas a copy would
    // not.
    return hooks;
}
