/*
 * Turns a host-order interface QoS record into its network-order bytes, and picks single fields
 * out of the packed words of a node handle. The record conversion copies the whole record first
 * and then rewrites numeric fields in the copy, driven by offset tables, with separate steps for
 * the 64-bit keys, node handles, flag bytes and attachment header. Whatever no step rewrites goes
 * out as copied. The small load and store helpers go byte by byte or through memcpy, because the
 * packed layout puts many fields at unaligned addresses.
 */
#include "common/if_qos.h"

#include <cstdio>
#include <cstring>

#include "common/intf_kind.h"

namespace
{

uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Shifting the value instead of copying its memory gives the same bytes on any host: 0x01020304 is
// stored as 01 02 03 04.
void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void store_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void store_be64(uint8_t *p, uint64_t v)
{
    store_be32(p, static_cast<uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<uint32_t>(v));
}

// Converts the host-order u32 / u16 at `off` of `buf` to network order in place.
void net32_at(uint8_t *buf, size_t off)
{
    store_be32(buf + off, load32(buf + off));
}

// The value is held in a local before the first byte is written, so reading and writing the same
// place is harmless.
void net16_at(uint8_t *buf, size_t off)
{
    uint16_t v;
    memcpy(&v, buf + off, 2);
    store_be16(buf + off, v);
}

// `width` must stay below 32, since shifting 1u by 32 is undefined; the widest field taken here is
// 24 bits.
uint32_t bits(uint32_t word, unsigned first, unsigned width)
{
    return (word >> first) & ((1u << width) - 1);
}

// Bit 0 trades places with bit 7, bit 1 with bit 6 and so on: 0x01 becomes 0x80 and 0x06 becomes
// 0x60.
uint8_t reverse_byte(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1u << i))
            r |= static_cast<uint8_t>(0x80u >> i);
    return r;
}

// Numeric fields of the attachment header: u32 and u16 offsets.
constexpr size_t HDR_U32[] = {0, 4, 12, 16, 20, 28, 168, 172};
// Both header tables count from the start of the header, so the in-place swap and the record
// conversion can share them; the latter adds the offset of `init_data`.
constexpr size_t HDR_U16[] = {8, 10, 24, 162, 164};

// Numeric u32 / u16 fields of if_qos (seq_id, the handles, containers and header apart).
constexpr size_t IF_QOS_U32[] = {
    offsetof(if_qos, ifh),
    offsetof(if_qos, ul_ifh),
    offsetof(if_qos, base_ifh),
    offsetof(if_qos, dir),
    offsetof(if_qos, policy_type),
    offsetof(if_qos, instance_id),
    offsetof(if_qos, pwhe_ifh),
    offsetof(if_qos, bndl),
    offsetof(if_qos, is_all_np_virtual_interface),
    offsetof(if_qos, instance_count),
    offsetof(if_qos, mapped_ift),
    offsetof(if_qos, parent_ifh),
    offsetof(if_qos, icl_ifh),
    offsetof(if_qos, chip),
    offsetof(if_qos, port),
    offsetof(if_qos, intf_kbps_configured),
    offsetof(if_qos, intf_kbps_programed),
    offsetof(if_qos, ancp_bw_configured),
    offsetof(if_qos, ancp_bw_programed),
    offsetof(if_qos, bundle_bw_programed),
    offsetof(if_qos, port_shaper_rate),
    offsetof(if_qos, depth0_shaper_value),
    offsetof(if_qos, show_err_flag),
    offsetof(if_qos, show_err_rc),
    offsetof(if_qos, reserved_214),
    offsetof(if_qos, is_iflx),
    offsetof(if_qos, km_unique),
    offsetof(if_qos, is_policy_attached),
    offsetof(if_qos, inheritance_level),
    offsetof(if_qos, port_shaper),
    offsetof(if_qos, has_l1_shaper),
    offsetof(if_qos, is_key_opt),
    offsetof(if_qos, is_l2_data_in_key),
    offsetof(if_qos, is_l2_data_in_key_only_vlan),
    offsetof(if_qos, engine_type),
    offsetof(if_qos, qos_present_grp),
    offsetof(if_qos, is_flow_qos),
    offsetof(if_qos, np_down),
    offsetof(if_qos, tree_node) + 16,
    offsetof(if_qos, tree_node) + 20,
    offsetof(if_qos, class_list) + 16,
    offsetof(if_qos, class_list) + 20,
};
constexpr size_t IF_QOS_U16[] = {
    offsetof(if_qos, intf_type),
    offsetof(if_qos, lag_id),
    offsetof(if_qos, np_port),
    offsetof(if_qos, sat_vport),
    offsetof(if_qos, pwhe_vport),
    offsetof(if_qos, num_classes),
    offsetof(if_qos, flags),
    offsetof(if_qos, qos_id),
    offsetof(if_qos, uidb_index),
    offsetof(if_qos, pwhe_uidb_index),
    offsetof(if_qos, ul_id),
    offsetof(if_qos, base_ul_id),
    offsetof(if_qos, interface_vlan_tag),
};

