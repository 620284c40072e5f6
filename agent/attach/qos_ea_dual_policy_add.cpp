// Dual-policy adds outside the caps-add batch: new init data for an interface that carries a
// classification-plus-queuing pair (with a rollback to the init data it had), and the deferred
// add of such a pair queued while a server was down.
#include "agent/core/intf_query.h"
#include "common/errors.h"
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_bundle_add.h"
#include "agent/attach/qos_ea_bundle_notify.h"
#include "agent/attach/qos_ea_caps_add.h"
#include "agent/attach/qos_ea_caps_main.h"
#include "agent/changes/qos_ea_dummy_if_qos.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/policy/qos_ea_walk.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/log/syslog.h"
#include "platform/qos_client/qos_client.h"

namespace
{

constexpr uint32_t POLICY_TYPE_SEQUENCED = 1;
constexpr uint64_t SEQ1_CONFIGURED = 0x2;
constexpr uint64_t SEQ2_CONFIGURED = 0x4;

using attach_common::is_server_down;

qos_rc server_down_answer()
{
    return qos_ea_is_prm_up() ? QOS_EA_ERR_UIDB_DOWN : QOS_EA_ERR_PRM_DOWN_1;
}

// ---- Members of a pair on a bundle ------------------------------------------------------------
// A pair applied outside the batch has no message that lists the bundle's members, and once its
// records are removed the bundle's port record may be gone with them: the members are taken
// before the removal and handed to both adds, and a queued add keeps the ones it was queued with.

using member_slots = std::array<uint32_t, BSDB_NUM_MBR_SLOTS>;

// The members each queued add of a pair on a bundle is to be programmed on, by (ifh, dir). Every
// queueing sets or clears its interface's entry; the deferred add takes it.
std::map<std::pair<uint32_t, uint32_t>, member_slots> queued_members;

// The bundle whose members carry the policies of `ifh`: the interface itself, or the parent of a
// bundle sub-interface; 0 for any other interface.
uint32_t bundle_of(uint32_t ifh)
{
    ifh_info_t info{};
    if (ifh_info(ifh, &info) != QOS_EA_OK)
        return 0;
    if (info.pm_type == TSR_PM_MAPPED_IFT_BUNDLE)
        return ifh;
    if (info.pm_type == TSR_PM_MAPPED_IFT_BUNDLE_SUB)
        return info.parent_ifh;
    return 0;
}

// The members `rec` lists for the bundle or bundle sub-interface `ifh`, by slot into *out; null
// when it lists none or `ifh` is no bundle.
const uint32_t *listed_members(uint32_t ifh, const im_caps_record *rec, member_slots *out)
{
    if (!rec || rec->latest.count == 0 || !bundle_of(ifh) ||
        qos_ea_bundle_member_slots_of(rec, out->data()) != QOS_EA_OK)
        return nullptr;
    return out->data();
}

// The members of the bundle of (ifh, dir) by slot into *out: those `rec` lists, else those the
// bundle's port record holds (kept in line by the member notifications and the replay). Null for
// an interface that is no bundle, or a bundle nothing tells the members of.
const uint32_t *bundle_members(uint32_t ifh, uint32_t dir, const im_caps_record *rec,
                               member_slots *out)
{
    if (const uint32_t *listed = listed_members(ifh, rec, out))
        return listed;
    uint32_t bundle = bundle_of(ifh);
    if (!bundle)
        return nullptr;
    bsdb *db = nullptr;
    if (qos_ea_iir_get_bsdb(bundle, &db, dir) != QOS_EA_OK || !db)
        return nullptr;
    std::memcpy(out->data(), db->mbr_ifh, sizeof db->mbr_ifh);
    return out->data();
}

// Queues a dual-policy add of (ifh, dir) with the members it is to be programmed on (null: none
// known, the add finds them itself).
void queue_pair(uint32_t ifh, uint32_t dir, const void *data, uint64_t size,
                const uint32_t *members)
{
    if (members)
        std::memcpy(queued_members[{ifh, dir}].data(), members, sizeof(member_slots));
    else
        queued_members.erase({ifh, dir});
    qos_ea_enqueue_dual_policy_defer_q(ifh, int32_t(dir), data, size);
}

// The rules the pair application refuses with; the deferred add answers each 0x4fe10400.
struct pair_codes {
    qos_rc set_and_match;
    qos_rc combination;
    qos_rc seq1_taken;
    const char *combination_text;
};
constexpr pair_codes CHANGE_CODES = {ERR_MULTI_SET_AND_MATCH, ERR_MULTI_COMBINATION,
                                     ERR_MULTI_SEQ1_TAKEN, "%s - Invalid dual policy combination"};
constexpr pair_codes DEFERRED_CODES = {QOS_EA_ERR_INVALID, QOS_EA_ERR_INVALID, QOS_EA_ERR_INVALID,
                                       "%s - Invalid policy combination"};

// One download of one record's init data, with the result the library hands out.
struct download {
    qos_target target{};
    uint32_t status = 0;
    uint8_t scratch[64] = {};
    init_data_result res{};
    bool done = false;
    // Whether the first and the second policy are still this download's to release: an add
    // takes its policy over (a failed add has released it already).
    bool held[2] = {false, false};

