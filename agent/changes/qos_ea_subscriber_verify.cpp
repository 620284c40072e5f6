// The dry run of a parent's subscribers at the parent's reference bandwidth.
#include "agent/changes/qos_ea_subscriber_verify.h"

#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/stores/bng.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/overhead.h"
#include "agent/stores/policy_records.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "platform/np/np.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

// Error trace points of the dry run (the subscriber relations' numbering).
constexpr uint32_t TR_VERIFY_NOMEM = 0x900112;   // (bytes)
constexpr uint32_t TR_VERIFY_SEARCH = 0x900113;  // (ifh, rc)
constexpr uint32_t TR_VERIFY_REF_BW = 0x900114;  // (ifh)
constexpr uint32_t TR_VERIFY_POLICY = 0x900115;  // (ifh, rc)
constexpr uint32_t TR_VERIFY_RESOLVE = 0x900116; // (ifh, rc)

// Copies the value out by bytes, so `off` need not be aligned for T. Nothing is bounds-checked:
// `hdr` must be non-null and hold at least `off` + sizeof(T) bytes.
template <typename T> T hdr_read(const void *hdr, size_t off)
{
    T v;
    std::memcpy(&v, static_cast<const uint8_t *>(hdr) + off, sizeof(v));
    return v;
}

// The search status goes out through `rc` and the record through the return value, which stays
// null if the search sets nothing. The caller therefore tests both.
if_qos *search_if_qos(uint32_t ifh, uint32_t ul_ifh, uint32_t dir, uint32_t *rc)
{
    if_qos *found = nullptr;
    *rc = qos_util_search_if_qos(ifh, ul_ifh, 0, dir, &found, nullptr);
    return found;
}

// Resolver flags of one subscriber's dry run, composed afresh for each subscriber.
uint32_t subscriber_resolver_flags(const bng_params &params, uint32_t dir)
{
    uint32_t flags = 0;
    // The tax needs all three conditions: valid parameters, a subscriber that asks for it, and the
    // legacy engine.
    if (params.valid && params.atm_cell_tax && qos_ea_is_legacy_np_engine())
        flags |= QOS_RESOLVER_FLAGS_IMPOSE_ATM_CELL_TAX;
    // This flag and the next are negative: each is raised when its hardware mode is 0, telling the
    // resolver to do without that feature.
    if (hal_mode_l4_shaping_enabled == 0)
        flags |= QOS_RESOLVER_FLAGS_NO_L4_SHAPING;
    if (hal_mode_l4_3param_scheduler == 0)
        flags |= QOS_RESOLVER_FLAGS_NO_3PARAM_SCHEDULER;
    // Exactly one of the two subscriber flags is set. With `dir` 1 on a card that is not low-queue
    // it is the egress one; `dir` 1 on a low-queue card, or any other `dir`, gets the plain one.
    flags |= dir == 1 && !is_low_queue_card ? QOS_RESOLVER_FLAGS_SUBSCRIBER_EGRESS
                                            : QOS_RESOLVER_FLAGS_SUBSCRIBER;
    return flags;
}

