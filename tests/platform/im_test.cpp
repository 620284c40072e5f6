#include "platform/im/im_batch.h"
#include "platform/im/imc.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/evm/evm.h"
#include "platform/im/im_replay.h"
#include "platform/im/im_standin.h"
#include "platform/im/im_status_text.h"
#include "platform/im/imc_attr.h"
#include "platform/np/np.h"
#include "tests/support/event_loop_fixture.h"

namespace
{

// What the test's message callback saw; the callback answers `answer` and may reply.
struct seen_batch {
    uint64_t msg_bytes;
    std::vector<uint8_t> bytes;
};
std::vector<seen_batch> g_seen;
int g_answer = 2;
void *g_ctx = nullptr;
uint32_t g_handle = 0;
bool g_reply = false;
// The status a reply gives the record of `ifh`, the i-th of its batch.
qos_rc reply_status(uint32_t i, uint32_t)
{
    return i == 0 ? 0 : QOS_EA_ERR_INVALID;
}
qos_rc (*g_status)(uint32_t i, uint32_t ifh) = reply_status;

int on_message(void *client_ctx, void *first)
{
    auto *info = static_cast<imc_msg_info *>(client_ctx);
    const auto *b = static_cast<const uint8_t *>(first);
    g_seen.push_back({info->msg_bytes, std::vector<uint8_t>(b, b + info->msg_bytes)});
    if (g_reply) {
        // Answer a caps add as a handler would: every record, with its member codes.
        im_batch_iter it;
        if (im_batch_begin(&it, first, info->msg_bytes, IM_COUNT_U32, nullptr) == QOS_EA_OK) {
            im_notif_reply reply;
            im_reply_create(&reply, it.opcode, g_handle, it.count,
                            IM_REPLY_HANDLES | IM_REPLY_STATUS | IM_REPLY_MEMBERS);
            const im_caps_record *r;
            for (uint32_t i = 0; im_batch_next(&it, &r) == QOS_EA_OK && r; i++) {
                im_reply_set_record(&reply, i, r->ifh, g_status(i, r->ifh));
                std::vector<uint32_t> codes(r->latest.count, 7);
                im_reply_set_members(&reply, i, codes.data(), r->latest.count);
                im_reply_set_source(&reply, r->proto, r->caps);
            }
            EXPECT_EQ(imc_ea_notif_reply(g_ctx, it.count, &reply), 0);
            im_reply_release(&reply, it.count);
        }
    }
    return g_answer;
}

const uint32_t bind_param = 10;
const imc_msg_filter filter = {IMC_FILTER_KIND_EA, 10, 31, 0};
event_mgr_t *g_evm = nullptr;
int g_opens = 0;
std::vector<uint32_t> g_conn_events;

// An open callback like the programs': bind, connection id, register.
int open_im(void *)
{
    g_opens++;
    g_ctx = nullptr;
    if (imc_control_server_bind(&bind_param, IMC_SCOPE_LC, &g_ctx) != 0)
        return -1;
    int connid = -1;
    imc_cb_reg reg{};
    reg.evm = g_evm;
    reg.filter = &filter;
    reg.msg_cb = on_message;
    if (imc_conn_ctx_to_connid(g_ctx, 0, &connid) != 0 ||
        imc_register_callback(g_ctx, &reg, 0, &g_handle) != 0) {
        imc_control_server_unbind(g_ctx);
        g_ctx = nullptr;
        return -1;
    }
    return connid;
}

void on_conn_event(event_conn_t *, uint32_t cause, void *)
{
    g_conn_events.push_back(cause);
}

class ImTest : public e2e::EventLoopTest
{
  protected:
    void SetUp() override
    {
        EventLoopTest::SetUp();
        plat::im_reset();
        g_seen.clear();
        g_conn_events.clear();
        g_answer = 2;
        g_reply = false;
        g_status = reply_status;
        g_opens = 0;
        open_loop("/dev/im_test");
        g_evm = evm_;
    }
    void TearDown() override
    {
        close_loop();
        g_evm = nullptr;
        plat::im_reset();
        plat::im_set_register_hook(nullptr); // a replay started by a test replays no later test
        EventLoopTest::TearDown();
    }
    void connect()
    {
        ASSERT_EQ(event_conn_create(&conn_, g_evm, open_im, nullptr, 2), 0u);
        ASSERT_EQ(event_conn_notify(conn_, 0x7000, on_conn_event), 0u);
        ASSERT_EQ(event_conn_open(conn_), 0u);
        // The open callback runs first, then the opened event is delivered.
        while (g_conn_events.empty() || g_conn_events.back() != EVENT_CONN_OPENED)
            ASSERT_NE(step(), EVENT_KIND_NONE);
        ASSERT_TRUE(plat::im_registered());
    }
    void send(const plat::json &req)
    {
        plat::json ans = plat::ctl_dispatch(req);
        ASSERT_TRUE(ans["ok"].get<bool>()) << ans.dump();
        size_t before = g_seen.size();
        while (g_seen.size() == before)
            ASSERT_EQ(step(), EVENT_KIND_PULSE);
    }
    event_conn_t *conn_ = nullptr;
};

TEST_F(ImTest, BatchesAreDeliveredOnTheLoopAndAnswersRecorded)
{
    connect();
    plat::json ans = plat::ctl_dispatch(
        {{"cmd", "im_send"}, {"im_cmd", 27}, {"records", {{{"ifh", 1}}, {{"ifh", 2}}}}});
    ASSERT_TRUE(ans["ok"].get<bool>()) << ans.dump();
    EXPECT_TRUE(g_seen.empty()); // not inside the control request: on the loop
    EXPECT_EQ(plat::im_pending(), 1u);
    ASSERT_EQ(step(), EVENT_KIND_PULSE);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].msg_bytes, 2 * sizeof(im_caps_record));
    auto deliveries = plat::im_deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].cmd, IM_CMD_CAPS_REM);
    EXPECT_EQ(deliveries[0].count, 2u);
    EXPECT_EQ(deliveries[0].result, 2);
    EXPECT_EQ(deliveries[0].cb_handle, g_handle);
    EXPECT_EQ(plat::ctl_dispatch({{"cmd", "im_deliveries"}})["deliveries"][0]["result"], 2);
}

