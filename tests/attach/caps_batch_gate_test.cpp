// The caps-add batch's first pass, in-process: the readiness gate (whose own code never reaches
// the interface manager), records refused before any download, and records already attached.
// Nothing here needs a line card: every case is answered before the interface is queried.
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agent_ready.h"
#include "tests/support/runtime_fixture.h"

#include "agent/attach/qos_ea_attach.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/process/qos_ea_im.h"
#include "agent/stores/if_qos_store.h"
#include "common/if_qos.h"
#include "platform/im/im_build.h"
#include "platform/im/im_standin.h"
#include "platform/im/imc.h"
#include "platform/log/capture.h"
#include "platform/log/debug.h"

namespace
{

using plat::json;

class CapsBatchGate : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(agent_test::agent_init_once(true));
        ASSERT_NO_FATAL_FAILURE(agent_test::agent_ready_in_sync());
    }
    void TearDown() override
    {
        agent_test::agent_release(recs_);
        RuntimeDirTest::TearDown();
    }
    if_qos *add(uint32_t ifh, uint32_t dir, uint16_t flags)
    {
        auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        r->ifh = ifh;
        r->dir = dir;
        r->ul_id = QOS_UL_ID_PARENT;
        r->flags = flags;
        r->qos_ifh = uint64_t(ifh) << 8 | dir;
        EXPECT_EQ(qos_util_insert_if_qos(r), 0u);
        recs_.push_back(r);
        return r;
    }
    static plat::im_build_record rec(uint32_t ifh, uint16_t caps, uint32_t attach_flags = 0)
    {
        plat::im_build_record r;
        r.ifh = ifh;
        r.caps = caps;
        qos_ea_init_data_hdr h{};
        snprintf(h.policy_name, sizeof(h.policy_name), "%s", "pm");
        h.attach_flags = attach_flags;
        r.hdr = h;
        return r;
    }
    // Sends one caps-add batch and returns the statuses of its one reply.
    static json run(const std::vector<plat::im_build_record> &records)
    {
        plat::im_message m = plat::im_build_batch(IM_CMD_CAPS_ADD, records);
        qos_ea_im_dispatch(m.first(), m.size_bytes);
        std::vector<json> got = plat::im_replies();
        EXPECT_EQ(got.size(), 1u);
        if (got.size() != 1)
            return json();
        EXPECT_EQ(got[0]["n"], records.size());
        return got[0]["status"];
    }
    static bool printed(const std::string &needle)
    {
        for (const std::string &line : plat::log_lines("debug"))
            if (line.find(needle) != std::string::npos)
                return true;
        return false;
    }
    std::vector<if_qos *> recs_;
};

struct gate_case {
    const char *name;
    qos_ea_sm_state_t state;
    int32_t servers_up;
};

class CapsBatchGateState : public CapsBatchGate, public ::testing::WithParamInterface<gate_case>
{
};

// A refused batch is answered record by record with 0x4fe10400 (never the modification's 11),
// at once and without touching the store.
TEST_P(CapsBatchGateState, RefusedBatchIsAnsweredInvalidForEveryRecord)
{
    const gate_case &c = GetParam();
    prm_up = uidb_up = np_up = c.servers_up;
    qos_ea_set_state(c.state);
    json st = run(
        {rec(0x4000, IM_CAPS_INGRESS), rec(0x4001, IM_CAPS_EGRESS), rec(0x4002, IM_CAPS_INGRESS)});
    EXPECT_EQ(st, json::array({QOS_EA_ERR_INVALID, QOS_EA_ERR_INVALID, QOS_EA_ERR_INVALID}));
    EXPECT_TRUE(printed("EA state is not ready rc"));
    if_qos *found = nullptr;
    EXPECT_EQ(qos_util_search_if_qos(0x4000, 0, 0, 0, &found, nullptr), 0u);
    EXPECT_EQ(found, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    States, CapsBatchGateState,
    ::testing::Values(gate_case{"OutOfSync", QOS_EA_ST_OUT_OF_SYNC, 1},
                      gate_case{"ModifyAllUp", QOS_EA_ST_MDF_ALL_UP, 1},
                      gate_case{"ModifyIirDown", QOS_EA_ST_MDF_IIR_DOWN, 1},
                      gate_case{"ModifyImPrmDown", QOS_EA_ST_MDF_IM_PRM_DOWN, 1},
                      gate_case{"InSyncServerDown", QOS_EA_ST_IN_SYNC, 0}),
    [](const ::testing::TestParamInfo<gate_case> &i) { return std::string(i.param.name); });

TEST_F(CapsBatchGate, RecordsRefusedBeforeTheDownloadKeepTheirOwnAnswers)
{
    // Already attached, a placeholder parent holding subscribers, a caps id of neither
    // direction, ingress on a subscriber parent, and an interface without a record. The
    // placeholder holds no policy: it is not refused up front but goes on as the interface
    // without a record does (its attach takes it over).
    add(0x5000, 1, 0);
    add(0x5001, 0, IF_QOS_FLAG_DUMMY_PARENT);
    json st = run({rec(0x5000, IM_CAPS_EGRESS), rec(0x5001, IM_CAPS_INGRESS), rec(0x5002, 167),
                   rec(0x5003, IM_CAPS_INGRESS, 0x20), rec(0x5004, IM_CAPS_INGRESS)});
    ASSERT_EQ(st.size(), 5u);
    EXPECT_EQ(st[0], 0u);
    EXPECT_NE(st[1], QOS_EA_ERR_SUBSCRIBERS_PRESENT);
    EXPECT_EQ(st[1], st[4]);
    EXPECT_EQ(st[2], QOS_EA_ERR_INVALID);
    EXPECT_EQ(st[3], 0x4fdf4c00u);
    std::vector<json> got = plat::im_replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["ifhs"], json::array({0x5000, 0x5001, 0, 0x5003, 0x5004}));
    EXPECT_EQ(got[0]["caps"], 165); // the batch's last record
}

