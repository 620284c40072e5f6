// Restore callbacks of the fourteen tables: each hands one record to the code that owns its
// object. They run during start-up, inside the registration of their table.
#include <cstring>

#include "agent/lifecycle/chkpt_log.h"
#include "agent/lifecycle/chkpt_tables.h"
#include "agent/stores/spi.h"

namespace
{

// The walk buffer is 1568 bytes and the service never returns more than a table's record
// size, so every cast below reads inside the buffer.
template <typename Rec> const Rec *as(const void *rec)
{
    // No null or size check happens here: a null record stays null, so a callback that reads
    // fields itself depends on the caller passing a record.
    return static_cast<const Rec *>(rec);
}

// Shared by the two settings that are a single 32-bit word: it copies the first four bytes of the
// record into the setting and remembers which record they came from.
qos_rc restore_u32(const void *rec, uint64_t recid, uint32_t *value, uint64_t *value_recid)
{
    // A null record is refused before anything is written, so the setting and its record id keep
    // their earlier values together.
    if (!rec)
        return QOS_EA_ERR_INVALID;
    // memcpy avoids requiring rec to be aligned for a uint32_t.
    memcpy(value, rec, sizeof(*value));
    *value_recid = recid;
    return QOS_EA_OK;
}

} // namespace

// The instance manager rebuilds the object; this callback only adds a log line on failure.
qos_rc qos_ea_chkpt_pop_local_spi_tbl(void *rec, uint64_t recid, void *)
{
    const auto *r = as<qos_ea_chkpt_spi_rec>(rec);
    qos_rc rc = instance_manager_replay_spi(r, recid);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - replay failed: recid %u spi name %.32s id 0x%xul_id %d rc 0x%x",
                     static_cast<unsigned>(recid), r->instance_name, r->instance_id, r->ul_id, rc);
    // The replay code goes back unchanged, so the registration that runs this callback sees the
    // failure.
    return rc;
}

// Accepts the record without reading it: nothing is restored for this table, and success is
// returned whatever the record holds.
qos_rc qos_ea_chkpt_pop_local_groupid_tbl(void *, uint64_t, void *)
{
    qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - DUMMY init for groupid tbl");
    return QOS_EA_OK;
}

// As for the group id table, the record is ignored and success returned.
qos_rc qos_ea_chkpt_pop_local_wred_tbl(void *, uint64_t, void *)
{
    qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - DUMMY init for wred tbl");
    return QOS_EA_OK;
}

// Restores both directions from one record, into the globals directly rather than through a replay
// function.
qos_rc qos_ea_chkpt_pop_local_pwhe_cfg(void *rec, uint64_t recid, void *)
{
    if (!rec)
        return QOS_EA_ERR_INVALID;
    const auto *r = as<qos_ea_chkpt_pwhe_cfg_rec>(rec);
    // Index 0 is ingress and index 1 egress, the same numbering as the interface direction.
    pwhe_coexist_cfg[0] = r->ingress;
    pwhe_coexist_cfg[1] = r->egress;
    pwhe_coexist_cfg_chkpt_recid = recid;
    return QOS_EA_OK;
}

// The value and its record id go into a pair of globals that must stay in step.
qos_rc qos_ea_chkpt_pop_local_agg_bundle_mode(void *rec, uint64_t recid, void *)
{
    return restore_u32(rec, recid, &agg_bundle_mode, &agg_bundle_mode_chkpt_recid);
}

// Same one-word path as the aggregate bundle mode, with its own pair of globals.
qos_rc qos_ea_chkpt_pop_local_bundle_agg_policer_mode(void *rec, uint64_t recid, void *)
{
    return restore_u32(rec, recid, &bundle_agg_policer_cfg, &bundle_agg_policer_mode_chkpt_recid);
}

// Hands on the raw record and the user pointer, which the other callbacks here ignore; any check
// of the record is left to km_replay_label.
qos_rc qos_ea_chkpt_pop_local_km_tbl(void *rec, uint64_t recid, void *user)
{
    return km_replay_label(rec, recid, user);
}

