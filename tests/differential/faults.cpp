// The checker's fault steps: what each one's numbers select, its words, and what it does.
#include "tests/differential/faults.h"

#include <filesystem>

#include "tests/support/table_damage.h"

namespace diff::faults
{

using json = plat::json;

namespace
{

// A storage step's `a`: the call (open, write, sync or rename), the kind of file and the errno.
const char *const OPS[] = {"write", "sync", "rename", "open"};
// Index 0 stands for any file. storage_reaches_tables() matches on the names "all" and "chkpt",
// and a steps file stores only indexes, so renaming or reordering entries here changes what saved
// steps mean.
const char *const FILE_KINDS[] = {"all", "chkpt", "model", "doc", "log"};
struct errno_name {
    int code;
    const char *name;
};
const errno_name ERRNOS[] = {{28, "ENOSPC"}, {5, "EIO"}, {30, "EROFS"}};
constexpr uint32_t OP_COUNT = 4, KIND_COUNT = 5, ERRNO_COUNT = 3;
// A storage step's `a` packs three choices into 0 to 59: the call varies fastest, then the file
// kind, then the errno. For 37, 37 % 4 = 1 is sync, 37 / 4 % 5 = 4 is log and 37 / 20 % 3 = 1 is
// EIO.
constexpr uint32_t STORAGE_CHOICES = OP_COUNT * KIND_COUNT * ERRNO_COUNT;
constexpr uint32_t MAX_NTH = 40; // a storage step's `b`: 0 the disk full, else the failing call

// A damage step's `a`: the table, the interface records' and their classes' drawn most often.
const uint32_t TABLES[] = {7, 8, 7, 8, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14};
constexpr uint32_t TABLE_CHOICES = sizeof TABLES / sizeof TABLES[0];

// Its `b`: the damage (and, above, a kill -9 for the stop). Table 8 cut exactly where an entry
// starts is left out: it reads as a table whose last saves a kill cut off, an open case
// (docs/restart.md) every sequence would meet.
const std::vector<e2e::table_damage> &damages()
{
    // Built once, on the first call. Its size is the modulus of a damage step's `b`, so a damage
    // added to or left out of this list shifts what larger values in existing steps files select.
    static const std::vector<e2e::table_damage> v = [] {
        std::vector<e2e::table_damage> out;
        for (e2e::table_damage d : e2e::all_table_damages())
            if (d != e2e::table_damage::cut_at_entry)
                out.push_back(d);
        return out;
    }();
    return v;
}

constexpr uint32_t MAX_REPLAY_NTH = 120; // the replay's writes a kill is drawn among

const char *const SERVER_SETS[] = {"the micro-IDB server", "the resource manager",
                                   "the micro-IDB server and the resource manager"};

std::string table_words(uint32_t tbl)
{
    return "checkpoint table " + std::to_string(tbl);
}

} // namespace

bool is_fault_kind(step_kind k)
{
    return k == step_kind::storage || k == step_kind::damage || k == step_kind::replay_kill ||
           k == step_kind::servers;
}

step shaped(step st, uint32_t r1, uint32_t r2)
{
    // The change flags a general draw may have set mean nothing to a fault step. The kill count is
    // dropped here for all kinds, and the replay kill sets its own below; it also keeps the drawn
    // `kill_hw`, which picks hardware or checkpoint writes.
    st.down = false;
    st.kill_nth = 0;
    switch (st.kind) {
    case step_kind::storage:
        // One in three: the disk full until the next step is made; else the n-th call fails.
        st.b = r1 % 3 == 0 ? 0 : 1 + r1 % MAX_NTH;
        st.kill_hw = false;
        break;
    case step_kind::replay_kill:
        // The first start killed at its n-th write; one in two, the start after it too.
        st.kill_nth = 1 + r1 % MAX_REPLAY_NTH;
        // The lowest bit of r2 decides whether there is a second kill, and halving drops that bit
        // before the count is taken; otherwise an odd r2 could give only even counts. r2 = 7 gives
        // 1 + 3 = 4, r2 = 8 gives no second kill.
        st.b = r2 % 2 ? 1 + (r2 / 2) % MAX_REPLAY_NTH : 0;
        break;
    default:
        st.kill_hw = false;
        break;
    }
    return normalised(st);
}

// Applying this twice gives the same step as applying it once, so the functions below take a raw
// step and normalise it themselves, whether it was drawn, read from a file or already reduced.
step normalised(step st)
{
    switch (st.kind) {
    case step_kind::storage:
        st.a %= STORAGE_CHOICES;
        // One more than MAX_NTH, since 0 (every call fails) is a value beside the counts 1 to 40.
        st.b %= MAX_NTH + 1;
        break;
    case step_kind::damage:
        st.a %= TABLE_CHOICES;
        // Twice the list's size: the lower half stops the agent cleanly, the upper half kills it,
        // and both halves run through the same damages.
        st.b %= uint32_t(2 * damages().size());
        break;
    case step_kind::replay_kill:
        st.a %= 2;
        st.b %= MAX_REPLAY_NTH + 1;
        // A replay kill without a count, as a hand-written steps file may have, still kills at the
        // first write. Larger counts are not capped here, unlike the second start's in `b`.
        if (st.kill_nth == 0)
            st.kill_nth = 1;
        break;
    case step_kind::servers:
        st.a %= 3;
        st.b %= 2;
        break;
    default:
        break;
    }
    return st;
}

std::string describe(const step &raw)
{
    const step st = normalised(raw);
    switch (st.kind) {
    case step_kind::storage: {
        const uint32_t op = st.a % OP_COUNT, kind = st.a / OP_COUNT % KIND_COUNT,
                       err = st.a / (OP_COUNT * KIND_COUNT) % ERRNO_COUNT;
        std::string what = std::string("the ") + OPS[op] + " of " +
                           (kind == 0 ? std::string("any file")
                                      : std::string("a file of kind ") + FILE_KINDS[kind]) +
                           " fails with " + ERRNOS[err].name;
        // `what` begins with "the ", which substr(4) cuts off so that the count can stand between
        // the article and the call.
        return (st.b == 0 ? "the disk fails (" + what + " every time) over the next step"
                          : "the " + std::to_string(st.b) + "th " + what.substr(4) +
                                " during the next step") +
               "; then the fault is cleared and the agent stopped and started";
    }
    case step_kind::damage: {
        // The modulo folds the kill half back onto the list: with N damages, b = N + 2 is a kill
        // -9 followed by damage 2.
        const e2e::table_damage d = damages()[st.b % damages().size()];
        return std::string(st.b >= damages().size() ? "kill -9" : "stop") + ", " +
               table_words(TABLES[st.a]) + " " +
               (d == e2e::table_damage::other_card
                    ? std::string("replaced by this card's as its first start left it (another "
                                  "run's file)")
                    : std::string(e2e::damage_name(d))) +
               ", start again";
    }
    case step_kind::replay_kill: {
        const char *write = st.kill_hw ? "hardware" : "checkpoint";
        std::string out = "the next start (the next step's; a change is made while the agent is "
                          "down) killed at its " +
                          std::to_string(st.kill_nth) + "th " + write +
                          " write (replay, mark-and-sweep)";
        if (st.b)
            out += ", the start after it at its " + std::to_string(st.b) + "th";
        return out + "; a step that starts nothing is followed by " +
               (st.a ? "kill -9" : "a stop") + " and a start";
    }
    case step_kind::servers:
        return std::string(SERVER_SETS[st.a]) + (st.b ? " restarts (down and up at once)"
                                                      : " goes down over the next step, then up");
    default:
        return "";
    }
}

bool storage_reaches_tables(const step &raw)
{
    const step st = normalised(raw);
    // Looked up before the step's kind is tested. The modulo by KIND_COUNT keeps the index in
    // range for a step of any kind.
    const std::string kind = FILE_KINDS[st.a / OP_COUNT % KIND_COUNT];
    return st.kind == step_kind::storage && (kind == "all" || kind == "chkpt");
}

void arm_storage(e2e::process &p, const step &raw)
{
    const step st = normalised(raw);
    const uint32_t op = st.a % OP_COUNT, kind = st.a / OP_COUNT % KIND_COUNT,
                   err = st.a / (OP_COUNT * KIND_COUNT) % ERRNO_COUNT;
    // The packed number becomes the fault's name and code: a = 37 sends call "file_sync:log" with
    // code 5.
    json req = {{"cmd", "fault"},
                {"call", std::string("file_") + OPS[op] + ":" + FILE_KINDS[kind]},
                {"code", ERRNOS[err].code}};
    // The "always" mode carries no count and lasts until clear() is called; "once" names the call
    // that fails, counted from 1.
    if (st.b == 0)
        req["mode"] = "always";
    else {
        req["mode"] = "once";
        req["nth"] = st.b;
    }
    p.request(req);
}

void clear(e2e::process &p)
{
    p.request({{"cmd", "fault"}, {"clear", true}});
}

std::vector<std::string> storage_judgement(e2e::process &p, const e2e::runtime_dir &dir,
                                           const json &config)
{
    std::vector<std::string> out;
    // A dead agent is the whole finding: the function returns before the ping, which needs a
    // running process. An agent that runs but does not answer is reported and config.json is still
    // compared.
    if (!p.running()) {
        out.push_back("the agent ended under the storage fault");
        return out;
    }
    if (p.request({{"cmd", "ping"}})["ok"] != true)
        out.push_back("the agent does not answer under the storage fault");
    // An edit answered ok was saved before its answer; one refused left config.json as it was.
    const json saved = dir.read_doc("config");
    // A section missing on either side counts as an empty object, so an absent section and an
    // empty one are equal.
    for (const char *section : {"policy_maps", "class_maps", "access_lists", "sysdb"}) {
        const json want = config.value(section, json::object());
        const json held = saved.value(section, json::object());
        if (held == want)
            continue;
        // This pass finds entries that are missing or differ, the next one entries that should not
        // be there. Quoted values are cut at 200 characters to keep a finding readable.
        for (auto it = want.begin(); it != want.end(); ++it)
            if (!held.contains(it.key()) || held[it.key()] != it.value())
                out.push_back("config.json's " + std::string(section) + "." + it.key() +
                              " is not what was answered ok: " +
                              (held.contains(it.key()) ? held[it.key()].dump().substr(0, 200)
                                                       : std::string("missing")));
        for (auto it = held.begin(); it != held.end(); ++it)
            if (!want.contains(it.key()))
                out.push_back("config.json holds " + std::string(section) + "." + it.key() +
                              ", which was not answered ok");
    }
    return out;
}

void keep_earlier(const e2e::runtime_dir &dir, const e2e::runtime_dir &earlier)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // The old copy goes first: a recursive copy without an overwrite option reports an error on a
    // file that already exists, and a table that `dir` no longer has would otherwise stay behind.
    // The error_code forms do not throw.
    fs::remove_all(earlier.path() + "/chkpt", ec);
    fs::copy(dir.path() + "/chkpt", earlier.path() + "/chkpt", fs::copy_options::recursive, ec);
}

