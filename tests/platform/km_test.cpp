// The key manager: contexts and their label records, TCAM attachments with their qos ids and
// results, the walks, faults, the "km" command and a restart after a kill.
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/chkpt/chkpt.h"
#include "platform/km/km.h"
#include "platform/runtime/record_log.h"
#include "tests/platform/policy_fixture.h"

namespace
{
namespace km_test_local
{

// Every opening in these tests uses this component and table number, so a second opening, after a
// forget or in another process, finds the table the first one left and reports `exists` as 1.
constexpr uint32_t KM_TABLE = 6;
constexpr uint32_t COMP = 0x0C43;

// Fixture for the key manager tests. The key manager and the checkpoint module keep state for the
// whole process, so it is dropped around each test. The same forget calls serve inside tests to
// imitate a restart: memory goes, the files in the runtime directory stay, and the next call reads
// them again.
class KmTest : public policy_test::PolicyTest
{
  protected:
    void SetUp() override
    {
        // A fatal failure in the base's SetUp returns only from that function, so it has to be
        // asked for here before going on with a half-built fixture.
        policy_test::PolicyTest::SetUp();
        if (HasFatalFailure())
            return;
        plat::chkpt_forget_all();
        km_forget_all();
    }
    void TearDown() override
    {
        // The models are dropped first, while what the base set up still exists; the base's
        // TearDown comes last.
        km_forget_all();
        plat::chkpt_forget_all();
        policy_test::PolicyTest::TearDown();
    }

    // Adds `leaf` leaf classes (and one non-leaf parent) to `name`, each matching `match_type`
    // (0: no match), and compiles it.
    static void *compile(const char *name, uint32_t leaf, uint32_t match_type = 5,
                         uint32_t egress = 0)
    {
        // The loop includes `leaf` itself, so it adds one class more than `leaf`: with 2, the
        // non-leaf c0 and the leaves c1 and c2, which the show output counts as "classes 3, leaf
        // 2". Callers pass one TCAM result per leaf, none for c0.
        for (uint32_t i = 0; i <= leaf; i++) {
            km_class_record rec;
            // Fields not assigned below stay 0xff instead of zero, so no test passes merely
            // because an unset field happened to be 0.
            std::memset(&rec, 0xff, sizeof(rec));
            std::strcpy(rec.policy_name, name);
            std::snprintf(rec.class_name, sizeof(rec.class_name), "c%u", i);
            rec.leaf = i > 0 ? 1 : 0;
            rec.match_all = 0;
            // Only the first slot carries a match. The others must be cleared by hand, because the
            // 0xff fill above would otherwise leave them holding non-zero match types.
            for (uint32_t s = 0; s < KM_MAX_MATCHES; s++)
                rec.km_match_type[s] = s == 0 ? match_type : 0;
            EXPECT_EQ(km_add_class(&rec), 0);
        }
        // EXPECT, not ASSERT, because gtest's fatal macros work only in functions returning void.
        // Callers that depend on the context check the returned pointer or the next call's result.
        EXPECT_EQ(km_compile_policy_map(name, egress), 0);
        return km_get_context(name);
    }
    // `n` TCAM results whose bytes start at `seed`.
    static std::vector<uint8_t> results(uint32_t n, uint8_t seed)
    {
        // Byte i is seed + i modulo 256, running on across the results. Two buffers of equal
        // length with different seeds therefore differ in every byte, so a mix-up of old and new
        // results shows up in a comparison.
        std::vector<uint8_t> r(n * KM_TCAM_RESULT_SIZE);
        for (size_t i = 0; i < r.size(); i++)
            r[i] = uint8_t(seed + i);
        return r;
    }
    static std::vector<uint8_t> held(uint32_t ifh, uint32_t ul, uint32_t chip, uint32_t egress)
    {
        // The bytes are copied out, so the vector stays valid whatever later calls do to the
        // model. No attachment gives an empty vector, which compares unequal to any real result
        // buffer.
        uint32_t n = 0;
        const uint8_t *r = km_tcam_results(ifh, ul, chip, egress, &n);
        return r ? std::vector<uint8_t>(r, r + n * KM_TCAM_RESULT_SIZE) : std::vector<uint8_t>{};
    }
    // Mind the argument order: here and in the call below the direction comes before the chip,
    // while km_cm_program_policy and `held` take the chip first. An attachment programmed with
    // (0x900, 0x77, 2, 1) is asked for as uidb(0x77, ctx, 1, 2).
    static km_uidb_info uidb(uint32_t handle, void *ctx, uint32_t egress, uint8_t chip,
                             int *rc = nullptr)
    {
        km_uidb_info info;
        // The pattern makes an untouched block visible: callers that do not ask for `rc` compare
        // the qos id with small numbers such as 1 or 2, which 0xee bytes cannot equal.
        std::memset(&info, 0xee, sizeof(info));
        int r = km_cm_get_policy_uidb_info_v2(handle, ctx, egress, chip, &info);
        if (rc)
            *rc = r;
        return info;
    }
    static plat::json show(bool json)
    {
        // The "json" member is added only when wanted and must be a boolean; the show test has a
        // request with the number 1 refused.
        plat::json req = {{"v", 1}, {"cmd", "km"}};
        if (json)
            req["json"] = true;
        return plat::ctl_dispatch(req);
    }
    // Opens the key manager's checkpoint table as the agent does at start-up and hands it over;
    // replays what an earlier process left, as the agent's table walk does.
    static uint64_t open_label_table(uint32_t *exists)
    {
        chkpt_appdesc_t app;
        chkpt_appdesc_init(&app);
        app.comp_id = COMP;
        std::strcpy(app.name, "korvane");
        EXPECT_EQ(chkpt_init(nullptr, &app), 0u);
        chkpt_tbldesc_t desc;
        EXPECT_EQ(chkpt_tbldesc_init(&desc, KM_TABLE, KM_LABEL_REC_SIZE, 2048, nullptr, 0), 0u);
        uint64_t tblid = 0;
        EXPECT_EQ(chkpt_register(&desc, 2048, exists, &tblid), 0u);
        // The key manager needs the table's id before the first compile whose label record should
        // outlive a restart, so tests that replay records later call this helper before they
        // compile.
        km_set_chkpt_tblid(tblid);
        return tblid;
    }
    static std::vector<qos_rc> replay_labels(uint64_t tblid)
    {
        // Collects the answer for each record found, so a caller checks the number of records and
        // their codes with one comparison.
        std::vector<qos_rc> out;
        chkpt_iter_t *it = nullptr;
        EXPECT_EQ(chkpt_iterate_start(tblid, &it), 0u);
        for (;;) {
            uint8_t buf[KM_LABEL_REC_SIZE];
            uint64_t id = 0;
            // The length is passed by pointer along with the buffer, so it is set to the full
            // buffer size again on every round.
            uint32_t len = sizeof(buf);
            EXPECT_EQ(chkpt_iterate_next(it, 0, &id, buf, &len), 0u);
            // The walk reports its end with id 0 and still returns success, so the id is the only
            // stop condition.
            if (!id)
                break;
            out.push_back(km_replay_label(buf, id, nullptr));
        }
        chkpt_iterate_end(it);
        // Runs once, after the last record: only then are all used label ids known. With 1 and 3
        // replayed, the next compile must get 2.
        km_correct_index_array();
        return out;
    }
    // Starts the key manager again with room for `n` policy maps.
    static void limit_policy_maps(uint16_t n)
    {
        // Only the limit is set; the rest of the configuration is zero and the callbacks are null.
        // Contexts compiled before this call survive it and count against the new limit.
        km_config_t cfg{};
        cfg.max_policy_maps = n;
        km_acl_update_fn upd[3] = {};
        km_acl_res_check_fn chk[2] = {};
        // The event manager pointer is just a non-null number with no object behind it, so this
        // works only as long as km_init_v2 does not dereference it. A failing ASSERT leaves only
        // this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(km_init_v2(reinterpret_cast<event_mgr_t *>(0x1000), 0, &cfg, nullptr, nullptr,
                             nullptr, upd, chk, 1),
                  0);
    }
    static uint32_t label_id(const char *name)
    {
        // Held in a named variable because the loop runs over a reference into it; looping over
        // show(true)["contexts"] directly would walk a destroyed temporary. The result 0 means no
        // such policy, as label ids start at 1.
        const plat::json all = show(true);
        for (const plat::json &c : all["contexts"])
            if (c["policy"] == name)
                return c["label_id"].get<uint32_t>();
        return 0;
    }
};

