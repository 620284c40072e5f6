// Stand-in micro-IDB (UIDB) feature store: the per-interface feature words of the network
// processors, set through the client calls `rvp_uidb_set_feature` (one interface) and
// `rvp_uidb_set_feature_batch` (many interfaces).
//
// Keeps: one 32-bit word per (interface handle, direction, network processor, feature id), in
// the record log "hw/uidb" of the runtime directory, so the words outlive the agent as the
// card's tables do. A word of 0 is the hardware's default and is not stored: clearing every
// feature of an interface leaves nothing behind. Beside the words, per process: a bounded log of
// the calls (arguments and answer) and scripted entry failures for tests and drivers.
//
// Answers of the set calls, in the order they are checked:
//   - QOS_EA_ERR_UIDB_DOWN when the fault "<call name>" hits without a code (with a code: that
//     code), and when the "uidb" server is down (platform/uidb/srv_notify.h);
//   - RVP_UIDB_ERR_NOT_CONNECTED for a null connection handle;
//   - RVP_UIDB_ERR_BAD_REQ for a null request, a byte size that is not the entry size times the
//     count, a batch of more than RVP_UIDB_BATCH_MAX_ENTRIES entries, a direction other than 0
//     or 1, or an NP field that is neither RVP_UIDB_NP_ALL nor below the card's "nps";
//   - RVP_UIDB_ERR_BAD_FEATURE for a feature id the store does not know;
//   - RVP_UIDB_ERR_BAD_SIZE for a value wider than its feature (uidb_feature_width_bits);
//   - a scripted entry failure (uidb_script_entry_fail): the entries before it are applied, it
//     and the ones after it are not, and the call answers the scripted code;
//   - RVP_UIDB_ERR_STORE when the record log cannot be written (nothing is applied);
//   - 0: every entry applied, all of them in one atomic write.
// A request refused by a check changes nothing. Every call, refused or not, is logged.
//
// Memory: requests belong to the caller and are only read during the call. Thread-safety: all
// functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/uidb/uidb.h"

// ---- Feature ids ----------------------------------------------------------------------------
constexpr uint32_t QOS_UIDB_FEATURE_ENABLE = 165;
constexpr uint32_t QOS_UIDB_FEATURE_ID = 167;
constexpr uint32_t QOS_UIDB_FEATURE_FORMAT = 168;
constexpr uint32_t QOS_UIDB_FEATURE_INHERITANCE = 170;
constexpr uint32_t QOS_UIDB_FEATURE_QOS_PRESENT_GRP = 171;
constexpr uint32_t QOS_UIDB_FEATURE_KEY_OPT = 172;
constexpr uint32_t QOS_UIDB_FEATURE_L2_KEY_OPT = 173;
constexpr uint32_t QOS_UIDB_FEATURE_L2_KEY_VLAN_ONLY = 174;
constexpr uint32_t QOS_UIDB_FEATURE_SUBSCRIBER_PARENT = 255;
constexpr uint32_t QOS_UIDB_FEATURE_UIDB_INDEX = 565;
constexpr uint32_t QOS_UIDB_FEATURE_AGG_POLICY = 566;

// NP field value that stands for the interface as a whole rather than one network processor.
constexpr uint32_t RVP_UIDB_NP_ALL = 10;

// The largest batch: 1365 interfaces of ten entries each.
constexpr uint32_t RVP_UIDB_BATCH_MAX_IFS = 1365;
constexpr uint32_t RVP_UIDB_BATCH_MAX_ENTRIES = RVP_UIDB_BATCH_MAX_IFS * 10;

// ---- Result codes ---------------------------------------------------------------------------
// The client's own code for a call without a connection (the agent reports it as server down).
constexpr uint32_t RVP_UIDB_ERR_NOT_CONNECTED = 3;
constexpr uint32_t RVP_UIDB_ERR_BAD_REQ = 0x4a6e0200;     // malformed request or entry
constexpr uint32_t RVP_UIDB_ERR_BAD_FEATURE = 0x4a6e0400; // unknown feature id
constexpr uint32_t RVP_UIDB_ERR_BAD_SIZE = 0x4a6e0600;    // value wider than the feature
constexpr uint32_t RVP_UIDB_ERR_STORE = 0x4a6e0800;       // the store could not be written

