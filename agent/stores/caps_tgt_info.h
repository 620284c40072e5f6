// The attach target of a PWHE interface: `qos_ea_caps_tgt_info` names the interface (PWHE main,
// sub-interface or subscriber), its direction, its policy and the list of its pin-down members;
// each `member_info` entry carries one member's handle, kind and, after the member attach, its
// result and member record.
//
// Memory: a target and its `member_info` array belong to the batch or routine that builds them
// and are released by it; `if_qos`, `mbr_if_qos`, the policy handle and `subscriber_info` are
// borrowed. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "common/if_qos.h"

struct subscriber_info;

constexpr uint32_t QOS_EA_MBR_TYPE_PORT = 1;
constexpr uint32_t QOS_EA_MBR_TYPE_BUNDLE_MEMBER = 3;
constexpr size_t QOS_EA_CAPS_ADD_EXTRA_SIZE = 32;

// One pin-down member of a target.
struct qos_ea_member_info {
    uint32_t mbr_ifh;    // 0 = invalid entry
    uint32_t mbr_type;   // QOS_EA_MBR_TYPE_*
    uint32_t pm_iftype;  // mapped interface kind of the member
    uint32_t bundle_ifh; // bundle of a bundle member
    uint32_t mbr_status; // result of programming this member
    if_qos *mbr_if_qos;  // member record, NULL after a failed member
    uint32_t mbr_np;     // the member record's chip
    uint8_t init_data[QOS_INIT_DATA_SIZE];
};

struct qos_ea_caps_tgt_info {
    uint32_t ifh;
    ::if_qos *if_qos;
    uint16_t intf_type;
    uint16_t uidb_index;
    uint32_t mbr_count;
    qos_ea_member_info *member_info;       // mbr_count entries
    uint8_t init_data[QOS_INIT_DATA_SIZE]; // attachment header in host order
    uint32_t dir;
    uint32_t intf_kbps;
    uint8_t caps_add_extra[QOS_EA_CAPS_ADD_EXTRA_SIZE];
    void *policy_handle;
    uint32_t is_subif;
    uint32_t walk_flags;
    uint32_t keep_failed_members;
    uint8_t is_subscriber_parent;
    ::subscriber_info *subscriber_info;
};

// Returns the interface whose bundle database a member's programming uses: `bundle_ifh` for a
// bundle member, else `mbr_ifh`.
uint32_t qos_ea_member_bsdb_ifh(const qos_ea_member_info *m);
