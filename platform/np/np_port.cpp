#include "platform/np/np_port.h"

#include <cerrno>

#include "platform/ifh/ifh.h"
#include "platform/runtime/runtime.h"

namespace
{

constexpr uint32_t DEFAULT_FRONT_PORTS = 80;
constexpr uint32_t UNKNOWN_IFH = 2;

plat::json node_section()
{
    plat::json card = plat::doc("card");
    auto it = card.find("node");
    return it != card.end() && it->is_object() ? *it : plat::json::object();
}

uint64_t node_number(const char *key, uint64_t fallback)
{
    plat::json node = node_section();
    auto it = node.find(key);
    return it == node.end() ? fallback : plat::json_u64(*it, fallback);
}

// Finds the "interfaces" entry of `ifh` and reads its "port_id".
uint32_t port_id_of(uint32_t ifh, uint16_t *port_id)
{
    if (!port_id)
        return EINVAL;
    plat::json card = plat::doc("card");
    auto list = card.find("interfaces");
    if (list == card.end() || !list->is_array())
        return UNKNOWN_IFH;
    for (const plat::json &e : *list) {
        if (!e.is_object() || !e.contains("ifh") || plat::json_u64(e["ifh"]) != ifh)
            continue;
        *port_id = e.contains("port_id") ? static_cast<uint16_t>(plat::json_u64(e["port_id"])) : 0;
        return 0;
    }
    return UNKNOWN_IFH;
}

} // namespace

uint32_t tsr_np_front_port_to_np_port(uint32_t port)
{
    uint64_t base = node_number("np_port_base", 0);
    return static_cast<uint32_t>((tsr_np_lib_get_ifsubinst_port(port) + base) & 0xffff);
}

bool tsr_port_to_np_valid(uint32_t port)
{
    return tsr_np_lib_get_ifsubinst_port(port) < node_number("np_front_ports", DEFAULT_FRONT_PORTS);
}

uint32_t ifh_2_gre_port_id(uint32_t ifh, uint16_t *port_id)
{
    return port_id_of(ifh, port_id);
}

uint32_t ifh_2_bvi_port_id(uint32_t ifh, uint16_t *port_id)
{
    return port_id_of(ifh, port_id);
}
