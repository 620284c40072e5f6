#include "agent/statistics/qos_ea_traffic_ctl.h"

#include <cstring>
#include <string>
#include <vector>

#include "agent/stores/if_qos_store.h"
#include "common/if_qos.h"
#include "platform/prm/prm_stats.h"
#include "platform/qos_engine/qos_engine.h"
#include "statistics/stats_read.h"
#include "statistics/stats_store.h"
#include "statistics/tallyra.h"

namespace
{

using plat::json;

json refuse(const std::string &error)
{
    return {{"ok", false}, {"error", error}};
}

// The request's numbers: ifh, dir, ul_ifh, class, packets, size, drops, exceed, violate, wred.
struct traffic_req {
    uint64_t ifh = 0, dir = 0, ul_ifh = 0, cls = 0;
    uint64_t packets = 0, size = 0, drops = 0, exceed = 0, violate = 0, wred = 0;
};

bool parse(const json &req, traffic_req *t, std::string *err)
{
    if (!req.contains("ifh") || !req.contains("class") || !req.contains("packets")) {
        *err = "\"ifh\", \"class\" and \"packets\" are needed";
        return false;
    }
    const struct {
        const char *name;
        uint64_t max;
        uint64_t *out;
    } fields[] = {
        {"ifh", UINT32_MAX, &t->ifh},         {"dir", 1, &t->dir},
        {"ul_ifh", UINT32_MAX, &t->ul_ifh},   {"class", QOS_STATS_MAX_CLASSES - 1, &t->cls},
        {"packets", UINT32_MAX, &t->packets}, {"bytes", 65535, &t->size},
        {"drops", UINT32_MAX, &t->drops},     {"exceed", UINT32_MAX, &t->exceed},
        {"violate", UINT32_MAX, &t->violate}, {"wred", 3, &t->wred},
    };
    for (const auto &f : fields)
        if (!plat::json_uint_field(req, f.name, f.max, f.out, err))
            return false;
    if (t->exceed + t->violate > t->packets) {
        *err = "\"exceed\" and \"violate\" together exceed \"packets\"";
        return false;
    }
    if (t->drops > t->packets - t->violate) {
        *err = "\"drops\" exceed the packets that reach the queue (\"packets\" - \"violate\")";
        return false;
    }
    return true;
}

// One counter the traffic advances: `pkts` packets as the counter holds them, of which `sent`
// carry bytes (the engine of type 3 counts a transmitted packet twice, its bytes once), standing
// for `real` packets of the traffic (the transmit counter of the engine of type 2 holds the
// dropped packets too).
struct advance {
    const char *role;
    uint32_t id;
    uint64_t pkts;
    uint64_t sent;
    uint64_t real;
};

// Why traffic cannot go through class `cls` of map `rec`: a class with a child policy counts
// nothing of its own (its packets are counted by the leaf class of the child that takes them),
// and a policer or queue of its would see only part of what a packet does. Empty when it can;
// else the reason, with the positions of the leaf classes beneath it in *leaves.
std::string not_a_leaf(const ifh_main *rec, uint32_t cls, std::vector<uint32_t> *leaves)
{
    const stats_classinfo &c = rec->classes[cls];
    if (c.node_flags & NODE_FLAG_LEAF)
        return "";
    for (uint32_t i = cls + 1; i < rec->num_classes && rec->classes[i].depth > c.depth; i++)
        if (rec->classes[i].node_flags & NODE_FLAG_LEAF)
            leaves->push_back(i);
    std::string list;
    for (uint32_t i : *leaves)
        list += (list.empty() ? "" : ", ") + std::to_string(i);
    return "class " + std::to_string(cls) +
           " has a child policy and counts no traffic of its own: send it through one of the "
           "leaf classes beneath it" +
           (list.empty() ? std::string() : " (classes " + list + ")");
}

// The counters of class `c` of map `rec` that the traffic reaches, as the library reads them:
// the match or policer counters from the class's statistics id, the queue's transmit and drop
// counters from its queue ids, each counter once. The engine of type 3 counts a transmitted packet
// twice (not its bytes), the engine of type 2 counts the dropped packets in the transmit counter
// too.
bool counters_of(const ifh_main *rec, const stats_classinfo *c, const traffic_req &t,
                 std::vector<advance> *out, std::string *err)
{
    uint32_t police = stats_police_slots(c->node_flags, c->police_flags);
    if ((t.exceed && police < 2) || (t.violate && police < 3)) {
        *err = "the class has no policer counter for \"exceed\" or \"violate\"";
        return false;
    }
    if (police == 1)
        out->push_back({"match", c->stats_id, t.packets, t.packets, t.packets});
    if (police >= 2) {
        uint64_t conform = t.packets - t.exceed - t.violate;
        out->push_back({"conform", c->stats_id, conform, conform, conform});
        out->push_back({"exceed", c->stats_id + 1, t.exceed, t.exceed, t.exceed});
    }
    if (police >= 3)
        out->push_back({"violate", c->stats_id + 2, t.violate, t.violate, t.violate});
    if (!stats_has_queue(c->node_flags, c->police_flags)) {
        if (t.drops) {
            *err = "the class has no queue to drop in";
            return false;
        }
        return true;
    }
    stats_queue_ids q;
    if (qos_stats_get_queue_ids(rec, c, &q) != 0) {
        *err = "the queue's statistics ids cannot be read";
        return false;
    }
    if (t.wred >= q.num_drops) {
        *err = "\"wred\" names a drop counter the queue does not have";
        return false;
    }
    uint64_t queued = t.packets - t.violate;
    int engine = qos_ea_get_engine_type();
    uint64_t sent = engine == 2 ? queued : queued - t.drops;
    out->push_back({"transmit", q.conform, engine == 3 ? 2 * sent : sent, sent, queued - t.drops});
    out->push_back({"drop", q.drops[t.wred], t.drops, t.drops, t.drops});
    return true;
}

// The map of `qos_ifh` with the counters of its class `cls`, under the statistics mutex.
bool resolve(uint64_t qos_ifh, const traffic_req &t, std::vector<advance> *out, std::string *err,
             std::vector<uint32_t> *leaves)
{
    if (qos_stats_request_lock(__func__) != 0) {
        *err = "the statistics mutex cannot be taken";
        return false;
    }
    bool ok = false;
    const ifh_main *rec = qos_util_search_ifh_main_by_qos_ifh(qos_ifh);
    if (rec == nullptr)
        *err = "the statistics library holds no map of the interface";
    else if (t.cls >= rec->num_classes)
        *err = "\"class\" is beyond the map's " + std::to_string(rec->num_classes) + " classes";
    else if (std::string why = not_a_leaf(rec, uint32_t(t.cls), leaves); !why.empty())
        *err = why;
    else
        ok = counters_of(rec, &rec->classes[t.cls], t, out, err);
    qos_stats_request_unlock();
    return ok;
}

std::string policy_of(const if_qos *r)
{
    return std::string(r->policy_name, strnlen(r->policy_name, sizeof r->policy_name));
}

// The record of (ifh, ul_ifh, dir) that carries `policy`, or its only one when no policy is
// named: a single policy, or one half of a classification-plus-queuing pair (each half filed under
// its own key). Empty, or why there is none.

std::string record_of(const traffic_req &t, const std::string &policy, if_qos **out)
{
    static const uint32_t keys[3][2] = {{0, 0}, {1, 1}, {1, 2}};
    std::vector<if_qos *> found;
    for (const uint32_t *key : keys) {
        if_qos *r = nullptr;
        qos_util_search_if_qos(uint32_t(t.ifh), uint32_t(t.ul_ifh), 0, uint32_t(t.dir), &r, key);
        if (r != nullptr && (policy.empty() || policy == policy_of(r)))
            found.push_back(r);
    }
    if (found.size() == 1) {
        *out = found[0];
        return "";
    }
    if (found.empty())
        return policy.empty()
                   ? "no interface record of that ifh, ul_ifh and dir"
                   : "no interface record of that ifh, ul_ifh and dir carries policy " + policy;
    return "the interface carries a classification-plus-queuing pair (" + policy_of(found[0]) +
           ", " + policy_of(found[1]) + "): \"policy\" names the half";
}

} // namespace

