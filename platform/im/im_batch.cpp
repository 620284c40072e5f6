/*
 * Walks the variable-length records of a message and checks each count, length and pointer against
 * the message bounds before relying on it. im_batch_begin validates the count and fills the
 * iterator, im_batch_next steps by each record's own length, and the check functions then test the
 * data a record points at. The iterator carries the message bounds and trace context that all
 * these steps share. A caller must check a record's lists before reading handles from them, while
 * im_batch_record_hdr does its own span check before converting the header.
 */
#include "platform/im/im_batch.h"

#include <cstring>

#include "platform/log/ltrace.h"

namespace
{

// Hands rc back unchanged so that a caller can trace and return in one statement.
qos_rc refuse(ltrace_ctx *trace, qos_rc rc, uint32_t trace_point, uint64_t where, uint64_t value)
{
    _ltrace(trace, LTRACE_ID(trace_point, 3), where, value, uint64_t(rc));
    return rc;
}

// True when [data, data + len) lies inside [base, base + size); no pointer arithmetic past the
// objects is done, the addresses are compared as integers.
bool span_inside(const uint8_t *base, size_t size, const void *data, uint64_t len)
{
    // Compares by subtraction because adding a 64-bit len to an address could wrap. With size 100
    // and data at offset 90, len 10 fits and 11 does not; offset 100 passes only with len 0.
    uintptr_t lo = uintptr_t(base);
    uintptr_t p = uintptr_t(data);
    if (p < lo || p - lo > size)
        return false;
    return len <= size - (p - lo);
}

// The search stops at the field's size, so a name that fills its field without a terminator is not
// read past.
bool terminated(const char *s, size_t bytes)
{
    return std::memchr(s, '\0', bytes) != nullptr;
}

} // namespace

// ---- Batch iteration -----------------------------------------------------------------------

qos_rc im_batch_begin(im_batch_iter *it, const void *msg, size_t msg_bytes, im_count_width width,
                      ltrace_ctx *trace)
{
    if (!it)
        return QOS_EA_ERR_INVALID;
    // Clearing first means a refused batch keeps a null msg: im_batch_next then hands out no
    // record and im_batch_check_span answers QOS_EA_ERR_INVALID.
    std::memset(it, 0, sizeof(*it));
    it->trace = trace;
    if (!msg || msg_bytes < sizeof(im_caps_record))
        return refuse(trace, QOS_EA_ERR_MSG_TRUNCATED, TR_IM_BATCH_SHORT, 0, msg_bytes);
    const auto *first = static_cast<const im_caps_record *>(msg);
    // The first record's count stands for the whole batch. A bulk_count of 0x00010002 is read as 2
    // under IM_COUNT_LOW16 and as 65538 otherwise.
    uint32_t count = first->bulk_count;
    if (width == IM_COUNT_LOW16)
        count &= 0xffff;
    // Every record is at least one record long, so more than this cannot be in the message.
    if (count == 0 || count > msg_bytes / sizeof(im_caps_record))
        return refuse(trace, QOS_EA_ERR_MSG_COUNT, TR_IM_BATCH_COUNT, 0, count);
    it->msg = static_cast<const uint8_t *>(msg);
    it->msg_bytes = msg_bytes;
    it->count = count;
    it->opcode = first->opcode;
    return QOS_EA_OK;
}

qos_rc im_batch_next(im_batch_iter *it, const im_caps_record **out_rec)
{
    if (!it || !out_rec)
        return QOS_EA_ERR_INVALID;
    *out_rec = nullptr;
    // The end of the batch is not an error: the caller sees QOS_EA_OK with a null record and must
    // test both.
    if (!it->msg || it->visited >= it->count)
        return QOS_EA_OK;
    size_t off = it->next_offset_bytes;
    // The first comparison keeps the subtraction from wrapping. At least one full record must
    // remain before record_len may be read.
    if (off > it->msg_bytes || it->msg_bytes - off < sizeof(im_caps_record))
        return refuse(it->trace, QOS_EA_ERR_MSG_TRUNCATED, TR_IM_RECORD_PAST_END, it->visited, off);
    const auto *rec = reinterpret_cast<const im_caps_record *>(it->msg + off);
    uint32_t len = rec->record_len;
    // A shorter length would let the next record overlap this one, and a length of 0 would hand
    // out the same record again.
    if (len < sizeof(im_caps_record))
        return refuse(it->trace, QOS_EA_ERR_MSG_RECORD_LEN, TR_IM_RECORD_LEN, it->visited, len);
    if (len > it->msg_bytes - off)
        return refuse(it->trace, QOS_EA_ERR_MSG_TRUNCATED, TR_IM_RECORD_PAST_END, it->visited, len);
    // The iterator moves only after all checks pass, so calling again after a refusal meets the
    // same record and refuses again. Stepping by record_len skips extra bytes that follow the
    // fixed part of a record.
    it->next_offset_bytes = off + len;
    it->visited++;
    *out_rec = rec;
    return QOS_EA_OK;
}

