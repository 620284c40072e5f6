/*
 * Exercises the per-port records that hold speed, shaper, validity and default queues, and the
 * bandwidth query that files them. A record is keyed by subslot, port, virtual port and direction,
 * and the accessors refuse a key outside the limits before any record is made. The bandwidth query
 * answers from a fixed rate, a learned speed or the card default, depending on the interface kind.
 * Interfaces and card type come from the fixture's card description, which is saved after an edit
 * so that later queries work from it.
 */
#include "agent/core/qos_ea_log.h"
#include "agent/stores/port_bw.h"
#include "common/errors.h"
#include "common/intf_kind.h"
#include "tests/stores/bsdb_test_card.h"

namespace
{

class PortBw : public RelationCard
{
};

// Two trace columns are needed because the accessor families can report different codes for the
// same bad key.
struct KeyCase {
    uint32_t subslot, ep_port, vport, dir;
    uint32_t speed_trace; // record of the speed and port-shaper accessors
    uint32_t queue_trace; // record of the valid and default-queue accessors
};

TEST_F(PortBw, EveryAccessorRefusesAKeyOutsideTheLimits)
{
    // The first four rows each break one limit by the smallest step: subslot 3, port 80, virtual
    // port 8192, direction 2. The last breaks two at once, and the codes show the order of the
    // checks: the speed family reports the direction (0x900180), the queue family the subslot
    // (0x900182).
    const KeyCase bad[] = {{3, 0, 0, 0, 0x900181, 0x900182},
                           {0, 80, 0, 0, 0x900181, 0x900182},
                           {0, 0, 8192, 0, 0x900181, 0x900182},
                           {0, 0, 0, 2, 0x900180, 0x900183},
                           {3, 0, 0, 2, 0x900180, 0x900182}}; // the two families check in turn
    for (const KeyCase &k : bad) {
        // Clearing after each check makes every accessor leave its own trace; otherwise a silent
        // one would pass on the code of the call before it.
        auto expect_trace = [](uint32_t want, const char *what) {
            EXPECT_EQ(store_last_err_trace(), want) << what;
            store_clear_err_trace();
        };
        qos_util_set_port_kbps(k.subslot, 0, k.ep_port, k.vport, 1000, k.dir);
        expect_trace(k.speed_trace, "set_port_kbps");
        qos_util_set_port_shaper(k.subslot, 0, k.ep_port, k.vport, 1000, k.dir);
        expect_trace(k.speed_trace, "set_port_shaper");
        EXPECT_EQ(qos_util_get_port_kbps(k.subslot, 0, k.ep_port, k.vport, k.dir), 0u);
        expect_trace(k.speed_trace, "get_port_kbps");
        EXPECT_EQ(qos_util_get_port_shaper(k.subslot, 0, k.ep_port, k.vport, k.dir), 0u);
        expect_trace(k.speed_trace, "get_port_shaper");
        EXPECT_EQ(qos_util_get_default_qids(k.subslot, 0, k.ep_port, k.vport, k.dir), nullptr);
        expect_trace(k.queue_trace, "get_default_qids");
        EXPECT_EQ(qos_util_is_port_valid(k.subslot, 0, k.ep_port, k.vport, k.dir), 0u);
        expect_trace(k.queue_trace, "is_port_valid");
        EXPECT_EQ(qos_util_get_valid_port_default_qids(k.subslot, 0, k.ep_port, k.vport, k.dir),
                  nullptr);
        expect_trace(k.queue_trace, "get_valid_port_default_qids");
        EXPECT_EQ(qos_util_set_port_valid(k.subslot, 0, k.ep_port, k.vport, k.dir, 1), 0u);
        expect_trace(k.queue_trace, "set_port_valid");
    }
    // The refused setters and the default-queue getter, which creates records for good keys, must
    // not have left one behind.
    EXPECT_EQ(hash_num_entries(port_bsdb), 0u);
    // The largest valid key works.
    qos_util_set_port_shaper(2, 0, 79, 8191, 1000, 1);
    EXPECT_EQ(qos_util_get_port_shaper(2, 0, 79, 8191, 1), 1000u);
}

TEST_F(PortBw, SpeedIsSharedWithTheOtherDirectionButCreatesOnlyOne)
{
    qos_util_set_port_kbps(1, 0, 5, 0, 40000000, 0);
    EXPECT_EQ(hash_num_entries(port_bsdb), 1u);
    // Only the direction 0 record exists at this point, so the answer for direction 1 is borrowed
    // from it.
    EXPECT_EQ(qos_util_get_port_kbps(1, 0, 5, 0, 1), 40000000u); // from direction 0
    // A shaper belongs to one direction, so setting it for direction 1 has to make that
    // direction's own record.
    qos_util_set_port_shaper(1, 0, 5, 0, 2000, 1);
    EXPECT_EQ(hash_num_entries(port_bsdb), 2u);
    // Both records exist now, and a speed written through one direction must still be seen through
    // the other.
    qos_util_set_port_kbps(1, 0, 5, 0, 100000000, 1);
    EXPECT_EQ(qos_util_get_port_kbps(1, 0, 5, 0, 0), 100000000u);
    EXPECT_EQ(qos_util_get_port_shaper(1, 0, 5, 0, 0), 0u);
    EXPECT_EQ(qos_util_get_port_shaper(1, 0, 5, 0, 1), 2000u);

    bsdb *db = nullptr;
    // The search takes the direction first, whereas the accessors take it after the virtual port
    // or the rate.
    qos_util_search_port_bsdb(0, 1, 0, 5, 0, &db);
    ASSERT_NE(db, nullptr);
    // A record made just to hold a speed has no kind and no interface yet, but it is already
    // linked into the hash.
    EXPECT_EQ(val(db->type), BSDB_KIND_NONE);
    EXPECT_EQ(val(db->ifh), 0u);
    EXPECT_NE(val(db->hash), nullptr);
}

TEST_F(PortBw, ValidIsSetOnlyOnExistingRecordsButQueuesCreateOne)
{
    store_clear_err_trace();
    // The result is 1 for done and 0 for refused, the reverse of the functions that return an
    // error code.
    EXPECT_EQ(qos_util_set_port_valid(0, 0, 3, 0, 0, 1), 0u);
    EXPECT_EQ(store_last_err_trace(), 0x900184u) << "no record";
    EXPECT_EQ(qos_util_get_valid_port_default_qids(0, 0, 3, 0, 0), nullptr);
    EXPECT_EQ(hash_num_entries(port_bsdb), 0u);
    // This getter creates the missing record, so it has to run before set_port_valid can succeed.
    bsdb_default_queue *q = qos_util_get_default_qids(0, 0, 3, 0, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(hash_num_entries(port_bsdb), 1u);
    EXPECT_EQ(qos_util_is_port_valid(0, 0, 3, 0, 0), 0u);
    EXPECT_EQ(qos_util_get_valid_port_default_qids(0, 0, 3, 0, 0), nullptr); // not valid yet
    EXPECT_EQ(qos_util_set_port_valid(0, 0, 3, 0, 0, 1), 1u);
    EXPECT_EQ(qos_util_is_port_valid(0, 0, 3, 0, 0), 1u);
    // Marking the port valid must not replace the queue block: both getters return the pointer
    // handed out first.
    EXPECT_EQ(qos_util_get_default_qids(0, 0, 3, 0, 0), q);
    EXPECT_EQ(qos_util_get_valid_port_default_qids(0, 0, 3, 0, 0), q);
    EXPECT_EQ(qos_util_get_valid_port_default_qids(0, 0, 3, 0, 1), nullptr); // other direction
}

struct CardCase {
    const char *card_type;
    uint32_t kbps;
};

TEST_F(PortBw, DefaultSpeedFollowsTheCardType)
{
    // Rates are in kbps, so 10000000 is 10 Gbps and the last row's 1000000 is 1 Gbps.
    const CardCase cases[] = {
        {"0x3d0", 10000000}, {"0x3e1", 20000000}, {"0x3f2", 100000000}, {"0x123", 1000000}};
    for (const CardCase &c : cases) {
        card_["node"]["card_type"] = c.card_type;
        save();
        EXPECT_EQ(qos_ea_default_port_kbps_by_card(), c.kbps) << c.card_type;
    }
}

struct BwCase {
    uint32_t pm_type;
    uint32_t kbps;
};

TEST_F(PortBw, VirtualKindsAnswerFixedBandwidths)
{
    const BwCase cases[] = {{TSR_PM_MAPPED_IFT_PWHE, 10000000},
                            {TSR_PM_MAPPED_IFT_PWHE_SUB, 10000000},
                            {TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER, 10000000},
                            {TSR_PM_MAPPED_IFT_TUNNEL, QOS_EA_TUNNEL_BVI_KBPS},
                            {TSR_PM_MAPPED_IFT_BVI_MAIN, QOS_EA_TUNNEL_BVI_KBPS}};
    uint32_t ifh = 0x100;
    for (const BwCase &c : cases) {
        // These interfaces are given no port, so the bandwidth has to follow from the kind alone;
        // the increment gives each one a fresh handle, starting at 0x101.
        add_raw_interface({{"ifh", ++ifh}, {"pm_type", c.pm_type}});
        uint32_t kbps = 0;
        EXPECT_EQ(qos_ea_get_port_bw(ifh, &kbps, 0, 0), 0u);
        EXPECT_EQ(kbps, c.kbps) << "pm type " << c.pm_type;
    }
    // Fixed answers file no port record.
    EXPECT_EQ(hash_num_entries(port_bsdb), 0u);
}

TEST_F(PortBw, PortSpeedIsLearnedOnceFromTheInterfaceManager)
{
    add_interface(0x10, TSR_PM_MAPPED_IFT_MAIN, 1, 7, {{"bandwidth_kbps", 25000000}});
    uint32_t kbps = 0;
    ASSERT_EQ(qos_ea_get_port_bw(0x10, &kbps, 1, 0), 0u);
    EXPECT_EQ(kbps, 25000000u);
    // The query stored the speed under the interface's own subslot 1 and port 7, which is what
    // lets the next query skip the attribute.
    EXPECT_EQ(qos_util_get_port_kbps(1, 0, 7, 0, 1), 25000000u);

    // A second query does not ask again: a changed attribute is not seen.
    card_["interfaces"][0]["bandwidth_kbps"] = 1;
    save();
    ASSERT_EQ(qos_ea_get_port_bw(0x10, &kbps, 1, 0), 0u);
    EXPECT_EQ(kbps, 25000000u);
}

TEST_F(PortBw, BundleKindsUseTheCardDefaultButStillFileThePort)
{
    // The attribute of 5 kbps is a decoy: the expected 10000000 shows that it is not used for a
    // bundle.
    add_interface(0x20, TSR_PM_MAPPED_IFT_BUNDLE_SUB, 0, 9, {{"bandwidth_kbps", 5}});
    uint32_t kbps = 0;
    ASSERT_EQ(qos_ea_get_port_bw(0x20, &kbps, 0, 0), 0u);
    EXPECT_EQ(kbps, 10000000u);
    bsdb *db = nullptr;
    qos_util_search_port_bsdb(0, 0, 0, 9, 0, &db);
    ASSERT_NE(db, nullptr);
    // The card default is returned but not stored, so the filed record does not pass it off as a
    // learned speed.
    EXPECT_EQ(val(db->port_kbps), 0u);
}

TEST_F(PortBw, SatelliteOverARedundantIclWithoutSecondHandleUsesVirtualPort127)
{
    // The link has speed 7 and the satellite 3000, so the 10000000 expected first can come from
    // neither and must be the card default.
    add_interface(0x30, TSR_PM_MAPPED_IFT_MAIN, 0, 2, {{"bandwidth_kbps", 7}});
    add_raw_interface({{"ifh", 0x31},
                       {"pm_type", TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL},
                       {"satellite", true},
                       {"sat_vport", 600},
                       {"icl_ifh", 0x30},
                       {"icl_redundant", true},
                       {"bandwidth_kbps", 3000}});
    uint32_t kbps = 0;
    ASSERT_EQ(qos_ea_get_port_bw(0x31, &kbps, 0, 0), 0u);
    EXPECT_EQ(kbps, 10000000u);
    bsdb *db = nullptr;
    // The record is filed under the link's port 2, but not under the satellite's own virtual port
    // 600.
    qos_util_search_port_bsdb(0, 0, 0, 2, BSDB_SAT_RED_ICL_VPORT, &db);
    EXPECT_NE(db, nullptr);

    // With the logical interface as second handle its speed is learned under its own vport.
    ASSERT_EQ(qos_ea_get_port_bw(0x30, &kbps, 0, 0x31), 0u);
    EXPECT_EQ(kbps, 3000u);
    // The two handles are combined: port 2 comes from the link 0x30, virtual port 600 and the
    // speed from the satellite 0x31.
    EXPECT_EQ(qos_util_get_port_kbps(0, 0, 2, 600, 0), 3000u);
}

TEST_F(PortBw, FailuresOfThePlacementAreReported)
{
    uint32_t kbps = 0;
    EXPECT_EQ(qos_ea_get_port_bw(0x99, nullptr, 0, 0), QOS_EA_ERR_INVALID);
    add_raw_interface({{"ifh", 0x40}, {"pm_type", TSR_PM_MAPPED_IFT_MAIN}}); // no port
    // Port 80 is one past the largest valid port, so the interface has a place but no record can
    // be filed for it.
    add_interface(0x41, TSR_PM_MAPPED_IFT_MAIN, 0, 80);
    add_interface(0x42, TSR_PM_MAPPED_IFT_MAIN, 0, 1); // no bandwidth attribute
    // The rows fail at successive stages: unknown handle, no port, port out of range, no bandwidth
    // to learn.
    struct {
        uint32_t ifh;
        uint32_t trace;
    } cases[] = {{0x99, 0x900188}, {0x40, 0x90018a}, {0x41, 0x90018b}, {0x42, 0x90018c}};
    for (const auto &c : cases) {
        store_clear_err_trace();
        EXPECT_NE(qos_ea_get_port_bw(c.ifh, &kbps, 0, 0), 0u) << std::hex << c.ifh;
        EXPECT_EQ(store_last_err_trace(), c.trace) << std::hex << c.ifh;
    }
    add_raw_interface({{"ifh", 0x43}, {"pm_type", TSR_PM_MAPPED_IFT_SAT_MAIN}});
    plat::fault_set("ifh_2_port_info", plat::fault_mode::always);
    EXPECT_EQ(qos_ea_get_port_bw(0x43, &kbps, 0, 0), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), 0x900189u) << "no satellite port information";
    // The fault was armed for every call, so it would stay in force until cleared.
    plat::fault_clear_all();
}

} // namespace
