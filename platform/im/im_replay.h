// The stand-in interface manager's replay of configured attachments: whenever an execution
// agent registers its message callback (it connected, or connected again), every attachment of
// the configuration ("attachments" of config.json, each record as "im_send" takes it) is
// delivered as one caps-add batch, followed by the end of the replay (command 9), as the real
// interface manager does after an agent restart.
//
// Hooks imc_register_callback: the first registration of an open binding queues the replay on
// the registering program's own event loop.
// Control command "im_replay" replays at once. Thread-safe.
#pragma once

#include <string>

namespace plat
{

// Delivers the configured attachments and the end of the replay; returns false with *err when
// no agent is registered or a record is malformed.
bool im_replay(std::string *err);
// Registers "im_replay" and the registration hook (once; later calls do nothing).
void im_replay_start();

} // namespace plat
