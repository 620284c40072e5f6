// The policy walk: apply, replay, shared-instance, refresh and verify walks over the walker's
// pre-order, and the policy-type walk of a dual-policy pair.
#include "agent/policy/qos_ea_walk.h"

#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/policy/qos_ea_cmap.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/small_ops.h"
#include "platform/acl/acl.h"
#include "platform/log/syslog.h"

// The action step is called through this pointer, by run_actions alone, so pointing it elsewhere
// changes the apply, replay, shared-instance and refresh walks together. The verify walk runs no
// actions.
qos_ea_walk_actions_fn qos_ea_walk_process_actions = qos_ea_process_policy_actions;

namespace
{

// Error trace points of this module.
constexpr uint32_t TR_WALK_NULL_IFQ = 0x902001;     // (action, _)
constexpr uint32_t TR_WALK_BAD_ACTION = 0x902002;   // (action, _)
constexpr uint32_t TR_WALK_COUNT = 0x902003;        // (num_classes, walk_idx)
constexpr uint32_t TR_WALK_BAD_PARAM = 0x902004;    // (depth, _)
constexpr uint32_t TR_WALK_NO_PARENT = 0x902005;    // (depth, site)
constexpr uint32_t TR_WALK_NO_LIST = 0x902006;      // (depth, site)
constexpr uint32_t TR_WALK_NO_CLASS = 0x902007;     // (depth, site)
constexpr uint32_t TR_WALK_ACTIONS = 0x902008;      // (walk_idx, rc)
constexpr uint32_t TR_WALK_CMAP = 0x902009;         // (walk_idx, rc)
constexpr uint32_t TR_WALK_REPLAY_CLASS = 0x90200a; // (walk_idx, _)
constexpr uint32_t TR_WALK_EDM_CLASS = 0x90200b;    // (walk_idx, step)
constexpr uint32_t TR_WALK_KM_UNIQUE = 0x90200c;    // (walk_idx, _)
constexpr uint32_t TR_WALK_EDM_TMP = 0x90200d;      // (walk_idx, rc)

// Taken from the class name field but used by copy_name for the policy map name as well, so both
// fields need room for this many bytes.
constexpr size_t CLASS_NAME_SIZE = sizeof(tmp::class_name);

// Valid only for the callbacks started by qos_ea_walk_policy. The policy-type and access-list
// walks pass other records through the same untyped pointer.
policy_walk_ctx *walk_ctx(void *ctx)
{
    return static_cast<policy_walk_ctx *>(ctx);
}

// True means the callback must stop. The depth limit protects the per-level array in the context.
// `fmt` must take the function name, the depth, the stack and the context, in that order.
bool bad_input(const walk_stack_entry *stack, uint32_t depth, void *ctx, const char *func,
               const char *fmt)
{
    if (stack && ctx && depth < QOS_MAX_CLASS_DEPTH)
        return false;
    store_error(TR_WALK_BAD_PARAM, depth, 0, fmt, func, int(depth), (const void *)stack, ctx);
    return true;
}

// Copies `src` (null: empty) into a 65-byte name field, always terminated.
void copy_name(char *dst, const char *src)
{
    // A name of 70 characters is cut to 64, which leaves the last byte for the terminator.
    size_t len = src ? strnlen(src, CLASS_NAME_SIZE - 1) : 0;
    memcpy(dst, src ? src : "", len);
    dst[len] = 0;
}

qos_rc run_actions(const walk_stack_entry *stack, uint32_t depth, const policy_walk_ctx *c,
                   class_info *ci, uint32_t copy_mode)
{
    return qos_ea_walk_process_actions(stack[depth].actions, stack, depth, c->ifq, ci, c->res,
                                       copy_mode);
}

// Frees the tree of `ifq` and the class-default reference into it; `num_classes` becomes 0.
void free_tree(if_qos *ifq)
{
    // The class-default reference points into the tree, so it is dropped together with the
    // classes.
    qos_util_free_policy(&ifq->class_list);
    ifq->class_default = nullptr;
    ifq->num_classes = 0;
}

// The class-default rule: a class-default at the top level, or below a class-default, becomes
// the effective class-default and takes that role from its parent; any other class-default is
// only marked. Returns false for a deeper class without a parent.
bool apply_class_default(if_qos *ifq, class_info *ci, class_info *parent)
{
    // At the top level no parent is needed, so this case comes before the parent test.
    if (ci->depth == 0) {
        ifq->class_default = ci;
        ci->node_flags |= CLASS_NODE_DEFAULT | CLASS_NODE_DEFAULT_OF_DEFAULT;
        return true;
    }
    if (!parent)
        return false;
    // With class-default A at the top and class-default B below it, A gives up
    // CLASS_NODE_DEFAULT_OF_DEFAULT but stays a default, and B becomes the record's class_default.
    // This relies on A having been visited before B, as a pre-order walk does.
    if (parent->node_flags & CLASS_NODE_DEFAULT) {
        parent->node_flags &= uint16_t(~CLASS_NODE_DEFAULT_OF_DEFAULT);
        ifq->class_default = ci;
        ci->node_flags |= CLASS_NODE_DEFAULT | CLASS_NODE_DEFAULT_OF_DEFAULT;
    } else {
        ci->node_flags |= CLASS_NODE_DEFAULT;
    }
    return true;
}

// The parent's name lives in its tmp part, which may be absent; the walk index then identifies the
// parent instead.
void print_parent(const char *func, const class_info *parent)
{
    if (!parent)
        store_debug(store_cat::trace, "%s - parent class none\n", func);
    else if (!parent->tmp)
        store_debug(store_cat::trace, "%s - parent class idx %d\n", func, int(parent->walk_idx));
    else
        store_debug(store_cat::trace, "%s - parent class %s\n", func, parent->tmp->class_name);
}

// Takes a class for the apply or verify walk and fills its identity and name; on failure
// nothing is kept and *rc holds the code.
class_info *new_class(const walk_stack_entry *stack, uint32_t depth, policy_walk_ctx *c, bool apply,
                      const char *func, qos_rc *rc)
{
    // The list is set by the start-of-level callback, so that callback must have run for this
    // depth before any class of the level.
    if (!c->level[depth].list) {
        store_error(TR_WALK_NO_LIST, depth, 0, "%s - NULL ptr: usr_data->list\n", func);
        *rc = QOS_EA_ERR_INVALID;
        return nullptr;
    }
    class_info *ci = qos_util_alloc_class_info(1);
    if (!ci) {
        store_error(TR_WALK_NO_CLASS, depth, 0, "%s - NULL ptr: class_info\n", func);
        *rc = QOS_EA_ERR_NOMEM;
        return nullptr;
    }
    if (!ci->tmp) {
        store_error(TR_WALK_NO_CLASS, depth, 1, "%s - NULL class_info->tmp\n", func);
        qos_util_free_class_info(ci);
        *rc = QOS_EA_ERR_INVALID;
        return nullptr;
    }
    ci->depth = uint8_t(depth);
    ci->walk_idx = uint16_t(c->walk_idx);
    // Assigned before the class-default rule runs, because that rule only adds bits on top of this
    // start value.
    ci->node_flags = CLASS_NODE_LEAF;
    ci->police_flags = 0;
    if (apply) {
        ci->bkup_clear_counter = nullptr;
        // The class's service-accounting id, which the statistics maps hand on as such; the
        // walker's class id is only the walk number.
        ci->class_id = plwkr_pclass_get_serv_acct_id(stack[depth].actions, c->walk_flags);
    }
    // Makes this class the parent for the next deeper level: the start-of-level callback hangs
    // that level's list on its child queue.
    c->level[depth].cur_class = ci;
    queue_init(&ci->child, QOS_EA_WALK_QUEUE_LIMIT);
    ci->parent = depth ? c->level[depth - 1].cur_class : nullptr;
    copy_name(ci->tmp->class_name, plwkr_cmap_get_name(stack[depth].cmap, c->walk_flags));
    // The building walks record no policy map name; the shared-instance and refresh walks fill it
    // in.
    ci->tmp->pmap_name[0] = 0;
    store_debug(store_cat::trace, "%s - depth %d, usr_data->list %p, class %s\n", func, int(depth),
                (void *)c->level[depth].list, ci->tmp->class_name);
    print_parent(func, ci->parent);
    store_debug(store_cat::trace, "%s - class_name: %s", func, ci->tmp->class_name);
    // This can fail only below the top level, when no parent class is known.
    if (plwkr_cmap_is_class_default(stack[depth].cmap, c->walk_flags) &&
        !apply_class_default(c->ifq, ci, ci->parent)) {
        store_error(TR_WALK_NO_PARENT, depth, 0, "%s - NULL ptr: parent\n", func);
        qos_util_free_class_info(ci);
        *rc = QOS_EA_ERR_INVALID;
        return nullptr;
    }
    return ci;
}

// Appends a finished class to its level and advances the walk index.
qos_rc append_class(policy_walk_ctx *c, uint32_t depth, class_info *ci, const char *func)
{
    if (!queue_enqueue(c->level[depth].list, ci)) {
        store_error(TR_WALK_NO_LIST, depth, 1, "%s - NULL ptr: usr_data->list\n", func);
        return QOS_EA_ERR_INVALID;
    }
    // Advanced only for a class that reached its list, so the index counts finished classes and
    // can be compared with num_classes after the walk.
    c->walk_idx++;
    return QOS_EA_OK;
}

// Releases a class that never reached the tree; the class-default reference must not outlive it.
void release_new_class(policy_walk_ctx *c, class_info *ci)
{
    // Needed because the class-default rule may already have pointed the record at this class
    // while it was being filled.
    if (c->ifq->class_default == ci)
        c->ifq->class_default = nullptr;
    // With the slot empty, a deeper level would report a missing parent rather than use a freed
    // class.
    c->level[ci->depth].cur_class = nullptr;
    qos_util_free_class_info(ci);
}

// The class of `stack[depth]` for the apply walk (its actions, then its class map with the
// access-list work) or the verify walk (its class map alone), appended to its level; a failure
// releases it.
qos_rc build_class(const walk_stack_entry *stack, uint32_t depth, void *ctx, bool apply,
                   const char *func)
{
    if (bad_input(stack, depth, ctx, func, "%s - bad input param depth %d, stack %p, ctx %p\n"))
        return QOS_EA_ERR_INVALID;
    policy_walk_ctx *c = walk_ctx(ctx);
    qos_rc rc = QOS_EA_OK;
    class_info *ci = new_class(stack, depth, c, apply, func, &rc);
    if (!ci)
        return rc;
    // A verification skips the actions, so it leaves the PWHE class id flag of the record
    // untouched as well.
    if (apply) {
        // One class with a nonzero id is enough to set the flag for the whole record; later
        // classes without an id do not clear it.
        if (!(c->ifq->pwhe_flags & IF_QOS_PWHE_CLASS_ID) && ci->class_id)
            c->ifq->pwhe_flags |= IF_QOS_PWHE_CLASS_ID;
        rc = run_actions(stack, depth, c, ci, QOS_EA_COPY_MODE_PROGRAM);
        if (rc) {
            store_error(TR_WALK_ACTIONS, ci->walk_idx, rc,
                        "%s - can't proc policy actions, rc %d\n", func, int(rc));
            release_new_class(c, ci);
            return rc;
        }
    }
    // The 0 marks a first build, where the replay walk passes 1. The last argument is 1 only for
    // the apply walk, which includes the access-list work.
    rc = qos_ea_process_classmap(stack[depth].cmap, c->ifq, ci, c->res, 0, c->walk_flags,
                                 apply ? 1 : 0);
    if (rc) {
        store_error(TR_WALK_CMAP, ci->walk_idx, rc, "%s - can't proc classmap, rc %d\n", func,
                    int(rc));
        release_new_class(c, ci);
        return rc;
    }
    // Appending comes last, so a class that failed in an earlier step is in no list and can be
    // freed without unlinking it.
    rc = append_class(c, depth, ci, func);
    if (rc)
        release_new_class(c, ci);
    return rc;
}

// Chooses the list that the classes of this level join: the record's own list at depth 0,
// otherwise the child queue of the class last built one level up.
uint32_t start_level_common(const walk_stack_entry *stack, uint32_t depth, void *ctx,
                            const char *func)
{
    if (bad_input(stack, depth, ctx, func, "%s - bad input param depth %d, stack %p ctx %p\n"))
        return QOS_EA_ERR_INVALID;
    policy_walk_ctx *c = walk_ctx(ctx);
    // Forgets the last class of an earlier level at the same depth. When top-level class X has
    // child A and the walk goes on below its sibling Y, A must not be taken for a parent there.
    c->level[depth].cur_class = nullptr;
    if (depth == 0) {
        c->level[0].list = &c->ifq->class_list;
    } else {
        class_info *parent = c->level[depth - 1].cur_class;
        // Below the top level a class must already have been built at depth - 1, since its child
        // queue becomes the list.
        if (!parent) {
            store_error(TR_WALK_NO_PARENT, depth, 1, "%s - NULL ptr: parent class_info\n", func);
            return QOS_EA_ERR_INVALID;
        }
        c->level[depth].list = &parent->child;
    }
    queue_init(c->level[depth].list, QOS_EA_WALK_QUEUE_LIMIT);
    return QOS_EA_OK;
}

// The rate records of an unadmitted CAC class and the class-default beside it were exchanged
// when the tree was built (the class sits one index after its walker position). A new
// resolution comes in walker order, so exchange the pair again before the class reads its rates.
qos_rc reorder_cac_rates(qos_ea_resolution *res, const class_info *ci, uint32_t walker_idx)
{
    // Only children of a flow-CAC class can have been exchanged, so the rest, top-level classes
    // included, leave at once.
    if (!ci->parent || !(ci->parent->class_flags2 & CLASS_FLOW_CAC))
        return QOS_EA_OK;
    // With walker index 3, a class whose stored index is 4 was moved, and the records of 4 and 5
    // are exchanged. A stored index of 3 means the class was not moved, and nothing is done.
    if (ci->walk_idx != walker_idx + 1)
        return QOS_EA_OK;
    return qos_ea_swap_walk_idx_associations(res, uint16_t(walker_idx + 1),
                                             uint16_t(walker_idx + 2));
}

} // namespace

