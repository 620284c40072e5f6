// korvctl's show: asks the agent's operational-data paths through the control socket and turns
// the raw items into text an operator reads at a glance, or into JSON (--json).
//
//   show ha                      readiness state of the agent
//   show capability              the card's QoS limits
//   show inconsistency           per reason the interfaces it holds for, then each inconsistent
//                                interface with its reasons in words and the rates compared
//   show interface NAME [input|output]  the programmed policy tree of an interface (both
//                                directions without one): each class's resolved rates, queue
//                                limit, police and WRED, and its counters since the last clear
//                                (NAME as in the card description, or a handle); the bandwidth
//                                in force and why the interface is inconsistent; of an aggregate
//                                interface also the records that program it, per network
//                                processor or member
//   show summary queue|police [input|output] [NAME]   every interface with a policy, printed
//                                page by page as the pages arrive, with its classes' queue or
//                                policer counters; or NAME alone, the members of a bundle or PWHE
//                                interface NAME, or an NP-virtual interface NAME on every network
//                                processor
//   show summary policy NAME [input|output]    the interfaces of one policy
//   show policy NAME             where a policy is attached, both directions
//   show bundle NAME, show pwhe NAME   the members the agent programs, per direction
//   show spi NAME [input|output] a shared policy instance: its programming and its users
//   show flow-qos                the network processors' flow-aware entries
//   show dual-policy             classification policies paired with queuing policies
//   show statistics-maps         the statistics library's map of each interface record: its
//                                classes and counter slots, named by the interface
//
// An interface the card does not name, a policy map that is not configured and a shared
// instance that does not exist are errors (exit 1). Each answer carries only the items the show
// prints (the agent's scratch records and the configuration read back stay in the agent), and
// the card description is read once per call.
//
// Keeps nothing between calls. Each call makes its own requests; the caller owns the connection.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"

// Sends one request and returns the answer ({"ok": false, ...} when there is none).
using korvctl_request_fn = std::function<plat::json(const plat::json &request)>;

// Runs "show <args...>"; prints the text (or the JSON with `json_out`) to standard output.
// Returns 0 on success, 1 when the agent refused (the code's sentence goes to standard error) or
// a name is unknown, 2 for a usage error.
// `runtime_dir` holds the card description that names the interfaces.
int korvctl_show(const std::vector<std::string> &args, bool json_out,
                 const korvctl_request_fn &request, const std::string &runtime_dir = "");

// A class of a programmed policy: its class-map and policy-map names, the policy of the record
// that holds it (the attached policy, or one half of a classification-plus-queuing pair) and
// its position in that record's walk order (the position the line card's statistics map gives
// it).
struct korvctl_class_name {
    std::string cls, policy;
    std::string record_policy;
    size_t position = 0;
};
// The classes of an interface's records in walk order, read from its detail view: the
// interface's record (both records of a pair, the queuing half first), or a member's record of
// bundle `bundle` or PWHE interface `pwhe`. False, with the refusal printed (of `what`, the
// record in words), when the agent refused; true with none when the record has no policy.
bool korvctl_record_classes(const korvctl_request_fn &request, const std::string &what,
                            uint32_t ifh, uint32_t bundle, uint32_t pwhe, uint32_t dir,
                            std::vector<korvctl_class_name> *out);
// The policy interface `ifh` carries in direction `dir` (0 input, 1 output): its own record's,
// which for an interface its members or network processors program names the policy they
// program. 1 with its name in *policy, 0 when it carries none, -1 when the agent refused (the
// refusal printed, of `what`).
int korvctl_policy_of(const korvctl_request_fn &request, const std::string &what, uint32_t ifh,
                      uint32_t dir, std::string *policy);
// The members whose records program bundle (sub-)interface or PWHE interface `ifh` (`pwhe`) in
// direction `dir`, as the agent lists them; empty when it lists none or refuses.
std::vector<uint32_t> korvctl_members(const korvctl_request_fn &request, uint32_t ifh, bool pwhe,
                                      uint32_t dir);
