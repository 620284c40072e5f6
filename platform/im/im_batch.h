// Reading an interface-manager message batch: a bounds-checked iterator over the records of a
// message and the conversion of a record's 176-byte attachment header to host order, each
// refusal traced into the caller's trace buffer. The records are common/im_msg.h's.
//
// Memory: a message belongs to the client library and lives only for the message callback; the
// iterator keeps pointers into it and nothing else.
// Thread-safety: none needed; every function works on the caller's records only.
//
// A message is outside input. Every length, count and pointer of a record is checked against the
// message before it is used: records and the data they point at must lie inside the message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/errors.h"
#include "common/im_msg.h"

struct ltrace_ctx;

// ---- Refusals ------------------------------------------------------------------------------
// Each refusal of the iterator and the conversions answers one of these codes and writes one
// trace record to the trace context the caller handed in: the record index, the offending value
// and the code answered.
//   TR_IM_BATCH_SHORT        message shorter than one record
//   TR_IM_BATCH_COUNT        count 0 or more records than fit
//   TR_IM_RECORD_LEN         record_len below one record
//   TR_IM_RECORD_PAST_END    record runs past the message
//   TR_IM_INIT_DATA_SHORT    init data missing or below 176 bytes
//   TR_IM_DATA_PAST_END      pointed-at data outside the message
//   TR_IM_NAME_UNTERMINATED  policy or instance name unterminated
//   TR_IM_LIST_COUNT         member or base count out of range
constexpr uint32_t TR_IM_BATCH_SHORT = 0x1030001;       // (index, value, rc)
constexpr uint32_t TR_IM_BATCH_COUNT = 0x1030002;       // (index, value, rc)
constexpr uint32_t TR_IM_RECORD_LEN = 0x1030003;        // (index, value, rc)
constexpr uint32_t TR_IM_RECORD_PAST_END = 0x1030004;   // (index, value, rc)
constexpr uint32_t TR_IM_INIT_DATA_SHORT = 0x1030005;   // (index, value, rc)
constexpr uint32_t TR_IM_DATA_PAST_END = 0x1030006;     // (index, value, rc)
constexpr uint32_t TR_IM_NAME_UNTERMINATED = 0x1030007; // (index, value, rc)
constexpr uint32_t TR_IM_LIST_COUNT = 0x1030008;        // (index, value, rc)

// ---- Batch iteration -----------------------------------------------------------------------
// How the batch count is read: the caps-remove and underlying-interface handlers use only the
// low 16 bits of bulk_count.
enum im_count_width { IM_COUNT_U32, IM_COUNT_LOW16 };

struct im_batch_iter {
    const uint8_t *msg;
    size_t msg_bytes;
    size_t next_offset_bytes; // where the next record starts
    uint32_t count;           // records in the batch
    uint32_t visited;         // records handed out so far
    uint16_t opcode;
    ltrace_ctx *trace; // refusals are traced here; may be null
};

// Starts iterating over the message of msg_bytes bytes; answers 0, or a refusal code when the
// message cannot hold its first record or the count does not fit. Reads nothing else.
qos_rc im_batch_begin(im_batch_iter *it, const void *msg, size_t msg_bytes, im_count_width width,
                      ltrace_ctx *trace);
// Hands out the next record in *out_rec (null once all records were visited) and answers 0, or a
// refusal code when the record's record_len is too small or the record runs past the message.
// Does not check the data the record points at.
qos_rc im_batch_next(im_batch_iter *it, const im_caps_record **out_rec);

// Answers 0 when the len_bytes bytes at data lie inside the iterator's message (a null pointer
// with length 0 is inside), else QOS_EA_ERR_MSG_TRUNCATED with a trace record.
qos_rc im_batch_check_span(const im_batch_iter *it, const void *data, uint64_t len_bytes);
// Checks one member list of a record of the batch: its handles, replication records and base
// records (with their base handles) lie inside the message and every base count is 1 to 10.
qos_rc im_batch_check_ul_list(const im_batch_iter *it, const im_ul_list *list);
// Reads member i's handle of a checked list (the array may be unaligned); no bounds check.
uint32_t im_ul_list_ifh(const im_ul_list *list, uint32_t i);

// Copies the first 176 bytes of raw (len_bytes long) into *out and converts its numeric fields
// to host order. Refuses (QOS_EA_ERR_MSG_INIT_DATA) a null or shorter-than-176-byte init data
// and (QOS_EA_ERR_MSG_NAME) a policy or instance name without its terminator; *out is then
// zeroed. The names are not converted.
qos_rc qos_ea_init_data_hdr_to_host(const void *raw, uint64_t len_bytes, qos_ea_init_data_hdr *out,
                                    ltrace_ctx *trace);
// Converts a record's init data that the iterator handed out: checks its span first.
qos_rc im_batch_record_hdr(const im_batch_iter *it, const im_caps_record *rec,
                           qos_ea_init_data_hdr *out);
