// Control commands of the agent program that give a driver interface records without attaching a
// policy, for end-to-end tests of the paths that only need one to exist (a caps remove deferred
// and run, for example) until caps adds make them, and that list the store for an audit.
//
// "if_qos_add" {"ifh", "dir"} inserts a bare parent record into the interface store; the record
// is allocated here and never freed: it lives as long as the process. "if_qos_get" {"ifh",
// "dir"} answers {"found", "flags", "pgm", "tm_key"} ("tm_key": the key its traffic-manager tree is
// filed under, for "hal_tm"). "if_qos_list" answers {"records"}: every record with its key,
// stages, checkpoint record id, traffic-manager key and classes (record id, WRED offset index).
// Built into the korvane program only, so that the store's own library and its tests do not
// carry them. Thread-safety: the commands run on the agent's event loop, like every control
// request.
#pragma once

// Registers the commands; call before the event loop runs.
void qos_util_register_ctl();
