// Access-list changes: the name-link table, the change and resource-check callbacks, and the
// modification of every policy that matches a changed list, by pulse and by the defer list.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/changes/qos_ea_acl_mod.h"
#include "agent/changes/qos_ea_plcy_tgt.h"
#include "agent/core/intf_query.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_defer_ifq.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/process/qos_ea_defer_work.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/policy_links.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "platform/acl/acl.h"
#include "platform/chkpt/chkpt.h"
#include "platform/evm/evm.h"
#include "platform/ifh/ifh.h"
#include "platform/km/km.h"
#include "platform/qos_client/pclnt_policy_map.h"
#include "tests/platform/policy_fixture.h"
#include "tests/support/agent_state.h"

namespace
{

// ---- Name-link table ------------------------------------------------------------------------

std::vector<std::string> children(name_link_db *db, const char *parent)
{
    std::vector<std::string> out;
    name_link_child *cursor = nullptr;
    const char *child = nullptr;
    while (get_next_child_in_name_link_db(db, parent, &cursor, &child) == QOS_EA_OK && child)
        out.push_back(child);
    return out;
}

class NameLinkTable : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(name_link_db_create(&db), QOS_EA_OK); }
    void TearDown() override { name_link_db_delete(db); }
    name_link_db *db = nullptr;
};

// Children come back in the order they were linked, each once; the walk ends with a null name
// and a null cursor.
TEST_F(NameLinkTable, ChildrenAreWalkedOnceInLinkOrder)
{
    for (const char *p : {"pm-b", "pm-a", "pm-b", "pm-c", "pm-a"})
        ASSERT_EQ(link_names_in_name_link_db(db, "acl", p), QOS_EA_OK);
    EXPECT_EQ(children(db, "acl"), (std::vector<std::string>{"pm-b", "pm-a", "pm-c"}));
    name_link_child *cursor = nullptr;
    const char *child = "stale";
    EXPECT_EQ(get_next_child_in_name_link_db(db, "none", &cursor, &child), QOS_RC_MISSING_ARG);
    EXPECT_EQ(child, nullptr);
    EXPECT_EQ(get_next_child_in_name_link_db(nullptr, "acl", &cursor, &child), QOS_RC_MISSING_ARG);
}

// A parent lives exactly while it has a child: unlinking the last child or deleting the parent
// takes it out of the table, and unlinking what is not linked changes nothing.
TEST_F(NameLinkTable, AParentLivesWhileItHasAChild)
{
    ASSERT_EQ(link_names_in_name_link_db(db, "acl", "pm-a"), QOS_EA_OK);
    ASSERT_EQ(link_names_in_name_link_db(db, "acl", "pm-b"), QOS_EA_OK);
    ASSERT_EQ(link_names_in_name_link_db(db, "acl2", "pm-a"), QOS_EA_OK);
    EXPECT_EQ(delete_child_name_from_name_link_db(db, "acl", "pm-x"), QOS_EA_OK);
    EXPECT_EQ(delete_child_name_from_name_link_db(db, "nope", "pm-a"), QOS_EA_OK);
    EXPECT_EQ(delete_child_name_from_name_link_db(db, "acl", "pm-b"), QOS_EA_OK);
    EXPECT_EQ(children(db, "acl"), std::vector<std::string>{"pm-a"});
    ASSERT_EQ(link_names_in_name_link_db(db, "acl", "pm-c"), QOS_EA_OK); // goes last again
    EXPECT_EQ(children(db, "acl"), (std::vector<std::string>{"pm-a", "pm-c"}));
    EXPECT_EQ(delete_child_name_from_name_link_db(db, "acl", "pm-a"), QOS_EA_OK);
    EXPECT_EQ(delete_child_name_from_name_link_db(db, "acl", "pm-c"), QOS_EA_OK);
    EXPECT_FALSE(name_link_db_contains(db, "acl"));
    EXPECT_EQ(delete_parent_name_from_name_link_db(db, "acl2"), QOS_EA_OK);
    EXPECT_FALSE(name_link_db_contains(db, "acl2"));
    EXPECT_EQ(delete_parent_name_from_name_link_db(db, "acl2"), QOS_EA_OK);
}

// ---- The change path ------------------------------------------------------------------------

// The interfaces the fake attach routines took off and put on again.
std::vector<std::string> applied;

