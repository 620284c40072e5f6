// An access list matched by a policy on more sub-interfaces than one modification batch queues
// (4,100 against 4,000), edited through the real agent: the change reaches every sub-interface,
// none is left on the old entries or shown inconsistent with the configuration.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/models.h"

namespace
{

using plat::json;

constexpr uint32_t MAIN_IFH = 0x1000;
constexpr uint32_t MAIN_IM_TYPE = 0x13;
constexpr uint32_t SUBIF_IM_TYPE = 25;
constexpr uint32_t SUBIFS = 4100;

uint32_t subif_ifh(uint32_t i)
{
    return 0x100000 + (i << 4);
}

// One port and its sub-interfaces, each with micro-IDB indexes of its own.
json card()
{
    json ifs = json::array();
    ifs.push_back({{"ifh", MAIN_IFH},
                   {"name", "HundredGigE0/0/0/0"},
                   {"im_type", MAIN_IM_TYPE},
                   {"np", 0},
                   {"pm_type", 3},
                   {"port", 0},
                   {"channel_id", 0},
                   {"bandwidth_kbps", 100000000},
                   {"uidb_index_in", 65535},
                   {"uidb_index_out", 65535}});
    for (uint32_t i = 0; i < SUBIFS; i++)
        ifs.push_back({{"ifh", subif_ifh(i)},
                       {"name", "HundredGigE0/0/0/0." + std::to_string(i + 1)},
                       {"im_type", SUBIF_IM_TYPE},
                       {"np", 0},
                       {"pm_type", 4},
                       {"parent_ifh", MAIN_IFH},
                       {"port", 0},
                       {"channel_id", 0},
                       {"bandwidth_kbps", 100000000},
                       {"uidb_index_in", i + 1},
                       {"uidb_index_out", i + 1}});
    return {{"node", {{"card_type", 0x3d0}, {"node_id", 0x800}, {"name", "0/0/CPU0"}}},
            {"nps", 2},
            {"engine", {{"type", 3}}},
            {"interfaces", ifs}};
}

const json old_entries = {"permit udp any any range 5000 5100"};
const json new_entries = {"deny udp any any eq 5004", "permit udp any any range 5000 5200"};

// A marking policy whose first class matches the list, on every sub-interface's ingress.
json config()
{
    json atts = json::array();
    for (uint32_t i = 0; i < SUBIFS; i++)
        atts.push_back({{"ifh", subif_ifh(i)},
                        {"caps", IM_CAPS_INGRESS},
                        {"hdr",
                         {{"policy_name", "acl-mark"},
                          {"intf_type", SUBIF_IM_TYPE},
                          {"parent_ifhandle", MAIN_IFH},
                          {"parent_intf_type", MAIN_IM_TYPE}}}});
    return {{"access_lists", {{"acl-x", {{"type", "ipv4"}, {"entries", old_entries}}}}},
            {"class_maps", {{"acl-class", {{"match", {"access-group ipv4 acl-x"}}}}}},
            {"policy_maps",
             {{"acl-mark",
               {{"classes",
                 {{{"class", "acl-class"}, {"actions", {"set dscp af11"}}},
                  {{"class", "class-default"}, {"actions", {"set dscp default"}}}}}}}}},
            {"attachments", atts}};
}

// The match checksum (hex) of the list's class, the first of each tree, by the qos_ifh of the
// interface record it belongs to: read from the checkpoint's class records (table 8: qos_ifh at
// byte 0, walk index at 30, the 16-byte match checksum at 37).
std::map<uint64_t, std::string> list_class_checksums(const std::string &dir)
{
    std::map<uint64_t, std::string> out;
    const e2e::chkpt_table_records tables = e2e::chkpt_records(dir);
    const auto classes = tables.find(8);
    if (classes == tables.end())
        return out;
    for (const auto &[recid, rec] : classes->second) {
        if (rec.size() < 53)
            continue;
        uint64_t qos_ifh;
        uint16_t walk_idx;
        std::memcpy(&qos_ifh, rec.data(), sizeof qos_ifh);
        std::memcpy(&walk_idx, rec.data() + 30, sizeof walk_idx);
        if (walk_idx != 0)
            continue;
        std::string hex;
        for (size_t k = 37; k < 53; k++) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(rec[k]));
            hex += b;
        }
        out[qos_ifh] = hex;
    }
    return out;
}

std::set<std::string> values(const std::map<uint64_t, std::string> &m)
{
    std::set<std::string> out;
    for (const auto &[k, v] : m)
        out.insert(v);
    return out;
}

TEST(AclChangeBatchesE2e, AChangeOverMoreInterfacesThanABatchReachesEveryOne)
{
    e2e::runtime_dir dir;
    dir.write_doc("card", card());
    dir.write_doc("config", config());
    e2e::process p(KORVANE_BIN, dir);
    const json status = e2e::replayed_statuses(p);
    ASSERT_EQ(status, json(std::vector<int>(SUBIFS, 0))) << p.output();
    e2e::poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["state"] == "In sync"; });
    const std::map<uint64_t, std::string> before = list_class_checksums(dir.path());
    ASSERT_EQ(before.size(), SUBIFS);
    ASSERT_EQ(values(before).size(), 1u);

    json set = {{"cmd", "access_list_set"},
                {"name", "acl-x"},
                {"def", {{"type", "ipv4"}, {"entries", new_entries}}}};
    ASSERT_EQ(p.request(set), json({{"ok", true}}));
    // The change's last trace record: its pulse handler is done.
    e2e::poll(p, {{"cmd", "log_read"}, {"channel", "qos_ea/korvane_pmod"}}, [](const json &a) {
        return e2e::has_line(a, "\"async_acl_mod_plcy_tgt_handler\" \"No Error\"");
    });
    EXPECT_EQ(p.request({{"cmd", "ready"}})["state"], "In sync");

    // Every sub-interface's list class holds the new entries' checksum; an interface left out
    // keeps the old one, and one shown inconsistent has no class records at all.
    const std::map<uint64_t, std::string> after = list_class_checksums(dir.path());
    EXPECT_EQ(after.size(), SUBIFS);
    const std::set<std::string> now = values(after);
    EXPECT_EQ(now.size(), 1u);
    EXPECT_EQ(now.count(*values(before).begin()), 0u) << "an interface kept the old entries";
    EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

} // namespace
