/*
 * Keeps a record per port and direction with the port's speed, its shaper rate, a valid flag and
 * its default queues, and works out the speed that applies to an interface. The small accessors
 * check their arguments, look the record up by subslot, subsystem, port and virtual port, and some
 * of the writers create it when missing. qos_ea_get_port_bw turns an interface handle into such a
 * key and, the first time, stores the interface's bandwidth in the record; later calls read it
 * from there. A stored speed of 0 means "not known yet", so it triggers a new query or a look at
 * the opposite direction. Speeds are shared between the two directions, while shapers, valid flags
 * and queues belong to one.
 */
#include "agent/stores/port_bw.h"

#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/log/syslog.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

constexpr uint32_t TR_SPEED_BAD_DIR = 0x900180;   // (dir, _)
constexpr uint32_t TR_SPEED_BAD_KEY = 0x900181;   // (subslot, port)
constexpr uint32_t TR_QUEUES_BAD_KEY = 0x900182;  // (subslot, port)
constexpr uint32_t TR_QUEUES_BAD_DIR = 0x900183;  // (dir, _)
constexpr uint32_t TR_VALID_NO_RECORD = 0x900184; // (subslot, port)
constexpr uint32_t TR_CREATE_CALLOC = 0x900185;   // (subslot, port)
constexpr uint32_t TR_CREATE_INIT = 0x900186;     // (rc, _)
constexpr uint32_t TR_CREATE_INSERT = 0x900187;   // (rc)
constexpr uint32_t TR_BW_IFH_INFO = 0x900188;     // (ifh, _)
constexpr uint32_t TR_BW_SAT_INFO = 0x900189;     // (ifh, _)
constexpr uint32_t TR_BW_LOCAL_PORT = 0x90018a;   // (ifh, rc)
constexpr uint32_t TR_BW_PORT_RANGE = 0x90018b;   // (ifh, port)
constexpr uint32_t TR_BW_IM_ATTR = 0x90018c;      // (ifh, rc)

// Card types by default port speed: the implementer's configuration of this line card family.
constexpr uint32_t cards_10g[] = {0x3d0, 0x3d1, 0x3d2};
constexpr uint32_t cards_20g[] = {0x3e0, 0x3e1};
constexpr uint32_t cards_100g[] = {0x3f0, 0x3f1, 0x3f2};

// The array length is deduced from the argument, so a card type added to a list needs no change
// here.
template <size_t N> bool card_in(const uint32_t (&set)[N], uint32_t card)
{
    for (uint32_t c : set) {
        if (c == card)
            return true;
    }
    return false;
}

// The values are unsigned, so an upper bound alone covers the range of each.
bool port_key_ok(uint32_t subslot, uint32_t ep_port, uint32_t virtual_port)
{
    return subslot < BSDB_MAX_SUBSLOT && ep_port < BSDB_MAX_EP_PORT &&
           virtual_port < BSDB_MAX_VIRTUAL_PORT;
}

// Checks of the speed and port-shaper accessors: the direction first, then the key.
bool speed_args_ok(const char *fn, uint32_t subslot, uint32_t ep_port, uint32_t virtual_port,
                   uint32_t dir)
{
    // Directions are 0 and 1; the speed accessors rely on it when they reach the opposite
    // direction with dir ^ 1.
    if (dir > 1) {
        store_error(TR_SPEED_BAD_DIR, dir, 0, "%s - %s: Invalid dir %d", fn, fn, dir);
        return false;
    }
    if (!port_key_ok(subslot, ep_port, virtual_port)) {
        store_error(TR_SPEED_BAD_KEY, subslot, ep_port,
                    "%s - %s: Out of bound subslot %d or ep_port %d orsat_vport = %d\n", fn, fn,
                    subslot, ep_port, virtual_port);
        return false;
    }
    return true;
}

// Checks of the default-queue accessors: the key first, then the direction.
bool queue_args_ok(const char *fn, uint32_t subslot, uint32_t ep_port, uint32_t virtual_port,
                   uint32_t dir)
{
    if (!port_key_ok(subslot, ep_port, virtual_port)) {
        store_error(TR_QUEUES_BAD_KEY, subslot, ep_port,
                    "%s - %s: Out of bound subslot %d or ep_port %d virtual port %d.\n", fn, fn,
                    subslot, ep_port, virtual_port);
        return false;
    }
    if (dir > 1) {
        store_error(TR_QUEUES_BAD_DIR, dir, 0, "%s - %s: Invalid direction %d.\n", fn, fn, dir);
        return false;
    }
    return true;
}

