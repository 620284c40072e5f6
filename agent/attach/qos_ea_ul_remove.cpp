// The interface manager's underlying-interface remove batch: departing members of PWHE
// interfaces lose their member records; departing members of bundles and of satellite interfaces
// over a redundant ICL go to the bundle membership removal. One reply carries the items' handles
// and no status.
#include <cstdlib>
#include <cstring>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_bundle_notify.h"
#include "agent/attach/qos_ea_caps_add.h"
#include "agent/attach/qos_ea_member_remove.h"
#include "agent/attach/qos_ea_ul_add.h"
#include "agent/attach/qos_ea_ul_common.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_reply.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_db.h"
#include "common/if_qos.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/im/im_batch.h"

using namespace ul_batch;

namespace
{

// The item trace fires only after the attachment header and the interface lookup have both
// succeeded, so a record dropped earlier in process_item leaves no such trace.
constexpr uint32_t TR_UL_REM_ITEM = 0x903702;     // (ifh, dir)
// Shared by both roads: plain_member traces a failed bundle record search with it, and
// qos_ea_ul_intf_rem a member without a pin-down record. The second argument is the interface
// losing the member.
constexpr uint32_t TR_UL_REM_FAILED = 0x903703;   // (rc, ifh, member, dir)
constexpr uint32_t TR_UL_REM_BAD_BASE = 0x903704; // (base_count, member, dir)
constexpr uint32_t TR_UL_REM_BAD_SLOT = 0x903705; // (base_ul_id, member, dir)

// One record of the batch as it passes down the two roads. The pointers are borrowed from the
// batch and `it` stays with the record because list spans are checked against the message it
// describes. `dir` is 0 for ingress and 1 for egress; `hdr`, `dir` and `mapped` hold real values
// only once process_item has filled them.
struct item {
    const im_batch_iter *it;
    const im_caps_record *rec;
    qos_ea_init_data_hdr hdr;
    uint32_t dir;
    uint32_t mapped;
};

// ---- PWHE road ----------------------------------------------------------------------------------

void pwhe_item(const item &x, kind k, uint32_t n_items, uint32_t idx)
{
    qos_ea_debug(QOS_EA_DBG_PWHE,
                 "%s - Processing UL intf rem msg %u of %u, caps id: %u on interface: 0x%x "
                 "is_subif: %d",
                 idx + 1, n_items, x.rec->caps, x.rec->ifh, k == kind::pwhe_sub ? 1 : 0);
    // process_item turns every caps value other than ingress into direction 1, so this check is
    // what keeps an unknown value from being handled as egress on this road.
    if (x.rec->caps != IM_CAPS_INGRESS && x.rec->caps != IM_CAPS_EGRESS) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Invalid caps ID received from IM during UL intf rem for ifh: 0x%x, caps "
                     "ID: %u",
                     x.rec->ifh, x.rec->caps);
        return;
    }
    // The member handles are read from `affected` as a list, so a record with another replication
    // type is dropped before that list is touched.
    if (x.rec->repl_type != IM_REPL_TYPE_LISTS) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Invalid replication type received from IM during UL intf rem for ifh: "
                     "0x%x, repl type: %u",
                     x.rec->ifh, x.rec->repl_type);
        return;
    }
    qos_ea_caps_tgt_info t{};
    // Lives on this stack frame and is only pointed to by the target, so it must stay in scope
    // until qos_ea_ul_intf_rem has returned.
    subscriber_info sub{};
    t.ifh = x.rec->ifh;
    t.dir = x.dir;
    t.is_subif = k == kind::pwhe_sub ? 1 : 0;
    // The header travels inside the target as raw bytes; qos_ea_ul_intf_rem casts them back to
    // read the parent handle.
    std::memcpy(t.init_data, &x.hdr, sizeof(t.init_data));
    if (k == kind::pwhe_subscriber) {
        qos_rc rc = qos_ea_get_subscriber_info(x.rec->ifh, &x.hdr, x.dir, &sub);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Skipping qos_ea_get_subscriber_info() failed for ifh:0x%x dir:%d "
                         "rc:%s\n",
                         x.rec->ifh, x.dir, cerr_strerror(rc));
            return;
        }
        // A non-null pointer here also makes qos_ea_ul_intf_rem look up the database by the parent
        // handle instead of the subscriber's own.
        t.subscriber_info = &sub;
    }
    const im_ul_list &l = x.rec->affected;
    uint32_t n = member_count(l);
    // The limit is tested before the allocation, so the message cannot size the array beyond
    // PWHE_MAX_PINDOWN entries. The one log text below covers all three refusals: no members, too
    // many, or handles outside the message.
    if (n == 0 || n > PWHE_MAX_PINDOWN || check_list(x.it, l, false) != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Zero affected UL intf count received from IM during UL intf rem for "
                     "ifh: 0x%x",
                     x.rec->ifh);
        return;
    }
    // Owned by this function and freed after the removal. The zero fill matters: an entry whose
    // handle stays 0 is passed over by qos_ea_ul_intf_rem.
    t.member_info = static_cast<qos_ea_member_info *>(std::calloc(n, sizeof(qos_ea_member_info)));
    if (!t.member_info) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - During UL intf rem processing, calloc failed for member_info for ifh: "
                     "0x%x, ul intf count: %u",
                     x.rec->ifh, n);
        return;
    }
    t.mbr_count = n;
    // The removal needs only each member's handle: a member the fill could not describe (one
    // whose interface is already gone, say) and every member after it still leave.
    if (qos_rc rc = qos_ea_fill_member_info(&t, &l, &x.hdr); rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_fill_member_info() failed 0x%x (%s)", rc,
                     cerr_strerror(rc));
        // Rewrites the handle of every entry, including those already filled, so the outcome does
        // not depend on where the fill stopped.
        for (uint32_t k = 0; k < n; k++)
            t.member_info[k].mbr_ifh = im_ul_list_ifh(&l, k);
    }
    // The result is only logged. The reply entry was set before the item was processed and does
    // not change with it.
    qos_rc rc = qos_ea_ul_intf_rem(&t);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - UL intf remove on ifh: 0x%x failed, dir: %u, error: %s", x.rec->ifh,
                     x.dir, cerr_strerror(rc));
    else
        qos_ea_debug(QOS_EA_DBG_PWHE, "%s - UL intf remove succeeded on ifh: 0x%x, dir: %u",
                     x.rec->ifh, x.dir);
    std::free(t.member_info);
}

