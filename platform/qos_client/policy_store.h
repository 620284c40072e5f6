// The configured QoS policies of this line card: the class maps, policy maps and access lists of
// config.json, checked and compiled, with the control commands that define, change, delete and
// show them at run time (docs/control-protocol.md).
//
// The store reads config.json on first use and again whenever the runtime directory changes or
// qc::store_reload() is called. Every policy map is compiled once per change; a recompiled map
// whose canonical text did not change keeps its compiled version (and so its handles). A
// version stays alive while the store or a download holds it (shared ownership). A change made
// through a control command is checked as a whole, written back to config.json, and only then
// takes effect; a refused change leaves everything as it was.
//
// Memory: the store owns the configuration and the compiled versions. Thread-safety: main thread
// of the program.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/evm/evm.h"
#include "platform/qos_client/plwkr_compiled.h"
#include "platform/qos_client/policy_config.h"

namespace qc
{

// ---- Configuration ----------------------------------------------------------------------------
// While config.json is refused (its policies do not hold together) the store follows the file:
// every write of it is read again at once (store_watch), so that correcting the file on disk
// takes effect as a correcting control command does. A configuration in effect is changed by the
// control commands only; an edit of its file is read at the next start, but checked at once: one
// that does not hold together is reported (store_file_error), as the next start would refuse it.
//
// Reads config.json again. Returns true, or false with *err (the configuration then holds no
// policies, and downloads are refused with QOS_CLIENT_ERR_CONFIG).
bool store_reload(std::string *err);
// The error of the last read, or "" when it succeeded.
std::string store_error();
// The configuration in effect.
const config &store_config();
// Called on the program's loop when a refused config.json holds together again, corrected by a
// control command or in the file; nullptr clears it.
using corrected_fn = void (*)();
void store_set_corrected_hook(corrected_fn fn);
// Watches the runtime directory for writes of config.json from `evm`'s loop (the watch is made
// once per process; each manager given watches it). Returns 0 or -1 (errno).
int store_watch(event_mgr_t *evm);
// Reads config.json again when it is refused, as a write of the file does under store_watch.
void store_follow_file();
// Why config.json as it now stands on disk does not hold together while the configuration read
// before stays in effect, or "" (the file holds together, or the configuration is refused).
std::string store_file_error();
// Called on the program's loop when that changes (with "" when the file holds together again);
// nullptr clears it.
using file_error_fn = void (*)(const std::string &error);
void store_set_file_error_hook(file_error_fn fn);
// The newest compiled version of policy map `name`, or null.
std::shared_ptr<const compiled_policy> store_policy(const std::string &name);

// ---- References per download target ----------------------------------------------------------
struct target_key {
    uint32_t type, ifh, caps;
    auto operator<=>(const target_key &) const = default;
};
// Takes a reference on the newest version of policy `name` for `target`; returns it, or null
// when the policy is not configured.
std::shared_ptr<const compiled_policy> store_take(const std::string &name, target_key target);
// The version of `name` that `target` downloaded last, or null when it holds none.
std::shared_ptr<const compiled_policy> store_held(const std::string &name, target_key target);
// Releases the oldest reference of `name` held for `target`; false when none is held.
bool store_release(const std::string &name, target_key target);
// Releases one reference of `name` held for `target` on the version whose top level is `top`
// (the handle a download gave), the newest such first; a version a modification moved the
// downloads off counts as held by them. False when no reference of that version is held. Does
// not read through `top`.
bool store_release_version(const std::string &name, const void *top, target_key target);
// The references held on `name` for `target`, and for every target together.
uint32_t store_ref_count(const std::string &name, target_key target);
uint32_t store_ref_count(const std::string &name);
// The references held on the version of `name` whose top level is `top`, for `target`.
uint32_t store_ref_count_version(const std::string &name, const void *top, target_key target);
// The references held on `name` for every target together, per version number.
std::map<uint32_t, uint32_t> store_ref_versions(const std::string &name);

// ---- Control commands -------------------------------------------------------------------------
// Registers the control commands (once; later calls do nothing).
void store_ctl_init();
// Called with the list's name after `access_list_set` took effect (the access-list library
// hands in its change notification); its non-zero result is answered as "notify_rc".
using acl_change_fn = int (*)(const char *name);
void store_set_acl_change_hook(acl_change_fn fn);

} // namespace qc
