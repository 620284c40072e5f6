// Stand-in policy client library: the handle of a configured policy map by its name, for callers
// that re-apply a policy everywhere it is attached (access-list changes) without downloading it
// for a target.
//
// The handle is the newest compiled version's, valid while that version is the configured one
// (docs/policies.md); no reference is taken. Each call may be made to fail through the
// platform's fault injection under its own name. Thread-safety: main thread of the program.
#pragma once

#include <cstdint>

// Stores in *out the handle of policy map `name`. Returns 0, 22 for a missing argument, or
// QOS_CLIENT_ERR_NO_POLICY (*out null) when it is not configured. `flags` and `scratch` are not
// read.
int pclnt_get_policy_map_hd(const char *name, uint32_t flags, void *scratch, const void **out);
// The same lookup in the argument order of the consistent-configuration query.
int plclnt_policy_map_cons_get_policy(const char *name, uint32_t flags, const void **out,
                                      uint32_t unused, void *scratch);
