#include "agent/core/chkpt_tables.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/core/chkpt_log.h"
#include "agent/core/chkpt_restore_progress.h"
#include "platform/chkpt/chkpt_check.h"
#include "platform/evm/evm.h"
#include "platform/runtime/runtime.h"

qos_ea_chkpt_tbl_t qos_ea_chkpt_tbl[QOS_EA_CHKPT_TBL_MAX + 1];
uint8_t *chkpt_hash;

void qos_ea_chkpt_set_hash_buffer(uint8_t *block)
{
    std::free(chkpt_hash);
    chkpt_hash = block;
}

namespace
{

struct tbl_spec {
    uint32_t tblname;
    uint32_t rec_size;
    uint32_t max_recs;
    qos_ea_chkpt_restore_fn restore;
    uint32_t flags;
};

// Every PWHE member with an aggregate shaper keeps a table-12 record of its own, so the table
// takes as many records as there can be interface records.
constexpr uint32_t PWHE_AGG_SHAPER_MAX_RECS = 32000;

const tbl_spec k_tables[] = {
    {QOS_EA_CHKPT_TBL_SPI, sizeof(qos_ea_chkpt_spi_rec), 65536, qos_ea_chkpt_pop_local_spi_tbl, 0},
    {QOS_EA_CHKPT_TBL_WRED, 292, 1, qos_ea_chkpt_pop_local_wred_tbl, 0},
    {QOS_EA_CHKPT_TBL_IF_QOS, sizeof(qos_ea_chkpt_if_qos_rec), 32000, qos_ea_chkpt_pop_local_if_tbl,
     0},
    {QOS_EA_CHKPT_TBL_CLASS, sizeof(qos_ea_chkpt_class_rec), 196000,
     qos_ea_chkpt_pop_local_if_class_tbl, 0},
    {QOS_EA_CHKPT_TBL_KM, 184, 2048, qos_ea_chkpt_pop_local_km_tbl, 0},
    {QOS_EA_CHKPT_TBL_HASH, QOS_EA_CHKPT_HASH_REC_BYTES, 5, nullptr, 1},
    {QOS_EA_CHKPT_TBL_CLASS_BKUP, sizeof(qos_ea_chkpt_class_bkup_rec), 196000,
     qos_ea_chkpt_pop_local_if_class_bkup_tbl, 0},
    {QOS_EA_CHKPT_TBL_SFRAG_RH, sizeof(qos_ea_chkpt_sfrag_rh_rec), 64000,
     qos_ea_chkpt_pop_local_port_bsdb_sfrag_rh_tbl, 0},
    {QOS_EA_CHKPT_TBL_PWHE_CFG, sizeof(qos_ea_chkpt_pwhe_cfg_rec), 1,
     qos_ea_chkpt_pop_local_pwhe_cfg, 0},
    {QOS_EA_CHKPT_TBL_PWHE_AGG_SHAPER, sizeof(qos_ea_chkpt_pwhe_agg_shaper_rec),
     PWHE_AGG_SHAPER_MAX_RECS, qos_ea_chkpt_pop_local_pwhe_agg_shaper, 0},
    {QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER_MODE, sizeof(uint32_t), 1,
     qos_ea_chkpt_pop_local_bundle_agg_policer_mode, 0},
    {QOS_EA_CHKPT_TBL_AGG_BUNDLE_MODE, sizeof(uint32_t), 1, qos_ea_chkpt_pop_local_agg_bundle_mode,
     0},
    {QOS_EA_CHKPT_TBL_GROUPID, 268, 1, qos_ea_chkpt_pop_local_groupid_tbl, 0},
    {QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER, sizeof(qos_ea_chkpt_bundle_agg_pol_rec), 512,
     qos_ea_chkpt_pop_local_bundle_agg_policer_tbl, 0},
};
static_assert(sizeof(k_tables) / sizeof(k_tables[0]) == QOS_EA_CHKPT_TBL_MAX);

qos_ea_chkpt_tbl_t *entry_of(uint32_t tblname)
{
    if (tblname < 1 || tblname > QOS_EA_CHKPT_TBL_MAX)
        return nullptr;
    return &qos_ea_chkpt_tbl[tblname];
}

qos_rc chkpt_init_failed(qos_rc rc)
{
    qos_ea_chkpt_err_trace("qos_ea_chkpt_init", "chkpt init failed", rc);
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - chkpt init failed rc %d %s\n", rc,
                 qos_ea_chkpt_rc_text(rc));
    return rc;
}

