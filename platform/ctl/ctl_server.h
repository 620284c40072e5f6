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

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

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
// A holder that is gone or going (its pid ended, is a zombie, is exiting or has a kill pending,
// as right after a kill -9 while the kernel tears it down) is waited for, retrying every
// CTL_LOCK_RETRY_MS of platform time for at most CTL_LOCK_WAIT_MS; a live holder is refused at
// once. Returns 0, or -1 with the holder described in *holder.
int ctl_server_lock(std::string *holder);
// How long a start waits for a lock holder that is going away, and how often it looks again.
constexpr uint64_t CTL_LOCK_WAIT_MS = 5000;
constexpr uint64_t CTL_LOCK_RETRY_MS = 20;

// ---- Serving ------------------------------------------------------------------------------
// Creates the control directory, takes the lock (unless the program already holds it), removes
// a stale socket and listens; registers the built-in commands. The socket file is made 0600
// (owner only) whatever the umask, before the socket listens. Returns the listening descriptor
// (non-blocking) or -1; -1 also when another live process of the same name holds the lock, whose
// socket is then left alone.
int ctl_server_listen();
// Takes one waiting client. Returns its descriptor (non-blocking) to watch and serve, or:
// CTL_ACCEPT_REFUSED when the client was told why it is not served and closed (it runs as
// another user than the program's own or root, CTL_MAX_CLIENTS are connected already and none of
// them has been idle for CTL_GIVE_WAY_IDLE_MS, or the process has no descriptor left for it):
// call again for the next one; CTL_ACCEPT_NONE when nobody waits; CTL_ACCEPT_STALLED when a
// client waits that cannot be taken now (no descriptor even for refusing it; errno says why):
// stop watching the listening socket until a client closes or a delay has passed, rather than
// being woken for it again at once.
// At CTL_MAX_CLIENTS, the connection idle longest (nothing unanswered or unwritten, idle for at
// least CTL_GIVE_WAY_IDLE_MS) gives way to the new client, so that idle clients cannot lock an
// operator out: it is told so and its descriptor is set in *gave_way (else -1), for the caller to
// stop watching and close with ctl_server_drop.
int ctl_server_accept(int listen_fd, int *gave_way);
// True when a client running as peer_uid may use the control socket of a program running as
// own_uid: the same user, or root. The socket drives fault injection and interface-manager
// messages, so nobody else may.
bool ctl_peer_allowed(uid_t peer_uid, uid_t own_uid);
// Reads what `fd` has (while less than a line's limit waits unanswered), answers at most
// CTL_REQUESTS_PER_TURN complete lines, queues the answers and writes as much of them as the
// socket takes; never waits. Returns a combination of CTL_SERVE_WRITE (answers wait for the
// socket to become writable: call again then), CTL_SERVE_MORE (requests wait to be answered:
// call again at the next turn of the loop, after other work) and CTL_SERVE_EOF (the client has
// ended its sending side: its readability says nothing more), CTL_SERVE_IDLE (0) when none,
// or -1 when the connection ended: the client has gone and everything it asked was answered, it
// misbehaved, or it let its answers pass CTL_MAX_QUEUED_BYTES (the descriptor is then closed and
// forgotten). A last request without its newline before the client's end is answered too. A line
// over CTL_MAX_LINE_BYTES is answered with an error; the connection then reads no request any
// more, shuts its sending side once the answer is written, and discards what the client still
// sends (at most CTL_MAX_QUEUED_BYTES) until the client closes, so that the client can read the
// answer instead of meeting a reset.
int ctl_server_serve(int fd);
// ---- Serving from inside long work ----------------------------------------------------------
// A program inside long work on its loop (a replay batch, a policy edit over thousands of
// interfaces, itself perhaps the answer to a control request) calls these between two steps of
// it, through event_serve_control (evm.h), so that an operator asking how far it is gets an
// answer meanwhile. Only the commands that read and change nothing of the work are answered so:
// "ping" and "ready" (ctl_server_answers_while_busy).
bool ctl_server_answers_while_busy(const std::string &cmd);
// The connected clients' descriptors, but the one whose request is being answered now.
std::vector<int> ctl_server_other_clients();
// Reads what `fd` has and answers the complete requests at its head that
// ctl_server_answers_while_busy takes, stopping at the first other one (it waits for the loop,
// answers keep their order); writes what the socket takes. Never closes the connection: one that
// failed or ended is left for the loop to see. Returns the CTL_SERVE_* bits as ctl_server_serve.
int ctl_server_serve_while_busy(int fd);

// The platform time (plat::now_ms) at which the longest idle client has been idle for
// CTL_IDLE_TIMEOUT_MS; UINT64_MAX when no client is connected.
uint64_t ctl_server_next_expiry_ms();
// Returns the clients that have neither sent nor taken a byte for CTL_IDLE_TIMEOUT_MS by
// `now_ms`; the caller stops watching each and closes it with ctl_server_drop.
std::vector<int> ctl_server_idle_clients(uint64_t now_ms);
// Closes one client and forgets what it had pending.
void ctl_server_drop(int fd);
// Closes the listening socket, every client and removes the socket file; releases the lock if
// ctl_server_listen took it.
void ctl_server_close(int listen_fd);

constexpr int CTL_SERVE_IDLE = 0;
constexpr int CTL_SERVE_WRITE = 1;
constexpr int CTL_SERVE_MORE = 2;
constexpr int CTL_SERVE_EOF = 4;
constexpr int CTL_ACCEPT_NONE = -1;
constexpr int CTL_ACCEPT_REFUSED = -2;
constexpr int CTL_ACCEPT_STALLED = -3;
// Longest request line accepted; a longer one is answered with an error and ends the client.
constexpr size_t CTL_MAX_LINE_BYTES = 1u << 20;
// Most answer bytes a connection may leave unread; past it the connection is closed.
constexpr size_t CTL_MAX_QUEUED_BYTES = 16u << 20;
// Longest answer sent: a longer one is replaced by a refusal that gives its size and how to ask
// the command for part of it (plat::ctl_narrowing), so that the connection stays.
constexpr size_t CTL_MAX_ANSWER_BYTES = CTL_MAX_QUEUED_BYTES;
// Requests of one connection answered per turn of the loop: a client that sends thousands at
// once holds the loop for one request's time before other clients and events are served.
constexpr size_t CTL_REQUESTS_PER_TURN = 1;
// Clients connected at once; one more takes the place of the one idle longest, or is told so
// and closed when every one is busy or was active within CTL_GIVE_WAY_IDLE_MS.
constexpr size_t CTL_MAX_CLIENTS = 64;
constexpr uint64_t CTL_GIVE_WAY_IDLE_MS = 1000;
// A client that neither sends nor reads for this long (platform time) is closed.
constexpr uint64_t CTL_IDLE_TIMEOUT_MS = 60000;
