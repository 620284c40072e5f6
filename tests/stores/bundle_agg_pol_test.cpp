// Bundle aggregate policers: members, limits, checkpointed member slots, replay at restart, and
// the UBRL table.
#include "tests/core/chkpt_fixture.h"

#include <cstdlib>
#include <vector>

#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_log.h"

namespace
{

using chkpt_test::ChkptFixture;

// BUNDLE, DIR, NP and CLASS make up the key of an entry, while PARENT and TB are values it
// carries.
constexpr uint32_t BUNDLE = 0x5000, PARENT = 0x7000, DIR = 1, CLASS = 4, TB = 0x99;
constexpr uint16_t NP = 1;

class BundleAggPol : public ChkptFixture
{
  protected:
    // Inserts one member of the bundle with stats_id set to ul_ifh + 1, so a stored slot can be
    // checked against its member. A test that expects a refusal passes the code as want; the
    // result is then whatever the call left in e, which starts as null.
    bundle_agg_pol *add(uint32_t ul_ifh, uint32_t class_id = CLASS, qos_rc want = QOS_EA_OK)
    {
        bundle_agg_pol *e = nullptr;
        EXPECT_EQ(qos_util_insert_bundle_agg_pol_hash_tbl(BUNDLE, ul_ifh, PARENT, DIR, NP, class_id,
                                                          TB, ul_ifh + 1, &e),
                  want);
        return e;
    }
    qos_rc remove(uint32_t ul_ifh, uint32_t class_id = CLASS, int *member_freed = nullptr,
                  int *entry_freed = nullptr)
    {
        int m = 0, e = 0;
        return qos_util_delete_bundle_agg_pol_hash_tbl(BUNDLE, ul_ifh, DIR, NP, class_id, 1,
                                                       member_freed ? member_freed : &m,
                                                       entry_freed ? entry_freed : &e);
    }
    static std::vector<uint32_t> members(const bundle_agg_pol *e)
    {
        std::vector<uint32_t> out;
        for (auto *n = e->ul_ifh_list_head; n; n = n->next)
            out.push_back(n->ul_ifh);
        return out;
    }
    // Reads the checkpoint bytes as saved, which is what a restart works from, and not the entry
    // in memory. If the stored record is shorter than the struct, the size check fails and the
    // missing fields stay zero.
    qos_ea_chkpt_bundle_agg_pol_rec record(const bundle_agg_pol *e)
    {
        qos_ea_chkpt_bundle_agg_pol_rec rec{};
        auto bytes = stored(QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER, e->chkpt_recid);
        EXPECT_EQ(bytes.size(), sizeof(rec));
        memcpy(&rec, bytes.data(), std::min(bytes.size(), sizeof(rec)));
        return rec;
    }
    static uint32_t slot_of(const bundle_agg_pol *e, uint32_t ul_ifh)
    {
        for (auto *n = e->ul_ifh_list_head; n; n = n->next)
            if (n->ul_ifh == ul_ifh)
                return n->chkpt_slot;
        // 999 stands for no such member; it can't clash with a real slot, as those run from 0 to
        // 127.
        return 999;
    }
};

TEST_F(BundleAggPol, FirstMemberCreatesEntryAndRecord)
{
    bundle_agg_pol *e = add(0x10);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ref_count, 1u);
    EXPECT_EQ(e->token_bucket, TB);
    EXPECT_EQ(e->bucket_idx, e->bucket_idx & BUNDLE_AGG_POL_HASH_MASK);
    auto rec = record(e);
    EXPECT_EQ(rec.ifh, BUNDLE);
    EXPECT_EQ(rec.np_id, NP);
    EXPECT_EQ(rec.dir, DIR);
    EXPECT_EQ(rec.class_id, CLASS);
    EXPECT_EQ(rec.parent_ifh, PARENT);
    EXPECT_EQ(rec.ref_count, 1u);
    EXPECT_EQ(rec.token_bucket, TB);
    EXPECT_EQ(rec.bucket_idx, e->bucket_idx);
    EXPECT_EQ(rec.slots[0].ul_ifh, 0x10u);
    EXPECT_EQ(rec.slots[0].stats_id, 0x11u);
    EXPECT_EQ(rec.slots[0].valid, 1u);
    EXPECT_EQ(rec.slots[1].valid, 0u);

