#include "platform/ifh/ifh_port.h"
#include "platform/ifh/ifh.h"

#include <cstring>
#include <memory>
#include <vector>

#include "platform/runtime/runtime.h"

namespace
{

// The card's entry of `ifh` itself (no copy: a lookup runs on every attach), or null.
std::shared_ptr<const plat::json> find_interface(uint32_t ifh)
{
    return plat::card_entry_ref("interfaces", ifh);
}

uint32_t field(const plat::json &e, const char *key)
{
    if (!e.contains(key))
        return 0;
    if (e[key].is_boolean())
        return e[key].get<bool>() ? 1 : 0;
    return static_cast<uint32_t>(plat::json_u64(e[key]));
}

// Returns 0 with the interface's entry, or the query's failure code.
uint32_t lookup(const char *call, uint32_t ifh, std::shared_ptr<const plat::json> *entry)
{
    if (plat::fault_hit(call))
        return QOS_EA_ERR_INVALID;
    *entry = find_interface(ifh);
    return *entry ? 0 : IFH_ERR_NOT_FOUND;
}

} // namespace

uint32_t ifh_2_port_info(uint32_t ifh, ifh_sat_port_info *out)
{
    if (out == nullptr)
        return QOS_EA_ERR_IFLX_TOP_CLASSES;
    std::memset(out, 0, sizeof(*out));
    std::shared_ptr<const plat::json> ref;
    uint32_t rc = lookup("ifh_2_port_info", ifh, &ref);
    if (rc != 0)
        return rc;
    const plat::json &e = *ref;
    out->is_sat = field(e, "satellite");
    out->sat_vport = field(e, "sat_vport");
    out->icl_redundant = field(e, "icl_redundant");
    out->icl_ifh = field(e, "icl_ifh");
    out->icl_lag_id = field(e, "icl_lag_id");
    out->is_icl = field(e, "is_icl");
    return 0;
}

uint32_t ifh_2_lag_id(uint32_t ifh, uint32_t *lag_id)
{
    std::shared_ptr<const plat::json> ref;
    uint32_t rc = lookup("ifh_2_lag_id", ifh, &ref);
    if (rc != 0)
        return rc;
    const plat::json &e = *ref;
    if (!e.contains("lag_id"))
        return QOS_EA_ERR_IFLX_TOP_CLASSES;
    *lag_id = field(e, "lag_id");
    return 0;
}

uint32_t ifh_2_channel_id(uint32_t ifh, uint32_t *channel_id)
{
    std::shared_ptr<const plat::json> ref;
    uint32_t rc = lookup("ifh_2_channel_id", ifh, &ref);
    if (rc != 0)
        return rc;
    const plat::json &e = *ref;
    *channel_id = field(e, "channel_id");
    return 0;
}

uint32_t ifh_2_virtual_port_id(uint32_t ifh, uint32_t *vport)
{
    std::shared_ptr<const plat::json> ref;
    uint32_t rc = lookup("ifh_2_virtual_port_id", ifh, &ref);
    if (rc != 0)
        return rc;
    const plat::json &e = *ref;
    *vport = field(e, "virtual_port");
    return 0;
}

static uint32_t uidb_index_of(const char *call, const char *key, uint32_t ifh, uint16_t *out)
{
    std::shared_ptr<const plat::json> ref;
    uint32_t rc = lookup(call, ifh, &ref);
    if (rc != 0)
        return rc;
    const plat::json &e = *ref;
    if (!e.contains(key))
        return QOS_EA_ERR_IFLX_TOP_CLASSES;
    *out = static_cast<uint16_t>(field(e, key));
    return 0;
}

uint32_t ifh_2_ingress_uidb_index(uint32_t ifh, uint16_t *uidb_index)
{
    return uidb_index_of("ifh_2_ingress_uidb_index", "uidb_index_in", ifh, uidb_index);
}

uint32_t ifh_2_egress_uidb_index(uint32_t ifh, uint16_t *uidb_index)
{
    return uidb_index_of("ifh_2_egress_uidb_index", "uidb_index_out", ifh, uidb_index);
}

static uint32_t uidb_index_v2_of(const char *call, const char *key, uint32_t ifh,
                                 uint16_t *np_index, uint32_t size_bytes, uint16_t *aux,
                                 uint16_t *np_map)
{
    if (np_index == nullptr || aux == nullptr || np_map == nullptr)
        return 22;
    std::shared_ptr<const plat::json> ref;
    uint32_t rc = lookup(call, ifh, &ref);
    if (rc != 0)
        return rc;
    const plat::json &e = *ref;
    if (!e.contains(key))
        return QOS_EA_ERR_IFLX_TOP_CLASSES;
    std::vector<uint32_t> nps;
    if (e.contains("uidb_nps") && e["uidb_nps"].is_array()) {
        for (const plat::json &n : e["uidb_nps"])
            nps.push_back(static_cast<uint32_t>(plat::json_u64(n)));
    } else {
        nps.push_back(field(e, "np"));
    }
    uint32_t slots = size_bytes / sizeof(uint16_t);
    for (uint32_t n : nps)
        if (n >= slots || n >= 16)
            return 22;
    uint16_t index = static_cast<uint16_t>(field(e, key));
    *np_map = 0;
    for (uint32_t n : nps) {
        np_index[n] = index;
        *np_map = static_cast<uint16_t>(*np_map | (1u << n));
    }
    *aux = 0;
    return 0;
}

uint32_t ifh_2_ingress_uidb_index_v2(uint32_t ifh, uint16_t *np_index, uint32_t size_bytes,
                                     uint16_t *aux, uint16_t *np_map)
{
    return uidb_index_v2_of("ifh_2_ingress_uidb_index_v2", "uidb_index_in", ifh, np_index,
                            size_bytes, aux, np_map);
}

uint32_t ifh_2_egress_uidb_index_v2(uint32_t ifh, uint16_t *np_index, uint32_t size_bytes,
                                    uint16_t *aux, uint16_t *np_map)
{
    return uidb_index_v2_of("ifh_2_egress_uidb_index_v2", "uidb_index_out", ifh, np_index,
                            size_bytes, aux, np_map);
}

uint32_t ifh_2_local_ifsubinst_subslot_ifsubinst_port(uint32_t ifh, uint32_t *subslot,
                                                      uint32_t *ifsubinst, uint32_t *port)
{
    std::shared_ptr<const plat::json> ref;
    uint32_t rc = lookup("ifh_2_local_ifsubinst_subslot_ifsubinst_port", ifh, &ref);
    if (rc != 0)
        return rc;
    const plat::json &e = *ref;
    if (!e.contains("port"))
        return QOS_EA_ERR_IFLX_TOP_CLASSES;
    uint32_t np_ifnum = field(e, "port");
    *subslot = tsr_np_lib_get_subslot(np_ifnum);
    *ifsubinst = tsr_np_lib_get_ifsubinst(np_ifnum);
    *port = tsr_np_lib_get_ifsubinst_port(np_ifnum);
    return 0;
}
