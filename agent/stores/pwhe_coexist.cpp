// The PWHE coexistence configuration: one value per direction under the QoS mode root of the
// system database, for all nodes or for this node, followed through notifications while no
// PWHE interface carries a policy, and checkpointed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "agent/core/chkpt_save.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/pwhe_db.h"
#include "platform/log/syslog.h"
#include "platform/node/node.h"
#include "platform/sysdb/sysdb.h"

// Indexed by direction, 0 for ingress and 1 for egress, in the order of DIR_WORD and of the
// checkpoint record's two fields.
uint32_t pwhe_coexist_cfg[2];
// Handed by address to each save and set again by the replay, so that a save after a restart names
// the record that was replayed.
uint64_t pwhe_coexist_cfg_chkpt_recid;

namespace
{

constexpr const char *COEXIST_ROOT = "/cfg/gl/prm/qos-mode/";
constexpr const char *ALL_NODES = "node/all/";
constexpr const char *COEXIST_ITEM = "pwhe/sub";
constexpr const char *DIR_WORD[2] = {"ingress", "egress"};

constexpr uint32_t TR_INIT = 0x9002a0; // (rc, _)
constexpr uint32_t TR_READ = 0x9002a1; // (rc, _)
constexpr uint32_t TR_SKIP = 0x9002a3; // (ifh, rc)

// Bound once in the init; reads and registrations go through it, so neither may run before the
// bind has succeeded.
sysdb_connection_t *coexist_conn;
uint32_t my_node_id;
char my_node_name[32];
bool sysdb_lib_present;
sysdb_registration_t *all_nodes_reg;
sysdb_registration_t *my_node_reg;

bool sysdb_library_ready()
{
    // A positive result is kept and the file is not tested again. A negative one is not kept, so a
    // library that appears later is found by the next call.
    if (!sysdb_lib_present && access(sysdb_library_path(), R_OK) == 0)
        sysdb_lib_present = true;
    return sysdb_lib_present;
}

// Reads one item's first word into *value; the get's code.
qos_rc read_item(const char *path, uint32_t *value)
{
    uint32_t type = 1, len = 0;
    void *buf = nullptr;
    qos_rc rc = sysdb_item_get(coexist_conn, path, &type, &buf, &len, 0);
    // A value shorter than a word, or none at all, is not a value.
    if (rc == QOS_EA_OK && (buf == nullptr || len < sizeof(uint32_t)))
        rc = SYSDB_ERR_INVALID;
    // *value is written only on success, so after an error the caller still holds what it put
    // there.
    if (rc == QOS_EA_OK)
        std::memcpy(value, buf, sizeof(*value));
    // Also reached when the value was refused as too short; buf starts as null, so freeing it is
    // harmless when the get handed out nothing.
    free(buf);
    return rc;
}

} // namespace

qos_rc qos_ea_chkpt_save_pwhe_cfg()
{
    qos_ea_chkpt_pwhe_cfg_rec rec{pwhe_coexist_cfg[0], pwhe_coexist_cfg[1]};
    return qos_ea_chkpt_save_rec(QOS_EA_CHKPT_TBL_PWHE_CFG, &pwhe_coexist_cfg_chkpt_recid, &rec,
                                 sizeof(rec));
}

// Restores both directions from one record. The init skips its own read of the system database
// when a checkpoint exists, so the values set here are not overwritten by it.
qos_rc qos_ea_replay_pwhe_cfg(const qos_ea_chkpt_pwhe_cfg_rec *rec, uint64_t recid)
{
    if (!rec)
        return QOS_EA_ERR_INVALID;
    pwhe_coexist_cfg[0] = rec->ingress;
    pwhe_coexist_cfg[1] = rec->egress;
    pwhe_coexist_cfg_chkpt_recid = recid;
    return QOS_EA_OK;
}

