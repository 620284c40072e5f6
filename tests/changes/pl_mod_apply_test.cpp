// The apply stage of the agent's own policy modification and its cleanup of one target: which
// remove and attach routine each interface kind takes, the order of the passes, what a failing
// target is left as and what the dispatcher keeps for the apply-again. The attach subsystem's
// routines are replaced by recorders here; the interfaces are those of a small card.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/changes/qos_ea_plcy_tgt.h"
#include "agent/core/intf_query.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/caps_tgt_info.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/policy_records.h"
#include "common/errors.h"
#include "common/flat_index.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/log/capture.h"
#include "platform/qos_client/plwkr.h"
#include "platform/qos_client/policy_store.h"
#include "platform/qos_client/qos_client.h"
#include "platform/qos_client/qos_client_modify.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

namespace
{
namespace pl_mod_apply_test_local
{

constexpr uint32_t MAIN = 0x100, SUB = 0x140, IFLX = 0x180, BUNDLE = 0x200, BVI = 0x300,
                   PWHE = 0x400, NO_BW = 0x500, MAIN2 = 0x600, SUBSCRIBER = 0x700;
constexpr uint32_t EGRESS = 1;
constexpr uint32_t SHOW_ERR_INCONSISTENT = 0x8000;

std::vector<std::string> calls;
uint32_t failing_add = 0;    // the interface whose attach fails
uint32_t failing_remove = 0; // the interface whose removal fails
uint32_t failing_seq = 0;    // with it: only the removal of this sequence of a pair fails
bool remove_downs_servers = false;

// Takes the record of (ifh, dir) selected by `key` out of the store, as a removal does.
void drop(uint32_t ifh, uint32_t dir, const uint32_t *key)
{
    qos_policy_key k{key ? key[0] : 0, key ? key[1] : 0};
    if_qos *q = nullptr;
    if (qos_util_search_if_qos(ifh, 0, 0, dir, &q, &k) == QOS_EA_OK && q) {
        (void)qos_util_remove_if_qos(q);
        std::free(q);
    }
}

// A record of (ifh, dir) of `kind` under `mp`, inserted in the store.
if_qos *stored(uint32_t ifh, uint32_t dir, uint32_t kind, plcy_mp_word mp)
{
    auto *q = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    q->ifh = ifh;
    q->dir = dir;
    q->ul_id = QOS_UL_ID_PARENT;
    q->base_ul_id = QOS_BASE_UL_ID_NONE;
    q->mapped_ift = kind;
    q->policy_type = mp.policy_type;
    q->seq_id = mp.seq_id;
    q->qos_ifh = qos_ea_compose_qos_ifh(q);
    EXPECT_EQ(qos_util_insert_if_qos(q), QOS_EA_OK);
    return q;
}

qos_rc removed(const std::string &what, uint32_t ifh, uint32_t dir, const uint32_t *key)
{
    calls.push_back(what + " " + std::to_string(ifh) +
                    (key && key[0] ? " seq" + std::to_string(key[1]) : ""));
    if (ifh == failing_remove && (!failing_seq || (key && key[1] == failing_seq))) {
        if (remove_downs_servers)
            prm_up = 0;
        return QOS_EA_ERR_NOMEM;
    }
    drop(ifh, dir, key);
    return QOS_EA_OK;
}

qos_rc added(const std::string &what, uint32_t ifh, const multi_policy_info *mpi)
{
    calls.push_back(what + " " + std::to_string(ifh) +
                    (mpi ? " seq" + std::to_string(mpi->seq_id) : ""));
    return ifh == failing_add ? QOS_EA_ERR_NOMEM : QOS_EA_OK;
}

// The recorders of the kinds the tests meet, under the routines' names; the kinds left out
// answer 0x4fe10400 as an uninstalled table does.
struct recorder_kinds {
    qos_ea_kind_ops main{}, sub{}, subscriber{}, bundle{}, np_virtual{}, pwhe_main{};
};
recorder_kinds kinds;

const qos_ea_kind_ops *recorder_of(uint32_t mapped_ift)
{
    switch (mapped_ift) {
    case TSR_PM_MAPPED_IFT_MAIN:
    case TSR_PM_MAPPED_IFT_IFLX:
    case TSR_PM_MAPPED_IFT_SAT_MAIN:
    case TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL:
        return &kinds.main;
    case TSR_PM_MAPPED_IFT_SUB:
    case TSR_PM_MAPPED_IFT_SAT_SUB:
    case TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL:
        return &kinds.sub;
    case TSR_PM_MAPPED_IFT_SUBSCRIBER:
        return &kinds.subscriber;
    case TSR_PM_MAPPED_IFT_BUNDLE:
        return &kinds.bundle;
    case TSR_PM_MAPPED_IFT_TUNNEL:
    case TSR_PM_MAPPED_IFT_BVI_MAIN:
        return &kinds.np_virtual;
    case TSR_PM_MAPPED_IFT_PWHE:
        return &kinds.pwhe_main;
    default:
        return nullptr;
    }
}

recorder_kinds recorders()
{
    recorder_kinds k;
    k.main.remove = [](const qos_ea_kind_remove_call &c) {
        return removed("remove_int", c.ifh, c.dir, c.key);
    };
    k.sub.remove = [](const qos_ea_kind_remove_call &c) {
        return removed("remove_subint", c.ifh, c.dir, c.key);
    };
    k.subscriber.remove = [](const qos_ea_kind_remove_call &c) {
        return removed("remove_subscriber", c.ifh, c.dir, c.key);
    };
    k.bundle.remove = [](const qos_ea_kind_remove_call &c) {
        return removed("remove_bundle_int", c.ifh, c.dir, c.key);
    };
    k.np_virtual.remove = [](const qos_ea_kind_remove_call &c) {
        return removed("remove_np_virtual", c.ifh, c.dir, nullptr);
    };
    k.pwhe_main.remove = [](const qos_ea_kind_remove_call &c) {
        return removed("remove_pwhe_main", c.ifh, c.dir, nullptr);
    };
    k.main.modify = [](const qos_ea_attach_req &c) {
        return added(c.mapped_ift == TSR_PM_MAPPED_IFT_IFLX ? "add_iflx" : "add_int", c.ifh, c.mpi);
    };
    auto subint = [](const qos_ea_attach_req &c) { return added("add_subint", c.ifh, c.mpi); };
    k.sub.modify = subint;
    k.subscriber.modify = subint;
    k.bundle.modify = [](const qos_ea_attach_req &c) {
        // The members the verify listed are handed on.
        return c.members && c.members[2] == MAIN2 ? added("add_bundle_int", c.ifh, c.mpi)
                                                  : QOS_EA_ERR_INVALID;
    };
    k.np_virtual.modify = [](const qos_ea_attach_req &c) {
        return added("add_np_virtual", c.ifh, nullptr);
    };
    k.pwhe_main.modify = [](const qos_ea_attach_req &c) {
        // A fresh attach: the records of the removal are not handed in.
        return c.tgt && c.tgt->if_qos == nullptr ? added("add_pwhe_main", c.ifh, nullptr) : 17u;
    };
    return k;
}

// Installs the recorders.
void install_recorders()
{
    kinds = recorders();
    qos_ea_pl_mod_ops ops{recorder_of};
    qos_ea_pl_mod_set_ops(&ops);
}

class PlModApply : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        calls.clear();
        failing_add = failing_remove = failing_seq = 0;
        remove_downs_servers = false;
        plat::json ifs = plat::json::array();
        auto port = [&](uint32_t ifh, uint32_t pm, uint32_t word, uint32_t parent = 0) {
            ifs.push_back({{"ifh", ifh},
                           {"pm_type", pm},
                           {"port", (1u << 16) | word},
                           {"parent_ifh", parent},
                           {"bandwidth_kbps", 1000000}});
        };
        port(MAIN, TSR_PM_MAPPED_IFT_MAIN, 1);
        port(MAIN2, TSR_PM_MAPPED_IFT_MAIN, 2);
        port(SUB, TSR_PM_MAPPED_IFT_SUB, 1, MAIN);
        port(IFLX, TSR_PM_MAPPED_IFT_IFLX, 3);
        port(BUNDLE, TSR_PM_MAPPED_IFT_BUNDLE, 4);
        port(SUBSCRIBER, TSR_PM_MAPPED_IFT_SUBSCRIBER, 1, SUB);
        ifs.push_back({{"ifh", BVI}, {"pm_type", TSR_PM_MAPPED_IFT_BVI_MAIN}, {"virtual", true}});
        ifs.push_back({{"ifh", PWHE}, {"pm_type", TSR_PM_MAPPED_IFT_PWHE}, {"im_type", 82}});
        // A port whose bandwidth the interface manager cannot tell.
        ifs.push_back(
            {{"ifh", NO_BW}, {"pm_type", TSR_PM_MAPPED_IFT_MAIN}, {"port", (1u << 16) | 5}});
        plat::doc_save("card", {{"nps", 1}, {"interfaces", ifs}});
        plat::doc_save("config", plat::json::parse(R"({ "class_maps": {}, "policy_maps": {
            "pm": { "classes": [ { "class": "class-default", "actions": ["shape average 100 mbps"] } ] } } })"));
        std::string err;
        ASSERT_TRUE(qc::store_reload(&err)) << err;
        qos_target t{};
        ASSERT_EQ(qos_client_get_policy("pm", &t, 0, nullptr, &handle), 0);
        ASSERT_EQ(bsdb_tables_init(), 0u);
        ASSERT_EQ(qos_util_api_init(), QOS_EA_OK);
        install_recorders();
        prm_up = uidb_up = np_up = 1;
        init_if_info_db();
        qos_client_modify_status_clear();
        plat::log_clear();
    }
    void TearDown() override
    {
        free_all_if_info_in_db();
        qos_ea_pl_mod_set_ops(nullptr);
        while (if_qos *q = qos_util_get_if_qos_list_head()) {
            (void)qos_util_remove_if_qos(q);
            std::free(q);
        }
        qos_ea_set_state(QOS_EA_ST_UNINIT);
        bsdb_tables_destroy();
        flat_index_reset(uidb_hash);
        std::free(uidb_hash);
        uidb_hash = nullptr;
        e2e::RuntimeDirTest::TearDown();
    }
    // A stored record of (ifh, EGRESS) of `kind` carrying "pm".
    if_qos *attached(uint32_t ifh, uint32_t kind, plcy_mp_word mp = {0, 0}, uint32_t parent = 0)
    {
        if_qos *q = stored(ifh, EGRESS, kind, mp);
        q->policy_handle = const_cast<void *>(handle);
        auto *hdr = reinterpret_cast<qos_ea_init_data_hdr *>(q->init_data);
        std::snprintf(hdr->policy_name, sizeof hdr->policy_name, "pm");
        hdr->parent_ifhandle = parent;
        std::snprintf(q->policy_name, sizeof q->policy_name, "pm");
        // The attach of a main interface leaves its port's record, which the verify looks for.
        const std::pair<uint32_t, uint32_t> main_ports[] = {{MAIN, 1}, {MAIN2, 2}, {NO_BW, 5}};
        for (auto [main_ifh, word] : main_ports) {
            if (ifh != main_ifh || kind != TSR_PM_MAPPED_IFT_MAIN)
                continue;
            q->port = (1u << 16) | word;
            bsdb *db = nullptr;
            EXPECT_EQ(bsdb_new(BSDB_KIND_PORT_MAIN, ifh, 0, EGRESS, tsr_np_lib_get_subslot(q->port),
                               tsr_np_lib_get_ifsubinst(q->port),
                               tsr_np_lib_get_ifsubinst_port(q->port), 0, 0, 0, &db),
                      0u);
        }
        return q;
    }
    // Queues (ifh, EGRESS) as the verify does.
    void queue(uint32_t ifh, uint32_t kind, uint8_t rate_only = 0, plcy_mp_word mp = {0, 0},
               uint32_t parent = 0)
    {
        uint8_t hdr_bytes[QOS_INIT_DATA_SIZE] = {};
        auto *hdr = reinterpret_cast<qos_ea_init_data_hdr *>(hdr_bytes);
        std::snprintf(hdr->policy_name, sizeof hdr->policy_name, "pm");
        hdr->parent_ifhandle = parent;
        uint32_t members[IF_INFO_UL_SLOTS] = {};
        members[2] = kind == TSR_PM_MAPPED_IFT_BUNDLE ? MAIN2 : 0;
        qos_ea_caps_tgt_info *tgt = nullptr;
        if (kind == TSR_PM_MAPPED_IFT_PWHE) {
            tgt = static_cast<qos_ea_caps_tgt_info *>(std::calloc(1, sizeof(qos_ea_caps_tgt_info)));
            tgt->ifh = ifh;
            tgt->if_qos = qos_util_get_if_qos_list_head(); // what the verify saw, gone by the add
        }
        ASSERT_EQ(insert_if_info_into_db(ifh, kind, 0, members, 1000000, EGRESS,
                                         const_cast<void *>(handle), hdr_bytes, tgt, 0, rate_only,
                                         &mp),
                  QOS_EA_OK);
    }
    static if_qos *record_of(uint32_t ifh, const qos_policy_key *key = nullptr)
    {
        if_qos *q = nullptr;
        EXPECT_EQ(qos_util_search_if_qos(ifh, 0, 0, EGRESS, &q, key), QOS_EA_OK);
        return q;
    }
    // Both halves of a pair on (MAIN, EGRESS), entered in the port's record as their attach
    // enters them.
    void attach_pair()
    {
        for (uint32_t seq : {1u, 2u}) {
            if_qos *q = attached(MAIN, TSR_PM_MAPPED_IFT_MAIN, {1, seq});
            bsdb *db = nullptr;
            ASSERT_EQ(bsdb_search_by_ifqos(BSDB_KIND_PORT_MAIN, q, 0, &db), QOS_EA_OK);
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db, q), QOS_EA_OK);
        }
    }
    static size_t records_of(uint32_t ifh)
    {
        size_t n = 0;
        for (const if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next)
            n += q->ifh == ifh && q->dir == EGRESS;
        return n;
    }
    static bool is_placeholder(uint32_t ifh)
    {
        if_qos *q = record_of(ifh);
        return q && q->instance_type == IF_QOS_INSTANCE_DUMMY &&
               q->show_err_flag == SHOW_ERR_INCONSISTENT;
    }
    static size_t modify_messages()
    {
        size_t n = 0;
        for (const std::string &l : plat::log_lines("syslog"))
            n += l.find("QOS_EA_MODIFY") != std::string::npos;
        return n;
    }
    const void *handle = nullptr;
};

