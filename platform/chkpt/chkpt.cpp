#include "platform/chkpt/chkpt.h"
#include "platform/chkpt/chkpt_check.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/evm/heap_trim.h"
#include "platform/log/capture.h"
#include "platform/runtime/append_map.h"
#include "platform/runtime/busy.h"
#include "platform/runtime/fault_slow.h"
#include "platform/runtime/file_io.h"
#include "platform/runtime/file_util.h"
#include "platform/runtime/runtime.h"

// On-disk layout of a table file: one file header, then entries. Integers in host order.
namespace
{

constexpr uint32_t FILE_MAGIC = 0x4b43484bu;  // "KHCK"
constexpr uint32_t ENTRY_MAGIC = 0x4b454e54u; // "TNEK"
// Version 2 files may hold patch entries; a file is marked 2 by its first patch, so a file
// without any stays readable by a build that knows version 1 only, and one with patches is
// refused by it rather than read without them.
constexpr uint32_t FILE_VERSION_WHOLE = 1;
constexpr uint32_t FILE_VERSION_PATCHES = 2;

enum entry_op : uint8_t { OP_CREATE = 1, OP_SAVE = 2, OP_DELETE = 3, OP_PUT = 4, OP_PATCH = 5 };

#pragma pack(push, 1)
struct file_header {
    uint32_t magic;
    uint32_t version;
    uint32_t comp_id;
    uint32_t tblname;
    uint32_t rec_size_bytes;
    // The same nonzero number in every table of one set (one runtime directory's run of the
    // program), so that a table of another run put beside them is told apart. 0 in files written
    // before it was kept; such a file takes its set's number when it is next registered.
    uint32_t set_stamp;
    uint64_t recid_hwm; // highest id handed out before the first entry of this file
};
struct entry_header {
    uint32_t magic;
    uint8_t op;
    uint8_t pad[3];
    uint64_t recid;
    uint32_t len_bytes;
    uint32_t crc; // over this header with crc = 0, then the data
};
#pragma pack(pop)
static_assert(sizeof(file_header) == 32);
static_assert(sizeof(entry_header) == 24);

// A patch entry rewrites a record of the same length as its whole image (the data of its latest
// save or put entry) with a few ranges changed: its data is the u64 offset of that image's data
// in the log, then per range a u16 offset, a u16 length and the new bytes. A record saved
// several times in a row with a few fields changed (a stage bit, a rate) then costs a few dozen
// bytes of log per save instead of its whole length; every patch of a record refers to the same
// image, so a read is one copy and one patch.
constexpr size_t PATCH_HEAD_BYTES = 8;
constexpr size_t RANGE_HEAD_BYTES = 4;
// Records shorter than this are always written whole; a patch must be at most half the record.
constexpr uint32_t PATCH_MIN_RECORD_BYTES = 64;
constexpr uint32_t PATCH_MAX_RECORD_BYTES = 0xFFFF;

// Logs smaller than this are never compacted: rewriting them would gain nothing.
constexpr uint64_t COMPACT_MIN_DEAD_BYTES = 1u << 20;

uint32_t entry_crc(entry_header h, const void *data)
{
    h.crc = 0;
    uint32_t crc = plat::crc32_update(0, &h, sizeof(h));
    return plat::crc32_update(crc, data, h.len_bytes);
}

// One record. Its bytes are not copied: they are those of its latest entry in the mapped log,
// or of the whole image that entry patches with the patch applied.
// A record created and not yet saved is not in the log: its first save writes it whole (one
// put entry), so a create-and-save costs one entry. Only its id is kept at once, in the file
// header, so that a kill before the save does not hand the id out again.
struct record {
    uint64_t id;
    uint64_t off; // of its bytes (or its patch's data) in the log; meaningless while len is 0
    uint32_t len; // bytes
    bool logged;  // has an entry in the log
    bool deleted; // kept in place until the records are packed
    bool patched; // off is that of a patch entry's data
};

// Records are kept in id order, which is creation order: a create appends, a lookup is a binary
// search and a walk steps through them. Deleted records are marked and packed away once they
// outnumber the rest.
struct table {
    uint32_t comp_id = 0;
    chkpt_tbldesc_t desc{};
    uint32_t max_recs = 0;
    std::string path;
    plat::append_map log;
    std::vector<record> recs;
    size_t num_recs = 0;   // records not deleted
    uint64_t packings = 0; // moves whenever recs is packed (positions change)
    uint64_t recid_hwm = 0;
    uint32_t set_stamp = 0;
    uint32_t version = FILE_VERSION_WHOLE;
    uint64_t live_bytes = 0; // bytes the logged records would take in a fresh log
    uint64_t creates = 0, saves = 0, deletes = 0, compactions = 0;
};

struct service {
    std::mutex mu;
    bool have_app = false;
    chkpt_appdesc_t app{};
    std::vector<std::unique_ptr<table>> tables; // handle = index + 1
    std::vector<uint8_t> patch;                 // a save's patch in the making, kept
    uint32_t set_stamp = 0; // given to the tables registered, once chkpt_check_tables chose it
};

service &svc()
{
    static service *s = new service; // outlives static destructors of tests and exit handlers
    return *s;
}

} // namespace

struct chkpt_iter_t {
    uint64_t tblid;
    uint64_t last_recid; // the walk goes on after this id
    uint64_t stop_recid; // and visits nothing created after the walk started
    size_t next_pos;     // position of the next record to look at, while packings is unchanged
    uint64_t packings;
};

