// The body of tallyra_host, built into libtallyra.so: the program's platform start-up and the
// stand-in's control commands live with the one copy of the platform the library carries, and
// the library exports nothing but its public API. One thread runs the request loop on
// "/dev/tallyra_ea", a second the rate loop; the counter-read hooks read the resource manager's
// counters. The control socket (served by the request loop's event manager) carries the
// counter, collector and operational-data commands for tests and the demo.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <unistd.h>

#include "platform/ctl/ctl_server.h"
#include "platform/prm/prm_stats.h"
#include "platform/runtime/runtime.h"
#include "platform/scol/scol.h"
#include "statistics/tallyra.h"
#include "statistics/tallyra_edm.h"

namespace
{

// *count consecutive counters from `id`.
int read_hook(uint32_t id, uint32_t np, uint32_t *count, uint64_t *pkts, uint64_t *bytes,
              uint32_t mode)
{
    for (uint32_t k = 0; k < (count ? *count : 1); k++)
        if (int rc = prm_stats_read(np, id + k, &pkts[k], &bytes[k], mode))
            return rc;
    return 0;
}

int read_ts_hook(uint32_t id, uint32_t np, uint32_t *, uint64_t *pkts, uint64_t *bytes,
                 uint32_t *ts_ms, uint32_t mode)
{
    *ts_ms = (uint32_t)plat::now_ms();
    return prm_stats_read(np, id, pkts, bytes, mode);
}

void *request_thread(void *)
{
    tallyra_main();
    return nullptr;
}

void *rate_thread(void *)
{
    tallyra_rate();
    return nullptr;
}

} // namespace

int tallyra_host_run()
{
    if (plat_program_start() != 0)
        return 1;
    prm_stats_fns fns{read_hook, read_ts_hook};
    tallyra_add_stats_fn(&fns);
    prm_stats_ctl_init();
    scol_ctl_init();
    tallyra_edm_ctl_init();

    pthread_t req, rate;
    if (pthread_create(&req, nullptr, request_thread, nullptr)) {
        fprintf(stderr, "tallyra_host: request thread not started\n");
        return 1;
    }
    // The request loop's event manager is created first, so that it serves the control socket.
    for (int i = 0; i < 5000 && !tallyra_is_ready(); i++)
        usleep(1000);
    if (!tallyra_is_ready() || pthread_create(&rate, nullptr, rate_thread, nullptr)) {
        fprintf(stderr, "tallyra_host: library did not start\n");
        return 1;
    }
    pthread_join(req, nullptr);
    tallyra_rate_stop();
    pthread_join(rate, nullptr);
    tallyra_shutdown();
    return 0;
}
