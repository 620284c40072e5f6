// The line card, configuration and targets the checker's steps draw from, and a sequence's text.
#include "tests/differential/scenario.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/differential/faults.h"
#include "tests/differential/kinds.h"
#include "tests/support/kill_restart.h"

namespace diff
{

using json = plat::json;

namespace
{

// A file that cannot be opened and one that does not parse take the same path: parsing without
// exceptions yields a discarded value, which is reported on stderr and replaced by an empty
// object.
json read_demo(const char *name)
{
    std::ifstream in(std::string(KORV_SOURCE_DIR) + "/tools/demo/" + name);
    json doc = json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
        std::fprintf(stderr, "differential: cannot read tools/demo/%s\n", name);
        doc = json::object();
    }
    return doc;
}

// Handles occur both as text and as numbers. A number becomes lower-case hex without padding, so
// 4096 gives "0x1000"; text passes through unchanged. Callers compare handles as strings, so a
// text handle has to be spelled the same way to match.
std::string hex_of(const json &v)
{
    if (v.is_string())
        return v.get<std::string>();
    // The longest result is "0x", 16 digits and the terminator, 19 bytes in all.
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)v.get<uint64_t>());
    return b;
}

// An interface that is not on the card, or has no name there, is shown by its handle, so the
// result can go straight into a description.
std::string name_of(const json &card, const std::string &ifh)
{
    for (const json &i : card["interfaces"])
        if (i["ifh"] == ifh)
            return i.value("name", ifh);
    return ifh;
}

