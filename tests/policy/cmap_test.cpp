// Class-map match processing: every match kind into the key manager's class record, the limits
// and refusals with their codes, the flow-QoS and traffic-class bookkeeping, and the access-list
// lookups with their digest.
#include <cstring>
#include <string>
#include <vector>

#include "agent/stores/bundle_agg_pol.h"
#include "agent/stores/if_qos_store.h"
#include "tests/policy/cmap_fixture.h"

namespace cmap_test
{
namespace
{

// ---- Match data ------------------------------------------------------------------------------
const plwkr_u8_range dscp_ranges[] = {{46, 46}, {10, 12}};
// The key manager's slot is expected to hold the count as four little-endian bytes, then a low and
// a high byte for each range: this data becomes 2,0,0,0,46,46,10,12.
const plwkr_match_u8_ranges dscp_data{2, dscp_ranges};
const uint8_t prec_values[] = {1, 2};
const plwkr_match_u8_values prec_data{2, prec_values};
const plwkr_u16_range proto_ranges[] = {{6, 6}, {17, 17}};
const plwkr_match_u16_ranges proto_data{2, proto_ranges};
const plwkr_u16_range vlan_ranges[] = {{100, 200}};
const plwkr_match_u16_ranges vlan_data{1, vlan_ranges};
// The upper bound is wider than a byte on purpose. The slot keeps the low byte of each bound, so 3
// stays 3 and 0x107 becomes 7.
const plwkr_u16_range qos_grp_ranges[] = {{3, 0x107}};
const plwkr_match_u16_ranges qos_grp_data{1, qos_grp_ranges};
const uint32_t dei_one = 1, dei_two = 2;
const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const plwkr_ethertype_entry arp[] = {{0x0806, 0}};
const plwkr_match_ethertype arp_data{1, arp};

// Takes ints so that a row can mix numbers and character literals without narrowing errors; the
// iterator constructor turns each one into a byte.
std::vector<uint8_t> bytes(std::initializer_list<int> v)
{
    return std::vector<uint8_t>(v.begin(), v.end());
}

// One row ties the walker's kind number to the key manager's own type number. The two numberings
// differ (kind 12 becomes type 4, kind 15 becomes type 5), so a row has to state both.
struct kind_case {
    const char *name;
    uint32_t kind;
    const void *data;
    uint32_t km_type;
    std::vector<uint8_t> slot; // expected first bytes of the slot; empty: the fill stays
};

// Sixteen-bit ranges appear low byte first, so protocol 6 to 6 reads 6,0,6,0. The access-list rows
// expect the list's name with its ending zero byte, not its entries. Rows with an empty slot are
// kinds that the type number alone describes.
const kind_case supported_cases[] = {
    {"ipv4_dscp", 1, &dscp_data, 1, bytes({2, 0, 0, 0, 46, 46, 10, 12})},
    {"ipv4_prec", 2, &prec_data, 2, bytes({2, 0, 0, 0, 1, 2})},
    {"ipv6_dscp", 3, &dscp_data, 3, bytes({2, 0, 0, 0, 46, 46, 10, 12})},
    {"ipv6_prec", 12, &prec_data, 4, bytes({2, 0, 0, 0, 1, 2})},
    {"dscp", 15, &dscp_data, 5, bytes({2, 0, 0, 0, 46, 46, 10, 12})},
    {"prec", 16, &prec_data, 6, bytes({2, 0, 0, 0, 1, 2})},
    {"protocol", 17, &proto_data, 7, bytes({2, 0, 0, 0, 6, 0, 6, 0, 17, 0, 17, 0})},
    {"mpls_exp", 20, &prec_data, 8, bytes({2, 0, 0, 0, 1, 2})},
    {"cos", 27, &prec_data, 9, bytes({2, 0, 0, 0, 1, 2})},
    {"cos_inner", 28, &prec_data, 10, bytes({2, 0, 0, 0, 1, 2})},
    {"dei", 29, &dei_one, 24, bytes({1, 0, 0, 0})},
    {"vlan", 31, &vlan_data, 11, bytes({1, 0, 0, 0, 100, 0, 200, 0})},
    {"vlan_inner", 32, &vlan_data, 12, bytes({1, 0, 0, 0, 100, 0, 200, 0})},
    {"src_mac", 34, mac, 14, bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55})},
    {"dst_mac", 35, mac, 15, bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55})},
    {"qos_group_low_bytes", 39, &qos_grp_data, 19, bytes({1, 0, 0, 0, 3, 7})},
    {"discard_class", 41, &prec_data, 20, bytes({2, 0, 0, 0, 1, 2})},
    {"vpls_multicast", 44, nullptr, 27, {}},
    {"vpls_broadcast", 45, nullptr, 28, {}},
    {"vpls_control", 46, nullptr, 29, {}},
    {"ethertype_arp", 89, &arp_data, 26, {}},
    {"ipv4_acl", 47, "acl4", 22, bytes({'a', 'c', 'l', '4', 0})},
    {"ipv6_acl", 48, "acl6", 23, bytes({'a', 'c', 'l', '6', 0})},
    {"es_acl", 99, "acles", 30, bytes({'a', 'c', 'l', 'e', 's', 0})},
};