// Says on stderr and in the system log what start-up found wrong with a table file.
void report_checkpoint(const std::string &text)
{
    std::fprintf(stderr, "korvane: %s\n", text.c_str());
    tarn_errmsg(&tarn_msg_rec_qos_ea_init_failed, 3, "of the checkpoint tables", text.c_str());
}

// A table file that cannot be read, or that does not belong with the others, would stop the
// restore at it (every later table unregistered, every attachment refused) or restore records
// whose classes or owners are missing. Its set is put aside and the agent starts as a first start
// does: the reconciliation takes off what the line card holds and the interface manager's
// replay attaches every attachment again. A set that cannot be renamed (a read-only or failing
// runtime directory) is not registered either, whole or in part: the agent says so and checks
// again every second, as it waits for a directory it cannot write.
void set_aside_unusable_tables()
{
    std::vector<chkpt_tbldesc_t> descs;
    for (uint32_t n = 1; n <= QOS_EA_CHKPT_TBL_MAX; n++)
        descs.push_back(qos_ea_chkpt_tbl[n].tbldesc);
    for (unsigned tries = 0;; tries++) {
        chkpt_check_result check;
        qos_rc rc = chkpt_check_tables(descs.data(), uint32_t(descs.size()), &check);
        if (rc != QOS_EA_OK) {
            qos_ea_chkpt_err_trace("qos_ea_chkpt_init", "chkpt_check_tables", rc);
            return;
        }
        if (tries == 0)
            for (const chkpt_unusable_table &t : check.unusable)
                report_checkpoint("checkpoint table " + t.path + " " + t.why);
        if (check.unusable.empty())
            return;
        if (check.error.empty()) {
            report_checkpoint(
                "the " + std::to_string(check.set_aside.size()) +
                " checkpoint tables were set aside in " + check.dir + " (tbl-<n>.log" +
                check.suffix +
                ", kept for a look: remove them when done); the agent starts without them: it "
                "takes off what the line card holds and the interface manager's replay attaches "
                "every attachment again");
            return;
        }
        if (tries == 0)
            report_checkpoint("the checkpoint tables could not be set aside: " + check.error +
                              "; make " + check.dir +
                              " writable or move it away; the agent does not start on these "
                              "tables and tries again every second");
        plat::sleep_ms(1000);
    }
}

// How far the restore of the tables at start-up is: records handed to their owners, of those
// the tables held when it began. A restore of a large card takes seconds, and the control socket
// answers meanwhile ("ready" says how far it is).
struct restore_progress {
    bool running = false;
    uint64_t done = 0, total = 0, logged = 0;
} restore;

// The restore's records of `entry` (0 when it has none to restore).
uint64_t records_to_restore(const qos_ea_chkpt_tbl_t *entry)
{
    chkpt_tbl_stat_t st;
    if (!entry->exists || !entry->restore || chkpt_tbl_stat(entry->tblid, &st) != QOS_EA_OK)
        return 0;
    return st.num_recs;
}

// Registers one table.
qos_rc register_table(qos_ea_chkpt_tbl_t *entry, int *exists)
{
    qos_rc rc = chkpt_register(&entry->tbldesc, entry->num_recs, &entry->exists, &entry->tblid);
    if (rc != QOS_EA_OK) {
        qos_ea_chkpt_err_trace("qos_ea_chkpt_init", "chkpt_register", rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ERR:chkpt_register fail tbl %d rc %d %s\n",
                     entry->tblname, rc, qos_ea_chkpt_rc_text(rc));
        tarn_errmsg(&tarn_msg_rec_qos_ea_init_failed, 3,
                    "Chkpt register failed:", qos_ea_chkpt_rc_text(rc));
        return rc;
    }
    if (entry->tblname == QOS_EA_CHKPT_TBL_KM)
        km_set_chkpt_tblid(entry->tblid);
    if (entry->exists)
        *exists = 1;
    return QOS_EA_OK;
}

