// Policy verification through the policy client library, with the rules of dual-policy pairs:
// a policy the checks learn to be one of a pair is checked against the pair's rules and verified
// again as such.
#include "common/errors.h"
#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_refusal.h"
#include "agent/policy/qos_ea_verify.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"

namespace
{

constexpr const char *VERIFY_POLICY = "qos_ea_verify_policy";
constexpr uint32_t TR_VERIFY_FAILED = 0x900142; // (rc, bw_kbps, dir, flags, error, policy)
constexpr uint32_t POLICY_NAME_MAX = 64;        // the header's name need not be terminated
constexpr size_t ERR_STR_BYTES = 256;

constexpr uint32_t IFT_BVI = 37;
// Both subscriber types are treated alike. They matter only to the root-level rule at the end of
// verify_policy.
constexpr uint32_t IFT_SUBSCRIBER_A = 65;
constexpr uint32_t IFT_SUBSCRIBER_B = 66;

// Verify flags handed to the library.
constexpr uint32_t VERIFY_FLAGS_BVI = 0x812;
// The BVI set with bit 0x400 added. Exactly one of the two sets is merged into the caller's flags.
constexpr uint32_t VERIFY_FLAGS_OTHER = 0xC12;
constexpr uint32_t VERIFY_FLAG_AGG_BUNDLE = 0x20;
constexpr uint32_t BW_RECORD_WORD_4 = 4;

constexpr uint32_t HDR_FLAG_SUB_PARENT = 0x20;

// The library gets these hooks together with the verify context. What they learn about the policy
// is read back from the context once the call returns. The last slot is left empty.
const qos_client_verify_cbs verify_cbs = {qos_ea_check_action_type, qos_ea_check_mark_type,
                                          qos_ea_check_match_type, qos_ea_check_police_action_type,
                                          nullptr};

// Null when the context carries no init data, so callers test the result before reading the
// header.
const qos_ea_init_data_hdr *header_of(const qos_ea_verify_ctx *ctx)
{
    return static_cast<const qos_ea_init_data_hdr *>(ctx->init_data);
}

// Asks the library once; reports a refusal three ways and returns the library's code.
uint32_t verify_once(void *policy_handle, qos_ea_verify_ctx *ctx, const qos_target *target,
                     const qos_client_bw_info *bw, uint32_t flags)
{
    // Starts zeroed, so a refusal without any text is still logged as an empty string.
    char err_str[ERR_STR_BYTES] = {};
    qos_ea_debug_named(QOS_EA_DBG_CAPS, VERIFY_POLICY,
                       "%s - Bandwidth: %u, dir: %u, verify_flags: %u", bw->bw_kbps, bw->dir,
                       flags);
    uint32_t rc = uint32_t(
        qos_client_verify_policy(policy_handle, target, bw, err_str, &verify_cbs, flags, ctx));
    if (rc == 0)
        return 0;
    // The text comes from the library, so the last byte is forced to zero before the buffer is
    // printed as a string.
    err_str[ERR_STR_BYTES - 1] = '\0';
    const qos_ea_init_data_hdr *hdr = header_of(ctx);
    // One byte longer than the header's name and zeroed, so a name that fills all 64 bytes still
    // ends in a terminator. Without a header the name prints empty.
    char name[POLICY_NAME_MAX + 1] = {};
    if (hdr)
        std::memcpy(name, hdr->policy_name, POLICY_NAME_MAX);
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_VERIFY_FAILED, rc, bw->bw_kbps, bw->dir, flags,
                 (const char *)err_str, (const char *)name);
    qos_ea_log_refusal(err_str, rc);
    qos_ea_debug_named(
        QOS_EA_DBG_ERROR, VERIFY_POLICY,
        "%s - qos_client_verify_policy failed: rc 0x%x bw %d dir %d ver_flags 0x%x err_str "
        "%s policy %s Status: %s",
        rc, bw->bw_kbps, bw->dir, flags, err_str, name, cerr_strerror(rc));
    return rc;
}

// Writes the learned dual-policy type back into the caller's record.
void write_back_policy_type(const qos_ea_verify_ctx *ctx, multi_policy_info *mpi)
{
    mpi->policy_type = 1;
    mpi->seq_id = ctx->seq_id;
    mpi->learned = 1;
    // The whole field is cleared first and the copy stops one byte short of its size. A long name
    // is therefore cut but always terminated, and nothing of an older name remains behind a
    // shorter one.
    std::memset(mpi->policy_name, 0, sizeof(mpi->policy_name));
    if (const qos_ea_init_data_hdr *hdr = header_of(ctx))
        std::memcpy(mpi->policy_name, hdr->policy_name,
                    strnlen(hdr->policy_name, sizeof(mpi->policy_name) - 1));
    qos_ea_debug_named(QOS_EA_DBG_CAPS, VERIFY_POLICY,
                       "%s - The right policy type is SEQUENCE_ID  id %d", ctx->seq_id);
}

// A missing header counts as not being a subscriber.
bool is_subscriber(const qos_ea_init_data_hdr *hdr)
{
    return hdr && (hdr->intf_type == IFT_SUBSCRIBER_A || hdr->intf_type == IFT_SUBSCRIBER_B);
}

} // namespace

