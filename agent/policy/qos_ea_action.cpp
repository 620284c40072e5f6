// Policy action processing: the copy step that records a class's actions and the processing step
// that programs them.
#include "agent/policy/qos_ea_action.h"

#include <cstdio>
#include <cstring>

#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/policy/qos_ea_police.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/small_ops.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

// Null until qos_ea_action_set_wred installs a handler; the queuing path tests it before calling.
qos_ea_wred_action_fn wred_action = nullptr;

// Action traces go to the "misc" category until the agent has a category of their own.
constexpr store_cat CAT_PACTION = store_cat::misc;

// `intf_flags` bits as this step reads and writes them.
constexpr uint8_t INTF_PRP_FLAG = 0x02;     // cleared by an explicit minimum bandwidth
constexpr uint8_t INTF_SHAPE_FLAG = 0x04;   // copied into the shaper record
constexpr uint8_t INTF_QUEUE_RATED = 0x08;  // a queuing class passed the rate step
constexpr uint8_t INTF_SATELLITE_IF = 0x10; // satellite interface

// `police_flags` bits of a class.
constexpr uint16_t POLICE_FLAGS_QUEUE = 0x0080;
// Contains the 0x0080 bit as well, so a test for POLICE_FLAGS_QUEUE also matches a class with its
// own queue.
constexpr uint16_t POLICE_FLAGS_OWN_QUEUE = 0x00c0;
constexpr uint16_t POLICE_FLAGS_CAC = 0x0100;

// `node_flags` bit 4: the class uses a default or parent queue.
constexpr uint16_t NODE_FLAGS_DEFAULT_QUEUE = 0x10;

// `class_flags2` bits of a flow-admission class.
constexpr uint8_t CLASS_FLAGS2_NO_FLOW = 0x01;
constexpr uint8_t CLASS_FLAGS2_FLOW = 0x02;
constexpr uint8_t CLASS_FLAGS2_CAC_DROP = 0x10;

// Lies outside the real priorities 0 to 6, so count_queue puts it in the last slot.
constexpr uint8_t PRIO_NONE = 16;
// Floor applied to the programmed limit only; the value kept for show is taken before it.
constexpr uint32_t QUEUE_LIMIT_MIN_BYTES = 100000;
constexpr uint32_t MAX_MARKS = 2;
// Excludes the terminator: a destination needs 65 bytes.
constexpr size_t NAME_MAX_CHARS = 64;

constexpr uint32_t UNIT_BYTES = 1;
constexpr uint32_t UNIT_US = 11;
constexpr uint32_t UNIT_MS = 12;

// tm_config is a byte block addressed by offset; memcpy lets a field sit at an unaligned offset
// and keeps the host byte order.
void put_u32(tmp *t, size_t off, uint32_t v)
{
    memcpy(t->tm_config + off, &v, sizeof v);
}
void put_u16(tmp *t, size_t off, uint16_t v)
{
    memcpy(t->tm_config + off, &v, sizeof v);
}
uint32_t get_u32(const tmp *t, size_t off)
{
    uint32_t v;
    memcpy(&v, t->tm_config + off, sizeof v);
    return v;
}
// ORs `bits` into the programming word of the block.
void add_prog_bits(tmp *t, uint32_t bits)
{
    put_u32(t, TM_CFG_PROG_BITS, get_u32(t, TM_CFG_PROG_BITS) | bits);
}
// Stores value and unit together in one 64-bit show slot, so rate_param must not grow beyond eight
// bytes or the copy would overrun the slot.
void put_param(uint64_t *dst, const rate_param &p)
{
    memcpy(dst, &p, sizeof p);
}

// Records are shifted by one against the walk index: the class with walk_idx 0 uses record 1. A
// missing resolution gives null.
per_class_rate *rate_of(const qos_ea_resolution *res, const class_info *ci)
{
    return res ? res->record(uint32_t(ci->walk_idx) + 1) : nullptr;
}

rate_param resolve_param(const walk_stack_entry *stack, uint32_t depth, const plwkr_param &p)
{
    // Starts zeroed, so a parameter that the lookup leaves untouched reads as value 0 with unit 0.
    rate_param out = {};
    plwkr_get_var_uint32_param_val(stack, depth, &p, &out);
    return out;
}

// Copies a name of at most 64 characters, always terminated.
void copy_name(char *dst, const char *src)
{
    // snprintf cuts longer names and terminates the result; a null source becomes an empty name.
    snprintf(dst, NAME_MAX_CHARS + 1, "%s", src ? src : "");
}

// ---- Copy step --------------------------------------------------------------------------

