// korv_differential: draws line cards and operation sequences from seeds, runs them on an agent
// program and judges every step against a fresh agent on a fresh card (tests/differential/
// differential.h). A failing sequence is shrunk (RapidCheck) and printed as steps to read and as
// a file to replay.
//
//   korv_differential --korvane PATH [--sequences N] [--first-seed S] [--steps MAX]
//                     [--no-shrink] [--keep] [--verbose] [--out DIR] [--skip SEED,...]
//                     [--judge-all]  (no shrinking; every step judged, its findings printed)
//                     [--no-roads]   (no card draws the roads bit)
//                     [--no-chains]  (no sequence made of chains: the draws of before them)
//   korv_differential --draw-only [--sequences N] [--first-seed S] [--steps MAX] [--no-roads]
//                     [--no-chains]  (each seed's sequence printed, nothing run)
//   korv_differential --korvane PATH --replay FILE [--keep] [--verbose] [--shared-starts DIR]
//                     (DIR keeps the fresh start of the first configuration for later runs)
//   korv_differential --list      (what the steps' targets index)
//
// Exit status: 0 when nothing differed, 1 when a sequence differed, 2 on a usage error.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <rapidcheck.h>

#include "tests/differential/differential.h"
#include "tests/differential/faults.h"
#include "tests/differential/kinds.h"
#include "tests/differential/scenario.h"

