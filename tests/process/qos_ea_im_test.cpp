// Interface-manager dispatch: caps removes that the readiness gate refuses are queued and
// answered 0, a queued removal runs when the servers return, and every answered batch gets one
// reply covering what it declared, malformed or not.
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agent_ready.h"
#include "tests/support/runtime_fixture.h"

#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/process/qos_ea_im.h"
#include "agent/process/qos_ea_install.h"
#include "agent/stores/if_qos_store.h"
#include "common/if_qos.h"
#include "platform/im/im_standin.h"
#include "platform/im/imc.h"
#include "platform/log/capture.h"
#include "platform/runtime/runtime.h"
#include "platform/uidb/uidb.h"

// The undo of a record, as the removal and the defer list reach it; recorded here.
namespace
{
std::vector<if_qos *> deleted;
}

qos_rc qos_ea_delete_if_qos(if_qos *rec)
{
    deleted.push_back(rec);
    return QOS_EA_OK;
}

namespace
{

using plat::json;

// Record i of a built batch (the builder lays the records out first, one record long each).
im_caps_record *record_at(plat::im_message &m, uint32_t i)
{
    return reinterpret_cast<im_caps_record *>(m.bytes() + i * sizeof(im_caps_record));
}

class ImDispatchTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        // The defer list, state machine and replay run the real subsystems' work.
        qos_ea_process_install_ops();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(agent_test::agent_init_once(true));
        ASSERT_NO_FATAL_FAILURE(agent_test::agent_ready_in_sync());
        deleted.clear();
        // The interfaces of the tests, known to the platform but of no kind with a policy road.
        json ifs = json::array();
        for (uint32_t ifh : {0x1000u, 0x1001u, 0x1003u, 0x1004u, 0x1005u, 0x1006u, 0x1007u, 0x2000u,
                             0x2001u, 0x3000u})
            ifs.push_back({{"ifh", ifh}, {"pm_type", 0}, {"port", 0}});
        plat::doc_save("card", {{"nps", 2}, {"interfaces", ifs}});
    }
    void TearDown() override
    {
        agent_test::agent_release(recs_);
        RuntimeDirTest::TearDown();
    }
    // An ingress record of ifh in the store.
    if_qos *add(uint32_t ifh)
    {
        auto *r = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        r->ifh = ifh;
        r->dir = 0;
        r->ul_id = QOS_UL_ID_PARENT;
        r->policy_handle = r;
        r->qos_ifh = uint64_t(ifh) << 8;
        EXPECT_EQ(qos_util_insert_if_qos(r), 0u);
        recs_.push_back(r);
        return r;
    }
    static plat::im_message batch(uint16_t cmd, std::vector<uint32_t> ifhs)
    {
        std::vector<plat::im_build_record> recs;
        for (uint32_t ifh : ifhs) {
            plat::im_build_record r;
            r.ifh = ifh;
            r.caps = IM_CAPS_INGRESS;
            recs.push_back(r);
        }
        return plat::im_build_batch(cmd, recs);
    }
    static std::vector<json> replies() { return plat::im_replies(); }
    static bool printed(const std::string &needle)
    {
        for (const std::string &line : plat::log_lines("debug"))
            if (line.find(needle) != std::string::npos)
                return true;
        return false;
    }
    std::vector<if_qos *> recs_;
};

// ---- Caps remove and the readiness gate ---------------------------------------------------

TEST_F(ImDispatchTest, ARefusedCapsRemoveIsQueuedAndAnsweredZero)
{
    // States in which the gate refuses a removal: modifications answer 11, the others
    // 0x4fe10400 or the gate queues it itself; none of these codes may reach the manager.
    for (uint32_t st : {0u, 1u, 3u, 4u, 5u, 6u, 7u}) {
        SCOPED_TRACE("state " + std::to_string(st));
        qos_ea_defer_init();
        plat::im_reset();
        uint32_t qos_service = 10;
        ASSERT_EQ(imc_control_server_bind(&qos_service, IMC_SCOPE_LC, &qos_ea_imc_conn_ctx), 0);
        if_qos *r = add(0x1000 + st);
        qos_ea_set_state(st);
        plat::im_message m = batch(IM_CMD_CAPS_REM, {r->ifh});
        qos_ea_im_dispatch(m.first(), m.size_bytes);
        auto got = replies();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["n"], 1);
        EXPECT_EQ(got[0]["status"], json::array({0}));
        EXPECT_EQ(qos_ea_get_defer_list_size(), 1u);
        EXPECT_TRUE(r->flags & IF_QOS_FLAG_DELETE_DEFERRED);
        EXPECT_TRUE(deleted.empty());
    }
}