// ---- Requests -------------------------------------------------------------------------------
#pragma pack(push, 1)
// One entry of a single-interface request (20 bytes).
struct uidb_feature_entry {
    uint32_t dir;        // 0 ingress, 1 egress
    uint32_t np;         // network processor, or RVP_UIDB_NP_ALL
    uint32_t feature_id; // QOS_UIDB_FEATURE_*
    uint32_t value;
    uint32_t rsvd_16;
};
// Single-interface request: header (8 bytes) and `count` entries.
struct uidb_feature_req {
    uint32_t ifh;
    uint16_t count;         // k
    uint16_t entries_bytes; // 20 x k
    uidb_feature_entry entries[];
};
// One entry of a batch request (28 bytes).
struct uidb_batch_entry {
    uint32_t ifh;
    uint32_t rsvd_4;
    uint32_t dir;
    uint32_t np;
    uint32_t feature_id;
    uint32_t value;
    uint32_t rsvd_24;
};
// Batch request: header (40 bytes, zero but for the count and size) and `count` entries.
struct uidb_feature_batch {
    uint8_t rsvd_0[20];
    uint32_t count;         // m
    uint32_t entries_bytes; // 28 x m
    uint8_t rsvd_28[12];
    uidb_batch_entry entries[];
};
#pragma pack(pop)
static_assert(sizeof(uidb_feature_entry) == 20);
static_assert(sizeof(uidb_feature_req) == 8);
static_assert(sizeof(uidb_batch_entry) == 28);
static_assert(sizeof(uidb_feature_batch) == 40);
static_assert(offsetof(uidb_feature_batch, count) == 20);
static_assert(offsetof(uidb_feature_batch, entries_bytes) == 24);

// Bytes of a request with `count` entries.
constexpr size_t uidb_feature_req_bytes(size_t count)
{
    return sizeof(uidb_feature_req) + count * sizeof(uidb_feature_entry);
}
constexpr size_t uidb_feature_batch_bytes(size_t count)
{
    return sizeof(uidb_feature_batch) + count * sizeof(uidb_batch_entry);
}

// ---- Client calls ---------------------------------------------------------------------------
// Sets the features of one interface; see the answers at the top.
uint32_t rvp_uidb_set_feature(rvp_uidb_conn_t *conn, const uidb_feature_req *req);
// Sets features of many interfaces; see the answers at the top.
uint32_t rvp_uidb_set_feature_batch(rvp_uidb_conn_t *conn, const uidb_feature_batch *batch);
// Lists the stored (non-zero) words as batch entries, sorted by interface, direction, NP and
// feature id: the first `max` into `out`, and the number of all of them in `*count` (also when
// more than `max`). Returns 0; QOS_EA_ERR_UIDB_DOWN (or the fault's code) for the fault
// "rvp_uidb_get_features" or a server that is down; RVP_UIDB_ERR_NOT_CONNECTED for a null
// connection; RVP_UIDB_ERR_BAD_REQ for a null `count`, or a null `out` with a `max`. Not logged.
uint32_t rvp_uidb_get_features(rvp_uidb_conn_t *conn, uidb_batch_entry *out, uint32_t max,
                               uint32_t *count);

