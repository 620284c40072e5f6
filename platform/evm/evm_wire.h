// Framing of the request-message channel between msg_send and the event manager: a request is
// an 8-byte header and the message bytes; a reply a 16-byte header and the reply bytes. Both
// ends are processes of this machine, so the header words are in host order.
//
// Keeps nothing. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/un.h>

struct evm_wire_request {
    uint32_t len_bytes;
    uint32_t reserved;
};
static_assert(sizeof(evm_wire_request) == 8);

struct evm_wire_reply {
    uint32_t len_bytes;
    int32_t status; // msg_reply's status, or -1 with `err` for msg_error
    int32_t err;
    uint32_t reserved;
};
static_assert(sizeof(evm_wire_reply) == 16);

// Writes a frame's header and body to `fd`, waiting at most `timeout_ms` (-1: no bound) for room
// each time the socket is full; returns false when the peer is gone or the socket stays full.
bool evm_wire_write(int fd, const void *head, size_t head_size, const void *body, size_t body_size,
                    int timeout_ms);
// Reads exactly `size` bytes (NULL `data`: discards them), waiting at most `timeout_ms` in
// total (-1: no bound); returns false on end of stream, error or time-out (errno ETIMEDOUT).
bool evm_wire_read(int fd, void *data, size_t size, int timeout_ms);

// Turns the resource path "/dev/<name>" into the socket file "<runtime dir>/dev/<name>.sock"
// and its address. The name is a plain file name (letters, digits, '_', '-', '.', not starting
// with '.'), so no path can leave the directory. Returns false (errno EINVAL or ENAMETOOLONG)
// otherwise. Creates nothing.
bool evm_resource_socket(const char *path, std::string *file, sockaddr_un *addr);
