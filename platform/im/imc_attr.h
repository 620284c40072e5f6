// Interface-manager attribute search of the stand-in platform: the subscriber interfaces under a
// parent interface, answered from the "subscribers" section of card.json (an entry's
// "parent_ifh" and "im_type"; see docs/runtime-directory.md).
//
// A search takes query entries and answers one result per entry: a status word and the list of
// matching interfaces, in card order. An entry's status is 0 (also for an empty list) unless
// the fault "imc_attr_find_entry" hits for it (each entry asks once, in order), which gives
// that entry IMC_ERR_FAULT (or the fault's code) and an empty list.
//
// Memory: the answer is allocated here and released by the caller with
// imc_attr_find_results_free(). The card is indexed once per change of the documents, so a
// search costs the same whatever the card's size. Thread-safety: every call may be made from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/im/imc.h"
#include "platform/runtime/runtime.h"

// Interface-manager types of the two subscriber kinds.
constexpr uint16_t IMC_IFT_SUBSCRIBER_A = 65;
constexpr uint16_t IMC_IFT_SUBSCRIBER_B = 66;

#pragma pack(push, 1)
// One query entry (64 bytes, zeroed before use).
struct imc_attr_query {
    uint8_t rsvd_0[16];
    uint16_t im_type;   // 16: interface type searched for
    uint8_t state_mask; // 18: 0xff, any state (not checked)
    uint8_t rsvd_19[21];
    uint32_t parent_ifh; // 40: the parent whose interfaces are searched
    uint8_t rsvd_44[20];
};
// One interface found (16 bytes); its first word is the interface handle.
struct imc_attr_found {
    uint32_t ifh;
    uint32_t im_type;
    uint32_t parent_ifh;
    uint32_t rsvd_12;
};
// The result of one query entry (24 bytes).
struct imc_attr_find_result {
    uint32_t count;        // 0: interfaces found
    uint32_t status;       // 4: 0, or the entry's failure
    imc_attr_found *found; // 8: `count` records, null when none
    uint64_t rsvd_16;
};
#pragma pack(pop)
static_assert(sizeof(imc_attr_query) == 64);
static_assert(offsetof(imc_attr_query, im_type) == 16);
static_assert(offsetof(imc_attr_query, state_mask) == 18);
static_assert(offsetof(imc_attr_query, parent_ifh) == 40);
static_assert(sizeof(imc_attr_found) == 16);
static_assert(sizeof(imc_attr_find_result) == 24);
static_assert(offsetof(imc_attr_find_result, found) == 8);

// Searches the interfaces of each of the `count` query entries; stores in *out_results an array
// of `count` results (null for a count of 0). `conn_ctx` (the client's interface-manager
// context) and `flags` are not used by the stand-in. Answers 0, IMC_ERR_INVALID for a null
// out-pointer or null entries with a non-zero count (then *out_results is null), or
// IMC_ERR_FAULT (or the fault's code) when the fault "imc_attr_find" hits, ENOMEM when the
// answer cannot be allocated.
int imc_attr_find(void *conn_ctx, uint32_t count, const imc_attr_query *entries, uint32_t flags,
                  imc_attr_find_result **out_results);
// Releases an answer of `count` results (null is fine).
void imc_attr_find_results_free(imc_attr_find_result *results, uint32_t count);

// ---- Attribute notifications ---------------------------------------------------------------
// The bandwidth attribute (id 28, a u32 in kbps) of an interface. A program registers its
// notification callback with imc_register_callback(ctx, reg, IMC_REG_ATTR_NOTIFY, &handle) (no
// filter; the context may be null, the service is not tied to the message binding) and its
// interest with imc_attr_register(); the stand-in then delivers each change a driver reports
// (plat::im_attr_notify, control command "im_attr_bw") as a notification of one record on the
// program's own loop (pulse IMC_ATTR_PULSE). A second registration of the same callback on the
// same loop replaces the first, so a program that registers again after a reconnection is told
// once.
constexpr int IMC_REG_ATTR_NOTIFY = 0x40;
constexpr int IMC_ATTR_PULSE = 0xfe11;
constexpr uint16_t IMC_ATTR_NOTIF_VALUES = 20; // notification type: attribute values
constexpr uint16_t IMC_ATTR_BANDWIDTH = 28;    // attribute id of the bandwidth

#pragma pack(push, 1)
// One attribute of a notification record (24 bytes).
struct imc_attr_value {
    uint16_t id; // 0
    uint8_t rsvd_2[6];
    uint64_t len;      // 8: bytes of the value
    const void *value; // 16
};
// One notification record (64 bytes); the records of a notification follow each other by
// `record_len`, the first carries the count.
struct imc_attr_notif {
    uint32_t record_len; // 0
    uint16_t type;       // 4: IMC_ATTR_NOTIF_VALUES
    uint8_t rsvd_6[6];
    uint32_t count; // 12: records of the notification (first record)
    uint8_t rsvd_16[4];
    uint32_t ifh; // 20
    uint8_t rsvd_24[32];
    const imc_attr_value *attr; // 56
};
#pragma pack(pop)
static_assert(sizeof(imc_attr_value) == 24);
static_assert(offsetof(imc_attr_value, len) == 8);
static_assert(offsetof(imc_attr_value, value) == 16);
static_assert(sizeof(imc_attr_notif) == 64);
static_assert(offsetof(imc_attr_notif, type) == 4);
static_assert(offsetof(imc_attr_notif, count) == 12);
static_assert(offsetof(imc_attr_notif, ifh) == 20);
static_assert(offsetof(imc_attr_notif, attr) == 56);

