// Show handlers of the agent's own bookkeeping: the capability record (datalist item and bag),
// the readiness state, the per-bit counts of the interfaces' inconsistency bits, the list of
// interfaces with a policy, the node-wide aggregate-bundle and PWHE coexistence modes, and the
// flow-QoS summary of the network processors. Values
// are built on the stack and copied into the reply by the back end.
#include <endian.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_hw.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/statistics/qos_ea_bags.h"
#include "agent/statistics/qos_ea_edm.h"
#include "agent/statistics/qos_ea_edm_intf.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/qos_mode_cfg.h"
#include "agent/stores/small_ops.h"
#include "agent/stores/spi.h"
#include "common/im_msg.h"
#include "common/result_text.h"
#include "platform/bag/bag.h"
#include "platform/ifh/ifh.h"
#include "platform/im/imc.h"
#include "platform/np/np.h"
#include "platform/prm/prm_srh.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

// These three values go to the back end as the value type of an item. Fixed layouts go out as raw
// bytes or words, converted here by hand where needed, while a bag is already encoded by
// bag_encode.
constexpr uint32_t EDM_VALUE_RAW = 5;
constexpr uint32_t EDM_VALUE_WORDS = 6;
constexpr uint32_t EDM_VALUE_BAG = 7;
// One counter for each bit of the 32-bit show_err_flag, so the counter index is the bit number.
constexpr uint32_t INC_COUNTERS = 32;

// The datalist handler copies the record as exactly 12 words of 4 bytes. A field added to the
// struct must fail here rather than be cut off in the reply.
static_assert(sizeof(qos_ea_capability) == 48);

// Converts `count` 32-bit words at `words` to network byte order in place.
void words_to_net(uint32_t *words, size_t count)
{
    // Swapping whole words is right only for records made entirely of 32-bit fields. Narrower
    // fields or text inside the array would be scrambled.
    for (size_t i = 0; i < count; i++)
        words[i] = htobe32(words[i]);
}

// Fills the capability record; prints a failure under the caller's name `fn`.
qos_rc fill_capability(const char *fn, qos_ea_capability *caps)
{
    qos_rc rc = qos_ea_edm_populate_capability_info(caps);
    if (rc)
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn,
                           "%s - qos_ea_edm_populate_capability_info failed for node_caps (%s).\n",
                           qos_rc_text(rc));
    return rc;
}

} // namespace

// Sends the capability record as one raw item. The byte order is changed on a word copy, so `caps`
// itself stays in host order. A failed add empties the whole reply, so the caller never sees a
// partial datalist.
int qos_ea_edm_datalist_capability_info(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (!reply || !keys)
        return (int)QOS_EA_ERR_INVALID;
    qos_ea_capability caps{};
    qos_rc rc = fill_capability(__func__, &caps);
    if (rc)
        return (int)rc;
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

// Same record as the datalist handler, but serialised through its bag descriptor, so no word swap
// is done here.
int qos_ea_edm_get_capability_info(edm_reply *reply, const edm_keys *)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (!reply)
        return (int)QOS_EA_ERR_INVALID;
    qos_ea_capability caps{};
    qos_rc rc = fill_capability(__func__, &caps);
    if (rc)
        return (int)rc;
    uint8_t *bag = nullptr;
    uint32_t len = 0;
    rc = bag_encode(&bag, &len, &caps, &qos_ea_capability_bag);
    if (rc)
        return (int)rc;
    int set = sysdb_edm_get_set(reply, EDM_VALUE_BAG, bag, len);
    // bag_encode hands over a heap buffer that this function owns. It is released only after the
    // set has used it, and on both the success and the failure of that set.
    free(bag);
    return set;
}

int qos_ea_edm_get_ha_state(edm_reply *reply, const edm_keys *)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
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

// Walks every interface record and counts, per bit of show_err_flag, how many records have that
// bit set. A record with flag 0x5 adds one to counters[0] and one to counters[2]. Users of a
// shared instance are left out.
int qos_ea_edm_get_inc_sum_info(edm_reply *reply, const edm_keys *)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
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

