// Bandwidth notifications: the callback, the port-speed and bundle-bandwidth propagation, and
// the records kept back while a policy modification runs.
#include "agent/changes/qos_ea_bw_notify.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "agent/changes/qos_ea_bw_change.h"
#include "agent/changes/qos_ea_im_attr.h"
#include "agent/changes/qos_ea_intf_records.h"
#include "agent/changes/qos_ea_plcy_tgt.h"
#include "agent/changes/qos_ea_pwhe_bw.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/qos_mode_cfg.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "platform/evm/evm.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/im/imc_attr.h"
#include "platform/qos_engine/qos_engine.h"
#include "platform/runtime/runtime.h"
#include "platform/sysmgr/sysmgr.h"

namespace
{

constexpr uint32_t TR_ATTR_NOTIFY = 0x9002ba;       // (ifh, rc)
constexpr uint32_t TR_SPEED = 0x9002bd;             // (ifh, rc)
constexpr uint32_t TR_ATTR_SAT_INFO = 0x9002c2;     // (ifh, _)
constexpr uint32_t TR_ATTR_UNKNOWN = 0x9002c3;      // (attr_id, len)
constexpr uint32_t TR_ATTR_NO_NOTIF = 0x9002c4;     // (_, _)
constexpr uint32_t TR_ATTR_COUNT = 0x9002c5;        // (count, max)
constexpr uint32_t TR_ATTR_RECORD_SHORT = 0x9002c6; // (len, index)
constexpr uint32_t MAX_RECORDS = 4096;
constexpr uint32_t PM_WAIT_TRIES = 10;
constexpr uint64_t PM_WAIT_MS = 100;
constexpr int IMDR_STATE_NORMAL = 0; // the node is not restoring interfaces
constexpr int IMDR_STATE_DONE = 3;   // the restore is over
constexpr uint64_t DEFERRED_RETRY_MS = 1000;
constexpr uint32_t PROGRAM_HW = 1;
constexpr uint32_t NO_WALK_FLAGS = 0;

// How one record ended: the next one follows, or the whole notification stops (and then the
// modification state step at its end is skipped).
enum class record_end { next, stop };

// Bandwidth records that arrived during a policy modification, latest value per interface, in
// arrival order; replayed once the modification is over.
std::vector<std::pair<uint32_t, uint32_t>> deferred_records;
event_timer_t *deferred_timer;
// A record of the notification being handled changed a bandwidth that policies resolve against.
bool bandwidth_moved = false;

// After a notification that moved a bandwidth: the placeholders a policy modification left (a
// policy refused at the old bandwidth) are tried again, as a fresh start at the new bandwidth
// attaches them.
void reapply_if_moved()
{
    if (!bandwidth_moved)
        return;
    bandwidth_moved = false;
    (void)qos_ea_reapply_placeholders();
}

struct port_nums {
    uint32_t subslot = 0, inst = 0, port = 0;
};

bool port_nums_of(uint32_t ifh, port_nums *n)
{
    return ifh_2_local_ifsubinst_subslot_ifsubinst_port(ifh, &n->subslot, &n->inst, &n->port) == 0;
}

// The speed recorded for the port under `vport`: ingress, else egress.
uint32_t old_speed(const port_nums &n, uint32_t vport)
{
    uint32_t o = qos_util_get_port_kbps(n.subslot, n.inst, n.port, vport, 0);
    return o ? o : qos_util_get_port_kbps(n.subslot, n.inst, n.port, vport, 1);
}

void store_speed(const port_nums &n, uint32_t vport, uint32_t dir, uint32_t kbps)
{
    qos_util_set_port_kbps(n.subslot, n.inst, n.port, vport, kbps, dir);
}

bool bsdb_in_use(const bsdb *db)
{
    return db &&
           ((db->hash && hash_num_entries(db->hash) != 0) || avl2_count(&db->pwhe_ctx_tree) != 0);
}

// Re-resolves one record at `kbps` for an interface speed change; failures are only printed
// (the update records them as inconsistency). Returns true on success.
bool update_record(if_qos *q, uint32_t kbps)
{
    qos_rc rc =
        qos_ea_update_bw_change(q, nullptr, kbps, q->ancp_bw_configured, q->bundle_bw_programed,
                                QOS_BW_CAUSE_INTF_BW, PROGRAM_HW, NO_WALK_FLAGS, bng_params{});
    if (rc != QOS_EA_OK)
        store_error(TR_SPEED, q->ifh, rc, "%s - update of ifh 0x%x ul_ifh 0x%x dir %u failed: %s",
                    __func__, q->ifh, q->ul_ifh, q->dir, cerr_strerror(rc));
    return rc == QOS_EA_OK;
}

// A lone pair half waiting for its partner programs nothing, but it keeps the bandwidth its
// attach was made at, which the partner's attach and a restart's replay take as the one the pair
// is resolved against: it takes the new one, as an attach at this speed saves it.
void follow_waiting(if_qos *q, uint32_t kbps)
{
    if (q == nullptr || kbps == 0 || q->intf_kbps_configured == kbps)
        return;
    q->intf_kbps_configured = kbps;
    qos_rc rc = qos_ea_chkpt_save_if_qos(q);
    if (rc != QOS_EA_OK)
        store_error(TR_SPEED, q->ifh, rc, "%s - save of ifh 0x%x ul_ifh 0x%x dir %u failed: %s",
                    __func__, q->ifh, q->ul_ifh, q->dir, cerr_strerror(rc));
}

// The subscribers under a record follow the reference it gives them (a placeholder parent takes
// the new rate first); re-resolved, not only told, so that a line's ANCP rate capped at the old
// reference is capped at the new one, and the line keeps its own ANCP values.
void follow_parent(if_qos *q, uint32_t kbps)
{
    if (q->flags & IF_QOS_FLAG_DUMMY_PARENT)
        q->depth0_shaper_value = kbps;
    (void)qos_ea_follow_parent(q, q->ul_ifh);
}

// A bundle member's new rate (on one base link of a satellite member over an ICL, or 0) reaches
// the subscribers of a bundle sub-interface without a policy through its placeholder parent,
// which has no member records: it takes the rate as the member's reference.
void follow_member_placeholder(uint32_t ifh, uint32_t member, uint32_t base, uint32_t dir,
                               uint32_t kbps)
{
    if_qos *q = nullptr;
    if (qos_util_search_if_qos(ifh, 0, 0, dir, &q, nullptr) != QOS_EA_OK || !q ||
        !qos_ea_if_qos_is_placeholder_parent(q))
        return;
    q->depth0_shaper_value = kbps;
    (void)qos_ea_follow_parent_on_base(q, member, base);
}

// Keeps the bundle's handle by its LAG id and, in aggregate bundle mode, re-programs its
// members against the bandwidth.
record_end bundle_bw(uint32_t ifh, uint32_t kbps)
{
    uint32_t lag_ids = qos_ea_engine_get_num_lag_ids();
    if (agg_bundle_db_init(lag_ids) != QOS_EA_OK) {
        store_error(TR_ATTR_NOTIFY, ifh, QOS_EA_ERR_NOMEM, "%s - out of memory", __func__);
        return record_end::stop;
    }
    uint32_t lag_id = 0;
    if (ifh_2_lag_id(ifh, &lag_id) != 0 || lag_id >= lag_ids)
        return record_end::next;
    agg_bundle_db_set(lag_id, ifh);
    if (agg_bundle_mode) {
        (void)qos_ea_handle_bundle_bw_change(ifh, kbps);
        bandwidth_moved = true;
    }
    return record_end::next;
}

bsdb *find_bsdb(uint32_t kind, uint32_t ifh, uint32_t dir)
{
    bsdb *db = nullptr;
    if (bsdb_search(kind, ifh, dir, &db, 0) != 0)
        return nullptr;
    return db;
}

// The port step of a record: stores the new speed and re-resolves what was resolved against it.
void port_speed(uint32_t ifh, const port_nums &n, uint32_t vport, uint32_t icl, uint32_t kbps)
{
    uint32_t o = old_speed(n, vport);
    store_debug(store_cat::events, "%s - ifh 0x%x port %u speed %u -> %u", __func__, ifh, n.port, o,
                kbps);
    if (o == kbps)
        return;
    store_speed(n, vport, 0, kbps);
    store_speed(n, vport, 1, kbps);
    // The agent had recorded no speed for the port: nothing was resolved against one.
    if (o == 0)
        return;
    bandwidth_moved = true;
    ifh_info_t info{};
    bool member = ifh_info(ifh, &info) == 0 && info.bundle_ifh != 0;
    uint32_t target = member ? info.bundle_ifh : ifh;
    uint32_t kind = member ? BSDB_KIND_BUNDLE_MAIN : BSDB_KIND_PORT_MAIN;
    bsdb *dbs[2] = {find_bsdb(kind, target, 0), find_bsdb(kind, target, 1)};
    qos_ea_handle_intf_speed_change(target, member ? ifh : 0, kbps, dbs, uint16_t(vport), icl, 0);
}

// A satellite port reached over an ICL bundle: every member (or base link) whose port changes
// speed. The notification ends here.
void satellite_over_icl(uint32_t ifh, const ifh_sat_port_info &pi, const sat_base_info *base,
                        uint32_t kbps)
{
    uint32_t vport = pi.sat_vport;
    uint32_t target = ifh, ul = 0;
    if (base) {
        ifh_info_t info{};
        if (ifh_info(ifh, &info) != 0 || info.bundle_ifh == 0) {
            store_debug(store_cat::error, "%s - No lag_bsdb found for ifh 0x%x. Nothing to do\n",
                        __func__, ifh);
            return;
        }
        target = info.bundle_ifh;
        ul = ifh;
    }
    bsdb *dbs[2] = {find_bsdb(BSDB_KIND_BUNDLE_MAIN, target, 0),
                    find_bsdb(BSDB_KIND_BUNDLE_MAIN, target, 1)};
    if (!dbs[0] && !dbs[1]) {
        store_debug(store_cat::error, "%s - No lag_bsdb found for ifh 0x%x. Nothing to do\n",
                    __func__, ifh);
        return;
    }
    const bsdb *slots = dbs[0] ? dbs[0] : dbs[1];
    uint32_t count = base ? SAT_BASE_MAX : BSDB_NUM_MBR_SLOTS;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t m = base ? base->base_ifh[i] : slots->mbr_ifh[i];
        port_nums n;
        if (m == 0)
            continue;
        if (!port_nums_of(m, &n))
            return;
        uint32_t o = old_speed(n, vport);
        if (o == 0 || o == kbps)
            continue;
        for (uint32_t dir = 0; dir < 2; dir++)
            if (bsdb_in_use(dbs[dir]))
                store_speed(n, vport, dir, kbps);
        bandwidth_moved = true;
        qos_ea_handle_intf_speed_change(target, base ? ul : m, kbps, dbs, uint16_t(vport), 0,
                                        base ? m : 0);
    }
}