// Policies beyond the demo's and the pair's: those a first attach refuses (by programming and by
// the verifier), a shaper in percent, and a policer in packets per second.
void add_checker_policies(json &config)
{
    e2e::add_refused_policies(config);
    // Rates that follow the interface's bandwidth: a port speed, a bundle bandwidth or an ANCP
    // rate changes what it programs.
    config["policy_maps"]["percent-parent"] = {
        {"classes",
         {{{"class", "class-default"},
           {"actions", {"shape average 50 percent", "service-policy queuing-child"}}}}}};
    // An aggregate shaper for PW-Ether1 (one class, a shape only): in coexistence mode 2 it lives
    // beside queuing policies of PW-Ether1.10.
    config["policy_maps"]["pw-agg"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 400 mbps"}}}}}};
    config["sysdb"]["/cfg/gl/prm/qos-mode/node/all/pwhe/sub/egress"] = 2;
    config["policy_maps"]["police-pps"] = {
        {"classes",
         {{{"class", "voice"}, {"actions", {{{"police", {{"rate", "1000 pps"}}}}}}},
          {{"class", "class-default"}, {"actions", {"set dscp af11"}}}}}};
}

// The toggled definitions: the configuration's own, and the changed one.
void add_edits(scenario &s)
{
    // A const view of the policies: each name looked up here must already be in the configuration,
    // since a const lookup cannot add it. The json values below are copies, so building a changed
    // definition leaves the configuration at its starting state, and an edit carries both
    // versions.
    const json &pm = s.config["policy_maps"];
    auto policy = [&](const char *name, const char *what, json changed) {
        s.edits.push_back({"policy_map_set", "policy_maps", name, what, pm[name], changed});
    };
    // A single policy that becomes a classification half (it only sets traffic classes) and back.
    policy("mark-in", "mark-in becomes a traffic-class setter", pm["pair-mark"]);
    json mark = pm["pair-mark"];
    mark["classes"].push_back({{"class", "business"}, {"actions", {"set traffic-class 2"}}});
    policy("pair-mark", "pair-mark gains a class", mark);
    json queue = pm["pair-queue"];
    // In percent, the queuing half then follows the interface's bandwidth (a speed, an ANCP rate).
    queue["classes"][0]["actions"][1] = "shape average 20 percent";
    policy("pair-queue", "pair-queue shapes its priority class at 20 percent", queue);
    json sub = pm["sub-parent"];
    sub["classes"][0]["actions"][0] = "shape average 150 mbps";
    policy("sub-parent", "sub-parent shapes at 150 Mbps", sub);
    json child = pm["queuing-child"];
    // The classes are rebuilt without "business" in their original order, rather than erased while
    // being iterated.
    json kept = json::array();
    for (const json &k : child["classes"])
        if (k["class"] != "business")
            kept.push_back(k);
    child["classes"] = kept;
    policy("queuing-child", "queuing-child loses its class business", child);
    json port = pm["port-parent"];
    port["classes"][0]["actions"][0] = "shape average 50 mbps";
    policy("port-parent", "port-parent shapes at 50 Mbps", port);
    json acl = s.config["access_lists"]["acl-video"];
    json acl_changed = acl;
    acl_changed["entries"] = {"permit udp any any range 5000 5200", "permit tcp any any eq 554"};
    s.edits.push_back({"access_list_set", "access_lists", "acl-video",
                       "acl-video matches more ports", acl, acl_changed});
    json voice = s.config["class_maps"]["voice"];
    json voice_changed = voice;
    voice_changed["match"] = {"dscp ef cs5"};
    s.edits.push_back({"class_map_set", "class_maps", "voice", "class voice matches dscp ef cs5",
                       voice, voice_changed});
}

// The main interface a slot's interface sits on (a line: its parent's).
std::string base_of(const json &card, const slot &sl)
{
    // The record's own parent, when it has one, takes precedence over the slot's handle as the
    // place to start climbing.
    std::string ifh = sl.ifh;
    if (sl.record["hdr"].contains("parent_ifhandle"))
        ifh = hex_of(sl.record["hdr"]["parent_ifhandle"]);
    // Climbs the card's parent links until an interface has none: 0x1210 moves to 0x1200, which
    // has no parent_ifh, and the next scan ends the loop. The scan restarts after each move
    // because a parent can stand before its child in the list. The links must not form a cycle, or
    // this would not end.
    for (bool moved = true; moved;) {
        moved = false;
        for (const json &i : card["interfaces"])
            if (i["ifh"] == ifh && i.contains("parent_ifh")) {
                ifh = i["parent_ifh"].get<std::string>();
                moved = true;
                break;
            }
    }
    return ifh;
}

// The ports and interfaces whose programming a slot's follows: its main interface's port, a
// bundle's every member that may join, a PWHE interface's pin-down members, a satellite's ICL.
std::vector<std::string> ports_of(const scenario &s, const slot &sl)
{
    // A set, because the same port can arrive twice: 0x1180 is both in `members` and in `joining`.
    // It also fixes the order of the result, sorted by handle text.
    std::set<std::string> out;
    const std::string base = base_of(s.card, sl);
    out.insert(base);
    for (const json &i : s.card["interfaces"]) {
        if (i["ifh"] != base)
            continue;
        if (i.contains("icl_ifh"))
            out.insert(i["icl_ifh"].get<std::string>());
        if (i.contains("pindown_members"))
            for (const json &m : i["pindown_members"])
                out.insert(m.get<std::string>());
        // A bundle reports the joining candidates beside the members, so that a slot on it is
        // still tied to a port that a member step brings in later.
        if (base == s.bundle) {
            for (const auto &m : s.members)
                out.insert(m.first);
            for (const auto &m : s.joining)
                out.insert(m.first);
        }
    }
    return {out.begin(), out.end()};
}

// One focus per main interface, in the order of its first slot; its port is the main
// interface's own speed target or, for a PWHE interface, its traffic member's.
void add_focuses(scenario &s)
{
    // Groups the slots by the name of their main interface. Slots marked grouped_only are left
    // out, which keeps every index stored in a focus within the range slot_of can reach.
    for (uint32_t i = 0; i < s.slots.size(); i++) {
        if (s.slots[i].grouped_only)
            continue;
        std::string base = base_of(s.card, s.slots[i]);
        auto f = s.focuses.begin();
        while (f != s.focuses.end() && f->name != name_of(s.card, base))
            ++f;
        if (f == s.focuses.end()) {
            s.focuses.push_back({name_of(s.card, base), {}, -1});
            // Fetched again after push_back, which may move the vector's storage and invalidate
            // `f`.
            f = s.focuses.end() - 1;
        }
        f->slots.push_back(i);
        // A target on the main interface itself replaces whatever was found before, while one
        // matched through the slot's member is taken just when the focus has none yet. For base
        // 0x6000 with member 0x1000 there is no target of its own, so it gets index 0, the entry
        // for 0x1000. A focus that matches nothing keeps -1.
        for (int t = 0; t < int(s.speed_targets.size()); t++)
            if (s.speed_targets[t].ifh == base ||
                (f->speed_target < 0 && s.speed_targets[t].ifh == s.slots[i].member))
                f->speed_target = t;
    }
}

// Builds one whole scenario in dependent steps: configuration, edits, slots, the lists of members
// and speeds, then what is derived from them. The order of the slots is part of the steps format,
// because a step names its slot by index; a slot put in the middle would change which slot
// existing steps files mean.
scenario make_scenario(bool roads)
{
    e2e::kill_scenario k = e2e::with_bundle_subscriber(e2e::with_subscriber(
        e2e::default_kill_scenario(read_demo("card.json"), read_demo("config.json"))));
    // The pair policies and the checker's own go in before add_edits, which copies its original
    // and changed definitions out of the finished configuration.
    e2e::add_pair_policies(k.config);
    scenario s;
    s.card = k.card;
    s.config = k.config;
    add_checker_policies(s.config);
    add_edits(s);

    // The slots: the kill scenario's attachments but the sub-interfaces beyond the first two of
    // its sixteen (they only repeat one kind).
    const std::vector<std::string> egress = {"pair",        "pair-queue", "pair-mark",
                                             "port-parent", "sub-parent", "marks-two-types",
                                             "four-levels", "police-pps", "pair"};
    const std::vector<std::string> ingress = {"mark-in", "pair-mark", "marks-two-types",
                                              "police-pps"};
    for (const json &a : k.all) {
        std::string ifh = a["ifh"];
        // Handles are hex text; base 16 accepts the 0x prefix. The test below drops 0x7020 up to
        // 0x7fff and keeps 0x8000 and above.
        uint64_t h = std::stoull(ifh, nullptr, 16);
        if (h >= 0x7020 && h < 0x8000)
            continue;
        slot sl;
        sl.ifh = ifh;
        sl.name = name_of(s.card, ifh);
        // 166 is egress and 165 ingress, as title() prints them; a record that does not say is
        // taken as ingress.
        sl.caps = a.value("caps", 165);
        sl.record = a;
        sl.on_bundle = a.contains("latest") && a["latest"].is_object();
        sl.line = a["hdr"].value("intf_type", 0) == 65;
        sl.ancp = sl.caps == 166 && a["hdr"].contains("parent_ifhandle");
        // Marks the slots that take traffic first in traffic_slots(). Those ruled out here are not
        // lost: the pass at the end gives them counts_more instead, unless they are grouped_only.
        sl.counts = !sl.on_bundle && !sl.line && a["hdr"].value("intf_type", 0) != 82 &&
                    !a.contains("repl_type");
        // Choice 0 has to be the policy the record itself names, because the card's description
        // promises that each slot starts with its first policy. The alternatives are appended
        // after it.
        sl.choices = {a["hdr"]["policy_name"].get<std::string>()};
        if (sl.line) {
            sl.choices.push_back("sub-parent");
            sl.choices.push_back("marks-two-types");
        } else {
            for (const std::string &c : sl.caps == 166 ? egress : ingress)
                sl.choices.push_back(c);
        }
        if (sl.caps == 166)
            sl.choices.push_back("percent-parent");
        if (sl.caps == 166 && a["hdr"].value("intf_type", 0) == 82)
            sl.choices.push_back("pw-agg");
        s.slots.push_back(sl);
    }
    // A port on the second network processor whose only sub-interface carries no policy: the
    // port's own attachments are those of a port with sub-interfaces on the card. It sits in
    // subslot 1: its NP interface number needs more than 16 bits.
    s.card["interfaces"].push_back({{"ifh", "0x1200"},
                                    {"name", "HundredGigE0/0/1/6"},
                                    {"im_type", "0x13"},
                                    {"np", 1},
                                    {"pm_type", 3},
                                    {"port", "0x010006"},
                                    {"bandwidth_kbps", 100000000},
                                    {"channel_id", 1},
                                    {"uidb_index_in", 160},
                                    {"uidb_index_out", 260}});
    // Its parent_ifh is what makes 0x1200 a port with sub-interfaces. No slot is created for it
    // here, so it stays without a policy.
    s.card["interfaces"].push_back({{"ifh", "0x1210"},
                                    {"name", "HundredGigE0/0/1/6.5"},
                                    {"im_type", 25},
                                    {"np", 1},
                                    {"pm_type", 4},
                                    {"parent_ifh", "0x1200"},
                                    {"port", "0x010006"},
                                    {"bandwidth_kbps", 100000000},
                                    {"uidb_index_in", 161},
                                    {"uidb_index_out", 261}});
    // Egress is added before ingress, which fixes their indexes. In both directions the record's
    // policy_name equals the first entry of `choices`, the same rule as for the slots above.
    for (int caps : {166, 165}) {
        slot sl;
        sl.ifh = "0x1200";
        sl.name = "HundredGigE0/0/1/6";
        sl.caps = caps;
        sl.record = {
            {"ifh", sl.ifh},
            {"caps", caps},
            {"hdr",
             {{"policy_name", caps == 166 ? "percent-parent" : "mark-in"}, {"intf_type", 19}}}};
        sl.counts = true;
        if (caps == 166)
            sl.choices = {"percent-parent", "pair",        "pair-queue",
                          "pair-mark",      "port-parent", "marks-two-types"};
        else
            sl.choices = {"mark-in", "pair-mark", "police-pps"};
        s.slots.push_back(sl);
    }
    // PW-Ether1.10 egress, without a policy at the start: beside PW-Ether1's aggregate shaper (or
    // its members' dummy shapers) its counters are kept per member, and a clear keeps its totals.
    for (const slot &pw : std::vector<slot>(s.slots)) {
        if (pw.ifh != "0x6010")
            continue;
        // Copying the existing slot keeps its handle, name and the rest of its record; the lines
        // below change what differs for egress. The policy named in the record is again choice 0,
        // though this slot does not start with it attached.
        slot sl = pw;
        sl.caps = 166;
        sl.record["caps"] = 166;
        sl.record["hdr"]["policy_name"] = "sub-parent";
        sl.choices = {"sub-parent", "police-pps"};
        sl.ancp = false;
        sl.counts = true;
        // Set by hand because the later pass fills in a member just for counts_more slots, and
        // this one has `counts`.
        sl.member = "0x1000";
        sl.starts_attached = false;
        s.slots.push_back(sl);
        break;
    }
    // 0x1180 is in both lists, so a member step can act on a port that is already listed as a
    // member; 0x11c0 is in `joining` alone. A member step's index selects from `joining`: 0 is
    // 0x1180, 1 is 0x11c0.
    s.members = {{"0x1080", 0}, {"0x10c0", 1}, {"0x1180", 2}};
    s.joining = {{"0x1180", 2}, {"0x11c0", 3}};
    s.bundle = k.bundle;
    // Entries 0 and 1 must stay first: start_speed reads them as the two speeds the card line
    // sets. Rates are in kbps, so 100000000 is 100 Gbps, and a step picks one by its position in
    // the list.
    s.speed_targets = {{"0x1000", {100000000, 40000000, 10000000, 400000}},
                       {"0x1040", {100000000, 40000000, 10000000, 400000}},
                       {"0x1080", {100000000, 10000000, 400000}},
                       {"0x2000", {300000000, 200000000, 20000000, 400000}},
                       {"0x1200", {100000000, 10000000, 400000}}};
    s.ancp_kbps = {300000, 600000, 700000};
    // The kinds go in before the pass below, so that slots they append get their base, ports and
    // counts_more like the others.
    add_kinds(s);
    if (roads)
        add_roads(s);
    // Needs the card, bundle, members and joining lists complete, since ports_of reads them all.
    // It also has to run before add_focuses, which uses the member filled in here to find a PWHE
    // interface's speed target.
    for (slot &sl : s.slots) {
        sl.base = base_of(s.card, sl);
        sl.ports = ports_of(s, sl);
        // A bundle's traffic goes through one of the members it has then (a traffic step draws
        // it); a PWHE interface's through a pin-down member.
        sl.counts_more = !sl.counts && !sl.grouped_only;
        if (sl.counts_more && sl.member.empty() && !sl.on_bundle && sl.base == "0x6000")
            sl.member = "0x1000";
    }
    add_focuses(s);
    return s;
}

// Indexed by the value of step_kind, so the order must follow the enum. These words are also the
// file format: to_text writes them and read_sequence looks them up, so renaming one makes existing
// steps files unreadable.
const char *const KIND_NAMES[] = {
    "attach", "detach", "edit",   "speed",     "member",  "ancp",   "restart",     "traffic",
    "clear",  "batch",  "policy", "clear_all", "storage", "damage", "replay-kill", "servers"};
// Catches a kind added without a name, but compares the counts alone: two names swapped would
// still compile.
static_assert(sizeof KIND_NAMES / sizeof KIND_NAMES[0] == size_t(step_kind::count));

// Uses the largest unit that divides the rate exactly, so nothing is rounded: 40000000 is "40
// Gbps", 400000 is "400 Mbps" and 1500 stays "1500 kbps". The larger unit is tested first, because
// a multiple of 1000000 is a multiple of 1000 too.
std::string kbps_text(uint64_t kbps)
{
    char b[48];
    if (kbps % 1000000 == 0)
        std::snprintf(b, sizeof b, "%llu Gbps", (unsigned long long)(kbps / 1000000));
    else if (kbps % 1000 == 0)
        std::snprintf(b, sizeof b, "%llu Mbps", (unsigned long long)(kbps / 1000));
    else
        std::snprintf(b, sizeof b, "%llu kbps", (unsigned long long)kbps);
    return b;
}

} // namespace

