// The handlers of the operational-data path table. The key checks come first: a handler that
// needs a key the request left open refuses before any lookup, and the ea_interface view is not
// served while the agent replays its interfaces. Paths whose data the agent does not serve yet
// answer QOS_EA_ERR_OPER_NOT_SERVED, so that every path of the table gives a definite answer.
// The handlers of the card's own bookkeeping (capability, HA state, inconsistency summary, the
// interface list and the node-wide modes) are in qos_ea_edm_node.cpp, the checkpoint views in
// qos_ea_edm_ha.cpp, the summaries in qos_ea_edm_summary.cpp, the policy views and member lists
// in qos_ea_edm_policy.cpp.
#include <endian.h>

#include <initializer_list>
#include <vector>

#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/statistics/qos_ea_edm.h"
#include "agent/statistics/qos_ea_edm_intf.h"
#include "agent/stores/multi_policy.h"
#include "common/result_text.h"

namespace
{

int not_served(const char *fn)
{
    qos_ea_debug_named(QOS_EA_DBG_EDM, fn, "%s - not served");
    return (int)QOS_EA_ERR_OPER_NOT_SERVED;
}

// The interface and shared-instance details (kinds 0 to 3): parse the keys, then the detail
// items, once per kind of instance name in `types` (255 for the interface views).
int show_detail(const char *fn, edm_reply *reply, const edm_keys *keys, uint32_t which,
                std::initializer_list<uint32_t> types)
{
    if (!reply || !keys)
        return (int)QOS_EA_ERR_INVALID;
    // The operator's shared-instance view names the members of an instance over members.
    qos_ea_edm_imc_scope names;
    if (which == QOS_EA_EDM_SHOW_SPI)
        if (qos_rc rc = names.bind())
            return (int)rc;
    qos_ea_edm_params params{};
    qos_rc rc = qos_ea_edm_get_params(keys, &params, which, nullptr);
    if (rc) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - qos_ea_edm_get_params failed (%s)",
                           qos_rc_text(rc));
        return (int)rc;
    }
    for (uint32_t type : types) {
        rc = qos_ea_edm_get_interface_info(which, reply, &params, type);
        if (rc) {
            qos_ea_debug_named(QOS_EA_DBG_ERROR, fn,
                               "%s - qos_ea_edm_get_interface_info failed (%s)", qos_rc_text(rc));
            reply->items.clear();
            break;
        }
    }
    return (int)rc;
}

} // namespace

int qos_ea_edm_get_show_qos_interface_info(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    return show_detail(__func__, reply, keys, QOS_EA_EDM_SHOW_INTF, {255});
}

int qos_ea_edm_get_show_qos_spi_info(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    return show_detail(__func__, reply, keys, QOS_EA_EDM_SHOW_SPI, {0, 1});
}

int qos_ea_edm_get_show_qos_ea_interface_info(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (qos_ea_get_state() == QOS_EA_ST_IM_REPLAY) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_state is in QOS_EA_STATE_REPLAY\n");
        return (int)QOS_RC_AGAIN;
    }
    return show_detail(__func__, reply, keys, QOS_EA_EDM_SHOW_EA_INTF, {255});
}

int qos_ea_edm_get_show_qos_ea_spi_info(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    return show_detail(__func__, reply, keys, QOS_EA_EDM_SHOW_EA_SPI, {0, 1});
}

int qos_ea_edm_get_pwhe_default_queues(edm_reply *, const edm_keys *)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    return not_served(__func__);
}

int qos_ea_edm_get_dual_policy_mapping(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (!reply || !keys)
        return (int)QOS_EA_ERR_INVALID;
    uint32_t n = seq1_seq2_mapping_num_entries();
    if (n == 0)
        return 0; // no pairing: an empty answer
    // The pairings in table order: each 140-byte element with its count in network byte order.
    std::vector<uint8_t> buf(sizeof(seq1_seq2_mapping_show) +
                             size_t(n) * sizeof(seq1_seq2_mapping_show_elem));
    auto *show = reinterpret_cast<seq1_seq2_mapping_show *>(buf.data());
    if (qos_rc rc = seq1_seq2_mapping_iterate(show))
        return (int)rc;
    for (uint32_t i = 0; i < show->count && i < n; i++) {
        seq1_seq2_mapping_show_elem e = show->elem[i];
        e.ref_count = htobe32(e.ref_count);
        if (int rc = sysdb_edm_datalist_add(reply, "dual-policy-mapping", 5, 0, &e, sizeof e)) {
            reply->items.clear();
            return rc;
        }
    }
    return 0;
}