namespace
{

uint64_t entry_bytes(uint32_t len)
{
    return sizeof(entry_header) + len;
}

table *find_locked(service &s, uint64_t tblid)
{
    if (tblid == 0 || tblid > s.tables.size())
        return nullptr;
    return s.tables[tblid - 1].get();
}

// Returns the position of the first record whose id is not below `recid` (deleted or not).
size_t lower_pos(const table &t, uint64_t recid)
{
    auto it = std::lower_bound(t.recs.begin(), t.recs.end(), recid,
                               [](const record &r, uint64_t id) { return r.id < id; });
    return size_t(it - t.recs.begin());
}

record *find_record(table &t, uint64_t recid)
{
    // Ids are handed out in order and deleted records stay in place until they are packed, so
    // the records made since the last packing sit as far from the last as their ids: the saves
    // of an attach find their records, made moments before, without a search.
    size_t pos = t.recs.size();
    if (!t.recs.empty() && recid <= t.recs.back().id) {
        uint64_t back = t.recs.back().id - recid;
        if (back < t.recs.size() && t.recs[t.recs.size() - 1 - back].id == recid)
            pos = t.recs.size() - 1 - size_t(back);
    }
    if (pos == t.recs.size())
        pos = lower_pos(t, recid);
    if (pos == t.recs.size() || t.recs[pos].id != recid || t.recs[pos].deleted)
        return nullptr;
    return &t.recs[pos];
}

// Returns BADARG for an unknown table and NOTFOUND for an unknown record; caller holds the lock.
qos_rc find_record_locked(service &s, uint64_t tblid, uint64_t recid, table **out_t, record **out_r)
{
    table *t = find_locked(s, tblid);
    if (!t)
        return CHKPT_ERR_BADARG;
    record *r = find_record(*t, recid);
    if (!r)
        return CHKPT_ERR_NOTFOUND;
    *out_t = t;
    *out_r = r;
    return QOS_EA_OK;
}

// Drops the deleted records, then gives back the room past `keep_room` more than what is left.
void pack(table &t, size_t keep_room)
{
    if (t.recs.size() != t.num_recs) {
        std::erase_if(t.recs, [](const record &r) { return r.deleted; });
        t.packings++;
    }
    if (t.recs.capacity() > t.recs.size() + keep_room)
        t.recs.shrink_to_fit();
}

// Drops the deleted records once they outnumber the others, so lookups stay short. A table
// emptied by a mass removal gives its peak's room back (1 MB at 32,000 records) rather than
// keep it resident until the next attach fills it.
void maybe_pack(table &t)
{
    size_t deleted = t.recs.size() - t.num_recs;
    if (deleted < 1024 || deleted <= t.num_recs)
        return;
    pack(t, 3 * t.num_recs + 1024);
}

// Run when the program is idle: the deleted records below maybe_pack's threshold (up to 1,023 a
// table, 24 bytes each, left by the last removals of a detach) go too, and with them the room
// past a quarter more than the records left.
void release_deleted()
{
    service &s = svc();
    std::lock_guard lock(s.mu);
    for (auto &t : s.tables)
        if (t)
            pack(*t, t->recs.size() / 4);
}

// The record `recid`, made when missing (a load meets a first save after later creates).
record &record_at(table &t, uint64_t recid)
{
    if (t.recs.empty() || t.recs.back().id < recid) {
        t.recs.push_back({recid, 0, 0, false, false, false});
        t.num_recs++;
        return t.recs.back();
    }
    size_t pos = lower_pos(t, recid);
    if (pos < t.recs.size() && t.recs[pos].id == recid) {
        record &r = t.recs[pos];
        if (r.deleted) {
            r = {recid, 0, 0, false, false, false};
            t.num_recs++;
        }
        return r;
    }
    t.num_recs++;
    t.packings++;
    return *t.recs.insert(t.recs.begin() + ptrdiff_t(pos), {recid, 0, 0, false, false, false});
}

void mark_deleted(table &t, record &r)
{
    r.deleted = true;
    r.len = 0;
    t.num_recs--;
}

// Writes one entry at `out` (room for entry_bytes(len)). The header (its crc still 0) and the
// data lie back to back there, so one pass of the checksum covers both.
void build_entry(uint8_t *out, uint8_t op, uint64_t recid, const void *data, uint32_t len)
{
    entry_header h{};
    h.magic = ENTRY_MAGIC;
    h.op = op;
    h.recid = recid;
    h.len_bytes = len;
    memcpy(out, &h, sizeof(h));
    if (len && data != out + sizeof(h)) // a compaction builds a patched record's image in place
        memcpy(out + sizeof(h), data, len);
    h.crc = plat::crc32_update(0, out, entry_bytes(len));
    memcpy(out + offsetof(entry_header, crc), &h.crc, sizeof(h.crc));
}

// What the last storage error of this thread was: "<file>: cannot <what>: <errno text>".
thread_local std::string last_io_error;

// Names the file and the system's error of a failed write in the system log (and on stderr when
// the log cannot be written either) and answers CHKPT_ERR_IO: the result code alone says
// neither, and a full or read-only disk is told apart from a damaged table only by them.
qos_rc io_error(const std::string &path, const char *what)
{
    int err = errno ? errno : EIO;
    last_io_error = path + ": cannot " + what + ": " + std::strerror(err);
    plat::file_report("checkpoint " + last_io_error);
    return CHKPT_ERR_IO;
}

// Appends one entry to the mapped log: once the copy is done the entry is in the kernel's hands,
// and a kill during the copy leaves a torn tail that the next registration cuts. Sets *data_off
// to the offset of the entry's data.
qos_rc append_entry(table &t, uint8_t op, uint64_t recid, const void *data, uint32_t len,
                    uint64_t *data_off = nullptr)
{
    uint8_t *at = t.log.reserve(entry_bytes(len));
    if (!at)
        return io_error(t.path, "write");
    if (data_off)
        *data_off = t.log.size() + sizeof(entry_header);
    build_entry(at, op, recid, data, len);
    if (plat::fault_hit("chkpt_kill_mid_write")) {
        size_t half = entry_bytes(len) / 2;
        memset(at + half, 0, entry_bytes(len) - half);
        _exit(77);
    }
    t.log.commit(entry_bytes(len));
    if (plat::fault_hit("chkpt_kill_after_write"))
        _exit(78);
    return QOS_EA_OK;
}

// Keeps the highest id handed out in the mapped file header: a store, not a system call.
void note_recid_hwm(table &t)
{
    memcpy(t.log.data() + offsetof(file_header, recid_hwm), &t.recid_hwm, sizeof(t.recid_hwm));
}

uint64_t u64_at(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Where the whole image of a record's bytes lies: its own entry's data, or the one its patch
// rewrites.
uint64_t image_off(const table &t, const record &r)
{
    return r.patched ? u64_at(t.log.data() + r.off) : r.off;
}

// Calls fn(at, bytes, n) for each range of a patch whose data is `p` (`bytes` long); false when
// the data is not whole ranges within a record of `len` bytes.
template <typename F> bool for_each_range(const uint8_t *p, size_t bytes, uint32_t len, F &&fn)
{
    size_t i = PATCH_HEAD_BYTES;
    while (i < bytes) {
        uint16_t at, n;
        if (bytes - i < RANGE_HEAD_BYTES)
            return false;
        memcpy(&at, p + i, 2);
        memcpy(&n, p + i + 2, 2);
        i += RANGE_HEAD_BYTES;
        if (n > bytes - i || uint32_t(at) + n > len)
            return false;
        fn(at, p + i, n);
        i += n;
    }
    return true;
}

// Copies the first `n` bytes (at most its length) of record `r` to `out`.
void read_record(const table &t, const record &r, uint8_t *out, uint32_t n)
{
    const uint8_t *log = t.log.data();
    if (n)
        memcpy(out, log + image_off(t, r), n);
    if (!r.patched)
        return;
    entry_header h;
    memcpy(&h, log + r.off - sizeof(h), sizeof(h));
    for_each_range(log + r.off, h.len_bytes, r.len,
                   [&](uint32_t at, const uint8_t *bytes, uint32_t count) {
                       if (at < n)
                           memcpy(out + at, bytes, std::min(count, n - at));
                   });
}

// Builds in `out` the patch that turns the image at `image_off` (`image`, `len` bytes) into
// `rec`, in runs of differing eight-byte words (the last, short word byte-wise); false when it
// would be longer than half the record, which is then written whole.
bool build_patch(std::vector<uint8_t> &out, uint64_t image_off, const uint8_t *image,
                 const uint8_t *rec, uint32_t len, size_t *bytes)
{
    size_t limit = len / 2;
    if (out.size() < limit + 8)
        out.resize(limit + 8);
    uint8_t *p = out.data();
    memcpy(p, &image_off, PATCH_HEAD_BYTES);
    size_t used = PATCH_HEAD_BYTES;
    auto emit = [&](uint32_t at, uint32_t end) {
        uint16_t at16 = uint16_t(at), n16 = uint16_t(end - at);
        if (used + RANGE_HEAD_BYTES + n16 > limit)
            return false;
        memcpy(p + used, &at16, 2);
        memcpy(p + used + 2, &n16, 2);
        memcpy(p + used + RANGE_HEAD_BYTES, rec + at, n16);
        used += RANGE_HEAD_BYTES + n16;
        return true;
    };
    const uint32_t whole = len & ~7u;
    bool tail_done = whole == len;
    auto tail_differs = [&] {
        tail_done = true;
        return memcmp(image + whole, rec + whole, len - whole) != 0;
    };
    // Most of a record is unchanged: equal bytes are skipped 32 at a time first.
    auto same32 = [&](uint32_t at) {
        return ((u64_at(image + at) ^ u64_at(rec + at)) |
                (u64_at(image + at + 8) ^ u64_at(rec + at + 8)) |
                (u64_at(image + at + 16) ^ u64_at(rec + at + 16)) |
                (u64_at(image + at + 24) ^ u64_at(rec + at + 24))) == 0;
    };
    uint32_t at = 0;
    for (;;) {
        while (at + 32 <= whole && same32(at))
            at += 32;
        while (at < whole && u64_at(image + at) == u64_at(rec + at))
            at += 8;
        if (at == whole)
            break;
        uint32_t first = at;
        while (at < whole && u64_at(image + at) != u64_at(rec + at))
            at += 8;
        // A short last word that differs joins a run that ends next to it.
        uint32_t end = at == whole && !tail_done && tail_differs() ? len : at;
        if (!emit(first, end))
            return false;
    }
    if (!tail_done && tail_differs() && !emit(whole, len))
        return false;
    *bytes = used;
    return true;
}

// Marks the file as one that holds patches (a store into the mapped header, as the id is kept).
void note_patches(table &t)
{
    if (t.version == FILE_VERSION_PATCHES)
        return;
    t.version = FILE_VERSION_PATCHES;
    memcpy(t.log.data() + offsetof(file_header, version), &t.version, sizeof(t.version));
}

// Applies one entry read from the log; false for one that cannot be applied (a patch that does
// not fit its record), where the load stops as at a corrupt entry.
bool apply_entry(table &t, const entry_header &h, const uint8_t *data, uint64_t data_off)
{
    if (h.recid > t.recid_hwm)
        t.recid_hwm = h.recid;
    switch (h.op) {
    case OP_CREATE:
        record_at(t, h.recid).logged = true;
        break;
    case OP_SAVE:
    case OP_PUT: {
        record &r = record_at(t, h.recid);
        r.off = data_off;
        r.len = h.len_bytes;
        r.logged = true;
        r.patched = false;
        break;
    }
    case OP_PATCH: {
        record *r = find_record(t, h.recid);
        if (!r || !r->logged || t.version != FILE_VERSION_PATCHES ||
            h.len_bytes < PATCH_HEAD_BYTES || u64_at(data) != image_off(t, *r) ||
            !for_each_range(data, h.len_bytes, r->len, [](uint32_t, const uint8_t *, uint32_t) {}))
            return false;
        r->off = data_off;
        r->patched = true;
        break;
    }
    case OP_DELETE:
        if (record *r = find_record(t, h.recid))
            mark_deleted(t, *r);
        break;
    default:
        break;
    }
    return true;
}

uint64_t live_bytes_of(const table &t)
{
    uint64_t n = sizeof(file_header);
    for (const record &r : t.recs)
        if (r.logged && !r.deleted)
            n += entry_bytes(r.len);
    return n;
}

file_header make_header(const table &t)
{
    file_header fh{};
    fh.magic = FILE_MAGIC;
    fh.version = t.version;
    fh.comp_id = t.comp_id;
    fh.tblname = t.desc.tblname;
    fh.rec_size_bytes = t.desc.rec_size;
    fh.set_stamp = t.set_stamp;
    fh.recid_hwm = t.recid_hwm;
    return fh;
}

// Reads the whole log; keeps every entry up to the first torn or corrupt one and cuts the
// file there so that later appends follow a valid entry.
qos_rc load_log(table &t)
{
    if (!t.log.open(t.path))
        return CHKPT_ERR_IO;
    // A compaction killed before its rename left its copy beside the log.
    if (t.log.only_holder())
        unlink((t.path + ".tmp").c_str());
    const uint8_t *buf = t.log.data();
    uint64_t size = t.log.size();

    file_header fh{};
    if (size < sizeof(fh))
        return CHKPT_ERR_IO;
    memcpy(&fh, buf, sizeof(fh));
    if (fh.magic != FILE_MAGIC ||
        (fh.version != FILE_VERSION_WHOLE && fh.version != FILE_VERSION_PATCHES))
        return CHKPT_ERR_IO;
    t.recid_hwm = fh.recid_hwm;
    t.version = fh.version;
    if (fh.set_stamp != 0)
        t.set_stamp = fh.set_stamp;
    else if (t.set_stamp != 0) // a file from before the stamp joins its set
        memcpy(t.log.data() + offsetof(file_header, set_stamp), &t.set_stamp, sizeof(t.set_stamp));

    size_t off = sizeof(fh);
    while (off + sizeof(entry_header) <= size) {
        plat::busy(); // a large card's tables take a while
        if (plat::fault_hit("chkpt_register_slow"))
            plat::fault_slow_wait();
        entry_header h{};
        memcpy(&h, buf + off, sizeof(h));
        if (h.magic != ENTRY_MAGIC || h.len_bytes > size - off - sizeof(h))
            break;
        const uint8_t *data = buf + off + sizeof(h);
        if (entry_crc(h, data) != h.crc || !apply_entry(t, h, data, off + sizeof(h)))
            break;
        off += sizeof(h) + h.len_bytes;
    }
    if (!t.log.set_end(off))
        return CHKPT_ERR_IO;
    std::erase_if(t.recs, [](const record &r) { return r.deleted; });
    t.live_bytes = live_bytes_of(t);
    return QOS_EA_OK;
}

// Writes a fresh log of the live records beside the old one and renames it over it; a kill
// before the rename leaves the old log, after it the new one.
// Records created and not saved stay out of the new log, as they are out of the old one.
qos_rc compact(table &t)
{
    std::string tmp = t.path + ".tmp";
    int fd = plat::file_open(plat::file_kind::chkpt, tmp.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return io_error(tmp, "create");
    uint32_t version = t.version;
    t.version = FILE_VERSION_WHOLE; // the new log holds whole records only
    file_header fh = make_header(t);
    t.version = version;
    // Built in one block of the new log's exact size, each byte written once: growing a vector
    // entry by entry copied it at every doubling and cleared every byte before the entry did.
    uint64_t bytes = live_bytes_of(t);
    auto out = std::make_unique_for_overwrite<uint8_t[]>(bytes);
    memcpy(out.get(), &fh, sizeof(fh));
    uint64_t at = sizeof(fh);
    std::vector<uint64_t> new_off(t.recs.size());
    for (size_t i = 0; i < t.recs.size(); i++) {
        const record &r = t.recs[i];
        if (!r.logged || r.deleted)
            continue;
        uint8_t *data = out.get() + at + sizeof(entry_header);
        read_record(t, r, data, r.len);
        build_entry(out.get() + at, OP_PUT, r.id, data, r.len);
        new_off[i] = at + sizeof(entry_header);
        at += entry_bytes(r.len);
    }
    bool ok = plat::file_write_all(plat::file_kind::chkpt, fd, out.get(), bytes) &&
              plat::file_sync(plat::file_kind::chkpt, fd);
    int err = errno;
    close(fd);
    if (ok && plat::fault_hit("chkpt_kill_mid_compact"))
        _exit(79);
    if (ok && !plat::file_rename(plat::file_kind::chkpt, tmp.c_str(), t.path.c_str())) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = err;
        return io_error(tmp, "write");
    }
    t.log.close(); // the replaced file: its descriptor no longer reaches the new one
    if (!t.log.open(t.path, plat::file_kind::chkpt) || !t.log.set_end(bytes))
        return io_error(t.path, "open");
    for (size_t i = 0; i < t.recs.size(); i++) {
        t.recs[i].off = new_off[i];
        t.recs[i].patched = false;
    }
    t.version = FILE_VERSION_WHOLE;
    t.compactions++;
    return QOS_EA_OK;
}

void maybe_compact(table &t)
{
    uint64_t dead = t.log.size() - std::min(t.log.size(), t.live_bytes);
    if (dead >= COMPACT_MIN_DEAD_BYTES && dead > t.live_bytes)
        (void)compact(t); // a failed compaction keeps the old, still valid log
}

// "chkpt_compact": compacts every open table of the process now, whatever its dead bytes, so
// that a test reaches the road of a compacted log (and a restart from one) without first writing
// a megabyte of changes. Answers the tables compacted; a table whose compaction fails keeps its
// old log, as maybe_compact() leaves it, and is named in "failed".
plat::json ctl_compact(const plat::json &)
{
    service &s = svc();
    std::lock_guard lock(s.mu);
    plat::json done = plat::json::array(), failed = plat::json::array();
    for (const std::unique_ptr<table> &t : s.tables) {
        if (!t || !t->log.is_open())
            continue;
        (compact(*t) == QOS_EA_OK ? done : failed).push_back(t->desc.tblname);
    }
    return {{"ok", true}, {"compacted", done}, {"failed", failed}};
}

const bool chkpt_compact_registered = (plat::ctl_register("chkpt_compact", ctl_compact), true);

qos_rc create_log(table &t)
{
    file_header fh = make_header(t);
    if (!plat::file_replace(plat::file_kind::chkpt, t.path, t.path + ".tmp", &fh, sizeof(fh), 0600,
                            /*sync=*/true))
        return io_error(t.path, "create");
    if (!t.log.open(t.path, plat::file_kind::chkpt))
        return io_error(t.path, "open");
    t.live_bytes = sizeof(fh);
    return QOS_EA_OK;
}

std::string component_dir(uint32_t comp_id)
{
    char name[32];
    snprintf(name, sizeof(name), "chkpt/%04x", comp_id);
    std::string top = plat::runtime_path("chkpt");
    mkdir(top.c_str(), 0755);
    std::string dir = plat::runtime_path(name);
    mkdir(dir.c_str(), 0755);
    return dir;
}

qos_rc copy_out(const table &t, const record &r, void *buf, uint32_t *len)
{
    if (!t.log.is_open()) // a compaction could not map the new log
        return CHKPT_ERR_IO;
    uint32_t n = std::min(r.len, *len);
    read_record(t, r, static_cast<uint8_t *>(buf), n);
    *len = r.len;
    return QOS_EA_OK;
}

// What start-up found of one table file before registering it.
struct file_check {
    bool present = false;
    std::string why; // empty when the file can be read
    uint32_t set_stamp = 0;
    bool holds_entries = false;
};

bool all_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

// Reads a table file as load_log would and says what makes it unusable. Only what a kill cannot
// leave counts: a kill leaves at most one torn entry followed by zeros (the file is grown ahead
// of its data), so an entry cut by the end of the file, or a bad entry with entries after it,
// is damage; a bad last entry followed by zeros is a torn tail, dropped as ever.
file_check check_file(const std::string &path, const chkpt_tbldesc_t &desc, uint32_t comp_id)
{
    file_check c;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        c.present = errno != ENOENT;
        if (c.present)
            c.why = std::string("cannot be opened for reading and writing: ") + strerror(errno);
        return c;
    }
    c.present = true;
    std::vector<uint8_t> buf;
    struct stat st {
    };
    bool read_ok = fstat(fd, &st) == 0;
    if (read_ok) {
        buf.resize(size_t(st.st_size));
        size_t got = 0;
        while (got < buf.size()) {
            ssize_t n = pread(fd, buf.data() + got, buf.size() - got, off_t(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                read_ok = false;
                break;
            }
            got += size_t(n);
        }
    }
    int read_errno = errno;
    close(fd);
    char why[200];
    if (!read_ok) {
        c.why = std::string("cannot be read: ") + strerror(read_errno);
        return c;
    }
    const size_t size = buf.size();
    if (size == 0) {
        c.why = "is empty (a table file starts with a 32-byte header)";
        return c;
    }
    file_header fh{};
    if (size < sizeof(fh)) {
        snprintf(why, sizeof(why), "is cut inside its 32-byte header (%zu bytes)", size);
        c.why = why;
        return c;
    }
    memcpy(&fh, buf.data(), sizeof(fh));
    if (fh.magic != FILE_MAGIC) {
        snprintf(why, sizeof(why), "is not a checkpoint table (its header starts 0x%08x)",
                 fh.magic);
    } else if (fh.version != FILE_VERSION_WHOLE && fh.version != FILE_VERSION_PATCHES) {
        snprintf(why, sizeof(why), "has format version %u, which this program does not read (1, 2)",
                 fh.version);
    } else if (fh.comp_id != comp_id) {
        snprintf(why, sizeof(why), "is a table of component 0x%04x, not of 0x%04x", fh.comp_id,
                 comp_id);
    } else if (fh.tblname != desc.tblname) {
        snprintf(why, sizeof(why), "holds table %u, not table %u", fh.tblname, desc.tblname);
    } else {
        why[0] = '\0';
    }
    if (why[0]) {
        c.why = why;
        return c;
    }
    c.set_stamp = fh.set_stamp;
    size_t off = sizeof(fh);
    entry_header h{};
    while (off + sizeof(h) <= size) {
        plat::busy();
        memcpy(&h, buf.data() + off, sizeof(h));
        if (h.magic != ENTRY_MAGIC || h.len_bytes > size - off - sizeof(h) ||
            entry_crc(h, buf.data() + off + sizeof(h)) != h.crc)
            break;
        off += sizeof(h) + h.len_bytes;
    }
    c.holds_entries = off > sizeof(fh);
    if (off == size || all_zero(buf.data() + off, size - off))
        return c;
    if (size - off < sizeof(h)) {
        snprintf(why, sizeof(why), "is cut inside an entry's header at byte %zu (%zu bytes there)",
                 off, size - off);
    } else if (h.magic == ENTRY_MAGIC && h.len_bytes > size - off - sizeof(h)) {
        snprintf(why, sizeof(why),
                 "is cut inside the entry at byte %zu (record %llu: %zu of its %u bytes there)",
                 off, static_cast<unsigned long long>(h.recid), size - off - sizeof(h),
                 h.len_bytes);
    } else {
        // The longest entry a torn tail can be: a whole record (a patch is shorter).
        size_t torn_end = off + sizeof(h) + desc.rec_size;
        if (torn_end >= size || all_zero(buf.data() + torn_end, size - torn_end))
            return c;
        snprintf(why, sizeof(why),
                 "has a damaged entry at byte %zu followed by %zu bytes of other entries", off,
                 size - torn_end);
    }
    c.why = why;
    return c;
}

uint32_t new_set_stamp()
{
    std::random_device rd;
    uint32_t v = 0;
    while (v == 0)
        v = rd();
    return v;
}

// "20261217T210501Z": the suffix of the files set aside at one start.
std::string utc_now_text()
{
    time_t now = time(nullptr);
    struct tm tm_utc {
    };
    gmtime_r(&now, &tm_utc);
    char text[32];
    strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &tm_utc);
    return text;
}

} // namespace

