// Restore of one interface record at restart (see qos_ea_restore.h).
#include "agent/attach/qos_ea_restore.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/core/chkpt_save_if.h"
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/caps_tgt_info.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/spi.h"
#include "common/class_info.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/km/km.h"
#include "platform/np/np_port.h"

namespace
{

constexpr uint32_t TR_RESTORE_FAILED = 0x906301; // (step, qos_ifh_low, rc)

constexpr uint64_t QOS_IFH_EGRESS_BIT = 1ull << 39;
constexpr uint64_t QOS_IFH_SHARED_FORM_BIT = 1ull << 38;
constexpr uint32_t SHOW_ERR_FAILED_ADD = 0x4000;
constexpr uint32_t SHOW_ERR_PWHE_PLACEHOLDER = 0x100000;
constexpr uint32_t MEMBER_SLOTS_END = 128; // member records have ul_id below it
constexpr uint32_t NP_VIRTUAL_TYPE_A = 37;
constexpr uint32_t NP_VIRTUAL_TYPE_B = 78;
constexpr uint32_t SUBSCRIBER_TYPE_A = 65;
constexpr uint32_t SUBSCRIBER_TYPE_B = 66;
constexpr uint8_t SFRAG_DEFINES = 2;

// Header offsets of the attachment header copy `init_data`.
constexpr size_t INIT_PARENT_IFHANDLE = 4;
constexpr size_t INIT_PARENT_INTF_TYPE = 8;
constexpr size_t INIT_L2_OVERHEAD = 162;
constexpr size_t INIT_BNG_FLAGS = 164;
constexpr size_t INIT_IGMP_BW_USAGE = 168;
constexpr size_t INIT_MIN_SHAPE_BW = 172;

template <typename T> void put_init(if_qos *q, size_t off, T v)
{
    std::memcpy(q->init_data + off, &v, sizeof(v));
}

template <typename T> T init_field(const if_qos *q, size_t off)
{
    T v;
    std::memcpy(&v, q->init_data + off, sizeof(v));
    return v;
}

const char *instance_type_name(uint8_t t)
{
    switch (t) {
    case IF_QOS_INSTANCE_NONE:
        return "NONE";
    case IF_QOS_INSTANCE_USER:
        return "USER";
    case IF_QOS_INSTANCE_RECORD:
        return "INSTANCE";
    case IF_QOS_INSTANCE_DUMMY:
        return "DUMMY";
    default:
        return "UNKNOWN";
    }
}

void fail_trace(uint32_t step, const if_qos *q, qos_rc rc)
{
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_RESTORE_FAILED, step, uint32_t(q ? q->qos_ifh : 0),
                 uint32_t(rc));
}

bool is_subscriber_mapped(uint32_t m)
{
    return m == TSR_PM_MAPPED_IFT_SUBSCRIBER || m == TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER ||
           m == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
}

bool is_subscriber_type(const if_qos *n)
{
    return n->intf_type == SUBSCRIBER_TYPE_A || n->intf_type == SUBSCRIBER_TYPE_B;
}

bool is_pwhe_record(const if_qos *n)
{
    return (n->pwhe_flags & IF_QOS_PWHE_MEMBER) || n->mapped_ift == TSR_PM_MAPPED_IFT_PWHE ||
           n->mapped_ift == TSR_PM_MAPPED_IFT_PWHE_SUB ||
           n->mapped_ift == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
}

// A record of one member or one network processor below its owner record.
bool is_member_or_per_np(const if_qos *n)
{
    bool member = n->bndl || (n->pwhe_flags & IF_QOS_PWHE_MEMBER);
    return (member && n->ul_id < MEMBER_SLOTS_END) ||
           (n->is_all_np_virtual_interface && n->ul_ifh != 0);
}

