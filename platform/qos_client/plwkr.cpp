// The policy walker over compiled policies: the class walk and the read-only accessors.
#include "platform/qos_client/plwkr.h"

#include <cstring>

#include "platform/qos_client/plwkr_compiled.h"

namespace
{

// Walks a compiled policy's class tree depth first and answers read-only questions about single
// levels. Calls taking a policy-map handle resolve it to a level first; an unresolved handle
// becomes 22, null or 0, according to what the call returns. The recursion shares one walk object
// holding the callbacks, flags and level stack, which is how a callback sees the path down from
// the starting level.
constexpr uint32_t plwkr_einval = 22;

struct walk {
    plwkr_walk_fn start_level, process_class, end_level;
    void *ctx;
    uint32_t flags;
    // Callbacks receive this array itself and its entries are overwritten as the walk moves on, so
    // a callback must copy whatever it needs later.
    walk_stack_entry stack[PLWKR_MAX_DEPTH];
};

// Entry of a level itself (start and end of the level): no class yet.
void enter_level(walk *w, const plwkr_level *lvl, uint32_t depth)
{
    w->stack[depth] = walk_stack_entry{0, w->flags, lvl, nullptr, nullptr, nullptr};
}

uint32_t walk_level(walk *w, const plwkr_level *lvl, uint32_t depth)
{
    // Depths 0 to 3 fit the stack; a fifth level returns 22 before stack[4] is touched.
    if (depth >= PLWKR_MAX_DEPTH)
        return plwkr_einval; // the compiler never builds this deep
    enter_level(w, lvl, depth);
    // A non-zero result unwinds at once, without end_level for the levels still open, so callbacks
    // cannot count on it for cleanup.
    if (w->start_level)
        if (uint32_t rc = w->start_level(w->stack, depth, w->ctx))
            return rc;
    for (uint32_t i = 0; i < lvl->num_classes; ++i) {
        const plwkr_pclass *pc = lvl->classes[i];
        // Filled before descending, so this entry keeps naming the parent class while the child
        // level works in stack[depth + 1].
        w->stack[depth] = walk_stack_entry{
            pc->class_id, w->flags | (pc->child ? PLWKR_ENTRY_HAS_CHILD : 0u), lvl, pc->child, pc,
            pc->cmap};
        if (w->process_class)
            if (uint32_t rc = w->process_class(w->stack, depth, w->ctx))
                return rc;
        // Under PLWKR_FLAG_LEVEL_ONLY the entry still carries the child handle and
        // PLWKR_ENTRY_HAS_CHILD; only the descent is skipped.
        if (pc->child && !(w->flags & PLWKR_FLAG_LEVEL_ONLY))
            if (uint32_t rc = walk_level(w, pc->child, depth + 1))
                return rc;
    }
    // The last class visited still occupies this entry; resetting it gives end_level the same
    // class-free view start_level had.
    enter_level(w, lvl, depth);
    return w->end_level ? w->end_level(w->stack, depth, w->ctx) : 0;
}

} // namespace

// ---- The walk -------------------------------------------------------------------------------

uint32_t plwkr_policy_map_do_for_all_classes2(const void *pmap_hd, plwkr_walk_fn start_level,
                                              plwkr_walk_fn process_class, plwkr_walk_fn end_level,
                                              const qos_target *, void *ctx, uint32_t flags)
{
    const plwkr_level *lvl = plwkr_level_of(pmap_hd);
    if (!lvl)
        return plwkr_einval;
    walk w{start_level, process_class, end_level, ctx, flags, {}};
    return walk_level(&w, lvl, 0);
}

// ---- Policy-map accessors -------------------------------------------------------------------

const char *plwkr_pmap_get_name(const void *pmap_hd)
{
    const plwkr_level *lvl = plwkr_level_of(pmap_hd);
    return lvl ? lvl->name : nullptr;
}

const char *plwkr_pmap_get_name2(const void *pmap_hd, uint32_t)
{
    return plwkr_pmap_get_name(pmap_hd);
}

uint32_t plwkr_pmap_get_num_l1_classes2(const void *pmap_hd, uint32_t)
{
    const plwkr_level *lvl = plwkr_level_of(pmap_hd);
    return lvl ? lvl->num_classes : 0;
}

uint32_t plwkr_pmap_get_max_hierarchy2(const void *pmap_hd, uint32_t)
{
    const plwkr_level *lvl = plwkr_level_of(pmap_hd);
    return lvl ? lvl->max_hierarchy : 0;
}

uint32_t plwkr_pmap_get_total_num_classes2(const void *pmap_hd, uint32_t)
{
    const plwkr_level *lvl = plwkr_level_of(pmap_hd);
    return lvl ? lvl->total_classes : 0;
}

int plwkr_pmap_is_attr_policy(const void *pmap_hd, uint32_t)
{
    const plwkr_level *lvl = plwkr_level_of(pmap_hd);
    return lvl ? int(lvl->attribute) : 0;
}

int plwkr_pmap_get_chk_sum_dep_obj2(const void *pmap_hd, uint8_t *chk_sum, const void **dep_obj,
                                    uint32_t)
{
    const plwkr_level *lvl = plwkr_level_of(pmap_hd);
    if (!lvl || !chk_sum)
        return int(plwkr_einval);
    // The checksum is stored with the policy the level points to, not with the level itself.
    std::memcpy(chk_sum, lvl->policy->chk_sum, 16);
    if (dep_obj)
        *dep_obj = pmap_hd;
    return 0;
}

int plwkr_compare_chk_sum(const uint8_t *chk_sum1, const uint8_t *chk_sum2)
{
    // A null checksum counts as different, even when both are null.
    if (!chk_sum1 || !chk_sum2)
        return 1;
    return std::memcmp(chk_sum1, chk_sum2, 16) == 0 ? 0 : 1;
}

const plwkr_pclass *plwkr_pmap_get_next_pclass_data_hd(const void *pmap_hd,
                                                       const plwkr_pclass *prev, uint32_t, uint32_t)
{
    const plwkr_level *lvl = plwkr_level_of(pmap_hd);
    if (!lvl || lvl->num_classes == 0)
        return nullptr;
    if (!prev)
        return lvl->classes[0];
    // A class of another level ends the iteration. With three classes, index 1 leads to classes[2]
    // and index 2 gives null.
    if (prev->level != lvl || prev->index + 1 >= lvl->num_classes)
        return nullptr;
    return lvl->classes[prev->index + 1];
}

// ---- Variables ------------------------------------------------------------------------------

uint32_t plwkr_get_var_uint32_val(plwkr_var var, const walk_stack_entry *, uint32_t)
{
    return var.word;
}

uint8_t plwkr_get_var_uint8_val(plwkr_var var, const walk_stack_entry *, uint32_t)
{
    // Keeps the low eight bits only: a word of 300 reads as 44.
    return uint8_t(var.word);
}

int plwkr_get_var_uint32_param_val(const walk_stack_entry *stack, uint32_t depth,
                                   const plwkr_param *param, rate_param *out)
{
    // The stack and depth are validated but do not influence the result; on failure *out is left
    // unchanged.
    if (!stack || !param || !out || depth >= PLWKR_MAX_DEPTH)
        return int(plwkr_einval);
    out->value = param->value.word;
    out->unit = param->unit;
    return 0;
}