qos_rc chkpt_appdesc_init(chkpt_appdesc_t *app)
{
    if (!app)
        return CHKPT_ERR_BADARG;
    memset(app, 0, sizeof(*app));
    return QOS_EA_OK;
}

qos_rc chkpt_init(void *evm, const chkpt_appdesc_t *app)
{
    (void)evm;
    if (!app)
        return CHKPT_ERR_BADARG;
    if (plat::fault_hit("chkpt_init"))
        return CHKPT_ERR_INJECTED;
    service &s = svc();
    std::lock_guard lock(s.mu);
    s.app = *app;
    s.app.name[CHKPT_NAME_MAX - 1] = '\0';
    s.have_app = true;
    return QOS_EA_OK;
}

qos_rc chkpt_check_tables(const chkpt_tbldesc_t *descs, uint32_t count, chkpt_check_result *out)
{
    if (!descs || !out)
        return CHKPT_ERR_BADARG;
    service &s = svc();
    std::lock_guard lock(s.mu);
    if (!s.have_app)
        return CHKPT_ERR_NOINIT;
    *out = chkpt_check_result{};
    const std::string dir = component_dir(s.app.comp_id);
    out->dir = dir;
    std::vector<file_check> files(count);
    std::vector<std::string> paths(count);
    std::map<uint32_t, uint32_t> stamps; // stamp -> tables carrying it
    size_t present = 0;
    bool entries = false;
    for (uint32_t i = 0; i < count; i++) {
        paths[i] = dir + "/tbl-" + std::to_string(descs[i].tblname) + ".log";
        files[i] = check_file(paths[i], descs[i], s.app.comp_id);
        present += files[i].present;
        entries |= files[i].holds_entries;
        if (files[i].present && files[i].why.empty() && files[i].set_stamp)
            stamps[files[i].set_stamp]++;
    }
    // The set's stamp is the one most of its tables carry; a table with another was written
    // by another run (another card's, or an earlier one of this directory).
    uint32_t stamp = 0, most = 0;
    for (auto [v, n] : stamps)
        if (n > most)
            stamp = v, most = n;
    for (uint32_t i = 0; i < count; i++) {
        file_check &f = files[i];
        if (!f.present) {
            // Tables without a record and some not made yet: a first start that ended while it
            // made them, whose next start makes the rest.
            if (entries)
                out->unusable.push_back({descs[i].tblname, paths[i],
                                         "is missing while other tables of the set hold records"});
            continue;
        }
        if (f.why.empty() && f.set_stamp && f.set_stamp != stamp) {
            char why[160];
            snprintf(why, sizeof(why),
                     "was written by another run than the other tables (set 0x%08x, not 0x%08x)",
                     f.set_stamp, stamp);
            f.why = why;
        }
        if (!f.why.empty())
            out->unusable.push_back({descs[i].tblname, paths[i], f.why});
    }
    if (out->unusable.empty()) {
        s.set_stamp = stamp ? stamp : new_set_stamp();
        return QOS_EA_OK;
    }
    // One unusable table leaves the others without what theirs refer to (class records without
    // their interface records, labels and hash entries without their owners): the whole set is
    // set aside, renamed beside where it was, and the start goes on as a first start.
    out->suffix = ".set-aside-" + utc_now_text();
    std::vector<uint32_t> renamed; // indexes of the files set aside so far
    for (uint32_t i = 0; i < count; i++) {
        if (!files[i].present)
            continue;
        std::string to = paths[i] + out->suffix;
        for (int n = 2; access(to.c_str(), F_OK) == 0; n++)
            to = paths[i] + out->suffix + "-" + std::to_string(n);
        if (!plat::file_rename(plat::file_kind::chkpt, paths[i].c_str(), to.c_str())) {
            out->error = paths[i] + " could not be renamed to " + to + ": " + strerror(errno);
            break;
        }
        renamed.push_back(i);
        out->set_aside.push_back(to);
    }
    if (!out->error.empty()) {
        // Half a set renamed is put back, so that the set stays whole for the next check. One
        // that cannot be put back is missing beside tables holding records: the next check
        // sets the rest aside all the same.
        while (!renamed.empty()) {
            const uint32_t i = renamed.back();
            if (!plat::file_rename(plat::file_kind::chkpt, out->set_aside.back().c_str(),
                                   paths[i].c_str())) {
                out->error += "; " + out->set_aside.back() +
                              " could not be renamed back either: " + strerror(errno);
                break;
            }
            renamed.pop_back();
            out->set_aside.pop_back();
        }
        return QOS_EA_OK;
    }
    s.set_stamp = new_set_stamp();
    return QOS_EA_OK;
}