// ---- Contexts ---------------------------------------------------------------------------------

TEST_F(KmTest, ContextKeyFormatFollowsTheMatchTypesOfItsClasses)
{
    struct row {
        const char *name;
        uint32_t match_type;
        uint8_t format;
        uint32_t key_opt, l2, vlan_only;
    };
    // The expected key layout by match type: 0 needs no packet fields and gives the key-opt
    // format, 5 and 22 give L3, 9, 11 and 15 give L2, and of these only 11 also sets the vlan-only
    // word.
    const row rows[] = {
        {"none", 0, KM_FORMAT_KEY_OPT, 1, 0, 0}, {"dscp", 5, KM_FORMAT_L3, 0, 0, 0},
        {"acl", 22, KM_FORMAT_L3, 0, 0, 0},      {"cos", 9, KM_FORMAT_L2, 0, 1, 0},
        {"vlan", 11, KM_FORMAT_L2, 0, 1, 1},     {"mac", 15, KM_FORMAT_L2, 0, 1, 0},
    };
    for (const row &r : rows) {
        void *ctx = compile(r.name, 3, r.match_type);
        ASSERT_NE(ctx, nullptr) << r.name;
        // The map has to be attached before the query below, which answers only for a map attached
        // to that handle. Four classes were added, but the buffer has three results because the
        // parent has none.
        ASSERT_EQ(km_cm_program_policy(0x100, 0, 0, 0, ctx, results(3, 0).data()), 0) << r.name;
        int rc = -1;
        km_uidb_info info = uidb(0x100, ctx, 0, 0, &rc);
        EXPECT_EQ(rc, 0) << r.name;
        EXPECT_EQ(uint32_t(info.format), r.format) << r.name;
        EXPECT_EQ(uint32_t(info.is_key_opt), r.key_opt) << r.name;
        EXPECT_EQ(uint32_t(info.is_l2_data_in_key), r.l2) << r.name;
        EXPECT_EQ(uint32_t(info.is_l2_data_in_key_only_vlan), r.vlan_only) << r.name;
        EXPECT_EQ(held(0x100, 0, 0, 0).size(), 3 * KM_TCAM_RESULT_SIZE) << "one per leaf class";
        // All rows share handle 0x100, so each one detaches its map and the next starts from an
        // unattached handle.
        ASSERT_EQ(km_cm_remove_policy(0x100, 0, 0, 0, ctx), 0) << r.name;
    }
}

TEST_F(KmTest, UniquenessLabelIdsAndThePolicyMapLimit)
{
    EXPECT_EQ(km_is_policy_map_unique("a", 0, 0), 1u);
    EXPECT_EQ(km_is_policy_map_unique(nullptr, 0, 0), 0u);
    void *a = compile("a", 1);
    EXPECT_EQ(km_is_policy_map_unique("a", 0, 0), 0u);
    EXPECT_EQ(km_is_policy_map_unique("a", 1, 1), 0u);
    compile("b", 1);
    compile("c", 1);
    EXPECT_EQ(label_id("b"), 2u);
    // Compiling again keeps the context and its label id.
    EXPECT_EQ(km_compile_policy_map("a", 1), 0);
    EXPECT_EQ(km_get_context("a"), a);
    EXPECT_EQ(label_id("a"), 1u);
    // A deleted context's id is the next one handed out.
    ASSERT_EQ(km_policy_delete("b"), 0);
    EXPECT_EQ(km_get_context("b"), nullptr);
    EXPECT_EQ(km_get_num_classes("b"), 0u);
    compile("d", 1);
    EXPECT_EQ(label_id("d"), 2u);

    // The contexts "a", "d" and "c" already fill a limit of 3, so a new name is refused while a
    // recompile of "a", which holds its id, still succeeds.
    ASSERT_NO_FATAL_FAILURE(limit_policy_maps(3));
    EXPECT_EQ(km_max_policy_map(), 3u);
    EXPECT_EQ(km_compile_policy_map("e", 0), KM_ERR_FULL);
    EXPECT_EQ(km_get_context("e"), nullptr);
    EXPECT_EQ(km_compile_policy_map("a", 0), 0) << "a recompile takes no new label";
}

