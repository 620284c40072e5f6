// The record log's file: a 16-byte header, then batches. A batch is a 16-byte head {magic,
// byte length of its body, op count, crc over the head with crc 0 and the body}, then per op:
// u8 kind (1 put, 2 erase), u32 key length, u32 value length, key bytes, value bytes. Integers
// in host order.
#include "platform/runtime/record_log.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/runtime/append_map.h"
#include "platform/runtime/busy.h"
#include "platform/runtime/file_io.h"
#include "platform/runtime/file_util.h"
#include "platform/runtime/runtime.h"

namespace plat
{
namespace
{

constexpr uint32_t FILE_MAGIC = 0x474c524bu;  // "KRLG"
constexpr uint32_t BATCH_MAGIC = 0x4843544bu; // "KTCH"
constexpr uint32_t FILE_VERSION = 1;
// A file that may hold records of a newer form than its first version's readers know.
constexpr uint32_t FILE_VERSION_NEWER_FORMS = 2;
constexpr uint8_t OP_PUT = 1;
constexpr uint8_t OP_ERASE = 2;
constexpr size_t OP_HEAD_BYTES = 9;

struct file_header {
    uint32_t magic;
    uint32_t version;
    uint64_t reserved;
};
struct batch_head {
    uint32_t magic;
    uint32_t body_bytes;
    uint32_t ops;
    uint32_t crc;
};
static_assert(sizeof(file_header) == 16);
static_assert(sizeof(batch_head) == 16);

// Logs with less dead data than this are never compacted: rewriting them would gain nothing.
constexpr uint64_t COMPACT_MIN_DEAD_BYTES = 1u << 20;

// What one live record costs in a freshly compacted log.
uint64_t record_bytes(size_t key_len, size_t value_len)
{
    return sizeof(batch_head) + OP_HEAD_BYTES + key_len + value_len;
}

uint64_t op_bytes(std::string_view key, std::string_view value)
{
    return OP_HEAD_BYTES + key.size() + value.size();
}

// Writes the head and key of one op at `p` (room for op_bytes()) and returns the place of its
// value of `value_bytes`.
uint8_t *put_op(uint8_t *p, uint8_t kind, std::string_view key, size_t value_bytes)
{
    uint32_t klen = uint32_t(key.size()), vlen = uint32_t(value_bytes);
    p[0] = kind;
    std::memcpy(p + 1, &klen, 4);
    std::memcpy(p + 5, &vlen, 4);
    if (klen)
        std::memcpy(p + OP_HEAD_BYTES, key.data(), klen);
    return p + OP_HEAD_BYTES + klen;
}

// Fills in the head of the batch of `bytes` (head included) at `p`, whose body is written.
void seal_batch(uint8_t *p, uint64_t bytes, uint32_t ops)
{
    batch_head h{BATCH_MAGIC, uint32_t(bytes - sizeof(batch_head)), ops, 0};
    std::memcpy(p, &h, sizeof(h));
    h.crc = crc32_update(0, p, bytes);
    std::memcpy(p, &h, sizeof(h));
}

// Checks that the body of a batch whose checksum matched holds exactly `ops` whole ops of known
// kinds, so that it can be applied without a second look.
bool batch_is_whole(const uint8_t *p, const uint8_t *end, uint32_t ops)
{
    for (uint32_t i = 0; i < ops; i++) {
        uint32_t klen, vlen;
        if (end - p < ptrdiff_t(OP_HEAD_BYTES) || (p[0] != OP_PUT && p[0] != OP_ERASE))
            return false;
        std::memcpy(&klen, p + 1, 4);
        std::memcpy(&vlen, p + 5, 4);
        if (uint64_t(end - p) < OP_HEAD_BYTES + uint64_t(klen) + vlen)
            return false;
        p += OP_HEAD_BYTES + klen + vlen;
    }
    return true;
}

// Calls fn(erase, key, value) for each of the `ops` whole ops at `p`; returns the place after
// them.
template <typename F> const uint8_t *for_each_op(const uint8_t *p, uint32_t ops, F &&fn)
{
    for (uint32_t i = 0; i < ops; i++) {
        uint32_t klen, vlen;
        std::memcpy(&klen, p + 1, 4);
        std::memcpy(&vlen, p + 5, 4);
        const char *key = reinterpret_cast<const char *>(p + OP_HEAD_BYTES);
        fn(p[0] == OP_ERASE, std::string_view(key, klen), std::string_view(key + klen, vlen));
        p += OP_HEAD_BYTES + klen + vlen;
    }
    return p;
}

bool write_new_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    return file_replace(file_kind::model, path, path + ".tmp", bytes.data(), bytes.size(), 0600,
                        /*sync=*/true);
}

std::vector<uint8_t> header_bytes()
{
    file_header fh{FILE_MAGIC, FILE_VERSION, 0};
    std::vector<uint8_t> out(sizeof(fh));
    std::memcpy(out.data(), &fh, sizeof(fh));
    return out;
}

} // namespace