// Each interface kind is taken off by its removal routine and put on by its attach routine.
TEST_F(PlModApply, EachKindTakesItsRemoveAndAttachRoutine)
{
    struct kind_case {
        uint32_t ifh, kind, parent;
        std::vector<std::string> expected;
    };
    const kind_case cases[] = {
        {MAIN, TSR_PM_MAPPED_IFT_MAIN, 0, {"remove_int 256", "add_int 256"}},
        {SUB, TSR_PM_MAPPED_IFT_SUB, MAIN, {"remove_subint 320", "add_subint 320"}},
        {IFLX, TSR_PM_MAPPED_IFT_IFLX, 0, {"remove_int 384", "add_iflx 384"}},
        {BUNDLE, TSR_PM_MAPPED_IFT_BUNDLE, 0, {"remove_bundle_int 512", "add_bundle_int 512"}},
        {BVI, TSR_PM_MAPPED_IFT_BVI_MAIN, 0, {"remove_np_virtual 768", "add_np_virtual 768"}},
        {PWHE, TSR_PM_MAPPED_IFT_PWHE, 0, {"remove_pwhe_main 1024", "add_pwhe_main 1024"}},
        {SUBSCRIBER,
         TSR_PM_MAPPED_IFT_SUBSCRIBER,
         SUB,
         {"remove_subscriber 1792", "add_subint 1792"}},
    };
    for (const kind_case &c : cases) {
        SCOPED_TRACE(c.ifh);
        calls.clear();
        attached(c.ifh, c.kind, {0, 0}, c.parent);
        queue(c.ifh, c.kind, 0, {0, 0}, c.parent);
        pl_mod_apply_outcome outcome{7, nullptr};
        EXPECT_EQ(pl_mod_func_apply(0, 0, 0, 0, &outcome), QOS_EA_OK);
        EXPECT_EQ(calls, c.expected);
        EXPECT_EQ(outcome.kind, 0u);
        EXPECT_EQ(record_of(c.ifh), nullptr); // the recorders program nothing
        free_all_if_info_in_db();
    }
}