void fill_from_record(const qos_ea_chkpt_if_qos_rec *c, if_qos *n)
{
    n->qos_ifh = c->qos_ifh;
    n->dir = (c->qos_ifh & QOS_IFH_EGRESS_BIT) ? 1 : 0;
    if (!(c->qos_ifh & QOS_IFH_SHARED_FORM_BIT)) {
        if (c->is_pwhe_member) {
            n->pwhe_uidb_index = uint16_t(c->qos_ifh & 0xffff);
            n->uidb_index = uint16_t((c->qos_ifh >> 16) & 0xffff);
        } else {
            n->uidb_index = uint16_t(c->qos_ifh & 0xffff);
        }
    }
    n->ifh = c->ifh;
    n->ul_ifh = c->ul_ifh;
    n->base_ifh = c->base_ifh;
    n->pwhe_ifh = c->pwhe_ifh;
    n->intf_type = c->intf_type;
    n->mapped_ift = c->mapped_ift;
    n->lag_id = c->lag_id;
    n->parent_ifh = c->parent_ifh;
    if (c->is_sat & 1)
        n->intf_flags |= IF_QOS_INTF_SATELLITE;
    if (c->base_ifh_given & 1)
        n->intf_flags |= IF_QOS_INTF_BASE_GIVEN;
    if (c->stats_by_pm & 1)
        n->intf_flags |= IF_QOS_INTF_OUTPUT_STATS;
    if (c->is_pwhe_member & 1)
        n->pwhe_flags |= IF_QOS_PWHE_MEMBER;
    if (c->is_pwhe_agg_shaper_member & 1)
        n->pwhe_flags |= IF_QOS_PWHE_AGG_SHAPER_MBR;
    n->sat_vport = c->sat_vport;
    n->pwhe_vport = c->pwhe_vport;
    n->icl_ifh = c->icl_ifh;
    n->bndl = c->bndl;
    n->is_all_np_virtual_interface = c->is_all_np_virtual_interface;
    n->instance_id = c->instance_id;
    n->chip = c->chip;
    // The port record and its lookups are keyed by the whole word, subslot included.
    n->port = c->port | (uint32_t(c->port_subslot) << 16);
    // The hash keys carry the NP port; a record removed before any add of this incarnation
    // refreshed it must still build the keys it was programmed with.
    if (!n->is_all_np_virtual_interface)
        n->np_port = uint16_t(tsr_np_front_port_to_np_port(n->port));
    std::memcpy(n->policy_chksum, c->policy_chksum, sizeof(n->policy_chksum));
    n->num_classes = c->num_classes;
    n->policy_depth = uint8_t(c->policy_depth & 0xff);
    n->pgm = c->pgm;
    n->instance_type = c->instance_type;
    std::memcpy(&n->root_handle, c->root_handle, sizeof(n->root_handle));
    std::memcpy(&n->l1_handle, c->l1_handle, sizeof(n->l1_handle));
    n->intf_kbps_configured = c->intf_kbps_configured;
    n->intf_kbps_programed = c->intf_kbps_programed;
    n->ancp_bw_configured = c->ancp_bw_configured;
    n->ancp_bw_programed = c->ancp_bw_programed;
    // The bundle bandwidth the record was programmed against: the replay compares it with the
    // bundle's bandwidth of now, which may have changed while the agent was down.
    n->bundle_bw_programed = c->bundle_bw_programed;
    n->port_shaper_rate = c->port_shaper_rate;
    n->show_err_flag = c->show_err_flag;
    (void)qos_ea_chkpt_if_qos_rec_policy_name(c, n->policy_name);
    n->ul_id = c->ul_id;
    n->base_ul_id = c->base_ul_id;
    n->port_shaper = c->port_shaper;
    n->has_l1_shaper = c->has_l1_shaper;
    put_init<uint32_t>(n, INIT_PARENT_IFHANDLE, c->parent_ifhandle);
    put_init<uint16_t>(n, INIT_PARENT_INTF_TYPE, c->parent_intf_type);
    n->depth0_shaper_value = c->depth0_shaper_value;
    put_init<uint16_t>(n, INIT_L2_OVERHEAD, uint16_t(c->bng_l2_overhead & 0xffff));
    put_init<uint16_t>(n, INIT_BNG_FLAGS, c->bng_flags);
    put_init<uint32_t>(n, INIT_IGMP_BW_USAGE, c->igmp_bw_usage);
    put_init<uint32_t>(n, INIT_MIN_SHAPE_BW, c->min_shape_bw);
    n->valid_subscriber_parent = c->valid_subscriber_parent;
    n->interface_vlan_tag = c->interface_vlan_tag;
    n->qos_present_grp = c->qos_present_grp;
    n->sfrag_info = c->sfrag_info;
    n->policy_type = c->policy_type;
    if (c->policy_type == 1)
        n->seq_id = c->seq_id;
    if (c->second_policy_pending)
        n->flags |= IF_QOS_FLAG_SECOND_PENDING;
    n->np_down = c->np_down;
}

// ---- Relations -------------------------------------------------------------------------------

// Enters `owner` (the record itself, or a subscriber's parent) in the interface table of `db`.
qos_rc enter_in_table(bsdb *db, const if_qos *owner, const if_qos *n)
{
    qos_rc rc = qos_ea_insert_update_bsdb_hash_entry_by_if_qos(db, owner);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - BSDB hash_insert failed ifh 0x%x dir %d qos_ifh 0x%llx rc 0x%x", n->ifh,
                     n->dir, (unsigned long long)n->qos_ifh, rc);
        return rc;
    }
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - bsdb->hash size %d",
                 db->hash ? int(hash_num_entries(db->hash)) : 0);
    return QOS_EA_OK;
}

// The satellite base link of a bundle member: kept per member and direction.
qos_rc record_sat_base(const if_qos *n)
{
    sat_base_info *info = nullptr;
    qos_rc rc = qos_util_search_sat_base_info(n->ul_ifh, n->dir, &info);
    if (rc != QOS_EA_OK)
        return rc;
    uint32_t slot = n->base_ul_id;
    if (slot >= SAT_BASE_MAX)
        return QOS_EA_ERR_INVALID; // no base slot: nothing to record beyond the array
    if (info == nullptr) {
        info = static_cast<sat_base_info *>(std::calloc(1, sizeof(sat_base_info)));
        if (info == nullptr) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - out of memory: LOL Callocfailed for sat base info");
            return QOS_EA_ERR_NOMEM;
        }
        info->ul_ifh = n->ul_ifh;
        info->dir = n->dir;
        info->base_ifh[slot] = n->base_ifh;
        info->base_count = 1;
        rc = qos_util_insert_sat_base_info(info);
        if (rc != QOS_EA_OK)
            std::free(info);
        return rc;
    }
    if (info->base_ifh[slot] == n->base_ifh) {
        qos_ea_debug(QOS_EA_DBG_CAPS,
                     "%s - LOL: Duplicate ADD for ul_ifh 0x%x base_ifh 0x%x dir %d", n->ul_ifh,
                     n->base_ifh, n->dir);
    } else if (info->base_ifh[slot] != 0) {
        info->base_ifh[slot] = n->base_ifh;
    } else {
        info->base_ifh[slot] = n->base_ifh;
        info->base_count++;
    }
    return QOS_EA_OK;
}

// A satellite interface over a redundant ICL: its port record is filed under the ICL's LAG id
// and the satellite's virtual port, where its add, replay and removal look for it. Its ICL
// members' records carry neither (the bundle's key would name the ICL bundle's own record).
bool over_redundant_icl(const if_qos *owner, ifh_sat_port_info *sat)
{
    return ifh_2_port_info(owner->ifh, sat) == QOS_EA_OK && sat->is_sat && sat->icl_redundant;
}

