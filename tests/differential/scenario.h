// What the checker's steps choose among: the line card (the demo's with more sub-interfaces, a
// fifth bundle port and two subscriber lines), its configuration with every policy the steps
// attach, the attachment slots with their policy choices, the toggled edits, the bandwidths and
// the bundle's members. Built once; read-only after.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "tests/differential/differential.h"

namespace diff
{

// One interface and direction the steps attach to.
struct slot {
    std::string ifh, name;
    int caps = 166;
    plat::json record;      // the attachment as the interface manager sends it, first choice
    bool on_bundle = false; // lists the bundle's members
    bool line = false;      // a subscriber line
    bool ancp = false;      // takes an ANCP rate (an egress sub-interface or line)
    // Takes traffic. `counts` were the first counted (a steps file's traffic index reaches them
    // first); `counts_more` came later: a bundle's, a line's and a PWHE interface's, whose traffic
    // goes through one of its members.
    bool counts = false, counts_more = false;
    std::string member; // the member a traffic step goes through ("": names none, or the bundle's)
    // The ports (and bundle, PWHE or satellite interface) whose programming this slot's follows:
    // a change of one of them may reprogram it.
    std::vector<std::string> ports;
    std::string base; // the main interface the slot's interface sits on (a line: its parent's)
    bool starts_attached = true; // the start attaches its first choice
    size_t start_choice = 0;     // the choice the start attaches (a roads card's may differ)
    // Added with the later kinds (kinds.cpp): attached at the start only on a card that asks for
    // them, and indexed by traffic steps after the others, so that an older steps file keeps its
    // meaning.
    bool added = false, kinds_start = false;
    // Reached only through batch steps (the VLAN sub-interfaces beyond the first two, which only
    // repeat one kind): no attach, traffic or ANCP step draws it.
    bool grouped_only = false;
    // Policy names; "pair" is pair-queue with pair-mark as its classification half.
    std::vector<std::string> choices;
    std::string title() const;
};

// A definition toggled between the configuration's own (`first`) and `second`.
struct edit {
    std::string request, section, name, what;
    plat::json first, second;
};

struct speed_target {
    std::string ifh;
    std::vector<uint64_t> kbps;
};

// What most steps of a sequence aim at: one interface with the sub-interfaces and lines it
// carries (PW-Ether1 with PW-Ether1.10, Bundle-Ether1 with its sub-interface and line), and the
// port whose bandwidth they follow. Faults live in chains of steps on one interface (a pair, a
// restart, then its port's speed); targets drawn from the whole card rarely make such chains.
struct focus {
    std::string name;
    std::vector<uint32_t> slots; // indexes into scenario::slots
    int speed_target = -1;       // into scenario::speed_targets; -1: none
    // `st` with its target taken among the focus's (its `a` as the index it selects); a step kind
    // the focus offers nothing for is left as drawn.
    step aim(step st) const;
};

struct scenario {
    plat::json card, config; // config without attachments
    std::vector<slot> slots;
    std::vector<edit> edits;
    std::vector<speed_target> speed_targets; // the first two: card_shape's ports
    std::vector<uint64_t> ancp_kbps;
    std::string bundle;
    std::vector<std::pair<std::string, uint32_t>> members; // at the start: handle, member id
    std::vector<std::pair<std::string, uint32_t>> joining; // those that leave and join
    const slot &slot_of(uint32_t a) const;
    const slot &ancp_slot_of(uint32_t a) const;
    const slot &traffic_slot_of(uint32_t a) const;
    // The slots traffic and clear steps index, in their order: the first counted, then the rest.
    std::vector<uint32_t> traffic_slots() const;
    std::vector<focus> focuses;
};

// The scenario the current sequence's card selects: a card with the roads bit (kinds.h) has its
// own, with more slots, choices and policies; every other card the one older steps files name.
const scenario &the_scenario();
void use_card(const card_shape &c);
// The speed the card gives port `which` (0 or 1) of `c` at the start.
uint64_t start_speed(const card_shape &c, int which);
std::string choice_text(const std::string &choice);
// What a traffic step's `b` sends: the class index (walk order) and the packets; its bit 0
// chooses the half of a pair (1: pair-queue, 0: pair-mark).
uint32_t traffic_class(uint32_t b);
uint64_t traffic_packets(uint32_t b);
// What else a traffic step's `b` sends: bytes per packet, and from b / 1000 the packets that exceed
// or violate a policer and those a queue drops (with the drop counter, a WRED curve's, it names).
struct traffic_mix {
    uint64_t bytes = 0, exceed = 0, violate = 0, drops = 0, wred = 0;
};
traffic_mix traffic_extra(uint32_t b);

} // namespace diff
