// korvctl's trace: prints a trace buffer with each record's trace point named and its argument
// words labelled.
//
//   trace BUFFER    BUFFER is a channel ("qos_ea/korvane_err") or the suffix of one of the
//                   agent's buffers: ev, err, int, pmod
//
// The records come from the running program's control socket ("log_read"); when no such
// program runs, from the buffer's file in the runtime directory's log/ folder, so that a killed
// program's records can be read too. Each record line "<time> #<seq> id 0x<point> <words>" is
// printed as "<time> #<seq> 0x<point> NAME field=value ...": NAME and the field names come from
// the TR_ constant that writes the point and the parenthesised list that starts its comment
// (the table is generated from the sources, tools/trace_points.cmake; every point has an id of
// its own, scripts/check_trace_points.py keeps it so). A field named rc is a result code and is
// shown with its name ("rc=0x4fe10400(QOS_EA_ERR_INVALID)"); a field named "_" is a word the
// writer records where it has nothing to say, and is left out. An unknown point and words beyond
// the listed fields are printed as they are. Lines that are not records are printed unchanged.
//
// Keeps nothing between calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"

// Prints the buffer; 0, 1 when it cannot be read, 2 for a usage error.
int korvctl_trace(const std::vector<std::string> &args, const std::string &program,
                  const std::function<plat::json(const plat::json &)> &request,
                  const std::string &dir);

// One record line in words (the line itself when it is not a record).
std::string korvctl_trace_line(std::string_view line);
