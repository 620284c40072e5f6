#include "platform/runtime/runtime.h"
#include "platform/runtime/busy.h"
#include "platform/runtime/doc_file.h"
#include "platform/runtime/fault_slow.h"
#include "platform/runtime/file_io.h"
#include "platform/runtime/file_util.h"
#include "platform/runtime/json_read.h"
#include "platform/runtime/runtime_internal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory_resource>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace plat
{
namespace
{

struct runtime_state {
    std::mutex mu;
    std::string dir;
    // Set once `dir` is chosen: the platform's calls ask for the directory dozens of times per
    // attach, and a caller reads the answer past the lock in any case.
    std::atomic<bool> dir_chosen{false};
    // Shared and immutable once cached: a reader keeps the copy it got while a save replaces it.
    std::map<std::string, std::shared_ptr<const json>, std::less<>> docs;
    std::atomic<uint64_t> docs_generation{0}; // moves whenever a cached document may change
    // Per document, docs_generation as it was after that document last may have changed; and
    // the same for every document at once (a new runtime directory).
    std::map<std::string, uint64_t, std::less<>> doc_changed_at;
    uint64_t all_docs_changed_at = 0;
    // Per document, the file as doc_rewrite() left it (inode, size, modification time), so that a
    // watcher tells its own writes from a person's.
    std::map<std::string, std::tuple<ino_t, off_t, int64_t>, std::less<>> written;
    struct fault {
        fault_mode mode = fault_mode::off;
        uint32_t skip = 0; // calls that still succeed before the fault applies
        uint32_t code = 0; // result the failing call answers; 0 = the call's own
    };
    // Hashed, not ordered: every platform call asks fault_hit, so these are on every hot path.
    struct name_hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, fault, name_hash, std::equal_to<>> faults;
    // Names asked about. The set only grows, nearly all of it during the first attach: its
    // nodes and texts come from a few blocks of its own (and its buckets, made at start, do not
    // move for the first 1,024 names), not from a block per name among the attach's blocks,
    // which kept the pages the attach freed resident after a detach.
    std::pmr::monotonic_buffer_resource faults_asked_room{32u << 10};
    std::pmr::unordered_set<std::pmr::string, name_hash, std::equal_to<>> faults_asked{
        1024, name_hash{}, std::equal_to<>{}, &faults_asked_room};
    bool faults_from_env = false;
    // Both only move under the lock; read without it by fault_hit's fast path.
    std::atomic<bool> faults_loaded{false}; // faults_from_env, for readers without the lock
    std::atomic<bool> no_faults{true};      // faults is empty
    fault_observer observer = nullptr;      // told every code a fault made a call answer
    std::map<std::string, ctl_handler, std::less<>> ctl;
    std::map<std::string, std::string, std::less<>> ctl_narrowing; // by command
    std::atomic<bool> fake{false}; // written under the lock; now_ms() reads it without
    uint64_t fake_now_ms = 0;
    int next_watch = 1;
    std::map<int, std::function<void(uint64_t)>> watchers;
};

runtime_state &rt()
{
    static runtime_state *s = new runtime_state; // never destroyed: used by exit handlers
    return *s;
}

void make_dirs(const std::string &path)
{
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    if (!path.empty() && path[0] == '/')
        cur = "/";
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += part;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return;
        cur += "/";
    }
}

const std::string &dir_locked(runtime_state &s)
{
    if (s.dir.empty()) {
        const char *env = std::getenv("KORV_RUNTIME_DIR");
        s.dir = (env && *env) ? env : "./run";
        make_dirs(s.dir);
        s.dir_chosen.store(true, std::memory_order_release);
    }
    return s.dir;
}

void load_env_faults_locked(runtime_state &s)
{
    if (s.faults_from_env)
        return;
    s.faults_from_env = true;
    const char *env = std::getenv("KORV_FAULTS");
    if (!env) {
        s.faults_loaded = true;
        return;
    }
    std::stringstream ss(env);
    std::string item;
    while (std::getline(ss, item, ',')) {
        auto colon = item.rfind(':');
        std::string name = item.substr(0, colon);
        std::string mode = colon == std::string::npos ? "once" : item.substr(colon + 1);
        // "once@3": the third call fails, those before it succeed.
        uint32_t nth = 1;
        if (auto at = mode.find('@'); at != std::string::npos) {
            nth = uint32_t(std::strtoul(mode.c_str() + at + 1, nullptr, 10));
            mode.resize(at);
        }
        auto &f = s.faults[name];
        f.mode = mode == "always" ? fault_mode::always
                 : mode == "off"  ? fault_mode::off
                                  : fault_mode::once;
        f.skip = nth > 0 ? nth - 1 : 0;
    }
    s.no_faults = s.faults.empty();
    s.faults_loaded = true;
}

// Moves the generation of every document and that of `name`; caller holds the lock.
void mark_changed_locked(runtime_state &s, std::string_view name)
{
    uint64_t gen = ++s.docs_generation;
    auto it = s.doc_changed_at.find(name);
    if (it == s.doc_changed_at.end())
        s.doc_changed_at.emplace(std::string(name), gen);
    else
        it->second = gen;
}

} // namespace