// All removals come before the first attach; a rate-only target is reprogrammed in place with
// the new policy and takes no part in either routine; progress is reported per target and pass.
TEST_F(PlModApply, RemovalsPrecedeAttachesAndARateOnlyTargetStaysInPlace)
{
    attached(MAIN, TSR_PM_MAPPED_IFT_MAIN);
    if_qos *kept = attached(MAIN2, TSR_PM_MAPPED_IFT_MAIN);
    attached(BVI, TSR_PM_MAPPED_IFT_BVI_MAIN);
    // The policy's rate changes: the records hold the old version, the queue the new one.
    plat::doc_save("config", plat::json::parse(R"({ "class_maps": {}, "policy_maps": {
        "pm": { "classes": [ { "class": "class-default", "actions": ["shape average 200 mbps"] } ] } } })"));
    std::string err;
    ASSERT_TRUE(qc::store_reload(&err)) << err;
    const void *old_version = handle;
    qos_target t{};
    t.ifh = 1;
    ASSERT_EQ(qos_client_get_policy("pm", &t, 0, nullptr, &handle), 0);
    ASSERT_NE(handle, old_version);
    queue(MAIN, TSR_PM_MAPPED_IFT_MAIN);
    queue(MAIN2, TSR_PM_MAPPED_IFT_MAIN, 1);
    queue(BVI, TSR_PM_MAPPED_IFT_BVI_MAIN);
    EXPECT_EQ(pl_mod_func_apply(9, 1, 0, 0, nullptr), QOS_EA_OK);
    EXPECT_EQ(calls, (std::vector<std::string>{"remove_int 256", "remove_np_virtual 768",
                                               "add_int 256", "add_np_virtual 768"}));
    ASSERT_EQ(record_of(MAIN2), kept);
    EXPECT_EQ(kept->policy_handle, handle);
    uint8_t chksum[16] = {};
    ASSERT_EQ(plwkr_pmap_get_chk_sum_dep_obj2(handle, chksum, nullptr, 1), 0);
    EXPECT_EQ(std::memcmp(kept->policy_chksum, chksum, sizeof chksum), 0);
    std::vector<uint32_t> indexes;
    for (const qos_client_modify_report &r : qos_client_modify_status_reports()) {
        EXPECT_EQ(r.tid, 9u);
        indexes.push_back(r.index);
    }
    EXPECT_EQ(indexes, (std::vector<uint32_t>{0, 0, 0, 0, 1, 2}));
}

