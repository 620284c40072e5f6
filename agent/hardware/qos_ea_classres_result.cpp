// Classification results: the 66-byte hash result with its queue step, and the 39-byte TCAM
// result.
#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_refusal.h"
#include "agent/hardware/qos_ea_classres.h"
#include "agent/hardware/qos_ea_pwhe_shaper_result.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "agent/hardware/qos_ea_wred.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/overhead.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/small_ops.h"
#include "platform/ifh/ifh.h"
#include "platform/log/syslog.h"
#include "platform/qos_client/plwkr.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

// The parent's statistics id goes out as a four-byte word with its top byte cleared: an id of
// 0x12345678 is written as 0x00345678.
constexpr uint32_t PARENT_STATS_ID_MASK = 0x00ffffff;
constexpr uint32_t MAX_PORTS = 80;
// Either of the two bits is enough: the inheritance test checks for a non-zero result, not for the
// full mask.
constexpr uint32_t INHERIT_L2_L3 = 0x10 | 0x100;
// Tested against the whole mask, so an interface counts only when both flags are set.
constexpr uint8_t SAT_NP_PORT_BITS = IF_QOS_INTF_SATELLITE | IF_QOS_INTF_BASE_GIVEN;
constexpr uint16_t INTF_TYPE_SUBSCRIBER_A = 65;
constexpr uint16_t INTF_TYPE_SUBSCRIBER_B = 66;
constexpr uint32_t L1_OVERHEAD_KIND_BYTES = 3;
constexpr uint16_t POLICE_DEFAULT_QUEUE_BIT = 0x0040;

// Byte 0 bit of a TCAM result for each WRED kind 0..7 of the queue's class.
constexpr uint8_t WRED_KIND_BIT[] = {0x08, 0x02, 0x01, 0x20, 0x04, 0x40, 0x40, 0x10};

// What every class of one results pass asks alike: its record's port entry (the same port for
// all), the engine type and the priority mode of the record's policy. The first class's answers
// stand for the others until the pass ends; outside a pass each call asks again.
struct port_key {
    // The port and direction together name one entry. All five fields take part in the comparison,
    // so a record that differs in any of them is looked up again instead of getting the remembered
    // entry.
    uint32_t subslot, subinst, port, vport, dir;
    bool operator==(const port_key &) const = default;
};
// The engine type and the priority mode each have their own "known" flag because no value of
// theirs is set aside for "not asked yet". The two pointers are borrowed from the caller and must
// outlive the pass.
struct pass_memo {
    bool active = false;
    bsdb_default_queue *port_block = nullptr; // a valid port's entry, once found
    port_key port{};
    bool engine_known = false;
    int engine_type = 0;
    bool prio_known = false;
    qos_ea_priority_mode prio{};
    const qos_ea_resolution *res = nullptr;  // the caller's, for the length of the pass
    const qos_class_list *classes = nullptr; // the caller's, for the length of the pass
};
// One process-wide memo without a lock, which is why passes must not overlap or run on another
// thread. Begin and end both reset it to the defaults, so nothing remembered crosses from one
// record to the next.
pass_memo pass;
// What a class outside a pass reads: no classes.
const qos_class_list no_classes;

bsdb_default_queue *pass_port_block(const port_key &k)
{
    // Outside a pass port_block is null, since it is stored only while a pass is active, so this
    // shortcut cannot return an old entry.
    if (pass.port_block && pass.port == k)
        return pass.port_block;
    bsdb_default_queue *block =
        qos_util_get_valid_port_default_qids(k.subslot, k.subinst, k.port, k.vport, k.dir);
    // Only a found entry is remembered. A failed lookup is repeated for the next class that asks.
    if (pass.active && block) {
        pass.port_block = block;
        pass.port = k;
    }
    return block;
}

// Asks the engine once in a pass and repeats the answer for the later classes; outside a pass it
// asks on each call and stores nothing.
int pass_engine_type()
{
    if (pass.engine_known)
        return pass.engine_type;
    int type = qos_ea_get_engine_type();
    if (pass.active) {
        pass.engine_type = type;
        pass.engine_known = true;
    }
    return type;
}

// The queuing levels of the pass's resolution; 0 without one.
uint32_t pass_queuing_depth()
{
    // Without a resolution the depth is 0, which also makes the minimum bandwidth flag of the acos
    // step 0.
    return pass.res ? pass.res->info.mqc_level_depth : 0;
}

// The mode of the record's own policy, whose classes the pass walks. Not the mode the traffic
// manager noted at its last configuration: an in-place update configures nothing, and that
// configuration may have been another interface's policy.
qos_ea_priority_mode pass_priority_mode(const if_qos *ifq)
{
    // The mode is remembered without the record as a key, so one pass must stay with one if_qos.
    if (pass.prio_known)
        return pass.prio;
    qos_ea_priority_mode mode =
        qos_ea_policy_priority_mode(ifq, pass_queuing_depth(), qos_ea_results_pass_classes());
    if (pass.active) {
        pass.prio = mode;
        pass.prio_known = true;
    }
    return mode;
}

// Gives an empty string instead of null, so the result can go straight into a log format.
const char *name_of(const class_info *ci)
{
    return ci && ci->tmp ? ci->tmp->class_name : "";
}

// Copies bytes in the host's order instead of storing through a uint32_t pointer, so the target
// inside a record's byte array needs no alignment.
void put_u32(uint8_t *p, uint32_t v)
{
    std::memcpy(p, &v, sizeof v);
}

uint32_t get_u32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool is_egress(const if_qos *ifq)
{
    return ifq->dir == 1;
}

bool is_subscriber(const if_qos *ifq)
{
    return ifq->intf_type == INTF_TYPE_SUBSCRIBER_A || ifq->intf_type == INTF_TYPE_SUBSCRIBER_B;
}

bool is_all_np_kind(const if_qos *ifq)
{
    return ifq->intf_type == QOS_EA_INTF_TYPE_GRE || ifq->intf_type == QOS_EA_INTF_TYPE_BVI;
}