const std::string &runtime_dir()
{
    auto &s = rt();
    if (s.dir_chosen.load(std::memory_order_acquire))
        return s.dir;
    std::lock_guard lk(s.mu);
    return dir_locked(s);
}

void set_runtime_dir(const std::string &dir)
{
    auto &s = rt();
    std::lock_guard lk(s.mu);
    s.dir = dir;
    make_dirs(s.dir);
    s.dir_chosen.store(!s.dir.empty(), std::memory_order_release); // empty: chosen again
    s.docs.clear();
    s.all_docs_changed_at = ++s.docs_generation;
}

std::string runtime_path(std::string_view name)
{
    return runtime_dir() + "/" + std::string(name);
}

std::string runtime_dir_name()
{
    auto &s = rt();
    std::lock_guard lk(s.mu);
    if (!s.dir.empty())
        return s.dir;
    const char *env = std::getenv("KORV_RUNTIME_DIR");
    return (env && *env) ? env : "./run";
}

std::shared_ptr<const json> doc_ref(std::string_view name)
{
    auto &s = rt();
    std::lock_guard lk(s.mu);
    auto it = s.docs.find(name);
    if (it != s.docs.end())
        return it->second;
    std::string path = dir_locked(s) + "/" + std::string(name) + ".json";
    json value = json::object();
    std::string text;
    if (json_read_file(path, &text)) {
        value = json_read_document(text, /*allow_exceptions=*/false);
        if (value.is_discarded())
            value = json::object();
    }
    auto ref = std::make_shared<const json>(std::move(value));
    s.docs.emplace(std::string(name), ref);
    return ref;
}

json doc(std::string_view name)
{
    return *doc_ref(name);
}

