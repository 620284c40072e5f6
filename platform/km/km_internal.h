// What the key manager's files share: the contexts of the program (km.cpp), the TCAM model
// (km_tcam.cpp) and the "km" control command that prints both (km_show.cpp).
// Thread-safety: main thread of the program, as the public calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/km/km.h"
#include "platform/runtime/runtime.h"

namespace kmi
{

// One compiled policy map; a km_get_context() pointer points at one of these.
struct label {
    std::string name;
    uint32_t id = 0;
    uint32_t egress = 0;
    uint16_t num_classes = 0;
    uint16_t num_leaf = 0;
    uint8_t format = KM_FORMAT_KEY_OPT;
    uint8_t is_key_opt = 1;
    uint8_t is_l2_data_in_key = 0;
    uint8_t is_l2_data_in_key_only_vlan = 0;
    uint64_t recid = 0; // its record in the checkpoint table, 0 when not written
};

// The live context `ctx` points at, or null for a null or stale pointer (never dereferenced
// before it is found among the live ones).
const label *label_of(const void *ctx);
// The context of policy map `name`, or null.
const label *label_by_name(const std::string &name);
void for_each_label(const std::function<void(const label &)> &fn);
uint64_t chkpt_tblid();

// One attachment as the TCAM keeps it.
struct attachment {
    uint32_t chip = 0, egress = 0, ifh = 0, ul_ifh = 0;
    std::string policy;
    uint32_t label_id = 0;
    uint16_t qos_id = 0;
    uint8_t format = 0;
    uint8_t is_key_opt = 0;
    uint8_t is_l2_data_in_key = 0;
    uint8_t is_l2_data_in_key_only_vlan = 0;
    std::string results; // num_leaf x KM_TCAM_RESULT_SIZE bytes

    bool operator==(const attachment &) const = default;
};
// Calls fn for every attachment, ordered by chip, direction, ifh and ul_ifh.
void for_each_attachment(const std::function<void(const attachment &)> &fn);
// Forgets the TCAM model of the program and closes its file (the file stays).
void tcam_forget();

// The fault of platform call `call`: true when it fails now, with its code in *rc.
bool km_fault(const char *call, int *rc);

// The "km" control command.
plat::json ctl_km(const plat::json &request);

} // namespace kmi
