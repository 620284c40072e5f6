/*
 * Builds fixed-layout requests for the statistics library, passes each one to a replaceable
 * handler and turns the handler's return code and the library's reply into one result code. A
 * request can fail in two ways, by not being delivered or by being answered with a status other
 * than OK, and the two are reported apart. After a restart the aggregate shapers' maps are made
 * first and then those of the interface records, because a record's map may name a shaper's as its
 * parent. One failure does not end that pass: the first code is kept and the rest are still tried.
 * The rest of the code zeroes counter buffers before hardware reads, runs the rate thread and
 * starts the library with the agent's callbacks.
 */
#include "agent/statistics/qos_ea_statsid_map.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>
#include <vector>

#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_hw.h"
#include "agent/hardware/qos_ea_pwhe_shaper_result.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/statistics/qos_ea_ifh_statsid_map.h"
#include "agent/statistics/qos_ea_stats.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/pwhe_db.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "platform/evm/evm.h"
#include "platform/hal/hal_tm.h"
#include "platform/prm/prm_stats.h"
#include "statistics/tallyra.h"
#include "statistics/tallyra_wire.h"

// Both send paths here, send_status and the bulk clear, call through this pointer, so replacing it
// redirects every request this code sends itself.
qos_ea_statsid_send_fn qos_ea_statsid_send = tallyra_main_handler;

namespace
{

// A subscriber parent is looked up only for these two interface types, and only when the record's
// init data gives 25 as the parent's type; other combinations get a map without that parent.
constexpr uint16_t INTF_TYPE_SUBSCRIBER_A = 65;
constexpr uint16_t INTF_TYPE_SUBSCRIBER_B = 66;
constexpr uint16_t PARENT_INTF_TYPE_SUBIF = 25;

// One map entry from a shaper's node result: a queue leaf with queue statistics.
void fill_shaper_class(qos_stats_class_dc *c, const pwhe_agg_shaper_result &r, uint8_t depth)
{
    // The result is copied into a typed local instead of being cast in place, so no alignment of
    // the raw bytes is assumed. The assertion stops the build if the two layouts ever differ in
    // size.
    tm_class_result res;
    static_assert(sizeof(res) == sizeof(r.result));
    std::memcpy(&res, r.result, sizeof(res));
    c->stats_id = res.stats_id;
    // The length comes from the destination, so qid_words must hold at least as many bytes as
    // class_ids.
    std::memcpy(c->class_ids, r.qid_words, sizeof c->class_ids);
    c->node_flags = NODE_FLAG_LEAF | NODE_FLAG_QLEAF;
    c->police_flags = POLICE_FLAG_QSTATS;
    std::memcpy(c->node_handle, &res.handle, sizeof(c->node_handle));
    c->depth = depth;
}

// Sends a request answered by one status word; 0 with *status, or the handler's code.
qos_rc send_status(const void *req, uint32_t *status)
{
    *status = 0;
    // The status is cleared before the call, so a handler that returns 0 without writing a reply
    // leaves 0 behind. That is not the OK value 1, and callers treat it as a refusal, not as a
    // success.
    return qos_ea_statsid_send(req, status);
}

// Sends a shaper's map request (`what`: "create" or "delete") and logs its outcome on behalf of
// `fn`; 0, 2 when refused, or the handler's code.
qos_rc send_shaper_request(const void *req, const char *fn, const char *what, uint64_t qos_ifh,
                           uint32_t port, uint32_t recreate)
{
    uint32_t status;
    qos_rc rc = send_status(req, &status);
    // The printf format %llx needs unsigned long long, which uint64_t need not be on every
    // platform.
    const auto ifh = static_cast<unsigned long long>(qos_ifh);
    // The return code is tested before the status, because the status says something only once the
    // handler has accepted the request.
    if (rc != QOS_EA_OK) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn,
                           "%s - qos statsid map %s msg send failed for pwhe agg shaper qos_ifh: "
                           "0x%llx port: 0x%x, recreate: %d rc: %s",
                           what, ifh, port, int(recreate), cerr_strerror(rc));
        return rc;
    }
    if (status != QOS_STATS_STATUS_OK) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn,
                           "%s - qos statsid map %s failed for pwhe agg shaper qos_ifh: 0x%llx "
                           "port: 0x%x, reply_status: %d",
                           what, ifh, port, int(status));
        return QOS_EA_STATSID_REFUSED;
    }
    qos_ea_debug_named(QOS_EA_DBG_TRACE, fn,
                       "%s - qos statsid map %s success for pwhe agg shaper qos_ifh: 0x%llx port: "
                       "0x%x recreate: %d",
                       what, ifh, port, int(recreate));
    return QOS_EA_OK;
}

} // namespace

