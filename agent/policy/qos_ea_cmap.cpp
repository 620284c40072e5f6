// Class-map match processing: class map -> key-manager class record.
#include "agent/policy/qos_ea_cmap.h"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <md5.h>

#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/stores/bundle_agg_pol.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/policy_links.h"
#include "agent/stores/small_ops.h"
#include "platform/log/syslog.h"

namespace
{

// Error and policy-modification trace points of this module.
constexpr uint32_t TR_CMAP_MODE = 0x901001;        // (walk_idx, mode)
constexpr uint32_t TR_CMAP_MAX_MATCHES = 0x901002; // (walk_idx, kind)
constexpr uint32_t TR_PMOD_ACL_LOOKUP = 0x901101;  // (acl, rc, found)
constexpr uint32_t TR_PMOD_CHKSUM = 0x901102;      // (result, policy)

// Bounds the number of ranges in one match, not the traffic-class values themselves; those are
// folded into 64 bits by the range loop.
constexpr uint32_t MAX_TC_RANGES = 64;
constexpr uint16_t ETHERTYPE_ARP = 0x0806;
// Has an error code of its own, so it is tested before the range check, which would otherwise
// refuse it as an out-of-range number.
constexpr uint16_t UBRL_IDLE_NONE = 0xFFFF;
constexpr uint16_t UBRL_IDLE_MIN = 10;
constexpr uint16_t UBRL_IDLE_MAX = 2550;
// Stored as the age when the match gives a timeout of 0. Ages are tenths of the timeout, so 3
// equals what a timeout of 30 to 39 gives.
constexpr uint32_t UBRL_AGE_DEFAULT = 3;
constexpr size_t ACL_NAME_MAX = 64;

// Sizes of the digest image of one entry, by family.
constexpr size_t ACE_IMAGE_IPV4 = 368;
constexpr size_t ACE_IMAGE_IPV6 = 424;
constexpr size_t ACE_IMAGE_ES = 264;
// Key, header and the 4-byte grant word must fit the smallest of the three images. A larger key
// would otherwise be cut out of the Ethernet-services digest, and changes in the lost bytes would
// go unnoticed.
static_assert(sizeof(acl_ace_key) + ACL_ACE_HDR_CONTENT + 4 <= ACE_IMAGE_ES);

// Traffic classes already claimed by earlier leaf classes, one bit each. Later classes have these
// bits removed from their sets, so the first matching leaf wins. It is file-wide state: two policy
// walks must not interleave.
uint64_t prev_match_tc;
// Becomes 1 once a leaf class has taken the packets without a traffic class; no later class gets
// TC_MARK_OPEN until the reset.
uint8_t prev_not_tc;
// The digest in progress is file-wide because the access-list walk hands its callback just the
// entry, with no room for a context. Each conversion starts it afresh, so conversions must not
// nest.
MD5_CTX mdcontext;

// One conversion in progress.
struct cmap_conv {
    if_qos *ifq;
    class_info *ci;
    km_class_record *rec;
    // Nonzero makes the digest be compared with the one kept in the class instead of replacing it.
    uint32_t replay;
    // 0 copies just the list name. Nonzero also looks the list up, links it and feeds the digest;
    // the digest is closed and used when the value is 1.
    uint32_t form_acl_ref;
    // Moves on only after a kind from the supported table has filled its slot. It therefore stays
    // 0 for a class whose matches are all traffic-class, flow or match-any, which the closing step
    // relies on.
    uint32_t slot; // next slot to fill
    bool tc_seen;
    bool flow_key_seen;
    bool unadmit_seen;
    bool acl_seen;
};

struct match_kind;
typedef qos_rc (*cmap_step_fn)(cmap_conv &c, const void *data, const match_kind &mk);

// A match kind the conversion knows: its key-manager type and the step that fills its slot. A
// list refuses more than `limit` entries; the refusal names the step and the kind's `what`.
struct match_kind {
    uint32_t kind;
    uint32_t km_type;
    cmap_step_fn step = nullptr;
    // Read by the counted-list steps alone; the entries whose step takes a single value or an
    // access list leave it 0.
    uint32_t limit = 0;
    const char *step_name = nullptr;
    const char *what = nullptr;
};

const char *pmap_of(const cmap_conv &c)
{
    return c.ifq->policy_name;
}

const char *class_of(const cmap_conv &c)
{
    return c.ci->tmp ? c.ci->tmp->class_name : "";
}

uint8_t *slot_bytes(cmap_conv &c)
{
    return c.rec->slots[c.slot].bytes;
}

void put_u32(uint8_t *at, uint32_t v)
{
    // A byte copy works at any alignment and keeps the host's byte order. List entries sit at
    // arbitrary strides inside a slot, so a plain store through a cast pointer would not do.
    memcpy(at, &v, sizeof(v));
}

void put_u16(uint8_t *at, uint16_t v)
{
    memcpy(at, &v, sizeof(v));
}

qos_rc too_many(const char *step_name, const char *what, uint32_t limit)
{
    store_debug(store_cat::error, "%s - Number of match %s exceeds %d", step_name, what, limit);
    return QOS_EA_ERR_MATCH_COUNT;
}

qos_rc too_many(const match_kind &mk)
{
    return too_many(mk.step_name, mk.what, mk.limit);
}

// ---- Slot layouts ---------------------------------------------------------------------------

// A counted list of match data (`count` entries at `List::*Entries`) into the slot: its count,
// then each entry written by `put` `Stride` bytes after the one before. A missing list, missing
// entries and more entries than the kind allows are refused.
template <typename List, auto Entries, size_t Stride, typename Put>
qos_rc copy_list(cmap_conv &c, const void *data, const match_kind &mk, Put put)
{
    auto *m = static_cast<const List *>(data);
    // An empty list may come without an entries pointer; it stores a count of 0 and succeeds.
    if (!m || (m->count && !(m->*Entries)))
        return QOS_EA_ERR_INVALID;
    // This must stay ahead of the first write, as the limit is what bounds the bytes written into
    // the slot. 64 entries of stride 4 take 4 + 256 = 260 bytes.
    if (m->count > mk.limit)
        return too_many(mk);
    uint8_t *s = slot_bytes(c);
    put_u32(s, m->count);
    // Entries start right after the 4-byte count. With stride 4, entry 0 lies at offset 4 and
    // entry 1 at offset 8; with stride 2 they lie at 4 and 6.
    for (uint32_t k = 0; k < m->count; k++)
        put(s + 4 + Stride * k, (m->*Entries)[k]);
    return QOS_EA_OK;
}

qos_rc copy_u8_ranges(cmap_conv &c, const void *data, const match_kind &mk)
{
    return copy_list<plwkr_match_u8_ranges, &plwkr_match_u8_ranges::ranges, 2>(
        c, data, mk, [](uint8_t *at, const plwkr_u8_range &r) {
            at[0] = r.min;
            at[1] = r.max;
        });
}

qos_rc copy_u8_values(cmap_conv &c, const void *data, const match_kind &mk)
{
    return copy_list<plwkr_match_u8_values, &plwkr_match_u8_values::values, 1>(
        c, data, mk, [](uint8_t *at, uint8_t v) { at[0] = v; });
}

qos_rc copy_u16_ranges(cmap_conv &c, const void *data, const match_kind &mk)
{
    return copy_list<plwkr_match_u16_ranges, &plwkr_match_u16_ranges::ranges, 4>(
        c, data, mk, [](uint8_t *at, const plwkr_u16_range &r) {
            put_u16(at, r.min);
            put_u16(at + 2, r.max);
        });
}

// ---- Steps of single values and flags --------------------------------------------------------

qos_rc copy_dei(cmap_conv &c, const void *data, const match_kind &)
{
    if (!data)
        return QOS_EA_ERR_INVALID;
    uint32_t value;
    memcpy(&value, data, sizeof(value));
    // The value is stored before it is checked. A value above 1 fails the whole conversion, so the
    // record holding it does not reach the key manager.
    put_u32(slot_bytes(c), value);
    return value > 1 ? QOS_EA_ERR_INVALID : QOS_EA_OK;
}

qos_rc copy_mac(cmap_conv &c, const void *data, const match_kind &)
{
    if (!data)
        return QOS_EA_ERR_INVALID;
    memcpy(slot_bytes(c), data, 6);
    return QOS_EA_OK;
}

// QoS groups come as 16-bit ranges and are kept as byte ranges; they also mark the if_qos.
qos_rc copy_qos_grp(cmap_conv &c, const void *data, const match_kind &mk)
{
    // Set before the list is looked at, so the interface record carries the mark even when the
    // list is then refused.
    c.ifq->qos_present_grp = 1;
    return copy_list<plwkr_match_u16_ranges, &plwkr_match_u16_ranges::ranges, 2>(
        c, data, mk, [](uint8_t *at, const plwkr_u16_range &r) {
            at[0] = uint8_t(r.min);
            at[1] = uint8_t(r.max);
        });
}

qos_rc check_ethertype_arp(cmap_conv &, const void *data, const match_kind &)
{
    auto *m = static_cast<const plwkr_match_ethertype *>(data);
    // Exactly one entry, ARP with a zero second value, is accepted. Nothing is written to the
    // slot: the key-manager type from the kind table alone says that the match is ARP.
    if (!m || m->count != 1 || !m->entries || m->entries[0].value != ETHERTYPE_ARP ||
        m->entries[0].second != 0)
        return QOS_EA_ERR_MATCH_ETHERTYPE;
    return QOS_EA_OK;
}

qos_rc copy_none(cmap_conv &, const void *, const match_kind &)
{
    // These kinds carry no data; the type already set for the slot is the whole match.
    return QOS_EA_OK;
}

// ---- Access lists ---------------------------------------------------------------------------

// A held list: the list and, for Ethernet services, the handle that releases it.
struct held_acl {
    // Selects the release call, so it is set before the lookup and must match the library that
    // returned the list.
    uint32_t kind = 0;
    acl_list *list = nullptr;
    void *es_handle = nullptr;
};

void release_acl(held_acl &h)
{
    if (h.kind == PLWKR_MATCH_IPV4_ACL && h.list)
        ipv4_acl_release(h.list);
    else if (h.kind == PLWKR_MATCH_IPV6_ACL && h.list)
        ipv6_acl_release(h.list);
    else if (h.kind == PLWKR_MATCH_ES_ACL && h.es_handle)
        es_acl_release(h.es_handle);
    // Clearing the holder makes a second release do nothing. Callers that still need the list
    // pointer, even for a log line, must use it before this.
    h = {};
}

// Looks the list up. A failure releases whatever came back and answers the library's code, its
// returned-data error, or 2 when it simply found nothing.
qos_rc lookup_acl(uint32_t kind, const char *name, held_acl &h)
{
    h.kind = kind;
    int rc = 0;
    uint32_t ret_data = 0;
    if (kind == PLWKR_MATCH_IPV4_ACL) {
        rc = ipv4_acl_getlist_evm(&h.list, name, qos_ea_evm);
    } else if (kind == PLWKR_MATCH_IPV6_ACL) {
        rc = ipv6_acl_get_list_2(&h.list, name, qos_ea_evm, 0);
    } else {
        const char *names[1] = {name};
        es_acl_def_req req{1, 0, names, &h.list, nullptr};
        rc = es_acl_get_definition(&req);
        // The handle is taken whatever the return code says, so that a lookup that failed after
        // opening something can still be released below.
        h.es_handle = req.handle;
        ret_data = req.ret_data;
    }
    // All three must hold: the call succeeded, no per-list error came back, and there is a list. A
    // zero code with a null list counts as not found.
    if (rc == 0 && ret_data == 0 && h.list) {
        store_debug(store_cat::policy_mod, "%s - ACL lookup for %s succeeded", __func__, name);
        return QOS_EA_OK;
    }
    if (kind == PLWKR_MATCH_ES_ACL)
        store_debug(store_cat::policy_mod,
                    "%s - Acl lookup for %s failed. RC is %s, ret_data=%d, acl_p=%p", __func__,
                    name, cerr_strerror(uint32_t(rc)), int(ret_data), static_cast<void *>(h.list));
    else
        store_debug(store_cat::policy_mod, "%s - Acl lookup for %s failed. RC is %s", __func__,
                    name, cerr_strerror(uint32_t(rc)));
    qos_ea_trace(pmod_ltrace, TR_PMOD_ACL_LOOKUP, name, uint64_t(rc), uint64_t(ret_data));
    // Released after logging because this also clears the list pointer the message prints. The
    // codes live in locals and survive it for the return.
    release_acl(h);
    return rc ? qos_rc(rc) : ret_data ? ret_data : QOS_RC_NOT_FOUND;
}

qos_rc link_acl(cmap_conv &c, const char *name)
{
    // After a restart the key manager's contexts come back from the checkpoint, so no replayed
    // interface is the policy's first user; the links were lost with the process and are made
    // again by the replay (a pair already linked stays one link).
    if (!c.ifq->km_unique && !c.replay)
        return QOS_EA_OK;
    // The first half of a dual policy pair asks whether a mapping already exists, and adds no link
    // of its own when the answer is nonzero.
    if (c.ifq->policy_type == 1 && c.ifq->seq_id == 1) {
        uint32_t found = qos_ea_dual_policy_classification_only_check_mapping(c.ifq);
        store_debug(store_cat::events,
                    "%s - qos_ea_dual_policy_classification_only_check_mapping "
                    "found:%d",
                    __func__, int(found));
        if (found)
            return QOS_EA_OK;
    }
    store_debug(store_cat::events, "%s - Adding acl:%s to acl_2_policy", __func__, name);
    return link_names_in_name_link_db(acl_2_policy, name, c.ifq->policy_name);
}

acl_walk_fn chksum_func_of(uint32_t kind)
{
    // Every kind other than the two IP ones gets the Ethernet-services function, so this may be
    // called only with the three access-list kinds.
    return kind == PLWKR_MATCH_IPV4_ACL   ? ipv4_acl_chksum_func
           : kind == PLWKR_MATCH_IPV6_ACL ? ipv6_acl_chksum_func
                                          : es_acl_chksum_func;
}

// Name into the slot; with `form_acl_ref` the list is looked up, linked to the policy and its
// entries fed into the digest, and always released.
qos_rc copy_acl(cmap_conv &c, const void *data, const match_kind &mk)
{
    uint32_t kind = mk.kind;
    store_debug(store_cat::trace, "%s - entry replay %d form_acl_ref %d km_unique %d\n", __func__,
                int(c.replay), int(c.form_acl_ref), int(c.ifq->km_unique));
    if (!data)
        return QOS_EA_ERR_INVALID;
    char name[ACL_NAME_MAX + 1] = {};
    // At most 64 characters are taken and a longer name is cut. The buffer has 65 zeroed bytes, so
    // the copy is terminated even at full length.
    size_t len = strnlen(static_cast<const char *>(data), ACL_NAME_MAX);
    memcpy(name, data, len);
    uint8_t *s = slot_bytes(c);
    memcpy(s, name, len);
    // The slot may hold leftover or uninitialised bytes, so the end of the name is written
    // explicitly. Byte 64 gets a terminator too, which bounds the field for any name length.
    s[len] = 0;
    s[ACL_NAME_MAX] = 0;
    c.acl_seen = true;
    if (!c.form_acl_ref)
        return QOS_EA_OK;
    held_acl h;
    // A failed lookup has already released what it held, so returning at once leaks nothing. From
    // here on, every path goes through the release below.
    qos_rc rc = lookup_acl(kind, name, h);
    if (rc)
        return rc;
    rc = link_acl(c, name);
    // The entries are walked only when linking succeeded. Each entry goes through the checksum
    // function of its family into the shared digest, so the digest depends on the entries' order
    // as well as their content.
    if (!rc)
        rc = qos_rc(acl_sequential_walk(h.list, chksum_func_of(kind)));
    release_acl(h);
    return rc;
}

// Fills the digest image of one entry: its key without the pointer, the header before the grant
// byte without links, owner and counter, then the grant byte as a 32-bit word.
void ace_image(const acl_ace *ace, uint8_t *buf)
{
    // Works on a copy so the list itself stays unchanged. The pointer is nulled because an address
    // can differ between two lookups of the same text, which would make equal entries hash
    // differently.
    acl_ace_key key = ace->key;
    key.text_p = nullptr;
    memcpy(buf, &key, sizeof(key));
    // Starts zeroed and receives the sequence number alone; the other header fields go into the
    // image as zeros, so a counter that moves with traffic does not look like a changed list.
    acl_ace hdr{};
    hdr.seq = ace->seq;
    memcpy(buf + sizeof(key), &hdr, ACL_ACE_HDR_CONTENT);
    // Widened first so that the image has four defined bytes here whatever the field's own width.
    uint32_t grant = ace->grant;
    memcpy(buf + sizeof(key) + ACL_ACE_HDR_CONTENT, &grant, sizeof(grant));
}

int chksum_ace(const acl_ace *ace, size_t image_bytes)
{
    // Sized for the largest image and zeroed, so the bytes behind the grant word are constant. The
    // digest covers them too: changing an image size or the layout changes every digest, and a
    // replay would then take an unchanged list for a changed one.
    uint8_t buf[ACE_IMAGE_IPV6] = {};
    ace_image(ace, buf);
    MD5Update(&mdcontext, buf, image_bytes);
    store_debug(store_cat::policy_mod, "%s - One more ace chksum'ed", __func__);
    return 1;
}

// ---- Kind table -----------------------------------------------------------------------------

constexpr match_kind supported_kinds[] = {
    {PLWKR_MATCH_IPV4_DSCP, 1, copy_u8_ranges, 64, "qos_ea_copy_cmap_ipv4_dscp", "ipv4 dscp"},
    {PLWKR_MATCH_IPV4_PREC, 2, copy_u8_values, 8, "qos_ea_copy_cmap_ipv4_prec", "ipv4 prec"},
    {PLWKR_MATCH_IPV6_DSCP, 3, copy_u8_ranges, 64, "qos_ea_copy_cmap_ipv6_dscp", "ipv6 dscp"},
    {PLWKR_MATCH_IPV6_PREC, 4, copy_u8_values, 8, "qos_ea_copy_cmap_ipv6_prec", "ipv6 prec"},
    {PLWKR_MATCH_DSCP, 5, copy_u8_ranges, 64, "qos_ea_copy_cmap_dscp", "dscp"},
    {PLWKR_MATCH_PREC, 6, copy_u8_values, 8, "qos_ea_copy_cmap_prec", "prec"},
    {PLWKR_MATCH_PROTOCOL, 7, copy_u16_ranges, 64, "qos_ea_copy_cmap_proto", "protocol"},
    {PLWKR_MATCH_MPLS_EXP_TOP, 8, copy_u8_values, 8, "qos_ea_copy_cmap_mpls_exp_top", "mpls exp"},
    {PLWKR_MATCH_COS, 9, copy_u8_values, 8, "qos_ea_copy_cmap_cos", "cos"},
    {PLWKR_MATCH_COS_INNER, 10, copy_u8_values, 8, "qos_ea_copy_cmap_cos_inner", "cos inner"},
    {PLWKR_MATCH_DEI, 24, copy_dei, 0, "qos_ea_copy_cmap_dei"},
    {PLWKR_MATCH_VLAN, 11, copy_u16_ranges, 64, "qos_ea_copy_cmap_vlan", "vlan"},
    {PLWKR_MATCH_VLAN_INNER, 12, copy_u16_ranges, 64, "qos_ea_copy_cmap_vlan_inner", "vlan inner"},
    {PLWKR_MATCH_SRC_MAC, 14, copy_mac, 0, "qos_ea_copy_cmap_src_mac"},
    {PLWKR_MATCH_DST_MAC, 15, copy_mac, 0, "qos_ea_copy_cmap_dst_mac"},
    {PLWKR_MATCH_QOS_GROUP, 19, copy_qos_grp, 64, "qos_ea_copy_cmap_qos_grp", "qos-groups"},
    {PLWKR_MATCH_DISCARD_CLASS, 20, copy_u8_values, 8, "qos_ea_copy_cmap_disc_cls",
     "discard-class"},
    {PLWKR_MATCH_VPLS_MULTICAST, 27, copy_none},
    {PLWKR_MATCH_VPLS_BROADCAST, 28, copy_none},
    {PLWKR_MATCH_VPLS_CONTROL, 29, copy_none},
    {PLWKR_MATCH_IPV4_ACL, 22, copy_acl, 0, "qos_ea_copy_cmap_ipv4_acl"},
    {PLWKR_MATCH_IPV6_ACL, 23, copy_acl, 0, "qos_ea_copy_cmap_ipv6_acl"},
    {PLWKR_MATCH_ETHERTYPE, 26, check_ethertype_arp, 0, "qos_ea_copy_cmap_ethertype_arp"},
    {PLWKR_MATCH_ES_ACL, 30, copy_acl, 0, "qos_ea_copy_cmap_es_acl"},
};

// Refused kinds that keep a type of their own; every other unknown kind stores type 31.
constexpr match_kind refused_kinds[] = {
    {33, 13}, {36, 16}, {37, 17}, {38, 18}, {100, 21},
};

const match_kind *find_kind(const match_kind *table, size_t n, uint32_t kind)
{
    for (size_t k = 0; k < n; k++)
        if (table[k].kind == kind)
            return &table[k];
    return nullptr;
}

// ---- Flow steps -----------------------------------------------------------------------------

// Makes `ci` the admit class of its CAC parent: it shares the parent's flow data.
void become_admit_class(class_info *ci)
{
    // Read without a check: both callers have made sure that the class has a parent.
    const class_info *p = ci->parent;
    // The two flow kinds exclude each other, so one bit is cleared as the other is set. The
    // flow-key step does the same in the opposite direction.
    ci->class_flags2 = uint8_t((ci->class_flags2 & ~CLASS_FLOW_UBRL) | CLASS_FLOW_CAC);
    ci->flow_age = p->flow_age;
    ci->flow_mask_mode = p->flow_mask_mode;
    ci->flow_max_count = p->flow_max_count;
    ci->flow_counter_id = p->flow_counter_id;
    // The counter id above is the parent's own, so the class must not also carry the ownership bit
    // for it.
    ci->class_flags2 &= uint8_t(~CLASS_FLOW_OWNS_COUNTER);
}

qos_rc cac_without_parent()
{
    store_debug(store_cat::error,
                "%s - Admit/Unamit CAC Local needs to have a parent class with CAC sub-mode\n",
                "qos_ea_copy_cmap_cac");
    return QOS_EA_ERR_CAC_NO_PARENT;
}

// Handles both halves of flow admission. An admit class shares the parent's flow data and is
// recorded in the parent; an unadmit class is kept out of the key manager and leaves the admit
// role open for the parent's class-default.
qos_rc qos_ea_copy_cmap_cac(cmap_conv &c, uint32_t kind)
{
    c.ifq->is_flow_qos = 1;
    class_info *ci = c.ci;
    if (kind == PLWKR_MATCH_CAC_ADMIT)
        c.rec->match_all = 1;
    if (!ci->parent)
        return cac_without_parent();
    if (kind == PLWKR_MATCH_CAC_ADMIT) {
        become_admit_class(ci);
        ci->parent->class_flags2 |= CLASS_FLOW_HAS_ADMIT;
    } else {
        // The unadmit class moves one index up, for example from 5 to 6. The class-default that
        // later becomes the admit class moves down by one and takes the place left free.
        ci->walk_idx++;
        // With this bit clear, the class-default of the same parent takes the admit role when its
        // turn comes in the class-default step.
        ci->parent->class_flags2 &= uint8_t(~CLASS_FLOW_HAS_ADMIT);
        ci->class_flags2 |= CLASS_KM_KEPT_OUT;
        c.unadmit_seen = true;
    }
    store_debug(store_cat::cmap, "%s - CAC Reject drop mask being unset for class %s..\n", __func__,
                class_of(c));
    ci->parent->police_flags &= uint16_t(~CLASS_POLICE_CAC_REJECT_DROP);
    return QOS_EA_OK;
}

qos_rc ubrl_idle_timeout(cmap_conv &c, uint16_t timeout)
{
    if (timeout == UBRL_IDLE_NONE) {
        store_debug(store_cat::error,
                    "%s - Idle timeout none not supported  on VANTORX in Flow QoS policy",
                    "qos_ea_copy_cmap_ubrl");
        return QOS_EA_ERR_UBRL_NO_TIMEOUT;
    }
    // Zero means that no timeout was given, so it must be caught before the lower bound would
    // refuse it.
    if (timeout == 0) {
        c.ci->flow_age = UBRL_AGE_DEFAULT;
        return QOS_EA_OK;
    }
    if (timeout < UBRL_IDLE_MIN || timeout > UBRL_IDLE_MAX) {
        store_debug(store_cat::error,
                    "%s - Invalid value for idle timeout for UBRL %d. UBRL requires idle timeout "
                    "in the range <%d-%d>",
                    "qos_ea_copy_cmap_ubrl", int(timeout), int(UBRL_IDLE_MIN), int(UBRL_IDLE_MAX));
        return QOS_EA_ERR_UBRL_TIMEOUT;
    }
    // Whole tens, rounded down: 10 gives 1, 25 gives 2 and 2550 gives 255. The lower bound of 10
    // keeps the result from becoming 0.
    c.ci->flow_age = timeout / 10u;
    return QOS_EA_OK;
}

qos_rc qos_ea_copy_cmap_ubrl(cmap_conv &c, const void *data)
{
    c.ifq->is_flow_qos = 1;
    c.flow_key_seen = true;
    auto *m = static_cast<const plwkr_match_flow_key *>(data);
    if (!m)
        return QOS_EA_ERR_INVALID;
    store_debug(store_cat::cmap,
                "%s - UBRL Match data flow_key_num %d mask mode %d idle_timeout %d max_count %u\n",
                __func__, int(m->num_keys), int(m->mask_mode), int(m->idle_timeout),
                unsigned(m->max_count));
    if (m->num_keys != 1) {
        store_debug(store_cat::error,
                    "%s - Invalid number of flow key for UBRL %d. UBRL requires at least and at "
                    "most one flow keys",
                    __func__, int(m->num_keys));
        return QOS_EA_ERR_UBRL_KEYS;
    }
    // Mask mode and age are written into the class as they are converted, while the flow-key bit
    // is set after the last check. A refused match can thus leave the first two changed without
    // the bit.
    qos_rc rc = qos_ea_convert_ubrl_flow_mask_mode(m->mask_mode, &c.ci->flow_mask_mode);
    if (rc)
        return rc;
    rc = ubrl_idle_timeout(c, m->idle_timeout);
    if (rc)
        return rc;
    if (m->max_count) {
        store_debug(store_cat::error, "%s - Max count for UBRL not supported", __func__);
        return QOS_EA_ERR_UBRL_MAX_COUNT;
    }
    c.ci->class_flags2 = uint8_t((c.ci->class_flags2 | CLASS_FLOW_UBRL) & ~CLASS_FLOW_CAC);
    store_debug(store_cat::cmap, "%s - UBRL Match data post processing: mask mode %u flow_age %u\n",
                __func__, unsigned(c.ci->flow_mask_mode), unsigned(c.ci->flow_age));
    return QOS_EA_OK;
}

qos_rc flow_step(cmap_conv &c, uint32_t kind, const void *data)
{
    if (kind == PLWKR_MATCH_FLOW_KEY)
        return qos_ea_copy_cmap_ubrl(c, data);
    return qos_ea_copy_cmap_cac(c, kind);
}

// ---- One match ------------------------------------------------------------------------------

void set_slot_type(cmap_conv &c, uint32_t km_type, uint32_t match_flags)
{
    c.rec->km_match_type[c.slot] = km_type;
    c.rec->match_flags[c.slot] = match_flags;
}

qos_rc convert_match(cmap_conv &c, uint32_t kind, const void *data, uint32_t match_flags)
{
    // Tested before the kind is known, so once all slots are used even a match that needs no slot
    // is refused.
    if (c.slot == KM_MAX_MATCHES) {
        store_error(TR_CMAP_MAX_MATCHES, c.ci->walk_idx, kind, "%s - exceeded max matches (%d)\n",
                    "qos_ea_copy_cmap_data", int(KM_MAX_MATCHES));
        return QOS_EA_ERR_INVALID;
    }
    if (kind == PLWKR_MATCH_TRAFFIC_CLASS) {
        // Traffic classes are kept in the class's own 64-bit set and take no slot. The flag stops
        // the closing step from treating the class as one that matches every traffic class.
        c.tc_seen = true;
        return qos_ea_copy_cmap_traffic_class(static_cast<const plwkr_match_u8_ranges *>(data),
                                              match_flags, c.ci);
    }
    // Flow kinds run their step first and then join the group below that takes no slot; their
    // effect lives in the class, its parent and the record's match_all.
    if (kind == PLWKR_MATCH_FLOW_KEY || kind == PLWKR_MATCH_CAC_ADMIT ||
        kind == PLWKR_MATCH_CAC_UNADMIT) {
        qos_rc rc = flow_step(c, kind, data);
        if (rc)
            return rc;
    }
    if (kind == PLWKR_MATCH_CAC_ADMIT_ANY || kind == PLWKR_MATCH_ANY ||
        kind == PLWKR_MATCH_FLOW_KEY || kind == PLWKR_MATCH_CAC_ADMIT ||
        kind == PLWKR_MATCH_CAC_UNADMIT) {
        // The slot index does not move, so the next match that needs a slot overwrites this type.
        // It remains only when nothing follows.
        set_slot_type(c, KM_MATCH_NONE, match_flags);
        store_debug(store_cat::cmap, "%s - ignoring match none\n", "qos_ea_copy_cmap_data");
        return QOS_EA_OK;
    }
    const match_kind *mk = find_kind(supported_kinds, std::size(supported_kinds), kind);
    if (!mk) {
        const match_kind *refused = find_kind(refused_kinds, std::size(refused_kinds), kind);
        set_slot_type(c, refused ? refused->km_type : KM_MATCH_REFUSED_OTHER, match_flags);
        store_debug(store_cat::error, "%s - Policy: %s Class %s unsupported match type %u\n",
                    "qos_ea_copy_cmap_data", pmap_of(c), class_of(c), unsigned(kind));
        return QOS_EA_ERR_MATCH_KIND;
    }
    set_slot_type(c, mk->km_type, match_flags);
    // The step writes into the current slot, so the index may advance only after it succeeds. A
    // failure ends the whole conversion.
    qos_rc rc = mk->step(c, data, *mk);
    if (rc)
        return rc;
    c.slot++;
    return QOS_EA_OK;
}

// ---- After the last match -------------------------------------------------------------------

bool is_dual_queuing(const if_qos *ifq)
{
    // Identifies the second half of a dual policy pair. Its classes build traffic-class sets, and
    // their records are not given to the key manager.
    return ifq->policy_type == 1 && ifq->seq_id == 2;
}

qos_rc take_traffic_classes(cmap_conv &c)
{
    if (!c.tc_seen) {
        // Without a traffic-class match the class starts from all 64 classes plus the packets with
        // none set. The parent and the earlier leaves then narrow that down, which is how a
        // class-default gets the remainder.
        qos_rc rc = qos_ea_copy_cmap_traffic_class(nullptr, 0, c.ci);
        if (rc)
            return rc;
    }
    // Only leaves claim. If a parent claimed its set, its own children would find those bits taken
    // and end up empty. The claim also follows the computing of the class's own set, which would
    // otherwise remove its own bits.
    if (c.ci->node_flags & CLASS_NODE_LEAF) {
        prev_match_tc |= c.ci->tmp->tc_mark_value;
        prev_not_tc |= (c.ci->tmp->tc_mark_flag & TC_MARK_OPEN) ? 1 : 0;
        store_debug(store_cat::cmap, "%s - walk_idx : %d, prev_not_tc : %d, prev_match_tc : %llx",
                    "qos_ea_copy_cmap_data", int(c.ci->walk_idx), int(prev_not_tc),
                    (unsigned long long)prev_match_tc);
    }
    return QOS_EA_OK;
}

// Marks the interface (and, for a member, its bundle's own record) for removal and re-addition.
qos_rc mark_chksum_changed(cmap_conv &c)
{
    if_qos *ifq = c.ifq;
    // A pair's half is re-applied through the same table: the re-application takes the pair.
    qos_rc rc = create_policy_name_in_plcy_tgt_hash(mark_n_sweep_db, ifq->policy_name,
                                                    ifq->policy_handle, 1);
    if (rc)
        return rc;
    ifq->flags |= IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
    // Mark-and-sweep re-applies interface records only: a member's (a bundle's or a PWHE's) is
    // marked too, or the member would wait for a re-application that never comes, skipping every
    // bandwidth change meanwhile.
    if (!ifq->bndl && ifq->ul_ifh == 0)
        return QOS_EA_OK;
    // The same policy type and sequence select the matching record of the interface itself, looked
    // up with zeros in place of the member's identifiers.
    uint32_t key[2] = {ifq->policy_type, ifq->seq_id};
    if_qos *owner = nullptr;
    qos_util_search_if_qos(ifq->ifh, 0, 0, ifq->dir, &owner, key);
    // A missing owner is logged and not treated as a failure: the member's flags and the policy's
    // entry are already set.
    if (owner)
        owner->flags |= IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
    else
        store_debug(store_cat::error,
                    "%s - interface if_qos not found for ifh : %08X during replay cmap processing",
                    "qos_ea_copy_cmap_data", unsigned(ifq->ifh));
    return QOS_EA_OK;
}

qos_rc finish_digest(cmap_conv &c)
{
    uint8_t digest[16];
    // This closes the shared context; the next conversion initialises it again before any entry is
    // added.
    MD5Final(digest, &mdcontext);
    if (!c.replay) {
        memcpy(c.ci->acl_chksum, digest, sizeof(digest));
        return QOS_EA_OK;
    }
    // On a replay the stored digest stays as it is even when it differs. A conversion with replay
    // 0 is what replaces it.
    if (memcmp(c.ci->acl_chksum, digest, sizeof(digest)) == 0) {
        store_debug(store_cat::policy_mod, "%s - ACL checksum matches", "qos_ea_copy_cmap_data");
        qos_ea_trace(pmod_ltrace, TR_PMOD_CHKSUM, "Matching", c.ifq->policy_name);
        return QOS_EA_OK;
    }
    store_debug(store_cat::policy_mod, "%s - ACL checksum does not match", "qos_ea_copy_cmap_data");
    qos_ea_trace(pmod_ltrace, TR_PMOD_CHKSUM, "Not matching", c.ifq->policy_name);
    return mark_chksum_changed(c);
}

qos_rc after_last_match(cmap_conv &c, uint32_t *add_to_km)
{
    // Must run before the early return for digests at the end, so that the traffic-class sets are
    // complete for a class that also matches an access list.
    if (is_dual_queuing(c.ifq)) {
        qos_rc rc = take_traffic_classes(c);
        if (rc)
            return rc;
    }
    // An unadmit class with no other match has nothing to classify on, so the caller is told not
    // to add it.
    if (c.slot == 0 && c.unadmit_seen)
        *add_to_km = 0;
    // A flow key restricts nothing by itself. With no slot filled the class takes every packet,
    // and the record has to say so.
    if (c.slot == 0 && c.flow_key_seen)
        c.rec->match_all = 1;
    // Without an access list the digest is dropped, and the one kept in the class is neither set
    // nor compared.
    if (c.acl_seen && c.form_acl_ref == 1)
        return finish_digest(c);
    return QOS_EA_OK;
}

// ---- Class record ---------------------------------------------------------------------------

void copy_name(char *dst, const char *src)
{
    // A null name becomes an empty string, and a long one is cut to leave room for the terminator.
    size_t len = src ? strnlen(src, KM_NAME_SIZE - 1) : 0;
    memcpy(dst, src ? src : "", len);
    dst[len] = 0;
}

// Lays out the key manager's record of the class. Its match slots are cleared only when the
// record may reach the key manager (`whole`): otherwise the conversion only writes into them and
// nothing reads them, and clearing 2 kB per class cost more than the rest of the step.
void prepare_record(km_class_record *rec, const if_qos *ifq, const class_info *ci, bool whole)
{
    // Everything from the slots onward stays uninitialised when the record is not meant for the
    // key manager, so code on that path must not read them. The name and type fields are zeroed
    // next, over the fill.
    memset(rec, 0xFF, whole ? sizeof(*rec) : offsetof(km_class_record, slots));
    memset(rec->policy_name, 0, sizeof(rec->policy_name));
    memset(rec->class_name, 0, sizeof(rec->class_name));
    memset(rec->km_match_type, 0, sizeof(rec->km_match_type));
    copy_name(rec->policy_name, ifq->policy_name);
    copy_name(rec->class_name, ci->tmp->class_name);
    rec->level = ci->depth;
    rec->leaf = (ci->node_flags & CLASS_NODE_LEAF) ? 1 : 0;
    // Later steps may also set this, for an admit class or a flow key without other matches;
    // nothing in the conversion clears it.
    rec->match_all = (ci->node_flags & CLASS_NODE_DEFAULT) ? 1 : 0;
}

// The class-default of a CAC parent: the admit class when the parent has none yet, else kept
// out of the key manager.
qos_rc cac_class_default(qos_ea_resolution *res, class_info *ci)
{
    if (!(ci->node_flags & CLASS_NODE_DEFAULT) || !ci->parent)
        return QOS_EA_OK;
    uint8_t p2 = ci->parent->class_flags2;
    // Other parents need no admit class, so their class-default is converted like any other class.
    if (!(p2 & CLASS_FLOW_CAC))
        return QOS_EA_OK;
    if (p2 & CLASS_FLOW_HAS_ADMIT) {
        ci->class_flags2 |= CLASS_KM_KEPT_OUT;
        return QOS_EA_OK;
    }
    become_admit_class(ci);
    // Rates are found at record walk_idx + 1, so the records must move together with the index.
    // For index 6 the call gets 6 and 7; the decrement then leaves the class at 5, whose record is
    // number 6. Decrementing before the swap would pass the wrong pair.
    qos_rc rc = qos_ea_swap_walk_idx_associations(res, ci->walk_idx, uint16_t(ci->walk_idx + 1));
    if (rc)
        return rc;
    ci->walk_idx--;
    return QOS_EA_OK;
}

} // namespace

