/*
 * Tests the manager that ties the users of a named policy instance to a numeric id and to one
 * if_qos record per direction. Adding a user finds or creates the name's binding, takes an id from
 * a bit list and saves a checkpoint record; removing users counts down, and the last one releases
 * the binding, its name and its id. Results are read back through lookups by id and name, the
 * manager's global hashes and bit list, and the last error trace. The manager has to be
 * initialised before the checkpoint tables, whose init replays saved bindings into it.
 */
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_log.h"
#include "agent/process/qos_ea_install.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/spi.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

namespace
{

// Copies a (possibly packed, so unaligned) record field for the test macros, which bind
// references to their arguments.
template <typename T> T val(T x)
{
    return x;
}

class Spi : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        // A restart hands the checkpoint records to the stores' replay.
        qos_ea_process_install_ops();
        // Must precede qos_ea_chkpt_init, which hands saved bindings to the manager's hashes and
        // bit list.
        ASSERT_EQ(qos_ea_instance_manager_init(), 0u);
        int exists = 0;
        ASSERT_EQ(qos_ea_chkpt_init(nullptr, &exists), 0u);
    }

    void TearDown() override
    {
        // Undoes SetUp in reverse order, with the base fixture last because it was set up first.
        qos_ea_chkpt_unregister_all();
        qos_ea_instance_manager_destroy();
        e2e::RuntimeDirTest::TearDown();
    }

    // Binds one user of `name` in `dir` with ul_id and base 128; returns the result code.
    uint32_t add(const char *name, uint32_t dir, uint32_t kind = 0, uint32_t *id = nullptr,
                 uint32_t *created = nullptr, uint32_t replay = 0)
    {
        // The id starts at 0, so the name identifies the instance. The manager writes the id it
        // settles on back into info, which is how callers of add() learn it.
        spi_info info{name, SPI_UL_ID_SELF, SPI_UL_ID_SELF, 0};
        if_qos *inst = nullptr, *other = nullptr;
        // The manager refuses a null flag pointer, so a local always stands in and the caller may
        // leave created out.
        uint32_t c = 0;
        uint32_t rc = instance_manager_add_subint(&info, dir, kind, 25, replay, &inst, &other, &c);
        if (id != nullptr)
            *id = info.instance_id;
        if (created != nullptr)
            *created = c;
        return rc;
    }

    if_qos *instance(uint32_t id, uint32_t dir)
    {
        // The result code is dropped: a failed lookup shows up as a null return. Tests that
        // dereference the result must have added a user in that direction first.
        if_qos *q = nullptr;
        instance_manager_get_instance_if_qos(id, SPI_UL_ID_SELF, SPI_UL_ID_SELF, dir, &q);
        return q;
    }
};

TEST_F(Spi, IdsAreHandedOutInOrderAndNotReusedBeforeTheEnd)
{
    uint32_t a = 0, b = 0, c = 0, last = 0;
    ASSERT_EQ(add("alpha", 0, 0, &a), 0u);
    ASSERT_EQ(add("beta", 0, 0, &b), 0u);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    ASSERT_EQ(instance_manager_remove_subint(a, 128, 128, 0, &last), 0u);
    // alpha had one user, so this removal is the last and gives its id back.
    EXPECT_EQ(last, 1u);
    ASSERT_EQ(add("gamma", 0, 0, &c), 0u);
    EXPECT_EQ(c, 3u); // id 1 is free again but the allocator moves on
}

struct NameCase {
    size_t len;
    uint32_t rc;
};

TEST_F(Spi, NameLengthLimits)
{
    // 32 characters is the longest accepted name; 33 and 0 are refused.
    const NameCase cases[] = {{1, 0}, {32, 0}, {33, QOS_EA_ERR_INVALID}, {0, QOS_EA_ERR_INVALID}};
    // A new letter for each case keeps the names apart even if one were cut short: 33 letters 'c'
    // cut to 32 would not match the stored 32 letters 'b'.
    char fill = 'a';
    for (const NameCase &c : cases) {
        std::string name(c.len, fill++);
        EXPECT_EQ(add(name.c_str(), 0), c.rc) << "length " << c.len;
        if_qos *q = nullptr;
        // The lookup checks the length itself, so a refused name gives the invalid-argument code
        // here and not "not found".
        EXPECT_EQ(instance_manager_get_instance_if_qos_by_name(name.c_str(), 0, 0, &q),
                  c.rc == 0 ? 0u : QOS_EA_ERR_INVALID);
    }
}

