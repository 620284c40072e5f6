// The policy lookup callback handed to the policy client library.
#include <cstdlib>
#include <cstring>

#include "agent/process/qos_ea_lc_neighbours.h"
#include "agent/process/qos_ea_main.h"
#include "agent/stores/multi_policy.h"
#include "common/bitlist.h"
#include "common/if_qos.h"

namespace
{

// Answers which policies are attached to an interface in one direction. The entry point asks for
// the interface's policy type, gathers matching store records into a fixed list on the stack, and
// only then copies names and handles into a heap array for the caller. Types 1 and 2 can give
// several records, found by sequence number; otherwise one plain search decides. Outputs are
// cleared first and set last, so a failed search leaves them zero and null.
constexpr uint16_t caps_ingress = 165;
constexpr uint16_t caps_egress = 166;
// Records one lookup can answer; a group-id policy with more used ids answers the first ones.
constexpr uint32_t lookup_max_records = 128;
constexpr size_t lookup_name_chars = 64;

struct lookup_list {
    if_qos *recs[lookup_max_records];
    uint32_t count;
};

// Adds the record (ifh, ul_ifh, 0, dir, type, seq) to the list; a miss answers 0x4fe10400.
qos_rc add_sequenced(lookup_list *list, uint32_t ifh, uint32_t ul_ifh, uint32_t dir, uint32_t type,
                     uint32_t seq)
{
    // A full list counts as success, so surplus ids are dropped silently and recs is never
    // overrun.
    if (list->count == lookup_max_records)
        return QOS_EA_OK;
    uint32_t type_seq[2] = {type, seq};
    if_qos *rec = nullptr;
    qos_rc rc = qos_util_search_if_qos(ifh, ul_ifh, 0, dir, &rec, type_seq);
    if (rc != QOS_EA_OK)
        return rc;
    // Keeps null pointers out of the list, since hand_out dereferences each entry unchecked.
    if (!rec)
        return QOS_EA_ERR_INVALID;
    list->recs[list->count++] = rec;
    return QOS_EA_OK;
}

// Policy type 2: one record per used id of the group's bit-list, in the list's order.
qos_rc collect_group(lookup_list *list, uint32_t ifh, uint32_t ul_ifh, uint32_t dir, bitlist *ids)
{
    if (!ids)
        return QOS_EA_OK;
    uint32_t *used = nullptr;
    bitlist_get_used_ids(ids, &used);
    if (!used)
        return QOS_EA_OK;
    qos_rc rc = QOS_EA_OK;
    // Element 0 holds the count and the ids follow: {2, 5, 9} looks up sequence 5, then 9. The
    // first failure ends the walk.
    for (uint32_t i = 1; i <= used[0] && rc == QOS_EA_OK; i++)
        rc = add_sequenced(list, ifh, ul_ifh, dir, 2, used[i]);
    // Reached after a failed lookup too, so the id array does not leak.
    free(used);
    return rc;
}

// Fills the caller's array from the list; 0x4fe10200 when it cannot be allocated.
qos_rc hand_out(const lookup_list *list, uint16_t *out_count,
                qos_ea_policy_lookup_entry **out_array)
{
    if (list->count == 0)
        return QOS_EA_OK;
    auto *entries = static_cast<qos_ea_policy_lookup_entry *>(
        calloc(list->count, sizeof(qos_ea_policy_lookup_entry)));
    if (!entries)
        return QOS_EA_ERR_NOMEM;
    for (uint32_t i = 0; i < list->count; i++) {
        const if_qos *rec = list->recs[i];
        // At most 64 of the 128 zeroed bytes are written, so the name stays terminated even when
        // the source has no terminator within 64.
        memcpy(entries[i].policy_name, rec->policy_name,
               strnlen(rec->policy_name, lookup_name_chars));
        entries[i].policy_handle = reinterpret_cast<uintptr_t>(rec->policy_handle);
    }
    *out_count = uint16_t(list->count);
    *out_array = entries;
    return QOS_EA_OK;
}

} // namespace

uint32_t qos_ea_lookup_policy(uint32_t ifh, uint32_t ul_ifh, uint16_t caps_id, uint16_t *out_count,
                              qos_ea_policy_lookup_entry **out_array)
{
    if (!out_count || !out_array || (caps_id != caps_ingress && caps_id != caps_egress))
        return QOS_RC_MISSING_ARG;
    uint32_t dir = caps_id == caps_egress ? 1 : 0;
    *out_count = 0;
    *out_array = nullptr;
    lookup_list list = {};
    uint32_t policy_type = 0;
    uint64_t info = 0;
    if (qos_ea_get_policy_type_and_info(ifh, dir, &policy_type, &info) == 1 &&
        (policy_type == 1 || policy_type == 2)) {
        qos_rc rc = QOS_EA_OK;
        if (policy_type == 1) {
            // The low byte of info is a bit mask indexed by sequence: 0x06 looks up 1 and 2, 0x04
            // only 2, and bit 0 is ignored.
            uint8_t seqs = uint8_t(info);
            for (uint32_t seq = 1; seq <= 2 && rc == QOS_EA_OK; seq++)
                if (seqs & (1u << seq))
                    rc = add_sequenced(&list, ifh, ul_ifh, dir, 1, seq);
        } else {
            // For type 2 the same 64-bit info carries a bit-list pointer instead of a mask.
            rc = collect_group(&list, ifh, ul_ifh, dir,
                               reinterpret_cast<bitlist *>(uintptr_t(info)));
        }
        if (rc != QOS_EA_OK)
            return rc;
        return hand_out(&list, out_count, out_array);
    }
    if_qos *rec = nullptr;
    qos_rc rc = qos_util_search_if_qos(ifh, ul_ifh, 0, dir, &rec, nullptr);
    if (rc != QOS_EA_OK)
        return rc;
    // A record without a policy handle counts as no attached policy; the sequenced paths above
    // make no such check.
    if (!rec || !rec->policy_handle)
        return QOS_RC_NOT_FOUND;
    list.recs[list.count++] = rec;
    return hand_out(&list, out_count, out_array);
}