qos_rc chkpt_tbldesc_init(chkpt_tbldesc_t *desc, uint32_t tblname, uint32_t rec_size,
                          uint32_t max_recs, chkpt_restore_fn restore, uint32_t flags)
{
    if (!desc || rec_size == 0)
        return CHKPT_ERR_BADARG;
    memset(desc, 0, sizeof(*desc));
    desc->tblname = tblname;
    desc->rec_size = rec_size;
    desc->max_recs = max_recs;
    desc->restore = restore;
    desc->flags = flags;
    return QOS_EA_OK;
}

qos_rc chkpt_register(const chkpt_tbldesc_t *desc, uint32_t num_recs, uint32_t *exists,
                      uint64_t *tblid)
{
    if (!desc || !exists || !tblid || desc->rec_size == 0)
        return CHKPT_ERR_BADARG;
    if (plat::fault_hit("chkpt_register"))
        return CHKPT_ERR_INJECTED;
    service &s = svc();
    std::lock_guard lock(s.mu);
    if (!s.have_app)
        return CHKPT_ERR_NOINIT;

    auto t = std::make_unique<table>();
    t->comp_id = s.app.comp_id;
    t->desc = *desc;
    t->max_recs = num_recs;
    t->set_stamp = s.set_stamp;
    t->path = component_dir(t->comp_id) + "/tbl-" + std::to_string(desc->tblname) + ".log";

    struct stat st {
    };
    bool existed = stat(t->path.c_str(), &st) == 0;
    qos_rc rc = existed ? load_log(*t) : create_log(*t);
    if (rc != QOS_EA_OK)
        return rc;
    maybe_compact(*t);

    s.tables.push_back(std::move(t));
    (void)plat::heap_trim_add_release(release_deleted);
    *tblid = s.tables.size();
    *exists = existed ? 1 : 0;
    return QOS_EA_OK;
}