// Replays a registered table when an earlier incarnation created it.
void replay_table(qos_ea_chkpt_tbl_t *entry)
{
    if (entry->exists) {
        if (entry->restore && entry->tblname == QOS_EA_CHKPT_TBL_IF_QOS) {
            // Owners first, then subscribers, then members: ids follow first saves, and a
            // record may be saved before the one it hangs from (a parent attached after its
            // subscribers makes a placeholder meanwhile).
            for (uint32_t pass = 0; pass < QOS_EA_CHKPT_IF_RESTORE_PASSES; pass++)
                (void)qos_ea_chkpt_walk_tbl(entry->tblname, entry->restore, &pass, 1);
        } else if (entry->restore) { // a failing record never stops the other tables
            (void)qos_ea_chkpt_walk_tbl(entry->tblname, entry->restore, nullptr, 1);
        }
    }
}

// Walk shared by every table; `buf` holds at least the entry's local size.
qos_rc walk_into(qos_ea_chkpt_tbl_t *entry, uint8_t *buf, qos_ea_chkpt_restore_fn fn, void *user,
                 int strict)
{
    chkpt_iter_t *iter = nullptr;
    qos_rc rc = chkpt_iterate_start(entry->tblid, &iter);
    if (rc != QOS_EA_OK)
        return rc;
    qos_rc cb_rc = QOS_EA_OK;
    std::vector<uint64_t> unwritten;
    for (;;) {
        uint32_t len = entry->local_sz;
        uint64_t recid = 0;
        rc = chkpt_iterate_next(iter, 0, &recid, buf, &len);
        if (rc != QOS_EA_OK || recid == 0)
            break;
        if (len != entry->local_sz) {
            qos_ea_chkpt_err_trace(__func__, "chkpt_iterate_next length", len);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - ERR:chkpt_iterate_next failed tbl %d (%d) chkpt_rec_len %d expected "
                         "%d rc %d %s\n",
                         entry->tblname, static_cast<int>(entry->tblid), len, entry->local_sz, rc,
                         qos_ea_chkpt_rc_text(rc));
            // A record created but never written is what a kill between the two steps leaves:
            // it holds nothing to restore, and kept it would outlive every later save.
            if (strict && len == 0)
                unwritten.push_back(recid);
            if (strict)
                continue;
            // A short record must not show the previous record's bytes past its end.
            if (len < entry->local_sz)
                memset(buf + len, 0, entry->local_sz - len);
        }
        cb_rc = fn(buf, recid, user);
        // A walk in passes counts each record in the pass that restores it (its callback says).
        if (restore.running && !user)
            qos_ea_chkpt_restore_counted();
        if (cb_rc != QOS_EA_OK) {
            qos_ea_chkpt_err_trace(__func__, "chkpt_restore", cb_rc);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - ERR:chkpt_restore failed tbl %d (%d) objid %d rc %d %s",
                         entry->tblname, static_cast<int>(entry->tblid), static_cast<int>(recid),
                         cb_rc, qos_ea_chkpt_rc_text(cb_rc));
        }
    }
    chkpt_iterate_end(iter);
    for (uint64_t recid : unwritten)
        (void)chkpt_delete(entry->tblid, recid);
    if (rc != QOS_EA_OK) {
        qos_ea_chkpt_err_trace(__func__, "chkpt_iterate_next", rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ERR tbl %d (%d) status %d %s\n", entry->tblname,
                     static_cast<int>(entry->tblid), rc, qos_ea_chkpt_rc_text(rc));
        return rc;
    }
    return cb_rc;
}

} // namespace

void qos_ea_chkpt_tbl_desc_init(qos_ea_chkpt_tbl_t *entry, uint32_t tblname, uint32_t rec_size,
                                uint32_t max_recs, qos_ea_chkpt_restore_fn restore, uint32_t flags)
{
    chkpt_tbldesc_init(&entry->tbldesc, tblname, rec_size, max_recs, restore, flags);
    entry->tbldesc.words[0] = 1;
    entry->tblname = tblname;
    entry->local_sz = static_cast<uint16_t>(
        rec_size > QOS_EA_CHKPT_LOCAL_SZ_MAX ? QOS_EA_CHKPT_LOCAL_SZ_MAX : rec_size);
    entry->tbl_flags = flags;
    entry->num_recs = max_recs;
    entry->restore = restore;
    entry->tblid = 0;
    entry->exists = 0;
}

