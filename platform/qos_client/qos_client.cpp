// Stand-in QoS policy client library: registrations, the init-data bracket, downloads with their
// references, verification through the agent's checks, and checksums.
#include "platform/qos_client/qos_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/errors.h"
#include "common/im_init_data.h"
#include "common/im_msg.h"
#include "platform/evm/evm.h"
#include "platform/qos_client/policy_config.h"
#include "platform/qos_client/policy_store.h"
#include "platform/runtime/fault_slow.h"
#include "platform/runtime/runtime.h"

namespace
{

// Implements the library side that an execution agent calls: it records the registration, turns
// init data into policy handles, releases them, and runs checksum and verification requests.
// Downloads and single lookups both take their reference from the policy store under a key built
// from the target, and a release must present the same name and target to find it. A handle is the
// address of the stored version's top level, so it also tells versions of one name apart.
// Verification changes no references; it walks a handle and asks the agent's callbacks. The file's
// own state is the registration pointer and the init-data mark, both unlocked.
constexpr size_t err_str_bytes = 256;

// Points at the agent's own record, which is not copied, so that record must outlive every use of
// this pointer.
const qos_client_reg_t *qos_client_reg = nullptr;
// Holds only 0 or 1 despite its name: setting it twice still needs just one reset, so brackets do
// not nest.
int qos_client_init_data_depth = 0;

// Builds the store key from type, ifh and caps alone. Two targets that agree in these three fields
// share one set of references, whatever their other fields hold.
qc::target_key key_of(const qos_target *t)
{
    return {t->type, t->ifh, t->caps};
}

// Formats an error text when the caller wants one. The format may use at most two %s, both
// strings; the default for `b` fills the second when a message has only one variable part.
void set_err(char *err_str, const char *fmt, const char *a, const char *b = "")
{
    // The size is fixed, not passed in, so a buffer given here must have room for 256 bytes;
    // longer texts are cut and still terminated.
    if (err_str)
        std::snprintf(err_str, err_str_bytes, fmt, a, b);
}

} // namespace

int qos_client_lib_init(const qos_client_reg_t *reg, qos_client_reg_out_t *out)
{
    if (!reg || !reg->evm || !out)
        return QOS_RC_MISSING_ARG;
    // The injected failure comes before any state changes, so a failed call leaves the previous
    // registration in place.
    if (plat::fault_hit("qos_client_lib_init"))
        return QOS_CLIENT_ERR_FAULT;
    *out = {};
    qos_client_reg = reg;
    qc::store_ctl_init();
    // Best effort: without the watch a corrected config.json waits for a correcting command.
    (void)qc::store_watch(reg->evm);
    return 0;
}

int qos_client_fab_register(event_mgr_t *evm, qos_client_fab_fn pol_cb, qos_client_fab_fn stats_cb)
{
    if (!evm || !pol_cb || !stats_cb)
        return QOS_RC_MISSING_ARG;
    return plat::fault_hit("qos_client_fab_register") ? QOS_CLIENT_ERR_FAULT : 0;
}

const qos_client_reg_t *qos_client_registration()
{
    return qos_client_reg;
}

void qos_client_set_init_data()
{
    qos_client_init_data_depth = 1;
}
void qos_client_reset_init_data()
{
    qos_client_init_data_depth = 0;
}
int qos_client_init_data_set()
{
    return qos_client_init_data_depth;
}

// ---- Download -----------------------------------------------------------------------------

