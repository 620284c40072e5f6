// korvane's sockets and files as a process sees them from outside: what the runtime directory
// holds is the program's user's alone, and the control socket keeps serving its clients when the
// program runs out of file descriptors.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ctl/ctl_client.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"

namespace
{

using plat::json;
namespace fs = std::filesystem;

// Under a umask that would leave them open to everybody, every file and socket the agent makes
// is its user's alone (the files the test wrote itself aside).
TEST(AgentSockets, EveryFileAndSocketIsTheOwnersAloneUnderAWideUmask)
{
    e2e::runtime_dir dir;
    mode_t old_mask = umask(0);
    e2e::process agent(KORVANE_BIN, dir);
    umask(old_mask);
    e2e::ready_with_servers_up(agent);
    e2e::poll(agent, {{"cmd", "ready"}}, [](const json &ans) { return ans["ready"] == true; });

    std::map<std::string, unsigned> wide; // path in the directory -> its mode
    for (const auto &entry : fs::recursive_directory_iterator(dir.path())) {
        std::string rel = fs::relative(entry.path(), dir.path()).string();
        if (entry.is_directory() || rel == "card.json" || rel == "korvane.out")
            continue;
        struct stat st {
        };
        if (lstat(entry.path().c_str(), &st) != 0) {
            // A document being saved is renamed over its name while the walk runs: its temporary
            // file may be gone by the time it is looked at.
            ASSERT_EQ(errno, ENOENT) << rel;
            continue;
        }
        EXPECT_EQ(st.st_uid, geteuid()) << rel;
        if (st.st_mode & 077)
            wide[rel] = st.st_mode & 07777;
    }
    std::ostringstream list;
    for (const auto &[rel, mode] : wide)
        list << rel << " " << std::oct << mode << "\n";
    EXPECT_TRUE(wide.empty()) << list.str();
    // Among them the sockets and the documents the platform saves (prm_wred.json, written once
    // a WRED table entry is, is saved as these are).
    for (const char *made :
         {"ctl/korvane.sock", "ctl/korvane.lock", "dev/korvane.sock", "dev/korvane_stats_rate.sock",
          "servers.json", "prm_srh.json", "sysmgr/korvane.json"})
        EXPECT_TRUE(fs::exists(dir.path() + "/" + made)) << made;

    EXPECT_EQ(agent.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(agent.wait_exit(), 0) << agent.output();
}

// Reads one answer line from each of `fds`, all within one bound; a missing line is an empty
// object. A client whose line was a refusal must also see the end of its connection.
std::vector<json> one_line_each(const std::vector<int> &fds, std::vector<bool> *ended)
{
    std::vector<std::string> got(fds.size());
    std::vector<json> lines(fds.size(), json::object());
    ended->assign(fds.size(), false);
    for (int round = 0; round < 1000; round++) {
        std::vector<pollfd> waiting;
        std::vector<size_t> which;
        for (size_t i = 0; i < fds.size(); i++)
            if (!(*ended)[i]) {
                waiting.push_back({fds[i], POLLIN, 0});
                which.push_back(i);
            }
        if (waiting.empty() || poll(waiting.data(), waiting.size(), 10000) <= 0)
            break;
        for (size_t k = 0; k < waiting.size(); k++) {
            if (!waiting[k].revents)
                continue;
            size_t i = which[k];
            char buf[4096];
            ssize_t n = recv(fds[i], buf, sizeof(buf), 0);
            if (n <= 0) {
                (*ended)[i] = true;
                continue;
            }
            got[i].append(buf, size_t(n));
            size_t nl = got[i].find('\n');
            if (nl != std::string::npos && lines[i].empty()) {
                lines[i] = json::parse(got[i].substr(0, nl), nullptr, false);
                if (lines[i].value("ok", false))
                    (*ended)[i] = true; // served: it stays connected
            }
        }
    }
    return lines;
}

// With the file-descriptor limit reached, a client that cannot be taken is told so and closed at
// once instead of waiting in the backlog while the agent spins on the failing accept; the client
// already connected is served on, and a new one is once descriptors are free again.
TEST(AgentSockets, AtTheDescriptorLimitExtraClientsAreRefusedAndTheOthersServed)
{
    e2e::runtime_dir dir;
    e2e::process agent(KORVANE_BIN, dir);
    ASSERT_TRUE(agent.wait_ready()) << agent.output();
    const std::string sock = plat::ctl_socket_path(dir.path(), "korvane");
    int existing = plat::ctl_client_connect(sock, 5000);
    ASSERT_GE(existing, 0);
    json answer;
    ASSERT_TRUE(plat::ctl_client_request(existing, {{"cmd", "ping"}}, &answer, 5000));

    size_t open_fds = 0;
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(agent.pid()) + "/fd"))
        open_fds += entry.exists() ? 1 : 0;
    rlimit before{}, low{};
    ASSERT_EQ(prlimit(agent.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    low = before;
    low.rlim_cur = open_fds + 3;
    ASSERT_EQ(prlimit(agent.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

    // Fewer than the listening socket's backlog, so that no connect waits for the agent.
    std::vector<int> clients;
    const std::string ping = "{\"v\": 1, \"cmd\": \"ping\"}\n";
    for (int i = 0; i < 12; i++) {
        int fd = plat::ctl_client_connect(sock, 5000);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), ssize_t(ping.size()));
        clients.push_back(fd);
    }
    std::vector<bool> ended;
    std::vector<json> lines = one_line_each(clients, &ended);
    size_t served = 0, refused = 0;
    for (size_t i = 0; i < clients.size(); i++) {
        if (lines[i].value("ok", false)) {
            served++;
            continue;
        }
        EXPECT_NE(lines[i].value("error", "").find("no file descriptor left"), std::string::npos)
            << i << ": " << lines[i];
        EXPECT_TRUE(ended[i]) << i;
        refused++;
    }
    EXPECT_EQ(served + refused, clients.size());
    EXPECT_GE(refused, 1u);
    EXPECT_TRUE(plat::ctl_client_request(existing, {{"cmd", "ping"}}, &answer, 5000));

    for (int fd : clients)
        close(fd);
    ASSERT_EQ(prlimit(agent.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
    EXPECT_EQ(agent.request({{"cmd", "ping"}})["ok"], true) << agent.output();
    close(existing);
    EXPECT_EQ(agent.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(agent.wait_exit(), 0) << agent.output();
}

// The limits of open files of process `pid`: {soft, hard}.
std::pair<rlim_t, rlim_t> nofile_of(pid_t pid)
{
    rlimit lim{};
    EXPECT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &lim), 0);
    return {lim.rlim_cur, lim.rlim_max};
}

// At start the agent raises a limit of open files below what it needs up to the hard limit, and
// says a limit it cannot raise enough, on standard error and in the system log, naming the limit
// and what to do; it starts all the same.
TEST(AgentSockets, ALowDescriptorLimitIsRaisedOrSaidAtStart)
{
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 1024)
        GTEST_SKIP() << "the hard limit of open files here is " << own.rlim_max;
    {
        e2e::runtime_dir dir;
        e2e::spawn_options soft;
        soft.nofile_soft = 40;
        e2e::process agent(KORVANE_BIN, dir, soft);
        ASSERT_TRUE(agent.wait_ready()) << agent.output();
        EXPECT_EQ(nofile_of(agent.pid()).first,
                  own.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(256, 65536) : own.rlim_max);
        EXPECT_EQ(agent.output().find("limit of open files"), std::string::npos) << agent.output();
    }
    e2e::runtime_dir dir;
    e2e::spawn_options both;
    both.nofile_soft = both.nofile_hard = 40;
    // An instrumented agent's sanitizer runtime reads an object's dynamic type through a pipe:
    // with no descriptor left it takes every such check for a fault and stops the agent. The
    // check is set aside for this agent alone; every other test keeps it.
    const std::string suppressions = dir.path() + "/ubsan-suppressions.txt";
    std::ofstream(suppressions) << "vptr_check:*\n";
    both.env.push_back({"UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" + suppressions});
    e2e::process agent(KORVANE_BIN, dir, both);
    ASSERT_TRUE(agent.wait_ready()) << agent.output();
    const std::string said = "the limit of open files is 40 (hard limit 40), and korvane needs "
                             "256: attachments whose stores cannot be opened are refused and "
                             "the control socket may stop taking clients. Raise it (ulimit -n "
                             "256 before the start, or LimitNOFILE=256 in the service) and "
                             "restart";
    EXPECT_NE(agent.output().find("korvane: " + said), std::string::npos) << agent.output();
    json log = agent.request({{"cmd", "log_read"}, {"channel", "syslog"}});
    EXPECT_NE(log.dump().find(said), std::string::npos) << log.dump();
    EXPECT_EQ(agent.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(agent.wait_exit(), 0) << agent.output();
}

// When not even the spare descriptor can be had, a waiting client cannot be taken: the agent
// says so once, on standard error and in the system log, with the limit and what to do, looks
// again later and later rather than every 100 ms for ever, and takes the client as soon as
// descriptors are there again, saying so.
TEST(AgentSockets, AControlSocketOutOfDescriptorsSaysSoAndRecovers)
{
    e2e::runtime_dir dir;
    e2e::process agent(KORVANE_BIN, dir);
    ASSERT_TRUE(agent.wait_ready()) << agent.output();
    // Past its start-up (whose steps need files of their own): in sync with the servers up.
    ASSERT_EQ(agent.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
    ASSERT_EQ(agent.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
    e2e::poll(agent, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });
    const std::string sock = plat::ctl_socket_path(dir.path(), "korvane");
    rlimit before{}, none{};
    ASSERT_EQ(prlimit(agent.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    none = before;
    none.rlim_cur = 3; // below every descriptor the agent holds: the spare cannot come back
    ASSERT_EQ(prlimit(agent.pid(), RLIMIT_NOFILE, &none, nullptr), 0);

    int fd = plat::ctl_client_connect(sock, 5000);
    ASSERT_GE(fd, 0);
    const std::string ping = "{\"v\": 1, \"cmd\": \"ping\"}\n";
    ASSERT_EQ(send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), ssize_t(ping.size()));
    const std::string stalled = "korvane: the control socket cannot take a waiting client: ";
    auto count = [&](const std::string &what) {
        std::string out = agent.output();
        size_t n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1))
            n++;
        return n;
    };
    for (int i = 0; i < 100 && count(stalled) == 0; i++)
        usleep(50 * 1000);
    ASSERT_EQ(count(stalled), 1u) << agent.output();
    EXPECT_NE(agent.output().find("Too many open files (the limit of open files is 3); its "
                                  "clients wait until descriptors free up"),
              std::string::npos)
        << agent.output();
    // Several retries later it has not said it again, nor answered.
    usleep(1500 * 1000);
    EXPECT_EQ(count(stalled), 1u) << agent.output();
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "answered without a descriptor";

    // Descriptors again: the waiting client is taken (served, or told and closed when it came
    // in through the spare descriptor) and the next one served.
    ASSERT_EQ(prlimit(agent.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
    ASSERT_EQ(poll(&p, 1, 20000), 1)
        << "never taken once descriptors were there: " << agent.output();
    close(fd);
    ASSERT_EQ(agent.request({{"cmd", "ping"}})["ok"], true) << agent.output();
    EXPECT_EQ(count("korvane: the control socket takes clients again"), 1u) << agent.output();
    json log = agent.request({{"cmd", "log_read"}, {"channel", "syslog"}});
    EXPECT_NE(log.dump().find("the control socket takes clients again"), std::string::npos)
        << log.dump();
    EXPECT_EQ(agent.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(agent.wait_exit(), 0) << agent.output();
}

} // namespace