// Appends the head and key of an op; returns the place of its value.
uint8_t *record_batch::append_op(uint8_t kind, std::string_view key, size_t value_bytes)
{
    size_t at = used_;
    used_ += OP_HEAD_BYTES + key.size() + value_bytes;
    if (used_ > body_.size())
        body_.resize(std::max<size_t>(2 * used_, 256));
    ops_++;
    return put_op(body_.data() + at, kind, key, value_bytes);
}

void record_batch::put(std::string_view key, std::string_view value)
{
    uint8_t *v = append_op(OP_PUT, key, value.size());
    if (!value.empty())
        std::memcpy(v, value.data(), value.size());
}

size_t record_batch::put_room(std::string_view key, size_t value_bytes)
{
    return size_t(append_op(OP_PUT, key, value_bytes) - body_.data());
}

void record_batch::erase(std::string_view key)
{
    append_op(OP_ERASE, key, 0);
}

record_log::record_log() : file_(std::make_unique<append_map>()) {}

record_log::~record_log()
{
    close();
}

bool record_log::open(std::string_view name, std::string *error)
{
    close();
    holds_records_ = true;
    live_ = nullptr;
    if (!open_file(name, error))
        return false;
    if (!load(nullptr, error)) {
        file_->close();
        return false;
    }
    file_->release_pages(); // every record is in memory now
    return true;
}

bool record_log::open(std::string_view name, const op_fn &replay,
                      std::function<void(const record_fn &)> live, std::string *error)
{
    close();
    holds_records_ = false;
    live_ = std::move(live);
    if (!open_file(name, error))
        return false;
    if (!load(&replay, error)) {
        file_->close();
        return false;
    }
    file_->release_pages(); // the user took what it keeps
    return true;
}

bool record_log::open_file(std::string_view name, std::string *error)
{
    path_ = runtime_path(std::string(name) + ".log");
    if (access(path_.c_str(), F_OK) != 0 && !write_new_file(path_, header_bytes())) {
        if (error)
            *error = path_ + ": cannot create: " + std::strerror(errno);
        return false;
    }
    if (!file_->open(path_, file_kind::model)) {
        if (error)
            *error = path_ + ": cannot open for writing: " + std::strerror(errno);
        return false;
    }
    // A compaction killed before its rename left its copy beside the log; with no other holder
    // of the log no compaction is writing one now.
    if (file_->only_holder())
        unlink((path_ + ".tmp").c_str());
    return true;
}

bool record_log::is_open() const
{
    return file_->is_open();
}

uint64_t record_log::file_bytes() const
{
    return file_->size();
}

void record_log::close()
{
    file_->close();
    records_ = {};
    live_bytes_ = 0;
}

