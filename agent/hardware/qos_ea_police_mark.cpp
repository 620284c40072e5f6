// Police and mark resolution of one leaf class and its encoding into the TCAM result.
#include "agent/hardware/qos_ea_police_mark.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "agent/core/qos_ea_log.h"
#include "platform/qos_client/plwkr.h"

namespace
{

// These two bits hold the mode computed by stats_mode_2level or stats_mode_police3. They are
// written through set_stats_mode, which keeps the neighbouring flags, so the coupled bits below
// survive a new mode.
constexpr uint16_t STATS_MODE_MASK = 0x0003; // `police_flags` bits 0-1
constexpr uint16_t POLICE_COUPLED = 0x0010;  // `police_flags` bit 4, set by the police action
// Raised on the parent class in do_set_police_stats_flags when its coupled bit is found set.
// Nothing here clears it again.
constexpr uint16_t POLICE_COUPLED_STATS = 0x0020;

// TCAM result bytes of the encoding.
constexpr size_t TCAM_USE = 1;  // police use bits, pps bit
constexpr size_t TCAM_USE2 = 2; // bit 0: police2 is a real policer
constexpr size_t TCAM_GP = 4;   // bit 0: the grandparent's policer is EHIP
// First of two adjacent bytes, since do_one_color_aware also writes the byte after it. The child
// uses 35 and 36 and the parent 37 and 38, so a result buffer must reach at least index 38.
constexpr size_t TCAM_CHILD_COLOR = 35;
constexpr size_t TCAM_PARENT_COLOR = 37;
// One block per colour: a byte with two 4-bit mark types, then one value byte for each of the two
// marks. The three blocks follow the action byte of their level.
constexpr size_t MARK_BLOCK_BYTES = 3;

// Top bit of a level's action byte, clear of the three 2-bit action codes in bits 0-5. Both
// encoders can therefore update the same byte in either order.
constexpr uint8_t ACT_COLOR_AWARE = 0x80;
constexpr uint8_t USE_POLICE3 = 0x02;
constexpr uint8_t USE_POLICE2_EHIP = 0x04;
constexpr uint8_t USE_PPS = 0x08;
// Police1's use is a 2-bit field in bits 5-6: 1 for marking alone gives 0x20, 2 for a real policer
// gives 0x40.
constexpr uint8_t USE_POLICE1_SHIFT = 5;
constexpr uint8_t USE_POLICE1_MASK = 0x60;
constexpr uint8_t USE_POLICE2_MARK_ONLY = 0x80;

// Hardware action codes of one colour.
constexpr uint8_t HW_ACT_TRANSMIT = 0;
// The codes must fit in two bits, because do_one_police_cfg packs three of them into one byte.
constexpr uint8_t HW_ACT_MARK = 1;
constexpr uint8_t HW_ACT_DROP = 2;

// Falls back to an empty string, so that a log line can print the name of a class without its tmp
// part.
const char *name_of(const class_info *ci)
{
    return ci && ci->tmp ? ci->tmp->class_name : "";
}

// Reads through `tmp` without a check, so the caller must already know that `ci` and `ci->tmp` are
// set. The same holds for mark_record_of.
const qos_ea_police_record *police_record_of(const class_info *ci)
{
    return reinterpret_cast<const qos_ea_police_record *>(ci->tmp->police_record);
}

const qos_ea_mark_record *mark_record_of(const class_info *ci)
{
    return reinterpret_cast<const qos_ea_mark_record *>(ci->tmp->mark_record);
}

// Accepts null, which lets the resolution steps pass `first`, `second` or `third` directly: a
// level without actions is a null class there and simply counts as not policing.
bool has_police(const class_info *ci)
{
    return ci && ci->tmp && (ci->tmp->mqc_policy_flags & MQC_ACTION_POLICE);
}

bool has_mark(const class_info *ci)
{
    return ci && ci->tmp && (ci->tmp->mqc_policy_flags & MQC_ACTION_MARK);
}

// Unlike has_police and has_mark this needs a valid `ci->tmp`; find_classes_for_police_or_set
// checks the parent and grandparent before asking.
bool polices_or_marks(const class_info *ci)
{
    return ci->tmp->mqc_policy_flags & (MQC_ACTION_POLICE | MQC_ACTION_MARK);
}

// Looks at entry 0 without consulting `num`, so the answer means something only for a filled list.
// extract_policer_actions ensures that by putting a default into each empty colour.
uint32_t first_action(const qos_ea_police_list &l)
{
    return l.entries[0].action;
}

void set_single(qos_ea_police_list *l, uint32_t action)
{
    std::memset(l, 0, sizeof(*l));
    l->num = 1;
    l->entries[0].action = action;
}

const char *mark_type_name(uint32_t type)
{
    switch (type) {
    case 0:
        return "none ";
    case PLWKR_SET_DSCP:
        return "dscp ";
    case PLWKR_SET_PREC:
        return "prec ";
    case PLWKR_SET_MPLS_EXP_TOP:
        return "exp top ";
    case PLWKR_SET_MPLS_EXP_IMP:
        return "exp imp ";
    case PLWKR_SET_QOS_GROUP:
        return "qos group ";
    case PLWKR_SET_DISCARD_CLASS:
        return "discard class ";
    case PLWKR_SET_COS:
        return "cos ";
    case PLWKR_SET_COS_INNER:
        return "cos inner";
    case PLWKR_SET_TUNNEL_DSCP:
        return "dscp tunnel";
    case PLWKR_SET_TUNNEL_PREC:
        return "prec tunnel";
    case PLWKR_SET_DEI:
        return "dei";
    default:
        return "unknown ";
    }
}

// ---- Resolution steps -------------------------------------------------------------------------

// The classes whose actions the three policer levels carry.
qos_rc find_classes_for_police_or_set(class_info *ci, resolved_police_mark *res)
{
    // A level without police or mark stays null, which later steps read as "nothing to take".
    // Levels are counted from the leaf: depth 0 fills just `first`, depth 1 adds the parent, depth
    // 2 or more adds the grandparent. A missing ancestor that the depth promises is an error, not
    // an empty level.
    res->first = polices_or_marks(ci) ? ci : nullptr;
    if (ci->depth >= 1) {
        class_info *p = ci->parent;
        if (!p || !p->tmp) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr");
            return QOS_EA_ERR_INVALID;
        }
        res->second = polices_or_marks(p) ? p : nullptr;
        if (ci->depth >= 2) {
            class_info *gp = p->parent;
            if (!gp || !gp->tmp) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - GP NULL ptr");
                return QOS_EA_ERR_INVALID;
            }
            res->third = polices_or_marks(gp) ? gp : nullptr;
        }
    }
    return 0;
}

