// Classification results: hash keys, hash results, TCAM results and the preparation pass.
#include <functional>
#include <map>
#include <string>

#include "agent/core/chkpt_tables.h"
#include "agent/hardware/qos_ea_pwhe_shaper_result.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/bundle_agg_pol.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/qos_mode_cfg.h"
#include "platform/hal/hal.h"
#include "platform/qos_engine/qos_engine.h"
#include "tests/hardware/classres_fixture.h"
#include "tests/support/scoped_global.h"

namespace classres_test
{
namespace
{

constexpr uint32_t PORT = 3; // subslot 0, sub-instance 0, port 3
constexpr uint32_t GRE_IFH = 0x700;
constexpr uint16_t GRE_PORT_ID = 0x21;
constexpr uint32_t CARD_TYPE = 7;

// Default queue k of the port: queue ids {0xA0 + k, 0xB0 + k}; node result words 0xC0 + k at 104
// and 0xD0 + k at 108 (so fid1 0xC0 + k, fid0 0xD0 + k).
void make_port_valid(uint32_t dir)
{
    // The lookup returns a pointer into the store's own array, so the loop below fills the default
    // queues in place. The direction is part of the lookup, which is why SetUp calls this once for
    // 0 and once for 1.
    bsdb_default_queue *q = qos_util_get_default_qids(0, 0, PORT, 0, dir);
    ASSERT_NE(q, nullptr);
    for (uint32_t k = 0; k < BSDB_NUM_DEFAULT_QUEUES; k++) {
        q[k].qid[0] = 0xA0 + k;
        q[k].qid[1] = 0xB0 + k;
        uint32_t w104 = 0xC0 + k, w108 = 0xD0 + k;
        // The result is a byte array, so the words go in by memcpy. With k = 2, the word below the
        // qid offset becomes 0xC2 and the word at it 0xD2, which are the fids the IF_PRIO_2 cases
        // expect.
        std::memcpy(q[k].tm_result + TM_RESULT_QID_OFFSET - 4, &w104, 4);
        std::memcpy(q[k].tm_result + TM_RESULT_QID_OFFSET, &w108, 4);
    }
    // Set after the queues are filled. Without the valid mark a pass refuses the port with
    // QOS_EA_ERR_INVALID, as the invalid-port tests show.
    ASSERT_EQ(qos_util_set_port_valid(0, 0, PORT, 0, dir, 1), 1u);
}

// Copies into a vector so that one EXPECT_EQ compares the whole range and a mismatch prints both
// byte lists.
std::vector<uint8_t> bytes_of(const uint8_t *p, size_t n)
{
    return std::vector<uint8_t>(p, p + n);
}

// Expands a sparse list into n bytes, zero wherever the map names no offset, so a comparison also
// catches stray non-zero bytes. Offsets must be below n, because the write is unchecked.
std::vector<uint8_t> with(size_t n, const std::map<size_t, uint8_t> &set)
{
    std::vector<uint8_t> v(n, 0);
    for (const auto &[at, b] : set)
        v[at] = b;
    return v;
}

// Holds one interface and one class tree. A test adds classes with top() or tree_.add(), adjusts
// ifq_, runs prepare(), then reads the process-wide arrays (hash_keys, hash_results, tcam_results,
// result_kind) by result index.
class ClassresTest : public ScratchTest
{
  protected:
    void SetUp() override
    {
        // The base goes first: it sets up the runtime directory and empties the class list and
        // rate records that the steps below and the tests build on.
        ScratchTest::SetUp();
        // Engine type 2 is the default for the tests; some cases override it with
        // qos_engine_set_type. The one interface entry lets the GRE test turn GRE_IFH into
        // GRE_PORT_ID.
        card_ = {{"node", {{"card_type", CARD_TYPE}}},
                 {"engine", {{"type", 2}}},
                 {"interfaces", {{{"ifh", GRE_IFH}, {"pm_type", 2}, {"port_id", GRE_PORT_ID}}}}};
        plat::doc_save("card", card_);
        // Drops an engine type that a test set by hand, so that it can't leak from one test into
        // the next. TearDown does the same.
        qos_engine_clear_settings();
        ASSERT_EQ(bsdb_tables_init(), 0u);
        ASSERT_EQ(reallocate_result_and_key_buffers(0), 0u);
        // The kinds are process-wide too; zeroing them means a kind a test reads was written by
        // its own pass.
        std::memset(result_kind, 0, sizeof(result_kind));
        ifq_ = {};
        ifq_.ifh = 0x100;
        ifq_.ul_ifh = 0x100;
        ifq_.port = PORT;
        // The two bytes differ so that byte order shows: in a key this index appears as 2, 1.
        ifq_.uidb_index = 0x0102;
        // Must come before the first top(), which enqueues on this list.
        queue_init(&ifq_.class_list, QOS_MAX_CLASSES);
        make_port_valid(0);
        make_port_valid(1);
    }
    void TearDown() override
    {
        qos_engine_clear_settings();
        bsdb_tables_destroy();
        ScratchTest::TearDown();
    }
    // Adds a class without a parent, on the interface's own class list. The tree also enters it in
    // classes_ at walk_idx, which is where a pass looks it up.
    class_info *top(uint16_t walk_idx, uint32_t queue = TYPE_NEW)
    {
        return tree_.add(nullptr, walk_idx, queue, &ifq_.class_list);
    }
    // Runs one whole pass. The class count is refreshed from the tree on each call, so a test that
    // needs a wrong count has to set num_classes and call qos_ea_results_prepare_results itself.
    qos_rc prepare(uint32_t action, uint32_t *n)
    {
        ifq_.num_classes = uint16_t(tree_.size());
        return qos_ea_results_prepare_results(action, &ifq_, &resolution_, classes_, n);
    }
    void save_card() { plat::doc_save("card", card_); }

