// Stand-in resource-manager global configuration, kept in the runtime directory's
// "prm_global_cfg" record log:
//   "v/<np>/<item>"        -> the item's 68 bytes
//   "n/<np>/<item>"        -> the number of writes recorded (decimal)
//   "h/<np>/<item>/<seq>"  -> write number seq: time_ms (u64, little-endian) then the 68 bytes
// A write changes its value, its history record and the count in one batch.
#include "platform/prm/prm_global_cfg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "common/errors.h"
#include "platform/prm/prm_store.h"
#include "platform/runtime/file_util.h"

namespace
{

// Guards cfg_store and the log pointer taken from it. It is not recursive, so a function holding
// it must not call prm_global_cfg_value or prm_global_cfg_history.
std::mutex cfg_mu;
prm::table_store cfg_store("prm_global_cfg");

std::string item_path(uint32_t np, uint32_t item)
{
    std::string s = std::to_string(np);
    s.append("/").append(std::to_string(item));
    return s;
}

std::string value_key(uint32_t np, uint32_t item)
{
    return std::string("v/").append(item_path(np, item));
}

std::string count_key(uint32_t np, uint32_t item)
{
    return std::string("n/").append(item_path(np, item));
}

// `seq` counts from 0 and is not zero-padded, so as text "10" sorts before "2". Readers therefore
// step through the numbers up to the stored count instead of relying on key order.
std::string history_key(uint32_t np, uint32_t item, uint64_t seq)
{
    return std::string("h/").append(item_path(np, item)).append("/").append(std::to_string(seq));
}

prm_srh_global_cfg_item blank_item(uint32_t item)
{
    prm_srh_global_cfg_item v;
    std::memset(&v, 0, sizeof(v));
    v.item = item;
    return v;
}

// The item as stored, or blank when never written (or damaged).
prm_srh_global_cfg_item stored_item(const plat::record_log *log, uint32_t np, uint32_t item)
{
    prm_srh_global_cfg_item v = blank_item(item);
    // A null log is treated like a missing record. The size test keeps a short or long record from
    // being copied, so the answer is either the whole 68 bytes or the blank item.
    const std::string *bytes = log ? log->get(value_key(np, item)) : nullptr;
    if (bytes && bytes->size() == sizeof(v))
        std::memcpy(&v, bytes->data(), sizeof(v));
    return v;
}

uint64_t write_count(const plat::record_log *log, uint32_t np, uint32_t item)
{
    const std::string *n = log ? log->get(count_key(np, item)) : nullptr;
    // Doubles as the sequence number of the next write: a count of 3 means records 0 to 2 exist. A
    // missing count, or text that does not start with a number, gives 0.
    return n ? std::strtoull(n->c_str(), nullptr, 10) : 0;
}

// Checks the fields both requests share.
uint32_t check_request(uint32_t np, uint32_t key_len, uint32_t item, uint32_t data_len)
{
    // Fixing data_len at 68 is what lets the callers copy a whole item to or from the 512-byte
    // `data` without a further bounds check.
    if (key_len != PRM_GLOBAL_CFG_KEY_BYTES || item != PRM_GLOBAL_CFG_ITEM_SCAN ||
        data_len != PRM_GLOBAL_CFG_ITEM_BYTES)
        return PRM_SRH_ERR_BAD_REQ;
    return prm_srh_np_check(np);
}

plat::json item_json(const prm_srh_global_cfg_item &v)
{
    // The casts make copies of the 16-bit fields, since GCC refuses to bind a reference to a
    // packed field wider than a byte.
    return {{"hex", plat::hex_bytes(&v, sizeof(v))},
            {"flags", v.flags},
            {"uidb_index", uint32_t(v.uidb_index)},
            {"np_port", uint32_t(v.np_port)}};
}

// The fields an operator looks for, then the bytes.
void append_item_line(std::string &text, const prm_srh_global_cfg_item &v)
{
    // Flags of 0x5 (0x4 and 0x1) read "(scan, egress)"; flags of 0 read "(idle, ingress)".
    text.append("flags 0x").append(plat::hex_bytes(&v.flags, 1));
    text.append((v.flags & PRM_GLOBAL_CFG_FLAG_SCAN) ? " (scan" : " (idle");
    text.append((v.flags & PRM_GLOBAL_CFG_FLAG_DIR) ? ", egress)" : ", ingress)");
    text.append("  uidb index ").append(std::to_string(v.uidb_index));
    text.append("  np port ").append(std::to_string(v.np_port));
    text.append("  bytes ").append(plat::hex_bytes(&v, sizeof(v))).append("\n");
}

// Every (np, item) that has a value or a history.
std::set<std::pair<uint32_t, uint32_t>> items_of(const plat::record_log &log)
{
    // The set merges an item's "v/" and "n/" keys into one pair and sorts by processor, then item.
    // A preset item has just a "v/" key; "h/" keys are skipped because their write also put a
    // count.
    std::set<std::pair<uint32_t, uint32_t>> items;
    log.for_each([&items](std::string_view key, std::string_view) {
        if (key.size() < 2 || (key[0] != 'v' && key[0] != 'n') || key[1] != '/')
            return;
        unsigned np = 0, item = 0;
        // sscanf needs a terminated string, which a string_view does not promise. "v/3/12" becomes
        // "3/12" and gives np 3, item 12.
        std::string k(key.substr(2));
        if (std::sscanf(k.c_str(), "%u/%u", &np, &item) == 2)
            items.insert({np, item});
    });
    return items;
}

plat::json ctl_prm_global_cfg(const plat::json &req)
{
    auto json = req.find("json");
    if (json != req.end() && !json->is_boolean())
        return {{"ok", false}, {"error", "\"json\" must be true or false"}};
    if (json != req.end() && json->get<bool>())
        return {{"ok", true}, {"table", prm_global_cfg_dump_json()}};
    return {{"ok", true}, {"text", prm_global_cfg_dump_text()}};
}

// Present in every program that links the global-configuration calls.
const bool prm_global_cfg_cmd_registered =
    (plat::ctl_register("prm_global_cfg", ctl_prm_global_cfg), true);

} // namespace

