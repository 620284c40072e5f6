// Results programming: the hash entries sent to the resource manager's hash service, the result
// arrays, and the add, replay, remove, modify and show actions through the key manager.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_log.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/bundle_agg_pol.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/qos_mode_cfg.h"
#include "platform/log/capture.h"
#include "tests/hardware/classres_fixture.h"
#include "tests/hardware/results_fixture.h"
#include "tests/support/scoped_global.h"

namespace results_test
{
namespace
{

// ---- Hash entries -------------------------------------------------------------------------

using HashEntries = ResultsFixture;

// One entry of each kind goes out in a single call, then the check is made twice: on what the hash
// service stored, and on srh_entries, the request array as the last call left it. The delete then
// reuses the same two keys.
TEST_F(HashEntries, SendsKeysAndResultsByKindAndDeleteRemovesThem)
{
    // The seeds keep the two results apart: slot 0 starts 40 41 42 and slot 1 starts 80 81 82, so
    // a result taken from the wrong index fails the comparison.
    put_entry(0, QOS_EA_RESULT_KIND_HASH, 0x40);
    put_entry(1, QOS_EA_RESULT_KIND_REDIRECT, 0x80);
    ASSERT_EQ(qos_ea_program_hash_entries(QOS_EA_HASH_ADD, &ifq_, 2), QOS_EA_OK);

    prm_hash_entry e;
    ASSERT_TRUE(stored(0, &e));
    EXPECT_EQ(e.kind, QOS_EA_RESULT_KIND_HASH);
    EXPECT_EQ(e.result, slot_prefix(0, QOS_EA_HASH_RESULT_BYTES));
    // A redirect entry carries the first 32 bytes of its TCAM result.
    ASSERT_TRUE(stored(1, &e));
    EXPECT_EQ(e.kind, QOS_EA_RESULT_KIND_REDIRECT);
    EXPECT_EQ(e.result, slot_prefix(1, QOS_EA_REDIRECT_RESULT_BYTES));
    EXPECT_EQ(prm_hash_count(0), 0u) << "entries go to the interface's NP only";

    // The request itself is read here because the service's copy would not show stray bytes placed
    // after the key or the result.
    const prm_srh_qos_intf_entry &r = srh_entries[1];
    EXPECT_EQ(uint32_t(r.channel), 1u);
    EXPECT_EQ(uint32_t(r.key_size), 8u);
    EXPECT_EQ(uint32_t(r.word_8), 0u);
    EXPECT_EQ(uint32_t(r.result_size), 32u);
    // The request's key field is wider than the 8 bytes in use, and the rest must go out as zeros
    // rather than as leftovers of an earlier request.
    for (size_t i = QOS_EA_HASH_KEY_BYTES; i < sizeof(r.key); i++)
        ASSERT_EQ(r.key[i], 0) << "key byte " << i;
    // put_entry filled the slot past the 32 bytes a redirect uses; index 32 of this slot holds
    // 0x80 + 32 = 0xa0. A copy of the whole slot would therefore show up here as a nonzero byte.
    for (size_t i = QOS_EA_REDIRECT_RESULT_BYTES; i < sizeof(r.result); i++)
        ASSERT_EQ(r.result[i], 0) << "no byte of the slot beyond the redirect result: " << i;

    // The hash arrays are untouched since the add, so the delete finds both entries by the keys
    // that were sent before.
    ASSERT_EQ(qos_ea_program_hash_entries(QOS_EA_HASH_DEL, &ifq_, 2), QOS_EA_OK);
    EXPECT_TRUE(prm_hash_entries().empty());
    // A delete sends the key with result size 66 and no result bytes, whatever the kind.
    for (uint32_t j = 0; j < 2; j++) {
        EXPECT_EQ(uint32_t(srh_entries[j].result_size), 66u);
        for (uint8_t b : srh_entries[j].result)
            ASSERT_EQ(b, 0);
    }
}

TEST_F(HashEntries, ModifyRewritesResultsInPlace)
{
    put_entry(0, QOS_EA_RESULT_KIND_HASH, 0x10);
    ASSERT_EQ(qos_ea_program_hash_entries(QOS_EA_HASH_ADD, &ifq_, 1), QOS_EA_OK);
    // Byte 33 was 0x10 + 33 = 0x31. It lies past the 32 bytes of a redirect result, so seeing 0xee
    // in the service also shows that a modify sends the full-length result for this kind.
    hash_results[0][33] = 0xee;
    ASSERT_EQ(qos_ea_program_hash_entries(QOS_EA_HASH_MOD, &ifq_, 1), QOS_EA_OK);
    prm_hash_entry e;
    ASSERT_TRUE(stored(0, &e));
    EXPECT_EQ(e.result[33], 0xee);
    // The key did not change, so the modify must replace the entry; a second one would mean it had
    // been added instead.
    EXPECT_EQ(prm_hash_entries().size(), 1u);
}

// A repeated add is the one answer turned into success. A modify of an unknown key and an
// arbitrary service code both reach the caller unchanged.
TEST_F(HashEntries, ExistingEntryCountsAsSuccessOtherCodesArePassedOn)
{
    put_entry(0, QOS_EA_RESULT_KIND_HASH, 0x10);
    ASSERT_EQ(qos_ea_program_hash_entries(QOS_EA_HASH_ADD, &ifq_, 1), QOS_EA_OK);
    EXPECT_EQ(qos_ea_program_hash_entries(QOS_EA_HASH_ADD, &ifq_, 1), QOS_EA_OK)
        << "the service answers 17 for a key it holds";

    // Index 1 has not been sent yet, so modifying it by itself, with first index 1 and count 1,
    // must give the service's own not-found code.
    put_entry(1, QOS_EA_RESULT_KIND_HASH, 0x20);
    EXPECT_EQ(qos_ea_program_one_block_hash_entries(QOS_EA_HASH_MOD, &ifq_, 1, 1),
              PRM_SRH_ERR_NOT_FOUND);
    // Mode once with 1 makes the next call fail with the given code. The call carries entry 0,
    // which the service already holds, and entry 1, which is new, so entry 1 shows whether
    // anything was stored.
    plat::fault_set("rvp_prm_srh_qos_intf_add", plat::fault_mode::once, 1, 0x4fdf4400);
    EXPECT_EQ(qos_ea_program_hash_entries(QOS_EA_HASH_ADD, &ifq_, 2), 0x4fdf4400u);
    prm_hash_entry e;
    EXPECT_FALSE(stored(1, &e));
}

TEST_F(HashEntries, HashDumpShowsEachEntryAndNoResultOnDelete)
{
    // With seed 0 result byte i has the value i, which makes the expected dump the plain run
    // 000102 and so on.
    put_entry(0, QOS_EA_RESULT_KIND_HASH, 0x00);
    qos_ea_event_type[QOS_EA_DBG_HASH_PGM].enabled = 1;
    plat::log_clear();
    // The return codes are kept and checked after the switch is off again. A fatal assertion
    // leaves the test at once, and one placed here would leave the dump enabled for the tests that
    // follow.
    qos_rc add = qos_ea_program_hash_entries(QOS_EA_HASH_ADD, &ifq_, 1);
    qos_rc del = qos_ea_program_hash_entries(QOS_EA_HASH_DEL, &ifq_, 1);
    qos_ea_event_type[QOS_EA_DBG_HASH_PGM].enabled = 0;
    ASSERT_EQ(add, QOS_EA_OK);
    ASSERT_EQ(del, QOS_EA_OK);
    std::string result_hex;
    for (size_t i = 0; i < QOS_EA_HASH_RESULT_BYTES; i++) {
        // Two hex digits and the terminating zero.
        char b[3];
        std::snprintf(b, sizeof b, "%02x", unsigned(i));
        result_hex += b;
    }
    std::vector<std::string> lines = plat::log_lines("debug");
    // Looks for the text anywhere within a line, so whatever the log puts before or after it does
    // not matter.
    auto has = [&](const std::string &text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("Chan: 1 keysize: 8 result_size: 66 "));
    // The key follows from put_entry for index 0: byte i is 1 + 16 * i, giving 01, 11, 21 up to
    // 71.
    std::string added = "Index: 0 Key: 0111213141516171 Result: ";
    added += result_hex;
    EXPECT_TRUE(has(added));
    EXPECT_TRUE(has("Index: 0 Key: 0111213141516171 Result: NULL"));
}

TEST_F(HashEntries, NoResultsMakesNoCall)
{
    // Every add call would fail from here on, so an OK result proves that a count of zero returns
    // without calling the service.
    plat::fault_set("rvp_prm_srh_qos_intf_add", plat::fault_mode::always);
    EXPECT_EQ(qos_ea_program_hash_entries(QOS_EA_HASH_ADD, &ifq_, 0), QOS_EA_OK);
}

TEST_F(HashEntries, BadArgumentsAreRefusedBeforeAnyCall)
{
    // The service would answer 0x1234, a code unlike QOS_EA_ERR_INVALID. Each refusal below is
    // thus known to come from the argument checks, and the last case, which expects 0x1234, is
    // known to have passed them.
    plat::fault_set("rvp_prm_srh_qos_intf_add", plat::fault_mode::always, 1, 0x1234);
    struct bad_case {
        const char *what;
        uint32_t action, first, count;
    };
    // The range cases work on the last index, first + count - 1. First 1 with a count of
    // QOS_EA_MAX_RESULTS ends one past the final slot. First 0xffffffff with count 2 adds up to 1
    // in 32 bits, so a check on the sum alone would let it through.
    const bad_case blocks[] = {
        {"count 0", QOS_EA_HASH_ADD, 0, 0},
        {"count above a block", QOS_EA_HASH_ADD, 0, QOS_EA_SRH_BLOCK_MAX + 1},
        {"last index at the slot count", QOS_EA_HASH_ADD, 1, QOS_EA_MAX_RESULTS},
        {"last index beyond the slots", QOS_EA_HASH_ADD, QOS_EA_MAX_RESULTS, 1},
        {"first index wrapping round", QOS_EA_HASH_ADD, 0xffffffffu, 2},
        {"unknown action", 3, 0, 1},
    };
    for (const bad_case &c : blocks)
        EXPECT_EQ(qos_ea_program_one_block_hash_entries(c.action, &ifq_, c.first, c.count),
                  QOS_EA_ERR_INVALID)
            << c.what;
    EXPECT_EQ(qos_ea_program_one_block_hash_entries(QOS_EA_HASH_ADD, nullptr, 0, 1),
              QOS_EA_ERR_INVALID);
    // The outer call makes its own checks: a null interface, and a count one larger than the
    // arrays hold.
    EXPECT_EQ(qos_ea_program_hash_entries(QOS_EA_HASH_ADD, nullptr, 1), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_program_hash_entries(QOS_EA_HASH_ADD, &ifq_, QOS_EA_MAX_RESULTS + 1),
              QOS_EA_ERR_INVALID);
    // The last slot itself is in range and reaches the service.
    EXPECT_EQ(
        qos_ea_program_one_block_hash_entries(QOS_EA_HASH_ADD, &ifq_, QOS_EA_MAX_RESULTS - 1, 1),
        0x1234u);
}

TEST_F(HashEntries, FullArrayGoesInOneCall)
{
    for (uint32_t i = 0; i < QOS_EA_MAX_RESULTS; i++)
        put_entry(i, QOS_EA_RESULT_KIND_HASH, uint8_t(i));
    // Keys of put_entry repeat every 256 indexes: make every key distinct.
    for (uint32_t i = 0; i < QOS_EA_MAX_RESULTS; i++)
        hash_keys[i][7] = uint8_t(i >> 8);
    // The fault waits for the second add call. An OK result therefore means that the whole array
    // went out in the first.
    plat::fault_set("rvp_prm_srh_qos_intf_add", plat::fault_mode::once, 2);
    EXPECT_EQ(qos_ea_program_hash_entries(QOS_EA_HASH_ADD, &ifq_, QOS_EA_MAX_RESULTS), QOS_EA_OK);
    // This holds only if no two keys are equal, since a repeated key would not make a further
    // entry.
    EXPECT_EQ(prm_hash_count(1), QOS_EA_MAX_RESULTS);
}

// ---- Result arrays and start-up -----------------------------------------------------------

using ResultArrays = ResultsFixture;

// The keys have no allocation of their own: hash_keys points into the checkpoint block, so the
// block's layout and the slot count have to agree. The test pins where the keys begin, the cleared
// word and where the last key ends.
TEST_F(ResultArrays, KeysLiveInsideTheCheckpointBlock)
{
    ASSERT_NE(chkpt_hash, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(hash_keys), chkpt_hash + QOS_EA_KEY_BLOCK_KEYS_AT);
    uint64_t word;
    // Copied out as bytes, so the read does not depend on how the word is aligned in the block.
    std::memcpy(&word, chkpt_hash + QOS_EA_KEY_BLOCK_CLEARED_AT, sizeof(word));
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(num_result_slots, QOS_EA_MAX_RESULTS);
    // The last key ends 4 bytes before the block's end.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(hash_keys[QOS_EA_MAX_RESULTS - 1]) +
                  QOS_EA_HASH_KEY_BYTES + 4,
              chkpt_hash + QOS_EA_KEY_BLOCK_BYTES);
}

TEST_F(ResultArrays, AllocateRefusesSizesTheKeyBlockCannotHold)
{
    qos_tcam_result_slot *t = nullptr;
    qos_hash_result_slot *h = nullptr;
    // The fixture's set-up has already created the arrays. Their block address is noted so that a
    // refused call can be shown not to have replaced it.
    uint8_t *block = chkpt_hash;
    // Zero slots, one slot too many and a missing output pointer are each refused, and the output
    // pointer that was passed stays null.
    EXPECT_EQ(allocate_result_and_key_buffers(0, &t, &h), QOS_EA_ERR_INVALID);
    EXPECT_EQ(allocate_result_and_key_buffers(QOS_EA_MAX_RESULTS + 1, &t, &h), QOS_EA_ERR_INVALID);
    EXPECT_EQ(allocate_result_and_key_buffers(8, nullptr, &h), QOS_EA_ERR_INVALID);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(chkpt_hash, block) << "a refused call changes nothing";
}

TEST_F(ResultArrays, EveryProgrammingCallLeavesTheFullSlotCount)
{
    // A wrong count is planted first. Action 7 is refused, yet the count must be back at the full
    // number, so it is restored even on a call that programs nothing.
    num_result_slots = 3;
    EXPECT_EQ(qos_ea_program_results(7, &ifq_, nullptr, classes_, 0), QOS_EA_ERR_INVALID);
    EXPECT_EQ(num_result_slots, QOS_EA_MAX_RESULTS);
    EXPECT_EQ(qos_ea_program_results(QOS_EA_ADD, nullptr, nullptr, classes_, 0),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(num_result_slots, QOS_EA_MAX_RESULTS);
}

// Supplies the three inputs start-up needs: an event loop, a name and a set of callbacks.
// ResultsFixture has already created the result arrays, so each start-up in these tests meets
// arrays in use.
class ResultsStartup : public ResultsFixture
{
  protected:
    // Does nothing; it gives the callback set a valid function to register.
    static void prm_notify(void *, const rvp_prm_notif *) {}
    void SetUp() override
    {
        ResultsFixture::SetUp();
        // The connection lives as long as the process, as in the agent: so does its loop.
        static event_mgr_t *loop = event_manager_create(nullptr, "/dev/results_test", 0, 0);
        evm_ = loop;
        ASSERT_NE(evm_, nullptr);
        cbs_.prm = &prm_notify;
    }
    void TearDown() override
    {
        // prm_conn is global. Clearing it lets the next test begin without a connection, which the
        // failed-open test relies on when it expects null.
        prm_conn = nullptr;
        ResultsFixture::TearDown();
    }
    event_mgr_t *evm_ = nullptr;
    qos_ea_notif_cbs cbs_{};
};

TEST_F(ResultsStartup, OpensTheConnectionAndKeepsTheArrays)
{
    // Start-up must not move the arrays, because the address noted here would then differ.
    qos_tcam_result_slot *tcam = tcam_results;
    ASSERT_EQ(qos_ea_results_api_init(evm_, "korvane", &cbs_), QOS_EA_OK);
    EXPECT_NE(prm_conn, nullptr);
    EXPECT_EQ(tcam_results, tcam) << "a second start-up keeps the arrays in use";
    EXPECT_EQ(num_result_slots, QOS_EA_MAX_RESULTS);
}

TEST_F(ResultsStartup, MissingInputOrFailedOpenIsAnError)
{
    EXPECT_EQ(qos_ea_results_api_init(nullptr, "korvane", &cbs_), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_results_api_init(evm_, nullptr, &cbs_), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_results_api_init(evm_, "korvane", nullptr), QOS_EA_ERR_INVALID);
    // All inputs are valid this time, so the error can come only from the open. Neither this call
    // nor the refused ones before it may leave a connection behind.
    plat::fault_set("rvp_prm_mgr_open", plat::fault_mode::once);
    EXPECT_EQ(qos_ea_results_api_init(evm_, "korvane", &cbs_), QOS_EA_ERR_INVALID);
    EXPECT_EQ(prm_conn, nullptr);
}

// ---- Programming actions ------------------------------------------------------------------

using ProgramAdd = ProgramFixture;

// With NPS = 2, chips 0 and 1 are accepted while 2 and 3 return 22 and attach nothing. The same
// record is moved from chip to chip, and attached() asks about the chip it currently names.
TEST_F(ProgramAdd, ChipMustNameAnExistingNetworkProcessor)
{
    struct chip_case {
        uint32_t chip;
        qos_rc rc;
    };
    // Chips count from 0: the NP count itself is one past the last chip.
    for (chip_case c : {chip_case{0, QOS_EA_OK}, chip_case{NPS - 1, QOS_EA_OK}, chip_case{NPS, 22},
                        chip_case{NPS + 1, 22}}) {
        q_->chip = c.chip;
        EXPECT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), c.rc)
            << "chip " << c.chip;
        EXPECT_EQ(attached(), c.rc == QOS_EA_OK) << "chip " << c.chip;
    }
}

