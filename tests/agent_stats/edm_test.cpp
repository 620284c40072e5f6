// The agent's operational-data path table, the show-key parser, the handlers' key refusals and
// the system-database connection.
#include <endian.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/statistics/qos_ea_bags.h"
#include "agent/statistics/qos_ea_edm.h"
#include "agent/statistics/qos_ea_edm_intf.h"
#include "agent/statistics/qos_ea_statsid_map.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/qos_mode_cfg.h"
#include "agent/stores/spi.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "platform/bag/bag.h"
#include "platform/im/imc.h"
#include "platform/prm/prm_srh.h"
#include "platform/prm/prm_stats.h"
#include "platform/qos_engine/qos_engine.h"
#include "platform/uidb/srv_notify.h"
#include "tests/stores/bsdb_test_card.h"
#include "tests/support/runtime_fixture.h"

namespace
{

// The interface store for one test: its tables made at the start and released at the end.
struct store_scope {
    store_scope() { init_ok = qos_util_api_init() == 0; }
    ~store_scope()
    {
        if (uidb_hash) {
            flat_index_reset(uidb_hash);
            free(uidb_hash);
            uidb_hash = nullptr;
        }
    }
    bool init_ok = false;
};

// ---- Path table -------------------------------------------------------------------------------

// Every node is reached exactly once from the top level, links stay inside the table, the
// has-children word follows the first child, and the key flag marks exactly the key nodes on
// paths that end in a datalist handler.
TEST(EdmPathTable, TreeIsWholeAndFlagsFollowTheHandlers)
{
    const edm_node *nodes = qos_ea_edm_bgen_data.nodes;
    ASSERT_EQ(qos_ea_edm_bgen_data.num_handlers, QOS_EA_EDM_NUM_HANDLERS);
    std::multiset<int32_t> seen;
    std::set<int32_t> handlers;
    // Depth-first, with the key nodes of the current path; returns whether a datalist handler
    // lies below `n` (the key flag of the keys above then must be 1).
    auto walk = [&](auto &&self, int32_t first, std::vector<int32_t> keys) -> void {
        for (int32_t n = first; n >= 0; n = nodes[n].next_sibling) {
            ASSERT_LT(n, (int32_t)QOS_EA_EDM_NUM_NODES);
            seen.insert(n);
            const edm_node &nd = nodes[n];
            EXPECT_EQ(nd.has_children, nd.first_child >= 0 ? 1 : 0) << "node " << n;
            EXPECT_EQ(nd.name != nullptr, nd.kind == EDM_NODE_NAME) << "node " << n;
            std::vector<int32_t> path_keys = keys;
            if (nd.kind != EDM_NODE_NAME)
                path_keys.push_back(n);
            if (nd.handler >= 0) {
                ASSERT_LT(nd.handler, (int32_t)QOS_EA_EDM_NUM_HANDLERS);
                handlers.insert(nd.handler);
                bool datalist = qos_ea_edm_bgen_data.handlers[nd.handler].ops[EDM_OP_DATALIST];
                bool get = qos_ea_edm_bgen_data.handlers[nd.handler].ops[EDM_OP_GET];
                for (int32_t k : path_keys) {
                    if (datalist && !get) {
                        EXPECT_EQ(nodes[k].key_flag, 1) << "key node " << k;
                    }
                }
            }
            if (nd.kind == EDM_NODE_NAME) {
                EXPECT_EQ(nd.key_flag, 0) << "node " << n;
            }
            self(self, nd.first_child, path_keys);
        }
    };
    walk(walk, 0, {});
    EXPECT_EQ(seen.size(), QOS_EA_EDM_NUM_NODES);
    EXPECT_EQ(std::set<int32_t>(seen.begin(), seen.end()).size(), QOS_EA_EDM_NUM_NODES);
    EXPECT_EQ(handlers.size(), QOS_EA_EDM_NUM_HANDLERS);
}

// Stand-in handlers that record which entry ran and with how many keys.
int ran_entry = -1;
uint32_t ran_keys = 0;
template <int I> int record_entry(edm_reply *, const edm_keys *keys)
{
    ran_entry = I;
    ran_keys = keys->count;
    return 0;
}
template <int... I>
std::array<edm_handler_entry, sizeof...(I)> recording(std::integer_sequence<int, I...>)
{
    std::array<edm_handler_entry, sizeof...(I)> out{};
    ((std::fill(std::begin(out[I].ops), std::end(out[I].ops), &record_entry<I>)), ...);
    return out;
}

struct path_case {
    const char *path;
    uint32_t op;
    int entry;
    uint32_t keys;
    edm_handler_fn fn;
};

// Every handler entry, reached by its path, names the agent's handler in the slot its operation
// uses and receives the keys of its path.
TEST(EdmPathTable, EachPathReachesItsHandlerWithItsKeys)
{
    const path_case cases[] = {
        {"interface/0x100/bundle_parent/0/pwhe_ifh/0/direction/1/host_link/0/np/none",
         EDM_OP_DATALIST, 0, 6, qos_ea_edm_get_show_qos_interface_info},
        {"interfaces", EDM_OP_LIST, 1, 0, qos_ea_edm_list_interface},
        {"interfaces/0x100/input/details", EDM_OP_GET, 2, 2, qos_ea_edm_get_policy},
        {"bundleinterface", EDM_OP_LIST, 3, 0, qos_ea_edm_list_bundle_interface},
        {"bundleinterface/0x200/output/memberinterface", EDM_OP_LIST, 4, 2,
         qos_ea_edm_list_bundlemember_interface},
        {"bundleinterface/0x200/output/memberinterface/0x300/details", EDM_OP_GET, 5, 3,
         qos_ea_edm_get_member_policy},
        {"pwheinterface", EDM_OP_LIST, 6, 0, qos_ea_edm_list_pwhe_interface},
        {"pwheinterface/0x200/input/pininterface", EDM_OP_LIST, 7, 2,
         qos_ea_edm_list_pwhemember_interface},
        {"pwheinterface/0x200/input/pininterface/0x300/details", EDM_OP_GET, 8, 3,
         qos_ea_edm_get_pwhe_member_policy},
        {"spi/inst-a/direction/0", EDM_OP_DATALIST, 9, 2, qos_ea_edm_get_show_qos_spi_info},
        {"capability", EDM_OP_GET, 10, 0, qos_ea_edm_get_capability_info},
        {"capability", EDM_OP_DATALIST, 10, 0, qos_ea_edm_datalist_capability_info},
        {"flow-qos/summary", EDM_OP_DATALIST, 11, 0, qos_ea_edm_datalist_flow_qos_info},
        {"summary/queue/interface/0x100/bundle_parent/0/pwhe_ifh/0/direction/1/display_type/0/"
         "host_link/0/np/none",
         EDM_OP_DATALIST, 12, 7, qos_ea_edm_get_summary_queue_info},
        {"summary/police/interface/0x100/bundle_parent/0/pwhe_ifh/0/direction/1/display_type/0/"
         "host_link/0/np/none",
         EDM_OP_DATALIST, 13, 7, qos_ea_edm_get_summary_police_info},
        {"summary/policy/interface/0x100/bundle_parent/0/pwhe_ifh/0/direction/1/display_type/0/"
         "policy/pm-in/host_link/0/np/none",
         EDM_OP_DATALIST, 14, 8, qos_ea_edm_get_policy_info},
        {"summary/spi/inst-a/direction/1", EDM_OP_DATALIST, 15, 2, qos_ea_edm_get_summary_spi_info},
        {"ea_interface/0x100/bundle_parent/0/pwhe_ifh/0/direction/1/host_link/0/np/none",
         EDM_OP_DATALIST, 16, 6, qos_ea_edm_get_show_qos_ea_interface_info},
        {"ea_spi/inst-a/direction/1", EDM_OP_DATALIST, 17, 2, qos_ea_edm_get_show_qos_ea_spi_info},
        {"ha/chkpt/tbl/3/id/7", EDM_OP_DATALIST, 18, 2, qos_ea_edm_get_ha_chkpt_rec},
        {"ha/chkpt/tbl/3/info", EDM_OP_DATALIST, 19, 1, qos_ea_edm_get_ha_chkpt_info},
        {"ha/state", EDM_OP_GET, 20, 0, qos_ea_edm_get_ha_state},
        {"inc/sum", EDM_OP_GET, 21, 0, qos_ea_edm_get_inc_sum_info},
        {"inc/detail/0xff", EDM_OP_DATALIST, 22, 1, qos_ea_edm_get_inc_detail_info},
        {"pwhe/sub/oper_mode", EDM_OP_GET, 23, 0, qos_ea_edm_get_pwhe_coexist_cfg},
        {"pwhe/default-queues/pwhe_ifh/0x200/member_ifh/0x300/dir/1", EDM_OP_DATALIST, 24, 3,
         qos_ea_edm_get_pwhe_default_queues},
        {"agg_bundle_mode", EDM_OP_GET, 25, 0, qos_ea_edm_get_agg_bundle_mode},
        {"dual_policy_mapping", EDM_OP_DATALIST, 26, 0, qos_ea_edm_get_dual_policy_mapping},
    };
    auto stubs = recording(std::make_integer_sequence<int, QOS_EA_EDM_NUM_HANDLERS>{});
    const edm_bgen_data probe{qos_ea_edm_bgen_data.nodes, stubs.data(), QOS_EA_EDM_NUM_HANDLERS, 0};
    std::set<int> entries;
    for (const path_case &c : cases) {
        SCOPED_TRACE(c.path);
        ran_entry = -1;
        edm_reply reply;
        ASSERT_EQ(backend_edm_request(&probe, c.op, c.path, &reply), 0);
        EXPECT_EQ(ran_entry, c.entry);
        EXPECT_EQ(ran_keys, c.keys);
        EXPECT_EQ(qos_ea_edm_bgen_data.handlers[c.entry].ops[c.op], c.fn);
        entries.insert(c.entry);
        // The agent fills no slot but get, list and datalist.
        for (uint32_t op = 0; op < EDM_NUM_OPS; op++) {
            if (op != EDM_OP_GET && op != EDM_OP_LIST && op != EDM_OP_DATALIST) {
                EXPECT_EQ(qos_ea_edm_bgen_data.handlers[c.entry].ops[op], nullptr);
            }
        }
    }
    EXPECT_EQ(entries.size(), QOS_EA_EDM_NUM_HANDLERS);
}

// Keys from the request are checked before any handler runs.
TEST(EdmPathTable, MalformedKeysAreRefusedBeforeTheHandler)
{
    auto stubs = recording(std::make_integer_sequence<int, QOS_EA_EDM_NUM_HANDLERS>{});
    const edm_bgen_data probe{qos_ea_edm_bgen_data.nodes, stubs.data(), QOS_EA_EDM_NUM_HANDLERS, 0};
    const std::string long_name(EDM_KEY_MAX_LEN + 1, 'p');
    const std::string paths[] = {"ha/chkpt/tbl/0x100000000/info", "ha/chkpt/tbl/-1/info",
                                 "ha/chkpt/tbl/12ab/info", "ha/chkpt/tbl//info",
                                 "spi/" + long_name + "/direction/0"};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        ran_entry = -1;
        edm_reply reply;
        EXPECT_NE(backend_edm_request(&probe, EDM_OP_DATALIST, path.c_str(), &reply), 0);
        EXPECT_EQ(ran_entry, -1);
    }
    // An open key reaches the handler with its bit set and the value 0.
    edm_keys seen{};
    static edm_keys *out;
    out = &seen;
    edm_handler_entry keep{};
    keep.ops[EDM_OP_DATALIST] = [](edm_reply *, const edm_keys *k) {
        *out = *k;
        return 0;
    };
    std::array<edm_handler_entry, QOS_EA_EDM_NUM_HANDLERS> one{};
    one[18] = keep;
    const edm_bgen_data probe2{qos_ea_edm_bgen_data.nodes, one.data(), QOS_EA_EDM_NUM_HANDLERS, 0};
    edm_reply reply;
    ASSERT_EQ(backend_edm_request(&probe2, EDM_OP_DATALIST, "ha/chkpt/tbl/*/id/0x10", &reply), 0);
    EXPECT_EQ(seen.open_mask, 0x1);
    EXPECT_EQ(seen.count, 2u);
}

