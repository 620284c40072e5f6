#include "agent/statistics/qos_ea_edm_intf.h"

#include <endian.h>

#include <cstring>
#include <new>
#include <vector>

#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/spi.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/result_text.h"
#include "platform/hal/hal_tm.h"
#include "platform/im/imc.h"
#include "platform/node/node.h"
#include "platform/np/np.h"
#include "platform/prm/prm_hash.h"

uint32_t intf_count = 0;
uint32_t spi_over_bundle = 0;
void *imc_conn = nullptr;

namespace
{

constexpr uint32_t EDM_VALUE_RAW = 5;
// The view's network processor when the request names none.
constexpr uint32_t NO_NP = UINT32_MAX;

int add_item(edm_reply *reply, const char *name, const void *bytes, uint32_t len)
{
    int rc = sysdb_edm_datalist_add(reply, name, EDM_VALUE_RAW, 0, bytes, len);
    if (rc)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - sysdb_edm_datalist_add %s failed, rc %d", name, rc);
    return rc;
}

// A one-word item in the agent's own byte order.
int add_word(edm_reply *reply, const char *name, uint32_t value)
{
    return add_item(reply, name, &value, sizeof value);
}

bool instance_missing(uint32_t rc)
{
    return rc == 0x4fe16000 || rc == 0x4fe16200 || rc == 0x4fdf0e00 || rc == 0x4fe16400;
}

// The record to show: the one the caller found, else the store's record of the keys; a search
// by member keys that finds nothing is repeated with the plain interface's keys.
qos_rc find_record(const qos_ea_edm_params *p, if_qos **out)
{
    *out = nullptr;
    if (p->if_qos) {
        qos_ea_debug(QOS_EA_DBG_EDM, "%s - using specified if_qos 0x%p ifh 0x%x ul_ifh 0x%x dir %d",
                     (void *)p->if_qos, p->ifh, p->ul_ifh, p->dir);
        *out = p->if_qos;
        return QOS_EA_OK;
    }
    uint32_t ifh = p->pwhe_if ? p->pwhe_if : p->ifh;
    uint32_t ul = p->is_all_np_virtual_interface ? 0 : p->ul_ifh;
    uint32_t base = p->is_all_np_virtual_interface ? 0 : p->base_ifh;
    qos_rc rc = qos_util_search_if_qos(ifh, ul, base, p->dir, out, nullptr);
    if (rc == QOS_EA_OK && !*out && ul)
        rc = qos_util_search_if_qos(ifh, 0, 0, p->dir, out, nullptr);
    if (rc)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search_if_qos fails, rc %d\n", rc);
    return rc;
}

// The resource manager's text of each class's hash entry into its scratch record; an entry the
// manager cannot show leaves the text empty.
void add_hash_display(const if_qos *rec, const qos_class_list &classes, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        tmp *t = classes[i]->tmp;
        prm_srh_qos_intf_hw_disp disp{};
        disp.channel = rec->chip;
        disp.disp_kind = PRM_HASH_DISP_KIND_QOS_INTF;
        disp.buf_size = sizeof disp;
        memcpy(disp.key, t->hash_key, sizeof t->hash_key);
        uint32_t rc = rvp_prm_srh_qos_intf_get_hw_disp(prm_srh_hdl, &disp);
        if (rc) {
            qos_ea_debug(QOS_EA_DBG_EDM, "%s - qos-intf hash hw o/p get failed, rc %d", rc);
            memset(t->hash_entry_dump, 0, sizeof t->hash_entry_dump);
            continue;
        }
        static_assert(sizeof disp.text == sizeof t->hash_entry_dump);
        memcpy(t->hash_entry_dump, disp.text, sizeof t->hash_entry_dump);
    }
}

// Adds one "cfg_runtime" item per node read: the traffic manager's configuration of each class's
// node (or of a PWHE aggregate-shaper member's two shaper nodes) as the line card holds it, its
// numeric words in network byte order.
qos_rc add_runtime_config(edm_reply *reply, const if_qos *rec, const qos_class_list &classes,
                          uint32_t n)
{
    qos_ea_edm_config_reply resp;
    if (qos_rc rc = qos_ea_edm_read_detail_config(rec, classes, n, &resp))
        return rc;
    for (uint32_t i = 0; i < resp.count; i++) {
        uint8_t *entry = resp.bytes.get() + tm_get_config_entry_offset(i);
        for (uint32_t w = 0; w < TM_NODE_RUNTIME_CONFIG_WORDS; w++) {
            uint32_t v;
            memcpy(&v, entry + 4 * w, 4);
            v = htobe32(v);
            memcpy(entry + 4 * w, &v, 4);
        }
        if (int add = add_item(reply, "cfg_runtime", entry, sizeof(tm_node_runtime_config)))
            return (qos_rc)add;
    }
    return QOS_EA_OK;
}