// Room for the 16 hex digits of a full 64-bit key and the terminator.
char qos_ifh_string[17];

} // namespace

// ---- node_handle
// ----------------------------------------------------------------------------------

uint32_t node_handle_np(const node_handle *h)
{
    // The word is read in host order, so a stored word of 0x60 gives 3.
    return bits(load32(h->bytes + 4), 5, 4);
}

uint32_t node_handle_tm(const node_handle *h)
{
    return bits(load32(h->bytes + 4), 9, 4);
}

uint32_t node_handle_level(const node_handle *h)
{
    return bits(load32(h->bytes + 4), 13, 4);
}

uint32_t node_handle_idx(const node_handle *h)
{
    return bits(load32(h->bytes + 8), 0, 20);
}

uint32_t node_handle_offset(const node_handle *h)
{
    return h->bytes[11];
}

// `out` must not overlap `h`: the handle is copied whole first, and the later steps read the
// original again.
void node_handle_to_net(const node_handle *h, uint8_t *out)
{
    const uint8_t *in = h->bytes;
    memcpy(out, in, sizeof(node_handle));

    uint8_t b0 = in[0];
    // The order of the fields is mirrored but the bits inside a field are not: the low five bits
    // move to the top as a number. For example 0x23 (3 in the low field, bit 5 set) becomes 0x1c.
    out[0] = static_cast<uint8_t>((bits(b0, 0, 5) << 3) | (bits(b0, 5, 1) << 2) |
                                  (bits(b0, 6, 1) << 1) | bits(b0, 7, 1));

    uint32_t w4 = load32(in + 4);
    // Same mirroring for the word that holds the NP, TM and level: the NP moves from bit 5 to bit
    // 23, so NP 3 alone (0x60) becomes 0x01800000, sent as 01 80 00. Bits 22 and 23 of the source
    // are not carried over.
    uint32_t be4 = (bits(w4, 0, 1) << 31) | (bits(w4, 1, 4) << 27) | (bits(w4, 5, 4) << 23) |
                   (bits(w4, 9, 4) << 19) | (bits(w4, 13, 4) << 15) | (bits(w4, 17, 5) << 10);
    uint8_t tmp[4];
    store_be32(tmp, be4);
    memcpy(out + 4, tmp, 3); // byte 7 as stored

    uint32_t idx = bits(load32(in + 8), 0, 20);
    // The 20-bit index is moved to the top of the word: 0x12345 becomes 12 34 50, leaving the low
    // half of byte 10 zero.
    store_be32(tmp, idx << 12);
    memcpy(out + 8, tmp, 3); // byte 11 (offset) as stored

    net32_at(out, 12);

    uint32_t w16 = load32(in + 16);
    // The low byte splits into three fields that fill the top byte, while the upper 24 bits move
    // down and keep their value.
    store_be32(out + 16, (bits(w16, 0, 1) << 31) | (bits(w16, 1, 4) << 27) |
                             (bits(w16, 5, 3) << 24) | bits(w16, 8, 24));

    net32_at(out, 20);
    net32_at(out, 24);

    uint8_t b28 = in[28];
    // Three single-bit fields move to the top and the other five bits become zero: 0x05 gives
    // 0xa0. Bytes 29 to 31 stay as copied.
    out[28] = static_cast<uint8_t>((bits(b28, 0, 1) << 7) | (bits(b28, 1, 1) << 6) |
                                   (bits(b28, 2, 1) << 5));

    for (size_t off = 32; off < 52; off += 4)
        net32_at(out, off);
}

