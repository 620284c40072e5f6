#include "platform/runtime/file_util.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

uint32_t bitwise_crc(uint32_t crc, const uint8_t *p, size_t n)
{
    crc = ~crc;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc & 1) ? 0xedb88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

// Stored logs and checkpoint tables must keep opening: the checksum is the standard CRC-32 by
// either routine (carry-less folding of 16-byte blocks from 64 bytes on, tables for the rest
// and on processors without it), for every length around the folding's 16- and 64-byte steps,
// every alignment, and continued from any earlier value.
TEST(Crc32, BothRoutinesGiveTheStandardValueForEveryLengthAndAlignment)
{
    const char *fox = "The quick brown fox jumps over the lazy dog";
    for (auto crc : {plat::crc32_update, plat::crc32_update_tables}) {
        EXPECT_EQ(crc(0, "123456789", 9), 0xcbf43926u);
        EXPECT_EQ(crc(0, fox, 43), 0x414fa339u);
        std::vector<uint8_t> zeros(4096);
        EXPECT_EQ(crc(0, zeros.data(), zeros.size()), 0xc71c0011u);
    }
    std::mt19937 rng(7);
    std::vector<uint8_t> bytes(1400);
    for (uint8_t &b : bytes)
        b = uint8_t(rng());
    for (size_t start = 0; start < 16; start++)
        for (size_t len = 0; len <= 1300; len += len < 300 ? 1 : 97) {
            const uint8_t *p = bytes.data() + start;
            uint32_t from = uint32_t(rng());
            uint32_t want = bitwise_crc(from, p, len);
            ASSERT_EQ(plat::crc32_update(from, p, len), want)
                << "start " << start << " len " << len;
            ASSERT_EQ(plat::crc32_update_tables(from, p, len), want)
                << "start " << start << " len " << len;
        }
}

} // namespace
