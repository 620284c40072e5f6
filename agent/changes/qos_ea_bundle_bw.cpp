// Bundle bandwidth change: every member record of a bundle's policies (the bundle main interface
// and its sub-interfaces) is re-resolved against the bundle's new bandwidth and re-programmed in
// place. Called for a bundle bandwidth notification in aggregate bundle mode and when the mode is
// switched (with the bundle's bandwidth, or 0 when the mode goes off). A member record holding a
// port shaper hands it to the PWHE interfaces pinned to the bundle.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "agent/changes/qos_ea_bw_change.h"
#include "agent/changes/qos_ea_pwhe_bw.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_log.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/qos_mode_cfg.h"
#include "common/if_qos.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"

namespace
{

constexpr uint32_t TR_BUNDLE_BW_LISTS = 0x9002b8;  // (ifh, rc)
constexpr uint32_t TR_BUNDLE_BW_UPDATE = 0x9002b9; // (ifh, rc)
constexpr uint32_t CAUSE_BUNDLE_BW = 5;
constexpr uint32_t PROGRAM_HW = 1;
constexpr uint32_t CAUSE_PORT_SHAPER = 2;
constexpr uint32_t WALK_FLAGS_PORT_SHAPER = 1;
constexpr uint32_t POLICY_INFO_FOUND = 1;
constexpr uint32_t POLICY_INFO_FAILED = 3;
constexpr uint32_t POLICY_TYPE_MULTI = 1;

// The records of one interface's policies and the key each was found with.
struct intf_records {
    if_qos *rec[2] = {nullptr, nullptr};
    qos_policy_key key[2] = {};
    uint32_t count = 0;
};

// Finds the records of (ifh, dir): the two of a sequenced pair, else the one. Returns false when
// the policy kind cannot be looked up; `count` 0 when a lone sequence waits for its partner.
bool records_of(uint32_t ifh, uint32_t dir, intf_records *out)
{
    uint32_t type = 0;
    uint64_t info = 0;
    uint32_t found = qos_ea_get_policy_type_and_info(ifh, dir, &type, &info);
    if (found == POLICY_INFO_FAILED)
        return false;
    if (found == POLICY_INFO_FOUND && type == POLICY_TYPE_MULTI) {
        uint32_t seen = 0;
        for (uint32_t seq : {2u, 1u}) {
            if (!(info & (seq == 2 ? BSD_SEQ2_BIT : BSD_SEQ1_BIT)))
                continue;
            qos_policy_key k{POLICY_TYPE_MULTI, seq};
            if_qos *r = nullptr;
            (void)qos_util_search_if_qos(ifh, 0, 0, dir, &r, &k);
            if (r) {
                out->rec[out->count] = r;
                out->key[out->count++] = k;
                seen++;
            }
        }
        if (seen == 1 && (out->rec[0]->flags & IF_QOS_FLAG_SECOND_PENDING)) {
            store_debug(store_cat::events, "%s - Skipping if_qos in pending 2nd policy state",
                        __func__);
            out->count = 0;
        }
        return true;
    }
    (void)qos_util_search_if_qos(ifh, 0, 0, dir, &out->rec[0], nullptr);
    out->count = out->rec[0] ? 1 : 0;
    if (out->rec[0] && (out->rec[0]->flags & IF_QOS_FLAG_SECOND_PENDING))
        out->count = 0;
    return true;
}

bool is_subscriber_parent(const if_qos *r)
{
    return r->valid_subscriber_parent || (r->flags & IF_QOS_FLAG_DUMMY_PARENT);
}

// Re-programs one member record of `owner`; `sub_rate` uses the port shaper as the rate (the
// records of sub-interfaces) and updates the subscribers after.
void update_member(if_qos *owner, if_qos *m, uint32_t member, uint32_t bw_kbps, bool sub_rate)
{
    uint32_t speed = qos_ea_record_port_kbps(m);
    uint32_t shaper = qos_ea_record_port_shaper(m);
    uint32_t rate = (sub_rate && shaper) ? shaper : speed;
    if (sub_rate && shaper && (m->flags & IF_QOS_FLAG_DUMMY_PARENT))
        m->depth0_shaper_value = shaper;
    qos_rc rc = qos_ea_update_bw_change(m, nullptr, rate, m->ancp_bw_configured, bw_kbps,
                                        CAUSE_BUNDLE_BW, PROGRAM_HW, 0, bng_params{});
    if (rc != QOS_EA_OK) {
        store_error(TR_BUNDLE_BW_UPDATE, m->ifh, rc,
                    "%s - bandwidth update of ifh 0x%x ul_ifh 0x%x dir %d failed: %s", __func__,
                    m->ifh, member, m->dir, cerr_strerror(rc));
        return;
    }
    // The subscribers are re-resolved against the member record's new reference: a copy of it
    // would leave a line's ANCP rate capped at the old one. The bundle's own record keeps those
    // of its sub-interfaces without a policy, at its port shaper's share.
    if (!sub_rate || is_subscriber_parent(owner))
        (void)qos_ea_follow_parent(m, member);
}

// The port shaper (the bundle's share) stored for a member's port: a satellite member over an
// ICL keeps it on its base links, under its virtual port (the same share on each).
uint32_t member_port_shaper(uint32_t member, uint32_t dir)
{
    uint32_t port_ifh = member, vport = 0;
    uint32_t bases[SAT_BASE_MAX];
    if (qos_util_member_bases(member, dir, bases) == 0)
        return 0;
    ifh_sat_port_info sat{};
    if (bases[0] != 0 && ifh_2_port_info(member, &sat) == 0) {
        port_ifh = bases[0];
        vport = sat.sat_vport;
    }
    uint32_t subslot = 0, inst = 0, port = 0;
    if (ifh_2_local_ifsubinst_subslot_ifsubinst_port(port_ifh, &subslot, &inst, &port) != 0)
        return 0;
    return qos_util_get_port_shaper(subslot, inst, port, vport, dir);
}

// A placeholder parent of a sub-interface without a policy has no member records: its
// subscribers take, on each member, the member port's shaper (the bundle's share) or speed, as
// when they were attached.
void follow_placeholder(const bsdb *db, if_qos *placeholder)
{
    for (uint32_t slot = 0; slot < BSDB_NUM_MBR_SLOTS; slot++) {
        uint32_t member = db->mbr_ifh[slot];
        uint32_t speed = 0;
        if (!member || qos_ea_get_port_bw(member, &speed, placeholder->dir, 0) != QOS_EA_OK)
            continue;
        uint32_t shaper = member_port_shaper(member, placeholder->dir);
        placeholder->depth0_shaper_value = shaper ? shaper : speed;
        (void)qos_ea_follow_parent(placeholder, member);
    }
}

// Re-programs every member record of one owner record, then notes the bandwidth on the owner.
// The PWHE interfaces pinned to the bundle (counted list: word 0 the count).
struct pinned_pwhe {
    const uint32_t *ifhs;
    uint32_t n;
};

// A member record that holds a port shaper, or a policy that shapes the port under its own
// classes, hands its rate to the PWHE interfaces pinned to the bundle (as an aggregate-bundle
// port-shaper change), as its attach does.
void follow_pwhe(const if_qos *m, uint32_t member, const pinned_pwhe &pwhe)
{
    if (!m->port_shaper && !m->has_l1_shaper)
        return;
    bng_params none{};
    for (uint32_t k = 1; k <= pwhe.n; k++)
        (void)qos_ea_process_pwhe_bw_change(pwhe.ifhs[k], m->dir, m->ifh, member,
                                            m->port_shaper_rate, CAUSE_PORT_SHAPER, PROGRAM_HW,
                                            WALK_FLAGS_PORT_SHAPER, &none, 0, 1);
}

void update_owner(bsdb *db, if_qos *owner, const qos_policy_key &key, uint32_t bw_kbps,
                  bool sub_rate, const pinned_pwhe &pwhe)
{
    for (uint32_t slot = 0; slot < BSDB_NUM_MBR_SLOTS; slot++) {
        uint32_t member = db->mbr_ifh[slot];
        uint32_t bases[SAT_BASE_MAX];
        uint32_t num_bases = member ? qos_util_member_bases(member, owner->dir, bases) : 0;
        for (uint32_t b = 0; b < num_bases; b++) {
            if_qos *m = nullptr;
            if (qos_util_search_if_qos(owner->ifh, member, bases[b], owner->dir, &m, &key) !=
                    QOS_EA_OK ||
                !m)
                continue;
            update_member(owner, m, member, bw_kbps, sub_rate);
            if (!sub_rate)
                follow_pwhe(m, member, pwhe);
            // The owner keeps its last member's top rate, as its attach copies it.
            owner->depth0_shaper_value = m->depth0_shaper_value;
        }
    }
    // The owner keeps the bandwidth as its attach takes it in aggregate bundle mode, and saves
    // it after its members: a restart would otherwise restore the old one.
    owner->bundle_bw_programed = bw_kbps;
    if (agg_bundle_mode && bw_kbps != 0)
        owner->intf_kbps_configured = bw_kbps;
    qos_rc rc = owner->recid != 0 ? qos_ea_chkpt_save_if_qos(owner) : QOS_EA_OK;
    if (rc != QOS_EA_OK)
        store_error(TR_BUNDLE_BW_UPDATE, owner->ifh, rc, "%s - checkpoint of ifh 0x%x dir %d: %s",
                    __func__, owner->ifh, owner->dir, cerr_strerror(rc));
}

} // namespace