qos_rc qos_ea_chkpt_init(void *evm, int *exists)
{
    if (!exists)
        return QOS_EA_ERR_INVALID;
    *exists = 0;
    for (const tbl_spec &t : k_tables)
        qos_ea_chkpt_tbl_desc_init(&qos_ea_chkpt_tbl[t.tblname], t.tblname, t.rec_size, t.max_recs,
                                   t.restore, t.flags);

    chkpt_appdesc_t app;
    chkpt_appdesc_init(&app);
    app.comp_id = QOS_EA_COMP_ID;
    snprintf(app.name, sizeof(app.name), "%s", QOS_EA_CHKPT_APP_NAME);
    qos_rc rc = chkpt_init(evm, &app);
    if (rc != QOS_EA_OK) {
        fprintf(stderr, "chkpt_init failed: comp_id 0x%x rc %d %s\n", QOS_EA_COMP_ID, rc,
                qos_ea_chkpt_rc_text(rc));
        return chkpt_init_failed(rc);
    }
    set_aside_unusable_tables();
    // Every table is registered before any is replayed, so that the restore knows how many
    // records it has ahead; a failed registration leaves the later tables unregistered and
    // replays those before it, as one by one did.
    uint32_t registered = 0;
    restore = {};
    restore.running = true; // reading the tables: the count of their records is not known yet
    for (uint32_t n = 1; n <= QOS_EA_CHKPT_TBL_MAX && rc == QOS_EA_OK; n++) {
        rc = register_table(&qos_ea_chkpt_tbl[n], exists);
        registered += rc == QOS_EA_OK;
    }
    for (uint32_t n = 1; n <= registered; n++)
        restore.total += records_to_restore(&qos_ea_chkpt_tbl[n]);
    restore.running = restore.total > 0;
    for (uint32_t n = 1; n <= registered; n++)
        replay_table(&qos_ea_chkpt_tbl[n]);
    if (rc == QOS_EA_OK) {
        rc = qos_ea_chkpt_replay().attach_spi_if_qos();
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_attach_spi_if_qos() failed %d", rc);
        else
            km_correct_index_array();
    }
    restore.running = false;
    return rc == QOS_EA_OK ? QOS_EA_OK : chkpt_init_failed(rc);
}

void qos_ea_chkpt_restore_counted()
{
    if (!restore.running || restore.total == 0)
        return;
    restore.done++;
    qos_ea_log_progress("restore of the checkpoints", restore.done, restore.total, "records",
                        &restore.logged);
    event_serve_control(); // "ping" and "ready" asked meanwhile are answered
}

bool qos_ea_chkpt_restore_progress(uint64_t *done, uint64_t *total)
{
    if (!restore.running)
        return false;
    *done = std::min(restore.done, restore.total);
    *total = restore.total;
    return true;
}

void qos_ea_chkpt_unregister_all()
{
    for (uint32_t n = 1; n <= QOS_EA_CHKPT_TBL_MAX; n++)
        if (chkpt_unregister(qos_ea_chkpt_tbl[n].tblid) != QOS_EA_OK)
            exit(1);
}

qos_rc qos_ea_chkpt_walk_tbl_internal(qos_ea_chkpt_tbl_t *entry, qos_ea_chkpt_restore_fn fn,
                                      void *user, int strict)
{
    if (!entry || !fn)
        return QOS_EA_ERR_INVALID;
    uint8_t buf[QOS_EA_CHKPT_WALK_BUF_BYTES];
    if (entry->local_sz > sizeof(buf))
        return QOS_EA_ERR_INVALID;
    return walk_into(entry, buf, fn, user, strict);
}

qos_rc qos_ea_chkpt_walk_hash_tbl(qos_ea_chkpt_tbl_t *entry, qos_ea_chkpt_restore_fn fn, void *user,
                                  int strict)
{
    if (!entry || !fn || !chkpt_hash)
        return QOS_EA_ERR_INVALID;
    return walk_into(entry, chkpt_hash, fn, user, strict);
}

