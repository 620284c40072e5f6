// Multi- and dual-policy bookkeeping: per-interface policy kinds, the binding rules on a main
// interface, the pairing and classification-only tables, traffic-class matching, predicates and
// the saved init-data buffers.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/core/qos_ea_log.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "tests/stores/bsdb_test_card.h"

namespace
{

constexpr uint32_t MAIN_IFH = 0x10; // main interface on subslot 1 port 4
constexpr uint32_t BVI_IFH = 0x50;
constexpr uint32_t TUNNEL_IFH = 0x60;
constexpr uint32_t OTHER_IFH = 0x11; // another interface filed in the same port record
constexpr uint32_t EGRESS = 1;

// Sets up three interfaces of different kinds and one egress port record, whose hash holds the
// per-interface policy entries. Helpers create policy records and read entries back; the tests
// file records in that hash, in the if_qos store, or in both.
class MultiPolicyTest : public RelationCard
{
  protected:
    void SetUp() override
    {
        RelationCard::SetUp();
        ASSERT_EQ(qos_util_api_init(), 0u);
        add_interface(MAIN_IFH, TSR_PM_MAPPED_IFT_MAIN, 1, 4);
        add_interface(BVI_IFH, TSR_PM_MAPPED_IFT_BVI_MAIN, 0, 1);
        add_interface(TUNNEL_IFH, TSR_PM_MAPPED_IFT_TUNNEL, 0, 2);
        // Uses the same subslot 1 and port 4 as the main interface, so functions that are given
        // only the interface and direction arrive at this record. Direction 0 has none unless a
        // test creates it.
        ASSERT_EQ(bsdb_new(BSDB_KIND_PORT_MAIN, MAIN_IFH, 0, EGRESS, 1, 0, 4, 0, 0, 0, &db_), 0u);
        ASSERT_NE(db_->hash, nullptr);
        // Set-up may leave a trace behind; clearing it last means that a trace read in a test
        // comes from that test.
        store_clear_err_trace();
    }

    void TearDown() override
    {
        // The saved buffers are shared by the whole program, so they are dropped even if a test
        // stopped early.
        qos_ea_free_init_data_bufs();
        for (if_qos *r : made_) {
            // Classes are released through the record's own list, so this must happen while the
            // record still exists; then the store lets go of the record, and only then is it
            // freed.
            qos_util_free_policy(&r->class_list);
            qos_util_remove_if_qos(r);
            free(r);
        }
        flat_index_reset(uidb_hash);
        free(uidb_hash);
        // The null pointer makes the next start-up create a new hash instead of keeping the freed
        // one.
        uidb_hash = nullptr;
        // Start-up keeps existing tables, so pairs left by a test would show up in the next one.
        // Destroying and recreating both tables empties them, and also restores them after a test
        // that destroyed them itself.
        multi_policy_tables_destroy();
        ASSERT_EQ(seq1_seq2_mapping_db_create(), 0u);
        ASSERT_EQ(dual_policy_classification_only_db_create(), 0u);
        RelationCard::TearDown();
    }

    // Builds an egress record that TearDown releases. With store left false the record is unknown
    // to the if_qos store, which is enough for tests that pass the pointer themselves; searches by
    // policy name and the matching of a pair look records up there and need true.
    if_qos *make(uint32_t ifh, uint32_t policy_type, uint32_t seq_id, const char *name = "P",
                 bool store = false)
    {
        auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        r->ifh = ifh;
        r->dir = EGRESS;
        r->policy_type = policy_type;
        r->seq_id = seq_id;
        // The sequence goes into the low byte so that the two halves of a pair differ: 0x1001 and
        // 0x1002 for the main interface.
        r->qos_ifh = uint64_t(ifh) << 8 | seq_id;
        // The record is zeroed and the last byte is left out of the copy, so a long name still
        // ends in a null.
        strncpy(r->policy_name, name, sizeof r->policy_name - 1);
        // Needed even by tests without classes, because TearDown walks this list.
        queue_init(&r->class_list, QOS_MAX_CLASSES);
        made_.push_back(r);
        if (store) {
            EXPECT_EQ(qos_util_insert_if_qos(r), 0u);
        }
        return r;
    }

