// The kill -9 proof of restart: a harness that kills the agent at a seeded point of an
// operation that programs the line card, starts it again, lets the interface manager replay,
// and audits what the agent, its checkpoint tables and the line card's models hold.
//
// Phases: a caps-add batch, a caps-remove batch, a bundle member add or removal (each on an agent
// in sync),
// and the restart itself (its replay and reconciliation) after a caps-add batch killed at a
// first point of the same kind; and the changes of a card in sync with every attachment: a
// policy edited (a class removed from a child policy, and a rate-only edit of a parent policy
// attached to many interfaces), an access list a class map matches edited, and a port's new
// speed. After a change the restart sees the changed configuration (card.json for the speed):
// what the operator configured stays configured whether or not the agent lived to apply it.
//
// Kill points: the checkpoint service's "chkpt_kill_after_write" (the program exits right after
// the n-th whole checkpoint entry) and the models' "hw_kill_after_write" (the program kills
// itself with SIGKILL right after the n-th whole write to any hardware model). The n is drawn
// from the seed among the writes the operation makes, counted by a run of the same operation
// without a kill; an agent that outlives its kill point is killed with SIGKILL once the
// operation has answered.
//
// Keeps: per run, a fresh runtime directory (removed unless the run found something) and the
// agent processes it starts. Threads: the test thread. Every wait is bounded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "tests/support/e2e.h"

namespace e2e
{

// A number of a JSON answer (0 when it holds none), and a number as "0x..." (handles, keys).
uint64_t num(const plat::json &v);
std::string hex(uint64_t v);

// A record's name, "ifh/ul_ifh/base_ifh/dir": the two records of a classification-plus-queuing
// pair are told apart by their sequence ("/seq1"), and a shared instance's record, which carries
// the parent interface's handle, from that interface's own record ("/instance").
std::string record_key(const plat::json &record);

// ---- Waiting --------------------------------------------------------------------------------

// In sync after the interface manager's replay with nothing deferred and the replay's marks
// swept off (what mark-and-sweep re-applies is done): quiet enough to be audited. False when the
// program ended or `wait_ms` of pauses went by first (each of the two waits; the default is
// generous for a loaded machine).
bool wait_in_sync(process &p, int wait_ms = 60000);

// ---- Audit ----------------------------------------------------------------------------------

// What an audit reads: the agent's records ("if_qos_list"), each model's JSON, the checkpoint
// tables, the line card's description and the attachments the interface manager replays.
struct audit_input {
    plat::json records;                      // "if_qos_list" records
    plat::json hal_tm, km, hash, wred, uidb; // the models' JSON answers
    std::map<uint32_t, std::map<uint64_t, std::string>> chkpt;
    plat::json card;     // "card.json": which interface is whose sub-interface
    plat::json replayed; // the interface manager's attachments: {"ifh", "caps"} each
    plat::json policies; // "policy_map_show" items: each policy's current checksum
    // programmed_view() of an agent started afresh on the same card, configuration and
    // attachments; null: not compared.
    plat::json expected;
};

// Reads everything the audit needs from the running agent `p`.
audit_input audit_gather(process &p, const plat::json &card, const plat::json &replayed);

// One finding per inconsistency, as a sentence naming the item; empty when every
// traffic-manager tree, key-manager attachment, hash entry, WRED offset and micro-IDB word
// belongs to a record the agent holds and is programmed once, every record's programmed stages
// are on the line card, the checkpoint tables describe exactly the store, and the store holds
// exactly the attachments the interface manager replays.
// Also: every record is programmed with the version of its policy the configuration holds now,
// and, with `expected`, programmed as a fresh start programs it.
std::vector<std::string> audit(const audit_input &in);
// What the records hold of their policies, by record (record_key()): the policy's
// name and checksum, the bandwidth it is programmed against, the shapes and rates of its
// traffic-manager nodes and its key-manager results; without the ids the line card allocates.
plat::json programmed_view(const audit_input &in);

// What the agent holds as `in` reads it, without the ids the line card and the checkpoint
// allocate: {"programmed": programmed_view(), "attached": each policy's count of attached
// downloads, "findings": the audit's findings}. Two agents on the same card and configuration
// that hold the same give the same value.
plat::json held_view(const audit_input &in);

// Every record the agent `p` holds ("if_qos_list"), without the checkpoint's record ids (its own
// and its classes'), sorted: two agents that hold the same records give the same value.
plat::json records_without_ids(process &p);

// ---- Kill points ----------------------------------------------------------------------------

enum class kill_phase {
    caps_add,
    caps_remove,
    member_add,
    replay,
    policy_edit,
    policy_rate,
    acl_change,
    port_speed,
    member_remove
};
const char *kill_phase_name(kill_phase phase);
// The phases that attach or remove, and the change phases.
const std::vector<kill_phase> &attach_phases();
const std::vector<kill_phase> &change_phases();
// Both lists, attach phases first, then the bundle member removal.
std::vector<kill_phase> all_phases();

struct kill_point {
    uint64_t seed = 0;
    kill_phase phase = kill_phase::caps_add;
    std::string call; // "chkpt_kill_after_write" or "hw_kill_after_write"
    uint32_t nth = 1; // 0: no fault, the agent is killed once the operation answered
    // kill_phase::replay: the kill point of the caps-add batch before the restart (0: none).
    uint32_t first_nth = 0;
};
std::string describe(const kill_point &k);

// The line card and configuration every kill run uses: the demo card with extra VLAN
// sub-interfaces and a fourth bundle port, the demo's policies, and the attachments (`all`) of
// the large caps-add batch.
struct kill_scenario {
    plat::json card;
    plat::json config;  // without attachments
    plat::json all;     // every attachment
    plat::json removed; // the subset the caps-remove batch takes off
    std::string bundle, new_member;
    uint32_t new_member_ul_id = 3;
    // The member kill_phase::member_remove takes out of the bundle, and its slot.
    std::string leaving_member = "0x1180";
    uint32_t leaving_member_ul_id = 2;
    std::string speed_port = "0x1000"; // the port whose speed kill_phase::port_speed changes
    uint32_t new_speed_kbps = 40000000;
};
// `demo_card`, `demo_config`: the demo's "card.json" and "config.json".
kill_scenario default_kill_scenario(const plat::json &demo_card, const plat::json &demo_config);
// `s` with a subscriber line of a VLAN sub-interface without a policy in its batch.
kill_scenario with_subscriber(kill_scenario s);
// `s` with a subscriber line under a sub-interface of the bundle without a policy of its own in
// its batch: programmed on every member of the bundle, though its caps add lists none.
kill_scenario with_bundle_subscriber(kill_scenario s);
// Adds to `config` the classification policy "pair-mark" (sets traffic classes 1 and 2) and the
// queuing policy "pair-queue" (queues on them) of a classification-plus-queuing pair.
void add_pair_policies(plat::json &config);
// Adds to `config` the policies a first attach refuses: "marks-two-types", a policer whose
// conform and exceed actions mark two types (the verifier takes it, programming refuses it,
// 0x4fad3c00), and "four-levels" over "three-levels" over "sub-parent" (the verifier refuses four
// levels on a sub-interface).
void add_refused_policies(plat::json &config);
// `s` with that pair on its bundle, egress, in place of the bundle sub-interface's egress policy
// (a bundle carrying a pair takes none on its sub-interfaces); the caps-remove batch takes it too.
kill_scenario with_bundle_pair(kill_scenario s);

class kill_harness
{
  public:
    // `korvane_bin`: the agent program to start; `phases`: those a seed draws from.
    kill_harness(std::string korvane_bin, kill_scenario s,
                 std::vector<kill_phase> phases = attach_phases())
        : bin_(std::move(korvane_bin)), s_(std::move(s)), phases_(std::move(phases))
    {
    }