qos_rc fake_remove(const qos_ea_kind_remove_call &c)
{
    uint32_t ifh = c.ifh, dir = c.dir;
    char line[64];
    std::snprintf(line, sizeof line, "remove 0x%x/%u", ifh, dir);
    applied.push_back(line);
    return QOS_EA_OK;
}

qos_rc fake_add(const qos_ea_attach_req &c)
{
    uint32_t ifh = c.ifh, dir = c.dir;
    char line[64];
    std::snprintf(line, sizeof line, "add 0x%x/%u", ifh, dir);
    applied.push_back(line);
    return QOS_EA_OK;
}

// The main interfaces' operations: the re-application's removal and attach.
constexpr qos_ea_kind_ops fake_main{nullptr, nullptr, fake_add, fake_remove, false};

const qos_ea_kind_ops *fake_kinds(uint32_t mapped_ift)
{
    return mapped_ift == TSR_PM_MAPPED_IFT_MAIN ? &fake_main : nullptr;
}

plat::json acl_config()
{
    return plat::json::parse(R"({
  "access_lists": {
    "acl4": { "type": "ipv4", "entries": ["permit udp any any range 5000 5100"] },
    "acl6": { "type": "ipv6", "entries": ["permit tcp any any eq 80"] },
    "acles": { "type": "ethernet-services", "entries": ["permit host 0000.1111.2222 any"] }
  },
  "class_maps": {
    "c4": { "match": ["access-group ipv4 acl4"] },
    "c6": { "match": ["access-group ipv6 acl6"] },
    "ces": { "match": ["access-group ethernet-services acles"] }
  },
  "policy_maps": {
    "pa": { "classes": [ { "class": "c4", "actions": ["set dscp 1"] } ] },
    "pb": { "classes": [ { "class": "c4", "actions": ["set dscp 2"] },
                         { "class": "c6", "actions": ["set dscp 3"] } ] },
    "p6": { "classes": [ { "class": "c6", "actions": ["set dscp 4"] } ] },
    "pes": { "classes": [ { "class": "ces", "actions": ["set dscp 5"] } ] }
  }
})");
}

// Every interface of the tests is a main interface of a port of its own, from subslot 1 port 4 on.
constexpr uint32_t CARD_IFHS[] = {0x10,  0x100, 0x200, 0x300, 0x400,
                                  0x500, 0x600, 0x700, 0x800, 0x900};

uint32_t port_word(uint32_t ifh)
{
    uint32_t port = 4;
    for (uint32_t i : CARD_IFHS) {
        if (i == ifh)
            break;
        port++;
    }
    return (1u << 16) | port;
}

class AclChange : public policy_test::PolicyTest
{
  protected:
    plat::json initial_config() const override { return acl_config(); }
    void SetUp() override
    {
        policy_test::PolicyTest::SetUp();
        if (HasFatalFailure())
            return;
        agent_test::reset_agent_state();
        plat::chkpt_forget_all();
        km_forget_all();
        applied.clear();
        plat::json ifs = plat::json::array();
        for (uint32_t ifh : CARD_IFHS)
            ifs.push_back({{"ifh", ifh},
                           {"pm_type", 3},
                           {"port", port_word(ifh)},
                           {"bandwidth_kbps", 1000000}});
        plat::doc_save("card", {{"nps", 8}, {"interfaces", ifs}});
        ASSERT_EQ(bsdb_tables_init(), 0u);
        evm = event_manager_create(nullptr, "/dev/acl_mod_test", 0, 0);
        ASSERT_NE(evm, nullptr);
        qos_ea_evm = evm;
        ctx.evm = evm;
        ctx.msg = buf;
        ctx.msg_size_bytes = sizeof buf;
        ASSERT_EQ(init_acl_mod_plcy_tgt_handler(evm), QOS_EA_OK);
        ASSERT_EQ(init_acl_modify(), QOS_EA_OK);
        ASSERT_EQ(qos_util_api_init(), QOS_EA_OK);
        qos_ea_defer_init();
        qos_ea_defer_ops defer = qos_ea_defer_default_ops();
        qos_ea_defer_set_ops(&defer);
        qos_ea_pl_mod_ops ops{fake_kinds};
        qos_ea_pl_mod_set_ops(&ops);
        acl_register_update_callbacks(ipv4_acl_update_callback, ipv6_acl_update_callback,
                                      es_acl_update);
        qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    }
    void TearDown() override
    {
        acl_register_update_callbacks(nullptr, nullptr, nullptr);
        qos_ea_pl_mod_set_ops(nullptr);
        qos_ea_defer_set_ops(nullptr);
        bsdb_tables_destroy();
        qos_ea_defer_init();
        agent_test::drop_if_qos_records();
        qos_ea_set_state(QOS_EA_ST_UNINIT);
        name_link_db_delete(acl_2_policy);
        acl_2_policy = nullptr;
        qos_ea_evm = nullptr;
        event_manager_destroy(evm);
        km_forget_all();
        plat::chkpt_forget_all();
        policy_test::PolicyTest::TearDown();
    }

