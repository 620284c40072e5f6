// Names and sentences of the result codes, for people: one table that the logs (the platform's
// error-text lookup), the interface manager's recorded replies and `korvctl` all read, so that a
// refusal is named alike wherever it shows.
//
// Every code the agent and the platform's services answer has an entry, found by its value; the
// name is the one the code is known by in the sources. A code without an entry still prints its
// value in hex. Keeps nothing but the constant table and, for unknown codes, one text buffer
// per thread. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct qos_rc_entry {
    uint32_t rc;
    const char *name; // e.g. "QOS_EA_ERR_INVALID"
    const char *text; // one sentence, lower case, no final full stop
};

// Returns the name of `rc`, or null when the table does not know it.
const char *qos_rc_name(uint32_t rc);
// Returns the sentence of `rc`; for a code the table does not know, "unknown result code
// 0x%08x" (with the errno text for small values) from a per-thread buffer, valid until the
// thread's next call. Never returns null.
const char *qos_rc_text(uint32_t rc);
// Returns "ok" for 0, "NAME (0x%08x): sentence" for a known code and qos_rc_text's answer for
// an unknown one: the form a person reads beside a reply or in `korvctl`.
std::string qos_rc_describe(uint32_t rc);
// The whole table, ascending by code, for tests and listings.
const qos_rc_entry *qos_rc_table(size_t *count);
