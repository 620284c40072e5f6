/*
 * Holds the agent's debug event array and registers its categories with the platform's debug
 * facility. The table drives a loop that sets up one slot per row, and only after every row has
 * succeeded is the whole array bound under its path.
 */
#include "agent/core/qos_ea_log.h"

#include "platform/km/km.h"

debug_event_t qos_ea_event_type[QOS_EA_DBG_SLOTS];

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

qos_rc qos_ea_debug_init_event(int slot, const char *name)
{
    // Checked before the element's address is formed, so a bad slot never yields a pointer outside
    // the array.
    if (slot < 0 || slot >= QOS_EA_DBG_SLOTS)
        return QOS_EA_ERR_INVALID;
    return qos_rc(debug_init_event(&qos_ea_event_type[slot], qos_ea_event_type, slot, 7, name, 1));
}

uint32_t qos_ea_debug_init(event_mgr *evm)
{
    km_debug_init(qos_ea_event_type);
    // The table's length is fixed by QOS_EA_DBG_REGISTERED: with fewer rows than that, the
    // remainder would be slot 0 with a null name, and slot 0 passes the range check.
    for (const qos_ea_debug_category &c : qos_ea_debug_categories) {
        qos_rc rc = qos_ea_debug_init_event(c.slot, c.name);
        if (rc != QOS_EA_OK)
            return rc;
    }
    return uint32_t(debug_register(QOS_EA_DEBUG_PATH, qos_ea_event_type, evm, 0, 0, 0, 0));
}
