#include "platform/evm/evm.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/ctl/ctl_server.h"
#include "platform/evm/evm_wire.h"
#include "platform/evm/heap_trim.h"
#include "platform/log/capture.h"
#include "platform/log/syslog.h"
#include "platform/runtime/busy.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/unix_socket.h"

namespace
{

enum conn_state { CONN_IDLE, CONN_OPENING, CONN_OPEN, CONN_CLOSED };

// Tags in the high 32 bits of epoll data; the low 32 bits carry the descriptor.
enum watch_tag : uint64_t { TAG_WAKE = 1, TAG_TIMERFD, TAG_LISTEN, TAG_CLIENT, TAG_FD };

struct pending_event {
    event_kind kind = EVENT_KIND_NONE;
    int32_t code = 0;      // pulse code
    void *value = nullptr; // pulse value
    event_timer_t *timer = nullptr;
    event_conn_t *conn = nullptr;
    uint32_t cause = 0; // connection event
    bool reset = false; // the connection closes with this event and opens again later
    int fd = -1;        // watched descriptor
    int32_t rcvid = -1; // message
    std::vector<uint8_t> data;
};

struct pulse_handler {
    event_pulse_fn fn;
    void *arg;
};

struct msg_handler {
    event_msg_filter_t filter;
    event_msg_fn fn;
    void *arg;
};

struct fd_watch {
    event_fd_fn fn;
    void *arg;
    bool queued;
    bool want_read = true;   // report readability
    bool want_write = false; // also report writability
    bool again = false;      // report at the next poll whatever the descriptor says
};

struct msg_client {
    std::vector<uint8_t> buf;
};

} // namespace

struct event_timer {
    event_mgr_t *evm;
    uint64_t due_ms;
    uint64_t interval_ms;
    event_timer_fn fn;
    void *arg;
    bool armed;  // waits for its due time
    bool queued; // an expiry waits in the ready queue
};

struct event_conn {
    event_mgr_t *evm;
    event_conn_open_fn open_fn;
    void *ctx;
    uint32_t mask;
    event_conn_event_fn fn;
    conn_state state;
    std::atomic<int> connid; // read by event_conn_report from other threads
    event_timer_t *reopen;
};

struct event_mgr {
    std::string path;
    std::string sock_path;
    int epfd = -1;
    int wake_fd = -1;
    int timer_fd = -1;
    int listen_fd = -1;
    int ctl_fd = -1;            // the control socket, on the process's main manager only
    bool ctl_paused = false;    // the control socket is not watched until a client leaves
    bool listen_paused = false; // neither is listen_fd
    event_timer_t *accept_retry = nullptr; // watches a paused listening socket again
    uint64_t accept_delay_ms = 0;          // the retry delay of the stall going on; 0: accepts flow
    bool accept_told = false;              // the stall going on was said
    uint64_t accept_told_ms = 0;           // when a stall was last said
    event_timer_t *ctl_idle = nullptr;     // closes the control clients that went idle
    int clock_watch_id = 0;
    std::shared_ptr<std::atomic<int>> wake_for_clock;
    std::atomic<bool> stopped{false};

    std::mutex xmu; // guards `incoming` and `pulses`: other threads touch them
    std::deque<pending_event> incoming;
    std::map<int32_t, pulse_handler> pulses;

    std::deque<pending_event> ready; // loop thread only from here down
    std::unique_ptr<pending_event> current;
    uint32_t events_since_poll = 0;
    uint64_t last_poll_ms = 0; // busy_clock_ms() of the last look at the descriptors
    std::vector<event_timer_t *> timers;
    std::vector<event_conn_t *> conns;
    std::vector<msg_handler> msg_handlers;
    std::map<int, fd_watch> watches;
    std::vector<int> again_fds; // watches to report at the next poll (fd_watch::again)
    std::map<int, msg_client> clients;
    // Signals delivered through the loop: the pipe their handler writes to, and per signal
    // number its function.
    int signal_rd = -1, signal_wr = -1;
    std::map<int, std::pair<event_signal_fn, void *>> signals;
};

namespace
{

// ---- Process-wide registries ----------------------------------------------------------------

struct registry {
    std::mutex mu;
    event_mgr_t *main_evm = nullptr;
    std::vector<event_conn_t *> conns; // every connection of every manager
    int32_t next_rcvid = 1;
    std::map<int32_t, int> rcvids; // receive id -> client descriptor awaiting the answer
};

registry &reg()
{
    static registry *r = new registry; // used by other threads until exit
    return *r;
}

// The managers not yet destroyed. A sender may hold a manager's pointer past its destroy (a
// notification connection that outlived the loop it was opened on); it is refused instead of
// writing into freed memory. Its lock is held through a send so a destroy waits for it.
struct live_managers {
    std::mutex mu;
    std::vector<const event_mgr_t *> list;
};

live_managers &live()
{
    static live_managers *l = new live_managers; // used by other threads until exit
    return *l;
}

void wake(int fd)
{
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof(one));
    (void)n; // a full counter still wakes the loop
}

