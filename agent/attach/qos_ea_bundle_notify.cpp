// Bundle membership notifications: which interfaces, policies, micro-IDB indexes and shared
// instances a joining or leaving member port is programmed for, and how a failure is undone.
#include "agent/attach/qos_ea_bundle_notify.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_member_remove.h"
#include "agent/attach/qos_ea_sat_red_icl.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/spi.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/log/syslog.h"

// Keeps the per-member programming of a bundle's policies in step with the ports that join and
// leave it. A join enters through qos_ea_iir_add_mbr(), which finds the bundle's bsdb, programs
// the main interface, then the other interfaces in the bsdb's table, and for each owner record the
// subscriber lines below it. A leave enters through qos_ea_iir_remove_mbr() and takes the lines
// off before their parent. The bsdb's slot array is the shared state: a slot is filled after
// programming succeeded, and it is what tells a duplicate notification from a new one. Lines under
// placeholder parents also join and leave as a group, when the attachment that lists the members
// comes or goes.
const tarn_msg_rec tarn_msg_rec_qos_ea_iir_add_failed = {
    "QOS", "QOS_EA_IIR_ADD", "FAILED", 0x0c430008,
    "service-policy %s %s on interface 0x%x member 0x%x %s, %s"};

namespace
{

constexpr uint32_t TR_IIR_ADD = 0x903801;           // (bundle, member, ul_id, replay)
constexpr uint32_t TR_IIR_ADD_FAILED = 0x903802;    // (rc, ifh, dir)
constexpr uint32_t TR_IIR_REMOVE = 0x903803;        // (bundle, member, ul_id)
constexpr uint32_t TR_IIR_REMOVE_FAILED = 0x903804; // (rc, ifh, member, dir)
constexpr uint32_t TR_IIR_MBR_FAILED = 0x903805;    // (rc, ifh, member, dir)
constexpr uint32_t TR_IIR_TEXT = 0x903806;          // (what)
constexpr uint32_t TR_IIR_ADD_MEMBER = 0x903807;    // (rc, ifh, member)
constexpr uint32_t TR_IIR_ADD_UL_ID = 0x903808;     // (rc, ifh, ul_id)
constexpr uint32_t TR_IIR_REMOVE_UL_ID = 0x903809;  // (rc, ifh, ul_id, dir)

// Highest index into the slot arrays `mbr_ifh` and `mbr_replay`. Both notification entry points
// compare `ul_id` with it before they touch a slot, so a new entry point that indexes by `ul_id`
// needs the same check.
constexpr uint16_t MAX_UL_ID = 63;
constexpr uint32_t CHANNEL_ANY_NP = 10; // the member's channel that is on no particular NP
constexpr uint32_t MAX_KEYS = 2;        // one record, or the two of a sequenced pair
constexpr uint32_t POLICY_TYPE_MULTI = 1;
constexpr uint32_t POLICY_TYPE_GROUP = 2;
constexpr uint32_t POLICY_INFO_FOUND = 1;
// With this answer the removal paths return success without looking for a record. policy_keys() in
// contrast treats every answer other than POLICY_INFO_FOUND as one unsequenced policy.
constexpr uint32_t POLICY_INFO_FAILED = 3;
constexpr uint8_t PWHE_FLAG_TAKEN = IF_QOS_PWHE_CLASS_ID;
constexpr uint32_t MBR_ADD_FAILED = 0x4000; // `show_err_flag`: the member record is kept failed

using attach_common::is_server_down;

bool is_satellite_kind(uint32_t mapped)
{
    // A range test over the platform's mapped interface types: it holds only while the satellite
    // types stay adjacent in that enumeration, and a type inserted between the two bounds is
    // handled as a satellite as well.
    return mapped >= TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL && mapped <= TSR_PM_MAPPED_IFT_SAT_SUB;
}

const char *dir_word(uint32_t dir)
{
    // Direction 0 is ingress; every other value is worded as egress.
    return dir == 0 ? "input" : "output";
}

// A counted array (word 0 = count) of the handles of `table`, or null without memory. The
// caller frees it.
uint32_t *table_handles(hash_table *table)
{
    // The block has one word more than the table has entries. With 3 entries it is 4 words: the
    // count 3 in word 0 and the handles in words 1 to 3, which is why the callers loop from 1 up
    // to and including word 0.
    uint32_t n = hash_num_entries(table);
    auto *arr = static_cast<uint32_t *>(std::calloc(size_t(n) + 1, sizeof(uint32_t)));
    // An empty table is not iterated: the zeroed word 0 then already says 0, and the caller gets a
    // valid array whose loop does not run. Null is therefore left to mean a failure.
    if (arr && n && hash_iterate(table, arr) != QOS_EA_OK) {
        std::free(arr);
        return nullptr;
    }
    return arr;
}

const qos_ea_init_data_hdr *header_of(const if_qos *rec)
{
    // The record carries the attach's header as raw bytes in `init_data`; this views them in
    // place, so the pointer lives only as long as the record does.
    return reinterpret_cast<const qos_ea_init_data_hdr *>(rec->init_data);
}

// Fills the keys of the interface's records: two for a sequenced pair (queuing first), else one
// all-zero key. Sets *count 0 when there is nothing to add the member to.
qos_rc policy_keys(uint32_t ifh, uint32_t dir, multi_policy_info keys[MAX_KEYS], uint32_t *count,
                   uint32_t *policy_type)
{
    // Clearing both keys matters twice: the all-zero first key is the one used for an unsequenced
    // policy, and the zero bytes terminate the policy names copied in below.
    std::memset(keys, 0, sizeof(multi_policy_info) * MAX_KEYS);
    uint64_t info = 0;
    *policy_type = 0;
    *count = 1;
    uint32_t found = qos_ea_get_policy_type_and_info(ifh, dir, policy_type, &info);
    // An interface without a sequenced pair leaves here with count 1 and the zero key, so the
    // caller's loop runs once and finds the ordinary owner record.
    if (found != POLICY_INFO_FOUND || *policy_type != POLICY_TYPE_MULTI) {
        *policy_type = 0;
        return QOS_EA_OK;
    }
    *count = 0;
    // Sequence 2 comes first, so a full pair gives keys[0] with sequence 2 and keys[1] with
    // sequence 1. undo_failed_member() builds on this: a failure at index 1 means that keys[0] was
    // handled before it. If the info word has only the sequence 1 bit, that key moves to index 0
    // and the count is 1.
    for (uint32_t seq : {2u, 1u}) {
        if (!(info & (seq == 2 ? BSD_SEQ2_BIT : BSD_SEQ1_BIT)))
            continue;
        multi_policy_info *k = &keys[*count];
        k->policy_type = POLICY_TYPE_MULTI;
        k->seq_id = seq;
        if_qos *rec = nullptr;
        qos_rc rc = qos_util_search_if_qos(ifh, 0, 0, dir, &rec, k);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_ADD_FAILED, rc, ifh, dir);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - search_if_qos failed: ifh 0x%x ul_ifh 0x%x dir %d rc %d", ifh, 0,
                         dir, rc);
            return rc;
        }
        // Half of a pair is still outstanding, so the member is not programmed for either half.
        // The count goes back to 0 even when the first key was already accepted, and the caller's
        // loop ends with success without programming anything.
        if (rec && (rec->flags & IF_QOS_FLAG_SECOND_PENDING)) {
            qos_ea_debug(QOS_EA_DBG_IIR, "%s - Only one policy is applied in Multi policy case");
            *count = 0;
            return QOS_EA_OK;
        }
        if (rec) {
            // The length is capped one byte below the field's size, so the last byte of the zeroed
            // key remains the terminator even for a name that fills the field.
            size_t len = strnlen(rec->policy_name, sizeof k->policy_name - 1);
            std::memcpy(k->policy_name, rec->policy_name, len);
            zel_syslog(3, "Policy name %s \n", k->policy_name);
        }
        (*count)++;
    }
    return QOS_EA_OK;
}

