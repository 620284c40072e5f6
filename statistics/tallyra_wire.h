// Request and reply records of the statistics library, in both of its forms.
//
// Keeps: nothing; these are layouts only. Every field is in host byte order in both forms.
// The message form ("/dev/tallyra_ea") prefixes each request with the platform's 20-byte message
// header and a u32 request code; the direct-call form (inside the agent) starts with the u32
// request code and a u32 that is not read. Field offsets are an interface with the agent's
// statistics code and with hosts of the shared library, so each record is checked below.
// Thread-safety: plain data.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Request codes and status words -------------------------------------------------------
enum : uint32_t {
    // Exists in the message form only; the direct-call form treats this code as a bad request.
    QOS_STATS_REQ_INIT = 1,
    QOS_STATS_REQ_CREATE = 2,
    QOS_STATS_REQ_DELETE = 3,
    QOS_STATS_REQ_DELETE_ALL = 4,
    QOS_STATS_REQ_GET = 5,
    QOS_STATS_REQ_CLEAR = 6,
    QOS_STATS_REQ_DELETE_V2 = 7,
    QOS_STATS_REQ_RECREATE = 8,
    QOS_STATS_REQ_BULK_CLEAR = 9,
    QOS_STATS_REQ_IDLE_TS_GET = 10,
};

enum : uint32_t {
    // Success is 1, not 0. The value returned by the direct-call entry point works the other way
    // round, with 0 for a call that went through.
    QOS_STATS_STATUS_OK = 1,
    // Also the answer to an INIT that is too short or carries fewer entries than it declares.
    QOS_STATS_STATUS_CREATE_FAILED = 2,
    QOS_STATS_STATUS_DELETE_FAILED = 3,
    QOS_STATS_STATUS_GET_FAILED = 4,
    QOS_STATS_STATUS_NOT_FOUND = 5,
};

// Type and subtype together form the filter with which the request loop attaches its handler; a
// sender must set both.
constexpr uint16_t QOS_STATS_MSG_TYPE = 0x8063;
constexpr uint16_t QOS_STATS_MSG_SUBTYPE = 0x0C43;

// Sizes the class arrays of both create records and the sfrag arrays of the GET reply, so changing
// it moves the fields behind them.
constexpr uint32_t QOS_STATS_MAX_CLASSES = 1024;
constexpr uint32_t QOS_STATS_MAX_SLOTS = 7000; // counter slots of one GET reply
// Bounds the table of queue bases in both forms; an np index must stay below it.
constexpr uint32_t QOS_STATS_MAX_NP = 8;
constexpr size_t QOS_STATS_QBASE_ENTRY_BYTES = 260;
// The limit differs by form, 5 here and 8 for direct calls, and fixes where the embedded create
// record starts in DELETE v2.
constexpr uint32_t QOS_STATS_MSG_MAX_INACTIVE = 5;
constexpr uint32_t QOS_STATS_DC_MAX_INACTIVE = 8;

// Class entry bits.
constexpr uint16_t NODE_FLAG_LEAF = 0x01;    // match counter
// Gives queue counters only together with POLICE_FLAG_QSTATS.
constexpr uint16_t NODE_FLAG_QLEAF = 0x02;   // queue leaf
constexpr uint16_t NODE_FLAG_DC_QONE = 0x10; // direct-call: queue counters with one drop
// Either 3A or 3B yields three policer slots in the message form but four in the direct-call form.
constexpr uint16_t POLICE_FLAG_3A = 0x04;
constexpr uint16_t POLICE_FLAG_3B = 0x08;
// Tested before the other policer bits, so it wins when several are set.
constexpr uint16_t POLICE_FLAG_4 = 0x10;
// With node_flags 0x03, police_flags 0x84 and num_wred 3, the message form has 3 policer slots and
// 2 + 3 = 5 queue slots; the direct-call form has 4 and 1 + 3 = 4.
constexpr uint16_t POLICE_FLAG_QSTATS = 0x80;
// Counts only if none of the 3A, 3B and 4 bits is set.
constexpr uint16_t POLICE_FLAG_2 = 0x100;

// ---- Message form -------------------------------------------------------------------------
struct qos_stats_msg_head {
    uint8_t msg_hdr[20]; // u16 type at 0, u16 subtype at 2; nothing else is read
    uint32_t req_code;
};
static_assert(sizeof(qos_stats_msg_head) == 24);

