// The interface manager's underlying-interface add batch: new members of PWHE interfaces are
// programmed with their interface's policy; new members of bundles and of satellite interfaces
// over a redundant ICL go to the bundle membership add. One reply answers the batch, one status
// per item and, for a PWHE item that reached its members, one per member.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_bundle_notify.h"
#include "agent/attach/qos_ea_caps_add.h"
#include "agent/attach/qos_ea_pwhe_attach.h"
#include "agent/attach/qos_ea_ul_add.h"
#include "agent/attach/qos_ea_ul_common.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_reply.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/qos_mode_cfg.h"
#include "agent/stores/spi.h"
#include "common/if_qos.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/im/im_batch.h"
#include "platform/np/np.h"

using namespace ul_batch;

// Copies the member's two 64-bit replication words out with memcpy, so the record may sit at any
// alignment in the message, and hands them to the decoder second word first. The caller must have
// passed the list through check_list and keep i below the member count, because nothing is checked
// here.
uint32_t ul_batch::member_ul_id(const im_ul_list &l, uint32_t i)
{
    uint64_t w[2];
    std::memcpy(w, l.repl_data + size_t(i) * IM_REPL_DATA_BYTES, sizeof w);
    return bundle_data_repl_get_ulid(w[1], w[0]);
}

// Copies member i's base record into the caller's struct, then checks its count and the span of
// its handle array before anyone walks that array. The output is zeroed first, so after a refusal
// the caller can still log base_count: 0 when the list has no base info, otherwise the count that
// was refused.
qos_rc ul_batch::member_bases(const im_batch_iter *it, const im_ul_list &l, uint32_t i,
                              im_sat_base_info *out)
{
    *out = im_sat_base_info{};
    if (!l.base_info)
        return QOS_EA_ERR_INVALID;
    std::memcpy(out, reinterpret_cast<const uint8_t *>(l.base_info) + size_t(i) * sizeof(*out),
                sizeof(*out));
    // A signed count: below 1 or above the slots is refused, never walked.
    int32_t n = int32_t(out->base_count);
    // The signed view makes a count such as 0xFFFFFFFF read as -1 and fail the lower bound.
    if (n < 1 || n > int32_t(SAT_BASE_MAX))
        return QOS_EA_ERR_INVALID;
    if (im_batch_check_span(it, out->base_ifh_array, uint64_t(n) * sizeof(uint32_t)) != QOS_EA_OK)
        return QOS_EA_ERR_INVALID;
    return QOS_EA_OK;
}