// ---- Show keys --------------------------------------------------------------------------------

// A key list as the back end builds it: "i:<n>" integer keys, "s:<text>" string keys.
struct key_list {
    edm_keys keys{};
    std::vector<std::string> texts;
    explicit key_list(std::initializer_list<std::string> items) : texts(items)
    {
        for (size_t i = 0; i < texts.size(); i++) {
            keys.count++;
            if (texts[i][0] == 's') {
                keys.string_mask |= 1u << i;
                keys.args[i] = texts[i].c_str() + 2;
            } else {
                keys.values[i] = (uint32_t)strtoul(texts[i].c_str() + 2, nullptr, 0);
                keys.args[i] = &keys.values[i];
            }
        }
    }
};

class EdmParams : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        plat::doc_save("card", {{"nps", 4}});
    }
    qos_rc parse(const key_list &k, uint32_t which)
    {
        p = {};
        loop = 99;
        return qos_ea_edm_get_params(&k.keys, &p, which, &loop);
    }
    qos_ea_edm_params p{};
    uint32_t loop = 99;
};

TEST_F(EdmParams, RefusesUnknownKindsWrongCountsMissingKeysAndBadNp)
{
    EXPECT_EQ(parse(key_list{"s:a", "i:0"}, 8), QOS_EA_ERR_INVALID);
    EXPECT_EQ(loop, QOS_EA_EDM_LOOP_ONE);
    // A summary-queue request with six keys instead of seven.
    EXPECT_EQ(parse(key_list{"i:0x100", "i:0", "i:0", "i:0", "i:0", "i:0"}, 4), QOS_EA_ERR_INVALID);
    // Host link 0: four keys are enough; host link set: six must be there.
    EXPECT_EQ(parse(key_list{"i:0x100", "i:0", "i:0", "i:1"}, 0), QOS_EA_OK);
    EXPECT_EQ(p.dir, 1u);
    EXPECT_EQ(parse(key_list{"i:0x100", "i:0", "i:0", "i:1", "i:0x10"}, 0), QOS_EA_ERR_INVALID);
    // The np key: an index must name an existing network processor, in whole decimal.
    for (const char *np : {"s:4", "s:-1", "s:3x", "s:", "s:99999999999999999999"}) {
        EXPECT_EQ(parse(key_list{"i:0x100", "i:0", "i:0", "i:0", "i:0", np}, 0), QOS_EA_ERR_INVALID)
            << np;
    }
    // Names are bounded by the policy-name size.
    std::string long_name = "s:" + std::string(QOS_POLICY_NAME_SIZE, 'n');
    EXPECT_EQ(parse(key_list{long_name, "i:0"}, 2), QOS_EA_ERR_INVALID);
    EXPECT_EQ(parse(key_list{"i:0x100", "i:0", "i:0", "i:0", "i:0", long_name, "i:0", "s:none"}, 6),
              QOS_EA_ERR_INVALID);
}

// What the parser leaves: ifh, ul_ifh, base_ifh, iclifh, all-NP flag, np_idx, loop type.
struct params_view {
    uint32_t ifh, ul_ifh, base_ifh, iclifh, all_np, np_idx, loop;
};
struct params_case {
    const char *what;
    uint32_t which;
    std::initializer_list<std::string> keys;
    params_view want;
};