// A check answers as a compile would, and leaves nothing behind: no context, no label id and no
// checkpoint record that a restart would replay.
TEST_F(KmTest, ACheckAnswersAsACompileAndLeavesNothing)
{
    // Starts at a value the call does not report, so a later 0 or 1 must have been written by
    // chkpt_register.
    uint32_t exists = 9;
    uint64_t tbl = open_label_table(&exists);
    compile("a", 1);
    EXPECT_EQ(km_check_policy_map("x", 0), 0);
    EXPECT_EQ(km_check_policy_map("", 0), int(QOS_RC_MISSING_ARG));
    EXPECT_EQ(km_get_context("x"), nullptr);
    // Had the checks above taken a label id, "b" would get 3 here instead of 2.
    compile("b", 1);
    EXPECT_EQ(label_id("b"), 2u);
    // Imitates a restart and counts the records on disk: "a" and "b" make two, and a third would
    // mean that the check of "x" had written one. The replay also brings both contexts back, which
    // is what fills the limit of 2 set next.
    km_forget_all();
    plat::chkpt_forget_all();
    tbl = open_label_table(&exists);
    EXPECT_EQ(replay_labels(tbl).size(), 2u);

    ASSERT_NO_FATAL_FAILURE(limit_policy_maps(2));
    EXPECT_EQ(km_check_policy_map("x", 0), KM_ERR_FULL);
    EXPECT_EQ(km_check_policy_map("a", 0), 0) << "a known map takes no new label";
}

// ---- Attachments --------------------------------------------------------------------------------

TEST_F(KmTest, ProgramAttachesWithResultsAndTheLowestFreeQosId)
{
    void *ctx = compile("p", 2);
    auto r1 = results(2, 1), r2 = results(2, 100);
    EXPECT_EQ(km_cm_is_policy_attached(0x10, 0, 0, 0, ctx), 0);
    // Ids on chip 0 ingress go out in order of attachment: 0x10 gets 1, 0x20 gets 2, 0x30 gets 3.
    // The two calls for 0x10 on chip 1 and in egress are attachments of their own and start again
    // at 1.
    ASSERT_EQ(km_cm_program_policy(0x10, 0, 0, 0, ctx, r1.data()), 0);
    ASSERT_EQ(km_cm_program_policy(0x20, 0, 0, 0, ctx, r1.data()), 0);
    ASSERT_EQ(km_cm_program_policy(0x30, 0, 0, 0, ctx, r2.data()), 0);
    ASSERT_EQ(km_cm_program_policy(0x10, 0, 1, 0, ctx, r1.data()), 0) << "another chip";
    ASSERT_EQ(km_cm_program_policy(0x10, 0, 0, 1, ctx, r1.data()), 0) << "the other direction";
    EXPECT_EQ(km_cm_is_policy_attached(0x10, 0, 0, 0, ctx), 1);
    EXPECT_EQ(held(0x30, 0, 0, 0), r2);
    EXPECT_EQ(uint32_t(uidb(0x20, ctx, 0, 0).qos_id), 2u);
    EXPECT_EQ(uint32_t(uidb(0x10, ctx, 0, 1).qos_id), 1u) << "ids count per chip";
    EXPECT_EQ(uint32_t(uidb(0x10, ctx, 1, 0).qos_id), 1u) << "and per direction";

    // Removal frees the id for the next new attachment; a re-program keeps its id.
    ASSERT_EQ(km_cm_remove_policy(0x20, 0, 0, 0, ctx), 0);
    EXPECT_EQ(km_cm_is_policy_attached(0x20, 0, 0, 0, ctx), 0);
    ASSERT_EQ(km_cm_program_policy(0x30, 0, 0, 0, ctx, r1.data()), 0);
    EXPECT_EQ(uint32_t(uidb(0x30, ctx, 0, 0).qos_id), 3u);
    EXPECT_EQ(held(0x30, 0, 0, 0), r1);
    ASSERT_EQ(km_cm_program_policy(0x40, 0, 0, 0, ctx, r1.data()), 0);
    EXPECT_EQ(uint32_t(uidb(0x40, ctx, 0, 0).qos_id), 2u);

    // Already attached: null results keep what the TCAM holds.
    ASSERT_EQ(km_cm_program_policy(0x30, 0, 0, 0, ctx, nullptr), 0);
    EXPECT_EQ(held(0x30, 0, 0, 0), r1);
    // Five were programmed, 0x20 was removed and 0x40 added; programming 0x30 again made no new
    // entry, so the count is back at 5.
    EXPECT_EQ(km_tcam_count(), 5u);
}

