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
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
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

// One korvane started in its own runtime directory; stopped (and killed if need be) at the end.
class agent
{
  public:
    agent(uint32_t subifs) : dir_("bench-caps-add")
    {
        std::ofstream(dir_.path() + "/card.json") << card_gen::card(subifs).dump();
        std::ofstream(dir_.path() + "/config.json") << card_gen::config().dump();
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
    json request(const json &req)
    {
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
    double run(uint32_t subifs, bool add, std::string *err)
    {
        int cmd = add ? 26 : 27;
        long before = delivered(cmd);
        // What came before this run is not counted (nor missed if forgotten).
        (void)read_replies(cmd, nullptr);
        answered_ = 0;
        refusal_.clear();
        long batches = 0;
        auto t0 = clock_type::now();
        for (uint32_t first = 0; first < subifs; first += BATCH, batches++) {
            uint32_t n = std::min(BATCH, subifs - first);
            json ans = request({{"cmd", "im_send"},
                                {"im_cmd", cmd},
                                {"records", card_gen::records(first, n, add)}});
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
        return refused(cmd, subifs, err) ? -1 : s;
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
};

} // namespace bench_agent
