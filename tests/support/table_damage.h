// Damage done to one of the agent's checkpoint tables while the agent is down, as a failing
// disk, a careless hand or a copy from another card leaves it: what a start-up must survive.
// Used by the end-to-end tests of damaged runtime directories and open to the differential
// checker ("table T damaged while down").
//
// Threads: the caller's; the agent must not be running in the directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2e
{

enum class table_damage {
    cut_in_header, // the file cut inside its 32-byte header (12 bytes left)
    cut_in_record, // the file cut in the middle of the data of its middle entry
    cut_at_entry,  // the file cut where its middle entry starts: its later entries lost whole
    flipped,       // bytes of its first entry's data inverted; the others follow it unchanged
    emptied,       // the file left with 0 bytes
    deleted,       // the file removed
    unreadable,    // the path made a folder: the file cannot be opened for reading and writing
    version,       // its format version changed to one no build reads
    other_table,   // the file of another table of the same directory copied over it
    other_card, // the same table of another runtime directory (another card's run) copied over it
};
const char *damage_name(table_damage d);
// Every kind, in declaration order.
const std::vector<table_damage> &all_table_damages();

// The file of table `tbl` of the agent's checkpoint in runtime directory `dir`.
std::string table_path(const std::string &dir, uint32_t tbl);

// Damages table `tbl` in runtime directory `dir` as `d` says. `other_dir` is the runtime
// directory whose table table_damage::other_card copies. Returns "" when done, else what kept
// it from being done (the file missing, too few entries to cut or flip one among others).
std::string damage_table(const std::string &dir, uint32_t tbl, table_damage d,
                         const std::string &other_dir = "");

} // namespace e2e
