#include "agent/core/qos_ea_refusal.h"

#include <map>
#include <utility>

#include "agent/core/qos_ea_log.h"

namespace
{

struct collector {
    bool on = false;
    bool hold = false;
    std::vector<qos_ea_refusal> kept;
};

collector &col()
{
    static collector c;
    return c;
}

std::map<std::pair<uint32_t, uint32_t>, qos_ea_refusal> &last()
{
    static std::map<std::pair<uint32_t, uint32_t>, qos_ea_refusal> m;
    return m;
}

} // namespace

void qos_ea_log_refusal(const char *what, uint32_t rc)
{
    collector &c = col();
    if (c.on)
        c.kept.push_back({what ? what : "", rc});
    if (!c.hold)
        tarn_errmsg(&tarn_msg_rec_qos_ea_verify_failed, QOS_EA_VERIFY_SYSLOG_LEVEL,
                    what ? what : "", cerr_strerror(rc));
}

void qos_ea_refusals_collect(bool hold)
{
    col() = {true, hold, {}};
}

std::vector<qos_ea_refusal> qos_ea_refusals_collected()
{
    std::vector<qos_ea_refusal> out = std::move(col().kept);
    col() = {};
    return out;
}

void qos_ea_last_refusal_set(uint32_t ifh, uint32_t dir, const std::string &text, uint32_t rc)
{
    last()[{ifh, dir}] = {text, rc};
}

void qos_ea_last_refusal_clear(uint32_t ifh, uint32_t dir)
{
    last().erase({ifh, dir});
}

const qos_ea_refusal *qos_ea_last_refusal(uint32_t ifh, uint32_t dir)
{
    auto it = last().find({ifh, dir});
    return it == last().end() ? nullptr : &it->second;
}