qos_rc copy_mark(const plwkr_set_data *d, const walk_stack_entry *stack, uint32_t depth,
                 class_info *ci, uint16_t *bits)
{
    // The mark record lives inside the class's tmp block, while mark_action points at the policy's
    // own data, which must therefore outlive its use through tmp.
    tmp *t = ci->tmp;
    auto *rec = reinterpret_cast<qos_ea_mark_record *>(t->mark_record);
    t->mark_action = const_cast<plwkr_set_data *>(d);
    rec->count = 0;
    uint32_t count = plwkr_get_var_uint32_val(d->count, stack, depth);
    qos_rc rc = 0;
    for (uint32_t i = 0; i < count && d->entries; i++) {
        const plwkr_set_entry &e = d->entries[i];
        uint32_t type = plwkr_get_var_uint32_val(e.type, stack, depth);
        // Traffic class is kept apart from the other marks and takes no place in the record, so a
        // class may have it together with two ordinary marks. If it is set more than once, the
        // last value stays.
        if (type == PLWKR_SET_TRAFFIC_CLASS) {
            t->tc_mark_flag |= 0x1;
            t->tc_mark_value = plwkr_get_var_uint8_val(e.value, stack, depth);
            store_debug(CAT_PACTION, "%s - class idx %d  mark traffic-class %d", __func__,
                        ci->walk_idx, int(t->tc_mark_value));
            continue;
        }
        // The limit is tested before the entry is taken, so a third ordinary mark is refused and
        // never written past the array.
        if (rec->count >= MAX_MARKS) {
            store_debug(store_cat::error, "%s - bad number of mark actions %d", __func__,
                        int(count));
            rc = QOS_EA_ERR_INVALID;
            break;
        }
        qos_ea_mark_entry &m = rec->entries[rec->count++];
        m.type = type;
        m.value = plwkr_get_var_uint32_val(e.value, stack, depth);
        m.extra = plwkr_get_var_uint8_val(e.extra8, stack, depth);
    }
    // A set action holding only a traffic class leaves the mark bit clear, and paction_mark is
    // then not run for it.
    if (rec->count)
        *bits |= MQC_ACTION_MARK;
    return rc;
}

// Keeps the action pointer in every mode, but resolves thresholds for show only in a refresh, and
// then from the first profile alone.
void copy_wred(const plwkr_wred_data *d, const walk_stack_entry *stack, uint32_t depth, tmp *t)
{
    t->wred_action = const_cast<plwkr_wred_data *>(d);
    if (t->copy_mode != QOS_EA_COPY_MODE_REFRESH || !d->profiles ||
        !plwkr_get_var_uint32_val(d->count, stack, depth))
        return;
    // Reading profiles[0] relies on the test above having ruled out a null array and a count of
    // zero.
    put_param(&t->show_wred_min, resolve_param(stack, depth, d->profiles[0].min_threshold));
    put_param(&t->show_wred_max, resolve_param(stack, depth, d->profiles[0].max_threshold));
}

void copy_queue_limit(const plwkr_qlimit_data *d, const walk_stack_entry *stack, uint32_t depth,
                      tmp *t)
{
    // The pointer is recorded whatever the mode; only a refresh resolves the first entry's limit
    // for show.
    t->q_limit_action = const_cast<plwkr_qlimit_data *>(d);
    if (t->copy_mode == QOS_EA_COPY_MODE_REFRESH && d->entries)
        put_param(&t->show_q_limit, resolve_param(stack, depth, d->entries[0].limit));
}

void copy_cac(const plwkr_cac_data *d, const walk_stack_entry *stack, uint32_t depth, tmp *t)
{
    t->cac_action = const_cast<plwkr_cac_data *>(d);
    // Outside a refresh the show fields keep what they held.
    if (t->copy_mode != QOS_EA_COPY_MODE_REFRESH)
        return;
    t->show_cac_idle_timeout = d->idle_timeout;
    put_param(&t->show_cac_flow_rate, resolve_param(stack, depth, d->flow_rate));
    put_param(&t->show_cac_rate, resolve_param(stack, depth, d->rate));
}

// A rate action (shape, bandwidth, bandwidth remaining): its pointer, and in a refresh its rate.
void copy_rate_action(void **slot, const void *d, const plwkr_param &rate,
                      const walk_stack_entry *stack, uint32_t depth, uint64_t *show, tmp *t)
{
    *slot = const_cast<void *>(d);
    if (t->copy_mode == QOS_EA_COPY_MODE_REFRESH)
        put_param(show, resolve_param(stack, depth, rate));
}