// True for the second of two policies on an interface: its classes take their queue from a
// matching traffic class instead of choosing one by queue type.
bool is_dual_policy_classification(const if_qos *ifq)
{
    return ifq->policy_type == 1 && ifq->seq_id == 1;
}

// Null means no pass resolution, a walk index out of range or no record. Records are numbered from
// 1 and walk indexes from 0, so the class with walk index 0 reads record 1 and the class with 1023
// reads record 1024.
const per_class_rate *rates_of(const class_info *ci)
{
    if (!pass.res || ci->walk_idx >= QOS_MAX_CLASSES)
        return nullptr;
    return pass.res->record(uint32_t(ci->walk_idx) + 1);
}

// The classes of the level of `ci`: its parent's children, or the policy's top classes.
const queue_type_t *level_of(const if_qos *ifq, const class_info *ci)
{
    // Depth alone decides for top classes, whose parent is not looked at. A deeper class without a
    // parent is an error, and callers must handle the null.
    if (ci->depth == 0)
        return &ifq->class_list;
    if (!ci->parent) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL parent");
        return nullptr;
    }
    return &ci->parent->child;
}

// ---- Queue by queue type ----------------------------------------------------------------------

// The class-default of the level of `ci`, followed down to the first queue leaf.
qos_rc find_default_queue_class(const if_qos *ifq, class_info *ci, class_info **out)
{
    const queue_type_t *level = level_of(ifq, ci);
    if (!level)
        return QOS_EA_ERR_INVALID;
    // The class-default is taken to be the last class of its level, so the tail of the list is
    // used without comparing names. The order of the list therefore matters here.
    auto *dc = static_cast<class_info *>(level->qtail);
    if (!dc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL q class_info->parent->child");
        return QOS_EA_ERR_INVALID;
    }
    // Goes down one level per turn, each time to the last child, until a class owns a queue. A
    // class that is no queue leaf and has no children ends the search with an error.
    for (;;) {
        // This changes the policy tree: the bit is cleared on each class passed on the way down,
        // before the leaf test, so the leaf that is finally chosen loses it too.
        dc->police_flags &= uint16_t(~POLICE_DEFAULT_QUEUE_BIT);
        if (dc->node_flags & CLASS_NODE_QUEUE_LEAF)
            break;
        qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - class-default is not leaf");
        qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - finding default class of child");
        dc = static_cast<class_info *>(dc->child.qtail);
        if (!dc) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL q default_class->child");
            return QOS_EA_ERR_INVALID;
        }
    }
    qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - class-default is leaf");
    const per_class_rate *dr = rates_of(dc);
    // The caller copies the priority out of this class's tmp, so a default class without one has
    // to be refused here.
    if (!dc->tmp || !dr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr in default class");
        return QOS_EA_ERR_INVALID;
    }
    // The default class must have a queue of its own. If its type pointed on to yet another queue,
    // its qid_words would not be the ids of the queue wanted here.
    if (dr->queue != TYPE_NEW) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - default class queue is not new");
        return QOS_EA_ERR_INVALID;
    }
    *out = dc;
    return 0;
}

// The first class of the level of `ci` whose queue type is `want`.
qos_rc find_level_priority_queue(const if_qos *ifq, const class_info *ci, uint32_t want,
                                 class_info **out)
{
    const queue_type_t *level = level_of(ifq, ci);
    if (!level)
        return QOS_EA_ERR_INVALID;
    // Passing null gives the first class of the level. Classes without a rate record are skipped,
    // and with several matches the first in list order wins.
    for (auto *c = static_cast<class_info *>(queue_get_next(level, nullptr)); c;
         c = static_cast<class_info *>(queue_get_next(level, c))) {
        const per_class_rate *cr = rates_of(c);
        if (cr && cr->queue == want) {
            *out = c;
            return 0;
        }
    }
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no priority queue found");
    return QOS_EA_ERR_INVALID;
}

// Chooses the queue of `ci` by its queue type: a class (*queue_class) or a port default queue
// (*entry, with *queue_class null).
qos_rc choose_queue(const if_qos *ifq, class_info *ci, const bsdb_default_queue *block,
                    uint8_t *hash_result, class_info **queue_class,
                    const bsdb_default_queue **entry)
{
    // The queue type comes from the pass's resolution, so outside a pass this refuses the class.
    const per_class_rate *rate = rates_of(ci);
    if (!rate) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr");
        return QOS_EA_ERR_INVALID;
    }
    uint32_t qt = rate->queue;
    // The port default queue is entry 0 of the block. The caller has already set the own-queue bit
    // for egress, so it is taken back here; the priority queues below leave it set.
    if (qt == IF_DEFAULT) {
        *entry = &block[0];
        hash_result[HR_FLAGS1] &= uint8_t(~HR1_OWN_EGRESS_QUEUE);
        qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - IF_DEFAULT, dir %d, port %d", int(ifq->dir),
                     int(ifq->port));
        return 0;
    }
    // The offset from the base picks the entry of the block: type IF_PRIO_BASE + 2 reads block[2].
    // The block may be the port's or an aggregate shaper's, as both have the same order.
    if (qt >= IF_PRIO_1 && qt <= IF_PRIO_3) {
        *entry = &block[qt - IF_PRIO_BASE];
        qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - IF_PRIO_%d, dir %d, port %d", int(qt - IF_PRIO_BASE),
                     int(ifq->dir), int(ifq->port));
        return 0;
    }
    if (qt == POLICY_DEFAULT) {
        class_info *dc = nullptr;
        if (qos_rc rc = find_default_queue_class(ifq, ci, &dc))
            return rc;
        *queue_class = dc;
        // The class is served by the default class's queue, so it takes over that class's priority
        // as well. The acos bits, the priority bit and the TCAM priority are all worked out from
        // this value later.
        ci->tmp->prio = dc->tmp->prio;
        return 0;
    }
    // Types with a queue of their own, shared or not: the class is its own queue class, and its
    // qid_words must already hold the queue ids.
    if ((qt > TYPE_NEW_SHARED_BASE && qt <= TYPE_NEW_SHARED_BASE + 7) || qt == TYPE_NEW) {
        *queue_class = ci;
        return 0;
    }
    // The class shares a priority queue owned by a class of its level. Subtracting 7 turns this
    // type into the type the owner carries, and the level is searched for that one.
    if (qt > TYPE_LEVEL_Priority_QUEUE_BASE && qt <= TYPE_LEVEL_Priority_QUEUE_BASE + 7)
        return find_level_priority_queue(ifq, ci, qt - 7, queue_class);
    if (qt == QUEUE_TYPE_PARENT) {
        class_info *p = ci->parent;
        if (!p) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - class walk_idx: %u level: %u has QUEUE_TYPE_PARENT but "
                         "parent_class_info is NULL",
                         unsigned(ci->walk_idx), unsigned(ci->depth));
            return QOS_EA_ERR_INVALID;
        }
        // The parent must itself own a queue. Its tmp is needed too, because the priority is
        // copied from it below.
        if (!(p->node_flags & CLASS_NODE_QUEUE_LEAF) || !p->tmp) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - class walk_idx: %u level: %u has QUEUE_TYPE_PARENT but "
                         "parent_class_info is not Q_LEAF",
                         unsigned(ci->walk_idx), unsigned(ci->depth));
            return QOS_EA_ERR_INVALID;
        }
        *queue_class = p;
        // As with the default queue, the priority follows the queue that is used and must be set
        // before the priority step reads it.
        ci->tmp->prio = p->tmp->prio;
        return 0;
    }
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - queue type unknown");
    return QOS_EA_ERR_INVALID;
}

