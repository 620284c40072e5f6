/*
 * Turns one statistics item of a request batch into a reply status and an encoded payload. The
 * parameter block is converted to host order, its command code picks how records are looked up,
 * and the interface kind decides which records are read into consecutive reply slots; a class walk
 * then encodes the slots into one bag, or one bag per slot merged into a combined list. Slots,
 * contexts (ea_stats_ctx_arr) and member handles (glob_mbr_ifh_arr) are global and share one
 * index, so they are reset before an item and must be walked before the next item begins. The
 * record-set functions also serve clears, where some records are cleared in hardware and take no
 * slot.
 */
#include "agent/statistics/qos_ea_stats_req.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "agent/statistics/qos_ea_bags.h"
#include "agent/statistics/qos_ea_pwhe_shaper_stats.h"
#include "agent/statistics/qos_ea_stats_fill.h"
#include "agent/statistics/qos_ea_statsid_map.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/spi.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/im/imc.h"
#include "platform/np/np.h"

namespace
{

constexpr uint16_t CAPS_INGRESS = 165;
constexpr uint16_t CAPS_EGRESS = 166;
// Bounds the loops over sat_base_info::base_ifh. Zero entries are skipped one by one, so the used
// entries need not be contiguous.
constexpr uint32_t SAT_BASES = 10;

// Separates "no such instance" from real lookup failures: the get path answers these codes with
// status 0 and no payload, and passes other nonzero codes on.
bool instance_not_found(uint32_t rc)
{
    return rc == QOS_EA_ERR_SPI_ID_NOT_FOUND || rc == QOS_EA_ERR_SPI_NOT_FOUND ||
           rc == QOS_EA_ERR_SPI_OTHER_DIR || rc == QOS_EA_ERR_SPI_NO_IF_QOS;
}

// In clear mode this sends a record to qos_ea_prm_ssmh_clear_stats instead of a slot. The parent
// mark or either intf_type value is enough.
bool is_subscriber(const if_qos *r)
{
    return r->valid_subscriber_parent || r->intf_type == 65 || r->intf_type == 66;
}

// A record with an empty class list has nothing to report; the fan-outs skip it without an error.
bool has_classes(const if_qos *r)
{
    return r->class_list.qhead != nullptr;
}

} // namespace

bool qos_ea_stats_req_read(const im_caps_record *item, stats_req_host *out)
{
    // A block longer than stats_req is accepted and its extra bytes are ignored.
    if (!item || !item->dpc_params || item->dpc_params_len_bytes < sizeof(stats_req))
        return false;
    // Swapping is done on this copy, so the item keeps its network-order block and can be read
    // again; memcpy also asks no alignment of dpc_params.
    std::memcpy(&out->wire, item->dpc_params, sizeof(stats_req));
    stats_req &w = out->wire;
    // Each integer word has to be in this list: one left out would stay in network order, so a 1
    // would read as 0x01000000 on a little-endian host.
    for (uint32_t *word :
         {&w.word0, &w.if_type, &w.caps_type, &w.cmd_code, &w.member_ifh, &w.since_clear})
        *word = ntohl(*word);
    // A name may fill its wire field with no terminator, so the host buffers have to be at least
    // one byte longer than the wire fields.
    std::memcpy(out->spi_name, w.spi_name, sizeof w.spi_name);
    out->spi_name[sizeof w.spi_name] = '\0';
    std::memcpy(out->policy_name, w.policy_name, sizeof w.policy_name);
    out->policy_name[sizeof w.policy_name] = '\0';
    return true;
}

// The braces hold valid, spi, member and np_select in that order. Code 2, for example, gives
// {true, false, true, -1}: lookup by interface, member_ifh honoured, and an NP-virtual interface
// refused.
stats_cmd_sel qos_ea_stats_cmd_select(uint32_t cmd_code)
{
    switch (cmd_code) {
    case 0:
    case 11:
    case 12:
        return {true, false, false, 0};
    case 1:
        return {true, true, false, -1};
    case 2:
    case 7:
        return {true, false, true, -1};
    case 3:
    case 8:
        return {true, false, false, 1};
    case 4:
    case 5:
        return {true, true, true, -1};
    case 10:
        return {true, false, false, -1};
    default:
        return {false, false, false, -1};
    }
}

