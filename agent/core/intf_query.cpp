/*
 * Classifies interfaces into the mapped kinds and packs a record's identity into one 64-bit
 * handle. Classification goes by the interface type numbers first and asks the platform only where
 * those do not settle the kind. Composing a handle reads the record's fields and, in the forms
 * that name a port, adds a chip id that depends on the card type, which is cached here under a
 * mutex.
 */
#include "agent/core/intf_query.h"

#include <mutex>

#include "platform/ifh/ifh.h"
#include "platform/qos_engine/qos_engine.h"
#include "platform/runtime/runtime.h"

uint32_t qos_ea_get_mapped_intf_type(uint32_t ifh, uint16_t parent_intf_type, uint16_t intf_type,
                                     bool satellite, bool base, bool all_np, uint32_t base_ifh)
{
    // Without the satellite flag, types 89 and 90 match no case of the switch below and end as
    // NONE.
    if ((intf_type == 89 || intf_type == 90) && satellite)
        return base ? TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL : TSR_PM_MAPPED_IFT_SAT_MAIN;
    if (intf_type == 25 && satellite) {
        if (!base)
            return TSR_PM_MAPPED_IFT_SAT_SUB;
        return base_ifh ? TSR_PM_MAPPED_IFT_BUNDLE_SUB : TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL;
    }
    switch (intf_type) {
    case 30:
    case 15:
    case 24:
    case 87:
    case 73:
        return TSR_PM_MAPPED_IFT_MAIN;
    case 26:
    case 28:
        return TSR_PM_MAPPED_IFT_BUNDLE;
    case 25:
        // The parent's type decides first, so the platform is not asked about a bundle for these.
        if (parent_intf_type == 82)
            return TSR_PM_MAPPED_IFT_PWHE_SUB;
        return platform_ifhandle_is_bundle(ifh) ? TSR_PM_MAPPED_IFT_BUNDLE_SUB
                                                : TSR_PM_MAPPED_IFT_SUB;
    case 74:
    case 75:
        return TSR_PM_MAPPED_IFT_IFLX;
    case 65:
    case 66: {
        // The caps add chooses a line's road by the platform's kind; the record and a policy
        // edit's re-application must name the same kind, or they take another road (a removal
        // leaves the records behind; a VLAN line taken for one on a bundle finds no bundle and
        // is never attached again).
        ifh_info_t info{};
        // When this query fails, info is ignored: the virtual test alone decides, and a line not
        // found virtual ends as SUBSCRIBER.
        bool known = ifh_info(ifh, &info) == 0;
        if (known && info.pm_type == TSR_PM_MAPPED_IFT_SUBSCRIBER)
            return TSR_PM_MAPPED_IFT_SUBSCRIBER;
        bool is_virtual = false;
        if (imc_ifhandle_is_virtual(ifh, &is_virtual) == 0 && is_virtual)
            return all_np ? TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER : TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER;
        if (known && (info.pm_type == TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER ||
                      info.pm_type == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER))
            return info.pm_type;
        return TSR_PM_MAPPED_IFT_SUBSCRIBER;
    }
    case 36:
    case 23:
    case 64:
    case 85:
    case 37:
    case 38:
    case 39:
        return TSR_PM_MAPPED_IFT_TUNNEL;
    case 78:
        return TSR_PM_MAPPED_IFT_BVI_MAIN;
    case 82:
    case 84:
        return TSR_PM_MAPPED_IFT_PWHE;
    default:
        return TSR_PM_MAPPED_IFT_NONE;
    }
}

namespace
{

// Read once per generation of the card document: every attach composes a key with it, and
// other documents' saves (the stores save theirs during an attach) do not change it.
uint32_t card_type_of_this_card()
{
    static std::mutex mu;
    static uint64_t generation = ~uint64_t(0);
    static uint32_t card_type = 0;
    std::lock_guard lk(mu);
    // Taken before the card type is read: if the document is saved in between, the older number is
    // stored and the next call reads the type again.
    uint64_t now = plat::doc_generation("card");
    if (now != generation) {
        generation = now;
        card_type = qos_ea_engine_card_type();
    }
    return card_type;
}

} // namespace

uint8_t qos_ea_get_ifh_chip_id(uint32_t port)
{
    uint32_t card_type = card_type_of_this_card();
    // The unsigned subtraction lets one test cover both ends: a card type below the first wraps to
    // a huge value and fails.
    if (card_type - QOS_CHIP_ID_CARD_TYPE_FIRST < QOS_CHIP_ID_CARD_TYPE_COUNT)
        return static_cast<uint8_t>(tsr_np_lib_get_ifsubinst(port) & 0x3);
    return 1;
}

uint64_t qos_ea_compose_qos_ifh(const if_qos *rec)
{
    const uint64_t ul_ids =
        (static_cast<uint64_t>(rec->ul_id) << 16) | (static_cast<uint64_t>(rec->base_ul_id) << 22);
    // Only the low four bits are kept, in bits 32 to 35, and only for policy_type 1: seq_id 0x13
    // gives 0x300000000.
    const uint64_t seq = rec->policy_type == 1 ? static_cast<uint64_t>(rec->seq_id & 0xf) << 32 : 0;
    // With dir 1 and chip 2 this is 0x8000000000 | 0x20000000000 = 0x28000000000.
    const uint64_t dir_chip = (static_cast<uint64_t>(rec->dir & 1) << 39) |
                              (static_cast<uint64_t>(rec->chip & 0xf) << 40);
    const uint64_t bit44 = 1ull << 44;

    // The order of the tests is the precedence: a record with this bit takes this form even when a
    // later test would also match.
    if (rec->instance_type & IF_QOS_INSTANCE_RECORD) {
        return rec->instance_id | ul_ids | (1ull << 38) | dir_chip | bit44 |
               (static_cast<uint64_t>(qos_ea_get_ifh_chip_id(rec->port)) << 51);
    }
    if (rec->is_all_np_virtual_interface)
        return rec->uidb_index | ul_ids | seq | dir_chip | 0x680000000000ull;
    // Here uidb_index moves up to bit 16, where the other forms put ul_ids, because
    // pwhe_uidb_index takes the low bits; seq is left out too.
    if (rec->pwhe_flags & IF_QOS_PWHE_MEMBER) {
        uint64_t agg = (rec->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR) ? 1ull << 36 : 0;
        return rec->pwhe_uidb_index | (static_cast<uint64_t>(rec->uidb_index) << 16) | agg |
               (1ull << 37) | dir_chip | bit44 |
               (static_cast<uint64_t>(qos_ea_get_ifh_chip_id(rec->port)) << 51);
    }
    // Same as the default form but without the port's chip id, so the parent's handle does not
    // depend on rec->port.
    if (rec->bndl && rec->ul_id == QOS_UL_ID_PARENT)
        return rec->uidb_index | ul_ids | seq | dir_chip | bit44;
    return rec->uidb_index | ul_ids | seq | dir_chip | bit44 |
           (static_cast<uint64_t>(qos_ea_get_ifh_chip_id(rec->port)) << 51);
}