// The queue ids and WRED data of `queue_class` for the class's hash result.
qos_rc take_queue_class(uint32_t action, if_qos *ifq, class_info *ci, class_info *qc,
                        uint8_t *hash_result)
{
    // With another class's queue, the WRED bytes must describe that queue, so they are filled from
    // its owner. A class with its own queue gets them in the last step of its hash result instead.
    if (qc != ci) {
        if (qos_rc rc =
                qos_ea_fill_wred_profile_offset_in_hash_result(action, ifq, qc, hash_result)) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_fill_wred_profile_offset_in_hash_result() failed %d",
                         int(rc));
            return rc;
        }
        // The class keeps a copy of the owner's WRED context because the last step of the hash
        // result fills the WRED bytes once more, that time from the class itself.
        ci->wred_type = qc->wred_type;
        ci->wred_curve_count = qc->wred_curve_count;
        ci->wred_offset_idx = qc->wred_offset_idx;
    } else {
        qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - tmp class same as class, wred programming already "
                                         "done");
    }
    // The two words change places: with qid_words {0x10, 0x20}, fid0 in bytes 4..7 becomes 0x20
    // and fid1 in bytes 8..11 becomes 0x10.
    put_u32(hash_result + HR_FID0, qc->qid_words[1]);
    put_u32(hash_result + HR_FID1, qc->qid_words[0]);
    return 0;
}

// ---- Hash result steps ------------------------------------------------------------------------

// The acos flag: does the queuing class at the level two above the deepest queuing level
// guarantee a minimum bandwidth?
uint32_t acos_min_bw_flag(const class_info *qc)
{
    // With a depth of 3 the level looked for is 1. Below a depth of 2 there is no such level, and
    // the unsigned subtraction further down would wrap, so the function leaves first.
    uint32_t depth = pass_queuing_depth();
    if (depth < 2 || !qc)
        return 0;
    // Climbs from the queue's class towards the root and answers from the first class at the
    // wanted level. Classes without a record are passed over, and 0 is returned when the level is
    // not met.
    for (const class_info *c = qc; c; c = c->parent) {
        const per_class_rate *r = rates_of(c);
        if (r && r->q_level == depth - 2)
            return r->min_bw.value != 0;
    }
    return 0;
}

// Runs after the queue step, which sets queue_class and may replace the class's priority. It
// writes only the two low bits of byte 2; the overhead step fills the six above them.
qos_rc set_priority_class(const if_qos *ifq, const class_info *ci, uint8_t *hr)
{
    const tmp *t = ci->tmp;
    // A classification policy takes the acos of the traffic class that owns its queue. It is read
    // from that class's stored hash result, so that result must have been prepared earlier.
    if (is_dual_policy_classification(ifq)) {
        const class_info *qc = t->queue_class;
        if (!qc || !qc->tmp) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - No matching queuing class info/tmp for sequence-id 1 class index: "
                         "%d",
                         int(ci->walk_idx));
            return QOS_EA_ERR_INVALID;
        }
        hr[HR_ACOS] =
            uint8_t((hr[HR_ACOS] & ~ACOS_MASK) | (qc->tmp->hash_result[HR_ACOS] & ACOS_MASK));
        return 0;
    }
    // Priorities 0, 1 and 2 are their own acos value and all others become 3: priority 1 gives 1,
    // while 5 and 16 (no priority) both give 3.
    uint8_t acos = t->prio <= 2 ? t->prio : ACOS_NONE;
    hr[HR_ACOS] = uint8_t((hr[HR_ACOS] & ~ACOS_MASK) | acos);
    if (t->prio != QOS_EA_PRIO_NONE) {
        qos_ea_priority_mode mode = pass_priority_mode(ifq);
        hr[HR_FLAGS1] =
            uint8_t((hr[HR_FLAGS1] & ~HR1_PRIORITY) | (mode.priority ? HR1_PRIORITY : 0));
        qos_ea_debug(QOS_EA_DBG_RESULTS,
                     "%s - Class %s, eight_priority_config %d, priority_enabled %d", name_of(ci),
                     int(mode.eight_priority), int(mode.priority));
    }
    // This comes after the plain acos value is in place because the engine gets the result bytes
    // together with the flag and may adjust them. The log line below therefore reads the value
    // back.
    uint32_t flag = acos_min_bw_flag(t->queue_class);
    qos_ea_engine_update_acos(flag, hr);
    qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - hash acos setting for class index: %d = %d",
                 int(ci->walk_idx), int(hr[HR_ACOS] & ACOS_MASK));
    return 0;
}