// Batches queued together are delivered one per turn of the loop, each on a pulse sent once the
// one before it ran, so that the program's other events (a control request asking how far a long
// replay is) come between two batches; the end of a replay follows its last batch in the same
// turn. A driver's hold keeps the rest back until released, and the replay counts the records of
// its batches taken.
TEST_F(ImTest, QueuedBatchesAreDeliveredOnePerTurnOfTheLoop)
{
    connect();
    plat::doc_save("config", {{"replay_batch_size", 2},
                              {"attachments",
                               {{{"ifh", 0x10}, {"caps", 166}},
                                {{"ifh", 0x20}, {"caps", 166}},
                                {{"ifh", 0x30}, {"caps", 166}},
                                {{"ifh", 0x40}, {"caps", 166}},
                                {{"ifh", 0x50}, {"caps", 166}}}}});
    ASSERT_TRUE(plat::ctl_dispatch({{"cmd", "im_hold"}, {"batches", 2}})["ok"].get<bool>());
    std::string err;
    ASSERT_TRUE(plat::im_replay(&err)) << err;
    EXPECT_EQ(plat::im_pending(), 4u); // three batches of the replay and its end
    uint64_t done = 0, total = 0;
    ASSERT_TRUE(plat::im_replay_progress(&done, &total));
    EXPECT_EQ(total, 5u);
    EXPECT_EQ(done, 0u);
    for (size_t turn = 1; turn <= 2; turn++) {
        ASSERT_EQ(step(), EVENT_KIND_PULSE);
        EXPECT_EQ(g_seen.size(), turn);
        EXPECT_EQ(plat::im_pending(), 4u - turn);
    }
    ASSERT_TRUE(plat::im_replay_progress(&done, &total));
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(plat::im_pending(), 2u); // held

    ASSERT_TRUE(plat::ctl_dispatch({{"cmd", "im_hold"}, {"release", true}})["ok"].get<bool>());
    // The last batch, and the end of the replay at once after it, which ends its progress.
    ASSERT_EQ(step(), EVENT_KIND_PULSE);
    EXPECT_EQ(g_seen.size(), 4u);
    EXPECT_FALSE(plat::im_replay_progress(&done, &total));
    EXPECT_EQ(plat::im_pending(), 0u);
}

// The delivery history is bounded: the newest batches are kept, the rest counted as dropped,
// and the count per command covers every batch; `limit` gives only the newest.
TEST_F(ImTest, DeliveryHistoryIsBoundedAndCountedPerCommand)
{
    connect();
    const size_t sent = plat::IM_DELIVERIES_KEEP + 3;
    for (size_t i = 0; i < sent; i++)
        send({{"cmd", "im_send"},
              {"im_cmd", i == sent - 1 ? 26 : 27},
              {"records", {{{"ifh", uint32_t(i + 1)}}}}});
    std::vector<plat::im_delivery> kept = plat::im_deliveries();
    ASSERT_EQ(kept.size(), plat::IM_DELIVERIES_KEEP);
    EXPECT_EQ(kept.back().cmd, IM_CMD_CAPS_ADD);
    plat::json all = plat::ctl_dispatch({{"cmd", "im_deliveries"}});
    EXPECT_EQ(all["deliveries"].size(), plat::IM_DELIVERIES_KEEP);
    EXPECT_EQ(all["dropped"], 3);
    EXPECT_EQ(all["delivered"], plat::json({{"26", 1}, {"27", sent - 1}}));
    plat::json newest = plat::ctl_dispatch({{"cmd", "im_deliveries"}, {"limit", 1}});
    ASSERT_EQ(newest["deliveries"].size(), 1u);
    EXPECT_EQ(newest["deliveries"][0]["cmd"], 26);
    EXPECT_EQ(newest["pending"], 0);
    EXPECT_FALSE(plat::ctl_dispatch({{"cmd", "im_deliveries"}, {"limit", -1}})["ok"].get<bool>());
}

TEST_F(ImTest, RepliesAreRecordedWithMemberCodesPerRecord)
{
    connect();
    g_reply = true;
    send({{"cmd", "im_send"},
          {"im_cmd", 26},
          {"records",
           {{{"ifh", 0x10}, {"repl_type", 1}, {"latest", {0x11, 0x12, 0x13}}}, {{"ifh", 0x20}}}}});
    auto replies = plat::im_replies();
    ASSERT_EQ(replies.size(), 1u);
    const plat::json &r = replies[0];
    EXPECT_EQ(r["n"], 2);
    EXPECT_EQ(r["ifhs"], plat::json({0x10, 0x20}));
    EXPECT_EQ(r["status"], plat::json({0, QOS_EA_ERR_INVALID}));
    EXPECT_EQ(r["status_text"], plat::json({"ok", "QOS_EA_ERR_INVALID (0x4fe10400): invalid "
                                                  "argument, missing object, or the agent is "
                                                  "not ready"}));
    EXPECT_EQ(r["members"], plat::json({{7, 7, 7}, plat::json::array()}));
    EXPECT_EQ(plat::ctl_dispatch({{"cmd", "im_replies"}})["replies"].size(), 1u);
}