qos_rc im_batch_check_span(const im_batch_iter *it, const void *data, uint64_t len_bytes)
{
    if (!it || !it->msg)
        return QOS_EA_ERR_INVALID;
    // An absent optional block passes, but a null pointer with a non-zero length is refused below.
    if (!data && len_bytes == 0)
        return QOS_EA_OK;
    if (!data || !span_inside(it->msg, it->msg_bytes, data, len_bytes))
        return refuse(it->trace, QOS_EA_ERR_MSG_TRUNCATED, TR_IM_DATA_PAST_END, it->visited,
                      len_bytes);
    return QOS_EA_OK;
}

qos_rc im_batch_check_ul_list(const im_batch_iter *it, const im_ul_list *list)
{
    if (!it || !list)
        return QOS_EA_ERR_INVALID;
    uint64_t n = list->count;
    if (n == 0)
        return QOS_EA_OK;
    // Each member needs a 4-byte handle, so a 400-byte message can hold at most 100. Refusing
    // larger counts here also bounds the loop over the base records.
    if (n > it->msg_bytes / sizeof(uint32_t))
        return refuse(it->trace, QOS_EA_ERR_MSG_COUNT, TR_IM_LIST_COUNT, it->visited, n);
    qos_rc rc = im_batch_check_span(it, list->ifh_array, n * sizeof(uint32_t));
    if (rc == QOS_EA_OK && list->repl_data)
        rc = im_batch_check_span(it, list->repl_data, n * IM_REPL_DATA_BYTES);
    if (rc == QOS_EA_OK && list->base_info)
        rc = im_batch_check_span(it, list->base_info, n * sizeof(im_sat_base_info));
    // The loop condition includes rc, so the first bad span ends the walk and its code is
    // returned.
    for (uint64_t i = 0; rc == QOS_EA_OK && list->base_info && i < n; i++) {
        im_sat_base_info base;
        // Copied out because the list may be unaligned; the span check above has already shown
        // that all n base records are inside the message.
        std::memcpy(&base, reinterpret_cast<const uint8_t *>(list->base_info) + i * sizeof(base),
                    sizeof(base));
        if (base.base_count < 1 || base.base_count > IM_SAT_BASE_MAX)
            return refuse(it->trace, QOS_EA_ERR_MSG_COUNT, TR_IM_LIST_COUNT, it->visited,
                          base.base_count);
        rc = im_batch_check_span(it, base.base_ifh_array,
                                 uint64_t(base.base_count) * sizeof(uint32_t));
    }
    return rc;
}

// Needs a list that passed im_batch_check_ul_list and an i below its count.
uint32_t im_ul_list_ifh(const im_ul_list *list, uint32_t i)
{
    uint32_t ifh;
    std::memcpy(&ifh, reinterpret_cast<const uint8_t *>(list->ifh_array) + size_t(i) * sizeof(ifh),
                sizeof(ifh));
    return ifh;
}

// ---- Attachment header ---------------------------------------------------------------------

qos_rc qos_ea_init_data_hdr_to_host(const void *raw, uint64_t len_bytes, qos_ea_init_data_hdr *out,
                                    ltrace_ctx *trace)
{
    if (!out)
        return QOS_EA_ERR_INVALID;
    // Zeroed up front, with all work done on a local copy, so that no refusal below leaves a
    // half-converted header in *out.
    std::memset(out, 0, sizeof(*out));
    if (!raw || len_bytes < sizeof(qos_ea_init_data_hdr))
        return refuse(trace, QOS_EA_ERR_MSG_INIT_DATA, TR_IM_INIT_DATA_SHORT, 0, len_bytes);
    qos_ea_init_data_hdr copy;
    std::memcpy(&copy, raw, sizeof(copy));
    if (!terminated(copy.policy_name, sizeof(copy.policy_name)))
        return refuse(trace, QOS_EA_ERR_MSG_NAME, TR_IM_NAME_UNTERMINATED, 0, 32);
    if (!terminated(copy.instance_name, sizeof(copy.instance_name)))
        return refuse(trace, QOS_EA_ERR_MSG_NAME, TR_IM_NAME_UNTERMINATED, 0, 96);
    qos_ea_init_data_hdr_swap(&copy);
    *out = copy;
    return QOS_EA_OK;
}

qos_rc im_batch_record_hdr(const im_batch_iter *it, const im_caps_record *rec,
                           qos_ea_init_data_hdr *out)
{
    if (!it || !rec || !out)
        return QOS_EA_ERR_INVALID;
    std::memset(out, 0, sizeof(*out));
    uint64_t len = rec->init_data_size_bytes;
    if (!rec->init_data || len < sizeof(qos_ea_init_data_hdr))
        return refuse(it->trace, QOS_EA_ERR_MSG_INIT_DATA, TR_IM_INIT_DATA_SHORT, it->visited, len);
    // The conversion reads raw without knowing the message bounds, so the span must be proved
    // first.
    qos_rc rc = im_batch_check_span(it, rec->init_data, len);
    if (rc != QOS_EA_OK)
        return rc;
    return qos_ea_init_data_hdr_to_host(rec->init_data, len, out, it->trace);
}