// Takes police use and id of one level from its class.
void take_policer(const class_info *cls, qos_ea_resolved_police *pol)
{
    // `is_used` and `is_policer` are separate on purpose of the encoding: the police flag alone
    // makes the level used, while a police action is also needed for it to count as a real policer
    // with a statistics id. A level that is used but no policer is encoded as marking only.
    if (!has_police(cls))
        return;
    pol->is_used = 1;
    if (cls->tmp->police_action) {
        pol->is_policer = 1;
        pol->id = cls->police_stats_id;
    }
}

// Marks of one level from its class; a set bit without its action is a broken class.
qos_rc take_marks(const class_info *cls, qos_ea_resolved_mark *a, qos_ea_resolved_mark *b,
                  const char *which)
{
    if (!has_mark(cls))
        return 0;
    // The check has to come before extract_mark_actions, which treats a null action as "no
    // marking" and returns success. Without it a class flagged for marking but lacking its action
    // would pass unnoticed.
    if (!cls->tmp->mark_action) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s mark configured but NULL", which);
        return QOS_EA_ERR_INVALID;
    }
    qos_rc rc = extract_mark_actions(cls->tmp->mark_action, mark_record_of(cls), a, b);
    if (rc)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - extract_markr_actions failed, %d", int(rc));
    return rc;
}

qos_rc extract_level(const class_info *cls, qos_ea_resolved_police *pol)
{
    // A null class, or one without police, ends up with a null action, and extract_policer_actions
    // then supplies the dummy lists. So each of the three levels has filled colour lists after
    // this step, even those not in use, and pending marks can be merged into them.
    const void *pa = has_police(cls) ? cls->tmp->police_action : nullptr;
    const qos_ea_police_record *rec = has_police(cls) ? police_record_of(cls) : nullptr;
    return extract_policer_actions(pa, rec, &pol->conform, &pol->exceed, &pol->violate);
}

// A set action of the parent gives way to the class's own of the same type.
void drop_shadowed(qos_ea_resolved_mark *parent_mark, const resolved_police_mark *res,
                   const char *name)
{
    // Compares types only, not values: with DSCP 10 on the class and DSCP 20 on the parent, the
    // parent's mark loses its `present` flag and is not queued. A parent mark of a type the class
    // does not set stays.
    if (!parent_mark->present)
        return;
    if (res->mark1a.present && res->mark1a.type == parent_mark->type) {
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - mark1a takes precedence, remove %s", name);
        parent_mark->present = 0;
    } else if (res->mark1b.present && res->mark1b.type == parent_mark->type) {
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - mark1b takes precedence, remove %s", name);
        parent_mark->present = 0;
    }
}

void resolve_mark_actions(resolved_police_mark *res)
{
    drop_shadowed(&res->mark2a, res, "mark2a");
    drop_shadowed(&res->mark2b, res, "mark2b");
    // Must run after drop_shadowed, as `present` decides what is queued. The queue receives
    // pointers to the mark fields inside `res`, so `res` has to stay at its address and must not
    // be copied while marks are pending.
    struct {
        qos_ea_resolved_mark *m;
        const char *name;
    } order[] = {
        {&res->mark2a, "2a"}, {&res->mark2b, "2b"}, {&res->mark1a, "1a"}, {&res->mark1b, "1b"}};
    for (auto &o : order) {
        if (!o.m->present)
            continue;
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - enqueue mark %s", o.name);
        queue_enqueue(&res->pending, o.m);
    }
}

qos_rc merge_pass(resolved_police_mark *res, qos_ea_resolved_police *pol,
                  qos_ea_mark_predicate pred, uint32_t color_kind, const char *what)
{
    // A successful merge turns the level on even if its class has no policer. `is_policer` is left
    // alone, so a level used only because of a merged mark is later encoded as marking only.
    uint32_t merged = 0;
    qos_rc rc = merge_list_and_policer(res, &pol->conform, &pol->exceed, &pol->violate, pred,
                                       color_kind, &merged);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - merge_list_and_policer() failed, %d", int(rc));
        return rc;
    }
    if (merged) {
        pol->is_used = 1;
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - %s", what);
    }
    return 0;
}

// Folds the pending set actions into police1 and police2: first where a colour already marks
// the type, then where a colour has room. Police1's passes take no colour-aware kind.
qos_rc do_police_mark_reduction(resolved_police_mark *res)
{
    // Example: a class sets DSCP 10 and has no policer, so police1 holds the dummy transmit, drop,
    // drop. No colour marks yet, so both common-type passes leave the mark queued. The third pass
    // finds room: conform changes from transmit to mark DSCP 10, the drop colours stay, police1
    // becomes used without being a policer, and the queue is empty.
    qos_rc rc = merge_pass(res, &res->police1, has_common_mark_type, 0,
                           "merged common mark-types and police1");
    if (!rc && qos_ea_debug_on(QOS_EA_DBG_POLICE))
        debug_print_resolved(res);
    if (!rc)
        rc = merge_pass(res, &res->police2, has_common_mark_type, res->police2.color_kind,
                        "merged common mark-types and police2");
    if (!rc)
        rc = merge_pass(res, &res->police1, has_free_marking, 0,
                        "merged remaining mark-types and police1");
    if (!rc)
        rc = merge_pass(res, &res->police2, has_free_marking, res->police2.color_kind,
                        "merged remaining mark-types and police2");
    if (rc)
        return rc;
    // A mark is still here if police1 had no room for it and police2 either had no room or matches
    // its colour on the same field. A leftover fails the whole resolution instead of being lost
    // silently; the colour-aware error code is chosen whenever police2 has a colour kind.
    if (!queue_empty(&res->pending)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Left over set actions after mark/police reduction");
        return res->police2.color_kind ? QOS_EA_ERR_MARK_COLOR_AWARE : QOS_EA_ERR_INVALID;
    }
    return 0;
}