qos_rc qos_ea_stats_use_instance(if_qos **rec)
{
    if_qos *r = *rec;
    // Only a record with the USER bit and without the RECORD bit is replaced; one with both bits
    // set is kept as it is.
    if ((r->instance_type & (IF_QOS_INSTANCE_USER | IF_QOS_INSTANCE_RECORD)) !=
        IF_QOS_INSTANCE_USER)
        return QOS_EA_OK;
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - overriding if_qos with instance if_qos");
    uint32_t rc =
        instance_manager_get_instance_if_qos(r->instance_id, r->ul_id, r->base_ul_id, r->dir, rec);
    // The lookup writes straight into *rec, so a failure has to put the old record back. A zero
    // code with a null record is turned into QOS_EA_ERR_STATS, so a return of 0 means that *rec is
    // usable.
    if (rc != 0 || !*rec) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance_manager_get_instance_if_qos() fails, %d",
                     int(rc));
        *rec = r;
        return rc ? rc : QOS_EA_ERR_STATS;
    }
    return QOS_EA_OK;
}

qos_rc qos_ea_stats_set_add(stats_set *set, if_qos *rec, uint32_t member_ifh)
{
    // Tested before the read because k indexes the global slot, context and handle arrays.
    if (set->used >= QOS_EA_STATS_SLOTS) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - more than %u records to report", QOS_EA_STATS_SLOTS);
        return QOS_EA_ERR_STATS;
    }
    uint32_t k = set->used;
    qos_rc rc = qos_ea_get_stats(rec, k, 0);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Get stats bundle mbr failed if_qos:%p\n",
                     static_cast<void *>(rec));
        return rc;
    }
    qos_ea_stats_ctx_init(k, rec, set->clear_mode, set->since_clear);
    if (set->bulk) {
        // Stored one-based: slot 0 is kept as 1.
        ea_stats_ctx_arr[k].pinned_slot = k + 1;
        // Runs parallel to the slots: bulk_answer hands this array to the interface name lookup
        // and pairs name i with slot i.
        glob_mbr_ifh_arr[k] = member_ifh;
    }
    // Advanced only after the read succeeded, so a failed read uses up no slot and callers can
    // find the slot just filled at used - 1.
    set->used++;
    set->last = rec;
    return QOS_EA_OK;
}

// One candidate of a member fan-out: its record into a slot (or, clearing a subscriber, its
// counters cleared in hardware).
static qos_rc add_member(stats_set *set, uint32_t ifh, uint32_t m, uint32_t base, const void *key)
{
    if_qos *r = nullptr;
    qos_util_search_if_qos(ifh, m, base, set->dir, &r, key);
    // A missing record ends the whole item, whereas a record without classes is only skipped.
    if (!r)
        return QOS_EA_ERR_STATS;
    if (!has_classes(r)) {
        qos_ea_debug(QOS_EA_DBG_STATS,
                     "%s - Bundle if_qos:%p ifh: %x ul_ifh: %x dir: %u skipped because of "
                     "IIR_ADD_FAILURE",
                     static_cast<void *>(r), r->ifh, r->ul_ifh, set->dir);
        return QOS_EA_OK;
    }
    qos_rc rc = qos_ea_stats_use_instance(&r);
    if (rc)
        return rc;
    // Tested after the instance replacement, so the shared instance record is what counts as a
    // subscriber or not. A failed hardware clear is logged and the remaining members still get
    // their turn.
    if (set->clear_mode && is_subscriber(r)) {
        rc = qos_ea_prm_ssmh_clear_stats(r);
        if (rc)
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_clear_ifqos_stats failed ifh: %x ul_ifh: %x error: %s",
                         r->ifh, r->ul_ifh, cerr_strerror(rc));
        return QOS_EA_OK;
    }
    // r may now be the shared instance, whose counters are the ones read; m stays the member's own
    // handle for per-member replies.
    return qos_ea_stats_set_add(set, r, m);
}

qos_rc qos_ea_stats_bundle_members(stats_set *set, const if_qos *bundle, uint32_t ifh, bool by_spi,
                                   const void *key)
{
    ifh_info_t info{};
    if (ifh_info(ifh, &info) != 0) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_is_subinterface() failed");
        return QOS_EA_ERR_STATS;
    }
    bool sub =
        info.pm_type == TSR_PM_MAPPED_IFT_SUB || info.pm_type == TSR_PM_MAPPED_IFT_BUNDLE_SUB;
    bsdb *db = nullptr;
    // A sub-interface or a lookup by name searches with the record's own handle, since a record
    // found by name can be an instance whose handle differs from ifh; a main bundle searches with
    // ifh.
    uint32_t rc = (sub || by_spi) ? bsdb_search(4, bundle->ifh, set->dir, &db, 0)
                                  : bsdb_search(3, ifh, set->dir, &db, 0);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - bsdb_search failed ifh 0x%x dir %d qifh 0x%llx rc 0x%x", ifh,
                     int(set->dir), static_cast<unsigned long long>(bundle->qos_ifh), unsigned(rc));
        return rc;
    }
    // Returns 0 with the set still empty; in the get path that leaves walk null and gives status 0
    // without payload.
    if (!db) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_search NULL");
        return QOS_EA_OK;
    }
    for (uint32_t m : db->mbr_ifh) {
        if (!m)
            continue;
        ifh_sat_port_info port{};
        // A failed port query drops this member only, while a failure in add_member ends the item.
        if (ifh_2_port_info(m, &port) != 0) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to get Port info for UL ifh 0x%x\n", m);
            continue;
        }
        if (!port.is_sat) {
            if (qos_rc r = add_member(set, ifh, m, 0, key))
                return r;
            continue;
        }
        sat_base_info *sat = nullptr;
        if (qos_util_search_sat_base_info(m, set->dir, &sat) != 0 || !sat)
            continue;
        // A satellite member takes one slot per base link: with three nonzero handles it fills up
        // to three slots, all remembered under the same member handle m. The sequence key is not
        // used here.
        for (uint32_t b = 0; b < SAT_BASES; b++)
            if (sat->base_ifh[b])
                if (qos_rc r = add_member(set, ifh, m, sat->base_ifh[b], nullptr))
                    return r;
    }
    return QOS_EA_OK;
}