// The member's micro-IDB index of interface `ifh` on the member's network processor.
qos_rc member_uidb(uint32_t ifh, const if_qos *rec, uint32_t member, uint32_t dir,
                   uint32_t is_subif, uint16_t *index)
{
    // Two index sets are kept apart: `own` supplies the index that is returned, while `map_of`
    // supplies only the map of network processors the member is checked against. For an ordinary
    // sub-interface the map is the parent's; otherwise both are the interface's own.
    uidb_index_set own{};
    uidb_index_set map_of{};
    qos_rc rc = QOS_EA_OK;
    // A satellite sub-interface over a redundant ICL is placed on the ICL's members by its own
    // indexes, as its attach and replay place it: its parent, the satellite's main interface,
    // need have none.
    bool by_parent = is_subif && rec->mapped_ift != TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL;
    if (by_parent)
        rc = qos_ea_get_uidb_index_v2(header_of(rec)->parent_ifhandle, dir, &map_of);
    uint32_t channel = 0;
    if (rc == QOS_EA_OK) {
        // The channel is looked up for the member port, not for the bundle: a bundle can have
        // members on several network processors, and the index has to be the one for the processor
        // this member sits on.
        rc = ifh_2_channel_id(member, &channel);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_ADD_FAILED, rc, member, dir);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_channel_id() failed");
            return rc;
        }
        rc = qos_ea_get_uidb_index_v2(ifh, dir, &own);
    }
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_ADD_FAILED, rc, ifh, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_get_dir_and_uidb_index failed");
        return rc;
    }
    if (!by_parent)
        map_of = own;
    // A member on no particular processor takes entry 0 and skips the map check, because there is
    // no bit in the map to test for it. This has to come before the range check below, which would
    // otherwise judge the value 10 as a processor number.
    if (channel == CHANNEL_ANY_NP) {
        *index = own.np_uidb_index[0];
        return QOS_EA_OK;
    }
    // The shifts mask the channel with 31 because its range has not been checked yet at this
    // point, and shifting a 32-bit value by 32 or more is undefined in C++.
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Verifying np_map np_map:0x%x chip:%d  np_mask:%d result:%d",
                 map_of.np_map, channel, 1u << (channel & 31),
                 map_of.np_map & (1u << (channel & 31)));
    // A channel beyond the processors the index block holds has no index to take.
    if (channel >= QOS_EA_MAX_NP || (map_of.np_map != 0 && !(map_of.np_map & (1u << channel)))) {
        // Reached for example with np_map 0x5 and channel 1: bit 1 has the value 0x2, and 0x5 &
        // 0x2 is 0, so the interface is not placed on that processor. With channel 2 the bit is
        // 0x4 and the index is taken. A map of 0 restricts nothing and passes for every channel in
        // range.
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Error in verifying np_map np_map:0x%x np_mask:%d chip:%d result:%d",
                     map_of.np_map, 1u << (channel & 31), channel, 0);
        return QOS_EA_ERR_INVALID;
    }
    *index = own.np_uidb_index[channel];
    qos_ea_debug(QOS_EA_DBG_CAPS,
                 "%s - fetched uidb on bundle %s bundle_ifh :0x%x ul_ifh:0x%x uidb_index:0x%x\n",
                 is_subif ? "sub i/f" : "main", ifh, member, *index);
    return QOS_EA_OK;
}

// What the member programming of one record needs besides the record.
struct add_ctx {
    // The interface whose policy is being programmed: the bundle, one of its sub-interfaces or a
    // subscriber line. It is the owner half of the member record's store key.
    uint32_t ifh;
    uint32_t member;
    // The member's slot in the bundle's bsdb. The entry points limit it to 63, so the narrowing to
    // 8 bits for the shared instance loses nothing.
    uint16_t ul_id;
    uint32_t dir;
    bsdb *db;
    uint32_t is_subif;
    uint32_t is_subscriber;
    // Zero for a member that is not held per base link. It is part of the store key, so searching
    // or removing with a different value than the add used does not find the record.
    uint32_t base_ifh;
    uint16_t base_ul_id;
    // Handed through to the member programming as it came with the notification; the line paths
    // pass 0 here.
    uint32_t bundle_kbps;
};