namespace
{

// Answer for a PWHE item refused for its caps id, its replication type or its member list, before
// any member work.
constexpr qos_rc STATUS_BAD_ITEM = 0xFFFFFFFF;
constexpr uint32_t TR_UL_ADD_ITEM = 0x903701; // (rc, ifh, dir)

// One item of the batch and what its answer carries.
struct item {
    const im_batch_iter *it = nullptr;
    const im_caps_record *rec = nullptr;
    // Private copy of the record's init data, filled by process_item before anything reads it.
    qos_ea_init_data_hdr hdr{};
    // 0 when the caps id converts to 0, and 1 for every other result; pwhe_item therefore checks
    // the caps id itself.
    uint32_t dir = 0;
    uint32_t mapped = 0;
    qos_rc status = QOS_EA_OK;
    std::vector<uint32_t> mbr_status; // PWHE items that reached their members
    // Set only once the member list has been accepted and the member array allocated; an item that
    // ends earlier is answered without a member list.
    bool has_mbr_status = false;
};

// Occupied base slots of a satellite member; kept equal to its `base_count`.
uint16_t occupied(const sat_base_info *sb)
{
    // Zero marks a free slot, so slots holding 5, 0, 7 and otherwise zeros count as 2.
    uint16_t n = 0;
    for (uint32_t h : sb->base_ifh)
        n += h != 0;
    return n;
}

// Takes the record out of the store before freeing it, as the store would otherwise keep a pointer
// to freed memory. The caller must not touch sb afterwards.
void drop_sat_base_info(sat_base_info *sb)
{
    (void)qos_util_remove_sat_base_info(sb);
    std::free(sb);
}

// ---- PWHE road ----------------------------------------------------------------------------------

qos_rc pwhe_members(item &x, qos_ea_caps_tgt_info &t, kind k)
{
    // Needs t.if_qos already resolved by pwhe_item. It builds the member array, finds the
    // interface's entry in the PWHE database and programs the new members from it. The array stays
    // in t on every return, and pwhe_item frees it.
    const im_ul_list &l = x.rec->affected;
    uint32_t n = member_count(l);
    // The count is bounded before it sizes the two allocations below and before any handle in the
    // list is read.
    if (n == 0 || n > PWHE_MAX_PINDOWN || check_list(x.it, l, false) != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - ERROR: ul_intf_count %d during UL intf add for ifh: 0x%x",
                     int32_t(l.count), x.rec->ifh);
        return STATUS_BAD_ITEM;
    }
    t.intf_type = x.hdr.intf_type;
    t.mbr_count = n;
    // The policy handle and index come from the interface's existing record, so the new members
    // get the policy the interface already runs.
    t.policy_handle = t.if_qos->policy_handle;
    t.uidb_index = t.if_qos->uidb_index;
    t.member_info = static_cast<qos_ea_member_info *>(std::calloc(n, sizeof(qos_ea_member_info)));
    if (!t.member_info) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - calloc failed for member_info or for ifh: 0x%x, ul intf count: %u",
                     x.rec->ifh, n);
        return 1;
    }
    // From here on the answer carries one status per member, even if a later step fails. The
    // entries stay 0 until the copy at the end of this function.
    x.mbr_status.assign(n, 0);
    x.has_mbr_status = true;
    qos_rc rc = qos_ea_fill_member_info(&t, &l, &x.hdr);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_fill_member_info() failed 0x%x (%s)", rc,
                     cerr_strerror(rc));
        return rc;
    }
    // The database is looked up by the main interface: a main interface uses its own handle, while
    // a sub-interface or subscriber uses its parent's.
    uint32_t pwhe_ifh = k == kind::pwhe_main ? x.rec->ifh : x.hdr.parent_ifhandle;
    pwhe_db_t *db = nullptr;
    rc = qos_ea_pwhe_db_search(pwhe_ifh, x.dir, &db);
    if (rc != QOS_EA_OK || !db) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - pwhe_db_search ifh: 0x%x dir: %d failed pwhe_db %prc: %x (%s)", pwhe_ifh,
                     x.dir, static_cast<void *>(db), rc, cerr_strerror(rc));
        return rc;
    }
    pwhe_subif_info *entry = nullptr;
    // Within that database the entry is found by the item's own handle, not the parent's. A search
    // that succeeds without an entry is turned into an error, so it is not answered as success.
    rc = qos_ea_search_pwhe_ifqos_hash(x.rec->ifh, db, &entry);
    if (rc != QOS_EA_OK || !entry) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifqos not found in pwhe_db hash ifh: 0x%x pwhe_db:%p",
                     x.rec->ifh, static_cast<void *>(db));
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_INVALID;
    }
    spi_info spi{};
    spi_info *spi_arg = nullptr;
    // Only a sub-interface or subscriber whose record has the user-instance bit passes a shared
    // instance, with its name looked up from the stored id. In every other case spi_arg stays
    // null. The struct lives on this stack frame, which covers the add below.
    if (k != kind::pwhe_main && entry->if_qos &&
        (entry->if_qos->instance_type & IF_QOS_INSTANCE_USER)) {
        spi.ul_id = QOS_UL_ID_PARENT;
        spi.base_ul_id = QOS_BASE_UL_ID_NONE;
        spi.instance_id = entry->if_qos->instance_id;
        rc = instance_manager_get_spi_name_by_id(&spi.iname, spi.instance_id);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - instance_manager_get_spi_name_by_id failed rc: 0x%x (%s)", rc,
                         cerr_strerror(rc));
            return rc;
        }
        spi_arg = &spi;
    }
    uint32_t added = 0;
    rc = qos_ea_alloc_and_add_pwhe_member_if_qos(db, entry->pindown_bitlist, &t, spi_arg, &added);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - UL intf add on ifh: 0x%x failed, dir: %u, error: %s",
                     x.rec->ifh, x.dir, cerr_strerror(rc));
    else
        qos_ea_debug(QOS_EA_DBG_PWHE, "%s - UL intf add succeeded on ifh: 0x%x, dir: %u",
                     x.rec->ifh, x.dir);
    // Runs after a failed add as well, so the answer shows how each member fared. It must come
    // before pwhe_item frees member_info.
    for (uint32_t i = 0; i < n; i++)
        x.mbr_status[i] = t.member_info[i].mbr_status;
    return rc;
}

