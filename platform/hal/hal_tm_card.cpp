// The traffic-manager model's settings from card.json: the card's network processors, the
// capability words of engine operation 9, the statistics-id ranges per network processor, and
// the NP of a port.
#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/hal/hal_tm_internal.h"
#include "platform/runtime/runtime.h"

namespace hal_tm
{
namespace
{

// One parsed copy of the card document together with the generation it was read at; mu must be
// held while the other fields are used.
struct cache {
    std::mutex mu;
    // The all-ones start differs from an ordinary generation number, so the first refresh() reads
    // the document.
    uint64_t generation = ~uint64_t(0);
    card_settings values;
    std::unordered_map<uint32_t, uint32_t> np_by_port;
};

cache &the_cache()
{
    static cache c;
    return c;
}

// A malformed or missing key keeps its default.
void read_u32(const plat::json &section, const char *key, uint32_t *out)
{
    uint64_t v;
    if (section.contains(key) && plat::json_uint(section[key], UINT32_MAX, &v))
        *out = uint32_t(v);
}

// The caller holds c.mu. Values are rebuilt from the defaults, so a key removed from the document
// falls back to its default instead of keeping its old value.
void refresh(cache &c)
{
    uint64_t gen = plat::doc_generation("card"); // not moved by other documents' saves
    if (gen == c.generation)
        return;
    // Taken before the document is fetched: if a save lands in between, the next call sees a newer
    // generation and loads again. The reverse order could keep old content under the new number.
    c.generation = gen;
    c.values = card_settings{};
    c.np_by_port.clear();
    std::shared_ptr<const plat::json> ref = plat::doc_ref("card"); // read in place, not copied
    const plat::json &card = *ref;
    if (!card.is_object())
        return;
    uint64_t nps = 1;
    // Zero or an unreadable value keeps the default of 1, and larger counts are cut to
    // TSR_HAL_TM_MAX_NP_BLOCKS.
    if (card.contains("nps") && plat::json_uint(card["nps"], UINT32_MAX, &nps) && nps != 0)
        c.values.nps = uint32_t(std::min<uint64_t>(nps, TSR_HAL_TM_MAX_NP_BLOCKS));
    if (card.contains("tm") && card["tm"].is_object()) {
        const plat::json &tm = card["tm"];
        read_u32(tm, "l4_3param_scheduler", &c.values.l4_3param_scheduler);
        read_u32(tm, "l4_shaping_enabled", &c.values.l4_shaping_enabled);
        read_u32(tm, "flow_qos_enabled", &c.values.flow_qos_enabled);
        read_u32(tm, "max_police_count", &c.values.max_police_count);
        read_u32(tm, "queue_stats_first", &c.values.queue_stats_first);
        // queue_stats_base() multiplies this by the NP: with the defaults, NP 1 starts at
        // 0x01000000 + 1 * 0x01000000 = 0x02000000.
        read_u32(tm, "queue_stats_per_np", &c.values.queue_stats_count);
        read_u32(tm, "police_stats_first", &c.values.police_stats_first);
        read_u32(tm, "police_stats_per_np", &c.values.police_stats_count);
        read_u32(tm, "class_stats_first", &c.values.class_stats_first);
        read_u32(tm, "class_stats_per_np", &c.values.class_stats_count);
    }
    if (card.contains("interfaces") && card["interfaces"].is_array()) {
        for (const plat::json &intf : card["interfaces"]) {
            if (!intf.is_object() || !intf.contains("port"))
                continue;
            uint64_t port = 0, np = 0;
            if (!plat::json_uint(intf["port"], UINT32_MAX, &port))
                continue;
            if (intf.contains("np") && !plat::json_uint(intf["np"], 15, &np))
                np = 0;
            // emplace() leaves an existing entry alone, so the first interface listed for a port
            // decides its NP.
            c.np_by_port.emplace(uint32_t(port), uint32_t(np));
        }
    }
}

} // namespace

card_settings settings()
{
    cache &c = the_cache();
    std::lock_guard lk(c.mu);
    refresh(c);
    return c.values;
}

uint32_t np_of_port(uint32_t port_word)
{
    cache &c = the_cache();
    std::lock_guard lk(c.mu);
    refresh(c);
    auto it = c.np_by_port.find(port_word);
    return it == c.np_by_port.end() ? 0 : it->second;
}

} // namespace hal_tm
