// The classification-only policy of a dual pair: its verification, the registration of its
// access lists and its counted entry; and the plain policy lookup.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/changes/qos_ea_changes.h"
#include "agent/policy/qos_ea_dual_policy.h"
#include "agent/process/qos_ea_main.h"
#include "agent/stores/multi_policy.h"
#include "common/if_qos.h"
#include "platform/acl/acl.h"
#include "platform/km/km.h"
#include "platform/qos_client/qos_client.h"
#include "tests/platform/policy_fixture.h"

namespace
{

// Checks how a classification-only policy is added, counted and removed, by looking at the entry
// database, the access-list references and the acl_2_policy links after each call. SetUp builds a
// policy, classify, whose two classes match three access lists, and creates the databases the
// calls need. The tests then hand scratch records to the calls and read the outcome through entry
// and node_kinds. This state is global, so TearDown destroys it after each test and checks that no
// list reference outlives the entries.
class DualPolicyTest : public policy_test::PolicyTest
{
  protected:
    void SetUp() override
    {
        policy_test::PolicyTest::SetUp();
        plat::json cfg = policy_test::example_config();
        cfg["access_lists"]["acl4"] = {{"type", "ipv4"}, {"entries", {"permit ip any any"}}};
        cfg["access_lists"]["acl6"] = {{"type", "ipv6"}, {"entries", {"permit ip any any"}}};
        cfg["access_lists"]["acles"] = {{"type", "ethernet-services"},
                                        {"entries", {"permit ip any any"}}};
        cfg["class_maps"]["c4"] = {{"match", {"access-group ipv4 acl4"}}};
        // Two matches of different list types in one class, so registration has to collect more
        // than one list from a single class.
        cfg["class_maps"]["c6es"] = {
            {"match", {"access-group ipv6 acl6", "access-group ethernet-services acles"}}};
        cfg["policy_maps"]["classify"] = {
            {"classes",
             {{{"class", "c4"}, {"actions", {"set qos-group 1"}}},
              {{"class", "c6es"}, {"actions", {"set qos-group 2"}}},
              {{"class", "class-default"}, {"actions", {"set qos-group 3"}}}}}};
        set_config(cfg);
        saved_evm_ = qos_ea_evm;
        // Points at a plain int, so it serves as a non-null value only; nothing may read an event
        // manager through it.
        qos_ea_evm = reinterpret_cast<event_mgr_t *>(&evm_stand_in_);
        ASSERT_EQ(init_acl_modify(), 0u);
        ASSERT_EQ(dual_policy_classification_only_db_create(), 0u);
        // Runs before and after a test because KeyManagerContextKeepsListsOutOfTheNameLinks
        // compiles classify without undoing it, while other tests expect no context under that
        // name.
        km_forget_classes();
    }

    void TearDown() override
    {
        // The tables go before the count is read, since a test may end with an entry still in
        // place, as StaleEntryAndUnknownNodeAreRefusedWithoutChange does.
        multi_policy_tables_destroy();
        EXPECT_EQ(acl_total_refs(), 0u) << "an access list was left held";
        name_link_db_delete(acl_2_policy);
        acl_2_policy = nullptr;
        km_forget_classes();
        qos_ea_evm = saved_evm_;
        policy_test::PolicyTest::TearDown();
    }

    // A scratch record naming policy `name` for egress, as the bookkeeping hands it.
    if_qos *scratch(const char *name, uint32_t seq_id = 1)
    {
        recs_.push_back(std::make_unique<if_qos>());
        if_qos *r = recs_.back().get();
        // Fields not set below stay zero, so a record is not linked until a test sets np_down and
        // is_all_np_virtual_interface.
        std::memset(r, 0, sizeof(if_qos));
        std::snprintf(r->policy_name, sizeof r->policy_name, "%s", name);
        r->policy_handle = const_cast<void *>(handle(name));
        r->dir = 1;
        r->policy_type = 1;
        // An add with sequence 1 compiles the policy on trial first; with 2 that compile is
        // skipped.
        r->seq_id = seq_id;
        return r;
    }

    // Returns the database's own entry, or null when the name has none. The pointer must not be
    // used after the removal that drops the last count.
    dual_policy_classification_only_entry *entry(const char *name)
    {
        uint8_t key[MULTI_POLICY_KEY_BYTES];
        multi_policy_name_key(name, key);
        void *data = nullptr;
        hash_search(dual_policy_classification_only_db, key, sizeof key, &data);
        return static_cast<dual_policy_classification_only_entry *>(data);
    }

    // Walks the queue from its head without dequeuing, so the entry is unchanged and the kinds
    // come out in queue order.
    std::vector<uint32_t> node_kinds(const dual_policy_classification_only_entry *e)
    {
        std::vector<uint32_t> kinds;
        for (auto *n = static_cast<acg_node *>(e->acl_q.qhead); n;
             n = static_cast<acg_node *>(queue_get_next(&e->acl_q, n)))
            kinds.push_back(n->kind);
        return kinds;
    }

