// tallyra_host: runs the shared statistics library as a service. One thread runs the request
// loop on "/dev/tallyra_ea", a second the rate loop; the counter-read hooks read the resource
// manager's counters. The control socket (served by the request loop's event manager) carries
// the counter, collector and operational-data commands for tests and the demo. It takes no
// arguments but --help and --version.
#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "platform/ctl/program.h"
#include "platform/prm/prm_stats.h"
#include "platform/runtime/runtime.h"
#include "platform/scol/scol.h"
#include "statistics/tallyra.h"
#include "statistics/tallyra_edm.h"

static int read_hook(uint32_t id, uint32_t np, uint32_t *, uint64_t *pkts, uint64_t *bytes,
                     uint32_t mode)
{
    return prm_stats_read(np, id, pkts, bytes, mode);
}

static int read_ts_hook(uint32_t id, uint32_t np, uint32_t *, uint64_t *pkts, uint64_t *bytes,
                        uint32_t *ts_ms, uint32_t mode)
{
    *ts_ms = (uint32_t)plat::now_ms();
    return prm_stats_read(np, id, pkts, bytes, mode);
}

static void *request_thread(void *)
{
    tallyra_main();
    return nullptr;
}

static void *rate_thread(void *)
{
    tallyra_rate();
    return nullptr;
}

static const plat_program_about tallyra_host_about = {
    "tallyra_host", "tallyra_host: a host process of the statistics library libtallyra.so.",
    "It serves the library's statistics requests on \"/dev/tallyra_ea\" and computes rates, on\n"
    "the runtime directory KORV_RUNTIME_DIR (default ./run), until \"korvctl tallyra_host stop\"\n"
    "(exit 0) or a signal ends it.\n",
    false};

int main(int argc, char **argv)
{
    int rc = plat_program_args(argc, argv, tallyra_host_about);
    if (rc != PLAT_PROGRAM_RUN)
        return rc;
    if (plat_program_begin(tallyra_host_about) != 0)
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
