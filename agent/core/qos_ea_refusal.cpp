#include "agent/core/qos_ea_refusal.h"

#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

#include "agent/core/qos_ea_log.h"

namespace
{

struct collector {
    bool on = false;
    bool hold = false;
    std::vector<qos_ea_refusal> kept;
};

collector &col()
{
    static collector c;
    return c;
}

// The last refusals: one per interface and direction, at most QOS_EA_LAST_REFUSALS_MAX, the
// oldest forgotten first (an interface refused and then deleted is never attached or removed,
// and would otherwise stay for the life of the program). The refusal's words after the
// interface's own part are held once for every interface they refused: an edit or a replay that
// refuses one policy on thousands of interfaces keeps one copy of its reason.
struct last_refusals {
    struct entry {
        std::string head;                        // the text up to its shared part
        std::shared_ptr<const std::string> tail; // the shared part
        uint32_t rc = 0;
        uint64_t seq = 0; // when it was set
    };
    std::map<std::pair<uint32_t, uint32_t>, entry> by_intf;
    std::map<uint64_t, std::pair<uint32_t, uint32_t>> by_age;
    std::unordered_map<std::string, std::weak_ptr<const std::string>> tails;
    uint64_t next_seq = 0;
    qos_ea_refusal answer; // what qos_ea_last_refusal hands out, until the next call

    std::shared_ptr<const std::string> shared_tail(const std::string &text)
    {
        auto &w = tails[text];
        std::shared_ptr<const std::string> t = w.lock();
        if (!t) {
            t = std::make_shared<const std::string>(text);
            w = t;
        }
        return t;
    }
    void erase(std::map<std::pair<uint32_t, uint32_t>, entry>::iterator it)
    {
        by_age.erase(it->second.seq);
        std::string tail = *it->second.tail;
        by_intf.erase(it);
        auto t = tails.find(tail);
        if (t != tails.end() && t->second.expired())
            tails.erase(t);
    }
};

last_refusals &last()
{
    static last_refusals l;
    return l;
}

} // namespace

void qos_ea_log_refusal(const char *what, uint32_t rc)
{
    collector &c = col();
    if (c.on)
        c.kept.push_back({what ? what : "", rc});
    if (!c.hold)
        tarn_errmsg(&tarn_msg_rec_qos_ea_verify_failed, QOS_EA_VERIFY_SYSLOG_LEVEL,
                    what ? what : "", cerr_strerror(rc));
}

void qos_ea_refusals_collect(bool hold)
{
    col() = {true, hold, {}};
}

std::vector<qos_ea_refusal> qos_ea_refusals_collected()
{
    std::vector<qos_ea_refusal> out = std::move(col().kept);
    col() = {};
    return out;
}

void qos_ea_last_refusal_set(uint32_t ifh, uint32_t dir, const std::string &text, uint32_t rc)
{
    last_refusals &l = last();
    auto it = l.by_intf.find({ifh, dir});
    if (it != l.by_intf.end())
        l.erase(it);
    // The interface's part ends where the words of what refused it begin: "Policy: p on
    // <interface> output: <words>: <sentence>".
    size_t split = text.find(": ", text.find(" on "));
    split = split == std::string::npos ? text.size() : split;
    last_refusals::entry e{text.substr(0, split), l.shared_tail(text.substr(split)), rc,
                           l.next_seq++};
    l.by_age.emplace(e.seq, std::make_pair(ifh, dir));
    l.by_intf.emplace(std::make_pair(ifh, dir), std::move(e));
    while (l.by_intf.size() > QOS_EA_LAST_REFUSALS_MAX)
        l.erase(l.by_intf.find(l.by_age.begin()->second));
}

void qos_ea_last_refusal_clear(uint32_t ifh, uint32_t dir)
{
    last_refusals &l = last();
    auto it = l.by_intf.find({ifh, dir});
    if (it != l.by_intf.end())
        l.erase(it);
}

const qos_ea_refusal *qos_ea_last_refusal(uint32_t ifh, uint32_t dir)
{
    last_refusals &l = last();
    auto it = l.by_intf.find({ifh, dir});
    if (it == l.by_intf.end())
        return nullptr;
    l.answer = {it->second.head + *it->second.tail, it->second.rc};
    return &l.answer;
}