TEST_F(ProgramAdd, AttachesRecordsAndCheckpointsWhatItProgrammed)
{
    // A recognisable pattern in TCAM slot 0. The comparison below uses the slot as it stands after
    // the call, so it tests that the key manager received the current contents.
    std::memset(tcam_results[0], 0x5a, QOS_EA_TCAM_RESULT_BYTES);
    ASSERT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), QOS_EA_OK);
    EXPECT_TRUE(attached());
    EXPECT_EQ(km_results(),
              std::vector<uint8_t>(tcam_results[0], tcam_results[0] + QOS_EA_TCAM_RESULT_BYTES));
    // The hash bit is set although this record has no classes: it marks the hash step as
    // completed, not that entries exist.
    EXPECT_EQ(q_->pgm & (IF_QOS_PGM_KM | IF_QOS_PGM_HASH), IF_QOS_PGM_KM | IF_QOS_PGM_HASH);
    // The checkpoint must carry the same bits as the record, because a restarted agent has to know
    // what was programmed.
    EXPECT_EQ(saved_pgm(), q_->pgm);
    // The record's temporary side data is released by the time the call returns.
    EXPECT_EQ(static_cast<void *>(q_->ifqos_tmp_data), nullptr);

    km_uidb_info info{};
    ASSERT_EQ(km_cm_get_policy_uidb_info_v2(q_->ifh, km_get_context("p"), 0, 1, &info), 0);
    // Compares sizeof(info) bytes starting at qos_id, so the fields of if_qos from there on must
    // keep the layout of km_uidb_info.
    EXPECT_EQ(std::memcmp(&info, &q_->qos_id, sizeof(info)), 0)
        << "the record's UIDB block is what the key manager answers";
}

