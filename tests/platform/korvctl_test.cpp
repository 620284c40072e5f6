// korvctl against a running program, as a driver would use it from a shell.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/ctl/ctl_client.h"
#include "tests/support/e2e.h"
#include "tests/support/runtime_fixture.h"

namespace
{

struct run_result {
    int exit_code;
    std::string out;
};

// Runs a shell command line; its exit code and its standard output and error together.
run_result run(const std::string &line)
{
    std::string cmd = line + " 2>&1";
    run_result r{-1, ""};
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof(buf), p))
        r.out.append(buf, n);
    int st = pclose(p);
    r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

run_result korvctl(const std::string &args)
{
    return run(std::string(KORVCTL_BIN) + " " + args);
}

TEST(KorvctlTest, DrivesARunningProgram)
{
    e2e::runtime_dir dir;
    e2e::process probe(KORV_PROBE_BIN, dir);
    ASSERT_TRUE(probe.wait_ready());
    std::string d = "-d " + dir.path() + " ";

    run_result ping = korvctl(d + "korv_probe ping");
    EXPECT_EQ(ping.exit_code, 0);
    EXPECT_EQ(plat::json::parse(ping.out)["pid"], probe.pid());

    run_result bad = korvctl(d + "korv_probe '{\"cmd\": \"no_such_command\"}'");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_FALSE(plat::json::parse(bad.out)["ok"]);

    EXPECT_EQ(korvctl(d + "korv_probe '{not json'").exit_code, 2);
    EXPECT_EQ(korvctl(d + "-t 100 nobody ping").exit_code, 2);
    EXPECT_EQ(korvctl(d + "../korv_probe ping").exit_code, 2);

    // A program without a readiness of its own is ready once its loop answers.
    run_result ready = korvctl(d + "korv_probe ready");
    EXPECT_EQ(ready.exit_code, 0) << ready.out;
    plat::json r = plat::json::parse(ready.out);
    EXPECT_EQ(r["ready"], true);
    EXPECT_EQ(r["program"], "korv_probe");
    EXPECT_EQ(r["waiting_for"], plat::json::array());

    EXPECT_EQ(korvctl(d + "korv_probe stop").exit_code, 0);
    EXPECT_EQ(probe.wait_exit(), 0);
}

// Codes read in a log or a trace are looked up in the table the logs and replies use; one that
// is unknown or not a number makes the exit code 1.
TEST(KorvctlTest, LooksResultCodesUpWithoutAProgram)
{
    run_result known = korvctl("-e 0x4ff00800 0x4c1a0800 2");
    EXPECT_EQ(known.exit_code, 0) << known.out;
    EXPECT_EQ(known.out, "0x4ff00800 QOS_CLIENT_ERR_NO_POLICY: no policy map of that name is "
                         "configured (policy_map_show lists them)\n"
                         "0x4c1a0800 TSR_HAL_ERR_KEY_EXISTS: traffic manager: a tree is already "
                         "programmed under this key (the interface and direction hold a policy "
                         "in the hardware)\n"
                         "0x00000002 QOS_RC_NOT_FOUND: not found: no such interface, record or "
                         "item (an interface the line card does not know answers this)\n");
    run_result unknown = korvctl("-e 0x12345600 zz");
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.out.find("0x12345600 (unknown): unknown result code 0x12345600"),
              std::string::npos)
        << unknown.out;
    EXPECT_NE(unknown.out.find("zz is not a result code"), std::string::npos) << unknown.out;
    EXPECT_EQ(korvctl("-e").exit_code, 2);
}

// Without a running program korvctl answers at once, names the directory it looked in and
// says how to point it at another one: whether there is no socket or one left by a dead program.
TEST(KorvctlTest, NoRunningProgramIsReportedWithHowToNameTheDirectory)
{
    e2e::runtime_dir dir;
    std::string d = "-d " + dir.path() + " ";
    run_result none = korvctl(d + "korv_probe ping");
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_NE(none.out.find("no korv_probe is running on the runtime directory " + dir.path()),
              std::string::npos)
        << none.out;
    EXPECT_NE(none.out.find("-d <dir>"), std::string::npos) << none.out;

    {
        e2e::process probe(KORV_PROBE_BIN, dir);
        ASSERT_TRUE(probe.wait_ready());
        probe.kill(SIGKILL); // leaves its socket file behind
        probe.wait_exit();
    }
    run_result stale = korvctl(d + "korv_probe ping");
    EXPECT_EQ(stale.exit_code, 2);
    EXPECT_NE(stale.out.find("no korv_probe is running"), std::string::npos) << stale.out;
}