// One record of a notification, after its value was read.
record_end process_record(uint32_t ifh, uint32_t kbps, uint32_t count, bool *icl_done)
{
    ifh_info_t info{};
    // The port-mapping database may not know the interface yet while the node restores its
    // interfaces after a restart.
    for (uint32_t tries = 1;; tries++) {
        if (ifh_info(ifh, &info) != 0)
            return record_end::next;
        if (info.pm_type != 0 || tries >= PM_WAIT_TRIES)
            break;
        store_debug(store_cat::error,
                    "%s - Waiting for PM interface DB ifh_info for ifh:0x%x to build "
                    "retry_count:%u attr_count:%d",
                    __func__, ifh, tries, int(count));
        int state = 0;
        if (sysmgr_get_imdr_state(&state) != 0 || state == IMDR_STATE_NORMAL ||
            state == IMDR_STATE_DONE)
            break;
        plat::sleep_ms(PM_WAIT_MS);
    }
    if (info.pm_type == TSR_PM_MAPPED_IFT_BUNDLE)
        return bundle_bw(ifh, kbps);
    ifh_sat_port_info pi{};
    if (ifh_2_port_info(ifh, &pi) != 0) {
        store_error(TR_ATTR_SAT_INFO, ifh, 0,
                    "%s - Failed to get Satellite Port info for ifh 0x%x\n", __func__, ifh);
        return record_end::stop;
    }
    sat_base_info *base = nullptr;
    (void)qos_util_search_sat_base_info(ifh, 0, &base);
    if (!base)
        (void)qos_util_search_sat_base_info(ifh, 1, &base);
    port_nums n;
    uint32_t vport = 0, icl = 0;
    if (!pi.is_sat) {
        if (!port_nums_of(ifh, &n))
            return record_end::stop;
    } else if (info.pm_type == TSR_PM_MAPPED_IFT_SAT_MAIN) {
        vport = pi.sat_vport;
        icl = pi.icl_ifh;
        if (!port_nums_of(icl, &n))
            return record_end::stop;
    } else {
        satellite_over_icl(ifh, pi, base, kbps);
        *icl_done = true;
        return record_end::stop;
    }
    port_speed(ifh, n, vport, icl, kbps);
    return record_end::next;
}