bool epoll_add(event_mgr_t *evm, int fd, uint64_t tag, uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = (tag << 32) | static_cast<uint32_t>(fd);
    return epoll_ctl(evm->epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

int listen_on(const char *path, std::string *file)
{
    sockaddr_un addr;
    if (!evm_resource_socket(path, file, &addr))
        return -1;
    std::string dir = plat::runtime_path("dev");
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return -1;
    return plat::listen_private(*file, 64);
}

// A timer of the platform's own, made without consulting the "event_timer_create" fault (a
// driver counting the program's timers must not meet these); disarmed until arm_timer_at().
event_timer_t *internal_timer(event_mgr_t *evm, event_timer_fn fn)
{
    auto *t = new event_timer{evm, 0, 0, fn, evm, false, false};
    evm->timers.push_back(t);
    return t;
}

// Arms a one-shot timer for `due_ms` (platform time); UINT64_MAX disarms it.
void arm_timer_at(event_timer_t *t, uint64_t due_ms)
{
    t->armed = due_ms != UINT64_MAX;
    t->due_ms = due_ms;
}

// Listening sockets whose accept failed for lack of descriptors are looked at again after this
// much platform time, or as soon as a client of theirs leaves; the delay doubles while the
// stall goes on, up to ACCEPT_RETRY_MAX_MS.
constexpr uint64_t ACCEPT_RETRY_MS = 100;
constexpr uint64_t ACCEPT_RETRY_MAX_MS = 5000;
// A stall is said at most once in this while: a program at its limit may stall and recover at
// every client, and each would otherwise write two lines.
constexpr uint64_t ACCEPT_TELL_EVERY_MS = 60000;

// The process's limit of open descriptors (its soft limit), for the texts; 0 when unknown.
unsigned long long descriptor_limit()
{
    rlimit lim{};
    return getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
               ? static_cast<unsigned long long>(lim.rlim_cur)
               : 0;
}

// Writes `line` on standard error and in the system log: an operator may watch either.
void say_stall(const std::string &line)
{
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
    zel_syslog(3, "%s", line.c_str());
}

// A listening socket (`what`) cannot take its waiting client (accept failed with `err`): watched
// again later, each time later while it lasts, and said once (and not again within
// ACCEPT_TELL_EVERY_MS).
void stall_accepts(event_mgr_t *evm, const char *what, int err)
{
    evm->accept_delay_ms = evm->accept_delay_ms == 0
                               ? ACCEPT_RETRY_MS
                               : std::min(2 * evm->accept_delay_ms, ACCEPT_RETRY_MAX_MS);
    uint64_t now = plat::now_ms();
    arm_timer_at(evm->accept_retry, now + evm->accept_delay_ms);
    if (evm->accept_told ||
        (evm->accept_told_ms && now < evm->accept_told_ms + ACCEPT_TELL_EVERY_MS))
        return;
    evm->accept_told = true;
    evm->accept_told_ms = now;
    unsigned long long limit = descriptor_limit();
    say_stall(std::string("the ") + what + " cannot take a waiting client: " + std::strerror(err) +
              (limit ? " (the limit of open files is " + std::to_string(limit) + ")" : "") +
              "; its clients wait until descriptors free up, looked at again every " +
              std::to_string(ACCEPT_RETRY_MAX_MS / 1000) +
              " s at most: raise the limit (ulimit -n, or LimitNOFILE= of the service) and "
              "restart, or see what holds the descriptors in /proc/" +
              std::to_string(getpid()) + "/fd");
}

// A client was taken: a stall that was said is over.
void accepts_flow(event_mgr_t *evm, const char *what)
{
    evm->accept_delay_ms = 0;
    if (!evm->accept_told)
        return;
    evm->accept_told = false;
    say_stall(std::string("the ") + what + " takes clients again");
}
// Clients taken (or refused) per listening socket and turn of the loop, so that a flood of
// connections is worked through between other events.
constexpr int ACCEPTS_PER_TURN = 16;

// ---- The control socket on the main manager -------------------------------------------------

void on_ctl_listen(int fd, void *arg);

// Arms the idle timer for the control client that goes idle first.
void arm_ctl_idle(event_mgr_t *evm)
{
    if (evm->ctl_idle)
        arm_timer_at(evm->ctl_idle, ctl_server_next_expiry_ms());
}

// Watches the control socket again after a pause (a client left, or the retry delay passed).
void resume_ctl_listen(event_mgr_t *evm)
{
    if (!evm->ctl_paused || evm->ctl_fd < 0)
        return;
    evm->ctl_paused = false;
    event_fd_attach(evm, evm->ctl_fd, on_ctl_listen, evm);
}

void end_ctl_client(event_mgr_t *evm, int fd)
{
    event_fd_detach(evm, fd);
    resume_ctl_listen(evm);
}

void on_ctl_client(int fd, void *arg)
{
    auto *evm = static_cast<event_mgr_t *>(arg);
    int rc = ctl_server_serve(fd);
    if (rc < 0) {
        end_ctl_client(evm, fd);
    } else {
        event_fd_want_read(evm, fd, !(rc & CTL_SERVE_EOF));
        event_fd_want_write(evm, fd, rc & CTL_SERVE_WRITE);
        if (rc & CTL_SERVE_MORE)
            event_fd_again(evm, fd); // the rest after what else is ready
    }
    arm_ctl_idle(evm);
}

void on_ctl_listen(int fd, void *arg)
{
    auto *evm = static_cast<event_mgr_t *>(arg);
    for (int n = 0; n < ACCEPTS_PER_TURN; n++) {
        int gave_way = -1;
        int c = ctl_server_accept(fd, &gave_way);
        if (gave_way >= 0) {
            event_fd_detach(evm, gave_way);
            ctl_server_drop(gave_way);
        }
        if (c == CTL_ACCEPT_REFUSED)
            continue;
        if (c == CTL_ACCEPT_NONE)
            break;
        if (c == CTL_ACCEPT_STALLED) {
            // A client waits that cannot be taken: being woken for it at once would spin.
            int err = errno;
            event_fd_detach(evm, fd);
            evm->ctl_paused = true;
            stall_accepts(evm, "control socket", err);
            break;
        }
        accepts_flow(evm, "control socket");
        if (event_fd_attach(evm, c, on_ctl_client, evm) != 0 && ctl_server_serve(c) >= 0)
            ctl_server_drop(c); // cannot watch it: serve what is there and let it go
    }
    arm_ctl_idle(evm);
}

// Monotonic milliseconds of the machine (not the platform clock, which a test may hold still):
// how long the loop has been busy.
uint64_t busy_clock_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void on_ctl_idle(event_timer_t *, void *arg)
{
    auto *evm = static_cast<event_mgr_t *>(arg);
    for (int fd : ctl_server_idle_clients(plat::now_ms())) {
        end_ctl_client(evm, fd);
        ctl_server_drop(fd);
    }
    arm_ctl_idle(evm);
}

void resume_listen(event_mgr_t *evm);

void on_accept_retry(event_timer_t *, void *arg)
{
    auto *evm = static_cast<event_mgr_t *>(arg);
    resume_ctl_listen(evm);
    resume_listen(evm);
}

void become_main(event_mgr_t *evm)
{
    {
        auto &r = reg();
        std::lock_guard lk(r.mu);
        if (r.main_evm)
            return;
        r.main_evm = evm;
    }
    evm->ctl_fd = ctl_server_listen();
    if (evm->ctl_fd >= 0) {
        event_fd_attach(evm, evm->ctl_fd, on_ctl_listen, evm);
        evm->ctl_idle = internal_timer(evm, on_ctl_idle);
    }
    plat::ctl_register("stop", [evm](const plat::json &) {
        event_manager_stop(evm);
        return plat::json{{"ok", true}};
    });
    plat::ctl_register("heap", [](const plat::json &) { return plat::heap_state_json(); });
    // Long loads of the platform at start (models, checkpoint tables) answer "ping" and "ready"
    // between two of their steps.
    plat::set_busy_hook(event_serve_control);
}

void leave_main(event_mgr_t *evm)
{
    auto &r = reg();
    {
        std::lock_guard lk(r.mu);
        if (r.main_evm != evm)
            return;
        r.main_evm = nullptr;
    }
    plat::set_busy_hook(nullptr);
    plat::ctl_unregister("stop");
    plat::ctl_unregister("heap");
    if (evm->ctl_fd >= 0) {
        event_fd_detach(evm, evm->ctl_fd);
        ctl_server_close(evm->ctl_fd);
        evm->ctl_fd = -1;
    }
}

// ---- Timers ---------------------------------------------------------------------------------

void queue_due_timers(event_mgr_t *evm)
{
    uint64_t now = plat::now_ms();
    for (event_timer_t *t : evm->timers) {
        if (!t->armed || t->due_ms > now || t->queued)
            continue;
        t->queued = true;
        if (t->interval_ms == 0) {
            t->armed = false;
        } else {
            uint64_t missed = (now - t->due_ms) / t->interval_ms + 1;
            t->due_ms += missed * t->interval_ms;
        }
        pending_event ev;
        ev.kind = EVENT_KIND_TIMER;
        ev.timer = t;
        evm->ready.push_back(std::move(ev));
    }
}

// Arms the timerfd for the earliest real-clock expiry; under the fake clock the clock watch
// wakes the loop instead.
void arm_timerfd(event_mgr_t *evm)
{
    itimerspec expiry{};
    if (!plat::fake_clock()) {
        uint64_t now = plat::now_ms();
        uint64_t earliest = UINT64_MAX;
        for (event_timer_t *t : evm->timers)
            if (t->armed && !t->queued)
                earliest = std::min(earliest, t->due_ms);
        if (earliest != UINT64_MAX) {
            uint64_t wait_ms = earliest > now ? earliest - now : 0;
            expiry.it_value.tv_sec = static_cast<time_t>(wait_ms / 1000);
            expiry.it_value.tv_nsec = static_cast<long>((wait_ms % 1000) * 1000000);
            if (wait_ms == 0)
                expiry.it_value.tv_nsec = 1;
        }
    }
    timerfd_settime(evm->timer_fd, 0, &expiry, nullptr);
}

template <typename Pred> void drop_events(event_mgr_t *evm, Pred pred)
{
    {
        std::lock_guard lk(evm->xmu);
        std::erase_if(evm->incoming, pred);
    }
    std::erase_if(evm->ready, pred);
    if (evm->current && pred(*evm->current))
        evm->current.reset();
}

// ---- Message clients ------------------------------------------------------------------------

// Watches the resource path's listening socket again after a pause.
void resume_listen(event_mgr_t *evm)
{
    if (!evm->listen_paused)
        return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = (uint64_t{TAG_LISTEN} << 32) | static_cast<uint32_t>(evm->listen_fd);
    if (epoll_ctl(evm->epfd, EPOLL_CTL_MOD, evm->listen_fd, &ev) == 0)
        evm->listen_paused = false;
}

void drop_client(event_mgr_t *evm, int fd)
{
    auto &r = reg();
    {
        std::lock_guard lk(r.mu);
        std::erase_if(r.rcvids, [fd](const auto &kv) { return kv.second == fd; });
        close(fd); // under the lock: a msg_reply in flight never sees the number reused
    }
    evm->clients.erase(fd);
    resume_listen(evm); // a descriptor is free again
}

// Moves every complete request frame of the client into the ready queue.
void take_frames(event_mgr_t *evm, int fd, msg_client &client)
{
    size_t off = 0;
    while (client.buf.size() - off >= sizeof(evm_wire_request)) {
        evm_wire_request hdr;
        std::memcpy(&hdr, client.buf.data() + off, sizeof(hdr));
        if (client.buf.size() - off - sizeof(hdr) < hdr.len_bytes)
            break;
        pending_event ev;
        ev.kind = EVENT_KIND_MESSAGE;
        const uint8_t *body = client.buf.data() + off + sizeof(hdr);
        ev.data.assign(body, body + hdr.len_bytes);
        {
            auto &r = reg();
            std::lock_guard lk(r.mu);
            ev.rcvid = r.next_rcvid++;
            if (r.next_rcvid <= 0)
                r.next_rcvid = 1;
            r.rcvids[ev.rcvid] = fd;
        }
        evm->ready.push_back(std::move(ev));
        off += sizeof(hdr) + hdr.len_bytes;
    }
    client.buf.erase(client.buf.begin(), client.buf.begin() + static_cast<ptrdiff_t>(off));
}

void read_client(event_mgr_t *evm, int fd)
{
    auto it = evm->clients.find(fd);
    if (it == evm->clients.end())
        return;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n > 0) {
            it->second.buf.insert(it->second.buf.end(), chunk, chunk + n);
            if (it->second.buf.size() >= sizeof(evm_wire_request)) {
                evm_wire_request hdr;
                std::memcpy(&hdr, it->second.buf.data(), sizeof(hdr));
                if (hdr.len_bytes > MSG_MAX_BYTES) { // not a peer that speaks this channel
                    drop_client(evm, fd);
                    return;
                }
            }
            take_frames(evm, fd, it->second);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        drop_client(evm, fd);
        return;
    }
}

void accept_clients(event_mgr_t *evm)
{
    for (int n = 0; n < ACCEPTS_PER_TURN; n++) {
        plat::accepted a = plat::accept_checked(evm->listen_fd);
        switch (a.outcome) {
        case plat::accept_outcome::none:
            return;
        case plat::accept_outcome::stalled: {
            // A client waits that cannot be taken: level-triggered, the socket would report it
            // again at once. It is not watched until a client leaves or the retry delay passed.
            epoll_event ev{};
            ev.data.u64 = (uint64_t{TAG_LISTEN} << 32) | static_cast<uint32_t>(evm->listen_fd);
            epoll_ctl(evm->epfd, EPOLL_CTL_MOD, evm->listen_fd, &ev);
            evm->listen_paused = true;
            stall_accepts(evm, "message socket", a.err);
            return;
        }
        case plat::accept_outcome::shed:
            plat::accept_shed_done(a.fd); // its sender's call fails at once instead of waiting
            continue;
        case plat::accept_outcome::refused_peer:
            close(a.fd); // another user's process may not send this program messages
            continue;
        case plat::accept_outcome::client:
            break;
        }
        accepts_flow(evm, "message socket");
        if (!epoll_add(evm, a.fd, TAG_CLIENT, EPOLLIN)) {
            close(a.fd);
            continue;
        }
        evm->clients[a.fd];
    }
}

// ---- Reading the descriptors ----------------------------------------------------------------

void take_incoming(event_mgr_t *evm)
{
    std::lock_guard lk(evm->xmu);
    while (!evm->incoming.empty()) {
        evm->ready.push_back(std::move(evm->incoming.front()));
        evm->incoming.pop_front();
    }
}

void handle_ready_fd(event_mgr_t *evm, uint64_t data)
{
    int fd = static_cast<int>(data & 0xffffffffu);
    uint64_t drain;
    switch (data >> 32) {
    case TAG_WAKE:
    case TAG_TIMERFD:
        while (read(fd, &drain, sizeof(drain)) > 0) {
        }
        break;
    case TAG_LISTEN:
        accept_clients(evm);
        break;
    case TAG_CLIENT:
        read_client(evm, fd);
        break;
    case TAG_FD: {
        auto it = evm->watches.find(fd);
        if (it == evm->watches.end() || it->second.queued)
            break;
        it->second.queued = true;
        pending_event ev;
        ev.kind = EVENT_KIND_FD;
        ev.fd = fd;
        evm->ready.push_back(std::move(ev));
        break;
    }
    }
}

// Queues the watches that asked to be reported again, after what the descriptors reported: a
// watcher that left work for later runs again once the others ready now have had their turn.
void queue_again(event_mgr_t *evm)
{
    std::vector<int> fds;
    fds.swap(evm->again_fds);
    for (int fd : fds) {
        auto it = evm->watches.find(fd);
        if (it == evm->watches.end() || !it->second.again)
            continue;
        it->second.again = false;
        if (it->second.queued)
            continue; // reported by the descriptor already
        it->second.queued = true;
        pending_event ev;
        ev.kind = EVENT_KIND_FD;
        ev.fd = fd;
        evm->ready.push_back(std::move(ev));
    }
}

// Takes what the descriptors have; waits for them only when `block` is set.
void poll_descriptors(event_mgr_t *evm, bool block)
{
    epoll_event evs[32];
    int n = 0;
    if (block) {
        arm_timerfd(evm);
        plat::log_flush(); // buffered trace lines are in their files whenever the loop waits
        // A trim asked for is made only when nothing is readable either: the next batch first.
        if (plat::heap_trim_due() && event_main_manager() == evm) {
            n = epoll_wait(evm->epfd, evs, 32, 0);
            if (n == 0)
                plat::heap_trim_if_due();
        }
    }
    if (n == 0)
        n = epoll_wait(evm->epfd, evs, 32, block ? -1 : 0);
    for (int i = 0; i < n; i++)
        handle_ready_fd(evm, evs[i].data.u64);
    queue_again(evm);
    evm->events_since_poll = 0;
    evm->last_poll_ms = busy_clock_ms();
}

// While pulses keep the ready queue full the descriptors are still looked at every so many
// events, so that messages and control requests are not starved.
constexpr uint32_t EVENTS_BETWEEN_POLLS = 16;

// ---- Dispatch -------------------------------------------------------------------------------

void post_conn_event(event_conn_t *conn, uint32_t cause, bool reset)
{
    pending_event ev;
    ev.kind = EVENT_KIND_CONN_EVENT;
    ev.conn = conn;
    ev.cause = cause;
    ev.reset = reset;
    conn->evm->ready.push_back(std::move(ev));
}

void reopen_conn(event_timer_t *, void *arg)
{
    auto *conn = static_cast<event_conn_t *>(arg);
    if (conn->state == CONN_CLOSED)
        event_conn_open(conn);
}

void dispatch_pulse(event_mgr_t *evm, pending_event &ev)
{
    pulse_handler h{nullptr, nullptr};
    {
        std::lock_guard lk(evm->xmu);
        auto it = evm->pulses.find(ev.code);
        if (it != evm->pulses.end())
            h = it->second;
    }
    if (!h.fn)
        return;
    event_pulse_t pulse{evm, ev.code, ev.value, h.arg};
    h.fn(&pulse);
}

bool filter_matches(const event_msg_filter_t &f, const std::vector<uint8_t> &data)
{
    if (f.type == 0)
        return true;
    if (data.size() < 4)
        return false;
    uint16_t type, subtype;
    std::memcpy(&type, data.data(), 2);
    std::memcpy(&subtype, data.data() + 2, 2);
    return type == f.type && (f.subtype == 0 || subtype == f.subtype);
}

void dispatch_message(event_context_t *ctx, pending_event &ev)
{
    event_mgr_t *evm = ctx->evm;
    const msg_handler *h = nullptr;
    for (const msg_handler &m : evm->msg_handlers)
        if (filter_matches(m.filter, ev.data)) {
            h = &m;
            break;
        }
    if (!h) {
        msg_error(ev.rcvid, ENOSYS);
        return;
    }
    void *bytes = ev.data.data();
    if (ctx->msg && ctx->msg_size_bytes >= ev.data.size()) {
        std::memcpy(ctx->msg, ev.data.data(), ev.data.size());
        bytes = ctx->msg;
    }
    message_context_t mc{evm, ev.rcvid, bytes, static_cast<uint32_t>(ev.data.size()), h->arg};
    h->fn(&mc);
}

void dispatch_conn_open(pending_event &ev)
{
    event_conn_t *conn = ev.conn;
    if (conn->state != CONN_OPENING)
        return;
    int id = conn->open_fn ? conn->open_fn(conn->ctx) : -1;
    if (id >= 0) {
        conn->state = CONN_OPEN;
        conn->connid = id;
        post_conn_event(conn, EVENT_CONN_OPENED, false);
    } else {
        conn->state = CONN_IDLE;
        post_conn_event(conn, EVENT_CONN_ERROR, false);
    }
}

void dispatch_conn_event(pending_event &ev)
{
    event_conn_t *conn = ev.conn;
    if (ev.reset) {
        if (conn->state != CONN_OPEN)
            return; // already reset by an earlier report
        conn->state = CONN_CLOSED;
        conn->connid = -1;
        if (!conn->reopen)
            conn->reopen =
                event_timer_create(conn->evm, EVENT_CONN_REOPEN_MS, 0, reopen_conn, conn);
        else {
            conn->reopen->due_ms = plat::now_ms() + EVENT_CONN_REOPEN_MS;
            conn->reopen->armed = true;
        }
    }
    if (conn->fn && (conn->mask & ev.cause))
        conn->fn(conn, ev.cause, conn->ctx);
}

// Watches `fd` again (watches are one-shot, so that a queued event is not reported twice).
void rearm_fd(event_mgr_t *evm, int fd, const fd_watch &w)
{
    epoll_event e{};
    e.events = EPOLLONESHOT | (w.want_read ? uint32_t{EPOLLIN} : 0u) |
               (w.want_write ? uint32_t{EPOLLOUT} : 0u);
    e.data.u64 = (uint64_t{TAG_FD} << 32) | static_cast<uint32_t>(fd);
    epoll_ctl(evm->epfd, EPOLL_CTL_MOD, fd, &e);
}

void dispatch_fd(event_mgr_t *evm, pending_event &ev)
{
    auto it = evm->watches.find(ev.fd);
    if (it == evm->watches.end())
        return;
    it->second.queued = false;
    fd_watch w = it->second;
    w.fn(ev.fd, w.arg);
    if (auto again = evm->watches.find(ev.fd); again != evm->watches.end())
        rearm_fd(evm, ev.fd, again->second); // unless the callback detached it
}

} // namespace

