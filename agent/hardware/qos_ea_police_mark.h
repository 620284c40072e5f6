// Police and mark resolution and encoding for the TCAM result of one leaf class.
//
// A leaf class is policed by up to three policers (its own, police1; its parent's, police2; its
// grandparent's, police3) and marked by its own and its parent's set actions (marks 1a/1b and
// 2a/2b). Resolution gathers them into one `resolved_police_mark` record: default actions for
// the colours that have none, a dummy policer (conform transmit, exceed and violate drop) for a
// level without a real one, and every set action folded into the colour actions of police1 or
// police2 (a set action turns each transmitting colour into a marking one). What does not fit is
// refused. Resolution also writes the statistics mode of each real policer (bits 0-1 of the
// policing class's `police_flags`). Encoding then writes the record into the TCAM result bytes:
// the action bytes 8 and 18, the mark blocks 9..17 and 19..27, the use bits of bytes 1, 2 and
// 4, and the colour-aware bytes 35..38.
//
// Memory: the resolved record belongs to the caller (one per preparation pass, reused for every
// leaf class); its pending queue links the record's own mark slots and allocates nothing.
// Nothing here allocates. Resolution never changes a class's `police_record`.
// Thread-safety: main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/policy/qos_ea_action.h"
#include "agent/policy/qos_ea_police.h"
#include "common/class_info.h"
#include "common/containers/queue.h"
#include "common/errors.h"

// ---- Result codes ---------------------------------------------------------------------------
// A colour that already marks two other types has no room for a third.
constexpr qos_rc QOS_EA_ERR_MARK_NO_ROOM = 95;

// ---- Actions ----------------------------------------------------------------------------------
// Resolution actions (the classification results' programming actions).
constexpr uint32_t QOS_EA_PM_ADD = 0;
constexpr uint32_t QOS_EA_PM_REMOVE = 1;
constexpr uint32_t QOS_EA_PM_MODIFY = 2; // not supported here
constexpr uint32_t QOS_EA_PM_EDM = 3;

// Policer levels and colours of the encoding.
constexpr uint32_t QOS_EA_PM_LEVEL_CHILD = 0;
constexpr uint32_t QOS_EA_PM_LEVEL_PARENT = 1;
constexpr uint32_t QOS_EA_PM_CONFORM = 0;
constexpr uint32_t QOS_EA_PM_EXCEED = 1;
constexpr uint32_t QOS_EA_PM_VIOLATE = 2;

// Hardware mark type that marks nothing (also: a policy type without a hardware form).
constexpr uint8_t QOS_EA_HW_MARK_NONE = 15;

// Policer action bytes of the TCAM result, and the bit each always carries.
constexpr size_t TCAM_CHILD_ACT = 8;
constexpr size_t TCAM_PARENT_ACT = 18;
constexpr uint8_t TCAM_ACT_ALWAYS = 0x40;

// ---- Resolved record ---------------------------------------------------------------------------
#pragma pack(push, 1)
// One colour's action list: the same 36-byte form as a list inside `police_record` (count 0..2,
// then two entries). Only the first entry's action decides the colour; a mark list carries one
// mark type per entry.
struct qos_ea_police_list {
    uint32_t num;
    qos_ea_police_action entries[2];
};
#pragma pack(pop)
static_assert(sizeof(qos_ea_police_list) == 36);

// One set action waiting to be merged; `link` puts it on the pending queue.
struct qos_ea_resolved_mark {
    queue_link_t link;
    uint32_t present;
    uint32_t type; // policy mark type (PLWKR_SET_*)
    uint32_t value;
    uint32_t extra;
};

// One policer level.
struct qos_ea_resolved_police {
    uint32_t is_used;    // the level takes part in the TCAM result
    uint32_t is_policer; // a real policer (else marking only, with the dummy actions)
    uint32_t color_kind; // conform-colour match kind, 0 when colour blind
    qos_ea_police_list conform;
    qos_ea_police_list exceed;
    qos_ea_police_list violate;
    uint32_t id; // the policing class's police_stats_id
};

struct resolved_police_mark {
    queue_type_t pending; // marks still to merge, at most 4
    qos_ea_resolved_mark mark1a, mark1b, mark2a, mark2b;
    qos_ea_resolved_police police1, police2, police3;
    // The classes whose actions police1..3 carry (the class, its parent, its grandparent when
    // they police or mark); null when that level has none.
    class_info *first, *second, *third;
};

// A merge predicate: may `mark` go into the lists of one policer?
using qos_ea_mark_predicate = bool (*)(const qos_ea_resolved_mark *mark,
                                       const qos_ea_police_list *conform,
                                       const qos_ea_police_list *exceed,
                                       const qos_ea_police_list *violate);