// A restart's replay programs every attachment again: one the TCAM holds unchanged costs no
// write of the model's log, a changed one is written, and the log read back holds the latest.
TEST_F(KmTest, ReprogrammingWhatTheTcamHoldsWritesOnlyChanges)
{
    void *ctx = compile("p", 2);
    auto r1 = results(2, 1), r2 = results(2, 100);
    ASSERT_EQ(km_cm_program_policy(0x10, 0, 0, 0, ctx, r1.data()), 0);
    // Counts the model's writes from here (the kill point is far beyond them).
    plat::fault_set("hw_kill_after_write", plat::fault_mode::once, 1000000);
    // The fault fires on its 1000000th write and reports how many it will still let pass. Armed
    // and unused that is 999999, so 1000000 - 1 - 999999 gives 0 writes; after one write 999998
    // are left and the result is 1.
    auto writes = [] {
        uint32_t skip = 0;
        EXPECT_TRUE(plat::fault_pending("hw_kill_after_write", &skip));
        return 1000000 - 1 - skip;
    };
    struct step {
        const char *what;
        int (*call)(uint32_t, uint32_t, uint32_t, uint32_t, void *, const uint8_t *);
        const std::vector<uint8_t> &results;
        uint32_t writes; // since the count began
    };
    // The steps build on each other, so their order matters, and the counts are running totals:
    // two calls with r1 cost nothing, r2 costs the first write, and going back to r1 costs the
    // second because the TCAM then holds r2.
    for (const step &s : {step{"replay, same results", km_cm_program_policy_replay, r1, 0},
                          step{"program, same results", km_cm_program_policy, r1, 0},
                          step{"replay, new results", km_cm_program_policy_replay, r2, 1},
                          step{"program, first results again", km_cm_program_policy, r1, 2}}) {
        EXPECT_EQ(s.call(0x10, 0, 0, 0, ctx, s.results.data()), 0) << s.what;
        EXPECT_EQ(writes(), s.writes) << s.what;
    }
    plat::fault_clear_all();
    // With the memory dropped, `held` must read the log, where r2 was written between two copies
    // of r1. Only the latest may win.
    km_forget_all();
    EXPECT_EQ(held(0x10, 0, 0, 0), r1) << "read back from the log";
}

TEST_F(KmTest, RefusalsLeaveTheTcamAsItWas)
{
    // One attachment, of "p" on 0x10, is the state that every refusal below has to leave alone.
    void *p = compile("p", 1), *q = compile("q", 1);
    auto r = results(1, 7);
    ASSERT_EQ(km_cm_program_policy(0x10, 0, 0, 0, p, r.data()), 0);
    int stale = 0;
    km_uidb_info info;
    // The calls run while the table is being built, in the order of the rows, and are compared
    // only afterwards. Answer 22 marks an argument that cannot be used, 2 an attachment that does
    // not exist for that handle, direction and map.
    struct row {
        const char *what;
        int got, want;
    } rows[] = {
        {"null results, not attached", km_cm_program_policy(0x11, 0, 0, 0, p, nullptr), 22},
        {"null results, other map", km_cm_program_policy(0x10, 0, 0, 0, q, nullptr), 22},
        {"unknown context", km_cm_program_policy(0x11, 0, 0, 0, &stale, r.data()), 22},
        {"null context", km_cm_remove_policy(0x10, 0, 0, 0, nullptr), 22},
        {"remove, other map", km_cm_remove_policy(0x10, 0, 0, 0, q), 2},
        {"remove, other direction", km_cm_remove_policy(0x10, 0, 0, 1, p), 2},
        {"replay, not attached", km_cm_program_policy_replay(0x11, 0, 0, 0, p, r.data()), 2},
        {"replay, null results", km_cm_program_policy_replay(0x10, 0, 0, 0, p, nullptr), 22},
        {"re-bind, not attached", km_cm_replay_add_intf_to_label(0x11, 0, 0, 0, p), 2},
        {"uidb info, other map", km_cm_get_policy_uidb_info_v2(0x10, q, 0, 0, &info), 2},
        {"uidb info, no block", km_cm_get_policy_uidb_info_v2(0x10, p, 0, 0, nullptr), 22},
    };
    for (const row &c : rows)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(km_tcam_count(), 1u);
    EXPECT_EQ(held(0x10, 0, 0, 0), r);
    EXPECT_EQ(km_cm_is_policy_attached(0x10, 0, 0, 0, q), 0);
}

TEST_F(KmTest, ReprogrammingWithAnotherMapReplacesItAndMovesTheReferences)
{
    // The maps have different numbers of leaves, so the replacement also has to change the stored
    // result count, from one to two, and not just the bytes.
    void *p = compile("p", 1), *q = compile("q", 2);
    ASSERT_EQ(km_cm_program_policy(0x10, 0, 0, 0, p, results(1, 0).data()), 0);
    ASSERT_EQ(km_cm_program_policy(0x10, 0, 0, 0, q, results(2, 9).data()), 0);
    EXPECT_EQ(km_cm_is_policy_attached(0x10, 0, 0, 0, p), 0);
    EXPECT_EQ(km_get_policy_ref_count("p"), 0u);
    EXPECT_EQ(km_get_policy_ref_count("q"), 1u);
    EXPECT_EQ(held(0x10, 0, 0, 0), results(2, 9));
    EXPECT_EQ(uint32_t(uidb(0x10, q, 0, 0).qos_id), 1u);
}

TEST_F(KmTest, UidbInfoFillsTheAgentsBlockByteForByte)
{
    void *ctx = compile("p", 1, 11);
    ASSERT_EQ(km_cm_program_policy(0x10, 0, 0, 0, ctx, results(1, 0).data()), 0);
    // The second attachment on this chip and direction gives qos id 2, so the expected block
    // begins with a non-zero value and shows the byte order of the 16-bit id.
    ASSERT_EQ(km_cm_program_policy(0x20, 0, 0, 0, ctx, results(1, 0).data()), 0);
    // A member record: found by its ul_ifh too.
    ASSERT_EQ(km_cm_program_policy(0x900, 0x77, 2, 1, ctx, results(1, 0).data()), 0);
    uint8_t block[20];
    std::memset(block, 0xee, sizeof(block));
    ASSERT_EQ(km_cm_get_policy_uidb_info_v2(0x20, ctx, 0, 0, block), 0);
    // qos_id, format, the record's reserved byte untouched, then the three words on their own
    // 4-byte fields (is_key_opt at the record's offset 372 = block offset 4).
    const uint8_t want[] = {2, 0, KM_FORMAT_L2, 0xee, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0xee};
    // Seventeen bytes are compared although the fields end after 2 + 1 + 1 + 3 * 4 = 16. The last
    // one must still be 0xee, which shows that the call does not write past its block.
    EXPECT_EQ(std::vector<uint8_t>(block, block + 17), std::vector<uint8_t>(want, want + 17));
    int rc = -1;
    EXPECT_EQ(uint32_t(uidb(0x77, ctx, 1, 2, &rc).qos_id), 1u);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(uint32_t(uidb(0x900, ctx, 1, 2, &rc).qos_id), 1u);
    uidb(0x77, ctx, 0, 2, &rc);
    EXPECT_EQ(rc, KM_ERR_NOT_ATTACHED) << "wrong direction";
}

