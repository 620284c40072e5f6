#include "platform/log/capture.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "platform/containers/byte_ring.h"
#include "platform/log/debug.h"
#include "platform/runtime/file_io.h"
#include "platform/runtime/file_util.h"
#include "platform/runtime/runtime.h"

namespace plat
{
namespace
{

// The last lines of a channel (log_keep_lines, log_keep_bytes), oldest first, in one buffer: see
// byte_ring.h for why not a string per line. Paged: log_release_pages() takes its pages out of
// the process.
struct line_ring {
    explicit line_ring(std::string_view channel)
        : lines(4u << 10, channel == "debug" ? log_keep_debug_bytes : log_keep_bytes,
                log_keep_lines, &history_bytes, ring_pages::file)
    {
    }
    byte_ring lines; // each line: its time (log_time_bytes), then its text
    void push(std::string_view line) { lines.push(line); }
    std::vector<std::string> copy(bool with_time) const;
};

// The wall clock's time in milliseconds since the epoch (not the platform clock, which runs
// the timers and is faked in tests).
uint64_t wall_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Writes the time `ms` as "YYYY-MM-DDTHH:MM:SS.mmmZ " (UTC) at `out`, log_stamp_chars bytes.
// The date and time of day are formatted once per second (`cache`): trace lines come several
// per attach.
struct stamp_cache {
    uint64_t sec = UINT64_MAX;
    char head[21]; // "YYYY-MM-DDTHH:MM:SS." and the terminating zero
};
void put_stamp(char *out, uint64_t ms, stamp_cache &cache)
{
    if (ms / 1000 != cache.sec) {
        time_t sec = time_t(ms / 1000);
        struct tm utc;
        gmtime_r(&sec, &utc);
        if (strftime(cache.head, sizeof(cache.head), "%Y-%m-%dT%H:%M:%S.", &utc) !=
            sizeof(cache.head) - 1)
            std::memcpy(cache.head, "0000-00-00T00:00:00.", sizeof(cache.head)); // past 9999
        cache.sec = ms / 1000;
    }
    unsigned milli = unsigned(ms % 1000);
    std::memcpy(out, cache.head, sizeof(cache.head) - 1);
    out[20] = char('0' + milli / 100);
    out[21] = char('0' + milli / 10 % 10);
    out[22] = char('0' + milli % 10);
    out[23] = 'Z';
    out[24] = ' ';
}

// In memory a line's time takes 8 bytes, not the 25 of its text: the channels keep their
// log_keep_lines in the same log_keep_bytes.
constexpr size_t log_time_bytes = sizeof(uint64_t);

std::vector<std::string> line_ring::copy(bool with_time) const
{
    std::vector<std::string> out;
    out.reserve(lines.size());
    stamp_cache cache;
    for (size_t i = 0; i < lines.size(); i++) {
        std::string_view entry = lines[i];
        std::string_view text = entry.substr(log_time_bytes);
        if (!with_time) {
            out.emplace_back(text);
            continue;
        }
        uint64_t ms;
        std::memcpy(&ms, entry.data(), sizeof(ms));
        std::string line(log_stamp_chars, ' ');
        put_stamp(line.data(), ms, cache);
        out.emplace_back(line.append(text));
    }
    return out;
}
static_assert(log_stamp_chars == 25);

struct capture_state {
    std::mutex mu;
    std::map<std::string, line_ring, std::less<>> channels;
    std::set<std::string, std::less<>> declared{"debug", "syslog"}; // known without a line
    // Per channel, the file it was last appended to and that file kept open, so a line costs
    // one write; a new runtime directory (another path) closes the old file and opens the new.
    struct open_file {
        std::string path;
        std::string dir; // the runtime directory `path` is in, while the file is open
        int fd = -1;
        size_t size = 0;         // the file's length after the last line written to it
        std::string pending;     // buffered lines not yet written (whole lines, each with its '\n')
        pid_t pending_pid = 0;   // the process that buffered them: a forked child drops them
        bool system_log = false; // the "syslog" channel: its lines go to stderr when unwritable
        int told_errno = 0;      // the error last told on stderr, 0 once the file takes lines
        std::string told_path;   // the file it was told of
    };
    std::map<std::string, open_file, std::less<>> files;
    // The channels appended to last, with their ring and file (map nodes stay where they are):
    // the trace records of an attach go to a few channels, each found again by name otherwise.
    struct recent_channel {
        std::string name;
        line_ring *ring = nullptr;
        open_file *file = nullptr;
    };
    std::array<recent_channel, 4> recent;
    unsigned recent_next = 0;
    std::string entry; // the line being appended, as the ring keeps it
    stamp_cache file_stamps;
};

capture_state &cap()
{
    static capture_state *s = new capture_state; // never destroyed: logging may run at exit
    return *s;
}

std::string file_name_of(std::string_view channel)
{
    std::string name(channel);
    for (char &c : name)
        if (c == '/' || c == '\\' || c == ' ')
            c = '_';
    if (name.empty() || name[0] == '.')
        name = "_" + name; // not insert(0, ...): GCC 12 warns falsely on it
    return name + ".log";
}

// A log file that cannot be written (a full or read-only disk) is told on stderr, naming the file
// and the error, once until it takes lines again; the system log's own lines then go to stderr,
// so that what the programs say about the failure is not lost with the file.
void tell_unwritable(capture_state::open_file &f, const std::string &path, int err,
                     std::string_view lines)
{
    if (f.told_errno != err || f.told_path != path) {
        f.told_errno = err;
        f.told_path = path;
        std::fprintf(stderr, "log: cannot write %s: %s; %s\n", path.c_str(), std::strerror(err),
                     f.system_log ? "its lines go to stderr until it can be written"
                                  : "its lines are kept in memory only");
    }
    if (f.system_log && !lines.empty())
        (void)std::fwrite(lines.data(), 1, lines.size(), stderr);
}

// Opens (creating) the channel file at `path` for appending and learns its length.
void open_channel_file(capture_state::open_file &f, const std::string &path)
{
    if (f.fd >= 0)
        close(f.fd);
    mkdir(runtime_path("log").c_str(), 0755);
    f.fd = file_open(file_kind::log, path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (f.fd < 0)
        tell_unwritable(f, path, errno, {});
    f.path = f.fd >= 0 ? path : std::string();
    struct stat st;
    f.size = f.fd >= 0 && fstat(f.fd, &st) == 0 ? size_t(st.st_size) : 0;
}

static_assert(log_files_kept >= 1);

// Shifts "<path>.1" .. "<path>.<kept - 1>" one number up (the oldest is replaced) and renames the
// file itself "<path>.1", then starts a new file. Another program on the same runtime directory
// (they share "syslog" and "debug") may have rotated the file already; then only the new file is
// opened, so one rotation does not shift the others' files twice.
void rotate_channel_file(capture_state::open_file &f)
{
    std::string path = f.path;
    struct stat held, named;
    if (fstat(f.fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
        for (unsigned n = log_files_kept; n > 1; n--)
            (void)file_rename(file_kind::log, (path + "." + std::to_string(n - 1)).c_str(),
                              (path + "." + std::to_string(n)).c_str());
        (void)file_rename(file_kind::log, path.c_str(), (path + ".1").c_str());
    }
    open_channel_file(f, path);
}

} // namespace

namespace
{
// The storage layer's failures go to the system log (which says them on stderr in turn when it
// cannot be written itself).
const bool storage_reports_logged =
    (file_set_reporter([](const std::string &text) { log_append("syslog", "storage: " + text); }),
     true);
} // namespace

std::string log_file(std::string_view channel)
{
    return runtime_path("log") + "/" + file_name_of(channel);
}

namespace
{

// Appends whole lines (each ending in '\n') to the channel's file, rotating it before a line
// would take it past the limit; a line is never split between two files.
void write_lines(capture_state::open_file &f, std::string_view data)
{
    while (!data.empty() && f.fd >= 0) {
        size_t fit = data.size();
        if (f.size > 0 && f.size + data.size() > log_file_max_bytes) {
            size_t room = log_file_max_bytes > f.size ? log_file_max_bytes - f.size : 0;
            size_t nl = room ? data.rfind('\n', room - 1) : std::string_view::npos;
            if (nl == std::string_view::npos) {
                rotate_channel_file(f);
                continue;
            }
            fit = nl + 1;
        }
        if (!file_write_all(file_kind::log, f.fd, data.data(), fit))
            tell_unwritable(f, f.path, errno, data.substr(0, fit));
        else if (f.told_errno) {
            f.told_errno = 0;
            std::fprintf(stderr, "log: %s is written again\n", f.path.c_str());
        }
        // The end offset counts lines other programs appended to the same file too.
        off_t end = lseek(f.fd, 0, SEEK_CUR);
        f.size = end >= 0 ? size_t(end) : f.size + fit;
        data.remove_prefix(fit);
    }
}

void flush_locked(capture_state::open_file &f)
{
    if (f.pending.empty())
        return;
    if (f.pending_pid == getpid())
        write_lines(f, f.pending);
    f.pending.clear();
}

void append_locked(capture_state &s, std::string_view channel, std::string_view text, bool buffered)
{
    uint64_t ms = wall_ms();
    s.entry.assign(reinterpret_cast<const char *>(&ms), sizeof(ms)).append(text);
    capture_state::recent_channel *r = nullptr;
    for (auto &c : s.recent)
        if (c.ring && c.name == channel)
            r = &c;
    if (!r) {
        r = &s.recent[s.recent_next++ % s.recent.size()];
        auto it = s.channels.find(channel);
        if (it == s.channels.end())
            it = s.channels.emplace(std::string(channel), line_ring(channel)).first;
        auto f = s.files.find(channel);
        if (f == s.files.end())
            f = s.files.emplace(std::string(channel), capture_state::open_file{}).first;
        f->second.system_log = channel == "syslog";
        r->name.assign(channel);
        r->ring = &it->second;
        r->file = &f->second;
    }
    r->ring->push(s.entry);

    capture_state::open_file &f = *r->file;
    // The file's path is built again only when the runtime directory moved (or the file is not
    // open): trace lines come several per attach.
    const std::string &dir = runtime_dir();
    if (f.fd < 0 || f.dir != dir) {
        std::string path = log_file(channel);
        if (f.path != path) {
            flush_locked(f); // lines of the old directory go to its file
            open_channel_file(f, path);
        }
        f.dir = f.fd >= 0 ? dir : std::string();
    }
    if (f.fd < 0) {
        if (f.system_log) {
            std::string line(log_stamp_chars, ' ');
            put_stamp(line.data(), ms, s.file_stamps);
            line.append(text).push_back('\n');
            tell_unwritable(f, log_file(channel), f.told_errno, line);
        }
        return;
    }
    if (f.pending.empty())
        f.pending_pid = getpid();
    size_t at = f.pending.size();
    f.pending.resize(at + log_stamp_chars);
    put_stamp(f.pending.data() + at, ms, s.file_stamps);
    f.pending.append(text).push_back('\n');
    if (!buffered || f.pending.size() >= log_buffer_max_bytes)
        flush_locked(f);
}

} // namespace

void log_append(std::string_view channel, std::string_view line)
{
    log_register_ctl();
    auto &s = cap();
    std::lock_guard lk(s.mu);
    append_locked(s, channel, line, false);
}

void log_append_buffered(std::string_view channel, std::string_view line)
{
    log_register_ctl();
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(log_flush); }); // a normal exit loses no line
    auto &s = cap();
    std::lock_guard lk(s.mu);
    append_locked(s, channel, line, true);
}

void log_flush()
{
    auto &s = cap();
    std::lock_guard lk(s.mu);
    for (auto &[name, f] : s.files)
        flush_locked(f);
}

void log_declare(std::string_view channel)
{
    auto &s = cap();
    std::lock_guard lk(s.mu);
    if (s.declared.find(channel) == s.declared.end())
        s.declared.emplace(channel);
}

// True when the channel has lines or was declared.
static bool log_known(std::string_view channel)
{
    auto &s = cap();
    std::lock_guard lk(s.mu);
    return s.channels.find(channel) != s.channels.end() ||
           s.declared.find(channel) != s.declared.end();
}

std::vector<std::string> log_lines(std::string_view channel, log_time time)
{
    auto &s = cap();
    std::lock_guard lk(s.mu);
    auto it = s.channels.find(channel);
    if (it == s.channels.end())
        return {};
    return it->second.copy(time == log_time::shown);
}

std::vector<std::string> log_channels()
{
    auto &s = cap();
    std::lock_guard lk(s.mu);
    std::vector<std::string> names;
    for (const auto &[name, lines] : s.channels)
        names.push_back(name);
    return names;
}

void log_clear()
{
    auto &s = cap();
    std::lock_guard lk(s.mu);
    s.channels.clear();
    for (auto &c : s.recent)
        c.ring = nullptr; // the rings went with the channels
}

void log_release_pages()
{
    auto &s = cap();
    std::lock_guard lk(s.mu);
    for (auto &[name, ring] : s.channels)
        ring.lines.release_pages();
}

void log_register_ctl()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ctl_register("log_read", [](const json &req) -> json {
            if (!req.contains("channel") || !req["channel"].is_string())
                return {{"ok", false}, {"error", "log_read needs \"channel\""}};
            std::string channel = req["channel"];
            if (!log_known(channel)) {
                std::string err = "\"channel\": no log channel is named ";
                err.append(channel).append(" (see log_channels)");
                return {{"ok", false}, {"error", err}};
            }
            return {{"lines", log_lines(channel, log_time::shown)}};
        });
        ctl_register("log_channels", [](const json &) -> json {
            return {{"channels", log_channels()}};
        });
        ctl_register("debug_set", [](const json &req) -> json {
            if (!req.contains("item") || !req["item"].is_string())
                return {{"ok", false}, {"error", "debug_set needs \"item\""}};
            if (req.contains("on") && !req["on"].is_boolean())
                return {{"ok", false}, {"error", "\"on\" must be true or false"}};
            bool on = req.value("on", true);
            std::string item = req["item"];
            if (debug_set_item(item.c_str(), on) != 0)
                return {{"ok", false}, {"error", "no debug category " + item}};
            return json::object();
        });
    });
}

} // namespace plat