// Records whose body is the same in both forms; only the head differs.
template <class Head> struct qos_stats_delete_rec {
    // Both heads, 24 and 8 bytes, are multiples of 8, so the 64-bit fields follow without a gap.
    // The body takes 48 bytes, giving 72 and 56 in all.
    Head head;
    uint64_t qos_ifh;
    uint64_t svlan_qos_ifh;
    uint8_t final_report;
    // Written-out padding that keeps the next 64-bit field on a multiple of 8.
    uint8_t pad0[7];
    uint64_t sfrag_parent_qos_ifh;
    uint8_t sfrag_info;
    uint8_t pad1;
    uint16_t psfrag_walk_idx;
    uint32_t pad2;
    uint64_t pwhe_agg_qos_ifh;
};

template <class Head> struct qos_stats_get_rec {
    // The body adds 16 bytes to either head, which makes 40 and 24.
    Head head;
    uint64_t qos_ifh;
    uint32_t read_hw;
    uint32_t pad0;
};

template <class Head> struct qos_stats_key_rec { // CLEAR and IDLE_TS_GET
    Head head;
    uint64_t qos_ifh;
};

// Differs from the direct-call entry only in the length of node_handle. That one is 28 bytes
// longer, so each later field lies 28 bytes further on there: serv_acct_id is at 44 here and at 72
// there.
struct qos_stats_class_msg {
    uint32_t stats_id;
    uint32_t class_ids[2];
    uint16_t node_flags;
    uint16_t police_flags;
    uint8_t num_wred;
    uint8_t pad0[3];
    uint8_t node_handle[24];
    uint32_t serv_acct_id;
    uint8_t depth;
    uint8_t sa_flag;
    uint16_t psfrag_walk_idx;
    uint8_t sfrag_info;
    uint8_t pad1[3];
};
static_assert(sizeof(qos_stats_class_msg) == 56);
static_assert(offsetof(qos_stats_class_msg, node_flags) == 12);
static_assert(offsetof(qos_stats_class_msg, num_wred) == 16);
static_assert(offsetof(qos_stats_class_msg, node_handle) == 20);
static_assert(offsetof(qos_stats_class_msg, serv_acct_id) == 44);
static_assert(offsetof(qos_stats_class_msg, depth) == 48);
static_assert(offsetof(qos_stats_class_msg, psfrag_walk_idx) == 50);
static_assert(offsetof(qos_stats_class_msg, sfrag_info) == 52);

struct qos_stats_create_msg {
    qos_stats_msg_head head;
    uint64_t qos_ifh;
    uint64_t svlan_qos_ifh;
    uint64_t sfrag_parent_qos_ifh;
    uint64_t pwhe_agg_qos_ifh;
    uint8_t is_svlan;
    uint8_t is_pwhe_agg;
    uint8_t pad0[2];
    // The array always occupies its full length in the record, whatever this count says; there is
    // room for 1024 entries.
    uint32_t num_classes;
    uint8_t sfrag_info;
    uint8_t pad1[3];
    uint32_t is_satellite;
    qos_stats_class_msg classes[QOS_STATS_MAX_CLASSES];
    // Sits behind the whole array: 72 + 1024 * 56 = 57416, even for a request with a single class.
    uint32_t isMacInMac;
    uint32_t subif_ifh;
    uint32_t main_ifh;
    // Spells out the four bytes that round the record up to a multiple of 8, from 57428 to 57432.
    uint32_t pad2;
};
static_assert(sizeof(qos_stats_create_msg) == 57432);
static_assert(offsetof(qos_stats_create_msg, qos_ifh) == 24);
static_assert(offsetof(qos_stats_create_msg, pwhe_agg_qos_ifh) == 48);
static_assert(offsetof(qos_stats_create_msg, is_svlan) == 56);
static_assert(offsetof(qos_stats_create_msg, num_classes) == 60);
static_assert(offsetof(qos_stats_create_msg, sfrag_info) == 64);
static_assert(offsetof(qos_stats_create_msg, is_satellite) == 68);
static_assert(offsetof(qos_stats_create_msg, classes) == 72);
static_assert(offsetof(qos_stats_create_msg, isMacInMac) == 57416);
static_assert(offsetof(qos_stats_create_msg, subif_ifh) == 57420);
static_assert(offsetof(qos_stats_create_msg, main_ifh) == 57424);

using qos_stats_delete_msg = qos_stats_delete_rec<qos_stats_msg_head>;
static_assert(sizeof(qos_stats_delete_msg) == 72);
static_assert(offsetof(qos_stats_delete_msg, final_report) == 40);
static_assert(offsetof(qos_stats_delete_msg, sfrag_parent_qos_ifh) == 48);
static_assert(offsetof(qos_stats_delete_msg, sfrag_info) == 56);
static_assert(offsetof(qos_stats_delete_msg, psfrag_walk_idx) == 58);
static_assert(offsetof(qos_stats_delete_msg, pwhe_agg_qos_ifh) == 64);