// Bundle relations (kind 3 for a bundle's own records, 4 for its sub kinds).
qos_rc bundle_relations(if_qos *n, if_qos *owner, uint32_t kind)
{
    bsdb *db = nullptr;
    ifh_sat_port_info sat{};
    bool icl = over_redundant_icl(owner, &sat);
    qos_rc rc = icl ? bsdb_search(kind, owner->ifh, owner->dir, &db, 0)
                    : bsdb_search_by_ifqos(kind, n, 0, &db);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - bsdb_search failed ifh 0x%x dir %d qos_ifh 0x%llx rc 0x%x", n->ifh,
                     n->dir, (unsigned long long)n->qos_ifh, rc);
        return rc;
    }
    if (db == nullptr) {
        if (is_member_or_per_np(n) && !(n->pwhe_flags & IF_QOS_PWHE_MEMBER))
            return QOS_EA_ERR_INVALID; // a member never creates its bundle's record
        // A placeholder parent knows no bundle: the record is filed under its line's, where the
        // replay and the parent's attach look for it.
        uint32_t lag_id = (owner->flags & IF_QOS_FLAG_DUMMY_PARENT) ? n->lag_id : owner->lag_id;
        rc = icl ? bsdb_new(kind, owner->ifh, sat.icl_ifh, owner->dir, 0, 0, 0, sat.icl_lag_id,
                            sat.sat_vport, 1, &db)
                 : bsdb_new(kind, owner->ifh, 0, owner->dir, 0, 0, 0, lag_id, 0, 0, &db);
        if (rc != QOS_EA_OK || db == nullptr) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - bsdb_new failed ifh 0x%x dir %d qos_ifh 0x%llx rc 0x%x", n->ifh,
                         n->dir, (unsigned long long)n->qos_ifh, rc);
            return rc != QOS_EA_OK ? rc : QOS_EA_ERR_INVALID;
        }
    }
    if (is_member_or_per_np(n)) {
        ifh_sat_port_info info{};
        rc = ifh_2_port_info(n->ul_ifh, &info);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to get Port info for UL ifh 0x%x\n",
                         n->ul_ifh);
            return rc;
        }
        if (info.is_sat && n->base_ifh && (rc = record_sat_base(n)) != QOS_EA_OK)
            return rc;
        // Last: a member that fails its relations is dropped and must not keep its slot.
        if (n->ul_id < BSDB_NUM_MBR_SLOTS)
            db->mbr_ifh[n->ul_id] = n->ul_ifh;
        return QOS_EA_OK;
    }
    rc = enter_in_table(db, owner, n);
    if (rc == QOS_EA_OK && kind == BSDB_KIND_BUNDLE_MAIN)
        db->type = BSDB_KIND_BUNDLE_MAIN;
    return rc;
}

// Port relations: kind 1 for a main interface, 2 for its sub-interfaces and subscribers.
qos_rc port_relations(if_qos *n, if_qos *owner, uint32_t kind)
{
    bsdb *db = nullptr;
    qos_rc rc = bsdb_search_by_ifqos(BSDB_KIND_PORT_SUB, n, 0, &db);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - bsdb_search failed ifh 0x%x dir %d qos_ifh 0x%llx rc 0x%x", n->ifh,
                     n->dir, (unsigned long long)n->qos_ifh, rc);
        return rc;
    }
    bool renew = db == nullptr || (kind == BSDB_KIND_PORT_SUB &&
                                   (db->hash == nullptr || hash_num_entries(db->hash) == 0));
    if (renew) {
        uint32_t sat = (n->intf_flags & IF_QOS_INTF_SATELLITE) ? 1 : 0;
        rc = bsdb_new(kind, owner->ifh, n->icl_ifh, n->dir, tsr_np_lib_get_subslot(n->port),
                      tsr_np_lib_get_ifsubinst(n->port), tsr_np_lib_get_ifsubinst_port(n->port),
                      n->lag_id, n->sat_vport, sat, &db);
        if (rc != QOS_EA_OK || db == nullptr) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - bsdb_new failed ifh 0x%x dir %d qos_ifh 0x%llx rc 0x%x", n->ifh,
                         n->dir, (unsigned long long)n->qos_ifh, rc);
            return rc != QOS_EA_OK ? rc : QOS_EA_ERR_INVALID;
        }
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Port bsdb created: ifh: 0x%x bsdb: %p sf: 0x%x", n->ifh,
                     (void *)db, n->sfrag_info);
    }
    rc = enter_in_table(db, owner, n);
    if (rc != QOS_EA_OK || kind != BSDB_KIND_PORT_MAIN || n->sfrag_info != SFRAG_DEFINES ||
        db->sfrag_array != nullptr)
        return rc;
    // The service-fragment history records (table 11) refill this array afterwards.
    uint32_t count = n->num_classes ? n->num_classes : 1;
    db->sfrag_array = static_cast<bsdb_sfrag_elem *>(std::calloc(count, sizeof(bsdb_sfrag_elem)));
    if (db->sfrag_array == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - \n%s: calloc failed  for sfrag_c_array", __func__);
        (void)qos_ea_remove_bsdb_hash_entry_by_if_qos(db, owner); // the record is dropped
        return QOS_EA_ERR_INVALID;
    }
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Sfrag defined, Allocated mem for port_sfrag: %p",
                 (void *)db->sfrag_array);
    return QOS_EA_OK;
}

// ---- PWHE relations ------------------------------------------------------------------------

constexpr uint32_t PWHE_DB_KIND_MAIN = 8; // the PWHE main interface's own entry
constexpr uint32_t PWHE_DB_KIND_SUB = 9;  // an entry made for a sub-interface or subscriber

