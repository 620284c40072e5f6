/*
 * Keeps the relation between subscriber lines and their parent records: the record a line hangs
 * from, the reference bandwidth it is judged against, and the hash table in the parent that lists
 * its lines. A subscriber_info comes first, filled from the platform library or from a record;
 * filling it picks the parent and the reference. The line can then be entered in the parent's
 * table, and taking out the last one may free a placeholder parent. A parent's changed rates reach
 * its lines by a walk of that table. The BNG values stay in each record's attachment header, where
 * they are read, compared and rewritten.
 */
#include "agent/stores/bng.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/overhead.h"
#include "agent/stores/policy_records.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/small_ops.h"
#include "agent/stores/spi.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "platform/ifh/ifh.h"
#include "platform/log/syslog.h"
#include "platform/np/np.h"
#include "platform/qos_client/plwkr.h"

namespace
{

// Error trace points of the subscriber relations.
constexpr uint32_t TR_SUB_HASH_NOMEM = 0x900100;         // (parent_ifh, rc)
constexpr uint32_t TR_SUB_HASH_INIT = 0x900101;          // (parent_ifh, rc)
constexpr uint32_t TR_SUB_HASH_INSERT = 0x900102;        // (ifh, rc)
constexpr uint32_t TR_PARENT_REMOVE = 0x900103;          // (parent_ifh, rc)
constexpr uint32_t TR_SUB_INFO_NULL = 0x900104;          // (ifh)
constexpr uint32_t TR_SUB_INFO_PMLIB = 0x900105;         // (ifh, rc)
constexpr uint32_t TR_SUB_INFO_PARENT_SEARCH = 0x900106; // (parent_ifh, rc)
constexpr uint32_t TR_REFBW_NULL = 0x900107;             // ()
constexpr uint32_t TR_REFBW_MAIN_SEARCH = 0x900108;      // (main_ifh, rc)
constexpr uint32_t TR_REFBW_NOT_PORT_SHAPER = 0x900109;  // (main_ifh)
constexpr uint32_t TR_REFBW_PORT_BW = 0x90010a;          // (ifh, rc)
constexpr uint32_t TR_PARENT_NOMEM = 0x90010b;           // (parent_ifh)
constexpr uint32_t TR_PARENT_INSERT = 0x90010c;          // (parent_ifh, rc)
constexpr uint32_t TR_SUB_REMOVE_NULL = 0x90010d;        // ()
constexpr uint32_t TR_BNG_PARAMS_NULL = 0x90010e;        // ()
constexpr uint32_t TR_UPDATE_NOMEM = 0x90010f;           // (bytes)
constexpr uint32_t TR_UPDATE_SEARCH = 0x900110;          // (ifh, rc)
constexpr uint32_t TR_UPDATE_INSTANCE = 0x900111;        // (instance_id, rc)
constexpr uint32_t TR_BY_IFQOS_NULL = 0x900117;          // ()
constexpr uint32_t TR_BY_IFQOS_PARENT_SEARCH = 0x900118; // (parent_ifh, rc)
constexpr uint32_t TR_REHOME_NOMEM = 0x900119;           // (bytes)
constexpr uint32_t TR_REHOME = 0x90011a;                 // (ifh, rc)

// A zero uplink handle asks for the interface's own record; a bundle member's handle in the same
// place asks for the record on that member.
constexpr uint32_t no_member = 0;
constexpr uint32_t no_base = 0;
constexpr uint16_t im_ift_pwhe_parent = 82;

// The header is a plain byte array, so a field at `off` need not be aligned for T; memcpy reads it
// without relying on that. Nothing checks the range: `off` plus the size of T must lie within the
// header.
template <typename T> T hdr_read(const void *hdr, size_t off)
{
    T v;
    std::memcpy(&v, static_cast<const uint8_t *>(hdr) + off, sizeof(v));
    return v;
}

// The size written follows T, so the calls name the type: an int deduced for a 16-bit field would
// also overwrite the two bytes after it.
template <typename T> void hdr_write(void *hdr, size_t off, T v)
{
    std::memcpy(static_cast<uint8_t *>(hdr) + off, &v, sizeof(v));
}

// The five BNG values of one attachment header.
struct bng_values {
    int32_t l2_overhead;
    // Holds the masked flag bit itself, as l2_ovhd_offset does: test it for non-zero, not for 1.
    uint32_t atm_cell_tax;
    uint32_t l2_ovhd_offset;
    uint32_t igmp_bw;
    uint32_t min_shape_bw;
};

// Two of the values are bits of one 16-bit flags word; the other three have fields of their own in
// the header.
bng_values read_values(const void *hdr)
{
    uint16_t flags = hdr_read<uint16_t>(hdr, INIT_HDR_BNG_FLAGS);
    bng_values v;
    // Read as a signed 16-bit value and then widened, so that a negative overhead survives: 0xfffc
    // becomes -4, not 65532.
    v.l2_overhead = hdr_read<int16_t>(hdr, INIT_HDR_L2_OVERHEAD);
    v.atm_cell_tax = flags & BNG_FLAG_ATM_CELL_TAX;
    v.l2_ovhd_offset = flags & BNG_FLAG_L2_OVHD_OFFSET;
    // Bits outside the mask are dropped here, so a difference in them is not reported as a changed
    // bandwidth by get_bng_params().
    v.igmp_bw = hdr_read<uint32_t>(hdr, INIT_HDR_IGMP_BW) & BNG_IGMP_MASK;
    v.min_shape_bw = hdr_read<uint32_t>(hdr, INIT_HDR_MIN_SHAPE_BW);
    return v;
}

// Keeps the earliest error of a sequence: (0, 5) gives 5 and (3, 5) gives 3. Both arguments are
// evaluated before the call, so in first_failure(rc, f()) the function f still runs, with its
// effects, after an earlier failure.
uint32_t first_failure(uint32_t kept, uint32_t rc)
{
    return kept != 0 ? kept : rc;
}

// A null result has two meanings that callers must tell apart by *rc: 0 says that there is no such
// record, anything else that the search failed.
if_qos *search_if_qos(uint32_t ifh, uint32_t ul_ifh, uint32_t dir, uint32_t *rc)
{
    if_qos *found = nullptr;
    *rc = qos_util_search_if_qos(ifh, ul_ifh, no_base, dir, &found, nullptr);
    return found;
}

// Tests the mark alone. A parent with a policy of its own can carry it too while lines hang from
// it, so the mark is not enough to decide that a record may be freed;
// remove_from_subscriber_hash() asks qos_ea_if_qos_is_placeholder_parent() as well.
bool is_placeholder(const if_qos *ifq)
{
    return (ifq->flags & IF_QOS_FLAG_DUMMY_PARENT) != 0;
}

// A parent's restored record holds its policy before the replay names it and gives the download
// back (a line may come first): taken for a parent without one, the line would adopt its
// reference (the policy's depth-0 shaper, 0 without one) where the live agent and a fresh start
// judge it at the main interface's.
bool holds_policy(const if_qos *parent)
{
    return parent->policy_handle != nullptr ||
           (parent->instance_type == IF_QOS_INSTANCE_NONE && parent->policy_name[0] != '\0');
}

// Marks a parent without a subscriber-parent policy as a placeholder.
void set_dummy(const char *fn, if_qos *parent)
{
    // Each further line under the same parent comes through here; returning early keeps the debug
    // message to the moment the mark is set.
    if (is_placeholder(parent))
        return;
    parent->flags |= IF_QOS_FLAG_DUMMY_PARENT;
    store_debug(store_cat::bng, "%s - Set DUMMY for parent ifh:0x%x", fn, parent->ifh);
}

// Takes the parent's record as the subscriber's parent, as the SVLAN path does.
void adopt_parent(const char *fn, subscriber_info *info, if_qos *parent)
{
    info->parent_if_qos = parent;
    // A placeholder made by alloc_subscriber_parent_if_qos() keeps its reference in this same
    // field, so one assignment serves placeholders and subscriber-parent policies alike.
    info->ref_bw = parent->depth0_shaper_value;
    if (!parent->valid_subscriber_parent)
        set_dummy(fn, parent);
}

void log_parent_search(const char *fn, uint32_t trace_point, const subscriber_info *info,
                       uint32_t rc)
{
    store_err_trace(trace_point, info->parent_ifh, rc);
    store_debug(store_cat::error,
                "%s - qos_util_search_if_qos() failed for parent-ifh:0x%x subscriber-ifh:0x%x "
                "dir:%d rc%s\n",
                fn, info->parent_ifh, info->ifh, info->dir, cerr_strerror(rc));
}

} // namespace

