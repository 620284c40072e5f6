/*
 * Creates port and bundle records through bsdb_new, finds them by interface handle, by a walk over
 * a table or from an if_qos, and deletes them again. The records are filed in two global hash
 * tables, port_bsdb and lag_bsdb, which the fixture sets up before a test and destroys after it,
 * so the entry counts checked here belong to one test alone. Refusals show in the return code and
 * in a global error trace. Reading that trace clears it, so a check speaks for the calls made
 * since the previous one.
 */
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include "agent/core/qos_ea_log.h"
#include "agent/stores/bsdb.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "tests/stores/bsdb_test_card.h"

namespace
{

class Bsdb : public RelationCard
{
  protected:
    void SetUp() override
    {
        RelationCard::SetUp();
        store_clear_err_trace();
    }
    // Whether an error record was written since the last look; which record is the stores' own.
    static bool error_recorded()
    {
        // The value is read before the clear, so a second call in a row answers false. Calls made
        // between two looks share one answer.
        bool written = store_last_err_trace() != 0;
        store_clear_err_trace();
        return written;
    }
};

struct NewCase {
    uint32_t kind, ep_port, lag_id, vport;
    uint32_t rc;
    bool traced; // an error record is written
};

TEST_F(Bsdb, NewRefusesKeysOutsideTheLimits)
{
    // The rows sit on both sides of each limit: port 79 passes and 80 is refused, bundle 1023
    // passes and 1024 is refused, virtual port 8191 passes and 8192 is refused. The last two rows
    // have a port within range, so only their kind can be the reason.
    const NewCase cases[] = {
        {BSDB_KIND_PORT_MAIN, 79, 0, 0, 0, false},
        {BSDB_KIND_PORT_MAIN, 80, 0, 0, QOS_EA_ERR_INVALID, true},
        {BSDB_KIND_PORT_SUB, 80, 0, 0, QOS_EA_ERR_INVALID, true},
        {BSDB_KIND_BUNDLE_MAIN, 0, 1023, 8191, 0, false},
        {BSDB_KIND_BUNDLE_MAIN, 0, 1024, 0, QOS_EA_ERR_INVALID, true},
        {BSDB_KIND_BUNDLE_SUB, 0, 5, 8192, QOS_EA_ERR_INVALID, true},
        {BSDB_KIND_NONE, 1, 0, 0, QOS_EA_ERR_INVALID, true},
        {5, 1, 0, 0, QOS_EA_ERR_INVALID, true},
    };
    for (const NewCase &c : cases) {
        bsdb *db = nullptr;
        EXPECT_EQ(bsdb_new(c.kind, 0x100, 0, 0, 0, 0, c.ep_port, c.lag_id, c.vport, 0, &db), c.rc)
            << "kind " << c.kind << " port " << c.ep_port << " lag " << c.lag_id;
        EXPECT_EQ(db != nullptr, c.rc == 0);
        EXPECT_EQ(error_recorded(), c.traced) << "kind " << c.kind;
    }
    EXPECT_EQ(hash_num_entries(port_bsdb) + hash_num_entries(lag_bsdb), 2u)
        << "only the keys within the limits are filed";
    EXPECT_EQ(bsdb_new(1, 0x100, 0, 0, 0, 0, 1, 0, 0, 0, nullptr), QOS_EA_ERR_INVALID);
}

TEST_F(Bsdb, NewOnAnExistingKeyReusesTheFiledRecordAndClearsItsSlots)
{
    bsdb *first = nullptr;
    ASSERT_EQ(bsdb_new(BSDB_KIND_BUNDLE_MAIN, 0x200, 0, 1, 0, 0, 0, 7, 0, 0, &first), 0u);
    first->mbr_ifh[3] = 0x333;
    first->mbr_replay[3] = 1;

    bsdb *again = nullptr; // the caller passes no record although the key is filed
    // Direction 1, bundle 7 and virtual port 0 match the first call while the kind differs, so the
    // kind is not part of the key. The record's type changes to the new kind, and its ifh becomes
    // the third argument, 0x999, not the second, 0x201.
    ASSERT_EQ(bsdb_new(BSDB_KIND_BUNDLE_SUB, 0x201, 0x999, 1, 0, 0, 0, 7, 0, 1, &again), 0u);
    EXPECT_EQ(again, first);
    EXPECT_EQ(val(again->type), BSDB_KIND_BUNDLE_SUB);
    EXPECT_EQ(val(again->ifh), 0x999u);
    EXPECT_EQ(again->mbr_ifh[3], 0u);
    EXPECT_EQ(again->mbr_replay[3], 0u);
    EXPECT_EQ(hash_num_entries(lag_bsdb), 1u);
}

TEST_F(Bsdb, SearchResolvesPortsBundlesAndSatellitesThroughThePlatform)
{
    // A search gets only a handle, so the card must describe each interface for the key to be
    // worked out. Handle 0x10 has subslot 1 and port 4, packed as 0x10004. The satellite 0x30
    // names 0x10 as its icl_ifh and so is looked up under port 4 with virtual port 300; 0x40 goes
    // through bundle 12 with virtual port 301.
    add_interface(0x10, TSR_PM_MAPPED_IFT_MAIN, 1, 4);
    add_interface(0x20, TSR_PM_MAPPED_IFT_BUNDLE, 0, 0, {{"lag_id", 12}});
    add_interface(0x30, TSR_PM_MAPPED_IFT_SAT_MAIN, 0, 0,
                  {{"satellite", true}, {"sat_vport", 300}, {"icl_ifh", 0x10}});
    add_interface(0x40, TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL, 0, 0,
                  {{"satellite", true},
                   {"sat_vport", 301},
                   {"icl_ifh", 0x20},
                   {"icl_redundant", true},
                   {"icl_lag_id", 12}});

    bsdb *port = nullptr, *lag = nullptr, *sat = nullptr, *sat_red = nullptr, *found = nullptr;
    ASSERT_EQ(bsdb_new(1, 0x10, 0, 0, 1, 0, 4, 0, 0, 0, &port), 0u);
    ASSERT_EQ(bsdb_new(3, 0x20, 0, 0, 0, 0, 0, 12, 0, 0, &lag), 0u);
    ASSERT_EQ(bsdb_new(2, 0x30, 0x10, 0, 1, 0, 4, 0, 300, 1, &sat), 0u);
    ASSERT_EQ(bsdb_new(4, 0x40, 0x20, 0, 0, 0, 0, 12, 301, 1, &sat_red), 0u);

    EXPECT_EQ(bsdb_search(1, 0x10, 0, &found, 0), 0u);
    EXPECT_EQ(found, port);
    EXPECT_EQ(bsdb_search(3, 0x20, 0, &found, 0), 0u);
    EXPECT_EQ(found, lag);
    EXPECT_EQ(bsdb_search(2, 0x30, 0, &found, 0), 0u);
    EXPECT_EQ(found, sat);
    EXPECT_EQ(bsdb_search(4, 0x40, 0, &found, 0), 0u);
    EXPECT_EQ(found, sat_red);
    // A satellite whose ICL is not a redundant bundle has no bundle record.
    EXPECT_EQ(bsdb_search(3, 0x30, 0, &found, 0), 0u);
    // A missing record is answered with return code 0 and a null result, so callers must test the
    // pointer as well as the code.
    EXPECT_EQ(found, nullptr);
    EXPECT_TRUE(error_recorded());
    // Any non-zero direction is direction 1; the egress record does not exist.
    EXPECT_EQ(bsdb_search(1, 0x10, 5, &found, 0), 0u);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(bsdb_search(7, 0x10, 0, &found, 0), QOS_EA_ERR_INVALID);
    EXPECT_TRUE(error_recorded());
    EXPECT_EQ(bsdb_search(1, 0x10, 0, nullptr, 0), QOS_EA_ERR_INVALID);
    EXPECT_TRUE(error_recorded());
}

TEST_F(Bsdb, SearchOfAPortBeyondTheRangeAnswersByKind)
{
    add_interface(0x11, TSR_PM_MAPPED_IFT_MAIN, 0, 80);
    bsdb *found = nullptr;
    EXPECT_EQ(bsdb_search(1, 0x11, 0, &found, 0), QOS_RC_MISSING_ARG);
    EXPECT_EQ(bsdb_search(2, 0x11, 0, &found, 0), QOS_EA_ERR_INVALID);
    EXPECT_EQ(found, nullptr);
    EXPECT_TRUE(error_recorded());
}

TEST_F(Bsdb, UnreadablePortFallsBackToTheWalkAndDeleteUnlinksWhatItFrees)
{
    bsdb *port = nullptr, *found = nullptr;
    ASSERT_EQ(bsdb_new(1, 0x77, 0, 0, 2, 1, 9, 0, 0, 0, &port), 0u);
    // From here on the platform query for the port fails at each call, so no key can be derived
    // from the handle. Kind 1 still finds its record by walking the table for handle 0x77, whereas
    // kind 2 gets null and return code 0.
    plat::fault_set("ifh_2_port_info", plat::fault_mode::always);
    EXPECT_EQ(bsdb_search(1, 0x77, 0, &found, 0), 0u);
    EXPECT_EQ(found, port);
    EXPECT_EQ(bsdb_search(2, 0x77, 0, &found, 0), 0u);
    EXPECT_EQ(found, nullptr);
    EXPECT_TRUE(error_recorded());

    bsdb_delete(1, 0x77, 0, 0); // frees the record: it must be out of the table too
    EXPECT_EQ(hash_num_entries(port_bsdb), 0u);
    EXPECT_EQ(bsdb_search(1, 0x77, 0, &found, 0), 0u);
    EXPECT_EQ(found, nullptr);
    bsdb_delete(1, 0x77, 0, 0);
    EXPECT_TRUE(error_recorded()) << "nothing left to delete";
}

TEST_F(Bsdb, SequentialWalkReturnsTheKeyParts)
{
    bsdb *a = nullptr, *b = nullptr, *found = nullptr;
    ASSERT_EQ(bsdb_new(2, 0x50, 0, 1, 2, 3, 44, 0, 17, 0, &a), 0u);
    ASSERT_EQ(bsdb_new(4, 0x60, 0, 1, 0, 0, 0, 99, 18, 0, &b), 0u);
    uint32_t subslot, ifsubsys, ep, lag, vport;
    bsdb_search_sequential(BSDB_TABLE_PORT, 0x50, 1, &found, &subslot, &ifsubsys, &ep, &lag,
                           &vport);
    EXPECT_EQ(found, a);
    EXPECT_EQ(subslot, 2u);
    EXPECT_EQ(ifsubsys, 3u);
    EXPECT_EQ(ep, 44u);
    EXPECT_EQ(lag, 0u);
    EXPECT_EQ(vport, 17u);
    bsdb_search_sequential(BSDB_TABLE_LAG, 0x60, 1, &found, &subslot, &ifsubsys, &ep, &lag, &vport);
    EXPECT_EQ(found, b);
    EXPECT_EQ(lag, 99u);
    EXPECT_EQ(vport, 18u);
    // Handle 0x60 is filed for direction 1 only. Asking for direction 0 finds nothing, and lag
    // falls from 99 to 0, so it doesn't keep the previous answer.
    bsdb_search_sequential(BSDB_TABLE_LAG, 0x60, 0, &found, &subslot, &ifsubsys, &ep, &lag, &vport);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(lag, 0u);
    bsdb_search_sequential(3, 0x60, 1, &found, &subslot, &ifsubsys, &ep, &lag, &vport);
    EXPECT_EQ(found, nullptr);
}

TEST_F(Bsdb, PortRecordWithAPortShaperOutlivesItsDeletion)
{
    add_interface(0x10, TSR_PM_MAPPED_IFT_MAIN, 1, 4);
    bsdb *port = nullptr, *found = nullptr;
    ASSERT_EQ(bsdb_new(1, 0x10, 0, 0, 1, 0, 4, 0, 0, 0, &port), 0u);
    // A non-zero port_shaper makes bsdb_delete keep the record in the table. The member slot is
    // set as well, to tell what a later bsdb_new keeps from what it clears.
    port->port_shaper = 500000;
    port->port_kbps = 10000000;
    port->mbr_ifh[0] = 0x1234;

    bsdb_delete(1, 0x10, 0, 0);
    ASSERT_EQ(bsdb_search(1, 0x10, 0, &found, 0), 0u);
    ASSERT_EQ(found, port);
    // Deletion has dropped the interface hash although the record can still be found, so whoever
    // gets a record from a search has to expect a null hash.
    EXPECT_EQ(val(port->hash), nullptr);

    bsdb *revived = nullptr;
    ASSERT_EQ(bsdb_new(1, 0x10, 0, 0, 1, 0, 4, 0, 0, 0, &revived), 0u);
    EXPECT_EQ(revived, port);
    EXPECT_NE(val(revived->hash), nullptr);
    EXPECT_EQ(val(revived->port_shaper), 500000u);
    EXPECT_EQ(val(revived->port_kbps), 10000000u);
    EXPECT_EQ(revived->mbr_ifh[0], 0u);

    revived->port_shaper = 0;
    bsdb_delete(1, 0x10, 0, 0);
    EXPECT_EQ(hash_num_entries(port_bsdb), 0u);
}

TEST_F(Bsdb, SearchAndDeleteByIfQosUseTheRecordsOwnFields)
{
    bsdb *port = nullptr, *lag = nullptr, *icl = nullptr, *found = nullptr;
    ASSERT_EQ(bsdb_new(2, 0x10, 0, 1, 1, 2, 4, 0, 40, 0, &port), 0u);
    ASSERT_EQ(bsdb_new(3, 0x20, 0, 1, 0, 0, 0, 12, 0, 0, &lag), 0u);
    ASSERT_EQ(bsdb_new(4, 0x21, 0, 1, 0, 0, 0, 12, 41, 0, &icl), 0u);

    if_qos *q = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    q->dir = 1;
    // Packs subslot 1, sub-instance 2 and port 4 into 0x10204, matching the key of the port record
    // filed above.
    q->port = (1u << 16) | (2u << 8) | 4u;
    q->sat_vport = 40;
    EXPECT_EQ(bsdb_search_by_ifqos(2, q, 0, &found), 0u);
    EXPECT_EQ(found, port);

    q->lag_id = 12;
    q->sat_vport = 41;
    EXPECT_EQ(bsdb_search_by_ifqos(3, q, 0, &found), 0u);
    EXPECT_EQ(found, lag); // a plain bundle record ignores the virtual port
    // With this flag the virtual port joins the key, so bundle 12 with virtual port 41 leads to
    // icl, even though the kind passed is still 3.
    q->intf_flags = IF_QOS_INTF_BASE_GIVEN;
    EXPECT_EQ(bsdb_search_by_ifqos(3, q, 0, &found), 0u);
    EXPECT_EQ(found, icl);

    q->lag_id = 1024;
    EXPECT_EQ(bsdb_search_by_ifqos(3, q, 0, &found), QOS_EA_ERR_INVALID);
    EXPECT_TRUE(error_recorded());
    q->lag_id = 12;
    EXPECT_EQ(bsdb_search_by_ifqos(9, q, 0, &found), QOS_EA_ERR_INVALID);
    EXPECT_TRUE(error_recorded());
    EXPECT_EQ(bsdb_search_by_ifqos(3, nullptr, 0, &found), QOS_EA_ERR_INVALID);
    EXPECT_TRUE(error_recorded());

    // The first delete removes one of the two records of bundle 12. The second call uses the same
    // q and reports an error instead of moving on to the record that is left.
    bsdb_delete_by_ifqos(3, q);
    EXPECT_EQ(hash_num_entries(lag_bsdb), 1u);
    bsdb_delete_by_ifqos(3, q);
    EXPECT_TRUE(error_recorded()) << "already deleted";
    std::free(q);
}

TEST_F(Bsdb, GetallOfAnEmptyRecordGivesTwoEmptyCountedArrays)
{
    bsdb *db = nullptr;
    ASSERT_EQ(bsdb_new(1, 0x10, 0, 0, 0, 0, 1, 0, 0, 0, &db), 0u);
    // The counts start at 9, so the zeros expected below must have been written by the call. Even
    // with no interfaces both arrays are allocated, with the count in element 0, and the caller
    // has to free them.
    uint32_t *ifhs = nullptr, *pwhe = nullptr, n_ifh = 9, n_pwhe = 9;
    ASSERT_EQ(bsdb_getall_ifhs(db, &ifhs, &n_ifh, &pwhe, &n_pwhe), 0u);
    EXPECT_EQ(ifhs[0], 0u);
    EXPECT_EQ(pwhe[0], 0u);
    EXPECT_EQ(n_ifh, 0u);
    EXPECT_EQ(n_pwhe, 0u);
    std::free(ifhs);
    std::free(pwhe);

    // The record owns its entries: it frees them when it goes.
    hash_insert(db->hash, "\x01\x00\x00\x00", 4, std::calloc(1, sizeof(bsd_if_info)));
    hash_insert(db->hash, "\x02\x00\x00\x00", 4, std::calloc(1, sizeof(bsd_if_info)));
    ASSERT_EQ(bsdb_getall_ifhs(db, &ifhs, &n_ifh, &pwhe, &n_pwhe), 0u);
    ASSERT_EQ(n_ifh, 2u);
    // Element 0 holds the count, so the handles start at index 1. Testing the sum, 1 + 2 = 3,
    // leaves their order open.
    EXPECT_EQ(ifhs[1] + ifhs[2], 3u);
    std::free(ifhs);
    std::free(pwhe);
}

TEST_F(Bsdb, PlainDeletesRefuseOutOfRangeKeys)
{
    bsdb *db = nullptr, *found = nullptr;
    bsdb *lag = nullptr;
    ASSERT_EQ(bsdb_new(1, 0x10, 0, 1, 2, 0, 79, 0, 0, 0, &db), 0u);
    ASSERT_EQ(bsdb_new(3, 0x20, 0, 0, 0, 0, 0, 3, 5, 0, &lag), 0u);
    // Each call differs from a filed key in one part only, so that part alone causes the refusal.
    // The filed keys are subslot 2, port 79, direction 1 and direction 0, bundle 3, virtual port
    // 5.
    const std::function<void()> refused[] = {
        [] { qos_util_delete_port_bsdb(2, 0, 79, 0, 2); }, // direction 2
        [] { qos_util_delete_port_bsdb(3, 0, 79, 0, 1); }, // subslot 3
        [] { qos_util_delete_port_bsdb(2, 0, 80, 0, 1); }, // port 80
        [] { qos_util_delete_port_bsdb(2, 0, 78, 0, 1); }, // not filed
        [] { qos_util_delete_lag_bsdb(0, 3, 8192); },
        [] { qos_util_delete_lag_bsdb(0, 1024, 5); },
        [] { qos_util_delete_lag_bsdb(2, 3, 5); },
        [] { qos_util_delete_lag_bsdb(0, 4, 5); }, // not filed
    };
    for (size_t i = 0; i < std::size(refused); i++) {
        refused[i]();
        EXPECT_TRUE(error_recorded()) << "case " << i;
    }
    EXPECT_EQ(hash_num_entries(port_bsdb), 1u);
    EXPECT_EQ(hash_num_entries(lag_bsdb), 1u);

    qos_util_delete_port_bsdb(2, 0, 79, 0, 1);
    // The search takes the direction first, the port delete takes it last; swapping them would ask
    // for another key.
    EXPECT_EQ(qos_util_search_port_bsdb(1, 2, 0, 79, 0, &found), 0u);
    EXPECT_EQ(found, nullptr);
    qos_util_delete_lag_bsdb(0, 3, 5);
    EXPECT_EQ(qos_util_search_lag_bsdb(0, 3, 5, &found), 0u);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(hash_num_entries(lag_bsdb), 0u);
    for (bsdb *gone : {db, lag}) { // neither delete frees: the records are the caller's now
        hash_delete(gone->hash, 0);
        std::free(gone);
    }
}

TEST_F(Bsdb, SatelliteBaseInformationIsFiledByMemberAndDirection)
{
    // The store files the caller's own objects and not copies, as the pointer checks show. Both
    // share ul_ifh 0x900 and differ in direction.
    sat_base_info a{}, b{};
    a.ul_ifh = 0x900, a.dir = 0, a.base_count = 1, a.base_ifh[0] = 0x901;
    b.ul_ifh = 0x900, b.dir = 1;
    EXPECT_EQ(qos_util_insert_sat_base_info(nullptr), QOS_EA_ERR_INVALID);
    EXPECT_TRUE(error_recorded());
    ASSERT_EQ(qos_util_insert_sat_base_info(&a), 0u);
    ASSERT_EQ(qos_util_insert_sat_base_info(&b), 0u);
    sat_base_info *found = nullptr;
    EXPECT_EQ(qos_util_search_sat_base_info(0x900, 0, &found), 0u);
    EXPECT_EQ(found, &a);
    EXPECT_EQ(qos_util_search_sat_base_info(0x900, 1, &found), 0u);
    EXPECT_EQ(found, &b);
    EXPECT_EQ(qos_util_remove_sat_base_info(&a), 0u);
    EXPECT_EQ(qos_util_search_sat_base_info(0x900, 0, &found), 0u);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(qos_util_search_sat_base_info(0x900, 0, nullptr), QOS_EA_ERR_INVALID);
    // b lives on the stack, so it must leave the table before the test returns and the fixture
    // destroys the tables.
    qos_util_remove_sat_base_info(&b);
}

TEST_F(Bsdb, LagWalkVisitsEveryBundleRecordOnceThenEndsAndStartsOver)
{
    std::set<bsdb *> filed;
    for (uint32_t lag = 0; lag < 5; lag++) {
        bsdb *db = nullptr;
        ASSERT_EQ(bsdb_new(3, 0x20 + lag, 0, lag & 1, 0, 0, 0, lag, 0, 0, &db), 0u);
        filed.insert(db);
    }
    for (int round = 0; round < 2; round++) {
        std::set<bsdb *> seen;
        uint32_t end = 0;
        // Passing null starts the walk, and each later call continues from the record returned
        // before. The end flag and not a null pointer stops the loop.
        for (bsdb *db = qos_util_lag_bsdb_get_next(nullptr, &end); !end;
             db = qos_util_lag_bsdb_get_next(db, &end)) {
            ASSERT_NE(db, nullptr);
            EXPECT_TRUE(seen.insert(db).second) << "visited twice";
        }
        EXPECT_EQ(seen, filed) << "round " << round;
    }
}

TEST_F(Bsdb, LagWalkOfAnEmptyTableEndsAtOnce)
{
    uint32_t end = 0;
    EXPECT_EQ(qos_util_lag_bsdb_get_next(nullptr, &end), nullptr);
    EXPECT_EQ(end, 1u);
}

} // namespace