// A target whose attach fails is cleaned: without best effort the pass stops there for the
// dispatcher; with it the target is left as a placeholder, the operator is told, and every other
// target still gets the new policy.
TEST_F(PlModApply, AFailedAttachLeavesThatTargetAPlaceholderAndTheOthersAttached)
{
    for (uint32_t best_effort : {0u, 1u}) {
        SCOPED_TRACE(best_effort);
        calls.clear();
        plat::log_clear();
        for (uint32_t ifh : {MAIN, SUB, MAIN2})
            attached(ifh, ifh == SUB ? TSR_PM_MAPPED_IFT_SUB : TSR_PM_MAPPED_IFT_MAIN, {0, 0},
                     ifh == SUB ? MAIN : 0);
        queue(MAIN, TSR_PM_MAPPED_IFT_MAIN);
        queue(SUB, TSR_PM_MAPPED_IFT_SUB, 0, {0, 0}, MAIN);
        queue(MAIN2, TSR_PM_MAPPED_IFT_MAIN);
        failing_add = SUB;
        pl_mod_apply_outcome outcome;
        EXPECT_EQ(pl_mod_func_apply(0, 0, best_effort, 0, &outcome), QOS_EA_ERR_NOMEM);
        std::vector<std::string> expected{"remove_int 256", "remove_subint 320", "remove_int 1536",
                                          "add_int 256", "add_subint 320"};
        if (best_effort) {
            expected.push_back("add_int 1536");
            EXPECT_TRUE(is_placeholder(SUB));
            EXPECT_EQ(modify_messages(), 1u);
            EXPECT_EQ(outcome.kind, 0u);
        } else {
            EXPECT_EQ(outcome.kind, 1u);
            ASSERT_NE(outcome.entry, nullptr);
            EXPECT_EQ(outcome.entry->ifh, SUB);
            EXPECT_EQ(record_of(SUB), nullptr); // the apply-again decides
        }
        EXPECT_EQ(calls, expected);
        free_all_if_info_in_db();
        while (if_qos *q = qos_util_get_if_qos_list_head()) {
            (void)qos_util_remove_if_qos(q);
            std::free(q);
        }
    }
}