bsdb *find_port(uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port, uint32_t virtual_port,
                uint32_t dir)
{
    bsdb *db = nullptr;
    // The search reports through db, which stays null when nothing is found; callers test the
    // pointer, not a code.
    qos_util_search_port_bsdb(dir, subslot, ifsubsys, ep_port, virtual_port, &db);
    return db;
}

// Returns 0 with the port record of the key, creating a kind-0 record when missing; `fn` names
// the accessor in the prints.
uint32_t find_or_create_port(const char *fn, uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port,
                             uint32_t virtual_port, uint32_t dir, bsdb **out)
{
    *out = find_port(subslot, ifsubsys, ep_port, virtual_port, dir);
    if (*out != nullptr)
        return 0;
    // Zero-filled, so a new record starts with an unknown speed, no shaper and the valid flag off.
    bsdb *db = static_cast<bsdb *>(std::calloc(1, sizeof(bsdb)));
    if (db == nullptr) {
        store_error(TR_CREATE_CALLOC, subslot, ep_port, "%s - %s: calloc failed for bsdb", fn, fn);
        return QOS_EA_ERR_NOMEM;
    }
    // The internals are set up before the insertion, so a record that can be found by its key is
    // already complete.
    uint32_t rc = bsdb_init_bsdb_internals(db);
    if (rc != 0) {
        store_error(TR_CREATE_INIT, rc, 0, "%s - bsdb_init_bsdb_internals failed", fn);
        std::free(db);
        return rc;
    }
    // Until this succeeds the record belongs to this function; on failure its inner hash is
    // deleted before the record, whose hash pointer would otherwise be lost.
    rc = qos_util_insert_port_bsdb(dir, subslot, ifsubsys, ep_port, virtual_port, db);
    if (rc != 0) {
        store_err_trace(TR_CREATE_INSERT, rc);
        hash_delete(db->hash, 0);
        std::free(db);
        return rc;
    }
    *out = db;
    return 0;
}

void no_record(const char *fn, uint32_t subslot, uint32_t ep_port, uint32_t virtual_port)
{
    store_error(TR_VALID_NO_RECORD, subslot, ep_port,
                "%s - NULL assignment to bsdb with subslot %d or ep_port %d virtual_port %d.\n", fn,
                subslot, ep_port, virtual_port);
}

// A sub-interface of a front port or of a satellite port: its parent interface is the port.
bool is_port_sub_interface(uint32_t ift)
{
    return ift == TSR_PM_MAPPED_IFT_SUB || ift == TSR_PM_MAPPED_IFT_SAT_SUB ||
           ift == TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL;
}

// Decides whether the interface's own bandwidth may be stored as the port's speed. Bundle kinds
// get the card's default instead, and the redundant-ICL satellite kinds do too unless ifh2 was
// given.
bool speed_is_learned(uint32_t ift, uint32_t ifh2)
{
    switch (ift) {
    case TSR_PM_MAPPED_IFT_BUNDLE:
    case TSR_PM_MAPPED_IFT_BUNDLE_SUB:
    case TSR_PM_MAPPED_IFT_IFLX:
    case TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER:
        return false;
    case TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL:
    case TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL:
        return ifh2 != 0;
    default:
        return true;
    }
}

} // namespace

uint32_t qos_util_get_port_kbps(uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port,
                                uint32_t virtual_port, uint32_t dir)
{
    if (!speed_args_ok(__func__, subslot, ep_port, virtual_port, dir))
        return 0;
    // A record may exist with speed 0, for example when it was created for its queues, so finding
    // it is not enough to answer from it.
    bsdb *db = find_port(subslot, ifsubsys, ep_port, virtual_port, dir);
    if (db != nullptr && db->port_kbps != 0)
        return db->port_kbps;
    // With 0 stored for direction 0 and 10000000 for direction 1, a query for direction 0 answers
    // 10000000. The result is 0 when neither direction knows the speed.
    db = find_port(subslot, ifsubsys, ep_port, virtual_port, dir ^ 1);
    return db != nullptr ? db->port_kbps : 0;
}