// Checks a policy of a dual-policy pair against the attachment it is meant for: first the
// interface type, then direction and attachment features. Returns 0 or the code of the first rule
// broken. It changes nothing in the context, so verify_policy can run it both before and after the
// library's check.
uint32_t qos_ea_verify_multi_policy_apply_config(const qos_ea_verify_ctx *ctx, uint32_t dir)
{
    const qos_ea_init_data_hdr *hdr = ctx ? header_of(ctx) : nullptr;
    if (!hdr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Invalid params in %s ", __func__);
        return QOS_EA_ERR_INVALID;
    }
    uint32_t ift = ctx->mapped_ift;
    if (ift != TSR_PM_MAPPED_IFT_BUNDLE && ift != TSR_PM_MAPPED_IFT_MAIN &&
        ift != TSR_PM_MAPPED_IFT_SUB && ift != TSR_PM_MAPPED_IFT_BUNDLE_SUB) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Multipolicy is not supported on interface of type %d",
                     ift);
        return ERR_MULTI_INTF;
    }
    const char *what = nullptr;
    uint32_t rc = 0;
    // The first matching rule decides the code. An ingress policy that also has accounting gets
    // ERR_MULTI_INGRESS, never ERR_MULTI_ACCT.
    if (dir != 1) {
        what = "ingress direction";
        rc = ERR_MULTI_INGRESS;
    } else if (hdr->instance_name[0] != '\0') {
        what = "shared-policy-instance";
        rc = ERR_MULTI_SPI;
    } else if (hdr->attach_flags & IM_ATTACH_SFRAG_PARENT) {
        what = "service-fragment";
        rc = ERR_MULTI_SFRAG;
    } else if (hdr->acct_type != 0) {
        what = "accounting";
        rc = ERR_MULTI_ACCT;
    } else if (hdr->attach_flags & HDR_FLAG_SUB_PARENT) {
        what = "subscriber-parent";
        rc = ERR_MULTI_SUB_PARENT;
    }
    if (rc)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Marking/Matching on traffic-class not supported%s%s",
                     rc == ERR_MULTI_ACCT ? "with " : (rc == ERR_MULTI_INGRESS ? "in " : "on "),
                     what);
    return rc;
}

namespace
{

// Verifies once with the policy type known so far. If that pass asks for the sequence type, it
// records what was learned and verifies a second time. The subscriber root rule comes last, on a
// policy the library has accepted.
uint32_t verify_policy(void *policy_handle, qos_ea_verify_ctx *ctx, uint32_t caps_type,
                       qos_target *target, uint32_t bw_kbps, uint32_t verify_flags,
                       multi_policy_info *mpi)
{
    if (!ctx)
        return QOS_EA_ERR_INVALID;
    uint32_t dir = qos_ea_caps_type_to_dir(caps_type);
    qos_client_bw_info bw = {bw_kbps, BW_RECORD_WORD_4, 0, dir};
    const qos_ea_init_data_hdr *hdr = header_of(ctx);
    uint32_t flags = verify_flags;
    // A missing header selects the non-BVI set, since the null test comes before the type
    // comparison.
    flags |= hdr && hdr->intf_type == IFT_BVI ? VERIFY_FLAGS_BVI : VERIFY_FLAGS_OTHER;
    if (ctx->agg_bundle)
        flags |= VERIFY_FLAG_AGG_BUNDLE;

    // A type the caller already knows replaces the one in the context. The sequence id is taken
    // over only for type 1, the pair type; otherwise the context keeps its own.
    if (mpi) {
        ctx->policy_type = mpi->policy_type;
        if (mpi->policy_type == 1)
            ctx->seq_id = mpi->seq_id;
    }
    // A policy already known to be one of a pair must pass the pair's rules before the library is
    // asked at all.
    if (ctx->policy_type == 1)
        if (uint32_t rc = qos_ea_verify_multi_policy_apply_config(ctx, dir))
            return rc;
    if (uint32_t rc = verify_once(policy_handle, ctx, target, &bw, flags))
        return rc;

    // Cleared before the second pass and not tested after it, so there is at most one repeat.
    if (ctx->needs_seq_type) {
        ctx->needs_seq_type = 0;
        // The caller's record is updated before the pair's rules are checked, so it holds the
        // learned type even when the policy is then refused. Without a record the type stays in
        // the context only.
        if (mpi)
            write_back_policy_type(ctx, mpi);
        // The type may have become 1 during the first pass, in which case the check above was
        // skipped.
        if (ctx->policy_type == 1)
            if (uint32_t rc = qos_ea_verify_multi_policy_apply_config(ctx, dir))
                return rc;
        qos_ea_debug_named(QOS_EA_DBG_CAPS, VERIFY_POLICY,
                           "%s - Re-verifying the policy with the right policy-type");
        if (uint32_t rc = verify_once(policy_handle, ctx, target, &bw, flags))
            return rc;
    }

    qos_ea_debug_named(QOS_EA_DBG_CAPS, VERIFY_POLICY,
                       "%s - max_hier_levels:%d non_cd_at_root:%d bw_at_root:%d prio>3:%d",
                       ctx->max_hier_levels, ctx->non_cd_at_root, ctx->bw_at_root,
                       ctx->prio_above_3);
    // All four conditions must hold for a refusal. A policy of one or three levels, or a caps_type
    // of 0, passes here whatever its root classes are.
    if (ctx->max_hier_levels == 2 && ctx->non_cd_at_root && is_subscriber(hdr) && caps_type != 0) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, VERIFY_POLICY,
                           "%s - Only class-default supported at root-level in 2-level "
                           "policy attached to subscriber interfaces\n");
        return QOS_VERIFY_ERR_SUBSCRIBER_ROOT;
    }
    return 0;
}

} // namespace

// The unnamed argument is ignored. The work sits in verify_policy so that each of its many returns
// passes through the single exit trace here.
uint32_t qos_ea_verify_policy(void *policy_handle, qos_ea_verify_ctx *ctx, uint32_t caps_type,
                              qos_target *target, uint32_t bw_kbps, uint32_t, uint32_t verify_flags,
                              multi_policy_info *mpi)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    uint32_t rc = verify_policy(policy_handle, ctx, caps_type, target, bw_kbps, verify_flags, mpi);
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", int(rc));
    return rc;
}
