// The real neighbour operations of the state machine.
#include "agent/process/qos_ea_sm_ops.h"

#include "agent/changes/qos_ea_agg_bundle_mode.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/changes/qos_ea_dummy_if_qos.h"
#include "agent/hardware/qos_ea_hw.h"
#include "agent/hardware/qos_ea_hw_sync.h"
#include "agent/process/qos_ea_im.h"
#include "agent/process/qos_ea_lc_neighbours.h"
#include "agent/statistics/qos_ea_stats.h"

namespace
{

// The connection is treated as failed: the handler tears it down and raises IMP down.
void im_conn_failed()
{
    qos_ea_im_conn_event_handler(qos_ea_im_event_conn, EVENT_CONN_ERROR, nullptr);
}

int mark_n_sweep_db_exists()
{
    return mark_n_sweep_db != nullptr;
}
int mark_n_sweep_db_count()
{
    return int(plcy_tgt_hash_count(mark_n_sweep_db));
}
// Applies what the replay collected. A replayed attachment without a checkpoint record whose
// re-application was refused holds nothing: the interface manager replays again, and that
// replay's first attach answers the refusal as a first start does.
void mark_n_sweep_apply()
{
    plcy_tgt_hash_mark_n_sweep(mark_n_sweep_db);
    if (dummy_if_qos_end_reapply())
        qos_ea_im_replay_again();
}

void mark_n_sweep_db_delete()
{
    mark_n_sweep_db_release();
}

} // namespace

qos_ea_sm_ops qos_ea_sm_default_ops()
{
    qos_ea_sm_ops ops = {};
    ops.im_conn_create = qos_ea_im_conn_create;
    ops.im_conn_failed = im_conn_failed;
    ops.im_unbind = qos_ea_im_release_binding;
    ops.get_queue_stats_ids = qos_ea_get_queue_stats_ids;
    ops.sync_with_hw = qos_ea_sync_with_hw;
    ops.mark_and_sweep = qos_ea_mark_and_sweep;
    ops.pwhe_db_empty = qos_ea_pwhe_db_is_empty;
    ops.pwhe_coexist_cfg_read = qos_ea_pwhe_coexist_cfg_read_sysdb;
    ops.recreate_statid_maps = qos_ea_recreate_statid_maps;
    ops.mark_n_sweep_db_exists = mark_n_sweep_db_exists;
    ops.mark_n_sweep_db_count = mark_n_sweep_db_count;
    ops.mark_n_sweep_apply = mark_n_sweep_apply;
    ops.mark_n_sweep_db_delete = mark_n_sweep_db_delete;
    ops.prm_server_up = qos_ea_prm_server_up;
    ops.qos_mode_apply_pending = qos_ea_qos_mode_apply_pending;
    return ops;
}
