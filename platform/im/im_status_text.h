// Texts of the result codes that reach the interface manager, for people: the stand-in
// interface manager's recorded replies carry each status by name ("ok", or "QOS_EA_ERR_INVALID
// (0x4fe10400): invalid argument, ...") next to its number, so that the demo and a driver print
// answers a person reads.
//
// Keeps nothing. Memory: returned texts are owned by the caller's string. Thread-safety: none
// needed (read-only).
#pragma once

#include <string>

#include "common/errors.h"

namespace plat
{

// Returns "ok" for 0, otherwise the code's name, value and sentence from common/result_text (the
// sentence the logs print), or "unknown result code 0x%08x"; every status has a printable name.
std::string im_status_text(qos_rc rc);

} // namespace plat