// Reads every whole batch; cuts the file after the last one so later appends follow it. Its ops
// are applied to the records in memory or, for a log that holds none, handed to `replay` once
// the batches that will be kept are known.
bool record_log::load(const op_fn *replay, std::string *error)
{
    const uint8_t *buf = file_->data();
    uint64_t size = file_->size();
    file_header fh{};
    if (size < sizeof(fh)) {
        if (error)
            *error = path_ + ": not a readable record log";
        return false;
    }
    std::memcpy(&fh, buf, sizeof(fh));
    if (fh.magic != FILE_MAGIC ||
        (fh.version != FILE_VERSION && fh.version != FILE_VERSION_NEWER_FORMS)) {
        if (error)
            *error = path_ + ": not a record log of this version";
        return false;
    }
    newer_forms_ = fh.version == FILE_VERSION_NEWER_FORMS;
    records_ = {};
    live_bytes_ = sizeof(fh);
    size_t off = sizeof(fh);
    while (off + sizeof(batch_head) <= size) {
        busy(); // a large card's model takes a while
        batch_head h{};
        std::memcpy(&h, buf + off, sizeof(h));
        if (h.magic != BATCH_MAGIC || h.body_bytes > size - off - sizeof(h))
            break;
        batch_head zeroed = h;
        zeroed.crc = 0;
        uint32_t crc = crc32_update(0, &zeroed, sizeof(zeroed));
        crc = crc32_update(crc, buf + off + sizeof(h), h.body_bytes);
        const uint8_t *p = buf + off + sizeof(h);
        const uint8_t *end = p + h.body_bytes;
        if (crc != h.crc || !batch_is_whole(p, end, h.ops))
            break;
        if (!replay)
            for_each_op(p, h.ops,
                        [this](bool erase, auto key, auto value) { apply_op(erase, key, value); });
        off += sizeof(h) + h.body_bytes;
    }
    if (!file_->set_end(off)) {
        if (error)
            *error = path_ + ": cannot cut a torn tail: " + std::strerror(errno);
        records_ = {};
        return false;
    }
    if (replay)
        for (const uint8_t *p = buf + sizeof(fh); p < buf + off;) {
            busy();
            batch_head h;
            std::memcpy(&h, p, sizeof(h));
            p = for_each_op(p + sizeof(h), h.ops, *replay);
        }
    // Until its user says otherwise, a log without records counts the whole file as live.
    if (replay)
        live_bytes_ = off;
    return true;
}

namespace
{
uint64_t key_hash(std::string_view key)
{
    return std::hash<std::string_view>{}(key);
}

// The key index's smallest array (8 kB): kept while the log is open, so a log whose only key
// comes and goes does not make and drop an array each time.
constexpr size_t MIN_ROOM = 1024;
} // namespace

uint32_t record_log::key_index::find(std::string_view key, uint64_t h,
                                     const std::deque<record> &slots) const
{
    if (entries_.empty())
        return NONE;
    size_t mask = entries_.size() - 1;
    for (size_t i = uint32_t(h) & mask;; i = (i + 1) & mask) {
        const entry &e = entries_[i];
        if (e.slot == NONE)
            return NONE;
        if (e.hash == uint32_t(h) && slots[e.slot].key == key)
            return e.slot;
    }
}

void record_log::key_index::insert(uint64_t h, uint32_t slot)
{
    if ((count_ + 1) * 4 > entries_.size() * 3)
        rehash(std::max<size_t>(entries_.size() * 2, MIN_ROOM));
    size_t mask = entries_.size() - 1;
    size_t i = uint32_t(h) & mask;
    while (entries_[i].slot != NONE)
        i = (i + 1) & mask;
    entries_[i] = {uint32_t(h), slot};
    count_++;
}

void record_log::key_index::erase(uint64_t h, uint32_t slot)
{
    if (entries_.empty())
        return;
    size_t mask = entries_.size() - 1;
    size_t hole = uint32_t(h) & mask;
    while (entries_[hole].slot != slot) {
        if (entries_[hole].slot == NONE)
            return;
        hole = (hole + 1) & mask;
    }
    // Pull back every later entry of the run that may sit in the hole, so that no search
    // stops early at it.
    for (size_t j = (hole + 1) & mask; entries_[j].slot != NONE; j = (j + 1) & mask) {
        size_t home = entries_[j].hash & mask;
        bool may_move = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
        if (may_move) {
            entries_[hole] = entries_[j];
            hole = j;
        }
    }
    entries_[hole] = {0, NONE};
    count_--;
    // Below 1/8 full, back to at most half full (it grows again at 3/4).
    if (entries_.size() > MIN_ROOM && count_ * 8 < entries_.size())
        rehash(std::max<size_t>(std::bit_ceil(count_ * 2), MIN_ROOM));
}

