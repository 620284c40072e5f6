// Policy add and removal on one interface record: the round trip through every model, the
// invariant under a failure of each platform call the add makes, and the add's refusals.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/attach/policy_fixture.h"

namespace
{

using namespace attach_test;

// ---- Round trip ---------------------------------------------------------------------------

// An 8-class two-level policy is programmed into every model and checkpointed; its removal
// leaves every model and store as before the attach.
TEST_F(AttachCard, AddThenRemoveLeavesNothing)
{
    plat::json before = snapshot();
    if_qos *r = nullptr;
    ASSERT_EQ(attach("two-level", &r), QOS_EA_OK);
    EXPECT_EQ(val(r->num_classes), 8u);
    EXPECT_EQ(r->pgm & (IF_QOS_PGM_TM | IF_QOS_PGM_KM | IF_QOS_PGM_HASH),
              IF_QOS_PGM_TM | IF_QOS_PGM_KM | IF_QOS_PGM_HASH);
    EXPECT_NE(val(r->recid), 0u);
    EXPECT_EQ(tsr_hal_tm_nodes(qos_ea_tm_key(r)).size(), 9u); // root and eight classes
    EXPECT_TRUE(has_statsid_map(r->qos_ifh));
    EXPECT_TRUE(tsr_pmlib_qos_provides_output_count(MAIN_IFH));
    EXPECT_EQ(val(r->intf_kbps_programed), 1000000u);
    plat::json during = snapshot();
    EXPECT_NE(during["chkpt"], before["chkpt"]);
    EXPECT_NE(during["hash"], before["hash"]);

    EXPECT_EQ(undo(r), QOS_EA_OK);
    plat::json after = snapshot();
    after.erase("pm_output_count"); // given back by the removal routine of the interface kind
    before.erase("pm_output_count");
    EXPECT_EQ(after, before);
}

// ---- The invariant under faults -------------------------------------------------------------

// The names the platform's calls consult, read from the list the platform keeps.
std::vector<std::string> fault_names()
{
    std::ifstream in(std::string(KORV_SOURCE_DIR) + "/platform/runtime/fault_names.cpp");
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    std::vector<std::string> names;
    std::regex quoted("\"([a-z_0-9]+)\"");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), quoted); it != std::sregex_iterator();
         ++it)
        if ((*it)[1].str().find("_kill_") == std::string::npos) // these end the process
            names.push_back((*it)[1]);
    return names;
}

// True when the fault set with skip n - 1 was never reached (it is still waiting); clears it.
bool still_pending(const std::string &name, uint32_t n)
{
    bool pending = false;
    for (uint32_t i = 0; i < n && !pending; i++)
        pending = plat::fault_hit(name);
    plat::fault_clear_all();
    return pending;
}

// Each platform call the add makes fails in turn (the n-th call of each name). A failed add is
// undone and leaves every model, checkpoint table and store as it was; an add that went through
// regardless (the call's failure is tolerated) is removed and leaves nothing either.
TEST_F(AttachCard, FailureOfEachPlatformCallLeavesEveryModelAsBefore)
{
    std::vector<std::string> names = fault_names();
    ASSERT_GT(names.size(), 50u);
    plat::json before = snapshot();
    std::set<std::string> failed_by;
    for (const std::string &name : names) {
        for (uint32_t n = 1; n <= 64; n++) {
            plat::fault_set(name, plat::fault_mode::once, n);
            if_qos *r = nullptr;
            qos_rc rc = attach("two-level", &r);
            bool pending = still_pending(name, n);
            if (rc == QOS_EA_OK)
                (void)undo(r);
            else
                failed_by.insert(name);
            plat::json after = snapshot();
            after.erase("pm_output_count");
            plat::json expected = before;
            expected.erase("pm_output_count");
            EXPECT_EQ(after, expected) << name << " call " << n << " rc 0x" << std::hex << rc;
            if (after != expected)
                before = snapshot(); // report each broken step once
            if (pending || HasFailure())
                break;
        }
        if (HasFailure())
            break;
    }
    // The sweep reached the traffic manager, the key manager, the hash service and the
    // checkpoint service.
    for (const char *call :
         {"tsr_hal_wrapper_config_policy_in_tm", "km_compile_policy_map", "chkpt_save"})
        EXPECT_TRUE(failed_by.count(call)) << call;
}

} // namespace