namespace
{

std::tuple<ino_t, off_t, int64_t> file_stamp(const struct stat &st)
{
    return {st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Reads and checks "<dir>/<name>.json" as doc_check() says, into *out.
bool read_checked(const std::string &dir, std::string_view name, json *out, std::string *error)
{
    std::string path = dir + "/" + std::string(name) + ".json";
    json value = json::object();
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && errno != ENOENT) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    if (json_read_file(path, &text)) {
        try {
            value = json_read_document(text, /*allow_exceptions=*/true);
        } catch (const json::parse_error &e) {
            *error = path + ": " + doc_parse_error_text(e.what());
            return false;
        }
        if (!value.is_object()) {
            *error = path + ": the document is not a JSON object";
            return false;
        }
        std::string field_error;
        if (!doc_fields_valid(name, value, &field_error)) {
            *error = path + ": " + field_error;
            return false;
        }
    } else if (access(path.c_str(), F_OK) == 0) {
        *error = path + ": cannot be read";
        return false;
    }
    *out = std::move(value);
    return true;
}

} // namespace

bool doc_check(std::string_view name, std::string *error)
{
    auto &s = rt();
    std::lock_guard lk(s.mu);
    json value;
    if (!read_checked(dir_locked(s), name, &value, error))
        return false;
    s.docs[std::string(name)] = std::make_shared<const json>(std::move(value));
    mark_changed_locked(s, name);
    return true;
}

bool doc_check_file(std::string_view name, json *value, std::string *error)
{
    auto &s = rt();
    std::string dir;
    {
        std::lock_guard lk(s.mu);
        dir = dir_locked(s);
    }
    return read_checked(dir, name, value, error);
}

bool doc_written_by_us(std::string_view name)
{
    auto &s = rt();
    std::lock_guard lk(s.mu);
    auto it = s.written.find(name);
    struct stat st;
    std::string path = dir_locked(s) + "/" + std::string(name) + ".json";
    return it != s.written.end() && stat(path.c_str(), &st) == 0 && file_stamp(st) == it->second;
}

namespace
{

// Writes `text` to `path` atomically (write then rename) with permission bits `mode`, whatever
// the umask. False with *error ("<file>: <errno text>") when the disk refuses it; the old file
// is then left as it was.
bool write_doc_file(const std::string &path, const std::string &text, mode_t mode,
                    std::string *error)
{
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    if (file_replace(file_kind::doc, path, tmp, text.data(), text.size(), mode, /*sync=*/false))
        return true;
    if (error)
        *error = file_error_text(path, errno);
    return false;
}

using ordered = nlohmann::ordered_json;

// `value` laid out as `old` is: the keys `old` has first, in its order, then the others.
ordered keep_layout(const json &value, const ordered &old)
{
    if (value.is_object() && old.is_object()) {
        ordered out = ordered::object();
        for (const auto &[key, was] : old.items())
            if (auto it = value.find(key); it != value.end())
                out[key] = keep_layout(*it, was);
        for (const auto &[key, v] : value.items())
            if (!old.contains(key))
                out[key] = keep_layout(v, ordered());
        return out;
    }
    if (value.is_array()) {
        ordered out = ordered::array();
        for (size_t i = 0; i < value.size(); i++)
            out.push_back(
                keep_layout(value[i], old.is_array() && i < old.size() ? old[i] : ordered()));
        return out;
    }
    return ordered(value);
}

} // namespace

namespace
{

// Document writes are serialised by their own lock, so that the file and the cache end in the
// same order; the runtime's lock is not held across the write, which asks the fault plan (under
// that lock) before it touches the disk.
std::mutex &doc_write_mu()
{
    static std::mutex *mu = new std::mutex; // never destroyed: saves may run at exit
    return *mu;
}

} // namespace

bool doc_save_checked(std::string_view name, const json &value, std::string *error)
{
    auto &s = rt();
    std::lock_guard write_lk(doc_write_mu());
    std::string path;
    {
        std::lock_guard lk(s.mu);
        path = dir_locked(s) + "/" + std::string(name) + ".json";
    }
    // Owner-only whatever the umask, as every file of the runtime directory: the documents steer
    // the programs and hold what the hardware model keeps.
    if (!write_doc_file(path, value.dump(2) + "\n", 0600, error))
        return false;
    std::lock_guard lk(s.mu);
    if (struct stat st; stat(path.c_str(), &st) == 0)
        s.written[std::string(name)] = file_stamp(st);
    s.docs[std::string(name)] = std::make_shared<const json>(value);
    mark_changed_locked(s, name);
    return true;
}

bool doc_rewrite_checked(std::string_view name, const json &value, std::string *error)
{
    auto &s = rt();
    std::lock_guard write_lk(doc_write_mu());
    std::string path;
    {
        std::lock_guard lk(s.mu);
        path = dir_locked(s) + "/" + std::string(name) + ".json";
    }
    mode_t mode = 0600;
    ordered old;
    std::string text;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    if (json_read_file(path, &text))
        old = ordered::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
    if (!write_doc_file(path, keep_layout(value, old).dump(2) + "\n", mode, error))
        return false;
    std::lock_guard lk(s.mu);
    // The file's stamp, so that a watcher of the file tells our writes from another writer's.
    if (stat(path.c_str(), &st) == 0)
        s.written[std::string(name)] = file_stamp(st);
    s.docs[std::string(name)] = std::make_shared<const json>(value);
    mark_changed_locked(s, name);
    return true;
}

void doc_save(std::string_view name, const json &value)
{
    std::string error;
    if (!doc_save_checked(name, value, &error))
        std::fprintf(stderr, "not saved: %s\n", error.c_str());
}

void doc_rewrite(std::string_view name, const json &value)
{
    std::string error;
    if (!doc_rewrite_checked(name, value, &error))
        std::fprintf(stderr, "not saved: %s\n", error.c_str());
}

uint64_t doc_generation()
{
    return rt().docs_generation;
}

uint64_t doc_generation(std::string_view name)
{
    // Readers ask on every call they serve and the answer only moves with docs_generation: each
    // thread keeps its last answers per name, valid while docs_generation has not moved.
    struct answer {
        std::string name;
        uint64_t seen = ~uint64_t(0); // docs_generation the answer was taken at
        uint64_t value = 0;
    };
    thread_local std::array<answer, 4> answers;
    thread_local size_t next_slot = 0;
    auto &s = rt();
    uint64_t now = s.docs_generation.load(std::memory_order_acquire);
    for (const answer &a : answers)
        if (a.seen == now && a.name == name)
            return a.value;
    std::lock_guard lk(s.mu);
    auto it = s.doc_changed_at.find(name);
    uint64_t own = it == s.doc_changed_at.end() ? 0 : it->second;
    uint64_t value = std::max(own, s.all_docs_changed_at);
    answer *slot = nullptr;
    for (answer &a : answers)
        if (a.name == name)
            slot = &a;
    if (slot == nullptr) {
        slot = &answers[next_slot];
        next_slot = (next_slot + 1) % answers.size();
        slot->name.assign(name);
    }
    slot->seen = s.docs_generation.load(std::memory_order_relaxed);
    slot->value = value;
    return value;
}

void doc_reload(std::string_view name)
{
    auto &s = rt();
    std::lock_guard lk(s.mu);
    auto it = s.docs.find(name);
    if (it != s.docs.end())
        s.docs.erase(it);
    mark_changed_locked(s, name);
}

uint64_t json_u64(const json &value, uint64_t fallback)
{
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    if (value.is_number_integer())
        return static_cast<uint64_t>(value.get<int64_t>());
    if (value.is_string()) {
        const std::string &text = value.get_ref<const std::string &>();
        if (text.empty())
            return fallback;
        char *end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(text.c_str(), &end, 0);
        if (errno == 0 && end && *end == '\0')
            return v;
    }
    return fallback;
}

bool json_uint(const json &value, uint64_t max, uint64_t *out)
{
    uint64_t v;
    if (value.is_number_unsigned()) {
        v = value.get<uint64_t>();
    } else if (value.is_number_integer()) {
        // Values built in C++ ({"value", 5}) are signed even when they are not negative.
        if (value.get<int64_t>() < 0)
            return false;
        v = static_cast<uint64_t>(value.get<int64_t>());
    } else if (value.is_string()) {
        const std::string &text = value.get_ref<const std::string &>();
        // strtoull alone would take a sign, leading blanks and an octal reading of "010".
        bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        size_t digits = hex ? 2 : 0;
        if (text.size() == digits)
            return false;
        for (size_t i = digits; i < text.size(); i++)
            if (!(hex ? std::isxdigit(static_cast<unsigned char>(text[i]))
                      : std::isdigit(static_cast<unsigned char>(text[i]))))
                return false;
        errno = 0;
        v = std::strtoull(text.c_str() + digits, nullptr, hex ? 16 : 10);
        if (errno == ERANGE)
            return false;
    } else {
        return false; // a fraction, an exponent, or not a number at all
    }
    if (v > max)
        return false;
    *out = v;
    return true;
}

bool json_uint_field(const json &obj, std::string_view key, uint64_t max, uint64_t *out,
                     std::string *error)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return true;
    if (json_uint(*it, max, out))
        return true;
    *error = "\"" + std::string(key) + "\" must be a number from 0 to " + std::to_string(max);
    return false;
}

