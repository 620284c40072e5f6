// The "engine" section of card.json with its defaults per engine type, and the test settings that
// take the place of card values.
#include "platform/qos_engine/qos_engine_card.h"

#include <atomic>
#include <climits>
#include <mutex>

#include "platform/qos_engine/qos_engine.h"
#include "platform/runtime/runtime.h"

namespace qos_engine_card
{
namespace
{

// Marks "no setting", so this one value cannot be set as a type.
constexpr int setting_unset = INT_MIN;
// The card ranges of the gap and the two intervals stop at UINT32_MAX - 1, so a card value never
// equals this marker.
constexpr uint32_t u32_unset = UINT32_MAX;

std::atomic<int> set_type{setting_unset};
std::atomic<uint32_t> set_ipg_bytes{u32_unset};
std::atomic<uint32_t> set_min_intv_ms{u32_unset};
std::atomic<uint32_t> set_processing_intv_ms{u32_unset};

// What each engine type does when card.json says nothing; index type - 1.
struct type_defaults {
    uint32_t min_shape_rate_kbps;
    uint32_t min_shape_burst_bytes;
    bool all_np_virtual_interface;
    bool three_level_policer;
    bool hash_results_modify;
    bool wred_full_dscp_map;
    vlan_match vlan;
    uint32_t max_level_queues;
};
// The initialisers are positional and must follow the field order above. Types 3 and 4 have equal
// rows.
constexpr type_defaults defaults_by_type[4] = {
    {256, 4096, false, false, false, false, vlan_match::main, 8},
    {128, 2048, true, false, false, true, vlan_match::main_or_l3, 8},
    {64, 1024, true, true, true, true, vlan_match::all, 16},
    {64, 1024, true, true, true, true, vlan_match::all, 16},
};

constexpr int default_type = 1;

// A reader of one section that records what it refused.
struct section_reader {
    // Only a reference: the document, or the empty object used in its place, must outlive the
    // reader.
    const plat::json &sec;
    std::vector<std::string> *errors;

    // A section that is no object has no keys, so each lookup then takes its fallback.
    bool has(const char *key) const { return sec.is_object() && sec.contains(key); }
    void refuse(const char *key, const std::string &why) const
    {
        if (errors)
            errors->push_back(std::string("card.json engine.") + key + ": " + why);
    }

    // A missing key takes the fallback silently; an unusable one takes it too but is also
    // reported. Example: "type": 7 with the range 1..4 adds an error and yields the fallback 1.
    uint64_t number(const char *key, uint64_t fallback, uint64_t lo, uint64_t hi) const
    {
        if (!has(key))
            return fallback;
        // UINT64_MAX doubles as the mark for a value that is no number, which is why no caller's
        // range includes it.
        uint64_t v = plat::json_u64(sec[key], UINT64_MAX);
        if (v == UINT64_MAX || v < lo || v > hi) {
            refuse(key, sec[key].dump() + " is not a number in " + std::to_string(lo) + ".." +
                            std::to_string(hi));
            return fallback;
        }
        return v;
    }

    int signed_number(const char *key, int fallback, int lo, int hi) const
    {
        if (!has(key))
            return fallback;
        const plat::json &v = sec[key];
        // The kind is tested before the value is fetched; a fraction such as 1.5 is refused, not
        // rounded.
        if (!v.is_number_integer() || v.get<int64_t>() < lo || v.get<int64_t>() > hi) {
            refuse(key, v.dump() + " is not an integer in " + std::to_string(lo) + ".." +
                            std::to_string(hi));
            return fallback;
        }
        return int(v.get<int64_t>());
    }

    bool flag(const char *key, bool fallback) const
    {
        if (!has(key))
            return fallback;
        // Only JSON true and false count; 0, 1 or a quoted "true" is refused.
        if (!sec[key].is_boolean()) {
            refuse(key, sec[key].dump() + " is not true or false");
            return fallback;
        }
        return sec[key].get<bool>();
    }

