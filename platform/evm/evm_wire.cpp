// The framing helpers and resource paths that both sides of the request channel share.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "platform/evm/evm_wire.h"
#include "platform/runtime/runtime.h"

// Sends with `first` naming the buffer that still has unsent bytes, so a partial send resumes
// where it stopped, even inside the header. An empty body is skipped without a system call.
bool evm_wire_write(int fd, const void *head, size_t head_size, const void *body, size_t body_size,
                    int timeout_ms)
{
    // Header and body leave in one system call when the socket has room for both.
    iovec iov[2] = {{const_cast<void *>(head), head_size}, {const_cast<void *>(body), body_size}};
    int first = 0;
    while (first < 2) {
        if (iov[first].iov_len == 0) {
            first++;
            continue;
        }
        msghdr mh{};
        mh.msg_iov = iov + first;
        mh.msg_iovlen = static_cast<size_t>(2 - first);
        // MSG_NOSIGNAL turns a closed peer into an EPIPE result; a plain send would raise SIGPIPE,
        // which by default ends the process.
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf{fd, POLLOUT, 0};
            if (poll(&pf, 1, timeout_ms) <= 0)
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        // Spreads the sent count over the buffers: with an 8-byte header, a 100-byte body and n =
        // 50, the first pass takes 8 and moves to the body, the second takes 42 and leaves 58 to
        // send.
        for (size_t sent = static_cast<size_t>(n); sent > 0 && first < 2;) {
            size_t take = sent < iov[first].iov_len ? sent : iov[first].iov_len;
            iov[first].iov_base = static_cast<uint8_t *>(iov[first].iov_base) + take;
            iov[first].iov_len -= take;
            sent -= take;
            if (iov[first].iov_len == 0)
                first++;
        }
    }
    return true;
}

bool evm_wire_read(int fd, void *data, size_t size, int timeout_ms)
{
    using clock = std::chrono::steady_clock;
    // Fixed once, so partial reads and interrupted polls draw on the same total.
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    auto *p = static_cast<uint8_t *>(data);
    uint8_t sink[4096];
    size_t done = 0;
    while (done < size) {
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            // Once the deadline has passed, a wait of 0 still takes bytes that have already
            // arrived.
            wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        if (wait_ms >= 0) { // a blocking read needs no poll first
            pollfd pf{fd, POLLIN, 0};
            int ready = poll(&pf, 1, wait_ms);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0) {
                // poll leaves errno alone when it times out, and msg_send_timed tests for this
                // value.
                errno = ETIMEDOUT;
                return false;
            }
            if (ready < 0)
                return false;
        }
        size_t want = size - done;
        ssize_t n = p ? recv(fd, p + done, want, 0)
                      : recv(fd, sink, want < sizeof(sink) ? want : sizeof(sink), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // End of stream is no error to recv, so errno has to be given a value here.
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
    // Set up front for each refusal of the name below.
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
    // Equality is refused too: the copy adds no terminator, so the last byte must stay the zero
    // from the clearing above.
    if (file->size() >= sizeof(addr->sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    file->copy(addr->sun_path, file->size());
    return true;
}