struct qos_stats_delete_v2_msg {
    qos_stats_msg_head head;
    uint16_t in_active_sa_cnt;
    uint8_t pad0[2];
    // Five ids end at 28 + 20 = 48, already a multiple of 8, so the create record follows
    // directly.
    uint32_t in_active_sa_ids[QOS_STATS_MSG_MAX_INACTIVE];
    // Embedded whole, with a 24-byte head of its own, so its qos_ifh lies at 48 + 24 = 72 from the
    // start of the request.
    qos_stats_create_msg create;
};
static_assert(sizeof(qos_stats_delete_v2_msg) == 57432 + 48);
static_assert(offsetof(qos_stats_delete_v2_msg, in_active_sa_ids) == 28);
static_assert(offsetof(qos_stats_delete_v2_msg, create) + offsetof(qos_stats_create_msg, qos_ifh) ==
              72);
static_assert(offsetof(qos_stats_delete_v2_msg, create) +
                  offsetof(qos_stats_create_msg, num_classes) ==
              108);
static_assert(offsetof(qos_stats_delete_v2_msg, create) + offsetof(qos_stats_create_msg, classes) ==
              120);

using qos_stats_get_msg = qos_stats_get_rec<qos_stats_msg_head>;
static_assert(offsetof(qos_stats_get_msg, read_hw) == 32);

using qos_stats_key_msg = qos_stats_key_rec<qos_stats_msg_head>; // CLEAR and IDLE_TS_GET
static_assert(sizeof(qos_stats_key_msg) == 32);

struct qos_stats_bulk_clear_msg {
    qos_stats_msg_head head;
    uint16_t num_qosifh;
    // Brings the 64-bit ids to offset 32. A request for three interfaces is thus 32 + 3 * 8 = 56
    // bytes long.
    uint8_t pad0[6];
    uint64_t qos_ifhs[]; // num_qosifh entries
};
static_assert(sizeof(qos_stats_bulk_clear_msg) == 32);

struct __attribute__((packed)) qos_stats_init_msg {
    qos_stats_msg_head head;
    uint32_t num_np;
    // The sender's length, not num_np alone, decides how many entries are read.
    uint8_t entries[]; // num_np entries of 260 bytes
};
static_assert(sizeof(qos_stats_init_msg) == 28);

// The largest request the message form receives: DELETE v2.
constexpr size_t QOS_STATS_MSG_RX_BYTES = sizeof(qos_stats_delete_v2_msg);

struct qos_stats_status_reply_msg {
    // Puts the status in the second word; the direct-call form writes the status alone, at offset
    // 0.
    uint32_t zero;
    uint32_t status;
};
static_assert(sizeof(qos_stats_status_reply_msg) == 8);

struct qos_stats_bulk_reply_msg {
    uint16_t zero;
    uint16_t num_qosifh;
    // One word for each interface, from offset 4 on, so a reply for three is 16 bytes long.
    uint32_t status[];
};
static_assert(sizeof(qos_stats_bulk_reply_msg) == 4);

// ---- Direct-call form ---------------------------------------------------------------------
struct qos_stats_class_dc {
    uint32_t stats_id;
    uint32_t class_ids[2];
    uint16_t node_flags;
    uint16_t police_flags;
    uint8_t num_wred;
    uint8_t pad0[3];
    // NODE_HANDLE_BYTES is taken from this field in the form being built, so shared code must use
    // that constant and no fixed length.
    uint8_t node_handle[52];
    uint32_t serv_acct_id;
    uint8_t depth;
    uint8_t sa_flag;
    uint16_t psfrag_walk_idx;
    uint8_t sfrag_info;
    uint8_t pad1[3];
};
static_assert(sizeof(qos_stats_class_dc) == 84);
static_assert(offsetof(qos_stats_class_dc, serv_acct_id) == 72);
static_assert(offsetof(qos_stats_class_dc, psfrag_walk_idx) == 78);

struct qos_stats_dc_head {
    uint32_t req_code;
    // Keeps the head at 8 bytes, so that the body starts on a 64-bit boundary.
    uint32_t unused;
};

