// Interface-manager message formats: the records that cross between the interface manager's
// client library and an execution agent on the execution-agent message stream, the byte-order
// swap of the 176-byte attachment header, and a builder for the batch reply. Reading a message
// (bounds-checked, with traced refusals) is the client library's: platform/im/im_batch.h.
//
// Memory: a message belongs to the client library and lives only for the message callback. A
// reply's arrays are allocated with calloc by the builder, owned by the caller and released with
// im_reply_release().
// Thread-safety: none needed; every function works on the caller's records only.
#pragma once

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>

#include "common/errors.h"

static_assert(sizeof(void *) == 8, "the message records carry 64-bit pointers");

// ---- Commands, caps ids and request kinds --------------------------------------------------
constexpr uint16_t IM_CMD_EOR = 9; // end of the caps replay; never answered
constexpr uint16_t IM_CMD_CAPS_ADD = 26;
constexpr uint16_t IM_CMD_CAPS_REM = 27;
constexpr uint16_t IM_CMD_UL_ADD = 28;        // underlying-interface add
constexpr uint16_t IM_CMD_UL_REM = 29;        // underlying-interface remove
constexpr uint16_t IM_CMD_DPC = 30;           // request batch
constexpr uint16_t IM_CMD_INIT_DATA_UPD = 31; // initialisation-data update

constexpr uint16_t IM_CAPS_INGRESS = 165;
constexpr uint16_t IM_CAPS_EGRESS = 166;

constexpr uint32_t IM_DPC_GET_STATS = 0;
constexpr uint32_t IM_DPC_CLEAR_STATS = 1;
constexpr uint32_t IM_DPC_NOTHING = 2;
constexpr uint32_t IM_DPC_CONFIG_DATA = 3;
constexpr uint32_t IM_DPC_POLICY_CHANGE = 4;
constexpr uint32_t IM_DPC_CLEAR_ALL_STATS = 5;
constexpr uint32_t IM_DPC_GET_STATS_ALL_MBRS = 6;

constexpr uint32_t IM_REPL_TYPE_LISTS = 1; // the record carries its member lists

// ---- Records -------------------------------------------------------------------------------
#pragma pack(push, 1)

// A satellite base record of an underlying-interface list: the base interfaces of one member.
struct im_sat_base_info {
    uint32_t base_count; // 1 to IM_SAT_BASE_MAX accepted
    uint8_t rsvd_4[4];
    uint32_t *base_ifh_array;
    uint8_t rsvd_16[8];
};
constexpr uint32_t IM_SAT_BASE_MAX = 10;
constexpr size_t IM_REPL_DATA_BYTES = 16; // one bundle replication record

// The members of an interface in one role (latest, affected, new or deleted).
struct im_ul_list {
    uint32_t count;
    uint8_t rsvd_4[4];
    uint32_t *ifh_array;         // count interface handles
    uint8_t *repl_data;          // count 16-byte bundle replication records
    im_sat_base_info *base_info; // count satellite base records
};

// One record of a message batch; the first record's opcode and bulk_count describe the batch.
struct im_caps_record {
    uint32_t record_len; // next record = this record + record_len
    uint16_t opcode;
    uint16_t id;
    uint32_t index;
    uint32_t bulk_count;
    uint8_t rsvd_16[4];
    uint32_t ifh;
    uint16_t proto;
    uint16_t caps;
    uint16_t intf_type;
    uint8_t rsvd_30[74];
    uint64_t init_data_size_bytes;
    uint8_t *init_data; // starts with a qos_ea_init_data_hdr in network byte order
    uint32_t repl_type;
    uint8_t rsvd_124[4];
    im_ul_list latest;
    im_ul_list affected;
    im_ul_list new_or_deleted;
    uint8_t rsvd_224[56];
    uint32_t keep_failed_members;
    uint8_t rsvd_284[20];
    uint32_t init_data_type;
    uint32_t dpc_type;
    uint64_t dpc_params_len_bytes;
    uint8_t *dpc_params; // network byte order; its layout belongs to the request handlers
};

constexpr size_t IM_POLICY_NAME_BYTES = 64;
constexpr size_t IM_INSTANCE_NAME_BYTES = 33;

// The attachment header at the start of an attachment's initialisation data.
struct qos_ea_init_data_hdr {
    uint32_t first_word;
    uint32_t parent_ifhandle;
    uint16_t parent_intf_type;
    uint16_t basecaps_type;
    uint32_t acct_type;
    int32_t user_overhead_bytes;
    uint32_t attach_flags;
    uint16_t intf_type;
    uint8_t rsvd_26[2];
    uint32_t qos_bw_kbps;
    char policy_name[IM_POLICY_NAME_BYTES];
    char instance_name[IM_INSTANCE_NAME_BYTES];
    uint8_t rsvd_129[33];
    int16_t l2_overhead_bytes;
    uint16_t bng_flags;
    uint8_t rsvd_166[2];
    int32_t igmp_bw_usage;
    uint32_t min_shape_bw;
};

