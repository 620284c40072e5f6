// Control socket, server side: the listening socket "<runtime dir>/ctl/<program>.sock", the line
// buffers of its clients, and the built-in commands "ping", "fault", "clock" and "ready"
// (ctl_ready.h).
//
// The server knows no event loop: whoever owns the loop (the event manager) watches the
// listening descriptor and each client descriptor and calls the functions below when they are
// readable (and, while answers wait, writable), so every request is dispatched on that loop and
// the loop never waits on a client. Requests are JSON objects, one per
// line; each gets one JSON line back (docs/control-protocol.md).
// Memory: the server owns its descriptors, the lock file and each connection's buffers. Threads:
// call from the loop thread only.
#pragma once

#include <string>
#include <sys/types.h>

// ---- Program name -------------------------------------------------------------------------
// Names the program's control socket; defaults to program_invocation_short_name.
void plat_ctl_set_name(const char *name);
// Returns the program name the control socket uses.
std::string plat_ctl_name();

// ---- Program start ------------------------------------------------------------------------
// Checks what a program needs before it starts: its line-card description and management
// configuration ("card.json", "config.json") read cleanly, and no other process of the same
// program name runs on this runtime directory (the lock "ctl/<program>.lock", held until the
// process ends). Returns 0, or -1 after writing the reason to standard error.
int plat_program_start(void);
// Takes the lock "<runtime dir>/ctl/<program>.lock" unless this process holds it already.
// Returns 0, or -1 with the running holder described in *holder.
int ctl_server_lock(std::string *holder);

// ---- Serving ------------------------------------------------------------------------------
// Creates the control directory, takes the lock (unless the program already holds it), removes
// a stale socket and listens; registers the built-in commands. The socket file is made 0600
// (owner only) whatever the umask, before the socket listens. Returns the listening descriptor
// (non-blocking) or -1; -1 also when another live process of the same name holds the lock, whose
// socket is then left alone.
int ctl_server_listen();
// Accepts one pending client; returns its descriptor (non-blocking) or -1 when none is pending.
// A client whose peer credentials name another user than the program's own or root gets one
// error line and is closed; the next pending client is looked at instead.
int ctl_server_accept(int listen_fd);
// True when a client running as peer_uid may use the control socket of a program running as
// own_uid: the same user, or root. The socket drives fault injection and interface-manager
// messages, so nobody else may.
bool ctl_peer_allowed(uid_t peer_uid, uid_t own_uid);
// Reads what `fd` has, dispatches every complete line with plat::ctl_dispatch, queues the
// answers and writes as much of them as the socket takes; never waits. Returns
// CTL_SERVE_IDLE when nothing waits to be written, CTL_SERVE_WRITE when answers wait for the
// socket to become writable (call again then), or -1 when the client has gone, misbehaved or
// let its queue pass CTL_MAX_QUEUED_BYTES (the descriptor is then closed and forgotten).
int ctl_server_serve(int fd);
// Closes one client and forgets what it had pending.
void ctl_server_drop(int fd);
// Closes the listening socket, every client and removes the socket file; releases the lock if
// ctl_server_listen took it.
void ctl_server_close(int listen_fd);

constexpr int CTL_SERVE_IDLE = 0;
constexpr int CTL_SERVE_WRITE = 1;
// Longest request line accepted; a longer one is answered with an error and closes the client.
constexpr size_t CTL_MAX_LINE_BYTES = 1u << 20;
// Most answer bytes a connection may leave unread; past it the connection is closed.
constexpr size_t CTL_MAX_QUEUED_BYTES = 16u << 20;
