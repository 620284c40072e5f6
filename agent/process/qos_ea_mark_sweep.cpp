// Mark-and-sweep at the end of the interface manager's replay: every record the replay added or
// found again (flag 0x4) is kept and unmarked, one whose policy changed while the agent was down
// is collected for re-application, and what the replay did not name is queued for deletion
// through the defer list. Member records belong to their owner and are never swept here.
//
// Main thread only, inside the event loop.
#include <cstdint>
#include <cstdlib>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/changes/qos_ea_dummy_if_qos.h"
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_log.h"
#include "agent/process/qos_ea_lc_neighbours.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/policy_links.h"
#include "common/if_qos.h"
#include "platform/evm/evm.h"

namespace
{

constexpr uint32_t TR_SWEEP_MBR_PGM = 0x906303; // (qos_ifh_low, pgm, port)
constexpr uint32_t TR_SWEEP_HW_PGM = 0x906304;  // (qos_ifh_low, pgm, port)
constexpr uint8_t PGM_MEMBER_DONE = IF_QOS_PGM_TM | IF_QOS_PGM_KM | IF_QOS_PGM_HASH;
constexpr uint8_t PGM_ALL = PGM_MEMBER_DONE | IF_QOS_PGM_UIDB;
constexpr uint16_t REMOVE_AND_ADD = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;

bool is_member_record(const if_qos *q)
{
    return ((q->bndl || (q->pwhe_flags & IF_QOS_PWHE_MEMBER)) && q->ul_id < QOS_UL_ID_PARENT) ||
           (q->is_all_np_virtual_interface && q->ul_ifh != 0);
}

void report_partial(uint32_t trace, const char *fmt, const if_qos *q)
{
    qos_ea_trace(qos_ea_ltrace_w_ctx, trace, uint32_t(q->qos_ifh), uint32_t(q->pgm),
                 uint32_t(q->port));
    qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_mark_and_sweep", fmt,
                       (unsigned long long)q->qos_ifh, unsigned(q->pgm), int(q->port), int(q->dir),
                       q->policy_name);
}

// A record the replay did not name: a placeholder leaves the stores at once, anything else is
// queued for deletion. Answers the record the walk goes on from.
if_qos *sweep(if_qos *q)
{
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - If qos needs to be removed");
    if (q->instance_type == IF_QOS_INSTANCE_DUMMY) {
        if_qos *next = q->next;
        dummy_if_qos_forget_members(q->ifh, q->dir);
        if (qos_ea_free_client_policy(q) != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - free client policy failed");
        if (qos_util_remove_if_qos(q) != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Remove if qos from db failed");
        else
            std::free(q); // nothing else holds a placeholder once it left the stores
        return next;
    }
    q->flags |= IF_QOS_FLAG_REMOVE_NEEDED;
    qos_ea_defer_enqueue_data(q, 0, 1, qos_ea_defer_params{});
    const char *partial = "%s - Possible EA restart during hw prgm: qos_ifh 0x%llx fl 0x%x port "
                          "%d dir %d pol %s\n";
    if (q->pgm == IF_QOS_PGM_TEARDOWN) {
        // It claims nothing on the card (its classes lost, qos_ea_trim_cut_class_trees): the
        // reconciliation took off all it held, and a removal walking stages it no longer has
        // the classes for (an L1 shaper's node) would be refused and keep it.
    } else if (!q->bndl && (q->pgm & PGM_ALL) != PGM_ALL) {
        report_partial(TR_SWEEP_HW_PGM, partial, q);
        q->pgm = PGM_ALL; // the deletion then takes whatever part of it the hardware holds
    } else if (q->bndl && q->ul_id == QOS_UL_ID_PARENT && !(q->pgm & IF_QOS_PGM_UIDB)) {
        report_partial(TR_SWEEP_HW_PGM, partial, q);
        q->pgm |= IF_QOS_PGM_UIDB;
    }
    return q->next;
}

// A line the replay named under a subscriber parent marked for remove-and-add is marked too:
// the parent's removal is refused while lines hang from it, and they must be attached again
// under the parent attached anew.
int mark_line_for_readd(void *data, uint16_t, const void *, void *)
{
    auto *line = static_cast<if_qos *>(data);
    if (!(line->flags & IF_QOS_FLAG_REPLAYED) || (line->flags & REMOVE_AND_ADD) == REMOVE_AND_ADD)
        return 1;
    line->flags |= REMOVE_AND_ADD;
    if (create_policy_name_in_plcy_tgt_hash(mark_n_sweep_db, line->policy_name, line->policy_handle,
                                            1) != QOS_EA_OK) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_mark_and_sweep",
                           "%s - Internal error. Restarting to recover...");
        // The restart and both replays rebuild a consistent state.
        exit(1);
    }
    return 1;
}