// Records one action; `bits` gathers the action-present bits.
qos_rc copy_one_action(uint32_t kind, const void *d, uint32_t aflags, const walk_stack_entry *stack,
                       uint32_t depth, class_info *ci, const qos_ea_resolution *res, uint16_t *bits)
{
    tmp *t = ci->tmp;
    if (kind == PLWKR_ACTION_NONE) {
        store_debug(CAT_PACTION, "%s - policy action none", __func__);
        return 0;
    }
    // These two kinds are handled without reading their data, so they may come without any; a null
    // pointer for the other kinds would be dereferenced or stored as an action below.
    if (!d && kind != PLWKR_ACTION_IPHC && kind != PLWKR_ACTION_ENCAP_SEQ) {
        store_debug(store_cat::error, "%s - policy action %u without data", __func__, kind);
        return QOS_EA_ERR_INVALID;
    }
    switch (kind) {
    case PLWKR_ACTION_SET:
        return copy_mark(static_cast<const plwkr_set_data *>(d), stack, depth, ci, bits);
    case PLWKR_ACTION_POLICE:
        // The police copy gets the class's rate record and the bit collector, and decides itself
        // which action bits to set.
        return qos_ea_copy_paction_police(static_cast<const plwkr_police_data *>(d), ci,
                                          rate_of(res, ci), stack, depth, t->copy_mode, bits);
    case PLWKR_ACTION_SHAPE:
        copy_rate_action(&t->shape_action, d, static_cast<const plwkr_shape_data *>(d)->rate, stack,
                         depth, &t->show_shape, t);
        // The burst is a second show value that copy_rate_action does not know about, so it is
        // resolved here under the same refresh condition.
        if (t->copy_mode == QOS_EA_COPY_MODE_REFRESH)
            put_param(&t->show_shape_burst,
                      resolve_param(stack, depth, static_cast<const plwkr_shape_data *>(d)->burst));
        *bits |= MQC_ACTION_SHAPE;
        return 0;
    case PLWKR_ACTION_BW_REMAINING:
        copy_rate_action(&t->bw_remaining_action, d,
                         static_cast<const plwkr_bandwidth_data *>(d)->rate, stack, depth,
                         &t->show_bw_remaining, t);
        *bits |= MQC_ACTION_BW_REMAINING;
        return 0;
    case PLWKR_ACTION_BANDWIDTH:
        copy_rate_action(&t->min_bw_action, d, static_cast<const plwkr_bandwidth_data *>(d)->rate,
                         stack, depth, &t->show_min_bw, t);
        *bits |= MQC_ACTION_MIN_BW;
        return 0;
    case PLWKR_ACTION_QUEUE_LIMIT:
        copy_queue_limit(static_cast<const plwkr_qlimit_data *>(d), stack, depth, t);
        *bits |= MQC_ACTION_QUEUE_LIMIT;
        return 0;
    case PLWKR_ACTION_PRIORITY:
        // The level is only resolved here; its range is checked later in qos_ea_paction_priority,
        // when the action is processed.
        t->priority_action = const_cast<void *>(d);
        t->priority_level = plwkr_get_var_uint32_val(
            static_cast<const plwkr_priority_data *>(d)->level, stack, depth);
        *bits |= MQC_ACTION_PRIORITY;
        return 0;
    case PLWKR_ACTION_ENCAP_SEQ:
        t->encap_seq_action = const_cast<void *>(d);
        *bits |= MQC_ACTION_ENCAP_SEQ;
        return 0;
    case PLWKR_ACTION_WRED:
        copy_wred(static_cast<const plwkr_wred_data *>(d), stack, depth, t);
        *bits |= MQC_ACTION_WRED;
        return 0;
    case PLWKR_ACTION_IPHC:
        *bits |= MQC_ACTION_IPHC;
        return 0;
    case PLWKR_ACTION_SERVICE_POLICY:
        store_debug(CAT_PACTION, "%s - policy action serv-pol: node is not leaf", __func__);
        // A nested policy makes this class an inner node. No action bit is set, since the
        // processing step has nothing to program for it.
        ci->node_flags &= ~CLASS_NODE_LEAF;
        return 0;
    case PLWKR_ACTION_SERVICE_FRAGMENT:
        // Role 2 means the class defines the fragment and role 1 that it refers to one;
        // qos_ea_paction_sfrag branches on this.
        t->sfrag_role = (aflags & PLWKR_SFRAG_FLAG_DEFINES) ? 2 : 1;
        copy_name(t->sfrag_name, static_cast<const char *>(d));
        *bits |= MQC_ACTION_SFRAG;
        return 0;
    case PLWKR_ACTION_CAC:
        copy_cac(static_cast<const plwkr_cac_data *>(d), stack, depth, t);
        *bits |= MQC_ACTION_CAC;
        return 0;
    default:
        store_debug(store_cat::error, "%s - policy action is unknown!", __func__);
        return QOS_EA_ERR_INVALID;
    }
}

// Clears what an earlier copy left, so that an action since removed from the policy is not
// programmed again. copy_mode must already be set, because it decides whether the show values are
// cleared too.
void reset_copy_state(tmp *t)
{
    t->mark_action = t->wred_action = t->priority_action = t->encap_seq_action = nullptr;
    t->bw_remaining_action = t->min_bw_action = t->police_action = t->shape_action = nullptr;
    t->q_limit_action = t->cac_action = nullptr;
    t->mqc_policy_flags = 0;
    t->policy_flags = 0;
    // The programming word is built by ORing bits in, so it has to start from zero.
    put_u32(t, TM_CFG_PROG_BITS, 0);
    put_u32(t, TM_CFG_WORD_8, 0);
    // Without a priority action the class stays at this value, unless its queue type implies a
    // priority.
    t->prio = PRIO_NONE;
    if (t->copy_mode == QOS_EA_COPY_MODE_REFRESH)
        t->show_q_limit = t->show_wred_min = t->show_wred_max = t->show_min_bw =
            t->show_shape_burst = 0;
}

// ---- Processing step --------------------------------------------------------------------

qos_rc paction_mark(class_info *ci)
{
    tmp *t = ci->tmp;
    // The counter was inherited from the parent, so it counts marking classes along the path. With
    // marks on three nested levels the lowest one reaches 3 and is refused.
    t->mark_levels++;
    if (t->mark_levels > 2) {
        store_debug(store_cat::error, "%s - set actions on more than two levels", __func__);
        return QOS_EA_ERR_INVALID;
    }
    t->policy_flags |= POLICY_FLAG_MARK;
    add_prog_bits(t, POLICY_FLAG_MARK);
    return 0;
}

// Lets callers apply priority unconditionally: a class without the action succeeds unchanged.
qos_rc priority_rule(class_info *ci, if_qos *ifq)
{
    if (!(ci->tmp->mqc_policy_flags & MQC_ACTION_PRIORITY))
        return 0;
    return qos_ea_paction_priority(ci, ifq);
}

