// The agent's checkpoint tables decoded record by record from their stored layout, each record
// named by its owner and its ids named by theirs, so that a table of the agent under test and
// one of a fresh start compare field by field: a restart programs what these hold.
#include <cstring>
#include <functional>
#include <sstream>

#include "tests/differential/readings.h"

namespace diff
{

namespace
{

using e2e::hex;

// Reads a stored record: host-order integers at fixed offsets. A record shorter than the field
// reads 0 there, as a short record is zero-padded when the agent reads it.
struct fields {
    // A reference, not a copy: the stored bytes have to outlive the reader. tables_view meets this
    // by building each one over a string that `in` holds for the whole call.
    const std::string &b;
    // Takes `n` up to 8. The bytes land in the low end of `v`, which gives the stored number on a
    // little-endian host; the two bytes 34 12 read as 0x1234.
    uint64_t u(size_t at, size_t n) const
    {
        // The zero start matters for fields narrower than 8 bytes, as the copy leaves the upper
        // bytes of `v` untouched.
        uint64_t v = 0;
        // All or nothing: a 4-byte field at offset 8 of a 10-byte record reads 0, not the two
        // bytes that are there.
        if (at + n <= b.size())
            std::memcpy(&v, b.data() + at, n);
        return v;
    }
    // The narrowing to 32 bits restores the sign before widening: stored 0xFFFFFFFC gives -4,
    // where u() alone would give 4294967292.
    int64_t i32(size_t at) const { return int32_t(uint32_t(u(at, 4))); }
    // Text of a fixed-width field, cut at the first NUL so that leftover bytes behind the
    // terminator don't count as a difference. With no NUL in the field, find gives npos and the
    // whole width is kept.
    std::string str(size_t at, size_t n) const
    {
        // substr throws when its start lies past the end, so a record too short to reach the field
        // is answered here.
        if (at >= b.size())
            return "";
        std::string s = b.substr(at, std::min(n, b.size() - at));
        return s.substr(0, s.find('\0'));
    }
    // Lower-case hex in stored order, two digits a byte. Unlike u(), a short record gives a
    // shorter text rather than zeros, so its missing tail shows in the comparison.
    std::string bytes(size_t at, size_t n) const
    {
        std::string out;
        for (size_t i = at; i < at + n && i < b.size(); i++) {
            static const char *d = "0123456789abcdef";
            // The cast to uint8_t comes first because a plain char may be signed: 0xA5 would shift
            // to a negative index instead of picking 'a'.
            out.push_back(d[uint8_t(b[i]) >> 4]);
            out.push_back(d[uint8_t(b[i]) & 15]);
        }
        return out;
    }
};

// Names the record by its interface handle alone, with zeros for the rest of the class's identity.
// Tables 10 and 11 use it where the record itself carries nothing more to name the owner by.
std::string owner_of(const id_names &n, uint64_t qos_ifh)
{
    return class_owner(n, qos_ifh, 0, 0, 0);
}

// Table 8 (and the class a table-10 backup names): the record the class belongs to.
std::string class_owner_of(const id_names &n, const fields &f)
{
    return class_owner(n, f.u(0, 8), f.u(8, 4), f.u(34, 1), f.u(35, 1));
}

// A class's queue ids (the NP and the queue), named by the node or default queue holding them.
json queue_of(const id_names &n, uint64_t np, uint64_t qid)
{
    // Both must be 0 to mean no queue; queue 0 on another NP, or another queue on NP 0, is still
    // looked up.
    if (np == 0 && qid == 0)
        return "<none>";
    auto it = n.queue.find({np, qid});
    // A dangling id becomes a plain string while a held one becomes an array, so the two can't
    // compare equal.
    if (it == n.queue.end())
        return "an id nothing holds";
    json names = json::array();
    for (const std::string &s : it->second)
        names.push_back(s);
    return names;
}

// For ids whose number may differ between two runs that agree otherwise: 17 and 42 both read
// "<set>", while 0 against 42 still shows as a difference.
json set_or_not(uint64_t v)
{
    return v ? "<set>" : "<none>";
}

// Table 7: one interface record. Named by the record the store holds under its id; a record the
// store does not hold (the audit reports it) by its interfaces.
json if_qos_rec(const fields &f)
{
    // Offsets are the stored layout's and have to move with it. `port` is split: its low 16 bits
    // sit at 76 and the next 8 at 303, so 5 with a high byte of 1 reads 65541. Bytes 0 to 7 and
    // 100 to 203 are not listed, so a difference there goes unreported.
    json r = {{"ifh", hex(f.u(8, 4))},
              {"ul_ifh", hex(f.u(12, 4))},
              {"base_ifh", hex(f.u(16, 4))},
              {"pwhe_ifh", hex(f.u(20, 4))},
              {"intf_type", f.u(24, 2)},
              {"mapped_ift", f.u(28, 4)},
              {"lag_id", f.u(32, 2)},
              {"parent_ifh", hex(f.u(36, 4))},
              {"is_sat", f.u(40, 4)},
              {"base_ifh_given", f.u(44, 4)},
              {"is_pwhe_member", f.u(48, 4)},
              {"sat_vport", f.u(52, 2)},
              {"pwhe_vport", f.u(54, 2)},
              {"icl_ifh", hex(f.u(56, 4))},
              {"bndl", f.u(60, 4)},
              {"all_np_virtual", f.u(64, 4)},
              {"instance_id", set_or_not(f.u(68, 4))},
              {"chip", f.u(72, 4)},
              {"port", f.u(76, 2) | (f.u(303, 1) << 16)},
              {"policy_chksum", f.bytes(78, 16)},
              {"num_classes", f.u(94, 2)},
              {"policy_depth", f.u(96, 2)},
              {"pgm", hex(f.u(98, 1))},
              {"instance_type", f.u(99, 1)},
              {"intf_kbps_configured", f.u(204, 4)},
              {"intf_kbps_programed", f.u(208, 4)},
              {"ancp_bw_configured", f.u(212, 4)},
              {"ancp_bw_programed", f.u(216, 4)},
              {"bundle_bw_programed", f.u(220, 4)},
              {"port_shaper_rate", f.u(224, 4)},
              {"show_err_flag", hex(f.u(228, 4))},
              {"show_err_rc", hex(f.u(232, 4))},
              {"policy_name", f.str(236, 65)},
              {"ul_id", f.u(301, 1)},
              {"base_ul_id", f.u(302, 1)},
              {"port_shaper", f.u(304, 4)},
              {"has_l1_shaper", f.u(308, 4)},
              {"parent_ifhandle", hex(f.u(312, 4))},
              {"parent_intf_type", f.u(316, 2)},
              {"depth0_shaper_value", f.u(320, 4)},
              {"bng_l2_overhead", f.i32(324)},
              {"bng_flags", f.u(328, 2)},
              {"igmp_bw_usage", f.u(332, 4)},
              {"min_shape_bw", f.u(336, 4)},
              {"valid_subscriber_parent", f.u(340, 1)},
              {"interface_vlan_tag", f.u(342, 2)},
              {"qos_present_grp", f.u(344, 4)},
              {"sfrag_info", f.u(348, 1)},
              {"is_pwhe_agg_shaper_member", f.u(352, 4)},
              {"stats_by_pm", f.u(356, 4)},
              {"seq_id", f.u(360, 4)},
              {"policy_type", f.u(364, 4)},
              {"second_policy_pending", f.u(368, 4)},
              {"np_down", f.u(372, 4)}};
    return r;
}

// Table 8: one class node, by its record and walk index.
json class_rec(const fields &f, const id_names &n)
{
    // Ids are replaced by their owners or by whether they are set, the rest is compared as stored.
    // The walk index at 30 goes into the record's key instead, and the WRED offset at 108 is added
    // by tables_view, which first has to find the record's chip.
    return {{"instance_id", set_or_not(f.u(8, 4))},
            {"police_stats_id", owners_of(n.police, f.u(12, 4))},
            {"queue", queue_of(n, f.u(16, 4), f.u(20, 4))},
            {"stats_id", owners_of(n.stats, f.u(24, 4))},
            {"node_flags", hex(f.u(28, 2))},
            {"depth", f.u(32, 1)},
            {"wred_byte", hex(f.u(33, 1))},
            {"ul_id", f.u(34, 1)},
            {"base_ul_id", f.u(35, 1)},
            {"police_profile_id", set_or_not(f.u(36, 1))},
            {"match_chksum", f.bytes(37, 16)},
            {"class_id", f.u(112, 4)},
            {"parent_walk_idx", f.u(116, 2)},
            {"sfrag_info", f.u(118, 1)},
            {"class_flags2", f.u(119, 1)},
            {"flow_limit", f.u(120, 2)},
            {"flow_counter_id", set_or_not(f.u(124, 4))},
            {"flow_idle_timeout", f.u(128, 4)},
            {"flow_kind", f.u(132, 4)}};
}

// Table 10: a class's backup of its counters at its last clear.
json backup_rec(const fields &f)
{
    // Offsets 24 to 208 in steps of 8 make 24 counters. A short record still yields 24 entries,
    // the missing ones 0.
    json counts = json::array();
    for (size_t at = 24; at < 216; at += 8)
        counts.push_back(f.u(at, 8));
    return {{"bkup_flags", hex(f.u(16, 1))}, {"wred_curve_count", f.u(17, 1)}, {"counts", counts}};
}

// Adds `value` under `key` in `table`, a second record of the same key under "key #2".
void put(json &table, const std::string &key, json value)
{
    // The search goes on until a name is free, so three records named "object" become "object",
    // "object #2" and "object #3". Duplicates are thus paired between two views by the order they
    // were visited in, not by content.
    std::string k = key;
    for (int i = 2; table.contains(k); i++)
        k = key + " #" + std::to_string(i);
    table[k] = std::move(value);
}

} // namespace

// Builds one object per table, "tbl-7" and so on, from record key to decoded fields. `n` has to
// describe the same store as `in`, since record ids and allocated ids found in one are looked up
// in the other.
json tables_view(const e2e::audit_input &in, const id_names &n)
{
    json out = json::object();
    for (const auto &[tbl, recs] : in.chkpt) {
        json t = json::object();
        // Table 8's keys, for the backups of table 10 that name their class's record id.
        std::map<uint64_t, std::string> class_key;
        // The count check is needed because at() throws when there is no table 8; the backups then
        // fall back to their owner's name.
        if (tbl == 10 && in.chkpt.count(8))
            for (const auto &[recid, bytes] : in.chkpt.at(8)) {
                fields f{bytes};
                // The same text as the key table 8's own records get below, so that a backup and
                // its class read alike.
                class_key[recid] =
                    class_owner_of(n, f) + " class walk " + std::to_string(f.u(30, 2));
            }
        for (const auto &[recid, bytes] : recs) {
            fields f{bytes};
            switch (tbl) {
            case 1:
                put(t,
                    f.str(0, 33) + "/" + std::to_string(f.u(33, 1)) + "/" +
                        std::to_string(f.u(34, 1)),
                    {{"spi_intf_type", f.u(35, 1)}, {"instance_id", set_or_not(f.u(36, 4))}});
                break;
            case 3:
                put(t, "modes", {{"ingress", f.u(0, 4)}, {"egress", f.u(4, 4)}});
                break;
            case 4:
            case 13:
                // A bare number rather than an object, so judge_tables prints the two values whole
                // instead of going field by field.
                put(t, "mode", f.u(0, 4));
                break;
            case 6:
                // A compiled policy's key-manager label; the label id is the line card's.
                put(t, f.str(8, 65) + "/" + (f.u(73, 1) ? "egress" : "ingress"),
                    {{"magic", hex(f.u(0, 4))},
                     {"label_id", set_or_not(f.u(4, 4))},
                     {"num_classes", f.u(74, 2)},
                     {"num_leaf_classes", f.u(76, 2)},
                     {"format", f.u(78, 1)},
                     {"is_key_opt", f.u(79, 1)},
                     {"is_l2_data_in_key", f.u(80, 1)},
                     {"is_l2_data_in_key_only_vlan", f.u(81, 1)}});
                break;
            case 7: {
                // Looked up by the store's record id, not by anything in the bytes; the interfaces
                // in the fallback name come from the record itself.
                auto owner = n.record_of_recid.find(recid);
                put(t,
                    owner != n.record_of_recid.end()
                        ? owner->second
                        : "no record (ifh " + hex(f.u(8, 4)) + " ul_ifh " + hex(f.u(12, 4)) + ")",
                    if_qos_rec(f));
                break;
            }
            case 8: {
                json c = class_rec(f, n);
                const std::string owner = class_owner_of(n, f);
                // The WRED offset is allocated per NP: named by the classes holding it.
                const uint64_t offset = f.u(108, 4);
                // A sorted set, so the holders are listed in the same order whatever order the
                // classes were allocated in.
                std::set<std::string> holders;
                auto chip = n.chip_of_record.find(owner);
                // With no chip known, the lookup uses the all-ones value, so the class isn't taken
                // for one on chip 0.
                auto w = n.wred.find(
                    {chip == n.chip_of_record.end() ? ~uint64_t(0) : chip->second, offset});
                if (w != n.wred.end())
                    holders = w->second;
                // Offset 0 means none, even if something is listed under it. A nonzero offset
                // without holders gets its own text, so it can't pass for either of the other
                // cases.
                json wred = offset == 0       ? json("<none>")
                            : holders.empty() ? json("an offset no class holds")
                                              : json(holders);
                c["wred_offset_idx"] = wred;
                put(t, owner + " class walk " + std::to_string(f.u(30, 2)), c);
                break;
            }
            case 9: {
                // A hash-result object: its keys (made of the card's indexes), not its own id.
                const uint64_t count = f.u(18, 2);
                // The stored count can be as high as 65535, hence the cap of 1024. Keys past the
                // record's end come out as "": a count of 3 in a 40-byte record gives two keys and
                // one empty string. `head` spans bytes 16 to 23 and so includes the count itself.
                json keys = json::array();
                for (uint64_t i = 0; i < count && i < 1024; i++)
                    keys.push_back(f.bytes(24 + 8 * i, 8));
                put(t, "object", {{"head", f.bytes(16, 8)}, {"keys", keys}});
                break;
            }
            case 10: {
                // The backup holds its class's record id at offset 8, which is turned into the
                // class's name here. If that class record is gone, the key says so and names just
                // the interface's record.
                auto c = class_key.find(f.u(8, 8));
                put(t,
                    c != class_key.end() ? c->second
                                         : owner_of(n, f.u(0, 8)) + " class of no class record",
                    backup_rec(f));
                break;
            }
            case 11:
                put(t,
                    owner_of(n, f.u(0, 8)) + " walk " + std::to_string(f.u(8, 2)) + " " +
                        f.str(10, 65),
                    {{"counts",
                      {f.u(128, 8), f.u(136, 8), f.u(144, 8), f.u(152, 8), f.u(160, 8),
                       f.u(168, 8)}}});
                break;
            case 12:
                put(t,
                    hex(f.u(8, 4)) + "/" + hex(f.u(12, 4)) + "/ul " + std::to_string(f.u(16, 2)) +
                        "/" + std::to_string(f.u(20, 4)),
                    {{"is_dummy", f.u(24, 4)},
                     {"port", f.u(28, 4)},
                     {"shape_rate", f.u(32, 4)},
                     {"xs_ratio_valid", f.u(36, 4)}});
                break;
            case 14: {
                // 128 slots of 12 bytes follow a 32-byte head: slot 2 starts at 56 and the last
                // ends at 1568. Slots whose last word is 0 are dropped, so a position in this
                // array is not the slot's number.
                json slots = json::array();
                for (size_t i = 0; i < 128; i++) {
                    const size_t at = 32 + 12 * i;
                    if (f.u(at + 8, 4))
                        slots.push_back({hex(f.u(at, 4)), owners_of(n.stats, f.u(at + 4, 4))});
                }
                put(t,
                    hex(f.u(0, 4)) + "/" + std::to_string(f.u(8, 4)) + "/class " +
                        std::to_string(f.u(12, 4)),
                    {{"np_id", f.u(4, 2)},
                     {"parent_ifh", hex(f.u(16, 4))},
                     {"ref_count", f.u(20, 4)},
                     // The traffic manager's handle of the shared policer, allocated in the
                     // order the attachments came: its owner is the record this is keyed by.
                     {"token_bucket set", f.u(24, 4) != 0},
                     {"bucket_idx", f.u(28, 4)},
                     {"slots", slots}});
                break;
            }
            default: // tables 2 and 5 are kept but never read back: their bytes
                put(t, "record", f.bytes(0, bytes.size()));
                break;
            }
        }
        // An empty table is left out, which makes it equal to an absent one; judge_tables and
        // backups_of both cope with the missing name.
        if (!t.empty())
            out["tbl-" + std::to_string(tbl)] = t;
    }
    return out;
}

// `held_all` is the agent's view and `want_all` a fresh start's, both from tables_view. `skip` is
// asked with the record's key, and `tables_left_out` holds names such as "tbl-10". Findings are
// appended to `out`, which is not cleared.
void judge_tables(const json &held_all, const json &want_all,
                  const std::function<bool(const std::string &)> &skip,
                  const std::set<std::string> &tables_left_out, std::vector<std::string> &out)
{
    const json &held = held_all, &want = want_all;
    // Collected apart from `out` so that the total is known before the list is cut.
    std::vector<std::string> found;
    auto compare = [&](const std::string &tbl, const json &h, const json &w) {
        // First pass, over the fresh start's records: reports those the agent lacks and those that
        // differ.
        for (auto it = w.begin(); it != w.end(); ++it) {
            if (skip(it.key()))
                continue;
            auto x = h.find(it.key());
            if (x == h.end()) {
                found.push_back("checkpoint " + tbl + " of a fresh start holds " + it.key() +
                                ", the agent's does not: " + it.value().dump().substr(0, 200));
                continue;
            }
            if (*x == it.value())
                continue;
            // Gathers the differing fields by walking the fresh start's record. It stays empty
            // when the values aren't objects, or when the agent's record differs just by an extra
            // field; the message then shows both records, cut to 200 characters.
            std::string d;
            if (x->is_object() && it.value().is_object())
                for (auto f = it.value().begin(); f != it.value().end(); ++f)
                    if (!x->contains(f.key()) || (*x)[f.key()] != f.value())
                        d += (d.empty() ? "" : ", ") + f.key() + " " +
                             (x->contains(f.key()) ? (*x)[f.key()].dump() : "missing") +
                             " where a fresh start's holds " + f.value().dump();
            found.push_back("checkpoint " + tbl + " record " + it.key() + ": " +
                            (d.empty()
                                 ? x->dump().substr(0, 200) + " where a fresh start's holds " +
                                       it.value().dump().substr(0, 200)
                                 : d));
        }
        // Second pass, for records the agent alone holds. Shared keys were compared above, so
        // nothing is reported twice.
        for (auto it = h.begin(); it != h.end(); ++it)
            if (!skip(it.key()) && !w.contains(it.key()))
                found.push_back("checkpoint " + tbl + " holds " + it.key() +
                                ", a fresh start's none: " + it.value().dump().substr(0, 200));
    };
    // The union of both sides, so a table present on one side is compared with an empty object.
    // The set sorts as text, "tbl-10" before "tbl-7", and that order decides which findings make
    // the short list.
    std::set<std::string> names;
    for (auto it = held.begin(); it != held.end(); ++it)
        names.insert(it.key());
    for (auto it = want.begin(); it != want.end(); ++it)
        names.insert(it.key());
    for (const std::string &tbl : names)
        if (!tables_left_out.count(tbl))
            compare(tbl, held.value(tbl, json::object()), want.value(tbl, json::object()));
    constexpr size_t SHOWN = 6; // the rest mostly repeat the first's cause
    for (size_t i = 0; i < found.size() && i < SHOWN; i++)
        out.push_back(found[i]);
    // With 9 findings, six are written out and this line says "and 3 more".
    if (found.size() > SHOWN)
        out.push_back("and " + std::to_string(found.size() - SHOWN) +
                      " more checkpoint records differ");
}

// Picks one interface and direction out of a tables_view result. `ifh` has to be spelled as it is
// in the keys, since it is compared as text, and `dir` has to be a single digit.
json backups_of(const json &tables, const std::string &ifh, uint64_t dir)
{
    json out = json::object();
    // tables_view omits an empty table, and operator[] on a const json must not be given a key it
    // lacks.
    if (!tables.contains("tbl-10"))
        return out;
    for (auto it = tables["tbl-10"].begin(); it != tables["tbl-10"].end(); ++it) {
        // "ifh/ul_ifh/base_ifh/dir..." then the class.
        std::vector<std::string> p;
        std::stringstream s(it.key());
        for (std::string part; std::getline(s, part, '/');)
            p.push_back(part);
        // The fourth part runs on into the class's name, so just its first character is compared
        // with the direction. Keys with fewer than four parts are passed over before p[3] is
        // touched.
        if (p.size() >= 4 && p[0] == ifh && p[3].substr(0, 1) == std::to_string(dir))
            out[it.key()] = it.value();
    }
    return out;
}

} // namespace diff