bool list_empty(const qos_ea_police_list &l)
{
    return l.num == 0;
}

// The statistics mode of a policer from its colour actions (police1 and police2 form).
uint16_t stats_mode_2level(const qos_ea_resolved_police &p)
{
    // The first colour that drops decides, tested in the order conform, exceed, violate. Transmit,
    // drop, drop gives 0; transmit, mark, drop gives 1; if no colour drops the mode is 2. Changing
    // the order of the tests changes the result, since several colours may drop at once.
    if (first_action(p.conform) == PLWKR_POLICE_DROP)
        return 3;
    if (first_action(p.exceed) == PLWKR_POLICE_DROP)
        return 0;
    if (first_action(p.violate) == PLWKR_POLICE_DROP)
        return 1;
    return 2;
}

// Police3's form: its exceed action plays no part.
uint16_t stats_mode_police3(const qos_ea_resolved_police &p)
{
    // Without the exceed colour, mode 1 cannot occur: transmit on conform gives 0 if violate drops
    // and 2 if it does not.
    if (first_action(p.conform) == PLWKR_POLICE_DROP)
        return 3;
    if (first_action(p.violate) == PLWKR_POLICE_DROP)
        return 0;
    return 2;
}

void set_stats_mode(class_info *ci, uint16_t mode)
{
    // Replaces the two mode bits and nothing else: flags 0x0013 with mode 0 become 0x0010, so the
    // coupled bit is kept.
    ci->police_flags = uint16_t((ci->police_flags & ~STATS_MODE_MASK) | (mode & STATS_MODE_MASK));
}

// ---- Encoding helpers ---------------------------------------------------------------------------

size_t action_byte_of(uint32_t level)
{
    // Any level other than the child maps to the parent's byte, so callers must have rejected
    // unknown levels. do_one_police_cfg does so, and it runs before do_one_marking.
    return level == QOS_EA_PM_LEVEL_CHILD ? TCAM_CHILD_ACT : TCAM_PARENT_ACT;
}

qos_rc do_one_police_cfg(const qos_ea_police_list *list, uint32_t level, uint32_t colour,
                         uint8_t *result)
{
    uint8_t code;
    // Only the first entry selects the code. That is enough for a colour with two marks, as both
    // share the single mark code and their types and values go into the mark block.
    switch (first_action(*list)) {
    case PLWKR_POLICE_TRANSMIT:
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - action transmit");
        code = HW_ACT_TRANSMIT;
        break;
    case PLWKR_POLICE_DROP:
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - action drop");
        code = HW_ACT_DROP;
        break;
    case PLWKR_POLICE_MARK:
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - action mark");
        code = HW_ACT_MARK;
        break;
    case PLWKR_POLICE_NONE:
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - action unsupported");
        return QOS_EA_ERR_INVALID;
    default:
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - action unknown");
        return QOS_EA_ERR_INVALID;
    }
    if (level != QOS_EA_PM_LEVEL_CHILD && level != QOS_EA_PM_LEVEL_PARENT) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - policer unknown");
        return QOS_EA_ERR_INVALID;
    }
    static constexpr uint8_t shift[] = {4, 2, 0}; // conform, exceed, violate
    // Guards the index into `shift`, and must stay ahead of it.
    if (colour > QOS_EA_PM_VIOLATE) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - action category unknown");
        return QOS_EA_ERR_INVALID;
    }
    uint8_t &b = result[action_byte_of(level)];
    // Conform sits in bits 4-5, exceed in 2-3, violate in 0-1, and the old code is masked out
    // first so that a reused byte is not mixed with the new one. Mark, drop, drop yields 0x10 +
    // 0x08 + 0x02 = 0x1a in the low six bits; the top two bits are untouched.
    b = uint8_t((b & ~(0x3 << shift[colour])) | (code << shift[colour]));
    return 0;
}

qos_rc do_one_marking(const qos_ea_police_list *list, uint32_t level, uint32_t colour,
                      uint8_t *result)
{
    // A block has two type nibbles and two value bytes, so a third entry would write into the next
    // colour's block.
    if (list->num > 2) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - num > 2");
        return QOS_EA_ERR_INVALID;
    }
    // Skips the action byte, then three bytes for each earlier colour. Colour 1 therefore starts
    // four bytes after the action byte of its level.
    uint8_t *block = result + action_byte_of(level) + 1 + colour * MARK_BLOCK_BYTES;
    for (uint32_t i = 0; i < list->num; i++) {
        const qos_ea_police_action &e = list->entries[i];
        uint8_t hw_value = 0;
        uint8_t hw_type = pi_mark_to_pd_mark(e.mark_type, uint8_t(e.mark_value), &hw_value);
        if (hw_type == QOS_EA_HW_MARK_NONE) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Invalid mark type");
            return QOS_EA_ERR_INVALID;
        }
        // The first mark's type takes the high nibble, the second's the low one. DSCP 46 with QoS
        // group 7 gives the block 0x13, 0xb8, 0x07: types 1 and 3, then 46 shifted left by 2, then
        // 7. With one mark the low nibble and the last byte keep their earlier contents.
        if (i == 0)
            block[0] = uint8_t((hw_type << 4) | (block[0] & 0x0f));
        else
            block[0] = uint8_t((block[0] & 0xf0) | hw_type);
        block[1 + i] = hw_value;
    }
    return 0;
}

} // namespace

// ---- Resolution ---------------------------------------------------------------------------------

void qos_ea_resolved_police_mark_init(resolved_police_mark *res)
{
    // The queue is set up after the clearing, because the memset also wipes `pending`. Reversing
    // the two lines would leave an uninitialised queue.
    std::memset(res, 0, sizeof(*res));
    queue_init(&res->pending, 4);
}

