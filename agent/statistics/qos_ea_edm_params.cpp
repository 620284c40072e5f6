// The parser of the show keys of the interface, shared-instance and summary paths.
//
// Keys come from outside the agent: every key read is checked to be present, the names are
// bounded by the policy-name size, and the network-processor key must be "none", "allnp" or a
// whole decimal index of an existing network processor.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "agent/statistics/qos_ea_edm.h"
#include "common/if_qos.h"
#include "platform/np/np.h"

namespace
{

bool key_present(const edm_keys *keys, uint32_t n)
{
    return n < keys->count && n < EDM_MAX_KEYS && keys->args[n];
}

bool is_string_key(const edm_keys *keys, uint32_t n)
{
    return keys->string_mask & (1u << n);
}

// An integer key's value; 0 when the request does not carry it or it is a string key.
uint32_t int_key(const edm_keys *keys, uint32_t n)
{
    return key_present(keys, n) && !is_string_key(keys, n)
               ? *static_cast<const uint32_t *>(keys->args[n])
               : 0;
}

// A string key's text; `absent` when the request does not carry it as a string.
const char *str_key(const edm_keys *keys, uint32_t n, const char *absent)
{
    return key_present(keys, n) && is_string_key(keys, n) ? static_cast<const char *>(keys->args[n])
                                                          : absent;
}

bool begins_with(const char *text, const char *literal)
{
    return strncmp(text, literal, strlen(literal)) == 0;
}

// A name key that fits a policy-map or instance name with its terminator.
bool name_fits(const char *name)
{
    return name && strnlen(name, QOS_POLICY_NAME_SIZE) < QOS_POLICY_NAME_SIZE;
}

// Parses the np key into `np_idx`: "allnp" is the number of network processors, otherwise a
// whole decimal index below that number. False for anything else.
bool parse_np(const char *text, uint32_t *np_idx)
{
    uint32_t how_many = tsr_np_how_many();
    if (begins_with(text, "allnp")) {
        *np_idx = how_many;
        return true;
    }
    if (*text < '0' || *text > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno || *end || v < 0 || v >= (long)how_many)
        return false;
    *np_idx = (uint32_t)v;
    return true;
}

bool is_summary(uint32_t which)
{
    return which >= QOS_EA_EDM_SUM_QUEUE && which <= QOS_EA_EDM_SUM_POLICY;
}

// The number of keys the kind requires; kinds 0 and 1 depend on the host-link key.
uint32_t expected_keys(const edm_keys *keys, uint32_t which)
{
    switch (which) {
    case QOS_EA_EDM_SHOW_INTF:
    case QOS_EA_EDM_SHOW_EA_INTF:
        return int_key(keys, 4) ? 6 : 4;
    case QOS_EA_EDM_SUM_QUEUE:
    case QOS_EA_EDM_SUM_POLICE:
        return 7;
    case QOS_EA_EDM_SUM_POLICY:
        return 8;
    default:
        return 2;
    }
}

// The position of the np key of a plain view, by kind.
uint32_t np_key_index(uint32_t which)
{
    return which <= QOS_EA_EDM_SHOW_EA_INTF ? 5 : which == QOS_EA_EDM_SUM_POLICY ? 7 : 6;
}

} // namespace