qos_rc chkpt_unregister(uint64_t tblid)
{
    if (plat::fault_hit("chkpt_unregister"))
        return CHKPT_ERR_INJECTED;
    service &s = svc();
    std::lock_guard lock(s.mu);
    table *t = find_locked(s, tblid);
    if (!t)
        return CHKPT_ERR_BADARG;
    s.tables[tblid - 1].reset();
    return QOS_EA_OK;
}

qos_rc chkpt_create(uint64_t tblid, uint64_t hint, uint64_t *recid)
{
    (void)hint;
    if (!recid)
        return CHKPT_ERR_BADARG;
    if (plat::fault_hit("chkpt_create"))
        return CHKPT_ERR_INJECTED;
    service &s = svc();
    std::lock_guard lock(s.mu);
    table *t = find_locked(s, tblid);
    if (!t)
        return CHKPT_ERR_BADARG;
    if (t->num_recs >= t->max_recs)
        return CHKPT_ERR_FULL;
    if (!t->log.is_open()) // a compaction could not map the new log
        return CHKPT_ERR_IO;
    uint64_t id = t->recid_hwm + 1;
    t->recid_hwm = id;
    note_recid_hwm(*t);
    t->recs.push_back({id, 0, 0, false, false, false});
    t->num_recs++;
    t->creates++;
    *recid = id;
    return QOS_EA_OK;
}

