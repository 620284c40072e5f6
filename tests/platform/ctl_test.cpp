#include "platform/ctl/ctl_client.h"
#include "platform/ctl/ctl_server.h"
#include "platform/evm/evm.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
        plat::ctl_set_narrowing("big", "");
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
    // A line over the limit gets its error, then the connection closes. The client can send the
    // whole line and read the error, instead of meeting a reset in the middle of its send.
    std::string too_long(2 * CTL_MAX_LINE_BYTES, 'x');
    timeval bound{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    EXPECT_EQ(send(fd, too_long.data(), too_long.size(), MSG_NOSIGNAL), ssize_t(too_long.size()))
        << std::strerror(errno);
    bool closed = false;
    auto answers = read_answers(fd, 2, &closed);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0]["ok"]);
    EXPECT_NE(answers[0]["error"].get<std::string>().find("longer than"), std::string::npos);
    EXPECT_TRUE(closed);
    close(fd);
    EXPECT_TRUE(call({{"cmd", "ping"}})["ok"]); // the program serves on
}

// A client that ends its side right after its last request, newline or not, gets every answer.
TEST_F(CtlTest, RequestsBeforeTheClientsEndAreAllAnswered)
{
    struct {
        std::string sent;
        std::vector<bool> ok; // the answers expected, in order
    } cases[] = {
        {"{\"v\": 1, \"cmd\": \"ping\"}", {true}},
        {"{\"v\": 1, \"cmd\": \"ping\"}\n{\"v\": 1, \"cmd\": \"nope\"}", {true, false}},
        {"{\"v\": 1, \"cmd\": \"ping\"}\n", {true}},
    };
    for (const auto &c : cases) {
        int fd = plat::ctl_client_connect(sock_, 5000);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), ssize_t(c.sent.size()));
        shutdown(fd, SHUT_WR);
        bool closed = false;
        auto answers = read_answers(fd, c.ok.size() + 1, &closed);
        ASSERT_EQ(answers.size(), c.ok.size()) << c.sent;
        for (size_t i = 0; i < answers.size(); i++)
            EXPECT_EQ(answers[i]["ok"], c.ok[i]) << c.sent << " -> " << answers[i].dump();
        EXPECT_TRUE(closed) << c.sent;
        close(fd);
    }
}

// A client that sends thousands of requests at once does not hold the loop: another client that
// comes while they are answered is answered before the batch is done.
TEST_F(CtlTest, AnotherClientIsAnsweredWhileABatchIsAnswered)
{
    constexpr int batch = 4000;
    std::atomic<int> answered{0}, seen_by_other{-1}, other{-1};
    plat::ctl_register("where", [&](const plat::json &) {
        // The other client arrives while the first request of the batch is answered.
        if (answered++ == 0) {
            int fd = plat::ctl_client_connect(sock_, 5000);
            const std::string req = "{\"v\": 1, \"cmd\": \"big\"}\n";
            send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            other = fd;
        }
        return plat::json{{"ok", true}};
    });
    plat::ctl_register("big", [&](const plat::json &) {
        seen_by_other = answered.load();
        return plat::json{{"ok", true}};
    });
    int first = plat::ctl_client_connect(sock_, 5000);
    ASSERT_GE(first, 0);
    std::string reqs;
    for (int i = 0; i < batch; i++)
        reqs += "{\"v\": 1, \"cmd\": \"where\"}\n";
    ASSERT_EQ(send(first, reqs.data(), reqs.size(), MSG_NOSIGNAL), ssize_t(reqs.size()));
    EXPECT_EQ(read_answers(first, batch).size(), size_t(batch));
    ASSERT_GE(other.load(), 0);
    EXPECT_EQ(read_answers(other, 1).size(), 1u);
    // Between its arrival and its answer only a few of the batch's requests were answered.
    EXPECT_GE(seen_by_other.load(), 1);
    EXPECT_LT(seen_by_other.load(), 16);
    close(first);
    close(other);
}