// A caps-add record answered "try again" is sent again on its own after a delay on the loop's
// timer, a bounded number of times, and the replies say so; the replay's batch is not sent
// again.
TEST_F(ImTest, RecordsAnsweredTryAgainAreSentAgainAFewTimes)
{
    plat::set_fake_clock(true);
    connect();
    g_reply = true;
    g_status = [](uint32_t, uint32_t ifh) -> qos_rc { return ifh == 0x20 ? QOS_RC_AGAIN : 0; };
    send({{"cmd", "im_send"}, {"im_cmd", 26}, {"records", {{{"ifh", 0x10}}, {{"ifh", 0x20}}}}});
    for (uint32_t resend = 1; resend <= plat::IM_AGAIN_TRIES; resend++) {
        EXPECT_EQ(plat::im_pending(), 0u); // not at once: after the delay
        plat::advance_ms(plat::IM_AGAIN_DELAY_MS);
        size_t before = g_seen.size();
        while (g_seen.size() == before)
            ASSERT_NE(step(), EVENT_KIND_NONE);
    }
    auto replies = plat::im_replies();
    ASSERT_EQ(replies.size(), 1 + plat::IM_AGAIN_TRIES);
    EXPECT_EQ(replies[0]["ifhs"], plat::json({0x10, 0x20}));
    EXPECT_EQ(replies[0]["again"], plat::json({0x20}));
    EXPECT_FALSE(replies[0].contains("resend"));
    for (uint32_t k = 1; k <= plat::IM_AGAIN_TRIES; k++) {
        EXPECT_EQ(replies[k]["ifhs"], plat::json({0x20}));
        EXPECT_EQ(replies[k]["resend"], k);
        EXPECT_EQ(replies[k].contains("again"), k < plat::IM_AGAIN_TRIES);
    }
    // Caps-add batches delivered once a timer due now would have sent its batch: two removal
    // batches are delivered after it.
    auto caps_adds_after_the_delay = [&]() -> plat::json {
        plat::advance_ms(plat::IM_AGAIN_DELAY_MS);
        for (int i = 0; i < 2; i++)
            send({{"cmd", "im_send"}, {"im_cmd", 27}, {"records", {{{"ifh", 0x99}}}}});
        return plat::im_deliveries_json(0)["delivered"]["26"];
    };
    EXPECT_EQ(caps_adds_after_the_delay(), 1 + plat::IM_AGAIN_TRIES); // the tries are spent

    plat::doc_save("config", {{"attachments", {{{"ifh", 0x20}, {"caps", 166}}}}});
    std::string err;
    ASSERT_TRUE(plat::im_replay(&err)) << err;
    while (plat::im_pending() != 0)
        ASSERT_NE(step(), EVENT_KIND_NONE);
    plat::json replay = plat::im_replies_page(0, SIZE_MAX, IM_CMD_CAPS_ADD)["replies"].back();
    // What the interface manager holds: config.json's attachment, then the two sent since (on
    // the ingress caps, which config.json lacks).
    EXPECT_EQ(replay["ifhs"], plat::json({0x20, 0x10, 0x20}));
    EXPECT_EQ(replay["status"], plat::json({QOS_RC_AGAIN, 0, QOS_RC_AGAIN}));
    EXPECT_FALSE(replay.contains("again"));
    EXPECT_EQ(caps_adds_after_the_delay(), 2 + plat::IM_AGAIN_TRIES);
}

// The interface handles of the records of a delivered batch.
std::vector<uint32_t> batch_ifhs(const seen_batch &b)
{
    std::vector<uint32_t> out;
    im_batch_iter it;
    if (im_batch_begin(&it, b.bytes.data(), b.msg_bytes, IM_COUNT_U32, nullptr) != QOS_EA_OK)
        return out;
    const im_caps_record *r;
    while (im_batch_next(&it, &r) == QOS_EA_OK && r)
        out.push_back(r->ifh);
    return out;
}

// Caps-add records the agent refused because config.json was refused are kept until they are
// sent again or removed; sent again, they go in the order they came, in batches as the replay's,
// and count as refused until delivered.
TEST_F(ImTest, RecordsRefusedForARefusedConfigurationAreKeptUntilSentAgain)
{
    connect();
    g_reply = true;
    g_status = [](uint32_t, uint32_t ifh) -> qos_rc {
        return ifh == 0x10 ? 0 : QOS_CLIENT_ERR_CONFIG;
    };
    send({{"cmd", "im_send"},
          {"im_cmd", 26},
          {"records", {{{"ifh", 0x10}}, {{"ifh", 0x40}}, {{"ifh", 0x20}}, {{"ifh", 0x30}}}}});
    EXPECT_EQ(plat::im_config_refused(), 3u);
    send({{"cmd", "im_send"}, {"im_cmd", 27}, {"records", {{{"ifh", 0x30}}}}}); // removed
    EXPECT_EQ(plat::im_config_refused(), 2u);

    g_status = [](uint32_t, uint32_t) -> qos_rc { return 0; };
    plat::doc_save("config", {{"replay_batch_size", 1}});
    size_t before = g_seen.size();
    EXPECT_EQ(plat::im_config_resend(), 2u);
    EXPECT_EQ(plat::im_config_refused(), 2u); // on their way
    while (plat::im_pending() != 0)
        ASSERT_NE(step(), EVENT_KIND_NONE);
    ASSERT_EQ(g_seen.size(), before + 2);
    EXPECT_EQ(batch_ifhs(g_seen[before]), std::vector<uint32_t>{0x40});
    EXPECT_EQ(batch_ifhs(g_seen[before + 1]), std::vector<uint32_t>{0x20});
    EXPECT_EQ(plat::im_config_refused(), 0u);
    EXPECT_EQ(plat::im_config_resend(), 0u); // nothing left to send
}