qos_rc qos_ea_stats_np_records(stats_set *set, uint32_t ifh, int np_select)
{
    // Negative for commands that do not select NPs, which are thereby refused on an NP-virtual
    // interface.
    if (np_select < 0) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - wrong stats_req->cmd_code");
        return QOS_EA_ERR_STATS;
    }
    // np_select 1 gives the range 10 to 11, so only j = 10 is visited; 0 gives every NP from 0 up.
    uint32_t from = np_select ? 10 : 0, to = np_select ? 11 : tsr_np_how_many();
    for (uint32_t j = from; j < to; j++) {
        if_qos *r = nullptr;
        // The per-NP record is searched under j + 1, so NP 0 is looked up as 1; a 0 in that place
        // is what the lookup of the plain interface record passes.
        qos_util_search_if_qos(ifh, j + 1, 0, set->dir, &r, nullptr);
        if (!r) {
            qos_ea_debug(QOS_EA_DBG_CAPS, "%s - if_qos_np is NULL");
            return QOS_EA_ERR_STATS_MEMBER;
        }
        // Skipped NPs are no error. If all of them are skipped, set->last stays null and a get
        // answers status 0 without payload.
        if (!has_classes(r) || r->np_down)
            continue;
        if (qos_rc rc = qos_ea_stats_set_add(set, r, 0))
            return rc;
        // set_add has already moved used on, so the slot just filled is used - 1. These fields are
        // set after its context initialisation, which might otherwise overwrite them.
        ea_stats_ctx &c = ea_stats_ctx_arr[set->used - 1];
        c.rate_stats = reinterpret_cast<uintptr_t>(r->rate_stats);
        c.is_satellite = c.is_mim = 0;
    }
    return QOS_EA_OK;
}

uint32_t qos_ea_pwhe_stats_parent(uint32_t ifh, uint32_t dir, uint32_t pm_type, uint32_t parent_ifh)
{
    if (pm_type != TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER)
        return parent_ifh;
    if_qos *line = nullptr;
    qos_util_search_if_qos(ifh, 0, 0, dir, &line, nullptr);
    // The query's parent remains the answer when the line has no record or its record names no
    // parent.
    return line && line->parent_ifh ? line->parent_ifh : parent_ifh;
}

