// The checker's steps that fail what is around the agent rather than change what it is told:
// the runtime directory's storage failing under a running agent, a checkpoint table damaged
// while it is down, kills during a restart's replay and mark-and-sweep (one or two in a row), and
// the hardware servers going down and coming up. Their targets, their words, and what they do to
// an agent and its runtime directory; runner.cpp decides when each is made and how it is judged.
//
// Threads: the caller's. Every wait is bounded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "tests/differential/differential.h"
#include "tests/support/e2e.h"

namespace diff::faults
{

// storage, damage, replay_kill or servers.
bool is_fault_kind(step_kind k);
// A drawn step of one of those kinds given the targets it uses: `r1`, `r2` are further draws
// (0 to 1000) for its numbers (a storage fault's call, the kills' counts).
step shaped(step st, uint32_t r1, uint32_t r2);
// `st` with its numbers as the indexes they select, so a steps file keeps its meaning.
step normalised(step st);
std::string describe(const step &st);

// ---- Storage: a call of the runtime directory's file code fails -----------------------------

// Arms on `p` the failure a storage step names: from its n-th call once, or on every call until
// cleared ("the disk is full").
void arm_storage(e2e::process &p, const step &st);
// Whether a storage step's failing call reaches the checkpoint tables' files (any file, or those).
bool storage_reaches_tables(const step &st);
// Clears every fault of `p` (the disk takes writes again).
void clear(e2e::process &p);
// What a change under a storage fault must have kept: the agent runs and answers, and
// config.json holds the configuration answered ok (`config`: the sections an edit changes).
std::vector<std::string> storage_judgement(e2e::process &p, const e2e::runtime_dir &dir,
                                           const plat::json &config);

// ---- A checkpoint table damaged while the agent is down -------------------------------------

// A copy of the checkpoint tables of `dir` into `earlier` (an earlier run of this card, whose
// table a damage step may copy over the current one).
void keep_earlier(const e2e::runtime_dir &dir, const e2e::runtime_dir &earlier);
// Whether a damage step stops the agent with kill -9 rather than cleanly.
bool damage_kills(const step &st);
// Damages the table a damage step names in `dir` (the agent down). "" when done, else why not
// (the table is not there, too few entries): the start then meets the tables as they were.
std::string damage(const step &st, const e2e::runtime_dir &dir, const e2e::runtime_dir &earlier);

// ---- Kills during a restart's replay ----------------------------------------------------------

struct kill_at {
    std::string call; // "hw_kill_after_write" or "chkpt_kill_after_write"
    uint32_t nth = 0;
};
// The kill points of the starts after a replay-kill step, in order (one or two): it holds over the
// next step, which is made while the agent is down when it is a change.
std::vector<kill_at> replay_kills(const step &st);
// Whether the stop after a next step that stops nothing is a kill -9.
bool replay_kill_stops_with_kill(const step &st);

// ---- Hardware servers ------------------------------------------------------------------------

// The servers a servers step takes down ("uidb", "prm", or both).
std::vector<std::string> servers_of(const step &st);
// Whether they stay down over the next step (else: they restart at once, down and up).
bool servers_stay_down(const step &st);
// Tells `p` that the servers go "down", come "up" or "restart".
void servers(e2e::process &p, const step &st, const char *state);

} // namespace diff::faults
