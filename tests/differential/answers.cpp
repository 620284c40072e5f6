// The answers the interface manager gets to a step's removals, member changes, ANCP rates and
// clears, against those a fresh card gets to the same step: a fresh agent started on the card,
// configuration and attachments the sequence held before the step, then given the step.
#include "tests/differential/readings.h"

namespace diff
{

void judge_answers(const step_answers &agent, const step_answers &fresh,
                   std::vector<std::string> &out)
{
    auto text = [](int64_t status) {
        return status < 0 ? std::string("no answer") : std::to_string(status);
    };
    for (size_t i = 0; i < agent.size() || i < fresh.size(); i++) {
        if (i >= fresh.size()) {
            out.push_back(agent[i].first + " was answered " + text(agent[i].second) +
                          ", a fresh card was not asked it");
        } else if (i >= agent.size()) {
            out.push_back(fresh[i].first + " was answered " + text(fresh[i].second) +
                          " on a fresh card, the agent was not asked it");
        } else if (agent[i] != fresh[i]) {
            out.push_back(agent[i].first + " was answered " + text(agent[i].second) +
                          ", on a fresh card " + text(fresh[i].second));
        }
    }
}

} // namespace diff
