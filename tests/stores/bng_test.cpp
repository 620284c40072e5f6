/*
 * These tests drive the code that ties subscribers to a parent interface record and settles the
 * bandwidth their rates are measured against. The fixture describes a card with one port, a main
 * interface and two subscribers; a test then files parent or subscriber records, calls the code
 * and checks both the returned information and the stored records. Several tests follow one chain:
 * look the subscriber up, allocate a parent if none was found, insert the subscriber into the
 * parent's table, and remove it again. Records made by the fixture are freed at the end of the
 * test, so a test that frees one itself must first have the fixture forget it. Platform and
 * checkpoint failures are injected by name just before the call that should meet them.
 */
#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "agent/core/qos_ea_log.h"
#include "agent/stores/port_bw.h"
#include "common/errors.h"
#include "common/intf_kind.h"
#include "platform/np/np.h"
#include "tests/stores/bng_test_store.h"

namespace
{

// Both subscribers lie below svlan_ifh, which lies below main_ifh. SetUp gives the card no
// interface entry for svlan_ifh, so a test that needs a record for it files one with record().
constexpr uint32_t main_ifh = 0x300, svlan_ifh = 0x400, sub_a = 0x501, sub_b = 0x502;

class Bng : public SubscriberStore
{
  protected:
    void SetUp() override
    {
        // The base fixture goes first because it sets up the interface store and the checkpoint
        // tables that the tests below rely on.
        SubscriberStore::SetUp();
        for (uint32_t s : {sub_a, sub_b}) {
            // The two uidb values differ so that a test can tell which direction was read: a
            // lookup with direction 1 must report 41, not 40.
            card_["subscribers"].push_back({{"ifh", s},
                                            {"np", 1},
                                            {"subslot", 1},
                                            {"port", 6},
                                            {"main_ifh", main_ifh},
                                            {"parent_ifh", svlan_ifh},
                                            {"uidb_in", 40},
                                            {"uidb_out", 41}});
            // A line's own bandwidth attribute is not its port's speed.
            add_interface(s, TSR_PM_MAPPED_IFT_SUBSCRIBER, 1, 6, {{"bandwidth_kbps", 20000}});
        }
        // This 10000 is the value the tests expect as port speed. The subscribers carry 20000
        // instead, so a lookup that read the wrong interface would show up as 20000.
        add_interface(main_ifh, TSR_PM_MAPPED_IFT_MAIN, 1, 6, {{"bandwidth_kbps", 10000}});
        save();
    }