namespace
{

// Downloads one record; returns its status and sets *handle and *name.
uint32_t download_record(uint8_t *init, uint64_t size, const qos_target *target, uint64_t *handle,
                         char **name)
{
    // The whole header must fit before it is overlaid on the buffer; a shorter record is refused
    // untouched.
    if (!init || size < sizeof(qos_ea_init_data_hdr))
        return QOS_CLIENT_ERR_INIT_DATA;
    auto *hdr = reinterpret_cast<qos_ea_init_data_hdr *>(init);
    // The conversion overwrites the caller's buffer, so a record must pass through here once only;
    // a second pass would convert fields that are already in host order.
    qos_ea_init_data_hdr_swap(hdr);
    // The name field may arrive without a terminator. strdup and the store lookup below both read
    // up to a zero byte and would run past the field without this check.
    if (!std::memchr(hdr->policy_name, 0, sizeof(hdr->policy_name)))
        return QOS_EA_ERR_MSG_NAME;
    // Copying the name before taking the reference means a failed allocation has nothing to give
    // back.
    std::free(*name);
    *name = strdup(hdr->policy_name);
    if (!*name)
        return QOS_EA_ERR_NOMEM;
    // While the store reports a configuration error every download is refused with that code, even
    // for a name the store could still find, so the agent can tell a broken configuration from an
    // unknown policy.
    if (!qc::store_error().empty())
        return QOS_CLIENT_ERR_CONFIG;
    // Takes the reference that the handle stands for. The local pointer goes away on return; from
    // then on the store's reference keeps the version valid until it is released.
    auto p = qc::store_take(hdr->policy_name, key_of(target));
    if (!p)
        return QOS_CLIENT_ERR_NO_POLICY;
    *handle = reinterpret_cast<uint64_t>(p->top);
    return 0;
}

// The second policy the init data names after its header (a classification-plus-queuing pair):
// 0 with *name empty when it names none, or the refusal of a name without its terminator.
uint32_t second_name(const uint8_t *init, uint64_t size, std::string *name)
{
    name->clear();
    // A record too short for the full name field counts as naming no second policy, not as an
    // error. Even one byte less than header plus field gives 0 and an empty name.
    if (size < sizeof(qos_ea_init_data_hdr) + IM_SECOND_POLICY_NAME_BYTES)
        return 0;
    const char *at = reinterpret_cast<const char *>(init + sizeof(qos_ea_init_data_hdr));
    // The search is bounded by the field, so a result equal to the field size means that no
    // terminator was found; the longest accepted name is one byte shorter.
    size_t len = strnlen(at, IM_SECOND_POLICY_NAME_BYTES);
    if (len == IM_SECOND_POLICY_NAME_BYTES)
        return QOS_EA_ERR_MSG_NAME;
    name->assign(at, len);
    return 0;
}

// Downloads the second policy of record i into result->second (made on first need); 0 or the
// record's refusal, with nothing of the second policy kept.
uint32_t download_second(const std::string &name, const qos_target *target, uint32_t i,
                         uint32_t count, init_data_result *result)
{
    // The array has one slot per record, not per pair, and is indexed by record number. With 5
    // records of which only number 3 is a pair, slots 0 to 2 and 4 stay zeroed: count 0 and no
    // entries.
    if (!result->second) {
        result->second = static_cast<qos_client_second_policy *>(
            std::calloc(count, sizeof(qos_client_second_policy)));
        if (!result->second)
            return QOS_EA_ERR_NOMEM;
    }
    auto p = qc::store_take(name.c_str(), key_of(target));
    if (!p)
        return QOS_CLIENT_ERR_NO_POLICY;
    // Both allocations are tried before either is checked, so one failure branch covers both; free
    // accepts the null one.
    auto *e =
        static_cast<qos_client_policy_entry *>(std::calloc(1, sizeof(qos_client_policy_entry)));
    char *copy = strdup(name.c_str());
    if (!e || !copy) {
        std::free(e);
        std::free(copy);
        // The reference was taken before these allocations and no entry records it yet, so it must
        // be given back here or nothing would ever release it.
        qc::store_release_version(name.c_str(), p->top, key_of(target));
        return QOS_EA_ERR_NOMEM;
    }
    e->handle = reinterpret_cast<uint64_t>(p->top);
    e->name = copy;
    // The slot is filled only after everything has succeeded, so a non-null `entries` means that a
    // reference is held. The cleanup paths rely on that.
    result->second[i].count = 1;
    result->second[i].entries = e;
    return 0;
}

// A record's first policy goes back when its second cannot be had: a refused record holds none.
void refuse_record(uint32_t i, const qos_target *target, init_data_result *result)
{
    // A zero handle means that no reference was taken, as for a record skipped on entry or refused
    // before the store lookup succeeded. Releasing by version leaves other versions of the same
    // name held for this target.
    if (result->handles[i])
        qc::store_release_version(
            result->names[i], reinterpret_cast<const void *>(result->handles[i]), key_of(target));
    result->handles[i] = 0;
}

// Frees memory only. References must be released beforehand, because releasing needs the names and
// handles stored in these arrays. `count` must be the number the arrays were made for, or 0 when
// no name has been stored yet.
void free_result_arrays(init_data_result *res, uint32_t count)
{
    if (res->names)
        for (uint32_t i = 0; i < count; ++i)
            std::free(res->names[i]);
    std::free(res->names);
    std::free(res->handles);
    // The pointers are cleared so that the caller cannot use or free the arrays again after a
    // failed call.
    res->names = nullptr;
    res->handles = nullptr;
    if (res->second) {
        for (uint32_t i = 0; i < count; ++i)
            if (res->second[i].entries) {
                // One entry is all that download_second ever makes, so entry 0 is the only one
                // with a name to free.
                std::free(res->second[i].entries[0].name);
                std::free(res->second[i].entries);
            }
        std::free(res->second);
        res->second = nullptr;
    }
}

} // namespace