// ---- Managers -------------------------------------------------------------------------------

static void close_fds(event_mgr_t *evm)
{
    for (int fd : {evm->epfd, evm->wake_fd, evm->timer_fd, evm->listen_fd})
        if (fd >= 0)
            close(fd);
}

event_mgr_t *event_manager_create(void *, const char *path, uint32_t, uint32_t)
{
    if (plat::fault_hit("event_manager_create")) {
        errno = EIO;
        return nullptr;
    }
    std::string file;
    sockaddr_un addr;
    if (path && !evm_resource_socket(path, &file, &addr)) {
        if (errno == ENAMETOOLONG)
            plat::tell_socket_path_too_long(file);
        return nullptr;
    }
    auto *evm = new event_mgr;
    evm->path = path ? path : "";
    evm->epfd = epoll_create1(EPOLL_CLOEXEC);
    evm->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    evm->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    bool ok = evm->epfd >= 0 && evm->wake_fd >= 0 && evm->timer_fd >= 0 &&
              epoll_add(evm, evm->wake_fd, TAG_WAKE, EPOLLIN) &&
              epoll_add(evm, evm->timer_fd, TAG_TIMERFD, EPOLLIN);
    if (ok && path) {
        evm->listen_fd = listen_on(path, &evm->sock_path);
        ok = evm->listen_fd >= 0 && epoll_add(evm, evm->listen_fd, TAG_LISTEN, EPOLLIN);
    }
    if (!ok) {
        int err = errno;
        close_fds(evm);
        delete evm;
        errno = err;
        return nullptr;
    }
    evm->accept_retry = internal_timer(evm, on_accept_retry);
    evm->wake_for_clock = std::make_shared<std::atomic<int>>(evm->wake_fd);
    evm->clock_watch_id = plat::clock_watch([w = evm->wake_for_clock](uint64_t) {
        int fd = w->load();
        if (fd >= 0)
            wake(fd);
    });
    become_main(evm);
    {
        std::lock_guard lk(live().mu);
        live().list.push_back(evm);
    }
    return evm;
}