TEST_F(ProgramAdd, AlreadyAttachedInterfaceKeepsItsTcamResults)
{
    std::memset(tcam_results[0], 0x11, QOS_EA_TCAM_RESULT_BYTES);
    ASSERT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), QOS_EA_OK);
    std::vector<uint8_t> first = km_results();
    // The slot changes between the two adds. If the second add rewrote the attachment, the key
    // manager would now hold 0x22 instead of 0x11. A replay behaves the other way and does rewrite
    // it.
    std::memset(tcam_results[0], 0x22, QOS_EA_TCAM_RESULT_BYTES);
    ASSERT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), QOS_EA_OK);
    EXPECT_EQ(uint32_t(q_->is_policy_attached), 1u);
    EXPECT_EQ(km_results(), first);
}

TEST_F(ProgramAdd, MemberRecordsTakeTheirUidbInfoFromTheMemberLink)
{
    // A bundle member has a bundle handle, here 0x2000, and a link handle of its own, 0x2100. They
    // differ so that the query below shows which of the two the record's UIDB block belongs to.
    q_->bndl = 1;
    q_->ul_ifh = 0x2100;
    ASSERT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), QOS_EA_OK);
    km_uidb_info info{};
    ASSERT_EQ(km_cm_get_policy_uidb_info_v2(0x2100, km_get_context("p"), 0, 1, &info), 0);
    EXPECT_EQ(std::memcmp(&info, &q_->qos_id, sizeof(info)), 0);
}