// ---- PWHE aggregate shapers -------------------------------------------------------------------

qos_rc qos_ea_create_pwhe_agg_shaper_statsid_map(const pwhe_agg_shaper_info *info,
                                                 uint32_t recreate)
{
    if (info == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  null agg_shaper_info\n");
        return QOS_EA_STATSID_NO_ARG;
    }
    // 86 kB, zero-filled: too large for a stack frame of a deep call chain.
    auto *req = static_cast<qos_stats_create_dc *>(std::calloc(1, sizeof(qos_stats_create_dc)));
    // Nothing is held yet, so this exit needs no release; from here on the single free after the
    // send covers both outcomes.
    if (req == nullptr)
        return QOS_RC_NO_MEMORY;
    uint64_t qos_ifh = info->qos_ifh;
    uint32_t port = info->port;
    tm_class_result pn;
    std::memcpy(&pn, info->pn.result, sizeof pn);
    uint32_t level = node_handle_level(&pn.handle);
    // Depth counts from 0 and level from 1: level 3 gives depth 2. Level 0 is held at 0, since
    // subtracting would wrap the byte to 255. The value comes from pn alone and serves all four
    // classes, which makes them siblings with none nested beneath another.
    uint8_t depth = level > 0 ? uint8_t(level - 1) : 0;
    // Creating and recreating send the same record; only this code tells the library which is
    // meant.
    req->head.req_code = recreate ? QOS_STATS_REQ_RECREATE : QOS_STATS_REQ_CREATE;
    req->qos_ifh = qos_ifh;
    req->is_pwhe_agg = 1; // the sub-interfaces' maps name it as their parent
    // This count must match the entries filled below, whose order fixes the class positions: pn is
    // 0, p1 is 1, p2 is 2 and p3 is 3.
    req->num_classes = 4;
    fill_shaper_class(&req->classes[0], info->pn, depth);
    fill_shaper_class(&req->classes[1], info->p1, depth);
    fill_shaper_class(&req->classes[2], info->p2, depth);
    fill_shaper_class(&req->classes[3], info->p3, depth);
    qos_rc rc = send_shaper_request(req, __func__, "create", qos_ifh, port, recreate);
    // The request is released as soon as the send returns, so a handler must not keep a pointer
    // into it.
    std::free(req);
    return rc;
}

qos_rc qos_ea_delete_pwhe_agg_shaper_statsid_map(const pwhe_agg_shaper_info *info)
{
    if (info == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  null agg_shaper_info\n");
        return QOS_EA_STATSID_NO_ARG;
    }
    uint64_t qos_ifh = info->qos_ifh;
    uint32_t port = info->port;
    // A delete carries little more than the code and the key, so unlike the create request it fits
    // on the stack.
    qos_stats_delete_dc req{};
    req.head.req_code = QOS_STATS_REQ_DELETE;
    req.qos_ifh = qos_ifh;
    // The final 0 only fills the recreate field of the log lines, and __func__ is evaluated here
    // so that they name this function and not the shared helper.
    return send_shaper_request(&req, __func__, "delete", qos_ifh, port, 0);
}

