// Runs a sequence on the agent and judges each step against a fresh agent on a fresh card.
//
// The model below is what the operator and the interface manager hold: the card (speeds), the
// configuration (toggled definitions), the attachments in the order they were made (with the
// bundle's members and the ANCP rates the interface manager reported), and the last answer the
// agent gave each attachment. A fresh card started with exactly that is the oracle.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/core/chkpt_records.h"
#include "common/errors.h"
#include "tests/differential/differential.h"
#include "tests/differential/faults.h"
#include "tests/differential/kinds.h"
#include "tests/differential/readings.h"
#include "tests/differential/scenario.h"
#include "tests/support/e2e.h"
#include "tests/support/kill_restart.h"
#include "tests/support/models.h"

namespace diff
{

using json = plat::json;

namespace
{

constexpr int IM_CAPS_ADD = 26;
constexpr int IM_CAPS_REM = 27;
constexpr int ANSWER_MS = 10000;
constexpr int START_MS = 60000;
constexpr int POLL_MS = 30000;
// A replay left marked for 20 s of pauses is reported, not waited for longer.
constexpr int SYNC_MS = 20000;

using e2e::hex;
using e2e::num;

std::string key_of(uint64_t ifh, uint64_t caps)
{
    return hex(ifh) + "/" + std::to_string(caps);
}

std::string key_of(const json &att)
{
    return key_of(num(att["ifh"]), num(att.value("caps", json(165))));
}

// ---- What the operator and the interface manager hold -----------------------------------

struct model {
    json card, config;
    std::vector<std::pair<std::string, std::string>> attached; // slot key, choice (in order)
    std::vector<bool> toggled;                                 // per edit
    std::vector<std::pair<std::string, uint32_t>> members;
    std::map<std::string, uint64_t> ancp;   // slot key -> kbps reported
    std::map<std::string, uint32_t> answer; // attachment key -> the agent's last answer

    // What each slot's counters were given since its policy was applied (its attach, or the
    // start): the traffic steps (the request tried, the part the agent counted, what it advanced)
    // and the clears (with their answer), in order. A fresh card given the same reads the same
    // figures. A step that may reprogram the slot (a change of its policy, its port, its bundle,
    // its own or its parent's attachment, or a kill in the middle of one) makes them unknown:
    // reprogramming restarts counts by rules this checker does not model; they stay unknown
    // until the slot is attached again.
    struct tally {
        bool known = true;
        json events = json::array();
    };
    std::map<std::string, tally> tallies;
    // What a step's own answers showed wrong (a clear of a policy in force answered a failure),
    // reported by the step's judgement.
    std::vector<std::string> answered_wrong;
    // The answers the interface manager got in this step but caps adds' (judged by the fresh
    // start's own): compared with a fresh card's given the same change.
    step_answers said;
    // Each tally event's place among all of them ("at"): a clear all reaches every slot at once,
    // so a fresh card is given the events of all slots in this order. And the clear-all requests
    // sent so far.
    uint64_t clock = 0;
    uint64_t clears_all = 0;
    // A storage fault is armed: a request refused now may be refused for it, and must then have
    // changed nothing.
    bool storage_fault = false;
    // A user of a service fragment departed since the port that defines it was attached: the
    // fragment's history (checkpoint table 11) holds the user's counts, which a fresh card given
    // the final configuration never had (note_fragment_history).
    bool fragment_history_made = false;

    void forget_counts(const std::string &slot_key) { tallies.erase(slot_key); }
    void unknown(const std::set<std::string> &keys)
    {
        for (const std::string &k : keys) {
            auto it = tallies.find(k);
            if (it != tallies.end()) {
                it->second.known = false;
                it->second.events = json::array();
            }
        }
    }

    const slot *slot_by_key(const std::string &k) const
    {
        for (const slot &s : the_scenario().slots)
            if (key_of(s.record) == k)
                return &s;
        return nullptr;
    }

    json record_of(const slot &sl, const std::string &choice) const
    {
        json r = sl.record;
        if (choice == "pair") {
            r["hdr"]["policy_name"] = "pair-queue";
            r["second_policy"] = "pair-mark";
        } else {
            r["hdr"]["policy_name"] = choice;
        }
        // A port policy that defines service fragments is attached with the keyword that says so.
        if (defines_fragment(choice))
            r["hdr"]["attach_flags"] = r["hdr"].value("attach_flags", 0) | 0x80;
        if (sl.on_bundle) {
            json ifhs = json::array(), repl = json::array();
            for (const auto &[ifh, id] : members) {
                char b[33];
                std::snprintf(b, sizeof b, "%02x%030d", id, 0);
                ifhs.push_back(ifh);
                repl.push_back(b);
            }
            r["latest"] = {{"ifhs", ifhs}, {"repl", repl}};
        }
        auto a = ancp.find(key_of(sl.record));
        if (a != ancp.end())
            r["hdr"]["qos_bw"] = a->second;
        return r;
    }

    json attachments() const
    {
        json out = json::array();
        for (const auto &[k, choice] : attached)
            out.push_back(record_of(*slot_by_key(k), choice));
        return out;
    }

    // The attachments the agent answered 0 (or has not answered yet): those it must hold.
    json accepted() const
    {
        json out = json::array();
        for (const json &a : attachments()) {
            auto it = answer.find(key_of(a));
            if (it == answer.end() || it->second == 0)
                out.push_back(a);
        }
        return out;
    }

    json config_doc() const
    {
        json c = config;
        c["attachments"] = attachments();
        return c;
    }

    std::vector<std::pair<std::string, std::string>>::iterator find(const std::string &k)
    {
        for (auto it = attached.begin(); it != attached.end(); ++it)
            if (it->first == k)
                return it;
        return attached.end();
    }

    void set_speed(const std::string &ifh, uint64_t kbps)
    {
        for (json &i : card["interfaces"])
            if (i["ifh"] == ifh)
                i["bandwidth_kbps"] = kbps;
    }
};

model initial_model(const card_shape &c)
{
    const scenario &s = the_scenario();
    model m;
    m.card = s.card;
    m.config = s.config;
    m.toggled.assign(s.edits.size(), false);
    m.members = s.members;
    m.set_speed(s.speed_targets[0].ifh, start_speed(c, 0));
    m.set_speed(s.speed_targets[1].ifh, start_speed(c, 1));
    if (c.aggregate_bundle)
        m.config["sysdb"]["/cfg/gl/prm/qos-mode/node/all/aggregate-bundle-mode"] = 1;
    apply_card_kinds(c, m.config);
    for (const slot &sl : s.slots)
        if (starts_attached(sl, c)) {
            m.attached.push_back({key_of(sl.record), sl.choices[sl.start_choice]});
            m.tallies[key_of(sl.record)];
        }
    return m;
}

// ---- Driving an agent ------------------------------------------------------------------

template <typename Pred> bool poll(e2e::process &p, const json &req, Pred pred)
{
    for (e2e::pacer pace(POLL_MS); pace.more(); pace.pause()) {
        if (!p.running())
            return false;
        json a = p.request(req, ANSWER_MS);
        if (a["ok"] == true && pred(a))
            return true;
    }
    return false;
}

bool wait_quiet(e2e::process &p)
{
    return poll(p, {{"cmd", "ready"}},
                [](const json &a) { return a["state"] == "In sync" && num(a["deferred"]) == 0; });
}

size_t reply_count(e2e::process &p, int im_cmd)
{
    return p.request({{"cmd", "im_replies"}, {"im_cmd", im_cmd}})["replies"].size();
}

// Waits for a reply past the `before` first: its first status, -1 when none came.
int64_t wait_reply(e2e::process &p, int im_cmd, size_t before)
{
    json replies;
    poll(p, {{"cmd", "im_replies"}, {"im_cmd", im_cmd}}, [&](const json &a) {
        replies = a["replies"];
        return replies.size() > before;
    });
    if (replies.size() <= before || replies.back()["status"].empty())
        return -1;
    return int64_t(num(replies.back()["status"][0]));
}

// Sends one interface-manager batch and waits for its answer (or the agent's end): the
// answer's first status, -1 when none came.
int64_t send_batch(e2e::process &p, int im_cmd, const json &records)
{
    if (!p.running())
        return -1;
    size_t before = reply_count(p, im_cmd);
    p.request({{"cmd", "im_send"}, {"im_cmd", im_cmd}, {"records", records}});
    return wait_reply(p, im_cmd, before);
}

constexpr uint32_t TRY_AGAIN = 11; // the interface manager sends such a record again

// An agent in its runtime directory, started from the model's documents. It knows the caps-add
// records sent to it, so that each reply entry (a handle and a status) is told to its
// attachment: a batch mixes directions, and an interface may have both.
struct agent {
    std::string bin;
    e2e::runtime_dir dir;
    std::unique_ptr<e2e::process> p;
    size_t replies_seen = 0;                             // caps-add replies already taken
    std::map<uint64_t, std::deque<uint64_t>> unanswered; // ifh -> caps, in the order sent

    void sent(const json &records)
    {
        for (const json &r : records)
            unanswered[num(r["ifh"])].push_back(num(r.value("caps", json(165))));
    }

    // With `kill`, the start is killed at that write of its replay or mark-and-sweep: the
    // servers are noted down so that the replay waits for the fault, set before they come up.
    bool start(const model &m, const faults::kill_at *kill = nullptr)
    {
        dir.write_doc("card", m.card);
        json config = m.config_doc();
        dir.write_doc("config", config);
        if (kill)
            dir.write_doc("servers", {{"prm", "down"}, {"uidb", "down"}});
        p = std::make_unique<e2e::process>(bin, dir);
        replies_seen = 0;
        unanswered.clear();
        sent(config["attachments"]);
        if (!p->wait_ready(START_MS))
            return false;
        if (kill)
            p->request({{"cmd", "fault"}, {"call", kill->call}, {"nth", kill->nth}});
        p->request({{"cmd", "uidb_server"}, {"state", "up"}});
        p->request({{"cmd", "prm_server"}, {"state", "up"}});
        return e2e::wait_in_sync(*p, SYNC_MS);
    }

    void stop(bool kill)
    {
        if (!p)
            return;
        if (p->running()) {
            p->kill(kill ? SIGKILL : SIGTERM);
            if (p->wait_exit(ANSWER_MS) < 0) {
                p->kill(SIGKILL);
                p->wait_exit();
            }
        } else {
            p->wait_exit();
        }
        p.reset();
    }

