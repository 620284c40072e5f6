// Hardware reconciliation after a restart: what the line card holds and no record accounts for
// goes, what a record holds stays, what a record holds that the line card lost is forgotten, and
// the faults of the handle lists and removals end as the
// reconciliation promises.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/chkpt_records.h"
#include "agent/core/chkpt_tables.h"
#include "agent/hardware/qos_ea_hw_sync.h"
#include "agent/stores/if_qos_store.h"
#include "common/class_info.h"
#include "common/containers/queue.h"
#include "platform/km/km.h"
#include "platform/prm/prm_wred.h"
#include "tests/hardware/results_fixture.h"
#include "tests/hardware/tm_fixture.h"

namespace
{

// Client-2 handles (the form of an ordinary interface) and client-13 handles (NP-virtual form).
constexpr uint64_t HELD = 0x0000100000000011ull;
constexpr uint64_t STALE = 0x0000100000000012ull;
constexpr uint64_t STALE_2 = 0x0000100000000013ull;
constexpr uint64_t HELD_VIRTUAL = 0x0000680000000021ull;
constexpr uint64_t STALE_VIRTUAL = 0x0000680000000022ull;
// An aggregate shaper's handle that a record's qos_ifh equals but the shaper table does not know.
constexpr uint64_t AGG_SHAPER = 0x0000103000000014ull;

using keys = std::set<uint64_t>;

class HwSyncTest : public tm_test::TmFixture
{
  protected:
    void SetUp() override
    {
        TmFixture::SetUp();
        ASSERT_EQ(qos_util_api_init(), 0u);
        km_forget_all();
        ASSERT_EQ(km_tcam_clear(), 0);
        for (uint64_t k : {HELD, STALE, STALE_2, HELD_VIRTUAL, STALE_VIRTUAL, AGG_SHAPER})
            tree(k);
        for (uint64_t k : {HELD, HELD_VIRTUAL, AGG_SHAPER})
            hold(k);
    }
    void TearDown() override
    {
        for (if_qos *r : held_) {
            qos_util_remove_if_qos(r);
            std::free(r);
        }
        flat_index_reset(uidb_hash);
        std::free(uidb_hash);
        uidb_hash = nullptr;
        km_forget_all();
        TmFixture::TearDown();
    }
    // A tree of one root under `key`, as a policy configuration leaves it.
    static void tree(uint64_t key)
    {
        tm_config_request_hdr req{};
        req.tm_key = key;
        std::vector<uint8_t> resp(tm_config_response_bytes(0));
        ASSERT_EQ(tsr_hal_wrapper_config_policy_in_tm(&req, resp.data()), 0u);
    }
    // A record of the store that holds `qos_ifh`.
    void hold(uint64_t qos_ifh)
    {
        auto *r = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        r->ifh = 0x100 + uint32_t(held_.size());
        r->qos_ifh = qos_ifh;
        ASSERT_EQ(qos_util_insert_if_qos(r), QOS_EA_OK);
        held_.push_back(r);
    }
    static keys on_card()
    {
        std::vector<uint64_t> k = tsr_hal_tm_keys();
        return keys(k.begin(), k.end());
    }
    std::vector<if_qos *> held_;
};

TEST_F(HwSyncTest, TreesNoRecordHoldsGoFromBothClientsAndHeldOnesStay)
{
    EXPECT_EQ(qos_ea_sync_with_tmhal(), QOS_EA_OK);
    // The aggregate shaper goes too: only the shaper table vouches for such a handle.
    EXPECT_EQ(on_card(), (keys{HELD, HELD_VIRTUAL}));
    EXPECT_EQ(qos_ea_sync_with_tmhal(), QOS_EA_OK) << "a second pass finds nothing to do";
    EXPECT_EQ(on_card(), (keys{HELD, HELD_VIRTUAL}));
}

// Each fault of a handle list or a removal, with the answer and what is left on the card. The
// client-2 list comes first: its failure skips client 13, a list without status or a failed
// removal does not.
TEST_F(HwSyncTest, FaultsOfTheListsAndRemovalsEndAsPromised)
{
    const keys all = {HELD, STALE, STALE_2, HELD_VIRTUAL, STALE_VIRTUAL, AGG_SHAPER};
    const keys client2_done = {HELD, HELD_VIRTUAL, STALE_VIRTUAL};
    const keys client13_done = {HELD, STALE, STALE_2, HELD_VIRTUAL, AGG_SHAPER};
    struct row {
        const char *fault;
        uint32_t nth;
        qos_rc rc;
        keys left;
    } rows[] = {
        {"tsr_hal_wrapper_get_all_qos_ifh", 1, 0x4c1a4400, all},
        {"tsr_hal_wrapper_get_all_qos_ifh", 2, 0x4c1a4400, client2_done},
        {"tsr_hal_get_all_qos_ifh_no_status", 1, QOS_EA_OK, client13_done},
        {"tsr_hal_get_all_qos_ifh_no_status", 2, QOS_EA_OK, client2_done},
        {"tsr_hal_wrapper_remove_qos_ifh", 1, QOS_EA_OK, client13_done},
        {"tsr_hal_wrapper_remove_qos_ifh", 2, 0x4c1a4400, client2_done},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.fault) + " nth " + std::to_string(r.nth));
        tsr_hal_tm_reset();
        for (uint64_t k : all)
            tree(k);
        plat::fault_set(r.fault, plat::fault_mode::once, r.nth, 0x4c1a4400);
        EXPECT_EQ(qos_ea_sync_with_tmhal(), r.rc);
        EXPECT_EQ(on_card(), r.left);
        plat::fault_clear_all();
    }
}