// The PWHE interface an entry is kept under: the record's own PWHE handle for a PWHE main
// interface (and its members), the parent named by the header for a sub-interface, the parent
// for a subscriber.
uint32_t pwhe_key(const if_qos *n)
{
    if (n->mapped_ift == TSR_PM_MAPPED_IFT_PWHE_SUB)
        return init_field<uint32_t>(n, INIT_PARENT_IFHANDLE);
    if (n->mapped_ift == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER)
        return n->parent_ifh;
    return n->pwhe_ifh ? n->pwhe_ifh : n->ifh;
}

// The entry of a PWHE interface record (kind 8 or 9), made when missing, with the record in its
// interface table.
qos_rc pwhe_interface_relations(if_qos *n)
{
    bool main_itf = n->mapped_ift == TSR_PM_MAPPED_IFT_PWHE;
    uint32_t key = pwhe_key(n);
    pwhe_db_t *db = nullptr;
    qos_rc rc = qos_ea_pwhe_db_search(key, n->dir, &db);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - pwhe_db_search failed ifh 0x%x dir %d qos_ifh 0x%llx rc 0x%x (%s)", key,
                     n->dir, (unsigned long long)n->qos_ifh, rc, cerr_strerror(rc));
        return rc;
    }
    bool made = db == nullptr;
    if (made) {
        rc = qos_ea_pwhe_db_new(main_itf ? PWHE_DB_KIND_MAIN : PWHE_DB_KIND_SUB, key, n->dir,
                                n->pwhe_vport, &db);
        if (rc != QOS_EA_OK || db == nullptr) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_pwhe_db_new failed ifh 0x%x dir %d qos_ifh 0x%llx rc 0x%x",
                         key, n->dir, (unsigned long long)n->qos_ifh, rc);
            return rc != QOS_EA_OK ? rc : QOS_EA_ERR_INVALID;
        }
    }
    bitlist *slots = nullptr;
    rc = qos_ea_insert_pwhe_ifqos_hash(n->ifh, db, n, &slots);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - ERROR insert_ifqos_hash failed ifh 0x%x dir %d qos_ifh 0x%llx rc 0x%x",
                     n->ifh, n->dir, (unsigned long long)n->qos_ifh, rc);
        // The record is dropped: nothing of it, nor an entry made for it alone, stays.
        if (made)
            (void)qos_ea_pwhe_db_del(db);
        return rc;
    }
    if (main_itf) {
        db->pwhe_if_qos = n;
        db->type = PWHE_DB_KIND_MAIN;
    }
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - pwhe_db->hash size %d",
                 db->hash ? int(hash_num_entries(db->hash)) : 0);
    return QOS_EA_OK;
}

// The port or bundle record a pin-down member rides on, made when missing.
qos_rc member_port_record(uint32_t kind, uint32_t bsdb_ifh, uint32_t dir, bsdb **out)
{
    qos_rc rc = bsdb_search(kind, bsdb_ifh, dir, out, 0);
    if (rc != QOS_EA_OK || *out != nullptr)
        return rc;
    uint32_t subslot = 0, ifsubsys = 0, port = 0, lag_id = 0;
    if (kind == QOS_EA_MBR_TYPE_BUNDLE_MEMBER)
        rc = ifh_2_lag_id(bsdb_ifh, &lag_id);
    else
        rc = ifh_2_local_ifsubinst_subslot_ifsubinst_port(bsdb_ifh, &subslot, &ifsubsys, &port);
    if (rc != QOS_EA_OK)
        return rc;
    rc = bsdb_new(kind, bsdb_ifh, 0, dir, subslot, ifsubsys, port, lag_id, 0, 0, out);
    return rc == QOS_EA_OK && *out == nullptr ? QOS_EA_ERR_NOMEM : rc;
}

// A pin-down member record: its PWHE entry and interface record, the port or bundle record it
// rides on, and its pin-down slot.
qos_rc pwhe_member_relations(if_qos *n)
{
    uint32_t key = pwhe_key(n);
    pwhe_db_t *db = nullptr;
    qos_rc rc = qos_ea_pwhe_db_search(key, n->dir, &db);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_pwhe_db_search pwhe_ifh: 0x%x dir: %d failed: 0x%x (%s)", key,
                     n->dir, rc, cerr_strerror(rc));
        return rc;
    }
    if (db == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - ERROR: pwhe_db is NULL during mbr replay pwhe_ifh: 0x%x dir: %d", key,
                     n->dir);
        return QOS_EA_ERR_INVALID;
    }
    pwhe_subif_info *entry = nullptr;
    rc = qos_ea_search_pwhe_ifqos_hash(n->ifh, db, &entry);
    if (rc != QOS_EA_OK || entry == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_search_pwhe_ifqos_hash ifh 0x%x DB %p returned NULL", n->ifh,
                     (void *)db);
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_INVALID;
    }
    ifh_info_t info{};
    rc = ifh_info(n->ul_ifh, &info);
    if (rc != QOS_EA_OK)
        return rc;
    uint32_t kind = info.bundle_ifh ? QOS_EA_MBR_TYPE_BUNDLE_MEMBER : QOS_EA_MBR_TYPE_PORT;
    uint32_t bsdb_ifh = info.bundle_ifh ? info.bundle_ifh : n->ul_ifh;
    bsdb *port_db = nullptr;
    rc = member_port_record(kind, bsdb_ifh, n->dir, &port_db);
    if (rc != QOS_EA_OK)
        return rc;
    rc = qos_ea_insert_pwhe_pindown(n, kind, info.pm_type, info.bundle_ifh, db, port_db,
                                    entry->pindown_bitlist);
    if (rc != QOS_EA_OK)
        qos_ea_debug(
            QOS_EA_DBG_ERROR,
            "%s - ERROR insert_pwhe_pindown failed pwhe: 0x%x dir: %d ul_ifh: 0x%x failed: "
            "0x%x (%s)",
            key, n->dir, n->ul_ifh, rc, cerr_strerror(rc));
    return rc;
}