// The error trace is bounded and keeps errors: each target's removal and attach were written to
// it whatever their result, so that one edit over 24,000 interfaces (48,000 records) pushed every
// earlier error out. A step that succeeded is written to the modification's own trace.
TEST_F(PlModApply, OnlyTheStepThatFailedIsWrittenToTheErrorTrace)
{
    qos_ea_ltrace_init();
    for (uint32_t ifh : {MAIN, SUB, MAIN2})
        attached(ifh, ifh == SUB ? TSR_PM_MAPPED_IFT_SUB : TSR_PM_MAPPED_IFT_MAIN, {0, 0},
                 ifh == SUB ? MAIN : 0);
    queue(MAIN, TSR_PM_MAPPED_IFT_MAIN);
    queue(SUB, TSR_PM_MAPPED_IFT_SUB, 0, {0, 0}, MAIN);
    queue(MAIN2, TSR_PM_MAPPED_IFT_MAIN);
    failing_add = SUB;
    pl_mod_apply_outcome outcome;
    EXPECT_EQ(pl_mod_func_apply(0, 0, 1, 0, &outcome), QOS_EA_ERR_NOMEM);
    // Records of trace point `point` in `buffer` ("#<seq> id 0x<point> 0x<ifh> ..."), of
    // interface `ifh` when it is not 0.
    auto records = [](const char *buffer, const char *point, uint32_t ifh = 0) {
        char ifh_word[16] = "";
        if (ifh)
            std::snprintf(ifh_word, sizeof ifh_word, " 0x%x ", ifh);
        std::string words = std::string(" id 0x") + point + ifh_word;
        size_t n = 0;
        for (const std::string &l : plat::log_lines(buffer))
            n += l.find(words) != std::string::npos;
        return n;
    };
    constexpr const char *ERR = "qos_ea/korvane_err", *PMOD = "qos_ea/korvane_pmod";
    constexpr const char *REMOVE = "00906315", *ADD = "00906316";
    EXPECT_EQ(records(ERR, REMOVE), 0u);
    EXPECT_EQ(records(ERR, ADD), 1u);
    EXPECT_EQ(records(ERR, ADD, SUB), 1u);
    EXPECT_EQ(records(PMOD, REMOVE), 3u);
    EXPECT_EQ(records(PMOD, ADD), 2u);
    EXPECT_EQ(records(PMOD, ADD, SUB), 0u);
    qos_ea_ltrace_close();
}

// A target whose reference bandwidth cannot be read was once skipped silently: its policy gone,
// no placeholder and success answered. It now fails like an attach.
TEST_F(PlModApply, ATargetWhoseBandwidthCannotBeReadIsNotLeftWithoutPolicySilently)
{
    attached(MAIN, TSR_PM_MAPPED_IFT_MAIN);
    attached(NO_BW, TSR_PM_MAPPED_IFT_MAIN);
    queue(NO_BW, TSR_PM_MAPPED_IFT_MAIN);
    queue(MAIN, TSR_PM_MAPPED_IFT_MAIN);
    EXPECT_NE(pl_mod_func_apply(0, 0, 1, 0, nullptr), QOS_EA_OK);
    EXPECT_TRUE(is_placeholder(NO_BW));
    EXPECT_EQ(modify_messages(), 1u);
    EXPECT_EQ(calls,
              (std::vector<std::string>{"remove_int 1280", "remove_int 256", "add_int 256"}));
}

