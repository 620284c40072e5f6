// Removal of an NP-virtual interface's policy (BVI, tunnel): the parent record and the record of
// each network processor, whose micro-IDB features, hardware and key-manager program go with it.
#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_caps_main.h"
#include "agent/attach/qos_ea_caps_remove.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/if_qos_store.h"
#include "common/if_qos.h"
#include "platform/km/km.h"
#include "platform/np/np.h"

namespace
{

constexpr uint32_t TR_NPV_REM_SEARCH = 0x903621;    // (rc, ifh, dir)
constexpr uint32_t TR_NPV_REM_NP = 0x903622;        // (rc, ifh, np)
constexpr uint32_t TR_NPV_REM_STEP = 0x903623;      // (rc, ifh, np, step)
constexpr uint32_t TR_NPV_REM_MAIN_STEP = 0x903624; // (rc, ifh, dir, step)

constexpr uint32_t STAGE_HW = 7;
constexpr uint32_t STAGE_UIDB = 8;

using attach_common::is_server_down;

void keep_first(qos_rc *status, qos_rc rc)
{
    if (*status == QOS_EA_OK)
        *status = rc;
}

// Outcome of one NP: go on, go on with this NP's record kept after a failed step (answered, and
// retried by a repeated removal), or stop the removal with an answer.
enum class np_step { next, kept, stop };

// One network processor's record: its micro-IDB features (programmed per NP), hardware and
// key-manager program, then the record itself.
np_step remove_np(if_qos *main, if_qos *rec, uint32_t np, qos_rc *status, qos_rc *answer)
{
    qos_rc undo = QOS_EA_OK;
    if (rec->pgm & IF_QOS_PGM_UIDB) {
        qos_rc rc = qos_ea_program_uidb_remove_internal(rec);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_NPV_REM_STEP, rc, main->ifh, np, STAGE_UIDB);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - program uidb failed");
            qos_ea_state_crash_handler(1, rc, STAGE_UIDB, main, 0);
            if (main->flags & IF_QOS_FLAG_DELETE_DEFERRED) {
                *answer = QOS_EA_OK;
                return np_step::stop;
            }
            keep_first(&undo, rc);
        }
    }
    qos_rc rc = qos_ea_remove_hw_config(rec, nullptr, nullptr);
    if (rc != QOS_EA_OK) {
        keep_first(&undo, rc);
        if (is_server_down(rc)) {
            qos_ea_state_crash_handler(1, rc, STAGE_HW, main, 0);
            *answer = *status;
            return np_step::stop;
        }
    }
    if (undo == QOS_EA_OK && km_get_policy_ref_count(rec->policy_name) == 0)
        undo = qos_rc(km_policy_delete(rec->policy_name));
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - if_qos 0x%p chip %d internal_flags 0x%x",
                 static_cast<void *>(rec), int(rec->chip), unsigned(rec->flags));
    if (rec->flags & IF_QOS_FLAG_DELETE_DEFERRED) {
        *answer = QOS_EA_OK;
        return np_step::stop;
    }
    if (undo != QOS_EA_OK) {
        keep_first(status, undo);
        return np_step::kept;
    }
    rc = qos_util_remove_if_qos(rec);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Fail in removing if_qos_np");
        keep_first(status, rc);
    }
    rc = qos_ea_free_policy_mem(rec, nullptr, 1);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_NPV_REM_STEP, rc, main->ifh, np, 26);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - free policy mem");
        keep_first(status, rc);
    }
    return np_step::next;
}

} // namespace

qos_rc caps_remove_all_np_virtual_int(uint32_t ifh, uint32_t ifh2, uint32_t dir)
{
    (void)ifh2;
    uint32_t num_nps = tsr_np_how_many();
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    if_qos *main = nullptr;
    qos_rc rc = qos_util_search_if_qos(ifh, 0, 0, dir, &main, nullptr);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_NPV_REM_SEARCH, rc, ifh, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search if_qos failed");
        return rc;
    }
    if (!main) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_NPV_REM_SEARCH, 0, ifh, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Attempt to remove policy not in database ifh 0x%x dir %d", ifh,
                     int(dir));
        return QOS_EA_OK;
    }
    if (main->instance_type == IF_QOS_INSTANCE_DUMMY) {
        remove_dummy_if_qos(main);
        // A placeholder programs nothing: NP records found under it are an earlier add's.
        qos_ea_take_back_orphan_nps(ifh, dir, "");
        return QOS_EA_OK;
    }
    // A removal repeated after a failed one finds NPs whose records went the first time.
    bool repeat = (main->pgm & IF_QOS_PGM_TEARDOWN) != 0;
    main->pgm |= IF_QOS_PGM_TEARDOWN;
    (void)qos_ea_chkpt_save_if_qos(main);
    qos_ea_debug(QOS_EA_DBG_CAPS,
                 "%s - rem pol %s,ifh 0x%x, dir %d, if_qos %p rec %d program_flags 0x%x",
                 main->policy_name, ifh, int(dir), static_cast<void *>(main), int(main->recid),
                 unsigned(main->pgm));
    qos_rc status = qos_ea_free_client_policy(main);
    if (status == QOS_RC_NOT_FOUND)
        status = QOS_EA_OK; // released by an earlier try of this removal
    if (status != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_NPV_REM_MAIN_STEP, status, ifh, dir, 3);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - free client policy");
    }
    bool missing = false; // an NP without its record: the teardown found the interface incomplete
    bool kept = status != QOS_EA_OK;
    for (uint32_t np = 0; np < num_nps; np++) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - caps remove for chip_idx %d", int(np));
        if_qos *rec = nullptr;
        rc = qos_util_search_if_qos(ifh, np + 1, 0, dir, &rec, nullptr);
        if (rc != QOS_EA_OK || !rec) {
            // Logged and skipped: the other NPs and the parent still go.
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_NPV_REM_NP, rc, ifh, np);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Fail in removing policy %s for np %d",
                         main->policy_name, int(np));
            if (repeat && rc == QOS_EA_OK)
                continue;
            keep_first(&status, rc);
            missing = true;
            continue;
        }
        qos_rc answer = QOS_EA_OK;
        np_step step = remove_np(main, rec, np, &status, &answer);
        if (step == np_step::stop)
            return answer;
        kept = kept || step == np_step::kept;
    }
    // A failed step keeps the parent (and that NP's record) for a repeated removal.
    if (kept)
        return status;
    rc = qos_util_remove_if_qos(main);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - error in qos_util_remove_if_qos");
        return rc;
    }
    rc = qos_ea_chkpt_delete_if_qos(main);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - error in qos_ea_chkpt_delete_if_qos");
    // Out of the store the record is nobody's: it is released whatever the checkpoint said.
    (void)qos_ea_free_policy_mem(main, nullptr, 1);
    if (rc == QOS_EA_OK && missing)
        rc = QOS_EA_ERR_INVALID;
    return rc;
}
