// The sub-interface listing of a port and the subscriber search, both answered from card.json:
// order, cut lists, unknown ports, card changes, per-entry and whole-call failures.
#include <memory>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "platform/im/imc_attr.h"
#include "platform/np/pmlib.h"
#include "tests/support/runtime_fixture.h"

namespace
{

using plat::json;

// Builds one interface entry for the card. With a parent of 0 the "parent_ifh" key is left out
// altogether, which is how the tests describe a port.
json iface(uint32_t ifh, uint32_t parent = 0)
{
    json e = {{"ifh", ifh}};
    if (parent)
        e["parent_ifh"] = parent;
    return e;
}

class PmlibTest : public e2e::RuntimeDirTest
{
  protected:
    // The list record is large; keep it off the stack.
    std::unique_ptr<tsr_pm_subif_list> list_ = std::make_unique<tsr_pm_subif_list>();

    // Clears the whole record before each call, so nothing from an earlier search can pass for a
    // result and slots the call did not write read as 0.
    uint32_t find(uint32_t port, uint32_t capacity = TSR_PM_SUBIF_MAX)
    {
        *list_ = {};
        list_->port_ifh = port;
        list_->capacity = capacity;
        return tsr_pmlib_find_all_subif(list_.get());
    }
    std::vector<uint32_t> listed() const
    {
        // The count can exceed the array, so it is capped at the array's size. It is not capped at
        // a smaller capacity: after such a search the tail would be unwritten zeros.
        return std::vector<uint32_t>(list_->subif_ifh,
                                     list_->subif_ifh + std::min(list_->count, TSR_PM_SUBIF_MAX));
    }
};

TEST_F(PmlibTest, ListsTheSubinterfacesOfAPortInCardOrder)
{
    // Subscribers on the port (by the subscriber list or by their type) are not sub-interfaces.
    json sub_by_type = iface(0x5002, 0x1000);
    sub_by_type["im_type"] = 66;
    // The expected order 0x1003, 0x1001, 0x1002 is that of the entries, not of the handles. 0x5001
    // drops out through the subscriber list, 0x5002 through its type and 0x2001 through its
    // parent, while the string entry is passed over without failing the search.
    plat::doc_save("card", {{"interfaces",
                             {iface(0x1000), iface(0x1003, 0x1000), iface(0x2000),
                              iface(0x5001, 0x1000), iface(0x1001, 0x1000), sub_by_type,
                              iface(0x2001, 0x2000), "not an object", iface(0x1002, 0x1000)}},
                            {"subscribers", {{{"ifh", 0x5001}, {"parent_ifh", 0x1000}}}}});
    ASSERT_EQ(find(0x1000), 0u);
    EXPECT_EQ(uint32_t(list_->count), 3u);
    EXPECT_EQ(listed(), (std::vector<uint32_t>{0x1003, 0x1001, 0x1002}));

    ASSERT_EQ(find(0x1003), 0u); // a sub-interface has none of its own
    EXPECT_EQ(uint32_t(list_->count), 0u);
    // A handle absent from the card is an error, unlike a known interface without children, which
    // succeeds with a count of 0.
    EXPECT_EQ(find(0x9999), TSR_PM_ERR_NOT_FOUND);
    EXPECT_EQ(tsr_pmlib_find_all_subif(nullptr), QOS_RC_MISSING_ARG);

    // A changed card is read again.
    plat::doc_save("card", {{"interfaces", {iface(0x1000), iface(0x1005, 0x1000)}}});
    ASSERT_EQ(find(0x1000), 0u);
    EXPECT_EQ(listed(), (std::vector<uint32_t>{0x1005}));

    // The fault is set for the second call, so the first still succeeds and the second returns the
    // given code with nothing listed.
    plat::fault_set("tsr_pmlib_find_all_subif", plat::fault_mode::once, 2, 0x4fdf0600);
    EXPECT_EQ(find(0x1000), 0u);
    EXPECT_EQ(find(0x1000), 0x4fdf0600u);
    EXPECT_EQ(uint32_t(list_->count), 0u);
    // With no call number or code given, the next call fails with this function's own default
    // error.
    plat::fault_set("tsr_pmlib_find_all_subif", plat::fault_mode::once);
    EXPECT_EQ(find(0x1000), QOS_EA_ERR_PRP_3PARAM);
}

TEST_F(PmlibTest, ListLongerThanTheRecordIsCutButCountsEverySubinterface)
{
    json ifs = json::array({iface(0x1000)});
    // Consecutive handles let a slot be checked by its index: slot i must hold 0x100000 + i.
    for (uint32_t i = 0; i < TSR_PM_SUBIF_MAX + 3; i++)
        ifs.push_back(iface(0x100000 + i, 0x1000));
    plat::doc_save("card", {{"interfaces", ifs}});
    ASSERT_EQ(find(0x1000), 0u);
    EXPECT_EQ(uint32_t(list_->count), TSR_PM_SUBIF_MAX + 3);
    EXPECT_EQ(uint32_t(list_->subif_ifh[TSR_PM_SUBIF_MAX - 1]), 0x100000 + TSR_PM_SUBIF_MAX - 1);

    // A smaller capacity is respected: nothing past it is written.
    ASSERT_EQ(find(0x1000, 2), 0u);
    // The count stays the full total even when only two slots were offered, so a caller can tell
    // that the list was cut.
    EXPECT_EQ(uint32_t(list_->count), TSR_PM_SUBIF_MAX + 3);
    EXPECT_EQ(uint32_t(list_->subif_ifh[1]), 0x100001u);
    // Still 0 from the clearing in find(), which proves the third slot was not written.
    EXPECT_EQ(uint32_t(list_->subif_ifh[2]), 0u);
}

// Saves a card with four subscribers under two parents; the tests build queries with query() and
// reduce each answer to its handles with handles().
class SubscriberSearchTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        json subs = json::array();
        subs.push_back({{"ifh", 0x5001}, {"parent_ifh", 0x1001}, {"im_type", 66}});
        // Has no "im_type", yet the query for type 65 under 0x1001 must find it: a missing type
        // counts as 65.
        subs.push_back({{"ifh", 0x5002}, {"parent_ifh", 0x1001}}); // first kind
        subs.push_back({{"ifh", 0x5003}, {"parent_ifh", 0x1001}, {"im_type", 66}});
        subs.push_back({{"ifh", 0x5004}, {"parent_ifh", 0x1002}, {"im_type", 65}});
        plat::doc_save("card", {{"subscribers", subs}});
    }
    static imc_attr_query query(uint32_t parent, uint16_t type)
    {
        imc_attr_query q = {};
        q.im_type = type;
        q.state_mask = 0xff;
        q.parent_ifh = parent;
        return q;
    }
    // Reads only as many entries as the count says, so an answer with no matches and a null array
    // gives an empty vector.
    static std::vector<uint32_t> handles(const imc_attr_find_result &r)
    {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < r.count; i++)
            out.push_back(r.found[i].ifh);
        return out;
    }
};

