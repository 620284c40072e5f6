#include "platform/ctl/ctl_client.h"
#include "platform/ctl/ctl_server.h"
#include "platform/evm/evm.h"

#include <csignal>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/im/im_standin.h"
#include "platform/log/capture.h"
#include "platform/sysdb/sysdb.h"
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
        plat::ctl_unregister("big");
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

// Reads answer lines until `count` have come or the program closes; bounded by a poll timeout
// so that a missing answer fails the test instead of hanging it.
std::vector<plat::json> read_answers(int fd, size_t count, bool *closed = nullptr)
{
    std::vector<plat::json> answers;
    std::string got;
    char buf[65536];
    while (answers.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            if (closed)
                *closed = true;
            break;
        }
        got.append(buf, size_t(n));
        for (size_t nl; (nl = got.find('\n')) != std::string::npos; got.erase(0, nl + 1))
            answers.push_back(plat::json::parse(got.substr(0, nl)));
    }
    return answers;
}

TEST_F(CtlTest, MalformedLinesAreAnsweredWithAnError)
{
    int fd = plat::ctl_client_connect(sock_, 5000);
    ASSERT_GE(fd, 0);
    static const char nul_line[] = "{\"cmd\":\"ping\"}\0garbage\n";
    const std::string lines[] = {"\n", "  \r\n", std::string(nul_line, sizeof nul_line - 1)};
    for (const std::string &line : lines) {
        ASSERT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
        auto answers = read_answers(fd, 1);
        ASSERT_EQ(answers.size(), 1u) << line;
        EXPECT_FALSE(answers[0]["ok"]) << line;
        EXPECT_TRUE(answers[0]["error"].is_string());
    }
    // A line over the limit gets its error, then the connection closes.
    std::string too_long(CTL_MAX_LINE_BYTES + 10, 'x');
    send(fd, too_long.data(), too_long.size(), MSG_NOSIGNAL);
    bool closed = false;
    auto answers = read_answers(fd, 2, &closed);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0]["ok"]);
    EXPECT_NE(answers[0]["error"].get<std::string>().find("longer than"), std::string::npos);
    EXPECT_TRUE(closed);
    close(fd);
    EXPECT_TRUE(call({{"cmd", "ping"}})["ok"]); // the program serves on
}

TEST_F(CtlTest, FieldsOfTheWrongTypeAreRefusedByName)
{
    plat::sysdb_ctl_init();
    plat::log_register_ctl();
    plat::im_register_ctl();
    struct row {
        plat::json request;
        const char *field; // named in the error
    };
    const plat::json rec_caps_zz = {{{"ifh", 1}, {"caps", "zz"}}};
    const plat::json rec_big_extra = {{{"ifh", 1}, {"init_data_extra_bytes", 1ull << 40}}};
    const row rows[] = {
        {{{"cmd", "sysdb_set"}, {"path", "/cfg/a"}, {"value", "abc"}}, "\"value\""},
        {{{"cmd", "sysdb_set"}, {"path", "/cfg/a"}, {"value", 1e20}}, "\"value\""},
        {{{"cmd", "sysdb_set"}, {"path", "/cfg/a"}, {"value", -1}}, "\"value\""},
        {{{"cmd", "sysdb_set"}, {"path", "/cfg/a"}, {"value", 1ull << 32}}, "\"value\""},
        {{{"cmd", "debug_set"}, {"item", "/debug/qos-ea/events"}, {"on", "yes"}}, "\"on\""},
        {{{"cmd", "im_send"}, {"im_cmd", 26}, {"records", rec_caps_zz}}, "\"caps\""},
        {{{"cmd", "im_send"}, {"im_cmd", "abc"}}, "\"im_cmd\""},
        {{{"cmd", "im_send"}, {"im_cmd", 26}, {"records", rec_big_extra}},
         "\"init_data_extra_bytes\""},
        {{{"cmd", "im_replies"}, {"limit", "many"}}, "\"limit\""},
        {{{"cmd", "fault"}, {"call", "no_such_platform_call"}}, "\"call\""},
        {{{"cmd", "log_read"}, {"channel", "no/such/channel"}}, "\"channel\""},
    };
    for (const row &r : rows) {
        plat::json answer = call(r.request);
        EXPECT_FALSE(answer["ok"]) << r.request.dump();
        EXPECT_NE(answer["error"].get<std::string>().find(r.field), std::string::npos)
            << r.request.dump() << " -> " << answer.dump();
    }
    EXPECT_FALSE(call({{"cmd", "sysdb_get"}, {"path", "/cfg/a"}})["exists"]);
    // The same commands with good values still work.
    EXPECT_TRUE(call({{"cmd", "sysdb_set"}, {"path", "/cfg/a"}, {"value", "0xffffffff"}})["ok"]);
    EXPECT_EQ(call({{"cmd", "sysdb_get"}, {"path", "/cfg/a"}})["value"], 0xffffffffu);
    EXPECT_TRUE(call({{"cmd", "log_read"}, {"channel", "syslog"}})["ok"]);
}