    // The answers of the caps-add replies not taken yet: attachment key -> status, its text.
    std::map<std::string, std::pair<uint32_t, std::string>> take_answers()
    {
        std::map<std::string, std::pair<uint32_t, std::string>> out;
        json replies = p->request({{"cmd", "im_replies"}, {"im_cmd", IM_CAPS_ADD}})["replies"];
        for (; replies_seen < replies.size(); replies_seen++) {
            const json &rep = replies[replies_seen];
            for (size_t i = 0; i < rep["ifhs"].size() && i < rep["status"].size(); i++) {
                uint64_t ifh = num(rep["ifhs"][i]);
                uint32_t status = uint32_t(num(rep["status"][i]));
                auto q = unanswered.find(ifh);
                if (q == unanswered.end() || q->second.empty())
                    continue;
                uint64_t caps = q->second.front();
                if (status != TRY_AGAIN)
                    q->second.pop_front();
                std::string text =
                    i < rep["status_text"].size() ? rep["status_text"][i].dump() : "";
                out[key_of(ifh, caps)] = {status, text};
            }
        }
        return out;
    }
};

// ---- The oracle ----------------------------------------------------------------------------

// Which classes of each record's statistics map hold a statistics id, by record ("ifh/ul_ifh/
// base_ifh/dir" and "/seqN" for a pair's records): the ids themselves are the line card's.
// The traffic-manager trees of PWHE aggregate shapers (a main interface's shaper policy, or a
// member's dummy shaper): named by the shaper's key, which no record holds as its own.
std::set<uint64_t> shaper_trees(const json &hal_tm)
{
    std::set<uint64_t> out;
    for (const json &t : hal_tm["model"]["tm_keys"])
        if (!t["nodes"].empty() && t["nodes"][0].value("kind", "") == "agg-shaper")
            out.insert(num(t["tm_key"]));
    return out;
}

// The PWHE aggregate shapers' trees by the shaper's key, each node's shape (kind, rates, shapes,
// without the handles and ids the line card allocates): the audit ties no record to them, so
// they are compared here, both ways.
json shaper_view(const json &hal_tm)
{
    json out = json::object();
    for (const json &t : hal_tm["model"]["tm_keys"])
        if (!t["nodes"].empty() && t["nodes"][0].value("kind", "") == "agg-shaper") {
            json nodes = json::array();
            for (const json &n : t["nodes"])
                nodes.push_back(e2e::tm_node_shape(n));
            out[hex(num(t["tm_key"]))] = nodes;
        }
    return out;
}

// The audit's findings of `in` but the shaper trees it cannot tie to a record.
std::vector<std::string> audit_of(const e2e::audit_input &in)
{
    std::set<std::string> shapers;
    for (uint64_t k : shaper_trees(in.hal_tm))
        shapers.insert("traffic-manager tree " + hex(k) + " belongs to no record");
    std::vector<std::string> out;
    for (std::string &f : e2e::audit(in))
        if (!shapers.count(f))
            out.push_back(std::move(f));
    return out;
}

json stats_ids_held(e2e::process &p, const e2e::audit_input &in)
{
    const json &records = in.records;
    std::map<uint64_t, std::string> by_qos_ifh;
    // A shaper's map, by its key: made of the interfaces' micro-IDB indexes and the member's
    // channel, the same on every card with the same attachments.
    for (uint64_t k : shaper_trees(in.hal_tm))
        by_qos_ifh[k] = "shaper " + hex(k);
    for (const json &r : records) {
        by_qos_ifh[num(r["qos_ifh"])] = e2e::record_key(r);
    }
    json out = json::object();
    const json maps = p.request({{"cmd", "stats_maps"}})["maps"];
    for (const json &map : maps) {
        auto it = by_qos_ifh.find(num(map["qos_ifh"]));
        if (it == by_qos_ifh.end())
            continue;
        // Each class: whether it holds a statistics id, and what the id counts (its node's and
        // policer's flags, WRED curves, depth); the maps it hangs under by the record (or
        // shaper) that owns them.
        json held = json::array();
        for (const json &c : map["classes"])
            held.push_back({num(c["stats_id"]) != 0, c["node_flags"], c["police_flags"],
                            c["num_wred"], c["depth"]});
        json parents = json::object();
        for (const char *parent : {"svlan_parent", "pwhe_parent", "sfrag_parent"}) {
            uint64_t q = num(map[parent]);
            if (q == 0)
                continue;
            auto owner = by_qos_ifh.find(q);
            parents[parent] = owner == by_qos_ifh.end() ? "a map no record owns" : owner->second;
        }
        out[it->second] = {
            {"classes", held}, {"rate_stats", map["num_rate_stats"]}, {"parents", parents}};
    }
    return out;
}

// The micro-IDB words, by interface, direction and NP: each value as the line card holds it but
// the QoS id, which is the line card's: it is named by the key-manager attachments that carry it
// on that NP (their interface, member and direction), so that a word pointing at another
// record's id (a sub-interface re-pointed at the wrong parent) differs.
json uidb_view(const e2e::audit_input &in)
{
    // (chip, egress, qos id) -> the attachments that carry it: ids are allocated per NP and
    // direction.
    std::map<std::tuple<uint64_t, bool, uint64_t>, std::set<std::string>> owners;
    for (const json &a : in.km["attachments"]) {
        const std::string d = a.value("direction", "");
        owners[{num(a["chip"]), d == "egress" || d == "out", num(a["qos_id"])}].insert(
            hex(num(a["ifh"])) + "/" + hex(num(a["ul_ifh"])));
    }
    json out = json::object();
    for (const json &i : in.uidb["interfaces"]) {
        json features = i["features"];
        if (features.contains("ID") && num(features["ID"]) != 0) {
            const uint64_t np = i["np"].is_number() ? num(i["np"]) : 0;
            auto o = owners.find({np, i["dir"] == "out", num(features["ID"])});
            features["ID"] =
                o == owners.end()
                    ? json("an id no key-manager attachment carries")
                    : json(std::vector<std::string>(o->second.begin(), o->second.end()));
        }
        out[i["ifh"].get<std::string>() + "/" + i["dir"].get<std::string>() + "/np " +
            i["np"].dump()] = features;
    }
    return out;
}

// The ANCP rate each record keeps in its checkpoint record (as configured and as programmed), by
// record as stats_ids_held() names them: a rate a record took that the card does not show (a
// queuing half without a top shaper) is still what a restart programs again.
json ancp_kept(const e2e::audit_input &in)
{
    json out = json::object();
    auto table = in.chkpt.find(QOS_EA_CHKPT_TBL_IF_QOS);
    if (table == in.chkpt.end())
        return out;
    for (const json &r : in.records) {
        auto saved = table->second.find(num(r["recid"]));
        if (saved == table->second.end())
            continue;
        qos_ea_chkpt_if_qos_rec c{};
        std::memcpy(&c, saved->second.data(), std::min(saved->second.size(), sizeof c));
        out[e2e::record_key(r)] = {c.ancp_bw_configured, c.ancp_bw_programed};
    }
    return out;
}

// What `show inconsistency` lists, by record: the policy, the bits, the code and the reasons
// (their rates are the card's and the configuration's, the same on both cards).
json inconsistency_view(const json &interfaces)
{
    json out = json::object();
    for (const json &i : interfaces)
        out[hex(num(i["ifh"])) + "/" + hex(num(i["ul_ifh"])) + "/" + hex(num(i["base_ifh"])) + "/" +
            std::to_string(num(i["dir"]))] = {{"policy", i.value("policy", "")},
                                              {"bits", i["bits"]},
                                              {"code", i["code"]},
                                              {"reasons", i["reasons"]},
                                              {"in_force_kbps", i["in_force_kbps"]}};
    return out;
}

struct fresh_view {
    json programmed, attached, stats_ids, hash, ancp, uidb;
    json tables;        // tables_view() of the fresh start
    json inconsistency; // inconsistency_view() of the fresh start
    json shapers;       // shaper_view() of the fresh start
    // The attachments the fresh start's `show inconsistency` lists, as "ifh/dir".
    std::set<std::string> marked;
    std::map<std::string, std::pair<uint32_t, std::string>> answers;
    std::vector<std::string> findings;
    bool started = false;
};

json to_json(const fresh_view &v)
{
    json answers = json::object();
    for (const auto &[k, a] : v.answers)
        answers[k] = {a.first, a.second};
    return {{"programmed", v.programmed},
            {"attached", v.attached},
            {"stats_ids", v.stats_ids},
            {"hash", v.hash},
            {"ancp", v.ancp},
            {"uidb", v.uidb},
            {"tables", v.tables},
            {"inconsistency", v.inconsistency},
            {"shapers", v.shapers},
            {"marked", v.marked},
            {"answers", answers}};
}

fresh_view from_json(const json &j)
{
    fresh_view v;
    v.programmed = j["programmed"];
    v.attached = j["attached"];
    v.stats_ids = j["stats_ids"];
    v.hash = j["hash"];
    v.ancp = j["ancp"];
    v.uidb = j["uidb"];
    v.tables = j["tables"];
    v.inconsistency = j["inconsistency"];
    v.shapers = j["shapers"];
    for (const json &m : j["marked"])
        v.marked.insert(m.get<std::string>());
    for (auto it = j["answers"].begin(); it != j["answers"].end(); ++it)
        v.answers[it.key()] = {uint32_t(num(it.value()[0])), it.value()[1].get<std::string>()};
    v.started = true;
    return v;
}

// The fresh starts kept in a folder for later runs of this checker (run_options::shared_starts):
// a file per configuration, holding the view with the configuration and what it was made by
// (the agent program and this checker, as files: a rebuilt one is another), so that it is taken
// only for the very same start. Written whole under another name and renamed, so that runs at
// the same time read a whole file or none.
class shared_starts
{
  public:
    shared_starts(std::string folder, const std::string &bin) : folder_(std::move(folder))
    {
        if (!folder_.empty())
            made_by_ = identity(bin) + " " + identity("/proc/self/exe");
    }

    std::optional<fresh_view> find(const std::string &key) const
    {
        if (folder_.empty() || made_by_.empty())
            return std::nullopt;
        std::ifstream in(file(key));
        if (!in)
            return std::nullopt;
        json j = json::parse(in, nullptr, /*allow_exceptions=*/false);
        if (!j.is_object() || j.value("made_by", "") != made_by_ || j.value("key", "") != key)
            return std::nullopt;
        return from_json(j["view"]);
    }

    void keep(const std::string &key, const fresh_view &v) const
    {
        if (folder_.empty() || made_by_.empty())
            return;
        ::mkdir(folder_.c_str(), 0755);
        const std::string to = file(key), tmp = to + "." + std::to_string(getpid());
        {
            std::ofstream out(tmp);
            out << json{{"made_by", made_by_}, {"key", key}, {"view", to_json(v)}}.dump();
            if (!out)
                return;
        }
        if (std::rename(tmp.c_str(), to.c_str()) != 0)
            std::remove(tmp.c_str());
    }

  private:
    static std::string identity(const std::string &path)
    {
        struct stat st {
        };
        if (::stat(path.c_str(), &st) != 0)
            return "";
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
               std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
    }
    std::string file(const std::string &key) const
    {
        return folder_ + "/" + hex(std::hash<std::string>{}(key)) + ".json";
    }

