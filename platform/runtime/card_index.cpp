// The handle index of card.json's arrays behind card_entry(), card_entry_ref() and
// card_interface_find(): built from the cached card once per generation of the card document
// (not of every document: the models save theirs during an attach), kept as a shared immutable
// document so that a lookup hands out the entry itself (an attach makes a dozen interface
// queries; copying the entry each time was most of their cost), and for "interfaces" also as
// parsed entries, so that a query reads a field instead of searching the entry for its name.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/runtime/runtime.h"

namespace plat
{
namespace
{

struct card_index {
    std::mutex mu;
    uint64_t generation = ~uint64_t(0);     // of the card document when last built
    uint64_t all_generation = ~uint64_t(0); // of every document when the card's was last read
    std::shared_ptr<const json> card;
    // list name -> (ifh -> the entry inside *card)
    std::map<std::string, std::unordered_map<uint32_t, const json *>, std::less<>> by_ifh;
    std::unordered_map<uint32_t, card_interface> interfaces;
};

card_index &idx()
{
    static card_index *i = new card_index; // lives as long as the process
    return *i;
}

// Field `key` of `e` as card_interface reads numbers; *present says whether it is there.
uint64_t number_of(const json &e, const char *key, bool *present = nullptr)
{
    auto it = e.find(key);
    if (present)
        *present = it != e.end();
    if (it == e.end())
        return 0;
    return it->is_boolean() ? uint64_t(it->get<bool>()) : json_u64(*it);
}

void add_uidb_np(card_interface &c, uint64_t n)
{
    c.uidb_np_max = c.uidb_np_any ? std::max(c.uidb_np_max, uint32_t(n)) : uint32_t(n);
    c.uidb_np_any = true;
    if (uint32_t(n) < 16)
        c.uidb_np_mask = uint16_t(c.uidb_np_mask | (1u << uint32_t(n)));
}

card_interface parse_interface(const json &e)
{
    card_interface c{};
    auto u32 = [&](const char *key, bool *present = nullptr) {
        return uint32_t(number_of(e, key, present));
    };
    c.pm_type = u32("pm_type");
    c.im_type = u32("im_type");
    c.np = u32("np");
    c.port = u32("port", &c.has_port);
    c.parent_ifh = u32("parent_ifh");
    c.bundle_ifh = u32("bundle_ifh");
    c.satellite = u32("satellite");
    c.sat_vport = u32("sat_vport");
    c.icl_redundant = u32("icl_redundant");
    c.icl_ifh = u32("icl_ifh");
    c.icl_lag_id = u32("icl_lag_id");
    c.is_icl = u32("is_icl");
    c.lag_id = u32("lag_id", &c.has_lag_id);
    c.channel_id = u32("channel_id");
    c.virtual_port = u32("virtual_port");
    c.uidb_index_in = u32("uidb_index_in", &c.has_uidb_in);
    c.uidb_index_out = u32("uidb_index_out", &c.has_uidb_out);
    c.on_bundle = number_of(e, "on_bundle") != 0;
    c.is_virtual = number_of(e, "virtual") != 0;
    c.mim = number_of(e, "mim") != 0;
    c.l2 = number_of(e, "l2") != 0;
    auto nps = e.find("uidb_nps");
    if (nps != e.end() && nps->is_array()) {
        for (const json &n : *nps)
            add_uidb_np(c, json_u64(n));
    } else {
        add_uidb_np(c, number_of(e, "np"));
    }
    return c;
}

void rebuild_locked(card_index &i)
{
    std::shared_ptr<const json> card = doc_ref("card"); // shared with the cache, not copied
    i.by_ifh.clear();
    i.interfaces.clear();
    i.card = card;
    if (!card->is_object())
        return;
    for (const auto &[name, list] : card->items()) {
        if (!list.is_array())
            continue;
        bool interfaces = name == "interfaces";
        auto &map = i.by_ifh[name];
        for (const json &e : list) {
            auto key = e.is_object() ? e.find("ifh") : e.end();
            if (key == e.end())
                continue;
            auto ifh = uint32_t(json_u64(*key));
            // The first entry of a handle wins.
            if (map.emplace(ifh, &e).second && interfaces)
                i.interfaces.emplace(ifh, parse_interface(e));
        }
    }
}

// Brings the index up to the card as cached now; called with i.mu held.
void refresh_locked(card_index &i)
{
    // Other documents' saves leave the index as it is; while no document at all changed, the
    // card's own generation need not be asked for (that takes the runtime's lock).
    uint64_t all = doc_generation();
    if (all == i.all_generation)
        return;
    uint64_t gen = doc_generation("card");
    if (gen != i.generation) {
        rebuild_locked(i);
        i.generation = gen;
    }
    i.all_generation = all;
}

} // namespace

std::shared_ptr<const json> card_entry_ref(std::string_view list, uint32_t ifh)
{
    card_index &i = idx();
    std::lock_guard lk(i.mu);
    refresh_locked(i);
    auto l = i.by_ifh.find(list);
    if (l == i.by_ifh.end())
        return nullptr;
    auto e = l->second.find(ifh);
    if (e == l->second.end())
        return nullptr;
    return std::shared_ptr<const json>(i.card, e->second); // keeps this card's copy alive
}

json card_entry(std::string_view list, uint32_t ifh)
{
    std::shared_ptr<const json> e = card_entry_ref(list, ifh);
    return e ? *e : json(nullptr);
}

bool card_interface_find(uint32_t ifh, card_interface *out)
{
    card_index &i = idx();
    std::lock_guard lk(i.mu);
    refresh_locked(i);
    auto e = i.interfaces.find(ifh);
    if (e == i.interfaces.end())
        return false;
    *out = e->second;
    return true;
}

} // namespace plat
