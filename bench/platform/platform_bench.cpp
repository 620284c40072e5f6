// Speed of the platform paths the programs lean on: pulses across threads, request messages,
// the containers behind the agent's stores, and the checksum of every log entry.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/containers/avl2.h"
#include "platform/containers/chunk.h"
#include "platform/evm/evm.h"
#include "platform/evm/heap_trim.h"
#include "platform/runtime/file_util.h"
#include "platform/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace
{

void count_pulse(event_pulse_t *p)
{
    ++*static_cast<int64_t *>(p->arg);
}

// One pulse queued (through the locked queue and the wake-up) and dispatched by the loop.
void BM_PulseSendAndDispatch(benchmark::State &state)
{
    e2e::temp_dir dir("bench");
    plat::set_runtime_dir(dir.path());
    event_mgr_t *evm = event_manager_create(nullptr, "/dev/bench_pulse", 0, 0);
    int64_t got = 0;
    event_async_attach(evm, 1, count_pulse, &got);
    event_context_t ctx{};
    ctx.evm = evm;
    int64_t sent = 0;
    for (auto _ : state) {
        event_send_async(evm, 1, nullptr);
        sent++;
        if (event_block(&ctx) == 0)
            zel_event_dispatch(&ctx, 0);
    }
    benchmark::DoNotOptimize(got);
    state.SetItemsProcessed(sent);
    event_manager_destroy(evm);
}
BENCHMARK(BM_PulseSendAndDispatch);

void echo(message_context_t *ctp)
{
    msg_reply(ctp->rcvid, 0, ctp->msg, ctp->len_bytes);
}

// A request of the given size sent to a loop in another thread and answered with its bytes.
void BM_MessageRoundTrip(benchmark::State &state)
{
    e2e::temp_dir dir("bench");
    plat::set_runtime_dir(dir.path());
    event_mgr_t *evm = event_manager_create(nullptr, "/dev/bench_msg", 0, 0);
    event_message_attach(evm, nullptr, echo, nullptr);
    std::thread loop([evm] {
        std::vector<uint8_t> buf(8192);
        event_context_t ctx{};
        ctx.evm = evm;
        ctx.msg = buf.data();
        ctx.msg_size_bytes = buf.size();
        while (event_block(&ctx) == 0)
            zel_event_dispatch(&ctx, 0);
    });
    int coid = msg_connect("/dev/bench_msg");
    std::vector<uint8_t> req(static_cast<size_t>(state.range(0)), 0x5a), rep(req.size());
    for (auto _ : state)
        msg_send(coid, req.data(), req.size(), rep.data(), rep.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    msg_disconnect(coid);
    event_manager_stop(evm);
    loop.join();
    event_manager_destroy(evm);
}
BENCHMARK(BM_MessageRoundTrip)->Arg(64)->Arg(8192)->Arg(217256);

struct rec {
    avl2_node_t node;
    uint64_t key;
};

int rec_compare(const void *a, const void *b)
{
    uint64_t ka = static_cast<const rec *>(a)->key, kb = static_cast<const rec *>(b)->key;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

// Search in a tree of n records with random keys.
void BM_AvlSearch(benchmark::State &state)
{
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<rec> recs(n);
    std::mt19937_64 rng(1);
    avl2_tree_t tree;
    avl2_init(&tree, rec_compare);
    for (auto &r : recs) {
        r.key = rng();
        avl2_insert(&tree, &r);
    }
    size_t i = 0;
    for (auto _ : state) {
        rec probe{{}, recs[i++ % n].key};
        benchmark::DoNotOptimize(avl2_search(&tree, &probe));
    }
}
BENCHMARK(BM_AvlSearch)->Arg(1024)->Arg(65536);

// Insert and delete of one record in a tree of n.
void BM_AvlInsertDelete(benchmark::State &state)
{
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<rec> recs(n + 1);
    std::mt19937_64 rng(2);
    avl2_tree_t tree;
    avl2_init(&tree, rec_compare);
    for (size_t i = 0; i < n; i++) {
        recs[i].key = rng();
        avl2_insert(&tree, &recs[i]);
    }
    for (auto _ : state) {
        recs[n].key = rng();
        avl2_insert(&tree, &recs[n]);
        avl2_delete(&tree, &recs[n]);
    }
}
BENCHMARK(BM_AvlInsertDelete)->Arg(65536);

// Take and give back one 296-byte element of a growing, zero-filling pool.
void BM_ChunkMallocFree(benchmark::State &state)
{
    chunk_t *pool = chunk_create(296, 512, CHUNK_FLAGS_DYNAMIC | CHUNK_FLAGS_ZERO, "bench");
    for (auto _ : state) {
        void *e = chunk_malloc(pool);
        benchmark::DoNotOptimize(e);
        chunk_free(pool, e);
    }
    chunk_destroy(pool);
}
BENCHMARK(BM_ChunkMallocFree);

// Give back and take again one class record of a pool holding Arg of them in blocks of 512, as
// the class pool does with 8 classes per attachment (8k at 1k attachments, 192k at 24k): the
// block of an element is found by its address, so the cost should not grow with the blocks.
void BM_ChunkFreeMallocManyBlocks(benchmark::State &state)
{
    chunk_t *pool = chunk_create(296, 512, CHUNK_FLAGS_DYNAMIC, "bench");
    std::vector<void *> held(size_t(state.range(0)));
    for (void *&e : held)
        e = chunk_malloc(pool);
    std::mt19937 rng(5);
    for (auto _ : state) {
        void *&e = held[rng() % held.size()];
        chunk_free(pool, e);
        e = chunk_malloc(pool);
        benchmark::DoNotOptimize(e);
    }
    chunk_destroy(pool);
}
BENCHMARK(BM_ChunkFreeMallocManyBlocks)->Arg(8000)->Arg(192000);

// Empty a fragmented pool of Arg elements (every block half handed out, the free elements spread
// over all blocks): each block that empties goes back to the system while the others keep free
// elements, so the cost of giving a block back must not grow with the pool.
void BM_ChunkDrainFragmented(benchmark::State &state)
{
    const size_t n = size_t(state.range(0));
    std::vector<void *> held(n);
    for (auto _ : state) {
        state.PauseTiming();
        chunk_t *pool = chunk_create(296, 512, CHUNK_FLAGS_DYNAMIC, "bench");
        for (void *&e : held)
            e = chunk_malloc(pool);
        for (size_t i = 1; i < n; i += 2)
            chunk_free(pool, held[i]);
        state.ResumeTiming();
        for (size_t i = 0; i < n; i += 2)
            chunk_free(pool, held[i]);
        state.PauseTiming();
        chunk_destroy(pool);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n / 2));
}
BENCHMARK(BM_ChunkDrainFragmented)->Arg(8000)->Arg(192000);

// The checksum of one log entry of Arg bytes (checkpoint records of 150 to 800 bytes, model
// batches of 400 to 1,800), as written and as read back at start-up; Tables: the routine a
// processor without carry-less multiply runs.
template <uint32_t (*crc)(uint32_t, const void *, size_t)> void BM_Crc32(benchmark::State &state)
{
    std::vector<uint8_t> bytes(size_t(state.range(0)));
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = uint8_t(i * 131 + 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(crc(0, bytes.data(), bytes.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32<plat::crc32_update>)->Name("BM_Crc32")->Arg(64)->Arg(512)->Arg(2048);
BENCHMARK(BM_Crc32<plat::crc32_update_tables>)
    ->Name("BM_Crc32Tables")
    ->Arg(64)
    ->Arg(512)
    ->Arg(2048);

} // namespace

// The trim an idle loop makes after a detach (plat::heap_trim_if_due: the thread's allocator
// cache given back, the free-bytes check and malloc_trim): the heap left by a detach of N
// sub-interfaces, about 3 kB of small blocks each (64 to 800 bytes), one block in 64 of them
// still live and spread among the freed ones.
// Reported: the trim's time and the resident memory it gave back ("returned_kB").
long resident_kb()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The heap a detach of `subifs` sub-interfaces leaves (above); the blocks still live go to `live`.
void make_detached_heap(size_t subifs, std::mt19937 &rng, std::vector<void *> &live)
{
    std::vector<void *> all(subifs * 8);
    for (void *&p : all)
        p = std::malloc(64 + rng() % 737);
    for (size_t i = 0; i < all.size(); i++) {
        if (i % 64 == 0)
            live.push_back(all[i]);
        else
            std::free(all[i]);
    }
}

void BM_HeapTrimAfterDetach(benchmark::State &state)
{
    std::mt19937 rng(7);
    std::vector<void *> live;
    double returned_kb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        make_detached_heap(size_t(state.range(0)), rng, live);
        long rss_before = resident_kb();
        plat::heap_trim_when_idle();
        state.ResumeTiming();
        benchmark::DoNotOptimize(plat::heap_trim_if_due());
        state.PauseTiming();
        returned_kb += double(rss_before - resident_kb());
        for (void *p : live)
            std::free(p);
        live.clear();
        state.ResumeTiming();
    }
    state.counters["returned_kB"] = returned_kb / double(state.iterations());
}
BENCHMARK(BM_HeapTrimAfterDetach)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

// The thread cache's release alone (the first step of that trim), on the same heap: the cache
// full (the allocator's default of 7 blocks in each of its 64 classes), as after an attach.
void BM_HeapReleaseThreadCache(benchmark::State &state)
{
    std::mt19937 rng(7);
    std::vector<void *> live, cached;
    for (auto _ : state) {
        state.PauseTiming();
        make_detached_heap(size_t(state.range(0)), rng, live);
        for (size_t c = 0; c < 64; c++)
            for (int k = 0; k < 7; k++)
                cached.push_back(std::malloc(24 + 16 * c));
        for (void *p : cached)
            std::free(p);
        cached.clear();
        state.ResumeTiming();
        plat::heap_release_thread_cache();
        state.PauseTiming();
        for (void *p : live)
            std::free(p);
        live.clear();
        malloc_trim(0);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HeapReleaseThreadCache)
    ->Arg(1000)
    ->Arg(4000)
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