qos_rc qos_ea_pwhe_fill_stats_walk_ctx(uint32_t parent_ifh, uint32_t ifh, uint32_t mbr_ifh,
                                       uint32_t dir, ea_stats_ctx *, uint32_t mode,
                                       uint32_t since_clear, if_qos **rec)
{
    // This set is local and starts at slot 0, so a call overwrites the first slots and the
    // caller's own stats_set does not see how many were filled.
    stats_set set{mode, since_clear, dir, false};
    pwhe_mbr_list *list = nullptr;
    qos_rc rc = QOS_EA_OK;
    bool found = false;
    if_qos *last = nullptr;
    // Handles one record for both ways in: the record given in *rec, or each pin-down member found
    // below.
    auto one = [&](if_qos *r) -> qos_rc {
        // Noted before the instance lookup, so that a record whose lookup fails, or that is
        // skipped for lack of classes, still reaches the release at the end.
        last = r;
        qos_rc orc = qos_ea_stats_use_instance(&r);
        if (orc)
            return orc;
        if (!has_classes(r)) {
            qos_ea_debug(QOS_EA_DBG_STATS,
                         "%s - pwhe member_if_qos:%p member_if_qos: %x ul_ifh: %x dir: %u "
                         "skipped because of NULL class-info",
                         static_cast<void *>(r), r->ifh, r->ul_ifh, dir);
            return QOS_EA_OK;
        }
        last = r;
        // Beside sub-interface policies the main interface's figures take in its shaper's sums
        // of them, which have no backup: its clear is made in hardware, and its counts since a
        // clear are its counts. A sub-interface keeps backups as any interface does, so that a
        // clear keeps its totals, and so does a main interface whose policy is no aggregate
        // shaper (no sub-interface policy stands beside it): its clear is an interface's own.
        bool agg_main = pwhe_coexist_cfg[r->dir & 1] && parent_ifh == 0 &&
                        (r->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR);
        if (mode && agg_main) {
            // The aggregate clear runs only if this preparation of the record returned 0; either
            // failure is returned and ends the member loop.
            orc = qos_ea_set_pwhe_db_in_if_qos_tmp(r);
            if (!orc)
                orc = qos_ea_clear_pwhe_agg_shaper_stats(r);
            found = found || orc == QOS_EA_OK;
            return orc;
        }
        // Marks success for a subscriber clear as well: it fills no slot, and without the mark the
        // check for an empty result would report an error.
        found = true;
        if (mode && is_subscriber(r))
            return qos_ea_prm_ssmh_clear_stats(r);
        // Set anew for each record because the set is reused: after an aggregate main record was
        // given 0, the next record must get the requested value back.
        set.since_clear = agg_main ? 0 : since_clear;
        orc = qos_ea_stats_set_add(&set, r, 0);
        if (orc)
            return orc;
        ea_stats_ctx &c = ea_stats_ctx_arr[set.used - 1];
        c.rate_stats = reinterpret_cast<uintptr_t>(r->rate_stats);
        c.is_satellite = c.is_mim = 0;
        c.pwhe_agg_member = (r->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR) ? 1 : 0;
        return QOS_EA_OK;
    };
    if (rec && *rec) {
        rc = one(*rec);
    } else if (ifh == 0) {
        // Returning early is fine for ownership here: no list has been fetched and no record
        // handled yet.
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - pwhe_ifh is NULL\n");
        return 22;
    } else {
        // With a parent, ifh is the sub-interface: parent 0x100 and ifh 0x200 give pwhe 0x100 and
        // sub 0x200. Without one, ifh is the PWHE interface itself and sub is 0.
        uint32_t pwhe = parent_ifh ? parent_ifh : ifh, sub = parent_ifh ? ifh : 0;
        pwhe_db_t *db = nullptr;
        rc = qos_ea_pwhe_db_search(pwhe, dir, &db);
        if (!rc)
            rc = qos_ea_pwhe_getall_pindown_mbrs(db, pwhe, sub, dir, &list);
        ifh_info_t minfo{};
        if (!rc && mbr_ifh && ifh_info(mbr_ifh, &minfo) != 0)
            rc = QOS_EA_ERR_STATS;
        // Testing rc in the condition stops the loop at the first failing member, and skips it
        // altogether if a query above failed.
        for (uint32_t i = 0; !rc && list && i < list->count; i++) {
            const pin_down_mbr *m = list->mbrs[i];
            if (!m)
                continue;
            bool bundle = mbr_ifh && minfo.pm_type == TSR_PM_MAPPED_IFT_BUNDLE;
            // A bundle handle keeps every pin-down member that belongs to that bundle, any other
            // handle only the member with that very handle, and 0 keeps them all.
            if (mbr_ifh && (bundle ? m->bdl_ifh != mbr_ifh : m->pindown_mbr_ifh != mbr_ifh))
                continue;
            if_qos *r = nullptr;
            qos_util_search_if_qos(ifh, m->pindown_mbr_ifh, 0, dir, &r, nullptr);
            // Unlike in add_member, a member without a record is passed over and the walk goes on.
            if (!r) {
                qos_ea_debug(QOS_EA_DBG_STATS,
                             "%s - search_if_qos returns NULL ifh: 0x%x ul_ifh: 0x%x dir: %d\n",
                             ifh, m->pindown_mbr_ifh, int(dir));
                continue;
            }
            rc = one(r);
        }
    }
    // Reached when nothing was read or cleared, also when each member was skipped for having no
    // classes.
    if (!rc && !found && set.used == 0) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - ERROR no PWHE member ifqos found: pwhe_ifh: 0x%x ul_ifh: 0x%x dir: %d",
                     ifh, mbr_ifh, int(dir));
        rc = 2;
    }
    // Prefers the last record that got a slot; if subscribers were only cleared there is none, and
    // the last record handled is stored.
    if (!rc && rec && !*rec)
        *rec = set.last ? set.last : last;
    // Resets the cursor in the slot after the last one filled. When all slots are in use there is
    // no such slot, hence the bound.
    if (set.used < QOS_EA_STATS_SLOTS)
        ea_stats_ctx_arr[set.used].class_cursor = nullptr;
    // Done on failure too, and only after the loop, since the record is still in use until then.
    if (last)
        qos_util_free_if_qos_tmp(last);
    // Releases the list block alone, not the members it points to; null is fine for free.
    free(list);
    return rc;
}