constexpr uint32_t IM_ATTACH_SFRAG_PARENT = 0x80;
constexpr uint32_t IM_ATTACH_HW_BITS_VALID = 0x40;
constexpr uint16_t IM_BNG_ATM_CELL_TAX = 0x1;
constexpr uint16_t IM_BNG_L2_OVHD_OFFSET = 0x2;

// The side record of a get-statistics reply.
struct im_dpc_reply_data {
    uint32_t flags; // IM_DPC_REPLY_FLAGS
    uint8_t rsvd_4[12];
    uint64_t *payload_len_array; // n payload lengths
    uint8_t rsvd_24[8];
    void **payload_array; // n payloads, released by im_reply_release()
};
constexpr uint32_t IM_DPC_REPLY_FLAGS = 6;

// The reply handed to imc_ea_notif_reply with the number of replied records n.
struct im_notif_reply {
    uint16_t cmd;
    uint8_t rsvd_2[2];
    uint32_t cb_handle;
    uint32_t *ifh_array; // n interface handles
    uint16_t proto;
    uint16_t caps;
    uint8_t rsvd_20[12];
    im_dpc_reply_data *dpc_reply;
    uint32_t dpc_type; // DPC kind or initialisation-data type answered (commands 30, 31)
    uint8_t rsvd_44[4];
    uint32_t *status_array;      // n result codes
    uint32_t **mbr_status_array; // n arrays, one result code per member of the record's list
};

#pragma pack(pop)

// The parameter block (`dpc_params`) of a statistics item of a request batch: get, clear and
// clear-all items carry it, big-endian on the wire (124 bytes). The two names are not
// NUL-terminated on the wire.
struct stats_req {
    uint32_t word0;
    uint32_t if_type;   // must be 1
    uint32_t caps_type; // 0 ingress, 1 egress
    uint32_t cmd_code;  // 0 to 12
    uint32_t member_ifh;
    char spi_name[36];
    uint32_t since_clear;
    char policy_name[64];
};
static_assert(sizeof(stats_req) == 124);
static_assert(offsetof(stats_req, spi_name) == 20);
static_assert(offsetof(stats_req, since_clear) == 56);
static_assert(offsetof(stats_req, policy_name) == 60);

static_assert(sizeof(im_sat_base_info) == 24);
static_assert(sizeof(im_ul_list) == 32);
static_assert(offsetof(im_ul_list, ifh_array) == 8);
static_assert(offsetof(im_ul_list, repl_data) == 16);
static_assert(offsetof(im_ul_list, base_info) == 24);

static_assert(offsetof(im_caps_record, opcode) == 4);
static_assert(offsetof(im_caps_record, id) == 6);
static_assert(offsetof(im_caps_record, index) == 8);
static_assert(offsetof(im_caps_record, bulk_count) == 12);
static_assert(offsetof(im_caps_record, ifh) == 20);
static_assert(offsetof(im_caps_record, proto) == 24);
static_assert(offsetof(im_caps_record, caps) == 26);
static_assert(offsetof(im_caps_record, intf_type) == 28);
static_assert(offsetof(im_caps_record, init_data_size_bytes) == 104);
static_assert(offsetof(im_caps_record, init_data) == 112);
static_assert(offsetof(im_caps_record, repl_type) == 120);
static_assert(offsetof(im_caps_record, latest) == 128);
static_assert(offsetof(im_caps_record, affected) == 160);
static_assert(offsetof(im_caps_record, new_or_deleted) == 192);
static_assert(offsetof(im_caps_record, keep_failed_members) == 280);
static_assert(offsetof(im_caps_record, init_data_type) == 304);
static_assert(offsetof(im_caps_record, dpc_type) == 308);
static_assert(offsetof(im_caps_record, dpc_params_len_bytes) == 312);
static_assert(offsetof(im_caps_record, dpc_params) == 320);
static_assert(sizeof(im_caps_record) == 328);

static_assert(offsetof(qos_ea_init_data_hdr, parent_ifhandle) == 4);
static_assert(offsetof(qos_ea_init_data_hdr, parent_intf_type) == 8);
static_assert(offsetof(qos_ea_init_data_hdr, basecaps_type) == 10);
static_assert(offsetof(qos_ea_init_data_hdr, acct_type) == 12);
static_assert(offsetof(qos_ea_init_data_hdr, user_overhead_bytes) == 16);
static_assert(offsetof(qos_ea_init_data_hdr, attach_flags) == 20);
static_assert(offsetof(qos_ea_init_data_hdr, intf_type) == 24);
static_assert(offsetof(qos_ea_init_data_hdr, qos_bw_kbps) == 28);
static_assert(offsetof(qos_ea_init_data_hdr, policy_name) == 32);
static_assert(offsetof(qos_ea_init_data_hdr, instance_name) == 96);
static_assert(offsetof(qos_ea_init_data_hdr, l2_overhead_bytes) == 162);
static_assert(offsetof(qos_ea_init_data_hdr, bng_flags) == 164);
static_assert(offsetof(qos_ea_init_data_hdr, igmp_bw_usage) == 168);
static_assert(offsetof(qos_ea_init_data_hdr, min_shape_bw) == 172);
static_assert(sizeof(qos_ea_init_data_hdr) == 176);

