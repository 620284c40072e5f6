// The "km" control command: the contexts, the attachments and their TCAM results, as text an
// operator reads or, with {"json": true}, as JSON.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/km/km_internal.h"

namespace
{

// A stored record's format byte is not checked when it is decoded, so a value outside the three
// known ones can reach this and comes out as "unknown".
const char *format_name(uint8_t f)
{
    switch (f) {
    case KM_FORMAT_KEY_OPT:
        return "key-opt";
    case KM_FORMAT_L3:
        return "l3";
    case KM_FORMAT_L2:
        return "l2";
    }
    return "unknown";
}

const char *dir_name(uint32_t egress)
{
    return egress ? "egress" : "ingress";
}

// Two lowercase digits per byte, with `sep` between bytes but not at either end: bytes 0a ff with
// sep " " give "0a ff". A range running past the end of `bytes` is cut there.
std::string hex(const std::string &bytes, size_t from, size_t n, const char *sep)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = from; i < from + n && i < bytes.size(); i++) {
        if (i > from)
            out += sep;
        // Plain char may be signed; without the cast a byte of 0x80 or more would shift to a
        // negative index into `digits`.
        uint8_t b = uint8_t(bytes[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Formats through a fixed buffer, so one call adds at most 255 characters and anything beyond
// that, a closing newline included, is dropped.
void appendf(std::string &out, const char *fmt, auto... args)
{
    char buf[256];
    int n = std::snprintf(buf, sizeof(buf), fmt, args...);
    // snprintf returns the length the whole text needed, not what it wrote: for 300 characters it
    // returns 300 while buf holds 255, hence the min. A negative return is a formatting error and
    // adds nothing.
    if (n > 0)
        out.append(buf, std::min(size_t(n), sizeof(buf) - 1));
}

plat::json contexts_json()
{
    plat::json list = plat::json::array();
    kmi::for_each_label([&](const kmi::label &l) {
        list.push_back({{"policy", l.name},
                        {"label_id", l.id},
                        {"direction", dir_name(l.egress)},
                        {"classes", l.num_classes},
                        {"leaf_classes", l.num_leaf},
                        {"format", format_name(l.format)},
                        {"is_key_opt", l.is_key_opt},
                        {"is_l2_data_in_key", l.is_l2_data_in_key},
                        {"is_l2_data_in_key_only_vlan", l.is_l2_data_in_key_only_vlan},
                        {"recid", l.recid}});
    });
    return list;
}

// Which attachments an answer carries: those of interface `ifh` (0: every interface), `limit`
// of them (0: all) from the `from`-th on; `total` counts those of the interface.
struct attachment_window {
    uint64_t ifh = 0, from = 0, limit = 0;
    uint64_t total = 0;
};

// Walks to the end even once the window is full, because `total` must count the matches outside it
// too; it is final only on return. The walk's sorted order lets successive `from` values page
// through an unchanged TCAM.
void for_each_shown(attachment_window &w, const std::function<void(const kmi::attachment &)> &fn)
{
    w.total = 0;
    kmi::for_each_attachment([&](const kmi::attachment &a) {
        if (w.ifh && a.ifh != w.ifh)
            return;
        uint64_t at = w.total++;
        // With from 10 and limit 5, positions 10 to 14 pass. Testing `from` first keeps the
        // subtraction from wrapping, and subtracting avoids the overflow that from + limit could
        // hit, as both may be as large as UINT64_MAX.
        if (at >= w.from && (w.limit == 0 || at - w.from < w.limit))
            fn(a);
    });
}

plat::json attachments_json(attachment_window &w)
{
    plat::json list = plat::json::array();
    for_each_shown(w, [&](const kmi::attachment &a) {
        plat::json results = plat::json::array();
        for (size_t i = 0; i < a.results.size(); i += KM_TCAM_RESULT_SIZE)
            results.push_back(hex(a.results, i, KM_TCAM_RESULT_SIZE, ""));
        list.push_back({{"ifh", a.ifh},
                        {"ul_ifh", a.ul_ifh},
                        {"chip", a.chip},
                        {"direction", dir_name(a.egress)},
                        {"policy", a.policy},
                        {"label_id", a.label_id},
                        {"qos_id", a.qos_id},
                        {"format", format_name(a.format)},
                        {"is_key_opt", a.is_key_opt},
                        {"is_l2_data_in_key", a.is_l2_data_in_key},
                        {"is_l2_data_in_key_only_vlan", a.is_l2_data_in_key_only_vlan},
                        {"results", results}});
    });
    return list;
}

// The window narrows only the attachments; contexts are listed in full. Fills w.total as a side
// effect.
std::string show_text(attachment_window &w)
{
    std::string out = "key manager\n";
    appendf(out, "  policy-map limit %u, label checkpoint table 0x%llx, debug categories %s\n",
            km_max_policy_map(), (unsigned long long)kmi::chkpt_tblid(),
            km_debug_array() ? "taken" : "not taken");
    out += "contexts\n";
    bool any = false;
    kmi::for_each_label([&](const kmi::label &l) {
        any = true;
        appendf(out, "  label %u  %s  %s  classes %u, leaf %u  format %s", l.id, l.name.c_str(),
                dir_name(l.egress), unsigned(l.num_classes), unsigned(l.num_leaf),
                format_name(l.format));
        // Second half of the same line: the first call ends without a newline, and splitting it
        // gives each half its own buffer.
        appendf(out, " (l2 %u, vlan only %u)  checkpoint record %llu\n",
                unsigned(l.is_l2_data_in_key), unsigned(l.is_l2_data_in_key_only_vlan),
                (unsigned long long)l.recid);
    });
    if (!any)
        out += "  none\n";
    out += "attachments\n";
    any = false;
    for_each_shown(w, [&](const kmi::attachment &a) {
        any = true;
        appendf(out, "  chip %u %s ifh 0x%x ul_ifh 0x%x: %s, label %u, qos id %u, format %s\n",
                a.chip, dir_name(a.egress), a.ifh, a.ul_ifh, a.policy.c_str(), a.label_id,
                unsigned(a.qos_id), format_name(a.format));
        for (size_t i = 0; i < a.results.size(); i += KM_TCAM_RESULT_SIZE)
            appendf(out, "    tcam %3zu  %s\n", i / KM_TCAM_RESULT_SIZE,
                    hex(a.results, i, KM_TCAM_RESULT_SIZE, " ").c_str());
    });
    // Also printed when attachments exist but the window leaves them all out; the answer's total
    // then tells the difference.
    if (!any)
        out += "  none\n";
    return out;
}

} // namespace

namespace kmi
{

plat::json ctl_km(const plat::json &request)
{
    // Rejected up front so that the later read of "json" meets only a boolean or an absent field.
    if (request.contains("json") && !request["json"].is_boolean())
        return {{"ok", false}, {"error", "\"json\" must be true or false"}};
    attachment_window w;
    std::string err;
    // The chain stops at the first field that fails, so `err` describes that one.
    if (!plat::json_uint_field(request, "ifh", UINT32_MAX, &w.ifh, &err) ||
        !plat::json_uint_field(request, "from", UINT64_MAX, &w.from, &err) ||
        !plat::json_uint_field(request, "limit", UINT64_MAX, &w.limit, &err))
        return {{"ok", false}, {"error", err}};
    if (request.value("json", false)) {
        // Built before the answer because this walk is what sets w.total.
        plat::json attachments = attachments_json(w);
        return {{"ok", true},
                {"max_policy_maps", km_max_policy_map()},
                {"chkpt_tblid", chkpt_tblid()},
                {"debug_taken", km_debug_array() != nullptr},
                {"contexts", contexts_json()},
                {"attachments", attachments},
                {"total", w.total}};
    }
    std::string text = show_text(w);
    return {{"ok", true}, {"text", text}, {"total", w.total}};
}

} // namespace kmi
