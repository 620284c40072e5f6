// The lookup of an interface kind's operations by the platform's mapped kind.
#include "agent/attach/qos_ea_kinds.h"

#include "common/intf_kind.h"

namespace
{

// Pairs a mapped kind with the function that answers its operations, not with the operations
// themselves, so the table can be constexpr and an entry is reached only when its row matches.
struct kind_row {
    uint32_t mapped_ift;
    const qos_ea_kind_ops &(*ops)();
};

// Linear: sixteen rows, read once per attach or removal.
constexpr kind_row k_kinds[] = {
    {TSR_PM_MAPPED_IFT_MAIN, qos_ea_kind_main},
    {TSR_PM_MAPPED_IFT_IFLX, qos_ea_kind_main},
    {TSR_PM_MAPPED_IFT_SAT_MAIN, qos_ea_kind_main},
    {TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL, qos_ea_kind_main},
    {TSR_PM_MAPPED_IFT_SUB, qos_ea_kind_sub},
    {TSR_PM_MAPPED_IFT_SAT_SUB, qos_ea_kind_sub},
    {TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL, qos_ea_kind_sub},
    {TSR_PM_MAPPED_IFT_SUBSCRIBER, qos_ea_kind_subscriber},
    {TSR_PM_MAPPED_IFT_BUNDLE, qos_ea_kind_bundle},
    {TSR_PM_MAPPED_IFT_BUNDLE_SUB, qos_ea_kind_bundle_sub},
    {TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER, qos_ea_kind_bundle_subscriber},
    {TSR_PM_MAPPED_IFT_TUNNEL, qos_ea_kind_np_virtual},
    {TSR_PM_MAPPED_IFT_BVI_MAIN, qos_ea_kind_np_virtual},
    {TSR_PM_MAPPED_IFT_PWHE, qos_ea_kind_pwhe_main},
    {TSR_PM_MAPPED_IFT_PWHE_SUB, qos_ea_kind_pwhe_sub},
    {TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER, qos_ea_kind_pwhe_subscriber},
};

} // namespace

const qos_ea_kind_ops *qos_ea_kind_ops_of(uint32_t mapped_ift)
{
    // Several mapped kinds may share an entry, as the satellite and IFLX rows do with the main
    // one, but a mapped kind has one row, so the first match settles it.
    for (const kind_row &k : k_kinds)
        if (k.mapped_ift == mapped_ift)
            return &k.ops();
    // No default kind exists: an unlisted value gives null, which a caller has to test before use.
    return nullptr;
}