    // Returns the interface's entry in the port record, or null if there is none. When several
    // entries share the interface it gives the one the hash finds first.
    bsd_if_info *entry(uint32_t ifh)
    {
        void *data = nullptr;
        hash_search(db_->hash, &ifh, sizeof ifh, &data);
        return static_cast<bsd_if_info *>(data);
    }

    bsdb *db_ = nullptr;
    std::vector<if_qos *> made_;
};

// ---- Per-interface policy kinds ---------------------------------------------------------------

TEST_F(MultiPolicyTest, SinglePolicyTwiceMakesTwoEntriesAndRemovalTakesTheFirst)
{
    // With policy type 0 an insert adds an entry each time and does not look for an earlier one,
    // so one interface can have two.
    if_qos *a = make(MAIN_IFH, 0, 0);
    if_qos *b = make(MAIN_IFH, 0, 0);
    ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db_, a), 0u);
    ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db_, b), 0u);
    EXPECT_EQ(hash_num_entries(db_->hash), 2u);
    EXPECT_EQ(entry(MAIN_IFH)->info.ifq, a);
    // The entry to remove is chosen by interface, not by record: passing b removes the entry that
    // points to a, and b's entry remains.
    EXPECT_EQ(qos_ea_remove_bsdb_hash_entry_by_if_qos(db_, b), 0u);
    EXPECT_EQ(hash_num_entries(db_->hash), 1u);
    EXPECT_EQ(entry(MAIN_IFH)->info.ifq, b);
    EXPECT_EQ(qos_ea_remove_bsdb_hash_entry_by_if_qos(db_, a), 0u);
    EXPECT_EQ(entry(MAIN_IFH), nullptr);
}

TEST_F(MultiPolicyTest, PairEntryKeepsItsBitsUntilTheLastSequenceGoes)
{
    if_qos *s1 = make(MAIN_IFH, 1, 1);
    if_qos *s2 = make(MAIN_IFH, 1, 2);
    ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db_, s1), 0u);
    ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db_, s2), 0u);
    // Both sequences share one entry, unlike two single policies.
    EXPECT_EQ(hash_num_entries(db_->hash), 1u);
    EXPECT_EQ(entry(MAIN_IFH)->policy_type, 1u);
    // Sequence n sets bit n, so 1 and 2 give 0x2 | 0x4 = 0x6; removing sequence 1 leaves 0x4, and
    // the entry goes when no bit is left.
    EXPECT_EQ(entry(MAIN_IFH)->info.seq_bits, 0x6);
    EXPECT_EQ(qos_ea_remove_bsdb_hash_entry_by_if_qos(db_, s1), 0u);
    ASSERT_NE(entry(MAIN_IFH), nullptr);
    EXPECT_EQ(entry(MAIN_IFH)->info.seq_bits, 0x4);
    EXPECT_EQ(qos_ea_remove_bsdb_hash_entry_by_if_qos(db_, s2), 0u);
    EXPECT_EQ(entry(MAIN_IFH), nullptr);
    // Removing a sequence of an interface without an entry is a no-op.
    EXPECT_EQ(qos_ea_remove_bsdb_hash_entry_by_if_qos(db_, s2), 0u);
}

TEST_F(MultiPolicyTest, BsdbEntryRefusals)
{
    // This entry is the witness for the cases below: after each refusal it must still be the only
    // one and still point to this record.
    if_qos *single = make(MAIN_IFH, 0, 0);
    ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db_, single), 0u);
    struct {
        const char *what;
        bool insert;
        bsdb *db;
        if_qos *rec;
    } cases[] = {
        {"insert without bsdb", true, nullptr, make(MAIN_IFH, 0, 0)},
        {"insert without record", true, db_, nullptr},
        {"insert group-id type", true, db_, make(OTHER_IFH, 2, 0)},
        {"insert sequence 3", true, db_, make(OTHER_IFH, 1, 3)},
        // The pair's bits would overwrite the single policy's record pointer.
        {"insert pair over single", true, db_, make(MAIN_IFH, 1, 1)},
        {"remove without bsdb", false, nullptr, single},
        {"remove group-id type", false, db_, make(MAIN_IFH, 2, 0)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        qos_rc rc = c.insert ? qos_ea_insert_update_bsdb_hash_entry_by_if_qos(c.db, c.rec)
                             : qos_ea_remove_bsdb_hash_entry_by_if_qos(c.db, c.rec);
        EXPECT_EQ(rc, QOS_EA_ERR_INVALID);
        EXPECT_EQ(hash_num_entries(db_->hash), 1u);
        EXPECT_EQ(entry(MAIN_IFH)->info.ifq, single);
    }
    // The pair needs a port record of its own, in direction 0, because the interface's entry in
    // db_ belongs to a single policy and refuses pairs.
    bsdb *pair_db = nullptr;
    ASSERT_EQ(bsdb_new(BSDB_KIND_PORT_MAIN, MAIN_IFH, 0, 0, 1, 0, 4, 0, 0, 0, &pair_db), 0u);
    ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(pair_db, make(MAIN_IFH, 1, 1)), 0u);
    EXPECT_EQ(qos_ea_remove_bsdb_hash_entry_by_if_qos(pair_db, make(MAIN_IFH, 1, 3)),
              QOS_EA_ERR_INVALID);
    // A different record from the one inserted is enough here: a pair's bit is cleared by type and
    // sequence, not by pointer.
    EXPECT_EQ(qos_ea_remove_bsdb_hash_entry_by_if_qos(pair_db, make(MAIN_IFH, 1, 1)), 0u);
}

