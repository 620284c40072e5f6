// The policy walker: pre-order with level calls, the level stack, stopping at the first
// non-zero answer, and every accessor over the configured example policies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/qos_client/plwkr.h"
#include "platform/qos_client/qos_client.h"
#include "tests/platform/policy_fixture.h"

namespace
{
namespace plwkr_test_local
{

using policy_test::PolicyTest;

// Records every callback as text; answers `stop_rc` at the event numbered `stop_at` (from 0).
struct recorder {
    std::vector<std::string> events;
    // Event numbers start at 0, so -1 matches none of them and a default recorder lets the walk
    // run to its end.
    int stop_at = -1;
    uint32_t stop_rc = 0;

    // The event is stored before its number is compared, so the event that stops the walk is
    // itself in the list. With stop_at 2, three events are recorded and the third call returns
    // stop_rc.
    uint32_t note(const std::string &e)
    {
        events.push_back(e);
        return int(events.size()) - 1 == stop_at ? stop_rc : 0;
    }
};

// "<c><n> ", built by appending: GCC 12 warns falsely on "S" + std::string.
std::string tag(char c, uint32_t n)
{
    std::string s(1, c);
    s += std::to_string(n);
    s += ' ';
    return s;
}

// The depth is both the printed number and the index of the stack entry being opened. Only the
// policy handle is read, because no class of the new level has been visited yet.
uint32_t on_start(const walk_stack_entry *stack, uint32_t depth, void *ctx)
{
    return static_cast<recorder *>(ctx)->note(tag('S', depth) +
                                              plwkr_pmap_get_name(stack[depth].pmap_hd));
}

// The entries below depth still hold the enclosing classes, so their names joined with "/" give
// the path. For class 3 at depth 2 the entries are voice, x and y, which prints "C3 voice/x/y".
// The printed number is the class id, not the depth.
uint32_t on_class(const walk_stack_entry *stack, uint32_t depth, void *ctx)
{
    const walk_stack_entry &e = stack[depth];
    std::string path;
    for (uint32_t d = 0; d < depth; ++d)
        path += std::string(plwkr_cmap_get_name(stack[d].cmap, 0)) + "/";
    return static_cast<recorder *>(ctx)->note(tag('C', e.class_id) + path +
                                              plwkr_cmap_get_name(e.cmap, e.flags));
}

uint32_t on_end(const walk_stack_entry *stack, uint32_t depth, void *ctx)
{
    return static_cast<recorder *>(ctx)->note(tag('E', depth) +
                                              plwkr_pmap_get_name(stack[depth].pmap_hd));
}

// Class ids count from 1 in visiting order over the whole hierarchy, not per level. A child level
// opens right after the class that holds it and closes before that class's next sibling. "leaf" is
// used twice, so its classes appear once as 3 and 4 and again as 7 and 8.
const std::vector<std::string> three_level_walk = {
    "S0 top",
    "C1 voice",
    "S1 mid",
    "C2 voice/x",
    "S2 leaf",
    "C3 voice/x/y",
    "C4 voice/x/class-default",
    "E2 leaf",
    "C5 voice/class-default",
    "E1 mid",
    "C6 class-default",
    "S1 leaf",
    "C7 class-default/y",
    "C8 class-default/class-default",
    "E1 leaf",
    "E0 top",
};

TEST_F(PolicyTest, WalkVisitsClassesInPreOrderWithLevelCalls)
{
    recorder r;
    // The 0x2 does not affect the order: the walks with flags 0 in the next test are compared with
    // the same list.
    EXPECT_EQ(plwkr_policy_map_do_for_all_classes2(handle("top"), on_start, on_class, on_end,
                                                   nullptr, &r, 0x2),
              0u);
    EXPECT_EQ(r.events, three_level_walk);
}

TEST_F(PolicyTest, FirstNonZeroAnswerStopsTheWalkAndIsReturned)
{
    // Stopping at each kind of call: a start-level, a class, an end-level, the last call.
    for (int stop_at : {0, 2, 3, 7, 12, 15}) {
        // In three_level_walk these numbers are "S0 top", "S1 mid", "C2 voice/x", "E2 leaf", "C7
        // class-default/y" and "E0 top". A change to that list moves them, so the numbers must be
        // chosen again with it.
        SCOPED_TRACE(stop_at);
        recorder r;
        r.stop_at = stop_at;
        r.stop_rc = 0x4fe10400;
        EXPECT_EQ(plwkr_policy_map_do_for_all_classes2(handle("top"), on_start, on_class, on_end,
                                                       nullptr, &r, 0),
                  0x4fe10400u);
        // The expected events are the first stop_at + 1 of the full walk. Stopping at 3 leaves S0,
        // C1, S1 and C2, with no end calls for the levels still open.
        EXPECT_EQ(r.events, std::vector<std::string>(three_level_walk.begin(),
                                                     three_level_walk.begin() + stop_at + 1));
    }
}

TEST_F(PolicyTest, LevelOnlyWalkAndMissingCallbacks)
{
    recorder r;
    // Classes 2 to 5 lie below "voice" and are not visited, yet the second class still has id 6:
    // ids belong to the policy and do not depend on which classes a walk reaches. Start and end
    // callbacks may be null.
    EXPECT_EQ(plwkr_policy_map_do_for_all_classes2(handle("top"), nullptr, on_class, nullptr,
                                                   nullptr, &r, PLWKR_FLAG_LEVEL_ONLY),
              0u);
    EXPECT_EQ(r.events, (std::vector<std::string>{"C1 voice", "C6 class-default"}));
    EXPECT_EQ(
        plwkr_policy_map_do_for_all_classes2(nullptr, nullptr, on_class, nullptr, nullptr, &r, 0),
        22u);
    // A pointer to something other than a policy must be refused with the same 22 as a null
    // handle.
    int not_a_policy = 7;
    EXPECT_EQ(plwkr_policy_map_do_for_all_classes2(&not_a_policy, nullptr, on_class, nullptr,
                                                   nullptr, &r, 0),
              22u);
}

// A walk from a child level's handle (taken from the stack) keeps the class ids of the policy.
uint32_t grab_child(const walk_stack_entry *stack, uint32_t depth, void *ctx)
{
    // Only the first child found is kept, because the slot is written while it is still null. In
    // "top" that is the child of "voice"; the later child of class-default does not replace it.
    // The answer is 0, so the walk carries on to its end.
    if (depth == 0 && stack[0].child_pmap_hd && !*static_cast<const void **>(ctx))
        *static_cast<const void **>(ctx) = stack[0].child_pmap_hd;
    return 0;
}

TEST_F(PolicyTest, StackEntriesNameTheLevelTheChildAndTheFlags)
{
    // The arrays are indexed by class id. "top" has ids 1 to 8, so nine slots are needed and slot
    // 0 stays unused. A larger example policy would need larger arrays.
    struct seen {
        uint32_t flags[9] = {};
        const void *child[9] = {};
        const void *level[9] = {};
    } s;
    auto cb = [](const walk_stack_entry *stack, uint32_t depth, void *ctx) -> uint32_t {
        auto *sv = static_cast<seen *>(ctx);
        const walk_stack_entry &e = stack[depth];
        sv->flags[e.class_id] = e.flags;
        sv->child[e.class_id] = e.child_pmap_hd;
        sv->level[e.class_id] = e.pmap_hd;
        // Answering 1 for an entry without actions or class map stops the walk, so the assertion
        // on the result 0 also proves that each visited entry carries both.
        return e.actions && e.cmap ? 0 : 1;
    };
    ASSERT_EQ(
        plwkr_policy_map_do_for_all_classes2(handle("top"), nullptr, cb, nullptr, nullptr, &s, 0x2),
        0u);
    // The caller's flags are copied into the entries and the walker adds its own bit. "voice" has
    // a child and gets both; class 3, in the leaf, has just the 0x2.
    EXPECT_EQ(s.flags[1], 0x2u | PLWKR_ENTRY_HAS_CHILD);
    EXPECT_EQ(s.flags[3], 0x2u);
    EXPECT_EQ(s.level[1], handle("top"));
    EXPECT_STREQ(plwkr_pmap_get_name(s.child[1]), "mid");
    // The handle announced as the child of class 1 is the very one that class 2 then reports as
    // its level, so the two can be matched by pointer.
    EXPECT_EQ(s.level[2], s.child[1]);
    EXPECT_EQ(s.child[3], nullptr);
    // Two instances of "leaf": each its own level, with its own classes.
    EXPECT_NE(s.child[2], s.child[6]);

    // This must start as null, since grab_child stores a handle only into an empty slot.
    const void *child = nullptr;
    plwkr_policy_map_do_for_all_classes2(handle("top"), nullptr, grab_child, nullptr, nullptr,
                                         &child, 0);
    recorder r;
    EXPECT_EQ(plwkr_policy_map_do_for_all_classes2(child, nullptr, on_class, nullptr, nullptr, &r,
                                                   PLWKR_FLAG_LEVEL_ONLY),
              0u);
    // The ids 2 and 5 are those from the walk of "top", but the path is not: the stack now starts
    // at "mid", so class 2 prints as "x" and not as "voice/x".
    EXPECT_EQ(r.events, (std::vector<std::string>{"C2 x", "C5 class-default"}));
}

TEST_F(PolicyTest, PolicyMapCounts)
{
    // The counts are the policy's own classes, the number of levels, and the classes over all
    // levels. A child used twice counts twice: "top" has 2 of its own, 2 in "mid" and 2 in each of
    // two leaves, which makes 8. For "edge-parent" it is 1 + 4 = 5.
    struct row {
        const char *pmap;
        uint32_t l1, hierarchy, total;
    } rows[] = {
        {"edge-parent", 1, 2, 5},
        {"edge-child", 4, 1, 4},
        {"top", 2, 3, 8},
        {"leaf", 2, 1, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.pmap);
        const void *h = handle(r.pmap);
        EXPECT_STREQ(plwkr_pmap_get_name(h), r.pmap);
        EXPECT_STREQ(plwkr_pmap_get_name2(h, 1), r.pmap);
        EXPECT_EQ(plwkr_pmap_get_num_l1_classes2(h, 0), r.l1);
        EXPECT_EQ(plwkr_pmap_get_max_hierarchy2(h, 0), r.hierarchy);
        EXPECT_EQ(plwkr_pmap_get_total_num_classes2(h, 0), r.total);
        EXPECT_EQ(plwkr_pmap_is_attr_policy(h, 0), 0);
    }
    // A null handle gives a neutral answer, 0 or null, instead of being followed.
    EXPECT_EQ(plwkr_pmap_get_num_l1_classes2(nullptr, 0), 0u);
    EXPECT_EQ(plwkr_pmap_get_name(nullptr), nullptr);
}

TEST_F(PolicyTest, ClassesAndClassMaps)
{
    const void *h = qos_client_get_policy_data(handle("edge-child"));
    ASSERT_EQ(h, handle("edge-child"));
    std::vector<std::string> names;
    // The loop variable is null when the loop ends, so the final class is kept here for the checks
    // that follow.
    const plwkr_pclass *last = nullptr;
    // Passing null asks for the first class and passing a class asks for the one after it; null
    // comes back after the last.
    for (const plwkr_pclass *pc = plwkr_pmap_get_next_pclass_data_hd(h, nullptr, 0, 0); pc;
         pc = plwkr_pmap_get_next_pclass_data_hd(h, pc, 0, 0)) {
        names.push_back(plwkr_cmap_get_name(plwkr_pclass_get_cmap_data_hd(pc, 0), 0));
        last = pc;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"voice", "video", "business", "class-default"}));
    const plwkr_cmap *cd = plwkr_pclass_get_cmap_data_hd(last, 0);
    EXPECT_EQ(plwkr_cmap_is_class_default(cd, 0), 1);
    EXPECT_EQ(plwkr_pclass_is_implicit_default(last, 0), 0); // configured with actions
    EXPECT_EQ(plwkr_pclass_get_num_actions(last, 0), 2u);    // random-detect lines make one action
    uint32_t kind = 0;
    // Even class-default has a match to iterate over, of kind "any". The data and flags outputs
    // may be null when only the kind is wanted.
    plwkr_cmap_get_next_cmatch_data(cd, nullptr, 0, &kind, nullptr, nullptr);
    EXPECT_EQ(kind, PLWKR_MATCH_ANY);