// Adds "class_info" for every class, then "tmp" for every class, after the display run has
// filled the scratch records. A class without a `tmp` record gets one for the call; those are
// released again, so the store keeps its shape. `resolve_ifh` is the interface the policy is
// resolved for (the instance's sub-interface for a shared instance).
qos_rc add_classes(uint32_t which, edm_reply *reply, if_qos *rec, uint32_t resolve_ifh)
{
    if (rec->num_classes == 0 || queue_empty(&rec->class_list)) {
        qos_ea_debug(QOS_EA_DBG_EDM, "%s - ERROR Num-Classes: %u skipping classes",
                     rec->num_classes);
        return QOS_EA_OK;
    }
    qos_class_list classes; // this show's own: a show reads no list another road left behind
    qos_rc rc = qos_util_extract_class_info(rec, &classes);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - extract class pointers failed, rc %d\n", rc);
        return rc;
    }
    uint32_t n = rec->num_classes;
    bool summary = which == QOS_EA_EDM_SUM_QUEUE || which == QOS_EA_EDM_SUM_POLICE;
    qos_ea_edm_tmp_scope scratch;
    rc = scratch.give(classes, n);
    // A record without a policy map has nothing to re-resolve: its classes show as stored.
    if (rc == QOS_EA_OK && rec->policy_handle) {
        rc = qos_ea_edm_display_run(rec, classes, true, resolve_ifh);
        if (rc == QOS_EA_OK) {
            add_hash_display(rec, classes, n);
        } else if (summary) {
            // The policy no longer resolves against what the interface runs on (a port slowed
            // under its shaper), but the line card keeps what it was programmed with and counts
            // on: the summaries show the classes as stored and their counters, which the run
            // does not feed; the record's inconsistency bits and code say why.
            qos_ea_debug(QOS_EA_DBG_EDM,
                         "%s - ifh 0x%x: display run failed (%s), classes shown as stored",
                         rec->ifh, qos_rc_text(rc));
            rc = QOS_EA_OK;
        }
    }
    for (uint32_t i = 0; i < n && rc == QOS_EA_OK; i++) {
        uint8_t net[CLASS_INFO_SIZE];
        qos_ea_class_info_to_net(classes[i], net);
        rc = add_item(reply, "class_info", net, sizeof net);
    }
    for (uint32_t i = 0; i < n && rc == QOS_EA_OK; i++) {
        if (!classes[i]->tmp) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL tmp");
            return QOS_EA_ERR_INVALID;
        }
        rc = add_item(reply, "tmp", classes[i]->tmp, TMP_SIZE);
    }
    if (rc == QOS_EA_OK && summary)
        rc = qos_ea_edm_add_class_counters(which, reply, rec, classes);
    // The interface and shared-instance details carry the nodes' configuration; a record without
    // a policy map has no nodes to read.
    if (rc == QOS_EA_OK && which <= QOS_EA_EDM_SHOW_EA_SPI && rec->policy_handle)
        rc = add_runtime_config(reply, rec, classes, n);
    return rc;
}

// One view of one record.
struct view {
    if_qos *rec;
    uint32_t name_ifh;    // the interface whose name the view carries; 0: none
    uint32_t np;          // the network processor of an NP request, else NO_NP
    uint32_t resolve_ifh; // 0: the record's own interface
};