TEST_F(MultiPolicyTest, PolicyTypeAndInfoByInterfaceKind)
{
    // The 9 is no valid answer, so reading 0 afterwards proves that the function wrote the type.
    uint32_t type = 9;
    uint64_t info = 0;
    // The return value tells the outcomes apart: 0 when the interface has no entry, 1 when it has
    // one, 2 for the bridge virtual interface and 3 for an unknown interface. A type of 0 by
    // itself does not say which.
    EXPECT_EQ(qos_ea_get_policy_type_and_info(MAIN_IFH, EGRESS, &type, &info), 0u);
    EXPECT_EQ(type, 0u);
    ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db_, make(MAIN_IFH, 1, 2)), 0u);
    EXPECT_EQ(qos_ea_get_policy_type_and_info(MAIN_IFH, EGRESS, &type, &info), 1u);
    EXPECT_EQ(type, 1u);
    // The info word is shared between a record pointer and the pair's bits, so for a pair only the
    // low byte is compared: sequence 2 gives 0x4.
    EXPECT_EQ(info & 0xff, 0x4u);
    type = 9;
    EXPECT_EQ(qos_ea_get_policy_type_and_info(BVI_IFH, EGRESS, &type, &info), 2u);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(qos_ea_get_policy_type_and_info(0xdead, EGRESS, &type, &info), 3u);
    EXPECT_TRUE(qos_ea_is_multi_policy_applied(MAIN_IFH, EGRESS));
    EXPECT_FALSE(qos_ea_is_multi_policy_applied(MAIN_IFH, 0));
}

TEST_F(MultiPolicyTest, EntrySearchRefusesKindsWithoutARecord)
{
    // A non-null start value makes the clearing visible when the search is refused.
    bsd_if_info *e = reinterpret_cast<bsd_if_info *>(1);
    EXPECT_EQ(qos_ea_search_bsdb_hash_entry(MAIN_IFH, EGRESS, 0, nullptr), QOS_EA_ERR_INVALID);
    // A tunnel maps to a kind the bsdb search refuses; the out-parameter is cleared first.
    EXPECT_EQ(qos_ea_search_bsdb_hash_entry(TUNNEL_IFH, EGRESS, 0, &e), QOS_EA_ERR_INVALID);
    EXPECT_EQ(e, nullptr);
    EXPECT_NE(qos_ea_search_bsdb_hash_entry(0xdead, EGRESS, 0, &e), 0u);
}