    // The parent type makes a lookup pick the VLAN parent rather than the main interface. The
    // parent handle in the header stays zero, so the svlan_ifh that lookups report comes from the
    // card's subscriber entry.
    header svlan_child() { return header().u16(INIT_HDR_PARENT_TYPE, IM_IFT_VLAN_SUBIF); }
};

// Follows a placeholder through its whole life. The steps depend on each other: the lookup fills
// info, the allocation reads it and stores the new parent in it, and the removals use the same
// info to find that parent and to clear the pointer when it goes.
TEST_F(Bng, SubscribersOfAParentWithoutRecordGetAPlaceholderThatLeavesWithTheLast)
{
    header h = svlan_child();
    subscriber_info info;
    ASSERT_EQ(qos_ea_get_subscriber_info(sub_a, h.b, 1, &info), 0u);
    // A null parent with a return code of 0 means that no record exists yet. The reference
    // bandwidth is filled in all the same, because the allocation needs it for the placeholder's
    // rate.
    EXPECT_EQ(info.parent_if_qos, nullptr);
    EXPECT_EQ(info.ref_bw, 10000u); // the port's speed: no main-interface record
    EXPECT_EQ(info.grandparent_ifh, main_ifh);
    EXPECT_EQ(info.parent_ifh, svlan_ifh);
    EXPECT_EQ(info.uidb_index, 41u);
    EXPECT_EQ(info.np_index, 1u);

    // The new record comes back twice, through slot and through info.parent_if_qos, and both must
    // point to the same record that the store finds.
    if_qos *slot = nullptr;
    uint32_t allocated = 0;
    ASSERT_EQ(alloc_subscriber_parent_if_qos(&info, &slot, &allocated), 0u);
    ASSERT_EQ(allocated, 1u);
    if_qos *ph = info.parent_if_qos;
    ASSERT_EQ(ph, slot);
    EXPECT_EQ(find(svlan_ifh, 1), ph);
    EXPECT_EQ(ph->flags & IF_QOS_FLAG_DUMMY_PARENT, IF_QOS_FLAG_DUMMY_PARENT);
    // The placeholder takes over info.ref_bw as its own rate. That is how the second subscriber,
    // which finds this record as its parent, gets 10000 as well.
    EXPECT_EQ(val(ph->depth0_shaper_value), 10000u);
    EXPECT_EQ(val(ph->parent_ifh), main_ifh);

    if_qos *a = record(sub_a, 1), *b = record(sub_b, 1);
    ASSERT_EQ(init_and_or_insert_subscriber_hash(a, ph), 0u);
    ASSERT_EQ(init_and_or_insert_subscriber_hash(b, ph), 0u);
    EXPECT_EQ(hash_num_entries(ph->subscriber_hash), 2u);

    // The second subscriber now finds the placeholder as its parent.
    subscriber_info info_b;
    ASSERT_EQ(qos_ea_get_subscriber_info(sub_b, h.b, 1, &info_b), 0u);
    EXPECT_EQ(info_b.parent_if_qos, ph);
    EXPECT_EQ(info_b.ref_bw, 10000u);

    // The table goes from two entries to one, so the placeholder has to stay. The next removal
    // empties it and takes the placeholder out of the store; the checks after that go through info
    // and find() and do not read ph.
    remove_from_subscriber_hash(a, &info, 1);
    EXPECT_EQ(find(svlan_ifh, 1), ph);
    remove_from_subscriber_hash(b, &info, 1);
    EXPECT_EQ(info.parent_if_qos, nullptr);
    EXPECT_EQ(find(svlan_ifh, 1), nullptr);
}

// The record starts with clear flags and no policy, so the lookup itself marks it as a
// placeholder. Setting a policy handle before the last subscriber leaves must turn it back into an
// ordinary record instead of removing it.
TEST_F(Bng, APlaceholderThatGotAPolicySurvivesItsLastSubscriber)
{
    if_qos *parent = record(svlan_ifh, 0);
    header h = svlan_child();
    subscriber_info info;
    ASSERT_EQ(qos_ea_get_subscriber_info(sub_a, h.b, 0, &info), 0u);
    EXPECT_EQ(info.parent_if_qos, parent);
    EXPECT_NE(parent->flags & IF_QOS_FLAG_DUMMY_PARENT, 0); // no subscriber-parent policy
    if_qos *a = record(sub_a, 0);
    ASSERT_EQ(init_and_or_insert_subscriber_hash(a, parent), 0u);

    // The address of a local integer stands for a policy handle; what counts here is that the
    // pointer is not null.
    int handle = 0;
    parent->policy_handle = &handle;
    remove_from_subscriber_hash(a, &info, 1);
    EXPECT_EQ(find(svlan_ifh, 0), parent);
    EXPECT_EQ(parent->flags & IF_QOS_FLAG_DUMMY_PARENT, 0);
    // The empty table goes although the record stays, and the pointer must be cleared with it:
    // drop_records() deletes a table whenever this pointer is not null.
    EXPECT_EQ(val(parent->subscriber_hash), nullptr);
}

TEST_F(Bng, AValidSubscriberParentLendsItsShaperRate)
{
    if_qos *parent = record(svlan_ifh, 0);
    int handle = 0;
    parent->policy_handle = &handle;
    // This field makes the difference from a parent that merely holds a policy: with it set, the
    // lookup takes the parent's 7777 instead of the port's 10000 and leaves the placeholder flag
    // clear.
    parent->valid_subscriber_parent = 1;
    parent->depth0_shaper_value = 7777;
    header h = svlan_child();
    subscriber_info info;
    ASSERT_EQ(qos_ea_get_subscriber_info(sub_a, h.b, 0, &info), 0u);
    EXPECT_EQ(info.parent_if_qos, parent);
    EXPECT_EQ(info.ref_bw, 7777u);
    EXPECT_EQ(parent->flags & IF_QOS_FLAG_DUMMY_PARENT, 0);
}

// A parent whose own policy is no subscriber-parent policy gives its lines the main interface's
// reference, whether its policy is in force (a handle) or its record was restored at a restart and
// the replay has not given the download back yet (only the name): the restored record's top rate
// (0 for a policy that shapes nothing) is no reference. A placeholder without either lends its own.
TEST_F(Bng, AParentHoldingAPolicyLendsTheMainReferenceBeforeItsReplay)
{
    // The handle and the name are set separately because a restored record has the name without
    // the handle. Either one is enough to make the lookup use 10000.
    struct {
        const char *what;
        bool handle, name;
        uint32_t ref_bw;
    } const cases[] = {
        {"in force", true, true, 10000},
        {"restored, not yet replayed", false, true, 10000},
        {"a placeholder", false, false, 4444},
    };
    int handle = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if_qos *parent = record(svlan_ifh, 0);
        parent->policy_handle = c.handle ? &handle : nullptr;
        std::snprintf(parent->policy_name, sizeof parent->policy_name, "%s",
                      c.name ? "marker" : "");
        // Records with a name get a rate of 0, so a lookup that wrongly used the parent's own rate
        // would return 0 instead of 10000. The placeholder's 4444 matches no other source.
        parent->depth0_shaper_value = c.name ? 0 : 4444;
        subscriber_info info;
        // The temporary header lives until the end of the full expression, so its bytes stay valid
        // during the call.
        ASSERT_EQ(qos_ea_get_subscriber_info(sub_a, svlan_child().b, 0, &info), 0u);
        EXPECT_EQ(info.parent_if_qos, parent);
        EXPECT_EQ(info.ref_bw, c.ref_bw);
        // The flag is expected in all three cases, since none of these parents is a valid
        // subscriber parent. The flag alone therefore does not say whether the parent's rate may
        // be used.
        EXPECT_NE(parent->flags & IF_QOS_FLAG_DUMMY_PARENT, 0);
        // The next round files a record under the same handle and direction, so this one has to
        // leave the store first.
        drop_records();
    }
}

