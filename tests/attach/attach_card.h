// A line card with two network processors whose resource manager is up, the checkpoint tables
// registered, fresh traffic-manager, key-manager, hash and micro-IDB models, the statistics
// library started, and the configured policies of policies(). attach() makes, resolves and
// stores a record of a main interface and adds its policy as an attach road does; undo() takes
// it away again as the removal roads do. snapshot() reads every model and store the invariant
// covers, so a test compares it before and after. Used by the tests and the benchmark; holds
// process-wide state, so one card at a time.
#pragma once

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/intf_query.h"
#include "agent/hardware/qos_ea_hw.h"
#include "agent/hardware/qos_ea_port_dflt_q.h"
#include "agent/hardware/qos_ea_results.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/statistics/qos_ea_stats.h"
#include "agent/statistics/qos_ea_statsid_map.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/bundle_agg_pol.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/small_ops.h"
#include "agent/stores/spi.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/chkpt/chkpt.h"
#include "platform/hal/hal_tm.h"
#include "platform/km/km.h"
#include "platform/np/pmlib.h"
#include "platform/prm/prm_global_cfg.h"
#include "platform/prm/prm_hash.h"
#include "platform/prm/prm_wred.h"
#include "platform/qos_client/policy_store.h"
#include "platform/qos_client/qos_client.h"
#include "platform/uidb/srv_notify.h"
#include "platform/uidb/uidb_feature.h"
#include "statistics/stats_store.h"
#include "statistics/tallyra.h"
#include "statistics/tallyra_wire.h"

namespace attach_test
{

constexpr uint32_t MAIN_IFH = 0x3000;
constexpr uint32_t EGRESS = 1;

template <typename T> T val(T x)
{
    return x;
}

// "two-level": a parent shaper over six classes and class-default (8 classes with the parent).
inline plat::json policies()
{
    return plat::json::parse(R"({
  "class_maps": {
    "c1": { "match": ["dscp 10"] }, "c2": { "match": ["dscp 12"] },
    "c3": { "match": ["dscp 14"] }, "c4": { "match": ["dscp 18"] },
    "c5": { "match": ["dscp 20"] }, "c6": { "match": ["dscp 22"] },
    "c7": { "match": ["dscp 26"] }, "voice": { "match": ["dscp ef"] }
  },
  "policy_maps": {
    "two-level": { "classes": [ { "class": "class-default",
        "actions": ["shape average 500 mbps", "service-policy child"] } ] },
    "child": { "classes": [
        { "class": "voice", "actions": ["priority level 1", "police rate 10 mbps"] },
        { "class": "c1", "actions": ["bandwidth remaining ratio 1"] },
        { "class": "c2", "actions": ["bandwidth remaining ratio 2"] },
        { "class": "c3", "actions": ["bandwidth remaining ratio 3"] },
        { "class": "c4", "actions": ["bandwidth remaining ratio 4"] },
        { "class": "c5", "actions": ["shape average 50 mbps"] },
        { "class": "class-default", "actions": ["bandwidth remaining ratio 5"] } ] },
    "sf-def": { "classes": [
        { "class": "c1", "actions": ["service-fragment frag1", "shape average 100 mbps"] },
        { "class": "class-default", "actions": ["bandwidth remaining ratio 1"] } ] },
    "three-level": { "classes": [ { "class": "class-default",
        "actions": ["shape average 800 mbps", "service-policy two-level"] } ] },
    "flat": { "classes": [
        { "class": "voice", "actions": ["priority level 1"] },
        { "class": "class-default", "actions": ["bandwidth remaining ratio 1"] } ] }
  }
})");
}