// ---- Clearing and deleting --------------------------------------------------------------------

qos_rc qos_ea_prm_ssmh_clear_stats(const if_qos *ifq)
{
    if (ifq == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ##bad ifqos pointer\n");
        return QOS_EA_STATSID_NO_ARG;
    }
    qos_stats_key_dc req{};
    req.head.req_code = QOS_STATS_REQ_CLEAR;
    req.qos_ifh = ifq->qos_ifh;
    uint32_t status;
    // These are the two checks of send_shaper_request, written out here because the log lines
    // identify the policy instead of a shaper's port.
    qos_rc rc = send_status(&req, &status);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  qos stats clear msg send failed, policy %s\n",
                     ifq->policy_name);
        return rc;
    }
    if (status != QOS_STATS_STATUS_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  qos stats clear failed, policy %s, err %d\n",
                     ifq->policy_name, int(status));
        return QOS_EA_STATSID_REFUSED;
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s -  qos stats clear success, policy %s\n", ifq->policy_name);
    return QOS_EA_OK;
}

namespace
{

// Checks the bulk-clear reply of n requests; 0, or 2 with the line of the first failure.
qos_rc bulk_clear_result(const qos_stats_bulk_reply_dc *reply, const uint64_t *ifhs, uint16_t n)
{
    // The count is compared before any status is read: statuses are matched to interfaces by
    // position, and a different count would break that pairing.
    if (reply->num_qosifh != n) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_prm_ssmh_bulk_clear_stats",
                           "%s -  qos stats bulk clear failed expect num of status %d received %d",
                           int(n), int(reply->num_qosifh));
        return QOS_EA_STATSID_REFUSED;
    }
    // Status i answers ifhs[i]. The loop ends at the first bad one, so with statuses 1, 0, 0 only
    // the second interface is logged and the third goes unmentioned.
    for (uint16_t i = 0; i < n; i++) {
        if (reply->status[i] == QOS_STATS_STATUS_OK)
            continue;
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_prm_ssmh_bulk_clear_stats",
                           "%s -  qos stats clear failed for qos_ifh0x%llx err %d\n",
                           static_cast<unsigned long long>(ifhs[i]), int(reply->status[i]));
        return QOS_EA_STATSID_REFUSED;
    }
    qos_ea_debug_named(QOS_EA_DBG_TRACE, "qos_ea_prm_ssmh_bulk_clear_stats",
                       "%s -  qos stats bulk clear success, num of qosifh %d\n", int(n));
    return QOS_EA_OK;
}

} // namespace

