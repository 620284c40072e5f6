// Micro-IDB features in bulk: a port with its sub-interfaces and their subscribers, a subscriber
// parent with its subscribers, the batch slicing, and the undo of a failed add.
#include "tests/hardware/uidb_fixture.h"

#include <csignal>
#include <numeric>

#include <sys/wait.h>
#include <unistd.h>

#include "agent/stores/pwhe_db.h"

namespace uidb_test
{
namespace
{

using plat::uidb_call_kind;

// Words written for this NP number are kept under it, not spread over NPs 0 to 3. A check of an
// all-NP interface therefore reads words_of(ifh, 1, ALL), and reading NP 2 would miss those words.
constexpr uint32_t ALL = RVP_UIDB_NP_ALL;
// Handle of the subscriber parent, apart from the port (0x1000), the sub-interfaces (from 0x10000)
// and the subscribers (from 0x20000), so words found under one handle cannot belong to another
// role.
constexpr uint32_t PARENT = 0x3000;
// The add and remove functions hand this code back unchanged, so a test can tell that the injected
// fault is what came through. Other failures, such as 3 or 9 from the feature calls, come back as
// QOS_EA_ERR_UIDB_DOWN.
constexpr uint32_t STORE_ERR = RVP_UIDB_ERR_STORE;

// The inherited feature set with the fixture record's values, QoS id on `id_np`.
std::vector<entry> inherit_set(uint32_t np, uint32_t id_np)
{
    // Ten entries per interface, in the order in which they are sent; the comparison is between
    // vectors, so order counts. The values come from record(): format 5, QoS id 0x123, index 0x44,
    // group 3. The QoS id takes an NP of its own because it stays on the record's NP 2 even when
    // the rest goes to ALL.
    return {{168, np, 5}, {167, id_np, 0x123}, {170, np, 1}, {566, np, 0}, {565, np, 0x44},
            {171, np, 3}, {172, np, 1},        {173, np, 1}, {174, np, 1}, {165, np, 1}};
}

// The words an inheriting interface holds afterwards (zeros are not stored).
const words inherited = {{168, 5}, {167, 0x123}, {170, 1}, {565, 0x44}, {171, 3},
                         {172, 1}, {173, 1},     {174, 1}, {165, 1}};

// Adds the helpers the bulk tests share. The pattern is the same throughout: card() describes what
// the platform will list, a record is made and shaped, an add or removal runs, and then either the
// call log (what was sent, in which order and slices) or the stored words (what is left) is
// checked.
class UidbBulk : public UidbFixture
{
  protected:
    // An egress port record with a policy on its sub-interfaces.
    if_qos *port()
    {
        // Direction 1 here is the direction the tests pass to words_of(). The record is
        // zero-filled and not filed in the interface store, so its pgm bits start out clear.
        if_qos *q = record(PORT_IFH, 1);
        q->inheritance_level = 0x1;
        return q;
    }
    // Entry counts of the batch calls, in order.
    static std::vector<uint32_t> batch_sizes()
    {
        // Counts are entries, not interfaces: one added sub-interface is 10 entries and one
        // cleared sub-interface is 9.
        std::vector<uint32_t> v;
        for (auto &c : calls_of(uidb_call_kind::batch))
            v.push_back(c.count);
        return v;
    }
    // One subscriber row for card(). `im_type` is 66 or 65, the two kinds the agent searches for;
    // `parent_ifh` may be a sub-interface or a subscriber parent.
    static plat::json subscriber(uint32_t ifh, uint32_t parent, uint32_t im_type)
    {
        return {{"ifh", ifh}, {"parent_ifh", parent}, {"im_type", im_type}};
    }
};

// An add and its removal.
struct form_case {
    // Pairs an add with the removal that must undo it, so one loop can run the same checks over
    // several programming forms.
    const char *name;
    uint32_t ifh;
    qos_rc (*add)(if_qos *);
    qos_rc (*remove)(if_qos *);
};

// ---- Port add -----------------------------------------------------------------------------

struct slice_case {
    const char *name;
    uint32_t subifs;
    std::vector<uint32_t> batches; // entries per batch call
};

// Checks the slice limit on both sides. A slice holds 1365 sub-interfaces of 10 entries, so 1365
// give one batch of 13650, and 1366 give that batch plus one of 10. With no sub-interface no batch
// is sent, but the port's own entry still goes out.
TEST_F(UidbBulk, SubInterfacesGoInBatchesOfAtMost1365)
{
    const slice_case cases[] = {
        {"no sub-interface", 0, {}},
        {"one", 1, {10}},
        {"one full batch", 1365, {13650}},
        {"one more than a batch", 1366, {13650, 10}},
    };
    for (const slice_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Words and log outlive a case, and the handles repeat from case to case. Without both
        // clears, words left by a smaller case could satisfy the check of a larger one, and the
        // batch counts would add up.
        plat::uidb_words_clear();
        plat::uidb_call_log_clear();
        card(subif_handles(c.subifs), {});
        if_qos *p = port();
        ASSERT_EQ(qos_ea_program_uidb_add_bulk(p), QOS_EA_OK);
        EXPECT_EQ(p->pgm & IF_QOS_PGM_UIDB, IF_QOS_PGM_UIDB);
        EXPECT_EQ(calls_of(uidb_call_kind::single).size(), 1u) << "the port's own entry";
        EXPECT_EQ(batch_sizes(), c.batches);
        // words_of() returns a map by value, so indexing an absent feature yields 0 and fails the
        // comparison rather than throwing.
        EXPECT_EQ(words_of(PORT_IFH, 1, 2)[QOS_UIDB_FEATURE_INHERITANCE], 1u);
        if (c.subifs > 0) {
            // The last handle is the one a wrong slice end would drop: for 1366 it is 0x10000 +
            // 1365, alone in the second batch.
            EXPECT_EQ(words_of(0x10000 + c.subifs - 1, 1, 2), inherited);
        }
    }
}

struct port_np_case {
    const char *name;
    // The lambdas in the table capture nothing and so convert to a plain function pointer. Each is
    // applied to a fresh record, which keeps one case's flags out of the next.
    void (*shape)(if_qos *);
    uint32_t own_np;   // the port's own entry (all but the QoS id)
    uint32_t subif_np; // the sub-interface entries (all but the QoS id)
};

// The port's entry and those of its sub-interfaces choose their NP separately. An all-NP port is
// written to ALL while its sub-interfaces stay on NP 2; for a bundle member or a PWHE main both go
// to ALL. The QoS id is on NP 2 in all four cases, which is why it is written out separately
// below.
TEST_F(UidbBulk, PortAndSubInterfaceEntriesFollowTheirNpRules)
{
    const port_np_case cases[] = {
        {"plain port", [](if_qos *) {}, 2, 2},
        {"all-NP port: its sub-interfaces on its NP",
         [](if_qos *q) { q->is_all_np_virtual_interface = 1; }, ALL, 2},
        {"bundle member", [](if_qos *q) { q->bndl = 1; }, ALL, ALL},
        {"PWHE main", [](if_qos *q) { q->intf_type = 82; }, ALL, ALL},
    };
    card(subif_handles(2), {});
    for (const port_np_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log is enough here: the checks read the entries of the calls and not the
        // stored words.
        plat::uidb_call_log_clear();
        if_qos *p = port();
        c.shape(p);
        ASSERT_EQ(qos_ea_program_uidb_add_bulk(p), QOS_EA_OK);
        auto own = calls_of(uidb_call_kind::single);
        ASSERT_EQ(own.size(), 1u);
        const uint32_t n = c.own_np;
        // The port sends the same ten features as an inheriting interface but in another order, so
        // inherit_set() cannot stand in for this list.
        const std::vector<entry> own_expected = {
            {168, n, 5}, {167, 2, 0x123}, {165, n, 1}, {170, n, 1}, {565, n, 0x44},
            {566, n, 0}, {171, n, 3},     {172, n, 1}, {173, n, 1}, {174, n, 1}};
        EXPECT_EQ(entries_of(own[0], PORT_IFH), own_expected);
        auto batches = calls_of(uidb_call_kind::batch);
        ASSERT_EQ(batches.size(), 1u);
        for (uint32_t s : {0x10000u, 0x10001u})
            EXPECT_EQ(entries_of(batches[0], s), inherit_set(c.subif_np, 2));
    }
}

// The platform lists one sub-interface more than the list can hold. The add still succeeds: it
// programs the first TSR_PM_SUBIF_MAX handles and leaves the surplus one without words.
TEST_F(UidbBulk, ListedCountBeyondTheListIsCut)
{
    card(subif_handles(TSR_PM_SUBIF_MAX + 1), {});
    if_qos *p = port();
    ASSERT_EQ(qos_ea_program_uidb_add_bulk(p), QOS_EA_OK);
    std::vector<uint32_t> sizes = batch_sizes();
    // Seven slices of up to 1365 fix the limit between 8191 and 9555 sub-interfaces; a change of
    // TSR_PM_SUBIF_MAX outside that range changes this count.
    EXPECT_EQ(sizes.size(), 7u);
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), 0u), TSR_PM_SUBIF_MAX * 10);
    EXPECT_EQ(words_of(0x10000 + TSR_PM_SUBIF_MAX - 1, 1, 2), inherited);
    EXPECT_TRUE(plat::uidb_words_of(0x10000 + TSR_PM_SUBIF_MAX).empty());
}