TEST_F(EdmParams, FillsTheViewOfEachKind)
{
    // clang-format off
    const params_case cases[] = {
        {"kind 0 allnp", 0, {"i:0x100", "i:0", "i:0", "i:0", "i:0", "s:allnp"}, {0x100, 0, 0, 0, 1, 4, 0}},
        {"kind 0 np 3", 0, {"i:0x100", "i:0", "i:0", "i:0", "i:0", "s:3"}, {0x100, 0, 0, 0, 1, 3, 0}},
        {"kind 0 none", 0, {"i:0x100", "i:0", "i:0", "i:0", "i:0", "s:none"}, {0x100, 0, 0, 0, 0, 0, 0}},
        {"kind 4 allnp", 4, {"i:0x100", "i:0", "i:0", "i:0", "i:0", "i:0", "s:allnp"}, {0x100, 0, 0, 0, 1, 4, 3}},
        {"kind 4 np 2", 4, {"i:0x100", "i:0", "i:0", "i:0", "i:0", "i:0", "s:2"}, {0x100, 0, 0, 0, 1, 2, 0}},
        {"kind 4 every interface", 4, {"i:0x100", "i:0", "i:0", "i:0", "i:1", "i:0", "s:none"}, {0x100, 0, 0, 0, 0, 0, 1}},
        {"kind 5 members", 5, {"i:0", "i:0x200", "i:0", "i:0", "i:0", "i:0", "s:none"}, {0x200, 0, 0, 0, 0, 0, 2}},
        {"kind 5 members, every interface", 5, {"i:0", "i:0x200", "i:0", "i:0", "i:1", "i:0", "s:none"}, {0x200, 0, 0, 0, 0, 0, 1}},
        {"kind 0 member with host link", 0, {"i:0x300", "i:0x200", "i:0", "i:0", "i:0x400", "s:none"}, {0x200, 0x300, 0x400, 0, 0, 0, 0}},
        {"kind 1 host link of a plain view", 1, {"i:0x100", "i:0", "i:0", "i:0", "i:0x400", "s:none"}, {0x100, 0, 0, 0x400, 0, 0, 0}},
    };
    // clang-format on
    for (const params_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(parse(key_list(c.keys), c.which), QOS_EA_OK);
        EXPECT_EQ(p.ifh, c.want.ifh);
        EXPECT_EQ(p.ul_ifh, c.want.ul_ifh);
        EXPECT_EQ(p.base_ifh, c.want.base_ifh);
        EXPECT_EQ(p.iclifh, c.want.iclifh);
        EXPECT_EQ(p.is_all_np_virtual_interface, c.want.all_np);
        EXPECT_EQ(p.np_idx, c.want.np_idx);
        EXPECT_EQ(loop, c.want.loop);
        EXPECT_EQ(p.spi, 0u);
        EXPECT_EQ(p.spi_name, nullptr);
    }
    // Kind 6 takes the policy and host link keys; kind 7 is always every interface.
    key_list k6{"i:0x100", "i:0", "i:0", "i:1", "i:0", "s:pm-in", "i:0x500", "s:none"};
    ASSERT_EQ(parse(k6, 6), QOS_EA_OK);
    EXPECT_STREQ(p.policy_name, "pm-in");
    EXPECT_EQ(p.iclifh, 0x500u);
    key_list k7{"s:inst-a", "i:1"};
    ASSERT_EQ(parse(k7, 7), QOS_EA_OK);
    EXPECT_EQ(loop, QOS_EA_EDM_LOOP_ALL);
    EXPECT_EQ(p.spi, 1u);
    EXPECT_STREQ(p.spi_name, "inst-a");
    EXPECT_EQ(p.dir, 1u);
}

// ---- Handlers ---------------------------------------------------------------------------------

TEST(EdmHandlers, OpenKeysAreRefusedAndTheAgentViewWaitsForTheReplay)
{
    struct open_case {
        edm_handler_fn fn;
        uint32_t count;
        uint8_t open;
    };
    const open_case cases[] = {
        {qos_ea_edm_get_policy, 2, 0x1},
        {qos_ea_edm_get_policy, 2, 0x2},
        {qos_ea_edm_list_bundlemember_interface, 3, 0x2},
        {qos_ea_edm_get_member_policy, 3, 0x4},
        {qos_ea_edm_list_pwhemember_interface, 3, 0x1},
        {qos_ea_edm_get_pwhe_member_policy, 3, 0x4},
    };
    for (const open_case &c : cases) {
        edm_keys keys{};
        keys.count = c.count;
        keys.open_mask = c.open;
        edm_reply reply;
        EXPECT_EQ((qos_rc)c.fn(&reply, &keys), SYSDB_ERR_INVALID);
        EXPECT_TRUE(reply.items.empty());
    }
    uint32_t before = qos_ea_get_state();
    qos_ea_set_state(QOS_EA_ST_IM_REPLAY);
    key_list k{"i:0x100", "i:0", "i:0", "i:0", "i:0", "s:none"};
    edm_reply reply;
    EXPECT_EQ(qos_ea_edm_get_show_qos_ea_interface_info(&reply, &k.keys), (int)QOS_RC_AGAIN);
    EXPECT_TRUE(reply.items.empty());
    qos_ea_set_state(before);
}

// The card's own bookkeeping: values in network byte order, the bag decodes to the record, and
// the inconsistency counts skip the users of a shared instance.
TEST(EdmNodeViews, CapabilityHaStateAndInconsistencyCounts)
{
    qos_ea_capability want{};
    ASSERT_EQ(qos_ea_edm_populate_capability_info(&want), QOS_EA_OK);
    edm_keys none{};
    edm_reply dl;
    ASSERT_EQ(qos_ea_edm_datalist_capability_info(&dl, &none), 0);
    ASSERT_EQ(dl.items.size(), 1u);
    EXPECT_EQ(dl.items[0].name, "capability_info");
    ASSERT_EQ(dl.items[0].bytes.size(), 48u);
    uint32_t first;
    memcpy(&first, dl.items[0].bytes.data(), 4);
    EXPECT_EQ(be32toh(first), want.MaxPolicyMaps);
    edm_reply get;
    ASSERT_EQ(qos_ea_edm_get_capability_info(&get, &none), 0);
    ASSERT_EQ(get.items.size(), 1u);
    EXPECT_EQ(get.items[0].kind, 7u);
    qos_ea_capability got{};
    ASSERT_EQ(bag_decode(get.items[0].bytes.data(), (uint32_t)get.items[0].bytes.size(), &got,
                         &qos_ea_capability_bag),
              0u);
    EXPECT_EQ(memcmp(&got, &want, sizeof got), 0);

    uint32_t before = qos_ea_get_state();
    qos_ea_set_state(QOS_EA_ST_OUT_OF_SYNC);
    edm_reply ha;
    ASSERT_EQ(qos_ea_edm_get_ha_state(&ha, &none), 0);
    ASSERT_EQ(ha.items.size(), 1u);
    ASSERT_EQ(ha.items[0].bytes.size(), 28u);
    uint32_t state;
    memcpy(&state, ha.items[0].bytes.data(), 4);
    EXPECT_EQ(be32toh(state), (uint32_t)QOS_EA_ST_OUT_OF_SYNC);
    qos_ea_set_state(before);

    store_scope store;
    ASSERT_TRUE(store.init_ok);
    struct rec_case {
        uint32_t ifh, flags;
        uint8_t instance_type;
    };
    std::vector<if_qos *> made;
    for (rec_case c :
         {rec_case{0x100, 0x1 | 0x4, 0}, rec_case{0x200, 0x4, 0}, rec_case{0x300, 0x80000000u, 0},
          rec_case{0x400, 0x1, IF_QOS_INSTANCE_USER}, rec_case{0x500, 0, 0}}) {
        auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        r->ifh = c.ifh;
        r->show_err_flag = c.flags;
        r->instance_type = c.instance_type;
        ASSERT_EQ(qos_util_insert_if_qos(r), 0u);
        made.push_back(r);
    }
    edm_reply inc;
    EXPECT_EQ(qos_ea_edm_get_inc_sum_info(&inc, &none), 0);
    for (if_qos *r : made) {
        qos_util_remove_if_qos(r);
        free(r);
    }
    ASSERT_EQ(inc.items.size(), 1u);
    ASSERT_EQ(inc.items[0].bytes.size(), 64u);
    uint16_t counts[32];
    memcpy(counts, inc.items[0].bytes.data(), sizeof counts);
    uint16_t want_counts[32] = {};
    want_counts[0] = 1;
    want_counts[2] = 2;
    want_counts[31] = 1;
    EXPECT_EQ(memcmp(counts, want_counts, sizeof counts), 0);
}