// Servers that go down during the removals end the apply with 11 and the outcome {2, entry}; the
// dispatcher keeps only the targets reached, and the apply-again deals with those alone.
TEST_F(PlModApply, AnApplyAgainTouchesOnlyTheTargetsTheFailedApplyReached)
{
    plcy_tgt record{};
    plcy_target targets[3] = {};
    const uint32_t ifhs[3] = {MAIN, MAIN2, IFLX};
    for (uint32_t i = 0; i < 3; i++) {
        attached(ifhs[i], TSR_PM_MAPPED_IFT_MAIN);
        targets[i].ifh = ifhs[i];
        targets[i].dir = EGRESS;
    }
    record.phd = const_cast<void *>(handle);
    record.targets = targets;
    record.num_targets = 3;
    failing_remove = MAIN2;
    remove_downs_servers = true;
    qos_ea_set_state(QOS_EA_ST_IN_SYNC);
    char err[256] = {};
    ASSERT_EQ(pl_mod_func(0, &record, PL_MOD_ACTION_VERIFY, err, 0, 0, 1, 0, 0, {0, 0}), QOS_EA_OK);
    EXPECT_EQ(pl_mod_func(0, &record, PL_MOD_ACTION_APPLY, err, 0, 0, 1, 0, 0, {0, 0}),
              QOS_RC_AGAIN);
    EXPECT_EQ(calls, (std::vector<std::string>{"remove_int 256", "remove_int 1536"}));
    EXPECT_EQ(queue_size(&if_info_db), 2u);
    calls.clear();
    prm_up = 1;
    failing_remove = 0;
    EXPECT_EQ(pl_mod_func(0, &record, PL_MOD_ACTION_APPLY_AGAIN, err, 0, 1, 0, 0, 0, {0, 0}),
              QOS_EA_OK);
    EXPECT_EQ(calls, (std::vector<std::string>{"remove_int 1536", "add_int 256", "add_int 1536"}));
    EXPECT_NE(record_of(IFLX), nullptr); // never touched: still on its old policy
    EXPECT_EQ(queue_size(&if_info_db), 0u);
}

// The agent's own re-application of a port policy beside sub-interface policies, the port
// marked for remove and add by a restart's replay. A port whose fragments the sub-interfaces
// refer to is reprogrammed in place, which serves the mark; one that defines no fragment (a
// binding conflict) can be neither re-applied nor taken off: it is shown inconsistent and loses
// the mark, which every bandwidth update waits on. Either way the verify goes on with the next
// target; both failures once ended it, leaving the marks for good.
TEST_F(PlModApply, AnOwnReapplicationOfAPortUnderSubInterfacesGoesOnToTheNextTarget)
{
    struct port_case {
        const char *what;
        uint8_t sfrag_info; // of the port's programmed policy
        bool queued_in_place;
    } cases[] = {{"fragments referred to", 2, true}, {"no fragment defined", 0, false}};
    for (const port_case &c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        plat::log_clear();
        if_qos *port = attached(MAIN, TSR_PM_MAPPED_IFT_MAIN);
        if_qos *sub = attached(SUB, TSR_PM_MAPPED_IFT_SUB, {0, 0}, MAIN);
        attached(MAIN2, TSR_PM_MAPPED_IFT_MAIN);
        port->flags |= IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
        port->sfrag_info = c.sfrag_info;
        port->num_classes = 1;
        bsdb *db = nullptr;
        ASSERT_EQ(bsdb_search_by_ifqos(BSDB_KIND_PORT_MAIN, port, 0, &db), QOS_EA_OK);
        ASSERT_NE(db, nullptr);
        for (if_qos *q : {port, sub})
            ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db, q), QOS_EA_OK);
        bsdb_sfrag_elem fragment{};
        fragment.user_count = 1; // the sub-interface's policy refers to it
        db->sfrag_array = c.sfrag_info == 2 ? &fragment : nullptr;

        plcy_target targets[2] = {};
        targets[0].ifh = MAIN;
        targets[1].ifh = MAIN2;
        for (plcy_target &t : targets)
            t.dir = EGRESS;
        plcy_tgt record{};
        record.phd = const_cast<void *>(handle);
        record.targets = targets;
        record.num_targets = 2;
        qos_ea_set_state(QOS_EA_ST_IN_SYNC);
        char err[256] = {};
        (void)pl_mod_func(0, &record, PL_MOD_ACTION_VERIFY, err, 0, 1, 0, 1, 0, {0, 0});
        db->sfrag_array = nullptr;

        std::vector<std::pair<uint32_t, uint8_t>> queued; // (ifh, rate only)
        for (if_info *e = pl_mod_if_info_db_get_next(nullptr); e; e = pl_mod_if_info_db_get_next(e))
            queued.emplace_back(e->ifh, e->is_rate_only_chages);
        std::vector<std::pair<uint32_t, uint8_t>> expected{{MAIN2, 0}};
        if (c.queued_in_place)
            expected.insert(expected.begin(), {MAIN, 1});
        EXPECT_EQ(queued, expected);
        (void)pl_mod_func(0, &record, PL_MOD_ACTION_APPLY, err, 0, 1, 0, 1, 0, {0, 0});
        (void)pl_mod_func(0, &record, PL_MOD_ACTION_END, err, 0, 1, 0, 1, 0, {0, 0});
        EXPECT_EQ(calls, (std::vector<std::string>{"remove_int 1536", "add_int 1536"}))
            << "the port is not taken off";
        ASSERT_EQ(record_of(MAIN), port);
        EXPECT_EQ(port->flags & (IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED), 0);
        if (!c.queued_in_place) {
            EXPECT_EQ(port->show_err_flag & SHOW_ERR_INCONSISTENT, SHOW_ERR_INCONSISTENT);
            EXPECT_EQ(modify_messages(), 1u);
        }
        while (if_qos *q = qos_util_get_if_qos_list_head()) {
            (void)qos_util_remove_if_qos(q);
            std::free(q);
        }
        bsdb_tables_destroy();
        ASSERT_EQ(bsdb_tables_init(), 0u);
    }
}