// ---- Entry points ---------------------------------------------------------------------------

qos_rc qos_ea_copy_cmap_data(if_qos *ifq, const plwkr_cmap *cmap, km_class_record *rec,
                             class_info *ci, uint32_t replay, uint32_t walk_flags,
                             uint32_t form_acl_ref, uint32_t *add_to_km)
{
    if (!cmap || !rec || !ifq || !ci || !ci->tmp || !add_to_km)
        return QOS_EA_ERR_INVALID;
    *add_to_km = 1;
    // Started for each conversion, even without an access list, because nothing is known about the
    // matches yet and entries of an earlier class must not leak into this digest.
    memset(&mdcontext, 0, sizeof(mdcontext));
    MD5Init(&mdcontext);
    // Traffic-class matches add up within one conversion only: a set left by an earlier walk of
    // the class would be taken in again (and complemented again by a match-not).
    ci->tmp->tc_mark_flag &= uint8_t(~(TC_MARK_VALID | TC_MARK_OPEN));
    cmap_conv c{ifq, ci, rec, replay, form_acl_ref, 0, false, false, false, false};
    const plwkr_cmatch *m = nullptr;
    uint32_t kind = 0, match_flags = 0;
    const void *data = nullptr;
    // The previous match is the cursor for the next; null starts the iteration and a null result
    // ends it. An empty class map goes straight to the closing step. The first failure stops the
    // loop and leaves what was written to the class in place.
    while ((m = plwkr_cmap_get_next_cmatch_data(cmap, m, walk_flags, &kind, &data, &match_flags))) {
        store_debug(store_cat::cmap, "%s - match: type %d, flags: %d, idx %d\n", __func__,
                    int(kind), int(match_flags), int(c.slot));
        qos_rc rc = convert_match(c, kind, data, match_flags);
        if (rc)
            return rc;
    }
    return after_last_match(c, add_to_km);
}

