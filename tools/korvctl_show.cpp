#include "tools/korvctl_show.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <map>

#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/qos_rate.h"
#include "common/rate_text.h"
#include "common/result_text.h"
#include "platform/hal/hal_tm.h"
#include "tools/korvctl_card.h"

namespace
{

using plat::json;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

std::vector<uint8_t> from_hex(const std::string &hex)
{
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = uint8_t(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
    return out;
}

uint32_t be32(const std::vector<uint8_t> &b, size_t off)
{
    if (off + 4 > b.size())
        return 0;
    return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 |
           b[off + 3];
}

uint16_t be16(const std::vector<uint8_t> &b, size_t off)
{
    return off + 2 > b.size() ? 0 : uint16_t(b[off] << 8 | b[off + 1]);
}

std::string text_at(const std::vector<uint8_t> &b, size_t off, size_t max)
{
    std::string out;
    for (size_t i = off; i < off + max && i < b.size() && b[i]; i++)
        out += (char)b[i];
    return out;
}

std::string grouped(uint64_t v)
{
    return qos_grouped(v);
}

std::string kbps_text(uint32_t kbps)
{
    return qos_kbps_text(kbps);
}

uint32_t rc_of(const json &ans)
{
    return ans.contains("rc") && ans["rc"].is_number_unsigned() ? ans["rc"].get<uint32_t>() : 0;
}

// One operational-data read: `names` keeps only those items in the answer (the agent still
// builds the others), `from` and `limit` a window over them.
json edm_request(const char *op, const std::string &path,
                 const std::vector<std::string> &names = {}, uint64_t from = 0, uint64_t limit = 0)
{
    json req = {{"cmd", "edm.read"}, {"op", op}, {"path", "/oper/qosea/" + path}};
    if (!names.empty())
        req["names"] = names;
    if (limit) {
        req["from"] = from;
        req["limit"] = limit;
    }
    return req;
}

// Prints what could not be shown (`what`, in the operator's words, never the agent's path) and
// why: the refusal's code and sentence, or the control error.
void print_refusal(const std::string &what, const json &ans)
{
    uint32_t rc = rc_of(ans);
    if (rc)
        std::fprintf(stderr, "korvctl: cannot read %s: the agent refused it: %s\n", what.c_str(),
                     qos_rc_describe(rc).c_str());
    else
        std::fprintf(stderr, "korvctl: cannot read %s: %s\n", what.c_str(),
                     ans.value("error", "no answer").c_str());
}

// Reads one path; on a refusal prints it as refusing `what` and returns false.
bool read_path(const korvctl_request_fn &request, const std::string &what, const char *op,
               const std::string &path, json *items, const std::vector<std::string> &names = {})
{
    json ans = request(edm_request(op, path, names));
    if (ans.value("ok", false) != true) {
        print_refusal(what, ans);
        return false;
    }
    *items = std::move(ans["items"]);
    return true;
}

void print(const json &out, bool json_out,
           const std::vector<std::pair<std::string, std::string>> &lines)
{
    if (json_out) {
        std::printf("%s\n", out.dump(2).c_str());
        return;
    }
    size_t width = 0;
    for (const auto &[k, v] : lines)
        width = std::max(width, k.size());
    for (const auto &[k, v] : lines)
        std::printf("%-*s  %s\n", (int)width + 1, (k + ":").c_str(), v.c_str());
}

std::string plural(uint64_t n, const char *one, const char *many)
{
    return grouped(n) + " " + (n == 1 ? one : many);
}

const char *const STATE_NAMES[] = {"uninitialised",    "initialising",       "in sync",
                                   "out of sync",      "replaying",          "modify: all up",
                                   "modify: IIR down", "modify: IM/PRM down"};

// The readiness state machine's events, by number.
const char *const EVENT_NAMES[] = {"start",
                                   "resource manager up",
                                   "resource manager down",
                                   "micro-IDB up",
                                   "micro-IDB down",
                                   "end of the interface manager's replay",
                                   "interface manager up",
                                   "interface manager down",
                                   "policy modification start",
                                   "policy modification done"};

// The interface manager's replay of the current connection has ended: the state machine left
// IM replay for In sync or Out of sync (or a modification since); Initializing waits for a new
// connection and its replay. The readiness query ("ready") answers the same.
bool replay_done(uint32_t state)
{
    return state == 2 || state == 3 || (state >= 5 && state < 8);
}

int show_ha(bool json_out, const korvctl_request_fn &request)
{
    json items;
    if (!read_path(request, "the agent's HA state", "get", "ha/state", &items) || items.empty())
        return 1;
    std::vector<uint8_t> b = from_hex(items[0]["hex"]);
    uint32_t state = be32(b, 0), event = be32(b, 4);
    const char *name = state < 8 ? STATE_NAMES[state] : "unknown";
    std::string event_name = event < 10 ? EVENT_NAMES[event] : "unknown";
    const char *replay = replay_done(state) ? "ended" : state == 4 ? "running" : "not yet";
    auto up = [](uint32_t v) { return std::string(v ? "up" : "down"); };
    // The flag after the servers' (iir_eor) is set only while the policies that changed while
    // the agent was down, collected by mark-and-sweep, are verified again after the replay; it
    // says nothing of the replay's end.
    bool reverify = be32(b, 20) != 0;
    json out = {{"state", name},
                {"last_event", event},
                {"last_event_name", event_name},
                {"replay", replay},
                {"replay_done", replay_done(state)},
                {"prm", up(be32(b, 8))},
                {"uidb", up(be32(b, 12))},
                {"np", up(be32(b, 16))},
                {"reverifying_changed_policies", reverify},
                {"deferred", be32(b, 24)}};
    print(out, json_out,
          {{"state", name},
           {"last event", event_name + " (" + std::to_string(event) + ")"},
           {"interface manager's replay", replay},
           {"resource manager", up(be32(b, 8))},
           {"micro-IDB", up(be32(b, 12))},
           {"network processors", up(be32(b, 16))},
           {"re-verifying changed policies", reverify ? "yes" : "no"},
           {"deferred interfaces", grouped(be32(b, 24))}});
    return 0;
}

int show_capability(bool json_out, const korvctl_request_fn &request)
{
    json items;
    if (!read_path(request, "the card's QoS capability", "datalist", "capability", &items) ||
        items.empty())
        return 1;
    std::vector<uint8_t> b = from_hex(items[0]["hex"]);
    static const char *const names[] = {
        "policy maps",           "policy levels",      "policy name length",
        "classes per child",     "classes per policy", "classes per grandparent",
        "policers per class",    "marks per class",    "matches per class",
        "class-map name length", "bundle members",     "instance name length"};
    json out = json::object();
    std::vector<std::pair<std::string, std::string>> lines;
    for (size_t i = 0; i < 12; i++) {
        out[names[i]] = be32(b, 4 * i);
        lines.push_back({names[i], grouped(be32(b, 4 * i))});
    }
    print(out, json_out, lines);
    return 0;
}

// The label of a record: the interface, "via" its member.
std::string record_label(korvctl_card &card, uint32_t ifh, uint32_t ul_ifh)
{
    return card.label(ifh) + (ul_ifh ? " via " + card.label(ul_ifh) : "");
}

// show inconsistency: per reason the number of interfaces, then each interface with its reasons
// in words and the rates they compared.
int show_inconsistency(bool json_out, const korvctl_request_fn &request, korvctl_card &card)
{
    json ans = request({{"cmd", "inconsistency"}});
    if (ans.value("ok", false) != true) {
        print_refusal("the inconsistencies", ans);
        return 1;
    }
    json out = {{"counts", json::array()}, {"interfaces", json::array()}};
    std::vector<std::pair<std::string, std::string>> lines;
    for (const json &c : ans["counts"]) {
        uint32_t n = c.value("interfaces", 0u);
        out["counts"].push_back(c);
        lines.push_back({c.value("name", ""), plural(n, "interface", "interfaces")});
    }
    if (lines.empty())
        lines.push_back({"inconsistencies", "none"});
    std::vector<std::string> text;
    for (const json &r : ans["interfaces"]) {
        std::string label = record_label(card, r.value("ifh", 0u), r.value("ul_ifh", 0u));
        std::string dir = r.value("dir", 0u) ? "output" : "input";
        out["interfaces"].push_back({{"interface", label},
                                     {"ifh", korvctl_hex(r.value("ifh", 0u))},
                                     {"direction", dir},
                                     {"policy", r.value("policy", "")},
                                     {"bits", r.value("bits", 0u)},
                                     {"code", r.value("code", 0u)},
                                     {"reasons", r["reasons"]}});
        text.push_back(label + " " + dir + ", policy " + r.value("policy", "") + ":");
        for (const json &why : r["reasons"])
            text.push_back("  " + why.get<std::string>());
    }
    print(out, json_out, lines);
    if (!json_out)
        for (const std::string &l : text)
            std::printf("%s\n", l.c_str());
    return 0;
}

// Host-order (little-endian) words of a scratch record as the agent stores it.
uint32_t le32(const std::vector<uint8_t> &b, size_t off)
{
    if (off + 4 > b.size())
        return 0;
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
           uint32_t(b[off + 3]) << 24;
}

uint16_t le16(const std::vector<uint8_t> &b, size_t off)
{
    return off + 2 > b.size() ? 0 : uint16_t(b[off] | b[off + 1] << 8);
}

// A configured value with its unit ("30 percent", "50 ms", "1,500 bytes").
// A rate in bit units as kbps, when it is one and fits.
bool rate_kbps(uint32_t value, uint32_t unit, uint32_t *kbps)
{
    uint64_t v = unit == 5                    ? value / 1000
                 : unit == QOS_RATE_UNIT_KBPS ? value
                 : unit == 7                  ? uint64_t(value) * 1000
                 : unit == 8                  ? uint64_t(value) * 1000000
                                              : UINT64_MAX;
    if (v > UINT32_MAX)
        return false;
    *kbps = uint32_t(v);
    return true;
}

std::string param_text(uint32_t value, uint32_t unit)
{
    static const char *const names[] = {"",      "bytes",   "kbytes",    "mbytes",     "gbytes",
                                        "bps",   "kbps",    "mbps",      "gbps",       "cells/s",
                                        "pps",   "us",      "ms",        "s",          "packets",
                                        "cells", "percent", "per mille", "per million"};
    uint32_t kbps = 0;
    if (rate_kbps(value, unit, &kbps))
        return kbps_text(kbps);
    if (unit == QOS_RATE_UNIT_RATIO)
        return "ratio " + grouped(value);
    std::string out = grouped(value);
    if (unit < sizeof names / sizeof names[0] && names[unit][0])
        out += std::string(" ") + names[unit];
    return out;
}

// A programmed burst with the burst as configured beside it when they differ: "1,600 bytes
// (configured 1,500 bytes, raised to the policer's smallest)", "125,000 bytes (configured
// 10 ms)", "12,500 bytes (not configured: 100 ms at the rate)". A packets-per-second policer
// holds its bursts in packets (`pps`).
std::string burst_text(uint32_t programmed, uint32_t configured, uint32_t unit, bool pps = false)
{
    uint32_t own = pps ? QOS_RATE_UNIT_PACKETS : QOS_RATE_UNIT_BYTES;
    std::string out = grouped(programmed) + (pps ? " packets" : " bytes");
    if (unit == 0)
        return out + " (not configured: 100 ms at the rate)";
    if (unit == own && configured == programmed)
        return out;
    out += " (configured " + param_text(configured, unit);
    if (unit == own && configured < programmed)
        out += ", raised to the policer's smallest";
    return out + ")";
}

// The names of the match kinds a colour class of a colour-aware policer matches on.
std::string colour_kind(uint32_t kind)
{
    switch (kind) {
    case 15:
        return "DSCP";
    case 16:
        return "precedence";
    case 20:
        return "EXP";
    case 27:
        return "CoS";
    case 39:
        return "QoS group";
    case 41:
        return "discard class";
    default:
        return "match " + std::to_string(kind);
    }
}

// "0-7", "4", "1, 3-5": the values of a colour map that select `curve`.
std::string values_text(const std::vector<uint8_t> &map, uint8_t curve)
{
    std::string out;
    for (size_t v = 0; v < map.size();) {
        if (map[v] != curve) {
            v++;
            continue;
        }
        size_t end = v;
        while (end + 1 < map.size() && map[end + 1] == curve)
            end++;
        out += (out.empty() ? "" : ", ") + std::to_string(v) +
               (end > v ? "-" + std::to_string(end) : std::string());
        v = end + 1;
    }
    return out;
}

// One class of the programmed tree, decoded from its "class_info" and "tmp" items.
struct class_row {
    std::string name, policy;
    uint32_t depth = 0;
    json fields = json::object();
    std::vector<std::string> lines;
};

// The WRED curves a class programs, from the WRED context of its scratch record (host order):
// curve 0 the default curve, the others with the values that select them; each with its
// thresholds as programmed and as configured.
struct wred_curve_row {
    std::string selects; // "default", "EXP 4", "DSCP 0-7"
    std::string programmed, configured;
};

std::vector<wred_curve_row> wred_curves(const std::vector<uint8_t> &t)
{
    const size_t ctx = offsetof(tmp, wred_ctx);
    uint32_t type = le32(t, ctx), curves = std::min<uint32_t>(le32(t, ctx + 76), 4);
    std::vector<uint8_t> dscp(t.begin() + long(std::min(t.size(), ctx + 4)),
                              t.begin() + long(std::min(t.size(), ctx + 68)));
    std::vector<uint8_t> exp(t.begin() + long(std::min(t.size(), ctx + 68)),
                             t.begin() + long(std::min(t.size(), ctx + 76)));
    // The map the DSCP-side values index: the full DSCP table, else precedence, CoS or discard
    // class, eight values at most.
    const char *dscp_kind = type == 1   ? "DSCP"
                            : type == 3 ? "CoS"
                            : type == 7 ? "discard class"
                                        : "precedence";
    dscp.resize(type == 1 ? 64 : type == 7 ? 2 : 8);
    std::vector<wred_curve_row> out;
    for (uint32_t c = 0; c < curves; c++) {
        size_t at = ctx + 80 + 16 * c;
        wred_curve_row row;
        if (c == 0) {
            row.selects = "default";
        } else {
            std::string e = values_text(exp, uint8_t(c)), d = values_text(dscp, uint8_t(c));
            row.selects = !e.empty() && !d.empty() ? "EXP " + e + ", " + dscp_kind + " " + d
                          : !e.empty()             ? "EXP " + e
                          : !d.empty()             ? std::string(dscp_kind) + " " + d
                                                   : "curve " + std::to_string(c);
        }
        row.programmed = param_text(le32(t, at), le32(t, at + 4)) + " to " +
                         param_text(le32(t, at + 8), le32(t, at + 12));
        size_t cfg = offsetof(tmp, show_wred_curves) + 16 * c;
        if (le32(t, cfg + 4))
            row.configured = param_text(le32(t, cfg), le32(t, cfg + 4)) + " to " +
                             param_text(le32(t, cfg + 8), le32(t, cfg + 12));
        out.push_back(row);
    }
    return out;
}

class_row decode_class(const std::vector<uint8_t> &ci, const std::vector<uint8_t> &t)
{
    class_row r;
    r.name = text_at(t, offsetof(tmp, class_name), QOS_POLICY_NAME_SIZE);
    r.policy = text_at(t, offsetof(tmp, pmap_name), QOS_POLICY_NAME_SIZE);
    r.depth = offsetof(class_info, depth) < ci.size() ? ci[offsetof(class_info, depth)] : 0;
    const size_t cfg = offsetof(tmp, tm_config);
    uint32_t pir = le32(t, cfg + offsetof(tm_class_config, shape_pir_kbps));
    uint32_t cir = le32(t, cfg + offsetof(tm_class_config, shape_cir_kbps));
    uint32_t shape_pbs = le32(t, cfg + offsetof(tm_class_config, shape_pbs_bytes));
    uint32_t bw = le32(t, cfg + offsetof(tm_class_config, bw_kbps));
    uint32_t xs = le16(t, cfg + offsetof(tm_class_config, xs_ratio));
    uint32_t qlimit = le32(t, cfg + offsetof(tm_class_config, qlimit_bytes));
    const size_t pol = cfg + offsetof(tm_class_config, police);
    bool police = le32(t, pol + offsetof(tm_police_config, police_type)) != 0;
    bool pps = le32(t, pol + offsetof(tm_police_config, pps)) != 0;
    bool colour_aware = pol < t.size() && t[pol + offsetof(tm_police_config, color_aware)] != 0;
    uint32_t pcir = le32(t, pol + offsetof(tm_police_config, cir_kbps));
    uint32_t ppir = le32(t, pol + offsetof(tm_police_config, pir_kbps));
    uint32_t pcbs = le32(t, pol + offsetof(tm_police_config, cbs_bytes));
    uint8_t prio = offsetof(tmp, prio) < t.size() ? t[offsetof(tmp, prio)] : 0xff;
    uint16_t flags = le16(t, offsetof(tmp, policy_flags));
    // The shape rate as configured, beside the one programmed when they differ (a percent, or a
    // rate the resolution replaced).
    uint32_t shape_cfg = le32(t, offsetof(tmp, show_shape)),
             shape_cfg_u = le32(t, offsetof(tmp, show_shape) + 4), shape_cfg_kbps = 0;
    bool shape_differs =
        pir && shape_cfg_u &&
        !(rate_kbps(shape_cfg, shape_cfg_u, &shape_cfg_kbps) && shape_cfg_kbps == pir);
    uint32_t sburst = le32(t, offsetof(tmp, show_shape_burst)),
             sburst_u = le32(t, offsetof(tmp, show_shape_burst) + 4);
    uint32_t brem = le32(t, offsetof(tmp, show_bw_remaining)),
             brem_u = le32(t, offsetof(tmp, show_bw_remaining) + 4);
    uint32_t qcfg = le32(t, offsetof(tmp, show_q_limit)),
             qcfg_u = le32(t, offsetof(tmp, show_q_limit) + 4);
    uint32_t qrate = le32(t, offsetof(tmp, show_q_limit_rate)),
             qrate_u = le32(t, offsetof(tmp, show_q_limit_rate) + 4);
    uint32_t qbytes = le32(t, offsetof(tmp, show_q_limit_bytes));
    bool wred = (flags & POLICY_FLAG_WRED) != 0;
    std::vector<wred_curve_row> curves;
    if (wred)
        curves = wred_curves(t);

    std::string q = "shape " + (pir ? kbps_text(pir) : std::string("none"));
    if (pir)
        q += " burst " + grouped(shape_pbs) + " bytes";
    if (shape_differs ||
        (pir && sburst_u && !(sburst_u == QOS_RATE_UNIT_BYTES && sburst == shape_pbs)))
        q += " (configured " + (shape_cfg_u ? param_text(shape_cfg, shape_cfg_u) : kbps_text(pir)) +
             (sburst_u ? " burst " + param_text(sburst, sburst_u) : std::string()) + ")";
    if (cir)
        q += " (committed " + kbps_text(cir) + ")";
    q += ", bandwidth " + (bw ? kbps_text(bw) : std::string("none"));
    if (brem_u)
        q += ", bandwidth remaining " + param_text(brem, brem_u) + " (programmed excess share " +
             grouped(xs) + ")";
    // The queue limit as programmed (bytes, at least the smallest the card takes), with what was
    // configured: a time converted at the class's service rate, packets at 256 bytes each.
    std::string ql = qlimit ? grouped(qlimit) + " bytes" : std::string("none");
    if (qlimit && qcfg_u) {
        std::string how = "configured " + param_text(qcfg, qcfg_u);
        if (qcfg_u == QOS_RATE_UNIT_US || qcfg_u == QOS_RATE_UNIT_MS) {
            if (qrate_u)
                how += " at " + param_text(qrate, qrate_u);
        }
        if (qbytes && qbytes < qlimit)
            how += (qcfg_u == QOS_RATE_UNIT_BYTES ? "" : ": " + grouped(qbytes) + " bytes") +
                   std::string(", raised to the smallest ") + grouped(qlimit) + " bytes";
        if (!(qcfg_u == QOS_RATE_UNIT_BYTES && qcfg == qlimit))
            ql += " (" + how + ")";
    }
    q += ", queue limit " + ql;
    if (prio <= 6)
        q += ", priority " + std::to_string(prio + 1);
    r.lines.push_back(q);
    uint32_t ppbs = le32(t, pol + offsetof(tm_police_config, pbs_bytes));
    // As configured (the policy's own pairs when the catch-all policer goes first): the bursts
    // shown beside the programmed ones, which the resolution converts and rounds.
    size_t rec = offsetof(tmp, police_record);
    size_t colours = rec;
    if (le32(t, rec + 160))
        rec += 164;
    uint32_t bc = le32(t, rec + 16), bc_u = le32(t, rec + 20);
    uint32_t be = le32(t, rec + 24), be_u = le32(t, rec + 28);
    // A packets-per-second policer holds its rates in packets per second, its bursts in packets.
    auto prate = [pps](uint32_t v) { return pps ? grouped(v) + " pps" : kbps_text(v); };
    std::string pw = "police ";
    std::string aware;
    if (police) {
        pw += prate(pcir) + " burst " + burst_text(pcbs, bc, bc_u, pps);
        if (ppir)
            pw += ", peak " + prate(ppir) + " burst " + burst_text(ppbs, be, be_u, pps);
        else if (be_u)
            pw += ", peak burst " + burst_text(ppbs, be, be_u, pps);
        if (colour_aware) {
            // The colour classes: the conform colour, and the exceed colour when there is one.
            uint32_t kind = le32(t, colours + 144);
            aware = "conform colour " + colour_kind(kind) + " " +
                    std::to_string(colours + 148 < t.size() ? t[colours + 148] : 0);
            if (le32(t, colours + 152))
                aware += ", exceed colour " + colour_kind(kind) + " " +
                         std::to_string(colours + 156 < t.size() ? t[colours + 156] : 0);
            pw += ", colour-aware (" + aware + ")";
        }
    } else {
        pw += "none";
    }
    std::string wt;
    for (const wred_curve_row &c : curves)
        wt += (wt.empty() ? "" : "; ") + c.selects + " " + c.programmed +
              (c.configured.empty() || c.configured == c.programmed
                   ? std::string()
                   : " (configured " + c.configured + ")");
    pw += ", WRED " + (wt.empty() ? std::string("none") : wt);
    r.lines.push_back(pw);
    json jcurves = json::array();
    for (const wred_curve_row &c : curves)
        jcurves.push_back({{"selects", c.selects},
                           {"programmed", c.programmed},
                           {"configured", c.configured.empty() ? json() : json(c.configured)}});
    r.fields = {
        {"class", r.name},
        {"policy", r.policy},
        {"level", r.depth + 1},
        {"shape_kbps", pir},
        {"shape_burst_bytes", pir ? json(shape_pbs) : json()},
        {"shape_configured", shape_cfg_u ? json(param_text(shape_cfg, shape_cfg_u)) : json()},
        {"shape_burst_configured", sburst_u ? json(param_text(sburst, sburst_u)) : json()},
        {"shape_committed_kbps", cir},
        {"bandwidth_kbps", bw},
        {"bandwidth_remaining_configured", brem_u ? json(param_text(brem, brem_u)) : json()},
        {"bandwidth_remaining_programmed", brem_u ? json(xs) : json()},
        {"queue_limit_bytes", qlimit},
        {"queue_limit_configured", qcfg_u ? json(param_text(qcfg, qcfg_u)) : json()},
        {"queue_limit_converted_at", qcfg_u && qrate_u ? json(param_text(qrate, qrate_u)) : json()},
        {"priority", prio <= 6 ? json(prio + 1) : json(nullptr)},
        {"police",
         police ? json({{"unit", pps ? "pps" : "kbps"},
                        {"cir_kbps", pcir},
                        {"burst_bytes", pcbs},
                        {"pir_kbps", ppir},
                        {"peak_burst_bytes", ppbs},
                        {"configured_burst", bc_u ? json(param_text(bc, bc_u)) : json()},
                        {"configured_peak_burst", be_u ? json(param_text(be, be_u)) : json()},
                        {"colour_aware", colour_aware ? json(aware) : json()}})
                : json(nullptr)},
        {"wred", wred ? jcurves : json(nullptr)},
        // The resource manager's own text of the class's hash entry.
        {"hash_entry", text_at(t, offsetof(tmp, hash_entry_dump), sizeof(tmp::hash_entry_dump))}};
    return r;
}

// The counters since the last clear of each class of the interface's record of `policy` (the
// name chooses a half of a classification-plus-queuing pair), in walk order, from the
// statistics answer.
json class_counters(const korvctl_request_fn &request, uint32_t ifh, uint32_t dir,
                    const std::string &policy)
{
    json ans = request({{"cmd", "stats_show"},
                        {"ifh", ifh},
                        {"dir", dir},
                        {"since_clear", 1},
                        {"policy", policy}});
    if (ans.value("ok", false) != true || !ans.contains("classes") || !ans["classes"].is_array())
        return json::array();
    return ans["classes"];
}

uint64_t u64_of(const json &j, const char *key)
{
    return j.contains(key) && j[key].is_number_unsigned() ? j[key].get<uint64_t>() : 0;
}

// The class tree of one view: per class its rates and, with `counters` (the statistics of the
// interface, in the same walk order), its counters since the last clear. Lines indented by
// `indent` more.
// The bandwidths the classes right under class `at` (under the interface, at -1) guarantee,
// added up: the resolution takes them as configured, so they may add up to more than the rate
// above them (the shape of the class, the interface's bandwidth at the top). 0 when none does.
uint64_t guaranteed_below(const std::vector<class_row> &rows, long at)
{
    uint32_t depth = at < 0 ? 0 : rows[size_t(at)].depth + 1;
    uint64_t sum = 0;
    for (size_t k = size_t(at + 1); k < rows.size() && (at < 0 || rows[k].depth >= depth); k++)
        if (rows[k].depth == depth)
            sum += rows[k].fields.value("bandwidth_kbps", 0u);
    return sum;
}

// "guaranteed to its classes: 1.2 Gbps, above its 1 Gbps (oversubscribed)", when they add up
// to more than `of_kbps`; records it in the class's (or the view's) JSON.
void oversubscription(uint64_t sum, uint32_t of_kbps, const std::string &in,
                      std::vector<std::string> *text, json *fields)
{
    if (!of_kbps || sum <= of_kbps)
        return;
    std::string total = sum > UINT32_MAX ? grouped(sum) + " kbps" : kbps_text(uint32_t(sum));
    text->push_back(in + "bandwidth guaranteed to its classes: " + total + ", above its " +
                    kbps_text(of_kbps) + " (oversubscribed)");
    (*fields)["oversubscribed"] = {{"guaranteed_kbps", sum}, {"of_kbps", of_kbps}};
}

// `top_kbps`: the rate the top-level classes share (the bandwidth in force), 0 when not known.
void append_classes(const std::vector<std::vector<uint8_t>> &infos,
                    const std::vector<std::vector<uint8_t>> &tmps, const json *counters,
                    const std::string &indent, std::vector<std::string> *text, json *tree,
                    uint32_t top_kbps = 0, json *view = nullptr)
{
    std::vector<class_row> rows;
    for (size_t i = 0; i < infos.size() && i < tmps.size(); i++)
        rows.push_back(decode_class(infos[i], tmps[i]));
    if (view)
        oversubscription(guaranteed_below(rows, -1), top_kbps, indent.empty() ? "  " : indent, text,
                         view);
    for (size_t i = 0; i < rows.size(); i++) {
        class_row &r = rows[i];
        std::string in = indent + std::string(2 * r.depth, ' ');
        text->push_back(in + "class " + r.name + " (policy " + r.policy + ", level " +
                        std::to_string(r.depth + 1) + ")");
        for (const std::string &l : r.lines)
            text->push_back(in + "  " + l);
        oversubscription(guaranteed_below(rows, long(i)), r.fields.value("shape_kbps", 0u),
                         in + "  ", text, &r.fields);
        if (counters) {
            // The statistics list the classes in the same walk order; a class whose name
            // differs there has no counters to show.
            json c = i < counters->size() && (*counters)[i].value("class", "") == r.name
                         ? (*counters)[i]
                         : json::object();
            std::string sent = "matched " + grouped(u64_of(c, "matched_packets")) +
                               " packets, sent " + grouped(u64_of(c, "transmit_packets")) +
                               " packets " + grouped(u64_of(c, "transmit_bytes")) + " bytes (" +
                               kbps_text((uint32_t)u64_of(c, "transmit_rate_kbps")) +
                               "), dropped " + grouped(u64_of(c, "drop_packets")) + " packets " +
                               grouped(u64_of(c, "drop_bytes")) + " bytes (" +
                               kbps_text((uint32_t)u64_of(c, "drop_rate_kbps")) + ")";
            r.fields["counters"] = {{"matched_packets", u64_of(c, "matched_packets")},
                                    {"transmit_packets", u64_of(c, "transmit_packets")},
                                    {"transmit_bytes", u64_of(c, "transmit_bytes")},
                                    {"drop_packets", u64_of(c, "drop_packets")},
                                    {"drop_bytes", u64_of(c, "drop_bytes")},
                                    {"transmit_rate_kbps", u64_of(c, "transmit_rate_kbps")},
                                    {"drop_rate_kbps", u64_of(c, "drop_rate_kbps")}};
            // "dropped" counts every packet the class dropped: its policer's and its queue's.
            // The queue summary counts the queue's alone, so the parts are named where the
            // class has them and dropped some.
            std::string parts;
            if (c.contains("police") && c["police"].is_object()) {
                uint64_t n = u64_of(c["police"], "drop_packets");
                r.fields["counters"]["police_drop_packets"] = n;
                parts += grouped(n) + " by the policer";
            }
            if (c.contains("queue") && c["queue"].is_object()) {
                uint64_t n = u64_of(c["queue"], "tail_drop_packets") +
                             u64_of(c["queue"], "random_drop_packets");
                r.fields["counters"]["queue_drop_packets"] = n;
                parts += (parts.empty() ? "" : ", ") + grouped(n) + " by the queue";
            }
            if (u64_of(c, "drop_packets") && !parts.empty())
                sent += ": " + parts;
            text->push_back(in + "  " + sent);
        }
        tree->push_back(r.fields);
    }
}

// One view of a detail answer: its record and its classes' items.
struct detail_view {
    std::vector<uint8_t> rec;
    std::vector<std::vector<uint8_t>> infos, tmps;
};

std::vector<detail_view> detail_views(const json &items)
{
    std::vector<detail_view> out;
    for (const json &it : items) {
        if (it["name"] == "if_qos")
            out.push_back({from_hex(it["hex"]), {}, {}});
        else if (it["name"] == "class_info" && !out.empty())
            out.back().infos.push_back(from_hex(it["hex"]));
        else if (it["name"] == "tmp" && !out.empty())
            out.back().tmps.push_back(from_hex(it["hex"]));
    }
    return out;
}

// The items of a detail view that the interface show decodes (the configuration read back is
// not shown and stays in the agent).
const std::vector<std::string> DETAIL_ITEMS = {
    "all_np_virtual_ifh", "bp_ifh", "intf_name", "if_qos", "class_info", "tmp"};

std::string detail_path(uint32_t ifh, uint32_t bundle, uint32_t pwhe, uint32_t dir, const char *np)
{
    char path[200];
    std::snprintf(path, sizeof path,
                  "interface/0x%x/bundle_parent/0x%x/pwhe_ifh/0x%x/direction/%u/host_link/0/np/%s",
                  ifh, bundle, pwhe, dir, np);
    return path;
}

// The views that program an aggregate interface, whose own record holds no classes: an
// NP-virtual interface's record on each network processor, or a bundle's or PWHE interface's
// record on each member. Each labelled "on NP n" or "via MEMBER".
std::vector<std::pair<std::string, detail_view>> aggregate_views(korvctl_card &card, uint32_t ifh,
                                                                 uint32_t dir,
                                                                 const std::string &dir_text,
                                                                 const korvctl_request_fn &request)
{
    std::vector<std::pair<std::string, detail_view>> out;
    json items;
    if (card.is_virtual(ifh)) {
        if (!read_path(request, card.label(ifh) + " " + dir_text + " on its network processors",
                       "datalist", detail_path(ifh, 0, 0, dir, "allnp"), &items, DETAIL_ITEMS))
            return out;
        for (detail_view &v : detail_views(items))
            out.push_back({"on NP " + std::to_string(be32(v.rec, offsetof(if_qos, chip))), v});
        return out;
    }
    bool pwhe = card.is_pwhe(ifh);
    if (!pwhe && !card.is_bundle_or_sub(ifh))
        return out;
    for (uint32_t member : korvctl_members(request, ifh, pwhe, dir)) {
        if (!read_path(request, card.label(ifh) + " via " + card.label(member) + " " + dir_text,
                       "datalist", detail_path(member, pwhe ? 0 : ifh, pwhe ? ifh : 0, dir, "none"),
                       &items, DETAIL_ITEMS))
            continue;
        for (detail_view &v : detail_views(items))
            out.push_back({"via " + card.label(member), v});
    }
    return out;
}

// What the agent says of one record's consistency: its reasons in words and the bandwidth in
// force. Empty reasons and the configured bandwidth when the agent does not answer.
struct record_state {
    bool found = false;
    std::string policy;
    std::vector<std::string> reasons;
    uint32_t bw_kbps = 0, programmed_kbps = 0, in_force_kbps = 0;
};

record_state state_of(const korvctl_request_fn &request, uint32_t ifh, uint32_t dir,
                      uint32_t bw_kbps, uint32_t ul_ifh = 0)
{
    record_state s;
    s.bw_kbps = s.in_force_kbps = bw_kbps;
    json ans = request({{"cmd", "inconsistency"}, {"ifh", ifh}, {"dir", dir}, {"ul_ifh", ul_ifh}});
    if (ans.value("ok", false) != true || !ans.contains("interfaces") || ans["interfaces"].empty())
        return s;
    const json &r = ans["interfaces"][0];
    s.found = true;
    s.policy = r.value("policy", "");
    for (const json &why : r["reasons"])
        s.reasons.push_back(why.get<std::string>());
    s.bw_kbps = r.value("bandwidth_kbps", bw_kbps);
    s.programmed_kbps = r.value("programmed_kbps", 0u);
    s.in_force_kbps = r.value("in_force_kbps", bw_kbps);
    return s;
}

// The bandwidth line of a record and its reasons, one a line.
void state_lines(const record_state &st, uint32_t bw, uint32_t programmed, uint32_t flags,
                 std::vector<std::string> *text)
{
    // A policy that shapes its port above the port's speed runs at the port's speed.
    std::string bandwidth = "bandwidth " + kbps_text(st.in_force_kbps);
    if (st.in_force_kbps != bw)
        bandwidth += " (the port speed; the port shaper is " + kbps_text(bw) + ")";
    std::string inconsistency;
    if (!st.reasons.empty())
        inconsistency = ", inconsistent:";
    else if (flags)
        inconsistency = ", inconsistency bits " + korvctl_hex(flags);
    else
        inconsistency = ", inconsistency none";
    text->push_back("  " + bandwidth + ", programmed " + kbps_text(programmed) + inconsistency);
    for (const std::string &why : st.reasons)
        text->push_back("    " + why);
}

std::string interface_title(korvctl_card &card, uint32_t ifh)
{
    std::string name = card.name_of(ifh);
    return "interface " + (name.empty() ? korvctl_hex(ifh) : name + " (" + korvctl_hex(ifh) + ")");
}

// A record whose classes the agent refuses to show (its policy no longer resolves against what
// it runs on): what the agent says of the record, and the refusal. False when it has none.
bool refused_view(korvctl_card &card, uint32_t ifh, const std::string &dir_text, uint32_t rc,
                  const korvctl_request_fn &request, std::vector<std::string> *text, json *out)
{
    record_state st = state_of(request, ifh, dir_text == "output", 0);
    if (!st.found)
        return false;
    text->push_back(interface_title(card, ifh) + " " + dir_text + ": policy " + st.policy);
    state_lines(st, st.bw_kbps, st.programmed_kbps, 0, text);
    std::string why = rc ? qos_rc_describe(rc) : std::string("no answer");
    text->push_back("  classes not shown: the agent refused them: " + why);
    *out = {{"interface", korvctl_hex(ifh)},
            {"name", card.name_of(ifh)},
            {"direction", dir_text},
            {"policy", st.policy},
            {"bandwidth_kbps", st.bw_kbps},
            {"bandwidth_in_force_kbps", st.in_force_kbps},
            {"programmed_kbps", st.programmed_kbps},
            {"inconsistency", st.reasons},
            {"classes_refused", why}};
    return true;
}

// The classification half `v` of a pair whose queuing half holds `queuing`: its title, its
// record's bandwidth and inconsistency bits, and its classes with their counters, as text lines
// and as JSON.
json pair_half_view(korvctl_card &card, uint32_t ifh, const std::string &dir_text,
                    const detail_view &v, const std::string &queuing,
                    const korvctl_request_fn &request, std::vector<std::string> *text)
{
    std::string policy = text_at(v.rec, offsetof(if_qos, policy_name), QOS_POLICY_NAME_SIZE);
    uint32_t bw = be32(v.rec, offsetof(if_qos, intf_kbps_configured));
    uint32_t programmed = be32(v.rec, offsetof(if_qos, intf_kbps_programed));
    uint32_t flags = be32(v.rec, offsetof(if_qos, show_err_flag));
    json counters = class_counters(request, ifh, dir_text == "output", policy);
    text->push_back(interface_title(card, ifh) + " " + dir_text + ": policy " + policy +
                    " (classification, paired with " + queuing + "), " +
                    plural(v.infos.size(), "class", "classes"));
    record_state st;
    st.bw_kbps = st.in_force_kbps = bw;
    state_lines(st, bw, programmed, flags, text);
    json tree = json::array();
    json half = {{"policy", policy},
                 {"classes", v.infos.size()},
                 {"num_classes", be16(v.rec, offsetof(if_qos, num_classes))},
                 {"bandwidth_kbps", bw},
                 {"programmed_kbps", programmed},
                 {"inconsistency_bits", flags}};
    append_classes(v.infos, v.tmps, &counters, "", text, &tree, bw, &half);
    half["class_tree"] = tree;
    return half;
}

// One direction of show interface: the text lines and the JSON of the view, or false when the
// interface has no policy in that direction.
bool interface_view(korvctl_card &card, uint32_t ifh, const std::string &dir_text,
                    const korvctl_request_fn &request, std::vector<std::string> *text, json *out,
                    int *rc)
{
    uint32_t dir = dir_text == "output";
    std::string path = detail_path(ifh, 0, 0, dir, "none");
    json ans = request(edm_request("datalist", path, DETAIL_ITEMS));
    if (ans.value("ok", false) != true) {
        *rc = 1;
        if (refused_view(card, ifh, dir_text, rc_of(ans), request, text, out))
            return true;
        print_refusal(card.label(ifh) + " " + dir_text, ans);
        return false;
    }
    std::vector<detail_view> views = detail_views(ans["items"]);
    if (views.empty())
        return false;
    const detail_view &v = views[0];
    const std::vector<uint8_t> &b = v.rec;
    std::string policy = text_at(b, offsetof(if_qos, policy_name), QOS_POLICY_NAME_SIZE);
    uint32_t bw = be32(b, offsetof(if_qos, intf_kbps_configured));
    uint32_t programmed = be32(b, offsetof(if_qos, intf_kbps_programed));
    uint32_t flags = be32(b, offsetof(if_qos, show_err_flag));
    size_t classes = v.infos.size();
    json counters = class_counters(request, ifh, dir, policy);
    record_state st = state_of(request, ifh, dir, bw);
    // A classification-plus-queuing pair has a record per half, the queuing half's first; each
    // half's counters are read by its policy name.
    const detail_view *half = nullptr;
    std::string half_policy;
    if (views.size() == 2 && be32(b, offsetof(if_qos, policy_type)) == 1) {
        half = &views[1];
        half_policy = text_at(half->rec, offsetof(if_qos, policy_name), QOS_POLICY_NAME_SIZE);
    }

    std::string name = card.name_of(ifh);
    if (policy.empty() && (be16(b, offsetof(if_qos, flags)) & IF_QOS_FLAG_DUMMY_PARENT)) {
        // Made by the agent to hold subscriber lines whose parent carries no policy: it
        // programs nothing; the lines are shown by their own names.
        text->push_back(interface_title(card, ifh) + " " + dir_text +
                        ": no policy of its own: a placeholder parent holding its subscriber "
                        "lines (each shown by its own name)");
        *out = {{"interface", korvctl_hex(ifh)},
                {"name", name},
                {"direction", dir_text},
                {"policy", nullptr},
                {"placeholder_parent", true}};
        return true;
    }
    json tree = json::array();
    text->push_back(interface_title(card, ifh) + " " + dir_text + ": policy " + policy +
                    (half ? " (queuing, paired with " + half_policy + ")" : "") + ", " +
                    plural(classes, "class", "classes"));
    size_t header_at = text->size();
    state_lines(st, bw, programmed, flags, text);
    // An ANCP rate the attachment gives takes the place of a single top-level shaper it is not
    // below: said here, the class showing the shape it was configured with.
    uint32_t ancp = be32(b, offsetof(if_qos, ancp_bw_programed));
    size_t ancp_at = text->size();
    json whole = json::object();
    append_classes(v.infos, v.tmps, &counters, "", text, &tree, st.in_force_kbps, &whole);
    if (ancp) {
        std::string said = "  the attachment's ANCP rate " + kbps_text(ancp);
        const json *top = nullptr;
        for (const json &c : tree)
            if (c.value("level", 0u) == 1)
                top = top ? nullptr : &c;
        if (top && top->value("shape_kbps", 0u) == ancp && !(*top)["shape_configured"].is_null())
            said += " replaces the shape of class " + top->value("class", "") + " (configured " +
                    (*top)["shape_configured"].get<std::string>() + ")";
        else
            said += " leaves the top-level shape as configured (it is below it, or the top level "
                    "has more than one class)";
        text->insert(text->begin() + long(ancp_at), said);
        whole["ancp_kbps"] = ancp;
    }
    if (half && !half->infos.empty())
        whole["pair"] = pair_half_view(card, ifh, dir_text, *half, policy, request, text);
    json jviews = json::array();
    if (classes == 0) {
        std::vector<std::pair<std::string, detail_view>> aggregate =
            aggregate_views(card, ifh, dir, dir_text, request);
        // The records below program the interface, each resolved against its own reference
        // rate (a member's port, 100 Gbps for an NP-virtual interface); the interface's own
        // record programs nothing, and its rate (the card's default for a bundle) is no rate of
        // the interface.
        if (!aggregate.empty()) {
            std::string &line = (*text)[header_at];
            line = "  programmed by the records below" + line.substr(line.find(", inconsisten"));
        }
        for (auto &[label, av] : aggregate) {
            json vtree = json::array();
            uint32_t reference = be32(av.rec, offsetof(if_qos, intf_kbps_configured));
            text->push_back("  " + label + ": policy " +
                            text_at(av.rec, offsetof(if_qos, policy_name), QOS_POLICY_NAME_SIZE) +
                            ", " + plural(av.infos.size(), "class", "classes") +
                            ", resolved against " + kbps_text(reference));
            json vwhole = {
                {"view", label}, {"classes", av.infos.size()}, {"reference_kbps", reference}};
            append_classes(av.infos, av.tmps, nullptr, "    ", text, &vtree, reference, &vwhole);
            vwhole["class_tree"] = vtree;
            jviews.push_back(vwhole);
        }
    }
    *out = {{"interface", korvctl_hex(ifh)},
            {"name", name},
            {"direction", dir_text},
            {"policy", policy},
            {"classes", classes},
            {"num_classes", be16(b, offsetof(if_qos, num_classes))},
            {"bandwidth_kbps", bw},
            {"bandwidth_in_force_kbps", st.in_force_kbps},
            {"programmed_kbps", programmed},
            {"inconsistency_bits", flags},
            {"inconsistency", st.reasons},
            {"class_tree", tree},
            {"views", jviews}};
    out->update(whole);
    return true;
}

// The agent's last refusal of an attachment on (ifh, direction), as its system log wrote it;
// empty when the last attach there succeeded or none was refused.
std::string last_refusal(const korvctl_request_fn &request, uint32_t ifh, const std::string &dir)
{
    json ans = request({{"cmd", "last_refusal"}, {"ifh", ifh}, {"dir", dir == "output" ? 1 : 0}});
    if (ans.value("ok", false) != true || !ans.contains("refusal") || !ans["refusal"].is_object())
        return "";
    return ans["refusal"].value("text", "");
}

// show interface NAME [input|output]: without a direction both, each with its policy or saying
// it has none, and the last refusal of an attachment there. An interface the card does not name,
// or one without a policy in the direction asked (in either, without one), is an error.
int show_interface(const std::string &name_text, const std::vector<std::string> &dirs, bool one_dir,
                   bool json_out, const korvctl_request_fn &request, korvctl_card &card)
{
    uint32_t ifh = card.handle_of(name_text);
    if (ifh == 0) {
        return card.say_not_found(name_text);
    }
    std::string label = card.name_of(ifh).empty() ? korvctl_hex(ifh) : card.name_of(ifh);
    std::vector<std::string> text;
    json shown = json::array();
    int refused = 0;
    std::string refusals; // of the directions without a policy
    for (const std::string &d : dirs) {
        json view;
        int rc = 0;
        const std::string last = last_refusal(request, ifh, d);
        if (interface_view(card, ifh, d, request, &text, &view, &rc)) {
            view["last_refusal"] = last.empty() ? json(nullptr) : json(last);
            if (!last.empty())
                text.push_back("  last refusal: " + last);
            shown.push_back(view);
            refused |= rc;
            continue;
        }
        if (rc)
            return rc;
        if (!last.empty())
            refusals += "korvctl: " + d + ": the last attach was refused: " + last + "\n";
        if (one_dir) {
            std::fprintf(stderr, "korvctl: no %s policy on interface %s\n%s", d.c_str(),
                         label.c_str(), refusals.c_str());
            return 1;
        }
        text.push_back(interface_title(card, ifh) + " " + d + ": no policy");
        if (!last.empty())
            text.push_back("  last refusal: " + last);
    }
    if (shown.empty()) {
        std::fprintf(stderr, "korvctl: no policy on interface %s in either direction\n%s",
                     label.c_str(), refusals.c_str());
        return 1;
    }
    if (json_out)
        std::printf("%s\n", (one_dir ? shown[0] : shown).dump(2).c_str());
    else
        for (const std::string &l : text)
            std::printf("%s\n", l.c_str());
    return refused;
}

// The interfaces of one summary answer: one row per view ("intf_name" begins it), with the
// record's handle, policy, its classes and the counters the queue or police summary adds.
struct summary_row {
    std::string name; // the agent's name of the interface (of the member for a member view)
    uint32_t ifh = 0;
    uint32_t ul_ifh = 0; // the member of a bundle, PWHE or satellite record, else 0
    int32_t np = -1;     // the network processor of a per-NP record, else -1
    std::string policy;
    uint32_t classes = 0;
    uint32_t bw_kbps = 0;
    // Queue summary: transmitted and dropped packets, summed over the leaf classes (a parent
    // class counts what its children count); police summary: conformed, exceeded and violated
    // packets, summed over the classes that police (a class without a policer reports its match
    // counter in the conform place, which is no policer's figure).
    uint64_t counts[3] = {0, 0, 0};
    std::vector<uint8_t> depths; // of the classes, in class order
    std::vector<bool> polices;   // of the classes, in class order
    size_t counted = 0;          // classes whose counters were read
    uint32_t record_ul = 0;      // the record's own underlying key (a member, or NP + 1)
    uint32_t num_classes = 0;    // the classes the record holds
    uint32_t programmed_kbps = 0;
    uint32_t err_flags = 0;   // the record's inconsistency bits
    bool placeholder = false; // a placeholder parent of subscriber lines, without a policy
    // The agent's items of a view that failed part-way stay in the page: a row whose classes or
    // counters are not all there has no sums to show.
    bool counters_read() const { return counted == classes && (classes > 0 || num_classes == 0); }
};

uint64_t be64(const std::vector<uint8_t> &b, size_t off)
{
    return (uint64_t)be32(b, off) << 32 | be32(b, off + 4);
}

void summary_rows(const json &items, std::vector<summary_row> *rows)
{
    for (const json &it : items) {
        const std::string &item = it["name"].get_ref<const std::string &>();
        if (item == "intf_name") {
            rows->push_back({});
            rows->back().name = text_at(from_hex(it["hex"]), 0, 64);
            continue;
        }
        if (rows->empty())
            continue;
        summary_row &r = rows->back();
        if (item == "if_qos") {
            std::vector<uint8_t> b = from_hex(it["hex"]);
            r.ifh = be32(b, offsetof(if_qos, ifh));
            r.ul_ifh = be32(b, offsetof(if_qos, ul_ifh));
            r.record_ul = r.ul_ifh;
            if (be32(b, offsetof(if_qos, is_all_np_virtual_interface)) && r.ul_ifh) {
                r.np = (int32_t)be32(b, offsetof(if_qos, chip));
                r.ul_ifh = 0;
            }
            r.policy = text_at(b, offsetof(if_qos, policy_name), QOS_POLICY_NAME_SIZE);
            r.bw_kbps = be32(b, offsetof(if_qos, intf_kbps_configured));
            r.programmed_kbps = be32(b, offsetof(if_qos, intf_kbps_programed));
            r.num_classes = be16(b, offsetof(if_qos, num_classes));
            r.err_flags = be32(b, offsetof(if_qos, show_err_flag));
            r.placeholder =
                r.policy.empty() && (be16(b, offsetof(if_qos, flags)) & IF_QOS_FLAG_DUMMY_PARENT);
        } else if (item == "class_info") {
            std::vector<uint8_t> b = from_hex(it["hex"]);
            r.classes++;
            r.depths.push_back(
                offsetof(class_info, depth) < b.size() ? b[offsetof(class_info, depth)] : 0);
            // A policer's statistics mode (two or three colours), four counters, or two.
            r.polices.push_back((be16(b, offsetof(class_info, police_flags)) & 0x11c) != 0);
        } else if (item == "queue_stats") {
            size_t i = r.counted++;
            bool leaf = i + 1 >= r.depths.size() || r.depths[i + 1] <= r.depths[i];
            if (!leaf)
                continue;
            std::vector<uint8_t> b = from_hex(it["hex"]);
            r.counts[0] += be64(b, 8);
            r.counts[1] += be64(b, 16);
        } else if (item == "police_stats") {
            size_t i = r.counted++;
            if (i >= r.polices.size() || !r.polices[i])
                continue;
            std::vector<uint8_t> b = from_hex(it["hex"]);
            for (size_t k = 0; k < 3; k++)
                r.counts[k] += be64(b, 8 * k);
        }
    }
}

// What a summary asks for: every interface (`scope` empty), or the one interface, the members
// of a bundle or PWHE interface, or an NP-virtual interface on every network processor.
struct summary_scope {
    uint32_t ifh = 0, bundle = 0, pwhe = 0;
    bool all_np = false;
    bool every() const { return !ifh && !bundle && !pwhe; }
};

// `after` is the last row of the page before (null for the first page): a later page resumes
// after its record, named by its own keys (a member or per-NP record by its parent and its
// underlying key).
std::string summary_path(const std::string &kind, uint32_t dir, const std::string &policy,
                         const summary_scope &sc, const summary_row *after)
{
    char path[320];
    uint32_t ifh = sc.ifh, parent = sc.bundle;
    if (sc.every() && after) {
        ifh = after->record_ul ? after->record_ul : after->ifh;
        parent = after->record_ul ? after->ifh : 0;
    }
    std::snprintf(path, sizeof path,
                  "summary/%s/interface/0x%x/bundle_parent/0x%x/pwhe_ifh/0x%x/direction/%u/"
                  "display_type/%u/%s%shost_link/0/np/%s",
                  kind.c_str(), ifh, parent, sc.pwhe, dir, sc.every() ? 1 : 0,
                  policy.empty() ? "" : "policy/", policy.empty() ? "" : (policy + "/").c_str(),
                  sc.all_np ? "allnp" : "none");
    return path;
}

// The label of a row: the interface, "via" its member, or "on NP n".
std::string row_label(korvctl_card &card, const summary_row &r)
{
    std::string label = card.label(r.ifh);
    if (r.ul_ifh)
        label += " via " + (r.name.empty() ? card.label(r.ul_ifh) : r.name);
    if (r.np >= 0)
        label += " on NP " + std::to_string(r.np);
    return label;
}

// Prints the rows of a summary as they arrive, page by page: a table for a person, or a JSON
// array whose elements are written one at a time. `kind`: "queue", "police" or "policy" (the
// policy summary carries no class items).
class row_printer
{
  public:
    row_printer(korvctl_card &card, std::string kind, bool json_out, std::string empty,
                const korvctl_request_fn &request)
        : card_(card), kind_(std::move(kind)), json_(json_out), empty_(std::move(empty)),
          request_(request)
    {
    }
    void add(const std::string &dir, const summary_row &r)
    {
        if (json_)
            add_json(dir, r);
        else
            add_text(dir, r);
        rows_++;
    }
    // A line printed above the table (text only), once the first row comes.
    void set_preface(std::string text) { preface_ = std::move(text); }
    // The rows of a page are out: a reader of the pipe sees them now.
    void page_done() { std::fflush(stdout); }
    void end()
    {
        if (json_)
            std::printf(rows_ ? "\n]\n" : "[]\n");
        else if (rows_ == 0)
            std::printf("%s\n", empty_.c_str());
        std::fflush(stdout);
    }
    size_t rows() const { return rows_; }

  private:
    // What the agent says of an inconsistent record of the queue or police summary: the
    // bandwidth in force and its reasons (the classes and counters shown are those the line card
    // was programmed with and counts on).
    record_state state(const std::string &dir, const summary_row &r) const
    {
        if (kind_ == "policy" || r.err_flags == 0)
            return {};
        return state_of(request_, r.ifh, dir == "output", r.bw_kbps, r.record_ul);
    }
    void add_json(const std::string &dir, const summary_row &r)
    {
        bool with_classes = kind_ != "policy";
        json row = {{"interface", korvctl_hex(r.ifh)},
                    {"name", card_.name_of(r.ifh)},
                    {"member", r.ul_ifh ? json(r.name.empty() ? card_.label(r.ul_ifh) : r.name)
                                        : json(nullptr)},
                    {"np", r.np >= 0 ? json(r.np) : json(nullptr)},
                    {"direction", dir},
                    {"policy", r.placeholder ? json(nullptr) : json(r.policy)},
                    {"placeholder_parent", r.placeholder},
                    {"classes", with_classes ? json(r.classes) : json(nullptr)},
                    {"bandwidth_kbps", r.bw_kbps}};
        if (with_classes) {
            row["programmed_kbps"] = r.programmed_kbps;
            row["inconsistency"] = state(dir, r).reasons;
        }
        if (kind_ == "queue")
            row["counters"] = {{"transmit_packets", r.counts[0]},
                               {"queue_drop_packets", r.counts[1]}};
        if (kind_ == "police")
            row["counters"] = {{"conform_packets", r.counts[0]},
                               {"exceed_packets", r.counts[1]},
                               {"violate_packets", r.counts[2]}};
        if (with_classes && !r.counters_read())
            row["counters"] = nullptr;
        // The element as the whole array's dump(2) would indent it.
        std::string text = row.dump(2), indented = "  ";
        for (char c : text) {
            indented += c;
            if (c == '\n')
                indented += "  ";
        }
        std::printf("%s%s", rows_ ? ",\n" : "[\n", indented.c_str());
    }
    void add_text(const std::string &dir, const summary_row &r)
    {
        if (rows_ == 0) {
            if (!preface_.empty())
                std::printf("%s\n", preface_.c_str());
            std::printf("%-48s %-9s %-24s %8s %12s", "interface", "direction", "policy", "classes",
                        "bandwidth");
            if (kind_ == "queue")
                std::printf(" %14s %14s", "sent", "queue drops");
            if (kind_ == "police")
                std::printf(" %14s %14s %14s", "conformed", "exceeded", "violated");
            std::printf("\n");
        }
        bool with_classes = kind_ != "policy";
        bool read = r.counters_read();
        auto count = [read](uint64_t v) { return read ? grouped(v) : std::string("-"); };
        std::printf("%-48s %-9s %-24s %8s %12s", row_label(card_, r).c_str(), dir.c_str(),
                    r.placeholder ? "(placeholder parent)" : r.policy.c_str(),
                    with_classes ? grouped(r.classes).c_str() : "-", kbps_text(r.bw_kbps).c_str());
        if (kind_ == "queue")
            std::printf(" %14s %14s", count(r.counts[0]).c_str(), count(r.counts[1]).c_str());
        if (kind_ == "police")
            std::printf(" %14s %14s %14s", count(r.counts[0]).c_str(), count(r.counts[1]).c_str(),
                        count(r.counts[2]).c_str());
        std::printf("\n");
        if (!with_classes)
            return;
        std::vector<std::string> notes;
        if (!read)
            notes.push_back("  counters not read: the agent could not read every class of the "
                            "record (its error log says why)");
        if (r.err_flags)
            state_lines(state(dir, r), r.bw_kbps, r.programmed_kbps, r.err_flags, &notes);
        for (const std::string &l : notes)
            std::printf("%s\n", l.c_str());
    }

    korvctl_card &card_;
    std::string kind_;
    bool json_;
    std::string empty_;
    const korvctl_request_fn &request_;
    std::string preface_;
    size_t rows_ = 0;
};

// The items a summary row is made of; the agent's scratch records and configuration stay home.
std::vector<std::string> summary_items(const std::string &kind)
{
    std::vector<std::string> names = {"intf_name", "if_qos"};
    if (kind != "policy")
        names.push_back("class_info");
    if (kind == "queue")
        names.push_back("queue_stats");
    if (kind == "police")
        names.push_back("police_stats");
    return names;
}

// Items of the policy summary per answer: it comes in one piece from the agent, as large as the
// card, and is fetched in windows of whole rows (two items each).
constexpr uint64_t POLICY_WINDOW_ITEMS = 4096;

// The rows of one direction, printed page by page as they arrive. False when the agent refused.
bool read_summary(const korvctl_request_fn &request, const std::string &kind, uint32_t dir,
                  const std::string &dir_text, const std::string &policy, const summary_scope &sc,
                  row_printer *out)
{
    std::vector<std::string> names = summary_items(kind);
    summary_row last;
    bool resume = false;
    uint64_t from = 0;
    // Bounded: a page holds at least one interface, and a card has far fewer than this.
    for (int page = 0; page < 1000000; page++) {
        std::string path = summary_path(kind, dir, policy, sc, resume ? &last : nullptr);
        bool windowed = kind == "policy";
        json ans =
            request(edm_request("datalist", path, names, from, windowed ? POLICY_WINDOW_ITEMS : 0));
        if (ans.value("ok", false) != true) {
            print_refusal("the " + kind + " summary, " + dir_text, ans);
            return false;
        }
        std::vector<summary_row> rows;
        summary_rows(ans["items"], &rows);
        for (const summary_row &r : rows)
            out->add(dir_text, r);
        out->page_done();
        if (windowed) {
            from += ans["items"].size();
            if (ans["items"].empty() || from >= ans.value("total", uint64_t(0)))
                return true;
            continue;
        }
        if (ans.value("more", false) != true)
            return true;
        if (rows.empty()) {
            // Nothing to resume after: the listing cannot go on.
            std::fprintf(stderr,
                         "korvctl: show %s: the agent answered a page without an "
                         "interface and more to come\n",
                         path.c_str());
            return false;
        }
        last = rows.back();
        resume = true;
    }
    return true;
}

// The scope of NAME by what the card says of the interface: a bundle's or PWHE interface's
// members, an NP-virtual interface's processors, or the interface alone.
bool scope_of(korvctl_card &card, const std::string &name_text, summary_scope *sc)
{
    uint32_t ifh = card.handle_of(name_text);
    if (!ifh)
        return false;
    if (card.is_pwhe(ifh))
        sc->pwhe = ifh;
    else if (card.is_bundle_or_sub(ifh))
        sc->bundle = ifh;
    else if (card.is_virtual(ifh))
        sc->ifh = ifh, sc->all_np = true;
    else
        sc->ifh = ifh;
    return true;
}

// Whether the policy client knows the policy map; true when the program cannot say.
bool policy_configured(const korvctl_request_fn &request, const std::string &policy)
{
    json ans = request({{"cmd", "policy_map_show"}, {"name", policy}});
    if (ans.value("ok", false) == true)
        return true;
    std::string error = ans.value("error", "");
    return error.find("unknown command") != std::string::npos || error == "no answer";
}

// The policies whose interfaces hold `policy`: itself, then the policies that name it as their
// child, and theirs, each once (a child policy is attached through its parent, whose name the
// interface records carry).
std::vector<std::string> holders_of(const korvctl_request_fn &request, const std::string &policy)
{
    std::vector<std::string> out = {policy};
    json ans = request({{"cmd", "policy_map_show"}});
    if (ans.value("ok", false) != true || !ans.contains("items") || !ans["items"].is_object())
        return out;
    const json &items = ans["items"];
    for (size_t i = 0; i < out.size(); i++) {
        auto it = items.find(out[i]);
        if (it == items.end() || !it->contains("used_by") || !(*it)["used_by"].is_array())
            continue;
        for (const json &user : (*it)["used_by"])
            if (user.is_string() && std::find(out.begin(), out.end(), user) == out.end())
                out.push_back(user);
    }
    return out;
}

// show summary queue|police [input|output] [NAME], show summary policy NAME [input|output], and
// show policy NAME (both directions); a child policy by the interfaces of its parents.
int show_summary(const std::string &kind, const std::string &policy,
                 const std::vector<std::string> &dirs, const std::string &name_text, bool json_out,
                 const korvctl_request_fn &request, korvctl_card &card)
{
    summary_scope sc;
    if (!name_text.empty() && !scope_of(card, name_text, &sc)) {
        return card.say_not_found(name_text);
    }
    if (!policy.empty() && !policy_configured(request, policy)) {
        std::fprintf(stderr,
                     "korvctl: no policy map %s is configured (policy_map_show lists them)\n",
                     policy.c_str());
        return 1;
    }
    std::vector<std::string> holders = {policy};
    // An empty answer says of what it is empty: one direction, or one interface.
    std::string in_dir = dirs.size() == 1 ? dirs[0] + " " : "";
    std::string parents,
        empty = "no interface carries " + (in_dir.empty() ? "a " : "an " + in_dir) + "policy";
    if (!name_text.empty())
        empty = card.label(card.handle_of(name_text)) + " carries no " + in_dir + "policy";
    if (!policy.empty()) {
        holders = holders_of(request, policy);
        for (size_t i = 1; i < holders.size(); i++)
            parents += (i > 1 ? ", " : "") + holders[i];
        empty = "policy " + policy + " is attached nowhere" +
                (parents.empty() ? "" : ", nor is a policy that holds it (" + parents + ")");
    }
    row_printer out(card, kind, json_out, empty, request);
    if (!parents.empty())
        out.set_preface("policy " + policy + " is a child of " + parents +
                        ": it is attached where they are (their name in the policy column)");
    for (const std::string &d : dirs)
        for (const std::string &holder : holders)
            if (!read_summary(request, kind, d == "output", d, holder, sc, &out))
                return 1;
    out.end();
    return 0;
}

// The default queues of a PWHE pin-down member, as the network-processor driver holds them: one
// entry per node of the member's aggregate shaper (the shaper, then its queues); empty without a
// shaper.
json pwhe_default_queues(const korvctl_request_fn &request, korvctl_card &card, uint32_t pwhe,
                         uint32_t member, uint32_t dir)
{
    char path[128];
    std::snprintf(path, sizeof path, "pwhe/default-queues/pwhe_ifh/0x%x/member_ifh/0x%x/dir/%u",
                  pwhe, member, dir);
    json items, out = json::array();
    if (!read_path(request,
                   "the default queues of " + card.label(pwhe) + " on " + card.label(member),
                   "datalist", path, &items))
        return out;
    for (const json &it : items) {
        if (it["name"] == "kind")
            out.push_back(json::object());
        if (!out.empty())
            out.back()[it["name"].get<std::string>()] = be32(from_hex(it["hex"]), 0);
    }
    return out;
}

// "shaper 2 Gbps on queue 4,097; queues 4,098, 4,099, 4,100".
std::string default_queues_text(const json &queues)
{
    std::string shaper, rest;
    for (const json &q : queues) {
        std::string id = grouped(q.value("queue_id", 0u));
        if (q.value("kind", 0u) == TSR_HAL_TM_KIND_AGG_SHAPER)
            shaper = "shaper " + kbps_text(q.value("pir_kbps", 0u)) + " on queue " + id;
        else
            rest += (rest.empty() ? "" : ", ") + id;
    }
    return shaper + (rest.empty() ? "" : (shaper.empty() ? "queues " : "; queues ") + rest);
}

// show bundle NAME / show pwhe NAME: per direction, the members the agent programs; a PWHE
// member's default queues when it has an aggregate shaper.
int show_members(const std::string &what, const std::string &name_text, bool json_out,
                 const korvctl_request_fn &request, korvctl_card &card)
{
    uint32_t ifh = card.handle_of(name_text);
    if (!ifh) {
        return card.say_not_found(name_text);
    }
    bool bundle = what == "bundle";
    json out = {{"interface", card.label(ifh)}};
    std::vector<std::string> text;
    for (const char *dir : {"input", "output"}) {
        char path[128];
        std::snprintf(path, sizeof path, "%s/0x%x/%s/%s",
                      bundle ? "bundleinterface" : "pwheinterface", ifh, dir,
                      bundle ? "memberinterface" : "pininterface");
        json ans = request(edm_request("list", path));
        json members = json::array(), queues = json::array();
        std::string line;
        std::vector<std::string> queue_lines;
        if (ans.value("ok", false) == true) {
            for (const json &it : ans["items"]) {
                uint32_t m =
                    (uint32_t)std::strtoul(it["name"].get<std::string>().c_str(), nullptr, 0);
                members.push_back(card.label(m));
                line += (line.empty() ? "" : ", ") + card.label(m);
                if (bundle)
                    continue;
                json q = pwhe_default_queues(request, card, ifh, m, std::string(dir) == "output");
                if (q.empty())
                    continue;
                queues.push_back({{"member", card.label(m)}, {"queues", q}});
                queue_lines.push_back("  " + card.label(m) +
                                      " default queues: " + default_queues_text(q));
            }
        }
        out[dir] = members;
        if (!bundle)
            out[std::string(dir) + "_default_queues"] = queues;
        text.push_back(std::string(dir) + " members: " +
                       (ans.value("ok", false) == true ? (line.empty() ? "none" : line)
                                                       : "no " + std::string(dir) + " policy"));
        text.insert(text.end(), queue_lines.begin(), queue_lines.end());
    }
    if (json_out) {
        std::printf("%s\n", out.dump(2).c_str());
        return 0;
    }
    std::printf("%s %s\n", bundle ? "bundle" : "PWHE interface",
                out["interface"].get<std::string>().c_str());
    for (const std::string &l : text)
        std::printf("  %s\n", l.c_str());
    return 0;
}

// show spi NAME [input|output]: the shared instance's programming (the instance record, or one
// per member of an instance over bundle or PWHE members) and the interfaces that use it.
int show_spi(const std::string &instance, const std::vector<std::string> &dirs, bool json_out,
             const korvctl_request_fn &request, korvctl_card &card)
{
    json out = json::array();
    std::vector<std::string> text;
    for (const std::string &d : dirs) {
        if (d != "input" && d != "output")
            return 2;
        uint32_t dir = d == "output";
        json detail, users;
        std::string at = instance + "/direction/" + std::to_string(dir);
        std::string what = "shared instance " + instance + " " + d;
        if (!read_path(request, what, "datalist", "spi/" + at, &detail,
                       {"spi_over_bundle", "intf_name", "if_qos", "class_info"}) ||
            !read_path(request, "the users of " + what, "datalist", "summary/spi/" + at, &users,
                       {"intf_name", "if_qos"}))
            return 1;
        std::vector<summary_row> views, user_rows;
        summary_rows(detail, &views);
        summary_rows(users, &user_rows);
        if (views.empty())
            continue;
        bool over_members = false;
        for (const json &it : detail)
            if (it["name"] == "spi_over_bundle")
                over_members = from_hex(it["hex"]) != std::vector<uint8_t>(4, 0);
        json jviews = json::array(), jusers = json::array();
        text.push_back("shared instance " + instance + " " + d + ": policy " + views[0].policy +
                       ", " + grouped(views[0].classes) +
                       (views[0].classes == 1 ? " class" : " classes"));
        for (const summary_row &v : views) {
            std::string who = over_members
                                  ? "member " + (v.name.empty() ? card.label(v.ul_ifh) : v.name)
                                  : "instance";
            text.push_back("  " + who + ": bandwidth " + kbps_text(v.bw_kbps) + ", " +
                           grouped(v.classes) + (v.classes == 1 ? " class" : " classes"));
            jviews.push_back({{"member", over_members ? json(v.name) : json(nullptr)},
                              {"policy", v.policy},
                              {"classes", v.classes},
                              {"bandwidth_kbps", v.bw_kbps}});
        }
        std::string line;
        for (const summary_row &u : user_rows) {
            std::string n = u.name.empty() ? card.label(u.ifh) : u.name;
            jusers.push_back(n);
            line += (line.empty() ? "" : ", ") + n;
        }
        text.push_back("  used by: " + (line.empty() ? std::string("none") : line));
        out.push_back({{"instance", instance},
                       {"direction", d},
                       {"over_members", over_members},
                       {"views", jviews},
                       {"users", jusers}});
    }
    if (out.empty()) {
        std::fprintf(stderr, "korvctl: no shared instance %s\n", instance.c_str());
        return 1;
    }
    if (json_out) {
        std::printf("%s\n", out.dump(2).c_str());
        return 0;
    }
    for (const std::string &l : text)
        std::printf("%s\n", l.c_str());
    return 0;
}

// show flow-qos: the network processors' flow-aware entries and the flow-aware interfaces.
// show flow-qos: the network processors' flow-aware entries and the flow-aware interfaces.
int show_flow_qos(bool json_out, const korvctl_request_fn &request)
{
    json items;
    if (!read_path(request, "the flow QoS summary", "datalist", "flow-qos/summary", &items) ||
        items.empty())
        return 1;
    std::vector<uint8_t> b = from_hex(items[0]["hex"]);
    auto word = [&](size_t i) { return be32(b, 4 * i); };
    uint32_t nps = std::min<uint32_t>(word(30), 8);
    json out = {{"supported", word(0) != 0}, {"interfaces", word(25)},   {"input", word(26)},
                {"output", word(27)},        {"ubrl_classes", word(28)}, {"cac_classes", word(29)}};
    std::vector<std::pair<std::string, std::string>> lines = {
        {"flow QoS", word(0) ? "supported" : "not supported"},
        {"flow-aware interfaces", grouped(word(25)) + " (" + grouped(word(26)) + " input, " +
                                      grouped(word(27)) + " output)"},
        {"UBRL classes", grouped(word(28))},
        {"CAC classes", grouped(word(29))}};
    json jnps = json::array();
    for (uint32_t j = 0; j < nps; j++) {
        bool down = word(31 + j) != 0;
        jnps.push_back({{"np", j},
                        {"max_entries", word(1 + j)},
                        {"entries_in_use", word(9 + j)},
                        {"long_counters", word(17 + j)},
                        {"down", down}});
        lines.push_back(
            {"NP " + std::to_string(j),
             down ? std::string("down")
                  : grouped(word(9 + j)) + " of " + grouped(word(1 + j)) + " entries in use"});
    }
    out["nps"] = jnps;
    print(out, json_out, lines);
    return 0;
}

// show dual-policy: the classification policies paired with a queuing policy.
int show_dual_policy(bool json_out, const korvctl_request_fn &request)
{
    json items;
    if (!read_path(request, "the policy pairs", "datalist", "dual_policy_mapping", &items))
        return 1;
    json out = json::array();
    for (const json &it : items) {
        std::vector<uint8_t> b = from_hex(it["hex"]);
        out.push_back({{"classification", text_at(b, 0, 65)},
                       {"queuing", text_at(b, 68, 65)},
                       {"interfaces", be32(b, 136)}});
    }
    if (json_out) {
        std::printf("%s\n", out.dump(2).c_str());
        return 0;
    }
    if (out.empty())
        std::printf("no policy pairs\n");
    for (const json &p : out)
        std::printf("%s -> %s (%s interfaces)\n", p["classification"].get<std::string>().c_str(),
                    p["queuing"].get<std::string>().c_str(),
                    grouped(p["interfaces"].get<uint32_t>()).c_str());
    return 0;
}

// show statistics-maps: the statistics library's per-interface maps ("/oper/tallyra/allmaps":
// per map a 16-byte item, network byte order: u64 the record's qos_ifh, u32 its classes, u32
// its counter slots), each named by the interface record that carries the key.
int show_statistics_maps(bool json_out, const korvctl_request_fn &request, korvctl_card &card)
{
    json ans =
        request({{"cmd", "edm.read"}, {"op", "datalist"}, {"path", "/oper/tallyra/allmaps"}});
    if (ans.value("ok", false) != true) {
        print_refusal("the statistics maps", ans);
        return 1;
    }
    // The records' keys, from the queue summary's pages (their names and records alone).
    std::map<uint64_t, std::pair<std::string, std::string>> owner;
    for (uint32_t dir : {0u, 1u}) {
        summary_row last;
        bool resume = false;
        for (int page = 0; page < 1000000; page++) {
            json pg = request(edm_request(
                "datalist", summary_path("queue", dir, "", {}, resume ? &last : nullptr),
                {"intf_name", "if_qos"}));
            if (pg.value("ok", false) != true)
                break;
            std::vector<summary_row> rows;
            summary_rows(pg["items"], &rows);
            std::vector<uint64_t> keys;
            for (const json &it : pg["items"])
                if (it["name"] == "if_qos")
                    keys.push_back(be64(from_hex(it["hex"]), offsetof(if_qos, qos_ifh)));
            for (size_t i = 0; i < rows.size() && i < keys.size(); i++)
                owner[keys[i]] = {row_label(card, rows[i]), dir ? "output" : "input"};
            if (pg.value("more", false) != true || rows.empty())
                break;
            last = rows.back();
            resume = true;
        }
    }
    json out = json::array();
    for (const json &it : ans["items"]) {
        std::vector<uint8_t> b = from_hex(it["hex"]);
        uint64_t key = be64(b, 0);
        auto o = owner.find(key);
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%llx", (unsigned long long)key);
        out.push_back({{"qos_ifh", hex},
                       {"interface", o == owner.end() ? json() : json(o->second.first)},
                       {"direction", o == owner.end() ? json() : json(o->second.second)},
                       {"classes", be32(b, 8)},
                       {"counter_slots", be32(b, 12)}});
    }
    if (json_out) {
        std::printf("%s\n", out.dump(2).c_str());
        return 0;
    }
    if (out.empty()) {
        std::printf("no statistics maps\n");
        return 0;
    }
    std::printf("%-20s %-48s %-9s %8s %14s\n", "statistics map", "interface", "direction",
                "classes", "counter slots");
    for (const json &m : out)
        std::printf("%-20s %-48s %-9s %8s %14s\n", m["qos_ifh"].get<std::string>().c_str(),
                    m["interface"].is_null() ? "-" : m["interface"].get<std::string>().c_str(),
                    m["direction"].is_null() ? "-" : m["direction"].get<std::string>().c_str(),
                    grouped(m["classes"].get<uint32_t>()).c_str(),
                    grouped(m["counter_slots"].get<uint32_t>()).c_str());
    return 0;
}

} // namespace

bool korvctl_record_classes(const korvctl_request_fn &request, const std::string &what,
                            uint32_t ifh, uint32_t bundle, uint32_t pwhe, uint32_t dir,
                            std::vector<korvctl_class_name> *out)
{
    json items;
    if (!read_path(request, "the classes of " + what, "datalist",
                   detail_path(ifh, bundle, pwhe, dir, "none"), &items,
                   {"if_qos", "class_info", "tmp"}))
        return false;
    for (const detail_view &v : detail_views(items)) {
        std::string record_policy =
            text_at(v.rec, offsetof(if_qos, policy_name), QOS_POLICY_NAME_SIZE);
        for (size_t i = 0; i < v.infos.size() && i < v.tmps.size(); i++) {
            class_row r = decode_class(v.infos[i], v.tmps[i]);
            out->push_back({r.name, r.policy, record_policy, i});
        }
    }
    return true;
}

int korvctl_policy_of(const korvctl_request_fn &request, const std::string &what, uint32_t ifh,
                      uint32_t dir, std::string *policy)
{
    json ans = request(edm_request("datalist", detail_path(ifh, 0, 0, dir, "none"), {"if_qos"}));
    if (ans.value("ok", false) != true) {
        // A record whose policy no longer resolves is refused its view, and still carries it.
        record_state st = state_of(request, ifh, dir, 0);
        if (st.found) {
            *policy = st.policy;
            return 1;
        }
        print_refusal(what, ans);
        return -1;
    }
    std::vector<detail_view> views = detail_views(ans["items"]);
    if (views.empty())
        return 0;
    *policy = text_at(views[0].rec, offsetof(if_qos, policy_name), QOS_POLICY_NAME_SIZE);
    return 1;
}

std::vector<uint32_t> korvctl_members(const korvctl_request_fn &request, uint32_t ifh, bool pwhe,
                                      uint32_t dir)
{
    char path[128];
    std::snprintf(path, sizeof path, "%s/0x%x/%s/%s", pwhe ? "pwheinterface" : "bundleinterface",
                  ifh, dir ? "output" : "input", pwhe ? "pininterface" : "memberinterface");
    json ans = request(edm_request("list", path));
    std::vector<uint32_t> out;
    if (ans.value("ok", false) != true)
        return out;
    for (const json &m : ans["items"])
        out.push_back((uint32_t)std::strtoul(m["name"].get<std::string>().c_str(), nullptr, 0));
    return out;
}

int korvctl_show(const std::vector<std::string> &args, bool json_out,
                 const korvctl_request_fn &request, const std::string &runtime_dir)
{
    if (args.empty())
        return 2;
    // Read once, on the first name looked up: shows that name nothing never read it.
    korvctl_card card(runtime_dir);
    auto is_dir = [](const std::string &w) { return w == "input" || w == "output"; };
    const std::vector<std::string> both = {"input", "output"};
    if (args[0] == "ha" && args.size() == 1)
        return show_ha(json_out, request);
    if (args[0] == "capability" && args.size() == 1)
        return show_capability(json_out, request);
    if (args[0] == "inconsistency" && args.size() == 1)
        return show_inconsistency(json_out, request, card);
    if (args[0] == "interface" && args.size() == 2)
        return show_interface(args[1], both, false, json_out, request, card);
    if (args[0] == "interface" && args.size() == 3 && is_dir(args[2]))
        return show_interface(args[1], {args[2]}, true, json_out, request, card);
    if (args[0] == "summary" && args.size() >= 2 && (args[1] == "queue" || args[1] == "police") &&
        args.size() <= 4) {
        // [input|output] [NAME], in either order of presence: a direction word is a direction.
        std::vector<std::string> dirs = both;
        std::string name;
        for (size_t i = 2; i < args.size(); i++) {
            if (is_dir(args[i]))
                dirs = {args[i]};
            else if (name.empty())
                name = args[i];
            else
                return 2;
        }
        return show_summary(args[1], "", dirs, name, json_out, request, card);
    }
    if (args[0] == "summary" && args.size() >= 3 && args[1] == "policy" && args.size() <= 4) {
        if (args.size() == 4 && !is_dir(args[3]))
            return 2;
        return show_summary("policy", args[2],
                            args.size() == 4 ? std::vector<std::string>{args[3]} : both, "",
                            json_out, request, card);
    }
    if (args[0] == "policy" && args.size() == 2)
        return show_summary("policy", args[1], both, "", json_out, request, card);
    if (args[0] == "spi" && (args.size() == 2 || (args.size() == 3 && is_dir(args[2]))))
        return show_spi(args[1], args.size() == 3 ? std::vector<std::string>{args[2]} : both,
                        json_out, request, card);
    if (args[0] == "flow-qos" && args.size() == 1)
        return show_flow_qos(json_out, request);
    if (args[0] == "statistics-maps" && args.size() == 1)
        return show_statistics_maps(json_out, request, card);
    if (args[0] == "dual-policy" && args.size() == 1)
        return show_dual_policy(json_out, request);
    if ((args[0] == "bundle" || args[0] == "pwhe") && args.size() == 2)
        return show_members(args[0], args[1], json_out, request, card);
    return 2;
}