void qos_util_set_port_kbps(uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port,
                            uint32_t virtual_port, uint32_t kbps, uint32_t dir)
{
    if (!speed_args_ok(__func__, subslot, ep_port, virtual_port, dir))
        return;
    bsdb *db = nullptr;
    if (find_or_create_port(__func__, subslot, ifsubsys, ep_port, virtual_port, dir, &db) != 0)
        return;
    db->port_kbps = kbps;
    // The opposite record is updated if it exists but is not created; if it appears later with
    // speed 0, qos_util_get_port_kbps falls back to this one.
    bsdb *other = find_port(subslot, ifsubsys, ep_port, virtual_port, dir ^ 1);
    if (other != nullptr)
        other->port_kbps = kbps;
}

// Unlike the speed, a shaper is not looked up in the other direction; 0 stands for no shaper, no
// record or bad arguments alike.
uint32_t qos_util_get_port_shaper(uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port,
                                  uint32_t virtual_port, uint32_t dir)
{
    if (!speed_args_ok(__func__, subslot, ep_port, virtual_port, dir))
        return 0;
    bsdb *db = find_port(subslot, ifsubsys, ep_port, virtual_port, dir);
    return db != nullptr ? db->port_shaper : 0;
}

// Returns the shaper rate if it fits the port, else 0. Against a speed of 10000000, a shaper of
// 8000000 is kept and one of 12000000 gives 0; with an unknown speed of 0 any shaper is kept.
uint32_t qos_util_port_shaper_within_speed(uint32_t shaper_kbps, uint32_t speed_kbps)
{
    return speed_kbps != 0 && shaper_kbps > speed_kbps ? 0 : shaper_kbps;
}

// Picks the rate a sub-interface is measured against: the parent's port shaper when it applies,
// otherwise the caller's kbps. With a port of 10000000, a parent shaper of 5000000 is returned,
// but one of 20000000 is passed over for kbps.
uint32_t qos_ea_subif_reference_kbps(const if_qos *parent, uint32_t ifh, uint32_t dir,
                                     uint32_t mapped_ift, uint32_t kbps)
{
    if (!parent || !parent->port_shaper || mapped_ift == TSR_PM_MAPPED_IFT_BUNDLE_SUB)
        return kbps;
    uint32_t speed = 0;
    // When the speed cannot be had, the shaper rate is used without comparison. The lookup can
    // also create the port's record and store its speed.
    if (qos_ea_get_port_bw(ifh, &speed, dir, 0) != 0 ||
        qos_util_port_shaper_within_speed(parent->port_shaper_rate, speed) != 0)
        return parent->port_shaper_rate;
    return kbps;
}

void qos_util_set_port_shaper(uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port,
                              uint32_t virtual_port, uint32_t rate_kbps, uint32_t dir)
{
    if (!speed_args_ok(__func__, subslot, ep_port, virtual_port, dir))
        return;
    bsdb *db = nullptr;
    // Written for this direction alone, in contrast to the speed setter.
    if (find_or_create_port(__func__, subslot, ifsubsys, ep_port, virtual_port, dir, &db) == 0)
        db->port_shaper = rate_kbps;
}

uint32_t qos_util_is_port_valid(uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port,
                                uint32_t virtual_port, uint32_t dir)
{
    if (!queue_args_ok(__func__, subslot, ep_port, virtual_port, dir))
        return 0;
    bsdb *db = find_port(subslot, ifsubsys, ep_port, virtual_port, dir);
    if (db == nullptr) {
        no_record(__func__, subslot, ep_port, virtual_port);
        return 0;
    }
    // The stored word is returned as qos_util_set_port_valid wrote it, so test it for non-zero
    // rather than for 1.
    return db->valid;
}

// Null covers bad arguments, a missing record and a record not marked valid; the last case is not
// logged. Use qos_util_get_default_qids to reach the queues before the port is valid.
bsdb_default_queue *qos_util_get_valid_port_default_qids(uint32_t subslot, uint32_t ifsubsys,
                                                         uint32_t ep_port, uint32_t virtual_port,
                                                         uint32_t dir)
{
    if (!queue_args_ok(__func__, subslot, ep_port, virtual_port, dir))
        return nullptr;
    bsdb *db = find_port(subslot, ifsubsys, ep_port, virtual_port, dir);
    if (db == nullptr) {
        no_record(__func__, subslot, ep_port, virtual_port);
        return nullptr;
    }
    return db->valid ? db->default_queues : nullptr;
}