// Verifies and resolves one subscriber's policy at `ref_bw_kbps`, programming nothing; returns
// 0 or the first refusal. The resolution is its own and dropped on return.
uint32_t verify_subscriber(const if_qos *parent, if_qos *sub, uint32_t ref_bw_kbps)
{
    static constexpr const char *fn = "qos_ea_verify_subscribers";
    uint32_t dir = parent->dir;
    uint32_t ancp_kbps = hdr_read<uint32_t>(sub->init_data, INIT_HDR_QOS_BW);
    qos_ea_verify_ctx ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.init_data = sub->init_data;
    // The interface type comes from the parent, while the attachment data and policy are the
    // subscriber's own.
    ctx.mapped_ift = parent->mapped_ift;
    qos_target target = {0, 0, sub->ifh, dir, {}};
    // Verification comes first, and the resolver runs only if it passes. Both get the same
    // reference and ANCP rates, so they judge the policy under the same conditions.
    uint32_t rc = qos_ea_verify_policy(sub->policy_handle, &ctx, dir, &target, ref_bw_kbps,
                                       ancp_kbps, 0, nullptr);
    if (rc != 0) {
        store_err_trace(TR_VERIFY_POLICY, sub->ifh, rc);
        store_debug(
            store_cat::error,
            "%s - qos_ea_verify_policy failed: ifh: %x dir: %u bw: %u kbps ancp: %u kbps error: %s",
            fn, sub->ifh, dir, ref_bw_kbps, ancp_kbps, cerr_strerror(rc));
        return rc;
    }

    bng_params params;
    get_bng_params(nullptr, sub->init_data, &params);
    uint32_t flags = subscriber_resolver_flags(params, dir);
    qos_ea_resolution res;
    // A reference into `res`, so the failure message below sees what the resolver wrote there.
    const resolver_policy_info &info = res.info;
    qos_port_shaper_pair port_shaper = {0, 0};
    rc = qos_resolve_policy(sub->policy_handle, sub->ifh, {ref_bw_kbps, QOS_RATE_UNIT_KBPS},
                            {ancp_kbps, QOS_RATE_UNIT_KBPS}, 0, dir, &res, flags, &port_shaper,
                            params.igmp_bw_usage, params.min_shape_bw, {0, QOS_RATE_UNIT_KBPS},
                            {0, QOS_RATE_UNIT_KBPS});
    if (rc != 0) {
        store_err_trace(TR_VERIFY_RESOLVE, sub->ifh, rc);
        store_debug(store_cat::error,
                    "%s - qos_resolve_policy failed: rc 0x%x bw %d dir %d ver_flags 0x%x err_str "
                    "%s policy %snum_cl %d "
                    "Status: %s",
                    fn, rc, ref_bw_kbps, dir, flags, info.err_str, sub->policy_name, info.num_cl,
                    cerr_strerror(rc));
    }
    return rc;
}

} // namespace

// Walks the parent's subscribers and stops at the first refusal, returning its code. A null parent
// is invalid; a parent without subscribers passes with 0.
uint32_t qos_ea_verify_subscribers(if_qos *parent)
{
    if (parent == nullptr)
        return QOS_EA_ERR_INVALID;
    if (parent->subscriber_hash == nullptr || hash_num_entries(parent->subscriber_hash) == 0)
        return 0;
    // Element 0 holds the count and the handles follow from index 1: with three subscribers,
    // ifhs[0] is 3 and the handles are ifhs[1] to ifhs[3]. The array must be freed here.
    uint32_t *ifhs = qos_ea_collect_subscribers(__func__, TR_VERIFY_NOMEM, parent->subscriber_hash);
    if (ifhs == nullptr)
        return QOS_RC_NO_MEMORY;

    uint32_t result = 0;
    for (uint32_t i = 1; i <= ifhs[0]; i++) {
        uint32_t rc = 0;
        if_qos *sub = search_if_qos(ifhs[i], parent->ul_ifh, parent->dir, &rc);
        // A handle that no longer yields a record is logged and skipped; `result` keeps its 0, so
        // a miss alone does not refuse the parent.
        if (rc != 0 || sub == nullptr) {
            qos_ea_log_subscriber_miss(__func__, TR_VERIFY_SEARCH, ifhs[i], parent->ul_ifh,
                                       parent->dir, rc);
            continue;
        }
        // A line restored at a start and not bound again yet is verified at its own replay;
        // a shaper replayed ahead of it must not be refused for it.
        if (sub->policy_handle == nullptr)
            continue;
        // Read only once a subscriber with a policy is found, so a parent value of 0 fails the run
        // only then. If every subscriber was skipped, the result is still 0.
        uint32_t ref_bw_kbps = parent->depth0_shaper_value;
        if (ref_bw_kbps == 0) {
            store_err_trace(TR_VERIFY_REF_BW, ifhs[i]);
            store_debug(store_cat::error, "%s - can't get valid ref_bw for subscriber %d\n",
                        __func__, ifhs[i]);
            result = QOS_RC_NOT_FOUND;
            // Leaves the loop instead of returning, so that the handle list is still freed below.
            break;
        }
        // Overwriting `result` loses no earlier error, since the loop continues only while it is
        // 0.
        result = verify_subscriber(parent, sub, ref_bw_kbps);
        if (result != 0)
            break;
    }
    std::free(ifhs);
    return result;
}