// The interface list names the top records of the listed kinds, once per record; the node modes
// travel in the byte order each has.
TEST(EdmNodeViews, InterfaceListAndNodeModes)
{
    store_scope store;
    ASSERT_TRUE(store.init_ok);
    struct rec_case {
        uint32_t ifh, ul_ifh, dir;
        uint16_t intf_type;
    };
    std::vector<if_qos *> made;
    for (rec_case c :
         {rec_case{0x100, 0, 0, 15}, rec_case{0x100, 0, 1, 15}, rec_case{0x200, 0x210, 0, 15},
          rec_case{0x300, 0, 0, 99}, rec_case{0x400, 0, 1, 24}}) {
        auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        r->ifh = c.ifh;
        r->ul_ifh = c.ul_ifh;
        r->dir = c.dir;
        r->intf_type = c.intf_type;
        ASSERT_EQ(qos_util_insert_if_qos(r), 0u);
        made.push_back(r);
    }
    edm_keys none{};
    edm_reply list;
    EXPECT_EQ(qos_ea_edm_list_interface(&list, &none), 0);
    for (if_qos *r : made) {
        qos_util_remove_if_qos(r);
        free(r);
    }
    std::vector<std::string> names;
    for (const edm_item &it : list.items)
        names.push_back(it.name);
    EXPECT_EQ(names, (std::vector<std::string>{"0x100/", "0x100/", "0x400/"}));

    uint32_t saved_mode = agg_bundle_mode;
    agg_bundle_mode = 1;
    edm_reply mode;
    ASSERT_EQ(qos_ea_edm_get_agg_bundle_mode(&mode, &none), 0);
    agg_bundle_mode = saved_mode;
    ASSERT_EQ(mode.items.size(), 1u);
    uint32_t host_one = 1;
    EXPECT_EQ(mode.items[0].bytes,
              std::vector<uint8_t>((uint8_t *)&host_one, (uint8_t *)&host_one + 4));
    uint32_t saved[2] = {pwhe_coexist_cfg[0], pwhe_coexist_cfg[1]};
    pwhe_coexist_cfg[0] = 1;
    pwhe_coexist_cfg[1] = 0x0203;
    edm_reply coexist;
    ASSERT_EQ(qos_ea_edm_get_pwhe_coexist_cfg(&coexist, &none), 0);
    pwhe_coexist_cfg[0] = saved[0];
    pwhe_coexist_cfg[1] = saved[1];
    ASSERT_EQ(coexist.items.size(), 1u);
    EXPECT_EQ(coexist.items[0].bytes, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 2, 3}));
}

// ---- Interface detail -------------------------------------------------------------------------

class EdmInterfaceDetail : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        ASSERT_TRUE(store.init_ok);
        memset(&rec, 0, sizeof rec);
        queue_init(&rec.class_list, QOS_MAX_CLASSES);
        rec.ifh = 0x100;
        rec.dir = 1;
        rec.intf_kbps_configured = 0x01020304;
        strcpy(rec.policy_name, "pm-out");
        for (uint16_t i = 0; i < 3; i++) {
            class_info *ci = qos_util_alloc_class_info(i == 0); // only the first has a tmp
            ASSERT_NE(ci, nullptr);
            queue_init(&ci->child, QOS_MAX_CLASSES);
            ci->walk_idx = i;
            ASSERT_EQ(queue_enqueue(&rec.class_list, ci), 1);
        }
        rec.num_classes = 3;
        ASSERT_EQ(qos_util_insert_if_qos(&rec), 0u);
    }
    void TearDown() override
    {
        qos_util_remove_if_qos(&rec);
        EXPECT_EQ(qos_util_free_policy(&rec.class_list), 0u);
        e2e::RuntimeDirTest::TearDown();
    }
    // Reads the kind-0 view of interface `ifh`, direction 1; returns the handler's result.
    int show(uint32_t ifh, edm_reply *reply, const char *policy = nullptr)
    {
        char hex[16];
        snprintf(hex, sizeof hex, "i:0x%x", ifh);
        if (policy) {
            key_list k{hex,   "i:0",   "i:0", "i:1", "i:0", std::string("s:") + policy,
                       "i:0", "s:none"};
            qos_ea_edm_params params{};
            if (qos_rc rc = qos_ea_edm_get_params(&k.keys, &params, 6, nullptr))
                return (int)rc;
            return (int)qos_ea_edm_get_interface_info(6, reply, &params, 255);
        }
        key_list k{hex, "i:0", "i:0", "i:1"};
        return qos_ea_edm_get_show_qos_interface_info(reply, &k.keys);
    }
    store_scope store;
    alignas(8) if_qos rec; // as calloc'ed records are: the packed record's queues need it
};

TEST_F(EdmInterfaceDetail, OneInterfaceWithThreeClassesInReadingOrder)
{
    edm_reply reply;
    ASSERT_EQ(show(0x100, &reply), 0);
    std::vector<std::string> names;
    for (const edm_item &it : reply.items)
        names.push_back(it.name);
    EXPECT_EQ(names, (std::vector<std::string>{"intf_name", "if_qos", "class_info", "class_info",
                                               "class_info", "tmp", "tmp", "tmp"}));
    ASSERT_EQ(reply.items.size(), 8u);
    EXPECT_EQ(reply.items[0].bytes, std::vector<uint8_t>(64, 0));
    ASSERT_EQ(reply.items[1].bytes.size(), IF_QOS_SIZE);
    const uint8_t *q = reply.items[1].bytes.data();
    EXPECT_EQ(std::vector<uint8_t>(q + offsetof(if_qos, ifh), q + offsetof(if_qos, ifh) + 4),
              (std::vector<uint8_t>{0, 0, 1, 0}));
    EXPECT_EQ(std::vector<uint8_t>(q + offsetof(if_qos, intf_kbps_configured),
                                   q + offsetof(if_qos, intf_kbps_configured) + 4),
              (std::vector<uint8_t>{1, 2, 3, 4}));
    // The record itself keeps host order, and the classes keep the scratch records they had.
    EXPECT_EQ(rec.ifh, 0x100u);
    EXPECT_EQ(rec.intf_kbps_configured, 0x01020304u);
    for (size_t i = 2; i < 5; i++)
        EXPECT_EQ(reply.items[i].bytes.size(), CLASS_INFO_SIZE);
    for (size_t i = 5; i < 8; i++)
        EXPECT_EQ(reply.items[i].bytes.size(), TMP_SIZE);
    class_info *first = static_cast<class_info *>(queue_get_next(&rec.class_list, nullptr));
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->tmp, nullptr);
    for (class_info *ci = static_cast<class_info *>(queue_get_next(&rec.class_list, first)); ci;
         ci = static_cast<class_info *>(queue_get_next(&rec.class_list, ci)))
        EXPECT_EQ(ci->tmp, nullptr);
}

TEST_F(EdmInterfaceDetail, AMissingInterfaceOrAnotherPolicyAddsNothing)
{
    intf_count = 5;
    edm_reply reply;
    EXPECT_EQ(show(0x999, &reply), 0);
    EXPECT_TRUE(reply.items.empty());
    EXPECT_EQ(intf_count, 4u);
    // The policy summary shows the name and record of a matching policy only.
    EXPECT_EQ(show(0x100, &reply, "other"), 0);
    EXPECT_TRUE(reply.items.empty());
    EXPECT_EQ(show(0x100, &reply, "pm-out"), 0);
    ASSERT_EQ(reply.items.size(), 2u);
    EXPECT_EQ(reply.items[1].name, "if_qos");
}

// The "intf_count" that ends a summary, from network byte order; ~0 without one.
uint32_t last_count(const edm_reply &reply)
{
    if (reply.items.empty() || reply.items.back().name != "intf_count")
        return ~0u;
    uint32_t v;
    memcpy(&v, reply.items.back().bytes.data(), 4);
    return be32toh(v);
}

// An interface that carries a policy pair has no plain record: its view shows the queuing
// record's items first, then the classification record's; the policy summary finds either by
// its policy.
class EdmInterfaceDetailPair : public RelationCard
{
};