qos_rc chkpt_save(uint64_t tblid, uint64_t recid, const void *rec, uint32_t len)
{
    if (!rec && len)
        return CHKPT_ERR_BADARG;
    if (plat::fault_hit("chkpt_save"))
        return CHKPT_ERR_INJECTED;
    service &s = svc();
    std::lock_guard lock(s.mu);
    table *t = find_locked(s, tblid);
    if (!t || len > t->desc.rec_size)
        return CHKPT_ERR_BADARG;
    record *r = find_record(*t, recid);
    if (!r)
        return CHKPT_ERR_NOTFOUND;
    // A record rewritten at its length with few bytes changed is written as a patch of its
    // whole image.
    size_t patch_bytes = 0;
    bool patch = r->logged && len == r->len && len >= PATCH_MIN_RECORD_BYTES &&
                 len <= PATCH_MAX_RECORD_BYTES && t->log.is_open() &&
                 build_patch(s.patch, image_off(*t, *r), t->log.data() + image_off(*t, *r),
                             static_cast<const uint8_t *>(rec), len, &patch_bytes);
    uint64_t off = 0;
    qos_rc rc;
    if (patch) {
        note_patches(*t);
        rc = append_entry(*t, OP_PATCH, recid, s.patch.data(), uint32_t(patch_bytes), &off);
    } else {
        rc = append_entry(*t, r->logged ? OP_SAVE : OP_PUT, recid, rec, len, &off);
    }
    if (rc != QOS_EA_OK)
        return rc;
    t->live_bytes += r->logged ? uint64_t(len) - r->len : entry_bytes(len);
    r->off = off;
    r->len = len;
    r->logged = true;
    r->patched = patch;
    t->saves++;
    maybe_compact(*t);
    return QOS_EA_OK;
}

