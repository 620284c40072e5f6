// Stand-in key manager and TCAM client: the key manager's start-up with its configuration and
// access-list callbacks, the TCAM client registration, the key manager's TCAM start, the
// classes of the policy maps it is building (km_add_class), the compiled policy maps (the
// contexts, which the key manager calls labels), the attachments of compiled policy maps to
// interfaces in the TCAM, and the label records it keeps in the agent's checkpoint table.
//
// Two kinds of state, as on a line card:
// - The key manager library lives in the program: the classes added, the contexts (one per
//   compiled policy map, with its label id, leaf-class count and key format) and the debug
//   categories it was handed. Each context is also written as one label record of 184 bytes
//   into the checkpoint table whose handle km_set_chkpt_tblid() gave (none given: nothing is
//   written); a restarted program gets its contexts back when the table's walk hands each
//   record to km_replay_label(), then km_correct_index_array() settles the label index.
// - The TCAM is hardware: the attachments per (ifh, ul_ifh, chip, direction), each with its
//   policy-map name, label id, qos id, key format and flags and its TCAM results (39 bytes per
//   leaf class, in TCAM-index order). They live in "<runtime dir>/km.log" (plat::record_log),
//   every change one atomic batch, and survive the program: a restarted program finds them as
//   they were. Qos ids are handed out per (chip, direction), lowest free first, from 1.
//
// Lookups by attachment, by policy-map name and by micro-IDB handle are hash lookups; the
// interface iteration of one policy map, chip and direction walks an ordered set.
//
// Each call that can fail may be made to fail through the platform's fault injection under its
// own name; the calls named in this header's error lists take a driver-chosen code (the
// "fault" command's `code`), otherwise 0x4ff10600. A failing call changes nothing, in the
// program or on disk. Thread-safety: main thread of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.h"
#include "platform/evm/evm.h"
#include "platform/log/debug.h"

struct ltrace_ctx;

// The key manager's configuration record; the values are the library's own.
struct km_config_t {
    uint32_t param_0;
    uint32_t param_4;
    uint32_t param_8;
    uint32_t param_12;
    uint64_t param_16;
    uint16_t param_24;
    uint16_t max_policy_maps;
    uint32_t rsvd_28;
};
static_assert(offsetof(km_config_t, param_16) == 16);
static_assert(offsetof(km_config_t, param_24) == 24);
static_assert(offsetof(km_config_t, max_policy_maps) == 26);

typedef int (*km_acl_update_fn)(void *ctx);

// ---- Result codes ---------------------------------------------------------------------------
constexpr int KM_ERR_IO = 5;           // the TCAM model could not be written
constexpr int KM_ERR_FULL = 28;        // no label id or qos id left
constexpr int KM_ERR_NOT_ATTACHED = 2; // no such attachment (with that context)
constexpr int KM_ERR_BAD_CONTEXT = 22; // missing argument, unknown context, bad record

// ---- Class record ---------------------------------------------------------------------------
constexpr uint32_t KM_MAX_MATCHES = 8;
constexpr size_t KM_MATCH_SLOT_SIZE = 260;
constexpr size_t KM_NAME_SIZE = 65;

// One match slot; its layout depends on the match type (a u32 count then values, a bit, a MAC
// address or an access-list name), all in host order. Unused slots keep their 0xFF fill.
struct km_match_slot {
    uint8_t bytes[KM_MATCH_SLOT_SIZE];
};

// One class of a policy map, as the agent hands it to km_add_class (2288 bytes).
#pragma pack(push, 1)
struct km_class_record {
    char policy_name[KM_NAME_SIZE]; // terminated
    char class_name[KM_NAME_SIZE];  // terminated
    uint8_t level;                  // depth of the class
    uint8_t reserved;
    uint32_t leaf;      // 1 for a leaf class
    uint32_t match_all; // 1: the class matches everything
    uint32_t mode;      // 0 match-any, 1 match-all
    km_match_slot slots[KM_MAX_MATCHES];
    uint32_t km_match_type[KM_MAX_MATCHES]; // 0 for an unused slot
    uint32_t match_flags[KM_MAX_MATCHES];   // bit 0x1 match-not
};
#pragma pack(pop)
static_assert(offsetof(km_class_record, class_name) == 65);
static_assert(offsetof(km_class_record, level) == 130);
static_assert(offsetof(km_class_record, leaf) == 132);
static_assert(offsetof(km_class_record, match_all) == 136);
static_assert(offsetof(km_class_record, mode) == 140);
static_assert(offsetof(km_class_record, slots) == 144);
static_assert(offsetof(km_class_record, km_match_type) == 2224);
static_assert(offsetof(km_class_record, match_flags) == 2256);
static_assert(sizeof(km_class_record) == 2288);
struct acl_res_entry;
// (the changed list's name, its entry count, its entries): 0 when the line card can hold them.
typedef int (*km_acl_res_check_fn)(const char *name, uint32_t count, const acl_res_entry *entries);