void event_manager_stop(event_mgr_t *evm)
{
    if (!evm)
        return;
    evm->stopped = true;
    wake(evm->wake_fd);
}

void event_manager_destroy(event_mgr_t *evm)
{
    if (!evm)
        return;
    {
        std::lock_guard lk(live().mu);
        std::erase(live().list, evm);
    }
    leave_main(evm);
    plat::clock_unwatch(evm->clock_watch_id);
    evm->wake_for_clock->store(-1);
    while (!evm->conns.empty())
        event_conn_destroy(evm->conns.back());
    while (!evm->timers.empty())
        event_timer_destroy(evm->timers.back());
    while (!evm->clients.empty())
        drop_client(evm, evm->clients.begin()->first);
    while (!evm->signals.empty())
        event_signal_detach(evm, evm->signals.begin()->first);
    for (int fd : {evm->signal_rd, evm->signal_wr})
        if (fd >= 0)
            close(fd);
    if (!evm->sock_path.empty())
        unlink(evm->sock_path.c_str());
    close_fds(evm);
    delete evm;
}

const char *event_manager_path(const event_mgr_t *evm)
{
    return evm ? evm->path.c_str() : "";
}

event_mgr_t *event_main_manager(void)
{
    auto &r = reg();
    std::lock_guard lk(r.mu);
    return r.main_evm;
}