// Init data naming a second policy after its header (a pair) takes a reference on that one too,
// answered in `second` (one entry; `second` stays null while no record names one); a record whose
// second policy is refused holds neither.
int qos_client_process_init_data(uint8_t **init, const uint64_t *size, const qos_target *targets,
                                 uint32_t count, uint32_t, init_data_result *result)
{
    if (!init || !size || !targets || !result || !result->status)
        return QOS_RC_MISSING_ARG;
    if (plat::fault_hit("qos_client_process_init_data"))
        return QOS_CLIENT_ERR_FAULT;
    // At least one slot is requested because calloc may answer null for a size of zero, which
    // would look like lack of memory. An empty batch thus succeeds with arrays that the caller
    // still has to free.
    result->handles = static_cast<uint64_t *>(std::calloc(count ? count : 1, sizeof(uint64_t)));
    result->names = static_cast<char **>(std::calloc(count ? count : 1, sizeof(char *)));
    if (!result->handles || !result->names) {
        free_result_arrays(result, 0);
        return QOS_RC_NO_MEMORY;
    }
    result->num_names = count;
    result->second = nullptr;
    uint32_t i = 0;
    for (; i < count; ++i) {
        // A batch of thousands takes a while: "ping" and "ready" asked meanwhile are answered.
        event_serve_control();
        if (plat::fault_hit("qos_client_process_init_data_slow"))
            plat::fault_slow_wait();
        // A status that is non-zero on entry skips both downloads, so that record's init data is
        // neither read nor converted.
        if (result->status[i] == 0)
            result->status[i] = download_record(init[i], size[i], &targets[i], &result->handles[i],
                                                &result->names[i]);
        std::string second;
        // The second name is looked for only after the first policy was taken, and its result
        // replaces the status. A missing second name leaves 0 and ends there; an unterminated one
        // becomes the refusal that the next step acts on.
        if (result->status[i] == 0 &&
            (result->status[i] = second_name(init[i], size[i], &second)) == 0 && !second.empty())
            result->status[i] = download_second(second, &targets[i], i, count, result);
        if (result->status[i] != 0)
            refuse_record(i, &targets[i], result);
        // Records skipped on entry or refused before their name was copied get an empty string, so
        // a finished batch has no null name. If even that fails, the batch stops. Record i then
        // holds no reference, because download_record stores the name before it takes one.
        if (!result->names[i] && !(result->names[i] = strdup("")))
            break;
    }
    if (i == count)
        return 0;
    // Out of memory: release what this call took, in reverse (not an older download of it).
    while (i-- > 0) {
        if (result->handles[i])
            qc::store_release_version(result->names[i],
                                      reinterpret_cast<const void *>(result->handles[i]),
                                      key_of(&targets[i]));
        // The second policy has its own name and version, so it needs a release of its own beside
        // the first.
        if (result->second && result->second[i].entries)
            qc::store_release_version(
                result->second[i].entries[0].name,
                reinterpret_cast<const void *>(result->second[i].entries[0].handle),
                key_of(&targets[i]));
    }
    // Comes after the releases, which read the names and handles freed here. The full count is
    // fine although the loop stopped early, since slots not reached are still null.
    free_result_arrays(result, count);
    return QOS_RC_NO_MEMORY;
}

int qos_client_get_policy(const char *policy_name, const qos_target *target, uint32_t,
                          char *err_str, const void **out)
{
    if (!policy_name || !target || !out)
        return QOS_RC_MISSING_ARG;
    if (plat::fault_hit("qos_client_get_policy"))
        return QOS_CLIENT_ERR_FAULT;
    // This reference counts like a downloaded one, so each successful call needs its own release.
    auto p = qc::store_take(policy_name, key_of(target));
    if (!p) {
        set_err(err_str, "policy map %s is not configured%s", policy_name);
        return int(QOS_CLIENT_ERR_NO_POLICY);
    }
    *out = p->top;
    return 0;
}