// Every status has a printable name, known or not: the code's name and the sentence the logs
// print.
TEST(ImStatusText, NamesKnownCodesAndSpellsOutOthers)
{
    EXPECT_EQ(plat::im_status_text(0), "ok");
    EXPECT_EQ(plat::im_status_text(QOS_EA_ERR_PRM_DOWN_2),
              "QOS_EA_ERR_PRM_DOWN_2 (0x4b2fb400): the resource manager, or a network processor "
              "it addresses, is down");
    EXPECT_EQ(plat::im_status_text(0x4c1a0800).rfind("TSR_HAL_ERR_KEY_EXISTS (0x4c1a0800): ", 0),
              0u);
    EXPECT_EQ(plat::im_status_text(0x4fe1ee00), "unknown result code 0x4fe1ee00");
}

TEST_F(ImTest, RawBytesAreSentAsGivenWithRelocatedPointers)
{
    connect();
    // One caps-add record whose init data (offset 328) is only 100 bytes long.
    std::vector<uint8_t> raw(sizeof(im_caps_record) + 100);
    im_caps_record rec{};
    rec.record_len = sizeof(im_caps_record);
    rec.opcode = IM_CMD_CAPS_ADD;
    rec.bulk_count = 1;
    rec.init_data_size_bytes = 100;
    uint64_t off = sizeof(im_caps_record);
    std::memcpy(raw.data(), &rec, sizeof(rec));
    std::memcpy(raw.data() + offsetof(im_caps_record, init_data), &off, sizeof(off));
    send({{"cmd", "im_send"},
          {"raw", plat::im_hex_encode(raw.data(), raw.size())},
          {"relocate", {offsetof(im_caps_record, init_data)}}});
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].msg_bytes, raw.size());

    EXPECT_FALSE(plat::ctl_dispatch({{"cmd", "im_send"}, {"raw", "zz"}})["ok"].get<bool>());
    EXPECT_FALSE(plat::ctl_dispatch({{"cmd", "im_send"}, {"raw", "00"}, {"relocate", {0}}})["ok"]
                     .get<bool>());
}

// What a handler read of the first record of a caps add, inside the callback (where the
// message is still the stand-in's own buffer and its pointers are valid).
struct read_back {
    qos_rc rc = QOS_EA_ERR_INVALID;
    qos_ea_init_data_hdr hdr{};
    std::vector<uint32_t> members, bases;
    uint16_t caps = 0;
};
read_back g_read;

int read_first_record(void *c, void *first)
{
    auto *info = static_cast<imc_msg_info *>(c);
    im_batch_iter it;
    const im_caps_record *r = nullptr;
    g_read = {};
    qos_rc rc = im_batch_begin(&it, first, info->msg_bytes, IM_COUNT_U32, nullptr);
    if (rc == QOS_EA_OK)
        rc = im_batch_next(&it, &r);
    if (rc == QOS_EA_OK)
        rc = im_batch_record_hdr(&it, r, &g_read.hdr);
    if (rc == QOS_EA_OK)
        rc = im_batch_check_ul_list(&it, &r->latest);
    if (rc == QOS_EA_OK) {
        g_read.caps = r->caps;
        for (uint32_t i = 0; i < r->latest.count; i++) {
            g_read.members.push_back(im_ul_list_ifh(&r->latest, i));
            const im_sat_base_info &b = r->latest.base_info[i];
            for (uint32_t k = 0; k < b.base_count; k++)
                g_read.bases.push_back(b.base_ifh_array[k]);
        }
    }
    g_read.rc = rc;
    g_seen.push_back({info->msg_bytes, {}});
    return 2;
}

TEST_F(ImTest, JsonRecordsArriveAsTheDriverDescribedThem)
{
    connect();
    imc_cb_reg reg{};
    reg.evm = g_evm;
    reg.filter = &filter;
    reg.msg_cb = read_first_record;
    ASSERT_EQ(imc_unregister_callback(g_ctx, g_handle, 0), 0);
    ASSERT_EQ(imc_register_callback(g_ctx, &reg, 0, &g_handle), 0);
    send({{"cmd", "im_send"},
          {"im_cmd", 26},
          {"records",
           {{{"ifh", "0x1000"},
             {"caps", 166},
             {"repl_type", 1},
             {"hdr",
              {{"policy_name", "pmap-a"},
               {"user_overhead", -20},
               {"qos_bw", 1000000},
               {"bng_flags", 3}}},
             {"latest", {{"ifhs", {0x1001, 0x1002}}, {"bases", {{1, 2}, {3}}}}}},
            {{"ifh", 0x2000}}}}});
    ASSERT_EQ(g_read.rc, QOS_EA_OK);
    EXPECT_EQ(g_read.caps, 166);
    EXPECT_STREQ(g_read.hdr.policy_name, "pmap-a");
    EXPECT_EQ(g_read.hdr.user_overhead_bytes, -20);
    EXPECT_EQ(g_read.hdr.qos_bw_kbps, 1000000u);
    EXPECT_EQ(g_read.hdr.bng_flags, 3);
    EXPECT_EQ(g_read.members, (std::vector<uint32_t>{0x1001, 0x1002}));
    EXPECT_EQ(g_read.bases, (std::vector<uint32_t>{1, 2, 3}));

    std::string err;
    plat::im_build_record r;
    EXPECT_FALSE(plat::im_build_record_from_json(26, {{"hdr", 5}}, &r, &err));
    EXPECT_FALSE(
        plat::im_build_record_from_json(26, {{"latest", {{"ifhs", {"x", {}}}}}}, &r, &err));
    EXPECT_FALSE(plat::im_build_record_from_json(26, {{"dpc_params", "abc"}}, &r, &err));
}