    download(uint32_t ifh, uint32_t dir)
    {
        target.ifh = ifh;
        target.caps = dir;
        res.status = &status;
        res.scratch = scratch;
    }
    ~download()
    {
        if (!done)
            return;
        if (res.names)
            std::free(res.names[0]);
        std::free(res.names);
        std::free(res.handles);
        if (res.second) {
            for (uint16_t k = 0; k < res.second->count; k++)
                std::free(res.second->entries[k].name);
            std::free(res.second->entries);
            std::free(res.second);
        }
    }
    // Downloads `data` (its header turned into host order in place); 0 or the call's or the
    // record's code.
    qos_rc run(uint8_t *data, uint64_t size)
    {
        int rc = qos_client_process_init_data(&data, &size, &target, 1, 0, &res);
        if (rc != 0)
            return qos_rc(rc);
        done = true;
        held[0] = status == 0 && res.handles && res.handles[0];
        held[1] = status == 0 && res.second && res.second->count > 0;
        return status;
    }
    // Releases the downloaded policies still held (each once).
    void release()
    {
        if (held[0])
            (void)qos_client_free_policy_hd(
                res.names[0], reinterpret_cast<const void *>(res.handles[0]), &target, nullptr);
        if (held[1])
            for (uint16_t k = 0; k < res.second->count; k++)
                (void)qos_client_free_policy_hd(
                    res.second->entries[k].name,
                    reinterpret_cast<const void *>(res.second->entries[k].handle), &target,
                    nullptr);
        held[0] = held[1] = false;
    }
};

// Classifies a policy of a pair: 1 setter, 2 matcher, 0 refused with *rc set.
int pair_role(uint64_t handle, const qos_target *t, const pair_codes &codes, qos_rc *rc)
{
    qos_ea_policy_type_info info{};
    *rc = qos_ea_walk_get_policy_type(reinterpret_cast<const void *>(handle), 0, t, &info);
    if (*rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  Unable to determing multi pol type, rc = %s",
                     cerr_strerror(*rc));
        return 0;
    }
    if (info.sets_traffic_class && info.matches_traffic_class) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Invalid multi policy type.cannot have both set and match "
                     "traffic-class in the same policy");
        *rc = codes.set_and_match;
        return 0;
    }
    if (info.sets_traffic_class)
        return 1;
    if (info.matches_traffic_class)
        return 2;
    qos_ea_debug(QOS_EA_DBG_ERROR, codes.combination_text);
    *rc = codes.combination;
    return 0;
}