qos_rc resolve_police_and_marking(uint32_t action, class_info *ci, resolved_police_mark *res,
                                  uint32_t /*num_classes*/)
{
    // Runs in a fixed order: find the classes, take policers and marks, load the colour lists,
    // drop shadowed parent marks, merge the rest, then derive the statistics modes. Each step
    // reads what the previous ones left in `res`, so on a nonzero return `res` may be half built
    // and should not be encoded.
    if (!ci) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL class_info");
        return QOS_EA_ERR_INVALID;
    }
    if (!ci->tmp) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL class_info->tmp");
        return QOS_EA_ERR_INVALID;
    }
    if (!res) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL resolved");
        return QOS_EA_ERR_INVALID;
    }
    qos_ea_debug(QOS_EA_DBG_POLICE, "%s - processing leaf class %s, idx %d", name_of(ci),
                 int(ci->walk_idx));
    // Removal needs no actions, so it returns success with `res` left exactly as the caller passed
    // it, not even cleared.
    if (action == QOS_EA_PM_REMOVE)
        return 0;
    if (action == QOS_EA_PM_MODIFY) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - action not supported");
        return QOS_EA_ERR_INVALID;
    }
    if (action != QOS_EA_PM_ADD && action != QOS_EA_PM_EDM) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - illegal action");
        return QOS_EA_ERR_INVALID;
    }
    // Cleared before the early return below: the record is reused for every leaf, and a class
    // without actions must not carry the previous leaf's marks into its results.
    qos_ea_resolved_police_mark_init(res);
    // With no police or mark level counted for this leaf, the cleared record is already the
    // answer: nothing is used, and the encoder then writes no police action.
    if (ci->tmp->mark_levels == 0 && ci->tmp->police_levels == 0)
        return 0;

    qos_rc rc = find_classes_for_police_or_set(ci, res);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - find_classes_for_police_or_set failed");
        return rc;
    }
    // A null class is accepted, so levels without actions just stay unused.
    take_policer(res->first, &res->police1);
    take_policer(res->second, &res->police2);
    take_policer(res->third, &res->police3);
    // Marks are taken from the leaf and its parent; the grandparent level contributes a policer at
    // most.
    if ((rc = take_marks(res->first, &res->mark1a, &res->mark1b, "first")) ||
        (rc = take_marks(res->second, &res->mark2a, &res->mark2b, "second")))
        return rc;

    if ((rc = extract_level(res->first, &res->police1))) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - extract_policer_actions failed, %d", int(rc));
        return rc;
    }
    if ((rc = extract_level(res->second, &res->police2)) ||
        (rc = extract_level(res->third, &res->police3))) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - extract_policer_actions failed %d", int(rc));
        return rc;
    }
    // The colour kind must be known before the reduction, which uses police2's to keep marks out
    // of a policer that matches on the same field. Levels without police keep the 0 from
    // initialisation, meaning not colour aware.
    const class_info *levels[] = {res->first, res->second, res->third};
    qos_ea_resolved_police *pols[] = {&res->police1, &res->police2, &res->police3};
    for (int k = 0; k < 3; k++)
        if (has_police(levels[k]))
            pols[k]->color_kind = police_record_of(levels[k])->conform_color_type;
    if (qos_ea_debug_on(QOS_EA_DBG_POLICE))
        debug_print_resolved(res);

    // Shadowed parent marks have to go before anything is merged. Otherwise both values of one
    // type would be queued and the order of merging would pick the winner.
    resolve_mark_actions(res);
    if (qos_ea_debug_on(QOS_EA_DBG_POLICE))
        debug_print_resolved(res);
    if ((rc = do_police_mark_reduction(res))) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - do_police_mark_reduction() failed, %d", int(rc));
        return rc;
    }
    if (qos_ea_debug_on(QOS_EA_DBG_POLICE))
        debug_print_resolved(res);
    // Comes after the reduction because a merge may have switched police2 on. The modes are
    // written to the classes themselves, not to `res`, so they outlive this record.
    if ((rc = do_set_police_stats_flags(res))) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - do_set_police_stats_flags() failed, %d", int(rc));
        return rc;
    }
    return 0;
}

qos_rc extract_policer_actions(const void *police_action, const qos_ea_police_record *rec,
                               qos_ea_police_list *conform, qos_ea_police_list *exceed,
                               qos_ea_police_list *violate)
{
    if (!conform || !exceed || !violate || (police_action && !rec)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr");
        return QOS_EA_ERR_INVALID;
    }
    // The dummy transmits conform and drops the other two colours. A mark merged into it thus
    // lands on conform alone, as merging leaves drop colours as they are.
    if (!police_action) {
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - using dummy policer");
        set_single(conform, PLWKR_POLICE_TRANSMIT);
        set_single(exceed, PLWKR_POLICE_DROP);
        set_single(violate, PLWKR_POLICE_DROP);
        return 0;
    }
    static_assert(sizeof(qos_ea_police_list) == sizeof(rec->num_conform) + sizeof(rec->conform));
    // Each copy starts at the count and runs on into the entries, so the record must keep a count
    // directly followed by its entries, in the layout of qos_ea_police_list. The assertion above
    // compares sizes for the conform pair only.
    std::memcpy(conform, &rec->num_conform, sizeof(*conform));
    std::memcpy(exceed, &rec->num_exceed, sizeof(*exceed));
    std::memcpy(violate, &rec->num_violate, sizeof(*violate));
    qos_ea_debug(QOS_EA_DBG_POLICE, "%s - copy %d conform actions", int(conform->num));
    qos_ea_debug(QOS_EA_DBG_POLICE, "%s - copy %d exceed actions", int(exceed->num));
    qos_ea_debug(QOS_EA_DBG_POLICE, "%s - copy %d violate actions", int(violate->num));
    // Comes before the lists are normalised and scanned, since the rest of the code handles at
    // most two entries per colour.
    if (conform->num > 2 || exceed->num > 2 || violate->num > 2) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - actions > 2");
        return QOS_EA_ERR_INVALID;
    }
    for (qos_ea_police_list *l : {conform, exceed, violate}) {
        if (qos_rc rc = do_normalize_police_actions(l)) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - do_normalize_police_actions() failed, %d",
                         int(rc));
            return rc;
        }
    }
    // Defaults are filled in after normalising, and in this order. Violate copies the finished
    // exceed list: if exceed marks DSCP 10 and violate is empty, violate marks DSCP 10 too; if
    // both are empty, both drop.
    if (list_empty(*conform)) {
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - use default conform action");
        set_single(conform, PLWKR_POLICE_TRANSMIT);
    }
    if (list_empty(*exceed)) {
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - use default exceed action");
        set_single(exceed, PLWKR_POLICE_DROP);
    }
    if (list_empty(*violate)) {
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - use default violate action");
        *violate = *exceed;
    }
    return 0;
}

