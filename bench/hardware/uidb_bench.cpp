// Bulk micro-IDB programming of a port with many sub-interfaces: the port add (own entry, the
// sub-interface listing, batches of 1365 sub-interfaces, one subscriber search per
// sub-interface) and the port removal, against the simulated micro-IDB with its record log in a
// scratch runtime directory. Figures in docs/micro-idb.md.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "agent/hardware/qos_ea_hw.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "common/if_qos.h"
#include "platform/runtime/runtime.h"
#include "platform/uidb/srv_notify.h"
#include "platform/uidb/uidb_feature.h"
#include "tests/support/temp_dir.h"

namespace
{

constexpr uint32_t PORT_IFH = 0x1000;

void ignore_notif(void *, const rvp_uidb_notif *) {}

// A scratch line card whose port has `subifs` sub-interfaces, the UIDB server up and a
// connection open; removed at the end.
class scratch_card
{
  public:
    explicit scratch_card(uint32_t subifs) : dir_("bench")
    {
        plat::set_runtime_dir(dir_.path());
        plat::set_fake_clock(true);
        plat::srv_set_up("uidb", true);
        plat::json ifs = plat::json::array();
        ifs.push_back({{"ifh", PORT_IFH}, {"pm_type", 3}});
        for (uint32_t i = 0; i < subifs; i++)
            ifs.push_back({{"ifh", 0x10000 + i}, {"pm_type", 4}, {"parent_ifh", PORT_IFH}});
        plat::doc_save("card", {{"nps", 4}, {"interfaces", ifs}});
        evm_ = event_manager_create(nullptr, "/dev/uidb_bench", 0x3800003e, 0);
        rvp_uidb_mgr_open(evm_, 0, "korvane", &ignore_notif, 7, 0, &qos_ea_uidb_conn);
        std::memset(&port_, 0, sizeof(port_));
        port_.ifh = PORT_IFH;
        port_.dir = 1;
        port_.chip = 2;
        port_.qos_id = 0x123;
        port_.format = 5;
        port_.uidb_index = 0x44;
        port_.inheritance_level = 0x1;
    }
    ~scratch_card()
    {
        qos_ea_uidb_conn = nullptr;
        event_manager_destroy(evm_);
        plat::set_fake_clock(false);
    }
    if_qos *port() { return &port_; }

  private:
    e2e::temp_dir dir_;
    event_mgr_t *evm_ = nullptr;
    if_qos port_;
};

void BM_PortAddRemove(benchmark::State &state)
{
    const uint32_t subifs = uint32_t(state.range(0));
    scratch_card card(subifs);
    for (auto _ : state) {
        if (qos_ea_program_uidb_add_bulk(card.port()) != 0 ||
            qos_ea_program_uidb_remove_bulk(card.port()) != 0) {
            state.SkipWithError("programming failed");
            break;
        }
    }
    state.counters["subifs"] = subifs;
    state.counters["per_subif_add_remove"] =
        benchmark::Counter(double(subifs), benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
}
BENCHMARK(BM_PortAddRemove)->Arg(1365)->Arg(8192)->Unit(benchmark::kMillisecond);

// The add alone: the port's words are cleared outside the timed part.
void BM_PortAdd(benchmark::State &state)
{
    const uint32_t subifs = uint32_t(state.range(0));
    scratch_card card(subifs);
    for (auto _ : state) {
        if (qos_ea_program_uidb_add_bulk(card.port()) != 0) {
            state.SkipWithError("programming failed");
            break;
        }
        state.PauseTiming();
        qos_ea_program_uidb_remove_bulk(card.port());
        state.ResumeTiming();
    }
    state.counters["per_subif"] =
        benchmark::Counter(double(subifs), benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
}
BENCHMARK(BM_PortAdd)->Arg(8192)->Unit(benchmark::kMillisecond);

} // namespace
