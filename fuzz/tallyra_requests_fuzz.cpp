// Fuzz target: statistics-library request messages as they arrive on "/dev/tallyra_ea".
//
// One input is a sequence of requests, each a little-endian u16 length and that many bytes of
// the request from its u32 request code on; the target puts the 20-byte message header the
// message filter lets through in front. The rate timer runs after every request, so that child
// records, service accounting and rate updates meet in one input. Every input ends with DELETE
// ALL, so that inputs do not depend on one another. The seeds in fuzz/corpus/tallyra_requests
// are made by make_tallyra_requests_seeds.py.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/prm/prm_stats.h"
#include "platform/runtime/runtime.h"
#include "statistics/tallyra.h"
#include "statistics/tallyra_wire.h"
#include "tests/support/temp_dir.h"

namespace
{

// The runtime directory of the run (the library's logs), under $TMPDIR; removed at exit.
e2e::temp_dir run_dir("fuzz-tallyra");

int read_hook(uint32_t id, uint32_t np, uint32_t *, uint64_t *p, uint64_t *b, uint32_t mode)
{
    return prm_stats_read(np, id, p, b, mode);
}

int read_ts_hook(uint32_t id, uint32_t np, uint32_t *, uint64_t *p, uint64_t *b, uint32_t *ts,
                 uint32_t)
{
    *ts = (uint32_t)plat::now_ms();
    return prm_stats_read(np, id, p, b, 1);
}

int discard(void *, const void *, size_t)
{
    return 0;
}

void setup_once()
{
    static bool ready = [] {
        if (!run_dir.ok())
            abort();
        plat::set_runtime_dir(run_dir.path());
        plat::set_fake_clock(true);
        prm_stats_fns fns{read_hook, read_ts_hook};
        tallyra_add_stats_fn(&fns);
        tallyra_msg_setup(nullptr);
        return true;
    }();
    (void)ready;
}

// Sends one request: the message header, then `body` (request code first).
void send(const uint8_t *body, size_t body_bytes)
{
    constexpr size_t head_bytes = sizeof(qos_stats_msg_head::msg_hdr);
    // 8-byte aligned, as the message layer delivers it.
    std::vector<uint64_t> buf((head_bytes + body_bytes) / 8 + 1, 0);
    auto *msg = reinterpret_cast<uint8_t *>(buf.data());
    std::memcpy(msg, &QOS_STATS_MSG_TYPE, 2);
    std::memcpy(msg + 2, &QOS_STATS_MSG_SUBTYPE, 2);
    if (body_bytes)
        std::memcpy(msg + head_bytes, body, body_bytes);
    qos_stats_mutex_lock("fuzz");
    tallyra_msg_dispatch(msg, head_bytes + body_bytes, nullptr, discard);
    qos_stats_mutex_unlock();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    size_t off = 0;
    while (size - off >= 2) {
        uint16_t len;
        std::memcpy(&len, data + off, 2);
        off += 2;
        size_t body_bytes = len < size - off ? len : size - off;
        send(data + off, body_bytes);
        off += body_bytes;
        plat::advance_ms(1000);
        qos_ea_datarate_timer_hdlr();
    }
    const uint32_t delete_all = QOS_STATS_REQ_DELETE_ALL;
    send(reinterpret_cast<const uint8_t *>(&delete_all), sizeof(delete_all));
    return 0;
}
