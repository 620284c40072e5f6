// Stand-in key manager and TCAM client.
#include "platform/km/km.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "platform/acl/acl.h"
#include "platform/runtime/runtime.h"

namespace
{
constexpr int km_err_fault = 0x4ff10600;

std::map<std::string, std::vector<km_class_record>> &km_classes()
{
    static std::map<std::string, std::vector<km_class_record>> classes;
    return classes;
}

// Compiled policy maps: name -> direction compiled for.
std::map<std::string, uint32_t> &km_compiled()
{
    static std::map<std::string, uint32_t> compiled;
    return compiled;
}
} // namespace

int km_init_v2(event_mgr_t *evm, uint32_t, const km_config_t *cfg, ltrace_ctx *, ltrace_ctx *,
               ltrace_ctx *, const km_acl_update_fn *update_cbs,
               const km_acl_res_check_fn *res_check_cbs, uint32_t)
{
    if (!evm || !cfg || !update_cbs || !res_check_cbs)
        return QOS_RC_MISSING_ARG;
    if (plat::fault_hit("km_init_v2"))
        return km_err_fault;
    acl_register_update_callbacks(update_cbs[0], update_cbs[1], update_cbs[2]);
    return 0;
}

void km_tcam_init(void *) {}

uint32_t qn_itcam_client_register(const char *name, event_mgr_t *evm)
{
    if (!name || !evm)
        return QOS_RC_MISSING_ARG;
    return plat::fault_hit("qn_itcam_client_register") ? uint32_t(km_err_fault) : 0;
}

int km_add_class(const km_class_record *rec)
{
    if (!rec || !rec->policy_name[0])
        return QOS_RC_MISSING_ARG;
    if (plat::fault_hit("km_add_class"))
        return km_err_fault;
    std::string name(rec->policy_name, strnlen(rec->policy_name, KM_NAME_SIZE - 1));
    km_classes()[name].push_back(*rec);
    return 0;
}

uint32_t km_get_num_classes(const char *pmap_name)
{
    auto it = pmap_name ? km_classes().find(pmap_name) : km_classes().end();
    return it == km_classes().end() ? 0 : uint32_t(it->second.size());
}

const km_class_record *km_get_class(const char *pmap_name, uint32_t index)
{
    auto it = pmap_name ? km_classes().find(pmap_name) : km_classes().end();
    if (it == km_classes().end() || index >= it->second.size())
        return nullptr;
    return &it->second[index];
}

void km_forget_classes()
{
    km_classes().clear();
    km_compiled().clear();
}

int km_compile_policy_map(const char *pmap_name, uint32_t egress)
{
    if (!pmap_name || !pmap_name[0])
        return QOS_RC_MISSING_ARG;
    if (plat::fault_hit("km_compile_policy_map"))
        return km_err_fault;
    km_compiled()[pmap_name] = egress;
    return 0;
}

void *km_get_context(const char *pmap_name)
{
    auto it = pmap_name ? km_compiled().find(pmap_name) : km_compiled().end();
    return it == km_compiled().end() ? nullptr : &it->second;
}

int km_policy_delete(const char *pmap_name)
{
    if (!pmap_name)
        return QOS_RC_MISSING_ARG;
    km_compiled().erase(pmap_name);
    km_classes().erase(pmap_name);
    return 0;
}
