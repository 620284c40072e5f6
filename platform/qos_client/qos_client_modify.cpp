// Progress reports of a policy-modification transaction: the latest transaction's, in order.
#include "platform/qos_client/qos_client_modify.h"

#include "platform/qos_client/policy_modify.h"

namespace
{

// The reports of the latest transaction: a report of another one starts the list again (kept,
// every edit's reports stayed: three per target, for as long as the program ran).
std::vector<qos_client_modify_report> reports;

} // namespace

int qos_client_modify_status(uint32_t tid, uint32_t, uint32_t, uint32_t,
                             const qos_client_modify_status_t *status)
{
    if (!status)
        return 22;
    if (!reports.empty() && reports.back().tid != tid)
        std::vector<qos_client_modify_report>().swap(reports);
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