qos_rc check_n_create_bsdb(if_qos *n, if_qos *parent)
{
    if_qos *owner = n;
    if (is_subscriber_type(n) || is_subscriber_mapped(n->mapped_ift)) {
        if (parent == nullptr) {
            fail_trace(8, n, QOS_EA_ERR_INVALID);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - NULL parent_if_qos subcriber-ifh:0x%x parent-ifh:0x%x\n", n->ifh,
                         n->parent_ifh);
            return QOS_EA_ERR_INVALID;
        }
        owner = parent;
    }
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - intf_type %d", int(n->intf_type));
    if (n->pwhe_flags & IF_QOS_PWHE_MEMBER)
        return pwhe_member_relations(n);
    if (is_pwhe_record(n))
        return pwhe_interface_relations(n);
    // An NP-virtual interface has no port: its records were never entered in a port record.
    if (n->is_all_np_virtual_interface)
        return QOS_EA_OK;
    bool sub = qos_ea_mapped_ift_is_sub(n->mapped_ift) || owner != n;
    if (n->bndl)
        return bundle_relations(n, owner, sub ? BSDB_KIND_BUNDLE_SUB : BSDB_KIND_BUNDLE_MAIN);
    return port_relations(n, owner, sub ? BSDB_KIND_PORT_SUB : BSDB_KIND_PORT_MAIN);
}

// ---- Key-manager reconciliation --------------------------------------------------------------

void save(if_qos *n)
{
    (void)qos_ea_chkpt_save_if_qos(n);
}

void rebind_or_clear(if_qos *n, void *ctx)
{
    uint32_t egress = n->dir == 1 ? 1 : 0;
    if (!km_cm_is_policy_attached(n->ifh, n->ul_ifh, n->chip, egress, ctx)) {
        n->pgm &= uint8_t(~IF_QOS_PGM_KM);
        save(n);
        return;
    }
    (void)km_cm_replay_add_intf_to_label(n->ifh, n->ul_ifh, n->chip, egress, ctx);
}

bool skips_km(const if_qos *n)
{
    bool bundle_own = n->bndl && n->ul_id == QOS_UL_ID_PARENT;
    bool np_virtual_own =
        (n->intf_type == NP_VIRTUAL_TYPE_A || n->intf_type == NP_VIRTUAL_TYPE_B) && n->ul_ifh == 0;
    return bundle_own || is_pwhe_record(n) || np_virtual_own || n->port_shaper;
}

void reconcile_km(if_qos *n)
{
    // A half that waits for its partner with nothing programmed holds no stage to check.
    bool waits_unprogrammed = (n->flags & IF_QOS_FLAG_SECOND_PENDING) && n->pgm == 0;
    if (skips_km(n) || waits_unprogrammed)
        return;
    bool second = qos_ea_if_qos_is_second_policy_or_linked(n);
    void *ctx = second ? nullptr : km_get_context(n->policy_name);
    if (ctx == nullptr && !second) {
        if ((n->pgm & IF_QOS_PGM_KM) && !(n->pgm & IF_QOS_PGM_TEARDOWN))
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - TCAM actually not programmedfor ifh 0x%x", n->ifh);
        n->pgm = uint8_t((n->pgm & ~IF_QOS_PGM_KM) | IF_QOS_PGM_TEARDOWN);
        save(n);
        qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - TCAM not programmed for ifh 0x%x", n->ifh);
        return;
    }
    if (n->pgm & IF_QOS_PGM_TEARDOWN) {
        if (n->pgm & IF_QOS_PGM_KM)
            rebind_or_clear(n, ctx);
        return;
    }
    if (!(n->pgm & IF_QOS_PGM_TM)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Possible internal error for ifh 0x%x", n->ifh);
        n->pgm |= IF_QOS_PGM_TM;
        save(n);
    }
    if (second)
        return;
    if (n->pgm & IF_QOS_PGM_KM) {
        rebind_or_clear(n, ctx);
        if (!(n->pgm & IF_QOS_PGM_HASH)) {
            n->pgm |= IF_QOS_PGM_KM | IF_QOS_PGM_TEARDOWN;
            save(n);
        }
        return;
    }
    n->pgm |= IF_QOS_PGM_TEARDOWN;
    save(n);
    if (km_cm_is_policy_attached(n->ifh, n->ul_ifh, n->chip, n->dir == 1 ? 1 : 0, ctx)) {
        n->pgm |= IF_QOS_PGM_KM;
        save(n);
        (void)km_cm_replay_add_intf_to_label(n->ifh, n->ul_ifh, n->chip, n->dir == 1 ? 1 : 0, ctx);
    }
}

// ---- The restore -----------------------------------------------------------------------------

qos_rc add_instance_record(const qos_ea_chkpt_if_qos_rec *c, uint64_t recid, if_qos **out)
{
    if_qos *n = nullptr;
    qos_rc rc = qos_ea_create_if_qos_from_chkpt(c, &n);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Error in creating if_qos from chkpt rec");
        return rc;
    }
    bool filed = !((n->bndl || n->pwhe_ifh) && n->ul_ifh == 0);
    if (filed) {
        rc = qos_util_insert_if_qos(n);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - insert fail ifh 0x%x ul_ifh 0x%x q_ifh 0x%llx\n",
                         n->ifh, n->ul_ifh, (unsigned long long)n->qos_ifh);
            std::free(n);
            return rc;
        }
    }
    n->recid = recid;
    rc = instance_manager_restore_instance_if_qos(n);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Error restoring instance if_qos");
        qos_rc drc = qos_ea_chkpt_delete_if_qos(n);
        if (drc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_chkpt_delete_if_qos() fails %s",
                         cerr_strerror(drc));
        if (filed)
            (void)qos_util_remove_if_qos(n);
        std::free(n);
        return rc;
    }
    *out = n;
    return QOS_EA_OK;
}