// ---- Apply walk ---------------------------------------------------------------------------------

uint32_t qos_ea_policy_walk_start_level(const walk_stack_entry *stack, uint32_t depth, void *ctx)
{
    return start_level_common(stack, depth, ctx, __func__);
}

uint32_t qos_ea_policy_walk_process_class(const walk_stack_entry *stack, uint32_t depth, void *ctx)
{
    // The true selects the full build: the service-accounting id, the actions and the access-list
    // work.
    return build_class(stack, depth, ctx, true, __func__);
}

// Nothing is left to do here, as each class was appended to its level when it was processed.
uint32_t qos_ea_policy_walk_end_level(const walk_stack_entry *, uint32_t, void *)
{
    return QOS_EA_OK;
}

// ---- Verify walk --------------------------------------------------------------------------------

uint32_t qos_ea_policy_vrfy_start_level(const walk_stack_entry *stack, uint32_t depth, void *ctx)
{
    return start_level_common(stack, depth, ctx, __func__);
}

uint32_t qos_ea_policy_vrfy_process_class(const walk_stack_entry *stack, uint32_t depth, void *ctx)
{
    // Builds real class nodes too, but without actions or access-list work. qos_ea_walk_policy
    // frees the resulting tree as soon as the walk ends.
    return build_class(stack, depth, ctx, false, __func__);
}