// Undoes a failed member programming of key `k` (of `nkeys` keys) with code `f`; returns the
// code the interface answers. `mrec` is freed when it never reached the store.
qos_rc undo_failed_member(const add_ctx &c, if_qos *mrec, uint32_t mapped, multi_policy_info *keys,
                          uint32_t k, qos_rc f)
{
    // The store is asked which record it holds, because the failing call may have stopped before
    // or after inserting `mrec`. The answer decides who frees the memory below and what there is
    // to undo.
    if_qos *found = nullptr;
    (void)qos_util_search_if_qos(c.ifh, c.member, c.base_ifh, c.dir, &found, &keys[k]);
    if (found != mrec)
        std::free(mrec); // the failure came before the record was stored
    // With a hardware server down the member is not torn down step by step. The crash handler is
    // given the stored record, and the first half of a pair is removed with rollback 0, which
    // allows remove_member() to leave it to the deferred cleanup. The server-down code itself is
    // returned, so that the callers can recognise it and stop.
    if (is_server_down(f)) {
        if (found)
            qos_ea_state_crash_handler(0, f, 7, found, 0);
        if (k == 1 && qos_ea_remove_bundle_mbr(c.ifh, c.member, c.base_ifh, c.dir, 0, 0, &keys[0]))
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - remove bundle mbr failed, ul_id %d", c.ul_id);
        return f;
    }
    // For a satellite interface the undo goes by interface, member and direction, without a policy
    // key. If that removal fails, its own code is answered instead of the original failure.
    if (is_satellite_kind(mapped)) {
        qos_ea_debug(QOS_EA_DBG_IIR,
                     "%s - Removing bundle member for SatelliteInterface = %x ul_ifh = 0x%x dir %d",
                     c.ifh, c.member, c.dir);
        qos_rc rc = qos_ea_remove_icl_bundle_mbr(c.ifh, c.member, c.dir, 1, 1, f);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_MBR_FAILED, rc, c.ifh, c.member, c.dir);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_remove_icl_bundle_mbr() failed: rc 0x%x ifh 0x%xul_ifh 0x%x "
                         "dir %d Status: %s\n",
                         rc, c.ifh, c.member, c.dir, cerr_strerror(rc));
            return rc;
        }
        return f;
    }
    // Rollback 1 makes the removal act at once instead of deferring, and passing the failure code
    // keeps the stored record, marked failed. A record that never reached the store is simply not
    // found, which counts as success.
    if (qos_ea_remove_bundle_mbr(c.ifh, c.member, c.base_ifh, c.dir, 1, f, &keys[k]) != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - remove bundle mbr failed, ul_id %d", c.ul_id);
    // A pair is applied to a member as a whole. When its second key fails, the record of the first
    // key, which had been programmed, is taken out of the hardware and marked failed with the same
    // code.
    if (k == 1 &&
        qos_ea_remove_bundle_mbr(c.ifh, c.member, c.base_ifh, c.dir, 1, f, &keys[0]) != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - remove bundle mbr failed, ul_id %d", c.ul_id);
    return f;
}

// Programs the member for record `rec` (key `k`); returns 0 or the code the interface answers.
qos_rc add_one_record(const add_ctx &c, if_qos *rec, multi_policy_info *keys, uint32_t k,
                      uint32_t policy_type)
{
    // A member record already in the store is programmed (a replayed add finds the restored
    // one): programming it again would collide with it. One kept as failed goes first.
    if_qos *existing = nullptr;
    (void)qos_util_search_if_qos(c.ifh, c.member, c.base_ifh, c.dir, &existing, &keys[k]);
    // Success here means that nothing was left to do: the owner record keeps the values it took
    // earlier, and the caller still goes on to the lines under it. This is what lets a replayed or
    // repeated add run through interfaces that are already complete.
    if (existing && !(existing->show_err_flag & MBR_ADD_FAILED))
        return QOS_EA_OK;
    if (existing) {
        // A record marked failed has no hardware state to undo, so this removal skips the hardware
        // steps. With failure code 0 it leaves the store and is freed, which clears the key for
        // the new record allocated below.
        qos_rc rc = qos_ea_remove_bundle_mbr(c.ifh, c.member, c.base_ifh, c.dir, 1, 0, &keys[k]);
        if (rc != QOS_EA_OK)
            return rc;
    }
    subscriber_info sub{};
    // Subscriber data is fetched for a line only. For other interfaces `sub` stays zeroed, and the
    // index taken from it further down is replaced by member_uidb()'s.
    if (c.is_subscriber) {
        qos_rc rc = qos_ea_get_subscriber_info(c.ifh, rec->init_data, c.dir, &sub);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_ADD_FAILED, rc, c.ifh, c.dir);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_get_subscriber_info() failed for bundle_ifh:0x%x "
                         "ul_ifh:0x%x dir:%d rc:%s\n",
                         c.ifh, c.member, c.dir, cerr_strerror(rc));
            return rc;
        }
    }
    // A user of a shared policy instance has to join that same instance on the new member. The
    // instance's name is looked up by the owner's id, and the slot is passed along to identify the
    // member within it.
    bool shared = rec->instance_type & IF_QOS_INSTANCE_USER;
    spi_info spi{};
    if (shared) {
        qos_rc rc = instance_manager_get_spi_name_by_id(&spi.iname, rec->instance_id);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance_manager_get_instance_name() failed %d",
                         rc);
            return rc;
        }
        spi.instance_id = rec->instance_id;
        spi.ul_id = uint8_t(c.ul_id);
    }
    // The type is looked up for the interface that owns the policy, not for the joining port. It
    // selects between the satellite and the ordinary programming below and is handed to the undo,
    // so that both take the same road.
    ifh_info_t info{};
    qos_rc rc = ifh_info(c.ifh, &info);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_info() failed");
        return rc;
    }
    // A subscriber line is placed on every member by its own index, as its attach and replay
    // place it: the line has no index block of its own to look up per network processor.
    uint16_t uidb = uint16_t(sub.uidb_index);
    if (!c.is_subscriber) {
        rc = member_uidb(c.ifh, rec, c.member, c.dir, c.is_subif, &uidb);
        if (rc != QOS_EA_OK)
            return rc;
    }
    // A fresh zeroed record is allocated for each policy key. It belongs to this function until
    // the programming call inserts it in the store; before that call an error path has to free it,
    // and after it undo_failed_member() settles the ownership.
    auto *mrec = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    if (!mrec) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_ADD_FAILED, QOS_EA_ERR_NOMEM, c.ifh, c.dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - out of memory");
        return QOS_EA_ERR_NOMEM;
    }
    // Copied before the programming call, because the new record is zeroed and would otherwise not
    // say what the owner's record says about being a subscriber parent.
    mrec->valid_subscriber_parent = rec->valid_subscriber_parent;
    if (is_satellite_kind(info.pm_type)) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Add bundle member called for Satellite Interface = %x",
                     c.ifh);
        ifh_sat_port_info port{};
        rc = ifh_2_port_info(c.ifh, &port);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_port_info() failed");
            std::free(mrec);
            return rc;
        }
        // In this branch no base link is passed on, so the shared instance is told explicitly that
        // there is none; a 0 would read as base link number 0.
        spi.base_ul_id = uint8_t(QOS_BASE_UL_ID_NONE);
        rc = qos_ea_add_icl_bundle_mbr(
            {.ifh = c.ifh,
             .ul_ifh = c.member,
             .dir = c.dir,
             .intf_type = rec->intf_type,
             .is_subif = c.is_subif,
             .uidb_index = uidb,
             .ul_id = c.ul_id,
             .policy_name = rec->policy_name,
             .policy_handle = rec->policy_handle,
             .init_data = reinterpret_cast<const qos_ea_init_data_hdr *>(rec->init_data),
             .spi_rec = shared ? &spi : nullptr,
             .ancp_kbps = rec->ancp_bw_configured,
             .port_info = &port},
            mrec, 0);
    } else {
        // The flag records that the member is held per base link. The removal reads it in
        // key_ports(): for a satellite record on egress, the flag decides whether the NP port is
        // part of the hash key or is taken as 0. It therefore has to be set before anything is
        // programmed from the record.
        if (c.base_ifh) {
            mrec->intf_flags |= IF_QOS_INTF_BASE_GIVEN;
            mrec->base_ul_id = c.base_ul_id;
        }
        spi.base_ul_id = uint8_t(c.base_ul_id);
        multi_policy_info *key = (policy_type != 0 && !shared) ? &keys[k] : nullptr;
        // The last argument 0 says that this caller does not report for itself: after a failed
        // programming step the record stays in the store marked failed, and that is the record
        // undo_failed_member() then finds.
        rc = qos_ea_add_bundle_mbr(
            {.ifh = c.ifh,
             .ul_ifh = c.member,
             .dir = c.dir,
             .intf_type = rec->intf_type,
             .is_subif = c.is_subif,
             .base_ifh = c.base_ifh,
             .uidb_index = uidb,
             .ul_id = c.ul_id,
             .policy_name = rec->policy_name,
             .policy_handle = rec->policy_handle,
             .init_data = reinterpret_cast<const qos_ea_init_data_hdr *>(rec->init_data),
             .mpi = key,
             .spi_rec = shared ? &spi : nullptr,
             .sub = c.is_subscriber ? &sub : nullptr,
             .ancp_kbps = rec->ancp_bw_configured,
             .bundle_kbps = c.bundle_kbps},
            mrec, 0);
    }
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_TEXT, "qos_ea_add_bundle_mbr() failed");
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_add_bundle_mbr() failed: rc 0x%x  ifh 0x%x ul_ifh 0x%x ul_id %d "
                     "dir %d  uidb_idx 0x%x policy %s Status: %s\n",
                     rc, c.ifh, c.member, c.ul_id, c.dir, uidb, rec->policy_name,
                     cerr_strerror(rc));
        tarn_errmsg(&tarn_msg_rec_qos_ea_iir_add_failed, 3, dir_word(c.dir), rec->policy_name,
                    c.ifh, c.member, "failed to add this interface", cerr_strerror(rc));
        return undo_failed_member(c, mrec, info.pm_type, keys, k, rc);
    }
    // The owner takes the group from the first member that joins without a port shaper; the stage
    // bit set here keeps later members from replacing it. save_lines() clears the bit and the
    // group when a line's members have gone, so the next first member supplies them again.
    if (!(rec->pgm & IF_QOS_PGM_UIDB) && !mrec->port_shaper) {
        rec->pgm |= IF_QOS_PGM_UIDB;
        rec->qos_present_grp = mrec->qos_present_grp;
    }
    // Unlike the group above, the shaper values are taken from each successful member, so with
    // several members the owner's record shows those of the one programmed last.
    rec->port_shaper_rate = mrec->port_shaper_rate;
    rec->port_shaper = mrec->port_shaper;
    rec->has_l1_shaper = mrec->has_l1_shaper;
    // Only the masked bits come from the member; the owner's other bits in this byte are
    // preserved. Assigning the whole byte would lose what the owner's own attach stored there.
    rec->pwhe_flags =
        uint8_t((rec->pwhe_flags & ~PWHE_FLAG_TAKEN) | (mrec->pwhe_flags & PWHE_FLAG_TAKEN));
    rec->depth0_shaper_value = mrec->depth0_shaper_value;
    // A line joining its members takes their output counts back, as its attach over them does
    // (they went with its member records).
    if (c.is_subscriber)
        rec->intf_flags = uint8_t((rec->intf_flags & ~IF_QOS_INTF_OUTPUT_STATS) |
                                  (mrec->intf_flags & IF_QOS_INTF_OUTPUT_STATS));
    return QOS_EA_OK;
}