qos_rc qos_ea_chkpt_walk_tbl(uint32_t tblname, qos_ea_chkpt_restore_fn fn, void *user, int strict)
{
    qos_ea_chkpt_tbl_t *entry = entry_of(tblname);
    if (!entry)
        return QOS_EA_ERR_INVALID;
    qos_rc rc = tblname == QOS_EA_CHKPT_TBL_HASH
                    ? qos_ea_chkpt_walk_hash_tbl(entry, fn, user, strict)
                    : qos_ea_chkpt_walk_tbl_internal(entry, fn, user, strict);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - walk_int failed tbl %d (%d) rc %d %s\n", tblname,
                     static_cast<int>(entry->tblid), rc, qos_ea_chkpt_rc_text(rc));
    return rc;
}

qos_rc qos_ea_chkpt_get_rec_internal(qos_ea_chkpt_tbl_t *entry, uint64_t recid,
                                     qos_ea_chkpt_restore_fn fn, void *user)
{
    if (!entry)
        return QOS_EA_ERR_INVALID;
    uint8_t buf[QOS_EA_CHKPT_LOCAL_SZ_MAX] = {};
    uint32_t len = entry->local_sz;
    qos_rc rc = chkpt_get(entry->tblid, recid, 0, buf, &len);
    if (rc != QOS_EA_OK) {
        qos_ea_chkpt_err_trace(__func__, "chkpt_get", rc);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - chkpt_get failed tbl %d (%d) recid %d sz %d rc %d %s\n", entry->tblname,
                     static_cast<int>(entry->tblid), static_cast<int>(recid), entry->local_sz, rc,
                     qos_ea_chkpt_rc_text(rc));
        return rc;
    }
    if (!fn)
        return QOS_EA_OK;
    rc = fn(buf, recid, user);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - fun %p ret err tbl %d (%d) recid %d sz %d rc %d %s\n",
                     reinterpret_cast<void *>(fn), entry->tblname, static_cast<int>(entry->tblid),
                     static_cast<int>(recid), entry->local_sz, rc, qos_ea_chkpt_rc_text(rc));
    return rc;
}

qos_rc qos_ea_chkpt_get_rec(uint32_t tblname, uint64_t recid, qos_ea_chkpt_restore_fn fn,
                            void *user)
{
    qos_rc rc = qos_ea_chkpt_get_rec_internal(entry_of(tblname), recid, fn, user);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - get record failed: tblname %d rec %d rc %d %s\n",
                     tblname, static_cast<int>(recid), rc, qos_ea_chkpt_rc_text(rc));
    return rc;
}

qos_rc qos_ea_chkpt_get_tbl_stat(uint32_t tblname, void *out)
{
    qos_ea_chkpt_tbl_t *entry = entry_of(tblname);
    if (!entry)
        return QOS_EA_ERR_INVALID;
    chkpt_tbl_stat_t st;
    qos_rc rc = chkpt_tbl_stat(entry->tblid, &st);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - chkpt_tbl_stat failed tbl %d (%d) rc 0x%x %s\n",
                     tblname, static_cast<int>(entry->tblid), rc, qos_ea_chkpt_rc_text(rc));
        return rc;
    }
    if (!out)
        return QOS_EA_OK;
    auto *o = static_cast<uint8_t *>(out);
    memset(o, 0, QOS_EA_CHKPT_TBL_STAT_BYTES);
    memcpy(o, &entry->tblid, sizeof(uint64_t));
    memcpy(o + 8, &st, 208);
    memcpy(o + 216, &entry->num_recs, sizeof(uint32_t));
    memcpy(o + 220, reinterpret_cast<const uint8_t *>(&st) + 208, 4);
    return QOS_EA_OK;
}

// ---- Table-7 policy name ---------------------------------------------------------------------

void qos_ea_chkpt_if_qos_rec_set_policy_name(qos_ea_chkpt_if_qos_rec *rec, const char *name)
{
    size_t n = name ? strnlen(name, QOS_EA_CHKPT_POLICY_NAME_BYTES) : 0;
    memset(rec->policy_name, 0, sizeof(rec->policy_name));
    if (n)
        memcpy(rec->policy_name, name, n);
    rec->policy_name_end = 0;
}

size_t qos_ea_chkpt_if_qos_rec_policy_name(const qos_ea_chkpt_if_qos_rec *rec, char out[65])
{
    size_t n = strnlen(rec->policy_name, QOS_EA_CHKPT_POLICY_NAME_BYTES);
    memcpy(out, rec->policy_name, n);
    out[n] = '\0';
    return n;
}
