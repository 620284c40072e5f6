// Attribute service of the stand-in interface manager: the subscriber search (card.json's
// "subscribers" indexed by (parent, interface type) once per change of the documents) and the
// bandwidth notifications a driver reports.
#include "platform/im/imc_attr.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "platform/evm/evm.h"
#include "platform/runtime/file_io.h"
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

// ---- Attribute notifications ---------------------------------------------------------------

namespace
{

constexpr uint32_t ATTR_HANDLE_BASE = 0x40000000; // apart from the message callbacks' handles

// The bandwidths reported by a driver, kept in the runtime directory (docs/runtime-directory.md),
// as a real interface manager keeps what it reported across the agent's restart:
// {"bandwidth": {"0x1000": {"kbps": 400000, "card_kbps": 100000000}}}. "card_kbps" is card.json's
// value at the report (null when it had none): a card.json edited since then says the latest.
constexpr const char *REPORTED_DOC = "im_attr";

std::string handle_key(uint32_t ifh)
{
    char key[16];
    std::snprintf(key, sizeof key, "0x%x", ifh);
    return key;
}

struct attr_reg {
    event_mgr *evm;
    imc_msg_cb_fn cb;
};

struct attr_state {
    std::mutex mu;
    std::map<uint32_t, attr_reg> regs;
    uint32_t next_handle = ATTR_HANDLE_BASE;
};

attr_state &attr_st()
{
    static attr_state s;
    return s;
}

// One notification as it travels with its pulse: the record, its attribute and the value.
struct attr_notice {
    imc_attr_notif rec;
    imc_attr_value attr;
    uint32_t kbps;
};

// Runs on the program's loop: hands the notification to the callback registered for this loop.
void deliver_attr(event_pulse_t *pulse)
{
    auto *n = static_cast<attr_notice *>(pulse->value);
    imc_msg_cb_fn cb = nullptr;
    {
        auto &s = attr_st();
        std::lock_guard lk(s.mu);
        for (auto &[h, r] : s.regs)
            if (r.evm == pulse->evm)
                cb = r.cb;
    }
    if (cb && n) {
        n->rec.attr = &n->attr;
        n->attr.value = &n->kbps;
        cb(nullptr, &n->rec);
    }
    std::free(n);
}

} // namespace

int imc_attr_notify_register(event_mgr *evm, imc_msg_cb_fn cb, uint32_t *out_handle)
{
    if (!evm || !cb || !out_handle)
        return IMC_ERR_INVALID;
    if (event_async_attach(evm, IMC_ATTR_PULSE, deliver_attr, nullptr) < 0 && errno != EEXIST &&
        errno != EBUSY)
        return IMC_ERR_INVALID;
    auto &s = attr_st();
    std::lock_guard lk(s.mu);
    for (auto it = s.regs.begin(); it != s.regs.end();)
        it = (it->second.evm == evm && it->second.cb == cb) ? s.regs.erase(it) : std::next(it);
    uint32_t handle = s.next_handle++;
    s.regs[handle] = {evm, cb};
    *out_handle = handle;
    return 0;
}

bool imc_attr_notify_unregister(uint32_t handle)
{
    auto &s = attr_st();
    std::lock_guard lk(s.mu);
    return s.regs.erase(handle) != 0;
}

int imc_attr_register(void *, uint32_t count, const imc_attr_query *entries, uint32_t cb_handle,
                      uint32_t *results)
{
    if (count > 0 && !entries)
        return IMC_ERR_INVALID;
    uint32_t code = IMC_ERR_FAULT;
    if (plat::fault_hit("imc_attr_register", &code))
        return int(code);
    auto &s = attr_st();
    std::lock_guard lk(s.mu);
    if (!s.regs.count(cb_handle))
        return IMC_ERR_INVALID;
    // Each interface type asks once, in order, so the n-th form refuses the n-th type.
    for (uint32_t i = 0; results && i < count; i++) {
        results[i] = 0;
        code = IMC_ERR_FAULT;
        if (plat::fault_hit("imc_attr_register_entry", &code))
            results[i] = code;
    }
    return 0;
}

// ---- One-shot attribute queries -------------------------------------------------------------