// Validates the item, describes it in a target on the stack, resolves its policy record and leaves
// the member work to pwhe_members. All checks and lookups come before the stored record is first
// changed.
qos_rc pwhe_item(item &x, kind k)
{
    // process_item folds every caps id that does not convert to 0 into direction 1, so an unknown
    // id has to be stopped here or it would be handled as that direction.
    if (x.rec->caps != IM_CAPS_INGRESS && x.rec->caps != IM_CAPS_EGRESS) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Invalid caps ID received from IM during UL intf add for ifh: 0x%x, caps "
                     "ID: %u",
                     x.rec->ifh, x.rec->caps);
        return STATUS_BAD_ITEM;
    }
    if (x.rec->repl_type != IM_REPL_TYPE_LISTS) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Invalid replication type received from IM during UL intf add for ifh: "
                     "0x%x, repl type: %u",
                     x.rec->ifh, x.rec->repl_type);
        return STATUS_BAD_ITEM;
    }
    qos_ea_caps_tgt_info t{};
    subscriber_info sub{};
    t.ifh = x.rec->ifh;
    // The length is that of the destination, so the header struct must stay at least as large as
    // init_data.
    std::memcpy(t.init_data, &x.hdr, sizeof(t.init_data));
    t.dir = x.dir;
    // A subscriber is marked by its subscriber_info pointer and keeps is_subif at 0; only a PWHE
    // sub-interface sets 1.
    t.is_subif = k == kind::pwhe_sub ? 1 : 0;
    t.is_subscriber_parent = (x.hdr.attach_flags & 0x20) ? 1 : 0;
    if (k == kind::pwhe_subscriber) {
        qos_rc rc = qos_ea_get_subscriber_info(x.rec->ifh, &x.hdr, x.dir, &sub);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Skipping qos_ea_get_subscriber_info() failed for ifh:0x%x dir:%d "
                         "rc:%s\n",
                         x.rec->ifh, x.dir, cerr_strerror(rc));
            // A subscriber that cannot be resolved is skipped: the item is answered as success,
            // with no member statuses.
            return QOS_EA_OK;
        }
        t.subscriber_info = &sub;
    }
    int32_t replay = 0;
    qos_rc rc = qos_ea_state_caps_handler(IM_CMD_UL_ADD, x.rec->ifh, x.dir, &replay, nullptr);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - EA state is not ready rc: %s", cerr_strerror(rc));
        return QOS_EA_ERR_INVALID;
    }
    rc = qos_util_search_if_qos(x.rec->ifh, 0, 0, x.dir, &t.if_qos, nullptr);
    if (rc != QOS_EA_OK || !t.if_qos) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - search if_qos failed ifh 0x%x dir %d rc 0x%x",
                     x.rec->ifh, x.dir, rc);
        return rc; // no policy in this direction: nothing to add
    }
    // This writes to the stored record, not to the stack target, so the flag stays updated even if
    // the member work below fails.
    t.if_qos->valid_subscriber_parent = t.is_subscriber_parent;
    rc = pwhe_members(x, t, k);
    // One free covers every exit of pwhe_members; the pointer is null when the call ended before
    // allocating, since t starts zeroed.
    std::free(t.member_info);
    return rc;
}

// ---- Bundle and satellite road ------------------------------------------------------------------

