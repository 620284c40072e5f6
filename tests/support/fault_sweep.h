// Helpers of the fault sweeps: the names of every platform call that consults a fault, and a
// check whether a fault set for the n-th call was ever reached.
//
// Needs KORV_SOURCE_DIR (the test's CMake passes it). Thread-safety: test thread only.
#pragma once

#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"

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

} // namespace e2e
