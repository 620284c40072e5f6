// Policy add on one if_qos, the clearing of the class table and the undo of a failed
// sub-interface attach.
#include <cstdlib>
#include <cstring>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_stage_saves.h"
#include "agent/core/qos_ea_log.h"
#include "agent/hardware/qos_ea_results.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/policy/qos_ea_walk.h"
#include "agent/statistics/qos_ea_ifh_statsid_map.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/spi.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/km/km.h"
#include "platform/log/syslog.h"
#include "platform/np/pmlib.h"
#include "platform/qos_client/qos_client.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

// Puts one interface record's policy into hardware and undoes an attach that failed. The add works
// as a pipeline: a walk over the policy, the service-fragment admission check, the class layout,
// the key manager, the traffic manager with its checkpoint, the classification results and last
// the statistics-id map. The caller's class list carries the layout from the extraction to the
// later steps, and the IF_QOS_PGM_TM bit records whether the traffic manager step is in force.
// Replayed records and later users of a shared instance skip some steps, so most branches turn on
// those two cases. The undo detaches the record from every table it may be in and frees it last.
constexpr uint32_t TR_ADD = 0x903100;                   // (ifh, rc)
constexpr uint32_t TR_ADD_CHKPT = 0x903103;             // (qos_ifh, rc)
constexpr uint32_t TR_ADD_SUB_PARENT = 0x903101;        // (ifh, rc)
constexpr uint32_t TR_ADD_SUB_PARENT_MEMBER = 0x903102; // (ifh, rc)
constexpr uint32_t TR_CLEANUP = 0x903180;               // (ifh, rc)
constexpr uint16_t INTF_TYPE_SUBSCRIBER_A = 65;
constexpr uint16_t INTF_TYPE_SUBSCRIBER_B = 66;
constexpr uint16_t INTF_TYPE_VLAN_SUBIF = 25;
// Compared with sfrag_info: 0 means no fragment involvement, this value means the policy defines
// fragments, and the admission check treats any other non-zero value as referring to one.
constexpr uint8_t SFRAG_DEFINES = 2;

bool is_spi(const if_qos *r)
{
    return (r->instance_type & IF_QOS_INSTANCE_USER) != 0;
}
// True for a user that joins an instance which another user has already programmed. Such a record
// must not program the traffic manager or build a statistics-id map again. A record that shares
// nothing answers false, just like the first user.
bool non_first_shared(const if_qos *r)
{
    return is_spi(r) && !r->first_instance;
}

// Reads the attachment header from the start of the record's init data. It is copied out rather
// than cast, which avoids alignment and aliasing trouble, and the assertion keeps the copy inside
// the buffer. Changes to the returned header do not reach the record.
qos_ea_init_data_hdr header_of(const if_qos *r)
{
    qos_ea_init_data_hdr h;
    static_assert(sizeof h <= sizeof r->init_data);
    std::memcpy(&h, r->init_data, sizeof h);
    return h;
}