struct qos_stats_create_dc {
    qos_stats_dc_head head;
    uint64_t qos_ifh;
    uint64_t svlan_qos_ifh;
    uint64_t sfrag_parent_qos_ifh;
    uint64_t pwhe_agg_qos_ifh;
    uint8_t is_svlan;
    uint8_t is_pwhe_agg;
    uint8_t pad0[2];
    uint32_t num_classes;
    uint8_t sfrag_info;
    uint8_t pad1[3];
    uint32_t is_satellite;
    // Ends at 56 + 1024 * 84 = 86072, where isMacInMac starts.
    qos_stats_class_dc classes[QOS_STATS_MAX_CLASSES];
    uint32_t isMacInMac;
    uint32_t subif_ifh;
    // The fields end at 86084; alignment rounds the record to 86088 without a named pad, unlike in
    // the message form.
    uint32_t main_ifh;
};
static_assert(sizeof(qos_stats_create_dc) == 86088);
static_assert(offsetof(qos_stats_create_dc, qos_ifh) == 8);
static_assert(offsetof(qos_stats_create_dc, num_classes) == 44);
static_assert(offsetof(qos_stats_create_dc, classes) == 56);
static_assert(offsetof(qos_stats_create_dc, isMacInMac) == 86072);

using qos_stats_delete_dc = qos_stats_delete_rec<qos_stats_dc_head>;
static_assert(sizeof(qos_stats_delete_dc) == 56);

struct qos_stats_delete_v2_dc {
    uint32_t req_code;
    // Takes the place of the second word of the usual direct-call head, so this record does not
    // use qos_stats_dc_head.
    uint16_t in_active_sa_cnt;
    uint8_t pad0[2];
    uint32_t in_active_sa_ids[QOS_STATS_DC_MAX_INACTIVE];
    // Starts at 8 + 8 * 4 = 40 and brings its own 8-byte head, which puts its qos_ifh at 48.
    qos_stats_create_dc create;
};
static_assert(sizeof(qos_stats_delete_v2_dc) == 86128);
static_assert(offsetof(qos_stats_delete_v2_dc, create) == 40);

using qos_stats_get_dc = qos_stats_get_rec<qos_stats_dc_head>;
static_assert(sizeof(qos_stats_get_dc) == 24);

using qos_stats_key_dc = qos_stats_key_rec<qos_stats_dc_head>;
static_assert(sizeof(qos_stats_key_dc) == 16);

struct qos_stats_bulk_clear_dc {
    uint32_t req_code;
    // Lies in the second word of the head as well, so the ids start right at offset 8.
    uint16_t num_qosifh;
    uint8_t pad0[2];
    uint64_t qos_ifhs[];
};
static_assert(sizeof(qos_stats_bulk_clear_dc) == 8);

struct qos_stats_bulk_reply_dc {
    // At offset 0 here but at offset 2 in the message form; status starts at 4 in both.
    uint16_t num_qosifh;
    uint8_t untouched[2];
    uint32_t status[];
};

// ---- Replies shared by both forms ---------------------------------------------------------
struct qos_stats_counter_slot {
    uint64_t packets;
    uint64_t bytes;
    // 64 bits wide in both forms, although the message form keeps its rate state in 32 bits.
    uint64_t rate;
};
static_assert(sizeof(qos_stats_counter_slot) == 24);

struct qos_stats_sums6 {
    uint64_t trans_pkts, trans_bytes, trans_rate;
    uint64_t drop_pkts, drop_bytes, drop_rate;
};

struct reply_msg {
    uint32_t status;
    // Fills the word after the status, so that the 64-bit slots start at offset 8.
    uint32_t not_written;
    // A fixed array, so the parts behind it never move with the number of slots in use: 8 + 7000 *
    // 24 = 168008 is where svlan_sums starts.
    qos_stats_counter_slot slots[QOS_STATS_MAX_SLOTS];
    qos_stats_sums6 svlan_sums;
    // As many entries as a create request has classes; each of the two arrays takes 1024 * 24 =
    // 24576 bytes.
    qos_stats_counter_slot sfrag_trans[QOS_STATS_MAX_CLASSES];
    qos_stats_counter_slot sfrag_drop[QOS_STATS_MAX_CLASSES];
    qos_stats_sums6 pwhe_sums;
};
static_assert(sizeof(reply_msg) == 217256);
static_assert(offsetof(reply_msg, slots) == 8);
static_assert(offsetof(reply_msg, svlan_sums) == 168008);
static_assert(offsetof(reply_msg, sfrag_trans) == 168056);
static_assert(offsetof(reply_msg, sfrag_drop) == 192632);
static_assert(offsetof(reply_msg, pwhe_sums) == 217208);

constexpr size_t QOS_STATS_IDLE_REPLY_BYTES = 4096;