// The call is kept as a function so that the loop can clear the error trace just before running
// it.
struct RefusedCase {
    const char *what;
    std::function<uint32_t()> call;
    uint32_t trace;
};

TEST_F(Spi, BadArgumentsAreRefusedWithTheirErrorRecords)
{
    if_qos *inst = nullptr;
    uint32_t created = 0, last = 0;
    // The lambdas below capture these structs and too_long by reference, and long_name points into
    // too_long, so they must stay in place until the loop has run.
    spi_info none{nullptr, 128, 128, 0};
    spi_info named{"x", 128, 128, 0};
    spi_info member_of_new{"fresh", 3, 128, 0}; // a member cannot introduce a name
    // This test never hands out id 77. With ul_id equal to the base it is refused as a missing
    // owner, and with ul_id 129 by a different check with its own trace.
    spi_info unknown_id{nullptr, 128, 128, 77};
    spi_info unknown_above{nullptr, 129, 128, 77};
    std::string too_long(SPI_NAME_MAX + 1, 'n');
    spi_info long_name{too_long.c_str(), 128, 128, 0};
    spi_info empty_name{"", 128, 128, 0};
    const RefusedCase cases[] = {
        {"no name, no id",
         [&] { return instance_manager_add_subint(&none, 0, 0, 0, 0, &inst, nullptr, &created); },
         TR_SPI_ADD_NULL},
        {"no info",
         [&] { return instance_manager_add_subint(nullptr, 0, 0, 0, 0, &inst, nullptr, &created); },
         TR_SPI_ADD_NULL},
        {"no out",
         [&] {
             return instance_manager_add_subint(&named, 0, 0, 0, 0, nullptr, nullptr, &created);
         },
         TR_SPI_ADD_NULL},
        {"no flag",
         [&] { return instance_manager_add_subint(&named, 0, 0, 0, 0, &inst, nullptr, nullptr); },
         TR_SPI_ADD_NULL},
        {"name too long",
         [&] {
             return instance_manager_add_subint(&long_name, 0, 0, 0, 0, &inst, nullptr, &created);
         },
         TR_SPI_ADD_NAME_TOO_BIG},
        {"empty name",
         [&] {
             return instance_manager_add_subint(&empty_name, 0, 0, 0, 0, &inst, nullptr, &created);
         },
         TR_SPI_ADD_BAD_INPUT},
        {"member of a new name",
         [&] {
             return instance_manager_add_subint(&member_of_new, 0, 0, 0, 0, &inst, nullptr,
                                                &created);
         },
         TR_SPI_ADD_CORRUPTED},
        {"unknown owner id",
         [&] {
             return instance_manager_add_subint(&unknown_id, 0, 0, 0, 0, &inst, nullptr, &created);
         },
         TR_SPI_ADD_OWNER_MISSING},
        {"unknown id above 128",
         [&] {
             return instance_manager_add_subint(&unknown_above, 0, 0, 0, 0, &inst, nullptr,
                                                &created);
         },
         TR_SPI_ADD_UD_NULL},
        {"remove id 0", [&] { return instance_manager_remove_subint(0, 128, 128, 0, &last); },
         TR_SPI_REMOVE_BAD_ID},
        {"remove id too big",
         [&] { return instance_manager_remove_subint(0x1000000, 128, 128, 0, &last); },
         TR_SPI_REMOVE_BAD_ID},
        {"remove without flag",
         [&] { return instance_manager_remove_subint(1, 128, 128, 0, nullptr); },
         TR_SPI_REMOVE_NULL},
        {"remove unknown", [&] { return instance_manager_remove_subint(1, 128, 128, 0, &last); },
         TR_SPI_REMOVE_NO_BINDING},
        {"get bad id", [&] { return instance_manager_get_instance_if_qos(0, 128, 128, 0, &inst); },
         TR_SPI_GET_BAD_INPUT},
        {"by name null",
         [&] { return instance_manager_get_instance_if_qos_by_name(nullptr, 0, 0, &inst); },
         TR_SPI_BY_NAME_NULL},
        {"by name too long",
         [&] {
             return instance_manager_get_instance_if_qos_by_name(too_long.c_str(), 0, 0, &inst);
         },
         TR_SPI_BY_NAME_TOO_BIG},
        {"by name empty",
         [&] { return instance_manager_get_instance_if_qos_by_name("", 0, 0, &inst); },
         TR_SPI_BY_NAME_BAD_INPUT},
        {"replay null", [&] { return instance_manager_replay_spi(nullptr, 1); },
         TR_SPI_REPLAY_NULL},
        {"restore null", [&] { return instance_manager_restore_instance_if_qos(nullptr); },
         TR_SPI_RESTORE_BAD_ID},
    };
    // The return code is the same for the whole table, so only the trace tells which check refused
    // the call.
    for (const RefusedCase &c : cases) {
        store_clear_err_trace();
        EXPECT_EQ(c.call(), QOS_EA_ERR_INVALID) << c.what;
        EXPECT_EQ(store_last_err_trace(), c.trace) << c.what;
    }
    // The failed member add gave back the id it had taken.
    EXPECT_EQ(val(instance_id_bl->used), 0u);
    // The caller's info must not keep an id that has been given back.
    EXPECT_EQ(member_of_new.instance_id, 0u);
}