namespace
{

// Logs under the caller's name and hands the code back; the read path returns it, while the
// notification handler drops it and keeps the new value in memory.
qos_rc save_cfg(const char *fn)
{
    qos_rc rc = qos_ea_chkpt_save_pwhe_cfg();
    if (rc != QOS_EA_OK)
        store_error(TR_READ, rc, 0, "%s - qos_ea_chkpt_save_pwhe_cfg() failed....rc = %d", fn, rc);
    return rc;
}

void coexist_notify(sysdb_connection_t *, const sysdb_notification_t *notif, void *)
{
    // A change while PWHE interfaces carry policies is neither applied nor checkpointed; the
    // items are read again once the database is empty at the end of the replay.
    if (!qos_ea_pwhe_db_is_empty() || notif == nullptr)
        return;
    // The direction is the last word of the item's path, below the registered subtree:
    // node/all/pwhe/sub/ingress gives index 0 and node/all/pwhe/sub/egress gives 1.
    uint32_t index = (notif->tuple && std::strstr(notif->tuple, "ingress")) ? 0 : 1;
    // The set bit is tested first, so a notification that carries both bits is applied as a set.
    if (notif->kind & SYSDB_NOTIF_SET) {
        if (notif->value == nullptr)
            return;
        pwhe_coexist_cfg[index] = *notif->value;
    } else if (notif->kind & SYSDB_NOTIF_DELETED) {
        pwhe_coexist_cfg[index] = 0;
    } else {
        return;
    }
    store_debug(store_cat::pwhe, "%s - set %s -> %d", "qos_ea_pwhe_coexist_cfg_notify",
                DIR_WORD[index], pwhe_coexist_cfg[index]);
    (void)save_cfg("qos_ea_pwhe_coexist_cfg_notify");
}

qos_rc register_subtree(const char *path, sysdb_registration_t **reg)
{
    if (!sysdb_library_ready())
        return SYSDB_ERR_INVALID;
    return _sysdb_register_notification(coexist_conn, path, 6, 1, coexist_notify, qos_ea_evm, 0, 0,
                                        0, reg);
}

} // namespace

void qos_ea_pwhe_coexist_cfg_notify(sysdb_connection_t *conn, const sysdb_notification_t *notif,
                                    void *ctx)
{
    coexist_notify(conn, notif, ctx);
}

// The item for all nodes wins, and this node's own item is read only when that one does not exist.
// For index 1 on node 5 the paths are node/all/pwhe/sub/egress, then node/5/pwhe/sub/egress. The
// node id must have been fetched by the init before.
qos_rc qos_ea_pwhe_coexist_cfg_read_sysdb_int(uint32_t index)
{
    if (index > 1)
        return QOS_EA_ERR_INVALID;
    char path[128];
    std::snprintf(path, sizeof(path), "%s%s/%s", ALL_NODES, COEXIST_ITEM, DIR_WORD[index]);
    store_debug(store_cat::pwhe, "%s - node_dir_tuple = %s", __func__, path);
    uint32_t value = 0;
    qos_rc rc = read_item(path, &value);
    // Only "not found" leads to the second path; another error is returned as it is, so that a
    // failed read is not mistaken for a missing item.
    if (rc == SYSDB_ERR_NOT_FOUND) {
        std::snprintf(path, sizeof(path), "node/%u/%s/%s", my_node_id, COEXIST_ITEM,
                      DIR_WORD[index]);
        rc = read_item(path, &value);
    }
    if (rc == QOS_EA_OK) {
        pwhe_coexist_cfg[index] = value;
        store_debug(store_cat::pwhe, "%s - %s = %d", __func__, path, value);
    }
    return rc;
}

// An item missing in both places is a normal result and means disabled. Another error ends the
// loop before the save, so a partly read configuration is not checkpointed.
qos_rc qos_ea_pwhe_coexist_cfg_read_sysdb()
{
    for (uint32_t index = 0; index < 2; index++) {
        qos_rc rc = qos_ea_pwhe_coexist_cfg_read_sysdb_int(index);
        if (rc == SYSDB_ERR_NOT_FOUND)
            pwhe_coexist_cfg[index] = PWHE_COEXIST_DISABLED;
        else if (rc != QOS_EA_OK)
            return rc;
    }
    return save_cfg(__func__);
}

