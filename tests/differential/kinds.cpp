// The later kinds of the checker's card and steps (kinds.h).
#include "tests/differential/kinds.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "tests/differential/scenario.h"

namespace diff
{

using json = plat::json;

namespace
{

// Slots pick from such lists by index, so the order is part of what a step's number means. "pair"
// stands twice and is therefore drawn twice as often as its neighbours.
const std::vector<std::string> EGRESS = {
    "pair",        "pair-queue", "pair-mark", "port-parent",   "sub-parent", "marks-two-types",
    "four-levels", "police-pps", "pair",      "percent-parent"};
const std::vector<std::string> INGRESS = {"mark-in", "pair-mark", "marks-two-types", "police-pps"};
// Policies a policy step creates, deletes and renames; "spare-a" is configured at the start.
const char *const SPARE[2] = {"spare-a", "spare-b"};

// Even variants police voice at a fixed rate and mark the rest; odd ones police class-default by
// percentage. Two attachments of one spare policy can so be told apart after it is deleted and
// created again with the other variant.
json spare_def(uint32_t variant)
{
    if (variant % 2 == 0)
        return {{"classes",
                 {{{"class", "voice"}, {"actions", {{{"police", {{"rate", "100 mbps"}}}}}}},
                  {{"class", "class-default"}, {"actions", {"set dscp af21"}}}}}};
    return {
        {"classes",
         {{{"class", "class-default"}, {"actions", {{{"police", {{"rate", "30 percent"}}}}}}}}}};
}

json header(const std::string &policy, int intf_type, uint64_t parent = 0, int parent_type = 0)
{
    json h = {{"policy_name", policy}, {"intf_type", intf_type}};
    // Without a parent both keys are left out rather than set to 0: later_slot() and make_groups()
    // test whether `parent_ifhandle` is present, not its value.
    if (parent) {
        h["parent_ifhandle"] = parent;
        h["parent_intf_type"] = parent_type;
    }
    return h;
}

// The result is an object, and that shape is what later_slot() reads as "on a bundle". The two
// arrays are of equal length, one entry per member.
json bundle_members()
{
    return {{"ifhs", {"0x1080", "0x10c0", "0x1180"}},
            {"repl",
             {"00000000000000000000000000000000", "01000000000000000000000000000000",
              "02000000000000000000000000000000"}}};
}

slot later_slot(const std::string &ifh, const std::string &name, int caps, json record,
                std::vector<std::string> choices)
{
    slot sl;
    sl.ifh = ifh;
    sl.name = name;
    sl.caps = caps;
    sl.record = std::move(record);
    // The handle and caps are written into the record too, so the record sent and the slot that
    // describes it cannot disagree.
    sl.record["ifh"] = ifh;
    sl.record["caps"] = caps;
    // Being on a bundle, a line or an ANCP target is derived from the record. A `latest` that is
    // an array, as subscriber-5 has, does not make a bundle slot.
    sl.on_bundle = sl.record.contains("latest") && sl.record["latest"].is_object();
    sl.line = sl.record["hdr"].value("intf_type", 0) == 65;
    // Only egress slots (caps 166) under a parent interface take ANCP rates by default. BVI1 has
    // no parent in its header and so gets none.
    sl.ancp = caps == 166 && sl.record["hdr"].contains("parent_ifhandle");
    sl.choices = std::move(choices);
    sl.added = true;
    // By default a later slot is attached at the start only on a card whose kinds bit 0 is set.
    // Callers change these two flags after the call where that does not fit.
    sl.kinds_start = true;
    sl.starts_attached = false;
    return sl;
}

// The batch groups: a focus's slots, its egress and its ingress ones, lines with their parents
// in both orders, PWHE and bundle interfaces with their sub-interfaces, the sixteen VLAN
// sub-interfaces, the whole card.
std::vector<std::vector<uint32_t>> make_groups()
{
    const scenario &s = the_scenario();
    std::vector<std::vector<uint32_t>> out;
    std::set<std::vector<uint32_t>> seen;
    auto add = [&](std::vector<uint32_t> g) {
        // Groups of fewer than two slots are dropped, and so are repeats. The order of slots is
        // part of the comparison, so {3, 7} and {7, 3} both stay. A batch step's `a` indexes the
        // resulting list, which makes the order of the add() calls below matter to saved steps.
        if (g.size() > 1 && seen.insert(g).second)
            out.push_back(std::move(g));
    };
    auto index_of = [&](const std::string &ifh, int caps) {
        for (uint32_t i = 0; i < s.slots.size(); i++)
            if (s.slots[i].ifh == ifh && s.slots[i].caps == caps)
                return int(i);
        return -1;
    };
    for (const focus &f : s.focuses) {
        add(f.slots);
        // The same slots again, split into egress (166) and ingress (165), so that a batch can
        // also hold a single direction.
        for (int caps : {166, 165}) {
            std::vector<uint32_t> g;
            for (uint32_t i : f.slots)
                if (s.slots[i].caps == caps)
                    g.push_back(i);
            add(g);
        }
    }
    // A line and the sub-interface it runs under, in both orders (the grouping and the order of
    // records decide what an agent answers).
    for (uint32_t i = 0; i < s.slots.size(); i++) {
        const slot &l = s.slots[i];
        if (!l.line || !l.record["hdr"].contains("parent_ifhandle"))
            continue;
        // The header holds the parent as a number while slots are found by text, so it is printed
        // in the form the slots use: 4352 becomes "0x1100". The 24 bytes hold any 64-bit value.
        char parent[24];
        std::snprintf(parent, sizeof parent, "0x%llx",
                      (unsigned long long)l.record["hdr"]["parent_ifhandle"].get<uint64_t>());
        // The parent is looked up in the line's own direction. A parent interface without a slot
        // gives no group.
        int p = index_of(parent, l.caps);
        if (p < 0)
            continue;
        add({i, uint32_t(p)});
        add({uint32_t(p), i});
    }
    // Main interfaces with one sub-interface each, again in both orders. A pair is skipped when
    // this scenario has no egress slot for one of the two.
    for (const auto &[x, y] : std::vector<std::pair<std::string, std::string>>{
             {"0x6000", "0x6010"}, {"0x2000", "0x2010"}, {"0x1000", "0x1100"}}) {
        int a = index_of(x, 166), b = index_of(y, 166);
        if (a >= 0 && b >= 0) {
            add({uint32_t(a), uint32_t(b)});
            add({uint32_t(b), uint32_t(a)});
        }
    }
    for (int caps : {166, 165}) {
        std::vector<uint32_t> g;
        // The prefix "0x70" matches the handles 0x7000 to 0x70f0, which are the sixteen VLAN
        // sub-interfaces, in slot order.
        for (uint32_t i = 0; i < s.slots.size(); i++)
            if (s.slots[i].ifh.rfind("0x70", 0) == 0 && s.slots[i].caps == caps)
                g.push_back(i);
        add(g);
    }
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < s.slots.size(); i++)
        all.push_back(i);
    add(all);
    return out;
}

// Per scenario: a roads card's has more slots.
const std::vector<std::vector<uint32_t>> &groups()
{
    // Built on first use and kept by the scenario's address. The groups hold slot indexes, so a
    // scenario's slots must be complete before anything here asks for its groups; slots inserted
    // afterwards would leave the stored indexes pointing at others.
    static std::map<const scenario *, std::vector<std::vector<uint32_t>>> g;
    auto it = g.find(&the_scenario());
    if (it == g.end())
        it = g.emplace(&the_scenario(), make_groups()).first;
    return it->second;
}

// Indexed by `b` % 4, the same number plan_batch() takes as its mode.
const char *const BATCH_MODES[4] = {
    "attached (a removal batch answered first for those holding another policy)",
    "attached, the removal batch and the add batch sent together", "detached in one removal batch",
    "removed and added again with the same policy, the two batches sent together"};

} // namespace