// Returns 1 when the flag was written and 0 when it was not, whatever the value. It does not
// create a record, so one must exist first, for instance through qos_util_get_default_qids.
uint32_t qos_util_set_port_valid(uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port,
                                 uint32_t virtual_port, uint32_t dir, uint32_t value)
{
    if (!queue_args_ok(__func__, subslot, ep_port, virtual_port, dir))
        return 0;
    bsdb *db = find_port(subslot, ifsubsys, ep_port, virtual_port, dir);
    if (db == nullptr) {
        no_record(__func__, subslot, ep_port, virtual_port);
        return 0;
    }
    db->valid = value;
    return 1;
}

// Creates the record when it is missing and ignores the valid flag, so the queues can be filled in
// before the port is marked valid.
bsdb_default_queue *qos_util_get_default_qids(uint32_t subslot, uint32_t ifsubsys, uint32_t ep_port,
                                              uint32_t virtual_port, uint32_t dir)
{
    if (!queue_args_ok(__func__, subslot, ep_port, virtual_port, dir))
        return nullptr;
    bsdb *db = nullptr;
    if (find_or_create_port(__func__, subslot, ifsubsys, ep_port, virtual_port, dir, &db) != 0)
        return nullptr;
    return db->default_queues;
}

// Rates are in kbps, so 10000000 is 10 Gb/s; a card type in none of the lists counts as 1 Gb/s.
uint32_t qos_ea_default_port_kbps_by_card(void)
{
    uint32_t card = qos_ea_engine_card_type();
    if (card_in(cards_10g, card))
        return 10000000;
    if (card_in(cards_20g, card))
        return 20000000;
    if (card_in(cards_100g, card))
        return 100000000;
    return 1000000;
}

