// Create, delete, get and clear requests, run against the form this binary was built with.
#include <type_traits>

#include "stats_harness.h"

using namespace th;

// Both forms' binaries register with CTest: the suite name says which form ran.
#ifdef TALLYRA_DIRECT
#define Requests RequestsDirect
#else
// The fixture class and the TEST_F lines below all expand this macro, so it has to be defined
// ahead of them. The class and the suite then take the same name in a given binary.
#define Requests RequestsMessage
#endif

namespace
{

// Adds nothing to StatsTest. It exists so that the tests get a suite name of their own, which the
// macro above varies by form.
class Requests : public StatsTest
{
};

// Counter slots per class kind, in each form.
struct slot_case {
    // Printed when a check fails, since all rows run inside one test.
    const char *name;
    uint16_t node_flags, police_flags;
    uint8_t num_wred;
    // Expected slot totals for a record holding just this class. The test picks one of the two by
    // tallyra_direct_form.
    uint32_t msg_slots, dc_slots;
};

// The two forms differ in three ways here. Three police counters take 3 slots in the message form
// but 4 in the direct form. A queue has one slot more in the message form: with three drop
// counters it is 5 against 4. The direct-only flag gives 2 slots even with num_wred 3, and none in
// the message form. The last row shows that queue statistics need the queue leaf flag as well:
// without it the class keeps its single match slot.
const slot_case slot_cases[] = {
    {"match", NODE_FLAG_LEAF, 0, 0, 1, 1},
    {"no counters", 0, 0, 0, 0, 0},
    {"two police", NODE_FLAG_LEAF, POLICE_FLAG_2, 0, 2, 2},
    {"three police", NODE_FLAG_LEAF, POLICE_FLAG_3A, 0, 3, 4},
    {"four police", NODE_FLAG_LEAF, POLICE_FLAG_4, 0, 4, 4},
    {"queue tail drop", NODE_FLAG_QLEAF, POLICE_FLAG_QSTATS, 0, 3, 2},
    {"queue three wred", NODE_FLAG_QLEAF, POLICE_FLAG_QSTATS, 3, 5, 4},
    {"queue one drop (direct flag)", NODE_FLAG_DC_QONE, POLICE_FLAG_QSTATS, 3, 0, 2},
    {"queue flag without queue leaf", NODE_FLAG_LEAF, POLICE_FLAG_QSTATS, 0, 1, 1},
};

TEST_F(Requests, SlotCountsFollowTheFormRules)
{
    // Each row gets its own handle, so a create adds a record instead of replacing the one from
    // the row before.
    uint32_t n = 1;
    for (const slot_case &c : slot_cases) {
        cls k{1000};
        k.node_flags = c.node_flags;
        k.police_flags = c.police_flags;
        k.num_wred = c.num_wred;
        // A class without counters must still be accepted: the "no counters" row expects OK and a
        // record with zero slots.
        ASSERT_EQ(create(ifh(n), {k}), QOS_STATS_STATUS_OK) << c.name;
        ifh_main *rec = qos_util_search_ifh_main_by_qos_ifh(ifh(n));
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->num_rate_stats, tallyra_direct_form ? c.dc_slots : c.msg_slots) << c.name;
        n++;
    }
}

// Slots run class by class without gaps. The two match classes take slots 0 and 1, and the queue
// class starts at slot 2 with its match counter, followed by its transmit and drop counters.
TEST_F(Requests, GetFillsSlotsInClassOrder)
{
    prm_stats_set(0, 10, 5, 500);
    prm_stats_set(0, 20, 7, 700);
    // Queue counters are addressed from the transmit id: qtx(1) is transmit, one above it is the
    // exceed counter and two above it the first drop.
    prm_stats_set(0, qtx(1), 3, 300);
    prm_stats_set(0, qtx(1) + 2, 1, 100); // first drop
    ASSERT_EQ(create(ifh(1), {match(10), match(20), queue(30, 1)}), QOS_STATS_STATUS_OK);
    auto r = get(ifh(1));
    EXPECT_EQ(r->status, QOS_STATS_STATUS_OK);
    EXPECT_EQ(r->slots[0].packets, 5u);
    EXPECT_EQ(r->slots[1].bytes, 700u);
    EXPECT_EQ(r->slots[2].packets, 0u);               // the queue class's match counter (id 30)
    EXPECT_EQ(r->slots[3].packets, 3u);               // queue transmit
    uint32_t drop_slot = tallyra_direct_form ? 4 : 5; // the message form has an exceed slot
    EXPECT_EQ(r->slots[drop_slot].bytes, 100u);
}

TEST_F(Requests, GetWithHardwareReadAddsTheBulkRead)
{
    prm_stats_set(0, 10, 5, 500);
    // The hardware part is kept apart from the value set above, so the two reads below can tell
    // whether it was added.
    prm_stats_set_hw(0, 10, 2, 200);
    ASSERT_EQ(create(ifh(1), {match(10)}), QOS_STATS_STATUS_OK);
    // With the second argument 0 the reply holds the stored 5 packets; with 1 the 2 from the
    // hardware are added, giving 7.
    EXPECT_EQ(get(ifh(1), 0)->slots[0].packets, 5u);
    auto r = get(ifh(1), 1);
    EXPECT_EQ(r->status, QOS_STATS_STATUS_OK);
    EXPECT_EQ(r->slots[0].packets, 7u);
}

#ifndef TALLYRA_DIRECT
TEST_F(Requests, StatisticsClientIsBoundAgainWhenTheServerComesBack)
{
    prm_stats_set(0, 10, 5, 500);
    prm_stats_set_hw(0, 10, 2, 200);
    ASSERT_EQ(create(ifh(1), {match(10)}), QOS_STATS_STATUS_OK);
    // A failed bind leaves the hook counts alone; the GET still succeeds.
    plat::fault_set("prm_stats_cl_bind", plat::fault_mode::once);
    // Taking the server down and up again forces a new bind, and the one-shot fault armed above
    // makes that bind fail.
    prm_stats_server_set_up(false);
    prm_stats_server_set_up(true);
    prm_stats_set(0, 10, 5, 500);
    prm_stats_set_hw(0, 10, 2, 200);
    auto r = get(ifh(1), 1);
    EXPECT_EQ(r->status, QOS_STATS_STATUS_OK);
    // Hardware values were asked for, yet the answer is 5 and not 7: without a bound client the
    // GET falls back to the stored count and still reports OK.
    EXPECT_EQ(r->slots[0].packets, 5u);
    // The fault is used up by now, so this second restart lets the bind succeed and the next GET
    // gives 5 + 2 = 7.
    prm_stats_server_set_up(false);
    prm_stats_server_set_up(true);
    EXPECT_EQ(get(ifh(1), 1)->slots[0].packets, 7u);
}

