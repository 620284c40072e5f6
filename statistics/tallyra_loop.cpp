// The loops: the message form's request loop on "/dev/tallyra_ea", and the rate loop on the
// rate thread's own event manager, which both forms run (the agent's rate thread calls it).
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/evm/evm.h"
#include "statistics/stats_rate.h"
#include "statistics/stats_read.h"
#include "statistics/tallyra.h"
#include "statistics/tallyra_debug.h"

static std::atomic<event_mgr_t *> rate_evm;
// Held across a stop, so that the rate thread, once stopped, cannot destroy its event manager
// while the stop still writes to it.
static std::mutex rate_evm_mutex;

#ifndef TALLYRA_DIRECT
static event_mgr_t *tallyra_evm;
static std::atomic<int> tallyra_ready;

// Receive buffer sized for the largest request (DELETE v2), not only for a create.
alignas(8) static uint8_t tallyra_rx[QOS_STATS_MSG_RX_BYTES];

static int reply_to_sender(void *rcvid, const void *data, size_t len)
{
    return msg_reply((int)(intptr_t)rcvid, 0, data, len);
}

// Message handler of the library's event manager; runs under the mutex that the loop holds.
static void tallyra_main_handler(message_context_t *ctp)
{
    tallyra_msg_dispatch(ctp->msg, ctp->len_bytes, (void *)(intptr_t)ctp->rcvid, reply_to_sender);
}

int tallyra_is_ready()
{
    return tallyra_ready.load();
}

void tallyra_main()
{
    TDBG(TALLYRA_EV, "%s - tallyra ##\n");
    tallyra_evm = event_manager_create(nullptr, "/dev/tallyra_ea", 0x3800003e, 0);
    if (!tallyra_evm) {
        tallyra_trace(TR_TALLYRA_NO_EVM, "no event manager");
        exit(1);
    }
    event_msg_filter_t filter{QOS_STATS_MSG_TYPE, QOS_STATS_MSG_SUBTYPE, {}};
    if (event_message_attach(tallyra_evm, &filter, tallyra_main_handler, nullptr))
        tallyra_trace(TR_TALLYRA_MSG_ATTACH, "message attach failed");
    event_context_t ctx{};
    ctx.evm = tallyra_evm;
    ctx.msg = tallyra_rx;
    ctx.msg_size_bytes = sizeof tallyra_rx;
    tallyra_msg_setup(tallyra_evm);
    tallyra_ready = 1;
    for (;;) {
        if (event_block(&ctx) == -1) {
            TDBG(TALLYRA_ERR, "%s - %s : 0x%08X : Unable to process EVM\n", "event_block",
                 (unsigned)errno);
            break;
        }
        if (qos_stats_request_lock(__func__))
            break;
        zel_event_dispatch(&ctx, 0);
        if (qos_stats_request_unlock())
            break;
    }
    tallyra_ready = 0;
}

void tallyra_main_stop()
{
    if (tallyra_evm)
        event_manager_stop(tallyra_evm);
}
#endif

static void rate_timer(event_timer_t *, void *)
{
    qos_ea_datarate_timer_hdlr();
}

int tallyra_rate()
{
    event_mgr_t *evm = event_manager_create(nullptr, "/dev/korvane_stats_rate", 0x38000004, 0);
    if (!evm) {
        TDBG(TALLYRA_ERR, "%s - ERROR: Unable to setup stats EVM. Exiting");
        exit(1);
    }
    // A one-second timer on the platform clock, so that a fake clock drives the ticks.
    if (!event_timer_create(evm, 1000, 1000, rate_timer, nullptr)) {
        TDBG(TALLYRA_ERR, "%s - ERROR: creating timer (%d)", errno);
        exit(1);
    }
    if (qos_stats_mutex_lock(__func__) == 0) {
        cur_rate_ifh_main = nullptr;
        qos_stats_rate_init();
        qos_stats_mutex_unlock();
    }
    rate_evm = evm;
    event_context_t ctx{};
    static uint8_t rx[8192];
    ctx.evm = evm;
    ctx.msg = rx;
    ctx.msg_size_bytes = sizeof rx;
    int rc;
    while ((rc = event_block(&ctx)) != -1)
        zel_event_dispatch(&ctx, 0);
    {
        std::lock_guard<std::mutex> hold(rate_evm_mutex);
        rate_evm = nullptr;
    }
    event_manager_destroy(evm);
    return rc;
}

void tallyra_rate_stop()
{
    std::lock_guard<std::mutex> hold(rate_evm_mutex);
    event_mgr_t *evm = rate_evm.load();
    if (evm)
        event_manager_stop(evm);
}
