#include "platform/im/imc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/containers/byte_ring.h"
#include "platform/ctl/ctl_ready.h"
#include "platform/ctl/ctl_server.h"
#include "platform/evm/evm.h"
#include "platform/evm/heap_trim.h"
#include "platform/im/im_replay.h"
#include "platform/im/im_standin.h"
#include "platform/im/im_status_text.h"
#include "platform/im/imc_attr.h"
#include "platform/log/capture.h"
#include "platform/runtime/runtime.h"

namespace
{

struct registration {
    uint32_t handle;
    event_mgr *evm;
    imc_msg_filter filter;
    imc_msg_cb_fn cb;
};

struct binding {
    uint32_t service;
    int scope;
    int connid;
    bool closed = false; // the interface manager closed or failed the connection
    std::map<uint32_t, registration> regs;
};

struct queued {
    plat::im_message msg;
    event_mgr *evm;
    uint32_t handle;
};

struct standin_state {
    std::mutex mu;
    std::map<void *, std::unique_ptr<binding>> bindings; // context -> binding
    int next_connid = 100;
    uint32_t next_handle = 1;
    std::deque<queued> pending;
    struct kept_head {
        uint64_t seq;
        uint16_t cmd;
    };
    // The kept history, oldest first, packed in one bounded ring (byte_ring.h): per reply a
    // kept_head and its JSON text, not a tree of thousands of small nodes that outlive the batch
    // among the agent's own blocks; its "status_text" is left out and made again when it is read
    // (half of the text otherwise). Paged: its pages leave the process when it is idle.
    plat::byte_ring replies{4u << 10, plat::IM_REPLIES_KEEP_BYTES, plat::IM_REPLIES_KEEP,
                            &plat::history_bytes, plat::ring_pages::file};
    uint64_t replies_seq = 0;                      // replies recorded so far; the next one's seq
    uint64_t replies_dropped = 0;                  // replies forgotten to keep the history bounded
    std::deque<plat::im_delivery> deliveries;      // the latest IM_DELIVERIES_KEEP, oldest first
    uint64_t deliveries_dropped = 0;               // forgotten to keep the history bounded
    std::map<uint16_t, uint64_t> delivered_by_cmd; // every batch delivered so far, by command
    // Of the last batches delivered, what their replies are read against: the member count of
    // each record (not the whole batch, which would keep 16 batches of records alive); none at
    // all for a batch whose records carry no members, as most do.
    struct sent_counts {
        uint16_t cmd;
        std::vector<uint32_t> members; // per record; empty: every count is 0
    };
    std::deque<sent_counts> last_sent;
    const plat::im_message *delivering = nullptr; // the batch whose callback runs now
    event_mgr *delivering_evm = nullptr;          // and the loop it runs on
    std::thread::id delivering_thread;
    // Records answered "try again", each batch waiting for its timer (by the timer's id).
    std::map<uint64_t, plat::im_message> again;
    uint64_t next_again = 1;
    std::atomic<void (*)()> register_hook{nullptr};
    // Caps-add records answered QOS_CLIENT_ERR_CONFIG, by interface and caps id (im_standin.h),
    // each with the number of its refusal: they are sent again in the order they came.
    std::map<std::pair<uint32_t, uint16_t>, std::pair<uint64_t, plat::im_build_record>>
        config_refused;
    uint64_t config_refusals = 0;
    // config_refused's records and those of pending batches that send such records again, for
    // readers that must not take the lock (the readiness report runs inside im_send's).
    std::atomic<size_t> config_refused_now{0};
    // The loops a delivery pulse is on its way to: one at a time per loop, so that the batches
    // queued behind it do not fill the loop's queue ahead of its control requests.
    std::set<event_mgr *> pulsed;
    // The replay in progress (im_replay_begin): its records and those delivered so far, read
    // without the lock as config_refused_now is; `replay_total` is 0 when none runs.
    std::atomic<uint64_t> replay_total{0};
    std::atomic<uint64_t> replay_delivered{0};
    // A driver's hold (im_hold): batches still delivered before the rest wait; -1 for no hold.
    int64_t hold_after = -1;
};

void release_replies();

standin_state &st()
{
    static standin_state *s = [] {
        plat::heap_trim_add_release(release_replies);
        return new standin_state;
    }();
    return *s;
}

// The idle trim's release: the kept replies' pages go out of the process.
void release_replies()
{
    auto &s = st();
    std::lock_guard lk(s.mu);
    s.replies.release_pages();
}

binding *find_locked(standin_state &s, void *ctx)
{
    auto it = s.bindings.find(ctx);
    return it == s.bindings.end() ? nullptr : it->second.get();
}

// Returns INVALID for an unknown context and NOT_BOUND for a closed one; caller holds the lock.
int open_binding_locked(standin_state &s, void *ctx, binding **out)
{
    binding *b = find_locked(s, ctx);
    if (!b)
        return IMC_ERR_INVALID;
    if (b->closed)
        return IMC_ERR_NOT_BOUND;
    *out = b;
    return 0;
}

bool any_registered_locked(standin_state &s)
{
    for (auto &[ctx, b] : s.bindings)
        if (!b->closed && !b->regs.empty())
            return true;
    return false;
}

bool admits(const registration &r, uint16_t cmd)
{
    return cmd <= r.filter.last_cmd;
}

// Number of member codes a reply carries for record r of a batch of `cmd`.
uint32_t record_member_count(uint16_t cmd, const plat::im_build_record &r)
{
    if (r.repl_type != IM_REPL_TYPE_LISTS)
        return 0;
    return uint32_t(cmd == IM_CMD_UL_ADD ? r.affected.ifhs.size() : r.latest.ifhs.size());
}

// Number of member codes a reply carries for record i of the batch it answers.
uint32_t member_count_locked(standin_state &s, uint16_t cmd, uint32_t i)
{
    if (const plat::im_message *m = s.delivering; m && m->cmd == cmd)
        return i < m->records.size() ? record_member_count(cmd, m->records[i]) : 0;
    for (auto it = s.last_sent.rbegin(); it != s.last_sent.rend(); ++it)
        if (it->cmd == cmd)
            return i < it->members.size() ? it->members[i] : 0;
    return 0;
}

plat::json reply_json_locked(standin_state &s, uint32_t n, const im_notif_reply *r)
{
    using plat::json;
    json j = {{"cmd", r->cmd},     {"n", n},          {"cb_handle", r->cb_handle},
              {"proto", r->proto}, {"caps", r->caps}, {"dpc_type", r->dpc_type}};
    json ifhs = json::array(), status = json::array();
    json members = json::array();
    for (uint32_t i = 0; i < n; i++) {
        if (r->ifh_array)
            ifhs.push_back(r->ifh_array[i]);
        if (r->status_array)
            status.push_back(r->status_array[i]);
        if (r->mbr_status_array) {
            json m = json::array();
            uint32_t count = member_count_locked(s, r->cmd, i);
            for (uint32_t k = 0; r->mbr_status_array[i] && k < count; k++)
                m.push_back(r->mbr_status_array[i][k]);
            members.push_back(m);
        }
    }
    j["ifhs"] = r->ifh_array ? ifhs : json(nullptr);
    j["status"] = r->status_array ? status : json(nullptr);
    j["members"] = r->mbr_status_array ? members : json(nullptr);
    if (const im_dpc_reply_data *d = r->dpc_reply) {
        json payloads = json::array();
        for (uint32_t i = 0; i < n; i++) {
            uint64_t len = d->payload_len_array ? d->payload_len_array[i] : 0;
            const void *p = d->payload_array ? d->payload_array[i] : nullptr;
            payloads.push_back(p ? plat::im_hex_encode(static_cast<const uint8_t *>(p), len) : "");
        }
        j["dpc"] = {{"flags", d->flags}, {"payloads", payloads}};
    } else {
        j["dpc"] = nullptr;
    }
    return j;
}

// The timer of a batch of records answered "try again": sends it (and goes).
void resend_due(event_timer_t *timer, void *arg)
{
    auto &s = st();
    std::optional<plat::im_message> m;
    {
        std::lock_guard lk(s.mu);
        auto it = s.again.find(reinterpret_cast<uintptr_t>(arg));
        if (it != s.again.end()) {
            m = std::move(it->second);
            s.again.erase(it);
        }
    }
    event_timer_destroy(timer);
    std::string err;
    if (m) // nobody to send to any more: the records are dropped, as any batch would be
        (void)plat::im_send(std::move(*m), &err);
}

// Of the caps-add batch being delivered, the records that reply `r` answers "try again", as a
// batch of their own to send again (none for the replay's batch or once the tries are spent).
// Notes it in the reply's text `j`. Caller holds the lock.
std::optional<plat::im_message> again_locked(standin_state &s, uint32_t n, const im_notif_reply *r,
                                             plat::json *j)
{
    const plat::im_message *m = s.delivering;
    if (!m || m->cmd != IM_CMD_CAPS_ADD || r->cmd != IM_CMD_CAPS_ADD ||
        s.delivering_thread != std::this_thread::get_id())
        return std::nullopt;
    if (m->resend)
        (*j)["resend"] = m->resend;
    if (m->replay || m->resend >= plat::IM_AGAIN_TRIES || !r->status_array || !r->ifh_array)
        return std::nullopt;
    std::vector<plat::im_build_record> records;
    plat::json ifhs = plat::json::array();
    for (uint32_t i = 0; i < n && i < m->records.size(); i++)
        if (r->status_array[i] == QOS_RC_AGAIN && r->ifh_array[i] == m->records[i].ifh) {
            records.push_back(m->records[i]);
            ifhs.push_back(r->ifh_array[i]);
        }
    if (records.empty())
        return std::nullopt;
    (*j)["again"] = ifhs;
    plat::im_message again = plat::im_build_batch(IM_CMD_CAPS_ADD, std::move(records));
    again.resend = m->resend + 1;
    return again;
}

// Counts what im_config_refused() answers; caller holds the lock.
void count_config_refused_locked(standin_state &s)
{
    size_t n = s.config_refused.size();
    for (const queued &q : s.pending)
        if (q.msg.config_resend)
            n += q.msg.count;
    s.config_refused_now = n;
}

// Of the caps-add batch being delivered, keeps the records that reply `r` answers
// QOS_CLIENT_ERR_CONFIG and forgets those it answers otherwise. Caller holds the lock.
void note_config_refused_locked(standin_state &s, uint32_t n, const im_notif_reply *r)
{
    const plat::im_message *m = s.delivering;
    if (!m || m->cmd != IM_CMD_CAPS_ADD || r->cmd != IM_CMD_CAPS_ADD || !r->status_array ||
        !r->ifh_array || s.delivering_thread != std::this_thread::get_id())
        return;
    for (uint32_t i = 0; i < n && i < m->records.size(); i++) {
        const plat::im_build_record &rec = m->records[i];
        if (r->ifh_array[i] != rec.ifh)
            continue;
        if (r->status_array[i] == QOS_CLIENT_ERR_CONFIG)
            s.config_refused.insert_or_assign({rec.ifh, rec.caps},
                                              std::pair(s.config_refusals++, rec));
        else
            s.config_refused.erase({rec.ifh, rec.caps});
    }
    count_config_refused_locked(s);
}

// Runs on the program's loop: delivers the first batch queued for this event manager, and pulses
// again for the next, so that the loop takes its other events (a control request asking how far a
// long replay is) between two batches.
void deliver_pulse(event_pulse_t *pulse)
{
    auto &s = st();
    {
        std::lock_guard lk(s.mu);
        s.pulsed.erase(pulse->evm);
    }
    for (;;) {
        queued q;
        imc_msg_cb_fn cb = nullptr;
        {
            std::lock_guard lk(s.mu);
            auto it = s.pending.begin();
            while (it != s.pending.end() && it->evm != pulse->evm)
                ++it;
            if (it == s.pending.end() || s.hold_after == 0)
                return; // a hold's release pulses again
            q = std::move(*it);
            s.pending.erase(it);
            if (q.msg.config_resend)
                count_config_refused_locked(s);
            // The callback may have gone since the batch was queued: then the batch is dropped.
            for (auto &[ctx, b] : s.bindings) {
                auto r = b->regs.find(q.handle);
                if (!b->closed && r != b->regs.end())
                    cb = r->second.cb;
            }
            if (!cb)
                continue;
            if (s.hold_after > 0)
                s.hold_after--;
            s.delivering = &q.msg;
            s.delivering_evm = q.evm;
            s.delivering_thread = std::this_thread::get_id();
        }
        imc_msg_info info{q.msg.size_bytes, q.handle, 0};
        int result = cb(&info, q.msg.bytes());
        std::unique_lock lk(s.mu);
        s.delivering = nullptr;
        s.delivering_evm = nullptr;
        s.delivering_thread = {};
        s.deliveries.push_back({q.msg.cmd, q.msg.count, q.handle, result});
        s.delivered_by_cmd[q.msg.cmd]++;
        if (s.deliveries.size() > plat::IM_DELIVERIES_KEEP) {
            s.deliveries.pop_front();
            s.deliveries_dropped++;
        }
        standin_state::sent_counts sent{q.msg.cmd, {}};
        for (size_t i = 0; i < q.msg.records.size(); i++)
            if (uint32_t count = record_member_count(q.msg.cmd, q.msg.records[i])) {
                sent.members.resize(q.msg.records.size());
                sent.members[i] = count;
            }
        s.last_sent.push_back(std::move(sent));
        if (s.last_sent.size() > 16)
            s.last_sent.pop_front();
        if (q.msg.replay)
            s.replay_delivered += q.msg.count;
        else if (q.msg.cmd == IM_CMD_EOR)
            s.replay_total = 0;
        // The next batch on a pulse of its own, after what else the loop has to do (sent outside
        // the lock, as im_send sends its own).
        auto next = std::find_if(s.pending.begin(), s.pending.end(),
                                 [&](const queued &later) { return later.evm == pulse->evm; });
        // The end of a replay follows the replay's last batch at once, in the same turn: the
        // agent moves on from the replay before other events, as it always has.
        if (next != s.pending.end() && next->msg.cmd == IM_CMD_EOR && q.msg.replay &&
            s.hold_after != 0)
            continue;
        bool more = next != s.pending.end();
        if (!more || s.hold_after == 0 || !s.pulsed.insert(pulse->evm).second)
            return;
        lk.unlock();
        if (event_send_async(pulse->evm, IMC_DELIVERY_PULSE, nullptr) != 0) {
            // The batches wait for the pulse of the next batch sent.
            lk.lock();
            s.pulsed.erase(pulse->evm);
        }
        return;
    }
}

// Why a batch of `cmd` has nowhere to go, and what to do about it; caller holds the lock.
std::string im_unregistered_text(standin_state &s, uint16_t cmd)
{
    if (any_registered_locked(s))
        return "no client of the interface manager takes command " + std::to_string(cmd);
    std::string program = plat_ctl_name();
    std::string text = "the interface manager has no client registered yet: " + program +
                       " registers once it is ready to take attachments";
    text += "; `korvctl " + program + " ready` shows what it waits for";
    std::string waiting = plat::ctl_ready_waiting_text();
    if (waiting.empty())
        return text;
    // The stand-in's servers are the usual wait; say how to bring them up.
    return text + " (" + waiting +
           "), and the uidb_server and prm_server commands bring the hardware servers up";
}

} // namespace

