// Views of the traffic-manager model: an indented text tree per tm_key and direction as an
// operator reads it, the same as JSON for tests and tools, and the control command "hal_tm".
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "platform/hal/hal_tm_internal.h"
#include "platform/runtime/runtime.h"

namespace hal_tm
{
namespace
{

const char *kind_name(uint32_t kind)
{
    switch (kind) {
    case TSR_HAL_TM_KIND_ROOT:
        return "root";
    case TSR_HAL_TM_KIND_CLASS:
        return "class";
    case TSR_HAL_TM_KIND_PORT_SHAPER:
        return "l1-shaper";
    case TSR_HAL_TM_KIND_DEFAULT_QUEUE:
        return "default-queue";
    case TSR_HAL_TM_KIND_AGG_SHAPER:
        return "agg-shaper";
    case TSR_HAL_TM_KIND_AGG_QUEUE:
        return "agg-queue";
    default:
        return "unknown";
    }
}

const char *dir_name(uint32_t tm)
{
    return tm == 0 ? "ingress" : "egress";
}

const char *default_queue_name(uint32_t position)
{
    static const char *const names[] = {"IF_DEFAULT", "IF_PRIO_1", "IF_PRIO_2", "IF_PRIO_3"};
    // The mask keeps the index inside the four names; position 5, for example, reads as IF_PRIO_1.
    return names[position & 3];
}

std::string hex(uint64_t v)
{
    // The longest result is "0x", 16 digits and the terminator, 19 bytes in all.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

uint32_t node_index(const tsr_hal_tm_node &n)
{
    // The index is the low 20 bits of the serial: 0x300012 gives 0x12, printed as 18.
    return uint32_t(n.serial) & 0xFFFFF;
}

// Depth under the tree's root (root and shapers 0).
std::unordered_map<uint64_t, uint32_t> depths(const std::vector<tsr_hal_tm_node> &nodes)
{
    std::unordered_map<uint64_t, uint32_t> d;
    // One pass is enough only while parents come before their children in the list. With root 10,
    // class 11 under 10 and class 12 under 11, the depths are 0, 1 and 2; a node whose parent has
    // not been seen yet gets 0.
    for (const tsr_hal_tm_node &n : nodes) {
        auto p = d.find(n.parent_serial);
        // C++17 evaluates the right side first, so p is read before d[n.serial] can insert, rehash
        // and invalidate it.
        d[n.serial] = p != d.end() ? p->second + 1 : 0;
    }
    return d;
}

// " police[2] [color-aware] cir .. pir .. cbs .. pbs ..", in packets for a packet-rate policer.
std::string police_text(const char *name, const tm_police_config &p)
{
    // The rate and burst fields keep their kbps and bytes names in both modes; p.pps alone decides
    // whether their numbers count packets.
    const bool pps = p.pps != 0;
    const char *rate = pps ? "pps" : "kbps";
    const char *burst = pps ? "packets" : "bytes";
    char buf[256];
    std::snprintf(buf, sizeof buf, " %s%s cir %u %s pir %u %s cbs %u %s pbs %u %s", name,
                  p.color_aware ? " color-aware" : "", p.cir_kbps, rate, p.pir_kbps, rate,
                  p.cbs_bytes, burst, p.pbs_bytes, burst);
    return buf;
}

plat::json police_json(const tm_police_config &p)
{
    const bool pps = p.pps != 0;
    return {{"type", p.police_type},
            {"color_aware", p.color_aware != 0},
            {"rate_unit", pps ? "pps" : "kbps"},
            {"cir", p.cir_kbps},
            {"pir", p.pir_kbps},
            {"burst_unit", pps ? "packets" : "bytes"},
            {"cbs", p.cbs_bytes},
            {"pbs", p.pbs_bytes}};
}

// Builds the line from left to right and leaves out settings the node does not carry, so a missing
// word means not set. node_json() reports the raw fields instead. The indent is two spaces plus
// two per depth, so depth 2 starts after six.
std::string text_line(const tsr_hal_tm_node &n, uint32_t depth)
{
    std::string s(2 + 2 * size_t(depth), ' ');
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s", kind_name(n.kind));
    s.append(buf);
    if (n.kind == TSR_HAL_TM_KIND_CLASS) {
        std::snprintf(buf, sizeof buf, " %u", n.position);
        s.append(buf);
    }
    if (n.kind == TSR_HAL_TM_KIND_DEFAULT_QUEUE) {
        s.append(" ");
        s.append(default_queue_name(n.position));
    }
    std::snprintf(buf, sizeof buf, " np %u tm %u level %u index %u", n.np, n.tm, n.level,
                  node_index(n));
    s.append(buf);
    // Priorities are stored from 0 and shown from 1: stored 0 prints "prio 1" and 6 prints "prio
    // 7". Larger values print nothing.
    if (n.prio <= 6) {
        std::snprintf(buf, sizeof buf, " prio %u", n.prio + 1);
        s.append(buf);
    }
    if (n.node_type & TSR_HAL_TM_NODE_CLASS_DEFAULT)
        s.append(" class-default");
    const tm_class_config &c = n.config;
    // The present bits decide what is printed, not the values, so a shape configured with a rate
    // of 0 still shows up.
    if (c.present_bits & TSR_HAL_TM_PRESENT_SHAPE) {
        std::snprintf(buf, sizeof buf, " cir %u kbps pir %u kbps cbs %u bytes pbs %u bytes",
                      c.shape_cir_kbps, c.shape_pir_kbps, c.shape_cbs_bytes, c.shape_pbs_bytes);
        s.append(buf);
    }
    if (c.present_bits & TSR_HAL_TM_PRESENT_WFQ) {
        std::snprintf(buf, sizeof buf, " bw %u kbps", c.bw_kbps);
        s.append(buf);
    }
    if (c.present_bits & TSR_HAL_TM_PRESENT_QLIMIT) {
        std::snprintf(buf, sizeof buf, " qlimit %u bytes", c.qlimit_bytes);
        s.append(buf);
    }
    if (c.police.police_type != 0)
        s.append(police_text("police", c.police));
    // The second policer has a presence flag of its own; its police_type is not consulted here.
    if (c.second_police_present != 0)
        s.append(police_text("police2", c.police2));
    const tm_class_result &r = n.result;
    // Only the second word is tested; when it is TSR_HAL_TM_NO_QID, neither word is printed.
    if (r.qid_words[1] != TSR_HAL_TM_NO_QID) {
        std::snprintf(buf, sizeof buf, " qid %u/%u", r.qid_words[0], r.qid_words[1]);
        s.append(buf);
    }
    // The temporary string from hex() lives until the end of this statement, which is long enough
    // for snprintf() to copy it.
    std::snprintf(buf, sizeof buf, " stats %s", hex(r.stats_id).c_str());
    s.append(buf);
    if (r.police_profile_id != TSR_HAL_TM_NO_POLICE_PROFILE) {
        std::snprintf(buf, sizeof buf, " police-stats %s profile %u",
                      hex(r.police_stats_id).c_str(), r.police_profile_id);
        s.append(buf);
    }
    s.append("\n");
    return s;
}

// Numbers go out as stored, whatever the present bits say: prio is not shifted by one as in
// text_line(), and a reader must check present_bits before trusting the shape, bandwidth or
// queue-limit fields.
plat::json node_json(const tsr_hal_tm_node &n, uint32_t depth)
{
    const tm_class_config &c = n.config;
    const tm_class_result &r = n.result;
    plat::json j = {
        {"kind", kind_name(n.kind)},
        {"serial", n.serial},
        {"depth", depth},
        {"np", n.np},
        {"tm", n.tm},
        {"level", n.level},
        {"index", node_index(n)},
        {"position", n.position},
        {"class_level", n.class_level},
        {"node_type", n.node_type},
        {"prio", n.prio},
        {"parent", n.parent_serial},
        {"present_bits", c.present_bits},
        {"cir_kbps", c.shape_cir_kbps},
        {"pir_kbps", c.shape_pir_kbps},
        {"cbs_bytes", c.shape_cbs_bytes},
        {"pbs_bytes", c.shape_pbs_bytes},
        {"bw_kbps", c.bw_kbps},
        {"qlimit_bytes", c.qlimit_bytes},
        {"qid_words", {r.qid_words[0], r.qid_words[1]}},
        {"stats_id", r.stats_id},
        {"police_stats_id", r.police_stats_id},
        {"police_profile_id", r.police_profile_id},
    };
    // Both police keys exist in each node; a default-constructed value stands for a policer that
    // is not there.
    j["police"] = c.police.police_type != 0 ? police_json(c.police) : plat::json();
    j["police2"] = c.second_police_present != 0 ? police_json(c.police2) : plat::json();
    if (n.kind == TSR_HAL_TM_KIND_DEFAULT_QUEUE)
        j["queue"] = default_queue_name(n.position);
    return j;
}

// The keys a view shows: `tm_key` alone, or the window [from, from + limit) of every key
// (limit 0: to the end). Sets *last when the window reaches the last key.
std::vector<uint64_t> shown_keys(const view &v, uint64_t tm_key, uint64_t from, uint64_t limit,
                                 bool *last)
{
    *last = true;
    // The key is not looked up in v.keys. An unknown one yields no nodes, and the callers skip it
    // on that ground.
    if (tm_key != 0)
        return {tm_key};
    // A start past the end is pulled back to it: with 10 keys, from 12 becomes begin 10, an empty
    // window that still counts as the last one.
    size_t begin = std::min<uint64_t>(from, v.keys.size());
    size_t end = limit ? std::min<uint64_t>(begin + limit, v.keys.size()) : v.keys.size();
    *last = end == v.keys.size();
    return {v.keys.begin() + begin, v.keys.begin() + end};
}

} // namespace

// Parsing stops at the first number that is refused, and its error text becomes the reply.
// Otherwise the three values go unchanged to the text or the JSON view.
plat::json ctl_hal_tm(const plat::json &req)
{
    uint64_t key = 0, from = 0, limit = 0;
    std::string err;
    if (!plat::json_uint_field(req, "tm_key", UINT64_MAX, &key, &err) ||
        !plat::json_uint_field(req, "from", UINT64_MAX, &from, &err) ||
        !plat::json_uint_field(req, "limit", UINT64_MAX, &limit, &err))
        return {{"ok", false}, {"error", err}};
    uint64_t total = 0;
    // The total covers the whole model, not just the window, so a client can tell how far to page.
    // It is read in a with_model() call that ends before the show function starts its own, because
    // the callback must not call back into the wrapper.
    with_model([&](const view &v) { total = v.keys.size(); });
    if (req.value("json", false))
        return {{"ok", true}, {"model", tsr_hal_tm_show_json(key, from, limit)}, {"total", total}};
    return {{"ok", true}, {"text", tsr_hal_tm_show_text(key, from, limit)}, {"total", total}};
}

} // namespace hal_tm

using namespace hal_tm;

std::string tsr_hal_tm_show_text(uint64_t tm_key, uint64_t from, uint64_t limit)
{
    std::string out;
    // All formatting happens inside the callback, since the view is valid only while it runs; just
    // the finished string leaves it.
    with_model([&](const view &v) {
        bool last = true;
        for (uint64_t key : shown_keys(v, tm_key, from, limit, &last)) {
            std::vector<tsr_hal_tm_node> nodes = v.nodes_of(key);
            // Guards the front() calls below, which need at least one node, and drops a requested
            // key that has nothing programmed.
            if (nodes.empty())
                continue;
            out.append("tm_key ");
            out.append(hex(key));
            out.append(" ");
            out.append(dir_name(nodes.front().tm));
            out.append(" port ");
            out.append(hex(nodes.front().port_word));
            out.append("\n");
            auto d = depths(nodes);
            for (const tsr_hal_tm_node &n : nodes)
                out.append(text_line(n, d[n.serial]));
        }
        // Default queues belong to ports, not to a tm_key, so they follow only the final window.
        // With 10 keys and limit 4, the windows from 0 and 4 omit them and the one from 8 prints
        // them once. The return leaves the callback, not the function.
        if (tm_key != 0 || !last)
            return;
        for (const auto &set : v.default_queues) {
            if (set.empty())
                continue;
            out.append("port ");
            out.append(hex(set.front().port_word));
            out.append(" ");
            out.append(dir_name(set.front().tm));
            out.append(" default queues\n");
            for (const tsr_hal_tm_node &n : set)
                out.append(text_line(n, 0));
        }
    });
    // Reached for an empty model, an unknown key or a window past the end without default queues;
    // the suffix tells the reader which request found nothing.
    if (out.empty()) {
        out = "traffic manager: nothing programmed";
        if (tm_key != 0) {
            out.append(" under tm_key ");
            out.append(hex(tm_key));
        } else if (from != 0) {
            out.append(" from key ");
            // Decimal on purpose of meaning: from is a position in the ascending key list, while a
            // tm_key is printed in hex.
            out.append(std::to_string(from));
            out.append(" on");
        }
        out.append("\n");
    }
    return out;
}

// Follows the same selection and paging rules as the text view, but reports an empty result as two
// empty arrays rather than a message.
plat::json tsr_hal_tm_show_json(uint64_t tm_key, uint64_t from, uint64_t limit)
{
    plat::json keys = plat::json::array();
    plat::json ports = plat::json::array();
    with_model([&](const view &v) {
        bool last = true;
        for (uint64_t key : shown_keys(v, tm_key, from, limit, &last)) {
            std::vector<tsr_hal_tm_node> nodes = v.nodes_of(key);
            if (nodes.empty())
                continue;
            plat::json list = plat::json::array();
            auto d = depths(nodes);
            for (const tsr_hal_tm_node &n : nodes)
                list.push_back(node_json(n, d[n.serial]));
            // The key is sent as a hex string, while port_word and the node serials stay numbers.
            keys.push_back({{"tm_key", hex(key)},
                            {"dir", dir_name(nodes.front().tm)},
                            {"port_word", nodes.front().port_word},
                            {"nodes", list}});
        }
        if (tm_key != 0 || !last)
            return;
        // These queues form no tree, so each is written at depth 0.
        for (const auto &set : v.default_queues) {
            if (set.empty())
                continue;
            plat::json list = plat::json::array();
            for (const tsr_hal_tm_node &n : set)
                list.push_back(node_json(n, 0));
            ports.push_back({{"port_word", set.front().port_word},
                             {"dir", dir_name(set.front().tm)},
                             {"queues", list}});
        }
    });
    return {{"tm_keys", keys}, {"default_queues", ports}};
}
