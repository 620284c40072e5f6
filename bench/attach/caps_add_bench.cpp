// Cost of attaching N sub-interfaces (N = 1000, 4000, 16000, 24000), each with the 8-class
// two-level policy of card_gen.h, through the real caps-add path of a running korvane: the
// interface manager stand-in delivers caps-add batches of BATCH records, the agent checks,
// downloads, verifies, programs the line-card models and checkpoints each record and answers the
// batch, as in production (models and checkpoint tables persist in the runtime directory). Then the
// same for removal. Reported per attachment: wall time from the first batch queued to the last
// batch answered, the agent's own CPU time and write system calls over the same span, and the
// agent's resident memory grown by the attachments. A second benchmark attaches and detaches the
// same N ten times in one agent and prints its resident memory after each detach, against its
// idle figure.
//
// The agent is a separate process: its time is wall time (manual time), its memory its VmRSS.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bench/attach/card_gen.h"
#include "platform/ctl/ctl_client.h"
#include "tests/support/temp_dir.h"

namespace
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
        std::string out = dir_.path() + "/korvane.out";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            setenv("KORV_RUNTIME_DIR", dir_.path().c_str(), 1);
            execl(KORVANE_BIN, KORVANE_BIN, static_cast<char *>(nullptr));
            _exit(127);
        }
        sock_ = plat::ctl_socket_path(dir_.path(), "korvane");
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
    // Number of delivered batches of `im_cmd`, or -1 while some are still queued.
    long delivered(int im_cmd)
    {
        json d = request({{"cmd", "im_deliveries"}});
        if (d["ok"] != true || d["pending"] != 0)
            return -1;
        long n = 0;
        for (const json &x : d["deliveries"])
            n += x["cmd"] == im_cmd;
        return n;
    }
    // Sends every sub-interface in batches and waits for their answers; returns the seconds
    // from the first batch queued to the last answered, or a negative value with *err.
    double run(uint32_t subifs, bool add, std::string *err)
    {
        int cmd = add ? 26 : 27;
        long before = delivered(cmd);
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
        }
        while (delivered(cmd) < before + batches) {
            if (!running()) {
                fail(err, "the agent ended");
                return -1;
            }
            usleep(200);
        }
        double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        return refused(cmd, subifs, err) ? -1 : s;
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
    long rss_kb()
    {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                return std::atol(line.c_str() + 6);
        return 0;
    }

  private:
    // True (with the first refusal in *err) unless every record of the replies since the last
    // call was answered 0.
    bool refused(int cmd, uint32_t expect, std::string *err)
    {
        uint32_t ok = 0;
        uint64_t &from = next_reply_;
        for (;;) {
            json page =
                request({{"cmd", "im_replies"}, {"from", from}, {"im_cmd", cmd}, {"limit", 64}});
            if (page["ok"] != true || page["replies"].empty())
                break;
            for (const json &r : page["replies"])
                for (size_t i = 0; i < r["status"].size(); i++) {
                    if (r["status"][i] != 0)
                        return fail(err,
                                    "record refused: " + r["status_text"][i].get<std::string>()),
                               true;
                    ok++;
                }
            from = page["next"].get<uint64_t>();
        }
        if (ok != expect)
            return fail(err, "answered " + std::to_string(ok) + " of " + std::to_string(expect)),
                   true;
        return false;
    }
    bool running() { return waitpid(pid_, nullptr, WNOHANG) == 0; }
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
};

// Starts the agent; false (the benchmark marked skipped) when it does not come up.
bool started(agent &a, benchmark::State &state)
{
    std::string err;
    if (a.start(&err))
        return true;
    state.SkipWithError(err.c_str());
    return false;
}

