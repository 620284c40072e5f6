// Rate walk, request wait and service-slot churn of the statistics library.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/runtime/runtime.h"
#include "statistics/stats_rate.h"
#include "statistics/stats_read.h"
#include "statistics/stats_sa.h"
#include "statistics/stats_store.h"
#include "statistics/tallyra.h"

namespace
{

// Counters that move with the clock, read without any platform lookup: the library's own cost.
uint64_t synthetic(uint32_t id)
{
    return plat::now_ms() * (id % 7 + 1) * 100;
}

#ifdef TALLYRA_DIRECT
int hook(void *, uint32_t id, uint32_t, uint32_t, uint32_t *, uint64_t *p, uint64_t *b, uint32_t)
{
    *p = synthetic(id) / 100;
    *b = synthetic(id);
    return 0;
}
int hook_ts(void *, uint32_t id, uint32_t, uint32_t, uint32_t *, uint64_t *p, uint64_t *b,
            uint64_t *ts, uint32_t)
{
    *p = synthetic(id) / 100;
    *b = synthetic(id);
    *ts = plat::now_ms();
    return 0;
}
#else
int hook(uint32_t id, uint32_t, uint32_t *, uint64_t *p, uint64_t *b, uint32_t)
{
    *p = synthetic(id) / 100;
    *b = synthetic(id);
    return 0;
}
int hook_ts(uint32_t id, uint32_t, uint32_t *, uint64_t *p, uint64_t *b, uint32_t *ts, uint32_t)
{
    *p = synthetic(id) / 100;
    *b = synthetic(id);
    *ts = (uint32_t)plat::now_ms();
    return 0;
}
#endif

void set_up()
{
    static bool done;
    plat::set_fake_clock(true);
    plat::advance_ms(1000000);
    if (done)
        return;
    done = true;
    prm_stats_fns fns{hook, hook_ts};
    tallyra_add_stats_fn(&fns);
#ifdef TALLYRA_DIRECT
    static int evm;
    tallyra_main(&evm, nullptr);
#else
    tallyra_msg_setup(nullptr);
#endif
}

// Creates n records of eight match classes each through CREATE requests.
void make_records(uint32_t n)
{
    set_up();
    stats_reply_ctx out{};
    auto r = std::make_unique<qos_stats_create_req>();
    memset(r.get(), 0, sizeof *r);
    r->num_classes = 8;
    for (uint32_t c = 0; c < 8; c++) {
        r->classes[c].stats_id = 1000 + c;
        r->classes[c].node_flags = NODE_FLAG_LEAF;
    }
    qos_util_remove_all_ifh_main();
    for (uint32_t i = 0; i < n; i++) {
        r->qos_ifh = i + 1;
        tallyra_handle_create_request(r.get(), sizeof *r, &out, 0);
    }
}

// One tick with every record due: the 800-unit budget of records.
void BM_RateTick(benchmark::State &state)
{
    make_records((uint32_t)state.range(0));
    for (auto _ : state) {
        plat::advance_ms(1000);
        qos_ea_datarate_timer_hdlr();
    }
    state.SetItemsProcessed(state.iterations() * QOS_STATS_TICK_BUDGET);
}
BENCHMARK(BM_RateTick)->Arg(10000)->Arg(65536)->Unit(benchmark::kMicrosecond);

// Every record updated once: the work the ticks spread over n / 800 seconds.
void BM_RateFullPass(benchmark::State &state)
{
    uint32_t n = (uint32_t)state.range(0);
    make_records(n);
    for (auto _ : state) {
        plat::advance_ms(1000);
        stats_val_t now = qos_stats_now_ms();
        for (ifh_main *rec = qos_util_first_ifh_main(); rec; rec = rec->next)
            qos_ea_update_data_rate(now, rec, nullptr, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RateFullPass)->Arg(10000)->Arg(65536)->Unit(benchmark::kMillisecond);

// Time a request waits for the mutex while the rate walk runs tick after tick.
void BM_RequestWaitDuringTicks(benchmark::State &state)
{
    make_records(10000);
    std::atomic<bool> stop{false};
    std::thread rate([&] {
        while (!stop) {
            plat::advance_ms(1000);
            qos_ea_datarate_timer_hdlr();
        }
    });
    for (auto _ : state) {
        qos_stats_request_lock("bench");
        qos_stats_request_unlock();
    }
    stop = true;
    rate.join();
}
BENCHMARK(BM_RequestWaitDuringTicks)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Service slots taken and released in a pattern with holes.
void BM_SlotChurn(benchmark::State &state)
{
    set_up();
    const uint32_t live = 20000;
    std::vector<service_acct *> held(live, nullptr);
    uint32_t i = 0, id = 1;
    for (auto _ : state) {
        service_acct *&slot = held[(i * 7919) % live];
        if (slot) {
            qos_util_remove_service_acct(slot, nullptr);
            free(slot);
        }
        slot = static_cast<service_acct *>(calloc(1, sizeof(service_acct)));
        slot->serv_acct_id = id++;
        qos_util_insert_statd(slot);
        i++;
    }
    for (service_acct *s : held)
        if (s) {
            qos_util_remove_service_acct(s, nullptr);
            free(s);
        }
}
BENCHMARK(BM_SlotChurn);

} // namespace
