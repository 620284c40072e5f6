// Event manager: one epoll loop per manager, fed by pulses, timers, connection events, request
// messages on the manager's resource path, and file descriptors of other platform services.
//
// Keeps: per manager, its epoll set, a wake-up eventfd, the listening socket of its resource
// path ("/dev/<name>" names the Unix socket "<runtime dir>/dev/<name>.sock"), attached pulse
// codes, message handlers, timers and connections, the signals it is handed (a pipe and their
// functions), and the queue of events ready to dispatch.
// Memory: the manager owns everything it creates; connections and timers are released with the
// manager or by their own destroy call. A received message lives until its handler returns.
// Threads: a manager is driven by one thread (the one that calls event_block and
// zel_event_dispatch). event_send_async, event_manager_stop and event_conn_report may be called
// from any thread. Managers in different threads are independent. The first manager a process
// creates also serves the process's control socket (docs/control-protocol.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <signal.h>

typedef struct event_mgr event_mgr_t;
typedef struct event_conn event_conn_t;
typedef struct event_timer event_timer_t;

// Event-loop block record handed to event_block and zel_event_dispatch. The caller fills `evm`,
// `msg` and `msg_size_bytes` once; event_block fills the rest for the event it returns.
typedef struct event_context {
    event_mgr_t *evm;        // 0
    uint32_t flags;          // 8: unused, 0
    uint32_t pad_12;         // 12
    void *msg;               // 16: the caller's receive buffer
    uint64_t msg_size_bytes; // 24: its size
    uint32_t event_kind;     // 32: kind of the pending event (EVENT_KIND_*)
    uint32_t pad_36;         // 36
    void *event;             // 40: the pending event, owned by the manager
    int32_t rcvid;           // 48: receive id of a pending message, else -1
    uint32_t msg_len_bytes;  // 52: length of a pending message
} event_context_t;
static_assert(sizeof(event_context_t) == 56);
static_assert(offsetof(event_context_t, msg) == 16);
static_assert(offsetof(event_context_t, msg_size_bytes) == 24);
static_assert(offsetof(event_context_t, event) == 40);
static_assert(offsetof(event_context_t, rcvid) == 48);

enum event_kind : uint32_t {
    EVENT_KIND_NONE = 0,
    EVENT_KIND_PULSE = 1,
    EVENT_KIND_TIMER = 2,
    EVENT_KIND_MESSAGE = 3,
    EVENT_KIND_CONN_OPEN = 4,  // run a connection's open callback
    EVENT_KIND_CONN_EVENT = 5, // deliver 0x1000 / 0x2000 / 0x4000 to a connection
    EVENT_KIND_FD = 6,         // a watched descriptor is readable
};

// Connection event codes, also the bits of the notify mask.
constexpr uint32_t EVENT_CONN_OPENED = 0x1000;
constexpr uint32_t EVENT_CONN_CLOSED = 0x2000;
constexpr uint32_t EVENT_CONN_ERROR = 0x4000;

// event_conn_error on a connection that is not open (nothing to reset).
constexpr uint32_t EVENT_ERR_CONN_NOT_OPEN = 0x21200e00;
// Any other event_conn_* failure (bad argument, injected fault).
constexpr uint32_t EVENT_ERR_CONN_INVALID = 0x21200400;

// Delay before a connection that closed or was reset is opened again, on the platform clock.
constexpr uint64_t EVENT_CONN_REOPEN_MS = 1000;

// A pulse as its handler sees it.
typedef struct event_pulse {
    event_mgr_t *evm;
    int32_t code;
    void *value; // the sender's value; a pointer handed over with the pulse belongs to the handler
    void *arg;   // the argument given to event_async_attach
} event_pulse_t;

// A received request message as its handler sees it.
typedef struct message_context {
    event_mgr_t *evm;
    int32_t rcvid;      // answer with msg_reply(rcvid, ...)
    void *msg;          // the message bytes (valid until the handler returns)
    uint32_t len_bytes; // message length
    void *arg;          // the context given to event_message_attach
} message_context_t;

typedef void (*event_pulse_fn)(event_pulse_t *pulse);
typedef void (*event_msg_fn)(message_context_t *ctp);
typedef int (*event_conn_open_fn)(void *ctx);
typedef void (*event_conn_event_fn)(event_conn_t *conn, uint32_t cause, void *ctx);
typedef void (*event_timer_fn)(event_timer_t *timer, void *arg);
typedef void (*event_fd_fn)(int fd, void *arg);