// Applies a downloaded result: one policy, or the pair with the queuing policy first. `members`
// (by slot, or null) are the bundle's, which then stand for any list `im` holds.
qos_rc apply(uint32_t ifh, uint8_t *init, uint32_t dir, download &d, const im_caps_record *im,
             const pair_codes &codes, multi_policy_info *mpi_base, const uint32_t *members)
{
    if (members)
        im = nullptr;
    if (!d.res.second) {
        d.held[0] = false; // the add takes it over, or releases it on failure
        qos_rc rc = qos_ea_caps_add(ifh, init, dir, d.res.handles[0], nullptr, nullptr, d.target,
                                    im, nullptr, members);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Caps add for policy : %s failed, rc = %s",
                         d.res.names[0], cerr_strerror(rc));
        return rc;
    }
    if (d.res.second->count != 1) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - invalid number of multi-policy in init-data output (expected 1 but got "
                     "%d) for  ifh : %x ",
                     int(d.res.second->count), ifh);
        return QOS_EA_ERR_INVALID;
    }
    uint64_t handles[2] = {d.res.handles[0], d.res.second->entries[0].handle};
    const char *names[2] = {d.res.names[0], d.res.second->entries[0].name};
    qos_rc rc = QOS_EA_OK;
    int role0 = pair_role(handles[0], &d.target, codes, &rc);
    if (!role0)
        return rc;
    int role1 = pair_role(handles[1], &d.target, codes, &rc);
    if (!role1)
        return rc;
    if (role0 == role1) {
        qos_ea_debug(QOS_EA_DBG_ERROR, codes.combination_text);
        return codes.combination;
    }
    int s1 = role0 == 1 ? 0 : 1;
    int s2 = 1 - s1;
    if (!qos_ea_check_seq1_seq2_mapping(names[s1], names[s2])) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Seq1:%s already associated with a different policy:%s",
                     names[s1], names[s2]);
        return codes.seq1_taken;
    }
    multi_policy_info mpi = mpi_base ? *mpi_base : multi_policy_info{};
    mpi.policy_type = POLICY_TYPE_SEQUENCED;
    mpi.seq_id = 2;
    std::strncpy(mpi.policy_name, names[s2], sizeof(mpi.policy_name) - 1);
    d.held[s2] = false;
    rc =
        qos_ea_caps_add(ifh, init, dir, handles[s2], nullptr, nullptr, d.target, im, &mpi, members);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Caps add for queuing (seq 2) policy :%s failed, rc = %s", names[s2],
                     cerr_strerror(rc));
        return rc;
    }
    mpi.seq_id = 1;
    std::memset(mpi.policy_name, 0, sizeof(mpi.policy_name));
    std::strncpy(mpi.policy_name, names[s1], sizeof(mpi.policy_name) - 1);
    d.held[s1] = false;
    rc =
        qos_ea_caps_add(ifh, init, dir, handles[s1], nullptr, nullptr, d.target, im, &mpi, members);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Caps add for classification (seq 1) :%s failed, rc = %s", names[s1],
                     cerr_strerror(rc));
        const uint32_t key[2] = {POLICY_TYPE_SEQUENCED, 2};
        qos_rc rb = qos_ea_caps_remove_internal(ifh, dir, key);
        if (rb != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Failed to rollback applied qeueuing (seq 2) policy %s, on ifh = %x, "
                         "rc = %s",
                         names[s2], ifh, cerr_strerror(rb));
        return rc;
    }
    rc = qos_ea_insert_update_seq1_seq2_mapping_entry(names[s1], names[s2]);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Failed to add/update seq1-seq2:%s-%s in mapping hashing entry",
                     names[s1], names[s2]);
        qos_rc rb = qos_ea_caps_remove(ifh, dir);
        if (rb != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Failed to rollback applied classification (seq 1) policy %s "
                         "qeueuing (seq 2) policy %s, on ifh = %x, rc = %s",
                         names[s1], names[s2], ifh, cerr_strerror(rb));
    }
    return rc;
}

// The existing record of a sequence of the pair on (ifh, dir), or null.
if_qos *sequence_record(uint32_t ifh, uint32_t dir, uint32_t seq)
{
    const uint32_t key[2] = {POLICY_TYPE_SEQUENCED, seq};
    if_qos *rec = nullptr;
    (void)qos_util_search_if_qos(ifh, 0, 0, dir, &rec, key);
    return rec;
}

