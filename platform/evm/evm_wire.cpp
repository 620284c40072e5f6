// The framing helpers and resource paths that both sides of the request channel share.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "platform/evm/evm_wire.h"
#include "platform/runtime/runtime.h"

bool evm_wire_write(int fd, const void *data, size_t size, int timeout_ms)
{
    const auto *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = send(fd, p + done, size - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf{fd, POLLOUT, 0};
            if (poll(&pf, 1, timeout_ms) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

bool evm_wire_read(int fd, void *data, size_t size, int timeout_ms)
{
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    auto *p = static_cast<uint8_t *>(data);
    uint8_t sink[4096];
    size_t done = 0;
    while (done < size) {
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd pf{fd, POLLIN, 0};
        int ready = poll(&pf, 1, wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (ready < 0)
            return false;
        size_t want = size - done;
        ssize_t n = p ? recv(fd, p + done, want, 0)
                      : recv(fd, sink, want < sizeof(sink) ? want : sizeof(sink), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ECONNRESET;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool evm_resource_socket(const char *path, std::string *file, sockaddr_un *addr)
{
    errno = EINVAL;
    if (!path || std::strncmp(path, "/dev/", 5) != 0)
        return false;
    std::string name(path + 5);
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
            return false;
    *file = plat::runtime_path("dev/" + name + ".sock");
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    if (file->size() >= sizeof(addr->sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    file->copy(addr->sun_path, file->size());
    return true;
}