// Gives a snapshot of the table's handles: element 0 is the count and the handles follow from
// element 1. The caller frees it; null means out of memory. Working on a snapshot lets
// qos_ea_rehome_subscribers() remove entries from the table while it loops.
uint32_t *qos_ea_collect_subscribers(const char *fn, uint32_t trace_point, hash_table *table)
{
    uint32_t n = hash_num_entries(table);
    // One word more than there are entries, for the count: 3 lines need 4 words, 16 bytes.
    size_t bytes = (size_t(n) + 1) * sizeof(uint32_t);
    // The zeroed first word matters: subscriber_hash_collect() uses it as its running count.
    uint32_t *arr = static_cast<uint32_t *>(std::calloc(1, bytes));
    if (arr == nullptr) {
        store_err_trace(trace_point, bytes);
        store_debug(store_cat::error, "%s - malloc: %u failed", fn, static_cast<uint32_t>(bytes));
        return nullptr;
    }
    // Relies on the table having been created with subscriber_hash_collect() as its callback,
    // which fills the array.
    hash_iterate(table, arr);
    return arr;
}

// Separates the two ways a lookup can yield nothing. A failed search is traced as an error; a line
// that simply has no record on the uplink asked for gets a debug message only, and the walk goes
// on.
void qos_ea_log_subscriber_miss(const char *fn, uint32_t trace_point, uint32_t ifh, uint32_t ul_ifh,
                                uint32_t dir, uint32_t rc)
{
    if (rc != 0) {
        store_err_trace(trace_point, ifh, rc);
        store_debug(store_cat::error,
                    "%s - qos_util_search_if_qos() failed for subscriber-ifh:0x%x ul-ifh:0x%x "
                    "dir:%d rc:%s\n",
                    fn, ifh, ul_ifh, dir, cerr_strerror(rc));
        return;
    }
    store_debug(store_cat::bng,
                "%s - no if_qos for subscriber-ifh:0x%x ul-ifh:0x%x dir:%d, skipped\n", fn, ifh,
                ul_ifh, dir);
}

namespace
{

// Copies the parent's reference values into one record and checkpoints it.
uint32_t copy_reference_values(if_qos *to, const if_qos *parent, uint32_t port_shaper_kbps)
{
    // The configured and the programed fields receive the same value, so the line's record shows
    // no difference between them after the copy.
    to->port_shaper_rate = port_shaper_kbps;
    to->intf_kbps_configured = parent->depth0_shaper_value;
    to->intf_kbps_programed = parent->depth0_shaper_value;
    to->ancp_bw_configured = parent->ancp_bw_configured;
    to->ancp_bw_programed = parent->ancp_bw_programed;
    // The record in memory has already changed when the checkpoint fails; the code only tells the
    // caller that the saved copy may lag behind.
    return qos_ea_chkpt_save_if_qos(to);
}

// The placeholder parent of the subscriber's sub-interface, made (and filed in the port's
// record, or the bundle's for a subscriber on a bundle) when the sub-interface has no record;
// null with *rc set when it cannot be had, or when the sub-interface's record holds a policy of
// its own.
if_qos *placeholder_for(const if_qos *sub, uint32_t ref_kbps, uint32_t *rc)
{
    // Only the fields that allocating and removing a placeholder use are filled; the rest stay
    // zero.
    subscriber_info si{};
    si.ifh = sub->ifh;
    si.dir = sub->dir;
    // The sub-interface is known only from the attachment header. The record's own parent_ifh
    // names the main interface, which is the line's grandparent and becomes the placeholder's
    // parent.
    si.parent_ifh = hdr_read<uint32_t>(sub->init_data, INIT_HDR_PARENT_IFH);
    si.grandparent_ifh = sub->parent_ifh;
    si.ref_bw = ref_kbps;
    if_qos *home = search_if_qos(si.parent_ifh, no_member, si.dir, rc);
    // A placeholder that exists already is shared by the lines of the sub-interface. If the record
    // found is not a pure placeholder, null is returned while *rc is 0, so the caller has to test
    // the pointer and not just the code.
    if (home != nullptr || *rc != 0)
        return home != nullptr && qos_ea_if_qos_is_placeholder_parent(home) ? home : nullptr;
    uint32_t allocated = 0;
    *rc = alloc_subscriber_parent_if_qos(&si, &home, &allocated);
    if (*rc != 0)
        return nullptr;
    // The placeholder must also be known to the port's or the bundle's record, chosen by whether
    // the line is on a bundle, or it would exist in the interface database alone.
    bsdb *db = nullptr;
    *rc = bsdb_search(sub->bndl ? BSDB_KIND_BUNDLE_SUB : BSDB_KIND_PORT_SUB, si.parent_ifh, si.dir,
                      &db, 0);
    if (*rc == 0 && db != nullptr)
        *rc = qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db, home);
    // The search can succeed without giving a record; the placeholder is then filed nowhere, and
    // is undone below like after a failure.
    if (*rc == 0 && db != nullptr)
        return home;
    // The allocation already entered the record in the database, so it is taken out and freed
    // again. The code becomes QOS_EA_ERR_INVALID if no step reported one, so null does not leave
    // here with 0.
    remove_subscriber_parent_if_qos(&si, home);
    *rc = first_failure(*rc, QOS_EA_ERR_INVALID);
    return nullptr;
}

} // namespace