TEST_F(MultiPolicyTest, PolicyTypeByNameFindsTheSequenceOfThePair)
{
    // Both records go into the store, since a sequence is found by the policy name its record
    // carries.
    if_qos *s1 = make(MAIN_IFH, 1, 1, "classify", true);
    if_qos *s2 = make(MAIN_IFH, 1, 2, "queue", true);
    // Seeded with values that no case expects, so a field left unwritten would show.
    qos_policy_key key{7, 7};
    // The stored records already say type 1, but the interface has no entry yet, and the entry
    // decides the kind.
    EXPECT_EQ(qos_ea_get_policy_type_by_policy_name(MAIN_IFH, "queue", EGRESS, &key), 0u);
    EXPECT_EQ(key.policy_type, 0u); // no entry yet: a single policy
    ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db_, s1), 0u);
    ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db_, s2), 0u);
    EXPECT_EQ(qos_ea_get_policy_type_by_policy_name(MAIN_IFH, "queue", EGRESS, &key), 0u);
    EXPECT_EQ(key.policy_type, 1u);
    EXPECT_EQ(key.seq_id, 2u);
    EXPECT_EQ(qos_ea_get_policy_type_by_policy_name(MAIN_IFH, "classify", EGRESS, &key), 0u);
    EXPECT_EQ(key.seq_id, 1u);
    EXPECT_EQ(qos_ea_get_policy_type_by_policy_name(MAIN_IFH, "other", EGRESS, &key),
              QOS_EA_ERR_INVALID);
}

TEST_F(MultiPolicyTest, SequencesAppliedDuringAModification)
{
    // Only sequence 1 gets an entry. Sequence 2 is later marked without one, so the marks are
    // independent of the bits that record which sequences are bound.
    ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db_, make(MAIN_IFH, 1, 1)), 0u);
    // Passed in as 1 and cleared only when another sequence was marked before: it stays 1 after
    // the first mark and becomes 0 after the second.
    uint32_t first = 1;
    qos_policy_key k1{1, 1}, k2{1, 2};
    qos_ea_mark_sequence_applied(MAIN_IFH, EGRESS, &k1, &first);
    EXPECT_EQ(first, 1u);
    EXPECT_FALSE(qos_ea_is_both_sequences_applied(MAIN_IFH, EGRESS));
    qos_ea_mark_sequence_applied(MAIN_IFH, EGRESS, &k2, &first);
    EXPECT_EQ(first, 0u);
    EXPECT_TRUE(qos_ea_is_both_sequences_applied(MAIN_IFH, EGRESS));
    // The next modification starts afresh: its first sequence is first again.
    qos_ea_clear_sequences_applied(MAIN_IFH, EGRESS);
    EXPECT_FALSE(qos_ea_is_both_sequences_applied(MAIN_IFH, EGRESS));
    first = 1;
    // Starting with sequence 2 this time shows that first means first marked, not sequence 1.
    qos_ea_mark_sequence_applied(MAIN_IFH, EGRESS, &k2, &first);
    EXPECT_EQ(first, 1u);
}

// ---- Binding rules on a main interface ----------------------------------------------------------

TEST_F(MultiPolicyTest, BindingRulesOnTheMainInterface)
{
    // What the port record holds before the check: nothing, a policy on another interface of the
    // port, a single policy on the main interface, or sequence 1 of a pair there.
    enum existing { NONE, SUB_ONLY, SINGLE, PAIR_SEQ1 };
    struct {
        const char *what;
        existing state;
        // Either of these lifts the refusal caused by a sub-interface's policy, but neither helps
        // once the main interface has a single policy, as the fifth case shows with both set.
        uint32_t port_shaper, exempt;
        qos_multi_policy_check mp;
        qos_rc rc;
        // Not every refusal leaves a trace: binding the same sequence again returns the error code
        // silently.
        bool traced;
    } cases[] = {
        {"nothing bound", NONE, 0, 0, {0, 0}, 0, false},
        {"sub-interface carries a policy", SUB_ONLY, 0, 0, {0, 0}, 0x4fe17c00, true},
        {"sub-interface, port shaper", SUB_ONLY, 1, 0, {0, 0}, 0, false},
        {"sub-interface, exempt", SUB_ONLY, 0, 1, {0, 0}, 0, false},
        {"single policy bound", SINGLE, 1, 1, {1, 1}, 0x4fe17c00, true},
        {"pair bound, new single", PAIR_SEQ1, 0, 0, {0, 0}, 0x4fe17c00, true},
        {"pair bound, same sequence", PAIR_SEQ1, 0, 0, {1, 1}, 0x4fe17c00, false},
        {"pair bound, other sequence", PAIR_SEQ1, 0, 0, {1, 2}, 0, false},
    };
    // Each round builds its state, checks and takes it down again. The removal matters, because a
    // single policy left on the main interface would make the later pair insert fail.
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        if_qos *r = nullptr;
        // Filed under the other interface, so the port record is not empty while the main
        // interface has no entry of its own.
        if (c.state == SUB_ONLY)
            r = make(OTHER_IFH, 0, 0);
        else if (c.state == SINGLE)
            r = make(MAIN_IFH, 0, 0);
        else if (c.state == PAIR_SEQ1)
            r = make(MAIN_IFH, 1, 1);
        if (r) {
            ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db_, r), 0u);
        }
        // Cleared after the insert, so that the trace compared below can come only from the check.
        store_clear_err_trace();
        EXPECT_EQ(qos_ea_check_policy_compatible_on_main_int(db_, MAIN_IFH, EGRESS, 0,
                                                             c.port_shaper, c.exempt, &c.mp),
                  c.rc);
        EXPECT_EQ(store_last_err_trace(), c.traced ? 0x400038u : 0u);
        if (r) {
            ASSERT_EQ(qos_ea_remove_bsdb_hash_entry_by_if_qos(db_, r), 0u);
        }
    }
    // Without a port record there is nothing to conflict with, so the answer is success even with
    // no policy key given.
    EXPECT_EQ(
        qos_ea_check_policy_compatible_on_main_int(nullptr, MAIN_IFH, EGRESS, 0, 0, 0, nullptr),
        0u);
    EXPECT_EQ(qos_ea_check_policy_compatible_on_main_int(db_, 0xdead, EGRESS, 0, 0, 0, nullptr),
              QOS_EA_ERR_INVALID);
}

