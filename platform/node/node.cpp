#include "platform/node/node.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/runtime.h"

namespace
{

// The "node" section, kept until the card document may have changed: copying the whole card
// (its interface list may be long) on every query made the queries cost milliseconds. Shared and
// immutable, so that a query reads it in place instead of copying it (the results step asks for
// the card type on every attach).
std::shared_ptr<const plat::json> node_section()
{
    static std::mutex mu;
    static uint64_t generation = ~uint64_t(0);
    static std::shared_ptr<const plat::json> cached =
        std::make_shared<const plat::json>(plat::json::object());
    std::lock_guard<std::mutex> lock(mu);
    uint64_t now = plat::doc_generation("card"); // not moved by other documents' saves
    if (now != generation) {
        std::shared_ptr<const plat::json> card_ref = plat::doc_ref("card");
        const plat::json &card = *card_ref;
        auto it = card.find("node");
        cached = std::make_shared<const plat::json>(
            it != card.end() && it->is_object() ? *it : plat::json::object());
        generation = now;
    }
    return cached;
}

// Reads a number of the node section; false when it is missing or not a number.
bool node_number(const char *key, uint64_t *out)
{
    std::shared_ptr<const plat::json> ref = node_section();
    const plat::json &node = *ref;
    auto it = node.find(key);
    if (it == node.end())
        return false;
    constexpr uint64_t missing = UINT64_MAX;
    uint64_t v = plat::json_u64(*it, missing);
    if (v == missing)
        return false;
    *out = v;
    return true;
}

} // namespace

int32_t platform_get_my_card_type(void)
{
    uint64_t v;
    if (plat::fault_hit("platform_get_my_card_type") || !node_number("card_type", &v) ||
        v > INT32_MAX)
        return -1;
    return static_cast<int32_t>(v);
}

int platform_card_type_listed(const char *key, int32_t card_type)
{
    std::shared_ptr<const plat::json> ref = node_section();
    const plat::json &node = *ref;
    auto it = node.find(key);
    if (it == node.end() || !it->is_array())
        return 0;
    for (const auto &t : *it)
        if (card_type >= 0 && plat::json_u64(t, UINT64_MAX) == static_cast<uint64_t>(card_type))
            return 1;
    return 0;
}

int tsr_card_is_brandock(int32_t card_type)
{
    return platform_card_type_listed("brandock_card_types", card_type);
}

int platform_am_i_rp(void)
{
    std::shared_ptr<const plat::json> ref = node_section();
    const plat::json &node = *ref;
    auto it = node.find("is_rp");
    return it != node.end() && it->is_boolean() && it->get<bool>() ? 1 : 0;
}

int platform_get_my_nodeid(uint32_t *node_id)
{
    if (plat::fault_hit("platform_get_my_nodeid"))
        return EIO;
    if (!node_id)
        return EINVAL;
    uint64_t v;
    if (!node_number("node_id", &v) || v > UINT32_MAX)
        return ENOENT;
    *node_id = static_cast<uint32_t>(v);
    return 0;
}

int platform_get_node_name(char *name, uint32_t size_bytes)
{
    if (plat::fault_hit("platform_get_node_name"))
        return EIO;
    if (!name || size_bytes == 0)
        return EINVAL;
    std::shared_ptr<const plat::json> ref = node_section();
    const plat::json &node = *ref;
    auto it = node.find("name");
    if (it == node.end() || !it->is_string())
        return ENOENT;
    const std::string &text = it->get_ref<const std::string &>();
    size_t n = std::min<size_t>(text.size(), size_bytes - 1);
    std::memcpy(name, text.data(), n);
    name[n] = '\0';
    return 0;
}