void replay_deferred(event_timer_t *, void *);

void arm_deferred_timer()
{
    if (!deferred_timer && qos_ea_evm)
        deferred_timer = event_timer_create(qos_ea_evm, DEFERRED_RETRY_MS, DEFERRED_RETRY_MS,
                                            replay_deferred, nullptr);
}

// A record waits while a policy modification runs, and while a hardware server that went down
// in sync is still down: its programming would fail there and, the port's speed being stored
// already, no later record would try again (the port stayed at its old rate, shown inconsistent).
bool held_back()
{
    return qos_ea_state_is_modify_in_progress() ||
           (qos_ea_get_state() == QOS_EA_ST_OUT_OF_SYNC && !qos_ea_is_prm_uidb_np_up());
}

void defer_record(uint32_t ifh, uint32_t kbps)
{
    for (auto &[h, v] : deferred_records)
        if (h == ifh) {
            v = kbps;
            return;
        }
    deferred_records.emplace_back(ifh, kbps);
    arm_deferred_timer();
}

void replay_deferred(event_timer_t *, void *)
{
    qos_bw_notify_replay_deferred();
}

// Reads the bandwidth of one record; false when it carries none this agent follows.
bool record_value(const imc_attr_notif *rec, uint32_t *kbps)
{
    const imc_attr_value *attr = rec->attr;
    if (!attr || attr->id != IMC_ATTR_BANDWIDTH || attr->len != sizeof(uint32_t)) {
        store_error(TR_ATTR_UNKNOWN, attr ? attr->id : 0, attr ? attr->len : 0,
                    "%s - Unknown IM %u Attribute %u Len %u", "qos_bw_change_notify_cb", rec->ifh,
                    attr ? attr->id : 0, attr ? uint32_t(attr->len) : 0);
        return false;
    }
    if (!attr->value)
        return false;
    std::memcpy(kbps, attr->value, sizeof(uint32_t));
    return true;
}

} // namespace