// In sync a removal goes to the remove routine of the record's kind, not to the defer list: a
// record of a kind that has none is refused and stays; an interface without a record is done.
TEST_F(ImDispatchTest, ACapsRemoveInSyncGoesToItsKindAndAMissingRecordIsDone)
{
    if_qos *r = add(0x2000);
    plat::im_message m = batch(IM_CMD_CAPS_REM, {0x2000, 0x2001});
    qos_ea_im_dispatch(m.first(), m.size_bytes);
    auto got = replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["status"], json::array({QOS_EA_ERR_INVALID, 0}));
    EXPECT_TRUE(deleted.empty());
    EXPECT_EQ(qos_ea_get_defer_list_size(), 0u);
    if_qos *left = nullptr;
    EXPECT_EQ(qos_util_search_if_qos(0x2000, 0, 0, 0, &left, nullptr), 0u);
    EXPECT_EQ(left, r);
}

TEST_F(ImDispatchTest, ARemovalDeferredWhileAServerIsDownRunsWhenItReturns)
{
    if_qos *r = add(0x3000);
    rvp_uidb_notif down{2}, up{1};
    qos_ea_uidb_notify(nullptr, &down);
    ASSERT_EQ(qos_ea_get_state(), uint32_t(QOS_EA_ST_OUT_OF_SYNC));

    plat::im_message m = batch(IM_CMD_CAPS_REM, {0x3000});
    qos_ea_im_dispatch(m.first(), m.size_bytes);
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_EQ(replies()[0]["status"], json::array({0}));
    EXPECT_EQ(qos_ea_get_defer_list_size(), 1u);
    EXPECT_TRUE(deleted.empty()) << "nothing may touch the hardware while UIDB is down";

    qos_ea_uidb_notify(nullptr, &up);
    EXPECT_EQ(qos_ea_get_state(), uint32_t(QOS_EA_ST_IN_SYNC));
    EXPECT_EQ(deleted, std::vector<if_qos *>{r});
    EXPECT_EQ(qos_ea_get_defer_list_size(), 0u);
    EXPECT_FALSE(r->flags & IF_QOS_FLAG_DELETE_DEFERRED);
}

// ---- Malformed batches --------------------------------------------------------------------

struct bad_batch {
    const char *name;
    uint16_t cmd;
    uint32_t records;
    void (*spoil)(plat::im_message &m, size_t *msg_bytes);
    std::vector<uint32_t> status; // of the one reply
};

const bad_batch bad_batches[] = {
    {"ShorterThanOneRecord",
     IM_CMD_CAPS_REM,
     1,
     [](plat::im_message &, size_t *bytes) { *bytes = 100; },
     {QOS_EA_ERR_MSG_TRUNCATED}},
    {"CountZero",
     IM_CMD_DPC,
     1,
     [](plat::im_message &m, size_t *) { record_at(m, 0)->bulk_count = 0; },
     {QOS_EA_ERR_MSG_COUNT}},
    {"CountBeyondTheMessage",
     IM_CMD_CAPS_REM,
     1,
     [](plat::im_message &m, size_t *) { record_at(m, 0)->bulk_count = 5; },
     {QOS_EA_ERR_MSG_COUNT}},
    {"BadFirstRecord",
     IM_CMD_CAPS_REM,
     2,
     [](plat::im_message &m, size_t *) { record_at(m, 0)->record_len = 0; },
     {QOS_EA_ERR_MSG_RECORD_LEN, QOS_EA_ERR_MSG_RECORD_LEN}},
    {"BadThirdRecord",
     IM_CMD_CAPS_REM,
     3,
     [](plat::im_message &m, size_t *bytes) { record_at(m, 2)->record_len = uint32_t(*bytes); },
     {0, 0, QOS_EA_ERR_MSG_TRUNCATED}},
    {"BadThirdRecordOfAnAdd",
     IM_CMD_CAPS_ADD,
     3,
     [](plat::im_message &m, size_t *) { record_at(m, 2)->record_len = 8; },
     {QOS_EA_ERR_INVALID, QOS_EA_ERR_INVALID, QOS_EA_ERR_MSG_RECORD_LEN}},
    {"RequestsWithTooLargeACount",
     IM_CMD_DPC,
     1,
     [](plat::im_message &m, size_t *) { record_at(m, 0)->bulk_count = 1000; },
     {QOS_EA_ERR_MSG_COUNT}},
    // The underlying-interface batches count in the low 16 bits; the caps add in all 32.
    {"UlAddCountZero",
     IM_CMD_UL_ADD,
     1,
     [](plat::im_message &m, size_t *) { record_at(m, 0)->bulk_count = 0x10000; },
     {QOS_EA_ERR_MSG_COUNT}},
    {"UlRemoveCountBeyondTheMessage",
     IM_CMD_UL_REM,
     1,
     [](plat::im_message &m, size_t *) { record_at(m, 0)->bulk_count = 5; },
     {QOS_EA_ERR_MSG_COUNT}},
    {"CapsAddCountBeyondTheMessage",
     IM_CMD_CAPS_ADD,
     1,
     [](plat::im_message &m, size_t *) { record_at(m, 0)->bulk_count = 5; },
     {QOS_EA_ERR_MSG_COUNT}},
    {"InitDataUpdateWithBadSecondRecord",
     IM_CMD_INIT_DATA_UPD,
     2,
     [](plat::im_message &m, size_t *) { record_at(m, 1)->record_len = 0; },
     {QOS_EA_ERR_MSG_RECORD_LEN}},
};

