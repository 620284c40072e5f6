// Subscribers following their parent's reference: each subscriber record under a parent is
// re-resolved and reprogrammed against the reference the parent now gives it.
#include <vector>

#include "agent/changes/qos_ea_bw_change.h"
#include "agent/changes/qos_ea_im_attr.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_log.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/port_bw.h"
#include "common/if_qos.h"

namespace
{

constexpr uint32_t TR_FOLLOW_PARENT = 0x9002b4; // (ifh, rc)
constexpr uint32_t PROGRAM_HW = 1;
constexpr uint32_t NO_WALK_FLAGS = 0;

uint32_t first_failure(uint32_t kept, uint32_t rc)
{
    return kept != 0 ? kept : rc;
}

// Whether `parent` is a port's own shaper (a port or bundle member record holding a port shaper,
// a subscriber parent or not); an ICL sub-interface shaped at the port is no port's.
bool port_shaper_record(const if_qos *parent)
{
    return parent->port_shaper && !(parent->intf_flags & IF_QOS_INTF_ICL_L2);
}

// The reference `parent` gives the subscribers under it; 0 for none.
uint32_t subscriber_ref_kbps(const if_qos *parent)
{
    if ((parent->flags & IF_QOS_FLAG_DUMMY_PARENT) ||
        (parent->valid_subscriber_parent && !port_shaper_record(parent)))
        return parent->depth0_shaper_value;
    // A port's record: its shaper, else (the shaper is being taken off, or it stands above a
    // speed that dropped under it, as a fresh start would refuse it) the port's speed. So also
    // for a port shaper attached as a subscriber parent: its top rate is the shaper's, which a
    // lower speed no longer lets through.
    uint32_t speed_kbps = qos_ea_record_port_kbps(parent);
    uint32_t shaper_kbps =
        qos_util_port_shaper_within_speed(qos_ea_record_port_shaper(parent), speed_kbps);
    // A bundle's record on a member: the bundle's shaper, programmed on every member, is no
    // reference on any of them once one member's speed is below it.
    bsdb *bundle = nullptr;
    if (shaper_kbps != 0 && parent->bndl && parent->ul_ifh != 0 && parent->base_ifh == 0 &&
        bsdb_search(BSDB_KIND_BUNDLE_MAIN, parent->ifh, parent->dir, &bundle, 0) == 0 && bundle &&
        !qos_ea_bundle_shaper_fits_members(parent->ifh, parent->dir, bundle))
        shaper_kbps = 0;
    return shaper_kbps ? shaper_kbps : speed_kbps;
}

// A line on a bundle keeps its members' shaper rate in its own record, as its attach over them
// copies it: a member record that moved to another rate hands it on (a restart's member add made
// before the bundle's shaper was back left the record at none).
qos_rc follow_member_shaper_rate(const if_qos *member)
{
    if (!member->bndl || member->ul_ifh == 0)
        return QOS_EA_OK;
    if_qos *own = nullptr;
    if (qos_util_search_if_qos(member->ifh, 0, 0, member->dir, &own, nullptr) != QOS_EA_OK ||
        !own || own->port_shaper_rate == member->port_shaper_rate)
        return QOS_EA_OK;
    own->port_shaper_rate = member->port_shaper_rate;
    return qos_ea_chkpt_save_if_qos(own);
}

} // namespace

qos_rc qos_ea_follow_parent(if_qos *parent, uint32_t mbr_ifh)
{
    return qos_ea_follow_parent_on_base(parent, mbr_ifh, 0);
}

qos_rc qos_ea_follow_parent_on_base(if_qos *parent, uint32_t mbr_ifh, uint32_t base_ifh)
{
    if (parent == nullptr)
        return QOS_EA_ERR_INVALID;
    if_qos *owner = nullptr;
    qos_rc rc = qos_ea_subscriber_table_owner(parent, &owner);
    if (rc != QOS_EA_OK)
        return rc;
    hash_table *subscribers = owner->subscriber_hash;
    if (!subscribers || hash_num_entries(subscribers) == 0)
        return QOS_EA_OK;
    uint32_t ref_kbps = subscriber_ref_kbps(parent);
    if (ref_kbps == 0)
        return QOS_EA_OK;
    // A member record names its base link; a placeholder parent (no member records) stands for
    // the base link given, else every base link of the member.
    uint32_t bases[SAT_BASE_MAX] = {};
    uint32_t num_bases = 1;
    if (mbr_ifh != 0 && parent->ul_ifh == mbr_ifh)
        bases[0] = parent->base_ifh;
    else if (base_ifh != 0)
        bases[0] = base_ifh;
    else
        num_bases = qos_util_member_bases(mbr_ifh, parent->dir, bases);
    std::vector<uint32_t> ifhs(hash_num_entries(subscribers) + 1, 0); // word 0: the count
    hash_iterate(subscribers, ifhs.data());
    qos_rc result = QOS_EA_OK;
    for (uint32_t i = 1; i <= ifhs[0]; i++) {
        for (uint32_t b = 0; b < num_bases; b++) {
            if_qos *sub = nullptr;
            rc = qos_util_search_if_qos(ifhs[i], mbr_ifh, bases[b], parent->dir, &sub, nullptr);
            if (rc != QOS_EA_OK || !sub) {
                result = first_failure(result, rc);
                continue;
            }
            // The subscriber keeps its own ANCP rate and bundle bandwidth; only its reference
            // moves.
            rc = qos_ea_update_bw_change(sub, nullptr, ref_kbps, sub->ancp_bw_configured,
                                         sub->bundle_bw_programed, QOS_BW_CAUSE_INTF_BW, PROGRAM_HW,
                                         NO_WALK_FLAGS, bng_params{});
            if (rc == QOS_EA_OK)
                rc = follow_member_shaper_rate(sub);
            if (rc != QOS_EA_OK)
                store_error(TR_FOLLOW_PARENT, sub->ifh, rc,
                            "%s - update of subscriber ifh 0x%x ul_ifh 0x%x base 0x%x dir %u at %u "
                            "kbps failed: %s",
                            __func__, sub->ifh, mbr_ifh, bases[b], sub->dir, ref_kbps,
                            cerr_strerror(rc));
            result = first_failure(result, rc);
        }
    }
    return result;
}