// ---- Label record (checkpoint table of the key manager) -------------------------------------
constexpr uint32_t KM_LABEL_MAGIC = 0x4b4d4c31;
constexpr uint32_t KM_LABEL_REC_SIZE = 184;
constexpr size_t KM_TCAM_RESULT_SIZE = 39;

// Key formats of a compiled policy map, from the match types of its classes.
constexpr uint8_t KM_FORMAT_KEY_OPT = 0; // no class matches on anything: no key
constexpr uint8_t KM_FORMAT_L3 = 1;      // layer-3 fields only
constexpr uint8_t KM_FORMAT_L2 = 2;      // layer-2 fields in the key

#pragma pack(push, 1)
struct km_label_rec {
    uint32_t magic; // KM_LABEL_MAGIC
    uint32_t label_id;
    char policy_name[KM_NAME_SIZE]; // terminated
    uint8_t egress;                 // direction compiled for
    uint16_t num_classes;
    uint16_t num_leaf_classes; // TCAM results an attachment carries
    uint8_t format;            // KM_FORMAT_*
    uint8_t is_key_opt;
    uint8_t is_l2_data_in_key;
    uint8_t is_l2_data_in_key_only_vlan;
    uint8_t reserved[102];
};
#pragma pack(pop)
static_assert(offsetof(km_label_rec, policy_name) == 8);
static_assert(offsetof(km_label_rec, egress) == 73);
static_assert(offsetof(km_label_rec, num_leaf_classes) == 76);
static_assert(offsetof(km_label_rec, format) == 78);
static_assert(sizeof(km_label_rec) == KM_LABEL_REC_SIZE);

// The block of the agent's record that km_cm_get_policy_uidb_info_v2 fills (16 bytes, laid out
// as the if_qos fields from qos_id on: the byte after the format is the record's reserved byte,
// left as it is, so that the three words land on their own fields).
#pragma pack(push, 1)
struct km_uidb_info {
    uint16_t qos_id;
    uint8_t format;
    uint8_t reserved;
    uint32_t is_key_opt;
    uint32_t is_l2_data_in_key;
    uint32_t is_l2_data_in_key_only_vlan;
};
#pragma pack(pop)
static_assert(sizeof(km_uidb_info) == 16);
static_assert(offsetof(km_uidb_info, is_key_opt) == 4);

// ---- Key manager --------------------------------------------------------------------------
// Starts the key manager with three update and two resource-check callbacks; keeps the
// configuration's policy-map limit. Returns 0 or an error (22 for a missing argument).
int km_init_v2(event_mgr_t *evm, uint32_t flags, const km_config_t *cfg, ltrace_ctx *ev_ctx,
               ltrace_ctx *err_ctx, ltrace_ctx *int_ctx, const km_acl_update_fn *update_cbs,
               const km_acl_res_check_fn *res_check_cbs, uint32_t mode);
// Starts the key manager's TCAM use on the resource manager's registration; no result.
void km_tcam_init(void *prm_srh_hdl);
// The policy-map limit of the configuration km_init_v2 was given (0: no limit, before it).
uint32_t km_max_policy_map();
// Takes the program's debug category array; the key manager keeps it for the life of the
// program. A null array is ignored.
extern "C" void km_debug_init(debug_event_t *array);
// The array km_debug_init took, or null.
debug_event_t *km_debug_array();

// ---- Policy maps being built ----------------------------------------------------------------
// Adds a copy of `rec` to the policy map named by its policy name; 0, 22 for a missing record
// or an empty policy name, or the fault code.
int km_add_class(const km_class_record *rec);
// Number of classes added under policy map `pmap_name`.
uint32_t km_get_num_classes(const char *pmap_name);
// The `index`-th class added under `pmap_name` (0 first), or null.
const km_class_record *km_get_class(const char *pmap_name, uint32_t index);
// Forgets every class added and every context (tests); the TCAM and the checkpoint table keep
// what they hold.
void km_forget_classes();