    // `policy` attached to `ifh` on `np` in direction `dir`: in the key manager's TCAM and in
    // the interface's record, as an attach leaves them.
    void attach(const char *policy, uint32_t ifh, uint32_t np, uint32_t dir)
    {
        km_attach(policy, ifh, np, dir);
        if_qos *q = nullptr;
        (void)qos_util_search_if_qos(ifh, 0, 0, dir, &q, nullptr);
        if (!q)
            q = store_record(ifh, dir, policy, {0, 0});
        std::snprintf(q->policy_name, sizeof q->policy_name, "%s", policy);
    }
    // Stores the parent record of (ifh, dir) carrying `policy` under `key` (policy type,
    // sequence), as an attach leaves it.
    static if_qos *store_record(uint32_t ifh, uint32_t dir, const char *policy, qos_policy_key key)
    {
        auto *q = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        q->ifh = ifh;
        q->dir = dir;
        q->policy_type = key.policy_type;
        q->seq_id = key.seq_id;
        q->ul_id = QOS_UL_ID_PARENT;
        q->base_ul_id = QOS_BASE_UL_ID_NONE;
        q->mapped_ift = 3;
        // The attach of a main interface leaves its port's record, which the verify looks for.
        q->port = port_word(ifh);
        bsdb *db = nullptr;
        if (bsdb_search_by_ifqos(BSDB_KIND_PORT_MAIN, q, 0, &db) == QOS_EA_OK && !db) {
            EXPECT_EQ(bsdb_new(BSDB_KIND_PORT_MAIN, ifh, 0, dir, tsr_np_lib_get_subslot(q->port),
                               tsr_np_lib_get_ifsubinst(q->port),
                               tsr_np_lib_get_ifsubinst_port(q->port), 0, 0, 0, &db),
                      0u);
        }
        q->qos_ifh = key.policy_type ? uint64_t(ifh) << 8 | key.seq_id : qos_ea_compose_qos_ifh(q);
        std::snprintf(q->policy_name, sizeof q->policy_name, "%s", policy);
        const void *handle = nullptr;
        EXPECT_EQ(pclnt_get_policy_map_hd(policy, 0, nullptr, &handle), 0);
        q->policy_handle = const_cast<void *>(handle);
        EXPECT_EQ(qos_util_insert_if_qos(q), QOS_EA_OK);
        return q;
    }
    // The key manager's side of the attachment only.
    void km_attach(const char *policy, uint32_t ifh, uint32_t np, uint32_t dir)
    {
        if (!km_get_context(policy)) {
            for (uint32_t leaf = 0; leaf <= 1; leaf++) {
                km_class_record rec;
                std::memset(&rec, 0xff, sizeof rec);
                std::snprintf(rec.policy_name, sizeof rec.policy_name, "%s", policy);
                std::snprintf(rec.class_name, sizeof rec.class_name, "c%u", leaf);
                rec.leaf = leaf;
                for (uint32_t s = 0; s < KM_MAX_MATCHES; s++)
                    rec.km_match_type[s] = 0;
                ASSERT_EQ(km_add_class(&rec), 0);
            }
            ASSERT_EQ(km_compile_policy_map(policy, 0), 0);
        }
        std::vector<uint8_t> results(KM_TCAM_RESULT_SIZE);
        ASSERT_EQ(km_cm_program_policy(ifh, 0, np, dir, km_get_context(policy), results.data()), 0);
    }
    void link(const char *acl, const char *policy)
    {
        ASSERT_EQ(link_names_in_name_link_db(acl_2_policy, acl, policy), QOS_EA_OK);
    }
    // Dispatches the next `n` events (the pulses posted so far).
    void run_pulses(int n = 1)
    {
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(event_block(&ctx), 0);
            ASSERT_EQ(zel_event_dispatch(&ctx, 0), 0);
        }
    }
    // The targets of `policy` in a freshly built table of `acl` ("ifh/dir", in order).
    std::vector<std::string> table_targets(plcy_tgt_hash *table, const char *policy)
    {
        std::vector<std::string> out;
        plcy_tgt *rec = plcy_tgt_hash_find(table, policy);
        for (uint32_t i = 0; rec && i < rec->curr_tgts; i++) {
            char line[32];
            std::snprintf(line, sizeof line, "0x%x/%u", rec->targets[i].ifh, rec->targets[i].dir);
            out.push_back(line);
        }
        return out;
    }

    event_mgr_t *evm = nullptr;
    event_context_t ctx{};
    uint8_t buf[8192];
};