// The line card and the agent's tables of one attach test or benchmark, in the current runtime
// directory. open() sets everything up and answers false with the failing step in *err.
class attach_card
{
  public:
    bool open(std::string *err)
    {
        save_card(0);
        plat::doc_save("config", policies());
        if (!qc::store_reload(err) || !step(true, "srv", err))
            return false;
        plat::srv_set_up("prm", true);
        prm_hash_reload();
        saved_srh_ = prm_srh_hdl;
        prm_srh_hdl = reinterpret_cast<rvp_prm_srh_t *>(0x10);
        if (!tsr_hal_tm_reload(err))
            return false;
        tsr_hal_tm_reset();
        forget();
        int exists = 0;
        if (!step(qos_ea_hal_config_tm_api_init(nullptr, nullptr) == QOS_EA_OK, "tm init", err) ||
            !step(reallocate_result_and_key_buffers(0) == QOS_EA_OK, "results", err) ||
            !step(qos_util_bundle_agg_pol_tables_init() == QOS_EA_OK, "agg pol", err) ||
            !step(qos_ea_chkpt_init(nullptr, &exists) == QOS_EA_OK, "chkpt", err) ||
            !step(qos_util_api_init() == 0, "store", err) ||
            !step(bsdb_tables_init() == 0, "bsdb", err) ||
            !step(init_acl_modify() == QOS_EA_OK, "acl", err) ||
            !step(dual_policy_classification_only_db_create() == QOS_EA_OK, "dual", err))
            return false;
        classes_.clear();
        static int evm_stand_in;
        prm_qos_stats_conn_opened = 1;
        // As the agent starts it: with the counter-read hooks.
        qos_ea_tallyra_start(reinterpret_cast<event_mgr_t *>(&evm_stand_in));
        tsr_pmlib_output_count_reset();
        opened_ = true;
        // The port's default queues are learned once, before any attach to the port.
        return step(qos_ea_get_port_default_queues(MAIN_IFH, 0, EGRESS) == QOS_EA_OK &&
                        qos_ea_get_port_default_queues(MAIN_IFH, 0, 0) == QOS_EA_OK,
                    "default queues", err);
    }
    void close()
    {
        plat::fault_clear_all();
        if (!opened_)
            return;
        opened_ = false;
        tallyra_shutdown();
        tsr_pmlib_output_count_reset();
        multi_policy_tables_destroy();
        name_link_db_delete(acl_2_policy);
        acl_2_policy = nullptr;
        bsdb_tables_destroy();
        // The store's index is made again by the next open().
        flat_index_reset(uidb_hash);
        std::free(uidb_hash);
        uidb_hash = nullptr;
        forget();
        prm_srh_hdl = saved_srh_;
        prm_hash_reload();
    }
    // The card's description; `engine_type` 0 keeps the platform's default engine.
    static void save_card(int engine_type)
    {
        plat::json card = {{"nps", 2},
                           {"interfaces",
                            {{{"ifh", MAIN_IFH},
                              {"pm_type", TSR_PM_MAPPED_IFT_MAIN},
                              {"port", (1u << 16) | 3u}}}}};
        if (engine_type)
            card["engine"] = {{"type", engine_type}};
        plat::doc_save("card", card);
    }
    static bool step(bool ok, const char *what, std::string *err)
    {
        if (!ok)
            *err = what;
        return ok;
    }
    static void forget()
    {
        km_forget_all();
        plat::chkpt_forget_all();
        qos_util_bundle_agg_pol_tables_free();
        std::memset(qos_ea_chkpt_tbl, 0, sizeof(qos_ea_chkpt_tbl));
    }

    static qos_target target_of(uint32_t ifh, uint32_t dir)
    {
        qos_target t{};
        t.ifh = ifh;
        t.caps = dir;
        return t;
    }

    // A main-interface record holding a downloaded reference on `policy`, resolved against 1
    // Gbit/s; not yet in the store. Null when the policy cannot be had.
    if_qos *make_record(const char *policy, uint32_t dir = EGRESS)
    {
        auto *r = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        r->ifh = MAIN_IFH;
        r->dir = dir;
        r->mapped_ift = TSR_PM_MAPPED_IFT_MAIN;
        r->intf_type = 1;
        r->chip = 1;
        r->port = (1u << 16) | 3u;
        r->np_port = 3;
        r->ul_id = QOS_UL_ID_PARENT;
        r->base_ul_id = QOS_BASE_UL_ID_NONE;
        r->uidb_index = 0x40;
        r->intf_kbps_configured = 1000000;
        r->intf_flags = dir == EGRESS ? IF_QOS_INTF_OUTPUT_STATS : 0;
        queue_init(&r->class_list, QOS_MAX_CLASSES);
        std::strcpy(r->policy_name, policy);
        r->qos_ifh = qos_ea_compose_qos_ifh(r);
        qos_target t = target_of(r->ifh, dir);
        char err[256] = {};
        const void *hd = nullptr;
        if (qos_client_get_policy(policy, &t, 0, err, &hd) != 0) {
            std::free(r);
            return nullptr;
        }
        r->policy_handle = const_cast<void *>(hd);
        r->km_unique = km_is_policy_map_unique(policy, 0, dir == EGRESS);
        return r;
    }
    // Resolves the record's policy into `res_`, which the programming below reads.
    qos_rc resolve(if_qos *r)
    {
        qos_port_shaper_pair l1 = {0, 0};
        const rate_param none = {0, QOS_RATE_UNIT_KBPS};
        qos_rc rc = qos_resolve_policy(r->policy_handle, r->ifh,
                                       {r->intf_kbps_configured, QOS_RATE_UNIT_KBPS}, none, 0,
                                       r->dir, &res_, 0, &l1, none, none, none, none);
        // As the record initialisation does: the walk must find as many classes.
        r->num_classes = uint16_t(res_.info.num_cl);
        r->policy_depth = uint8_t(res_.info.max_hierarchy);
        return rc;
    }
    // Makes, resolves, stores and programs a record as the main-interface attach does. On
    // failure the record is already undone (*out null) and the add's code returned.
    // A made, resolved and stored record, changed by `tweak` (when given) before it is stored;
    // null when it cannot be had.
    if_qos *stored_record(const char *policy, const std::function<void(if_qos *)> &tweak = {},
                          uint32_t dir = EGRESS)
    {
        if_qos *r = make_record(policy, dir);
        if (r == nullptr)
            return nullptr;
        if (tweak)
            tweak(r);
        if (resolve(r) != QOS_EA_OK || qos_util_insert_if_qos(r) != QOS_EA_OK) {
            (void)qos_ea_free_client_policy(r);
            std::free(r);
            return nullptr;
        }
        return r;
    }
    qos_rc attach(const char *policy, if_qos **out, const std::function<void(if_qos *)> &tweak = {})
    {
        *out = nullptr;
        if_qos *r = stored_record(policy, tweak);
        if (r == nullptr)
            return QOS_EA_ERR_INVALID;
        qos_rc rc = qos_ea_add_policy(r, &res_, 0, 0, &classes_);
        if (rc != QOS_EA_OK) {
            undo(r);
            return rc;
        }
        *out = r;
        return QOS_EA_OK;
    }
    // The removal of a record: client policy, store, hardware, memory.
    static qos_rc undo(if_qos *r)
    {
        qos_rc rc = qos_ea_free_client_policy(r);
        (void)qos_util_remove_if_qos(r);
        qos_rc hw = qos_ea_remove_hw_config(r, nullptr, nullptr);
        qos_rc mem = qos_ea_free_policy_mem(r, nullptr, 1);
        return rc != QOS_EA_OK ? rc : hw != QOS_EA_OK ? hw : mem;
    }

