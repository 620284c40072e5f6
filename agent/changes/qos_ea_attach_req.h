// The attach request: what one attachment of a policy to an interface is made of, in one object.
// The front doors build it once (the caps add and the restart's replay in agent/attach, the
// policy modification in agent/changes) and hand it to the kind table's entry; the entry sets
// what its kind decides on a copy and calls its routine, which initialises the record of the
// attachment from it. A road that makes several records (a shared instance, member records, a
// parent) copies the request and changes what differs per record (its handles, its place, its
// policy's class count), clearing what that record must not take over.
//
// A new field of an attachment is added here and read where it is needed.
//
// Declared in agent/changes, beside the kind table that carries it, the lowest layer that
// builds it.
//
// Memory: the request owns nothing; every pointer is borrowed from the caller for the call.
// Thread-safety: main thread only, like the attach roads.
#pragma once

#include <cstdint>

struct if_qos;
struct ifh_sat_port_info;
struct im_caps_record;
struct multi_policy_info;
struct qos_ea_caps_tgt_info;
struct qos_ea_init_data_hdr;
struct qos_target;
struct spi_info;
struct subscriber_info;

// The port shaper flags of a resolved policy, copied into the record as one unit.
struct qos_ea_port_shaper_flags {
    uint32_t port_shaper;
    uint32_t has_l1_shaper;
};

struct qos_ea_attach_req {
    // ---- The interface ----
    uint32_t ifh = 0;        // the record's interface (0: a member's instance)
    uint32_t ul_ifh = 0;     // underlying member port or NP slot, 0 for none
    uint32_t dir = 0;        // 0 ingress, 1 egress
    uint32_t mapped_ift = 0; // the platform's kind: selects the IFLX and redundant-ICL variants
    uint16_t intf_type = 0;  // the interface manager's interface type
    uint32_t bndl = 0;       // 1: programmed per bundle member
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
    uint32_t spi = 0;        // 1: the record is a shared-policy instance
    uint32_t replay = 0;     // 1: the record was restored at restart and is re-checked
    uint32_t walk_flags = 0; // the policy walk's flags: the modification's, 0 for a caps add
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
    // Member handles by slot (64): a bundle's members when `im` lists none (caps add), the queued
    // members of a bundle or redundant ICL (modification); null for none.
    const uint32_t *members = nullptr;
    const uint32_t *const *sat_bases = nullptr; // per member slot its satellite bases, or null
    qos_ea_caps_tgt_info *tgt = nullptr;        // the batch's or queued PWHE target record, or null
    const ifh_sat_port_info *port_info = nullptr; // a satellite over a redundant ICL, else null
    uint32_t im_bw_flag = 0; // 1: `intf_kbps` is the interface manager's bundle bandwidth
};
