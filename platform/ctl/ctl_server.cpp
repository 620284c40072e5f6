#include "platform/ctl/ctl_server.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/ctl/ctl_ready.h"
#include "platform/runtime/runtime.h"

namespace
{

// One client: the bytes of its unfinished request line and the answers it has not read yet.
struct ctl_conn {
    std::string in;
    std::string out;
    size_t out_done = 0;  // bytes of `out` already written
    bool closing = false; // close once `out` is written (after a line that was too long)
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
    return answer_text(answer);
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
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *holder = path + ": " + std::strerror(errno);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char pid[32] = {};
        ssize_t n = pread(fd, pid, sizeof(pid) - 1, 0);
        std::string who = n > 0 ? std::string(pid, strnlen(pid, size_t(n))) : "unknown";
        while (!who.empty() && (who.back() == '\n' || who.back() == ' '))
            who.pop_back();
        *holder = "another " + name + " (pid " + who + ") runs on " + plat::runtime_dir() +
                  " and holds " + path;
        close(fd);
        return -1;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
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
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    path.copy(addr.sun_path, path.size());
    auto &s = srv();
    bool had_lock = s.lock_fd >= 0 && s.lock_path == dir + "/" + name + ".lock";
    std::string holder;
    if (ctl_server_lock(&holder) != 0)
        return -1; // the socket belongs to a live program: leave it alone
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        release_lock_unless(had_lock);
        return -1;
    }
    unlink(path.c_str()); // a socket left by an earlier run of the program
    // The mode is set between bind and listen: nobody can connect before listen, so no client
    // ever reaches a socket that the umask left open to others.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
        close(fd);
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
    return peer_uid == own_uid || peer_uid == 0;
}

// Tells a refused client why, in the protocol's own form, as far as the socket takes it at once.
static void refuse_peer(int fd, uid_t peer_uid)
{
    std::string text = "refused: the control socket of " + plat_ctl_name() + " takes only uid " +
                       std::to_string(geteuid()) + " or root; this client runs as uid " +
                       std::to_string(peer_uid);
    std::string line = answer_text(error_answer(text));
    (void)send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

int ctl_server_accept(int listen_fd)
{
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return -1;
        ucred peer{};
        socklen_t len = sizeof(peer);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof(peer)) {
            close(fd); // a client that cannot be identified is not served
            continue;
        }
        if (!ctl_peer_allowed(peer.uid, geteuid())) {
            refuse_peer(fd, peer.uid);
            continue;
        }
        srv().conns[fd] = ctl_conn{};
        return fd;
    }
}

static void forget(int fd)
{
    srv().conns.erase(fd);
    close(fd);
}

// Reads what the socket has into c.in; returns false when the peer has gone.
static bool read_pending(int fd, ctl_conn &c)
{
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n > 0) {
            c.in.append(chunk, static_cast<size_t>(n));
            // Stop reading at an overlong line: the rest of it is never looked at.
            if (c.in.size() > CTL_MAX_LINE_BYTES && c.in.find('\n') == std::string::npos)
                return true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Answers every complete line of c.in into c.out. A line over the limit gets an error and
// marks the connection for closing; nothing after it is read.
static void answer_lines(ctl_conn &c)
{
    size_t start = 0;
    for (;;) {
        size_t nl = c.in.find('\n', start);
        size_t len = (nl == std::string::npos ? c.in.size() : nl) - start;
        if (len > CTL_MAX_LINE_BYTES) {
            c.out += answer_text(error_answer("request line longer than " +
                                              std::to_string(CTL_MAX_LINE_BYTES) + " bytes"));
            c.closing = true;
            c.in.clear();
            return;
        }
        if (nl == std::string::npos)
            break;
        c.out += answer_line(c.in.substr(start, len));
        start = nl + 1;
    }
    c.in.erase(0, start);
}

// Writes what the socket takes of c.out; returns false when the peer cannot take any more.
static bool flush(int fd, ctl_conn &c)
{
    while (c.out_done < c.out.size()) {
        ssize_t n = send(fd, c.out.data() + c.out_done, c.out.size() - c.out_done, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_done += static_cast<size_t>(n);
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

int ctl_server_serve(int fd)
{
    auto it = srv().conns.find(fd);
    if (it == srv().conns.end())
        it = srv().conns.emplace(fd, ctl_conn{}).first;
    ctl_conn &c = it->second;
    bool gone = false;
    if (!c.closing) {
        gone = !read_pending(fd, c);
        answer_lines(c);
    }
    if (!flush(fd, c) || c.out.size() - c.out_done > CTL_MAX_QUEUED_BYTES) {
        forget(fd);
        return -1;
    }
    bool written = c.out.empty();
    if ((gone || c.closing) && written) {
        forget(fd);
        return -1;
    }
    if (gone) {
        // The peer shut its side; what it asked is still answered, then the connection ends.
        c.closing = true;
    }
    return written ? CTL_SERVE_IDLE : CTL_SERVE_WRITE;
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