// The first four fields shape the main interface's record and have no effect when has_main is
// false. The next two are passed to the call, and the last two are the expected return code and
// bandwidth.
struct RefCase {
    bool has_main, placeholder, port_shaper, valid_parent;
    uint32_t require, card_default;
    uint32_t rc, ref_bw;
};

// Shows the order of the sources. A placeholder lends its 1111 and a port shaper its 2222, but
// with require set the shaper counts only on a valid subscriber parent. A main record that is
// neither is an error even without require. With no main record, the card default gives 10000000
// and otherwise the port speed gives 10000.
TEST_F(Bng, ReferenceBandwidthFromTheMainInterface)
{
    const RefCase cases[] = {
        {true, true, false, false, 1, 0, 0, 1111},                       // placeholder: its rate
        {true, false, true, false, 0, 0, 0, 2222},                       // port shaper
        {true, false, true, false, 1, 0, QOS_EA_ERR_NOT_PORT_SHAPER, 0}, // not a sub parent
        {true, false, true, true, 1, 0, 0, 2222},
        {true, false, false, true, 0, 0, QOS_EA_ERR_NOT_PORT_SHAPER, 0}, // other policy
        {false, false, false, false, 0, 1, 0, 10000000},                 // card default
        {false, false, false, false, 0, 0, 0, 10000},                    // port speed
    };
    for (const RefCase &c : cases) {
        if_qos *m = nullptr;
        if (c.has_main) {
            m = record(main_ifh, 0);
            // Both rates are set on every main record, so the result shows which of them was used:
            // 1111 for the placeholder, 2222 for the port shaper.
            m->depth0_shaper_value = 1111;
            m->flags = c.placeholder ? IF_QOS_FLAG_DUMMY_PARENT : 0;
            m->port_shaper = c.port_shaper;
            m->port_shaper_rate = 2222;
            m->valid_subscriber_parent = c.valid_parent;
        }
        // The structure starts zeroed, so the failing rows can check that neither a bandwidth nor
        // a parent is left behind.
        subscriber_info info{};
        info.ifh = sub_a, info.grandparent_ifh = main_ifh;
        EXPECT_EQ(get_refbw_for_svlan(&info, c.require, c.card_default), c.rc);
        EXPECT_EQ(info.ref_bw, c.ref_bw);
        // In the rows without a main record m is null, so a successful call is expected to report
        // no parent either.
        EXPECT_EQ(info.parent_if_qos, c.rc == 0 ? m : nullptr);
        if (m != nullptr) {
            // The order matters: the record leaves the store, then the fixture's list, and is
            // freed last. If it stayed in the list, drop_records() would use it again after the
            // free.
            qos_util_remove_if_qos(m);
            forget(m);
            std::free(m);
        }
    }
    EXPECT_EQ(get_refbw_for_svlan(nullptr, 0, 0), QOS_EA_ERR_INVALID);
}