qos_rc qos_ea_copy_cmap_data_local(if_qos *ifq, const plwkr_cmap *cmap, class_info *ci,
                                   uint32_t walk_flags)
{
    // The record is a throwaway: only the effects on the class, its parent and the interface
    // count. With both replay and form_acl_ref at 0, no list is looked up or linked and the stored
    // digest is untouched. The class-default admit step is not part of this path.
    km_class_record scratch{};
    uint32_t add_to_km = 0;
    return qos_ea_copy_cmap_data(ifq, cmap, &scratch, ci, 0, walk_flags, 0, &add_to_km);
}

qos_rc qos_ea_process_classmap(const plwkr_cmap *cmap, if_qos *ifq, class_info *ci,
                               qos_ea_resolution *res, uint32_t replay, uint32_t walk_flags,
                               uint32_t form_acl_ref)
{
    if (!cmap || !ifq || !ci || !ci->tmp)
        return QOS_EA_ERR_INVALID;
    // Only a record of a unique class set outside a dual queuing pair goes to the key manager.
    bool may_add = ifq->km_unique && !is_dual_queuing(ifq);
    km_class_record rec;
    prepare_record(&rec, ifq, ci, may_add);
    // Modes 0 and 1 are accepted and passed on in the record; anything higher is refused before
    // the class has been changed.
    uint32_t mode = plwkr_cmap_get_mode(cmap, walk_flags);
    if (mode > 1) {
        store_error(TR_CMAP_MODE, ci->walk_idx, mode,
                    "%s - %s: Policy: %s Class %s Error unknown cmap-mode %u", __func__,
                    "class-map", ifq->policy_name, ci->tmp->class_name, unsigned(mode));
        return QOS_EA_ERR_CMAP_MODE;
    }
    rec.mode = mode;
    // Runs before the matches are converted because it can change walk_idx, and the conversion's
    // messages and traffic-class step should show the final index.
    qos_rc rc = cac_class_default(res, ci);
    if (rc)
        return rc;
    uint32_t add_to_km = 1;
    rc = qos_ea_copy_cmap_data(ifq, cmap, &rec, ci, replay, walk_flags, form_acl_ref, &add_to_km);
    if (rc)
        return rc;
    store_debug(store_cat::cmap, "%s - policy %s, class %s, level %d, leaf %d, default %d\n",
                __func__, rec.policy_name, rec.class_name, int(rec.level), int(rec.leaf),
                int(rec.match_all));
    // Three independent reasons keep a converted class out: the interface or policy half, a class
    // map with nothing to add, and the flow-admission mark. None of them is an error.
    if (!may_add || !add_to_km || (ci->class_flags2 & CLASS_KM_KEPT_OUT))
        return QOS_EA_OK;
    // Comes last, so a class that failed any check above has not been added.
    return qos_rc(km_add_class(&rec));
}