void print_counts(const char *fn, const char *what, uint32_t level, const uint8_t *c)
{
    store_debug(CAT_PACTION, "%s - %s: level %d : p1 %d p2 %d p3 %d p4 %d p5 %d p6 %d p7 %d pn %d",
                fn, what, int(level), c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
}

// Counts the class's queue by priority in the interface (top level) or in its parent.
void count_queue(if_qos *ifq, class_info *ci)
{
    // Priorities 0 to 6 have slots of their own; everything else, PRIO_NONE included, is counted
    // in slot 7, printed as "pn".
    uint32_t slot = ci->tmp->prio <= 6 ? ci->tmp->prio : 7;
    if (ci->depth == 0) {
        ifq->depth0_queue_count[slot]++;
        print_counts(__func__, "count of queue", ci->depth, ifq->depth0_queue_count);
        return;
    }
    // Below the top level the parent must exist; the entry point has already refused a nested
    // class without one.
    ci->parent->child_queue_count[slot]++;
    print_counts(__func__, "parent queue", ci->depth, ci->parent->child_queue_count);
}

// Handles a class that has a queue of its own: settles its priority, counts it, rejects interfaces
// that cannot queue on ingress, programs rates, then WRED. The order matters, because later steps
// read the flags and the priority set by earlier ones.
qos_rc queuing_path(if_qos *ifq, class_info *ci, qos_ea_resolution *res, per_class_rate *rate,
                    const walk_stack_entry *stack, uint32_t depth)
{
    tmp *t = ci->tmp;
    // Must come before count_queue, which picks its slot from t->prio.
    qos_rc rc = priority_rule(ci, ifq);
    if (rc)
        return rc;
    count_queue(ifq, ci);
    // A class with no child queues is a queue leaf. The flag has to be set before the rate step,
    // which programs a queue limit only on leaves.
    if (!(rate->valid_fields & QOS_RATE_VALID_CHILD_QUEUES))
        ci->node_flags |= CLASS_NODE_QUEUE_LEAF;
    // Direction 0 is ingress; egress queuing on the same interface passes.
    if (ifq->dir == 0 && ifq->is_iflx) {
        store_debug(store_cat::error, "%s - Ingress queueing action not allowed on IFLX interface",
                    __func__);
        return QOS_EA_ERR_IFLX_INGRESS_QUEUE;
    }
    if (ifq->dir == 0 && (ifq->intf_flags & INTF_SATELLITE_IF)) {
        store_debug(store_cat::error,
                    "%s - Ingress queueing action not allowed on Satellite interface", __func__);
        return QOS_EA_ERR_SAT_INGRESS_QUEUE;
    }
    rc = qos_ea_paction_rate_resolver(ifq, ci, res);
    if (rc)
        return rc;
    // Set only after the rate step succeeded, so a class refused there does not mark the
    // interface.
    ifq->intf_flags |= INTF_QUEUE_RATED;
    if (t->mqc_policy_flags & MQC_ACTION_WRED) {
        // With no handler installed, a WRED action is an error rather than being silently dropped.
        rc = wred_action ? wred_action(ci, ifq, res, stack, depth) : QOS_EA_ERR_INVALID;
        if (rc)
            return rc;
    }
    ci->police_flags |= rate->queue == TYPE_NEW ? POLICE_FLAGS_OWN_QUEUE : POLICE_FLAGS_QUEUE;
    store_debug(CAT_PACTION, "%s - prp: explicit_minbw is %u", __func__, rate->min_bw.value);
    // An explicit minimum bandwidth on a queue that has child queues turns the interface flag off;
    // on a queue leaf it has no such effect.
    if (qos_rate_unit_valid(rate->min_bw.unit) && !(ci->node_flags & CLASS_NODE_QUEUE_LEAF)) {
        ifq->intf_flags &= ~INTF_PRP_FLAG;
        store_debug(CAT_PACTION, "%s - prp: explicit_minbw is valid, turn off flag", __func__);
        // The three-parameter scheduler cannot work with the flag off, so the policy is refused
        // here.
        if (hal_mode_l4_3param_scheduler) {
            store_debug(store_cat::error, "%s - PRP:error 3param sched with prp invalid", __func__);
            return QOS_EA_ERR_PRP_3PARAM;
        }
    }
    return 0;
}

// Chooses how much programming a class needs from its resolved queue type: only priority, a
// priority implied by the type, or the full queuing path.
qos_rc process_queue_type(if_qos *ifq, class_info *ci, qos_ea_resolution *res, per_class_rate *rate,
                          const walk_stack_entry *stack, uint32_t depth)
{
    tmp *t = ci->tmp;
    // The engine may replace the type, so this runs before the type is recorded or tested. The
    // change is made in the rate record, where queuing_path reads it again.
    qos_ea_engine_queue_override(uint8_t(ifq->dir), &rate->queue);
    store_debug(CAT_PACTION, "%s - queue type %d", __func__, int(rate->queue));
    t->queue_type = rate->queue;
    t->level = rate->q_level;
    uint32_t q = rate->queue;
    if (q == IF_DEFAULT)
        return priority_rule(ci, ifq);
    // The class shares a queue made elsewhere: it is flagged as queued, but is not counted and
    // gets no rates here.
    if (q == POLICY_DEFAULT || q == QUEUE_TYPE_PARENT) {
        ci->police_flags |= POLICE_FLAGS_QUEUE;
        ci->node_flags |= NODE_FLAGS_DEFAULT_QUEUE;
        return priority_rule(ci, ifq);
    }
    // The type itself carries the priority: 9 gives 0, 11 gives 2 and 15 gives 6. A priority
    // action is not consulted on this path.
    if (q >= 9 && q <= 15) {
        t->prio = uint8_t(q - 9);
        return 0;
    }
    // A second range with the same mapping from base 16: 18 gives 2 and 22 gives 6.
    if (q >= 16 && q <= 22) {
        t->prio = uint8_t(q - 16);
        return 0;
    }
    // Types 2 to 8 and a new queue are the ones that take the full path; what falls through is
    // refused below.
    if ((q >= 2 && q <= 8) || q == TYPE_NEW)
        return queuing_path(ifq, ci, res, rate, stack, depth);
    store_debug(store_cat::error, "%s - invalid queue type %u", __func__, q);
    return QOS_EA_ERR_INVALID;
}

// The queue limit of a queue leaf, in bytes, at least 100000.
qos_rc program_queue_limit(tmp *t, per_class_rate *rate, uint32_t *bits)
{
    // Only time units need a rate to become bytes; a limit in another unit is used as it stands.
    bool time_limit = rate->queue_len.unit == UNIT_US || rate->queue_len.unit == UNIT_MS;
    if (time_limit) {
        rate_param out = {0, UNIT_BYTES};
        // Converts against prio_rate, which the rate step fills in before calling here. On failure
        // nothing has been written to the block yet.
        qos_rc rc = qos_resolver_convert_params(rate->queue_len, rate->prio_rate, &out);
        if (rc) {
            store_debug(store_cat::error, "%s - queue-limit conversion failed 0x%x", __func__, rc);
            return rc;
        }
        rate->queue_len = out;
    }
    // The rate is shown only when it took part in the conversion; otherwise the slot is zeroed so
    // that no stale rate remains.
    put_param(&t->show_q_limit_rate, time_limit ? rate->prio_rate : rate_param{});
    // Taken before the floor: a limit of 60000 bytes is shown as 60000 but programmed as 100000.
    t->show_q_limit_bytes = rate->queue_len.value;
    if (rate->queue_len.value < QUEUE_LIMIT_MIN_BYTES)
        rate->queue_len.value = QUEUE_LIMIT_MIN_BYTES;
    put_u32(t, TM_CFG_QUEUE_LIMIT, rate->queue_len.value);
    // The priority field counts only when its valid byte is 1, so the byte is written in both
    // cases rather than left from an earlier pass.
    if (t->mqc_policy_flags & MQC_ACTION_PRIORITY) {
        put_u32(t, TM_CFG_PRIO, t->prio);
        t->tm_config[TM_CFG_PRIO_VALID] = 1;
    } else {
        t->tm_config[TM_CFG_PRIO_VALID] = 0;
    }
    *bits |= POLICY_FLAG_QUEUE_LIMIT;
    return 0;
}

void program_wfq(tmp *t, const per_class_rate *rate, uint32_t *bits)
{
    // Bit 0 of service_mode picks mode 1, otherwise mode 2: a service_mode of 3 gives 1 and a
    // service_mode of 2 gives 2.
    put_u32(t, TM_CFG_WFQ_MODE, (rate->service_mode & 0x1) ? 1 : 2);
    put_u32(t, TM_CFG_BW_KBPS, rate->bw.value);
    put_u32(t, TM_CFG_PARENT_KBPS, rate->level_min_bw_sum.value);
    // The bandwidth-remaining fields of the block are 16 bits wide, so just the low 16 bits of
    // these values are kept.
    put_u16(t, TM_CFG_BW_REM, uint16_t(rate->bw_rem.value));
    put_u16(t, TM_CFG_PARENT_BW_REM, uint16_t(rate->parent_bw_rem.value));
    put_u32(t, TM_CFG_DEFAULT_WFQ_BW_REM, rate->default_wfq_bw_rem);
    put_u32(t, TM_CFG_BW_REM_AVAIL, rate->bw_rem_avail.value);
    put_u32(t, TM_CFG_LEVEL_MIN_BW, rate->level_min_bw);
    put_u32(t, TM_CFG_LEVEL_MAX_BW, rate->level_max_bw);
    put_u16(t, TM_CFG_LEVEL_MIN_BW_REM, uint16_t(rate->level_min_bw_rem));
    put_u16(t, TM_CFG_LEVEL_MAX_BW_REM, uint16_t(rate->level_max_bw_rem));
    put_u32(t, TM_CFG_WORD_56, 0);
    *bits |= POLICY_FLAG_WFQ;
    store_debug(CAT_PACTION,
                "%s - WFQ: bw_kbps %u kbps, parent_kbps %u kbps, excess_ratio %u max_excess_ratio "
                "%u",
                __func__, rate->bw.value, rate->level_min_bw_sum.value, rate->bw_rem.value,
                rate->parent_bw_rem.value);
}

void program_shape(tmp *t, const if_qos *ifq, const per_class_rate *rate, uint32_t *bits)
{
    put_u32(t, TM_CFG_SHAPE_CIR, rate->shape_cir.value);
    put_u32(t, TM_CFG_SHAPE_CBS, rate->shape_be.value);
    put_u32(t, TM_CFG_SHAPE_PIR, rate->shape_pir.value);
    put_u32(t, TM_CFG_SHAPE_PBS, rate->shape_be.value);
    // Copies an interface-wide flag into each shaper record, so the flag must be settled before
    // the class is processed.
    t->tm_config[TM_CFG_SHAPE_INTF_FLAG] = (ifq->intf_flags & INTF_SHAPE_FLAG) ? 1 : 0;
    // 1 when the burst was configured, 0 when it is the default.
    put_u32(t, TM_CFG_SHAPE_BURST_SET, rate->shape_be_default == 0 ? 1 : 0);
    *bits |= POLICY_FLAG_SHAPE;
    store_debug(CAT_PACTION, "%s - shape: pir %u kbps, cir %u kbps, cbs %u, pbs %u", __func__,
                rate->shape_pir.value, rate->shape_cir.value, rate->shape_be.value,
                rate->shape_be.value);
}

} // namespace