// One base link of a LAG-over-LAG member. A base id without a slot is refused; a slot that holds
// another base is a missed removal: that base goes first, so the slots and the count agree.
qos_rc add_base(uint32_t target, uint32_t member, uint32_t ul_id, uint32_t replay, uint32_t base,
                uint32_t base_ul_id, uint32_t dir, uint32_t bw_kbps, sat_base_info *sb)
{
    // A zero handle is refused as well, because zero in a slot means free and the base would
    // vanish from the count.
    if (base_ul_id >= SAT_BASE_MAX || !base) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - LOL: Invalid base ul_id %d ul ifh %x dir %d",
                     base_ul_id, member, dir);
        return QOS_EA_ERR_INVALID;
    }
    // Three cases follow. With slots 5 and 0, base 5 at id 0 is a duplicate and programs nothing;
    // base 7 at id 0 removes 5 and then adds 7; base 7 at id 1 goes straight into the free slot
    // and the count becomes 2.
    uint32_t held = sb->base_ifh[base_ul_id];
    if (held == base) {
        qos_ea_debug(QOS_EA_DBG_IIR, "%s - LOL: Duplicate ADD for ul_ifh %xbase ifh %x dir %d",
                     member, base, dir);
        return QOS_EA_OK;
    }
    // The removal is told whether this is the member's last held base, so base_count must be read
    // before the slot is cleared: 1 held base passes 1, 2 held bases pass 0.
    if (held) {
        qos_ea_debug(QOS_EA_DBG_IIR, "%s - LOL: Missing Member Remove ul_ifh %xbase_ifh %x dir %d",
                     member, held, dir);
        (void)qos_ea_iir_remove_mbr(target, member, uint16_t(ul_id), held, uint16_t(base_ul_id),
                                    sb->base_count == 1 ? 1 : 0, dir);
        // Cleared before the new base is tried, so if that add fails the record shows the slot as
        // free and not as holding the removed base.
        sb->base_ifh[base_ul_id] = 0;
        sb->base_count = occupied(sb);
    }
    qos_rc rc = qos_ea_iir_add_mbr(target, member, uint16_t(ul_id), replay, base,
                                   uint16_t(base_ul_id), dir, bw_kbps);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ADD member failed for LOL %s", cerr_strerror(rc));
        return QOS_EA_ERR_INVALID;
    }
    // Recorded only after the add succeeded; a failed base leaves its slot free, and a later add
    // for it is tried again instead of being taken for a duplicate.
    sb->base_ifh[base_ul_id] = base;
    sb->base_count = occupied(sb);
    return QOS_EA_OK;
}

// Adds each base link of one member and tracks them in a record kept per member handle and
// direction. The record outlives the call as long as at least one base is held.
qos_rc lag_over_lag_member(const item &x, uint32_t i, uint32_t target, uint32_t member,
                           uint32_t ul_id, uint32_t replay, uint32_t bw_kbps)
{
    im_sat_base_info bases;
    if (member_bases(x.it, x.rec->affected, i, &bases) != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Invalid base count %d ul ifh %x dir %d",
                     int32_t(bases.base_count), member, x.dir);
        return QOS_EA_ERR_INVALID;
    }
    // The search result is ignored because the pointer decides: still null means this member has
    // no record in this direction yet.
    sat_base_info *sb = nullptr;
    (void)qos_util_search_sat_base_info(member, x.dir, &sb);
    if (!sb) {
        // Zeroed memory gives a record with every slot free and a count of 0, which add_base
        // relies on.
        sb = static_cast<sat_base_info *>(std::calloc(1, sizeof(sat_base_info)));
        if (!sb) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - calloc failed for sat base info");
            return QOS_EA_OK; // the item's status is left as it is
        }
        sb->ul_ifh = member;
        sb->dir = x.dir;
        (void)qos_util_insert_sat_base_info(sb);
        qos_ea_debug(QOS_EA_DBG_IIR, "%s - LOL:Sat base Info Allocated for UL IFH %x dir %d",
                     member, x.dir);
    }
    qos_rc status = QOS_EA_OK;
    // The message carries no replication record per base: a base's id is its position.
    for (uint32_t j = 0; j < bases.base_count; j++) {
        qos_rc rc =
            add_base(target, member, ul_id, replay, base_handle(bases, j), j, x.dir, bw_kbps, sb);
        // A failed base does not stop the others or undo them. If the second of three fails, the
        // first and third stay added and the member still reports the error.
        if (rc != QOS_EA_OK)
            status = rc;
    }
    // This also catches an older record: if its only base was replaced and the new add failed, no
    // slot is held and the record goes.
    if (sb->base_count == 0) {
        qos_ea_debug(QOS_EA_DBG_IIR,
                     "%s - LOL: All member ADDs failed remove Sat Base info for %x dir %d", member,
                     x.dir);
        drop_sat_base_info(sb);
    }
    return status;
}

