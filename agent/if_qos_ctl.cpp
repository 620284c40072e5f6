// Control commands that give a driver interface records without attaching a policy.
#include "agent/if_qos_ctl.h"

#include <cstdlib>

#include "agent/hardware/qos_ea_tm.h"
#include "agent/stores/if_qos_store.h"
#include "platform/runtime/runtime.h"

namespace
{

using plat::json;

// {"ifh", "dir"}: a bare parent record of the interface in that direction.
json ctl_if_qos_add(const json &req)
{
    auto ifh = uint32_t(plat::json_u64(req.value("ifh", json()), 0));
    auto dir = uint32_t(plat::json_u64(req.value("dir", json()), 0));
    if (!ifh || dir > 1)
        return {{"ok", false}, {"error", "\"ifh\" (non-zero) and \"dir\" (0 or 1) are needed"}};
    auto *rec = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
    if (!rec)
        return {{"ok", false}, {"error", "no memory"}};
    rec->ifh = ifh;
    rec->dir = dir;
    rec->ul_id = QOS_UL_ID_PARENT;
    rec->qos_ifh = (uint64_t(ifh) << 1) | dir;
    qos_rc rc = qos_util_insert_if_qos(rec);
    if (rc != QOS_EA_OK) {
        free(rec);
        return {{"ok", false}, {"error", "the store refused the record"}, {"rc", rc}};
    }
    return {{"ok", true}};
}

// {"ifh", "dir", optional "ul_ifh" (a member record)}: whether the record exists, its flags and
// the key of its traffic-manager tree, its instance type (4: a placeholder) and show-error flags.
json ctl_if_qos_get(const json &req)
{
    auto ifh = uint32_t(plat::json_u64(req.value("ifh", json()), 0));
    auto dir = uint32_t(plat::json_u64(req.value("dir", json()), 0));
    auto ul_ifh = uint32_t(plat::json_u64(req.value("ul_ifh", json()), 0));
    if_qos *rec = nullptr;
    qos_util_search_if_qos(ifh, ul_ifh, 0, dir, &rec, nullptr);
    if (!rec)
        return {{"ok", true}, {"found", false}};
    return {{"ok", true},
            {"found", true},
            {"flags", rec->flags},
            {"pgm", rec->pgm},
            {"ul_id", rec->ul_id},
            {"pwhe_flags", rec->pwhe_flags},
            {"instance_type", uint32_t(rec->instance_type)},
            {"show_err_flag", uint32_t(rec->show_err_flag)},
            {"tm_key", qos_ea_tm_key(rec)}};
}

} // namespace

void qos_util_register_ctl()
{
    plat::ctl_register("if_qos_add", ctl_if_qos_add);
    plat::ctl_register("if_qos_get", ctl_if_qos_get);
}