    const plwkr_pclass *first = plwkr_pmap_get_next_pclass_data_hd(h, nullptr, 0, 0);
    // Two steps on from the first class, past "video", lead to the third one.
    const plwkr_pclass *business = plwkr_pmap_get_next_pclass_data_hd(
        h, plwkr_pmap_get_next_pclass_data_hd(h, first, 0, 0), 0, 0);
    const plwkr_cmap *cm = plwkr_pclass_get_cmap_data_hd(business, 0);
    EXPECT_EQ(plwkr_cmap_get_mode(cm, 0), 1u);
    EXPECT_EQ(plwkr_cmap_get_num_matches(cm, 0), 2u);
    EXPECT_EQ(plwkr_cmap_is_class_default(cm, 0), 0);

    // The leaf's class-default was not configured: implicit.
    const void *leaf = handle("leaf");
    // An unconfigured class-default is still a real entry of the policy, reached by the iterator
    // as the second class. That is why "leaf" counts two classes in PolicyMapCounts.
    const plwkr_pclass *leaf_cd = plwkr_pmap_get_next_pclass_data_hd(
        leaf, plwkr_pmap_get_next_pclass_data_hd(leaf, nullptr, 0, 0), 0, 0);
    EXPECT_EQ(plwkr_pclass_is_implicit_default(leaf_cd, 0), 1);
    EXPECT_EQ(plwkr_pclass_get_num_actions(leaf_cd, 0), 0u);
}