// The attribute-notification half of imc_register_callback: stores `cb` for `evm` (replacing an
// earlier registration of the same pair) and answers 0 with its handle, or IMC_ERR_INVALID.
int imc_attr_notify_register(event_mgr *evm, imc_msg_cb_fn cb, uint32_t *out_handle);
// Removes an attribute-notification registration; true when `handle` was one.
bool imc_attr_notify_unregister(uint32_t handle);
// Records the interest of registration `cb_handle` in the bandwidth of the `count` interface
// types of `entries`, writing 0 per entry into `results` (may be null), or IMC_ERR_FAULT (the
// fault's code) for an entry the fault "imc_attr_register_entry" hits (asked once per entry, in
// order). The stand-in reports every change whatever the type. Answers 0, IMC_ERR_INVALID for an
// unknown handle or null entries, or IMC_ERR_FAULT (the fault's code) when the fault
// "imc_attr_register" hits.
int imc_attr_register(void *conn_ctx, uint32_t count, const imc_attr_query *entries,
                      uint32_t cb_handle, uint32_t *results);

// ---- One-shot attribute queries -------------------------------------------------------------
// The attribute library: im_attr_init() gives a handle, im_attr_get2() reads the bandwidth of a
// list of interfaces. The stand-in answers one current value per interface: the value last
// reported for it (plat::im_attr_notify), kept in the runtime directory across restarts, unless
// card.json's "bandwidth_kbps" of the interface changed after that report (a driver edits the
// card to change a speed while the programs are down: the later word wins); else the card's
// value. An interface with neither, or an attribute other than the bandwidth, gets the item
// code IM_ATTR_GET_NO_VALUE.
constexpr uint32_t IM_ATTR_GET_NO_VALUE = 0x41ca9200;

#pragma pack(push, 1)
// Options of im_attr_init (16 bytes).
struct im_attr_init_opts {
    uint32_t kind; // 0: 2
    uint8_t rsvd_4[4];
    event_mgr *evm; // 8
};
// A query (40 bytes): `count` interfaces, one attribute.
struct im_attr_get2_req {
    uint32_t count; // 0
    uint8_t rsvd_4[4];
    const uint32_t *ifhs; // 8
    uint64_t rsvd_16;
    uint32_t attr_count; // 24: 1
    uint8_t rsvd_28[4];
    const uint32_t *attr_ids; // 32
};
// One answered item (24 bytes).
struct im_attr_get2_item {
    uint32_t ifh;     // 0
    uint32_t attr_id; // 4
    uint32_t len;     // 8
    uint8_t rsvd_12[4];
    const void *value; // 16
};
// The answer: `count` items and their codes, allocated by im_attr_get2.
struct im_attr_get2_resp {
    im_attr_get2_item *items; // 0
    uint32_t *codes;          // 8
};
#pragma pack(pop)
static_assert(sizeof(im_attr_init_opts) == 16);
static_assert(sizeof(im_attr_get2_req) == 40);
static_assert(offsetof(im_attr_get2_req, attr_count) == 24);
static_assert(offsetof(im_attr_get2_req, attr_ids) == 32);
static_assert(sizeof(im_attr_get2_item) == 24);
static_assert(offsetof(im_attr_get2_item, value) == 16);

// Stores a library handle in *handle. Answers 0, IMC_ERR_INVALID for a null handle pointer or
// options, or the code of the fault "im_attr_init".
int im_attr_init(uint32_t size, const im_attr_init_opts *opts, void **handle);
// Answers the query in *resp (released with im_attr_get2_free). Answers 0 when every item
// holds a value; IM_ATTR_GET_NO_VALUE, with the answer, when an item has none; IMC_ERR_INVALID
// (no answer) for a bad handle or query; the code of the fault "im_attr_get2" (no answer).
int im_attr_get2(void *handle, uint32_t flags, const im_attr_get2_req *req,
                 im_attr_get2_resp **resp);
// Releases an answer of `count` items (null is fine).
void im_attr_get2_free(void *handle, uint32_t flags, uint32_t count, im_attr_get2_resp *resp);

namespace plat
{
// Reports a new bandwidth of `ifh` to every registered attribute callback, on its loop, and
// keeps it, with card.json's value of the moment, in the runtime directory ("im_attr.json",
// written atomically) as the value later queries answer, also those of a program started later
// in the same directory. Answers false with *err when none is registered or a pulse cannot be
// sent (the value is kept all the same), or when the value cannot be kept (the disk refuses it:
// then nothing is sent). Does not change card.json.
bool im_attr_notify(uint32_t ifh, uint32_t kbps, std::string *err);
// Keeps an ANCP report of `ifh` on the caps `caps` in the same file: `fields`, the report's
// header fields that are the interface's attachment data (`qos_bw` and the broadband parameters
// of im_ancp_fields()), with the configured attachment's values of them at the report. A real
// interface manager holds what it reported and sends it in the interface's attachment again.
bool im_ancp_keep(uint32_t ifh, uint32_t caps, const plat::json &fields, std::string *err);
// `attachment` (a record of config.json's "attachments") with the kept ANCP report of its
// interface and caps written into its header, unless config.json's attachment changed those
// fields since the report (the latest word wins); else `attachment` as it is.
plat::json im_ancp_applied(const plat::json &attachment);
// The header fields an ANCP report gives as the interface's attachment data.
const std::vector<const char *> &im_ancp_fields();
// Forgets the attribute registrations and the reported values, their file too (tests).
void im_attr_reset();
} // namespace plat