TEST_F(Spi, InconsistentStateIsRefusedWithItsErrorRecord)
{
    uint32_t id = 0, last = 0;
    ASSERT_EQ(add("inst", 0, 0, &id), 0u);
    // No user in the other direction.
    EXPECT_EQ(instance_manager_remove_subint(id, 128, 128, 1, &last), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), TR_SPI_REMOVE_NO_IF_QOS);
    // A count already at 0.
    instance(id, 0)->instance_count = 0;
    EXPECT_EQ(instance_manager_remove_subint(id, 128, 128, 0, &last), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), TR_SPI_REMOVE_BAD_COUNT);
    // Puts back the count changed by hand, so the steps below start from a consistent instance
    // with one user.
    instance(id, 0)->instance_count = 1;
    // A record replayed twice.
    qos_ea_chkpt_spi_rec rec{};
    std::strcpy(rec.instance_name, "inst");
    // Same id, ul_id and base as the live binding, so the replay collides with it.
    rec.instance_id = id, rec.ul_id = 128, rec.base_ul_id = 128;
    EXPECT_EQ(instance_manager_replay_spi(&rec, 5), QOS_EA_ERR_INVALID);
    EXPECT_EQ(store_last_err_trace(), TR_SPI_REPLAY_DUPLICATE);
    // A failed checkpoint save undoes the new binding and its id.
    plat::fault_set("chkpt_create", plat::fault_mode::always);
    // Both faults stay on until they are cleared below, so neither creating nor saving the record
    // can succeed.
    plat::fault_set("chkpt_save", plat::fault_mode::always);
    EXPECT_NE(add("unsaved", 0), 0u);
    EXPECT_EQ(store_last_err_trace(), TR_SPI_ADD_SAVE);
    plat::fault_clear_all();
    // Only "inst" still holds an id. A count of 2 would mean that the failed add had kept the one
    // it took.
    EXPECT_EQ(val(instance_id_bl->used), 1u);
}

