// The micro-IDB feature store as an operator reads it, and its control commands "uidb" and
// "uidb_script".
#include <cstdio>
#include <mutex>

#include "platform/uidb/uidb_feature.h"

namespace plat
{
namespace
{

std::string hex(uint32_t v)
{
    // The longest result, "0xffffffff", takes 11 bytes with its terminator, so the buffer holds
    // any 32-bit value.
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%x", v);
    return buf;
}

std::string np_text(uint32_t np)
{
    return np == RVP_UIDB_NP_ALL ? std::string("all") : std::to_string(np);
}

// Ids and indexes read best in hex; flags and small numbers in decimal.
std::string value_text(uint32_t feature_id, uint32_t value)
{
    if (feature_id == QOS_UIDB_FEATURE_ID || feature_id == QOS_UIDB_FEATURE_UIDB_INDEX)
        return hex(value);
    return std::to_string(value);
}

std::string feature_text(uint32_t feature_id)
{
    const char *name = uidb_feature_name(feature_id);
    // An id the store has no name for gives an empty name; its decimal number stands in, so the
    // word still shows up under a distinct label.
    return *name ? std::string(name) : std::to_string(feature_id);
}

// Calls fn(first, last) for each run of words with the same interface, direction and NP.
template <typename Fn> void for_each_group(const std::vector<uidb_word> &words, Fn fn)
{
    // Needs the words sorted as uidb_words() returns them: equal keys must be adjacent, or one
    // group would be reported in pieces. `last` is one past the run, a run has at least one word,
    // and an empty list makes no call.
    size_t i = 0;
    while (i < words.size()) {
        size_t j = i + 1;
        while (j < words.size() && words[j].ifh == words[i].ifh && words[j].dir == words[i].dir &&
               words[j].np == words[i].np)
            j++;
        fn(i, j);
        i = j;
    }
}

// Builds one object per interface, direction and NP. Values stay plain numbers here, ids included,
// whereas the text form prints some of them in hex.
json show_json_of(const std::vector<uidb_word> &words)
{
    json ifs = json::array();
    for_each_group(words, [&](size_t first, size_t last) {
        const uidb_word &w = words[first];
        json features = json::object();
        for (size_t k = first; k < last; k++)
            features[feature_text(words[k].feature_id)] = words[k].value;
        // Readers must accept two types for "np": the string "all" or a number.
        json np = w.np == RVP_UIDB_NP_ALL ? json("all") : json(w.np);
        ifs.push_back({{"ifh", hex(w.ifh)},
                       {"dir", w.dir == 0 ? "in" : "out"},
                       {"np", np},
                       {"features", features}});
    });
    // "words" counts feature words, not the groups in "interfaces". The call total is read
    // separately from the words, so a call made in between can show in one and not the other.
    return {{"interfaces", ifs}, {"words", words.size()}, {"calls", uidb_call_total()}};
}

std::string show_text_of(const std::vector<uidb_word> &words)
{
    std::string text = "micro-IDB: ";
    text += std::to_string(words.size());
    text += " feature words, ";
    text += std::to_string(uidb_call_total());
    text += " calls\n";
    uint32_t last_ifh = 0, last_dir = 2;
    for_each_group(words, [&](size_t first, size_t last) {
        const uidb_word &w = words[first];
        // A heading is printed only when the interface or direction changes, so NPs 0 and 1 of the
        // same ingress side share one "ifh" line. The sort order puts direction before NP, which
        // keeps those groups together.
        if (first == 0 || w.ifh != last_ifh || w.dir != last_dir) {
            text += "ifh ";
            text += hex(w.ifh);
            text += w.dir == 0 ? " ingress\n" : " egress\n";
            last_ifh = w.ifh;
            last_dir = w.dir;
        }
        text += "  np ";
        text += np_text(w.np);
        text += ":";
        for (size_t k = first; k < last; k++) {
            text += " ";
            text += feature_text(words[k].feature_id);
            text += "=";
            text += value_text(words[k].feature_id, words[k].value);
        }
        text += "\n";
    });
    return text;
}

json ctl_uidb(const json &req)
{
    uint64_t ifh = 0, log_calls = 0;
    std::string error;
    if (!json_uint_field(req, "ifh", UINT32_MAX, &ifh, &error) ||
        !json_uint_field(req, "log", UIDB_LOG_MAX_CALLS, &log_calls, &error))
        return {{"ok", false}, {"error", error}};
    // Tests for the field's presence, not for a non-zero value, so a request for handle 0 is still
    // filtered to that handle.
    std::vector<uidb_word> words =
        req.contains("ifh") ? uidb_words_of(uint32_t(ifh)) : uidb_words();
    json out = {{"ok", true}};
    if (req.value("json", false))
        out.update(show_json_of(words));
    else
        out["text"] = show_text_of(words);
    if (log_calls > 0) {
        std::vector<uidb_call> calls = uidb_call_log();
        // Keeps the latest calls, still oldest first: with 10 logged and 3 asked for, it starts at
        // index 7. The comparison comes first because the unsigned subtraction would wrap when
        // fewer are logged than asked for.
        size_t from = calls.size() > log_calls ? calls.size() - log_calls : 0;
        json log = json::array();
        for (size_t i = from; i < calls.size(); i++)
            log.push_back(uidb_call_json(calls[i]));
        out["log"] = log;
    }
    return out;
}

json ctl_uidb_script(const json &req)
{
    // Clearing takes precedence: the other fields of such a request are not looked at.
    if (req.value("clear", false)) {
        uidb_script_clear();
        return {{"ok", true}};
    }
    std::string kind = req.value("kind", "");
    if (kind != "single" && kind != "batch")
        return {{"ok", false}, {"error", "\"kind\" must be \"single\" or \"batch\""}};
    uint64_t nth = 1, entry = 0, code = 0;
    std::string error;
    if (!json_uint_field(req, "nth", UINT32_MAX, &nth, &error) ||
        !json_uint_field(req, "entry", UINT32_MAX, &entry, &error) ||
        !json_uint_field(req, "code", UINT32_MAX, &code, &error))
        return {{"ok", false}, {"error", error}};
    if (nth == 0)
        return {{"ok", false}, {"error", "\"nth\" counts from 1"}};
    // 0 is the success answer, so it cannot script a failure.
    if (code == 0)
        return {{"ok", false}, {"error", "\"code\" must be a non-zero failure code"}};
    // The casts lose nothing, since each field was read with UINT32_MAX as its limit. The kind was
    // checked above, so anything but "single" is "batch" here.
    uidb_script_entry_fail(kind == "single" ? uidb_call_kind::single : uidb_call_kind::batch,
                           uint32_t(nth), uint32_t(entry), uint32_t(code));
    return {{"ok", true}};
}

} // namespace

std::string uidb_show_text()
{
    return show_text_of(uidb_words());
}

json uidb_show_json()
{
    return show_json_of(uidb_words());
}

json uidb_call_json(const uidb_call &call)
{
    json entries = json::array();
    // Each entry is a bare array, so its meaning rests on position: changing this order breaks
    // readers of the log.
    for (const uidb_word &e : call.entry)
        entries.push_back({e.ifh, e.dir, e.np, e.feature_id, e.value});
    return {{"seq", call.seq},
            {"kind", call.kind == uidb_call_kind::single ? "single" : "batch"},
            {"ifh", hex(call.ifh)},
            {"count", call.count},
            {"bytes", call.entries_bytes},
            {"entries", entries},
            {"rc", hex(call.rc)},
            {"failed_entry", call.failed_entry}};
}

void uidb_register_ctl()
{
    // Repeated or concurrent calls register the commands once; a concurrent caller returns only
    // after the registration is done.
    static std::once_flag once;
    std::call_once(once, [] {
        ctl_register("uidb", ctl_uidb);
        ctl_register("uidb_script", ctl_uidb_script);
    });
}

} // namespace plat
