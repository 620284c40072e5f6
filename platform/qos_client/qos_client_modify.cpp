// Progress reports of a policy-modification transaction, kept in order.
#include "platform/qos_client/qos_client_modify.h"

#include "platform/qos_client/policy_modify.h"

namespace
{

std::vector<qos_client_modify_report> reports;

} // namespace

int qos_client_modify_status(uint32_t tid, uint32_t, uint32_t, uint32_t,
                             const qos_client_modify_status_t *status)
{
    if (!status)
        return 22;
    reports.push_back({tid, status->index});
    qc::modify_progress(tid, status->index);
    return 0;
}

std::vector<qos_client_modify_report> qos_client_modify_status_reports()
{
    return reports;
}

void qos_client_modify_status_clear()
{
    reports.clear();
}