TEST_F(UidbBulk, SubscribersUnderSubInterfacesInheritThePortsPolicy)
{
    // One sub-interface has a subscriber of kind 66 and the other has two of kind 65, so both
    // searches have to work, and the choice of list has to be made per sub-interface and not once
    // for the port.
    card(subif_handles(2), {subscriber(0x20000, 0x10000, 66), subscriber(0x20001, 0x10001, 65),
                            subscriber(0x20002, 0x10001, 65)});
    if_qos *p = port();
    ASSERT_EQ(qos_ea_program_uidb_add_bulk(p), QOS_EA_OK);
    for (uint32_t s : {0x20000u, 0x20001u, 0x20002u}) {
        SCOPED_TRACE(s);
        words w = words_of(s, 1, 2);
        EXPECT_EQ(w[QOS_UIDB_FEATURE_ENABLE], 1u);
        EXPECT_EQ(w[QOS_UIDB_FEATURE_UIDB_INDEX], 0x44u) << "the port's index";
    }

    // The removal gets the port record alone and has to find the subscribers again through the
    // same listing and searches.
    ASSERT_EQ(qos_ea_program_uidb_remove_bulk(p), QOS_EA_OK);
    EXPECT_EQ(p->pgm & IF_QOS_PGM_UIDB, 0u);
    EXPECT_TRUE(words_but_vlan_only().empty());
}

