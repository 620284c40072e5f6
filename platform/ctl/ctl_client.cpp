#include "platform/ctl/ctl_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace plat
{
namespace
{

using clock_type = std::chrono::steady_clock;

int ms_left(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

json failure(const std::string &text)
{
    return {{"ok", false}, {"error", text}};
}

} // namespace

std::string ctl_socket_path(const std::string &runtime_dir, const std::string &program)
{
    return runtime_dir + "/ctl/" + program + ".sock";
}

int ctl_client_connect(const std::string &socket_path, int timeout_ms, bool wait_for_start)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    socket_path.copy(addr.sun_path, socket_path.size());
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Non-blocking: a program that is stopped, or too busy to accept, leaves its backlog full,
        // and a blocking connect() would wait for it without bound.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
            // Blocking again for the callers that read it themselves; ctl_client_request bounds
            // its own waits.
            int flags = fcntl(fd, F_GETFL);
            if (flags >= 0)
                fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            return fd;
        }
        int err = errno;
        close(fd);
        bool not_started = err == ENOENT || err == ECONNREFUSED;
        bool busy = err == EAGAIN || err == EINTR;
        if (!(busy || (not_started && wait_for_start)) || ms_left(deadline) == 0) {
            errno = err;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, ms_left(deadline))));
    }
}

pid_t ctl_starting_pid(const std::string &runtime_dir, const std::string &program)
{
    int fd = open((runtime_dir + "/ctl/" + program + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    pid_t pid = 0;
    // The program holds the lock exclusively for as long as it runs; a shared lock taken here
    // would only say that nobody holds it.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        char text[32] = {};
        ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
        long v = n > 0 ? std::strtol(text, nullptr, 10) : 0;
        pid = v > 0 && v <= INT32_MAX && kill(pid_t(v), 0) == 0 ? pid_t(v) : -1;
    }
    close(fd);
    return pid;
}

namespace
{

// Sends `request` and waits for its answer until `deadline`; `budget_ms` is the caller's whole
// timeout, for the texts.
bool request_until(int fd, const json &request, json *answer, clock_type::time_point deadline,
                   int budget_ms)
{
    json req = request;
    if (req.is_object() && !req.contains("v"))
        req["v"] = ctl_version;
    std::string line = req.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    for (size_t done = 0; done < line.size();) {
        ssize_t n = send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            int ready = poll(&p, 1, ms_left(deadline));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready > 0)
                continue;
            *answer = failure("the program took no request within " + std::to_string(budget_ms) +
                              " ms; " + (done ? "part of it was sent" : "nothing was sent"));
            return false;
        }
        if (n <= 0) {
            *answer = failure("cannot send the request");
            return false;
        }
        done += static_cast<size_t>(n);
    }
    std::string got;
    char chunk[65536];
    // Where the newline is looked for next: an answer of megabytes comes in many chunks, and
    // searching it from the start at each would cost its square.
    size_t searched = 0;
    for (;;) {
        size_t nl = got.find('\n', searched);
        searched = got.size();
        if (nl != std::string::npos) {
            *answer = json::parse(got.substr(0, nl), nullptr, /*allow_exceptions=*/false);
            if (answer->is_discarded()) {
                *answer = failure("the answer is not JSON");
                return false;
            }
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, ms_left(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            *answer = failure("no answer within " + std::to_string(budget_ms) +
                              " ms; the request was sent and may still be carried out");
            (*answer)["sent"] = true;
            return false;
        }
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *answer = failure("the program closed the control connection");
            return false;
        }
        got.append(chunk, static_cast<size_t>(n));
    }
}

} // namespace

bool ctl_client_request(int fd, const json &request, json *answer, int timeout_ms)
{
    // One deadline for sending and answering: a program that stopped reading cannot hold the
    // caller past it either.
    return request_until(fd, request, answer,
                         clock_type::now() + std::chrono::milliseconds(timeout_ms), timeout_ms);
}

bool ctl_client_call(const std::string &socket_path, const json &request, json *answer,
                     int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    int fd = ctl_client_connect(socket_path, timeout_ms);
    if (fd < 0) {
        *answer = failure("cannot connect to " + socket_path);
        return false;
    }
    // The timeout bounds the whole call: what the connect took is not given again.
    bool ok = request_until(fd, request, answer, deadline, timeout_ms);
    close(fd);
    return ok;
}

} // namespace plat