TEST_F(HwSyncTest, AListThatClaimsMoreHandlesThanItHoldsIsReadNoFurtherThanItsEnd)
{
    plat::fault_set("tsr_hal_get_all_qos_ifh_count", plat::fault_mode::always, 1, 0xFFFFFFFF);
    EXPECT_EQ(qos_ea_sync_with_tmhal(), QOS_EA_OK);
    EXPECT_EQ(on_card(), (keys{HELD, HELD_VIRTUAL}));
}

TEST_F(HwSyncTest, TheListIsAllocatedOnceAndAFailedAllocationTouchesNothing)
{
    tm_test::alloc_probe::sizes.clear();
    EXPECT_EQ(qos_ea_sync_with_tmhal(), QOS_EA_OK);
    EXPECT_EQ(tm_test::alloc_probe::sizes, std::vector<size_t>{262168});
    tree(STALE);
    tm_test::alloc_probe::fail_at = 2;
    EXPECT_EQ(qos_ea_sync_with_tmhal(), QOS_EA_ERR_NOMEM);
    EXPECT_EQ(on_card(), (keys{HELD, STALE, HELD_VIRTUAL}));
}

// One leaf class of policy map `name`, compiled for ingress; its context.
void *compiled(const char *name)
{
    km_class_record rec;
    std::memset(&rec, 0, sizeof rec);
    std::strcpy(rec.policy_name, name);
    std::strcpy(rec.class_name, "c0");
    rec.leaf = 1;
    rec.match_all = 1;
    EXPECT_EQ(km_add_class(&rec), 0);
    EXPECT_EQ(km_compile_policy_map(name, 0), 0);
    return km_get_context(name);
}

// Attachments of maps without a context go with the TCAM synchronisation; attachments and
// compiled maps that no record holds (an add killed before its record said so) go too, even when
// that synchronisation fails; what a record holds stays.
TEST_F(HwSyncTest, KeyManagerStateNoRecordHoldsIsDroppedAndAFailureStopsNothing)
{
    const std::vector<uint8_t> results(KM_TCAM_RESULT_SIZE, 0x11);
    ASSERT_EQ(km_cm_program_policy(0x10, 0, 0, 0, compiled("lost"), results.data()), 0);
    km_forget_classes(); // a restart that did not bring "lost" back
    if_qos *owner = held_[0];
    std::strcpy(owner->policy_name, "kept");
    owner->pgm = IF_QOS_PGM_KM;
    void *kept = compiled("kept");
    ASSERT_EQ(km_cm_program_policy(owner->ifh, 0, 0, 0, kept, results.data()), 0);
    ASSERT_EQ(km_cm_program_policy(owner->ifh + 0x1000, 0, 0, 0, kept, results.data()), 0);
    ASSERT_NE(compiled("unsaved"), nullptr);

    plat::fault_set("km_sync_tcam_entries", plat::fault_mode::once);
    EXPECT_EQ(qos_ea_sync_with_hw(), QOS_EA_OK);
    EXPECT_EQ(km_tcam_count(), 2u) << "the lost map's attachment waits for the TCAM sync";
    EXPECT_EQ(km_cm_is_policy_attached(owner->ifh + 0x1000, 0, 0, 0, kept), 0);
    EXPECT_EQ(km_get_context("unsaved"), nullptr);
    EXPECT_EQ(on_card(), (keys{HELD, HELD_VIRTUAL})) << "the traffic manager is still reconciled";

    EXPECT_EQ(qos_ea_sync_with_hw(), QOS_EA_OK);
    EXPECT_EQ(km_tcam_count(), 1u);
    EXPECT_EQ(km_cm_is_policy_attached(owner->ifh, 0, 0, 0, kept), 1);
    EXPECT_EQ(km_get_context("kept"), kept);
}