qos_rc qos_ea_edm_get_params(const edm_keys *keys, qos_ea_edm_params *params, uint32_t which,
                             uint32_t *loop_type)
{
    uint32_t loop = QOS_EA_EDM_LOOP_ONE;
    auto fail = [&](qos_rc rc) {
        if (loop_type)
            *loop_type = loop;
        return rc;
    };
    if (!keys || !params)
        return fail(QOS_EA_ERR_INVALID);
    params->if_qos = nullptr;
    params->pwhe_if = 0;
    if (which > QOS_EA_EDM_SUM_SPI)
        return fail(QOS_EA_ERR_INVALID);
    params->spi = which == QOS_EA_EDM_SHOW_SPI || which == QOS_EA_EDM_SHOW_EA_SPI ||
                  which == QOS_EA_EDM_SUM_SPI;
    if (which == QOS_EA_EDM_SUM_QUEUE)
        params->is_all_np_virtual_interface = 0;
    if (which == QOS_EA_EDM_SUM_SPI)
        loop = QOS_EA_EDM_LOOP_ALL;
    uint32_t num = expected_keys(keys, which);
    if (which >= QOS_EA_EDM_SHOW_SPI && keys->count != num) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - incorrect num args %d, expected %d\n", keys->count,
                     num);
        return fail(QOS_EA_ERR_INVALID);
    }
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - type %d num_args %d", which, num);
    for (uint32_t n = 0; n < num; n++) {
        if (!key_present(keys, n)) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr arg_list arg = %d\n", n);
            return fail(QOS_EA_ERR_INVALID);
        }
        qos_ea_debug(QOS_EA_DBG_EDM, "%s - arg # %d value 0x%x ", n, int_key(keys, n));
    }
    params->base_ifh = 0;

    if (params->spi) {
        params->spi_name = str_key(keys, 0, nullptr);
        if (!name_fits(params->spi_name))
            return fail(QOS_EA_ERR_INVALID);
        params->dir = int_key(keys, 1);
        params->ifname = nullptr;
        params->ifh = 0;
        params->ul_ifh = 0;
        params->policy_name = nullptr;
    } else {
        params->dir = int_key(keys, 3);
        qos_ea_debug(QOS_EA_DBG_EDM, "%s - arg #3 direction %d ", params->dir);
        bool summary = is_summary(which);
        bool all_display = summary && int_key(keys, 4) == 1;
        uint32_t k0 = int_key(keys, 0), k1 = int_key(keys, 1), k2 = int_key(keys, 2);
        if (k1 || k2) {
            params->ul_ifh = k0;
            params->ifh = k1;
            if (k2)
                params->pwhe_if = k2;
            if (!summary && int_key(keys, 4))
                params->base_ifh = int_key(keys, 4);
            if (all_display)
                loop = QOS_EA_EDM_LOOP_ALL;
            else if (k0 == 0)
                loop = QOS_EA_EDM_LOOP_MEMBERS;
        } else {
            if (all_display)
                loop = QOS_EA_EDM_LOOP_ALL;
            if (k0) {
                params->ifh = k0;
                params->ul_ifh = 0;
                uint32_t icl = which <= QOS_EA_EDM_SHOW_EA_INTF ? int_key(keys, 4)
                               : which != QOS_EA_EDM_SUM_POLICY ? int_key(keys, 5)
                                                                : 0;
                if (icl)
                    params->iclifh = icl;
                uint32_t np_key = np_key_index(which);
                const char *np = str_key(keys, np_key, "none");
                if (!begins_with(np, "none")) {
                    if (!parse_np(np, &params->np_idx)) {
                        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bad np key %.16s", np);
                        return fail(QOS_EA_ERR_INVALID);
                    }
                    params->is_all_np_virtual_interface = 1;
                    if (summary)
                        loop =
                            begins_with(np, "allnp") ? QOS_EA_EDM_LOOP_ALL_NP : QOS_EA_EDM_LOOP_ONE;
                    qos_ea_debug(QOS_EA_DBG_EDM, "%s - arg_list[%d] %s np_idx %d", np_key, np,
                                 params->np_idx);
                }
            }
        }
    }
    if (which == QOS_EA_EDM_SUM_POLICY) {
        if (int_key(keys, 6))
            params->iclifh = int_key(keys, 6);
        params->policy_name = str_key(keys, 5, nullptr);
        if (!name_fits(params->policy_name))
            return fail(QOS_EA_ERR_INVALID);
    }
    if (!params->spi)
        params->spi_name = nullptr;
    qos_ea_debug(QOS_EA_DBG_EDM,
                 "%s - params: ifname %s ifh 0x%x ul_ifh 0x%x pwhe_if 0x%x iclifh 0x%x dir %d "
                 "policy_name %s spi_name %s spi %d if_qos 0x%p is_all_np_virtual_interface %d "
                 "np_idx %d loop_type %d",
                 params->ifname ? params->ifname : "NULL", params->ifh, params->ul_ifh,
                 params->pwhe_if, params->iclifh, params->dir,
                 params->policy_name ? params->policy_name : "NULL",
                 params->spi_name ? params->spi_name : "NULL", params->spi, (void *)params->if_qos,
                 params->is_all_np_virtual_interface, params->np_idx, loop);
    if (loop_type)
        *loop_type = loop;
    return QOS_EA_OK;
}
