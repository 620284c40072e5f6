// Stand-in resource-manager WRED offset table, kept in the runtime directory's "prm_wred"
// document: {"nps": {"<np>": {"<idx>": "<hex colour map>" or "" while only reserved}}}.
#include "platform/prm/prm_wred.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "common/errors.h"
#include "platform/runtime/file_io.h"
#include "platform/runtime/file_util.h"
#include "platform/uidb/srv_notify.h"

namespace
{

// Held from reading the document to saving it, so that two edits in this process cannot overwrite
// each other. prm_wred_dump_json takes it too, so it must not be called with the lock held.
std::mutex wred_mu;

constexpr const char *WRED_DOC = "prm_wred";

// Run before the table is locked or read; an injected fault and a server that is down give the
// same answer.
uint32_t wred_call_check(const char *call)
{
    if (plat::fault_hit(call))
        return QOS_EA_ERR_PRM_DOWN_1;
    if (!plat::srv_is_up("prm"))
        return QOS_EA_ERR_PRM_DOWN_1;
    return 0;
}

// Decodes a stored map; a damaged one reads as all zero rather than failing the dump.
void map_of(const std::string &hex, uint8_t *out)
{
    std::memset(out, 0, PRM_WRED_OFFSET_DATA_BYTES);
    // The empty string of a reserved index also ends here, with all bytes zero.
    if (hex.size() != PRM_WRED_OFFSET_DATA_BYTES * 2)
        return;
    for (size_t i = 0; i < PRM_WRED_OFFSET_DATA_BYTES; i++) {
        unsigned v = 0;
        // A pair that does not parse stops the decoding: bytes before it keep their values and the
        // rest stay zero.
        if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1)
            return;
        out[i] = uint8_t(v);
    }
}

uint32_t entry_idx(const wred_offset_entry &e)
{
    uint32_t idx;
    // The index is the first four key bytes in host order, copied because the key need not be
    // aligned for a uint32_t.
    std::memcpy(&idx, e.key, sizeof(idx));
    return idx;
}

// Checks every entry before any is applied, so that a bad batch changes nothing.
uint32_t check_entries(const plat::json &nps, const wred_offset_entry *entries, uint32_t count,
                       uint32_t flags)
{
    for (uint32_t i = 0; i < count; i++) {
        const wred_offset_entry &e = entries[i];
        // Each entry must carry the flag of the operation being run, so an add entry in a delete
        // batch refuses the whole batch.
        if (e.flags != flags || e.key_len != PRM_WRED_OFFSET_KEY_BYTES)
            return PRM_SRH_ERR_BAD_REQ;
        // Only an add carries a map, so a delete's data length is not looked at.
        if (flags == PRM_WRED_OFFSET_FLAG_ADD && e.data_len != PRM_WRED_OFFSET_DATA_BYTES)
            return PRM_SRH_ERR_BAD_REQ;
        std::string np = std::to_string(e.np);
        std::string idx = std::to_string(entry_idx(e));
        // The index must already be in the table, which means reserved first: an add fills a slot
        // and does not create one. The contains() tests also have to come before the lookup, since
        // operator[] on a const object requires the key to exist.
        if (!nps.contains(np) || !nps[np].contains(idx))
            return PRM_SRH_ERR_NOT_FOUND;
    }
    return 0;
}