// ---- Contexts (compiled policy maps) -----------------------------------------------------------
// 1 when the key manager has no context for `pmap_name`, so that the caller is the one to add
// its classes and compile it; 0 when a context exists (also one replayed after a restart) or
// the name is missing. `replay` and `egress` do not change the answer.
uint32_t km_is_policy_map_unique(const char *pmap_name, uint32_t replay, uint32_t egress);
// Compiles policy map `pmap_name` for the direction (`egress` 1 or 0) from the classes added:
// the context gets a label id (kept when the map is compiled again), the count of leaf classes
// and the key format, and its label record is saved in the checkpoint table. 0, 22 for a
// missing name, KM_ERR_FULL beyond the policy-map limit, the checkpoint service's code, or the
// fault code (nothing compiled).
int km_compile_policy_map(const char *pmap_name, uint32_t egress);
// Answers what km_compile_policy_map would answer for `pmap_name` without compiling it: no
// context, label id or checkpoint record is made (a check must leave nothing that a restart
// would replay). Answers the same fault code as km_compile_policy_map.
int km_check_policy_map(const char *pmap_name, uint32_t egress);
// The key-manager context of `pmap_name` (valid until km_policy_delete or km_forget_classes),
// or null when it has not been compiled.
void *km_get_context(const char *pmap_name);
// Forgets the context and the classes of `pmap_name` and deletes its label record; 0 also when
// it has none, 22 for a missing name, the checkpoint service's code or the fault code (nothing
// forgotten). Attachments that still use it stay in the TCAM until removed or synchronised.
int km_policy_delete(const char *pmap_name);

// The policy maps that have a context, in label-id order.
std::vector<std::string> km_policy_names();
// One attachment of the TCAM, as km_cm_remove_policy names it.
struct km_attachment_ref {
    uint32_t ifh;
    uint32_t ul_ifh;
    uint32_t chip;
    uint32_t egress;
    std::string policy;
};
// Every attachment of the TCAM, by chip, direction, ifh and ul_ifh.
std::vector<km_attachment_ref> km_attachments();

// ---- Checkpoint table of the labels -----------------------------------------------------------
// Takes the handle of the checkpoint table the label records go to (0: none).
void km_set_chkpt_tblid(uint64_t tblid);
// Rebuilds one context from its label record (`rec`, KM_LABEL_REC_SIZE bytes) with its record
// id. Returns 0; KM_ERR_BAD_CONTEXT for a missing or malformed record (wrong magic, name not
// terminated or empty, label id 0 or beyond the limit); 17 for a name or label id already in
// use; or the fault code. `user` is not used.
qos_rc km_replay_label(void *rec, uint64_t recid, void *user);
// After the replay of the labels: settles the label index, so that new contexts take the
// lowest label ids no replayed context holds.
void km_correct_index_array();

// ---- Attachments (TCAM) -----------------------------------------------------------------------
// `ctx` is a context from km_get_context; `egress` is 1 for egress, 0 for ingress.
//
// 1 when (ifh, ul_ifh, chip, direction) holds an attachment of the policy map of `ctx`, else 0
// (also for a null or unknown context).
int km_cm_is_policy_attached(uint32_t ifh, uint32_t ul_ifh, uint32_t chip, uint32_t egress,
                             void *ctx);
// Attaches the policy map of `ctx`: `tcam_results` holds one 39-byte result per leaf class of
// the context, in TCAM-index order. With null results the attachment must already hold this
// policy map; it is then bound to the context's label and keeps its results. An attachment of
// another policy map is replaced (its qos id stays). A new attachment takes the lowest free
// qos id of (chip, direction). 0; 22 for an unknown context, or null results without an
// attachment of this map; KM_ERR_FULL with no qos id left; KM_ERR_IO; or the fault code.
int km_cm_program_policy(uint32_t ifh, uint32_t ul_ifh, uint32_t chip, uint32_t egress, void *ctx,
                         const uint8_t *tcam_results);
