// Control socket, client side: connect to a program's control socket, send one JSON request and
// read its one-line JSON answer. Shared by the end-to-end tests and tools/korvctl.
//
// Keeps nothing between calls; the caller owns the descriptor. Waits are bounded (wall clock).
// Thread-safe: each call works on its own descriptor.
#pragma once

#include <string>
#include <sys/types.h>

#include "platform/runtime/runtime.h"

namespace plat
{

// Returns "<runtime dir>/ctl/<program>.sock" for the given runtime directory.
std::string ctl_socket_path(const std::string &runtime_dir, const std::string &program);
// Connects to `socket_path` within `timeout_ms`, retrying while the program's backlog is full (a
// program stopped or too busy to accept) and, with `wait_for_start`, while the socket does not
// exist yet or refuses. Returns the descriptor (blocking, close-on-exec) or -1 with errno
// (EAGAIN: the program did not take the connection in time).
int ctl_client_connect(const std::string &socket_path, int timeout_ms, bool wait_for_start = true);
// The pid of a live process that holds program `program`'s lock on `runtime_dir` (it is starting,
// or running): > 0; -1 when the lock is held by a process whose pid cannot be told; 0 when
// nobody holds it.
pid_t ctl_starting_pid(const std::string &runtime_dir, const std::string &program);
// Sends `request` (the version field "v" is added when missing) and waits at most `timeout_ms`,
// sending included, for the answer line. Returns true with the parsed answer; false when the
// connection failed, timed out or the answer is not JSON (`answer` then holds {"ok": false,
// "error": ...}; with "sent": true when the request went out whole and no answer came in time).
bool ctl_client_request(int fd, const json &request, json *answer, int timeout_ms);
// Connects, sends one request and closes: the one-shot form the tools use. `timeout_ms` bounds
// the whole call, the connect included.
bool ctl_client_call(const std::string &socket_path, const json &request, json *answer,
                     int timeout_ms);

} // namespace plat
