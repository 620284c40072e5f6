// What the policy benchmarks share: builders for their policy configurations (class maps
// "q1".."qN" matching "qos-group N", levels of N classes whose last is "class-default"), a
// scratch runtime directory, the compilation of one policy of a configuration, and the report
// of classes and heap allocations per iteration.
//
// Memory: compiled policies are shared_ptrs owned by the caller; the scratch runtime lives until
// the program exits. Not thread-safe (benchmarks run on one thread).
#pragma once

#include <benchmark/benchmark.h>

#include "tests/support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/qos_client/plwkr_compiled.h"
#include "platform/runtime/runtime.h"

namespace policy_bench
{

// Returns "q<i>". Built by appending: GCC 12 warns falsely on "q" + std::string.
inline std::string class_map_name(int i)
{
    std::string name = "q";
    name += std::to_string(i);
    return name;
}

// Returns class maps "q1".."q<count>", class map i matching "qos-group i".
inline qc::json class_maps(int count)
{
    qc::json cmaps = qc::json::object();
    for (int i = 1; i <= count; i++)
        cmaps[class_map_name(i)] = {{"match", {"qos-group " + std::to_string(i)}}};
    return cmaps;
}

// Returns a policy map of `classes` classes ("q1".. then "class-default"), each with `actions`
// and, when `child` is not null, a "service-policy <child>" after them.
inline qc::json level(int classes, const std::vector<std::string> &actions, const char *child)
{
    qc::json list = qc::json::array();
    for (int i = 1; i <= classes; i++) {
        qc::json a = qc::json::array();
        for (const std::string &s : actions)
            a.push_back(s);
        if (child != nullptr)
            a.push_back(std::string("service-policy ").append(child));
        list.push_back(
            {{"class", i < classes ? class_map_name(i) : "class-default"}, {"actions", a}});
    }
    return qc::json{{"classes", list}};
}

// A scratch runtime directory for the platform's card queries, removed at exit.
struct scratch_runtime {
    std::string dir;
    scratch_runtime()
    {
        dir = e2e::make_temp_dir("bench");
        plat::set_runtime_dir(dir);
    }
    ~scratch_runtime()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Returns policy `name` of `config` compiled, with the scratch runtime in place; on a bad
// configuration marks the benchmark skipped and returns null.
inline std::shared_ptr<compiled_policy> compile(benchmark::State &state, const qc::json &config,
                                                const char *name)
{
    static scratch_runtime runtime;
    qc::config cfg;
    std::string err;
    if (!qc::parse_config(config, "bench", &cfg, &err)) {
        state.SkipWithError(err.c_str());
        return nullptr;
    }
    return plwkr_compile(cfg, name, 1);
}

// Records the classes handled per iteration and the average heap allocations under `counter`.
inline void report_allocs(benchmark::State &state, uint32_t classes, uint64_t allocs,
                          const char *counter)
{
    state.SetItemsProcessed(int64_t(state.iterations()) * classes);
    state.counters["classes"] = classes;
    state.counters[counter] =
        benchmark::Counter(double(allocs), benchmark::Counter::kAvgIterations);
}

} // namespace policy_bench