// ---- Hash entries of a hash record -------------------------------------------------------------

class HwSyncHashTest : public results_test::ResultsFixture
{
  protected:
    // Entries 0 to 2 in the hash service; their keys are kept aside.
    void SetUp() override
    {
        ResultsFixture::SetUp();
        for (uint32_t i = 0; i < 3; i++) {
            put_entry(i, QOS_EA_RESULT_KIND_HASH, uint8_t(0x40 + i));
            std::memcpy(key_[i], hash_keys[i], QOS_EA_HASH_KEY_BYTES);
        }
        ASSERT_EQ(qos_ea_program_hash_entries(QOS_EA_HASH_ADD, &ifq_, 3), QOS_EA_OK);
    }
    // A hash record listing the entries `idx` into `rec`.
    void record(uint8_t *rec, std::vector<uint32_t> idx) const
    {
        std::memset(rec, 0, QOS_EA_CHKPT_HASH_REC_BYTES);
        uint16_t n = uint16_t(idx.size());
        std::memcpy(rec + QOS_EA_CHKPT_HASH_COUNT_OFFSET, &n, sizeof n);
        for (size_t j = 0; j < idx.size(); j++)
            std::memcpy(rec + QOS_EA_CHKPT_HASH_HDR_BYTES + 8 * j, key_[idx[j]], 8);
    }
    std::vector<bool> present() const
    {
        std::vector<bool> out;
        prm_hash_entry e;
        for (const auto &k : key_)
            out.push_back(prm_hash_find(ifq_.chip, k, &e));
        return out;
    }
    uint8_t key_[3][QOS_EA_HASH_KEY_BYTES];
};

TEST_F(HwSyncHashTest, TheEntriesARecordListsGoAndTheOthersStay)
{
    // The record read into the shared block the keys live in, as a table walk leaves it.
    record(chkpt_hash, {0, 2});
    std::memset(result_kind, 0xff, sizeof result_kind);
    EXPECT_EQ(qos_ea_sync_hash_entries(&ifq_, chkpt_hash), QOS_EA_OK);
    EXPECT_EQ(present(), (std::vector<bool>{false, true, false}));
}

TEST_F(HwSyncHashTest, NoRecordOrAnImpossibleCountRemovesNothing)
{
    std::vector<uint8_t> rec(QOS_EA_CHKPT_HASH_REC_BYTES);
    record(rec.data(), {1});
    EXPECT_EQ(qos_ea_sync_hash_entries(nullptr, rec.data()), QOS_EA_OK);
    EXPECT_EQ(qos_ea_sync_hash_entries(&ifq_, nullptr), QOS_EA_OK);
    uint16_t too_many = QOS_EA_CHKPT_HASH_MAX_ENTRIES + 1;
    std::memcpy(rec.data() + QOS_EA_CHKPT_HASH_COUNT_OFFSET, &too_many, sizeof too_many);
    EXPECT_EQ(qos_ea_sync_hash_entries(&ifq_, rec.data()), QOS_EA_ERR_INVALID);
    EXPECT_EQ(present(), (std::vector<bool>{true, true, true}));
}

// ---- WRED offsets
// --------------------------------------------------------------------------------