int qos_bw_change_notify_cb(void *, void *notif)
{
    const auto *rec = static_cast<const imc_attr_notif *>(notif);
    if (!rec) {
        store_error(TR_ATTR_NO_NOTIF, 0, 0, "%s - IM Attribute notification notify_info is NULL",
                    __func__);
        return 0;
    }
    uint32_t count = rec->count;
    if (count > MAX_RECORDS) {
        store_error(TR_ATTR_COUNT, count, MAX_RECORDS, "%s - attr_count(%u) > MAX(%u) ", __func__,
                    count, MAX_RECORDS);
        return 0;
    }
    if (rec->type != IMC_ATTR_NOTIF_VALUES)
        return 0;
    // Records kept back by an earlier modification go first, in arrival order.
    qos_bw_notify_replay_deferred();
    bool icl_done = false;
    for (uint32_t i = 0; i < count; i++) {
        // A record shorter than its own header cannot lead to the next one.
        if (rec->record_len < sizeof(imc_attr_notif)) {
            store_error(TR_ATTR_RECORD_SHORT, rec->record_len, i,
                        "%s - record %u length %u too short", __func__, i, rec->record_len);
            return 0;
        }
        uint32_t kbps = 0;
        // A record this agent does not follow is passed over; the records behind it still count.
        if (record_value(rec, &kbps)) {
            if (held_back())
                defer_record(rec->ifh, kbps);
            else if (process_record(rec->ifh, kbps, count, &icl_done) == record_end::stop) {
                reapply_if_moved();
                return 0;
            }
        }
        if (i + 1 < count)
            rec = reinterpret_cast<const imc_attr_notif *>(reinterpret_cast<const uint8_t *>(rec) +
                                                           rec->record_len);
    }
    if (!icl_done && qos_ea_state_is_modify_in_progress() &&
        qos_ea_get_state() != QOS_EA_ST_MDF_IIR_DOWN)
        qos_ea_set_state(QOS_EA_ST_MDF_IIR_DOWN);
    reapply_if_moved();
    return 0;
}