namespace
{

int attr_lib_token; // the handle im_attr_init gives: its address

// card.json's "bandwidth_kbps" of `ifh`; null when the card gives none.
plat::json card_kbps_of(uint32_t ifh)
{
    std::shared_ptr<const plat::json> e = plat::card_entry_ref("interfaces", ifh);
    if (!e || !e->is_object() || !e->contains("bandwidth_kbps"))
        return nullptr;
    return plat::json_u64((*e)["bandwidth_kbps"]);
}

// The bandwidth the interface manager holds for `ifh`: the last reported, unless card.json's
// value changed since that report (the latest word wins), else the card's.
bool bandwidth_of(uint32_t ifh, uint32_t *kbps)
{
    plat::json card = card_kbps_of(ifh);
    std::shared_ptr<const plat::json> kept = plat::doc_ref(REPORTED_DOC);
    auto list = kept->find("bandwidth");
    if (list != kept->end() && list->is_object()) {
        auto it = list->find(handle_key(ifh));
        if (it != list->end() && it->is_object() && it->contains("kbps") &&
            it->value("card_kbps", plat::json()) == card) {
            *kbps = uint32_t(plat::json_u64((*it)["kbps"]));
            return true;
        }
    }
    if (card.is_null())
        return false;
    *kbps = uint32_t(card.get<uint64_t>());
    return true;
}

// Writes `value` as the entry `key` of the section `section` of REPORTED_DOC (the caller holds
// the state's lock). False with *err when the disk refuses it: nothing is kept then.
bool keep_reported(const char *section, const std::string &key, const plat::json &value,
                   std::string *err)
{
    plat::json kept = plat::doc(REPORTED_DOC);
    if (!kept.is_object())
        kept = plat::json::object();
    if (!kept[section].is_object())
        kept[section] = plat::json::object();
    kept[section][key] = value;
    return plat::doc_save_checked(REPORTED_DOC, kept, err);
}

// The key of an ANCP report of `ifh` on the caps `caps` in REPORTED_DOC: "0x1110/166".
std::string ancp_key(uint32_t ifh, uint32_t caps)
{
    return handle_key(ifh) + "/" + std::to_string(caps);
}

// The attachment of `config` for `ifh` on the caps `caps`; null when none is configured.
const plat::json *configured_attachment(const plat::json &config, uint32_t ifh, uint32_t caps)
{
    auto list = config.find("attachments");
    if (list == config.end() || !list->is_array())
        return nullptr;
    for (const plat::json &a : *list)
        if (a.is_object() && a.contains("ifh") && plat::json_u64(a["ifh"]) == ifh &&
            plat::json_u64(a.value("caps", plat::json(0))) == caps)
            return &a;
    return nullptr;
}

// A header field of the attachment `att` as a number; null when it gives none.
plat::json configured_field(const plat::json *att, const char *field)
{
    if (!att || !att->contains("hdr") || !(*att)["hdr"].is_object() ||
        !(*att)["hdr"].contains(field))
        return nullptr;
    return plat::json_u64((*att)["hdr"][field]);
}

} // namespace

int im_attr_init(uint32_t, const im_attr_init_opts *opts, void **handle)
{
    if (!opts || !handle)
        return IMC_ERR_INVALID;
    uint32_t code = IMC_ERR_FAULT;
    if (plat::fault_hit("im_attr_init", &code))
        return int(code);
    *handle = &attr_lib_token;
    return 0;
}

int im_attr_get2(void *handle, uint32_t, const im_attr_get2_req *req, im_attr_get2_resp **resp)
{
    if (handle != &attr_lib_token || !req || !resp || req->count == 0 || !req->ifhs ||
        req->attr_count != 1 || !req->attr_ids)
        return IMC_ERR_INVALID;
    *resp = nullptr;
    uint32_t code = IMC_ERR_FAULT;
    if (plat::fault_hit("im_attr_get2", &code))
        return int(code);
    // One block: the answer, its items, their codes and their values.
    size_t n = req->count;
    size_t bytes = sizeof(im_attr_get2_resp) + n * (sizeof(im_attr_get2_item) + 8);
    auto *block = static_cast<uint8_t *>(std::calloc(1, bytes));
    if (!block)
        return ENOMEM;
    auto *r = reinterpret_cast<im_attr_get2_resp *>(block);
    r->items = reinterpret_cast<im_attr_get2_item *>(block + sizeof(im_attr_get2_resp));
    r->codes = reinterpret_cast<uint32_t *>(r->items + n);
    auto *values = r->codes + n;
    int result = 0;
    for (size_t i = 0; i < n; i++) {
        im_attr_get2_item &it = r->items[i];
        it.ifh = req->ifhs[i];
        it.attr_id = req->attr_ids[0];
        if (it.attr_id == IMC_ATTR_BANDWIDTH && bandwidth_of(it.ifh, &values[i])) {
            it.len = sizeof(uint32_t);
            it.value = &values[i];
        } else {
            r->codes[i] = IM_ATTR_GET_NO_VALUE;
            result = int(IM_ATTR_GET_NO_VALUE);
        }
    }
    *resp = r;
    return result;
}

