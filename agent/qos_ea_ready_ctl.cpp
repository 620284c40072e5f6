// The agent's readiness as the "ready" control command answers it (see qos_ea_ready_ctl.h).
#include "agent/qos_ea_ready_ctl.h"

#include <algorithm>
#include <cstdio>

#include "agent/attach/qos_ea_attach.h"
#include "agent/changes/qos_ea_plcy_tgt.h"
#include "agent/core/chkpt_restore_progress.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_hw_sync.h"
#include "agent/process/qos_ea_im.h"
#include "agent/process/qos_ea_startup.h"
#include "common/rate_text.h"
#include "platform/ctl/ctl_ready.h"
#include "platform/im/im_standin.h"
#include "platform/log/syslog.h"
#include "platform/qos_client/policy_store.h"

plat::json qos_ea_ready_report()
{
    using plat::json;
    qos_ea_sm_info info{};
    qos_ea_get_sm_info(&info);
    uint32_t state = uint32_t(info.state);
    bool registered = qos_ea_imc_conn_ctx != nullptr && qos_ea_imc_cb_handle != 0;
    // The end of the replay moves the agent on from IM replay; losing the interface manager
    // sends it back to Initializing, where the next connection brings a new replay.
    bool replay_done = state == QOS_EA_ST_IN_SYNC || state == QOS_EA_ST_OUT_OF_SYNC ||
                       (state >= QOS_EA_ST_MDF_ALL_UP && state < QOS_EA_ST_COUNT);
    // How far long work is, asked between two of its batches: the replay's attachments the
    // agent has taken, and a modification's targets applied.
    json progress = json::object();
    std::string replaying, modifying;
    uint64_t replayed = 0, replay_total = 0;
    if (!replay_done && plat::im_replay_progress(&replayed, &replay_total)) {
        replayed = std::min<uint64_t>(replay_total, replayed + qos_ea_caps_replay_batch_done());
        progress["replay"] = {{"attachments", replay_total}, {"done", replayed}};
        replaying = " (replaying: " + qos_grouped(replayed) + " of " + qos_grouped(replay_total) +
                    " attachments)";
    }
    uint32_t applied = 0, targets = 0;
    if (pl_mod_apply_progress(&applied, &targets)) {
        progress["modification"] = {{"targets", targets}, {"applied", applied}};
        modifying =
            " (" + qos_grouped(applied) + " of " + qos_grouped(targets) + " targets applied)";
    }
    json waiting = json::array();
    // A restart's restore of its checkpoints and its reconciliation with the line card run
    // before the loop does, and answer "ready" between two of their records.
    uint64_t restored = 0, records = 0;
    if (qos_ea_chkpt_restore_progress(&restored, &records) && records == 0) {
        progress["restore"] = {{"reading_tables", true}};
        waiting.push_back("the restore of its checkpoints (reading its tables)");
    } else if (records != 0) {
        progress["restore"] = {{"records", records}, {"done", restored}};
        waiting.push_back("the restore of its checkpoints (restoring: " + qos_grouped(restored) +
                          " of " + qos_grouped(records) + " records)");
    }
    // A start that waits (for a runtime directory it cannot write) has started nothing yet: the
    // servers as it sees them say nothing.
    const bool start_waits = !qos_ea_startup_waiting().empty();
    if (start_waits)
        waiting.push_back(qos_ea_startup_waiting());
    const char *reconciling = qos_ea_sync_step();
    if (reconciling)
        progress["reconcile"] = {{"step", reconciling}};
    if (!info.uidb_up && !start_waits)
        waiting.push_back("the UIDB server");
    if (!info.prm_up && !start_waits)
        waiting.push_back("the resource manager");
    if (!info.np_up && !start_waits)
        waiting.push_back("the network processors");
    if (info.uidb_up && info.prm_up && info.np_up && !start_waits) {
        if (reconciling)
            waiting.push_back(std::string("the reconciliation of the line card with its records "
                                          "(reconciling: ") +
                              reconciling + ")");
        else if (!registered)
            waiting.push_back("its registration with the interface manager");
        else if (!replay_done)
            waiting.push_back("the end of the interface manager's replay" + replaying);
        else if (state >= QOS_EA_ST_MDF_ALL_UP)
            waiting.push_back("the policy modification to finish" + modifying);
        else if (qos_ea_im_replay_again_pending())
            // A replayed attachment was refused when applied: it holds nothing until the next
            // replay answers the refusal.
            waiting.push_back("the interface manager's replay again");
    }
    // With policies that do not hold together every download is refused: no attachment can
    // succeed until config.json is corrected.
    std::string config_error = qc::store_error();
    if (!config_error.empty()) {
        std::string what = config_error;
        if (what.rfind("config.json: ", 0) == 0)
            what.erase(0, sizeof("config.json: ") - 1);
        waiting.push_back("config.json to be corrected (" + what + ")");
    } else if (size_t refused = plat::im_config_refused()) {
        // Corrected: what the error refused is being attached again.
        waiting.push_back("the " + std::to_string(refused) +
                          (refused == 1 ? " attachment" : " attachments") +
                          " that config.json's error refused to be attached again");
    }
    bool ready = state == QOS_EA_ST_IN_SYNC && waiting.empty();
    if (!ready && waiting.empty())
        waiting.push_back(std::string("state ") + qos_ea_state_str[state] + " to end");
    json answer = {
        {"ready", ready},
        {"state", state < QOS_EA_ST_COUNT ? qos_ea_state_str[state] : "unknown"},
        {"servers",
         {{"prm", info.prm_up != 0}, {"uidb", info.uidb_up != 0}, {"np", info.np_up != 0}}},
        {"im_registered", registered},
        {"replay_done", replay_done},
        {"restarted", checkpoint_exists != 0 || records != 0}, // known once the restore began
        {"deferred", info.defer_count},
        {"waiting_for", waiting}};
    if (!config_error.empty())
        answer["config_error"] = config_error;
    // The policies in effect still hold, but the file on disk, which the next start reads, does
    // not.
    std::string file_error = qc::store_file_error();
    if (!file_error.empty())
        answer["config_file_error"] = file_error;
    if (!progress.empty())
        answer["progress"] = progress;
    return answer;
}

namespace
{

// The words of a config.json written on disk while the agent runs: said on standard error and
// in the system log as soon as the write is seen.
void report_file_error(const std::string &error)
{
    std::string text =
        error.empty()
            ? std::string("config.json on disk holds together again")
            : "config.json on disk does not hold together: " + error +
                  "; the policies read before stay in effect, but a start on this file refuses "
                  "every attachment with QOS_CLIENT_ERR_CONFIG until it is corrected";
    std::fprintf(stderr, "korvane: %s\n", text.c_str());
    zel_syslog(error.empty() ? 6 : 3, "%s", text.c_str());
}

} // namespace

void qos_ea_ready_report_config()
{
    std::string error = qc::store_error();
    if (!error.empty())
        std::fprintf(stderr,
                     "korvane: %s\nkorvane: every attachment is refused with QOS_CLIENT_ERR_CONFIG "
                     "until config.json is corrected\n",
                     error.c_str());
}

void qos_ea_ready_register_ctl()
{
    plat::ctl_ready_set_reporter(qos_ea_ready_report);
    qc::store_set_file_error_hook(report_file_error);
}
