// The caps-add batch's per-record arrays, and what the batch (qos_ea_caps_batch.cpp) and the
// replay's rules (qos_ea_caps_replay.cpp) ask of each other. Internal to agent/attach: nothing
// outside these two files includes it.
//
// Keeps nothing itself: a batch lives on qos_ea_process_caps_add()'s stack, its arrays allocated
// and freed there. Thread-safety: the agent's event loop only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>

#include "agent/attach/qos_ea_caps_add.h"
#include "common/if_qos.h"
#include "platform/im/im_batch.h"
#include "platform/qos_client/qos_client.h"

namespace caps_batch
{

// The header flag of an attachment on a subscriber parent.
constexpr uint32_t HDR_SUBSCRIBER_PARENT = 0x20;
// A PWHE record names at most this many underlying members (one member slot each).
constexpr uint32_t MAX_MEMBERS = 64;

// How a replayed record goes whose interface the checkpoint held no record of.
enum : uint8_t {
    RESTORED = 0,    // a record was found (or none is looked for)
    AS_NEW = 1,      // added as a first attach
    PLACEHOLDER = 2, // a placeholder made by the first pass, for mark-and-sweep
};

// The per-record arrays of one batch, zero-filled; freed by release().
struct batch {
    uint32_t count = 0;
    bool replay = false;
    uint32_t *status = nullptr;
    uint32_t *ifh = nullptr;
    uint8_t **init = nullptr;
    uint64_t *size = nullptr;
    uint64_t *phd = nullptr;
    qos_target *target = nullptr;
    if_qos **rec_qos = nullptr;
    uint8_t *skip = nullptr;
    uint32_t *getpol = nullptr;
    caps_target_info *tgt = nullptr;
    qos_ea_init_data_hdr *hdr = nullptr; // host-order copies of the headers
    const im_caps_record **rec = nullptr;
    uint32_t *dir = nullptr;
    uint32_t *replay_multi = nullptr;
    uint8_t *missing = nullptr; // replay: how a record without a restored if_qos goes (above)
    // Replay: the interface records (placeholders included) holding each policy name when the
    // batch's attaches began.
    std::unordered_map<std::string, uint32_t> policy_users;
    uint32_t turn = 0; // the second pass's handling turn (handling_turn())
    init_data_result result{};
    uint64_t scratch[8]{};
};

// A policy the download holds for record i: its name and handle.
struct held_policy {
    const char *name;
    uint64_t *handle;
};

// ---- What the batch offers the replay's rules -----------------------------------------------
// Writes the downloaded policy name of record i into its init data's header.
void copy_policy_name(batch *b, uint32_t i);
// Releases a downloaded policy (nothing for an empty name).
void release_policy(const char *name, uint64_t handle, const qos_target *target);
// Replay: the saved copy of record i's init data goes to the dual-policy defer queue.
qos_rc defer_saved_copy(const batch &b, uint32_t i, const char *missing_text);
// The record a first attach of (ifh, dir) made, a pair half's included; null when none.
if_qos *made_record(uint32_t ifh, uint32_t dir);
// Traces record i's outcome (and reports a refused binding to the operator).
void completion_trace(const batch &b, uint32_t i, uint64_t start_ms);
// The last step of record i: attached as new, or applied over what it holds.
void apply_record(batch *b, uint32_t i, uint64_t start_ms);

// ---- The replay's rules (qos_ea_caps_replay.cpp) --------------------------------------------
// The first pass's placeholder for a replayed record the checkpoint held no record of; false
// when the record is answered here.
bool replay_placeholder(batch *b, uint32_t i, if_qos **found);
// Whether the interface carries a pair, and which half's record stands for it.
void replay_multi_lookup(batch *b, uint32_t i);
// Counts the records holding each policy name once the first pass made its placeholders.
void count_policy_users(batch *b);
// The second pass takes records in HANDLING_TURNS turns; record i's.
constexpr uint32_t HANDLING_TURNS = 3;
uint32_t handling_turn(const batch &b, uint32_t i);
// The refusal record i meets because a line on its bundle was sent ahead of it in this batch
// (behind_bundle_line()): a bundle's policy, no port shaper, beside the line's placeholder
// parent; a pair on that placeholder parent. 0 otherwise.
qos_rc refused_behind_bundle_line(const batch &b, uint32_t i);
// The header a placeholder was handed to mark-and-sweep with.
qos_ea_init_data_hdr placeholder_hdr(const if_qos *rec);
// The refusal a pair's first attach meets by kind or direction alone, for a restored single
// record the pair replaced while the agent was down; 0 otherwise.
qos_rc pair_refused_by_kind(const batch &b, uint32_t i);
// How replaced_while_away() finds record i.
enum class replacement { none, alone, shared };
replacement replaced_while_away(const batch &b, uint32_t i,
                                std::initializer_list<held_policy> policies);
// Takes what the checkpoint held for record i off, to attach it as a first attach.
bool take_off_for_first_attach(batch *b, uint32_t i, std::initializer_list<held_policy> held);
// After record i, a bundle sub-interface, was attached as new: the lines below it.
void try_lines_below(batch *b, uint32_t j);
// After a restored record was applied: what it refused and the replay did not name.
void leave_refused_unnamed(const batch &b, uint32_t i);
// The second pass of replay record i from its download on, through the replay's rules.
void replay_second_pass(batch *b, uint32_t i, uint64_t start_ms);

} // namespace caps_batch