qos_rc qos_ea_copy_cmap_traffic_class(const plwkr_match_u8_ranges *data, uint32_t match_flags,
                                      class_info *ci)
{
    if (!ci || !ci->tmp)
        return QOS_EA_ERR_INVALID;
    struct tmp *t = ci->tmp;
    store_debug(store_cat::trace, "%s - Entry,  walk_idx = %d", __func__, int(ci->walk_idx));
    // The conversion clears the valid bit before its first match, so a set bit here means an
    // earlier match of the same class map, and its set is extended.
    bool earlier = t->tc_mark_flag & TC_MARK_VALID;
    uint64_t set = earlier ? t->tc_mark_value : 0;
    bool open = earlier && (t->tc_mark_flag & TC_MARK_OPEN);
    if (data) {
        if (data->count > MAX_TC_RANGES)
            return too_many(__func__, "traffic-class(s)", MAX_TC_RANGES);
        if (data->count && !data->ranges)
            return QOS_EA_ERR_INVALID;
        for (uint32_t k = 0; k < data->count; k++) {
            uint32_t lo = data->ranges[k].min, hi = data->ranges[k].max;
            store_debug(store_cat::cmap, "%s - traffic_class[%d]: min %d, max %d\n", __func__,
                        int(k), int(lo), int(hi));
            // A maximum below the minimum is treated as a single value: 5 to 2 matches just 5.
            if (lo >= hi)
                hi = lo;
            // The 32-bit counter lets a range ending at 255 terminate. The modulus keeps the shift
            // below 64, the width of the set. A range of 2 to 4 adds 0x4, 0x8 and 0x10, together
            // 0x1C.
            for (uint32_t tc = lo; tc <= hi; tc++)
                set |= uint64_t(1) << (tc % 64);
        }
        // Nonzero flags mean a negated match, which also covers packets without a traffic class.
        // Not matching 3 turns 0x8 into 0xFFFFFFFFFFFFFFF7.
        open = open || match_flags != 0;
        if (match_flags)
            set = ~set;
    } else {
        set = ~uint64_t(0);
        open = true;
    }
    // A child can match no more than its parent, so the parent has to be converted before its
    // children.
    if (ci->parent && ci->parent->tmp) {
        set &= ci->parent->tmp->tc_mark_value;
        open = open && (ci->parent->tmp->tc_mark_flag & TC_MARK_OPEN);
    }
    t->tc_mark_flag = uint8_t((t->tc_mark_flag & ~(TC_MARK_SETS | TC_MARK_OPEN)) | TC_MARK_VALID);
    // Packets without a traffic class go to the first leaf that accepts them; afterwards the bit
    // is withheld even if the class's own matches would allow it.
    if (open && !prev_not_tc)
        t->tc_mark_flag |= TC_MARK_OPEN;
    // Continuing with 2 to 4 as 0x1C: if an earlier leaf claimed traffic class 3 (0x8), 0x14 is
    // stored and the class keeps 2 and 4. The result may be 0 when everything is already claimed.
    t->tc_mark_value = set & ~prev_match_tc;
    store_debug(store_cat::cmap, "%s - Class idx :%d matches traffic classes: %llX %s", __func__,
                int(ci->walk_idx), (unsigned long long)t->tc_mark_value,
                open ? "and not traffic-class set" : "");
    return QOS_EA_OK;
}

// Has to run before the first class of a policy walk. Otherwise claims left by the previous policy
// would be subtracted from the new classes' sets.
void qos_ea_init_prev_traffic_class_matched()
{
    prev_match_tc = 0;
    prev_not_tc = 0;
}

uint64_t qos_ea_prev_match_tc()
{
    // Holds the union of the leaf sets converted so far, so its value depends on how far the walk
    // has come.
    return prev_match_tc;
}

uint8_t qos_ea_prev_not_tc()
{
    return prev_not_tc;
}

int ipv4_acl_chksum_func(const acl_ace *ace)
{
    // A null entry leaves the digest alone and answers 1, the same value as a hashed entry.
    return ace ? chksum_ace(ace, ACE_IMAGE_IPV4) : 1;
}

int ipv6_acl_chksum_func(const acl_ace *ace)
{
    return ace ? chksum_ace(ace, ACE_IMAGE_IPV6) : 1;
}

int es_acl_chksum_func(const acl_ace *ace)
{
    return ace ? chksum_ace(ace, ACE_IMAGE_ES) : 1;
}