// A program that takes no request: stopped (SIGSTOP) with its control socket's queue full, or
// with room in the queue but nobody reading it. korvctl returns within its -t either way and
// says which: nothing was sent, or the request went out and may still be carried out. It runs
// under timeout(1) so that a korvctl that blocks ends the test instead of hanging it (exit 124).
TEST(KorvctlTest, TheTimeoutBoundsTheConnectAndSaysWhetherTheRequestWasSent)
{
    e2e::runtime_dir dir;
    e2e::process probe(KORV_PROBE_BIN, dir);
    ASSERT_TRUE(probe.wait_ready());
    ASSERT_TRUE(probe.kill(SIGSTOP));

    run_result sent = korvctl("-d " + dir.path() + " -t 300 korv_probe ping");
    EXPECT_EQ(sent.exit_code, 2) << sent.out;
    EXPECT_NE(sent.out.find("korv_probe did not answer within 300 ms; the request was sent and "
                            "may still be carried out: look whether it was"),
              std::string::npos)
        << sent.out;

    // Fill the queue: connects that the stopped program never accepts.
    std::string sock = plat::ctl_socket_path(dir.path(), "korv_probe");
    std::vector<int> held;
    for (int i = 0; i < 512; i++) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        sock.copy(addr.sun_path, sock.size());
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            break;
        }
        held.push_back(fd);
    }
    ASSERT_LT(held.size(), 512u) << "the queue never filled";
    std::string bounded = "timeout 30 " + std::string(KORVCTL_BIN) + " -d " + dir.path();
    for (const char *cmd : {"ping", "ready", "show ha"}) {
        run_result full = run(bounded + " -t 300 korv_probe " + cmd);
        EXPECT_EQ(full.exit_code, 2) << cmd << ": " << full.out;
        EXPECT_NE(full.out.find("korv_probe on " + dir.path() +
                                " did not take the connection within 300 ms: its control "
                                "socket's queue is full (the program is stopped or busy); "
                                "nothing was sent"),
                  std::string::npos)
            << cmd << ": " << full.out;
    }
    for (int fd : held)
        close(fd);
    ASSERT_TRUE(probe.kill(SIGCONT));
    EXPECT_EQ(korvctl("-d " + dir.path() + " korv_probe ping").exit_code, 0);
}

// A program that holds its lock but does not answer on its socket yet is starting: "ready" says
// so with its pid and exits 1 (not ready yet), other requests exit 2, and neither says that no
// program runs. Here the running program's socket file is taken away, as it is before a
// starting program listens.
TEST(KorvctlTest, AProgramHoldingItsLockIsStartingNotAbsent)
{
    e2e::runtime_dir dir;
    e2e::process probe(KORV_PROBE_BIN, dir);
    ASSERT_TRUE(probe.wait_ready());
    ASSERT_EQ(unlink(plat::ctl_socket_path(dir.path(), "korv_probe").c_str()), 0);
    std::string d = "-d " + dir.path() + " ";
    std::string starting = "korv_probe (pid " + std::to_string(probe.pid()) + ") is starting on " +
                           dir.path() + ": it holds its lock and does not answer";
    run_result ready = korvctl(d + "korv_probe ready");
    EXPECT_EQ(ready.exit_code, 1) << ready.out;
    EXPECT_NE(ready.out.find(starting), std::string::npos) << ready.out;
    EXPECT_EQ(ready.out.find("no korv_probe is running"), std::string::npos) << ready.out;
    run_result ping = korvctl(d + "korv_probe ping");
    EXPECT_EQ(ping.exit_code, 2) << ping.out;
    EXPECT_NE(ping.out.find(starting), std::string::npos) << ping.out;
}

// A trace buffer is printed with each record's trace point named and its argument words
// labelled, as the constants that write them list them; here without a running program, from
// the buffer's file (a killed agent's records are read so). The live path is read in
// tests/e2e/operator_texts_test.cpp.
TEST(KorvctlTest, PrintsATraceBufferWithItsPointsNamed)
{
    e2e::runtime_dir dir;
    struct {
        const char *line, *shown;
    } cases[] = {
        {"2025-01-31T09:15:02.347Z #1 id 0x00906302 0x1 0x2 0x2",
         "2025-01-31T09:15:02.347Z #1 0x00906302 TR_CLASS_REPLAY step=0x1 walk_idx=0x2 "
         "rc=0x2(QOS_RC_NOT_FOUND)"},
        // A comment's list after which it goes on; a word beyond the list stands alone.
        {"#2 id 0x00903406 0x2010 0x1 0x7",
         "#2 0x00903406 TR_CAPS_PLACEHOLDER ifh=0x2010 dir=0x1 0x7"},
        // Strings, one of them with a space and a quote.
        {"#3 id 0x00906404 \"acl \"x\"\" \"Modification deferred\"",
         "#3 0x00906404 TR_ACL_DEFERRED name=\"acl \"x\"\" note=\"Modification deferred\""},
        // A result code is named; a word written where the point has nothing to say ("_") is
        // left out.
        {"#4 id 0x00903501 0x5 0x4fe10400 0x5001 0x1",
         "#4 0x00903501 TR_CAPS_ADD_FAILED kind=0x5 rc=0x4fe10400(QOS_EA_ERR_INVALID) "
         "ifh=0x5001 dir=0x1"},
        {"#5 id 0x009002a0 0x4fe10200 0x0",
         "#5 0x009002a0 TR_INIT rc=0x4fe10200(QOS_EA_ERR_NOMEM)"},
        {"#6 id 0x12345678 0x9", "#6 0x12345678 0x9"},
        {"not a record", "not a record"},
    };
    std::string file, want;
    for (const auto &c : cases) {
        file += std::string(c.line) + "\n";
        want += std::string(c.shown) + "\n";
    }
    std::filesystem::create_directories(dir.path() + "/log");
    std::ofstream(dir.path() + "/log/qos_ea_korvane_err.log") << file;
    std::string d = "-d " + dir.path() + " ";
    for (const char *buffer : {"err", "qos_ea/korvane_err"}) {
        run_result r = korvctl(d + "korvane trace " + buffer);
        EXPECT_EQ(r.exit_code, 0) << buffer;
        EXPECT_EQ(r.out, want) << buffer;
    }
    run_result missing = korvctl(d + "korvane trace pmod");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.out.find("qos_ea_korvane_pmod.log cannot be read"), std::string::npos)
        << missing.out;
    EXPECT_EQ(korvctl(d + "korvane trace").exit_code, 2);
}

} // namespace
