// Speed of the relation stores: shared-instance lookups by name and by id, and subscriber
// insertion and lookup under 256 parents, from 1k to 64k entries (flat cost per operation is the
// goal). Figures and the machine they came from: docs/relations-performance.md.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "agent/stores/bng.h"
#include "agent/stores/spi.h"
#include "common/if_qos.h"

namespace {

constexpr uint32_t num_parents = 256;

void instance_name(uint32_t i, char *buf, size_t len)
{
    std::snprintf(buf, len, "instance-%u", i);
}

// Binds `n` instances (replayed, so no checkpoint record is written).
void fill_instances(int64_t n)
{
    qos_ea_instance_manager_init();
    char name[40];
    for (int64_t i = 0; i < n; i++) {
        instance_name(static_cast<uint32_t>(i), name, sizeof(name));
        spi_info info{name, SPI_UL_ID_SELF, SPI_UL_ID_SELF, 0};
        if_qos *inst = nullptr, *other = nullptr;
        uint32_t created = 0;
        instance_manager_add_subint(&info, 0, 0, 25, 1, &inst, &other, &created);
    }
}

void BM_SpiLookupByName(benchmark::State &state)
{
    const int64_t n = state.range(0);
    fill_instances(n);
    std::vector<std::vector<char>> names(static_cast<size_t>(n), std::vector<char>(40));
    for (int64_t i = 0; i < n; i++)
        instance_name(static_cast<uint32_t>(i), names[size_t(i)].data(), 40);
    size_t i = 0;
    for (auto _ : state) {
        if_qos *q = nullptr;
        benchmark::DoNotOptimize(
            instance_manager_get_instance_if_qos_by_name(names[i].data(), 0, 0, &q));
        i = i + 1 == names.size() ? 0 : i + 1;
    }
    qos_ea_instance_manager_destroy();
}
BENCHMARK(BM_SpiLookupByName)->RangeMultiplier(4)->Range(1024, 65535);

void BM_SpiLookupById(benchmark::State &state)
{
    const int64_t n = state.range(0);
    fill_instances(n);
    uint32_t id = 1;
    for (auto _ : state) {
        if_qos *q = nullptr;
        benchmark::DoNotOptimize(instance_manager_get_instance_if_qos(id, 128, 128, 0, &q));
        id = id == uint32_t(n) ? 1 : id + 1;
    }
    qos_ea_instance_manager_destroy();
}
BENCHMARK(BM_SpiLookupById)->RangeMultiplier(4)->Range(1024, 65535);

// `n` subscriber records spread over 256 parents.
struct subscriber_set {
    std::vector<if_qos> parents;
    std::vector<if_qos> subs;
    explicit subscriber_set(int64_t n) : parents(num_parents), subs(static_cast<size_t>(n))
    {
        for (size_t i = 0; i < subs.size(); i++)
            subs[i].ifh = 0x100000 + uint32_t(i);
    }
    if_qos &parent_of(size_t i) { return parents[i % num_parents]; }
    void insert_all()
    {
        for (size_t i = 0; i < subs.size(); i++)
            init_and_or_insert_subscriber_hash(&subs[i], &parent_of(i));
    }
    void clear()
    {
        for (if_qos &p : parents) {
            hash_delete(p.subscriber_hash, 0);
            p.subscriber_hash = nullptr;
        }
    }
};

void BM_SubscriberInsert(benchmark::State &state)
{
    subscriber_set set(state.range(0));
    for (auto _ : state) {
        set.insert_all();
        state.PauseTiming();
        set.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SubscriberInsert)->RangeMultiplier(4)->Range(1024, 65536);

void BM_SubscriberLookup(benchmark::State &state)
{
    subscriber_set set(state.range(0));
    set.insert_all();
    size_t i = 0;
    for (auto _ : state) {
        void *found = nullptr;
        if_qos &p = set.parent_of(i);
        hash_search(p.subscriber_hash, &set.subs[i].ifh, sizeof(uint32_t), &found);
        benchmark::DoNotOptimize(found);
        i = i + 1 == set.subs.size() ? 0 : i + 1;
    }
    set.clear();
}
BENCHMARK(BM_SubscriberLookup)->RangeMultiplier(4)->Range(1024, 65536);

} // namespace