// ---- Pairing of classification and queuing policies -------------------------------------------

TEST_F(MultiPolicyTest, PairingIsCountedRefusedForAnotherQueuingPolicyAndShown)
{
    EXPECT_EQ(qos_ea_insert_update_seq1_seq2_mapping_entry("A", "B"), 0u);
    // The same pair again does not add an entry but raises its count to 2, which the show data and
    // the removals below confirm.
    EXPECT_EQ(qos_ea_insert_update_seq1_seq2_mapping_entry("A", "B"), 0u);
    // Here 1 means compatible and 0 a conflict. A is tied to B, so C is refused for it, while X
    // has no entry yet and may take any queuing policy.
    EXPECT_EQ(qos_ea_check_seq1_seq2_mapping("A", "B"), 1u);
    EXPECT_EQ(qos_ea_check_seq1_seq2_mapping("A", "C"), 0u);
    EXPECT_EQ(qos_ea_check_seq1_seq2_mapping("X", "C"), 1u);
    EXPECT_EQ(qos_ea_insert_update_seq1_seq2_mapping_entry("A", "C"), QOS_EA_ERR_INVALID);
    // Longer than the 64 characters that a name key keeps.
    std::string long_name(80, 'q');
    EXPECT_EQ(qos_ea_insert_update_seq1_seq2_mapping_entry(long_name.c_str(), "D"), 0u);
    ASSERT_EQ(seq1_seq2_mapping_num_entries(), 2u);

    // Four bytes for the count and then one element per entry. The iterator receives no size, so
    // the buffer must be made for the number of entries first.
    std::vector<uint8_t> buf(4 + 2 * sizeof(seq1_seq2_mapping_show_elem));
    auto *show = reinterpret_cast<seq1_seq2_mapping_show *>(buf.data());
    ASSERT_EQ(seq1_seq2_mapping_iterate(show), 0u);
    ASSERT_EQ(show->count, 2u);
    // The test does not depend on the order in which the table is walked; each element is
    // recognised by its name.
    for (uint32_t i = 0; i < 2; i++) {
        const seq1_seq2_mapping_show_elem &e = show->elem[i];
        if (std::string(e.seq1_name) == "A") {
            EXPECT_STREQ(e.seq2_name, "B");
            EXPECT_EQ(e.ref_count, 2u);
        } else {
            EXPECT_EQ(std::string(e.seq1_name), long_name.substr(0, 64));
            EXPECT_STREQ(e.seq2_name, "D");
        }
    }

    // Drops the count from 2 to 1 and keeps the entry; the next call drops it to 0 and deletes the
    // entry. A third finds nothing and still succeeds.
    EXPECT_EQ(qos_ea_remove_update_seq1_seq2_mapping_entry("A", "B"), 0u);
    EXPECT_EQ(seq1_seq2_mapping_num_entries(), 2u);
    EXPECT_EQ(qos_ea_remove_update_seq1_seq2_mapping_entry("A", "B"), 0u);
    EXPECT_EQ(seq1_seq2_mapping_num_entries(), 1u);
    EXPECT_EQ(qos_ea_remove_update_seq1_seq2_mapping_entry("A", "B"), 0u);
    // The name key is bounded: the 80-character name is found through its first 64.
    EXPECT_EQ(qos_ea_remove_update_seq1_seq2_mapping_entry(long_name.substr(0, 64).c_str(), "D"),
              0u);
    EXPECT_EQ(seq1_seq2_mapping_num_entries(), 0u);
}

