// The attach request: what one attachment of a policy to an interface is made of, in one object
// that the attach roads build and pass down instead of long argument lists. A record of the
// attachment (the interface's own, a shared instance, a member's) is initialised from it; a
// road that makes several records copies the request and changes what differs per record (its
// handles, its place, its policy's class count).
//
// A new field of an attachment is added here and read where it is needed.
//
// Memory: the request owns nothing; every pointer is borrowed from the caller for the call.
// Thread-safety: main thread only, like the attach roads.
#pragma once

#include <cstdint>

struct qos_ea_init_data_hdr;
struct multi_policy_info;
struct spi_info;
struct subscriber_info;
struct if_qos;
struct qos_target;
struct im_caps_record;
struct ifh_sat_port_info;
struct if_qos;
struct qos_target;
struct im_caps_record;
struct ifh_sat_port_info;

// The port shaper flags of a resolved policy, copied into the record as one unit.
struct qos_ea_port_shaper_flags {
    uint32_t port_shaper;
    uint32_t has_l1_shaper;
};

struct qos_ea_attach_req {
    // ---- The interface ----
    uint32_t ifh = 0;                         // the record's interface (0: a member's instance)
    uint32_t ul_ifh = 0;                      // underlying member port or NP slot, 0 for none
    uint32_t dir = 0;                         // 0 ingress, 1 egress
    uint16_t intf_type = 0;                   // the interface manager's interface type
    uint32_t bndl = 0;                        // 1: programmed per bundle member
    uint32_t is_all_np_virtual_interface = 0; // 1: one record per network processor
    uint32_t is_iflx = 0;
    uint32_t is_subif = 0;
    uint32_t base_ifh = 0; // a satellite member's base link, 0 for none

    // ---- Where it sits ----
    uint32_t chip = 0;
    uint32_t port = 0;
    uint16_t vport = 0; // satellite or PWHE virtual port
    uint16_t uidb_index = 0;
    uint16_t ul_id = 0; // member slot, NP number, or QOS_UL_ID_PARENT
    uint32_t icl_ifh = 0;
    uint16_t lag_id = 0;

    // ---- The policy ----
    const char *policy_name = nullptr;
    void *policy_handle = nullptr;
    uint32_t spi = 0;    // 1: the record is a shared-policy instance
    uint32_t replay = 0; // 1: the record was restored at restart and is re-checked
    uint32_t walk_flags = 0;
    const qos_ea_init_data_hdr *init_data = nullptr; // the attachment's header, null for instances
    multi_policy_info *mpi = nullptr;                // the sequenced pair's half, null for none
    uint8_t policy_depth = 0;
    uint16_t num_classes = 0;

    // ---- Reference rates ----
    uint32_t intf_kbps = 0; // the bandwidth the policy is resolved against
    qos_ea_port_shaper_flags port_shaper_flags{};
    uint32_t port_shaper_kbps = 0;

    // ---- Member programming ----
    spi_info *spi_rec = nullptr;    // the shared-policy instance of the owner, null for none
    subscriber_info *sub = nullptr; // the subscriber line, null for other kinds
    uint32_t ancp_kbps = 0;         // a subscriber's ANCP rate, 0 for none
    uint32_t bundle_kbps = 0;       // the bundle's bandwidth the members scale to, 0 for none

    // ---- The attachment as the caps add gave it ----
    const qos_target *target = nullptr; // where the policy was downloaded for
    if_qos *existing = nullptr;         // the record a replay found, null for none
    uint8_t subscriber_parent = 0;      // 1: the interface parents subscribers
    const im_caps_record *im = nullptr; // the caps add, null when not at hand
    const uint32_t *members = nullptr;  // a bundle's members by slot, when `im` lists none
    const ifh_sat_port_info *port_info = nullptr; // a satellite over a redundant ICL, else null
    uint32_t im_bw_flag = 0; // 1: `intf_kbps` is the interface manager's bundle bandwidth
};
