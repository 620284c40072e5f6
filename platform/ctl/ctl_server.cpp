#include "platform/ctl/ctl_server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/rate_text.h"
#include "platform/ctl/ctl_ready.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/unix_socket.h"

namespace
{

// One client: the request bytes not answered yet and the answers it has not read yet.
struct ctl_conn {
    std::string in;
    size_t in_done = 0; // bytes of `in` already answered
    std::string out;
    size_t out_done = 0;    // bytes of `out` already written
    uint64_t active_ms = 0; // platform time of the last byte read or written
    bool eof = false;       // the client shut its sending side
    // After a line that was too long: no request is read any more; what the client still sends
    // is discarded (counted in `discarded`) until it closes, and the sending side is shut (`shut`)
    // once the answer is written.
    bool draining = false;
    bool shut = false;
    size_t discarded = 0;
};

struct ctl_server_state {
    std::mutex mu; // guards the name only; serving is single-threaded
    std::string name;
    std::string listen_path; // the socket file, removed again by ctl_server_close
    std::map<int, ctl_conn> conns;
    int lock_fd = -1;            // holds "ctl/<program>.lock" while open
    std::string lock_path;       // which lock lock_fd holds
    bool lock_by_listen = false; // ctl_server_close releases it
};

ctl_server_state &srv()
{
    static ctl_server_state *s = new ctl_server_state; // used until exit
    return *s;
}

plat::json error_answer(const std::string &text)
{
    return {{"ok", false}, {"error", text}};
}

std::string answer_text(const plat::json &answer)
{
    // Texts a handler returns (captured logs, names) may hold bytes that are not UTF-8.
    return answer.dump(-1, ' ', false, plat::json::error_handler_t::replace) + "\n";
}

// The refusal of an answer of `bytes` to `request`: more than a connection may leave unread, it
// would cost the driver its connection. Says how to ask for part of it where the command can.
plat::json too_large(const plat::json &request, size_t bytes)
{
    std::string cmd = request.is_object() && request.contains("cmd") && request["cmd"].is_string()
                          ? request["cmd"].get<std::string>()
                          : std::string("the request");
    std::string how = plat::ctl_narrowing(cmd);
    std::string text = "the answer to " + cmd + " is " + qos_grouped(bytes) +
                       " bytes, more than the " + qos_grouped(CTL_MAX_ANSWER_BYTES) +
                       " bytes a control answer may take: " +
                       (how.empty() ? "the command cannot be asked for part of it" : how);
    return {{"ok", false},
            {"error", text},
            {"answer_bytes", bytes},
            {"limit_bytes", CTL_MAX_ANSWER_BYTES}};
}

// Answers one request line. A request is outside input: a field of the wrong type makes the
// JSON library throw inside a handler, and that must cost the driver an error answer, not the
// program its life.
std::string answer_line(const std::string &line)
{
    if (line.find_first_not_of(" \t\r") == std::string::npos)
        return answer_text(error_answer("empty request line"));
    // The JSON reader would stop at a NUL and take what came before it as the whole request.
    if (size_t nul = line.find('\0'); nul != std::string::npos)
        return answer_text(
            error_answer("request holds a NUL byte at offset " + std::to_string(nul)));
    plat::json answer;
    plat::json request = plat::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (request.is_discarded()) {
        answer = error_answer("request is not JSON");
    } else {
        try {
            answer = plat::ctl_dispatch(request);
        } catch (const std::exception &e) {
            answer = error_answer(std::string("bad request: ") + e.what());
        }
    }
    std::string text = answer_text(answer);
    if (text.size() > CTL_MAX_ANSWER_BYTES)
        return answer_text(too_large(request, text.size()));
    return text;
}

plat::fault_mode parse_mode(const std::string &mode, bool *ok)
{
    *ok = true;
    if (mode == "once")
        return plat::fault_mode::once;
    if (mode == "always")
        return plat::fault_mode::always;
    if (mode == "off")
        return plat::fault_mode::off;
    *ok = false;
    return plat::fault_mode::off;
}

plat::json cmd_fault(const plat::json &req)
{
    if (req.value("clear", false)) {
        plat::fault_clear_all();
        return {{"ok", true}};
    }
    if (!req.contains("call") || !req["call"].is_string() || req["call"].get<std::string>().empty())
        return {{"ok", false}, {"error", "fault needs a \"call\" name"}};
    std::string call = req["call"].get<std::string>();
    if (!plat::fault_known(call))
        return {{"ok", false}, {"error", "\"call\": no platform call is named " + call}};
    if (req.value("query", false)) {
        uint32_t skip = 0;
        bool pending = plat::fault_pending(call, &skip);
        return {{"ok", true}, {"pending", pending}, {"skip", skip}};
    }
    bool ok;
    plat::fault_mode mode = parse_mode(req.value("mode", std::string("once")), &ok);
    if (!ok)
        return {{"ok", false}, {"error", "mode must be \"once\", \"always\" or \"off\""}};
    uint64_t nth = 1, code = 0;
    std::string error;
    if (!plat::json_uint_field(req, "nth", UINT32_MAX, &nth, &error) ||
        !plat::json_uint_field(req, "code", UINT32_MAX, &code, &error))
        return {{"ok", false}, {"error", error}};
    if (nth == 0)
        return {{"ok", false}, {"error", "\"nth\" counts from 1"}};
    plat::fault_set(call, mode, uint32_t(nth), uint32_t(code));
    return {{"ok", true}};
}

plat::json cmd_clock(const plat::json &req)
{
    if (req.contains("fake")) {
        if (!req["fake"].is_boolean())
            return {{"ok", false}, {"error", "\"fake\" must be true or false"}};
        plat::set_fake_clock(req["fake"].get<bool>());
    }
    if (req.contains("advance_ms")) {
        if (!req["advance_ms"].is_number_unsigned())
            return {{"ok", false}, {"error", "\"advance_ms\" must be a non-negative number"}};
        if (!plat::fake_clock())
            return {{"ok", false}, {"error", "the clock is not fake; send \"fake\": true first"}};
        plat::advance_ms(req["advance_ms"].get<uint64_t>());
    }
    return {{"ok", true}, {"fake", plat::fake_clock()}, {"now_ms", plat::now_ms()}};
}

void register_builtins()
{
    plat::ctl_register("ping", [](const plat::json &) {
        return plat::json{{"ok", true}, {"program", plat_ctl_name()}, {"pid", getpid()}};
    });
    plat::ctl_register("fault", cmd_fault);
    plat::ctl_register("clock", cmd_clock);
    plat::ctl_ready_register();
}

} // namespace