TEST_F(KmTest, ReferenceCountsPerPolicyAndPerMicroIdbHandle)
{
    void *p = compile("p", 1), *q = compile("q", 1);
    auto r = results(1, 0);
    // A bundle 0x500 on members 0x51 and 0x52, and a sub-interface 0x600 over member 0x51.
    ASSERT_EQ(km_cm_program_policy(0x500, 0x51, 0, 0, p, r.data()), 0);
    ASSERT_EQ(km_cm_program_policy(0x500, 0x52, 0, 0, p, r.data()), 0);
    ASSERT_EQ(km_cm_program_policy(0x600, 0x51, 0, 0, p, r.data()), 0);
    ASSERT_EQ(km_cm_program_policy(0x700, 0, 0, 0, q, r.data()), 0);
    EXPECT_EQ(km_get_policy_ref_count("p"), 3u);
    EXPECT_EQ(km_get_policy_ref_count("q"), 1u);
    EXPECT_EQ(km_get_policy_ref_count("none"), 0u);
    // The sub-interface over member 0x51 keeps micro-IDB words of its own: it shares none with
    // the bundle.
    EXPECT_EQ(km_get_ul_ifh_refcount(0, 0x500, 0x51, 0, "p"), 1u);
    EXPECT_EQ(km_get_ul_ifh_refcount(0, 0x600, 0x51, 0, "p"), 1u);
    EXPECT_EQ(km_get_ul_ifh_refcount(0, 0x500, 0x52, 0, "p"), 1u);
    EXPECT_EQ(km_get_ul_ifh_refcount(0, 0x500, 0x52, 1, "p"), 0u);
    EXPECT_EQ(km_get_ul_ifh_refcount(0, 0x700, 0, 0, "q"), 1u);
    EXPECT_EQ(km_get_ul_ifh_refcount(0, 0x700, 0, 0, "p"), 0u);
    // Removing the sub-interface must lower only its own count and the policy's total, from 3 to
    // 2; the bundle's count on the same member 0x51 stays 1.
    ASSERT_EQ(km_cm_remove_policy(0x600, 0x51, 0, 0, p), 0);
    EXPECT_EQ(km_get_ul_ifh_refcount(0, 0x500, 0x51, 0, "p"), 1u);
    EXPECT_EQ(km_get_ul_ifh_refcount(0, 0x600, 0x51, 0, "p"), 0u);
    EXPECT_EQ(km_get_policy_ref_count("p"), 2u);

    // Per-NP records of two NP-virtual interfaces on chip 2 (ul_ifh 3 names the NP): each uses
    // the micro-IDB of its own ifh.
    ASSERT_EQ(km_cm_program_policy(0x800, 3, 2, 0, p, r.data()), 0);
    ASSERT_EQ(km_cm_program_policy(0x900, 3, 2, 0, p, r.data()), 0);
    EXPECT_EQ(km_get_ul_ifh_refcount(2, 0x900, 3, 0, "p"), 1u);
    EXPECT_EQ(uint32_t(uidb(0x900, p, 0, 2).qos_id), 2u);
}

// A bundle sub-interface 0x500 and a satellite 0x600 over the bundle as its redundant ICL, with the
// same map on member 0x51: the micro-IDB query that follows the programming of one answers that
// one's qos id, also when a restart's replay programs the first again after the second.
TEST_F(KmTest, TheMicroIdbQueryAnswersTheAttachmentJustProgrammedOnASharedMemberPort)
{
    void *p = compile("p", 1);
    auto r = results(1, 0);
    ASSERT_EQ(km_cm_program_policy(0x500, 0x51, 0, 0, p, r.data()), 0);
    EXPECT_EQ(uint32_t(uidb(0x51, p, 0, 0).qos_id), 1u);
    ASSERT_EQ(km_cm_program_policy(0x600, 0x51, 0, 0, p, r.data()), 0);
    EXPECT_EQ(uint32_t(uidb(0x51, p, 0, 0).qos_id), 2u);
    ASSERT_EQ(km_cm_program_policy_replay(0x500, 0x51, 0, 0, p, r.data()), 0);
    EXPECT_EQ(uint32_t(uidb(0x51, p, 0, 0).qos_id), 1u);
    ASSERT_EQ(km_cm_program_policy_replay(0x600, 0x51, 0, 0, p, r.data()), 0);
    // A call with null results writes no new bytes but still counts as the latest programming: the
    // replay of 0x600 just before had turned the answer to 2, and this turns it back to 1.
    ASSERT_EQ(km_cm_program_policy(0x500, 0x51, 0, 0, p, nullptr), 0);
    EXPECT_EQ(uint32_t(uidb(0x51, p, 0, 0).qos_id), 1u) << "attached already";
    // Once it is gone, the other one.
    ASSERT_EQ(km_cm_remove_policy(0x500, 0x51, 0, 0, p), 0);
    EXPECT_EQ(uint32_t(uidb(0x51, p, 0, 0).qos_id), 2u);
}

TEST_F(KmTest, InterfaceWalkPerChipAndDirection)
{
    void *p = compile("p", 1);
    auto r = results(1, 0);
    // Attached out of order on purpose, as the walk must return the handles in ascending order.
    for (uint32_t ifh : {0x30u, 0x10u, 0x20u})
        ASSERT_EQ(km_cm_program_policy(ifh, 0, 1, 1, p, r.data()), 0);
    ASSERT_EQ(km_cm_program_policy(0x10, 0x99, 1, 1, p, r.data()), 0) << "same ifh, one visit";
    ASSERT_EQ(km_cm_program_policy(0x15, 0, 1, 0, p, r.data()), 0);
    ASSERT_EQ(km_cm_program_policy(0x05, 0, 2, 1, p, r.data()), 0);
    // Both cursor words start at 0 and belong to the walk until it ends. The return value 0 is the
    // end mark, so the loop needs no count.
    auto walk = [](uint32_t np, uint32_t dir) {
        std::vector<uint32_t> out;
        uint32_t cursor = 0, ctx_word = 0;
        while (uint32_t ifh = km_get_next_ifh("p", &cursor, &ctx_word, np, dir))
            out.push_back(ifh);
        return out;
    };
    EXPECT_EQ(walk(1, 1), (std::vector<uint32_t>{0x10, 0x20, 0x30}));
    EXPECT_EQ(walk(1, 0), (std::vector<uint32_t>{0x15}));
    EXPECT_EQ(walk(2, 1), (std::vector<uint32_t>{0x05}));
    EXPECT_EQ(walk(0, 1), (std::vector<uint32_t>{}));
    uint32_t cursor = 0;
    // A map with no attachments ends the walk at once, and the second cursor word may be null.
    EXPECT_EQ(km_get_next_ifh("other", &cursor, nullptr, 1, 1), 0u);
}