qos_rc bundle_item(item &x)
{
    // Stays 0 unless aggregate bundle mode is on and the item is a bundle or bundle sub-interface.
    // A sub-interface takes the bandwidth of its parent bundle.
    uint32_t bw_kbps = 0;
    if (agg_bundle_mode &&
        (x.mapped == TSR_PM_MAPPED_IFT_BUNDLE || x.mapped == TSR_PM_MAPPED_IFT_BUNDLE_SUB)) {
        uint32_t bw_ifh = x.mapped == TSR_PM_MAPPED_IFT_BUNDLE ? x.rec->ifh : x.hdr.parent_ifhandle;
        uint32_t st = 0;
        qos_rc rc = qos_get_im_attr_bw_info(1, &bw_ifh, &bw_kbps, &st);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Error: qos_get_im_attr_bw_info for bundle ifh: %x failed at line "
                         "%d :%s ",
                         bw_ifh, __LINE__, cerr_strerror(rc));
            // Without the bandwidth no member is added, yet the item is answered as success.
            return QOS_EA_OK;
        }
    }
    uint32_t target = member_target(x.rec, x.hdr, x.mapped);
    int32_t replay = 0;
    qos_rc rc = qos_ea_state_caps_handler(IM_CMD_UL_ADD, x.rec->ifh, x.dir, &replay, nullptr);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - EA state is not ready rc: %s", cerr_strerror(rc));
        return QOS_EA_ERR_INVALID;
    }
    const im_ul_list &l = x.rec->affected;
    uint32_t n = member_count(l);
    // An empty list is success here, while on the PWHE road it is a refused item.
    if (n == 0)
        return QOS_EA_OK;
    // Must precede the loop, which reads handles, replication words and base records by index
    // without further list checks.
    if (check_list(x.it, l, true) != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - ERROR: ul_intf_count %d during UL intf add for ifh: 0x%x",
                     int32_t(l.count), x.rec->ifh);
        return QOS_EA_ERR_INVALID;
    }
    qos_rc status = QOS_EA_OK;
    // Members are independent: a failure is noted and the loop goes on, so an error status can
    // stand beside members that were added. Nothing is rolled back.
    for (uint32_t i = 0; i < n; i++) {
        uint32_t m = im_ul_list_ifh(&l, i);
        uint32_t ul_id = member_ul_id(l, i);
        ifh_sat_port_info info{};
        if (ifh_2_port_info(m, &info) != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to get Port info for UL ifh 0x%x\n", m);
            status = QOS_EA_ERR_INVALID;
            continue;
        }
        // A member that is itself a redundant ICL is added once per base link; any other member is
        // added once, with base handle 0 and the no-base id.
        if (info.icl_redundant) {
            rc = lag_over_lag_member(x, i, target, m, ul_id, uint32_t(replay), bw_kbps);
        } else {
            rc = qos_ea_iir_add_mbr(target, m, uint16_t(ul_id), uint32_t(replay), 0,
                                    QOS_BASE_UL_ID_NONE, x.dir, bw_kbps);
            if (rc != QOS_EA_OK) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ADD member failed %s", cerr_strerror(rc));
                rc = QOS_EA_ERR_INVALID;
            }
        }
        if (rc != QOS_EA_OK)
            status = rc;
    }
    return status;
}

