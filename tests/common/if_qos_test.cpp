/*
 * Checks the conversion of interface, node-handle and class records from host form to network
 * bytes, along with small mappings of interface kinds and handle text. The wire-form tests fill a
 * zeroed record, run one converter into a byte array and compare it at literal offsets, so a moved
 * field or missed swap shows.
 */
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

namespace
{

std::unique_ptr<if_qos, decltype(&free)> new_if_qos()
{
    return {static_cast<if_qos *>(calloc(1, sizeof(if_qos))), &free};
}

// The direction follows from the type, not from the caps value: 168 gives type 2, and type 2 gives
// direction 1. A caps value of 0 shares type 5 with 170.
TEST(IntfKind, CapsAndDirectionMappings)
{
    struct {
        uint16_t caps;
        uint32_t type, dir;
    } cases[] = {{165, 0, 0}, {166, 1, 1}, {167, 3, 0}, {168, 2, 1},
                 {169, 4, 0}, {170, 5, 2}, {0, 5, 2}};
    for (auto &c : cases) {
        EXPECT_EQ(qos_ea_caps_to_qos_caps_type(c.caps), c.type) << c.caps;
        EXPECT_EQ(qos_ea_caps_type_to_dir(c.type), c.dir) << c.caps;
    }
    EXPECT_EQ(qos_ea_dir_to_edm_dir(0), 0u);
    EXPECT_EQ(qos_ea_dir_to_edm_dir(1), 1u);
    EXPECT_EQ(qos_ea_dir_to_edm_dir(7), 2u);
}

// The first text must be checked before the second call, which overwrites it in place.
TEST(IfQos, QosIfhTextSharesOneBuffer)
{
    const char *a = qos_ea_qos_ifh_to_string(0x1a2b3c4d5e6f7081ull);
    EXPECT_STREQ(a, "1a2b3c4d5e6f7081");
    const char *b = qos_ea_qos_ifh_to_string(0);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(b, "0");
}

uint32_t be32_at(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

TEST(IfQos, WireFormConvertsNumbersAndLeavesTheRest)
{
    auto r = new_if_qos();
    r->ifh = 0x11223344;
    r->policy_type = 2;
    r->seq_id = 2;
    r->intf_type = 0x0102;
    // Flag bits are mirrored within their byte, bit n going to bit 7 - n, so 0x01 | 0x40 becomes
    // 0x80 | 0x02. Bit 5 of pwhe_flags would appear as 0x04 and must be dropped.
    r->intf_flags = 0x01 | 0x40;
    r->pwhe_flags = 0x01 | 0x08 | 0x20; // bit 5 is not a field
    r->qos_ifh = 0x0102030405060708ull;
    r->policy_name[0] = 'p';
    r->sfrag_info = 2;
    uint32_t overhead = static_cast<uint32_t>(-20);
    memcpy(r->init_data + 16, &overhead, 4);
    uint16_t bng_flags = 3;
    memcpy(r->init_data + 164, &bng_flags, 2);
    r->init_data[32] = 'x';

    uint8_t out[IF_QOS_SIZE];
    qos_ea_if_qos_to_net(r.get(), out);
    EXPECT_EQ(be32_at(out + 24), 0x11223344u);
    uint32_t seq;
    memcpy(&seq, out + 44, 4);
    EXPECT_EQ(seq, 2u) << "seq_id is not converted unless policy_type is 1";
    EXPECT_EQ(out[134], 0x01);
    EXPECT_EQ(out[135], 0x02);
    EXPECT_EQ(out[164], 0x80 | 0x02);
    EXPECT_EQ(out[165], 0x80 | 0x10);
    EXPECT_EQ(be32_at(out + 392), 0x01020304u);
    EXPECT_EQ(out[408], 'p');
    EXPECT_EQ(out[692], 2);
    // init_data starts at output byte 477, so its number at 16 is read at 493.
    EXPECT_EQ(static_cast<int32_t>(be32_at(out + 477 + 16)), -20);
    EXPECT_EQ(out[477 + 164], 0);
    EXPECT_EQ(out[477 + 165], 3);
    EXPECT_EQ(out[477 + 32], 'x');

    r->policy_type = 1;
    qos_ea_if_qos_to_net(r.get(), out);
    EXPECT_EQ(be32_at(out + 44), 2u);
}

TEST(IfQos, InitDataSwapIsItsOwnInverse)
{
    uint8_t hdr[QOS_INIT_DATA_SIZE];
    // Each byte differs from its neighbours, so a swap of two or four bytes is visible.
    for (size_t i = 0; i < sizeof hdr; i++)
        hdr[i] = static_cast<uint8_t>(i);
    uint8_t copy[QOS_INIT_DATA_SIZE];
    memcpy(copy, hdr, sizeof hdr);
    qos_ea_init_data_swap(hdr);
    EXPECT_EQ(hdr[4], copy[7]);
    EXPECT_EQ(hdr[8], copy[9]);
    EXPECT_EQ(hdr[32], copy[32]);
    qos_ea_init_data_swap(hdr);
    EXPECT_EQ(memcmp(hdr, copy, sizeof hdr), 0);
}

TEST(NodeHandle, WireFormOfTheBitFields)
{
    node_handle h{};
    h.bytes[0] = 0x1f | 0x20 | 0x80; // value 31, flags of bits 5 and 7
    uint32_t w4 = 1 | (0x3 << 1) | (0x5 << 5) | (0x6 << 9) | (0x7 << 13) | (0x11 << 17);
    memcpy(h.bytes + 4, &w4, 4);
    // Must follow the copy of the word, which also covers byte 7.
    h.bytes[7] = 0xee;
    uint32_t w8 = 0xabcde | (0x42u << 24);
    memcpy(h.bytes + 8, &w8, 4);
    uint32_t w16 = 1 | (0x9 << 1) | (0x5 << 5) | (0x123456u << 8);
    memcpy(h.bytes + 16, &w16, 4);
    h.bytes[28] = 0x5;
    uint32_t last = 0x01020304;
    memcpy(h.bytes + 48, &last, 4);

    EXPECT_EQ(node_handle_np(&h), 5u);
    EXPECT_EQ(node_handle_tm(&h), 6u);
    EXPECT_EQ(node_handle_level(&h), 7u);
    EXPECT_EQ(node_handle_idx(&h), 0xabcdeu);
    EXPECT_EQ(node_handle_offset(&h), 0x42u);

    uint8_t out[52];
    node_handle_to_net(&h, out);
    EXPECT_EQ(out[0], (31 << 3) | 0x4 | 0x1);
    uint32_t be4 = be32_at(out + 4) & 0xffffff00;
    // A field of width w at shift s moves to shift 32 - s - w: the 4-bit 0x6 goes from 9 to 19,
    // the 5-bit 0x11 from 17 to 10. The low byte is masked out because it is byte 7, which is
    // copied unchanged.
    uint32_t want4 =
        (1u << 31) | (0x3u << 27) | (0x5u << 23) | (0x6u << 19) | (0x7u << 15) | (0x11u << 10);
    EXPECT_EQ(be4, want4 & 0xffffff00);
    EXPECT_EQ(out[7], 0xee);
    // The 20-bit index moves to the top of its three bytes, giving ab cd e0, then 42.
    EXPECT_EQ(be32_at(out + 8) >> 8, 0xabcdeu << 4);
    EXPECT_EQ(out[11], 0x42);
    EXPECT_EQ(be32_at(out + 16), (1u << 31) | (0x9u << 27) | (0x5u << 24) | 0x123456u);
    EXPECT_EQ(out[28], 0x80 | 0x20);
    EXPECT_EQ(be32_at(out + 48), 0x01020304u);
}

TEST(ClassInfo, WireFormOfFlagsAndNumbers)
{
    class_info ci{};
    ci.walk_idx = 0x0102;
    ci.wred_type = CLASS_WRED_DEFAULT_CURVE | 9;
    ci.class_flags2 = 0x01 | 0x10 | (5 << 5);
    ci.class_flags_197 = 0x3;
    ci.recid = 0x0102030405060708ull;
    ci.acl_chksum[0] = 0xaa;
    uint8_t out[CLASS_INFO_SIZE];
    qos_ea_class_info_to_net(&ci, out);
    EXPECT_EQ(out[50], 0x01);
    EXPECT_EQ(out[51], 0x02);
    // The curve flag takes the lowest bit and pushes the value up by one: 9 becomes 0x13.
    EXPECT_EQ(out[56], (9 << 1) | 1);
    EXPECT_EQ(out[183], 0x80 | 0x08 | 5);
    EXPECT_EQ(out[197], 0xc0);
    EXPECT_EQ(out[160], 0x01);
    EXPECT_EQ(out[167], 0x08);
    EXPECT_EQ(out[132], 0xaa);
}

} // namespace