void plat_ctl_set_name(const char *name)
{
    auto &s = srv();
    std::lock_guard lk(s.mu);
    s.name = name ? name : "";
}

std::string plat_ctl_name()
{
    auto &s = srv();
    std::lock_guard lk(s.mu);
    if (s.name.empty())
        s.name = program_invocation_short_name;
    return s.name;
}

// ---- Program start ------------------------------------------------------------------------

// Gives the lock up again unless the caller held it before (then it stays for the program).
static void release_lock_unless(bool keep)
{
    auto &s = srv();
    if (keep || s.lock_fd < 0)
        return;
    close(s.lock_fd);
    s.lock_fd = -1;
    s.lock_path.clear();
    s.lock_by_listen = false;
}

// Reads the pid the lock file holds; 0 when it holds none (a holder that has just taken the
// lock writes its pid a moment later).
static pid_t lock_holder_pid(int fd)
{
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
    if (n <= 0)
        return 0;
    char *end = nullptr;
    long pid = std::strtol(text, &end, 10);
    return pid > 0 && pid <= INT32_MAX && end != text ? pid_t(pid) : 0;
}

// True when process `pid` is ending: gone, a zombie, exiting (PF_EXITING) or with SIGKILL
// pending. Its lock goes when the kernel has closed its files. False for a process that runs on,
// and when /proc cannot tell (then it is taken as running).
static bool holder_is_ending(pid_t pid)
{
    if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH))
        return true;
    std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream stat_file(dir + "/stat");
    std::string stat;
    if (!std::getline(stat_file, stat))
        return false;
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return false;
    // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
    char state = 0;
    unsigned long skip = 0, flags = 0;
    long tty = 0, tpgid = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %lu %lu %lu %ld %ld %lu", &state, &skip, &skip,
                    &skip, &tty, &tpgid, &flags) != 7)
        return false;
    constexpr unsigned long PF_EXITING = 0x4;
    if (state == 'Z' || state == 'X' || state == 'x' || (flags & PF_EXITING))
        return true;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0)
            continue;
        unsigned long long pending = std::strtoull(line.c_str() + 7, nullptr, 16);
        if (pending & (1ull << (SIGKILL - 1)))
            return true;
    }
    return false;
}

