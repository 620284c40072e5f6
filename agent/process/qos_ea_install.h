// The operations tables that the agent process fills for the layers below it.
//
// The readiness state machine, the defer list and the checkpoint's restore callbacks live in the
// agent core, the PWHE and subscriber work in the stores and the action walk in policy, each
// below subsystems it must call; each reaches them through a table that is installed here, once,
// before the first event. Tests that drive those modules with the real
// subsystems call it from their fixture. Main thread only.
#pragma once

// Installs the state machine's neighbour operations (as its defaults), the defer list's work,
// the checkpoint replay table, the stores' hooks and the policy walk's WRED action. Idempotent.
void qos_ea_process_install_ops();