// Programs the member for the subscribers under `rec`; failures are reported, not returned.
void add_subscribers(const add_ctx &c, if_qos *rec)
{
    if (hash_num_entries(rec->subscriber_hash) == 0)
        return;
    qos_ea_debug(QOS_EA_DBG_IIR, "%s - parent_ifh:0x%x subscriber_hash num_entries:%d\n", c.ifh,
                 hash_num_entries(rec->subscriber_hash));
    // The loop works on a copy of the handles, not on the live table, and frees it afterwards. If
    // the copy cannot be made, no line is programmed and the memory failure is reported at the end
    // like a line's failure.
    uint32_t *subs = table_handles(rec->subscriber_hash);
    qos_rc failed = subs ? QOS_EA_OK : QOS_EA_ERR_NOMEM;
    for (uint32_t i = 1; subs && i <= subs[0]; i++) {
        qos_ea_debug(QOS_EA_DBG_IIR,
                     "%s - adding bundle mbr subscriber_ifh:0x%x, ul_ifh:0x%x, dir:%d", subs[i],
                     c.member, c.dir);
        // A base link's member records come per base link, as the caps add makes them, so that
        // the base link's removal finds them.
        qos_rc rc = qos_ea_iir_add_mbr_bun(subs[i], c.member, c.ul_id, c.dir, c.db, 0, 1,
                                           c.base_ifh, c.base_ul_id, 0);
        // One failing line does not stop the others. The last code is kept for the closing report,
        // but the parent's member stays programmed, because this function returns nothing to its
        // caller.
        if (rc != QOS_EA_OK) {
            failed = rc;
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_ADD_FAILED, rc, subs[i], c.dir);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_iir_add_mbr_bun() for bun subscriber failed "
                         "subscriber_ifh:0x%x ul_ifh:0x%x dir:%d rc:%s",
                         subs[i], c.member, c.dir, cerr_strerror(rc));
        }
    }
    std::free(subs);
    if (failed != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_ADD_FAILED, failed, c.ifh, c.dir);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_add_mbr_bun_subscribers() failed for bundle %sifh:0x%x "
                     "ul_ifh:0x%x dir:%d rc:%s\n",
                     c.is_subif ? "sub-" : "main-", c.ifh, c.member, c.dir, cerr_strerror(failed));
    }
}

// Takes the member off the bundle main interface (its subscribers first).
qos_rc remove_from_main(uint32_t bundle, uint32_t member, uint16_t ul_id, uint32_t dir, bsdb *db,
                        uint32_t base_ifh)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - function entry");
    if_qos *rec = nullptr;
    // The lines go before their parent's member record. `rec` comes back null for a sequenced pair
    // or when the owner could not be found, and the removal below then still runs; a failure here
    // is logged and does not stop it either.
    qos_rc rc = qos_ea_remove_mbr_bun_subscribers(bundle, member, ul_id, dir, db, base_ifh, &rec);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_REMOVE_FAILED, rc, bundle, member, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_remove_mbr_bun_subscribers() failed for bundle ifh:0x%x "
                     "ul_ifh:0x%x dir:%d rc:%s\n",
                     bundle, member, dir, cerr_strerror(rc));
    }
    // An owner record without a policy exists only to hold lines and has no member record of its
    // own, so the work is done once the lines are off. The answer is the result of the lines'
    // removal.
    if (rec && !rec->policy_handle) {
        qos_ea_debug(QOS_EA_DBG_BNG,
                     "%s - skipping dummy bundle if_qos bundle_ifh:0x%x ul_ifh:0x%x dir:%d "
                     "rc:%s\n",
                     bundle, member, dir, cerr_strerror(rc));
        return rc;
    }
    ifh_info_t info{};
    rc = ifh_info(bundle, &info);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_info() failed");
        return rc;
    }
    if (is_satellite_kind(info.pm_type)) {
        qos_ea_debug(QOS_EA_DBG_IIR,
                     "%s - Removing bundle member for Satellite Interface = %xul_ifh = 0x%x dir %d",
                     bundle, member, dir);
        ifh_sat_port_info port{};
        rc = ifh_2_port_info(bundle, &port);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_port_info() failed");
            return rc;
        }
        rc = qos_ea_remove_icl_bundle_mbr(bundle, member, dir, 0, 1, 0);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_REMOVE_FAILED, rc, bundle, member, dir);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_remove_icl_bundle_mbr() failed: rc 0x%x  ifh 0x%x ul_ifh "
                         "0x%x dir %d Status: %s\n",
                         rc, bundle, member, dir, cerr_strerror(rc));
        }
        return rc;
    }
    qos_ea_debug(QOS_EA_DBG_IIR, "%s - removing bundle mbr bundle_ifh 0x%x, ul_ifh 0x%x, dir %d",
                 bundle, member, dir);
    // Rollback 0 allows the deletion to be deferred, failure code 0 lets the record leave the
    // store and be freed, and the last 0 asks for the member's port record to be deleted too.
    rc = qos_ea_remove_bundle_mbr_internal(bundle, member, base_ifh, dir, 0, 0, 0);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_REMOVE_FAILED, rc, bundle, member, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_remove_bundle_mbr_internal() failed: rc 0x%x  ifh 0x%x ul_ifh "
                     "0x%x dir %d Status: %s\n",
                     rc, bundle, member, dir, cerr_strerror(rc));
    }
    return rc;
}

// Whether a record of `ifh` on `member` (of any policy key) is in the store.
bool has_member_record(uint32_t ifh, uint32_t member, uint32_t base_ifh, uint32_t dir)
{
    // The store's search needs one exact policy key, whereas this has to notice either half of a
    // pair. It therefore walks the list of all records, with a cost that grows with the number of
    // attachments in the system.
    for (const if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next)
        if (q->ifh == ifh && q->ul_ifh == member && q->base_ifh == base_ifh && q->dir == dir)
            return true;
    return false;
}

// Takes the member off every interface of the bundle: the main interface, then the table.
void remove_everywhere(uint32_t bundle, uint32_t member, uint16_t ul_id, uint32_t dir, bsdb *db,
                       uint32_t base_ifh, uint16_t base_ul_id)
{
    // The main interface is in the table too: once its member records are gone it is not
    // removed again (a second removal finds nothing and reports it); a record left by a failed
    // removal is tried again by the walk.
    uint32_t done = 0;
    if (db->type == BSDB_KIND_BUNDLE_MAIN && hash_num_entries(db->hash) != 0) {
        qos_rc rc = remove_from_main(bundle, member, ul_id, dir, db, base_ifh);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_REMOVE_FAILED, rc, bundle, member, dir);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_iir_remove_mbr_bun(in) fail %d", rc);
        }
        // Success is judged by the store and not by the return code: `done` is set only when no
        // record of the member is left on the main interface. Otherwise it stays 0 and the table
        // walk visits the main interface a second time.
        if (!has_member_record(bundle, member, base_ifh, dir))
            done = bundle;
    }
    qos_rc rc =
        qos_ea_iir_remove_mbr_bun_sub(bundle, member, ul_id, dir, db, base_ifh, base_ul_id, done);
    if (rc != QOS_EA_OK) {
        // Failures end here as trace and log entries. Neither caller can learn of them, so the
        // slot handling after this call does not depend on the outcome.
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_REMOVE_FAILED, rc, bundle, member, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_iir_remove_mbr_bun_sub(in) fail %d", rc);
    }
}

} // namespace

// ---- Member add -----------------------------------------------------------------------------

qos_rc qos_ea_iir_get_bsdb(uint32_t bundle, bsdb **out, uint32_t dir)
{
    if (!bundle || !out) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - null input 0x%x %p", bundle, (void *)out);
        return QOS_EA_ERR_INVALID;
    }
    *out = nullptr;
    // The main-interface kind is tried first and the sub-interface kind only when the first search
    // succeeded without a hit. No hit in either is success with a null pointer, which the callers
    // take as no policy in this direction; they have to test the pointer as well as the code.
    qos_rc rc = bsdb_search(BSDB_KIND_BUNDLE_MAIN, bundle, dir, out, 0);
    if (rc == QOS_EA_OK && !*out)
        rc = bsdb_search(BSDB_KIND_BUNDLE_SUB, bundle, dir, out, 0);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_ADD_FAILED, rc, bundle, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_search() failed %d bundle_ifh %x dir %d", rc,
                     bundle, dir);
    }
    return rc;
}