// A flow class is marked by HR0_FLOW, and one with CAC also gets its flow counter id in the first
// policer field. A class with only CAC and no L2 or L3 inheritance ends with 0x14 in these bits,
// one with only UBRL with 0x04.
void set_flow_and_stats(const if_qos *ifq, const class_info *ci, uint8_t *hr)
{
    put_u32(hr + HR_STATS_ID, ci->stats_id);
    if (ci->class_flags2 & (CLASS_FLAGS2_UBRL | CLASS_FLAGS2_CAC)) {
        hr[HR_FLAGS0] &= uint8_t(~(HR0_BIT3 | HR0_CAC_COUNTER));
        if (ci->class_flags2 & CLASS_FLAGS2_CAC) {
            put_u32(hr + HR_POLICE1, ci->flow_counter_id);
            hr[HR_FLAGS0] |= HR0_CAC_COUNTER;
        }
        hr[HR_FLAGS0] |= HR0_FLOW;
        if (ifq->inheritance_level & INHERIT_L2_L3)
            hr[HR_FLAGS0] |= HR0_FLOW_INHERIT;
        else
            hr[HR_FLAGS0] &= uint8_t(~HR0_FLOW_INHERIT);
    } else {
        hr[HR_FLAGS0] &= uint8_t(~(HR0_FLOW | HR0_BIT3 | HR0_CAC_COUNTER));
    }
    if (ci->parent)
        put_u32(hr + HR_PARENT_STATS_ID, ci->parent->stats_id & PARENT_STATS_ID_MASK);
}

// Must follow the flow and queue steps, which may have put a flow counter id in the first field
// and the traffic class's auxiliary word in the third. A real policer replaces them; a slot that
// is unused or no policer leaves the field as it is.
void set_policer_ids(const resolved_police_mark *res, uint8_t *hr)
{
    if (res->police1.is_used && res->police1.is_policer)
        put_u32(hr + HR_POLICE1, res->police1.id);
    if (res->police2.is_used && res->police2.is_policer)
        put_u32(hr + HR_POLICE2, res->police2.id);
    if (res->police3.is_used && res->police3.is_policer)
        put_u32(hr + HR_POLICE3, res->police3.id);
}

// Writes one of two kinds of overhead: ATM overhead in byte 3 for an ATM subscriber, else level-1
// overhead in the upper bits of byte 2. Both store a magnitude, with the sign in a separate flag.
qos_rc set_overhead(const if_qos *ifq, uint8_t *hr)
{
    bng_params params{};
    // The subscriber test comes first, so other interfaces skip the ATM query. The same params
    // object is then handed to the overhead calculation.
    if (is_subscriber(ifq) && is_atm_subscriber(ifq, &params)) {
        qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - Calculating results for ATM Subscriber");
        uint32_t valid = is_overhead_valid(ifq);
        if (valid)
            hr[HR_FLAGS1] |= HR1_ATM_VALID;
        int16_t overhead = 0;
        if (uint32_t rc = qos_ea_get_final_atm_overhead(ifq, &overhead, params)) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Error calculating final ATM Overhead. rc:%s",
                         cerr_strerror(rc));
            return rc;
        }
        // An overhead of -10 is stored as 10 in byte 3, with HR1_ATM_NEG set in byte 1. The valid
        // bit is decided separately and does not stop the value from being written.
        bool neg = overhead < 0;
        int magnitude = std::abs(int(overhead));
        if (neg)
            hr[HR_FLAGS1] |= HR1_ATM_NEG;
        hr[HR_ATM_OVERHEAD] = uint8_t(magnitude);
        qos_ea_debug(QOS_EA_DBG_RESULTS,
                     "%s - Final ATM Overhead values hash programmed are, final_overhead:%d, "
                     "oh_enabled:%d,oh_neg:%d",
                     magnitude, int(valid), int(neg));
        return 0;
    }
    qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - Handling results for L1 Overhead");
    // With another kind of overhead the fields stay as they are and the step still succeeds.
    if (get_u32(ifq->init_data + INIT_DATA_L1_KIND) != L1_OVERHEAD_KIND_BYTES)
        return 0;
    int32_t configured = int32_t(get_u32(ifq->init_data + INIT_DATA_L1_OVERHEAD));
    int bytes = qos_ea_get_l1_overhead(int16_t(configured));
    if (configured < 0)
        hr[HR_FLAGS0] |= HR0_L1_OVERHEAD_NEG;
    // The magnitude takes the six upper bits and the acos value is kept: 24 bytes with acos 3
    // gives 24 * 4 + 3 = 99, or 0x63. The mask limits the magnitude to 0..63.
    hr[HR_ACOS] = uint8_t((hr[HR_ACOS] & ACOS_MASK) | ((std::abs(bytes) & 0x3f) << 2));
    return 0;
}

// Sets the valid bit and then withdraws it for two groups: egress subscribers whose flag3 test
// gives 0, and the GRE and BVI interfaces, which skip the queue step.
void set_valid_bit(const if_qos *ifq, uint8_t *hr)
{
    hr[HR_FLAGS0] |= HR0_VALID;
    if ((is_egress(ifq) && is_subscriber(ifq) && qos_ea_if_qos_test_flag3(ifq) == 0) ||
        is_all_np_kind(ifq))
        hr[HR_FLAGS0] &= uint8_t(~HR0_VALID);
}

// Only the kind bits of wred_type count. With these three kinds, another class's queue does not
// rule out the single-mark bit.
bool wred_type_keeps_single_mark(const class_info *qc)
{
    uint8_t k = qc->wred_type & CLASS_WRED_TYPE_MASK;
    return k == QOS_WRED_CTX_DEFAULT_THRESH || k == QOS_WRED_CTX_DEFAULT ||
           k == CLASS_WRED_TYPE_NONE;
}