    vlan_match vlan(const char *key, vlan_match fallback) const
    {
        if (!has(key))
            return fallback;
        const plat::json &v = sec[key];
        static const struct {
            const char *name;
            vlan_match mode;
        } names[] = {{"none", vlan_match::none},
                     {"main", vlan_match::main},
                     {"main_or_l3", vlan_match::main_or_l3},
                     {"all", vlan_match::all}};
        // Names must match exactly, case included. A value that is no string skips the search and
        // is refused below.
        if (v.is_string())
            for (const auto &n : names)
                if (v.get<std::string>() == n.name)
                    return n.mode;
        refuse(key, v.dump() + " is not one of \"none\", \"main\", \"main_or_l3\", \"all\"");
        return fallback;
    }
};

} // namespace

namespace
{

// Every key of the section; the type-dependent defaults follow `setting` when it is set.
engine_card parse_card(int setting, std::vector<std::string> *errors)
{
    // Held to the end of the function, because `sec` and the reader point into this document.
    std::shared_ptr<const plat::json> card_ref = plat::doc_ref("card");
    const plat::json &card = *card_ref;
    plat::json none = plat::json::object();
    bool has_engine = card.is_object() && card.contains("engine");
    const plat::json &sec = has_engine && card["engine"].is_object() ? card["engine"] : none;
    // An absent section is valid and means all defaults; only one of the wrong kind is reported.
    if (errors && has_engine && !card["engine"].is_object())
        errors->emplace_back("card.json engine: not an object");
    section_reader r{sec, errors};

    engine_card c{};
    // Read even when a setting overrides it, so that a malformed card type is still reported.
    int from_card = int(r.number("type", default_type, 1, 4));
    c.type = setting != setting_unset ? setting : from_card;
    // The setting is not range-checked, so the index is: a setting of 9 stays in c.type but takes
    // type 1's defaults.
    const type_defaults &d = defaults_by_type[(c.type >= 1 && c.type <= 4 ? c.type : 1) - 1];

    c.num_lag_ids = uint32_t(r.number("num_lag_ids", 1024, 0, UINT32_MAX));
    uint64_t maps = r.number("km_max_policy_maps", 4096, 0, UINT64_MAX - 1);
    // Large values are held to the limit instead of refused: 70000 becomes 65535.
    c.km_max_policy_maps = uint16_t(maps > 0xffff ? 0xffff : maps);
    c.min_shape_rate_kbps =
        uint32_t(r.number("min_shape_rate_kbps", d.min_shape_rate_kbps, 0, UINT32_MAX));
    c.min_shape_burst_bytes =
        uint32_t(r.number("min_shape_burst_bytes", d.min_shape_burst_bytes, 0, UINT32_MAX));
    c.all_np_virtual_interface = r.flag("all_np_virtual_interface", d.all_np_virtual_interface);
    c.three_level_policer = r.flag("three_level_policer", d.three_level_policer);
    c.hash_results_modify = r.flag("hash_results_modify", d.hash_results_modify);
    c.ingress_prio_queues = r.flag("ingress_prio_queues", true);
    c.wred_full_dscp_map = r.flag("wred_full_dscp_map", d.wred_full_dscp_map);
    c.vlan = r.vlan("vlan_match", d.vlan);
    c.wred_max_curves = uint32_t(r.number("wred_max_curves", 4, 1, 4));
    // The caller's counts are eight bytes, so 255 * 8 = 2040 is the largest total a level can
    // have.
    c.max_level_queues = uint32_t(r.number("max_level_queues", d.max_level_queues, 1, 255 * 8));
    c.max_priority_queues = uint32_t(r.number("max_priority_queues", 1, 1, 255));
    // The queue-id pair is two words inside the 236-byte result.
    c.qid_offset = uint32_t(r.number("qid_offset", 104, 0, 236 - 8));
    // The fallback -1 lies outside 0..3, so it cannot be mistaken for a configured value.
    c.acos_with_min_bw = r.signed_number("acos_with_min_bw", -1, 0, 3);
    c.l1_overhead_adjust_bytes = r.signed_number("l1_overhead_adjust_bytes", 0, -63, 63);
    c.ipg_bytes = uint32_t(r.number("ipg_bytes", 0, 0, UINT32_MAX - 1));
    c.rate_min_intv_ms = uint32_t(r.number("rate_min_intv_ms", 500, 1, UINT32_MAX - 1));
    c.rate_processing_intv_ms =
        uint32_t(r.number("rate_processing_intv_ms", 1000, 1, UINT32_MAX - 1));
    return c;
}

// The last parse, kept until the document or the type setting changes: the queries run per
// class on every attach and per counter in the rate loop.
struct parsed_cache {
    // Guards every field below; a thread holds it while it compares, parses or copies.
    std::mutex mu;
    bool valid = false;
    uint64_t generation = 0;
    int setting = setting_unset;
    engine_card card{};
};

parsed_cache &cache()
{
    static parsed_cache c;
    return c;
}

} // namespace

engine_card read_engine_card(std::vector<std::string> *errors)
{
    // Loaded once, so the value parsed with is also the one stored as the cache key.
    int setting = set_type;
    engine_card c;
    if (errors) {
        // Bypasses both caches: a cached parse no longer has its refusals, and this call must list
        // them.
        c = parse_card(setting, errors);
    } else {
        // Taken before the parse. If the document changes in between, the result is filed under
        // the older generation and the next call parses again, instead of keeping old content
        // under the new number.
        uint64_t gen = plat::doc_generation("card"); // not moved by other documents' saves
        // Each thread keeps the parse it last took from the shared cache: a removal asks some
        // forty times, and the shared cache's lock cost more than the answer.
        struct taken {
            bool valid = false;
            uint64_t generation = 0;
            int setting = setting_unset;
            engine_card card{};
        };
        thread_local taken mine;
        if (!mine.valid || mine.generation != gen || mine.setting != setting) {
            parsed_cache &pc = cache();
            std::lock_guard lk(pc.mu);
            // Tested again under the lock, since another thread may have parsed the same
            // generation and setting in the meantime.
            if (!pc.valid || pc.generation != gen || pc.setting != setting) {
                pc.card = parse_card(setting, nullptr);
                pc.generation = gen;
                pc.setting = setting;
                pc.valid = true;
            }
            // Copied while the lock is held, because another thread may replace pc.card as soon as
            // it is released.
            mine = {true, gen, setting, pc.card};
        }
        c = mine.card;
    }
    // These three settings are laid over the local copy on each call and are not part of the cache
    // key, so changing one takes effect at once without a new parse.
    uint32_t ipg = set_ipg_bytes;
    uint32_t min_ms = set_min_intv_ms;
    uint32_t proc_ms = set_processing_intv_ms;
    if (ipg != u32_unset)
        c.ipg_bytes = ipg;
    if (min_ms != u32_unset)
        c.rate_min_intv_ms = min_ms;
    if (proc_ms != u32_unset)
        c.rate_processing_intv_ms = proc_ms;
    return c;
}

} // namespace qos_engine_card

using namespace qos_engine_card;

void qos_engine_set_type(int type)
{
    // Differs from the cached setting on the next query, which makes that query parse again with
    // the new type's defaults.
    set_type = type;
}
void qos_engine_clear_type()
{
    set_type = setting_unset;
}
void qos_engine_set_ipg_bytes(uint32_t bytes_per_pkt)
{
    set_ipg_bytes = bytes_per_pkt;
}
void qos_engine_set_rate_intervals(uint32_t min_ms, uint32_t processing_ms)
{
    // The two values are independent: passing UINT32_MAX for one hands that interval back to the
    // card and leaves the other set.
    set_min_intv_ms = min_ms;
    set_processing_intv_ms = processing_ms;
}
void qos_engine_clear_settings()
{
    set_type = setting_unset;
    set_ipg_bytes = u32_unset;
    set_min_intv_ms = u32_unset;
    set_processing_intv_ms = u32_unset;
}

std::vector<std::string> qos_engine_card_errors()
{
    std::vector<std::string> errors;
    // Only the list matters here; the returned card is dropped. The accepted ranges do not depend
    // on the type, so a type setting does not change which keys are reported.
    read_engine_card(&errors);
    return errors;
}