#endif

// A large record is reported first, then a missing one and a smaller one. Whatever the large
// record put in the reply must be gone from the later two.
TEST_F(Requests, GetSendsNothingOfAnotherRecord)
{
    prm_stats_set(0, 10, 9, 900);
    prm_stats_set(0, 11, 8, 800);
    prm_stats_set(0, 12, 7, 700);
    create_opts svlan;
    svlan.is_svlan = true;
    ASSERT_EQ(create(ifh(1), {match(10), match(11), match(12)}, svlan), QOS_STATS_STATUS_OK);
    // Written straight into the record so that the large reply carries a non-zero sum that could
    // be left behind.
    qos_util_search_ifh_main_by_qos_ifh(ifh(1))->svlan_stats->trans_pkts_sum = 5;
    ASSERT_EQ(create(ifh(2), {match(10)}), QOS_STATS_STATUS_OK);
    // Proves that the large record did fill slot 2. Without this, the zero checks below would pass
    // even if nothing had been reported.
    ASSERT_EQ(get(ifh(1))->slots[2].packets, 7u);

    auto missing = get(ifh(9));
    EXPECT_EQ(missing->status, QOS_STATS_STATUS_GET_FAILED);
    // Checks from first_slot up to slot 2, the last slot the three-class record uses, and then the
    // svlan sum. Callers pass the number of slots the reported record itself fills.
    auto expect_zero_after = [](const reply_msg &r, uint32_t first_slot, const char *what) {
        for (uint32_t s = first_slot; s < 3; s++)
            EXPECT_EQ(r.slots[s].packets, 0u) << what << " slot " << s;
        EXPECT_EQ(r.svlan_sums.trans_pkts, 0u) << what;
    };
    expect_zero_after(*missing, 0, "missing record");

    get(ifh(1));
    // The large record is read again just before this, because the failed GET has already zeroed
    // the reply. Slot 0 holds 9 since both records read counter 10; slots 1 and 2 must be zero.
    auto smaller = get(ifh(2));
    EXPECT_EQ(smaller->status, QOS_STATS_STATUS_OK);
    EXPECT_EQ(smaller->slots[0].packets, 9u);
    expect_zero_after(*smaller, 1, "smaller record");
}

// A queue class's transmit slot after the engine's corrections (inter-packet gap 0).
struct engine_case {
    const char *name;
    int engine;
    // Raw counter values loaded before the GET; the want fields below are what the transmit slot
    // must then show.
    uint64_t tx_pkts, tx_bytes, drop_pkts, drop_bytes;
    uint64_t want_pkts, want_bytes;
};

// Type 2 subtracts drops: 100 - 40 = 60 packets and 10000 - 4000 = 6000 bytes. If drops exceed the
// packets sent, both words become zero, even where bytes alone would leave 10000 - 500 = 9500. If
// just the bytes would go negative, they stop at zero and the 60 packets stand. Type 3 divides
// packets by two, rounding down (11 gives 5), and leaves bytes alone.
const engine_case engine_cases[] = {
    {"type 1 reports what was sent", 1, 100, 10000, 40, 4000, 100, 10000},
    {"type 2 reports sent net of drops", 2, 100, 10000, 40, 4000, 60, 6000},
    {"type 2 with more drops than sent reports zero", 2, 100, 10000, 120, 500, 0, 0},
    {"type 2 keeps bytes at zero when drops hold more", 2, 100, 1000, 40, 4000, 60, 0},
    {"type 3 halves transmitted packets", 3, 11, 1100, 4, 400, 5, 1100},
};

TEST_F(Requests, GetQueueTransmitFollowsTheEngineType)
{
    uint32_t n = 1;
    for (const engine_case &c : engine_cases) {
        // The type is a global setting, so it is set for each row before the record is created and
        // read.
        qos_engine_set_type(c.engine);
        prm_stats_set(0, qtx(n), c.tx_pkts, c.tx_bytes);
        prm_stats_set(0, qtx(n) + 2, c.drop_pkts, c.drop_bytes);
        ASSERT_EQ(create(ifh(n), {queue(30, n)}), QOS_STATS_STATUS_OK) << c.name;
        auto r = get(ifh(n));
        EXPECT_EQ(r->status, QOS_STATS_STATUS_OK) << c.name;
        // Slot 0 is the class's match counter, which puts transmit in slot 1 in both forms.
        EXPECT_EQ(r->slots[1].packets, c.want_pkts) << c.name;
        EXPECT_EQ(r->slots[1].bytes, c.want_bytes) << c.name;
        // The message form has the exceed counter in slot 2, which moves the first drop to slot 3.
        uint32_t drop_slot = tallyra_direct_form ? 2 : 3;
        // Drops are reported as counted for all the engine types in the table; the correction
        // touches the transmit slot alone.
        EXPECT_EQ(r->slots[drop_slot].packets, c.drop_pkts) << c.name;
        n++;
    }
}

// The sums areas of a GET reply: subscribers of an SVLAN, service-fragment referrers per
// class, PWHE sub-interfaces. Sums {transmit, drop} x {packets, bytes, rate}.
struct sums_case {
    const char *name;
    int engine;
    // Sums loaded into the parent record. The leading null stands in the place of the child hash,
    // which set_sums below keeps from reaching the record.
    child_stats in;
    // Expected transmit sums per area, each as packets, bytes, rate.
    qos_stats_counter_slot svlan_tx, sfrag_tx, pwhe_tx;
};

