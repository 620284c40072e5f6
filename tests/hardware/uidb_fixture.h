// A line card for the micro-IDB programming tests: a fresh runtime directory with four network
// processors, the UIDB server up and a connection open, the fake clock, the interface store and
// the checkpoint tables; records made here are freed at the end. Ports get their sub-interfaces
// and subscribers from card.json, as the platform answers them.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/qos_ea_log.h"
#include "agent/hardware/qos_ea_hw.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "agent/hardware/qos_ea_uidb_req.h"
#include "agent/stores/if_qos_store.h"
#include "platform/log/capture.h"
#include "platform/np/pmlib.h"
#include "platform/uidb/srv_notify.h"
#include "platform/uidb/uidb_feature.h"
#include "tests/core/chkpt_fixture.h"

namespace uidb_test
{

constexpr uint32_t NPS = 4;
constexpr uint32_t PORT_IFH = 0x1000;

// The feature words of one (interface, direction, NP), by feature id; 0 words are absent.
using words = std::map<uint32_t, uint32_t>;

// (feature id, NP, value) of one request entry.
struct entry {
    uint32_t id, np, value;
    bool operator==(const entry &) const = default;
};

class UidbFixture : public chkpt_test::ChkptFixture
{
  protected:
    void SetUp() override
    {
        chkpt_test::ChkptFixture::SetUp();
        static bool store_ready = false;
        if (!store_ready) {
            ASSERT_EQ(qos_util_api_init(), 0u);
        }
        store_ready = true;
        plat::set_fake_clock(true);
        plat::srv_set_up("uidb", true);
        evm_ = event_manager_create(nullptr, "/dev/uidb_test", 0x3800003e, 0);
        ASSERT_NE(evm_, nullptr);
        ASSERT_EQ(rvp_uidb_mgr_open(evm_, 0, "korvane", &ignore_notif, 7, 0, &qos_ea_uidb_conn),
                  0u);
        plat::uidb_words_clear();
        plat::uidb_call_log_clear();
        plat::uidb_script_clear();
        card({}, {});
        saved_error_on_ = qos_ea_event_type[QOS_EA_DBG_ERROR].enabled;
        qos_ea_event_type[QOS_EA_DBG_ERROR].enabled = 1;
        plat::log_clear();
        start_ms_ = plat::now_ms();
    }
    void TearDown() override
    {
        qos_ea_event_type[QOS_EA_DBG_ERROR].enabled = saved_error_on_;
        uidb_detail::parent_search = qos_util_search_if_qos;
        for (if_qos *q : records_) {
            qos_util_remove_if_qos(q);
            std::free(q);
        }
        records_.clear();
        qos_ea_uidb_conn = nullptr;
        event_manager_destroy(evm_);
        chkpt_test::ChkptFixture::TearDown();
    }
    static void ignore_notif(void *, const rvp_uidb_notif *) {}

    // Writes card.json: a port PORT_IFH with `subifs` sub-interfaces (handles 0x10000 + i) and
    // the given subscribers ({ifh, parent_ifh, im_type}).
    void card(std::vector<uint32_t> subifs, std::vector<plat::json> subscribers)
    {
        plat::json ifs = plat::json::array();
        ifs.push_back({{"ifh", PORT_IFH}, {"pm_type", 3}, {"im_type", 0x13}});
        for (uint32_t s : subifs)
            ifs.push_back({{"ifh", s}, {"pm_type", 4}, {"im_type", 25}, {"parent_ifh", PORT_IFH}});
        plat::json subs = plat::json::array();
        for (plat::json &s : subscribers)
            subs.push_back(std::move(s));
        plat::doc_save("card", {{"nps", NPS}, {"interfaces", ifs}, {"subscribers", subs}});
    }
    static std::vector<uint32_t> subif_handles(uint32_t n)
    {
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < n; i++)
            v.push_back(0x10000 + i);
        return v;
    }

    // A zero-filled record with a policy's UIDB block; `filed` puts it in the interface store.
    if_qos *record(uint32_t ifh, uint32_t dir, bool filed = false)
    {
        auto *q = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        q->ifh = ifh;
        q->dir = dir;
        q->chip = 2;
        q->ul_id = QOS_UL_ID_PARENT;
        q->base_ul_id = QOS_BASE_UL_ID_NONE;
        q->qos_ifh = (uint64_t(ifh) << 8) | (uint64_t(dir) << 39);
        q->qos_id = 0x123;
        q->format = 5;
        q->uidb_index = 0x44;
        q->pwhe_uidb_index = 0x55;
        q->qos_present_grp = 3;
        q->is_key_opt = 1;
        q->is_l2_data_in_key = 0;
        q->is_l2_data_in_key_only_vlan = 1;
        std::strcpy(q->policy_name, "p");
        records_.push_back(q);
        if (filed) {
            EXPECT_EQ(qos_util_insert_if_qos(q), 0u);
        }
        return q;
    }
    static void set_parent(if_qos *q, uint32_t parent_ifh, uint16_t parent_type = 0)
    {
        std::memcpy(q->init_data + INIT_HDR_PARENT_IFH, &parent_ifh, 4);
        std::memcpy(q->init_data + INIT_HDR_PARENT_TYPE, &parent_type, 2);
    }

    static words words_of(uint32_t ifh, uint32_t dir, uint32_t np)
    {
        words w;
        for (const plat::uidb_word &x : plat::uidb_words_of(ifh))
            if (x.dir == dir && x.np == np)
                w[x.feature_id] = x.value;
        return w;
    }
    // Every word left but those of the L2 VLAN-only key option: the clears of a main interface,
    // of an inheriting interface and of a subscriber parent do not write it (it means nothing
    // while ENABLE is 0).
    static std::vector<plat::uidb_word> words_but_vlan_only()
    {
        std::vector<plat::uidb_word> v;
        for (const plat::uidb_word &w : plat::uidb_words())
            if (w.feature_id != QOS_UIDB_FEATURE_L2_KEY_VLAN_ONLY)
                v.push_back(w);
        return v;
    }
    // (feature id, NP, value) of the entries of a call for `ifh`, in order.
    static std::vector<entry> entries_of(const plat::uidb_call &c, uint32_t ifh)
    {
        std::vector<entry> v;
        for (const plat::uidb_word &w : c.entry)
            if (w.ifh == ifh)
                v.push_back({w.feature_id, w.np, w.value});
        return v;
    }
    static std::vector<plat::uidb_call> calls() { return plat::uidb_call_log(); }
    static std::vector<plat::uidb_call> calls_of(plat::uidb_call_kind kind)
    {
        std::vector<plat::uidb_call> v;
        for (auto &c : plat::uidb_call_log())
            if (c.kind == kind)
                v.push_back(c);
        return v;
    }
    uint64_t slept_ms() const { return plat::now_ms() - start_ms_; }
    // Debug lines under "error" that contain `text`.
    static std::vector<std::string> error_lines(const std::string &text)
    {
        std::vector<std::string> v;
        for (const std::string &l : plat::log_lines("debug"))
            if (l.find(text) != std::string::npos)
                v.push_back(l);
        return v;
    }

    event_mgr_t *evm_ = nullptr;
    std::vector<if_qos *> records_;
    uint32_t saved_error_on_ = 0;
    uint64_t start_ms_ = 0;
};

} // namespace uidb_test
