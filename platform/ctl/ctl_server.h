// Control socket, server side: the listening socket "<runtime dir>/ctl/<program>.sock", the line
// buffers of its clients, and the built-in commands "ping", "fault" and "clock".
//
// The server knows no event loop: whoever owns the loop (the event manager) watches the
// listening descriptor and each client descriptor and calls the functions below when they are
// readable, so every request is dispatched on that loop. Requests are JSON objects, one per
// line; each gets one JSON line back (docs/control-protocol.md).
// Memory: the server owns its descriptors and buffers. Threads: call from the loop thread only.
#pragma once

#include <string>

// ---- Program name -------------------------------------------------------------------------
// Names the program's control socket; defaults to program_invocation_short_name.
void plat_ctl_set_name(const char *name);
// Returns the program name the control socket uses.
std::string plat_ctl_name();

// ---- Serving ------------------------------------------------------------------------------
// Creates the control directory, removes a stale socket and listens; registers the built-in
// commands. Returns the listening descriptor (non-blocking) or -1.
int ctl_server_listen();
// Accepts one pending client; returns its descriptor (non-blocking) or -1 when none is pending.
int ctl_server_accept(int listen_fd);
// Reads what `fd` has, dispatches every complete line with plat::ctl_dispatch and writes the
// answers. Returns 0 while the client stays, -1 when it has gone or misbehaved (the descriptor
// is then closed and forgotten).
int ctl_server_serve(int fd);
// Closes the listening socket, every client and removes the socket file.
void ctl_server_close(int listen_fd);

// Longest request line accepted; a longer one closes the client.
constexpr size_t CTL_MAX_LINE_BYTES = 1u << 20;
