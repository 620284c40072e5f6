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
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <unistd.h>

#include "agent/core/chkpt_records.h"
#include "common/errors.h"
#include "tests/differential/differential.h"
#include "tests/differential/scenario.h"
#include "tests/support/e2e.h"
#include "tests/support/kill_restart.h"

namespace diff
{

using json = plat::json;

namespace
{

constexpr int IM_CAPS_ADD = 26;
constexpr int IM_CAPS_REM = 27;
constexpr int ANSWER_MS = 10000;
constexpr int START_MS = 60000;
constexpr int POLL_MS = 60000;
// A replay left marked for a whole 30 s is reported, not waited for longer.
constexpr int SYNC_MS = 30000;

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

    // Packets sent through a class, by "slot key|half|class index": in all since the slot's
    // policy was applied, and since its last clear. A count is only known while nothing
    // reprogrammed the policy: an edit, a bandwidth or member change, an ANCP rate or a kill
    // in the middle of a change makes every count unknown (it is no longer compared) until the
    // slot's policy is applied again.
    struct count {
        uint64_t total = 0, since_clear = 0;
        bool known = true;
    };
    std::map<std::string, count> counts;
    // What a step's own answers showed wrong (a clear of a policy in force answered a failure),
    // reported by the step's judgement.
    std::vector<std::string> answered_wrong;