TEST_F(ImTest, RegistrationNeedsAMatchingFilter)
{
    void *ctx = nullptr;
    ASSERT_EQ(imc_control_server_bind(&bind_param, IMC_SCOPE_RP, &ctx), 0);
    EXPECT_NE(imc_control_server_bind(&bind_param, 3, &ctx), 0);
    imc_cb_reg reg{};
    reg.evm = g_evm;
    reg.msg_cb = on_message;
    uint32_t h = 0;
    EXPECT_EQ(imc_register_callback(ctx, &reg, 0, &h), IMC_ERR_INVALID); // no filter
    imc_msg_filter other = {IMC_FILTER_KIND_EA, 11, 31, 0};
    reg.filter = &other;
    EXPECT_EQ(imc_register_callback(ctx, &reg, 0, &h), IMC_ERR_INVALID); // another service
    other = {3, 10, 31, 0};
    EXPECT_EQ(imc_register_callback(ctx, &reg, 0, &h), IMC_ERR_INVALID); // not an agent
    reg.filter = &filter;
    EXPECT_EQ(imc_register_callback(nullptr, &reg, 0, &h), IMC_ERR_INVALID);
    EXPECT_EQ(imc_register_callback(ctx, &reg, 0, &h), 0);
    EXPECT_NE(h, 0u);
    EXPECT_EQ(imc_unregister_callback(ctx, h, 0), 0);
    EXPECT_EQ(imc_unregister_callback(ctx, h, 0), IMC_ERR_INVALID);
    EXPECT_EQ(imc_control_server_unbind(ctx), 0);
    EXPECT_EQ(imc_control_server_unbind(ctx), IMC_ERR_INVALID);
}

TEST_F(ImTest, NothingIsSentWithoutARegisteredAgent)
{
    plat::json ans =
        plat::ctl_dispatch({{"cmd", "im_send"}, {"im_cmd", 26}, {"records", plat::json::array()}});
    EXPECT_FALSE(ans["ok"].get<bool>());
    ans = plat::ctl_dispatch({{"cmd", "im_send"}});
    EXPECT_FALSE(ans["ok"].get<bool>());
}

TEST_F(ImTest, FaultsFailTheNamedCall)
{
    plat::fault_set("imc_control_server_bind", plat::fault_mode::once);
    ASSERT_EQ(event_conn_create(&conn_, g_evm, open_im, nullptr, 2), 0u);
    ASSERT_EQ(event_conn_notify(conn_, 0x7000, on_conn_event), 0u);
    ASSERT_EQ(event_conn_open(conn_), 0u);
    step();
    EXPECT_EQ(g_opens, 1);
    EXPECT_EQ(g_ctx, nullptr);
    EXPECT_FALSE(plat::im_registered());

    void *ctx = nullptr;
    ASSERT_EQ(imc_control_server_bind(&bind_param, IMC_SCOPE_LC, &ctx), 0);
    for (const char *call :
         {"imc_conn_ctx_to_connid", "imc_register_callback", "imc_ea_notif_reply"}) {
        plat::fault_set(call, plat::fault_mode::once);
        int id;
        uint32_t h;
        imc_cb_reg reg{g_evm, &filter, {}, on_message, nullptr};
        im_notif_reply reply{};
        int rc = std::string(call) == "imc_conn_ctx_to_connid" ? imc_conn_ctx_to_connid(ctx, 0, &id)
                 : std::string(call) == "imc_register_callback"
                     ? imc_register_callback(ctx, &reg, 0, &h)
                     : imc_ea_notif_reply(ctx, 1, &reply);
        EXPECT_EQ(rc, IMC_ERR_FAULT) << call;
    }
}

TEST_F(ImTest, ClosingTheConnectionStopsDeliveryUntilItReopens)
{
    plat::set_fake_clock(true);
    connect();
    void *first_ctx = g_ctx;
    plat::json ans = plat::ctl_dispatch({{"cmd", "im_conn"}, {"event", "close"}});
    EXPECT_EQ(ans["told"], 1);
    while (g_conn_events.back() == EVENT_CONN_OPENED)
        ASSERT_NE(step(), EVENT_KIND_NONE);
    EXPECT_EQ(g_conn_events.back(), EVENT_CONN_CLOSED);
    EXPECT_FALSE(plat::im_registered());
    EXPECT_FALSE(plat::ctl_dispatch({{"cmd", "im_send"}, {"im_cmd", 9}})["ok"].get<bool>());
    im_notif_reply reply{};
    EXPECT_EQ(imc_ea_notif_reply(first_ctx, 1, &reply), IMC_ERR_NOT_BOUND);

    plat::advance_ms(EVENT_CONN_REOPEN_MS);
    while (g_conn_events.back() != EVENT_CONN_OPENED)
        ASSERT_NE(step(), EVENT_KIND_NONE);
    EXPECT_EQ(g_opens, 2);
    EXPECT_TRUE(plat::im_registered());
    EXPECT_NE(g_ctx, first_ctx);
    EXPECT_FALSE(plat::ctl_dispatch({{"cmd", "im_conn"}, {"event", "bad"}})["ok"].get<bool>());
}

