// How long one control client's batch holds up another: a korvane holding N attachments
// (card_gen.h) gets, from client A, `batch` "hal_tm" requests (each answered with the whole
// traffic-manager model as text) in one write, which a thread of A reads as they come; client B
// then sends one "ping". Reported per iteration (manual time): B's round trip, the wait a driver or
// the interface manager's client meets behind such a batch. Counters: the answers A got and the
// seconds until it had them, and how much the agent's resident memory grew over the batch (peak
// and after).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "bench/attach/agent_proc.h"
#include "platform/ctl/ctl_client.h"

namespace
{

using bench_agent::agent;
using bench_agent::clock_type;

// Reads from `fd` until `lines` answer lines have come or the connection ends.
size_t read_lines(int fd, size_t lines)
{
    size_t got = 0;
    char buf[1 << 16];
    while (got < lines) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++)
            got += buf[i] == '\n';
    }
    return got;
}

void BM_PingBehindABatchOfAnotherClient(benchmark::State &state)
{
    auto subifs = uint32_t(state.range(0));
    auto batch = size_t(state.range(1));
    agent a(subifs);
    std::string err;
    if (!a.start_attached(subifs, &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    a.settle();
    std::string reqs;
    for (size_t i = 0; i < batch; i++)
        reqs += "{\"v\": 1, \"cmd\": \"hal_tm\"}\n";
    double batch_s = 0, peak_growth_mb = 0, rss_growth_mb = 0;
    size_t answered = 0;
    for (auto _ : state) {
        long rss_before_kb = a.rss_kb(), peak_before_kb = a.rss_kb("VmHWM");
        int first = plat::ctl_client_connect(a.socket_path(), 5000);
        int other = plat::ctl_client_connect(a.socket_path(), 5000);
        auto t0 = clock_type::now();
        std::thread reader([&] {
            answered = read_lines(first, batch);
            batch_s = std::chrono::duration<double>(clock_type::now() - t0).count();
        });
        for (size_t done = 0; done < reqs.size();) {
            ssize_t n = send(first, reqs.data() + done, reqs.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += size_t(n);
        }
        auto p0 = clock_type::now();
        plat::json answer;
        bool pinged = plat::ctl_client_request(other, {{"cmd", "ping"}}, &answer, 600000);
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - p0).count());
        reader.join();
        peak_growth_mb = double(a.rss_kb("VmHWM") - peak_before_kb) / 1024;
        rss_growth_mb = double(a.rss_kb() - rss_before_kb) / 1024;
        close(first);
        close(other);
        if (!pinged) {
            state.SkipWithError("the other client was not answered");
            return;
        }
    }
    // Short of the batch when the agent dropped the client for the answers it left unread.
    state.counters["batch_answered"] = double(answered);
    state.counters["batch_s"] = batch_s;
    state.counters["peak_rss_growth_mb"] = peak_growth_mb;
    state.counters["rss_growth_mb"] = rss_growth_mb;
    state.counters["hal_tm_answer_kb"] =
        double(a.request({{"cmd", "hal_tm"}})["text"].get<std::string>().size()) / 1024;
}
BENCHMARK(BM_PingBehindABatchOfAnotherClient)
    ->Args({100, 1000})
    ->Args({100, 4000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