namespace
{

// The answer of one get item being built.
struct get_job {
    const im_caps_record *item;
    stats_req_host req;
    stats_cmd_sel sel;
    bool bulk;
    // Zero when the command takes no member or when every member is wanted; a nonzero handle
    // narrows the lookup to that member.
    uint32_t member;
    stats_set set;
    // Its policy_handle drives the class walk. Null after a successful resolve means status 0 with
    // no payload.
    if_qos *walk = nullptr;
    // Set to 1 when the record was picked by policy name from two sequences, so that bundle
    // members are searched with the same sequence.
    uint32_t multi = 0;
    // Heap block owned by the job until qos_ea_stats_answer hands it to the reply or frees it.
    uint8_t *payload = nullptr;
    uint64_t payload_len = 0;
};

// The bag wrapped in its 12-byte header and 4-byte tail.
qos_rc stats_resp(get_job *j, const uint8_t *bag, uint32_t len)
{
    // For a bag of 100 bytes this takes 116: the length in network order at bytes 4 to 7, the bag
    // at 12 to 111, and zeros elsewhere. Widening len first keeps the sum from wrapping in 32
    // bits.
    auto *p = static_cast<uint8_t *>(calloc(1, size_t(len) + 16));
    if (!p) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s:calloc stats_resp (%u) failed \n", "fill_stats",
                     len + 16);
        return QOS_EA_ERR_STATS;
    }
    uint32_t hl = htonl(len);
    std::memcpy(p + 4, &hl, 4);
    std::memcpy(p + 12, bag, len);
    j->payload = p;
    j->payload_len = uint64_t(len) + 16;
    return QOS_EA_OK;
}

// Builds the bag directly from the record without reading counters, so no slot is filled and no
// class walk follows.
qos_rc waiting_answer(get_job *j, const if_qos *r)
{
    qos_stats rec{};
    // Both strings are borrowed, one from the record and one a literal, so nothing may free them
    // through rec.
    rec.PolicyName = const_cast<char *>(r->policy_name);
    rec.State = 1;
    rec.StateDescription = const_cast<char *>("Waiting for 2nd policy");
    uint8_t *bag = nullptr;
    uint32_t len = 0;
    uint32_t rc = bag_encode(&bag, &len, &rec, &qos_stats_bag);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: Encode bulk stats failed. Error: %s", "fill_stats",
                     cerr_strerror(rc));
        return rc;
    }
    rc = stats_resp(j, bag, len);
    free(bag);
    return rc;
}

// Finds the item's record (steps for kinds other than PWHE and satellite base links); 0 with
// j->walk null answers status 0 without payload.
qos_rc find_record(get_job *j, const ifh_info_t &info, if_qos **out, bool *done)
{
    uint32_t ifh = j->item->ifh, dir = j->set.dir;
    if_qos *r = nullptr;
    uint32_t kind = info.pm_type;
    *out = nullptr;
    if (kind == TSR_PM_MAPPED_IFT_MAIN || kind == TSR_PM_MAPPED_IFT_SUB ||
        kind == TSR_PM_MAPPED_IFT_BUNDLE || kind == TSR_PM_MAPPED_IFT_BUNDLE_SUB) {
        uint32_t type = 0;
        uint64_t seq = 0;
        // If the answer is not 1 for one of these kinds, r stays null and the item ends with
        // status 0 and no payload.
        uint32_t got = qos_ea_get_policy_type_and_info(ifh, dir, &type, &seq);
        if (got == 1 && type == 1) {
            // Bit s of seq tells that sequence s exists: seq 6 has bits 1 and 2 set, so keys {1,
            // 1} and {1, 2} are tried in turn until a policy name matches.
            for (uint32_t s = 1; s <= 2 && !r; s++) {
                if (!(seq & (1u << s)))
                    continue;
                uint32_t key[2] = {1, s};
                if_qos *c = nullptr;
                qos_util_search_if_qos(ifh, j->member, 0, dir, &c, key);
                if (c && strncmp(c->policy_name, j->req.policy_name, QOS_POLICY_NAME_SIZE - 1) == 0)
                    r = c;
            }
            // Policies exist here but none bears the requested name, which is an error, unlike an
            // interface with no record at all.
            if (!r) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search_if_qos fails\n");
                return QOS_EA_ERR_INVALID;
            }
            j->multi = 1;
        } else if (got == 1) {
            qos_util_search_if_qos(ifh, j->member, 0, dir, &r, nullptr);
        }
        if (r && (r->flags & IF_QOS_FLAG_SECOND_PENDING)) {
            *done = true;
            return waiting_answer(j, r);
        }
    } else {
        qos_util_search_if_qos(ifh, j->member, 0, dir, &r, nullptr);
    }
    if (!r) {
        qos_ea_debug(QOS_EA_DBG_STATS, "%s - search_if_qos fails\n");
        *done = true;
        return QOS_EA_OK;
    }
    if (r->instance_type == IF_QOS_INSTANCE_DUMMY) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - interface: 0x%x, ul_ifh 0x%x, dir: %u Dummy if qos found. No stats "
                     "available",
                     ifh, j->member, dir);
        return QOS_EA_ERR_STATS;
    }
    // The interface's record had to be found first even for a lookup by name, since its fields
    // choose the kind of instance to search.
    if (j->member == 0 && j->sel.spi) {
        // With bndl 1, IF_QOS_INTF_BASE_GIVEN set and mapped_ift 2, the search uses kind 0; with
        // mapped_ift 1 or 5 it stays 1.
        uint32_t kind_spi = r->bndl;
        if ((r->intf_flags & IF_QOS_INTF_BASE_GIVEN) && r->mapped_ift != 1 && r->mapped_ift != 5)
            kind_spi = 0;
        if_qos *inst = nullptr;
        uint32_t rc =
            instance_manager_get_instance_if_qos_by_name(j->req.spi_name, kind_spi, dir, &inst);
        if (instance_not_found(rc)) {
            *done = true;
            return QOS_EA_OK;
        }
        if (rc)
            return rc;
        if (!inst) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - spi: %s dir: %u if_qos not found", j->req.spi_name,
                         dir);
            return QOS_EA_ERR_STATS;
        }
        r = inst;
    }
    if (qos_rc rc = qos_ea_stats_use_instance(&r))
        return rc;
    *out = r;
    return QOS_EA_OK;
}

