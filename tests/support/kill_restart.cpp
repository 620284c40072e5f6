#include "tests/support/kill_restart.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <tuple>
#include <unistd.h>

#include "agent/core/chkpt_records.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "tests/support/models.h"

namespace e2e
{

using plat::json;

uint64_t num(const json &v)
{
    return plat::json_u64(v, 0);
}

std::string hex(uint64_t v)
{
    std::ostringstream o;
    o << "0x" << std::hex << v;
    return o.str();
}

namespace
{

constexpr int IM_CAPS_ADD = IM_CMD_CAPS_ADD;
constexpr int IM_CAPS_REM = IM_CMD_CAPS_REM;
constexpr int IM_MEMBER_ADD = IM_CMD_UL_ADD;
constexpr int IM_MEMBER_REMOVE = IM_CMD_UL_REM;
constexpr uint32_t FLAG_REMOVE_AND_ADD = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
constexpr uint32_t COUNT_AHEAD = 1000000000; // a fault set this far ahead counts calls

int dir_of_caps(const json &att)
{
    return num(att.value("caps", json(165))) == IM_CAPS_EGRESS ? 1 : 0;
}

// ---- Waiting on the agent -------------------------------------------------------------------

// Repeats `req` until `pred` holds on an ok answer; false once the program ended, after
// WAIT_MS of pauses between polls or after WAIT_UNANSWERED requests in a row went unanswered. The
// bounds are generous: a loaded machine only makes a run slower, and a wait that still ends
// unmet is reported by its caller, never taken for the event it waited for (a kill point must
// not move with the machine's load).
constexpr int WAIT_MS = 60000;      // a minute of pauses, the polls of a busy agent besides
constexpr int WAIT_UNANSWERED = 12; // each request waits 10 s for its answer
constexpr int ANSWER_MS = 10000;
constexpr int START_MS = 60000;

template <typename Pred>
bool wait_until(process &p, const json &req, Pred pred, int wait_ms = WAIT_MS)
{
    int unanswered = 0;
    for (pacer pace(wait_ms); pace.more() && unanswered < WAIT_UNANSWERED; pace.pause()) {
        if (!p.running())
            return false;
        json ans = p.request(req, ANSWER_MS);
        if (ans["ok"] == true && pred(ans))
            return true;
        unanswered = ans.contains("error") ? unanswered + 1 : 0;
    }
    return false;
}

// Starts the agent in `dir`; sets `k`'s fault before the servers come up (so that the restart's
// replay and reconciliation meet it) when `fault_at_start`. Nothing is asked of a program that
// died.
std::unique_ptr<process> start(const std::string &bin, const runtime_dir &dir, const kill_point *k)
{
    auto p = std::make_unique<process>(bin, dir);
    if (!p->wait_ready(START_MS))
        return p;
    if (k && !k->call.empty())
        p->request({{"cmd", "fault"}, {"call", k->call}, {"nth", k->nth}});
    p->request({{"cmd", "uidb_server"}, {"state", "up"}});
    p->request({{"cmd", "prm_server"}, {"state", "up"}});
    return p;
}

// The placeholder parent the agent makes to hold the subscribers of a sub-interface without a
// policy (an "if_qos_list" record): it programs nothing, is neither saved nor replayed (the
// restore makes it again, marked replayed so that mark-and-sweep keeps it).
bool placeholder_parent(const json &r)
{
    return (num(r["flags"]) & IF_QOS_FLAG_DUMMY_PARENT) && num(r["pgm"]) == 0;
}

// The placeholder a change leaves for an attachment it could not apply (a policy modification
// whose target no longer takes the policy: docs/modification-apply.md), shown inconsistent: it
// programs nothing and is not saved (a restart's replay attaches the interface as a first
// attach), so it has neither a checkpoint record nor a policy version of its own.
bool inconsistent_placeholder(const json &r)
{
    return num(r["instance_type"]) == IF_QOS_INSTANCE_DUMMY && num(r["pgm"]) == 0;
}

} // namespace

bool wait_in_sync(process &p, int wait_ms)
{
    if (!wait_until(
            p, {{"cmd", "ready"}},
            [](const json &a) {
                return a["ready"] == true && a["replay_done"] == true && a["state"] == "In sync" &&
                       num(a["deferred"]) == 0;
            },
            wait_ms))
        return false;
    // Member records, placeholder parents and shared-instance records keep the mark (nothing
    // reads it on them: mark-and-sweep leaves an instance record to its users).
    return wait_until(
        p, {{"cmd", "if_qos_list"}},
        [](const json &a) {
            for (const json &r : a["records"])
                if (num(r["ul_ifh"]) == 0 && !(num(r["pwhe_flags"]) & IF_QOS_PWHE_MEMBER) &&
                    !(num(r["instance_type"]) & IF_QOS_INSTANCE_RECORD) &&
                    (num(r["flags"]) & IF_QOS_FLAG_REPLAYED) && !placeholder_parent(r))
                    return false;
            return true;
        },
        wait_ms);
}

namespace
{

size_t reply_count(process &p, int im_cmd)
{
    return p.request({{"cmd", "im_replies"}, {"im_cmd", im_cmd}})["replies"].size();
}

// Waits until the agent answered `im_cmd` once more than `before`, or died. False when it is
// still running without that answer: whatever the caller does next would not happen at a
// kill point the seed names.
bool wait_answer_or_death(process &p, int im_cmd, size_t before)
{
    return wait_until(p, {{"cmd", "im_replies"}, {"im_cmd", im_cmd}},
                      [&](const json &a) { return a["replies"].size() > before; }) ||
           !p.running();
}

// After the agent answered an operation: In sync with nothing deferred, so that the writes the
// operation makes after its answer are made (and counted) before it is killed or its count is
// read. True when quiet or no longer running.
bool wait_quiet(process &p)
{
    return wait_until(
               p, {{"cmd", "ready"}},
               [](const json &a) { return a["state"] == "In sync" && num(a["deferred"]) == 0; }) ||
           !p.running();
}

void set_fault(process &p, const kill_point &k, uint32_t *writes)
{
    if (writes)
        p.request({{"cmd", "fault"}, {"call", k.call}, {"nth", COUNT_AHEAD}});
    else if (k.nth)
        p.request({{"cmd", "fault"}, {"call", k.call}, {"nth", k.nth}});
}

// The calls of the counting fault made so far, then the agent is killed (kill -9 either way).
void count_and_kill(process &p, const kill_point &k, uint32_t *writes)
{
    if (writes && p.running()) {
        json q = p.request({{"cmd", "fault"}, {"call", k.call}, {"query", true}});
        *writes = uint32_t(COUNT_AHEAD - 1 - num(q["skip"]));
        p.request({{"cmd", "fault"}, {"call", k.call}, {"mode", "off"}});
    }
    if (p.running())
        p.kill(SIGKILL);
    p.wait_exit();
}

json removes_of(const json &atts)
{
    json out = json::array();
    for (const json &a : atts)
        out.push_back({{"ifh", a["ifh"]}, {"caps", a.value("caps", json(165))}});
    return out;
}

void write_config(const runtime_dir &dir, json config, const json &attachments)
{
    config["attachments"] = attachments;
    dir.write_doc("config", config);
}

// The attachments with the bundle's new member in the replication lists of those on the bundle,
// its sub-interfaces and the satellite interfaces it is the redundant ICL of, as the interface
// manager replays them once the member joined.
json with_member(const kill_scenario &s, json atts)
{
    std::set<std::string> on_bundle = {s.bundle};
    for (const json &i : s.card["interfaces"])
        if (i.value("parent_ifh", "") == s.bundle ||
            (i.value("icl_redundant", false) && i.value("icl_ifh", "") == s.bundle))
            on_bundle.insert(i["ifh"].get<std::string>());
    char repl[33];
    std::snprintf(repl, sizeof repl, "%02x%030d", s.new_member_ul_id, 0);
    for (json &a : atts)
        if (on_bundle.count(a["ifh"].get<std::string>()) && a.contains("latest")) {
            a["latest"]["ifhs"].push_back(s.new_member);
            a["latest"]["repl"].push_back(repl);
        }
    return atts;
}

// The attachments without `member` in the replication lists of those on the bundle, its
// sub-interfaces and the satellite interfaces it is the redundant ICL of, as the interface manager
// replays them once the member left.
json without_member(const json &atts, const std::string &member)
{
    uint64_t gone = num(json(member));
    json out = atts;
    for (json &a : out) {
        if (!a.contains("latest") || !a["latest"].is_object() || !a["latest"].contains("ifhs"))
            continue;
        json &l = a["latest"];
        for (size_t i = 0; i < l["ifhs"].size(); i++)
            if (num(l["ifhs"][i]) == gone) {
                l["ifhs"].erase(i);
                if (l.contains("repl") && i < l["repl"].size())
                    l["repl"].erase(i);
                if (l.contains("bases") && i < l["bases"].size())
                    l["bases"].erase(i);
                break;
            }
    }
    return out;
}

// ---- Audit helpers -----------------------------------------------------------------------------

struct record_view {
    const json *r;
    uint64_t ifh, ul_ifh, dir, pgm, chip;
};

std::vector<record_view> views_of(const json &records)
{
    std::vector<record_view> out;
    for (const json &r : records)
        out.push_back(
            {&r, num(r["ifh"]), num(r["ul_ifh"]), num(r["dir"]), num(r["pgm"]), num(r["chip"])});
    return out;
}

std::string rec_name(const record_view &v)
{
    return "record ifh " + hex(v.ifh) + " ul_ifh " + hex(v.ul_ifh) + " dir " +
           std::to_string(v.dir);
}

void audit_tm(const audit_input &in, const std::vector<record_view> &recs,
              std::vector<std::string> &out)
{
    std::map<uint64_t, int> on_card;
    for (const json &t : in.hal_tm["model"]["tm_keys"])
        on_card[num(t["tm_key"])]++;
    std::set<uint64_t> claimed;
    for (const record_view &v : recs)
        if (v.pgm & IF_QOS_PGM_TM) {
            uint64_t key = num((*v.r)["tm_key"]);
            claimed.insert(key);
            if (!on_card.count(key))
                out.push_back(rec_name(v) + " is programmed in the traffic manager, but its tree " +
                              hex(key) + " is not on the line card");
        }
    for (const auto &[key, n] : on_card) {
        if (!claimed.count(key))
            out.push_back("traffic-manager tree " + hex(key) + " belongs to no record");
        if (n > 1)
            out.push_back("traffic-manager tree " + hex(key) + " is programmed " +
                          std::to_string(n) + " times");
    }
}

// The direction of a key-manager attachment, 1 for egress.
uint64_t km_dir(const json &attachment)
{
    const json &d = attachment["direction"];
    return d.is_string() ? (d == "egress" || d == "out" ? 1 : 0) : num(d);
}

void audit_km(const audit_input &in, const std::vector<record_view> &recs,
              std::vector<std::string> &out)
{
    using key = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>;
    std::map<key, int> on_card;
    for (const json &a : in.km["attachments"]) {
        on_card[{num(a["ifh"]), num(a["ul_ifh"]), num(a["chip"]), km_dir(a)}]++;
    }
    std::set<key> claimed;
    for (const record_view &v : recs)
        if (v.pgm & IF_QOS_PGM_KM) {
            key k{v.ifh, v.ul_ifh, v.chip, v.dir};
            claimed.insert(k);
            if (!on_card.count(k))
                out.push_back(rec_name(v) + " is programmed in the key manager, but the line card "
                                            "has no attachment of it");
        }
    for (const auto &[k, n] : on_card) {
        std::string name = "key-manager attachment ifh " + hex(std::get<0>(k)) + " ul_ifh " +
                           hex(std::get<1>(k)) + " chip " + std::to_string(std::get<2>(k)) +
                           " dir " + std::to_string(std::get<3>(k));
        if (!claimed.count(k))
            out.push_back(name + " belongs to no record");
        if (n > 1)
            out.push_back(name + " is programmed " + std::to_string(n) + " times");
    }
}

void audit_hash(const audit_input &in, const std::vector<record_view> &recs,
                std::vector<std::string> &out)
{
    size_t entries = in.hash["table"]["entries"].size();
    bool any_hash = false;
    for (const record_view &v : recs)
        any_hash = any_hash || (v.pgm & IF_QOS_PGM_HASH);
    // The entries' keys name no record, so only their absence can be tied to the store; the
    // detach of everything shows the rest.
    if (entries && !any_hash)
        out.push_back(std::to_string(entries) + " hash entries, but no record holds hash entries");
    if (!entries && any_hash)
        out.push_back("records hold hash entries, but the line card has none");
    std::set<std::string> keys;
    for (const json &e : in.hash["table"]["entries"])
        if (!keys.insert(e["channel"].dump() + "/" + e["key"].dump()).second)
            out.push_back("hash entry " + e["key"].dump() + " is programmed twice");
}

void audit_wred(const audit_input &in, const std::vector<record_view> &recs,
                std::vector<std::string> &out)
{
    std::set<std::pair<uint64_t, uint64_t>> on_card, claimed;
    for (const json &np : in.wred["table"]["nps"])
        for (const json &e : np["entries"])
            on_card.insert({num(np["np"]), num(e["idx"])});
    for (const record_view &v : recs)
        for (const json &c : (*v.r)["classes"])
            if (uint64_t idx = num(c["wred_offset_idx"])) {
                claimed.insert({v.chip, idx});
                if (!on_card.count({v.chip, idx}))
                    out.push_back(rec_name(v) + " holds WRED offset " + std::to_string(idx) +
                                  " on NP " + std::to_string(v.chip) +
                                  ", which is not on the line card");
            }
    for (const auto &[np, idx] : on_card)
        if (!claimed.count({np, idx}))
            out.push_back("WRED offset " + std::to_string(idx) + " on NP " + std::to_string(np) +
                          " belongs to no class");
}

void audit_uidb(const audit_input &in, const std::vector<record_view> &recs,
                std::vector<std::string> &out)
{
    std::set<std::pair<uint64_t, uint64_t>> claimed;
    std::map<std::pair<uint64_t, uint64_t>, json> on_card;
    for (const json &i : in.uidb["interfaces"])
        if (!i["features"].empty())
            on_card[{num(i["ifh"]), i["dir"] == "out" ? 1u : 0u}].push_back(i["features"]);
    for (const record_view &v : recs) {
        if (!(v.pgm & IF_QOS_PGM_UIDB) || (v.pgm & IF_QOS_PGM_UIDB_NOTED))
            continue;
        // Words are written under the record's own interface (a member record's, under its
        // bundle's or PWHE interface's, for every NP), never under the member port it names.
        claimed.insert({v.ifh, v.dir});
        if (!on_card.count({v.ifh, v.dir}))
            out.push_back(rec_name(v) + " has switched the micro-IDB on, but the line card holds "
                                        "no word of it");
    }
    // Noted stages and member records use their parent's words; a sub-interface or subscriber
    // line without a policy of its own in a direction carries words that inherit its parent's
    // (a line under a sub-interface, its grandparent's).
    std::map<uint64_t, std::vector<uint64_t>> children;
    for (const json &i : in.card["interfaces"])
        if (i.contains("parent_ifh"))
            children[num(i["parent_ifh"])].push_back(num(i["ifh"]));
    for (const json &sub : in.card.value("subscribers", json::array()))
        children[num(sub["parent_ifh"])].push_back(num(sub["ifh"]));
    for (const record_view &v : recs)
        if (v.pgm & IF_QOS_PGM_UIDB) {
            std::vector<uint64_t> walk = {v.ifh};
            for (size_t k = 0; k < walk.size(); k++) {
                claimed.insert({walk[k], v.dir});
                for (uint64_t child : children[walk[k]])
                    walk.push_back(child);
            }
        }
    for (const auto &[key, features] : on_card)
        if (!claimed.count(key))
            out.push_back("micro-IDB words of ifh " + hex(key.first) + " dir " +
                          std::to_string(key.second) + " belong to no record: " + features.dump());
}

// The record `recid` of `table` as a T; false when it is missing or shorter than a T.
template <typename T>
bool read_rec(const std::map<uint64_t, std::string> &table, uint64_t recid, T *out)
{
    auto it = table.find(recid);
    if (it == table.end() || it->second.size() < sizeof(T))
        return false;
    memcpy(out, it->second.data(), sizeof(T));
    return true;
}

void audit_chkpt(const audit_input &in, const std::vector<record_view> &recs,
                 std::vector<std::string> &out)
{
    static const std::map<uint64_t, std::string> none;
    auto table = [&](uint32_t t) -> const std::map<uint64_t, std::string> & {
        auto it = in.chkpt.find(t);
        return it == in.chkpt.end() ? none : it->second;
    };
    const auto &if_tbl = table(QOS_EA_CHKPT_TBL_IF_QOS);
    const auto &class_tbl = table(QOS_EA_CHKPT_TBL_CLASS);
    std::set<uint64_t> held, held_classes;
    for (const record_view &v : recs) {
        uint64_t recid = num((*v.r)["recid"]);
        for (const json &c : (*v.r)["classes"]) {
            uint64_t crec = num(c["recid"]);
            if (!crec)
                continue;
            held_classes.insert(crec);
            qos_ea_chkpt_class_rec cr;
            if (!read_rec(class_tbl, crec, &cr)) {
                out.push_back(rec_name(v) + ": its class record " + std::to_string(crec) +
                              " is not in the checkpoint");
                continue;
            }
            if (cr.wred_offset_idx != num(c["wred_offset_idx"]))
                out.push_back(rec_name(v) + ": class record " + std::to_string(crec) +
                              " saves WRED offset " + std::to_string(cr.wred_offset_idx) +
                              ", the class holds " + c["wred_offset_idx"].dump());
        }
        if (!recid) {
            if (!placeholder_parent(*v.r) && !inconsistent_placeholder(*v.r))
                out.push_back(rec_name(v) + " has no checkpoint record");
            continue;
        }
        held.insert(recid);
        qos_ea_chkpt_if_qos_rec r;
        if (!read_rec(if_tbl, recid, &r)) {
            out.push_back(rec_name(v) + ": its checkpoint record " + std::to_string(recid) +
                          " is missing");
            continue;
        }
        if (r.ifh != v.ifh || r.ul_ifh != v.ul_ifh || r.qos_ifh != num((*v.r)["qos_ifh"]))
            out.push_back(rec_name(v) + ": its checkpoint record " + std::to_string(recid) +
                          " names ifh " + hex(r.ifh) + " ul_ifh " + hex(r.ul_ifh));
        else if (r.pgm != v.pgm)
            out.push_back(rec_name(v) + ": pgm " + hex(v.pgm) + ", its checkpoint record saves " +
                          hex(r.pgm));
    }
    for (const auto &[recid, bytes] : if_tbl)
        if (!held.count(recid)) {
            qos_ea_chkpt_if_qos_rec r{};
            memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
            out.push_back("checkpoint record " + std::to_string(recid) + " (ifh " + hex(r.ifh) +
                          " ul_ifh " + hex(r.ul_ifh) + ") describes no record of the store");
        }
    for (const auto &[recid, bytes] : class_tbl)
        if (!held_classes.count(recid))
            out.push_back("class checkpoint record " + std::to_string(recid) +
                          " belongs to no class of the store");
}

void audit_replayed(const audit_input &in, const std::vector<record_view> &recs,
                    std::vector<std::string> &out)
{
    std::set<std::pair<uint64_t, uint64_t>> replayed;
    for (const json &a : in.replayed)
        replayed.insert({num(a["ifh"]), uint64_t(dir_of_caps(a))});
    std::set<std::pair<uint64_t, uint64_t>> parents;
    for (const record_view &v : recs)
        if (v.ul_ifh == 0 && num((*v.r)["instance_type"]) != IF_QOS_INSTANCE_RECORD) {
            parents.insert({v.ifh, v.dir});
            if (!replayed.count({v.ifh, v.dir}) && !placeholder_parent(*v.r))
                out.push_back(rec_name(v) + " is held, but the interface manager no longer "
                                            "replays it");
        }
    for (const auto &[ifh, dir] : replayed)
        if (!parents.count({ifh, dir}))
            out.push_back("the attachment ifh " + hex(ifh) + " dir " + std::to_string(dir) +
                          " is replayed, but the agent holds no record of it");
    for (const record_view &v : recs) {
        bool member = v.ul_ifh != 0 || (num((*v.r)["pwhe_flags"]) & IF_QOS_PWHE_MEMBER);
        if (!member && num((*v.r)["instance_type"]) != IF_QOS_INSTANCE_RECORD &&
            (num((*v.r)["flags"]) & FLAG_REMOVE_AND_ADD))
            out.push_back(rec_name(v) + " is left marked for remove-and-add (flags " +
                          hex(num((*v.r)["flags"])) + ")");
    }
}

bool lists_members(const json &attachment)
{
    return attachment.contains("latest") && attachment["latest"].is_object() &&
           attachment["latest"].contains("ifhs");
}

// The members a subscriber line on a bundle must be programmed on in `dir`: those the interface
// manager lists with the attachments of the line's bundle and its sub-interfaces in that
// direction (the line's own caps add lists none), but for an attachment the agent holds as the
// placeholder of a failed modification, which programs no member. False for a line elsewhere, or
// on a bundle none of whose attachments in `dir` lists its members.
bool line_members(const audit_input &in, const std::vector<record_view> &recs, uint64_t line,
                  uint64_t dir, std::set<uint64_t> *listed)
{
    auto placeholder = [&](uint64_t ifh) {
        for (const record_view &v : recs)
            if (v.ifh == ifh && v.dir == dir && v.ul_ifh == 0 && inconsistent_placeholder(*v.r))
                return true;
        return false;
    };
    std::map<uint64_t, uint64_t> parent_of;
    for (const json &i : in.card["interfaces"])
        if (i.contains("parent_ifh"))
            parent_of[num(i["ifh"])] = num(i["parent_ifh"]);
    uint64_t bundle = 0;
    for (const json &sub : in.card.value("subscribers", json::array()))
        if (num(sub["ifh"]) == line) {
            uint64_t p = num(sub["parent_ifh"]);
            bundle = parent_of.count(p) ? parent_of[p] : p;
        }
    bool found = false;
    for (const json &a : in.replayed) {
        uint64_t ifh = num(a["ifh"]);
        if (!bundle || !lists_members(a) || uint64_t(dir_of_caps(a)) != dir ||
            (ifh != bundle && (!parent_of.count(ifh) || parent_of[ifh] != bundle)))
            continue;
        found = true;
        if (placeholder(ifh))
            continue;
        for (const json &m : a["latest"]["ifhs"])
            listed->insert(num(m));
    }
    return found;
}

// Each replayed bundle, bundle sub-interface or satellite interface over a redundant ICL holds a
// member record for every member the interface manager lists with it (the ICL's members for a
// satellite), and none for a member it no longer lists; a subscriber line on a bundle the same
// for the members listed with its bundle.
void audit_members(const audit_input &in, const std::vector<record_view> &recs,
                   std::vector<std::string> &out)
{
    for (const json &a : in.replayed) {
        uint64_t ifh = num(a["ifh"]), dir = uint64_t(dir_of_caps(a));
        std::set<uint64_t> listed;
        if (lists_members(a)) {
            for (const json &m : a["latest"]["ifhs"])
                listed.insert(num(m));
        } else if (!line_members(in, recs, ifh, dir, &listed)) {
            continue;
        }
        // Per sequence: each record of a classification-plus-queuing pair has its own members; a
        // half that waits for its partner programs none, nor does a failed modification's
        // placeholder.
        std::map<uint64_t, std::set<uint64_t>> held_by_seq;
        std::set<uint64_t> waiting;
        for (const record_view &v : recs)
            if (v.ifh == ifh && v.dir == dir && v.ul_ifh == 0 &&
                num((*v.r)["instance_type"]) != IF_QOS_INSTANCE_RECORD) {
                held_by_seq[num((*v.r)["seq_id"])];
                if ((num((*v.r)["flags"]) & IF_QOS_FLAG_SECOND_PENDING) ||
                    inconsistent_placeholder(*v.r))
                    waiting.insert(num((*v.r)["seq_id"]));
            }
        for (const record_view &v : recs)
            if (v.ifh == ifh && v.dir == dir && v.ul_ifh != 0 && num((*v.r)["bndl"]) != 0)
                held_by_seq[num((*v.r)["seq_id"])].insert(v.ul_ifh);
        if (held_by_seq.empty())
            held_by_seq[0];
        for (const auto &[seq, held] : held_by_seq) {
            std::string att = "the attachment ifh " + hex(ifh) + " dir " + std::to_string(dir) +
                              (seq ? " (sequence " + std::to_string(seq) + ")" : "");
            const std::set<uint64_t> none;
            const std::set<uint64_t> &expected = waiting.count(seq) ? none : listed;
            for (uint64_t m : expected)
                if (!held.count(m))
                    out.push_back(att + " lists member " + hex(m) +
                                  ", but the agent holds no record of it");
            for (uint64_t m : held)
                if (!expected.count(m))
                    out.push_back(att + " holds a record of member " + hex(m) +
                                  (waiting.count(seq)
                                       ? ", but it programs no member"
                                       : ", which the interface manager no longer lists"));
        }
    }
}

// Every record on the version of its policy the configuration holds now, and programmed as a
// fresh start programs it.
void audit_policies(const audit_input &in, const std::vector<record_view> &recs,
                    std::vector<std::string> &out)
{
    for (const record_view &v : recs) {
        const json &r = *v.r;
        std::string name = r.value("policy", "");
        if (num(r["instance_type"]) == IF_QOS_INSTANCE_RECORD || placeholder_parent(r) ||
            inconsistent_placeholder(r) || !in.policies.contains(name))
            continue;
        const json &want = in.policies[name]["checksum"];
        if (r["policy_chksum"] != want)
            out.push_back(rec_name(v) + " is programmed with policy \"" + name + "\" of checksum " +
                          r["policy_chksum"].dump() + ", the configuration holds " + want.dump());
    }
    if (in.expected.is_null())
        return;
    json got = programmed_view(in);
    for (auto it = in.expected.begin(); it != in.expected.end(); ++it) {
        if (!got.contains(it.key()))
            out.push_back("record " + it.key() + " of a fresh start is not held");
        else
            for (auto f = it.value().begin(); f != it.value().end(); ++f)
                if (got[it.key()][f.key()] != f.value())
                    out.push_back("record " + it.key() + " is programmed unlike a fresh start: " +
                                  f.key() + " " + got[it.key()][f.key()].dump() +
                                  ", a fresh start " + f.value().dump());
    }
    for (auto it = got.begin(); it != got.end(); ++it)
        if (!in.expected.contains(it.key()))
            out.push_back("record " + it.key() + " is held, but a fresh start has no such record");
}

} // namespace

// ---- Audit --------------------------------------------------------------------------------------

std::string record_key(const json &r)
{
    std::string key = hex(num(r["ifh"])) + "/" + hex(num(r["ul_ifh"])) + "/" +
                      hex(num(r["base_ifh"])) + "/" + std::to_string(num(r["dir"]));
    if (uint64_t seq = num(r["seq_id"]))
        key += "/seq" + std::to_string(seq);
    if (num(r["instance_type"]) & IF_QOS_INSTANCE_RECORD)
        key += "/instance";
    return key;
}

json programmed_view(const audit_input &in)
{
    std::map<uint64_t, const json *> trees;
    for (const json &t : in.hal_tm["model"]["tm_keys"])
        trees[num(t["tm_key"])] = &t;
    json out = json::object();
    for (const record_view &v : views_of(in.records)) {
        const json &r = *v.r;
        if (placeholder_parent(r))
            continue;
        json nodes = json::array();
        auto tree = trees.find(num(r["tm_key"]));
        if ((v.pgm & IF_QOS_PGM_TM) && tree != trees.end())
            for (const json &n : (*tree->second)["nodes"])
                nodes.push_back(tm_node_shape(n));
        json km = json::array();
        for (const json &a : in.km["attachments"]) {
            if (num(a["ifh"]) == v.ifh && num(a["ul_ifh"]) == v.ul_ifh &&
                num(a["chip"]) == v.chip && km_dir(a) == v.dir)
                km.push_back({a["policy"], a["format"], a["results"]});
        }
        out[record_key(r)] = {{"policy", r["policy"]},
                              {"policy_chksum", r["policy_chksum"]},
                              {"intf_kbps_programed", r["intf_kbps_programed"]},
                              {"pgm", r["pgm"]},
                              {"tree", nodes},
                              {"km", km}};
    }
    return out;
}

audit_input audit_gather(process &p, const json &card, const json &replayed)
{
    audit_input in;
    in.card = card;
    in.records = p.request({{"cmd", "if_qos_list"}})["records"];
    in.hal_tm = p.request({{"cmd", "hal_tm"}, {"json", true}});
    in.km = p.request({{"cmd", "km"}, {"json", true}});
    in.hash = p.request({{"cmd", "prm_hash"}, {"json", true}});
    in.wred = p.request({{"cmd", "prm_wred"}});
    in.uidb = p.request({{"cmd", "uidb"}, {"json", true}});
    in.chkpt = chkpt_records(p.dir());
    in.replayed = replayed;
    in.policies = p.request({{"cmd", "policy_map_show"}})["items"];
    return in;
}

std::vector<std::string> audit(const audit_input &in)
{
    std::vector<std::string> out;
    std::vector<record_view> recs = views_of(in.records);
    audit_tm(in, recs, out);
    audit_km(in, recs, out);
    audit_hash(in, recs, out);
    audit_wred(in, recs, out);
    audit_uidb(in, recs, out);
    audit_chkpt(in, recs, out);
    audit_replayed(in, recs, out);
    audit_members(in, recs, out);
    audit_policies(in, recs, out);
    return out;
}

json held_view(const audit_input &in)
{
    json attached = json::object();
    for (auto it = in.policies.begin(); it != in.policies.end(); ++it)
        attached[it.key()] = it.value()["attached"];
    return {{"programmed", programmed_view(in)}, {"attached", attached}, {"findings", audit(in)}};
}

json records_without_ids(process &p)
{
    json out = json::array();
    const json list = p.request({{"cmd", "if_qos_list"}});
    for (json r : list["records"]) {
        r.erase("recid");
        for (json &c : r["classes"])
            c.erase("recid");
        out.push_back(r);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---- Kill points ----------------------------------------------------------------------------

const char *kill_phase_name(kill_phase phase)
{
    switch (phase) {
    case kill_phase::caps_add:
        return "caps-add batch";
    case kill_phase::caps_remove:
        return "caps-remove batch";
    case kill_phase::member_add:
        return "bundle member add";
    case kill_phase::replay:
        return "restart replay";
    case kill_phase::policy_edit:
        return "policy edit";
    case kill_phase::policy_rate:
        return "rate-only policy edit";
    case kill_phase::acl_change:
        return "access-list change";
    case kill_phase::port_speed:
        return "port speed change";
    case kill_phase::member_remove:
        return "bundle member remove";
    }
    return "?";
}

const std::vector<kill_phase> &attach_phases()
{
    static const std::vector<kill_phase> phases = {kill_phase::caps_add, kill_phase::caps_remove,
                                                   kill_phase::member_add, kill_phase::replay};
    return phases;
}

const std::vector<kill_phase> &change_phases()
{
    static const std::vector<kill_phase> phases = {kill_phase::policy_edit, kill_phase::policy_rate,
                                                   kill_phase::acl_change, kill_phase::port_speed};
    return phases;
}

std::vector<kill_phase> all_phases()
{
    std::vector<kill_phase> phases = attach_phases();
    phases.insert(phases.end(), change_phases().begin(), change_phases().end());
    phases.push_back(kill_phase::member_remove);
    return phases;
}

std::string describe(const kill_point &k)
{
    std::string first = k.phase == kill_phase::replay
                            ? " after a caps-add batch killed at nth " + std::to_string(k.first_nth)
                            : "";
    return "seed " + std::to_string(k.seed) + ": " + kill_phase_name(k.phase) + first + ", " +
           (k.nth ? k.call + " nth " + std::to_string(k.nth) : "killed after it answered");
}

namespace
{

// A card entry of a VLAN sub-interface of the 100 Gbit/s port `parent` on network processor 0.
json vlan_subinterface(const std::string &ifh, const std::string &name, const std::string &parent,
                       int uidb_in, int uidb_out)
{
    return {{"ifh", ifh},
            {"name", name},
            {"im_type", 25},
            {"np", 0},
            {"pm_type", 4},
            {"parent_ifh", parent},
            {"port", "0x000000"},
            {"bandwidth_kbps", 100000000},
            {"uidb_index_in", uidb_in},
            {"uidb_index_out", uidb_out}};
}

} // namespace

kill_scenario default_kill_scenario(const json &demo_card, const json &demo_config)
{
    kill_scenario s;
    s.card = demo_card;
    json config = demo_config;
    s.all = config["attachments"];
    config.erase("attachments");
    s.config = config;
    // Sub-interfaces, each with a queuing and a marking policy: a batch large enough for a kill
    // to land between attachments and inside one.
    // Sub-interfaces of the port that holds no policy of its own (one on the port and one on
    // its sub-interface in the same direction are refused).
    const std::string parent = "0x1000";
    for (int i = 0; i < 16; i++) {
        std::string ifh = hex(0x7000 + 0x10 * uint64_t(i));
        s.card["interfaces"].push_back(vlan_subinterface(
            ifh, "HundredGigE0/0/0/0." + std::to_string(1000 + i), parent, 500 + i, 600 + i));
        json hdr = {
            {"intf_type", 25}, {"parent_ifhandle", num(json(parent))}, {"parent_intf_type", 19}};
        hdr["policy_name"] = "sub-parent";
        s.all.push_back({{"ifh", ifh}, {"caps", 166}, {"hdr", hdr}});
        hdr["policy_name"] = "mark-in";
        s.all.push_back({{"ifh", ifh}, {"caps", 165}, {"hdr", hdr}});
    }
    // A fourth port of the bundle, not yet a member.
    s.bundle = "0x2000";
    s.new_member = "0x11c0";
    s.card["interfaces"].push_back({{"ifh", s.new_member},
                                    {"name", "HundredGigE0/0/0/5"},
                                    {"im_type", "0x13"},
                                    {"np", 0},
                                    {"pm_type", 3},
                                    {"port", "0x000005"},
                                    {"bandwidth_kbps", 100000000},
                                    {"channel_id", 0},
                                    {"bundle_ifh", s.bundle}});
    // The caps-remove batch: every third attachment.
    s.removed = json::array();
    for (size_t i = 0; i < s.all.size(); i += 3)
        s.removed.push_back(s.all[i]);
    return s;
}

namespace
{

// A subscriber line: its interface `line` (of platform kind `pm_type`, with its card entry's
// extra fields) under `parent` on the port or bundle `main` (its `port` number there), its
// micro-IDB indexes, and its attachment of the policy "line", egress, last in the batch.
struct line_entry {
    std::string line, name, main, parent;
    int pm_type, port, uidb_in, uidb_out;
    json extra;
};

void add_line(kill_scenario &s, const line_entry &e)
{
    json iface = {{"ifh", e.line},
                  {"name", e.name},
                  {"im_type", 65},
                  {"np", 0},
                  {"pm_type", e.pm_type},
                  {"port", "0x00000" + std::to_string(e.port)},
                  {"bandwidth_kbps", 100000000}};
    for (auto it = e.extra.begin(); it != e.extra.end(); ++it)
        iface[it.key()] = it.value();
    s.card["interfaces"].push_back(iface);
    s.card["subscribers"].push_back({{"ifh", e.line},
                                     {"np", 0},
                                     {"subslot", 0},
                                     {"port", e.port},
                                     {"main_ifh", e.main},
                                     {"parent_ifh", e.parent},
                                     {"uidb_in", e.uidb_in},
                                     {"uidb_out", e.uidb_out}});
    s.config["policy_maps"]["line"] = {
        {"classes",
         {{{"class", "class-default"},
           {"actions", {"shape average 100 mbps", "service-policy line-child"}}}}}};
    s.config["policy_maps"]["line-child"] = {
        {"classes",
         {{{"class", "voice"}, {"actions", {"shape average 25 percent"}}},
          {{"class", "class-default"}, {"actions", {"shape average 50 percent"}}}}}};
    s.all.push_back({{"ifh", e.line},
                     {"caps", 166},
                     {"hdr",
                      {{"policy_name", "line"},
                       {"intf_type", 65},
                       {"parent_ifhandle", num(json(e.parent))},
                       {"parent_intf_type", 25}}}});
}

} // namespace

kill_scenario with_subscriber(kill_scenario s)
{
    // A VLAN sub-interface of the port without a policy of its own, and a line under it (its
    // micro-IDB indexes are nobody else's).
    s.card["interfaces"].push_back(
        vlan_subinterface("0x1120", "HundredGigE0/0/0/0.30", "0x1000", 112, 212));
    add_line(s, {"0x5003", "subscriber-3", "0x1000", "0x1120", 7, 0, 103, 203, json::object()});
    return s;
}

kill_scenario with_bundle_subscriber(kill_scenario s)
{
    // A sub-interface of the bundle without a policy of its own (the line's placeholder parent
    // holds it), and a line under it, last in the batch: its parent's bundle and sub-interface
    // are replayed before it.
    s.card["interfaces"].push_back({{"ifh", "0x2020"},
                                    {"name", "Bundle-Ether1.200"},
                                    {"im_type", 25},
                                    {"np", 0},
                                    {"pm_type", 5},
                                    {"lag_id", 1},
                                    {"parent_ifh", s.bundle},
                                    {"port", "0x000002"},
                                    {"bandwidth_kbps", 300000000},
                                    {"uidb_index_in", 152},
                                    {"uidb_index_out", 252},
                                    {"uidb_nps", {0, 1}}});
    add_line(s, {"0x5004", "subscriber-4", s.bundle, "0x2020", 8, 2, 104, 204, {{"lag_id", 1}}});
    return s;
}

void add_pair_policies(json &config)
{
    config["class_maps"]["tc-1"] = {{"match", {"traffic-class 1"}}};
    config["class_maps"]["tc-2"] = {{"match", {"traffic-class 2"}}};
    config["policy_maps"]["pair-mark"] = {
        {"classes",
         {{{"class", "realtime"}, {"actions", {"set traffic-class 1"}}},
          {{"class", "data"}, {"actions", {"set traffic-class 2"}}}}}};
    config["policy_maps"]["pair-queue"] = {
        {"classes",
         {{{"class", "tc-1"}, {"actions", {"priority level 1", "shape average 100 mbps"}}},
          {{"class", "tc-2"}, {"actions", {"bandwidth 30 percent"}}},
          {{"class", "class-default"}, {"actions", {"bandwidth 10 percent"}}}}}};
}

void add_refused_policies(json &config)
{
    config["policy_maps"]["marks-two-types"] = {{"classes",
                                                 {{{"class", "class-default"},
                                                   {"actions",
                                                    {{{"police",
                                                       {{"rate", "50 mbps"},
                                                        {"conform-action", {"set dscp 10"}},
                                                        {"exceed-action", {"set cos 2"}}}}}}}}}}};
    config["policy_maps"]["four-levels"] = {
        {"classes",
         {{{"class", "class-default"},
           {"actions", {"shape average 400 mbps", "service-policy three-levels"}}}}}};
    config["policy_maps"]["three-levels"] = {
        {"classes",
         {{{"class", "class-default"},
           {"actions", {"shape average 300 mbps", "service-policy sub-parent"}}}}}};
}

kill_scenario with_bundle_pair(kill_scenario s)
{
    add_pair_policies(s.config);
    json latest;
    auto on_bundle_egress = [&](const json &a) {
        if (dir_of_caps(a) != 1)
            return false;
        for (const json &i : s.card["interfaces"])
            if (i["ifh"] == a["ifh"] && i.value("parent_ifh", "") == s.bundle) {
                latest = a.value("latest", json());
                return true;
            }
        return false;
    };
    for (json *list : {&s.all, &s.removed})
        list->erase(std::remove_if(list->begin(), list->end(), on_bundle_egress), list->end());
    json pair = {{"ifh", s.bundle},
                 {"caps", IM_CAPS_EGRESS},
                 {"hdr", {{"policy_name", "pair-queue"}, {"intf_type", 3}}},
                 {"second_policy", "pair-mark"},
                 {"latest", latest}};
    s.all.push_back(pair);
    s.removed.push_back(pair);
    return s;
}

namespace
{

// A change phase: the request that makes it, and the configuration and card it leaves.
struct change {
    json request, config, card;
};

change change_of(const kill_scenario &s, kill_phase phase)
{
    change c{json(), s.config, s.card};
    auto set = [&](const char *cmd, const char *section, const char *name, const json &def) {
        c.request = {{"cmd", cmd}, {"name", name}, {"def", def}};
        c.config[section][name] = def;
    };
    switch (phase) {
    case kill_phase::policy_edit: {
        // A class taken out of the child of the parents on most interfaces: trees and
        // classification results change shape.
        json def = s.config["policy_maps"]["queuing-child"];
        json &classes = def["classes"];
        classes.erase(std::remove_if(classes.begin(), classes.end(),
                                     [](const json &k) { return k["class"] == "business"; }),
                      classes.end());
        set("policy_map_set", "policy_maps", "queuing-child", def);
        break;
    }
    case kill_phase::policy_rate: {
        json def = s.config["policy_maps"]["sub-parent"];
        def["classes"][0]["actions"][0] = "shape average 150 mbps";
        set("policy_map_set", "policy_maps", "sub-parent", def);
        break;
    }
    case kill_phase::acl_change: {
        json def = s.config["access_lists"]["acl-video"];
        def["entries"] = {"permit udp any any range 5000 5200", "permit tcp any any eq 554"};
        set("access_list_set", "access_lists", "acl-video", def);
        break;
    }
    case kill_phase::port_speed:
        c.request = {{"cmd", "im_attr_bw"}, {"ifh", s.speed_port}, {"kbps", s.new_speed_kbps}};
        for (json &i : c.card["interfaces"])
            if (i["ifh"] == s.speed_port)
                i["bandwidth_kbps"] = s.new_speed_kbps;
        break;
    default:
        break;
    }
    return c;
}

} // namespace

const json &kill_harness::fresh()
{
    if (fresh_.is_null()) {
        runtime_dir dir;
        dir.write_doc("card", s_.card);
        write_config(dir, s_.config, json::array());
        auto p = start(bin_, dir, nullptr);
        if (!wait_in_sync(*p))
            std::fprintf(stderr, "kill harness: the fresh start did not reach In sync\n");
        fresh_ = model_snapshot(*p);
        p->kill(SIGKILL);
        p->wait_exit();
    }
    return fresh_;
}

const json &kill_harness::expected(kill_phase phase, const phase_end &end)
{
    auto it = expected_.find(phase);
    if (it != expected_.end())
        return it->second;
    runtime_dir dir;
    dir.write_doc("card", end.card);
    write_config(dir, end.config, end.replayed);
    auto p = start(bin_, dir, nullptr);
    json view;
    if (wait_in_sync(*p))
        view = programmed_view(audit_gather(*p, end.card, end.replayed));
    else
        std::fprintf(stderr, "kill harness: the fresh start after the %s did not reach In sync\n",
                     kill_phase_name(phase));
    p->kill(SIGKILL);
    p->wait_exit();
    return expected_[phase] = view;
}

kill_harness::phase_end kill_harness::run_phase(const runtime_dir &dir, const kill_point &k,
                                                uint32_t *writes)
{
    json replayed = s_.all;
    change after = change_of(s_, k.phase);
    bool batch_first = k.phase == kill_phase::caps_add || k.phase == kill_phase::replay;
    write_config(dir, s_.config, batch_first ? json::array() : s_.all);
    cut_.clear();
    auto p = start(bin_, dir, nullptr);
    // Every wait that ends unmet is noted: the agent would then be killed at a point that
    // depends on the machine's load, not at the one the seed names.
    auto expect = [&](bool met, const char *what) {
        if (!met)
            cut_.push_back(std::string("the harness stopped waiting for ") + what + " (" +
                           p->request({{"cmd", "ready"}}, ANSWER_MS).dump() + ")");
    };
    expect(wait_in_sync(*p), "the first start to be in sync");
    switch (k.phase) {
    case kill_phase::caps_add: {
        size_t before = reply_count(*p, IM_CAPS_ADD);
        set_fault(*p, k, writes);
        p->request({{"cmd", "im_send"}, {"im_cmd", IM_CAPS_ADD}, {"records", s_.all}});
        expect(wait_answer_or_death(*p, IM_CAPS_ADD, before) && wait_quiet(*p),
               "the caps-add batch's answer");
        break;
    }
    case kill_phase::caps_remove: {
        size_t before = reply_count(*p, IM_CAPS_REM);
        set_fault(*p, k, writes);
        p->request(
            {{"cmd", "im_send"}, {"im_cmd", IM_CAPS_REM}, {"records", removes_of(s_.removed)}});
        expect(wait_answer_or_death(*p, IM_CAPS_REM, before) && wait_quiet(*p),
               "the caps-remove batch's answer");
        replayed = json::array();
        for (const json &a : s_.all)
            if (std::find(s_.removed.begin(), s_.removed.end(), a) == s_.removed.end())
                replayed.push_back(a);
        break;
    }
    case kill_phase::member_remove: {
        size_t before = reply_count(*p, IM_MEMBER_REMOVE);
        set_fault(*p, k, writes);
        p->request({{"cmd", "im_member"},
                    {"op", "remove"},
                    {"bundle", s_.bundle},
                    {"member", s_.leaving_member},
                    {"ul_id", s_.leaving_member_ul_id}});
        expect(wait_answer_or_death(*p, IM_MEMBER_REMOVE, before) && wait_quiet(*p),
               "the member removal's answer");
        replayed = without_member(s_.all, s_.leaving_member);
        break;
    }
    case kill_phase::member_add: {
        size_t before = reply_count(*p, IM_MEMBER_ADD);
        set_fault(*p, k, writes);
        p->request({{"cmd", "im_member"},
                    {"op", "add"},
                    {"bundle", s_.bundle},
                    {"member", s_.new_member},
                    {"ul_id", s_.new_member_ul_id}});
        expect(wait_answer_or_death(*p, IM_MEMBER_ADD, before) && wait_quiet(*p),
               "the member add's answer");
        replayed = with_member(s_, s_.all);
        break;
    }
    case kill_phase::replay: {
        // A caps-add batch killed at `first_nth`; the next start meets the kill point in its
        // replay and reconciliation of what that kill left.
        size_t before = reply_count(*p, IM_CAPS_ADD);
        if (k.first_nth)
            p->request({{"cmd", "fault"}, {"call", k.call}, {"nth", k.first_nth}});
        p->request({{"cmd", "im_send"}, {"im_cmd", IM_CAPS_ADD}, {"records", s_.all}});
        expect(wait_answer_or_death(*p, IM_CAPS_ADD, before) && wait_quiet(*p),
               "the first caps-add batch's answer");
        if (p->running())
            p->kill(SIGKILL);
        p->wait_exit();
        write_config(dir, s_.config, s_.all);
        // The servers are noted up in the runtime directory: the next start would reconcile and
        // replay before it answers its first request, ahead of any fault set through it. It
        // starts with them down, as the first start did, and the fault is set before they come
        // up.
        dir.write_doc("servers", {{"prm", "down"}, {"uidb", "down"}});
        p = std::make_unique<process>(bin_, dir);
        if (p->wait_ready(START_MS)) {
            set_fault(*p, k, writes);
            p->request({{"cmd", "uidb_server"}, {"state", "up"}});
            p->request({{"cmd", "prm_server"}, {"state", "up"}});
            expect(wait_in_sync(*p) || !p->running(), "the restart to be in sync");
        } else {
            expect(!p->running(), "the restart to answer");
        }
        break;
    }
    case kill_phase::policy_edit:
    case kill_phase::policy_rate:
    case kill_phase::acl_change:
    case kill_phase::port_speed:
        // A policy edit is answered once its transaction is over; the list's and the speed's
        // changes run as the agent's next events, ahead of the requests that follow.
        set_fault(*p, k, writes);
        p->request(after.request, ANSWER_MS);
        expect(wait_quiet(*p), "the change to be over");
        break;
    }
    count_and_kill(*p, k, writes);
    return {replayed, after.config, after.card};
}

uint32_t kill_harness::count_writes(kill_phase phase, const std::string &call, uint32_t first_nth)
{
    std::string key = std::string(kill_phase_name(phase)) + "/" + call;
    if (phase == kill_phase::replay)
        key += "/" + std::to_string(first_nth);
    auto it = counted_.find(key);
    if (it != counted_.end())
        return it->second;
    runtime_dir dir;
    dir.write_doc("card", s_.card);
    kill_point k;
    k.phase = phase;
    k.call = call;
    k.first_nth = first_nth;
    uint32_t writes = 0;
    run_phase(dir, k, &writes);
    for (const std::string &c : cut_)
        std::fprintf(stderr, "kill harness: counting the writes of %s: %s\n", key.c_str(),
                     c.c_str());
    return counted_[key] = writes;
}

kill_point kill_harness::draw(uint64_t seed)
{
    std::mt19937_64 rng(seed);
    kill_point k;
    k.seed = seed;
    k.phase = phases_[rng() % phases_.size()];
    k.call = rng() % 2 ? "hw_kill_after_write" : "chkpt_kill_after_write";
    if (k.phase == kill_phase::replay) {
        // The restart's writes depend on where the batch before it was killed: they are counted
        // by a restart after a batch killed at the same first point, and the second kill point
        // is drawn among all of them (the reconciliation's first, then the replay's and the
        // re-application's).
        uint32_t batch = count_writes(kill_phase::caps_add, k.call);
        k.first_nth = batch ? uint32_t(1 + rng() % batch) : 0;
        uint32_t restart = count_writes(kill_phase::replay, k.call, k.first_nth);
        k.nth = restart ? uint32_t(1 + rng() % restart) : 0;
        return k;
    }
    uint32_t writes = count_writes(k.phase, k.call);
    k.nth = writes ? uint32_t(1 + rng() % writes) : 0;
    return k;
}

std::vector<std::string> kill_harness::run(const kill_point &k)
{
    const json &clean = fresh();
    std::vector<std::string> findings;
    runtime_dir dir;
    dir.write_doc("card", s_.card);
    phase_end end = run_phase(dir, k, nullptr);
    const json &replayed = end.replayed;
    findings = cut_;
    // Compared with a fresh start after a change only: after the attach phases it also shows
    // differences a kill has no part in (docs/restart.md).
    static const json none;
    bool changed =
        std::find(change_phases().begin(), change_phases().end(), k.phase) != change_phases().end();
    const json &want = changed ? expected(k.phase, end) : none;

    // The interface manager replays what it holds now, on the configuration and card as they
    // are now.
    dir.write_doc("card", end.card);
    write_config(dir, end.config, replayed);
    auto p = start(bin_, dir, nullptr);
    if (!wait_in_sync(*p)) {
        findings.push_back("the restarted agent did not reach In sync with its replay swept (" +
                           p->request({{"cmd", "ready"}}).dump() + ")");
        if (!p->running()) {
            dir.keep();
            return findings;
        }
    }
    json replies = p->request({{"cmd", "im_replies"}, {"im_cmd", IM_CAPS_ADD}})["replies"];
    for (const json &r : replies)
        for (size_t i = 0; i < r["status"].size(); i++)
            if (r["status"][i] != 0)
                findings.push_back("the replay answered ifh " + hex(num(r["ifhs"][i])) + " " +
                                   r["status_text"][i].dump());
    audit_input in = audit_gather(*p, end.card, replayed);
    in.expected = want;
    for (std::string &f : audit(in))
        findings.push_back(std::move(f));

    // Detach everything: every model as on a fresh start.
    size_t before = reply_count(*p, IM_CAPS_REM);
    p->request({{"cmd", "im_send"}, {"im_cmd", IM_CAPS_REM}, {"records", removes_of(replayed)}});
    if (!wait_answer_or_death(*p, IM_CAPS_REM, before) || !wait_quiet(*p))
        findings.push_back("the harness stopped waiting for the detach of everything");
    json after = model_snapshot(*p);
    for (auto it = clean.begin(); it != clean.end(); ++it)
        if (after[it.key()] != it.value())
            findings.push_back(
                "after detaching everything, " + it.key() +
                " differs from a fresh start: " + json::diff(it.value(), after[it.key()]).dump());
    p->kill(SIGKILL);
    p->wait_exit();
    if (!findings.empty())
        dir.keep();
    return findings;
}

} // namespace e2e