namespace
{
// Null until a card is first chosen, then it points at one of the two static scenarios in
// use_card. Both live until the program exits, so references taken from one stay valid after a
// switch to the other.
const scenario *current = nullptr;
} // namespace

// Without an earlier use_card the default card shape is selected here, so callers need no setup of
// their own. The result depends on the last card chosen, not on any sequence at hand.
const scenario &the_scenario()
{
    if (!current)
        use_card(card_shape{});
    return *current;
}

// The CARD_ROADS bit alone decides which scenario is selected. The speeds, the bundle mode and the
// other kind bits do not alter it; those are read from the card shape itself.
void use_card(const card_shape &c)
{
    // Built on first use: a run that draws no roads card never builds the second.
    if (c.kinds & CARD_ROADS) {
        static const scenario roads = make_scenario(true);
        current = &roads;
    } else {
        static const scenario plain = make_scenario(false);
        current = &plain;
    }
}

// `which` is both the speed target's index and the choice between speed_a and speed_b, so it is
// meant to be 0 or 1. The index wraps: speed_a of 5 over the four rates of 0x1000 gives index 1,
// 40000000 kbps.
uint64_t start_speed(const card_shape &c, int which)
{
    const std::vector<uint64_t> &v = the_scenario().speed_targets[which].kbps;
    return v[uint32_t(which == 0 ? c.speed_a : c.speed_b) % v.size()];
}