// Two policies on one list, attached on several NPs in both directions: one record per policy
// with one target per (interface, direction); an interface whose record now carries another
// policy is not a target, and an interface met on two NPs is listed once.
TEST_F(AclChange, TheTableHoldsEveryPolicyOfTheListWithItsTargets)
{
    link("acl4", "pa");
    link("acl4", "pb");
    attach("pa", 0x100, 0, 0);
    attach("pa", 0x100, 0, 1);
    attach("pa", 0x300, 3, 1);
    attach("pa", 0x300, 5, 1); // a bundle on two NPs
    attach("pb", 0x200, 7, 0);
    attach("pb", 0x400, 2, 0);
    attach("p6", 0x400, 3, 0); // the record of 0x400 ingress now names p6
    plcy_tgt_hash *table = nullptr;
    ASSERT_EQ(acl_mod_create_mod_db("acl4", &table), QOS_EA_OK);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(plcy_tgt_hash_count(table), 2u);
    EXPECT_EQ(table_targets(table, "pa"),
              (std::vector<std::string>{"0x100/0", "0x100/1", "0x300/1"}));
    EXPECT_EQ(table_targets(table, "pb"), std::vector<std::string>{"0x200/0"});
    EXPECT_NE(plcy_tgt_hash_find(table, "pa")->phd, nullptr);
    plcy_tgt_hash_delete(table);
}

// The change of a list reaches every target through the pulse: all removals, then all additions,
// and the agent is back In sync; a list no policy uses changes nothing.
TEST_F(AclChange, AChangeReappliesEveryTargetOfEveryFamily)
{
    struct fam {
        const char *acl, *policy;
    };
    for (fam f : {fam{"acl4", "pa"}, fam{"acl6", "p6"}, fam{"acles", "pes"}}) {
        SCOPED_TRACE(f.acl);
        applied.clear();
        link(f.acl, f.policy);
        attach(f.policy, 0x500, 1, 1);
        attach(f.policy, 0x600, 2, 0);
        ASSERT_EQ(acl_notify_change(f.acl), 0);
        run_pulses();
        EXPECT_EQ(applied, (std::vector<std::string>{"remove 0x500/1", "remove 0x600/0",
                                                     "add 0x500/1", "add 0x600/0"}));
        EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_IN_SYNC);
        EXPECT_EQ(acl_total_refs(), 0u);
    }
}

TEST_F(AclChange, ANameNoPolicyUsesIsRefusedAndNothingIsApplied)
{
    attach("pa", 0x100, 0, 0);
    plcy_tgt_hash *table = nullptr;
    EXPECT_EQ(acl_mod_create_mod_db("acl4", &table), QOS_RC_MISSING_ARG);
    plcy_tgt_hash_delete(table);
    ASSERT_EQ(acl_notify_change("acl4"), 0);
    run_pulses();
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(acl_total_refs(), 0u);
}

// The pulse path holds the list once for the change and releases it once: a reference someone
// else holds survives the change.
TEST_F(AclChange, TheListIsReleasedOnceAfterTheChange)
{
    for (const char *acl : {"acl4", "acl6"}) {
        SCOPED_TRACE(acl);
        link(acl, "pb");
        attach("pb", 0x700, 4, 1);
        acl_list *mine = nullptr;
        ASSERT_EQ(acl == std::string("acl4") ? ipv4_acl_getlist_evm(&mine, acl, evm)
                                             : ipv6_acl_get_list_2(&mine, acl, evm, 0),
                  0);
        ASSERT_EQ(send_acl_mod_plcy_tgt_pulse(acl), QOS_EA_OK);
        run_pulses();
        EXPECT_FALSE(applied.empty());
        EXPECT_EQ(acl_ref_count(acl), 1u);
        EXPECT_EQ(acl == std::string("acl4") ? ipv4_acl_release(mine) : ipv6_acl_release(mine), 0);
        applied.clear();
    }
}