// ---- Failed port add: nothing is left behind ------------------------------------------------

struct undo_case {
    // `nth` counts calls of the function named by `fault`, starting at 1, so its meaning depends
    // on the order in which the add makes its calls.
    const char *name;
    const char *fault;
    uint32_t nth;
};

// Breaks the port add at four stages and expects the same end state each time: the injected code
// is returned, the programmed bit is clear, and no word is left except the VLAN-only option, which
// the clears do not write.
TEST_F(UidbBulk, FailedPortAddClearsEverythingItProgrammed)
{
    const undo_case cases[] = {
        {"listing fails", "tsr_pmlib_find_all_subif", 1},
        {"second sub-interface batch fails", "rvp_uidb_set_feature_batch", 3},
        {"subscriber batch fails", "rvp_uidb_set_feature_batch", 1},
        {"subscriber search fails", "imc_attr_find", 1},
    };
    // 1366 sub-interfaces; the first has one subscriber, so the batches go: its subscriber,
    // the first slice, the second slice.
    card(subif_handles(1366), {subscriber(0x20000, 0x10000, 66)});
    // The batch order gives the numbers in the table: batch 1 is the subscriber's, batch 2 the
    // slice of 1365 and batch 3 the last sub-interface. Failing the third therefore leaves the
    // most to undo.
    for (const undo_case &c : cases) {
        SCOPED_TRACE(c.name);
        plat::uidb_words_clear();
        if_qos *p = port();
        plat::fault_set(c.fault, plat::fault_mode::once, c.nth, STORE_ERR);
        EXPECT_EQ(qos_ea_program_uidb_add_bulk(p), STORE_ERR);
        EXPECT_EQ(p->pgm & IF_QOS_PGM_UIDB, 0u);
        EXPECT_TRUE(words_but_vlan_only().empty()) << plat::uidb_show_text();
        plat::fault_clear_all();
    }
}

// When the port's own entry is refused, nothing has been programmed yet, so the add stops without
// listing results being sent and without an undo call: the failed call is the single one in the
// log. Code 3 is also mapped to QOS_EA_ERR_UIDB_DOWN, unlike STORE_ERR.
TEST_F(UidbBulk, FailedOwnEntryStopsThePortAdd)
{
    card(subif_handles(3), {});
    if_qos *p = port();
    plat::fault_set("rvp_uidb_set_feature", plat::fault_mode::once, 1, 3);
    EXPECT_EQ(qos_ea_program_uidb_add_bulk(p), QOS_EA_ERR_UIDB_DOWN);
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(p->pgm, 0u);
}