// Registered with the program rather than with the first binding, so that a driver that sends
// before the agent is ready learns why nothing takes the batch.
const bool im_ctl_registered = (plat::im_register_ctl(), true);

// ---- Client calls --------------------------------------------------------------------------

int imc_control_server_bind(const uint32_t *bind_param, int scope, void **out_ctx)
{
    plat::im_register_ctl();
    if (!bind_param || !out_ctx || (scope != IMC_SCOPE_RP && scope != IMC_SCOPE_LC))
        return IMC_ERR_INVALID;
    if (plat::fault_hit("imc_control_server_bind"))
        return IMC_ERR_FAULT;
    auto b = std::make_unique<binding>();
    b->service = *bind_param;
    b->scope = scope;
    auto &s = st();
    std::lock_guard lk(s.mu);
    b->connid = s.next_connid++;
    void *ctx = b.get();
    s.bindings[ctx] = std::move(b);
    *out_ctx = ctx;
    return 0;
}

int imc_control_server_unbind(void *ctx)
{
    auto &s = st();
    std::lock_guard lk(s.mu);
    auto it = s.bindings.find(ctx);
    if (it == s.bindings.end())
        return IMC_ERR_INVALID;
    s.bindings.erase(it);
    return 0;
}

int imc_conn_ctx_to_connid(void *ctx, int flags, int *out_connid)
{
    (void)flags;
    if (!out_connid)
        return IMC_ERR_INVALID;
    if (plat::fault_hit("imc_conn_ctx_to_connid"))
        return IMC_ERR_FAULT;
    auto &s = st();
    std::lock_guard lk(s.mu);
    binding *b = find_locked(s, ctx);
    if (!b)
        return IMC_ERR_INVALID;
    *out_connid = b->connid;
    return 0;
}