// The message filter: a message goes to the first handler whose type and subtype match the u16
// words at offsets 0 and 2 of the message; a zero type matches every message.
typedef struct event_msg_filter {
    uint16_t type;
    uint16_t subtype;
    uint8_t reserved[16];
} event_msg_filter_t;
static_assert(sizeof(event_msg_filter_t) == 20);

// ---- Managers -----------------------------------------------------------------------------
// Returns a new manager listening on `path` ("/dev/<name>", name of letters, digits, '_', '-',
// '.'), or NULL (errno set). Does not start any thread.
event_mgr_t *event_manager_create(void *unused, const char *path, uint32_t flags, uint32_t unused2);
// Makes every later event_block of the manager fail; returns at once, from any thread.
void event_manager_stop(event_mgr_t *evm);
// Releases the manager, its socket, timers and connections; does not run pending events.
void event_manager_destroy(event_mgr_t *evm);
// Returns the manager's resource path as given at creation.
const char *event_manager_path(const event_mgr_t *evm);

// ---- The loop -----------------------------------------------------------------------------
// Blocks until an event is ready and records it in `ctx`; returns 0, or -1 once the manager has
// been stopped (errno EINTR) or on a broken context (errno EINVAL). Runs no callback.
int event_block(event_context_t *ctx);
// Runs the callback of the event that event_block recorded in `ctx`; returns 0, or -1 when there
// is none. Does not block.
int zel_event_dispatch(event_context_t *ctx, int flags);

// ---- Pulses -------------------------------------------------------------------------------
// Attaches `handler` to pulse `code` (0..0xffff); returns the code, or -1 (errno) when the code
// is taken or out of range.
int event_async_attach(event_mgr_t *evm, int code, event_pulse_fn handler, void *arg);
// Queues a pulse from any thread; returns 0, or -1 (errno ENOENT when nothing is attached to
// the code). On failure the value stays the caller's.
int event_send_async(event_mgr_t *evm, int code, void *value);
// Fills `sev` so that a POSIX timer created with it sends pulse `code` with `value` to the
// manager (a real-clock timer); returns 0 or -1.
int event_init_sigevent(event_mgr_t *evm, int code, void *value, uint32_t flags,
                        struct sigevent *sev);

// ---- Timers -------------------------------------------------------------------------------
// Returns a timer that first fires `first_ms` from now on the platform clock and then every
// `interval_ms` (0: once); NULL on failure. Expiries missed while the loop was busy (or while the
// fake clock jumped) coalesce into one event.
event_timer_t *event_timer_create(event_mgr_t *evm, uint64_t first_ms, uint64_t interval_ms,
                                  event_timer_fn fn, void *arg);
// Stops and frees the timer; a pending expiry is dropped.
void event_timer_destroy(event_timer_t *timer);

// ---- Connections --------------------------------------------------------------------------
// Creates a connection whose open callback `open_fn(ctx)` runs from the loop after
// event_conn_open; returns 0 or EVENT_ERR_CONN_INVALID.
uint32_t event_conn_create(event_conn_t **conn, event_mgr_t *evm, event_conn_open_fn open_fn,
                           void *ctx, uint32_t flags);
// Sets the callback for the events in `mask` (0x1000 | 0x2000 | 0x4000); returns 0 or an error.
uint32_t event_conn_notify(event_conn_t *conn, uint32_t mask, event_conn_event_fn fn);
// Schedules the open callback; a callback answering >= 0 opens the connection (0x1000), -1
// fails it (0x4000, not retried). Returns 0 or an error; does not run the callback itself.
uint32_t event_conn_open(event_conn_t *conn);
// Resets an open connection: delivers 0x4000 and opens it again after EVENT_CONN_REOPEN_MS.
// Returns 0, or EVENT_ERR_CONN_NOT_OPEN when it is not open.
uint32_t event_conn_error(event_conn_t *conn);
// Reports from any thread that the peer of every open connection whose open callback answered
// `connid` closed (0x2000) or failed (0x4000); such connections open again after the delay.
// Returns the number of connections told.
int event_conn_report(int connid, uint32_t cause);
// Returns 1 while the connection is open, else 0.
int event_conn_is_open(const event_conn_t *conn);
// Releases the connection; pending events for it are dropped.
void event_conn_destroy(event_conn_t *conn);

