// A persistent map of byte-string keys to byte-string values, kept in the runtime directory as
// "<runtime dir>/<name>.log", for the simulated hardware that must outlive the programs that
// program it.
//
// The file is an append-only log of batches. A batch carries one or more puts and erases, is
// copied into a shared mapping of the file (plat::append_map: in the kernel's hands when the
// call returns, without a system call) and carries a checksum over its bytes, so a process
// killed at any moment leaves every batch either wholly applied or not at all: open() keeps the
// batches up to the first torn or corrupt one and cuts the file there. When dead bytes (overwritten
// or erased records) outweigh the live ones, the log is rewritten to a temporary file with the live
// records only and renamed over the old one; the cost of a change stays constant on average
// whatever the number of records.
//
// Memory: opened with open(name, error), the log keeps every live record in memory (a slab of
// records indexed by key), so a model may keep only its own indexes and read values back with
// get(). A new record takes the lowest slot an erased one left, so live records gather at the
// front; dead slots at the end of the slab are given back, and so is the key index's room when
// most keys went (a live record late in the slab still keeps the slab up to it). Returned
// pointers and views stay valid until the next change of the same key, clear(), close() or
// destruction. A model that keeps its records itself opens the log with a replay and a source of
// its live records instead: the log then holds no record at all, hands every op of the file to
// the replay once at open, learns the size of the live records from its user, and compacts from
// the source.
// Thread-safety: none; a model that is called from several threads holds its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plat
{

// Several changes written (and, after a kill, found) together or not at all. The ops are kept
// back to back in one buffer in the form the log writes them, so that a batch of many puts makes
// no heap block per key or value and is copied into the file whole; clear() keeps the buffer for
// the next batch.
class record_batch
{
  public:
    void put(std::string_view key, std::string_view value);
    void erase(std::string_view key);
    // Appends a put whose value of `value_bytes` the caller writes itself: returns the value's
    // offset, at which at() points until the next change of the batch.
    size_t put_room(std::string_view key, size_t value_bytes);
    char *at(size_t offset) { return reinterpret_cast<char *>(body_.data() + offset); }
    const char *at(size_t offset) const
    {
        return reinterpret_cast<const char *>(body_.data() + offset);
    }
    void clear()
    {
        used_ = 0;
        ops_ = 0;
    }
    bool empty() const { return ops_ == 0; }
    size_t size() const { return ops_; }

  private:
    friend class record_log;
    uint8_t *append_op(uint8_t kind, std::string_view key, size_t value_bytes);
    std::vector<uint8_t> body_; // room; the ops take its first used_ bytes
    size_t used_ = 0;
    uint32_t ops_ = 0;
};

class append_map;

class record_log
{
  public:
    record_log();
    ~record_log();
    record_log(const record_log &) = delete;
    record_log &operator=(const record_log &) = delete;

    // ---- Opening and closing ----------------------------------------------------------------
    // Opens (creating when missing) "<runtime_dir()>/<name>.log" and loads its live records.
    // Returns true, or false with a text naming the file in *error (the log stays closed).
    // A torn or corrupt tail is dropped, not an error.
    bool open(std::string_view name, std::string *error);
    // Opens without holding records: `replay` gets every put and erase of the batches kept, in
    // the order they were written, before this returns (views into the file, valid during the
    // call), and the log's compactions write what `live` passes to its argument, which must be
    // the records as the caller holds them. get() then answers null, for_each() calls nothing,
    // size() is 0, and erase() writes the erase whether or not the key is there.
    using record_fn = std::function<void(std::string_view key, std::string_view value)>;
    using op_fn = std::function<void(bool erase, std::string_view key, std::string_view value)>;
    bool open(std::string_view name, const op_fn &replay,
              std::function<void(const record_fn &)> live, std::string *error);
    bool is_open() const;
    // Closes the file and forgets the records (the file stays).
    void close();
    const std::string &path() const { return path_; }

    // ---- Changes --------------------------------------------------------------------------
    // Each returns true once the change is written; false (nothing changed, in memory or in
    // the file) when the log is not open or the write failed. A log without records does not
    // compact on its own: its user calls compact_if_due() once its records include the change.
    bool put(std::string_view key, std::string_view value);
    // Erasing a key that is not there writes nothing and returns true.
    bool erase(std::string_view key);
    bool apply(const record_batch &batch);
    // Removes every record (the file is rewritten empty).
    bool clear();
    // For a log without records: `live_bytes` is what the user's records would take in a
    // freshly compacted log (the sum of stored_bytes() over them); rewrites the log from them
    // when dead bytes outweigh them. A log with records decides by itself.
    void compact_if_due(uint64_t live_bytes);
    // What a record of these lengths takes in a freshly compacted log.
    static uint64_t stored_bytes(size_t key_bytes, size_t value_bytes);
    // Marks the file as holding records of a form that builds reading only the first version of
    // the file do not know (its header then names the second), before such a record is written:
    // such a build refuses the file instead of misreading it. A compaction writes the first
    // version again (the user's live records are in the older forms), and the next record of a
    // newer form marks it again. A store into the mapped header, not a system call. False when
    // the log is not open.
    bool mark_newer_forms();

    // ---- Reading --------------------------------------------------------------------------
    // Returns the value of `key`, or null (always in a log without records).
    const std::string *get(std::string_view key) const;
    size_t size() const { return records_.index.size(); }
    // Calls fn(key, value) for every live record, in no particular order (in practice the
    // order the records were made in, which keeps a model's load walking memory in order). fn
    // must not change the log.
    void
    for_each(const std::function<void(std::string_view key, std::string_view value)> &fn) const;

    // ---- Figures ----------------------------------------------------------------------------
    // Bytes of the log's data (the file runs ahead of them while the log is open).
    uint64_t file_bytes() const;
    uint64_t live_bytes() const { return live_bytes_; }
    uint64_t compactions() const { return compactions_; }
    // Record slots held in memory, live or erased (the slab runs to the last live record).
    size_t slots() const { return records_.slots.size(); }

  private:
    bool newer_forms_ = false; // the header names the second version
    struct record {
        std::string key, value;
        bool live = false;
    };
    // Open addressing from a key's hash to its record's slot: one array of small entries, so a
    // lookup reads one or two adjacent cache lines instead of a chain of separately allocated
    // nodes (a model's load looks up every record of its log). Linear probing, removal by
    // backward shift, load at most 3/4.
    class key_index
    {
      public:
        static constexpr uint32_t NONE = UINT32_MAX;
        // Returns the slot of `key` (whose hash is `h`) among `slots`, or NONE.
        uint32_t find(std::string_view key, uint64_t h, const std::deque<record> &slots) const;
        // Files `slot` under `h`; its key is not filed yet.
        void insert(uint64_t h, uint32_t slot);
        // Takes out the entry of `slot`, filed under `h`; shrinks the array when most of it is
        // empty (none at all when no key is left).
        void erase(uint64_t h, uint32_t slot);
        size_t size() const { return count_; }

      private:
        struct entry {
            uint32_t hash; // low bits of the key's hash; the home position is taken from them
            uint32_t slot; // NONE: empty
        };
        void rehash(size_t room);
        std::vector<entry> entries_;
        size_t count_ = 0;
    };
    // Slots never move (a deque), so a value handed out by get() stays where it is. An erased
    // record's slot waits in `free_slots` (a min-heap) for the next new key, the lowest first,
    // so live records gather at the front and the dead ones at the end can be popped. Entries
    // of `free_slots` at or past the end of `slots` are stale (their slots were popped).
    struct records {
        std::deque<record> slots;
        std::vector<uint32_t> free_slots;
        key_index index;
    };

    record *find(std::string_view key);
    uint32_t take_slot();
    void release_slot(uint32_t at);

    bool open_file(std::string_view name, std::string *error);
    bool write_batch(const record_batch &batch);
    void apply_op(bool erase, std::string_view key, std::string_view value);
    void apply_in_memory(const record_batch &batch);
    bool load(const op_fn *replay, std::string *error);
    bool compact(bool empty);
    void maybe_compact();

    std::string path_;
    std::unique_ptr<append_map> file_;
    record_batch one_; // the batch of put() and erase(), kept for its room
    records records_;
    bool holds_records_ = true;
    std::function<void(const record_fn &)> live_; // the records of a log without them
    uint64_t live_bytes_ = 0;
    uint64_t compactions_ = 0;
};

} // namespace plat
