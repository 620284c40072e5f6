// The fixture of the PWHE member tests: the attach card with a PWHE interface whose pin-down
// members are the card's main interface and any further ports a test names, the PWHE tables,
// the policy-target table, the servers up and a micro-IDB connection, and a target of the PWHE
// main interface holding a downloaded reference on its policy.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/attach/qos_ea_pwhe_attach.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "agent/stores/pwhe_db.h"
#include "platform/evm/evm.h"
#include "platform/qos_client/plwkr.h"
#include "platform/runtime/runtime.h"
#include "tests/attach/policy_fixture.h"

namespace attach_test
{

constexpr uint32_t PWHE_IFH = 0x6000;

class PwheMemberCard : public AttachCard
{
  protected:
    // Writes the card (the main interface, `ports`, the PWHE interface) and the configuration
    // `cfg` (null: as the attach card left it), then brings the agent's side up.
    void set_up_members(const std::vector<plat::json> &ports, const plat::json &cfg = nullptr)
    {
        plat::json interfaces = {{{"ifh", MAIN_IFH},
                                  {"pm_type", TSR_PM_MAPPED_IFT_MAIN},
                                  {"port", (1u << 16) | 3u},
                                  {"bandwidth_kbps", 10000000},
                                  {"channel_id", 1},
                                  {"uidb_index_in", 0x40},
                                  {"uidb_index_out", 0x41}}};
        for (const plat::json &p : ports)
            interfaces.push_back(p);
        interfaces.push_back({{"ifh", PWHE_IFH},
                              {"pm_type", TSR_PM_MAPPED_IFT_PWHE},
                              {"im_type", 82},
                              {"port", (1u << 16) | 3u},
                              {"uidb_index_in", 0x50},
                              {"uidb_index_out", 0x51}});
        plat::doc_save("card", {{"nps", 2}, {"interfaces", interfaces}});
        if (!cfg.is_null())
            plat::doc_save("config", cfg);
        std::string err;
        ASSERT_TRUE(qc::store_reload(&err)) << err;
        ASSERT_EQ(qos_ea_pwhe_init(), QOS_EA_OK);
        ASSERT_NO_FATAL_FAILURE(open_agent("/dev/pwhe_member_test"));
    }
    void TearDown() override
    {
        plat::fault_clear_all();
        qos_ea_pwhe_db_destroy();
        close_agent();
        AttachCard::TearDown();
    }

    // A target of the PWHE main interface with the given port members, holding a downloaded
    // reference on `policy` (named in caps_add_extra as the batch does).
    void target(const char *policy, const std::vector<uint32_t> &members)
    {
        mbrs.assign(members.size(), qos_ea_member_info{});
        tgt = qos_ea_caps_tgt_info{};
        tgt.ifh = PWHE_IFH;
        tgt.dir = EGRESS;
        tgt.intf_type = 82;
        tgt.intf_kbps = 10000000;
        tgt.mbr_count = uint32_t(members.size());
        tgt.member_info = mbrs.data();
        for (size_t i = 0; i < members.size(); i++) {
            mbrs[i].mbr_ifh = members[i];
            mbrs[i].mbr_type = QOS_EA_MBR_TYPE_PORT;
        }
        qos_ea_init_data_hdr hdr{};
        hdr.intf_type = 82;
        std::strcpy(hdr.policy_name, policy);
        std::memcpy(tgt.init_data, &hdr, sizeof(hdr));
        qos_target t = target_of(PWHE_IFH, EGRESS);
        std::memcpy(tgt.caps_add_extra, &t, sizeof t);
        char err[256] = {};
        const void *hd = nullptr;
        ASSERT_EQ(qos_client_get_policy(policy, &t, 0, err, &hd), 0) << err;
        tgt.policy_handle = const_cast<void *>(hd);
    }

    std::vector<qos_ea_member_info> mbrs;
    qos_ea_caps_tgt_info tgt{};
};

} // namespace attach_test
