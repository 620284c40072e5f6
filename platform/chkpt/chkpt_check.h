// Start-up check of the checkpoint service stand-in's table files (platform/chkpt/chkpt.h): what
// a start-up learns of them before it registers any, and the setting aside of a set that cannot
// be used as it is.
//
// Thread-safety: takes the service's mutex, as every checkpoint call does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/chkpt/chkpt.h"

// What chkpt_check_tables found: each table file that cannot be used and why, and where the set
// went when it was set aside.
struct chkpt_unusable_table {
    uint32_t tblname;
    std::string path;
    std::string why;
};
struct chkpt_check_result {
    std::string dir;                            // the component's folder
    std::vector<chkpt_unusable_table> unusable; // empty: the set can be registered as it is
    std::string suffix;                         // added to the names of the files set aside
    std::vector<std::string> set_aside;         // their new paths
    std::string error;                          // a file that could not be set aside, and why
};
// Examines the files of the component's tables `descs[0..count)` before any is registered: a
// file that cannot be opened for reading and writing, is cut inside its header or an entry,
// holds a damaged entry before others, is not a table file, holds another table or component,
// was written by another run than the others (the stamp in each file's header), or is missing
// while others hold records makes the set unusable; then every file of the set is renamed beside
// itself (`<file>.set-aside-<UTC time>`, through the storage-fault layer), so that the tables are
// registered afresh. When a rename fails, `error` says which and why, the files renamed before it
// are renamed back (`set_aside` names those that could not be), and the set is not to be
// registered: the caller checks again later. Returns 0
// (what it found in `*out`), CHKPT_ERR_NOINIT before chkpt_init, CHKPT_ERR_BADARG for null
// arguments. Also chooses the stamp that the tables registered later carry.
qos_rc chkpt_check_tables(const chkpt_tbldesc_t *descs, uint32_t count, chkpt_check_result *out);