// Re-attaches after a restart: rewrites the results of the attachment of the policy map of
// `ctx` and binds it to the context's label; the qos id stays. 0; KM_ERR_NOT_ATTACHED when
// there is no such attachment; 22 for an unknown context or null results; KM_ERR_IO; or the
// fault code.
int km_cm_program_policy_replay(uint32_t ifh, uint32_t ul_ifh, uint32_t chip, uint32_t egress,
                                void *ctx, const uint8_t *tcam_results);
// Re-binds an attachment that survived a restart to the context's label (its label id becomes
// the context's). 0; KM_ERR_NOT_ATTACHED when there is no attachment of that policy map; 22 for
// an unknown context; KM_ERR_IO; or the fault code.
int km_cm_replay_add_intf_to_label(uint32_t ifh, uint32_t ul_ifh, uint32_t chip, uint32_t egress,
                                   void *ctx);
// Detaches the policy map of `ctx` from (ifh, ul_ifh, chip, direction) and frees its qos id. 0;
// KM_ERR_NOT_ATTACHED when it is not attached there; 22 for an unknown context; KM_ERR_IO; or
// the fault code.
int km_cm_remove_policy(uint32_t ifh, uint32_t ul_ifh, uint32_t chip, uint32_t egress, void *ctx);
// An attachment uses the micro-IDB of its ul_ifh (a member), else of its ifh; a ul_ifh equal to
// chip + 1 (the per-NP record of an NP-virtual interface) counts as none.
//
// Fills `qos_id_block` (a km_uidb_info, host order) for the attachment of the policy map of
// `ctx` on `chip` and the direction that uses the micro-IDB of `uidb_ifh` (failing that, one
// whose ifh or ul_ifh is `uidb_ifh`). 0; KM_ERR_NOT_ATTACHED; 22 for a missing block or an
// unknown context; or the fault code (the block is not written).
int km_cm_get_policy_uidb_info_v2(uint32_t uidb_ifh, void *ctx, uint32_t egress, uint8_t chip,
                                  void *qos_id_block);
// Number of attachments of policy map `pmap_name`, on every interface, chip and direction.
uint32_t km_get_policy_ref_count(const char *pmap_name);
// Number of attachments of policy map `pmap_name` of interface `ifh` on `chip` and direction
// `dir` that use the micro-IDB that (ifh, ul_ifh) uses (another interface on the same member port
// has words of its own); 0 when the fault "km_get_ul_ifh_refcount" is set.
uint32_t km_get_ul_ifh_refcount(uint32_t chip, uint32_t ifh, uint32_t ul_ifh, uint32_t dir,
                                const char *pmap_name);
// Walks the interfaces to which `pmap_name` is attached on `np` in direction `dir`, in
// ascending handle order: start with *cursor 0; each call answers the next ifh (each ifh once,
// whatever its ul_ifhs) and moves *cursor; 0 at the end. `ctx_word` is not used.
uint32_t km_get_next_ifh(const char *pmap_name, uint32_t *cursor, uint32_t *ctx_word, uint32_t np,
                         uint32_t dir);
// Walks the access lists that policy map `pmap_name` uses, as configured: those its class maps
// match, and those of its child policies, each once, in the order met. Start with *iter 0;
// each call answers the next name and moves *iter; null at the end or for a policy map that is
// not configured. A name stays valid until the next walk of the same policy map starts.
const char *km_get_next_acl_name(const char *pmap_name, uint32_t *iter);
// Synchronises the TCAM with the contexts after a restart: an attachment whose policy map has
// no context is dropped (its qos id freed); the others take their context's label id. 0,
// KM_ERR_IO, or the fault code (nothing changed).
int km_sync_tcam_entries();

// ---- Model (tests, show) ------------------------------------------------------------------------
// Forgets everything the program holds, as if it had exited: classes, contexts, the checkpoint
// handle, the debug array and the open TCAM file (which stays on disk).
void km_forget_all();
// Drops every attachment from the TCAM (tests). 0 or KM_ERR_IO.
int km_tcam_clear();
// Number of attachments in the TCAM.
uint32_t km_tcam_count();
// The TCAM results of an attachment (num_leaf x 39 bytes) and their count, or null.
const uint8_t *km_tcam_results(uint32_t ifh, uint32_t ul_ifh, uint32_t chip, uint32_t egress,
                               uint32_t *num_results);

// ---- TCAM client --------------------------------------------------------------------------
// Registers `name` as a TCAM client on `evm`; returns 0 or an error.
uint32_t qn_itcam_client_register(const char *name, event_mgr_t *evm);
