// The sending side of request messages.
#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/evm/evm.h"
#include "platform/evm/evm_wire.h"
#include "platform/runtime/runtime.h"

int msg_connect(const char *path)
{
    if (plat::fault_hit("msg_connect")) {
        errno = EIO;
        return -1;
    }
    std::string file;
    sockaddr_un addr;
    if (!evm_resource_socket(path, &file, &addr))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        // close may overwrite errno, and the caller needs connect's reason.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Writes one request, then reads the reply header, the part that fits `rmsg` and the excess. The
// bound starts afresh for each of these reads, so a slow reply can take longer than `timeout_ms`
// in total.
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
    if (!evm_wire_write(coid, &req, sizeof(req), smsg, sbytes, bound))
        return -1;
    evm_wire_reply rep;
    if (!evm_wire_read(coid, &rep, sizeof(rep), bound)) {
        // A reply arriving late would be taken for the answer to the next request. Shutting down
        // ends the stream but keeps the descriptor open for msg_disconnect.
        if (errno == ETIMEDOUT)
            shutdown(coid, SHUT_RDWR);
        return -1;
    }
    if (rep.len_bytes > MSG_MAX_BYTES) {
        errno = EPROTO;
        return -1;
    }
    // A reply of 100 bytes into a 64-byte buffer keeps 64 and discards 36, which leaves the stream
    // at the start of the next reply. The caller is not told of the cut.
    size_t keep = rep.len_bytes < rbytes ? rep.len_bytes : rbytes;
    if (!evm_wire_read(coid, rmsg, keep, bound) ||
        !evm_wire_read(coid, nullptr, rep.len_bytes - keep, bound)) {
        int err = errno;
        shutdown(coid, SHUT_RDWR); // the rest of this reply would be read as the next one
        errno = err;
        return -1;
    }
    // A status of -1 with `err` 0 is returned as an ordinary status, with errno not set from the
    // reply.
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
