// Savers and deleters: golden bytes of each record, the create-once / rewrite pattern, and the
// table-14 member slots.
#include "tests/core/chkpt_fixture.h"

#include <cstdlib>
#include <string>

#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_stage_saves.h"
#include "agent/stores/pwhe_db.h"
#include "common/class_info.h"
#include "common/if_qos.h"

namespace
{

using chkpt_test::ChkptFixture;

// One expected field of a stored record: `width` bytes at `off` must read as `value`. The width
// can be at most 8, because the bytes are collected in a uint64_t.
struct golden {
    size_t off;
    size_t width;
    uint64_t value;
};

// Checks the exact record size first, since the copies below are not bounded by it, then each
// listed field. Bytes that no entry lists, such as padding, go unchecked. A failed size check
// leaves only this function, so the calling test carries on.
void expect_golden(const std::vector<uint8_t> &rec, size_t size,
                   std::initializer_list<golden> fields)
{
    ASSERT_EQ(rec.size(), size);
    for (const golden &g : fields) {
        uint64_t v = 0;
        // The field's bytes land in the low end of a zeroed 64-bit value, which relies on a
        // little-endian host: bytes 78 56 with width 2 compare as 0x5678. Nothing is
        // sign-extended, so negative fields are listed by their unsigned bit pattern.
        memcpy(&v, rec.data() + g.off, g.width);
        EXPECT_EQ(v, g.value) << "offset " << g.off;
    }
}

// An `if_qos` whose every checkpointed field holds a value of its own.
if_qos *make_if_qos()
{
    // Zeroed memory matters here: `recid` starts at 0, which makes the first save create a record
    // instead of rewriting one. The caller owns the result and releases it with free().
    auto *q = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
    q->qos_ifh = 0x1122334455667788ull;
    q->ifh = 0x1001;
    q->ul_ifh = 0x1002;
    q->base_ifh = 0x1003;
    q->pwhe_ifh = 0x1004;
    q->intf_type = 0x77;
    q->mapped_ift = 9;
    q->lag_id = 0x33;
    q->parent_ifh = 0x1005;
    q->intf_flags = IF_QOS_INTF_SATELLITE | IF_QOS_INTF_OUTPUT_STATS;
    q->pwhe_flags = IF_QOS_PWHE_MEMBER | IF_QOS_PWHE_AGG_SHAPER_MBR;
    q->sat_vport = 0x44;
    q->pwhe_vport = 0x55;
    q->icl_ifh = 0x1006;
    q->bndl = 1;
    q->is_all_np_virtual_interface = 1;
    q->instance_id = 0xabcdef;
    q->chip = 2;
    // Wider than its field in the record, which keeps the low 16 bits: 0x12345678 is stored as
    // 0x5678 at offset 76.
    q->port = 0x12345678;
    // The first and last bytes of the 16-byte checksum are marked, so a copy that is shifted or
    // too short shows up at offset 78 or 93.
    q->policy_chksum[0] = 0xc1;
    q->policy_chksum[15] = 0xcf;
    q->num_classes = 0;
    q->policy_depth = 3;
    // All four stage bits at once (TM, KM, HASH and UIDB), the value the hold tests below reach
    // one stage at a time.
    q->pgm = 0x0f;
    q->instance_type = 1;
    // One mark at the start of the first handle and one at the end of the second pin both ends of
    // the pair in the record: offset 100, and 152 + 51 = 203.
    q->root_handle.bytes[0] = 0xa0;
    q->l1_handle.bytes[51] = 0xb1;
    q->intf_kbps_configured = 100000;
    q->port_shaper_rate = 5000;
    q->show_err_rc = 0x4fe10400;
    // Fills all 64 characters, so the name takes offsets 236 to 299 of the record and its
    // terminator needs the separate byte at 300.
    memset(q->policy_name, 'n', 64);
    q->ul_id = 0x105; // low 8 bits are kept
    q->base_ul_id = 128;
    q->port_shaper = 1;
    q->has_l1_shaper = 1;
    uint32_t parent = 0x2001;
    // `init_data` is a raw byte block, so values are placed with memcpy at the offsets the saver
    // reads. This one, at 4, comes out at offset 312 of the record, and the type at 8 comes out at
    // 316.
    memcpy(q->init_data + 4, &parent, 4);
    uint16_t ptype = 0x31;
    memcpy(q->init_data + 8, &ptype, 2);
    int16_t overhead = -20;
    // A signed 16-bit value that the record widens to 32 bits with its sign: -20 is stored as
    // 0xffffffec at offset 324. A zero-extending copy would give 0x0000ffec.
    memcpy(q->init_data + 162, &overhead, 2);
    uint16_t bng = 3;
    memcpy(q->init_data + 164, &bng, 2);
    uint32_t igmp = 777, minbw = 888;
    memcpy(q->init_data + 168, &igmp, 4);
    memcpy(q->init_data + 172, &minbw, 4);
    q->depth0_shaper_value = 4242;
    q->valid_subscriber_parent = 1;
    q->interface_vlan_tag = 8;
    q->qos_present_grp = 0x99;
    q->sfrag_info = 2;
    q->policy_type = 1;
    q->seq_id = 2;
    q->flags = IF_QOS_FLAG_SECOND_PENDING | IF_QOS_FLAG_REPLAYED;
    q->np_down = 1;
    return q;
}

// Pins the stored layout byte by byte, because a restarted agent reads back what an earlier
// process wrote. Moving or resizing a field has to show up here.
TEST_F(ChkptFixture, InterfaceRecordGoldenBytes)
{
    if_qos *q = make_if_qos();
    ASSERT_EQ(qos_ea_chkpt_save_if_qos(q), QOS_EA_OK);
    // The saver hands the new record's id back through the structure, and every later save or
    // delete finds the record by it.
    ASSERT_NE(q->recid, 0u);
    auto rec = stored(QOS_EA_CHKPT_TBL_IF_QOS, q->recid);
    expect_golden(rec, 376,
                  {{0, 8, 0x1122334455667788ull},
                   {8, 4, 0x1001},
                   {12, 4, 0x1002},
                   {16, 4, 0x1003},
                   {20, 4, 0x1004},
                   {24, 2, 0x77},
                   {26, 2, 0},
                   {28, 4, 9},
                   {32, 2, 0x33},
                   {36, 4, 0x1005},
                   {40, 4, 1},
                   {44, 4, 0},
                   {48, 4, 1},
                   {52, 2, 0x44},
                   {54, 2, 0x55},
                   {56, 4, 0x1006},
                   {60, 4, 1},
                   {64, 4, 1},
                   {68, 4, 0xabcdef},
                   {72, 4, 2},
                   {76, 2, 0x5678},
                   {78, 1, 0xc1},
                   {93, 1, 0xcf},
                   {94, 2, 0},
                   {96, 2, 3},
                   {98, 1, 0x0f},
                   {99, 1, 1},
                   {100, 1, 0xa0},
                   {203, 1, 0xb1},
                   {204, 4, 100000},
                   {224, 4, 5000},
                   {232, 4, 0x4fe10400},
                   {236, 1, 'n'},
                   {299, 1, 'n'},
                   {300, 1, 0},
                   {301, 1, 0x05},
                   {302, 1, 128},
                   {304, 4, 1},
                   {308, 4, 1},
                   {312, 4, 0x2001},
                   {316, 2, 0x31},
                   {320, 4, 4242},
                   {324, 4, 0xffffffecu},
                   {328, 2, 3},
                   {332, 4, 777},
                   {336, 4, 888},
                   {340, 1, 1},
                   {342, 2, 8},
                   {344, 4, 0x99},
                   {348, 1, 2},
                   {352, 4, 1},
                   {356, 4, 1},
                   {360, 4, 2},
                   {364, 4, 1},
                   {368, 4, 1},
                   {372, 4, 1}});

    // A second save rewrites the same record; the seq_id is kept only for a sequenced pair.
    uint64_t id = q->recid;
    q->policy_type = 0;
    // The structure still holds seq_id 2. Only the saved copy changes, from 2 to 0 at offset 360,
    // because policy_type is now 0.
    ASSERT_EQ(qos_ea_chkpt_save_if_qos(q), QOS_EA_OK);
    EXPECT_EQ(q->recid, id);
    EXPECT_EQ(num_recs(QOS_EA_CHKPT_TBL_IF_QOS), 1u);
    EXPECT_EQ(at<uint32_t>(stored(QOS_EA_CHKPT_TBL_IF_QOS, id), 360), 0u);

    // A successful delete also zeroes the id, which is what lets the repeated call below see that
    // there is nothing to remove.
    ASSERT_EQ(qos_ea_chkpt_delete_if_qos(q), QOS_EA_OK);
    EXPECT_EQ(q->recid, 0u);
    EXPECT_EQ(qos_ea_chkpt_delete_if_qos(q), QOS_EA_OK); // nothing left: still fine
    EXPECT_EQ(num_recs(QOS_EA_CHKPT_TBL_IF_QOS), 0u);
    free(q);
}

// Walks through a failure in each of the three store operations. The id in memory has to keep
// matching what the store really holds: none after a failed create, the old one after a failed
// rewrite or delete.
TEST_F(ChkptFixture, FailedCreateKeepsNoIdAndFailedSaveKeepsTheRecord)
{
    if_qos *q = make_if_qos();
    // The fault fires for one call only, so the identical save two lines down succeeds and creates
    // the record.
    plat::fault_set("chkpt_create", plat::fault_mode::once);
    EXPECT_EQ(qos_ea_chkpt_save_if_qos(q), CHKPT_ERR_INJECTED);
    EXPECT_EQ(q->recid, 0u);
    ASSERT_EQ(qos_ea_chkpt_save_if_qos(q), QOS_EA_OK);
    q->ifh = 0x9999;
    // The record exists by now, so this save goes straight to the rewrite and fails there. The id
    // must survive, or the next save would add a second record for the same interface.
    plat::fault_set("chkpt_save", plat::fault_mode::once);
    EXPECT_EQ(qos_ea_chkpt_save_if_qos(q), CHKPT_ERR_INJECTED);
    EXPECT_NE(q->recid, 0u);
    EXPECT_EQ(at<uint32_t>(stored(QOS_EA_CHKPT_TBL_IF_QOS, q->recid), 8), 0x1001u); // old content
    plat::fault_set("chkpt_delete", plat::fault_mode::once);
    uint64_t id = q->recid;
    EXPECT_EQ(qos_ea_chkpt_delete_if_qos(q), CHKPT_ERR_INJECTED);
    // Keeping the id after a failed delete leaves the caller able to try again; zeroing it would
    // orphan the stored record.
    EXPECT_EQ(q->recid, id);
    free(q);
}

// An attach holds back the stage saves of its record and owes one save: the release writes the
// record as it stands, unless a plain save paid it already or a deletion cancelled it (a release
// must not bring a deleted record back); a release without the record writes nothing and ends the
// hold, and a second release of the same hold does nothing. Another record's saves are not held.
TEST_F(ChkptFixture, HeldStageSavesAreOwedOnceAndNeverBringADeletedRecordBack)
{
    if_qos *q = make_if_qos();
    if_qos *other = make_if_qos();
    // Starts from the TM bit alone, so each stage bit added later can be told apart in the stored
    // byte.
    q->pgm = IF_QOS_PGM_TM;
    ASSERT_EQ(qos_ea_chkpt_save_if_qos(q), QOS_EA_OK); // the first save, which creates it
    // Reads the stage byte (offset 98) from the store, not from `q`, so it shows what a restart
    // would find.
    auto saved_pgm = [&] { return at<uint8_t>(stored(QOS_EA_CHKPT_TBL_IF_QOS, q->recid), 98); };

    // From here until the release, stage saves of `q` return OK without writing. The returned
    // value identifies this hold and must be passed back to end it.
    size_t hold = qos_ea_chkpt_stage_saves_hold(q);
    for (uint8_t stage : {IF_QOS_PGM_KM, IF_QOS_PGM_HASH}) {
        q->pgm |= stage;
        EXPECT_EQ(qos_ea_chkpt_save_if_qos_stage(q), QOS_EA_OK);
    }
    // Two stages have been reported, yet the stored byte still shows the state from before the
    // hold.
    EXPECT_EQ(saved_pgm(), IF_QOS_PGM_TM);
    // `other` has no record yet, so a save that really runs must create one. Its id turning
    // nonzero proves the hold covers `q` alone.
    EXPECT_EQ(qos_ea_chkpt_save_if_qos_stage(other), QOS_EA_OK);
    EXPECT_NE(other->recid, 0u);
    EXPECT_EQ(qos_ea_chkpt_stage_saves_release(hold, q), QOS_EA_OK);
    // A single write carries both stages, because the release saves the record as it stands now
    // and not as it was at each stage call.
    EXPECT_EQ(saved_pgm(), IF_QOS_PGM_TM | IF_QOS_PGM_KM | IF_QOS_PGM_HASH);

    // Paid by a plain save: the release saves nothing (a save would fail here).
    hold = qos_ea_chkpt_stage_saves_hold(q);
    q->pgm |= IF_QOS_PGM_UIDB;
    EXPECT_EQ(qos_ea_chkpt_save_if_qos_stage(q), QOS_EA_OK);
    // The plain save is not held back: it writes at once and settles the debt left by the stage
    // save before it.
    ASSERT_EQ(qos_ea_chkpt_save_if_qos(q), QOS_EA_OK);
    EXPECT_EQ(saved_pgm(), 0x0f);
    // The armed fault acts as a detector: if the release tried to write, it would return the
    // injected error instead of OK.
    plat::fault_set("chkpt_save", plat::fault_mode::once);
    EXPECT_EQ(qos_ea_chkpt_stage_saves_release(hold, q), QOS_EA_OK);
    // The fault was never used up, so it has to be disarmed or it would hit a later save.
    plat::fault_clear_all();

    // Cancelled by a deletion.
    hold = qos_ea_chkpt_stage_saves_hold(q);
    // Makes the hold owe a save first; without that debt, the release after the deletion would
    // have nothing to cancel.
    EXPECT_EQ(qos_ea_chkpt_save_if_qos_stage(q), QOS_EA_OK);
    ASSERT_EQ(qos_ea_chkpt_delete_if_qos(q), QOS_EA_OK);
    EXPECT_EQ(qos_ea_chkpt_stage_saves_release(hold, q), QOS_EA_OK);
    EXPECT_EQ(q->recid, 0u);
    EXPECT_EQ(num_recs(QOS_EA_CHKPT_TBL_IF_QOS), 1u); // the other record's

    // A release without the record: nothing saved, and the hold is over; released again, the
    // hold (ended) saves nothing though a save is owed by no one.
    hold = qos_ea_chkpt_stage_saves_hold(q);
    // `q` has no record at this point, so any save that got through would create one and set
    // `recid`. The zero checks below rely on that.
    EXPECT_EQ(qos_ea_chkpt_save_if_qos_stage(q), QOS_EA_OK);
    EXPECT_EQ(qos_ea_chkpt_stage_saves_release(hold, nullptr), QOS_EA_OK);
    EXPECT_EQ(q->recid, 0u);
    EXPECT_EQ(qos_ea_chkpt_stage_saves_release(hold, q), QOS_EA_OK);
    EXPECT_EQ(q->recid, 0u);
    // With the hold ended, a stage save writes at once again and creates the record anew.
    EXPECT_EQ(qos_ea_chkpt_save_if_qos_stage(q), QOS_EA_OK);
    EXPECT_NE(q->recid, 0u);
    free(other);
    free(q);
}

// An attach that runs another inside its hold (a port shaper's change re-programs what hangs from
// the port): the inner hold owes and pays its own record's save and leaves the outer one's debt
// and hold alone, also when both hold the same record; releasing the outer hold ends an inner one
// left open, whose debt is then dropped (as after a failure).
TEST_F(ChkptFixture, NestedHoldsOweAndPayEachTheirOwnSave)
{
    if_qos *outer = make_if_qos();
    if_qos *inner = make_if_qos();
    // Both records exist before any hold begins, so the steps below only rewrite them and the
    // stored stage byte can be read at each point.
    for (if_qos *r : {outer, inner}) {
        r->pgm = IF_QOS_PGM_TM;
        ASSERT_EQ(qos_ea_chkpt_save_if_qos(r), QOS_EA_OK);
    }
    auto saved_pgm = [&](const if_qos *r) {
        return at<uint8_t>(stored(QOS_EA_CHKPT_TBL_IF_QOS, r->recid), 98);
    };

    size_t o = qos_ea_chkpt_stage_saves_hold(outer);
    outer->pgm |= IF_QOS_PGM_KM;
    EXPECT_EQ(qos_ea_chkpt_save_if_qos_stage(outer), QOS_EA_OK);
    // Opened while `outer` is still held and already owes a save. The two holds have to be
    // released in reverse order to settle each debt separately.
    size_t i = qos_ea_chkpt_stage_saves_hold(inner);
    inner->pgm |= IF_QOS_PGM_KM;
    outer->pgm |= IF_QOS_PGM_HASH;
    EXPECT_EQ(qos_ea_chkpt_save_if_qos_stage(inner), QOS_EA_OK);
    EXPECT_EQ(qos_ea_chkpt_save_if_qos_stage(outer), QOS_EA_OK); // still held by the outer hold
    // Pays for `inner` only. The stored byte of `outer` must stay at TM although it gained two
    // more stages in memory.
    EXPECT_EQ(qos_ea_chkpt_stage_saves_release(i, inner), QOS_EA_OK);
    EXPECT_EQ(saved_pgm(inner), IF_QOS_PGM_TM | IF_QOS_PGM_KM);
    EXPECT_EQ(saved_pgm(outer), IF_QOS_PGM_TM);
    outer->pgm |= IF_QOS_PGM_UIDB;
    EXPECT_EQ(qos_ea_chkpt_save_if_qos_stage(outer), QOS_EA_OK); // the outer hold goes on
    EXPECT_EQ(saved_pgm(outer), IF_QOS_PGM_TM);
    EXPECT_EQ(qos_ea_chkpt_stage_saves_release(o, outer), QOS_EA_OK);
    // All three stages collected under the outer hold arrive in one write, including the one
    // reported while the inner hold was open.
    EXPECT_EQ(saved_pgm(outer), 0x0f);

    // The same record held twice: the inner release pays, the outer one then owes nothing.
    o = qos_ea_chkpt_stage_saves_hold(outer);
    i = qos_ea_chkpt_stage_saves_hold(outer);
    // Drops back to TM so the inner release has a visible change to write: the stored byte goes
    // from 0x0f to TM alone.
    outer->pgm = IF_QOS_PGM_TM;
    EXPECT_EQ(qos_ea_chkpt_save_if_qos_stage(outer), QOS_EA_OK);
    EXPECT_EQ(qos_ea_chkpt_stage_saves_release(i, outer), QOS_EA_OK);
    EXPECT_EQ(saved_pgm(outer), IF_QOS_PGM_TM);
    // Armed again as a detector: the outer release must not write, since the inner one has already
    // saved this record.
    plat::fault_set("chkpt_save", plat::fault_mode::once);
    EXPECT_EQ(qos_ea_chkpt_stage_saves_release(o, outer), QOS_EA_OK);
    plat::fault_clear_all();
    // An inner hold of it that ends without its save (its attach failed) leaves the outer owing.
    o = qos_ea_chkpt_stage_saves_hold(outer);
    i = qos_ea_chkpt_stage_saves_hold(outer);
    outer->pgm |= IF_QOS_PGM_KM;
    EXPECT_EQ(qos_ea_chkpt_save_if_qos_stage(outer), QOS_EA_OK);
    // Releasing with no record ends the inner hold without a write, so the stored byte stays at TM
    // and the debt remains with the outer hold.
    EXPECT_EQ(qos_ea_chkpt_stage_saves_release(i, nullptr), QOS_EA_OK);
    EXPECT_EQ(saved_pgm(outer), IF_QOS_PGM_TM);
    EXPECT_EQ(qos_ea_chkpt_stage_saves_release(o, outer), QOS_EA_OK);
    EXPECT_EQ(saved_pgm(outer), IF_QOS_PGM_TM | IF_QOS_PGM_KM);

    // An inner hold left open ends with the outer one; its record's saves are no longer held.
    o = qos_ea_chkpt_stage_saves_hold(outer);
    i = qos_ea_chkpt_stage_saves_hold(inner);
    inner->pgm |= IF_QOS_PGM_HASH;
    EXPECT_EQ(qos_ea_chkpt_save_if_qos_stage(inner), QOS_EA_OK);
    EXPECT_EQ(qos_ea_chkpt_stage_saves_release(o, outer), QOS_EA_OK);
    // This hold already ended together with the outer one, so the late release is accepted but
    // writes nothing. The HASH bit set above is therefore missing from the stored byte.
    EXPECT_EQ(qos_ea_chkpt_stage_saves_release(i, inner), QOS_EA_OK);
    EXPECT_EQ(saved_pgm(inner), IF_QOS_PGM_TM | IF_QOS_PGM_KM);
    inner->pgm |= IF_QOS_PGM_UIDB;
    // No hold is left, so this writes the whole record, and the HASH bit whose save was dropped
    // gets stored along with UIDB: 0x0f.
    EXPECT_EQ(qos_ea_chkpt_save_if_qos_stage(inner), QOS_EA_OK);
    EXPECT_EQ(saved_pgm(inner), 0x0f);
    free(inner);
    free(outer);
}

// Builds a zeroed class with fixed field values; only `walk_idx` differs between calls. Its
// `recid` and backup pointer start out zero, so it has neither a record nor a backup. The caller
// releases it with free().
class_info *make_class(uint16_t walk_idx)
{
    auto *c = static_cast<class_info *>(calloc(1, sizeof(class_info)));
    c->police_stats_id = 0x51;
    c->qid_words[0] = 0x61;
    c->qid_words[1] = 0x62;
    c->stats_id = 0x71;
    // Both flags together are stored as 5 at offset 28.
    c->node_flags = CLASS_NODE_LEAF | CLASS_NODE_DEFAULT;
    c->walk_idx = walk_idx;
    c->depth = 1;
    // The top bit says that the first drop curve is the default one. The backup test clears it
    // (0x05) to get the other layout of the curve counters.
    c->wred_type = 0x85;
    // Wider than its one-byte field: 0x1ab is stored as 0xab at offset 36.
    c->police_profile_id = 0x1ab;
    c->acl_chksum[0] = 0xd0;
    c->acl_chksum[15] = 0xdf;
    c->node_handle.bytes[0] = 0xe0;
    c->node_handle.bytes[51] = 0xe3;
    c->wred_offset_idx = 0x81;
    c->class_id = 0x91;
    c->parent_walk_idx = 7;
    c->sfrag_info = 1;
    // Every bit is set to show the mask: only the low three reach the record, as 0x07 at offset
    // 119.
    c->class_flags2 = 0xff;
    c->flow_max_count = 99;
    c->flow_counter_id = 0xa1;
    c->flow_age = 30;
    c->flow_mask_mode = 3;
    return c;
}

TEST_F(ChkptFixture, ClassRecordGoldenBytesAndWalkOrder)
{
    if_qos *q = make_if_qos();
    class_info *classes[3] = {make_class(0), make_class(1), make_class(2)};
    // The saver takes the length of the `classes` array from here, so it must match the number of
    // entries.
    q->num_classes = 3;
    ASSERT_EQ(qos_ea_chkpt_save_all_classes(q, classes), QOS_EA_OK);
    EXPECT_LT(classes[0]->recid, classes[1]->recid); // created in walk order
    EXPECT_LT(classes[1]->recid, classes[2]->recid);
    auto rec = stored(QOS_EA_CHKPT_TBL_CLASS, classes[1]->recid);
    // Some of the record comes from the interface, not from the class: qos_ifh at 0, instance_id
    // at 8, and the one-byte ul_id and base_ul_id at 34 and 35. They tie a stored class to its
    // interface.
    expect_golden(rec, 136,
                  {{0, 8, 0x1122334455667788ull},
                   {8, 4, 0xabcdef},
                   {12, 4, 0x51},
                   {16, 4, 0x61},
                   {20, 4, 0x62},
                   {24, 4, 0x71},
                   {28, 2, 5},
                   {30, 2, 1},
                   {32, 1, 1},
                   {33, 1, 0x85},
                   {34, 1, 0x05},
                   {35, 1, 128},
                   {36, 1, 0xab},
                   {37, 1, 0xd0},
                   {52, 1, 0xdf},
                   {53, 3, 0},
                   {56, 1, 0xe0},
                   {107, 1, 0xe3},
                   {108, 4, 0x81},
                   {112, 4, 0x91},
                   {116, 2, 7},
                   {118, 1, 1},
                   {119, 1, 0x07},
                   {120, 2, 99},
                   {122, 2, 0},
                   {124, 4, 0xa1},
                   {128, 4, 30},
                   {132, 4, 3}});

    // An interface without classes is a valid case and answers OK.
    q->num_classes = 0;
    EXPECT_EQ(qos_ea_chkpt_save_all_classes(q, classes), QOS_EA_OK);
    for (class_info *c : classes)
        free(c);
    free(q);
}

TEST_F(ChkptFixture, BackupRecordGoldenBytesAndDeletionWithItsClass)
{
    class_info *c = make_class(4);
    if_qos *q = make_if_qos();
    // The class goes first because its backup record stores the class's record id at offset 8.
    ASSERT_EQ(qos_ea_chkpt_save_if_class(c, q), QOS_EA_OK);
    EXPECT_EQ(qos_ea_chkpt_save_if_class_bkup(nullptr, c, q->qos_ifh),
              QOS_EA_OK); // no backup: nothing
    EXPECT_EQ(num_recs(QOS_EA_CHKPT_TBL_CLASS_BKUP), 0u);

    uint64_t plc[6] = {1, 2, 3, 4, 5, 6}, qs[4] = {11, 12, 13, 14}, cac[4] = {21, 22, 23, 24};
    // Two counters per curve, so curve n starts at index 2n: curve 0 holds 31 and 32, curve 1
    // holds 33 and 34, and curve 5 holds 41 and 42.
    uint64_t red[2 * 6] = {31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42};
    qos_ea_bkup_clear_counter bk{};
    bk.gen_match_pkts = 101;
    bk.gen_match_bytes = 102;
    bk.bkup_plc_stats = plc;
    bk.bkup_q_stats = qs;
    bk.bkup_red_profile_stats = red;
    bk.bkup_cac_rej_stats = cac;
    bk.bkup_flags = 0x7;
    c->wred_curve_count = 6; // the default curve and five others: room for four
    // The link from class to backup is what lets the class deletion at the end find this backup
    // and zero its id.
    c->bkup_clear_counter = &bk;
    ASSERT_EQ(qos_ea_chkpt_save_if_class_bkup(&bk, c, q->qos_ifh), QOS_EA_OK);
    auto rec = stored(QOS_EA_CHKPT_TBL_CLASS_BKUP, bk.bkup_recid);
    // With a default curve, curve 0 is left out and curves 1 to 4 are stored, split by counter:
    // the first ones (33 to 39) from offset 120, the second ones (34 to 40) from 152. Curve 5 has
    // no room, although the count at offset 17 still says 6.
    expect_golden(rec, 216,
                  {{0, 8, 0x1122334455667788ull},
                   {8, 8, c->recid},
                   {16, 1, 7},
                   {17, 1, 6},
                   {24, 8, 101},
                   {32, 8, 102},
                   {40, 8, 1},
                   {80, 8, 6},
                   {88, 8, 11},
                   {96, 8, 12},
                   {104, 8, 13},
                   {112, 8, 14},
                   {120, 8, 33},
                   {144, 8, 39},
                   {152, 8, 34},
                   {176, 8, 40},
                   {184, 8, 21},
                   {208, 8, 24}});

    // Without a default curve every curve is a random-drop curve; without WRED the tail drop
    // comes from the queue backup.
    c->wred_type = 0x05;
    ASSERT_EQ(qos_ea_chkpt_save_if_class_bkup(&bk, c, q->qos_ifh), QOS_EA_OK);
    rec = stored(QOS_EA_CHKPT_TBL_CLASS_BKUP, bk.bkup_recid);
    // Curve 0 is no longer skipped, so the first slot now holds 31 where it held 33.
    EXPECT_EQ(at<uint64_t>(rec, 120), 31u);
    // The queue counters stay out while curve counters are present without a default curve, so the
    // 11 seen before becomes 0.
    EXPECT_EQ(at<uint64_t>(rec, 88), 0u);
    bk.bkup_red_profile_stats = nullptr;
    ASSERT_EQ(qos_ea_chkpt_save_if_class_bkup(&bk, c, q->qos_ifh), QOS_EA_OK);
    rec = stored(QOS_EA_CHKPT_TBL_CLASS_BKUP, bk.bkup_recid);
    EXPECT_EQ(at<uint64_t>(rec, 88), 11u);
    // The count follows the counters actually supplied: it is 0 without them, although the class
    // still says 6.
    EXPECT_EQ(at<uint8_t>(rec, 17), 0u);

    // Freeing one class removes its backup with it.
    ASSERT_EQ(qos_ea_chkpt_delete_if_class(c), QOS_EA_OK);
    EXPECT_EQ(c->recid, 0u);
    EXPECT_EQ(bk.bkup_recid, 0u);
    EXPECT_EQ(num_recs(QOS_EA_CHKPT_TBL_CLASS), 0u);
    EXPECT_EQ(num_recs(QOS_EA_CHKPT_TBL_CLASS_BKUP), 0u);
    free(c);
    free(q);
}

// One stuck record must not keep the others in the store, but the caller still has to learn that
// something failed.
TEST_F(ChkptFixture, DeleteAllClassesGoesOnAfterAFailure)
{
    if_qos *q = make_if_qos();
    class_info *classes[3] = {make_class(0), make_class(1), make_class(2)};
    q->num_classes = 3;
    ASSERT_EQ(qos_ea_chkpt_save_all_classes(q, classes), QOS_EA_OK);
    // Hits the first deletion, that of classes[0]. These classes have no backups, so no other
    // delete comes before it.
    plat::fault_set("chkpt_delete", plat::fault_mode::once);
    EXPECT_EQ(qos_ea_chkpt_delete_all_classes(q, classes), CHKPT_ERR_INJECTED);
    // The class whose deletion failed keeps its id and can be deleted again; the two after it are
    // gone.
    EXPECT_NE(classes[0]->recid, 0u);
    EXPECT_EQ(classes[1]->recid, 0u);
    EXPECT_EQ(classes[2]->recid, 0u);
    for (class_info *c : classes)
        free(c);
    free(q);
}

TEST_F(ChkptFixture, SmallRecordsGoldenBytes)
{
    uint64_t spi_id = 0;
    // Longer than the field: the record keeps the first 32 characters at offsets 0 to 31 and puts
    // the terminator at 32.
    std::string long_name(40, 's');
    ASSERT_EQ(qos_ea_chkpt_save_spi(long_name.c_str(), 3, 0x123456, 7, 128, &spi_id), QOS_EA_OK);
    auto spi = stored(QOS_EA_CHKPT_TBL_SPI, spi_id);
    expect_golden(spi, 40,
                  {{0, 1, 's'},
                   {31, 1, 's'},
                   {32, 1, 0},
                   {33, 1, 7},
                   {34, 1, 128},
                   {35, 1, 3},
                   {36, 4, 0x123456}});
    EXPECT_EQ(qos_ea_chkpt_save_spi(nullptr, 3, 1, 1, 1, &spi_id), QOS_EA_ERR_INVALID);
    ASSERT_EQ(qos_ea_chkpt_delete_spi(long_name.c_str(), 0x123456, 7, &spi_id), QOS_EA_OK);
    EXPECT_EQ(spi_id, 0u);

    uint8_t handle[QOS_EA_NODE_HANDLE_BYTES] = {0xab};
    qos_ea_sfrag_rh_fields f{"frag", handle, 1, 2, 3, 4, 5, 6};
    uint64_t sfrag_id = 0;
    ASSERT_EQ(qos_ea_chkpt_save_port_bsdb_sfrag_rh(0x77, 9, &f, &sfrag_id), QOS_EA_OK);
    // The name starts at offset 10, so the four letters of "frag" end at 13 and the terminator is
    // at 14. The six numbers fill 8 bytes each from 128, the last one at 168.
    expect_golden(stored(QOS_EA_CHKPT_TBL_SFRAG_RH, sfrag_id), 176,
                  {{0, 8, 0x77},
                   {8, 2, 9},
                   {10, 1, 'f'},
                   {14, 1, 0},
                   {76, 1, 0xab},
                   {128, 8, 1},
                   {168, 8, 6}});

    uint8_t hal[QOS_EA_PWHE_HAL_HANDLE_BYTES] = {};
    // Marks the last byte of the handle, which starts at offset 40 of the record: 40 + 367 = 407,
    // the final byte of 408.
    hal[367] = 0x3c;
    qos_ea_pwhe_agg_shaper_fields sh{0x88, 1, 2, 3000, 1, hal};
    uint64_t sh_id = 0;
    ASSERT_EQ(qos_ea_chkpt_save_pwhe_agg_shaper(0x10, 0x20, 1, 5, &sh, &sh_id), QOS_EA_OK);
    expect_golden(stored(QOS_EA_CHKPT_TBL_PWHE_AGG_SHAPER, sh_id), 408,
                  {{0, 8, 0x88},
                   {8, 4, 0x10},
                   {12, 4, 0x20},
                   {16, 2, 5},
                   {20, 4, 1},
                   {24, 4, 1},
                   {28, 4, 2},
                   {32, 4, 3000},
                   {36, 4, 1},
                   {407, 1, 0x3c}});

    pwhe_coexist_cfg[0] = 1;
    pwhe_coexist_cfg[1] = 2;
    ASSERT_EQ(qos_ea_chkpt_save_pwhe_cfg(), QOS_EA_OK);
    // This saver takes no id argument: the record id is kept in a global beside the values, as it
    // is for the policer mode below.
    expect_golden(stored(QOS_EA_CHKPT_TBL_PWHE_CFG, pwhe_coexist_cfg_chkpt_recid), 8,
                  {{0, 4, 1}, {4, 4, 2}});
    bundle_agg_policer_cfg = 1;
    ASSERT_EQ(qos_ea_chkpt_save_bundle_agg_policer_mode(), QOS_EA_OK);
    expect_golden(
        stored(QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER_MODE, bundle_agg_policer_mode_chkpt_recid), 4,
        {{0, 4, 1}});

    // A hash-result object: 24 bytes of header then n 8-byte entries, its own id at offset 8.
    uint8_t obj[QOS_EA_CHKPT_HASH_REC_BYTES] = {};
    uint16_t n = 2;
    memcpy(obj + 18, &n, 2);
    // The last byte of the second entry: 24 + 15 = 39. The stored length must then be 24 + 2 * 8 =
    // 40, so the record ends exactly with this byte.
    obj[24 + 15] = 0x5e;
    ASSERT_EQ(qos_ea_chkpt_save_hash(obj), QOS_EA_OK);
    uint64_t hash_id = 0;
    // The save writes the new id into the object itself, and the stored copy has to carry the same
    // id.
    memcpy(&hash_id, obj + 8, 8);
    auto hash = stored(QOS_EA_CHKPT_TBL_HASH, hash_id);
    expect_golden(hash, 40, {{8, 8, hash_id}, {18, 2, 2}, {39, 1, 0x5e}});
    // 1025 entries would need 24 + 1025 * 8 = 8224 bytes. The save refuses the count and leaves
    // the id in the object alone, so the deletion below still finds the record.
    n = 1025;
    memcpy(obj + 18, &n, 2);
    EXPECT_EQ(qos_ea_chkpt_save_hash(obj), QOS_EA_ERR_INVALID);
    ASSERT_EQ(qos_ea_chkpt_delete_hash(obj), QOS_EA_OK);
    // `hash_id` is only a copy, so it is read again to see that the deletion zeroed the id inside
    // the object.
    memcpy(&hash_id, obj + 8, 8);
    EXPECT_EQ(hash_id, 0u);
}

} // namespace
