// The queue summary over a card of 24,000 interfaces with a policy, one page of 50 at a time:
// the first page and a page from the middle of the store (the request resumes after the last
// interface of the page before). Each interface carries four classes; the records carry no
// policy map, so the display run is not part of the figure (it is the resolver's and walk's).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/statistics/qos_ea_edm.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "common/class_info.h"
#include "common/if_qos.h"

namespace
{

constexpr uint32_t INTERFACES = 24000;
constexpr uint32_t CLASSES = 4;

struct card {
    std::vector<if_qos *> recs;
    card()
    {
        qos_util_api_init();
        for (uint32_t i = 0; i < INTERFACES; i++) {
            auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
            queue_init(&r->class_list, QOS_MAX_CLASSES);
            r->ifh = 0x100000 + i;
            r->dir = 1;
            std::snprintf(r->policy_name, sizeof r->policy_name, "pm-%u", i % 16);
            for (uint32_t c = 0; c < CLASSES; c++) {
                class_info *ci = qos_util_alloc_class_info(false);
                queue_init(&ci->child, QOS_MAX_CLASSES);
                ci->walk_idx = uint16_t(c);
                queue_enqueue(&r->class_list, ci);
            }
            r->num_classes = CLASSES;
            qos_util_insert_if_qos(r);
            recs.push_back(r);
        }
    }
};

card &the_card()
{
    static card c;
    return c;
}

// Keys of the summary: IFH (resume after it), bundle parent, PWHE, direction, display type 1
// (every interface), host link, network processor.
struct summary_keys {
    edm_keys keys{};
    std::string np = "none";
    explicit summary_keys(uint32_t after)
    {
        uint32_t v[6] = {after, 0, 0, 1, 1, 0};
        for (uint32_t i = 0; i < 6; i++) {
            keys.values[i] = v[i];
            keys.args[i] = &keys.values[i];
        }
        keys.args[6] = np.c_str();
        keys.string_mask = 1u << 6;
        keys.count = 7;
    }
};

void page(benchmark::State &state, uint32_t after)
{
    the_card();
    summary_keys k(after);
    size_t items = 0;
    for (auto _ : state) {
        edm_reply reply;
        if (qos_ea_edm_get_summary_queue_info(&reply, &k.keys) != 0) {
            state.SkipWithError("summary refused");
            return;
        }
        items = reply.items.size();
        benchmark::DoNotOptimize(reply.items.data());
    }
    state.counters["items"] = double(items);
}

void BM_SummaryQueueFirstPage(benchmark::State &state)
{
    page(state, 0);
}
void BM_SummaryQueueMiddlePage(benchmark::State &state)
{
    page(state, 0x100000 + INTERFACES / 2);
}
BENCHMARK(BM_SummaryQueueFirstPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SummaryQueueMiddlePage)->Unit(benchmark::kMicrosecond);

} // namespace
