// The sending side of request messages, and the framing helpers both sides share.
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/evm/evm.h"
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

int msg_connect(const char *path)
{
    if (plat::fault_hit("msg_connect")) {
        errno = EIO;
        return -1;
    }
    if (!path || std::string(path).rfind("/dev/", 0) != 0 || std::string(path).find("..") !=
                                                                   std::string::npos ||
        std::string(path).find('/', 5) != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    std::string file = plat::runtime_path("dev/" + std::string(path + 5) + ".sock");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (file.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    file.copy(addr.sun_path, file.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int msg_send_timed(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes,
                   uint32_t timeout_ms)
{
    int bound = timeout_ms == 0 ? -1 : static_cast<int>(timeout_ms);
    if (plat::fault_hit("msg_send")) {
        errno = EIO;
        return -1;
    }
    if (coid < 0 || sbytes > MSG_MAX_BYTES || (sbytes && !smsg) || (rbytes && !rmsg)) {
        errno = EINVAL;
        return -1;
    }
    evm_wire_request req{static_cast<uint32_t>(sbytes), 0};
    if (!evm_wire_write(coid, &req, sizeof(req), bound) || !evm_wire_write(coid, smsg, sbytes, bound))
        return -1;
    evm_wire_reply rep;
    if (!evm_wire_read(coid, &rep, sizeof(rep), bound))
        return -1;
    if (rep.len_bytes > MSG_MAX_BYTES) {
        errno = EPROTO;
        return -1;
    }
    size_t keep = rep.len_bytes < rbytes ? rep.len_bytes : rbytes;
    if (!evm_wire_read(coid, rmsg, keep, bound) ||
        !evm_wire_read(coid, nullptr, rep.len_bytes - keep, bound))
        return -1;
    if (rep.status == -1 && rep.err != 0) {
        errno = rep.err;
        return -1;
    }
    return rep.status;
}

int msg_send(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes)
{
    return msg_send_timed(coid, smsg, sbytes, rmsg, rbytes, 0);
}

void msg_disconnect(int coid)
{
    if (coid >= 0)
        close(coid);
}