qos_rc qos_ea_prm_ssmh_bulk_clear_stats(const void *list)
{
    if (list == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ##bad qos_ifhs pointer\n");
        return QOS_EA_STATSID_NO_ARG;
    }
    // The list is untyped and may have any alignment, so the count and the keys are read with
    // memcpy.
    uint16_t n = 0;
    std::memcpy(&n, list, sizeof(n));
    const auto *ifhs_bytes =
        static_cast<const uint8_t *>(list) + 8; // after the count and six bytes
    uint64_t first = 0;
    qos_rc result = QOS_EA_OK;
    // An empty list is an error like a missing one, but it also reaches the trace at the end,
    // where the first key then shows as 0.
    if (n == 0) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ## qos_ifhs->num_qosifh == 0\n");
        result = QOS_EA_STATSID_NO_ARG;
    } else {
        // Kept only for the failure trace, which identifies the batch by its first interface.
        std::memcpy(&first, ifhs_bytes, sizeof first);
        // Both buffers are a header followed by one entry per interface: n = 3 adds 24 bytes to
        // the request and 12 to the reply. A 16-bit n limits the additions to 524280 and 262140
        // bytes, so the sums cannot overflow.
        size_t req_bytes = sizeof(qos_stats_bulk_clear_dc) + size_t(n) * sizeof(uint64_t);
        size_t reply_bytes = sizeof(qos_stats_bulk_reply_dc) + size_t(n) * sizeof(uint32_t);
        auto *req = static_cast<qos_stats_bulk_clear_dc *>(std::calloc(1, req_bytes));
        auto *reply = static_cast<qos_stats_bulk_reply_dc *>(std::calloc(1, reply_bytes));
        // The two allocations are tested together. If just one succeeded it is still released
        // below, as free accepts a null pointer.
        if (req == nullptr || reply == nullptr) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - calloc failed");
            result = QOS_RC_NO_MEMORY;
        } else {
            req->req_code = QOS_STATS_REQ_BULK_CLEAR;
            req->num_qosifh = n;
            std::memcpy(req->qos_ifhs, ifhs_bytes, size_t(n) * sizeof(uint64_t));
            // send_status does not fit here, because the reply is a count with n statuses and not
            // a single word.
            result = qos_ea_statsid_send(req, reply);
            if (result != QOS_EA_OK)
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  qos stats clear msg send failed rc %s\n",
                             cerr_strerror(result));
            else
                result = bulk_clear_result(reply, req->qos_ifhs, n);
        }
        std::free(req);
        std::free(reply);
    }
    // The key is split to fit the trace's words: bits 0-15, bits 16-31, and bit 39 as the
    // direction. A first key of 0x8000012345 is recorded as 0x2345, 0x1 and 1. The mask keeps bits
    // 1 to 4 of the result, so 2, 12 and 22 come through unchanged.
    if (result != QOS_EA_OK)
        qos_ea_trace(qos_ea_ltrace_u_ctx, TR_STATSID_BULK, uint32_t(first & 0xffff),
                     uint32_t((first >> 16) & 0xffff), uint32_t((first >> 39) & 1), result & 0x1e);
    return result;
}

qos_rc qos_ea_delete_all_statid_maps()
{
    // This request names no interface, so the bare code word is the whole record.
    uint32_t code = QOS_STATS_REQ_DELETE_ALL;
    uint32_t status;
    qos_rc rc = send_status(&code, &status);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  qos stats delete all failed\n");
        return rc;
    }
    if (status != QOS_STATS_STATUS_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  qos stats id delete all failed, err %d\n",
                     int(status));
        return QOS_EA_STATSID_REFUSED;
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s -  qos delete all success\n");
    return QOS_EA_OK;
}

// ---- After a restart ----------------------------------------------------------------------