// ---- Bundle and satellite road ------------------------------------------------------------------

// Every base link of a LAG-over-LAG member leaves; the member's base record goes with its last.
void lag_over_lag_member(const item &x, uint32_t i, uint32_t target, uint32_t m)
{
    // The search result is ignored, so the null start value is what reveals a member without a
    // base record.
    sat_base_info *sb = nullptr;
    (void)qos_util_search_sat_base_info(m, x.dir, &sb);
    if (!sb) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - LOL: NULL Sat base info for ul ifh %x dir %d", m,
                     x.dir);
        return;
    }
    im_sat_base_info bases;
    // Success guarantees a count of 1 to 10 and handles inside the message, which the loop below
    // relies on when it reads each base handle.
    if (member_bases(x.it, x.rec->affected, i, &bases) != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_UL_REM_BAD_BASE, int32_t(bases.base_count), m, x.dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - LOL: Invalid Base count %d ul ifh %xdir %d",
                     int32_t(bases.base_count), m, x.dir);
        return;
    }
    for (uint32_t j = 0; j < bases.base_count; j++) {
        uint32_t base = base_handle(bases, j);
        if_qos *rec = nullptr;
        // The record is looked up under the item's own handle, while the membership removal below
        // takes `target`, which is the parent for a sub-interface. A base link without a record is
        // skipped and the remaining ones are still tried.
        if (qos_util_search_if_qos(x.rec->ifh, m, base, x.dir, &rec, nullptr) != QOS_EA_OK ||
            !rec) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search if_qos failed");
            continue;
        }
        // The slot comes from the stored record, not from the link's position j in the message, so
        // the message may list the base links in any order.
        uint32_t slot = rec->base_ul_id;
        if (slot >= SAT_BASE_MAX) {
            // No slot of the base record holds it: refused rather than read or written past.
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_UL_REM_BAD_SLOT, slot, m, x.dir);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - LOL: Invalid base ul_id %d ul ifh %x dir %d",
                         int(slot), m, x.dir);
            continue;
        }
        (void)qos_ea_iir_remove_mbr(target, m, uint16_t(rec->ul_id), sb->base_ifh[slot],
                                    uint16_t(slot), sb->base_count == 1 ? 1 : 0, x.dir);
        // The last-link flag above is worked out before this decrement. With two base links left,
        // the first call passes 0 and the count drops to 1; the second passes 1 and the count
        // drops to 0. The test for a non-zero handle keeps an already empty slot from lowering the
        // count twice.
        if (sb->base_ifh[slot]) {
            sb->base_ifh[slot] = 0;
            sb->base_count--;
        }
        if (sb->base_count == 0) {
            (void)qos_util_remove_sat_base_info(sb);
            // Freed only after it has been taken out of the store. The return is required even if
            // the message lists more base links, since `sb` no longer points to valid memory.
            std::free(sb);
            return;
        }
    }
}

