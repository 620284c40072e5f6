// Interface-manager client calls and the stand-in interface manager behind them.
//
// Client side (the names and argument orders the programs call): bind the interface manager's
// control server, get the binding's connection id, register a message callback with its message
// filter, send batch replies (`imc_ea_notif_reply`), unregister and unbind.
//
// Stand-in side: the interface manager lives inside the program's platform. A driver (control
// commands "im_send", "im_replies", "im_deliveries", "im_conn"; or the test API in
// im_standin.h) makes it build message batches and deliver each one to the registered callback
// as an event of the program's own event loop (a pulse on the event manager named in the
// registration), records what every callback answered, and records every reply.
//
// The filter record: u32 kind at 0 (4: execution agent), u16 service at 4 (must equal the bind
// parameter, 10 for QoS), u8 last command at 6 (commands above it are not delivered).
// Memory: contexts are owned by the stand-in; a binding's context is valid until it is unbound.
// Messages live until the callback returns; replies are copied during imc_ea_notif_reply.
// Thread-safety: every call is safe from any thread; callbacks run on the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/im_msg.h"

struct event_mgr;

// The client context of a message callback: what the client library knows of the message.
struct imc_msg_info {
    uint64_t msg_bytes; // length of the message the first record starts
    uint32_t cb_handle; // handle of the callback being called
    uint32_t rsvd;
};

// A message callback: (client context, first record of the batch) -> the answer.
typedef int (*imc_msg_cb_fn)(void *client_ctx, void *first_record);

#pragma pack(push, 1)
struct imc_msg_filter {
    uint32_t kind;    // IMC_FILTER_KIND_EA
    uint16_t service; // the bind parameter
    uint8_t last_cmd; // highest command delivered
    uint8_t rsvd;
};
struct imc_cb_reg {
    event_mgr *evm;               // 0: where the callback runs
    const imc_msg_filter *filter; // 8
    uint8_t rsvd_16[64];
    imc_msg_cb_fn msg_cb; // 80
    void *rsvd_88;        // 88: 0
};
#pragma pack(pop)
static_assert(sizeof(imc_msg_filter) == 8);
static_assert(offsetof(imc_cb_reg, filter) == 8);
static_assert(offsetof(imc_cb_reg, msg_cb) == 80);
static_assert(offsetof(imc_cb_reg, rsvd_88) == 88);
static_assert(sizeof(imc_cb_reg) == 96);

constexpr uint32_t IMC_FILTER_KIND_EA = 4;
constexpr int IMC_SCOPE_RP = 2;
constexpr int IMC_SCOPE_LC = 4;
// Pulse code the stand-in attaches on a registration's event manager to deliver batches.
constexpr int IMC_DELIVERY_PULSE = 0xfe10;

// Failures of the client calls (the interface manager's error-code space).
constexpr int IMC_ERR_INVALID = 0x43d40400;   // a missing or malformed argument, unknown context
constexpr int IMC_ERR_FAULT = 0x43d40600;     // an injected failure (fault "<call name>")
constexpr int IMC_ERR_NOT_BOUND = 0x43d40800; // the context's binding was closed

// ---- Binding -------------------------------------------------------------------------------
// Binds the control server for the service *bind_param in scope 2 or 4; stores the new context
// in *out_ctx. Answers 0 or a failure (then *out_ctx is untouched).
int imc_control_server_bind(const uint32_t *bind_param, int scope, void **out_ctx);
// Releases a binding and every callback registered on it; answers 0 or IMC_ERR_INVALID.
int imc_control_server_unbind(void *ctx);
// Stores the binding's connection id in *out_connid; answers 0 or a failure.
int imc_conn_ctx_to_connid(void *ctx, int flags, int *out_connid);

// ---- Callbacks -----------------------------------------------------------------------------
// Registers reg's message callback with its filter on the binding; stores the new handle
// (non-zero) in *out_handle. Refuses a missing event manager, callback or filter, and a filter
// whose kind is not 4 or whose service is not the bound one.
int imc_register_callback(void *ctx, const imc_cb_reg *reg, int flags, uint32_t *out_handle);
// Removes a registered callback; answers 0 or IMC_ERR_INVALID for an unknown handle.
int imc_unregister_callback(void *ctx, uint32_t handle, int flags);

// ---- Replies -------------------------------------------------------------------------------
// Records a reply of n records (copies it); answers 0, or a failure for an unknown or closed
// binding, n of 0 or a null reply. The reply stays the caller's.
int imc_ea_notif_reply(void *ctx, uint32_t n, const im_notif_reply *reply);

// ---- Interface names -----------------------------------------------------------------------
// Writes the card's name of each of the `count` handles into `names` (64 bytes each, at most 63
// characters and a NUL) and a result per handle into `results` (0, or 2 for a handle the card
// does not name: its name is left empty). `ctx` and `zero` are not read. Answers 0, or 22 for a
// missing array.
int imc_interface_name(void *ctx, uint32_t count, const uint32_t *ifhs, uint32_t zero, char *names,
                       uint32_t *results);