namespace
{

// Only gathers pointers, so the slower work of reading results and sending requests happens after
// the table walk has ended. The last argument must be the vector handed to hash_iterate_cb. Null
// entries are stored too and are reported by the loop that uses them.
int collect_pwhe_db(void *data, uint16_t, const void *, void *user)
{
    static_cast<std::vector<pwhe_db_t *> *>(user)->push_back(static_cast<pwhe_db_t *>(data));
    return 1;
}

// The parent a recreated subscriber's map names: 0 with *parent (null for none), or the code
// of a failed lookup (0 when it found nothing, *stop set).
qos_rc subscriber_parent(const if_qos *rec, if_qos **parent, bool *stop)
{
    *parent = nullptr;
    *stop = false;
    // The header lies at the start of the record's raw init data and is copied out before its
    // fields are used.
    qos_ea_init_data_hdr hdr;
    std::memcpy(&hdr, rec->init_data, sizeof hdr);
    if ((rec->intf_type != INTF_TYPE_SUBSCRIBER_A && rec->intf_type != INTF_TYPE_SUBSCRIBER_B) ||
        hdr.parent_intf_type != PARENT_INTF_TYPE_SUBIF)
        return QOS_EA_OK;
    qos_ea_debug_named(QOS_EA_DBG_EVENTS, "qos_ea_recreate_statid_maps",
                       "%s - Parent ifh 0x%x ifh 0x%x dir %d", hdr.parent_ifhandle, rec->ifh,
                       int(rec->dir));
    // The parent's own record, then its record on the subscriber's member (and base link).
    const uint32_t ul_ifhs[2] = {0, rec->ul_ifh};
    // Step 0 searches with member and base 0, step 1 with the subscriber's own ul_ifh and
    // base_ifh. Only the record found in step 1 becomes the parent; step 0 decides whether there
    // is a parent to name at all.
    const uint32_t bases[2] = {0, rec->base_ifh};
    const uint32_t which[2] = {TR_PARENT_RECREATE_1, TR_PARENT_RECREATE_3};
    for (int step = 0; step < 2; step++) {
        // Reset on each pass, so that a miss in step 1 cannot be mistaken for the record found in
        // step 0.
        if_qos *found = nullptr;
        qos_rc rc = qos_util_search_if_qos(hdr.parent_ifhandle, ul_ifhs[step], bases[step],
                                           rec->dir, &found, nullptr);
        // A sub-interface without a record of its own: its lines hang from their main
        // interface's port shaper, as on the main interface itself, and name no parent.
        if (step == 0 && rc == QOS_EA_OK && found == nullptr && !rec->bndl)
            return QOS_EA_OK;
        // A lookup can succeed and still find nothing, which leaves rc at 0. *stop is therefore
        // the only sign to the caller that no map is to be made, and the trace's last word, 1 or
        // 3, tells which step failed.
        if (rc != QOS_EA_OK || found == nullptr) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_STATSID_PARENT, rec->ifh, rc, which[step]);
            qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_recreate_statid_maps",
                               "%s - search for parent if_qos failed for if_qosparent ifh 0x%x "
                               "ifh 0x%x ul_ifh 0x%x dir %d",
                               hdr.parent_ifhandle, rec->ifh, rec->ul_ifh, int(rec->dir));
            *stop = true;
            return rc;
        }
        // A dummy parent is not named in the map: the subscriber's map is still made, with a null
        // parent, and step 1 is skipped.
        if (step == 0 && (found->flags & IF_QOS_FLAG_DUMMY_PARENT)) {
            qos_ea_debug_named(QOS_EA_DBG_BNG, "qos_ea_recreate_statid_maps",
                               "%s - BNG: Subscriber %d parent is DUMMY.\n", int(rec->ifh));
            return QOS_EA_OK;
        }
        if (step == 1) {
            qos_ea_debug_named(QOS_EA_DBG_BNG, "qos_ea_recreate_statid_maps",
                               "%s - BNG: parent qos_ifh 0x%llx\n",
                               static_cast<unsigned long long>(found->qos_ifh));
            *parent = found;
        }
    }
    return QOS_EA_OK;
}

