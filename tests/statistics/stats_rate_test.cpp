// Rate arithmetic and the rate walk on the platform's fake clock, in the form of this binary.
#include "platform/hal/hal.h"
#include "stats_harness.h"

using namespace th;

#ifdef TALLYRA_DIRECT
// Both forms compile this source; distinct suite names keep their results apart. The macro reaches
// the fixture class and the TEST_F lines alike.
#define Rates RatesDirect
#define RateMath RateMathDirect
#else
#define Rates RatesMessage
#define RateMath RateMathMessage
#endif

namespace
{

// Holds the parent setup shared by the walk tests. Its helper uses ASSERT, which returns only from
// the helper itself, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
class Rates : public StatsTest
{
  protected:
    // Creates ifh(1) as an SVLAN or a PWHE aggregate and sets *member to a child's options under
    // it.
    void create_parent(bool svlan, create_opts *member)
    {
        create_opts parent;
        parent.is_svlan = svlan;
        // Exactly one parent kind is set, so a single flag picks both the parent's type and the
        // field that links the child to it.
        parent.is_pwhe_agg = !svlan;
        ASSERT_EQ(create(ifh(1), {match(1)}, parent), QOS_STATS_STATUS_OK);
        *member = create_opts{};
        if (svlan)
            member->svlan = ifh(1);
        else
            member->pwhe = ifh(1);
    }
};

// ---- One counter --------------------------------------------------------------------------

struct rate_case {
    const char *name;
    stats_val_t ts_old, kb_old, rate_old; // state before
    // cur is the record's time and prm the counter sample's; they differ where a case must show
    // which one is used.
    stats_val_t cur, prm;                 // sample times
    uint64_t bytes;
    stats_val_t ts_new, kb_new, rate_new; // state after
};

constexpr uint64_t KB = 1024;

// Rates come out as KiB * 8192 / ms: the 125 KiB case gives 125 * 8192 / 1000 = 1024. In the
// minimum interval case only 200 ms have passed, short of both intervals the fixture sets (500 and
// 1000), so even the old time stays. The re-seed case spans 901000 ms.
const rate_case rate_cases[] = {
    {"first sample only seeds", 0, 0, 0, 5000, 5000, 100 * KB, 5000, 100, 0},
    {"zero kbytes_old only seeds kbytes", 4000, 0, 0, 5000, 5000, 100 * KB, 5000, 100, 0},
    {"one second of 125 KiB", 4000, 100, 0, 5000, 5000, 225 * KB, 5000, 225, 1024},
    {"gap over 900 s re-seeds", 1000, 100, 77, 902000, 902000, 300 * KB, 902000, 300, 0},
    {"no change for over 20 s drops to zero", 1000, 100, 55, 40000, 10000, 100 * KB, 40000, 100, 0},
    {"no change within 20 s samples at the record time", 4000, 100, 55, 5000, 4900, 100 * KB, 5000,
     100, 0},
    {"below the minimum interval changes nothing", 4800, 100, 9, 5000, 5000, 200 * KB, 4800, 100,
     9},
    {"idle rate stays idle", 4000, 100, 0, 50000, 10000, 100 * KB, 4000, 100, 0},
};

TEST_F(Rates, UpdateRateCases)
{
    for (const rate_case &c : rate_cases) {
        // qos_update_rate changes its state through pointers, so each case works on copies and the
        // table stays constant.
        stats_val_t ts = c.ts_old, kb = c.kb_old, rate = c.rate_old;
        qos_update_rate(c.cur, c.prm, c.bytes, &ts, &kb, &rate);
        EXPECT_EQ(ts, c.ts_new) << c.name;
        EXPECT_EQ(kb, c.kb_new) << c.name;
        EXPECT_EQ(rate, c.rate_new) << c.name;
    }
}

TEST_F(Rates, WrappedCountersAndClocksUseTheDiffRule)
{
    stats_val_t top = ~(stats_val_t)0;
    // Across a wrap the difference is (top - old) + new, here 15 + 5 = 20, one less than plain
    // modular subtraction would give.
    EXPECT_EQ(qos_stats_diff(5, top - 15), (stats_val_t)20);
    EXPECT_EQ(qos_stats_diff(7, 7), (stats_val_t)0);
    // A clock that wrapped between two samples one second apart still gives a rate.
    stats_val_t ts = top - 499, kb = 100, rate = 0;
    qos_update_rate(500, 500, 225 * KB, &ts, &kb, &rate);
    // The clock goes 499 ms up to the top and 500 beyond it, so the divisor is 999: 125 * 8192 /
    // 999 = 1025 rounded down.
    EXPECT_EQ(rate, 1025u); // 125 KiB over 999 ms
}

TEST_F(Rates, ComputeRateSaturates)
{
    EXPECT_EQ(qos_compute_rate(125, 1000), 1024u);
    // A result too large for 32 bits stops at the maximum instead of wrapping; the zero interval
    // below yields 0 rather than a division by zero.
    EXPECT_EQ(qos_compute_rate(UINT64_MAX / 2, 1), UINT32_MAX);
    EXPECT_EQ(qos_compute_rate(10, 0), 0u);
}

// ---- The walk -----------------------------------------------------------------------------

TEST_F(Rates, FirstTickSeedsSecondTickRates)
{
    // The counter starts above zero because a stored kbyte count of 0 is treated as not yet
    // seeded, and the second tick would then only seed again.
    prm_stats_set(0, 10, 1000, 1024 * KB);
    ASSERT_EQ(create(ifh(1), {match(10)}), QOS_STATS_STATUS_OK);
    tick();
    EXPECT_EQ(get(ifh(1))->slots[0].rate, 0u);
    plat::advance_ms(1000);
    prm_stats_advance(0, 10, 100, 125 * KB);
    tick();
    EXPECT_EQ(get(ifh(1))->slots[0].rate, 1024u);
}

#ifdef TALLYRA_DIRECT
TEST_F(Rates, RestartHoldsTheWalkUntilTheAgentRebuiltItsMaps)
{
    ASSERT_EQ(create(ifh(1), {match(10)}), QOS_STATS_STATUS_OK);
    rate_walk_held = true;
    tick();
    EXPECT_EQ(get(ifh(1))->slots[0].rate, 0u);
    // A rate of 0 would also follow from a first sample; the untouched last_rate_ts is what shows
    // that the walk skipped the record.
    EXPECT_EQ(qos_util_search_ifh_main_by_qos_ifh(ifh(1))->last_rate_ts, 0u);
    rate_walk_held = false;
    // The clock has not moved since the held tick, so lifting the hold alone is enough for the
    // record to be rated.
    tick();
    EXPECT_EQ(qos_util_search_ifh_main_by_qos_ifh(ifh(1))->last_rate_ts, qos_stats_now_ms());
}
#endif

TEST_F(Rates, EmptyListTickDoesNothing)
{
    tick();
    // The cursor that carries the walk's position between ticks must not point at anything when
    // there are no records.
    EXPECT_EQ(cur_rate_ifh_main, nullptr);
}

TEST_F(Rates, BigSvlanRunsWholeAsFirstRecordThenWaits)
{
    // The parent is created first because the walk follows creation order; it must head the list
    // to be the tick's first record.
    create_opts sub;
    ASSERT_NO_FATAL_FAILURE(create_parent(true, &sub));
    for (uint32_t i = 0; i < 2000; i++)
        ASSERT_EQ(create(ifh(1000 + i), {match(1000 + i)}, sub), QOS_STATS_STATUS_OK);
    ASSERT_EQ(create(ifh(2), {match(2)}), QOS_STATS_STATUS_OK);
    stats_val_t t1 = qos_stats_now_ms();
    tick();
    EXPECT_EQ(qos_util_search_ifh_main_by_qos_ifh(ifh(1))->last_rate_ts, t1);
    // ifh(2999) is the last of the 2000 children, so its stamp shows that the group was not cut
    // short, while ifh(2) behind it gets no turn in this tick.
    EXPECT_EQ(qos_util_search_ifh_main_by_qos_ifh(ifh(2999))->last_rate_ts, t1);
    EXPECT_EQ(qos_util_search_ifh_main_by_qos_ifh(ifh(2))->last_rate_ts, 0u);
    plat::advance_ms(1000);
    tick();
    EXPECT_EQ(qos_util_search_ifh_main_by_qos_ifh(ifh(2))->last_rate_ts, qos_stats_now_ms());
    // The SVLAN would carry the tick past the budget behind the record that ran first.
    EXPECT_EQ(qos_util_search_ifh_main_by_qos_ifh(ifh(1))->last_rate_ts, t1);
}

TEST_F(Rates, ParentThatWouldExceedTheBudgetWaitsForTheNextTick)
{
    // These 400 plain records fit into one tick; the aggregate with its 500 children does not fit
    // on top of them.
    for (uint32_t i = 0; i < 400; i++)
        ASSERT_EQ(create(ifh(10 + i), {match(10 + i)}), QOS_STATS_STATUS_OK);
    create_opts sub;
    ASSERT_NO_FATAL_FAILURE(create_parent(false, &sub));
    for (uint32_t i = 0; i < 500; i++)
        ASSERT_EQ(create(ifh(5000 + i), {match(5000 + i)}, sub), QOS_STATS_STATUS_OK);
    tick();
    EXPECT_NE(qos_util_search_ifh_main_by_qos_ifh(ifh(409))->last_rate_ts, 0u);
    EXPECT_EQ(qos_util_search_ifh_main_by_qos_ifh(ifh(1))->last_rate_ts, 0u);
    // The cursor stays on the aggregate that was put off, so the next tick starts with it, and a
    // first record runs whatever its size.
    EXPECT_EQ(cur_rate_ifh_main, qos_util_search_ifh_main_by_qos_ifh(ifh(1)));
    plat::advance_ms(1000);
    tick();
    EXPECT_NE(qos_util_search_ifh_main_by_qos_ifh(ifh(1))->last_rate_ts, 0u);
}

TEST_F(Rates, DirectFormRatesEachRecordOnItsProcessorsClock)
{
    // Resets the processor's clock offset on every way out of the test, including an early return
    // from a failed ASSERT, so that later tests do not inherit it.
    struct offset_guard {
        offset_guard() { tsr_hal_set_np_clock_offset(1, 7000); }
        ~offset_guard() { tsr_hal_set_np_clock_offset(1, 0); }
    } guard;
    // Idle counters: the first update stamps each with the record's rate time.
    ASSERT_EQ(create(ifh(1, 1), {match(10)}), QOS_STATS_STATUS_OK);
    ASSERT_EQ(create(ifh(2, 0), {match(11)}), QOS_STATS_STATUS_OK);
    stats_val_t now = qos_stats_now_ms();
    tick();
    ifh_main *on_np1 = qos_util_search_ifh_main_by_qos_ifh(ifh(1, 1));
    // In the direct form the stamp is 7000 ms ahead, as processor 1's clock is; the message form
    // stamps with the timer's time.
    EXPECT_EQ(on_np1->rate_stats[0].timestamp_old, tallyra_direct_form ? now + 7000 : now);
    EXPECT_EQ(on_np1->last_rate_ts, now); // the walk itself keeps the timer's time
    EXPECT_EQ(qos_util_search_ifh_main_by_qos_ifh(ifh(2, 0))->rate_stats[0].timestamp_old, now);

    // Without the processor's clock the timer's time is used.
    ASSERT_EQ(create(ifh(3, 1), {match(12)}), QOS_STATS_STATUS_OK);
    // The fault stays on until TearDown clears it. Record 3 is created after the first tick, so
    // its first stamp is taken while the processor's clock cannot be read.
    plat::fault_set("tsr_hal_wrapper_engine_op", plat::fault_mode::always);
    plat::advance_ms(1000);
    tick();
    EXPECT_EQ(qos_util_search_ifh_main_by_qos_ifh(ifh(3, 1))->rate_stats[0].timestamp_old,
              qos_stats_now_ms());
}

TEST_F(Rates, EgressSatelliteBytesLoseTheFramingPerPacket)
{
    for (uint32_t mim : {0u, 1u}) {
        // Each pass reuses the same keys and counter ids, so it starts from cleared counters and
        // ends by deleting all records.
        prm_stats_reset_all();
        create_opts sat;
        ASSERT_NO_FATAL_FAILURE(create_parent(false, &sat));
        // Set only after create_parent, which overwrites the whole options struct.
        sat.is_satellite = 1;
        sat.mac_in_mac = mim;
        prm_stats_set(0, qtx(3), 1000, 100000);
        prm_stats_set(0, qtx(3) + 1, 10, 1000); // exceed (message form only): never corrected
        prm_stats_set(0, qtx(3) + 2, 10, 1000);
        ASSERT_EQ(create(ifh(2, 0, true), {queue(50, 3)}, sat), QOS_STATS_STATUS_OK);
        plat::advance_ms(1000);
        tick();
        child_stats *sums = qos_util_search_ifh_main_by_qos_ifh(ifh(1))->pwhe_stats;
        uint64_t per = mim ? 22 : 4;
        // Without mac_in_mac, transmit is 100000 - 1000 * 4 = 96000, plus the uncorrected 1000
        // exceed bytes in the message form: 97000. Drops are 1000 - 10 * 4 = 960.
        uint64_t tx = 100000 - 1000 * per + (tallyra_direct_form ? 0 : 1000);
        EXPECT_EQ(sums->trans_bytes_sum, tx) << mim;
        EXPECT_EQ(sums->drop_bytes_sum, 1000 - 10 * per) << mim;
        del_all();
    }
}

TEST_F(Rates, CorrectionsNeverGoBelowZero)
{
    create_opts sat;
    ASSERT_NO_FATAL_FAILURE(create_parent(false, &sat));
    sat.is_satellite = 1;
    // The correction would take 4000 bytes from 100; in unsigned arithmetic that would wrap to a
    // huge sum, so the result has to stop at 0.
    prm_stats_set(0, qtx(3), 1000, 100); // fewer bytes than 4 per packet
    ASSERT_EQ(create(ifh(2, 0, true), {queue(50, 3)}, sat), QOS_STATS_STATUS_OK);
    tick();
    EXPECT_EQ(qos_util_search_ifh_main_by_qos_ifh(ifh(1))->pwhe_stats->trans_bytes_sum, 0u);
}

// A subscriber's queue counters in its SVLAN's sums and in the SVLAN's GET reply.
struct subscriber_case {
    const char *name;
    int engine;
    // The dc_ fields hold what the direct form expects, the others what the message form expects.
    uint64_t walk_tx_pkts, dc_walk_tx_pkts; // the rate walk's sums
    uint64_t reply_tx_pkts, dc_reply_tx_pkts;
};

// Each queue has 100 transmitted and 40 dropped packets. Type 2 gives 100 - 40 = 60 in the reply
// though the walk's sum stays 100; type 3 gives 100 / 2 = 50 in the message form.
const subscriber_case subscriber_cases[] = {
    {"type 1", 1, 100, 100, 100, 100},
    {"type 2 nets drops out in the reply", 2, 100, 100, 60, 60},
    {"type 3 halves in the message form's walk", 3, 50, 100, 50, 100},
};

TEST_F(Rates, SubscriberSumsFollowTheEngineType)
{
    // Records of earlier cases stay in place, so n gives each case its own SVLAN, subscriber and
    // queue counters.
    uint32_t n = 1;
    for (const subscriber_case &c : subscriber_cases) {
        qos_engine_set_type(c.engine);
        create_opts parent;
        parent.is_svlan = true;
        ASSERT_EQ(create(ifh(n), {match(n)}, parent), QOS_STATS_STATUS_OK) << c.name;
        create_opts sub;
        sub.svlan = ifh(n);
        prm_stats_set(0, qtx(n), 100, 10000);
        prm_stats_set(0, qtx(n) + 2, 40, 4000);
        ASSERT_EQ(create(ifh(100 + n), {queue(50, n)}, sub), QOS_STATS_STATUS_OK) << c.name;
        plat::advance_ms(1000);
        tick();
        const child_stats *sums = qos_util_search_ifh_main_by_qos_ifh(ifh(n))->svlan_stats;
        EXPECT_EQ(sums->trans_pkts_sum, tallyra_direct_form ? c.dc_walk_tx_pkts : c.walk_tx_pkts)
            << c.name;
        EXPECT_EQ(sums->drop_pkts_sum, 40u) << c.name;
        // The reply is checked apart from the walk's sums because the two can differ, as they do
        // for type 2.
        EXPECT_EQ(get(ifh(n))->svlan_sums.trans_pkts,
                  tallyra_direct_form ? c.dc_reply_tx_pkts : c.reply_tx_pkts)
            << c.name;
        n++;
    }
}

#ifndef TALLYRA_DIRECT
// Ingress queue merge: the queue's transmit bytes move by the match average's mismatch per
// packet, clamped to -32..28, and never below zero. 1000 packets a second on every counter.
struct merge_case {
    const char *name;
    uint64_t match_bpp, conform_bpp, exceed_bpp; // bytes per packet; exceed 0: no exceed traffic
    uint64_t want_conform_bpp, want_exceed_bpp;
};

// In the last case the match average of 0 lies 40 below the queue's average of (10 + 70) / 2,
// which is clamped to -32: conform 10 stops at 0 and exceed 70 becomes 38.
const merge_case merge_cases[] = {
    {"40 above is clamped to 28", 140, 100, 0, 128, 0},
    {"10 below", 90, 100, 0, 90, 0},
    {"50 below is clamped to 32", 50, 100, 0, 68, 0},
    {"conform and exceed move alike, never below zero", 0, 10, 70, 0, 38},
};

TEST_F(Rates, QueueMergeCorrectsTransmitBytesByTheClampedMismatch)
{
    auto rate_kbps = [](uint64_t bpp) {
        // Each sample is rounded to the nearest KiB before the difference is taken, so the
        // expected value must be too. For 68 bytes per packet the samples are 66 and 133 KiB, and
        // 67 * 8192 / 1000 gives 548.
        uint64_t kb1 = (1000 * bpp + 512) >> 10, kb2 = (2000 * bpp + 512) >> 10;
        return (kb2 - kb1) * 8192 / 1000;
    };
    uint32_t n = 1;
    for (const merge_case &c : merge_cases) {
        cls q = queue(60 + n, n);
        ASSERT_EQ(create(ifh(n), {q}), QOS_STATS_STATUS_OK) << c.name;
        uint64_t exceed_pkts = c.exceed_bpp ? 1000 : 0;
        // Counters are cumulative: the first sample seeds the state and the second, one second
        // later, doubles every count and produces the rate.
        for (uint64_t k : {1u, 2u}) {
            // The match counter sees conform and exceed packets together, so its packet count is
            // the sum of the two.
            prm_stats_set(0, 60 + n, k * (1000 + exceed_pkts),
                          k * 1000 * c.match_bpp + k * exceed_pkts * c.match_bpp);
            prm_stats_set(0, qtx(n), k * 1000, k * 1000 * c.conform_bpp);
            prm_stats_set(0, qtx(n) + 1, k * exceed_pkts, k * exceed_pkts * c.exceed_bpp);
            tick();
            plat::advance_ms(1000);
        }
        auto r = get(ifh(n));
        EXPECT_EQ(r->slots[1].rate, rate_kbps(c.want_conform_bpp)) << c.name;
        // Without exceed traffic there is no exceed rate to compare, so only the conform slot is
        // checked.
        if (c.exceed_bpp) {
            EXPECT_EQ(r->slots[2].rate, rate_kbps(c.want_exceed_bpp)) << c.name;
        }
        ASSERT_EQ(del(ifh(n)), QOS_STATS_STATUS_OK);
        n++;
    }
}
#endif

} // namespace