// The failures move step by step through the add: no record, no context for the policy, a failed
// attach, and a failed read after programming. The bits in pgm must match how far each attempt
// came, since the caller undoes the work from them.
TEST_F(ProgramAdd, FailingStepStopsAndLeavesEarlierStepsForTheCaller)
{
    EXPECT_EQ(qos_ea_program_results(QOS_EA_ADD, nullptr, &resolution_, classes_, 0),
              QOS_EA_ERR_INVALID);

    std::strcpy(q_->policy_name, "unknown");
    EXPECT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0),
              QOS_EA_ERR_INVALID);
    std::strcpy(q_->policy_name, "p");

    // The attach itself fails, so nothing was programmed and pgm stays 0.
    plat::fault_set("km_cm_program_policy", plat::fault_mode::once, 1, 0x777);
    EXPECT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), 0x777u);
    EXPECT_EQ(q_->pgm, 0);

    // The UIDB information is read after programming, so this failure comes with both bits set and
    // the policy attached. The add does not roll itself back.
    plat::fault_set("km_cm_get_policy_uidb_info_v2", plat::fault_mode::once, 1, 0x778);
    EXPECT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), 0x778u);
    EXPECT_EQ(q_->pgm & (IF_QOS_PGM_KM | IF_QOS_PGM_HASH), IF_QOS_PGM_KM | IF_QOS_PGM_HASH)
        << "the caller's undo reads what was programmed";
    EXPECT_TRUE(attached());
}

