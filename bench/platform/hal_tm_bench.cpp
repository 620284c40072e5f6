// Cost of the traffic-manager model as it fills: one 8-class two-level hierarchy configured and
// freed again, and its 8 results read back by handle, in models that already hold 1k, 64k and
// 128k such hierarchies (9k to 1.2M nodes). A flat cost per class across the sizes shows that
// neither the indexes nor the log's writes depend on the model's size. The fill also reports
// the model's heap bytes and log-file bytes per node. The reload of a model of 24k hierarchies is
// what a restart at 24k attachments spends on it.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/hal/hal_tm.h"
#include "platform/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace
{

constexpr uint32_t CLASSES = 8;

// One parent class with a shaper and seven queues under it, one of them policed.
std::vector<uint8_t> hierarchy_request(uint64_t tm_key)
{
    std::vector<uint8_t> req(tm_config_request_bytes(CLASSES), 0);
    tm_config_request_hdr h{};
    h.tm_key = tm_key;
    h.num_classes = CLASSES;
    h.hal_dir = 1;
    h.chip = uint16_t(tm_key % 4);
    std::memcpy(req.data(), &h, sizeof(h));
    for (uint32_t i = 0; i < CLASSES; i++) {
        tm_config_entry e{};
        e.level = i == 0 ? 1 : 2;
        e.node_type = i == 0 ? 0 : (TSR_HAL_TM_NODE_LEAF | TSR_HAL_TM_NODE_QUEUE_LEAF);
        e.prio = i == 1 ? 0 : 16;
        e.config.present_bits = TSR_HAL_TM_PRESENT_SHAPE | TSR_HAL_TM_PRESENT_WFQ;
        e.config.shape_cir_kbps = 1000 * (i + 1);
        e.config.shape_pir_kbps = 2000 * (i + 1);
        e.config.shape_cbs_bytes = 15000;
        e.config.shape_pbs_bytes = 30000;
        e.config.bw_kbps = 500;
        e.config.qlimit_bytes = 65536;
        if (i == 2) {
            e.config.police.police_type = 1;
            e.config.police.cir_kbps = 10000;
        }
        std::memcpy(req.data() + tm_config_entry_offset(i), &e, sizeof(e));
    }
    return req;
}

// A fresh runtime directory whose model holds `count` hierarchies (keys 1 .. count).
struct filled_model {
    e2e::temp_dir dir{"bench-hal-tm"};
    double heap_bytes_per_node = 0;
    double file_bytes_per_node = 0;

    explicit filled_model(uint64_t count)
    {
        plat::set_runtime_dir(dir.path());
        plat::doc_save("card", {{"nps", 4}}); // the requests spread over NPs 0 to 3
        tsr_hal_tm_reset();
        size_t heap_before = mallinfo2().uordblks;
        std::vector<uint8_t> resp(tm_config_response_bytes(CLASSES));
        for (uint64_t key = 1; key <= count; key++) {
            std::vector<uint8_t> req = hierarchy_request(key);
            tsr_hal_wrapper_config_policy_in_tm(req.data(), resp.data());
        }
        double nodes = double(tsr_hal_tm_node_count());
        heap_bytes_per_node = double(mallinfo2().uordblks - heap_before) / nodes;
        file_bytes_per_node =
            double(std::filesystem::file_size(dir.path() + "/hal_tm.log")) / nodes;
    }
};

void report(benchmark::State &state, const filled_model &m)
{
    state.SetItemsProcessed(int64_t(state.iterations()) * CLASSES);
    state.counters["per_class"] =
        benchmark::Counter(double(state.iterations()) * CLASSES,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["heap_B_per_node"] = m.heap_bytes_per_node;
    state.counters["file_B_per_node"] = m.file_bytes_per_node;
}

void BM_ConfigureAndFreeEightClasses(benchmark::State &state)
{
    filled_model m(uint64_t(state.range(0)));
    uint64_t key = uint64_t(state.range(0)) + 1;
    std::vector<uint8_t> resp(tm_config_response_bytes(CLASSES));
    std::vector<uint8_t> dealloc(tm_dealloc_request_bytes(CLASSES), 0xff);
    std::vector<uint8_t> dealloc_resp(tm_dealloc_response_bytes(CLASSES));
    for (auto _ : state) {
        std::vector<uint8_t> req = hierarchy_request(key);
        if (tsr_hal_wrapper_config_policy_in_tm(req.data(), resp.data()) != 0) {
            state.SkipWithError("configuration failed");
            break;
        }
        tm_dealloc_request_hdr h;
        std::memcpy(&h, dealloc.data(), sizeof(h));
        h.tm_key = key;
        h.num_handles = CLASSES;
        std::memcpy(dealloc.data(), &h, sizeof(h));
        for (uint32_t i = 0; i < CLASSES; i++)
            std::memcpy(dealloc.data() + tm_dealloc_handle_offset(i),
                        resp.data() + tm_config_result_offset(i), sizeof(node_handle));
        if (tsr_hal_wrapper_deallocate_nodes(dealloc.data(), dealloc_resp.data()) != 0) {
            state.SkipWithError("deallocation failed");
            break;
        }
        key++;
    }
    report(state, m);
}

void BM_GetResultsOfEightClasses(benchmark::State &state)
{
    uint64_t count = uint64_t(state.range(0));
    filled_model m(count);
    // The hierarchy in the middle of the model.
    std::vector<tsr_hal_tm_node> nodes = tsr_hal_tm_nodes(count / 2 + 1);
    std::vector<uint8_t> req(tm_get_result_request_bytes(CLASSES));
    std::memcpy(req.data(), &CLASSES, 4);
    for (uint32_t i = 0; i < CLASSES; i++)
        std::memcpy(req.data() + tm_get_result_handle_offset(i), &nodes[i + 1].handle,
                    sizeof(node_handle));
    std::vector<uint8_t> resp(tm_get_result_response_bytes(CLASSES));
    for (auto _ : state) {
        tsr_hal_wrapper_get_result(req.data(), resp.data());
        uint32_t status;
        std::memcpy(&status, resp.data(), 4);
        if (status != TSR_HAL_TM_STATUS_OK) {
            state.SkipWithError("bad status");
            break;
        }
        benchmark::DoNotOptimize(resp.data());
    }
    report(state, m);
}

// What a restart spends on the model: the log read again and every node indexed, per node.
void BM_ReloadModel(benchmark::State &state)
{
    filled_model m(uint64_t(state.range(0)));
    double nodes = double(tsr_hal_tm_node_count());
    for (auto _ : state) {
        std::string err;
        if (!tsr_hal_tm_reload(&err)) {
            state.SkipWithError(err.c_str());
            break;
        }
    }
    state.counters["ns_per_node"] = benchmark::Counter(
        nodes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["heap_B_per_node"] = m.heap_bytes_per_node;
}

BENCHMARK(BM_ConfigureAndFreeEightClasses)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 17);
BENCHMARK(BM_ReloadModel)->Arg(24000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetResultsOfEightClasses)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 17);

} // namespace

BENCHMARK_MAIN();