static_assert(offsetof(im_dpc_reply_data, payload_len_array) == 16);
static_assert(offsetof(im_dpc_reply_data, payload_array) == 32);
static_assert(sizeof(im_dpc_reply_data) == 40);

static_assert(offsetof(im_notif_reply, cb_handle) == 4);
static_assert(offsetof(im_notif_reply, ifh_array) == 8);
static_assert(offsetof(im_notif_reply, proto) == 16);
static_assert(offsetof(im_notif_reply, caps) == 18);
static_assert(offsetof(im_notif_reply, dpc_reply) == 32);
static_assert(offsetof(im_notif_reply, dpc_type) == 40);
static_assert(offsetof(im_notif_reply, status_array) == 48);
static_assert(offsetof(im_notif_reply, mbr_status_array) == 56);
static_assert(sizeof(im_notif_reply) == 64);

// ---- Attachment header ---------------------------------------------------------------------
// Swaps the numeric fields of a header in place between network and host order (the same swap
// converts either way); the names are not touched. Inline so that the stand-in interface
// manager builds messages with the same conversion.
inline void qos_ea_init_data_hdr_swap(qos_ea_init_data_hdr *h)
{
    h->first_word = ntohl(h->first_word);
    h->parent_ifhandle = ntohl(h->parent_ifhandle);
    h->acct_type = ntohl(h->acct_type);
    h->user_overhead_bytes = int32_t(ntohl(uint32_t(h->user_overhead_bytes)));
    h->attach_flags = ntohl(h->attach_flags);
    h->qos_bw_kbps = ntohl(h->qos_bw_kbps);
    h->igmp_bw_usage = int32_t(ntohl(uint32_t(h->igmp_bw_usage)));
    h->min_shape_bw = ntohl(h->min_shape_bw);
    h->parent_intf_type = ntohs(h->parent_intf_type);
    h->basecaps_type = ntohs(h->basecaps_type);
    h->intf_type = ntohs(h->intf_type);
    h->l2_overhead_bytes = int16_t(ntohs(uint16_t(h->l2_overhead_bytes)));
    h->bng_flags = ntohs(h->bng_flags);
}
// Copies a header's policy name into dst (dst_bytes >= 1): at most 64 characters, always
// terminated, the rest of dst zeroed. Returns the copied length.
size_t im_policy_name_copy(char *dst, size_t dst_bytes, const qos_ea_init_data_hdr *hdr);

// ---- Replies -------------------------------------------------------------------------------
// Which arrays a reply carries (the table of who fills what).
constexpr uint32_t IM_REPLY_HANDLES = 0x1;
constexpr uint32_t IM_REPLY_STATUS = 0x2;
constexpr uint32_t IM_REPLY_MEMBERS = 0x4;
constexpr uint32_t IM_REPLY_DPC = 0x8;

// Zeroes *reply and sets command and callback handle, then allocates zeroed arrays of n entries
// for the parts asked for. Answers 0, QOS_EA_ERR_INVALID for a null reply, or QOS_EA_ERR_NOMEM
// after releasing what it allocated.
qos_rc im_reply_create(im_notif_reply *reply, uint16_t cmd, uint32_t cb_handle, uint32_t n,
                       uint32_t parts);
// Sets the protocol and caps id of the record the reply names.
void im_reply_set_source(im_notif_reply *reply, uint16_t proto, uint16_t caps);
// Fills entry i (below n) of the handle and status arrays that exist.
void im_reply_set_record(im_notif_reply *reply, uint32_t i, uint32_t ifh, qos_rc status);
// Gives record i a copy of count member codes (count may be 0: an empty array is kept as null).
// Answers 0 or QOS_EA_ERR_NOMEM; does not check i against n.
qos_rc im_reply_set_members(im_notif_reply *reply, uint32_t i, const uint32_t *codes,
                            uint32_t count);
// Builds the single-record reply of a clear, clear-all, configuration-data or policy-change
// item: n is 1, proto 0, the caps id, the kind answered, one handle and one status.
qos_rc im_reply_single(im_notif_reply *reply, uint16_t cmd, uint32_t cb_handle, uint16_t caps,
                       uint32_t kind, uint32_t ifh, qos_rc status);
// Releases every array of a reply of n records, the member arrays and payloads first, and
// zeroes the reply. Null arrays are skipped.
void im_reply_release(im_notif_reply *reply, uint32_t n);
