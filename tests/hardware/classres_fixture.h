// Hand-built class trees for the police/mark and classification-result tests: each class a
// `class_info` with a zeroed `tmp`, linked to its parent's child queue (or the interface's class
// list), placed in the fixture's class list by walk index, with its record in `scratch_rates()`;
// and helpers that give a class the police and set actions the action processing would record.
//
// ClassTree owns the records it makes (freed with the tree). ClassresFixture adds a runtime
// directory, the result arrays as at start-up, one interface record on a front port whose
// default queues are valid, and clears the process-wide scratch it touches again at the end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hardware/qos_ea_classres.h"
#include "agent/hardware/qos_ea_police_mark.h"
#include "agent/hardware/qos_ea_results.h"
#include "agent/policy/qos_ea_action.h"
#include "agent/policy/qos_ea_police.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/small_ops.h"
#include "common/class_info.h"
#include "platform/np/np.h"
#include "platform/qos_client/plwkr.h"
#include "tests/support/runtime_fixture.h"

namespace classres_test
{

// One colour action: {action, mark type, value}.
struct act {
    uint32_t action;
    uint32_t type = 0;
    uint32_t value = 0;
};
inline act transmit()
{
    return {PLWKR_POLICE_TRANSMIT};
}
inline act drop()
{
    return {PLWKR_POLICE_DROP};
}
inline act mark(uint32_t type, uint32_t value)
{
    return {PLWKR_POLICE_MARK, type, value};
}
using acts = std::vector<act>;

inline uint32_t u32_at(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint16_t u16_at(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// The rate records of the hand-built classes, as a resolution leaves them: record k belongs to
// walk index k - 1.
inline per_class_rate *scratch_rates()
{
    static std::vector<per_class_rate> records(QOS_PER_CLASS_RATES);
    return records.data();
}

class ClassTree
{
  public:
    // The classes are laid out in `list` (the fixture's) as they are added.
    explicit ClassTree(qos_class_list &list) : list_(list) {}
    ClassTree(const ClassTree &) = delete;
    ClassTree &operator=(const ClassTree &) = delete;
    ~ClassTree()
    {
        for (auto &c : classes_)
            std::free(c->tmp);
    }

    // A class under `parent` (null: top level of `top`), leaf unless it gets children, with walk
    // index `walk_idx` and queue type `queue` in its rate record.
    class_info *add(class_info *parent, uint16_t walk_idx, uint32_t queue = TYPE_NEW,
                    queue_type_t *top = nullptr)
    {
        auto c = std::make_unique<class_info>();
        std::memset(c.get(), 0, sizeof(class_info));
        c->tmp = static_cast<tmp *>(std::calloc(1, sizeof(tmp)));
        c->walk_idx = walk_idx;
        c->parent = parent;
        c->depth = parent ? uint8_t(parent->depth + 1) : 0;
        c->node_flags = CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF;
        c->wred_type = CLASS_WRED_TYPE_NONE;
        c->tmp->prio = 16;
        queue_init(&c->child, QOS_MAX_CLASSES);
        if (parent) {
            parent->node_flags &= uint16_t(~(CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF));
            queue_enqueue(&parent->child, c.get());
            c->tmp->mark_levels = parent->tmp->mark_levels;
            c->tmp->police_levels = parent->tmp->police_levels;
        } else if (top) {
            queue_enqueue(top, c.get());
        }
        list_.entries[walk_idx] = c.get();
        if (list_.count <= uint32_t(walk_idx))
            list_.count = uint32_t(walk_idx) + 1;
        scratch_rates()[walk_idx + 1].queue = queue;
        classes_.push_back(std::move(c));
        return classes_.back().get();
    }

    // A real policer (or, with `real` false, a police action without its own rates) with the
    // given colour lists and colour-aware match.
    void police(class_info *c, const acts &conform, const acts &exceed, const acts &violate,
                bool real = true, uint32_t color_kind = 0, uint8_t conform_color = 0,
                int exceed_color = -1)
    {
        tmp *t = c->tmp;
        t->mqc_policy_flags |= MQC_ACTION_POLICE;
        t->police_action = real ? &police_data_ : nullptr;
        t->police_levels++;
        auto *rec = qos_ea_tmp_police_record(t);
        fill(conform, &rec->num_conform, rec->conform);
        fill(exceed, &rec->num_exceed, rec->exceed);
        fill(violate, &rec->num_violate, rec->violate);
        rec->conform_color_type = color_kind;
        rec->conform_color_value = conform_color;
        rec->exceed_color_present = exceed_color >= 0;
        rec->exceed_color_value = uint8_t(exceed_color < 0 ? 0 : exceed_color);
        inherit_levels(c);
    }
    // Set actions {type, value} (one or two).
    void set(class_info *c, std::initializer_list<std::pair<uint32_t, uint32_t>> marks)
    {
        tmp *t = c->tmp;
        t->mqc_policy_flags |= MQC_ACTION_MARK;
        t->mark_action = &mark_data_;
        t->mark_levels++;
        auto *rec = reinterpret_cast<qos_ea_mark_record *>(t->mark_record);
        rec->count = 0;
        for (const auto &m : marks) {
            rec->entries[rec->count].type = m.first;
            rec->entries[rec->count].value = m.second;
            rec->count++;
        }
        inherit_levels(c);
    }

    size_t size() const { return classes_.size(); }

  private:
    static void fill(const acts &list, uint32_t *num, qos_ea_police_action *out)
    {
        *num = uint32_t(list.size());
        for (size_t i = 0; i < list.size() && i < 2; i++) {
            out[i] = {};
            out[i].action = list[i].action;
            out[i].mark_type = list[i].type;
            out[i].mark_value = list[i].value;
        }
    }
    // Levels below a class see its actions (the walk copies them down).
    void inherit_levels(class_info *c)
    {
        for (auto &d : classes_) {
            for (class_info *p = d->parent; p; p = p->parent) {
                if (p == c) {
                    d->tmp->mark_levels = std::max(d->tmp->mark_levels, c->tmp->mark_levels);
                    d->tmp->police_levels = std::max(d->tmp->police_levels, c->tmp->police_levels);
                }
            }
        }
    }

    qos_class_list &list_;
    std::vector<std::unique_ptr<class_info>> classes_;
    plwkr_police_data police_data_{};
    int mark_data_ = 0;
};

// The TCAM result as prepare_one_tcam_result starts it before the police/mark bytes.
inline std::vector<uint8_t> fresh_tcam_result()
{
    std::vector<uint8_t> r(QOS_EA_TCAM_RESULT_BYTES, 0);
    for (size_t b : {9, 12, 15, 19, 22, 25})
        r[b] = 0xff;
    return r;
}

// One class at a time outside the preparation pass: the classes are read from a pass.
struct pass_scope {
    pass_scope(const qos_ea_resolution *res, const qos_class_list *cl)
    {
        qos_ea_results_pass_begin(res, cl);
    }
    ~pass_scope() { qos_ea_results_pass_end(); }
};

// Clears the process-wide scratch the tests use (class array, rate records); `resolution_` reads
// the rate records.
class ScratchTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        classes_.clear();
        std::memset(scratch_rates(), 0, sizeof(per_class_rate) * QOS_PER_CLASS_RATES);
        resolution_.info = {};
        qos_ea_resolved_police_mark_init(&res_);
    }
    void TearDown() override
    {
        classes_.clear();
        e2e::RuntimeDirTest::TearDown();
    }
    resolved_police_mark res_;
    qos_ea_resolution resolution_{scratch_rates()};
    qos_class_list classes_; // the classes the trees lay out, as a road holds them
};

} // namespace classres_test
