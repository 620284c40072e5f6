// Speed of the stores: the chained hash table, the interface QoS store, the id bit-list and
// the class-tree flattening. Figures and the machine they came from: docs/stores-performance.md.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "agent/core/hash_table.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "bench/stores/lookup_order.h"
#include "common/bitlist.h"

namespace
{

// ---- Hash table (8192 buckets, 8-byte keys)
// ------------------------------------------------------

hash_table *filled_table(int64_t n)
{
    hash_table *t = nullptr;
    hash_new(8192, hash_calculate_masked<8192>, hash_byte_compare, hash_byte_copy, nullptr, &t);
    // Keys run from 0 to n - 1 and each value is the key plus one, so key 0 stores a non-null
    // pointer too. The caller has to delete the table.
    for (uint64_t k = 0; k < uint64_t(n); k++)
        hash_insert(t, &k, sizeof k, reinterpret_cast<void *>(k + 1));
    return t;
}

void BM_HashInsert(benchmark::State &state)
{
    const int64_t n = state.range(0);
    for (auto _ : state) {
        // Each iteration starts from an empty table; it is created and deleted with the clock
        // stopped, so only the n inserts count.
        state.PauseTiming();
        hash_table *t = nullptr;
        hash_new(8192, hash_calculate_masked<8192>, hash_byte_compare, hash_byte_copy, nullptr, &t);
        state.ResumeTiming();
        for (uint64_t k = 0; k < uint64_t(n); k++)
            hash_insert(t, &k, sizeof k, reinterpret_cast<void *>(k + 1));
        state.PauseTiming();
        hash_delete(t, 0);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_HashInsert)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 18)->Unit(benchmark::kMillisecond);

void BM_HashSearch(benchmark::State &state)
{
    const int64_t n = state.range(0);
    hash_table *t = filled_table(n);
    uint64_t k = 0;
    for (auto _ : state) {
        void *d = nullptr;
        hash_search(t, &k, sizeof k, &d);
        benchmark::DoNotOptimize(d);
        // 7919 is odd and the sizes are powers of two, so the step visits all n keys before
        // repeating, and each search is for a stored key. For n = 1024 the keys go 0, 751, 478.
        k = (k + 7919) % uint64_t(n);
    }
    hash_delete(t, 0);
}
BENCHMARK(BM_HashSearch)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 18);

// ---- Interface QoS store ------------------------------------------------------------------------

struct store_fixture {
    std::vector<if_qos *> recs;
    explicit store_fixture(int64_t n)
    {
        qos_util_api_init();
        for (int64_t i = 0; i < n; i++) {
            auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
            r->ifh = uint32_t(0x1000 + i * 16);
            r->dir = uint32_t(i & 1);
            // Distinct 40-bit keys: uidb index in bits 0-15, member slot in bits 16-22.
            r->uidb_index = uint16_t(i);
            r->ul_id = uint16_t(i >> 16);
            // The low 23 bits hold i, so the values stay distinct up to 8388608 records. Record 3
            // has dir 1 and gets 3 plus bits 39 and 44; dir must be set before this line.
            r->qos_ifh = (uint64_t(i) & 0x7fffff) | (uint64_t(r->dir) << 39) | (1ull << 44);
            qos_util_insert_if_qos(r);
            recs.push_back(r);
        }
    }
    ~store_fixture()
    {
        // Takes each record out of the store before freeing it, so that the store is not left with
        // a pointer to freed memory.
        for (if_qos *r : recs) {
            qos_util_remove_if_qos(r);
            free(r);
        }
        flat_index_reset(uidb_hash);
        free(uidb_hash);
        // uidb_hash is global and outlives the fixture; clearing it keeps the fixture of the next
        // run from meeting a freed pointer.
        uidb_hash = nullptr;
    }
};

// The keys a lookup benchmark looks up, in visiting order (lookup_order.h), so that the cost
// measured is the lookup's and not that of fetching the key out of a record.
struct lookup_keys {
    std::vector<if_qos_key> keys;
    std::vector<uint64_t> qos_ifhs;
    lookup_keys(const store_fixture &f, bool hot)
    {
        // Fills both vectors in one pass, so position i in each belongs to the same record.
        for (uint32_t i : visit_order(int64_t(f.recs.size()), hot)) {
            keys.push_back(if_qos_key_of(f.recs[i]));
            qos_ifhs.push_back(f.recs[i]->qos_ifh);
        }
    }
};

