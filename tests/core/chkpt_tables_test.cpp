// Registration of the fourteen tables, replay at restart, walks, reads and table statistics.
#include "agent/stores/pwhe_db.h"
#include "tests/core/chkpt_fixture.h"

#include <string>

namespace
{

using chkpt_test::ChkptFixture;

// Passed as the user pointer of a walk. It collects what the callback was given and scripts what
// the callback answers.
struct walk_log {
    std::vector<uint64_t> ids;
    std::vector<std::vector<uint8_t>> recs;
    std::vector<qos_rc> answers; // what the callback answers, per call
};

// Copies every record, because the pointer refers to the walker's buffer, which the next record
// may overwrite. It copies a full interface record whatever was stored, so it fits only walks of
// that table.
qos_rc logging_cb(void *rec, uint64_t recid, void *user)
{
    auto *log = static_cast<walk_log *>(user);
    const auto *p = static_cast<const uint8_t *>(rec);
    log->ids.push_back(recid);
    log->recs.emplace_back(p, p + sizeof(qos_ea_chkpt_if_qos_rec));
    size_t i = log->ids.size() - 1;
    // Calls beyond the scripted answers return OK, so an empty list means success throughout.
    return i < log->answers.size() ? log->answers[i] : QOS_EA_OK;
}

// Stores bytes as given, bypassing the field-by-field savers, so a test can write records of any
// length. The zero id asks for a new record. It uses EXPECT because ASSERT cannot be used in a
// function that returns a value.
uint64_t add_raw(uint32_t tbl, const void *rec, uint32_t len)
{
    uint64_t id = 0;
    EXPECT_EQ(qos_ea_chkpt_save_rec(tbl, &id, rec, len), QOS_EA_OK);
    return id;
}

TEST_F(ChkptFixture, FirstStartRegistersEveryTableAndFindsNothing)
{
    EXPECT_EQ(exists_, 0);
    // Table numbers start at 1 and index the array directly; number 0 is not a table, and the walk
    // and statistics calls refuse it.
    for (uint32_t n = 1; n <= QOS_EA_CHKPT_TBL_MAX; n++) {
        EXPECT_NE(qos_ea_chkpt_tbl[n].tblid, 0u) << "table " << n;
        EXPECT_EQ(qos_ea_chkpt_tbl[n].tblname, n);
        EXPECT_EQ(qos_ea_chkpt_tbl[n].exists, 0u);
    }
    EXPECT_EQ(qos_ea_chkpt_tbl[QOS_EA_CHKPT_TBL_HASH].local_sz, 4068);
    EXPECT_EQ(qos_ea_chkpt_tbl[QOS_EA_CHKPT_TBL_HASH].tbl_flags, 1u);
    EXPECT_EQ(qos_ea_chkpt_tbl[QOS_EA_CHKPT_TBL_IF_QOS].num_recs, 32000u);
    EXPECT_EQ(qos_ea_chkpt_tbl[QOS_EA_CHKPT_TBL_CLASS].local_sz, 136);
    // Every PWHE member may keep an aggregate-shaper record: far more than one.
    EXPECT_GE(qos_ea_chkpt_tbl[QOS_EA_CHKPT_TBL_PWHE_AGG_SHAPER].num_recs, 32000u);
    // The second argument is required: it is where the caller learns whether the tables existed
    // before.
    EXPECT_EQ(qos_ea_chkpt_init(nullptr, nullptr), QOS_EA_ERR_INVALID);
}

TEST_F(ChkptFixture, RestartReplaysConfigurationValues)
{
    agg_bundle_mode = 1;
    bundle_agg_policer_cfg = 1;
    pwhe_coexist_cfg[0] = 3;
    pwhe_coexist_cfg[1] = 4;
    ASSERT_EQ(qos_ea_chkpt_save_agg_bundle_mode(), QOS_EA_OK);
    ASSERT_EQ(qos_ea_chkpt_save_bundle_agg_policer_mode(), QOS_EA_OK);
    ASSERT_EQ(qos_ea_chkpt_save_pwhe_cfg(), QOS_EA_OK);
    // Remembered because the restart must bring back the record's id as well as its value. Without
    // the id, the next save would create a second record.
    uint64_t mode_id = agg_bundle_mode_chkpt_recid;

    // Clears the values and ids in memory, so what is checked below can only come from the stored
    // records.
    restart();
    EXPECT_EQ(exists_, 1);
    EXPECT_EQ(qos_ea_chkpt_tbl[QOS_EA_CHKPT_TBL_IF_QOS].exists, 1u); // existed, though empty
    EXPECT_EQ(agg_bundle_mode, 1u);
    EXPECT_EQ(agg_bundle_mode_chkpt_recid, mode_id);
    EXPECT_EQ(bundle_agg_policer_cfg, 1u);
    EXPECT_EQ(pwhe_coexist_cfg[0], 3u);
    EXPECT_EQ(pwhe_coexist_cfg[1], 4u);

    // A later save rewrites the replayed record instead of adding one.
    agg_bundle_mode = 0;
    ASSERT_EQ(qos_ea_chkpt_save_agg_bundle_mode(), QOS_EA_OK);
    EXPECT_EQ(num_recs(QOS_EA_CHKPT_TBL_AGG_BUNDLE_MODE), 1u);
}

TEST_F(ChkptFixture, WalkSkipsShortRecordsWhenStrictAndZeroPadsThemOtherwise)
{
    std::vector<uint8_t> full(sizeof(qos_ea_chkpt_if_qos_rec), 0xee);
    // The full record goes in first, so its 0xee bytes have passed through the walk buffer before
    // the short record is read into it.
    uint64_t a = add_raw(QOS_EA_CHKPT_TBL_IF_QOS, full.data(), static_cast<uint32_t>(full.size()));
    std::vector<uint8_t> shorter(100, 0x11);
    uint64_t b =
        add_raw(QOS_EA_CHKPT_TBL_IF_QOS, shorter.data(), static_cast<uint32_t>(shorter.size()));

    walk_log strict;
    // The last argument makes the walk strict: the 100-byte record is passed over without a
    // callback and without an error.
    EXPECT_EQ(qos_ea_chkpt_walk_tbl(QOS_EA_CHKPT_TBL_IF_QOS, logging_cb, &strict, 1), QOS_EA_OK);
    EXPECT_EQ(strict.ids, std::vector<uint64_t>{a});

    walk_log loose;
    EXPECT_EQ(qos_ea_chkpt_walk_tbl(QOS_EA_CHKPT_TBL_IF_QOS, logging_cb, &loose, 0), QOS_EA_OK);
    ASSERT_EQ(loose.ids, (std::vector<uint64_t>{a, b}));
    EXPECT_EQ(loose.recs[1][99], 0x11);
    // Offset 99 is the last stored byte and 100 the first padded one; 375 is the end of the
    // 376-byte record.
    EXPECT_EQ(loose.recs[1][100], 0); // not the 0xee of the record before
    EXPECT_EQ(loose.recs[1][375], 0);
}

// An entry created but never saved (the program ended between the two) describes nothing: the
// restart drops it from the table instead of restoring an empty record.
TEST_F(ChkptFixture, RestartDropsEntriesCreatedButNeverSaved)
{
    for (uint32_t tbl : {QOS_EA_CHKPT_TBL_IF_QOS, QOS_EA_CHKPT_TBL_CLASS}) {
        uint64_t id = 0;
        // Calls the store directly, since the agent's own save would follow the create with the
        // content.
        ASSERT_EQ(chkpt_create(qos_ea_chkpt_tbl[tbl].tblid, 0, &id), QOS_EA_OK);
    }
    restart();
    EXPECT_EQ(num_recs(QOS_EA_CHKPT_TBL_IF_QOS), 0u);
    EXPECT_EQ(num_recs(QOS_EA_CHKPT_TBL_CLASS), 0u);
    restart(); // and the deletion itself was kept
    EXPECT_EQ(num_recs(QOS_EA_CHKPT_TBL_IF_QOS), 0u);
}

TEST_F(ChkptFixture, WalkAnswersTheLastCallbacksResult)
{
    qos_ea_chkpt_if_qos_rec rec{};
    for (int i = 0; i < 3; i++)
        add_raw(QOS_EA_CHKPT_TBL_IF_QOS, &rec, sizeof(rec));
    // Each case scripts one answer per record. The second shows that an early error is forgotten
    // once a later record succeeds, so a walk's OK does not mean that every record was accepted.
    struct {
        std::vector<qos_rc> answers;
        qos_rc result;
    } cases[] = {
        {{QOS_EA_ERR_INVALID, QOS_EA_ERR_INVALID, QOS_EA_ERR_NOMEM}, QOS_EA_ERR_NOMEM},
        {{QOS_EA_ERR_INVALID, QOS_EA_OK, QOS_EA_OK}, QOS_EA_OK},
        {{QOS_EA_OK, QOS_EA_OK, QOS_EA_ERR_INVALID}, QOS_EA_ERR_INVALID},
    };
    for (const auto &c : cases) {
        walk_log log;
        log.answers = c.answers;
        EXPECT_EQ(qos_ea_chkpt_walk_tbl(QOS_EA_CHKPT_TBL_IF_QOS, logging_cb, &log, 1), c.result);
        EXPECT_EQ(log.ids.size(), 3u); // a failing record never stops the walk
    }
    // An error of the iteration itself, unlike one from a callback, is what the walk returns.
    plat::fault_set("chkpt_iterate_next", plat::fault_mode::once);
    walk_log log;
    EXPECT_EQ(qos_ea_chkpt_walk_tbl(QOS_EA_CHKPT_TBL_IF_QOS, logging_cb, &log, 1),
              CHKPT_ERR_INJECTED);
    EXPECT_EQ(qos_ea_chkpt_walk_tbl(0, logging_cb, &log, 1), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_chkpt_walk_tbl(QOS_EA_CHKPT_TBL_HASH, logging_cb, &log, 1),
              QOS_EA_ERR_INVALID); // no buffer
}

TEST_F(ChkptFixture, GetRecordAndTableStatistics)
{
    qos_ea_chkpt_if_qos_rec rec{};
    rec.ifh = 0x1234;
    uint64_t id = add_raw(QOS_EA_CHKPT_TBL_IF_QOS, &rec, sizeof(rec));
    walk_log log;
    EXPECT_EQ(qos_ea_chkpt_get_rec(QOS_EA_CHKPT_TBL_IF_QOS, id, logging_cb, &log), QOS_EA_OK);
    ASSERT_EQ(log.ids, std::vector<uint64_t>{id});
    EXPECT_EQ(at<uint32_t>(log.recs[0], 8), 0x1234u);
    // An id that was never handed out gives the store's own not-found error.
    EXPECT_EQ(qos_ea_chkpt_get_rec(QOS_EA_CHKPT_TBL_IF_QOS, id + 100, logging_cb, &log),
              CHKPT_ERR_NOTFOUND);

    uint8_t out[QOS_EA_CHKPT_TBL_STAT_BYTES];
    ASSERT_EQ(qos_ea_chkpt_get_tbl_stat(QOS_EA_CHKPT_TBL_IF_QOS, out), QOS_EA_OK);
    std::vector<uint8_t> v(out, out + sizeof(out));
    // The output starts with the 8-byte table id, then the store's statistics block from offset 8,
    // so the record count at 12 within the block is read at 20. The table's capacity follows at
    // 216.
    EXPECT_EQ(at<uint64_t>(v, 0), qos_ea_chkpt_tbl[QOS_EA_CHKPT_TBL_IF_QOS].tblid);
    EXPECT_EQ(at<uint32_t>(v, 8), uint32_t(QOS_EA_CHKPT_TBL_IF_QOS)); // the block's table number
    EXPECT_EQ(at<uint32_t>(v, 8 + 12), 1u);                           // the block's record count
    EXPECT_EQ(at<uint32_t>(v, 216), 32000u);
    // The numbers just outside the valid range of 1 to 14.
    for (uint32_t bad : {0u, 15u})
        EXPECT_EQ(qos_ea_chkpt_get_tbl_stat(bad, out), QOS_EA_ERR_INVALID);
}

TEST_F(ChkptFixture, PolicyNameKeepsAllSixtyFourCharacters)
{
    std::string name64(64, 'p');
    qos_ea_chkpt_if_qos_rec rec{};
    rec.ul_id = 0x5a;
    // 64 characters fill the name field completely, so the terminator goes into the byte after it.
    // Were it written one byte further, it would wipe out ul_id.
    qos_ea_chkpt_if_qos_rec_set_policy_name(&rec, name64.c_str());
    EXPECT_EQ(rec.ul_id, 0x5a); // the terminator stays in the reserved byte
    // Room for 64 characters and the terminator.
    char out[65];
    EXPECT_EQ(qos_ea_chkpt_if_qos_rec_policy_name(&rec, out), 64u);
    EXPECT_EQ(std::string(out), name64);

    // A record written with the 63-character bound reads back the same way.
    qos_ea_chkpt_if_qos_rec old{};
    // Only 63 bytes are copied, so the last byte of the field stays zero and ends the name there.
    memcpy(old.policy_name, name64.data(), 63);
    EXPECT_EQ(qos_ea_chkpt_if_qos_rec_policy_name(&old, out), 63u);
    EXPECT_EQ(std::string(out), name64.substr(0, 63));
}

TEST_F(ChkptFixture, RegistrationFailureLeavesLaterTablesUnregistered)
{
    // The fixture has already registered every table, so those ids must be cleared first, or the
    // zero checks below would see the old ones.
    forget();
    plat::fault_set("chkpt_register", plat::fault_mode::once);
    ASSERT_EQ(qos_util_bundle_agg_pol_tables_init(), QOS_EA_OK);
    // The very first registration fails and the error comes straight back, so no table gets an id.
    EXPECT_EQ(qos_ea_chkpt_init(nullptr, &exists_), CHKPT_ERR_INJECTED);
    for (uint32_t n = 1; n <= QOS_EA_CHKPT_TBL_MAX; n++)
        EXPECT_EQ(qos_ea_chkpt_tbl[n].tblid, 0u);
}

} // namespace