TEST_F(SubscriberSearchTest, AnswersEachEntryByParentAndType)
{
    // Answers come back in the order of the queries: two matches, one match, and none for a parent
    // that has no subscribers.
    imc_attr_query qs[3] = {query(0x1001, 66), query(0x1001, 65), query(0x1003, 66)};
    imc_attr_find_result *res = nullptr;
    ASSERT_EQ(imc_attr_find(nullptr, 3, qs, 0, &res), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(uint32_t(res[0].status), 0u);
    EXPECT_EQ(handles(res[0]), (std::vector<uint32_t>{0x5001, 0x5003}));
    EXPECT_EQ(uint32_t(res[0].found[1].parent_ifh), 0x1001u);
    EXPECT_EQ(uint32_t(res[0].found[1].im_type), 66u);
    EXPECT_EQ(handles(res[1]), (std::vector<uint32_t>{0x5002}));
    EXPECT_EQ(uint32_t(res[2].status), 0u);
    EXPECT_EQ(uint32_t(res[2].count), 0u);
    // Finding nothing is a success with a null array, so the count has to be looked at before the
    // entries.
    EXPECT_EQ(static_cast<imc_attr_found *>(res[2].found), nullptr);
    imc_attr_find_results_free(res, 3);

    // An empty search succeeds and must overwrite the pointer, which still holds the array just
    // freed.
    EXPECT_EQ(imc_attr_find(nullptr, 0, nullptr, 0, &res), 0);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(imc_attr_find(nullptr, 1, nullptr, 0, &res), IMC_ERR_INVALID);
    EXPECT_EQ(imc_attr_find(nullptr, 1, qs, 0, nullptr), IMC_ERR_INVALID);
    imc_attr_find_results_free(nullptr, 2);
}

TEST_F(SubscriberSearchTest, FailsAWholeSearchOrOneEntry)
{
    imc_attr_query qs[2] = {query(0x1001, 66), query(0x1001, 65)};
    imc_attr_find_result *res = nullptr;

    plat::fault_set("imc_attr_find", plat::fault_mode::once, 1, 0x43d40a00);
    EXPECT_EQ(imc_attr_find(nullptr, 2, qs, 0, &res), 0x43d40a00);
    EXPECT_EQ(res, nullptr);

    // The second entry fails; the first is answered as usual.
    plat::fault_set("imc_attr_find_entry", plat::fault_mode::once, 2);
    // The call as a whole reports success although one entry failed, so a caller has to check the
    // status of each entry as well.
    ASSERT_EQ(imc_attr_find(nullptr, 2, qs, 0, &res), 0);
    EXPECT_EQ(uint32_t(res[0].status), 0u);
    EXPECT_EQ(uint32_t(res[0].count), 2u);
    EXPECT_EQ(uint32_t(res[1].status), uint32_t(IMC_ERR_FAULT));
    EXPECT_EQ(uint32_t(res[1].count), 0u);
    EXPECT_EQ(static_cast<imc_attr_found *>(res[1].found), nullptr);
    // An answer with a failed entry is freed like any other, with the full number of queries.
    imc_attr_find_results_free(res, 2);
}

} // namespace