// The first mark decides whether the bit is possible, then any one of the listed conditions takes
// it away. It reads the flow bits of byte 0 and the queue class, so it must run after the steps
// that set them. On egress with an engine type other than 3 the bit stays 0.
void set_single_mark_bit(const if_qos *ifq, const class_info *ci, const resolved_police_mark *res,
                         uint8_t *hr)
{
    const qos_ea_resolved_mark &m1a = res->mark1a;
    bool own_policer = res->police1.is_used && res->police1.is_policer;
    bool flow_bits = hr[HR_FLAGS0] & (HR0_FLOW | HR0_CAC_COUNTER);
    bool bit = false;
    if (!is_egress(ifq)) {
        // On ingress the class may have no mark, a mark of type 0 or a qos-group mark. A parent
        // class, a second mark, a policer, flow bits, a subscriber interface or flag3 then still
        // clears the bit.
        bit = !m1a.present || m1a.type == 0 || m1a.type == PLWKR_SET_QOS_GROUP;
        if (is_subscriber(ifq) || ci->parent || res->mark1b.present ||
            qos_ea_if_qos_test_flag3(ifq) == 1 || own_policer || flow_bits)
            bit = false;
    } else if (pass_engine_type() == 3) {
        bit = !m1a.present || m1a.type == PLWKR_SET_DSCP || m1a.type == PLWKR_SET_PREC ||
              m1a.type == PLWKR_SET_MPLS_EXP_TOP;
        // A class's own WRED context is entered after this step, so an add never sees it here;
        // only another class's queue counts, so that a modify writes the bit the add wrote.
        const class_info *qc = ci->tmp->queue_class;
        bool other_wred_queue = qc && qc != ci && !wred_type_keeps_single_mark(qc);
        if (is_subscriber(ifq) || res->police2.is_used || res->mark1b.present || other_wred_queue ||
            own_policer || flow_bits)
            bit = false;
    }
    hr[HR_FLAGS0] = uint8_t((hr[HR_FLAGS0] & ~HR0_SINGLE_MARK) | (bit ? HR0_SINGLE_MARK : 0));
}

// The checks of a hash or TCAM result's arguments.
qos_rc check_result_args(uint32_t action, uint32_t leaf_idx, uint32_t result_idx, class_info **out)
{
    // The modify action is numbered 2 and lies inside the range tested below, so it needs its own
    // refusal.
    if (action == QOS_EA_MODIFY) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - action not supported");
        return QOS_EA_ERR_INVALID;
    }
    if (action > QOS_EA_EDM) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - illegal action");
        return QOS_EA_ERR_INVALID;
    }
    // Covers both result arrays at once, since the caller writes to one of them at result_idx. The
    // class handed back may still be null; check_class deals with that.
    if (leaf_idx >= QOS_MAX_CLASSES || result_idx >= num_result_slots || !hash_results ||
        !tcam_results) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bad args: leaf_idx %d result_idx %d", int(leaf_idx),
                     int(result_idx));
        return QOS_EA_ERR_INVALID;
    }
    *out = qos_ea_results_pass_classes()[leaf_idx];
    return 0;
}

qos_rc check_class(const class_info *ci, uint32_t leaf_idx)
{
    if (!ci) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL class_info, leaf_idx %d", int(leaf_idx));
        return QOS_EA_ERR_INVALID;
    }
    if (!ci->tmp) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL class_info->tmp, leaf_idx %d", int(leaf_idx));
        return QOS_EA_ERR_INVALID;
    }
    return 0;
}

// Egress keeps the full priority, so 5 stays 5 and no priority stays 16. Ingress has only the
// values 0..3, so both become 3.
uint8_t tcam_priority(uint32_t dir, uint8_t prio)
{
    if (dir == 1)
        return prio;
    return prio <= 2 ? prio : 3;
}

// The four queues of an aggregate shaper in the form of a port's default-queue block: the
// shaper's own (IF_DEFAULT), then its three priority queues.
static_assert(sizeof(pwhe_agg_shaper_result) == sizeof(bsdb_default_queue));

// The default-queue block of a PWHE member record of a PWHE interface: its pin-down member's
// aggregate shaper's queues when the member's policy uses them (read back first when a restart
// left them unread), else none (*block untouched: the port's block applies).
qos_rc pwhe_agg_shaper_block(if_qos *ifq, bsdb_default_queue (&out)[BSDB_NUM_DEFAULT_QUEUES],
                             const bsdb_default_queue **block)
{
    if (!ifq->ifqos_tmp_data) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - if_qos->ifqos_tmp_data is NULL for ifh: 0x%x dir: %d",
                     ifq->ifh, int(ifq->dir));
        return QOS_EA_ERR_INVALID;
    }
    pwhe_db_t *db = qos_ea_pwhe_db_of_if_qos_tmp(ifq);
    if (!db) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - pwhe_db NULL in if_qos->tmp for ifh: 0x%x dir: %d",
                     ifq->ifh, int(ifq->dir));
        return QOS_EA_ERR_INVALID;
    }
    // The member index is checked before it is used on the array; an index out of range counts as
    // having no member, and so no aggregate shaper.
    pin_down_mbr *mbr = ifq->ul_id < PWHE_MAX_PINDOWN ? db->pin_down_mbrs[ifq->ul_id] : nullptr;
    // Success with the block left null: the caller then falls back to the port's queues. A dummy
    // shaper is treated like none.
    if (!qos_ea_pwhe_pindown_has_agg_shaper(mbr) || mbr->agg_shaper_info->is_dummy != 0)
        return 0;
    pwhe_agg_shaper_info *info = mbr->agg_shaper_info;
    if (!info->results_valid) {
        if (qos_rc rc = qos_ea_pwhe_get_agg_shaper_result(db, mbr)) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_pwhe_get_agg_shaper_resultfailed pwhe_ifh: 0x%x ul_ifh: 0x%x "
                         "dir: %d rc: %x (%s)",
                         db->pwhe_ifh, ifq->ul_ifh, int(ifq->dir), unsigned(rc), cerr_strerror(rc));
            return rc;
        }
    }
    // The info is packed: copy each queue out rather than point into it.
    std::memcpy(&out[0], &info->pn, sizeof out[0]);
    // The order must match how queue types index a port's block, with the shaper's own queue at 0
    // and its priority queues at 1 to 3.
    std::memcpy(&out[1], &info->p1, sizeof out[1]);
    std::memcpy(&out[2], &info->p2, sizeof out[2]);
    std::memcpy(&out[3], &info->p3, sizeof out[3]);
    *block = out;
    return 0;
}

} // namespace

