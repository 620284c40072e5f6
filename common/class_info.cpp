/*
 * Turns a class record into its operational-data bytes and reads a class's queue id from its
 * scratch record. The conversion copies the whole record, swaps the listed numeric fields in
 * place, then overwrites the node handle and three flag bytes with values worked out from the
 * source. The copy has to come first, or it would undo the rest.
 */
#include "common/class_info.h"

#include <cstring>

namespace
{

void net32_at(uint8_t *buf, size_t off)
{
    // Goes through memcpy because buf + off need not be aligned for the type.
    uint32_t v;
    memcpy(&v, buf + off, 4);
    v = __builtin_bswap32(v);
    memcpy(buf + off, &v, 4);
}

void net16_at(uint8_t *buf, size_t off)
{
    uint16_t v;
    memcpy(&v, buf + off, 2);
    v = __builtin_bswap16(v);
    memcpy(buf + off, &v, 2);
}

void net64_at(uint8_t *buf, size_t off)
{
    uint64_t v;
    memcpy(&v, buf + off, 8);
    v = __builtin_bswap64(v);
    memcpy(buf + off, &v, 8);
}

// A 4-byte field is swapped only if its offset is listed here, and listing it twice would swap it
// back.
constexpr size_t CLASS_U32[] = {
    offsetof(class_info, child) + 16,
    offsetof(class_info, child) + 20,
    offsetof(class_info, police_stats_id),
    offsetof(class_info, qid_words),
    offsetof(class_info, qid),
    offsetof(class_info, stats_id),
    offsetof(class_info, wred_offset_idx),
    offsetof(class_info, class_id),
    offsetof(class_info, flow_counter_id),
    offsetof(class_info, flow_age),
    offsetof(class_info, hw_value_200),
    offsetof(class_info, hw_value_204),
    offsetof(class_info, hw_value_212),
    offsetof(class_info, hal_aux_word),
};
constexpr size_t CLASS_U16[] = {
    offsetof(class_info, node_flags),      offsetof(class_info, walk_idx),
    offsetof(class_info, police_flags),    offsetof(class_info, police_profile_id),
    offsetof(class_info, parent_walk_idx), offsetof(class_info, flow_max_count),
};

} // namespace

uint32_t class_info_tmp_qid(const class_info *ci)
{
    if (!ci || !ci->tmp)
        return 0;
    uint32_t qid;
    memcpy(&qid, ci->tmp->tm_result + TM_RESULT_QID_OFFSET, sizeof(qid));
    return qid;
}

void qos_ea_class_info_to_net(const class_info *ci, uint8_t *out)
{
    memcpy(out, ci, CLASS_INFO_SIZE);
    for (size_t off : CLASS_U32)
        net32_at(out, off);
    for (size_t off : CLASS_U16)
        net16_at(out, off);
    net64_at(out, offsetof(class_info, recid));
    node_handle_to_net(&ci->node_handle, out + offsetof(class_info, node_handle));

    uint8_t w = ci->wred_type;
    // Rotates the byte left by one, so the flag moves from bit 7 to bit 0: 0x89 becomes 0x13.
    out[offsetof(class_info, wred_type)] =
        static_cast<uint8_t>(((w & CLASS_WRED_TYPE_MASK) << 1) | (w >> 7));

    uint8_t f2 = ci->class_flags2;
    // Bits 5-7 move down to 0-2, and the loop mirrors bits 0-4 into 7-3: 0x21 becomes 0x81.
    uint8_t f2_net = static_cast<uint8_t>(f2 >> 5);
    for (int i = 0; i < 5; i++)
        if (f2 & (1u << i))
            f2_net |= static_cast<uint8_t>(0x80u >> i);
    out[offsetof(class_info, class_flags2)] = f2_net;

    uint8_t f197 = ci->class_flags_197;
    out[offsetof(class_info, class_flags_197)] =
        static_cast<uint8_t>(((f197 & 0x1) << 7) | ((f197 & 0x2) << 5));
}