// Removes a member that has no base links. Its id is not taken from the message but is the index
// of the slot holding its handle in the bundle's stored record, so a handle found in mbr_ifh[3]
// leaves as id 3.
void plain_member(const item &x, uint32_t target, uint32_t m)
{
    bsdb *db = nullptr;
    qos_rc rc = bsdb_search(BSDB_KIND_BUNDLE_MAIN, target, x.dir, &db, 0);
    if (rc != QOS_EA_OK || !db) {
        // Without the bundle's record there is no member slot to take the member from.
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_UL_REM_FAILED, rc, target, m, x.dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_search failed %d", int(rc));
        return;
    }
    uint32_t slot = 0;
    // The bound is tested first, so the array is not read past its end when no slot matches.
    while (slot < BSDB_NUM_MBR_SLOTS && db->mbr_ifh[slot] != m)
        slot++;
    // A member in no slot gets id 64, which the membership removal refuses.
    (void)qos_ea_iir_remove_mbr(target, m, uint16_t(slot), 0, QOS_BASE_UL_ID_NONE, 1, x.dir);
}

void bundle_item(const item &x)
{
    // For a bundle or satellite sub-interface this is the parent's handle, since the members
    // belong to the parent.
    uint32_t target = member_target(x.rec, x.hdr, x.mapped);
    const im_ul_list &l = x.rec->affected;
    uint32_t n = member_count(l);
    if (n == 0)
        return;
    // Replication records are not demanded here: both member paths take the member's id from
    // stored records, so the handles alone are enough.
    if (check_list(x.it, l, false) != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - ERROR: ul_intf_count %d during UL intf rem for ifh: 0x%x",
                     int32_t(l.count), x.rec->ifh);
        return;
    }
    for (uint32_t i = 0; i < n; i++) {
        uint32_t m = im_ul_list_ifh(&l, i);
        ifh_sat_port_info info{};
        // A member whose port info cannot be read is skipped on its own; the rest of the list
        // still goes through.
        if (ifh_2_port_info(m, &info) != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to get Port info for UL ifh 0x%x\n", m);
            continue;
        }
        // The path is chosen for each member from its own port info, not from the kind of the
        // target, so one list may use both.
        if (info.icl_redundant)
            lag_over_lag_member(x, i, target, m);
        else
            plain_member(x, target, m);
    }
}