// ---- The pass's shared answers -----------------------------------------------------------------

void qos_ea_results_pass_begin(const qos_ea_resolution *res, const qos_class_list *classes)
{
    // Starting from a fresh memo drops whatever an earlier pass left, even one that was not ended.
    pass = pass_memo{};
    pass.active = true;
    pass.res = res;
    pass.classes = classes;
}

const qos_class_list &qos_ea_results_pass_classes()
{
    return pass.classes ? *pass.classes : no_classes;
}

// Has to run before the caller's resolution and class list go away, as the memo holds plain
// pointers to them.
void qos_ea_results_pass_end()
{
    pass = pass_memo{};
}

// ---- Hash result ------------------------------------------------------------------------------

qos_rc prepare_qid_in_hash_result(uint32_t action, if_qos *ifq, class_info *ci,
                                  uint8_t *hash_result)
{
    if (!ifq || !ci || !ci->tmp || !hash_result) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr");
        return QOS_EA_ERR_INVALID;
    }
    if (ci->walk_idx >= QOS_MAX_CLASSES) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - walk_idx %d >= %d", int(ci->walk_idx),
                     int(QOS_MAX_CLASSES));
        return QOS_EA_ERR_INVALID;
    }
    uint32_t subslot = tsr_np_lib_get_subslot(ifq->port);
    uint32_t subinst = tsr_np_lib_get_ifsubinst(ifq->port);
    uint32_t port = tsr_np_lib_get_ifsubinst_port(ifq->port);
    // The port's entry gives both its validity and its default queues.
    const bsdb_default_queue *port_block =
        pass_port_block({subslot, subinst, port, ifq->sat_vport, ifq->dir});
    // An invalid port is refused before anything is written, even for a class that will use
    // another class's queue.
    if (!port_block) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - interface info invalid");
        return QOS_EA_ERR_INVALID;
    }
    // The port number limit does not apply to interfaces with is_iflx set.
    if (port >= MAX_PORTS && !ifq->is_iflx) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - port number %d >= %d", int(port), int(MAX_PORTS));
        return QOS_EA_ERR_INVALID;
    }
    tmp *t = ci->tmp;
    // Cleared before the choice, so that a failure, or a class that ends up on a port default
    // queue, does not keep the queue class of an earlier run.
    t->queue_class = nullptr;

    if (is_dual_policy_classification(ifq)) {
        class_info *qc = nullptr;
        if (qos_rc rc = qos_ea_find_matching_traffic_class(ci, &qc)) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to find matching traffic class");
            return rc;
        }
        t->queue_class = qc;
        if (is_egress(ifq)) {
            hash_result[HR_FLAGS1] |= HR1_OWN_EGRESS_QUEUE | HR1_DUAL_POLICY_QUEUE;
            // The third policer field carries the traffic class's auxiliary word here. It stays
            // only if the class has no third policer of its own, whose id would be written over it
            // later.
            put_u32(hash_result + HR_POLICE3, qc->hal_aux_word);
        }
        return take_queue_class(action, ifq, ci, qc, hash_result);
    }

    // A pin-down member of a PWHE interface whose aggregate shaper carries the policy has its
    // default queues in that shaper; any other record those of its port.
    bsdb_default_queue agg_queues[BSDB_NUM_DEFAULT_QUEUES];
    // The block may point into agg_queues, a local array, so the chosen entry must be used up
    // before this function returns; nothing keeps a pointer to it.
    const bsdb_default_queue *block = nullptr;
    if ((ifq->pwhe_flags & IF_QOS_PWHE_MEMBER) && ifq->parent_ifh != 0) {
        if (qos_rc rc = pwhe_agg_shaper_block(ifq, agg_queues, &block))
            return rc;
    }
    if (!block)
        block = port_block;
    if (is_egress(ifq))
        hash_result[HR_FLAGS1] |= HR1_OWN_EGRESS_QUEUE;
    class_info *qc = nullptr;
    const bsdb_default_queue *entry = nullptr;
    if (qos_rc rc = choose_queue(ifq, ci, block, hash_result, &qc, &entry))
        return rc;
    t->queue_class = qc;
    if (qc) {
        // Keeps the ids of the queue in use in the class as well, so class and queue owner agree.
        // When the class is its own queue class this changes nothing.
        ci->qid_words[0] = qc->qid_words[0];
        ci->qid_words[1] = qc->qid_words[1];
        return take_queue_class(action, ifq, ci, qc, hash_result);
    }
    // A port default queue has no class, so queue_class stays null. The class records the entry's
    // ids, but the words written to the hash result are taken from the entry's traffic-manager
    // result.
    ci->qid_words[0] = entry->qid[0];
    ci->qid_words[1] = entry->qid[1];
    uint32_t fid0 = 0, fid1 = 0;
    if (qos_ea_engine_get_qid_from_node_result(entry->tm_result, &fid0, &fid1)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - node_result is NULL");
        return QOS_EA_ERR_INVALID;
    }
    put_u32(hash_result + HR_FID0, fid0);
    put_u32(hash_result + HR_FID1, fid1);
    qos_ea_debug(QOS_EA_DBG_RESULTS, "%s - fid0 0x%x fid1 0x%x", fid0, fid1);
    return 0;
}