TEST_F(Spi, SecondUserSharesTheInstanceAndTheLastUserReleasesEverything)
{
    uint32_t id1 = 0, id2 = 0, created = 0, last = 0;
    ASSERT_EQ(add("shared", 1, 0, &id1, &created), 0u);
    EXPECT_EQ(created, 1u);
    if_qos *inst = instance(id1, 1);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(val(inst->instance_type), IF_QOS_INSTANCE_RECORD);
    EXPECT_EQ(val(inst->instance_id), id1);
    ASSERT_EQ(add("shared", 1, 0, &id2, &created), 0u);
    EXPECT_EQ(id2, id1);
    // created tells the caller whether this add made the instance record; a second user in the
    // same direction joins the existing one.
    EXPECT_EQ(created, 0u);
    EXPECT_EQ(val(inst->instance_count), 2u);

    ASSERT_EQ(instance_manager_remove_subint(id1, 128, 128, 1, &last), 0u);
    // Going from two users to one only lowers the count: last stays 0 and the record keeps its
    // address.
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(instance(id1, 1), inst);
    ASSERT_EQ(instance_manager_remove_subint(id1, 128, 128, 1, &last), 0u);
    EXPECT_EQ(last, 1u);
    const char *name = nullptr;
    // The last removal has to clear both hashes and the id. Otherwise a later add could find a
    // name that leads nowhere, or the id would be lost.
    EXPECT_EQ(instance_manager_get_spi_name_by_id(&name, id1), QOS_EA_ERR_SPI_NOT_FOUND);
    if_qos *q = nullptr;
    EXPECT_EQ(instance_manager_get_instance_if_qos_by_name("shared", 0, 1, &q),
              QOS_EA_ERR_SPI_NOT_FOUND);
    EXPECT_EQ(hash_num_entries(spi_id_hash), 0u);
    // A set bit in this list means the id is free.
    EXPECT_TRUE(stats_bitlist_test(instance_id_bl, static_cast<int32_t>(id1)));
}

TEST_F(Spi, BindingStaysWhileTheOtherDirectionHasUsers)
{
    uint32_t id = 0, last = 0;
    ASSERT_EQ(add("both", 0, 0, &id), 0u);
    ASSERT_EQ(add("both", 1, 0), 0u);
    ASSERT_EQ(instance_manager_remove_subint(id, 128, 128, 0, &last), 0u);
    // last speaks for the direction given in the call. It is 1 here although the binding lives on
    // for the user in direction 1.
    EXPECT_EQ(last, 1u);
    const char *name = nullptr;
    ASSERT_EQ(instance_manager_get_spi_name_by_id(&name, id), 0u);
    EXPECT_STREQ(name, "both");
    if_qos *q = nullptr;
    // A known id with no record in the asked direction and an unknown id give different codes. id
    // + 1 is unknown because the second add joined the first binding and took no new id.
    EXPECT_EQ(instance_manager_get_instance_if_qos(id, 128, 128, 0, &q), QOS_EA_ERR_SPI_NO_IF_QOS);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(instance_manager_get_instance_if_qos(id + 1, 128, 128, 0, &q),
              QOS_EA_ERR_SPI_ID_NOT_FOUND);
}

TEST_F(Spi, TheSameNameUnderTheTwoKindsGivesTwoInstances)
{
    uint32_t id0 = 0, id1 = 0;
    ASSERT_EQ(add("dual", 0, 0, &id0), 0u);
    // The kind is part of the key a name is filed under, so this add does not find the first
    // "dual".
    ASSERT_EQ(add("dual", 0, 1, &id1), 0u);
    EXPECT_NE(id0, id1);
    if_qos *q = nullptr;
    ASSERT_EQ(instance_manager_get_instance_if_qos_by_name("dual", 1, 0, &q), 0u);
    EXPECT_EQ(val(q->instance_id), id1);
}

TEST_F(Spi, LookupByNameInTheOtherDirectionReturnsThatRecordWithItsCode)
{
    uint32_t id = 0;
    ASSERT_EQ(add("ingress-only", 0, 0, &id), 0u);
    if_qos *q = nullptr;
    // A miss in the asked direction falls back to the record of the other one. The pointer is
    // therefore set even though the code is not 0, and callers must look at the code before using
    // it.
    EXPECT_EQ(instance_manager_get_instance_if_qos_by_name("ingress-only", 0, 1, &q),
              QOS_EA_ERR_SPI_OTHER_DIR);
    EXPECT_EQ(q, instance(id, 0));
}