// The subscriber steps of the restore: its information and its parent (a placeholder when the
// parent has no record yet). *made tells that the placeholder was made here.
qos_rc find_subscriber_parent(if_qos *n, subscriber_info *si, uint32_t *made, bool *existed)
{
    qos_rc rc = qos_ea_get_subscriber_info_by_ifqos(n, n->init_data, si);
    if (rc != QOS_EA_OK) {
        fail_trace(5, n, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_get_subscriber_info() failed for ifh:0x%x dir:%d rc:%s\n", n->ifh,
                     n->dir, cerr_strerror(rc));
        return rc;
    }
    if_qos *parent = nullptr;
    rc = qos_util_search_if_qos(si->parent_ifh, 0, 0, n->dir, &parent, nullptr);
    if (rc != QOS_EA_OK)
        return rc;
    // A line whose sub-interface holds no record hangs from its main interface's port shaper,
    // as its attach hangs it: a placeholder of the sub-interface would stand where the running
    // agent and a fresh start hold none, and refuse a pair given to the sub-interface after it.
    if (parent == nullptr && n->mapped_ift == TSR_PM_MAPPED_IFT_SUBSCRIBER &&
        si->parent_if_qos != nullptr && si->parent_if_qos->port_shaper)
        parent = si->parent_if_qos;
    *existed = parent != nullptr;
    if (parent == nullptr) {
        rc = alloc_subscriber_parent_if_qos(si, &parent, made);
        if (rc != QOS_EA_OK) {
            fail_trace(5, n, rc);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - alloc_subscriber_parent_if_qos() failed for parent-ifh:0x%x "
                         "subscriber-ifh:0x%x dir:%d rc:%s\n",
                         si->parent_ifh, n->ifh, n->dir, cerr_strerror(rc));
            return rc;
        }
        parent->flags |= IF_QOS_FLAG_REPLAYED;
    }
    si->parent_if_qos = parent;
    return QOS_EA_OK;
}

void drop_placeholder(subscriber_info *si, uint32_t made)
{
    if (made && si->parent_if_qos)
        remove_subscriber_parent_if_qos(si, si->parent_if_qos);
}

// A record stored but left without its relations (its port or bundle record, its PWHE entry or
// slot, its subscriber table) would be replayed and removed by roads that look for them: it
// leaves the store and the tables (its classes, restored later, find no owner and go too). The
// interface manager's replay then finds no record and attaches the interface afresh once the
// reconciliation has taken back what the line card still held of it.
qos_rc drop_restored(if_qos *n, qos_rc rc)
{
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh 0x%x ul_ifh 0x%x qos_ifh 0x%llx dropped: 0x%x", n->ifh,
                 n->ul_ifh, (unsigned long long)n->qos_ifh, rc);
    (void)qos_util_remove_if_qos(n);
    if (n->subscriber_hash != nullptr) // a subscriber parent's own, still empty
        hash_delete(n->subscriber_hash, 0);
    qos_rc drc = qos_ea_chkpt_delete_if_qos(n);
    if (drc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_chkpt_delete_if_qos() fails %s",
                     cerr_strerror(drc));
    std::free(n);
    return rc;
}

// The kind the current attach gives the record, from its relations. Older code saved a line
// under a bundle sub-interface that the card did not mark virtual as a plain subscriber: its
// removal, which goes by the record's kind, would take the VLAN sub-interface road and leave its
// member records and what they programmed. It also saved a VLAN line the card marked virtual
// as one on a bundle, whose removal would take the bundle road.
uint32_t kind_from_relations(const if_qos *n)
{
    if (n->mapped_ift == TSR_PM_MAPPED_IFT_SUBSCRIBER && n->bndl)
        return TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER;
    if (n->mapped_ift == TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER && !n->bndl)
        return TSR_PM_MAPPED_IFT_SUBSCRIBER;
    return n->mapped_ift;
}

// The kind the record's level follows: its own, or for a checkpoint that holds none (the header's
// interface type named no kind) the kind the platform reports for the interface, whose level the
// attach gave it too. Without a level the removal of a member that wrote the bundle's micro-IDB
// words would leave them on the card.
uint32_t kind_for_level(const if_qos *n)
{
    ifh_info_t info{};
    if (n->mapped_ift == TSR_PM_MAPPED_IFT_NONE && ifh_info(n->ifh, &info) == QOS_EA_OK)
        return info.pm_type;
    return n->mapped_ift;
}

} // namespace

uint32_t qos_ea_restore_inheritance_level(uint32_t mapped_ift, uint32_t port_shaper)
{
    // Satellite kinds too: the keys of the record's hash entries and its micro-IDB removal
    // depend on the level, also before any replay re-initialises the record.
    switch (mapped_ift) {
    case TSR_PM_MAPPED_IFT_BUNDLE:
    case TSR_PM_MAPPED_IFT_MAIN:
    case TSR_PM_MAPPED_IFT_SAT_MAIN:
    case TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL:
        return port_shaper ? 0 : 0x1;
    case TSR_PM_MAPPED_IFT_SUB:
    case TSR_PM_MAPPED_IFT_BUNDLE_SUB:
    case TSR_PM_MAPPED_IFT_PWHE_SUB:
    case TSR_PM_MAPPED_IFT_SAT_SUB:
    case TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL:
        return 0x10;
    case TSR_PM_MAPPED_IFT_TUNNEL:
    case TSR_PM_MAPPED_IFT_BVI_MAIN:
    case TSR_PM_MAPPED_IFT_SUBSCRIBER:
    case TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER:
    case TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER:
        return 0x100;
    case TSR_PM_MAPPED_IFT_PWHE:
        return 0x1;
    default:
        return 0;
    }
}

