// End to end: the shared library in its host process, requests sent as real messages to
// "/dev/tallyra_ea" from this process, counters and operational data driven and read through
// the host's control socket.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/evm/evm.h"
#include "platform/qos_engine/qos_engine.h"
#include "platform/runtime/runtime.h"
#include "statistics/tallyra_wire.h"
#include "tests/support/e2e.h"

namespace
{

// Walks one record through its whole life over the message channel: INIT sets a base, a create
// ties two classes to interface 0x1, a get reads a seeded counter back, a clear of an unknown key
// is refused, and a delete removes the record. Requests are stamped by head and mostly sent
// through status_reply, while the control socket seeds the counter and shows the operational data
// and pushed reports. The steps lean on each other, since the delete embeds the earlier create
// message and the last get expects the record gone.
void head(void *req, uint32_t code)
{
    auto *p = static_cast<uint8_t *>(req);
    uint16_t t = QOS_STATS_MSG_TYPE, st = QOS_STATS_MSG_SUBTYPE;
    // The request may sit in a plain byte vector, as INIT does, so the fields are copied in at
    // their offsets.
    memcpy(p, &t, 2);
    memcpy(p + 2, &st, 2);
    memcpy(p + offsetof(qos_stats_msg_head, req_code), &code, 4);
}

// A failed send comes back as 0 instead of a status from the host.
uint32_t status_reply(int coid, const void *req, size_t len)
{
    qos_stats_status_reply_msg r{};
    if (msg_send_timed(coid, req, len, &r, sizeof r, 10000) < 0)
        return 0;
    return r.status;
}

// Each test gets its own runtime directory and host process. The connection id stays -1 until the
// connect, so TearDown can skip the disconnect when SetUp stopped early.
class TallyraHost : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        host_ = std::make_unique<e2e::process>(TALLYRA_HOST_BIN, dir_);
        ASSERT_TRUE(host_->wait_ready()) << host_->output();
        // This process has to use the host's runtime directory before it connects by name.
        plat::set_runtime_dir(dir_.path());
        coid_ = msg_connect("/dev/tallyra_ea");
        ASSERT_GE(coid_, 0);
    }
    void TearDown() override
    {
        if (coid_ >= 0)
            msg_disconnect(coid_);
        host_.reset();
    }
    e2e::runtime_dir dir_;
    std::unique_ptr<e2e::process> host_;
    int coid_ = -1;
};

TEST_F(TallyraHost, CreateGetClearDeleteOverMessages)
{
    // INIT: network processor 0's queue statistics ids start at 100000.
    std::vector<uint8_t> init(sizeof(qos_stats_init_msg) + QOS_STATS_QBASE_ENTRY_BYTES, 0);
    head(init.data(), QOS_STATS_REQ_INIT);
    uint32_t one = 1, base = 100000;
    memcpy(&init[24], &one, 4);
    memcpy(&init[28], &base, 4);
    EXPECT_EQ(status_reply(coid_, init.data(), init.size()), QOS_STATS_STATUS_OK);

    // Seeded under id 10, the first class's counter, so that the later get has 5 packets to find.
    auto set = host_->request(
        {{"v", 1}, {"cmd", "prm.stats.set"}, {"np", 0}, {"id", 10}, {"pkts", 5}, {"bytes", 500}});
    ASSERT_TRUE(set.value("ok", false)) << set.dump();

    auto create = std::make_unique<qos_stats_create_msg>();
    memset(create.get(), 0, sizeof *create);
    head(create.get(), QOS_STATS_REQ_CREATE);
    create->qos_ifh = 0x1;
    create->num_classes = 2;
    create->classes[0].stats_id = 10;
    create->classes[0].node_flags = NODE_FLAG_LEAF;
    create->classes[0].serv_acct_id = 0x77;
    create->classes[1].stats_id = 20;
    create->classes[1].node_flags = NODE_FLAG_QLEAF;
    // This class brings the transmit, exceed and drop slots, which with the first class's match
    // counter make the 4 slots read below.
    create->classes[1].police_flags = POLICE_FLAG_QSTATS;
    qos_engine_make_node_handle(create->classes[1].node_handle, 2, true);
    EXPECT_EQ(status_reply(coid_, create.get(), sizeof *create), QOS_STATS_STATUS_OK);

    qos_stats_get_msg get{};
    head(&get, QOS_STATS_REQ_GET);
    get.qos_ifh = 0x1;
    auto reply = std::make_unique<reply_msg>();
    ASSERT_GE(msg_send_timed(coid_, &get, sizeof get, reply.get(), sizeof *reply, 10000), 0);
    EXPECT_EQ(reply->status, QOS_STATS_STATUS_OK);
    EXPECT_EQ(reply->slots[0].packets, 5u);

    auto oper = host_->request(
        {{"v", 1}, {"cmd", "edm.read"}, {"op", "datalist"}, {"path", "/oper/tallyra/allmaps"}});
    ASSERT_TRUE(oper.value("ok", false)) << oper.dump();
    ASSERT_EQ(oper["items"].size(), 1u);
    // u64 qos_ifh, u32 classes 2, u32 slots (1 match + transmit, exceed, one drop), network order.
    EXPECT_EQ(oper["items"][0]["hex"], "0000000000000001"
                                       "00000002"
                                       "00000004");

    qos_stats_key_msg clear{};
    head(&clear, QOS_STATS_REQ_CLEAR);
    clear.qos_ifh = 0x2;
    EXPECT_EQ(status_reply(coid_, &clear, sizeof clear), QOS_STATS_STATUS_NOT_FOUND);

    // DELETE v2 is longer than a create message and is received whole.
    auto v2 = std::make_unique<qos_stats_delete_v2_msg>();
    memset(v2.get(), 0, sizeof *v2);
    head(v2.get(), QOS_STATS_REQ_DELETE_V2);
    memcpy(&v2->create, create.get(), sizeof *create);
    // Two reports must follow: 0x77 from the flagged class, then 0x99, which belongs to no class
    // and is only listed as inactive.
    v2->create.classes[0].sa_flag = 1;
    v2->in_active_sa_cnt = 1;
    v2->in_active_sa_ids[0] = 0x99;
    EXPECT_EQ(status_reply(coid_, v2.get(), sizeof *v2), QOS_STATS_STATUS_OK);
    auto pushes = host_->request({{"v", 1}, {"cmd", "scol.pushes"}});
    ASSERT_TRUE(pushes.value("ok", false));
    ASSERT_EQ(pushes["items"].size(), 2u) << pushes.dump();
    EXPECT_EQ(pushes["items"][0]["id"], 0x77);
    EXPECT_EQ(pushes["items"][1]["id"], 0x99);

    get.qos_ifh = 0x1;
    ASSERT_GE(msg_send_timed(coid_, &get, sizeof get, reply.get(), sizeof *reply, 10000), 0);
    EXPECT_EQ(reply->status, QOS_STATS_STATUS_GET_FAILED);
}

} // namespace
