// The programs as a service manager and an operator see them: the command line, how the agent
// ends on a signal, whether it says it is ready, and what it says about a line card or a
// configuration it cannot use.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/models.h"
#include "tests/support/temp_dir.h"

namespace
{
namespace program_service_test_local
{

using e2e::poll;
using plat::json;

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One run of a program to its end: exit code, standard output and error.
struct run_result {
    int rc = -1;
    std::string out, err;
};

// Runs `command` (a shell line) in the folder `cwd` with no runtime directory named, so that
// anything the program makes lands in `cwd`; its output is kept in `scratch`. A program that
// does not end by itself (one that started instead of answering) is killed after 30 s: exit
// code 124.
run_result run_in(const std::string &cwd, const std::string &scratch, const std::string &command)
{
    std::string line = "cd '" + cwd +
                       "' && env -u KORV_RUNTIME_DIR -u KORV_FAULTS timeout -k 5 30 " + command +
                       " </dev/null >'" + scratch + "/out' 2>'" + scratch + "/err'";
    int st = std::system(line.c_str());
    run_result r;
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = read_file(scratch + "/out");
    r.err = read_file(scratch + "/err");
    return r;
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The value a "key:   value" line of `shown` gives for `key`, or "(no such line)".
std::string shown_value(const std::string &shown, const std::string &key)
{
    std::istringstream lines(shown);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + ":", 0) == 0) {
            size_t at = line.find_first_not_of(' ', key.size() + 1);
            return at == std::string::npos ? "" : line.substr(at);
        }
    return "(no such line)";
}

// ---- Command line -------------------------------------------------------------------------

TEST(ProgramCommandLine,
     HelpAndVersionPrintAndEndWithoutTouchingAnythingAndAnUnknownOptionIsAUsageError)
{
    e2e::temp_dir cwd("cmdline-cwd"), scratch("cmdline-out");
    const std::pair<const char *, std::string> programs[] = {{"korvane", KORVANE_BIN},
                                                             {"pellum", PELLUM_BIN},
                                                             {"tallyra_host", TALLYRA_HOST_BIN},
                                                             {"korvctl", KORVCTL_BIN}};
    for (const auto &[name, bin] : programs) {
        SCOPED_TRACE(name);
        run_result help = run_in(cwd.path(), scratch.path(), bin + " --help");
        EXPECT_EQ(help.rc, 0) << help.err;
        EXPECT_EQ(help.out.rfind(std::string("usage: ") + name, 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");

        run_result version = run_in(cwd.path(), scratch.path(), bin + " --version");
        EXPECT_EQ(version.rc, 0) << version.err;
        EXPECT_EQ(version.out, std::string(name) + " 0.1\n");

        run_result bad = run_in(cwd.path(), scratch.path(), bin + " --no-such-option");
        EXPECT_EQ(bad.rc, 2);
        EXPECT_EQ(bad.out, "");
        EXPECT_TRUE(has(bad.err, "usage: ")) << bad.err;

        // Nothing was started, nothing made: no "./run", no socket, no log.
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << "left in " << cwd.path();
    }
}

// ---- The agent on a card ------------------------------------------------------------------

class ProgramServiceE2e : public ::testing::Test
{
  protected:
    // The demo's line card and policies, with one attachment for the replay to make.
    void SetUp() override
    {
        json card = e2e::demo_doc("card.json");
        json config = e2e::demo_doc("config.json");
        json attachment = config["attachments"][0];
        config["attachments"] = json::array({attachment});
        dir.write_doc("card", card);
        dir.write_doc("config", config);
    }
    // Runs korvctl against the agent of `dir`.
    run_result korvctl(const std::string &args)
    {
        return run_in(dir.path(), scratch.path(),
                      std::string(KORVCTL_BIN) + " -d '" + dir.path() + "' " + args);
    }
    std::string syslog() { return read_file(dir.path() + "/log/syslog.log"); }
    e2e::runtime_dir dir;
    e2e::temp_dir scratch{"service-out"};
};

// SIGTERM and SIGINT end the agent as the stop command does: the loop ends after its event, the
// exit code is 0, and the log says it stopped, not that event_block failed. What it attached
// is found again by the next start.
TEST_F(ProgramServiceE2e, StopSignalsEndTheAgentAsTheStopCommandDoes)
{
    struct way {
        const char *name; // as the log line gives it
        int signo;        // 0: the stop command
    };
    for (const way &w : {way{"stop command", 0}, way{"SIGTERM", SIGTERM}, way{"SIGINT", SIGINT}}) {
        SCOPED_TRACE(w.name);
        e2e::process p(KORVANE_BIN, dir);
        e2e::ready_with_servers_up(p);
        json r = poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });
        if (w.signo)
            ASSERT_TRUE(p.kill(w.signo));
        else
            ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
        std::string log = syslog();
        EXPECT_TRUE(
            has(log, std::string("QOS_EA_EXIT INFO sev 6 code 0x0c43000a: QoS EA stopped (") +
                         w.name + "), exiting"))
            << log;
        EXPECT_FALSE(has(log, "event_block")) << log;
        std::filesystem::remove(dir.path() + "/log/syslog.log");
    }
    // The socket answers while the restore still reads the tables: the start is judged once it
    // is over.
    e2e::process again(KORVANE_BIN, dir);
    e2e::ready_with_servers_up(again);
    json r = poll(again, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });
    EXPECT_EQ(r["restarted"], true) << r.dump();
    EXPECT_EQ(again.request({{"cmd", "if_qos_list"}})["records"].size(), 1u);
}