TEST_F(EdmInterfaceDetailPair, QueuingRecordFirstThenClassification)
{
    store_scope store;
    ASSERT_TRUE(store.init_ok);
    // The interface is a main port whose policy kinds say it carries both policies of a pair.
    add_interface(0x100, TSR_PM_MAPPED_IFT_MAIN, 1, 4);
    bsdb *db = nullptr;
    ASSERT_EQ(bsdb_new(BSDB_KIND_PORT_MAIN, 0x100, 0, 1, 1, 0, 4, 0, 0, 0, &db), 0u);
    std::vector<if_qos *> made;
    for (auto [seq, name] : {std::pair<uint32_t, const char *>{1, "classify"}, {2, "queuing"}}) {
        auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        queue_init(&r->class_list, QOS_MAX_CLASSES);
        r->ifh = 0x100;
        r->dir = 1;
        r->policy_type = 1;
        r->seq_id = seq;
        strcpy(r->policy_name, name);
        ASSERT_EQ(qos_util_insert_if_qos(r), 0u);
        ASSERT_EQ(qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db, r), 0u);
        made.push_back(r);
    }
    auto policies = [](const edm_reply &reply) {
        std::vector<std::string> out;
        for (const edm_item &it : reply.items)
            if (it.name == "if_qos")
                out.push_back((const char *)it.bytes.data() + offsetof(if_qos, policy_name));
        return out;
    };
    key_list k{"i:0x100", "i:0", "i:0", "i:1"};
    edm_reply view;
    int rc = qos_ea_edm_get_show_qos_interface_info(&view, &k.keys);
    key_list by_policy{"i:0x100", "i:0", "i:0", "i:1", "i:0", "s:classify", "i:0", "s:none"};
    edm_reply summary;
    int sum_rc = qos_ea_edm_get_policy_info(&summary, &by_policy.keys);
    // The queue and police summaries over every interface show both records of the pair and
    // count it as two interfaces; the policy summary counts the one record it shows.
    key_list every{"i:0", "i:0", "i:0", "i:1", "i:1", "i:0", "s:none"};
    edm_reply queue_sum, police_sum;
    int queue_rc = qos_ea_edm_get_summary_queue_info(&queue_sum, &every.keys);
    int police_rc = qos_ea_edm_get_summary_police_info(&police_sum, &every.keys);
    for (if_qos *r : made) {
        EXPECT_EQ(qos_ea_remove_bsdb_hash_entry_by_if_qos(db, r), 0u);
        qos_util_remove_if_qos(r);
        free(r);
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(policies(view), (std::vector<std::string>{"queuing", "classify"}));
    ASSERT_EQ(sum_rc, 0);
    EXPECT_EQ(policies(summary), (std::vector<std::string>{"classify"}));
    EXPECT_EQ(last_count(summary), 1u);
    for (auto [src, rc_of] : {std::pair{&queue_sum, queue_rc}, std::pair{&police_sum, police_rc}}) {
        ASSERT_EQ(rc_of, 0);
        EXPECT_EQ(policies(*src), (std::vector<std::string>{"queuing", "classify"}));
        EXPECT_EQ(last_count(*src), 2u);
    }
}

// ---- Policy view and member lists --------------------------------------------------------------

// A port shaper below the line card's floor shows the floor as port-shaper rate and programmed
// bandwidth; the record keeps what it was programmed with. The direction name picks the record.
TEST(EdmPolicyView, PortShaperFloorIsShownInTheBagOnly)
{
    store_scope store;
    ASSERT_TRUE(store.init_ok);
    struct floor_case {
        uint32_t shaper, programmed, shown_shaper, shown_programmed;
    };
    for (floor_case c :
         {floor_case{5000, 5000, 10000, 10000}, floor_case{0, 700, 0, 700},
          floor_case{10000, 9000, 10000, 9000}, floor_case{1, 20000, 10000, 10000}}) {
        auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        queue_init(&r->class_list, QOS_MAX_CLASSES);
        r->ifh = 0x100;
        r->dir = 1;
        r->port_shaper_rate = c.shaper;
        r->intf_kbps_programed = c.programmed;
        r->intf_kbps_configured = 100000;
        strcpy(r->policy_name, "shaper-only");
        ASSERT_EQ(qos_util_insert_if_qos(r), 0u);
        edm_reply reply, other_dir;
        key_list k{"i:0x100", "s:output"};
        int rc = qos_ea_edm_get_policy(&reply, &k.keys);
        key_list in{"i:0x100", "s:input-x"};
        int in_rc = qos_ea_edm_get_policy(&other_dir, &in.keys);
        qos_util_remove_if_qos(r);
        EXPECT_EQ(r->port_shaper_rate, c.shaper);
        EXPECT_EQ(r->intf_kbps_programed, c.programmed);
        free(r);
        EXPECT_EQ((qos_rc)in_rc, QOS_EA_ERR_OPER_NO_RECORD);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(reply.items.size(), 1u);
        qos_show_ea_policy view{};
        ASSERT_EQ(bag_decode(reply.items[0].bytes.data(), (uint32_t)reply.items[0].bytes.size(),
                             &view, &qos_show_ea_policy_bag),
                  0u);
        EXPECT_STREQ(view.Header.PolicyName, "shaper-only");
        ASSERT_NE(view.Header.InterfaceParameters, nullptr);
        EXPECT_EQ(view.Header.InterfaceParameters->PortShaperRate.Value, c.shown_shaper);
        EXPECT_EQ(view.Header.InterfaceParameters->PortConfigBandwidth.Value, 100000u);
        EXPECT_EQ(view.Header.ProgrammedBandwidth.Value, c.shown_programmed);
        EXPECT_EQ(view.Header.ProgrammedBandwidth.Unit, 6u);
        bag_free_indirections(&view, &qos_show_ea_policy_bag);
    }
}

// The PWHE entries of one test: entries of 0x500 with members pinned down in given slots.
class EdmPwhe : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(store.init_ok);
        ASSERT_EQ(qos_ea_pwhe_init(), QOS_EA_OK);
    }
    void TearDown() override { qos_ea_pwhe_db_destroy(); }
    pwhe_db_t *entry(uint32_t type, uint32_t dir,
                     std::initializer_list<std::pair<uint32_t, uint32_t>> pins)
    {
        pwhe_db_t *db = nullptr;
        EXPECT_EQ(qos_ea_pwhe_db_new(type, 0x500, dir, 1, &db), QOS_EA_OK);
        for (auto [slot, ifh] : pins) {
            db->pin_down_mbrs[slot] = static_cast<pin_down_mbr *>(calloc(1, sizeof(pin_down_mbr)));
            db->pin_down_mbrs[slot]->pindown_mbr_ifh = ifh;
        }
        return db;
    }
    store_scope store;
};

// The pin-down list names every occupied slot in slot order; an interface without an entry in
// the direction asked is refused as a missing record.
TEST_F(EdmPwhe, PinDownMembersInSlotOrder)
{
    entry(8, 0, {{7, 0x720}, {2, 0x710}, {9, 0}});
    edm_reply reply, egress;
    key_list in{"i:0x500", "s:input"};
    int rc = qos_ea_edm_list_pwhemember_interface(&reply, &in.keys);
    key_list out{"i:0x500", "s:output"};
    int out_rc = qos_ea_edm_list_pwhemember_interface(&egress, &out.keys);
    ASSERT_EQ(rc, 0);
    std::vector<std::string> names;
    for (const edm_item &it : reply.items)
        names.push_back(it.name);
    EXPECT_EQ(names, (std::vector<std::string>{"0x710/", "0x720/"}));
    EXPECT_EQ((qos_rc)out_rc, QOS_EA_ERR_OPER_NO_RECORD);
    EXPECT_TRUE(egress.items.empty());
}

// A PWHE interface without a policy of its own is listed through its sub-interfaces: one item
// per sub-interface record over each pin-down member, from every sub-interface of the entry.
TEST_F(EdmPwhe, ListReachesEverySubInterfaceRecord)
{
    pwhe_db_t *db = entry(3, 1, {{4, 0x740}});
    std::vector<if_qos *> made;
    for (uint32_t sub : {0x510u, 0x520u, 0x530u}) {
        auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        r->ifh = sub;
        r->ul_ifh = 0x740;
        r->dir = 1;
        r->pwhe_ifh = sub;
        ASSERT_EQ(qos_util_insert_if_qos(r), 0u);
        bitlist *bits = nullptr;
        ASSERT_EQ(qos_ea_insert_pwhe_ifqos_hash(sub, db, r, &bits), QOS_EA_OK);
        made.push_back(r);
    }
    edm_keys none{};
    edm_reply reply;
    int rc = qos_ea_edm_list_pwhe_interface(&reply, &none);
    for (if_qos *r : made) {
        qos_util_remove_if_qos(r);
        free(r);
    }
    ASSERT_EQ(rc, 0);
    std::multiset<std::string> names;
    for (const edm_item &it : reply.items)
        names.insert(it.name);
    EXPECT_EQ(names, (std::multiset<std::string>{"0x510/", "0x520/", "0x530/"}));
}

