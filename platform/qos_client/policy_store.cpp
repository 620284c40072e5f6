// The configured policies: reading config.json, compiling, references and control commands.
#include "platform/qos_client/policy_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

#include "common/errors.h"
#include "platform/qos_client/policy_modify.h"
#include "platform/qos_client/qos_client_modify.h"
#include "platform/runtime/doc_file.h"
#include "platform/runtime/file_io.h"
#include "platform/runtime/runtime.h"

namespace qc
{
namespace
{

constexpr const char *config_file = "config.json";

acl_change_fn acl_change_hook = nullptr;
corrected_fn corrected_hook = nullptr;
file_error_fn file_error_hook = nullptr;

struct store {
    bool loaded = false;
    std::string dir; // runtime directory the configuration was read from
    std::string error;
    // While the configuration is in effect: why config.json as the file now stands does not
    // hold together (the next start would refuse every attachment), or "".
    std::string file_error;
    config cfg;
    uint32_t next_version = 1;
    std::map<std::string, std::shared_ptr<const compiled_policy>> compiled;
    // Downloads: per (policy name, target) the versions taken, oldest first. Nearly always one:
    // a vector, not a deque, whose first block alone is half a kilobyte per download.
    std::map<std::pair<std::string, target_key>,
             std::vector<std::shared_ptr<const compiled_policy>>>
        refs;
    // Versions a failed modification moved downloads away from: a target the apply did not move
    // may still run them, so they live as long as the download's references (move_downloads).
    std::map<std::pair<std::string, target_key>,
             std::vector<std::shared_ptr<const compiled_policy>>>
        retired;
    bool ctl_done = false;
    // Changed policies whose transaction an agent out of sync deferred.
    std::set<std::string> deferred;
};

store &st()
{
    static store s;
    return s;
}

// Compiles every policy map of the configuration; a map whose canonical text is unchanged keeps
// its compiled version.
void recompile(store &s)
{
    std::map<std::string, std::shared_ptr<const compiled_policy>> next;
    for (const auto &[name, _] : s.cfg.pmaps) {
        auto old = s.compiled.find(name);
        if (old != s.compiled.end() && old->second->text == render_policy(s.cfg, name, false)) {
            next[name] = old->second;
            continue;
        }
        next[name] = plwkr_compile(s.cfg, name, s.next_version++);
    }
    s.compiled.swap(next);
}

// `reread`: read config.json from the file again; otherwise the runtime's cached document (the
// one the start-up check parsed and checked) serves the first use.
bool load(store &s, std::string *err, bool reread)
{
    if (s.dir != plat::runtime_dir()) {
        s.refs.clear(); // another runtime directory: another line card
        s.retired.clear();
        s.deferred.clear();
    }
    s.loaded = true;
    s.dir = plat::runtime_dir();
    if (reread)
        plat::doc_reload("config");
    config cfg;
    if (!parse_config(*plat::doc_ref("config"), config_file, &cfg, err)) {
        s.error = *err;
        s.cfg = {};
        s.compiled.clear();
        return false;
    }
    s.error.clear();
    s.cfg = std::move(cfg);
    recompile(s);
    return true;
}

store &ready()
{
    store &s = st();
    if (!s.loaded || s.dir != plat::runtime_dir()) {
        std::string err;
        load(s, &err, false);
    }
    return s;
}

// The watch of the runtime directory: an inotify descriptor (made by store_watch) and the
// directory's watch in it. While config.json is refused a write of it is read; while the
// configuration is in effect a write is checked, and one that does not hold together is said at
// once, not at the next start.
struct dir_watch {
    int fd = -1;
    int wd = -1;
    std::string dir; // the directory `wd` watches
};

dir_watch &watch()
{
    static dir_watch w;
    return w;
}

// Watches the store's directory.
void follow_dir(const store &s)
{
    dir_watch &w = watch();
    if (w.fd < 0)
        return;
    // Another runtime directory (tests): the old one's watch goes.
    if (w.wd >= 0 && w.dir != s.dir) {
        inotify_rm_watch(w.fd, w.wd);
        w.wd = -1;
    }
    if (w.wd < 0) {
        // A file written in place ends with a close; one written aside and renamed, a move in.
        w.wd = inotify_add_watch(w.fd, s.dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
        w.dir = s.dir;
    }
}

// ---- Control commands -----------------------------------------------------------------------

using json = nlohmann::json;

json ctl_error(const std::string &text)
{
    return {{"ok", false}, {"error", text}};
}

bool ctl_name(const json &req, std::string *name)
{
    if (!req.contains("name") || !req["name"].is_string())
        return false;
    *name = req["name"].get<std::string>();
    return !name->empty();
}

// The attached policy maps, each with the downloads of it that `pick` (key, versions held,
// version in effect) takes as targets.
template <typename Pick> std::vector<modify_item> attached_items(const store &s, Pick pick)
{
    std::vector<modify_item> items;
    for (const auto &[key, versions] : s.refs) {
        auto now = s.compiled.find(key.first);
        if (now == s.compiled.end() || !pick(key.first, versions, now->second))
            continue;
        if (items.empty() || items.back().name != key.first) {
            items.emplace_back();
            items.back().name = key.first;
            items.back().phd = now->second->top;
        }
        items.back().targets.push_back(
            {0, key.second.ifh, 0, key.second.type, key.second.caps ? 1u : 0u});
    }
    return items;
}

// The attached policy maps whose compiled version `before` does not hold any more, each with
// the targets that hold it.
std::vector<modify_item>
changed_attached(const store &s,
                 const std::map<std::string, std::shared_ptr<const compiled_policy>> &before)
{
    return attached_items(s, [&](const std::string &name, const auto &, const auto &now) {
        auto was = before.find(name);
        return was == before.end() || was->second != now;
    });
}

// The downloads of the deferred policies that do not hold the version in effect yet.
std::vector<modify_item> deferred_items(const store &s)
{
    return attached_items(s, [&](const std::string &name, const auto &versions, const auto &now) {
        return s.deferred.count(name) && !versions.empty() && versions.back() != now;
    });
}

// True while a download of deferred policy `name` still holds a version older than the one in
// effect. A change in progress may have taken the new version next to the old one and give it up
// again when it fails: the edit waits until every download holds the version in effect.
bool deferred_behind(const store &s, const std::string &name)
{
    auto now = s.compiled.find(name);
    if (now == s.compiled.end())
        return false;
    for (const auto &[key, versions] : s.refs)
        if (key.first == name)
            for (const auto &v : versions)
                if (v != now->second)
                    return true;
    return false;
}

// After a modification: every download of a changed policy holds its new version. An apply that
// succeeded moved the target's records to the new version (attached again, or reprogrammed in
// place at the new handle), so nothing reads the version the download held through them any
// more, and it goes (kept, every edit kept one more version per download for as long as the
// interface stayed attached). It stays alive as long as the download when a target may
// still run it: after a failed apply (a placeholder, a target the apply did not reach), or when
// the download held two versions (a change in progress took the other one and may give it back
// by its handle).
void move_downloads(store &s, const modify_txn &txn)
{
    for (const modify_item &item : txn.items) {
        auto now = s.compiled.find(item.name);
        if (now == s.compiled.end())
            continue;
        for (auto &[key, versions] : s.refs) {
            if (key.first != item.name)
                continue;
            bool one_version = true;
            for (const auto &v : versions)
                one_version = one_version && v == versions.front();
            if (txn.apply_rc == 0 && one_version)
                s.retired.erase(key);
            for (auto &v : versions) {
                if (v == now->second)
                    continue;
                if (txn.apply_rc != 0 || !one_version) {
                    auto &old = s.retired[key];
                    if (std::find(old.begin(), old.end(), v) == old.end())
                        old.push_back(v);
                }
                v = now->second;
            }
        }
    }
}

// What became of the targets of `txn`: counted ("target_count", "outcomes"), and one entry per
// target ("targets") when the request asked for the list: over every interface of a large card
// the list is megabytes the operator rarely reads.
void add_outcome(json &out, const modify_txn &txn, bool list_targets)
{
    json summary = modify_summary(txn);
    out["target_count"] = summary["targets"];
    out["outcomes"] = summary["outcomes"];
    if (list_targets)
        out["targets"] = modify_outcome(txn);
}

// Applies a change to config.json's document (`def` replaces the item, null deletes it), checks
// the whole, and only then writes it and makes it the configuration in effect. Checking the
// document rather than the configuration in effect lets a change mend a refused config.json.
// When the change alters policy maps that downloads hold and an agent is registered, the agent
// verifies the new versions on every target first: a refusal leaves everything as it was; after
// the apply, the downloads hold the new versions. The answer lists each target's outcome.
json commit(store &s, const std::string &cmd, const char *section, const std::string &name,
            const json *def, bool list_targets)
{
    json doc = plat::doc("config");
    if (!doc.is_object())
        doc = json::object();
    if (!doc.contains(section) || !doc[section].is_object())
        doc[section] = json::object();
    if (def)
        doc[section][name] = *def;
    else
        doc[section].erase(name);
    config next;
    std::string err;
    if (!parse_config(doc, cmd, &next, &err))
        return ctl_error(err);
    config before_cfg = std::move(s.cfg);
    auto before = s.compiled;
    std::string before_error = s.error;
    s.cfg = std::move(next);
    s.error.clear();
    recompile(s);
    // A change that mends a refused config.json attaches again what the refusal refused.
    auto taken = [&](json out) {
        follow_dir(s);
        if (!before_error.empty() && corrected_hook)
            corrected_hook();
        return out;
    };
    // config.json is written before anything is answered or applied: a save the disk refuses
    // refuses the change with the system's error, and the configuration stays as it was.
    auto restore = [&] {
        s.cfg = std::move(before_cfg);
        s.compiled = std::move(before);
        s.error = before_error;
    };
    // A transaction the agent holds open is ended before the restore frees the compiled
    // policies it names.
    auto save = [&](json *refusal, modify_txn *open = nullptr) {
        std::string save_error;
        if (plat::doc_rewrite_checked("config", doc, &save_error))
            return true;
        if (open)
            modify_abort(open);
        restore();
        *refusal = ctl_error(cmd + ": " + section + "." + name + ": not saved: " + save_error);
        return false;
    };
    json refusal;
    modify_txn txn;
    txn.items = changed_attached(s, before);
    if (txn.items.empty() || !modify_available()) {
        if (!save(&refusal))
            return refusal;
        return taken({{"ok", true}});
    }
    if (!modify_verify(&txn) && txn.verify_rc == QOS_RC_AGAIN) {
        // The agent is not in sync (a server is down, a replay runs): the edit is taken, the
        // downloads keep their versions and the transaction runs again once the agent is back.
        if (!save(&refusal))
            return refusal;
        txn.deferred = true;
        for (const modify_item &item : txn.items)
            s.deferred.insert(item.name);
        json out = {{"ok", true}};
        add_outcome(out, txn, list_targets);
        return taken(out);
    }
    if (txn.verify_rc != 0) {
        // The agent refused: the configuration stays as it was.
        restore();
        json out =
            ctl_error(cmd + ": " + section + "." + name + ": " +
                      (txn.verify_error.empty() ? "refused with " + std::to_string(txn.verify_rc)
                                                : txn.verify_error));
        add_outcome(out, txn, list_targets);
        return out;
    }
    // The agent verified the change and holds its transaction open until told the end.
    if (!save(&refusal, &txn))
        return refusal;
    modify_apply(&txn);
    move_downloads(s, txn);
    json out = {{"ok", true}};
    add_outcome(out, txn, list_targets);
    if (txn.apply_rc)
        out["apply_error"] = txn.apply_error;
    return taken(out);
}

// Names the policy maps that use class map `name` (as a class or a colour class).
std::string cmap_user(const config &cfg, const std::string &name)
{
    for (const auto &[pname, pm] : cfg.pmaps)
        for (const policy_class &pc : pm.classes) {
            if (pc.cmap == name)
                return pname;
            for (const action &a : pc.actions)
                if (a.pol.conform_color == name || a.pol.exceed_color == name)
                    return pname;
        }
    return "";
}

// The policy maps that use `name` as a child policy, each once, by name.
std::vector<std::string> pmap_users(const config &cfg, const std::string &name)
{
    std::vector<std::string> users;
    for (const auto &[pname, pm] : cfg.pmaps) {
        bool uses = false;
        for (const policy_class &pc : pm.classes)
            for (const action &a : pc.actions)
                uses |= a.kind == PLWKR_ACTION_SERVICE_POLICY && a.name == name;
        if (uses)
            users.push_back(pname);
    }
    return users;
}

std::string pmap_user(const config &cfg, const std::string &name)
{
    std::vector<std::string> users = pmap_users(cfg, name);
    return users.empty() ? "" : users.front();
}

std::string acl_user(const config &cfg, const std::string &name)
{
    for (const auto &[cname, cm] : cfg.cmaps)
        for (const match &m : cm.matches)
            if (m.name == name)
                return cname;
    return "";
}

// "class_maps" -> "class_map_<verb>".
std::string cmd_name(const char *section, const char *verb)
{
    std::string cmd = section;
    cmd.pop_back();
    return cmd + "_" + verb;
}

// "list_targets": true asks for the outcome of each target, not only their counts.
bool list_targets(const json &req)
{
    return req.contains("list_targets") && req["list_targets"] == true;
}

json cmd_set(const json &req, const char *section)
{
    store &s = ready();
    std::string cmd = cmd_name(section, "set"), name;
    if (!ctl_name(req, &name))
        return ctl_error(cmd + " needs a \"name\"");
    if (!req.contains("def"))
        return ctl_error(cmd + ": " + section + "." + name + ": the request needs a \"def\"");
    json out = commit(s, cmd, section, name, &req["def"], list_targets(req));
    if (out["ok"] == true && section == std::string("access_lists") && acl_change_hook)
        if (int rc = acl_change_hook(name.c_str()))
            out["notify_rc"] = rc;
    return out;
}

json cmd_delete(const json &req, const char *section)
{
    store &s = ready();
    std::string cmd = cmd_name(section, "delete"), name;
    if (!ctl_name(req, &name))
        return ctl_error(cmd + " needs a \"name\"");
    std::string where = cmd + ": " + section + "." + name + ": ";
    json doc = plat::doc("config");
    if (!doc.is_object() || !doc.contains(section) || !doc[section].is_object() ||
        !doc[section].contains(name))
        return ctl_error(where + "not configured");
    std::string user;
    if (section == std::string("class_maps")) {
        user = cmap_user(s.cfg, name);
        if (!user.empty())
            return ctl_error(where + "used by policy map \"" + user + "\"");
    } else if (section == std::string("policy_maps")) {
        user = pmap_user(s.cfg, name);
        if (!user.empty())
            return ctl_error(where + "used as a child policy by \"" + user + "\"");
        if (uint32_t n = store_ref_count(name))
            return ctl_error(where + "attached " + std::to_string(n) + " times");
    } else {
        user = acl_user(s.cfg, name);
        if (!user.empty())
            return ctl_error(where + "used by class map \"" + user + "\"");
    }
    return commit(s, cmd, section, name, nullptr, list_targets(req));
}

std::string hex(const uint8_t *b)
{
    char out[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(out + 2 * i, 3, "%02x", b[i]);
    return out;
}

json show_policy(const store &s, const std::string &name, const policy_map &pm)
{
    json o = {{"def", policy_map_json(pm)}, {"used_by", pmap_users(s.cfg, name)}};
    auto c = s.compiled.find(name);
    if (c != s.compiled.end()) {
        const compiled_policy &p = *c->second;
        o["text"] = p.text;
        o["version"] = p.version;
        o["checksum"] = hex(p.chk_sum);
        o["rateless_checksum"] = hex(p.rateless_chk_sum);
        o["num_l1_classes"] = p.top->num_classes;
        o["max_hierarchy"] = p.top->max_hierarchy;
        o["total_classes"] = p.top->total_classes;
        o["attached"] = store_ref_count(name);
        json held = json::object();
        for (auto [version, count] : store_ref_versions(name))
            held[std::to_string(version)] = count;
        o["held_versions"] = held;
    }
    return o;
}

json cmd_show(const json &req, const char *section)
{
    store &s = ready();
    std::string only;
    bool one = ctl_name(req, &only);
    json items = json::object();
    auto want = [&](const std::string &n) { return !one || n == only; };
    if (section == std::string("class_maps")) {
        for (const auto &[n, cm] : s.cfg.cmaps)
            if (want(n))
                items[n] = class_map_json(cm);
    } else if (section == std::string("policy_maps")) {
        for (const auto &[n, pm] : s.cfg.pmaps)
            if (want(n))
                items[n] = show_policy(s, n, pm);
    } else {
        for (const auto &[n, acl] : s.cfg.acls)
            if (want(n))
                items[n] = access_list_json(acl);
    }
    if (one && items.empty())
        return ctl_error(std::string(section) + "." + only + ": not configured");
    json out = {{"ok", true}, {"items", items}};
    if (!s.error.empty())
        out["config_error"] = s.error;
    return out;
}

// Reads the events of the directory watch; a write of config.json is followed.
void config_dir_event(int fd, void *)
{
    alignas(inotify_event) char buf[4096];
    bool config_written = false;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
            if (e->len && std::strcmp(e->name, config_file) == 0)
                config_written = true;
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    if (config_written)
        store_follow_file();
}

} // namespace

bool store_reload(std::string *err)
{
    bool ok = load(st(), err, true);
    follow_dir(st());
    return ok;
}

void store_set_corrected_hook(corrected_fn fn)
{
    corrected_hook = fn;
}

void store_set_file_error_hook(file_error_fn fn)
{
    file_error_hook = fn;
}

std::string store_file_error()
{
    return ready().file_error;
}

void store_follow_file()
{
    store &s = ready();
    if (s.error.empty()) {
        // In effect: the file is checked as a start would read it, and left unread.
        std::string err;
        if (!plat::doc_written_by_us("config")) {
            json doc;
            config cfg;
            if (plat::doc_check_file("config", &doc, &err))
                (void)parse_config(doc, config_file, &cfg, &err);
        }
        if (err != s.file_error) {
            s.file_error = err;
            if (file_error_hook)
                file_error_hook(err);
        }
        return;
    }
    s.file_error.clear();
    // Strictly, as at start: a file caught half-written, or not JSON, stays refused with the
    // reason, never read as an empty configuration.
    std::string err;
    if (!plat::doc_check("config", &err)) {
        s.error = err;
        return;
    }
    bool mended = load(s, &err, false);
    follow_dir(s);
    if (mended && corrected_hook)
        corrected_hook();
}

int store_watch(event_mgr_t *evm)
{
    if (!evm) {
        errno = EINVAL;
        return -1;
    }
    dir_watch &w = watch();
    if (w.fd < 0) {
        w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (w.fd < 0)
            return -1;
    }
    // Refused (EINVAL) only when this manager watches it already.
    if (event_fd_attach(evm, w.fd, config_dir_event, nullptr) != 0 && errno != EINVAL)
        return -1;
    follow_dir(ready());
    return 0;
}

std::string store_error()
{
    return ready().error;
}

const config &store_config()
{
    return ready().cfg;
}

std::shared_ptr<const compiled_policy> store_policy(const std::string &name)
{
    store &s = ready();
    auto it = s.compiled.find(name);
    return it == s.compiled.end() ? nullptr : it->second;
}

std::shared_ptr<const compiled_policy> store_take(const std::string &name, target_key target)
{
    store &s = ready();
    auto it = s.compiled.find(name);
    if (it == s.compiled.end())
        return nullptr;
    s.refs[{name, target}].push_back(it->second);
    return it->second;
}

std::shared_ptr<const compiled_policy> store_held(const std::string &name, target_key target)
{
    store &s = ready();
    auto it = s.refs.find({name, target});
    return it == s.refs.end() || it->second.empty() ? nullptr : it->second.back();
}

namespace
{

// Drops the reference at `pos` of a download's versions, and the download with its last one.
void drop_reference(store &s, decltype(store::refs)::iterator it,
                    std::vector<std::shared_ptr<const compiled_policy>>::iterator pos)
{
    it->second.erase(pos);
    if (it->second.empty()) {
        s.retired.erase(it->first);
        s.refs.erase(it);
    }
}

} // namespace

bool store_release(const std::string &name, target_key target)
{
    store &s = ready();
    auto it = s.refs.find({name, target});
    if (it == s.refs.end())
        return false;
    drop_reference(s, it, it->second.begin());
    return true;
}

bool store_release_version(const std::string &name, const void *top, target_key target)
{
    store &s = ready();
    auto it = s.refs.find({name, target});
    if (it == s.refs.end() || !top)
        return false;
    auto &versions = it->second;
    for (auto pos = versions.end(); pos != versions.begin();) {
        if ((*--pos)->top == top) {
            drop_reference(s, it, pos);
            return true;
        }
    }
    // Moved by a modification: every reference of the download holds the new version now.
    auto old = s.retired.find(it->first);
    if (old == s.retired.end())
        return false;
    for (const auto &v : old->second)
        if (v->top == top) {
            drop_reference(s, it, versions.begin());
            return true;
        }
    return false;
}

uint32_t store_ref_count(const std::string &name, target_key target)
{
    store &s = ready();
    auto it = s.refs.find({name, target});
    return it == s.refs.end() ? 0 : uint32_t(it->second.size());
}

uint32_t store_ref_count_version(const std::string &name, const void *top, target_key target)
{
    store &s = ready();
    auto it = s.refs.find({name, target});
    if (it == s.refs.end())
        return 0;
    uint32_t n = 0;
    for (const auto &v : it->second)
        n += v->top == top;
    return n;
}

std::map<uint32_t, uint32_t> store_ref_versions(const std::string &name)
{
    std::map<uint32_t, uint32_t> n;
    for (const auto &[key, versions] : ready().refs)
        if (key.first == name)
            for (const auto &v : versions)
                n[v->version]++;
    return n;
}

uint32_t store_ref_count(const std::string &name)
{
    uint32_t n = 0;
    for (const auto &[key, versions] : ready().refs)
        if (key.first == name)
            n += uint32_t(versions.size());
    return n;
}

void store_set_acl_change_hook(acl_change_fn fn)
{
    acl_change_hook = fn;
}

void store_ctl_init()
{
    store &s = st();
    if (s.ctl_done)
        return;
    s.ctl_done = true;
    for (const char *section : {"class_maps", "policy_maps", "access_lists"}) {
        std::string cmd = section;
        cmd.pop_back(); // "class_map", "policy_map", "access_list"
        plat::ctl_register(cmd + "_set", [section](const json &r) { return cmd_set(r, section); });
        plat::ctl_register(cmd + "_delete",
                           [section](const json &r) { return cmd_delete(r, section); });
        plat::ctl_register(cmd + "_show",
                           [section](const json &r) { return cmd_show(r, section); });
    }
}

} // namespace qc

bool qos_client_modify_pending()
{
    return !qc::st().deferred.empty();
}

void qos_client_modify_retry()
{
    qc::store &s = qc::ready();
    if (s.deferred.empty() || !qc::modify_available())
        return;
    qc::modify_txn txn;
    txn.items = qc::deferred_items(s);
    if (!txn.items.empty() && !qc::modify_verify(&txn)) {
        if (txn.verify_rc == QOS_RC_AGAIN)
            return; // still not in sync: keep waiting
        s.deferred.clear();
        return;
    }
    if (!txn.items.empty()) {
        qc::modify_apply(&txn);
        qc::move_downloads(s, txn);
    }
    std::erase_if(s.deferred,
                  [&](const std::string &name) { return !qc::deferred_behind(s, name); });
}