// Resolves the record set into the slots; 0 with j->walk set, or with it null for status 0
// without payload.
qos_rc resolve(get_job *j)
{
    uint32_t ifh = j->item->ifh, dir = j->set.dir;
    ifh_info_t info{};
    if (uint32_t rc = ifh_info(ifh, &info)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_info ifh: 0x%x failed: %x (%s)", ifh, rc,
                     cerr_strerror(rc));
        return QOS_EA_ERR_STATS;
    }
    bool sat = false;
    // Only the port query tells whether the member is a satellite port, so a failed query ends the
    // item rather than guessing a path.
    if (j->member) {
        ifh_sat_port_info port{};
        if (ifh_2_port_info(j->member, &port) != 0) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to get Port info for UL ifh 0x%x\n",
                         j->member);
            return QOS_EA_ERR_STATS;
        }
        sat = port.is_sat;
    }
    // A range test: it relies on the PWHE kinds having consecutive values with the subscriber kind
    // last.
    if (info.pm_type >= TSR_PM_MAPPED_IFT_PWHE &&
        info.pm_type <= TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER) {
        // Checks only that the named instance exists; the records themselves come from the
        // pin-down walk below.
        if (j->sel.spi) {
            if_qos *inst = nullptr;
            uint32_t rc =
                instance_manager_get_instance_if_qos_by_name(j->req.spi_name, 1, dir, &inst);
            if (instance_not_found(rc) || (!rc && !inst))
                return QOS_EA_OK;
            if (rc)
                return rc;
        }
        // Has to be null on entry: a record passed in would be handled alone and the member walk
        // skipped.
        if_qos *r = nullptr;
        uint32_t parent = qos_ea_pwhe_stats_parent(ifh, dir, info.pm_type, info.parent_ifh);
        qos_rc rc = qos_ea_pwhe_fill_stats_walk_ctx(parent, ifh, j->member, dir, ea_stats_ctx_arr,
                                                    0, j->req.wire.since_clear, &r);
        if (rc)
            return rc;
        if (!r)
            return QOS_EA_ERR_STATS;
        j->walk = r;
        return QOS_EA_OK;
    }
    if (sat) {
        sat_base_info *sb = nullptr;
        if (qos_util_search_sat_base_info(j->member, dir, &sb) != 0 || !sb)
            return QOS_EA_ERR_STATS;
        for (uint32_t b = 0; b < SAT_BASES; b++) {
            if (!sb->base_ifh[b])
                continue;
            if (qos_rc rc = add_member(&j->set, ifh, j->member, sb->base_ifh[b], nullptr))
                return rc;
        }
        j->walk = j->set.last;
        // Ends in an error when no base link filled a slot, where the bundle path below answers
        // status 0.
        return j->walk ? QOS_EA_OK : QOS_EA_ERR_STATS;
    }
    if_qos *r = nullptr;
    bool done = false;
    if (qos_rc rc = find_record(j, info, &r, &done); rc || done)
        return rc;
    if (j->bulk && !r->bndl) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Received get all member for non-bundle intf ifh = 0x%x", ifh);
        return QOS_EA_ERR_STATS;
    }
    // ul_ifh 0 marks the bundle's own record, which is fanned out to its members; a record found
    // for one member has its handle there and is reported as a single record below.
    if (r->bndl && r->ul_ifh == 0) {
        uint32_t key[2] = {1, 0};
        const void *k = nullptr;
        if (j->multi) {
            // Carries over the sequence of the policy already matched by name: for seq_id 2 the
            // members are searched with {1, 2}.
            key[1] = r->seq_id;
            k = key;
        }
        if (qos_rc rc = qos_ea_stats_bundle_members(&j->set, r, ifh, j->sel.spi, k))
            return rc;
        ea_stats_ctx_arr[0].multi_policy = j->multi;
        j->walk = j->set.last;
        return QOS_EA_OK;
    }
    if (r->is_all_np_virtual_interface) {
        if (qos_rc rc = qos_ea_stats_np_records(&j->set, ifh, j->sel.np_select))
            return rc;
        j->walk = j->set.last;
        return QOS_EA_OK;
    }
    if (qos_rc rc = qos_ea_stats_set_add(&j->set, r, 0)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Get stats failed if_qos:%p\n", static_cast<void *>(r));
        return rc;
    }
    if (r->sfrag_info == 2) {
        bsdb *db = nullptr;
        uint32_t rc = bsdb_search(1, r->ifh, r->dir, &db, 0);
        if (rc || !db) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - bsdb_search failed or bsdb is NULL ifh 0x%x dir %d qifh 0x%llx rc "
                         "0x%x",
                         r->ifh, int(r->dir), static_cast<unsigned long long>(r->qos_ifh),
                         unsigned(rc));
            return rc;
        }
        // Slot 0 is the one just filled, as this path adds a single record to an empty set.
        ea_stats_ctx_arr[0].sfrag_bsdb = db;
    }
    j->walk = r;
    return QOS_EA_OK;
}

