// Statuses by name: the one table of common/result_text, so that a reply and a log line name a
// refusal alike.
#include "platform/im/im_status_text.h"

#include "common/result_text.h"

namespace plat
{

std::string im_status_text(qos_rc rc)
{
    return qos_rc_describe(rc);
}

} // namespace plat