// Adds "intf_name", "if_qos" and, but for the policy and shared-instance summaries, the class
// items of one view. 0 or the failing step's code.
qos_rc show_view(uint32_t which, edm_reply *reply, const qos_ea_edm_params *p, view v)
{
    // Cleared first: a view that fetches no name sends a zero name.
    char name[QOS_EA_EDM_INTF_NAME_BYTES] = {};
    if (v.name_ifh)
        if (qos_rc rc = qos_ea_edm_interface_name(v.name_ifh, name))
            return rc;
    if_qos *shown = v.rec;
    if (v.np != NO_NP) {
        qos_rc rc = qos_util_search_if_qos(v.rec->ifh, v.np + 1, 0, p->dir, &shown, nullptr);
        if (rc || !shown) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - if_qos for np failed (%s) ul_id(chip) %d params->np_idx %d",
                         qos_rc_text(rc), v.np + 1, p->np_idx);
            return rc ? rc : QOS_EA_ERR_OPER_NO_RECORD;
        }
    }
    if (int add = add_item(reply, "intf_name", name, sizeof name))
        return (qos_rc)add;
    uint8_t net[IF_QOS_SIZE];
    qos_ea_if_qos_to_net(shown, net);
    if (int add = add_item(reply, "if_qos", net, sizeof net))
        return (qos_rc)add;
    if (which == QOS_EA_EDM_SUM_POLICY || which == QOS_EA_EDM_SUM_SPI)
        return QOS_EA_OK;
    qos_rc rc = add_classes(which, reply, shown, v.resolve_ifh);
    if (rc)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - class items of ifh 0x%x failed (%s)", shown->ifh,
                     qos_rc_text(rc));
    return rc;
}

bool is_named_summary(uint32_t which)
{
    return which >= QOS_EA_EDM_SUM_QUEUE && which <= QOS_EA_EDM_SUM_SPI;
}

// The views of a shared instance over bundle or PWHE members: one per member (per satellite
// base of a satellite host member), each the member's own instance record, named by its member.
qos_rc show_instance_members(uint32_t which, edm_reply *reply, const qos_ea_edm_params *p,
                             if_qos *inst, uint32_t subif)
{
    if (int add = add_word(reply, "bp_ifh", inst->pwhe_ifh ? inst->pwhe_ifh : inst->ifh))
        return (qos_rc)add;
    intf_count = 0;
    auto one = [&](uint32_t ul_id, uint32_t base_ul_id, bool skip_missing) -> qos_rc {
        if_qos *m = nullptr;
        qos_ea_debug(QOS_EA_DBG_EDM, "%s - get instance if_qos, loop count: %d", ul_id);
        uint32_t rc =
            instance_manager_get_instance_if_qos(inst->instance_id, ul_id, base_ul_id, p->dir, &m);
        if (rc || !m) {
            qos_ea_debug(QOS_EA_DBG_EDM, "%s - instance_manager_get_instance_if_qos failed %d", rc);
            return skip_missing ? QOS_EA_OK : QOS_RC_NOT_FOUND;
        }
        qos_rc shown = show_view(which, reply, p, {m, m->ul_ifh, NO_NP, subif});
        if (shown == QOS_EA_OK)
            intf_count++;
        return shown;
    };
    if (inst->bndl) {
        bsdb *db = nullptr;
        if (bsdb_search(BSDB_KIND_BUNDLE_SUB, inst->ifh, p->dir, &db, 0) || !db) {
            qos_ea_debug(QOS_EA_DBG_ERROR, db ? "%s - bsdb_search failed" : "%s - NULL bsdb");
            return QOS_EA_ERR_INVALID;
        }
        for (uint32_t slot = 0; slot < BSDB_NUM_MBR_SLOTS; slot++) {
            if (!db->mbr_ifh[slot])
                continue;
            sat_base_info *sb = nullptr;
            qos_rc rc = QOS_EA_OK;
            if (qos_util_search_sat_base_info(db->mbr_ifh[slot], p->dir, &sb) == 0 && sb) {
                for (uint32_t b = 0; b < SAT_BASE_MAX && rc == QOS_EA_OK; b++)
                    if (sb->base_ifh[b])
                        rc = one(slot, b, false);
            } else {
                rc = one(slot, QOS_BASE_UL_ID_NONE, false);
            }
            // A member without its instance record ends the walk with what was shown.
            if (rc == QOS_RC_NOT_FOUND)
                return QOS_EA_OK;
            if (rc)
                return rc;
        }
        return QOS_EA_OK;
    }
    pwhe_db_t *e = nullptr;
    qos_rc rc = qos_ea_pwhe_db_search(inst->pwhe_ifh, p->dir, &e);
    if (rc || !e) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_pwhe_db_search pwhe_ifh: 0x%x dir: %dpwhe_db: %p failed: %x (%s)",
                     inst->pwhe_ifh, p->dir, (void *)e, rc, qos_rc_text(rc));
        return rc ? rc : QOS_EA_ERR_INVALID;
    }
    for (uint32_t k = 0; k < PWHE_MAX_PINDOWN; k++) {
        const pin_down_mbr *m = e->pin_down_mbrs[k];
        if (!m || !m->pindown_mbr_ifh)
            continue;
        if (qos_rc one_rc = one(k, QOS_BASE_UL_ID_NONE, true))
            return one_rc;
    }
    return QOS_EA_OK;
}