uint32_t qos_ea_policy_vrfy_end_level(const walk_stack_entry *, uint32_t, void *)
{
    return QOS_EA_OK;
}

// ---- Replay walk --------------------------------------------------------------------------------

uint32_t qos_ea_policy_walk_replay_start_level(const walk_stack_entry *, uint32_t, void *)
{
    // The tree exists already during a replay, so there is no list to prepare.
    return QOS_EA_OK;
}

// Programs the policy again on classes that already exist. Each class is found by its position in
// the walk, so the list must be in the walker's order. Nothing is allocated into or removed from
// the tree, and a failing class stays where it is.
uint32_t qos_ea_policy_walk_replay_process_class(const walk_stack_entry *stack, uint32_t depth,
                                                 void *ctx)
{
    if (bad_input(stack, depth, ctx, __func__, "%s - bad input param depth %d, stack %p, ctx %p\n"))
        return QOS_EA_ERR_INVALID;
    policy_walk_ctx *c = walk_ctx(ctx);
    uint32_t idx = c->walk_idx;
    // The list answers null past its count; the record's count bounds the walk as well.
    class_info *ci = (c->classes && idx < c->ifq->num_classes) ? (*c->classes)[idx] : nullptr;
    if (!ci) {
        store_error(TR_WALK_REPLAY_CLASS, idx, 0, "%s - NULL class_info ptr id %d\n", __func__,
                    int(idx));
        return QOS_EA_ERR_INVALID;
    }
    // A class whose tmp was released after programming gets one again.
    if (qos_rc rc = qos_util_add_tmp(ci))
        return rc;
    // Position and flags are set afresh, so the class-default role is worked out again from this
    // walk: a parent visited earlier first takes the role and then hands it down to its default
    // child.
    ci->depth = uint8_t(depth);
    ci->walk_idx = uint16_t(idx);
    ci->node_flags = CLASS_NODE_LEAF;
    ci->police_flags = 0;
    // A restored record learns again, as the apply walk tells it, that its classes carry ids.
    if (ci->class_id)
        c->ifq->pwhe_flags |= IF_QOS_PWHE_CLASS_ID;
    copy_name(ci->tmp->class_name, plwkr_cmap_get_name(stack[depth].cmap, c->walk_flags));
    store_debug(store_cat::trace, "%s - depth %d,  class %s\n", __func__, int(depth),
                ci->tmp->class_name);
    if (plwkr_cmap_is_class_default(stack[depth].cmap, c->walk_flags) &&
        !apply_class_default(c->ifq, ci, ci->parent))
        return QOS_EA_ERR_INVALID;
    // Uses the same copy mode as the apply walk, unlike the refresh walk. On failure the class is
    // not released, because the tree still owns it.
    qos_rc rc = run_actions(stack, depth, c, ci, QOS_EA_COPY_MODE_PROGRAM);
    if (rc) {
        store_error(TR_WALK_ACTIONS, idx, rc, "%s - can't proc policy actions, rc %d\n", __func__,
                    int(rc));
        return rc;
    }
    // The 1 after the resolution tells the conversion that this is a replay; the final 1 asks for
    // the access-list work, as in the apply walk.
    rc = qos_ea_process_classmap(stack[depth].cmap, c->ifq, ci, c->res, 1, c->walk_flags, 1);
    if (rc) {
        store_error(TR_WALK_CMAP, idx, rc, "%s - can't proc classmap, rc %d\n", __func__, int(rc));
        return rc;
    }
    // Reached only when every step succeeded, so a failed class leaves the index on itself.
    c->walk_idx++;
    return QOS_EA_OK;
}