qos_rc extract_mark_actions(const void *mark_action, const qos_ea_mark_record *rec,
                            qos_ea_resolved_mark *m1, qos_ea_resolved_mark *m2)
{
    if (!m1 || !m2) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr");
        return QOS_EA_ERR_INVALID;
    }
    // Success without touching `m1` or `m2`, so the caller's slots must have been cleared
    // beforehand. With a count of 1, `m2` is left alone in the same way.
    if (!mark_action || !rec) {
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - no marking on this class");
        return 0;
    }
    qos_ea_debug(QOS_EA_DBG_POLICE, "%s - copy %d mark types", int(rec->count));
    // Zero is rejected as well: a mark action that exists must carry at least one mark, and there
    // are just two slots to hold them.
    if (rec->count != 1 && rec->count != 2) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bad number of mark actions %d", int(rec->count));
        return QOS_EA_ERR_INVALID;
    }
    qos_ea_resolved_mark *slots[] = {m1, m2};
    for (uint32_t i = 0; i < rec->count; i++) {
        slots[i]->present = 1;
        slots[i]->type = rec->entries[i].type;
        slots[i]->value = rec->entries[i].value;
        slots[i]->extra = rec->entries[i].extra;
    }
    return 0;
}

qos_rc do_normalize_police_actions(qos_ea_police_list *list)
{
    if (!list) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr");
        return QOS_EA_ERR_INVALID;
    }
    // Marking a packet already implies sending it, so transmit next to mark adds nothing. Removing
    // it frees the second entry for a merged mark and puts the mark at entry 0, where first_action
    // looks. Two marks, or any other pair, are left unchanged.
    if (list->num != 2)
        return 0;
    uint32_t a0 = list->entries[0].action, a1 = list->entries[1].action;
    if (a0 == PLWKR_POLICE_TRANSMIT && a1 == PLWKR_POLICE_MARK) {
        list->entries[0] = list->entries[1];
    } else if (a0 == PLWKR_POLICE_MARK && a1 == PLWKR_POLICE_TRANSMIT) {
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - removed redundant transmit action");
    } else {
        return 0;
    }
    // Clears the vacated entry, so no stale action or mark type remains behind the shortened
    // count.
    list->entries[1] = {};
    list->num = 1;
    return 0;
}

qos_rc merge_list_and_policer(resolved_police_mark *res, qos_ea_police_list *conform,
                              qos_ea_police_list *exceed, qos_ea_police_list *violate,
                              qos_ea_mark_predicate pred, uint32_t color_kind, uint32_t *merged)
{
    // Done before the argument checks, so that a caller passing a valid `merged` reads 0 on every
    // early exit.
    if (merged)
        *merged = 0;
    if (!res || !conform || !exceed || !violate || !pred || !merged) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr");
        return 0;
    }
    // Walks the pending marks once. One that collides with the colour kind or fails the predicate
    // stays queued for a later pass; one that is folded in leaves the queue, so no later pass
    // applies it to a second policer.
    auto *m = static_cast<qos_ea_resolved_mark *>(queue_get_next(&res->pending, nullptr));
    while (m) {
        // Fetched before the merge, because the current mark may be unqueued below and could then
        // no longer lead to its successor.
        auto *next = static_cast<qos_ea_resolved_mark *>(queue_get_next(&res->pending, m));
        if (!mark_type_collides(m->type, color_kind) && pred(m, conform, exceed, violate)) {
            *merged = 1;
            // The predicate is asked about the policer as a whole, but the mark is then offered to
            // all three colours. If one colour fails, earlier ones are already changed and the
            // mark is still queued, so the error has to end the resolution.
            for (qos_ea_police_list *l : {conform, exceed, violate}) {
                if (qos_rc rc = merge_mark_and_police_action(m, l)) {
                    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - merge_mark_and_police_action() failed, %d",
                                 int(rc));
                    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - merge_mark_and_policer() failed, %d",
                                 int(rc));
                    return rc;
                }
            }
            queue_unqueue(&res->pending, m);
        }
        m = next;
    }
    return 0;
}

qos_rc merge_mark_and_police_action(const qos_ea_resolved_mark *mark, qos_ea_police_list *list)
{
    if (!mark || !list) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr");
        return QOS_EA_ERR_INVALID;
    }
    // The policer's own decision wins: a drop stays a drop, an existing mark of the same type
    // keeps its value, and only free space or a plain transmit takes the set action.
    switch (first_action(*list)) {
    case PLWKR_POLICE_DROP:
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - police action is drop");
        return 0;
    case PLWKR_POLICE_MARK: {
        uint32_t n = list->num > 2 ? 2 : list->num;
        for (uint32_t i = 0; i < n; i++) {
            if (list->entries[i].mark_type == mark->type) {
                qos_ea_debug(QOS_EA_DBG_POLICE, "%s - police marking, takes precedence");
                return 0;
            }
        }
        // Reachable from the common-type passes: if conform marks DSCP while exceed marks QoS
        // group and CoS, a pending DSCP mark satisfies the predicate through conform, then finds
        // exceed full. The free-space passes cannot get here, as has_free_marking refuses a
        // policer with such a colour.
        if (n >= 2) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - police action is mark, but no room");
            return QOS_EA_ERR_MARK_NO_ROOM;
        }
        qos_ea_police_action &e = list->entries[n];
        e = {};
        e.action = PLWKR_POLICE_MARK;
        e.mark_type = mark->type;
        e.mark_value = mark->value;
        // The action entry receives the low 16 bits of `extra`.
        e.extra = uint16_t(mark->extra);
        list->num = n + 1;
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - police action is mark, add mark-type");
        return 0;
    }
    case PLWKR_POLICE_TRANSMIT: {
        // Rewrites the transmit entry in place, so `num` does not change and a second mark can
        // still be appended later.
        qos_ea_police_action &e = list->entries[0];
        e.action = PLWKR_POLICE_MARK;
        e.mark_type = mark->type;
        e.mark_value = mark->value;
        e.extra = uint16_t(mark->extra);
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - change police action from transmit to mark");
        return 0;
    }
    default:
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bad police action");
        return QOS_EA_ERR_INVALID;
    }
}