// One entry per member, each from its own walk (kind 6).
qos_rc bulk_answer(get_job *j, const stats_walk_ctx &w)
{
    uint32_t n = j->set.used;
    if (n == 0)
        return QOS_EA_ERR_STATS_MEMBER;
    auto *entries =
        static_cast<policy_stats_service_info *>(calloc(n, sizeof(policy_stats_service_info)));
    if (!entries)
        return QOS_EA_ERR_STATS_MEMBER;
    // From here on entries hangs off all, so the one bag_free_indirections call at the end covers
    // it and the decoded statistics on success and failure alike.
    policy_stats_service_info_bulk all{n, entries};
    qos_rc rc = QOS_EA_OK;
    // Name i occupies 64 bytes from offset 64 * i.
    char *names = static_cast<char *>(calloc(n, 64));
    auto *results = static_cast<uint32_t *>(calloc(n, sizeof(uint32_t)));
    if (!names || !results) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: calloc failed if_name: %p rc_arr: %p",
                     "fill_stats", static_cast<void *>(names), static_cast<void *>(results));
        rc = QOS_EA_ERR_STATS_MEMBER;
    } else if (int nrc = imc_interface_name(nullptr, n, glob_mbr_ifh_arr, 0, names, results)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: get intf name failed %s", "fill_stats",
                     cerr_strerror(nrc));
        rc = nrc;
    }
    for (uint32_t i = 0; i < n && !rc; i++) {
        uint8_t *bag = nullptr;
        uint32_t len = 0;
        // Starts at slot i's own context, so each member gets a bag of its own, which is then
        // decoded into its entry for encoding with the others.
        rc =
            qos_ea_stats_walk_classes(j->walk->policy_handle, &w, &ea_stats_ctx_arr[i], &bag, &len);
        if (rc) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - %s: stats_for_all_classes policy %s i %d failed %s", "fill_stats",
                         j->walk->policy_name, int(i), cerr_strerror(rc));
            break;
        }
        rc = bag_decode(bag, len, &entries[i].stats, &qos_stats_bag);
        free(bag);
        if (rc)
            break;
        // A name that could not be found is only logged; the member's entry still goes out.
        if (results[i])
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: Could not get ifname for ifh 0x%x",
                         "fill_stats", glob_mbr_ifh_arr[i]);
        // Copies 63 of the 64 bytes, leaving the terminating zero of the calloc'd entry in place.
        memcpy(entries[i].ifname, names + 64 * size_t(i), 63);
        entries[i].dir = uint16_t(j->set.dir);
        entries[i].stats_bag_size = len;
    }
    uint8_t *bag = nullptr;
    uint32_t len = 0;
    if (!rc)
        rc = bag_encode(&bag, &len, &all, &policy_stats_service_info_bulk_bag);
    bag_free_indirections(&all, &policy_stats_service_info_bulk_bag);
    free(names);
    free(results);
    if (!rc) {
        // The combined bag is the payload as it stands, without the header and tail that
        // stats_resp adds to a single answer.
        j->payload = bag;
        j->payload_len = len;
    }
    return rc;
}

