/*
 * Answers interface questions from the card document, mostly by finding the handle's
 * plat::card_interface and passing on some of its fields. The status functions check their
 * pointers first, then the fault point carrying their own name, then do the lookup, and write the
 * output only on success. The yes/no functions have no way to report an error, so a fault or an
 * unknown handle reads as false. The port helpers only cut bytes out of a number.
 */
#include "platform/ifh/ifh.h"
#include "common/errors.h"

#include "platform/runtime/runtime.h"

namespace
{

constexpr uint32_t IFH_RC_NOT_FOUND = 2;
constexpr uint32_t IFH_RC_MISSING_ARG = 22;

uint32_t u32_of(const plat::json &entry, const char *key)
{
    // A missing key reads as 0, the same as a stored 0.
    auto it = entry.find(key);
    return it == entry.end() ? 0 : static_cast<uint32_t>(plat::json_u64(*it));
}

} // namespace

uint32_t ifh_info(uint32_t ifh, ifh_info_t *info)
{
    if (!info)
        return IFH_RC_MISSING_ARG;
    if (plat::fault_hit("ifh_info"))
        return QOS_EA_ERR_INVALID;
    plat::card_interface e;
    if (!plat::card_interface_find(ifh, &e))
        return IFH_RC_NOT_FOUND;
    *info = {e.pm_type, e.im_type, e.np, e.port, e.parent_ifh, e.bundle_ifh, e.mim ? 1u : 0u};
    return 0;
}

uint32_t ifh_2_iftype(uint32_t ifh, uint32_t *iftype)
{
    if (!iftype)
        return IFH_RC_MISSING_ARG;
    if (plat::fault_hit("ifh_2_iftype"))
        return QOS_EA_ERR_INVALID;
    plat::card_interface e;
    if (!plat::card_interface_find(ifh, &e))
        return IFH_RC_NOT_FOUND;
    *iftype = e.im_type;
    return 0;
}

bool platform_ifhandle_is_bundle(uint32_t ifh)
{
    if (plat::fault_hit("platform_ifhandle_is_bundle"))
        return false;
    plat::card_interface e;
    if (!plat::card_interface_find(ifh, &e))
        return false;
    // Any one sign is enough, so a member that merely names a bundle in bundle_ifh also counts.
    return e.on_bundle || e.bundle_ifh != 0 || e.pm_type == 1 || e.pm_type == 5 || e.pm_type == 8;
}

uint32_t imc_ifhandle_is_virtual(uint32_t ifh, bool *is_virtual)
{
    if (!is_virtual)
        return IFH_RC_MISSING_ARG;
    if (plat::fault_hit("imc_ifhandle_is_virtual"))
        return QOS_EA_ERR_INVALID;
    plat::card_interface e;
    if (!plat::card_interface_find(ifh, &e))
        return IFH_RC_NOT_FOUND;
    *is_virtual = e.is_virtual;
    return 0;
}

bool platform_ifhandle_is_l2(uint32_t ifh)
{
    if (plat::fault_hit("platform_ifhandle_is_l2"))
        return false;
    plat::card_interface e;
    return plat::card_interface_find(ifh, &e) && e.l2;
}

uint32_t tsr_np_lib_get_subslot(uint32_t port)
{
    // The three helpers split one port word: 0x00020304 gives subslot 2, subinstance 3 and port 4.
    return (port >> 16) & 0xff;
}

uint32_t tsr_np_lib_get_ifsubinst(uint32_t port)
{
    return (port >> 8) & 0xff;
}

uint32_t tsr_np_lib_get_ifsubinst_port(uint32_t port)
{
    return port & 0xff;
}

uint32_t lda_ifsubsys_get_info(const uint32_t request[3], uint32_t answer[2])
{
    if (!request || !answer)
        return IFH_RC_MISSING_ARG;
    if (plat::fault_hit("lda_ifsubsys_get_info"))
        return QOS_EA_ERR_INVALID;
    // Holding the pointer keeps the document alive while the iterator and entries below refer into
    // it.
    std::shared_ptr<const plat::json> card = plat::doc_ref("card"); // not copied
    auto it = card->find("ifsubsys");
    if (it == card->end() || !it->is_array())
        return IFH_RC_NOT_FOUND;
    for (const auto &entry : *it) {
        if (!entry.is_object())
            continue;
        // The first entry matching words 1 and 2 wins; request[0] takes no part in the comparison.
        if (u32_of(entry, "word1") == request[1] && u32_of(entry, "word2") == request[2]) {
            answer[0] = u32_of(entry, "answer0");
            answer[1] = u32_of(entry, "answer1");
            return 0;
        }
    }
    return IFH_RC_NOT_FOUND;
}
