#include "platform/np/np_port.h"

#include <cerrno>
#include <mutex>
#include <vector>

#include "common/containers/first_by_key.h"
#include "platform/ifh/ifh.h"
#include "platform/runtime/runtime.h"

namespace
{

constexpr uint32_t DEFAULT_FRONT_PORTS = 80;
constexpr uint32_t UNKNOWN_IFH = 2;

// What these queries read of card.json, derived once per document generation: the queries run
// for every classification-results pass, and a card with many interfaces is costly to copy.
struct np_port_card {
    uint64_t generation = 0;
    bool valid = false;
    uint64_t np_port_base = 0;
    uint64_t front_ports = DEFAULT_FRONT_PORTS;
    first_by_key<uint32_t, uint16_t> port_ids; // ifh -> port id, in one block
};

std::mutex card_mu;
np_port_card card_cache;

void parse(np_port_card *c)
{
    std::shared_ptr<const plat::json> card_ref = plat::doc_ref("card");
    const plat::json &card = *card_ref;
    c->np_port_base = 0;
    c->front_ports = DEFAULT_FRONT_PORTS;
    c->port_ids.assign({});
    auto node = card.find("node");
    if (node != card.end() && node->is_object()) {
        if (auto it = node->find("np_port_base"); it != node->end())
            c->np_port_base = plat::json_u64(*it, 0);
        if (auto it = node->find("np_front_ports"); it != node->end())
            c->front_ports = plat::json_u64(*it, DEFAULT_FRONT_PORTS);
    }
    auto list = card.find("interfaces");
    if (list == card.end() || !list->is_array())
        return;
    std::vector<std::pair<uint32_t, uint16_t>> ids;
    ids.reserve(list->size());
    for (const plat::json &e : *list) {
        if (!e.is_object() || !e.contains("ifh"))
            continue;
        uint32_t ifh = static_cast<uint32_t>(plat::json_u64(e["ifh"]));
        uint16_t id =
            e.contains("port_id") ? static_cast<uint16_t>(plat::json_u64(e["port_id"])) : 0;
        ids.emplace_back(ifh, id);
    }
    c->port_ids.assign(std::move(ids)); // the first entry of a handle answers, as a scan would
}

// Runs `fn` on the current derived card under the lock.
template <typename F> auto with_card(F fn)
{
    std::lock_guard lk(card_mu);
    uint64_t gen = plat::doc_generation("card"); // not moved by other documents' saves
    if (!card_cache.valid || card_cache.generation != gen) {
        parse(&card_cache);
        card_cache.generation = gen;
        card_cache.valid = true;
    }
    return fn(card_cache);
}

uint32_t port_id_of(uint32_t ifh, uint16_t *port_id)
{
    if (!port_id)
        return EINVAL;
    return with_card([&](const np_port_card &c) {
        const auto *e = c.port_ids.find(ifh);
        if (!e)
            return UNKNOWN_IFH;
        *port_id = e->second;
        return 0u;
    });
}

} // namespace

uint32_t tsr_np_front_port_to_np_port(uint32_t port)
{
    uint64_t base = with_card([](const np_port_card &c) { return c.np_port_base; });
    return static_cast<uint32_t>((tsr_np_lib_get_ifsubinst_port(port) + base) & 0xffff);
}

bool tsr_port_to_np_valid(uint32_t port)
{
    uint64_t front = with_card([](const np_port_card &c) { return c.front_ports; });
    return tsr_np_lib_get_ifsubinst_port(port) < front;
}

uint32_t ifh_2_gre_port_id(uint32_t ifh, uint16_t *port_id)
{
    return port_id_of(ifh, port_id);
}

uint32_t ifh_2_bvi_port_id(uint32_t ifh, uint16_t *port_id)
{
    return port_id_of(ifh, port_id);
}