    // The kill point of `seed`: phase, call and n drawn from it (the phase among the harness's
    // phases, the n among the writes that phase makes, counted once per phase and call).
    kill_point draw(uint64_t seed);
    // Runs the phase, killed at `k`; restarts the agent, waits for the replay, audits (after a
    // change phase also against a fresh start on the changed configuration); then detaches
    // everything and compares every model with a fresh start. Returns the findings.
    std::vector<std::string> run(const kill_point &k);

  private:
    // What the interface manager and the configuration hold once a phase is over.
    struct phase_end {
        plat::json replayed, config, card;
    };
    // The writes `phase` makes at `call`; for kill_phase::replay, those of the restart after a
    // caps-add batch killed at `first_nth` of the same call.
    uint32_t count_writes(kill_phase phase, const std::string &call, uint32_t first_nth = 0);
    phase_end run_phase(const runtime_dir &dir, const kill_point &k, uint32_t *writes);
    const plat::json &fresh();
    const plat::json &expected(kill_phase phase, const phase_end &end);
    std::string bin_;
    kill_scenario s_;
    std::vector<kill_phase> phases_;
    std::map<kill_phase, plat::json> expected_; // programmed_view() of a fresh start, per phase
    std::map<std::string, uint32_t> counted_;
    std::vector<std::string> cut_; // the waits of the last run_phase that ended unmet
    plat::json fresh_;             // the models of a fresh start, taken once
};

} // namespace e2e