// With the servers down before anything is touched: without best effort 11 and nothing changed;
// with it every queued target is shown inconsistent (its policy cannot be applied now).
TEST_F(PlModApply, ServersDownBeforeTheApplyTouchNothing)
{
    attached(MAIN, TSR_PM_MAPPED_IFT_MAIN);
    queue(MAIN, TSR_PM_MAPPED_IFT_MAIN);
    uidb_up = 0;
    pl_mod_apply_outcome outcome;
    EXPECT_EQ(pl_mod_func_apply(0, 0, 0, 0, &outcome), QOS_RC_AGAIN);
    EXPECT_EQ(outcome.kind, 2u);
    EXPECT_EQ(outcome.entry, nullptr);
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(is_placeholder(MAIN));
}

// Both sequences of a pair go on again queuing first; when the classification cannot follow,
// the queuing policy is taken off again rather than left half a pair.
TEST_F(PlModApply, APairIsAttachedQueuingFirstAndNeverLeftHalf)
{
    for (bool seq1_fails : {false, true}) {
        SCOPED_TRACE(seq1_fails);
        calls.clear();
        while (if_qos *q = qos_util_get_if_qos_list_head()) {
            (void)qos_util_remove_if_qos(q);
            std::free(q);
        }
        queue(MAIN, TSR_PM_MAPPED_IFT_MAIN, 0, {1, 2});
        if_info *e = pl_mod_if_info_db_get_next(nullptr);
        e->other_pmap_hd = const_cast<void *>(handle);
        failing_add = 0;
        if (seq1_fails) {
            // The recorder fails the interface on its second attach: sequence 1.
            kinds.main.modify = [](const qos_ea_attach_req &c) {
                qos_rc rc = added("add_int", c.ifh, c.mpi);
                if (c.mpi->seq_id == 1)
                    return QOS_EA_ERR_NOMEM;
                // The queuing policy stays.
                (void)stored(c.ifh, c.dir, TSR_PM_MAPPED_IFT_MAIN, {1, 2});
                return rc;
            };
        }
        qos_rc rc = pl_mod_multi_policy_add(MAIN, EGRESS, e, 0);
        std::vector<std::string> expected{"add_int 256 seq2", "add_int 256 seq1"};
        if (seq1_fails) {
            EXPECT_EQ(rc, QOS_EA_ERR_NOMEM);
            expected.push_back("remove_int 256 seq2");
            qos_policy_key seq2{1, 2};
            EXPECT_EQ(record_of(MAIN, &seq2), nullptr);
        } else {
            EXPECT_EQ(rc, QOS_EA_OK);
        }
        EXPECT_EQ(calls, expected);
        free_all_if_info_in_db();
        install_recorders();
    }
}