TEST_F(Spi, MembersGetTheirOwnBindingUnderTheOwnersId)
{
    uint32_t id = 0, created = 0, last = 0;
    ASSERT_EQ(add("bundle-pol", 1, 1, &id), 0u);
    // A member passes no name; it finds the instance through the owner's id. Its ul_id 5 differs
    // from the base 128, which marks it as a member and gives it a key of its own.
    spi_info member{nullptr, 5, 128, id};
    if_qos *inst = nullptr, *other = nullptr;
    ASSERT_EQ(instance_manager_add_subint(&member, 1, 1, 25, 0, &inst, &other, &created), 0u);
    EXPECT_EQ(created, 1u);
    // The member has its own instance record, so its users are counted apart from the owner's.
    EXPECT_NE(inst, instance(id, 1));
    EXPECT_STREQ(instance_manager_id_hash_search(id, 5, 128), "bundle-pol");
    // last is 1 because the member's only user is gone. That ends the member's binding alone.
    ASSERT_EQ(instance_manager_remove_subint(id, 5, 128, 1, &last), 0u);
    EXPECT_EQ(last, 1u);
    EXPECT_EQ(instance_manager_id_hash_search(id, 5, 128), nullptr);
    EXPECT_FALSE(stats_bitlist_test(instance_id_bl, static_cast<int32_t>(id))); // owner keeps it
}

TEST_F(Spi, NameIsRemovedUnderTheKindItWasFiledWith)
{
    // The instance record later looks like a bundle record, so a kind recomputed from it (1)
    // would differ from the kind it was filed under (0).
    uint32_t id = 0, last = 0;
    ASSERT_EQ(add("moved", 0, 0, &id), 0u);
    instance(id, 0)->bndl = 1;
    EXPECT_EQ(spi_intf_type_of(instance(id, 0)), 1u);
    ASSERT_EQ(instance_manager_remove_subint(id, 128, 128, 0, &last), 0u);
    // The removal has to search under the stored kind 0. Searching under kind 1 would miss the
    // entry and leave one name in the hash.
    EXPECT_EQ(hash_num_entries(spi_name_hash), 0u);
    EXPECT_TRUE(stats_bitlist_test(instance_id_bl, static_cast<int32_t>(id)));
    uint32_t again = 0;
    ASSERT_EQ(add("moved", 0, 0, &again), 0u);
    EXPECT_NE(again, id); // a new binding, not a stale name
}

TEST_F(Spi, ReplayedUserOfAnExistingRecordIsNotCountedAgain)
{
    uint32_t id = 0, created = 0;
    ASSERT_EQ(add("replayed", 0, 0, &id), 0u);
    // The last argument marks the add as a replay. Its user is already in the record's count, so
    // the count stays at 1, where an ordinary second add would raise it to 2.
    ASSERT_EQ(add("replayed", 0, 0, nullptr, &created, 1), 0u);
    EXPECT_EQ(created, 0u);
    EXPECT_EQ(instance(id, 0)->instance_count, 1u);
}

TEST_F(Spi, AfterEveryIdIsUsedTheNextNameIsRefused)
{
    char name[16];
    uint32_t id = 0;
    // Id 0 is not valid, so the ids run from 1 to SPI_NUM_IDS - 1 and that many names fill the
    // list. ASSERT stops at the first failure, since the later ids would then be off as well.
    for (uint32_t i = 1; i < SPI_NUM_IDS; i++) {
        std::snprintf(name, sizeof(name), "i%u", i);
        ASSERT_EQ(add(name, 0, 0, &id), 0u) << i;
        ASSERT_EQ(id, i);
    }
    EXPECT_EQ(add("one-too-many", 0), QOS_EA_ERR_SPI_LIST_FULL);
    EXPECT_EQ(store_last_err_trace(), TR_SPI_ADD_LIST_FULL);
    // A freed id is found again by the wrapped scan.
    uint32_t last = 0;
    // 300 is now the only free id and lies behind the allocator's position, so it can be found
    // only by starting again from the beginning. This is the one case in which an id is reused.
    ASSERT_EQ(instance_manager_remove_subint(300, 128, 128, 0, &last), 0u);
    ASSERT_EQ(add("reuse", 0, 0, &id), 0u);
    EXPECT_EQ(id, 300u);
}