// The cap on unread answers is checked as they are made, not once a whole batch is answered.
TEST_F(CtlTest, AnswersStopAtTheCapNotAtTheEndOfTheBatch)
{
    constexpr size_t answer_bytes = 1u << 20, batch = 40;
    size_t made = 0;
    plat::ctl_register("big", [&](const plat::json &) {
        made++;
        return plat::json{{"blob", std::string(answer_bytes, 'b')}};
    });
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    std::string reqs;
    for (size_t i = 0; i < batch; i++)
        reqs += "{\"v\": 1, \"cmd\": \"big\"}\n";
    ASSERT_EQ(send(sv[1], reqs.data(), reqs.size(), MSG_NOSIGNAL), ssize_t(reqs.size()));
    int rc = 0;
    for (size_t turn = 0; turn < batch && rc >= 0; turn++)
        rc = ctl_server_serve(sv[0]); // nobody reads sv[1]
    EXPECT_EQ(rc, -1);
    EXPECT_LE(made, CTL_MAX_QUEUED_BYTES / answer_bytes + CTL_REQUESTS_PER_TURN);
    close(sv[1]);
}

// Past the limit a client is told why and closed; the connected ones are served on, and a
// place that frees up is taken again.
TEST_F(CtlTest, ClientsPastTheLimitAreToldAndClosed)
{
    std::vector<int> fds;
    for (size_t i = 0; i < CTL_MAX_CLIENTS; i++) {
        int fd = plat::ctl_client_connect(sock_, 5000);
        ASSERT_GE(fd, 0);
        plat::json answer;
        ASSERT_TRUE(plat::ctl_client_request(fd, {{"cmd", "ping"}}, &answer, 5000)) << i;
        fds.push_back(fd);
    }
    int extra = plat::ctl_client_connect(sock_, 5000);
    ASSERT_GE(extra, 0);
    bool closed = false;
    auto told = read_answers(extra, 2, &closed);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_FALSE(told[0]["ok"]);
    EXPECT_NE(told[0]["error"].get<std::string>().find(
                  "serves at most " + std::to_string(CTL_MAX_CLIENTS) + " control connections"),
              std::string::npos)
        << told[0];
    EXPECT_TRUE(closed);
    close(extra);

    plat::json answer;
    EXPECT_TRUE(plat::ctl_client_request(fds.front(), {{"cmd", "ping"}}, &answer, 5000));
    // A client that ends its side is closed by the server once answered: its place is free.
    shutdown(fds.back(), SHUT_WR);
    closed = false;
    EXPECT_TRUE(read_answers(fds.back(), 1, &closed).empty());
    EXPECT_TRUE(closed);
    close(fds.back());
    fds.pop_back();
    EXPECT_TRUE(call({{"cmd", "ping"}})["ok"]);
    for (int fd : fds)
        close(fd);
}

// At the limit, the client idle longest gives way to a new one (an operator is never locked out
// by idle clients): it is told why and closed, the newcomer is served, the others stay.
TEST_F(CtlTest, AtTheLimitTheClientIdleLongestGivesWayToANewOne)
{
    plat::set_fake_clock(true);
    std::vector<int> fds;
    for (size_t i = 0; i < CTL_MAX_CLIENTS; i++) {
        int fd = plat::ctl_client_connect(sock_, 5000);
        ASSERT_GE(fd, 0);
        plat::json answer;
        ASSERT_TRUE(plat::ctl_client_request(fd, {{"cmd", "ping"}}, &answer, 5000)) << i;
        fds.push_back(fd);
        if (i == 0)
            plat::advance_ms(10); // the first is idle longest
    }
    plat::advance_ms(CTL_GIVE_WAY_IDLE_MS);
    plat::json answer;
    EXPECT_TRUE(call({{"cmd", "ping"}})["ok"]);
    bool closed = false;
    auto told = read_answers(fds.front(), 2, &closed);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0]["error"].get<std::string>().find("was idle longest and gave way"),
              std::string::npos)
        << told[0];
    EXPECT_TRUE(closed);
    for (size_t i = 1; i < fds.size(); i++)
        EXPECT_TRUE(plat::ctl_client_request(fds[i], {{"cmd", "ping"}}, &answer, 5000)) << i;
    for (int fd : fds)
        close(fd);
}

