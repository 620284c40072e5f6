// What the line card and the agent hold, as one document that the end-to-end tests compare
// before and after a change ("leaves nothing", "keeps everything").
//
// Covers: every model the agent programs (traffic manager with its statistics ids, resource
// manager hash, WRED offsets and global configuration, key manager with its TCAM, micro-IDB),
// the agent's checkpoint tables, the policy references and the agent's records that the test
// names. Left out: request counts ("calls"), which are not programmed state, and unless asked
// for, a port's default queues, which are made for the port at its first attach and stay.
// Threads: the test thread; each call sends control requests to the running program.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "tests/support/e2e.h"

namespace e2e
{

// One record of the agent's store: interface `ifh`, member `ul_ifh` ("0x0": the interface's
// own), direction `dir` (0 ingress, 1 egress).
struct store_record {
    plat::json ifh;
    plat::json ul_ifh = "0x0";
    int dir = 1;
};

struct snapshot_options {
    std::vector<store_record> records;
    bool port_default_queues = false;
};

plat::json model_snapshot(process &p, const snapshot_options &opts = {});

// What a traffic-manager node (an entry of a tree's "nodes" in the `hal_tm` JSON answer)
// programs: its kind, place, priority, rates, bursts, queue limit and policers, without the ids
// and indexes the line card allocates.
plat::json tm_node_shape(const plat::json &node);

// The live records of the agent's checkpoint tables, each as hex, by table. A record's id is
// left out (ids are never reused) and the records are sorted, so a table holds the same value
// whenever it holds the same contents.
plat::json chkpt_tables(const std::string &runtime_dir);

// The live records of the agent's checkpoint tables as the files hold them: by table number,
// each record's bytes by its record id. A torn tail is left out, as a restart leaves it out.
using chkpt_table_records = std::map<uint32_t, std::map<uint64_t, std::string>>;
chkpt_table_records chkpt_records(const std::string &runtime_dir);

} // namespace e2e