// Netting gives 100 - 40 = 60 packets, 10000 - 4000 = 6000 bytes and a rate of 50 - 20 = 30. The
// areas part ways when 120 drops exceed 100 sent: svlan and PWHE zero all three words, while a
// fragment zeroes its packets and still reports 6000 and 30. In the last row bytes and rate would
// go negative, and they stop at zero in all three areas.
const sums_case sums_cases[] = {
    {"type 1: only PWHE nets out drops",
     1,
     {nullptr, 100, 10000, 40, 4000, 50, 20},
     {100, 10000, 50},
     {100, 10000, 50},
     {60, 6000, 30}},
    {"type 2: every area nets out drops",
     2,
     {nullptr, 100, 10000, 40, 4000, 50, 20},
     {60, 6000, 30},
     {60, 6000, 30},
     {60, 6000, 30}},
    {"type 2, more dropped packets: fragments net each word alone",
     2,
     {nullptr, 100, 10000, 120, 4000, 50, 20},
     {0, 0, 0},
     {0, 6000, 30},
     {0, 0, 0}},
    {"type 2, drops hold more bytes and rate",
     2,
     {nullptr, 100, 1000, 40, 4000, 10, 20},
     {60, 0, 0},
     {60, 0, 0},
     {60, 0, 0}},
};

TEST_F(Requests, GetReplySumsAreasPerEngineType)
{
    create_opts svlan, pwhe, frag_parent, referrer;
    svlan.is_svlan = true;
    pwhe.is_pwhe_agg = true;
    // On the record, 2 marks a fragment parent; the referring class further down carries 1 and
    // names its parent by handle.
    frag_parent.sfrag_info = 2;
    ASSERT_EQ(create(ifh(1), {match(1)}, svlan), QOS_STATS_STATUS_OK);
    ASSERT_EQ(create(ifh(2), {match(2)}, pwhe), QOS_STATS_STATUS_OK);
    ASSERT_EQ(create(ifh(3), {match(3), match(4)}, frag_parent), QOS_STATS_STATUS_OK);
    cls ref = match(5);
    ref.sfrag_info = 1;
    // Index of the parent's class that this one counts towards. Class 1 gets a referrer and its
    // sfrag_stats, which the loop below writes through, while class 0 stays without and must
    // report zeros.
    ref.psfrag_walk_idx = 1;
    referrer.sfrag_parent = ifh(3);
    ASSERT_EQ(create(ifh(4), {ref}, referrer), QOS_STATS_STATUS_OK);
    // Overwrites the sums of a live record but puts its own child hash back. The rows hold a null
    // there, and copying it would cut the parent off from its linked children.
    auto set_sums = [](child_stats *cs, const child_stats &v) {
        qos_stats_hash *h = cs->child_hash;
        *cs = v;
        cs->child_hash = h;
    };
    auto expect_slot = [](const qos_stats_counter_slot &got, const qos_stats_counter_slot &want,
                          const std::string &what) {
        EXPECT_EQ(got.packets, want.packets) << what;
        EXPECT_EQ(got.bytes, want.bytes) << what;
        EXPECT_EQ(got.rate, want.rate) << what;
    };
    // The records are created once and shared by all rows; just the engine type and the stored
    // sums change, so netting has to happen when the reply is filled.
    for (const sums_case &c : sums_cases) {
        qos_engine_set_type(c.engine);
        set_sums(qos_util_search_ifh_main_by_qos_ifh(ifh(1))->svlan_stats, c.in);
        set_sums(qos_util_search_ifh_main_by_qos_ifh(ifh(2))->pwhe_stats, c.in);
        set_sums(qos_util_search_ifh_main_by_qos_ifh(ifh(3))->classes[1].sfrag_stats, c.in);
        std::string name = c.name;

        auto r = get(ifh(1));
        const qos_stats_sums6 &sv = r->svlan_sums;
        expect_slot({sv.trans_pkts, sv.trans_bytes, sv.trans_rate}, c.svlan_tx, name + " svlan");
        // Drop sums come back unchanged whatever the engine type.
        expect_slot({sv.drop_pkts, sv.drop_bytes, sv.drop_rate},
                    {c.in.drop_pkts_sum, c.in.drop_bytes_sum, c.in.drop_rate_sum},
                    name + " svlan drop");
        // The reply for the svlan record must leave the PWHE area empty, and the PWHE reply below
        // must do the same for the svlan area.
        EXPECT_EQ(r->pwhe_sums.trans_pkts, 0u) << name;

        r = get(ifh(2));
        const qos_stats_sums6 &pw = r->pwhe_sums;
        expect_slot({pw.trans_pkts, pw.trans_bytes, pw.trans_rate}, c.pwhe_tx, name + " pwhe");
        expect_slot({pw.drop_pkts, pw.drop_bytes, pw.drop_rate},
                    {c.in.drop_pkts_sum, c.in.drop_bytes_sum, c.in.drop_rate_sum},
                    name + " pwhe drop");
        EXPECT_EQ(r->svlan_sums.trans_pkts, 0u) << name;

        r = get(ifh(3));
        // Fragment sums are indexed by the parent's class, so the referrer's index 1 shows up here
        // as entry 1.
        expect_slot(r->sfrag_trans[1], c.sfrag_tx, name + " fragment");
        expect_slot(r->sfrag_drop[1], {c.in.drop_pkts_sum, c.in.drop_bytes_sum, c.in.drop_rate_sum},
                    name + " fragment drop");
        expect_slot(r->sfrag_trans[0], {0, 0, 0}, name + " class without referrers");
    }
}