// Builds the result in the class's tmp step by step and copies it out at the end. The order of the
// steps matters: the queue step settles queue class and priority, which later steps read, and the
// policer step overwrites fields the flow step may have used.
qos_rc prepare_one_hash_result(uint32_t action, if_qos *ifq, uint32_t leaf_idx, uint32_t result_idx,
                               const resolved_police_mark *res)
{
    class_info *ci = nullptr;
    if (qos_rc rc = check_result_args(action, leaf_idx, result_idx, &ci))
        return rc;
    // The slot may have held a redirect result in an earlier pass, so its kind is set back. This
    // happens before the remaining checks, so it also changes when they fail.
    result_kind[result_idx] = QOS_EA_RESULT_KIND_HASH;
    if (!ifq || !res) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr");
        return QOS_EA_ERR_INVALID;
    }
    if (qos_rc rc = check_class(ci, leaf_idx))
        return rc;
    // A class below the top level must have its ancestors in place: depth 1 needs a parent, depth
    // 2 or more also a grandparent, each with its tmp.
    if (ci->depth >= 1 && (!ci->parent || !ci->parent->tmp)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL parent or parent->tmp");
        return QOS_EA_ERR_INVALID;
    }
    if (ci->depth >= 2 && (!ci->parent->parent || !ci->parent->parent->tmp)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL GP or GP->tmp");
        return QOS_EA_ERR_INVALID;
    }
    uint8_t *hr = ci->tmp->hash_result;
    // The steps below mostly set bits and leave unused fields alone, so they rely on starting from
    // zero.
    std::memset(hr, 0, QOS_EA_HASH_RESULT_BYTES);
    // A class without a queue step must not keep the queue class of an earlier pass.
    ci->tmp->queue_class = nullptr;
    // GRE and BVI interfaces have no queues of their own, so their queue ids stay 0 and their
    // queue class null.
    if (!is_all_np_kind(ifq)) {
        if (qos_rc rc = prepare_qid_in_hash_result(action, ifq, ci, hr)) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - prepare_qid_in_hash_result() failed %d", int(rc));
            return rc;
        }
    }
    if (qos_rc rc = set_priority_class(ifq, ci, hr))
        return rc;
    set_flow_and_stats(ifq, ci, hr);
    set_policer_ids(res, hr);
    if (qos_rc rc = set_overhead(ifq, hr))
        return rc;
    set_valid_bit(ifq, hr);
    set_single_mark_bit(ifq, ci, res, hr);
    if (is_egress(ifq) && (ifq->intf_flags & SAT_NP_PORT_BITS) == SAT_NP_PORT_BITS)
        hr[HR_QUEUE_THRESHOLD] = 0;
    // Filled from the class itself, whose WRED context is by now either its own or the copy taken
    // from the owner of its queue.
    if (qos_rc rc = qos_ea_fill_wred_profile_offset_in_hash_result(action, ifq, ci, hr)) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_fill_wred_profile_offset_in_hash_result() failed %d", int(rc));
        return rc;
    }
    // The shared array is written only after every step has succeeded, so a failed class leaves
    // the old bytes in its slot.
    std::memcpy(hash_results[result_idx], hr, QOS_EA_HASH_RESULT_BYTES);
    return 0;
}

// ---- TCAM result ------------------------------------------------------------------------------

qos_rc determine_mark_action(uint8_t conform, uint8_t exceed, uint8_t violate)
{
    // The conform type is the reference: (1, 1, 15) passes, (1, 0, 15) does not. When conform
    // marks nothing (15), the other two may not mark either, so (15, 1, 15) is refused.
    bool exceed_ok = exceed == QOS_EA_HW_MARK_NONE || exceed == conform;
    bool violate_ok = violate == QOS_EA_HW_MARK_NONE || violate == conform;
    return exceed_ok && violate_ok ? 0 : QOS_EA_ERR_MARK_TYPE_MISMATCH;
}