uint32_t qos_ea_policy_walk_replay_end_level(const walk_stack_entry *, uint32_t, void *)
{
    return QOS_EA_OK;
}

// ---- Shared-instance and refresh walks ----------------------------------------------------------

uint32_t edm_or_instance_policy_walk_start_level(const walk_stack_entry *, uint32_t, void *)
{
    // Classes and their lists are already in place for these walks, so starting a level changes
    // nothing.
    return QOS_EA_OK;
}

uint32_t edm_or_instance_policy_walk_end_level(const walk_stack_entry *, uint32_t, void *)
{
    return QOS_EA_OK;
}

// Runs the policy over existing classes for a later shared instance or a refresh. It refills
// names, actions and local class-map data but, unlike the replay walk, leaves depth, node flags
// and the stored walk index as they were when the tree was built.
uint32_t edm_or_instance_policy_walk_process_class(const walk_stack_entry *stack, uint32_t depth,
                                                   void *ctx)
{
    if (bad_input(stack, depth, ctx, __func__, "%s - bad input param depth %d, stack %p, ctx %p\n"))
        return QOS_EA_ERR_INVALID;
    policy_walk_ctx *c = walk_ctx(ctx);
    uint32_t idx = c->walk_idx;
    // Both bounds count: the record's class count, and the fixed maximum in case that count is
    // larger.
    if (idx >= c->ifq->num_classes || idx >= QOS_MAX_CLASSES) {
        store_error(TR_WALK_EDM_CLASS, idx, 0, "%s - walk_index out of bounds\n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    // A missing list and an empty slot end the same way, with an error for this index.
    class_info *ci = c->classes ? (*c->classes)[idx] : nullptr;
    if (!ci) {
        store_error(TR_WALK_EDM_CLASS, idx, 1, "%s - NULL class_info\n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    qos_rc rc = qos_util_add_tmp(ci);
    if (rc) {
        store_error(TR_WALK_EDM_TMP, idx, rc, "%s - out of memeory for tmp\n", __func__);
        return rc;
    }
    // A policy map without a name is an error here, whereas a class map without one is stored as
    // an empty name.
    const char *pmap_name = plwkr_pmap_get_name(stack[depth].pmap_hd);
    if (!pmap_name) {
        store_error(TR_WALK_EDM_CLASS, idx, 2, "%s - NULL policy_name\n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    copy_name(ci->tmp->class_name, plwkr_cmap_get_name(stack[depth].cmap, c->walk_flags));
    copy_name(ci->tmp->pmap_name, pmap_name);
    // Must come before the actions run, because they read the rates that this may exchange.
    rc = reorder_cac_rates(c->res, ci, idx);
    if (rc)
        return rc;
    // Saved before the conversion below, which may move it. It is put back before the result is
    // tested, so a failed conversion does not leave a shifted index behind.
    uint16_t stored_idx = ci->walk_idx;
    rc = run_actions(stack, depth, c, ci, QOS_EA_COPY_MODE_REFRESH);
    if (rc) {
        store_error(TR_WALK_ACTIONS, idx, rc, "%s - can't proc policy actions, rc %d\n", __func__,
                    int(rc));
        return rc;
    }
    // Copies the class-map data only and does not go through qos_ea_process_classmap as the
    // building and replay walks do.
    rc = qos_ea_copy_cmap_data_local(c->ifq, stack[depth].cmap, ci, c->walk_flags);
    // The conversion moves an unadmitted class one index on each time; the index it got when
    // the tree was built stays, so that repeated walks keep indexes and rate records paired.
    ci->walk_idx = stored_idx;
    if (rc) {
        store_error(TR_WALK_CMAP, idx, rc, "%s - can't proc classmap, rc %d\n", __func__, int(rc));
        return rc;
    }
    // Each child of a flow-CAC class clears this bit on the parent, not on itself, and only after
    // its own actions and class map went through.
    if (ci->parent && (ci->parent->class_flags2 & CLASS_FLOW_CAC))
        ci->parent->police_flags &= uint16_t(~CLASS_POLICE_CAC_REJECT_DROP);
    // Concerns the shared-instance walk alone: a refresh comes with a different action and passes.
    // A later instance is refused when the record is marked km_unique.
    if (c->action == QOS_EA_WALK_APPLY && c->ifq->km_unique) {
        store_error(TR_WALK_KM_UNIQUE, idx, 0,
                    "%s - km_unique is TRUE for subsequent shared instance!", __func__);
        return QOS_EA_ERR_INVALID;
    }
    c->walk_idx++;
    return QOS_EA_OK;
}

namespace
{

// Logs a failed step of an instance or EDM walk under the name of the callback that ran it.
uint32_t logged_step(const char *func, const char *step, uint32_t rc)
{
    if (rc)
        store_debug(store_cat::error, "%s - %s() fails %d", func, step, int(rc));
    return rc;
}

} // namespace

uint32_t qos_ea_instance_policy_walk_start_level(const walk_stack_entry *stack, uint32_t depth,
                                                 void *ctx)
{
    // __func__ is taken here, so the log tells an instance walk from a refresh walk although both
    // run the same step.
    return logged_step(__func__, "edm_or_instance_policy_walk_start_level",
                       edm_or_instance_policy_walk_start_level(stack, depth, ctx));
}

uint32_t qos_ea_instance_policy_walk_process_class(const walk_stack_entry *stack, uint32_t depth,
                                                   void *ctx)
{
    return logged_step(__func__, "edm_or_instance_policy_walk_process_class",
                       edm_or_instance_policy_walk_process_class(stack, depth, ctx));
}

uint32_t qos_ea_instance_policy_walk_end_level(const walk_stack_entry *stack, uint32_t depth,
                                               void *ctx)
{
    return logged_step(__func__, "edm_or_instance_policy_walk_end_level",
                       edm_or_instance_policy_walk_end_level(stack, depth, ctx));
}

uint32_t qos_ea_edm_policy_walk_start_level(const walk_stack_entry *stack, uint32_t depth,
                                            void *ctx)
{
    // The refresh callbacks mirror the instance ones and differ only in the name they log.
    return logged_step(__func__, "edm_or_instance_policy_walk_start_level",
                       edm_or_instance_policy_walk_start_level(stack, depth, ctx));
}

uint32_t qos_ea_edm_policy_walk_process_class(const walk_stack_entry *stack, uint32_t depth,
                                              void *ctx)
{
    return logged_step(__func__, "edm_or_instance_policy_walk_process_class",
                       edm_or_instance_policy_walk_process_class(stack, depth, ctx));
}

uint32_t qos_ea_edm_policy_walk_end_level(const walk_stack_entry *stack, uint32_t depth, void *ctx)
{
    return logged_step(__func__, "edm_or_instance_policy_walk_end_level",
                       edm_or_instance_policy_walk_end_level(stack, depth, ctx));
}

// ---- The walk -----------------------------------------------------------------------------------

namespace
{

// One row per kind of walk. choose_walk returns the address of a row, and qos_ea_walk_policy
// compares these addresses to tell verify and replay from the rest, so each kind needs its own
// object.
struct walk_callbacks {
    plwkr_walk_fn start_level;
    plwkr_walk_fn process_class;
    plwkr_walk_fn end_level;
    // Whether the traffic-class match state is reset before the walk. It stays as it was for a
    // shared instance and for a verification.
    bool reset_traffic_classes;
};

constexpr walk_callbacks APPLY_WALK{qos_ea_policy_walk_start_level,
                                    qos_ea_policy_walk_process_class, qos_ea_policy_walk_end_level,
                                    true};
constexpr walk_callbacks REPLAY_WALK{qos_ea_policy_walk_replay_start_level,
                                     qos_ea_policy_walk_replay_process_class,
                                     qos_ea_policy_walk_replay_end_level, true};
constexpr walk_callbacks INSTANCE_WALK{qos_ea_instance_policy_walk_start_level,
                                       qos_ea_instance_policy_walk_process_class,
                                       qos_ea_instance_policy_walk_end_level, false};
constexpr walk_callbacks REFRESH_WALK{qos_ea_edm_policy_walk_start_level,
                                      qos_ea_edm_policy_walk_process_class,
                                      qos_ea_edm_policy_walk_end_level, true};
constexpr walk_callbacks VERIFY_WALK{qos_ea_policy_vrfy_start_level,
                                     qos_ea_policy_vrfy_process_class, qos_ea_policy_vrfy_end_level,
                                     false};

const walk_callbacks *choose_walk(uint32_t action, const if_qos *ifq, uint32_t replay)
{
    switch (action) {
    case QOS_EA_WALK_APPLY:
        // Replay is tested first, so a replayed shared instance takes the replay walk. Otherwise
        // the first instance builds the tree and later user instances reuse it. For refresh and
        // verify the replay argument has no effect.
        if (replay)
            return &REPLAY_WALK;
        if ((ifq->instance_type & IF_QOS_INSTANCE_USER) && !ifq->first_instance)
            return &INSTANCE_WALK;
        return &APPLY_WALK;
    case QOS_EA_WALK_REFRESH:
        return &REFRESH_WALK;
    case QOS_EA_WALK_VERIFY:
        return &VERIFY_WALK;
    // An unknown action yields null, which the caller turns into an error before anything is
    // walked.
    default:
        return nullptr;
    }
}

qos_target walk_target(const if_qos *ifq)
{
    qos_target t{};
    t.type = 0;
    t.ifh = ifq->ifh;
    // Only direction 1, egress, gives 1; any other value counts as ingress.
    t.caps = ifq->dir == 1 ? 1 : 0;
    return t;
}

} // namespace

// Runs one walk from start to end and settles what remains of the tree. After success of an apply,
// replay or refresh the tree stays in the record. After a verification it is freed, and after a
// failure it is freed unless the failure came from within a replay walk.
qos_rc qos_ea_walk_policy(uint32_t action, const void *pmap_hd, if_qos *ifq, qos_ea_resolution *res,
                          uint32_t replay, uint32_t walk_flags, const qos_class_list *classes)
{
    if (!ifq) {
        store_error(TR_WALK_NULL_IFQ, action, 0, "%s - NULL if_qos\n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    // Cleared before the action is even looked at, so a verification or an unknown action resets
    // these counts too.
    memset(ifq->depth0_queue_count, 0, sizeof(ifq->depth0_queue_count));
    // Zeroed as a whole: the level lists start null, which is how new_class notices a level that
    // was never started.
    policy_walk_ctx ctx{};
    ctx.action = action;
    ctx.ifq = ifq;
    ctx.walk_idx = 0;
    ctx.walk_flags = walk_flags;
    ctx.res = res;
    ctx.classes = classes;
    const walk_callbacks *cb = choose_walk(action, ifq, replay);
    // The class maps the walk converts set the flag again when one matches QoS groups: a policy
    // that no longer does (a class taken out by an edit) leaves it clear, as on a fresh start. A
    // verification programs nothing and leaves the record's flag as it was.
    const auto present_grp = ifq->qos_present_grp;
    if (cb && cb != &VERIFY_WALK)
        ifq->qos_present_grp = 0;
    if (!cb) {
        store_error(TR_WALK_BAD_ACTION, action, 0, "%s - bad action %d/n", __func__, int(action));
        ifq->num_classes = 0;
        return QOS_EA_ERR_INVALID;
    }
    if (cb->reset_traffic_classes)
        qos_ea_init_prev_traffic_class_matched();
    qos_target target = walk_target(ifq);
    // The agent flag is added for the walker only; the callbacks use the caller's walk_flags kept
    // in the context.
    uint32_t rc = plwkr_policy_map_do_for_all_classes2(pmap_hd, cb->start_level, cb->process_class,
                                                       cb->end_level, &target, &ctx,
                                                       walk_flags | PLWKR_FLAG_AGENT_WALK);
    // A failed walk gets the old flag back as well, so only a walk the walker completed can change
    // it.
    if (rc || cb == &VERIFY_WALK)
        ifq->qos_present_grp = present_grp;
    if (rc) {
        // A failed replay keeps its classes and their count, since they existed before this walk.
        // The other walks, refresh included, give up the whole tree.
        if (cb != &REPLAY_WALK)
            free_tree(ifq);
        return rc;
    }
    // The classes served only the checks. This return also comes before the count comparison, as
    // free_tree has just set the count to 0.
    if (cb == &VERIFY_WALK) {
        free_tree(ifq);
        return QOS_EA_OK;
    }
    // Catches a walk that ended without an error but covered a different number of classes, for
    // example 4 finished against a count of 5. Here the tree is freed for a replay too.
    if (ctx.walk_idx != ifq->num_classes) {
        store_error(TR_WALK_COUNT, ifq->num_classes, ctx.walk_idx,
                    "%s - if_qos->num_classes = %d, context.walk_idx =%d\n", __func__,
                    int(ifq->num_classes), int(ctx.walk_idx));
        free_tree(ifq);
        return QOS_EA_ERR_INVALID;
    }
    return QOS_EA_OK;
}

// ---- Policy type --------------------------------------------------------------------------------

namespace
{

// True when at least one entry of the set action marks the traffic class. A missing set or entry
// array counts as none.
bool sets_traffic_class(const walk_stack_entry *stack, uint32_t depth, const plwkr_set_data *set)
{
    if (!set || !set->entries)
        return false;
    // The count and each entry's type may be variables, so they are resolved against the current
    // stack position rather than read directly.
    uint32_t n = plwkr_get_var_uint32_val(set->count, stack, depth);
    for (uint32_t k = 0; k < n; k++)
        if (plwkr_get_var_uint32_val(set->entries[k].type, stack, depth) == PLWKR_SET_TRAFFIC_CLASS)
            return true;
    return false;
}

} // namespace

// Called once per class with the type record as its context. The two marks are only ever set, so
// one class that matches or sets the traffic class decides for the whole policy, at whatever level
// it sits.
uint32_t qos_ea_walk_get_policy_type_internal(const walk_stack_entry *stack, uint32_t depth,
                                              void *ctx)
{
    if (bad_input(stack, depth, ctx, __func__, "%s - bad input param depth %d, stack %p, ctx %p\n"))
        return QOS_EA_ERR_INVALID;
    auto *out = static_cast<qos_ea_policy_type_info *>(ctx);
    const walk_stack_entry &e = stack[depth];
    uint32_t flags = e.flags;
    // The matches of a class-default are skipped, but its actions below are still examined. The
    // flags come from the stack entry, since this walk has no policy_walk_ctx.
    if (!plwkr_cmap_is_class_default(e.cmap, flags)) {
        const plwkr_cmatch *m = nullptr;
        uint32_t kind = 0, mflags = 0;
        const void *data = nullptr;
        // Starts from null and hands the previous match back to get the next one, until null comes
        // back.
        while ((m = plwkr_cmap_get_next_cmatch_data(e.cmap, m, flags, &kind, &data, &mflags)))
            if (kind == PLWKR_MATCH_TRAFFIC_CLASS)
                out->matches_traffic_class = 1;
    }
    const plwkr_paction *a = nullptr;
    uint32_t kind = 0, aflags = 0;
    const void *data = nullptr;
    while ((a = plwkr_pclass_get_next_paction_data(e.actions, a, flags, &kind, &data, &aflags))) {
        if (kind != PLWKR_ACTION_SET ||
            !sets_traffic_class(stack, depth, static_cast<const plwkr_set_data *>(data)))
            continue;
        out->sets_traffic_class = 1;
        store_debug(store_cat::trace, "%s - class idx %d mark traffic-class %d", __func__,
                    int(out->class_count), 1);
    }
    // Counted after the trace above, so the index logged there starts at 0 for the first class.
    out->class_count++;
    return QOS_EA_OK;
}

qos_rc qos_ea_walk_get_policy_type(const void *pmap_hd, uint32_t, const qos_target *target,
                                   qos_ea_policy_type_info *out)
{
    if (!out)
        return QOS_EA_ERR_INVALID;
    // The callback only sets marks and counts upward, so the record must start from zero for each
    // policy.
    memset(out, 0, sizeof(*out));
    return plwkr_policy_map_do_for_all_classes2(pmap_hd, nullptr,
                                                qos_ea_walk_get_policy_type_internal, nullptr,
                                                target, out, PLWKR_FLAG_AGENT_WALK);
}

// ---- Access lists of a classification-only policy
// -------------------------------------------------

namespace
{

// Used when a lookup reports success but hands back no list, so that the caller still sees a
// failure.
constexpr qos_rc ACL_NOT_FOUND = 2;
constexpr qos_rc ACG_NO_MEMORY = 12;

// A list looked up for registration: the handle the node keeps.
struct held_acl {
    acl_list *list = nullptr;
    void *es_handle = nullptr;
};

// Does nothing when nothing is held. The record itself is not cleared, so it must not be released
// a second time.
void release_held(uint32_t kind, const held_acl &h)
{
    if (kind == PLWKR_MATCH_ES_ACL) {
        if (h.es_handle)
            es_acl_release(h.es_handle);
    } else if (h.list) {
        if (kind == PLWKR_MATCH_IPV4_ACL)
            ipv4_acl_release(h.list);
        else
            ipv6_acl_release(h.list);
    }
}

// Looks an IPv4 or IPv6 list up; 0 with the list held, else the code (2 without a list).
qos_rc lookup_ip_acl(uint32_t kind, const char *name, held_acl *h, const char *func)
{
    // Both families share one path; they differ only in the lookup call here and in the release
    // function.
    int rc = kind == PLWKR_MATCH_IPV4_ACL ? ipv4_acl_getlist_evm(&h->list, name, qos_ea_evm)
                                          : ipv6_acl_get_list_2(&h->list, name, qos_ea_evm, 0);
    // Both tests are needed: a zero code with a null list is treated as not found.
    if (rc == 0 && h->list) {
        store_debug(store_cat::events, "%s - ACL lookup for %s succeeded", func, name);
        return QOS_EA_OK;
    }
    store_debug(store_cat::events, "%s - Acl lookup for %s failed. RC is %s", func, name,
                cerr_strerror(uint32_t(rc)));
    release_held(kind, *h); // a list handed back with a failure is not kept
    return rc ? qos_rc(rc) : ACL_NOT_FOUND;
}

// Looks an Ethernet-services list up. 0 with the list held; 0 with nothing held when the answer
// carries an error (the class is not registered); else the code.
qos_rc lookup_es_acl(const char *name, held_acl *h, bool *registered, const char *func)
{
    const char *names[1] = {name};
    // Asks for one name. The list is written through the pointer into `h`, while the handle comes
    // back in the request itself.
    es_acl_def_req req{1, 0, names, &h->list, nullptr};
    int rc = es_acl_get_definition(&req);
    // Copied before the result is examined, so that both error paths below can release a handle
    // that came back with the error.
    h->es_handle = req.handle;
    if (rc) {
        store_debug(store_cat::error, "%s - %s: es_acl_get_definition error %d\n", func, name, rc);
        release_held(PLWKR_MATCH_ES_ACL, *h);
        return qos_rc(rc);
    }
    // The call itself worked but the answer reports an error. That skips the class without failing
    // the walk, which is why `registered` is separate from the return code.
    if (req.ret_data) {
        store_debug(store_cat::error, "%s - %s: es_acl_get_definition ret_data error %d\n", func,
                    name, int(req.ret_data));
        // What came back with the error is not registered, so it must not stay held.
        release_held(PLWKR_MATCH_ES_ACL, *h);
        *registered = false;
        return QOS_EA_OK;
    }
    store_debug(store_cat::events, "%s - ES ACL lookup for %s succeeded", func, name);
    return QOS_EA_OK;
}

// Takes over the held list in every case: on success the node keeps it, on failure it is released
// here. The caller must not release it afterwards.
qos_rc append_acg_node(dual_policy_classification_only_entry *entry, uint32_t kind,
                       const char *name, const held_acl &h, const char *func)
{
    auto *node = static_cast<acg_node *>(calloc(1, sizeof(acg_node)));
    if (!node) {
        store_debug(store_cat::error, "%s - could not allocate memory for acg_node", func);
        release_held(kind, h);
        return ACG_NO_MEMORY;
    }
    // Stored beside the handle because the handle is untyped: the kind tells whether it is an
    // Ethernet-services handle or an IP list, and so how to release it.
    node->kind = kind;
    node->handle = kind == PLWKR_MATCH_ES_ACL ? h.es_handle : static_cast<void *>(h.list);
    copy_name(node->name, name);
    // If the queue refuses the node, the list it refers to is released first and then the node
    // itself.
    if (!queue_enqueue(&entry->acl_q, node)) {
        release_held(kind, h);
        free(node);
        return ACG_NO_MEMORY;
    }
    return QOS_EA_OK;
}

} // namespace

uint32_t
qos_ea_dual_policy_classification_only_walk_register_acl_internal(const walk_stack_entry *stack,
                                                                  uint32_t depth, void *ctx)
{
    if (!ctx)
        store_debug(store_cat::error, "%s - NULL context passed in %s", __func__, __func__);
    if (bad_input(stack, depth, ctx, __func__, "%s - bad input param depth %d, stack %p, ctx %p\n"))
        return QOS_EA_ERR_INVALID;
    auto *entry = static_cast<dual_policy_classification_only_entry *>(ctx);
    const walk_stack_entry &e = stack[depth];
    // A class-default is passed over, and the walk continues with the next class.
    if (plwkr_cmap_is_class_default(e.cmap, e.flags))
        return QOS_EA_OK;
    const plwkr_cmatch *m = nullptr;
    uint32_t kind = 0, mflags = 0;
    const void *data = nullptr;
    while ((m = plwkr_cmap_get_next_cmatch_data(e.cmap, m, e.flags, &kind, &data, &mflags))) {
        // With matches in the order IPv4 list, another kind, IPv6 list, only the IPv4 list is
        // registered. Returning success ends this class alone, and the walk goes on.
        if (kind != PLWKR_MATCH_IPV4_ACL && kind != PLWKR_MATCH_IPV6_ACL &&
            kind != PLWKR_MATCH_ES_ACL)
            return QOS_EA_OK; // the lists after another kind of match are not registered
        // For these three kinds the match data is the list's name.
        const char *name = static_cast<const char *>(data);
        // Fresh for each match, so a list taken over by an earlier node is never released by a
        // later failure.
        held_acl h;
        bool registered = true;
        qos_rc rc = kind == PLWKR_MATCH_ES_ACL ? lookup_es_acl(name, &h, &registered, __func__)
                                               : lookup_ip_acl(kind, name, &h, __func__);
        // A failed lookup ends the whole walk. Nodes appended before it stay in the entry's queue
        // with their lists held, so whoever owns the entry has to release them.
        if (rc)
            return rc;
        if (!registered)
            return QOS_EA_OK;
        rc = append_acg_node(entry, kind, name, h, __func__);
        if (rc)
            return rc;
    }
    return QOS_EA_OK;
}

// Fills the entry's list queue from the policy attached to the record, without building or
// changing any class. The entry, not a policy_walk_ctx, is the callback's context. On failure the
// code is returned and the queue keeps what was registered so far.
qos_rc qos_ea_dual_policy_classification_only_walk_register_acl(
    if_qos *ifq, dual_policy_classification_only_entry *entry, uint32_t walk_flags)
{
    if (!ifq) {
        store_debug(store_cat::error, "%s - NULL if_qos\n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    if (!entry)
        return QOS_EA_ERR_INVALID;
    qos_target target = walk_target(ifq);
    return plwkr_policy_map_do_for_all_classes2(
        ifq->policy_handle, nullptr,
        qos_ea_dual_policy_classification_only_walk_register_acl_internal, nullptr, &target, entry,
        walk_flags | PLWKR_FLAG_AGENT_WALK);
}