void qos_bw_notify_replay_deferred()
{
    if (deferred_records.empty() || qos_ea_state_is_modify_in_progress() ||
        !qos_ea_is_prm_uidb_np_up())
        return;
    if (deferred_timer) {
        event_timer_destroy(deferred_timer);
        deferred_timer = nullptr;
    }
    std::vector<std::pair<uint32_t, uint32_t>> pending;
    pending.swap(deferred_records);
    bool icl_done = false;
    for (auto [ifh, kbps] : pending)
        (void)process_record(ifh, kbps, uint32_t(pending.size()), &icl_done);
    reapply_if_moved();
}

uint32_t qos_bw_notify_deferred_count()
{
    return uint32_t(deferred_records.size());
}

namespace
{

// Whether PWHE interface `pwhe_ifh`'s record on pin-down member `member` follows the port's
// shaper (`shaper`) without fitting it: its move onto the shaper was marked failed, so the line
// card still holds it as resolved at the port's speed, which is not `speed` any more. A fresh
// start attaches it at the port's speed and then moves it onto the shaper, marking the failure.
bool pwhe_member_held_at_speed(uint32_t pwhe_ifh, uint32_t dir, uint32_t member, uint32_t speed,
                               uint32_t shaper)
{
    if_qos *q = nullptr;
    if (shaper == 0 || speed == 0 ||
        qos_util_search_if_qos(pwhe_ifh, member, 0, dir, &q, nullptr) != QOS_EA_OK || !q)
        return false;
    return (q->pwhe_flags & IF_QOS_PWHE_MEMBER) && (q->show_err_flag & SHOW_ERR_FAILURE_MASK) &&
           q->intf_kbps_programed != 0 && q->intf_kbps_programed != shaper &&
           q->intf_kbps_programed != speed;
}

// The lines of interface `ifh` (`ifhs[1..n]`, the interface itself passed over) on member
// `ul_ifh` (base link `base_ifh`), or on the port itself, follow the reference `rate`.
void follow_lines(uint32_t ifh, uint32_t ul_ifh, uint32_t base_ifh, uint32_t dir,
                  const uint32_t *ifhs, uint32_t n, uint32_t rate)
{
    for (uint32_t j = 1; j <= n; j++) {
        if (ifhs[j] == ifh)
            continue;
        qos_ea_intf_records sub = qos_ea_intf_records_of(ifhs[j], ul_ifh, base_ifh, dir);
        follow_waiting(sub.waiting, rate);
        if (!sub.count && !sub.waiting && ul_ifh)
            follow_member_placeholder(ifhs[j], ul_ifh, base_ifh, dir, rate);
        for (uint32_t i = 0; i < sub.count; i++)
            if (update_record(sub.rec[i], rate))
                follow_parent(sub.rec[i], rate);
    }
}

} // namespace