TEST_F(ProgramAdd, SecondOrLinkedPolicyRecordProgramsNothing)
{
    struct shared_case {
        const char *what;
        uint32_t policy_type, seq_id, np_down, all_np;
        const char *policy;
    };
    // Neither record owns its programming. The first is the second policy of a pair, and its name
    // has no context; the second is an NP-virtual record whose NP is down. Both must succeed
    // without touching the key manager.
    const shared_case cases[] = {
        // The queuing policy of a pair has no key-manager context of its own.
        {"queuing policy of a pair", 1, 2, 0, 0, "queuing-only"},
        {"NP-virtual record on a down NP", 0, 0, 1, 1, "p"},
    };
    for (const shared_case &c : cases) {
        q_->policy_type = c.policy_type;
        q_->seq_id = c.seq_id;
        q_->np_down = c.np_down;
        q_->is_all_np_virtual_interface = c.all_np;
        std::strcpy(q_->policy_name, c.policy);
        EXPECT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), QOS_EA_OK)
            << c.what;
        EXPECT_EQ(km_tcam_count(), 0u) << c.what;
        EXPECT_EQ(q_->pgm, 0) << c.what;
        // Removal leaves the shared programming to its owner.
        q_->pgm = IF_QOS_PGM_KM | IF_QOS_PGM_HASH;
        EXPECT_EQ(qos_ea_program_results(QOS_EA_REMOVE, q_, &resolution_, classes_, 0), QOS_EA_OK)
            << c.what;
        EXPECT_EQ(q_->pgm, IF_QOS_PGM_KM | IF_QOS_PGM_HASH) << c.what;
        q_->pgm = 0;
    }
    // Had one of the removals been carried out, the key manager could have forgotten the policy.
    EXPECT_NE(km_get_context("p"), nullptr);
}

TEST_F(ProgramAdd, UnknownActionIsRefusedAndTheSideRecordReleased)
{
    // The side record is created beforehand so that its release can be seen; the refused action
    // has to free it on its way out.
    ASSERT_EQ(qos_util_add_if_qos_tmp(q_), QOS_EA_OK);
    EXPECT_EQ(qos_ea_program_results(9, q_, &resolution_, classes_, 0), QOS_EA_ERR_INVALID);
    EXPECT_EQ(static_cast<void *>(q_->ifqos_tmp_data), nullptr);
}

using ProgramReplay = ProgramFixture;

TEST_F(ProgramReplay, RewritesTheAttachmentOnlyWhenTheKeyManagerHasIt)
{
    // The last argument selects replay. A replay expects to find the attachment and returns 2 when
    // there is none, rather than creating it.
    EXPECT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 1), 2u)
        << "nothing attached yet";

    std::memset(tcam_results[0], 0x11, QOS_EA_TCAM_RESULT_BYTES);
    ASSERT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), QOS_EA_OK);
    uint8_t pgm = q_->pgm;
    // New slot contents, and a fault on every hash add: the replay must pass the new TCAM results
    // to the key manager while sending no hash entries.
    std::memset(tcam_results[0], 0x33, QOS_EA_TCAM_RESULT_BYTES);
    plat::fault_set("rvp_prm_srh_qos_intf_add", plat::fault_mode::always);
    ASSERT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 1), QOS_EA_OK);
    EXPECT_EQ(km_results(), std::vector<uint8_t>(QOS_EA_TCAM_RESULT_BYTES, 0x33));
    EXPECT_EQ(q_->pgm, pgm);
}

TEST_F(ProgramReplay, RecordsWithoutContextOrAwaitingRemovalAreLeftAlone)
{
    // With no context and no programmed bits there is nothing to replay, which is success. Once
    // IF_QOS_PGM_KM is set the same missing context is an error, and IF_QOS_FLAG_REMOVE_NEEDED
    // turns it back into success because the record is about to go.
    std::strcpy(q_->policy_name, "gone");
    EXPECT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 1), QOS_EA_OK);
    q_->pgm = IF_QOS_PGM_KM;
    EXPECT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 1), QOS_EA_ERR_INVALID)
        << "the hardware was programmed but the key manager lost the policy";
    q_->flags = IF_QOS_FLAG_REMOVE_NEEDED;
    EXPECT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 1), QOS_EA_OK);
}

using ProgramRemove = ProgramFixture;

// With a single user, removal goes beyond the detach: the policy's context and its access-list
// link disappear too, and the cleared bits are written to the checkpoint.
TEST_F(ProgramRemove, LastUserForgetsThePolicyAndItsAccessListLinks)
{
    ASSERT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), QOS_EA_OK);
    ASSERT_EQ(qos_ea_program_results(QOS_EA_REMOVE, q_, &resolution_, classes_, 0), QOS_EA_OK);
    EXPECT_EQ(q_->pgm, 0);
    EXPECT_EQ(saved_pgm(), 0);
    EXPECT_EQ(km_tcam_count(), 0u);
    EXPECT_EQ(km_get_context("p"), nullptr);
    EXPECT_FALSE(name_link_db_has_child(acl_2_policy, "acl4", "p"));
}

TEST_F(ProgramRemove, PolicyStillUsedElsewhereKeepsItsLinks)
{
    if_qos other = *q_;
    other.ifh = other.ul_ifh = 0x3000;
    // The copy must not share q_'s side record, because each programming call releases the one it
    // finds.
    other.ifqos_tmp_data = nullptr;
    ASSERT_EQ(qos_ea_program_results(QOS_EA_ADD, &other, &resolution_, classes_, 0), QOS_EA_OK);
    ASSERT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), QOS_EA_OK);
    ASSERT_EQ(qos_ea_program_results(QOS_EA_REMOVE, q_, &resolution_, classes_, 0), QOS_EA_OK);
    EXPECT_FALSE(attached());
    EXPECT_NE(km_get_context("p"), nullptr);
    EXPECT_TRUE(name_link_db_has_child(acl_2_policy, "acl4", "p"));
}

