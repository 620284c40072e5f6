#include "common/im_msg.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "platform/log/ltrace.h"

namespace
{

qos_rc refuse(ltrace_ctx *trace, qos_rc rc, uint32_t trace_point, uint64_t where, uint64_t value)
{
    _ltrace(trace, LTRACE_ID(trace_point, 3), where, value, uint64_t(rc));
    return rc;
}

// True when [data, data + len) lies inside [base, base + size); no pointer arithmetic past the
// objects is done, the addresses are compared as integers.
bool span_inside(const uint8_t *base, size_t size, const void *data, uint64_t len)
{
    uintptr_t lo = uintptr_t(base);
    uintptr_t p = uintptr_t(data);
    if (p < lo || p - lo > size)
        return false;
    return len <= size - (p - lo);
}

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
    std::memset(it, 0, sizeof(*it));
    it->trace = trace;
    if (!msg || msg_bytes < sizeof(im_caps_record))
        return refuse(trace, QOS_EA_ERR_MSG_TRUNCATED, IM_TRC_BATCH_SHORT, 0, msg_bytes);
    const auto *first = static_cast<const im_caps_record *>(msg);
    uint32_t count = first->bulk_count;
    if (width == IM_COUNT_LOW16)
        count &= 0xffff;
    // Every record is at least one record long, so more than this cannot be in the message.
    if (count == 0 || count > msg_bytes / sizeof(im_caps_record))
        return refuse(trace, QOS_EA_ERR_MSG_COUNT, IM_TRC_BATCH_COUNT, 0, count);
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
    if (!it->msg || it->visited >= it->count)
        return QOS_EA_OK;
    size_t off = it->next_offset_bytes;
    if (off > it->msg_bytes || it->msg_bytes - off < sizeof(im_caps_record))
        return refuse(it->trace, QOS_EA_ERR_MSG_TRUNCATED, IM_TRC_RECORD_PAST_END, it->visited,
                      off);
    const auto *rec = reinterpret_cast<const im_caps_record *>(it->msg + off);
    uint32_t len = rec->record_len;
    if (len < sizeof(im_caps_record))
        return refuse(it->trace, QOS_EA_ERR_MSG_RECORD_LEN, IM_TRC_RECORD_LEN, it->visited, len);
    if (len > it->msg_bytes - off)
        return refuse(it->trace, QOS_EA_ERR_MSG_TRUNCATED, IM_TRC_RECORD_PAST_END, it->visited,
                      len);
    it->next_offset_bytes = off + len;
    it->visited++;
    *out_rec = rec;
    return QOS_EA_OK;
}

qos_rc im_batch_check_span(const im_batch_iter *it, const void *data, uint64_t len_bytes)
{
    if (!it || !it->msg)
        return QOS_EA_ERR_INVALID;
    if (!data && len_bytes == 0)
        return QOS_EA_OK;
    if (!data || !span_inside(it->msg, it->msg_bytes, data, len_bytes))
        return refuse(it->trace, QOS_EA_ERR_MSG_TRUNCATED, IM_TRC_DATA_PAST_END, it->visited,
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
    if (n > it->msg_bytes / sizeof(uint32_t))
        return refuse(it->trace, QOS_EA_ERR_MSG_COUNT, IM_TRC_LIST_COUNT, it->visited, n);
    qos_rc rc = im_batch_check_span(it, list->ifh_array, n * sizeof(uint32_t));
    if (rc == QOS_EA_OK && list->repl_data)
        rc = im_batch_check_span(it, list->repl_data, n * IM_REPL_DATA_BYTES);
    if (rc == QOS_EA_OK && list->base_info)
        rc = im_batch_check_span(it, list->base_info, n * sizeof(im_sat_base_info));
    for (uint64_t i = 0; rc == QOS_EA_OK && list->base_info && i < n; i++) {
        im_sat_base_info base;
        std::memcpy(&base, reinterpret_cast<const uint8_t *>(list->base_info) + i * sizeof(base),
                    sizeof(base));
        if (base.base_count < 1 || base.base_count > IM_SAT_BASE_MAX)
            return refuse(it->trace, QOS_EA_ERR_MSG_COUNT, IM_TRC_LIST_COUNT, it->visited,
                          base.base_count);
        rc = im_batch_check_span(it, base.base_ifh_array,
                                 uint64_t(base.base_count) * sizeof(uint32_t));
    }
    return rc;
}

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
    std::memset(out, 0, sizeof(*out));
    if (!raw || len_bytes < sizeof(qos_ea_init_data_hdr))
        return refuse(trace, QOS_EA_ERR_MSG_INIT_DATA, IM_TRC_INIT_DATA_SHORT, 0, len_bytes);
    qos_ea_init_data_hdr copy;
    std::memcpy(&copy, raw, sizeof(copy));
    if (!terminated(copy.policy_name, sizeof(copy.policy_name)))
        return refuse(trace, QOS_EA_ERR_MSG_NAME, IM_TRC_NAME_UNTERMINATED, 0, 32);
    if (!terminated(copy.instance_name, sizeof(copy.instance_name)))
        return refuse(trace, QOS_EA_ERR_MSG_NAME, IM_TRC_NAME_UNTERMINATED, 0, 96);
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
        return refuse(it->trace, QOS_EA_ERR_MSG_INIT_DATA, IM_TRC_INIT_DATA_SHORT, it->visited,
                      len);
    qos_rc rc = im_batch_check_span(it, rec->init_data, len);
    if (rc != QOS_EA_OK)
        return rc;
    return qos_ea_init_data_hdr_to_host(rec->init_data, len, out, it->trace);
}

