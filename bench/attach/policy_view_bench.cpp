// The show views of one interface whose egress policy has 1,024 classes (a flat policy of 1,023
// classes and class-default, each with a bandwidth share, on an engine that takes 1,024 queues
// on one level), attached through the attach road on
// the in-process line card: the policy view (interfaces/IFH/output/details: the re-resolution,
// the display walk, the results read back from the traffic manager, the results preparation and
// the bag), and the interface detail datalist (the same run, then per class the hash entry's
// text and the class and scratch items). Both program nothing.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/statistics/qos_ea_edm.h"
#include "bench/attach/bench_card.h"
#include "common/result_text.h"
#include "platform/qos_client/policy_store.h"

namespace
{

using attach_bench::bench_card;
using plat::json;

constexpr int CLASSES = 1024;

// "q<i>", built by appending (GCC 12 warns falsely on "q" + std::string).
std::string class_map(int i)
{
    std::string name = "q";
    name += std::to_string(i);
    return name;
}

// The card's configured policies and "flat-1024".
json config_with_big_policy()
{
    json config = attach_test::policies();
    for (int i = 1; i < CLASSES; i++)
        config["class_maps"][class_map(i)] = {{"match", {"qos-group " + std::to_string(i % 100)}}};
    json classes = json::array();
    for (int i = 1; i <= CLASSES; i++)
        classes.push_back({{"class", i < CLASSES ? class_map(i) : "class-default"},
                           {"actions", {"bandwidth remaining ratio 1"}}});
    config["policy_maps"]["flat-1024"] = {{"classes", classes}};
    return config;
}

// The card with "flat-1024" attached to its main interface's egress; null with the error set
// on `state` when it cannot be.
if_qos *attached(bench_card &b, benchmark::State &state)
{
    if (!b.ok) {
        state.SkipWithError(b.err.c_str());
        return nullptr;
    }
    // An engine that takes the 1,024 queues on one level (the default takes 8 or 16).
    json card = plat::doc("card");
    card["engine"]["max_level_queues"] = CLASSES;
    plat::doc_save("card", card);
    plat::doc_save("config", config_with_big_policy());
    std::string err;
    if (!qc::store_reload(&err)) {
        state.SkipWithError(err.c_str());
        return nullptr;
    }
    if_qos *r = nullptr;
    if (b.card.attach("flat-1024", &r) != QOS_EA_OK) {
        state.SkipWithError("attach of flat-1024 failed");
        return nullptr;
    }
    return r;
}

// Key lists as the back end builds them.
struct keys {
    edm_keys k{};
    std::vector<std::string> texts;
    // "i:<n>" integer keys, "s:<text>" string keys.
    explicit keys(std::vector<std::string> items) : texts(std::move(items))
    {
        for (size_t i = 0; i < texts.size(); i++) {
            k.count++;
            if (texts[i][0] == 's') {
                k.string_mask |= uint8_t(1u << i);
                k.args[i] = texts[i].c_str() + 2;
            } else {
                k.values[i] = uint32_t(std::stoul(texts[i].substr(2), nullptr, 0));
                k.args[i] = &k.values[i];
            }
        }
    }
};

void run(benchmark::State &state, edm_handler_fn fn, const keys &k)
{
    bench_card b;
    if_qos *r = attached(b, state);
    if (!r)
        return;
    size_t items = 0, bytes = 0;
    for (auto _ : state) {
        edm_reply reply;
        if (int rc = fn(&reply, &k.k)) {
            state.SkipWithError(("the view failed: " + qos_rc_describe(uint32_t(rc))).c_str());
            break;
        }
        items = reply.items.size();
        bytes = 0;
        for (const edm_item &it : reply.items)
            bytes += it.bytes.size();
    }
    state.counters["classes"] = r->num_classes;
    state.counters["items"] = double(items);
    state.counters["reply_bytes"] = double(bytes);
    (void)attach_test::attach_card::undo(r);
}

void BM_PolicyView1024Classes(benchmark::State &state)
{
    std::string ifh = "i:" + std::to_string(attach_test::MAIN_IFH);
    run(state, qos_ea_edm_get_policy, keys({ifh, "s:output"}));
}
BENCHMARK(BM_PolicyView1024Classes)->Unit(benchmark::kMillisecond);

void BM_InterfaceDetail1024Classes(benchmark::State &state)
{
    std::string ifh = "i:" + std::to_string(attach_test::MAIN_IFH);
    run(state, qos_ea_edm_get_show_qos_interface_info,
        keys({ifh, "i:0", "i:0", "i:1", "i:0", "s:none"}));
}
BENCHMARK(BM_InterfaceDetail1024Classes)->Unit(benchmark::kMillisecond);

} // namespace