TEST_F(ProgramRemove, MappedClassificationPolicyKeepsItsLinks)
{
    // The policy is attached as an ordinary one and then turned into the first policy of a pair,
    // so that the removal looks for its name among the classification policies.
    ASSERT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), QOS_EA_OK);
    q_->policy_type = 1;
    q_->seq_id = 1;
    uint8_t key[MULTI_POLICY_KEY_BYTES];
    multi_policy_name_key("p", key);
    auto *e = static_cast<dual_policy_classification_only_entry *>(
        std::calloc(1, sizeof(dual_policy_classification_only_entry)));
    // One reference under the name p marks the classification policy as still mapped. That keeps
    // the access-list link even though this was the last attachment.
    e->ref_count = 1;
    queue_init(&e->acl_q, 0);
    ASSERT_EQ(hash_insert(dual_policy_classification_only_db, key, sizeof key, e), QOS_EA_OK);
    ASSERT_EQ(qos_ea_program_results(QOS_EA_REMOVE, q_, &resolution_, classes_, 0), QOS_EA_OK);
    EXPECT_TRUE(name_link_db_has_child(acl_2_policy, "acl4", "p"));
    EXPECT_EQ(km_get_context("p"), nullptr) << "the key manager forgets it all the same";
}

// The access-list links follow the RADIUS name when a record has one, while the key manager still
// works with policy_name. Both names are linked to acl4 here, so removing the wrong link would be
// noticed.
TEST_F(ProgramRemove, RadiusPolicyNameIsTheLinkedName)
{
    char radius[QOS_POLICY_NAME_SIZE] = "p-radius";
    q_->radius_policy_name = radius;
    ASSERT_EQ(link_names_in_name_link_db(acl_2_policy, "acl4", "p-radius"), QOS_EA_OK);
    ASSERT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), QOS_EA_OK);
    ASSERT_EQ(qos_ea_program_results(QOS_EA_REMOVE, q_, &resolution_, classes_, 0), QOS_EA_OK);
    EXPECT_FALSE(name_link_db_has_child(acl_2_policy, "acl4", "p-radius"));
    EXPECT_TRUE(name_link_db_has_child(acl_2_policy, "acl4", "p"));
    // The name lives in this function's array, and TearDown still handles the record after the
    // array is gone.
    q_->radius_policy_name = nullptr;
}

TEST_F(ProgramRemove, FailedDetachKeepsTheProgrammedBit)
{
    ASSERT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), QOS_EA_OK);
    // The detach fails once with 0x779. The bit, the attachment and the context must all survive,
    // or the second removal below would have nothing to work from.
    plat::fault_set("km_cm_remove_policy", plat::fault_mode::once, 1, 0x779);
    EXPECT_EQ(qos_ea_program_results(QOS_EA_REMOVE, q_, &resolution_, classes_, 0), 0x779u);
    EXPECT_TRUE(q_->pgm & IF_QOS_PGM_KM);
    EXPECT_TRUE(attached());
    EXPECT_NE(km_get_context("p"), nullptr);
    ASSERT_EQ(qos_ea_program_results(QOS_EA_REMOVE, q_, &resolution_, classes_, 0), QOS_EA_OK);
    EXPECT_FALSE(attached());
}