// Recreates the map of one record; 0 also for a record that has none.
qos_rc recreate_one(const if_qos *rec)
{
    if (rec->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR)
        return QOS_EA_OK; // its shaper's map was recreated first
    qos_ea_debug_named(QOS_EA_DBG_EVENTS, "qos_ea_recreate_statid_maps",
                       "%s - if_qos 0x%p ifh 0x%x ul_ifh 0x%x spi %d spimbr %d first_instance %d",
                       static_cast<const void *>(rec), rec->ifh, rec->ul_ifh,
                       int(rec->instance_type & IF_QOS_INSTANCE_RECORD ? 1 : 0),
                       int(rec->instance_type & IF_QOS_INSTANCE_USER), int(rec->first_instance));
    // The record bit outweighs the user bit: an entry with both set still gets a map, and one with
    // the user bit alone is skipped.
    bool user = (rec->instance_type & IF_QOS_INSTANCE_USER) &&
                !(rec->instance_type & IF_QOS_INSTANCE_RECORD);
    // A port shaper's attach programs the shaper alone and makes no map: a restart makes none
    // either, as a fresh start holds none.
    if (user || rec->num_classes == 0 || rec->port_shaper)
        return QOS_EA_OK;
    if_qos *parent = nullptr;
    // Test this flag and not rc after the lookup, since rc is 0 both for "go on without a parent"
    // and for "nothing found, make no map".
    bool stop = false;
    qos_rc rc = subscriber_parent(rec, &parent, &stop);
    if (stop)
        return rc;
    // Stays 0, meaning no aggregate shaper, unless the record is a PWHE member with a parent
    // interface and output statistics. A failed lookup gives up this record's map instead of
    // making one that lacks its shaper.
    uint64_t agg = 0;
    if ((rec->pwhe_flags & IF_QOS_PWHE_MEMBER) && rec->parent_ifh != 0 &&
        (rec->intf_flags & IF_QOS_INTF_OUTPUT_STATS)) {
        rc = qos_ea_pwhe_get_agg_shaper_qos_ifh(rec, &agg);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_STATSID_AGG, rec->ifh, rec->ul_ifh, rec->dir, rc);
            qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_recreate_statid_maps",
                               "%s - qos_ea_pwhe_get_agg_shaper_qos_ifh fails rc 0x%x (%s)", rc,
                               cerr_strerror(rc));
            return rc;
        }
    }
    // The final 1 asks for a recreation. Both the subscriber parent and the shaper key are passed,
    // each possibly empty, as they are worked out independently.
    rc = qos_ea_create_ifh_statsid_map(rec, rec->qos_ifh, agg, parent, 1);
    if (rc != QOS_EA_OK) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_recreate_statid_maps",
                           "%s -  re-create statid map failed for policy %s\n", rec->policy_name);
        return rc;
    }
    qos_ea_debug_named(QOS_EA_DBG_EVENTS, "qos_ea_recreate_statid_maps",
                       "%s -  re-created statsid map for policy %s\n", rec->policy_name);
    return QOS_EA_OK;
}

} // namespace

qos_rc qos_ea_recreate_all_pwhe_agg_shaper_statsid_maps()
{
    if (hash_num_entries(qos_pwhe_db) == 0)
        return QOS_EA_OK;
    std::vector<pwhe_db_t *> dbs;
    // Room for every entry is reserved up front, so the callback's push_back need not allocate in
    // the middle of the table walk.
    dbs.reserve(hash_num_entries(qos_pwhe_db));
    // If the walk itself fails, no shaper map is made, even for entries already collected; only
    // failures after this point are isolated per shaper.
    qos_rc rc = hash_iterate_cb(qos_pwhe_db, collect_pwhe_db, &dbs);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - hash_iterate qos_pwhe_db: %p failed rc: 0x%x (%s)",
                     static_cast<void *>(qos_pwhe_db), rc, cerr_strerror(rc));
        return rc;
    }
    qos_rc first = QOS_EA_OK;
    for (size_t i = 0; i < dbs.size(); i++) {
        pwhe_db_t *db = dbs[i];
        if (db == nullptr) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - null pwhe_db in pwhe_db_ctx[%d]", int(i));
            if (first == QOS_EA_OK)
                first = QOS_EA_ERR_INVALID;
            continue;
        }
        for (pin_down_mbr *mbr : db->pin_down_mbrs) {
            // An empty member slot, or a member without a shaper, is normal and does not count as
            // a failure.
            if (mbr == nullptr || mbr->agg_shaper_info == nullptr)
                continue;
            // A restart rebuilds the info without the shaper's results, and the map counts by
            // their statistics ids: read them back unless a replayed attach did already (one that
            // is re-applied reads them only after this runs).
            rc = mbr->agg_shaper_info->results_valid ? QOS_EA_OK
                                                     : qos_ea_pwhe_get_agg_shaper_result(db, mbr);
            // Creation waits for valid results, because the classes' statistics ids and queue ids
            // are copied straight from them.
            if (rc == QOS_EA_OK)
                rc = qos_ea_create_pwhe_agg_shaper_statsid_map(mbr->agg_shaper_info, 1);
            if (rc != QOS_EA_OK) {
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - recreate statsid map for pwhe_ifh: 0x%x ul_ifh: 0x%x dir: %d "
                             "failed rc: 0x%x (%s)",
                             db->pwhe_ifh, mbr->pindown_mbr_ifh, int(db->dir), rc,
                             cerr_strerror(rc));
                // Only the first failure is kept: outcomes 0, 2 and 12 for three shapers return 2,
                // with all three tried and both failures logged.
                if (first == QOS_EA_OK)
                    first = rc; // and on with the other shapers
            }
        }
    }
    return first;
}