int imc_register_callback(void *ctx, const imc_cb_reg *reg, int flags, uint32_t *out_handle)
{
    if (reg && (flags & IMC_REG_ATTR_NOTIFY)) {
        if (plat::fault_hit("imc_register_callback"))
            return IMC_ERR_FAULT;
        return imc_attr_notify_register(reg->evm, reg->msg_cb, out_handle);
    }
    if (!reg || !out_handle || !reg->evm || !reg->msg_cb || !reg->filter)
        return IMC_ERR_INVALID;
    if (plat::fault_hit("imc_register_callback"))
        return IMC_ERR_FAULT;
    auto &s = st();
    std::unique_lock lk(s.mu);
    binding *b = nullptr;
    int rc = open_binding_locked(s, ctx, &b);
    if (rc != 0)
        return rc;
    imc_msg_filter filter;
    std::memcpy(&filter, reg->filter, sizeof(filter));
    if (filter.kind != IMC_FILTER_KIND_EA || filter.service != b->service)
        return IMC_ERR_INVALID;
    // One delivery pulse per event manager; a code already attached is ours from before.
    if (event_async_attach(reg->evm, IMC_DELIVERY_PULSE, deliver_pulse, nullptr) < 0 &&
        errno != EEXIST && errno != EBUSY)
        return IMC_ERR_INVALID;
    bool first = !any_registered_locked(s);
    uint32_t handle = s.next_handle++;
    b->regs[handle] = {handle, reg->evm, filter, reg->msg_cb};
    *out_handle = handle;
    lk.unlock();
    // Outside the lock: the hook sends to this very registration.
    if (void (*hook)() = s.register_hook.load(); first && hook)
        hook();
    return 0;
}

