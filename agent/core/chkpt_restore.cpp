// Restore callbacks of the fourteen tables: each hands one record to the code that owns its
// object. They run during start-up, inside the registration of their table.
#include <cstring>

#include "agent/core/chkpt_log.h"
#include "agent/core/chkpt_restore_progress.h"
#include "agent/core/chkpt_tables.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"

namespace
{

// The walk buffer is 1568 bytes and the service never returns more than a table's record
// size, so every cast below reads inside the buffer.
template <typename Rec> const Rec *as(const void *rec)
{
    // The cast checks neither the table nor the length, so each callback must name the layout of
    // its own table. The layouts are packed to one byte, so the buffer needs no particular
    // alignment.
    return static_cast<const Rec *>(rec);
}

// A record of one 4-byte value, handed to `replay`.
qos_rc restore_u32(const void *rec, uint64_t recid, qos_rc (*replay)(uint32_t, uint64_t))
{
    // A missing record is refused here, before `replay` is called, so the handler always gets a
    // real value.
    if (!rec)
        return QOS_EA_ERR_INVALID;
    uint32_t value;
    // Copied out instead of read through a cast, so `rec` may have any alignment.
    memcpy(&value, rec, sizeof(value));
    return replay(value, recid);
}

// A record keyed by `qos_ifh`, handed to `replay`; a failure is traced and logged under `fn`
// with the record id and the key, `what` naming the replay.
template <typename Rec>
qos_rc replay_logged(const char *fn, const char *what, const void *rec, uint64_t recid,
                     qos_rc (*replay)(const Rec *, uint64_t))
{
    const Rec *r = as<Rec>(rec);
    qos_rc rc = replay(r, recid);
    // The code goes back unchanged after logging. Callers pass their own `__func__` as `fn`,
    // because taken here it would name this template and not the table's callback.
    if (rc != QOS_EA_OK) {
        qos_ea_chkpt_err_trace(fn, "replay failed", rc);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - %s failed rec %d qos_ifh 0x%llx\n", what,
                           static_cast<int>(recid), static_cast<unsigned long long>(r->qos_ifh));
    }
    return rc;
}

} // namespace

qos_rc qos_ea_chkpt_pop_local_spi_tbl(void *rec, uint64_t recid, void *)
{
    const auto *r = as<qos_ea_chkpt_spi_rec>(rec);
    qos_rc rc = qos_ea_chkpt_replay().spi(r, recid);
    // The name is printed with a limit of 32 characters because a stored field of 33 bytes need
    // not contain a terminator.
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - replay failed: recid %u spi name %.32s id 0x%xul_id %d rc 0x%x",
                     static_cast<unsigned>(recid), r->instance_name, r->instance_id, r->ul_id, rc);
    return rc;
}

// Rebuilds nothing. The record is ignored and success returned, so a stored record of this table
// does not count as a failed restore.
qos_rc qos_ea_chkpt_pop_local_groupid_tbl(void *, uint64_t, void *)
{
    qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - DUMMY init for groupid tbl");
    return QOS_EA_OK;
}

qos_rc qos_ea_chkpt_pop_local_wred_tbl(void *, uint64_t, void *)
{
    qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - DUMMY init for wred tbl");
    return QOS_EA_OK;
}

qos_rc qos_ea_chkpt_pop_local_pwhe_cfg(void *rec, uint64_t recid, void *)
{
    if (!rec)
        return QOS_EA_ERR_INVALID;
    return qos_ea_chkpt_replay().pwhe_cfg(as<qos_ea_chkpt_pwhe_cfg_rec>(rec), recid);
}

// The handler is looked up at each call, so the one set last by `qos_ea_chkpt_set_replay_ops` gets
// the value.
qos_rc qos_ea_chkpt_pop_local_agg_bundle_mode(void *rec, uint64_t recid, void *)
{
    return restore_u32(rec, recid, qos_ea_chkpt_replay().agg_bundle_mode);
}

qos_rc qos_ea_chkpt_pop_local_bundle_agg_policer_mode(void *rec, uint64_t recid, void *)
{
    return restore_u32(rec, recid, qos_ea_chkpt_replay().bundle_agg_policer_mode);
}

