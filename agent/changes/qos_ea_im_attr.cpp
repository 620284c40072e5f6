// Interface-attribute client: library start-up, the bandwidth interest and the inconsistency
// record.
#include "agent/changes/qos_ea_im_attr.h"

#include <cstring>

#include "agent/changes/qos_ea_bw_notify.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/core/qos_ea_reply.h"
#include "agent/stores/port_bw.h"
#include "common/if_qos.h"
#include "platform/im/imc_attr.h"
#include "platform/log/syslog.h"

// Connects the agent to the interface manager's attribute service and marks records whose
// bandwidth update failed. At start-up the library is initialised first, then registration obtains
// a callback handle and uses it to ask for notifications on the interface types listed here.
// Failure marking is independent of that: the failed step and the cause pick one bit from a table,
// which is stored with the return code in the record and its partner.
const uint16_t qos_im_attr_if_types[QOS_IM_ATTR_NUM_TYPES] = {15, 30, 24, 87, 73, 89, 90, 28};
uint32_t qos_im_attr_cb_handle;

namespace
{

constexpr uint32_t TR_ATTR_INIT = 0x9002bc; // (_, rc)
constexpr uint16_t IM_IFT_SUBSCRIBER_A = 65;
constexpr uint16_t IM_IFT_SUBSCRIBER_B = 66;

// Bits by failed step (rows) and column: ANCP, interface bandwidth, PWHE member, subscriber.
constexpr uint32_t SHOW_ERR_BITS[4][4] = {
    {0x100, 0x800, 0x1000000, 0x20000},
    {0x400, 0x2000, 0x2000000, 0x40000},
    {0x200, 0x1000, 0x4000000, 0x80000},
    {0x400000, 0x200000, 0x8000000, 0x800000},
};

const char *yes_no(uint32_t v)
{
    return v ? "TRUE" : "FALSE";
}

} // namespace

bool qos_ea_is_subscriber_record(const if_qos *rec)
{
    uint16_t t;
    // The type sits at a byte offset inside the raw saved header, so it is copied out rather than
    // read through a cast pointer, which could be misaligned.
    std::memcpy(&t, rec->init_data + INIT_HDR_INTF_TYPE, sizeof(t));
    return t == IM_IFT_SUBSCRIBER_A || t == IM_IFT_SUBSCRIBER_B;
}

uint32_t qos_ea_show_err_bit(uint32_t step, uint32_t cause, bool subscriber)
{
    // Keeps the row index inside the four-row table; a later step yields 0, which sets no bit when
    // ORed in.
    if (step > QOS_BW_STEP_HASH)
        return 0;
    uint32_t column;
    // The order of these tests matters: the last range test would also match the ANCP and PWHE
    // causes, so they are picked out before it. For example, step 1 with cause 2 on a
    // non-subscriber reaches column 1 and gives 0x2000.
    if (subscriber || cause == 4)
        column = 3;
    else if (cause == QOS_BW_CAUSE_ANCP)
        column = 0;
    else if (cause == QOS_BW_CAUSE_PWHE_MBR)
        column = 2;
    else if (cause <= QOS_BW_CAUSE_BUNDLE_BW)
        column = 1;
    else
        return 0;
    return SHOW_ERR_BITS[step][column];
}

void qos_ea_set_show_err_rc_and_flag(uint32_t step, uint32_t cause, uint32_t rc, if_qos *rec,
                                     if_qos *partner, uint32_t subscriber, const bng_params &params)
{
    uint32_t bit = qos_ea_show_err_bit(step, cause, subscriber != 0);
    for (if_qos *q : {rec, partner}) {
        if (!q)
            continue;
        // The code is overwritten while the bits accumulate, so after several failures the flag
        // shows them all but the code belongs to the latest one.
        q->show_err_rc = rc;
        q->show_err_flag |= bit;
    }
    if (subscriber && store_debug_on(store_cat::bng))
        store_debug_print(
            store_cat::bng,
            "%s - bng params valid %s l2 overhead %d -> %d atm cell tax %s l2 "
            "overhead offset %s igmp %u kbps min shape %u kbps changed: l2 %s atm "
            "%s offset %s igmp %s min shape %s",
            __func__, yes_no(params.valid), params.old_l2_overhead, params.l2_overhead,
            yes_no(params.atm_cell_tax), yes_no(params.l2_ovhd_offset), params.igmp_bw_usage.value,
            params.min_shape_bw.value, yes_no(params.chgd & 0x1), yes_no(params.chgd & 0x2),
            yes_no(params.chgd & 0x4), yes_no(params.chgd & 0x8), yes_no(params.chgd & 0x10));
}

qos_rc qos_im_attr_client_init(event_mgr_t *evm)
{
    if (!evm)
        return QOS_EA_ERR_INVALID;
    qos_rc rc = qos_im_attr_lib_init(evm);
    if (rc != QOS_EA_OK) {
        store_error(TR_ATTR_INIT, 0, rc, "%s - im_attr_init failed: %s", __func__,
                    cerr_strerror(rc));
        qos_ea_log_init_failure_rc("im attr library init", rc);
        return rc;
    }
    // Runs only once the library is initialised; kept as its own function so that a reconnection
    // can register again without repeating the initialisation.
    rc = qos_im_attr_register(evm);
    if (rc != QOS_EA_OK)
        store_debug(store_cat::error, "%s - qos_im_attr_register failed: %s", __func__,
                    cerr_strerror(rc));
    return rc;
}

qos_rc qos_im_attr_register(event_mgr_t *evm)
{
    if (!evm)
        return QOS_EA_ERR_INVALID;
    imc_cb_reg reg{};
    reg.evm = evm;
    reg.msg_cb = qos_bw_change_notify_cb;
    // Fills in the callback handle that the attribute registration below passes on, so this call
    // has to come first.
    int rc = imc_register_callback(qos_ea_imc_conn_ctx, &reg, IMC_REG_ATTR_NOTIFY,
                                   &qos_im_attr_cb_handle);
    if (rc != 0) {
        qos_ea_log_init_failure_rc("im attribute library register", qos_rc(rc));
        return qos_rc(rc);
    }
    imc_attr_query entries[QOS_IM_ATTR_NUM_TYPES] = {};
    uint32_t results[QOS_IM_ATTR_NUM_TYPES] = {};
    for (uint32_t i = 0; i < QOS_IM_ATTR_NUM_TYPES; i++) {
        entries[i].im_type = qos_im_attr_if_types[i];
        entries[i].state_mask = 0xff;
    }
    rc = imc_attr_register(qos_ea_imc_conn_ctx, QOS_IM_ATTR_NUM_TYPES, entries,
                           qos_im_attr_cb_handle, results);
    if (rc != 0) {
        qos_ea_log_init_failure_rc("im attribute library register", qos_rc(rc));
        return qos_rc(rc);
    }
    // The call can succeed as a whole while a single type is refused, so each type's result is
    // checked too and the first failure is returned.
    for (uint32_t r : results)
        if (r != 0) {
            qos_ea_log_init_failure_rc("im attribute library register 1", r);
            return r;
        }
    return QOS_EA_OK;
}