size_t im_policy_name_copy(char *dst, size_t dst_bytes, const qos_ea_init_data_hdr *hdr)
{
    if (!dst || dst_bytes == 0)
        return 0;
    std::memset(dst, 0, dst_bytes);
    if (!hdr)
        return 0;
    size_t n = strnlen(hdr->policy_name, IM_POLICY_NAME_BYTES);
    if (n > dst_bytes - 1)
        n = dst_bytes - 1;
    std::memcpy(dst, hdr->policy_name, n);
    return n;
}

// ---- Replies -------------------------------------------------------------------------------

qos_rc im_reply_create(im_notif_reply *reply, uint16_t cmd, uint32_t cb_handle, uint32_t n,
                       uint32_t parts)
{
    if (!reply)
        return QOS_EA_ERR_INVALID;
    std::memset(reply, 0, sizeof(*reply));
    reply->cmd = cmd;
    reply->cb_handle = cb_handle;
    if (n == 0)
        return QOS_EA_OK;
    bool ok = true;
    if (parts & IM_REPLY_HANDLES)
        ok = (reply->ifh_array = static_cast<uint32_t *>(calloc(n, sizeof(uint32_t)))) != nullptr;
    if (ok && (parts & IM_REPLY_STATUS))
        ok =
            (reply->status_array = static_cast<uint32_t *>(calloc(n, sizeof(uint32_t)))) != nullptr;
    if (ok && (parts & IM_REPLY_MEMBERS))
        ok = (reply->mbr_status_array = static_cast<uint32_t **>(calloc(n, sizeof(uint32_t *)))) !=
             nullptr;
    if (ok && (parts & IM_REPLY_DPC)) {
        auto *dpc = static_cast<im_dpc_reply_data *>(calloc(1, sizeof(im_dpc_reply_data)));
        reply->dpc_reply = dpc;
        ok = dpc &&
             (dpc->payload_len_array = static_cast<uint64_t *>(calloc(n, sizeof(uint64_t)))) &&
             (dpc->payload_array = static_cast<void **>(calloc(n, sizeof(void *))));
        if (dpc)
            dpc->flags = IM_DPC_REPLY_FLAGS;
    }
    if (!ok) {
        im_reply_release(reply, n);
        return QOS_EA_ERR_NOMEM;
    }
    return QOS_EA_OK;
}

void im_reply_set_source(im_notif_reply *reply, uint16_t proto, uint16_t caps)
{
    reply->proto = proto;
    reply->caps = caps;
}

void im_reply_set_record(im_notif_reply *reply, uint32_t i, uint32_t ifh, qos_rc status)
{
    if (reply->ifh_array)
        reply->ifh_array[i] = ifh;
    if (reply->status_array)
        reply->status_array[i] = status;
}

qos_rc im_reply_set_members(im_notif_reply *reply, uint32_t i, const uint32_t *codes,
                            uint32_t count)
{
    if (!reply || !reply->mbr_status_array || (count && !codes))
        return QOS_EA_ERR_INVALID;
    free(reply->mbr_status_array[i]);
    reply->mbr_status_array[i] = nullptr;
    if (count == 0)
        return QOS_EA_OK;
    auto *copy = static_cast<uint32_t *>(calloc(count, sizeof(uint32_t)));
    if (!copy)
        return QOS_EA_ERR_NOMEM;
    std::memcpy(copy, codes, size_t(count) * sizeof(uint32_t));
    reply->mbr_status_array[i] = copy;
    return QOS_EA_OK;
}

qos_rc im_reply_single(im_notif_reply *reply, uint16_t cmd, uint32_t cb_handle, uint16_t caps,
                       uint32_t kind, uint32_t ifh, qos_rc status)
{
    qos_rc rc = im_reply_create(reply, cmd, cb_handle, 1, IM_REPLY_HANDLES | IM_REPLY_STATUS);
    if (rc != QOS_EA_OK)
        return rc;
    im_reply_set_source(reply, 0, caps);
    reply->dpc_type = kind;
    im_reply_set_record(reply, 0, ifh, status);
    return QOS_EA_OK;
}

void im_reply_release(im_notif_reply *reply, uint32_t n)
{
    if (!reply)
        return;
    if (reply->dpc_reply) {
        im_dpc_reply_data *dpc = reply->dpc_reply;
        for (uint32_t i = 0; dpc->payload_array && i < n; i++)
            free(dpc->payload_array[i]);
        free(dpc->payload_array);
        free(dpc->payload_len_array);
        free(dpc);
    }
    for (uint32_t i = 0; reply->mbr_status_array && i < n; i++)
        free(reply->mbr_status_array[i]);
    free(reply->mbr_status_array);
    free(reply->status_array);
    free(reply->ifh_array);
    std::memset(reply, 0, sizeof(*reply));
}