TEST_F(Spi, BindingsSurviveARestartThroughTheirCheckpointRecords)
{
    int exists = 0;
    uint32_t a = 0, b = 0, gone = 0, last = 0;
    // The two kept bindings differ in direction and kind, so the replay has to restore both
    // properties. The third is removed before the restart, to show that its record went with it.
    ASSERT_EQ(add("kept-a", 0, 0, &a), 0u);
    ASSERT_EQ(add("kept-b", 1, 1, &b), 0u);
    ASSERT_EQ(add("removed", 0, 0, &gone), 0u);
    ASSERT_EQ(instance_manager_remove_subint(gone, 128, 128, 0, &last), 0u);

    // Restart: the process state goes, the checkpoint tables stay.
    qos_ea_chkpt_unregister_all();
    qos_ea_instance_manager_destroy();
    ASSERT_EQ(qos_ea_instance_manager_init(), 0u);
    ASSERT_EQ(qos_ea_chkpt_init(nullptr, &exists), 0u);
    EXPECT_EQ(exists, 1);

    const char *name = nullptr;
    // No add has run since the restart, so these names can only come from the replayed records.
    ASSERT_EQ(instance_manager_get_spi_name_by_id(&name, a), 0u);
    EXPECT_STREQ(name, "kept-a");
    ASSERT_EQ(instance_manager_get_spi_name_by_id(&name, b), 0u);
    EXPECT_STREQ(name, "kept-b");
    EXPECT_EQ(instance_manager_get_spi_name_by_id(&name, gone), QOS_EA_ERR_SPI_NOT_FOUND);

    // The restored instance record re-attaches; the restored users are not counted again.
    if_qos *rec = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    // The id, ul_id, base and direction lead the manager to the replayed binding and to the slot
    // in it that the record fills. They must match what "kept-b" was added with.
    rec->instance_id = b, rec->ul_id = 128, rec->base_ul_id = 128, rec->dir = 1;
    // Counts the one user from before the restart, whose replayed add follows below.
    rec->instance_count = 1;
    ASSERT_EQ(instance_manager_restore_instance_if_qos(rec), 0u);
    EXPECT_EQ(instance_manager_restore_instance_if_qos(rec), QOS_EA_ERR_INVALID); // slot taken
    EXPECT_EQ(store_last_err_trace(), TR_SPI_RESTORE_SLOT_TAKEN);
    uint32_t id = 0, created = 0;
    ASSERT_EQ(add("kept-b", 1, 1, &id, &created, 1), 0u);
    EXPECT_EQ(id, b);
    // The restored record is found, so none is created. Had the add come before the restore, there
    // would have been no record to join.
    EXPECT_EQ(created, 0u);
    EXPECT_EQ(val(rec->instance_count), 1u);
    // New names continue after the restored ids.
    ASSERT_EQ(add("after-restart", 0, 0, &id), 0u);
    // a and b are 1 and 2. Only "greater" is asked, because id 3 was freed before the restart and
    // may be given out again.
    EXPECT_GT(id, b);
    // Removing the last user deletes the binding's record: it is not replayed again.
    ASSERT_EQ(instance_manager_remove_subint(b, 128, 128, 1, &last), 0u);
    qos_ea_chkpt_unregister_all();
    qos_ea_instance_manager_destroy();
    ASSERT_EQ(qos_ea_instance_manager_init(), 0u);
    ASSERT_EQ(qos_ea_chkpt_init(nullptr, &exists), 0u);
    // A second restart tells the records apart: b's was deleted with its last user, while a's
    // survives having been replayed once already.
    EXPECT_EQ(instance_manager_get_spi_name_by_id(&name, b), QOS_EA_ERR_SPI_NOT_FOUND);
    EXPECT_EQ(instance_manager_get_spi_name_by_id(&name, a), 0u);
}

