// A runtime directory with a two-NP line card, a fresh traffic-manager model, the agent's
// traffic-manager buffers set up, and one `if_qos` whose class tree a test builds class by class
// (each class also entered in the class list at its walk index).
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hardware/qos_ea_hw.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/small_ops.h"
#include "platform/hal/hal_tm.h"
#include "platform/log/capture.h"
#include "tests/support/runtime_fixture.h"

namespace tm_test
{

inline uint32_t u32_at(const void *base, size_t off)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(base) + off, sizeof v);
    return v;
}

inline bool handle_is_zero(const node_handle &h)
{
    for (uint8_t b : h.bytes)
        if (b)
            return false;
    return true;
}

inline bool same_handle(const node_handle &a, const node_handle &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Counts the buffer allocations of the traffic-manager code and can make the n-th one fail.
struct alloc_probe {
    static inline std::vector<size_t> sizes;
    static inline int fail_at = 0; // 1-based; 0 never
    static void *calloc_hook(size_t count, size_t size)
    {
        sizes.push_back(count * size);
        if (fail_at && int(sizes.size()) == fail_at)
            return nullptr;
        return std::calloc(count, size);
    }
};

class TmFixture : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        plat::doc_save("card", card());
        std::string err;
        ASSERT_TRUE(tsr_hal_tm_reload(&err)) << err;
        tsr_hal_tm_reset();
        ASSERT_EQ(qos_ea_hal_config_tm_api_init(nullptr, nullptr), QOS_EA_OK);
        alloc_probe::sizes.clear();
        alloc_probe::fail_at = 0;
        tmhal_calloc = &alloc_probe::calloc_hook;
        res_.info = {};
        res_.info.mqc_level_depth = 2;
        ifq_ = {};
        queue_init(&ifq_.class_list, QOS_MAX_CLASSES);
        ifq_.ifh = 0x1000;
        ifq_.dir = 1;
        ifq_.chip = 1;
        ifq_.port = 0x000103;
        ifq_.qos_ifh = 0x0000108000000007ull;
        std::strcpy(ifq_.policy_name, "p");
    }
    void TearDown() override
    {
        tmhal_calloc = std::calloc;
        qos_util_free_policy(&ifq_.class_list);
        classes_.clear();
        e2e::RuntimeDirTest::TearDown();
    }
    virtual plat::json card() { return {{"nps", 2}}; }

    // Adds a class under `parent` (null: top level) with the next walk index.
    class_info *add_class(class_info *parent, uint16_t node_flags, uint32_t level,
                          uint8_t prio = 16)
    {
        class_info *ci = qos_util_alloc_class_info(1);
        EXPECT_NE(ci, nullptr);
        tmp *t = ci->tmp;
        std::memset(ci, 0, sizeof *ci);
        ci->tmp = t;
        ci->wred_type = CLASS_WRED_TYPE_NONE;
        queue_init(&ci->child, QOS_MAX_CLASSES);
        ci->walk_idx = ifq_.num_classes;
        ci->parent = parent;
        ci->node_flags = node_flags;
        ci->tmp->level = level;
        ci->tmp->prio = prio;
        std::snprintf(ci->tmp->class_name, sizeof ci->tmp->class_name, "c%u",
                      unsigned(ci->walk_idx));
        queue_enqueue(parent ? &parent->child : &ifq_.class_list, ci);
        classes_.entries[ci->walk_idx] = ci;
        if (classes_.count <= uint32_t(ci->walk_idx))
            classes_.count = uint32_t(ci->walk_idx) + 1;
        ifq_.num_classes++;
        return ci;
    }
    // A parent shaper with two queue leaves and a class-default leaf.
    void two_level_policy()
    {
        class_info *parent = add_class(nullptr, 0, 1);
        set_shape(parent, 100000);
        class_info *a = add_class(parent, CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF, 2, 0);
        a->tmp->policy_flags = 0x21;
        a->child_queue_count[0] = 1;
        add_class(parent, CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF, 2);
        add_class(parent, CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF | CLASS_NODE_DEFAULT, 2);
        parent->child_queue_count[0] = 1;
        parent->child_queue_count[7] = 2;
        ifq_.policy_depth = 2;
    }
    // A flat policy of `n` queue leaves.
    void flat_policy(uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++)
            add_class(nullptr, CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF, 1);
        ifq_.policy_depth = 1;
        res_.info.mqc_level_depth = 1;
    }
    static tm_class_config config_of(const class_info *ci)
    {
        tm_class_config c;
        std::memcpy(&c, ci->tmp->tm_config, sizeof c);
        return c;
    }
    static void set_config(class_info *ci, const tm_class_config &c)
    {
        std::memcpy(ci->tmp->tm_config, &c, sizeof c);
    }
    static void set_shape(class_info *ci, uint32_t pir_kbps)
    {
        tm_class_config c = config_of(ci);
        c.present_bits |= TSR_HAL_TM_PRESENT_SHAPE;
        c.shape_pir_kbps = pir_kbps;
        c.shape_pbs_bytes = pir_kbps / 8;
        set_config(ci, c);
    }
    // The configuration request as last sent (held in the default buffer).
    const uint8_t *config_req() const
    {
        return static_cast<const uint8_t *>(tmhal_bufs.dflt.config_req);
    }
    tm_config_request_hdr sent_config_hdr() const
    {
        tm_config_request_hdr h;
        std::memcpy(&h, config_req(), sizeof h);
        return h;
    }
    tm_config_entry sent_config_entry(uint32_t i) const
    {
        tm_config_entry e;
        std::memcpy(&e, config_req() + tm_config_entry_offset(i), sizeof e);
        return e;
    }
    const uint8_t *dealloc_req() const
    {
        return static_cast<const uint8_t *>(tmhal_bufs.dflt.dealloc_req);
    }
    // The fields of the last deallocation that the model does not act on (only hardware reads
    // them); what it does act on shows in the model.
    tm_dealloc_request_hdr sent_dealloc_hdr() const
    {
        tm_dealloc_request_hdr h;
        std::memcpy(&h, dealloc_req(), sizeof h);
        return h;
    }
    uint64_t key() const { return qos_ea_tm_key(&ifq_); }
    std::vector<tsr_hal_tm_node> nodes() const { return tsr_hal_tm_nodes(key()); }
    qos_rc add() { return qos_ea_program_traffic_mgr(QOS_EA_TM_ADD, &ifq_, &res_, classes_); }
    qos_rc remove()
    {
        return qos_ea_program_traffic_mgr(QOS_EA_TM_REMOVE, &ifq_, nullptr, classes_);
    }
    qos_rc modify()
    {
        return qos_ea_program_traffic_mgr(QOS_EA_TM_MODIFY, &ifq_, nullptr, classes_);
    }

    // The resolution the classes were walked with: only its summary (the depth) is read.
    qos_ea_resolution res_;
    qos_class_list classes_; // the record's classes, as its road holds them

    // Heap records, aligned as the agent's own (calloc) ones: the stores link them by pointer.
    if_qos *ifq_mem_ = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    if_qos &ifq_ = *ifq_mem_;

  public:
    ~TmFixture() override { std::free(ifq_mem_); }
};

} // namespace tm_test