int imc_unregister_callback(void *ctx, uint32_t handle, int flags)
{
    (void)flags;
    if (plat::fault_hit("imc_unregister_callback"))
        return IMC_ERR_FAULT;
    if (imc_attr_notify_unregister(handle))
        return 0;
    auto &s = st();
    std::lock_guard lk(s.mu);
    binding *b = find_locked(s, ctx);
    if (!b || b->regs.erase(handle) == 0)
        return IMC_ERR_INVALID;
    return 0;
}

int imc_ea_notif_reply(void *ctx, uint32_t n, const im_notif_reply *reply)
{
    if (!reply || n == 0)
        return IMC_ERR_INVALID;
    if (plat::fault_hit("imc_ea_notif_reply"))
        return IMC_ERR_FAULT;
    auto &s = st();
    event_mgr *evm = nullptr;
    uint64_t id = 0;
    {
        std::lock_guard lk(s.mu);
        binding *b = nullptr;
        int rc = open_binding_locked(s, ctx, &b);
        if (rc != 0)
            return rc;
        plat::json j = reply_json_locked(s, n, reply);
        note_config_refused_locked(s, n, reply);
        if (std::optional<plat::im_message> again = again_locked(s, n, reply, &j)) {
            evm = s.delivering_evm;
            id = s.next_again++;
            s.again.emplace(id, std::move(*again));
        }
        standin_state::kept_head head{s.replies_seq++, reply->cmd};
        j["seq"] = head.seq;
        std::string packed(reinterpret_cast<const char *>(&head), sizeof(head));
        packed += j.dump();
        s.replies.push(packed, [&s](std::string_view) { s.replies_dropped++; });
    }
    // On the delivering loop's own thread (again_locked() checked), where its timers live.
    if (evm && !event_timer_create(evm, plat::IM_AGAIN_DELAY_MS, 0, resend_due,
                                   reinterpret_cast<void *>(uintptr_t(id)))) {
        std::lock_guard lk(s.mu);
        s.again.erase(id);
    }
    return 0;
}