// ---- qos_ifh
// --------------------------------------------------------------------------------------

const char *qos_ea_qos_ifh_to_string(uint64_t qos_ifh)
{
    snprintf(qos_ifh_string, sizeof(qos_ifh_string), "%llx",
             static_cast<unsigned long long>(qos_ifh));
    return qos_ifh_string;
}

// ---- Kinds
// ----------------------------------------------------------------------------------------

bool qos_ea_if_qos_is_pwhe(const if_qos *rec)
{
    // Tested first, so a member record is refused whatever its interface type or mapped type says.
    if (rec->pwhe_flags & IF_QOS_PWHE_MEMBER)
        return false;
    uint16_t parent_intf_type;
    // Copied out because the header is a byte array at an odd offset in the record. The value is
    // compared as it stands, so `init_data` must be in host order here.
    memcpy(&parent_intf_type, rec->init_data + QOS_INIT_DATA_PARENT_INTF_TYPE,
           sizeof parent_intf_type);
    return rec->intf_type == 82 || rec->intf_type == 84 ||
           (rec->intf_type == 25 && parent_intf_type == 82) ||
           rec->mapped_ift == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
}

bool qos_ea_if_qos_is_placeholder_parent(const if_qos *rec)
{
    return (rec->flags & IF_QOS_FLAG_DUMMY_PARENT) && rec->policy_handle == nullptr &&
           rec->policy_name[0] == '\0';
}

// ---- Wire form
// ------------------------------------------------------------------------------------

void qos_ea_init_data_swap(uint8_t *hdr)
{
    for (size_t off : HDR_U32) {
        uint32_t v = load32(hdr + off);
        // Swaps on any host, unlike the store helpers, which is why a second call restores the
        // header.
        v = __builtin_bswap32(v);
        memcpy(hdr + off, &v, 4);
    }
    for (size_t off : HDR_U16) {
        uint16_t v;
        memcpy(&v, hdr + off, 2);
        v = __builtin_bswap16(v);
        memcpy(hdr + off, &v, 2);
    }
}

void qos_ea_if_qos_to_net(const if_qos *rec, uint8_t *out)
{
    memcpy(out, rec, IF_QOS_SIZE);
    // Reads the copied host-order value back from `out`, so the copy must come first, and an
    // offset listed twice would be swapped back on a little-endian host.
    for (size_t off : IF_QOS_U32)
        net32_at(out, off);
    for (size_t off : IF_QOS_U16)
        net16_at(out, off);
    // For the other policy types `seq_id` keeps its copied bytes. The type is read from `rec`
    // because the one in `out` is already converted.
    if (rec->policy_type == 1)
        net32_at(out, offsetof(if_qos, seq_id));
    store_be64(out + offsetof(if_qos, qos_ifh), rec->qos_ifh);
    store_be64(out + offsetof(if_qos, recid), rec->recid);
    node_handle_to_net(&rec->root_handle, out + offsetof(if_qos, root_handle));
    node_handle_to_net(&rec->l1_handle, out + offsetof(if_qos, l1_handle));
    out[offsetof(if_qos, intf_flags)] = reverse_byte(rec->intf_flags);
    // Just the four defined flags are sent, and they land in the upper half: 0x01 becomes 0x80 and
    // 0x08 becomes 0x10.
    out[offsetof(if_qos, pwhe_flags)] = reverse_byte(rec->pwhe_flags & 0x0f);
    for (size_t off : HDR_U32)
        net32_at(out, offsetof(if_qos, init_data) + off);
    for (size_t off : HDR_U16)
        net16_at(out, offsetof(if_qos, init_data) + off);
    // The agent's own bookkeeping: its readers know the word as reserved, always 0.
    memset(out + offsetof(if_qos, defer_serial), 0, sizeof rec->defer_serial);
}
