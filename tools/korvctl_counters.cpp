/*
 * Runs two operator commands against the agent through the caller's request function, after
 * turning names into handles with a korvctl_card. A clear first asks which directions carry a
 * policy, sends one request for those, then polls for the replies and reports per direction.
 * Traffic reads the classes of the interface's record, narrows the typed name to exactly one, and
 * sends that class's position with the counts. Both return their exit code; reasons for a failure
 * go to standard error, results to standard output.
 */
#include "tools/korvctl_counters.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "common/im_msg.h"
#include "common/rate_text.h"
#include "common/result_text.h"
#include "tools/korvctl_card.h"

namespace
{

using plat::json;

bool is_dir(const std::string &w)
{
    return w == "input" || w == "output";
}

std::string error_of(const json &ans)
{
    // A nonzero return code wins over the error text; a code that is absent, 0 or not an unsigned
    // number falls back to that text.
    uint32_t rc =
        ans.contains("rc") && ans["rc"].is_number_unsigned() ? ans["rc"].get<uint32_t>() : 0;
    return rc ? qos_rc_describe(rc) : ans.value("error", "no answer");
}

// The interface of NAME, or 0 with the reason printed and the exit code in *code.
uint32_t interface_of(korvctl_card &card, const std::string &name, int *code)
{
    // A number is taken as a handle even when the card does not describe it, so a nonzero result
    // does not prove that the card knows the interface.
    uint32_t ifh = card.handle_of(name);
    if (!ifh)
        *code = card.say_not_found(name);
    return ifh;
}

// ---- clear ---------------------------------------------------------------------------------

// The interface manager's replies to the clear items sent from reply `from` on, one per
// direction asked, by direction; bounded by `timeout_ms`.
std::map<std::string, json> clear_replies(const korvctl_request_fn &request, uint64_t from,
                                          uint32_t ifh, size_t items, int timeout_ms)
{
    // Keyed by direction because each poll starts again at `from`: a reply seen twice overwrites
    // its entry, and out.size() counts directions, not messages.
    std::map<std::string, json> out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // With 0 items the loop does not run. The deadline is tested between polls, so a slow request
    // can carry the wait past it.
    while (out.size() < items && std::chrono::steady_clock::now() < until) {
        json ans = request({{"cmd", "im_replies"}, {"from", from}, {"im_cmd", IM_CMD_DPC}});
        if (ans.value("ok", true) == false)
            break;
        for (const json &r : ans.value("replies", json::array())) {
            // Skips messages that are not a statistics clear or whose first handle is another
            // interface's. The contains and empty tests must come first, since indexing a const
            // value by a missing key is undefined.
            if (r.value("dpc_type", 0u) != IM_DPC_CLEAR_STATS || !r.contains("ifhs") ||
                r["ifhs"].empty() || r["ifhs"][0] != ifh)
                continue;
            out[r.value("caps", 0u) == IM_CAPS_EGRESS ? "output" : "input"] = r;
        }
        if (out.size() < items)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
}

// The card's names of `ifhs`, joined by `sep`.
std::string labels(korvctl_card &card, const std::vector<uint32_t> &ifhs, const char *sep = ", ")
{
    std::string out;
    for (uint32_t ifh : ifhs)
        out += (out.empty() ? "" : sep) + card.label(ifh);
    return out;
}

// Clears the directions that carry a policy, and says of each what was cleared; a direction
// without one is not sent (the agent answers such a clear with 0, or for a PWHE interface with a
// refusal, and clears nothing either way).
int clear(const std::vector<std::string> &args, bool json_out, const korvctl_request_fn &request,
          korvctl_card &card, int timeout_ms)
{
    if (args.size() < 2 || args.size() > 3 || (args.size() == 3 && !is_dir(args[2])))
        return 2;
    int code = 0;
    uint32_t ifh = interface_of(card, args[1], &code);
    if (!ifh)
        return code;
    std::string label = card.label(ifh);
    std::vector<std::string> dirs = {"input", "output"};
    if (args.size() == 3)
        dirs = {args[2]};
    std::map<std::string, std::string> carried; // direction -> policy
    for (const std::string &d : dirs) {
        std::string policy;
        int has = korvctl_policy_of(request, label + " " + d, ifh, d == "output", &policy);
        // The read failed and korvctl_policy_of has printed why. No clear has been sent yet, so
        // stopping here leaves the counters untouched.
        if (has < 0)
            return 1;
        if (has > 0)
            carried[d] = policy;
    }
    if (carried.empty()) {
        std::vector<uint32_t> of = card.member_of(ifh);
        std::fprintf(stderr, "korvctl: %s carries no %spolicy: nothing to clear%s\n", label.c_str(),
                     dirs.size() == 1 ? (dirs[0] + " ").c_str() : "",
                     of.empty()
                         ? ""
                         : (" (as a member it carries the records of " + labels(card, of, " and ") +
                            (of.size() == 1 ? " and its" : " and their") +
                            " sub-interfaces: clear them by their names)")
                               .c_str());
        return 1;
    }
    // The direction is named only when a single one is to be cleared. Asked for both while only
    // output carries a policy, carried holds one entry and dir is 1; with both carried, dir is
    // left out and one request covers them.
    json req = {{"cmd", "im_clear"}, {"ifh", ifh}};
    if (carried.size() == 1)
        req["dir"] = carried.begin()->first == "output" ? 1 : 0;
    json sent = request(req);
    if (sent.value("ok", false) != true) {
        std::fprintf(stderr, "korvctl: the clear was not sent: %s\n", error_of(sent).c_str());
        return 1;
    }
    size_t items = sent.value("items", size_t(0));
    std::map<std::string, json> replies =
        clear_replies(request, sent.value("from", uint64_t(0)), ifh, items, timeout_ms);
    int rc = replies.size() == items ? 0 : 1;
    json out = json::array();
    // Walks the directions asked for, not those carried, so the JSON also lists a direction
    // without a policy. A carried one still without a reply gets no element.
    for (const std::string &dir : dirs) {
        auto policy = carried.find(dir);
        if (policy == carried.end()) {
            out.push_back({{"interface", label},
                           {"direction", dir},
                           {"policy", nullptr},
                           {"cleared", false}});
            if (!json_out)
                std::printf("%s %s: no policy, nothing to clear\n", label.c_str(), dir.c_str());
            continue;
        }
        auto r = replies.find(dir);
        if (r == replies.end())
            continue;
        // A reply with no status list, or an empty one, reads as status 0, that is, cleared. Just
        // the first status counts, matching the one handle that clear_replies compared.
        uint32_t status = r->second["status"].empty() ? 0 : r->second["status"][0].get<uint32_t>();
        out.push_back({{"interface", label},
                       {"direction", dir},
                       {"policy", policy->second},
                       {"cleared", status == 0},
                       {"status", status},
                       {"status_text", qos_rc_describe(status)}});
        // One refused direction makes the whole command exit with 1, even if the other was
        // cleared. The message goes to standard error, so JSON on standard output stays parseable.
        if (status) {
            rc = 1;
            std::fprintf(stderr, "korvctl: the clear of %s %s was refused: %s\n", label.c_str(),
                         dir.c_str(), qos_rc_describe(status).c_str());
        } else if (!json_out) {
            std::printf("cleared the counters of %s %s (policy %s)\n", label.c_str(), dir.c_str(),
                        policy->second.c_str());
        }
    }
    if (replies.size() < items)
        std::fprintf(stderr, "korvctl: the agent did not answer the clear of %s within %d ms\n",
                     label.c_str(), timeout_ms);
    if (json_out)
        std::printf("%s\n", out.dump(2).c_str());
    return rc;
}

// ---- traffic -------------------------------------------------------------------------------

struct traffic_args {
    std::string name, dir, cls, via;
    json fields = json::object(); // packets, bytes, exceed, violate, drops, wred
};

bool whole_number(const std::string &s, uint64_t *v)
{
    // Base 0 takes decimal, hexadecimal and octal: "1500" and "0x5dc" both give 1500. strtoull
    // would wrap "-1" to a huge value, so a leading minus is refused; "1500x" stops at the x and
    // fails the end test. *v is written even when the result is false.
    errno = 0;
    char *end = nullptr;
    *v = std::strtoull(s.c_str(), &end, 0);
    return !s.empty() && s[0] != '-' && !errno && *end == '\0';
}

// NAME [input|output] CLASS PACKETS [key value]...
bool parse_traffic(const std::vector<std::string> &args, traffic_args *t)
{
    size_t i = 1;
    if (i >= args.size())
        return false;
    t->name = args[i++];
    // A direction word right after NAME is taken as the direction, so a class itself called input
    // or output needs the direction in front of it.
    if (i < args.size() && is_dir(args[i]))
        t->dir = args[i++];
    if (i + 2 > args.size())
        return false;
    t->cls = args[i++];
    uint64_t v = 0;
    if (!whole_number(args[i++], &v))
        return false;
    t->fields["packets"] = v;
    // Takes the rest in pairs. "traffic NAME gold 1000 bytes 1500" is six words: i goes from 4 to
    // 6 and the final test passes. Without the 1500 there are five, i stays 4 and the result is a
    // usage error. A repeated key keeps its last value.
    for (; i + 1 < args.size(); i += 2) {
        const std::string &key = args[i];
        if (key == "via") {
            t->via = args[i + 1];
            continue;
        }
        if (key != "bytes" && key != "exceed" && key != "violate" && key != "drops" &&
            key != "wred")
            return false;
        if (!whole_number(args[i + 1], &v))
            return false;
        t->fields[key] = v;
    }
    return i == args.size();
}

// A class of the interface that the name given can mean.
struct class_match {
    std::string dir;
    // The class's index within its record. The two records of a classification-plus-queuing pair
    // each count from 0, so the index is only meaningful together with name.record_policy.
    size_t position;
    korvctl_class_name name;
};

// An interface whose own record has no classes: it carries no policy, or its members (or
// network processors) carry the classes; says which, and for members how to name one.
int no_classes_of_its_own(const traffic_args &t, uint32_t ifh, const korvctl_request_fn &request,
                          korvctl_card &card)
{
    std::string label = card.label(ifh), dir = t.dir.empty() ? "" : " " + t.dir;
    std::vector<uint32_t> members;
    bool carried = false;
    for (const std::string &d : {std::string("input"), std::string("output")}) {
        std::string policy;
        if (!t.dir.empty() && d != t.dir)
            continue;
        int has = korvctl_policy_of(request, label + " " + d, ifh, d == "output", &policy);
        if (has < 0)
            return 1;
        if (has == 0)
            continue;
        carried = true;
        // Chooses which member list the agent is asked for, pin-down or bundle. A member found in
        // both directions is named once.
        bool pwhe = card.is_pwhe_or_sub(ifh);
        if (pwhe || card.is_bundle_or_sub(ifh))
            for (uint32_t m : korvctl_members(request, ifh, pwhe, d == "output"))
                if (std::find(members.begin(), members.end(), m) == members.end())
                    members.push_back(m);
    }
    if (!carried)
        std::fprintf(stderr, "korvctl: no policy on %s%s\n", label.c_str(), dir.c_str());
    else if (!members.empty())
        std::fprintf(stderr,
                     "korvctl: %s%s is programmed on its members: name the one the traffic "
                     "crosses with via MEMBER (%s)\n",
                     label.c_str(), dir.c_str(), labels(card, members).c_str());
    else if (card.is_virtual(ifh))
        std::fprintf(stderr,
                     "korvctl: %s%s is programmed on each network processor, whose records this "
                     "command does not reach (show summary queue %s lists them)\n",
                     label.c_str(), dir.c_str(), label.c_str());
    else
        std::fprintf(stderr, "korvctl: %s%s carries its policy on no member\n", label.c_str(),
                     dir.c_str());
    return 1;
}

int traffic(const std::vector<std::string> &args, bool json_out, const korvctl_request_fn &request,
            korvctl_card &card)
{
    traffic_args t;
    if (!parse_traffic(args, &t))
        return 2;
    int code = 0;
    uint32_t ifh = interface_of(card, t.name, &code);
    if (!ifh)
        return code;
    uint32_t member = 0;
    if (!t.via.empty() && !(member = interface_of(card, t.via, &code)))
        return code;
    bool pwhe = member && card.is_pwhe(ifh);
    // A member's record is keyed by the member, under its bundle or PWHE interface.
    uint32_t key = member ? member : ifh;
    std::vector<class_match> matches;
    std::vector<std::string> known;
    std::map<std::string, std::vector<korvctl_class_name>> classes_of; // by direction
    for (const std::string &d : {std::string("input"), std::string("output")}) {
        if (!t.dir.empty() && d != t.dir)
            continue;
        // Kept past the loop, since naming the leaf classes after a refusal needs this list again.
        std::vector<korvctl_class_name> &classes = classes_of[d];
        std::string what = card.label(ifh) + (member ? " via " + card.label(member) : "") + " " + d;
        // Without a member both parent arguments are 0 and the interface's own record is read.
        // With one, the member is the key and the interface goes in exactly one of the two places,
        // bundle or PWHE.
        if (!korvctl_record_classes(request, what, key, member && !pwhe ? ifh : 0, pwhe ? ifh : 0,
                                    d == "output", &classes))
            return 1;
        for (size_t i = 0; i < classes.size(); i++) {
            const korvctl_class_name &c = classes[i];
            std::string qualified = c.policy + "/" + c.cls;
            known.push_back(qualified + " (" + d + ")");
            // The bare name matches in every policy of the tree and in each direction read. With
            // gold in policies top and sub, "gold" gives two matches and is refused below, while
            // "sub/gold" gives one. The same policy attached both ways still needs a direction to
            // tell its classes apart.
            if (t.cls == c.cls || t.cls == qualified)
                matches.push_back({d, c.position, c});
        }
    }
    std::string label = card.label(ifh) + (member ? " via " + card.label(member) : "");
    if (matches.size() != 1) {
        std::string list;
        for (const std::string &k : known)
            list += (list.empty() ? "" : ", ") + k;
        // An empty list without via can mean that the classes sit on member records, so the agent
        // is asked further for a more exact message.
        if (known.empty() && !member)
            return no_classes_of_its_own(t, ifh, request, card);
        if (known.empty())
            std::fprintf(stderr, "korvctl: no policy on %s%s\n", label.c_str(),
                         t.dir.empty() ? "" : (" " + t.dir).c_str());
        else
            std::fprintf(stderr, "korvctl: %s names %s class of %s; its classes: %s\n",
                         t.cls.c_str(), matches.empty() ? "no" : "more than one", label.c_str(),
                         list.c_str());
        return 1;
    }
    const class_match &m = matches[0];
    // Starts from the counts the user gave, so an omitted one is not sent. parse_traffic admits no
    // key that could collide with those added here.
    json req = t.fields;
    req["cmd"] = "traffic";
    req["ifh"] = ifh;
    req["dir"] = m.dir == "output" ? 1 : 0;
    req["class"] = m.position;
    req["policy"] = m.name.record_policy;
    // The keys are the other way round from the lookup above: ifh stays the interface named, and
    // the member goes beside it in ul_ifh.
    if (member)
        req["ul_ifh"] = member;
    json ans = request(req);
    // Tested before the general refusal, which this answer would also match, so that the user gets
    // class names to choose from.
    if (ans.value("ok", false) != true && ans.contains("leaf_classes")) {
        // A class with a child policy: the names of the leaf classes beneath it, as given.
        std::string leaves;
        // The agent gives positions, which are looked up in the list read earlier for this
        // direction; one without a match is left out.
        for (const json &at : ans["leaf_classes"])
            for (const korvctl_class_name &c : classes_of[m.dir])
                if (at.is_number_unsigned() && c.position == at.get<size_t>())
                    leaves += (leaves.empty() ? "" : ", ") + c.policy + "/" + c.cls;
        std::fprintf(stderr,
                     "korvctl: class %s (policy %s) of %s %s has a child policy and counts no "
                     "traffic of its own: name one of its leaf classes%s%s\n",
                     m.name.cls.c_str(), m.name.policy.c_str(), label.c_str(), m.dir.c_str(),
                     leaves.empty() ? "" : ": ", leaves.c_str());
        return 1;
    }
    if (ans.value("ok", false) != true) {
        std::fprintf(stderr, "korvctl: the traffic was refused: %s\n", error_of(ans).c_str());
        return 1;
    }
    if (json_out) {
        std::printf("%s\n", ans.dump(2).c_str());
        return 0;
    }
    std::printf("%s packets through class %s (policy %s) of %s %s\n",
                qos_grouped(t.fields["packets"].get<uint64_t>()).c_str(), m.name.cls.c_str(),
                m.name.policy.c_str(), label.c_str(), m.dir.c_str());
    // The packets and bytes of the traffic each counter took; where the card's counter holds
    // another figure (an engine that counts a transmitted packet twice, or the drops in its
    // transmit counter), that figure too.
    for (const json &c : ans.value("counters", json::array())) {
        uint64_t pkts = c.value("pkts", uint64_t(0)), bytes = c.value("bytes", uint64_t(0));
        // Missing traffic figures default to the counter's own, and nothing is appended. With pkts
        // 2000 and traffic_pkts 1000 the line shows 1,000 packets and adds that the card's counter
        // holds 2,000.
        uint64_t tp = c.value("traffic_pkts", pkts), tb = c.value("traffic_bytes", bytes);
        std::string held = tp == pkts && tb == bytes
                               ? ""
                               : " (the card's counter: " + qos_grouped(pkts) + " packets, " +
                                     qos_grouped(bytes) + " bytes)";
        std::printf("  %-9s %s packets, %s bytes%s\n", (c.value("role", "") + ":").c_str(),
                    qos_grouped(tp).c_str(), qos_grouped(tb).c_str(), held.c_str());
    }
    return 0;
}

} // namespace

int korvctl_counters(const std::vector<std::string> &args, bool json_out,
                     const korvctl_request_fn &request, const std::string &runtime_dir,
                     int timeout_ms)
{
    // Each call has its own card, whose file is read at the first name looked up, so a usage error
    // is returned without touching it.
    korvctl_card card(runtime_dir);
    if (!args.empty() && args[0] == "clear")
        return clear(args, json_out, request, card, timeout_ms);
    if (!args.empty() && args[0] == "traffic")
        return traffic(args, json_out, request, card);
    return 2;
}