// Goes straight to the label code and not through the replay operations, so changing those has no
// effect on this table.
qos_rc qos_ea_chkpt_pop_local_km_tbl(void *rec, uint64_t recid, void *user)
{
    return km_replay_label(rec, recid, user);
}

// Sorts a record into the one pass that restores it: 2 for members, 1 for subscribers, 0 for the
// rest. The first matching test wins, so an instance record stays in pass 0 even with `bndl` set,
// and a record that is both member and subscriber goes to pass 2. For example, `bndl` 1 with
// `ul_id` 3 gives 2, while `ul_id` 128 with no other member or subscriber mark gives 0.
uint32_t qos_ea_chkpt_if_restore_pass(const qos_ea_chkpt_if_qos_rec *r)
{
    constexpr uint8_t MEMBER_SLOTS_END = 128; // member records have ul_id below it
    constexpr uint16_t SUBSCRIBER_TYPE_A = 65, SUBSCRIBER_TYPE_B = 66;
    if (r->instance_type & IF_QOS_INSTANCE_RECORD)
        return 0;
    // The two legs use different marks: bundle and PWHE members are told by `ul_id`, whereas an
    // all-NP virtual interface is a member only when `ul_ifh` is nonzero, whatever its `ul_id`.
    bool member = ((r->bndl || (r->is_pwhe_member & 1)) && r->ul_id < MEMBER_SLOTS_END) ||
                  (r->is_all_np_virtual_interface && r->ul_ifh != 0);
    if (member)
        return 2;
    // Either the mapped type or the plain interface type is enough to make a subscriber.
    bool subscriber = r->mapped_ift == TSR_PM_MAPPED_IFT_SUBSCRIBER ||
                      r->mapped_ift == TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER ||
                      r->mapped_ift == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER ||
                      r->intf_type == SUBSCRIBER_TYPE_A || r->intf_type == SUBSCRIBER_TYPE_B;
    return subscriber ? 1 : 0;
}

// `user` points to the number of the pass being walked, or is null to restore every record in a
// single walk. A record of another pass returns success without being replayed or counted.
qos_rc qos_ea_chkpt_pop_local_if_tbl(void *rec, uint64_t recid, void *user)
{
    const auto *r = as<qos_ea_chkpt_if_qos_rec>(rec);
    if (user && qos_ea_chkpt_if_restore_pass(r) != *static_cast<const uint32_t *>(user))
        return QOS_EA_OK; // restored in another pass
    qos_rc rc = qos_ea_chkpt_replay().if_qos(r, recid);
    // Counted after the replay whatever its result, so a failed record still moves the progress
    // forward. A walk without passes is not counted.
    if (user)
        qos_ea_chkpt_restore_counted();
    if (rc != QOS_EA_OK) {
        qos_ea_chkpt_err_trace(__func__, "replay failed", rc);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - replay failed rec %d qos_ifh 0x%llx ifh %d ul_ifh %d\n",
                     static_cast<int>(recid), static_cast<unsigned long long>(r->qos_ifh), r->ifh,
                     r->ul_ifh);
    }
    return rc;
}

qos_rc qos_ea_chkpt_pop_local_if_class_tbl(void *rec, uint64_t recid, void *)
{
    return replay_logged(__func__, "replay", rec, recid, qos_ea_chkpt_replay().if_class);
}

qos_rc qos_ea_chkpt_pop_local_if_class_bkup_tbl(void *rec, uint64_t recid, void *)
{
    return replay_logged(__func__, "replay", rec, recid, qos_ea_chkpt_replay().if_class_bkup);
}

qos_rc qos_ea_chkpt_pop_local_port_bsdb_sfrag_rh_tbl(void *rec, uint64_t recid, void *)
{
    return replay_logged(__func__, "sfrag rh replay", rec, recid,
                         qos_ea_chkpt_replay().port_bsdb_sfrag_rh);
}