namespace
{

constexpr uint32_t INC_WARNING_BYTES = 180;
constexpr uint32_t INC_SHOW_ERR_CHECK_BIT = 0x8000;

// The interface manager's name of `ifh` into `name` (64 bytes); 0 or its code.
uint32_t interface_name(uint32_t ifh, char *name)
{
    // The lookup reports through two channels: the return value of the call and a result word it
    // fills in. Either one non-zero reaches the caller as a failure. `imc_conn` must already be
    // bound, which the caller does with a qos_ea_edm_imc_scope.
    uint32_t result = 0;
    if (int rc = imc_interface_name(imc_conn, 1, &ifh, 0, name, &result))
        return (uint32_t)rc;
    return result;
}

void put_be32(uint8_t *at, uint32_t v)
{
    v = htobe32(v);
    // Copied bytewise because `at` points into a plain byte buffer with no alignment promise for a
    // 32-bit store.
    memcpy(at, &v, 4);
}

} // namespace

// Adds one 180-byte "intf_warning_info" item per inconsistent interface that passes the filter,
// then "intf_count". Any failure on the way empties the reply, so a receiver gets either the full
// list with its count or nothing.
int qos_ea_edm_get_inc_detail_info(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (!reply || !keys || keys->count < 1)
        return (int)QOS_EA_ERR_INVALID;
    // An open first key means no filter and is stored as mask 0. The argument is read only when
    // the key was given.
    uint32_t mask = (keys->open_mask & 1) ? 0 : *static_cast<const uint32_t *>(keys->args[0]);
    // Must outlive the loop: interface_name uses the binding this scope holds, and its destructor
    // releases it on every return path.
    qos_ea_edm_imc_scope names;
    if (qos_rc rc = names.bind())
        return (int)rc;
    uint32_t count = 0;
    for (const if_qos *r = qos_util_get_if_qos_list_head(); r; r = r->next) {
        uint32_t flags = r->show_err_flag;
        // Bit 0x8000 is reported only for a record whose instance type is exactly
        // IF_QOS_INSTANCE_DUMMY. Any other record carrying that bit is skipped, even if further
        // bits are set.
        if (!flags || (r->instance_type & IF_QOS_INSTANCE_USER) ||
            ((flags & INC_SHOW_ERR_CHECK_BIT) && r->instance_type != IF_QOS_INSTANCE_DUMMY))
            continue;
        uint8_t item[INC_WARNING_BYTES] = {};
        uint32_t shown_ifh = 0;
        if (flags & INC_SHOW_ERR_CHECK_BIT) {
            if (!r->ifh)
                continue;
            ifh_info_t info{};
            if (uint32_t rc = ifh_info(r->ifh, &info)) {
                reply->items.clear();
                return (int)rc;
            }
            // Masking out bit 2 lets pm_type 1 and 5 both match. Those records report their own
            // handle in the last field of the item.
            if ((info.pm_type & ~4u) == 1) {
                shown_ifh = r->ifh;
            } else if (uint32_t rc = interface_name(r->ifh, reinterpret_cast<char *>(item))) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Fetching interface name failed (%s)",
                             qos_rc_text((qos_rc)rc));
                reply->items.clear();
                return (int)rc;
            }
        }
        // The filter keeps a record that shares at least one bit with the mask: mask 0x4 passes
        // flags 0x6 but not 0x3. It runs after the lookups above, so a failure there ends the
        // request even for a record the filter would drop.
        if (mask && !(mask & flags))
            continue;
        uint32_t named = 0;
        // A bundle record is shown under the name of its ul_ifh, with the bundle's own handle in
        // shown_ifh. One without ul_ifh has no member to name and is skipped.
        if (r->bndl) {
            if (!r->ul_ifh)
                continue;
            named = r->ul_ifh;
            shown_ifh = r->ifh;
        } else {
            named = r->ifh ? r->ifh : r->ul_ifh;
            if (!named) {
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - qos_ea_edm_get_inc_detail_info: both ifh and ul_ifh are "
                             "NULLIFHNDL");
                continue;
            }
        }
        if (uint32_t rc = interface_name(named, reinterpret_cast<char *>(item))) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Fetching interface name failed (%s)",
                         qos_rc_text((qos_rc)rc));
            reply->items.clear();
            return (int)rc;
        }
        // Ends the name inside its 64-byte field, whatever length the lookup wrote.
        item[63] = 0;
        // A record that is not a shared instance sends a single blank as its instance name.
        const char *spi = " ";
        if (r->instance_type & IF_QOS_INSTANCE_RECORD) {
            if (instance_manager_get_spi_name_by_id(&spi, r->instance_id) || !spi) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no SPI name found for spi id %d",
                             r->instance_id);
                reply->items.clear();
                return (int)QOS_EA_ERR_INVALID;
            }
        }
        // Item layout: name 0-63, direction 64, flags 68, error code 72, policy name 76-140,
        // instance name 141-173, handle 176. The numbers are in network byte order, and receivers
        // depend on these offsets.
        put_be32(item + 64, r->dir);
        put_be32(item + 68, flags);
        put_be32(item + 72, r->show_err_rc);
        memcpy(item + 76, r->policy_name, QOS_POLICY_NAME_SIZE); // 64 characters and the NUL
        // strncpy adds no NUL when the name fills all 33 bytes. Bytes 174 and 175 stay zero from
        // the initialiser and end the text in that case.
        strncpy(reinterpret_cast<char *>(item + 141), spi, 33);
        put_be32(item + 176, shown_ifh);
        if (int rc = sysdb_edm_datalist_add(reply, "intf_warning_info", EDM_VALUE_RAW, 0, item,
                                            sizeof item)) {
            reply->items.clear();
            return rc;
        }
        count++;
    }
    // Counts the items added, not the records visited. It is sent even when nothing matched, so an
    // empty result is a lone "intf_count" of 0.
    uint8_t n[4];
    put_be32(n, count);
    if (int rc = sysdb_edm_datalist_add(reply, "intf_count", EDM_VALUE_RAW, 0, n, sizeof n)) {
        reply->items.clear();
        return rc;
    }
    return 0;
}

