// Stand-in interface manager: replay of the configured attachments on every new registration.
#include "platform/im/im_replay.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/im/im_standin.h"
#include "platform/runtime/runtime.h"

namespace plat {
namespace {

// How often the watcher looks for a new registration (wall clock; it is the platform's own
// machinery, not a delay of the program).
constexpr auto replay_poll = std::chrono::milliseconds(10);

void replay_watch() {
  bool was_registered = false;
  for (;;) {
    bool registered = im_registered();
    if (registered && !was_registered) {
      std::string err;
      im_replay(&err);
    }
    was_registered = registered;
    std::this_thread::sleep_for(replay_poll);
  }
}

} // namespace

bool im_replay(std::string *err) {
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

void im_replay_start() {
  static std::once_flag once;
  std::call_once(once, [] {
    ctl_register("im_replay", [](const json &) -> json {
      std::string err;
      if (!im_replay(&err))
        return {{"ok", false}, {"error", err}};
      return json::object();
    });
    std::thread(replay_watch).detach();
  });
}

} // namespace plat
