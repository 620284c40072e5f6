// Police action programming: the copy of a police action and its traffic-manager policers.
#include "agent/policy/qos_ea_police.h"

#include <cstdio>
#include <cstring>

#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_log.h"
#include "agent/policy/qos_ea_action.h"
#include "agent/stores/bundle_agg_pol.h"
#include "agent/stores/qos_mode_cfg.h"
#include "agent/stores/small_ops.h"

namespace
{

// Police traces go to the "misc" category until the agent has a category of their own.
constexpr store_cat CAT_PACTION = store_cat::misc;

// Matches the two-element conform, exceed and violate arrays of qos_ea_police_record, so raising
// it means growing those arrays and the offsets asserted for them.
constexpr uint32_t MAX_POLICE_RESULTS = 2;
constexpr uint32_t MAX_POLICE_LEVELS = 3;
// Compared with a strict greater-than, so a rate of exactly 1500000 still counts as low and
// 1500001 is the first high one.
constexpr uint32_t HIGH_RATE_KBPS = 1500000;
// Unit codes stored beside a value in rate_param. UNIT_PPS is only compared with the unit the
// action resolves to, while the other two label the catch-all figures written into the record.
constexpr uint32_t UNIT_PPS = 10;
constexpr uint32_t UNIT_KBPS = 6;
constexpr uint32_t UNIT_BYTES = 1;
constexpr size_t NAME_MAX_CHARS = 64;

// The match kinds a colour class may use.
bool color_kind_ok(uint32_t kind)
{
    switch (kind) {
    case PLWKR_MATCH_DSCP:
    case PLWKR_MATCH_PREC:
    case PLWKR_MATCH_MPLS_EXP_TOP:
    case PLWKR_MATCH_COS:
    case PLWKR_MATCH_QOS_GROUP:
    case PLWKR_MATCH_DISCARD_CLASS:
        return true;
    default:
        return false;
    }
}

// The value lists of the colour kinds share one head: a count and a pointer to the values.
struct match_list_head {
    uint32_t count;
    const uint8_t *values;
};
// read_color views the match data through match_list_head whatever the kind, so these asserts stop
// the build if the values pointer moves in one of the list types.
static_assert(offsetof(match_list_head, values) == offsetof(plwkr_match_u8_ranges, ranges));
static_assert(offsetof(match_list_head, values) == offsetof(plwkr_match_u16_ranges, ranges));
static_assert(offsetof(match_list_head, values) == offsetof(plwkr_match_u8_values, values));

// Reads the single match of a colour class map: its kind and the first byte of its values.
qos_rc read_color(const plwkr_cmap *cmap, uint32_t wflags, const char *which, uint32_t *kind,
                  uint8_t *value)
{
    // A colour is recorded as one kind and one value, so a class map with no match or with several
    // cannot be represented and is refused.
    uint32_t n = plwkr_cmap_get_num_matches(cmap, wflags);
    if (n != 1) {
        store_debug(store_cat::error, "%s - %s num_matches %d != 1", __func__, which, int(n));
        return QOS_EA_ERR_INVALID;
    }
    const void *data = nullptr;
    uint32_t mflags = 0;
    plwkr_cmap_get_next_cmatch_data(cmap, nullptr, wflags, kind, &data, &mflags);
    const auto *list = static_cast<const match_list_head *>(data);
    if (!list || !list->count || !list->values) {
        store_debug(store_cat::error, "%s - %s cmatch data NULL", __func__, which);
        return QOS_EA_ERR_INVALID;
    }
    if (!color_kind_ok(*kind)) {
        store_debug(store_cat::error, "%s - illegal type %d", __func__, int(*kind));
        return QOS_EA_ERR_INVALID;
    }
    *value = list->values[0];
    return 0;
}

// Copies one result list (conform, exceed or violate) of at most two actions.
qos_rc copy_results(plwkr_var count_var, const plwkr_police_action_entry *entries,
                    const walk_stack_entry *stack, uint32_t depth, const char *which,
                    uint32_t *count, qos_ea_police_action *out)
{
    *count = plwkr_get_var_uint32_val(count_var, stack, depth);
    // The count comes from the policy and bounds the loop below, so it has to be checked before
    // anything is written to the two-element output array.
    if (*count > MAX_POLICE_RESULTS) {
        store_debug(store_cat::error, "%s - %s actions > 2", __func__, which);
        return QOS_EA_ERR_INVALID;
    }
    // A null entry list is accepted only with a count of zero, which simply records an empty
    // result.
    if (*count && !entries) {
        store_debug(store_cat::error, "%s - %s actions without entries", __func__, which);
        return QOS_EA_ERR_INVALID;
    }
    for (uint32_t i = 0; i < *count; i++) {
        const plwkr_police_action_entry &e = entries[i];
        qos_ea_police_action &a = out[i];
        // Clearing the slot first leaves the mark fields zero for actions other than a mark, so
        // nothing from an earlier copy survives in it.
        a = {};
        a.action = plwkr_get_var_uint32_val(e.action, stack, depth);
        if (a.action == PLWKR_POLICE_MARK) {
            a.mark_type = plwkr_get_var_uint32_val(e.value1, stack, depth);
            a.mark_value = plwkr_get_var_uint32_val(e.value2, stack, depth);
            a.extra = plwkr_get_var_uint8_val(e.extra8, stack, depth);
        }
    }
    return 0;
}

// Writes the four rates and bursts of the action (walker order CIR, BC, PIR, BE) into the
// record's order CIR, PIR, BC, BE starting at `dst`.
void copy_rates(const plwkr_police_data *d, const walk_stack_entry *stack, uint32_t depth,
                rate_param *dst)
{
    // The destination must be the first of four adjacent rate_param fields. Each takes 8 bytes, so
    // starting at own_cir (offset 164) the last write lands on own_be at 188 and ends at 196, the
    // size of the record.
    plwkr_get_var_uint32_param_val(stack, depth, &d->cir, &dst[0]);
    plwkr_get_var_uint32_param_val(stack, depth, &d->pir, &dst[1]);
    plwkr_get_var_uint32_param_val(stack, depth, &d->bc, &dst[2]);
    plwkr_get_var_uint32_param_val(stack, depth, &d->be, &dst[3]);
}

// Statistics mode and token-bucket algorithm by policer type. Returns 0 or QOS_EA_ERR_INVALID.
qos_rc select_algo(class_info *ci, uint32_t policer_type, police_params *target)
{
    tmp *t = ci->tmp;
    // Reads the color_aware value of the target, so the caller has to set it before calling. A
    // class whose parent is a coupled parent never gets the colour-aware algorithm 4.
    bool aware_top = target->color_aware && t->parent_coupled_parent == 0;
    // Only the two statistics bits are cleared, because the modes are ORed in below and an old one
    // would mix with the new. The coupled-child bit stays: flags 0x14 become 0x10 here, and 0x18
    // after a 1R3C policer.
    ci->police_flags &= ~CLASS_POLICE_STATS_MODE_MASK;
    switch (policer_type) {
    case QOS_POLICER_1R2C:
        ci->police_flags |= CLASS_POLICE_STATS_MODE_01;
        target->tb_algo = aware_top ? 4 : 1;
        break;
    case QOS_POLICER_1R3C:
        // This type uses algorithm 2 whether or not the policer is colour-aware, unlike 1R2C and
        // 2R3C.
        ci->police_flags |= CLASS_POLICE_STATS_MODE_10;
        target->tb_algo = 2;
        break;
    case QOS_POLICER_2R3C:
        ci->police_flags |= CLASS_POLICE_STATS_MODE_11;
        target->tb_algo = aware_top ? 4 : 3;
        break;
    case QOS_POLICER_CONFORM_AWARE_PARENT:
        ci->police_flags |= CLASS_POLICE_STATS_MODE_01;
        // Besides using the statistics mode and algorithm of a plain 1R2C policer, this type marks
        // the class itself through ehip_policer. The parent's counterpart, parent_ehip_policer, is
        // what couple hands to a coupled child.
        t->ehip_policer = 1;
        target->tb_algo = 1;
        break;
    case QOS_POLICER_UNDER_PARENT_POLICER:
        // No statistics mode is set here, so the two mode bits stay zero after the clearing above.
        ci->police_flags |= CLASS_POLICE_COUPLED_CHILD;
        target->tb_algo = 5;
        break;
    case QOS_POLICER_NONE:
        store_debug(store_cat::error, "%s - policer type none", __func__);
        return QOS_EA_ERR_INVALID;
    default:
        store_debug(store_cat::error, "%s - illegal policer type", __func__);
        return QOS_EA_ERR_INVALID;
    }
    store_debug(CAT_PACTION, "%s - tb_algo type = %d", __func__, int(target->tb_algo));
    return 0;
}

// Coupling of the class's policer with its parent's or child's. Returns 0 or the refusal.
qos_rc couple(class_info *ci, const per_class_rate *rate, police_params *target, uint32_t *bits)
{
    tmp *t = ci->tmp;
    t->coupled_parent = rate->parent_policer;
    // Coupling spans one parent and its child only, so a class cannot be the child of one pair and
    // the parent of another.
    if (t->coupled_parent && t->parent_coupled_parent) {
        store_debug(store_cat::error, "%s - coupled child is also coupled parent", __func__);
        return QOS_EA_ERR_COUPLED_CHILD_PARENT;
    }
    // Parent and child both set coupled to 1; what tells them apart is the policy flag added to
    // bits, plus the police_flags bit that only the child gets.
    if (t->coupled_parent) {
        target->coupled = 1;
        *bits |= POLICY_FLAG_COUPLED_PARENT;
    } else if (t->parent_coupled_parent) {
        target->coupled = 1;
        target->max_tx_rate_valid = uint8_t(rate->max_tx_rate_valid);
        target->parent_ehip = uint8_t(t->parent_ehip_policer);
        ci->police_flags |= CLASS_POLICE_COUPLED_CHILD;
        *bits |= POLICY_FLAG_COUPLED_CHILD;
    } else {
        // Written explicitly because the record may hold values from an earlier pass or from a
        // previous policer setup.
        target->coupled = 0;
        target->parent_ehip = 0;
    }
    return 0;
}

} // namespace

