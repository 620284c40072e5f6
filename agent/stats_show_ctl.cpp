// The control command "stats_show": one interface's per-class statistics as the interface
// manager would receive them, decoded and readable (JSON and a text table). Registered when the
// program starts (a static registrar: the command belongs to the program, not to a library whose
// objects tests link). Runs on the loop thread, as every control command.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/statistics/qos_ea_bags.h"
#include "agent/statistics/qos_ea_stats_req.h"
#include "platform/log/syslog.h"
#include "platform/runtime/runtime.h"

namespace
{

using plat::json;

json class_json(const class_stats &c)
{
    const gen_stats_st &g = c.GeneralStats;
    json j = {
        {"class", c.ClassName ? c.ClassName : ""},  {"matched_packets", g.PrePolicyMatchedPackets},
        {"matched_bytes", g.PrePolicyMatchedBytes}, {"transmit_packets", g.TransmitPackets},
        {"transmit_bytes", g.TransmitBytes},        {"drop_packets", g.TotalDropPackets},
        {"drop_bytes", g.TotalDropBytes},           {"transmit_rate_kbps", g.TotalTransmitRate},
        {"drop_rate_kbps", g.TotalDropRate}};
    if (c.PoliceStatsArray_len) {
        const police_stats_st &p = c.PoliceStatsArray_val[0];
        j["police"] = {{"conform_packets", p.ConformPackets},
                       {"exceed_packets", p.ExceedPackets},
                       {"violate_packets", p.ViolatePackets},
                       {"drop_packets", p.DropPackets}};
    }
    if (c.QueueStatsArray_len) {
        const q_stats_st &q = c.QueueStatsArray_val[0];
        j["queue"] = {{"id", q.QueueID},
                      {"transmit_packets", q.ConformPackets},
                      {"tail_drop_packets", q.TailDropPackets},
                      {"random_drop_packets", q.RandomDropPackets}};
    }
    return j;
}

// One line per class: matched, transmitted and dropped packets. The buffer is the caller's.
void table(const json &classes, char *out, size_t room)
{
    int n =
        snprintf(out, room, "%-24s %12s %12s %12s\n", "class", "matched", "transmitted", "dropped");
    for (const json &c : classes) {
        if (n < 0 || size_t(n) >= room)
            return;
        n += snprintf(out + n, room - size_t(n), "%-24.24s %12llu %12llu %12llu\n",
                      c["class"].get_ref<const json::string_t &>().c_str(),
                      static_cast<unsigned long long>(c["matched_packets"].get<uint64_t>()),
                      static_cast<unsigned long long>(c["transmit_packets"].get<uint64_t>()),
                      static_cast<unsigned long long>(c["drop_packets"].get<uint64_t>()));
    }
}

// {"ifh", "dir", optional "member" (member_ifh with command code 2), "since_clear", "policy"
// (the policy name the request carries: it chooses a half of a classification-plus-queuing
// pair)}: the answer to a get item of the interface, decoded.
json ctl_stats_show(const json &req)
{
    auto ifh = uint32_t(plat::json_u64(req.value("ifh", json()), 0));
    auto dir = uint32_t(plat::json_u64(req.value("dir", json()), 0));
    auto member = uint32_t(plat::json_u64(req.value("member", json()), 0));
    auto since = uint32_t(plat::json_u64(req.value("since_clear", json()), 0));
    if (!ifh || dir > 1)
        return {{"ok", false}, {"error", "\"ifh\" (non-zero) and \"dir\" (0 or 1) are needed"}};
    std::string policy;
    if (req.contains("policy")) {
        if (!req["policy"].is_string() ||
            req["policy"].get_ref<const json::string_t &>().size() > sizeof(stats_req::policy_name))
            return {{"ok", false},
                    {"error", "\"policy\" must be a policy name of at most 64 characters"}};
        policy = req["policy"].get<std::string>();
    }
    stats_req r{};
    std::memcpy(r.policy_name, policy.data(), policy.size());
    r.if_type = htonl(1);
    r.caps_type = htonl(dir);
    r.cmd_code = htonl(member ? 2 : 0);
    r.member_ifh = htonl(member);
    r.since_clear = htonl(since);
    im_caps_record item{};
    item.ifh = ifh;
    item.caps = dir ? 166 : 165;
    item.dpc_type = IM_DPC_GET_STATS;
    item.dpc_params = reinterpret_cast<uint8_t *>(&r);
    item.dpc_params_len_bytes = sizeof r;
    uint64_t len = 0;
    void *payload = nullptr;
    uint32_t status = qos_ea_stats_answer_one(&item, &payload, &len);
    json ans = {{"ok", true}, {"status", status}, {"status_text", cerr_strerror(status)}};
    if (!payload || len < 16)
        return ans;
    const auto *p = static_cast<const uint8_t *>(payload);
    uint32_t bag_len = 0;
    memcpy(&bag_len, p + 4, 4);
    bag_len = ntohl(bag_len);
    qos_stats s{};
    if (bag_len + 16 <= len && bag_decode(p + 12, bag_len, &s, &qos_stats_bag) == 0) {
        json classes = json::array();
        for (uint32_t i = 0; i < s.class_stats_len; i++)
            classes.push_back(class_json(s.class_stats_val[i]));
        ans["policy"] = s.PolicyName ? s.PolicyName : "";
        ans["classes"] = classes;
        std::vector<char> text(80 * (size_t(s.class_stats_len) + 1) + 1);
        table(classes, text.data(), text.size());
        ans["text"] = text.data();
        bag_free_indirections(&s, &qos_stats_bag);
    }
    free(payload);
    return ans;
}

} // namespace

namespace
{
const struct stats_show_registrar {
    stats_show_registrar() { plat::ctl_register("stats_show", ctl_stats_show); }
} registrar;
} // namespace
