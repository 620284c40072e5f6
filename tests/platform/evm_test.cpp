#include "platform/evm/evm.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/evm/heap_trim.h"
#include "tests/support/event_loop_fixture.h"

namespace
{

class EvmTest : public e2e::EventLoopTest
{
  protected:
    void SetUp() override
    {
        EventLoopTest::SetUp();
        open_loop("/dev/evm_test");
    }
    void TearDown() override
    {
        close_loop();
        EventLoopTest::TearDown();
    }
};

struct recorder {
    std::vector<intptr_t> values;
    std::vector<uint32_t> causes;
    int opens = 0;
    int open_answer = 7;
};

void record_pulse(event_pulse_t *p)
{
    static_cast<recorder *>(p->arg)->values.push_back(reinterpret_cast<intptr_t>(p->value));
}

TEST_F(EvmTest, PulsesSentFromAnotherThreadArriveInOrder)
{
    recorder rec;
    ASSERT_EQ(event_async_attach(evm_, 1, record_pulse, &rec), 1);
    EXPECT_EQ(event_async_attach(evm_, 1, record_pulse, &rec), -1); // one handler per code
    constexpr int n = 500;
    std::thread sender([this] {
        for (intptr_t i = 1; i <= n; i++)
            ASSERT_EQ(event_send_async(evm_, 1, reinterpret_cast<void *>(i)), 0);
    });
    while (rec.values.size() < n)
        ASSERT_EQ(step(), EVENT_KIND_PULSE);
    sender.join();
    for (int i = 0; i < n; i++)
        ASSERT_EQ(rec.values[i], i + 1);
    errno = 0;
    EXPECT_EQ(event_send_async(evm_, 2, nullptr), -1); // nobody listens on code 2
    EXPECT_EQ(errno, ENOENT);
}

// A sender that kept a manager's pointer past its destroy (a server's notification connection
// outliving the loop it was opened on) is refused, not let write into freed memory.
TEST_F(EvmTest, ASendToADestroyedManagerIsRefused)
{
    recorder rec;
    event_mgr_t *other = event_manager_create(nullptr, nullptr, 0, 0);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(event_async_attach(other, 3, record_pulse, &rec), 3);
    ASSERT_EQ(event_send_async(other, 3, nullptr), 0);
    event_manager_destroy(other);
    errno = 0;
    EXPECT_EQ(event_send_async(other, 3, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

void count_tick(event_timer_t *, void *arg)
{
    ++*static_cast<int *>(arg);
}

TEST_F(EvmTest, RealClockTimerFiresPeriodically)
{
    int ticks = 0;
    event_timer_t *t = event_timer_create(evm_, 5, 5, count_tick, &ticks);
    ASSERT_NE(t, nullptr);
    while (ticks < 3)
        ASSERT_EQ(step(), EVENT_KIND_TIMER);
    event_timer_destroy(t);
}

TEST_F(EvmTest, FakeClockTimerFiresOnlyWhenTimeIsAdvancedPastItsExpiry)
{
    plat::set_fake_clock(true);
    recorder rec;
    ASSERT_EQ(event_async_attach(evm_, 9, record_pulse, &rec), 9);
    int ticks = 0;
    ASSERT_NE(event_timer_create(evm_, 1000, 1000, count_tick, &ticks), nullptr);

    plat::advance_ms(999);
    ASSERT_EQ(event_send_async(evm_, 9, nullptr), 0); // a marker: comes first when nothing is due
    EXPECT_EQ(step(), EVENT_KIND_PULSE);
    EXPECT_EQ(ticks, 0);

    plat::advance_ms(1);
    EXPECT_EQ(step(), EVENT_KIND_TIMER);
    EXPECT_EQ(ticks, 1);

    // Advanced from another thread while the loop is blocked: the clock watch wakes it.
    std::thread mover([] { plat::advance_ms(1000); });
    EXPECT_EQ(step(), EVENT_KIND_TIMER);
    mover.join();
    EXPECT_EQ(ticks, 2);

    // Missed periods coalesce into one expiry.
    plat::advance_ms(5000);
    EXPECT_EQ(step(), EVENT_KIND_TIMER);
    ASSERT_EQ(event_send_async(evm_, 9, nullptr), 0);
    EXPECT_EQ(step(), EVENT_KIND_PULSE);
    EXPECT_EQ(ticks, 3);
}

TEST_F(EvmTest, DestroyedTimerNeverFires)
{
    plat::set_fake_clock(true);
    recorder rec;
    ASSERT_EQ(event_async_attach(evm_, 9, record_pulse, &rec), 9);
    int ticks = 0;
    event_timer_t *t = event_timer_create(evm_, 10, 0, count_tick, &ticks);
    plat::advance_ms(10);
    event_timer_destroy(t);
    ASSERT_EQ(event_send_async(evm_, 9, nullptr), 0);
    EXPECT_EQ(step(), EVENT_KIND_PULSE);
    EXPECT_EQ(ticks, 0);
}

int open_cb(void *ctx)
{
    auto *rec = static_cast<recorder *>(ctx);
    rec->opens++;
    return rec->open_answer;
}

void conn_cb(event_conn_t *, uint32_t cause, void *ctx)
{
    static_cast<recorder *>(ctx)->causes.push_back(cause);
}

TEST_F(EvmTest, ConnectionOpensClosesOnPeerReportAndOpensAgain)
{
    plat::set_fake_clock(true);
    recorder rec;
    event_conn_t *conn = nullptr;
    ASSERT_EQ(event_conn_create(&conn, evm_, open_cb, &rec, 2), 0u);
    ASSERT_EQ(event_conn_notify(conn, 0x7000, conn_cb), 0u);
    ASSERT_EQ(event_conn_open(conn), 0u);
    EXPECT_EQ(rec.opens, 0); // the open callback runs from the loop, not inside the call

    EXPECT_EQ(step(), EVENT_KIND_CONN_OPEN);
    EXPECT_EQ(step(), EVENT_KIND_CONN_EVENT);
    EXPECT_EQ(rec.causes, std::vector<uint32_t>{EVENT_CONN_OPENED});
    EXPECT_TRUE(event_conn_is_open(conn));

    std::thread peer([] { EXPECT_EQ(event_conn_report(7, EVENT_CONN_CLOSED), 1); });
    peer.join();
    EXPECT_EQ(step(), EVENT_KIND_CONN_EVENT);
    EXPECT_FALSE(event_conn_is_open(conn));
    EXPECT_EQ(rec.causes.back(), EVENT_CONN_CLOSED);

    plat::advance_ms(EVENT_CONN_REOPEN_MS);
    EXPECT_EQ(step(), EVENT_KIND_TIMER);
    EXPECT_EQ(step(), EVENT_KIND_CONN_OPEN);
    EXPECT_EQ(step(), EVENT_KIND_CONN_EVENT);
    EXPECT_EQ(rec.opens, 2);
    EXPECT_EQ(rec.causes.back(), EVENT_CONN_OPENED);
    event_conn_destroy(conn);
}

TEST_F(EvmTest, ConnectionErrorResetsOnlyAnOpenConnection)
{
    recorder rec;
    event_conn_t *conn = nullptr;
    ASSERT_EQ(event_conn_create(&conn, evm_, open_cb, &rec, 2), 0u);
    ASSERT_EQ(event_conn_notify(conn, 0x7000, conn_cb), 0u);
    EXPECT_EQ(event_conn_error(conn), EVENT_ERR_CONN_NOT_OPEN);
    ASSERT_EQ(event_conn_open(conn), 0u);
    step();
    step();
    EXPECT_EQ(event_conn_error(conn), 0u);
    EXPECT_EQ(step(), EVENT_KIND_CONN_EVENT);
    EXPECT_EQ(rec.causes.back(), EVENT_CONN_ERROR);
    EXPECT_FALSE(event_conn_is_open(conn));
    event_conn_destroy(conn); // with its reopen timer pending
}

TEST_F(EvmTest, RefusedOpenIsReportedAsErrorAndNotRetried)
{
    plat::set_fake_clock(true);
    recorder rec;
    rec.open_answer = -1;
    ASSERT_EQ(event_async_attach(evm_, 9, record_pulse, &rec), 9);
    event_conn_t *conn = nullptr;
    ASSERT_EQ(event_conn_create(&conn, evm_, open_cb, &rec, 2), 0u);
    ASSERT_EQ(event_conn_notify(conn, 0x7000, conn_cb), 0u);
    ASSERT_EQ(event_conn_open(conn), 0u);
    step();
    EXPECT_EQ(step(), EVENT_KIND_CONN_EVENT);
    EXPECT_EQ(rec.causes, std::vector<uint32_t>{EVENT_CONN_ERROR});
    plat::advance_ms(10 * EVENT_CONN_REOPEN_MS);
    ASSERT_EQ(event_send_async(evm_, 9, nullptr), 0);
    EXPECT_EQ(step(), EVENT_KIND_PULSE);
    EXPECT_EQ(rec.opens, 1);
    event_conn_destroy(conn);
}

void read_byte(int fd, void *arg)
{
    char c;
    if (read(fd, &c, 1) == 1)
        ++*static_cast<int *>(arg);
}

// A working buffer's whole pages go back (they read as zeros, and are not resident until
// touched again), the bytes before the first and after the last whole page stay, and the block
// stays usable; a null buffer or one within a page is left alone.
TEST(HeapGiveBackPages, WholePagesOfALiveBlockReadZeroAndItsEdgesStay)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t bytes = 6 * page + 100;
    auto *p = static_cast<unsigned char *>(malloc(bytes + page));
    ASSERT_NE(p, nullptr);
    unsigned char *buf = p + 40; // not page-aligned, as a heap block is not
    memset(buf, 0xAB, bytes);
    plat::heap_give_back_pages(buf, bytes);
    uintptr_t first = (uintptr_t(buf) + page - 1) & ~uintptr_t(page - 1);
    uintptr_t end = (uintptr_t(buf) + bytes) & ~uintptr_t(page - 1);
    std::vector<unsigned char> in((end - first) / page);
    ASSERT_EQ(mincore(reinterpret_cast<void *>(first), end - first, in.data()), 0);
    for (unsigned char c : in)
        EXPECT_EQ(c & 1, 0);
    for (size_t i = 0; i < bytes; i++) {
        uintptr_t a = uintptr_t(buf + i);
        ASSERT_EQ(buf[i], a >= first && a < end ? 0 : 0xAB) << i;
    }
    memset(buf, 0xCD, bytes);
    EXPECT_EQ(buf[bytes / 2], 0xCD);
    plat::heap_give_back_pages(nullptr, bytes);
    plat::heap_give_back_pages(buf + 1, page / 2);
    EXPECT_EQ(buf[1], 0xCD);
    free(p);
}

// A thread's allocator cache given back: the blocks it kept count as free again, and each class
// ends empty (the next block of each comes from the arena), full ones and one that held a few
// blocks while the arena had free blocks of its size, which the allocator moves into the cache
// as it hands one out (the first class: those of larger classes would be split first).
TEST(HeapReleaseThreadCache, ItsBlocksCountFreeAndEveryClassEndsEmpty)
{
#ifndef KORV_LIBC_MALLOC
    GTEST_SKIP() << "the C library's allocator only";
#else
    // The test's own code may be built without the sanitizer that the library was built for.
    if (!plat::heap_release_thread_cache())
        GTEST_SKIP() << "the C library's allocator only";
    // A thread of its own: its cache holds only what the test put there.
    std::thread([] {
        auto keep = [](void *p) { asm volatile("" : : "r"(p) : "memory"); };
        plat::heap_release_thread_cache(); // its first use starts a thread: not counted below
        constexpr size_t FULL = 7, FEW = 3, LOOSE = 12;
        void *full200[FULL], *full1000[FULL], *few24[FULL], *loose[LOOSE], *fence[LOOSE];
        for (size_t i = 0; i < FULL; i++) {
            keep(full200[i] = malloc(200));
            keep(full1000[i] = malloc(1000));
            keep(few24[i] = malloc(24));
        }
        for (size_t i = 0; i < LOOSE; i++) {
            keep(loose[i] = malloc(24));
            keep(fence[i] = malloc(24)); // keeps the loose ones apart once free
        }
        for (size_t i = 0; i < FULL; i++) {
            free(full200[i]);
            free(full1000[i]);
            free(few24[i]);
        }
        for (void *p : loose)
            free(p); // their class is full in the cache: into the arena
        for (size_t i = 0; i < FULL - FEW; i++)
            keep(few24[i] = malloc(24)); // the cache keeps FEW of that class
        size_t used = mallinfo2().uordblks;
        plat::heap_release_thread_cache();
        EXPECT_GE(used - mallinfo2().uordblks, FEW * 32 + FULL * 208 + FULL * 1008);
        void *next[3];
        const size_t sizes[] = {24, 200, 1000};
        for (size_t c = 0; c < 3; c++) {
            size_t free_before = mallinfo2().fordblks;
            keep(next[c] = malloc(sizes[c]));
            EXPECT_NE(mallinfo2().fordblks, free_before) << sizes[c];
        }
        for (void *p : next)
            free(p);
        for (size_t i = 0; i < FULL - FEW; i++)
            free(few24[i]);
        for (void *p : fence)
            free(p);
    }).join();
#endif
}

std::atomic<int> releases_run{0};
std::atomic<bool> trim_reported_due{false};
void count_release()
{
    releases_run++;
    // A measure taken while the trim runs must not take it for done.
    trim_reported_due = plat::heap_state_json()["trim_due"] == true;
}

// A heap trim asked for waits while an event is ready or a descriptor readable (the next batch
// goes first), and is made, once, when the loop is about to wait with nothing to do; the
// releases registered (each once, however often given) run with it and not before.
TEST_F(EvmTest, AHeapTrimWaitsUntilTheLoopIsIdle)
{
    ASSERT_TRUE(plat::heap_trim_add_release(count_release));
    ASSERT_TRUE(plat::heap_trim_add_release(count_release));
    EXPECT_FALSE(plat::heap_trim_add_release(nullptr));
    int before = releases_run.load();
    recorder rec;
    ASSERT_EQ(event_async_attach(evm_, 3, record_pulse, &rec), 3);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int reads = 0;
    ASSERT_EQ(event_fd_attach(evm_, fds[0], read_byte, &reads), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    plat::heap_trim_when_idle();
    EXPECT_EQ(step(), EVENT_KIND_FD);
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(plat::heap_trim_due());
    EXPECT_EQ(releases_run.load(), before);
    // Nothing left: the loop trims (or finds too little free) before it waits for the pulse.
    std::thread waker([this] {
        while (plat::heap_trim_due())
            std::this_thread::yield();
        ASSERT_EQ(event_send_async(evm_, 3, nullptr), 0);
    });
    EXPECT_EQ(step(), EVENT_KIND_PULSE);
    waker.join();
    EXPECT_FALSE(plat::heap_trim_due());
    EXPECT_EQ(releases_run.load(), before + 1);
    EXPECT_TRUE(trim_reported_due.load());
    EXPECT_EQ(plat::heap_state_json()["trim_due"], false);
    event_fd_detach(evm_, fds[0]);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(EvmTest, InjectedFaultsFailTheCallsLikeTheRealOnes)
{
    plat::fault_set("event_conn_create", plat::fault_mode::once);
    event_conn_t *conn = nullptr;
    EXPECT_NE(event_conn_create(&conn, evm_, open_cb, nullptr, 2), 0u);
    plat::fault_set("event_manager_create", plat::fault_mode::once);
    EXPECT_EQ(event_manager_create(nullptr, "/dev/other", 0, 0), nullptr);
    plat::fault_set("event_block", plat::fault_mode::once);
    EXPECT_EQ(event_block(&ctx_), -1);
}

TEST_F(EvmTest, ResourcePathsStayInsideTheRuntimeDirectory)
{
    for (const char *bad : {"/dev/../x", "/dev/", "dev/x", "/tmp/x", "/dev/a/b", "/dev/.hidden"})
        EXPECT_EQ(event_manager_create(nullptr, bad, 0, 0), nullptr) << bad;
    EXPECT_EQ(msg_connect("/dev/../../etc"), -1);
}

TEST_F(EvmTest, StopFromAnotherThreadMakesBlockFail)
{
    std::thread stopper([this] { event_manager_stop(evm_); });
    EXPECT_EQ(event_block(&ctx_), -1);
    EXPECT_EQ(errno, EINTR);
    stopper.join();
    EXPECT_EQ(event_block(&ctx_), -1); // and it stays stopped
}

// A signal handed to the loop runs its function as an event of the loop, never inside the
// handler; the first delivery puts the default action back, and the manager's end does too.
TEST_F(EvmTest, AnAttachedSignalArrivesAsAnEventOfTheLoop)
{
    std::vector<int> got;
    auto record = [](int signo, void *arg) {
        static_cast<std::vector<int> *>(arg)->push_back(signo);
    };
    ASSERT_EQ(event_signal_attach(evm_, SIGWINCH, record, &got), 0);
    EXPECT_EQ(event_signal_attach(evm_, SIGKILL, record, &got), -1);
    raise(SIGWINCH);
    EXPECT_TRUE(got.empty()); // the handler ran; the function waits for the loop
    EXPECT_EQ(step(), EVENT_KIND_FD);
    EXPECT_EQ(got, std::vector<int>{SIGWINCH});
    struct sigaction now {
    };
    sigaction(SIGWINCH, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);

    ASSERT_EQ(event_signal_attach(evm_, SIGWINCH, record, &got), 0);
    sigaction(SIGWINCH, nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_DFL);
    close_loop();
    sigaction(SIGWINCH, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    raise(SIGWINCH); // default action: ignored, and no write to a closed pipe
    EXPECT_EQ(got.size(), 1u);
}

TEST_F(EvmTest, TwoManagersInTwoThreadsRunIndependently)
{
    event_mgr_t *rate = event_manager_create(nullptr, "/dev/evm_test_rate", 0x38000004, 0);
    ASSERT_NE(rate, nullptr);
    // The rate loop answers each pulse with the value plus 1000 on the main loop; the main loop
    // waits for every answer, so neither side waits on the clock.
    struct echo {
        event_mgr_t *back;
        std::atomic<int> seen{0};
    } to_main{evm_};
    ASSERT_EQ(event_async_attach(
                  rate, 3,
                  [](event_pulse_t *p) {
                      auto *e = static_cast<echo *>(p->arg);
                      ++e->seen;
                      event_send_async(
                          e->back, 1,
                          reinterpret_cast<void *>(reinterpret_cast<intptr_t>(p->value) + 1000));
                  },
                  &to_main),
              3);
    std::thread rate_thread([rate] {
        event_context_t c{};
        c.evm = rate;
        while (event_block(&c) == 0)
            zel_event_dispatch(&c, 0);
    });
    recorder rec;
    ASSERT_EQ(event_async_attach(evm_, 1, record_pulse, &rec), 1);
    ASSERT_EQ(event_send_async(evm_, 1, reinterpret_cast<void *>(42)), 0);
    EXPECT_EQ(step(), EVENT_KIND_PULSE);
    for (intptr_t i = 1; i <= 3; i++) {
        ASSERT_EQ(event_send_async(rate, 3, reinterpret_cast<void *>(i)), 0);
        EXPECT_EQ(step(), EVENT_KIND_PULSE);
    }
    event_manager_stop(rate);
    rate_thread.join();
    event_manager_destroy(rate);
    EXPECT_EQ(to_main.seen, 3);
    EXPECT_EQ(rec.values, (std::vector<intptr_t>{42, 1001, 1002, 1003}));
}

// ---- Request messages ---------------------------------------------------------------------

// Answers each message with its bytes reversed and status = its length.
void reverse_reply(message_context_t *ctp)
{
    std::vector<uint8_t> out(static_cast<uint8_t *>(ctp->msg),
                             static_cast<uint8_t *>(ctp->msg) + ctp->len_bytes);
    std::reverse(out.begin(), out.end());
    EXPECT_EQ(msg_reply(ctp->rcvid, static_cast<int>(ctp->len_bytes), out.data(), out.size()), 0);
    EXPECT_EQ(msg_reply(ctp->rcvid, 0, nullptr, 0), -1); // one answer per message
    ++*static_cast<int *>(ctp->arg);
}

std::vector<uint8_t> request_bytes(size_t size, uint16_t type)
{
    std::vector<uint8_t> req(size);
    for (size_t i = 0; i < size; i++)
        req[i] = static_cast<uint8_t>(i * 7 + 3);
    std::memcpy(req.data(), &type, sizeof(type));
    return req;
}

TEST_F(EvmTest, MessageRoundTripWithAnotherProcess)
{
    int handled = 0;
    event_msg_filter_t filter{0x8063, 0x0c43, {}};
    ASSERT_EQ(event_message_attach(evm_, &filter, reverse_reply, &handled), 0);

    constexpr size_t sizes[] = {4, 8192, 300 * 1024}; // small, the receive buffer, beyond it
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int coid = msg_connect("/dev/evm_test");
        bool ok = coid >= 0;
        for (size_t size : sizes) {
            std::vector<uint8_t> req = request_bytes(size, 0x8063);
            uint16_t sub = 0x0c43;
            std::memcpy(req.data() + 2, &sub, 2);
            std::vector<uint8_t> reply(size);
            ok = ok && msg_send(coid, req.data(), req.size(), reply.data(), reply.size()) ==
                           static_cast<int>(size);
            std::reverse(reply.begin(), reply.end());
            ok = ok && reply == req;
        }
        // A message no handler takes is refused rather than left waiting.
        std::vector<uint8_t> other = request_bytes(16, 0x1234);
        ok = ok && msg_send(coid, other.data(), other.size(), nullptr, 0) == -1 && errno == ENOSYS;
        _exit(ok ? 0 : 1);
    }
    while (handled < 3)
        ASSERT_EQ(step(), EVENT_KIND_MESSAGE);
    EXPECT_EQ(step(), EVENT_KIND_MESSAGE); // the unmatched one
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(EvmTest, MessageFromAnotherThreadAndAReplyToAGoneSender)
{
    int handled = 0;
    ASSERT_EQ(event_message_attach(evm_, nullptr, reverse_reply, &handled), 0);
    std::thread client([] {
        int coid = msg_connect("/dev/evm_test");
        ASSERT_GE(coid, 0);
        uint8_t req[3] = {1, 2, 3}, rep[2] = {};
        EXPECT_EQ(msg_send(coid, req, 3, rep, sizeof(rep)), 3); // reply cut to the room given
        EXPECT_EQ(rep[0], 3);
        EXPECT_EQ(rep[1], 2);
        msg_disconnect(coid);
    });
    EXPECT_EQ(step(), EVENT_KIND_MESSAGE);
    client.join();
    EXPECT_EQ(msg_reply(12345678, 0, nullptr, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(EvmTest, MessagesAreNotStarvedByAStreamOfPulses)
{
    recorder rec;
    ASSERT_EQ(event_async_attach(evm_, 1, record_pulse, &rec), 1);
    int handled = 0;
    ASSERT_EQ(event_message_attach(evm_, nullptr, reverse_reply, &handled), 0);
    std::atomic<bool> done{false};
    std::thread flood([this, &done] {
        while (!done)
            event_send_async(evm_, 1, nullptr);
    });
    std::thread client([&done] {
        int coid = msg_connect("/dev/evm_test");
        uint8_t req[4] = {1, 2, 3, 4};
        // Bounded, so that a starved message fails the test instead of hanging it.
        EXPECT_EQ(msg_send_timed(coid, req, sizeof(req), nullptr, 0, 30000), 4);
        msg_disconnect(coid);
        done = true;
    });
    // The flood never lets the loop block, so a bounded number of steps either serves the
    // message or shows it starved.
    constexpr int max_steps = 1000000;
    int steps = 0;
    while (handled == 0 && steps++ < max_steps)
        step();
    done = true;
    EXPECT_EQ(handled, 1) << "message not served within " << max_steps << " steps";
    flood.join();
    client.join();
}

TEST_F(EvmTest, SendWithATimeLimitGivesUpOnASilentServer)
{
    auto ignore = [](message_context_t *) {};
    ASSERT_EQ(event_message_attach(evm_, nullptr, ignore, nullptr), 0);
    std::thread client([] {
        int coid = msg_connect("/dev/evm_test");
        uint8_t req[4] = {};
        EXPECT_EQ(msg_send_timed(coid, req, sizeof(req), nullptr, 0, 50), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_EQ(msg_send(coid, req, sizeof(req), nullptr, 0), -1); // shut down: reconnect
        msg_disconnect(coid);
    });
    EXPECT_EQ(step(), EVENT_KIND_MESSAGE);
    client.join();
}

} // namespace
