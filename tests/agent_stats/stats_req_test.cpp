// Statistics items refused before any lookup: wrong caps id, a parameter block too short to
// hold the request (never read past), a wrong interface type or direction, unknown command
// codes; and the request's names read bounded although the wire does not terminate them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/statistics/qos_ea_stats_fill.h"
#include "agent/statistics/qos_ea_stats_req.h"
#include "tests/support/stats_item.h"

namespace
{

// Builds the request in network byte order and returns it as bytes. Fields not named here stay
// zero, so a row differs from a good request only in what it sets on purpose.
std::vector<uint8_t> params(uint32_t if_type, uint32_t caps_type, uint32_t cmd_code)
{
    stats_req r{};
    r.if_type = htonl(if_type);
    r.caps_type = htonl(caps_type);
    r.cmd_code = htonl(cmd_code);
    std::vector<uint8_t> out(sizeof r);
    memcpy(out.data(), &r, sizeof r);
    return out;
}

// The status answered for one get item of caps id `caps` over `block`.
uint32_t answer(uint16_t caps, std::vector<uint8_t> block, size_t len)
{
    im_caps_record item{};
    item.ifh = 0x1000;
    item.caps = caps;
    item.dpc_type = IM_DPC_GET_STATS;
    // An exact-size heap copy: a read past `len` is caught by the address checker.
    auto *p = static_cast<uint8_t *>(malloc(len ? len : 1));
    // `len` may be smaller than the block but must not exceed it. With `len` 0 nothing is copied,
    // and the item still carries a non-null pointer, so a refusal has to come from the length.
    memcpy(p, block.data(), len);
    item.dpc_params = p;
    item.dpc_params_len_bytes = len;
    stats_test::item_answer a = stats_test::run_item(item);
    free(p);
    // Checked here so that every row is held to it: a refused item answers with a status and no
    // data.
    EXPECT_TRUE(a.payload.empty());
    return a.status;
}

TEST(StatsItem, MalformedItemsAreRefusedWithoutReadingPastTheBlock)
{
    struct row {
        const char *what;
        uint16_t caps;
        std::vector<uint8_t> block;
        size_t len;
    };
    // The request each row spoils. The first four rows change the caps id or the length; the
    // others rebuild it with one value out of range.
    std::vector<uint8_t> good = params(1, 0, 0);
    for (const row &r : std::vector<row>{
             {"caps id 167", 167, good, good.size()},
             {"no block", 165, good, 0},
             {"block one byte short", 165, good, good.size() - 1},
             {"four bytes only", 166, good, 4},
             {"interface type 2", 165, params(2, 0, 0), sizeof(stats_req)},
             {"direction 2", 165, params(1, 2, 0), sizeof(stats_req)},
             {"command 6", 165, params(1, 0, 6), sizeof(stats_req)},
             {"command 9", 165, params(1, 0, 9), sizeof(stats_req)},
             {"command 13", 165, params(1, 0, 13), sizeof(stats_req)},
         })
        EXPECT_EQ(answer(r.caps, r.block, r.len), QOS_EA_ERR_STATS) << r.what;
}

TEST(StatsItem, NamesAreReadBoundedAndTheBlockConverted)
{
    std::vector<uint8_t> block = params(1, 1, 4);
    stats_req *w = reinterpret_cast<stats_req *>(block.data());
    w->member_ifh = htonl(0x2040);
    w->since_clear = htonl(1);
    // Filling the whole field leaves no zero byte in it, so a plain strcpy would run on into
    // whatever follows.
    memset(w->spi_name, 'S', sizeof w->spi_name);       // no terminator on the wire
    memset(w->policy_name, 'P', sizeof w->policy_name); // nor here
    im_caps_record item{};
    item.dpc_params = block.data();
    item.dpc_params_len_bytes = block.size();
    stats_req_host h;
    // A non-zero fill: if the reader left out a terminator, strlen below would run past the name,
    // where a zeroed struct would hide it.
    memset(&h, 0x5a, sizeof h);
    ASSERT_TRUE(qos_ea_stats_req_read(&item, &h));
    EXPECT_EQ(h.wire.caps_type, 1u);
    EXPECT_EQ(h.wire.cmd_code, 4u);
    EXPECT_EQ(h.wire.member_ifh, 0x2040u);
    EXPECT_EQ(h.wire.since_clear, 1u);
    EXPECT_EQ(strlen(h.spi_name), sizeof w->spi_name);
    EXPECT_EQ(strlen(h.policy_name), sizeof w->policy_name);
    // htonl undoes the conversion made by params(), so 4 here means the block still holds network
    // order and the swap was done in the host copy.
    EXPECT_EQ(htonl(w->cmd_code), 4u) << "the item itself is not changed";
}

TEST(StatsItem, CommandCodesSelectLookupMemberAndNetworkProcessors)
{
    struct row {
        // For a code marked invalid, the remaining columns are placeholders; the loop leaves
        // before comparing them.
        uint32_t code;
        bool valid, spi, member;
        // The np_select expected for the code: 0 for codes 0, 11 and 12, 1 for codes 3 and 8, and
        // -1 for the other valid ones.
        int np;
    };
    for (const row &r : std::vector<row>{{0, true, false, false, 0},
                                         {1, true, true, false, -1},
                                         {2, true, false, true, -1},
                                         {3, true, false, false, 1},
                                         {4, true, true, true, -1},
                                         {5, true, true, true, -1},
                                         {6, false, false, false, -1},
                                         {7, true, false, true, -1},
                                         {8, true, false, false, 1},
                                         {9, false, false, false, -1},
                                         {10, true, false, false, -1},
                                         {11, true, false, false, 0},
                                         {12, true, false, false, 0},
                                         {13, false, false, false, -1}}) {
        stats_cmd_sel s = qos_ea_stats_cmd_select(r.code);
        EXPECT_EQ(s.valid, r.valid) << r.code;
        if (!r.valid)
            continue;
        EXPECT_EQ(s.spi, r.spi) << r.code;
        EXPECT_EQ(s.member, r.member) << r.code;
        EXPECT_EQ(s.np_select, r.np) << r.code;
    }
}

} // namespace
