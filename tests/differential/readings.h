// What the differential checker reads of an agent beyond the audit: the checkpoint tables decoded
// record by record, the ids a classification result carries named by the records that own them,
// and the answers the interface manager gets to the changes a step makes.
//
// Every view names a record by what owns it ("ifh/ul_ifh/base_ifh/dir", "/seqN" for a pair's
// records) and leaves out or names the ids and handles the line card and the checkpoint allocate,
// so that two agents holding the same give the same value. The checkpoint records are decoded
// here from their stored layout (offsets written out), not through the agent's own reading of
// them: a field the agent saves wrong must not be read back as wrong the same way.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/kill_restart.h"

namespace diff
{

using json = plat::json;

// The owner of each id the line card and the agent allocate, as names made of the record (or
// PWHE aggregate shaper) that holds it and the node or class it sits at.
struct id_names {
    std::map<std::pair<uint64_t, uint64_t>, std::set<std::string>> queue; // (np, qid)
    std::map<uint64_t, std::set<std::string>> stats;                      // statistics ids
    std::map<uint64_t, std::set<std::string>> police;                     // policer ids
    std::map<uint64_t, std::set<std::string>> node;                       // node index words
    std::map<std::pair<uint64_t, uint64_t>, std::set<std::string>> wred;  // (NP, offset index)
    std::map<uint64_t, std::string> record_of_recid;                      // table 7 record ids
    std::map<uint64_t, std::string> record_of_qos_ifh;
    std::map<std::string, uint64_t> chip_of_record;
    std::map<uint64_t, std::string> class_of_recid; // table 8 record ids
    // Shared instances' records by (instance id, ul_id, base_ul_id, direction).
    std::map<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>, std::string> instance_record;
};
id_names name_ids(const e2e::audit_input &in);
// The owners of `id` in `names`: "<none>" for 0, a sorted list, or "an id nothing holds".
json owners_of(const std::map<uint64_t, std::set<std::string>> &names, uint64_t id);

// The owner of a checkpoint class record: the record its qos_ifh names (instance id 0: any
// record named by its qos_ifh), or for a shared instance's class the instance's record (by the
// instance, its ul ids and the direction).
std::string class_owner(const id_names &n, uint64_t qos_ifh, uint64_t instance_id, uint64_t ul_id,
                        uint64_t base_ul_id);

// The line card's hash entries (classification results) by channel and key, each result's
// words: those that carry ids (queue ids, policers, statistics ids, the parent node at word 20,
// the WRED offset) named by their owners, the rest as the line card holds them.
json named_hash_view(const e2e::audit_input &in, const id_names &names);

// Every checkpoint table decoded, by table ("tbl-N") and by the record's owner: each named field
// with its value, ids named by their owners, handles left out. Two agents holding the same store
// and the same counters' backups give the same value.
json tables_view(const e2e::audit_input &in, const id_names &names);
// The differences between two tables_view() values, each a sentence; a record whose owner
// `skip` answers true for is not compared (the agent's records stand in for it), nor is a table
// in `tables_left_out`.
void judge_tables(const json &held, const json &want,
                  const std::function<bool(const std::string &)> &skip,
                  const std::set<std::string> &tables_left_out, std::vector<std::string> &out);
// The backups of counters (table 10) of the records of one interface and direction ("ifh/dir"
// as "0x...", 0 or 1): what a fresh card given the same traffic and clears must hold too.
json backups_of(const json &tables, const std::string &ifh, uint64_t dir);

// The answers the interface manager got in one step other than to caps adds (which the fresh
// start's own answers judge): removals, member adds and removes, ANCP rates and clears, each
// "what: status" in the order sent.
using step_answers = std::vector<std::pair<std::string, int64_t>>;
// The differences between the agent's answers and the fresh card's, each a sentence.
void judge_answers(const step_answers &agent, const step_answers &fresh,
                   std::vector<std::string> &out);

} // namespace diff
