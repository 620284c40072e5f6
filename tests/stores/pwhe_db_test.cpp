// PWHE database: entries, interface records, pin-down members and their bsdb nodes, targets.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/changes/qos_ea_pwhe_shaper.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_log.h"
#include "agent/process/qos_ea_install.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/pwhe_db.h"
#include "common/intf_kind.h"
#include "platform/hal/hal.h"
#include "platform/hal/hal_tm.h"
#include "platform/runtime/runtime.h"
#include "tests/stores/bsdb_test_card.h"

namespace
{

constexpr uint32_t PWHE = 0x7000;
constexpr uint32_t SUB = 0x7010;
constexpr uint32_t MBR_A = 0x10;
constexpr uint32_t MBR_B = 0x11;

// Each test starts with one entry, db_, for PWHE in direction 1, and with two member interfaces on
// ports 4 and 5. A test makes if_qos records with record(), enters an interface into db_ with
// interface_bits(), and passes the bitlist it gets back to the pin-down inserts and removals of
// that same interface.
class PwheDb : public RelationCard
{
  protected:
    void SetUp() override
    {
        RelationCard::SetUp();
        // The agent's operations tables, as start-up installs them.
        qos_ea_process_install_ops();
        ASSERT_EQ(qos_util_api_init(), 0u);
        ASSERT_EQ(qos_ea_pwhe_init(), QOS_EA_OK);
        add_interface(MBR_A, TSR_PM_MAPPED_IFT_MAIN, 1, 4);
        add_interface(MBR_B, TSR_PM_MAPPED_IFT_MAIN, 1, 5);
        ASSERT_EQ(qos_ea_pwhe_db_new(8, PWHE, 1, 100, &db_), QOS_EA_OK);
    }
    void TearDown() override
    {
        // The entries go while the records still exist, because lookups through an entry hand out
        // the very record pointers the tests passed in.
        qos_ea_pwhe_db_destroy();
        for (if_qos *r : records_) {
            // A record leaves the store before its memory is freed, or the store would keep a
            // dangling pointer.
            qos_util_remove_if_qos(r);
            free(r);
        }
        RelationCard::TearDown();
    }
    // A record of the store: the main interface (parent 0) or a sub-interface.
    if_qos *record(uint32_t ifh, uint32_t ul_ifh, uint32_t parent, bool queuing, uint16_t ul_id)
    {
        auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        r->ifh = ifh;
        r->ul_ifh = ul_ifh;
        r->dir = 1;
        r->parent_ifh = parent;
        // This flag separates the two kinds of sub-interface: num_q_subs counts those that have
        // it, num_nq_subs those that don't.
        r->intf_flags = queuing ? IF_QOS_INTF_OUTPUT_STATS : 0;
        r->ul_id = ul_id;
        r->pwhe_ifh = PWHE;
        // Listed before the insert is checked, so TearDown frees the record even when the store
        // refuses it.
        records_.push_back(r);
        EXPECT_EQ(qos_util_insert_if_qos(r), QOS_EA_OK);
        return r;
    }
    bsdb *port(uint32_t ifh, uint32_t ep_port)
    {
        bsdb *p = nullptr;
        // ASSERT macros need a void function, so a failure here is only recorded and the caller
        // gets whatever p then holds, null if nothing was written.
        EXPECT_EQ(bsdb_new(BSDB_KIND_PORT_MAIN, ifh, 0, 1, 1, 0, ep_port, 0, 0, 0, &p), 0u);
        return p;
    }
    // Call this once per interface and keep the result: only the first insert of a handle hands
    // out its bitlist, and a repeated one succeeds but leaves bl null.
    bitlist *interface_bits(if_qos *ifq)
    {
        bitlist *bl = nullptr;
        EXPECT_EQ(qos_ea_insert_pwhe_ifqos_hash(ifq->ifh, db_, ifq, &bl), QOS_EA_OK);
        return bl;
    }
    pwhe_db_t *db_ = nullptr;
    std::vector<if_qos *> records_;
};

TEST_F(PwheDb, EntriesAreKeyedByInterfaceAndDirection)
{
    pwhe_db_t *other = nullptr;
    // 17 reports that the entry exists already, yet the call still hands it out. The fourth
    // argument is not part of the key: 5 instead of 100 makes no new entry.
    EXPECT_EQ(qos_ea_pwhe_db_new(8, PWHE, 1, 5, &other), 17u);
    EXPECT_EQ(other, db_);
    // The same interface gets a separate entry in direction 0. The value 8191 is still accepted,
    // while 8192 is refused below.
    EXPECT_EQ(qos_ea_pwhe_db_new(8, PWHE, 0, 8191, &other), QOS_EA_OK);
    EXPECT_NE(other, db_);
    pwhe_db_t *none = nullptr;
    // A new handle is used so that the refusal can only come from the value 8192 and not from an
    // entry already there.
    EXPECT_EQ(qos_ea_pwhe_db_new(8, PWHE + 1, 0, 8192, &none), QOS_EA_ERR_INVALID);
    EXPECT_EQ(none, nullptr);
    // One entry from SetUp and one for direction 0; neither the 17 nor the refusal added another.
    EXPECT_EQ(hash_num_entries(qos_pwhe_db), 2u);

    // A sub-interface's record leads to its parent's entry.
    if_qos *sub = record(SUB, 0, PWHE, false, 0);
    sub->intf_type = PWHE_IFTYPE_SUBIF;
    pwhe_db_t *found = nullptr;
    ASSERT_EQ(qos_ea_pwhe_db_search(SUB, 1, &found), QOS_EA_OK);
    EXPECT_EQ(found, db_);
    // Finding nothing is not an error: the result is OK and found, which still held db_, is set to
    // null. Callers must test the pointer and not the return code.
    ASSERT_EQ(qos_ea_pwhe_db_search(0x9999, 1, &found), QOS_EA_OK);
    EXPECT_EQ(found, nullptr);

    EXPECT_EQ(qos_ea_pwhe_db_del(other), QOS_EA_OK);
    EXPECT_FALSE(qos_ea_pwhe_db_is_empty());
}

TEST_F(PwheDb, InterfaceRecordsCountOnlySubInterfaceUses)
{
    // Slot 128 lies just past the valid range of 0 to 127, so these interface records name no
    // member slot.
    if_qos *main_if = record(PWHE, 0, 0, true, 128);
    if_qos *q_sub = record(SUB, 0, PWHE, true, 128);
    if_qos *nq_sub = record(SUB + 1, 0, PWHE, false, 128);
    bitlist *bl = interface_bits(main_if);
    ASSERT_NE(bl, nullptr);
    interface_bits(q_sub);
    interface_bits(nq_sub);
    // The main interface has the queuing flag too, but only q_sub is counted here; nq_sub goes to
    // the other counter.
    EXPECT_EQ(val(db_->num_q_subs), 1u);
    EXPECT_EQ(val(db_->num_nq_subs), 1u);

    // A second record of the same interface hands out nothing and counts nothing.
    bitlist *again = nullptr;
    EXPECT_EQ(qos_ea_insert_pwhe_ifqos_hash(SUB, db_, q_sub, &again), QOS_EA_OK);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(val(db_->num_q_subs), 1u);

    uint32_t *ifhs = nullptr;
    ASSERT_EQ(qos_ea_pwhe_getall_ifh(db_, &ifhs), QOS_EA_OK);
    // Element 0 holds the count and the handles follow it: PWHE, SUB and SUB + 1 make 3. The
    // caller owns the array.
    EXPECT_EQ(ifhs[0], 3u);
    free(ifhs);

    EXPECT_EQ(qos_ea_remove_pwhe_ifqos_hash(q_sub, db_), QOS_EA_OK);
    EXPECT_EQ(qos_ea_remove_pwhe_ifqos_hash(q_sub, db_), QOS_EA_OK); // saturates at 0
    EXPECT_EQ(val(db_->num_q_subs), 0u);
    // 9 is neither of the two answers, so the 1 expected below proves that the call wrote its
    // result.
    uint32_t skip = 9;
    EXPECT_EQ(qos_ea_pwhe_skip_coexist_subint(db_, SUB + 1, &skip), QOS_EA_OK);
    EXPECT_EQ(skip, 1u);
    EXPECT_EQ(qos_ea_pwhe_skip_coexist_subint(db_, SUB, &skip), QOS_EA_OK);
    EXPECT_EQ(skip, 0u);
}

TEST_F(PwheDb, MembersLiveFromTheirFirstUserToTheirLast)
{
    bsdb *p = port(MBR_A, 4);
    if_qos *main_if = record(PWHE, 0, 0, true, 128);
    if_qos *sub = record(SUB, 0, PWHE, true, 128);
    bitlist *main_bits = interface_bits(main_if);
    bitlist *sub_bits = interface_bits(sub);
    // Starts at a number that is not the expected slot, so the 0 must come from the call.
    uint16_t slot = 99;
    ASSERT_EQ(qos_ea_pwhe_alloc_pindown_id(db_, MBR_A, &slot), QOS_EA_OK);
    ASSERT_EQ(slot, 0u);
    // Both member records carry the slot in ul_id, and the insert uses that number as the index
    // into pin_down_mbrs.
    if_qos *main_mbr = record(PWHE, MBR_A, 0, true, slot);
    if_qos *sub_mbr = record(SUB, MBR_A, PWHE, true, slot);

    // Three inserts make two users: ref_count goes 1, 1, 2, because the main interface's second
    // insert must change nothing.
    ASSERT_EQ(qos_ea_insert_pwhe_pindown(main_mbr, 1, 3, 0, db_, p, main_bits), QOS_EA_OK);
    ASSERT_EQ(qos_ea_insert_pwhe_pindown(main_mbr, 1, 3, 0, db_, p, main_bits), QOS_EA_OK);
    ASSERT_EQ(qos_ea_insert_pwhe_pindown(sub_mbr, 1, 3, 0, db_, p, sub_bits), QOS_EA_OK);
    pin_down_mbr *m = db_->pin_down_mbrs[0];
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(val(m->ref_count), 2u) << "a second use by the same interface is not a new user";
    EXPECT_EQ(val(m->num_q_subs), 1u) << "the main interface's own use is never counted";
    EXPECT_EQ(val(m->num_nq_subs), 0u);
    // Both users belong to PWHE, so the port's tree gets a single node, which lists MBR_A once
    // however many interfaces use it.
    ASSERT_EQ(avl2_count(&p->pwhe_ctx_tree), 1u);
    auto *node = static_cast<pwhe_bsdb_ctx *>(avl2_get_first(&p->pwhe_ctx_tree));
    EXPECT_EQ(node->num_mbrs, 1u);
    EXPECT_EQ(node->mbr_ifh[0], MBR_A);

    // The member's slot is found again; the lowest empty slot for a new member is 1.
    ASSERT_EQ(qos_ea_pwhe_alloc_pindown_id(db_, MBR_A, &slot), QOS_EA_OK);
    EXPECT_EQ(slot, 0u);
    ASSERT_EQ(qos_ea_pwhe_alloc_pindown_id(db_, MBR_B, &slot), QOS_EA_OK);
    EXPECT_EQ(slot, 1u);

    pwhe_mbr_list *list = nullptr;
    ASSERT_EQ(qos_ea_pwhe_getall_pindown_mbrs(db_, PWHE, SUB, 1, &list), QOS_EA_OK);
    ASSERT_EQ(list->count, 1u);
    EXPECT_EQ(list->mbrs[0], m);
    // The list carries the interface's own record, not the member record sub_mbr.
    EXPECT_EQ(list->if_qos, sub);
    // Only the list is the caller's to free; the members in it still belong to the entry, and m is
    // read again below.
    free(list);

    // The sub-interface leaves first, so the member drops from two users to one and must survive.
    // The second argument is 1 here, where the use was counted in num_q_subs, and 0 for the main
    // interface, whose use was not.
    ASSERT_EQ(
        qos_ea_remove_pwhe_pindown(MBR_A, 1, 1, MBR_A, BSDB_KIND_PORT_MAIN, 1, sub_bits, 0, db_),
        QOS_EA_OK);
    EXPECT_EQ(val(m->ref_count), 1u);
    EXPECT_EQ(val(m->num_q_subs), 0u);
    ASSERT_EQ(
        qos_ea_remove_pwhe_pindown(MBR_A, 0, 1, MBR_A, BSDB_KIND_PORT_MAIN, 1, main_bits, 0, db_),
        QOS_EA_OK);
    // The slot is read through db_, since m points to freed memory from here on.
    EXPECT_EQ(db_->pin_down_mbrs[0], nullptr) << "the last user frees the member";
    bsdb *gone = nullptr;
    // The bsdb is looked up by its key because p is no longer valid: the last member took its node
    // along, and the empty bsdb followed. That is also why this test does not clear the port's
    // tree at the end.
    ASSERT_EQ(bsdb_search(BSDB_KIND_PORT_MAIN, MBR_A, 1, &gone, 0), 0u);
    EXPECT_EQ(gone, nullptr) << "a bsdb left with nothing is deleted";
}

TEST_F(PwheDb, SlotLimitsAreKept)
{
    // All 128 slots taken: a new member gets 12 and slot 128.
    for (uint32_t i = 0; i < PWHE_MAX_PINDOWN; i++) {
        // The slots are filled by hand, without users or bsdb nodes, so each ref_count is 0. The
        // entry owns the members from here on and the test frees none of them.
        db_->pin_down_mbrs[i] = static_cast<pin_down_mbr *>(calloc(1, sizeof(pin_down_mbr)));
        db_->pin_down_mbrs[i]->pindown_mbr_ifh = 0x100 + i;
    }
    uint16_t slot = 0;
    EXPECT_EQ(qos_ea_pwhe_alloc_pindown_id(db_, 0x99, &slot), 12u);
    EXPECT_EQ(slot, 128u);
    // A full table must still find a member it holds: the handle 0x100 + 77 sits in slot 77, so no
    // empty slot is needed.
    EXPECT_EQ(qos_ea_pwhe_alloc_pindown_id(db_, 0x100 + 77, &slot), QOS_EA_OK);
    EXPECT_EQ(slot, 77u);

    // A slot taken by another member, or out of range, refuses the use.
    bsdb *p = port(MBR_A, 4);
    if_qos *main_if = record(PWHE, 0, 0, false, 128);
    bitlist *bits = interface_bits(main_if);
    // Slot 5 already belongs to handle 0x105, while this record is for MBR_A.
    if_qos *clash = record(PWHE, MBR_A, 0, false, 5);
    EXPECT_EQ(qos_ea_insert_pwhe_pindown(clash, 1, 3, 0, db_, p, bits), QOS_EA_ERR_INVALID);
    // 128 is one past the last index, so the insert has to refuse it before it touches
    // pin_down_mbrs.
    clash->ul_id = 128;
    EXPECT_EQ(qos_ea_insert_pwhe_pindown(clash, 1, 3, 0, db_, p, bits), QOS_EA_ERR_INVALID);
    // A refused insert must not leave a user behind on the member that holds the slot.
    EXPECT_EQ(val(db_->pin_down_mbrs[5]->ref_count), 0u);
}

TEST_F(PwheDb, ABsdbNodeHoldsAtMostSixtyFourMembers)
{
    bsdb *p = port(MBR_A, 4);
    for (uint32_t i = 0; i < PWHE_BSDB_CTX_MAX_MBRS; i++)
        ASSERT_EQ(qos_ea_insert_bsdb_avl(p, PWHE, 0x100 + i), QOS_EA_OK);
    // The node is full with the handles from 0x100 to 0x13f, and this would be the 65th.
    EXPECT_EQ(qos_ea_insert_bsdb_avl(p, PWHE, 0x999), QOS_EA_ERR_INVALID);
    // Being full matters only for a new member; one already listed is accepted without being added
    // again.
    EXPECT_EQ(qos_ea_insert_bsdb_avl(p, PWHE, 0x100), QOS_EA_OK) << "a member already there";
    auto *node = static_cast<pwhe_bsdb_ctx *>(avl2_get_first(&p->pwhe_ctx_tree));
    EXPECT_EQ(node->num_mbrs, PWHE_BSDB_CTX_MAX_MBRS);

    // Deleting a member that is not listed succeeds and changes nothing.
    EXPECT_EQ(qos_ea_delete_bsdb_avl(p, PWHE, 0x999), QOS_EA_OK);
    EXPECT_EQ(node->num_mbrs, PWHE_BSDB_CTX_MAX_MBRS);
    EXPECT_EQ(qos_ea_delete_bsdb_avl(p, PWHE, 0x100), QOS_EA_OK);
    EXPECT_EQ(node->num_mbrs, PWHE_BSDB_CTX_MAX_MBRS - 1);
    // The list has no gaps: once 0x100 leaves index 0, 0x101 moves there from index 1 and the
    // other 62 follow.
    EXPECT_EQ(node->mbr_ifh[0], 0x101u) << "later members move down";

    uint32_t *ifhs = nullptr, *pwhe = nullptr, n = 0, np = 0;
    ASSERT_EQ(bsdb_getall_ifhs(p, &ifhs, &n, &pwhe, &np), 0u);
    ASSERT_EQ(np, 1u);
    // Handles start at index 1 in this array, so an np of 1 means that pwhe[1] is the one to read.
    EXPECT_EQ(pwhe[1], PWHE);
    free(ifhs);
    free(pwhe);
    // The node was filled directly and not through a pin-down member of db_, so the test clears
    // the tree itself.
    qos_ea_bsdb_avl_free_all(p);
}

TEST_F(PwheDb, DeletingAnEntryFreesItsMembersAndRecords)
{
    bsdb *p = port(MBR_A, 4);
    if_qos *main_if = record(PWHE, 0, 0, false, 128);
    bitlist *bits = interface_bits(main_if);
    if_qos *mbr = record(PWHE, MBR_A, 0, false, 0);
    ASSERT_EQ(qos_ea_insert_pwhe_pindown(mbr, 1, 3, 0, db_, p, bits), QOS_EA_OK);
    // Under the sanitizer a member left behind shows as a leak.
    EXPECT_EQ(qos_ea_pwhe_db_del(db_), QOS_EA_OK);
    EXPECT_TRUE(qos_ea_pwhe_db_is_empty());
    qos_ea_bsdb_avl_free_all(p);
}

TEST_F(PwheDb, TargetListsTheMembersOfTheInterface)
{
    bsdb *pa = port(MBR_A, 4), *pb = port(MBR_B, 5);
    if_qos *main_if = record(PWHE, 0, 0, false, 128);
    main_if->pwhe_uidb_index = 0x33;
    bitlist *bits = interface_bits(main_if);
    if_qos *ma = record(PWHE, MBR_A, 0, false, 0);
    if_qos *mb = record(PWHE, MBR_B, 0, false, 1);
    ma->chip = 1;
    // The member's type and bundle handle in the target come from this call's second and fourth
    // arguments, while mbr_np comes from the record's chip. The second member therefore passes
    // other values, 3 and 0x2000, to tell the fields apart.
    ASSERT_EQ(qos_ea_insert_pwhe_pindown(ma, 1, 3, 0, db_, pa, bits), QOS_EA_OK);
    ASSERT_EQ(qos_ea_insert_pwhe_pindown(mb, 3, 3, 0x2000, db_, pb, bits), QOS_EA_OK);
    add_interface(PWHE, 14, 1, 6, {{"kbps", 40000000}});

    qos_ea_caps_tgt_info *tgt = nullptr;
    // A second handle of 0 asks for the interface itself; a sub-interface would be named there, as
    // SUB is below.
    ASSERT_EQ(qos_ea_create_target_info(PWHE, 0, 1, db_, &tgt, 0x5, nullptr), QOS_EA_OK);
    EXPECT_EQ(tgt->intf_type, 8u);
    EXPECT_EQ(tgt->ifh, PWHE);
    EXPECT_EQ(tgt->if_qos, main_if);
    EXPECT_EQ(tgt->uidb_index, 0x33u);
    EXPECT_EQ(tgt->walk_flags, 0x5u);
    ASSERT_EQ(tgt->mbr_count, 2u);
    // Members appear in slot order, so MBR_A from slot 0 comes before MBR_B from slot 1.
    EXPECT_EQ(tgt->member_info[0].mbr_ifh, MBR_A);
    EXPECT_EQ(tgt->member_info[0].mbr_if_qos, ma);
    EXPECT_EQ(tgt->member_info[0].mbr_np, 1u);
    EXPECT_EQ(tgt->member_info[1].mbr_type, 3u);
    EXPECT_EQ(tgt->member_info[1].bundle_ifh, 0x2000u);
    qos_ea_free_target_info(tgt);

    // An interface without a record of its own has no target.
    EXPECT_EQ(qos_ea_create_target_info(PWHE, SUB, 1, db_, &tgt, 0, nullptr), QOS_EA_ERR_INVALID);
    // tgt still held the target freed above, so a failing call has to set it to null or a caller
    // could free it twice.
    EXPECT_EQ(tgt, nullptr);
    qos_ea_bsdb_avl_free_all(pa);
    qos_ea_bsdb_avl_free_all(pb);
}

TEST_F(PwheDb, PlaceholderMemberRecordIsMadeOnce)
{
    if_qos *main_if = record(PWHE, 0, 0, false, 128);
    // The name fills the whole array and has no terminator. The copy must cut it to one byte less
    // than the array and end it with a null, hence the length checked below.
    std::memset(main_if->policy_name, 'p', sizeof(main_if->policy_name));
    if_qos *ph = create_dummy_pwhe_member_ifqos(main_if, MBR_A);
    ASSERT_NE(ph, nullptr);
    // TearDown frees this record with the others. The second call below returns the same pointer,
    // which must not be listed again or it would be freed twice.
    records_.push_back(ph);
    EXPECT_EQ(ph->instance_type, IF_QOS_INSTANCE_DUMMY);
    EXPECT_EQ(val(ph->show_err_flag), 0x100000u);
    EXPECT_EQ(std::strlen(ph->policy_name), QOS_POLICY_NAME_SIZE - 1);
    EXPECT_EQ(create_dummy_pwhe_member_ifqos(main_if, MBR_A), ph);
}

// A shaper record restored beside a member record of another policy (table 7 of an earlier run
// of the card, today's table 12) rebuilds no shaper: the member's removal would leave the object
// behind, and the hardware sync takes it off once no table knows it. A dummy, kept for the slot's
// queuing sub-interfaces, does not depend on the member's policy.
TEST_F(PwheDb, AShaperComesBackOnlyBesideAnAggregateShaperMember)
{
    bsdb *pa = port(MBR_A, 4), *pb = port(MBR_B, 5);
    if_qos *main_if = record(PWHE, 0, 0, false, 128);
    bitlist *bits = interface_bits(main_if);
    if_qos *agg = record(PWHE, MBR_A, 0, false, 0);
    agg->pwhe_flags = IF_QOS_PWHE_MEMBER | IF_QOS_PWHE_AGG_SHAPER_MBR;
    if_qos *other = record(PWHE, MBR_B, 0, false, 1);
    other->pwhe_flags = IF_QOS_PWHE_MEMBER;
    ASSERT_EQ(qos_ea_insert_pwhe_pindown(agg, 1, 3, 0, db_, pa, bits), QOS_EA_OK);
    ASSERT_EQ(qos_ea_insert_pwhe_pindown(other, 1, 3, 0, db_, pb, bits), QOS_EA_OK);
    const uint8_t handle[8] = {};
    // One replayed record: the member and slot it names, whether it is a dummy, and whether a
    // shaper must exist afterwards.
    struct restored {
        uint32_t member;
        uint16_t slot;
        uint32_t is_dummy;
        bool kept;
    };
    // The order matters: slot 1 first refuses the plain shaper and is still empty when the dummy
    // arrives. The other way round, the dummy would make the refusal impossible to see.
    const restored cases[] = {{MBR_A, 0, 0, true}, {MBR_B, 1, 0, false}, {MBR_B, 1, 1, true}};
    for (const restored &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "member 0x" << std::hex << c.member << " dummy " << c.is_dummy);
        const uint64_t qos_ifh = 0x1030000330000ull + c.member;
        // Skipping the shaper is not an error, so the replay returns OK in all three cases and
        // only the checks below tell them apart.
        EXPECT_EQ(qos_ea_replay_pwhe_agg_shaper(0, qos_ifh, PWHE, c.member, 1, c.slot, c.is_dummy,
                                                4, 0, 0, handle),
                  QOS_EA_OK);
        EXPECT_EQ(qos_ea_pwhe_pindown_has_agg_shaper(db_->pin_down_mbrs[c.slot]), c.kept);
        pwhe_db_t *found = nullptr;
        pin_down_mbr *found_mbr = nullptr;
        uint16_t ul_id = 0;
        // A failed search and a search that finds no member both count as not there, so the test
        // does not depend on which one the store reports.
        EXPECT_EQ(qos_ea_pwhe_agg_shaper_db_search(qos_ifh, &found, &found_mbr, &ul_id) ==
                          QOS_EA_OK &&
                      found_mbr != nullptr,
                  c.kept);
    }
    qos_ea_bsdb_avl_free_all(pa);
    qos_ea_bsdb_avl_free_all(pb);
}

