// The stand-in interface manager's replay of configured attachments: whenever an execution
// agent registers its message callback (it connected, or connected again), every attachment the
// interface manager holds (those of the configuration, "attachments" of config.json, each record
// as "im_send" takes it, and those caps-add batches sent since, each as last sent, but those a
// caps-remove took off since) is delivered as one caps-add batch, followed by the end of the
// replay (command 9), as the real interface manager does after an agent restart.
//
// Hooks imc_register_callback: the first registration of an open binding queues the replay on
// the registering program's own event loop.
// Control command "im_replay" replays at once; "im_member" announces a bundle member joining or
// leaving. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/runtime/runtime.h"

namespace plat
{

// Delivers the configured attachments and the end of the replay; returns false with *err when
// no agent is registered or a record is malformed.
bool im_replay(std::string *err);
// The records a batch of a replay of `records` records holds at most (config.json's
// "replay_batch_size", else all of them).
size_t im_batch_size(size_t records);
// Sends the membership change of one bundle member: command 28 (`add` true, the member joins)
// or 29 (it leaves), one record per attachment the interface manager holds (config.json's and
// those caps-add batches sent since, a caps-remove aside) of the bundle, of an interface whose
// card "parent_ifh" is the bundle, or of a satellite interface whose redundant ICL ("icl_ifh") it
// is, each with the attachment's caps id and header and the
// member (with its member id `ul_id` in its replication record) as the affected list. Returns
// false with *err when no agent is registered or the bundle has no such attachment.
bool im_member_change(bool add, uint32_t bundle, uint32_t member, uint32_t ul_id, std::string *err);
// Notes the records of a caps-add (command 26) or caps-remove (27) batch sent by "im_send", for
// im_member_change and the replay; other commands are ignored.
void im_attachments_sent(uint16_t cmd, const json &records);
// Forgets the attachments noted (im_reset).
void im_attachments_sent_reset();
// Registers "im_replay", "im_member", "im_attr_bw" (plat::im_attr_notify), "im_ancp" (a
// configuration data item with an ANCP rate and broadband parameters), the registration hook
// and the policy store's hook that sends again, once config.json holds together, what its error
// refused (im_config_resend; once, later calls do nothing).
void im_replay_start();

} // namespace plat
