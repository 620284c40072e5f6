// Texts of the result codes that reach the interface manager, for people: the stand-in
// interface manager's recorded replies carry each status by name ("ok", "invalid argument", ...)
// next to its number, so that the demo and a driver print answers a person reads.
//
// Keeps nothing. Memory: returned texts are static or owned by the caller's
// string. Thread-safety: none needed (read-only).
#pragma once

#include <string>

#include "common/errors.h"

namespace plat
{

// Returns the text of `rc`: "ok" for 0, otherwise cerr_strerror's text ("QoS EA: ...", an errno
// text, or "Unknown error 0x%08x"), so that every status has a printable name.
std::string im_status_text(qos_rc rc);

} // namespace plat