// A port marked as aggregate shaper member needs an entry in the PWHE database. Sub-interfaces
// filed there with a record of their own are left out of both the add and the removal, so the port
// never overwrites or clears their policy.
TEST_F(UidbBulk, PwheAggregateShaperPortSkipsSubInterfacesWithPoliciesOfTheirOwn)
{
    ASSERT_EQ(qos_ea_pwhe_init(), QOS_EA_OK);
    card(subif_handles(3), {});
    if_qos *p = port();
    p->intf_type = 82;
    p->pwhe_flags = IF_QOS_PWHE_AGG_SHAPER_MBR;
    EXPECT_EQ(qos_ea_program_uidb_add_bulk(p), QOS_EA_ERR_INVALID) << "no PWHE entry";
    EXPECT_TRUE(words_but_vlan_only().empty());

    // The same port record is used again after the refused add, which also shows that the refusal
    // left nothing that blocks a retry.
    pwhe_db_t *db = nullptr;
    ASSERT_EQ(qos_ea_pwhe_db_new(0, PORT_IFH, 1, 1, &db), QOS_EA_OK);
    if_qos *own = record(0x10001, 1);
    bitlist *slots = nullptr;
    ASSERT_EQ(qos_ea_insert_pwhe_ifqos_hash(0x10001, db, own, &slots), QOS_EA_OK);
    db->num_q_subs = 1;
    ASSERT_EQ(qos_ea_program_uidb_add_bulk(p), QOS_EA_OK);
    // Eight and not nine: of the ten entries one is zero and is not stored, and the QoS id is
    // stored under NP 2, not under ALL.
    EXPECT_EQ(words_of(0x10000, 1, ALL).size(), 8u);
    EXPECT_TRUE(plat::uidb_words_of(0x10001).empty()) << "it carries its own policy";
    EXPECT_EQ(words_of(0x10002, 1, ALL).size(), 8u);

    plat::uidb_call_log_clear();
    ASSERT_EQ(qos_ea_program_uidb_remove_bulk(p), QOS_EA_OK);
    EXPECT_TRUE(words_but_vlan_only().empty());
    // Looks at the calls sent and not at the words: 0x10001 has no words anyway, so a wrong clear
    // of it would not show in the store.
    for (auto &c : calls())
        EXPECT_TRUE(entries_of(c, 0x10001).empty()) << "its own entry is not cleared either";
    qos_ea_pwhe_db_destroy();
}

// Finds the fault points by itself: for each form and platform call it fails the 1st, 2nd, 3rd
// call and so on, until the add makes fewer than `nth` such calls and succeeds. New calls in the
// add are covered without changing this test, as long as their function is in the list.
TEST_F(UidbBulk, EveryCallOfAnAddFailingInTurnLeavesNothingBehind)
{
    const char *const platform_calls[] = {"rvp_uidb_set_feature", "rvp_uidb_set_feature_batch",
                                          "tsr_pmlib_find_all_subif", "imc_attr_find",
                                          "imc_attr_find_entry"};
    const form_case forms[] = {
        {"port", PORT_IFH, qos_ea_program_uidb_add_bulk, qos_ea_program_uidb_remove_bulk},
        {"subscriber parent", PARENT, qos_ea_program_uidb_add_bulk_subscriber,
         qos_ea_program_uidb_remove_bulk_subscriber},
    };
    card(subif_handles(3), {subscriber(0x20000, 0x10000, 66), subscriber(0x20001, 0x10002, 65),
                            subscriber(0x20002, PARENT, 66), subscriber(0x20003, PARENT, 66)});
    for (const form_case &f : forms) {
        for (const char *call : platform_calls) {
            for (uint32_t nth = 1;; nth++) {
                SCOPED_TRACE(std::string(f.name) + ": " + call + " #" + std::to_string(nth));
                plat::uidb_words_clear();
                if_qos *q = record(f.ifh, 1);
                // Without this flag the subscriber parent form programs just the parent, and the
                // search and batch faults would never be reached.
                q->valid_subscriber_parent = 1;
                plat::fault_set(call, plat::fault_mode::once, nth, STORE_ERR);
                qos_rc rc = f.add(q);
                // In the last round the fault was not used up by the add. It has to go before the
                // removal below, which would otherwise run into it.
                plat::fault_clear_all();
                if (rc == QOS_EA_OK) {
                    EXPECT_EQ(f.remove(q), QOS_EA_OK);
                    EXPECT_TRUE(words_but_vlan_only().empty());
                    break;
                }
                EXPECT_EQ(rc, STORE_ERR);
                EXPECT_EQ(q->pgm & IF_QOS_PGM_UIDB, 0u);
                EXPECT_TRUE(words_but_vlan_only().empty()) << plat::uidb_show_text();
                // Ends the otherwise unbounded loop if the add keeps failing for a reason that
                // does not depend on `nth`.
                ASSERT_LT(nth, 50u) << "the add never got past the fault";
            }
        }
    }
}