// Appends " <n>"; formatted into a buffer, as string concatenation here draws a false
// -Wrestrict warning from GCC 12.
// Checks `entries` for the operation `flag` and, when all pass, applies `edit` to each entry's
// network processor under its index and saves the table; nothing is saved on a refusal.
template <typename Edit>
uint32_t edit_offsets(rvp_prm_srh_t *hdl, const wred_offset_entry *entries, uint32_t count,
                      const char *call, uint32_t flag, Edit edit)
{
    // `entries` must be given even when `count` is 0.
    if (!hdl || !entries)
        return QOS_RC_MISSING_ARG;
    if (uint32_t rc = wred_call_check(call))
        return rc;
    std::lock_guard<std::mutex> lock(wred_mu);
    // A copy: the edits below reach the stored document only through the save, so a refusal in
    // between needs no undoing.
    plat::json table = plat::doc(WRED_DOC);
    plat::json nps = table.value("nps", plat::json::object());
    if (uint32_t rc = check_entries(nps, entries, count, flag))
        return rc;
    // Entries apply in order. If a batch names an index twice, the last add wins, and the second
    // delete finds nothing left to erase.
    for (uint32_t i = 0; i < count; i++)
        edit(nps[std::to_string(entries[i].np)], std::to_string(entry_idx(entries[i])), entries[i]);
    // Only "nps" is replaced; other fields of the document are saved as they were read.
    table["nps"] = nps;
    if (!plat::doc_save_checked(WRED_DOC, table, nullptr))
        return PRM_SRH_ERR_STORE;
    return 0;
}

void append_number(std::string &text, int n)
{
    // Room for the longest int: a space, the sign and ten digits are 12 characters, plus the
    // terminator.
    char buf[16];
    int len = std::snprintf(buf, sizeof(buf), " %d", n);
    text.append(buf, size_t(len));
}

plat::json ctl_prm_wred(const plat::json &)
{
    return {{"ok", true}, {"table", prm_wred_dump_json()}, {"text", prm_wred_dump_text()}};
}

// Present in every program that uses the offset table.
const bool prm_wred_cmd_registered = (plat::ctl_register("prm_wred", ctl_prm_wred), true);

} // namespace

uint32_t rvp_prm_srh_wred_offset_reserve(rvp_prm_srh_t *hdl, wred_offset_reserve_req *req)
{
    if (!hdl || !req)
        return QOS_RC_MISSING_ARG;
    if (uint32_t rc = wred_call_check("rvp_prm_srh_wred_offset_reserve"))
        return rc;
    // One call reserves exactly one index.
    if (req->count != 1)
        return PRM_SRH_ERR_BAD_REQ;
    std::lock_guard<std::mutex> lock(wred_mu);
    plat::json table = plat::doc(WRED_DOC);
    // operator[] creates the missing levels, so the first reservation on a processor needs no
    // setup; the check below replaces a value that is not an object.
    plat::json &np = table["nps"][std::to_string(req->np)];
    if (!np.is_object())
        np = plat::json::object();
    // Hands out the lowest free index, starting at 1, so 0 is not given out. With 1, 2 and 4 taken
    // the answer is 3, and a deleted index becomes available again.
    for (uint32_t idx = 1; idx <= PRM_WRED_OFFSET_MAX_IDX; idx++) {
        std::string key = std::to_string(idx);
        if (np.contains(key))
            continue;
        // The empty string marks the index as taken but not programmed; a later add replaces it
        // with the map.
        np[key] = "";
        if (!plat::doc_save_checked(WRED_DOC, table, nullptr))
            return PRM_SRH_ERR_STORE;
        // Set only after the save succeeded, so the caller does not get an index that was not
        // recorded.
        req->idx = idx;
        return 0;
    }
    return PRM_WRED_ERR_FULL;
}

uint32_t rvp_prm_srh_wred_offset_add(rvp_prm_srh_t *hdl, const wred_offset_entry *entries,
                                     uint32_t count)
{
    return edit_offsets(hdl, entries, count, "rvp_prm_srh_wred_offset_add",
                        PRM_WRED_OFFSET_FLAG_ADD,
                        [](plat::json &np, const std::string &idx, const wred_offset_entry &e) {
                            // Writing the hex text is what turns a reserved index into a
                            // programmed one; adding again overwrites the earlier map.
                            np[idx] = plat::hex_bytes(e.data, PRM_WRED_OFFSET_DATA_BYTES);
                        });
}

uint32_t rvp_prm_srh_wred_offset_del(rvp_prm_srh_t *hdl, const wred_offset_entry *entries,
                                     uint32_t count)
{
    return edit_offsets(
        hdl, entries, count, "rvp_prm_srh_wred_offset_del", PRM_WRED_OFFSET_FLAG_DEL,
        [](plat::json &np, const std::string &idx, const wred_offset_entry &) { np.erase(idx); });
}