bool has_common_mark_type(const qos_ea_resolved_mark *mark, const qos_ea_police_list *conform,
                          const qos_ea_police_list *exceed, const qos_ea_police_list *violate)
{
    if (!mark || !conform || !exceed || !violate) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr");
        return false;
    }
    struct {
        const qos_ea_police_list *l;
        const char *text;
    } lists[] = {{conform, "%s - conform has common mark-type"},
                 {exceed, "%s - exceed has common mark-type"},
                 {violate, "%s - violate has common mark-type"}};
    // One matching colour is enough. Merging into that policer first keeps a type from being set
    // both here and in the other level, while the colours that lack it still get the pending
    // value.
    for (const auto &x : lists) {
        uint32_t n = x.l->num > 2 ? 2 : x.l->num;
        for (uint32_t i = 0; i < n; i++) {
            const qos_ea_police_action &e = x.l->entries[i];
            if (e.action == PLWKR_POLICE_MARK && e.mark_type == mark->type) {
                qos_ea_debug_named(QOS_EA_DBG_POLICE, __func__, x.text);
                return true;
            }
        }
    }
    return false;
}

bool has_free_marking(const qos_ea_resolved_mark *mark, const qos_ea_police_list *conform,
                      const qos_ea_police_list *exceed, const qos_ea_police_list *violate)
{
    if (!mark || !conform || !exceed || !violate) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr");
        return false;
    }
    struct {
        const qos_ea_police_list *l;
        const char *name;
    } lists[] = {{conform, "conform"}, {exceed, "exceed"}, {violate, "violate"}};
    // Every colour must be able to take one more mark, so a single colour with two marks refuses
    // the policer. Drop and transmit count as free: with three drop colours the answer is true,
    // and the merge then consumes the mark without changing a list.
    for (const auto &x : lists) {
        if (first_action(*x.l) == PLWKR_POLICE_MARK && x.l->num == 2) {
            qos_ea_debug(QOS_EA_DBG_POLICE, "%s - two %s mark-types", x.name);
            return false;
        }
    }
    return true;
}

bool mark_type_collides(uint32_t type, uint32_t color_kind)
{
    // DSCP and precedence share bits of the same IP header byte, so either kind collides with
    // setting either of them. The other kinds collide only with their own field, and kind 0, not
    // colour aware, with nothing.
    switch (color_kind) {
    case 0:
        return false;
    case PLWKR_MATCH_DSCP:
    case PLWKR_MATCH_PREC:
        return type == PLWKR_SET_DSCP || type == PLWKR_SET_PREC;
    case PLWKR_MATCH_MPLS_EXP_TOP:
        return type == PLWKR_SET_MPLS_EXP_TOP;
    case PLWKR_MATCH_COS:
        return type == PLWKR_SET_COS;
    case PLWKR_MATCH_QOS_GROUP:
        return type == PLWKR_SET_QOS_GROUP;
    case PLWKR_MATCH_DISCARD_CLASS:
        return type == PLWKR_SET_DISCARD_CLASS;
    default:
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - unexpected match type");
        return false;
    }
}

qos_rc do_set_police_stats_flags(resolved_police_mark *res)
{
    if (!res)
        return QOS_EA_ERR_INVALID;
    // Needs the final lists. A level that only marks has no policer to count for, so its class
    // keeps the mode bits it had.
    if (res->police1.is_used && res->police1.is_policer) {
        if (!res->first) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL first");
            return QOS_EA_ERR_INVALID;
        }
        // An empty list would make stats_mode_2level read an entry that was never filled in.
        if (list_empty(res->police1.exceed) || list_empty(res->police1.violate)) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no actions found");
            return QOS_EA_ERR_INVALID;
        }
        set_stats_mode(res->first, stats_mode_2level(res->police1));
    }
    // `is_used` may come from a merge alone, in which case there need not be a parent class with
    // actions; `second` is then null and resolution fails here.
    if (res->police2.is_used) {
        if (!res->second) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL second");
            return QOS_EA_ERR_INVALID;
        }
        if (res->police2.is_policer) {
            if (list_empty(res->police2.exceed) || list_empty(res->police2.violate)) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no actions found");
                return QOS_EA_ERR_INVALID;
            }
            set_stats_mode(res->second, stats_mode_2level(res->police2));
        }
        // Applies to a used police2 whether or not it is a real policer, unlike the mode above. It
        // tests the class's own flag, so the coupled bit must be in place before a leaf is
        // resolved.
        if (res->second->police_flags & POLICE_COUPLED)
            res->second->police_flags |= POLICE_COUPLED_STATS;
    }
    if (res->police3.is_used && res->police3.is_policer) {
        if (!res->third) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL third");
            return QOS_EA_ERR_INVALID;
        }
        // Checks conform and violate, the two colours stats_mode_police3 reads.
        if (list_empty(res->police3.conform) || list_empty(res->police3.violate)) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no actions found");
            return QOS_EA_ERR_INVALID;
        }
        set_stats_mode(res->third, stats_mode_police3(res->police3));
    }
    return 0;
}

