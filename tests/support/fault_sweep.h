// Helpers of the fault sweeps: the names of every platform call that consults a fault, a check
// whether a fault set for the n-th call was ever reached, the sweep of a road run in-process, and
// (end to end) the calls one action
// of a running program makes, the sweep of those calls, and the state once the work a server-down
// answer deferred has run.
//
// Needs KORV_SOURCE_DIR (the test's CMake passes it). Thread-safety: test thread only.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "platform/runtime/runtime.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"

namespace e2e
{

// The names the platform's calls consult, read from the list the platform keeps; without the
// ones that end the process.
inline std::vector<std::string> fault_names()
{
    std::ifstream in(std::string(KORV_SOURCE_DIR) + "/platform/runtime/fault_names.cpp");
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    std::vector<std::string> names;
    std::regex quoted("\"([a-z_0-9]+)\"");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), quoted); it != std::sregex_iterator();
         ++it)
        if ((*it)[1].str().find("_kill_") == std::string::npos)
            names.push_back((*it)[1]);
    return names;
}

// True when the fault set for the n-th call of `name` was never reached (it is still waiting);
// clears every fault.
inline bool still_pending(const std::string &name, uint32_t n)
{
    bool pending = false;
    for (uint32_t i = 0; i < n && !pending; i++)
        pending = plat::fault_hit(name);
    plat::fault_clear_all();
    return pending;
}

// An in-process road swept: each platform call fails in turn at its n-th call (code
// QOS_EA_ERR_INVALID, n from 1 to 48) while `road` runs; `settle(what, rc)` then takes back a road
// that went through and looks at what it left, `what` naming the round. A call is swept until its
// fault is no longer reached; the sweep ends at the first round the test records as failed.
template <typename Road, typename Settle> void sweep_each_call(Road road, Settle settle)
{
    for (const std::string &name : fault_names()) {
        for (uint32_t n = 1; n <= 48; n++) {
            plat::fault_set(name, plat::fault_mode::once, n, QOS_EA_ERR_INVALID);
            qos_rc rc = road();
            bool pending = still_pending(name, n);
            std::stringstream what;
            what << name << " call " << n << " rc 0x" << std::hex << rc;
            settle(what.str(), rc);
            if (::testing::Test::HasFailure())
                return;
            if (pending)
                break;
        }
    }
}

// Calls an end-to-end sweep leaves alone: they carry the test's own traffic (the control socket,
// the event loop, the reply to the interface manager) rather than the swept road's work.
inline bool swept(const std::string &name)
{
    for (const char *own : {"event_", "msg_", "imc_ea_notif_reply", "debug_", "ltrace_"})
        if (name.rfind(own, 0) == 0)
            return false;
    return true;
}

// The swept platform calls that `action` makes in the running program `p`, each with the number
// of times it is made: a fault set far ahead on every call, read back after the action (the
// `fault` command's query form). Clears every fault.
inline std::vector<std::pair<std::string, uint32_t>> calls_made(process &p,
                                                                const std::function<void()> &action)
{
    constexpr uint32_t far = 1000000;
    std::vector<std::string> names;
    for (const std::string &n : fault_names())
        if (swept(n) && p.request({{"cmd", "fault"}, {"call", n}, {"nth", far}})["ok"] == true)
            names.push_back(n); // (the list's file names other things in its comments too)
    action();
    std::vector<std::pair<std::string, uint32_t>> made;
    for (const std::string &n : names) {
        plat::json q = p.request({{"cmd", "fault"}, {"call", n}, {"query", true}});
        uint32_t calls = far - 1 - q["skip"].get<uint32_t>();
        if (q["pending"] == true && calls > 0)
            made.emplace_back(n, calls);
    }
    p.request({{"cmd", "fault"}, {"clear", true}});
    return made;
}

// One road swept in a running program: every call of `made` fails in turn (code 22), once for
// each time the road makes it. `road` runs the road with that fault set and answers its status;
// `check` then looks at what the road left (the status given) and answers false to end the sweep.
// `proc` names the program, which `check` may replace. Returns how many times the road failed.
inline int sweep_calls(const std::function<process &()> &proc,
                       const std::vector<std::pair<std::string, uint32_t>> &made,
                       const std::function<uint32_t()> &road,
                       const std::function<bool(uint32_t status)> &check)
{
    int failures = 0;
    for (const auto &[call, calls] : made) {
        for (uint32_t nth = 1; nth <= calls; nth++) {
            SCOPED_TRACE(call + " #" + std::to_string(nth));
            process &p = proc();
            EXPECT_EQ(
                p.request({{"cmd", "fault"}, {"call", call}, {"nth", nth}, {"code", 22}})["ok"],
                true);
            uint32_t st = road();
            if (!p.running()) {
                ADD_FAILURE() << "the program ended: " << p.output();
                return failures;
            }
            p.request({{"cmd", "fault"}, {"clear", true}});
            failures += st != 0;
            if (!check(st))
                return failures;
        }
    }
    return failures;
}

// The state `state` reads once the work a failure answered as a server going down deferred has
// run: when it differs from `want`, both hardware servers restart (their down and up
// notifications, which run the defer list) and it is read again until it equals `want`
// (bounded). Needs the "events" debug category on.
inline plat::json converged(process &p, const std::function<plat::json()> &state,
                            const plat::json &want)
{
    plat::json s = state();
    if (s == want)
        return s;
    drain_debug(p);
    for (const char *srv : {"uidb_server", "prm_server"}) {
        EXPECT_EQ(p.request({{"cmd", srv}, {"state", "down"}})["ok"], true);
        EXPECT_EQ(p.request({{"cmd", srv}, {"state", "up"}})["ok"], true);
    }
    wait_debug(p, "After:Event 5 State 2");
    for (pacer pace(2000); pace.more() && s != want; pace.pause())
        s = state();
    return s;
}

} // namespace e2e