// The status of one item.
qos_rc process_item(item &x)
{
    // Direction, header and interface type are filled in this order because classify and both
    // roads read them. A record without a usable header, or whose interface lookup fails, is
    // skipped and answered as success.
    x.dir = qos_ea_caps_to_qos_caps_type(x.rec->caps) == 0 ? 0 : 1;
    if (im_batch_record_hdr(x.it, x.rec, &x.hdr) != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - NULL caps_ptr->init_data.value received from IM during UL intf add for "
                     "ifh: 0x%x, init_data.value: %p",
                     x.rec->ifh, static_cast<void *>(x.rec->init_data));
        return QOS_EA_OK;
    }
    ifh_info_t info{};
    qos_rc rc = ifh_info(x.rec->ifh, &info);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_info ifh: 0x%x failed: %x (%s)", x.rec->ifh, rc,
                     cerr_strerror(rc));
        return QOS_EA_OK;
    }
    x.mapped = info.pm_type;
    kind k = classify(x.rec, x.hdr, x.mapped);
    switch (k) {
    case kind::skip:
        qos_ea_debug(QOS_EA_DBG_CAPS,
                     "%s - Skipping ifh: 0x%x, since intf_type is not PWHE/Bundle/Sat interface "
                     "over ICL Bundle",
                     x.rec->ifh);
        return QOS_EA_OK;
    case kind::bundle:
        return bundle_item(x);
    // Every kind other than skip and bundle takes the PWHE road, so a newly added kind would land
    // here unless it gets its own case.
    default:
        return pwhe_item(x, k);
    }
}

} // namespace

// Walks the batch once, handling each record completely before reading the next, and collects the
// results in a single reply. The reply is sized from the iterator's count, so the iterator has to
// be set up first.
void qos_ea_process_ul_intf_add(const im_caps_record *first, size_t msg_bytes)
{
    static constexpr attach_common::batch_texts texts = {
        "%s - Received null payload pointer in UL intf add message",
        "%s - Received zero count in UL intf add message",
        "%s - calloc failed for status array or ifh array or ul status ptr array or "
        "qos_ea_tgt_info_array when processing UL intf add msg"};
    im_batch_iter it;
    if (!attach_common::begin_batch(IM_CMD_UL_ADD, first, msg_bytes, IM_COUNT_LOW16, __func__,
                                    texts, &it))
        return;
    im_notif_reply reply;
    if (!attach_common::create_reply(IM_CMD_UL_ADD, first, msg_bytes, it.count,
                                     IM_REPLY_HANDLES | IM_REPLY_STATUS | IM_REPLY_MEMBERS,
                                     __func__, texts, &reply))
        return;
    for (uint32_t n = 0; n < it.count; n++) {
        const im_caps_record *rec = nullptr;
        qos_rc rc = im_batch_next(&it, &rec);
        if (rc != QOS_EA_OK || !rec) {
            qos_ea_im_report_bad_record(IM_CMD_UL_ADD, n, it.count, rc);
            // After an unreadable record the walk stops, and the remaining positions are filled so
            // the reply still covers the whole count. With 5 records and the third unreadable,
            // positions 0 and 1 keep their own results while 2, 3 and 4 get handle 0 and the
            // read's code.
            for (uint32_t rest = n; rest < it.count; rest++)
                im_reply_set_record(&reply, rest, 0, rc);
            break;
        }
        item x;
        x.it = &it;
        x.rec = rec;
        x.status = process_item(x);
        qos_ea_trace(qos_ea_ltrace_u_ctx, TR_UL_ADD_ITEM, x.status, rec->ifh, x.dir);
        im_reply_set_record(&reply, n, rec->ifh, x.status);
        im_reply_set_source(&reply, rec->proto, rec->caps);
        if (x.has_mbr_status)
            (void)im_reply_set_members(&reply, n, x.mbr_status.data(),
                                       uint32_t(x.mbr_status.size()));
    }
    // Reached after a broken-off walk too, so the items already handled are still answered. The
    // release comes after the send, which needs the reply's contents.
    qos_ea_im_send_reply(&reply, it.count);
    im_reply_release(&reply, it.count);
}
