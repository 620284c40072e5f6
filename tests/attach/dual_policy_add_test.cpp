// Dual-policy adds outside the batch: the deferred add of queued init data, and new init data for
// an interface. A deferred add that fails leaves a placeholder (or waits again while a server is
// down); a policy change on an interface without a sequenced pair changes nothing.
#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_port_shaper.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/hardware/qos_ea_port_dflt_q.h"
#include "agent/process/qos_ea_install.h"
#include "agent/stores/port_bw.h"
#include "tests/attach/caps_main_fixture.h"

namespace attach_test
{
namespace
{

constexpr uint32_t PORT_IFH = 0x3100;
constexpr uint16_t IM_IFTYPE_PORT = 30; // a main interface of a physical port

class DualPolicyAdd : public CapsCard
{
  protected:
    void SetUp() override
    {
        AttachCard::SetUp();
        // The defer list, state machine and replay run the real subsystems' work.
        qos_ea_process_install_ops();
        open_caps(plat::json::array({{{"ifh", PORT_IFH},
                                      {"pm_type", TSR_PM_MAPPED_IFT_MAIN},
                                      {"im_type", IM_IFTYPE_PORT},
                                      {"np", 1},
                                      {"channel_id", 1},
                                      {"port", (1u << 16) | 4u},
                                      {"bandwidth_kbps", 1000000},
                                      {"uidb_index_in", 0x71},
                                      {"uidb_index_out", 0x72}}}),
                  PORT_IFH, EGRESS, "two-level");
        ASSERT_EQ(qos_ea_get_port_default_queues(PORT_IFH, 0, EGRESS), QOS_EA_OK);
        // The test's own download is not needed here: the routines download themselves.
        (void)qos_client_free_policy("two-level", &target_, nullptr);
        policy_ = nullptr;
        before_ = models();
    }
    void TearDown() override
    {
        drain();
        remove();
        close_caps();
        AttachCard::TearDown();
    }
    // Network-order init data of `policy` for the port.
    static std::vector<uint8_t> init_data(const char *policy)
    {
        qos_ea_init_data_hdr h{};
        std::strcpy(h.policy_name, policy);
        h.intf_type = IM_IFTYPE_PORT;
        qos_ea_init_data_hdr_swap(&h);
        std::vector<uint8_t> v(sizeof h);
        std::memcpy(v.data(), &h, sizeof h);
        return v;
    }
    static qos_rc deferred(const char *policy)
    {
        std::vector<uint8_t> data = init_data(policy);
        qos_ea_dual_policy_defer_entry e{};
        e.ifh = PORT_IFH;
        e.dir = EGRESS;
        e.init_data = data.data();
        e.init_data_size_bytes = data.size();
        return qos_ea_process_deferred_caps_add_multi_policy(&e);
    }
    static if_qos *find()
    {
        if_qos *r = nullptr;
        (void)qos_util_search_if_qos(PORT_IFH, 0, 0, EGRESS, &r, nullptr);
        return r;
    }
    // Runs (and so empties) the dual-policy defer queue with the servers up.
    static void drain()
    {
        plat::fault_clear_all();
        qos_ea_process_dual_policy_add_defer_list();
    }
    static void remove()
    {
        if_qos *r = find();
        if (r == nullptr)
            return;
        if (r->instance_type == IF_QOS_INSTANCE_DUMMY) {
            remove_dummy_if_qos(r);
            return;
        }
        bsdb *db = nullptr;
        (void)bsdb_search(1, PORT_IFH, EGRESS, &db, 0);
        if (db)
            (void)qos_ea_remove_bsdb_hash_entry_by_if_qos(db, r);
        if (r->port_shaper)
            (void)qos_ea_remove_port_shaper(r);
        (void)qos_ea_free_client_policy(r);
        remove_record(r);
        qos_util_set_port_shaper(1, 0, 4, 0, 0, EGRESS);
    }
};

TEST_F(DualPolicyAdd, DeferredSinglePolicyIsAttached)
{
    ASSERT_EQ(deferred("two-level"), QOS_EA_OK);
    if_qos *r = find();
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->policy_name, "two-level");
    EXPECT_TRUE(r->pgm & IF_QOS_PGM_TM);
    EXPECT_EQ(qos_client_policy_ref_count("two-level", &target_), 1u);
    EXPECT_EQ(qos_ea_get_dual_policy_defer_size(), 0u);
}

// A deferred add that fails for good leaves a placeholder that shows the interface as
// inconsistent, and nothing on the hardware.
TEST_F(DualPolicyAdd, DeferredAddThatFailsLeavesAPlaceholder)
{
    EXPECT_NE(deferred("no-such-policy"), QOS_EA_OK);
    if_qos *r = find();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(uint32_t(r->instance_type), uint32_t(IF_QOS_INSTANCE_DUMMY));
    EXPECT_EQ(uint32_t(r->show_err_flag), 0x8000u);
    EXPECT_STREQ(r->policy_name, "no-such-policy");
    EXPECT_EQ(uint32_t(r->mapped_ift), TSR_PM_MAPPED_IFT_MAIN);
    plat::json now = models();
    EXPECT_EQ(now["tm"], before_["tm"]);
    EXPECT_EQ(now["uidb"], before_["uidb"]);
    EXPECT_EQ(qos_ea_get_dual_policy_defer_size(), 0u);
}

// A server found down waits again on the queue, with no placeholder and no reference left; the
// queue's next run attaches the policy.
TEST_F(DualPolicyAdd, DeferredAddWithAServerDownWaitsAgain)
{
    plat::fault_set("tsr_hal_wrapper_config_policy_in_tm", plat::fault_mode::once, 1,
                    QOS_EA_ERR_PRM_DOWN_1);
    EXPECT_EQ(deferred("two-level"), QOS_EA_ERR_PRM_DOWN_1);
    plat::fault_clear_all();
    EXPECT_EQ(qos_ea_get_dual_policy_defer_size(), 1u);
    if_qos *r = find();
    EXPECT_TRUE(r == nullptr || r->instance_type != IF_QOS_INSTANCE_DUMMY);
    remove(); // what the crash handling would take back once the server is up
    drain();
    r = find();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->pgm & IF_QOS_PGM_TM);
    EXPECT_EQ(qos_client_policy_ref_count("two-level", &target_), 1u);
}

TEST_F(DualPolicyAdd, RefusedWithoutAnEntry)
{
    EXPECT_EQ(qos_ea_process_deferred_caps_add_multi_policy(nullptr), QOS_EA_ERR_INVALID);
}

// New init data for an interface that carries a single policy (or none) is refused and leaves
// the interface as it was.
TEST_F(DualPolicyAdd, PolicyChangeWithoutASequencedPairChangesNothing)
{
    std::vector<uint8_t> data = init_data("flat");
    im_caps_record rec{};
    rec.ifh = PORT_IFH;
    rec.caps = IM_CAPS_EGRESS;
    rec.init_data = data.data();
    rec.init_data_size_bytes = data.size();
    EXPECT_EQ(qos_ea_process_init_data_multi_policy(&rec), QOS_EA_ERR_INVALID);
    EXPECT_EQ(changed(), "");

    ASSERT_EQ(deferred("two-level"), QOS_EA_OK);
    plat::json attached = models();
    EXPECT_EQ(qos_ea_process_init_data_multi_policy(&rec), QOS_EA_ERR_INVALID);
    EXPECT_EQ(plat::json::diff(attached, models()), plat::json::array());
    EXPECT_STREQ(find()->policy_name, "two-level");
}

} // namespace
} // namespace attach_test
