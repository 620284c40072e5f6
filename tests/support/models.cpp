/*
 * Turns an agent's state into JSON that two moments of a test can be compared by. model_snapshot()
 * asks the running process for its models and drops what may differ between equal states, but
 * takes the checkpoint part from the files in the process's directory. There chkpt_records()
 * replays the logs into live records, with apply_patch() rebuilding a record from an earlier
 * image, and chkpt_tables() reduces them to sorted hex without ids.
 */
#include "tests/support/models.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace e2e
{

plat::json tm_node_shape(const plat::json &node)
{
    plat::json shape = plat::json::object();
    for (const char *f :
         {"kind", "depth", "level", "class_level", "node_type", "prio", "cir_kbps", "pir_kbps",
          "cbs_bytes", "pbs_bytes", "bw_kbps", "qlimit_bytes", "police", "police2"})
        if (node.contains(f))
            shape[f] = node[f];
    return shape;
}

plat::json model_snapshot(process &p, const snapshot_options &opts)
{
    plat::json snap;
    for (const char *cmd : {"hal_tm", "prm_hash", "prm_wred", "prm_global_cfg", "km", "uidb"}) {
        plat::json ans = p.request({{"cmd", cmd}, {"json", true}});
        ans.erase("calls");
        if (!opts.port_default_queues && ans.contains("model"))
            ans["model"].erase("default_queues");
        if (std::string(cmd) == "prm_wred") {
            // A processor whose last offset went back is still listed, with no entries: the
            // table holds the same offsets.
            ans.erase("text");
            plat::json nps = plat::json::array();
            for (const plat::json &np : ans["table"]["nps"])
                if (!np["entries"].empty())
                    nps.push_back(np);
            ans["table"]["nps"] = nps;
        }
        snap[cmd] = ans;
    }
    snap["chkpt"] = chkpt_tables(p.dir());
    plat::json items = p.request({{"cmd", "policy_map_show"}})["items"];
    snap["attached"] = plat::json::object();
    for (auto it = items.begin(); it != items.end(); ++it)
        snap["attached"][it.key()] = it.value()["attached"];
    // With no records asked for, "if_qos" is absent. The answers keep the order of opts.records,
    // so snapshots to be compared need the same list.
    for (const store_record &r : opts.records)
        snap["if_qos"].push_back(p.request(
            {{"cmd", "if_qos_get"}, {"ifh", r.ifh}, {"ul_ifh", r.ul_ifh}, {"dir", r.dir}}));
    return snap;
}

namespace
{

// A patch entry's data: the u64 offset in the log of the whole image it rewrites (as long as the
// record), then per range a u16 offset, a u16 length and the bytes.
void apply_patch(const std::string &log, const std::string &patch, std::string &rec)
{
    uint64_t image;
    memcpy(&image, patch.data(), 8);
    // Written as a subtraction because image + rec.size() could wrap. On failure the record keeps
    // its present bytes.
    if (image > log.size() || rec.size() > log.size() - image)
        return;
    // The base is the image in the log, not the record's present bytes, so an earlier patch's
    // changes do not carry over by themselves.
    rec = log.substr(image, rec.size());
    for (size_t i = 8; i + 4 <= patch.size();) {
        uint16_t at, n;
        memcpy(&at, &patch[i], 2);
        memcpy(&n, &patch[i + 2], 2);
        i += 4;
        // A range must fit both the patch and the record: in a 10-byte record, 2 bytes at 8 end at
        // 10 and are applied, at 9 they would end at 11 and stop the loop. Ranges already applied
        // stay.
        if (n > patch.size() - i || size_t(at) + n > rec.size())
            return;
        rec.replace(at, n, patch, i, n);
        i += n;
    }
}

} // namespace

chkpt_table_records chkpt_records(const std::string &runtime_dir)
{
    constexpr uint32_t entry_magic = 0x4b454e54;
    constexpr size_t file_header_bytes = 32, entry_header_bytes = 24;
    chkpt_table_records tables;
    std::filesystem::path comp = runtime_dir + "/chkpt/0c43"; // the agent's component
    if (!std::filesystem::exists(comp))
        return tables;
    for (const auto &f : std::filesystem::directory_iterator(comp)) {
        std::string name = f.path().filename().string();
        if (f.path().extension() != ".log" || name.rfind("tbl-", 0) != 0)
            continue;
        std::ifstream in(f.path(), std::ios::binary);
        std::ostringstream whole; // read in blocks, not a character at a time
        whole << in.rdbuf();
        const std::string log = std::move(whole).str();
        // stoul stops at the first non-digit: "tbl-7.log" gives 7. The table is entered even if no
        // record survives.
        std::map<uint64_t, std::string> &recs = tables[uint32_t(std::stoul(name.substr(4)))];
        // Entries follow each other without padding: one at 32 with len 10 puts the next at 32 +
        // 24 + 10 = 66. The condition also keeps the subtraction in the length check from
        // wrapping.
        for (size_t off = file_header_bytes; off + entry_header_bytes <= log.size();) {
            uint32_t magic, len;
            uint64_t recid;
            uint8_t op = uint8_t(log[off + 4]);
            memcpy(&magic, &log[off], 4);
            memcpy(&recid, &log[off + 8], 8);
            memcpy(&len, &log[off + 16], 4);
            // Without a valid magic and length the next entry cannot be found, so this file ends
            // here and the entries before it stand.
            if (magic != entry_magic || len > log.size() - off - entry_header_bytes)
                break;
            std::string data = log.substr(off + entry_header_bytes, len);
            // Op 1 creates an empty record but keeps the data of an existing one; 2 and 4 replace
            // the data whole, 3 removes the record, 5 patches one already present. Other ops are
            // stepped over by their length.
            if (op == 1)
                recs.try_emplace(recid);
            else if (op == 2 || op == 4)
                recs[recid] = data;
            else if (op == 3)
                recs.erase(recid);
            else if (op == 5 && len >= 8 && recs.count(recid))
                apply_patch(log, data, recs[recid]);
            off += entry_header_bytes + len;
        }
    }
    return tables;
}

plat::json chkpt_tables(const std::string &runtime_dir)
{
    plat::json tables = plat::json::object();
    for (const auto &[tbl, recs] : chkpt_records(runtime_dir)) {
        std::vector<std::string> live;
        for (const auto &[id, data] : recs) {
            std::string hex;
            for (unsigned char c : data) {
                const char *digits = "0123456789abcdef";
                hex.push_back(digits[c >> 4]);
                hex.push_back(digits[c & 15]);
            }
            live.push_back(hex);
        }
        std::sort(live.begin(), live.end());
        // A table whose records were all erased is left out, and so equals one that has no file.
        if (!live.empty())
            tables["tbl-" + std::to_string(tbl) + ".log"] = live;
    }
    return tables;
}

} // namespace e2e