// Install the handler before policies with WRED are processed: until then their queuing classes
// are refused.
void qos_ea_action_set_wred(qos_ea_wred_action_fn fn)
{
    wred_action = fn;
}

// ---- Entry point ----------------------------------------------------------------------------

qos_rc qos_ea_process_policy_actions(const plwkr_pclass *pchd, const walk_stack_entry *stack,
                                     uint32_t depth, if_qos *ifq, class_info *ci,
                                     qos_ea_resolution *res, uint32_t copy_mode)
{
    // The pointers are checked first because the next test already reads ci->tmp.
    if (!pchd || !ifq || !ci || !stack) {
        store_debug(store_cat::error, "%s - bad input pchd %p, if_qos %p class_info %p", __func__,
                    static_cast<const void *>(pchd), static_cast<void *>(ifq),
                    static_cast<void *>(ci));
        return QOS_EA_ERR_INVALID;
    }
    if (!ci->tmp) {
        store_debug(store_cat::error, "%s - bad input class_info->tmp %p", __func__,
                    static_cast<void *>(ci->tmp));
        return QOS_EA_ERR_INVALID;
    }
    // The stages are init, copy, then processing, and each runs only if the one before it
    // succeeded. Init comes first because it takes the level counters from the parent, which
    // therefore must have been handled before its children.
    qos_rc rc = qos_ea_init_class_info_action_params(ci, depth);
    if (!rc) {
        ci->tmp->copy_mode = copy_mode;
        rc = qos_ea_copy_paction_data(pchd, stack, depth, ci, res, copy_mode);
    }
    if (!rc) {
        const tmp *pt = ci->parent ? ci->parent->tmp : nullptr;
        // A class without a traffic class of its own takes its parent's. As the inherited value is
        // stored in the child's tmp, it reaches deeper levels one step at a time; a value set on
        // the child wins.
        if (pt && (pt->tc_mark_flag & 0x1) && !(ci->tmp->tc_mark_flag & 0x1)) {
            ci->tmp->tc_mark_flag |= 0x1;
            ci->tmp->tc_mark_value = pt->tc_mark_value;
        }
        rc = qos_ea_pre_process_paction_data(ifq, ci, res, stack, depth);
    }
    store_debug(store_cat::trace, "%s - returns 0x%x", __func__, rc);
    return rc;
}

