// Stand-in interface manager: replay of the configured attachments on every new registration.
#include "platform/im/im_replay.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <mutex>

#include "common/im_msg.h"
#include "platform/im/im_build.h"
#include "platform/im/im_standin.h"
#include "platform/im/imc_attr.h"
#include "platform/qos_client/policy_store.h"
#include "platform/runtime/busy.h"
#include "platform/runtime/runtime.h"

namespace plat
{
namespace
{

// Runs inside imc_register_callback, so the replay is queued on the registering program's loop.
// Attachments that a refused config.json refused and that the replay does not carry (sent by a
// driver) go again after it, once the file holds together.
void replay_on_register()
{
    std::string err;
    im_replay(&err);
    if (qc::store_error().empty())
        im_config_resend();
}

// The interface a configured attachment names, and whether it is `bundle`, one of its
// sub-interfaces, or a satellite interface whose redundant ICL `bundle` is (programmed on the
// ICL's members).
bool attached_to_bundle(const json &attachment, uint32_t bundle)
{
    if (!attachment.contains("ifh"))
        return false;
    uint32_t ifh = uint32_t(json_u64(attachment["ifh"]));
    if (ifh == bundle)
        return true;
    card_interface e;
    return card_interface_find(ifh, &e) &&
           (e.parent_ifh == bundle || (e.icl_redundant && e.icl_ifh == bundle));
}

// A counter clear of one interface: one request item of kind 1 per direction, each carrying
// the statistics parameter block in network byte order (the interface manager clears all of an
// interface's classes; it names no class).
json clear_request(const json &req)
{
    std::string err;
    uint64_t ifh = 0, dir = 2;
    if (!req.contains("ifh"))
        return {{"ok", false}, {"error", "im_clear needs \"ifh\""}};
    if (!json_uint_field(req, "ifh", UINT32_MAX, &ifh, &err) ||
        !json_uint_field(req, "dir", 1, &dir, &err))
        return {{"ok", false}, {"error", err}};
    json records = json::array();
    for (uint32_t d = 0; d < 2; d++) {
        if (dir != 2 && dir != d)
            continue;
        stats_req r{};
        r.if_type = htonl(1);
        r.caps_type = htonl(d);
        records.push_back(
            {{"ifh", ifh},
             {"caps", d ? IM_CAPS_EGRESS : IM_CAPS_INGRESS},
             {"dpc_type", IM_DPC_CLEAR_STATS},
             {"dpc_params", im_hex_encode(reinterpret_cast<const uint8_t *>(&r), sizeof r)}});
    }
    uint64_t seq = im_replies_next_seq();
    if (!im_send_json({{"im_cmd", IM_CMD_DPC}, {"records", records}}, &err))
        return {{"ok", false}, {"error", err}};
    return {{"items", records.size()}, {"from", seq}};
}

// The attachments sent since the start by caps-add batches ("im_send"), by interface and caps id,
// in the order first sent, each with its latest record, and those caps-remove batches took off
// since. The interface manager holds these as it holds config.json's, so a member change names
// them. A caps-remove takes the policy off, not the interface's caps: the interface still hears
// its members change, as one config.json names and a driver detached does, and the agent holds
// nothing of it for them. A replay leaves it out.
struct held_attachment {
    std::pair<uint64_t, uint64_t> key;
    json record; // the latest caps-add record, null when none was sent (config.json's stands)
    bool removed = false;
};

struct sent_attachments {
    std::mutex mu;
    std::vector<held_attachment> held;
};

sent_attachments &sent()
{
    static sent_attachments s;
    return s;
}

std::pair<uint64_t, uint64_t> attachment_key(const json &j)
{
    return {j.contains("ifh") ? json_u64(j["ifh"]) : 0,
            j.contains("caps") ? json_u64(j["caps"]) : uint64_t(IM_CAPS_INGRESS)};
}

// config.json's attachments, each as last sent since where it was, then those config.json lacks;
// without those taken off since when `attached_only`.
std::vector<json> held_attachments(const json &config, bool attached_only)
{
    std::vector<held_attachment> over;
    {
        auto &s = sent();
        std::lock_guard lk(s.mu);
        over = s.held;
    }
    std::vector<bool> laid(over.size(), false);
    std::vector<json> out;
    if (config.contains("attachments") && config["attachments"].is_array())
        for (const json &j : config["attachments"]) {
            size_t i = 0;
            while (i < over.size() && over[i].key != attachment_key(j))
                i++;
            if (i == over.size()) {
                out.push_back(j);
                continue;
            }
            laid[i] = true;
            if (!(attached_only && over[i].removed))
                out.push_back(over[i].record.is_null() ? j : over[i].record);
        }
    for (size_t i = 0; i < over.size(); i++)
        if (!laid[i] && !over[i].record.is_null() && !(attached_only && over[i].removed))
            out.push_back(over[i].record);
    return out;
}

} // namespace

void im_attachments_sent(uint16_t cmd, const json &records)
{
    if ((cmd != IM_CMD_CAPS_ADD && cmd != IM_CMD_CAPS_REM) || !records.is_array())
        return;
    bool add = cmd == IM_CMD_CAPS_ADD;
    auto &s = sent();
    std::lock_guard lk(s.mu);
    for (const json &j : records) {
        auto key = attachment_key(j);
        auto it = std::find_if(s.held.begin(), s.held.end(),
                               [&key](const held_attachment &e) { return e.key == key; });
        if (it == s.held.end())
            it = s.held.insert(s.held.end(), held_attachment{key, nullptr, false});
        if (add)
            it->record = j;
        it->removed = !add;
    }
}

void im_attachments_sent_reset()
{
    auto &s = sent();
    std::lock_guard lk(s.mu);
    s.held.clear();
}

bool im_member_change(bool add, uint32_t bundle, uint32_t member, uint32_t ul_id, std::string *err)
{
    uint16_t cmd = add ? IM_CMD_UL_ADD : IM_CMD_UL_REM;
    std::shared_ptr<const json> config_ref = doc_ref("config");
    const json &config = *config_ref;
    std::array<uint8_t, IM_REPL_DATA_BYTES> repl{};
    repl[0] = uint8_t(ul_id & 0xff); // the member id is the low 16 bits of the first word
    repl[1] = uint8_t((ul_id >> 8) & 0xff);
    std::vector<im_build_record> records;
    for (const json &j : held_attachments(config, false)) {
        if (!attached_to_bundle(j, bundle))
            continue;
        im_build_record r;
        // The attachment data as the interface manager holds it, as the replay sends it.
        if (!im_build_record_from_json(IM_CMD_CAPS_ADD, im_ancp_applied(j), &r, err))
            return false;
        r.affected.ifhs = {member};
        r.affected.repl = {repl};
        records.push_back(std::move(r));
    }
    if (records.empty()) {
        *err =
            "no attachment of bundle " + std::to_string(bundle) + " in config.json or sent since";
        return false;
    }
    return im_send(im_build_batch(cmd, std::move(records)), err);
}

size_t im_batch_size(size_t records)
{
    // "replay_batch_size" splits the replay into batches of at most that many records, as an
    // interface manager with many attachments sends them; absent or 0: one batch.
    std::shared_ptr<const json> config = doc_ref("config");
    if (config->contains("replay_batch_size") && json_u64((*config)["replay_batch_size"]) != 0)
        return size_t(json_u64((*config)["replay_batch_size"]));
    return records;
}

bool im_replay(std::string *err)
{
    std::shared_ptr<const json> config_ref = doc_ref("config");
    const json &config = *config_ref;
    std::vector<im_build_record> records;
    // What the interface manager holds now: a program that connects again (its connection was
    // lost) hears the attachments made and taken off since it first connected, as a fresh start
    // with that configuration would.
    for (const json &j : held_attachments(config, true)) {
        plat::busy(); // thousands of attachments take a while
        im_build_record r;
        // The interface's attachment data as the interface manager holds it: with the ANCP
        // rate reported since.
        if (!im_build_record_from_json(IM_CMD_CAPS_ADD, im_ancp_applied(j), &r, err))
            return false;
        records.push_back(std::move(r));
    }
    size_t per_batch = im_batch_size(records.size());
    im_replay_begin(records.size());
    for (size_t first = 0; first < records.size(); first += per_batch) {
        size_t end = std::min(records.size(), first + per_batch);
        std::vector<im_build_record> batch(std::make_move_iterator(records.begin() + first),
                                           std::make_move_iterator(records.begin() + end));
        im_message m = im_build_batch(IM_CMD_CAPS_ADD, std::move(batch));
        m.replay = true;
        if (!im_send(std::move(m), err)) {
            im_replay_begin(0); // no end of the replay will come to close it
            return false;
        }
    }
    if (im_send(im_build_batch(IM_CMD_EOR, {}), err))
        return true;
    im_replay_begin(0);
    return false;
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
        ctl_register("im_member", [](const json &req) -> json {
            std::string err, op;
            uint64_t bundle = 0, member = 0, ul_id = 0;
            if (req.contains("op") && req["op"].is_string())
                op = req["op"].get<std::string>();
            if (op != "add" && op != "remove")
                return {{"ok", false}, {"error", "im_member needs \"op\": \"add\" or \"remove\""}};
            if (!req.contains("bundle") || !req.contains("member"))
                return {{"ok", false}, {"error", "im_member needs \"bundle\" and \"member\""}};
            if (!json_uint_field(req, "bundle", UINT32_MAX, &bundle, &err) ||
                !json_uint_field(req, "member", UINT32_MAX, &member, &err) ||
                !json_uint_field(req, "ul_id", UINT16_MAX, &ul_id, &err) ||
                !im_member_change(op == "add", uint32_t(bundle), uint32_t(member), uint32_t(ul_id),
                                  &err))
                return {{"ok", false}, {"error", err}};
            return json::object();
        });
        ctl_register("im_clear", clear_request);
        ctl_register("im_attr_bw", [](const json &req) -> json {
            std::string err;
            uint64_t ifh = 0, kbps = 0;
            if (!req.contains("ifh") || !req.contains("kbps"))
                return {{"ok", false}, {"error", "im_attr_bw needs \"ifh\" and \"kbps\""}};
            if (!json_uint_field(req, "ifh", UINT32_MAX, &ifh, &err) ||
                !json_uint_field(req, "kbps", UINT32_MAX, &kbps, &err) ||
                !im_attr_notify(uint32_t(ifh), uint32_t(kbps), &err))
                return {{"ok", false}, {"error", err}};
            return json::object();
        });
        // An ANCP rate report with the subscriber line's broadband parameters: one configuration
        // data item (command 31, type 3) on the interface's egress caps.
        ctl_register("im_ancp", [](const json &req) -> json {
            if (!req.contains("ifh") || !req.contains("kbps"))
                return {{"ok", false}, {"error", "im_ancp needs \"ifh\" and \"kbps\""}};
            json hdr = {{"qos_bw", req["kbps"]}};
            for (const char *f :
                 {"intf_type", "l2_overhead", "bng_flags", "igmp_bw_usage", "min_shape_bw"})
                if (req.contains(f))
                    hdr[f] = req[f];
            json item = {{"ifh", req["ifh"]},
                         {"caps", req.value("caps", json(IM_CAPS_EGRESS))},
                         {"init_data_type", IM_DPC_CONFIG_DATA},
                         {"hdr", hdr}};
            std::string err;
            if (!im_send_json({{"im_cmd", IM_CMD_INIT_DATA_UPD}, {"records", {item}}}, &err))
                return {{"ok", false}, {"error", err}};
            // Sent: the interface manager holds it and replays it with the attachment.
            if (!im_ancp_keep(uint32_t(json_u64(req["ifh"])), uint32_t(json_u64(item["caps"])), hdr,
                              &err))
                return {{"ok", false}, {"error", "sent, but not kept for the replay: " + err}};
            return json::object();
        });
        // A subscriber's new attachment data: one policy-change item on the interface's caps,
        // as an initialisation-data update (command 31, type 4) or, with "dpc", as a request of
        // kind 4 (command 30). "second_policy" names a pair's second policy.
        ctl_register("im_policy_change", [](const json &req) -> json {
            if (!req.contains("ifh") || !req.contains("hdr") || !req["hdr"].is_object() ||
                !req["hdr"].contains("policy_name"))
                return {{"ok", false},
                        {"error", "im_policy_change needs \"ifh\" and a \"hdr\" with its "
                                  "\"policy_name\""}};
            if (req.contains("dpc") && !req["dpc"].is_boolean())
                return {{"ok", false}, {"error", "im_policy_change: \"dpc\" is not a bool"}};
            bool dpc = req.value("dpc", false);
            json item = {{"ifh", req["ifh"]},
                         {"caps", req.value("caps", json(IM_CAPS_EGRESS))},
                         {"hdr", req["hdr"]}};
            if (dpc) {
                item["dpc_type"] = IM_DPC_POLICY_CHANGE;
                item["dpc_params"] = "00000000";
            } else {
                item["init_data_type"] = IM_DPC_POLICY_CHANGE;
            }
            if (req.contains("latest")) {
                item["repl_type"] = IM_REPL_TYPE_LISTS;
                item["latest"] = req["latest"];
            }
            if (req.contains("second_policy"))
                item["second_policy"] = req["second_policy"];
            std::string err;
            uint16_t cmd = dpc ? IM_CMD_DPC : IM_CMD_INIT_DATA_UPD;
            if (!im_send_json({{"im_cmd", cmd}, {"records", {item}}}, &err))
                return {{"ok", false}, {"error", err}};
            return json::object();
        });
        im_set_register_hook(replay_on_register);
        // A corrected config.json attaches again what its error refused.
        qc::store_set_corrected_hook([] { im_config_resend(); });
    });
}

} // namespace plat
