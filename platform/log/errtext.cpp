// The platform's error-text lookup: the sentences of common/result_text, so that a log line and
// a reply name a code alike.
#include "common/result_text.h"
#include "platform/log/syslog.h"

const char *cerr_strerror(uint32_t rc)
{
    return qos_rc_text(rc);
}