void event_serve_control(void)
{
    static bool inside = false;
    static uint64_t last_ms = 0;
    event_mgr_t *evm = event_main_manager();
    if (inside || !evm || evm->ctl_fd < 0)
        return;
    uint64_t now = busy_clock_ms();
    if (now - last_ms < EVENT_SERVE_CONTROL_EVERY_MS)
        return;
    last_ms = now;
    inside = true;
    if (!evm->ctl_paused)
        on_ctl_listen(evm->ctl_fd, evm);
    for (int fd : ctl_server_other_clients()) {
        if (!evm->watches.count(fd))
            continue;
        int rc = ctl_server_serve_while_busy(fd);
        event_fd_want_write(evm, fd, rc & CTL_SERVE_WRITE);
        if (rc & CTL_SERVE_MORE)
            event_fd_again(evm, fd); // the loop answers the rest once the work is done
    }
    inside = false;
}

// ---- The loop -------------------------------------------------------------------------------

int event_block(event_context_t *ctx)
{
    if (!ctx || !ctx->evm) {
        errno = EINVAL;
        return -1;
    }
    event_mgr_t *evm = ctx->evm;
    evm->current.reset();
    ctx->event = nullptr;
    ctx->event_kind = EVENT_KIND_NONE;
    ctx->rcvid = -1;
    ctx->msg_len_bytes = 0;
    if (plat::fault_hit("event_block")) {
        errno = EIO;
        return -1;
    }
    for (;;) {
        if (evm->stopped) {
            errno = EINTR;
            return -1;
        }
        take_incoming(evm);
        queue_due_timers(evm);
        if (evm->ready.empty()) {
            poll_descriptors(evm, evm->again_fds.empty());
            continue;
        }
        // After an event that held the loop a while (a batch of a long replay), the descriptors
        // are looked at before the next one, so that a control request waits one batch, not 16.
        if (busy_clock_ms() - evm->last_poll_ms >= EVENT_SERVE_CONTROL_EVERY_MS) {
            // What the descriptors have waited through the long event: ahead of the events
            // queued meanwhile (the next batch's pulse).
            size_t queued = evm->ready.size();
            poll_descriptors(evm, false);
            std::rotate(evm->ready.begin(), evm->ready.begin() + std::ptrdiff_t(queued),
                        evm->ready.end());
        } else if (++evm->events_since_poll >= EVENTS_BETWEEN_POLLS) {
            poll_descriptors(evm, false);
        }
        break;
    }
    evm->current = std::make_unique<pending_event>(std::move(evm->ready.front()));
    evm->ready.pop_front();
    ctx->event = evm->current.get();
    ctx->event_kind = evm->current->kind;
    ctx->rcvid = evm->current->rcvid;
    ctx->msg_len_bytes = static_cast<uint32_t>(evm->current->data.size());
    return 0;
}

