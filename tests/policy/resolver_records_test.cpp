// Callers read the records of a resolution as raw bytes; these tests pin that both sides agree
// on the record's layout, and how a resolution holds its records.
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/qos_ea_log.h"
#include "agent/policy/qos_ea_resolver.h"

namespace
{

// Gives each test its own array of value-initialised records, so a field the test does not set
// reads as zero. The tests write through the struct and read back through the byte-based
// functions, which fails if the two disagree about where a field lies.
class ResolverRecords : public ::testing::Test
{
  protected:
    // Presents record k as the bytes the rate getter takes. There is no bounds check, so k must
    // stay below QOS_PER_CLASS_RATES.
    const uint8_t *raw(uint32_t k) const { return reinterpret_cast<const uint8_t *>(&records_[k]); }
    std::vector<per_class_rate> records_ = std::vector<per_class_rate>(QOS_PER_CLASS_RATES);
};

TEST_F(ResolverRecords, StoresReadTheRateOfAClassFromItsRecord)
{
    // Byte readers find a record by multiplying its index by this constant. If a new field changed
    // the struct's size, the build stops here instead of later records being read at the wrong
    // offset.
    static_assert(sizeof(per_class_rate) == QOS_RESOLVED_RATE_RECORD_SIZE);
    per_class_rate &r = records_[1];
    // The steps run from the weakest source to the strongest, and earlier values stay in place.
    // Each new expectation therefore shows which field wins over those already set.
    r.service_rate_3p = {1500, QOS_RATE_UNIT_KBPS};
    EXPECT_EQ(qos_ea_get_resolved_rate_value(raw(1)), 1500u);
    r.bw = {2000, QOS_RATE_UNIT_KBPS};
    EXPECT_EQ(qos_ea_get_resolved_rate_value(raw(1)), 2000u);
    // An unlimited PIR is no usable rate even with a valid unit, so the bandwidth of 2000 still
    // decides.
    r.shape_pir = {QOS_RATE_UNLIMITED, QOS_RATE_UNIT_KBPS};
    EXPECT_EQ(qos_ea_get_resolved_rate_value(raw(1)), 2000u);
    r.shape_pir = {5000, QOS_RATE_UNIT_KBPS};
    EXPECT_EQ(qos_ea_get_resolved_rate_value(raw(1)), 5000u);
    // The maximum rate acts as a cap on the PIR: 3000 is below 5000, so 3000 is returned.
    r.max_tx_rate = {3000, QOS_RATE_UNIT_KBPS};
    EXPECT_EQ(qos_ea_get_resolved_rate_value(raw(1)), 3000u);
}

TEST_F(ResolverRecords, SwappingWalkIndexesSwapsWholeRecords)
{
    records_[3].queue = TYPE_NEW;
    // The two records differ in separate fields, so swapping just the queue would leave this
    // timeout behind and fail below.
    records_[3].cac_idle_timeout = 30;
    records_[4].queue = QUEUE_TYPE_PARENT;
    records_[4].min_bw = {64, QOS_RATE_UNIT_KBPS};
    qos_ea_resolution res(records_.data());
    ASSERT_EQ(qos_ea_swap_walk_idx_associations(&res, 3, 4), 0u);
    EXPECT_EQ(records_[3].queue, QUEUE_TYPE_PARENT);
    EXPECT_EQ(records_[3].min_bw.value, 64u);
    EXPECT_EQ(records_[3].cac_idle_timeout, 0u);
    EXPECT_EQ(records_[4].queue, TYPE_NEW);
    EXPECT_EQ(records_[4].cac_idle_timeout, 30u);
    // The neighbouring record must stay zero, which catches a swap that copies more than one
    // record's length.
    EXPECT_EQ(records_[5].queue, 0u);
}

void put(uint8_t *rec, size_t off, uint32_t v)
{
    // Copying the bytes avoids an unaligned or wrongly typed store into the byte array. The caller
    // keeps off + 4 within the record.
    memcpy(rec + off, &v, 4);
}

TEST(ResolvedRateValue, PicksPirMaxBandwidthOrFallback)
{
    // Units 1, 6 and 22 are accepted while 0 and 23 make a rate count as absent, so the rows cover
    // both edges of the valid range.
    struct {
        uint32_t max, max_unit, bw, bw_unit, pir, pir_unit, fallback;
        uint32_t want;
    } cases[] = {
        {0, 0, 0, 0, 5000, 6, 1, 5000},        // PIR alone
        {3000, 22, 0, 0, 5000, 6, 1, 3000},    // lowered to the maximum rate
        {9000, 6, 0, 0, 5000, 6, 1, 5000},     // the maximum is not lower
        {0, 0, 700, 6, 0xFFFFFFFF, 6, 1, 700}, // PIR of -1: bandwidth
        {0, 0, 700, 23, 5000, 0, 42, 42},      // no valid unit: fallback
        {0, 0, 700, 1, 5000, 23, 42, 700},
    };
    for (auto &c : cases) {
        uint8_t rec[QOS_RESOLVED_RATE_RECORD_SIZE] = {};
        // The offsets are written as plain numbers and not taken from the struct, so moving a
        // field in the struct alone cannot change this test along with it.
        put(rec, 68, c.max);
        put(rec, 72, c.max_unit);
        put(rec, 96, c.bw);
        put(rec, 100, c.bw_unit);
        put(rec, 172, c.pir);
        put(rec, 176, c.pir_unit);
        put(rec, 200, c.fallback);
        EXPECT_EQ(qos_ea_get_resolved_rate_value(rec), c.want) << c.want;
    }
}

TEST(SwapWalkIdx, ExchangesRecordsWithinRange)
{
    qos_ea_resolution unresolved;
    for (qos_ea_resolution *none : {static_cast<qos_ea_resolution *>(nullptr), &unresolved})
        EXPECT_EQ(qos_ea_swap_walk_idx_associations(none, 0, 1), 0u)
            << "no rate array: nothing to do";
    // Index 1024 is itself valid, so the buffer needs one record more than the highest index.
    std::vector<uint8_t> rates(size_t(QOS_MAX_WALK_IDX + 1) * QOS_RESOLVED_RATE_RECORD_SIZE);
    rates[0] = 0xaa;
    rates[size_t(1024) * QOS_RESOLVED_RATE_RECORD_SIZE] = 0xbb;
    qos_ea_resolution res(reinterpret_cast<per_class_rate *>(rates.data()));
    EXPECT_EQ(qos_ea_swap_walk_idx_associations(&res, 0, 1024), 0u);
    EXPECT_EQ(rates[0], 0xbb);
    EXPECT_EQ(rates[size_t(1024) * QOS_RESOLVED_RATE_RECORD_SIZE], 0xaa);
    // Clearing the trace first ensures that the value read below was stored by the refused call
    // that follows.
    store_clear_err_trace();
    EXPECT_EQ(qos_ea_swap_walk_idx_associations(&res, 1025, 0), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), 0x900140u);
    EXPECT_EQ(qos_ea_swap_walk_idx_associations(&res, 0, 1025), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_swap_walk_idx_associations(&res, 3, 3), 0u);
}