// Programs the member for one interface. It derives the policy keys, finds the owner record for
// each, programs the member record through add_one_record() and then brings the lines below the
// owner along. The loop ends at the first failing key, and by then the undo has dealt with the
// keys before it. Bundles, sub-interfaces and lines all pass through here; the two flags tell them
// apart.
qos_rc qos_ea_iir_add_mbr_bun(uint32_t ifh, uint32_t member, uint16_t ul_id, uint32_t dir, bsdb *db,
                              uint32_t is_subif, uint32_t is_subscriber, uint32_t base_ifh,
                              uint16_t base_ul_id, uint32_t bundle_kbps)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - function entry");
    if (!ifh || !member || !db) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_ADD_MEMBER, QOS_EA_ERR_INVALID, ifh, member);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - null input 0x%x 0x%x %p", ifh, member, (void *)db);
        return QOS_EA_ERR_INVALID;
    }
    add_ctx c{ifh,      member,        ul_id,    dir,        db,
              is_subif, is_subscriber, base_ifh, base_ul_id, bundle_kbps};
    multi_policy_info keys[MAX_KEYS];
    uint32_t count = 0, policy_type = 0;
    qos_rc rc = policy_keys(ifh, dir, keys, &count, &policy_type);
    for (uint32_t k = 0; rc == QOS_EA_OK && k < count; k++) {
        if_qos *rec = nullptr;
        rc = qos_util_search_if_qos(ifh, 0, 0, dir, &rec, &keys[k]);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_search_if_qos() failed %d", rc);
            break;
        }
        // The owner has to be attached before a member can join it. A missing record, or one of
        // the dummy instance type, ends the join with an invalid-argument code, unlike the record
        // without a policy below, which is skipped with success.
        if (!rec || rec->instance_type == IF_QOS_INSTANCE_DUMMY) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_TEXT,
                         !rec ? "NULL bundle_if_qos" : "Dummy bundle_if_qos");
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         !rec ? "%s - NULL bundle_if_qos" : "%s - Dummy bundle_if_qos");
            rc = QOS_EA_ERR_INVALID;
            break;
        }
        if (!rec->policy_handle)
            qos_ea_debug(QOS_EA_DBG_BNG,
                         "%s - skipping dummy bundle if_qos bundle_ifh:0x%x ul_ifh:0x%x dir:%d "
                         "rc:%s\n",
                         ifh, member, dir, cerr_strerror(0));
        else
            rc = add_one_record(c, rec, keys, k, policy_type);
        // This also runs for an owner without a policy: nothing was programmed for the owner
        // itself, but the lines below it still need the member. When the owner's own programming
        // failed, its lines are not attempted.
        if (rc == QOS_EA_OK)
            add_subscribers(c, rec);
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", rc);
    return rc;
}

// Programs the member for the interfaces in the bsdb's table, apart from the bundle itself. An
// ordinary failure does not end the walk, and the first such code is returned; a server-down code
// ends it at once and replaces an earlier code. The caller undoes the whole member on either, so
// partial success here is not final.
qos_rc qos_ea_iir_add_mbr_bun_sub(uint32_t bundle, uint32_t member, uint16_t ul_id, uint32_t dir,
                                  bsdb *db, uint32_t is_subif, uint32_t base_ifh,
                                  uint16_t base_ul_id, uint32_t bundle_kbps)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - function entry");
    if (!bundle || !member || !db) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_ADD_MEMBER, QOS_EA_ERR_INVALID, bundle, member);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - null input 0x%x 0x%x %p", bundle, member, (void *)db);
        return QOS_EA_ERR_INVALID;
    }
    uint32_t n = hash_num_entries(db->hash);
    if (n == 0)
        return QOS_EA_OK;
    qos_ea_debug(QOS_EA_DBG_IIR, "%s - found %d entries in bsdb hash", n);
    uint32_t *ifhs = table_handles(db->hash);
    if (!ifhs)
        return QOS_EA_ERR_NOMEM;
    qos_rc result = QOS_EA_OK;
    for (uint32_t i = 1; i <= ifhs[0]; i++) {
        // The table also lists the main interface, which qos_ea_iir_add_mbr() programs in a step
        // of its own with the sub-interface flag clear.
        if (ifhs[i] == bundle)
            continue;
        qos_ea_debug(QOS_EA_DBG_IIR, "%s - adding bundle mbr sub_ifh 0x%x, ul_ifh 0x%x, dir %d",
                     ifhs[i], member, dir);
        qos_rc rc = qos_ea_iir_add_mbr_bun(ifhs[i], member, ul_id, dir, db, is_subif, 0, base_ifh,
                                           base_ul_id, bundle_kbps);
        // Going on would make the remaining interfaces fail against the same missing server. The
        // code is returned unchanged, so that the notification can be repeated once the server is
        // back.
        if (is_server_down(rc)) {
            qos_ea_debug(QOS_EA_DBG_IIR,
                         "%s - PRM/UIDB restart during member (%x) add to bundle sub (%x) "
                         "returning failure so bundlemgr can retry",
                         member, ifhs[i]);
            result = rc;
            break;
        }
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_ADD_FAILED, rc, ifhs[i], dir);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_iir_add_mbr_bun() for bun sub failed %d",
                         rc);
            // Reported so that the member add as a whole can be undone and repeated.
            if (result == QOS_EA_OK)
                result = rc;
        }
    }
    std::free(ifhs);
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", result);
    return result;
}

namespace
{
std::vector<if_qos *> line_parents(bsdb *db, uint32_t owner, uint32_t dir, bool *others);

// Whether the port record's slots are empty and its interface table holds placeholder parents
// of lines and nothing else: no attachment lists the members in its direction, and the lines
// wait for one that does.
bool lines_wait_for_a_list(bsdb *db, uint32_t dir)
{
    // Owner 0 excludes no entry, so the whole table is judged. The order of the tests below
    // matters: line_parents() has to run before `others` is read, and && evaluates from left to
    // right. If the handles cannot be copied the parent list is empty, and the join is not held
    // back.
    bool others = false;
    return qos_ea_bundle_slots_empty(db) && !line_parents(db, 0, dir, &others).empty() && !others;
}
} // namespace

