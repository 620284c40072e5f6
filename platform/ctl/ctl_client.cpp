#include "platform/ctl/ctl_client.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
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

int ctl_client_connect(const std::string &socket_path, int timeout_ms)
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
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0)
            return fd;
        int err = errno;
        close(fd);
        if ((err != ENOENT && err != ECONNREFUSED) || ms_left(deadline) == 0) {
            errno = err;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ctl_client_request(int fd, const json &request, json *answer, int timeout_ms)
{
    json req = request;
    if (req.is_object() && !req.contains("v"))
        req["v"] = ctl_version;
    std::string line = req.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    for (size_t done = 0; done < line.size();) {
        ssize_t n = send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *answer = failure("cannot send the request");
            return false;
        }
        done += static_cast<size_t>(n);
    }
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::string got;
    char chunk[4096];
    for (;;) {
        size_t nl = got.find('\n');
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
            *answer = failure("no answer in time");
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

bool ctl_client_call(const std::string &socket_path, const json &request, json *answer,
                     int timeout_ms)
{
    int fd = ctl_client_connect(socket_path, timeout_ms);
    if (fd < 0) {
        *answer = failure("cannot connect to " + socket_path);
        return false;
    }
    bool ok = ctl_client_request(fd, request, answer, timeout_ms);
    close(fd);
    return ok;
}

} // namespace plat