    // Configures policies() and "ps", a lone port shaper of 400 Mbit/s; false with `err` set when
    // the store does not take them.
    static bool configure_port_shaper_policy(std::string *err)
    {
        plat::json cfg = policies();
        cfg["policy_maps"]["ps"] = plat::json::parse(
            R"({ "classes": [ { "class": "class-default", "actions": ["shape average 400 mbps"] } ] })");
        plat::doc_save("config", cfg);
        return qc::store_reload(err);
    }
    // Every record of every checkpoint table, by table.
    static plat::json chkpt_json()
    {
        plat::json out = plat::json::object();
        for (uint32_t t = 1; t <= QOS_EA_CHKPT_TBL_MAX; t++) {
            uint64_t tblid = qos_ea_chkpt_tbl[t].tblid;
            if (tblid == 0)
                continue;
            chkpt_iter_t *it = nullptr;
            if (chkpt_iterate_start(tblid, &it) != QOS_EA_OK)
                continue;
            plat::json recs = plat::json::array();
            std::vector<uint8_t> buf(16384);
            for (;;) {
                uint64_t recid = 0;
                uint32_t len = uint32_t(buf.size());
                if (chkpt_iterate_next(it, 0, &recid, buf.data(), &len) != QOS_EA_OK || !recid)
                    break;
                recs.push_back({recid, std::vector<uint8_t>(buf.begin(), buf.begin() + len)});
            }
            chkpt_iterate_end(it);
            out[std::to_string(t)] = recs;
        }
        return out;
    }
    // How many saves the interface-record table has taken so far (0 when it cannot tell).
    static uint64_t if_qos_saves()
    {
        chkpt_tbl_stat_t st{};
        (void)chkpt_tbl_stat(qos_ea_chkpt_tbl[QOS_EA_CHKPT_TBL_IF_QOS].tblid, &st);
        return st.saves;
    }
    // What a save of every stored record (of those `which` takes) would change in the checkpoint:
    // nothing once an attach ended, whatever saves it held back until its last stage.
    static plat::json unsaved_changes(const std::function<bool(const if_qos *)> &which = {})
    {
        plat::json saved = chkpt_json();
        for (if_qos *r = qos_util_get_if_qos_list_head(); r; r = r->next)
            if (r->recid && (!which || which(r)))
                (void)qos_ea_chkpt_save_if_qos(r);
        return plat::json::diff(saved, chkpt_json());
    }
    static plat::json store_json()
    {
        plat::json out = plat::json::array();
        for (if_qos *r = qos_util_get_if_qos_list_head(); r; r = r->next)
            out.push_back({r->ifh, r->ul_ifh, r->dir, r->policy_name});
        return out;
    }
    // Whether the statistics library holds a map for `qos_ifh`.
    static bool has_statsid_map(uint64_t qos_ifh)
    {
        return qos_util_search_ifh_main_by_qos_ifh(qos_ifh) != nullptr;
    }

    plat::json snapshot() const
    {
        plat::json km = plat::ctl_dispatch({{"v", 1}, {"cmd", "km"}});
        qos_target t = target_of(MAIN_IFH, EGRESS);
        return {{"tm", tsr_hal_tm_show_json(0)},
                {"hash", prm_hash_dump_json()},
                {"wred", prm_wred_dump_json()},
                {"global_cfg", prm_global_cfg_dump_json()},
                {"km", km},
                {"km_tcam", km_tcam_count()},
                {"uidb", plat::uidb_show_json()},
                {"chkpt", chkpt_json()},
                {"store", store_json()},
                {"policy_refs", qos_client_policy_ref_count("two-level", &t)},
                {"statsid_maps", qos_util_num_ifh_main()},
                {"pm_output_count", tsr_pmlib_qos_provides_output_count(MAIN_IFH)}};
    }
    rvp_prm_srh_t *saved_srh_ = nullptr;
    bool opened_ = false;
    qos_ea_resolution res_;  // the last record's resolution, as its attach holds it
    qos_class_list classes_; // the last record's classes, as its attach holds them
};

} // namespace attach_test