TEST_F(MultiPolicyTest, StalePairIsRefusedWithoutChange)
{
    ASSERT_EQ(qos_ea_insert_update_seq1_seq2_mapping_entry("A", "B"), 0u);
    uint8_t key[MULTI_POLICY_KEY_BYTES];
    // The lookup must use the same fixed-size key that the table was filled with, not the bare
    // string.
    multi_policy_name_key("A", key);
    void *data = nullptr;
    hash_search(seq1_seq2_mapping_db, key, sizeof key, &data);
    // Forces a state that the insert and remove calls do not leave behind: an entry with no
    // references. Removal must then fail and keep the entry.
    static_cast<seq1_seq2_mapping_entry *>(data)->ref_count = 0;
    EXPECT_EQ(qos_ea_remove_update_seq1_seq2_mapping_entry("A", "B"), QOS_EA_ERR_INVALID);
    EXPECT_EQ(seq1_seq2_mapping_num_entries(), 1u);
}

TEST_F(MultiPolicyTest, MissingPairingTableIsSuccess)
{
    // Both tables are gone for the rest of this test; TearDown tolerates that and creates them
    // again.
    multi_policy_tables_destroy();
    // With no table no pair can conflict, so the check answers 1 for compatible, while insert and
    // remove report success without doing anything.
    EXPECT_EQ(qos_ea_check_seq1_seq2_mapping("A", "B"), 1u);
    EXPECT_EQ(qos_ea_insert_update_seq1_seq2_mapping_entry("A", "B"), 0u);
    EXPECT_EQ(qos_ea_remove_update_seq1_seq2_mapping_entry("A", "B"), 0u);
    EXPECT_EQ(qos_ea_dual_policy_classification_only_check_mapping(make(MAIN_IFH, 1, 1)), 0u);
}

TEST_F(MultiPolicyTest, ClassificationOnlyCheckNeedsReferences)
{
    if_qos *r = make(MAIN_IFH, 1, 1, "classify");
    EXPECT_EQ(qos_ea_dual_policy_classification_only_check_mapping(nullptr), 0u);
    EXPECT_EQ(qos_ea_dual_policy_classification_only_check_mapping(r), 0u);
    // The entry is built by hand and handed to the table, and the test does not free it
    // afterwards.
    auto *e = static_cast<dual_policy_classification_only_entry *>(
        calloc(1, sizeof(dual_policy_classification_only_entry)));
    queue_init(&e->acl_q, 0);
    uint8_t key[MULTI_POLICY_KEY_BYTES];
    multi_policy_name_key("classify", key);
    ASSERT_EQ(hash_insert(dual_policy_classification_only_db, key, sizeof key, e), 0u);
    // An entry with no references counts as no mapping; its presence alone is not enough, and the
    // answer turns to 1 once the count is raised.
    EXPECT_EQ(qos_ea_dual_policy_classification_only_check_mapping(r), 0u);
    e->ref_count = 1;
    EXPECT_EQ(qos_ea_dual_policy_classification_only_check_mapping(r), 1u);
}

// ---- Traffic-class matching ---------------------------------------------------------------------

class TrafficClassTest : public MultiPolicyTest
{
  protected:
    // Appends a class straight to the record's list. The traffic-class marks live in the scratch
    // record, so with with_tmp false the flag and value passed in are dropped.
    class_info *add_class(if_qos *r, uint8_t tc_flag, uint64_t tc_value, bool leaf = true,
                          bool with_tmp = true)
    {
        class_info *ci = qos_util_alloc_class_info(with_tmp);
        EXPECT_NE(ci, nullptr);
        queue_init(&ci->child, QOS_MAX_CLASSES);
        ci->node_flags = leaf ? CLASS_NODE_LEAF : 0;
        // Taken before the class is queued, so it equals its position: 0, 1, 2 and so on.
        ci->walk_idx = uint16_t(queue_size(&r->class_list));
        if (ci->tmp) {
            ci->tmp->tc_mark_flag = tc_flag;
            ci->tmp->tc_mark_value = tc_value;
        }
        EXPECT_EQ(queue_enqueue(&r->class_list, ci), 1);
        return ci;
    }
};