qos_rc chkpt_get(uint64_t tblid, uint64_t recid, uint32_t flags, void *buf, uint32_t *len)
{
    (void)flags;
    if (!buf || !len)
        return CHKPT_ERR_BADARG;
    if (plat::fault_hit("chkpt_get"))
        return CHKPT_ERR_INJECTED;
    service &s = svc();
    std::lock_guard lock(s.mu);
    table *t = nullptr;
    record *r = nullptr;
    qos_rc rc = find_record_locked(s, tblid, recid, &t, &r);
    if (rc != QOS_EA_OK)
        return rc;
    return copy_out(*t, *r, buf, len);
}

qos_rc chkpt_delete(uint64_t tblid, uint64_t recid)
{
    if (plat::fault_hit("chkpt_delete"))
        return CHKPT_ERR_INJECTED;
    service &s = svc();
    std::lock_guard lock(s.mu);
    table *t = nullptr;
    record *r = nullptr;
    qos_rc rc = find_record_locked(s, tblid, recid, &t, &r);
    if (rc != QOS_EA_OK)
        return rc;
    if (r->logged) {
        rc = append_entry(*t, OP_DELETE, recid, nullptr, 0);
        if (rc != QOS_EA_OK)
            return rc;
        t->live_bytes -= entry_bytes(r->len);
    }
    mark_deleted(*t, *r);
    maybe_pack(*t);
    t->deletes++;
    maybe_compact(*t);
    return QOS_EA_OK;
}