    std::string folder_, made_by_;
};

json attached_counts(const json &policies)
{
    json out = json::object();
    for (auto it = policies.begin(); it != policies.end(); ++it)
        out[it.key()] = it.value()["attached"];
    return out;
}

class oracle
{
  public:
    oracle(std::string bin, const std::string &shared) : bin_(std::move(bin)), shared_(shared, bin_)
    {
    }
    ~oracle()
    {
        if (live_)
            live_->stop(true);
    }
    // With `shared`, the view is taken from (or kept in) the folder of run_options::shared_starts.
    const fresh_view &view(const model &m, bool shared = false)
    {
        std::string key = m.card.dump() + m.config_doc().dump();
        auto it = cache_.find(key);
        if (it != cache_.end())
            return it->second;
        if (shared)
            if (std::optional<fresh_view> kept = shared_.find(key))
                return cache_[key] = *kept;
        fresh_view v;
        std::unique_ptr<agent> a(new agent{bin_, {}, nullptr, 0, {}});
        v.started = a->start(m);
        if (v.started) {
            v.answers = a->take_answers();
            model judged = m;
            judged.answer.clear();
            for (const auto &[k, ans] : v.answers)
                judged.answer[k] = ans.first;
            e2e::audit_input in = e2e::audit_gather(*a->p, m.card, judged.accepted());
            v.programmed = e2e::programmed_view(in);
            v.attached = attached_counts(in.policies);
            v.findings = audit_of(in);
            v.stats_ids = stats_ids_held(*a->p, in);
            const id_names names = name_ids(in);
            v.hash = named_hash_view(in, names);
            v.tables = tables_view(in, names);
            v.uidb = uidb_view(in);
            v.shapers = shaper_view(in.hal_tm);
            v.ancp = ancp_kept(in);
            const json marked = a->p->request({{"cmd", "inconsistency"}})["interfaces"];
            v.inconsistency = inconsistency_view(marked);
            for (const json &i : marked)
                v.marked.insert(hex(num(i["ifh"])) + "/" + std::to_string(num(i["dir"])));
            // Kept running: the traffic the agent under test counted is given to it too.
            keep_live(key, std::move(a), v.answers);
            if (shared && v.findings.empty())
                shared_.keep(key, v);
        } else {
            a->stop(true);
        }
        return cache_[key] = v;
    }

    // A fresh agent on `m` kept running to count the traffic the agent under test was given:
    // the one view() left when it is `m`'s, or (with `start`) a new one. Null: none.
    agent *live(const model &m, bool start)
    {
        std::string key = m.card.dump() + m.config_doc().dump();
        if (live_ && live_key_ == key && live_->p && live_->p->running())
            return live_.get();
        if (!start)
            return nullptr;
        std::unique_ptr<agent> a(new agent{bin_, {}, nullptr, 0, {}});
        if (!a->start(m)) {
            a->stop(true);
            return nullptr;
        }
        auto answers = a->take_answers();
        keep_live(key, std::move(a), answers);
        return live_.get();
    }
    void drop_live()
    {
        if (live_)
            live_->stop(true);
        live_.reset();
        given_.clear();
        given_all_.clear();
    }
    // What live()'s agent was given, by slot key: the model's events, in order.
    std::map<std::string, json> &given() { return given_; }
    // The clear-all requests live()'s agent was given.
    std::set<uint64_t> &given_clears_all() { return given_all_; }
    const std::map<std::string, std::pair<uint32_t, std::string>> &live_answers() const
    {
        return live_answers_;
    }

  private:
    void keep_live(const std::string &key, std::unique_ptr<agent> a,
                   const std::map<std::string, std::pair<uint32_t, std::string>> &answers)
    {
        if (live_)
            live_->stop(true);
        live_ = std::move(a);
        live_key_ = key;
        live_answers_ = answers;
        given_.clear();
        given_all_.clear();
    }

