// Stand-in QoS policy client library: the registration of an execution agent (its
// policy-modification and policy-lookup callbacks), the fabric-QoS registration, the bracket
// around a policy change's initialisation data, the download of the policies that attachments
// name, their verification through the agent's checks, checksums, the release of a downloaded
// policy (the control commands that change attached policies drive the modification
// transaction, policy_modify.h; its progress reports are qos_client_modify.h's). The policies
// themselves are read with the walker (plwkr.h); they come from the configured class maps, policy
// maps and access lists (policy_store.h, docs/policies.md).
//
// Keeps the registration record the agent handed in (the record stays the caller's) and, per
// download target and policy name, a reference count with the downloaded versions, which stay
// valid until their last release. Arrays and names handed out in an `init_data_result` are the
// caller's, allocated with malloc. The registrations, downloads, verification and release may be
// made to fail through the platform's fault injection under their own names. Thread-safety: main
// thread of the program.
#pragma once

#include "common/errors.h"
#include <cstddef>
#include <cstdint>

#include "platform/evm/evm.h"
#include "platform/qos_client/plcy_tgt.h"
#include "platform/qos_client/plwkr.h"

struct qos_ea_policy_lookup_entry;

// The agent's policy-modification callback: (transaction id, the changed policy with its targets
// (the library's record), action (pl_mod_action), error text of 256 bytes) -> result code.
typedef int (*qos_client_pl_mod_fn)(uint32_t tid, plcy_tgt *record, uint32_t action,
                                    char *err_text);
typedef uint32_t (*qos_client_lookup_fn)(uint32_t ifh, uint32_t ul_ifh, uint16_t caps_id,
                                         uint16_t *out_count,
                                         qos_ea_policy_lookup_entry **out_array);
typedef int (*qos_client_fab_fn)(void *ctx);

// The registration record (48 bytes, zeroed by the caller first).
struct qos_client_reg_t {
    event_mgr_t *evm;
    qos_client_pl_mod_fn pl_mod_cb;
    qos_client_pl_mod_fn pl_mod_cb2;
    qos_client_lookup_fn lookup_cb;
    uint32_t word_32;
    uint32_t word_36;
    uint32_t word_40;
    uint32_t word_44;
};
static_assert(sizeof(qos_client_reg_t) == 48);
static_assert(offsetof(qos_client_reg_t, lookup_cb) == 24);
static_assert(offsetof(qos_client_reg_t, word_44) == 44);

// What the library answers to a registration (the agent does not read it).
struct qos_client_reg_out_t {
    uint64_t words[4];
};

// ---- Registration -------------------------------------------------------------------------
// Registers the agent; returns 0, 22 for a missing record or manager, or an injected failure.
int qos_client_lib_init(const qos_client_reg_t *reg, qos_client_reg_out_t *out);
// Registers the fabric-QoS callbacks; returns 0 or an error.
int qos_client_fab_register(event_mgr_t *evm, qos_client_fab_fn pol_cb, qos_client_fab_fn stats_cb);
// Returns the registration record last handed to qos_client_lib_init, or null.
const qos_client_reg_t *qos_client_registration();

// ---- Policy changes -----------------------------------------------------------------------
// Marks the start and the end of a policy change that carries its own initialisation data.
void qos_client_set_init_data();
void qos_client_reset_init_data();
// Returns 1 between qos_client_set_init_data and qos_client_reset_init_data.
int qos_client_init_data_set();

// A further policy of a record (32 bytes).
struct qos_client_policy_entry {
    uint64_t handle;
    char *name;
    uint64_t reserved[2];
};
// The further policies of one record (16 bytes).
struct qos_client_second_policy {
    uint16_t count;
    uint8_t reserved[6];
    qos_client_policy_entry *entries;
};

// What a download answers (64 bytes, zeroed by the caller, who supplies `status` and
// `scratch`). The library allocates `handles` and `names` (and every name) with malloc.
struct init_data_result {
    uint64_t *handles;  // per record: the policy handle, 0 for a failed record
    char **names;       // per record: the policy name ("" for a failed record)
    uint32_t num_names; // the number of records
    uint32_t reserved;
    uint32_t *status;                 // per record, the caller's; non-zero on entry = skipped
    void *scratch;                    // the caller's, not used
    qos_client_second_policy *second; // null: no record carries a further policy
    uint64_t reserved2[2];
};
static_assert(sizeof(init_data_result) == 64);
static_assert(offsetof(init_data_result, status) == 24);
static_assert(offsetof(init_data_result, second) == 40);
static_assert(sizeof(qos_client_second_policy) == 16);
static_assert(sizeof(qos_client_policy_entry) == 32);

// Downloads the policies of `count` records. For each record whose status is 0 on entry: turns
// the 176-byte attachment header at the start of its init data into host order in place, finds
// the configured policy named there and takes a reference on it for the record's target; the
// record's status becomes 0 or the refusal (QOS_CLIENT_ERR_INIT_DATA, QOS_CLIENT_ERR_NO_POLICY,
// QOS_CLIENT_ERR_CONFIG). A record with a non-zero status on entry is left alone (its header too).
// Returns 0, 22 for a missing array or result, 12 when out of memory, or an injected failure
// (in both, nothing is downloaded and no array is handed out).
int qos_client_process_init_data(uint8_t **init, const uint64_t *size, const qos_target *targets,
                                 uint32_t count, uint32_t flags, init_data_result *result);
// Takes a reference on the configured policy `policy_name` for `target`, as a download does, and
// returns its handle in *out; release it with qos_client_free_policy_hd. Returns 0, 22 for a
// missing argument, or QOS_CLIENT_ERR_NO_POLICY (with a text in `err_str`, 256 bytes, if given).
int qos_client_get_policy(const char *policy_name, const qos_target *target, uint32_t flags,
                          char *err_str, const void **out);
