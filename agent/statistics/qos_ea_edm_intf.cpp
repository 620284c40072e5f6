#include "agent/statistics/qos_ea_edm_intf.h"

#include <cstring>
#include <vector>

#include "agent/core/qos_ea_log.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/result_text.h"

uint32_t intf_count = 0;
uint32_t spi_over_bundle = 0;

namespace
{

constexpr uint32_t EDM_VALUE_RAW = 5;

int add_item(edm_reply *reply, const char *name, const void *bytes, uint32_t len)
{
    int rc = sysdb_edm_datalist_add(reply, name, EDM_VALUE_RAW, 0, bytes, len);
    if (rc)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - sysdb_edm_datalist_add %s failed, rc %d", name, rc);
    return rc;
}

// The record to show: the one the caller found, else the store's record of the keys; a search
// by member keys that finds nothing is repeated with the plain interface's keys.
qos_rc find_record(const qos_ea_edm_params *p, if_qos **out)
{
    *out = nullptr;
    if (p->if_qos) {
        qos_ea_debug(QOS_EA_DBG_EDM, "%s - using specified if_qos 0x%p ifh 0x%x ul_ifh 0x%x dir %d",
                     (void *)p->if_qos, p->ifh, p->ul_ifh, p->dir);
        *out = p->if_qos;
        return QOS_EA_OK;
    }
    uint32_t ifh = p->pwhe_if ? p->pwhe_if : p->ifh;
    uint32_t ul = p->is_all_np_virtual_interface ? 0 : p->ul_ifh;
    uint32_t base = p->is_all_np_virtual_interface ? 0 : p->base_ifh;
    qos_rc rc = qos_util_search_if_qos(ifh, ul, base, p->dir, out, nullptr);
    if (rc == QOS_EA_OK && !*out && ul)
        rc = qos_util_search_if_qos(ifh, 0, 0, p->dir, out, nullptr);
    if (rc)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search_if_qos fails, rc %d\n", rc);
    return rc;
}

// Adds "class_info" for every class, then "tmp" for every class, after the display run has
// filled the scratch records. A class without a `tmp` record gets one for the call; those are
// released again, so the store keeps its shape.
qos_rc add_classes(edm_reply *reply, if_qos *rec)
{
    if (rec->num_classes == 0 || queue_empty(&rec->class_list)) {
        qos_ea_debug(QOS_EA_DBG_EDM, "%s - ERROR Num-Classes: %u skipping classes",
                     rec->num_classes);
        return QOS_EA_OK;
    }
    qos_rc rc = qos_util_extract_class_info(rec);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - extract class pointers failed, rc %d\n", rc);
        return rc;
    }
    uint32_t n = rec->num_classes;
    qos_ea_edm_tmp_scope scratch;
    rc = scratch.give(n);
    // A record without a policy map has nothing to re-resolve: its classes show as stored.
    if (rc == QOS_EA_OK && rec->policy_handle)
        rc = qos_ea_edm_display_run(rec, true);
    for (uint32_t i = 0; i < n && rc == QOS_EA_OK; i++) {
        uint8_t net[CLASS_INFO_SIZE];
        qos_ea_class_info_to_net(class_info_array[i], net);
        rc = add_item(reply, "class_info", net, sizeof net);
    }
    for (uint32_t i = 0; i < n && rc == QOS_EA_OK; i++) {
        if (!class_info_array[i]->tmp) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL tmp");
            return QOS_EA_ERR_INVALID;
        }
        rc = add_item(reply, "tmp", class_info_array[i]->tmp, TMP_SIZE);
    }
    return rc;
}

} // namespace

qos_rc qos_ea_edm_get_interface_info(uint32_t which, edm_reply *reply, qos_ea_edm_params *params,
                                     uint32_t)
{
    if (!reply || !params) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr info or args\n");
        return QOS_EA_OK;
    }
    if (params->spi)
        return QOS_EA_ERR_OPER_NOT_SERVED;
    if_qos *rec = nullptr;
    qos_rc rc = find_record(params, &rec);
    if (rc)
        return rc;
    if (!rec) {
        qos_ea_debug(QOS_EA_DBG_EDM,
                     "%s - Attempt to show (non-spi) policy not in database ifh 0x%x ul_ifh 0x%x, "
                     "dir %d\n",
                     params->ifh, params->ul_ifh, params->dir);
        intf_count--;
        return QOS_EA_OK;
    }
    if (which == QOS_EA_EDM_SUM_POLICY &&
        strncmp(rec->policy_name, params->policy_name ? params->policy_name : "",
                QOS_POLICY_NAME_SIZE) != 0) {
        intf_count--;
        return QOS_EA_OK;
    }
    // The plain interface views carry no name: the receiver names the interface it asked for.
    char name[QOS_EA_EDM_INTF_NAME_BYTES] = {};
    if (int add = add_item(reply, "intf_name", name, sizeof name))
        return (qos_rc)add;
    uint8_t net[IF_QOS_SIZE];
    qos_ea_if_qos_to_net(rec, net);
    if (int add = add_item(reply, "if_qos", net, sizeof net))
        return (qos_rc)add;
    if (which == QOS_EA_EDM_SUM_POLICY || which == QOS_EA_EDM_SUM_SPI)
        return QOS_EA_OK;
    rc = add_classes(reply, rec);
    if (rc)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - class items of ifh 0x%x failed (%s)", rec->ifh,
                     qos_rc_text(rc));
    return rc;
}