// The mask picks the low bits of the hash, which covers all buckets evenly only if
// SUBSCRIBER_HASH_BUCKETS is a power of two. With 16 buckets, a hash of 0x35 would land in bucket
// 5.
uint32_t subscriber_hash_func(const void *key, uint16_t key_len)
{
    return hash_calculate(key, key_len) & (SUBSCRIBER_HASH_BUCKETS - 1);
}

// Ignores the length passed, because the keys are 4-byte interface handles. Only equal or
// different is meaningful: the sign follows byte order in memory, not the handles' numeric order.
int subscriber_hash_compare_key(const void *a, const void *b, uint16_t)
{
    return std::memcmp(a, b, sizeof(uint32_t));
}

void subscriber_hash_copy_key(void *dst, const void *src, uint16_t key_len)
{
    std::memcpy(dst, src, key_len);
}

// Called once for each entry during hash_iterate(), with the array of qos_ea_collect_subscribers()
// as `user`.
void subscriber_hash_collect(void *, uint16_t, const void *key, void *user)
{
    uint32_t *arr = static_cast<uint32_t *>(user);
    uint32_t ifh;
    // Copied because the key's storage need not be aligned for a 32-bit read.
    std::memcpy(&ifh, key, sizeof(ifh));
    // The count is raised first and then serves as the index, so two handles a and b leave {2, a,
    // b}. There is no bound here: the array must have been sized for the table's present number of
    // entries.
    arr[++arr[0]] = ifh;
}

// Does up to two things: makes the parent's table if it has none, and enters the subscriber. A
// null parent is no error and does nothing; a null subscriber only makes the table. A table made
// here stays even if the insertion then fails.
uint32_t init_and_or_insert_subscriber_hash(if_qos *subscriber, if_qos *parent)
{
    if (parent == nullptr)
        return 0;
    if (parent->subscriber_hash == nullptr) {
        // Made in a local: the packed record's field is not aligned for a pointer store.
        hash_table *table = nullptr;
        uint32_t rc =
            hash_new(SUBSCRIBER_HASH_BUCKETS, subscriber_hash_func, subscriber_hash_compare_key,
                     subscriber_hash_copy_key, subscriber_hash_collect, &table);
        if (rc != 0) {
            bool nomem = rc == QOS_EA_ERR_NOMEM;
            store_err_trace(nomem ? TR_SUB_HASH_NOMEM : TR_SUB_HASH_INIT, parent->ifh, rc);
            if (nomem)
                store_debug(store_cat::error,
                            "%s - out of memory for subscriber hash table create parent-ifh:0x%x\n",
                            __func__, parent->ifh);
            else
                store_debug(
                    store_cat::error,
                    "%s - internal error subscriber hash table init parent-ifh:0x%x rc:%s\n",
                    __func__, parent->ifh, cerr_strerror(rc));
            return rc;
        }
        // Stored only after success, so a failed creation leaves the field null and the next call
        // tries again.
        parent->subscriber_hash = table;
    }
    if (subscriber == nullptr)
        return 0;
    // The key is the interface handle. The walks in this code take just the handles from the table
    // and look each record up again, for the uplink they need.
    uint32_t rc =
        hash_insert(parent->subscriber_hash, &subscriber->ifh, sizeof(subscriber->ifh), subscriber);
    if (rc != 0) {
        store_err_trace(TR_SUB_HASH_INSERT, subscriber->ifh, rc);
        store_debug(
            store_cat::error,
            "%s - subscriber hash insert failed subscriber-ifh:0x%x parent-ifh:0x%x rc:%s\n",
            __func__, subscriber->ifh, parent->ifh, cerr_strerror(rc));
    }
    return rc;
}

// Takes a line out of its parent's table. The parent is the one in `info`, which must still be the
// record the line was entered under. With `cleanup` non-zero the last line to leave also ends a
// placeholder parent; with 0 an empty placeholder stays for later lines.
void remove_from_subscriber_hash(if_qos *subscriber, subscriber_info *info, uint32_t cleanup)
{
    if (info == nullptr || info->parent_if_qos == nullptr) {
        store_err_trace(TR_SUB_REMOVE_NULL);
        store_debug(store_cat::error, "%s - Null pointer\n", __func__);
        return;
    }
    if_qos *parent = info->parent_if_qos;
    if (subscriber != nullptr && parent->subscriber_hash != nullptr) {
        void *gone = nullptr;
        // The result is not examined: a line that was not in the table still lets the cleanup
        // below go ahead.
        hash_remove(parent->subscriber_hash, &subscriber->ifh, sizeof(subscriber->ifh), &gone);
    }
    // Ends here unless cleanup was asked for, the parent carries the mark and no other line is
    // left in the table.
    if (!cleanup || !is_placeholder(parent) || hash_num_entries(parent->subscriber_hash) != 0)
        return;
    if (parent->subscriber_hash != nullptr)
        hash_delete(parent->subscriber_hash, 0);
    // Must be cleared before the removal below, which deletes the table itself when the pointer is
    // still set and would delete it a second time.
    parent->subscriber_hash = nullptr;
    // A parent with a policy of its own (or its name, restored and not yet replayed) stays.
    if (!qos_ea_if_qos_is_placeholder_parent(parent)) {
        // Only the mark goes, since no line needs it now; set_dummy() can set it again for the
        // next one.
        parent->flags &= static_cast<uint16_t>(~IF_QOS_FLAG_DUMMY_PARENT);
        return;
    }
    // Frees the parent and clears info->parent_if_qos, so a caller must not go on using a copy of
    // the pointer it took before.
    remove_subscriber_parent_if_qos(info, parent);
}

