// Refusals of a policy as the operator reads them. Each is written to the system log with
// QOS_EA_VERIFY: its words (the policy, the class, the values compared) and the code's sentence.
// While an attachment is handled its refusals are held, so that the attach writes them once with
// the interface and direction they concern; an edit collects them to name them in its answer.
// The last refusal of each interface and direction is kept for the shows until an attach there
// succeeds or the attachment is removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct qos_ea_refusal {
    std::string what; // the refusal's words, without the code's sentence
    uint32_t rc = 0;
};

// Writes QOS_EA_VERIFY with `what` and the sentence of `rc`; while refusals are collected, keeps
// them too, and while they are held, only keeps them.
void qos_ea_log_refusal(const char *what, uint32_t rc);

// Starts collecting refusals (dropping any collected before): `hold` keeps them from the log
// until the collector writes them itself.
void qos_ea_refusals_collect(bool hold);
// Stops collecting and returns what was collected, in order.
std::vector<qos_ea_refusal> qos_ea_refusals_collected();

// The last refusal of an attachment on (ifh, dir): the text its log line carries (its words and
// the code's sentence) and its code. At most QOS_EA_LAST_REFUSALS_MAX are kept, the oldest
// forgotten first: an interface refused and then deleted is never attached or removed. The
// words after the interface's own part ("Policy: p on <interface> output") are kept once for
// every interface they refused.
constexpr size_t QOS_EA_LAST_REFUSALS_MAX = 32000; // as many as the card holds attachments
void qos_ea_last_refusal_set(uint32_t ifh, uint32_t dir, const std::string &text, uint32_t rc);
void qos_ea_last_refusal_clear(uint32_t ifh, uint32_t dir);
// Null when the last attach there succeeded, or none was refused since the start (or since
// QOS_EA_LAST_REFUSALS_MAX later ones). The answer stays valid until the next call.
const qos_ea_refusal *qos_ea_last_refusal(uint32_t ifh, uint32_t dir);
