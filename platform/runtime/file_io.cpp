/*
 * Opens, writes, syncs and renames files, giving an injected fault the chance to fail a step
 * before its system call is made. file_replace chains these steps to put a whole new file in place
 * by way of a temporary one; failures come back as -1 or false with the cause in errno.
 * Separately, file_report passes a text to stderr and to the one function file_set_reporter
 * registered, both working on state guarded by a mutex.
 */
#include "platform/runtime/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/runtime/runtime.h"

namespace plat
{
namespace
{

// Fault names, by op then kind; the last kind of each row is "all".
constexpr std::string_view fault_name[4][5] = {
    {"file_open:chkpt", "file_open:model", "file_open:doc", "file_open:log", "file_open:all"},
    {"file_write:chkpt", "file_write:model", "file_write:doc", "file_write:log", "file_write:all"},
    {"file_sync:chkpt", "file_sync:model", "file_sync:doc", "file_sync:log", "file_sync:all"},
    {"file_rename:chkpt", "file_rename:model", "file_rename:doc", "file_rename:log",
     "file_rename:all"},
};

} // namespace

int file_fault(file_kind kind, file_op op)
{
    const auto &row = fault_name[int(op)];
    uint32_t code = ENOSPC;
    // The "all" name is asked only if the kind's own name did not hit. The code stays ENOSPC
    // unless fault_hit writes another.
    if (fault_hit(row[int(kind)], &code) || fault_hit(row[4], &code))
        return int(code);
    return 0;
}

int file_open(file_kind kind, const char *path, int flags, mode_t mode)
{
    // Read-only opens consult no fault.
    if ((flags & O_ACCMODE) != O_RDONLY)
        if (int err = file_fault(kind, file_op::open)) {
            errno = err;
            return -1;
        }
    return ::open(path, flags, mode);
}

bool file_write_all(file_kind kind, int fd, const void *data, size_t len)
{
    if (int err = file_fault(kind, file_op::write)) {
        errno = err;
        return false;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    // A write may take only part of the data: of 10 bytes, if 4 are taken, p moves on by 4 and 6
    // remain.
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ENOSPC; // a file that takes nothing more is full
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

bool file_sync(file_kind kind, int fd)
{
    if (int err = file_fault(kind, file_op::sync)) {
        errno = err;
        return false;
    }
    return ::fsync(fd) == 0;
}

bool file_rename(file_kind kind, const char *from, const char *to)
{
    if (int err = file_fault(kind, file_op::rename)) {
        errno = err;
        return false;
    }
    return std::rename(from, to) == 0;
}

bool file_replace(file_kind kind, const std::string &path, const std::string &tmp,
                  const void *bytes, size_t len, mode_t mode, bool sync)
{
    int fd = file_open(kind, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Syncing before the rename keeps path from naming a file whose bytes have not reached the
    // disk.
    bool ok = (mode == 0600 || fchmod(fd, mode) == 0) && file_write_all(kind, fd, bytes, len) &&
              (!sync || file_sync(kind, fd));
    // Saved because close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    if (ok && file_rename(kind, tmp.c_str(), path.c_str()))
        return true;
    if (ok)
        err = errno;
    unlink(tmp.c_str());
    errno = err;
    return false;
}

namespace
{
struct report_state {
    std::mutex mu;
    void (*reporter)(const std::string &) = nullptr;
    std::string last; // told on stderr last
};
report_state &reports()
{
    static report_state *r = new report_state; // never destroyed: writes may fail at exit
    return *r;
}
} // namespace

void file_set_reporter(void (*fn)(const std::string &text))
{
    std::lock_guard lk(reports().mu);
    reports().reporter = fn;
}

void file_report(const std::string &text)
{
    report_state &r = reports();
    void (*reporter)(const std::string &) = nullptr;
    {
        std::lock_guard lk(r.mu);
        reporter = r.reporter;
        // Only a text equal to the last one is held back: A, A, B, A prints A, B, A.
        if (r.last != text) {
            r.last = text;
            std::fprintf(stderr, "storage: %s\n", text.c_str());
        }
    }
    // Called with the mutex released, so a reporter that calls back into file_report does not
    // deadlock. It receives repeats too.
    if (reporter)
        reporter(text);
}

std::string file_error_text(const std::string &path, int err)
{
    return path + ": " + std::strerror(err);
}

} // namespace plat