// Handles a member joining in one direction. A bundle without a bsdb, or one whose lines still
// wait for a member list, is answered with success and left unchanged. Otherwise the member is
// programmed everywhere or, after a failure, taken off everywhere again, and the slot follows that
// outcome.
qos_rc qos_ea_iir_add_mbr(uint32_t bundle, uint32_t member, uint16_t ul_id, uint32_t replay,
                          uint32_t base_ifh, uint16_t base_ul_id, uint32_t dir,
                          uint32_t bundle_kbps)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - function entry");
    if (ul_id > MAX_UL_ID) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_ADD_UL_ID, QOS_EA_ERR_INVALID, bundle, ul_id);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - illegal ul_id %d", ul_id);
        return QOS_EA_ERR_INVALID;
    }
    if (!bundle || !member) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_ADD_MEMBER, QOS_EA_ERR_INVALID, bundle, member);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  NULL ifh 0x%x 0x%x", bundle, member);
        return QOS_EA_ERR_INVALID;
    }
    bsdb *db = nullptr;
    qos_rc rc = qos_ea_iir_get_bsdb(bundle, &db, dir);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_ADD_FAILED, rc, bundle, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_iir_get_bsdb() failed %d bundle ifh %x dir %d",
                     rc, bundle, dir);
        return rc;
    }
    if (!db)
        return QOS_EA_OK; // the bundle holds no policy in this direction
    // A join does not bring waiting lines onto a member no attachment lists (a start without
    // that attachment holds them without members): the attachment that lists the members again
    // brings them (qos_ea_bundle_lines_join()).
    if (lines_wait_for_a_list(db, dir))
        return QOS_EA_OK;
    qos_ea_trace(qos_ea_ltrace_int_ctx, TR_IIR_ADD, bundle, member, ul_id, replay);
    qos_ea_trace(qos_ea_ltrace_u_ctx, TR_IIR_ADD, bundle, member, ul_id, replay);

    qos_rc result = QOS_EA_OK;
    // Two cases pass this test although the slot already names the member. A base link does,
    // because one member can join several times in the same slot, once per link. A replay does,
    // because its records have to be checked; add_one_record() then skips those already
    // programmed.
    if (!base_ifh && db->mbr_ifh[ul_id] == member && !replay) {
        qos_ea_debug(QOS_EA_DBG_IIR, "%s - duplicate iir add ntfy, ignoring (in)");
        return QOS_EA_OK;
    }
    // The slot still names another port, so that port's leave never arrived. If slot 5 holds port
    // A and port B joins there, A is removed and slot 5 cleared first, and B is then programmed
    // into it. Without this, A's records would stay behind with no slot leading to them.
    if (!base_ifh && db->mbr_ifh[ul_id] && db->mbr_ifh[ul_id] != member) {
        qos_ea_debug(QOS_EA_DBG_IIR, "%s - missing iir remove notification (in)");
        rc = qos_ea_iir_remove_mbr(bundle, db->mbr_ifh[ul_id], ul_id, 0, base_ul_id, 1, dir);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_ADD_FAILED, rc, bundle, dir);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_iir_remove_mbr() failed %d", rc);
            result = rc;
        }
    }

    // Kept apart from `result`: only the new member's own programming decides whether the slot is
    // filled or the member is undone. A failure to remove the previous occupant is still returned,
    // but does not undo the new member.
    qos_rc programmed = QOS_EA_OK;
    if (db->type == BSDB_KIND_BUNDLE_MAIN && hash_num_entries(db->hash) != 0) {
        programmed = qos_ea_iir_add_mbr_bun(bundle, member, ul_id, dir, db, 0, 0, base_ifh,
                                            base_ul_id, bundle_kbps);
        if (programmed != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_ADD_FAILED, programmed, bundle, dir);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_iir_add_mbr_bun(in) failed %d", programmed);
        }
    }
    // Attempted even when the main interface failed. The undo below covers both steps, and the
    // code answered is that of the earlier failure.
    rc = qos_ea_iir_add_mbr_bun_sub(bundle, member, ul_id, dir, db, 1, base_ifh, base_ul_id,
                                    bundle_kbps);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_ADD_FAILED, rc, bundle, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_iir_add_mbr_bun_sub(in) failed %d", rc);
        if (programmed == QOS_EA_OK)
            programmed = rc;
    }

    if (programmed == QOS_EA_OK) {
        db->mbr_ifh[ul_id] = member;
        db->mbr_replay[ul_id] = replay;
    } else {
        // The slot names a member only while it is programmed: take the member off every
        // interface again (failed records included) so that a repeated add programs it anew,
        // and a later remove has nothing left behind.
        remove_everywhere(bundle, member, ul_id, dir, db, base_ifh, base_ul_id);
        // Only a join without a base link empties the slot. After a failed base link the slot
        // stays as it was, because the member's other base links share it and their removal would
        // be ignored as a duplicate if it were empty.
        if (!base_ifh && db->mbr_ifh[ul_id] == member)
            db->mbr_ifh[ul_id] = 0;
        result = programmed;
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", result);
    return result;
}

// ---- Member remove --------------------------------------------------------------------------

qos_rc qos_ea_remove_mbr_bun_subscribers(uint32_t ifh, uint32_t member, uint16_t ul_id,
                                         uint32_t dir, bsdb *db, uint32_t base_ifh, if_qos **out)
{
    (void)ul_id;
    (void)db;
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - function entry");
    *out = nullptr;
    uint32_t policy_type = 0;
    uint64_t info = 0;
    // Returns success with `*out` null, as does the case of a keyed policy type below. The callers
    // read null as not being a placeholder and carry on with removing the interface's own member
    // record.
    if (qos_ea_get_policy_type_and_info(ifh, dir, &policy_type, &info) == POLICY_INFO_FAILED)
        return QOS_EA_OK;
    if (policy_type != 0) {
        if (policy_type == POLICY_TYPE_GROUP) {
            qos_ea_debug(QOS_EA_DBG_BNG,
                         "%s - bsdb on interface 0x%x has GROUP_ID based policy type", ifh);
            qos_ea_debug(QOS_EA_DBG_BNG,
                         "%s - bsdb on interface 0x%x has %d group-based svlan policies", ifh, 0);
        }
        return QOS_EA_OK;
    }
    qos_ea_debug(QOS_EA_DBG_BNG, "%s - bsdb on interface 0x%x has DEFAULT policy type", ifh);
    if_qos *rec = nullptr;
    qos_rc rc = qos_util_search_if_qos(ifh, 0, 0, dir, &rec, nullptr);
    // An interface with the default policy type is expected to have an owner record, so its
    // absence is an error here. The callers log the code and continue with a null record.
    if (rc != QOS_EA_OK || !rec) {
        rc = rc != QOS_EA_OK ? rc : QOS_EA_ERR_INVALID;
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_REMOVE_FAILED, rc, ifh, member, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - NULL bundle if_qos bundle-subscriber-ifh:0x%x dir:%d rc:%s\n", ifh, dir,
                     cerr_strerror(rc));
        return rc;
    }
    *out = rec;
    if (hash_num_entries(rec->subscriber_hash) == 0)
        return QOS_EA_OK;
    qos_ea_debug(QOS_EA_DBG_IIR, "%s - parent_ifh:0x%x subscriber_hash num_entries:%d\n", ifh,
                 hash_num_entries(rec->subscriber_hash));
    uint32_t *subs = table_handles(rec->subscriber_hash);
    if (!subs)
        return QOS_EA_ERR_NOMEM;
    qos_rc result = QOS_EA_OK;
    for (uint32_t i = 1; i <= subs[0]; i++) {
        qos_ea_debug(QOS_EA_DBG_IIR,
                     "%s - removing bundle mbr subscriber_ifh:0x%x, ul_ifh:0x%x, dir:%d", subs[i],
                     member, dir);
        // The line's accounting statistics are dealt with before its member record is removed,
        // since the record is freed by a completed removal. If this step fails, that line's member
        // is left in place and its code is noted.
        rc = qos_ea_get_subscriber_svc_acct_stats_list(subs[i], member, base_ifh, dir);
        if (rc == QOS_EA_OK)
            rc = qos_ea_remove_bundle_mbr(subs[i], member, base_ifh, dir, 0, 0, nullptr);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_REMOVE_FAILED, rc, subs[i], member, dir);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - removing the member of subscriber_ifh:0x%x ul_ifh:0x%x dir:%d "
                         "failed rc:%s\n",
                         subs[i], member, dir, cerr_strerror(rc));
            // The walk goes on to the remaining lines; with several failures the code of the last
            // one is returned.
            result = rc;
        }
    }
    std::free(subs);
    return result;
}

// Removes one interface's records on a member, for a single policy or for a sequenced pair, and
// optionally the member's port record. `rollback` and `fail_rc` go unchanged to
// qos_ea_remove_bundle_mbr(), which decides from them whether the deletion may be deferred and
// whether the record is freed or kept as failed.
qos_rc qos_ea_remove_bundle_mbr_internal(uint32_t ifh, uint32_t member, uint32_t base_ifh,
                                         uint32_t dir, uint32_t rollback, qos_rc fail_rc,
                                         uint32_t keep_port_rec)
{
    qos_ea_debug(QOS_EA_DBG_IIR, "%s - removing bundle mbr bundle_ifh 0x%x, ul_ifh 0x%x, dir %d",
                 ifh, member, dir);
    uint32_t policy_type = 0;
    uint64_t info = 0;
    uint32_t found = qos_ea_get_policy_type_and_info(ifh, dir, &policy_type, &info);
    if (found == POLICY_INFO_FAILED)
        return QOS_EA_OK;
    // Has to run before the removal: it finds the port record through the member record in the
    // store, and a completed removal frees that record. A member record that is not found is
    // logged and does not prevent the removal.
    auto drop_port_rec = [&](const multi_policy_info *key) {
        if (keep_port_rec)
            return;
        if_qos *mrec = nullptr;
        if (qos_util_search_if_qos(ifh, member, base_ifh, dir, &mrec, key) != QOS_EA_OK || !mrec) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_TEXT, "search if_qos failed");
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search if_qos failed");
            return;
        }
        qos_ea_debug(QOS_EA_DBG_IIR, "%s - port bsdb del: bundle_ifh 0x%x, ul_ifh 0x%x, dir %d",
                     ifh, member, dir);
        bsdb_delete_by_ifqos(BSDB_KIND_PORT_MAIN, mrec);
    };
    auto remove = [&](const multi_policy_info *key) {
        qos_rc rc = qos_ea_remove_bundle_mbr(ifh, member, base_ifh, dir, rollback, fail_rc, key);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_REMOVE_FAILED, rc, ifh, member, dir);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_remove_bundle_mbr() failed: rc 0x%x  ifh 0x%x ul_ifh 0x%x "
                         "dir %d Status: %s\n",
                         rc, ifh, member, dir, cerr_strerror(rc));
        }
        return rc;
    };
    if (policy_type == 0) {
        qos_ea_debug(QOS_EA_DBG_IIR,
                     "%s - removing port bsdb for DEFAULT bundle_ifh 0x%x, ul_ifh 0x%x, dir %d",
                     ifh, member, dir);
        drop_port_rec(nullptr);
        return remove(nullptr);
    }
    if (found != POLICY_INFO_FOUND || policy_type != POLICY_TYPE_MULTI)
        return QOS_EA_OK;
    multi_policy_info key{};
    key.policy_type = POLICY_TYPE_MULTI;
    qos_rc rc = QOS_EA_OK;
    // The pair comes off in the opposite order to its programming: policy_keys() puts sequence 2
    // first, here sequence 1 goes first. The same key object serves both halves, with only its
    // sequence id changed.
    if (info & BSD_SEQ1_BIT) {
        key.seq_id = 1;
        qos_ea_debug(QOS_EA_DBG_IIR,
                     "%s - removing port bsdb for MULTI-POL bundle_ifh 0x%x, ul_ifh 0x%x, dir %d",
                     ifh, member, dir);
        drop_port_rec(&key);
        (void)remove(&key);
    }
    if (info & BSD_SEQ2_BIT) {
        key.seq_id = 2;
        rc = remove(&key);
    }
    return rc;
}