int ctl_server_lock(std::string *holder)
{
    auto &s = srv();
    std::string name = plat_ctl_name();
    std::string dir = plat::runtime_path("ctl");
    std::string path = dir + "/" + name + ".lock";
    if (s.lock_fd >= 0 && s.lock_path == path)
        return 0;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *holder = dir + ": " + std::strerror(errno);
        return -1;
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *holder = path + ": " + std::strerror(errno);
        return -1;
    }
    // A program killed a moment ago may still hold the lock while the kernel tears it down: it
    // is waited for, a bounded while; a program that runs on is refused at once.
    uint64_t deadline_ms = plat::now_ms() + CTL_LOCK_WAIT_MS;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        pid_t pid = lock_holder_pid(fd);
        std::string who =
            "another " + name + " (pid " + (pid ? std::to_string(pid) : "unknown") + ")";
        bool ending = holder_is_ending(pid);
        if (!ending || plat::now_ms() >= deadline_ms) {
            *holder = ending ? who + " is still ending " + std::to_string(CTL_LOCK_WAIT_MS) +
                                   " ms later and holds " + path + " on " + plat::runtime_dir()
                             : who + " runs on " + plat::runtime_dir() + " and holds " + path;
            close(fd);
            return -1;
        }
        plat::sleep_ms(CTL_LOCK_RETRY_MS);
    }
    // Written over the old pid, then cut to length: the file never reads empty in between.
    std::string pid = std::to_string(getpid()) + "\n";
    if (pwrite(fd, pid.data(), pid.size(), 0) < 0 || ftruncate(fd, off_t(pid.size())) != 0) {
        // The lock holds without the pid; a refused second program then names no pid.
    }
    if (s.lock_fd >= 0)
        close(s.lock_fd); // the lock of an earlier runtime directory (tests move between them)
    s.lock_fd = fd;
    s.lock_path = path;
    s.lock_by_listen = false;
    return 0;
}

int plat_program_start(void)
{
    std::string name = plat_ctl_name();
    for (const char *doc : {"card", "config"}) {
        std::string error;
        if (!plat::doc_check(doc, &error)) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
            return -1;
        }
    }
    std::string holder;
    if (ctl_server_lock(&holder) != 0) {
        std::fprintf(stderr, "%s: not starting: %s\n", name.c_str(), holder.c_str());
        return -1;
    }
    return 0;
}

// ---- Serving --------------------------------------------------------------------------------

int ctl_server_listen()
{
    std::string name = plat_ctl_name();
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
        return -1;
    std::string dir = plat::runtime_path("ctl");
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return -1;
    std::string path = dir + "/" + name + ".sock";
    auto &s = srv();
    bool had_lock = s.lock_fd >= 0 && s.lock_path == dir + "/" + name + ".lock";
    std::string holder;
    if (ctl_server_lock(&holder) != 0)
        return -1; // the socket belongs to a live program: leave it alone
    int fd = plat::listen_private(path, 16);
    if (fd < 0) {
        release_lock_unless(had_lock);
        return -1;
    }
    s.lock_by_listen = !had_lock;
    s.listen_path = path;
    register_builtins();
    return fd;
}

bool ctl_peer_allowed(uid_t peer_uid, uid_t own_uid)
{
    return plat::peer_allowed(peer_uid, own_uid);
}