// The shared reply keeps no fragment sums of the record reported before: a final report (each
// removal fills one) of a record without fragments after one with them carries zeros.
TEST_F(Requests, AReportCarriesNoFragmentSumsOfTheRecordBefore)
{
    create_opts frag_parent, referrer;
    frag_parent.sfrag_info = 2;
    referrer.sfrag_parent = ifh(1);
    ASSERT_EQ(create(ifh(1), {match(1), match(2), match(3)}, frag_parent), QOS_STATS_STATUS_OK);
    // Records 11 and 12 each refer to one class of the parent, 1 and 2, which gives both of those
    // classes fragment sums.
    for (uint16_t i : {1, 2}) {
        cls ref = match(10 + i);
        ref.sfrag_info = 1;
        ref.psfrag_walk_idx = i;
        ASSERT_EQ(create(ifh(10 + i), {ref}, referrer), QOS_STATS_STATUS_OK);
    }
    // Two classes against the parent's three: entry 2 lies past this record's own classes, so a
    // reset that ran just over those would miss it.
    ASSERT_EQ(create(ifh(2), {match(4), match(5)}), QOS_STATS_STATUS_OK);
    ifh_main *parent = qos_util_search_ifh_main_by_qos_ifh(ifh(1));
    for (uint32_t i : {1u, 2u}) {
        child_stats *cs = parent->classes[i].sfrag_stats;
        ASSERT_NE(cs, nullptr) << i;
        cs->trans_pkts_sum = 10 * i;
        cs->drop_bytes_sum = 100 * i;
    }
    // The fill function is called directly because the test looks at the global reply buffer
    // itself, not at a copy returned by get().
    ASSERT_EQ(qos_stats_fill_stats_reply(parent, 1, 0), QOS_EA_OK);
    // Confirms that the first fill left non-zero sums behind (10 * 2 packets, 100 * 1 bytes), so
    // the zeros checked below mean something.
    EXPECT_EQ(qos_stats_reply.sfrag_trans[2].packets, 20u);
    EXPECT_EQ(qos_stats_reply.sfrag_drop[1].bytes, 100u);
    ASSERT_EQ(qos_stats_fill_stats_reply(qos_util_search_ifh_main_by_qos_ifh(ifh(2)), 1, 0),
              QOS_EA_OK);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(qos_stats_reply.sfrag_trans[i].packets, 0u) << i;
        EXPECT_EQ(qos_stats_reply.sfrag_drop[i].bytes, 0u) << i;
    }
}

// One failed counter read fails the GET as a whole, although the record exists.
TEST_F(Requests, FailedCounterReadAnswersGetFailed)
{
    ASSERT_EQ(create(ifh(1), {match(10), match(11)}), QOS_STATS_STATUS_OK);
    plat::fault_set("prm_stats_read", plat::fault_mode::once);
    EXPECT_EQ(get(ifh(1))->status, QOS_STATS_STATUS_GET_FAILED);
}

// A record may have no classes at all. Reading it has no counters to fetch and must count as
// success, not as a failed read.
TEST_F(Requests, ZeroClassRecordAnswersOnlySums)
{
    ASSERT_EQ(create(ifh(1), {}), QOS_STATS_STATUS_OK);
    EXPECT_EQ(get(ifh(1))->status, QOS_STATS_STATUS_OK);
}

TEST_F(Requests, CreateRefusesOversizedRequests)
{
    // More counter slots than a GET reply holds.
    std::vector<cls> big(1024, cls{1, NODE_FLAG_LEAF, POLICE_FLAG_4});
    big.resize(1024);
    // Gives all 1024 classes queue and police flags together with four drop counters, so the slot
    // total is several times the number of classes.
    for (auto &c : big) {
        c.node_flags = NODE_FLAG_QLEAF;
        c.police_flags = POLICE_FLAG_QSTATS | POLICE_FLAG_4;
        c.num_wred = 4;
    }
    EXPECT_EQ(create(ifh(1), big), QOS_STATS_STATUS_CREATE_FAILED);
    // A refused create must leave no record behind.
    EXPECT_EQ(qos_util_search_ifh_main_by_qos_ifh(ifh(1)), nullptr);

    auto r = std::make_unique<qos_stats_create_req>();
    memset(r.get(), 0, sizeof *r);
    set_code(r.get(), QOS_STATS_REQ_CREATE);
    // The count is passed apart from the class list, so a request can claim 1025 classes without
    // supplying them. It is sent at full size, which leaves the count as the reason for refusal.
    fill_create(r.get(), ifh(2), {}, {}, 1025);
    EXPECT_EQ(status_of(send(r.get(), sizeof *r)), QOS_STATS_STATUS_CREATE_FAILED);

    cls wred{1};
    wred.node_flags = NODE_FLAG_QLEAF;
    wred.police_flags = POLICE_FLAG_QSTATS;
    // A single class keeps the slot total small, so it is the drop counter count of 5 that gets
    // refused. The slot table above shows 3 being accepted.
    wred.num_wred = 5;
    EXPECT_EQ(create(ifh(3), {wred}), QOS_STATS_STATUS_CREATE_FAILED);
}

#ifndef TALLYRA_DIRECT
TEST_F(Requests, ShortMessagesAreRefused)
{
    auto r = std::make_unique<qos_stats_create_req>();
    memset(r.get(), 0, sizeof *r);
    set_code(r.get(), QOS_STATS_REQ_CREATE);
    // The count in the message says three classes; the test varies just the number of bytes sent.
    fill_create(r.get(), ifh(1), {match(1), match(2), match(3)}, {}, 3);
    // Two class entries received where the count says three.
    size_t len = offsetof(qos_stats_create_msg, classes) + 2 * sizeof(qos_stats_class_msg);
    EXPECT_EQ(status_of(send(r.get(), len)), QOS_STATS_STATUS_CREATE_FAILED);
    // The same request whole is accepted.
    EXPECT_EQ(status_of(send(r.get(), sizeof *r)), QOS_STATS_STATUS_OK);

    qos_stats_delete_msg d{};
    set_code(&d, QOS_STATS_REQ_DELETE);
    d.qos_ifh = ifh(1);
    // The record exists by now, created by the full-size request, so DELETE_FAILED comes from the
    // 30-byte length and not from a missing record. The record must survive.
    EXPECT_EQ(status_of(send(&d, 30)), QOS_STATS_STATUS_DELETE_FAILED);
    EXPECT_NE(qos_util_search_ifh_main_by_qos_ifh(ifh(1)), nullptr);
}

TEST_F(Requests, BadCodesGetNoReply)
{
    // Zero, 11 and the largest 32-bit value: an unknown code is dropped without an answer, so a
    // sender gets no status to read.
    for (uint32_t code : {0u, 11u, 0xffffffffu}) {
        qos_stats_key_msg m{};
        set_code(&m, code);
        EXPECT_FALSE(send(&m, sizeof m).replied) << code;
    }
}