uint32_t rvp_prm_srh_wred_offset_list(rvp_prm_srh_t *hdl, wred_offset_ref *out, uint32_t max,
                                      uint32_t *count)
{
    // A null `out` is accepted with `max` 0, which lets a caller ask for the number of entries
    // first.
    if (!hdl || !count || (!out && max))
        return QOS_RC_MISSING_ARG;
    if (uint32_t rc = wred_call_check("rvp_prm_srh_wred_offset_list"))
        return rc;
    uint32_t n = 0;
    // No lock here, as the dump takes it. The dump also fixes the order, by processor and then
    // index, and includes indexes that are only reserved.
    const plat::json table = prm_wred_dump_json();
    for (const plat::json &np : table["nps"])
        for (const plat::json &e : np["entries"]) {
            // Counting goes on past `max`: with 5 entries and `max` 2, two are written and
            // `*count` becomes 5, which tells the caller that the list was cut.
            if (n < max)
                out[n] = {uint32_t(plat::json_u64(np["np"], 0)),
                          uint32_t(plat::json_u64(e["idx"], 0))};
            n++;
        }
    *count = n;
    return 0;
}

plat::json prm_wred_dump_json()
{
    plat::json table;
    {
        std::lock_guard<std::mutex> lock(wred_mu);
        // Only the copy needs the lock; sorting and decoding work on it afterwards.
        table = plat::doc(WRED_DOC);
    }
    // Keys are decimal strings; sort them as numbers.
    std::map<uint64_t, std::map<uint64_t, std::string>> sorted;
    // In string order "10" would come before "2"; the numeric map keys put 2 first.
    const plat::json nps = table.value("nps", plat::json::object());
    for (auto &[np, idxs] : nps.items()) {
        if (!idxs.is_object())
            continue;
        auto &slot = sorted[plat::json_u64(plat::json(np))];
        // A value that is not a string is listed as reserved.
        for (auto &[idx, map] : idxs.items())
            slot[plat::json_u64(plat::json(idx))] = map.is_string() ? map.get<std::string>() : "";
    }
    plat::json out = {{"nps", plat::json::array()}};
    for (auto &[np, idxs] : sorted) {
        plat::json entries = plat::json::array();
        for (auto &[idx, hex] : idxs) {
            uint8_t map[PRM_WRED_OFFSET_DATA_BYTES];
            map_of(hex, map);
            // `programmed` depends only on the text being non-empty, so a damaged map still counts
            // as programmed while its colours read as zero. Map bytes 0 to 63 are the DSCP colours
            // and 64 to 71 the EXP colours.
            entries.push_back({{"idx", idx},
                               {"programmed", !hex.empty()},
                               {"dscp_colors", std::vector<int>(map, map + 64)},
                               {"exp_colors", std::vector<int>(map + 64, map + 72)}});
        }
        out["nps"].push_back({{"np", np}, {"entries", entries}});
    }
    return out;
}

std::string prm_wred_dump_text()
{
    plat::json table = prm_wred_dump_json();
    std::string text;
    if (table["nps"].empty())
        return "WRED offset table: empty\n";
    for (auto &np : table["nps"]) {
        // A processor whose indexes were all deleted keeps its object in the document, so it still
        // gets this heading with nothing under it.
        text += "NP " + std::to_string(np["np"].get<uint64_t>()) + "\n";
        for (auto &e : np["entries"]) {
            text += "  index " + std::to_string(e["idx"].get<uint64_t>());
            // A reserved index has no map yet, so it gets one short line instead of rows of zeros
            // that would look like real colours.
            if (!e["programmed"].get<bool>()) {
                text += ": reserved\n";
                continue;
            }
            text += "\n    dscp colours:";
            for (auto &c : e["dscp_colors"])
                append_number(text, c.get<int>());
            text += "\n    exp colours: ";
            for (auto &c : e["exp_colors"])
                append_number(text, c.get<int>());
            text += "\n";
        }
    }
    return text;
}

void prm_wred_register_ctl()
{
    plat::ctl_register("prm_wred", ctl_prm_wred);
}