uint32_t rvp_prm_srh_global_cfg_get(rvp_prm_srh_t *hdl, prm_srh_global_cfg_get_req *reqs,
                                    uint32_t count)
{
    if (!hdl || !reqs || count == 0)
        return QOS_RC_MISSING_ARG;
    if (uint32_t rc = prm_srh_call_check("rvp_prm_srh_global_cfg_get"))
        return rc;
    // A separate pass, so a bad request late in the array is refused before an earlier one's
    // `data` is touched.
    for (uint32_t i = 0; i < count; i++)
        if (uint32_t rc =
                check_request(reqs[i].np, reqs[i].key_len, reqs[i].item, reqs[i].data_len))
            return rc;
    std::lock_guard<std::mutex> lock(cfg_mu);
    plat::record_log *log = cfg_store.log();
    if (!log)
        return PRM_SRH_ERR_STORE;
    for (uint32_t i = 0; i < count; i++) {
        prm_srh_global_cfg_item v = stored_item(log, reqs[i].np, reqs[i].item);
        std::memcpy(reqs[i].data, &v, sizeof(v));
    }
    return 0;
}

uint32_t rvp_prm_srh_global_cfg_mod(rvp_prm_srh_t *hdl, const prm_srh_global_cfg_mod_req *reqs,
                                    uint32_t count)
{
    if (!hdl || !reqs || count == 0)
        return QOS_RC_MISSING_ARG;
    if (uint32_t rc = prm_srh_call_check("rvp_prm_srh_global_cfg_mod"))
        return rc;
    for (uint32_t i = 0; i < count; i++) {
        if (reqs[i].flags != 0)
            return PRM_SRH_ERR_BAD_REQ;
        if (uint32_t rc =
                check_request(reqs[i].np, reqs[i].key_len, reqs[i].item, reqs[i].data_len))
            return rc;
    }
    std::lock_guard<std::mutex> lock(cfg_mu);
    plat::record_log *log = cfg_store.log();
    if (!log)
        return PRM_SRH_ERR_STORE;
    // Read once, so all writes of one call carry the same time; their sequence numbers tell the
    // order.
    uint64_t now_ms = plat::now_ms();
    // Writes counted per item across the batch, so that two writes of one item in one call
    // keep their order.
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> counts;
    plat::record_batch batch;
    for (uint32_t i = 0; i < count; i++) {
        const prm_srh_global_cfg_mod_req &r = reqs[i];
        // try_emplace keeps the running count if the pair was already seen; the log does not show
        // this batch's writes yet. With 3 writes stored, two more of np 0 item 12 become h/0/12/3
        // and h/0/12/4, and the last count put is 5.
        auto slot = counts.try_emplace({r.np, r.item}, write_count(log, r.np, r.item)).first;
        std::string bytes(reinterpret_cast<const char *>(r.data), PRM_GLOBAL_CFG_ITEM_BYTES);
        // The time goes in as the host's raw 8 bytes, which prm_global_cfg_history copies back the
        // same way: 8 + 68 = 76 bytes a record.
        std::string record(reinterpret_cast<const char *>(&now_ms), sizeof(now_ms));
        record.append(bytes);
        batch.put(value_key(r.np, r.item), bytes);
        batch.put(history_key(r.np, r.item, slot->second), record);
        slot->second++;
        batch.put(count_key(r.np, r.item), std::to_string(slot->second));
    }
    return log->apply(batch) ? 0 : PRM_SRH_ERR_STORE;
}