TEST_F(Requests, BulkClearWhoseCountExceedsTheMessageIsRefused)
{
    ASSERT_EQ(create(ifh(1), {match(10)}), QOS_STATS_STATUS_OK);
    prm_stats_set(0, 10, 5, 5);
    qos_stats_bulk_clear_msg m{};
    set_code(&m, QOS_STATS_REQ_BULK_CLEAR);
    // Claims more handles than the structure being sent has room for.
    m.num_qosifh = 40;
    sent s = send(&m, sizeof m);
    ASSERT_TRUE(s.replied);
    // The answer is four bytes long, with no list of statuses following it.
    ASSERT_EQ(s.bytes.size(), 4u);
    EXPECT_EQ(prm_stats_clear_count(0, 10), 0u);
}

TEST_F(Requests, InitCopiesAtMostEightQueueBases)
{
    // Room for nine entries, filled with a recognisable byte. The request code and the count are
    // then written over that fill.
    std::vector<uint8_t> m(sizeof(qos_stats_init_msg) + 9 * QOS_STATS_QBASE_ENTRY_BYTES, 0x11);
    set_code(m.data(), QOS_STATS_REQ_INIT);
    uint32_t n = 9;
    memcpy(&m[24], &n, 4);
    EXPECT_EQ(status_of(send(m.data(), m.size())), QOS_STATS_STATUS_OK);
    // Looks near the end of the eighth base to show that it was copied. Nine entries are accepted,
    // not refused, though eight are the most that are kept.
    EXPECT_EQ(queue_stats_ids_base[7][259], 0x11);
    // A count beyond the received entries is not copied from outside the message.
    n = 100;
    // Now the count says 100 while the message still holds nine entries, so the request is
    // refused.
    memcpy(&m[24], &n, 4);
    EXPECT_EQ(status_of(send(m.data(), m.size())), QOS_STATS_STATUS_CREATE_FAILED);
}
#else
// In the direct form init is not a request. The handler returns 0, leaves the caller's destination
// word as it was, and leaves the count of waiters on the mutex at zero.
TEST_F(Requests, DirectInitIsABadRequestAndLeavesTheDestination)
{
    qos_stats_key_dc r{};
    r.head.req_code = QOS_STATS_REQ_INIT;
    uint32_t dest = 0x5a5a5a5a;
    EXPECT_EQ(tallyra_main_handler(&r, &dest), 0u);
    EXPECT_EQ(dest, 0x5a5a5a5au);
    EXPECT_EQ(waiting_for_stats_mutex, 0);
}
#endif

TEST_F(Requests, DeleteOfMissingRecordAnswersDeleteFailed)
{
    EXPECT_EQ(del(ifh(5)), QOS_STATS_STATUS_DELETE_FAILED);
    // Deleting everything is a success even with no records, unlike the delete of one missing
    // handle.
    EXPECT_EQ(del_all(), QOS_STATS_STATUS_OK);
}

// The last argument of create() asks for a re-create, which sets the flag. A plain create of the
// same handle replaces the record and drops the flag again, and the record count stays at 1.
TEST_F(Requests, RecreateSetsRestampAndCreateClearsIt)
{
    ASSERT_EQ(create(ifh(1), {match(1)}, {}, true), QOS_STATS_STATUS_OK);
    EXPECT_TRUE(qos_util_search_ifh_main_by_qos_ifh(ifh(1))->flags & IFH_MAIN_RESTAMP);
    ASSERT_EQ(create(ifh(1), {match(1)}), QOS_STATS_STATUS_OK);
    EXPECT_FALSE(qos_util_search_ifh_main_by_qos_ifh(ifh(1))->flags & IFH_MAIN_RESTAMP);
    EXPECT_EQ(qos_util_num_ifh_main(), 1u);
}

TEST_F(Requests, SubscribersAreRatedThroughTheirSvlan)
{
    create_opts parent;
    parent.is_svlan = true;
    ASSERT_EQ(create(ifh(1), {match(1)}, parent), QOS_STATS_STATUS_OK);
    create_opts sub;
    sub.svlan = ifh(1);
    ASSERT_EQ(create(ifh(2), {match(2)}, sub), QOS_STATS_STATUS_OK);
    create_opts orphan;
    // No record has this handle. The create still succeeds, and the record goes on the main list
    // like one without a parent.
    orphan.svlan = ifh(99);
    ASSERT_EQ(create(ifh(3), {match(3)}, orphan), QOS_STATS_STATUS_OK);
    ifh_main *child = qos_util_search_ifh_main_by_qos_ifh(ifh(2));
    // A subscriber whose parent exists is kept in the parent's hash and stays off the main list;
    // the orphan is the reverse.
    EXPECT_FALSE(child->listed);
    EXPECT_TRUE(child->flags & IFH_MAIN_IN_SVLAN_HASH);
    EXPECT_TRUE(qos_util_search_ifh_main_by_qos_ifh(ifh(3))->listed);
    EXPECT_EQ(qos_stats_hash_num_entries(
                  qos_util_search_ifh_main_by_qos_ifh(ifh(1))->svlan_stats->child_hash),
              1u);
}

TEST_F(Requests, ReplacingAParentReleasesItsChildrenAndReplacingAChildUnlinksIt)
{
    create_opts parent;
    parent.is_svlan = true;
    create_opts sub;
    sub.svlan = ifh(1);
    ASSERT_EQ(create(ifh(1), {match(1)}, parent), QOS_STATS_STATUS_OK);
    cls sa = match(2);
    // The service id ties the class to a service record, whose user list is checked at the end of
    // the test.
    sa.serv_acct_id = 77;
    ASSERT_EQ(create(ifh(2), {sa}, sub), QOS_STATS_STATUS_OK);
    ASSERT_EQ(create(ifh(3), {match(3)}, sub), QOS_STATS_STATUS_OK);
    // A child re-created without a parent leaves the parent's hash.
    ASSERT_EQ(create(ifh(3), {match(3)}), QOS_STATS_STATUS_OK);
    // Of the two subscribers, record 2 alone is still linked; record 3 left when it was replaced.
    EXPECT_EQ(qos_stats_hash_num_entries(
                  qos_util_search_ifh_main_by_qos_ifh(ifh(1))->svlan_stats->child_hash),
              1u);
    // The parent re-created: its subscriber goes, and with it its service-accounting user.
    ASSERT_EQ(create(ifh(1), {match(1)}, parent), QOS_STATS_STATUS_OK);
    EXPECT_EQ(qos_util_search_ifh_main_by_qos_ifh(ifh(2)), nullptr);
    // The service record itself outlives its last user. Its list must be empty, or it would still
    // point into the released subscriber.
    service_acct *s = qos_util_search_statd(77);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->users, nullptr);
}