namespace
{

// Both releases: `hd` null releases the name's oldest reference, else the one of that version.
int free_policy(const char *policy_name, const void *hd, const qos_target *target, char *err_str)
{
    if (!policy_name || !target)
        return QOS_RC_MISSING_ARG;
    if (plat::fault_hit("qos_client_free_policy"))
        return QOS_CLIENT_ERR_FAULT;
    // The handle decides which version loses a reference. If a target took version 1 and then
    // version 2 of a name, a null `hd` releases version 1, while the handle of version 2 releases
    // that one and leaves version 1 held.
    bool released = hd ? qc::store_release_version(policy_name, hd, key_of(target))
                       : qc::store_release(policy_name, key_of(target));
    if (!released) {
        set_err(err_str, "policy map %s is not held for this target%s", policy_name,
                hd ? " in this version" : "");
        return int(QOS_RC_NOT_FOUND);
    }
    return 0;
}

} // namespace

int qos_client_free_policy(const char *policy_name, const qos_target *target, char *err_str)
{
    return free_policy(policy_name, nullptr, target, err_str);
}

int qos_client_free_policy_hd(const char *policy_name, const void *pmap_hd,
                              const qos_target *target, char *err_str)
{
    // A null handle must stop here: passed on, it would select the other mode of free_policy and
    // release the oldest reference, whichever version that is.
    if (!pmap_hd)
        return QOS_RC_MISSING_ARG;
    return free_policy(policy_name, pmap_hd, target, err_str);
}

uint32_t qos_client_policy_ref_count(const char *policy_name, const qos_target *target)
{
    if (!policy_name || !target)
        return 0;
    return qc::store_ref_count(policy_name, key_of(target));
}

uint32_t qos_client_policy_ref_count_hd(const char *policy_name, const void *pmap_hd,
                                        const qos_target *target)
{
    if (!policy_name || !pmap_hd || !target)
        return 0;
    return qc::store_ref_count_version(policy_name, pmap_hd, key_of(target));
}

const void *qos_client_get_policy_data(const void *pmap_hd)
{
    return plwkr_level_of(pmap_hd);
}

// ---- Checksums ----------------------------------------------------------------------------

int qos_client_get_pmap_rateless_chksum(const void *pmap_hd, uint8_t *chk_sum,
                                        const qos_target *target, uint32_t index)
{
    // Also serves as the handle check: a null result refuses the call before the policy is read.
    const plwkr_level *lvl = plwkr_level_of(pmap_hd);
    if (!lvl || !chk_sum || index > 1)
        return QOS_RC_MISSING_ARG;
    const compiled_policy *p = lvl->policy;
    // Index 0: what the target runs (its download; the handle's own version when the target
    // holds it beside a newer one), index 1: what is configured now.
    std::shared_ptr<const compiled_policy> v;
    // Without a target there are no held references to consult, so index 0 then answers for the
    // configured version, just like index 1.
    if (index == 1 || !target)
        v = qc::store_policy(p->name);
    else if (!qc::store_ref_count_version(p->name, pmap_hd, key_of(target)))
        v = qc::store_held(p->name, key_of(target));
    // When the store has no such version, the handle's own policy is used. Example for index 0: a
    // target holding versions 1 and 2, asked with the handle of version 1, gets version 1's
    // checksum; once that reference is gone but the handle's data is still valid, it gets the
    // version that store_held answers. `v` keeps the chosen policy alive through the copy below.
    if (v)
        p = v.get();
    std::memcpy(chk_sum, p->rateless_chk_sum, 16);
    return 0;
}

// ---- Verification -------------------------------------------------------------------------