void search_by_key(benchmark::State &state, bool hot)
{
    store_fixture f(state.range(0));
    lookup_keys lk(f, hot);
    size_t i = 0;
    for (auto _ : state) {
        const if_qos_key &k = lk.keys[i];
        if_qos *found = nullptr;
        qos_util_search_if_qos(k.w[0], k.w[1], k.w[2], k.w[3], &found, nullptr);
        benchmark::DoNotOptimize(found);
        i = i + 1 == lk.keys.size() ? 0 : i + 1;
    }
}

void search_by_qos_ifh(benchmark::State &state, bool hot)
{
    store_fixture f(state.range(0));
    lookup_keys lk(f, hot);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qos_util_search_if_qos_by_qos_ifh(lk.qos_ifhs[i]));
        i = i + 1 == lk.qos_ifhs.size() ? 0 : i + 1;
    }
}

void BM_IfQosSearchByKey(benchmark::State &state)
{
    search_by_key(state, false);
}
BENCHMARK(BM_IfQosSearchByKey)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_IfQosSearchByQosIfh(benchmark::State &state)
{
    search_by_qos_ifh(state, false);
}
BENCHMARK(BM_IfQosSearchByQosIfh)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_IfQosSearchByKeyHot(benchmark::State &state)
{
    search_by_key(state, true);
}
BENCHMARK(BM_IfQosSearchByKeyHot)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_IfQosSearchByQosIfhHot(benchmark::State &state)
{
    search_by_qos_ifh(state, true);
}
BENCHMARK(BM_IfQosSearchByQosIfhHot)->Arg(1000)->Arg(10000)->Arg(100000);

// ---- Bit-list -----------------------------------------------------------------------------------

// Steady state of the shared-instance allocator: 65536 ids, half in use, one id freed and one
// taken per iteration.
void BM_BitlistSteadyState(benchmark::State &state)
{
    bitlist *bl = bitlist_alloc(65536, 0);
    std::vector<int32_t> held;
    // On a fresh list the search begins after the cursor at index 0, so this takes ids 1 to 32768
    // and leaves id 0 free.
    for (int i = 0; i < 32768; i++)
        held.push_back(bitlist_get_next(bl));
    size_t victim = 0;
    for (auto _ : state) {
        bitlist_free_bit(bl, held[victim]);
        held[victim] = bitlist_get_next(bl);
        benchmark::DoNotOptimize(held[victim]);
        // 4099 is odd and there are 32768 slots, so every slot is picked before one repeats. The
        // first 32767 iterations scan forward and take ids 32769 to 65535; the next wraps to id 0,
        // which turns the hint on, and from then on a freed id below the highest used one is
        // handed straight back.
        victim = (victim + 4099) % held.size();
    }
    bitlist_destroy(bl);
}
BENCHMARK(BM_BitlistSteadyState);

// ---- Class-tree flattening
// -----------------------------------------------------------------------

// A 1024-class policy four queues deep: top-level classes with 4 children, each with 4
// children, each with 6 leaves (117 classes per top-level class), cut off at 1024.
void BM_FlattenClassTree(benchmark::State &state)
{
    if_qos rec{};
    queue_init(&rec.class_list, QOS_MAX_CLASSES);
    uint32_t made = 0;
    // Adds one class under parent, or at the top level for null, and counts it in made, which the
    // loops below test to stop at the limit.
    auto add = [&](class_info *parent) {
        class_info *ci = qos_util_alloc_class_info(0);
        queue_init(&ci->child, QOS_MAX_CLASSES);
        ci->parent = parent;
        queue_enqueue(parent ? &parent->child : &rec.class_list, ci);
        made++;
        return ci;
    };
    // Eight full top-level classes give 936 classes; the ninth gets the remaining 88, which is
    // itself plus three full second-level subtrees of 29.
    while (made < QOS_MAX_CLASSES) {
        class_info *l1 = add(nullptr);
        for (int j = 0; j < 4 && made < QOS_MAX_CLASSES; j++) {
            class_info *l2 = add(l1);
            for (int k = 0; k < 4 && made < QOS_MAX_CLASSES; k++) {
                class_info *l3 = add(l2);
                for (int m = 0; m < 6 && made < QOS_MAX_CLASSES; m++)
                    add(l3);
            }
        }
    }
    // Set by hand, because the lambda only enqueues classes and leaves the record's count at zero.
    rec.num_classes = QOS_MAX_CLASSES;
    qos_class_list list;
    for (auto _ : state) {
        qos_rc rc = qos_util_extract_class_info(&rec, &list);
        benchmark::DoNotOptimize(rc);
    }
    state.SetItemsProcessed(state.iterations() * QOS_MAX_CLASSES);
    qos_util_free_policy(&rec.class_list);
}
BENCHMARK(BM_FlattenClassTree);

} // namespace