// A placeholder parent made again by the restart's restore holds the card's default speed: a
// line's replay gives it its port's again (the main interface's port shaper when there is one).
// A parent with a policy of its own is left as it is.
TEST_F(Bng, AReplayedLineRenewsItsPlaceholderParentsReference)
{
    struct row {
        const char *name;
        bool own_policy, port_shaper;
        uint32_t want;
    };
    int handle = 0;
    for (const row &r :
         {row{"port speed", false, false, 10000}, row{"port shaper", false, true, 2222},
          row{"own policy", true, false, 10000000}}) {
        SCOPED_TRACE(r.name);
        if_qos *ph = record(svlan_ifh, 1);
        ph->flags = IF_QOS_FLAG_DUMMY_PARENT;
        ph->depth0_shaper_value = 10000000; // the card's default
        ph->policy_handle = r.own_policy ? &handle : nullptr;
        // Without a main record the renewal falls back to the port speed, 10000. With one it takes
        // the shaper's 2222. Both differ from the 10000000 that the parent starts with.
        if (r.port_shaper) {
            if_qos *m = record(main_ifh, 1);
            m->port_shaper = 1;
            m->port_shaper_rate = 2222;
        }
        subscriber_info info{};
        // The information is filled by hand instead of by a lookup, so the direction has to match
        // the records filed above with direction 1; otherwise the main interface's port shaper
        // would not be found.
        info.ifh = sub_a, info.dir = 1, info.grandparent_ifh = main_ifh,
        info.parent_ifh = svlan_ifh;
        info.parent_if_qos = ph;
        info.ref_bw = ph->depth0_shaper_value;
        EXPECT_EQ(qos_ea_renew_placeholder_reference(&info), 0u);
        EXPECT_EQ(info.ref_bw, r.want);
        // The new reference must reach the stored parent as well as info, because later
        // subscribers read it from the parent. In the row with a policy of its own both keep
        // 10000000.
        EXPECT_EQ(val(ph->depth0_shaper_value), r.want);
        EXPECT_EQ(info.parent_if_qos, ph);
        drop_records();
    }
}

// A line on a bundle hangs from one placeholder for all its members, which holds the reference of
// the member it served last: a member record of the line takes its own member port's shaper, else
// speed. The line's own record, and a member record under a parent with a policy, take the
// subscriber's reference.
TEST_F(Bng, ALinesMemberRecordUnderAPlaceholderTakesItsOwnPortsReference)
{
    struct row {
        const char *name;
        // A value other than 0 makes the record a member record; 0 makes it the line's own record,
        // which keeps the subscriber's reference even under a placeholder.
        uint32_t ul_ifh;
        bool placeholder;
        uint32_t shaper_kbps, want;
    };
    qos_util_set_port_kbps(1, 0, 6, 0, 10000000, 1);
    for (const row &r : {row{"member, port speed", 0x1080, true, 0, 10000000},
                         row{"member, port shaper", 0x1080, true, 900, 900},
                         row{"member, parent with a policy", 0x1080, false, 900, 4000},
                         row{"the line's own record", 0, true, 900, 4000}}) {
        SCOPED_TRACE(r.name);
        // The shaper is kept per port and not in a record, so it is set anew in each round. The
        // first row's 0 means no shaper, which leaves the port speed of 10000000 as the answer.
        qos_util_set_port_shaper(1, 0, 6, 0, r.shaper_kbps, 1);
        if_qos parent{};
        parent.flags = r.placeholder ? IF_QOS_FLAG_DUMMY_PARENT : 0;
        parent.depth0_shaper_value = 4000; // the member served last
        if_qos rec{};
        rec.ifh = sub_a, rec.ul_ifh = r.ul_ifh, rec.dir = 1, rec.bndl = 1;
        // The port word holds the subslot from bit 16, the sub-instance from bit 8 and the port in
        // the low bits. This value is subslot 1, sub-instance 0, port 6, the port whose speed and
        // shaper are set above.
        rec.port = (1u << 16) | 6u;
        subscriber_info info{};
        info.parent_if_qos = &parent;
        info.ref_bw = 4000;
        EXPECT_EQ(qos_ea_subscriber_record_ref_kbps(&rec, info), r.want);
    }
    subscriber_info none{};
    none.ref_bw = 4000;
    EXPECT_EQ(qos_ea_subscriber_record_ref_kbps(nullptr, none), 4000u);
}