// The fields are passed one by one, with the record id first and `dir` before `ul_id`.
// `hal_handle` points into the record buffer, so a handler that needs it after the call must copy
// it.
qos_rc qos_ea_chkpt_pop_local_pwhe_agg_shaper(void *rec, uint64_t recid, void *)
{
    const auto *r = as<qos_ea_chkpt_pwhe_agg_shaper_rec>(rec);
    return qos_ea_chkpt_replay().pwhe_agg_shaper(recid, r->qos_ifh, r->pwhe_ifh, r->member_ifh,
                                                 r->dir, r->ul_id, r->is_dummy, r->port,
                                                 r->shape_rate, r->xs_ratio_valid, r->hal_handle);
}

// Logs for itself instead of using `replay_logged`, because this record has no `qos_ifh` to print.
qos_rc qos_ea_chkpt_pop_local_bundle_agg_policer_tbl(void *rec, uint64_t recid, void *)
{
    const auto *r = as<qos_ea_chkpt_bundle_agg_pol_rec>(rec);
    qos_rc rc = qos_ea_chkpt_replay().bundle_agg_policer(r, recid);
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

// ---- Replay operations ------------------------------------------------------------------------

namespace
{

// This and the following handlers are the defaults: each drops its record and reports success, so
// a walk can run through the tables before any owner has set its replay operations.
qos_rc accept_spi(const qos_ea_chkpt_spi_rec *, uint64_t)
{
    return QOS_EA_OK;
}
qos_rc accept_pwhe_cfg(const qos_ea_chkpt_pwhe_cfg_rec *, uint64_t)
{
    return QOS_EA_OK;
}
// Serves both mode tables, whose handlers have the same signature.
qos_rc accept_mode(uint32_t, uint64_t)
{
    return QOS_EA_OK;
}
qos_rc accept_if_qos(const qos_ea_chkpt_if_qos_rec *, uint64_t)
{
    return QOS_EA_OK;
}
qos_rc accept_class(const qos_ea_chkpt_class_rec *, uint64_t)
{
    return QOS_EA_OK;
}
qos_rc accept_class_bkup(const qos_ea_chkpt_class_bkup_rec *, uint64_t)
{
    return QOS_EA_OK;
}
qos_rc accept_sfrag_rh(const qos_ea_chkpt_sfrag_rh_rec *, uint64_t)
{
    return QOS_EA_OK;
}
qos_rc accept_pwhe_agg_shaper(uint64_t, uint64_t, uint32_t, uint32_t, uint32_t, uint16_t, uint32_t,
                              uint32_t, uint32_t, uint32_t, const uint8_t *)
{
    return QOS_EA_OK;
}
qos_rc accept_bundle_agg_policer(const qos_ea_chkpt_bundle_agg_pol_rec *, uint64_t)
{
    return QOS_EA_OK;
}
qos_rc accept_none()
{
    return QOS_EA_OK;
}

// Filled by position, so the order must follow the members of `qos_ea_chkpt_replay_ops`.
// Neighbours with equal signatures, such as the two `accept_mode` entries, can be swapped without
// the compiler noticing.
constexpr qos_ea_chkpt_replay_ops accepting_ops = {accept_spi,
                                                   accept_pwhe_cfg,
                                                   accept_mode,
                                                   accept_mode,
                                                   accept_if_qos,
                                                   accept_class,
                                                   accept_class_bkup,
                                                   accept_sfrag_rh,
                                                   accept_pwhe_agg_shaper,
                                                   accept_bundle_agg_policer,
                                                   accept_none};
// Starts as the accepting set, so a lookup never meets an empty handler before the first
// `qos_ea_chkpt_set_replay_ops`.
qos_ea_chkpt_replay_ops replay_ops = accepting_ops;

} // namespace

// The whole set is copied, so the caller's structure may go away afterwards, but later edits to it
// have no effect here. Null brings back the accepting defaults.
void qos_ea_chkpt_set_replay_ops(const qos_ea_chkpt_replay_ops *ops)
{
    replay_ops = ops ? *ops : accepting_ops;
}

// Returns a reference to the live set, not a copy: a later `qos_ea_chkpt_set_replay_ops` changes
// what a kept reference sees.
const qos_ea_chkpt_replay_ops &qos_ea_chkpt_replay()
{
    return replay_ops;
}
