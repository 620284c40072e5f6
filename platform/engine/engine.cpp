/*
 * Both queries go through one helper that looks up a section and key in the card document on every
 * call, so no state is kept here.
 */
#include "platform/engine/engine.h"

#include "platform/runtime/runtime.h"

namespace {

constexpr uint32_t default_num_lag_ids = 1024;

// Returns the fallback when the document or section is not an object or the key is absent: without
// "engine", the LAG query gives 1024.
uint32_t card_number(const char *section, const char *key, uint32_t fallback)
{
    plat::json card = plat::doc("card");
    if (!card.is_object() || !card.contains(section) || !card[section].is_object())
        return fallback;
    const plat::json &sec = card[section];
    if (!sec.contains(key))
        return fallback;
    return static_cast<uint32_t>(plat::json_u64(sec[key], fallback));
}

} // namespace

uint32_t qos_ea_engine_get_num_lag_ids(void)
{
    return card_number("engine", "num_lag_ids", default_num_lag_ids);
}

uint32_t qos_ea_engine_card_type(void)
{
    return card_number("node", "card_type", 0);
}