// A stop signal that comes while the agent is still starting (its card read, its lock taken, its
// start-up steps running) is held until the loop runs: the agent then stops as on the stop
// command, exit 0 with its log line, rather than dying half-started with no word.
TEST_F(ProgramServiceE2e, AStopSignalDuringStartUpStopsTheAgentOnceItsLoopRuns)
{
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        std::filesystem::remove(dir.path() + "/log/syslog.log");
        e2e::process p(KORVANE_BIN, dir);
        // The lock is taken early in the start, well before the loop: signal as soon as it is.
        std::string lock = dir.path() + "/ctl/korvane.lock";
        for (int i = 0; i < 50000 && read_file(lock) != std::to_string(p.pid()) + "\n"; i++)
            usleep(100);
        ASSERT_TRUE(p.kill(signo));
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
        EXPECT_TRUE(has(syslog(), std::string("QoS EA stopped (") +
                                      (signo == SIGTERM ? "SIGTERM" : "SIGINT") + "), exiting"))
            << syslog();
    }
}

// A runtime directory whose socket paths no socket address holds: the agent ends at start, and
// standard error names the path, its length and the limit.
TEST_F(ProgramServiceE2e, ASocketPathTooLongForASocketAddressIsNamedOnStandardError)
{
    std::string deep = dir.path() + "/" + std::string(100, 'd');
    std::filesystem::create_directory(deep);
    std::filesystem::copy_file(dir.path() + "/card.json", deep + "/card.json");
    run_result r = run_in(scratch.path(), scratch.path(),
                          "env KORV_RUNTIME_DIR='" + deep + "' " + KORVANE_BIN);
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_TRUE(has(r.err, "korvane: cannot listen on " + deep + "/dev/korvane.sock: the path is " +
                               std::to_string(deep.size() + 17) +
                               " bytes, and a Unix socket "
                               "address holds at most 107"))
        << r.err;
}

// "korvctl korvane ready" is a condition a script can wait on; "show ha" names the last event
// and tells the replay's end as the readiness query does.
TEST_F(ProgramServiceE2e, ReadyExitsZeroOnlyWhenReadyAndShowHaTellsTheReplaysEnd)
{
    e2e::process p(KORVANE_BIN, dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    run_result early = korvctl("korvane ready");
    EXPECT_EQ(early.rc, 1) << early.out;
    EXPECT_TRUE(has(early.err, "korvane is not ready: it waits for the UIDB server")) << early.err;
    run_result ha = korvctl("korvane show ha");
    EXPECT_EQ(shown_value(ha.out, "last event"), "start (0)") << ha.out;
    EXPECT_EQ(shown_value(ha.out, "interface manager's replay"), "not yet") << ha.out;

    e2e::ready_with_servers_up(p);
    poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });
    run_result now = korvctl("korvane ready");
    EXPECT_EQ(now.rc, 0) << now.err;
    EXPECT_EQ(json::parse(now.out)["ready"], true) << now.out;
    ha = korvctl("korvane show ha");
    EXPECT_EQ(ha.rc, 0) << ha.err;
    EXPECT_EQ(shown_value(ha.out, "state"), "in sync") << ha.out;
    EXPECT_EQ(shown_value(ha.out, "last event"), "end of the interface manager's replay (5)")
        << ha.out;
    EXPECT_EQ(shown_value(ha.out, "interface manager's replay"), "ended") << ha.out;
    EXPECT_FALSE(has(ha.out, "IIR end of replay")) << ha.out;
}

// A card.json that is missing, or whose entries do not hold together, stops the agent at
// start with the file and the entry named on standard error; a missing card leaves the runtime
// directory as it was.
TEST_F(ProgramServiceE2e, ACardMissingOrInconsistentIsRefusedAtStartNamingFileAndEntry)
{
    std::filesystem::remove(dir.path() + "/card.json");
    {
        e2e::process p(KORVANE_BIN, dir);
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_TRUE(has(p.output(), "korvane: not starting: " + dir.path() +
                                        "/card.json: No such file or directory"))
            << p.output();
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/log")) << "log/ was made";
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/ctl")) << "ctl/ was made";
    }
    json card = e2e::demo_doc("card.json");
    card["interfaces"][1]["np"] = 7;
    dir.write_doc("card", card);
    e2e::process p(KORVANE_BIN, dir);
    EXPECT_EQ(p.wait_exit(), 1);
    std::string name = card["interfaces"][1]["name"];
    EXPECT_TRUE(has(p.output(), dir.path() + "/card.json: interfaces[1] (ifh ")) << p.output();
    EXPECT_TRUE(has(p.output(), name + "\"): \"np\" 7 is not a network processor of this card"))
        << p.output();
}