// The inconsistency detail: one item per interface with warnings, named by the interface manager
// (a member record by its member, with the owner's handle beside it), filtered by the mask;
// shared-instance users and clean records are left out; the count comes last.
class EdmIncDetail : public e2e::RuntimeDirTest
{
};

TEST_F(EdmIncDetail, WarningsByInterfaceNameAndMask)
{
    plat::doc_save("card", {{"interfaces",
                             {{{"ifh", "0x100"}, {"name", "Port0"}},
                              {{"ifh", "0x300"}, {"name", "Member3"}}}}});
    store_scope store;
    ASSERT_TRUE(store.init_ok);
    struct rec_case {
        uint32_t ifh, ul_ifh, bndl, flags;
        uint8_t instance_type;
    };
    std::vector<if_qos *> made;
    for (rec_case c : {rec_case{0x100, 0, 0, 0x3, 0}, rec_case{0x100, 0x110, 0, 0x1, 1},
                       rec_case{0x200, 0x300, 1, 0x4, 0}, rec_case{0x400, 0, 0, 0, 0}}) {
        auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        r->ifh = c.ifh;
        r->ul_ifh = c.ul_ifh;
        r->bndl = c.bndl;
        r->dir = 1;
        r->show_err_flag = c.flags;
        r->show_err_rc = 7;
        r->instance_type = c.instance_type;
        strcpy(r->policy_name, "pm-warn");
        ASSERT_EQ(qos_util_insert_if_qos(r), 0u);
        made.push_back(r);
    }
    edm_reply all, masked;
    key_list every{"i:0"}, bit2{"i:4"};
    int rc_all = qos_ea_edm_get_inc_detail_info(&all, &every.keys);
    int rc_masked = qos_ea_edm_get_inc_detail_info(&masked, &bit2.keys);
    for (if_qos *r : made) {
        qos_util_remove_if_qos(r);
        free(r);
    }
    ASSERT_EQ(rc_all, 0);
    ASSERT_EQ(all.items.size(), 3u);
    auto be = [](const edm_item &it, size_t off) {
        uint32_t v;
        memcpy(&v, it.bytes.data() + off, 4);
        return be32toh(v);
    };
    const edm_item &port = all.items[0], &member = all.items[1];
    ASSERT_EQ(port.bytes.size(), 180u);
    EXPECT_STREQ((const char *)port.bytes.data(), "Port0");
    EXPECT_EQ(be(port, 64), 1u);
    EXPECT_EQ(be(port, 68), 3u);
    EXPECT_EQ(be(port, 72), 7u);
    EXPECT_STREQ((const char *)port.bytes.data() + 76, "pm-warn");
    EXPECT_STREQ((const char *)port.bytes.data() + 141, " ");
    EXPECT_EQ(be(port, 176), 0u);
    EXPECT_STREQ((const char *)member.bytes.data(), "Member3");
    EXPECT_EQ(be(member, 176), 0x200u);
    EXPECT_EQ(all.items[2].name, "intf_count");
    EXPECT_EQ(be(all.items[2], 0), 2u);
    ASSERT_EQ(rc_masked, 0);
    ASSERT_EQ(masked.items.size(), 2u);
    EXPECT_STREQ((const char *)masked.items[0].bytes.data(), "Member3");
}

// The queue summary over every interface comes in pages of 50 that resume after the last
// interface shown; the policy summary takes only the interfaces of the policy named.
// The summaries bind to the interface manager, which lives in the runtime directory.
class EdmSummary : public e2e::RuntimeDirTest
{
};

TEST_F(EdmSummary, PagesOfFiftyAndThePolicyFilter)
{
    store_scope store;
    ASSERT_TRUE(store.init_ok);
    std::vector<if_qos *> made;
    for (uint32_t i = 0; i < 70; i++) {
        auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        r->ifh = 0x1000 + i;
        r->dir = i < 60 ? 1 : 0; // ten ingress records are not shown
        strcpy(r->policy_name, i % 2 ? "odd" : "even");
        ASSERT_EQ(qos_util_insert_if_qos(r), 0u);
        made.push_back(r);
    }
    auto count_of = [](const edm_reply &reply) {
        uint32_t n = 0;
        if (!reply.items.empty() && reply.items.back().name == "intf_count")
            memcpy(&n, reply.items.back().bytes.data(), 4);
        return be32toh(n);
    };
    auto records = [](const edm_reply &reply) {
        std::vector<uint32_t> ifhs;
        for (const edm_item &it : reply.items) {
            if (it.name == "if_qos") {
                uint32_t v;
                memcpy(&v, it.bytes.data() + offsetof(if_qos, ifh), 4);
                ifhs.push_back(be32toh(v));
            }
        }
        return ifhs;
    };
    key_list first{"i:0", "i:0", "i:0", "i:1", "i:1", "i:0", "s:none"};
    edm_reply page1;
    ASSERT_EQ(qos_ea_edm_get_summary_queue_info(&page1, &first.keys), 0);
    EXPECT_TRUE(page1.more);
    EXPECT_EQ(count_of(page1), 50u);
    ASSERT_EQ(records(page1).size(), 50u);
    EXPECT_EQ(records(page1).back(), 0x1031u);
    key_list next{"i:0x1031", "i:0", "i:0", "i:1", "i:1", "i:0", "s:none"};
    edm_reply page2;
    ASSERT_EQ(qos_ea_edm_get_summary_queue_info(&page2, &next.keys), 0);
    EXPECT_FALSE(page2.more);
    EXPECT_EQ(count_of(page2), 10u);
    ASSERT_EQ(records(page2).size(), 10u);
    EXPECT_EQ(records(page2).front(), 0x1032u);

    key_list odd{"i:0", "i:0", "i:0", "i:1", "i:1", "s:odd", "i:0", "s:none"};
    edm_reply policy;
    ASSERT_EQ(qos_ea_edm_get_policy_info(&policy, &odd.keys), 0);
    EXPECT_FALSE(policy.more);
    EXPECT_EQ(count_of(policy), 30u);
    EXPECT_EQ(records(policy).size(), 30u);
    for (if_qos *r : made) {
        qos_util_remove_if_qos(r);
        free(r);
    }
}

// A page that ended on a satellite member's record (keyed under a base link the keys do not
// carry) resumes after it rather than ending the listing.
TEST_F(EdmSummary, APageEndingOnASatelliteMemberResumesAfterIt)
{
    store_scope store;
    ASSERT_TRUE(store.init_ok);
    constexpr uint32_t SAT = 0x4000, BASE1 = 0x100, BASE2 = 0x140;
    auto *bases = static_cast<sat_base_info *>(calloc(1, sizeof(sat_base_info)));
    bases->ul_ifh = SAT;
    bases->dir = 1;
    bases->base_ifh[0] = BASE1;
    bases->base_ifh[1] = BASE2;
    bases->base_count = 2;
    ASSERT_EQ(qos_util_insert_sat_base_info(bases), 0u);
    std::vector<if_qos *> made;
    for (auto [ifh, ul, base] :
         {std::tuple{0x3000u, SAT, BASE1}, {0x3000u, SAT, BASE2}, {0x3001u, 0u, 0u}}) {
        auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        r->ifh = ifh;
        r->ul_ifh = ul;
        r->base_ifh = base;
        r->dir = 1;
        ASSERT_EQ(qos_util_insert_if_qos(r), 0u);
        made.push_back(r);
    }
    key_list next{"i:0x4000", "i:0x3000", "i:0", "i:1", "i:1", "i:0", "s:none"};
    edm_reply page;
    ASSERT_EQ(qos_ea_edm_get_summary_queue_info(&page, &next.keys), 0);
    std::vector<std::pair<uint32_t, uint32_t>> shown; // (ifh, base)
    for (const edm_item &it : page.items) {
        if (it.name != "if_qos")
            continue;
        uint32_t ifh, base;
        memcpy(&ifh, it.bytes.data() + offsetof(if_qos, ifh), 4);
        memcpy(&base, it.bytes.data() + offsetof(if_qos, base_ifh), 4);
        shown.emplace_back(be32toh(ifh), be32toh(base));
    }
    EXPECT_EQ(shown, (std::vector<std::pair<uint32_t, uint32_t>>{{0x3000, BASE2}, {0x3001, 0}}));
    for (if_qos *r : made) {
        qos_util_remove_if_qos(r);
        free(r);
    }
    (void)qos_util_remove_sat_base_info(bases);
    free(bases);
}