// The reply history is bounded in bytes, and a driver pages through it.
TEST_F(ImTest, ReplyHistoryIsBoundedAndPaged)
{
    void *ctx = nullptr;
    ASSERT_EQ(imc_control_server_bind(&bind_param, IMC_SCOPE_LC, &ctx), 0);
    auto reply_of = [&](uint16_t cmd, uint32_t n) {
        std::vector<uint32_t> ifhs(n, 7);
        im_notif_reply r{};
        r.cmd = cmd;
        r.ifh_array = ifhs.data();
        ASSERT_EQ(imc_ea_notif_reply(ctx, n, &r), 0);
    };
    // A reply larger than the whole bound is still kept, alone, until the next one.
    reply_of(IM_CMD_CAPS_ADD, uint32_t(plat::IM_REPLIES_KEEP_BYTES));
    ASSERT_EQ(plat::im_replies().size(), 1u);
    reply_of(IM_CMD_CAPS_ADD, 2);
    auto kept = plat::im_replies();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["seq"], 1);
    EXPECT_EQ(kept[0]["n"], 2);

    // Large replies and small ones alike: the latest run is kept whole, the oldest go first.
    for (uint32_t n : {8192u, 1u}) {
        size_t sent = n == 1 ? 3000 : 40;
        for (size_t i = 0; i < sent; i++)
            reply_of(i % 2 ? IM_CMD_CAPS_ADD : IM_CMD_EOR, n);
        kept = plat::im_replies();
        ASSERT_GT(kept.size(), n == 1 ? 200u : 2u);
        ASSERT_LT(kept.size(), sent);
        for (const auto &r : kept)
            ASSERT_EQ(r["ifhs"].size(), n);
    }
    uint64_t last = 3000 + 40 + 1; // seq of the latest reply
    EXPECT_EQ(kept.back()["seq"], last);
    EXPECT_EQ(kept.front()["seq"], last - kept.size() + 1);

    // Pages: from, limit and a command filter; "next" continues where the page stopped.
    plat::json page = plat::ctl_dispatch({{"cmd", "im_replies"}, {"from", last - 9}, {"limit", 4}});
    ASSERT_TRUE(page["ok"]);
    ASSERT_EQ(page["replies"].size(), 4u);
    EXPECT_EQ(page["replies"][0]["seq"], last - 9);
    EXPECT_EQ(page["next"], last - 5);
    EXPECT_EQ(page["dropped"], last + 1 - kept.size());
    page = plat::ctl_dispatch(
        {{"cmd", "im_replies"}, {"from", last - 5}, {"im_cmd", IM_CMD_CAPS_ADD}});
    for (const auto &r : page["replies"])
        EXPECT_EQ(r["cmd"], IM_CMD_CAPS_ADD);
    EXPECT_EQ(page["replies"].size(), 3u);
    EXPECT_EQ(page["next"], last + 1);
    // Asking from before the oldest kept reply starts at the oldest.
    page = plat::ctl_dispatch({{"cmd", "im_replies"}, {"limit", 1}});
    EXPECT_EQ(page["replies"][0]["seq"], kept.front()["seq"]);
    imc_control_server_unbind(ctx);
}

// A bundle member joining or leaving is announced once per attachment of the bundle and of its
// sub-interfaces, with the member and its member id as the affected list.
TEST_F(ImTest, MemberChangesNameTheBundlesAttachments)
{
    plat::doc_save("card", {{"interfaces",
                             {{{"ifh", 0x20}, {"pm_type", 1}},
                              {{"ifh", 0x21}, {"pm_type", 5}, {"parent_ifh", 0x20}},
                              {{"ifh", 0x30}, {"pm_type", 3}}}}});
    plat::doc_save("config", {{"attachments",
                               {{{"ifh", 0x20}, {"caps", 166}, {"hdr", {{"policy_name", "p"}}}},
                                {{"ifh", 0x30}, {"caps", 166}, {"hdr", {{"policy_name", "p"}}}},
                                {{"ifh", 0x21}, {"caps", 165}, {"hdr", {{"policy_name", "q"}}}}}}});
    connect();
    plat::im_replay_start();
    for (const char *op : {"add", "remove"}) {
        SCOPED_TRACE(op);
        send({{"cmd", "im_member"}, {"op", op}, {"bundle", 0x20}, {"member", 0x99}, {"ul_id", 5}});
        const auto *r = reinterpret_cast<const im_caps_record *>(g_seen.back().bytes.data());
        EXPECT_EQ(uint16_t(r->opcode), std::string(op) == "add" ? IM_CMD_UL_ADD : IM_CMD_UL_REM);
        ASSERT_EQ(uint32_t(r->bulk_count), 2u);
        const auto *second = reinterpret_cast<const im_caps_record *>(
            reinterpret_cast<const uint8_t *>(r) + r->record_len);
        EXPECT_EQ(uint32_t(r->ifh), 0x20u);
        EXPECT_EQ(uint16_t(r->caps), 166);
        EXPECT_EQ(uint32_t(second->ifh), 0x21u);
        EXPECT_EQ(uint16_t(second->caps), 165);
        ASSERT_EQ(uint32_t(second->affected.count), 1u);
        EXPECT_EQ(second->affected.ifh_array[0], 0x99u);
        uint64_t words[2];
        std::memcpy(words, second->affected.repl_data, sizeof words);
        EXPECT_EQ(bundle_data_repl_get_ulid(words[1], words[0]), 5u);
    }
    for (const plat::json &bad :
         {plat::json{{"cmd", "im_member"}, {"op", "add"}, {"bundle", 0x30 + 1}, {"member", 1}},
          plat::json{{"cmd", "im_member"}, {"op", "join"}, {"bundle", 0x20}, {"member", 1}},
          plat::json{{"cmd", "im_member"}, {"op", "add"}, {"bundle", 0x20}}}) {
        plat::json ans = plat::ctl_dispatch(bad);
        EXPECT_FALSE(ans["ok"].get<bool>()) << bad.dump();
    }
}