// The stored words outlive the process that wrote them. A forked child programs the port and is
// killed before any cleanup; the parent process then takes the role of the restarted agent and
// must be able to clear everything from a fresh record.
TEST_F(UidbBulk, WordsOfAKilledAgentAreClearedByTheNextOne)
{
    card(subif_handles(1366), {});
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if_qos *p = port();
        qos_ea_program_uidb_add_bulk(p);
        // SIGKILL cannot be caught, so neither the fixture's teardown nor exit handlers run in the
        // child, and it cannot go on into the parent's half of the test.
        raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    // After the fork the two processes have separate memory, so the parent sees the child's words
    // only once they are loaded again.
    plat::uidb_reload();
    EXPECT_EQ(words_of(0x10000 + 1365, 1, 2), inherited);
    // 1366 sub-interfaces plus the port make 1367 interfaces, with nine nonzero words each.
    EXPECT_EQ(plat::uidb_words().size(), 1367u * inherited.size());
    if_qos *p = port();
    // Needed because a removal on a record without this bit returns OK and sends nothing, which
    // would leave all the words in place.
    p->pgm = IF_QOS_PGM_UIDB; // as its checkpoint record gives it back
    ASSERT_EQ(qos_ea_program_uidb_remove_bulk(p), QOS_EA_OK);
    EXPECT_TRUE(words_but_vlan_only().empty());
}

// ---- Port removal -------------------------------------------------------------------------

TEST_F(UidbBulk, RemovalClearsThePortAndItsSubInterfacesInBatches)
{
    card(subif_handles(1366), {});
    if_qos *p = port();
    // The programmed bit decides whether a removal does anything; on a record that was never added
    // it is a successful no-op.
    EXPECT_EQ(qos_ea_program_uidb_remove_bulk(p), QOS_EA_OK);
    EXPECT_TRUE(calls().empty()) << "nothing programmed, nothing sent";

    ASSERT_EQ(qos_ea_program_uidb_add_bulk(p), QOS_EA_OK);
    plat::uidb_call_log_clear();
    ASSERT_EQ(qos_ea_program_uidb_remove_bulk(p), QOS_EA_OK);
    EXPECT_EQ(p->pgm & IF_QOS_PGM_UIDB, 0u);
    EXPECT_TRUE(words_but_vlan_only().empty());
    // Nine entries (252 bytes) per sub-interface: the VLAN-only option is not cleared.
    EXPECT_EQ(batch_sizes(), (std::vector<uint32_t>{12285, 9}));
    auto batches = calls_of(uidb_call_kind::batch);
    EXPECT_EQ(batches[0].entries_bytes, 1365u * 252);
    // These are the features of inherit_set() without 174, all with value 0, which removes the
    // stored word. That is why the one word left over afterwards is the VLAN-only option. At 9
    // entries per sub-interface a full slice is 1365 * 9 = 12285 entries.
    const std::vector<entry> cleared = {{165, 2, 0}, {168, 2, 0}, {167, 2, 0},
                                        {170, 2, 0}, {566, 2, 0}, {565, 2, 0},
                                        {171, 2, 0}, {172, 2, 0}, {173, 2, 0}};
    EXPECT_EQ(entries_of(batches[1], 0x10000 + 1365), cleared);
    EXPECT_EQ(words_of(0x10000 + 1365, 1, 2), (words{{QOS_UIDB_FEATURE_L2_KEY_VLAN_ONLY, 1}}));
}

struct removal_failure_case {
    const char *name;
    const char *fault;
    uint32_t nth;
    // Tells whether the port's own ENABLE word is gone after the failed removal.
    bool own_entry_cleared;
    bool subifs_cleared; // all but the slice that failed
};

// A removal does not stop at its first failure: it clears what it can, returns the error and
// leaves the programmed bit set. The bit is what lets the second removal run at all and finish the
// work.
TEST_F(UidbBulk, FailedRemovalReportsTheCodeAndKeepsTheBit)
{
    const removal_failure_case cases[] = {
        {"listing fails: the port's own entry is still cleared", "tsr_pmlib_find_all_subif", 1,
         true, false},
        {"a sub-interface batch fails: the next is still sent", "rvp_uidb_set_feature_batch", 1,
         true, true},
    };
    card(subif_handles(1366), {});
    for (const removal_failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        plat::uidb_words_clear();
        if_qos *p = port();
        ASSERT_EQ(qos_ea_program_uidb_add_bulk(p), QOS_EA_OK);
        // Set after the add, since both functions are also called by the add and the fault would
        // be spent there.
        plat::fault_set(c.fault, plat::fault_mode::once, c.nth, STORE_ERR);
        EXPECT_EQ(qos_ea_program_uidb_remove_bulk(p), STORE_ERR);
        EXPECT_EQ(p->pgm & IF_QOS_PGM_UIDB, IF_QOS_PGM_UIDB) << "a later removal redoes it";
        // Zeros are not stored, so a cleared interface is one whose ENABLE word is absent, not one
        // that holds 0.
        auto cleared = [](uint32_t ifh) {
            return !words_of(ifh, 1, 2).count(QOS_UIDB_FEATURE_ENABLE);
        };
        EXPECT_EQ(cleared(PORT_IFH), c.own_entry_cleared);
        // Handle 0x10000 + 1365 is in the second slice and 0x10000 in the first. With the first
        // batch failing, one is cleared and the other is not; with the listing failing, neither
        // is.
        EXPECT_EQ(cleared(0x10000 + 1365), c.subifs_cleared);
        EXPECT_FALSE(cleared(0x10000)) << "the failed or unlisted slice";

        ASSERT_EQ(qos_ea_program_uidb_remove_bulk(p), QOS_EA_OK);
        EXPECT_TRUE(words_but_vlan_only().empty());
    }
}

