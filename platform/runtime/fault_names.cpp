// The names of the platform calls that consult fault injection, for the "fault" command to
// refuse a name nothing consults. A service that gives a call a new fault name adds it here;
// tests/platform/runtime_test.cpp checks the platform's sources against this list.
#include <algorithm>
#include <iterator>

#include "platform/runtime/runtime_internal.h"

namespace plat
{
namespace
{

// Sorted, for the binary search below.
constexpr std::string_view fault_names[] = {
    "acl_sequential_walk",
    "chkpt_create",
    "chkpt_delete",
    "chkpt_get",
    "chkpt_init",
    "chkpt_iterate_next",
    "chkpt_iterate_start",
    "chkpt_kill_after_write",
    "chkpt_kill_mid_compact",
    "chkpt_kill_mid_write",
    "chkpt_register",
    "chkpt_save",
    "chkpt_tbl_stat",
    "chkpt_unregister",
    "chunk_create",
    "chunk_malloc",
    "debug_init_event",
    "debug_register",
    "edm_register",
    "es_acl_clib_init",
    "es_acl_get_definition",
    "es_acl_get_definition:ret_data",
    "es_acl_register_check_usage_callback",
    "es_acl_register_res_check_callback",
    "event_async_attach",
    "event_block",
    "event_conn_create",
    "event_conn_error",
    "event_conn_notify",
    "event_conn_open",
    "event_manager_create",
    "event_message_attach",
    "event_send_async",
    "event_timer_create",
    "ifh_2_channel_id",
    "ifh_2_egress_uidb_index",
    "ifh_2_ingress_uidb_index",
    "ifh_2_lag_id",
    "ifh_2_local_ifsubinst_subslot_ifsubinst_port",
    "ifh_2_port_info",
    "ifh_info",
    "imc_attr_find",
    "imc_attr_find_entry",
    "imc_conn_ctx_to_connid",
    "imc_control_server_bind",
    "imc_ea_notif_reply",
    "imc_ifhandle_is_virtual",
    "imc_register_callback",
    "imc_unregister_callback",
    "ipv4_acl_getlist_evm",
    "ipv6_acl_get_list_2",
    "km_add_class",
    "km_cm_get_policy_uidb_info_v2",
    "km_cm_program_policy",
    "km_cm_program_policy_replay",
    "km_cm_remove_policy",
    "km_cm_replay_add_intf_to_label",
    "km_compile_policy_map",
    "km_init_v2",
    "km_replay_label",
    "km_sync_tcam_entries",
    "lda_ifsubsys_get_info",
    "ltrace_init2",
    "msg_connect",
    "msg_reply",
    "msg_send",
    "platform_get_my_card_type",
    "platform_get_my_nodeid",
    "platform_get_node_name",
    "platform_ifhandle_is_bundle",
    "platform_ifhandle_is_l2",
    "prm_get_QID",
    "prm_mgr_open",
    "prm_stats_cl_bind",
    "prm_stats_cl_read_opt",
    "prm_stats_read",
    "qn_itcam_client_register",
    "qos_client_fab_register",
    "qos_client_free_policy",
    "qos_client_get_policy",
    "qos_client_lib_init",
    "qos_client_process_init_data",
    "qos_client_verify_policy",
    "qos_ea_engine_fill_bags",
    "qos_engine_get_q_stats_ids_from_node_hdl",
    "qosrm_init",
    "rvp_prm_mgr_open",
    "rvp_prm_srh_flow_qos_info",
    "rvp_prm_srh_global_cfg_get",
    "rvp_prm_srh_global_cfg_mod",
    "rvp_prm_srh_np_state_get",
    "rvp_prm_srh_qos_intf_add",
    "rvp_prm_srh_qos_intf_del",
    "rvp_prm_srh_qos_intf_get_hw_disp",
    "rvp_prm_srh_qos_intf_mod",
    "rvp_prm_srh_register",
    "rvp_prm_srh_reregister",
    "rvp_prm_srh_set_name",
    "rvp_prm_srh_wred_offset_add",
    "rvp_prm_srh_wred_offset_del",
    "rvp_prm_srh_wred_offset_reserve",
    "rvp_prm_stats_cl_bind",
    "rvp_uidb_mgr_open",
    "rvp_uidb_set_feature",
    "rvp_uidb_set_feature_batch",
    "scol_bind",
    "scol_register_id",
    "scol_specify_callback",
    "scol_update_stats",
    "sysdb_bind",
    "sysdb_edm_datalist_add",
    "sysdb_item_get",
    "sysdb_library_absent",
    "sysdb_register_notification",
    "sysmgr_get_respawn_count",
    "sysmgr_proc_ready",
    "tsr_hal_bulk_queue_depth_no_status",
    "tsr_hal_bulk_queue_depth_short",
    "tsr_hal_tm_config_short",
    "tsr_hal_tm_get_result_bad_status",
    "tsr_hal_tm_modify_no_rollback",
    "tsr_hal_tm_modify_rollback",
    "tsr_hal_tm_np_down",
    "tsr_hal_tm_port_shaper_fail",
    "tsr_hal_tm_stats_ids_count",
    "tsr_hal_wrapper_bulk_get_queue_depth",
    "tsr_hal_wrapper_config_policy_in_tm",
    "tsr_hal_wrapper_deallocate_nodes",
    "tsr_hal_wrapper_engine_op",
    "tsr_hal_wrapper_get_result",
    "tsr_hal_wrapper_modify_config",
    "tsr_hal_wrapper_open",
    "tsr_pmlib_find_all_subif",
    "tsr_pmlib_ifh_get_subscriber_info",
    "wd_set_rlimit",
};

// Calls that consult a fault under their own name and under "<call>:<instance>".
constexpr std::string_view fault_prefixes[] = {"debug_init_event:", "ltrace_init2:"};

} // namespace

// Answers in two stages: the whole name is looked up in the sorted table, and only when that
// misses is it tried against the prefixes that take an instance. Matching is exact and
// case-sensitive, with no trimming, so "prm_get_QID" is listed and "prm_get_qid" is not. The
// answer says only that the name is known here; nothing is set or consulted, and the function
// keeps no state between calls.
bool fault_name_listed(std::string_view call)
{
    // binary_search halves the table by comparing bytes, so an entry put out of order can be
    // reported as absent although it is there, and may hide its neighbours too. Byte order has a
    // few traps: capitals sort before lower-case letters, an underscore falls between the two, and
    // a name sorts before any longer name that begins with it, which is why
    // "es_acl_get_definition" stands ahead of "es_acl_get_definition:ret_data".
    if (std::binary_search(std::begin(fault_names), std::end(fault_names), call))
        return true;
    // The size test is strict, so a prefix with nothing after its colon is refused.
    // "ltrace_init2:" is 13 characters: "ltrace_init2:x" has 14 and its first 13 match, so it is
    // accepted, while "ltrace_init2:" alone fails 13 > 13. The instance text itself is not
    // checked. The bare "ltrace_init2" never matches here, since it lacks the colon, and is found
    // by the table search above instead.
    for (std::string_view prefix : fault_prefixes)
        if (call.size() > prefix.size() && call.substr(0, prefix.size()) == prefix)
            return true;
    // An empty name ends up here as well: it equals no table entry and is shorter than both
    // prefixes.
    return false;
}

} // namespace plat
