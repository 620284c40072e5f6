// Result codes of the platform's error-code space that the programs return and send.
// 0 is success; every fallible operation returns one of these 32-bit codes. The codes reach the
// interface manager in reply status arrays, so their values are a wire format.
#pragma once

#include <cstdint>

using qos_rc = uint32_t;

constexpr qos_rc QOS_EA_OK = 0;
constexpr qos_rc QOS_EA_ERR_INVALID = 0x4fe10400;  // invalid argument, missing object, not ready
constexpr qos_rc QOS_EA_ERR_NOMEM = 0x4fe10200;    // allocation failure
constexpr qos_rc QOS_EA_ERR_DEFERRED = 0x4fe14800; // a caps remove was deferred (success)
constexpr qos_rc QOS_EA_ERR_SUBSCRIBERS_PRESENT = 0x4fdf4e00;
constexpr qos_rc QOS_EA_ERR_SPI_OTHER_PARENT = 0x4fe16600;
constexpr qos_rc QOS_EA_ERR_BINDING_REFUSED = 0x4fe17c00;
constexpr qos_rc QOS_EA_ERR_PRM_DOWN_1 = 0x4b2fb200; // resource manager down
constexpr qos_rc QOS_EA_ERR_PRM_DOWN_2 = 0x4b2fb400; // resource manager down
constexpr qos_rc QOS_EA_ERR_UIDB_DOWN = 0x4fdf4400;  // micro-IDB server down

// Plain values used at the edges.
constexpr qos_rc QOS_RC_NOT_FOUND = 2;
constexpr qos_rc QOS_RC_AGAIN = 11;
constexpr qos_rc QOS_RC_NO_MEMORY = 12;
constexpr qos_rc QOS_RC_EXISTS = 17;
constexpr qos_rc QOS_RC_MISSING_ARG = 22;

// Refusals of an interface-manager message that is malformed (outside input).
constexpr qos_rc QOS_EA_ERR_MSG_TRUNCATED =
    0x4fe1f200; // a record or its data runs past the message
constexpr qos_rc QOS_EA_ERR_MSG_RECORD_LEN = 0x4fe1f400; // record_len shorter than one record
constexpr qos_rc QOS_EA_ERR_MSG_COUNT = 0x4fe1f600;      // a count of 0 or one that does not fit
constexpr qos_rc QOS_EA_ERR_MSG_INIT_DATA =
    0x4fe1f800;                                    // init data missing or shorter than its header
constexpr qos_rc QOS_EA_ERR_MSG_NAME = 0x4fe1fa00; // a name without its terminator