TEST_F(ProgramRemove, MissingContextIsAnErrorOnlyWhileTheKeyManagerHoldsTheProgram)
{
    // The bits are set by hand, with no attachment behind them, to reach states where the record
    // and the key manager disagree.
    q_->pgm = IF_QOS_PGM_KM | IF_QOS_PGM_HASH;
    std::strcpy(q_->policy_name, "gone");
    EXPECT_EQ(qos_ea_program_results(QOS_EA_REMOVE, q_, &resolution_, classes_, 0),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(q_->pgm, IF_QOS_PGM_KM | IF_QOS_PGM_HASH);
    q_->flags = IF_QOS_FLAG_REMOVE_NEEDED;
    EXPECT_EQ(qos_ea_program_results(QOS_EA_REMOVE, q_, &resolution_, classes_, 0), QOS_EA_OK);
    EXPECT_EQ(q_->pgm & IF_QOS_PGM_HASH, 0);

    q_->flags = 0;
    // Without IF_QOS_PGM_KM the removal needs no context, so the unknown policy name no longer
    // matters.
    q_->pgm = IF_QOS_PGM_HASH;
    EXPECT_EQ(qos_ea_program_results(QOS_EA_REMOVE, q_, &resolution_, classes_, 0), QOS_EA_OK)
        << "nothing is left in the key manager; the hash entries still go";
    EXPECT_EQ(q_->pgm, 0);
}

// ---- Programming a policy's classes -------------------------------------------------------

// Three leaf classes with queues of their own under the interface; the second redirects, so
// the policy has four hash entries.
class ProgramClasses : public ProgramFixture
{
  protected:
    // Builds what preparing the results reads: rates, a one-level class tree and a valid port. The
    // result slots follow class order: class 0 takes index 0, the redirecting class 1 takes 1 and
    // 2, and class 2 takes 3.
    void SetUp() override
    {
        ProgramFixture::SetUp();
        // The rate table is shared scratch memory, so it is cleared before the resolution is built
        // on it; otherwise rates from an earlier test would enter the results.
        std::memset(classres_test::scratch_rates(), 0,
                    sizeof(per_class_rate) * QOS_PER_CLASS_RATES);
        resolution_ = qos_ea_resolution(classres_test::scratch_rates());
        queue_init(&q_->class_list, QOS_MAX_CLASSES);
        for (uint16_t i = 0; i < 3; i++) {
            class_info *c = tree_.add(nullptr, i, TYPE_NEW, &q_->class_list);
            // Statistics ids 0x100, 0x101 and 0x102 keep the classes distinct.
            c->stats_id = 0x100u + i;
            c->tmp->level = 1;
        }
        q_->policy_depth = 1;
        classes_.entries[1]->class_flags2 |= CLASS_FLAGS2_REDIRECT;
        q_->num_classes = 3;
        // A front port (subslot 1, sub-instance 0, port 3) whose records are valid.
        q_->port = 0x010003;
        ASSERT_EQ(bsdb_tables_init(), 0u);
        ASSERT_NE(qos_util_get_default_qids(1, 0, 3, 0, 0), nullptr);
        ASSERT_EQ(qos_util_set_port_valid(1, 0, 3, 0, 0, 1), 1u);
    }
    void TearDown() override
    {
        bsdb_tables_destroy();
        // The classes were queued on the record's class list, so they are released before the base
        // TearDown frees the record.
        classes_.clear();
        ProgramFixture::TearDown();
    }
    // Every prepared entry 0..n-1 is in the hash service as prepared.
    void expect_programmed(uint32_t n)
    {
        // The exact count catches extra entries, which the loop over the expected ones would miss.
        EXPECT_EQ(prm_hash_count(q_->chip), n);
        // stored() looks on the chip of ifq_, not of q_. That works because both records are on
        // chip 1; a test that moves q_ elsewhere cannot use this helper as it stands.
        for (uint32_t i = 0; i < n; i++) {
            prm_hash_entry e;
            ASSERT_TRUE(stored(i, &e)) << "entry " << i;
            size_t size = result_kind[i] == QOS_EA_RESULT_KIND_REDIRECT
                              ? QOS_EA_REDIRECT_RESULT_BYTES
                              : QOS_EA_HASH_RESULT_BYTES;
            EXPECT_EQ(e.kind, result_kind[i]) << "entry " << i;
            EXPECT_EQ(e.result, slot_prefix(i, size)) << "entry " << i;
        }
    }
    static constexpr uint32_t ENTRIES = 4;
    // Holds a reference to classes_, which belongs to the base class and therefore outlives it.
    classres_test::ClassTree tree_{classes_};
};

TEST_F(ProgramClasses, AddProgramsEveryPreparedEntryAndRemoveDeletesThem)
{
    ASSERT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), QOS_EA_OK);
    // Index 2 is the second slot of class 1, the extra entry its redirect flag asks for.
    EXPECT_EQ(result_kind[2], QOS_EA_RESULT_KIND_REDIRECT);
    expect_programmed(ENTRIES);

    ASSERT_EQ(qos_ea_program_results(QOS_EA_REMOVE, q_, &resolution_, classes_, 0), QOS_EA_OK);
    EXPECT_TRUE(prm_hash_entries().empty());
    EXPECT_EQ(km_tcam_count(), 0u);
    EXPECT_EQ(q_->pgm, 0);
}

TEST_F(ProgramClasses, FailedHashAddLeavesOnlyTheKeyManagerBit)
{
    // The key manager is programmed before the hash entries, so a failed hash add leaves its bit
    // set alone, both in the record and in the checkpoint.
    plat::fault_set("rvp_prm_srh_qos_intf_add", plat::fault_mode::once, 1, 0x4b2fb200);
    EXPECT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), 0x4b2fb200u);
    EXPECT_EQ(q_->pgm, IF_QOS_PGM_KM);
    EXPECT_EQ(saved_pgm(), IF_QOS_PGM_KM);
    EXPECT_TRUE(prm_hash_entries().empty());

    // The undo detaches the key manager's program and sends no hash delete.
    plat::fault_set("rvp_prm_srh_qos_intf_del", plat::fault_mode::always);
    EXPECT_EQ(qos_ea_program_results(QOS_EA_REMOVE, q_, &resolution_, classes_, 0), QOS_EA_OK);
    EXPECT_EQ(q_->pgm, 0);
    EXPECT_EQ(km_tcam_count(), 0u);
}

// A bundle member's add that fails before its hash entries are programmed leaves the aggregate
// policers as it found them: its removal drops the members of programmed entries only, and a
// fresh start that refuses the record never lists it. A member listed before the add stays.
TEST_F(ProgramClasses, FailedAddLeavesTheBundleAggregatePolicersItJoined)
{
    ASSERT_EQ(qos_util_bundle_agg_pol_tables_init(), QOS_EA_OK);
    agent_test::scoped_global<uint32_t> mode(bundle_agg_policer_cfg, 1);
    q_->bndl = 1;
    // Classes 0 and 2 get policers and the redirecting class between them gets none, so the
    // aggregate policers of interest have walk indexes 0 and 2.
    for (uint16_t i : {0, 2})
        tree_.police(classes_.entries[i], {classres_test::transmit()}, {classres_test::drop()},
                     {classres_test::drop()});
    // The search itself has to succeed even after a failed add: the aggregate entry may remain,
    // and what is tested is whether this link is one of its members.
    const auto listed = [&](uint32_t walk_idx) {
        bundle_agg_pol *e = nullptr;
        EXPECT_EQ(qos_util_search_bundle_agg_pol_hash_tbl(q_->ifh, q_->dir, uint16_t(q_->chip),
                                                          walk_idx, &e),
                  QOS_EA_OK);
        return qos_util_bundle_agg_pol_has_member(e, q_->ul_ifh);
    };
    bundle_agg_pol *kept = nullptr;
    // The link joins the policer of index 0 before the add. The failed add must take back the
    // membership it created at index 2 and leave this one.
    ASSERT_EQ(qos_util_insert_bundle_agg_pol_hash_tbl(q_->ifh, q_->ul_ifh, 0, q_->dir,
                                                      uint16_t(q_->chip), 0, 0x77, 0, &kept),
              QOS_EA_OK);

    plat::fault_set("rvp_prm_srh_qos_intf_add", plat::fault_mode::once, 1, 0x4b2fb200);
    EXPECT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), 0x4b2fb200u);
    EXPECT_TRUE(listed(0));
    EXPECT_FALSE(listed(2));

    // The caller's undo sends no hash delete and leaves the earlier member alone.
    ASSERT_EQ(qos_ea_program_results(QOS_EA_REMOVE, q_, &resolution_, classes_, 0), QOS_EA_OK);
    EXPECT_TRUE(listed(0));
    EXPECT_FALSE(listed(2));
    qos_util_bundle_agg_pol_tables_free();
}

