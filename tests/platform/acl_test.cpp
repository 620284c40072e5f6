// The access-list libraries stand-in over the configured lists, and the key manager's class
// records.
#include <cstring>
#include <string>
#include <vector>

#include "platform/acl/acl.h"
#include "platform/km/km.h"
#include "platform/qos_client/policy_store.h"
#include "platform/runtime/runtime.h"
#include "tests/platform/policy_fixture.h"

namespace
{

// Points at no real object: the lookups here need only a non-null value, since a null one makes
// them answer 22, as the IPv6 case below shows.
event_mgr_t *const fake_evm = reinterpret_cast<event_mgr_t *>(0x1000);

// Starts each test with one list per family, a4, a6 and aes, and ends it by checking that no
// reference is still held. A test that gets a list must therefore release it, also after a lookup
// that reported an error.
class AclTest : public policy_test::PolicyTest
{
  protected:
    void SetUp() override
    {
        policy_test::PolicyTest::SetUp();
        set_lists({"permit udp any any", "deny ip any any"}, {"permit ipv6 any any"},
                  {"permit host 0011.2233.4455 any"});
    }
    void TearDown() override
    {
        // The count is taken before the base class tears down, while the test's own references
        // still show.
        EXPECT_EQ(acl_total_refs(), 0u) << "a test left a list held";
        policy_test::PolicyTest::TearDown();
    }
    // Builds on a fresh example configuration each time, so a second call replaces the three lists
    // completely instead of adding entries to them.
    void set_lists(const std::vector<std::string> &v4, const std::vector<std::string> &v6,
                   const std::vector<std::string> &es)
    {
        plat::json cfg = policy_test::example_config();
        cfg["access_lists"]["a4"] = {{"type", "ipv4"}, {"entries", v4}};
        cfg["access_lists"]["a6"] = {{"type", "ipv6"}, {"entries", v6}};
        cfg["access_lists"]["aes"] = {{"type", "ethernet-services"}, {"entries", es}};
        set_config(cfg);
    }
    // Copies the entry texts in list order by following the next links from first; an empty list
    // gives an empty vector.
    static std::vector<std::string> texts(const acl_list *list)
    {
        std::vector<std::string> out;
        for (const acl_ace *a = list->first; a; a = a->next)
            out.push_back(a->key.text);
        return out;
    }
};

TEST_F(AclTest, LookupsFindListsOfTheirOwnFamilyOnly)
{
    acl_list *list = nullptr;
    ASSERT_EQ(ipv4_acl_getlist_evm(&list, "a4", fake_evm), 0);
    EXPECT_STREQ(list->name, "a4");
    EXPECT_EQ(list->af, ACL_AF_IPV4);
    EXPECT_EQ(texts(list), (std::vector<std::string>{"permit udp any any", "deny ip any any"}));
    EXPECT_EQ(list->first->seq, 10u);
    EXPECT_EQ(list->first->grant, 1);
    EXPECT_EQ(list->last->grant, 0);
    EXPECT_EQ(list->refcnt, 1u);
    EXPECT_EQ(ipv4_acl_release(list), 0);
    EXPECT_EQ(ipv4_acl_release(list), 22) << "a second release holds nothing";

    // list still points at the record released above, so the null check shows that a failed lookup
    // clears the caller's pointer.
    EXPECT_EQ(ipv4_acl_getlist_evm(&list, "a6", fake_evm), 2);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(ipv6_acl_get_list_2(&list, "nope", fake_evm, 0), 2);
    EXPECT_EQ(ipv6_acl_get_list_2(&list, "a6", nullptr, 0), 22);
    ASSERT_EQ(ipv6_acl_get_list_2(&list, "a6", fake_evm, 0), 0);
    // The refused release must leave the reference in place: the IPv6 release after it still finds
    // one to drop and answers 0.
    EXPECT_EQ(ipv4_acl_release(list), 22) << "released through the wrong family";
    EXPECT_EQ(ipv6_acl_release(list), 0);
}

TEST_F(AclTest, HeldRecordKeepsItsEntriesAcrossAConfigurationChange)
{
    acl_list *old_list = nullptr, *new_list = nullptr;
    ASSERT_EQ(ipv4_acl_getlist_evm(&old_list, "a4", fake_evm), 0);
    // old_list is still held here, so the edit has to produce a new record and leave the old one's
    // two entries readable until its release.
    set_lists({"deny tcp any any"}, {"permit ipv6 any any"}, {"permit any any"});
    ASSERT_EQ(ipv4_acl_getlist_evm(&new_list, "a4", fake_evm), 0);
    EXPECT_NE(old_list, new_list);
    EXPECT_EQ(texts(old_list).size(), 2u);
    EXPECT_EQ(texts(new_list), std::vector<std::string>{"deny tcp any any"});
    EXPECT_EQ(new_list->version, old_list->version + 1);
    // Each record carries one reference, which makes 2 in total, but the count by name gives 1
    // because it does not add the replaced record's reference to the current one's.
    EXPECT_EQ(acl_total_refs(), 2u);
    EXPECT_EQ(acl_ref_count("a4"), 1u);
    EXPECT_EQ(ipv4_acl_release(old_list), 0);
    EXPECT_EQ(ipv4_acl_release(new_list), 0);
}

TEST_F(AclTest, EthernetServicesRequestHoldsEveryListUnderOneHandle)
{
    const char *names[2] = {"aes", "missing"};
    acl_list *lists[2] = {};
    // Asks for two names with one result slot each. A missing name does not fail the call: it
    // returns 0, reports 2 in ret_data and leaves that slot null, while the list that was found is
    // held until the handle is released.
    es_acl_def_req req{2, 0, names, lists, nullptr};
    ASSERT_EQ(es_acl_get_definition(&req), 0);
    EXPECT_EQ(req.ret_data, 2u) << "one name was not found";
    ASSERT_NE(lists[0], nullptr);
    EXPECT_EQ(lists[1], nullptr);
    EXPECT_EQ(acl_ref_count("aes"), 1u);
    EXPECT_EQ(es_acl_release(req.handle), 0);
    EXPECT_EQ(acl_ref_count("aes"), 0u);
    EXPECT_EQ(es_acl_release(nullptr), 22);
}

// An error from a lookup does not mean that nothing is held. Both the faulted return code and the
// faulted ret_data come with a list whose reference the caller still has to drop, or TearDown
// reports it.
TEST_F(AclTest, FaultedLookupsStillHandTheListBack)
{
    acl_list *list = nullptr;
    plat::fault_set("ipv4_acl_getlist_evm", plat::fault_mode::once);
    EXPECT_NE(ipv4_acl_getlist_evm(&list, "a4", fake_evm), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(ipv4_acl_release(list), 0);

    const char *names[1] = {"aes"};
    acl_list *lists[1] = {};
    es_acl_def_req req{1, 0, names, lists, nullptr};
    plat::fault_set("es_acl_get_definition:ret_data", plat::fault_mode::once);
    EXPECT_EQ(es_acl_get_definition(&req), 0);
    EXPECT_NE(req.ret_data, 0u);
    EXPECT_NE(lists[0], nullptr);
    EXPECT_EQ(es_acl_release(req.handle), 0);
}

// The walk passes its callback nothing but the entry, so the count lives outside the function and
// must be set to 0 before each walk.
int walked;
// Returns 1 to go on and 0 to stop: the first entry makes walked 1 and goes on, the second makes
// it 2 and ends the walk.
int count_two(const acl_ace *)
{
    return ++walked < 2 ? 1 : 0;
}

TEST_F(AclTest, SequentialWalkStopsWhenTheCallbackSays)
{
    acl_list *list = nullptr;
    // Three entries, so that a count of 2 can only come from the callback's stop and not from
    // reaching the end of the list.
    set_lists({"permit a", "permit b", "permit c"}, {"permit x"}, {"permit y"});
    ASSERT_EQ(ipv4_acl_getlist_evm(&list, "a4", fake_evm), 0);
    walked = 0;
    EXPECT_EQ(acl_sequential_walk(list, count_two), 0);
    EXPECT_EQ(walked, 2);
    plat::fault_set("acl_sequential_walk", plat::fault_mode::once);
    EXPECT_NE(acl_sequential_walk(list, count_two), 0);
    EXPECT_EQ(acl_sequential_walk(list, nullptr), 22);
    EXPECT_EQ(ipv4_acl_release(list), 0);
}

std::string notified;
// Notes the list's name and its reference count during the call, then returns 7 as a refusal that
// the tests can recognise when it comes back.
int on_change(void *list)
{
    auto *l = static_cast<acl_list *>(list);
    notified = std::string(l->name) + "/" + std::to_string(l->refcnt);
    return 7;
}

TEST_F(AclTest, ChangeCallbacksGetTheHeldList)
{
    acl_register_update_callbacks(nullptr, on_change, nullptr);
    notified.clear();
    EXPECT_EQ(acl_notify_change("a6"), 7);
    // The list arrives with one reference held for the length of the callback; TearDown finds none
    // left, so the callback itself must not release it.
    EXPECT_EQ(notified, "a6/1");
    EXPECT_EQ(acl_notify_change("a4"), 0) << "no IPv4 callback";
    EXPECT_EQ(acl_notify_change("nope"), 2);
    acl_register_update_callbacks(nullptr, nullptr, nullptr);
}

// The control command and the policy configuration's edit of a list both end in the change
// callback of the list's family, with the list as it is now; a refusal comes back.
TEST_F(AclTest, ControlCommandAndListEditsReachTheChangeCallback)
{
    // Static, so the lambda can use it without a capture; it is cleared first because its contents
    // would outlast a repeated run of this test.
    static std::vector<std::string> seen;
    seen.clear();
    acl_update_fn record = [](void *list) {
        seen.push_back(texts(static_cast<acl_list *>(list)).front());
        return 0;
    };
    acl_register_update_callbacks(record, on_change, nullptr);
    qc::store_ctl_init();
    using plat::json;
    EXPECT_EQ(plat::ctl_dispatch({{"cmd", "acl_notify"}, {"name", "a4"}}),
              json({{"ok", true}, {"rc", 0}}));
    json refused = plat::ctl_dispatch({{"cmd", "acl_notify"}, {"name", "a6"}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["rc"], 7);
    EXPECT_EQ(plat::ctl_dispatch({{"cmd", "acl_notify"}, {"name", "nope"}})["ok"], false);
    EXPECT_EQ(plat::ctl_dispatch({{"cmd", "acl_notify"}})["ok"], false);
    // An edit is answered with ok true whether or not the callback refuses it. A refusal only adds
    // notify_rc, as the a6 edit below shows with 7; here the callback returns 0 and the field is
    // absent.
    json set4 = {{"cmd", "access_list_set"},
                 {"name", "a4"},
                 {"def", {{"type", "ipv4"}, {"entries", {"deny tcp any any"}}}}};
    EXPECT_EQ(plat::ctl_dispatch(set4), json({{"ok", true}}));
    // One text per callback: the first from the notify command, the second from the edit, which
    // already shows the new entry.
    EXPECT_EQ(seen, (std::vector<std::string>{"permit udp any any", "deny tcp any any"}));
    json set6 = {{"cmd", "access_list_set"},
                 {"name", "a6"},
                 {"def", {{"type", "ipv6"}, {"entries", {"deny ipv6 any any"}}}}};
    EXPECT_EQ(plat::ctl_dispatch(set6), json({{"ok", true}, {"notify_rc", 7}}));
    EXPECT_EQ(notified, "a6/1");
    acl_register_update_callbacks(nullptr, nullptr, nullptr);
}

TEST_F(AclTest, ConfigurationRefusesEntriesTheLibraryCannotKeep)
{
    qc::access_list out;
    std::string err;
    // The limit itself is allowed: a text of exactly ACL_ENTRY_MAX_CHARS characters parses, one
    // more is refused, and the error names the entry by its index.
    std::string longest(qc::ACL_ENTRY_MAX_CHARS, 'x');
    EXPECT_TRUE(
        qc::parse_access_list("l", {{"type", "ipv4"}, {"entries", {longest}}}, "w", &out, &err));
    EXPECT_FALSE(qc::parse_access_list("l", {{"type", "ipv4"}, {"entries", {longest + "x"}}}, "w",
                                       &out, &err));
    EXPECT_NE(err.find("entries[0]"), std::string::npos) << err;
}

TEST_F(AclTest, KeyManagerKeepsClassesByPolicyMapInOrder)
{
    km_forget_classes();
    km_class_record rec;
    // Filling with 0xFF leaves the name fields without a terminator, so each must be written
    // before use; the empty policy name set below is refused with 22.
    memset(&rec, 0xFF, sizeof(rec));
    EXPECT_EQ(km_add_class(nullptr), 22);
    rec.policy_name[0] = 0;
    EXPECT_EQ(km_add_class(&rec), 22);
    for (const char *cls : {"c1", "c2"}) {
        snprintf(rec.policy_name, sizeof(rec.policy_name), "pm");
        snprintf(rec.class_name, sizeof(rec.class_name), "%s", cls);
        EXPECT_EQ(km_add_class(&rec), 0);
    }
    // The record still holds pm and c2, and the count stays at 2 afterwards, so a failed add
    // stores nothing.
    plat::fault_set("km_add_class", plat::fault_mode::once);
    EXPECT_NE(km_add_class(&rec), 0);
    EXPECT_EQ(km_get_num_classes("pm"), 2u);
    // Indexes start at 0 in the order of adding: c2 is at 1, and 2 is past the end and gives null.
    ASSERT_NE(km_get_class("pm", 1), nullptr);
    EXPECT_STREQ(km_get_class("pm", 1)->class_name, "c2");
    EXPECT_EQ(km_get_class("pm", 2), nullptr);
    EXPECT_EQ(km_get_num_classes("other"), 0u);
    km_forget_classes();
}

} // namespace