TEST_F(KmTest, AccessListWalkFollowsClassMapsAndChildPolicies)
{
    // "outer" reaches acl-video twice, directly through class video2 and again through the child
    // policy edge-parent, yet the walk must name it once. Nothing is compiled here: the walk
    // answers from the configuration alone.
    plat::json cfg = policy_test::example_config();
    cfg["access_lists"]["acl-mgmt"] = {{"type", "ipv4"}, {"entries", {"permit ip any any"}}};
    cfg["class_maps"]["mgmt"] = {{"match", {"access-group ipv4 acl-mgmt", "dscp cs6"}}};
    cfg["class_maps"]["video2"] = {{"match", {"access-group ipv4 acl-video"}}};
    cfg["policy_maps"]["outer"] = {
        {"classes",
         {{{"class", "mgmt"}, {"actions", {"service-policy edge-child"}}},
          {{"class", "video2"}, {"actions", {"set qos-group 1"}}},
          {{"class", "class-default"}, {"actions", {"service-policy edge-parent"}}}}}};
    set_config(cfg);
    auto walk = [](const char *name) {
        std::vector<std::string> out;
        uint32_t it = 0;
        while (const char *acl = km_get_next_acl_name(name, &it))
            out.push_back(acl);
        return out;
    };
    EXPECT_EQ(walk("outer"), (std::vector<std::string>{"acl-mgmt", "acl-video"}));
    EXPECT_EQ(walk("edge-parent"), (std::vector<std::string>{"acl-video"}));
    EXPECT_EQ(walk("top"), (std::vector<std::string>{}));
    EXPECT_EQ(walk("not-configured"), (std::vector<std::string>{}));
    EXPECT_EQ(km_get_next_acl_name("outer", nullptr), nullptr);
}

// ---- Faults -------------------------------------------------------------------------------------

TEST_F(KmTest, AFailingCallChangesNothingAndAnswersTheChosenCode)
{
    void *p = compile("p", 1);
    auto r = results(1, 3);
    ASSERT_EQ(km_cm_program_policy(0x10, 0, 0, 0, p, r.data()), 0);
    const plat::json before = show(true);
    km_uidb_info info;
    struct row {
        const char *call;
        std::function<int()> run;
    };
    // Each row's text is the name under which the fault is armed, so it must match the function
    // called. The calls are wrapped in functions because each one runs twice, and only after its
    // fault is set.
    const row rows[] = {
        {"km_cm_program_policy", [&] { return km_cm_program_policy(0x20, 0, 0, 0, p, r.data()); }},
        {"km_cm_program_policy_replay",
         [&] { return km_cm_program_policy_replay(0x10, 0, 0, 0, p, results(1, 9).data()); }},
        {"km_cm_replay_add_intf_to_label",
         [&] { return km_cm_replay_add_intf_to_label(0x10, 0, 0, 0, p); }},
        {"km_cm_remove_policy", [&] { return km_cm_remove_policy(0x10, 0, 0, 0, p); }},
        {"km_cm_get_policy_uidb_info_v2",
         [&] { return km_cm_get_policy_uidb_info_v2(0x10, p, 0, 0, &info); }},
        {"km_sync_tcam_entries", [&] { return km_sync_tcam_entries(); }},
        {"km_compile_policy_map", [&] { return km_compile_policy_map("new", 0); }},
    };
    for (const row &c : rows) {
        // The first round gives no code and expects the default KM_ERR_FAULT; the second passes
        // its own code and expects exactly that. Each fault is armed for one call, so it has to be
        // set again in between.
        plat::fault_set(c.call, plat::fault_mode::once);
        EXPECT_EQ(c.run(), KM_ERR_FAULT) << c.call;
        plat::fault_set(c.call, plat::fault_mode::once, 1, 0x4ff10a00);
        EXPECT_EQ(c.run(), 0x4ff10a00) << c.call;
        // The whole show output is compared, result bytes included, so even the replay with
        // different results, the removal and the compile of "new" must leave no trace.
        EXPECT_EQ(show(true), before) << c.call;
    }
    // And on disk: a fresh program finds the same TCAM.
    km_forget_all();
    EXPECT_EQ(held(0x10, 0, 0, 0), r);
    EXPECT_EQ(km_tcam_count(), 1u);
}

// ---- Label records and the restart ------------------------------------------------------------

