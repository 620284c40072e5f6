// Fuzz target: statistics-library request messages as they arrive on "/dev/tallyra_ea".
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/prm/prm_stats.h"
#include "platform/runtime/runtime.h"
#include "statistics/tallyra.h"

static int read_hook(uint32_t id, uint32_t np, uint32_t *, uint64_t *p, uint64_t *b, uint32_t mode)
{
    return prm_stats_read(np, id, p, b, mode);
}

static int read_ts_hook(uint32_t id, uint32_t np, uint32_t *, uint64_t *p, uint64_t *b,
                        uint32_t *ts, uint32_t)
{
    *ts = (uint32_t)plat::now_ms();
    return prm_stats_read(np, id, p, b, 1);
}

static int discard(void *, const void *, size_t)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        plat::set_fake_clock(true);
        prm_stats_fns fns{read_hook, read_ts_hook};
        tallyra_add_stats_fn(&fns);
        tallyra_msg_setup(nullptr);
        return true;
    }();
    (void)ready;
    static uint32_t runs;
    // An aligned copy of the message, with the header the message filter lets through.
    std::vector<uint64_t> buf(size / 8 + 1);
    memcpy(buf.data(), data, size);
    if (size >= 4) {
        uint16_t t = 0x8063, st = 0x0C43;
        memcpy(buf.data(), &t, 2);
        memcpy(reinterpret_cast<uint8_t *>(buf.data()) + 2, &st, 2);
    }
    qos_stats_mutex_lock("fuzz");
    tallyra_msg_dispatch(buf.data(), size, nullptr, discard);
    qos_stats_mutex_unlock();
    plat::advance_ms(1000);
    qos_ea_datarate_timer_hdlr();
    if (++runs % 64 == 0) {
        uint8_t all[24] = {};
        all[20] = 4; // DELETE ALL
        qos_stats_mutex_lock("fuzz");
        tallyra_msg_dispatch(all, sizeof all, nullptr, discard);
        qos_stats_mutex_unlock();
    }
    return 0;
}