// The interface manager holds the attachments sent since the start as it holds config.json's: a
// member change names one attached since (after those of config.json, each once however often
// sent), and one detached since as it names a configured one detached.
TEST_F(ImTest, MemberChangesNameTheAttachmentsSentSince)
{
    plat::doc_save("card", {{"interfaces",
                             {{{"ifh", 0x20}, {"pm_type", 1}},
                              {{"ifh", 0x21}, {"pm_type", 5}, {"parent_ifh", 0x20}},
                              {{"ifh", 0x22}, {"pm_type", 5}, {"parent_ifh", 0x20}},
                              {{"ifh", 0x30}, {"pm_type", 3}}}}});
    plat::doc_save("config", {{"attachments",
                               {{{"ifh", 0x21}, {"caps", 165}, {"hdr", {{"policy_name", "q"}}}}}}});
    connect();
    plat::im_replay_start();
    using named_list = std::vector<std::pair<uint32_t, uint16_t>>;
    // The (ifh, caps) of each record of the latest batch, in order.
    auto named = [] {
        named_list out;
        const auto *r = reinterpret_cast<const im_caps_record *>(g_seen.back().bytes.data());
        for (uint32_t i = 0, n = r->bulk_count; i < n; i++) {
            out.emplace_back(uint32_t(r->ifh), uint16_t(r->caps));
            r = reinterpret_cast<const im_caps_record *>(reinterpret_cast<const uint8_t *>(r) +
                                                         r->record_len);
        }
        return out;
    };
    auto batch = [&](int im_cmd, uint32_t ifh, int caps, const char *policy) {
        plat::json rec = {{"ifh", ifh}, {"caps", caps}};
        if (policy)
            rec["hdr"] = {{"policy_name", policy}};
        send({{"cmd", "im_send"}, {"im_cmd", im_cmd}, {"records", {rec}}});
    };
    auto member = [&](const char *op) {
        send({{"cmd", "im_member"}, {"op", op}, {"bundle", 0x20}, {"member", 0x99}});
        return named();
    };
    batch(IM_CMD_CAPS_ADD, 0x22, 166, "r");
    batch(IM_CMD_CAPS_ADD, 0x30, 166, "r"); // not on the bundle
    batch(IM_CMD_CAPS_ADD, 0x20, 166, "p");
    batch(IM_CMD_CAPS_ADD, 0x21, 165, "s"); // replaces config.json's
    batch(IM_CMD_CAPS_ADD, 0x22, 166, "t");
    const named_list all{{0x21, 165}, {0x22, 166}, {0x20, 166}};
    EXPECT_EQ(member("remove"), all);
    batch(IM_CMD_CAPS_REM, 0x22, 166, nullptr);
    EXPECT_EQ(member("add"), all);
}

// Bandwidth notifications: a registered attribute callback gets each reported change on its own
// loop, as one record of attribute 28; registering again replaces the earlier registration.
std::vector<std::pair<uint32_t, uint32_t>> g_bw_seen;
int on_attr(void *, void *notif)
{
    const auto *r = static_cast<const imc_attr_notif *>(notif);
    const imc_attr_value *attr = r->attr;
    EXPECT_EQ(uint16_t(r->type), IMC_ATTR_NOTIF_VALUES);
    EXPECT_EQ(uint32_t(r->count), 1u);
    EXPECT_EQ(uint16_t(attr->id), IMC_ATTR_BANDWIDTH);
    EXPECT_EQ(uint64_t(attr->len), sizeof(uint32_t));
    g_bw_seen.push_back({uint32_t(r->ifh), *static_cast<const uint32_t *>(attr->value)});
    return 0;
}

TEST_F(ImTest, BandwidthChangesReachTheAttributeCallback)
{
    g_bw_seen.clear();
    plat::im_replay_start();
    EXPECT_FALSE(plat::ctl_dispatch({{"cmd", "im_attr_bw"}, {"ifh", 5}, {"kbps", 7}})["ok"]);
    imc_cb_reg reg{};
    reg.evm = g_evm;
    reg.msg_cb = on_attr;
    uint32_t h1 = 0, h2 = 0;
    ASSERT_EQ(imc_register_callback(nullptr, &reg, IMC_REG_ATTR_NOTIFY, &h1), 0);
    ASSERT_EQ(imc_register_callback(nullptr, &reg, IMC_REG_ATTR_NOTIFY, &h2), 0);
    imc_attr_query types[2] = {};
    uint32_t results[2] = {9, 9};
    EXPECT_EQ(imc_attr_register(nullptr, 2, types, h1, results), IMC_ERR_INVALID); // replaced
    ASSERT_EQ(imc_attr_register(nullptr, 2, types, h2, results), 0);
    EXPECT_EQ(results[1], 0u);

    ASSERT_TRUE(plat::ctl_dispatch({{"cmd", "im_attr_bw"}, {"ifh", 5}, {"kbps", 7}})["ok"]);
    EXPECT_TRUE(g_bw_seen.empty()); // not inside the control request: on the loop
    ASSERT_EQ(step(), EVENT_KIND_PULSE);
    EXPECT_EQ(g_bw_seen, (std::vector<std::pair<uint32_t, uint32_t>>{{5, 7}}));
    EXPECT_EQ(imc_unregister_callback(nullptr, h2, 0), 0);
    EXPECT_FALSE(plat::ctl_dispatch({{"cmd", "im_attr_bw"}, {"ifh", 5}, {"kbps", 7}})["ok"]);
}