// *kbps is written on success only. When ifh2 is non-zero, it supplies the interface type and the
// bandwidth, while ifh still supplies the port the record is filed under.
uint32_t qos_ea_get_port_bw(uint32_t ifh, uint32_t *kbps, uint32_t dir, uint32_t ifh2)
{
    if (kbps == nullptr)
        return QOS_EA_ERR_INVALID;
    ifh_info_t info;
    uint32_t info_ifh = ifh2 != 0 ? ifh2 : ifh;
    if (ifh_info(info_ifh, &info) != 0) {
        store_error(TR_BW_IFH_INFO, info_ifh, 0, "%s - Failed to get interface infofor ifh 0x%x\n",
                    __func__, info_ifh);
        return QOS_EA_ERR_INVALID;
    }
    uint32_t ift = info.pm_type;
    // The comparison relies on the PWHE kinds having consecutive type values. They are answered
    // from the card type and leave no port record behind, as do the tunnel and BVI kinds next.
    if (ift >= TSR_PM_MAPPED_IFT_PWHE && ift <= TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER) {
        *kbps = qos_ea_default_port_kbps_by_card();
        return 0;
    }
    if (ift == TSR_PM_MAPPED_IFT_TUNNEL || ift == TSR_PM_MAPPED_IFT_BVI_MAIN) {
        *kbps = QOS_EA_TUNNEL_BVI_KBPS;
        return 0;
    }

    uint32_t port_ifh = ifh;
    uint32_t vport = 0;
    // Another range of consecutive type values: a satellite port is filed under the local port
    // that carries its ICL, and its virtual port tells apart the satellite ports sharing that
    // link.
    if (ift >= TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL && ift <= TSR_PM_MAPPED_IFT_SAT_SUB) {
        ifh_sat_port_info sat;
        if (ifh_2_port_info(info_ifh, &sat) != 0) {
            store_error(TR_BW_SAT_INFO, info_ifh, 0,
                        "%s - Failed to get Satellite Port info for ifh 0x%x\n", __func__,
                        info_ifh);
            return QOS_EA_ERR_INVALID;
        }
        // With ifh2 given, ifh already names the local port, so the ICL from the satellite
        // information is not needed.
        port_ifh = ifh2 != 0 ? ifh : sat.icl_ifh;
        vport = sat.sat_vport;
    }
    uint32_t subslot = 0, ifsubsys = 0, port = 0;
    uint32_t rc =
        ifh_2_local_ifsubinst_subslot_ifsubinst_port(port_ifh, &subslot, &ifsubsys, &port);
    if (rc != 0) {
        store_error(
            TR_BW_LOCAL_PORT, port_ifh, rc,
            "%s - %s: ifh_2_local_ifsubinst_subslot_ifsubinst_port failedfor ifh 0x%x with err %s",
            __func__, __func__, port_ifh, cerr_strerror(rc));
        return rc;
    }
    // A port beyond the key's range would be filed under a truncated (another port's) key.
    if (port >= BSDB_MAX_EP_PORT) {
        store_error(TR_BW_PORT_RANGE, port_ifh, port,
                    "%s - %s: Out of bound subslot %d or ep_port %d orsat_vport = %d\n", __func__,
                    __func__, subslot, port, vport);
        return QOS_EA_ERR_INVALID;
    }
    bool learned = speed_is_learned(ift, ifh2);
    // Without ifh2, a redundant-ICL satellite interface is filed under one fixed virtual port,
    // replacing the one read above, so it does not share a record with an ordinary satellite port.
    if ((ift == TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL || ift == TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL) &&
        ifh2 == 0)
        vport = BSDB_SAT_RED_ICL_VPORT;

    bsdb *db = nullptr;
    // Comes before the test for learned kinds, so bundle interfaces get a port record as well,
    // though no speed is stored in it for them.
    rc = find_or_create_port(__func__, subslot, ifsubsys, port, vport, dir, &db);
    if (rc != 0)
        return rc;
    // The default is returned but not stored: port_kbps stays as it was, so an interface whose
    // speed is learned can still fill it in later.
    if (!learned) {
        *kbps = qos_ea_default_port_kbps_by_card();
        return 0;
    }
    // A speed already stored is used without asking again; changes after that arrive through
    // qos_util_set_port_kbps.
    if (db->port_kbps == 0) {
        uint32_t asked = ifh2 != 0 ? ifh2 : ifh;
        // A port's speed is its own interface's bandwidth. A VLAN or satellite sub-interface's
        // attribute is the sub-interface's (a change of the port's speed does not move it):
        // asked by it, the port record would learn it as the speed of every record on the port,
        // of those attached before it too, and keep it after the port's own speed changed while
        // the agent was down. Its parent is its port (a satellite's: the satellite port, whose
        // reports the notification files under this record); a parent without a bandwidth leaves
        // the sub-interface's own.
        uint32_t status = 0;
        // Preset to "no value" so that an interface that skips the parent query falls into the
        // second one.
        rc = IM_ATTR_NO_VALUE;
        if (is_port_sub_interface(ift) && info.parent_ifh != 0) {
            rc = qos_get_im_attr_bw_info(1, &info.parent_ifh, &db->port_kbps, &status);
            if (rc != IM_ATTR_NO_VALUE)
                asked = info.parent_ifh;
        }
        // Only a parent without a value leads here. Any other error from the parent query is
        // reported below with the parent's handle and does not fall back to the sub-interface.
        if (rc == IM_ATTR_NO_VALUE)
            rc = qos_get_im_attr_bw_info(1, &asked, &db->port_kbps, &status);
        if (rc != 0) {
            store_error(TR_BW_IM_ATTR, asked, rc,
                        "%s - %s: qos_get_im_attr_bw_info() for ifh 0x%x failed\n", __func__,
                        __func__, asked);
            return rc;
        }
    }
    *kbps = db->port_kbps;
    return 0;
}

// Rebuilds the port key from the packed port word of the interface record; like the accessor it
// calls, it gives 0 while no speed is stored and does not query the interface.
uint32_t qos_ea_record_port_kbps(const if_qos *q)
{
    return qos_util_get_port_kbps(tsr_np_lib_get_subslot(q->port),
                                  tsr_np_lib_get_ifsubinst(q->port),
                                  tsr_np_lib_get_ifsubinst_port(q->port), q->sat_vport, q->dir);
}

// Uses the same key as the speed, but for the record's own direction only.
uint32_t qos_ea_record_port_shaper(const if_qos *q)
{
    return qos_util_get_port_shaper(tsr_np_lib_get_subslot(q->port),
                                    tsr_np_lib_get_ifsubinst(q->port),
                                    tsr_np_lib_get_ifsubinst_port(q->port), q->sat_vport, q->dir);
}