// An empty or missing name posts nothing.
TEST_F(AclChange, AnEmptyNamePostsNothing)
{
    EXPECT_EQ(send_acl_mod_plcy_tgt_pulse(""), QOS_RC_NO_MEMORY);
    EXPECT_EQ(send_acl_mod_plcy_tgt_pulse(nullptr), QOS_RC_MISSING_ARG);
    EXPECT_EQ(ipv4_acl_update_callback(nullptr), int(QOS_RC_MISSING_ARG));
    // The next event is a marker posted now: nothing was posted before it.
    static int marker_seen;
    marker_seen = 0;
    ASSERT_EQ(event_async_attach(
                  evm, 7, [](event_pulse_t *) { marker_seen = 1; }, nullptr),
              7);
    ASSERT_EQ(event_send_async(evm, 7, nullptr), 0);
    run_pulses();
    EXPECT_EQ(marker_seen, 1);
}

// During the interface manager's replay a change is dropped (its mark-and-sweep covers it);
// otherwise, out of sync, it waits on the defer list and runs, by name, once the agent is In
// sync again: IPv6 and Ethernet-services lists too.
TEST_F(AclChange, AChangeOutOfSyncWaitsOnTheDeferListAndRunsByName)
{
    link("acl6", "p6");
    link("acles", "pes");
    attach("p6", 0x800, 6, 0);
    attach("pes", 0x900, 0, 1);
    qos_ea_set_state(QOS_EA_ST_IM_REPLAY);
    ASSERT_EQ(acl_notify_change("acl6"), 0);
    run_pulses();
    EXPECT_EQ(qos_ea_get_defer_list_size(), 0u);

    qos_ea_set_state(QOS_EA_ST_OUT_OF_SYNC);
    ASSERT_EQ(acl_notify_change("acl6"), 0);
    ASSERT_EQ(acl_notify_change("acles"), 0);
    run_pulses(2);
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(qos_ea_get_defer_list_size(), 2u);

    // The first run's end of modification runs the defer list again: the second change goes on
    // as a pulse instead of starting inside the first.
    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    qos_ea_process_defer_list();
    EXPECT_EQ(qos_ea_get_defer_list_size(), 0u);
    run_pulses();
    EXPECT_EQ(applied, (std::vector<std::string>{"remove 0x800/0", "add 0x800/0", "remove 0x900/1",
                                                 "add 0x900/1"}));
    EXPECT_EQ(acl_mod_db, nullptr);
    EXPECT_EQ(acl_total_refs(), 0u);
}

// A policy of a dual-policy interface is found by its multi-policy word, on the pulse path and on
// the deferred one: without the word its record is not found and nothing is applied. The list is
// matched by the classification policy (sequence 1): a queuing policy matches traffic classes only.
TEST_F(AclChange, ADualPolicyInterfaceIsFoundByItsMultiPolicyWord)
{
    const uint32_t ifh = 0x10, egress = 1;
    bsdb *db = nullptr;
    ASSERT_EQ(bsdb_new(BSDB_KIND_PORT_MAIN, ifh, 0, egress, 1, 0, 4, 0, 0, 0, &db), 0u);
    for (uint32_t seq : {1u, 2u}) {
        if_qos *r = store_record(ifh, egress, seq == 1 ? "pb" : "pa", {1, seq});
        ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db, r), QOS_EA_OK);
    }
    link("acl6", "pb");
    km_attach("pb", ifh, 1, egress);
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "pulse");
        // Each pass is a modification of its own: the end of the first forgets the sequences
        // it applied, so the second is not taken for the same commit and skipped.
        applied.clear();
        qos_ea_set_state(deferred ? QOS_EA_ST_OUT_OF_SYNC : QOS_EA_ST_IN_SYNC);
        ASSERT_EQ(acl_notify_change("acl6"), 0);
        run_pulses();
        if (deferred) {
            qos_ea_set_state(QOS_EA_ST_IN_SYNC);
            qos_ea_process_defer_list();
        }
        // Found, the interface is taken off and put on again (its pair with it).
        ASSERT_FALSE(applied.empty());
        EXPECT_EQ(applied.front(), "remove 0x10/1");
        EXPECT_EQ(applied.back(), "add 0x10/1");
    }
}

