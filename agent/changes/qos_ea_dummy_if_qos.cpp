// Placeholder records of interfaces whose policy could not be applied.
#include "agent/changes/qos_ea_dummy_if_qos.h"
#include "agent/core/intf_query.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/if_qos_store.h"
#include "common/class_info.h"
#include "common/containers/queue.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "platform/qos_client/qos_client.h"
#include "platform/runtime/runtime.h"

namespace
{

constexpr uint32_t SHOW_ERR_INCONSISTENT = 0x8000;

using member_slots = std::array<uint32_t, DUMMY_IF_QOS_MEMBER_SLOTS>;

// Member handles of replayed placeholders of kinds programmed per member, by (ifh, dir).
std::unordered_map<uint64_t, member_slots> &kept_members()
{
    static std::unordered_map<uint64_t, member_slots> kept;
    return kept;
}

uint64_t member_key(uint32_t ifh, uint32_t dir)
{
    return (uint64_t(ifh) << 1) | (dir ? 1 : 0);
}

// Placeholders handed to mark-and-sweep whose re-application has not ended, and those whose
// re-application was refused since the last replay, by member_key().
std::unordered_set<uint64_t> &awaiting_reapply()
{
    static std::unordered_set<uint64_t> keys;
    return keys;
}
std::unordered_set<uint64_t> &refused_reapply()
{
    static std::unordered_set<uint64_t> keys;
    return keys;
}
// Placeholders a policy modification left, by member_key(), while they stand.
std::unordered_set<uint64_t> &left_by_modification()
{
    static std::unordered_set<uint64_t> keys;
    return keys;
}

// Placeholders a modification left that the modification in progress marked for remove and add.
struct left_mark {
    uint32_t ifh;
    uint32_t dir;
    bool named; // its version was set by the marking: the placeholder named none
};
std::vector<left_mark> &marked_left()
{
    static std::vector<left_mark> marks;
    return marks;
}

void release_policy(uint32_t ifh, uint32_t dir, const qos_ea_init_data_hdr *hdr)
{
    qos_target t{};
    t.ifh = ifh;
    t.caps = dir;
    char name[QOS_POLICY_NAME_SIZE] = {};
    im_policy_name_copy(name, sizeof name, hdr);
    (void)qos_client_free_policy(name, &t, nullptr);
}

} // namespace

void create_dummy_if_qos(uint32_t ifh, uint32_t dir, const qos_ea_init_data_hdr *hdr,
                         uint32_t mapped_ift, bool holds_reference)
{
    if_qos *found = nullptr;
    if (qos_util_search_if_qos(ifh, 0, 0, dir, &found, nullptr) != QOS_EA_OK || found)
        return;
    auto *rec = plat::fault_hit("dummy_if_qos_alloc")
                    ? nullptr
                    : static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    if (rec) {
        rec->ifh = ifh;
        rec->dir = dir;
        rec->instance_type = IF_QOS_INSTANCE_DUMMY;
        rec->show_err_flag = SHOW_ERR_INCONSISTENT;
        rec->mapped_ift = mapped_ift;
        rec->ul_id = QOS_UL_ID_PARENT;
        rec->base_ul_id = QOS_BASE_UL_ID_NONE;
        std::memcpy(rec->init_data, hdr, sizeof(rec->init_data));
        im_policy_name_copy(rec->policy_name, sizeof(rec->policy_name), hdr);
        queue_init(&rec->class_list, QOS_MAX_CLASSES);
        rec->qos_ifh = qos_ea_compose_qos_ifh(rec);
        if (qos_util_insert_if_qos(rec) == QOS_EA_OK) {
            // Members kept for an earlier placeholder of the interface are not this one's.
            dummy_if_qos_forget_members(ifh, dir);
            return;
        }
        std::free(rec);
    }
    if (holds_reference)
        release_policy(ifh, dir, hdr);
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - Can not show interface 0x%x as inconsistent. Please remove config", ifh);
}

bool drop_dummy_if_qos(if_qos *rec)
{
    if (qos_util_remove_if_qos(rec) != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Remove dummy if qos failed");
        return false;
    }
    dummy_if_qos_forget_members(rec->ifh, rec->dir);
    std::free(rec);
    return true;
}

