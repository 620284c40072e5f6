// The control command "last_refusal": the last refusal of an attachment on one interface and
// direction, as the system log wrote it, until an attach there succeeds or the attachment is
// removed. korvctl's `show interface` prints it where no policy is attached. Registered when the
// program starts (a static registrar, as "inconsistency"); runs on the loop thread.
//
//   {"cmd": "last_refusal", "ifh", "dir"}
//
// Answer: "refusal": null, or {"text", "code"}.
#include <cstdint>
#include <string>

#include "agent/core/qos_ea_refusal.h"
#include "platform/runtime/runtime.h"

namespace
{

using plat::json;

json ctl_last_refusal(const json &req)
{
    std::string err;
    uint64_t ifh = 0, dir = 0;
    if (!plat::json_uint_field(req, "ifh", UINT32_MAX, &ifh, &err) ||
        !plat::json_uint_field(req, "dir", 1, &dir, &err))
        return {{"ok", false}, {"error", err}};
    const qos_ea_refusal *r = qos_ea_last_refusal(uint32_t(ifh), uint32_t(dir));
    if (!r)
        return {{"ok", true}, {"refusal", nullptr}};
    return {{"ok", true}, {"refusal", {{"text", r->what}, {"code", uint64_t(r->rc)}}}};
}

const struct refusal_registrar {
    refusal_registrar() { plat::ctl_register("last_refusal", ctl_last_refusal); }
} registrar;

} // namespace