// A client that neither sends nor reads is closed after the idle time of the platform's clock;
// one that keeps talking stays.
TEST_F(CtlTest, AnIdleClientIsClosedAfterTheIdleTime)
{
    plat::set_fake_clock(true);
    int idle = plat::ctl_client_connect(sock_, 5000);
    int busy = plat::ctl_client_connect(sock_, 5000);
    ASSERT_GE(idle, 0);
    ASSERT_GE(busy, 0);
    plat::json answer;
    ASSERT_TRUE(plat::ctl_client_request(idle, {{"cmd", "ping"}}, &answer, 5000));
    // Served after the idle one on the one loop: the idle client's turn is over, its time taken.
    ASSERT_TRUE(plat::ctl_client_request(busy, {{"cmd", "ping"}}, &answer, 5000));
    plat::advance_ms(CTL_IDLE_TIMEOUT_MS - 1000);
    ASSERT_TRUE(plat::ctl_client_request(busy, {{"cmd", "ping"}}, &answer, 5000));
    plat::advance_ms(1000);
    bool closed = false;
    EXPECT_TRUE(read_answers(idle, 1, &closed).empty());
    EXPECT_TRUE(closed);
    EXPECT_TRUE(plat::ctl_client_request(busy, {{"cmd", "ping"}}, &answer, 5000));
    close(idle);
    close(busy);
}

// A client of another user is refused on every socket of the program: the control socket tells
// it why, the request-message socket closes. Connecting as another user needs root: the child
// takes uid 65534 as its effective uid (which the peer credentials carry) while keeping root's
// file-system uid to reach the sockets past their owner-only mode.
TEST_F(CtlTest, ClientsOfAnotherUserAreRefusedOnEverySocket)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "connecting as another user needs root";
    const std::string dev_sock = dir_ + "/dev/ctl_test.sock";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (seteuid(65534) != 0)
            _exit(10);
        setfsuid(0);
        // The ending of a connection, within a bound: a line (or none), then the close.
        auto ending = [](const std::string &path, std::string *line) {
            int fd = plat::ctl_client_connect(path, 5000);
            if (fd < 0)
                return false;
            char buf[4096];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 10000) <= 0)
                    return false;
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n <= 0)
                    return true;
                line->append(buf, size_t(n));
            }
        };
        std::string told, dev_told;
        if (!ending(sock_, &told) ||
            told.find("takes only uid 0 or root; this client runs as uid 65534") ==
                std::string::npos)
            _exit(11);
        if (!ending(dev_sock, &dev_told) || !dev_told.empty())
            _exit(12);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10)
        GTEST_SKIP() << "this root may not change its uid";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: control socket, 12: message socket";
    EXPECT_TRUE(call({{"cmd", "ping"}})["ok"]);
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

// An answer larger than a connection may leave unread is not sent: the driver is told its size,
// the limit and how the command is asked for part of it, and its connection serves on (before,
// the connection was closed with no word). A command that cannot be narrowed says so.
TEST_F(CtlTest, AnAnswerTooLargeIsRefusedWithHowToNarrowIt)
{
    const size_t blob = CTL_MAX_ANSWER_BYTES;
    plat::ctl_register("big", [&](const plat::json &req) {
        return plat::json{{"blob", std::string(req.value("part", false) ? 10 : blob, 'b')}};
    });
    plat::ctl_register("where", [&](const plat::json &) {
        return plat::json{{"blob", std::string(blob, 'w')}};
    });
    plat::ctl_set_narrowing("big", "ask with \"part\"");
    // Answers of 16 MiB built, measured and refused under the sanitizers on a loaded machine take
    // seconds: the waits are generous, the limit is what is checked.
    const int wait_ms = 60000;
    int fd = plat::ctl_client_connect(sock_, wait_ms);
    ASSERT_GE(fd, 0);
    plat::json answer;
    ASSERT_TRUE(plat::ctl_client_request(fd, {{"cmd", "big"}}, &answer, wait_ms)) << answer.dump();
    EXPECT_EQ(answer["ok"], false);
    size_t bytes = answer.value("answer_bytes", size_t(0));
    EXPECT_GT(bytes, blob);
    EXPECT_EQ(answer["limit_bytes"], CTL_MAX_ANSWER_BYTES);
    std::string digits = std::to_string(bytes); // 8 digits: just over 16 MiB
    ASSERT_EQ(digits.size(), 8u);
    EXPECT_EQ(answer["error"], "the answer to big is " + digits.substr(0, 2) + "," +
                                   digits.substr(2, 3) + "," + digits.substr(5) +
                                   " bytes, more than the 16,777,216 bytes a control answer may "
                                   "take: ask with \"part\"");
    ASSERT_TRUE(plat::ctl_client_request(fd, {{"cmd", "big"}, {"part", true}}, &answer, wait_ms));
    EXPECT_EQ(answer["blob"], std::string(10, 'b'));
    ASSERT_TRUE(plat::ctl_client_request(fd, {{"cmd", "where"}}, &answer, wait_ms));
    EXPECT_EQ(
        answer["error"].get<std::string>().substr(answer["error"].get<std::string>().find(':')),
        ": the command cannot be asked for part of it");
    close(fd);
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

// ---- The lock of one program per name and runtime directory --------------------------------

// Another process holding "ctl/<name>.lock", its pid file naming whom the test chooses; killed
// and reaped (so that its lock is gone) by release().
class lock_holder
{
  public:
    // `named` is the pid the file names; 0 names the holder itself, -1 leaves the file empty.
    lock_holder(const std::string &path, pid_t named)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || flock(fd, LOCK_EX) != 0)
                _exit(1);
            std::string text = named < 0 ? "" : std::to_string(named ? named : getpid()) + "\n";
            if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) < 0 ||
                write(ready[1], "x", 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char c;
        held_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~lock_holder() { release(); }
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }
    void release()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// A child that has ended: reaped (its pid names nobody) or left a zombie.