TEST_F(TrafficClassTest, ClassificationClassFindsItsQueuingClass)
{
    if_qos *s1 = make(MAIN_IFH, 1, 1, "classify", true);
    if_qos *s2 = make(MAIN_IFH, 1, 2, "queue", true);
    // First in the queue but with bit 1 only, so a search that took the first queuing class would
    // be caught.
    add_class(s2, 0x2, 1ull << 1);
    class_info *tc6 = add_class(s2, 0x2, 1ull << 6);
    // Flag 0x4 marks the queuing class that takes classification classes without a traffic class,
    // such as the one named plain below.
    class_info *open = add_class(s2, 0x4, 0);
    class_info *c70 = add_class(s1, 0x1, 70); // traffic class 70 selects bit 6
    class_info *plain = add_class(s1, 0x0, 0);
    // Traffic class 9 is in neither mask, which hold bits 1 and 6. The class without a mask is no
    // fallback for it, so the search fails.
    class_info *c9 = add_class(s1, 0x1, 9);

    // Only the classification record is passed in; its queuing partner is found through the store,
    // which is why both were stored. Searches are valid after this call and until the matching
    // free.
    ASSERT_EQ(qos_ea_match_traffic_class_init(s1), 0u);
    EXPECT_EQ(qos_ea_matching_class_count, 3u);
    class_info *found = nullptr;
    EXPECT_EQ(qos_ea_find_matching_traffic_class(c70, &found), 0u);
    EXPECT_EQ(found, tc6);
    EXPECT_EQ(qos_ea_find_matching_traffic_class(plain, &found), 0u);
    EXPECT_EQ(found, open);
    EXPECT_EQ(qos_ea_find_matching_traffic_class(c9, &found), QOS_EA_ERR_INVALID);
    // The pointer still held the previous hit, so null here shows that a failed search clears it.
    EXPECT_EQ(found, nullptr);

    // Called with the classification record, yet it also drops the scratch records of the queuing
    // classes. Their marks cannot be read after this.
    qos_ea_match_traffic_class_free(s1);
    EXPECT_EQ(qos_ea_matching_class_count, 0u);
    EXPECT_EQ(tc6->tmp, nullptr);
    EXPECT_EQ(open->tmp, nullptr);
}

TEST_F(TrafficClassTest, MatchingRefusals)
{
    if_qos *s1 = make(MAIN_IFH, 1, 1, "classify", true);
    class_info *c = add_class(s1, 0x1, 1);
    EXPECT_EQ(qos_ea_match_traffic_class_init(nullptr), QOS_EA_ERR_INVALID);
    // Without its queuing record the classification record cannot be matched.
    EXPECT_EQ(qos_ea_match_traffic_class_init(s1), QOS_EA_ERR_INVALID);
    // Records that are not the classification policy of a pair need nothing.
    EXPECT_EQ(qos_ea_match_traffic_class_init(make(OTHER_IFH, 0, 0)), 0u);

    if_qos *s2 = make(MAIN_IFH, 1, 2, "queue", true);
    add_class(s2, 0x4, 0, /*leaf=*/false, /*with_tmp=*/false); // not a leaf: skipped
    // A leaf without a scratch record does not stop the set-up, but it has no marks to compare, so
    // the search for c below finds nothing.
    add_class(s2, 0x4, 0, /*leaf=*/true, /*with_tmp=*/false);
    ASSERT_EQ(qos_ea_match_traffic_class_init(s1), 0u);
    class_info *found = nullptr;
    EXPECT_EQ(qos_ea_find_matching_traffic_class(c, &found), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_find_matching_traffic_class(nullptr, &found), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_find_matching_traffic_class(c, nullptr), QOS_EA_ERR_INVALID);
    // Here the classification side lacks the scratch record: without marks the class is refused,
    // not treated as unmarked.
    class_info *no_tmp = add_class(s1, 0, 0, true, false);
    EXPECT_EQ(qos_ea_find_matching_traffic_class(no_tmp, &found), QOS_EA_ERR_INVALID);
    qos_ea_match_traffic_class_free(s1);
}