bool damage_kills(const step &raw)
{
    return normalised(raw).b >= damages().size();
}

std::string damage(const step &raw, const e2e::runtime_dir &dir, const e2e::runtime_dir &earlier)
{
    const step st = normalised(raw);
    return e2e::damage_table(dir.path(), TABLES[st.a], damages()[st.b % damages().size()],
                             earlier.path());
}

// Both kills count the same sort of write, chosen by `kill_hw`. With a checkpoint kill, kill_nth
// 12 and b 4, the first start dies at its 12th write and the next at its 4th.
std::vector<kill_at> replay_kills(const step &raw)
{
    const step st = normalised(raw);
    const std::string call = st.kill_hw ? "hw_kill_after_write" : "chkpt_kill_after_write";
    std::vector<kill_at> out = {{call, st.kill_nth}};
    if (st.b)
        out.push_back({call, st.b});
    return out;
}

bool replay_kill_stops_with_kill(const step &raw)
{
    return normalised(raw).a == 1;
}

std::vector<std::string> servers_of(const step &raw)
{
    switch (normalised(raw).a) {
    case 0:
        return {"uidb"};
    case 1:
        return {"prm"};
    default:
        return {"uidb", "prm"};
    }
}

bool servers_stay_down(const step &raw)
{
    return normalised(raw).b == 0;
}

void servers(e2e::process &p, const step &st, const char *state)
{
    // One request per server, in the order servers_of() lists them, so both servers down means
    // "uidb_server" and then "prm_server", not one joint change.
    for (const std::string &s : servers_of(st))
        p.request({{"cmd", s + "_server"}, {"state", state}});
}

} // namespace diff::faults
