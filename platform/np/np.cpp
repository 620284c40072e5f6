/*
 * Packs NP interface numbers and answers the NP count and subscriber placement from the card
 * document. The count is cached under a lock and read again only when the document's generation
 * changes, while a subscriber query looks up its entry on each call. The packing functions use no
 * shared state.
 */
#include "platform/np/np.h"

#include <cstring>
#include <mutex>

#include "platform/runtime/runtime.h"

namespace
{

constexpr uint32_t byte_mask = 0xff;
constexpr uint32_t ifsubinst_shift = 8;
constexpr uint32_t subslot_shift = 16;

// Returns the card.json entry of `list` whose "ifh" is `ifh`, or null.
plat::json find_by_ifh(const char *list, uint32_t ifh)
{
    return plat::card_entry(list, ifh);
}

// A missing key reads as 0, so callers cannot tell it from a stored 0.
uint32_t field(const plat::json &e, const char *key)
{
    return e.contains(key) ? static_cast<uint32_t>(plat::json_u64(e[key])) : 0;
}

} // namespace

uint32_t tsr_np_how_many()
{
    static std::mutex mu;
    // The all-ones start makes the first call read the card, unless the generation has that very
    // value.
    static uint64_t generation = ~uint64_t(0);
    static uint32_t count = 1;
    std::lock_guard lk(mu);
    uint64_t gen = plat::doc_generation("card"); // not moved by other documents' saves
    if (gen != generation) {
        generation = gen;
        auto ref = plat::doc_ref("card");
        const plat::json &card = *ref;
        // A card that is not an object, a missing "nps" and a stored 0 all give 1.
        uint64_t nps = card.is_object() ? plat::json_u64(card.value("nps", plat::json(1)), 1) : 1;
        count = nps ? uint32_t(nps) : 1;
    }
    return count;
}

uint32_t tsr_np_lib_set_subslot_ifsubinst_ifsubinst_port(uint32_t subslot, uint32_t ifsubinst,
                                                         uint32_t port)
{
    // Subslot 1, sub-instance 2 and port 3 give 0x010203; masking first keeps an oversized value
    // out of its neighbour's bits, so port 0x103 also packs as 3.
    return ((subslot & byte_mask) << subslot_shift) | ((ifsubinst & byte_mask) << ifsubinst_shift) |
           (port & byte_mask);
}

uint32_t tsr_np_lib_set_subslot_phy_port(uint32_t subslot, uint32_t port)
{
    return tsr_np_lib_set_subslot_ifsubinst_ifsubinst_port(subslot, 0, port);
}

uint32_t bundle_data_repl_get_ulid(uint64_t second_word, uint64_t first_word)
{
    (void)second_word;
    // A first word of 0x12345678 gives 0x5678.
    return uint32_t(first_word & 0xffff);
}

uint32_t tsr_pmlib_ifh_get_subscriber_info(uint32_t ifh, tsr_pm_subscriber_info *out)
{
    if (out == nullptr)
        return TSR_PM_ERR_NOT_FOUND;
    // Cleared before the fault check and the lookup, so either failure leaves zeros rather than
    // the caller's old values.
    std::memset(out, 0, sizeof(*out));
    if (plat::fault_hit("tsr_pmlib_ifh_get_subscriber_info"))
        return QOS_EA_ERR_PRP_3PARAM;
    plat::json e = find_by_ifh("subscribers", ifh);
    if (e.is_null())
        return TSR_PM_ERR_NOT_FOUND;
    out->np_index = field(e, "np");
    // The 16-bit fields keep only the low bits: 65537 is stored as 1.
    out->subslot = static_cast<uint16_t>(field(e, "subslot"));
    out->port = static_cast<uint16_t>(field(e, "port"));
    out->main_ifh = field(e, "main_ifh");
    out->parent_ifh = field(e, "parent_ifh");
    out->uidb_index_in = static_cast<uint16_t>(field(e, "uidb_in"));
    out->uidb_index_out = static_cast<uint16_t>(field(e, "uidb_out"));
    return 0;
}