// The service-fragment rules of the add, in their order; 0 when the policy may be attached.
qos_rc sfrag_admission(const if_qos *r)
{
    // Two combinations get through with a fragment: defining, with the keyword, on a main
    // interface; and referring, without the keyword, on a sub-interface. Both need a depth of at
    // most 2. For example, sfrag_info 2 with the keyword on a main interface at depth 2 passes,
    // while depth 3 fails at the last check.
    bool keyword = (header_of(r).attach_flags & QOS_EA_INIT_FLAG_SFRAG_PARENT) != 0;
    uint8_t sfrag = r->sfrag_info;
    if (sfrag == 0) {
        if (!keyword)
            return QOS_EA_OK;
        store_error(TR_ADD, r->ifh, QOS_EA_ERR_PS_SFRAG_PARENT,
                    "%s - Policy without service-fragment / fragment  keyword / action but policy "
                    "applied with keyword service-fragment-parent",
                    __func__);
        return QOS_EA_ERR_PS_SFRAG_PARENT;
    }
    uint32_t ift = r->mapped_ift;
    store_debug(store_cat::caps, "%s - Sfrag policy sfrag_info: %d ift: %d mh: %d", __func__,
                int(sfrag), int(ift), int(keyword));
    if (qos_ea_get_engine_type() == 1) {
        store_error(TR_ADD, r->ifh, QOS_EA_ERR_SFRAG_ENGINE,
                    "%s - Policy configuration defines or refers a service-fragment but this LC "
                    "does not support this type of policy",
                    __func__);
        return QOS_EA_ERR_SFRAG_ENGINE;
    }
    // The later checks tell only main and sub apart, so other mapped types have to be turned away
    // here.
    if (ift != TSR_PM_MAPPED_IFT_MAIN && ift != TSR_PM_MAPPED_IFT_SUB) {
        store_error(TR_ADD, r->ifh, QOS_EA_ERR_SFRAG_INTF,
                    "%s - Policy configuration defines or refers a service-fragment, this type of "
                    "policyis not supported on this if: %d",
                    __func__, int(ift));
        return QOS_EA_ERR_SFRAG_INTF;
    }
    bool defines = sfrag == SFRAG_DEFINES;
    // Comes before the sub-interface check, so a defining policy on a sub-interface without the
    // keyword is reported as a missing keyword, not as a sub-interface that defines. Reordering
    // the checks changes the code the caller sees.
    if (defines && !keyword) {
        store_error(TR_ADD, r->ifh, QOS_EA_ERR_SFRAG_NO_KEYWORD,
                    "%s - Policy conf defines service-fragment action but policy appled without "
                    "service-fragment-parent keyword",
                    __func__);
        return QOS_EA_ERR_SFRAG_NO_KEYWORD;
    }
    if (defines && ift == TSR_PM_MAPPED_IFT_SUB) {
        store_error(TR_ADD, r->ifh, QOS_EA_ERR_SFRAG_SUBIF_DEFINES,
                    "%s - Subif policy defines Sfrag, rejected", __func__);
        return QOS_EA_ERR_SFRAG_SUBIF_DEFINES;
    }
    if (!defines && keyword) {
        store_error(TR_ADD, r->ifh, QOS_EA_ERR_PS_SFRAG_PARENT,
                    "%s - Policy refers a fragment but policy applied with keyword "
                    "service-fragment-parent",
                    __func__);
        return QOS_EA_ERR_PS_SFRAG_PARENT;
    }
    if (!defines && ift == TSR_PM_MAPPED_IFT_MAIN) {
        store_error(TR_ADD, r->ifh, QOS_EA_ERR_SFRAG_MAIN_REFERS,
                    "%s - MainIf policy refers sfrag, rejected", __func__);
        return QOS_EA_ERR_SFRAG_MAIN_REFERS;
    }
    if (r->policy_depth > 2) {
        store_error(TR_ADD, r->ifh, QOS_EA_ERR_SFRAG_DEPTH,
                    "%s - More than 2 level policy, which defines or refers a service-fragment is "
                    "not supported",
                    __func__);
        return QOS_EA_ERR_SFRAG_DEPTH;
    }
    return QOS_EA_OK;
}

void print_save_failure(const if_qos *r, qos_rc rc)
{
    store_error(TR_ADD_CHKPT, r->qos_ifh, rc,
                "%s - if_qos chkpt save failed qos_ifh 0x%llx, ifh %d ul_ifh %d name %s\n",
                __func__, static_cast<unsigned long long>(r->qos_ifh), int(r->ifh), int(r->ul_ifh),
                r->policy_name);
}