// Makes a zeroed, marked record for a parent that has none and enters it in the database. `*slot`
// is set on success and nulled on a failed insertion, but left as it was when the arguments are
// bad or memory runs out, so callers should go by the returned code.
uint32_t alloc_subscriber_parent_if_qos(subscriber_info *info, if_qos **slot, uint32_t *allocated)
{
    if (info == nullptr || slot == nullptr || allocated == nullptr)
        return QOS_EA_ERR_INVALID;
    *allocated = 0;
    if_qos *p = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    if (p == nullptr) {
        store_err_trace(TR_PARENT_NOMEM, info->parent_ifh);
        store_debug(
            store_cat::error,
            "%s - calloc failed for parent if_qos parent-ifh:0x%x subscriber-ifh:0x%x dir:%d\n",
            __func__, info->parent_ifh, info->ifh, info->dir);
        return QOS_EA_ERR_NOMEM;
    }
    *allocated = 1;
    p->flags |= IF_QOS_FLAG_DUMMY_PARENT;
    p->ifh = info->parent_ifh;
    p->dir = info->dir;
    // The reference is kept as the depth-0 shaper, where adopt_parent() finds it for the lines
    // that come later.
    p->depth0_shaper_value = info->ref_bw;
    p->parent_ifh = info->grandparent_ifh;
    // Handle, direction and parent have to be filled in before this call, as the database gets
    // nothing but the record.
    uint32_t rc = qos_util_insert_if_qos(p);
    if (rc != 0) {
        std::free(p);
        *slot = nullptr;
        *allocated = 0;
        store_err_trace(TR_PARENT_INSERT, info->parent_ifh, rc);
        store_debug(store_cat::error,
                    "%s - qos_util_insert_if_qos() failed for parent parent-ifh:0x%x "
                    "subscriber-ifh:0x%x dir:%d rc:%s\n",
                    __func__, info->parent_ifh, info->ifh, info->dir, cerr_strerror(rc));
        return rc;
    }
    *slot = p;
    info->parent_if_qos = p;
    return 0;
}

// Undoes alloc_subscriber_parent_if_qos(): out of the database, then the table, then the queued
// deletion, and the memory last. `info` may be null; it serves the log, and its parent pointer is
// cleared only if it names this placeholder.
void remove_subscriber_parent_if_qos(subscriber_info *info, if_qos *placeholder)
{
    if (placeholder == nullptr)
        return;
    uint32_t rc = qos_util_remove_if_qos(placeholder);
    if (rc != 0) {
        uint32_t sub_ifh = info != nullptr ? info->ifh : 0;
        store_err_trace(TR_PARENT_REMOVE, placeholder->ifh, rc);
        store_debug(store_cat::error,
                    "%s - qos_ea_remove_if_qos_from_db failed for parent-ifh:0x%x "
                    "subscriber-ifh:0x%x rc:%s\n",
                    __func__, placeholder->ifh, sub_ifh, cerr_strerror(rc));
    }
    if (placeholder->subscriber_hash != nullptr)
        hash_delete(placeholder->subscriber_hash, 0);
    // A deletion still queued for it would find a later record of the interface.
    qos_ea_defer_cancel_delete(placeholder);
    std::free(placeholder);
    if (info != nullptr && info->parent_if_qos == placeholder)
        info->parent_if_qos = nullptr;
}

namespace
{

// The speed of the port the line is on, which the port's own interface reports, into `ref_bw`:
// asked by the subscriber's handle, the port record would learn the line's own bandwidth
// attribute as the port's speed, and every later record on the port would take it.
uint32_t port_reference(subscriber_info *info)
{
    // Without a main interface the line's own handle is the only one left to ask with.
    uint32_t port_ifh = info->grandparent_ifh != 0 ? info->grandparent_ifh : info->ifh;
    uint32_t rc = qos_ea_get_port_bw(port_ifh, &info->ref_bw, info->dir, 0);
    if (rc != 0) {
        store_err_trace(TR_REFBW_PORT_BW, info->ifh, rc);
        store_debug(store_cat::error,
                    "%s - qos_ea_get_port_bw main-ifh:0x%x subscriber-ifh:0x%x port:%u failed:%s\n",
                    "get_refbw_for_svlan", info->grandparent_ifh, info->ifh, info->port,
                    cerr_strerror(rc));
    }
    return rc;
}

// Whether the port shaper of main interface record `main_ifq` fits the speed under it (a shaper
// above a speed that dropped under the running agent is no reference: the port's policy stays
// programmed, marked, where a fresh start refuses it). A bundle's own record sits on no port of
// its own (its port key names another port): its shaper is programmed on every member's port, and
// fits while it fits each of them.
bool shaper_fits_speed(const if_qos *main_ifq, const bsdb *bundle)
{
    // Outside a bundle the record's own port gives the speed, so a single comparison is enough.
    if (bundle == nullptr)
        return qos_util_port_shaper_within_speed(main_ifq->port_shaper_rate,
                                                 qos_ea_record_port_kbps(main_ifq)) != 0;
    return qos_ea_bundle_shaper_fits_members(main_ifq->ifh, main_ifq->dir, bundle);
}

} // namespace

// True unless some member's port shaper exceeds that member's port speed. Empty member slots,
// members without a record and records without a shaper are passed over, so a bundle with no
// members fits. For example, a 5000000 kbps shaper on members of 10000000 and 1000000 kbps fails
// at the second.
bool qos_ea_bundle_shaper_fits_members(uint32_t bundle_ifh, uint32_t dir, const bsdb *bundle)
{
    for (uint32_t member : bundle->mbr_ifh) {
        uint32_t rc = 0;
        // The code of the search is not looked at: only a record that was found can make the
        // answer false.
        const if_qos *m = member ? search_if_qos(bundle_ifh, member, dir, &rc) : nullptr;
        uint32_t shaper_kbps = m ? qos_ea_record_port_shaper(m) : 0;
        if (shaper_kbps != 0 &&
            qos_util_port_shaper_within_speed(shaper_kbps, qos_ea_record_port_kbps(m)) == 0)
            return false;
    }
    return true;
}

