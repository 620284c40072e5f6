// The card of the main-interface and NP-virtual caps-add tests: the attach test card with the
// micro-IDB server up and connected, the fake clock (the micro-IDB retries wait on it), the
// mark-and-sweep table, and one download of "two-level" for the interface under test, which the
// tests hand to the add routines as the dispatcher does (and release as it does).
#pragma once

#include <cstring>

#include "agent/attach/qos_ea_caps_main.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "platform/evm/evm.h"
#include "platform/uidb/uidb.h"
#include "tests/attach/policy_fixture.h"

namespace attach_test
{

class CapsCard : public AttachCard
{
  protected:
    // Adds `extra` to the card's interfaces, connects the micro-IDB server and downloads the
    // policy for (ifh, dir).
    void open_caps(const plat::json &extra, uint32_t ifh, uint32_t dir, const char *policy)
    {
        plat::json card = plat::doc("card");
        for (const auto &e : extra)
            card["interfaces"].push_back(e);
        plat::doc_save("card", card);
        ASSERT_EQ(plcy_tgt_hash_create(&mark_n_sweep_db), QOS_EA_OK);
        ASSERT_NO_FATAL_FAILURE(connect_uidb("/dev/caps_main_test"));
        std::memset(&hdr_, 0, sizeof hdr_);
        std::strcpy(hdr_.policy_name, policy);
        target_ = target_of(ifh, dir);
        policy_name_ = policy;
        before_ = models();
        download();
    }
    void download()
    {
        char err[256] = {};
        const void *hd = nullptr;
        ASSERT_EQ(qos_client_get_policy(policy_name_, &target_, 0, err, &hd), 0) << err;
        policy_ = const_cast<void *>(hd);
    }
    // Releases what the dispatcher would; the records are the test's to remove first.
    void close_caps()
    {
        plat::fault_clear_all();
        while (qos_client_policy_ref_count(policy_name_, &target_) > 0)
            (void)qos_client_free_policy(policy_name_, &target_, nullptr);
        plcy_tgt_hash_delete(mark_n_sweep_db);
        mark_n_sweep_db = nullptr;
        disconnect_uidb();
    }
    // Every model and store, without the download's reference (the dispatcher's to release).
    plat::json models() const
    {
        plat::json s = snapshot();
        s.erase("policy_refs");
        s["uidb"].erase("calls"); // a count of requests, not state
        return s;
    }
    // What differs from the card before the test, as a patch (empty when nothing does).
    std::string changed() const
    {
        plat::json d = plat::json::diff(before_, models());
        return d.empty() ? std::string() : d.dump();
    }

    // A removal as the removal roads do it: features, store, hardware, memory.
    static void remove_record(if_qos *r)
    {
        if (r == nullptr)
            return;
        if (r->pgm & IF_QOS_PGM_UIDB && r->inheritance_level && r->num_classes)
            (void)qos_ea_program_uidb_remove_internal(r);
        (void)qos_util_remove_if_qos(r);
        (void)qos_ea_remove_hw_config(r, nullptr, nullptr);
        (void)qos_ea_free_policy_mem(r, nullptr, 1);
    }

    qos_ea_init_data_hdr hdr_{};
    qos_target target_{};
    const char *policy_name_ = "";
    void *policy_ = nullptr;
    plat::json before_;
};

} // namespace attach_test