// Programs the traffic manager and checkpoints the record and its classes. A failed save takes
// the programming off again, so that the hardware does not hold nodes no checkpoint knows of.
// An attach that holds its record's saves back (chkpt_stage_saves.h) saves it with its last stage
// instead.
qos_rc program_tm_and_save(if_qos *r, const qos_ea_resolution *res, const qos_class_list &classes)
{
    // The nodes belong to the instance and exist already, so a later shared user only marks itself
    // and saves. The bit is set before the save so that the checkpoint carries it, and cleared
    // again if the save fails; there is no hardware to undo.
    if (non_first_shared(r)) {
        r->pgm |= IF_QOS_PGM_TM;
        qos_rc rc = qos_ea_chkpt_save_if_qos_stage(r);
        if (rc != QOS_EA_OK) {
            r->pgm &= uint8_t(~IF_QOS_PGM_TM);
            print_save_failure(r, rc);
        }
        return rc;
    }
    qos_rc rc = qos_ea_program_traffic_mgr(QOS_EA_TM_ADD, r, res, classes);
    if (rc != QOS_EA_OK)
        return rc;
    // Classes are saved before the record, and the bit is set in between, so a record is not saved
    // as programmed until its class records have been accepted.
    rc = qos_ea_chkpt_save_all_classes(r, classes.data());
    if (rc == QOS_EA_OK) {
        r->pgm |= IF_QOS_PGM_TM;
        rc = qos_ea_chkpt_save_if_qos_stage(r);
        if (rc != QOS_EA_OK)
            print_save_failure(r, rc);
    }
    if (rc == QOS_EA_OK)
        return QOS_EA_OK;
    // Undo in reverse: the class records, the nodes (the remover re-saves a record that has a
    // checkpoint), then the record's checkpoint.
    (void)qos_ea_chkpt_delete_all_classes(r, classes.data());
    // If the class save was what failed, the bit was never set. Setting it here gives the removal
    // a record marked as programmed on both failure paths.
    r->pgm |= IF_QOS_PGM_TM;
    (void)qos_ea_program_traffic_mgr(QOS_EA_TM_REMOVE, r, nullptr, classes);
    // Cleared whatever the removal answered. The undo steps' own codes are dropped, and the caller
    // gets the save failure that started the undo.
    r->pgm &= uint8_t(~IF_QOS_PGM_TM);
    (void)qos_ea_chkpt_delete_if_qos(r);
    return rc;
}

// The parent of a subscriber on a VLAN sub-interface: its member record, none for a placeholder
// parent or a parent without a record. Answers the lookup's failure.
qos_rc find_bng_parent(const if_qos *r, if_qos **parent)
{
    *parent = nullptr;
    qos_ea_init_data_hdr h = header_of(r);
    if ((r->intf_type != INTF_TYPE_SUBSCRIBER_A && r->intf_type != INTF_TYPE_SUBSCRIBER_B) ||
        h.parent_intf_type != INTF_TYPE_VLAN_SUBIF)
        return QOS_EA_OK;
    store_debug(store_cat::trace, "%s - BNG: Search for parent SVLAN %d of %d ul_ifh %d\n",
                __func__, int(h.parent_ifhandle), int(r->ifh), int(r->ul_ifh));
    // Two lookups are needed. This one, with zero link and base, finds the parent's own record,
    // which shows whether it is a placeholder; the second finds the parent's record on the
    // subscriber's link and base, and that is the one handed back.
    if_qos *p = nullptr;
    qos_rc rc = qos_util_search_if_qos(h.parent_ifhandle, 0, 0, r->dir, &p, nullptr);
    // Covers two outcomes: a failing lookup returns its code and ends the add, while a lookup that
    // succeeds with no record returns 0 and leaves the parent null.
    if (rc != QOS_EA_OK || p == nullptr) {
        store_err_trace(TR_ADD_SUB_PARENT, r->ifh, rc);
        return rc; // a parent without a record: the subscriber goes on without one
    }
    if (p->flags & IF_QOS_FLAG_DUMMY_PARENT) {
        store_debug(store_cat::trace, "%s - BNG: Subscriber %d parent is DUMMY.\n", __func__,
                    int(r->ifh));
        return QOS_EA_OK;
    }
    if_qos *m = nullptr;
    // A member record on a base link of a satellite member has its parent on the same link.
    rc = qos_util_search_if_qos(h.parent_ifhandle, r->ul_ifh, r->base_ifh, r->dir, &m, nullptr);
    if (rc != QOS_EA_OK || m == nullptr) {
        store_err_trace(TR_ADD_SUB_PARENT_MEMBER, r->ifh, rc);
        return rc;
    }
    store_debug(store_cat::trace, "%s - BNG: parent qos_ifh 0x%llx\n", __func__,
                static_cast<unsigned long long>(m->qos_ifh));
    *parent = m;
    return QOS_EA_OK;
}