// The shared-instance views: the instance record of the name, or of each of its members.
qos_rc show_instance(uint32_t which, edm_reply *reply, qos_ea_edm_params *p, uint32_t spi_intf_type)
{
    if_qos *inst = nullptr;
    uint32_t rc =
        instance_manager_get_instance_if_qos_by_name(p->spi_name, spi_intf_type, p->dir, &inst);
    if (instance_missing(rc)) {
        qos_ea_debug(QOS_EA_DBG_EDM,
                     "%s - Attempt to show spi policy not in database spi_name %s, dir %d\n",
                     p->spi_name, p->dir);
        intf_count--;
        return QOS_EA_OK;
    }
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - instance_manager_get_instance_if_qos_by_name() failed %s %d",
                     p->spi_name, rc);
        return (qos_rc)rc;
    }
    if (!inst) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL instance if_qos");
        return QOS_EA_ERR_INVALID;
    }
    uint32_t subif = qos_ea_spi_get_subif_ifh(p->dir, inst->instance_id);
    if (!subif) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Subinterface ifh is NULLIFHNDL for instance_id %d ifh 0x%x dir %d",
                     inst->instance_id, inst->ifh, p->dir);
        return QOS_EA_ERR_INVALID;
    }
    spi_over_bundle = inst->bndl || inst->pwhe_ifh ? 1 : 0;
    if (int add = add_word(reply, "spi_over_bundle", spi_over_bundle))
        return (qos_rc)add;
    if (spi_over_bundle)
        return show_instance_members(which, reply, p, inst, subif);
    return show_view(which, reply, p, {inst, inst->ifh ? inst->ifh : subif, NO_NP, subif});
}

qos_rc show_record(uint32_t which, edm_reply *reply, qos_ea_edm_params *p, if_qos *rec);

// The records of an interface that carries a policy pair (a classification and a queuing policy
// in one direction), keyed by their sequence: the queuing record's views first, then the
// classification record's. The queue and police summaries count the pair's second record as one
// more interface shown. `*found` is false when the interface has no pair.
qos_rc show_policy_pair(uint32_t which, edm_reply *reply, qos_ea_edm_params *p, bool *found)
{
    const uint32_t keys[2][2] = {{1, 2}, {1, 1}};
    *found = false;
    uint32_t ifh = p->pwhe_if ? p->pwhe_if : p->ifh;
    uint32_t ul = p->is_all_np_virtual_interface ? 0 : p->ul_ifh;
    uint32_t base = p->is_all_np_virtual_interface ? 0 : p->base_ifh;
    uint32_t shown = 0;
    for (const uint32_t *key : keys) {
        if_qos *r = nullptr;
        if (qos_util_search_if_qos(ifh, ul, base, p->dir, &r, key) || !r)
            continue;
        *found = true;
        if (qos_rc rc = show_record(which, reply, p, r))
            return rc;
        if (++shown == 2 && (which == QOS_EA_EDM_SUM_QUEUE || which == QOS_EA_EDM_SUM_POLICE))
            intf_count++;
    }
    return QOS_EA_OK;
}

// The views of a plain (non-instance) request.
qos_rc show_record(uint32_t which, edm_reply *reply, qos_ea_edm_params *p)
{
    if_qos *rec = nullptr;
    qos_rc rc = find_record(p, &rec);
    if (rc)
        return rc;
    if (!rec && !p->if_qos) {
        bool pair = false;
        rc = show_policy_pair(which, reply, p, &pair);
        if (rc || pair)
            return rc;
    }
    return show_record(which, reply, p, rec);
}

