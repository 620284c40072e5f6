// Test fixture of the subscriber relations: the line-card fixture plus the interface store and
// the checkpoint tables, and helpers that make and file `if_qos` records.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/core/chkpt_tables.h"
#include "agent/stores/bng.h"
#include "agent/stores/if_qos_store.h"
#include "common/if_qos.h"
#include "tests/stores/bsdb_test_card.h"

class SubscriberStore : public RelationCard
{
  protected:
    void SetUp() override
    {
        RelationCard::SetUp();
        static bool store_ready = false;
        if (!store_ready) {
            ASSERT_EQ(qos_util_api_init(), 0u);
        }
        store_ready = true;
        int exists = 0;
        ASSERT_EQ(qos_ea_chkpt_init(nullptr, &exists), 0u);
    }

    void TearDown() override
    {
        drop_records();
        qos_ea_chkpt_unregister_all();
        RelationCard::TearDown();
    }

    // Makes a record of (ifh, ul_ifh, dir), files it in the store and frees it at the end.
    if_qos *record(uint32_t ifh, uint32_t dir, uint32_t ul_ifh = 0)
    {
        if_qos *q = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        q->ifh = ifh, q->ul_ifh = ul_ifh, q->dir = dir;
        q->ul_id = QOS_UL_ID_PARENT, q->base_ul_id = QOS_BASE_UL_ID_NONE;
        q->qos_ifh = (uint64_t(ifh) << 8) | (uint64_t(dir) << 39) | ul_ifh;
        EXPECT_EQ(qos_util_insert_if_qos(q), 0u);
        filed_.push_back(q);
        return q;
    }

    // Takes every record made by record() out of the store and frees it with its table.
    void drop_records()
    {
        for (if_qos *q : filed_) {
            qos_util_remove_if_qos(q);
            if (q->subscriber_hash != nullptr)
                hash_delete(q->subscriber_hash, 0);
            std::free(q);
        }
        filed_.clear();
    }

    // Forgets a record that the code under test freed.
    void forget(if_qos *q)
    {
        for (auto it = filed_.begin(); it != filed_.end(); ++it) {
            if (*it == q) {
                filed_.erase(it);
                return;
            }
        }
    }

    static if_qos *find(uint32_t ifh, uint32_t dir, uint32_t ul_ifh = 0)
    {
        if_qos *q = nullptr;
        qos_util_search_if_qos(ifh, ul_ifh, 0, dir, &q, nullptr);
        return q;
    }

    // A host-order attachment header with the given parent and BNG words.
    struct header {
        uint8_t b[INIT_HDR_BYTES] = {};
        header &u16(size_t off, uint16_t v)
        {
            std::memcpy(b + off, &v, 2);
            return *this;
        }
        header &u32(size_t off, uint32_t v)
        {
            std::memcpy(b + off, &v, 4);
            return *this;
        }
    };

    std::vector<if_qos *> filed_;
};