// The flow-QoS summary counts the network processors as the traffic manager does, doubled on
// the card types the description lists; a card with more than the summary has room for reports
// its first eight, and the record stays 156 bytes.
TEST_F(EdmParams, FlowQosSummaryCountsTheProcessorsOfTheCardType)
{
    struct {
        int nps;
        int card_type;
        uint32_t reported;
    } cases[] = {
        {3, 0x3e0, 3},  // a card type that is not listed
        {3, 0x3f0, 6},  // listed: twice the card's processors
        {10, 0x3e0, 8}, // more than the record holds
        {5, 0x3f0, 8},  // more than it holds once doubled
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.nps << " NPs, card type " << c.card_type);
        plat::doc_save("card", {{"nps", c.nps},
                                {"node",
                                 {{"card_type", c.card_type},
                                  {"np_count_doubled_card_types", {0x3f0, 0x3f1, 0x3f2, 0x3f3}}}}});
        qos_engine_set_type(2);
        plat::srv_set_up("prm", true);
        rvp_prm_srh_t *saved = prm_srh_hdl;
        prm_srh_hdl =
            reinterpret_cast<rvp_prm_srh_t *>(&saved); // any handle: the model keys nothing on it
        uint32_t saved_max = max_police_count;
        max_police_count = 4096;
        edm_keys none{};
        edm_reply reply;
        int rc = qos_ea_edm_datalist_flow_qos_info(&reply, &none);
        max_police_count = saved_max;
        prm_srh_hdl = saved;
        plat::srv_set_up("prm", false);
        qos_engine_clear_type();
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(reply.items.size(), 1u);
        ASSERT_EQ(reply.items[0].bytes.size(), 156u);
        auto word = [&](size_t i) {
            uint32_t w;
            memcpy(&w, reply.items[0].bytes.data() + 4 * i, 4);
            return be32toh(w);
        };
        EXPECT_EQ(word(0), 1u); // supported
        EXPECT_EQ(word(30), c.reported);
        // Every processor reported has its maximum entries; none beyond.
        for (uint32_t j = 0; j < 8; j++)
            EXPECT_EQ(word(1 + j) != 0, j < c.reported) << "processor " << j;
    }
}

// The summaries, the operator's shared-instance view and the inconsistency detail bind the
// interface manager for its names: a binding that fails answers its code and no data.
TEST_F(EdmSummary, AFailedBindingToTheInterfaceManagerAnswersNothing)
{
    store_scope store;
    ASSERT_TRUE(store.init_ok);
    ASSERT_EQ(qos_ea_instance_manager_init(), 0u);
    key_list summary{"i:0", "i:0", "i:0", "i:1", "i:1", "i:0", "s:none"};
    key_list spi{"s:inst-a", "i:1"};
    key_list inc{"i:0"};
    const std::pair<edm_handler_fn, const key_list *> cases[] = {
        {qos_ea_edm_get_summary_queue_info, &summary},
        {qos_ea_edm_get_summary_police_info, &summary},
        {qos_ea_edm_get_summary_spi_info, &spi},
        {qos_ea_edm_get_show_qos_spi_info, &spi},
        {qos_ea_edm_get_inc_detail_info, &inc},
    };
    for (auto [fn, keys] : cases) {
        plat::fault_set("imc_control_server_bind", plat::fault_mode::once);
        edm_reply reply;
        EXPECT_EQ(fn(&reply, &keys->keys), IMC_ERR_FAULT);
        EXPECT_TRUE(reply.items.empty());
        EXPECT_EQ(imc_conn, nullptr);
        plat::fault_clear_all();
        // Bound, the same request answers.
        edm_reply bound;
        EXPECT_EQ(fn(&bound, &keys->keys), 0);
        EXPECT_EQ(imc_conn, nullptr);
    }
    qos_ea_instance_manager_destroy();
}

// ---- Summary counters -------------------------------------------------------------------------

// The police summary reads each class's policer counters and lowers each by the class's clear
// backup; a two-colour policer reports its third counter as exceeded, a match-only class its
// match counter alone.
class EdmSummaryCounters : public e2e::RuntimeDirTest
{
};

TEST_F(EdmSummaryCounters, PoliceCountersSinceTheLastClear)
{
    store_scope store;
    ASSERT_TRUE(store.init_ok);
    prm_stats_reset_all();
    struct class_case {
        const char *what;
        uint16_t node_flags, police_flags;
        bool backup;
        uint64_t conform, exceed, violate;
        uint8_t flags;
    };
    // Counters at stats id 100 * (i + 1): 1000 + i, 2000 + i, 3000 + i; backups 10, 20, 30.
    const class_case cases[] = {
        {"three colours", 0, 0xc, true, 1000 - 10, 2000 - 20, 3000 - 30, 0},
        {"two colours", 0, 0x4, true, 1001 - 10, 3001 - 30, 0, 0},
        {"colour bit 4", 0, 0x10, false, 1002 - 7, 2002, 3002, 0},
        {"match only", 0x1, 0, false, 1003 - 7, 0, 0, 0x2},
        {"no policer", 0, 0, false, 0, 0, 0, 0x2},
    };
    auto *rec = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
    queue_init(&rec->class_list, QOS_MAX_CLASSES);
    rec->ifh = 0x100;
    rec->dir = 1;
    std::vector<uint64_t *> arrays;
    uint16_t i = 0;
    for (const class_case &c : cases) {
        class_info *ci = qos_util_alloc_class_info(false);
        ASSERT_NE(ci, nullptr);
        queue_init(&ci->child, QOS_MAX_CLASSES);
        ci->walk_idx = i;
        ci->node_flags = c.node_flags;
        ci->police_flags = c.police_flags;
        ci->stats_id = 100u * (i + 1);
        ci->bkup_clear_counter =
            static_cast<qos_ea_bkup_clear_counter *>(calloc(1, sizeof(qos_ea_bkup_clear_counter)));
        ci->bkup_clear_counter->gen_match_pkts = 7;
        if (c.backup) {
            ci->bkup_clear_counter->bkup_plc_stats =
                static_cast<uint64_t *>(calloc(6, sizeof(uint64_t)));
            uint64_t *b = ci->bkup_clear_counter->bkup_plc_stats;
            b[0] = 10, b[2] = 20, b[4] = 30;
        }
        for (uint32_t k = 0; k < 3; k++)
            prm_stats_set(0, ci->stats_id + k, 1000 * (k + 1) + i, 0);
        ASSERT_EQ(queue_enqueue(&rec->class_list, ci), 1);
        i++;
    }
    rec->num_classes = i;
    ASSERT_EQ(qos_util_insert_if_qos(rec), 0u);
    // The idle times come from the statistics library: none here.
    auto saved = qos_ea_statsid_send;
    qos_ea_statsid_send = [](const void *, void *) -> uint32_t { return 0; };
    key_list k{"i:0x100", "i:0", "i:0", "i:1", "i:0", "i:0", "s:none"};
    edm_reply reply;
    int rc = qos_ea_edm_get_summary_police_info(&reply, &k.keys);
    qos_ea_statsid_send = saved;
    qos_util_remove_if_qos(rec);
    EXPECT_EQ(qos_util_free_policy(&rec->class_list), 0u);
    free(rec);
    prm_stats_reset_all();
    ASSERT_EQ(rc, 0);
    std::vector<const edm_item *> items;
    for (const edm_item &it : reply.items)
        if (it.name == "police_stats")
            items.push_back(&it);
    ASSERT_EQ(items.size(), std::size(cases));
    auto be64 = [](const edm_item *it, size_t off) {
        uint64_t v;
        memcpy(&v, it->bytes.data() + off, 8);
        return be64toh(v);
    };
    for (size_t n = 0; n < items.size(); n++) {
        SCOPED_TRACE(cases[n].what);
        ASSERT_EQ(items[n]->bytes.size(), 32u);
        EXPECT_EQ(be64(items[n], 0), cases[n].conform);
        EXPECT_EQ(be64(items[n], 8), cases[n].exceed);
        EXPECT_EQ(be64(items[n], 16), cases[n].violate);
        EXPECT_EQ(items[n]->bytes[24], cases[n].flags);
    }
    EXPECT_EQ(reply.items.back().name, "intf_count");
}