qos_rc qos_ea_copy_paction_police(const plwkr_police_data *data, class_info *ci,
                                  const per_class_rate *rate, const walk_stack_entry *stack,
                                  uint32_t depth, uint32_t copy_mode, uint16_t *mqc_flags)
{
    *mqc_flags |= MQC_ACTION_POLICE;
    if (!data || !ci) {
        store_debug(store_cat::error, "%s - bad input action_data %p, class_info %p", __func__,
                    static_cast<const void *>(data), static_cast<void *>(ci));
        return QOS_EA_ERR_INVALID;
    }
    tmp *t = ci->tmp;
    if (!t) {
        store_debug(store_cat::error, "%s - bad input class_info->tmp %p", __func__,
                    static_cast<void *>(t));
        return QOS_EA_ERR_INVALID;
    }
    qos_ea_police_record *rec = qos_ea_tmp_police_record(t);
    // Keeps a pointer, not a copy. qos_ea_paction_police reads the shared-bucket type and colour
    // class maps through it, so the action data has to outlive this step. The cast only fits the
    // field's type; that function reads it as const again.
    t->police_action = const_cast<plwkr_police_data *>(data);
    rate_param cir = {};
    plwkr_get_var_uint32_param_val(stack, depth, &data->cir, &cir);
    // Taken from the class's own CIR in every copy mode, so it still tells the class's unit when
    // the catch-all figures replace cir below.
    rec->cir_pps = cir.unit == UNIT_PPS ? 1 : 0;

    if (data->sbuck_type != PLWKR_SBUCK_NONE) {
        t->sbuck_type = data->sbuck_type;
        snprintf(t->sbuck_name, NAME_MAX_CHARS + 1, "%s", data->sbuck_name ? data->sbuck_name : "");
        store_debug(CAT_PACTION, "%s - %s: sbuck_type %d Name %s", __func__, t->class_name,
                    int(t->sbuck_type), t->sbuck_name);
    }

    // Other copy modes leave the rates and the catchall mark of the record untouched; the result
    // lists and colours are copied in every mode.
    if (copy_mode == QOS_EA_COPY_MODE_REFRESH) {
        // A flow-key class shows the catch-all rates in its main fields and keeps its own in the
        // own_ fields. Without a resolved record the class is treated as an ordinary one.
        if (rate && (rate->valid_fields & QOS_RATE_VALID_FLOW_KEY)) {
            rec->catchall = 1;
            rec->cir = {catchall_police_params.cir_kbps, UNIT_KBPS};
            rec->pir = {catchall_police_params.pir_kbps, UNIT_KBPS};
            rec->bc = {catchall_police_params.bc_bytes, UNIT_BYTES};
            rec->be = {catchall_police_params.be_bytes, UNIT_BYTES};
            copy_rates(data, stack, depth, &rec->own_cir);
        } else {
            rec->catchall = 0;
            copy_rates(data, stack, depth, &rec->cir);
        }
    }

    // The three lists are copied in order and the first refusal ends the copy, so colours are
    // looked at only when all the lists are valid.
    qos_rc rc = copy_results(data->conform_count, data->conform, stack, depth, "conform",
                             &rec->num_conform, rec->conform);
    if (!rc)
        rc = copy_results(data->exceed_count, data->exceed, stack, depth, "exceed",
                          &rec->num_exceed, rec->exceed);
    if (!rc)
        rc = copy_results(data->violate_count, data->violate, stack, depth, "violate",
                          &rec->num_violate, rec->violate);
    if (rc)
        return rc;
    rc = qos_ea_copy_police_color_aware(data, rec, stack);
    if (rc)
        store_debug(store_cat::error, "%s - color_aware_copy_fail", __func__);
    return rc;
}