qos_rc answer(get_job *j)
{
    uint16_t caps = j->item->caps;
    // Decides only whether the item is accepted; the direction is taken from caps_type in the
    // parameters.
    if (caps != CAPS_INGRESS && caps != CAPS_EGRESS) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: Invalid capsulation type %u in DPC data",
                     "fill_stats", unsigned(caps));
        return QOS_EA_ERR_STATS;
    }
    if (!qos_ea_stats_req_read(j->item, &j->req)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - short statistics parameters (%llu bytes)",
                     static_cast<unsigned long long>(j->item->dpc_params_len_bytes));
        return QOS_EA_ERR_STATS;
    }
    const stats_req &w = j->req.wire;
    if (w.if_type != 1) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: Invalid if_type %x in DPC data", "fill_stats",
                     w.if_type);
        return QOS_EA_ERR_STATS;
    }
    // Must hold before caps_type is used as the direction of all later lookups.
    if (w.caps_type > 1) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Invalid caps type %u in caps stats for interface 0x%x",
                     w.caps_type, j->item->ifh);
        return QOS_EA_ERR_STATS;
    }
    j->sel = qos_ea_stats_cmd_select(w.cmd_code);
    if (!j->sel.valid) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Unknown command code %d", int(w.cmd_code));
        return QOS_EA_ERR_STATS;
    }
    j->member = (j->sel.member && !j->bulk) ? w.member_ifh : 0;
    // These fields have to be set before resolve, which copies them into each slot's context.
    // clear_mode keeps its zero from the job's initialisation, as this path only reads.
    j->set.dir = w.caps_type;
    j->set.since_clear = w.since_clear;
    j->set.bulk = j->bulk;
    qos_rc rc = resolve(j);
    // Both a failure and an empty result leave here; the returned rc tells them apart.
    if (rc || !j->walk)
        return rc;
    stats_walk_ctx wctx{0, 0, j->item->ifh, w.caps_type, {}};
    if (j->bulk)
        return bulk_answer(j, wctx);
    uint8_t *bag = nullptr;
    uint32_t len = 0;
    // One walk over all filled slots, starting at slot 0 and using the policy of the last record
    // reported.
    rc = qos_ea_stats_walk_classes(j->walk->policy_handle, &wctx, ea_stats_ctx_arr, &bag, &len);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: stats_for_all_classes policy %s failed %s",
                     "fill_stats", j->walk->policy_name, cerr_strerror(rc));
        return rc;
    }
    rc = stats_resp(j, bag, len);
    free(bag);
    return rc;
}

} // namespace

// Writes the status for a failed item as well. Only a null item or reply leaves the reply
// untouched.
void qos_ea_stats_answer(const im_caps_record *item, uint32_t index, im_notif_reply *reply)
{
    if (!item || !reply)
        return;
    qos_ea_stats_slots_reset(true);
    get_job j{};
    j.item = item;
    j.bulk = item->dpc_type == IM_DPC_GET_STATS_ALL_MBRS;
    qos_rc rc = answer(&j);
    // A failed item never carries a payload, whatever had been built before the failure.
    if (rc) {
        free(j.payload);
        j.payload = nullptr;
        j.payload_len = 0;
    }
    im_reply_set_record(reply, index, item->ifh, rc);
    // Storing the pointer passes ownership to the reply. If the reply has no payload arrays the
    // block is freed here instead, and free accepts the null of an answer without payload.
    if (j.payload && reply->dpc_reply && reply->dpc_reply->payload_array &&
        reply->dpc_reply->payload_len_array) {
        reply->dpc_reply->payload_array[index] = j.payload;
        reply->dpc_reply->payload_len_array[index] = j.payload_len;
    } else {
        free(j.payload);
    }
}

uint32_t qos_ea_stats_answer_one(const im_caps_record *item, void **payload, uint64_t *len)
{
    // Starts as an error because qos_ea_stats_answer returns without writing a status when item is
    // null.
    uint32_t ifh = 0, status = QOS_EA_ERR_STATS;
    *payload = nullptr;
    *len = 0;
    im_dpc_reply_data dpc{};
    // The caller's two variables act as arrays of one element, which is why the item is answered
    // at index 0.
    dpc.payload_len_array = len;
    dpc.payload_array = payload;
    im_notif_reply reply{};
    reply.ifh_array = &ifh;
    reply.status_array = &status;
    reply.dpc_reply = &dpc;
    qos_ea_stats_answer(item, 0, &reply);
    return status;
}
