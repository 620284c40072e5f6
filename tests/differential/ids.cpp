// The ids the line card and the agent allocate, named by the records that own them: a queue, a
// policer, a statistics id or a WRED offset that points at another record's (or at nothing)
// differs from a fresh start's even where both are merely set.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "common/if_qos.h"
#include "tests/differential/readings.h"

namespace diff
{

namespace
{

using e2e::hex;
using e2e::num;

// The node index word a queuing class's result carries for its parent (the stand-in's
// aux word): the node's serial, masked as the line card masks it.
constexpr uint64_t NODE_INDEX_MASK = 0xFFFFF;
// A class's result carries its parent's statistics id masked to 24 bits.
constexpr uint64_t PARENT_STATS_MASK = 0x00FFFFFF;
// A node's policer profile when it has no policer.
constexpr uint64_t NO_POLICE_PROFILE = 0xFFFF;
// The direction bit of a qos_ifh.
constexpr uint64_t QOS_IFH_EGRESS_BIT = 1ull << 39;

uint32_t word_at(const std::string &hex_result, size_t byte)
{
    if (hex_result.size() < 2 * (byte + 4))
        return 0;
    uint32_t v = 0;
    // Little-endian words, as the agent writes them.
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | uint32_t(std::stoul(hex_result.substr(2 * (byte + i), 2), nullptr, 16));
    return v;
}

std::string joined(const std::set<std::string> &names)
{
    std::string out;
    for (const std::string &n : names)
        out += (out.empty() ? "" : " + ") + n;
    return out;
}

} // namespace

json owners_of(const std::map<uint64_t, std::set<std::string>> &names, uint64_t id)
{
    if (id == 0)
        return "<none>";
    auto it = names.find(id);
    return it == names.end() ? json("an id nothing holds") : json(joined(it->second));
}

std::string class_owner(const id_names &n, uint64_t qos_ifh, uint64_t instance_id, uint64_t ul_id,
                        uint64_t base_ul_id)
{
    if (instance_id == 0) {
        auto it = n.record_of_qos_ifh.find(qos_ifh);
        return it == n.record_of_qos_ifh.end() ? "no record (qos_ifh " + hex(qos_ifh) + ")"
                                               : it->second;
    }
    // A shared instance's classes are found by the instance, its ul ids and the direction; the
    // qos_ifh beside them is that of the user the policy was programmed through, which may have
    // left since (and a fresh start names another), and is read by nothing.
    const uint64_t dir = (qos_ifh & QOS_IFH_EGRESS_BIT) ? 1 : 0;
    auto it = n.instance_record.find({instance_id, ul_id, base_ul_id, dir});
    return it == n.instance_record.end()
               ? "no instance record (instance " + std::to_string(instance_id) + " ul " +
                     std::to_string(ul_id) + "/" + std::to_string(base_ul_id) + " dir " +
                     std::to_string(dir) + ")"
               : it->second;
}

id_names name_ids(const e2e::audit_input &in)
{
    id_names n;
    std::map<uint64_t, std::string> tree_owner;
    std::set<uint64_t> instance_trees;
    // The instances' names, by id, from their bindings (table 1): an instance record is named by
    // its instance, not only by its interfaces, which are its parent's.
    std::map<uint64_t, std::string> instance_name;
    if (in.chkpt.count(1))
        for (const auto &[recid, bytes] : in.chkpt.at(1)) {
            const std::string name = bytes.substr(0, std::min<size_t>(33, bytes.size()));
            uint32_t id = 0;
            if (bytes.size() >= 40)
                std::memcpy(&id, bytes.data() + 36, 4);
            instance_name[id] = name.substr(0, name.find('\0'));
        }
    for (const json &r : in.records) {
        std::string k = e2e::record_key(r);
        if (num(r["instance_type"]) & IF_QOS_INSTANCE_RECORD) {
            auto name = instance_name.find(num(r["instance_id"]));
            k += ' ';
            k += name == instance_name.end() ? std::string("of no binding") : name->second;
            n.instance_record[{num(r["instance_id"]), num(r["ul_id"]), num(r["base_ul_id"]),
                               num(r["dir"])}] = k;
        }
        if (num(r["recid"]))
            n.record_of_recid[num(r["recid"])] = k;
        n.record_of_qos_ifh[num(r["qos_ifh"])] = k;
        n.chip_of_record[k] = num(r["chip"]);
        // The users of a shared instance carry its tree's key too: the tree is the instance
        // record's, in whatever order the stores list them.
        if (num(r["tm_key"]) && !instance_trees.count(num(r["tm_key"])))
            tree_owner[num(r["tm_key"])] = k;
        if (num(r["tm_key"]) && (num(r["instance_type"]) & IF_QOS_INSTANCE_RECORD))
            instance_trees.insert(num(r["tm_key"]));
        size_t i = 0;
        for (const json &c : r["classes"]) {
            const std::string cname = k + " class " + std::to_string(i++);
            if (num(c["recid"]))
                n.class_of_recid[num(c["recid"])] = cname;
            if (num(c["wred_offset_idx"]))
                n.wred[{num(r["chip"]), num(c["wred_offset_idx"])}].insert(cname);
        }
    }
    if (!in.hal_tm.is_object() || !in.hal_tm.contains("model"))
        return n;
    auto name_node = [&](const json &node, const std::string &name) {
        const json &q = node["qid_words"];
        if (q.is_array() && q.size() == 2 && num(q[1]) != 0xFFFFFFFF)
            n.queue[{num(q[0]), num(q[1])}].insert(name);
        if (num(node["stats_id"]))
            n.stats[num(node["stats_id"])].insert(name);
        // A node without a policer carries no policer id of its own.
        if (num(node["police_stats_id"]) && num(node["police_profile_id"]) != NO_POLICE_PROFILE)
            n.police[num(node["police_stats_id"])].insert(name);
        n.node[num(node["serial"]) & NODE_INDEX_MASK].insert(name);
    };
    for (const json &t : in.hal_tm["model"]["tm_keys"]) {
        const uint64_t key = num(t["tm_key"]);
        auto o = tree_owner.find(key);
        // A tree no record claims is a PWHE aggregate shaper's, named by its key (made of the
        // card's micro-IDB indexes and the member's channel).
        const std::string owner = o != tree_owner.end() ? o->second : "shaper " + hex(key);
        // A node by its place: the positions from the root down, the same on every card that
        // programs the same policy.
        std::map<uint64_t, std::string> path;
        for (const json &node : t["nodes"]) {
            auto parent = path.find(num(node["parent"]));
            const std::string p = (parent == path.end() ? std::string() : parent->second) + "/" +
                                  std::to_string(num(node["position"]));
            path[num(node["serial"])] = p;
            name_node(node, owner + " node " + p);
        }
    }
    for (const json &port : in.hal_tm["model"]["default_queues"])
        for (const json &q : port["queues"])
            name_node(q, "port " + hex(num(port["port_word"])) + " " +
                             port.value("dir", std::string()) + " default queue " +
                             q.value("queue", std::to_string(num(q["position"]))));
    return n;
}

json named_hash_view(const e2e::audit_input &in, const id_names &names)
{
    // Words of a result, by byte offset: 4 the queue id, 8 its NP, 12 and 16 policers, 20 a
    // third policer or a pair's queuing class's parent node, 24 the statistics id, 28 the
    // parent's statistics id, 42 the WRED node word, 46 the WRED offset index.
    std::map<uint64_t, std::set<std::string>> parents;
    for (const auto &[id, who] : names.stats)
        parents[id & PARENT_STATS_MASK].insert(who.begin(), who.end());
    json out = json::object();
    for (const json &e : in.hash["table"]["entries"]) {
        const std::string r = e.value("result", "");
        json words = json::object();
        const uint32_t np = word_at(r, 8), qid = word_at(r, 4);
        auto q = names.queue.find({np, qid});
        words["queue"] = qid == 0 && np == 0      ? json("<none>")
                         : q == names.queue.end() ? json("an id nothing holds")
                                                  : json(joined(q->second));
        words["police 12"] = owners_of(names.police, word_at(r, 12));
        words["police 16"] = owners_of(names.police, word_at(r, 16));
        // Word 20: a policer's id, or (a pair's egress queuing class) its parent node.
        const uint32_t w20 = word_at(r, 20);
        json as_police = owners_of(names.police, w20), as_node = owners_of(names.node, w20);
        words["word 20"] = {as_police, as_node};
        words["stats"] = owners_of(names.stats, word_at(r, 24));
        words["parent stats"] = owners_of(parents, word_at(r, 28));
        words["wred node"] = word_at(r, 42) ? "<set>" : "<none>";
        const uint32_t wred = word_at(r, 46);
        auto w = names.wred.find({np, wred});
        words["wred offset"] = wred == 0               ? json("<none>")
                               : w == names.wred.end() ? json("an offset no class holds")
                                                       : json(joined(w->second));
        // The rest of the result as the line card holds it.
        std::string rest = r;
        for (size_t byte : {4, 8, 12, 16, 20, 24, 28, 42, 46})
            if (rest.size() >= 2 * (byte + 4))
                rest.replace(2 * byte, 8, "........");
        words["words"] = rest;
        out[e["channel"].dump() + "/" + e.value("key", "")] = words;
    }
    return out;
}

} // namespace diff