qos_rc qos_ea_copy_police_color_aware(const plwkr_police_data *data, qos_ea_police_record *rec,
                                      const walk_stack_entry *stack)
{
    if (!data->conform_color.cmap)
        return 0;
    // The flags of the outermost walk entry are used for both class maps, not those of the class's
    // own depth.
    uint32_t wflags = stack[0].flags;
    uint32_t kind = 0;
    uint8_t value = 0;
    qos_rc rc = read_color(data->conform_color.cmap, wflags, "conform-color", &kind, &value);
    if (rc)
        return rc;
    rec->conform_color_type = kind;
    rec->conform_color_value = value;
    // Cleared before the exceed class map is read, so a missing or refused exceed colour leaves
    // the record saying there is none.
    rec->exceed_color_present = 0;
    store_debug(CAT_PACTION, "%s - Conform-color type %d val %d", __func__, int(kind), value);
    if (!data->exceed_color.cmap)
        return 0;
    uint32_t ekind = 0;
    rc = read_color(data->exceed_color.cmap, wflags, "exceed-color", &ekind, &value);
    if (rc)
        return rc;
    // The record has a single type field, which keeps the conform kind. A differing exceed kind is
    // only traced and its value is still stored.
    if (ekind != kind)
        store_debug(CAT_PACTION, "%s - conform-color type %d != exceed-color type %d", __func__,
                    int(kind), int(ekind));
    rec->exceed_color_present = 1;
    rec->exceed_color_value = value;
    store_debug(CAT_PACTION, "%s - Exceed-color type %d val %d", __func__, int(ekind), value);
    return 0;
}