// ---- Subscriber parent --------------------------------------------------------------------

TEST_F(UidbBulk, SubscriberParentProgramsTheFirstListThatHasSubscribers)
{
    // Kind 66 is asked first; when it lists subscribers, kind 65 is not used.
    card({}, {subscriber(0x20000, PARENT, 66), subscriber(0x20001, PARENT, 65),
              subscriber(0x20002, PARENT, 66), subscriber(0x20003, 0x9999, 66)});
    // Four subscribers are on the card, but two must be passed over: 0x20001 because its kind is
    // asked second, and 0x20003 because it belongs to another parent.
    if_qos *parent = record(PARENT, 1);
    parent->valid_subscriber_parent = 1;
    ASSERT_EQ(qos_ea_program_uidb_add_bulk_subscriber(parent), QOS_EA_OK);
    EXPECT_EQ(parent->pgm & IF_QOS_PGM_UIDB, IF_QOS_PGM_UIDB);

    auto own = calls_of(uidb_call_kind::single);
    ASSERT_EQ(own.size(), 1u);
    // Eleven entries: the ten features a port sends plus 255, and here 170 is 0 where a port has
    // 1.
    const std::vector<entry> own_expected = {
        {168, 2, 5}, {167, 2, 0x123}, {165, 2, 1}, {170, 2, 0}, {565, 2, 0x44}, {566, 2, 0},
        {171, 2, 3}, {255, 2, 1},     {172, 2, 1}, {173, 2, 1}, {174, 2, 1}};
    EXPECT_EQ(entries_of(own[0], PARENT), own_expected);
    auto batches = calls_of(uidb_call_kind::batch);
    ASSERT_EQ(batches.size(), 1u);
    // Two subscribers of ten entries each, sent together in one batch.
    EXPECT_EQ(batches[0].count, 20u);
    EXPECT_EQ(entries_of(batches[0], 0x20002), inherit_set(2, 2));
    EXPECT_TRUE(plat::uidb_words_of(0x20001).empty()) << "the second list is not used";
    EXPECT_TRUE(plat::uidb_words_of(0x20003).empty()) << "another parent's subscriber";

    // Only kind 65: the second list is used.
    card({}, {subscriber(0x20001, PARENT, 65)});
    // Repeats the add on a record whose programmed bit is already set; the add is not skipped, and
    // it reads the subscriber list afresh.
    ASSERT_EQ(qos_ea_program_uidb_add_bulk_subscriber(parent), QOS_EA_OK);
    EXPECT_FALSE(plat::uidb_words_of(0x20001).empty());

    ASSERT_EQ(qos_ea_program_uidb_remove_bulk_subscriber(parent), QOS_EA_OK);
    EXPECT_EQ(parent->pgm & IF_QOS_PGM_UIDB, 0u);
    const words vlan_only = {{QOS_UIDB_FEATURE_L2_KEY_VLAN_ONLY, 1}};
    EXPECT_EQ(words_of(PARENT, 1, 2), vlan_only);
    EXPECT_EQ(words_of(0x20001, 1, 2), vlan_only);
}

// The card does list a subscriber for this parent, so the missing batch shows that the flag on the
// record decides, not the search result.
TEST_F(UidbBulk, ParentThatIsNotASubscriberParentProgramsOnlyItself)
{
    card({}, {subscriber(0x20000, PARENT, 66)});
    if_qos *parent = record(PARENT, 1);
    ASSERT_EQ(qos_ea_program_uidb_add_bulk_subscriber(parent), QOS_EA_OK);
    EXPECT_EQ(parent->pgm & IF_QOS_PGM_UIDB, IF_QOS_PGM_UIDB);
    EXPECT_EQ(words_of(PARENT, 1, 2).count(QOS_UIDB_FEATURE_SUBSCRIBER_PARENT), 0u);
    EXPECT_TRUE(calls_of(uidb_call_kind::batch).empty());
}