namespace plat
{

// ---- Feature words --------------------------------------------------------------------------
// One stored word.
struct uidb_word {
    uint32_t ifh;
    uint32_t dir;
    uint32_t np;
    uint32_t feature_id;
    uint32_t value;
    bool operator==(const uidb_word &) const = default;
};

// Returns the width in bits of a feature's value (1 to 32), or 0 for an unknown feature id.
unsigned uidb_feature_width_bits(uint32_t feature_id);
// Returns the feature's constant name without its prefix ("ENABLE", "UIDB_INDEX"), or "" for
// an unknown id.
const char *uidb_feature_name(uint32_t feature_id);

// Returns the word at (ifh, dir, np, feature id), 0 when none is stored. Constant cost.
uint32_t uidb_word_get(uint32_t ifh, uint32_t dir, uint32_t np, uint32_t feature_id);
// Returns every stored (non-zero) word, sorted by interface, direction, NP and feature id.
std::vector<uidb_word> uidb_words();
// Returns the stored words of one interface, sorted the same way.
std::vector<uidb_word> uidb_words_of(uint32_t ifh);
// Forgets every word, in memory and in the record log (tests, drivers).
void uidb_words_clear();
// Drops what this process holds of the words, so that the next read takes the record log as
// another process (a killed agent) left it. The call log and scripts stay.
void uidb_reload();

// ---- Call log -------------------------------------------------------------------------------
enum class uidb_call_kind { single, batch };

// One call as the client made it and the answer it got.
struct uidb_call {
    uint64_t seq;                 // 1 for the first call of the process
    uidb_call_kind kind;          //
    uint32_t ifh;                 // the request's interface (single calls; 0 for batches)
    uint32_t count;               // entry count as the request gave it
    uint32_t entries_bytes;       // byte size as the request gave it
    std::vector<uidb_word> entry; // the entries as sent (empty when the header was refused)
    uint32_t rc;                  // the answer
    int32_t failed_entry;         // index of the entry that was refused or failed, else -1
};

// The log keeps the latest calls: at most this many, packed in at most this many bytes (40 per
// call and 20 per entry: the seven full batches of the largest port, or 256 calls of a
// sub-interface's attach in about 128 kB). The oldest calls go first; the latest call is always
// kept whole. The log's buffer shrinks again once the calls kept take under an eighth of it
// (byte_ring.h), so it costs up to 2 MB only while it holds such batches; its pages are a file's
// of the runtime directory, out of the process once it is idle.
constexpr size_t UIDB_LOG_MAX_CALLS = 256;
constexpr size_t UIDB_LOG_MAX_BYTES = 2u << 20;

// Returns the logged calls, oldest first.
std::vector<uidb_call> uidb_call_log();
// Returns the number of calls made since the process started (or the log was cleared).
uint64_t uidb_call_total();
void uidb_call_log_clear();

// ---- Scripted results -----------------------------------------------------------------------
// Makes entry `entry` (from 0) of the `nth` call (from 1, counted from now) of `kind` fail with
// `code` (non-zero). Several scripts may wait at once; each fires once. The n-th whole call is
// failed through the fault command instead ("rvp_uidb_set_feature" / "..._batch" with the
// n-th and code form).
void uidb_script_entry_fail(uidb_call_kind kind, uint32_t nth, uint32_t entry, uint32_t code);
// Drops every waiting script.
void uidb_script_clear();

// ---- Show -----------------------------------------------------------------------------------
// The words per interface as a person reads them: one block per interface and direction, one
// line per NP with "FEATURE=value" pairs (uidb_show.cpp).
std::string uidb_show_text();
// The same as JSON: {"interfaces": [{"ifh": "0x..", "dir": "in"|"out", "np": n | "all",
// "features": {"ENABLE": 1, ...}}], "words": n, "calls": total}.
json uidb_show_json();
// A call-log record as JSON: {"seq", "kind", "ifh", "count", "bytes", "entries": [[ifh, dir,
// np, id, value], ...], "rc", "failed_entry"}.
json uidb_call_json(const uidb_call &call);

// Registers the control commands (once; the store registers them when the program starts):
// "uidb" {"json":
// bool, "ifh": optional, "log": optional count of latest calls} and "uidb_script" {"kind":
// "single"|"batch", "nth", "entry", "code"} or {"clear": true}.
void uidb_register_ctl();

} // namespace plat
