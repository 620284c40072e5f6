// Statuses by name: "ok" for success, otherwise the platform's text of the code (the text the
// logs print), so that a reply and a log line name a refusal alike.
#include "platform/im/im_status_text.h"

#include "platform/log/syslog.h"

namespace plat
{

std::string im_status_text(qos_rc rc)
{
    return rc == QOS_EA_OK ? "ok" : cerr_strerror(rc);
}

} // namespace plat