    plat::json card_;
    if_qos ifq_;
    // Keeps a reference to classes_, a member of the base class and therefore already constructed
    // here. Classes stay owned by the tree; the lists hold bare pointers.
    ClassTree tree_{classes_};
};

// ---- Hash keys ----------------------------------------------------------------------------

// The interface fields a key case sets; the rest stay as the fixture made them.
struct key_ifq {
    // 0 is ingress, 1 is egress. It picks the first key byte: 2 or 1 for a class key, 0 or 3 for a
    // redirect key.
    uint32_t dir = 0;
    // 0x10 puts the uidb index into an ingress key, which otherwise has zeros there. 0x1 leaves
    // those bytes zero.
    uint32_t inheritance_level = 0;
    // 0x10 replaces the source port with sat_vport. On egress, adding 0x20 also puts the low byte
    // of the passed port in the last key byte: 0x30 gives 0x34, 0x10 alone gives 0.
    uint8_t intf_flags = 0;
    uint16_t sat_vport = 0;
    // When set, the port passed in stays out of the key: the port bytes are zero unless sat_vport
    // fills them, and the last byte is zero.
    uint32_t all_np = 0;
    uint8_t pwhe_flags = 0;
    // For a PWHE member this takes the place of uidb_index in an egress key, and pwhe_vport takes
    // the place of the port in both directions.
    uint16_t pwhe_uidb_index = 0;
    uint16_t pwhe_vport = 0;
};

// Key layout as the cases show it: byte 0 the kind, bytes 1-2 the uidb index, bytes 3-4 the walk
// index, bytes 5-6 the source port, byte 7 the low byte of the passed port or zero. Two-byte
// values are little-endian.
struct key_case {
    const char *name;
    key_ifq ifq;
    bool redirect;
    // Matters on egress: type 1 leaves the uidb bytes zero where type 2 writes 2, 1.
    int engine_type;
    std::vector<uint8_t> key;
};

// Shares neither byte with the passed port 0x1234, so 0x77, 0x07 in a key can only be the
// satellite port.
constexpr uint16_t SAT_VPORT = 0x0777;

// The walk index is 5 and the passed port 0x1234 throughout. IngressPlain thus reads: kind 2, no
// uidb index, 5 and 0 for the walk index, 0x34 and 0x12 for the port, then the port's low byte
// 0x34.
const key_case key_cases[] = {
    {"IngressPlain", {}, false, 2, {2, 0, 0, 5, 0, 0x34, 0x12, 0x34}},
    {"EgressPlain", {.dir = 1}, false, 2, {1, 2, 1, 5, 0, 0x34, 0x12, 0}},
    {"EgressOnEngineType1", {.dir = 1}, false, 1, {1, 0, 0, 5, 0, 0x34, 0x12, 0}},
    {"IngressL2Inheritance",
     {.inheritance_level = 0x10},
     false,
     2,
     {2, 2, 1, 5, 0, 0x34, 0x12, 0x34}},
    {"EgressSatelliteWithBase",
     {.dir = 1, .intf_flags = 0x30, .sat_vport = SAT_VPORT},
     false,
     2,
     {1, 2, 1, 5, 0, 0x77, 0x07, 0x34}},
    {"EgressSatelliteWithoutBase",
     {.dir = 1, .intf_flags = 0x10, .sat_vport = SAT_VPORT},
     false,
     2,
     {1, 2, 1, 5, 0, 0x77, 0x07, 0}},
    {"IngressAllNpVirtual", {.all_np = 1}, false, 2, {2, 0, 0, 5, 0, 0, 0, 0}},
    {"IngressAllNpVirtualSatellite",
     {.intf_flags = 0x10, .sat_vport = SAT_VPORT, .all_np = 1},
     false,
     2,
     {2, 0, 0, 5, 0, 0x77, 0x07, 0}},
    {"IngressPwheMemberL1",
     {.inheritance_level = 0x1,
      .pwhe_flags = IF_QOS_PWHE_MEMBER,
      .pwhe_uidb_index = 0x0a0b,
      .pwhe_vport = 0x0c0d},
     false,
     2,
     {2, 0, 0, 5, 0, 0x0d, 0x0c, 0x34}},
    {"EgressPwheMember",
     {.dir = 1, .pwhe_flags = IF_QOS_PWHE_MEMBER, .pwhe_uidb_index = 0x0a0b, .pwhe_vport = 0x0c0d},
     false,
     2,
     {1, 0x0b, 0x0a, 5, 0, 0x0d, 0x0c, 0x34}},
    {"RedirectIngress", {}, true, 2, {0, 0, 0, 5, 0, 0x34, 0x12, 0x34}},
    {"RedirectEgress", {.dir = 1}, true, 2, {3, 2, 1, 5, 0, 0x34, 0x12, 0}},
};

class HashKey : public ClassresTest, public ::testing::WithParamInterface<key_case>
{
};

// Calls the key functions directly, without a full pass, so the port argument is chosen here and
// isn't looked up from the front port.
TEST_P(HashKey, BytesAreExact)
{
    const key_case &c = GetParam();
    class_info *ci = top(5);
    ifq_.dir = c.ifq.dir;
    ifq_.inheritance_level = c.ifq.inheritance_level;
    ifq_.intf_flags = c.ifq.intf_flags;
    ifq_.sat_vport = c.ifq.sat_vport;
    ifq_.is_all_np_virtual_interface = c.ifq.all_np;
    ifq_.pwhe_flags = c.ifq.pwhe_flags;
    ifq_.pwhe_uidb_index = c.ifq.pwhe_uidb_index;
    ifq_.pwhe_vport = c.ifq.pwhe_vport;
    qos_engine_set_type(c.engine_type);
    // The key functions find the class through the current pass, so one must be open while they
    // run; the scope ends it even if an ASSERT returns early.
    pass_scope pass(&resolution_, &classes_);
    // Walk index 5 and result slot 7 differ so that mixing up the two arguments would show.
    qos_rc rc = c.redirect ? prepare_one_redirect_hash_key(QOS_EA_ADD, &ifq_, 5, 7, 0x1234)
                           : prepare_one_hash_key(QOS_EA_ADD, &ifq_, 5, 7, 0x1234);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(bytes_of(hash_keys[7], 8), c.key);
    // The key is kept twice: in the result slot and in the class's own tmp.
    EXPECT_EQ(bytes_of(ci->tmp->hash_key, 8), c.key);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Classres, HashKey, ::testing::ValuesIn(key_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// One class exists, at walk index 5, so each call that fails differs from a good call in a single
// argument.
TEST_F(ClassresTest, KeyArgumentsAreChecked)
{
    top(5);
    pass_scope pass(&resolution_, &classes_);
    EXPECT_EQ(prepare_one_hash_key(QOS_EA_MODIFY, &ifq_, 5, 0, 1), QOS_EA_ERR_INVALID);
    EXPECT_EQ(prepare_one_hash_key(4, &ifq_, 5, 0, 1), QOS_EA_ERR_INVALID);
    EXPECT_EQ(prepare_one_hash_key(QOS_EA_ADD, &ifq_, 1024, 0, 1), QOS_EA_ERR_INVALID);
    // Slots run from 0 to num_result_slots - 1. This is the first index out of range; the last
    // call of the test uses the last one in range.
    EXPECT_EQ(prepare_one_hash_key(QOS_EA_ADD, &ifq_, 5, num_result_slots, 1), QOS_EA_ERR_INVALID);
    EXPECT_EQ(prepare_one_redirect_hash_key(QOS_EA_ADD, &ifq_, 5, num_result_slots, 1),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(prepare_one_hash_key(QOS_EA_ADD, &ifq_, 6, 0, 1), QOS_EA_ERR_INVALID); // no class
    EXPECT_EQ(prepare_one_hash_key(QOS_EA_REMOVE, &ifq_, 5, num_result_slots - 1, 1), 0u);
}

// On add, the pass works out the NP port and stores it in the interface; on remove, it uses the
// stored value, so the key matches the one that was added even if the mapping has changed since.
TEST_F(ClassresTest, PassTakesTheNpPortOfTheFrontPortAndRemoveReusesIt)
{
    // Front port 3 with base 16 gives NP port 19.
    card_["node"]["np_port_base"] = 16;
    save_card();
    class_info *ci = top(0);
    uint32_t n = 0;
    ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    EXPECT_EQ(uint32_t(ifq_.np_port), PORT + 16);
    EXPECT_EQ(u16_at(hash_keys[0] + HKEY_SRC_PORT), PORT + 16);
    ifq_.np_port = 42; // what an earlier add stored
    ASSERT_EQ(prepare(QOS_EA_REMOVE, &n), 0u);
    EXPECT_EQ(u16_at(ci->tmp->hash_key + HKEY_SRC_PORT), 42u);

    // For a GRE interface on all NPs the source port comes from the platform's interface entry,
    // here 0x21, and not from the front port.
    ifq_.is_all_np_virtual_interface = 1;
    ifq_.intf_type = QOS_EA_INTF_TYPE_GRE;
    ifq_.ifh = GRE_IFH;
    ifq_.dir = 1;
    ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    EXPECT_EQ(u16_at(hash_keys[0] + HKEY_SRC_PORT), GRE_PORT_ID);
    ifq_.ifh = GRE_IFH + 1; // unknown to the platform
    // The lookup's failure code is handed back as it is, and no result is counted.
    EXPECT_EQ(prepare(QOS_EA_ADD, &n), 2u);
    EXPECT_EQ(n, 0u);
}

// ---- Hash results -------------------------------------------------------------------------

struct hash_case {
    const char *name;
    // Builds the classes (walk order) and sets the interface; the first leaf's result is index 0.
    std::function<void(ClassTree &, if_qos &, resolver_policy_info &)> build; // and the summary
    // Offsets left out are expected to be zero, so a bit set by mistake in an unlisted byte fails
    // the case too.
    std::map<size_t, uint8_t> bytes; // the non-zero bytes of result 0
};

// A fid pair comes from one of two places: a class with its own queue gives qid_words[1] as fid0
// and qid_words[0] as fid1, while a port default queue gives the words of its node result (0xD0 +
// k and 0xC0 + k).
const hash_case hash_cases[] = {
    {"IngressPolicedPriorityClass",
     [](ClassTree &t, if_qos &q, resolver_policy_info &summary) {
         // The leaf has its own queue, so 0x22 becomes fid0 and 0x11 fid1. Its stats id 0x0a0b0c0d
         // is stored low byte first.
         class_info *c = t.add(nullptr, 0, TYPE_NEW, &q.class_list);
         c->qid_words[0] = 0x11;
         c->qid_words[1] = 0x22;
         c->stats_id = 0x0a0b0c0d;
         c->police_stats_id = 0x77;
         c->tmp->prio = 1;
         t.police(c, {transmit()}, {drop()}, {drop()});
         // Index 1 counts the queues of priority value 1. With a policy depth of 1 the count is
         // read from the interface; one queue at the level allows HR1_PRIORITY.
         q.depth0_queue_count[1] = 1; // the policy's one queue, of level 2
         summary.mqc_level_depth = 1;
     },
     {{HR_FLAGS0, HR0_VALID},
      {HR_FLAGS1, HR1_PRIORITY},
      {HR_ACOS, 0x01},
      {HR_FID0, 0x22},
      {HR_FID1, 0x11},
      {HR_POLICE1, 0x77},
      {HR_STATS_ID, 0x0d},
      {HR_STATS_ID + 1, 0x0c},
      {HR_STATS_ID + 2, 0x0b},
      {HR_STATS_ID + 3, 0x0a}}},
    {"EgressChildOnThePortDefaultQueue",
     [](ClassTree &t, if_qos &q, resolver_policy_info &) {
         q.dir = 1;
         qos_engine_set_type(3);
         // Gaining a child makes this class a non-leaf, so result 0 belongs to the child. The
         // parent still shows up through its stats id, 0xff123456 cut to 0x123456.
         class_info *p = t.add(nullptr, 0, TYPE_NEW, &q.class_list);
         p->stats_id = 0xff123456;
         class_info *c = t.add(p, 1, IF_DEFAULT);
         c->stats_id = 5;
     },
     {{HR_FLAGS0, HR0_VALID | HR0_SINGLE_MARK},
      {HR_ACOS, ACOS_NONE},
      {HR_FID0, 0xd0},
      {HR_FID1, 0xc0},
      {HR_STATS_ID, 5},
      {HR_PARENT_STATS_ID, 0x56}, // the parent's id without its top byte
      {HR_PARENT_STATS_ID + 1, 0x34},
      {HR_PARENT_STATS_ID + 2, 0x12}}},
    {"EgressPortPriorityQueue",
     [](ClassTree &t, if_qos &q, resolver_policy_info &) {
         q.dir = 1;
         // IF_PRIO_2 is default queue k = 2 of the port, hence fid0 0xD2 and fid1 0xC2.
         t.add(nullptr, 0, IF_PRIO_2, &q.class_list);
     },
     {{HR_FLAGS0, HR0_VALID},
      {HR_FLAGS1, HR1_OWN_EGRESS_QUEUE},
      {HR_ACOS, ACOS_NONE},
      {HR_FID0, 0xd2},
      {HR_FID1, 0xc2}}},
    {"CacFlowClassUnderL2Inheritance",
     [](ClassTree &t, if_qos &q, resolver_policy_info &) {
         q.inheritance_level = 0x10;
         class_info *c = t.add(nullptr, 0, TYPE_NEW, &q.class_list);
         c->class_flags2 = CLASS_FLAGS2_CAC;
         // For a CAC class the flow counter takes the place of the police stats id in HR_POLICE1.
         c->flow_counter_id = 0x99;
         c->qid_words[0] = 1;
         c->qid_words[1] = 2;
     },
     {{HR_FLAGS0, HR0_VALID | HR0_FLOW | HR0_CAC_COUNTER | HR0_FLOW_INHERIT},
      {HR_ACOS, ACOS_NONE},
      {HR_FID0, 2},
      {HR_FID1, 1},
      {HR_POLICE1, 0x99}}},
    {"NegativeL1Overhead",
     [](ClassTree &t, if_qos &q, resolver_policy_info &) {
         // The overhead is split into sign and size: -5 sets HR0_L1_OVERHEAD_NEG, and 5 goes into
         // the ACOS byte above its two low bits, 5 << 2 = 20.
         uint32_t kind = 3;
         int32_t bytes = -5;
         std::memcpy(q.init_data + INIT_DATA_L1_KIND, &kind, 4);
         std::memcpy(q.init_data + INIT_DATA_L1_OVERHEAD, &bytes, 4);
         t.add(nullptr, 0, TYPE_NEW, &q.class_list);
     },
     {{HR_FLAGS0, HR0_L1_OVERHEAD_NEG | HR0_VALID | HR0_SINGLE_MARK},
      {HR_ACOS, 5 << 2 | ACOS_NONE}}},
    {"GreTunnelHasNoQueue",
     [](ClassTree &t, if_qos &q, resolver_policy_info &) {
         q.intf_type = QOS_EA_INTF_TYPE_GRE;
         class_info *c = t.add(nullptr, 0, TYPE_NEW, &q.class_list);
         // Set to show that it is ignored: the fids stay zero and HR0_VALID is not set.
         c->qid_words[1] = 0x22;
     },
     {{HR_FLAGS0, HR0_SINGLE_MARK}, {HR_ACOS, ACOS_NONE}}},
};

class HashResult : public ClassresTest, public ::testing::WithParamInterface<hash_case>
{
};

// The build step must run before prepare(), which takes its class count from the finished tree.
TEST_P(HashResult, BytesAreExact)
{
    GetParam().build(tree_, ifq_, resolution_.info);
    uint32_t n = 0;
    ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    ASSERT_GE(n, 1u);
    std::vector<uint8_t> want = with(QOS_EA_HASH_RESULT_BYTES, GetParam().bytes);
    EXPECT_EQ(bytes_of(hash_results[0], QOS_EA_HASH_RESULT_BYTES), want);
    EXPECT_EQ(result_kind[0], QOS_EA_RESULT_KIND_HASH);
}

INSTANTIATE_TEST_SUITE_P(Classres, HashResult, ::testing::ValuesIn(hash_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The class is given the port queue's own ids (0xA3, 0xB3), whereas the fids of a hash result come
// from the queue's node result. queue_class stays null because no class of the tree supplies the
// queue.
TEST_F(ClassresTest, EgressPortDefaultQueueGivesTheClassItsQueueIds)
{
    ifq_.dir = 1;
    class_info *c = top(0, IF_PRIO_3);
    uint32_t n = 0;
    ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    EXPECT_EQ(c->qid_words[0], 0xA3u);
    EXPECT_EQ(c->qid_words[1], 0xB3u);
    EXPECT_EQ(c->tmp->queue_class, nullptr);
}

// The search goes down from the level's default class to the leaf that has the queue. The class
// then uses that leaf's fids and priority, and the pass clears police flag 0x40 on both the
// scheduler and the leaf.
TEST_F(ClassresTest, PolicyDefaultClassTakesTheQueueOfTheLevelsDefaultLeaf)
{
    class_info *c = top(0, POLICY_DEFAULT);
    class_info *dflt = top(1); // a scheduler: its child has the queue
    class_info *leaf = tree_.add(dflt, 2, TYPE_NEW);
    leaf->qid_words[0] = 0x31;
    leaf->qid_words[1] = 0x32;
    leaf->tmp->prio = 2;
    dflt->police_flags = leaf->police_flags = 0x40;
    uint32_t n = 0;
    ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    EXPECT_EQ(c->tmp->queue_class, leaf);
    EXPECT_EQ(u32_at(hash_results[0] + HR_FID0), 0x32u);
    EXPECT_EQ(u32_at(hash_results[0] + HR_FID1), 0x31u);
    // The tree created the class with priority 16; the 2 is taken over from the leaf that lends
    // its queue.
    EXPECT_EQ(uint32_t(c->tmp->prio), 2u);
    EXPECT_EQ(hash_results[0][HR_ACOS] & ACOS_MASK, 2);
    EXPECT_EQ(uint32_t(dflt->police_flags), 0u);
    EXPECT_EQ(uint32_t(leaf->police_flags), 0u);

    // A leaf that itself sits on the port's default queue has nothing to lend, so the lookup
    // fails.
    scratch_rates()[leaf->walk_idx + 1].queue = IF_DEFAULT; // not a queue of its own
    EXPECT_EQ(prepare(QOS_EA_ADD, &n), QOS_EA_ERR_INVALID);
}

// The priority bit says whether the record's own policy has at most one queue per priority
// level, whatever policy the traffic manager configured last.
TEST_F(ClassresTest, ThePriorityBitFollowsTheRecordsOwnPolicy)
{
    // At depth 2 the queue count is read from the parent class, not from the interface as in the
    // depth 1 hash case.
    resolution_.info.mqc_level_depth = 2;
    class_info *parent = top(0);
    class_info *p1 = tree_.add(parent, 1, TYPE_NEW);
    p1->tmp->prio = 0;
    struct {
        const char *name;
        uint8_t p1_queues;
        uint8_t bit;
    } cases[] = {{"one p1 queue", 1, HR1_PRIORITY}, {"two p1 queues", 2, 0}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Index 0 counts the parent's child queues of priority value 0, the value given to p1. The
        // same tree is prepared twice, so the bit has to follow the current count.
        parent->child_queue_count[0] = k.p1_queues;
        uint32_t n = 0;
        ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
        EXPECT_EQ(hash_results[0][HR_FLAGS1] & HR1_PRIORITY, k.bit);
    }
}

// Class 3 has queue type 9 and resolves to priority level 2. The search passes over the plain
// class and the type 3 class and stops at the sibling of type 2.
TEST_F(ClassresTest, LevelPriorityClassUsesTheFirstSiblingOfItsPriorityLevel)
{
    top(0);
    top(1, 3);
    class_info *shared = top(2, 2);
    shared->qid_words[1] = 0x42;
    class_info *c = top(3, 9);
    uint32_t n = 0;
    ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    EXPECT_EQ(c->tmp->queue_class, shared);
    EXPECT_EQ(u32_at(hash_results[3] + HR_FID0), 0x42u);

    scratch_rates()[shared->walk_idx + 1].queue = TYPE_NEW; // no queue of level 2 left
    EXPECT_EQ(prepare(QOS_EA_ADD, &n), QOS_EA_ERR_INVALID);
    // The three classes before the failing one had their results prepared and stay counted.
    EXPECT_EQ(n, 3u);
}

TEST_F(ClassresTest, ParentQueueTypeNeedsAQueuingParent)
{
    class_info *p = top(0);
    p->qid_words[1] = 0x52;
    p->tmp->prio = 0;
    class_info *c = tree_.add(p, 1, QUEUE_TYPE_PARENT);
    // Adding the child cleared both leaf flags. Restoring just this one makes p a class with a
    // queue that still isn't a leaf, so p gets no result of its own and result 0 is the child's.
    p->node_flags = CLASS_NODE_QUEUE_LEAF;
    uint32_t n = 0;
    ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    EXPECT_EQ(c->tmp->queue_class, p);
    EXPECT_EQ(u32_at(hash_results[0] + HR_FID0), 0x52u);
    EXPECT_EQ(uint32_t(c->tmp->prio), 0u);

    p->node_flags = 0;
    EXPECT_EQ(prepare(QOS_EA_ADD, &n), QOS_EA_ERR_INVALID);
    scratch_rates()[c->walk_idx + 1].queue = 19; // no such queue type
    // The parent is made valid again, so the failure that follows can only come from the unknown
    // queue type.
    p->node_flags = CLASS_NODE_QUEUE_LEAF;
    EXPECT_EQ(prepare(QOS_EA_ADD, &n), QOS_EA_ERR_INVALID);
}

// A PWHE sub-interface's record on pin-down member slot 3, whose member may have an aggregate
// shaper made in the traffic-manager model.
class ClassresPwheTest : public ClassresTest
{
  protected:
    static constexpr uint32_t PWHE_IFH = 0x900;
    static constexpr uint16_t SLOT = 3;

    void SetUp() override
    {
        // The base set ifq_ up as a plain ingress interface; the fields below turn it into an
        // egress PWHE member and must come after it.
        ClassresTest::SetUp();
        ASSERT_EQ(qos_ea_pwhe_init(), QOS_EA_OK);
        ASSERT_EQ(qos_ea_pwhe_db_new(0, PWHE_IFH, 1, 1, &db_), QOS_EA_OK);
        mbr_ = static_cast<pin_down_mbr *>(std::calloc(1, sizeof(pin_down_mbr)));
        db_->pin_down_mbrs[SLOT] = mbr_;
        ifq_.dir = 1;
        ifq_.pwhe_flags = IF_QOS_PWHE_MEMBER;
        ifq_.pwhe_ifh = ifq_.parent_ifh = PWHE_IFH;
        // The member's slot is found through ul_id, so it has to equal the index under which mbr_
        // was stored.
        ifq_.ul_id = SLOT;
        // Attaches the PWHE entry to the interface's tmp. It needs the ifh fields above; a pass
        // refuses the member when the entry is absent.
        ASSERT_EQ(qos_ea_set_pwhe_db_in_if_qos_tmp(&ifq_), QOS_EA_OK);
    }
    void TearDown() override
    {
        // The interface's tmp refers to the PWHE entry, so it is released before the database that
        // holds the entry.
        qos_util_free_if_qos_tmp(&ifq_);
        qos_ea_pwhe_db_destroy();
        ClassresTest::TearDown();
    }
    // Gives the member an aggregate shaper made by the model, its results read or not yet.
    void give_shaper(uint32_t is_dummy, bool results_read)
    {
        agg_shaper_cfg_request req{};
        req.qos_ifh = 0x5500;
        req.port = PORT;
        req.mode = 1;
        req.dir = 1;
        req.bw_kbps = 10000;
        ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_AGG_SHAPER_ADD, &req, &resp_), 0u);
        auto *info =
            static_cast<pwhe_agg_shaper_info *>(std::calloc(1, sizeof(pwhe_agg_shaper_info)));
        info->is_dummy = is_dummy;
        // Attached before the update call, which gets the member and finds the shaper through it.
        mbr_->agg_shaper_info = info;
        ASSERT_EQ(qos_ea_update_agg_shaper_info(nullptr, mbr_, &resp_, TSR_HAL_OP_AGG_SHAPER_ADD),
                  QOS_EA_OK);
        // Recreates the state after a restart: the shaper exists in the model, but its four
        // results, which lie one after another from pn on, are empty and must be read back.
        if (!results_read) {
            info->results_valid = 0;
            std::memset(&info->pn, 0, 4 * sizeof(pwhe_agg_shaper_result));
        }
    }

    pwhe_db_t *db_ = nullptr;
    pin_down_mbr *mbr_ = nullptr;
    // Keeps the model's answer, so that tests can compare a class's queue ids with those the
    // shaper was really given.
    agg_shaper_response resp_{};
};

struct pwhe_queue_case {
    const char *name;
    bool shaper;
    uint32_t is_dummy;
    bool results_read;
    bool shapers_queues; // else the port's
};

// The same two classes go through every case. Their queue ids are written anew by each pass, so a
// case doesn't see those of the one before it.
TEST_F(ClassresPwheTest, DefaultAndPriorityQueuesOfAMemberWithAnAggregateShaperAreTheShapers)
{
    const pwhe_queue_case cases[] = {
        {"no shaper on the member", false, 0, true, false},
        {"a dummy shaper", true, 1, true, false},
        {"the policy's shaper", true, 0, true, true},
        {"the policy's shaper, its results unread since a restart", true, 0, false, true},
    };
    class_info *dflt = top(0, IF_DEFAULT);
    class_info *prio2 = top(1, IF_PRIO_2);
    for (const pwhe_queue_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.shaper)
            give_shaper(c.is_dummy, c.results_read);
        uint32_t n = 0;
        ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
        ASSERT_EQ(n, 2u);
        const tm_class_result &pn = resp_.pn, &p2 = resp_.p2;
        if (c.shapers_queues) {
            EXPECT_EQ(dflt->qid_words[1], pn.qid_words[1]);
            EXPECT_EQ(prio2->qid_words[1], p2.qid_words[1]);
            EXPECT_EQ(u32_at(hash_results[1] + HR_FID0), p2.qid_words[1]) << "fid0";
            EXPECT_EQ(u32_at(hash_results[1] + HR_FID1), p2.qid_words[0]) << "fid1";
            // In the unread case this shows that the pass fetched the results itself and marked
            // them valid.
            EXPECT_EQ(mbr_->agg_shaper_info->results_valid, 1u);
        } else {
            // Without a usable shaper the classes fall back to the port's default queues 0 and 2.
            // A dummy shaper counts as none.
            EXPECT_EQ(dflt->qid_words[1], 0xB0u);
            EXPECT_EQ(prio2->qid_words[1], 0xB2u);
            EXPECT_EQ(u32_at(hash_results[1] + HR_FID0), 0xD2u);
        }
        if (c.shaper) {
            std::free(mbr_->agg_shaper_info);
            mbr_->agg_shaper_info = nullptr;
            // Forgets the shaper in the model as well, so that the next case can add it again for
            // the same interface and port.
            tsr_hal_tm_reset();
        }
    }
}

// The first pass succeeds, which shows that the interface is sound and that the refusal comes from
// the entry being gone.
TEST_F(ClassresPwheTest, AMemberWithoutItsPwheEntryIsRefused)
{
    top(0, TYPE_NEW);
    uint32_t n = 0;
    ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    qos_util_free_if_qos_tmp(&ifq_);
    EXPECT_EQ(prepare(QOS_EA_ADD, &n), QOS_EA_ERR_INVALID);
    EXPECT_EQ(n, 0u);

    // A shaper whose results cannot be read back fails the class with the read's code.
    ASSERT_EQ(qos_ea_set_pwhe_db_in_if_qos_tmp(&ifq_), QOS_EA_OK);
    give_shaper(0, false);
    tsr_hal_tm_reset(); // the model no longer knows the shaper
    // Record 1 belongs to walk index 0. The default queue type makes the class ask for the
    // shaper's queue, and so triggers the read that fails.
    scratch_rates()[1].queue = IF_DEFAULT;
    EXPECT_EQ(prepare(QOS_EA_ADD, &n), TSR_HAL_ERR_UNKNOWN_HANDLE);
}

TEST_F(ClassresTest, InterfaceOutsideTheValidPortsHasNoQueue)
{
    top(0);
    uint32_t n = 0;
    // make_port_valid was run for PORT alone, so port 4 has no valid default queues.
    ifq_.port = PORT + 1; // default queues never read
    EXPECT_EQ(prepare(QOS_EA_ADD, &n), QOS_EA_ERR_INVALID);
    EXPECT_EQ(n, 0u);
}

// The classes of a pass share one lookup of the port, and only within the pass: a port made
// invalid after one pass is refused by the next.
TEST_F(ClassresTest, APortMadeInvalidAfterAPassIsRefusedByTheNext)
{
    ifq_.dir = 1;
    class_info *a = top(0, IF_PRIO_3);
    class_info *b = top(1, IF_PRIO_2);
    uint32_t n = 0;
    ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    EXPECT_EQ(a->qid_words[0], 0xA3u);
    EXPECT_EQ(b->qid_words[0], 0xA2u);
    // Clears the valid mark for egress alone, the direction this test uses. A lookup kept from the
    // first pass would let the second one succeed.
    ASSERT_EQ(qos_util_set_port_valid(0, 0, PORT, 0, 1, 0), 1u);
    EXPECT_EQ(prepare(QOS_EA_ADD, &n), QOS_EA_ERR_INVALID);
    EXPECT_EQ(n, 0u);
}

// ---- TCAM results -------------------------------------------------------------------------

TEST_F(ClassresTest, TcamResultOfAnEgressFlowClassIsExact)
{
    ifq_.dir = 1;
    class_info *c = top(0);
    c->class_flags2 = CLASS_FLAGS2_UBRL;
    c->flow_age = 0x1234;
    c->police_profile_id = 0xbeef;
    c->flow_mask_mode = 6;
    c->wred_type = 3;
    c->tmp->prio = 5;
    uint32_t n = 0;
    ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    std::vector<uint8_t> want =
        with(QOS_EA_TCAM_RESULT_BYTES, {{TC_WRED, TC0_ALWAYS | 0x20}, // the queue's WRED kind 3
                                        {TC_USE, TC1_ALWAYS | TC1_WRED_KIND},
                                        {TC_PRIO, 5},
                                        {TC_DIR, TC4_EGRESS},
                                        {TCAM_CHILD_ACT, TCAM_ACT_ALWAYS},
                                        {TC_CHILD_MARKS[0], 0xff},
                                        {TC_CHILD_MARKS[1], 0xff},
                                        {TC_CHILD_MARKS[2], 0xff},
                                        {TCAM_PARENT_ACT, TCAM_ACT_ALWAYS},
                                        {TC_PARENT_MARKS[0], 0xff},
                                        {TC_PARENT_MARKS[1], 0xff},
                                        {TC_PARENT_MARKS[2], 0xff},
                                        {TC_UBRL_AGE, 0x34},
                                        {TC_UBRL_PROFILE, 0xef},
                                        {TC_UBRL_PROFILE + 1, 0xbe},
                                        {TC_UBRL_MASK, 2},
                                        {TC_UBRL, 1}});
    EXPECT_EQ(bytes_of(tcam_results[0], QOS_EA_TCAM_RESULT_BYTES), want);
    // Like the key, the TCAM result is kept both in the result array and in the class's tmp.
    EXPECT_EQ(bytes_of(c->tmp->tcam_result, QOS_EA_TCAM_RESULT_BYTES), want);
}

TEST_F(ClassresTest, TcamPriorityAndQueueWredKind)
{
    // Ingress priorities stop at 3 (5 and 16 both give 3, 2 stays 2), while egress keeps the
    // value, even 16. WRED type 0x87 gives the same bytes as 7, so its top bit doesn't count. Type
    // 9 matches no kind: byte 0 has no kind bit and byte 1 lacks 0x10.
    struct row {
        uint32_t dir;
        uint8_t prio;
        uint8_t wred_type;
        uint8_t byte0, byte1, byte3;
    } rows[] = {
        {0, 1, 0, 0x88, 0x11, 1},   {0, 5, 1, 0x82, 0x11, 3},    {0, 16, 2, 0x81, 0x11, 3},
        {1, 16, 4, 0x84, 0x11, 16}, {1, 6, 5, 0xc0, 0x11, 6},    {1, 0, 6, 0xc0, 0x11, 0},
        {0, 2, 7, 0x90, 0x11, 2},   {0, 2, 0x87, 0x90, 0x11, 2}, {0, 2, 9, 0x80, 0x01, 2},
    };
    class_info *c = top(0);
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::Message() << "wred " << int(r.wred_type));
        ifq_.dir = r.dir;
        c->wred_type = r.wred_type;
        c->tmp->prio = r.prio;
        uint32_t n = 0;
        ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
        EXPECT_EQ(tcam_results[0][TC_WRED], r.byte0);
        EXPECT_EQ(tcam_results[0][TC_USE], r.byte1);
        EXPECT_EQ(tcam_results[0][TC_PRIO], r.byte3);
        EXPECT_EQ(tcam_results[0][TC_DIR], r.dir ? TC4_EGRESS : 0);
    }
}

// Exceed and violate must each equal the conform type or be 15. The rule isn't symmetric: 1, 15,
// 15 passes but 15, 1, 15 fails. Type 0 is a real type, not an empty one, so 1, 0, 15 fails.
TEST(DetermineMarkAction, ColoursOfOneSlotMarkOneType)
{
    struct row {
        uint8_t c, e, v;
        qos_rc rc;
    } rows[] = {
        {1, 15, 15, 0},
        {1, 1, 1, 0},
        {1, 1, 15, 0},
        {15, 15, 15, 0},
        {1, 0, 15, QOS_EA_ERR_MARK_TYPE_MISMATCH},
        {1, 15, 0, QOS_EA_ERR_MARK_TYPE_MISMATCH},
        {15, 1, 15, QOS_EA_ERR_MARK_TYPE_MISMATCH},
    };
    for (const row &r : rows)
        EXPECT_EQ(determine_mark_action(r.c, r.e, r.v), r.rc)
            << int(r.c) << " " << int(r.e) << " " << int(r.v);
}

// A class without a queue step (GRE, BVI) must not read the queue class an earlier pass left.
TEST_F(ClassresTest, TunnelClassDropsAStaleQueueClass)
{
    ifq_.intf_type = QOS_EA_INTF_TYPE_BVI;
    class_info *c = top(0);
    // WRED type 3 would add 0x20 to the first TCAM byte, so following the old pointer would show
    // in the checks below.
    class_info stale{};
    stale.wred_type = 3;
    c->tmp->queue_class = &stale;
    uint32_t n = 0;
    ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    EXPECT_EQ(c->tmp->queue_class, nullptr);
    EXPECT_EQ(tcam_results[0][TC_WRED], TC0_ALWAYS) << "no WRED kind";
    EXPECT_EQ(tcam_results[0][TC_USE], TC1_ALWAYS);
}

// ---- The pass -----------------------------------------------------------------------------

TEST_F(ClassresTest, RedirectClassTakesTwoResultIndexesAndNoTcamIndex)
{
    class_info *r = top(0);
    r->class_flags2 = CLASS_FLAGS2_REDIRECT;
    top(1);
    // A fill pattern shows how much of the slot the redirect result overwrites: exactly the length
    // of a TCAM result.
    std::memset(hash_results[1], 0xee, QOS_EA_HASH_RESULT_BYTES);
    uint32_t n = 0;
    ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(result_kind[0], QOS_EA_RESULT_KIND_HASH);
    EXPECT_EQ(result_kind[1], QOS_EA_RESULT_KIND_REDIRECT);
    EXPECT_EQ(result_kind[2], QOS_EA_RESULT_KIND_HASH);
    EXPECT_EQ(hash_keys[0][HKEY_KIND], HKEY_CLASS_INGRESS);
    EXPECT_EQ(hash_keys[1][HKEY_KIND], HKEY_REDIRECT_INGRESS); // ingress redirect key
    // The redirect slot of the hash array holds the class's TCAM result, not a hash result.
    EXPECT_EQ(bytes_of(hash_results[1], QOS_EA_TCAM_RESULT_BYTES),
              bytes_of(r->tmp->tcam_result, QOS_EA_TCAM_RESULT_BYTES));
    EXPECT_EQ(hash_results[1][QOS_EA_TCAM_RESULT_BYTES], 0xee); // the rest of the slot untouched
    EXPECT_EQ(u16_at(tcam_results[0] + TC_WALK_IDX), 1u);       // the next class's TCAM result
    EXPECT_EQ(u16_at(hash_keys[2] + HKEY_WALK_IDX), 1u);

    std::memset(hash_results[0], 0xee, QOS_EA_HASH_RESULT_BYTES);
    ASSERT_EQ(prepare(QOS_EA_REMOVE, &n), 0u);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(hash_results[0][HR_FLAGS0], 0xee); // remove prepares keys only
    EXPECT_EQ(hash_keys[1][HKEY_KIND], HKEY_REDIRECT_INGRESS);
}

// With a policy already attached, an add leaves the TCAM array alone but still prepares the keys.
// The separate edm call fills the TCAM results for the same classes.
TEST_F(ClassresTest, AttachedPolicyGetsNoTcamResultsOnAddButOnEdm)
{
    top(0);
    top(1);
    ifq_.is_policy_attached = 1;
    std::memset(tcam_results[0], 0xee, QOS_EA_TCAM_RESULT_BYTES);
    uint32_t n = 0;
    ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(tcam_results[0][TC_WRED], 0xee);
    EXPECT_EQ(u16_at(hash_keys[1] + HKEY_WALK_IDX), 1u);
    ASSERT_EQ(qos_ea_results_edm(&ifq_, &resolution_, classes_, &n), 0u);
    // The fill pattern is gone: 0x80 is the bit that is always set, without a WRED kind.
    EXPECT_EQ(tcam_results[0][TC_WRED], 0x80);
    EXPECT_EQ(u16_at(tcam_results[1] + TC_WALK_IDX), 1u);
}

// Class 0 succeeds, so the count tells how far class 1 got: 1 if it failed before its hash result
// was finished, 2 if it failed in the TCAM step after it.
TEST_F(ClassresTest, FailingClassReportsTheResultsReachedSoFar)
{
    top(0);
    class_info *b = top(1);
    uint32_t n = 0;
    scratch_rates()[b->walk_idx + 1].queue = 19; // hash result fails: r
    EXPECT_EQ(prepare(QOS_EA_ADD, &n), QOS_EA_ERR_INVALID);
    EXPECT_EQ(n, 1u);
    scratch_rates()[b->walk_idx + 1].queue = TYPE_NEW;
    // Conform marks DSCP and exceed marks precedence, two types in one mark slot, which the TCAM
    // step refuses.
    tree_.police(b, {mark(PLWKR_SET_DSCP, 1)}, {mark(PLWKR_SET_PREC, 1)}, {drop()});
    EXPECT_EQ(prepare(QOS_EA_ADD, &n), QOS_EA_ERR_MARK_TYPE_MISMATCH); // TCAM fails: r + 1
    EXPECT_EQ(n, 2u);
    // A gap in the class list stops the pass before the class has any result. The tree still owns
    // the class.
    classes_.entries[1] = nullptr;
    EXPECT_EQ(prepare(QOS_EA_ADD, &n), QOS_EA_ERR_INVALID);
    EXPECT_EQ(n, 1u);
}

TEST_F(ClassresTest, PassesWithoutResults)
{
    top(0);
    // Starts at 99 so that a count of 0 proves the pass wrote it.
    uint32_t n = 99;
    ifq_.port_shaper = 1;
    EXPECT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    EXPECT_EQ(n, 0u);
    ifq_.port_shaper = 0;

    card_["node"]["np_port_no_class_results_card_types"] = {CARD_TYPE};
    save_card();
    std::memset(hash_keys[0], 0xee, QOS_EA_HASH_KEY_BYTES);
    EXPECT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    EXPECT_EQ(n, 0u);
    // The pattern survives, so the pass stopped before preparing any key.
    EXPECT_EQ(hash_keys[0][HKEY_KIND], 0xee);
    // With 3 front ports the valid numbers are 0 to 2, so port 3 falls outside, the card-type
    // exception no longer applies, and the class gets its result.
    card_["node"]["np_front_ports"] = PORT; // this port no longer maps to an NP port
    save_card();
    EXPECT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    EXPECT_EQ(n, 1u);

    EXPECT_EQ(qos_ea_results_prepare_results(QOS_EA_MODIFY, &ifq_, &resolution_, classes_, &n),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_results_prepare_results(QOS_EA_ADD, nullptr, &resolution_, classes_, &n),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_results_edm(&ifq_, &resolution_, classes_, nullptr), QOS_EA_ERR_INVALID);
}

// The limit itself is accepted, one more is not.
TEST_F(ClassresTest, ClassCountLimit)
{
    for (uint16_t i = 0; i < QOS_MAX_CLASSES; i++)
        top(i);
    uint32_t n = 0;
    ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    EXPECT_EQ(n, QOS_MAX_CLASSES);
    EXPECT_EQ(u16_at(hash_keys[QOS_MAX_CLASSES - 1] + HKEY_WALK_IDX), QOS_MAX_CLASSES - 1);
    // Set directly and passed without prepare(), which would overwrite it with the tree's size.
    ifq_.num_classes = QOS_MAX_CLASSES + 1;
    std::memset(hash_keys[0], 0xee, QOS_EA_HASH_KEY_BYTES);
    EXPECT_EQ(qos_ea_results_prepare_results(QOS_EA_ADD, &ifq_, &resolution_, classes_, &n),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(n, 0u);
    // The count is checked before anything is written, so the key array is unchanged.
    EXPECT_EQ(hash_keys[0][HKEY_KIND], 0xee);
}

// Marks are per leaf: a leaf without set actions after one with a set keeps its single-mark bit.
TEST_F(ClassresTest, SingleMarkBitOfALeafWithoutSetsAfterOneWithSets)
{
    // Both leaves are handled in one pass, so mark state kept from the first would show up in the
    // second's flags and marks.
    class_info *a = top(0);
    tree_.set(a, {{PLWKR_SET_PREC, 2}});
    top(1);
    uint32_t n = 0;
    ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    EXPECT_EQ(hash_results[0][HR_FLAGS0] & HR0_SINGLE_MARK, 0);
    EXPECT_EQ(hash_results[1][HR_FLAGS0] & HR0_SINGLE_MARK, 1);
    EXPECT_EQ(tcam_results[1][TCAM_CHILD_ACT], TCAM_ACT_ALWAYS); // no marking carried over
    EXPECT_EQ(tcam_results[1][TC_CHILD_MARKS[0]], 0xff);
}

TEST_F(ClassresTest, SharedBucketTakesTheDefinition)
{
    // Two policers share a bucket by name: one defines it, the others refer to it. The pass copies
    // the definition into the referring class.
    plwkr_police_data defines{}, refers{}, other{};
    defines.sbuck_type = PLWKR_SBUCK_DEFINES;
    defines.sbuck_name = "gold";
    refers.sbuck_type = PLWKR_SBUCK_REFERS;
    refers.sbuck_name = "gold";
    other.sbuck_type = PLWKR_SBUCK_REFERS;
    other.sbuck_name = "silver";
    class_info *d = top(0);
    tree_.police(d, {mark(PLWKR_SET_DSCP, 3)}, {drop()}, {drop()});
    // tree_.police() pointed the class at the tree's own police data; this replaces it with the
    // data that names the bucket. The order matters, as police() would overwrite it.
    d->tmp->police_action = &defines;
    d->police_stats_id = 0x300;
    police_params *dp = qos_ea_tm_police(d->tmp, TM_CFG_POLICE_FIRST);
    dp->tb_algo = 3;
    dp->cir_kbps = 1000;
    class_info *r = top(1);
    // Chosen to differ from the definition's actions, so that equal records afterwards prove a
    // copy.
    tree_.police(r, {transmit()}, {transmit()}, {transmit()});
    r->tmp->police_action = &refers;
    uint32_t n = 0;
    ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    EXPECT_EQ(std::memcmp(r->tmp->tm_config + TM_CFG_POLICE_FIRST,
                          d->tmp->tm_config + TM_CFG_POLICE_FIRST, sizeof(police_params)),
              0);
    EXPECT_EQ(std::memcmp(r->tmp->police_record, d->tmp->police_record, 160), 0);
    // The class reports the definition's stats id, which is also written to its traffic-manager
    // result and to its hash result.
    EXPECT_EQ(r->police_stats_id, 0x300u);
    EXPECT_EQ(u32_at(r->tmp->tm_result + TM_RESULT_POLICE_STATS_ID), 0x300u);
    EXPECT_EQ(uint32_t(r->police_flags & 0x0c), 0x0cu);
    EXPECT_EQ(u32_at(hash_results[1] + HR_POLICE1), 0x300u);
    EXPECT_EQ(tcam_results[1][TC_CHILD_MARKS[0]], 0x1f); // the definition's conform marking

    class_info *parent = top(2); // a scheduler: its bucket is resolved though it has no result
    // The child turns the class into a scheduler. Its policer still refers to "silver", which no
    // class defines, so the pass fails after the two results of classes 0 and 1.
    tree_.add(parent, 3);
    tree_.police(parent, {transmit()}, {drop()}, {drop()});
    parent->tmp->police_action = &other;
    EXPECT_EQ(prepare(QOS_EA_ADD, &n), QOS_EA_ERR_SBUCK_NOT_DEFINED);
    EXPECT_EQ(n, 2u);
}

// Members of one bundle find the same entry by the bundle's ifh. The first add stores its bucket,
// later adds take that bucket and raise the reference count, and removes lower it until the entry
// goes away.
TEST_F(ClassresTest, BundleMembersShareTheAggregatePolicerOfTheClass)
{
    int exists = 0;
    ASSERT_EQ(qos_ea_chkpt_init(nullptr, &exists), 0u);
    ASSERT_EQ(qos_util_bundle_agg_pol_tables_init(), 0u);
    // Switches the mode on for this test; the guard puts the old value back at the end.
    agent_test::scoped_global<uint32_t> mode(bundle_agg_policer_cfg, 1);
    class_info *c = top(0);
    tree_.police(c, {transmit()}, {drop()}, {drop()});
    ifq_.ifh = 0x900;
    ifq_.bndl = 1;
    uint32_t n = 0;
    struct member {
        uint32_t ul_ifh, own_bucket;
    } members[] = {{0x901, 0x444}, {0x902, 0x555}};
    for (const member &m : members) {
        ifq_.ul_ifh = m.ul_ifh;
        // Reset before each add, because the pass before wrote the shared bucket here. The second
        // member starts with 0x555 and must end with 0x444.
        c->police_stats_id = m.own_bucket;
        ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
        EXPECT_EQ(c->police_stats_id, 0x444u); // the first member's bucket
        EXPECT_EQ(u32_at(hash_results[0] + HR_POLICE1), 0x444u);
    }
    bundle_agg_pol *entry = nullptr;
    ASSERT_EQ(qos_util_search_bundle_agg_pol_hash_tbl(0x900, 0, 0, 0, &entry), 0u);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->ref_count, 2u);
    for (const member &m : members) {
        ifq_.ul_ifh = m.ul_ifh;
        ASSERT_EQ(prepare(QOS_EA_REMOVE, &n), 0u);
    }
    // The search returns 0 here as well; that the entry is gone shows in the null pointer.
    ASSERT_EQ(qos_util_search_bundle_agg_pol_hash_tbl(0x900, 0, 0, 0, &entry), 0u);
    EXPECT_EQ(entry, nullptr);
    qos_util_bundle_agg_pol_tables_free();
}

} // namespace
} // namespace classres_test