// A list matched by a policy that one interface carries alone and others as the classification
// half of a pair, on one NP and direction: each interface is a target under its own word, and the
// change reaches all of them. An interface the key manager still has the policy attached to, but
// none of whose records carries it (a pair of two other policies), is no target; met first on
// its NP, it no longer abandons the whole change.
TEST_F(AclChange, EachInterfaceIsTakenUnderItsOwnWord)
{
    const uint32_t egress = 1;
    auto pair = [&](uint32_t ifh, const char *seq1, const char *seq2) {
        for (uint32_t seq : {1u, 2u}) {
            if_qos *r = store_record(ifh, egress, seq == 1 ? seq1 : seq2, {1, seq});
            bsdb *db = nullptr;
            ASSERT_EQ(bsdb_search_by_ifqos(BSDB_KIND_PORT_MAIN, r, 0, &db), QOS_EA_OK);
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db, r), QOS_EA_OK);
        }
    };
    pair(0x10, "pb", "pa");
    store_record(0x100, egress, "pb", {0, 0});
    pair(0x200, "pb", "pa");
    pair(0x300, "p6", "pa");
    link("acl6", "pb");
    for (uint32_t ifh : {0x10u, 0x100u, 0x200u})
        km_attach("pb", ifh, 1, egress);
    km_attach("pb", 0x300, 2, egress);

    plcy_tgt_hash *table = nullptr;
    ASSERT_EQ(acl_mod_create_mod_db("acl6", &table), QOS_EA_OK);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table_targets(table, "pb"),
              (std::vector<std::string>{"0x10/1", "0x100/1", "0x200/1"}));
    plcy_tgt *rec = plcy_tgt_hash_find(table, "pb");
    const plcy_mp_word *words = plcy_tgt_hash_target_words(rec);
    ASSERT_NE(words, nullptr);
    const uint32_t want_type[] = {1, 0, 1};
    for (uint32_t i = 0; i < 3 && i < rec->curr_tgts; i++)
        EXPECT_EQ(words[i].policy_type, want_type[i]) << i;
    plcy_tgt_hash_delete(table);

    ASSERT_EQ(acl_notify_change("acl6"), 0);
    run_pulses();
    for (const char *ifh : {"0x10", "0x100", "0x200", "0x300"}) {
        bool removed = std::find(applied.begin(), applied.end(),
                                 std::string("remove ") + ifh + "/1") != applied.end();
        bool added = std::find(applied.begin(), applied.end(), std::string("add ") + ifh + "/1") !=
                     applied.end();
        bool target = std::string(ifh) != "0x300";
        EXPECT_EQ(removed, target) << ifh;
        EXPECT_EQ(added, target) << ifh;
    }
    EXPECT_EQ(qos_ea_get_state(), QOS_EA_ST_IN_SYNC);
}

// ---- Resource checks --------------------------------------------------------------------------

TEST_F(AclChange, ResourceChecksAnswerForUsedListsOnly)
{
    link("acl4", "pa");
    link("acles", "pes");
    uint8_t usable[96] = {}, unusable[96] = {};
    usable[ACL_RES_IP_USABLE_OFF] = 1;
    usable[ACL_RES_ES_USABLE_OFF + 3] = 1;
    acl_res_entry good[2] = {{0, usable, {}}, {0, usable, {}}};
    acl_res_entry bad[2] = {{0, usable, {}}, {0, unusable, {}}};
    acl_list es{};
    es.name = "acles";
    struct row {
        const char *what;
        uint32_t state;
        const char *acl;
        uint32_t count;
        const acl_res_entry *entries;
        int want;
    };
    const row rows[] = {
        {"unused list, bad entries", QOS_EA_ST_IN_SYNC, "acl6", 2, bad, 0},
        {"used, not in sync", QOS_EA_ST_OUT_OF_SYNC, "acl4", 2, good, int(QOS_RC_AGAIN)},
        {"used, no entries", QOS_EA_ST_IN_SYNC, "acl4", 0, nullptr, 0},
        {"used, usable entries", QOS_EA_ST_IN_SYNC, "acl4", 2, good, 0},
        {"used, an unusable entry", QOS_EA_ST_IN_SYNC, "acl4", 2, bad,
         int(QOS_EA_ERR_ACL_RESOURCE)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        qos_ea_set_state(r.state);
        EXPECT_EQ(ipv4_acl_res_check(r.acl, r.count, r.entries), r.want);
        EXPECT_EQ(ipv6_acl_res_check(r.acl, r.count, r.entries), r.want);
        es.name = r.acl == std::string("acl4") ? "acles" : r.acl;
        EXPECT_EQ(es_acl_res_check(&es, r.count, r.entries), r.want);
    }
}

} // namespace