qos_rc qos_ea_recreate_statid_maps()
{
    // Each map stands alone: one that cannot be made costs no other interface its counters.
    qos_rc first = qos_ea_recreate_all_pwhe_agg_shaper_statsid_maps();
    // The code is logged and kept, but the walk over the records goes ahead. It comes second
    // because recreate_one skips the shapers' own member records and may pass a shaper's key as a
    // parent.
    if (first != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_recreate_all_pwhe_agg_shaper_statsid_maps failed rc: 0x%x (%s)",
                     first, cerr_strerror(first));
    for (const if_qos *rec = qos_util_get_if_qos_list_head(); rec != nullptr; rec = rec->next) {
        // Control requests run here while rec is already chosen, so a handler served at this point
        // must not free or unlink that record.
        event_serve_control(); // thousands after a restart: "ping" and "ready" are answered
        qos_rc rc = recreate_one(rec);
        // A shaper failure from the first stage takes precedence over any record's failure, and
        // later codes appear only in the log.
        if (first == QOS_EA_OK)
            first = rc;
    }
    return first;
}

// ---- Counter-read hooks -------------------------------------------------------------------

int prm_ssmh_stats_cl_read(void *prm_conn, uint32_t stats_id, uint32_t zero, uint32_t np,
                           uint32_t *count, uint64_t *pkts, uint64_t *bytes, uint32_t mode)
{
    // Checked first because *count sets how many bytes are cleared below, before the read is made.
    if (count == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s : Num read pointer is NULL", __func__);
        return int(QOS_EA_ERR_PRM_HOOK_ARG);
    }
    if (pkts == nullptr || bytes == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s : A buf pointer is NULL (0x%p, 0x%p)", __func__,
                     static_cast<void *>(pkts), static_cast<void *>(bytes));
        return int(QOS_EA_ERR_PRM_HOOK_ARG);
    }
    // *count is in 8-byte entries, so a count of 4 clears 32 bytes in each array, and both arrays
    // must be at least that long. Entries the read does not fill then hold 0 instead of the
    // caller's old contents.
    std::memset(pkts, 0, size_t(*count) * sizeof(uint64_t));
    std::memset(bytes, 0, size_t(*count) * sizeof(uint64_t));
    return rvp_prm_stats_cl_read(prm_conn, stats_id, zero, np, count, pkts, bytes, mode);
}

int prm_ssmh_stats_cl_read_with_timestamp(void *prm_conn, uint32_t stats_id, uint32_t zero,
                                          uint32_t np, uint32_t *count, uint64_t *pkts,
                                          uint64_t *bytes, uint64_t *ts_ms, uint32_t mode)
{
    if (count == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s : Num read pointer is NULL", __func__);
        return int(QOS_EA_ERR_PRM_HOOK_ARG);
    }
    if (pkts == nullptr || bytes == nullptr || ts_ms == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s : A buf pointer is NULL (0x%p, 0x%p, 0x%p)",
                     __func__, static_cast<void *>(pkts), static_cast<void *>(bytes),
                     static_cast<void *>(ts_ms));
        return int(QOS_EA_ERR_PRM_HOOK_ARG);
    }
    // The timestamps are cleared along with the counters, so an entry left unfilled shows time 0
    // and not a stale time beside zero counts.
    std::memset(pkts, 0, size_t(*count) * sizeof(uint64_t));
    std::memset(bytes, 0, size_t(*count) * sizeof(uint64_t));
    std::memset(ts_ms, 0, size_t(*count) * sizeof(uint64_t));
    return rvp_prm_stats_cl_read_with_timestamp(prm_conn, stats_id, zero, np, count, pkts, bytes,
                                                ts_ms, mode);
}