// config.json whose policies do not hold together: the agent starts, says on standard error
// which policy and field are wrong and that every attachment is refused, and its readiness
// query says the same instead of "ready".
TEST_F(ProgramServiceE2e, APolicyErrorIsReportedAtStartAndByTheReadinessQuery)
{
    json config = dir.read_doc("config");
    std::string policy = config["policy_maps"].begin().key();
    config["policy_maps"][policy]["classes"][0]["class"] = "no-such-class";
    dir.write_doc("config", config);
    e2e::process p(KORVANE_BIN, dir);
    e2e::ready_with_servers_up(p);
    std::string where = "policy_maps." + policy;
    EXPECT_TRUE(has(p.output(), where)) << p.output();
    EXPECT_TRUE(has(p.output(), "unknown class map \"no-such-class\"")) << p.output();
    EXPECT_TRUE(has(p.output(), "every attachment is refused with QOS_CLIENT_ERR_CONFIG"))
        << p.output();

    json r = poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["state"] == "In sync"; });
    EXPECT_EQ(r["ready"], false) << r.dump();
    EXPECT_TRUE(has(r.value("config_error", ""), where)) << r.dump();
    run_result ready = korvctl("korvane ready");
    EXPECT_EQ(ready.rc, 1);
    EXPECT_TRUE(has(ready.err, "config.json to be corrected")) << ready.err;
}

// config.json corrected, on disk as the start-up message asks or through a control command:
// what its error refused is attached again, and the agent says it is ready only once it ends as
// a fresh start on the corrected file ends. The command that rewrites the file keeps the file's
// mode and the order of its keys.
TEST_F(ProgramServiceE2e, ACorrectedConfigurationAttachesWhatItsErrorRefused)
{
    json card = e2e::demo_doc("card.json");
    using ordered = nlohmann::ordered_json;
    // The operator's file: keys in an order of their own, the attachments first.
    ordered broken = ordered::parse(e2e::demo_doc("config.json").dump());
    broken["policy_maps"]["queuing-child"]["classes"][0]["class"] = "voice-typo";
    ordered layout = ordered::object();
    for (const char *key : {"attachments", "policy_maps", "class_maps", "access_lists"})
        layout[key] = broken[key];
    ordered class_maps = ordered::object();
    for (auto it = layout["class_maps"].rbegin(); it != layout["class_maps"].rend(); ++it)
        class_maps[it.key()] = *it;
    layout["class_maps"] = class_maps;
    auto keys = [](const ordered &o) {
        std::vector<std::string> out;
        for (auto it = o.begin(); it != o.end(); ++it)
            out.push_back(it.key());
        return out;
    };

    for (bool on_disk : {true, false}) {
        SCOPED_TRACE(on_disk ? "corrected on disk" : "corrected by class_map_set");
        e2e::runtime_dir run;
        run.write_doc("card", card);
        std::string file = run.path() + "/config.json";
        {
            std::ofstream out(file);
            out << layout.dump(2) << "\n";
        }
        ASSERT_EQ(chmod(file.c_str(), 0640), 0);
        e2e::process p(KORVANE_BIN, run);
        e2e::ready_with_servers_up(p);
        json r = poll(p, {{"cmd", "ready"}}, [](const json &a) {
            return a["state"] == "In sync" && a.contains("config_error");
        });
        ASSERT_EQ(r["ready"], false) << r.dump();

        if (on_disk) {
            ordered fixed = layout;
            fixed["policy_maps"]["queuing-child"]["classes"][0]["class"] = "voice";
            std::ofstream out(file, std::ios::trunc);
            out << fixed.dump(2) << "\n";
        } else {
            json def = layout["class_maps"]["voice"];
            ASSERT_EQ(p.request({{"cmd", "class_map_set"}, {"name", "voice-typo"}, {"def", def}})
                          .value("ok", false),
                      true);
            // The file as the operator laid it out, the new class map after the others.
            ordered now = ordered::parse(read_file(file));
            EXPECT_EQ(keys(now), keys(layout));
            std::vector<std::string> maps = keys(layout["class_maps"]);
            maps.push_back("voice-typo");
            EXPECT_EQ(keys(now["class_maps"]), maps);
            struct stat st {
            };
            ASSERT_EQ(stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
        }
        r = poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });
        ASSERT_EQ(r["ready"], true) << r.dump();
        json corrected = e2e::model_snapshot(p);

        // The oracle: a fresh agent on the corrected file.
        e2e::runtime_dir again;
        again.write_doc("card", card);
        again.write_doc("config", run.read_doc("config"));
        e2e::process fresh(KORVANE_BIN, again);
        e2e::ready_with_servers_up(fresh);
        poll(fresh, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });
        EXPECT_EQ(corrected, e2e::model_snapshot(fresh));
    }
}

} // namespace program_service_test_local
} // namespace