    void forget_counts(const std::string &slot_key)
    {
        for (auto it = counts.begin(); it != counts.end();)
            it = it->first.rfind(slot_key + "|", 0) == 0 ? counts.erase(it) : std::next(it);
    }
    void counts_unknown()
    {
        for (auto &[k, c] : counts)
            c.known = false;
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
    for (const slot &sl : s.slots)
        if (sl.starts_attached)
            m.attached.push_back({key_of(sl.record), sl.choices[0]});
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

// Sends one interface-manager batch and waits for its answer (or the agent's end).
void send_batch(e2e::process &p, int im_cmd, const json &records)
{
    if (!p.running())
        return;
    size_t before = reply_count(p, im_cmd);
    p.request({{"cmd", "im_send"}, {"im_cmd", im_cmd}, {"records", records}});
    poll(p, {{"cmd", "im_replies"}, {"im_cmd", im_cmd}},
         [&](const json &a) { return a["replies"].size() > before; });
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

    bool start(const model &m)
    {
        dir.write_doc("card", m.card);
        json config = m.config_doc();
        dir.write_doc("config", config);
        p = std::make_unique<e2e::process>(bin, dir);
        replies_seen = 0;
        unanswered.clear();
        sent(config["attachments"]);
        if (!p->wait_ready(START_MS))
            return false;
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
        std::string k = hex(num(r["ifh"])) + "/" + hex(num(r["ul_ifh"])) + "/" +
                        hex(num(r["base_ifh"])) + "/" + std::to_string(num(r["dir"]));
        if (num(r["seq_id"]))
            k += "/seq" + std::to_string(num(r["seq_id"]));
        by_qos_ifh[num(r["qos_ifh"])] = k;
    }
    json out = json::object();
    const json maps = p.request({{"cmd", "stats_maps"}})["maps"];
    for (const json &map : maps) {
        auto it = by_qos_ifh.find(num(map["qos_ifh"]));
        if (it == by_qos_ifh.end())
            continue;
        json held = json::array();
        for (const json &c : map["classes"])
            held.push_back(num(c["stats_id"]) != 0);
        out[it->second] = held;
    }
    return out;
}

// The line card's hash entries (classification results), by channel and key: the keys are made
// of the card's micro-IDB indexes, ports and the policy's class walk, so two agents holding the
// same attachments hold the same keys. The words a result carries the line card's ids in (queue
// ids, policers and counters, the parent node, statistics ids, the WRED node word and offset)
// are kept only as whether they are set.
json hash_view(const json &hash)
{
    static const size_t ID_WORDS[] = {4, 8, 12, 16, 20, 24, 28, 42, 46};
    json out = json::object();
    for (const json &e : hash["table"]["entries"]) {
        std::string r = e.value("result", "");
        for (size_t w : ID_WORDS)
            if (r.size() >= 2 * (w + 4))
                r.replace(2 * w, 8, r.compare(2 * w, 8, "00000000") ? "<id>    " : "<none>  ");
        out[e["channel"].dump() + "/" + e.value("key", "")] = r;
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
        std::string k = hex(num(r["ifh"])) + "/" + hex(num(r["ul_ifh"])) + "/" +
                        hex(num(r["base_ifh"])) + "/" + std::to_string(num(r["dir"]));
        if (num(r["seq_id"]))
            k += "/seq" + std::to_string(num(r["seq_id"]));
        out[k] = {c.ancp_bw_configured, c.ancp_bw_programed};
    }
    return out;
}

struct fresh_view {
    json programmed, attached, stats_ids, hash, ancp;
    // The attachments the fresh start's `show inconsistency` lists, as "ifh/dir".
    std::set<std::string> marked;
    std::map<std::string, std::pair<uint32_t, std::string>> answers;
    std::vector<std::string> findings;
    bool started = false;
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
    explicit oracle(std::string bin) : bin_(std::move(bin)) {}
    const fresh_view &view(const model &m)
    {
        std::string key = m.card.dump() + m.config_doc().dump();
        auto it = cache_.find(key);
        if (it != cache_.end())
            return it->second;
        fresh_view v;
        agent a{bin_, {}, nullptr, 0, {}};
        v.started = a.start(m);
        if (v.started) {
            v.answers = a.take_answers();
            model judged = m;
            judged.answer.clear();
            for (const auto &[k, ans] : v.answers)
                judged.answer[k] = ans.first;
            e2e::audit_input in = e2e::audit_gather(*a.p, m.card, judged.accepted());
            v.programmed = e2e::programmed_view(in);
            v.attached = attached_counts(in.policies);
            v.findings = audit_of(in);
            v.stats_ids = stats_ids_held(*a.p, in);
            v.hash = hash_view(in.hash);
            v.ancp = ancp_kept(in);
            const json marked = a.p->request({{"cmd", "inconsistency"}})["interfaces"];
            for (const json &i : marked)
                v.marked.insert(hex(num(i["ifh"])) + "/" + std::to_string(num(i["dir"])));
        }
        a.stop(true);
        return cache_[key] = v;
    }

  private:
    std::string bin_;
    std::map<std::string, fresh_view> cache_;
};

// ---- Steps ---------------------------------------------------------------------------------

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
                send_batch(*p, IM_CAPS_REM, json::array({{{"ifh", sl.ifh}, {"caps", sl.caps}}}));
            m.attached.erase(it);
            m.answer.erase(k);
        }
        m.forget_counts(k);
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
            send_batch(*p, IM_CAPS_REM, json::array({{{"ifh", sl.ifh}, {"caps", sl.caps}}}));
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
        m.set_speed(tg.ifh, kbps);
        if (live()) {
            p->request({{"cmd", "im_attr_bw"}, {"ifh", tg.ifh}, {"kbps", kbps}});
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
            poll(*p, {{"cmd", "im_replies"}, {"im_cmd", cmd}},
                 [&](const json &a) { return a["replies"].size() > before; });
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
            poll(*p, {{"cmd", "im_replies"}, {"im_cmd", 31}},
                 [&](const json &a) { return a["replies"].size() > before; });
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
        if (!sl.member.empty())
            req["ul_ifh"] = sl.member;
        std::string half = it->second == "pair" ? (st.b & 1 ? "pair-queue" : "pair-mark") : "";
        if (!half.empty())
            req["policy"] = half;
        json ans = p->request(req, ANSWER_MS);
        const std::string ck = k + "|" + half + "|" + std::to_string(traffic_class(st.b));
        if (ans["ok"] != true || ans["counters"].empty()) {
            // Killed while counting, the class may hold the packets or not: its count is made
            // unknown below with the others.
            if (st.kill_nth)
                (void)m.counts[ck];
            break; // a class without counters of its own, or past the policy's classes
        }
        model::count &c = m.counts[ck];
        c.total += traffic_packets(st.b);
        c.since_clear += traffic_packets(st.b);
        break;
    }
    case step_kind::clear: {
        const slot &sl = s.traffic_slot_of(st.a);
        const std::string k = key_of(sl.record);
        if (!live() || m.find(k) == m.attached.end())
            break;
        size_t before = reply_count(*p, 30);
        p->request({{"cmd", "im_clear"}, {"ifh", sl.ifh}, {"dir", sl.caps == 166 ? 1 : 0}});
        json replies;
        poll(*p, {{"cmd", "im_replies"}, {"im_cmd", 30}}, [&](const json &a) {
            replies = a["replies"];
            return replies.size() > before;
        });
        // A clear of counters a policy in force keeps is answered 0, as on a fresh card.
        auto answered = m.answer.find(k);
        if (replies.size() > before && answered != m.answer.end() && answered->second == 0 &&
            num(replies.back()["status"][0]) != 0)
            m.answered_wrong.push_back("the clear of " + sl.title() + " answered " +
                                       replies.back()["status"].dump() +
                                       ", a policy in force is cleared with 0");
        for (auto &[ck, c] : m.counts)
            if (ck.rfind(k + "|", 0) == 0)
                c.since_clear = 0;
        break;
    }
    case step_kind::restart:
    case step_kind::count:
        break;
    }
    // What reprograms policies leaves the counts to the counting rules of each change; they are
    // not modelled.
    if (st.kill_nth || st.kind == step_kind::edit || st.kind == step_kind::speed ||
        st.kind == step_kind::member || st.kind == step_kind::ancp)
        m.counts_unknown();
}