// ---- Resolution -------------------------------------------------------------------------------
// Empties `res` (no marks present, no level used, empty pending queue). Call once before the
// first use; resolution clears it again for every class.
void qos_ea_resolved_police_mark_init(resolved_police_mark *res);
// Resolves the policers and set actions of leaf class `ci` into `res` for `action` (0 add, 3
// EDM; 1 remove does nothing and returns 0). `num_classes` is not used. The record is cleared
// before anything else, so a class without police or set actions leaves no earlier class's
// marks behind. Returns 0, QOS_EA_ERR_INVALID (missing record, bad counts, left-over marks),
// QOS_EA_ERR_MARK_COLOR_AWARE or QOS_EA_ERR_MARK_NO_ROOM. Writes bits 0-1 (and bit 5) of the
// policing classes' `police_flags`.
qos_rc resolve_police_and_marking(uint32_t action, class_info *ci, resolved_police_mark *res,
                                  uint32_t num_classes);
// Fills the three lists of one level: from `rec` when `police_action` is set (then normalised
// and defaulted), else the dummy policer. Returns 0 or QOS_EA_ERR_INVALID (null list, a count
// above 2).
qos_rc extract_policer_actions(const void *police_action, const qos_ea_police_record *rec,
                               qos_ea_police_list *conform, qos_ea_police_list *exceed,
                               qos_ea_police_list *violate);
// Fills `m1` (and `m2` for two set actions) from `rec` when `mark_action` is set; nothing
// without it. Returns 0 or QOS_EA_ERR_INVALID (null slot, a count other than 1 or 2).
qos_rc extract_mark_actions(const void *mark_action, const qos_ea_mark_record *rec,
                            qos_ea_resolved_mark *m1, qos_ea_resolved_mark *m2);
// Drops a transmit that stands beside a mark in a two-entry list. Returns 0 or
// QOS_EA_ERR_INVALID for a null list.
qos_rc do_normalize_police_actions(qos_ea_police_list *list);
// Merges every pending mark that `pred` accepts and that does not collide with `color_kind`
// into the three lists, taking it off the queue; *merged := 1 when one was merged. Returns 0 or
// the first merge failure.
qos_rc merge_list_and_policer(resolved_police_mark *res, qos_ea_police_list *conform,
                              qos_ea_police_list *exceed, qos_ea_police_list *violate,
                              qos_ea_mark_predicate pred, uint32_t color_kind, uint32_t *merged);
// Merges one mark into one colour's list (drop: nothing; transmit becomes the mark; a mark list
// gains it unless it has the type). Returns 0, QOS_EA_ERR_MARK_NO_ROOM or QOS_EA_ERR_INVALID.
qos_rc merge_mark_and_police_action(const qos_ea_resolved_mark *mark, qos_ea_police_list *list);
// True when some colour already marks the mark's type.
bool has_common_mark_type(const qos_ea_resolved_mark *mark, const qos_ea_police_list *conform,
                          const qos_ea_police_list *exceed, const qos_ea_police_list *violate);
// True unless some colour already marks two types.
bool has_free_marking(const qos_ea_resolved_mark *mark, const qos_ea_police_list *conform,
                      const qos_ea_police_list *exceed, const qos_ea_police_list *violate);
// True when a mark of policy type `type` would change the colour a colour-aware policer of
// conform-colour kind `color_kind` matches on.
bool mark_type_collides(uint32_t type, uint32_t color_kind);
// Writes the statistics mode of each used real policer into its class's `police_flags` bits
// 0-1 (and bit 5 for a coupled police2). Returns 0 or QOS_EA_ERR_INVALID.
qos_rc do_set_police_stats_flags(resolved_police_mark *res);
// Debug prints of the record (police debug category); they change nothing.
void debug_print_resolved(const resolved_police_mark *res);
void print_resolved_police_action(const qos_ea_police_list *list, const char *colour);

// ---- Encoding ---------------------------------------------------------------------------------
// Writes the police and mark bytes of `res` for class `ci` into the 39-byte TCAM result
// `result`, which the caller zeroed with its mark-type bytes at 0xFF. Returns 0 or
// QOS_EA_ERR_INVALID; on failure the bytes already written stay.
qos_rc prepare_mark_police_in_tcam_result(const class_info *ci, const resolved_police_mark *res,
                                          uint8_t *result);
// Encodes one colour's list at `level` (0 child, 1 parent): its action code into the action
// byte and, for a mark, the hardware types and values into the colour's mark block. Returns 0 or
// QOS_EA_ERR_INVALID.
qos_rc do_one_police_action(const qos_ea_police_list *list, uint32_t level, uint32_t colour,
                            uint8_t *result);
// Writes the colour-aware bits of `rec` for `level` (0: byte 8 and bytes 35-36; 1: byte 18 and
// bytes 37-38); another level writes nothing.
void do_one_color_aware(const qos_ea_police_record *rec, uint32_t level, uint8_t *result);
// Returns the hardware mark type of policy mark `type` and stores its hardware value (shifted to
// the field's place in the packet byte) in *hw_value; QOS_EA_HW_MARK_NONE (value not written)
// for a type without a hardware form.
uint8_t pi_mark_to_pd_mark(uint32_t type, uint8_t value, uint8_t *hw_value);
// Returns the conform-colour match code of the colour-aware data for a match `kind`.
uint8_t qos_ea_color_match_code(uint32_t kind);