    bundle_agg_pol *found = nullptr;
    ASSERT_EQ(qos_util_search_bundle_agg_pol_hash_tbl(BUNDLE, DIR, NP, CLASS, &found), QOS_EA_OK);
    EXPECT_EQ(found, e);
    ASSERT_EQ(qos_util_search_bundle_agg_pol_hash_tbl(BUNDLE, DIR, NP, CLASS + 1, &found),
              QOS_EA_OK);
    EXPECT_EQ(found, nullptr);
}

TEST_F(BundleAggPol, MembersAddOnceAndTheLimitIsTestedAfterTheSearch)
{
    bundle_agg_pol *e = add(0x10);
    EXPECT_EQ(add(0x10), e);
    EXPECT_EQ(e->ref_count, 1u);
    // Members 0x11 to 0x8f join 0x10, which fills the entry to 128.
    for (uint32_t m = 1; m < 128; m++)
        add(0x10 + m);
    EXPECT_EQ(e->ref_count, 128u);
    add(0x10 + 128, CLASS, QOS_EA_ERR_INVALID); // a 129th member is refused
    EXPECT_EQ(store_last_err_trace(), TR_BAP_ADD_FULL);
    // Member 0x5d is already listed, so the search answers before the limit is tested; with the
    // order reversed, repeating an insert on a full entry would fail.
    EXPECT_EQ(add(0x10 + 77), e); // one already present is still accepted
    EXPECT_EQ(e->ref_count, 128u);
    EXPECT_EQ(record(e).ref_count, 128u);
}

TEST_F(BundleAggPol, RemovalsKeepListAndTailRight)
{
    bundle_agg_pol *e = add(0x10);
    add(0x11);
    add(0x12);
    EXPECT_EQ(remove(0x99), QOS_EA_ERR_INVALID); // not a member
    EXPECT_EQ(store_last_err_trace(), TR_BAP_DELETE_NO_MEMBER);
    EXPECT_EQ(members(e), (std::vector<uint32_t>{0x10, 0x11, 0x12}));
    int member_freed = 0, entry_freed = 0;
    // The tail node goes, so the tail pointer has to step back to 0x11. Otherwise the next append
    // would hang 0x13 on a freed node, and the list walked from the head would miss it.
    ASSERT_EQ(remove(0x12, CLASS, &member_freed, &entry_freed), QOS_EA_OK);
    EXPECT_EQ(member_freed, 1);
    EXPECT_EQ(entry_freed, 0);
    EXPECT_EQ(record(e).ref_count, 2u); // as a record made with the two members left holds
    EXPECT_EQ(record(e).slots[2].valid, 0u);
    add(0x13); // appended after the new tail
    EXPECT_EQ(members(e), (std::vector<uint32_t>{0x10, 0x11, 0x13}));
    EXPECT_EQ(record(e).slots[2].valid, 1u); // slot 2 was freed and taken again
    ASSERT_EQ(remove(0x10), QOS_EA_OK);
    ASSERT_EQ(remove(0x11), QOS_EA_OK);
    EXPECT_EQ(num_recs(QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER), 1u);
    // Both flags are reset because member_freed still holds 1 from the earlier removal. The last
    // member takes the entry and its checkpoint record with it.
    member_freed = entry_freed = 0;
    ASSERT_EQ(remove(0x13, CLASS, &member_freed, &entry_freed), QOS_EA_OK);
    EXPECT_EQ(member_freed, 1);
    EXPECT_EQ(entry_freed, 1);
    EXPECT_EQ(num_recs(QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER), 0u);
    EXPECT_EQ(remove(0x13), QOS_EA_ERR_INVALID); // no entry any more
    EXPECT_EQ(store_last_err_trace(), TR_BAP_DELETE_NO_ENTRY);
}