// A failed replay is reported twice, as a counted error trace and as a debug line with the
// interface handles, and its code is still returned.
qos_rc qos_ea_chkpt_pop_local_if_tbl(void *rec, uint64_t recid, void *)
{
    const auto *r = as<qos_ea_chkpt_if_qos_rec>(rec);
    qos_rc rc = qos_ea_replay_if_qos(r, recid);
    if (rc != QOS_EA_OK) {
        qos_ea_chkpt_err_trace(__func__, "replay failed", rc);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - replay failed rec %d qos_ifh 0x%llx ifh %d ul_ifh %d\n",
                     static_cast<int>(recid), static_cast<unsigned long long>(r->qos_ifh), r->ifh,
                     r->ul_ifh);
    }
    return rc;
}

// Follows the interface callback's pattern; the record names its interface by qos_ifh.
qos_rc qos_ea_chkpt_pop_local_if_class_tbl(void *rec, uint64_t recid, void *)
{
    const auto *r = as<qos_ea_chkpt_class_rec>(rec);
    qos_rc rc = qos_ea_replay_if_class(r, recid);
    if (rc != QOS_EA_OK) {
        qos_ea_chkpt_err_trace(__func__, "replay failed", rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - replay failed rec %d qos_ifh 0x%llx\n",
                     static_cast<int>(recid), static_cast<unsigned long long>(r->qos_ifh));
    }
    return rc;
}

// Backup class records have their own layout and replay function, so they must not be routed
// through the class callback above.
qos_rc qos_ea_chkpt_pop_local_if_class_bkup_tbl(void *rec, uint64_t recid, void *)
{
    const auto *r = as<qos_ea_chkpt_class_bkup_rec>(rec);
    qos_rc rc = qos_ea_replay_if_class_bkup(r, recid);
    if (rc != QOS_EA_OK) {
        qos_ea_chkpt_err_trace(__func__, "replay failed", rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - replay failed rec %d qos_ifh 0x%llx\n",
                     static_cast<int>(recid), static_cast<unsigned long long>(r->qos_ifh));
    }
    return rc;
}

// Replays one service-fragment record of a port and reports failure in the same two ways as the
// interface records.
qos_rc qos_ea_chkpt_pop_local_port_bsdb_sfrag_rh_tbl(void *rec, uint64_t recid, void *)
{
    const auto *r = as<qos_ea_chkpt_sfrag_rh_rec>(rec);
    qos_rc rc = qos_ea_replay_port_bsdb_sfrag_rh(r, recid);
    if (rc != QOS_EA_OK) {
        qos_ea_chkpt_err_trace(__func__, "replay failed", rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - sfrag rh replay failed rec %d qos_ifh 0x%llx\n",
                     static_cast<int>(recid), static_cast<unsigned long long>(r->qos_ifh));
    }
    return rc;
}

// Unlike its neighbours it unpacks the record into separate arguments, record id first, so the
// argument order must follow the replay function's signature. It logs nothing and returns the
// result as it is.
qos_rc qos_ea_chkpt_pop_local_pwhe_agg_shaper(void *rec, uint64_t recid, void *)
{
    const auto *r = as<qos_ea_chkpt_pwhe_agg_shaper_rec>(rec);
    return qos_ea_replay_pwhe_agg_shaper(recid, r->qos_ifh, r->pwhe_ifh, r->member_ifh, r->dir,
                                         r->ul_id, r->is_dummy, r->port, r->shape_rate,
                                         r->xs_ratio_valid, r->hal_handle);
}

// The failure line prints the interface, direction and class id, which tell apart policers that
// share a parent interface.
qos_rc qos_ea_chkpt_pop_local_bundle_agg_policer_tbl(void *rec, uint64_t recid, void *)
{
    const auto *r = as<qos_ea_chkpt_bundle_agg_pol_rec>(rec);
    qos_rc rc = qos_ea_replay_bundle_agg_policer(r, recid);
    if (rc != QOS_EA_OK) {
        qos_ea_chkpt_err_trace(__func__, "qos_ea_replay_bundle_agg_policer failed", rc);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - replay failed recid %d ifh 0x%x dir %d class_id %d parent_ifh 0x%x "
                     "ref_count %d rc 0x%x",
                     static_cast<int>(recid), r->ifh, r->dir, r->class_id, r->parent_ifh,
                     r->ref_count, rc);
    }
    return rc;
}