    // Each record is its own allocation, so pointers returned by scratch stay valid while the
    // vector grows.
    std::vector<std::unique_ptr<if_qos>> recs_;
    event_mgr_t *saved_evm_ = nullptr;
    int evm_stand_in_ = 0;
};

// Follows the count through 1, 2, 1 and gone: only the first add takes the lists and only the last
// removal gives them back.
TEST_F(DualPolicyTest, FirstAddRegistersAndLinksListsLastRemovalReleasesThem)
{
    if_qos *r = scratch("classify");
    ASSERT_EQ(qos_ea_dual_policy_classification_only_update_hash_entry(r, 1, 0), 0u);
    dual_policy_classification_only_entry *e = entry("classify");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ref_count, 1u);
    // One node for each of the three matched lists, which is also why three references are held.
    EXPECT_EQ(node_kinds(e), (std::vector<uint32_t>{47, 48, 99}));
    EXPECT_EQ(acl_total_refs(), 3u);
    for (const char *acl : {"acl4", "acl6", "acles"})
        EXPECT_TRUE(name_link_db_has_child(acl_2_policy, acl, "classify")) << acl;
    EXPECT_EQ(qos_ea_dual_policy_classification_only_check_mapping(r), 1u);
    // The trial compile leaves no key-manager state.
    EXPECT_EQ(km_get_context("classify"), nullptr);

    ASSERT_EQ(qos_ea_dual_policy_classification_only_update_hash_entry(r, 1, 0), 0u);
    EXPECT_EQ(e->ref_count, 2u);
    // Still three: the lists are held once per entry, not once per add.
    EXPECT_EQ(acl_total_refs(), 3u);
    ASSERT_EQ(qos_ea_dual_policy_classification_only_update_hash_entry(r, 0, 0), 0u);
    EXPECT_EQ(e->ref_count, 1u);
    ASSERT_EQ(qos_ea_dual_policy_classification_only_update_hash_entry(r, 0, 0), 0u);
    EXPECT_EQ(entry("classify"), nullptr);
    EXPECT_EQ(acl_total_refs(), 0u);
    EXPECT_FALSE(name_link_db_contains(acl_2_policy, "acl4"));
    // With the entry gone, a further removal is refused instead of creating or counting anything.
    EXPECT_EQ(qos_ea_dual_policy_classification_only_update_hash_entry(r, 0, 0),
              QOS_EA_ERR_INVALID);
}

TEST_F(DualPolicyTest, PolicyWithoutAccessListMatchIsNotRecorded)
{
    // The add succeeds although nothing is stored, so a zero result does not prove that an entry
    // exists.
    ASSERT_EQ(qos_ea_dual_policy_classification_only_update_hash_entry(scratch("leaf"), 1, 0), 0u);
    EXPECT_EQ(entry("leaf"), nullptr);
    EXPECT_EQ(hash_num_entries(dual_policy_classification_only_db), 0u);
}

TEST_F(DualPolicyTest, KeyManagerContextKeepsListsOutOfTheNameLinks)
{
    // A queuing policy is not compiled on trial, so a context made before stays.
    ASSERT_EQ(km_compile_policy_map("classify", 1), 0);
    if_qos *r = scratch("classify", 2);
    ASSERT_EQ(qos_ea_dual_policy_classification_only_update_hash_entry(r, 1, 0), 0u);
    EXPECT_FALSE(name_link_db_contains(acl_2_policy, "acl4"));
    // Removal must also succeed when no name links were made, and still release every list
    // reference.
    ASSERT_EQ(qos_ea_dual_policy_classification_only_update_hash_entry(r, 0, 0), 0u);
    EXPECT_EQ(acl_total_refs(), 0u);
}

TEST_F(DualPolicyTest, FailedAddLeavesNoEntryNoListAndNoLink)
{
    struct {
        const char *fault;
        // Zero here means that any failure code is accepted, not that success is expected.
        uint32_t rc;
    } cases[] = {
        {"km_compile_policy_map", QOS_EA_ERR_KM_COMPILE},
        // The IPv4 and IPv6 lists are already held when the third lookup fails.
        {"es_acl_get_definition", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.fault);
        plat::fault_set(c.fault, plat::fault_mode::once);
        qos_rc rc =
            qos_ea_dual_policy_classification_only_update_hash_entry(scratch("classify"), 1, 0);
        if (c.rc)
            EXPECT_EQ(rc, c.rc);
        else
            EXPECT_NE(rc, 0u);
        // Switched off explicitly, so a fault that was not consumed cannot leak into the next
        // case.
        plat::fault_set(c.fault, plat::fault_mode::off);
        // Whichever step failed, the add has to undo the earlier ones: entry, list references,
        // links and trial context.
        EXPECT_EQ(entry("classify"), nullptr);
        EXPECT_EQ(acl_total_refs(), 0u);
        EXPECT_FALSE(name_link_db_contains(acl_2_policy, "acl4"));
        EXPECT_EQ(km_get_context("classify"), nullptr);
    }
}