TEST_F(UidbBulk, FailedSubscriberParentAddClearsTheParentWithTheSubscriberForm)
{
    const undo_case cases[] = {
        {"a search entry fails", "imc_attr_find_entry", 1},
        {"the search fails", "imc_attr_find", 1},
        {"the second subscriber batch fails", "rvp_uidb_set_feature_batch", 2},
    };
    // 1366 subscribers make a full slice and a second one with a single subscriber, so in the last
    // case 1365 interfaces are already programmed when the failure comes.
    std::vector<plat::json> subs;
    for (uint32_t i = 0; i < 1366; i++)
        subs.push_back(subscriber(0x20000 + i, PARENT, 66));
    card({}, subs);
    for (const undo_case &c : cases) {
        SCOPED_TRACE(c.name);
        plat::uidb_words_clear();
        plat::uidb_call_log_clear();
        if_qos *parent = record(PARENT, 1);
        parent->valid_subscriber_parent = 1;
        plat::fault_set(c.fault, plat::fault_mode::once, c.nth, STORE_ERR);
        EXPECT_EQ(qos_ea_program_uidb_add_bulk_subscriber(parent), STORE_ERR);
        EXPECT_EQ(parent->pgm & IF_QOS_PGM_UIDB, 0u);
        EXPECT_TRUE(words_but_vlan_only().empty()) << plat::uidb_show_text();
        // The undo is the parent's 10-entry clear with the subscriber-parent feature.
        auto singles = calls_of(uidb_call_kind::single);
        // The first single call is the parent's own entry and the second is its undo. The log was
        // cleared at the start of the case, otherwise earlier cases would shift these positions.
        ASSERT_EQ(singles.size(), 2u);
        EXPECT_EQ(singles[1].count, 10u);
        EXPECT_EQ(singles[1].entry[7].feature_id, QOS_UIDB_FEATURE_SUBSCRIBER_PARENT);
        plat::fault_clear_all();
    }
}

// ---- Subscriber searches that fail --------------------------------------------------------

struct search_failure_case {
    const char *name;
    bool port; // else the subscriber parent
    bool removal;
    const char *fault;
    uint32_t subscriber; // whose words the failed search leaves behind
};

// A search that fails must not be taken for an empty list. An add answers with the error and
// undoes itself; a removal answers with the error and keeps the programmed bit, because
// subscribers it could not list still hold their words.
TEST_F(UidbBulk, AFailedSubscriberSearchIsAnsweredAndUndone)
{
    // The first search of each call is the one that fails: in the port forms that of the first
    // sub-interface, whose subscriber is 0x20000.
    const search_failure_case cases[] = {
        {"port add, a search entry fails", true, false, "imc_attr_find_entry", 0x20000},
        {"port removal, a search fails", true, true, "imc_attr_find", 0x20000},
        {"port removal, a search entry fails", true, true, "imc_attr_find_entry", 0x20000},
        {"subscriber parent removal, a search entry fails", false, true, "imc_attr_find_entry",
         0x20001},
    };
    card(subif_handles(2), {subscriber(0x20000, 0x10000, 66), subscriber(0x20001, PARENT, 66)});
    for (const search_failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        plat::uidb_words_clear();
        // The port form searches per sub-interface and the parent form searches for the parent
        // itself, hence the different subscriber left behind: 0x20000 under 0x10000, or 0x20001
        // under PARENT.
        if_qos *q = c.port ? port() : record(PARENT, 1);
        q->valid_subscriber_parent = 1;
        auto add = c.port ? qos_ea_program_uidb_add_bulk : qos_ea_program_uidb_add_bulk_subscriber;
        auto remove =
            c.port ? qos_ea_program_uidb_remove_bulk : qos_ea_program_uidb_remove_bulk_subscriber;
        if (!c.removal) {
            plat::fault_set(c.fault, plat::fault_mode::once, 1, STORE_ERR);
            EXPECT_EQ(add(q), STORE_ERR);
            plat::fault_clear_all();
            EXPECT_EQ(q->pgm & IF_QOS_PGM_UIDB, 0u);
            EXPECT_TRUE(words_but_vlan_only().empty()) << plat::uidb_show_text();
            continue;
        }
        // The add has to succeed before the fault is armed, since it runs the same searches as the
        // removal.
        ASSERT_EQ(add(q), QOS_EA_OK);
        ASSERT_FALSE(plat::uidb_words_of(c.subscriber).empty());
        plat::fault_set(c.fault, plat::fault_mode::once, 1, STORE_ERR);
        EXPECT_EQ(remove(q), STORE_ERR);
        plat::fault_clear_all();
        EXPECT_EQ(q->pgm & IF_QOS_PGM_UIDB, IF_QOS_PGM_UIDB) << "a later removal redoes it";
        EXPECT_EQ(words_of(c.subscriber, 1, 2)[QOS_UIDB_FEATURE_ENABLE], 1u)
            << "not listed, not cleared";
        // With the fault gone, the repeated removal lists the subscriber again and clears it,
        // although the rest was already cleared the first time.
        ASSERT_EQ(remove(q), QOS_EA_OK);
        EXPECT_TRUE(words_but_vlan_only().empty()) << plat::uidb_show_text();
    }
}