// A resolution leases its records at its first resolve and gives them back when it dies: the
// next attach reuses them instead of allocating, and two live resolutions never share them.
TEST(Resolution, RecordsComeFromThePoolAndGoBack)
{
    per_class_rate *first = nullptr;
    {
        qos_ea_resolution a;
        EXPECT_EQ(a.rates(), nullptr) << "nothing to read before a resolve";
        first = a.records_for_write();
        EXPECT_EQ(a.records_for_write(), first) << "a second resolve writes the same records";
        // Both leases are alive here, so the pool must supply a second buffer. At the end of the
        // block b is destroyed before a, which makes a's buffer the last one returned and the
        // first one handed out again.
        qos_ea_resolution b;
        EXPECT_NE(b.records_for_write(), first);
    }
    qos_ea_resolution again;
    EXPECT_EQ(again.records_for_write(), first) << "the last buffer given back is taken first";
}

TEST(Resolution, RatesAreReadableOnlyAfterAResolutionReachedThem)
{
    qos_ea_resolution res;
    per_class_rate *records = res.records_for_write();
    // Leasing alone does not expose the records: until mark_readable() the readers see null and a
    // top rate of 0, so half-written results cannot be taken for a finished resolution.
    EXPECT_EQ(res.rates(), nullptr);
    EXPECT_EQ(res.top_rate_value(), 0u);
    records[1].bw = {2000, QOS_RATE_UNIT_KBPS};
    res.mark_readable();
    EXPECT_EQ(res.rates(), records);
    EXPECT_EQ(res.raw_rates(), reinterpret_cast<uint8_t *>(records));
    EXPECT_EQ(res.record(QOS_MAX_WALK_IDX), records + QOS_MAX_WALK_IDX);
    // The index is checked against the array size, and one past the end gives null instead of a
    // pointer.
    EXPECT_EQ(res.record(QOS_PER_CLASS_RATES), nullptr);
    EXPECT_EQ(res.top_rate_value(), 2000u);
    res.records_for_write(); // a new resolve hides them until it succeeds
    EXPECT_EQ(res.rates(), nullptr);
    EXPECT_EQ(res.record(1), nullptr);
}

TEST(Resolution, MovingHandsOverTheRecordsAndTheSummary)
{
    qos_ea_resolution a;
    per_class_rate *mine = a.records_for_write();
    a.mark_readable();
    a.info.num_cl = 3;
    qos_ea_resolution b(std::move(a));
    EXPECT_EQ(b.rates(), mine);
    EXPECT_EQ(b.info.num_cl, 3u);
    EXPECT_EQ(a.rates(), nullptr);
    EXPECT_NE(a.records_for_write(), mine) << "the moved-from resolution leases anew";

    qos_ea_resolution c;
    per_class_rate *replaced = c.records_for_write();
    // Move assignment has to return c's own lease before taking over b's. Otherwise that buffer
    // would be lost to the pool, and d could not receive it below.
    c = std::move(b);
    EXPECT_EQ(c.rates(), mine);
    qos_ea_resolution d;
    EXPECT_EQ(d.records_for_write(), replaced) << "the assigned-to resolution gave its own back";

    std::vector<per_class_rate> own(QOS_PER_CLASS_RATES);
    {
        qos_ea_resolution external(own.data());
        EXPECT_EQ(external.rates(), own.data());
        // With false as second argument the caller's records are attached but stay unreadable, as
        // after a lease.
        EXPECT_EQ(qos_ea_resolution(own.data(), false).rates(), nullptr);
    }
    qos_ea_resolution e;
    EXPECT_NE(e.records_for_write(), own.data()) << "records of the caller never reach the pool";
}

} // namespace