class HwSyncWredTest : public results_test::ResultsFixture
{
  protected:
    void SetUp() override
    {
        ResultsFixture::SetUp();
        ASSERT_EQ(qos_util_api_init(), 0u);
        rec_ = {};
        rec_.ifh = 0x1040;
        rec_.chip = 1;
        rec_.qos_ifh = 0x0000100000000031ull;
        queue_init(&rec_.class_list, QOS_MAX_CLASSES);
        for (own_class &o : classes_) {
            class_info &c = o.c;
            std::memset(&c, 0, sizeof c);
            queue_init(&c.child, QOS_MAX_CLASSES);
            c.node_flags = CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF;
            ASSERT_EQ(queue_enqueue(&rec_.class_list, &c), 1);
        }
        rec_.num_classes = uint16_t(std::size(classes_));
        ASSERT_EQ(qos_util_insert_if_qos(&rec_), QOS_EA_OK);
    }
    void TearDown() override
    {
        qos_util_remove_if_qos(&rec_);
        ResultsFixture::TearDown();
    }
    // Reserves the next index on NP `np`, as an add does.
    static uint32_t reserve(uint32_t np)
    {
        wred_offset_reserve_req req{};
        req.np = np;
        req.count = 1;
        EXPECT_EQ(rvp_prm_srh_wred_offset_reserve(prm_srh_hdl, &req), 0u);
        return req.idx;
    }
    static std::vector<std::pair<uint32_t, uint32_t>> table()
    {
        std::vector<wred_offset_ref> refs(16);
        uint32_t n = 0;
        EXPECT_EQ(rvp_prm_srh_wred_offset_list(prm_srh_hdl, refs.data(), 16, &n), 0u);
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (uint32_t i = 0; i < n && i < refs.size(); i++)
            out.emplace_back(refs[i].np, refs[i].idx);
        return out;
    }
    std::vector<uint32_t> held() const
    {
        std::vector<uint32_t> out;
        for (const own_class &o : classes_)
            out.push_back(o.c.wred_offset_idx);
        return out;
    }

    // The agent allocates each class on its own: in a plain array of the packed classes, a
    // class's child queue would sit misaligned.
    struct alignas(8) own_class {
        class_info c;
    };
    if_qos rec_;
    own_class classes_[3];
};

// After a restart, an index the table holds and no class does is deleted (an add killed before
// its class was saved), and an index a class holds that the table lost is cleared in the class
// (a removal killed after its delete, before its classes were saved without it): kept, it would
// be reserved again for another class, and this record's removal would then delete that one's.
TEST_F(HwSyncWredTest, OffsetsTheTableAndTheClassesDoNotShareAreForgottenOnBothSides)
{
    const uint32_t held_idx = reserve(1);
    reserve(1);                               // held by no class
    const uint32_t other_np_idx = reserve(0); // same number, other NP: the class's is not this
    ASSERT_EQ(other_np_idx, held_idx);
    classes_[0].c.wred_offset_idx = held_idx;
    classes_[1].c.wred_offset_idx = held_idx + 10; // the table lost it
    classes_[2].c.wred_offset_idx = 0;

    EXPECT_EQ(qos_ea_sync_wred_offsets(), QOS_EA_OK);
    EXPECT_EQ(held(), (std::vector<uint32_t>{held_idx, 0, 0}));
    EXPECT_EQ(table(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, held_idx}}));

    // A table that lists nothing clears every class.
    wred_offset_entry del{};
    del.np = 1;
    del.flags = PRM_WRED_OFFSET_FLAG_DEL;
    del.key_len = PRM_WRED_OFFSET_KEY_BYTES;
    std::memcpy(del.key, &held_idx, sizeof held_idx);
    ASSERT_EQ(rvp_prm_srh_wred_offset_del(prm_srh_hdl, &del, 1), 0u);
    EXPECT_EQ(qos_ea_sync_wred_offsets(), QOS_EA_OK);
    EXPECT_EQ(held(), (std::vector<uint32_t>{0, 0, 0}));

    // A listing that fails changes nothing.
    classes_[0].c.wred_offset_idx = held_idx;
    plat::fault_set("rvp_prm_srh_wred_offset_list", plat::fault_mode::once);
    EXPECT_NE(qos_ea_sync_wred_offsets(), QOS_EA_OK);
    EXPECT_EQ(held(), (std::vector<uint32_t>{held_idx, 0, 0}));
}

} // namespace