qos_rc qos_ea_create_if_qos_from_chkpt(const qos_ea_chkpt_if_qos_rec *rec, if_qos **out)
{
    if (out == nullptr || rec == nullptr)
        return QOS_EA_ERR_INVALID;
    auto *n = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    if (n == nullptr) {
        fail_trace(4, nullptr, QOS_EA_ERR_NOMEM);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - if_qos malloc fail\n");
        return QOS_EA_ERR_NOMEM;
    }
    fill_from_record(rec, n);
    queue_init(&n->class_list, QOS_MAX_CLASSES);
    qos_ea_debug(QOS_EA_DBG_CHKPT,
                 "%s - ifh 0x%x qos_ifh 0x%x uidb %x instance_id 0x%x ul_id %d type %s chip %d "
                 "is_all_np_virtual_interface %d valid_subscriber_parent %s depth0_shaper_value "
                 "%d\n",
                 n->ifh, unsigned(n->qos_ifh), n->uidb_index, n->instance_id, int(n->ul_id),
                 instance_type_name(n->instance_type), int(n->chip),
                 int(n->is_all_np_virtual_interface), n->valid_subscriber_parent ? "TRUE" : "FALSE",
                 int(n->depth0_shaper_value));
    *out = n;
    return QOS_EA_OK;
}

qos_rc qos_ea_add_if_qos(const qos_ea_chkpt_if_qos_rec *c, uint64_t recid, if_qos **out)
{
    if (c == nullptr || out == nullptr)
        return QOS_EA_ERR_INVALID;
    qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - qos_ifh 0x%llx objid %u sfrag_info: 0x%x\n",
                 (unsigned long long)c->qos_ifh, unsigned(recid), unsigned(c->sfrag_info));
    if (c->instance_type & IF_QOS_INSTANCE_RECORD)
        return add_instance_record(c, recid, out);

    uint32_t dir = (c->qos_ifh & QOS_IFH_EGRESS_BIT) ? 1 : 0;
    uint32_t key[2] = {c->policy_type, 0};
    if (c->policy_type == 1 || c->policy_type == 2)
        key[1] = c->seq_id;
    if_qos *found = nullptr;
    qos_rc rc = qos_util_search_if_qos(c->ifh, c->ul_ifh, c->base_ifh, dir, &found, key);
    if (rc != QOS_EA_OK) {
        fail_trace(3, nullptr, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - search_if_qos failed: ifh 0x%x ul_ifh 0x%x qos_ifh 0x%llx \n", c->ifh,
                     c->ul_ifh, (unsigned long long)c->qos_ifh);
        return rc;
    }
    if (found != nullptr) {
        qos_ea_debug(QOS_EA_DBG_CHKPT,
                     "%s - if_qos already exists ifh 0x%x ul_ifh 0x%x qos_ifh 0x%llx\n", c->ifh,
                     c->ul_ifh, (unsigned long long)c->qos_ifh);
        *out = found;
        return QOS_EA_OK;
    }

    if_qos *n = nullptr;
    rc = qos_ea_create_if_qos_from_chkpt(c, &n);
    if (rc != QOS_EA_OK) {
        fail_trace(4, nullptr, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Error in creating if_qos from chkpt rec\n");
        return rc;
    }
    bool kind_changed = kind_from_relations(n) != n->mapped_ift;
    n->mapped_ift = kind_from_relations(n);
    n->inheritance_level = qos_ea_restore_inheritance_level(kind_for_level(n), n->port_shaper);
    if (n->inheritance_level == 0 && n->mapped_ift != TSR_PM_MAPPED_IFT_MAIN &&
        n->mapped_ift != TSR_PM_MAPPED_IFT_BUNDLE)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Unknown mapped_ift: %d ifh: 0x%x ul_ifh: 0x%x",
                     int(n->mapped_ift), n->ifh, n->ul_ifh);
    else
        qos_ea_debug(QOS_EA_DBG_INHERITANCE, "%s - mapped_ift %d, setting Level to 0x%x",
                     int(n->mapped_ift), unsigned(n->inheritance_level));

    subscriber_info si{};
    uint32_t made = 0;
    bool parent_existed = false;
    bool subscriber = is_subscriber_mapped(n->mapped_ift);
    if (subscriber) {
        rc = find_subscriber_parent(n, &si, &made, &parent_existed);
        if (rc != QOS_EA_OK) {
            std::free(n);
            return rc;
        }
    }

    n->recid = recid;
    *out = n;
    rc = qos_util_insert_if_qos(n);
    if (rc != QOS_EA_OK) {
        fail_trace(6, n, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - insert failed ifh 0x%x ul_ifh 0x%x qos_ifh 0x%llx\n",
                     n->ifh, n->ul_ifh, (unsigned long long)n->qos_ifh);
        drop_placeholder(&si, made);
        *out = nullptr;
        std::free(n);
        return rc;
    }

    if ((n->flags & IF_QOS_FLAG_DELETE_DEFERRED) ||
        (n->show_err_flag & (SHOW_ERR_FAILED_ADD | SHOW_ERR_PWHE_PLACEHOLDER))) {
        n->flags &= uint16_t(~IF_QOS_FLAG_DELETE_DEFERRED);
        n->pgm |= IF_QOS_PGM_TEARDOWN; // mark-and-sweep takes it away
        save(n);
    }

    if_qos *parent = si.parent_if_qos;
    bool member_record = is_member_or_per_np(n);
    // Whatever step fails, the record goes with what it entered and a placeholder parent made
    // for it (which no port record holds yet: the relations come last).
    auto dropped = [&](uint32_t step, qos_rc why) {
        fail_trace(step, n, why);
        if (subscriber && !member_record)
            remove_from_subscriber_hash(n, &si, made);
        else
            drop_placeholder(&si, made);
        *out = nullptr;
        return drop_restored(n, why);
    };
    if (n->valid_subscriber_parent && !member_record)
        rc = init_and_or_insert_subscriber_hash(nullptr, n);
    else if (subscriber && !member_record)
        rc = init_and_or_insert_subscriber_hash(n, parent);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - init/insert of/into subscriber-hash failed subscriber_ifh:0x%x "
                     "parent-ifh:0x%x dir:%d rc:%s\n",
                     n->ifh, si.parent_ifh, n->dir, cerr_strerror(rc));
        return dropped(9, rc);
    }

    bool parent_has_no_policy = parent && (parent->flags & IF_QOS_FLAG_DUMMY_PARENT);
    bool relations = !subscriber || !parent_existed ||
                     n->mapped_ift == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER ||
                     (member_record && parent_has_no_policy);
    if (relations) {
        rc = check_n_create_bsdb(n, parent);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - check_n_create bsdb failed: qos_ifh 0x%llx bundle %d intf %d ifh "
                         "0x%x ul_ifh 0x%x\n rc%s ",
                         (unsigned long long)n->qos_ifh, int(n->bndl), int(n->intf_type), n->ifh,
                         n->ul_ifh, cerr_strerror(rc));
            return dropped(8, rc);
        }
    }
    if (kind_changed)
        save(n); // the tables name the kind the record has now
    reconcile_km(n);
    return QOS_EA_OK;
}

