// The saves of an interface record's programming stages, held back while its attach runs.
//
// An attach saves its record once, whole, after its last stage. The saves it would make before,
// when the traffic manager holds its tree (the save that creates the record) and after each
// stage (one bit of `pgm`, the ANCP rates), change nothing a restart converges to: killed before
// the one save, the interface has no record, the restore drops its class records and the
// reconciliation takes off whatever the line card holds that no record claims (its tree, WRED
// offsets, key-manager attachment, hash entries, micro-IDB words); the replay attaches it as new.
// So the attach holds them back and owes one save instead. A road that must be saved before it
// moves other records (a port shaper, an aggregate shaper) saves directly.
//
// Holds nest: an attach may run another inside its hold (a port shaper's change re-programs what
// hangs from the port, a member's aggregate shaper its sub-interfaces). Each hold keeps its own
// record and debt, and ends by the token its start answered, so an inner hold never ends or
// pays an outer one. Main thread only.
#pragma once

#include <cstddef>

#include "common/errors.h"

struct if_qos;

// Holds back the saves of `q`'s stages (its first save included) until the release of the
// answered token.
size_t qos_ea_chkpt_stage_saves_hold(if_qos *q);
// Saves `q` as qos_ea_chkpt_save_if_qos() does, unless its stage saves are held (by any open
// hold): the save is then owed, and 0 is returned.
qos_rc qos_ea_chkpt_save_if_qos_stage(if_qos *q);
// Ends the hold of `token` (and any hold opened inside it and left open). When `q` is its record
// and a save is owed, saves it and returns the save's code. Null ends the hold without a save; a
// token ended already does nothing.
qos_rc qos_ea_chkpt_stage_saves_release(size_t token, if_qos *q);

// One hold for a scope. `rec` is read again when the hold ends: a road that takes its record back
// clears the pointer, and the hold then ends without a save.
class qos_ea_stage_saves_hold
{
  public:
    qos_ea_stage_saves_hold(if_qos *const *rec, bool hold)
        : rec_(hold ? rec : nullptr), token_(hold ? qos_ea_chkpt_stage_saves_hold(*rec) : 0)
    {
    }
    ~qos_ea_stage_saves_hold() { (void)release(); }
    qos_ea_stage_saves_hold(const qos_ea_stage_saves_hold &) = delete;
    qos_ea_stage_saves_hold &operator=(const qos_ea_stage_saves_hold &) = delete;

    // Ends the hold; saves the record when one of its saves is owed (none of its saves or a
    // deletion of its record came after the last stage held back). Later calls do nothing.
    qos_rc release()
    {
        if_qos *const *rec = rec_;
        rec_ = nullptr;
        return rec ? qos_ea_chkpt_stage_saves_release(token_, *rec) : QOS_EA_OK;
    }
    // Ends the hold without the owed save: the attach failed, and its checkpoint holds what a
    // kill at this point would leave, which the restart takes back; the undo that follows may
    // free the record.
    void drop()
    {
        if (rec_)
            (void)qos_ea_chkpt_stage_saves_release(token_, nullptr);
        rec_ = nullptr;
    }

  private:
    if_qos *const *rec_;
    size_t token_;
};