void print_resolved_police_action(const qos_ea_police_list *list, const char *colour)
{
    if (!list)
        return;
    if (list->num == 0) {
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - actions->num == 0");
        return;
    }
    if (list->num > 2) {
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - actions->num > 2");
        return;
    }
    char line[256];
    // snprintf returns the length it wanted, which can exceed the buffer. Both later writes
    // therefore test `n` against the size first; otherwise `sizeof line - n` would wrap to a huge
    // value.
    int n = snprintf(line, sizeof line, "%d %s actions: ", int(list->num), colour);
    static const char *const which[] = {"first action: ", "second action: "};
    for (uint32_t i = 0; i < list->num && n > 0 && size_t(n) < sizeof line; i++) {
        const qos_ea_police_action &e = list->entries[i];
        const char *act = e.action == PLWKR_POLICE_NONE       ? "none, "
                          : e.action == PLWKR_POLICE_TRANSMIT ? "transmit, "
                          : e.action == PLWKR_POLICE_DROP     ? "drop, "
                          : e.action == PLWKR_POLICE_MARK     ? "mark: "
                                                              : "unkown, ";
        n += snprintf(line + n, sizeof line - size_t(n), "%s%s", which[i], act);
        if (e.action == PLWKR_POLICE_MARK && size_t(n) < sizeof line)
            n += snprintf(line + n, sizeof line - size_t(n), "%s%u, ", mark_type_name(e.mark_type),
                          unsigned(uint8_t(e.mark_value)));
    }
    qos_ea_debug(QOS_EA_DBG_POLICE, "%s - %s", line);
}

void debug_print_resolved(const resolved_police_mark *res)
{
    if (!res)
        return;
    const qos_ea_resolved_police *pols[] = {&res->police1, &res->police2, &res->police3};
    for (int k = 0; k < 3; k++) {
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - police%d_is_used %d, police%d_is_policer %d", k + 1,
                     int(pols[k]->is_used), k + 1, int(pols[k]->is_policer));
        print_resolved_police_action(&pols[k]->conform, "conform");
        print_resolved_police_action(&pols[k]->exceed, "exceed");
        print_resolved_police_action(&pols[k]->violate, "violate");
    }
}

// ---- Encoding -----------------------------------------------------------------------------------

qos_rc prepare_mark_police_in_tcam_result(const class_info *ci, const resolved_police_mark *res,
                                          uint8_t *result)
{
    // Expects `res` from a successful resolve_police_and_marking for the same leaf. The bytes are
    // edited bit by bit and not cleared as a whole, so bits of a level that is not in use keep
    // what `result` held on entry.
    if (!ci) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL class_info");
        return QOS_EA_ERR_INVALID;
    }
    if (!ci->tmp) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL class_info->tmp");
        return QOS_EA_ERR_INVALID;
    }
    if (!res) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL resolved");
        return QOS_EA_ERR_INVALID;
    }
    if (!result) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL result");
        return QOS_EA_ERR_INVALID;
    }
    // Set for both levels, even when neither polices or marks.
    result[TCAM_CHILD_ACT] |= TCAM_ACT_ALWAYS;
    result[TCAM_PARENT_ACT] |= TCAM_ACT_ALWAYS;

    const class_info *parent = ci->parent;
    const class_info *gp = parent ? parent->parent : nullptr;
    struct level {
        const qos_ea_resolved_police *pol;
        uint32_t level;
    };
    // A null `pol` means the level is not encoded, so the loop below skips its action codes and
    // mark blocks.
    level encoded[2] = {{nullptr, 0}, {nullptr, 0}};
    if (res->police1.is_used) {
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - police1_is_used");
        uint8_t use = res->police1.is_policer ? 2 : 1;
        result[TCAM_USE] =
            uint8_t((result[TCAM_USE] & ~USE_POLICE1_MASK) | (use << USE_POLICE1_SHIFT));
        encoded[0] = {&res->police1, QOS_EA_PM_LEVEL_CHILD};
    }
    if (res->police2.is_used) {
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - police2_is_used");
        // The three bits are switched together, so a result cannot claim both a real police2 and a
        // mark-only one: marking alone sets 0x80 and clears the EHIP and real-policer bits, a
        // policer does the opposite and takes EHIP from the parent.
        if (!res->police2.is_policer) {
            result[TCAM_USE] |= USE_POLICE2_MARK_ONLY;
            result[TCAM_USE] &= uint8_t(~USE_POLICE2_EHIP);
            result[TCAM_USE2] &= uint8_t(~0x01);
        } else {
            result[TCAM_USE2] |= 0x01;
            result[TCAM_USE] &= uint8_t(~USE_POLICE2_MARK_ONLY);
            bool ehip = parent && parent->tmp && parent->tmp->ehip_policer;
            result[TCAM_USE] =
                uint8_t((result[TCAM_USE] & ~USE_POLICE2_EHIP) | (ehip ? USE_POLICE2_EHIP : 0));
        }
        encoded[1] = {&res->police2, QOS_EA_PM_LEVEL_PARENT};
    }
    for (const level &l : encoded) {
        if (!l.pol)
            continue;
        const qos_ea_police_list *lists[] = {&l.pol->conform, &l.pol->exceed, &l.pol->violate};
        for (uint32_t colour = 0; colour < 3; colour++) {
            if (qos_rc rc = do_one_police_action(lists[colour], l.level, colour, result)) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - do_one_police_action failed");
                return rc;
            }
        }
    }
    // Police3 gets its use bit and the grandparent's EHIP bit but no colour actions; there are
    // action bytes for child and parent alone.
    if (res->police3.is_used && res->police3.is_policer) {
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - police3_is_used");
        uint8_t ehip = gp && gp->tmp ? uint8_t(gp->tmp->ehip_policer & 1) : 0;
        result[TCAM_GP] = uint8_t((result[TCAM_GP] & ~0x01) | ehip);
        result[TCAM_USE] |= USE_POLICE3;
    }
    if (police_record_of(ci)->cir_pps)
        result[TCAM_USE] |= USE_PPS;
    // Runs regardless of `is_used`, because a record without a colour kind must also have its
    // colour-aware bit cleared in the result.
    do_one_color_aware(police_record_of(ci), QOS_EA_PM_LEVEL_CHILD, result);
    if (parent && parent->tmp)
        do_one_color_aware(police_record_of(parent), QOS_EA_PM_LEVEL_PARENT, result);
    return 0;
}