// Member slot allocation of one entry: which slots are taken first, which are given back, and
// which slot the next member gets.
TEST_F(BundleAggPol, SlotAllocationReuseAndExhaustion)
{
    // Slots are handed out lowest first. In the case with 70 members, slots 0 to 69 are taken, 66
    // is freed first and 40 second, yet 40 is the one reused. With 32 members the first 32-bit
    // word of the map is used up, and the next slot is 32, the first of the second word.
    struct slot_case {
        const char *name;
        uint32_t members_first;      // members added, slots 0 .. n-1
        std::vector<uint32_t> freed; // slots whose members leave again
        uint32_t expected_slot;      // slot of the next member; 999 = refused
    } cases[] = {
        {"first member", 0, {}, 0},
        {"after one word", 32, {}, 32},
        {"freed slot 5 is reused", 10, {5}, 5},
        {"lowest freed slot first", 70, {66, 40}, 40},
        {"last slot", 127, {}, 127},
        {"full after a freed slot", 128, {100}, 100},
    };
    uint32_t class_id = 100;
    for (const slot_case &c : cases) {
        SCOPED_TRACE(c.name);
        class_id++;
        // Each case has its own class and so its own entry. Class 101 gives base 0x6500, and at
        // most 128 members would reach 0x657f, so base + 0xff is not among those added before.
        uint32_t base = class_id << 8;
        bundle_agg_pol *e = nullptr;
        if (c.members_first == 0) {
            e = add(base + 0xff, class_id);
            EXPECT_EQ(slot_of(e, base + 0xff), c.expected_slot);
            continue;
        }
        for (uint32_t m = 0; m < c.members_first; m++)
            e = add(base + m, class_id);
        for (uint32_t slot : c.freed)
            ASSERT_EQ(remove(base + slot, class_id), QOS_EA_OK);
        bundle_agg_pol *again = add(base + 0xff, class_id);
        ASSERT_EQ(again, e);
        EXPECT_EQ(slot_of(e, base + 0xff), c.expected_slot);
        EXPECT_EQ(record(e).slots[c.expected_slot].ul_ifh, base + 0xff);
    }
}

TEST_F(BundleAggPol, FullSlotMapRefusesAndLeavesTheRecordAlone)
{
    bundle_agg_pol *e = add(0x10);
    // A set bit means a free slot. Only the map is emptied; the entry still counts one member, so
    // the refusal must come from the map and not from the member limit.
    for (uint32_t &w : e->chkpt_slot_free)
        w = 0; // every slot taken, as after 128 members
    auto before = record(e);
    bundle_agg_pol_ul_ifh_node node{nullptr, 0x55, 0, 0};
    EXPECT_EQ(qos_ea_chkpt_save_bun_agg_policer_ul_ifh(e, &node, e->chkpt_recid),
              QOS_EA_ERR_INVALID);
    auto after = record(e);
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
    EXPECT_EQ(qos_ea_chkpt_delete_bundle_agg_pol_ul_ifh(e, 0x55, 128, e->chkpt_recid),
              QOS_EA_ERR_INVALID);
    // Dropping the whole record also frees the slots and clears chkpt_recid, so the entry no
    // longer points at a record that is gone.
    ASSERT_EQ(qos_ea_chkpt_delete_bundle_agg_pol_ifh(e), QOS_EA_OK);
    for (uint32_t w : e->chkpt_slot_free)
        EXPECT_EQ(w, 0xffffffffu);
    EXPECT_EQ(e->chkpt_recid, 0u);
    ASSERT_EQ(qos_ea_chkpt_delete_bundle_agg_pol_ifh(e),
              QOS_EA_OK); // no record: slots freed all the same
}

TEST_F(BundleAggPol, PolicersSharingABucketNeverShareASlot)
{
    // Two classes whose keys land in the same bucket.
    struct {
        uint32_t ifh;
        uint16_t np;
        uint32_t dir;
        uint32_t cls;
    } __attribute__((packed)) k{BUNDLE, NP, DIR, CLASS};
    uint32_t bucket = bundle_agg_pol_hash_calculate(&k, sizeof(k));
    uint32_t other = 0;
    for (uint32_t c = CLASS + 1; c < 10000000 && !other; c++) {
        k.cls = c;
        if (bundle_agg_pol_hash_calculate(&k, sizeof(k)) == bucket)
            other = c;
    }
    ASSERT_NE(other, 0u);
    bundle_agg_pol *a = add(0x10, CLASS);
    add(0x11, CLASS);
    bundle_agg_pol *b = add(0x20, other);
    ASSERT_EQ(a->bucket_idx, b->bucket_idx);
    EXPECT_EQ(slot_of(b, 0x20), 0u); // each record numbers its own slots

    // Taking policer a away must not free b's slot 0 for b's next member.
    ASSERT_EQ(remove(0x10, CLASS), QOS_EA_OK);
    ASSERT_EQ(remove(0x11, CLASS), QOS_EA_OK);
    // Policer b still holds slot 0 for 0x20, so 0x21 must get slot 1. With a slot map shared by
    // the bucket, removing a's members would have freed slot 0, and 0x21 would overwrite 0x20 in
    // b's record.
    add(0x21, other);
    EXPECT_EQ(slot_of(b, 0x21), 1u);
    auto rec = record(b);
    EXPECT_EQ(rec.slots[0].ul_ifh, 0x20u);
    EXPECT_EQ(rec.slots[0].valid, 1u);
    EXPECT_EQ(rec.slots[1].ul_ifh, 0x21u);
}

