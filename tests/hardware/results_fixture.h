// A runtime directory with a two-NP line card whose resource manager is up, the result arrays
// created as at start-up, and one ingress interface record on NP 1. Hash entries are placed in
// the result arrays by hand (put_entry) so that what the hash service receives can be compared
// with what was prepared.
//
// ProgramFixture adds what the programming actions use: the checkpoint tables, policy map "p"
// configured over access list "acl4" and compiled in the key manager with one leaf class, the
// access-list links of "p", and an interface record of its own (heap, as the agent's are).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "agent/changes/qos_ea_changes.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_hw.h"
#include "agent/hardware/qos_ea_results.h"
#include "agent/stores/bundle_agg_pol.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/multi_policy.h"
#include "platform/chkpt/chkpt.h"
#include "platform/km/km.h"
#include "platform/prm/prm_hash.h"
#include "platform/qos_client/policy_store.h"
#include "platform/uidb/srv_notify.h"
#include "tests/support/runtime_fixture.h"

namespace results_test
{

constexpr uint32_t NPS = 2;

class ResultsFixture : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        plat::doc_save("card", {{"nps", NPS}});
        plat::srv_set_up("prm", true);
        prm_hash_reload();
        saved_srh_ = prm_srh_hdl;
        prm_srh_hdl = reinterpret_cast<rvp_prm_srh_t *>(0x10);
        ASSERT_EQ(reallocate_result_and_key_buffers(0), QOS_EA_OK);
        std::memset(result_kind, 0, sizeof(result_kind));
        ifq_ = {};
        ifq_.ifh = 0x1000;
        ifq_.ul_ifh = 0x1000;
        ifq_.chip = 1;
        std::strcpy(ifq_.policy_name, "p");
    }
    void TearDown() override
    {
        prm_srh_hdl = saved_srh_;
        prm_hash_reload();
        e2e::RuntimeDirTest::TearDown();
    }

    // Places a result at index `idx`: key bytes idx+1, 0xk1.. and result bytes seed + i.
    static void put_entry(uint32_t idx, uint32_t kind, uint8_t seed)
    {
        for (size_t i = 0; i < QOS_EA_HASH_KEY_BYTES; i++)
            hash_keys[idx][i] = uint8_t(idx + 1 + 16 * i);
        for (size_t i = 0; i < QOS_EA_HASH_RESULT_BYTES; i++)
            hash_results[idx][i] = uint8_t(seed + i);
        result_kind[idx] = kind;
    }
    // What the hash service holds for result index `idx` of the interface's NP.
    bool stored(uint32_t idx, prm_hash_entry *out) const
    {
        return prm_hash_find(ifq_.chip, hash_keys[idx], out);
    }
    static std::vector<uint8_t> slot_prefix(uint32_t idx, size_t n)
    {
        return std::vector<uint8_t>(hash_results[idx], hash_results[idx] + n);
    }

    if_qos ifq_;
    rvp_prm_srh_t *saved_srh_ = nullptr;
    qos_class_list classes_; // the record's classes, as its road holds them
};

class ProgramFixture : public ResultsFixture
{
  protected:
    void SetUp() override
    {
        ResultsFixture::SetUp();
        forget();
        ASSERT_EQ(qos_util_bundle_agg_pol_tables_init(), QOS_EA_OK);
        int exists = 0;
        ASSERT_EQ(qos_ea_chkpt_init(nullptr, &exists), QOS_EA_OK);
        configure();
        ASSERT_EQ(init_acl_modify(), QOS_EA_OK);
        ASSERT_EQ(link_names_in_name_link_db(acl_2_policy, "acl4", "p"), QOS_EA_OK);
        ASSERT_EQ(dual_policy_classification_only_db_create(), QOS_EA_OK);
        classes_.clear();
        q_ = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        q_->ifh = 0x2000;
        q_->ul_ifh = 0x2000;
        q_->chip = 1;
        std::strcpy(q_->policy_name, "p");
    }
    void TearDown() override
    {
        resolution_ = qos_ea_resolution();
        qos_util_free_if_qos_tmp(q_);
        std::free(q_);
        multi_policy_tables_destroy();
        name_link_db_delete(acl_2_policy);
        acl_2_policy = nullptr;
        forget();
        ResultsFixture::TearDown();
    }
    static void forget()
    {
        km_forget_all();
        plat::chkpt_forget_all();
        qos_util_bundle_agg_pol_tables_free();
        std::memset(qos_ea_chkpt_tbl, 0, sizeof(qos_ea_chkpt_tbl));
    }
    static void configure()
    {
        plat::json cfg = {
            {"access_lists",
             {{"acl4", {{"type", "ipv4"}, {"entries", {"permit udp any any range 5000 5100"}}}}}},
            {"class_maps", {{"c1", {{"match", {"access-group ipv4 acl4"}}}}}},
            {"policy_maps",
             {{"p", {{"classes", {{{"class", "c1"}, {"actions", {"set qos-group 1"}}}}}}}}},
        };
        plat::doc_save("config", cfg);
        std::string err;
        ASSERT_TRUE(qc::store_reload(&err)) << err;
        km_class_record rec{};
        std::strcpy(rec.policy_name, "p");
        std::strcpy(rec.class_name, "c1");
        rec.leaf = 1;
        ASSERT_EQ(km_add_class(&rec), 0);
        ASSERT_EQ(km_compile_policy_map("p", 0), 0);
    }

    bool attached() const
    {
        return km_cm_is_policy_attached(q_->ifh, q_->ul_ifh, q_->chip, 0, km_get_context("p")) == 1;
    }
    // The TCAM results the key manager holds for the interface (empty when none).
    std::vector<uint8_t> km_results() const
    {
        uint32_t n = 0;
        const uint8_t *r = km_tcam_results(q_->ifh, q_->ul_ifh, q_->chip, 0, &n);
        return r ? std::vector<uint8_t>(r, r + n * QOS_EA_TCAM_RESULT_BYTES)
                 : std::vector<uint8_t>();
    }
    // The `pgm` byte of the interface's checkpoint record.
    uint8_t saved_pgm() const
    {
        std::vector<uint8_t> buf(QOS_EA_CHKPT_HASH_REC_BYTES);
        uint32_t len = uint32_t(buf.size());
        EXPECT_EQ(chkpt_get(qos_ea_chkpt_tbl[QOS_EA_CHKPT_TBL_IF_QOS].tblid, q_->recid, 0,
                            buf.data(), &len),
                  QOS_EA_OK);
        return buf[offsetof(qos_ea_chkpt_if_qos_rec, pgm)];
    }

    if_qos *q_ = nullptr;
    // The resolution the programming reads; without records until a test gives it some.
    qos_ea_resolution resolution_;
};

} // namespace results_test
