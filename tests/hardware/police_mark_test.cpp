// Police and mark resolution of a leaf class and its TCAM result bytes.
#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include <gmock/gmock.h>

#include "tests/hardware/classres_fixture.h"

namespace classres_test
{
namespace
{

// Fixture for the tests of one leaf class. A test builds a chain of classes with tree_, resolves
// the leaf's police and set actions into the inherited res_, and then either inspects that record
// or encodes it into TCAM bytes. The resolver also writes statistics bits into the classes' own
// police_flags, so some tests look at the tree afterwards.
class PoliceMarkTest : public ScratchTest
{
  protected:
    // Resolves `leaf` and encodes it into a fresh TCAM result.
    qos_rc encode(class_info *leaf, std::vector<uint8_t> *out)
    {
        *out = fresh_tcam_result();
        // Resolution has to come first, because the encoder reads the marks and policers that it
        // leaves in res_. A refusal from either step is returned as the answer; if resolving
        // fails, *out still holds the untouched fresh result.
        qos_rc rc = resolve_police_and_marking(QOS_EA_PM_ADD, leaf, &res_, 0);
        if (rc)
            return rc;
        return prepare_mark_police_in_tcam_result(leaf, &res_, out->data());
    }
    // Copies the filled part of a list for use with the Entries matcher. The clamp to two keeps a
    // wrong num from reading past the entries; a num above two therefore shows up as two entries.
    static std::vector<qos_ea_police_action> entries(const qos_ea_police_list &l)
    {
        return {l.entries, l.entries + std::min<uint32_t>(l.num, 2)};
    }
    // Built on the classes_ of the base fixture, which exists before this member does. Tests that
    // loop over rows make a local ClassTree on the same classes_ instead of using this one.
    ClassTree tree_{classes_};
};

// Compares resolved entries with the short form used in the tests, in order. The mark type and
// value count only for PLWKR_POLICE_MARK; for drop, transmit or none, whatever those fields hold
// is ignored.
MATCHER_P(Entries, expected, "")
{
    // The sizes must agree before the loop, which indexes expected by the positions of arg.
    if (arg.size() != expected.size())
        return false;
    for (size_t i = 0; i < arg.size(); i++)
        if (arg[i].action != expected[i].action ||
            (arg[i].action == PLWKR_POLICE_MARK &&
             (arg[i].mark_type != expected[i].type || arg[i].mark_value != expected[i].value)))
            return false;
    return true;
}

// ---- Policy to hardware marks -----------------------------------------------------------------

TEST(PiMarkToPdMark, TranslatesEveryPolicyTypeAndShiftsTheValueIntoItsField)
{
    // DSCP values move up by two bits and precedence values by five: 46 becomes 46 * 4 = 184 and 5
    // becomes 5 * 32 = 160. Precedence 9 would give 288, which leaves 288 - 256 = 32 in a byte.
    // The other translated types keep their value. Type 15 is the answer for a policy type that
    // has no hardware mark.
    struct row {
        uint32_t type;
        uint8_t value;
        uint8_t hw_type;
        uint8_t hw_value; // 0xee: left alone
    } rows[] = {
        {PLWKR_SET_DSCP, 46, 1, 184},
        {PLWKR_SET_DSCP, 63, 1, 252},
        {PLWKR_SET_PREC, 5, 0, 160},
        {PLWKR_SET_PREC, 9, 0, 32}, // truncated to 8 bits
        {PLWKR_SET_MPLS_EXP_TOP, 5, 6, 5},
        {PLWKR_SET_MPLS_EXP_IMP, 4, 7, 4},
        {PLWKR_SET_QOS_GROUP, 200, 3, 200},
        {PLWKR_SET_DISCARD_CLASS, 1, 2, 1},
        {PLWKR_SET_COS, 7, 5, 7},
        {PLWKR_SET_COS_INNER, 3, 4, 3},
        {PLWKR_SET_TUNNEL_DSCP, 10, 9, 40},
        {PLWKR_SET_TUNNEL_PREC, 2, 8, 64},
        {PLWKR_SET_DEI, 1, 14, 1},
        {0, 3, 15, 0xee},
        {9, 3, 15, 0xee},
        {11, 3, 15, 0xee},
        {PLWKR_SET_TRAFFIC_CLASS, 3, 15, 0xee},
    };
    for (const row &r : rows) {
        // Preset to a value that no translated row expects, so the last four rows prove that an
        // untranslatable type leaves the output alone.
        uint8_t v = 0xee;
        EXPECT_EQ(pi_mark_to_pd_mark(r.type, r.value, &v), r.hw_type) << "type " << r.type;
        EXPECT_EQ(v, r.hw_value) << "type " << r.type;
    }
}

// ---- Exact TCAM bytes -------------------------------------------------------------------------

struct encoding_case {
    // Also becomes the suffix of the generated test's name, so it has to be unique and made of
    // letters and digits only.
    const char *name;
    // Builds the tree and returns the leaf to encode.
    std::function<class_info *(ClassTree &)> build;
    qos_rc rc;
    std::map<size_t, uint8_t> bytes; // bytes that differ from the fresh result
};

// Byte 9 packs the hardware types of the leaf's two marks, the first in the high half, and bytes
// 10 and 11 hold their values. Bytes 19 to 21 repeat that layout for the parent. A half of 0xf
// means that there is no such mark.
const encoding_case encoding_cases[] = {
    {"SetOnlyUsesTheDummyPolicerAsMarker",
     [](ClassTree &t) {
         class_info *c = t.add(nullptr, 0);
         // With no policer in the tree, the mark still needs a policer slot to carry it. DSCP has
         // hardware type 1 and there is no second mark, so byte 9 is 0x1f, and byte 10 is 46 * 4 =
         // 184.
         t.set(c, {{PLWKR_SET_DSCP, 46}});
         return c;
     },
     0,
     {{1, 0x20}, {8, 0x5a}, {9, 0x1f}, {10, 184}, {11, 0}, {18, 0x40}}},
    {"ConformMarksPrecAndQosGroup",
     [](ClassTree &t) {
         class_info *c = t.add(nullptr, 0);
         // Precedence is type 0 and QoS group type 3, which gives 0x03 in byte 9; the values are 5
         // * 32 = 160 and an unshifted 3.
         t.police(c, {mark(PLWKR_SET_PREC, 5), mark(PLWKR_SET_QOS_GROUP, 3)}, {drop()}, {drop()});
         return c;
     },
     0,
     {{1, 0x40}, {8, 0x5a}, {9, 0x03}, {10, 160}, {11, 3}, {18, 0x40}}},
    {"RealParentPolicerWithEhip",
     [](ClassTree &t) {
         class_info *p = t.add(nullptr, 0);
         t.police(p, {transmit()}, {drop()}, {drop()});
         // The flag sits on the class that owns the policer, not on the leaf being encoded. It
         // shows in byte 2 for a parent and in byte 4 for a grandparent, as the later row has it.
         p->tmp->ehip_policer = 1;
         return t.add(p, 1);
     },
     0,
     {{1, 0x04}, {2, 0x01}, {8, 0x40}, {18, 0x4a}}},
    {"ColourAwareChildOnCos",
     [](ClassTree &t) {
         class_info *c = t.add(nullptr, 0);
         t.police(c, {transmit()}, {drop()}, {drop()}, true, PLWKR_MATCH_COS, 3, 5);
         return c;
     },
     0,
     // No parent: the parent's colour bytes 37-38 stay 0 and byte 18 keeps only bit 6.
     {{1, 0x40}, {8, 0xca}, {18, 0x40}, {35, 0x3d}, {36, 0x14}}},
    {"GrandparentPolicerWithEhip",
     [](ClassTree &t) {
         class_info *g = t.add(nullptr, 0);
         t.police(g, {transmit()}, {drop()}, {drop()});
         g->tmp->ehip_policer = 1;
         return t.add(t.add(g, 1), 2);
     },
     0,
     {{1, 0x02}, {4, 0x01}, {8, 0x40}, {18, 0x40}}},
    {"PacketRatePolicer",
     [](ClassTree &t) {
         class_info *c = t.add(nullptr, 0);
         t.police(c, {transmit()}, {transmit()}, {drop()});
         // Counting in packets shows in byte 1, which reads 0x48 where the other rows with a
         // policer on the leaf alone read 0x40.
         qos_ea_tmp_police_record(c->tmp)->cir_pps = 1;
         return c;
     },
     0,
     {{1, 0x48}, {8, 0x42}, {18, 0x40}}},
    {"FullChildMarksSpillIntoParentMarkingOnly",
     [](ClassTree &t) {
         class_info *p = t.add(nullptr, 0);
         t.set(p, {{PLWKR_SET_COS, 3}});
         class_info *c = t.add(p, 1);
         // Two marks fill the leaf's conform list, so the COS inherited from the parent's set
         // finds no room there. It goes to the parent's slot, which only marks: type 5 and no
         // second mark give 0x5f in byte 19, and byte 20 holds the 3.
         t.police(c, {mark(PLWKR_SET_DSCP, 10), mark(PLWKR_SET_PREC, 2)}, {drop()}, {drop()});
         return c;
     },
     0,
     {{1, 0xc0},
      {8, 0x5a},
      {9, 0x10},
      {10, 40},
      {11, 64},
      {18, 0x5a},
      {19, 0x5f},
      {20, 3},
      {21, 0}}},
    {"UntranslatableMarkTypeIsRefused",
     [](ClassTree &t) {
         class_info *c = t.add(nullptr, 0);
         // Type 9 is one of those that pi_mark_to_pd_mark answers with 15.
         t.police(c, {mark(9, 1)}, {drop()}, {drop()});
         return c;
     },
     QOS_EA_ERR_INVALID,
     {}},
};

// Joins the fixture with the parameter, so that the test body can reach encode and tree_ for each
// row.
class TcamBytes : public PoliceMarkTest, public ::testing::WithParamInterface<encoding_case>
{
};

TEST_P(TcamBytes, AreExact)
{
    const encoding_case &c = GetParam();
    class_info *leaf = c.build(tree_);
    std::vector<uint8_t> got;
    ASSERT_EQ(encode(leaf, &got), c.rc);
    // A refused case ends here, since the contents of the result are only compared after a
    // success.
    if (c.rc)
        return;
    // The expectation starts from the same fresh result that encode starts from, and the whole
    // vector is compared. A byte that changes without being listed in the row fails the test as
    // well.
    std::vector<uint8_t> want = fresh_tcam_result();
    for (const auto &[at, v] : c.bytes)
        want[at] = v;
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(PoliceMark, TcamBytes, ::testing::ValuesIn(encoding_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Resolution -------------------------------------------------------------------------------

TEST_F(PoliceMarkTest, ClassSetTakesPrecedenceOverTheParentsSetOfTheSameType)
{
    class_info *p = tree_.add(nullptr, 0);
    tree_.set(p, {{PLWKR_SET_DSCP, 20}, {PLWKR_SET_PREC, 3}});
    class_info *c = tree_.add(p, 1);
    tree_.set(c, {{PLWKR_SET_DSCP, 10}});
    // Of the parent's two sets only the precedence survives, as the class has a DSCP set of its
    // own. The conform list ends up as precedence 3 followed by DSCP 10, and the parent's 20
    // appears nowhere.
    ASSERT_EQ(resolve_police_and_marking(QOS_EA_PM_ADD, c, &res_, 0), 0u);
    EXPECT_FALSE(res_.mark2a.present);
    EXPECT_TRUE(res_.police1.is_used);
    // In use without being a policer: the slot exists only to carry the marks.
    EXPECT_FALSE(res_.police1.is_policer);
    EXPECT_THAT(entries(res_.police1.conform),
                Entries(acts{mark(PLWKR_SET_PREC, 3), mark(PLWKR_SET_DSCP, 10)}));
    EXPECT_THAT(entries(res_.police1.exceed), Entries(acts{drop()}));
    EXPECT_FALSE(res_.police2.is_used);
}

TEST_F(PoliceMarkTest, SetActionMarksOnlyTheTransmittingColours)
{
    class_info *c = tree_.add(nullptr, 0);
    // The violate list is left empty on purpose. It takes over the exceed action, so the set finds
    // drop there too and adds no mark.
    tree_.police(c, {transmit()}, {drop()}, {});
    tree_.set(c, {{PLWKR_SET_COS, 4}});
    ASSERT_EQ(resolve_police_and_marking(QOS_EA_PM_ADD, c, &res_, 0), 0u);
    EXPECT_THAT(entries(res_.police1.conform), Entries(acts{mark(PLWKR_SET_COS, 4)}));
    EXPECT_THAT(entries(res_.police1.exceed), Entries(acts{drop()}));
    EXPECT_THAT(entries(res_.police1.violate), Entries(acts{drop()}));
    EXPECT_TRUE(res_.police1.is_policer);
}

TEST_F(PoliceMarkTest, LeftOverSetActionIsRefusedWithTheParentsColourAwareness)
{
    // The leaf's conform list already holds two marks, so its set action can only go to the
    // parent. Which error comes back depends on whether the parent matches on a colour: kind 0
    // gives the plain QOS_EA_ERR_INVALID, a real kind gives QOS_EA_ERR_MARK_COLOR_AWARE.
    struct row {
        const char *name;
        uint32_t parent_color_kind;
        acts parent_conform;
        uint32_t set_type;
        qos_rc rc;
    } rows[] = {
        {"no room in either policer",
         0,
         {mark(PLWKR_SET_DSCP, 2), mark(PLWKR_SET_MPLS_EXP_TOP, 3)},
         PLWKR_SET_COS,
         QOS_EA_ERR_INVALID},
        {"parent colour aware, no room",
         PLWKR_MATCH_QOS_GROUP,
         {mark(PLWKR_SET_DSCP, 2), mark(PLWKR_SET_MPLS_EXP_TOP, 3)},
         PLWKR_SET_COS,
         QOS_EA_ERR_MARK_COLOR_AWARE},
        // Room in the parent, but prec would change the dscp the parent matches on.
        {"collides with the parent's colour",
         PLWKR_MATCH_DSCP,
         {transmit()},
         PLWKR_SET_PREC,
         QOS_EA_ERR_MARK_COLOR_AWARE},
        {"parent has room", 0, {transmit()}, PLWKR_SET_PREC, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ClassTree tree(classes_);
        // Drops the classes of the previous row before this row's tree is built.
        classes_.clear();
        class_info *p = tree.add(nullptr, 0);
        tree.police(p, r.parent_conform, {drop()}, {drop()}, true, r.parent_color_kind, 1);
        class_info *c = tree.add(p, 1);
        tree.police(c, {mark(PLWKR_SET_DSCP, 1), mark(PLWKR_SET_QOS_GROUP, 1)}, {drop()}, {drop()});
        tree.set(c, {{r.set_type, 2}});
        EXPECT_EQ(resolve_police_and_marking(QOS_EA_PM_ADD, c, &res_, 0), r.rc);
    }
}

TEST_F(PoliceMarkTest, PolicerListsAreNormalisedAndDefaulted)
{
    // A transmit next to a mark is dropped from the list, whichever comes first, because marking
    // already implies sending. An empty conform defaults to transmit, an empty exceed to drop, and
    // an empty violate to a copy of exceed.
    struct row {
        const char *name;
        acts conform, exceed, violate;
        acts want_conform, want_exceed, want_violate;
    } rows[] = {
        {"transmit beside a mark",
         {transmit(), mark(PLWKR_SET_DSCP, 5)},
         {drop()},
         {drop()},
         {mark(PLWKR_SET_DSCP, 5)},
         {drop()},
         {drop()}},
        {"mark beside a transmit",
         {mark(PLWKR_SET_COS, 1), transmit()},
         {drop()},
         {drop()},
         {mark(PLWKR_SET_COS, 1)},
         {drop()},
         {drop()}},
        {"empty lists", {}, {}, {}, {transmit()}, {drop()}, {drop()}},
        {"violate copies exceed with its marks",
         {transmit()},
         {mark(PLWKR_SET_PREC, 2)},
         {},
         {transmit()},
         {mark(PLWKR_SET_PREC, 2)},
         {mark(PLWKR_SET_PREC, 2)}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ClassTree tree(classes_);
        class_info *c = tree.add(nullptr, 0);
        tree.police(c, r.conform, r.exceed, r.violate);
        qos_ea_police_list cl, el, vl;
        ASSERT_EQ(extract_policer_actions(c->tmp->police_action, qos_ea_tmp_police_record(c->tmp),
                                          &cl, &el, &vl),
                  0u);
        EXPECT_THAT(entries(cl), Entries(r.want_conform));
        EXPECT_THAT(entries(el), Entries(r.want_exceed));
        EXPECT_THAT(entries(vl), Entries(r.want_violate));
    }
    qos_ea_police_list cl, el, vl;
    auto *rec = qos_ea_tmp_police_record(tree_.add(nullptr, 0)->tmp);
    // One more than the two entries a list can take; the count is refused rather than cut down.
    rec->num_exceed = 3;
    EXPECT_EQ(extract_policer_actions(rec, rec, &cl, &el, &vl), QOS_EA_ERR_INVALID);
}

TEST_F(PoliceMarkTest, StatisticsModeFollowsTheColourActions)
{
    // Each row gives the same actions to the leaf and to its grandparent, yet the two modes can
    // differ: transmit, drop, transmit is mode 0 for the leaf's policer and mode 2 for the
    // grandparent's. With nothing dropped both are 2, and with everything dropped both are 3.
    struct row {
        acts conform, exceed, violate;
        uint16_t police1_mode, police3_mode;
    } rows[] = {
        {{transmit()}, {drop()}, {transmit()}, 0, 2},
        {{drop()}, {drop()}, {drop()}, 3, 3},
        {{transmit()}, {transmit()}, {drop()}, 1, 0},
        {{transmit()}, {mark(PLWKR_SET_DSCP, 1)}, {transmit()}, 2, 2},
    };
    for (const row &r : rows) {
        ClassTree tree(classes_);
        class_info *g = tree.add(nullptr, 0);
        tree.police(g, r.conform, r.exceed, r.violate);
        g->police_flags = 0x0c; // bits 2-3 belong to the policer kind and stay
        // The class in the middle has no policer, so the grandparent's is resolved as police3 and
        // the leaf's as police1.
        class_info *leaf = tree.add(tree.add(g, 1), 2);
        tree.police(leaf, r.conform, r.exceed, r.violate);
        ASSERT_EQ(resolve_police_and_marking(QOS_EA_PM_ADD, leaf, &res_, 0), 0u);
        EXPECT_EQ(uint32_t(leaf->police_flags & 3), uint32_t(r.police1_mode));
        // Compares the whole field, so losing the preset bits would show: mode 2 has to give 0x0e.
        EXPECT_EQ(uint32_t(g->police_flags), 0x0cu | r.police3_mode);
    }
}

TEST_F(PoliceMarkTest, CoupledParentPolicerGetsItsStatisticsBit)
{
    class_info *p = tree_.add(nullptr, 0);
    tree_.police(p, {transmit()}, {drop()}, {drop()});
    p->police_flags = 0x10;
    class_info *c = tree_.add(p, 1);
    ASSERT_EQ(resolve_police_and_marking(QOS_EA_PM_ADD, c, &res_, 0), 0u);
    // The preset 0x10 stays, 0x20 is added, and the mode in the low two bits is 0 for transmit,
    // drop, drop, which makes 0x30.
    EXPECT_EQ(uint32_t(p->police_flags), 0x10u | 0x20u | 0u);
}

// The record is reused for every leaf of a pass: a leaf without any police or set action must
// not see the marks of the leaf before it.
TEST_F(PoliceMarkTest, LeafWithoutActionsKeepsNoMarksOfThePreviousLeaf)
{
    class_info *a = tree_.add(nullptr, 0);
    tree_.set(a, {{PLWKR_SET_DSCP, 10}, {PLWKR_SET_COS, 1}});
    class_info *b = tree_.add(nullptr, 1);
    ASSERT_EQ(resolve_police_and_marking(QOS_EA_PM_ADD, a, &res_, 0), 0u);
    // Makes sure that the first leaf did leave a mark in the record; without it the checks after
    // the second pass would prove nothing.
    ASSERT_TRUE(res_.mark1a.present);
    ASSERT_EQ(resolve_police_and_marking(QOS_EA_PM_ADD, b, &res_, 0), 0u);
    EXPECT_FALSE(res_.mark1a.present);
    EXPECT_FALSE(res_.mark1b.present);
    EXPECT_FALSE(res_.police1.is_used || res_.police2.is_used || res_.police3.is_used);
    EXPECT_TRUE(queue_empty(&res_.pending));
}

TEST_F(PoliceMarkTest, ActionsAndMissingRecords)
{
    class_info *c = tree_.add(nullptr, 0);
    tree_.set(c, {{PLWKR_SET_DSCP, 10}});
    // Has to run before any successful add on res_, or the check that police1 is unused would see
    // that add's result.
    EXPECT_EQ(resolve_police_and_marking(QOS_EA_PM_REMOVE, c, &res_, 0), 0u);
    EXPECT_FALSE(res_.police1.is_used); // remove resolves nothing
    EXPECT_EQ(resolve_police_and_marking(QOS_EA_PM_MODIFY, c, &res_, 0), QOS_EA_ERR_INVALID);
    EXPECT_EQ(resolve_police_and_marking(7, c, &res_, 0), QOS_EA_ERR_INVALID);
    EXPECT_EQ(resolve_police_and_marking(QOS_EA_PM_ADD, c, nullptr, 0), QOS_EA_ERR_INVALID);
    // The earlier set call marked the class as having a set action, and that stays true after the
    // pointer is gone. The resolver must refuse this instead of following the null pointer.
    c->tmp->mark_action = nullptr; // set bit without its action
    EXPECT_EQ(resolve_police_and_marking(QOS_EA_PM_ADD, c, &res_, 0), QOS_EA_ERR_INVALID);
    class_info *orphan = tree_.add(nullptr, 1);
    orphan->depth = 1; // a level below the top without its parent
    tree_.set(orphan, {{PLWKR_SET_DSCP, 1}});
    EXPECT_EQ(resolve_police_and_marking(QOS_EA_PM_ADD, orphan, &res_, 0), QOS_EA_ERR_INVALID);
}

TEST(MergeMarkAndPoliceAction, ByTheColoursFirstAction)
{
    // The same mark, COS 4, is merged into every row's list; only the list is built anew.
    qos_ea_resolved_mark m{};
    m.present = 1;
    m.type = PLWKR_SET_COS;
    m.value = 4;
    // The first entry decides. A mark of the same type keeps the policer's value, 7 and not 4, and
    // a mark of another type is appended while there is room. A refused merge leaves the list as
    // it was, which is why the failing rows also state what they want.
    struct row {
        const char *name;
        acts list;
        qos_rc rc;
        acts want;
    } rows[] = {
        {"drop stays drop", {drop()}, 0, {drop()}},
        {"transmit becomes the mark", {transmit()}, 0, {mark(PLWKR_SET_COS, 4)}},
        {"a mark gains a second",
         {mark(PLWKR_SET_DSCP, 1)},
         0,
         {mark(PLWKR_SET_DSCP, 1), mark(PLWKR_SET_COS, 4)}},
        {"the policer's own value wins", {mark(PLWKR_SET_COS, 7)}, 0, {mark(PLWKR_SET_COS, 7)}},
        {"no room for a third",
         {mark(PLWKR_SET_DSCP, 1), mark(PLWKR_SET_PREC, 1)},
         QOS_EA_ERR_MARK_NO_ROOM,
         {mark(PLWKR_SET_DSCP, 1), mark(PLWKR_SET_PREC, 1)}},
        {"no action", {{PLWKR_POLICE_NONE}}, QOS_EA_ERR_INVALID, {{PLWKR_POLICE_NONE}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        qos_ea_police_list l{};
        l.num = uint32_t(r.list.size());
        for (size_t i = 0; i < r.list.size(); i++)
            l.entries[i] = {r.list[i].action, r.list[i].type, r.list[i].value, 0, {}};
        EXPECT_EQ(merge_mark_and_police_action(&m, &l), r.rc);
        // Takes num as it stands, without the clamp of the fixture's entries, so a merge that
        // counted a third entry would not go unnoticed.
        std::vector<qos_ea_police_action> got(l.entries, l.entries + l.num);
        EXPECT_THAT(got, Entries(r.want));
    }
}

} // namespace
} // namespace classres_test
