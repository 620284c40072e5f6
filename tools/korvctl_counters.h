// korvctl's counter commands: an interface's counters cleared through the stand-in interface
// manager's clear request, and simulated traffic through a class, both by the names of the card
// description and of the policy.
//
//   clear NAME [input|output]    clears every class of the interface's policy, in one direction
//                                or both (the interface manager's clear names no class): only the
//                                directions that carry a policy are sent; says of each what it
//                                cleared, or that it carries none
//   traffic NAME [input|output] CLASS PACKETS [bytes N] [exceed N] [violate N] [drops N]
//           [wred N] [via MEMBER]
//                                counts PACKETS through class CLASS ("CLASS" when one class of
//                                the policy tree has the name, else "POLICY/CLASS") as the line
//                                card would: N bytes a packet, N of them over the policer's
//                                rate or peak, N dropped by the queue (by WRED curve N); a
//                                bundle's or PWHE interface's record on member MEMBER
//
// Keeps nothing. The caller owns the connection.
#pragma once

#include <string>
#include <vector>

#include "tools/korvctl_show.h"

// Runs "clear ..." or "traffic ..." (args[0] names it). Returns 0 on success, 1 when a name is
// unknown or the agent refused (the reason goes to standard error), 2 for a usage error.
// `timeout_ms` bounds the wait for the interface manager's reply to a clear.
int korvctl_counters(const std::vector<std::string> &args, bool json_out,
                     const korvctl_request_fn &request, const std::string &runtime_dir,
                     int timeout_ms);