int qos_ea_edm_list_interface(edm_reply *reply, const edm_keys *)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (!reply)
        return (int)QOS_EA_ERR_INVALID;
    for (const if_qos *r = qos_util_get_if_qos_list_head(); r; r = r->next) {
        // init_data is read as raw bytes at the header field's offset, and memcpy avoids relying
        // on its alignment.
        uint16_t parent_type;
        memcpy(&parent_type, r->init_data + offsetof(qos_ea_init_data_hdr, parent_intf_type),
               sizeof parent_type);
        // A record with ul_ifh set is a member of an aggregate and is not listed on its own.
        if (r->ul_ifh || !qos_ea_edm_is_listed_intf_type(r->intf_type, parent_type, r->ifh))
            continue;
        // The longest text is "0x", eight hex digits, "/" and the NUL: 12 bytes, which fits.
        char name[16];
        snprintf(name, sizeof name, "0x%x/", r->ifh);
        if (int rc = sysdb_edm_list_add(reply, name)) {
            reply->items.clear();
            return rc;
        }
    }
    return 0;
}

int qos_ea_edm_get_agg_bundle_mode(edm_reply *reply, const edm_keys *)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (!reply)
        return (int)QOS_EA_ERR_NOMEM;
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - send_agg_bundle_mode = %d", agg_bundle_mode);
    return sysdb_edm_get_set(reply, EDM_VALUE_WORDS, &agg_bundle_mode, sizeof agg_bundle_mode);
}

int qos_ea_edm_get_pwhe_coexist_cfg(edm_reply *reply, const edm_keys *)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (!reply)
        return (int)QOS_EA_ERR_NOMEM;
    // Works on a local copy, so the global configuration stays in host order. The trace below must
    // come before the swap to print readable values.
    uint32_t words[2] = {pwhe_coexist_cfg[0], pwhe_coexist_cfg[1]};
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - size = %d, ingress = %d, egress = %d", (int)sizeof words,
                 words[0], words[1]);
    words_to_net(words, 2);
    return sysdb_edm_get_set(reply, EDM_VALUE_WORDS, words, sizeof words);
}