// The bandwidth the stand-in answers for `ifh` through the attribute library; 0 with no value.
uint32_t queried_kbps(uint32_t ifh)
{
    im_attr_init_opts opts{};
    void *lib = nullptr;
    EXPECT_EQ(im_attr_init(512, &opts, &lib), 0);
    const uint32_t attr = IMC_ATTR_BANDWIDTH;
    im_attr_get2_req req{};
    req.count = 1;
    req.ifhs = &ifh;
    req.attr_count = 1;
    req.attr_ids = &attr;
    im_attr_get2_resp *resp = nullptr;
    int rc = im_attr_get2(lib, 0, &req, &resp);
    uint32_t kbps = rc == 0 ? *static_cast<const uint32_t *>(resp->items[0].value) : 0;
    im_attr_get2_free(lib, 0, 1, resp);
    return kbps;
}

// A reported bandwidth is what the interface manager holds: it outlives the program that
// reported it (a restarted program in the same directory gets it), until a driver edits the
// interface's speed in card.json, which is then the later word. Edits of anything else leave it.
TEST_F(ImTest, AReportedBandwidthOutlivesTheProgramUntilTheCardChangesThatSpeed)
{
    plat::json card = {{"interfaces",
                        {{{"ifh", 0x10}, {"bandwidth_kbps", 100000000}},
                         {{"ifh", 0x20}, {"bandwidth_kbps", 100000000}},
                         {{"ifh", 0x30}}}}};
    plat::doc_save("card", card);
    std::string err;
    (void)plat::im_attr_notify(0x10, 400000, &err);
    (void)plat::im_attr_notify(0x30, 5000, &err);
    // Another program in the same directory: nothing cached, no registration.
    plat::set_runtime_dir(dir_);
    EXPECT_EQ(queried_kbps(0x10), 400000u);
    EXPECT_EQ(queried_kbps(0x20), 100000000u);
    EXPECT_EQ(queried_kbps(0x30), 5000u);

    // While it is down, a driver changes 0x10's speed, and something else of 0x30.
    card["interfaces"][0]["bandwidth_kbps"] = "40000000";
    card["interfaces"][2]["name"] = "renamed";
    plat::doc_save("card", card);
    plat::set_runtime_dir(dir_);
    EXPECT_EQ(queried_kbps(0x10), 40000000u);
    EXPECT_EQ(queried_kbps(0x30), 5000u);
    // A report after the edit is the latest again; the card's value taken back is an edit too.
    (void)plat::im_attr_notify(0x10, 600000, &err);
    EXPECT_EQ(queried_kbps(0x10), 600000u);
    card["interfaces"][0]["bandwidth_kbps"] = 100000000;
    plat::doc_save("card", card);
    EXPECT_EQ(queried_kbps(0x10), 100000000u);

    plat::im_attr_reset();
    EXPECT_EQ(queried_kbps(0x30), 0u);
}

// An ANCP report sent is what the interface manager holds for the interface and caps: a later
// program in the same directory gets it in that attachment's header (and in no other), until
// config.json's attachment gives those fields another value, which is then the later word.
TEST_F(ImTest, AnAncpReportIsKeptForItsAttachmentUntilTheConfigurationChangesIt)
{
    plat::json att = {{"ifh", "0x21"}, {"caps", 166}, {"hdr", {{"policy_name", "p"}}}};
    plat::json other = {{"ifh", "0x21"}, {"caps", 165}, {"hdr", {{"policy_name", "q"}}}};
    plat::doc_save("config", {{"attachments", {att, other}}});
    plat::im_replay_start();
    plat::json report = {{"cmd", "im_ancp"}, {"ifh", 0x21}, {"kbps", 300000}};
    EXPECT_FALSE(plat::ctl_dispatch(report)["ok"]); // not sent: nothing is kept
    plat::set_runtime_dir(dir_);
    EXPECT_EQ(plat::im_ancp_applied(att), att);
    connect();
    report["l2_overhead"] = 12;
    report["intf_type"] = 65;
    send(report);

    plat::set_runtime_dir(dir_);
    plat::json applied = plat::im_ancp_applied(att);
    EXPECT_EQ(applied["hdr"]["qos_bw"], 300000);
    EXPECT_EQ(applied["hdr"]["l2_overhead"], 12);
    EXPECT_FALSE(applied["hdr"].contains("intf_type")); // the attachment's own
    EXPECT_EQ(plat::im_ancp_applied(other), other);

    // Edited while the program is down: the configuration's word is the later one.
    att["hdr"]["qos_bw"] = 100000;
    plat::doc_save("config", {{"attachments", {att, other}}});
    EXPECT_EQ(plat::im_ancp_applied(att), att);
    plat::im_attr_reset();
    att["hdr"].erase("qos_bw");
    EXPECT_EQ(plat::im_ancp_applied(att), att);
}

} // namespace