std::string choice_text(const std::string &choice)
{
    return choice == "pair" ? "pair pair-queue + pair-mark" : choice;
}

// Takes the names and rates from the scenario in use and does not select one for `c`, so
// use_card(c) should come first.
std::string describe(const card_shape &c)
{
    const scenario &s = the_scenario();
    return "card: the demo card with " + name_of(s.card, s.speed_targets[0].ifh) + " at " +
           kbps_text(start_speed(c, 0)) + " and " + name_of(s.card, s.speed_targets[1].ifh) +
           " at " + kbps_text(start_speed(c, 1)) +
           (c.aggregate_bundle ? ", aggregate bundle mode" : "") + describe_kinds(c) +
           ", every slot attached with its first policy";
}

// Applies the same modulo rules as the step's meaning, so any `a` and `b` give a valid text, and a
// raw step reads the same as its normalised form. The targets are those of the scenario in use.
std::string describe(const step &st)
{
    const scenario &s = the_scenario();
    std::string out;
    switch (st.kind) {
    case step_kind::attach: {
        const slot &sl = s.slot_of(st.a);
        out = "attach " + sl.title() + ": " + choice_text(sl.choices[st.b % sl.choices.size()]);
        break;
    }
    case step_kind::detach:
        out = "detach " + s.slot_of(st.a).title();
        break;
    case step_kind::edit:
        out = "toggle: " + s.edits[st.a % s.edits.size()].what;
        break;
    case step_kind::speed: {
        const speed_target &t = s.speed_targets[st.a % s.speed_targets.size()];
        out = "bandwidth of " + name_of(s.card, t.ifh) + " to " +
              kbps_text(t.kbps[st.b % t.kbps.size()]);
        break;
    }
    case step_kind::member: {
        const auto &m = s.joining[st.a % s.joining.size()];
        out =
            "member " + name_of(s.card, m.first) + " leaves or joins " + name_of(s.card, s.bundle);
        break;
    }
    case step_kind::ancp: {
        const slot &sl = s.ancp_slot_of(st.a);
        out =
            "ANCP rate " + kbps_text(s.ancp_kbps[st.b % s.ancp_kbps.size()]) + " for " + sl.title();
        break;
    }
    // The two numbers are independent here: `b` odd compacts the checkpoint tables, `a` odd makes
    // it a kill rather than an orderly stop.
    case step_kind::restart:
        out = std::string(st.b % 2 ? "checkpoint tables compacted, " : "") +
              (st.a % 2 ? "kill -9 and start again" : "stop and start again");
        break;
    case step_kind::traffic: {
        const traffic_mix x = traffic_extra(st.b);
        out = std::to_string(traffic_packets(st.b)) + " packets of " + std::to_string(x.bytes) +
              " bytes through class " + std::to_string(traffic_class(st.b)) + " of " +
              s.traffic_slot_of(st.a).title() +
              (st.b & 1 ? " (pair-queue, for a pair)" : " (pair-mark, for a pair)");
        if (x.exceed)
            out += ", " + std::to_string(x.exceed) + " exceeding and " + std::to_string(x.violate) +
                   " violating its policer";
        if (x.drops)
            out += ", " + std::to_string(x.drops) + " dropped (drop counter " +
                   std::to_string(x.wred) + ")";
        out += " (each part the class cannot count is left out)";
    } break;
    case step_kind::clear:
        out = "clear the counters of " + s.traffic_slot_of(st.a).title();
        break;
    case step_kind::batch:
        out = describe_batch(st);
        break;
    case step_kind::policy:
        out = describe_policy(st);
        break;
    case step_kind::clear_all:
        out = "clear all";
        break;
    case step_kind::storage:
    case step_kind::damage:
    case step_kind::replay_kill:
    case step_kind::servers:
        // Returns at once, so the notes below about a stopped agent or a kill are not added to
        // these kinds.
        return faults::describe(st);
    case step_kind::count:
        break;
    }
    if (st.down)
        out += " (while the agent is down)";
    // A kill_nth of 0 means no kill; otherwise it counts hardware writes or checkpoint writes,
    // depending on kill_hw.
    if (st.kill_nth)
        out += std::string(" (killed at its ") + std::to_string(st.kill_nth) +
               (st.kill_hw ? "th hardware write)" : "th checkpoint write)");
    return out;
}

