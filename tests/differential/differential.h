// The differential checker: a line card and a sequence of operations drawn from a seed, run on
// the agent, and after every step the agent compared with a fresh agent on a fresh card started
// with the configuration the sequence has reached (the oracle).
//
// A sequence is plain data (`card_shape`, `step`): it prints as readable lines and reads back
// from them, so that a shrunk failure becomes a replayable regression case. Every step's target
// is an index taken modulo what the scenario offers, so every subsequence a shrinker makes is
// still a valid sequence.
//
// Keeps: per run, a runtime directory for the agent under test and one per oracle start (removed
// unless the run found something and keeping was asked for). Threads: the caller's. Every wait
// is bounded.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace diff
{

// What the seed draws of the line card: the port speeds the card starts with, and whether the
// bundle's members are programmed against the bundle's bandwidth.
struct card_shape {
    int speed_a = 0; // HundredGigE0/0/0/0 (a port with sub-interfaces): an index into the speeds
    int speed_b = 0; // HundredGigE0/0/0/1 (a port without)
    bool aggregate_bundle = false; // aggregate bundle mode (a steps file's third card number)
    // A steps file's fourth card number, 0 in files written before it: bit 0 attaches at the start
    // the kinds added later (a bundle's own egress policy, BVI egress, lines under a policy, a
    // shared instance, a PWHE line, all sixteen VLAN sub-interfaces); bit 1 sets bundle aggregate
    // policer mode; bits 2-3 choose the PWHE coexistence values (0: egress 2, as before; 1:
    // egress 0; 2: egress 1; 3: egress 2 and ingress 1); bit 4 the roads of lone port shapers,
    // a line under a main interface and service fragments (kinds.h, `CARD_ROADS`).
    uint32_t kinds = 0;
};

enum class step_kind {
    attach,  // an attachment (slot, policy choice), replacing the slot's policy
    detach,  // the slot's attachment removed
    edit,    // a policy map, class map or access list toggled between two definitions
    speed,   // a port's speed or the bundle's bandwidth
    member,  // a bundle member leaves or joins
    ancp,    // an ANCP rate reported for a slot
    restart, // a clean stop and start, or a kill -9 of an idle agent
    traffic, // packets through a class of a slot's policy (a running agent only)
    clear,   // a slot's counters cleared (a running agent only)
    // Kinds added later (tests/differential/kinds.cpp): an older steps file names none of them.
    batch,     // several records in one caps batch (a group of slots attached, detached, replaced)
    policy,    // a policy created, deleted or renamed
    clear_all, // a clear-all request (a running agent only)
    // The faults around the agent (faults.h): each new kind has a new number, so a steps file
    // written before them keeps its meaning.
    storage,     // a storage call fails over the next step; then cleared, stopped and started
    damage,      // a checkpoint table damaged while the agent is down
    replay_kill, // a restart killed in its replay or mark-and-sweep, once or twice in a row
    servers,     // hardware servers go down over the next step, or restart
    count
};

struct step {
    step_kind kind = step_kind::restart;
    uint32_t a = 0, b = 0; // the targets, by kind (modulo what the scenario offers)
    // The change is made while the agent is down: it is stopped first and started after.
    bool down = false;
    // Non-zero: the agent is killed right after its n-th write (hardware or checkpoint) while it
    // makes the change (or at its answer, when it makes fewer).
    uint32_t kill_nth = 0;
    bool kill_hw = false;
};

struct sequence {
    card_shape card;
    std::vector<step> steps;
};

// One line per step and one for the card, as run_sequence() and read_sequence() take them.
std::string to_text(const sequence &s);
// Reads what to_text() wrote; false with `error` set on a line it cannot read.
bool read_sequence(const std::string &text, sequence *out, std::string *error);
// What a step does, in words ("attach Bundle-Ether1.100 egress: pair pair-queue + pair-mark").
std::string describe(const step &s);
std::string describe(const card_shape &c);
// What each step's targets index, one line each (for writing a steps file by hand).
std::string list_targets();

struct run_options {
    std::string korvane;  // the agent program to run
    bool keep = false;    // keep the runtime directories of a run that found something
    bool verbose = false; // print each step as it runs
    // Not empty: a folder where the fresh start of a sequence's first configuration is kept, by
    // that configuration, for the next run of this checker on the same agent program (CTest's
    // replays: most of them start from one of a few cards). Its start is then not made again.
    std::string shared_starts;
    // Go on after a step that differs, judging every step (on an old build, to see the faults
    // that a first difference hides); the first difference still makes the result.
    bool judge_all = false;
};

struct run_result {
    std::vector<std::string> findings; // empty: every step matched the oracle
    size_t steps_run = 0;
    size_t failed_step = 0;     // the step (from 1) whose comparison found something
    std::string kept_directory; // with run_options::keep, where the evidence is
    // With run_options::judge_all: each step (from 1) that differed, with its findings.
    std::vector<std::pair<size_t, std::vector<std::string>>> every;
};

// Runs `s` on a fresh card and compares after every step; stops at the first step that differs.
run_result run_sequence(const sequence &s, const run_options &opts);

} // namespace diff
