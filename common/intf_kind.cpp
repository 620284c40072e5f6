/*
 * Chained switch mappings turn a caps id into a caps type and then a direction, with a distinct
 * out-of-range result for unknown input.
 */
#include "common/intf_kind.h"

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
    // Caps id 168 becomes type 2 and so direction 1; an unknown id becomes type 5 and falls
    // through to 2.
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

bool qos_ea_mapped_ift_is_sub(uint32_t m)
{
    return m == TSR_PM_MAPPED_IFT_SUB || m == TSR_PM_MAPPED_IFT_BUNDLE_SUB ||
           m == TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL || m == TSR_PM_MAPPED_IFT_SAT_SUB ||
           m == TSR_PM_MAPPED_IFT_PWHE_SUB;
}