std::string slot::title() const
{
    return name + (caps == 166 ? " egress" : " ingress");
}

const slot &scenario::slot_of(uint32_t a) const
{
    // The slots reached only through batches come last.
    size_t n = 0;
    // Stops at the first grouped_only slot, so it relies on those being last: an ordinary slot
    // placed after one could not be reached. At least one ordinary slot must exist, or the modulo
    // below would divide by zero.
    while (n < slots.size() && !slots[n].grouped_only)
        n++;
    return slots[a % n];
}

// Index `a`, modulo their count, among the slots for which `takes` is set.
static const slot &nth_slot_taking(const std::vector<slot> &slots, bool slot::*takes, uint32_t a)
{
    // Collects pointers so that the caller gets the element of `slots` itself; normalised() finds
    // its index by address. The list must not be empty, since its size is the divisor below.
    std::vector<const slot *> v;
    for (const slot &sl : slots)
        if (sl.*takes)
            v.push_back(&sl);
    return *v[a % v.size()];
}

const slot &scenario::ancp_slot_of(uint32_t a) const
{
    return nth_slot_taking(slots, &slot::ancp, a);
}

// The three passes set the numbering of traffic and clear steps: slots with `counts`, then those
// with counts_more, then the added ones of either sort. With slots 0 and 2 of the first sort and 1
// of the second, the order is 0, 2, 1. Added slots come last so that they do not shift the earlier
// numbers.
std::vector<uint32_t> scenario::traffic_slots() const
{
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < slots.size(); i++)
        if (slots[i].counts && !slots[i].added)
            v.push_back(i);
    for (uint32_t i = 0; i < slots.size(); i++)
        if (slots[i].counts_more && !slots[i].added)
            v.push_back(i);
    for (uint32_t i = 0; i < slots.size(); i++)
        if ((slots[i].counts || slots[i].counts_more) && slots[i].added)
            v.push_back(i);
    return v;
}