TEST_F(KmTest, LabelRecordsReplayIntoContextsAndSettleTheIndex)
{
    uint32_t exists = 9;
    uint64_t tbl = open_label_table(&exists);
    EXPECT_EQ(exists, 0u);
    compile("a", 2, 9, 1);
    compile("b", 1);
    compile("c", 1);
    ASSERT_EQ(km_policy_delete("b"), 0);

    // Both modules are forgotten to imitate a restart. "a", "b" and "c" had ids 1, 2 and 3, and
    // the deletion of "b" must have removed its record, so two records remain and "c" comes back
    // with id 3.
    km_forget_all();
    plat::chkpt_forget_all();
    EXPECT_EQ(km_get_context("a"), nullptr);
    tbl = open_label_table(&exists);
    EXPECT_EQ(exists, 1u);
    EXPECT_EQ(replay_labels(tbl), (std::vector<qos_rc>{0, 0}));
    EXPECT_EQ(km_is_policy_map_unique("a", 1, 1), 0u);
    EXPECT_EQ(km_is_policy_map_unique("b", 1, 0), 1u);
    const plat::json ctx = show(true)["contexts"];
    ASSERT_EQ(ctx.size(), 2u);
    EXPECT_EQ(ctx[0]["policy"], "a");
    EXPECT_EQ(ctx[0]["leaf_classes"], 2);
    EXPECT_EQ(ctx[0]["direction"], "egress");
    EXPECT_EQ(ctx[0]["format"], "l2");
    EXPECT_EQ(ctx[1]["label_id"], 3);
    // The gap left by "b" is the next label handed out.
    compile("d", 1);
    EXPECT_EQ(label_id("d"), 2u);
    // Deleting a replayed context deletes its record too.
    ASSERT_EQ(km_policy_delete("a"), 0);
    km_forget_all();
    plat::chkpt_forget_all();
    tbl = open_label_table(&exists);
    // The two records left are those of "c" and "d".
    EXPECT_EQ(replay_labels(tbl).size(), 2u);
    EXPECT_EQ(km_get_context("a"), nullptr);
    EXPECT_NE(km_get_context("d"), nullptr);
}

TEST_F(KmTest, MalformedOrDuplicateLabelRecordsAreRefused)
{
    // Takes label id 1, which the last two rows need: one reuses its name, the other its id.
    compile("a", 1);
    auto good = [] {
        km_label_rec r{};
        r.magic = KM_LABEL_MAGIC;
        r.label_id = 7;
        std::strcpy(r.policy_name, "z");
        return r;
    };
    struct row {
        const char *what;
        km_label_rec rec;
        qos_rc want;
    };
    std::vector<row> rows;
    // This row is accepted and so occupies name "z" and id 7. The malformed rows after it that
    // keep both must still answer 22, not 17: a record's form is judged before its conflicts.
    rows.push_back({"good", good(), 0});
    km_label_rec r = good();
    r.magic = 0;
    rows.push_back({"magic", r, 22});
    r = good();
    // Fills the whole array so that no terminator is left; the name has to be refused without
    // reading beyond the record.
    std::memset(r.policy_name, 'x', sizeof(r.policy_name));
    rows.push_back({"unterminated name", r, 22});
    r = good();
    r.policy_name[0] = 0;
    rows.push_back({"empty name", r, 22});
    r = good();
    r.label_id = 0;
    rows.push_back({"label id 0", r, 22});
    r = good();
    std::strcpy(r.policy_name, "a");
    rows.push_back({"name in use", r, 17});
    r = good();
    r.label_id = 1;
    std::strcpy(r.policy_name, "y");
    rows.push_back({"label id in use", r, 17});
    for (row &c : rows)
        EXPECT_EQ(km_replay_label(&c.rec, 5, nullptr), c.want) << c.what;
    EXPECT_EQ(km_replay_label(nullptr, 5, nullptr), 22u);
    EXPECT_EQ(km_get_context("y"), nullptr);
    EXPECT_NE(km_get_context("z"), nullptr);
}

