// Control socket, client side: connect to a program's control socket, send one JSON request and
// read its one-line JSON answer. Shared by the end-to-end tests and tools/korvctl.
//
// Keeps nothing between calls; the caller owns the descriptor. Waits are bounded (wall clock).
// Thread-safe: each call works on its own descriptor.
#pragma once

#include <string>

#include "platform/runtime/runtime.h"

namespace plat
{

// Returns "<runtime dir>/ctl/<program>.sock" for the given runtime directory.
std::string ctl_socket_path(const std::string &runtime_dir, const std::string &program);
// Connects to `socket_path`, retrying while the socket does not exist yet or refuses, for at
// most `timeout_ms`; returns the descriptor or -1.
int ctl_client_connect(const std::string &socket_path, int timeout_ms);
// Sends `request` (the version field "v" is added when missing) and waits at most `timeout_ms`
// for the answer line. Returns true with the parsed answer; false when the connection failed,
// timed out or the answer is not JSON (`answer` then holds {"ok": false, "error": ...}).
bool ctl_client_request(int fd, const json &request, json *answer, int timeout_ms);
// Connects, sends one request and closes: the one-shot form the tools use.
bool ctl_client_call(const std::string &socket_path, const json &request, json *answer,
                     int timeout_ms);

} // namespace plat