int zel_event_dispatch(event_context_t *ctx, int)
{
    if (!ctx || !ctx->evm || !ctx->evm->current || ctx->event != ctx->evm->current.get()) {
        errno = EINVAL;
        return -1;
    }
    // Taken out of the manager so that a callback that destroys a timer or connection cannot
    // free the event being dispatched.
    std::unique_ptr<pending_event> ev = std::move(ctx->evm->current);
    ctx->event = nullptr;
    switch (ev->kind) {
    case EVENT_KIND_PULSE:
        dispatch_pulse(ctx->evm, *ev);
        break;
    case EVENT_KIND_TIMER:
        ev->timer->queued = false;
        ev->timer->fn(ev->timer, ev->timer->arg);
        break;
    case EVENT_KIND_MESSAGE:
        dispatch_message(ctx, *ev);
        break;
    case EVENT_KIND_CONN_OPEN:
        dispatch_conn_open(*ev);
        break;
    case EVENT_KIND_CONN_EVENT:
        dispatch_conn_event(*ev);
        break;
    case EVENT_KIND_FD:
        dispatch_fd(ctx->evm, *ev);
        break;
    case EVENT_KIND_NONE:
        break;
    }
    return 0;
}

// ---- Pulses ---------------------------------------------------------------------------------

int event_async_attach(event_mgr_t *evm, int code, event_pulse_fn handler, void *arg)
{
    if (plat::fault_hit("event_async_attach")) {
        errno = EIO;
        return -1;
    }
    if (!evm || !handler || code < 0 || code > 0xffff) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard lk(evm->xmu);
    if (!evm->pulses.emplace(code, pulse_handler{handler, arg}).second) {
        errno = EEXIST;
        return -1;
    }
    return code;
}

int event_send_async(event_mgr_t *evm, int code, void *value)
{
    if (plat::fault_hit("event_send_async")) {
        errno = EIO;
        return -1;
    }
    if (!evm) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard live_lk(live().mu);
    if (std::find(live().list.begin(), live().list.end(), evm) == live().list.end()) {
        errno = EINVAL;
        return -1;
    }
    {
        std::lock_guard lk(evm->xmu);
        if (!evm->pulses.count(code)) {
            errno = ENOENT;
            return -1;
        }
        pending_event ev;
        ev.kind = EVENT_KIND_PULSE;
        ev.code = code;
        ev.value = value;
        evm->incoming.push_back(std::move(ev));
    }
    wake(evm->wake_fd);
    return 0;
}