// A dummy shaper rebuilt at restart from its checkpoint record goes when the member's last
// queuing user leaves; a hardware refusal keeps it for the next try.
TEST_F(PwheDb, ADummyShaperGoesWithTheLastQueuingUser)
{
    agg_shaper_cfg_request req{};
    req.qos_ifh = 0x1030000330033ull;
    req.port = 4;
    req.mode = 1;
    req.dir = 1;
    req.bw_kbps = 10000000;
    agg_shaper_response resp{};
    // The model must hold the shaper before the replay, so that the later removal has something to
    // take off; its handle is passed on as a checkpoint record would bring it.
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_AGG_SHAPER_ADD, &req, &resp), 0u);

    bsdb *p = port(MBR_A, 4);
    if_qos *sub = record(SUB, 0, PWHE, true, 128);
    bitlist *bits = interface_bits(sub);
    if_qos *mbr = record(SUB, MBR_A, PWHE, true, 0);
    ASSERT_EQ(qos_ea_insert_pwhe_pindown(mbr, 1, 3, 0, db_, p, bits), QOS_EA_OK);
    ASSERT_EQ(qos_ea_replay_pwhe_agg_shaper(0, req.qos_ifh, PWHE, MBR_A, 1, 0, 1, 4, 0, 0,
                                            reinterpret_cast<const uint8_t *>(&resp.hal_handle)),
              QOS_EA_OK);
    pin_down_mbr *m = db_->pin_down_mbrs[0];
    ASSERT_TRUE(qos_ea_pwhe_pindown_has_agg_shaper(m));
    pwhe_db_t *found = nullptr;
    pin_down_mbr *found_mbr = nullptr;
    // 9 is not the member's slot, so the 0 below shows that the search filled it in.
    uint16_t ul_id = 9;
    ASSERT_EQ(qos_ea_pwhe_agg_shaper_db_search(req.qos_ifh, &found, &found_mbr, &ul_id), QOS_EA_OK);
    EXPECT_EQ(found, db_);
    EXPECT_EQ(found_mbr, m);
    EXPECT_EQ(ul_id, 0u);

    // The hardware refuses: the shaper stays; the next removal of the use retries it.
    plat::fault_set("tsr_hal_wrapper_engine_op", plat::fault_mode::once);
    EXPECT_NE(qos_ea_remove_pwhe_pindown(MBR_A, 1, 1, MBR_A, BSDB_KIND_PORT_MAIN, 1, bits, 0, db_),
              QOS_EA_OK);
    ASSERT_TRUE(qos_ea_pwhe_pindown_has_agg_shaper(m));
    EXPECT_EQ(qos_ea_remove_pwhe_pindown(MBR_A, 1, 1, MBR_A, BSDB_KIND_PORT_MAIN, 1, bits, 0, db_),
              QOS_EA_OK);
    EXPECT_FALSE(qos_ea_pwhe_pindown_has_agg_shaper(m));
    EXPECT_EQ(hash_num_entries(qos_pwhe_agg_shaper_db), 0u);
    // The model no longer knows the shaper.
    uint32_t removed = 0;
    agg_shaper_remove_request again{};
    again.qos_ifh = req.qos_ifh;
    again.hal_handle = resp.hal_handle;
    EXPECT_NE(tsr_hal_wrapper_engine_op(TSR_HAL_OP_AGG_SHAPER_REMOVE, &again, &removed), 0u);
    qos_ea_bsdb_avl_free_all(p);
}

TEST(PwheKinds, KindTests)
{
    EXPECT_TRUE(qos_ea_is_pwhe_iftype(82));
    EXPECT_TRUE(qos_ea_is_pwhe_iftype(84));
    EXPECT_FALSE(qos_ea_is_pwhe_iftype(25));
    // The pair decides: 25 alone is no PWHE kind, with 82 it is a sub-interface, and with 84 it is
    // not.
    EXPECT_TRUE(qos_ea_is_pwhe_subif_type(82, 25));
    EXPECT_FALSE(qos_ea_is_pwhe_subif_type(84, 25));
    EXPECT_TRUE(qos_ea_is_pwhe_subint_pm_type(16));
    EXPECT_FALSE(qos_ea_is_pwhe_subint_pm_type(15));
}

} // namespace