TEST_F(Bng, AFailedPlatformQueryIsReportedAndLeavesNoGarbage)
{
    header h = svlan_child();
    subscriber_info info;
    // Filling the structure with a pattern shows that the failing call clears the fields itself; a
    // field it left alone would read 0xa5a5a5a5 and not 0.
    std::memset(&info, 0xa5, sizeof(info));
    plat::fault_set("tsr_pmlib_ifh_get_subscriber_info", plat::fault_mode::once);
    EXPECT_EQ(qos_ea_get_subscriber_info(sub_a, h.b, 0, &info), QOS_EA_ERR_PRP_3PARAM);
    EXPECT_EQ(info.ifh, uint32_t(sub_a));
    EXPECT_EQ(info.grandparent_ifh, 0u);
    EXPECT_EQ(info.parent_ifh, 0u);
    EXPECT_EQ(info.parent_if_qos, nullptr);
    EXPECT_EQ(qos_ea_get_subscriber_info(sub_a, h.b, 0, nullptr), QOS_EA_ERR_INVALID);
}

// Here the values come from the subscriber's record, not from the card. The header still supplies
// the reported parent handle, svlan_ifh, while the parent record and its rate of 3000 come from
// the main interface.
TEST_F(Bng, SubscriberInformationFromAnExistingRecord)
{
    if_qos *main_rec = record(main_ifh, 0);
    main_rec->flags = IF_QOS_FLAG_DUMMY_PARENT;
    main_rec->depth0_shaper_value = 3000;
    if_qos *a = record(sub_a, 0);
    // The port word is 0x10309 and must come apart as subslot 1, sub-instance 3 and port 9. The
    // chip number is reported as the np index.
    a->chip = 2, a->port = (1u << 16) | (3u << 8) | 9u, a->parent_ifh = main_ifh;
    a->uidb_index = 12;
    header h; // parent type not 25: the main interface decides
    h.u32(INIT_HDR_PARENT_IFH, svlan_ifh);
    subscriber_info info;
    ASSERT_EQ(qos_ea_get_subscriber_info_by_ifqos(a, h.b, &info), 0u);
    EXPECT_EQ(info.np_index, 2u);
    EXPECT_EQ(info.subslot, 1u);
    EXPECT_EQ(info.sub_instance, 3u);
    EXPECT_EQ(info.port, 9u);
    EXPECT_EQ(info.parent_ifh, uint32_t(svlan_ifh));
    EXPECT_EQ(info.ref_bw, 3000u);
    EXPECT_EQ(info.parent_if_qos, main_rec);
}

struct ParamCase {
    size_t off;
    uint32_t value;
    uint8_t bit;
};