pid_t ended_child(bool reap)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    siginfo_t info{};
    if (reap)
        waitpid(pid, nullptr, 0);
    else
        waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT); // ended, not reaped: a zombie
    return pid;
}

class CtlLockTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        plat_ctl_set_name("lock_test");
        mkdir((dir_ + "/ctl").c_str(), 0755);
        path_ = dir_ + "/ctl/lock_test.lock";
        plat::set_fake_clock(true); // the waits are the platform clock's
    }
    void TearDown() override
    {
        plat_ctl_set_name(nullptr);
        RuntimeDirTest::TearDown();
    }
    std::string path_;
};

// A holder whose pid is gone, a zombie, or not written yet is going away (a program killed a
// moment ago, which the kernel still tears down): a start waits for it and then runs.
TEST_F(CtlLockTest, AStartWaitsForAHolderThatIsGoingAway)
{
    pid_t zombie = ended_child(false), gone = ended_child(true);
    const struct {
        const char *what;
        pid_t named;
    } cases[] = {{"zombie", zombie}, {"gone", gone}, {"no pid yet", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        lock_holder holder(path_, c.named);
        ASSERT_TRUE(holder.held());
        // The holder ends 200 ms of platform time into the wait.
        uint64_t start_ms = plat::now_ms();
        int watch = plat::clock_watch([&](uint64_t now_ms) {
            if (now_ms >= start_ms + 200)
                holder.release();
        });
        EXPECT_EQ(ctl_server_lock(&error), 0) << error;
        plat::clock_unwatch(watch);
        EXPECT_GE(plat::now_ms(), start_ms + 200);
        EXPECT_LT(plat::now_ms(), start_ms + CTL_LOCK_WAIT_MS);
        plat_ctl_set_name((std::string("lock_test_") + std::to_string(&c - cases)).c_str());
        path_ = dir_ + "/ctl/" + plat_ctl_name() + ".lock";
    }
    waitpid(zombie, nullptr, 0);
}

// A live holder is refused at once, without a wait; one that is still going away when the wait
// is over is refused then, saying so.
TEST_F(CtlLockTest, ALiveHolderIsRefusedAtOnceAndAnEndingOneAfterTheWait)
{
    {
        lock_holder live(path_, 0);
        ASSERT_TRUE(live.held());
        uint64_t start_ms = plat::now_ms();
        std::string error;
        EXPECT_EQ(ctl_server_lock(&error), -1);
        EXPECT_EQ(plat::now_ms(), start_ms);
        EXPECT_NE(error.find("another lock_test (pid " + std::to_string(live.pid()) + ") runs"),
                  std::string::npos)
            << error;
    }
    pid_t zombie = ended_child(false);
    lock_holder stuck(path_, zombie);
    ASSERT_TRUE(stuck.held());
    uint64_t start_ms = plat::now_ms();
    std::string error;
    EXPECT_EQ(ctl_server_lock(&error), -1);
    EXPECT_GE(plat::now_ms(), start_ms + CTL_LOCK_WAIT_MS);
    EXPECT_NE(error.find("(pid " + std::to_string(zombie) + ") is still ending"), std::string::npos)
        << error;
    stuck.release();
    waitpid(zombie, nullptr, 0);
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