// ---- Predicates -----------------------------------------------------------------------------

TEST_F(MultiPolicyTest, Predicates)
{
    // The first five columns are the inputs, the last four the expected answers. Sequence 2 of a
    // pair and policy type 2 count as second policies, and so satisfy the two wider predicates
    // too. A port shaper alone satisfies only the override form, while the linked form needs
    // np_down and all_np together: np_down by itself gives false.
    struct {
        uint32_t type, seq, port_shaper, np_down, all_np;
        bool second, override_, linked, seq2;
    } cases[] = {
        {0, 0, 0, 0, 0, false, false, false, false}, {0, 0, 1, 0, 0, false, true, false, false},
        {0, 0, 0, 1, 1, false, false, true, false},  {0, 0, 0, 1, 0, false, false, false, false},
        {1, 1, 0, 0, 0, false, false, false, false}, {1, 2, 0, 0, 0, true, true, true, true},
        {2, 0, 0, 0, 0, true, true, true, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " seq " << c.seq);
        if_qos *r = make(MAIN_IFH, c.type, c.seq);
        r->port_shaper = c.port_shaper;
        r->np_down = c.np_down;
        r->is_all_np_virtual_interface = c.all_np;
        EXPECT_EQ(qos_ea_if_qos_is_second_policy(r), c.second);
        EXPECT_EQ(qos_ea_if_qos_is_second_policy_or_override(r), c.override_);
        EXPECT_EQ(qos_ea_if_qos_is_second_policy_or_linked(r), c.linked);
        EXPECT_EQ(qos_ea_is_multi_policy_seq2(r), c.seq2);
    }
    EXPECT_FALSE(qos_ea_if_qos_is_second_policy_or_override(nullptr));
    EXPECT_FALSE(qos_ea_if_qos_is_second_policy_or_linked(nullptr));
    // Walks the kinds 0 to 16, so that the refusals are checked as well as the accepted 1, 3, 4
    // and 5.
    for (uint32_t ift = 0; ift <= 16; ift++)
        EXPECT_EQ(qos_ea_intf_supports_multi_policy(ift), ift == 1 || (ift >= 3 && ift <= 5));
}

// ---- Saved init-data buffers ----------------------------------------------------------------

TEST_F(MultiPolicyTest, SavedInitDataBuffersAreCopiesSelectedByIndex)
{
    char a[] = "first", b[] = "second buffer";
    const void *bufs[] = {a, b};
    // The sizes include the terminating null, so the saved copies can be compared as strings.
    uint64_t sizes[] = {sizeof a, sizeof b};
    const void *got = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(qos_ea_get_init_data_buf(&got, &size), 0u);
    // Saving a count of zero leaves nothing to select, so even index 0 yields no buffer.
    qos_ea_save_init_data_bufs(bufs, sizes, 0);
    qos_ea_set_init_data_index(0);
    EXPECT_EQ(qos_ea_get_init_data_buf(&got, &size), 0u);

    qos_ea_save_init_data_bufs(bufs, sizes, 2);
    a[0] = 'X'; // the saved set is a copy
    qos_ea_set_init_data_index(0);
    ASSERT_EQ(qos_ea_get_init_data_buf(&got, &size), 1u);
    EXPECT_STREQ(static_cast<const char *>(got), "first");
    EXPECT_EQ(size, sizeof a);
    qos_ea_set_init_data_index(1);
    ASSERT_EQ(qos_ea_get_init_data_buf(&got, &size), 1u);
    EXPECT_STREQ(static_cast<const char *>(got), "second buffer");
    // Two buffers were saved, so 0 and 1 are valid; the index one past the end and a negative one
    // are answered with 0, not read.
    for (int32_t bad : {2, -1}) {
        qos_ea_set_init_data_index(bad);
        EXPECT_EQ(qos_ea_get_init_data_buf(&got, &size), 0u);
    }
    // Back to a valid index before the free, so that the final 0 is due to the released buffers
    // and not to the bad index set in the loop.
    qos_ea_set_init_data_index(0);
    qos_ea_free_init_data_bufs();
    EXPECT_EQ(qos_ea_get_init_data_buf(&got, &size), 0u);
}

} // namespace