// Works on one target record from start to end: the first policer normally, the second when a
// catch-all takes the first place. Colour awareness is settled before the algorithm, and coupling
// before the flags are published, since each later step reads the earlier result.
qos_rc qos_ea_paction_police(if_qos *ifq, class_info *ci, const per_class_rate *rate)
{
    tmp *t = ci->tmp;
    // Counted before the check, so the calls that bring the counter to 1, 2 and 3 pass and the one
    // that makes it 4 is refused.
    t->police_levels++;
    if (t->police_levels > MAX_POLICE_LEVELS) {
        store_debug(store_cat::error, "%s - police actions on more than three levels", __func__);
        return QOS_EA_ERR_INVALID;
    }
    // Points into tm_config itself, so every assignment through target changes the class's
    // configuration at once, even when a later check returns an error.
    police_params *target = qos_ea_tm_police(t, TM_CFG_POLICE_FIRST);
    bool catchall = rate->valid_fields & QOS_RATE_VALID_FLOW_KEY;
    if (catchall) {
        *target = catchall_police_params;
        uint32_t one = 1;
        // Tells the configuration that the second record is in use. From here target is that
        // second record, and the class's own rates, algorithm and coupling go there behind the
        // catch-all.
        memcpy(t->tm_config + TM_CFG_SECOND_POLICE_PRESENT, &one, sizeof one);
        target = qos_ea_tm_police(t, TM_CFG_POLICE_SECOND);
        store_debug(CAT_PACTION, "%s - catch all policer is configured", __func__);
    }
    // A policer running under its parent's policer is let through without the valid bit; every
    // other type needs resolved rates.
    if (!(rate->valid_fields & QOS_RATE_VALID_POLICER) &&
        rate->policer_type != QOS_POLICER_UNDER_PARENT_POLICER) {
        store_debug(store_cat::error, "%s - police configured, but rates invalid", __func__);
        return QOS_EA_ERR_INVALID;
    }
    const auto *pa = static_cast<const plwkr_police_data *>(t->police_action);
    // The action pointer is null when no copy step stored one. The class then counts as neither
    // shared nor colour-aware, and the bundle lookup is skipped.
    bool sbuck_refers = pa && pa->sbuck_type == PLWKR_SBUCK_REFERS;
    uint32_t bits = sbuck_refers ? POLICY_FLAG_SHARED_POLICER : 0;
    if (ifq->bndl && bundle_agg_policer_cfg && pa) {
        bundle_agg_pol *entry = nullptr;
        qos_rc rc = qos_util_search_bundle_agg_pol_hash_tbl(ifq->ifh, ifq->dir, uint16_t(ifq->chip),
                                                            ci->walk_idx, &entry);
        // A nonzero code is a failed lookup and ends the programming. Success with a null entry
        // just means that no aggregate policer is shared for this class.
        if (rc) {
            store_debug(store_cat::error,
                        "%s - %s: qos_util_search_bundle_agg_pol_hash_tblfailed due to %d ",
                        __func__, t->class_name, int(rc));
            return rc;
        }
        if (entry)
            bits = POLICY_FLAG_SHARED_POLICER;
    }
    if (pa && (pa->conform_color.cmap || pa->exceed_color.cmap)) {
        target->color_aware = 1;
        bits |= POLICY_FLAG_COLOR_AWARE;
    } else {
        target->color_aware = 0;
    }
    // A class that refers to a shared bucket selects no algorithm or statistics mode of its own,
    // so both keep their present values. A policer shared through the bundle table still goes
    // through the selection.
    if (!sbuck_refers) {
        qos_rc rc = select_algo(ci, rate->policer_type, target);
        if (rc)
            return rc;
    }
    target->pps = rate->policer_pps ? 1 : 0;
    target->cir_kbps = rate->cir.value;
    target->bc_bytes = rate->bc.value;
    target->pir_kbps = rate->pir.value;
    target->be_bytes = rate->be.value;
    store_debug(CAT_PACTION, "%s - cir %u kbps, pir %u kbps, bc %u kb, be %u kb\n tb_algo %d",
                __func__, target->cir_kbps, target->pir_kbps, target->bc_bytes, target->be_bytes,
                int(target->tb_algo));
    // Either rate above the limit is enough: CIR 1000000 with PIR 2000000 is high. For a flow-key
    // class these are its own rates, not those of the catch-all.
    bool high = target->cir_kbps > HIGH_RATE_KBPS || target->pir_kbps > HIGH_RATE_KBPS;
    bits |= high ? POLICY_FLAG_POLICE_HIGH_RATE : POLICY_FLAG_POLICE_LOW_RATE;
    qos_rc rc = couple(ci, rate, target, &bits);
    if (rc)
        return rc;
    // policy_flags keeps the low 16 bits, while the program word in tm_config takes all 32. Both
    // are ORed so that bits set by other actions of the class remain.
    t->policy_flags |= uint16_t(bits);
    uint32_t word;
    memcpy(&word, t->tm_config + TM_CFG_PROG_BITS, sizeof word);
    word |= bits;
    memcpy(t->tm_config + TM_CFG_PROG_BITS, &word, sizeof word);
    // The catch-all record keeps its own rates but has to run with the same algorithm and coupling
    // as the policer behind it. This comes last because select_algo and couple fill those fields
    // of the second record.
    if (catchall) {
        police_params *first = qos_ea_tm_police(t, TM_CFG_POLICE_FIRST);
        first->tb_algo = target->tb_algo;
        first->coupled = target->coupled;
        first->parent_ehip = target->parent_ehip;
        first->max_tx_rate_valid = target->max_tx_rate_valid;
    }
    return 0;
}