namespace
{

struct sigevent_target {
    event_mgr_t *evm;
    int code;
};

void sigevent_fire(union sigval sv)
{
    auto *t = static_cast<sigevent_target *>(sv.sival_ptr);
    event_send_async(t->evm, t->code, nullptr);
}

} // namespace

int event_init_sigevent(event_mgr_t *evm, int code, void *value, uint32_t, struct sigevent *sev)
{
    if (!evm || !sev || value) { // a POSIX timer re-sends the same value: only none is safe
        errno = EINVAL;
        return -1;
    }
    // One small record per (manager, code), kept for the life of the process: the timer that
    // uses it may outlive any scope the caller has.
    static std::mutex mu;
    static std::map<std::pair<event_mgr_t *, int>, sigevent_target> *targets =
        new std::map<std::pair<event_mgr_t *, int>, sigevent_target>;
    std::lock_guard lk(mu);
    sigevent_target &t = (*targets)[{evm, code}];
    t = {evm, code};
    *sev = {};
    sev->sigev_notify = SIGEV_THREAD;
    sev->sigev_value.sival_ptr = &t;
    sev->sigev_notify_function = sigevent_fire;
    return 0;
}

// ---- Timers ---------------------------------------------------------------------------------

event_timer_t *event_timer_create(event_mgr_t *evm, uint64_t first_ms, uint64_t interval_ms,
                                  event_timer_fn fn, void *arg)
{
    if (plat::fault_hit("event_timer_create") || !evm || !fn)
        return nullptr;
    auto *t = new event_timer{evm, plat::now_ms() + first_ms, interval_ms, fn, arg, true, false};
    evm->timers.push_back(t);
    return t;
}

void event_timer_destroy(event_timer_t *timer)
{
    if (!timer)
        return;
    event_mgr_t *evm = timer->evm;
    std::erase(evm->timers, timer);
    drop_events(evm, [timer](const pending_event &e) { return e.timer == timer; });
    delete timer;
}

// ---- Connections ----------------------------------------------------------------------------

uint32_t event_conn_create(event_conn_t **conn, event_mgr_t *evm, event_conn_open_fn open_fn,
                           void *ctx, uint32_t)
{
    if (plat::fault_hit("event_conn_create") || !conn || !evm || !open_fn)
        return EVENT_ERR_CONN_INVALID;
    auto *c = new event_conn{evm, open_fn, ctx, 0, nullptr, CONN_IDLE, -1, nullptr};
    evm->conns.push_back(c);
    {
        auto &r = reg();
        std::lock_guard lk(r.mu);
        r.conns.push_back(c);
    }
    *conn = c;
    return 0;
}

uint32_t event_conn_notify(event_conn_t *conn, uint32_t mask, event_conn_event_fn fn)
{
    if (plat::fault_hit("event_conn_notify") || !conn)
        return EVENT_ERR_CONN_INVALID;
    conn->mask = mask;
    conn->fn = fn;
    return 0;
}

uint32_t event_conn_open(event_conn_t *conn)
{
    if (plat::fault_hit("event_conn_open") || !conn)
        return EVENT_ERR_CONN_INVALID;
    if (conn->state == CONN_OPENING || conn->state == CONN_OPEN)
        return 0;
    conn->state = CONN_OPENING;
    pending_event ev;
    ev.kind = EVENT_KIND_CONN_OPEN;
    ev.conn = conn;
    conn->evm->ready.push_back(std::move(ev));
    return 0;
}

uint32_t event_conn_error(event_conn_t *conn)
{
    if (plat::fault_hit("event_conn_error") || !conn)
        return EVENT_ERR_CONN_INVALID;
    if (conn->state != CONN_OPEN)
        return EVENT_ERR_CONN_NOT_OPEN;
    post_conn_event(conn, EVENT_CONN_ERROR, true);
    return 0;
}

int event_conn_report(int connid, uint32_t cause)
{
    if (cause != EVENT_CONN_CLOSED && cause != EVENT_CONN_ERROR)
        return 0;
    auto &r = reg();
    std::vector<event_mgr_t *> woken;
    int told = 0;
    {
        std::lock_guard lk(r.mu);
        for (event_conn_t *c : r.conns) {
            // The state is read from another thread; a stale view is settled at dispatch,
            // which drops a reset for a connection that is no longer open.
            if (c->connid != connid)
                continue;
            pending_event ev;
            ev.kind = EVENT_KIND_CONN_EVENT;
            ev.conn = c;
            ev.cause = cause;
            ev.reset = true;
            {
                std::lock_guard xl(c->evm->xmu);
                c->evm->incoming.push_back(std::move(ev));
            }
            woken.push_back(c->evm);
            told++;
        }
        for (event_mgr_t *evm : woken)
            wake(evm->wake_fd);
    }
    return told;
}

int event_conn_is_open(const event_conn_t *conn)
{
    return conn && conn->state == CONN_OPEN ? 1 : 0;
}

void event_conn_destroy(event_conn_t *conn)
{
    if (!conn)
        return;
    event_mgr_t *evm = conn->evm;
    {
        auto &r = reg();
        std::lock_guard lk(r.mu);
        std::erase(r.conns, conn);
    }
    std::erase(evm->conns, conn);
    event_timer_destroy(conn->reopen);
    drop_events(evm, [conn](const pending_event &e) { return e.conn == conn; });
    delete conn;
}

// ---- Request messages -----------------------------------------------------------------------

int event_message_attach(event_mgr_t *evm, const event_msg_filter_t *filter, event_msg_fn handler,
                         void *ctx)
{
    if (plat::fault_hit("event_message_attach") || !evm || !handler || evm->listen_fd < 0) {
        errno = EINVAL;
        return -1;
    }
    msg_handler h{};
    if (filter)
        h.filter = *filter;
    h.fn = handler;
    h.arg = ctx;
    evm->msg_handlers.push_back(h);
    return 0;
}