void qos_ea_handle_intf_speed_change(uint32_t ifh, uint32_t ul_ifh, uint32_t kbps,
                                     bsdb *const dbs[2], uint16_t vport, uint32_t icl_ifh,
                                     uint32_t base_ifh)
{
    store_debug(store_cat::events, "%s - ifh 0x%x ul_ifh 0x%x base 0x%x now %u kbps", __func__, ifh,
                ul_ifh, base_ifh, kbps);
    for (uint32_t dir = 0; dir < 2; dir++) {
        uint32_t speed = 0, shaper = 0;
        qos_ea_intf_records own = qos_ea_intf_records_of(ifh, ul_ifh, base_ifh, dir);
        if (own.count) {
            speed = qos_ea_record_port_kbps(own.rec[0]);
            for (uint32_t i = 0; i < own.count; i++)
                (void)update_record(own.rec[i], speed);
            shaper = qos_ea_record_port_shaper(own.rec[0]);
            for (uint32_t i = 0; i < own.count; i++)
                follow_parent(own.rec[i], speed);
        } else {
            uint32_t of = icl_ifh ? icl_ifh : base_ifh ? base_ifh : ul_ifh ? ul_ifh : ifh;
            port_nums n;
            if (!port_nums_of(of, &n))
                return;
            speed = qos_util_get_port_kbps(n.subslot, n.inst, n.port, vport, dir);
            shaper = qos_util_get_port_shaper(n.subslot, n.inst, n.port, vport, dir);
            if (speed == 0 && shaper == 0) {
                store_debug(store_cat::error, "%s - Main I/F without policy-map doesn't have BW",
                            __func__);
                return;
            }
            follow_waiting(own.waiting, speed);
        }
        if (!bsdb_in_use(dbs[dir]))
            continue;
        uint32_t *ifhs = nullptr, *pwhe = nullptr, n = 0, npwhe = 0;
        qos_rc rc = bsdb_getall_ifhs(dbs[dir], &ifhs, &n, &pwhe, &npwhe);
        if (rc != QOS_EA_OK) {
            store_error(TR_SPEED, ifh, rc, "%s - bsdb_getall_ifhs failed: %s", __func__,
                        cerr_strerror(rc));
            return;
        }
        // A shaper above the new speed is no reference any more: the speed is, as on a fresh
        // start, which refuses the port's policy that holds the shaper.
        uint32_t within = qos_util_port_shaper_within_speed(shaper, speed);
        uint32_t rate = within ? within : speed;
        if (ul_ifh && !base_ifh && shaper != 0 && own.count && own.rec[0]->port_shaper) {
            // A bundle's lone shaper is its lines' reference on every member while it fits each
            // member's speed: one member's speed moving across it moves the lines on all of them.
            bool fits = qos_ea_bundle_shaper_fits_members(ifh, dir, dbs[dir]);
            for (uint32_t member : dbs[dir]->mbr_ifh) {
                port_nums m;
                if (member == 0 || member == ul_ifh || !port_nums_of(member, &m))
                    continue;
                uint32_t m_speed = qos_util_get_port_kbps(m.subslot, m.inst, m.port, vport, dir);
                uint32_t m_shaper =
                    fits ? qos_util_get_port_shaper(m.subslot, m.inst, m.port, vport, dir) : 0;
                if (m_shaper == 0 && m_speed == 0)
                    continue;
                // The subscribers under the bundle's own record on the member, then its lines.
                qos_ea_intf_records mine = qos_ea_intf_records_of(ifh, member, 0, dir);
                for (uint32_t i = 0; i < mine.count; i++)
                    follow_parent(mine.rec[i], m_speed);
                follow_lines(ifh, member, 0, dir, ifhs, n, m_shaper ? m_shaper : m_speed);
            }
            if (!fits)
                rate = speed;
        }
        follow_lines(ifh, ul_ifh, base_ifh, dir, ifhs, n, rate);
        bng_params none{};
        for (uint32_t k = 1; k <= npwhe; k++) {
            // A member that did not fit the port's shaper is taken to the new speed first, and
            // then tried on the shaper again, as a fresh start programs it.
            if (pwhe_member_held_at_speed(pwhe[k], dir, ul_ifh ? ul_ifh : ifh, speed, within))
                (void)qos_ea_process_pwhe_bw_change(pwhe[k], dir, ifh, ul_ifh, speed,
                                                    QOS_BW_CAUSE_INTF_BW, PROGRAM_HW, NO_WALK_FLAGS,
                                                    &none, 0, 0);
            (void)qos_ea_process_pwhe_bw_change(pwhe[k], dir, ifh, ul_ifh, rate,
                                                QOS_BW_CAUSE_INTF_BW, PROGRAM_HW, NO_WALK_FLAGS,
                                                &none, 0, 0);
        }
        std::free(ifhs);
        std::free(pwhe);
    }
}
