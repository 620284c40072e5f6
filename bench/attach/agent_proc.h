// One korvane on a generated line card (card_gen.h), driven through its control socket by the
// attach and restart benchmarks: start, caps-add or caps-remove batches, kill -9 and start again
// in the same runtime directory, and the agent's CPU time and memory from /proc.
//
// Keeps: the runtime directory (removed at the end) and the agent's pid. The agent is a separate
// process: its time is wall time, its CPU time the sum of its threads' run time.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "bench/attach/card_gen.h"
#include "platform/ctl/ctl_client.h"
#include "tests/support/temp_dir.h"

namespace bench_agent
{

using plat::json;
using clock_type = std::chrono::steady_clock;

constexpr uint32_t BATCH = 1024; // records per caps-add or caps-remove message
constexpr int REQUEST_MS = 60000;

// Seconds on CLOCK_MONOTONIC, the clock a profile of the agent can be taken on.
inline double monotonic_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// What one thread of the agent has used, from /proc/<pid>/task/<tid>.
struct thread_use {
    std::string name;
    double run_s = 0;             // time on a CPU ("schedstat", nanoseconds)
    double user_s = 0, sys_s = 0; // its user and system parts ("stat", in clock ticks)
    double minflt = 0, majflt = 0;
    double vcsw = 0, ivcsw = 0; // voluntary and involuntary context switches
};
using threads_use = std::map<long, thread_use>; // by thread id

// One line per thread of what it used between two readings, per unit of `per` (attachments),
// and the whole: run time split into user and system, page faults, context switches. A thread
// that started between the readings counts from zero.
inline void print_split(const char *what, const threads_use &from, const threads_use &to,
                        double per)
{
    std::printf("%s, per attachment: cpu us (user/sys), minor faults, switches (vol/invol)\n",
                what);
    thread_use all;
    all.name = "all threads";
    auto line = [per](const thread_use &d) {
        std::printf("  %-16s %8.2f (%.2f/%.2f) %8.3f %8.3f/%.3f\n", d.name.c_str(),
                    d.run_s * 1e6 / per, d.user_s * 1e6 / per, d.sys_s * 1e6 / per, d.minflt / per,
                    d.vcsw / per, d.ivcsw / per);
    };
    for (const auto &[tid, t] : to) {
        auto f = from.find(tid);
        thread_use z, d;
        const thread_use &b = f == from.end() ? z : f->second;
        d.name = t.name + (f == from.end() ? "*" : "");
        d.run_s = t.run_s - b.run_s;
        d.user_s = t.user_s - b.user_s;
        d.sys_s = t.sys_s - b.sys_s;
        d.minflt = t.minflt - b.minflt;
        d.majflt = t.majflt - b.majflt;
        d.vcsw = t.vcsw - b.vcsw;
        d.ivcsw = t.ivcsw - b.ivcsw;
        line(d);
        all.run_s += d.run_s;
        all.user_s += d.user_s;
        all.sys_s += d.sys_s;
        all.minflt += d.minflt;
        all.vcsw += d.vcsw;
        all.ivcsw += d.ivcsw;
    }
    line(all);
}

// Bytes each log grew by between two readings of agent::log_ends(), per unit of `per`
// (attachments); a log compacted in between shows as shrunk.
inline void print_log_bytes(const char *what, const std::map<std::string, uint64_t> &from,
                            const std::map<std::string, uint64_t> &to, double per)
{
    std::printf("%s, log bytes per attachment:\n", what);
    double all = 0;
    for (const auto &[path, end] : to) {
        auto f = from.find(path);
        double grown = double(end) - double(f == from.end() ? 0 : f->second);
        if (grown == 0)
            continue;
        all += grown;
        std::printf("  %-40s %9.1f%s\n", path.c_str(), grown / per,
                    grown < 0 ? " (compacted)" : "");
    }
    std::printf("  %-40s %9.1f\n", "all logs", all / per);
}

// One korvane started in its own runtime directory; stopped (and killed if need be) at the end.
class agent
{
  public:
    // On a card of `subifs` sub-interfaces, with `config` as config.json.
    explicit agent(uint32_t subifs, const json &config = card_gen::config())
        : dir_("bench-caps-add")
    {
        std::ofstream(dir_.path() + "/card.json") << card_gen::card(subifs).dump();
        std::ofstream(dir_.path() + "/config.json") << config.dump();
        sock_ = plat::ctl_socket_path(dir_.path(), "korvane");
        spawn();
    }
    ~agent()
    {
        if (pid_ <= 0)
            return;
        json ans;
        plat::ctl_client_call(sock_, {{"cmd", "stop"}}, &ans, 5000);
        for (int i = 0; i < 500 && waitpid(pid_, nullptr, WNOHANG) == 0; i++)
            usleep(10 * 1000);
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The agent's control socket.
    const std::string &socket_path() const { return sock_; }
    // The runtime directory the agent runs in.
    const std::string &dir() const { return dir_.path(); }
    json request(const json &req)
    {
        if (log_requests_)
            requests_.push_back(req);
        json ans;
        if (!plat::ctl_client_call(sock_, req, &ans, REQUEST_MS))
            return {{"ok", false}, {"error", ans.value("error", "no answer")}};
        return ans;
    }
    // Waits (bounded) until the agent answers and is in sync with both servers up.
    bool start(std::string *err)
    {
        if (pid_ <= 0) {
            *err = "fork failed";
            return false;
        }
        if (!poll([&] { return request({{"cmd", "ping"}})["ok"] == true; }))
            return fail(err, "the agent did not answer");
        if (request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"] != true ||
            request({{"cmd", "prm_server"}, {"state", "up"}})["ok"] != true)
            return fail(err, "the servers did not come up");
        // The (empty) replay ends with command 9, delivered once the agent is in sync.
        if (!poll([&] { return delivered(9) >= 1; }))
            return fail(err, "the agent did not reach sync");
        return true;
    }
    // start(), then attaches sub-interfaces [0, `subifs`); false with *err when either fails.
    bool start_attached(uint32_t subifs, std::string *err)
    {
        return start(err) && run(subifs, true, err) >= 0;
    }
    // Number of delivered batches of `im_cmd`, or -1 while some are still queued.
    long delivered(int im_cmd)
    {
        json d = request({{"cmd", "im_deliveries"}, {"limit", 0}});
        if (d["ok"] != true || d["pending"] != 0)
            return -1;
        return d["delivered"].value(std::to_string(im_cmd), 0L);
    }
    // Sends every sub-interface in batches and waits for their answers; returns the seconds
    // from the first batch queued to the last answered, or a negative value with *err.
    double run(uint32_t subifs, bool add, std::string *err) { return run(0, subifs, add, err); }
    // The same for sub-interfaces [first, first + count), attached with `policy`.
    double run(uint32_t first_subif, uint32_t count, bool add, std::string *err,
               const std::string &policy = "two-level")
    {
        const uint32_t end = first_subif + count;
        int cmd = add ? 26 : 27;
        long before = delivered(cmd);
        // What came before this run is not counted (nor missed if forgotten).
        (void)read_replies(cmd, nullptr);
        answered_ = 0;
        refusal_.clear();
        long batches = 0;
        auto t0 = clock_type::now();
        for (uint32_t first = first_subif; first < end; first += BATCH, batches++) {
            uint32_t n = std::min(BATCH, end - first);
            json ans = request({{"cmd", "im_send"},
                                {"im_cmd", cmd},
                                {"records", card_gen::records(first, n, add, policy)}});
            if (ans["ok"] != true) {
                fail(err, "im_send refused: " + ans.dump());
                return -1;
            }
            if (!read_replies(cmd, err))
                return -1;
        }
        // Every question is served on the agent's loop and counted in its CPU time, so the wait
        // asks rarely: the pause is a fiftieth of the time waited so far (at least 200 us), which
        // keeps the wall figure within 2% and a run of any length to a few hundred questions
        // (a pause of 200 us throughout asked thousands, a sizeable share of the agent's CPU).
        while (delivered(cmd) < before + batches) {
            // Replies are read as they come: the stand-in keeps only the latest few batches'.
            if (!read_replies(cmd, err))
                return -1;
            if (!running()) {
                fail(err, "the agent ended");
                return -1;
            }
            auto waited =
                std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0);
            usleep(useconds_t(std::max<long>(200, long(waited.count() / 50))));
        }
        double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        return refused(cmd, count, err) ? -1 : s;
    }
    // Waits (bounded) until the agent has been idle since its last work: a trim of the heap it
    // asked for is made (or found not worth it), so its memory is read at rest.
    bool settle()
    {
        return poll([&] { return request({{"cmd", "heap"}})["trim_due"] == false; });
    }
    // Kills the agent (SIGKILL) and starts a new one in the same runtime directory, whose
    // interface manager then replays sub-interfaces [0, `attached`) with the policy.
    void kill9_and_spawn(uint32_t attached)
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        json config = card_gen::config();
        config["attachments"] = card_gen::records(0, attached, true);
        std::ofstream(dir_.path() + "/config.json") << config.dump();
        spawn();
    }
    // Waits (bounded) until the agent answers, brings the servers up and waits until it is in
    // sync after the interface manager's replay.
    bool ready_after_replay(std::string *err)
    {
        if (!poll([&] { return request({{"cmd", "ping"}})["ok"] == true; }))
            return fail(err, "the agent did not answer");
        if (request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"] != true ||
            request({{"cmd", "prm_server"}, {"state", "up"}})["ok"] != true)
            return fail(err, "the servers did not come up");
        if (!poll([&] {
                json r = request({{"cmd", "ready"}});
                return r["ready"] == true && r["replay_done"] == true;
            }))
            return fail(err, "the agent did not reach sync after the replay");
        return true;
    }
    // Reports a new speed of the port and waits until sub-interface `last` is programmed against
    // it; returns the seconds that took, or a negative value with *err.
    double port_speed(uint32_t kbps, uint32_t last, std::string *err)
    {
        auto t0 = clock_type::now();
        json ans = request({{"cmd", "im_attr_bw"}, {"ifh", card_gen::MAIN_IFH}, {"kbps", kbps}});
        if (ans["ok"] != true) {
            fail(err, "im_attr_bw refused: " + ans.dump());
            return -1;
        }
        json get = {{"cmd", "if_qos_get"}, {"ifh", last}, {"dir", 1}};
        if (!poll([&] { return request(get)["intf_kbps_programed"] == kbps; })) {
            fail(err, "the last sub-interface was not reprogrammed");
            return -1;
        }
        return std::chrono::duration<double>(clock_type::now() - t0).count();
    }
    // CPU time the agent's threads have run, in seconds: on a shared machine the wall time
    // carries other programs' load, the agent's own CPU time does not.
    double cpu_s()
    {
        double ns = 0;
        std::error_code ec;
        std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        for (const auto &t : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream in(t.path() / "schedstat");
            uint64_t run_ns = 0;
            if (in >> run_ns)
                ns += double(run_ns);
        }
        return ns / 1e9;
    }
    // Each thread's use so far (threads that ended are not in it).
    threads_use threads()
    {
        threads_use out;
        static const double tick_s = 1.0 / double(sysconf(_SC_CLK_TCK));
        std::error_code ec;
        std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        for (const auto &t : std::filesystem::directory_iterator(tasks, ec)) {
            thread_use u;
            std::getline(std::ifstream(t.path() / "comm"), u.name);
            uint64_t run_ns = 0;
            if (std::ifstream(t.path() / "schedstat") >> run_ns)
                u.run_s = double(run_ns) / 1e9;
            // The fields after the name, which ends at the last ')': the state (field 3), then
            // numbers from field 4 on: minflt is field 10, majflt 12, utime 14, stime 15.
            std::string stat, state;
            std::getline(std::ifstream(t.path() / "stat"), stat);
            std::istringstream f(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
            std::vector<double> v(12);
            f >> state;
            for (double &x : v)
                f >> x;
            u.minflt = v[6];
            u.majflt = v[8];
            u.user_s = v[10] * tick_s;
            u.sys_s = v[11] * tick_s;
            std::ifstream st(t.path() / "status");
            for (std::string key; st >> key;) {
                if (key == "voluntary_ctxt_switches:")
                    st >> u.vcsw;
                else if (key == "nonvoluntary_ctxt_switches:")
                    st >> u.ivcsw;
            }
            out[std::atol(t.path().filename().c_str())] = u;
        }
        return out;
    }
    // Starts keeping every control request this driver sends; stop_log() ends it and hands
    // them over.
    void start_log()
    {
        requests_.clear();
        log_requests_ = true;
    }
    std::vector<json> stop_log()
    {
        log_requests_ = false;
        return std::move(requests_);
    }
    // Sends `log` again with the agent otherwise idle, each caps batch to a command no client
    // takes (so the batch is read and built, then refused, and nothing is attached), and returns
    // the CPU time of the agent's main thread, which serves them, in seconds.
    double replay(std::vector<json> log)
    {
        settle();
        double t0 = threads()[pid_].run_s;
        for (json &r : log) {
            if (r["cmd"] == "im_send")
                r["im_cmd"] = 0xffff;
            request(r);
        }
        return threads()[pid_].run_s - t0;
    }
    // Where the data of each log of the runtime directory ends ("*.log", by path under it):
    // the persistent logs grow their files ahead of the data with zeros, so the data ends at
    // the last byte that is not zero (short by the zeros a last record ends with, a few bytes).
    std::map<std::string, uint64_t> log_ends()
    {
        std::map<std::string, uint64_t> out;
        std::error_code ec;
        for (const auto &e : std::filesystem::recursive_directory_iterator(dir_.path(), ec)) {
            if (!e.is_regular_file() || e.path().extension() != ".log")
                continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            size_t end = bytes.find_last_not_of('\0');
            out[std::filesystem::relative(e.path(), dir_.path()).string()] =
                end == std::string::npos ? 0 : end + 1;
        }
        return out;
    }
    // Write system calls the agent has made (all its threads).
    double writes()
    {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/io");
        for (std::string key; in >> key;) {
            double v = 0;
            in >> v;
            if (key == "syscw:")
                return v;
        }
        return 0;
    }
    // Resident memory of the agent in kB.
    // The agent's resident set in kB: all of it ("VmRSS"), or one part of it ("RssAnon": the
    // heap, stacks and other private memory; "RssFile": pages of the program and its libraries
    // read in; "RssShmem").
    // Copies the agent's /proc/PID/smaps to `path` (a diagnostic: which mappings hold what).
    void save_smaps(const std::string &path)
    {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/smaps");
        std::ofstream(path) << in.rdbuf();
    }
    long rss_kb(const char *field = "VmRSS")
    {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string key = std::string(field) + ":";
        for (std::string line; std::getline(in, line);)
            if (line.rfind(key, 0) == 0)
                return std::atol(line.c_str() + key.size());
        return 0;
    }

  private:
    // Counts the records answered 0 in the replies of `cmd` since the last read and keeps the
    // first refusal; false with *err when replies were forgotten before they were read (skips
    // them without `err`).
    bool read_replies(int cmd, std::string *err)
    {
        for (;;) {
            json page = request(
                {{"cmd", "im_replies"}, {"from", next_reply_}, {"im_cmd", cmd}, {"limit", 64}});
            if (page["ok"] != true)
                return true;
            uint64_t dropped = page.value("dropped", uint64_t(0));
            if (dropped > next_reply_ && err)
                return fail(err, "replies were forgotten before they were read");
            next_reply_ = std::max(next_reply_, dropped);
            for (const json &r : page["replies"])
                for (size_t i = 0; i < r["status"].size(); i++) {
                    if (r["status"][i] == 0)
                        answered_++;
                    else if (refusal_.empty())
                        refusal_ = r["status_text"][i].get<std::string>();
                }
            uint64_t next = page["next"].get<uint64_t>();
            if (next == next_reply_)
                return true;
            next_reply_ = next;
        }
    }
    // True (with the first refusal in *err) unless every record of the replies since run() began
    // was answered 0.
    bool refused(int cmd, uint32_t expect, std::string *err)
    {
        if (!read_replies(cmd, err))
            return true;
        if (!refusal_.empty())
            return fail(err, "record refused: " + refusal_), true;
        if (answered_ != expect)
            return fail(err,
                        "answered " + std::to_string(answered_) + " of " + std::to_string(expect)),
                   true;
        return false;
    }
    bool running() { return waitpid(pid_, nullptr, WNOHANG) == 0; }
    void spawn()
    {
        std::string out = dir_.path() + "/korvane.out";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            setenv("KORV_RUNTIME_DIR", dir_.path().c_str(), 1);
            exec_agent();
            _exit(127);
        }
    }
    // Runs the agent, under the command KORV_BENCH_AGENT_WRAP names when it is set (words
    // separated by spaces, e.g. a profiler that counts the agent's instructions).
    static void exec_agent()
    {
        std::vector<std::string> words;
        if (const char *wrap = std::getenv("KORV_BENCH_AGENT_WRAP")) {
            std::istringstream in(wrap);
            for (std::string w; in >> w;)
                words.push_back(w);
        }
        words.emplace_back(KORVANE_BIN);
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
    }
    template <typename F> bool poll(F f)
    {
        for (int i = 0; i < 3000; i++) { // at most 30 s
            if (f())
                return true;
            usleep(10 * 1000);
        }
        return false;
    }
    static bool fail(std::string *err, const std::string &what)
    {
        *err = what;
        return false;
    }
    e2e::temp_dir dir_;
    std::string sock_;
    pid_t pid_ = -1;
    uint64_t next_reply_ = 0; // first reply not yet looked at
    uint32_t answered_ = 0;   // records answered 0 since run() began
    std::string refusal_;     // the first refusal since run() began
    bool log_requests_ = false;
    std::vector<json> requests_; // sent while log_requests_ is on
};

} // namespace bench_agent
