// Speed of the relation stores: shared-instance lookups by name and by id, and subscriber
// insertion and lookup under 256 parents, from 1k to 64k entries (flat cost per operation is the
// goal). Figures and the machine they came from: docs/relations-performance.md.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "agent/stores/bng.h"
#include "agent/stores/spi.h"
#include "bench/stores/lookup_order.h"
#include "common/if_qos.h"

namespace
{

// From 1024 to 65536 subscribers this gives 4 to 256 entries per parent.
constexpr uint32_t num_parents = 256;

// Binding and lookup both build their names here, so the two agree for the same i. Numbering
// starts at 0.
void instance_name(uint32_t i, char *buf, size_t len)
{
    std::snprintf(buf, len, "instance-%u", i);
}

// Binds `n` instances (replayed, so no checkpoint record is written).
void fill_instances(int64_t n)
{
    // Sets the manager up before the first bind; each lookup benchmark destroys it at its end, so
    // the next size starts afresh.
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

void spi_lookup_by_name(benchmark::State &state, bool hot)
{
    const int64_t n = state.range(0);
    fill_instances(n);
    // The names are formatted before the loop, in visiting order, so that neither snprintf nor the
    // shuffle is timed.
    std::vector<std::array<char, 40>> names;
    for (uint32_t i : visit_order(n, hot)) {
        names.emplace_back();
        instance_name(i, names.back().data(), names.back().size());
    }
    size_t i = 0;
    for (auto _ : state) {
        if_qos *q = nullptr;
        benchmark::DoNotOptimize(
            instance_manager_get_instance_if_qos_by_name(names[i].data(), 0, 0, &q));
        // Wraps with a comparison, which spares the timed loop a division.
        i = i + 1 == names.size() ? 0 : i + 1;
    }
    qos_ea_instance_manager_destroy();
}

void spi_lookup_by_id(benchmark::State &state, bool hot)
{
    const int64_t n = state.range(0);
    fill_instances(n);
    std::vector<uint32_t> ids = visit_order(n, hot);
    size_t i = 0;
    for (auto _ : state) {
        if_qos *q = nullptr;
        // Positions start at 0 while the ids are taken to run from 1 in the order of binding, so
        // position 0 asks for id 1 and position 1023 for id 1024.
        benchmark::DoNotOptimize(instance_manager_get_instance_if_qos(ids[i] + 1, 128, 128, 0, &q));
        i = i + 1 == ids.size() ? 0 : i + 1;
    }
    qos_ea_instance_manager_destroy();
}

void BM_SpiLookupByName(benchmark::State &state)
{
    spi_lookup_by_name(state, false);
}
// The sizes are 1024, 4096, 16384 and 65535; the last stops one short of the next power of four,
// which keeps the highest id asked for at 65535.
BENCHMARK(BM_SpiLookupByName)->RangeMultiplier(4)->Range(1024, 65535);

void BM_SpiLookupById(benchmark::State &state)
{
    spi_lookup_by_id(state, false);
}
BENCHMARK(BM_SpiLookupById)->RangeMultiplier(4)->Range(1024, 65535);

void BM_SpiLookupByNameHot(benchmark::State &state)
{
    spi_lookup_by_name(state, true);
}
BENCHMARK(BM_SpiLookupByNameHot)->RangeMultiplier(4)->Range(1024, 65535);

void BM_SpiLookupByIdHot(benchmark::State &state)
{
    spi_lookup_by_id(state, true);
}
BENCHMARK(BM_SpiLookupByIdHot)->RangeMultiplier(4)->Range(1024, 65535);

// `n` subscriber records spread over 256 parents.
struct subscriber_set {
    // Both vectors get their full size in the constructor and must not grow afterwards, because
    // the insertion is handed the addresses of their elements.
    std::vector<if_qos> parents;
    std::vector<if_qos> subs;
    explicit subscriber_set(int64_t n) : parents(num_parents), subs(static_cast<size_t>(n))
    {
        for (size_t i = 0; i < subs.size(); i++)
            subs[i].ifh = 0x100000 + uint32_t(i);
    }
    // Deals the subscribers out in turn: 0 and 256 share parent 0, and 300 goes to parent 44.
    if_qos &parent_of(size_t i) { return parents[i % num_parents]; }
    void insert_all()
    {
        for (size_t i = 0; i < subs.size(); i++)
            init_and_or_insert_subscriber_hash(&subs[i], &parent_of(i));
    }
    // Must run before the set goes away, as there is no destructor to delete the tables. Clearing
    // the pointer keeps a later insert_all from using a deleted table.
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
        // Deleting the tables is left out of the time, yet has to happen in each iteration so that
        // every pass inserts into parents without a table.
        state.PauseTiming();
        set.clear();
        state.ResumeTiming();
    }
    // One iteration inserts the whole set, so multiplying by its size gives the rate per
    // subscriber.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SubscriberInsert)->RangeMultiplier(4)->Range(1024, 65536);

void subscriber_lookup(benchmark::State &state, bool hot)
{
    subscriber_set set(state.range(0));
    set.insert_all();
    std::vector<uint32_t> order = visit_order(state.range(0), hot);
    // Table and key are paired up after insert_all, when the parents have their tables. The timed
    // loop then reads this list in sequence and need not go through the parent records.
    std::vector<std::pair<hash_table *, uint32_t>> keys;
    for (uint32_t i : order)
        keys.emplace_back(set.parent_of(i).subscriber_hash, set.subs[i].ifh);
    size_t i = 0;
    for (auto _ : state) {
        void *found = nullptr;
        hash_search(keys[i].first, &keys[i].second, sizeof(uint32_t), &found);
        benchmark::DoNotOptimize(found);
        i = i + 1 == keys.size() ? 0 : i + 1;
    }
    set.clear();
}

void BM_SubscriberLookup(benchmark::State &state)
{
    subscriber_lookup(state, false);
}
BENCHMARK(BM_SubscriberLookup)->RangeMultiplier(4)->Range(1024, 65536);

void BM_SubscriberLookupHot(benchmark::State &state)
{
    subscriber_lookup(state, true);
}
BENCHMARK(BM_SubscriberLookupHot)->RangeMultiplier(4)->Range(1024, 65536);

} // namespace