void dummy_if_qos_keep_members(uint32_t ifh, uint32_t dir, const uint32_t *slots)
{
    member_slots &kept = kept_members()[member_key(ifh, dir)];
    std::memcpy(kept.data(), slots, sizeof(uint32_t) * kept.size());
}

bool dummy_if_qos_members(uint32_t ifh, uint32_t dir, uint32_t *slots)
{
    auto it = kept_members().find(member_key(ifh, dir));
    if (it == kept_members().end())
        return false;
    std::memcpy(slots, it->second.data(), sizeof(uint32_t) * it->second.size());
    return true;
}

void dummy_if_qos_forget_members(uint32_t ifh, uint32_t dir)
{
    kept_members().erase(member_key(ifh, dir));
    left_by_modification().erase(member_key(ifh, dir));
}

void dummy_if_qos_left_by_modification(uint32_t ifh, uint32_t dir)
{
    left_by_modification().insert(member_key(ifh, dir));
}

bool dummy_if_qos_is_modification_left(uint32_t ifh, uint32_t dir)
{
    return left_by_modification().count(member_key(ifh, dir)) != 0;
}

bool dummy_if_qos_mark_left_for_reapply(if_qos *rec, void *handle)
{
    constexpr uint16_t remove_add = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
    if (rec->instance_type != IF_QOS_INSTANCE_DUMMY)
        return false;
    if ((rec->flags & remove_add) == remove_add)
        return true; // handed over by a replay, or marked by this modification already
    if (rec->ul_ifh != 0 || !dummy_if_qos_is_modification_left(rec->ifh, rec->dir))
        return false;
    rec->flags |= remove_add;
    // The version its removal goes by: a placeholder may name none.
    const bool named = rec->policy_handle == nullptr;
    if (named)
        rec->policy_handle = handle;
    marked_left().push_back({rec->ifh, rec->dir ? 1u : 0u, named});
    return true;
}

void dummy_if_qos_unmark_left()
{
    constexpr uint16_t remove_add = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
    for (const left_mark &m : marked_left()) {
        if_qos *q = nullptr;
        if (qos_util_search_if_qos(m.ifh, 0, 0, m.dir, &q, nullptr) != QOS_EA_OK || !q ||
            q->instance_type != IF_QOS_INSTANCE_DUMMY || (q->flags & remove_add) != remove_add)
            continue; // attached, or a new placeholder left by the refusal
        q->flags &= uint16_t(~remove_add);
        if (m.named)
            q->policy_handle = nullptr;
    }
    marked_left().clear();
}

void dummy_if_qos_await_reapply(uint32_t ifh, uint32_t dir)
{
    awaiting_reapply().insert(member_key(ifh, dir));
}

bool dummy_if_qos_reapply_refused(uint32_t ifh, uint32_t dir, qos_rc rc)
{
    // A server down or "try again" is no answer of the attach: the placeholder waits.
    bool transient = rc == QOS_RC_AGAIN || rc == QOS_EA_ERR_PRM_DOWN_1 ||
                     rc == QOS_EA_ERR_PRM_DOWN_2 || rc == QOS_EA_ERR_UIDB_DOWN;
    uint64_t key = member_key(ifh, dir);
    if (transient || !qos_ea_is_prm_uidb_np_up() || awaiting_reapply().erase(key) == 0)
        return false;
    refused_reapply().insert(key);
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - replayed attachment of ifh 0x%x dir %u refused when applied: %s; the "
                 "interface manager is to replay it again",
                 ifh, dir, cerr_strerror(rc));
    return true;
}

bool dummy_if_qos_end_reapply()
{
    awaiting_reapply().clear();
    return !refused_reapply().empty();
}

void dummy_if_qos_replay_began()
{
    awaiting_reapply().clear();
}

bool dummy_if_qos_take_refused(uint32_t ifh, uint32_t dir)
{
    return refused_reapply().erase(member_key(ifh, dir)) != 0;
}

void dummy_if_qos_replay_ended()
{
    refused_reapply().clear();
}