TEST_F(Bng, ChangeBitsMarkEachValueThatDiffers)
{
    header base;
    // The overhead is signed but stored in an unsigned 16-bit field: -10 is written as 0xfff6 and
    // must be read back as -10, not 65526.
    base.u16(INIT_HDR_L2_OVERHEAD, static_cast<uint16_t>(-10))
        .u16(INIT_HDR_BNG_FLAGS, 1)
        .u32(INIT_HDR_IGMP_BW, 500)
        .u32(INIT_HDR_MIN_SHAPE_BW, 64);
    if_qos *q = record(0x900, 0);
    std::memcpy(q->init_data, base.b, INIT_HDR_BYTES);

    bng_params p;
    get_bng_params(q, base.b, &p);
    EXPECT_EQ(p.valid, 1u);
    EXPECT_EQ(p.chgd, 0u);
    EXPECT_EQ(p.l2_overhead, -10);
    EXPECT_EQ(p.old_l2_overhead, -10);
    EXPECT_EQ(p.atm_cell_tax, 1u);
    EXPECT_EQ(p.igmp_bw_usage.unit, QOS_RATE_UNIT_KBPS);
    EXPECT_EQ(p.min_shape_bw.unit, QOS_RATE_UNIT_KBPS);
    EXPECT_EQ(p.old_igmp_bw_usage.unit, 0u);

    // Each row changes one field of the base header. Flags going from 1 to 0 drop bit 0 and report
    // the cell tax; going from 1 to 3 keeps bit 0 and adds bit 1, so only the overhead offset is
    // reported.
    const ParamCase cases[] = {
        {INIT_HDR_L2_OVERHEAD, 20, BNG_L2_OVERHEAD_CHGD},
        {INIT_HDR_BNG_FLAGS, 0, BNG_ATM_CELL_TAX_CHGD},
        {INIT_HDR_BNG_FLAGS, 3, BNG_L2_OVHD_OFFSET_CHGD},
        {INIT_HDR_IGMP_BW, 501, BNG_IGMP_BW_USAGE_CHGD},
        {INIT_HDR_IGMP_BW, 0x80000000u | 500, 0}, // bit 31 is not part of the value
        {INIT_HDR_MIN_SHAPE_BW, 65, BNG_MIN_SHAPE_BW_CHGD},
    };
    for (const ParamCase &c : cases) {
        header n = base;
        // These two fields are 16 bits wide; a 32-bit write would also overwrite the two bytes
        // that follow.
        if (c.off == INIT_HDR_L2_OVERHEAD || c.off == INIT_HDR_BNG_FLAGS)
            n.u16(c.off, static_cast<uint16_t>(c.value));
        else
            n.u32(c.off, c.value);
        get_bng_params(q, n.b, &p);
        EXPECT_EQ(p.chgd, c.bit) << "offset " << c.off;

        // Applying the change makes the record read back the new values.
        qos_ea_apply_bng_params_change(q, &p);
        bng_params after;
        get_bng_params(q, n.b, &after);
        EXPECT_EQ(after.chgd, 0u) << "offset " << c.off;
        // Applying the change altered the record's stored header, so the base is put back.
        // Otherwise the next row would report this row's change too.
        std::memcpy(q->init_data, base.b, INIT_HDR_BYTES);
    }
    get_bng_params(nullptr, nullptr, &p);
    EXPECT_EQ(p.valid, 1u);
    EXPECT_EQ(p.chgd, 0u);
    get_bng_params(q, nullptr, nullptr); // no out record: nothing happens
}

TEST_F(Bng, UpdateCopiesTheParentsRatesAndReportsTheFirstFailure)
{
    if_qos *parent = record(svlan_ifh, 1);
    parent->depth0_shaper_value = 4000;
    parent->ancp_bw_configured = 300, parent->ancp_bw_programed = 200;
    if_qos *a = record(sub_a, 1), *b = record(sub_b, 1);
    a->port = b->port = (1u << 16) | 6u;
    qos_util_set_port_shaper(1, 0, 6, 0, 900, 1);
    ASSERT_EQ(init_and_or_insert_subscriber_hash(a, parent), 0u);
    ASSERT_EQ(init_and_or_insert_subscriber_hash(b, parent), 0u);
    // The ghost gets an entry in the parent's table but is not filed in the store, so the update
    // meets a subscriber that it cannot look up and must still return 0.
    if_qos ghost{};
    ghost.ifh = 0x5ff; // a subscriber whose record is gone is skipped
    ASSERT_EQ(init_and_or_insert_subscriber_hash(&ghost, parent), 0u);

    ASSERT_EQ(qos_ea_update_subscribers(parent, 0), 0u);
    for (if_qos *s : {a, b}) {
        // The 900 comes from the port's shaper, the other rates from the parent. The parent's
        // configured 300 and programed 200 differ, so a mix-up of the two would be noticed.
        EXPECT_EQ(val(s->port_shaper_rate), 900u);
        EXPECT_EQ(val(s->intf_kbps_configured), 4000u);
        EXPECT_EQ(val(s->intf_kbps_programed), 4000u);
        EXPECT_EQ(val(s->ancp_bw_configured), 300u);
        EXPECT_EQ(val(s->ancp_bw_programed), 200u);
        EXPECT_NE(val(s->recid), 0u); // checkpointed
    }

    // A failing checkpoint of the first subscriber is reported although later ones succeed.
    parent->depth0_shaper_value = 5000;
    // The fault hits one save, the first of the walk. Both subscribers must still get 5000, so the
    // walk goes on after a failure and returns its code at the end.
    plat::fault_set("chkpt_save", plat::fault_mode::once);
    EXPECT_NE(qos_ea_update_subscribers(parent, 0), 0u);
    EXPECT_EQ(val(a->intf_kbps_configured), 5000u);
    EXPECT_EQ(val(b->intf_kbps_configured), 5000u);
    EXPECT_EQ(qos_ea_update_subscribers(nullptr, 0), QOS_EA_ERR_INVALID);
}

