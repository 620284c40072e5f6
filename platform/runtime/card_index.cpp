// The handle index of card.json's arrays behind card_entry() and card_entry_ref(): built from one
// copy of the card per generation of the card document (not of every document: the models save
// theirs during an attach), kept as a shared immutable document so that a lookup hands out the
// entry itself (an attach makes a dozen interface queries; copying the entry each time was most
// of their cost).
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
    uint64_t generation = ~uint64_t(0);
    std::shared_ptr<const json> card;
    // list name -> (ifh -> the entry inside *card)
    std::map<std::string, std::unordered_map<uint32_t, const json *>, std::less<>> by_ifh;
};

card_index &idx()
{
    static card_index *i = new card_index; // lives as long as the process
    return *i;
}

void rebuild_locked(card_index &i)
{
    std::shared_ptr<const json> card = doc_ref("card"); // shared with the cache, not copied
    i.by_ifh.clear();
    i.card = card;
    if (!card->is_object())
        return;
    for (const auto &[name, list] : card->items()) {
        if (!list.is_array())
            continue;
        auto &map = i.by_ifh[name];
        for (const json &e : list) {
            auto key = e.is_object() ? e.find("ifh") : e.end();
            if (key != e.end())
                map.emplace(uint32_t(json_u64(*key)), &e); // the first entry of a handle wins
        }
    }
}

} // namespace

std::shared_ptr<const json> card_entry_ref(std::string_view list, uint32_t ifh)
{
    card_index &i = idx();
    std::lock_guard lk(i.mu);
    uint64_t gen = doc_generation("card"); // other documents' saves leave the index as it is
    if (gen != i.generation) {
        rebuild_locked(i);
        i.generation = gen;
    }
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

} // namespace plat