TEST_F(ProgramClasses, FailedHashDeleteKeepsTheHashBitForTheRetry)
{
    ASSERT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), QOS_EA_OK);
    plat::fault_set("rvp_prm_srh_qos_intf_del", plat::fault_mode::once, 1, 0x4b2fb400);
    EXPECT_EQ(qos_ea_program_results(QOS_EA_REMOVE, q_, &resolution_, classes_, 0), 0x4b2fb400u);
    // The detach had already succeeded when the hash delete failed, so just the hash bit remains.
    // It is checkpointed as well, so the pending delete is not lost in a restart.
    EXPECT_EQ(q_->pgm, IF_QOS_PGM_HASH);
    EXPECT_EQ(saved_pgm(), IF_QOS_PGM_HASH);
    expect_programmed(ENTRIES);

    // The retry finds the key manager's part done and has only the hash entries left to delete.
    ASSERT_EQ(qos_ea_program_results(QOS_EA_REMOVE, q_, &resolution_, classes_, 0), QOS_EA_OK);
    EXPECT_TRUE(prm_hash_entries().empty());
    EXPECT_EQ(q_->pgm, 0);
}

TEST_F(ProgramClasses, ReplayAfterARestartReattachesWithoutResendingTheEntries)
{
    ASSERT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), QOS_EA_OK);
    std::vector<uint8_t> km_before = km_results();
    std::vector<prm_hash_entry> entries_before = prm_hash_entries();

    // The agent dies; the line card keeps its tables and the checkpoints survive.
    forget();
    prm_hash_reload();
    ASSERT_EQ(qos_util_bundle_agg_pol_tables_init(), QOS_EA_OK);
    int exists = 0;
    ASSERT_EQ(qos_ea_chkpt_init(nullptr, &exists), QOS_EA_OK);
    // A value of 1 says the checkpoint tables were found rather than created, without which the
    // replay would have nothing to restore from.
    ASSERT_EQ(exists, 1);
    ASSERT_NE(km_get_context("p"), nullptr) << "the key manager's label came back";

    // Any hash add would fail, so success shows that the replay relies on the entries the service
    // kept.
    plat::fault_set("rvp_prm_srh_qos_intf_add", plat::fault_mode::always);
    ASSERT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 1), QOS_EA_OK);
    EXPECT_TRUE(attached());
    EXPECT_EQ(km_results(), km_before);
    EXPECT_EQ(prm_hash_entries().size(), entries_before.size());
    EXPECT_EQ(q_->pgm, IF_QOS_PGM_KM | IF_QOS_PGM_HASH);
}

// The show action runs the same preparation but copies the keys and results into the classes'
// temporary data instead of sending them.
TEST_F(ProgramClasses, ShowPreparesIntoTheClassesAndProgramsNothing)
{
    ASSERT_EQ(qos_ea_program_results(QOS_EA_EDM, q_, &resolution_, classes_, 0), QOS_EA_OK);
    EXPECT_TRUE(prm_hash_entries().empty());
    EXPECT_EQ(km_tcam_count(), 0u);
    EXPECT_EQ(std::memcmp(classes_.entries[0]->tmp->hash_key, hash_keys[0], QOS_EA_HASH_KEY_BYTES),
              0);
    // Class 2 is compared with slot 3, not slot 2, because the redirecting class before it uses
    // two slots.
    EXPECT_EQ(std::memcmp(classes_.entries[2]->tmp->hash_result, hash_results[3],
                          QOS_EA_HASH_RESULT_BYTES),
              0);
}

TEST_F(ProgramClasses, ModifyStopsWhenTheClassResultsCannotBeRestored)
{
    ASSERT_EQ(qos_ea_program_results(QOS_EA_ADD, q_, &resolution_, classes_, 0), QOS_EA_OK);
    std::vector<prm_hash_entry> before = prm_hash_entries();
    std::vector<uint8_t> km_before = km_results();
    // Changes an input of the results, so a modify that went ahead regardless could be seen as a
    // difference in the entries.
    classes_.entries[0]->stats_id = 0x999;
    // No traffic-manager node behind the classes: their results cannot be read back.
    EXPECT_NE(qos_ea_program_results(QOS_EA_MODIFY, q_, &resolution_, classes_, 0), QOS_EA_OK);
    std::vector<prm_hash_entry> after = prm_hash_entries();
    // The sizes must match before the loop indexes both lists together.
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); i++)
        EXPECT_EQ(after[i].result, before[i].result) << "entry " << i;
    EXPECT_EQ(km_results(), km_before);
    EXPECT_EQ(q_->pgm, IF_QOS_PGM_KM | IF_QOS_PGM_HASH);
}

} // namespace
} // namespace results_test