void add_kinds(scenario &s)
{
    json &pm = s.config["policy_maps"];
    // Only the first spare is configured at the start, so a first policy step can delete it,
    // create the other or rename it.
    pm[SPARE[0]] = spare_def(0);
    // Bandwidth remaining under a parent shaper, with a priority class and a queue limit.
    pm["rem-child"] = {
        {"classes",
         {{{"class", "voice"},
           {"actions", {"priority level 1", {{"police", {{"rate", "10 percent"}}}}}}},
          {{"class", "business"}, {"actions", {"bandwidth remaining ratio 3"}}},
          {{"class", "class-default"},
           {"actions", {"bandwidth remaining ratio 1", "queue-limit 20 ms"}}}}}};
    pm["rem-parent"] = {{"classes",
                         {{{"class", "class-default"},
                           {"actions", {"shape average 300 mbps", "service-policy rem-child"}}}}}};
    // A subscriber parent's policy: queuing only.
    pm["parent-queue"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"bandwidth remaining ratio 1"}}}}}};

    // The later choices of the slots there were: the spare policies and rem-parent.
    for (slot &sl : s.slots) {
        // Appended at the end, so a start_choice already set on a slot still names the same
        // policy. The slots added further down are not in `s.slots` yet and get the spares through
        // their own lists.
        sl.choices.push_back(SPARE[0]);
        sl.choices.push_back(SPARE[1]);
        if (sl.caps == 166)
            sl.choices.push_back("rem-parent");
    }

    // Edits of the actions not edited before: police, WRED, queue limit, priority, bandwidth
    // remaining.
    auto policy = [&](const char *name, const char *what, json changed) {
        // Each edit stores the policy as it is now and a complete changed definition, and a step
        // toggles between the two. The policy must therefore be in `pm` in its final form before
        // this is called.
        s.edits.push_back({"policy_map_set", "policy_maps", name, what, pm[name], changed});
    };
    // Each variant below starts from this unchanged copy, not from the variant before it, so every
    // edit of queuing-child changes one kind of action.
    json qc = pm["queuing-child"];
    // Gives a reference into `def`, so assigning to the result changes the definition. The index
    // counts a class's actions in listed order: for voice, 0 is the priority and 1 the police
    // action. A class name that is not found yields the first action of the first class, so the
    // names must match the policy.
    auto action = [](json &def, const char *cls, size_t i) -> json & {
        for (json &c : def["classes"])
            if (c["class"] == cls)
                return c["actions"][i];
        return def["classes"][0]["actions"][0];
    };
    json police = qc;
    // Three values change in one edit: voice's rate, and business's rate together with its peak
    // rate, which stays above it at 60 against 30 mbps.
    action(police, "voice", 1)["police"]["rate"] = "10 percent";
    action(police, "business", 0)["police"]["rate"] = "30 mbps";
    action(police, "business", 0)["police"]["peak-rate"] = "60 mbps";
    policy("queuing-child", "queuing-child polices voice at 10 percent and business at 30 mbps",
           police);
    json wred = qc;
    action(wred, "class-default", 1) = "random-detect dscp 0-7 5 ms 15 ms";
    action(wred, "class-default", 2) = "random-detect default 10 ms 30 ms";
    policy("queuing-child", "queuing-child's WRED curves at 5-15 ms and 10-30 ms", wred);
    json limit = qc;
    action(limit, "video", 1) = "queue-limit 100 ms";
    policy("queuing-child", "queuing-child's video queue limit at 100 ms", limit);
    json prio = qc;
    action(prio, "voice", 0) = "priority level 2";
    policy("queuing-child", "queuing-child's voice at priority level 2", prio);
    // Taken from rem-child, defined at the top of this function, not from queuing-child.
    json rem = pm["rem-child"];
    action(rem, "business", 0) = "bandwidth remaining ratio 5";
    policy("rem-child", "rem-child's business at bandwidth remaining ratio 5", rem);
    json pps = pm["police-pps"];
    action(pps, "voice", 0)["police"]["rate"] = "2000 pps";
    policy("police-pps", "police-pps polices at 2000 pps", pps);

    // Member ports whose speed no step changed: a bundle member on the other network processor
    // and the members that leave and join.
    for (const char *port : {"0x10c0", "0x1180", "0x11c0"})
        s.speed_targets.push_back({port, {100000000, 10000000, 400000}});

    // Interface kinds the first card left out. Lines under HundredGigE0/0/0/0.10 (which carries
    // sub-parent) as a shared instance; a line under PW-Ether1.10.
    s.card["interfaces"].push_back({{"ifh", "0x5005"},
                                    {"name", "subscriber-5"},
                                    {"im_type", 65},
                                    {"np", 0},
                                    {"pm_type", 16},
                                    {"virtual", true},
                                    {"port", "0x000000"},
                                    {"bandwidth_kbps", 100000000}});
    // The parent 0x6010 named here is also the parent in the header of subscriber-5's slot further
    // down; the two have to stay the same.
    s.card["subscribers"].push_back({{"ifh", "0x5005"},
                                     {"np", 0},
                                     {"subslot", 0},
                                     {"port", 0},
                                     {"main_ifh", "0x6000"},
                                     {"parent_ifh", "0x6010"},
                                     {"uidb_in", 105},
                                     {"uidb_out", 205}});
    const std::vector<std::string> spare = {SPARE[0], SPARE[1]};
    // Takes the first list by value and returns the longer copy, so the shared lists stay as they
    // are. Each slot built with it has the policy named in its header as choice 0, followed by the
    // common ones.
    auto with = [](std::vector<std::string> v, const std::vector<std::string> &more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    std::vector<std::string> egress = with(EGRESS, {SPARE[0], SPARE[1], "rem-parent"});
    std::vector<std::string> ingress = with(INGRESS, spare);
    std::vector<slot> later;
    {
        std::vector<std::string> c = {"port-parent"};
        later.push_back(later_slot(
            "0x2000", "Bundle-Ether1", 166,
            {{"hdr", header("port-parent", 3)}, {"latest", bundle_members()}}, with(c, egress)));
    }
    later.push_back(later_slot("0x4000", "BVI1", 166, {{"hdr", header("sub-parent", 78)}},
                               with({"sub-parent"}, egress)));
    // Subscriber parents: sub-interfaces that carry a line, given a policy of their own.
    later.push_back(later_slot("0x1120", "HusuurjNupM6/8/5/6.30", 166,
                               {{"hdr", header("parent-queue", 25, 0x1000, 19)}},
                               with({"parent-queue"}, egress)));
    // Bit 0 of the card's kinds does not attach this slot, unlike most later ones: a step has to
    // give the sub-interface a policy of its own. The flag is set on the slot just pushed, so it
    // must follow that push directly. The same holds for Bundle-Ether1.200 below.
    later.back().kinds_start = false;
    later.push_back(
        later_slot("0x2020", "Bundle-Ether1.200", 166,
                   {{"hdr", header("parent-queue", 25, 0x2000, 3)}, {"latest", bundle_members()}},
                   with({"parent-queue"}, egress)));
    later.back().kinds_start = false;
    // Both lines name the same parent and the same instance, "line-shared", which is what makes
    // them users of one shared instance.
    for (const char *line : {"0x5001", "0x5002"}) {
        json hdr = header("line", 65, 0x1100, 25);
        hdr["instance_name"] = "line-shared";
        later.push_back(later_slot(
            line, line == std::string("0x5001") ? "subscriber-1" : "subscriber-2", 166,
            {{"hdr", hdr}}, {"line", "sub-parent", "marks-two-types", SPARE[0], SPARE[1]}));
    }
    // `latest` is a plain array here, so later_slot() does not count this line as being on a
    // bundle.
    later.push_back(later_slot(
        "0x5005", "subscriber-5", 166,
        {{"hdr", header("line", 65, 0x6010, 25)}, {"repl_type", 1}, {"latest", {4096, 4160}}},
        {"line", "sub-parent", "marks-two-types", SPARE[0], SPARE[1]}));
    // The VLAN sub-interfaces beyond the first two, reached through batches.
    for (int i = 2; i < 16; i++) {
        char ifh[16];
        // i = 2 gives 0x7020 and the name ending in .1002, i = 15 gives 0x70f0 and .1015. With
        // both directions, that makes 28 slots.
        std::snprintf(ifh, sizeof ifh, "0x%x", 0x7000 + 0x10 * i);
        const std::string name = "HusuurjNupM6/8/5/6." + std::to_string(1000 + i);
        for (int caps : {166, 165}) {
            slot sl = later_slot(
                ifh, name, caps,
                {{"hdr", header(caps == 166 ? "sub-parent" : "mark-in", 25, 0x1000, 19)}},
                caps == 166 ? with({"sub-parent"}, egress) : with({"mark-in"}, ingress));
            // These slots are reached through batches alone, and egress ones lose the ANCP flag
            // their parent would give them. add_roads() relies on the grouped-only slots standing
            // at the end, so a slot of another sort must not be pushed after them.
            sl.grouped_only = true;
            sl.ancp = false;
            later.push_back(sl);
        }
    }
    for (slot &sl : later)
        s.slots.push_back(sl);
}

