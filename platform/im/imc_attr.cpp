// Subscriber search of the stand-in interface manager: card.json's "subscribers" indexed by
// (parent, interface type) once per change of the documents.
#include "platform/im/imc_attr.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/runtime/runtime.h"

namespace
{

struct subscriber_index {
    uint64_t generation = ~uint64_t(0);
    std::string dir;
    // (parent, im type) -> subscribers in card order
    std::map<std::pair<uint32_t, uint32_t>, std::vector<imc_attr_found>> by_parent;
};

std::mutex index_mu;

// A subscriber entry without "im_type" counts as the first kind.
const subscriber_index &current_index()
{
    static subscriber_index idx;
    uint64_t gen = plat::doc_generation();
    if (gen == idx.generation && idx.dir == plat::runtime_dir())
        return idx;
    idx.by_parent.clear();
    plat::json card = plat::doc("card");
    const plat::json *list = nullptr;
    if (card.is_object() && card.contains("subscribers") && card["subscribers"].is_array())
        list = &card["subscribers"];
    for (const plat::json &e : list ? *list : plat::json::array()) {
        if (!e.is_object() || !e.contains("ifh"))
            continue;
        imc_attr_found f{};
        f.ifh = uint32_t(plat::json_u64(e["ifh"]));
        f.im_type =
            uint32_t(plat::json_u64(e.value("im_type", plat::json()), IMC_IFT_SUBSCRIBER_A));
        f.parent_ifh = uint32_t(plat::json_u64(e.value("parent_ifh", plat::json())));
        idx.by_parent[{f.parent_ifh, f.im_type}].push_back(f);
    }
    idx.generation = gen;
    idx.dir = plat::runtime_dir();
    return idx;
}

// Fills one result from the index; returns false when the list cannot be allocated.
bool answer_entry(const subscriber_index &idx, const imc_attr_query &q, imc_attr_find_result *r)
{
    uint32_t code = IMC_ERR_FAULT;
    if (plat::fault_hit("imc_attr_find_entry", &code)) {
        r->status = code;
        return true;
    }
    auto it = idx.by_parent.find({q.parent_ifh, q.im_type});
    if (it == idx.by_parent.end() || it->second.empty())
        return true;
    const std::vector<imc_attr_found> &found = it->second;
    r->found = static_cast<imc_attr_found *>(std::malloc(found.size() * sizeof(imc_attr_found)));
    if (!r->found)
        return false;
    std::copy(found.begin(), found.end(), r->found);
    r->count = uint32_t(found.size());
    return true;
}

} // namespace

int imc_attr_find(void *, uint32_t count, const imc_attr_query *entries, uint32_t,
                  imc_attr_find_result **out_results)
{
    if (!out_results)
        return IMC_ERR_INVALID;
    *out_results = nullptr;
    if (count > 0 && !entries)
        return IMC_ERR_INVALID;
    uint32_t code = IMC_ERR_FAULT;
    if (plat::fault_hit("imc_attr_find", &code))
        return int(code);
    if (count == 0)
        return 0;
    auto *results =
        static_cast<imc_attr_find_result *>(std::calloc(count, sizeof(imc_attr_find_result)));
    if (!results)
        return ENOMEM;
    std::lock_guard<std::mutex> lock(index_mu);
    const subscriber_index &idx = current_index();
    for (uint32_t i = 0; i < count; i++) {
        if (!answer_entry(idx, entries[i], &results[i])) {
            imc_attr_find_results_free(results, count);
            return ENOMEM;
        }
    }
    *out_results = results;
    return 0;
}

void imc_attr_find_results_free(imc_attr_find_result *results, uint32_t count)
{
    if (!results)
        return;
    for (uint32_t i = 0; i < count; i++)
        std::free(results[i].found);
    std::free(results);
}
