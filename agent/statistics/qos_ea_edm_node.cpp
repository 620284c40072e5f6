// Show handlers of the agent's own bookkeeping: the capability record (datalist item and bag),
// the readiness state, and the per-bit counts of the interfaces' inconsistency bits. Values
// are built on the stack and copied into the reply by the back end.
#include <endian.h>

#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/statistics/qos_ea_bags.h"
#include "agent/statistics/qos_ea_edm.h"
#include "agent/stores/if_qos_store.h"
#include "common/result_text.h"
#include "platform/bag/bag.h"

namespace
{

constexpr uint32_t EDM_VALUE_RAW = 5;
constexpr uint32_t EDM_VALUE_BAG = 7;
constexpr uint32_t INC_COUNTERS = 32;

static_assert(sizeof(qos_ea_capability) == 48);

// Converts `count` 32-bit words at `words` to network byte order in place.
void words_to_net(uint32_t *words, size_t count)
{
    for (size_t i = 0; i < count; i++)
        words[i] = htobe32(words[i]);
}

} // namespace

int qos_ea_edm_datalist_capability_info(edm_reply *reply, const edm_keys *keys)
{
    if (!reply || !keys)
        return (int)QOS_EA_ERR_INVALID;
    qos_ea_capability caps{};
    qos_rc rc = qos_ea_edm_populate_capability_info(&caps);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_edm_populate_capability_info failed for node_caps (%s).\n",
                     qos_rc_text(rc));
        return (int)rc;
    }
    uint32_t words[12];
    memcpy(words, &caps, sizeof words);
    words_to_net(words, 12);
    int add =
        sysdb_edm_datalist_add(reply, "capability_info", EDM_VALUE_RAW, 0, words, sizeof words);
    if (add) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - sysdb_edm_datalist_add failed for node_caps (%s).\n",
                     qos_rc_text((qos_rc)add));
        reply->items.clear();
    }
    return add;
}

int qos_ea_edm_get_capability_info(edm_reply *reply, const edm_keys *)
{
    if (!reply)
        return (int)QOS_EA_ERR_INVALID;
    qos_ea_capability caps{};
    qos_rc rc = qos_ea_edm_populate_capability_info(&caps);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_edm_populate_capability_info failed for node_caps (%s).\n",
                     qos_rc_text(rc));
        return (int)rc;
    }
    uint8_t *bag = nullptr;
    uint32_t len = 0;
    rc = bag_encode(&bag, &len, &caps, &qos_ea_capability_bag);
    if (rc)
        return (int)rc;
    int set = sysdb_edm_get_set(reply, EDM_VALUE_BAG, bag, len);
    free(bag);
    return set;
}

int qos_ea_edm_get_ha_state(edm_reply *reply, const edm_keys *)
{
    if (!reply)
        return 1;
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - getting ha state\n");
    qos_ea_sm_info info{};
    qos_ea_get_sm_info(&info);
    uint32_t words[7];
    memcpy(words, &info, sizeof words);
    words_to_net(words, 7);
    return sysdb_edm_get_set(reply, EDM_VALUE_RAW, words, sizeof words);
}

int qos_ea_edm_get_inc_sum_info(edm_reply *reply, const edm_keys *)
{
    if (!reply)
        return (int)QOS_RC_NO_MEMORY;
    uint16_t counters[INC_COUNTERS] = {};
    for (const if_qos *r = qos_util_get_if_qos_list_head(); r; r = r->next) {
        if (!r->show_err_flag || (r->instance_type & IF_QOS_INSTANCE_USER))
            continue;
        for (uint32_t bit = 0; bit < INC_COUNTERS; bit++)
            if (r->show_err_flag & (1u << bit))
                counters[bit]++;
    }
    return sysdb_edm_get_set(reply, EDM_VALUE_RAW, counters, sizeof counters);
}
