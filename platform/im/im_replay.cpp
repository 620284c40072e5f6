// Stand-in interface manager: replay of the configured attachments on every new registration.
#include "platform/im/im_replay.h"

#include <mutex>

#include "platform/im/im_standin.h"
#include "platform/runtime/runtime.h"

namespace plat
{
namespace
{

// Runs inside imc_register_callback, so the replay is queued on the registering program's loop.
void replay_on_register()
{
    std::string err;
    im_replay(&err);
}

} // namespace

bool im_replay(std::string *err)
{
    json config = doc("config");
    std::vector<im_build_record> records;
    if (config.contains("attachments") && config["attachments"].is_array()) {
        for (const json &j : config["attachments"]) {
            im_build_record r;
            if (!im_build_record_from_json(IM_CMD_CAPS_ADD, j, &r, err))
                return false;
            records.push_back(std::move(r));
        }
    }
    if (!records.empty() && !im_send(im_build_batch(IM_CMD_CAPS_ADD, std::move(records)), err))
        return false;
    return im_send(im_build_batch(IM_CMD_EOR, {}), err);
}

void im_replay_start()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ctl_register("im_replay", [](const json &) -> json {
            std::string err;
            if (!im_replay(&err))
                return {{"ok", false}, {"error", err}};
            return json::object();
        });
        im_set_register_hook(replay_on_register);
    });
}

} // namespace plat