// The order matters: the node id is part of the item paths, the bind supplies the connection for
// every read and registration, and the values are in place before the first notification is asked
// for.
qos_rc qos_ea_pwhe_coexist_cfg_init()
{
    int prc = platform_get_my_nodeid(&my_node_id);
    if (prc != 0) {
        store_error(TR_INIT, prc, 0, "%s - platform_get_my_nodeid(..) failed, rc = %d", __func__,
                    prc);
        return qos_rc(prc);
    }
    prc = platform_get_node_name(my_node_name, sizeof(my_node_name));
    if (prc != 0) {
        store_error(TR_INIT, prc, 0, "%s - platform_get_node_name(..) failed, rc = %d", __func__,
                    prc);
        return qos_rc(prc);
    }
    store_debug(store_cat::events, "%s - my_nodename = %s", __func__, my_node_name);
    qos_rc rc =
        sysdb_library_ready() ? _sysdb_bind(&coexist_conn, COEXIST_ROOT, 2) : SYSDB_ERR_NO_LIBRARY;
    if (rc != QOS_EA_OK) {
        store_error(TR_INIT, rc, 0, "%s - sydb_bind failed, rc = %d", __func__, rc);
        return rc;
    }
    // With a checkpoint present the values come from qos_ea_replay_pwhe_cfg instead.
    if (checkpoint_exists == 0) {
        store_debug(store_cat::events, "%s - no checkpoint buffer, reading pwhe cfg sysdb tuples",
                    __func__);
        rc = qos_ea_pwhe_coexist_cfg_read_sysdb();
        if (rc != QOS_EA_OK) {
            store_error(TR_INIT, rc, 0,
                        "%s - qos_ea_pwhe_coexist_cfg_read_sysdb()....failed, rc = %d", __func__,
                        rc);
            return rc;
        }
    }
    char path[128];
    std::snprintf(path, sizeof(path), "%s%s/", ALL_NODES, COEXIST_ITEM);
    // The items for all nodes and for this node lie in separate subtrees, so each needs a
    // registration of its own; both feed the same handler.
    rc = register_subtree(path, &all_nodes_reg);
    if (rc != QOS_EA_OK) {
        store_error(TR_INIT, rc, 0, "%s - sysdb_register_notification()...failed, rc = %d",
                    __func__, rc);
        return rc;
    }
    std::snprintf(path, sizeof(path), "node/%u/%s/", my_node_id, COEXIST_ITEM);
    store_debug(store_cat::events, "%s - my node notify path = %s", __func__, path);
    rc = register_subtree(path, &my_node_reg);
    if (rc != QOS_EA_OK) {
        store_error(TR_INIT, rc, 0, "%s - sysdb_register_notification()...failed, rc = %s",
                    __func__, cerr_strerror(rc));
        return rc;
    }
    return QOS_EA_OK;
}

void qos_ea_pwhe_adjust_resolver_flags(const if_qos *ifq, uint32_t *flags)
{
    // The direction indexes a two-element array below, so a value above 1 must be turned away
    // here.
    if (ifq == nullptr || flags == nullptr || ifq->dir > 1)
        return;
    // Both handles set means a record below a PWHE interface; the main interface has no parent and
    // keeps its flags. In the non-queuing mode 0x781c70 becomes 0x781c60.
    if (ifq->pwhe_ifh != 0 && ifq->parent_ifh != 0 &&
        pwhe_coexist_cfg[ifq->dir] == PWHE_COEXIST_NON_QUEUING)
        *flags &= ~0x10u;
}

// Answers 1 when the entry holds a record for this sub-interface. *skip is set to 0 before the
// search, so it is also 0 after a failed one.
qos_rc qos_ea_pwhe_skip_coexist_subint(pwhe_db_t *db, uint32_t sub_ifh, uint32_t *skip)
{
    if (db == nullptr || skip == nullptr)
        return QOS_EA_ERR_INVALID;
    *skip = 0;
    // Without a counted sub-interface or subscriber the table can hold no more than the main
    // interface, so the search is spared.
    if (db->num_q_subs == 0 && db->num_nq_subs == 0)
        return QOS_EA_OK;
    pwhe_subif_info *rec = nullptr;
    qos_rc rc = qos_ea_search_pwhe_ifqos_hash(sub_ifh, db, &rec);
    if (rc != QOS_EA_OK) {
        store_error(TR_SKIP, sub_ifh, rc,
                    "%s - qos_ea_search_pwhe_ifqos_hash ifh 0x%x DB %p returned rc: 0x%x (%s)",
                    __func__, sub_ifh, static_cast<void *>(db), rc, cerr_strerror(rc));
        return rc;
    }
    *skip = rec != nullptr ? 1 : 0;
    return QOS_EA_OK;
}