// Seeds the per-path state: a top-level class starts from zero, a nested one continues from its
// parent's tmp.
qos_rc qos_ea_init_class_info_action_params(class_info *ci, uint32_t depth)
{
    tmp *t = ci->tmp;
    memset(ci->child_queue_count, 0, sizeof ci->child_queue_count);
    if (depth == 0) {
        t->mark_levels = t->police_levels = 0;
        t->coupled_parent = t->parent_coupled_parent = 0;
        t->ehip_policer = t->parent_ehip_policer = 0;
    } else {
        // A nested class without a parent, or whose parent's tmp is gone, cannot get its counters
        // and is refused.
        if (!ci->parent || !ci->parent->tmp) {
            store_debug(store_cat::error, "%s - NULL parent", __func__);
            return QOS_EA_ERR_INVALID;
        }
        const tmp *pt = ci->parent->tmp;
        t->mark_levels = pt->mark_levels;
        t->police_levels = pt->police_levels;
        // The class's own flags start clear, while the parent's move into the parent_ fields, so
        // each level sees just the one directly above it.
        t->coupled_parent = 0;
        t->ehip_policer = 0;
        t->parent_coupled_parent = pt->coupled_parent;
        t->parent_ehip_policer = pt->ehip_policer;
    }
    store_debug(CAT_PACTION, "%s - set levels %d, police levels %d, ", __func__, t->mark_levels,
                t->police_levels);
    return 0;
}

qos_rc qos_ea_copy_paction_data(const plwkr_pclass *pchd, const walk_stack_entry *stack,
                                uint32_t depth, class_info *ci, const qos_ea_resolution *res,
                                uint32_t copy_mode)
{
    tmp *t = ci->tmp;
    t->copy_mode = copy_mode;
    // Has to follow the copy_mode assignment, which it reads.
    reset_copy_state(t);
    uint32_t wflags = stack[depth].flags;
    // Collected locally and stored only after the last action, so a copy that fails midway leaves
    // mqc_policy_flags at zero from the reset.
    uint16_t bits = 0;
    uint32_t kind = 0, aflags = 0;
    const void *d = nullptr;
    for (const plwkr_paction *a =
             plwkr_pclass_get_next_paction_data(pchd, nullptr, wflags, &kind, &d, &aflags);
         a; a = plwkr_pclass_get_next_paction_data(pchd, a, wflags, &kind, &d, &aflags)) {
        qos_rc rc = copy_one_action(kind, d, aflags, stack, depth, ci, res, &bits);
        if (rc) {
            store_debug(store_cat::error, "%s - action %u failed 0x%x", __func__, kind, rc);
            return rc;
        }
        // A walk entry with a child policy cannot be a leaf.
        if (wflags & PLWKR_ENTRY_HAS_CHILD)
            ci->node_flags &= ~CLASS_NODE_LEAF;
    }
    t->mqc_policy_flags = bits;
    return 0;
}