uint64_t now_ms()
{
    auto &s = rt();
    // The real clock needs no lock: every platform call that stamps something asks.
    if (s.fake.load(std::memory_order_acquire)) {
        std::lock_guard lk(s.mu);
        if (s.fake)
            return s.fake_now_ms;
    }
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void set_fake_clock(bool fake)
{
    auto &s = rt();
    std::lock_guard lk(s.mu);
    if (fake && !s.fake) {
        using namespace std::chrono;
        s.fake_now_ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    s.fake = fake;
}

bool fake_clock()
{
    auto &s = rt();
    std::lock_guard lk(s.mu);
    return s.fake;
}

void advance_ms(uint64_t ms)
{
    auto &s = rt();
    uint64_t now;
    std::vector<std::function<void(uint64_t)>> fns;
    {
        std::lock_guard lk(s.mu);
        s.fake_now_ms += ms;
        now = s.fake_now_ms;
        for (auto &[id, fn] : s.watchers)
            fns.push_back(fn);
    }
    for (auto &fn : fns)
        fn(now);
}

void sleep_ms(uint64_t ms)
{
    if (fake_clock())
        advance_ms(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int clock_watch(std::function<void(uint64_t)> fn)
{
    auto &s = rt();
    std::lock_guard lk(s.mu);
    int id = s.next_watch++;
    s.watchers.emplace(id, std::move(fn));
    return id;
}

void clock_unwatch(int id)
{
    auto &s = rt();
    std::lock_guard lk(s.mu);
    s.watchers.erase(id);
}

void fault_set(std::string_view call, fault_mode mode, uint32_t nth, uint32_t code)
{
    auto &s = rt();
    std::lock_guard lk(s.mu);
    load_env_faults_locked(s);
    s.faults[std::string(call)] = {mode, nth > 1 ? nth - 1 : 0, code};
    s.no_faults = false;
}

namespace
{

// Every platform call asks, nearly always with no fault set and a name asked before: each
// thread remembers the names it has recorded in faults_asked (which only grows), found by where
// their text lives and checked by content, and then needs no lock. A name may sit in any of the
// four places of its set: with fewer, the few dozen names of an attach whose addresses hashed
// alike evicted each other and took the lock on every call, and which names did moved with every
// build. The text is kept in place (a longer name is asked under the lock every time): a place
// needs no constructor, so the thread's table is there without a first-use check on every call.
struct known_name {
    const char *where;
    uint8_t size;
    char text[55];
};
constexpr size_t KNOWN_WAYS = 4;
constexpr unsigned KNOWN_SET_BITS = 7;
thread_local known_name known_names[KNOWN_WAYS << KNOWN_SET_BITS];
thread_local unsigned known_next_way = 0;

known_name *known_set(std::string_view call)
{
    uint64_t h = reinterpret_cast<uintptr_t>(call.data()) * 0x9E3779B97F4A7C15ull;
    return &known_names[(h >> (64 - KNOWN_SET_BITS)) * KNOWN_WAYS];
}

bool known(std::string_view call)
{
    const known_name *set = known_set(call);
    for (size_t w = 0; w < KNOWN_WAYS; w++)
        if (set[w].where == call.data())
            return set[w].size == call.size() &&
                   std::memcmp(set[w].text, call.data(), call.size()) == 0;
    return false;
}

// Keeps `call` among the thread's names: in the place its text's address had, else a free place
// of its set, else one of them in turn.
void keep_known(std::string_view call)
{
    if (call.size() > sizeof(known_name::text))
        return;
    known_name *set = known_set(call);
    known_name *k = nullptr;
    for (size_t w = 0; w < KNOWN_WAYS && !k; w++)
        if (set[w].where == call.data())
            k = &set[w];
    for (size_t w = 0; w < KNOWN_WAYS && !k; w++)
        if (!set[w].where)
            k = &set[w];
    if (!k)
        k = &set[known_next_way++ % KNOWN_WAYS];
    k->where = call.data();
    k->size = uint8_t(call.size());
    std::memcpy(k->text, call.data(), call.size());
}

// fault_hit's work past the answer without the lock; *observer gets the observer to tell when
// the call fails. Kept out of line so that the common answer costs no more than its checks.
[[gnu::noinline]] bool fault_hit_locked(std::string_view call, uint32_t *code,
                                        fault_observer *observer)
{
    auto &s = rt();
    bool recorded = known(call);
    std::lock_guard lk(s.mu);
    load_env_faults_locked(s);
    if (!recorded) {
        if (s.faults_asked.find(call) == s.faults_asked.end())
            s.faults_asked.emplace(call);
        keep_known(call);
    }
    if (s.faults.empty())
        return false;
    auto it = s.faults.find(call);
    if (it == s.faults.end() || it->second.mode == fault_mode::off)
        return false;
    runtime_state::fault &f = it->second;
    if (f.skip > 0) {
        f.skip--;
        return false;
    }
    if (f.mode == fault_mode::once)
        f.mode = fault_mode::off;
    if (code != nullptr && f.code != 0)
        *code = f.code;
    *observer = s.observer;
    return true;
}

} // namespace

bool fault_hit(std::string_view call, uint32_t *code)
{
    auto &s = rt();
    if (s.faults_loaded.load(std::memory_order_acquire) &&
        s.no_faults.load(std::memory_order_acquire)) {
        if (known(call))
            return false;
    }
    fault_observer observer = nullptr;
    if (!fault_hit_locked(call, code, &observer))
        return false;
    if (observer && code != nullptr)
        observer(*code); // outside the lock: the observer may post events
    return true;
}

void fault_set_observer(fault_observer fn)
{
    auto &s = rt();
    std::lock_guard lk(s.mu);
    s.observer = fn;
}

namespace
{
std::atomic<busy_hook> busy_fn{nullptr};
std::atomic<std::thread::id> busy_thread{};
} // namespace

void set_busy_hook(busy_hook fn)
{
    busy_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    busy_fn.store(fn, std::memory_order_release);
}

void busy()
{
    busy_hook fn = busy_fn.load(std::memory_order_acquire);
    if (fn && busy_thread.load(std::memory_order_relaxed) == std::this_thread::get_id())
        fn();
}

void fault_slow_wait()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(FAULT_SLOW_MS));
}

bool fault_hit(std::string_view call)
{
    return fault_hit(call, nullptr);
}

bool fault_known(std::string_view call)
{
    if (fault_name_listed(call))
        return true;
    auto &s = rt();
    std::lock_guard lk(s.mu);
    return s.faults_asked.find(call) != s.faults_asked.end();
}

bool fault_pending(std::string_view call, uint32_t *skip)
{
    auto &s = rt();
    std::lock_guard lk(s.mu);
    load_env_faults_locked(s);
    *skip = 0;
    auto it = s.faults.find(call);
    if (it == s.faults.end() || it->second.mode == fault_mode::off)
        return false;
    *skip = it->second.skip;
    return true;
}

void fault_clear_all()
{
    auto &s = rt();
    std::lock_guard lk(s.mu);
    s.faults_from_env = true;
    s.faults_loaded = true;
    s.faults.clear();
    s.no_faults = true;
}

void ctl_register(std::string_view cmd, ctl_handler handler)
{
    auto &s = rt();
    std::lock_guard lk(s.mu);
    s.ctl[std::string(cmd)] = std::move(handler);
}

void ctl_unregister(std::string_view cmd)
{
    auto &s = rt();
    std::lock_guard lk(s.mu);
    auto it = s.ctl.find(cmd);
    if (it != s.ctl.end())
        s.ctl.erase(it);
}

void ctl_set_narrowing(std::string_view cmd, std::string how)
{
    auto &s = rt();
    std::lock_guard lk(s.mu);
    s.ctl_narrowing[std::string(cmd)] = std::move(how);
}

std::string ctl_narrowing(std::string_view cmd)
{
    auto &s = rt();
    std::lock_guard lk(s.mu);
    auto it = s.ctl_narrowing.find(cmd);
    return it == s.ctl_narrowing.end() ? std::string() : it->second;
}

json ctl_dispatch(const json &request)
{
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string())
        return {{"ok", false}, {"error", "request has no command"}};
    if (request.value("v", ctl_version) != ctl_version)
        return {{"ok", false}, {"error", "unsupported control protocol version"}};
    std::string cmd = request["cmd"];
    ctl_handler handler;
    {
        auto &s = rt();
        std::lock_guard lk(s.mu);
        auto it = s.ctl.find(cmd);
        if (it == s.ctl.end())
            return {{"ok", false}, {"error", "unknown command: " + cmd}};
        handler = it->second;
    }
    json answer = handler(request);
    if (!answer.is_object())
        answer = {{"value", answer}};
    if (!answer.contains("ok"))
        answer["ok"] = true;
    return answer;
}

} // namespace plat
