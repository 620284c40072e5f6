// The platform's listening Unix stream sockets (the control socket "ctl/<program>.sock" and the
// event manager's resource paths "dev/<name>.sock"): made owner-only whatever the umask, their
// clients checked by peer uid, and accepted without spinning when descriptors run out.
//
// A program's sockets drive fault injection, interface-manager messages and the hardware model,
// so only the program's own user (or root) may use them.
//
// Keeps one spare descriptor per process (opened by the first listen_private()), given up for a
// moment when accept() fails for lack of descriptors so that the waiting client can still be
// accepted, told and closed instead of being left in the backlog. Thread-safe.
#pragma once

#include <string>
#include <sys/types.h>

namespace plat
{

// True when a client running as peer_uid may use a socket of a program running as own_uid: the
// same user, or root.
bool peer_allowed(uid_t peer_uid, uid_t own_uid);

// Binds a non-blocking stream socket at `path` (removing a file left there), makes the file
// mode 0600 before it listens, and listens. Returns the descriptor, or -1 with errno
// (ENAMETOOLONG, told on standard error, for a path that no socket address holds).
int listen_private(const std::string &path, int backlog);
// Writes one line on standard error naming `path`, its length and the most a socket address
// holds, and what to do about it: the program cannot listen there. Sets errno to ENAMETOOLONG.
void tell_socket_path_too_long(const std::string &path);

enum class accept_outcome {
    client,       // a client to serve: `fd`
    refused_peer, // a client of another user: `fd` to tell and close (peer_uid says who)
    shed,         // a client taken although descriptors ran out: `fd` to tell and close
    none,         // nobody is waiting
    stalled,      // a client waits that cannot be taken now: stop watching the socket a while
};

struct accepted {
    accept_outcome outcome;
    int fd = -1;        // non-blocking and close-on-exec; the caller's to close
    uid_t peer_uid = 0; // for refused_peer
    int err = 0;        // for stalled: why accept() failed
};

// Takes one waiting client of `listen_fd` and checks its credentials (SO_PEERCRED; a client whose
// credentials cannot be read is closed here and the next one looked at). After `shed` the caller
// tells the client and hands `fd` to accept_shed_done() at once.
accepted accept_checked(int listen_fd);
// Closes a shed client's descriptor and takes the spare descriptor back.
void accept_shed_done(int fd);

} // namespace plat