// ---- Start-up -----------------------------------------------------------------------------

namespace
{

// The handle has meaning only while rate_thread_started is true; stop_rate_thread tests the flag
// before touching it.
pthread_t rate_thread;
bool rate_thread_started = false;

void *qos_ea_stats_rate_thread_main(void *)
{
    // Returns only when the library's loop ends, and that return is what lets the join in
    // stop_rate_thread succeed.
    tallyra_rate();
    return nullptr;
}

// At process end: the rate loop is stopped and its thread joined before static objects it
// reads are destroyed. Bounded: a loop that never started is given up on after two seconds.
void stop_rate_thread()
{
    if (!rate_thread_started)
        return;
    // Up to 2000 passes with a 1 ms sleep give the two-second limit. The stop request is repeated
    // on every pass, so nothing depends on one made before the thread had entered its loop.
    for (int i = 0; i < 2000; i++) {
        tallyra_rate_stop();
        // The try form returns at once with an error while the thread is still running, where a
        // plain join could hang process exit.
        if (pthread_tryjoin_np(rate_thread, nullptr) == 0) {
            // A joined handle must not be joined again, so the flag is cleared to make a second
            // call return at once.
            rate_thread_started = false;
            return;
        }
        usleep(1000);
    }
}

} // namespace

void qos_ea_stats_rate_thread_create()
{
    sigset_t set;
    // A new thread inherits its creator's signal mask, so the signals are blocked before
    // pthread_create; blocking them inside the thread would leave a gap at its start. The mask is
    // not restored, so they stay blocked in the calling thread too.
    if (sigemptyset(&set) != 0 || sigaddset(&set, SIGRTMIN + 6) != 0 ||
        sigaddset(&set, SIGRTMIN + 10) != 0 || pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        abort();
    int rc = pthread_create(&rate_thread, nullptr, qos_ea_stats_rate_thread_main, nullptr);
    // pthread functions return the error number and do not set errno, hence strerror(rc). The exit
    // handler is not registered yet, so exit does not try to join a thread that does not exist.
    if (rc != 0) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - %s : 0x%08x : Could not create qos stats rate thread (%s)", __func__,
                     unsigned(rc), strerror(rc));
        exit(1);
    }
    // Linux limits thread names to 15 characters and this one has 11. The result is ignored
    // because the name is only a label.
    pthread_setname_np(rate_thread, "rate thread");
    rate_thread_started = true;
    // Exit handlers and static destructors run in reverse order of registration, so the thread is
    // stopped before objects constructed earlier than this call are destroyed. Statics constructed
    // later go first and must not be used by the rate loop.
    atexit(stop_rate_thread);
}

namespace
{

// What the statistics library asks of the agent.
void *agent_prm_conn()
{
    // Handed over as a function, so the library gets the connection as it stands at each call and
    // not a copy from start-up.
    return prm_conn;
}

bool agent_counters_bound()
{
    // Reduces the agent's flag to a bool at each call, so a connection opened after start-up is
    // noticed.
    return prm_qos_stats_conn_opened != 0;
}

} // namespace

void qos_ea_tallyra_start(event_mgr_t *evm)
{
    // The hooks are registered before tallyra_main, so the library already has its read functions
    // when it initialises. The initialiser is positional: the plain read comes first, then the
    // timestamped one.
    const prm_stats_fns hooks{prm_ssmh_stats_cl_read, prm_ssmh_stats_cl_read_with_timestamp};
    tallyra_add_stats_fn(&hooks);
    const tallyra_settings settings{agent_prm_conn, queue_stats_ids_base, agent_counters_bound,
                                    qos_ea_sm_statid_maps_pending};
    tallyra_main(evm, &settings);
}