namespace classres_test
{
namespace
{

// The classification policy of a dual-policy pair takes its queue from the matching class of
// the queuing policy; the matching data is released after the pass, also after a failure.
TEST_F(ClassresTest, DualPolicyClassificationClassUsesTheMatchingQueuingClass)
{
    ASSERT_EQ(qos_util_api_init(), 0u);
    if_qos queuing{};
    queuing.ifh = ifq_.ifh;
    queuing.ul_ifh = ifq_.ul_ifh;
    queuing.dir = 1;
    queuing.policy_type = 1;
    queuing.seq_id = 2;
    queue_init(&queuing.class_list, QOS_MAX_CLASSES);
    // A second tree that lays its class out in the same classes_. Both trees use walk index 0, so
    // it must be filled before top(0): the later add owns the list entry, and the pass has to find
    // the classification class there.
    ClassTree queuing_tree(classes_);
    class_info *qc = queuing_tree.add(nullptr, 0, TYPE_NEW, &queuing.class_list);
    qc->hal_aux_word = 0x5555;
    qc->qid_words[0] = 0x61;
    qc->qid_words[1] = 0x62;
    // The pass finds the partner policy through the interface store, so it must be inserted before
    // prepare(). The two share interface, direction and policy type, and differ in seq_id.
    ASSERT_EQ(qos_util_insert_if_qos(&queuing), 0u);

    ifq_.dir = 1;
    ifq_.policy_type = 1;
    ifq_.seq_id = 1;
    class_info *c = top(0); // sets no traffic class: matches the queuing class open to all
    // Run before each pass, because the pass releases the queuing class's tmp with the matching
    // data; a null pointer is replaced with a zeroed one.
    auto open_queuing_class = [&] {
        if (!qc->tmp)
            qc->tmp = static_cast<tmp *>(std::calloc(1, sizeof(tmp)));
        qc->tmp->tc_mark_flag = 0x4;
        // Byte 2 of a hash result is the ACOS byte. The classification class takes it over, hence
        // the 0x01 at offset 2 below.
        qc->tmp->hash_result[2] = 1; // its acos
    };
    open_queuing_class();
    uint32_t n = 0;
    ASSERT_EQ(prepare(QOS_EA_ADD, &n), 0u);
    EXPECT_EQ(c->tmp->queue_class, qc);
    // Offsets 4 and 8 are the queuing class's qid_words[1] and [0], 0x62 and 0x61, and offset 20
    // holds its hal_aux_word 0x5555.
    std::vector<uint8_t> want =
        with(QOS_EA_HASH_RESULT_BYTES,
             {{0, 0x02}, {1, 0x28}, {2, 0x01}, {4, 0x62}, {8, 0x61}, {20, 0x55}, {21, 0x55}});
    EXPECT_EQ(bytes_of(hash_results[0], QOS_EA_HASH_RESULT_BYTES), want);
    EXPECT_EQ(c->qid_words[1], 0u); // the class keeps its own queue ids
    EXPECT_EQ(qos_ea_matching_class_count, 0u);

    open_queuing_class();
    // Flag 0x1 says that the class sets a traffic class. Now a queuing class that takes 9 is
    // needed, and the one that is open to classes without a setting no longer matches.
    c->tmp->tc_mark_flag = 0x1; // sets traffic class 9, which no queuing class takes
    c->tmp->tc_mark_value = 9;
    EXPECT_EQ(prepare(QOS_EA_ADD, &n), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_matching_class_count, 0u);
    // The pointer must be null and not merely released, because the tree's destructor frees
    // whatever tmp still points to.
    EXPECT_EQ(qc->tmp, nullptr);
    // Takes the local record out of the store before the function ends.
    qos_util_remove_if_qos(&queuing);
}

} // namespace
} // namespace classres_test