qos_rc qos_ea_handle_bundle_bw_change(uint32_t ifh, uint32_t bw_kbps)
{
    for (uint32_t dir = 0; dir < 2; dir++) {
        bsdb *db = nullptr;
        if (bsdb_search(BSDB_KIND_BUNDLE_MAIN, ifh, dir, &db, 0) != 0 || !db ||
            hash_num_entries(db->hash) == 0)
            continue;
        uint32_t *ifhs = nullptr, *pwhe = nullptr, n = 0, npwhe = 0;
        qos_rc rc = bsdb_getall_ifhs(db, &ifhs, &n, &pwhe, &npwhe);
        if (rc != QOS_EA_OK) {
            store_error(TR_BUNDLE_BW_LISTS, ifh, rc, "%s - bsdb_getall_ifhs failed: %s", __func__,
                        cerr_strerror(rc));
            return rc;
        }
        intf_records own;
        bool ok = records_of(ifh, dir, &own);
        for (uint32_t i = 0; ok && i < own.count; i++)
            if (own.rec[i]->bundle_bw_programed != bw_kbps)
                update_owner(db, own.rec[i], own.key[i], bw_kbps, false, {pwhe, npwhe});
        for (uint32_t j = 1; ok && j <= n; j++) {
            if (ifhs[j] == ifh)
                continue;
            intf_records sub;
            ok = records_of(ifhs[j], dir, &sub);
            for (uint32_t i = 0; ok && i < sub.count; i++) {
                if_qos *r = sub.rec[i];
                if (qos_ea_if_qos_is_placeholder_parent(r)) {
                    follow_placeholder(db, r);
                    continue;
                }
                // A subscriber parent without a port shaper is re-resolved too: its records
                // are programmed against the bundle's bandwidth as any other's, and a fresh
                // start saves the new one.
                if (r->bundle_bw_programed == bw_kbps)
                    continue;
                update_owner(db, r, sub.key[i], bw_kbps, true, {pwhe, npwhe});
            }
        }
        std::free(ifhs);
        std::free(pwhe);
        if (!ok)
            return QOS_EA_ERR_INVALID; // a policy kind that cannot be looked up ends the change
    }
    return QOS_EA_OK;
}