    std::string bin_;
    shared_starts shared_;
    std::map<std::string, fresh_view> cache_;
    std::unique_ptr<agent> live_;
    std::string live_key_;
    std::map<std::string, std::pair<uint32_t, std::string>> live_answers_;
    std::map<std::string, json> given_;
    std::set<uint64_t> given_all_;
};

// ---- Steps ---------------------------------------------------------------------------------

// The tries of a traffic step, the richest first: a part the class cannot count (a policer
// counter it lacks, a queue it has not, a drop counter past its queue's) refuses the request
// whole, counting nothing, so each try leaves out more of the parts.
json traffic_tries(const json &base, const traffic_mix &x)
{
    const std::pair<const char *, uint64_t> parts[] = {
        {"violate", x.violate}, {"wred", x.wred}, {"exceed", x.exceed}, {"drops", x.drops}};
    std::vector<unsigned> masks;
    for (unsigned left_out = 0; left_out < 16; left_out++)
        masks.push_back(left_out);
    std::stable_sort(masks.begin(), masks.end(), [](unsigned a, unsigned b) {
        return __builtin_popcount(a) < __builtin_popcount(b);
    });
    json out = json::array();
    std::set<std::string> seen;
    for (unsigned left_out : masks) {
        json t = base;
        t["bytes"] = x.bytes;
        for (unsigned i = 0; i < 4; i++)
            if (!(left_out & (1u << i)) && parts[i].second)
                t[parts[i].first] = parts[i].second;
        if (seen.insert(t.dump()).second)
            out.push_back(t);
    }
    return out;
}

// Sends the tries until one is counted: its index (-1: none) and what it advanced, by role,
// packets and bytes (the ids are the line card's).
std::pair<int, json> send_traffic(e2e::process &p, const json &tries, std::string *why = nullptr)
{
    for (size_t i = 0; i < tries.size(); i++) {
        json ans = p.request(tries[i], ANSWER_MS);
        if (ans["ok"] != true) {
            if (why)
                *why = ans.value("error", ans.dump());
            continue;
        }
        json counters = json::array();
        for (const json &c : ans["counters"])
            counters.push_back({c["role"], c["pkts"], c["bytes"]});
        return {int(i), counters};
    }
    return {-1, json::array()};
}

// Clears a slot's counters as the interface manager does: its answer, -1 when none came.
int64_t send_clear(e2e::process &p, const slot &sl)
{
    size_t before = reply_count(p, 30);
    p.request({{"cmd", "im_clear"}, {"ifh", sl.ifh}, {"dir", sl.caps == 166 ? 1 : 0}});
    return wait_reply(p, 30, before);
}

// Sends a clear-all request as the interface manager does: its answer, -1 when none came.
int64_t send_clear_all(e2e::process &p)
{
    size_t before = reply_count(p, 30);
    // The statistics parameter block: interface type 1, egress, 124 bytes.
    std::string params = "000000000000000100000001";
    params.resize(2 * 124, '0');
    p.request({{"cmd", "im_send"},
               {"im_cmd", 30},
               {"records",
                {{{"ifh", "0x1000"}, {"caps", 166}, {"dpc_type", 5}, {"dpc_params", params}}}}});
    json replies;
    poll(p, {{"cmd", "im_replies"}, {"im_cmd", 30}}, [&](const json &a) {
        replies = a["replies"];
        return replies.size() > before;
    });
    if (replies.size() <= before || replies.back()["status"].empty())
        return -1;
    return int64_t(num(replies.back()["status"][0]));
}

// A caps-remove batch and a caps-add batch (either may be empty); pipelined, the add goes before
// the removal is answered. Waits for both answers.
void send_batches(agent &t, const json &removed, const json &added, bool pipelined)
{
    e2e::process &p = *t.p;
    if (!pipelined) {
        if (!removed.empty())
            send_batch(p, IM_CAPS_REM, removed);
        if (!added.empty()) {
            t.sent(added);
            send_batch(p, IM_CAPS_ADD, added);
        }
        return;
    }
    const size_t rem_before = reply_count(p, IM_CAPS_REM), add_before = reply_count(p, IM_CAPS_ADD);
    if (!removed.empty())
        p.request({{"cmd", "im_send"}, {"im_cmd", IM_CAPS_REM}, {"records", removed}});
    if (!added.empty()) {
        t.sent(added);
        p.request({{"cmd", "im_send"}, {"im_cmd", IM_CAPS_ADD}, {"records", added}});
    }
    for (const auto &[cmd, before, sent] :
         {std::tuple<int, size_t, bool>{IM_CAPS_REM, rem_before, !removed.empty()},
          {IM_CAPS_ADD, add_before, !added.empty()}})
        if (sent && p.running())
            poll(p, {{"cmd", "im_replies"}, {"im_cmd", cmd}},
                 [&, before = before](const json &a) { return a["replies"].size() > before; });
}

// Whether `policy` (a policy map, class map or access list name) reaches `name` through the
// configuration's definitions: itself, a child policy, a class map or an access list it names.
bool reaches(const json &config, const std::string &policy, const std::string &name)
{
    std::set<std::string> seen;
    std::vector<std::string> todo = {policy};
    while (!todo.empty()) {
        std::string p = todo.back();
        todo.pop_back();
        if (p == name)
            return true;
        if (!seen.insert(p).second)
            continue;
        std::string text;
        for (const char *section : {"policy_maps", "class_maps", "access_lists"})
            if (config.contains(section) && config[section].contains(p))
                text += config[section][p].dump();
        for (const char *section : {"policy_maps", "class_maps", "access_lists"}) {
            if (!config.contains(section))
                continue;
            for (auto it = config[section].begin(); it != config[section].end(); ++it) {
                const std::string &n = it.key();
                if (text.find("\"" + n + "\"") != std::string::npos ||
                    text.find(" " + n + "\"") != std::string::npos ||
                    text.find(" " + n + " ") != std::string::npos)
                    todo.push_back(n);
            }
        }
    }
    return false;
}

// Whether a change of slot `x`'s attachment (or ANCP rate) may reprogram slot `y`: the same main
// interface (a sub-interface's parent, its lines), or a main interface and what sits on its
// ports (a PWHE interface's pin-down members, a satellite's ICL, a bundle's members).
bool related(const slot &x, const slot &y)
{
    if (x.base == y.base)
        return true;
    const bool x_main = x.ifh == x.base && !x.line, y_main = y.ifh == y.base && !y.line;
    if (!x_main && !y_main)
        return false;
    for (const std::string &p : x.ports)
        if (std::find(y.ports.begin(), y.ports.end(), p) != y.ports.end())
            return true;
    return false;
}

// The slots (by key) whose counters step `st` may reprogram.
std::set<std::string> touched(const step &st, const model &m)
{
    const scenario &s = the_scenario();
    std::set<std::string> out;
    auto around = [&](const slot &x) {
        for (const slot &y : s.slots)
            if (related(x, y))
                out.insert(key_of(y.record));
    };
    switch (st.kind) {
    case step_kind::attach:
        around(s.slot_of(st.a));
        // The attachment's own counts start with it, unless a kill cut it short.
        if (!st.kill_nth)
            out.erase(key_of(s.slot_of(st.a).record));
        break;
    case step_kind::detach:
        around(s.slot_of(st.a));
        break;
    case step_kind::ancp:
        around(s.ancp_slot_of(st.a));
        break;
    case step_kind::edit: {
        const edit &e = s.edits[st.a % s.edits.size()];
        for (const auto &[k, choice] : m.attached) {
            const slot *y = m.slot_by_key(k);
            bool uses = choice == "pair" ? reaches(m.config, "pair-queue", e.name) ||
                                               reaches(m.config, "pair-mark", e.name)
                                         : reaches(m.config, choice, e.name);
            if (y && uses)
                around(*y);
        }
        break;
    }
    case step_kind::speed: {
        const std::string &port = s.speed_targets[st.a % s.speed_targets.size()].ifh;
        for (const slot &y : s.slots)
            if (std::find(y.ports.begin(), y.ports.end(), port) != y.ports.end())
                out.insert(key_of(y.record));
        break;
    }
    case step_kind::member:
        for (const slot &y : s.slots)
            if (std::find(y.ports.begin(), y.ports.end(), s.bundle) != y.ports.end())
                out.insert(key_of(y.record));
        break;
    case step_kind::traffic:
    case step_kind::clear:
    case step_kind::restart:
    case step_kind::batch:     // apply_batch() says what it touched
    case step_kind::policy:    // so does apply_policy()
    case step_kind::clear_all: // a clear touches no programming
    case step_kind::storage:
    case step_kind::damage:
    case step_kind::replay_kill:
    case step_kind::servers:
    case step_kind::count:
        break;
    }
    return out;
}

// A batch of records, or a rename's attachments sent again: the slots removed, then those
// attached (each with its choice), in the model and, with a running agent, on it. The counts of
// what they may reprogram become unknown; a slot attached here counts from its attach unless a
// kill cut the step short or another slot of the batch sits on the same interfaces.
void apply_batch(const batch_plan &bp, const step &st, model &m, agent *t)
{
    const scenario &s = the_scenario();
    const bool live = t && t->p && t->p->running();
    json removed = json::array(), added = json::array();
    // What a slot held before, with its counts: removed and added again with the same policy
    // while the agent is down, it is replayed as it was, and a restart touches no count.
    std::map<std::string, std::pair<std::string, model::tally>> before;
    for (uint32_t i : bp.removed) {
        const slot &sl = s.slots[i];
        const std::string k = key_of(sl.record);
        removed.push_back({{"ifh", sl.ifh}, {"caps", sl.caps}});
        auto it = m.find(k);
        auto tl = m.tallies.find(k);
        if (it != m.attached.end() && tl != m.tallies.end())
            before[k] = {it->second, tl->second};
        if (it != m.attached.end())
            m.attached.erase(it);
        m.answer.erase(k);
        m.forget_counts(k);
    }
    for (const auto &[i, choice] : bp.added) {
        const slot &sl = s.slots[i];
        const std::string k = key_of(sl.record);
        m.forget_counts(k);
        auto was = before.find(k);
        if (!live && was != before.end() && was->second.first == choice)
            m.tallies[k] = was->second.second;
        else
            m.tallies[k];
        m.attached.push_back({k, choice});
        added.push_back(m.record_of(sl, choice));
    }
    if (live)
        send_batches(*t, removed, added, bp.pipelined);
    std::set<std::string> out;
    std::vector<uint32_t> all = bp.removed;
    for (const auto &a : bp.added)
        all.push_back(a.first);
    for (uint32_t i : all)
        for (const slot &y : s.slots)
            if (related(s.slots[i], y))
                out.insert(key_of(y.record));
    if (!st.kill_nth)
        for (const auto &a : bp.added) {
            bool alone = true;
            for (uint32_t j : all)
                alone = alone && (j == a.first || !related(s.slots[a.first], s.slots[j]));
            if (alone)
                out.erase(key_of(s.slots[a.first].record));
        }
    m.unknown(out);
}

// A policy created, deleted or renamed (kinds.h). A refusal of a running agent leaves the
// configuration as it was; an agent killed in the middle leaves the operator's change configured.
void apply_policy(const step &st, model &m, agent *t)
{
    const scenario &s = the_scenario();
    e2e::process *p = t ? t->p.get() : nullptr;
    auto live = [&p]() { return p && p->running(); };
    const policy_plan pp = plan_policy(st, m.config);
    json &pm = m.config["policy_maps"];
    auto named = [&](const std::string &n) {
        for (const auto &a : m.attached)
            if (a.second == n)
                return true;
        return false;
    };
    auto command = [&](const json &req) {
        if (!live())
            return true;
        json ans = p->request(req, ANSWER_MS);
        return ans["ok"] == true || !p->running();
    };
    switch (pp.op) {
    case policy_plan::none:
        break;
    case policy_plan::create:
        if (command({{"cmd", "policy_map_set"}, {"name", pp.name}, {"def", pp.def}}))
            pm[pp.name] = pp.def;
        break;
    case policy_plan::remove:
        // Refused while a download holds it; while the agent is down the operator deletes only
        // a policy no attachment names.
        if (!live() && named(pp.name))
            break;
        if (command({{"cmd", "policy_map_delete"}, {"name", pp.name}}))
            pm.erase(pp.name);
        break;
    case policy_plan::rename: {
        if (!command({{"cmd", "policy_map_set"}, {"name", pp.to}, {"def", pp.def}}))
            break;
        pm[pp.to] = pp.def;
        batch_plan bp;
        for (const auto &[k, choice] : std::vector<std::pair<std::string, std::string>>(m.attached))
            if (choice == pp.name)
                for (uint32_t i = 0; i < s.slots.size(); i++)
                    if (key_of(s.slots[i].record) == k) {
                        bp.removed.push_back(i);
                        bp.added.push_back({i, pp.to});
                    }
        apply_batch(bp, st, m, t);
        if (command({{"cmd", "policy_map_delete"}, {"name", pp.name}}))
            pm.erase(pp.name);
        break;
    }
    }
}

// Applies `st` to the model; with an agent `t`, also makes the change on it while it runs, or
// on what the platform around it keeps while it is down.
void apply(const step &st, model &m, agent *t)
{
    const scenario &s = the_scenario();
    e2e::process *p = t ? t->p.get() : nullptr;
    auto live = [&p]() { return p && p->running(); };
    switch (st.kind) {
    case step_kind::attach: {
        const slot &sl = s.slot_of(st.a);
        const std::string k = key_of(sl.record);
        const std::string &choice = sl.choices[st.b % sl.choices.size()];
        auto it = m.find(k);
        if (it != m.attached.end() && it->second == choice)
            break; // the same policy again: the interface manager sends nothing
        if (it != m.attached.end()) {
            // The interface manager replaces a policy by removing the old one first.
            if (live())
                m.said.push_back({"the removal of " + sl.title(),
                                  send_batch(*p, IM_CAPS_REM,
                                             json::array({{{"ifh", sl.ifh}, {"caps", sl.caps}}}))});
            m.attached.erase(it);
            m.answer.erase(k);
        }
        m.forget_counts(k);
        m.tallies[k];
        m.attached.push_back({k, choice});
        if (live()) {
            json batch = json::array({m.record_of(sl, choice)});
            t->sent(batch);
            send_batch(*p, IM_CAPS_ADD, batch);
        }
        break;
    }
    case step_kind::detach: {
        const slot &sl = s.slot_of(st.a);
        auto it = m.find(key_of(sl.record));
        if (it == m.attached.end())
            break;
        m.attached.erase(it);
        m.answer.erase(key_of(sl.record));
        m.forget_counts(key_of(sl.record));
        if (live())
            m.said.push_back(
                {"the removal of " + sl.title(),
                 send_batch(*p, IM_CAPS_REM, json::array({{{"ifh", sl.ifh}, {"caps", sl.caps}}}))});
        break;
    }
    case step_kind::edit: {
        size_t i = st.a % s.edits.size();
        const edit &e = s.edits[i];
        m.toggled[i] = !m.toggled[i];
        const json &def = m.toggled[i] ? e.second : e.first;
        const json before = m.config[e.section][e.name];
        m.config[e.section][e.name] = def;
        if (live()) {
            json ans = p->request({{"cmd", e.request}, {"name", e.name}, {"def", def}}, ANSWER_MS);
            if (ans["ok"] != true && p->running()) {
                // Refused (a change of kind is refused in an edit): the configuration stays as
                // it was. An agent killed in the middle leaves the operator's change configured.
                m.toggled[i] = !m.toggled[i];
                m.config[e.section][e.name] = before;
            } else if (e.request != "policy_map_set") { // a list's or class's change is an event
                wait_quiet(*p);
            }
        }
        break;
    }
    case step_kind::speed: {
        const speed_target &tg = s.speed_targets[st.a % s.speed_targets.size()];
        uint64_t kbps = tg.kbps[st.b % tg.kbps.size()];
        uint64_t was = 0;
        for (const json &i : m.card["interfaces"])
            if (i["ifh"] == tg.ifh)
                was = num(i["bandwidth_kbps"]);
        m.set_speed(tg.ifh, kbps);
        if (live()) {
            // A report the interface manager cannot keep (its disk failing) is not sent.
            if (p->request({{"cmd", "im_attr_bw"}, {"ifh", tg.ifh}, {"kbps", kbps}})["ok"] !=
                    true &&
                p->running())
                m.set_speed(tg.ifh, was);
            wait_quiet(*p);
        } else if (t) {
            // The interface manager stays up while the agent is down and is told the new speed,
            // even one equal to the card's: its kept report says so (docs/runtime-directory.md),
            // next to the card.json edit the restart writes.
            json kept = t->dir.read_doc("im_attr");
            if (!kept.is_object())
                kept = json::object();
            char key[16];
            std::snprintf(key, sizeof key, "0x%lx", std::stoul(tg.ifh, nullptr, 16));
            kept["bandwidth"][key] = {{"kbps", kbps}, {"card_kbps", kbps}};
            t->dir.write_doc("im_attr", kept);
        }
        break;
    }
    case step_kind::member: {
        const auto &j = s.joining[st.a % s.joining.size()];
        auto it = m.members.begin();
        while (it != m.members.end() && it->first != j.first)
            ++it;
        bool leaves = it != m.members.end();
        if (leaves)
            m.members.erase(it);
        else {
            m.members.push_back(j);
            std::sort(m.members.begin(), m.members.end(),
                      [](const auto &x, const auto &y) { return x.second < y.second; });
        }
        if (live()) {
            int cmd = leaves ? 29 : 28;
            size_t before = reply_count(*p, cmd);
            p->request({{"cmd", "im_member"},
                        {"op", leaves ? "remove" : "add"},
                        {"bundle", s.bundle},
                        {"member", j.first},
                        {"ul_id", j.second}});
            int64_t said = wait_reply(*p, cmd, before);
            // The interface manager tells the change to every interface of the bundle it had an
            // attachment on, taken off since or not; one started on the configuration, without
            // an attachment on the bundle, tells none. Answered 0 for interfaces the agent holds
            // nothing of, the change says what no change says.
            bool held = false;
            for (const auto &a : m.attached) {
                const slot *on = m.slot_by_key(a.first);
                held = held || (on && on->on_bundle);
            }
            if (!held && said == 0)
                said = -1;
            m.said.push_back(
                {std::string(leaves ? "the removal" : "the add") + " of member " + j.first, said});
        }
        break;
    }
    case step_kind::ancp: {
        const slot &sl = s.ancp_slot_of(st.a);
        const std::string k = key_of(sl.record);
        if (m.find(k) == m.attached.end())
            break; // a rate is reported for an attachment
        uint64_t kbps = s.ancp_kbps[st.b % s.ancp_kbps.size()];
        m.ancp[k] = kbps;
        if (live()) {
            size_t before = reply_count(*p, 31);
            p->request({{"cmd", "im_ancp"}, {"ifh", sl.ifh}, {"kbps", kbps}, {"caps", sl.caps}});
            m.said.push_back({"the ANCP rate of " + sl.title(), wait_reply(*p, 31, before)});
        } else if (t) {
            // The interface manager stays up while the agent is down and is told the rate: the
            // attachment the restart writes carries it, and a rate the interface manager kept
            // from an earlier report no longer stands over it.
            json kept = t->dir.read_doc("im_attr");
            char key[32];
            std::snprintf(key, sizeof key, "0x%lx/%u", std::stoul(sl.ifh, nullptr, 16),
                          unsigned(sl.caps));
            if (kept.is_object() && kept.contains("ancp") && kept["ancp"].contains(key)) {
                kept["ancp"].erase(key);
                t->dir.write_doc("im_attr", kept);
            }
        }
        break;
    }
    case step_kind::traffic: {
        const slot &sl = s.traffic_slot_of(st.a);
        const std::string k = key_of(sl.record);
        auto it = m.find(k);
        auto answered = m.answer.find(k);
        if (!live() || it == m.attached.end() || answered == m.answer.end() || answered->second)
            break; // traffic goes through a policy in force
        json req = {{"cmd", "traffic"},
                    {"ifh", sl.ifh},
                    {"dir", sl.caps == 166 ? 1 : 0},
                    {"class", traffic_class(st.b)},
                    {"packets", traffic_packets(st.b)}};
        std::string via = sl.member;
        if (sl.on_bundle && !m.members.empty())
            via = m.members[(st.b >> 5) % m.members.size()].first;
        if (!via.empty())
            req["ul_ifh"] = via;
        if (it->second == "pair")
            req["policy"] = st.b & 1 ? "pair-queue" : "pair-mark";
        json ev = {{"tries", traffic_tries(req, traffic_extra(st.b))}};
        std::string why;
        auto [taken, counters] = send_traffic(*p, ev["tries"], &why);
        ev["taken"] = taken;
        if (taken < 0)
            ev["why"] = why; // for --verbose; not compared
        ev["counters"] = counters;
        ev["at"] = m.clock++;
        auto tally = m.tallies.find(k);
        if (st.kill_nth || m.storage_fault) {
            // Killed while counting, the class may hold the packets or not; a try refused for a
            // failing disk is followed by a poorer one a fresh card would not make.
            m.unknown({k});
        } else if (tally != m.tallies.end() && tally->second.known) {
            tally->second.events.push_back(ev);
        }
        break;
    }
    case step_kind::clear: {
        const slot &sl = s.traffic_slot_of(st.a);
        const std::string k = key_of(sl.record);
        if (!live() || m.find(k) == m.attached.end())
            break;
        const int64_t status = send_clear(*p, sl);
        m.said.push_back({"the clear of " + sl.title(), status});
        // A clear of counters a policy in force keeps is answered 0, as on a fresh card. A lone
        // port shaper keeps none (its records have no statistics map): the clear's read of
        // them fails and ends it with that failure, on a fresh card as on a restarted one.
        auto answered = m.answer.find(k);
        const bool lone_shaper = m.find(k)->second == "port-shape";
        if (status >= 0 && answered != m.answer.end() && answered->second == 0 && status != 0 &&
            !m.storage_fault && !lone_shaper)
            m.answered_wrong.push_back("the clear of " + sl.title() + " answered " +
                                       std::to_string(status) +
                                       ", a policy in force is cleared with 0");
        auto tally = m.tallies.find(k);
        if (st.kill_nth)
            m.unknown({k});
        else if (m.storage_fault && status != 0)
            ; // refused for the failing disk: it must have cleared nothing
        else if (tally != m.tallies.end() && tally->second.known)
            tally->second.events.push_back({{"clear", status}, {"at", m.clock++}});
        break;
    }
    case step_kind::batch:
        apply_batch(plan_batch(st,
                               [&](uint32_t i) {
                                   auto it = m.find(key_of(s.slots[i].record));
                                   return it == m.attached.end() ? std::string() : it->second;
                               }),
                    st, m, t);
        break;
    case step_kind::policy:
        apply_policy(st, m, t);
        break;
    case step_kind::clear_all: {
        if (!live())
            break;
        const int64_t status = send_clear_all(*p);
        // Answered 0 before any counter is touched (an agent killed in the middle takes the
        // answers it kept with it).
        if (status != 0 && !st.kill_nth)
            m.answered_wrong.push_back("clear all answered " + std::to_string(status) +
                                       ", it is answered 0");
        const json ev = {{"clear_all", ++m.clears_all}, {"status", status}, {"at", m.clock++}};
        for (auto &[k, tl] : m.tallies) {
            if (st.kill_nth)
                m.unknown({k});
            else if (tl.known)
                tl.events.push_back(ev);
        }
        break;
    }
    case step_kind::restart:
    case step_kind::storage:
    case step_kind::damage:
    case step_kind::replay_kill:
    case step_kind::servers:
    case step_kind::count:
        break;
    }
    // What reprograms policies leaves the counts of what it reprograms to the counting rules of
    // each change; they are not modelled.
    m.unknown(touched(st, m));
}

// A slot's counters as the operator reads them (`stats_show`), without what changes with time
// (rates) or names the line card's ids (queue ids).
json counters_read(e2e::process &p, const slot &sl, const std::string &half,
                   const std::string &member, bool since)
{
    json req = {{"cmd", "stats_show"},
                {"ifh", sl.ifh},
                {"dir", sl.caps == 166 ? 1 : 0},
                {"since_clear", since ? 1 : 0}};
    if (!half.empty())
        req["policy"] = half;
    if (!member.empty())
        req["member"] = member;
    json ans = p.request(req, ANSWER_MS);
    if (ans["ok"] != true)
        return {{"error", ans.value("error", ans.dump())}};
    json out = {{"status", ans["status"]}, {"policy", ans.value("policy", "")}};
    json classes = json::array();
    for (json c : ans.value("classes", json::array())) {
        c.erase("transmit_rate_kbps");
        c.erase("drop_rate_kbps");
        if (c.contains("queue"))
            c["queue"].erase("id");
        classes.push_back(c);
    }
    out["classes"] = classes;
    return out;
}

// The first difference between two counters_read() answers, in words ("" when equal).
std::string counters_difference(const json &held, const json &want)
{
    if (held == want)
        return "";
    if (!held.contains("classes") || !want.contains("classes") ||
        held["status"] != want["status"] || held["classes"].size() != want["classes"].size())
        return "reads " + held.dump().substr(0, 300) + ", a fresh card " +
               want.dump().substr(0, 300);
    for (size_t i = 0; i < held["classes"].size(); i++)
        if (held["classes"][i] != want["classes"][i])
            return "class " + std::to_string(i) + " holds " + held["classes"][i].dump() +
                   ", a fresh card's " + want["classes"][i].dump();
    return "reads policy " + held["policy"].dump() + ", a fresh card " + want["policy"].dump();
}

std::string text_of(const json &v)
{
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// A policy edit re-resolves every attachment of the policy, and one its parent's rate no longer
// fits is refused there: a failed modification's placeholder stands in for it. A fresh start
// never re-resolves it: when the parent's policy came after it (the interface manager's order),
// that attach marks it inconsistent and keeps it programmed. True for such a placeholder `i`
// (one the agent lists) when the fresh start marks the same attachment: both show the operator
// that the policy is not in force as configured, and the next restart, which resolves the
// attachment before its parent's policy, converges.
bool modification_refused_as_marked(const json &i, const fresh_view &want)
{
    constexpr uint64_t SHOW_ERR_PLACEHOLDER = 0x8000;
    return (num(i["bits"]) & SHOW_ERR_PLACEHOLDER) && num(i["ul_ifh"]) == 0 &&
           want.marked.count(hex(num(i["ifh"])) + "/" + std::to_string(num(i["dir"])));
}

// A bandwidth change under a running agent that a policy no longer fits leaves the attachment
// programmed and marked inconsistent (the operator sees why in `show inconsistency`), where a
// fresh start, which resolves the policy against the new bandwidth first, refuses it. That pair
// alone is accepted: for an attachment the agent marks inconsistent and a fresh card refuses,
// the agent's records stand in for the fresh start's and its policy references are not
// compared.
// The same holds for what the marked attachment refuses beside it: an attachment sent in this
// step that the agent refuses for coexistence with it (its parent, or a sub-interface of it, in
// the same direction) where the fresh card attaches it. That answer stands, and the agent's
// records (none) stand in for the fresh start's; the interface manager sends it again at the
// next restart, whose replay refuses the marked one first. Such answers go into *accepted.
// True when an attachment was so judged (its hash entries, which name no record, are then not
// compared).
// `marked`: what the agent's `show inconsistency` lists.
bool tolerate_inconsistent(const e2e::audit_input &in, const fresh_view &want,
                           const std::map<std::string, std::pair<uint32_t, std::string>> &mine,
                           const json &marked, json *want_attached, std::set<std::string> *accepted,
                           std::set<std::string> *stood_in)
{
    bool any = false;
    json held = e2e::programmed_view(in);
    json &expected = const_cast<json &>(in.expected);
    // The main interface `ifh` sits on (itself when it is one).
    auto main_of = [](uint64_t ifh) {
        for (bool moved = true; moved;) {
            moved = false;
            for (const json &i : the_scenario().card["interfaces"])
                if (num(i["ifh"]) == ifh && i.contains("parent_ifh")) {
                    ifh = num(i["parent_ifh"]);
                    moved = true;
                    break;
                }
        }
        return ifh;
    };
    // Keys are "ifh/ul_ifh/base_ifh/dir" and, for a pair's records, "/seqN".
    auto parts_of = [](const std::string &k) {
        std::vector<std::string> parts;
        std::stringstream in(k);
        for (std::string part; std::getline(in, part, '/');)
            parts.push_back(part);
        parts.resize(std::max<size_t>(parts.size(), 4));
        return parts;
    };
    // The agent's records of `ifh` in `dir` stand in for the fresh start's.
    auto take_held = [&](uint64_t ifh, uint64_t dir) {
        stood_in->insert(key_of(ifh, dir ? 166 : 165));
        auto same = [&](const std::string &k) {
            std::vector<std::string> p = parts_of(k);
            return p[0] == hex(ifh) && p[3] == std::to_string(dir);
        };
        auto references_held = [&](const std::string &policy) {
            (*want_attached)[policy] =
                in.policies.contains(policy) ? in.policies[policy]["attached"] : json(0);
        };
        for (auto it = expected.begin(); it != expected.end();) {
            if (!same(it.key())) {
                ++it;
                continue;
            }
            references_held(it.value().value("policy", ""));
            it = expected.erase(it);
        }
        for (auto it = held.begin(); it != held.end(); ++it)
            if (same(it.key())) {
                expected[it.key()] = it.value();
                references_held(it.value().value("policy", ""));
            }
    };
    std::vector<std::pair<uint64_t, uint64_t>> tolerated;
    for (const json &i : marked) {
        if (num(i["bits"]) == 0 && num(i["code"]) == 0)
            continue;
        uint64_t ifh = num(i["ifh"]), dir = num(i["dir"]);
        auto fresh = want.answers.find(key_of(ifh, dir ? 166 : 165));
        if (fresh == want.answers.end())
            continue;
        if (fresh->second.first == 0) {
            if (modification_refused_as_marked(i, want)) {
                any = true;
                take_held(ifh, dir);
            }
            continue;
        }
        any = true;
        tolerated.emplace_back(ifh, dir);
        take_held(ifh, dir);
        // The subscriber lines on the bundle of a marked bundle attachment (the bundle's or a
        // sub-interface's): the lines of a bundle are programmed on the members its attachments
        // list in their direction (docs/attach.md, "Subscriber lines on a bundle"). A running
        // agent keeps the marked attachment programmed, so its list stands and the lines stay
        // on those members, where a fresh start, which refuses it, may hold them waiting
        // without members. A line a fresh start holds so, whose member records the agent keeps
        // only on members the marked attachment holds records on, is judged by the agent's
        // records too; a line a fresh start puts on members (another attachment lists them) is
        // compared as it is.
        const uint64_t bundle = num(json(the_scenario().bundle));
        for (const slot &sl : the_scenario().slots) {
            if (!sl.line || (sl.caps == 166) != (dir != 0) || main_of(ifh) != bundle ||
                main_of(num(sl.record["hdr"].value("parent_ifhandle", json(0)))) != bundle)
                continue;
            uint64_t line = num(json(sl.ifh));
            auto members_of = [&](const json &v, uint64_t of) {
                std::set<std::string> out;
                for (auto it = v.begin(); it != v.end(); ++it) {
                    std::vector<std::string> p = parts_of(it.key());
                    if (p[0] == hex(of) && p[3] == std::to_string(dir) && p[1] != "0x0")
                        out.insert(p[1]);
                }
                return out;
            };
            std::set<std::string> listed = members_of(held, ifh), kept = members_of(held, line);
            if (!members_of(expected, line).empty() ||
                !std::includes(listed.begin(), listed.end(), kept.begin(), kept.end()))
                continue;
            take_held(line, dir);
        }
    }
    auto parent_of = [](uint64_t ifh) {
        for (const json &i : the_scenario().card["interfaces"])
            if (num(i["ifh"]) == ifh)
                return num(i.value("parent_ifh", json(0)));
        return uint64_t(0);
    };
    for (const auto &[k, ans] : mine) {
        const qos_rc code = ans.first;
        auto fresh = want.answers.find(k);
        if ((code != QOS_EA_ERR_BINDING_REFUSED && code != QOS_EA_ERR_PWHE_NOT_AGG_SHAPER &&
             code != QOS_EA_ERR_PWHE_QUEUING_SUBS) ||
            fresh == want.answers.end() || fresh->second.first != 0)
            continue;
        std::vector<std::string> p = parts_of(k);
        const uint64_t ifh = std::stoull(p[0], nullptr, 16), dir = p[1] == "166" ? 1 : 0;
        for (const auto &[marked_ifh, marked_dir] : tolerated)
            if (marked_dir == dir &&
                (parent_of(ifh) == marked_ifh || parent_of(marked_ifh) == ifh)) {
                accepted->insert(k);
                take_held(ifh, dir);
                break;
            }
    }
    return any;
}

// The hash entries against a fresh start's: a key held by one of them only, or a result that
// differs (ids but as set or not).
void judge_hash(const json &held, const json &want, std::vector<std::string> &out,
                const std::string &what = "hash entry")
{
    std::vector<std::string> found;
    for (auto it = want.begin(); it != want.end(); ++it) {
        auto h = held.find(it.key());
        if (h == held.end())
            found.push_back(what + " " + it.key() + " of a fresh start is not held");
        else if (*h != it.value())
            found.push_back(what + " " + it.key() + " holds " + text_of(*h) + ", a fresh start " +
                            text_of(it.value()));
    }
    for (auto it = held.begin(); it != held.end(); ++it)
        if (!want.contains(it.key()))
            found.push_back(what + " " + it.key() + " is held, but a fresh start has none");
    constexpr size_t SHOWN = 4; // the rest repeat the first's cause
    for (size_t i = 0; i < found.size() && i < SHOWN; i++)
        out.push_back(found[i]);
    if (found.size() > SHOWN)
        out.push_back("and " + std::to_string(found.size() - SHOWN) + " more " + what +
                      " items differ");
}

// The counters of every slot whose counts the model knows, each read as the operator reads them
// (in all and since the last clear, each half of a pair, a bundle's and a PWHE interface's
// members one by one too), against a fresh card on the same configuration given the same traffic
// and clears: each try of a traffic step counted (or refused) as on the agent, each clear answered
// alike. `stood_in` holds the attachments judged by the agent's own records (not compared).
void judge_tallies(agent &t, model &m, const model &judged, oracle &o,
                   const std::set<std::string> &stood_in, const json &held_tables,
                   std::vector<std::string> &out)
{
    const scenario &s = the_scenario();
    auto held = [&](const std::string &k) {
        auto a = m.answer.find(k);
        return a != m.answer.end() && a->second == 0 && m.tallies.count(k) &&
               m.tallies.at(k).known && !stood_in.count(k);
    };
    bool traffic = false;
    for (const auto &[k, tl] : m.tallies)
        traffic = traffic || (held(k) && !tl.events.empty());
    agent *f = o.live(judged, traffic);
    if (f == nullptr)
        return;
    // A fresh card that was given other events than these (a slot attached again) starts again.
    for (const auto &[k, tl] : m.tallies) {
        auto g = o.given().find(k);
        if (!held(k) || g == o.given().end())
            continue;
        bool prefix = g->second.size() <= tl.events.size();
        for (size_t i = 0; prefix && i < g->second.size(); i++)
            prefix = g->second[i] == tl.events[i];
        if (!prefix) {
            o.drop_live();
            f = o.live(judged, true);
            break;
        }
    }
    // A slot whose events before a clear all the fresh card was given are not given yet (it was
    // not compared then) needs a fresh card given everything again, in order.
    for (const auto &[k, tl] : m.tallies) {
        const size_t from = o.given().count(k) ? o.given()[k].size() : 0;
        bool behind = false;
        for (size_t i = from; held(k) && f && i < tl.events.size() && !behind; i++)
            behind = tl.events[i].contains("clear_all") &&
                     o.given_clears_all().count(num(tl.events[i]["clear_all"]));
        if (behind) {
            o.drop_live();
            f = o.live(judged, true);
            break;
        }
    }
    if (f == nullptr) {
        out.push_back("a fresh agent to count the same traffic did not reach In sync");
        return;
    }
    std::vector<const slot *> counted;
    // The events not given yet, of every slot, in the order they were made: a clear all reaches
    // every slot at once.
    auto compared = [&](const std::string &k) {
        auto fresh = o.live_answers().find(k);
        return held(k) && fresh != o.live_answers().end() && fresh->second.first == 0;
    };
    std::vector<std::tuple<uint64_t, std::string, size_t>> todo;
    // A clear all not given yet goes in its place even when no slot compared now recorded it, so
    // that it never comes after traffic made after it.
    std::set<uint64_t> queued;
    for (const auto &[k, tl] : m.tallies)
        for (size_t i = 0; i < tl.events.size(); i++) {
            const json &ev = tl.events[i];
            if (ev.contains("clear_all") && !compared(k) &&
                !o.given_clears_all().count(num(ev["clear_all"])) &&
                queued.insert(num(ev["clear_all"])).second)
                todo.emplace_back(num(ev["at"]), k, i);
        }
    for (const auto &[k, tl] : m.tallies) {
        if (!compared(k))
            continue;
        counted.push_back(m.slot_by_key(k));
        json &given = o.given()[k];
        if (!given.is_array())
            given = json::array();
        for (size_t i = given.size(); i < tl.events.size(); i++)
            todo.emplace_back(num(tl.events[i].value("at", json(0))), k, i);
    }
    std::stable_sort(todo.begin(), todo.end(),
                     [](const auto &x, const auto &y) { return std::get<0>(x) < std::get<0>(y); });
    for (const auto &[at, k, i] : todo) {
        const slot &sl = *m.slot_by_key(k);
        const json &ev = m.tallies.at(k).events[i];
        if (ev.contains("clear_all")) {
            const uint64_t id = num(ev["clear_all"]);
            if (o.given_clears_all().insert(id).second) {
                int64_t status = send_clear_all(*f->p);
                if (json(status) != ev["status"])
                    out.push_back("clear all was answered " + ev["status"].dump() +
                                  ", on a fresh card " + std::to_string(status));
            }
        } else if (ev.contains("clear")) {
            int64_t status = send_clear(*f->p, sl);
            if (json(status) != ev["clear"])
                out.push_back("the clear of " + sl.title() + " was answered " + ev["clear"].dump() +
                              ", on a fresh card " + std::to_string(status));
        } else {
            auto [taken, counters] = send_traffic(*f->p, ev["tries"]);
            if (json(taken) != ev["taken"] || counters != ev["counters"])
                out.push_back("traffic " + ev["tries"][0].dump() + " counted " +
                              ev["counters"].dump() + " (try " + ev["taken"].dump() +
                              ") on the agent, " + counters.dump() + " (try " +
                              std::to_string(taken) + ") on a fresh card");
        }
        // A slot not compared now is given its events when it is.
        if (compared(k))
            o.given()[k].push_back(ev);
    }
    for (const auto &[k, tl] : m.tallies) {
        if (!compared(k))
            continue;
        const slot &sl = *m.slot_by_key(k);
        const std::string &choice = m.find(k)->second;
        std::vector<std::string> halves = {""};
        if (choice == "pair")
            halves = {"pair-queue", "pair-mark"};
        std::vector<std::string> members = {""};
        if (!tl.events.empty()) {
            if (sl.on_bundle)
                for (const auto &mb : m.members)
                    members.push_back(mb.first);
            if (sl.base == "0x6000")
                for (const json &i : s.card["interfaces"])
                    if (i["ifh"] == sl.base)
                        for (const json &mb : i["pindown_members"])
                            members.push_back(mb.get<std::string>());
        }
        for (const std::string &half : halves)
            for (const std::string &member : members)
                for (bool since : {false, true}) {
                    std::string d =
                        counters_difference(counters_read(*t.p, sl, half, member, since),
                                            counters_read(*f->p, sl, half, member, since));
                    if (!d.empty())
                        out.push_back("the counters of " + sl.title() +
                                      (half.empty() ? "" : " (" + half + ")") +
                                      (member.empty() ? "" : " at member " + member) +
                                      (since ? " since the last clear " : " in all ") + d);
                }
    }
    // What each counted slot's classes keep of their counters at a clear (the backups a
    // restart puts back), as the fresh card given the same traffic and clears keeps it.
    if (counted.empty())
        return;
    e2e::audit_input fin;
    fin.records = f->p->request({{"cmd", "if_qos_list"}})["records"];
    fin.chkpt = e2e::chkpt_records(f->p->dir());
    const json fresh_tables = tables_view(fin, name_ids(fin));
    for (const slot *sl : counted) {
        // A clear all the fresh card was given before this slot's attachment was made there (it
        // starts with the slot attached) leaves a backup the agent, cleared before the attach,
        // rightly lacks: such a slot's backups cannot be compared.
        std::set<uint64_t> seen;
        for (const json &ev : m.tallies.at(key_of(sl->record)).events)
            if (ev.contains("clear_all"))
                seen.insert(num(ev["clear_all"]));
        if (!std::includes(seen.begin(), seen.end(), o.given_clears_all().begin(),
                           o.given_clears_all().end()))
            continue;
        const std::string ifh = hex(num(json(sl->ifh)));
        const uint64_t dir = sl->caps == 166 ? 1 : 0;
        judge_hash(backups_of(held_tables, ifh, dir), backups_of(fresh_tables, ifh, dir), out,
                   "the counters' backup (checkpoint table 10) of");
    }
}

// Judges the agent after a step: findings, each a sentence.
// `first`: the judgement of the sequence's first start, whose fresh start may be shared.
std::vector<std::string> judge(agent &t, model &m, oracle &o, bool answered_all, bool first = false)
{
    std::vector<std::string> out;
    out.swap(m.answered_wrong);
    if (!t.p || !t.p->running() || !e2e::wait_in_sync(*t.p, SYNC_MS)) {
        out.push_back("the agent did not reach In sync" +
                      (t.p && t.p->running() ? " (" + t.p->request({{"cmd", "ready"}}).dump() + ")"
                                             : std::string(" (it ended)")));
        return out;
    }
    // The answers of this step.
    auto mine = t.take_answers();
    if (answered_all)
        m.answer.clear();
    for (const auto &[k, ans] : mine) {
        m.answer[k] = ans.first;
        // A refused attachment (a restart's replay may refuse what a change left in force)
        // holds no counters: what was counted before went with it.
        if (ans.first != 0)
            m.forget_counts(k);
    }

    // An attachment the agent refused stays refused until the interface manager sends it again
    // (a live edit reaches only the interfaces that hold the policy): the fresh card is given
    // it only when this step sent it.
    model judged = m;
    judged.attached.clear();
    for (const auto &a : m.attached) {
        auto ans = m.answer.find(a.first);
        if (ans == m.answer.end() || ans->second == 0 || mine.count(a.first))
            judged.attached.push_back(a);
    }
    const fresh_view &want = o.view(judged, first);
    if (!want.started) {
        out.push_back("a fresh agent on the final configuration did not reach In sync");
        return out;
    }
    for (const std::string &f : want.findings)
        out.push_back("a fresh start: " + f);
    e2e::audit_input in = e2e::audit_gather(*t.p, m.card, m.accepted());
    json attached = attached_counts(in.policies), want_attached = want.attached;
    in.expected = want.programmed;
    std::set<std::string> accepted, stood_in;
    // Read once: the agent is in sync, and nothing is asked of it in between.
    const json marked = t.p->request({{"cmd", "inconsistency"}})["interfaces"];
    bool tolerated =
        tolerate_inconsistent(in, want, mine, marked, &want_attached, &accepted, &stood_in);
    for (const auto &[k, ans] : mine) {
        auto w = want.answers.find(k);
        if (m.find(k) == m.attached.end() || w == want.answers.end() || accepted.count(k))
            continue;
        if (w->second.first != ans.first)
            out.push_back("attachment " + k + " answered " + ans.second +
                          ", a fresh card answers " + w->second.second);
    }
    for (std::string &f : audit_of(in))
        out.push_back(std::move(f));
    const id_names names = name_ids(in);
    if (!tolerated) {
        judge_hash(named_hash_view(in, names), want.hash, out);
        judge_hash(uidb_view(in), want.uidb, out, "micro-IDB words of");
        judge_hash(shaper_view(in.hal_tm), want.shapers, out, "PWHE aggregate-shaper tree");
        // What the operator is told is not in force as configured: the same as a fresh start.
        judge_hash(inconsistency_view(marked), want.inconsistency, out,
                   "`show inconsistency` of record");
    }
    const json held_tables = tables_view(in, names);
    judge_tallies(t, m, judged, o, stood_in, held_tables, out);
    json ids = stats_ids_held(*t.p, in);
    // A record the agent's own records stand in for (a marked attachment a fresh start refuses)
    // has a map the fresh start has not.
    auto own = [&](const std::string &record) {
        std::vector<std::string> p;
        std::stringstream in(record);
        for (std::string part; std::getline(in, part, '/');)
            p.push_back(part);
        if (record.rfind("shaper ", 0) == 0) {
            // A PWHE aggregate shaper goes with the attachments of its PWHE interface.
            for (const std::string &k : stood_in)
                if (k.rfind("0x60", 0) == 0)
                    return true;
            return false;
        }
        return p.size() >= 4 && stood_in.count(p[0] + "/" + (p[3] == "1" ? "166" : "165"));
    };
    for (auto it = ids.begin(); it != ids.end(); ++it) {
        auto w = want.stats_ids.find(it.key());
        bool judged = in.expected.contains(it.key()) || it.key().rfind("shaper ", 0) == 0;
        if (!judged || (w == want.stats_ids.end() && own(it.key())))
            continue;
        if (w == want.stats_ids.end())
            out.push_back("record " + it.key() + " has a statistics map, a fresh start's none");
        else if (*w != it.value())
            out.push_back("the statistics map of record " + it.key() + " holds " +
                          it.value().dump() + ", a fresh start's " + w->dump());
    }
    for (auto w = want.stats_ids.begin(); w != want.stats_ids.end(); ++w)
        if (!ids.contains(w.key()) && !own(w.key()) &&
            (in.expected.contains(w.key()) || w.key().rfind("shaper ", 0) == 0))
            out.push_back("record " + w.key() + " has no statistics map, a fresh start's has one");
    // Every checkpoint table, record by record, as the fresh start's; the counters' backups
    // (table 10) against the fresh card given the same traffic and clears (judge_tallies).
    // A service fragment's history holds what its departed users counted: made by the path, so
    // a fresh card's (no departure) is not this one's until the port is attached again.
    auto history_left_out = [&](json tables) {
        if (m.fragment_history_made && tables.contains("tbl-11"))
            for (auto it = tables["tbl-11"].begin(); it != tables["tbl-11"].end(); ++it)
                it.value().erase("counts");
        return tables;
    };
    if (!tolerated)
        judge_tables(
            history_left_out(held_tables), history_left_out(want.tables),
            [&](const std::string &k) { return own(k.substr(0, k.find(' '))); }, {"tbl-10"}, out);
    json ancp = ancp_kept(in);
    for (auto it = ancp.begin(); it != ancp.end(); ++it) {
        auto w = want.ancp.find(it.key());
        if (w != want.ancp.end() && in.expected.contains(it.key()) && *w != it.value())
            out.push_back("record " + it.key() + " keeps the ANCP rate (configured, programmed) " +
                          it.value().dump() + ", a fresh start " + w->dump());
    }
    if (attached != want_attached)
        out.push_back("policy references held " + attached.dump() + ", a fresh card holds " +
                      want.attached.dump());
    return out;
}

// Traffic through every class of every slot the start attached, each half of a pair, with
// packets that exceed and violate policers but none that queues drop (the drops of a class with
// WRED curves lose their clear's backup at a restart, an open finding in docs/differential.md
// that random traffic steps still reach): so that every
// count a sequence then clears, keeps across a restart or reprograms starts from figures that show
// a lost backup or a lost count, without a traffic step of its own first. Recorded as traffic steps
// are, and given to the fresh card the same way.
void prime_counters(model &m, agent &t)
{
    const std::vector<uint32_t> order = the_scenario().traffic_slots();
    for (uint32_t n = 0; n < order.size(); n++)
        for (uint32_t cls = 0; cls < 5; cls++)
            for (uint32_t half = 0; half < 2; half++) {
                uint32_t b = 1000;
                while ((b & 1) != half || traffic_class(b) != cls)
                    b++;
                const slot &sl = the_scenario().traffic_slot_of(n);
                auto it = m.find(key_of(sl.record));
                if (it == m.attached.end() || (half == 1 && it->second != "pair"))
                    continue;
                step st;
                st.kind = step_kind::traffic;
                st.a = n;
                st.b = b;
                apply(st, m, &t);
            }
}

// The answers a fresh card gets to `st`: a fresh agent started on `before` (the card,
// configuration and attachments the sequence held before the step), then given the step.
// False in *started when it did not reach In sync.
step_answers fresh_answers(const std::string &bin, model before, const step &st, bool *started)
{
    agent f{bin, {}, nullptr, 0, {}};
    *started = f.start(before);
    before.said.clear();
    if (*started)
        apply(st, before, &f);
    f.stop(true);
    return before.said;
}

// Compacts every checkpoint table of the running agent now (the stand-in's "chkpt_compact"), so
// that the restart after reads compacted logs; a compaction must keep every record as it was.
// Under a storage fault held over the step that reaches the tables' files (`tables_may_fail`) a
// table's compaction may fail, named in the answer: the table keeps its old log, whose records
// must read as before all the same.
void compact_tables(agent &t, bool tables_may_fail, std::vector<std::string> &out)
{
    const e2e::chkpt_table_records before = e2e::chkpt_records(t.p->dir());
    json ans = t.p->request({{"cmd", "chkpt_compact"}}, ANSWER_MS);
    if (ans["ok"] != true || !ans["failed"].is_array() ||
        (!ans["failed"].empty() && !tables_may_fail)) {
        out.push_back("the checkpoint tables' compaction answered " + ans.dump());
        return;
    }
    const e2e::chkpt_table_records after = e2e::chkpt_records(t.p->dir());
    for (const auto &[tbl, recs] : before)
        for (const auto &[recid, bytes] : recs) {
            auto a = after.find(tbl);
            if (a == after.end() || !a->second.count(recid))
                out.push_back("the compaction of checkpoint table " + std::to_string(tbl) +
                              " lost record " + std::to_string(recid));
            else if (a->second.at(recid) != bytes)
                out.push_back("the compaction of checkpoint table " + std::to_string(tbl) +
                              " changed record " + std::to_string(recid));
        }
    for (const auto &[tbl, recs] : after)
        for (const auto &[recid, bytes] : recs)
            if (!before.count(tbl) || !before.at(tbl).count(recid))
                out.push_back("the compaction of checkpoint table " + std::to_string(tbl) +
                              " made record " + std::to_string(recid));
}

// The fault steps that hold over the step after theirs: storage faults armed and servers down,
// and kill points for the next start's replay.
struct fault_state {
    std::vector<step> held;
    std::optional<step> kill_next;
};

// Starts the agent again after a stop; killed at the kill points a replay-kill step holds, one
// start after another, until one outlives its kill point (then its fault is cleared) or none is
// left (then a start without one).
void start_again(agent &t, const model &m, fault_state &h, bool verbose)
{
    if (!h.kill_next) {
        t.start(m);
        return;
    }
    for (const faults::kill_at &k : faults::replay_kills(*h.kill_next)) {
        t.start(m, &k);
        if (t.p && t.p->running())
            break; // it outlived its kill point
        if (verbose)
            std::fprintf(stderr, "    killed at %s %u\n", k.call.c_str(), k.nth);
        t.stop(true);
    }
    if (t.p && t.p->running())
        faults::clear(*t.p);
    // A write between its replay and the clear may still have met the kill point.
    if (!t.p || !t.p->running()) {
        t.stop(true);
        t.start(m);
    }
    h.kill_next.reset();
}

// Makes fault step `st`: false when it holds over the next step (armed, judged with that step).
bool fault_step(const step &st, model &m, agent &t, fault_state &h, const e2e::runtime_dir &earlier,
                bool verbose)
{
    switch (st.kind) {
    case step_kind::storage:
        faults::arm_storage(*t.p, st);
        m.storage_fault = true;
        h.held.push_back(st);
        return false;
    case step_kind::servers:
        if (!faults::servers_stay_down(st)) {
            faults::servers(*t.p, st, "restart");
            return true;
        }
        faults::servers(*t.p, st, "down");
        h.held.push_back(st);
        return false;
    case step_kind::replay_kill:
        h.kill_next = st;
        return false;
    case step_kind::damage: {
        t.stop(faults::damage_kills(st));
        std::string why = faults::damage(st, t.dir, earlier);
        if (verbose && !why.empty())
            std::fprintf(stderr, "    not damaged: %s\n", why.c_str());
        // The tables set aside, the start is a first start on a card holding state: what it
        // reprograms restarts counts by rules not modelled.
        std::set<std::string> every;
        for (const auto &[k, tl] : m.tallies)
            every.insert(k);
        m.unknown(every);
        return true;
    }
    default:
        return true;
    }
}

// After the step the held faults hold over (`restarted`: it stopped the agent, which took its
// faults with it; the start brought the servers up): under a storage fault, what was answered
// ok must be saved and the agent alive and answering (`under_fault` gets what was not); the
// fault is cleared, the servers come up, and a storage fault or a kill point still held is
// followed by a stop and a start, so that the step's judgement sees what a restart makes of it.
void settle(agent &t, model &m, fault_state &h, bool &restarted,
            std::vector<std::string> &under_fault, bool verbose)
{
    const bool storage = m.storage_fault;
    m.storage_fault = false;
    bool servers_down = false;
    for (const step &s : h.held)
        servers_down = servers_down || s.kind == step_kind::servers;
    const bool live = !restarted && t.p && t.p->running();
    if (live && storage) {
        // Everything answered ok was saved, the agent runs and answers; once the disk takes
        // writes again, a restart ends as a fresh card with what was answered ok.
        under_fault = faults::storage_judgement(*t.p, t.dir, m.config);
        faults::clear(*t.p);
    }
    if (live && servers_down) {
        // While a server is down the agent refuses attachments (not ready) and the interface
        // manager does not send them again: such an answer is the agent's, as any refusal is, and
        // the fresh card is not given the attachment; what the agent holds is judged once the
        // servers are up.
        for (const auto &[k, ans] : t.take_answers()) {
            m.answer[k] = ans.first;
            if (ans.first != 0)
                m.forget_counts(k);
        }
        for (const step &s : h.held)
            if (s.kind == step_kind::servers)
                faults::servers(*t.p, s, "up");
    }
    h.held.clear();
    if (!((live && storage) || h.kill_next) || !t.p || !t.p->running())
        return;
    t.stop(h.kill_next && faults::replay_kill_stops_with_kill(*h.kill_next));
    if (storage) {
        // The interface manager holds the rates it reported; config.json's attachments carry
        // them, and none it failed to keep stands over them.
        json kept = t.dir.read_doc("im_attr");
        if (kept.is_object() && kept.contains("ancp")) {
            kept.erase("ancp");
            t.dir.write_doc("im_attr", kept);
        }
    }
    start_again(t, m, h, verbose);
    restarted = true;
}

} // namespace

// Whether a step made a service fragment's history: a user that referred to it departed (an
// attach or detach of its slot, or a batch or a rename, which may send it again). A port
// attached anew with the policy that defines it starts with none.
void note_fragment_history(const step &st, const model &before, model &m)
{
    const scenario &s = the_scenario();
    auto held = [](const model &x, const std::string &k) {
        for (const auto &[key, choice] : x.attached)
            if (key == k)
                return choice;
        return std::string();
    };
    bool departed = false;
    for (const auto &[k, choice] : before.attached) {
        if (!refers_to_fragment(choice))
            continue;
        const bool own = (st.kind == step_kind::attach || st.kind == step_kind::detach) &&
                         key_of(s.slot_of(st.a).record) == k;
        departed = departed || own || held(m, k) != choice || st.kind == step_kind::batch ||
                   st.kind == step_kind::policy;
    }
    for (const auto &[k, choice] : m.attached)
        if (defines_fragment(choice) && held(before, k) != choice)
            m.fragment_history_made = false;
    if (departed)
        m.fragment_history_made = true;
}

run_result run_sequence(const sequence &seq, const run_options &opts)
{
    use_card(seq.card);
    run_result res;
    oracle o(opts.korvane, opts.shared_starts);
    model m = initial_model(seq.card);
    agent t{opts.korvane, {}, nullptr, 0, {}};
    bool up = t.start(m);
    std::vector<std::string> f =
        up ? judge(t, m, o, true, true) : std::vector<std::string>{"the first start failed"};
    if (!f.empty())
        res.findings = f;
    if (up && f.empty())
        prime_counters(m, t);
    // This card's tables as its first start left them: "another run's file" for a damage step.
    e2e::runtime_dir earlier;
    faults::keep_earlier(t.dir, earlier);
    fault_state held;
    for (size_t i = 0; (res.findings.empty() || opts.judge_all) && i < seq.steps.size(); i++) {
        if (!t.p || !t.p->running())
            break; // the agent ended: nothing more to judge
        step st = seq.steps[i];
        if (opts.verbose)
            std::fprintf(stderr, "  step %zu: %s\n", i + 1, describe(st).c_str());
        auto t0 = std::chrono::steady_clock::now();
        bool restarted = false;
        std::vector<std::string> read; // what the step itself showed
        const model before = m;
        m.said.clear();
        std::vector<std::string> under_fault;
        if (faults::is_fault_kind(st.kind)) {
            if (!fault_step(st, m, t, held, earlier, opts.verbose) && i + 1 < seq.steps.size()) {
                res.steps_run++;
                continue; // judged with the step it holds over
            }
            restarted = st.kind == step_kind::damage;
        } else {
            // A change the next start is killed after is made while the agent is down, so that
            // the start has something to replay.
            if (held.kill_next && !st.kill_nth && st.kind != step_kind::traffic &&
                st.kind != step_kind::clear)
                st.down = true;
            if (st.down || st.kind == step_kind::restart) {
                if (st.kind == step_kind::restart && st.b % 2)
                    compact_tables(t,
                                   std::any_of(held.held.begin(), held.held.end(),
                                               faults::storage_reaches_tables),
                                   read);
                t.stop(st.kind == step_kind::restart && st.a % 2);
                apply(st, m, &t);
                restarted = true;
            } else {
                if (st.kill_nth)
                    t.p->request(
                        {{"cmd", "fault"},
                         {"call", st.kill_hw ? "hw_kill_after_write" : "chkpt_kill_after_write"},
                         {"nth", st.kill_nth}});
                apply(st, m, &t);
                if (st.kill_nth) {
                    // Killed at the write, or at the answer when the change made fewer.
                    t.stop(true);
                    restarted = true;
                }
            }
        }
        // A step made under a fault held over it is answered as a fresh card without one would
        // not be: its answers are judged by the fault's own rules.
        const bool under_held_fault = !held.held.empty() || held.kill_next.has_value();
        note_fragment_history(st, before, m);
        if (restarted)
            start_again(t, m, held, opts.verbose);
        settle(t, m, held, restarted, under_fault, opts.verbose);
        if (opts.verbose && st.kind == step_kind::traffic) {
            auto tl = m.tallies.find(key_of(the_scenario().traffic_slot_of(st.a).record));
            if (tl != m.tallies.end() && !tl->second.events.empty())
                std::fprintf(stderr, "    counted (try %s): %s %s\n",
                             tl->second.events.back()["taken"].dump().c_str(),
                             tl->second.events.back()["counters"].dump().c_str(),
                             tl->second.events.back().value("why", "").c_str());
        }
        res.steps_run++;
        if (!m.said.empty() && !st.down && !st.kill_nth && !under_held_fault) {
            bool started = false;
            const step_answers fresh = fresh_answers(opts.korvane, before, st, &started);
            if (!started)
                read.push_back("a fresh agent on the configuration before the step did not reach "
                               "In sync");
            else
                judge_answers(m.said, fresh, read);
        }
        auto t1 = std::chrono::steady_clock::now();
        f = judge(t, m, o, restarted);
        f.insert(f.begin(), read.begin(), read.end());
        f.insert(f.begin(), under_fault.begin(), under_fault.end());
        if (opts.verbose)
            std::fprintf(
                stderr, "    %.2f s, judged in %.2f s\n",
                std::chrono::duration<double>(t1 - t0).count(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
        if (!f.empty() && opts.judge_all)
            res.every.push_back({i + 1, f});
        if (!f.empty() && res.findings.empty()) {
            res.findings = f;
            res.failed_step = i + 1;
        }
    }
    if (!res.findings.empty() && opts.keep) {
        t.dir.keep();
        res.kept_directory = t.dir.path();
    }
    t.stop(true);
    return res;
}

} // namespace diff
