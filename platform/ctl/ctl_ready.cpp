// The "ready" control command (see ctl_ready.h).
#include "platform/ctl/ctl_ready.h"

#include <atomic>

#include "platform/ctl/ctl_server.h"

namespace plat
{
namespace
{

std::atomic<ctl_ready_reporter> reporter{nullptr};

} // namespace

void ctl_ready_set_reporter(ctl_ready_reporter fn)
{
    reporter.store(fn);
}

json ctl_ready_report()
{
    json answer = {{"program", plat_ctl_name()}};
    // Loaded once, so the null test and the call below use the same pointer even if the reporter
    // is replaced in between.
    ctl_ready_reporter fn = reporter.load();
    json fields = fn ? fn() : json::object();
    if (!fields.is_object())
        fields = json::object();
    if (!fields.contains("ready"))
        fields["ready"] = true;
    if (!fields.contains("waiting_for"))
        fields["waiting_for"] = json::array();
    // Fields from the reporter win: a "program" it returns replaces the name set above.
    answer.update(fields);
    return answer;
}

std::string ctl_ready_waiting_text()
{
    json r = ctl_ready_report();
    // Comparing with true does not throw on a non-boolean "ready"; such a value counts as not
    // ready.
    if (r["ready"] == true)
        return "";
    std::string text = r["program"].get<std::string>() + " waits for ";
    bool first = true;
    for (const json &w : r["waiting_for"]) {
        if (!w.is_string())
            continue;
        text += (first ? "" : ", ") + w.get<std::string>();
        first = false;
    }
    // `first` still set means no string was listed; ["a", 3, "b"] gives "waits for a, b".
    return first ? r["program"].get<std::string>() + " is not ready" : text;
}

void ctl_ready_register()
{
    ctl_register("ready", [](const json &) { return ctl_ready_report(); });
}

} // namespace plat
