/*
 * Stateless helpers that copy attach parameters into a target, compare header names, classify
 * interface types by number and query the interface subsystem. Each function works on its
 * arguments alone, so no order of calls is needed. The last few report success, or return, without
 * touching their arguments.
 */
#include "agent/stores/small_ops.h"

#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "common/im_msg.h"
#include "platform/ifh/ifh.h"

namespace
{

// The header is copied into a target as raw bytes, so a layout change that alters its size stops
// the build here.
static_assert(sizeof(qos_ea_init_data_hdr) == QOS_INIT_DATA_SIZE);

bool is_bucket_sharing_type(uint16_t t)
{
    return t == 30 || t == 15 || t == 87 || t == 73 || t == 28;
}

} // namespace

uint32_t qos_ea_member_bsdb_ifh(const qos_ea_member_info *m)
{
    return m->mbr_type == QOS_EA_MBR_TYPE_BUNDLE_MEMBER ? m->bundle_ifh : m->mbr_ifh;
}

void qos_ea_fill_caps_add_params(qos_ea_caps_tgt_info *tgt, if_qos *rec,
                                 const qos_ea_init_data_hdr *hdr, uint32_t dir, uint32_t intf_kbps,
                                 const void *caps_add_extra, void *policy_handle, uint32_t is_subif,
                                 uint8_t is_subscriber_parent, uint32_t walk_flags,
                                 uint16_t intf_type, subscriber_info *sub_info)
{
    if (!tgt)
        return;
    tgt->if_qos = rec;
    // A null header leaves the init_data that the target already held, and a null caps_add_extra
    // below does the same for its block. A caller that reuses a target must clear them itself if
    // the old contents must not stay.
    if (hdr)
        memcpy(tgt->init_data, hdr, sizeof tgt->init_data);
    tgt->dir = dir;
    tgt->intf_kbps = intf_kbps;
    if (caps_add_extra)
        memcpy(tgt->caps_add_extra, caps_add_extra, sizeof tgt->caps_add_extra);
    tgt->policy_handle = policy_handle;
    tgt->is_subif = is_subif;
    tgt->walk_flags = walk_flags;
    tgt->is_subscriber_parent = is_subscriber_parent;
    tgt->intf_type = intf_type;
    tgt->subscriber_info = sub_info;
}

bool qos_ea_policy_class_names_equal(const qos_ea_init_data_hdr *a, const qos_ea_init_data_hdr *b)
{
    if (!a || !b)
        return false;
    return strncmp(a->policy_name, b->policy_name, sizeof a->policy_name) == 0 &&
           strncmp(a->instance_name, b->instance_name, sizeof a->instance_name) == 0;
}

bool qos_ea_intf_supports_policer_bucket_sharing(uint16_t intf_type, uint16_t parent_intf_type)
{
    // A sub-interface (25) is judged by its parent: type 25 with parent 30 is tested as 30 and
    // gives true, while type 25 with parent 82 gives false.
    return is_bucket_sharing_type(intf_type == 25 ? parent_intf_type : intf_type);
}

bool qos_ea_edm_is_listed_intf_type(uint16_t intf_type, uint16_t parent_intf_type, uint32_t ifh)
{
    switch (intf_type) {
    case 15:
    case 24:
    case 30:
    case 73:
    case 87:
    case 195:
    case 196:
    case 203:
        return true;
    case 25:
        return parent_intf_type != 82 && !platform_ifhandle_is_bundle(ifh);
    default:
        return false;
    }
}

void qos_ea_get_ifsubsys_value(uint32_t word1, uint32_t word2, uint32_t *out)
{
    if (!out)
        return;
    const uint32_t request[3] = {0, word1, word2};
    uint32_t answer[2] = {};
    *out = lda_ifsubsys_get_info(request, answer) == 0 ? answer[1] : 0xFFFFFFFF;
}

qos_rc qos_prm_stats_init()
{
    return QOS_EA_OK;
}

qos_rc qos_ea_alloc_flow_qos_counter(uint32_t *, uint32_t)
{
    return QOS_EA_OK;
}

qos_rc qos_ea_free_flow_qos_counter(uint32_t, uint32_t)
{
    return QOS_EA_OK;
}

qos_rc qos_ea_mark_flow_qos_counter_used(uint32_t, uint32_t)
{
    return QOS_EA_OK;
}

void qos_ea_update_np_long_counter(uint32_t, uint32_t *) {}