void process_item(const item &x0, uint32_t n_items, uint32_t idx)
{
    // Works on a copy, because the direction, header and mapped type are filled in here. All three
    // must be set before the item is handed to either road.
    item x = x0;
    x.dir = x.rec->caps == IM_CAPS_INGRESS ? 0 : 1;
    qos_ea_debug(QOS_EA_DBG_CAPS,
                 "%s - %d Caps ul remove: bulk count %d index %d ifh 0x%x caps %d, proto %d, "
                 "intf_type %d latest: %d affected %d new_or_deleted: %d",
                 idx, n_items, x.rec->index, x.rec->ifh, x.rec->caps, x.rec->proto,
                 x.rec->intf_type, int32_t(x.rec->latest.count), int32_t(x.rec->affected.count),
                 int32_t(x.rec->new_or_deleted.count));
    // Comes before classification because both classify and member_target read the parent fields
    // of this header.
    if (im_batch_record_hdr(x.it, x.rec, &x.hdr) != QOS_EA_OK)
        return; // no attachment header: nothing to go by
    ifh_info_t info{};
    qos_rc rc = ifh_info(x.rec->ifh, &info);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_info ifh: 0x%x failed: %x (%s)", x.rec->ifh, rc,
                     cerr_strerror(rc));
        return;
    }
    x.mapped = info.pm_type;
    kind k = classify(x.rec, x.hdr, x.mapped);
    qos_ea_trace(qos_ea_ltrace_u_ctx, TR_UL_REM_ITEM, x.rec->ifh, x.dir);
    switch (k) {
    case kind::skip:
        qos_ea_debug(QOS_EA_DBG_CAPS,
                     "%s - Skipping ifh: 0x%x, since intf_type is not PWHE/Bundle/Sat over ICL "
                     "bundle",
                     x.rec->ifh);
        return;
    case kind::bundle:
        bundle_item(x);
        return;
    // Covers the three PWHE kinds. `k` is passed on because pwhe_item still has to tell
    // sub-interfaces and subscribers from main interfaces.
    default:
        pwhe_item(x, k, n_items, idx);
        return;
    }
}

} // namespace

// Works in two levels: the PWHE database is found first, then the target's own entry inside it,
// and that entry's pin-down bit list is handed to the removal of each member. A failure at either
// level ends the call before any member is touched.
qos_rc qos_ea_ul_intf_rem(qos_ea_caps_tgt_info *tgt)
{
    if (!tgt) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s failed NULL param passed", __func__);
        return QOS_EA_ERR_INVALID;
    }
    const auto *hdr = reinterpret_cast<const qos_ea_init_data_hdr *>(tgt->init_data);
    // The database is kept per main PWHE interface. For a sub-interface 0x200 with parent 0x100,
    // the database of 0x100 is searched here and the entry of 0x200 is looked up in it below.
    uint32_t pwhe_ifh = (tgt->is_subif || tgt->subscriber_info) ? hdr->parent_ifhandle : tgt->ifh;
    pwhe_db_t *db = nullptr;
    qos_rc rc = qos_ea_pwhe_db_search(pwhe_ifh, tgt->dir, &db);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - pwhe_db_search failed");
        return rc;
    }
    if (!db) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s inconsistent state: PWHE ifh with no pwhe_db",
                     __func__);
        return QOS_EA_ERR_INVALID;
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - %s vport %d", __func__, int(db->virtual_port));
    pwhe_subif_info *entry = nullptr;
    rc = qos_ea_search_pwhe_ifqos_hash(tgt->ifh, db, &entry);
    if (rc != QOS_EA_OK || !entry) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_search_pwhe_ifqos_hash ifh 0x%x DB %p returned rc: 0x%x (%s)",
                     tgt->ifh, static_cast<void *>(db), rc, cerr_strerror(rc));
        // A search that succeeds without finding an entry is turned into an error, so the caller
        // does not log it as a successful removal.
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_INVALID;
    }
    // A null member array counts as no members, and the call then succeeds.
    for (uint32_t i = 0; tgt->member_info && i < tgt->mbr_count; i++) {
        uint32_t m = tgt->member_info[i].mbr_ifh;
        if (!m)
            continue;
        pin_down_mbr *pin = nullptr;
        uint16_t slot = 0;
        rc = qos_ea_search_pwhe_pindown(m, db, &pin, &slot);
        // A member without a pin-down record is logged and passed over without affecting the
        // return value, unlike a failed removal, which stops the loop.
        if (rc != QOS_EA_OK || !pin) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_UL_REM_FAILED, rc, tgt->ifh, m, tgt->dir);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_search_pwhe_pindown ul_ifh: 0x%x pwhe_ifh: 0x%x pwhe_db %p "
                         "returned  pin_down_mbr: %p rc: 0x%x (%s)",
                         m, pwhe_ifh, static_cast<void *>(db), static_cast<void *>(pin), rc,
                         cerr_strerror(rc));
            continue;
        }
        // A pin-down member that belongs to a bundle is removed with the bundle's handle;
        // otherwise the member's own handle is used.
        uint32_t bsdb_ifh = pin->type == QOS_EA_MBR_TYPE_BUNDLE_MEMBER ? pin->bdl_ifh : m;
        rc = qos_ea_remove_pwhe_mbr(db, entry->pindown_bitlist, tgt->ifh, m, bsdb_ifh, pin->type, 0,
                                    tgt->dir);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - remove pwhe mbr failed, idx %d", int(i));
            // Members removed in earlier rounds are not put back, so an error can mean a partly
            // completed removal.
            return rc;
        }
    }
    qos_ea_debug(QOS_EA_DBG_PWHE,
                 "%s - Removed policy successfully for underlying interfaces of pwhe ifh: 0x%x, "
                 "dir: %u, count %d ",
                 tgt->ifh, tgt->dir, int(tgt->mbr_count));
    return QOS_EA_OK;
}

