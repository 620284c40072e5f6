/*
 * Turns C records into self-contained byte blocks and back, driven by a textual schema and a table
 * of field offsets instead of code for each record type. A descriptor is parsed once into type
 * definitions, checked against its bare schema and layout, and cached; encoding, decoding and
 * release then walk the same definitions recursively. A block starts with a magic, format,
 * version, name and bare schema, and decoding compares all of these but the version before it
 * reads the values. Decoding allocates the texts, pointer targets, arrays and list nodes it needs,
 * which bag_free_indirections later returns. A separate registry finds descriptors by name and
 * takes new ones in batches that become visible together. The parse cache and the registry each
 * have their own mutex.
 */
#include "platform/bag/bag.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/runtime/runtime.h"

namespace
{

constexpr uint8_t bag_magic[4] = {'K', 'B', 'A', 'G'};

// One field code of a schema. For p() and a() `inner` is the pointed-to or element code.
struct code {
    char kind = 0;      // D H I C b e s (text) x (inline text) $ (record) p a
    uint32_t n = 0;     // type number for '$'; bound for s, x and a (0: none)
    uint32_t inner = 0; // index into parsed_bag::inners for p and a
};

// Offsets are counted from the start of the record and come from the layout table, not from the
// schema text.
struct field {
    code c;
    uint64_t off = 0;  // the field (for an array: its count)
    uint64_t off2 = 0; // an array's element pointer
};

struct type_def {
    uint32_t number = 0;
    bool list = false;
    uint64_t size = 0;
    std::vector<field> fields;
    uint64_t min_len = 0; // fewest bytes one value of this type encodes to
};

// The result of parsing one descriptor. Codes refer to their pointed-to or element code by index,
// because `inners` may move in memory while it still grows.
struct parsed_bag {
    std::vector<type_def> types; // top first
    std::vector<code> inners;
    std::string bare;
    const type_def *find(uint32_t number) const
    {
        for (const auto &t : types)
            if (t.number == number)
                return &t;
        return nullptr;
    }
};

// Doubles as the test for a basic letter: any other kind gives 0. The parser relies on this to
// tell basic codes from the rest.
uint64_t basic_width(char k)
{
    switch (k) {
    case 'D':
    case 'b':
    case 'e':
        return 4;
    case 'H':
        return 8;
    case 'I':
        return 2;
    case 'C':
        return 1;
    default:
        return 0;
    }
}

// ---- Schema parsing ---------------------------------------------------------------------------

struct parser {
    std::string_view s;
    size_t i = 0;
    std::string bare;
    parsed_bag *pb;