TEST_F(Requests, DeleteAllReleasesListedRecordsAndChildrenButNotFragmentReferrers)
{
    create_opts parent;
    parent.is_pwhe_agg = true;
    ASSERT_EQ(create(ifh(1), {match(1)}, parent), QOS_STATS_STATUS_OK);
    create_opts sub;
    sub.pwhe = ifh(1);
    sub.subif_ifh = 0x500;
    ASSERT_EQ(create(ifh(2), {match(2)}, sub), QOS_STATS_STATUS_OK);
    create_opts frag_parent;
    frag_parent.sfrag_info = 2;
    ASSERT_EQ(create(ifh(3), {match(3), match(4)}, frag_parent), QOS_STATS_STATUS_OK);
    cls ref = match(5);
    ref.sfrag_info = 1;
    ref.psfrag_walk_idx = 1;
    create_opts referrer;
    referrer.sfrag_parent = ifh(3);
    // Both classes refer to the same parent class, and the parent counts 2: it counts referring
    // classes, not referring records.
    ASSERT_EQ(create(ifh(4), {ref, ref}, referrer), QOS_STATS_STATUS_OK);
    EXPECT_EQ(qos_util_search_ifh_main_by_qos_ifh(ifh(3))->sfrag_count, 2u);
    EXPECT_EQ(del_all(), QOS_STATS_STATUS_OK);
    EXPECT_EQ(qos_util_search_ifh_main_by_qos_ifh(ifh(1)), nullptr);
    EXPECT_EQ(qos_util_search_ifh_main_by_qos_ifh(ifh(2)), nullptr);
    EXPECT_EQ(qos_util_search_ifh_main_by_qos_ifh(ifh(3)), nullptr);
    // A fragment referrer is neither on the main list nor released with its parent, so deleting
    // everything leaves it to be found by its handle.
    EXPECT_NE(qos_util_search_ifh_main_by_qos_ifh(ifh(4)), nullptr);
    EXPECT_EQ(qos_util_first_ifh_main(), nullptr);
    // The current position of the rate walk has to be reset too, or it would point at a released
    // record.
    EXPECT_EQ(cur_rate_ifh_main, nullptr);
    // The referrer's own delete still works with its parent gone.
    EXPECT_EQ(del(ifh(4)), QOS_STATS_STATUS_OK);
}

// Two classes of one record refer to two different classes of the parent, so a single delete has
// to undo two links.
TEST_F(Requests, DeletingAReferrerUnlinksEveryClassAndDropsTheEmptyHash)
{
    create_opts frag_parent;
    frag_parent.sfrag_info = 2;
    ASSERT_EQ(create(ifh(3), {match(3), match(4)}, frag_parent), QOS_STATS_STATUS_OK);
    cls a = match(5), b = match(6);
    a.sfrag_info = b.sfrag_info = 1;
    a.psfrag_walk_idx = 0;
    b.psfrag_walk_idx = 1;
    create_opts referrer;
    referrer.sfrag_parent = ifh(3);
    ASSERT_EQ(create(ifh(4), {a, b}, referrer), QOS_STATS_STATUS_OK);
    EXPECT_FALSE(qos_util_search_ifh_main_by_qos_ifh(ifh(4))->listed);
    EXPECT_EQ(del(ifh(4)), QOS_STATS_STATUS_OK);
    ifh_main *p = qos_util_search_ifh_main_by_qos_ifh(ifh(3));
    EXPECT_EQ(p->sfrag_count, 0u);
    // The sums structure stays with the parent's class; just the hash inside it is released once
    // its last entry is gone.
    EXPECT_EQ(p->classes[0].sfrag_stats->child_hash, nullptr);
    EXPECT_EQ(p->classes[1].sfrag_stats->child_hash, nullptr);
}

TEST_F(Requests, RefusedCreateLeavesParentsAndServicesUntouched)
{
    create_opts parent;
    parent.is_svlan = true;
    ASSERT_EQ(create(ifh(1), {match(1)}, parent), QOS_STATS_STATUS_OK);
    create_opts sub;
    sub.svlan = ifh(1);
    cls sa = match(2);
    sa.serv_acct_id = 42;
    // Nine valid classes come before the bad one, so the refusal has to hold even when the fault
    // lies in the tenth entry.
    std::vector<cls> classes(10, sa);
    classes[9].num_wred = 9;
    classes[9].node_flags = NODE_FLAG_QLEAF;
    classes[9].police_flags = POLICE_FLAG_QSTATS;
    EXPECT_EQ(create(ifh(2), classes, sub), QOS_STATS_STATUS_CREATE_FAILED);
    EXPECT_EQ(qos_stats_hash_num_entries(
                  qos_util_search_ifh_main_by_qos_ifh(ifh(1))->svlan_stats->child_hash),
              0u);
    // The nine valid classes name service 42, yet no service record may exist after the refusal.
    EXPECT_EQ(qos_util_search_statd(42), nullptr);
}

TEST_F(Requests, IdleTimesOfAMissingRecordAreZero)
{
    ASSERT_EQ(create(ifh(1), {match(1)}), QOS_STATS_STATUS_OK);
    // The first tick sets a starting point, and the second, 30 seconds later with no traffic,
    // finds the class idle. The check is for at least 30, leaving room for the earlier second.
    plat::advance_ms(1000);
    tick();
    plat::advance_ms(30000);
    tick();
    qos_stats_key_req r{};
    set_code(&r, QOS_STATS_REQ_IDLE_TS_GET);
    r.qos_ifh = ifh(1);
    sent s = send(&r, sizeof r, QOS_STATS_IDLE_REPLY_BYTES);
    uint32_t idle0;
    // The reply is a plain array of idle times with no status in front, so its first four bytes
    // belong to class 0.
    memcpy(&idle0, s.bytes.data(), 4);
    EXPECT_GE(idle0, 30u);
    // The previous reply held a non-zero time, so a zero here also shows that nothing of it was
    // left in place.
    r.qos_ifh = ifh(9);
    s = send(&r, sizeof r, QOS_STATS_IDLE_REPLY_BYTES);
    memcpy(&idle0, s.bytes.data(), 4);
    EXPECT_EQ(idle0, 0u);
}