// Before the walk, which collects a record where it stands in the list: a line may come before
// its parent. An unchanged port shaper re-added because it was cut short before its
// traffic-manager stage (`programming_cut_short`) keeps its lines: its add moves them to the
// shaper in place; re-adding them would give them fresh counters a fresh start does not have.
void mark_lines_of_readded_parents()
{
    for (if_qos *q = qos_util_get_if_qos_list_head(); q != nullptr; q = q->next) {
        bool shaper_only = (q->flags & IF_QOS_FLAG_SHAPER_READD) != 0;
        q->flags &= uint16_t(~IF_QOS_FLAG_SHAPER_READD);
        if (q->valid_subscriber_parent && q->subscriber_hash != nullptr &&
            (q->flags & IF_QOS_FLAG_REPLAYED) && (q->flags & REMOVE_AND_ADD) == REMOVE_AND_ADD &&
            !is_member_record(q) && !shaper_only)
            (void)hash_iterate_cb(q->subscriber_hash, mark_line_for_readd, nullptr);
    }
}

} // namespace

void qos_ea_mark_and_sweep()
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    mark_lines_of_readded_parents();
    if_qos *q = qos_util_get_if_qos_list_head();
    while (q != nullptr) {
        event_serve_control(); // thousands after a restart: "ping" and "ready" are answered
        qos_ea_debug(QOS_EA_DBG_POLICY_MOD,
                     "%s - Internal flags for ifh: 0x%x ul_ifh: 0x%x, dir: %d are 0x%x", q->ifh,
                     q->ul_ifh, int(q->dir), unsigned(q->flags));
        qos_ea_debug(QOS_EA_DBG_MISC, "%s - if_qos %p n %p p %p\n", (void *)q, (void *)q->next,
                     (void *)q->prev);
        if (qos_ea_if_qos_is_placeholder_parent(q)) {
            // Kept for its lines; the replay's mark goes, as a fresh start's parent has none.
            q->flags &= uint16_t(~IF_QOS_FLAG_REPLAYED);
            q = q->next;
        } else if (q->instance_type & IF_QOS_INSTANCE_RECORD) {
            qos_ea_debug(QOS_EA_DBG_MISC, "%s - found instance if_qos, id 0x%x, count %d",
                         q->instance_id, int(q->instance_count));
            if (q->instance_count != 0) {
                q = q->next;
                continue;
            }
            if_qos *prev = q->prev;
            (void)qos_ea_delete_dangling_instance_if_qos(q);
            q = prev ? prev->next : qos_util_get_if_qos_list_head();
        } else if (is_member_record(q)) {
            // The queuing policy of a pair programs nothing in the key manager or the hash.
            uint8_t done = qos_ea_if_qos_is_second_policy(q) ? IF_QOS_PGM_TM : PGM_MEMBER_DONE;
            if ((q->pgm & done) != done)
                report_partial(TR_SWEEP_MBR_PGM,
                               "%s - Possible EA restart during mbr prgm: qos_ifh 0x%llx fl 0x%x "
                               "port %d dir %d pol %s\n",
                               q);
            // Members go with their interface and are never swept, but the replay's mark is
            // taken off them as off every record kept, so that they show as they did before.
            q->flags &= uint16_t(~IF_QOS_FLAG_REPLAYED);
            q = q->next;
        } else if (q->flags & IF_QOS_FLAG_REPLAYED) {
            qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - If qos needs to be preserved");
            q->flags &= uint16_t(~IF_QOS_FLAG_REPLAYED);
            if (q->flags & REMOVE_AND_ADD) {
                qos_ea_debug(QOS_EA_DBG_POLICY_MOD,
                             "%s - Remove & add required for if qos pmap_hd 0x%x",
                             unsigned(reinterpret_cast<uintptr_t>(q->policy_handle)));
                plcy_target t{};
                t.ifh = q->ifh;
                t.dir = q->dir ? 1 : 0;
                const plcy_mp_word mp{q->policy_type, q->seq_id};
                (void)insert_if_info_in_plcy_tgt_hash(mark_n_sweep_db, q->policy_name, &t, &mp);
            }
            q = q->next;
        } else if (q->flags & IF_QOS_FLAG_DELETE_DEFERRED) {
            q = q->next;
        } else {
            q = sweep(q);
        }
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - exit");
}