// Releases one reference of `policy_name` held for `target` (the oldest download first);
// returns 0, 22 for a missing argument, or 2 when none is held (with a text in `err_str`, 256
// bytes, if given).
int qos_client_free_policy(const char *policy_name, const qos_target *target, char *err_str);
// Releases the reference of `policy_name` held for `target` that the download answering
// `pmap_hd` took (a newer or older version downloaded under the same name stays held). Fails as
// qos_client_free_policy does, and with 2 when no reference of that version is held.
int qos_client_free_policy_hd(const char *policy_name, const void *pmap_hd,
                              const qos_target *target, char *err_str);
// The number of references of `policy_name` held for `target`.
uint32_t qos_client_policy_ref_count(const char *policy_name, const qos_target *target);
// The number of those references that hold the version `pmap_hd` names.
uint32_t qos_client_policy_ref_count_hd(const char *policy_name, const void *pmap_hd,
                                        const qos_target *target);
// The policy data of a handle, for plwkr_pmap_get_next_pclass_data_hd (the handle itself).
const void *qos_client_get_policy_data(const void *pmap_hd);

// ---- Checksums ----------------------------------------------------------------------------
// Fills `chk_sum` (16 bytes) with the rateless checksum (the policy without its rates) of
// version `index` of the policy `pmap_hd` names: 0 the version `target` downloaded last (the one
// `pmap_hd` names when the target holds none, or holds that one too), 1 the newest configured
// version (the same one when it did not change). Returns 0 or 22.
int qos_client_get_pmap_rateless_chksum(const void *pmap_hd, uint8_t *chk_sum,
                                        const qos_target *target, uint32_t index);

// ---- Verification -------------------------------------------------------------------------
// The bandwidth record of a verification; the checks read `dir` (0 input, 1 output).
struct qos_client_bw_info {
    uint32_t bw_kbps;
    uint32_t word_4; // 4
    uint32_t word_8; // 0
    uint32_t dir;
};
// The checks' answers.
constexpr uint32_t QOS_CLIENT_CHECK_REFUSE = 1; // the code is in the out-word
constexpr uint32_t QOS_CLIENT_CHECK_ACCEPT = 2;

// (library word, bandwidth record, level, action kind, action flags, action data, code out, ctx)
typedef uint32_t (*qos_client_check_action_fn)(void *lib, const qos_client_bw_info *bw,
                                               uint32_t level, uint32_t kind, uint32_t flags,
                                               const void *data, uint32_t *code, void *ctx);
// (library word, bandwidth record, level, set type, code out, ctx)
typedef uint32_t (*qos_client_check_mark_fn)(void *lib, const qos_client_bw_info *bw,
                                             uint32_t level, const uint32_t *set_type,
                                             uint32_t *code, void *ctx);
// (library word, bandwidth record, level, match kind, match flags, 0, code out, ctx)
typedef uint32_t (*qos_client_check_match_fn)(void *lib, const qos_client_bw_info *bw,
                                              uint32_t level, uint32_t kind, uint32_t flags,
                                              uint32_t unused, uint32_t *code, void *ctx);
// (library word, bandwidth record, level, list (0 conform, 1 exceed, 2 violate), police action
// {action, set type, value, extra}, code out, ctx)
typedef uint32_t (*qos_client_check_police_fn)(void *lib, const qos_client_bw_info *bw,
                                               uint32_t level, uint32_t list,
                                               const uint32_t *police_action, uint32_t *code,
                                               void *ctx);
// The table of checks, in this order, followed by an empty slot.
struct qos_client_verify_cbs {
    qos_client_check_action_fn check_action;
    qos_client_check_mark_fn check_mark;
    qos_client_check_match_fn check_match;
    qos_client_check_police_fn check_police;
    void *end;
};

// Walks the policy in pre-order and asks the checks about every element of each class: its
// class-map matches, then its actions, then the entries of its set actions, then the entries of
// its police result lists. Returns 0 when every check accepts; otherwise the code of the first
// refusal (an answer of 1 gives the out-word, any answer other than 1 and 2 is itself the code)
// with a text naming the policy, class and element in `err_str` (256 bytes). 22 for a missing
// handle, record, table or text. A missing check accepts.
int qos_client_verify_policy(const void *pmap_hd, const qos_target *target,
                             const qos_client_bw_info *bw, char *err_str,
                             const qos_client_verify_cbs *cbs, uint32_t flags, void *ctx);

// ---- Statistics ids -----------------------------------------------------------------------
// The service-accounting list (32 bytes, zeroed by the caller).
struct serv_acct_stats_id_entry {
    uint32_t stats_id;
    uint32_t is_active;
};
struct serv_acct_stats_id_list {
    serv_acct_stats_id_entry *added_ids;
    serv_acct_stats_id_entry *removed_ids;
    uint64_t reserved;
    uint8_t num_added;
    uint8_t num_removed;
    uint8_t reserved2[6];
};
static_assert(sizeof(serv_acct_stats_id_list) == 32);
static_assert(offsetof(serv_acct_stats_id_list, num_removed) == 25);
// Fills `list` with the service-accounting statistics ids that a change from `old_hd` to
// `new_hd` adds (mode 2) or removes (mode 4). Configured policies carry no service accounting,
// so both lists stay empty. Returns 0, or 22 for a missing list or target.
int plclnt_get_statsid_status(const void *old_hd, const void *new_hd, const qos_target *target,
                              serv_acct_stats_id_list *list, uint32_t mode);