// Two lookups: `a` picks a position in the traffic order, and that position holds the slot's
// index.
const slot &scenario::traffic_slot_of(uint32_t a) const
{
    std::vector<uint32_t> v = traffic_slots();
    return slots[v[a % v.size()]];
}

// Redirects a step to this focus by rewriting `a` alone; the policy, rate or traffic drawn in `b`
// is kept. When the focus has no slot for the kind, the step comes back unchanged and may act
// elsewhere.
step focus::aim(step st) const
{
    const scenario &s = the_scenario();
    // The focus's slots that take a step of this kind, as the indexes the step's `a` selects.
    auto among = [&](bool (*takes)(const slot &)) {
        std::vector<uint32_t> v;
        // Counts the takers in the whole scenario, whether or not they are the focus's, because a
        // step's `a` is an ordinal among all of them. With takers at slots 2, 5 and 9 and a focus
        // holding 5 and 9, `v` is {1, 2}; an `a` of 7 picks the second, 2, which is slot 9.
        uint32_t n = 0;
        for (uint32_t i = 0; i < s.slots.size(); i++) {
            bool mine = std::find(slots.begin(), slots.end(), i) != slots.end();
            if (takes(s.slots[i]) && mine)
                v.push_back(n);
            n += takes(s.slots[i]) ? 1 : 0;
        }
        if (!v.empty())
            st.a = v[st.a % v.size()];
    };
    switch (st.kind) {
    case step_kind::attach:
    case step_kind::detach:
        // With every slot taking the step the ordinal is the slot's own index. Focuses hold no
        // grouped_only slot, so slot_of maps it back unchanged.
        among([](const slot &) { return true; });
        break;
    case step_kind::ancp:
        among([](const slot &o) { return o.ancp; });
        break;
    case step_kind::traffic:
    case step_kind::clear: {
        // Traffic steps are numbered by traffic_slots(), not by slot order, so the positions are
        // sought in that list instead of through `among`.
        std::vector<uint32_t> v, order = s.traffic_slots();
        for (uint32_t n = 0; n < order.size(); n++)
            if (std::find(slots.begin(), slots.end(), order[n]) != slots.end())
                v.push_back(n);
        if (!v.empty())
            st.a = v[st.a % v.size()];
        break;
    }
    case step_kind::speed:
        if (speed_target >= 0)
            st.a = uint32_t(speed_target);
        break;
    case step_kind::batch:
        st.a = aim_batch(*this, st.a);
        break;
    default:
        break;
    }
    return st;
}

// Gives 0 to 4. Bit 0 is shifted out because it already says which half of a pair the traffic is
// for. The fields cut from `b` here and below overlap, so changing one of them usually changes
// others.
uint32_t traffic_class(uint32_t b)
{
    return (b >> 1) % 5;
}

// Gives 10 to 200 in steps of ten, so that the fifth and the tenth taken in traffic_extra are
// whole and not zero.
uint64_t traffic_packets(uint32_t b)
{
    return 10 * (1 + (b >> 4) % 20);
}