// Chooses the line's reference from its main interface: a placeholder's stored value, the port
// shaper's rate, or the port's speed where neither applies. A 500000 kbps shaper on a 1000000 kbps
// port gives 500000; if the port drops to 100000, the reference is 100000. info->parent_if_qos is
// set only when the main interface's record becomes the parent, and otherwise keeps what the
// caller put there.
uint32_t get_refbw_for_svlan(subscriber_info *info, uint32_t require_subscriber_parent,
                             uint32_t use_card_default)
{
    if (info == nullptr) {
        store_err_trace(TR_REFBW_NULL);
        store_debug(store_cat::error, "%s - NULL ptrs passed\n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    uint32_t rc = 0;
    if_qos *main_ifq = search_if_qos(info->grandparent_ifh, no_member, info->dir, &rc);
    if (rc != 0) {
        store_err_trace(TR_REFBW_MAIN_SEARCH, info->grandparent_ifh, rc);
        store_debug(
            store_cat::error,
            "%s - search main-intf if_qos failed main-ifh:0x%x subscriber-ifh:0x%x dir:%d rc%s\n",
            __func__, info->grandparent_ifh, info->ifh, info->dir, cerr_strerror(rc));
        return rc;
    }
    if (main_ifq != nullptr) {
        if (is_placeholder(main_ifq)) {
            // The placeholder got its reference when it was made or last renewed, so the port is
            // not asked again.
            info->parent_if_qos = main_ifq;
            info->ref_bw = main_ifq->depth0_shaper_value;
            return 0;
        }
        if (main_ifq->instance_type == IF_QOS_INSTANCE_DUMMY)
            // A placeholder (a replay's, or a failed modification's) programs nothing yet: the
            // line is judged at the port's reference, as where its main interface holds no
            // policy; the placeholder's own attach, later, judges its policy beside the line.
            return port_reference(info);
        // With require_subscriber_parent, which callers pass for a line that is not under a VLAN
        // sub-interface, a port shaper alone is not enough: the policy must be a subscriber-parent
        // policy too. Both refusals return the same code.
        if (main_ifq->port_shaper == 0 ||
            (require_subscriber_parent && !main_ifq->valid_subscriber_parent)) {
            store_err_trace(TR_REFBW_NOT_PORT_SHAPER, info->grandparent_ifh);
            store_debug(store_cat::error, "%s - policy on main-ifh:0x%x not a port-shaper policy\n",
                        __func__, info->grandparent_ifh);
            return QOS_EA_ERR_NOT_PORT_SHAPER;
        }
        // Set before the fit test: the line hangs from the main interface's record even when the
        // reference falls back to the port's speed.
        info->parent_if_qos = main_ifq;
        info->ref_bw = main_ifq->port_shaper_rate;
        bsdb *bundle = nullptr;
        // A failed search is treated as no bundle, and the shaper is then compared with the speed
        // of the record's own port.
        if (bsdb_search(BSDB_KIND_BUNDLE_MAIN, main_ifq->ifh, main_ifq->dir, &bundle, 0) != 0)
            bundle = nullptr;
        // A rate of 0 is returned as it is, without a comparison.
        if (info->ref_bw == 0 || shaper_fits_speed(main_ifq, bundle))
            return 0;
        // A bundle's record names no port of its own to take a speed from, so the platform is
        // asked by the bundle's handle.
        if (bundle != nullptr)
            return port_reference(info);
        info->ref_bw = qos_ea_record_port_kbps(main_ifq);
        return 0;
    }
    // Asked for by qos_ea_get_subscriber_info_by_ifqos(), which then takes the card's default rate
    // without a bandwidth query for the port.
    if (use_card_default) {
        info->ref_bw = qos_ea_default_port_kbps_by_card();
        return 0;
    }
    return port_reference(info);
}

// Works out the reference of a placeholder parent again and stores it in the placeholder and in
// `info`. A parent without the mark, or with a policy handle, is left alone. The records of the
// lines keep their old values until qos_ea_update_subscribers() copies the new one to them.
uint32_t qos_ea_renew_placeholder_reference(subscriber_info *info)
{
    if_qos *parent = info != nullptr ? info->parent_if_qos : nullptr;
    if (parent == nullptr || !is_placeholder(parent) || parent->policy_handle != nullptr)
        return 0;
    subscriber_info probe = *info; // the main interface's lookup may name another parent
    // A line directly under its main interface hangs from that interface's own placeholder,
    // which the main interface's lookup would answer with again: its reference is the port's.
    uint32_t rc = parent->ifh == info->grandparent_ifh ? port_reference(&probe)
                                                       : get_refbw_for_svlan(&probe, 0, 0);
    // Nothing has been written yet, so after a failure the old reference stays in both places.
    if (rc != 0)
        return rc;
    parent->depth0_shaper_value = probe.ref_bw;
    info->ref_bw = probe.ref_bw;
    return 0;
}

// Gives one record of a line the reference that suits its place. Only a record on a bundle member
// whose parent is a placeholder differs from info.ref_bw: it takes the member port's shaper, else
// its speed. With info.ref_bw at 10000000, a member with a 2000000 shaper gives 2000000, one with
// no shaper and speed 1000000 gives 1000000, and one with neither gives 10000000.
uint32_t qos_ea_subscriber_record_ref_kbps(const if_qos *rec, const subscriber_info &info)
{
    const if_qos *parent = info.parent_if_qos;
    if (rec == nullptr || !rec->bndl || rec->ul_ifh == 0 || parent == nullptr ||
        !is_placeholder(parent))
        return info.ref_bw;
    uint32_t shaper_kbps = qos_ea_record_port_shaper(rec);
    uint32_t speed_kbps = qos_ea_record_port_kbps(rec);
    if (shaper_kbps != 0)
        return shaper_kbps;
    return speed_kbps != 0 ? speed_kbps : info.ref_bw;
}

// Fills `out` for a line known only by its handle, asking the platform library for its place and
// its parents. Errors along the way do not stop it: `out` is completed as far as possible and the
// first error is returned.
uint32_t qos_ea_get_subscriber_info(uint32_t ifh, const void *init_data, uint32_t dir,
                                    subscriber_info *out)
{
    if (out == nullptr || init_data == nullptr) {
        store_err_trace(TR_SUB_INFO_NULL, ifh);
        store_debug(store_cat::error, "%s - NULL ptrs passed\n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    std::memset(out, 0, sizeof(*out));
    tsr_pm_subscriber_info pm;
    std::memset(&pm, 0, sizeof(pm));
    uint32_t rc = tsr_pmlib_ifh_get_subscriber_info(ifh, &pm);
    // Logged but not returned yet; the fields below are then taken from whatever `pm` holds, which
    // was zeroed before the call.
    if (rc != 0) {
        store_err_trace(TR_SUB_INFO_PMLIB, ifh, rc);
        store_debug(store_cat::error,
                    "%s - tsr_pmlib_ifh_get_subscriber_info() failed for ifh:0x%x rc:%s\n",
                    __func__, ifh, cerr_strerror(rc));
    }

    out->ifh = ifh;
    out->np_index = pm.np_index;
    out->subslot = pm.subslot;
    out->port = pm.port;
    out->np_ifnum = static_cast<uint16_t>(tsr_np_lib_set_subslot_phy_port(pm.subslot, pm.port));
    out->grandparent_ifh = pm.main_ifh;
    out->parent_ifh = pm.parent_ifh;
    // Direction 1 is output; any other value takes the input index.
    out->uidb_index = dir == 1 ? pm.uidb_index_out : pm.uidb_index_in;
    out->dir = dir;

    // The line is not under a VLAN sub-interface, so the main interface's own policy has to be its
    // parent and must accept subscribers. The lookup runs even when `rc` is already set, because
    // it also fills in `out`.
    if (hdr_read<uint16_t>(init_data, INIT_HDR_PARENT_TYPE) != IM_IFT_VLAN_SUBIF)
        return first_failure(rc, get_refbw_for_svlan(out, 1, 0));

    uint32_t search_rc = 0;
    if_qos *parent = search_if_qos(out->parent_ifh, no_member, dir, &search_rc);
    if (search_rc != 0)
        log_parent_search(__func__, TR_SUB_INFO_PARENT_SEARCH, out, search_rc);
    rc = first_failure(rc, search_rc);
    // Also reached when the search failed: the main interface then supplies the reference, and the
    // search's error is still the one returned.
    if (parent == nullptr) {
        out->parent_if_qos = nullptr;
        return first_failure(rc, get_refbw_for_svlan(out, 0, 0));
    }
    // Such a parent can supply the reference itself: it has no policy to conflict with, or its
    // policy is made for subscribers.
    if (!holds_policy(parent) || parent->valid_subscriber_parent) {
        adopt_parent(__func__, out, parent);
        return rc;
    }
    // A parent with a policy of its own that is not a subscriber-parent policy: the reference
    // comes from the main interface; the first failure is reported as on every other path.
    out->parent_if_qos = parent;
    // Here the mark lands on a record that has a policy. It is cleared again when the last line
    // leaves, in remove_from_subscriber_hash().
    set_dummy(__func__, parent);
    // May replace the parent set above with the main interface's record, if that one is a
    // placeholder or has a usable port shaper.
    return first_failure(rc, get_refbw_for_svlan(out, 0, 0));
}

// Builds the same information from an existing record instead of asking the platform library about
// the line. It differs from qos_ea_get_subscriber_info() in more than its source: a failed parent
// search ends it at once, any sub-interface record found is adopted, and a missing main interface
// gives the card's default rate.
uint32_t qos_ea_get_subscriber_info_by_ifqos(const if_qos *ifq, const void *init_data,
                                             subscriber_info *out)
{
    if (out == nullptr || ifq == nullptr || init_data == nullptr) {
        store_err_trace(TR_BY_IFQOS_NULL);
        store_debug(store_cat::error, "%s - NULL ptrs passed\n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    std::memset(out, 0, sizeof(*out));
    out->ifh = ifq->ifh;
    out->np_index = ifq->chip;
    // The record's port number packs subslot, sub-instance and port together; the library takes
    // each part out, while np_ifnum keeps the packed number.
    out->subslot = static_cast<uint16_t>(tsr_np_lib_get_subslot(ifq->port));
    out->sub_instance = static_cast<uint16_t>(tsr_np_lib_get_ifsubinst(ifq->port));
    out->port = static_cast<uint16_t>(tsr_np_lib_get_ifsubinst_port(ifq->port));
    out->np_ifnum = static_cast<uint16_t>(ifq->port);
    out->grandparent_ifh = ifq->parent_ifh;
    out->parent_ifh = hdr_read<uint32_t>(init_data, INIT_HDR_PARENT_IFH);
    out->uidb_index = ifq->uidb_index;
    out->dir = ifq->dir;

    if (hdr_read<uint16_t>(init_data, INIT_HDR_PARENT_TYPE) != IM_IFT_VLAN_SUBIF)
        return get_refbw_for_svlan(out, 1, 1);
    uint32_t rc = 0;
    if_qos *parent = search_if_qos(out->parent_ifh, no_member, out->dir, &rc);
    if (rc != 0) {
        log_parent_search(__func__, TR_BY_IFQOS_PARENT_SEARCH, out, rc);
        return rc;
    }
    if (parent == nullptr) {
        out->parent_if_qos = nullptr;
        return get_refbw_for_svlan(out, 0, 1);
    }
    // Passes no judgment on the parent's policy: its depth-0 shaper becomes the reference, even
    // where that is 0.
    adopt_parent(__func__, out, parent);
    return 0;
}

// Unlike get_bng_params(), this needs a non-null record.
void get_bng_params_from_if_qos(const if_qos *ifq, uint32_t *igmp_bw, uint32_t *min_shape_bw,
                                uint32_t *atm_cell_tax, uint32_t *l2_ovhd_offset)
{
    get_bng_params_from_init_data(ifq->init_data, igmp_bw, min_shape_bw, atm_cell_tax,
                                  l2_ovhd_offset);
}

// Every output pointer is written without a test, so none may be null. The last two receive the
// masked flag bits, and the layer-2 overhead is not handed out here.
void get_bng_params_from_init_data(const void *init_data, uint32_t *igmp_bw, uint32_t *min_shape_bw,
                                   uint32_t *atm_cell_tax, uint32_t *l2_ovhd_offset)
{
    bng_values v = read_values(init_data);
    *igmp_bw = v.igmp_bw;
    *min_shape_bw = v.min_shape_bw;
    *atm_cell_tax = v.atm_cell_tax;
    *l2_ovhd_offset = v.l2_ovhd_offset;
}

// Sets the values in force (`ifq`) beside the requested ones (`init_data`) and marks each
// difference in `chgd`. Old igmp_bw 2000 against new 3000, all else equal, sets just
// BNG_IGMP_BW_USAGE_CHGD.
void get_bng_params(const if_qos *ifq, const void *init_data, bng_params *out)
{
    if (out == nullptr) {
        store_err_trace(TR_BNG_PARAMS_NULL);
        store_debug(store_cat::error, "%s - NULL bng_params passed\n", __func__);
        return;
    }
    std::memset(out, 0, sizeof(*out));
    out->valid = 1;
    // A side that is not given counts as all zeros, so without a record each non-zero requested
    // value is a change, and without a header each non-zero old value is one.
    bng_values old_v{}, new_v{};
    if (ifq != nullptr)
        old_v = read_values(ifq->init_data);
    if (init_data != nullptr)
        new_v = read_values(init_data);

    out->old_l2_overhead = old_v.l2_overhead;
    out->old_atm_cell_tax = old_v.atm_cell_tax;
    out->old_l2_ovhd_offset = old_v.l2_ovhd_offset;
    out->old_igmp_bw_usage.value = old_v.igmp_bw;
    out->old_min_shape_bw.value = old_v.min_shape_bw;
    out->l2_overhead = new_v.l2_overhead;
    out->atm_cell_tax = new_v.atm_cell_tax;
    out->l2_ovhd_offset = new_v.l2_ovhd_offset;
    out->igmp_bw_usage.value = new_v.igmp_bw;
    out->min_shape_bw.value = new_v.min_shape_bw;

    // Both sides came through read_values() with the same masks, so plain comparison of the flag
    // values is enough.
    if (old_v.l2_overhead != new_v.l2_overhead)
        out->chgd |= BNG_L2_OVERHEAD_CHGD;
    if (old_v.atm_cell_tax != new_v.atm_cell_tax)
        out->chgd |= BNG_ATM_CELL_TAX_CHGD;
    if (old_v.l2_ovhd_offset != new_v.l2_ovhd_offset)
        out->chgd |= BNG_L2_OVHD_OFFSET_CHGD;
    if (old_v.igmp_bw != new_v.igmp_bw)
        out->chgd |= BNG_IGMP_BW_USAGE_CHGD;
    if (old_v.min_shape_bw != new_v.min_shape_bw)
        out->chgd |= BNG_MIN_SHAPE_BW_CHGD;
    out->igmp_bw_usage.unit = QOS_RATE_UNIT_KBPS;
    out->min_shape_bw.unit = QOS_RATE_UNIT_KBPS;
    store_debug(store_cat::bng,
                "%s - valid %u l2_overhead %d/%d atm_cell_tax %u/%u l2_ovhd_offset %u/%u "
                "igmp_bw_usage %u/%u kbps "
                "min_shape_bw %u/%u kbps chgd 0x%x\n",
                __func__, out->valid, out->old_l2_overhead, out->l2_overhead, out->old_atm_cell_tax,
                out->atm_cell_tax, out->old_l2_ovhd_offset, out->l2_ovhd_offset,
                out->old_igmp_bw_usage.value, out->igmp_bw_usage.value, out->old_min_shape_bw.value,
                out->min_shape_bw.value, out->chgd);
}

// Writes the marked values into the record's header, so that the next get_bng_params() with the
// same request finds no difference. Values without a mark stay as they are. Only memory changes;
// checkpointing the record is left to the caller.
void qos_ea_apply_bng_params_change(if_qos *ifq, const bng_params *params)
{
    if (ifq == nullptr || params == nullptr)
        return;
    uint8_t *hdr = ifq->init_data;
    // Both flag bits are changed in this local copy and stored once below, which keeps the other
    // bits of the word.
    uint16_t flags = hdr_read<uint16_t>(hdr, INIT_HDR_BNG_FLAGS);
    if (params->chgd & BNG_L2_OVERHEAD_CHGD)
        hdr_write<int16_t>(hdr, INIT_HDR_L2_OVERHEAD, static_cast<int16_t>(params->l2_overhead));
    if (params->chgd & BNG_ATM_CELL_TAX_CHGD)
        flags = params->atm_cell_tax ? (flags | BNG_FLAG_ATM_CELL_TAX)
                                     : (flags & ~BNG_FLAG_ATM_CELL_TAX);
    if (params->chgd & BNG_L2_OVHD_OFFSET_CHGD)
        flags = params->l2_ovhd_offset ? (flags | BNG_FLAG_L2_OVHD_OFFSET)
                                       : (flags & ~BNG_FLAG_L2_OVHD_OFFSET);
    hdr_write<uint16_t>(hdr, INIT_HDR_BNG_FLAGS, flags);
    if (params->chgd & BNG_IGMP_BW_USAGE_CHGD)
        hdr_write<uint32_t>(hdr, INIT_HDR_IGMP_BW, params->igmp_bw_usage.value);
    if (params->chgd & BNG_MIN_SHAPE_BW_CHGD)
        hdr_write<uint32_t>(hdr, INIT_HDR_MIN_SHAPE_BW, params->min_shape_bw.value);
}

// Finds the record whose table lists the lines. Records on a bundle member, or on an uplink of a
// type 82 parent's sub-interface, defer to the interface's own record, so that the lines are
// listed once and not per member. `*owner` is the given record when no other applies, and also
// when the search fails.
uint32_t qos_ea_subscriber_table_owner(if_qos *parent, if_qos **owner)
{
    *owner = parent;
    bool pwhe_sub =
        hdr_read<uint16_t>(parent->init_data, INIT_HDR_PARENT_TYPE) == im_ift_pwhe_parent &&
        hdr_read<uint16_t>(parent->init_data, INIT_HDR_INTF_TYPE) == IM_IFT_VLAN_SUBIF;
    // A zero ul_ifh means that this already is the interface's own record, and no search is
    // needed.
    if ((pwhe_sub || parent->bndl == 1) && parent->ul_ifh != 0) {
        uint32_t rc = 0;
        if_qos *main_ifq = search_if_qos(parent->ifh, no_member, parent->dir, &rc);
        if (rc != 0)
            return rc;
        if (main_ifq != nullptr)
            *owner = main_ifq;
    }
    return 0;
}

// Copies the parent's reference values into the records its lines have on uplink `mbr_ifh` (0 for
// their own records), and into the instance records behind them. One line's failure does not stop
// the others; the first error is returned at the end.
uint32_t qos_ea_update_subscribers(if_qos *parent, uint32_t mbr_ifh)
{
    if (parent == nullptr)
        return QOS_EA_ERR_INVALID;
    // `parent` is replaced by the table's owner, so the values copied below come from the owner's
    // record, not from the member record passed in.
    uint32_t owner_rc = qos_ea_subscriber_table_owner(parent, &parent);
    if (owner_rc != 0)
        return owner_rc;
    if (parent->subscriber_hash == nullptr || hash_num_entries(parent->subscriber_hash) == 0)
        return 0;
    uint32_t *ifhs = qos_ea_collect_subscribers(__func__, TR_UPDATE_NOMEM, parent->subscriber_hash);
    if (ifhs == nullptr)
        return QOS_RC_NO_MEMORY;

    uint32_t result = 0;
    bool have_rate = false;
    uint32_t port_shaper_kbps = 0;
    // Element 0 is the count, so the handles run from 1 up to and including it.
    for (uint32_t i = 1; i <= ifhs[0]; i++) {
        uint32_t rc = 0;
        if_qos *sub = search_if_qos(ifhs[i], mbr_ifh, parent->dir, &rc);
        if (rc != 0 || sub == nullptr) {
            qos_ea_log_subscriber_miss(__func__, TR_UPDATE_SEARCH, ifhs[i], mbr_ifh, parent->dir,
                                       rc);
            // A line without a record leaves `rc` at 0 and so does not turn the result into an
            // error.
            result = first_failure(result, rc);
            continue;
        }
        // The port shaper is asked for once, with the port of the first record found, and reused
        // for the remaining lines, which share the parent and the uplink.
        if (!have_rate) {
            port_shaper_kbps = qos_util_get_port_shaper(
                tsr_np_lib_get_subslot(sub->port), tsr_np_lib_get_ifsubinst(sub->port),
                tsr_np_lib_get_ifsubinst_port(sub->port), 0, parent->dir);
            have_rate = true;
        }
        result = first_failure(result, copy_reference_values(sub, parent, port_shaper_kbps));
        // instance_type is tested as a bit mask. For a user instance the values also live in a
        // separate instance record, which has to follow the line's; it is reached through the line
        // marked first_instance.
        if ((sub->instance_type & IF_QOS_INSTANCE_USER) && sub->first_instance) {
            if_qos *inst = nullptr;
            rc = instance_manager_get_instance_if_qos(sub->instance_id, sub->ul_id,
                                                      QOS_BASE_UL_ID_NONE, parent->dir, &inst);
            if (rc != 0) {
                store_err_trace(TR_UPDATE_INSTANCE, sub->instance_id, rc);
                store_debug(store_cat::error,
                            "%s - instance_manager_get_instance_if_qos() fails, %d", __func__, rc);
            } else if (inst != nullptr) {
                rc = copy_reference_values(inst, parent, port_shaper_kbps);
            }
            // Takes in the error of the instance lookup or of its copy; an instance that is not
            // found leaves 0 and counts as no error.
            result = first_failure(result, rc);
        }
    }
    std::free(ifhs);
    return result;
}

// Records which policy the interface holds. The handle is always overwritten, so a null one clears
// it, whereas a null name or header leaves the stored one in place.
void qos_ea_set_if_qos_policy(if_qos *ifq, void *policy_handle, const char *name,
                              const void *init_data, uint32_t name_is_policy_name)
{
    if (ifq == nullptr)
        return;
    ifq->policy_handle = policy_handle;
    if (name != nullptr) {
        // The copy below is bounded by the size of policy_name for either target, so the other one
        // needs at least that much room; longer names are cut.
        char *dst = name_is_policy_name ? ifq->policy_name : ifq->radius_policy_name;
        if (dst != nullptr)
            std::snprintf(dst, sizeof(ifq->policy_name), "%s", name);
    }
    // The source must hold INIT_HDR_BYTES bytes and must not be the record's own header, since
    // memcpy does not allow overlap.
    if (init_data != nullptr)
        std::memcpy(ifq->init_data, init_data, INIT_HDR_BYTES);
}

// `text` receives 32 hex digits and a terminator, 33 bytes in all; `chksum` must supply 16 bytes.
void qos_ea_convert_rateless_chk_sum_to_str(const uint8_t *chksum, char *text)
{
    if (chksum == nullptr || text == nullptr)
        return;
    // Every word in full: equal names for equal checksums and different ones otherwise.
    uint32_t w[4];
    // The words are taken in the host's byte order: on a little-endian machine the bytes 01 00 00
    // 00 print as 00000001.
    std::memcpy(w, chksum, sizeof(w));
    std::snprintf(text, 65, "%08x%08x%08x%08x", w[0], w[1], w[2], w[3]);
}

// Moves lines away from a parent whose policy cannot be a subscriber parent, each to the
// placeholder of its own sub-interface, with `ref_kbps` as the reference of a placeholder made
// here. Lines that cannot be moved stay in the old table.
uint32_t qos_ea_rehome_subscribers(if_qos *parent, uint32_t ref_kbps)
{
    // A placeholder or a subscriber-parent policy rightly keeps its lines, so there is nothing to
    // move.
    if (parent == nullptr || is_placeholder(parent) || parent->valid_subscriber_parent ||
        hash_num_entries(parent->subscriber_hash) == 0)
        return 0;
    uint32_t *subs = qos_ea_collect_subscribers(__func__, TR_REHOME_NOMEM, parent->subscriber_hash);
    if (subs == nullptr)
        return QOS_EA_ERR_NOMEM;
    uint32_t result = 0;
    for (uint32_t i = 1; i <= subs[0]; i++) {
        uint32_t rc = 0;
        if_qos *sub = search_if_qos(subs[i], no_member, parent->dir, &rc);
        // A line that is not under a VLAN sub-interface has no other parent to go to and stays; so
        // does one whose record was not found, with the search's error kept if there was one.
        if (sub == nullptr ||
            hdr_read<uint16_t>(sub->init_data, INIT_HDR_PARENT_TYPE) != IM_IFT_VLAN_SUBIF) {
            result = first_failure(result, rc);
            continue;
        }
        if_qos *home = placeholder_for(sub, ref_kbps, &rc);
        if (home != nullptr)
            rc = init_and_or_insert_subscriber_hash(sub, home);
        // The line enters the new table before it leaves the old one, so a failure in between
        // cannot leave it in neither.
        if (home != nullptr && rc == 0) {
            void *gone = nullptr;
            hash_remove(parent->subscriber_hash, &sub->ifh, sizeof(sub->ifh), &gone);
            continue;
        }
        // Also reached with `rc` 0, when the sub-interface's record holds a policy of its own: the
        // line is logged as staying, and the result is not changed by it.
        store_err_trace(TR_REHOME, sub->ifh, rc);
        store_debug(store_cat::error,
                    "%s - subscriber-ifh:0x%x of parent-ifh:0x%x dir:%d stays: %s\n", __func__,
                    sub->ifh, parent->ifh, parent->dir, cerr_strerror(rc));
        result = first_failure(result, rc);
    }
    std::free(subs);
    return result;
}