prm_srh_global_cfg_item prm_global_cfg_value(uint32_t np, uint32_t item)
{
    std::lock_guard<std::mutex> lock(cfg_mu);
    return stored_item(cfg_store.log(), np, item);
}

std::vector<prm_global_cfg_write> prm_global_cfg_history(uint32_t np, uint32_t item)
{
    std::vector<prm_global_cfg_write> writes;
    std::lock_guard<std::mutex> lock(cfg_mu);
    plat::record_log *log = cfg_store.log();
    // A null log gives 0 here, so the loop below never dereferences it.
    uint64_t n = write_count(log, np, item);
    for (uint64_t seq = 0; seq < n; seq++) {
        const std::string *record = log->get(history_key(np, item, seq));
        // A missing or wrongly sized record still yields an entry, with time 0 and a blank item,
        // so that position i in the result stays write number i.
        prm_global_cfg_write w = {0, np, item, blank_item(item)};
        if (record && record->size() == sizeof(w.time_ms) + sizeof(w.bytes)) {
            std::memcpy(&w.time_ms, record->data(), sizeof(w.time_ms));
            std::memcpy(&w.bytes, record->data() + sizeof(w.time_ms), sizeof(w.bytes));
        }
        writes.push_back(w);
    }
    return writes;
}

bool prm_global_cfg_preset(uint32_t np, const prm_srh_global_cfg_item &value)
{
    std::lock_guard<std::mutex> lock(cfg_mu);
    plat::record_log *log = cfg_store.log();
    // The key comes from value.item, which is not checked here. Count and history stay untouched,
    // so the next recorded write continues the numbering.
    return log && log->put(value_key(np, value.item),
                           std::string_view(reinterpret_cast<const char *>(&value), sizeof(value)));
}

plat::json prm_global_cfg_dump_json()
{
    std::set<std::pair<uint32_t, uint32_t>> items;
    {
        // Locked for the key scan alone, because the value and history calls below take cfg_mu
        // themselves and would deadlock. The dump is thus no single snapshot: a write in between
        // may show in the history but not in the value.
        std::lock_guard<std::mutex> lock(cfg_mu);
        plat::record_log *log = cfg_store.log();
        if (log)
            items = items_of(*log);
    }
    plat::json out = {{"nps", plat::json::array()}};
    for (auto [np, item] : items) {
        // The pairs come sorted by processor, so comparing with the last group is enough to start
        // a new one.
        if (out["nps"].empty() || out["nps"].back()["np"] != np)
            out["nps"].push_back({{"np", np}, {"items", plat::json::array()}});
        plat::json entry = item_json(prm_global_cfg_value(np, item));
        entry["item"] = item;
        entry["history"] = plat::json::array();
        for (const prm_global_cfg_write &w : prm_global_cfg_history(np, item)) {
            plat::json h = item_json(w.bytes);
            h["time_ms"] = w.time_ms;
            entry["history"].push_back(h);
        }
        out["nps"].back()["items"].push_back(entry);
    }
    return out;
}

std::string prm_global_cfg_dump_text()
{
    // Serves as the list of processors and items; values and histories are read again below as
    // structs, and may be newer than this table.
    plat::json table = prm_global_cfg_dump_json();
    if (table["nps"].empty())
        return "Global configuration: nothing written\n";
    std::string text;
    for (const auto &np : table["nps"]) {
        uint32_t n = np["np"].get<uint32_t>();
        for (const auto &entry : np["items"]) {
            uint32_t item = entry["item"].get<uint32_t>();
            text.append("NP ").append(std::to_string(n)).append(" item ");
            text.append(std::to_string(item)).append(": ");
            append_item_line(text, prm_global_cfg_value(n, item));
            for (const prm_global_cfg_write &w : prm_global_cfg_history(n, item)) {
                text.append("  written at ").append(std::to_string(w.time_ms)).append(" ms: ");
                append_item_line(text, w.bytes);
            }
        }
    }
    return text;
}

void prm_global_cfg_reload()
{
    // Keeps the log from being dropped while another call is still using its pointer.
    std::lock_guard<std::mutex> lock(cfg_mu);
    cfg_store.reload();
}

void prm_global_cfg_register_ctl()
{
    // Repeats what the static initializer did. Calling it from outside also makes the linker take
    // this object from a static library, which the initializer alone cannot bring about.
    plat::ctl_register("prm_global_cfg", ctl_prm_global_cfg);
}