// Programs the copied actions in a fixed order: police, mark, service fragment, flow admission,
// queue. The first error skips the remaining steps and is returned.
qos_rc qos_ea_pre_process_paction_data(if_qos *ifq, class_info *ci, qos_ea_resolution *res,
                                       const walk_stack_entry *stack, uint32_t depth)
{
    if (!res || !res->rates() || !ifq || !ci) {
        store_debug(store_cat::error, "%s - bad input if_qos %p class_info %p", __func__,
                    static_cast<void *>(ifq), static_cast<void *>(ci));
        return QOS_EA_ERR_INVALID;
    }
    tmp *t = ci->tmp;
    if (!t) {
        store_debug(store_cat::error, "%s - NULL class_info->tmp", __func__);
        return QOS_EA_ERR_INVALID;
    }
    per_class_rate *rate = rate_of(res, ci);
    // Such a class has to be policed because of its parent even if it has no police action, so the
    // bit is added before the flags are read below.
    if (rate->policer_type == QOS_POLICER_UNDER_PARENT_POLICER)
        t->mqc_policy_flags |= MQC_ACTION_POLICE;
    uint16_t mqc = t->mqc_policy_flags;
    qos_rc rc = 0;
    if (mqc & MQC_ACTION_POLICE)
        rc = qos_ea_paction_police(ifq, ci, rate);
    if (!rc && (mqc & MQC_ACTION_MARK))
        rc = paction_mark(ci);
    if (!rc && (mqc & MQC_ACTION_SFRAG))
        rc = qos_ea_paction_sfrag(ifq, ci);
    if (!rc && (mqc & MQC_ACTION_CAC))
        rc = qos_ea_paction_cac(ifq, ci, res);
    // Runs for every class that got this far, with or without queuing actions, since the queue
    // type comes from the resolution and not from the action bits.
    if (!rc)
        rc = process_queue_type(ifq, ci, res, rate, stack, depth);
    return rc;
}

qos_rc qos_ea_paction_priority(class_info *ci, if_qos *ifq)
{
    if (!ci || !ifq || !ci->tmp)
        return QOS_EA_ERR_INVALID;
    tmp *t = ci->tmp;
    uint32_t level = t->priority_level;
    // Configured levels count from 1 and programmed ones from 0: level 1 becomes 0 and level 7
    // becomes 6. Level 8 means no priority, and 0 or anything above 8 is refused.
    if (level >= 1 && level <= 7) {
        t->prio = uint8_t(level - 1);
    } else if (level == 8) {
        t->prio = PRIO_NONE;
    } else {
        store_debug(store_cat::error, "%s - invalid priority %d > 8", __func__, int(level));
        return QOS_EA_ERR_INVALID;
    }
    t->policy_flags |= POLICY_FLAG_PRIORITY;
    add_prog_bits(t, POLICY_FLAG_PRIORITY);
    return 0;
}

qos_rc qos_ea_paction_rate_resolver(if_qos *ifq, class_info *ci, qos_ea_resolution *res)
{
    tmp *t = ci->tmp;
    per_class_rate *rate = rate_of(res, ci);
    if (!rate)
        return QOS_EA_ERR_INVALID;
    // True on the last policy level: with a level depth of 2, the class at depth 1 is lowest and
    // the one at depth 0 is not.
    bool lowest = res->info.mqc_level_depth - ci->depth == 1;
    // Bits 0 and 1 of service_mode together mean bandwidth and bandwidth remaining on one class.
    // The lowest level refuses that, unless a port shaper or the three-parameter scheduler is in
    // use.
    if (lowest && !ifq->port_shaper && !hal_mode_l4_3param_scheduler &&
        (rate->service_mode & 0x3) == 0x3) {
        store_debug(store_cat::error, "%s - ERROR: Policy: %s class: %s L4 level has both bw & brr",
                    __func__, t->pmap_name, t->class_name);
        return QOS_EA_ERR_L4_BW_AND_BRR;
    }
    // Unit 0 marks a rate that was not resolved. The fallback must be in place before
    // program_queue_limit, which may convert a time limit with it.
    if (rate->prio_rate.unit == 0)
        rate->prio_rate =
            lowest && !hal_mode_l4_3param_scheduler ? rate->service_rate_2p : rate->service_rate_3p;
    // The helpers add to this word, and it reaches tmp and the block only at the end, so a failed
    // queue limit leaves both sets of flags as they were.
    uint32_t bits = 0;
    if ((ci->node_flags & CLASS_NODE_QUEUE_LEAF) &&
        (rate->valid_fields & QOS_RATE_VALID_PRIO_QLIMIT)) {
        qos_rc rc = program_queue_limit(t, rate, &bits);
        if (rc)
            return rc;
    }
    if (rate->valid_fields & QOS_RATE_VALID_MIN_BW)
        program_wfq(t, rate, &bits);
    if (rate->valid_fields & QOS_RATE_VALID_SHAPER)
        program_shape(t, ifq, rate, &bits);
    t->policy_flags |= uint16_t(bits);
    add_prog_bits(t, bits);
    return 0;
}

// Returns a pointer into the parent's fragment array, not a copy, and writes the index only on a
// match; null covers bad input, no array and no matching name alike.
bsdb_sfrag_elem *qos_ea_find_parent_sfrag_class_info(const if_qos *ifq, const if_qos *parent_ifq,
                                                     const char *name, uint16_t *idx)
{
    (void)ifq;
    if (!parent_ifq || !name || !idx)
        return nullptr;
    bsdb *b = nullptr;
    if (bsdb_search(BSDB_KIND_PORT_SUB, parent_ifq->ifh, parent_ifq->dir, &b, 0) || !b ||
        !b->sfrag_array)
        return nullptr;
    // Relies on the array having at least as many elements as the parent has classes. The first
    // matching name wins.
    for (uint16_t i = 0; i < parent_ifq->num_classes; i++) {
        if (strncmp(b->sfrag_array[i].name, name, sizeof b->sfrag_array[i].name) == 0) {
            *idx = i;
            return &b->sfrag_array[i];
        }
    }
    return nullptr;
}

