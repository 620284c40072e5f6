// The code table of im_status_text(). Codes are listed by value; agent modules own their constants,
// so this table repeats the values it names rather than reaching up into agent headers.
#include "platform/im/im_status_text.h"

#include <cstdio>

namespace
{

struct rc_name {
    qos_rc rc;
    const char *text;
};

constexpr rc_name rc_names[] = {
    {QOS_EA_OK, "ok"},
    {QOS_RC_NOT_FOUND, "not found"},
    {QOS_RC_AGAIN, "try again"},
    {QOS_RC_NO_MEMORY, "out of memory"},
    {16, "service fragment outside a sub-interface"},
    {QOS_RC_EXISTS, "already exists"},
    {QOS_RC_MISSING_ARG, "missing argument"},
    {QOS_EA_ERR_INVALID, "invalid argument"},
    {QOS_EA_ERR_NOMEM, "allocation failed"},
    {QOS_EA_ERR_DEFERRED, "deferred"},
    {QOS_EA_ERR_SUBSCRIBERS_PRESENT, "subscribers present"},
    {QOS_EA_ERR_SPI_OTHER_PARENT, "shared policy instance under another parent"},
    {QOS_EA_ERR_BINDING_REFUSED, "binding refused"},
    {QOS_EA_ERR_PRM_DOWN_1, "resource manager down"},
    {QOS_EA_ERR_PRM_DOWN_2, "resource manager down"},
    {QOS_EA_ERR_UIDB_DOWN, "micro-IDB server down"},
    {QOS_EA_ERR_MSG_TRUNCATED, "record runs past the message"},
    {QOS_EA_ERR_MSG_RECORD_LEN, "bad record length"},
    {QOS_EA_ERR_MSG_COUNT, "bad record count"},
    {QOS_EA_ERR_MSG_INIT_DATA, "init data missing or short"},
    {QOS_EA_ERR_MSG_NAME, "name not terminated"},
    {0x4fdf6000, "main interface lacks a port shaper"},
    {0x4fdf1000, "shared policy instance list full"},
    {0x4fdf0e00, "shared policy instance in the other direction"},
    {0x4fe16000, "shared policy instance id not found"},
    {0x4fe16200, "shared policy instance not found"},
    {0x4fe16400, "shared policy instance without a record"},
    {0x4fe15800, "shared policy instance name used under another main interface"},
    {0x4fdf5a00, "shared policy instance on a subscriber parent"},
    {0x4fdf5200, "policy refused at a subscriber's root"},
    {0x4fe13e00, "policy has too many levels"},
    {0x4fad1000, "child and parent policers coupled"},
    {0x4fe14000, "bad class-map mode"},
    {0x4fad1c00, "too many match values"},
    {0x4fdf4800, "ethertype match refused"},
    {0x4fdf2a00, "match kind refused"},
    {0x4fd2e200, "admission control without a parent"},
    {0x4fd2e000, "flow key mask mode refused"},
    {0x4fd2de00, "flow key needs exactly one key"},
    {0x4fd2f200, "flow key without idle timeout"},
    {0x4fd2ea00, "flow key idle timeout out of range"},
    {0x4fd2dc00, "flow key maximum count"},
    {0x4fd28600, "queuing refused on satellite ingress"},
    {0x4fd2a400, "service fragment defined but not referred to"},
    {0x4fd2a600, "service fragment not defined"},
    {0x4fd2a800, "service fragment parent not found"},
    {0x4fd2aa00, "service fragment does not match"},
    {0x4fdf0400, "three-parameter priority refused"},
    {0x4fdf0a00, "queuing refused on ingress"},
    {0x4fdf1c00, "bandwidth and bandwidth remaining together"},
    {0x4fdf2c00, "key manager compile failed"},
};

} // namespace

namespace plat
{

std::string im_status_text(qos_rc rc)
{
    for (const rc_name &n : rc_names)
        if (n.rc == rc)
            return n.text;
    char buf[32];
    std::snprintf(buf, sizeof(buf), rc < 0x10000 ? "code %u" : "code 0x%08x", rc);
    return buf;
}

} // namespace plat