// The users of one binding (id 7, dir 1, the interface itself) and records beside it that must
// not count: another instance, the other direction, a member binding, a record that uses none.
TEST_F(Spi, AnInstanceRunsAtTheLowestNonZeroAncpRateOfItsBindingsUsers)
{
    ASSERT_EQ(qos_util_api_init(), 0u);
    // Keeps each record made here, so that the end of the test can take them out of the store and
    // free them.
    std::vector<if_qos *> made;
    auto make = [&](uint32_t ifh, uint32_t id, uint32_t dir, uint16_t ul, uint32_t kbps,
                    uint8_t type = IF_QOS_INSTANCE_USER) {
        auto *r = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        r->ifh = ifh, r->dir = dir, r->ul_id = ul, r->base_ul_id = 128, r->instance_id = id;
        r->instance_type = type, r->ancp_bw_configured = kbps;
        // The key joins interface and direction: 0x5001 gives 0x500101 in direction 1 and 0x500100
        // in direction 0, so the same interface can be stored once for each.
        r->qos_ifh = uint64_t(ifh) << 8 | dir;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
        // return the record.
        EXPECT_EQ(qos_util_insert_if_qos(r), 0u);
        made.push_back(r);
        return r;
    };
    if_qos *a = make(0x5001, 7, 1, 128, 0);
    if_qos *b = make(0x5002, 7, 1, 128, 600000);
    make(0x5003, 8, 1, 128, 100000);                       // another instance
    make(0x5001, 7, 0, 128, 100000);                       // the other direction
    make(0x5004, 7, 1, 3, 100000);                         // a member's binding
    make(0x5005, 7, 1, 128, 100000, IF_QOS_INSTANCE_NONE); // not a user
    // a_kbps is passed as the rate of a, while b keeps its 600000. A rate of 0 counts as not set,
    // so the results are 600000, min(300000, 600000) = 300000 and min(900000, 600000) = 600000.
    // The four records beside them carry 100000, which would win if one of them were counted by
    // mistake.
    struct {
        uint32_t a_kbps, expected;
    } cases[] = {{0, 600000}, {300000, 300000}, {900000, 600000}};
    for (const auto &c : cases)
        EXPECT_EQ(qos_ea_spi_users_ancp_kbps(a, c.a_kbps), c.expected) << c.a_kbps;
    // The user's own rate stands for the one it keeps; with none anywhere the instance has none.
    EXPECT_EQ(qos_ea_spi_users_ancp_kbps(b, 0), 0u);
    std::vector<if_qos *> others;
    // The lambda captures nothing, so it can serve as a plain function pointer; the vector reaches
    // it through the void pointer.
    qos_ea_spi_each_other_user(
        a, [](if_qos *q, void *out) { static_cast<std::vector<if_qos *> *>(out)->push_back(q); },
        &others);
    // The walk leaves out a itself as well as the four records that do not belong to the binding.
    EXPECT_EQ(others, std::vector<if_qos *>{b});
    for (if_qos *r : made) {
        // Taken out of the store before it is freed, or the store would be left pointing at
        // released memory.
        qos_util_remove_if_qos(r);
        std::free(r);
    }
}

TEST_F(Spi, InstanceTypeTexts)
{
    EXPECT_STREQ(qos_ea_instance_type_str(0), "NOT SHARED INSTANCE");
    EXPECT_STREQ(qos_ea_instance_type_str(1), "SHARED INSTANCE");
    EXPECT_STREQ(qos_ea_instance_type_str(2), "INSTANCE IF_QOS");
    // A value without a text of its own still gives a printable string, not null.
    EXPECT_STREQ(qos_ea_instance_type_str(4), "UNKNOWN");
}

} // namespace