namespace
{

constexpr uint32_t FLOW_QOS_MAX_NPS = 8;

// "flow_qos_summary_info": 39 words, network byte order on the wire.
struct flow_qos_summary {
    uint32_t supported;
    uint32_t max_entries[FLOW_QOS_MAX_NPS];
    uint32_t entries_in_use[FLOW_QOS_MAX_NPS];
    uint32_t long_counters[FLOW_QOS_MAX_NPS];
    uint32_t intfs, ingress, egress, ubrl_classes, cac_classes;
    uint32_t num_nps;
    uint32_t np_down[FLOW_QOS_MAX_NPS];
};
// 1 + 3 * 8 + 5 + 1 + 8 = 39 words, or 156 bytes. The record is sent as a plain word array, so
// every field must remain 32 bits wide with no padding.
static_assert(sizeof(flow_qos_summary) == 156);

// Counts the flow-aware interfaces and their UBRL and CAC classes.
qos_rc count_flow_qos_interfaces(flow_qos_summary *s)
{
    for (if_qos *r = qos_util_get_if_qos_list_head(); r; r = r->next) {
        // The aggregate's own record (ul_ifh 0) is skipped and its members are counted instead. A
        // bundle record with two flow-aware members therefore adds two interfaces, not three.
        bool aggregate = r->is_all_np_virtual_interface || r->bndl || r->pwhe_ifh;
        if ((r->instance_type & IF_QOS_INSTANCE_RECORD) || (aggregate && r->ul_ifh == 0) ||
            !r->is_flow_qos)
            continue;
        s->intfs++;
        (r->dir == 0 ? s->ingress : s->egress)++;
        qos_class_list classes;
        if (qos_rc rc = qos_util_extract_class_info(r, &classes)) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - extract class pointers failed, rc %d\n", rc);
            return QOS_EA_ERR_INVALID;
        }
        for (uint32_t i = 0; i < r->num_classes; i++) {
            const class_info *ci = classes[i];
            if (!ci) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL class_info");
                return QOS_EA_ERR_INVALID;
            }
            // Bit 0 marks a UBRL class, and bits 1 and 2 both mark CAC. A class with flags 0x7
            // adds one to each total, not two to CAC.
            s->ubrl_classes += ci->class_flags2 & 0x1;
            s->cac_classes += (ci->class_flags2 & 0x6) ? 1 : 0;
        }
    }
    return QOS_EA_OK;
}

} // namespace

// Engine types outside 2 to 4 still get a reply: the record goes out all zero, with `supported` 0.
// For the others, a failure while collecting returns before anything is added to the reply.
int qos_ea_edm_datalist_flow_qos_info(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (!reply || !keys)
        return (int)QOS_EA_ERR_INVALID;
    flow_qos_summary s{};
    int engine = qos_ea_get_engine_type();
    if (engine >= 2 && engine <= 4) {
        // Counted as the traffic manager counts them (doubled on some card types); the record
        // has room for eight processors: a card with more reports its first eight.
        uint32_t nps = std::min(qos_ea_tm_np_count(), FLOW_QOS_MAX_NPS);
        for (uint32_t j = 0; j < nps; j++) {
            prm_srh_flow_qos_info info{j, 0};
            uint32_t rc = rvp_prm_srh_flow_qos_info(prm_srh_hdl, &info, 1);
            // A processor that is down is not an error. It is flagged in np_down, its entry limits
            // stay 0, and the loop goes on. Any other non-zero code fails the whole request.
            if (rc == PRM_SRH_FLOW_QOS_NP_DOWN) {
                qos_ea_debug(QOS_EA_DBG_EDM, "%s - NP %d is DOWN", j);
                s.np_down[j] = 1;
                continue;
            }
            if (rc)
                return (int)QOS_EA_ERR_INVALID;
            s.max_entries[j] = max_police_count;
            s.entries_in_use[j] = info.entries_in_use;
        }
        // Runs over every reported processor, including those flagged down above.
        for (uint32_t j = 0; j < nps; j++)
            qos_ea_update_np_long_counter(j, &s.long_counters[j]);
        s.num_nps = nps;
        if (qos_rc rc = count_flow_qos_interfaces(&s))
            return (int)rc;
        s.supported = 1;
    }
    uint32_t words[sizeof s / 4];
    memcpy(words, &s, sizeof s);
    words_to_net(words, sizeof s / 4);
    int rc = sysdb_edm_datalist_add(reply, "flow_qos_summary_info", EDM_VALUE_RAW, 0, words,
                                    sizeof words);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - sysdb_edm_datalist_add failed for node_flow_qos_info (%s).\n",
                     qos_rc_text((qos_rc)rc));
        reply->items.clear();
    }
    return rc;
}