// A client that asks for more than it reads gets its answers later; the loop serves others
// meanwhile and never waits on it.
TEST_F(CtlTest, AnswersWaitForASlowReaderWithoutHoldingTheLoop)
{
    const std::string blob(256 * 1024, 'b');
    plat::ctl_register("big", [&](const plat::json &) { return plat::json{{"blob", blob}}; });
    int slow = plat::ctl_client_connect(sock_, 5000);
    ASSERT_GE(slow, 0);
    const size_t count = 24; // 6 MiB of answers: far more than the socket holds
    std::string reqs;
    for (size_t i = 0; i < count; i++)
        reqs += "{\"v\": 1, \"cmd\": \"big\"}\n";
    ASSERT_EQ(send(slow, reqs.data(), reqs.size(), MSG_NOSIGNAL), ssize_t(reqs.size()));
    // Another client is answered while the slow one has not read anything.
    EXPECT_TRUE(call({{"cmd", "ping"}})["ok"]);
    auto answers = read_answers(slow, count);
    ASSERT_EQ(answers.size(), count);
    for (const auto &a : answers)
        EXPECT_EQ(a["blob"].get<std::string>().size(), blob.size());
    close(slow);
}

// Served without a loop: the server never blocks, and a queue past the bound closes the client.
TEST_F(CtlTest, AConnectionWhoseAnswersPileUpIsClosed)
{
    plat::ctl_register("big", [](const plat::json &) {
        return plat::json{{"blob", std::string(1u << 20, 'b')}};
    });
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    const std::string req = "{\"v\": 1, \"cmd\": \"big\"}\n";
    ASSERT_EQ(send(sv[1], req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    EXPECT_EQ(ctl_server_serve(sv[0]), CTL_SERVE_WRITE); // 1 MiB does not fit the socket
    int rc = CTL_SERVE_WRITE;
    for (size_t i = 0; i < 2 * CTL_MAX_QUEUED_BYTES / (1u << 20) && rc != -1; i++) {
        ASSERT_EQ(send(sv[1], req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
        rc = ctl_server_serve(sv[0]);
    }
    EXPECT_EQ(rc, -1); // sv[0] is closed and forgotten by the server
    close(sv[1]);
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

// Only the program's own user and root may drive it, whichever user the program runs as.
TEST(CtlPeerTest, OnlyTheProgramsOwnUserAndRootAreAllowed)
{
    struct {
        uid_t peer, own;
        bool allowed;
    } cases[] = {
        {1000, 1000, true}, {0, 1000, true},      {0, 0, true},         {1001, 1000, false},
        {1000, 0, false},   {65534, 1000, false}, {1000, 65534, false}, {uid_t(-1), 1000, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ctl_peer_allowed(c.peer, c.own), c.allowed) << c.peer << " on " << c.own;
}

// ---- From outside: a real program in a fresh runtime directory -----------------------------

// The socket is the owner's alone even when the program starts under a umask that would leave
// it open to every user; a client of the same user is served.
TEST(CtlProcessTest, TheSocketIsOwnerOnlyUnderAWideUmask)
{
    e2e::runtime_dir dir;
    mode_t old_mask = umask(0);
    e2e::process probe(KORV_PROBE_BIN, dir);
    umask(old_mask);
    ASSERT_TRUE(probe.wait_ready()) << probe.output();
    struct stat st {
    };
    ASSERT_EQ(stat(plat::ctl_socket_path(dir.path(), "korv_probe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(probe.request({{"cmd", "ping"}})["pid"], probe.pid());
    EXPECT_TRUE(probe.request({{"cmd", "stop"}})["ok"]);
    EXPECT_EQ(probe.wait_exit(), 0);
}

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

TEST(CtlProcessTest, AnUnreadableCardStopsTheProgramNamingFileAndPosition)
{
    e2e::runtime_dir dir;
    std::ofstream(dir.path() + "/card.json") << "{\n  \"nps\": 2,\n  \"node\": \n";
    e2e::process probe(KORV_PROBE_BIN, dir);
    EXPECT_EQ(probe.wait_exit(), 1);
    EXPECT_NE(probe.output().find(dir.path() + "/card.json: parse error at line 4"),
              std::string::npos)
        << probe.output();

    dir.write_doc("card", {{"node", {{"is_rp", "yes"}}}});
    e2e::process again(KORV_PROBE_BIN, dir);
    EXPECT_EQ(again.wait_exit(), 1);
    EXPECT_NE(again.output().find("\"node.is_rp\""), std::string::npos) << again.output();
}

TEST(CtlProcessTest, ASecondProgramOnTheSameDirectoryRefusesToStart)
{
    e2e::runtime_dir dir;
    e2e::process first(KORV_PROBE_BIN, dir);
    ASSERT_TRUE(first.wait_ready());
    e2e::process second(KORV_PROBE_BIN, dir);
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.output().find("pid " + std::to_string(first.pid()) + ")"), std::string::npos)
        << second.output();
    EXPECT_EQ(first.request({{"cmd", "ping"}})["pid"], first.pid()); // its socket is its own
    EXPECT_TRUE(first.request({{"cmd", "stop"}})["ok"]);
    EXPECT_EQ(first.wait_exit(), 0);
    e2e::process third(KORV_PROBE_BIN, dir); // the lock went with the first one
    EXPECT_TRUE(third.wait_ready());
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