namespace
{

// The configuration's word for a hardware mark type.
const char *hw_mark_word(uint8_t type)
{
    static const char *const words[] = {"precedence",
                                        "dscp",
                                        "discard-class",
                                        "qos-group",
                                        "cos inner",
                                        "cos",
                                        "mpls experimental topmost",
                                        "mpls experimental imposition",
                                        "precedence tunnel",
                                        "dscp tunnel"};
    // Types 0 to 9 index the table and 14 is handled apart; the rest get a general wording, so no
    // type reads past the table.
    if (type < sizeof words / sizeof words[0])
        return words[type];
    return type == 14 ? "dei" : "another field";
}

// A policer whose colours mark different fields refuses the policy: the system log names the
// class and what each colour sets.
void report_mark_types(const class_info *ci, bool parent, const uint8_t types[3])
{
    static const char *const colour[] = {"conform", "exceed", "violate"};
    std::string what = std::string("Class: ") + name_of(ci) + ": " +
                       (parent ? "parent policer" : "policer") + ": ";
    bool first = true;
    for (int k = 0; k < 3; k++) {
        // Colours that mark nothing are left out. For a class "gold" with types 1, 0 and 15 the
        // text is "Class: gold: policer: conform action sets dscp, exceed action sets precedence".
        if (types[k] == QOS_EA_HW_MARK_NONE)
            continue;
        what +=
            std::string(first ? "" : ", ") + colour[k] + " action sets " + hw_mark_word(types[k]);
        first = false;
    }
    qos_ea_log_refusal(what.c_str(), QOS_EA_ERR_MARK_TYPE_MISMATCH);
}

// Each mark byte holds two types, the first mark's in the high half and the second's in the low
// half, and the three bytes of a set are conform, exceed and violate. That makes four slots, two
// each for child and parent, and the first mismatch ends the check.
qos_rc check_mark_slots(const class_info *ci, const uint8_t *tc)
{
    struct slot {
        const size_t *bytes;
        int shift;
        const char *text;
    } slots[] = {
        {TC_CHILD_MARKS, 4,
         "%s - Child mark_action1 failed: rc 0x%x  walk_idx %d dep %d name %s Status: %s"},
        {TC_CHILD_MARKS, 0,
         "%s - Child mark_action2 failed: rc 0x%x  walk_idx %d dep %d name %s Status: %s"},
        {TC_PARENT_MARKS, 4,
         "%s - Parent mark_action1 failed: rc 0x%x  walk_idx %d dep %d name %s Status: %s"},
        {TC_PARENT_MARKS, 0,
         "%s - Parent mark_action2 failed: rc 0x%x  walk_idx %d dep %d name %s Status: %s"},
    };
    for (const slot &s : slots) {
        // With child bytes 0x1f, 0x1f and 0xff, shift 4 gives 1, 1 and 15 and shift 0 gives 15
        // three times; both slots pass.
        auto type = [&](int k) { return uint8_t((tc[s.bytes[k]] >> s.shift) & 0x0f); };
        qos_rc rc = determine_mark_action(type(0), type(1), type(2));
        if (rc) {
            const uint8_t types[3] = {type(0), type(1), type(2)};
            report_mark_types(ci, s.bytes == TC_PARENT_MARKS, types);
            // Logged under the calling function's name instead of this helper's.
            qos_ea_debug_named(QOS_EA_DBG_ERROR, "prepare_one_tcam_result", s.text, unsigned(rc),
                               int(ci->walk_idx), int(ci->depth), name_of(ci), cerr_strerror(rc));
            return rc;
        }
    }
    return 0;
}

// Needs the queue class set by the hash result step of the same class, so that step must come
// first. Without a queue class, as on a port default queue, no WRED kind is announced.
void set_wred_kind(const class_info *qc, uint8_t *tc)
{
    if (!qc) {
        tc[TC_USE] &= uint8_t(~TC1_WRED_KIND);
        return;
    }
    tc[TC_USE] |= TC1_WRED_KIND;
    // A kind inside the table adds its bit to byte 0: kind 3 turns 0x80 into 0xa0. A kind beyond
    // the table withdraws the flag set just above.
    uint8_t kind = qc->wred_type & CLASS_WRED_TYPE_MASK;
    if (kind < sizeof WRED_KIND_BIT)
        tc[TC_WRED] |= WRED_KIND_BIT[kind];
    else
        tc[TC_USE] &= uint8_t(~TC1_WRED_KIND);
}

} // namespace

qos_rc prepare_one_tcam_result(uint32_t dir, uint32_t action, uint32_t leaf_idx,
                               uint32_t result_idx, const resolved_police_mark *res)
{
    // Removal needs only keys, so this returns before any argument is checked.
    if (action == QOS_EA_REMOVE)
        return 0;
    class_info *ci = nullptr;
    if (qos_rc rc = check_result_args(action, leaf_idx, result_idx, &ci))
        return rc;
    if (qos_rc rc = check_class(ci, leaf_idx))
        return rc;
    // A redirect class's TCAM result travels as a hash entry, so result_idx counts in the hash
    // array for it and in the TCAM array for other classes.
    bool redirect = ci->class_flags2 & CLASS_FLAGS2_REDIRECT;
    uint8_t *dest = tcam_results[result_idx];
    if (redirect) {
        dest = hash_results[result_idx];
        result_kind[result_idx] = QOS_EA_RESULT_KIND_REDIRECT;
    }
    tmp *t = ci->tmp;
    uint8_t *tc = t->tcam_result;
    std::memset(tc, 0, QOS_EA_TCAM_RESULT_BYTES);
    tc[TC_USE] |= TC1_ALWAYS;
    tc[TC_WRED] |= TC0_ALWAYS;
    std::memcpy(tc + TC_WALK_IDX, &ci->walk_idx, sizeof ci->walk_idx);
    // Flow policing data is written only for UBRL classes; for others these bytes stay 0 from the
    // clearing above.
    if (ci->class_flags2 & CLASS_FLAGS2_UBRL) {
        tc[TC_UBRL_AGE] = uint8_t(ci->flow_age);
        std::memcpy(tc + TC_UBRL_PROFILE, &ci->police_profile_id, sizeof ci->police_profile_id);
        tc[TC_UBRL_MASK] = ci->flow_mask_mode & 0x03;
        tc[TC_UBRL] = 1;
    }
    // Reads the priority after the queue step may have replaced it with that of the default or
    // parent class, another reason to prepare the hash result first.
    tc[TC_PRIO] = tcam_priority(dir, t->prio);
    if (dir & 1)
        tc[TC_DIR] |= TC4_EGRESS;
    set_wred_kind(t->queue_class, tc);
    // 0xff puts 15, "no mark", in both halves of each byte. Left at 0 they would read as type 0, a
    // real mark type, and the check below would compare marks nobody configured. This must come
    // before the police and mark actions are filled in.
    for (size_t b : TC_CHILD_MARKS)
        tc[b] = 0xff;
    for (size_t b : TC_PARENT_MARKS)
        tc[b] = 0xff;
    if (qos_rc rc = prepare_mark_police_in_tcam_result(ci, res, tc)) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - prepare_mark_police_in_tcam_result failed: rc 0x%x  walk_idx %d dep %d "
                     "name %s Status: %s",
                     unsigned(rc), int(ci->walk_idx), int(ci->depth), name_of(ci),
                     cerr_strerror(rc));
        return rc;
    }
    // Checks the finished bytes, so marks of the class and of its parent level are judged as they
    // would be sent.
    if (qos_rc rc = check_mark_slots(ci, tc))
        return rc;
    // Copied only once the marks have passed, so a refused class leaves the old bytes in the
    // shared slot; for a redirect class the slot's kind has already been changed.
    std::memcpy(dest, tc, QOS_EA_TCAM_RESULT_BYTES);
    return 0;
}