    void ref(uint32_t n, char after)
    {
        bare.push_back('$');
        bare.append(std::to_string(n));
        if (after)
            bare.push_back(after);
    }
    bool eat(char c)
    {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // Reads a decimal number below 1000000. The loop stops as soon as the value reaches that
    // limit, so a long run of digits can't overflow; no digits at all is a failure.
    bool number(uint32_t *out)
    {
        size_t start = i;
        uint64_t v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 1000000)
            v = v * 10 + (s[i++] - '0');
        *out = static_cast<uint32_t>(v);
        return i > start && v < 1000000;
    }
    // A code inside p() or a(): a basic letter or a record reference (no "." in the bare text).
    bool inner(code *c)
    {
        if (eat('$')) {
            c->kind = '$';
            if (!number(&c->n))
                return false;
            ref(c->n, 0);
            return true;
        }
        // An `e` is refused here because it is valid only after a bracketed part, which value()
        // handles.
        if (i < s.size() && basic_width(s[i]) && s[i] != 'e') {
            c->kind = s[i];
            bare += s[i++];
            return true;
        }
        return false;
    }
    // Reads one field code and picks the form by its first character. A leading number is a bound:
    // "16s" is a text pointer, "16x%S" an inline text of 16 bytes and "16a(D)" an array of at most
    // 16 elements, while a plain "s" or "a(D)" has no bound. A bound of 0 is refused, because 0
    // stands for no bound in `code`.
    bool value(code *c)
    {
        if (i >= s.size())
            return false;
        char k = s[i];
        if (k == '[') {
            size_t close = s.find(']', i);
            if (close == std::string_view::npos)
                return false;
            i = close + 1;
            if (!eat('e'))
                return false;
            c->kind = 'e';
            bare += 'e';
            return true;
        }
        if (k == '$') {
            ++i;
            c->kind = '$';
            if (!number(&c->n))
                return false;
            ref(c->n, '.');
            return true;
        }
        if (k == 'p' || k == 'a') {
            ++i;
            c->kind = k;
            bare += k;
            bare += '(';
            code in;
            if (!eat('(') || !inner(&in) || !eat(')'))
                return false;
            bare += ')';
            c->inner = static_cast<uint32_t>(pb->inners.size());
            pb->inners.push_back(in);
            return true;
        }
        if (k == 's' || (basic_width(k) && k != 'e')) {
            ++i;
            c->kind = k;
            bare += k;
            return true;
        }
        uint32_t n;
        if (!number(&n) || n == 0)
            return false;
        bare += std::to_string(n);
        if (eat('s')) {
            c->kind = 's';
            c->n = n;
            bare += 's';
            return true;
        }
        if (eat('x') && eat('%') && eat('S')) {
            c->kind = 'x';
            c->n = n;
            bare += "x%S";
            return true;
        }
        if (eat('a')) {
            c->kind = 'a';
            c->n = n;
            bare += "a(";
            code in;
            if (!eat('(') || !inner(&in) || !eat(')'))
                return false;
            bare += ')';
            c->inner = static_cast<uint32_t>(pb->inners.size());
            pb->inners.push_back(in);
            return true;
        }
        return false;
    }
    // Reads one definition, "$number=", an optional L for a list, then the fields up to the
    // semicolon. Each field needs a non-empty name in braces, and a type without fields is
    // refused.
    bool type(type_def *t)
    {
        if (!eat('$') || !number(&t->number) || !eat('='))
            return false;
        ref(t->number, '=');
        if (eat('L')) {
            t->list = true;
            bare += 'L';
        }
        while (!eat(';')) {
            if (!eat('{'))
                return false;
            size_t close = s.find('}', i);
            if (close == std::string_view::npos || close == i)
                return false;
            i = close + 1;
            if (eat('P'))
                bare += 'P';
            field f;
            if (!value(&f.c))
                return false;
            t->fields.push_back(f);
        }
        bare += ';';
        return !t->fields.empty();
    }
};

// Bytes that a value takes inside a record or as an array element. Pointers count as 8, so the
// layouts handled here are those of a 64-bit program. An embedded record takes its size from the
// layout table, which parse has to fill in first.
uint64_t code_width(const parsed_bag &pb, const code &c)
{
    switch (c.kind) {
    case 's':
    case 'p':
        return 8;
    case 'x':
        return c.n;
    case '$': {
        const type_def *t = pb.find(c.n);
        return t ? t->size : 0;
    }
    default:
        return basic_width(c.kind);
    }
}

// Fewest bytes a value can take in a block, which differs from its width in memory: a null text or
// pointer is a single flag byte, and an inline text or an array is at least its 4-byte length or
// count. A record of one D and one s therefore needs at least 4 + 1 = 5 bytes.
uint64_t code_min_len(const parsed_bag &pb, const code &c)
{
    switch (c.kind) {
    case 's':
    case 'p':
        return 1;
    case 'x':
    case 'a':
        return 4;
    case '$': {
        const type_def *t = pb.find(c.n);
        return t ? t->min_len : 1;
    }
    default:
        return basic_width(c.kind);
    }
}

// Parses the named schema, checks the bare one against it and binds the layout table.
std::unique_ptr<parsed_bag> parse(const bag_descriptor *bag)
{
    // A null part fails the parse here, so the public functions can hand over a descriptor
    // unchecked and just test for null.
    if (!bag || !bag->named_schema || !bag->bare_schema || !bag->layout || !bag->name)
        return nullptr;
    auto pb = std::make_unique<parsed_bag>();
    parser p{bag->named_schema, 0, {}, pb.get()};
    while (p.i < p.s.size()) {
        type_def t;
        // Type numbers have to be unique, since find() answers the first match.
        if (!p.type(&t) || pb->find(t.number))
            return nullptr;
        pb->types.push_back(std::move(t));
    }
    if (pb->types.empty() || p.bare != bag->bare_schema)
        return nullptr;
    pb->bare = p.bare;
    const bag_layout_entry &head = bag->layout[0];
    // The first layout entry describes the top type, but its `number` holds the count of the other
    // types: a schema of three types needs 2 there. Later entries carry their type's own number
    // and follow the order of the schema.
    if (head.number != pb->types.size() - 1)
        return nullptr;
    for (size_t k = 0; k < pb->types.size(); ++k) {
        const bag_layout_entry &e = bag->layout[k];
        type_def &t = pb->types[k];
        if ((k > 0 && e.number != t.number) || !e.offsets || e.size == 0)
            return nullptr;
        t.size = e.size;
        // Offsets are listed in field order. An array uses two in a row, its count and then its
        // element pointer, so the fields D, a(D), H take four offsets.
        size_t o = 0;
        for (auto &f : t.fields) {
            f.off = e.offsets[o++];
            if (f.c.kind == 'a')
                f.off2 = e.offsets[o++];
        }
    }
    // Every reference names a type of the schema; every field lies inside its record. Embedded
    // records are checked in reverse order so that their sizes and minimum lengths are known
    // (a type embeds only types defined after it).
    for (size_t k = pb->types.size(); k-- > 0;) {
        type_def &t = pb->types[k];
        // A list type has to begin with a pointer to its own type at offset 0. The code that
        // follows chains reads the link straight from the start of each node and depends on this.
        if (t.list && (t.fields[0].c.kind != 'p' || pb->inners[t.fields[0].c.inner].n != t.number ||
                       pb->inners[t.fields[0].c.inner].kind != '$' || t.fields[0].off != 0))
            return nullptr;
        uint64_t min = t.list ? 4 : 0;
        for (size_t fi = t.list ? 1 : 0; fi < t.fields.size(); ++fi) {
            const field &f = t.fields[fi];
            const code &c = f.c;
            // Refuses references to unknown types, and a type that embeds itself directly, which
            // could have no finite size. A pointer to its own type is allowed.
            if ((c.kind == '$' &&
                 (!pb->find(c.n) || pb->find(c.n)->size == 0 || c.n == t.number)) ||
                ((c.kind == 'p' || c.kind == 'a') && pb->inners[c.inner].kind == '$' &&
                 !pb->find(pb->inners[c.inner].n)))
                return nullptr;
            // An array is checked as a 4-byte count plus an 8-byte pointer. In a 24-byte record, a
            // count at 8 and a pointer at 16 fit (16 + 8 = 24), while a pointer at 20 would end at
            // 28 and is refused.
            uint64_t w = c.kind == 'a' ? 4 : code_width(*pb, c);
            if (w == 0 || f.off + w > t.size || (c.kind == 'a' && f.off2 + 8 > t.size))
                return nullptr;
            min += code_min_len(*pb, c);
        }
        t.min_len = min;
    }
    return pb;
}

std::mutex cache_mu;
std::unordered_map<const bag_descriptor *, std::shared_ptr<const parsed_bag>> cache;

// The cache is keyed by the descriptor's address, so a descriptor must not change or be replaced
// by another at the same address after its first use. A failed parse is not stored and is tried
// again on the next call.
std::shared_ptr<const parsed_bag> parsed(const bag_descriptor *bag)
{
    std::lock_guard<std::mutex> lk(cache_mu);
    auto it = cache.find(bag);
    if (it != cache.end())
        return it->second;
    std::shared_ptr<const parsed_bag> pb = parse(bag);
    if (pb)
        cache.emplace(bag, pb);
    return pb;
}

// Copies instead of dereferencing a cast pointer, because fields in a block follow names and texts
// of any length and so may be unaligned.
template <typename T> T load(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T> void store(uint8_t *p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// ---- Encoding ---------------------------------------------------------------------------------

struct encoder {
    const parsed_bag &pb;
    std::vector<uint8_t> out;

    void put(const void *p, size_t n)
    {
        size_t at = out.size();
        out.resize(at + n);
        std::memcpy(out.data() + at, p, n);
    }
    void put32(uint32_t v) { put(&v, 4); }

    uint32_t value(const code &c, const uint8_t *at, uint32_t depth)
    {
        switch (c.kind) {
        // A null text is the single byte 0. Otherwise a byte 1, the length and the characters
        // follow without a terminator, so "ab" takes 1 + 4 + 2 = 7 bytes and an empty text stays
        // distinct from null. The bound counts the terminator: "16s" allows 15 characters.
        case 's': {
            const char *t = load<const char *>(at);
            if (!t) {
                out.push_back(0);
                return 0;
            }
            size_t len = std::strlen(t);
            if (len > UINT32_MAX - 1 || (c.n && len + 1 > c.n))
                return BAG_ERR_INVALID;
            out.push_back(1);
            put32(static_cast<uint32_t>(len));
            put(t, len);
            return 0;
        }
        case 'x': {
            // The search stays within the field's own bytes; a text with no terminator there is
            // refused, not read past its end.
            auto nul = static_cast<const uint8_t *>(std::memchr(at, 0, c.n));
            if (!nul)
                return BAG_ERR_INVALID;
            put32(static_cast<uint32_t>(nul - at));
            put(at, nul - at);
            return 0;
        }
        case '$':
            return record(*pb.find(c.n), at, depth + 1);
        case 'p': {
            const uint8_t *target = load<const uint8_t *>(at);
            if (!target) {
                out.push_back(0);
                return 0;
            }
            out.push_back(1);
            return value(pb.inners[c.inner], target, depth + 1);
        }
        default:
            put(at, basic_width(c.kind));
            return 0;
        }
    }
    uint32_t fields(const type_def &t, const uint8_t *rec, uint32_t depth)
    {
        for (size_t fi = t.list ? 1 : 0; fi < t.fields.size(); ++fi) {
            const field &f = t.fields[fi];
            uint32_t rc;
            if (f.c.kind == 'a') {
                uint32_t count = load<uint32_t>(rec + f.off);
                const uint8_t *elems = load<const uint8_t *>(rec + f.off2);
                // A count without elements is refused because the loop below would read through
                // null.
                if ((count && !elems) || (f.c.n && count > f.c.n))
                    return BAG_ERR_INVALID;
                put32(count);
                const code &in = pb.inners[f.c.inner];
                uint64_t w = code_width(pb, in);
                rc = 0;
                for (uint32_t k = 0; k < count && rc == 0; ++k)
                    rc = value(in, elems + k * w, depth + 1);
            } else {
                rc = value(f.c, rec + f.off, depth);
            }
            if (rc)
                return rc;
        }
        return 0;
    }
    // A value of a list type is the whole chain from it on.
    uint32_t record(const type_def &t, const uint8_t *rec, uint32_t depth)
    {
        if (depth > BAG_MAX_DEPTH)
            return BAG_ERR_TOO_DEEP;
        if (!t.list)
            return fields(t, rec, depth);
        // Counts the chain before anything is written, since the count comes first in the block.
        // The limit also ends the walk on a chain that loops back on itself.
        uint32_t n = 0;
        for (const uint8_t *e = rec; e; e = load<const uint8_t *>(e))
            if (++n > BAG_MAX_LIST)
                return BAG_ERR_TOO_DEEP;
        put32(n);
        for (const uint8_t *e = rec; e; e = load<const uint8_t *>(e))
            if (uint32_t rc = fields(t, e, depth))
                return rc;
        return 0;
    }
};

// ---- Decoding ---------------------------------------------------------------------------------

struct decoder {
    const parsed_bag &pb;
    const uint8_t *p;
    size_t left;

    // Copies n bytes and moves on, or changes nothing when fewer are left.
    bool take(void *dst, size_t n)
    {
        if (left < n)
            return false;
        std::memcpy(dst, p, n);
        p += n;
        left -= n;
        return true;
    }
    uint32_t value(const code &c, uint8_t *at, uint32_t depth)
    {
        switch (c.kind) {
        case 's': {
            uint8_t flag;
            if (!take(&flag, 1))
                return BAG_ERR_TRUNCATED;
            if (flag == 0)
                return 0;
            uint32_t len;
            if (flag != 1)
                return BAG_ERR_CORRUPT;
            if (!take(&len, 4))
                return BAG_ERR_TRUNCATED;
            // Widening the length before adding 1 keeps 0xffffffff from wrapping to 0 and passing
            // the bound.
            if (c.n && uint64_t{len} + 1 > c.n)
                return BAG_ERR_CORRUPT;
            if (len > left)
                return BAG_ERR_TRUNCATED;
            // An embedded zero byte is refused, since the decoded C string would then be shorter
            // than the length in the block.
            if (std::memchr(p, 0, len))
                return BAG_ERR_CORRUPT;
            auto t = static_cast<char *>(std::malloc(uint64_t{len} + 1));
            if (!t)
                return BAG_ERR_NOMEM;
            take(t, len);
            t[len] = 0;
            store(at, t);
            return 0;
        }
        case 'x': {
            uint32_t len;
            if (!take(&len, 4))
                return BAG_ERR_TRUNCATED;
            if (uint64_t{len} + 1 > c.n)
                return BAG_ERR_CORRUPT;
            if (len > left)
                return BAG_ERR_TRUNCATED;
            if (std::memchr(p, 0, len))
                return BAG_ERR_CORRUPT;
            take(at, len);
            return 0;
        }
        case '$':
            return record(*pb.find(c.n), at, depth + 1);
        case 'p': {
            uint8_t flag;
            if (!take(&flag, 1))
                return BAG_ERR_TRUNCATED;
            if (flag == 0)
                return 0;
            if (flag != 1)
                return BAG_ERR_CORRUPT;
            if (depth + 1 > BAG_MAX_DEPTH)
                return BAG_ERR_TOO_DEEP;
            const code &in = pb.inners[c.inner];
            void *target = std::calloc(1, code_width(pb, in));
            if (!target)
                return BAG_ERR_NOMEM;
            // The target is linked before its content is decoded; if that fails, the release still
            // finds it.
            store(at, target);
            return value(in, static_cast<uint8_t *>(target), depth + 1);
        }
        case 'b': {
            uint32_t v;
            if (!take(&v, 4))
                return BAG_ERR_TRUNCATED;
            if (v > 1)
                return BAG_ERR_CORRUPT;
            store(at, v);
            return 0;
        }
        default:
            return take(at, basic_width(c.kind)) ? 0u : uint32_t{BAG_ERR_TRUNCATED};
        }
    }
    uint32_t fields(const type_def &t, uint8_t *rec, uint32_t depth)
    {
        for (size_t fi = t.list ? 1 : 0; fi < t.fields.size(); ++fi) {
            const field &f = t.fields[fi];
            uint32_t rc;
            if (f.c.kind == 'a') {
                uint32_t count;
                if (!take(&count, 4))
                    return BAG_ERR_TRUNCATED;
                if (f.c.n && count > f.c.n)
                    return BAG_ERR_CORRUPT;
                const code &in = pb.inners[f.c.inner];
                // Every element takes at least min bytes: a count the block cannot hold is
                // refused before anything is allocated for it.
                if (uint64_t{count} * code_min_len(pb, in) > left)
                    return BAG_ERR_TRUNCATED;
                // An empty array leaves the zero count and the null element pointer as they are.
                if (count == 0)
                    continue;
                if (depth + 1 > BAG_MAX_DEPTH)
                    return BAG_ERR_TOO_DEEP;
                uint64_t w = code_width(pb, in);
                auto elems = static_cast<uint8_t *>(std::calloc(count, w));
                if (!elems)
                    return BAG_ERR_NOMEM;
                // Count and pointer are stored before the elements are decoded. If one fails,
                // free_fields goes over the whole array, and the untouched elements are still
                // zero, so they hold nothing to free.
                store(rec + f.off, count);
                store(rec + f.off2, elems);
                rc = 0;
                for (uint32_t k = 0; k < count && rc == 0; ++k)
                    rc = value(in, elems + k * w, depth + 1);
            } else {
                rc = value(f.c, rec + f.off, depth);
            }
            if (rc)
                return rc;
        }
        return 0;
    }
    uint32_t record(const type_def &t, uint8_t *rec, uint32_t depth)
    {
        if (depth > BAG_MAX_DEPTH)
            return BAG_ERR_TOO_DEEP;
        if (!t.list)
            return fields(t, rec, depth);
        uint32_t n;
        if (!take(&n, 4))
            return BAG_ERR_TRUNCATED;
        // The encoder counts the head node too, so a chain has at least one node.
        if (n == 0)
            return BAG_ERR_CORRUPT;
        if (n > BAG_MAX_LIST)
            return BAG_ERR_TOO_DEEP;
        if (uint64_t{n - 1} * t.min_len > left)
            return BAG_ERR_TRUNCATED;
        uint8_t *e = rec;
        for (uint32_t k = 0; k < n; ++k) {
            // The first node is the record passed in, embedded or owned by the caller; only later
            // nodes are allocated. Each is linked to its predecessor before its fields are read,
            // so a failure leaves a chain that can be released.
            if (k > 0) {
                auto next = static_cast<uint8_t *>(std::calloc(1, t.size));
                if (!next)
                    return BAG_ERR_NOMEM;
                store(e, next);
                e = next;
            }
            if (uint32_t rc = fields(t, e, depth))
                return rc;
        }
        return 0;
    }
};

// ---- Release ----------------------------------------------------------------------------------

void free_record(const parsed_bag &pb, const type_def &t, uint8_t *rec);

// Frees what a value points to, not the value's own storage, and clears the pointer so that a
// second release finds null.
void free_value(const parsed_bag &pb, const code &c, uint8_t *at)
{
    switch (c.kind) {
    case 's':
        std::free(load<char *>(at));
        store<char *>(at, nullptr);
        break;
    case '$':
        free_record(pb, *pb.find(c.n), at);
        break;
    case 'p': {
        auto target = load<uint8_t *>(at);
        if (target) {
            free_value(pb, pb.inners[c.inner], target);
            std::free(target);
            store<uint8_t *>(at, nullptr);
        }
        break;
    }
    default:
        break;
    }
}

void free_fields(const parsed_bag &pb, const type_def &t, uint8_t *rec)
{
    // For a list, the link in field 0 is skipped: free_record walks the chain itself, and
    // following the link here as well would free the nodes twice.
    for (size_t fi = t.list ? 1 : 0; fi < t.fields.size(); ++fi) {
        const field &f = t.fields[fi];
        if (f.c.kind != 'a') {
            free_value(pb, f.c, rec + f.off);
            continue;
        }
        auto elems = load<uint8_t *>(rec + f.off2);
        uint32_t count = load<uint32_t>(rec + f.off);
        const code &in = pb.inners[f.c.inner];
        uint64_t w = code_width(pb, in);
        if (elems)
            for (uint32_t k = 0; k < count; ++k)
                free_value(pb, in, elems + k * w);
        std::free(elems);
        store<uint8_t *>(rec + f.off2, nullptr);
        store<uint32_t>(rec + f.off, 0);
    }
}

// Frees the nodes after the first along with their contents, then the contents of `rec`. The
// storage of `rec` stays, because it belongs to the caller or to an enclosing allocation.
void free_record(const parsed_bag &pb, const type_def &t, uint8_t *rec)
{
    if (t.list) {
        auto e = load<uint8_t *>(rec);
        while (e) {
            // The link has to be read before the node that holds it is freed.
            auto next = load<uint8_t *>(e);
            free_fields(pb, t, e);
            std::free(e);
            e = next;
        }
        store<uint8_t *>(rec, nullptr);
    }
    free_fields(pb, t, rec);
}

// ---- Registry ---------------------------------------------------------------------------------

std::mutex reg_mu;
// Names are copied as keys but the descriptors are not, so a registered descriptor has to outlive
// its registration. The transparent comparison allows lookups by string_view.
std::map<std::string, const bag_descriptor *, std::less<>> registered;
std::vector<const bag_descriptor *> pending;
bool batch_open = false;

} // namespace

// Writes the header and the values into a temporary buffer and copies it to a malloc block, which
// passes to the caller, once everything has succeeded. On any later error *out stays null and
// *out_len 0.
uint32_t bag_encode(uint8_t **out, uint32_t *out_len, const void *record, const bag_descriptor *bag)
{
    if (!out || !out_len)
        return BAG_ERR_INVALID;
    *out = nullptr;
    *out_len = 0;
    auto pb = record ? parsed(bag) : nullptr;
    if (!pb)
        return BAG_ERR_INVALID;
    encoder e{*pb, {}};
    e.put(bag_magic, 4);
    e.put32(static_cast<uint32_t>(bag->format));
    e.put32(bag->version[0]);
    e.put32(bag->version[1]);
    std::string_view name = bag->name;
    e.put32(static_cast<uint32_t>(name.size()));
    e.put(name.data(), name.size());
    e.put32(static_cast<uint32_t>(pb->bare.size()));
    e.put(pb->bare.data(), pb->bare.size());
    if (uint32_t rc = e.record(pb->types[0], static_cast<const uint8_t *>(record), 0))
        return rc;
    if (e.out.size() > UINT32_MAX)
        return BAG_ERR_INVALID;
    auto block = static_cast<uint8_t *>(std::malloc(e.out.size()));
    if (!block)
        return BAG_ERR_NOMEM;
    std::memcpy(block, e.out.data(), e.out.size());
    *out = block;
    *out_len = static_cast<uint32_t>(e.out.size());
    return 0;
}

// Finds the name in a block without needing its descriptor. The name length sits at byte 16, after
// the magic and three words, and the name starts at 20. The result points into `buf` and has no
// terminator, so the caller needs name_len to know where it ends.
const char *bag_block_name(const uint8_t *buf, uint32_t len, uint32_t *name_len)
{
    if (!buf || len < 20 || std::memcmp(buf, bag_magic, 4) != 0)
        return nullptr;
    uint32_t n = load<uint32_t>(buf + 16);
    if (n > len - 20)
        return nullptr;
    if (name_len)
        *name_len = n;
    return reinterpret_cast<const char *>(buf + 20);
}

uint32_t bag_decode(const uint8_t *buf, uint32_t len, void *record, const bag_descriptor *bag)
{
    auto pb = record ? parsed(bag) : nullptr;
    if (!pb || (!buf && len))
        return BAG_ERR_INVALID;
    auto rec = static_cast<uint8_t *>(record);
    // The record is cleared before the block is looked at, so pointers it held before are lost; a
    // reused record has to be released first. The decoder also depends on these zeros.
    std::memset(rec, 0, pb->types[0].size);
    decoder d{*pb, buf, len};
    uint8_t magic[4];
    uint32_t words[4];
    if (!d.take(magic, 4) || !d.take(words, 16))
        return BAG_ERR_TRUNCATED;
    // The words are format, two version words and name length. The version words are read but not
    // compared.
    if (std::memcmp(magic, bag_magic, 4) != 0 || words[0] != bag->format)
        return BAG_ERR_CORRUPT;
    std::string_view name = bag->name;
    if (words[3] != name.size())
        return BAG_ERR_CORRUPT;
    if (d.left < name.size())
        return BAG_ERR_TRUNCATED;
    if (std::memcmp(d.p, name.data(), name.size()) != 0)
        return BAG_ERR_CORRUPT;
    d.p += name.size();
    d.left -= name.size();
    uint32_t slen;
    if (!d.take(&slen, 4))
        return BAG_ERR_TRUNCATED;
    if (slen != pb->bare.size())
        return BAG_ERR_CORRUPT;
    if (d.left < slen)
        return BAG_ERR_TRUNCATED;
    if (std::memcmp(d.p, pb->bare.data(), slen) != 0)
        return BAG_ERR_CORRUPT;
    d.p += slen;
    d.left -= slen;
    uint32_t rc = d.record(pb->types[0], rec, 0);
    // Bytes left over after the top record mean that the block does not match the schema, so they
    // count as corruption.
    if (rc == 0 && d.left != 0)
        rc = BAG_ERR_CORRUPT;
    // The caller gets either a complete record or an all-zero one, with nothing left to free after
    // a failure.
    if (rc) {
        free_record(*pb, pb->types[0], rec);
        std::memset(rec, 0, pb->types[0].size);
    }
    return rc;
}

// Does nothing for a null record or a descriptor that does not parse. It passes the record's
// pointers to free(), so they have to come from malloc, as those of bag_decode do. Numbers and
// inline texts keep their values.
void bag_free_indirections(void *record, const bag_descriptor *bag)
{
    auto pb = record ? parsed(bag) : nullptr;
    if (pb)
        free_record(*pb, pb->types[0], static_cast<uint8_t *>(record));
}

// Opens the single batch. While one is open, a second start is refused and leaves the pending
// descriptors alone.
uint32_t bag_register_start()
{
    if (plat::fault_hit("bag_register_start"))
        return BAG_ERR_INVALID;
    std::lock_guard<std::mutex> lk(reg_mu);
    if (batch_open)
        return BAG_ERR_BATCH;
    batch_open = true;
    pending.clear();
    return 0;
}

uint32_t bag_register(const bag_descriptor *bag)
{
    if (plat::fault_hit("bag_register"))
        return BAG_ERR_INVALID;
    // Parsing comes before the registry lock, so the two mutexes are not held together, and a bad
    // descriptor is refused at registration instead of at first use.
    if (!parsed(bag))
        return BAG_ERR_INVALID;
    std::lock_guard<std::mutex> lk(reg_mu);
    if (!batch_open)
        return BAG_ERR_BATCH;
    std::string_view name = bag->name;
    if (registered.count(name))
        return BAG_ERR_EXISTS;
    // Checks the open batch as well, because its names are not in `registered` yet.
    for (auto *b : pending)
        if (name == b->name)
            return BAG_ERR_EXISTS;
    pending.push_back(bag);
    return 0;
}

// Makes the whole batch visible to bag_find under one lock. An injected fault returns earlier and
// leaves the batch open, so the caller still has to end or abort it.
uint32_t bag_register_end()
{
    if (plat::fault_hit("bag_register_end"))
        return BAG_ERR_INVALID;
    std::lock_guard<std::mutex> lk(reg_mu);
    if (!batch_open)
        return BAG_ERR_BATCH;
    for (auto *b : pending)
        registered.emplace(b->name, b);
    pending.clear();
    batch_open = false;
    return 0;
}

// Drops the pending descriptors; those registered by earlier batches stay.
uint32_t bag_register_abort()
{
    std::lock_guard<std::mutex> lk(reg_mu);
    if (!batch_open)
        return BAG_ERR_BATCH;
    pending.clear();
    batch_open = false;
    return 0;
}

// Descriptors of a batch that is still open are not found.
const bag_descriptor *bag_find(const char *name)
{
    if (!name)
        return nullptr;
    std::lock_guard<std::mutex> lk(reg_mu);
    auto it = registered.find(std::string_view(name));
    return it == registered.end() ? nullptr : it->second;
}

// Empties the registry and closes an open batch, but keeps the parse cache.
void bag_registry_reset()
{
    std::lock_guard<std::mutex> lk(reg_mu);
    registered.clear();
    pending.clear();
    batch_open = false;
}