// Takes the member off every interface in the bsdb's table, with the lines of each interface going
// first. `done_ifh` names one interface the caller has already finished, and 0 stands for none.
// Here, unlike in the add walk, the bundle itself is not skipped unless it is that interface.
qos_rc qos_ea_iir_remove_mbr_bun_sub(uint32_t bundle, uint32_t member, uint16_t ul_id, uint32_t dir,
                                     bsdb *db, uint32_t base_ifh, uint16_t base_ul_id,
                                     uint32_t done_ifh)
{
    (void)base_ul_id;
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - function entry");
    if (!bundle || !member || !db) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_REMOVE_FAILED, QOS_EA_ERR_INVALID, bundle, member,
                     dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - null input 0x%x 0x%x %p", bundle, member, (void *)db);
        return QOS_EA_ERR_INVALID;
    }
    uint32_t n = hash_num_entries(db->hash);
    if (n == 0)
        return QOS_EA_OK;
    qos_ea_debug(QOS_EA_DBG_IIR,
                 "%s - found %d entries in bsdb hash for bundle ifh 0x%x ul_ifh 0x%x", n, bundle,
                 member);
    uint32_t *ifhs = table_handles(db->hash);
    if (!ifhs)
        return QOS_EA_ERR_NOMEM;
    qos_rc result = QOS_EA_OK;
    // Every interface is visited: one that cannot be handled keeps its code as the result, and
    // the members of the interfaces after it are still taken off.
    for (uint32_t i = 1; i <= ifhs[0]; i++) {
        uint32_t ifh = ifhs[i];
        if (done_ifh && ifh == done_ifh)
            continue;
        qos_ea_debug(QOS_EA_DBG_IIR, "%s - removing bundle mbr sub_ifh 0x%x, ul_ifh 0x%x, dir %d",
                     ifh, member, dir);
        if_qos *rec = nullptr;
        qos_rc rc = qos_ea_remove_mbr_bun_subscribers(ifh, member, ul_id, dir, db, base_ifh, &rec);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_REMOVE_FAILED, rc, ifh, member, dir);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_remove_mbr_bun_subscribers() failed for bundle "
                         "subifh:0x%x ul_ifh:0x%x dir:%d rc:%s\n",
                         ifh, member, dir, cerr_strerror(rc));
        }
        // Nothing of the interface's own is on the member, so after its lines have been handled
        // the walk moves to the next interface.
        if (rec && !rec->policy_handle) {
            qos_ea_debug(QOS_EA_DBG_BNG,
                         "%s - skipping dummy bundle if_qos bundle_ifh:0x%x ul_ifh:0x%x dir:%d "
                         "rc:%s\n",
                         ifh, member, dir, cerr_strerror(rc));
            continue;
        }
        ifh_info_t info{};
        rc = ifh_info(ifh, &info);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_info() failed");
            // Keeps the first code, so a later failure does not hide the one that came before it.
            result = result ? result : rc;
            continue;
        }
        if (is_satellite_kind(info.pm_type)) {
            qos_ea_debug(QOS_EA_DBG_IIR,
                         "%s - Removing bundle member for Satellite Interface = %xul_ifh = 0x%x "
                         "dir %d",
                         ifh, member, dir);
            ifh_sat_port_info port{};
            rc = ifh_2_port_info(ifh, &port);
            if (rc == QOS_EA_OK)
                rc = qos_ea_remove_icl_bundle_mbr(ifh, member, dir, 0, 1, 0);
            else
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_port_info() failed");
            if (rc != QOS_EA_OK) {
                qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_REMOVE_FAILED, rc, ifh, member, dir);
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - qos_ea_remove_icl_bundle_mbr() failed: rc 0x%x ifh 0x%x ul_ifh "
                             "0x%x dir %d Status: %s\n",
                             rc, ifh, member, dir, cerr_strerror(rc));
                result = result ? result : rc;
            }
            continue;
        }
        // The member's own port record goes with the first interface of the table only.
        (void)qos_ea_remove_bundle_mbr_internal(ifh, member, base_ifh, dir, 0, 0, i - 1);
    }
    std::free(ifhs);
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", result);
    return result;
}

// Handles a member leaving in one direction. It answers an error for invalid arguments or a failed
// bsdb lookup; after that it returns success, and failures on single interfaces appear only in the
// trace and the log. qos_ea_iir_add_mbr() also calls it to clear out a stale occupant of a slot.
qos_rc qos_ea_iir_remove_mbr(uint32_t bundle, uint32_t member, uint16_t ul_id, uint32_t base_ifh,
                             uint16_t base_ul_id, uint32_t clear_slot, uint32_t dir)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - function entry");
    if (ul_id > MAX_UL_ID) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_REMOVE_UL_ID, QOS_EA_ERR_INVALID, bundle, ul_id,
                     dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - illegal ul_id %d", ul_id);
        return QOS_EA_ERR_INVALID;
    }
    if (!bundle || !member) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_REMOVE_FAILED, QOS_EA_ERR_INVALID, bundle, member,
                     dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  NULL ifh 0x%x 0x%x", bundle, member);
        return QOS_EA_ERR_INVALID;
    }
    bsdb *db = nullptr;
    qos_rc rc = qos_ea_iir_get_bsdb(bundle, &db, dir);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_IIR_REMOVE_FAILED, rc, bundle, member, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_iir_get_bsdb() failed %d", rc);
        return rc;
    }
    if (!db)
        return QOS_EA_OK;
    qos_ea_trace(qos_ea_ltrace_int_ctx, TR_IIR_REMOVE, bundle, member, ul_id);
    qos_ea_trace(qos_ea_ltrace_u_ctx, TR_IIR_REMOVE, bundle, member, ul_id);
    // An empty slot means that nothing is programmed under this number, because the add fills it
    // only after success. The test looks at whether the slot is empty and not at which member it
    // names.
    if (!db->mbr_ifh[ul_id]) {
        qos_ea_debug(QOS_EA_DBG_IIR, "%s - duplicate iir remove notification, ignoring (in)");
        return QOS_EA_OK;
    }
    remove_everywhere(bundle, member, ul_id, dir, db, base_ifh, base_ul_id);
    // With `clear_slot` 0 the slot goes on naming the member, so a further removal, for instance
    // for another of its base links, is not dropped as a duplicate. The caller clears it with the
    // last one.
    if (clear_slot)
        db->mbr_ifh[ul_id] = 0;
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", QOS_EA_OK);
    return QOS_EA_OK;
}