namespace
{

// The state of one verification, kept on the stack of qos_client_verify_policy and handed to
// verify_class through the walker's context pointer. It owns none of what it points to.
struct verify_walk {
    const qos_client_bw_info *bw;
    const qos_client_verify_cbs *cbs;
    void *ctx;
    char *err_str;
    uint32_t flags;
};

// Turns a check's answer into a result: 0 to go on, else the code to stop with.
uint32_t refusal(uint32_t answer, uint32_t code)
{
    // An answer of 2 gives 0. An answer of 1 gives the check's own code, or QOS_EA_ERR_INVALID if
    // the check left it at 0, so a refusal cannot pass for success. Any other answer is returned
    // as it is, so an answer of 0 also lets the walk go on.
    if (answer == QOS_CLIENT_CHECK_ACCEPT)
        return 0;
    if (answer == QOS_CLIENT_CHECK_REFUSE)
        return code ? code : QOS_EA_ERR_INVALID;
    return answer;
}

// The refused item in the configuration's words: "bandwidth", "set dscp", "match cos inner",
// "police action drop".
std::string refused_item(const std::string &what, uint32_t kind)
{
    // `what` selects the name table, because the same number means different things as an action,
    // a set type or a match. Anything else is taken as a police action, with a question mark for
    // an unlisted kind.
    if (what == "action")
        return qc::action_name_of(kind);
    if (what == "set")
        return std::string("set ") + qc::set_name_of(kind);
    if (what == "match")
        return std::string("match ") + qc::match_name_of(kind);
    return what + (kind == PLWKR_POLICE_TRANSMIT ? " transmit"
                   : kind == PLWKR_POLICE_DROP   ? " drop"
                   : kind == PLWKR_POLICE_MARK   ? " set"
                                                 : " ?");
}

// Names the refused item, its walker number beside it.
uint32_t refuse(verify_walk *v, const walk_stack_entry *e, uint32_t rc, const char *what,
                uint32_t kind)
{
    std::string item = refused_item(what, kind);
    // Writes without a null test, since qos_client_verify_policy refuses a missing text buffer
    // before the walk starts.
    std::snprintf(v->err_str, err_str_bytes, "Policy: %s Class: %s: %s (%s %u) refused",
                  plwkr_pmap_get_name(e->pmap_hd), plwkr_cmap_get_name(e->cmap, 0), item.c_str(),
                  what, kind);
    return rc;
}

uint32_t verify_matches(verify_walk *v, const walk_stack_entry *e, uint32_t level)
{
    if (!v->cbs->check_match)
        return 0;
    // The walker refills both on each step, so in the loop body they describe the current match,
    // and on a refusal `kind` is still the one that was refused.
    uint32_t kind = 0, flags = 0;
    for (const plwkr_cmatch *m =
             plwkr_cmap_get_next_cmatch_data(e->cmap, nullptr, v->flags, &kind, nullptr, &flags);
         m; m = plwkr_cmap_get_next_cmatch_data(e->cmap, m, v->flags, &kind, nullptr, &flags)) {
        uint32_t code = 0;
        uint32_t answer = v->cbs->check_match(nullptr, v->bw, level, kind, flags, 0, &code, v->ctx);
        if (uint32_t rc = refusal(answer, code))
            return refuse(v, e, rc, "match", kind);
    }
    return 0;
}

uint32_t verify_actions(verify_walk *v, const walk_stack_entry *e, uint32_t level)
{
    if (!v->cbs->check_action)
        return 0;
    uint32_t kind = 0, flags = 0;
    const void *data = nullptr;
    for (const plwkr_paction *a = plwkr_pclass_get_next_paction_data(e->actions, nullptr, v->flags,
                                                                     &kind, &data, &flags);
         a; a = plwkr_pclass_get_next_paction_data(e->actions, a, v->flags, &kind, &data, &flags)) {
        // Reset for each action, so a code left by an earlier check cannot be reported for a later
        // one.
        uint32_t code = 0;
        uint32_t answer =
            v->cbs->check_action(nullptr, v->bw, level, kind, flags, data, &code, v->ctx);
        if (uint32_t rc = refusal(answer, code))
            return refuse(v, e, rc, "action", kind);
    }
    return 0;
}

uint32_t verify_marks(verify_walk *v, const walk_stack_entry *e, uint32_t level)
{
    if (!v->cbs->check_mark)
        return 0;
    uint32_t kind = 0;
    const void *data = nullptr;
    for (const plwkr_paction *a = plwkr_pclass_get_next_paction_data(e->actions, nullptr, v->flags,
                                                                     &kind, &data, nullptr);
         a;
         a = plwkr_pclass_get_next_paction_data(e->actions, a, v->flags, &kind, &data, nullptr)) {
        // `data` is read as set data below, which holds only for this kind; other actions must be
        // skipped before the cast.
        if (kind != PLWKR_ACTION_SET)
            continue;
        auto *set = static_cast<const plwkr_set_data *>(data);
        // One set action can carry several entries, and each is checked separately: three entries
        // make three calls, and the first refusal ends them.
        for (uint32_t i = 0; i < set->count.word; ++i) {
            uint32_t type = set->entries[i].type.word, code = 0;
            uint32_t answer = v->cbs->check_mark(nullptr, v->bw, level, &type, &code, v->ctx);
            if (uint32_t rc = refusal(answer, code))
                return refuse(v, e, rc, "set", type);
        }
    }
    return 0;
}

uint32_t verify_police(verify_walk *v, const walk_stack_entry *e, uint32_t level)
{
    if (!v->cbs->check_police)
        return 0;
    uint32_t kind = 0;
    const void *data = nullptr;
    for (const plwkr_paction *a = plwkr_pclass_get_next_paction_data(e->actions, nullptr, v->flags,
                                                                     &kind, &data, nullptr);
         a;
         a = plwkr_pclass_get_next_paction_data(e->actions, a, v->flags, &kind, &data, nullptr)) {
        if (kind != PLWKR_ACTION_POLICE)
            continue;
        auto *p = static_cast<const plwkr_police_data *>(data);
        // Both arrays must keep the order conform, exceed, violate, because the index `l` is also
        // the list number that the check receives. With counts 1, 0 and 2 the check is called with
        // list 0 once and then with list 2 twice.
        const plwkr_var counts[3] = {p->conform_count, p->exceed_count, p->violate_count};
        const plwkr_police_action_entry *lists[3] = {p->conform, p->exceed, p->violate};
        for (uint32_t l = 0; l < 3; ++l)
            for (uint32_t i = 0; i < counts[l].word; ++i) {
                const plwkr_police_action_entry &pe = lists[l][i];
                // Copied into plain words because the check expects four consecutive values, while
                // each field of the entry is a variable that wraps its word.
                uint32_t words[4] = {pe.action.word, pe.value1.word, pe.value2.word,
                                     pe.extra8.word};
                uint32_t code = 0;
                uint32_t answer =
                    v->cbs->check_police(nullptr, v->bw, level, l, words, &code, v->ctx);
                if (uint32_t rc = refusal(answer, code))
                    return refuse(v, e, rc, "police action", words[0]);
            }
    }
    return 0;
}

// Called by the walker for each class, with `stack[depth]` as the class being visited and the
// depth passed to the checks as their level. The first non-zero result ends this class, so later
// groups are not asked and the text of that refusal is not overwritten.
uint32_t verify_class(const walk_stack_entry *stack, uint32_t depth, void *ctx)
{
    auto *v = static_cast<verify_walk *>(ctx);
    const walk_stack_entry *e = &stack[depth];
    if (uint32_t rc = verify_matches(v, e, depth))
        return rc;
    if (uint32_t rc = verify_actions(v, e, depth))
        return rc;
    if (uint32_t rc = verify_marks(v, e, depth))
        return rc;
    return verify_police(v, e, depth);
}

} // namespace