static int send_reply(int rcvid, int status, int err, const void *msg, size_t size)
{
    if (size > MSG_MAX_BYTES || (size && !msg)) {
        errno = EINVAL;
        return -1;
    }
    auto &r = reg();
    std::lock_guard lk(r.mu);
    auto it = r.rcvids.find(rcvid);
    if (it == r.rcvids.end()) {
        errno = ESRCH;
        return -1;
    }
    int fd = it->second;
    r.rcvids.erase(it);
    evm_wire_reply hdr{static_cast<uint32_t>(size), status, err, 0};
    if (!evm_wire_write(fd, &hdr, sizeof(hdr), msg, size, 5000)) {
        errno = EPIPE;
        return -1;
    }
    return 0;
}

int msg_reply(int rcvid, int status, const void *msg, size_t size)
{
    if (plat::fault_hit("msg_reply")) {
        errno = EIO;
        return -1;
    }
    return send_reply(rcvid, status, 0, msg, size);
}

int msg_error(int rcvid, int err)
{
    return send_reply(rcvid, -1, err ? err : EIO, nullptr, 0);
}

// ---- Other platform services ----------------------------------------------------------------

int event_fd_attach(event_mgr_t *evm, int fd, event_fd_fn fn, void *arg)
{
    if (!evm || fd < 0 || !fn || evm->watches.count(fd)) {
        errno = EINVAL;
        return -1;
    }
    if (!epoll_add(evm, fd, TAG_FD, EPOLLIN | EPOLLONESHOT))
        return -1;
    evm->watches[fd] = fd_watch{fn, arg, false};
    return 0;
}

// Sets what the watch of `fd` reports and watches the descriptor for it again.
static int set_watch(event_mgr_t *evm, int fd, bool fd_watch::*what, bool on)
{
    if (!evm || !evm->watches.count(fd)) {
        errno = EINVAL;
        return -1;
    }
    auto it = evm->watches.find(fd);
    it->second.*what = on;
    if (!it->second.queued)
        rearm_fd(evm, fd, it->second);
    return 0;
}

int event_fd_want_write(event_mgr_t *evm, int fd, int on)
{
    return set_watch(evm, fd, &fd_watch::want_write, on != 0);
}

int event_fd_want_read(event_mgr_t *evm, int fd, int on)
{
    return set_watch(evm, fd, &fd_watch::want_read, on != 0);
}

int event_fd_again(event_mgr_t *evm, int fd)
{
    if (!evm || !evm->watches.count(fd)) {
        errno = EINVAL;
        return -1;
    }
    fd_watch &w = evm->watches.find(fd)->second;
    if (!w.again) {
        w.again = true;
        evm->again_fds.push_back(fd);
    }
    return 0;
}

void event_fd_detach(event_mgr_t *evm, int fd)
{
    if (!evm || !evm->watches.erase(fd))
        return;
    epoll_ctl(evm->epfd, EPOLL_CTL_DEL, fd, nullptr);
    drop_events(evm,
                [fd](const pending_event &e) { return e.kind == EVENT_KIND_FD && e.fd == fd; });
}

// ---- Signals --------------------------------------------------------------------------------

namespace
{

// Per signal number, the write end of the pipe of the manager it is delivered to, plus one (0:
// none). Read by the handler, so lock-free atomics only.
std::atomic<int> signal_pipe_plus1[NSIG];

// The handler the system runs: it only hands the signal's number to the loop.
void signal_to_pipe(int signo)
{
    int saved_errno = errno;
    int fd = signo > 0 && signo < NSIG ? signal_pipe_plus1[signo].load() - 1 : -1;
    if (fd >= 0) {
        auto byte = static_cast<unsigned char>(signo);
        ssize_t n = write(fd, &byte, 1);
        (void)n; // a full pipe already holds a wake-up
    }
    errno = saved_errno;
}

// The loop's side: each number read runs its function, in the order the signals came.
void on_signal_pipe(int fd, void *arg)
{
    auto *evm = static_cast<event_mgr_t *>(arg);
    unsigned char got[64];
    ssize_t n;
    while ((n = read(fd, got, sizeof got)) > 0)
        for (ssize_t i = 0; i < n; i++) {
            auto it = evm->signals.find(got[i]);
            if (it != evm->signals.end())
                it->second.first(got[i], it->second.second);
        }
}

bool open_signal_pipe(event_mgr_t *evm)
{
    if (evm->signal_rd >= 0)
        return true;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    if (event_fd_attach(evm, fds[0], on_signal_pipe, evm) != 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        errno = err;
        return false;
    }
    evm->signal_rd = fds[0];
    evm->signal_wr = fds[1];
    return true;
}

} // namespace

int event_signal_attach(event_mgr_t *evm, int signo, event_signal_fn fn, void *arg)
{
    if (!evm || !fn || signo <= 0 || signo >= NSIG || signo == SIGKILL || signo == SIGSTOP) {
        errno = EINVAL;
        return -1;
    }
    if (!open_signal_pipe(evm))
        return -1;
    evm->signals[signo] = {fn, arg};
    signal_pipe_plus1[signo].store(evm->signal_wr + 1);
    struct sigaction sa {
    };
    sa.sa_handler = signal_to_pipe;
    sigemptyset(&sa.sa_mask);
    // Reset at delivery: a second signal of the number ends the program by its default action,
    // even when the loop never gets to the first.
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    if (sigaction(signo, &sa, nullptr) != 0) {
        int err = errno;
        signal_pipe_plus1[signo].store(0);
        evm->signals.erase(signo);
        errno = err;
        return -1;
    }
    return 0;
}

void event_signal_detach(event_mgr_t *evm, int signo)
{
    if (!evm || !evm->signals.erase(signo))
        return;
    signal(signo, SIG_DFL);
    signal_pipe_plus1[signo].store(0);
}