TEST_F(Bng, SetPolicyCopiesTheNameBoundedAndTheHeader)
{
    if_qos *q = record(0x901, 0);
    std::string longname(80, 'p');
    header h;
    h.u32(INIT_HDR_QOS_BW, 12345);
    int handle = 0;
    qos_ea_set_if_qos_policy(q, &handle, longname.c_str(), h.b, 1);
    EXPECT_EQ(val(q->policy_handle), &handle);
    // Of the 80 characters 64 are kept, and a terminator must follow them, since the comparison
    // reads the field as a C string.
    EXPECT_EQ(std::string(q->policy_name), std::string(64, 'p'));
    EXPECT_EQ(std::memcmp(q->init_data, h.b, INIT_HDR_BYTES), 0);
    char radius[65] = {};
    q->radius_policy_name = radius;
    qos_ea_set_if_qos_policy(q, &handle, "attr", h.b, 0);
    EXPECT_STREQ(radius, "attr");
    // The record lives until TearDown but the buffer is local to this test, so the pointer is
    // taken back before the buffer goes out of scope.
    q->radius_policy_name = nullptr;
}

TEST_F(Bng, RatelessChecksumTextKeepsEveryDigit)
{
    // Words that the overlapping rendering would collapse: only the last word's trailing
    // digits differ after each earlier print is cut short.
    const uint32_t a[4] = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321};
    const uint32_t b[4] = {0x12345679, 0x9abcdef0, 0x0fedcba9, 0x87654321};
    const uint32_t c[4] = {0x1, 0x2, 0x3, 0x4};
    std::set<std::string> names;
    for (const uint32_t *w : {a, b, c}) {
        char text[65];
        // The fill leaves no zero byte in the buffer, so a length of 32, eight digits for each of
        // four words, requires the conversion to write its own terminator.
        std::memset(text, 'x', sizeof(text));
        qos_ea_convert_rateless_chk_sum_to_str(reinterpret_cast<const uint8_t *>(w), text);
        EXPECT_EQ(std::strlen(text), 32u);
        names.insert(text);
    }
    EXPECT_EQ(names.size(), 3u);
    // Leading zeros are kept and the input is read as whole host-order words: the word 1 gives
    // 00000001, whatever the order of its bytes in memory.
    EXPECT_EQ(names.count("00000001000000020000000300000004"), 1u);
}

} // namespace

namespace
{

TEST_F(Bng, EachErrorPathWritesATraceRecordOfItsOwn)
{
    header h = svlan_child();
    subscriber_info info{};
    info.ifh = sub_a, info.grandparent_ifh = main_ifh;
    // Without this record the second call below would fall back to the port speed and succeed. Its
    // direction 0 matches the zeroed info.dir.
    record(main_ifh, 0); // a main interface without a port shaper
    const std::function<void()> failures[] = {
        [] { get_refbw_for_svlan(nullptr, 0, 0); },
        [&] { get_refbw_for_svlan(&info, 0, 0); },
        [&] { qos_ea_get_subscriber_info(sub_a, h.b, 0, nullptr); },
        [&] {
            plat::fault_set("tsr_pmlib_ifh_get_subscriber_info", plat::fault_mode::once);
            qos_ea_get_subscriber_info(sub_b, h.b, 1, &info);
        },
        [] { remove_from_subscriber_hash(nullptr, nullptr, 1); },
        [] { get_bng_params(nullptr, nullptr, nullptr); },
    };
    std::set<uint32_t> seen;
    for (const auto &fail : failures) {
        // Clearing first ties the record that is read afterwards to this one call. Two paths that
        // wrote the same value would make the set smaller than the list of failures.
        store_clear_err_trace();
        fail();
        EXPECT_NE(store_last_err_trace(), 0u);
        seen.insert(store_last_err_trace());
    }
    EXPECT_EQ(seen.size(), std::size(failures));
}

} // namespace