// The counters of every class the model knows the count of, read as the operator reads them
// (`stats_show`, in all and since the last clear), against the packets sent.
void judge_counts(e2e::process &p, const model &m, std::vector<std::string> &out)
{
    for (const auto &[k, c] : m.counts) {
        if (!c.known)
            continue;
        std::vector<std::string> parts;
        std::stringstream in(k);
        for (std::string part; std::getline(in, part, '|');)
            parts.push_back(part);
        parts.resize(3);
        const slot *sl = m.slot_by_key(parts[0]);
        json req = {{"cmd", "stats_show"}, {"ifh", sl->ifh}, {"dir", sl->caps == 166 ? 1 : 0}};
        if (!parts[1].empty())
            req["policy"] = parts[1];
        size_t cls = std::stoul(parts[2]);
        for (bool since : {false, true}) {
            req["since_clear"] = since ? 1 : 0;
            json ans = p.request(req, ANSWER_MS);
            uint64_t want = since ? c.since_clear : c.total;
            const char *what = since ? "since the last clear" : "in all";
            if (ans["ok"] != true || num(ans["status"]) != 0 || ans["classes"].size() <= cls) {
                out.push_back("the counters of " + sl->title() +
                              (parts[1].empty() ? "" : " (" + parts[1] + ")") + " cannot be read " +
                              what + ": " + ans.dump().substr(0, 300));
                break;
            }
            uint64_t got = num(ans["classes"][cls]["matched_packets"]);
            if (got != want)
                out.push_back(sl->title() + (parts[1].empty() ? "" : " (" + parts[1] + ")") +
                              " class " + ans["classes"][cls].value("class", "?") + " matched " +
                              std::to_string(got) + " packets " + what + ", " +
                              std::to_string(want) + " were sent");
        }
    }
}

