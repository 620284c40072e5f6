#include "platform/runtime/unix_socket.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace plat
{
namespace
{

// The spare descriptor: open while nothing needs it, closed for the moment of one accept when
// the process has run out.
struct spare_fd {
    std::mutex mu;
    int fd = -1;
};

spare_fd &spare()
{
    static spare_fd *s = new spare_fd; // accepts may run on any loop thread until exit
    return *s;
}

void take_spare_locked(spare_fd &s)
{
    if (s.fd < 0)
        s.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool out_of_descriptors(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Accepts through the spare descriptor: -1 when even that does not get the client in.
int accept_with_spare(int listen_fd)
{
    spare_fd &s = spare();
    std::lock_guard lk(s.mu);
    if (s.fd < 0) {
        take_spare_locked(s);
        return -1;
    }
    ::close(s.fd);
    s.fd = -1;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        take_spare_locked(s);
    return fd;
}

} // namespace

bool peer_allowed(uid_t peer_uid, uid_t own_uid)
{
    return peer_uid == own_uid || peer_uid == 0;
}

void tell_socket_path_too_long(const std::string &path)
{
    // Nothing else would say it: the program ends with a failed start and no word of the cause.
    std::fprintf(stderr,
                 "%s: cannot listen on %s: the path is %zu bytes, and a Unix socket address holds "
                 "at most %zu; give the program a runtime directory with a shorter path "
                 "(KORV_RUNTIME_DIR)\n",
                 program_invocation_short_name, path.c_str(), path.size(),
                 sizeof(sockaddr_un::sun_path) - 1);
    errno = ENAMETOOLONG;
}

int listen_private(const std::string &path, int backlog)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        tell_socket_path_too_long(path);
        return -1;
    }
    path.copy(addr.sun_path, path.size());
    {
        spare_fd &s = spare();
        std::lock_guard lk(s.mu);
        take_spare_locked(s);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(path.c_str()); // a socket left by an earlier run of the program
    // The mode is set between bind and listen: nobody can connect before listen, so no client
    // ever reaches a socket that the umask left open to others.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd, backlog) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

accepted accept_checked(int listen_fd)
{
    for (;;) {
        accepted a{accept_outcome::client};
        a.fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (a.fd < 0) {
            int err = errno;
            if (err == EINTR || err == ECONNABORTED)
                continue;
            if (err == EAGAIN || err == EWOULDBLOCK)
                return {accept_outcome::none};
            if (out_of_descriptors(err) && (a.fd = accept_with_spare(listen_fd)) >= 0)
                return {accept_outcome::shed, a.fd};
            accepted stalled{accept_outcome::stalled}; // looked at again later, not at once
            stalled.err = err;
            errno = err;
            return stalled;
        }
        ucred peer{};
        socklen_t len = sizeof(peer);
        if (getsockopt(a.fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof(peer)) {
            ::close(a.fd); // a client that cannot be identified is not served
            continue;
        }
        if (!peer_allowed(peer.uid, geteuid())) {
            a.outcome = accept_outcome::refused_peer;
            a.peer_uid = peer.uid;
        }
        return a;
    }
}

void accept_shed_done(int fd)
{
    spare_fd &s = spare();
    std::lock_guard lk(s.mu);
    if (fd >= 0)
        ::close(fd);
    take_spare_locked(s);
}

} // namespace plat