// Every match kind through the iterator, with its data.
TEST_F(PolicyTest, MatchDataByKind)
{
    plat::json cfg = policy_test::example_config();
    cfg["access_lists"]["es1"] = {{"type", "ethernet-services"}, {"entries", {"permit any"}}};
    cfg["class_maps"]["all"]["mode"] = "match-any";
    // The order of these lines fixes the indexes used below: entry 0 of kinds, flags and data is
    // the dscp line, entry 7 the ethertype line. Insert new kinds at the end or renumber the
    // checks.
    cfg["class_maps"]["all"]["match"] = {"ipv4 dscp 01-0x3 ef",
                                         "not precedence 5",
                                         "protocol 6 17",
                                         "dei 1",
                                         "source-address mac 00:11:22:aa:bb:cc",
                                         "access-group ethernet-services es1",
                                         "flow-key src-ip 5-tuple max-count 100 idle-timeout 30",
                                         "ethertype arp"};
    cfg["policy_maps"]["m"] = {{"classes", {{{"class", "all"}}}}};
    // The handle of "m" has to be looked up after this call, since it names a policy map written
    // into cfg just above.
    set_config(cfg);
    const plwkr_cmap *cm = plwkr_pclass_get_cmap_data_hd(
        plwkr_pmap_get_next_pclass_data_hd(handle("m"), nullptr, 0, 0), 0);

    std::vector<uint32_t> kinds, flags;
    std::vector<const void *> data;
    uint32_t k = 0, f = 0;
    const void *d = nullptr;
    // Each step overwrites k, d and f, so they are copied before moving on. The data pointers
    // themselves are read after the loop and must outlive the iteration.
    for (const plwkr_cmatch *m = plwkr_cmap_get_next_cmatch_data(cm, nullptr, 0, &k, &d, &f); m;
         m = plwkr_cmap_get_next_cmatch_data(cm, m, 0, &k, &d, &f)) {
        kinds.push_back(k);
        flags.push_back(f);
        data.push_back(d);
    }
    // This has to be an assertion that ends the test: the casts below are unchecked, and a wrong
    // kind or a short list would make them read the wrong type or past the end.
    ASSERT_EQ(kinds,
              (std::vector<uint32_t>{PLWKR_MATCH_IPV4_DSCP, PLWKR_MATCH_PREC, PLWKR_MATCH_PROTOCOL,
                                     PLWKR_MATCH_DEI, PLWKR_MATCH_SRC_MAC, PLWKR_MATCH_ES_ACL,
                                     PLWKR_MATCH_FLOW_KEY, PLWKR_MATCH_ETHERTYPE}));
    // Negation is a flag beside the kind, so "not precedence 5" keeps the precedence kind and its
    // value 5.
    EXPECT_EQ(flags[1], PLWKR_MATCH_FLAG_NOT);
    EXPECT_EQ(flags[0], 0u);
    auto *dscp = static_cast<const plwkr_match_u8_ranges *>(data[0]);
    // The line "01-0x3 ef" gives two ranges. Decimal and hex bounds may be mixed, so the first is
    // 1 to 3, and the name "ef" stands for DSCP 46.
    ASSERT_EQ(dscp->count, 2u);
    EXPECT_EQ(dscp->ranges[0].min, 1);
    EXPECT_EQ(dscp->ranges[0].max, 3);
    EXPECT_EQ(dscp->ranges[1].min, 46);
    auto *prec = static_cast<const plwkr_match_u8_values *>(data[1]);
    ASSERT_EQ(prec->count, 1u);
    EXPECT_EQ(prec->values[0], 5);
    auto *proto = static_cast<const plwkr_match_u16_ranges *>(data[2]);
    ASSERT_EQ(proto->count, 2u);
    EXPECT_EQ(proto->ranges[1].max, 17);
    EXPECT_EQ(*static_cast<const uint32_t *>(data[3]), 1u);
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    EXPECT_EQ(std::memcmp(data[4], mac, 6), 0);
    EXPECT_STREQ(static_cast<const char *>(data[5]), "es1");
    auto *fk = static_cast<const plwkr_match_flow_key *>(data[6]);
    EXPECT_EQ(fk->num_keys, 2);
    EXPECT_EQ(fk->mask_mode, 3); // src-ip 1 | 5-tuple 3
    EXPECT_EQ(fk->max_count, 100);
    EXPECT_EQ(fk->idle_timeout, 30);
    auto *eth = static_cast<const plwkr_match_ethertype *>(data[7]);
    ASSERT_EQ(eth->count, 1u);
    // The name "arp" is resolved to its EtherType number, 0x0806.
    EXPECT_EQ(eth->entries[0].value, 0x0806);
    // After the last match the iterator ends and clears its out-words.
    const plwkr_cmatch *m = nullptr;
    // Starting from null, step i lands on match i + 1, so eight steps end on the last of the
    // eight. All three outputs may be null.
    for (int i = 0; i < 8; ++i)
        m = plwkr_cmap_get_next_cmatch_data(cm, m, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(plwkr_cmap_get_next_cmatch_data(cm, m, 0, &k, &d, &f), nullptr);
    EXPECT_EQ(k, 0u);
    EXPECT_EQ(d, nullptr);
}

// Collects a class's actions by kind.
struct actions_of {
    // The three lists run in parallel: index i in each describes the same action.
    std::vector<uint32_t> kinds;
    std::vector<const void *> data;
    std::vector<uint32_t> flags;
};

// The class is found by stepping class_index times from the first one, so 0 is the first class.
// The index must be below the number of classes in that policy, because the steps are not checked
// for null here.
actions_of actions(const void *pmap, uint32_t class_index)
{
    const plwkr_pclass *pc = plwkr_pmap_get_next_pclass_data_hd(pmap, nullptr, 0, 0);
    for (uint32_t i = 0; i < class_index; ++i)
        pc = plwkr_pmap_get_next_pclass_data_hd(pmap, pc, 0, 0);
    actions_of out;
    uint32_t k = 0, f = 0;
    const void *d = nullptr;
    for (const plwkr_paction *a = plwkr_pclass_get_next_paction_data(pc, nullptr, 0, &k, &d, &f); a;
         a = plwkr_pclass_get_next_paction_data(pc, a, 0, &k, &d, &f)) {
        out.kinds.push_back(k);
        out.data.push_back(d);
        out.flags.push_back(f);
    }
    return out;
}

// Resolves a configured value with a zeroed stack of depth 1, which is enough for the constants in
// these policies. A failure marks the calling test as failed but does not end it.
rate_param param_of(const plwkr_param &p)
{
    walk_stack_entry stack[PLWKR_MAX_DEPTH] = {};
    rate_param out{};
    EXPECT_EQ(plwkr_get_var_uint32_param_val(stack, 1, &p, &out), 0);
    return out;
}

TEST_F(PolicyTest, ActionDataOfTheWorkedExample)
{
    const void *child = handle("edge-child");
    walk_stack_entry stack[PLWKR_MAX_DEPTH] = {};

    actions_of voice = actions(child, 0);
    // The kinds are asserted before the data is cast, since a cast from a void pointer checks
    // nothing.
    ASSERT_EQ(voice.kinds, (std::vector<uint32_t>{PLWKR_ACTION_PRIORITY, PLWKR_ACTION_POLICE}));
    auto *prio = static_cast<const plwkr_priority_data *>(voice.data[0]);
    EXPECT_EQ(plwkr_get_var_uint32_val(prio->level, stack, 1), 1u);
    auto *vp = static_cast<const plwkr_police_data *>(voice.data[1]);
    EXPECT_EQ(param_of(vp->cir).value, 20u);
    EXPECT_EQ(param_of(vp->cir).unit, 16u);
    EXPECT_EQ(param_of(vp->bc).unit, 12u);
    // Unit 0 marks a rate that was not given, so look at the unit before relying on the value.
    EXPECT_EQ(param_of(vp->pir).unit, 0u); // not configured
    // Defaults: conform transmit, exceed drop, no violate list.
    ASSERT_EQ(plwkr_get_var_uint32_val(vp->conform_count, stack, 1), 1u);
    EXPECT_EQ(vp->conform[0].action.word, PLWKR_POLICE_TRANSMIT);
    EXPECT_EQ(vp->exceed[0].action.word, PLWKR_POLICE_DROP);
    EXPECT_EQ(vp->violate_count.word, 0u);
    EXPECT_EQ(vp->conform_color.cmap, nullptr);
    EXPECT_STREQ(vp->sbuck_name, "");
    EXPECT_EQ(vp->sbuck_type, PLWKR_SBUCK_NONE);

    actions_of video = actions(child, 1);
    ASSERT_EQ(video.kinds,
              (std::vector<uint32_t>{PLWKR_ACTION_BANDWIDTH, PLWKR_ACTION_QUEUE_LIMIT}));
    EXPECT_EQ(param_of(static_cast<const plwkr_bandwidth_data *>(video.data[0])->rate).value, 30u);
    auto *ql = static_cast<const plwkr_qlimit_data *>(video.data[1]);
    ASSERT_EQ(ql->count.word, 1u);
    EXPECT_EQ(param_of(ql->entries[0].limit).value, 50u);
    EXPECT_EQ(param_of(ql->entries[0].limit).unit, 12u);

    actions_of business = actions(child, 2);
    auto *bp = static_cast<const plwkr_police_data *>(business.data[0]);
    EXPECT_EQ(param_of(bp->pir).value, 80u);
    EXPECT_EQ(param_of(bp->pir).unit, 7u);
    EXPECT_EQ(param_of(bp->be).value, 3000u);
    ASSERT_EQ(bp->exceed_count.word, 1u);
    // A mark result is spread over three words: the action says mark, value1 says which field to
    // set and value2 gives the new value, here DSCP 12.
    EXPECT_EQ(bp->exceed[0].action.word, PLWKR_POLICE_MARK);
    EXPECT_EQ(bp->exceed[0].value1.word, PLWKR_SET_DSCP);
    EXPECT_EQ(bp->exceed[0].value2.word, 12u);
    EXPECT_EQ(bp->violate[0].action.word, PLWKR_POLICE_DROP);
    auto *bwr = static_cast<const plwkr_bandwidth_data *>(business.data[1]);
    EXPECT_EQ(param_of(bwr->rate).unit, 22u);
    EXPECT_EQ(param_of(bwr->rate).value, 3u);

    actions_of cd = actions(child, 3);
    ASSERT_EQ(cd.kinds, (std::vector<uint32_t>{PLWKR_ACTION_BW_REMAINING, PLWKR_ACTION_WRED}));
    auto *wred = static_cast<const plwkr_wred_data *>(cd.data[1]);
    ASSERT_EQ(wred->count.word, 2u); // both random-detect lines in one action
    EXPECT_EQ(wred->profiles[0].type.word, PLWKR_WRED_DSCP);
    // The first profile holds a single range of DSCP values ending at 7, with its own thresholds
    // of 10 and 20. The second is told apart by its type, default thresholds.
    ASSERT_EQ(wred->profiles[0].num_values.word, 1u);
    EXPECT_EQ(plwkr_get_var_uint8_val(wred->profiles[0].values[0].max, stack, 1), 7);
    EXPECT_EQ(param_of(wred->profiles[0].min_threshold).value, 10u);
    EXPECT_EQ(param_of(wred->profiles[0].max_threshold).value, 20u);
    EXPECT_EQ(wred->profiles[1].type.word, PLWKR_WRED_DEFAULT_THRESHOLDS);

    actions_of parent = actions(handle("edge-parent"), 0);
    ASSERT_EQ(parent.kinds,
              (std::vector<uint32_t>{PLWKR_ACTION_SHAPE, PLWKR_ACTION_SERVICE_POLICY}));
    auto *shape = static_cast<const plwkr_shape_data *>(parent.data[0]);
    EXPECT_EQ(param_of(shape->rate).value, 500u);
    EXPECT_EQ(param_of(shape->rate).unit, 7u);
    EXPECT_EQ(param_of(shape->burst).unit, 0u);
    // The data of a service-policy action is the child's policy handle itself, so the policy
    // accessors can be used on it directly.
    EXPECT_STREQ(plwkr_pmap_get_name(parent.data[1]), "edge-child");

    // With no stack and no output the call must report an error.
    EXPECT_NE(plwkr_get_var_uint32_param_val(nullptr, 0, &shape->rate, nullptr), 0);
}

TEST_F(PolicyTest, MoreActionKinds)
{
    plat::json cfg = policy_test::example_config();
    // "voice" lists six entries but yields five actions, because the two set lines are merged into
    // one at the position of the first. The other entries keep their order.
    cfg["policy_maps"]["m"] = plat::json::parse(R"({ "classes": [
      { "class": "voice", "actions": ["set dscp 10", "set traffic-class 3 7", "service-fragment frag1",
          "admission-control rate 2 mbps flow-rate 100 kbps idle-timeout 30", "drop",
          { "police": { "rate": "1000 pps", "bucket": "define b1", "conform-color": "video",
                        "exceed-color": "business", "child-conform-aware": true } }] },
      { "class": "video", "actions": ["fragment frag1", { "police": { "bucket": "refer b1" } },
          "shape average 10 mbps burst 5 ms"] }
    ] })");
    set_config(cfg);
    actions_of a = actions(handle("m"), 0);
    // The plain 1u is the kind of the "drop" line, which carries no data, as the null check on
    // entry 3 shows.
    ASSERT_EQ(a.kinds, (std::vector<uint32_t>{PLWKR_ACTION_SET, PLWKR_ACTION_SERVICE_FRAGMENT,
                                              PLWKR_ACTION_CAC, 1u, PLWKR_ACTION_POLICE}));
    auto *set = static_cast<const plwkr_set_data *>(a.data[0]);
    ASSERT_EQ(set->count.word, 2u);
    EXPECT_EQ(set->entries[1].type.word, PLWKR_SET_TRAFFIC_CLASS);
    // In "set traffic-class 3 7" the first number becomes the value and the second goes to extra8.
    EXPECT_EQ(set->entries[1].value.word, 3u);
    EXPECT_EQ(set->entries[1].extra8.word, 7u);
    EXPECT_STREQ(static_cast<const char *>(a.data[1]), "frag1");
    // "service-fragment" defines the name and sets this flag; "fragment" in the second class
    // refers to it and has flags 0.
    EXPECT_EQ(a.flags[1], PLWKR_SFRAG_FLAG_DEFINES);
    auto *cac = static_cast<const plwkr_cac_data *>(a.data[2]);
    EXPECT_EQ(cac->idle_timeout, 30);
    // Values stay as written and are not converted to a common unit, so "2 mbps" reads as 2 and
    // "100 kbps" as 100.
    EXPECT_EQ(param_of(cac->rate).value, 2u);
    EXPECT_EQ(param_of(cac->flow_rate).value, 100u);
    EXPECT_EQ(a.data[3], nullptr);
    auto *pol = static_cast<const plwkr_police_data *>(a.data[4]);
    EXPECT_EQ(param_of(pol->cir).unit, 10u);
    EXPECT_EQ(pol->sbuck_type, PLWKR_SBUCK_DEFINES);
    EXPECT_STREQ(pol->sbuck_name, "b1");
    EXPECT_STREQ(pol->conform_color.name, "video");
    // A colour is given by class-map name, and the policer carries both that name and the class
    // map it resolves to. "business" can be recognised by its two matches.
    EXPECT_STREQ(plwkr_cmap_get_name(pol->conform_color.cmap, 0), "video");
    EXPECT_EQ(plwkr_cmap_get_num_matches(pol->exceed_color.cmap, 0), 2u);
    EXPECT_EQ(pol->flags.word, PLWKR_POLICE_FLAG_CONFORM_AWARE);

    actions_of b = actions(handle("m"), 1);
    EXPECT_EQ(b.flags[0], 0u); // refers to the fragment
    auto *ref = static_cast<const plwkr_police_data *>(b.data[1]);
    // A policer that only refers to a bucket has no rate of its own, so its unit stays 0.
    EXPECT_EQ(ref->sbuck_type, PLWKR_SBUCK_REFERS);
    EXPECT_EQ(ref->cir.unit, 0u);
    auto *shape = static_cast<const plwkr_shape_data *>(b.data[2]);
    EXPECT_EQ(param_of(shape->burst).value, 5u);
    EXPECT_EQ(param_of(shape->burst).unit, 12u);
}