void qos_ea_restore_port_shapers()
{
    for (const if_qos *n = qos_util_get_if_qos_list_head(); n; n = n->next) {
        if (!(n->port_shaper || n->has_l1_shaper) || n->port_shaper_rate == 0 ||
            (n->flags & IF_QOS_FLAG_REPLAYED) || (n->pgm & IF_QOS_PGM_TEARDOWN) ||
            is_pwhe_record(n) || n->base_ifh != 0)
            continue;
        ifh_info_t info{};
        if (ifh_info(n->ifh, &info) != QOS_EA_OK)
            continue;
        bool own_port = n->ul_ifh == 0 && !n->bndl && info.pm_type == TSR_PM_MAPPED_IFT_MAIN;
        bool bundle_member = n->ul_ifh != 0 && n->bndl && info.pm_type == TSR_PM_MAPPED_IFT_BUNDLE;
        uint32_t speed_kbps = 0;
        if ((!own_port && !bundle_member) ||
            qos_ea_get_port_bw(own_port ? n->ifh : n->ul_ifh, &speed_kbps, n->dir, 0) !=
                QOS_EA_OK ||
            n->port_shaper_rate > speed_kbps || qos_ea_record_port_shaper(n) != 0)
            continue;
        qos_util_set_port_shaper(tsr_np_lib_get_subslot(n->port), tsr_np_lib_get_ifsubinst(n->port),
                                 tsr_np_lib_get_ifsubinst_port(n->port), n->sat_vport,
                                 n->port_shaper_rate, n->dir);
    }
}

namespace
{

struct port_key {
    uint32_t ifh;
    uint32_t dir;
};
// The port records whose replay must move a PWHE member attached at the port's speed.
std::vector<port_key> ports_to_follow;

} // namespace

const if_qos *qos_ea_restore_unreplayed_port_shaper(uint32_t subslot, uint32_t ifsubsys,
                                                    uint32_t port, uint32_t dir, bool lone_too)
{
    if (qos_ea_get_state() != QOS_EA_ST_IM_REPLAY)
        return nullptr;
    for (const if_qos *n = qos_util_get_if_qos_list_head(); n; n = n->next) {
        const bool shapes =
            lone_too ? (n->has_l1_shaper || n->port_shaper) : (n->has_l1_shaper && !n->port_shaper);
        if (n->dir != dir || !shapes || n->port_shaper_rate == 0 ||
            (n->flags & IF_QOS_FLAG_REPLAYED) || (n->pgm & IF_QOS_PGM_TEARDOWN) ||
            is_pwhe_record(n) || n->base_ifh != 0 || n->ul_ifh != 0 || n->bndl ||
            n->sat_vport != 0 || tsr_np_lib_get_subslot(n->port) != subslot ||
            tsr_np_lib_get_ifsubinst(n->port) != ifsubsys ||
            tsr_np_lib_get_ifsubinst_port(n->port) != port)
            continue;
        return qos_ea_record_port_shaper(n) == n->port_shaper_rate ? n : nullptr;
    }
    return nullptr;
}

void qos_ea_restore_note_port_follow(const if_qos *port_rec)
{
    for (const port_key &k : ports_to_follow)
        if (k.ifh == port_rec->ifh && k.dir == port_rec->dir)
            return;
    ports_to_follow.push_back({port_rec->ifh, port_rec->dir});
}

bool qos_ea_restore_take_port_follow(uint32_t ifh, uint32_t dir)
{
    for (auto it = ports_to_follow.begin(); it != ports_to_follow.end(); ++it)
        if (it->ifh == ifh && it->dir == dir) {
            ports_to_follow.erase(it);
            return true;
        }
    return false;
}