// Needs a fixed order: the batch is opened, the reply created, each record entered in the reply
// and processed, then the reply is sent and last released. If opening the batch or creating the
// reply fails, no record is processed and no reply is sent from here.
void qos_ea_process_ul_intf_rem(const im_caps_record *first, size_t msg_bytes)
{
    static constexpr attach_common::batch_texts texts = {
        "%s - Received null payload pointer in UL intf remove msg",
        "%s - Received zero count in UL intf remove message",
        "%s - During UL intf rem processing, calloc failed for ifh array or tgt_info array"};
    im_batch_iter it;
    if (!attach_common::begin_batch(IM_CMD_UL_REM, first, msg_bytes, IM_COUNT_LOW16, __func__,
                                    texts, &it))
        return;
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - %d Caps ul remove: bulk_count %d id %d index %d opcode %d",
                 0, it.count, first->id, first->index, first->opcode);
    im_notif_reply reply;
    if (!attach_common::create_reply(IM_CMD_UL_REM, first, msg_bytes, it.count, IM_REPLY_HANDLES,
                                     __func__, texts, &reply))
        return;
    for (uint32_t n = 0; n < it.count; n++) {
        const im_caps_record *rec = nullptr;
        qos_rc rc = im_batch_next(&it, &rec);
        if (rc != QOS_EA_OK || !rec) {
            // A record that cannot be read ends the walk, so the records after it are not
            // processed. The reply is still sent, with the full batch count.
            qos_ea_im_report_bad_record(IM_CMD_UL_REM, n, it.count, rc);
            break;
        }
        // Entered before processing and with a fixed OK, so an item that is skipped or fails still
        // has its handle in the reply.
        im_reply_set_record(&reply, n, rec->ifh, QOS_EA_OK);
        im_reply_set_source(&reply, rec->proto, rec->caps);
        // The empty header and the two zeros are placeholders that process_item replaces in its
        // own copy.
        process_item(item{&it, rec, {}, 0, 0}, it.count, n);
    }
    qos_ea_im_send_reply(&reply, it.count);
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Responded to IM for UL intf rem (batch size: %u)",
                 it.count);
    // Takes the same count as the send and must come after it, since the send still uses the
    // reply.
    im_reply_release(&reply, it.count);
}