json qos_ea_ctl_traffic(const json &req)
{
    traffic_req t;
    std::string err;
    if (!parse(req, &t, &err))
        return refuse(err);
    if (req.contains("policy") && !req["policy"].is_string())
        return refuse("\"policy\" is not a policy name");
    if_qos *rec = nullptr;
    if (std::string why = record_of(t, req.value("policy", std::string()), &rec); !why.empty())
        return refuse(why);
    std::vector<advance> counters;
    std::vector<uint32_t> leaves;
    if (!resolve(rec->qos_ifh, t, &counters, &err, &leaves)) {
        json no = refuse(err);
        if (!leaves.empty())
            no["leaf_classes"] = leaves;
        return no;
    }
    uint32_t np = ifh_np(rec->qos_ifh);
    json list = json::array();
    for (const advance &a : counters) {
        uint64_t bytes = a.sent * t.size;
        prm_stats_advance(np, a.id, a.pkts, bytes);
        list.push_back({{"role", a.role},
                        {"id", a.id},
                        {"pkts", a.pkts},
                        {"bytes", bytes},
                        {"traffic_pkts", a.real},
                        {"traffic_bytes", a.real * t.size}});
    }
    return {{"ok", true}, {"qos_ifh", rec->qos_ifh}, {"np", np}, {"counters", list}};
}

