/*
 * Fills the agent's table of debug event slots, registers it with the event manager and answers
 * whether a slot is switched on. Initialisation lets the key manager set up its events first when
 * it is linked, then names a slot for each category in the list, then registers the whole table. A
 * skipped key manager is only noted at that point; a separate call reports it, so that call has to
 * come after initialisation.
 */
#include "agent/lifecycle/qos_ea_debug.h"

#include "agent/lifecycle/qos_ea_trace.h"

debug_event_t qos_ea_event_type[QOS_EA_DBG_SLOTS];
int32_t qos_ea_km_debug_skipped;

namespace
{
constexpr uint32_t TP_KM_DEBUG_SKIPPED = 0x130001;
}

// Registration order; note 30, 28, 27, 29 and 36, 34 near the end.
const qos_ea_debug_category qos_ea_debug_categories[QOS_EA_DBG_REGISTERED] = {
    {QOS_EA_DBG_HAL, "hal"},
    {QOS_EA_DBG_RESULTS, "results"},
    {QOS_EA_DBG_POLICE, "police"},
    {QOS_EA_DBG_PWKR, "pwkr"},
    {QOS_EA_DBG_PACTION, "paction"},
    {QOS_EA_DBG_CMAP, "cmap"},
    {QOS_EA_DBG_UIDB, "uidb"},
    {QOS_EA_DBG_CAPS, "caps"},
    {QOS_EA_DBG_STATS, "stats"},
    {QOS_EA_DBG_EDM, "edm"},
    {QOS_EA_DBG_EVENTS, "events"},
    {QOS_EA_DBG_MISC, "misc"},
    {QOS_EA_DBG_TRACE, "trace"},
    {QOS_EA_DBG_IIR, "iir"},
    {QOS_EA_DBG_HASH_PGM, "hash-pgm"},
    {QOS_EA_DBG_CHKPT, "chkpt"},
    {QOS_EA_DBG_WRED_TBL_PGM, "wred/tbl_pgm"},
    {QOS_EA_DBG_WRED_INFO, "wred/info"},
    {QOS_EA_DBG_WRED_TRACE, "wred/trace"},
    {QOS_EA_DBG_SPI, "spi"},
    {QOS_EA_DBG_POLICY_MOD, "policy-mod"},
    {QOS_EA_DBG_ANCP, "ancp"},
    {QOS_EA_DBG_ERROR, "error"},
    {QOS_EA_DBG_RATE_TRACE, "rate/trace"},
    {QOS_EA_DBG_RATE_INFO, "rate/info"},
    {QOS_EA_DBG_RATE_ERROR, "rate/error"},
    {QOS_EA_DBG_BNG, "bng"},
    {QOS_EA_DBG_L2_OVHD, "l2-ovhd"},
    {QOS_EA_DBG_INHERITANCE, "inheritance"},
    {QOS_EA_DBG_PWHE, "pwhe"},
    {QOS_EA_DBG_RESOLVER_RESULTS, "resolverresults"},
};

// The range is checked before the slot's address is formed, so a bad slot number cannot touch
// memory outside the table.
qos_rc qos_ea_debug_init_event(int slot, const char *name)
{
    if (slot < 0 || slot >= QOS_EA_DBG_SLOTS)
        return QOS_EA_ERR_INVALID;
    return qos_rc(debug_init_event(&qos_ea_event_type[slot], qos_ea_event_type, slot, 7, name, 1));
}

uint32_t qos_ea_debug_init(event_mgr *evm)
{
    // km_debug_init is tested as an address: it is null when no definition is linked, and calling
    // it then would crash.
    qos_ea_km_debug_skipped = km_debug_init ? 0 : 1;
    if (km_debug_init)
        km_debug_init(qos_ea_event_type);
    // The first failure ends the loop and returns, leaving earlier slots initialised and the table
    // unregistered.
    for (const qos_ea_debug_category &c : qos_ea_debug_categories) {
        qos_rc rc = qos_ea_debug_init_event(c.slot, c.name);
        if (rc != QOS_EA_OK)
            return rc;
    }
    return uint32_t(debug_register(QOS_EA_DEBUG_PATH, qos_ea_event_type, evm, 0, 0, 0, 0));
}

// Does nothing when the key manager was linked, or when initialisation has not run, since the flag
// starts at 0.
void qos_ea_debug_report_skipped()
{
    if (!qos_ea_km_debug_skipped)
        return;
    qos_ea_trace(qos_ea_ltrace_w_ctx, TP_KM_DEBUG_SKIPPED, "km_debug_init");
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - km_debug_init not linked: key-manager debug registration skipped\n");
}

bool qos_ea_debug_on(int slot)
{
    // The bounds are tested before the index is used; an unknown slot simply reads as off.
    return slot >= 0 && slot < QOS_EA_DBG_SLOTS && qos_ea_event_type[slot].enabled != 0;
}
