// korvctl's view of the line card's description: the interfaces of card.json in the runtime
// directory, by name and by handle, and the kind facts the shows need (bundle, PWHE interface,
// NP-virtual interface, parent).
//
// Reads card.json once, on the first question, keeping only those facts (the card of a full
// line card is megabytes of JSON). Not thread-safe; one per korvctl call.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class korvctl_card
{
  public:
    explicit korvctl_card(std::string runtime_dir) : dir_(std::move(runtime_dir)) {}

    // The card's name of `ifh`; "" when the card does not name it.
    std::string name_of(uint32_t ifh);
    // The card's name of `ifh`, else the handle in hexadecimal ("0x1040").
    std::string label(uint32_t ifh);
    // The handle of a card name, or of a handle given as a number ("0x1040", "4160"), on the
    // card or not; 0 when the text is neither.
    uint32_t handle_of(const std::string &text);
    // Whether the card describes the interface.
    bool has(uint32_t ifh);
    // A bundle's main interface, or a sub-interface of one.
    bool is_bundle_or_sub(uint32_t ifh);
    // An interface with pin-down members (a PWHE interface).
    bool is_pwhe(uint32_t ifh);
    // A PWHE interface or a sub-interface of one.
    bool is_pwhe_or_sub(uint32_t ifh);
    // The interfaces whose records port `ifh` carries as a member: its bundle, and the PWHE
    // interfaces that pin it down; in card order.
    std::vector<uint32_t> member_of(uint32_t ifh);
    // An NP-virtual interface (a BVI or tunnel, on every network processor).
    bool is_virtual(uint32_t ifh);
    // The card file, for messages.
    std::string path() const { return dir_ + "/card.json"; }
    // Whether the card file could be read.
    bool readable();
    // Says on standard error that `name` names no interface, or that the card file cannot be
    // read; returns 1, the exit code.
    int say_not_found(const std::string &name);

  private:
    struct entry {
        std::string name;
        uint32_t im_type = 0, parent = 0, bundle = 0;
        bool is_virtual = false, pwhe = false;
        std::vector<uint32_t> pins; // a PWHE interface's pin-down members
    };
    void load();
    const entry *find(uint32_t ifh);

    std::string dir_;
    bool loaded_ = false;
    std::string unreadable_; // why the card file cannot be read; empty when it was read
    std::unordered_map<uint32_t, entry> by_ifh_;
    std::vector<uint32_t> order_; // the handles in card order
    std::unordered_map<std::string, uint32_t> by_name_;
};

// "0x1040".
std::string korvctl_hex(uint32_t v);