TEST_F(Requests, EgressIdleTimesComeFromEachClassesQueueTransmitSlot)
{
    // A: match counter idle, queue busy. B: match counter busy, queue idle. C: no queue.
    ASSERT_EQ(create(ifh(1, 0, true), {queue(30, 1), queue(40, 2), match(50)}),
              QOS_STATS_STATUS_OK);
    prm_stats_set(0, qtx(1), 100, 100 * 1024);
    // Id 40 is the match counter of class B. Its traffic must not make that class look busy,
    // because its queue sends nothing.
    prm_stats_set(0, 40, 100, 100 * 1024);
    tick();
    plat::advance_ms(30000);
    // Both counters grow between the ticks: the queue of class A and the match counter of class B.
    prm_stats_set(0, qtx(1), 200, 200 * 1024);
    prm_stats_set(0, 40, 200, 200 * 1024);
    tick();
    qos_stats_key_req r{};
    set_code(&r, QOS_STATS_REQ_IDLE_TS_GET);
    r.qos_ifh = ifh(1, 0, true);
    sent s = send(&r, sizeof r, QOS_STATS_IDLE_REPLY_BYTES);
    using idle_t = std::remove_reference_t<decltype(per_class_idle_ts[0])>;
    // The element type is taken from the engine's own array, so the copy keeps the right stride if
    // that type changes.
    idle_t idle[3];
    ASSERT_GE(s.bytes.size(), sizeof idle);
    memcpy(idle, s.bytes.data(), sizeof idle);
    // A is 0 because its queue is sending, B is 30 although its match counter moves, and C, having
    // no queue, reports 0.
    EXPECT_EQ(idle[0], 0u);
    EXPECT_EQ(idle[1], 30u);
    EXPECT_EQ(idle[2], 0u);
}

TEST_F(Requests, PwheAggregatorSumsOnlyWithSixteenSlots)
{
    create_opts agg;
    agg.is_pwhe_agg = true;
    std::vector<cls> four = {match(1), match(2), match(3), match(4)};
    for (uint32_t i = 0; i < 4; i++)
        prm_stats_set(0, i + 1, 1, 10);
    ASSERT_EQ(create(ifh(1), four, agg), QOS_STATS_STATUS_OK);
    auto r = get(ifh(1));
    // With four slots the record is below the sixteen needed, so slot 0 keeps its own single
    // packet.
    EXPECT_EQ(r->slots[0].packets, 1u); // no sums over slots the record does not have

    std::vector<cls> sixteen;
    // Counter i holds i packets, so the totals below show which slots were added together.
    for (uint32_t i = 0; i < 16; i++) {
        sixteen.push_back(match(100 + i));
        prm_stats_set(0, 100 + i, i, 0);
    }
    ASSERT_EQ(create(ifh(2), sixteen, agg), QOS_STATS_STATUS_OK);
    r = get(ifh(2));
    // Slots 1-3 take 5-7, 9-11, 13-15; slot 0 is their sum.
    EXPECT_EQ(r->slots[1].packets, 1u + 5 + 9 + 13);
    // The three sums are 28, 32 and 36, so slot 0 becomes 96. The packets in slots 4, 8 and 12 are
    // not part of it.
    EXPECT_EQ(r->slots[0].packets, (1u + 5 + 9 + 13) + (2u + 6 + 10 + 14) + (3u + 7 + 11 + 15));
}

// ---- Clear --------------------------------------------------------------------------------

TEST_F(Requests, ClearClearsEachReadCounterOnce)
{
    // The police class reads two neighbouring ids, 10 and 11. The queue class reads match id 20,
    // its transmit id and three drops at offsets 2, 3 and 4.
    cls police = match(10);
    police.police_flags = POLICE_FLAG_2;
    ASSERT_EQ(create(ifh(1), {police, queue(20, 2, 3)}), QOS_STATS_STATUS_OK);
    prm_stats_set(0, 10, 4, 4);
    EXPECT_EQ(clear(ifh(1)), QOS_STATS_STATUS_OK);
    EXPECT_EQ(prm_stats_clear_count(0, 10), 1u);
    EXPECT_EQ(prm_stats_clear_count(0, 11), 1u); // both police counters the read path reads
    EXPECT_EQ(prm_stats_clear_count(0, 20), 1u);
    EXPECT_EQ(prm_stats_clear_count(0, qtx(2)), 1u);
    EXPECT_EQ(prm_stats_clear_count(0, qtx(2) + 2), 1u); // first drop, once
    EXPECT_EQ(prm_stats_clear_count(0, qtx(2) + 4), 1u);
    // Offset 5 would be a fourth drop counter, and this class has three.
    EXPECT_EQ(prm_stats_clear_count(0, qtx(2) + 5), 0u);
    EXPECT_EQ(get(ifh(1))->slots[0].packets, 0u);
    EXPECT_EQ(clear(ifh(7)), QOS_STATS_STATUS_NOT_FOUND);

    // Zeroing clears the same ids, but only those that hold a count.
    cls police2 = match(40);
    police2.police_flags = POLICE_FLAG_2;
    ASSERT_EQ(create(ifh(2), {police2, queue(30, 3, 3)}), QOS_STATS_STATUS_OK);
    prm_stats_set(0, 41, 4, 400);
    prm_stats_set(0, qtx(3) + 4, 1, 100);
    prm_stats_set(0, qtx(3) + 5, 2, 200); // not a counter the record reads
    ASSERT_EQ(qos_stats_zero_prm_ssmh_stats(qos_util_search_ifh_main_by_qos_ifh(ifh(2))), 0u);
    // Pairs of counter id and expected clears. Ids 41 and the third drop hold counts and are
    // cleared once; the others belong to the record too but are zero, so they are skipped.
    const std::pair<uint32_t, uint32_t> zeroed[] = {{40, 0},     {41, 1},         {30, 0},
                                                    {qtx(3), 0}, {qtx(3) + 2, 0}, {qtx(3) + 4, 1}};
    for (auto [id, clears] : zeroed)
        EXPECT_EQ(prm_stats_clear_count(0, id), clears) << "id " << id;
    EXPECT_EQ(prm_stats_clear_count(0, qtx(3) + 5), 0u);
    for (uint32_t s = 0; s < 6; s++)
        EXPECT_EQ(get(ifh(2))->slots[s].packets, 0u) << "slot " << s;
}

