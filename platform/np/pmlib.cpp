// Sub-interfaces of a port from card.json, indexed once per change of the documents.
#include "platform/np/pmlib.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/containers/fit_buckets.h"
#include "common/errors.h"
#include "platform/runtime/runtime.h"

namespace
{

// Interface-manager types of the two subscriber kinds.
constexpr uint64_t subscriber_im_type_a = 65, subscriber_im_type_b = 66;

// One parse of card.json, current while both `generation` and `dir` match. `interfaces` holds the
// listed handles, subscribers included, so a known port without children can be told from an
// unknown one.
struct subif_index {
    uint64_t generation = ~uint64_t(0);
    std::string dir;
    std::unordered_set<uint32_t> interfaces;
    std::unordered_map<uint32_t, std::vector<uint32_t>> subifs; // port -> sub-interfaces
};

std::mutex index_mu;

// Rebuilds the index when a document or the runtime directory changed. Caller holds index_mu.
const subif_index &current_index()
{
    static subif_index idx;
    // Taken before the document is read: a change that lands during the rebuild leaves an older
    // stamp behind, and the next call rebuilds.
    uint64_t gen = plat::doc_generation();
    if (gen == idx.generation && idx.dir == plat::runtime_dir())
        return idx;
    idx.interfaces.clear();
    idx.subifs.clear();
    plat::json card = plat::doc("card");
    // A subscriber may be listed among the interfaces too; it is not a sub-interface.
    std::unordered_set<uint32_t> subscribers;
    if (card.is_object() && card.contains("subscribers") && card["subscribers"].is_array())
        for (const plat::json &e : card["subscribers"])
            if (e.is_object() && e.contains("ifh"))
                subscribers.insert(uint32_t(plat::json_u64(e["ifh"])));
    const plat::json *list = nullptr;
    if (card.is_object() && card.contains("interfaces") && card["interfaces"].is_array())
        list = &card["interfaces"];
    // Both arms yield one temporary array that lives for the whole loop; without a list the loop
    // runs zero times.
    for (const plat::json &e : list ? *list : plat::json::array()) {
        if (!e.is_object() || !e.contains("ifh"))
            continue;
        uint32_t ifh = uint32_t(plat::json_u64(e["ifh"]));
        // Filed before the subscriber test, so a subscriber's own handle is still accepted as a
        // port.
        idx.interfaces.insert(ifh);
        uint32_t parent = uint32_t(plat::json_u64(e.value("parent_ifh", plat::json())));
        uint64_t im_type = plat::json_u64(e.value("im_type", plat::json()));
        bool subscriber = subscribers.count(ifh) || im_type == subscriber_im_type_a ||
                          im_type == subscriber_im_type_b;
        // Parent 0 means no parent. An entry with ifh 20, parent 10 and type 65 lands in
        // `interfaces` but not in subifs[10].
        if (parent != 0 && !subscriber)
            idx.subifs[parent].push_back(ifh);
    }
    // Stamped last: if the rebuild throws halfway, the old stamp still mismatches and the
    // half-filled maps are not taken as current.
    idx.generation = gen;
    idx.dir = plat::runtime_dir();
    return idx;
}

} // namespace

uint32_t tsr_pmlib_find_all_subif(tsr_pm_subif_list *list)
{
    if (!list)
        return QOS_RC_MISSING_ARG;
    // Cleared ahead of the fault and lookup exits, so those failures leave count 0.
    list->count = 0;
    uint32_t code = QOS_EA_ERR_PRP_3PARAM;
    if (plat::fault_hit("tsr_pmlib_find_all_subif", &code))
        return code;
    // Held until the copy is done, because `idx` refers to the shared static that another thread's
    // rebuild would clear.
    std::lock_guard<std::mutex> lock(index_mu);
    const subif_index &idx = current_index();
    if (!idx.interfaces.count(list->port_ifh))
        return TSR_PM_ERR_NOT_FOUND;
    auto it = idx.subifs.find(list->port_ifh);
    if (it == idx.subifs.end())
        return 0;
    const std::vector<uint32_t> &subs = it->second;
    // With capacity 4 and 10 sub-interfaces, 4 handles are written and count becomes 10.
    size_t room = std::min<size_t>(list->capacity, TSR_PM_SUBIF_MAX);
    std::copy_n(subs.begin(), std::min(room, subs.size()), list->subif_ifh);
    list->count = uint32_t(subs.size());
    return 0;
}

namespace
{
std::mutex output_count_mu;
std::unordered_set<uint32_t> qos_output_count_ifhs;
} // namespace

uint32_t tsr_pmlib_ifh_set_qos_provides_output_count(void *, uint32_t ifh, uint32_t on)
{
    uint32_t code = QOS_EA_ERR_PRP_3PARAM;
    if (plat::fault_hit("tsr_pmlib_ifh_set_qos_provides_output_count", &code))
        return code;
    std::lock_guard<std::mutex> lock(output_count_mu);
    // Setting twice keeps one member, and clearing an absent handle changes nothing. The buckets
    // are refitted just when a handle really left.
    if (on)
        qos_output_count_ifhs.insert(ifh);
    else if (qos_output_count_ifhs.erase(ifh))
        fit_buckets(qos_output_count_ifhs); // a detach of thousands leaves the peak's buckets
    return 0;
}

bool tsr_pmlib_qos_provides_output_count(uint32_t ifh)
{
    std::lock_guard<std::mutex> lock(output_count_mu);
    return qos_output_count_ifhs.count(ifh) != 0;
}

void tsr_pmlib_output_count_reset()
{
    std::lock_guard<std::mutex> lock(output_count_mu);
    qos_output_count_ifhs.clear();
}