// Tells a client that is not served why, in the protocol's own form, as far as the socket takes
// it at once.
static void tell(int fd, const std::string &text)
{
    std::string line = answer_text(error_answer(text));
    (void)send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The connection that has been idle longest with nothing waiting in either direction, idle for
// at least CTL_GIVE_WAY_IDLE_MS by `now_ms`; -1 when none is.
static int longest_idle(uint64_t now_ms)
{
    int found = -1;
    uint64_t since = UINT64_MAX;
    for (const auto &[fd, c] : srv().conns)
        if (!c.draining && c.in_done == c.in.size() && c.out_done == c.out.size() &&
            c.active_ms + CTL_GIVE_WAY_IDLE_MS <= now_ms && c.active_ms < since) {
            found = fd;
            since = c.active_ms;
        }
    return found;
}

int ctl_server_accept(int listen_fd, int *gave_way)
{
    *gave_way = -1;
    plat::accepted a = plat::accept_checked(listen_fd);
    std::string name = plat_ctl_name();
    switch (a.outcome) {
    case plat::accept_outcome::none:
        return CTL_ACCEPT_NONE;
    case plat::accept_outcome::stalled:
        errno = a.err;
        return CTL_ACCEPT_STALLED;
    case plat::accept_outcome::refused_peer:
        tell(a.fd, "refused: the control socket of " + name + " takes only uid " +
                       std::to_string(geteuid()) + " or root; this client runs as uid " +
                       std::to_string(a.peer_uid));
        close(a.fd);
        return CTL_ACCEPT_REFUSED;
    case plat::accept_outcome::shed:
        tell(a.fd, "refused: " + name +
                       " has no file descriptor left for another control connection; try again "
                       "later");
        plat::accept_shed_done(a.fd);
        return CTL_ACCEPT_REFUSED;
    case plat::accept_outcome::client:
        break;
    }
    auto &conns = srv().conns;
    if (conns.size() >= CTL_MAX_CLIENTS) {
        int idle = longest_idle(plat::now_ms());
        if (idle < 0) {
            tell(a.fd, "refused: " + name + " serves at most " + std::to_string(CTL_MAX_CLIENTS) +
                           " control connections at once, and none has been idle for " +
                           std::to_string(CTL_GIVE_WAY_IDLE_MS) +
                           " ms to give way; try again later");
            close(a.fd);
            return CTL_ACCEPT_REFUSED;
        }
        tell(idle, "closed: " + name + " serves at most " + std::to_string(CTL_MAX_CLIENTS) +
                       " control connections at once; this one was idle longest and gave way "
                       "to a new one");
        conns.erase(idle); // the caller stops watching it and closes it
        *gave_way = idle;
    }
    conns[a.fd].active_ms = plat::now_ms();
    return a.fd;
}

static void forget(int fd)
{
    srv().conns.erase(fd);
    close(fd);
}

static size_t unanswered_bytes(const ctl_conn &c)
{
    return c.in.size() - c.in_done;
}

static size_t unwritten_bytes(const ctl_conn &c)
{
    return c.out.size() - c.out_done;
}

// Reads what the socket has into c.in, stopping once more than a line's limit waits unanswered
// (the rest stays in the socket until the client's requests are answered). Returns false when
// the connection failed. At the client's end, an unfinished last line is completed so that it
// is answered too.
static bool read_requests(int fd, ctl_conn &c)
{
    char chunk[16384];
    while (unanswered_bytes(c) <= CTL_MAX_LINE_BYTES) {
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n > 0) {
            c.in.append(chunk, static_cast<size_t>(n));
            c.active_ms = plat::now_ms();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        c.eof = true;
        if (unanswered_bytes(c) > 0 && c.in.back() != '\n')
            c.in += '\n';
        return true;
    }
    return true;
}

// Reads and drops what the client still sends after a line that was too long. Returns false
// when the connection failed or the client sent more than it may.
static bool discard_requests(int fd, ctl_conn &c)
{
    char chunk[16384];
    while (!c.eof) {
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n > 0) {
            c.discarded += static_cast<size_t>(n);
            c.active_ms = plat::now_ms();
            if (c.discarded > CTL_MAX_QUEUED_BYTES)
                return false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        c.eof = true;
    }
    return true;
}

static void refuse_long_line(ctl_conn &c)
{
    c.out += answer_text(
        error_answer("request line longer than " + std::to_string(CTL_MAX_LINE_BYTES) + " bytes"));
    c.draining = true;
    c.in.clear();
    c.in_done = 0;
}

// Answers at most CTL_REQUESTS_PER_TURN complete lines of c.in into c.out. Returns false as
// soon as the unwritten answers pass CTL_MAX_QUEUED_BYTES.
static bool answer_requests(ctl_conn &c)
{
    for (size_t n = 0; n < CTL_REQUESTS_PER_TURN && !c.draining; n++) {
        size_t nl = c.in.find('\n', c.in_done);
        if (nl == std::string::npos)
            break;
        size_t len = nl - c.in_done;
        if (len > CTL_MAX_LINE_BYTES) {
            refuse_long_line(c);
            break;
        }
        c.out += answer_line(c.in.substr(c.in_done, len));
        c.in_done = nl + 1;
        if (unwritten_bytes(c) > CTL_MAX_QUEUED_BYTES)
            return false;
    }
    if (!c.draining && unanswered_bytes(c) > CTL_MAX_LINE_BYTES &&
        c.in.find('\n', c.in_done) == std::string::npos)
        refuse_long_line(c);
    // The answered bytes are dropped once they are most of the buffer: a batch of many lines
    // costs one move per halving, not one per line.
    if (c.in_done == c.in.size()) {
        c.in.clear();
        c.in_done = 0;
    } else if (c.in_done > c.in.size() / 2) {
        c.in.erase(0, c.in_done);
        c.in_done = 0;
    }
    return true;
}

// Writes what the socket takes of c.out; returns false when the peer cannot take any more.
static bool flush(int fd, ctl_conn &c)
{
    while (c.out_done < c.out.size()) {
        ssize_t n = send(fd, c.out.data() + c.out_done, c.out.size() - c.out_done, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_done += static_cast<size_t>(n);
            c.active_ms = plat::now_ms();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    c.out.clear();
    c.out_done = 0;
    return true;
}

// The end of a connection whose last line was too long: its answer is written, the sending side
// shut, and the rest of what the client sends dropped until it closes.
static int serve_draining(int fd, ctl_conn &c)
{
    if (!discard_requests(fd, c) || !flush(fd, c)) {
        forget(fd);
        return -1;
    }
    if (unwritten_bytes(c) > 0)
        return CTL_SERVE_WRITE | (c.eof ? CTL_SERVE_EOF : 0);
    if (c.eof) {
        forget(fd);
        return -1;
    }
    if (!c.shut) {
        shutdown(fd, SHUT_WR);
        c.shut = true;
    }
    return CTL_SERVE_IDLE;
}

// The connection whose request is being answered (ctl_server_serve), -1 for none: work that
// request starts serves the others only (ctl_server_serve_while_busy).
static int serving_fd = -1;

namespace
{
struct serving_mark {
    int was;
    explicit serving_mark(int fd) : was(serving_fd) { serving_fd = fd; }
    ~serving_mark() { serving_fd = was; }
};
} // namespace

bool ctl_server_answers_while_busy(const std::string &cmd)
{
    return cmd == "ping" || cmd == "ready";
}

std::vector<int> ctl_server_other_clients()
{
    std::vector<int> fds;
    for (const auto &[fd, c] : srv().conns)
        if (fd != serving_fd)
            fds.push_back(fd);
    return fds;
}

int ctl_server_serve_while_busy(int fd)
{
    auto it = srv().conns.find(fd);
    if (fd == serving_fd || it == srv().conns.end() || it->second.draining)
        return CTL_SERVE_IDLE;
    ctl_conn &c = it->second;
    serving_mark mark(fd);
    if (!c.eof)
        (void)read_requests(fd, c); // a failure shows to the loop too
    for (;;) {
        size_t nl = c.in.find('\n', c.in_done);
        if (nl == std::string::npos || nl - c.in_done > CTL_MAX_LINE_BYTES)
            break;
        std::string line = c.in.substr(c.in_done, nl - c.in_done);
        plat::json req = plat::json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string() ||
            !ctl_server_answers_while_busy(req["cmd"].get<std::string>()))
            break;
        c.out += answer_line(line);
        c.in_done = nl + 1;
    }
    (void)flush(fd, c);
    bool more = c.in.find('\n', c.in_done) != std::string::npos;
    return (unwritten_bytes(c) > 0 ? CTL_SERVE_WRITE : 0) | (more ? CTL_SERVE_MORE : 0) |
           (c.eof ? CTL_SERVE_EOF : 0);
}

int ctl_server_serve(int fd)
{
    serving_mark mark(fd);
    auto it = srv().conns.find(fd);
    if (it == srv().conns.end()) {
        it = srv().conns.emplace(fd, ctl_conn{}).first;
        it->second.active_ms = plat::now_ms();
    }
    ctl_conn &c = it->second;
    if (c.draining)
        return serve_draining(fd, c);
    bool ok = (c.eof || read_requests(fd, c)) && answer_requests(c) && flush(fd, c);
    if (!ok) {
        forget(fd);
        return -1;
    }
    if (c.draining)
        return serve_draining(fd, c);
    bool more = c.in.find('\n', c.in_done) != std::string::npos;
    bool waiting = unwritten_bytes(c) > 0;
    if (c.eof && !more && !waiting) {
        // The peer shut its side and everything it asked is answered: the connection ends.
        forget(fd);
        return -1;
    }
    return (waiting ? CTL_SERVE_WRITE : 0) | (more ? CTL_SERVE_MORE : 0) |
           (c.eof ? CTL_SERVE_EOF : 0);
}

uint64_t ctl_server_next_expiry_ms()
{
    uint64_t earliest = UINT64_MAX;
    for (const auto &[fd, c] : srv().conns)
        earliest = std::min(earliest, c.active_ms + CTL_IDLE_TIMEOUT_MS);
    return earliest;
}

std::vector<int> ctl_server_idle_clients(uint64_t now_ms)
{
    std::vector<int> idle;
    for (const auto &[fd, c] : srv().conns)
        if (c.active_ms + CTL_IDLE_TIMEOUT_MS <= now_ms)
            idle.push_back(fd);
    return idle;
}

void ctl_server_drop(int fd)
{
    forget(fd);
}

void ctl_server_close(int listen_fd)
{
    auto &s = srv();
    for (auto &[fd, conn] : s.conns)
        close(fd);
    s.conns.clear();
    if (listen_fd >= 0)
        close(listen_fd);
    if (!s.listen_path.empty())
        unlink(s.listen_path.c_str());
    s.listen_path.clear();
    if (s.lock_by_listen)
        release_lock_unless(false);
}
