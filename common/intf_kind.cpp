#include "common/intf_kind.h"

#include <memory>
#include <mutex>

#include "platform/ifh/ifh.h"
#include "platform/runtime/runtime.h"

uint32_t qos_ea_get_mapped_intf_type(uint32_t ifh, uint16_t parent_intf_type, uint16_t intf_type,
                                     bool satellite, bool base, bool all_np, uint32_t base_ifh)
{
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
        if (parent_intf_type == 82)
            return TSR_PM_MAPPED_IFT_PWHE_SUB;
        return platform_ifhandle_is_bundle(ifh) ? TSR_PM_MAPPED_IFT_BUNDLE_SUB
                                                : TSR_PM_MAPPED_IFT_SUB;
    case 74:
    case 75:
        return TSR_PM_MAPPED_IFT_IFLX;
    case 65:
    case 66: {
        bool is_virtual = false;
        if (imc_ifhandle_is_virtual(ifh, &is_virtual) != 0 || !is_virtual)
            return TSR_PM_MAPPED_IFT_SUBSCRIBER;
        return all_np ? TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER : TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER;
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

uint32_t qos_ea_caps_to_qos_caps_type(uint16_t caps_id)
{
    switch (caps_id) {
    case 165:
        return 0;
    case 166:
        return 1;
    case 167:
        return 3;
    case 168:
        return 2;
    case 169:
        return 4;
    default:
        return QOS_CAPS_TYPE_INVALID;
    }
}

uint32_t qos_ea_caps_type_to_dir(uint32_t caps_type)
{
    switch (caps_type) {
    case 0:
    case 3:
    case 4:
        return 0;
    case 1:
    case 2:
        return 1;
    default:
        return 2;
    }
}

uint32_t qos_ea_dir_to_edm_dir(uint32_t dir)
{
    return dir <= 1 ? dir : 2;
}

namespace
{

uint32_t read_card_type()
{
    std::shared_ptr<const plat::json> ref = plat::doc_ref("card"); // read in place, not copied
    const plat::json &card = *ref;
    auto node = card.find("node");
    if (node == card.end() || !node->is_object() || !node->contains("card_type"))
        return 0;
    return static_cast<uint32_t>(plat::json_u64((*node)["card_type"]));
}

// Read once per generation of the card document: every attach composes a key with it, and
// other documents' saves (the stores save theirs during an attach) do not change it.
uint32_t card_type_of_this_card()
{
    static std::mutex mu;
    static uint64_t generation = ~uint64_t(0);
    static uint32_t card_type = 0;
    std::lock_guard lk(mu);
    uint64_t now = plat::doc_generation("card");
    if (now != generation) {
        generation = now;
        card_type = read_card_type();
    }
    return card_type;
}

} // namespace

uint8_t qos_ea_get_ifh_chip_id(uint32_t port)
{
    uint32_t card_type = card_type_of_this_card();
    if (card_type - QOS_CHIP_ID_CARD_TYPE_FIRST < QOS_CHIP_ID_CARD_TYPE_COUNT)
        return static_cast<uint8_t>(tsr_np_lib_get_ifsubinst(port) & 0x3);
    return 1;
}
