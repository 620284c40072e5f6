// A resolver context over a hand-built chain of policy levels "top" > "mid" > "leaf" > "deep",
// one class per level ("c0".."c3", walk numbers 1..4), with the level stack the walker would
// hand to the class at each depth. Tests fill the ancestors' records (`records_`) directly.
#pragma once

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "platform/qos_client/plwkr_compiled.h"

// Rates compare and print as value/unit in test failures.
inline bool operator==(rate_param a, rate_param b)
{
    return a.value == b.value && a.unit == b.unit;
}
inline std::ostream &operator<<(std::ostream &os, rate_param p)
{
    return os << p.value << "/" << p.unit;
}

class ResolverFixture : public ::testing::Test
{
  protected:
    static constexpr uint32_t LEVELS = 4;

    void SetUp() override
    {
        records_.assign(QOS_PER_CLASS_RATES, per_class_rate{});
        static const char *const level_names[LEVELS] = {"top", "mid", "leaf", "deep"};
        static const char *const class_names[LEVELS] = {"c0", "c1", "c2", "c3"};
        for (uint32_t d = 0; d < LEVELS; d++) {
            cmaps_[d] = {};
            cmaps_[d].name = class_names[d];
            levels_[d] = {};
            levels_[d].tag = PLWKR_LEVEL_TAG;
            levels_[d].depth = d;
            levels_[d].num_classes = 1;
            levels_[d].max_hierarchy = LEVELS - d;
            levels_[d].name = level_names[d];
        }
        for (uint32_t d = 0; d < LEVELS; d++)
            stack_[d] = {d + 1,       0,
                         &levels_[d], d + 1 < LEVELS ? &levels_[d + 1] : nullptr,
                         nullptr,     &cmaps_[d]};
        std::memset(err_, 0, sizeof(err_));
        ctx_ = {};
        ctx_.rates = records_.data();
        ctx_.intf_bw = {100000, QOS_RATE_UNIT_KBPS};
        ctx_.walk_flags = PLWKR_FLAG_AGENT_WALK;
        ctx_.err_str = err_;
        ctx_.scale_factor = 1.0f;
        ctx_.cur_stack = stack_;
        qos_ea_set_state(0);
    }

    void TearDown() override { qos_ea_set_state(0); }

    // The policy has `n` levels (as the top level reports).
    void set_levels(uint32_t n) { levels_[0].max_hierarchy = n; }
    // Resolves the class at `depth`.
    void at_depth(uint32_t depth) { ctx_.cur_depth = depth; }
    // The record of the class at `depth`.
    per_class_rate &rec(uint32_t depth) { return records_[depth + 1]; }
    std::string err() const { return err_; }

    plwkr_cmap cmaps_[LEVELS];
    plwkr_level levels_[LEVELS];
    walk_stack_entry stack_[LEVELS];
    resolver_ctx ctx_;
    std::vector<per_class_rate> records_; // the records the context writes
    char err_[QOS_RESOLVER_ERR_STR_LEN];
};

// A police action as the walker gives it, with its result lists kept alive here.
struct police_cfg {
    rate_param cir{}, bc{}, pir{}, be{};
    uint32_t flags = 0;
    std::vector<uint32_t> conform{}, exceed{}, violate{}; // PLWKR_POLICE_* per entry
    const char *conform_color = nullptr;
    uint32_t sbuck = PLWKR_SBUCK_NONE;
};

class police_data
{
  public:
    explicit police_data(const police_cfg &s)
    {
        d_ = {};
        d_.cir = {{s.cir.value}, s.cir.unit};
        d_.bc = {{s.bc.value}, s.bc.unit};
        d_.pir = {{s.pir.value}, s.pir.unit};
        d_.be = {{s.be.value}, s.be.unit};
        d_.flags = {s.flags};
        fill(s.conform, &conform_, &d_.conform_count, &d_.conform);
        fill(s.exceed, &exceed_, &d_.exceed_count, &d_.exceed);
        fill(s.violate, &violate_, &d_.violate_count, &d_.violate);
        d_.conform_color.name = s.conform_color;
        d_.sbuck_name = "";
        d_.sbuck_type = s.sbuck;
    }
    police_data(const police_data &) = delete;
    police_data &operator=(const police_data &) = delete;
    const plwkr_police_data *get() const { return &d_; }

  private:
    static void fill(const std::vector<uint32_t> &actions,
                     std::vector<plwkr_police_action_entry> *store, plwkr_var *count,
                     const plwkr_police_action_entry **list)
    {
        for (uint32_t a : actions)
            store->push_back({{a}, {0}, {0}, {0}});
        *count = {uint32_t(store->size())};
        *list = store->empty() ? nullptr : store->data();
    }

    plwkr_police_data d_;
    std::vector<plwkr_police_action_entry> conform_, exceed_, violate_;
};
