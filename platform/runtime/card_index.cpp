// The handle index of card.json's arrays behind card_entry(), card_entry_ref() and
// card_interface_find(): built from the cached card once per generation of the card document
// (not of every document: the models save theirs during an attach), kept as a shared immutable
// document so that a lookup hands out the entry itself (an attach makes a dozen interface
// queries; copying the entry each time was most of their cost), and for "interfaces" also as
// parsed entries, so that a query reads a field instead of searching the entry for its name.
// Each list's handles are kept sorted in one array (and the parsed interfaces in one more), not
// in a hash map's node per entry (common/containers/first_by_key.h).
#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/containers/first_by_key.h"
#include "platform/runtime/card_index.h"
#include "platform/runtime/runtime.h"

namespace plat
{
namespace
{

// One array of the card: the handles of its entries, each with the entry inside the card.
struct card_list {
    std::string name;
    first_by_key<uint32_t, const json *> by_ifh;
};

struct card_index {
    std::mutex mu;
    uint64_t generation = ~uint64_t(0); // of the card document when last built
    std::shared_ptr<const json> card;
    std::vector<card_list> lists;
    const card_list *interface_list = nullptr;
    std::vector<card_interface> interfaces; // parsed, in interface_list's key order

    const card_list *list(std::string_view name) const
    {
        for (const card_list &l : lists)
            if (l.name == name)
                return &l;
        return nullptr;
    }
};

card_index &idx()
{
    static card_index *i = new card_index; // lives as long as the process
    return *i;
}

// A field as card_interface reads numbers: a boolean as 0 or 1.
uint64_t number_of(const json &v)
{
    return v.is_boolean() ? uint64_t(v.get<bool>()) : json_u64(v);
}

void add_uidb_np(card_interface &c, uint64_t n)
{
    c.uidb_np_max = c.uidb_np_any ? std::max(c.uidb_np_max, uint32_t(n)) : uint32_t(n);
    c.uidb_np_any = true;
    if (uint32_t(n) < 16)
        c.uidb_np_mask = uint16_t(c.uidb_np_mask | (1u << uint32_t(n)));
}

// The fields of an entry that card_interface keeps, in the order of an entry's keys (a JSON
// object keeps its keys sorted), so that one pass over the entry meets each: a search of the
// entry per field, 22 of them per interface, was most of the index's build on a card of
// thousands of interfaces. A number field may keep whether it is present; "uidb_nps" is taken
// once the pass is done (it falls back to "np").
struct field {
    std::string_view key;
    uint32_t card_interface::*value = nullptr;
    bool card_interface::*present = nullptr; // or the flag, for a field without a value
};
constexpr field fields[] = {
    {"bundle_ifh", &card_interface::bundle_ifh},
    {"channel_id", &card_interface::channel_id},
    {"icl_ifh", &card_interface::icl_ifh},
    {"icl_lag_id", &card_interface::icl_lag_id},
    {"icl_redundant", &card_interface::icl_redundant},
    {"im_type", &card_interface::im_type},
    {"is_icl", &card_interface::is_icl},
    {"l2", nullptr, &card_interface::l2},
    {"lag_id", &card_interface::lag_id, &card_interface::has_lag_id},
    {"mim", nullptr, &card_interface::mim},
    {"np", &card_interface::np},
    {"on_bundle", nullptr, &card_interface::on_bundle},
    {"parent_ifh", &card_interface::parent_ifh},
    {"pm_type", &card_interface::pm_type},
    {"port", &card_interface::port, &card_interface::has_port},
    {"sat_vport", &card_interface::sat_vport},
    {"satellite", &card_interface::satellite},
    {"uidb_index_in", &card_interface::uidb_index_in, &card_interface::has_uidb_in},
    {"uidb_index_out", &card_interface::uidb_index_out, &card_interface::has_uidb_out},
    {"uidb_nps"},
    {"virtual", nullptr, &card_interface::is_virtual},
    {"virtual_port", &card_interface::virtual_port},
};
static_assert(std::is_sorted(std::begin(fields), std::end(fields),
                             [](const field &a, const field &b) { return a.key < b.key; }));

card_interface parse_interface(const json &e)
{
    card_interface c{};
    const json *nps = nullptr;
    auto it = e.begin();
    const field *f = std::begin(fields);
    while (it != e.end() && f != std::end(fields)) {
        int order = std::string_view(it.key()).compare(f->key);
        if (order < 0) {
            ++it;
            continue;
        }
        if (order == 0) {
            if (f->value) {
                c.*f->value = uint32_t(number_of(*it));
                if (f->present)
                    c.*f->present = true;
            } else if (f->present) {
                c.*f->present = number_of(*it) != 0;
            } else {
                nps = &*it;
            }
            ++it;
        }
        ++f;
    }
    if (nps && nps->is_array()) {
        for (const json &n : *nps)
            add_uidb_np(c, json_u64(n));
    } else {
        add_uidb_np(c, c.np);
    }
    return c;
}

void rebuild_locked(card_index &i)
{
    std::shared_ptr<const json> card = doc_ref("card"); // shared with the cache, not copied
    i.lists.clear();
    i.interface_list = nullptr;
    i.interfaces.clear();
    i.card = card;
    if (!card->is_object())
        return;
    for (const auto &[name, list] : card->items()) {
        if (!list.is_array())
            continue;
        std::vector<std::pair<uint32_t, const json *>> pairs;
        pairs.reserve(list.size());
        for (const json &e : list) {
            auto key = e.is_object() ? e.find("ifh") : e.end();
            if (key != e.end())
                pairs.emplace_back(uint32_t(json_u64(*key)), &e);
        }
        i.lists.push_back({name, {}});
        i.lists.back().by_ifh.assign(std::move(pairs));
    }
    i.interface_list = i.list("interfaces");
    if (i.interface_list) {
        i.interfaces.reserve(i.interface_list->by_ifh.size());
        for (const auto &[ifh, e] : i.interface_list->by_ifh.entries())
            i.interfaces.push_back(parse_interface(*e));
    }
}

// Brings the index up to the card as cached now; called with i.mu held.
void refresh_locked(card_index &i)
{
    // Other documents' saves leave the index as it is (the card's generation is answered
    // without the runtime's lock while no document changed).
    uint64_t gen = doc_generation("card");
    if (gen != i.generation) {
        rebuild_locked(i);
        i.generation = gen;
    }
}

} // namespace

std::shared_ptr<const json> card_entry_ref(std::string_view list, uint32_t ifh)
{
    card_index &i = idx();
    std::lock_guard lk(i.mu);
    refresh_locked(i);
    const card_list *l = i.list(list);
    const auto *e = l ? l->by_ifh.find(ifh) : nullptr;
    if (!e)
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
    // An attach asks about the same few interfaces (its own, its port, its parent) about twenty
    // times: each thread keeps its last answers, valid while no document moved. The generation
    // is read before the lookup, so an answer is at least as new as the generation it is kept
    // under.
    struct answer {
        uint64_t docs = ~uint64_t(0);
        uint32_t ifh = 0;
        bool found = false;
        card_interface entry{};
    };
    thread_local std::array<answer, 4> answers;
    thread_local unsigned next_slot = 0;
    const uint64_t docs = doc_generation();
    for (const answer &a : answers) {
        if (a.docs == docs && a.ifh == ifh) {
            if (a.found)
                *out = a.entry;
            return a.found;
        }
    }
    answer &slot = answers[next_slot];
    next_slot = (next_slot + 1) % answers.size();
    slot.docs = ~uint64_t(0);
    card_index &i = idx();
    std::lock_guard lk(i.mu);
    refresh_locked(i);
    const auto *e = i.interface_list ? i.interface_list->by_ifh.find(ifh) : nullptr;
    slot.ifh = ifh;
    slot.found = e != nullptr;
    if (e)
        slot.entry = i.interfaces[i.interface_list->by_ifh.position(e)];
    slot.docs = docs;
    if (e)
        *out = slot.entry;
    return slot.found;
}

size_t card_index_bytes()
{
    card_index &i = idx();
    std::lock_guard lk(i.mu);
    size_t n =
        i.lists.capacity() * sizeof(card_list) + i.interfaces.capacity() * sizeof(card_interface);
    for (const card_list &l : i.lists)
        n += l.by_ifh.entries().capacity() * sizeof(l.by_ifh.entries()[0]);
    return n;
}

void card_index_release()
{
    card_index &i = idx();
    std::lock_guard lk(i.mu);
    std::vector<card_list>().swap(i.lists); // their buffers go, not only their entries
    i.interface_list = nullptr;
    std::vector<card_interface>().swap(i.interfaces);
    i.card.reset(); // the cache's copy of the card stays; answers handed out keep theirs
    i.generation = ~uint64_t(0);
}

} // namespace plat