TEST_F(BundleAggPol, CheckpointFailuresLeaveNothingBehind)
{
    // The failure fires once, at the save that creates the record, so the whole insert is undone:
    // no entry in the table and no record stored.
    plat::fault_set("chkpt_save", plat::fault_mode::once);
    add(0x10, CLASS, CHKPT_ERR_INJECTED);
    EXPECT_EQ(store_last_err_trace(), TR_BAP_CREATE_SAVE);
    bundle_agg_pol *e = nullptr;
    ASSERT_EQ(qos_util_search_bundle_agg_pol_hash_tbl(BUNDLE, DIR, NP, CLASS, &e), QOS_EA_OK);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(num_recs(QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER), 0u);

    // The header save fails and so does the clean-up delete: the delete's code is answered.
    bundle_agg_pol bare{};
    bare.ifh = BUNDLE;
    plat::fault_set("chkpt_save", plat::fault_mode::once);
    plat::fault_set("chkpt_delete", plat::fault_mode::once);
    EXPECT_EQ(qos_ea_chkpt_save_bun_agg_policer(&bare), CHKPT_ERR_INJECTED);
    EXPECT_EQ(bare.chkpt_recid, 0u);

    // A failing member slot save takes the new member out again.
    e = add(0x10);
    // Adding a member to an existing record reads that record first, so a failing chkpt_get hits
    // the slot save. The list and ref_count must go back to the one member, or memory and
    // checkpoint would disagree.
    plat::fault_set("chkpt_get", plat::fault_mode::once);
    add(0x11, CLASS, CHKPT_ERR_INJECTED);
    EXPECT_EQ(store_last_err_trace(), TR_BAP_ADD_SAVE_MEMBER);
    EXPECT_EQ(members(e), std::vector<uint32_t>{0x10});
    EXPECT_EQ(e->ref_count, 1u);
}

TEST_F(BundleAggPol, RestartRebuildsEntriesFromValidSlots)
{
    bundle_agg_pol *e = add(0x10);
    for (uint32_t m = 1; m < 128; m++)
        add(0x10 + m);
    // Leaves offsets 0, 5 and 127, that is members 0x10, 0x15 and 0x8f in slots 0, 5 and 127.
    for (uint32_t m = 1; m < 127; m++) {
        if (m == 5)
            continue;
        ASSERT_EQ(remove(0x10 + m), QOS_EA_OK);
    }
    EXPECT_EQ(e->ref_count, 3u);
    qos_ea_chkpt_bundle_agg_pol_rec rec = record(e);
    EXPECT_EQ(rec.ref_count, 3u); // the stored count follows the member deletes
    // A table an older agent saved kept the count of before the deletes: the slots decide.
    rec.ref_count = 128;
    ASSERT_EQ(chkpt_save(qos_ea_chkpt_tbl[QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER].tblid,
                         e->chkpt_recid, &rec, sizeof(rec)),
              QOS_EA_OK);

    // The entry is rebuilt from the stored record, so it is looked up again as r and e is no
    // longer used.
    restart();
    bundle_agg_pol *r = nullptr;
    ASSERT_EQ(qos_util_search_bundle_agg_pol_hash_tbl(BUNDLE, DIR, NP, CLASS, &r), QOS_EA_OK);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ref_count, 3u);
    EXPECT_EQ(members(r), (std::vector<uint32_t>{0x10, 0x15, 0x10 + 127}));
    // Taken slots are zero bits: slots 0 and 5 lie in word 0, and slot 127 = 3 * 32 + 31 is bit 31
    // of word 3. Replay must rebuild this map, or a new member could overwrite a slot in use.
    EXPECT_EQ(r->chkpt_slot_free[0], ~((1u << 0) | (1u << 5)));
    EXPECT_EQ(r->chkpt_slot_free[3], ~(1u << 31));
    EXPECT_EQ(r->token_bucket, TB);

    // After the restart the entry goes on as before.
    add(0x99);
    EXPECT_EQ(slot_of(r, 0x99), 1u);
    ASSERT_EQ(remove(0x10), QOS_EA_OK);
    ASSERT_EQ(remove(0x15), QOS_EA_OK);
    ASSERT_EQ(remove(0x10 + 127), QOS_EA_OK);
    ASSERT_EQ(remove(0x99), QOS_EA_OK);
    EXPECT_EQ(num_recs(QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER), 0u);
}