qos_rc chkpt_iterate_start(uint64_t tblid, chkpt_iter_t **iter)
{
    if (!iter)
        return CHKPT_ERR_BADARG;
    if (plat::fault_hit("chkpt_iterate_start"))
        return CHKPT_ERR_INJECTED;
    service &s = svc();
    std::lock_guard lock(s.mu);
    table *t = find_locked(s, tblid);
    if (!t)
        return CHKPT_ERR_BADARG;
    auto *it = static_cast<chkpt_iter_t *>(calloc(1, sizeof(chkpt_iter_t)));
    if (!it)
        return QOS_RC_NO_MEMORY;
    it->tblid = tblid;
    it->stop_recid = t->recid_hwm;
    it->packings = t->packings;
    *iter = it;
    return QOS_EA_OK;
}

qos_rc chkpt_iterate_next(chkpt_iter_t *iter, uint32_t flags, uint64_t *recid, void *buf,
                          uint32_t *len)
{
    (void)flags;
    if (!iter || !recid || !buf || !len)
        return CHKPT_ERR_BADARG;
    if (plat::fault_hit("chkpt_iterate_next"))
        return CHKPT_ERR_INJECTED;
    if (plat::fault_hit("chkpt_iterate_next_slow"))
        plat::fault_slow_wait();
    service &s = svc();
    std::lock_guard lock(s.mu);
    table *t = find_locked(s, iter->tblid);
    if (!t)
        return CHKPT_ERR_BADARG;
    size_t pos = iter->next_pos;
    if (iter->packings != t->packings) {
        pos = lower_pos(*t, iter->last_recid + 1);
        iter->packings = t->packings;
    }
    while (pos < t->recs.size() && t->recs[pos].deleted)
        pos++;
    if (pos == t->recs.size() || t->recs[pos].id > iter->stop_recid) {
        *recid = 0;
        *len = 0;
        return QOS_EA_OK;
    }
    const record &r = t->recs[pos];
    iter->next_pos = pos + 1;
    iter->last_recid = r.id;
    *recid = r.id;
    return copy_out(*t, r, buf, len);
}

qos_rc chkpt_iterate_end(chkpt_iter_t *iter)
{
    if (!iter)
        return CHKPT_ERR_BADARG;
    free(iter);
    return QOS_EA_OK;
}

qos_rc chkpt_tbl_stat(uint64_t tblid, chkpt_tbl_stat_t *stat)
{
    if (!stat)
        return CHKPT_ERR_BADARG;
    if (plat::fault_hit("chkpt_tbl_stat"))
        return CHKPT_ERR_INJECTED;
    service &s = svc();
    std::lock_guard lock(s.mu);
    table *t = find_locked(s, tblid);
    if (!t)
        return CHKPT_ERR_BADARG;
    memset(stat, 0, sizeof(*stat));
    stat->tblname = t->desc.tblname;
    stat->rec_size_bytes = t->desc.rec_size;
    stat->max_recs = t->max_recs;
    stat->num_recs = static_cast<uint32_t>(t->num_recs);
    stat->next_recid = t->recid_hwm + 1;
    stat->creates = t->creates;
    stat->saves = t->saves;
    stat->deletes = t->deletes;
    stat->log_bytes = t->log.size();
    stat->live_bytes = t->live_bytes;
    stat->compactions = t->compactions;
    stat->flags = t->desc.flags;
    return QOS_EA_OK;
}

namespace plat
{

void chkpt_forget_all()
{
    service &s = svc();
    std::lock_guard lock(s.mu);
    s.tables.clear();
    s.have_app = false;
}

} // namespace plat