TEST_F(CapsBatchGate, UnreachableRecordsAreRefusedAndTheReachableOnesStillAnswered)
{
    add(0x6000, 0, 0);
    plat::im_message m = plat::im_build_batch(
        IM_CMD_CAPS_ADD,
        {rec(0x6000, IM_CAPS_INGRESS), rec(0x6001, IM_CAPS_INGRESS), rec(0x6002, IM_CAPS_INGRESS)});
    // The second record claims a length that leaves no room for a record.
    auto *second = reinterpret_cast<im_caps_record *>(m.bytes() + m.first()->record_len);
    second->record_len = 8;
    qos_ea_im_dispatch(m.first(), m.size_bytes);
    std::vector<json> got = plat::im_replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["n"], 3);
    EXPECT_EQ(got[0]["status"][0], 0);
    EXPECT_NE(got[0]["status"][1], 0);
    EXPECT_EQ(got[0]["status"][1], got[0]["status"][2]);
}

// A bundle record's member list is read when its members are programmed: handles or
// replication records outside the message are refused in the first pass, before anything reads
// them (a fuzzed batch made the bundle attach read past the message).
TEST_F(CapsBatchGate, AMemberListOutsideTheMessageIsRefusedWithoutReadingIt)
{
    auto with_members = [](uint32_t ifh) {
        plat::im_build_record r = rec(ifh, IM_CAPS_EGRESS);
        r.latest.ifhs = {0x1080, 0x10c0};
        r.latest.repl = {{}, {}};
        return r;
    };
    plat::im_message m =
        plat::im_build_batch(IM_CMD_CAPS_ADD, {with_members(0x7100), with_members(0x7101)});
    const uint8_t *past_end = m.bytes() + m.size_bytes + 64; // never dereferenced
    auto *first = reinterpret_cast<im_caps_record *>(m.bytes());
    auto *second = reinterpret_cast<im_caps_record *>(m.bytes() + m.first()->record_len);
    first->latest.ifh_array = reinterpret_cast<uint32_t *>(const_cast<uint8_t *>(past_end));
    second->latest.repl_data = const_cast<uint8_t *>(past_end);
    qos_ea_im_dispatch(m.first(), m.size_bytes);
    std::vector<json> got = plat::im_replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["status"], json::array({QOS_EA_ERR_INVALID, QOS_EA_ERR_INVALID}));
    EXPECT_EQ(got[0]["ifhs"], json::array({0x7100, 0x7101}));
}

TEST_F(CapsBatchGate, InitDataShorterThanItsHeaderIsRefusedWithoutReadingIt)
{
    plat::im_message m = plat::im_build_batch(
        IM_CMD_CAPS_ADD, {rec(0x7000, IM_CAPS_INGRESS), rec(0x7001, IM_CAPS_EGRESS)});
    auto *second = reinterpret_cast<im_caps_record *>(m.bytes() + m.first()->record_len);
    second->init_data_size_bytes = sizeof(qos_ea_init_data_hdr) - 1;
    auto *first = reinterpret_cast<im_caps_record *>(m.bytes());
    first->init_data_size_bytes = 0;
    qos_ea_im_dispatch(m.first(), m.size_bytes);
    std::vector<json> got = plat::im_replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["status"], json::array({QOS_EA_ERR_INVALID, QOS_EA_ERR_INVALID}));
    EXPECT_EQ(got[0]["ifhs"], json::array({0x7000, 0x7001}));
}

// The interface manager waits for no reply to an empty caps batch (count 0; for a removal the
// count's low 16 bits), while a count the message cannot hold is still refused with one record.
struct count_case {
    const char *name;
    uint16_t cmd;
    uint32_t bulk_count;
    size_t replies;
};

void PrintTo(const count_case &c, std::ostream *os)
{
    *os << c.name;
}

class CapsBatchCount : public CapsBatchGate, public ::testing::WithParamInterface<count_case>
{
};

TEST_P(CapsBatchCount, AnEmptyBatchIsNotAnsweredAndAnOverlongOneIsRefused)
{
    const count_case &c = GetParam();
    plat::im_message m = plat::im_build_batch(c.cmd, {rec(0x8000, IM_CAPS_INGRESS)});
    reinterpret_cast<im_caps_record *>(m.bytes())->bulk_count = c.bulk_count;
    qos_ea_im_dispatch(m.first(), m.size_bytes);
    std::vector<json> got = plat::im_replies();
    ASSERT_EQ(got.size(), c.replies);
    if (c.replies) {
        EXPECT_EQ(got[0]["status"], json::array({QOS_EA_ERR_MSG_COUNT}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, CapsBatchCount,
    ::testing::Values(count_case{"AddOfNone", IM_CMD_CAPS_ADD, 0, 0},
                      count_case{"RemoveOfNone", IM_CMD_CAPS_REM, 0, 0},
                      count_case{"RemoveOfNoneInTheLowBits", IM_CMD_CAPS_REM, 0x10000, 0},
                      count_case{"AddBeyondTheMessage", IM_CMD_CAPS_ADD, 1000, 1},
                      count_case{"RemoveBeyondTheMessage", IM_CMD_CAPS_REM, 1000, 1}),
    [](const ::testing::TestParamInfo<count_case> &i) { return std::string(i.param.name); });

} // namespace