void record_log::key_index::rehash(size_t room)
{
    std::vector<entry> old(room, entry{0, NONE});
    old.swap(entries_);
    size_t mask = entries_.size() - 1;
    for (const entry &e : old) {
        if (e.slot == NONE)
            continue;
        size_t i = e.hash & mask;
        while (entries_[i].slot != NONE)
            i = (i + 1) & mask;
        entries_[i] = e;
    }
}

record_log::record *record_log::find(std::string_view key)
{
    uint32_t at = records_.index.find(key, key_hash(key), records_.slots);
    return at == key_index::NONE ? nullptr : &records_.slots[at];
}

void record_log::apply_op(bool erase, std::string_view key, std::string_view value)
{
    uint64_t h = key_hash(key);
    uint32_t at = records_.index.find(key, h, records_.slots);
    if (at != key_index::NONE) {
        record &r = records_.slots[at];
        live_bytes_ -= record_bytes(r.key.size(), r.value.size());
        if (erase) {
            records_.index.erase(h, at);
            r.live = false;
            std::string().swap(r.key); // give the memory back, not only the record
            std::string().swap(r.value);
            release_slot(at);
            return;
        }
        r.value.assign(value);
        live_bytes_ += record_bytes(r.key.size(), r.value.size());
        return;
    }
    if (erase)
        return;
    at = take_slot();
    record &r = records_.slots[at];
    r.key.assign(key);
    r.value.assign(value);
    r.live = true;
    records_.index.insert(h, at);
    live_bytes_ += record_bytes(r.key.size(), r.value.size());
}

// The lowest slot an erased record left, or a new one at the end.
uint32_t record_log::take_slot()
{
    std::vector<uint32_t> &free_slots = records_.free_slots;
    if (!free_slots.empty() && free_slots.front() < records_.slots.size()) {
        std::pop_heap(free_slots.begin(), free_slots.end(), std::greater<>());
        uint32_t at = free_slots.back();
        free_slots.pop_back();
        return at;
    }
    // The lowest free entry is past the end, so all of them are stale.
    if (!free_slots.empty())
        std::vector<uint32_t>().swap(free_slots);
    records_.slots.emplace_back();
    return uint32_t(records_.slots.size() - 1);
}

// Files the dead slot `at` for reuse or, at the end of the slab, pops it with the dead slots
// before it: a deque gives back each block it pops past (the slots before stay where they are).
void record_log::release_slot(uint32_t at)
{
    std::deque<record> &slots = records_.slots;
    std::vector<uint32_t> &free_slots = records_.free_slots;
    if (at + 1 < slots.size()) {
        free_slots.push_back(at);
        std::push_heap(free_slots.begin(), free_slots.end(), std::greater<>());
        return;
    }
    slots.pop_back();
    while (!slots.empty() && !slots.back().live)
        slots.pop_back();
    if (slots.empty()) {
        std::deque<record>().swap(slots); // and its block map, grown to the peak
        std::vector<uint32_t>().swap(free_slots);
    } else if (free_slots.size() > 2 * slots.size()) {
        // At most slots.size() entries can be live: more than half are stale. Dropping them now
        // keeps the heap within twice the slab, at a constant cost per entry filed.
        std::erase_if(free_slots, [&slots](uint32_t i) { return i >= slots.size(); });
        std::make_heap(free_slots.begin(), free_slots.end(), std::greater<>());
        free_slots.shrink_to_fit();
    }
}

void record_log::apply_in_memory(const record_batch &batch)
{
    for_each_op(batch.body_.data(), batch.ops_,
                [this](bool erase, auto key, auto value) { apply_op(erase, key, value); });
}

// Copies the batch into the mapped log: it is in the kernel's hands once the copy is done, and
// a kill during the copy leaves a torn tail that the next open() cuts.
bool record_log::write_batch(const record_batch &batch)
{
    if (!file_->is_open())
        return false;
    uint64_t bytes = sizeof(batch_head) + batch.used_;
    uint8_t *at = file_->reserve(bytes);
    if (!at) {
        file_report(path_ + ": cannot write: " + std::strerror(errno));
        return false;
    }
    std::memcpy(at + sizeof(batch_head), batch.body_.data(), batch.used_);
    seal_batch(at, bytes, batch.ops_);
    file_->commit(bytes);
    // A kill point for restart tests: the program dies as by kill -9 right after a whole batch
    // reached the kernel (the line card's model), before its caller learns that it did.
    if (fault_hit("hw_kill_after_write"))
        (void)::kill(::getpid(), SIGKILL);
    return true;
}