// Adds to what add_kinds() leaves: it looks for Bundle-Ether1's egress slot and for the first
// grouped-only slot, both made there, so it has to run second on the same scenario.
void add_roads(scenario &s)
{
    json &pm = s.config["policy_maps"];
    // A lone port shaper: one class-default shape and nothing else. Its rate, not the port's
    // speed, is the reference of the port's sub-interfaces and lines.
    pm["port-shape"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 5 gbps"}}}}}};
    // A port policy that defines a service fragment, and a sub-interface policy that refers to it.
    pm["frag-port"] = {
        {"classes",
         {{{"class", "voice"}, {"actions", {"service-fragment frag1", "shape average 300 mbps"}}},
          {{"class", "class-default"}, {"actions", {"bandwidth remaining ratio 1"}}}}}};
    // The reference works through the name frag1 alone. It has to match the service-fragment in
    // frag-port, and defines_fragment() and refers_to_fragment() know the two policies by name.
    pm["frag-sub"] = {
        {"classes",
         {{{"class", "class-default"}, {"actions", {"fragment frag1", "shape average 50 mbps"}}}}}};

    // Subscriber-6, a line whose parent is the main interface HundredGigE0/0/0/0.
    s.card["interfaces"].push_back({{"ifh", "0x5006"},
                                    {"name", "subscriber-6"},
                                    {"im_type", 65},
                                    {"np", 0},
                                    {"pm_type", 7},
                                    {"port", "0x000000"},
                                    {"bandwidth_kbps", 100000000}});
    s.card["subscribers"].push_back({{"ifh", "0x5006"},
                                     {"np", 0},
                                     {"subslot", 0},
                                     {"port", 0},
                                     {"main_ifh", "0x1000"},
                                     {"parent_ifh", "0x1000"},
                                     {"uidb_in", 106},
                                     {"uidb_out", 206}});

    for (slot &sl : s.slots) {
        // Bundle-Ether1 egress starts with the lone shaper, over Bundle-Ether1.100's policy and
        // subscriber-4 under Bundle-Ether1.200.
        if (sl.ifh == "0x2000" && sl.caps == 166) {
            sl.choices.push_back("port-shape");
            // The index of the choice just appended. Setting it after the push, and pushing
            // nothing before it, keeps the start on the lone shaper whatever the length of the
            // list.
            sl.start_choice = sl.choices.size() - 1;
            sl.starts_attached = true;
        }
        // HundredGigE0/0/0/0's egress sub-interfaces may refer to its fragment.
        const bool under_port = sl.record["hdr"].value("parent_ifhandle", json(0)) == json(0x1000);
        // Ingress slots and lines are left out, even when HundredGigE0/0/0/0 is their parent.
        if (under_port && sl.caps == 166 && !sl.line)
            sl.choices.push_back("frag-sub");
    }
    // Collected apart from `s.slots` and inserted in one go at the end, once the loop over that
    // vector is done.
    std::vector<slot> roads;
    // Attached as a subscriber parent (the header's flag 0x20): subscriber-6 hangs from it.
    json port_hdr = header("port-shape", 19);
    port_hdr["attach_flags"] = 0x20;
    roads.push_back(
        later_slot("0x1000", "HusuurjNupM6/8/5/6", 166, {{"hdr", port_hdr}},
                   {"port-shape", "frag-port", "port-parent", "pair", "percent-parent", SPARE[0]}));
    roads.push_back(later_slot("0x5006", "subscriber-6", 166,
                               {{"hdr", header("line", 65, 0x1000, 19)}},
                               {"line", "sub-parent", "marks-two-types", SPARE[0]}));
    for (slot &sl : roads) {
        // Both flags are set against later_slot()'s defaults: on a roads card these two slots are
        // attached at the start whether or not bit 0 is set.
        sl.kinds_start = false;
        sl.starts_attached = true;
    }
    // Before the slots reached only through batches, which come last.
    auto at = std::find_if(s.slots.begin(), s.slots.end(),
                           [](const slot &sl) { return sl.grouped_only; });
    // Without a grouped-only slot `at` is the end and this appends. Otherwise the grouped-only
    // slots move up by two, so indexes into one scenario's slots do not carry over to the other.
    s.slots.insert(at, roads.begin(), roads.end());
}

bool defines_fragment(const std::string &choice)
{
    return choice == "frag-port";
}

bool refers_to_fragment(const std::string &choice)
{
    return choice == "frag-sub";
}

// For kinds = 14 (binary 1110), bit 1 turns on the aggregate policer and bits 2-3 give 3, so
// egress is 2 and ingress 1. The egress value is written for every card, also for kinds = 0; the
// other two keys are left untouched unless their bits ask for them.
void apply_card_kinds(const card_shape &c, json &config)
{
    json &sysdb = config["sysdb"];
    if (c.kinds & 2)
        sysdb["/cfg/gl/prm/qos-mode/node/all/bundle-agg-policer"] = 1;
    static const int EGRESS_VALUE[4] = {2, 0, 1, 2};
    const uint32_t coexist = (c.kinds >> 2) & 3;
    sysdb["/cfg/gl/prm/qos-mode/node/all/pwhe/sub/egress"] = EGRESS_VALUE[coexist];
    if (coexist == 3)
        sysdb["/cfg/gl/prm/qos-mode/node/all/pwhe/sub/ingress"] = 1;
}

bool starts_attached(const slot &sl, const card_shape &c)
{
    // A slot's own flag wins on any card; the kinds flag counts only together with bit 0.
    return sl.starts_attached || (sl.kinds_start && (c.kinds & 1));
}

std::string describe_kinds(const card_shape &c)
{
    // Each part brings its own leading comma, so the text can be added to the card's other words
    // and is empty for kinds = 0.
    std::string out;
    if (c.kinds & 1)
        out += ", the later kinds attached (Bundle-Ether1 and BVI1 egress, subscriber-1 and "
               "subscriber-2 as a shared instance, subscriber-5 under PW-Ether1.10, sixteen VLAN "
               "sub-interfaces)";
    if (c.kinds & 2)
        out += ", bundle aggregate policer mode";
    if (c.kinds & CARD_ROADS)
        out += ", the roads (HusuurjNupM6/8/5/6 and Bundle-Ether1 egress with a lone 5 Gbps port "
               "shaper, subscriber-6 under HusuurjNupM6/8/5/6, service fragments)";
    static const char *const COEXIST[4] = {"", ", PWHE egress coexistence 0",
                                           ", PWHE egress coexistence 1",
                                           ", PWHE egress coexistence 2 and ingress 1"};
    // Selected by the same two bits as the values in apply_card_kinds(), so the two tables have to
    // be changed together.
    return out + COEXIST[(c.kinds >> 2) & 3];
}

size_t batch_group_count()
{
    return groups().size();
}

// Works out what a batch step sends without sending it. `held` gives the policy a slot holds now,
// or an empty string for none. A slot whose policy is replaced appears in both lists, an empty
// slot only among the added. When no slot needs a change, both lists are empty.
batch_plan plan_batch(const step &st, const std::function<std::string(uint32_t)> &held)
{
    const scenario &s = the_scenario();
    const std::vector<uint32_t> &g = groups()[st.a % groups().size()];
    const uint32_t mode = st.b % 4;
    batch_plan p;
    // The two modes in which the add batch does not wait for the answer to the removal batch.
    p.pipelined = mode == 1 || mode == 3;
    for (size_t n = 0; n < g.size(); n++) {
        const uint32_t i = g[n];
        const std::vector<std::string> &choices = s.slots[i].choices;
        const std::string now = held(i);
        if (mode == 2) {
            // Slots that hold nothing are skipped in the two removing modes, so a removal is not
            // planned for an attachment that does not exist.
            if (!now.empty())
                p.removed.push_back(i);
        } else if (mode == 3) {
            if (!now.empty()) {
                p.removed.push_back(i);
                p.added.push_back({i, now});
            }
        } else {
            // Neighbours in a group get successive choices. With b = 9 the mode is 1 and the
            // offset 9 / 4 = 2: the first slot wants choice 2, the second choice 3, and a fourth
            // slot with five choices wraps to choice 0.
            const std::string &want = choices[(st.b / 4 + n) % choices.size()];
            if (now == want)
                continue; // the interface manager sends nothing for it
            if (!now.empty())
                p.removed.push_back(i);
            p.added.push_back({i, want});
        }
    }
    return p;
}

std::string describe_batch(const step &st)
{
    const scenario &s = the_scenario();
    const std::vector<uint32_t> &g = groups()[st.a % groups().size()];
    std::string names;
    for (uint32_t i : g) {
        if (!names.empty())
            names += ", ";
        // Tested before a title is added, so the list may run past 160 characters by one title and
        // then ends in "...". The count in front of it still covers the whole group.
        if (names.size() > 160) {
            names += "...";
            break;
        }
        names += s.slots[i].title();
    }
    std::string out =
        "batch of " + std::to_string(g.size()) + " (" + names + ") " + BATCH_MODES[st.b % 4];
    // Only the two attaching modes choose policies; the others depend on what the slots hold,
    // which the step alone does not tell.
    if (st.b % 4 < 2) {
        out += ":";
        for (size_t n = 0; n < g.size() && n < 8; n++) {
            const std::vector<std::string> &c = s.slots[g[n]].choices;
            // The same formula as in plan_batch(), so the words name what each slot is meant to
            // hold, including slots that hold it already and are left out of the plan.
            out += " " + choice_text(c[(st.b / 4 + n) % c.size()]);
        }
        if (g.size() > 8)
            out += " ...";
    }
    return out;
}

// Turns a drawn number into the index of a group whose slots all belong to the focus. With groups
// 0, 1 and 5 fitting, a = 7 gives 7 % 3 = 1 and so group 1. When none fits, the number is returned
// as drawn and plan_batch() reduces it itself.
uint32_t aim_batch(const focus &f, uint32_t a)
{
    std::vector<uint32_t> mine;
    for (uint32_t n = 0; n < groups().size(); n++) {
        bool all = true;
        for (uint32_t i : groups()[n])
            all = all && std::find(f.slots.begin(), f.slots.end(), i) != f.slots.end();
        if (all)
            mine.push_back(n);
    }
    return mine.empty() ? a : mine[a % mine.size()];
}

policy_plan plan_policy(const step &st, const json &config)
{
    const json &pm = config["policy_maps"];
    policy_plan p;
    const uint32_t op = st.a % 3;
    // 0 and 1 each act on one spare policy, 2 is the rename. Whether a policy is created or
    // deleted depends on the configuration passed in, so the same step can do either at different
    // places in a sequence.
    if (op < 2) {
        p.name = SPARE[op];
        p.op = pm.contains(p.name) ? policy_plan::remove : policy_plan::create;
        p.def = spare_def(st.b);
        return p;
    }
    const bool a = pm.contains(SPARE[0]), b = pm.contains(SPARE[1]);
    // A rename needs exactly one spare policy: with none there is no source, with both the target
    // name is taken. The plan then goes back without a name.
    if (a == b)
        return p;
    p.op = policy_plan::rename;
    // With only spare-b configured, `a` is false, so the name is spare-b and the target spare-a.
    // The definition is the one configured now, so a rename keeps the variant the policy was
    // created with.
    p.name = SPARE[a ? 0 : 1];
    p.to = SPARE[a ? 1 : 0];
    p.def = pm[p.name];
    return p;
}

std::string describe_policy(const step &st)
{
    const uint32_t op = st.a % 3;
    // The step does not show whether the policy will exist when it runs, so the words give both
    // outcomes.
    if (op < 2)
        return std::string("policy ") + SPARE[op] + " created (as variant " +
               std::to_string(st.b % 2) + ") or, when it exists, deleted";
    return "the spare policy that exists renamed to the other, its attachments sent again";
}

} // namespace diff