TEST_F(PolicyTest, ChecksumsFollowTheDefinition)
{
    uint8_t first[16], again[16];
    ASSERT_EQ(plwkr_pmap_get_chk_sum_dep_obj2(handle("edge-parent"), first, nullptr, 0), 0);
    // Reading the same configuration again must give the same sum, so the sum may depend only on
    // the content of the policy and not on where its objects lie in memory.
    set_config(policy_test::example_config()); // read again: the same policy
    const void *dep = nullptr;
    ASSERT_EQ(plwkr_pmap_get_chk_sum_dep_obj2(handle("edge-parent"), again, &dep, 0), 0);
    EXPECT_EQ(plwkr_compare_chk_sum(first, again), 0);
    EXPECT_EQ(dep, handle("edge-parent"));
    EXPECT_NE(plwkr_pmap_get_chk_sum_dep_obj2(nullptr, again, nullptr, 0), 0);

    // Each row edits one value. The first is in "edge-parent" itself, the others in its child or
    // in a class map, yet the sums are always taken from "edge-parent", so they must cover
    // everything below it. rate_only marks edits the rateless sum ignores: shape, police and
    // bandwidth rates. Priority levels, queue limits and thresholds still count.
    struct change {
        const char *what;
        const char *pointer; // JSON pointer into the configuration
        const char *value;
        bool rate_only;
    } changes[] = {
        {"child shaper rate", "/policy_maps/edge-parent/classes/0/actions/0",
         "\"shape average 400 mbps\"", true},
        {"child police rate", "/policy_maps/edge-child/classes/2/actions/0/police/rate",
         "\"60 mbps\"", true},
        {"bandwidth percent", "/policy_maps/edge-child/classes/1/actions/0",
         "\"bandwidth 31 percent\"", true},
        {"class-map match", "/class_maps/voice/match/0", "\"dscp 45\"", false},
        {"priority level", "/policy_maps/edge-child/classes/0/actions/0", "\"priority level 2\"",
         false},
        {"queue limit", "/policy_maps/edge-child/classes/1/actions/1", "\"queue-limit 60 ms\"",
         false},
        {"police result", "/policy_maps/edge-child/classes/2/actions/0/police/violate-action",
         "[\"transmit\"]", false},
        {"wred threshold", "/policy_maps/edge-child/classes/3/actions/1",
         "\"random-detect dscp 0-6 10 ms 20 ms\"", false},
    };
    for (const change &c : changes) {
        SCOPED_TRACE(c.what);
        plat::json cfg = policy_test::example_config();
        // The value is itself JSON text, which is why the strings in the table carry their own
        // quotes.
        cfg[plat::json::json_pointer(c.pointer)] = plat::json::parse(c.value);
        const void *old_hd = handle("edge-parent");
        uint8_t old_sum[16], old_rateless[16], new_sum[16], new_rateless[16];
        // Both old sums are taken before the new configuration is set, while old_hd still stands
        // for the current policy.
        plwkr_pmap_get_chk_sum_dep_obj2(old_hd, old_sum, nullptr, 0);
        ASSERT_EQ(qos_client_get_pmap_rateless_chksum(old_hd, old_rateless, nullptr, 0), 0);
        qos_target t{};
        const void *held = nullptr;
        // Holding the policy keeps its old version available after set_config, so both versions
        // can be asked for through the same handle.
        ASSERT_EQ(qos_client_get_policy("edge-parent", &t, 0, nullptr, &held), 0);
        set_config(cfg);
        plwkr_pmap_get_chk_sum_dep_obj2(handle("edge-parent"), new_sum, nullptr, 0);
        // The full sum must change for each row, also for those that only touch a rate.
        EXPECT_EQ(plwkr_compare_chk_sum(old_sum, new_sum), 1);
        // Index 1 gives the newest version of the policy whose old version is held.
        ASSERT_EQ(qos_client_get_pmap_rateless_chksum(held, new_rateless, &t, 1), 0);
        EXPECT_EQ(plwkr_compare_chk_sum(old_rateless, new_rateless), c.rate_only ? 0 : 1);
        uint8_t held_rateless[16];
        // Index 0 asks for the held version itself, whose sum must not move although a newer
        // version exists.
        qos_client_get_pmap_rateless_chksum(held, held_rateless, &t, 0);
        EXPECT_EQ(plwkr_compare_chk_sum(old_rateless, held_rateless), 0);
        // Released with the same name and target it was taken with, before the example is
        // restored, so the next row starts without a held version.
        EXPECT_EQ(qos_client_free_policy("edge-parent", &t, nullptr), 0);
        // The next row takes its old sums from the current configuration, so it has to be the
        // unedited example again.
        set_config(policy_test::example_config());
    }
}

TEST_F(PolicyTest, AttributePolicyFlag)
{
    plat::json cfg = policy_test::example_config();
    cfg["policy_maps"]["leaf"]["attribute"] = true;
    set_config(cfg);
    EXPECT_EQ(plwkr_pmap_is_attr_policy(handle("leaf"), 0), 1);
    // The flag belongs to the one policy that sets it: "top" contains "leaf" further down and
    // still answers 0.
    EXPECT_EQ(plwkr_pmap_is_attr_policy(handle("top"), 0), 0);
}

} // namespace plwkr_test_local
} // namespace