// Records whose counters cannot be read leave their first items in the page all the same: each
// counts against the page, so that a card of such records still comes in pages of 50 (before,
// the failed records were not counted and one page carried all of them), and the next page
// resumes after the last record the page visited.
TEST_F(EdmSummaryCounters, RecordsThatFailCountAgainstThePage)
{
    store_scope store;
    ASSERT_TRUE(store.init_ok);
    prm_stats_reset_all();
    constexpr uint32_t RECORDS = 70;
    std::vector<if_qos *> made;
    for (uint32_t i = 0; i < RECORDS; i++) {
        auto *rec = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        queue_init(&rec->class_list, QOS_MAX_CLASSES);
        rec->ifh = 0x1000 + i;
        rec->dir = 1;
        class_info *ci = qos_util_alloc_class_info(false);
        ASSERT_NE(ci, nullptr);
        queue_init(&ci->child, QOS_MAX_CLASSES);
        ci->police_flags = 0xc; // a policer: its counters are read
        ci->stats_id = 100;
        ASSERT_EQ(queue_enqueue(&rec->class_list, ci), 1);
        rec->num_classes = 1;
        ASSERT_EQ(qos_util_insert_if_qos(rec), 0u);
        made.push_back(rec);
    }
    auto saved = qos_ea_statsid_send;
    qos_ea_statsid_send = [](const void *, void *) -> uint32_t { return 0; };
    plat::fault_set("rvp_prm_stats_cl_read", plat::fault_mode::always);
    auto page = [](const char *after) {
        key_list k{after, "i:0", "i:0", "i:1", "i:1", "i:0", "s:none"};
        edm_reply reply;
        EXPECT_EQ(qos_ea_edm_get_summary_police_info(&reply, &k.keys), 0);
        return reply;
    };
    auto shown = [](const edm_reply &reply) {
        std::vector<uint32_t> ifhs;
        for (const edm_item &it : reply.items)
            if (it.name == "if_qos") {
                uint32_t v;
                memcpy(&v, it.bytes.data() + offsetof(if_qos, ifh), 4);
                ifhs.push_back(be32toh(v));
            }
        return ifhs;
    };
    edm_reply first = page("i:0");
    edm_reply second = page("i:0x1031");
    plat::fault_clear_all();
    qos_ea_statsid_send = saved;
    for (if_qos *rec : made) {
        qos_util_remove_if_qos(rec);
        EXPECT_EQ(qos_util_free_policy(&rec->class_list), 0u);
        free(rec);
    }
    EXPECT_TRUE(first.more);
    ASSERT_EQ(shown(first).size(), 50u);
    EXPECT_EQ(shown(first).back(), 0x1031u);
    EXPECT_FALSE(second.more);
    ASSERT_EQ(shown(second).size(), RECORDS - 50);
    EXPECT_EQ(shown(second).front(), 0x1032u);
    // No record was shown whole: the count says so, and no counter item was added.
    for (const edm_reply *r : {&first, &second}) {
        ASSERT_EQ(r->items.back().name, "intf_count");
        uint32_t count;
        memcpy(&count, r->items.back().bytes.data(), 4);
        EXPECT_EQ(be32toh(count), 0u);
        for (const edm_item &it : r->items)
            EXPECT_NE(it.name, "police_stats");
    }
}

// The pairings of classification and queuing policies, one 140-byte item each with its count in
// network byte order; no pairing answers an empty datalist.
TEST(EdmNodeViews, DualPolicyMappingItems)
{
    store_scope store;
    ASSERT_TRUE(store.init_ok);
    edm_keys none{};
    if (!seq1_seq2_mapping_db) {
        ASSERT_EQ(seq1_seq2_mapping_db_create(), QOS_EA_OK);
    }
    edm_reply empty;
    ASSERT_EQ(qos_ea_edm_get_dual_policy_mapping(&empty, &none), 0);
    EXPECT_TRUE(empty.items.empty());
    ASSERT_EQ(qos_ea_insert_update_seq1_seq2_mapping_entry("class-a", "queue-a"), QOS_EA_OK);
    ASSERT_EQ(qos_ea_insert_update_seq1_seq2_mapping_entry("class-a", "queue-a"), QOS_EA_OK);
    edm_reply reply;
    int rc = qos_ea_edm_get_dual_policy_mapping(&reply, &none);
    for (int n = 0; n < 2; n++)
        EXPECT_EQ(qos_ea_remove_update_seq1_seq2_mapping_entry("class-a", "queue-a"), QOS_EA_OK);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(reply.items.size(), 1u);
    const edm_item &it = reply.items[0];
    EXPECT_EQ(it.name, "dual-policy-mapping");
    ASSERT_EQ(it.bytes.size(), 140u);
    EXPECT_STREQ((const char *)it.bytes.data(), "class-a");
    EXPECT_STREQ((const char *)it.bytes.data() + 68, "queue-a");
    EXPECT_EQ(std::vector<uint8_t>(it.bytes.begin() + 136, it.bytes.end()),
              (std::vector<uint8_t>{0, 0, 0, 2}));
}

// ---- Connection -------------------------------------------------------------------------------

class EdmConnection : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        plat::sysdb_reset();
        plat::sysdb_edm_reset();
        qos_ea_edm_conn_handle = nullptr;
        qos_ea_edm_lib_present = false;
    }
};

TEST_F(EdmConnection, ConnectRegistersTheCallbacksAndKeepsNoFunctionSet)
{
    int live = plat::sysdb_edm_fns_live();
    ASSERT_GT(qos_ea_edm_open(nullptr), 0);
    // A cause other than "opened" does nothing.
    qos_ea_edm_conn_handler(nullptr, EVENT_CONN_CLOSED, nullptr);
    edm_reply reply;
    EXPECT_EQ(edm_read(EDM_OP_GET, "/oper/qosea/ha/state", &reply), 2);
    // Two connects, then one whose registration fails and one whose bag registration fails.
    qos_ea_edm_conn_handler(nullptr, EVENT_CONN_OPENED, nullptr);
    qos_ea_edm_conn_handler(nullptr, EVENT_CONN_OPENED, nullptr);
    plat::fault_set("sysdb_register_edm2", plat::fault_mode::once);
    qos_ea_edm_conn_handler(nullptr, EVENT_CONN_OPENED, nullptr);
    plat::fault_set("bag_register", plat::fault_mode::once);
    qos_ea_edm_conn_handler(nullptr, EVENT_CONN_OPENED, nullptr);
    EXPECT_EQ(plat::sysdb_edm_fns_live(), live);
    // A request now reaches the handler through the registered callbacks.
    EXPECT_EQ(edm_read(EDM_OP_GET, "/oper/qosea/interfaces/*/input/details", &reply),
              (int)SYSDB_ERR_INVALID);
}

TEST_F(EdmConnection, OpenFailsWithoutTheLibraryAndUnbindsWhenTheChannelIsMissing)
{
    plat::fault_set("sysdb_library_absent", plat::fault_mode::always);
    plat::fault_set("sysdb_bind", plat::fault_mode::once, 100);
    EXPECT_EQ(qos_ea_edm_open(nullptr), -1);
    EXPECT_EQ(qos_ea_edm_open(nullptr), -1);
    // The bind was never asked: all its calls are still to come.
    uint32_t skip = 0;
    ASSERT_TRUE(plat::fault_pending("sysdb_bind", &skip));
    EXPECT_EQ(skip, 99u);
    plat::fault_clear_all();
    plat::fault_set("sysdb_conn_to_coid", plat::fault_mode::once);
    EXPECT_EQ(qos_ea_edm_open(nullptr), -1);
    EXPECT_EQ(qos_ea_edm_conn_handle, nullptr);
    EXPECT_GT(qos_ea_edm_open(nullptr), 0);
}

} // namespace
