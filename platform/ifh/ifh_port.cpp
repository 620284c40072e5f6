/*
 * Answers questions about an interface handle, such as its satellite data, LAG id, micro-IDB index
 * or local port, from the line card's description. Each public query passes its own name to
 * lookup, which applies fault injection and fills a local entry, and then hands out the fields it
 * needs. Nothing is kept between calls. Apart from the satellite query, which zeroes its result
 * first, outputs are written only on success, so callers must test the return code before reading
 * them.
 */
#include "platform/ifh/ifh_port.h"
#include "platform/ifh/ifh.h"

#include <cstring>

#include "platform/runtime/runtime.h"

namespace
{

// Returns 0 with the interface's parsed entry, or the query's failure code.
uint32_t lookup(const char *call, uint32_t ifh, plat::card_interface *entry)
{
    // The fault is tested before the card, so an injected failure wins even for a handle that does
    // not exist.
    if (plat::fault_hit(call))
        return QOS_EA_ERR_INVALID;
    return plat::card_interface_find(ifh, entry) ? 0 : IFH_ERR_NOT_FOUND;
}

} // namespace

uint32_t ifh_2_port_info(uint32_t ifh, ifh_sat_port_info *out)
{
    if (out == nullptr)
        return QOS_EA_ERR_IFLX_TOP_CLASSES;
    // Zeroed before the lookup so that an unknown handle or an injected fault leaves zeros and not
    // the caller's old data.
    std::memset(out, 0, sizeof(*out));
    plat::card_interface e;
    uint32_t rc = lookup("ifh_2_port_info", ifh, &e);
    if (rc != 0)
        return rc;
    *out = {e.satellite, e.sat_vport, e.icl_redundant, e.icl_ifh, e.icl_lag_id, e.is_icl};
    return 0;
}

uint32_t ifh_2_lag_id(uint32_t ifh, uint32_t *lag_id)
{
    plat::card_interface e;
    uint32_t rc = lookup("ifh_2_lag_id", ifh, &e);
    if (rc != 0)
        return rc;
    // Absence is told by the flag, not by the value, so an id of 0 is still handed out as an id.
    if (!e.has_lag_id)
        return QOS_EA_ERR_IFLX_TOP_CLASSES;
    *lag_id = e.lag_id;
    return 0;
}

uint32_t ifh_2_channel_id(uint32_t ifh, uint32_t *channel_id)
{
    plat::card_interface e;
    uint32_t rc = lookup("ifh_2_channel_id", ifh, &e);
    if (rc != 0)
        return rc;
    *channel_id = e.channel_id;
    return 0;
}

uint32_t ifh_2_virtual_port_id(uint32_t ifh, uint32_t *vport)
{
    plat::card_interface e;
    uint32_t rc = lookup("ifh_2_virtual_port_id", ifh, &e);
    if (rc != 0)
        return rc;
    *vport = e.virtual_port;
    return 0;
}

// The interface's micro-IDB index of one direction, or false when it has none.
static bool uidb_index_of(const plat::card_interface &e, bool ingress, uint16_t *index)
{
    if (!(ingress ? e.has_uidb_in : e.has_uidb_out))
        return false;
    *index = static_cast<uint16_t>(ingress ? e.uidb_index_in : e.uidb_index_out);
    return true;
}

// Joins lookup and the per-entry overload for the two single-index queries; call must be the
// public query's name, since faults are matched by it.
static uint32_t uidb_index_of(const char *call, bool ingress, uint32_t ifh, uint16_t *out)
{
    plat::card_interface e;
    uint32_t rc = lookup(call, ifh, &e);
    if (rc != 0)
        return rc;
    return uidb_index_of(e, ingress, out) ? 0 : QOS_EA_ERR_IFLX_TOP_CLASSES;
}

uint32_t ifh_2_ingress_uidb_index(uint32_t ifh, uint16_t *uidb_index)
{
    return uidb_index_of("ifh_2_ingress_uidb_index", true, ifh, uidb_index);
}

uint32_t ifh_2_egress_uidb_index(uint32_t ifh, uint16_t *uidb_index)
{
    return uidb_index_of("ifh_2_egress_uidb_index", false, ifh, uidb_index);
}

// Writes one index for every NP in the entry's mask: with mask 0x5, np_index[0] and np_index[2]
// are set and *np_map is 0x5. Other entries keep what they held, so the caller needs *np_map to
// tell which are valid.
static uint32_t uidb_index_v2_of(const char *call, bool ingress, uint32_t ifh, uint16_t *np_index,
                                 uint32_t size_bytes, uint16_t *aux, uint16_t *np_map)
{
    if (np_index == nullptr || aux == nullptr || np_map == nullptr)
        return 22;
    plat::card_interface e;
    uint32_t rc = lookup(call, ifh, &e);
    if (rc != 0)
        return rc;
    uint16_t index;
    if (!uidb_index_of(e, ingress, &index))
        return QOS_EA_ERR_IFLX_TOP_CLASSES;
    // The size is in bytes: 8 bytes give 4 slots, so a highest NP of 3 passes and 4 is refused.
    // Checking before the first write keeps a refused call from leaving partial output.
    uint32_t slots = size_bytes / sizeof(uint16_t);
    if (e.uidb_np_any && (e.uidb_np_max >= slots || e.uidb_np_max >= 16))
        return 22;
    *np_map = e.uidb_np_mask;
    for (uint32_t n = 0; n < 16; n++)
        if (e.uidb_np_mask & (1u << n))
            np_index[n] = index;
    *aux = 0;
    return 0;
}

uint32_t ifh_2_ingress_uidb_index_v2(uint32_t ifh, uint16_t *np_index, uint32_t size_bytes,
                                     uint16_t *aux, uint16_t *np_map)
{
    return uidb_index_v2_of("ifh_2_ingress_uidb_index_v2", true, ifh, np_index, size_bytes, aux,
                            np_map);
}

uint32_t ifh_2_egress_uidb_index_v2(uint32_t ifh, uint16_t *np_index, uint32_t size_bytes,
                                    uint16_t *aux, uint16_t *np_map)
{
    return uidb_index_v2_of("ifh_2_egress_uidb_index_v2", false, ifh, np_index, size_bytes, aux,
                            np_map);
}

uint32_t ifh_2_local_ifsubinst_subslot_ifsubinst_port(uint32_t ifh, uint32_t *subslot,
                                                      uint32_t *ifsubinst, uint32_t *port)
{
    plat::card_interface e;
    uint32_t rc = lookup("ifh_2_local_ifsubinst_subslot_ifsubinst_port", ifh, &e);
    if (rc != 0)
        return rc;
    // The packed number is split by ifh.h's helpers: 0x010203 gives subslot 1, sub-instance 2 and
    // port 3.
    if (!e.has_port)
        return QOS_EA_ERR_IFLX_TOP_CLASSES;
    *subslot = tsr_np_lib_get_subslot(e.port);
    *ifsubinst = tsr_np_lib_get_ifsubinst(e.port);
    *port = tsr_np_lib_get_ifsubinst_port(e.port);
    return 0;
}