// Derives the rest of a traffic step from `b`. For 1047: traffic_packets gives 60, the size is 64
// + 100 * 5 = 564 bytes, and the mix is 1, so 12 packets exceed, 6 violate and none are dropped.
traffic_mix traffic_extra(uint32_t b)
{
    traffic_mix t;
    const uint64_t p = traffic_packets(b);
    t.bytes = 64 + 100 * ((b >> 2) % 8);
    const uint32_t mix = (b / 1000) % 4; // 0: all conform and are sent (a steps file's older b)
    if (mix & 1) {
        t.exceed = p / 5;
        t.violate = p / 10;
    }
    // Independent of the bit above, so a mix of 3 has policer results and drops together. The
    // quarter rounds down: 10 packets give 2 drops. The drop counter is 0 to 3.
    if (mix & 2) {
        t.drops = p / 4;
        t.wred = (b >> 3) % 4;
    }
    return t;
}

std::string list_targets()
{
    const scenario &s = the_scenario();
    std::ostringstream o;
    for (size_t i = 0; i < s.slots.size(); i++) {
        o << "slot " << i << ": " << s.slots[i].title() << " (" << s.slots[i].ifh << "), choices";
        for (size_t c = 0; c < s.slots[i].choices.size(); c++)
            o << " " << c << "=" << s.slots[i].choices[c];
        o << (s.slots[i].ancp ? "; takes ANCP" : "") << (s.slots[i].counts ? "; takes traffic" : "")
          << (s.slots[i].counts_more ? "; takes traffic (counted later)" : "")
          << (s.slots[i].member.empty() ? "" : " through member " + s.slots[i].member)
          << (s.slots[i].starts_attached ? "" : "; starts without a policy") << "\n";
    }
    for (size_t i = 0; i < s.edits.size(); i++)
        o << "edit " << i << ": " << s.edits[i].what << "\n";
    for (size_t i = 0; i < s.speed_targets.size(); i++) {
        o << "speed " << i << ": " << s.speed_targets[i].ifh << " kbps";
        for (size_t k = 0; k < s.speed_targets[i].kbps.size(); k++)
            o << " " << k << "=" << s.speed_targets[i].kbps[k];
        o << "\n";
    }
    for (size_t i = 0; i < s.joining.size(); i++)
        o << "member " << i << ": " << s.joining[i].first << "\n";
    for (size_t i = 0; i < s.ancp_kbps.size(); i++)
        o << "ancp rate " << i << ": " << s.ancp_kbps[i] << " kbps\n";
    o << "ancp steps index the slots that take ANCP, in the order above; traffic and clear steps "
         "index";
    // The numbers printed are slot indexes, while a step gives the position in this row: after
    // "index 0 2 1", a traffic step with `a` 1 goes to slot 2.
    for (uint32_t i : s.traffic_slots())
        o << " " << i;
    o << "\n";
    for (const focus &f : s.focuses) {
        o << "focus " << f.name << ": slots";
        for (uint32_t i : f.slots)
            o << " " << i;
        if (f.speed_target >= 0)
            o << ", speed " << f.speed_target;
        o << "\n";
    }
    for (size_t i = 0; i < batch_group_count(); i++) {
        step st;
        st.kind = step_kind::batch;
        st.a = uint32_t(i);
        // In the coding explained below, 2 is the detach mode with first choice 0.
        st.b = 2;
        o << "batch " << i << ": " << describe_batch(st) << "\n";
    }
    o << "batch steps: b % 4 the mode (0 attach, 1 attach with the removal sent together, 2 "
         "detach, 3 remove and add again together), b / 4 the first slot's choice (the next "
         "slot's is the next)\n";
    o << "policy steps: a % 3 (0 spare-a, 1 spare-b created or deleted, b % 2 the definition; 2 "
         "the one that exists renamed)\n";
    o << "card A B [1 [K]]: the speed indexes of speeds 0 and 1, then 1 for aggregate bundle "
         "mode, then the later kinds (bit 0 attached at the start, bit 1 bundle aggregate "
         "policer mode, bits 2-3 PWHE coexistence)\n";
    return o.str();
}