std::string text_of(const std::vector<std::string> &v)
{
    std::string out;
    for (const std::string &s : v)
        out += "\n    " + s;
    return out;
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
bool tolerate_inconsistent(e2e::process &p, const e2e::audit_input &in, const fresh_view &want,
                           const std::map<std::string, std::pair<uint32_t, std::string>> &mine,
                           json *want_attached, std::set<std::string> *accepted)
{
    bool any = false;
    json marked = p.request({{"cmd", "inconsistency"}})["interfaces"];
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
void judge_hash(const json &held, const json &want, std::vector<std::string> &out)
{
    std::vector<std::string> found;
    for (auto it = want.begin(); it != want.end(); ++it) {
        auto h = held.find(it.key());
        if (h == held.end())
            found.push_back("hash entry " + it.key() + " of a fresh start is not held");
        else if (*h != it.value())
            found.push_back("hash entry " + it.key() + " holds " + h->get<std::string>() +
                            ", a fresh start " + it.value().get<std::string>());
    }
    for (auto it = held.begin(); it != held.end(); ++it)
        if (!want.contains(it.key()))
            found.push_back("hash entry " + it.key() + " is held, but a fresh start has none");
    constexpr size_t SHOWN = 4; // the rest repeat the first's cause
    for (size_t i = 0; i < found.size() && i < SHOWN; i++)
        out.push_back(found[i]);
    if (found.size() > SHOWN)
        out.push_back("and " + std::to_string(found.size() - SHOWN) + " more hash entries differ");
}

// Judges the agent after a step: findings, each a sentence.
std::vector<std::string> judge(agent &t, model &m, oracle &o, bool answered_all)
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
    const fresh_view &want = o.view(judged);
    if (!want.started) {
        out.push_back("a fresh agent on the final configuration did not reach In sync");
        return out;
    }
    for (const std::string &f : want.findings)
        out.push_back("a fresh start: " + f);
    e2e::audit_input in = e2e::audit_gather(*t.p, m.card, m.accepted());
    json attached = attached_counts(in.policies), want_attached = want.attached;
    in.expected = want.programmed;
    std::set<std::string> accepted;
    bool tolerated = tolerate_inconsistent(*t.p, in, want, mine, &want_attached, &accepted);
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
    if (!tolerated)
        judge_hash(hash_view(in.hash), want.hash, out);
    judge_counts(*t.p, m, out);
    json ids = stats_ids_held(*t.p, in);
    for (auto it = ids.begin(); it != ids.end(); ++it) {
        auto w = want.stats_ids.find(it.key());
        bool judged = in.expected.contains(it.key()) || it.key().rfind("shaper ", 0) == 0;
        if (w != want.stats_ids.end() && judged && *w != it.value())
            out.push_back("the statistics map of record " + it.key() + " holds ids in classes " +
                          it.value().dump() + ", a fresh start's in " + w->dump());
    }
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

} // namespace

run_result run_sequence(const sequence &seq, const run_options &opts)
{
    run_result res;
    oracle o(opts.korvane);
    model m = initial_model(seq.card);
    agent t{opts.korvane, {}, nullptr, 0, {}};
    bool up = t.start(m);
    std::vector<std::string> f =
        up ? judge(t, m, o, true) : std::vector<std::string>{"the first start failed"};
    if (!f.empty())
        res.findings = f;
    for (size_t i = 0; (res.findings.empty() || opts.judge_all) && i < seq.steps.size(); i++) {
        if (!t.p || !t.p->running())
            break; // the agent ended: nothing more to judge
        const step &st = seq.steps[i];
        if (opts.verbose)
            std::fprintf(stderr, "  step %zu: %s\n", i + 1, describe(st).c_str());
        auto t0 = std::chrono::steady_clock::now();
        bool restarted = false;
        if (st.down || st.kind == step_kind::restart) {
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
        if (restarted)
            t.start(m);
        res.steps_run++;
        auto t1 = std::chrono::steady_clock::now();
        f = judge(t, m, o, restarted);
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
    (void)text_of;
    return res;
}

} // namespace diff