// The statistics-id map of the record (the instance's for the first shared user).
qos_rc create_statsid_map(if_qos *r, if_qos *inst, uint64_t agg_qos_ifh, if_qos *bng_parent)
{
    // Later shared users never get here, because add_policy() returns before the call, so a shared
    // record at this point is the first user. Its map is created with the instance's qos_ifh
    // instead of its own, and the port manager is not told about output counts on this branch.
    if (is_spi(r)) {
        if (inst == nullptr) {
            store_error(TR_ADD, r->ifh, 0, "%s - first instance, but no spi ifqos\n", __func__);
            return QOS_EA_OK;
        }
        qos_rc rc = qos_ea_create_ifh_statsid_map(r, inst->qos_ifh, agg_qos_ifh, bng_parent, 0);
        if (rc != QOS_EA_OK)
            store_error(TR_ADD, r->ifh, rc, "%s - ifh statsid map create failed for policy %s\n",
                        __func__, r->policy_name);
        return rc;
    }
    // An aggregate-shaper member gets no map of its own and also skips the output-count step
    // below.
    if (r->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR)
        return QOS_EA_OK;
    qos_rc rc = qos_ea_create_ifh_statsid_map(r, r->qos_ifh, agg_qos_ifh, bng_parent, 0);
    if (rc != QOS_EA_OK) {
        store_error(TR_ADD, r->ifh, rc, "%s - ifh statsid map create failed for policy %s\n",
                    __func__, r->policy_name);
        return rc;
    }
    // Only once the map exists: a failed add must leave the port manager as it was.
    if (qos_ea_is_egress_queuing_if_qos(r)) {
        store_debug(store_cat::caps, "%s - Flag PM for output stats from qos", __func__);
        (void)tsr_pmlib_ifh_set_qos_provides_output_count(nullptr, r->ifh, 1);
    }
    return QOS_EA_OK;
}