namespace
{

// `sl` must be an element of `slots` and not a copy, because the index comes from the distance
// between their addresses.
size_t index_of(const std::vector<slot> &slots, const slot &sl)
{
    return size_t(&sl - slots.data());
}

// `st` with its targets as the indexes they select (the --list numbers), so that a steps file
// keeps its meaning when the scenario gains slots, edits or rates at the end.
step normalised(step st)
{
    const scenario &s = the_scenario();
    auto among = [](uint32_t v, size_t n) { return uint32_t(v % n); };
    // The reverse of picking the nth slot that takes a kind: counts the takers that stand before
    // `sl`, which it recognises by address.
    auto nth_of = [&](const slot &sl, bool (*takes)(const slot &)) {
        uint32_t n = 0;
        for (const slot &o : s.slots) {
            if (&o == &sl)
                return n;
            n += takes(o) ? 1 : 0;
        }
        return n;
    };
    switch (st.kind) {
    case step_kind::attach:
        // `b` is reduced by the number of choices of the slot that `a` selects, so both have to be
        // resolved against the same slot.
        st.b = among(st.b, s.slot_of(st.a).choices.size());
        st.a = uint32_t(index_of(s.slots, s.slot_of(st.a)));
        break;
    case step_kind::detach:
        st.a = uint32_t(index_of(s.slots, s.slot_of(st.a)));
        break;
    case step_kind::edit:
        st.a = among(st.a, s.edits.size());
        break;
    case step_kind::speed:
        st.b = among(st.b, s.speed_targets[st.a % s.speed_targets.size()].kbps.size());
        st.a = among(st.a, s.speed_targets.size());
        break;
    case step_kind::member:
        st.a = among(st.a, s.joining.size());
        break;
    case step_kind::ancp:
        st.b = among(st.b, s.ancp_kbps.size());
        st.a = nth_of(s.ancp_slot_of(st.a), [](const slot &o) { return o.ancp; });
        break;
    case step_kind::restart:
        st.a = among(st.a, 2);
        break;
    case step_kind::traffic:
    case step_kind::clear:
        // `b` stays whole for traffic, since the class, packet count, size and mix are all cut
        // from its digits and bits; a reduced value would describe other traffic.
        st.a = st.a % uint32_t(s.traffic_slots().size());
        break;
    case step_kind::batch:
        st.a = among(st.a, batch_group_count());
        break;
    case step_kind::policy:
        st.a = among(st.a, 3);
        st.b = among(st.b, 2);
        break;
    case step_kind::clear_all:
        // Neither number selects anything for this kind, so zeros give equal steps equal text.
        st.a = st.b = 0;
        break;
    case step_kind::storage:
    case step_kind::damage:
    case step_kind::replay_kill:
    case step_kind::servers:
        st = faults::normalised(st);
        break;
    case step_kind::count:
        break;
    }
    return st;
}

} // namespace

std::string to_text(const sequence &s)
{
    // Must come first: normalised() resolves its indexes against the scenario in use. The
    // sequence's card stays selected after the return.
    use_card(s.card);
    std::ostringstream o;
    o << "card " << s.card.speed_a << " " << s.card.speed_b;
    // The fields are positional, so the bundle flag is written, even as 0, whenever kinds follow
    // it. The shortest form is used otherwise: "card 0 1", "card 0 1 1" or "card 0 1 0 4".
    if (s.card.kinds)
        o << " " << int(s.card.aggregate_bundle) << " " << s.card.kinds;
    else if (s.card.aggregate_bundle)
        o << " 1";
    o << "\n";
    for (const step &raw : s.steps) {
        const step st = normalised(raw);
        o << KIND_NAMES[size_t(st.kind)] << " " << st.a << " " << st.b << " " << int(st.down) << " "
          << st.kill_nth << " " << int(st.kill_hw) << "\n";
    }
    return o.str();
}

// Reads what to_text writes. Indexes are not checked against a scenario, since they wrap when
// used. On a bad line it returns false with `error` set, and `out` then holds what was read up to
// there, so it should not be used.
bool read_sequence(const std::string &text, sequence *out, std::string *error)
{
    std::istringstream in(text);
    std::string line;
    int n = 0;
    *out = sequence();
    while (std::getline(in, line)) {
        // Counts skipped lines too, so the number in a message is the line's place in the text.
        n++;
        // A comment needs its # in the first column. A line of spaces is not empty, so it goes on
        // and is refused as a step.
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream l(line);
        std::string word;
        l >> word;
        if (word == "card") {
            if (!(l >> out->card.speed_a >> out->card.speed_b)) {
                *error = "line " + std::to_string(n) + ": card takes two speed indexes";
                return false;
            }
            // Both trailing fields are optional. If the flag is absent the stream has failed, so
            // the read of the kinds fails as well and the card keeps its defaults for both.
            int aggregate = 0;
            if (l >> aggregate)
                out->card.aggregate_bundle = aggregate != 0;
            uint32_t kinds = 0;
            if (l >> kinds)
                out->card.kinds = kinds;
            continue;
        }
        step st;
        size_t k = 0;
        // Ends at step_kind::count for an unknown word, which the test below turns into an error.
        while (k < size_t(step_kind::count) && word != KIND_NAMES[k])
            k++;
        int down = 0, hw = 0;
        // All five numbers are required after the word, in the order to_text writes them; text
        // after the fifth is ignored. The flags are read as integers, and any non-zero value means
        // true.
        if (k == size_t(step_kind::count) || !(l >> st.a >> st.b >> down >> st.kill_nth >> hw)) {
            *error = "line " + std::to_string(n) + ": \"" + line +
                     "\" is not a step (kind a b down kill_nth kill_hw)";
            return false;
        }
        st.kind = step_kind(k);
        st.down = down != 0;
        st.kill_hw = hw != 0;
        out->steps.push_back(st);
    }
    return true;
}

} // namespace diff