int qos_client_verify_policy(const void *pmap_hd, const qos_target *target,
                             const qos_client_bw_info *bw, char *err_str,
                             const qos_client_verify_cbs *cbs, uint32_t flags, void *ctx)
{
    if (!plwkr_level_of(pmap_hd) || !bw || !err_str || !cbs)
        return QOS_RC_MISSING_ARG;
    // Cleared before anything can fail past this point, so an injected failure or an accepted
    // policy leaves an empty text, not one from an earlier call.
    err_str[0] = '\0';
    if (plat::fault_hit("qos_client_verify_policy"))
        return QOS_CLIENT_ERR_FAULT;
    verify_walk v{bw, cbs, ctx, err_str, flags};
    // The walk runs to its end inside this call, so passing the address of the local `v` as
    // context is enough. The same flags steer the class walk and, through `v`, the match and
    // action iteration.
    return int(plwkr_policy_map_do_for_all_classes2(pmap_hd, nullptr, verify_class, nullptr, target,
                                                    &v, flags));
}

// ---- Statistics ids -----------------------------------------------------------------------

int plclnt_get_statsid_status(const void *, const void *, const qos_target *target,
                              serv_acct_stats_id_list *list, uint32_t)
{
    if (!list || !target)
        return QOS_RC_MISSING_ARG;
    // Only the counts are written; the two array pointers stay as the caller set them, so a reader
    // must go by the counts.
    list->num_added = 0;
    list->num_removed = 0;
    return 0;
}