// The cleanup of a policy's targets: each one with a record loses its configuration and shows
// inconsistent (a PWHE interface too, which was once left running its old policy unmarked, and
// a main interface whose header type the mapping does not list, whose kind the platform tells,
// which was once passed over); a target without a record is passed over.
TEST_F(PlModApply, CleanupRemovesEachTargetAndLeavesItShownInconsistent)
{
    if_qos *main = attached(MAIN, TSR_PM_MAPPED_IFT_MAIN);
    reinterpret_cast<qos_ea_init_data_hdr *>(main->init_data)->intf_type = 30;
    if_qos *pwhe = attached(PWHE, TSR_PM_MAPPED_IFT_PWHE);
    reinterpret_cast<qos_ea_init_data_hdr *>(pwhe->init_data)->intf_type = 82;
    if_qos *unmapped = attached(NO_BW, TSR_PM_MAPPED_IFT_MAIN);
    reinterpret_cast<qos_ea_init_data_hdr *>(unmapped->init_data)->intf_type = 199;
    plcy_target targets[4] = {};
    targets[0].ifh = MAIN;
    targets[1].ifh = MAIN2; // no record
    targets[2].ifh = PWHE;
    targets[3].ifh = NO_BW;
    for (plcy_target &t : targets)
        t.dir = EGRESS;
    plcy_tgt record{};
    record.targets = targets;
    record.num_targets = 4;
    remove_all_if_qos_in_tgt_info(&record, {0, 0});
    EXPECT_EQ(calls, (std::vector<std::string>{"remove_int 256", "remove_pwhe_main 1024",
                                               "remove_int 1280"}));
    EXPECT_TRUE(is_placeholder(MAIN));
    EXPECT_TRUE(is_placeholder(PWHE));
    EXPECT_TRUE(is_placeholder(NO_BW));
    EXPECT_EQ(record_of(MAIN2), nullptr);
    EXPECT_EQ(modify_messages(), 3u);
}

// A pair whose removal fails on one half answers that failure, whichever half it is and though
// the other half and the pair's mapping go: it was once answered with the mapping's 0, and the
// apply then attached both halves over the half left. With the servers up the process ends.
TEST_F(PlModApply, AFailedRemovalOfEitherHalfOfAPairIsAnsweredAndEndsTheProcess)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    for (uint32_t seq : {1u, 2u}) {
        SCOPED_TRACE(seq);
        calls.clear();
        ASSERT_NO_FATAL_FAILURE(attach_pair());
        failing_remove = MAIN;
        failing_seq = seq;
        EXPECT_EQ(pl_mod_func_remove(MAIN, EGRESS, nullptr), QOS_EA_ERR_NOMEM);
        EXPECT_EQ(calls, (std::vector<std::string>{"remove_int 256 seq1", "remove_int 256 seq2"}));
        EXPECT_EQ(records_of(MAIN), 1u); // the half whose removal failed
        queue(MAIN, TSR_PM_MAPPED_IFT_MAIN, 0, {1, seq});
        EXPECT_EXIT((void)pl_mod_func_apply(0, 0, 1, 0, nullptr), testing::ExitedWithCode(1), "");
        free_all_if_info_in_db();
        while (if_qos *q = qos_util_get_if_qos_list_head()) {
            (void)qos_util_remove_if_qos(q);
            std::free(q);
        }
    }
}

// Giving up on one half of a pair takes both halves off and leaves one placeholder for the
// interface: the half once left running was marking with no queuing behind it (or the reverse),
// shown nowhere as inconsistent.
TEST_F(PlModApply, CleanupOfOneHalfOfAPairTakesBothOffUnderOnePlaceholder)
{
    for (uint32_t seq : {1u, 2u}) {
        SCOPED_TRACE(seq);
        calls.clear();
        plat::log_clear();
        ASSERT_NO_FATAL_FAILURE(attach_pair());
        qos_policy_key key{1, seq};
        verify_best_effort_cleanup(record_of(MAIN, &key), TSR_PM_MAPPED_IFT_MAIN);
        EXPECT_EQ(calls, (std::vector<std::string>{"remove_int 256 seq1", "remove_int 256 seq2"}));
        EXPECT_EQ(records_of(MAIN), 1u);
        EXPECT_TRUE(is_placeholder(MAIN));
        EXPECT_EQ(modify_messages(), 1u);
        while (if_qos *q = qos_util_get_if_qos_list_head()) {
            (void)qos_util_remove_if_qos(q);
            std::free(q);
        }
    }
}

// A removal that fails with every server up leaves a state nobody knows: the process ends and
// its restart rebuilds it from the checkpoints and the replays.
TEST_F(PlModApply, AFailedRemovalWithTheServersUpEndsTheProcess)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    attached(MAIN, TSR_PM_MAPPED_IFT_MAIN);
    queue(MAIN, TSR_PM_MAPPED_IFT_MAIN);
    failing_remove = MAIN;
    // It says why first: an exit explained only in the debug trace looks like a crash.
    const char *said = "korvane: Policy modification: ifh 0x[0-9a-f]+ direction [01] could not be "
                       "taken off the card";
    EXPECT_EXIT((void)pl_mod_func_apply(0, 0, 1, 0, nullptr), testing::ExitedWithCode(1), said);
    if_qos *q = record_of(MAIN);
    EXPECT_EXIT(verify_best_effort_cleanup(q, TSR_PM_MAPPED_IFT_MAIN), testing::ExitedWithCode(1),
                said);
}

} // namespace pl_mod_apply_test_local
} // namespace
