// Control commands that give a driver interface records without attaching a policy.
#include "agent/if_qos_ctl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/hardware/qos_ea_tm.h"
#include "agent/stores/class_pool.h"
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

// {"ifh", "dir", optional "ul_ifh" (a member record) and "base_ifh" (its base link over an ICL
// bundle)}: whether the record exists, its flags, the
// key of its traffic-manager tree, the bandwidth it is programmed against, its inconsistency and
// its instance type (4: a placeholder).
json ctl_if_qos_get(const json &req)
{
    auto ifh = uint32_t(plat::json_u64(req.value("ifh", json()), 0));
    auto dir = uint32_t(plat::json_u64(req.value("dir", json()), 0));
    auto ul_ifh = uint32_t(plat::json_u64(req.value("ul_ifh", json()), 0));
    auto base_ifh = uint32_t(plat::json_u64(req.value("base_ifh", json()), 0));
    if_qos *rec = nullptr;
    qos_util_search_if_qos(ifh, ul_ifh, base_ifh, dir, &rec, nullptr);
    if (!rec)
        return {{"ok", true}, {"found", false}};
    return {{"ok", true},
            {"found", true},
            {"flags", rec->flags},
            {"pgm", rec->pgm},
            {"ul_id", rec->ul_id},
            {"pwhe_flags", rec->pwhe_flags},
            {"instance_type", uint32_t(rec->instance_type)},
            {"tm_key", qos_ea_tm_key(rec)},
            {"intf_kbps_programed", uint32_t(rec->intf_kbps_programed)},
            {"show_err_flag", uint32_t(rec->show_err_flag)},
            {"show_err_rc", uint32_t(rec->show_err_rc)}};
}

// The 16 bytes of a policy checksum in hex, as the policy configuration shows them.
std::string chksum_hex(const uint8_t *b)
{
    char out[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(out + 2 * i, 3, "%02x", b[i]);
    return out;
}

// Every record of the store in insertion order, with what an audit of the line card and the
// checkpoint tables needs: its key (with the sequence of a classification-plus-queuing pair, 0
// otherwise), stages, checkpoint record ids and each class's WRED offset.
json ctl_if_qos_list(const json &)
{
    json records = json::array();
    std::vector<class_info *> classes(QOS_MAX_CLASSES);
    // Packed records: each field is copied out (uint64_t(...)), never bound by reference.
    for (if_qos *rec = qos_util_get_if_qos_list_head(); rec; rec = rec->next) {
        json cls = json::array();
        uint32_t count = 0;
        if (extract_class_info(&rec->class_list, &count, classes.data()) == QOS_EA_OK)
            for (uint32_t i = 0; i < count; i++)
                cls.push_back({{"recid", uint64_t(classes[i]->recid)},
                               {"node_flags", uint64_t(classes[i]->node_flags)},
                               {"wred_offset_idx", uint64_t(classes[i]->wred_offset_idx)}});
        records.push_back(
            {{"ifh", uint64_t(rec->ifh)},
             {"ul_ifh", uint64_t(rec->ul_ifh)},
             {"base_ifh", uint64_t(rec->base_ifh)},
             {"dir", uint64_t(rec->dir)},
             {"qos_ifh", uint64_t(rec->qos_ifh)},
             {"recid", uint64_t(rec->recid)},
             {"chip", uint64_t(rec->chip)},
             {"pgm", uint64_t(rec->pgm)},
             {"flags", uint64_t(rec->flags)},
             {"bndl", uint64_t(rec->bndl)},
             {"mapped_ift", uint64_t(rec->mapped_ift)},
             {"seq_id", uint64_t(rec->policy_type == 1 ? rec->seq_id : 0)},
             {"pwhe_flags", uint64_t(rec->pwhe_flags)},
             {"instance_id", uint64_t(rec->instance_id)},
             {"instance_type", uint64_t(rec->instance_type)},
             {"ul_id", uint64_t(rec->ul_id)},
             {"base_ul_id", uint64_t(rec->base_ul_id)},
             {"num_classes", uint64_t(rec->num_classes)},
             {"policy",
              std::string(rec->policy_name, strnlen(rec->policy_name, sizeof(rec->policy_name)))},
             {"policy_chksum", chksum_hex(rec->policy_chksum)},
             {"intf_kbps_programed", uint64_t(rec->intf_kbps_programed)},
             {"tm_key", qos_ea_tm_key(rec)},
             {"classes", cls}});
    }
    return {{"ok", true}, {"records", records}};
}

} // namespace

void qos_util_register_ctl()
{
    plat::ctl_register("if_qos_add", ctl_if_qos_add);
    plat::ctl_register("if_qos_get", ctl_if_qos_get);
    plat::ctl_register("if_qos_list", ctl_if_qos_list);
}