void queue_header(uint32_t ifh, uint32_t dir, const qos_ea_init_data_hdr &host_hdr,
                  const uint32_t *members)
{
    qos_ea_init_data_hdr net = host_hdr;
    qos_ea_init_data_hdr_swap(&net);
    queue_pair(ifh, dir, &net, sizeof net, members);
}

// Re-applies the init data the interface had, or queues it while a server is down.
void roll_back(uint32_t ifh, uint32_t dir, const qos_ea_init_data_hdr &old_hdr,
               const uint32_t *members)
{
    if (!qos_ea_is_prm_uidb_up()) {
        qos_ea_debug(QOS_EA_DBG_EVENTS,
                     "%s - Deferring rollback to after prm/uidb up for ifh : %x dir %d", ifh, dir);
        queue_header(ifh, dir, old_hdr, members);
        return;
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s -  Rolling back");
    qos_ea_init_data_hdr net = old_hdr;
    qos_ea_init_data_hdr_swap(&net);
    auto *data = reinterpret_cast<uint8_t *>(&net);
    download d(ifh, dir);
    qos_rc rc = d.run(data, sizeof net);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_client_process_init_data () failed: %s",
                     cerr_strerror(rc));
        return;
    }
    rc = apply(ifh, data, dir, d, nullptr, CHANGE_CODES, nullptr, members);
    if (rc != QOS_EA_OK)
        d.release(); // a failed rollback keeps no reference
}

} // namespace

qos_rc qos_ea_process_init_data_multi_policy(const im_caps_record *rec)
{
    if (!rec || !rec->init_data || rec->init_data_size_bytes < sizeof(qos_ea_init_data_hdr))
        return QOS_EA_ERR_INVALID;
    uint32_t ifh = rec->ifh;
    uint32_t dir = qos_ea_caps_type_to_dir(qos_ea_caps_to_qos_caps_type(rec->caps));
    uint32_t type = 0;
    uint64_t info = 0;
    if (qos_ea_get_policy_type_and_info(ifh, dir, &type, &info) != 1 ||
        type != POLICY_TYPE_SEQUENCED)
        return QOS_EA_ERR_INVALID;
    if_qos *old = nullptr;
    if (info & SEQ1_CONFIGURED)
        old = sequence_record(ifh, dir, 1);
    else if (info & SEQ2_CONFIGURED)
        old = sequence_record(ifh, dir, 2);
    if (!old)
        return QOS_EA_ERR_INVALID;
    qos_ea_init_data_hdr old_hdr;
    std::memcpy(&old_hdr, old->init_data, sizeof old_hdr);
    // Taken before the removal, which may take the bundle's port record with the records.
    member_slots slots{};
    const uint32_t *members = bundle_members(ifh, dir, rec, &slots);

    qos_rc rc = qos_ea_caps_remove(ifh, dir);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Caps remove for Existing policy failed, rc = %s",
                     cerr_strerror(rc));
    if (!qos_ea_is_prm_uidb_up()) {
        if ((info & (SEQ1_CONFIGURED | SEQ2_CONFIGURED)) == (SEQ1_CONFIGURED | SEQ2_CONFIGURED)) {
            // The whole init data waits: a header cut at 176 bytes would lose what follows it.
            queue_pair(ifh, dir, rec->init_data, rec->init_data_size_bytes, members);
            return QOS_EA_OK;
        }
        queue_header(ifh, dir, old_hdr, members);
        return server_down_answer();
    }
    // The download turns the header into host order in place: work on a copy of the message.
    uint64_t size = rec->init_data_size_bytes;
    auto *data = static_cast<uint8_t *>(std::malloc(size));
    if (!data) {
        roll_back(ifh, dir, old_hdr, members);
        return QOS_EA_ERR_NOMEM;
    }
    std::memcpy(data, rec->init_data, size);
    download d(ifh, dir);
    rc = d.run(data, size);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_client_process_init_data () failed: %s",
                     cerr_strerror(rc));
    } else {
        rc = apply(ifh, data, dir, d, rec, CHANGE_CODES, nullptr, members);
        if (rc == QOS_EA_OK) {
            std::free(data);
            return QOS_EA_OK;
        }
    }
    d.release();
    std::free(data);
    roll_back(ifh, dir, old_hdr, members);
    return rc;
}