void im_attr_get2_free(void *, uint32_t, uint32_t, im_attr_get2_resp *resp)
{
    std::free(resp);
}

namespace plat
{

bool im_attr_notify(uint32_t ifh, uint32_t kbps, std::string *err)
{
    std::vector<event_mgr *> loops;
    {
        auto &s = attr_st();
        std::lock_guard lk(s.mu);
        // A report that cannot be kept is not sent: the programs would follow a speed that the
        // next start no longer knows.
        if (!keep_reported("bandwidth", handle_key(ifh),
                           {{"kbps", kbps}, {"card_kbps", card_kbps_of(ifh)}}, err))
            return false;
        for (auto &[h, r] : s.regs)
            loops.push_back(r.evm);
    }
    if (loops.empty()) {
        *err = "no program is registered for attribute notifications";
        return false;
    }
    for (event_mgr *evm : loops) {
        auto *n = static_cast<attr_notice *>(std::calloc(1, sizeof(attr_notice)));
        if (!n) {
            *err = "out of memory";
            return false;
        }
        n->rec.record_len = sizeof(imc_attr_notif);
        n->rec.type = IMC_ATTR_NOTIF_VALUES;
        n->rec.count = 1;
        n->rec.ifh = ifh;
        n->attr.id = IMC_ATTR_BANDWIDTH;
        n->attr.len = sizeof(uint32_t);
        n->kbps = kbps;
        if (event_send_async(evm, IMC_ATTR_PULSE, n) != 0) {
            std::free(n);
            *err = "cannot pulse the program's event manager";
            return false;
        }
    }
    return true;
}

const std::vector<const char *> &im_ancp_fields()
{
    static const std::vector<const char *> fields = {"qos_bw", "l2_overhead", "bng_flags",
                                                     "igmp_bw_usage", "min_shape_bw"};
    return fields;
}

bool im_ancp_keep(uint32_t ifh, uint32_t caps, const plat::json &fields, std::string *err)
{
    plat::json kept_fields = plat::json::object(), configured = plat::json::object();
    std::shared_ptr<const plat::json> config = plat::doc_ref("config");
    const plat::json *att = configured_attachment(*config, ifh, caps);
    for (const char *f : im_ancp_fields()) {
        if (fields.contains(f))
            kept_fields[f] = fields[f];
        configured[f] = configured_field(att, f);
    }
    auto &s = attr_st();
    std::lock_guard lk(s.mu);
    return keep_reported("ancp", ancp_key(ifh, caps),
                         {{"fields", kept_fields}, {"configured", configured}}, err);
}

plat::json im_ancp_applied(const plat::json &attachment)
{
    if (!attachment.is_object() || !attachment.contains("ifh") || !attachment.contains("hdr") ||
        !attachment["hdr"].is_object())
        return attachment;
    uint32_t ifh = uint32_t(plat::json_u64(attachment["ifh"]));
    uint32_t caps = uint32_t(plat::json_u64(attachment.value("caps", plat::json(0))));
    std::shared_ptr<const plat::json> kept = plat::doc_ref(REPORTED_DOC);
    auto list = kept->find("ancp");
    if (list == kept->end() || !list->is_object())
        return attachment;
    auto it = list->find(ancp_key(ifh, caps));
    if (it == list->end() || !it->is_object() || !(*it)["fields"].is_object())
        return attachment;
    const plat::json &configured = (*it)["configured"];
    for (const char *f : im_ancp_fields())
        if (configured.value(f, plat::json()) != configured_field(&attachment, f))
            return attachment;
    plat::json out = attachment;
    for (auto &[f, v] : (*it)["fields"].items())
        out["hdr"][f] = v;
    return out;
}

void im_attr_reset()
{
    auto &s = attr_st();
    std::lock_guard lk(s.mu);
    s.regs.clear();
    // Without making the runtime directory when there is none.
    std::string path = plat::runtime_dir_name() + "/" + REPORTED_DOC + ".json";
    if (unlink(path.c_str()) == 0)
        plat::doc_reload(REPORTED_DOC);
}

} // namespace plat
