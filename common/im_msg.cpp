/*
 * Builds and releases the batch reply and copies the policy name out of an attachment header. A
 * reply starts in im_reply_create, which allocates zeroed arrays for the requested parts; the
 * setters then fill entries by record index. The record count is not stored in the reply, so the
 * caller keeps it and passes the same n to im_reply_release, which frees the nested buffers
 * through it.
 */
#include "common/im_msg.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

// ---- Attachment header ---------------------------------------------------------------------

size_t im_policy_name_copy(char *dst, size_t dst_bytes, const qos_ea_init_data_hdr *hdr)
{
    if (!dst || dst_bytes == 0)
        return 0;
    std::memset(dst, 0, dst_bytes);
    if (!hdr)
        return 0;
    // The name may fill all 64 bytes without a terminator, so the scan is bounded. With dst_bytes
    // 16 and a 40-character name, n drops to 15 and the zeroed last byte ends the string.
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
    // An empty reply succeeds with every array pointer null, whatever parts were asked for.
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
        // Stored before its inner arrays are allocated, so that a failure there still lets
        // im_reply_release find and free the side record.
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
    // A repeated call replaces the earlier copy. The entry is nulled before the allocation, so on
    // QOS_EA_ERR_NOMEM the old codes are gone but no dangling pointer is left for
    // im_reply_release.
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
        // Payloads go before the array that points to them. They are released with free(), so
        // whoever fills payload_array must use malloc-family memory. Entries never filled are
        // still null from calloc, which free() ignores.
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
    // Clearing the pointers makes a second release of the same reply do nothing.
    std::memset(reply, 0, sizeof(*reply));
}