// The views of record `rec` of a plain request (null: the keys name no record).
qos_rc show_record(uint32_t which, edm_reply *reply, qos_ea_edm_params *p, if_qos *rec)
{
    if (!rec) {
        qos_ea_debug(QOS_EA_DBG_EDM,
                     "%s - Attempt to show (non-spi) policy not in database ifh 0x%x ul_ifh 0x%x, "
                     "dir %d\n",
                     p->ifh, p->ul_ifh, p->dir);
        intf_count--;
        return QOS_EA_OK;
    }
    if (which == QOS_EA_EDM_SHOW_INTF && !p->if_qos &&
        (rec->instance_type & IF_QOS_INSTANCE_USER)) {
        // A user of a shared instance is shown through the instance it uses.
        qos_ea_debug(QOS_EA_DBG_EDM, "%s - overriding if_qos with instance if_qos");
        if_qos *inst = nullptr;
        uint32_t irc = instance_manager_get_instance_if_qos(rec->instance_id, rec->ul_id,
                                                            rec->base_ul_id, rec->dir, &inst);
        if (irc || !inst) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance_manager_get_instance_if_qos() fails, %d",
                         irc);
            return irc ? (qos_rc)irc : QOS_EA_ERR_INVALID;
        }
        rec = inst;
    }
    if (which == QOS_EA_EDM_SUM_POLICY &&
        strncmp(rec->policy_name, p->policy_name ? p->policy_name : "", QOS_POLICY_NAME_SIZE) !=
            0) {
        intf_count--;
        return QOS_EA_OK;
    }
    uint32_t nps = tsr_np_how_many();
    bool np_request = p->is_all_np_virtual_interface != 0;
    if (rec->is_all_np_virtual_interface && np_request && p->np_idx == nps) {
        // Every network processor's record of an NP-virtual interface, one view each.
        if (int add = add_word(reply, "all_np_virtual_ifh", rec->ifh))
            return (qos_rc)add;
        for (uint32_t np = 0; np < nps; np++) {
            if_qos *per_np = nullptr;
            // A processor without a record (down when the policy came) has no view.
            if (qos_util_search_if_qos(rec->ifh, np + 1, 0, p->dir, &per_np, nullptr) || !per_np)
                continue;
            if (qos_rc one = show_view(which, reply, p, {rec, rec->ifh, np, 0}))
                return one;
        }
        return (qos_rc)add_word(reply, "np_count", nps);
    }
    uint32_t name_ifh = 0;
    if (is_named_summary(which))
        name_ifh = rec->ul_ifh && !np_request ? rec->ul_ifh : rec->ifh;
    return show_view(which, reply, p, {rec, name_ifh, np_request ? p->np_idx : NO_NP, 0});
}

} // namespace

const uint8_t *qos_ea_edm_config_reply::entry(uint32_t i) const
{
    return bytes.get() + tm_get_config_entry_offset(i);
}

namespace
{

// One configuration read of `n` nodes: their handles and police profiles (0xFFFF: none).
qos_rc read_node_configs(const if_qos *rec, uint32_t n, const node_handle *handles,
                         const uint16_t *profiles, qos_ea_edm_config_reply *resp)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - getting cfg runtime info");
    std::vector<uint8_t> req(tm_get_config_request_bytes(n));
    // 49,700 bytes a class: left uncleared, as the traffic manager writes every byte.
    resp->bytes.reset(new (std::nothrow) uint8_t[tm_get_config_response_bytes(n)]);
    resp->count = 0;
    if (!resp->bytes) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - calloc failed bulk_get_cfg_req: %p bulk_get_cfg_resp: %p num_class: %u",
                     (void *)req.data(), nullptr, n);
        return QOS_EA_ERR_NOMEM;
    }
    uint32_t any_profile = 0;
    for (uint32_t i = 0; i < n; i++) {
        memcpy(req.data() + tm_get_config_handle_offset(i), &handles[i], sizeof(node_handle));
        any_profile |= profiles[i] != 0xFFFF;
        memcpy(req.data() + tm_get_config_profile_offset(n, i), &profiles[i], sizeof(uint16_t));
    }
    memcpy(req.data(), &n, 4);
    memcpy(req.data() + 4, &any_profile, 4);
    uint32_t rc = tsr_hal_wrapper_get_config(req.data(), resp->bytes.get());
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - tsr_hal_wrapper_get_configifh: %x policy: %s failed: %s", rec->ifh,
                     rec->policy_name, qos_rc_text((qos_rc)rc));
        return (qos_rc)rc;
    }
    uint32_t status;
    memcpy(&status, resp->bytes.get(), 4);
    if (status != 1) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bad bulk config status\n");
        return QOS_EA_ERR_INVALID;
    }
    resp->count = n;
    return QOS_EA_OK;
}

} // namespace

