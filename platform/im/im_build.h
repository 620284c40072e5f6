// Builder of interface-manager message batches for the stand-in interface manager and tests.
//
// A batch is built as one contiguous buffer: the records first (each record_len is one record),
// then the data they point at (attachment headers, member lists, request parameters), every
// pointer pointing inside the same buffer, as a real message would arrive. Records are described
// in host order; the attachment header is converted to network order on the way in.
// Memory: an im_message owns its bytes; moving it keeps the pointers valid, copying is disabled.
// Thread-safety: none needed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/im_msg.h"
#include "platform/runtime/runtime.h"

namespace plat
{

// One underlying-interface list as a driver describes it.
struct im_build_list {
    std::vector<uint32_t> ifhs;
    std::vector<std::array<uint8_t, IM_REPL_DATA_BYTES>> repl; // empty or one per member
    std::vector<std::vector<uint32_t>> bases;                  // empty or one per member
};

// One record as a driver describes it; fields the command does not use stay zero.
struct im_build_record {
    uint32_t ifh = 0;
    uint16_t proto = 0;
    uint16_t caps = IM_CAPS_INGRESS;
    uint16_t intf_type = 0;
    uint16_t id = 0;
    uint32_t index = 0;
    std::optional<qos_ea_init_data_hdr> hdr; // host order; becomes the start of the init data
    uint32_t init_data_extra_bytes = 0;      // zero bytes after the header
    std::string second_policy; // written after the header: the record carries a policy pair
    uint32_t repl_type = 0;
    uint32_t keep_failed_members = 0;
    uint32_t init_data_type = 0;
    uint32_t dpc_type = 0;
    std::vector<uint8_t> dpc_params;
    im_build_list latest, affected, new_or_deleted;
};

// A built message: the bytes and the number of records.
struct im_message {
    std::unique_ptr<uint64_t[]> words; // 8-byte aligned storage
    size_t size_bytes = 0;
    uint16_t cmd = 0;
    uint32_t count = 0;
    std::vector<im_build_record> records; // what was built, for reading replies against it
    // Sends of these records before this one: the stand-in sends records answered "try again"
    // once more in a batch of their own (im_standin.h), counted here.
    uint32_t resend = 0;
    bool replay = false; // the replay's own batch: never sent again (the agent reconnects for it)
    // Attaches again records the program refused for a refused config.json (im_standin.h):
    // counted as refused until delivered.
    bool config_resend = false;

    im_message() = default;
    im_message(im_message &&) = default;
    im_message &operator=(im_message &&) = default;
    uint8_t *bytes() const { return reinterpret_cast<uint8_t *>(words.get()); }
    const im_caps_record *first() const
    {
        return reinterpret_cast<const im_caps_record *>(bytes());
    }
};

// ---- Building ------------------------------------------------------------------------------
// Builds a batch of the records with opcode cmd; bulk_count is the number of records. An empty
// list builds one zero record (end of replay carries nothing else).
im_message im_build_batch(uint16_t cmd, std::vector<im_build_record> records);
// Copies raw bytes into a message as they are. Each offset in relocate names an 8-byte field
// whose value is an offset from the message start (0 stays null) and becomes the address inside
// the message. Answers false with *err when an offset lies outside the bytes.
bool im_build_raw(const std::vector<uint8_t> &raw, const std::vector<uint64_t> &relocate,
                  im_message *out, std::string *err);
// Returns a host-order header with the given policy name (truncated to 63 characters).
qos_ea_init_data_hdr im_build_hdr(const std::string &policy_name);

// ---- JSON ----------------------------------------------------------------------------------
// Reads a record from its JSON fields (numbers as JSON numbers or strings, "hdr" an object of
// header fields, lists as {"ifhs": [...], "repl": ["hex"...], "bases": [[...]...]},
// "dpc_params" as hex, "second_policy" the name of a pair's second policy). A caps add record gets
// a header by default. Answers false with *err on a field of the wrong kind.
bool im_build_record_from_json(uint16_t cmd, const json &j, im_build_record *out, std::string *err);
// Reads hex digits into bytes; false on an odd count or another character.
bool im_hex_decode(const std::string &hex, std::vector<uint8_t> *out);
// Writes bytes as lower-case hex.
std::string im_hex_encode(const uint8_t *bytes, size_t len);

} // namespace plat