// ---- Every removal undoes its add ---------------------------------------------------------

struct shape_case {
    const char *name;
    void (*shape)(if_qos *);
};

// Runs three programming forms against six record shapes, 18 pairs in all. The shape affects which
// NP the words go to, so a removal that picks the NP by another rule than its add would leave
// words behind on the add's NP.
TEST_F(UidbBulk, EveryRemovalLeavesNoWordOfItsAddBehind)
{
    const shape_case shapes[] = {
        {"plain", [](if_qos *) {}},
        {"bundle member", [](if_qos *q) { q->bndl = 1; }},
        {"all-NP record", [](if_qos *q) { q->is_all_np_virtual_interface = 1; }},
        {"PWHE main", [](if_qos *q) { q->intf_type = 82; }},
        {"PWHE sub-interface",
         [](if_qos *q) {
             q->intf_type = 25;
             // The parent's handle and type are read from the record's init data, so this shape
             // needs no parent on the card.
             set_parent(q, 0x7000, 82);
         }},
        {"PWHE subscriber", [](if_qos *q) { q->mapped_ift = 16; }},
    };
    const form_case forms[] = {
        {"one interface", PARENT, qos_ea_program_uidb_add, qos_ea_program_uidb_remove},
        {"port", PORT_IFH, qos_ea_program_uidb_add_bulk, qos_ea_program_uidb_remove_bulk},
        {"subscriber parent", PARENT, qos_ea_program_uidb_add_bulk_subscriber,
         qos_ea_program_uidb_remove_bulk_subscriber},
    };
    card(subif_handles(2), {subscriber(0x20000, 0x10000, 66), subscriber(0x20001, PARENT, 66),
                            subscriber(0x20002, PARENT, 66)});
    for (const form_case &f : forms) {
        for (const shape_case &sh : shapes) {
            SCOPED_TRACE(std::string(f.name) + ", " + sh.name);
            if_qos *q = record(f.ifh, 1);
            q->valid_subscriber_parent = 1;
            sh.shape(q);
            ASSERT_EQ(f.add(q), QOS_EA_OK);
            // Guards the check after the removal: if the add had written nothing, an empty store
            // would prove nothing.
            ASSERT_FALSE(plat::uidb_words().empty());
            ASSERT_EQ(f.remove(q), QOS_EA_OK);
            EXPECT_EQ(q->pgm & IF_QOS_PGM_UIDB, 0u);
            EXPECT_TRUE(words_but_vlan_only().empty()) << plat::uidb_show_text();
            // Drops the VLAN-only words the removals leave, so that the check above sees words of
            // the current pair in the next round.
            plat::uidb_words_clear();
        }
    }
}

// ---- Subscriber lists ---------------------------------------------------------------------

TEST_F(UidbBulk, ClearingASubscriberListGoesOnPastAFailedSlice)
{
    // 2731 is 2 * 1365 + 1: two full slices and one subscriber over, which gives a slice before
    // and a slice after the one that fails.
    std::vector<imc_attr_found> subs(2731);
    for (uint32_t i = 0; i < subs.size(); i++)
        subs[i].ifh = 0x20000 + i;
    if_qos *parent = record(PARENT, 1);
    // An empty list is a success and sends no call, and the null pointer is accepted along with
    // the zero count.
    EXPECT_EQ(qos_ea_uidb_remove_all_subscribers(0, nullptr, parent), QOS_EA_OK);
    EXPECT_TRUE(calls().empty());

    plat::fault_set("rvp_uidb_set_feature_batch", plat::fault_mode::once, 2, 9);
    EXPECT_EQ(qos_ea_uidb_remove_all_subscribers(uint32_t(subs.size()), subs.data(), parent),
              QOS_EA_ERR_UIDB_DOWN);
    // The failed second slice is in the log too, and the third one after it shows that the
    // clearing went on. The error is still returned at the end.
    EXPECT_EQ(batch_sizes(), (std::vector<uint32_t>{12285, 12285, 9}));
}

} // namespace
} // namespace uidb_test