qos_rc qos_ea_edm_read_config(const if_qos *rec, const qos_class_list &classes, uint32_t n,
                              qos_ea_edm_config_reply *resp)
{
    std::vector<node_handle> handles(n);
    std::vector<uint16_t> profiles(n);
    for (uint32_t i = 0; i < n; i++) {
        const class_info *c = classes[i];
        if (!c)
            return QOS_EA_ERR_INVALID;
        memcpy(&handles[i], &c->node_handle, sizeof(node_handle));
        profiles[i] = (c->class_flags2 & 0x1) ? c->police_profile_id : 0xFFFF;
    }
    return read_node_configs(rec, n, handles.data(), profiles.data(), resp);
}

qos_rc qos_ea_edm_read_detail_config(const if_qos *rec, const qos_class_list &classes, uint32_t n,
                                     qos_ea_edm_config_reply *resp)
{
    if (!(rec->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR) || rec->ul_ifh == 0)
        return qos_ea_edm_read_config(rec, classes, n, resp);
    // A member of a PWHE aggregate shaper is programmed as the member's shaper: its first two
    // nodes (the shaper and its first queue) are what the line card holds for the record.
    pwhe_db_t *db = nullptr;
    qos_rc rc = qos_ea_pwhe_db_search(rec->ifh, rec->dir, &db);
    if (rc || !db) {
        if (!rc)
            rc = QOS_EA_ERR_INVALID;
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_pwhe_db_search ifh: 0x%xdir: %u failed: %x (%s)", rec->ifh,
                     rec->dir, rc, qos_rc_text(rc));
        return rc;
    }
    pin_down_mbr *mbr = nullptr;
    uint16_t slot = 0;
    rc = qos_ea_search_pwhe_pindown(rec->ul_ifh, db, &mbr, &slot);
    if (rc || !qos_ea_pwhe_pindown_has_agg_shaper(mbr)) {
        if (!rc)
            rc = QOS_EA_ERR_INVALID;
        qos_ea_debug(
            QOS_EA_DBG_ERROR,
            "%s - qos_ea_search_pwhe_pindownifh: 0x%x dir: %u pwhe_db: %p pindown_ifh:0x%x "
            "failed: %x (%s)",
            rec->ifh, rec->dir, (void *)db, rec->ul_ifh, rc, qos_rc_text(rc));
        return rc;
    }
    tm_agg_shaper_handle_block block;
    memcpy(&block, mbr->agg_shaper_info->hal_handle, sizeof block);
    const node_handle handles[QOS_EA_EDM_AGG_SHAPER_CONFIGS] = {block.shaper, block.queue[0]};
    const uint16_t profiles[QOS_EA_EDM_AGG_SHAPER_CONFIGS] = {0xFFFF, 0xFFFF};
    return read_node_configs(rec, QOS_EA_EDM_AGG_SHAPER_CONFIGS, handles, profiles, resp);
}

qos_rc qos_ea_edm_imc_scope::bind()
{
    // The QoS service of the interface manager, in the scope of this node's kind.
    static const uint32_t service = 10;
    int scope = platform_am_i_rp() ? IMC_SCOPE_RP : IMC_SCOPE_LC;
    int rc = imc_control_server_bind(&service, scope, &imc_conn);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_imc_bind failed (%s)", qos_rc_text((qos_rc)rc));
        imc_conn = nullptr;
    }
    return (qos_rc)rc;
}

qos_ea_edm_imc_scope::~qos_ea_edm_imc_scope()
{
    if (imc_conn)
        (void)imc_control_server_unbind(imc_conn);
    imc_conn = nullptr;
}

qos_rc qos_ea_edm_interface_name(uint32_t ifh, char *name)
{
    uint32_t result = 0;
    int rc = imc_interface_name(imc_conn, 1, &ifh, 0, name, &result);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Fetching interface name failed (%s)",
                     qos_rc_text((qos_rc)rc));
        return (qos_rc)rc;
    }
    // A handle the interface manager does not name keeps a zero name.
    name[QOS_EA_EDM_INTF_NAME_BYTES - 1] = 0;
    return QOS_EA_OK;
}

qos_rc qos_ea_edm_get_interface_info(uint32_t which, edm_reply *reply, qos_ea_edm_params *params,
                                     uint32_t spi_intf_type)
{
    if (!reply || !params) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr info or args\n");
        return QOS_EA_OK;
    }
    qos_rc rc;
    if (params->spi && !params->if_qos) {
        rc = show_instance(which, reply, params, spi_intf_type);
        if (spi_over_bundle && rc == QOS_EA_OK)
            rc = (qos_rc)add_word(reply, "intf_count", intf_count);
        spi_over_bundle = 0;
    } else {
        rc = show_record(which, reply, params);
    }
    return rc;
}
