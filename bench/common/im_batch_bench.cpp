// Cost of walking an interface-manager batch as a caps-add handler does: every record checked,
// its attachment header converted, its member list checked and read.
#include <benchmark/benchmark.h>

#include "common/im_msg.h"
#include "platform/im/im_batch.h"
#include "platform/im/im_build.h"

namespace
{

// Record handles differ, but each record lists the same members: with 64 records and 4 members,
// handles run from 0x1000 to 0x103f, each with 0x8000 to 0x8003.
plat::im_message caps_add_batch(int records, int members)
{
    std::vector<plat::im_build_record> recs;
    for (int i = 0; i < records; i++) {
        plat::im_build_record r;
        r.ifh = 0x1000 + i;
        r.repl_type = IM_REPL_TYPE_LISTS;
        r.hdr = plat::im_build_hdr("pmap-" + std::to_string(i));
        for (int m = 0; m < members; m++)
            r.latest.ifhs.push_back(0x8000 + m);
        recs.push_back(std::move(r));
    }
    return plat::im_build_batch(IM_CMD_CAPS_ADD, std::move(recs));
}

void BM_WalkCapsAddBatch(benchmark::State &state)
{
    plat::im_message m = caps_add_batch(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        im_batch_iter it;
        im_batch_begin(&it, m.bytes(), m.size_bytes, IM_COUNT_U32, nullptr);
        const im_caps_record *r;
        uint32_t sum = 0;
        // Either a code other than QOS_EA_OK or a null record ends the walk. `r` has no value
        // before the first call, so the code is tested first.
        while (im_batch_next(&it, &r) == QOS_EA_OK && r) {
            qos_ea_init_data_hdr h;
            im_batch_record_hdr(&it, r, &h);
            // The list is checked before its count and handles are read; if the check fails, the
            // members are skipped but the header still counts.
            if (im_batch_check_ul_list(&it, &r->latest) == QOS_EA_OK)
                for (uint32_t k = 0; k < r->latest.count; k++)
                    sum += im_ul_list_ifh(&r->latest, k);
            sum += h.qos_bw_kbps;
        }
        benchmark::DoNotOptimize(sum);
    }
    // Items are records, not members: {1024, 8} counts 1024 a pass, though 8192 members are read.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WalkCapsAddBatch)->Args({1, 0})->Args({64, 4})->Args({1024, 8});

void BM_BuildAndReleaseReply(benchmark::State &state)
{
    uint32_t n = uint32_t(state.range(0));
    for (auto _ : state) {
        im_notif_reply reply;
        im_reply_create(&reply, IM_CMD_CAPS_ADD, 1, n,
                        IM_REPLY_HANDLES | IM_REPLY_STATUS | IM_REPLY_MEMBERS);
        for (uint32_t i = 0; i < n; i++)
            im_reply_set_record(&reply, i, 0x1000 + i, 0);
        // The release takes the same `n` the reply was created with, and each pass releases its
        // own reply.
        im_reply_release(&reply, n);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildAndReleaseReply)->Arg(1)->Arg(64)->Arg(1024);

} // namespace

BENCHMARK_MAIN();