TEST_F(DualPolicyTest, StaleEntryAndUnknownNodeAreRefusedWithoutChange)
{
    if_qos *r = scratch("classify");
    ASSERT_EQ(qos_ea_dual_policy_classification_only_update_hash_entry(r, 1, 0), 0u);
    dual_policy_classification_only_entry *e = entry("classify");
    // Written directly, because the counted calls drop an entry at its last removal and would not
    // leave one at zero. The removal must refuse it rather than count below zero.
    e->ref_count = 0;
    EXPECT_EQ(qos_ea_dual_policy_classification_only_update_hash_entry(r, 0, 0),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(entry("classify"), e);
    EXPECT_EQ(acl_total_refs(), 3u);

    auto *odd = static_cast<acg_node *>(calloc(1, sizeof(acg_node)));
    odd->kind = 5;
    queue_requeue(&e->acl_q, odd); // at the front: nothing is released
    EXPECT_EQ(qos_ea_dual_policy_classification_only_unregister_acls(r, e), QOS_EA_ERR_INVALID);
    EXPECT_EQ(acl_total_refs(), 3u);
    // Takes the odd node off the front again, leaving the three real nodes for the unregister call
    // that should succeed.
    queue_dequeue(&e->acl_q);
    free(odd);
    EXPECT_EQ(qos_ea_dual_policy_classification_only_unregister_acls(r, e), 0u);
    EXPECT_EQ(queue_size(&e->acl_q), 0u);
    EXPECT_EQ(qos_ea_dual_policy_classification_only_unregister_acls(nullptr, e),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_dual_policy_classification_only_populate_acl_name_link_db(r, nullptr), 22u);
    EXPECT_EQ(qos_ea_dual_policy_classification_only_walk_register_acl(nullptr, e, 0),
              QOS_EA_ERR_INVALID);
}

TEST_F(DualPolicyTest, ClassificationOnlyVerification)
{
    struct {
        const char *what;
        uint32_t seq_id;
        bool linked;
        // A row with the fault on and an expected result of 0 proves that the compile is not
        // reached.
        bool compile_fault;
        uint32_t rc;
    } cases[] = {
        {"classification policy compiles", 1, false, false, 0},
        {"compile refused", 1, false, true, QOS_EA_ERR_KM_COMPILE},
        {"second policy only walks", 2, false, true, 0},
        {"linked policy only walks", 1, true, true, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        if_qos *r = scratch("classify", c.seq_id);
        r->np_down = c.linked;
        r->is_all_np_virtual_interface = c.linked;
        // The mode persists between calls, so each row sets it, on or off, and the loop is
        // followed by a final reset.
        plat::fault_set("km_compile_policy_map",
                        c.compile_fault ? plat::fault_mode::always : plat::fault_mode::off);
        EXPECT_EQ(qos_ea_dual_policy_classification_only_verify(r), c.rc);
        EXPECT_EQ(km_get_context("classify"), nullptr);
    }
    plat::fault_set("km_compile_policy_map", plat::fault_mode::off);
    EXPECT_EQ(qos_ea_dual_policy_classification_only_verify(nullptr), QOS_EA_ERR_INVALID);
    // A walk failure is the result and leaves no key-manager state.
    if_qos *gone = scratch("classify");
    gone->policy_handle = nullptr;
    // Made beforehand so that the check below can see the failed verification remove it.
    ASSERT_EQ(km_compile_policy_map("classify", 1), 0);
    EXPECT_NE(qos_ea_dual_policy_classification_only_verify(gone), 0u);
    EXPECT_EQ(km_get_context("classify"), nullptr);
}

TEST_F(DualPolicyTest, GetPolicyFillsTheTarget)
{
    qos_target target;
    // Filled with ones so that the zero type below must have been written by the call.
    std::memset(&target, 0xff, sizeof target);
    void *policy = nullptr;
    ASSERT_EQ(qos_ea_get_policy(0x10, 1, "classify", &target, &policy), 0u);
    EXPECT_NE(policy, nullptr);
    EXPECT_EQ(target.type, 0u);
    EXPECT_EQ(target.ifh, 0x10u);
    EXPECT_EQ(target.caps, 1u);
    // The policy obtained above is given back through the target that the lookup filled in.
    EXPECT_EQ(qos_client_free_policy("classify", &target, nullptr), 0);
    EXPECT_EQ(qos_ea_get_policy(0x10, 1, "missing", &target, &policy), QOS_CLIENT_ERR_NO_POLICY);
}

} // namespace
