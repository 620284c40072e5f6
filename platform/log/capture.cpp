#include "platform/log/capture.h"

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <sys/stat.h>

#include "platform/log/debug.h"
#include "platform/runtime/runtime.h"

namespace plat
{
namespace
{

struct capture_state {
    std::mutex mu;
    std::map<std::string, std::deque<std::string>, std::less<>> channels;
};

capture_state &cap()
{
    static capture_state *s = new capture_state; // never destroyed: logging may run at exit
    return *s;
}

std::string file_name_of(std::string_view channel)
{
    std::string name(channel);
    for (char &c : name)
        if (c == '/' || c == '\\' || c == ' ')
            c = '_';
    if (name.empty() || name[0] == '.')
        return "_" + name + ".log";
    return name + ".log";
}

} // namespace

std::string log_file(std::string_view channel)
{
    return runtime_path("log") + "/" + file_name_of(channel);
}

void log_append(std::string_view channel, std::string_view line)
{
    log_register_ctl();
    auto &s = cap();
    std::lock_guard lk(s.mu);
    auto it = s.channels.find(channel);
    if (it == s.channels.end())
        it = s.channels.emplace(std::string(channel), std::deque<std::string>{}).first;
    it->second.emplace_back(line);
    if (it->second.size() > log_keep_lines)
        it->second.pop_front();

    std::string dir = runtime_path("log");
    mkdir(dir.c_str(), 0755);
    if (FILE *f = std::fopen(log_file(channel).c_str(), "a")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

std::vector<std::string> log_lines(std::string_view channel)
{
    auto &s = cap();
    std::lock_guard lk(s.mu);
    auto it = s.channels.find(channel);
    if (it == s.channels.end())
        return {};
    return {it->second.begin(), it->second.end()};
}

std::vector<std::string> log_channels()
{
    auto &s = cap();
    std::lock_guard lk(s.mu);
    std::vector<std::string> names;
    for (const auto &[name, lines] : s.channels)
        names.push_back(name);
    return names;
}

void log_clear()
{
    auto &s = cap();
    std::lock_guard lk(s.mu);
    s.channels.clear();
}

void log_register_ctl()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ctl_register("log_read", [](const json &req) -> json {
            if (!req.contains("channel") || !req["channel"].is_string())
                return {{"ok", false}, {"error", "log_read needs \"channel\""}};
            return {{"lines", log_lines(req["channel"].get<std::string>())}};
        });
        ctl_register("log_channels", [](const json &) -> json {
            return {{"channels", log_channels()}};
        });
        ctl_register("debug_set", [](const json &req) -> json {
            if (!req.contains("item") || !req["item"].is_string())
                return {{"ok", false}, {"error", "debug_set needs \"item\""}};
            bool on = !req.contains("on") || (req["on"].is_boolean() && req["on"].get<bool>());
            std::string item = req["item"];
            if (debug_set_item(item.c_str(), on) != 0)
                return {{"ok", false}, {"error", "no debug category " + item}};
            return json::object();
        });
    });
}

} // namespace plat
