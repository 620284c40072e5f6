// Class-map match processing: turns the class map of one class into the key manager's class
// record (`km_class_record`) and hands it to the key manager, keeping on the way the class's
// traffic-class set (queuing policy of a dual-policy pair), its flow-QoS fields (flow key, CAC
// admit and unadmit), the QoS-group and flow-QoS flags of the interface record, the links from
// access lists to the policy, and an MD5 digest over the entries of the access lists the class
// matches (stored when the class is built, compared when a restarted agent re-attaches it).
//
// Keeps, for the walk in progress, the traffic classes already matched by earlier leaf classes
// (`prev_match_tc`, `prev_not_tc`) and one MD5 context valid during one conversion. Memory: the
// class record lives on the caller's stack; access lists are held only during a conversion and
// always released. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "common/class_info.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "platform/acl/acl.h"
#include "platform/km/km.h"
#include "platform/qos_client/plwkr.h"

class qos_ea_resolution;

// `class_flags2` bits.
constexpr uint8_t CLASS_FLOW_UBRL = 0x1;
constexpr uint8_t CLASS_FLOW_CAC = 0x2;
constexpr uint8_t CLASS_KM_KEPT_OUT = 0x4;
constexpr uint8_t CLASS_FLOW_HAS_ADMIT = 0x8;
constexpr uint8_t CLASS_FLOW_OWNS_COUNTER = 0x10;

// `police_flags` bit: CAC reject drop.
constexpr uint16_t CLASS_POLICE_CAC_REJECT_DROP = 0x100;

// `tc_mark_flag` bits.
constexpr uint8_t TC_MARK_SETS = 0x1;
constexpr uint8_t TC_MARK_VALID = 0x2;
constexpr uint8_t TC_MARK_OPEN = 0x4;

// Key-manager match types of the supported and refused match kinds.
constexpr uint32_t KM_MATCH_NONE = 0;
constexpr uint32_t KM_MATCH_REFUSED_OTHER = 31;

// ---- Class-map processing -------------------------------------------------------------------
// Converts the class map of `ci` and, when the interface's policy map is new to the key manager
// (`km_unique`), the class is not kept out and the interface is not the queuing policy of a
// dual-policy pair, adds it with km_add_class. `replay` 1 compares the access-list digest with
// the stored one, 0 stores it; `form_acl_ref` 1 looks the access lists up, links and digests
// them, 0 leaves them alone. The class-default that becomes the admit class of a CAC parent
// exchanges its rate record in `res` (null: no rates) with the class after it. Returns 0 or the
// first refusal's code; nothing is undone.
qos_rc qos_ea_process_classmap(const plwkr_cmap *cmap, if_qos *ifq, class_info *ci,
                               qos_ea_resolution *res, uint32_t replay, uint32_t walk_flags,
                               uint32_t form_acl_ref);
// Converts the matches of `cmap` into `rec` and sets *add_to_km to 0 when the class must not
// reach the key manager (else 1). Returns 0 or the first refusal's code; slots filled before a
// refusal stay as they are.
qos_rc qos_ea_copy_cmap_data(if_qos *ifq, const plwkr_cmap *cmap, km_class_record *rec,
                             class_info *ci, uint32_t replay, uint32_t walk_flags,
                             uint32_t form_acl_ref, uint32_t *add_to_km);
// qos_ea_copy_cmap_data on a zeroed scratch record with replay 0 and no access-list work, for
// its effects on the class and the interface record; the record is dropped.
qos_rc qos_ea_copy_cmap_data_local(if_qos *ifq, const plwkr_cmap *cmap, class_info *ci,
                                   uint32_t walk_flags);

// ---- Traffic classes ------------------------------------------------------------------------
// Adds the traffic classes of one match (`data` null: every class, open) to the set of `ci`,
// complemented for a match-not, limited by the parent's set and by the classes earlier leaf
// classes took. Returns 0, QOS_EA_ERR_INVALID without a class or its `tmp`, or
// QOS_EA_ERR_MATCH_COUNT above 64 ranges.
qos_rc qos_ea_copy_cmap_traffic_class(const plwkr_match_u8_ranges *data, uint32_t match_flags,
                                      class_info *ci);
// Forgets the traffic classes taken by earlier leaf classes; called at the start of a walk.
void qos_ea_init_prev_traffic_class_matched();
// The traffic classes taken so far, and whether an earlier leaf class had an open set.
uint64_t qos_ea_prev_match_tc();
uint8_t qos_ea_prev_not_tc();

// ---- Access-list digest ---------------------------------------------------------------------
// Feed one entry of an IPv4, IPv6 or Ethernet-services list into the digest of the conversion in
// progress; answer 1 (go on).
int ipv4_acl_chksum_func(const acl_ace *ace);
int ipv6_acl_chksum_func(const acl_ace *ace);
int es_acl_chksum_func(const acl_ace *ace);
