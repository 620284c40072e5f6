// Removal of one record's policy: the records it leaves alone, the client policy release during
// a modification, a shared user's scratch records, and a fragment user's departure.
#include <cstdlib>
#include <cstring>

#include "agent/attach/qos_ea_caps_add.h"
#include "agent/changes/qos_ea_dummy_if_qos.h"
#include "agent/core/chkpt_records.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/bsdb.h"
#include "platform/chkpt/chkpt.h"
#include "tests/attach/policy_fixture.h"

namespace
{

using namespace attach_test;

// A class of `rec`'s tree with a scratch record; `parent` null for the top level.
class_info *add_class(if_qos *rec, class_info *parent, uint8_t sfrag, uint16_t parent_walk_idx)
{
    class_info *ci = qos_util_alloc_class_info(1);
    queue_init(&ci->child, QOS_MAX_CLASSES);
    ci->parent = parent;
    ci->walk_idx = rec->num_classes++;
    ci->sfrag_info = sfrag;
    ci->parent_walk_idx = parent_walk_idx;
    queue_enqueue(parent ? &parent->child : &rec->class_list, ci);
    return ci;
}

if_qos *bare_record()
{
    auto *r = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    r->ifh = MAIN_IFH;
    r->dir = EGRESS;
    queue_init(&r->class_list, QOS_MAX_CLASSES);
    return r;
}

// Null records and shared users without their instance are refused; a record without classes
// (nothing was programmed) is left as it is.
TEST_F(AttachCard, RemovalRefusesOrSkipsRecordsWithNothingToRemove)
{
    EXPECT_EQ(qos_ea_remove_hw_config(nullptr, nullptr, nullptr), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_free_policy_mem(nullptr, nullptr, 0), QOS_EA_ERR_INVALID);
    if_qos *r = bare_record();
    r->instance_type = IF_QOS_INSTANCE_USER;
    EXPECT_EQ(qos_ea_remove_hw_config(r, nullptr, nullptr), QOS_EA_ERR_INVALID);
    r->instance_type = 0;
    r->recid = 77; // kept: nothing is touched
    plat::json before = snapshot();
    EXPECT_EQ(qos_ea_remove_hw_config(r, nullptr, nullptr), QOS_EA_OK);
    EXPECT_EQ(val(r->recid), 77u);
    EXPECT_EQ(snapshot(), before);
    std::free(r);
}

// While a policy modification runs the client library's reference is kept (the modification
// still uses it); otherwise it is released, and bad records are refused.
TEST_F(AttachCard, ClientPolicyIsKeptWhileAModificationRuns)
{
    if_qos *r = stored_record("two-level");
    ASSERT_NE(r, nullptr);
    qos_target t = target_of(MAIN_IFH, EGRESS);
    uint32_t refs = qos_client_policy_ref_count("two-level", &t);
    ASSERT_GT(refs, 0u);
    uint32_t state = qos_ea_get_state();
    qos_ea_set_state(QOS_EA_ST_MDF_ALL_UP);
    EXPECT_EQ(qos_ea_free_client_policy(r), QOS_EA_OK);
    EXPECT_EQ(qos_ea_free_client_policy(nullptr), QOS_EA_OK);
    EXPECT_EQ(qos_client_policy_ref_count("two-level", &t), refs);
    qos_ea_set_state(state);

    EXPECT_EQ(qos_ea_free_client_policy(nullptr), QOS_EA_ERR_INVALID);
    r->dir = 2;
    EXPECT_EQ(qos_ea_free_client_policy(r), QOS_EA_ERR_INVALID);
    r->dir = EGRESS;
    EXPECT_EQ(qos_ea_free_client_policy(r), QOS_EA_OK);
    EXPECT_EQ(qos_client_policy_ref_count("two-level", &t), refs - 1);
    (void)qos_util_remove_if_qos(r);
    (void)qos_ea_free_policy_mem(r, nullptr, 1);
}

// A shared user that is not the last frees the scratch records of its own classes, not those of
// another record whose classes are laid out.
TEST_F(AttachCard, SharedUserFreesOnlyItsOwnScratchRecords)
{
    if_qos *other = bare_record();
    class_info *o1 = add_class(other, nullptr, 0, 0);
    class_info *o2 = add_class(other, o1, 0, 0);
    if_qos *user = bare_record();
    user->instance_type = IF_QOS_INSTANCE_USER;
    class_info *u1 = add_class(user, nullptr, 0, 0);
    class_info *u2 = add_class(user, u1, 0, 0);
    ASSERT_EQ(qos_util_extract_class_info(other, &classes_), QOS_EA_OK); // the other's classes

    (void)qos_ea_free_policy_mem(user, nullptr, 0); // no instance binding: answered, not fatal
    EXPECT_EQ(u1->tmp, nullptr);
    EXPECT_EQ(u2->tmp, nullptr);
    EXPECT_NE(o1->tmp, nullptr);
    EXPECT_NE(o2->tmp, nullptr);
    EXPECT_EQ(val(user->instance_type), 0u);
    EXPECT_EQ(queue_size(&user->class_list), 0u); // detached from the shared tree

    qos_util_free_class_info(u2);
    qos_util_free_class_info(u1);
    qos_util_free_policy(&other->class_list);
    std::free(user);
    std::free(other);
    classes_.clear();
}

// A sub-interface policy that refers to a port's fragment lowers the use count of the fragment
// its first referring class uses, never below 0, and checkpoints the element; an index beyond
// the port's classes names no fragment and changes nothing.
TEST_F(AttachCard, FragmentUserLeavesItsFragmentWithinBounds)
{
    bsdb_sfrag_elem frags[2] = {};
    bsdb db{};
    db.sfrag_array = frags;
    if_qos *port = bare_record();
    port->num_classes = 2;
    port->qos_ifh = 0x1234;

    struct fragment_case {
        const char *name;
        uint16_t parent_walk_idx;
        uint16_t count_before;
        uint16_t count_after;
        bool saved;
    };
    const fragment_case cases[] = {
        {"used", 1, 3, 2, true},
        {"unused", 1, 0, 0, true},
        {"beyond_the_port", 2, 5, 5, false},
    };
    for (const fragment_case &c : cases) {
        SCOPED_TRACE(c.name);
        if_qos *sub = bare_record();
        add_class(sub, nullptr, 0, 0);
        add_class(sub, nullptr, 1, c.parent_walk_idx);
        add_class(sub, nullptr, 1, 0); // a second referring class is not handled
        std::memset(frags, 0, sizeof(frags));
        frags[0].user_count = 4;
        if (c.parent_walk_idx < 2)
            frags[c.parent_walk_idx].user_count = c.count_before;
        uint16_t beyond = c.count_before;
        qos_ea_update_parent_sfrag_info(sub, port, &db, nullptr);
        uint16_t after = c.parent_walk_idx < 2 ? frags[c.parent_walk_idx].user_count : beyond;
        EXPECT_EQ(after, c.count_after);
        if (c.parent_walk_idx != 0) {
            EXPECT_EQ(uint32_t(frags[0].user_count), 4u);
        }
        EXPECT_EQ(c.parent_walk_idx < 2 && frags[c.parent_walk_idx].chkpt_recid != 0, c.saved);
        qos_util_free_policy(&sub->class_list);
        std::free(sub);
    }
    // Without the port's record or its fragments nothing is read.
    if_qos *sub = bare_record();
    add_class(sub, nullptr, 1, 0);
    qos_ea_update_parent_sfrag_info(sub, nullptr, &db, nullptr);
    db.sfrag_array = nullptr;
    qos_ea_update_parent_sfrag_info(sub, port, &db, nullptr);
    qos_ea_update_parent_sfrag_info(sub, port, nullptr, nullptr);
    qos_util_free_policy(&sub->class_list);
    std::free(sub);
    std::free(port);
}

// The element's checkpoint record puts its history back where it was: drops in 0-1, transmitted
// in 2-3, exceeded in 4-5, as the restore reads the record's fields.
TEST_F(AttachCard, FragmentHistorySavedIntoTheFieldsTheRestoreReads)
{
    bsdb_sfrag_elem frags[2] = {};
    bsdb db{};
    db.sfrag_array = frags;
    if_qos *port = bare_record();
    port->num_classes = 2;
    port->qos_ifh = 0x1234;
    frags[1].user_count = 1;
    for (uint32_t i = 0; i < 6; i++)
        frags[1].history[i] = 100 + i;
    if_qos *sub = bare_record();
    add_class(sub, nullptr, 1, 1);
    qos_ea_update_parent_sfrag_info(sub, port, &db, nullptr);
    ASSERT_NE(frags[1].chkpt_recid, 0u);
    qos_ea_chkpt_sfrag_rh_rec r{};
    uint32_t len = sizeof r;
    ASSERT_EQ(chkpt_get(qos_ea_chkpt_tbl[QOS_EA_CHKPT_TBL_SFRAG_RH].tblid, frags[1].chkpt_recid, 0,
                        &r, &len),
              QOS_EA_OK);
    const uint64_t restored[6] = {r.tail_drop_pkts, r.tail_drop_bytes, r.conform_pkts,
                                  r.conform_bytes,  r.exceed_pkts,     r.exceed_bytes};
    for (uint32_t i = 0; i < 6; i++)
        EXPECT_EQ(restored[i], frags[1].history[i]) << "history slot " << i;
    qos_util_free_policy(&sub->class_list);
    std::free(sub);
    std::free(port);
}

// The undo of a failed sub-interface attach: the client policy is released, the interface leaves
// the port's bsdb and the store, and the bsdb left empty is deleted, unless the port's own
// policy defines the fragments that live in it.
TEST_F(AttachCard, FailedSubinterfaceAttachIsUndone)
{
    constexpr uint32_t SUB_IFH = 0x3001;
    plat::doc_save(
        "card",
        {{"nps", 2},
         {"interfaces",
          {{{"ifh", MAIN_IFH}, {"pm_type", TSR_PM_MAPPED_IFT_MAIN}, {"port", (1u << 16) | 3u}},
           {{"ifh", SUB_IFH},
            {"pm_type", TSR_PM_MAPPED_IFT_SUB},
            {"port", (1u << 16) | 3u},
            {"parent_ifh", MAIN_IFH}}}}});
    for (bool port_defines : {false, true}) {
        SCOPED_TRACE(port_defines ? "port defines fragments" : "plain port");
        bsdb *db = nullptr;
        ASSERT_EQ(bsdb_new(BSDB_KIND_PORT_SUB, SUB_IFH, 0, EGRESS, 1, 0, 3, 0, 0, 0, &db), 0u);
        uint32_t key = SUB_IFH;
        ASSERT_EQ(hash_insert(db->hash, &key, sizeof key, std::calloc(1, sizeof(bsd_if_info))),
                  QOS_EA_OK);
        if_qos *port = bare_record();
        port->sfrag_info = port_defines ? 2 : 0;
        ASSERT_EQ(qos_util_insert_if_qos(port), QOS_EA_OK);

        if_qos *sub = stored_record("flat", [&](if_qos *r) {
            r->ifh = SUB_IFH;
            r->mapped_ift = TSR_PM_MAPPED_IFT_SUB;
            qos_ea_init_data_hdr h{};
            h.parent_ifhandle = MAIN_IFH;
            std::memcpy(r->init_data, &h, sizeof h);
        });
        ASSERT_NE(sub, nullptr);
        qos_target t = target_of(MAIN_IFH, EGRESS); // the reference was taken before the tweak
        ASSERT_EQ(qos_client_policy_ref_count("flat", &t), 1u);
        add_subint_cleanup(sub, 1, nullptr, db, "flat", &t, nullptr, 0);

        EXPECT_EQ(qos_client_policy_ref_count("flat", &t), 0u);
        if_qos *found = nullptr;
        EXPECT_EQ(qos_util_search_if_qos(SUB_IFH, 0, 0, EGRESS, &found, nullptr), QOS_EA_OK);
        EXPECT_EQ(found, nullptr);
        bsdb *left = nullptr;
        EXPECT_EQ(bsdb_search(BSDB_KIND_PORT_SUB, SUB_IFH, EGRESS, &left, 0), 0u);
        EXPECT_EQ(left != nullptr, port_defines);
        if (left != nullptr) {
            EXPECT_EQ(hash_num_entries(left->hash), 0u);
        }
        bsdb_delete(BSDB_KIND_PORT_SUB, SUB_IFH, EGRESS, 0);
        (void)qos_util_remove_if_qos(port);
        std::free(port);
    }
}

// A bundle member whose results removal meets a resource manager that went down stops right
// after the results: its nodes and checkpoints stay for the parent's deferred removal, and a
// later removal takes everything.
TEST_F(AttachCard, MemberStopsAfterServerDownInResultsRemoval)
{
    plat::json before = snapshot();
    if_qos *r = nullptr;
    ASSERT_EQ(attach("two-level", &r), QOS_EA_OK);
    r->bndl = 1; // now a member record (slot 0) for the removal's rules
    r->ul_id = 0;
    uint64_t tm_key = qos_ea_tm_key(r);
    plat::fault_set("rvp_prm_srh_qos_intf_del", plat::fault_mode::once, 1, QOS_EA_ERR_PRM_DOWN_1);
    EXPECT_EQ(qos_ea_remove_hw_config(r, nullptr, nullptr), QOS_EA_ERR_PRM_DOWN_1);
    EXPECT_FALSE(tsr_hal_tm_nodes(tm_key).empty());
    EXPECT_NE(val(r->recid), 0u);
    EXPECT_EQ(r->flags & IF_QOS_FLAG_DELETE_DEFERRED, 0); // no crash handler for a member

    plat::fault_clear_all();
    (void)undo(r); // the statistics map is gone already: answered, the rest removed
    plat::json after = snapshot();
    after.erase("pm_output_count");
    before.erase("pm_output_count");
    EXPECT_EQ(after, before);
}

// An instance record is removed only without users; a placeholder record leaves the store and
// releases its client policy.
TEST_F(AttachCard, DanglingInstanceAndPlaceholderRemovals)
{
    EXPECT_EQ(qos_ea_delete_dangling_instance_if_qos(nullptr), QOS_EA_OK);
    if_qos *inst = bare_record();
    inst->instance_count = 1;
    EXPECT_EQ(qos_ea_delete_dangling_instance_if_qos(inst), QOS_EA_ERR_INVALID);
    std::free(inst);

    plat::json before = snapshot();
    if_qos *dummy = stored_record("flat");
    ASSERT_NE(dummy, nullptr);
    dummy->instance_type = IF_QOS_INSTANCE_DUMMY;
    remove_dummy_if_qos(dummy);
    EXPECT_EQ(snapshot(), before);
}

// A replayed caps add hands a placeholder its download: whatever reference the placeholder held
// before (made by a failed change, by this replay, or handed over by an earlier replay) goes, so
// that it holds the one reference its removal releases, under the name the replay gave.
TEST_F(AttachCard, PlaceholderHandedToAReplayHoldsOneReference)
{
    ASSERT_EQ(plcy_tgt_hash_create(&mark_n_sweep_db), QOS_EA_OK);
    qos_target t = target_of(MAIN_IFH, EGRESS);
    auto download = [&](const char *name) {
        char err[256] = {};
        const void *hd = nullptr;
        EXPECT_EQ(qos_client_get_policy(name, &t, 0, err, &hd), 0) << err;
        return hd;
    };
    auto header = [](const char *name) {
        qos_ea_init_data_hdr h{};
        std::strcpy(h.policy_name, name);
        h.intf_type = 0x13;
        return h;
    };
    const struct {
        const char *name;
        bool made_holding; // made by a failed change, with the caller's reference
        int earlier_handovers;
        const char *replayed;
    } cases[] = {
        {"made by a failed change", true, 0, "flat"},
        {"made by the replay", false, 0, "flat"},
        {"handed over before", false, 1, "flat"},
        {"a failed change, then another policy", true, 0, "two-level"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.made_holding)
            download("flat");
        qos_ea_init_data_hdr made = header("flat");
        create_dummy_if_qos(MAIN_IFH, EGRESS, &made, TSR_PM_MAPPED_IFT_MAIN);
        if_qos *p = nullptr;
        ASSERT_EQ(qos_util_search_if_qos(MAIN_IFH, 0, 0, EGRESS, &p, nullptr), QOS_EA_OK);
        ASSERT_NE(p, nullptr);
        for (int n = 0; n <= c.earlier_handovers; n++) {
            const char *name = n < c.earlier_handovers ? "flat" : c.replayed;
            qos_ea_init_data_hdr h = header(name);
            uint8_t init[QOS_INIT_DATA_SIZE] = {};
            std::memcpy(init, &h, sizeof h);
            caps_target_info tgt{};
            const void *hd = download(name);
            ASSERT_EQ(qos_ea_caps_add(MAIN_IFH, init, EGRESS, uint64_t(uintptr_t(hd)), p, &tgt, t,
                                      nullptr, nullptr),
                      QOS_EA_OK);
            EXPECT_EQ(p->policy_handle, hd);
        }
        EXPECT_STREQ(p->policy_name, c.replayed);
        uint32_t other = std::strcmp(c.replayed, "flat") ? 0u : 1u;
        EXPECT_EQ(qos_client_policy_ref_count("flat", &t), other);
        EXPECT_EQ(qos_client_policy_ref_count(c.replayed, &t), 1u);
        remove_dummy_if_qos(p);
        EXPECT_EQ(qos_client_policy_ref_count(c.replayed, &t), 0u);
        EXPECT_EQ(qos_client_policy_ref_count("flat", &t), 0u);
    }
    plcy_tgt_hash_delete(mark_n_sweep_db);
    mark_n_sweep_db = nullptr;
}

// A placeholder that cannot be made gives back the reference it was handed, and only that: the
// replay makes its placeholders before it downloads, and another holder of the same policy keeps
// its reference.
TEST_F(AttachCard, APlaceholderThatCannotBeMadeGivesBackOnlyAHandedReference)
{
    qos_target t = target_of(MAIN_IFH, EGRESS);
    auto download = [&] {
        char err[256] = {};
        const void *hd = nullptr;
        EXPECT_EQ(qos_client_get_policy("flat", &t, 0, err, &hd), 0) << err;
    };
    download(); // the other holder's
    qos_ea_init_data_hdr h{};
    std::strcpy(h.policy_name, "flat");
    h.intf_type = 0x13;
    for (bool handed : {false, true}) {
        SCOPED_TRACE(handed ? "handed a reference" : "handed none");
        if (handed)
            download();
        plat::fault_set("dummy_if_qos_alloc", plat::fault_mode::once);
        create_dummy_if_qos(MAIN_IFH, EGRESS, &h, TSR_PM_MAPPED_IFT_MAIN, handed);
        if_qos *p = nullptr;
        ASSERT_EQ(qos_util_search_if_qos(MAIN_IFH, 0, 0, EGRESS, &p, nullptr), QOS_EA_OK);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(qos_client_policy_ref_count("flat", &t), 1u);
    }
    (void)qos_client_free_policy("flat", &t, nullptr);
}

} // namespace
