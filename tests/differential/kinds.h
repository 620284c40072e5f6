// The kinds of step and card the checker drew late: batches of several records, policies
// created, deleted and renamed, clear all, edits of police, WRED, queue limits, priority and
// bandwidth remaining, member port speeds, and interface kinds the first card left out (a
// bundle's own egress policy, BVI egress, lines under a sub-interface that carries a policy, a
// shared instance, a PWHE line, all sixteen VLAN sub-interfaces, bundle aggregate policer mode,
// the other PWHE coexistence values). Kept apart from scenario.cpp so that an older steps file
// reads as it did: every new slot, edit, speed and step kind comes after the old ones.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "tests/differential/differential.h"

namespace diff
{

struct scenario;
struct slot;
struct focus;

// The card's fourth number's bit that selects the roads scenario: a lone port shaper on
// HundredGigE0/0/0/0 egress (a new slot, started with it) and on Bundle-Ether1 egress (a new
// choice, started with it) over sub-interfaces that hold policies; subscriber-6, a line whose
// parent is HundredGigE0/0/0/0 itself; a policy that defines a service fragment (the port's) and
// one that refers to it (its sub-interfaces'). Its slots, choices and policies exist only in that
// scenario, so a steps file without the bit reads as it did.
constexpr uint32_t CARD_ROADS = 16;

// Adds the later slots, choices, policies, edits and speed targets to `s`, whose own slots are
// made and whose bases and focuses are not worked out yet.
void add_kinds(scenario &s);
// Adds the roads scenario's (CARD_ROADS) to `s`, after add_kinds().
void add_roads(scenario &s);
// The policy choices that define a service fragment: their attachment carries the keyword flag.
bool defines_fragment(const std::string &choice);
// The policy choices that refer to a service fragment.
bool refers_to_fragment(const std::string &choice);
// The card's configuration items the card's `kinds` number asks for.
void apply_card_kinds(const card_shape &c, plat::json &config);
// Whether the start attaches `sl` on card `c`.
bool starts_attached(const slot &sl, const card_shape &c);
std::string describe_kinds(const card_shape &c);

// A batch step: the slots removed in one caps-remove batch, then those attached in one caps-add
// batch in the group's order (each with its choice). Pipelined: the add goes before the removal
// is answered, as an interface manager that does not wait sends them.
struct batch_plan {
    std::vector<uint32_t> removed;
    std::vector<std::pair<uint32_t, std::string>> added;
    bool pipelined = false;
};
// `held(i)`: the choice slot i holds now in the interface manager's view, "" when none.
batch_plan plan_batch(const step &st, const std::function<std::string(uint32_t)> &held);
size_t batch_group_count();
std::string describe_batch(const step &st);
// A batch step's `a` taken among the groups made only of the focus's slots (unchanged when none).
uint32_t aim_batch(const focus &f, uint32_t a);

// A policy step: one of the spare policies created (or deleted when it exists), or the one that
// exists renamed to the other (defined under the new name, its attachments sent again with it,
// the old name deleted).
struct policy_plan {
    enum { none, create, remove, rename } op = none;
    std::string name, to; // the policy, and a rename's new name
    plat::json def;       // what create and rename define
};
policy_plan plan_policy(const step &st, const plat::json &config);
std::string describe_policy(const step &st);

} // namespace diff