class SupportedKind : public CmapTest, public ::testing::WithParamInterface<kind_case>
{
};

// Each kind lands in slot 1 behind a DSCP match, with its type, the walker's flags, and its
// values; slots after it keep their fill.
TEST_P(SupportedKind, FillsItsSlot)
{
    const kind_case &k = GetParam();
    // The DSCP match in front takes slot 0, so the row's kind must land in slot 1. The last
    // argument is the class-map mode, checked below as 1, and the match flag 1 must arrive
    // unchanged.
    ASSERT_EQ(process({match(1, &dscp_data), match(k.kind, k.data, 1)}, nullptr, 0, 1, 1), 0u);
    const km_class_record *rec = km_last();
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->policy_name, "p");
    EXPECT_STREQ(rec->class_name, "c");
    EXPECT_EQ(rec->mode, 1u);
    EXPECT_EQ(rec->leaf, 1u);
    EXPECT_EQ(rec->match_all, 0u);
    EXPECT_EQ(rec->km_match_type[1], k.km_type);
    EXPECT_EQ(rec->match_flags[1], 1u);
    // The types of unused slots are zero while their flags and bytes keep the 0xFF fill, so a type
    // of 0 is what marks a slot as unused.
    EXPECT_EQ(rec->km_match_type[2], 0u);
    EXPECT_EQ(rec->match_flags[2], 0xFFFFFFFFu) << "an unused slot keeps its fill";
    std::vector<uint8_t> fill(KM_MATCH_SLOT_SIZE, 0xFF);
    EXPECT_EQ(memcmp(rec->slots[2].bytes, fill.data(), fill.size()), 0);
    if (k.slot.empty())
        EXPECT_EQ(memcmp(rec->slots[1].bytes, fill.data(), fill.size()), 0);
    else
        EXPECT_EQ(std::vector<uint8_t>(rec->slots[1].bytes, rec->slots[1].bytes + k.slot.size()),
                  k.slot);
    // The interface record is zeroed in SetUp for each parameter, so the bit can only come from
    // this row. Kind 39 alone sets it.
    EXPECT_EQ(uint32_t(ifq_->qos_present_grp), k.kind == 39 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SupportedKind, ::testing::ValuesIn(supported_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Refused kinds store their own type (31 for the rest) in the slot and never reach the key
// manager.
TEST_F(CmapTest, RefusedKindsStoreTheirTypeAndFail)
{
    // Pairs of walker kind and the type expected in the slot. Four kinds without a type of their
    // own share 31.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {33, 13}, {36, 16}, {37, 17}, {38, 18}, {100, 21}, {4, 31}, {54, 31}, {101, 31}, {140, 31}};
    for (auto [kind, type] : cases) {
        // The copy step is called directly because a refused class never reaches the key manager,
        // where its record could be read. The 0xFF fill lets the checks tell a type and flags that
        // were written from ones left alone.
        km_class_record rec;
        memset(&rec, 0xFF, sizeof(rec));
        uint32_t add = 1;
        class_info *ci = make_class("c");
        EXPECT_EQ(qos_ea_copy_cmap_data(ifq_.get(), make_cmap({match(kind, nullptr, 1)}), &rec, ci,
                                        0, 0, 1, &add),
                  QOS_EA_ERR_MATCH_KIND)
            << kind;
        EXPECT_EQ(rec.km_match_type[0], type) << kind;
        EXPECT_EQ(rec.match_flags[0], 1u) << kind;
    }
    EXPECT_EQ(process({match(37)}), QOS_EA_ERR_MATCH_KIND);
    EXPECT_EQ(km_get_num_classes("p"), 0u);
}

// ---- Limits -------------------------------------------------------------------------------------

std::vector<plwkr_u8_range> u8_ranges(uint32_t n)
{
    std::vector<plwkr_u8_range> v;
    // Builds n one-value ranges, 0 to n-1. The bounds are bytes, so values would repeat from n =
    // 257 on.
    for (uint32_t i = 0; i < n; i++)
        v.push_back({uint8_t(i), uint8_t(i)});
    return v;
}

TEST_F(CmapTest, ValueCountsAboveTheKindLimitAreRefusedNamingTheLimit)
{
    // One array backs both the accepted and the refused count, and its entries are all alike. The
    // limit therefore applies to the count the walker gives, and equal ranges are not merged
    // before counting.
    std::vector<plwkr_u16_range> vlans(65, plwkr_u16_range{1, 2});
    plwkr_match_u16_ranges vlan64{64, vlans.data()}, vlan65{65, vlans.data()};
    std::vector<uint8_t> cos(9, 1);
    plwkr_match_u8_values cos8{8, cos.data()}, cos9{9, cos.data()};
    auto dscp = u8_ranges(65);
    plwkr_match_u8_ranges dscp65{65, dscp.data()};
    plwkr_match_u16_ranges grp65{65, vlans.data()};

    // Exactly 64 ranges and exactly 8 values are still accepted; the refusals start one above.
    EXPECT_EQ(process({match(31, &vlan64)}), 0u);
    EXPECT_EQ(process({match(27, &cos8)}), 0u);
    std::string text = printed(store_cat::error, [&] {
        EXPECT_EQ(process({match(31, &vlan65)}), QOS_EA_ERR_MATCH_COUNT);
        EXPECT_EQ(process({match(27, &cos9)}), QOS_EA_ERR_MATCH_COUNT);
    });
    EXPECT_NE(text.find("Number of match vlan exceeds 64"), std::string::npos) << text;
    EXPECT_NE(text.find("Number of match cos exceeds 8"), std::string::npos) << text;

    EXPECT_EQ(process({match(15, &dscp65)}), QOS_EA_ERR_MATCH_COUNT);
    // Cleared so that the check below sees only what the refused match did. The bit is set before
    // the count is judged, so a failed class still leaves it on the interface record.
    ifq_->qos_present_grp = 0;
    EXPECT_EQ(process({match(39, &grp65)}), QOS_EA_ERR_MATCH_COUNT);
    EXPECT_EQ(uint32_t(ifq_->qos_present_grp), 1u) << "set whether or not the count is accepted";
}

TEST_F(CmapTest, EightSlotTakingMatchesAtMost)
{
    // Equal matches are not folded together: the same DSCP match eight times fills slots 0 to 7,
    // which the check of slot 7 confirms.
    std::vector<plwkr_cmatch> eight(8, match(15, &dscp_data));
    EXPECT_EQ(process(eight), 0u);
    EXPECT_EQ(km_last()->km_match_type[7], 5u);

    // Kinds 98, 40 and 49 take no slot, yet they are refused too once eight slots are full, so the
    // limit is tested before the kind is looked at. The message is checked as well because a match
    // without its data can return the same code.
    for (uint32_t ninth : {15u, 98u, 40u, 49u}) {
        auto nine = eight;
        nine.push_back(match(ninth));
        std::string text = printed(store_cat::error, [&] {
            EXPECT_EQ(process(nine), QOS_EA_ERR_INVALID) << "ninth match of kind " << ninth;
        });
        EXPECT_NE(text.find("exceeded max matches (8)"), std::string::npos) << text;
    }
    // Matches that take no slot do not count.
    auto with_any = eight;
    // Position matters here. In front, kind 98 leaves the slot index at 0 and the eight DSCP
    // matches still fit; as the ninth match the same kind was refused above.
    with_any.insert(with_any.begin(), match(98));
    EXPECT_EQ(process(with_any), 0u);
}

TEST_F(CmapTest, ModeAndSingleValueChecks)
{
    std::string text = printed(store_cat::error, [&] {
        EXPECT_EQ(process({match(15, &dscp_data)}, nullptr, 0, 1, 2), QOS_EA_ERR_CMAP_MODE);
    });
    EXPECT_NE(text.find("Policy: p Class c Error unknown cmap-mode 2"), std::string::npos) << text;
    EXPECT_EQ(process({match(29, &dei_two)}), QOS_EA_ERR_INVALID);

    // Three separate reasons for refusal: another ethertype, ARP with a nonzero second field, and
    // two entries even though each one is acceptable alone.
    const plwkr_ethertype_entry ip[] = {{0x0800, 0}}, arp_odd[] = {{0x0806, 1}},
                                two[] = {{0x0806, 0}, {0x0806, 0}};
    for (plwkr_match_ethertype bad :
         {plwkr_match_ethertype{1, ip}, plwkr_match_ethertype{1, arp_odd},
          plwkr_match_ethertype{2, two}})
        EXPECT_EQ(process({match(89, &bad)}), QOS_EA_ERR_MATCH_ETHERTYPE);
    EXPECT_EQ(process({match(15, nullptr)}), QOS_EA_ERR_INVALID) << "a match without its data";
    // None of the refusals above may leave a partly filled class behind in the key manager.
    EXPECT_EQ(km_get_num_classes("p"), 0u);
}

TEST_F(CmapTest, IgnoredKindsWriteTypeZeroAndAreOverwritten)
{
    // Both matches write type and flags into slot 0 because neither moves the slot index on. This
    // is why flags of 1 are seen beside a type of 0.
    ASSERT_EQ(process({match(98, nullptr, 1), match(0, nullptr, 1)}), 0u);
    EXPECT_EQ(km_last()->km_match_type[0], 0u);
    EXPECT_EQ(km_last()->match_flags[0], 1u);
    ASSERT_EQ(process({match(98, nullptr, 1), match(15, &dscp_data)}), 0u);
    EXPECT_EQ(km_last()->km_match_type[0], 5u);
    // The DSCP match reuses slot 0 and must replace the flags as well as the type; otherwise the 1
    // left by kind 98 would be taken as the flags of the DSCP match.
    EXPECT_EQ(km_last()->match_flags[0], 0u);
}

TEST_F(CmapTest, ClassDefaultMatchesEverythingAndKeyManagerOnlyForANewPolicyMap)
{
    class_info *def = make_class("class-default");
    def->node_flags = CLASS_NODE_LEAF | CLASS_NODE_DEFAULT;
    ASSERT_EQ(process({match(98)}, def), 0u);
    EXPECT_EQ(km_last()->match_all, 1u);

    // Two ways to succeed without adding a class: a policy map the key manager already has
    // (km_unique 0), and policy type 1 with sequence 2. The count stays at the one class added for
    // class-default.
    ifq_->km_unique = 0;
    EXPECT_EQ(process({match(15, &dscp_data)}), 0u);
    ifq_->km_unique = 1;
    ifq_->policy_type = 1;
    ifq_->seq_id = 2;
    EXPECT_EQ(process({match(15, &dscp_data)}), 0u);
    EXPECT_EQ(km_get_num_classes("p"), 1u);

    // The fault fires on one call only. The policy type goes back to 0 first, since otherwise the
    // key manager would not be called and the fault would never be met.
    plat::fault_set("km_add_class", plat::fault_mode::once);
    ifq_->policy_type = 0;
    EXPECT_NE(process({match(15, &dscp_data)}), 0u) << "the key manager's refusal is the result";
}

// ---- Flow QoS -----------------------------------------------------------------------------------

TEST_F(CmapTest, FlowKeyAloneMatchesEverythingAndTakesNoSlot)
{
    // The last field is the idle timeout. It is stored in units of ten, so 300 gives a flow age of
    // 30; the first field, 2, becomes the mask mode.
    plwkr_match_flow_key key{2, 0, 1, 0, 0, 300};
    ASSERT_EQ(process({match(49, &key)}), 0u);
    EXPECT_EQ(km_last()->match_all, 1u);
    EXPECT_EQ(last_->class_flags2 & (CLASS_FLOW_UBRL | CLASS_FLOW_CAC), CLASS_FLOW_UBRL);
    EXPECT_EQ(uint32_t(last_->flow_age), 30u);
    EXPECT_EQ(uint32_t(last_->flow_mask_mode), 2u);
    EXPECT_EQ(uint32_t(ifq_->is_flow_qos), 1u);

    // The flow key leaves the slot index at 0, so DSCP takes that slot. With a real match present
    // the class no longer matches everything.
    ASSERT_EQ(process({match(49, &key), match(15, &dscp_data)}), 0u);
    EXPECT_EQ(km_last()->match_all, 0u);
    EXPECT_EQ(km_last()->km_match_type[0], 5u) << "the flow key's slot is overwritten";
}

TEST_F(CmapTest, FlowKeyRefusalsAndIdleTimeouts)
{
    // The third field must be 1 and the mask mode at most 3. A timeout of 0 selects age 3;
    // otherwise 10 to 2550 is accepted and divided by ten, rounding down (25 gives 2, 2550 gives
    // 255). The max-count refusal leaves age 1 because the timeout was already stored by then.
    struct {
        plwkr_match_flow_key key;
        qos_rc rc;
        uint32_t age;
    } cases[] = {
        {{1, 0, 2, 0, 0, 0}, QOS_EA_ERR_UBRL_KEYS, 0},
        {{1, 0, 0, 0, 0, 0}, QOS_EA_ERR_UBRL_KEYS, 0},
        {{4, 0, 1, 0, 0, 0}, QOS_EA_ERR_UBRL_MASK_MODE, 0},
        {{1, 0, 1, 0, 0, 0xFFFF}, QOS_EA_ERR_UBRL_NO_TIMEOUT, 0},
        {{1, 0, 1, 0, 0, 9}, QOS_EA_ERR_UBRL_TIMEOUT, 0},
        {{1, 0, 1, 0, 0, 2551}, QOS_EA_ERR_UBRL_TIMEOUT, 0},
        {{1, 0, 1, 0, 5, 10}, QOS_EA_ERR_UBRL_MAX_COUNT, 1},
        {{1, 0, 1, 0, 0, 0}, 0, 3},
        {{1, 0, 1, 0, 0, 10}, 0, 1},
        {{3, 0, 1, 0, 0, 2550}, 0, 255},
        {{1, 0, 1, 0, 0, 25}, 0, 2},
    };
    for (const auto &c : cases) {
        // The cases share one interface record, so the bit is cleared before each. The class is
        // new each time, which is why a refused case can expect an age of 0.
        ifq_->is_flow_qos = 0;
        EXPECT_EQ(process({match(49, &c.key)}), c.rc) << c.key.idle_timeout;
        EXPECT_EQ(uint32_t(last_->flow_age), c.age) << c.key.idle_timeout;
        EXPECT_EQ(uint32_t(ifq_->is_flow_qos), 1u) << "set in every case";
    }
}

TEST_F(CmapTest, CacMatchesNeedAParent)
{
    // Without a class argument the fixture makes one at the top level, whose parent is null.
    EXPECT_EQ(process({match(96)}), QOS_EA_ERR_CAC_NO_PARENT);
    EXPECT_EQ(process({match(97)}), QOS_EA_ERR_CAC_NO_PARENT);
}

TEST_F(CmapTest, UnadmitClassStaysOutAndItsClassDefaultBecomesTheAdmitClass)
{
    class_info *parent = make_cac_parent();
    // The two children start with walk indexes 1 and 2 and end with them exchanged: this class
    // moves to 2, and the class-default processed after it moves to 1.
    class_info *unadmit = make_class("rejected", parent, 1);
    ASSERT_EQ(process({match(97)}, unadmit), 0u);
    EXPECT_EQ(km_get_num_classes("p"), 0u);
    EXPECT_EQ(uint32_t(unadmit->walk_idx), 2u);
    EXPECT_TRUE(unadmit->class_flags2 & CLASS_KM_KEPT_OUT);
    EXPECT_EQ(parent->police_flags & CLASS_POLICE_CAC_REJECT_DROP, 0);

    class_info *def = make_class("class-default", parent, 2);
    def->node_flags |= CLASS_NODE_DEFAULT;
    ASSERT_EQ(process({match(98)}, def), 0u);
    EXPECT_EQ(uint32_t(def->walk_idx), 1u) << "the class-default takes the lower walk index";
    // The class-default gets the parent's counter id and CAC flag but not the flag that says it
    // owns the counter; ownership stays with the parent.
    EXPECT_EQ(def->class_flags2 & (CLASS_FLOW_CAC | CLASS_FLOW_OWNS_COUNTER), CLASS_FLOW_CAC);
    EXPECT_EQ(uint32_t(def->flow_counter_id), 1234u);
    EXPECT_EQ(uint32_t(def->flow_max_count), 99u);
    ASSERT_EQ(km_get_num_classes("p"), 1u);
    EXPECT_EQ(km_last()->match_all, 1u);
}

TEST_F(CmapTest, AdmitClassSharesTheParentsFlowDataAndKeepsTheClassDefaultOut)
{
    class_info *parent = make_cac_parent();
    class_info *admit = make_class("admitted", parent, 1);
    ASSERT_EQ(process({match(96)}, admit), 0u);
    EXPECT_EQ(km_last()->match_all, 1u);
    EXPECT_EQ(uint32_t(admit->flow_age), 6u);
    EXPECT_EQ(uint32_t(admit->flow_mask_mode), 2u);
    EXPECT_TRUE(parent->class_flags2 & CLASS_FLOW_HAS_ADMIT);
    EXPECT_EQ(parent->police_flags & CLASS_POLICE_CAC_REJECT_DROP, 0);
    EXPECT_EQ(uint32_t(ifq_->is_flow_qos), 1u);

    // The order matters: the admit class ran first and left CLASS_FLOW_HAS_ADMIT on the shared
    // parent. With an admit class present, the class-default is kept out and its walk index stays
    // at 2.
    class_info *def = make_class("class-default", parent, 2);
    def->node_flags |= CLASS_NODE_DEFAULT;
    ASSERT_EQ(process({match(98)}, def), 0u);
    EXPECT_TRUE(def->class_flags2 & CLASS_KM_KEPT_OUT);
    EXPECT_EQ(uint32_t(def->walk_idx), 2u);
    EXPECT_EQ(km_get_num_classes("p"), 1u);
}

// ---- Traffic classes ----------------------------------------------------------------------------

const plwkr_u8_range tc_1_2[] = {{1, 2}};
const plwkr_u8_range tc_2_3[] = {{2, 3}};
const plwkr_u8_range tc_5[] = {{5, 5}};
const plwkr_u8_range tc_70[] = {{70, 70}}; // 70 mod 64 = 6
const plwkr_match_u8_ranges tc12{1, tc_1_2}, tc23{1, tc_2_3}, tc5{1, tc_5}, tc70{1, tc_70};

// The mask is 64 bits wide, so the 1 is widened before the shift; shifting a plain int by 32 or
// more is undefined. Arguments must be 0 to 63.
uint64_t bits(std::initializer_list<int> tcs)
{
    uint64_t v = 0;
    for (int t : tcs)
        v |= uint64_t(1) << t;
    return v;
}

TEST_F(CmapTest, TrafficClassMatchesAccumulateAndMatchNotComplements)
{
    // The sets are joined: 1 to 2, 5, and 70, which wraps to bit 6.
    ASSERT_EQ(process({match(40, &tc12), match(40, &tc5), match(40, &tc70)}), 0u);
    EXPECT_EQ(last_->tmp->tc_mark_value, bits({1, 2, 5, 6}));
    EXPECT_EQ(last_->tmp->tc_mark_flag, TC_MARK_VALID);
    EXPECT_EQ(km_last()->km_match_type[0], 0u) << "a traffic-class match takes no slot";

    // One negated match turns the whole joined set around. The result is everything except 1, 2
    // and 5, not "1 and 2 but not 5", and the set is marked open.
    ASSERT_EQ(process({match(40, &tc12), match(40, &tc5, PLWKR_MATCH_FLAG_NOT)}), 0u);
    EXPECT_EQ(last_->tmp->tc_mark_value, ~bits({1, 2, 5}));
    EXPECT_EQ(last_->tmp->tc_mark_flag, TC_MARK_VALID | TC_MARK_OPEN);

    std::vector<plwkr_u8_range> many(65, plwkr_u8_range{1, 1});
    plwkr_match_u8_ranges tc65{65, many.data()};
    EXPECT_EQ(process({match(40, &tc65)}), QOS_EA_ERR_MATCH_COUNT);
}

TEST_F(CmapTest, QueuingPolicyGivesEachTrafficClassToItsFirstLeafClass)
{
    // Type 1 with sequence 2 selects the queuing policy, where classes compete for traffic
    // classes. What is taken is remembered between calls, so the calls below depend on their order
    // and on the reset in SetUp.
    ifq_->policy_type = 1;
    ifq_->seq_id = 2;
    ASSERT_EQ(process({match(40, &tc12)}), 0u);
    // This class asks for 2 and 3, but the class before it already has 2, so only 3 is left for
    // it.
    ASSERT_EQ(process({match(40, &tc23)}), 0u);
    EXPECT_EQ(last_->tmp->tc_mark_value, bits({3}));
    EXPECT_EQ(qos_ea_prev_match_tc(), bits({1, 2, 3}));
    EXPECT_EQ(qos_ea_prev_not_tc(), 0);

    // A class without a traffic-class match takes every class left, as an open set.
    ASSERT_EQ(process({match(15, &dscp_data)}), 0u);
    EXPECT_EQ(last_->tmp->tc_mark_value, ~bits({1, 2, 3}));
    EXPECT_EQ(last_->tmp->tc_mark_flag, TC_MARK_VALID | TC_MARK_OPEN);
    EXPECT_EQ(qos_ea_prev_not_tc(), 1);
    EXPECT_EQ(km_get_num_classes("p"), 0u) << "the queuing policy never reaches the key manager";

    // After an open set no later set is open.
    ASSERT_EQ(process({match(40, nullptr)}), 0u);
    EXPECT_EQ(last_->tmp->tc_mark_flag, TC_MARK_VALID);
    EXPECT_EQ(last_->tmp->tc_mark_value, 0u);
}

TEST_F(CmapTest, ChildTrafficClassesStayInsideTheParentsSet)
{
    class_info *parent = make_class("parent");
    parent->node_flags = 0;
    parent->tmp->tc_mark_value = bits({1, 2});
    parent->tmp->tc_mark_flag = TC_MARK_VALID;
    class_info *child = make_class("child", parent, 1);
    // Starts with another flag set, so the final comparison also shows that processing clears it.
    child->tmp->tc_mark_flag = TC_MARK_SETS;
    // "Not 2 to 3" alone would be everything but those two. Cut down to the parent's 1 and 2, it
    // leaves only 1, and because the parent's set is closed the child's is not marked open.
    ASSERT_EQ(process({match(40, &tc23, PLWKR_MATCH_FLAG_NOT)}, child), 0u);
    EXPECT_EQ(child->tmp->tc_mark_value, bits({1}));
    EXPECT_EQ(child->tmp->tc_mark_flag, TC_MARK_VALID) << "closed parent, set bit cleared";
}

// ---- Access lists -------------------------------------------------------------------------------

class AclKind : public CmapTest, public ::testing::WithParamInterface<uint32_t>
{
  protected:
    const char *list_name() const
    {
        return GetParam() == 47 ? "acl4" : GetParam() == 48 ? "acl6" : "acles";
    }
    // The digest of a class matching the list as configured now.
    std::vector<uint8_t> digest()
    {
        // Each call uses a new class, so no digest carries over from the last one. EXPECT is
        // needed here because a googletest ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(process({match(GetParam(), list_name())}), 0u);
        return std::vector<uint8_t>(last_->acl_chksum, last_->acl_chksum + 16);
    }
};

TEST_P(AclKind, DigestFollowsTheEntriesOnly)
{
    const std::vector<uint8_t> base = digest();
    EXPECT_NE(base, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(digest(), base) << "same entries, records built anew";
    EXPECT_TRUE(name_link_db_has_child(acl_2_policy, list_name(), "p"));

    // Each variant alters one property of the original list: a port bound, the order, an entry
    // removed, an entry added, and the action of an entry.
    const std::vector<std::vector<std::string>> changed = {
        {"permit udp any any range 5000 5101", "deny ip any any"},
        {"deny ip any any", "permit udp any any range 5000 5100"},
        {"permit udp any any range 5000 5100"},
        {"permit udp any any range 5000 5100", "deny ip any any", "permit ip any any"},
        {"deny udp any any range 5000 5100", "deny ip any any"},
    };
    for (const auto &entries : changed) {
        set_acls(entries);
        EXPECT_NE(digest(), base) << entries.size() << " entries";
    }
    // Going back to the original entries must give the original digest, so it depends on the
    // content and not on how many times the list was configured.
    set_acls({"permit udp any any range 5000 5100", "deny ip any any"});
    EXPECT_EQ(digest(), base);
}

TEST_P(AclKind, LookupFailuresReleaseTheListAndAreReported)
{
    // Each family looks its list up through a different library call, so the fault has to be set
    // on the matching one.
    const char *fault = GetParam() == 47   ? "ipv4_acl_getlist_evm"
                        : GetParam() == 48 ? "ipv6_acl_get_list_2"
                                           : "es_acl_get_definition";
    plat::fault_set(fault, plat::fault_mode::once);
    EXPECT_NE(process({match(GetParam(), list_name())}), 0u);
    EXPECT_EQ(km_get_num_classes("p"), 0u);
    EXPECT_EQ(process({match(GetParam(), "no-such-list")}), 2u);
    // Here the lookup succeeds and the walk over the entries fails, with the list already held.
    // TearDown fails the test if that path does not release it.
    plat::fault_set("acl_sequential_walk", plat::fault_mode::once);
    EXPECT_NE(process({match(GetParam(), list_name())}), 0u) << "a partial digest is a failure";
    EXPECT_EQ(km_get_num_classes("p"), 0u);
}

TEST_P(AclKind, VerifyWalkNeitherLooksUpNorDigests)
{
    // Every lookup is made to fail for the whole test, so a successful result proves that none was
    // attempted. The last argument of process, form_acl_ref 0, is what turns the lookup off.
    plat::fault_set("ipv4_acl_getlist_evm", plat::fault_mode::always);
    plat::fault_set("ipv6_acl_get_list_2", plat::fault_mode::always);
    plat::fault_set("es_acl_get_definition", plat::fault_mode::always);
    ASSERT_EQ(process({match(GetParam(), list_name())}, nullptr, 0, 0), 0u);
    EXPECT_EQ(std::vector<uint8_t>(last_->acl_chksum, last_->acl_chksum + 16),
              std::vector<uint8_t>(16, 0));
    EXPECT_FALSE(name_link_db_contains(acl_2_policy, list_name()));
    EXPECT_EQ(km_get_num_classes("p"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Families, AclKind, ::testing::Values(47u, 48u, 99u), [](const auto &info) {
    return info.param == 47 ? "ipv4" : info.param == 48 ? "ipv6" : "es";
});

TEST_F(CmapTest, EthernetServicesErrorInReturnedDataIsAFailure)
{
    plat::fault_set("es_acl_get_definition:ret_data", plat::fault_mode::once);
    // The code must differ from 2, the result for a list that does not exist, so that a caller can
    // tell a library failure from a missing list.
    qos_rc rc = process({match(99, "acles")});
    EXPECT_NE(rc, 0u);
    EXPECT_NE(rc, 2u) << "the library's error, not 'not found'";
    EXPECT_EQ(km_get_num_classes("p"), 0u);
    EXPECT_FALSE(name_link_db_contains(acl_2_policy, "acles"));
}

TEST_F(CmapTest, NoLinkForASecondUserOfTheKeyManagersPolicyMap)
{
    ifq_->km_unique = 0;
    ASSERT_EQ(process({match(47, "acl4")}), 0u);
    EXPECT_FALSE(name_link_db_contains(acl_2_policy, "acl4"));
}

TEST_F(CmapTest, DigestOfTwoListsCoversBoth)
{
    ASSERT_EQ(process({match(47, "acl4")}), 0u);
    std::vector<uint8_t> one(last_->acl_chksum, last_->acl_chksum + 16);
    // The twin has the same entries as acl4. A digest that covered only the first or only the last
    // list would equal the one-list digest, so the difference shows that both are added in.
    ASSERT_EQ(process({match(47, "acl4"), match(47, "acl4-twin")}), 0u);
    EXPECT_NE(std::vector<uint8_t>(last_->acl_chksum, last_->acl_chksum + 16), one);
}

// Replay: the stored digest is compared; a change marks the attachment for removal and addition.
class CmapReplayTest : public CmapTest
{
  protected:
    // Builds the class with the lists as they are, then changes them (or not) and replays.
    qos_rc replay_after(bool change)
    {
        // Both passes must use the same class object, because the replay compares against the
        // digest the first pass stored in it.
        class_info *ci = make_class("c");
        EXPECT_EQ(process({match(47, "acl4")}, ci), 0u);
        if (change)
            set_acls({"permit ip any any"});
        return process({match(47, "acl4")}, ci, 1);
    }
};

TEST_F(CmapReplayTest, UnchangedListsLeaveTheInterfaceAlone)
{
    EXPECT_EQ(replay_after(false), 0u);
    EXPECT_EQ(uint32_t(ifq_->flags), 0u);
    EXPECT_EQ(plcy_tgt_hash_count(mark_n_sweep_db), 0u);
}

TEST_F(CmapReplayTest, ChangedListMarksTheInterfaceAndThePolicy)
{
    ifq_->policy_handle = reinterpret_cast<void *>(0x42);
    EXPECT_EQ(replay_after(true), 0u);
    EXPECT_EQ(uint32_t(ifq_->flags), uint32_t(IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED));
    EXPECT_EQ(plcy_tgt_hash_expected(mark_n_sweep_db, "p"), 1u);
}

// A pair's half is re-applied as a single policy is: mark-and-sweep takes the pair.
TEST_F(CmapReplayTest, ChangedListOfADualPolicyMarksTheInterfaceAndThePolicy)
{
    // Sequence 1 of type 1 is the half that is not the queuing policy.
    ifq_->policy_type = 1;
    ifq_->seq_id = 1;
    EXPECT_EQ(replay_after(true), 0u);
    EXPECT_EQ(uint32_t(ifq_->flags), uint32_t(IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED));
    EXPECT_EQ(plcy_tgt_hash_expected(mark_n_sweep_db, "p"), 1u);
}

TEST_F(CmapReplayTest, ChangedListOfAMemberMarksTheBundlesOwnRecordToo)
{
    ASSERT_EQ(qos_util_api_init(), 0u);
    // The store keeps a pointer to this local record, as the flags read back from it show. It must
    // therefore be removed before the function ends.
    if_qos owner{};
    memset(&owner, 0, sizeof(owner));
    owner.ifh = 0x500;
    owner.dir = 1;
    ASSERT_EQ(qos_util_insert_if_qos(&owner), 0u);
    // The member carries the owner's handle and direction, by which the bundle's record is found,
    // while ul_ifh holds its own handle. Both records must end up marked.
    ifq_->ifh = 0x500;
    ifq_->ul_ifh = 0x501;
    ifq_->dir = 1;
    ifq_->bndl = 1;
    EXPECT_EQ(replay_after(true), 0u);
    qos_util_remove_if_qos(&owner);
    EXPECT_EQ(uint32_t(owner.flags), uint32_t(IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED));
    EXPECT_EQ(uint32_t(ifq_->flags), uint32_t(IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED));
}

// ---- A configured policy ------------------------------------------------------------------------

// The worked example's child policy, class by class, as the walk hands it over.
TEST_F(CmapTest, ConfiguredPolicyReachesTheKeyManagerClassByClass)
{
    const void *hd = handle("edge-child");
    ASSERT_NE(hd, nullptr);
    // The key manager and the name links are looked up by policy name, so the interface record
    // must carry the configured one instead of the fixture's "p".
    snprintf(ifq_->policy_name, sizeof(ifq_->policy_name), "edge-child");
    uint16_t walk_idx = 0;
    // Passing null gets the first class and passing a class gets the one after it; null ends the
    // walk.
    for (const plwkr_pclass *pc = plwkr_pmap_get_next_pclass_data_hd(hd, nullptr, 0, 0); pc;
         pc = plwkr_pmap_get_next_pclass_data_hd(hd, pc, 0, 0)) {
        const plwkr_cmap *cm = plwkr_pclass_get_cmap_data_hd(pc, 0);
        class_info *ci = make_class(plwkr_cmap_get_name(cm, 0), nullptr, walk_idx++);
        // The fixture marks a class only as a leaf, so the default flag has to be added before
        // processing, which relies on it to make the class match everything.
        if (plwkr_cmap_is_class_default(cm, 0))
            ci->node_flags |= CLASS_NODE_DEFAULT;
        ASSERT_EQ(qos_ea_process_classmap(cm, ifq_.get(), ci, nullptr, 0, PLWKR_FLAG_AGENT_WALK, 1),
                  0u);
    }
    ASSERT_EQ(km_get_num_classes("edge-child"), 4u);
    const km_class_record *voice = km_get_class("edge-child", 0);
    EXPECT_STREQ(voice->class_name, "voice");
    EXPECT_EQ(voice->km_match_type[0], 5u); // dscp ef
    EXPECT_EQ(voice->km_match_type[1], 9u); // cos 5
    // Bytes 0 to 3 hold the count, so byte 4 is the first value.
    EXPECT_EQ(voice->slots[1].bytes[4], 5);
    const km_class_record *video = km_get_class("edge-child", 1);
    EXPECT_EQ(video->km_match_type[1], 22u); // access-group ipv4 acl-video
    EXPECT_STREQ(reinterpret_cast<const char *>(video->slots[1].bytes), "acl-video");
    EXPECT_TRUE(name_link_db_has_child(acl_2_policy, "acl-video", "edge-child"));
    const km_class_record *business = km_get_class("edge-child", 2);
    EXPECT_EQ(business->mode, 1u);
    EXPECT_EQ(business->km_match_type[1], 19u); // not qos-group 7
    // The negation is handed on as a flag and the value is stored as configured, whereas a negated
    // traffic-class match is worked out into a complemented set.
    EXPECT_EQ(business->match_flags[1], PLWKR_MATCH_FLAG_NOT);
    EXPECT_EQ(uint32_t(ifq_->qos_present_grp), 1u);
    EXPECT_EQ(km_get_class("edge-child", 3)->match_all, 1u);
}

} // namespace
} // namespace cmap_test
