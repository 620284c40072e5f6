#include "platform/ctl/ctl_client.h"
#include "platform/ctl/ctl_server.h"
#include "platform/evm/evm.h"

#include <csignal>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "tests/support/e2e.h"
#include "tests/support/runtime_fixture.h"

namespace
{

// The control socket served by an in-process event loop: requests are answered on the loop.
class CtlTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        plat_ctl_set_name("ctl_test");
        evm_ = event_manager_create(nullptr, "/dev/ctl_test", 0, 0);
        ASSERT_NE(evm_, nullptr);
        ASSERT_EQ(event_main_manager(), evm_);
        loop_ = std::thread([this] {
            event_context_t ctx{};
            ctx.evm = evm_;
            while (event_block(&ctx) == 0) {
                loop_thread_id_ = std::this_thread::get_id();
                zel_event_dispatch(&ctx, 0);
            }
        });
        sock_ = plat::ctl_socket_path(dir_, "ctl_test");
    }
    void TearDown() override
    {
        event_manager_stop(evm_);
        loop_.join();
        event_manager_destroy(evm_);
        plat::ctl_unregister("where");
        RuntimeDirTest::TearDown();
    }
    plat::json call(const plat::json &req)
    {
        plat::json answer;
        plat::ctl_client_call(sock_, req, &answer, 5000);
        return answer;
    }
    event_mgr_t *evm_ = nullptr;
    std::thread loop_;
    std::atomic<std::thread::id> loop_thread_id_;
    std::string sock_;
};

TEST_F(CtlTest, HandlersRunOnTheMainLoop)
{
    std::atomic<std::thread::id> handler_thread;
    plat::ctl_register("where", [&](const plat::json &) {
        handler_thread = std::this_thread::get_id();
        return plat::json{{"ok", true}};
    });
    plat::json answer = call({{"cmd", "where"}});
    EXPECT_TRUE(answer["ok"]);
    EXPECT_EQ(handler_thread.load(), loop_thread_id_.load());
    EXPECT_NE(handler_thread.load(), std::this_thread::get_id());
}

TEST_F(CtlTest, BuiltInCommands)
{
    plat::json ping = call({{"cmd", "ping"}});
    EXPECT_TRUE(ping["ok"]);
    EXPECT_EQ(ping["program"], "ctl_test");

    EXPECT_TRUE(call({{"cmd", "fault"}, {"call", "msg_reply"}, {"mode", "once"}})["ok"]);
    EXPECT_TRUE(plat::fault_hit("msg_reply"));
    EXPECT_FALSE(plat::fault_hit("msg_reply"));
    EXPECT_FALSE(call({{"cmd", "fault"}, {"call", "x"}, {"mode", "sometimes"}})["ok"]);
    EXPECT_FALSE(call({{"cmd", "fault"}})["ok"]);

    EXPECT_FALSE(call({{"cmd", "clock"}, {"advance_ms", 5}})["ok"]); // real time cannot move
    plat::json fake = call({{"cmd", "clock"}, {"fake", true}});
    ASSERT_TRUE(fake["ok"]);
    plat::json moved = call({{"cmd", "clock"}, {"advance_ms", 1500}});
    EXPECT_EQ(moved["now_ms"].get<uint64_t>(), fake["now_ms"].get<uint64_t>() + 1500);
}

TEST_F(CtlTest, BadRequestsAreAnsweredAndTheConnectionStays)
{
    int fd = plat::ctl_client_connect(sock_, 5000);
    ASSERT_GE(fd, 0);
    const char junk[] = "not json\n{\"v\": 1}\n{\"v\": 9, \"cmd\": \"ping\"}\n{\"cmd\": \"nope\"}\n"
                        "{\"v\": \"1\", \"cmd\": \"ping\"}\n"
                        "{\"cmd\": \"fault\", \"call\": \"x\", \"mode\": 5}\n";
    ASSERT_EQ(send(fd, junk, sizeof(junk) - 1, MSG_NOSIGNAL), ssize_t(sizeof(junk) - 1));
    std::string got;
    char buf[4096];
    while (std::count(got.begin(), got.end(), '\n') < 6) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        ASSERT_GT(n, 0);
        got.append(buf, n);
    }
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 6);
    EXPECT_EQ(got.find("\"ok\":true"), std::string::npos);
    plat::json answer;
    ASSERT_TRUE(plat::ctl_client_request(fd, {{"cmd", "ping"}}, &answer, 5000));
    EXPECT_TRUE(answer["ok"]);
    close(fd);
}

TEST_F(CtlTest, AnswersThatAreNotUtf8AreStillSent)
{
    plat::ctl_register("where", [](const plat::json &) {
        return plat::json{{"ok", true}, {"text", std::string("a\xff\xfe")}};
    });
    plat::json answer = call({{"cmd", "where"}});
    EXPECT_TRUE(answer["ok"]);
    EXPECT_TRUE(answer["text"].is_string());
}

TEST_F(CtlTest, StopEndsTheMainLoop)
{
    EXPECT_TRUE(call({{"cmd", "stop"}})["ok"]);
    loop_.join();
    loop_ = std::thread([] {}); // TearDown joins again
}

// ---- From outside: a real program in a fresh runtime directory -----------------------------

TEST(CtlProcessTest, ProgramAnswersAndStopsWithExitCodeZero)
{
    e2e::runtime_dir dir;
    e2e::process probe(KORV_PROBE_BIN, dir);
    ASSERT_TRUE(probe.wait_ready()) << probe.output();
    EXPECT_EQ(probe.request({{"cmd", "ping"}})["pid"], probe.pid());
    EXPECT_TRUE(probe.request({{"cmd", "stop"}})["ok"]);
    EXPECT_EQ(probe.wait_exit(), 0);
}

TEST(CtlProcessTest, FaultNamedAtStartFailsTheStartUpStep)
{
    e2e::runtime_dir dir;
    e2e::process probe(KORV_PROBE_BIN, dir, {{}, {{"KORV_FAULTS", "event_manager_create:once"}}});
    EXPECT_EQ(probe.wait_exit(), 1);
}

TEST(CtlProcessTest, SignalsEndTheProgram)
{
    e2e::runtime_dir dir;
    for (int sig : {SIGTERM, SIGKILL}) {
        e2e::process probe(KORV_PROBE_BIN, dir);
        ASSERT_TRUE(probe.wait_ready());
        EXPECT_TRUE(probe.kill(sig));
        EXPECT_EQ(probe.wait_exit(), 128 + sig);
        EXPECT_FALSE(probe.kill(sig));
    }
}

} // namespace