qos_rc qos_ea_process_deferred_caps_add_multi_policy(const qos_ea_dual_policy_defer_entry *entry)
{
    if (!entry || !entry->init_data || entry->init_data_size_bytes < sizeof(qos_ea_init_data_hdr))
        return QOS_EA_ERR_INVALID;
    uint64_t size = entry->init_data_size_bytes;
    auto *copy = static_cast<uint8_t *>(std::malloc(size));
    if (!copy) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  Failed to allocate memory for copy of init_data");
        return QOS_EA_ERR_NOMEM;
    }
    std::memcpy(copy, entry->init_data, size);
    uint32_t ifh = entry->ifh;
    uint32_t dir = entry->dir;
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - %s ifh : %X dir %d", __func__, ifh, dir);
    // The members it was queued with, else those the bundle's port record holds before the
    // removal below.
    member_slots slots{};
    const uint32_t *members = nullptr;
    auto queued = queued_members.find({ifh, dir});
    if (queued != queued_members.end()) {
        slots = queued->second;
        members = slots.data();
        queued_members.erase(queued);
    } else {
        members = bundle_members(ifh, dir, nullptr, &slots);
    }

    multi_policy_info mpi{};
    uint32_t type = 0;
    uint64_t info = 0;
    qos_rc rc = QOS_EA_OK;
    if (qos_ea_get_policy_type_and_info(ifh, dir, &type, &info) == 1) {
        if (type != POLICY_TYPE_SEQUENCED) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Invalid policy type %d in %s", int(type),
                         __func__);
            rc = QOS_EA_ERR_INVALID;
        } else {
            qos_rc rm = qos_ea_caps_remove(ifh, dir);
            if (rm != QOS_EA_OK)
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - Caps remove for Existing policy failed, rc = %s",
                             cerr_strerror(rm));
            if (!qos_ea_is_prm_uidb_up()) {
                queue_pair(ifh, dir, copy, size, members);
                std::free(copy);
                return server_down_answer();
            }
        }
    }
    download d(ifh, dir);
    qos_ea_init_data_hdr hdr{};
    if (rc == QOS_EA_OK) {
        rc = d.run(copy, size);
        std::memcpy(&hdr, copy, sizeof hdr);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_client_process_init_data () failed: %s",
                         cerr_strerror(rc));
        else
            rc = apply(ifh, copy, dir, d, nullptr, DEFERRED_CODES, &mpi, members);
    } else {
        std::memcpy(&hdr, copy, sizeof hdr);
        qos_ea_init_data_hdr_swap(&hdr);
    }
    if (rc == QOS_EA_OK) {
        std::free(copy);
        return QOS_EA_OK;
    }
    if (is_server_down(rc)) {
        d.release();
        // The entry waits again in network order, as it came.
        std::memcpy(copy, entry->init_data, size);
        queue_pair(ifh, dir, copy, size, members);
    } else {
        uint32_t mapped =
            qos_ea_get_mapped_intf_type(ifh, 0, hdr.intf_type, false, false, false, 0);
        // The placeholder keeps the reference on the header's policy, when one is still held;
        // the rest goes.
        d.held[0] = false;
        d.release();
        create_dummy_if_qos(ifh, dir, &hdr, mapped);
    }
    std::free(copy);
    return rc;
}

void qos_ea_queue_dual_policy_add(uint32_t ifh, uint32_t dir, const void *init_data, uint64_t size,
                                  const im_caps_record *rec)
{
    member_slots slots{};
    queue_pair(ifh, dir, init_data, size, listed_members(ifh, rec, &slots));
}