// ---- Stand-in ------------------------------------------------------------------------------

namespace plat
{

bool im_send(im_message msg, std::string *err)
{
    auto &s = st();
    event_mgr *evm = nullptr;
    bool pulse = false;
    std::vector<std::pair<std::pair<uint32_t, uint16_t>, std::pair<uint64_t, im_build_record>>>
        was_refused;
    {
        std::lock_guard lk(s.mu);
        uint32_t handle = 0;
        for (auto &[ctx, b] : s.bindings) {
            if (b->closed)
                continue;
            for (auto &[h, r] : b->regs)
                if (admits(r, msg.cmd)) {
                    handle = h;
                    evm = r.evm;
                }
        }
        if (!evm) {
            *err = im_unregistered_text(s, msg.cmd);
            return false;
        }
        // An attachment sent again or removed is no longer one a refused config.json refused;
        // one sent again counts as refused until its batch is delivered.
        if (msg.cmd == IM_CMD_CAPS_ADD || msg.cmd == IM_CMD_CAPS_REM)
            for (const im_build_record &r : msg.records)
                if (auto it = s.config_refused.find({r.ifh, r.caps});
                    it != s.config_refused.end()) {
                    was_refused.emplace_back(it->first, std::move(it->second));
                    s.config_refused.erase(it);
                }
        msg.config_resend |= msg.cmd == IM_CMD_CAPS_ADD && !was_refused.empty();
        s.pending.push_back({std::move(msg), evm, handle});
        count_config_refused_locked(s);
        pulse = !s.pulsed.count(evm);
        if (pulse)
            s.pulsed.insert(evm);
    }
    // Sent outside the lock; a pulse already on its way delivers this batch in its turn.
    if (pulse && event_send_async(evm, IMC_DELIVERY_PULSE, nullptr) != 0) {
        std::lock_guard lk(s.mu);
        s.pulsed.erase(evm);
        s.pending.pop_back();
        for (auto &[key, r] : was_refused)
            s.config_refused.emplace(key, std::move(r));
        count_config_refused_locked(s);
        *err = std::string("cannot pulse the program's event manager: ") + std::strerror(errno);
        return false;
    }
    return true;
}

size_t im_config_resend()
{
    std::vector<std::pair<uint64_t, im_build_record>> refused;
    {
        auto &s = st();
        std::lock_guard lk(s.mu);
        for (const auto &[key, r] : s.config_refused)
            refused.push_back(r);
    }
    if (refused.empty())
        return 0;
    std::sort(refused.begin(), refused.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    // In batches as the replay sends them; a batch that cannot be sent keeps its records and
    // those after it.
    size_t per_batch = im_batch_size(refused.size()), sent = 0;
    for (size_t first = 0; first < refused.size(); first += per_batch) {
        std::vector<im_build_record> records;
        for (size_t k = first; k < refused.size() && k < first + per_batch; k++)
            records.push_back(std::move(refused[k].second));
        size_t n = records.size();
        std::string err;
        if (!im_send(im_build_batch(IM_CMD_CAPS_ADD, std::move(records)), &err))
            break;
        sent += n;
    }
    return sent;
}

size_t im_config_refused()
{
    return st().config_refused_now;
}

void im_hold(int64_t batches)
{
    auto &s = st();
    std::vector<event_mgr *> waiting;
    {
        std::lock_guard lk(s.mu);
        s.hold_after = batches;
        if (batches == 0)
            return;
        for (const queued &q : s.pending)
            if (std::find(waiting.begin(), waiting.end(), q.evm) == waiting.end() &&
                s.pulsed.insert(q.evm).second)
                waiting.push_back(q.evm);
    }
    for (event_mgr *evm : waiting)
        if (event_send_async(evm, IMC_DELIVERY_PULSE, nullptr) != 0) {
            std::lock_guard lk(s.mu);
            s.pulsed.erase(evm);
        }
}

void im_replay_begin(uint64_t records)
{
    auto &s = st();
    std::lock_guard lk(s.mu);
    s.replay_delivered = 0;
    s.replay_total = records;
}

bool im_replay_progress(uint64_t *delivered, uint64_t *total)
{
    auto &s = st();
    *total = s.replay_total;
    *delivered = std::min<uint64_t>(s.replay_delivered, *total);
    return *total != 0;
}

bool im_send_json(const json &req, std::string *err)
{
    if (req.contains("raw")) {
        std::vector<uint8_t> bytes;
        if (!req["raw"].is_string() || !im_hex_decode(req["raw"].get<std::string>(), &bytes)) {
            *err = "\"raw\" is not hex";
            return false;
        }
        std::vector<uint64_t> relocate;
        if (req.contains("relocate")) {
            if (!req["relocate"].is_array()) {
                *err = "\"relocate\" is not an array";
                return false;
            }
            for (const json &v : req["relocate"]) {
                uint64_t offset;
                if (!json_uint(v, UINT64_MAX, &offset)) {
                    *err = "\"relocate\" holds something that is not an offset";
                    return false;
                }
                relocate.push_back(offset);
            }
        }
        im_message m;
        if (!im_build_raw(bytes, relocate, &m, err))
            return false;
        uint64_t raw_cmd = m.cmd;
        if (!json_uint_field(req, "im_cmd", UINT16_MAX, &raw_cmd, err))
            return false;
        m.cmd = uint16_t(raw_cmd);
        return im_send(std::move(m), err);
    }
    if (!req.contains("im_cmd")) {
        *err = "im_send needs \"im_cmd\" or \"raw\"";
        return false;
    }
    uint64_t cmd_value = 0;
    if (!json_uint_field(req, "im_cmd", UINT16_MAX, &cmd_value, err))
        return false;
    uint16_t cmd = uint16_t(cmd_value);
    std::vector<im_build_record> records;
    if (req.contains("records")) {
        if (!req["records"].is_array()) {
            *err = "\"records\" is not an array";
            return false;
        }
        for (const json &j : req["records"]) {
            im_build_record r;
            if (!im_build_record_from_json(cmd, j, &r, err))
                return false;
            records.push_back(std::move(r));
        }
    }
    if (!im_send(im_build_batch(cmd, std::move(records)), err))
        return false;
    if (req.contains("records"))
        im_attachments_sent(cmd, req["records"]);
    return true;
}

// A kept reply's head.
standin_state::kept_head kept_head_of(std::string_view packed)
{
    standin_state::kept_head head;
    std::memcpy(&head, packed.data(), sizeof(head));
    return head;
}

// A kept reply as it was answered: its text with the status texts made again.
json kept_reply_json(std::string_view packed)
{
    json j = json::parse(packed.substr(sizeof(standin_state::kept_head)));
    const json &status = j["status"];
    json texts = nullptr;
    if (status.is_array()) {
        texts = json::array();
        for (const json &rc : status)
            texts.push_back(plat::im_status_text(rc.get<qos_rc>()));
    }
    j["status_text"] = texts;
    return j;
}

std::vector<json> im_replies()
{
    auto &s = st();
    std::lock_guard lk(s.mu);
    std::vector<json> out;
    out.reserve(s.replies.size());
    for (size_t i = 0; i < s.replies.size(); i++)
        out.push_back(kept_reply_json(s.replies[i]));
    return out;
}

json im_replies_page(uint64_t from_seq, size_t limit, std::optional<uint16_t> cmd)
{
    auto &s = st();
    std::lock_guard lk(s.mu);
    json list = json::array();
    uint64_t next = std::max(from_seq, s.replies_seq); // when every kept reply is looked at
    size_t looked = 0;
    // The kept replies' seqs run on by one from the oldest's: the first asked for is found
    // without reading (and so mapping again) every reply before it.
    size_t first = 0;
    if (!s.replies.empty()) {
        uint64_t oldest = kept_head_of(s.replies[0]).seq;
        first =
            size_t(std::min<uint64_t>(from_seq > oldest ? from_seq - oldest : 0, s.replies.size()));
    }
    for (size_t i = first; i < s.replies.size(); i++) {
        standin_state::kept_head r = kept_head_of(s.replies[i]);
        if (r.seq < from_seq)
            continue;
        if (looked++ == limit) {
            next = r.seq;
            break;
        }
        if (!cmd || r.cmd == *cmd)
            list.push_back(kept_reply_json(s.replies[i]));
    }
    return {{"replies", list}, {"next", next}, {"dropped", s.replies_dropped}};
}

uint64_t im_replies_next_seq()
{
    auto &s = st();
    std::lock_guard lk(s.mu);
    return s.replies_seq;
}

std::vector<im_delivery> im_deliveries()
{
    auto &s = st();
    std::lock_guard lk(s.mu);
    return {s.deliveries.begin(), s.deliveries.end()};
}

json im_deliveries_json(size_t limit)
{
    auto &s = st();
    std::lock_guard lk(s.mu);
    json list = json::array();
    size_t skip = s.deliveries.size() > limit ? s.deliveries.size() - limit : 0;
    for (auto d = s.deliveries.begin() + std::ptrdiff_t(skip); d != s.deliveries.end(); ++d)
        list.push_back({{"cmd", d->cmd},
                        {"count", d->count},
                        {"cb_handle", d->cb_handle},
                        {"result", d->result}});
    json delivered = json::object();
    for (auto [cmd, n] : s.delivered_by_cmd)
        delivered[std::to_string(cmd)] = n;
    return {{"deliveries", list},
            {"delivered", delivered},
            {"dropped", s.deliveries_dropped},
            {"pending", s.pending.size()},
            {"registered", any_registered_locked(s)}};
}

size_t im_pending()
{
    auto &s = st();
    std::lock_guard lk(s.mu);
    return s.pending.size();
}

bool im_registered()
{
    auto &s = st();
    std::lock_guard lk(s.mu);
    return any_registered_locked(s);
}

void im_set_register_hook(void (*hook)())
{
    st().register_hook.store(hook);
}

int im_conn_report(uint32_t cause)
{
    std::vector<int> connids;
    {
        auto &s = st();
        std::lock_guard lk(s.mu);
        for (auto &[ctx, b] : s.bindings) {
            if (b->closed)
                continue;
            b->closed = true;
            connids.push_back(b->connid);
        }
    }
    int told = 0;
    for (int id : connids)
        told += event_conn_report(id, cause);
    return told;
}

void im_reset()
{
    auto &s = st();
    std::lock_guard lk(s.mu);
    s.bindings.clear();
    s.pending.clear();
    s.replies.clear();
    s.replies_seq = 0;
    s.replies_dropped = 0;
    s.deliveries.clear();
    s.deliveries_dropped = 0;
    s.delivered_by_cmd.clear();
    s.last_sent.clear();
    s.again.clear(); // their timers find nothing to send
    s.config_refused.clear();
    s.config_refused_now = 0;
    s.pulsed.clear();
    s.replay_total = 0;
    s.replay_delivered = 0;
    s.hold_after = -1;
    im_attr_reset();
    im_attachments_sent_reset();
}

void im_register_ctl()
{
    static std::once_flag once;
    std::call_once(once, [] {
        log_register_ctl();
        ctl_register("im_send", [](const json &req) -> json {
            std::string err;
            if (!im_send_json(req, &err))
                return {{"ok", false}, {"error", err}};
            return json::object();
        });
        ctl_register("im_replies", [](const json &req) -> json {
            uint64_t from = 0, limit = SIZE_MAX, cmd = 0;
            std::string err;
            if (!json_uint_field(req, "from", UINT64_MAX, &from, &err) ||
                !json_uint_field(req, "limit", SIZE_MAX, &limit, &err) ||
                !json_uint_field(req, "im_cmd", UINT16_MAX, &cmd, &err))
                return {{"ok", false}, {"error", err}};
            std::optional<uint16_t> only;
            if (req.contains("im_cmd"))
                only = uint16_t(cmd);
            return im_replies_page(from, size_t(limit), only);
        });
        // A driver's view of long work between two batches: "batches" more are delivered, then
        // the rest wait until "release": true.
        ctl_register("im_hold", [](const json &req) -> json {
            if (req.value("release", false)) {
                im_hold(-1);
                return json::object();
            }
            uint64_t batches = 0;
            std::string err;
            if (!req.contains("batches") ||
                !json_uint_field(req, "batches", INT32_MAX, &batches, &err))
                return {{"ok", false},
                        {"error",
                         err.empty() ? "im_hold needs \"batches\" or \"release\": true" : err}};
            im_hold(int64_t(batches));
            return json::object();
        });
        ctl_register("im_deliveries", [](const json &req) -> json {
            uint64_t limit = SIZE_MAX;
            std::string err;
            if (!json_uint_field(req, "limit", SIZE_MAX, &limit, &err))
                return {{"ok", false}, {"error", err}};
            return im_deliveries_json(size_t(limit));
        });
        ctl_register("im_conn", [](const json &req) -> json {
            std::string ev = req.contains("event") && req["event"].is_string()
                                 ? req["event"].get<std::string>()
                                 : "";
            if (ev != "close" && ev != "error")
                return {{"ok", false},
                        {"error", "im_conn needs \"event\": \"close\" or \"error\""}};
            return {{"told", im_conn_report(ev == "close" ? EVENT_CONN_CLOSED : EVENT_CONN_ERROR)}};
        });
    });
}

} // namespace plat