qos_rc qos_ea_paction_sfrag(if_qos *ifq, class_info *ci)
{
    tmp *t = ci->tmp;
    // A defining class only marks itself and its interface; sub-interfaces that refer to the
    // fragment later look for this 2 on their parent.
    if (t->sfrag_role == 2) {
        ifq->sfrag_info = 2;
        ci->sfrag_info = 2;
        store_debug(CAT_PACTION, "%s - Sfrag defined ifh: 0x%x", __func__, ifq->ifh);
        return 0;
    }
    // From here on the class refers to a fragment. Only a sub-interface has a parent to find it
    // on.
    if (ifq->mapped_ift != TSR_PM_MAPPED_IFT_SUB) {
        store_debug(store_cat::error,
                    "%s - %s policy refers to Service fragment but is not applied on Sub if "
                    "reject",
                    __func__, t->pmap_name);
        return QOS_EA_ERR_SFRAG_NOT_SUBIF;
    }
    qos_ea_init_data_hdr hdr;
    // Copied out because init_data is raw bytes; the header supplies the parent's interface
    // handle.
    memcpy(&hdr, ifq->init_data, sizeof hdr);
    if_qos *parent = nullptr;
    qos_rc rc = qos_util_search_if_qos(hdr.parent_ifhandle, ifq->ul_ifh, ifq->base_ifh, ifq->dir,
                                       &parent, nullptr);
    if (rc || !parent) {
        store_debug(store_cat::error,
                    "%s - %s Parent if qos search failed or Parent if qos is NULL while fragment "
                    "is referred, reject",
                    __func__, t->pmap_name);
        return QOS_EA_ERR_SFRAG_PARENT_NOT_FOUND;
    }
    // The parent's policy has to be processed before the sub-interface's, or this mark is not
    // there yet and the reference is refused.
    if (parent->sfrag_info != 2) {
        store_debug(store_cat::error,
                    "%s - sub if refers to a frag but parent: %p does not have any frag defined "
                    "sfrag_info: 0x%x, reject",
                    __func__, static_cast<void *>(parent), parent->sfrag_info);
        return QOS_EA_ERR_SFRAG_NOT_DEFINED;
    }
    uint16_t idx = 0;
    bsdb_sfrag_elem *e = qos_ea_find_parent_sfrag_class_info(ifq, parent, t->sfrag_name, &idx);
    if (!e) {
        store_debug(store_cat::error, "%s - Parent if_qos does not have any matching sfrag: %s",
                    __func__, t->sfrag_name);
        return QOS_EA_ERR_SFRAG_NO_MATCH;
    }
    // The role, index and handle are written only after every check has passed, so a refused
    // reference changes neither the interface nor the class.
    ifq->sfrag_info = 1;
    ci->sfrag_info = 1;
    ci->parent_walk_idx = idx;
    // The handle is copied by value, so the class does not depend on the array element staying
    // where it is.
    memcpy(t->sfrag_root_handle, e->node_handle, sizeof t->sfrag_root_handle);
    return 0;
}

qos_rc qos_ea_paction_cac(if_qos *ifq, class_info *ci, const qos_ea_resolution *res)
{
    tmp *t = ci->tmp;
    const per_class_rate *rate = rate_of(res, ci);
    if (!rate)
        return QOS_EA_ERR_INVALID;
    // The maximum flow count divides by the flow rate; a class that reaches here without one is
    // refused rather than programmed with a made-up count.
    if (rate->cac_flow_rate.value == 0) {
        store_debug(store_cat::error, "%s - flow rate 0 kbps, rate %u kbps, reject", __func__,
                    rate->cac_rate.value);
        return QOS_EA_ERR_INVALID;
    }
    // Clears the no-flow bit and sets the flow bit in one assignment, leaving the other bits
    // alone.
    ci->class_flags2 = uint8_t((ci->class_flags2 & ~CLASS_FLAGS2_NO_FLOW) | CLASS_FLAGS2_FLOW);
    // Integer division drops the remainder: a timeout of 25 gives 2.
    ci->flow_age = rate->cac_idle_timeout / 10;
    ci->flow_mask_mode = 3;
    // The count is stored less one: 1000 kbps at 100 kbps per flow gives 10 - 1 = 9.
    ci->flow_max_count = uint16_t(rate->cac_rate.value / rate->cac_flow_rate.value - 1);
    store_debug(CAT_PACTION,
                "%s - flow rate %u kbps, rate %u kbps, max flow cnt %u, idle timeout %u kb",
                __func__, rate->cac_flow_rate.value, rate->cac_rate.value, ci->flow_max_count,
                rate->cac_idle_timeout);
    // Id 0 means no counter yet. A class processed again keeps the one it has instead of taking
    // another from the allocator.
    if (ci->flow_counter_id == 0) {
        uint32_t counter = 0;
        qos_rc rc = qos_ea_alloc_flow_qos_counter(&counter, ifq->chip);
        if (rc) {
            store_debug(store_cat::error, "%s - Flow QoS counter allocation failed %d", __func__,
                        int(rc));
            return rc;
        }
        ci->flow_counter_id = counter;
    }
    // The drop bit and the flags below are set only once a counter is held; a failed allocation
    // returns before them.
    ci->class_flags2 |= CLASS_FLAGS2_CAC_DROP;
    ifq->is_flow_qos = 1;
    t->policy_flags |= POLICY_FLAG_CAC;
    ci->police_flags |= POLICE_FLAGS_CAC;
    store_debug(CAT_PACTION, "%s - CAC Reject drop mask being set .. stats_flags %d", __func__,
                ci->police_flags);
    return 0;
}
