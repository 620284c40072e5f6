#include "platform/ctl/ctl_server.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/runtime/runtime.h"

namespace
{

struct ctl_server_state {
    std::mutex mu; // guards the name only; serving is single-threaded
    std::string name;
    std::string listen_path;            // the socket file, removed again by ctl_server_close
    std::map<int, std::string> pending; // client descriptor -> bytes of an unfinished line
};

ctl_server_state &srv()
{
    static ctl_server_state *s = new ctl_server_state; // used until exit
    return *s;
}

// Writes all of `data`, waiting for room at most a few seconds so that one stuck client cannot
// hold the loop for ever.
bool write_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 5000) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// Answers one request line. A request is outside input: a field of the wrong type makes the
// JSON library throw inside a handler, and that must cost the driver an error answer, not the
// program its life.
std::string answer_line(const std::string &line)
{
    plat::json answer;
    plat::json request = plat::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (request.is_discarded()) {
        answer = {{"ok", false}, {"error", "request is not JSON"}};
    } else {
        try {
            answer = plat::ctl_dispatch(request);
        } catch (const std::exception &e) {
            answer = {{"ok", false}, {"error", std::string("bad request: ") + e.what()}};
        }
    }
    // Texts a handler returns (captured logs, names) may hold bytes that are not UTF-8.
    return answer.dump(-1, ' ', false, plat::json::error_handler_t::replace) + "\n";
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
    bool ok;
    plat::fault_mode mode = parse_mode(req.value("mode", std::string("once")), &ok);
    if (!ok)
        return {{"ok", false}, {"error", "mode must be \"once\", \"always\" or \"off\""}};
    plat::fault_set(req["call"].get<std::string>(), mode);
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
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(path.c_str()); // a socket left by an earlier run of the program
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    srv().listen_path = path;
    register_builtins();
    return fd;
}

int ctl_server_accept(int listen_fd)
{
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0)
        srv().pending[fd].clear();
    return fd;
}

static void forget(int fd)
{
    srv().pending.erase(fd);
    close(fd);
}

int ctl_server_serve(int fd)
{
    std::string &buf = srv().pending[fd];
    char chunk[4096];
    bool gone = false;
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n > 0) {
            buf.append(chunk, static_cast<size_t>(n));
            if (buf.size() > CTL_MAX_LINE_BYTES && buf.find('\n') == std::string::npos) {
                forget(fd);
                return -1;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            gone = true;
        break;
    }
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = buf.substr(start, nl - start);
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        if (!write_all(fd, answer_line(line))) {
            forget(fd);
            return -1;
        }
    }
    buf.erase(0, start);
    if (gone) {
        forget(fd);
        return -1;
    }
    return 0;
}

void ctl_server_close(int listen_fd)
{
    auto &s = srv();
    for (auto &[fd, buf] : s.pending)
        close(fd);
    s.pending.clear();
    if (listen_fd >= 0)
        close(listen_fd);
    if (!s.listen_path.empty())
        unlink(s.listen_path.c_str());
    s.listen_path.clear();
}