// ---- Request messages ---------------------------------------------------------------------
// Routes messages matching `filter` (may be NULL: all) on the manager's resource path to
// `handler`; returns 0 or -1.
int event_message_attach(event_mgr_t *evm, const event_msg_filter_t *filter, event_msg_fn handler,
                         void *ctx);
// Answers message `rcvid` with `status` and `size` bytes; returns 0, or -1 (errno ESRCH when the
// sender is gone or was answered already).
int msg_reply(int rcvid, int status, const void *msg, size_t size);
// Fails message `rcvid` so that the sender's msg_send returns -1 with errno `err`.
int msg_error(int rcvid, int err);

// Client side, usable from any process or thread.
// Connects to the resource path "/dev/<name>"; returns a connection id or -1 (errno).
int msg_connect(const char *path);
// Sends a request and waits for the answer; returns the reply status (>= 0 by convention) or -1
// (errno). At most `rbytes` of the reply are copied to `rmsg`; the rest is discarded.
int msg_send(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes);
// msg_send with a bound on the wait (wall clock; 0: none): -1 with errno ETIMEDOUT when it runs
// out. A connection that timed out is shut down (a late reply must not pass for the answer to a
// later request): later sends on it fail, and the caller connects again.
int msg_send_timed(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes,
                   uint32_t timeout_ms);
// Closes a connection id from msg_connect.
void msg_disconnect(int coid);

// Largest message or reply the channel carries.
constexpr size_t MSG_MAX_BYTES = 1u << 20;

// ---- Other platform services --------------------------------------------------------------
// Watches `fd` for reading; `fn(fd, arg)` runs from the loop when it is readable. Returns 0 or -1.
int event_fd_attach(event_mgr_t *evm, int fd, event_fd_fn fn, void *arg);
// Also calls the watch's function when `fd` is writable (on != 0) or no longer (on == 0).
// Returns 0, or -1 when `fd` is not watched.
int event_fd_want_write(event_mgr_t *evm, int fd, int on);
// Reports readability of `fd` (on != 0, the default) or no longer (on == 0: a descriptor whose
// peer has ended its side, watched for writability alone). Returns 0, or -1 when not watched.
int event_fd_want_read(event_mgr_t *evm, int fd, int on);
// Calls the watch's function once more at the next turn of the loop, readable or not, after the
// events ready by then: for a watcher that does a bounded part of its work per call. Returns 0,
// or -1 when `fd` is not watched.
int event_fd_again(event_mgr_t *evm, int fd);
// Stops watching `fd` (does not close it).
void event_fd_detach(event_mgr_t *evm, int fd);
// Returns the first manager the process created (the one that serves the control socket).
event_mgr_t *event_main_manager(void);
// From inside long work on the main manager's loop thread (between two batches of it): takes
// waiting control clients and answers the control requests that may be answered meanwhile
// ("ping", "ready": ctl_server_serve_while_busy), leaving every other request, in order, for the
// loop. Runs no other event; does nothing off the loop thread's work or when called from within
// itself. Cheap when nobody asks: one look at the sockets, at most every
// EVENT_SERVE_CONTROL_EVERY_MS.
void event_serve_control(void);
constexpr uint64_t EVENT_SERVE_CONTROL_EVERY_MS = 20;

// ---- Signals ------------------------------------------------------------------------------
// Runs `fn(signo, arg)` on the manager's loop, between two events, when signal `signo` arrives,
// instead of its default action. The handler the system runs only writes the signal's number
// to a pipe the loop watches, so `fn` may do anything a callback does. The first delivery puts
// the default action back: a second signal of the number ends the program as it would have,
// even when the loop never gets to the first. Returns 0, or -1 (errno) for SIGKILL, SIGSTOP, a
// number out of range or a pipe that cannot be made. The manager's destroy detaches its signals.
typedef void (*event_signal_fn)(int signo, void *arg);
int event_signal_attach(event_mgr_t *evm, int signo, event_signal_fn fn, void *arg);
// Gives signal `signo` its default action back and forgets its function.
void event_signal_detach(event_mgr_t *evm, int signo);