namespace
{

using diff::sequence;
using diff::step;
using diff::step_kind;

// Steps by kind. Besides attachments and edits, restarts, bandwidths and clears come often enough
// that a change, a restart and a change of the same port (or an attach, traffic and a clear of
// one slot) make chains within a sequence's dozen steps.
rc::Gen<step_kind> kind_gen()
{
    return rc::gen::weightedElement<step_kind>({{20, step_kind::attach},
                                                {12, step_kind::detach},
                                                {8, step_kind::edit},
                                                {14, step_kind::speed},
                                                {5, step_kind::member},
                                                {5, step_kind::ancp},
                                                {16, step_kind::restart},
                                                {10, step_kind::traffic},
                                                {10, step_kind::clear},
                                                {10, step_kind::batch},
                                                {5, step_kind::policy},
                                                {3, step_kind::clear_all},
                                                {6, step_kind::storage},
                                                {4, step_kind::damage},
                                                {5, step_kind::replay_kill},
                                                {4, step_kind::servers}});
}

// A step, and whether it aims at the sequence's focus (four in five: its slots, its port; the
// rest at the whole card). It is aimed once the card, and so the scenario, is drawn; the step
// then holds the indexes it selects, so a steps file needs no focus.
using drawn_step = std::pair<step, bool>;
rc::Gen<drawn_step> step_gen(rc::Gen<step_kind> kinds = kind_gen())
{
    return rc::gen::map(
        rc::gen::tuple(
            std::move(kinds), rc::gen::inRange<uint32_t>(0, 1000),
            rc::gen::inRange<uint32_t>(0, 1000), rc::gen::weightedElement<int>({{3, 0}, {1, 1}}),
            rc::gen::weightedElement<uint32_t>({{5, 0}, {1, 1}}), rc::gen::inRange<uint32_t>(1, 60),
            rc::gen::arbitrary<bool>(), rc::gen::weightedElement<int>({{4, 1}, {1, 0}}),
            rc::gen::inRange<uint32_t>(0, 4)),
        [](const std::tuple<step_kind, uint32_t, uint32_t, int, uint32_t, uint32_t, bool, int,
                            uint32_t> &t) {
            step s;
            s.kind = std::get<0>(t);
            s.a = std::get<1>(t);
            s.b = std::get<2>(t);
            // Traffic's b / 1000: packets that exceed or violate a policer, or that a queue drops.
            if (s.kind == step_kind::traffic)
                s.b += 1000 * std::get<8>(t);
            s.down = std::get<3>(t) != 0;
            // A kill only of a change the agent makes while up.
            if (std::get<4>(t) && !s.down && s.kind != step_kind::restart) {
                s.kill_nth = std::get<5>(t);
                s.kill_hw = std::get<6>(t);
            }
            // A fault step draws its own numbers (a storage call, kill points).
            if (diff::faults::is_fault_kind(s.kind)) {
                s.kill_hw = std::get<6>(t);
                s = diff::faults::shaped(s, std::get<2>(t), std::get<5>(t) * 4 + std::get<8>(t));
            }
            return drawn_step(s, std::get<7>(t) != 0);
        });
}

// A chain: a few steps on one target, in the order that makes a live agent and a fresh start part
// (counts cleared and then restored, a change made while down or cut short by a kill, a speed or
// member change followed by a restart). Random kinds seldom line these up within a dozen steps;
// half of the sequences are made of them. Each step of a chain aims at the same slot of the focus,
// unless it names a role.
enum class chain_step {
    live,
    down,
    killed,
    killed_early // at one of the first three writes: the step leaves a record half made
};
// Where a chain's step aims. `drawn`: the focus's slot its kind takes by the chain's index (as
// every chain did first). The roles hold a road that needs its steps on one slot of a kind, or on
// two slots of one interface. The chain's slot, the same for all its steps, is its first role's
// among `egress` (a policy-taking egress slot of the focus, not a line) and `sub` (such a slot on
// a sub-interface). `main` is the focus's main interface egress, `line` one of its subscriber
// lines, `port` (a speed step) a port the chain's slot follows (a bundle's member, a PWHE
// interface's pin-down member). A step whose role the focus lacks takes the drawn aim.
enum class chain_aim { drawn, egress, sub, main, line, port };
struct chain_link {
    step_kind kind;
    chain_step how;
    chain_aim at = chain_aim::drawn;
    // An attach's policy: the first of these the slot offers (none: drawn); `lowest`: a speed
    // step's rate is the port's lowest (400 Mbps, below port-parent's 500 Mbps shaper).
    std::vector<std::string> policies = {};
    bool lowest = false;
};
struct chain {
    std::vector<chain_link> steps;
    int weight = 1; // the roads several slots must line up for are drawn more often
};

const std::vector<chain> &chains()
{
    using k = step_kind;
    using r = chain_step;
    using at = chain_aim;
    static const std::vector<chain> all = {
        {{{k::traffic, r::live},
          {k::clear, r::live},
          {k::traffic, r::live},
          {k::restart, r::live}}},
        {{{k::traffic, r::live},
          {k::clear, r::live},
          {k::restart, r::live},
          {k::traffic, r::live}}},
        {{{k::traffic, r::live}, {k::clear_all, r::live}, {k::restart, r::live}}},
        {{{k::attach, r::live}, {k::traffic, r::live}, {k::restart, r::live}}},
        {{{k::attach, r::killed}, {k::traffic, r::live}}},
        {{{k::detach, r::down}, {k::attach, r::live}}},
        {{{k::ancp, r::live}, {k::restart, r::live}}},
        {{{k::ancp, r::down}, {k::traffic, r::live}}},
        {{{k::speed, r::live}, {k::restart, r::live}}},
        {{{k::speed, r::down}, {k::speed, r::live}}},
        {{{k::member, r::live}, {k::traffic, r::live}, {k::restart, r::live}}},
        {{{k::member, r::down}, {k::traffic, r::live}}},
        {{{k::edit, r::live}, {k::traffic, r::live}, {k::restart, r::live}}},
        {{{k::edit, r::down}, {k::traffic, r::live}}},
        {{{k::edit, r::killed}, {k::restart, r::live}}},
        {{{k::batch, r::live}, {k::restart, r::live}}},
        {{{k::batch, r::killed}, {k::traffic, r::live}}},
        {{{k::attach, r::live}, {k::storage, r::live}, {k::detach, r::live}}},
        // A line given a policy it refuses, a pair's half on a sub-interface beside it left by a
        // killed attach, then the pair sent while the agent is down: the replay meets a restored
        // half its other half completes, beside a line it must refuse again.
        {{{k::attach, r::live, at::line, {"marks-two-types"}},
          {k::attach, r::killed_early, at::sub, {"pair-queue", "pair-mark"}},
          {k::attach, r::down, at::sub, {"pair"}},
          {k::traffic, r::live, at::sub}},
         4},
        // A shaper, then a port it follows (a member of a bundle, a PWHE interface's member, the
        // port itself) slowed below it while the agent is down: the replay must refuse what a
        // fresh card refuses.
        {{{k::attach, r::live, at::egress, {"port-parent"}},
          {k::speed, r::down, at::port, {}, true},
          {k::traffic, r::live, at::egress}},
         5},
        // A main interface's shaper, a sub-interface's policy beside it, then the sub-interface's
        // live detach: what the sub-interface falls back to (its micro-IDB words, its members).
        {{{k::attach, r::live, at::main, {"pw-agg", "port-parent"}},
          {k::attach, r::live, at::sub},
          {k::detach, r::live, at::sub},
          {k::traffic, r::live, at::sub}},
         5},
    };
    return all;
}

// The slot indexes of the focus's slots a role names, in the focus's order.
std::vector<uint32_t> role_slots(const diff::focus &focus, chain_aim at)
{
    const diff::scenario &s = diff::the_scenario();
    std::vector<uint32_t> v;
    for (uint32_t i : focus.slots) {
        const diff::slot &sl = s.slots[i];
        if (sl.caps != 166 || sl.line != (at == chain_aim::line))
            continue;
        const bool main = sl.ifh == sl.base;
        if (at == chain_aim::egress || at == chain_aim::line || (at == chain_aim::sub && !main) ||
            (at == chain_aim::main && main))
            v.push_back(i);
    }
    return v;
}

// `st` aimed at slot `i` of the scenario, for the kinds that take a slot; false when its kind
// cannot reach that slot.
bool aim_at_slot(step &st, uint32_t i)
{
    const diff::scenario &s = diff::the_scenario();
    switch (st.kind) {
    case step_kind::attach:
    case step_kind::detach:
        // slot_of() indexes every slot not reached only through batches, in order.
        if (s.slots[i].grouped_only)
            return false;
        st.a = i;
        return true;
    case step_kind::traffic:
    case step_kind::clear: {
        const std::vector<uint32_t> order = s.traffic_slots();
        auto at = std::find(order.begin(), order.end(), i);
        if (at == order.end())
            return false;
        st.a = uint32_t(at - order.begin());
        return true;
    }
    default:
        return false;
    }
}

// One to six chains on the focus, cut to the sequence's length.
std::vector<step> draw_chains(const diff::focus &focus, size_t max_steps)
{
    const diff::scenario &s = diff::the_scenario();
    int total = 0;
    for (const chain &c : chains())
        total += c.weight;
    std::vector<step> out;
    const size_t count = *rc::gen::resize(rc::kNominalSize, rc::gen::inRange<size_t>(1, 7));
    for (size_t n = 0; n < count && out.size() < max_steps; n++) {
        int w = *rc::gen::resize(rc::kNominalSize, rc::gen::inRange<int>(0, total));
        size_t c = 0;
        while (w >= chains()[c].weight)
            w -= chains()[c++].weight;
        const chain &ch = chains()[c];
        const uint32_t a = *rc::gen::resize(rc::kNominalSize, rc::gen::inRange<uint32_t>(0, 1000));
        // The chain's slot: its first role's among egress and sub.
        std::optional<uint32_t> mine;
        for (const chain_link &l : ch.steps)
            if (l.at == chain_aim::egress || l.at == chain_aim::sub) {
                const std::vector<uint32_t> v = role_slots(focus, l.at);
                if (!v.empty())
                    mine = v[a % v.size()];
                break;
            }
        for (const chain_link &l : ch.steps) {
            // At the nominal size: a property's only case has size 0, at which every number of
            // the step (a policy, a rate, traffic's packets and mix) would be its first.
            step st = (*rc::gen::resize(rc::kNominalSize, step_gen(rc::gen::just(l.kind)))).first;
            // A fault step keeps the numbers it drew (its call, its kill points): it aims at no
            // slot.
            if (!diff::faults::is_fault_kind(l.kind))
                st.a = a;
            st.down = l.how == chain_step::down;
            st.kill_nth = 0;
            st.kill_hw = false;
            if (l.how == chain_step::killed) {
                st.kill_nth = *rc::gen::resize(rc::kNominalSize, rc::gen::inRange<uint32_t>(1, 60));
                st.kill_hw = *rc::gen::arbitrary<bool>();
            } else if (l.how == chain_step::killed_early) {
                st.kill_nth = *rc::gen::resize(rc::kNominalSize, rc::gen::inRange<uint32_t>(1, 4));
                st.kill_hw = *rc::gen::arbitrary<bool>();
            }
            step aimed = focus.aim(st);
            std::optional<uint32_t> target;
            if (l.at == chain_aim::egress || l.at == chain_aim::sub) {
                target = mine;
            } else if (l.at == chain_aim::line || l.at == chain_aim::main) {
                const std::vector<uint32_t> v = role_slots(focus, l.at);
                if (!v.empty())
                    target = v[a % v.size()];
            }
            if (target && aim_at_slot(st, *target)) {
                aimed = st;
                const diff::slot &sl = s.slots[*target];
                for (const std::string &p : l.policies) {
                    auto c = std::find(sl.choices.begin(), sl.choices.end(), p);
                    if (c != sl.choices.end()) {
                        aimed.b = uint32_t(c - sl.choices.begin());
                        break;
                    }
                }
            }
            if (l.at == chain_aim::port && l.kind == step_kind::speed) {
                // Among the ports the chain's slot follows, its main interface (a bundle's own
                // bandwidth) only when it follows no other; else the focus's port.
                std::vector<uint32_t> ports, own;
                if (mine)
                    for (uint32_t t = 0; t < s.speed_targets.size(); t++) {
                        const diff::slot &sl = s.slots[*mine];
                        const std::string &ifh = s.speed_targets[t].ifh;
                        if (std::find(sl.ports.begin(), sl.ports.end(), ifh) != sl.ports.end())
                            (ifh == sl.base ? own : ports).push_back(t);
                    }
                if (ports.empty())
                    ports = own;
                if (!ports.empty())
                    aimed.a = ports[st.b % ports.size()];
            }
            if (l.lowest && aimed.kind == step_kind::speed) {
                const std::vector<uint64_t> &kbps =
                    s.speed_targets[aimed.a % s.speed_targets.size()].kbps;
                aimed.b = uint32_t(std::min_element(kbps.begin(), kbps.end()) - kbps.begin());
            }
            out.push_back(aimed);
        }
    }
    if (out.size() > max_steps)
        out.resize(max_steps);
    return out;
}

struct options {
    diff::run_options run;
    uint64_t sequences = 20, first_seed = 1;
    int max_steps = 12;
    bool shrink = true;
    bool judge_all = false; // every step judged to the end, each step's findings printed
    std::string replay, out_dir = ".";
    std::set<uint64_t> skip; // seeds of open findings (docs/differential.md), not run
    // The roads card is never drawn (its bit forced to 0): CI's seeds keep the meaning they had
    // before it while the roads' open findings are open.
    bool no_roads = false;
    // No sequence is made of chains: the seeds draw what they drew before the chains came (CI's).
    bool no_chains = false;
    // Each seed's sequence printed and not run: what a run of those seeds would draw.
    bool draw_only = false;
};

int usage(const char *why)
{
    std::fprintf(stderr,
                 "korv_differential: %s\n"
                 "usage: korv_differential --korvane PATH [--sequences N] [--first-seed S]\n"
                 "         [--steps MAX] [--no-shrink] [--keep] [--verbose] [--out DIR]\n"
                 "         [--skip SEED,...] [--judge-all] [--no-roads]\n"
                 "         [--no-chains]\n"
                 "       korv_differential --draw-only [--sequences N] [--first-seed S]\n"
                 "         [--steps MAX] [--no-roads] [--no-chains]\n"
                 "       korv_differential --korvane PATH --replay FILE [--keep] [--verbose]\n"
                 "         [--shared-starts DIR]\n",
                 why);
    return 2;
}

void print_sequence(const sequence &s, const char *indent)
{
    diff::use_card(s.card);
    std::printf("%s%s\n", indent, diff::describe(s.card).c_str());
    for (size_t i = 0; i < s.steps.size(); i++)
        std::printf("%s%zu. %s\n", indent, i + 1, diff::describe(s.steps[i]).c_str());
}

void print_findings(const diff::run_result &r)
{
    std::printf("  after step %zu:\n", r.failed_step);
    for (const std::string &f : r.findings)
        std::printf("    %s\n", f.c_str());
    if (!r.kept_directory.empty())
        std::printf("  the agent's runtime directory is kept in %s\n", r.kept_directory.c_str());
}

int replay(const options &o)
{
    std::ifstream in(o.replay);
    std::stringstream text;
    text << in.rdbuf();
    sequence s;
    std::string error;
    if (!in || !diff::read_sequence(text.str(), &s, &error))
        return usage((o.replay + ": " + (in ? error : "cannot be read")).c_str());
    print_sequence(s, "  ");
    diff::run_result r = diff::run_sequence(s, o.run);
    if (r.findings.empty()) {
        std::printf("replay %s: %zu steps, nothing differed\n", o.replay.c_str(), r.steps_run);
        return 0;
    }
    print_findings(r);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--korvane")
            o.run.korvane = value();
        else if (a == "--sequences")
            o.sequences = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--first-seed")
            o.first_seed = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--steps")
            o.max_steps = std::atoi(value().c_str());
        else if (a == "--replay")
            o.replay = value();
        else if (a == "--out")
            o.out_dir = value();
        else if (a == "--shared-starts")
            o.run.shared_starts = value();
        else if (a == "--skip") {
            std::stringstream list(value());
            for (std::string seed; std::getline(list, seed, ',');)
                o.skip.insert(std::strtoull(seed.c_str(), nullptr, 10));
        } else if (a == "--no-roads")
            o.no_roads = true;
        else if (a == "--no-chains")
            o.no_chains = true;
        else if (a == "--draw-only")
            o.draw_only = true;
        else if (a == "--no-shrink")
            o.shrink = false;
        else if (a == "--judge-all") {
            o.judge_all = o.run.judge_all = true;
            o.shrink = false;
        } else if (a == "--keep")
            o.run.keep = true;
        else if (a == "--verbose")
            o.run.verbose = true;
        else if (a == "--list") {
            // An optional card fourth number: the scenario it selects (the roads bit).
            diff::card_shape c;
            if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))
                c.kinds = uint32_t(std::strtoul(argv[++i], nullptr, 10));
            diff::use_card(c);
            std::fputs(diff::list_targets().c_str(), stdout);
            return 0;
        } else
            return usage(("unknown argument " + a).c_str());
    }
    if (o.run.korvane.empty() && !o.draw_only)
        return usage("--korvane is needed");
    if (!o.replay.empty())
        return replay(o);
    if (o.max_steps < 1)
        return usage("--steps takes a number above 0");
    // A run's differing sequences are its only evidence: make the folder now, and stop before an
    // hour of sequences whose files could not be written.
    std::error_code made;
    std::filesystem::create_directories(o.out_dir, made);
    if (made) {
        std::fprintf(stderr, "korv_differential: --out %s: %s\n", o.out_dir.c_str(),
                     made.message().c_str());
        return 2;
    }

    size_t failed = 0, steps = 0, runs = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t n = 0; n < o.sequences; n++) {
        const uint64_t seed = o.first_seed + n;
        if (o.skip.count(seed)) {
            std::printf("sequence %llu/%llu (seed %llu): skipped, an open finding\n",
                        (unsigned long long)(n + 1), (unsigned long long)o.sequences,
                        (unsigned long long)seed);
            continue;
        }
        sequence last;
        diff::run_result last_result;
        bool printed = false;
        // Every run of the property, the shrinker's included, is counted; the last failing one
        // is the shrunk sequence.
        auto property = [&]() {
            sequence s;
            s.card.speed_a = *rc::gen::weightedElement<int>({{3, 0}, {1, 1}, {1, 2}});
            s.card.speed_b = *rc::gen::weightedElement<int>({{3, 0}, {1, 1}, {1, 2}});
            s.card.aggregate_bundle = *rc::gen::weightedElement<int>({{2, 0}, {1, 1}}) != 0;
            // The later kinds attached at the start one card in two, bundle aggregate policer
            // mode one in four, each PWHE coexistence choice one in four.
            s.card.kinds =
                uint32_t(*rc::gen::weightedElement<int>({{1, 0}, {1, 1}})) |
                uint32_t(*rc::gen::weightedElement<int>({{3, 0}, {1, 2}})) |
                uint32_t(*rc::gen::weightedElement<int>({{1, 0}, {1, 1}, {1, 2}, {1, 3}})) << 2;
            // Every card draws from the scenario without the roads until the roads bit, drawn
            // last, so that a seed's earlier draws are what they were before it.
            diff::use_card(diff::card_shape{});
            // inRange scales with the size, which is 0 for a property's first (and only) case.
            const size_t focus_at = *rc::gen::resize(
                rc::kNominalSize, rc::gen::inRange<size_t>(0, diff::the_scenario().focuses.size()));
            std::vector<drawn_step> drawn = *rc::gen::resize(
                o.max_steps,
                rc::gen::nonEmpty(rc::gen::container<std::vector<drawn_step>>(step_gen())));
            if (drawn.size() > size_t(o.max_steps))
                drawn.resize(o.max_steps);
            // The roads (lone port shapers, a line under a main interface, service fragments)
            // one card in three.
            const uint32_t roads =
                uint32_t(*rc::gen::weightedElement<int>({{2, 0}, {1, int(diff::CARD_ROADS)}}));
            if (!o.no_roads)
                s.card.kinds |= roads;
            diff::use_card(s.card);
            const std::vector<diff::focus> &focuses = diff::the_scenario().focuses;
            const diff::focus &focus = focuses[focus_at % focuses.size()];
            for (const auto &[st, aimed] : drawn)
                s.steps.push_back(aimed ? focus.aim(st) : st);
            // Drawn after everything above, so that --no-chains leaves a seed's sequence as it was.
            if (!o.no_chains && *rc::gen::weightedElement<int>({{1, 0}, {1, 1}}))
                s.steps = draw_chains(focus, size_t(o.max_steps));
            if (o.draw_only) {
                std::printf("seed %llu focus %s\n%s", (unsigned long long)seed, focus.name.c_str(),
                            diff::to_text(s).c_str());
                print_sequence(s, "  ");
                return;
            }
            diff::run_options ro = o.run;
            ro.keep = false;
            diff::run_result r = diff::run_sequence(s, ro);
            runs++;
            steps += r.steps_run;
            // RapidCheck runs a failing case once more to describe it: printed once.
            if (o.judge_all && !printed) {
                printed = true;
                std::printf("seed %llu focus %s\n%s", (unsigned long long)seed, focus.name.c_str(),
                            diff::to_text(s).c_str());
                for (const auto &[n, found] : r.every)
                    for (const std::string &f : found)
                        std::printf("  step %zu (%s): %s\n", n,
                                    diff::describe(s.steps[n - 1]).c_str(), f.c_str());
            }
            if (!r.findings.empty()) {
                last = s;
                last_result = r;
                if (o.run.verbose)
                    std::fprintf(stderr, "  differs after step %zu of %zu\n", r.failed_step,
                                 s.steps.size());
                RC_FAIL(r.findings.front());
            }
        };
        rc::detail::TestParams params;
        params.seed = seed;
        params.maxSuccess = 1;
        params.maxSize = o.max_steps;
        params.disableShrinking = !o.shrink;
        rc::detail::TestMetadata meta;
        meta.id = "differential";
        meta.description = "seed " + std::to_string(seed);
        rc::detail::TestResult result =
            rc::detail::checkProperty(rc::detail::toProperty(property), meta, params);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rc::detail::FailureResult fail;
        if (!result.match(fail)) {
            std::printf("sequence %llu/%llu (seed %llu): ok; %zu steps run in all, %.0f s\n",
                        (unsigned long long)(n + 1), (unsigned long long)o.sequences,
                        (unsigned long long)seed, steps, secs);
            std::fflush(stdout);
            continue;
        }
        failed++;
        // Run the shrunk sequence once more, keeping its evidence when asked (a judge-all run has
        // printed what it found).
        diff::run_result r = o.judge_all ? last_result : diff::run_sequence(last, o.run);
        if (r.findings.empty())
            r = last_result;
        std::string file = o.out_dir + "/differential-seed-" + std::to_string(seed) + ".steps";
        std::ofstream steps_file(file);
        steps_file << "# korv_differential --replay: seed " << seed
                   << (o.shrink ? ", shrunk\n" : ", not shrunk\n") << diff::to_text(last);
        steps_file.close();
        if (!steps_file)
            std::fprintf(stderr, "korv_differential: %s could not be written\n", file.c_str());
        std::printf("sequence %llu/%llu (seed %llu): DIFFERS; %s %zu steps:\n",
                    (unsigned long long)(n + 1), (unsigned long long)o.sequences,
                    (unsigned long long)seed, o.shrink ? "shrunk to" : "not shrunk,",
                    last.steps.size());
        print_sequence(last, "  ");
        print_findings(r);
        std::printf("  replay: korv_differential --korvane %s --replay %s\n", o.run.korvane.c_str(),
                    file.c_str());
        std::fflush(stdout);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("differential: %llu sequences from seed %llu, %zu runs (shrinking included), %zu "
                "steps, %.0f s: %s\n",
                (unsigned long long)o.sequences, (unsigned long long)o.first_seed, runs, steps,
                secs, failed ? (std::to_string(failed) + " differed").c_str() : "nothing differed");
    return failed ? 1 : 0;
}