void BM_CapsAddSubinterfaces(benchmark::State &state)
{
    auto subifs = uint32_t(state.range(0));
    double add_s = 0, remove_s = 0, kb = 0, add_cpu_s = 0, remove_cpu_s = 0;
    double add_writes = 0, remove_writes = 0;
    for (auto _ : state) {
        agent a(subifs);
        std::string err;
        if (!started(a, state))
            return;
        long rss0 = a.rss_kb();
        double cpu0 = a.cpu_s(), w0 = a.writes();
        add_s = a.run(subifs, true, &err);
        double cpu1 = a.cpu_s(), w1 = a.writes();
        if (add_s < 0) {
            state.SkipWithError(err.c_str());
            return;
        }
        kb = double(a.rss_kb() - rss0);
        remove_s = a.run(subifs, false, &err);
        if (remove_s < 0) {
            state.SkipWithError(err.c_str());
            return;
        }
        add_cpu_s = cpu1 - cpu0;
        remove_cpu_s = a.cpu_s() - cpu1;
        add_writes = w1 - w0;
        remove_writes = a.writes() - w1;
        state.SetIterationTime(add_s);
    }
    state.counters["us_per_attach"] = add_s * 1e6 / subifs;
    state.counters["us_per_removal"] = remove_s * 1e6 / subifs;
    state.counters["cpu_us_per_attach"] = add_cpu_s * 1e6 / subifs;
    state.counters["cpu_us_per_removal"] = remove_cpu_s * 1e6 / subifs;
    state.counters["writes_per_attach"] = add_writes / subifs;
    state.counters["writes_per_removal"] = remove_writes / subifs;
    state.counters["kB_per_attach"] = kb / subifs;
    state.counters["attachments"] = subifs;
}
BENCHMARK(BM_CapsAddSubinterfaces)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    // The largest N the agent's checkpoint tables hold: 196000 class records of 8 per
    // attachment (24500), beside 32000 interface records.
    ->Arg(24000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Ten attach/detach cycles of N in one agent: RSS after each detach (printed per cycle), the
// largest growth over idle, and CPU per attachment and per removal over all cycles.
void BM_AttachDetachCycles(benchmark::State &state)
{
    constexpr int CYCLES = 10;
    auto subifs = uint32_t(state.range(0));
    double add_cpu_s = 0, remove_cpu_s = 0, wall_s = 0;
    long idle_kb = 0, worst_kb = 0, last_kb = 0;
    for (auto _ : state) {
        agent a(subifs);
        std::string err;
        if (!started(a, state))
            return;
        idle_kb = a.rss_kb();
        std::printf("cycles N=%u: idle RSS %ld kB\n", subifs, idle_kb);
        for (int c = 0; c < CYCLES; c++) {
            double cpu0 = a.cpu_s();
            double add_s = a.run(subifs, true, &err);
            double cpu1 = a.cpu_s();
            long attached_kb = a.rss_kb();
            double remove_s = add_s < 0 ? -1 : a.run(subifs, false, &err);
            if (remove_s < 0) {
                state.SkipWithError(err.c_str());
                return;
            }
            add_cpu_s += cpu1 - cpu0;
            remove_cpu_s += a.cpu_s() - cpu1;
            wall_s += add_s + remove_s;
            last_kb = a.rss_kb();
            worst_kb = std::max(worst_kb, last_kb);
            std::printf("cycle %d: RSS attached %ld kB, after detach %ld kB (%+.1f%% of idle)\n",
                        c + 1, attached_kb, last_kb,
                        100.0 * double(last_kb - idle_kb) / double(idle_kb));
        }
        std::fflush(stdout);
        state.SetIterationTime(wall_s);
    }
    state.counters["idle_kB"] = double(idle_kb);
    state.counters["detached_kB_last"] = double(last_kb);
    state.counters["detached_kB_max"] = double(worst_kb);
    state.counters["cpu_us_per_attach"] = add_cpu_s * 1e6 / (subifs * CYCLES);
    state.counters["cpu_us_per_removal"] = remove_cpu_s * 1e6 / (subifs * CYCLES);
}
BENCHMARK(BM_AttachDetachCycles)
    ->Arg(4000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