TEST_F(KmTest, TheTcamAndTheLabelsSurviveAKilledProgram)
{
    uint32_t exists = 0;
    pid_t child = fork();
    // The child does its work in a process of its own, so the parent can learn of it only from the
    // files and the exit status. An EXPECT that fails in the child does not mark the parent's test
    // as failed, hence the chain of results in `ok`.
    if (child == 0) {
        uint64_t tbl = open_label_table(&exists);
        (void)tbl;
        void *p = compile("p", 2, 5, 1), *q = compile("q", 1);
        bool ok = km_cm_program_policy(0x10, 0x11, 1, 1, p, results(2, 40).data()) == 0 &&
                  km_cm_program_policy(0x20, 0, 1, 1, p, results(2, 80).data()) == 0 &&
                  km_cm_program_policy(0x30, 0, 0, 0, q, results(1, 0).data()) == 0 &&
                  km_cm_remove_policy(0x20, 0, 1, 1, p) == 0 &&
                  // "q" goes from the key manager while the TCAM still holds it.
                  km_policy_delete("q") == 0;
        // _exit ends the child without running the test program's own clean-up a second time. The
        // parent then sees a normal exit with code 3 instead of a signal, and fails.
        if (!ok)
            _exit(3);
        // SIGKILL cannot be caught, so no destructor or buffered write gets a last chance: what
        // the parent finds had already been handed to the system when each call returned.
        raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);

    uint64_t tbl = open_label_table(&exists);
    EXPECT_EQ(exists, 1u);
    EXPECT_EQ(replay_labels(tbl), (std::vector<qos_rc>{0}));
    void *p = km_get_context("p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(km_cm_is_policy_attached(0x10, 0x11, 1, 1, p), 1);
    EXPECT_EQ(km_cm_is_policy_attached(0x20, 0, 1, 1, p), 0);
    EXPECT_EQ(held(0x10, 0x11, 1, 1), results(2, 40));
    // The entries are 0x10 of "p" and 0x30 of "q"; 0x20 was removed. The one for "q" is still
    // there although its label record is gone.
    EXPECT_EQ(km_tcam_count(), 2u);
    EXPECT_EQ(km_cm_replay_add_intf_to_label(0x10, 0x11, 1, 1, p), 0);
    ASSERT_EQ(km_cm_program_policy_replay(0x10, 0x11, 1, 1, p, results(2, 41).data()), 0);
    EXPECT_EQ(held(0x10, 0x11, 1, 1), results(2, 41));
    EXPECT_EQ(uint32_t(uidb(0x11, p, 1, 1).qos_id), 1u) << "the qos id stays";
    // The removed attachment's id is free again, the kept one's is not.
    ASSERT_EQ(km_cm_program_policy(0x40, 0, 1, 1, p, results(2, 0).data()), 0);
    EXPECT_EQ(uint32_t(uidb(0x40, p, 1, 1).qos_id), 2u);
    // Synchronising drops what no context owns.
    EXPECT_EQ(km_get_policy_ref_count("q"), 1u);
    // Before this call the TCAM holds 0x10, 0x30 and 0x40. Only 0x30 belongs to a map without a
    // context, so two remain.
    ASSERT_EQ(km_sync_tcam_entries(), 0);
    EXPECT_EQ(km_get_policy_ref_count("q"), 0u);
    EXPECT_EQ(km_tcam_count(), 2u);
    km_forget_all();
    EXPECT_EQ(km_tcam_count(), 2u) << "and the drop is on disk";
}

TEST_F(KmTest, RecordsThatDoNotParseAreIgnoredWhenTheTcamIsRead)
{
    void *p = compile("p", 1);
    ASSERT_EQ(km_cm_program_policy(0x10, 0, 0, 0, p, results(1, 0).data()), 0);
    // Makes the next key manager call read the file again, with the records added below in it.
    km_forget_all();
    {
        plat::record_log log;
        std::string err;
        ASSERT_TRUE(log.open("km", &err)) << err;
        std::string good_key, good_value;
        // The log holds a single record here, so the last one visited is the good one. Key and
        // value are copied into strings because the views are only passed in for the callback.
        log.for_each([&](std::string_view k, std::string_view v) {
            good_key = k;
            good_value = v;
        });
        ASSERT_EQ(good_key.size(), 16u);
        // Each damaged record that follows gets a handle of its own, so accepting one would raise
        // the count above 1 instead of hiding behind the good entry for 0x10.
        std::string other_key = good_key;
        other_key[8] = 0x20; // ifh 0x20
        ASSERT_TRUE(log.put("short", good_value));
        ASSERT_TRUE(log.put(other_key, good_value.substr(0, good_value.size() - 1)));
        std::string bad_magic = good_value;
        bad_magic[0] ^= 1;
        other_key[8] = 0x30;
        ASSERT_TRUE(log.put(other_key, bad_magic));
        std::string long_count = good_value;
        long_count[14] = 9; // num_results 9 with one result's bytes
        other_key[8] = 0x40;
        ASSERT_TRUE(log.put(other_key, long_count));
    }
    EXPECT_EQ(km_tcam_count(), 1u);
    EXPECT_EQ(held(0x10, 0, 0, 0), results(1, 0));
}

// The log keeps no records of its own: its compactions write the model's attachments, and the
// records that did not parse, which stay in the file for whoever wrote them.
TEST_F(KmTest, CompactionsKeepEveryAttachmentAndTheRecordsThatDoNotParse)
{
    void *p = compile("p", 2);
    ASSERT_EQ(km_cm_program_policy(0x10, 0, 0, 0, p, results(2, 7).data()), 0);
    ASSERT_EQ(km_cm_program_policy(0x20, 0x21, 1, 1, p, results(2, 9).data()), 0);
    std::string log_path = plat::runtime_dir() + "/km.log";
    km_forget_all();
    {
        plat::record_log log;
        std::string err;
        ASSERT_TRUE(log.open("km", &err)) << err;
        ASSERT_TRUE(log.put("short", "kept as it is"));
    }
    // The forget above dropped the contexts too, so the map is compiled again to get a valid
    // pointer; the two attachments come back from the log by themselves.
    p = compile("p", 2);
    const uint32_t rounds = 6000; // about 1.2 MB of rewritten records
    // The seed changes on every round, so consecutive results differ and each call really writes;
    // programming unchanged results would leave the log as it is.
    for (uint32_t round = 1; round <= rounds; round++)
        ASSERT_EQ(km_cm_program_policy(0x30, 0, 0, 0, p, results(2, uint8_t(round)).data()), 0)
            << round;
    // About 1.2 MB was written against a bound of 1048576 bytes, so the file can be this small
    // only if it was compacted along the way.
    EXPECT_LT(std::filesystem::file_size(log_path), 1u << 20) << "compacted";

    // Run once on the model in memory and once after a forget. The last round's seed is 6000
    // modulo 256, which is 112.
    auto check = [&](const char *when) {
        EXPECT_EQ(km_tcam_count(), 3u) << when;
        EXPECT_EQ(held(0x10, 0, 0, 0), results(2, 7)) << when;
        EXPECT_EQ(held(0x20, 0x21, 1, 1), results(2, 9)) << when;
        EXPECT_EQ(held(0x30, 0, 0, 0), results(2, uint8_t(rounds))) << when;
    };
    check("in this process");
    km_forget_all();
    check("read back from the log");
    plat::record_log log;
    std::string err;
    ASSERT_TRUE(log.open("km", &err)) << err;
    const std::string *kept = log.get("short");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(*kept, "kept as it is");
}

// ---- Show -------------------------------------------------------------------------------------

TEST_F(KmTest, ShowPrintsContextsAttachmentsAndResults)
{
    void *p = compile("edge", 2, 11, 1);
    ASSERT_EQ(km_cm_program_policy(0x1a0, 0, 3, 1, p, results(2, 0).data()), 0);
    plat::json text = show(false);
    ASSERT_EQ(text["ok"], true);
    const std::string t = text["text"];
    EXPECT_NE(t.find("label 1  edge  egress  classes 3, leaf 2  format l2"), std::string::npos)
        << t;
    EXPECT_NE(t.find("chip 3 egress ifh 0x1a0 ul_ifh 0x0: edge, label 1, qos id 1, format l2"),
              std::string::npos)
        << t;
    // With seed 0 each byte equals its position, so result 1 begins with the size of one result.
    // This text therefore changes if KM_TCAM_RESULT_SIZE does.
    EXPECT_NE(t.find("tcam   1  27 28 29"), std::string::npos) << t;

    plat::json j = show(true);
    ASSERT_EQ(j["attachments"].size(), 1u);
    const plat::json &a = j["attachments"][0];
    EXPECT_EQ(a["ifh"], 0x1a0);
    EXPECT_EQ(a["qos_id"], 1);
    ASSERT_EQ(a["results"].size(), 2u);
    EXPECT_EQ(a["results"][0].get<std::string>().substr(0, 6), "000102");
    EXPECT_EQ(plat::ctl_dispatch({{"v", 1}, {"cmd", "km"}, {"json", 1}})["ok"], false);
}

} // namespace km_test_local
} // namespace