void PrintTo(const bad_batch &b, std::ostream *os)
{
    *os << b.name;
}

class ImBadBatch : public ImDispatchTest, public ::testing::WithParamInterface<bad_batch>
{
};

TEST_P(ImBadBatch, GetsOneReplyCoveringItsRecordsAndAnErrorPrint)
{
    const bad_batch &b = GetParam();
    std::vector<uint32_t> ifhs;
    for (uint32_t i = 0; i < b.records; i++)
        ifhs.push_back(0x4000 + i);
    plat::im_message m = batch(b.cmd, ifhs);
    size_t bytes = m.size_bytes;
    b.spoil(m, &bytes);
    qos_ea_im_dispatch(m.first(), bytes);
    auto got = replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["cmd"], b.cmd);
    EXPECT_EQ(got[0]["cb_handle"], 7);
    EXPECT_EQ(got[0]["n"], b.status.size());
    EXPECT_EQ(got[0]["status"], json(b.status));
    EXPECT_TRUE(printed("cannot be read"));
}

INSTANTIATE_TEST_SUITE_P(Batches, ImBadBatch, ::testing::ValuesIn(bad_batches),
                         [](const auto &info) { return std::string(info.param.name); });

// A subscriber policy-change item whose attachment data or member list reaches past the message,
// or a configuration data item whose data does, is refused before its handler reads them: one
// reply, the item refused.
struct outside_case {
    const char *name;
    bool as_request;  // a request item (command 30), else an initialisation-data item (command 31)
    bool member_list; // the member list reaches out, else the attachment data
    uint32_t kind = IM_DPC_POLICY_CHANGE;
};

class ImPolicyChangeOutside : public ImDispatchTest,
                              public ::testing::WithParamInterface<outside_case>
{
};

TEST_P(ImPolicyChangeOutside, IsRefusedUnread)
{
    const outside_case &c = GetParam();
    plat::im_build_record r;
    r.ifh = 0x1000;
    r.caps = IM_CAPS_EGRESS;
    r.hdr = qos_ea_init_data_hdr{};
    std::strcpy(r.hdr->policy_name, "p");
    if (c.as_request) {
        r.dpc_type = c.kind;
        r.dpc_params = {0, 0, 0, 0};
    } else {
        r.init_data_type = c.kind;
    }
    r.repl_type = IM_REPL_TYPE_LISTS;
    r.latest.ifhs = {0x1001};
    plat::im_message m =
        plat::im_build_batch(c.as_request ? IM_CMD_DPC : IM_CMD_INIT_DATA_UPD, {r});
    im_caps_record *rec = record_at(m, 0);
    if (c.member_list)
        rec->latest.count = 1u << 20;
    else
        rec->init_data_size_bytes = m.size_bytes * 16;
    qos_ea_im_dispatch(m.first(), m.size_bytes);
    auto got = replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["cmd"], IM_CMD_INIT_DATA_UPD);
    EXPECT_EQ(got[0]["dpc_type"], c.kind);
    EXPECT_EQ(got[0]["status"], json({QOS_EA_ERR_INVALID}));
}

INSTANTIATE_TEST_SUITE_P(
    Items, ImPolicyChangeOutside,
    ::testing::Values(outside_case{"InitDataUpdateData", false, false},
                      outside_case{"InitDataUpdateMembers", false, true},
                      outside_case{"RequestData", true, false},
                      outside_case{"RequestMembers", true, true},
                      outside_case{"InitDataUpdateConfigData", false, false, IM_DPC_CONFIG_DATA},
                      outside_case{"RequestConfigData", true, false, IM_DPC_CONFIG_DATA}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ImDispatchTest, AnUnknownCommandIsDroppedWithAnErrorPrint)
{
    plat::im_message m = batch(12, {0x5000});
    qos_ea_im_dispatch(m.first(), m.size_bytes);
    EXPECT_TRUE(replies().empty());
    EXPECT_TRUE(printed("unknown cmd code 12"));
}

} // namespace