bool record_log::apply(const record_batch &batch)
{
    if (batch.empty())
        return is_open();
    if (!write_batch(batch))
        return false;
    if (holds_records_) {
        apply_in_memory(batch);
        maybe_compact();
    }
    return true;
}

bool record_log::put(std::string_view key, std::string_view value)
{
    one_.clear();
    one_.put(key, value);
    return apply(one_);
}

bool record_log::erase(std::string_view key)
{
    if (!is_open())
        return false;
    if (holds_records_ && !find(key))
        return true;
    one_.clear();
    one_.erase(key);
    return apply(one_);
}

bool record_log::clear()
{
    if (!is_open())
        return false;
    records old;
    std::swap(old, records_);
    uint64_t old_live = live_bytes_;
    live_bytes_ = sizeof(file_header);
    if (compact(true))
        return true;
    std::swap(records_, old);
    live_bytes_ = old_live;
    return false;
}

const std::string *record_log::get(std::string_view key) const
{
    if (!holds_records_)
        return nullptr;
    uint32_t at = records_.index.find(key, key_hash(key), records_.slots);
    return at == key_index::NONE ? nullptr : &records_.slots[at].value;
}

void record_log::for_each(
    const std::function<void(std::string_view key, std::string_view value)> &fn) const
{
    if (!holds_records_)
        return;
    for (const record &r : records_.slots)
        if (r.live)
            fn(r.key, r.value);
}

// Writes the live records (none when `empty`) beside the log and renames the copy over it: a
// kill before the rename leaves the old log, after it the new one.
bool record_log::compact(bool empty)
{
    std::vector<uint8_t> out = header_bytes();
    // Room for what the live records take, so that the copy is not moved at every doubling.
    if (!empty)
        out.reserve(std::min(live_bytes_, file_bytes()));
    auto emit = [&out](std::string_view key, std::string_view value) {
        uint64_t bytes = sizeof(batch_head) + op_bytes(key, value);
        size_t at = out.size();
        out.resize(at + bytes);
        uint8_t *v = put_op(out.data() + at + sizeof(batch_head), OP_PUT, key, value.size());
        if (!value.empty())
            std::memcpy(v, value.data(), value.size());
        seal_batch(out.data() + at, bytes, 1);
    };
    if (empty) {
    } else if (holds_records_) {
        for (const record &r : records_.slots)
            if (r.live)
                emit(r.key, r.value);
    } else if (live_) {
        live_(emit);
    }
    if (!write_new_file(path_, out)) {
        file_report(path_ + ": cannot compact: " + std::strerror(errno));
        return false;
    }
    if (!holds_records_)
        live_bytes_ = out.size();
    // The old mapping is of the replaced file; a failure to map the new one leaves the log
    // closed, and later changes are refused rather than lost silently.
    file_->close();
    if (!file_->open(path_, file_kind::model) || !file_->set_end(out.size())) {
        file_->close();
        return false;
    }
    newer_forms_ = false;
    compactions_++;
    return true;
}

bool record_log::mark_newer_forms()
{
    if (!is_open())
        return false;
    if (newer_forms_)
        return true;
    uint32_t version = FILE_VERSION_NEWER_FORMS;
    std::memcpy(file_->data() + offsetof(file_header, version), &version, sizeof(version));
    newer_forms_ = true;
    return true;
}

uint64_t record_log::stored_bytes(size_t key_bytes, size_t value_bytes)
{
    return record_bytes(key_bytes, value_bytes);
}

void record_log::compact_if_due(uint64_t live_bytes)
{
    if (!holds_records_)
        live_bytes_ = sizeof(file_header) + live_bytes;
    maybe_compact();
}

void record_log::maybe_compact()
{
    if (!is_open())
        return;
    uint64_t dead = file_bytes() > live_bytes_ ? file_bytes() - live_bytes_ : 0;
    if (dead >= COMPACT_MIN_DEAD_BYTES && dead > live_bytes_)
        (void)compact(false); // a failed compaction keeps the old, still valid log
}

} // namespace plat