json qos_ea_ctl_stats_maps(const json &req)
{
    // One map (`qos_ifh`), or `limit` maps (0: all) from the `from`-th on.
    uint64_t only = 0, from = 0, limit = 0;
    std::string err;
    if (!plat::json_uint_field(req, "qos_ifh", UINT64_MAX, &only, &err) ||
        !plat::json_uint_field(req, "from", UINT64_MAX, &from, &err) ||
        !plat::json_uint_field(req, "limit", UINT64_MAX, &limit, &err))
        return refuse(err);
    if (qos_stats_request_lock(__func__) != 0)
        return refuse("the statistics mutex cannot be taken");
    uint32_t count = qos_util_num_ifh_main();
    json maps = json::array();
    uint64_t total = 0;
    for (const ifh_main *rec = qos_util_first_ifh_main(); rec != nullptr; rec = rec->next) {
        if (only && rec->qos_ifh != only)
            continue;
        uint64_t at = total++;
        if (at < from || (limit && at - from >= limit))
            continue;
        json classes = json::array();
        for (uint32_t i = 0; i < rec->num_classes; i++) {
            const stats_classinfo &c = rec->classes[i];
            classes.push_back({{"stats_id", c.stats_id},
                               {"node_flags", c.node_flags},
                               {"police_flags", c.police_flags},
                               {"num_wred", c.num_wred},
                               {"depth", c.depth}});
        }
        maps.push_back({{"qos_ifh", rec->qos_ifh},
                        {"num_rate_stats", rec->num_rate_stats},
                        {"svlan_parent", rec->svlan_parent},
                        {"pwhe_parent", rec->pwhe_parent},
                        {"sfrag_parent", rec->sfrag_parent},
                        {"classes", classes}});
    }
    qos_stats_request_unlock();
    return {{"ok", true}, {"count", count}, {"maps", maps}, {"total", total}};
}

void qos_ea_traffic_register_ctl()
{
    plat::ctl_register("traffic", qos_ea_ctl_traffic);
    plat::ctl_register("stats_maps", qos_ea_ctl_stats_maps);
    plat::ctl_set_narrowing("stats_maps",
                            "ask for one map with \"qos_ifh\" (traffic answers an interface's), "
                            "or for \"limit\" maps from the \"from\"-th on (the answer's "
                            "\"total\" counts them)");
}