qos_rc add_policy(if_qos *r, qos_ea_resolution *res, uint32_t replay, uint32_t walk_flags,
                  qos_class_list *classes)
{
    // Copied before anything is programmed, so after a failed add this field does not prove that
    // the rate reached the hardware.
    r->intf_kbps_programed = r->intf_kbps_configured;
    store_debug(store_cat::caps, "%s - intf_kbps_programed %u intf_kbps_configured %u", __func__,
                unsigned(r->intf_kbps_programed), unsigned(r->intf_kbps_configured));
    store_debug(store_cat::caps, "%s - spi %d, first_instance %d, replay %d", __func__,
                int(is_spi(r)), int(r->first_instance), int(replay));

    if_qos *inst = nullptr;
    if (is_spi(r)) {
        // Only the low eight bits of both link ids take part in the lookup: a ul_id of 0x1234
        // searches with 0x34.
        qos_rc rc = instance_manager_get_instance_if_qos(r->instance_id, r->ul_id & 0xff,
                                                         r->base_ul_id & 0xff, r->dir, &inst);
        if (rc != QOS_EA_OK) {
            store_error(TR_ADD, r->ifh, rc,
                        "%s - instance_manager_get_instance_if_qos failed ifh: %x instance_id: %u "
                        "dir: %u error: %s",
                        __func__, unsigned(r->ifh), unsigned(r->instance_id), unsigned(r->dir),
                        cerr_strerror(rc));
            return rc;
        }
        // The lookup can succeed without an instance. That has to end the add, since the instance
        // is written to just below.
        if (inst == nullptr) {
            store_error(TR_ADD, r->ifh, 0,
                        "%s - instance_manager_get_instance_if_qos return NULL ifh: %x "
                        "instance_id: %u dir: %u",
                        __func__, unsigned(r->ifh), unsigned(r->instance_id), unsigned(r->dir));
            return QOS_EA_ERR_INVALID;
        }
        // Each user that is added overwrites the instance's rate with its own configured one, so
        // the instance holds the rate of the latest.
        inst->intf_kbps_programed = r->intf_kbps_configured;
    }

    // This condition and the one after the walk are exact opposites, so the classes are extracted
    // once on either road: before the walk for a replay or a later shared user, after it for a
    // fresh record or first user.
    if (replay || non_first_shared(r)) {
        qos_rc rc = qos_util_extract_class_info(r, classes);
        if (rc != QOS_EA_OK)
            return rc;
    }
    qos_rc rc = qos_ea_walk_policy(QOS_EA_WALK_APPLY, r->policy_handle, r, res, replay, walk_flags,
                                   classes);
    if (rc != QOS_EA_OK)
        return rc;
    rc = sfrag_admission(r);
    if (rc != QOS_EA_OK)
        return rc;
    // Success here does not mean programmed: only the walk and the admission check have run, and a
    // fresh record's class list is still empty.
    if (r->flags & IF_QOS_FLAG_REMOVE_NEEDED)
        return QOS_EA_OK; // mark-and-sweep removes and adds it again

    // The flag stays on the record even when the check below rejects the policy.
    if (queue_size(&r->class_list) > 1) {
        store_debug(store_cat::caps, "%s - set multiple top classes flag", __func__);
        r->intf_flags |= IF_QOS_INTF_MULTI_TOP_CLASSES;
        if (r->policy_depth > 1 && r->is_iflx)
            return QOS_EA_ERR_IFLX_TOP_CLASSES;
    }
    if (!replay && !non_first_shared(r)) {
        rc = qos_util_extract_class_info(r, classes);
        if (rc != QOS_EA_OK)
            return rc;
    }
    // Policy type 1 with sequence id 2 marks the queuing half of a pair. It skips the key manager
    // compile, and on replay it needs its class results restored.
    bool queuing_of_pair = r->policy_type == 1 && r->seq_id == 2;
    if (r->km_unique && !queuing_of_pair) {
        int km_rc = km_compile_policy_map(r->policy_name, r->dir == 1);
        if (km_rc != 0)
            return qos_rc(km_rc);
    }
    // On replay the traffic manager is not programmed. Results further down are still programmed,
    // with the replay flag passed along.
    if (!replay) {
        rc = program_tm_and_save(r, res, *classes);
        if (rc != QOS_EA_OK)
            return rc;
    } else if (queuing_of_pair && (r->pgm & IF_QOS_PGM_TM)) {
        // The checkpoint keeps no parent-node word of a class, and the classification results
        // of the pair carry that of their queuing class: read the results back from the
        // traffic manager, which kept the nodes.
        rc = qos_ea_hal_restore_class_results(r, *classes);
        if (rc != QOS_EA_OK)
            return rc;
    }
    rc = qos_ea_program_results(QOS_EA_ADD, r, res, *classes, replay);
    if (rc != QOS_EA_OK)
        return rc;

    if_qos *bng_parent = nullptr;
    // Runs for replayed and later shared records too, although only the map uses the parent, so a
    // failing lookup fails their add as well.
    rc = find_bng_parent(r, &bng_parent);
    if (rc != QOS_EA_OK)
        return rc;
    // Stays 0 unless the record is a PWHE member with a parent and output statistics; the map
    // creation then receives 0.
    uint64_t agg_qos_ifh = 0;
    if ((r->pwhe_flags & IF_QOS_PWHE_MEMBER) && r->parent_ifh &&
        (r->intf_flags & IF_QOS_INTF_OUTPUT_STATS)) {
        rc = qos_ea_pwhe_get_agg_shaper_qos_ifh(r, &agg_qos_ifh);
        if (rc != QOS_EA_OK) {
            store_error(TR_ADD, r->ifh, rc,
                        "%s - qos_ea_pwhe_get_agg_shaper_qos_ifh fails rc 0x%x (%s)", __func__,
                        unsigned(rc), cerr_strerror(rc));
            return rc;
        }
    }
    if (replay || non_first_shared(r))
        return QOS_EA_OK;
    return create_statsid_map(r, inst, agg_qos_ifh, bng_parent);
}

} // namespace

qos_rc qos_ea_add_policy(if_qos *rec, qos_ea_resolution *res, uint32_t replay, uint32_t walk_flags,
                         qos_class_list *classes)
{
    store_debug(store_cat::trace, "%s - entry", __func__);
    // With a null record the caller's list is left as it was, not cleared.
    if (rec == nullptr || classes == nullptr)
        return QOS_EA_ERR_INVALID;
    classes->clear(); // a failure before the extraction leaves no classes of an earlier record
    qos_rc rc = add_policy(rec, res, replay, walk_flags, classes);
    store_debug(store_cat::trace, "%s - returns %d", __func__, int(rc));
    return rc;
}