qos_rc do_one_police_action(const qos_ea_police_list *list, uint32_t level, uint32_t colour,
                            uint8_t *result)
{
    if (!list || !result) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr");
        return QOS_EA_ERR_INVALID;
    }
    // Has to precede the marking: it rejects unknown levels and colours, which do_one_marking uses
    // unchecked to compute its offset.
    if (qos_rc rc = do_one_police_cfg(list, level, colour, result)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - do_one_police_cfg failed");
        return rc;
    }
    // Transmit and drop have no mark data, so their block in the result is left as it was.
    if (first_action(*list) != PLWKR_POLICE_MARK)
        return 0;
    if (qos_rc rc = do_one_marking(list, level, colour, result)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - do_one_marking failed");
        return rc;
    }
    return 0;
}

void do_one_color_aware(const qos_ea_police_record *rec, uint32_t level, uint8_t *result)
{
    if (!rec || !result)
        return;
    size_t act, data;
    if (level == QOS_EA_PM_LEVEL_CHILD) {
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - Checking color-aware for child");
        act = TCAM_CHILD_ACT;
        data = TCAM_CHILD_COLOR;
    } else if (level == QOS_EA_PM_LEVEL_PARENT) {
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - Checking color-aware for parent");
        act = TCAM_PARENT_ACT;
        data = TCAM_PARENT_COLOR;
    } else {
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - Skipping color-aware for unknown level %d",
                     int(level));
        return;
    }
    // Cleared before the kind is examined, so a level that is not colour aware ends with both bits
    // off even if the result had them set.
    result[act] &= uint8_t(~ACT_COLOR_AWARE);
    result[data] &= uint8_t(~0x01);
    uint32_t kind = rec->conform_color_type;
    if (kind == 0) {
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - Not color aware");
        return;
    }
    qos_ea_debug(QOS_EA_DBG_POLICE,
                 "%s - Has color-aware, type %d, exceed_color_en %#x, conform_color %d, "
                 "exceed_color %d",
                 int(kind), unsigned(rec->exceed_color_present), int(rec->conform_color_value),
                 int(rec->exceed_color_value));
    uint8_t conform = rec->conform_color_value;
    result[act] |= ACT_COLOR_AWARE;
    // The first byte holds the exceed flag in bit 0, the match code in bits 1-3 and the low four
    // bits of the conform value; the next holds its upper two bits and six bits of exceed. DSCP
    // with conform 46 and exceed 10 present gives 1 + 8 + 0xe0 = 0xe9, then 2 + 0x28 = 0x2a.
    result[data] = uint8_t((rec->exceed_color_present ? 0x01 : 0x00) |
                           (qos_ea_color_match_code(kind) << 1) | ((conform & 0x0f) << 4));
    result[data + 1] = uint8_t(((conform >> 4) & 0x03) | ((rec->exceed_color_value & 0x3f) << 2));
}

uint8_t qos_ea_color_match_code(uint32_t kind)
{
    // Codes must fit the three bits do_one_color_aware gives them. An unsupported kind yields 0,
    // which no supported kind uses.
    switch (kind) {
    case PLWKR_MATCH_DSCP:
        return 4;
    case PLWKR_MATCH_PREC:
        return 5;
    case PLWKR_MATCH_MPLS_EXP_TOP:
        return 1;
    case PLWKR_MATCH_COS:
        return 6;
    case PLWKR_MATCH_QOS_GROUP:
        return 3;
    case PLWKR_MATCH_DISCARD_CLASS:
        return 2;
    default:
        return 0;
    }
}

uint8_t pi_mark_to_pd_mark(uint32_t type, uint8_t value, uint8_t *hw_value)
{
    struct hw_mark {
        uint8_t type;
        uint8_t shift; // the field's place in the packet byte
        const char *text;
    };
    // Returns the hardware type and stores the value shifted to its field: DSCP 46 becomes type 1
    // and 184, precedence 5 becomes type 0 and 160. As 0 is a valid type, callers must compare
    // with QOS_EA_HW_MARK_NONE to detect failure, and `hw_value` is not written then. Types must
    // stay below 16 to fit a nibble of the mark block.
    hw_mark m;
    switch (type) {
    case PLWKR_SET_DSCP:
        m = {1, 2, "%s - mark type dscp "};
        break;
    case PLWKR_SET_PREC:
        m = {0, 5, "%s - mark type prec "};
        break;
    case PLWKR_SET_MPLS_EXP_TOP:
        m = {6, 0, "%s - mark type exp top "};
        break;
    case PLWKR_SET_MPLS_EXP_IMP:
        m = {7, 0, "%s - mark type exp imp "};
        break;
    case PLWKR_SET_QOS_GROUP:
        m = {3, 0, "%s - mark type qos group "};
        break;
    case PLWKR_SET_DISCARD_CLASS:
        m = {2, 0, "%s - mark type disc class "};
        break;
    case PLWKR_SET_COS:
        m = {5, 0, "%s - mark type cos "};
        break;
    case PLWKR_SET_COS_INNER:
        m = {4, 0, "%s - mark type cos inner "};
        break;
    case PLWKR_SET_TUNNEL_DSCP:
        m = {9, 2, "%s - mark type dscp tunnel "};
        break;
    case PLWKR_SET_TUNNEL_PREC:
        m = {8, 5, "%s - mark type prec tunnel "};
        break;
    case PLWKR_SET_DEI:
        m = {14, 0, "%s - mark type dei"};
        break;
    // These types differ from the default case in their log text alone; both make do_one_marking
    // fail.
    case 0:
    case 9:
    case 10:
    case 11:
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - mark type unsupported ");
        return QOS_EA_HW_MARK_NONE;
    default:
        qos_ea_debug(QOS_EA_DBG_POLICE, "%s - mark type unknown ");
        return QOS_EA_HW_MARK_NONE;
    }
    qos_ea_debug_named(QOS_EA_DBG_POLICE, __func__, m.text);
    // A null pointer is allowed for callers that want the type alone. The cast keeps eight bits,
    // so value bits shifted beyond the byte are lost.
    if (hw_value)
        *hw_value = uint8_t(value << m.shift);
    return m.type;
}
