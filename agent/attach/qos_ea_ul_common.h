// What the underlying-interface add and remove batches share: the kind of an item, and the
// checked reading of its affected-member list (the message is outside input: every count is
// checked against the message before an array is read). Internal to agent/attach.
// Thread-safety: main thread only.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/errors.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/im/im_batch.h"

namespace ul_batch
{

enum class kind { skip, pwhe_main, pwhe_sub, pwhe_subscriber, bundle };

inline kind classify(const im_caps_record *rec, const qos_ea_init_data_hdr &hdr, uint32_t mapped)
{
    if (rec->intf_type == 82 || rec->intf_type == 84)
        return kind::pwhe_main;
    if (hdr.parent_intf_type == 82 && rec->intf_type == 25)
        return kind::pwhe_sub;
    if (mapped == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER)
        return kind::pwhe_subscriber;
    if (mapped == TSR_PM_MAPPED_IFT_BUNDLE || mapped == TSR_PM_MAPPED_IFT_BUNDLE_SUB ||
        mapped == TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL || mapped == TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL)
        return kind::bundle;
    return kind::skip;
}

// The interface whose members change: the parent (bundle, or satellite main interface) of a
// bundle or satellite sub-interface, else the item's own.
inline uint32_t member_target(const im_caps_record *rec, const qos_ea_init_data_hdr &hdr,
                              uint32_t mapped)
{
    return (mapped == TSR_PM_MAPPED_IFT_BUNDLE_SUB || mapped == TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL)
               ? hdr.parent_ifhandle
               : rec->ifh;
}

// The member count of a list, read as the signed number the interface manager sends: 0 for a
// count of 0 or below.
inline uint32_t member_count(const im_ul_list &l)
{
    int32_t n = int32_t(l.count);
    return n > 0 ? uint32_t(n) : 0;
}

// Checks that the list's handles (and replication records when `need_repl`) lie inside the
// message, and its base records when it has them (their counts are checked per member by the
// caller). 0 or the refusal's code.
inline qos_rc check_list(const im_batch_iter *it, const im_ul_list &l, bool need_repl)
{
    uint64_t n = member_count(l);
    if (n == 0)
        return QOS_EA_OK;
    if (n > it->msg_bytes / sizeof(uint32_t))
        return QOS_EA_ERR_MSG_COUNT;
    qos_rc rc = im_batch_check_span(it, l.ifh_array, n * sizeof(uint32_t));
    if (rc == QOS_EA_OK && need_repl)
        rc = l.repl_data ? im_batch_check_span(it, l.repl_data, n * IM_REPL_DATA_BYTES)
                         : QOS_EA_ERR_INVALID;
    if (rc == QOS_EA_OK && l.base_info)
        rc = im_batch_check_span(it, l.base_info, n * sizeof(im_sat_base_info));
    return rc;
}

// Member i's id from its replication record (list checked with `need_repl`).
uint32_t member_ul_id(const im_ul_list &l, uint32_t i);

// Member i's base record. Answers 0 with its base handles' span checked and its count in 1..10,
// else 0x4fe10400 (no base records, a count out of range, handles outside the message).
qos_rc member_bases(const im_batch_iter *it, const im_ul_list &l, uint32_t i,
                    im_sat_base_info *out);
// Base j's handle of a checked base record.
inline uint32_t base_handle(const im_sat_base_info &b, uint32_t j)
{
    uint32_t h;
    std::memcpy(&h, reinterpret_cast<const uint8_t *>(b.base_ifh_array) + size_t(j) * sizeof(h),
                sizeof(h));
    return h;
}

} // namespace ul_batch