namespace
{

// Takes the interface out of the bsdb; deletes a bsdb left empty unless the port's own policy
// defines service fragments (the fragments live in it).
void cleanup_bsdb(if_qos *r, bsdb *db, const subscriber_info *sub)
{
    qos_ea_init_data_hdr h = header_of(r);
    // A subscriber is not entered under its own handle: its bsdb entry is keyed by the parent
    // interface, any other record's by its own ifh.
    uint32_t key = sub ? h.parent_ifhandle : r->ifh;
    void *data = nullptr;
    // A failure is only logged. The data pointer starts out null, so the free below is then
    // harmless, and the emptiness check still runs.
    qos_rc rc = hash_remove(db->hash, &key, sizeof key, &data);
    if (rc != QOS_EA_OK)
        store_error(TR_CLEANUP, key, rc,
                    "%s - hash_remove() of sub-intf from bsdb failed sub-intf ifh:0x%x rc:%s\n",
                    __func__, unsigned(key), cerr_strerror(rc));
    std::free(data); // the entry belongs to the hash; once out of it nothing else holds it
    // Both containers must be empty: a remaining interface or PWHE context still needs the bsdb.
    if (hash_num_entries(db->hash) != 0 || avl2_count(&db->pwhe_ctx_tree) != 0)
        return;
    store_error(TR_CLEANUP, r->ifh, 0,
                "%s - in subint cleanup, checkign if parent has sfrag defined", __func__);
    if_qos *port = nullptr;
    if (qos_util_search_if_qos(h.parent_ifhandle, r->ul_ifh, r->base_ifh, r->dir, &port, nullptr) !=
        QOS_EA_OK)
        store_error(TR_CLEANUP, r->ifh, 0, "%s - unable to find parent if qos, unexpected",
                    __func__);
    // A port that was not found counts as defining no fragments, so the bsdb is deleted in that
    // case too.
    if (port != nullptr && port->sfrag_info == SFRAG_DEFINES)
        return;
    store_debug(store_cat::misc, "%s - Subif sfrag policy removal, removing bsdb", __func__);
    bsdb_delete(2, key, r->dir, 0);
}

} // namespace

// The order matters: the policy handle, header and keys are read from the record, so the client
// policy, bsdb, subscriber table and store are dealt with first and the memory goes last. Failures
// along the way are logged or ignored, never returned.
void add_subint_cleanup(if_qos *rec, uint32_t remove_from_store, if_qos *inst, bsdb *db,
                        const char *policy_name, const qos_target *target, subscriber_info *sub,
                        uint32_t parent_entry)
{
    char err[256] = {};
    // The record names the version this add downloaded; without one only the name is known.
    if (rec != nullptr && rec->policy_handle != nullptr)
        (void)qos_client_free_policy_hd(policy_name, rec->policy_handle, target, err);
    else
        (void)qos_client_free_policy(policy_name, target, err);
    if (rec == nullptr) {
        store_error(TR_CLEANUP, 0, 0, "%s - NULL if_qos", __func__);
        return;
    }
    // A subscriber without a parent entry leaves the bsdb alone, as nothing was entered there for
    // it.
    if (db != nullptr && db->hash != nullptr && (sub == nullptr || parent_entry))
        cleanup_bsdb(rec, db, sub);
    remove_from_subscriber_hash(rec, sub, parent_entry);
    if (remove_from_store && qos_util_remove_if_qos(rec) != QOS_EA_OK)
        store_error(TR_CLEANUP, rec->ifh, 0, "%s - qos_util_remove_if_qos failed", __func__);
    // A count of 1 means this record is the only user, so the instance leaves the store as well;
    // with 2 it stays for the other user. The pointer is still passed to qos_ea_free_policy_mem()
    // afterwards, so the instance must not be freed here.
    if (inst != nullptr && inst->instance_count == 1) {
        store_debug(store_cat::caps, "%s - last shared instance", __func__);
        rec->first_instance = 1;
        qos_rc rc = qos_util_remove_if_qos(inst);
        if (rc != QOS_EA_OK)
            store_error(TR_CLEANUP, rec->ifh, rc,
                        "%s - qos_ea_remove_if_qos() fails for instance if_qos %p %s", __func__,
                        static_cast<void *>(inst), cerr_strerror(rc));
    }
    (void)qos_ea_free_policy_mem(rec, inst, 1);
    // The record has been freed by now and must not be touched, not even for this trace.
    store_debug(store_cat::trace, "%s - returns", __func__);
}