// Zeroing reads a record's ids that lie close together in one read: the ids between them are
// read too, and left as they are even when they hold a count (they belong to no one or to
// another record); a hook that answers it read fewer than asked still gets every id read.
#ifdef TALLYRA_DIRECT
int read_one(void *, uint32_t id, uint32_t, uint32_t np, uint32_t *count, uint64_t *pkts,
             uint64_t *bytes, uint32_t mode)
#else
int read_one(uint32_t id, uint32_t np, uint32_t *count, uint64_t *pkts, uint64_t *bytes,
             uint32_t mode)
#endif
{
    *count = 1;
    // The hook receives the id before np, while prm_stats_read takes np first. Both are uint32_t,
    // so a swap would compile without complaint. Just one counter is read, matching the count of 1
    // reported above.
    return prm_stats_read(np, id, pkts, bytes, mode);
}

TEST_F(Requests, ZeroingClearsOnlyTheRecordsCountedIdsWhateverItReadsAlongside)
{
    // The one-counter hook runs second because the loop does not put the earlier hook back.
    for (bool one_at_a_time : {false, true}) {
        SCOPED_TRACE(one_at_a_time ? "hook reads one counter a call" : "hook reads runs");
        // Both passes use the same counter ids, so counts and clear tallies must start again from
        // zero.
        prm_stats_reset_all();
        if (one_at_a_time) {
            prm_stats_fns fns{read_one, hook_read_ts};
            tallyra_add_stats_fn(&fns);
        }
        cls police = match(34); // 34 and 35; the queue class's match counter is 30
        police.police_flags = POLICE_FLAG_2;
        uint64_t key = ifh(one_at_a_time ? 3 : 2);
        ASSERT_EQ(create(key, {police, queue(30, 3, 3)}), QOS_STATS_STATUS_OK);
        // 32 lies between the record's 30 and 34, qtx(3) + 1 between its transmit and first
        // drop counters (the exceed counter, which only the message form reads).
        for (uint32_t id : {32u, 35u, qtx(3) + 1, qtx(3) + 3})
            prm_stats_set(0, id, 5, 500);
        ASSERT_EQ(qos_stats_zero_prm_ssmh_stats(qos_util_search_ifh_main_by_qos_ifh(key)), 0u);
        // The exceed counter holds a count in both forms, but it belongs to the record in the
        // message form alone and is cleared there.
        uint32_t exceed_clears = tallyra_direct_form ? 0 : 1;
        // Id 32 holds a count but is not the record's, so it stays. Ids 30 and 34 are the record's
        // but hold nothing. Id 35 and the second drop at offset 3 are both counted and the
        // record's, so each is cleared once.
        const std::pair<uint32_t, uint32_t> clears[] = {
            {30, 0},         {32, 0},         {34, 0},
            {35, 1},         {qtx(3), 0},     {qtx(3) + 1, exceed_clears},
            {qtx(3) + 2, 0}, {qtx(3) + 3, 1}, {qtx(3) + 4, 0}};
        for (auto [id, n] : clears)
            EXPECT_EQ(prm_stats_clear_count(0, id), n) << "id " << id;
        uint64_t p = 0, b = 0;
        ASSERT_EQ(prm_stats_read(0, 32, &p, &b, 0), 0);
        EXPECT_EQ(p, 5u) << "a counter read alongside keeps its count";
        for (uint32_t s = 0; s < 7; s++)
            EXPECT_EQ(get(key)->slots[s].packets, 0u) << "slot " << s;
    }
}

TEST_F(Requests, FailedHardwareClearIsNotSuccess)
{
    ASSERT_EQ(create(ifh(1), {match(10)}), QOS_STATS_STATUS_OK);
    // Clearing goes through the same read call as a GET, so a fault there has to show in the
    // status of the clear.
    plat::fault_set("prm_stats_read", plat::fault_mode::once);
    EXPECT_NE(clear(ifh(1)), QOS_STATS_STATUS_OK);
}

TEST_F(Requests, ClearOfAccountedRecordSkipsTheHardware)
{
    cls sa = match(10);
    // A class with a service id makes the clear succeed without touching its hardware counter.
    sa.serv_acct_id = 5;
    ASSERT_EQ(create(ifh(1), {sa}), QOS_STATS_STATUS_OK);
    EXPECT_EQ(clear(ifh(1)), QOS_STATS_STATUS_OK);
    EXPECT_EQ(prm_stats_clear_count(0, 10), 0u);
}

TEST_F(Requests, ClearOfSvlanClearsSubscribersBulkClearDoesNot)
{
    create_opts parent;
    parent.is_svlan = true;
    ASSERT_EQ(create(ifh(1), {match(1)}, parent), QOS_STATS_STATUS_OK);
    create_opts sub;
    sub.svlan = ifh(1);
    for (uint32_t i = 2; i <= 4; i++)
        ASSERT_EQ(create(ifh(i), {match(i)}, sub), QOS_STATS_STATUS_OK);
    uint16_t count = 0;
    // The missing handle comes first to show that it does not stop the ones after it, and that
    // statuses come back in request order.
    auto st = bulk_clear({ifh(9), ifh(1)}, &count);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(st[0], QOS_STATS_STATUS_NOT_FOUND);
    EXPECT_EQ(st[1], QOS_STATS_STATUS_OK);
    EXPECT_EQ(prm_stats_clear_count(0, 2), 0u);
    EXPECT_EQ(clear(ifh(1)), QOS_STATS_STATUS_OK);
    // Counter 1 was cleared by the bulk request and again by the single clear, hence 2. The
    // subscribers were reached by the single clear alone, hence 1.
    for (uint32_t i = 1; i <= 4; i++)
        EXPECT_EQ(prm_stats_clear_count(0, i), i == 1 ? 2u : 1u) << i;
}

TEST_F(Requests, EmptyBulkClearAnswersCountZero)
{
    // Starts at a non-zero value so that the 0 checked below has to come from the answer.
    uint16_t count = 7;
    auto st = bulk_clear({}, &count);
    EXPECT_EQ(count, 0);
}

} // namespace