// ---- Subscriber lines on a bundle --------------------------------------------------------------

namespace
{

// The placeholder parents of lines in the port record's interface table, `owner` aside. Sets
// *others when the table holds anything else (or an entry that cannot be looked up).
std::vector<if_qos *> line_parents(bsdb *db, uint32_t owner, uint32_t dir, bool *others)
{
    std::vector<if_qos *> out;
    *others = false;
    if (!db->hash || hash_num_entries(db->hash) == 0)
        return out;
    uint32_t *ifhs = table_handles(db->hash);
    // When the table cannot be read, it is reported as holding something else.
    // qos_ea_bundle_lines_leave() then leaves the lines where they are instead of acting on an
    // incomplete picture.
    if (!ifhs) {
        *others = true;
        return out;
    }
    for (uint32_t i = 1; i <= ifhs[0]; i++) {
        if (ifhs[i] == owner)
            continue;
        if_qos *rec = nullptr;
        // An entry counts as a placeholder only when its unkeyed owner record exists, carries the
        // dummy-parent flag and has no policy. Anything else, including a sequenced pair that the
        // null key does not find, sets `others`.
        if (qos_util_search_if_qos(ifhs[i], 0, 0, dir, &rec, nullptr) == QOS_EA_OK && rec &&
            (rec->flags & IF_QOS_FLAG_DUMMY_PARENT) && !rec->policy_handle)
            out.push_back(rec);
        else
            *others = true;
    }
    std::free(ifhs);
    return out;
}

// Saves the record of every line under `parent`, after its members changed.
void save_lines(if_qos *parent, uint32_t dir, bool members_gone)
{
    if (!parent->subscriber_hash || hash_num_entries(parent->subscriber_hash) == 0)
        return;
    uint32_t *subs = table_handles(parent->subscriber_hash);
    for (uint32_t i = 1; subs && i <= subs[0]; i++) {
        if_qos *line = nullptr;
        if (qos_util_search_if_qos(subs[i], 0, 0, dir, &line, nullptr) != QOS_EA_OK || !line)
            continue;
        if (members_gone) {
            // Clearing both stage bits returns the line to its state before any member joined.
            // add_one_record() tests the first of them to decide whether the next member supplies
            // the group.
            line->pgm &= uint8_t(~(IF_QOS_PGM_UIDB | IF_QOS_PGM_UIDB_NOTED));
            // What it took from its member records goes with them: it holds what a line
            // attached before its members holds (its reference, no group, no output counts).
            line->depth0_shaper_value = line->intf_kbps_configured;
            line->qos_present_grp = 0;
            line->intf_flags &= uint8_t(~IF_QOS_INTF_OUTPUT_STATS);
        }
        // Saved after the fields above are reset, so that a restart restores the line as it is now
        // and not with values from members that have gone. A failed save is logged, and the loop
        // goes on to the next line.
        if (qos_ea_chkpt_save_if_qos(line) != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - checkpoint of line 0x%x dir %d failed", subs[i],
                         dir);
    }
    std::free(subs);
}

} // namespace

// Looks only at the member handles; the replay marks beside them do not count. One non-zero handle
// is enough to make the record non-empty.
bool qos_ea_bundle_slots_empty(const bsdb *db)
{
    for (uint32_t m : db->mbr_ifh)
        if (m)
            return false;
    return true;
}

// Programs the members listed in the slots for the lines of every placeholder parent, after an
// attachment has brought the member list back. `owner` is left out of the parents. Other
// attachments in the table do not matter here, so `others` is not evaluated. With no member in the
// slots there is nothing to join.
void qos_ea_bundle_lines_join(bsdb *db, uint32_t owner, uint32_t dir)
{
    if (!db || qos_ea_bundle_slots_empty(db))
        return;
    bool others = false;
    for (if_qos *parent : line_parents(db, owner, dir, &others)) {
        for (uint32_t slot = 0; slot < BSDB_NUM_MBR_SLOTS; slot++) {
            const uint32_t member = db->mbr_ifh[slot];
            if (!member)
                continue;
            // A satellite member over an ICL bundle joins per base link, as in its join.
            sat_base_info *sb = nullptr;
            (void)qos_util_search_sat_base_info(member, dir, &sb);
            bool bases = false;
            for (uint32_t j = 0; sb && j < SAT_BASE_MAX; j++) {
                if (!sb->base_ifh[j])
                    continue;
                bases = true;
                // The index in the base list doubles as the base link's number: a handle at
                // position 2 joins with base number 2. The context describes the parent and so
                // leaves the subscriber flag at 0; add_subscribers() sets it for the lines.
                add_ctx c{parent->ifh, member, uint16_t(slot),  dir,         db,
                          1,           0,      sb->base_ifh[j], uint16_t(j), 0};
                add_subscribers(c, parent);
            }
            // A member without base information, or whose base list is empty, joins exactly once,
            // with base handle 0 and the number that stands for no base link.
            if (!bases) {
                add_ctx c{parent->ifh,
                          member,
                          uint16_t(slot),
                          dir,
                          db,
                          1,
                          0,
                          0,
                          uint16_t(QOS_BASE_UL_ID_NONE),
                          0};
                add_subscribers(c, parent);
            }
        }
        // One save per line after all slots are done, since each joined member can change the
        // line's record.
        save_lines(parent, dir, false);
    }
}

// Takes the members off all lines when no attachment remains that lists them. `owner` is the
// attachment now being removed, so it does not count as a remaining one. This is the counterpart
// of qos_ea_bundle_lines_join().
void qos_ea_bundle_lines_leave(bsdb *db, uint32_t owner, uint32_t dir)
{
    if (!db || qos_ea_bundle_slots_empty(db))
        return;
    bool others = false;
    std::vector<if_qos *> parents = line_parents(db, owner, dir, &others);
    // Another attachment in the table still lists the members, so the lines keep them and the
    // slots stay filled.
    if (others || parents.empty())
        return;
    for (if_qos *parent : parents) {
        // Every member record of the lines goes (a satellite member's one per base link).
        struct link {
            uint32_t member, base;
            bool operator==(const link &) const = default;
        };
        // Pairs of member and base link, each held once. With 3 lines on 2 plain members the store
        // has 6 records but only 2 pairs, and each removal call below already covers all 3 lines.
        // Collecting the pairs first also means that the store's list is not being walked while
        // records are taken out of it.
        std::vector<link> links;
        uint32_t *subs = parent->subscriber_hash && hash_num_entries(parent->subscriber_hash)
                             ? table_handles(parent->subscriber_hash)
                             : nullptr;
        // The pairs come from the records that exist and not from the slots, so a satellite
        // member's separate base links are found without consulting its base information.
        for (uint32_t i = 1; subs && i <= subs[0]; i++)
            for (const if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next) {
                link l{q->ul_ifh, q->base_ifh};
                if (q->ifh == subs[i] && q->dir == dir && q->ul_ifh && q->bndl &&
                    std::find(links.begin(), links.end(), l) == links.end())
                    links.push_back(l);
            }
        std::free(subs);
        for (const link &l : links) {
            if_qos *own = nullptr;
            // The slot argument is passed as 0 because the callee does not use it. A failure is
            // logged and the remaining pairs are still processed.
            qos_rc rc =
                qos_ea_remove_mbr_bun_subscribers(parent->ifh, l.member, 0, dir, db, l.base, &own);
            if (rc != QOS_EA_OK)
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - taking member 0x%x off the lines of 0x%x dir %d failed: %s",
                             l.member, parent->ifh, dir, cerr_strerror(rc));
        }
        // Resets and saves the lines even if a removal above failed.
        save_lines(parent, dir, true);
    }
    // The owner's removal still walks the slots; its later call (owner 0) empties them.
    if (owner)
        return;
    // Empty slots are what makes lines_wait_for_a_list() hold back later joins, until an
    // attachment fills the slots and qos_ea_bundle_lines_join() brings the lines onto the members
    // again. The replay marks go with the handles they belong to.
    std::memset(db->mbr_ifh, 0, sizeof db->mbr_ifh);
    std::memset(db->mbr_replay, 0, sizeof db->mbr_replay);
}
