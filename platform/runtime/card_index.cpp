// The handle index of card.json's arrays behind card_entry(): built from one copy of the card per
// document generation; a lookup is a hash find and a copy of one entry.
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
    json card;
    // list name -> (ifh -> position in the list)
    std::unordered_map<std::string, std::unordered_map<uint32_t, size_t>> by_ifh;
};

card_index &idx()
{
    static card_index *i = new card_index; // lives as long as the process
    return *i;
}

void rebuild_locked(card_index &i)
{
    i.card = doc("card");
    i.by_ifh.clear();
    if (!i.card.is_object())
        return;
    for (auto &[name, list] : i.card.items()) {
        if (!list.is_array())
            continue;
        auto &map = i.by_ifh[name];
        for (size_t n = 0; n < list.size(); n++) {
            const json &e = list[n];
            auto key = e.is_object() ? e.find("ifh") : e.end();
            if (key != e.end())
                map.emplace(uint32_t(json_u64(*key)), n); // the first entry of a handle wins
        }
    }
}

} // namespace

json card_entry(std::string_view list, uint32_t ifh)
{
    card_index &i = idx();
    std::lock_guard lk(i.mu);
    uint64_t gen = doc_generation();
    if (gen != i.generation) {
        rebuild_locked(i);
        i.generation = gen;
    }
    auto l = i.by_ifh.find(std::string(list));
    if (l == i.by_ifh.end())
        return nullptr;
    auto e = l->second.find(ifh);
    return e == l->second.end() ? json(nullptr) : i.card[std::string(list)][e->second];
}

} // namespace plat