TEST_F(BundleAggPol, ReplayRefusesWithoutTableAndDropsEmptyRecords)
{
    qos_ea_chkpt_bundle_agg_pol_rec rec{};
    rec.ifh = BUNDLE;
    rec.bucket_idx = 0xffffffff; // never used to index anything
    uint64_t id = 0;
    ASSERT_EQ(qos_ea_chkpt_save_rec(QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER, &id, &rec, sizeof(rec)),
              QOS_EA_OK);
    // The zeroed record has no valid slot, so replay answers success but deletes it, as there is
    // no member to build an entry from.
    EXPECT_EQ(qos_ea_replay_bundle_agg_policer(&rec, id), QOS_EA_OK);
    EXPECT_EQ(num_recs(QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER), 0u);
    EXPECT_EQ(qos_ea_replay_bundle_agg_policer(nullptr, 1), QOS_EA_ERR_INVALID);
    // From here on there is no table. A search now fails, unlike a plain miss, which returns
    // QOS_EA_OK with null.
    qos_util_bundle_agg_pol_tables_free();
    EXPECT_EQ(qos_ea_replay_bundle_agg_policer(&rec, 1), QOS_EA_ERR_INVALID);
    bundle_agg_pol *e = nullptr;
    EXPECT_EQ(qos_util_search_bundle_agg_pol_hash_tbl(BUNDLE, DIR, NP, CLASS, &e),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), TR_BAP_TABLE_MISSING);
    bundle_agg_pol entry{};
    EXPECT_EQ(qos_util_insert_bundle_agg_pol(BUNDLE, DIR, NP, CLASS, &entry), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), TR_BAP_INSERT_HASH) << "the insert into no table is reported";
}

TEST_F(BundleAggPol, UbrlTableAndFlowMaskModes)
{
    ubrl_entry *e = nullptr, *again = nullptr, *found = nullptr;
    ASSERT_EQ(qos_util_insert_ubrl_hash_table(1, 2, 0, 3, 4, 5, &e), QOS_EA_OK);
    // The same key with index 6 gives back the first entry, and its index stays 5: a repeated
    // insert doesn't update.
    ASSERT_EQ(qos_util_insert_ubrl_hash_table(1, 2, 0, 3, 4, 6, &again), QOS_EA_OK);
    EXPECT_EQ(again, e);
    EXPECT_EQ(e->index, 5u);
    ASSERT_EQ(qos_util_search_ubrl_hash_table(1, 2, 0, 3, 4, &found), QOS_EA_OK);
    EXPECT_EQ(found, e);
    EXPECT_EQ(qos_util_delete_ubrl_hash_table(1, 2, 0, 3, 4), QOS_EA_OK);
    EXPECT_EQ(qos_util_delete_ubrl_hash_table(1, 2, 0, 3, 4), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), TR_BAP_UBRL_DELETE_NONE);

    for (uint32_t mode : {1u, 2u, 3u}) {
        uint8_t hw = 0;
        EXPECT_EQ(qos_ea_convert_ubrl_flow_mask_mode(mode, &hw), QOS_EA_OK);
        EXPECT_EQ(hw, mode);
    }
    for (uint32_t mode : {0u, 4u}) {
        uint8_t hw = 0x77;
        // Cleared in each round, so the trace checked below belongs to this mode and not to the
        // one before.
        store_clear_err_trace();
        EXPECT_EQ(qos_ea_convert_ubrl_flow_mask_mode(mode, &hw), QOS_EA_ERR_UBRL_MASK_MODE);
        EXPECT_EQ(store_last_err_trace(), TR_BAP_UBRL_MASK_MODE);
        // The marker 0x77 survives, so a refused mode leaves the output alone.
        EXPECT_EQ(hw, 0x77);
    }
}

} // namespace
