// Stand-in bag encoder: turns an in-memory record, pointers and counted arrays included, into
// one self-describing block guided by a bag descriptor, and back; plus the registry of bag
// descriptors by name, filled in batches.
//
// A descriptor carries the record's layout table and its two schema texts (see bag_descriptor).
// The block holds the bag's name, its version words and its bare schema, then the field values
// in schema order (little-endian integers; texts with their length; an absent pointer as one 0
// byte; an array as its count then the elements; a linked list as its length then the elements).
// bag_decode accepts only a block of the descriptor's name and bare schema, and reads nothing
// outside the given buffer: a truncated, corrupt or over-deep block is refused with a code and
// leaves the record zeroed with nothing allocated.
//
// Memory: bag_encode allocates the block with malloc (the caller frees it with free);
// bag_decode allocates every indirection (pointer, array, text, list element) with calloc and
// bag_free_indirections releases them (the top record itself is the caller's).
// Thread-safety: encode, decode and free touch only their operands; the registry is locked.
#pragma once

#include <cstddef>
#include <cstdint>

// One entry of a layout table. The first entry of a table is the head: the number of sub-types,
// the top record's size and its field offsets; each following entry is a sub-type: its type
// number, its size and its field offsets. An offset list holds one offset per field in schema
// order (a counted array two: its count, then its element pointer).
struct bag_layout_entry {
    uint64_t number;
    uint64_t size;
    const uint64_t *offsets;
};

struct bag_descriptor {
    uint64_t format;                 // 1
    const char *name;                // the bag's name, the key of the registry
    uint32_t version[2];             //
    const char *description_library; // file name of the library that describes the types
    const bag_layout_entry *layout;  // head entry, then one per sub-type in schema order
    const char *named_schema;        // "$N={Name}code...;" top type first
    const char *bare_schema;         // the same without names
};

// Result codes of the bag service.
enum : uint32_t {
    BAG_ERR_INVALID = 0x4a1c0200,   // null argument, or a descriptor whose schema is malformed
    BAG_ERR_TRUNCATED = 0x4a1c0400, // the block ends before its values do
    BAG_ERR_CORRUPT = 0x4a1c0600,   // bad header, name, schema, bound, flag or trailing bytes
    BAG_ERR_NOMEM = 0x4a1c0800,     // an allocation failed
    BAG_ERR_TOO_DEEP = 0x4a1c0a00,  // pointer nesting or list length beyond the service's bound
    BAG_ERR_NOT_FOUND = 0x4a1c0c00, // no registered bag of that name
    BAG_ERR_BATCH = 0x4a1c0e00,     // registration outside a batch, or a batch already open
    BAG_ERR_EXISTS = 0x4a1c1000,    // a bag of that name is already registered
};

// Deepest nesting of pointers and embedded records that encode and decode follow, and the
// longest linked list.
constexpr uint32_t BAG_MAX_DEPTH = 32;
constexpr uint32_t BAG_MAX_LIST = 1u << 20;

// Encodes `record` (a top record of the descriptor) into a new block: *out and *out_len.
// Answers 0, BAG_ERR_INVALID (null argument, malformed descriptor, an array with a count but no
// elements or over its bound, a text longer than its bound or an inline text without its NUL),
// BAG_ERR_TOO_DEEP or BAG_ERR_NOMEM; on failure *out is null.
uint32_t bag_encode(uint8_t **out, uint32_t *out_len, const void *record,
                    const bag_descriptor *bag);
// Decodes a block of `len` bytes into `record` (zeroed first). Answers 0 or a code above; on
// failure nothing stays allocated and the record is zeroed.
uint32_t bag_decode(const uint8_t *buf, uint32_t len, void *record, const bag_descriptor *bag);
// Releases every indirection that bag_decode allocated below `record` (or that a filler
// allocated with malloc/calloc in the same shape) and nulls the pointers and counts.
void bag_free_indirections(void *record, const bag_descriptor *bag);
// The bag name of a block (a view into the block), or null when the header is not readable.
// *name_len gets its length.
const char *bag_block_name(const uint8_t *buf, uint32_t len, uint32_t *name_len);

// ---- Registry -----------------------------------------------------------------------------
// A batch: bag_register_start, bag_register for each descriptor, then bag_register_end (which
// makes the batch's bags known) or bag_register_abort (which forgets them). Each call consults
// the fault of its own name. A descriptor whose schema or layout does not parse is refused.
uint32_t bag_register_start();
uint32_t bag_register(const bag_descriptor *bag);
uint32_t bag_register_end();
uint32_t bag_register_abort();
// The registered descriptor of a name, or null.
const bag_descriptor *bag_find(const char *name);
// Forgets every registered bag (tests).
void bag_registry_reset();
