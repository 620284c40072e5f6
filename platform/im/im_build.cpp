/*
 * Builds interface-manager messages in memory from record descriptions, raw bytes or JSON, in the
 * layout that im_batch.cpp reads. The bytes are first gathered in a growing buffer where pointers
 * are noted as offsets; finish then copies them to their final storage and turns the offsets into
 * addresses. JSON input is first parsed into host-order records, which im_build_batch lays out
 * with their headers swapped to network order. The pointers in a finished message lead into its
 * own storage, so a plain copy of its bytes would still point at the original.
 */
#include "platform/im/im_build.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/im_init_data.h"

namespace plat
{
namespace
{

// Collects the bytes of a message and the pointer fields to fill once its address is known.
struct layout {
    // Grows while the message is built and may move in memory, so positions are kept as offsets
    // and never as pointers into it.
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> fixups; // pointer field offset -> target offset

    // Rounds the start up to a multiple of 8: after 13 bytes the next block starts at 16. Padding
    // and new bytes are zero, which leaves unset pointers null and unset counts 0.
    size_t reserve(size_t len)
    {
        size_t at = (bytes.size() + 7) & ~size_t(7);
        bytes.resize(at + len);
        return at;
    }
    // An empty block skips the copy, as its data pointer may be null, but still gets an aligned
    // offset.
    size_t put(const void *data, size_t len)
    {
        size_t at = reserve(len);
        if (len)
            std::memcpy(bytes.data() + at, data, len);
        return at;
    }
    void point(size_t field, size_t target) { fixups.emplace_back(field, target); }
    // Overwrites bytes that were already reserved and does not grow the buffer. It copies
    // bytewise, so the offset needs no alignment.
    template <typename T> void set(size_t at, const T &value)
    {
        std::memcpy(bytes.data() + at, &value, sizeof(T));
    }
};

// Fills a list structure that already lies in the buffer at list_at and appends its arrays behind
// everything laid out so far. An empty list keeps a count of 0 and null pointers.
void put_list(layout &l, size_t list_at, const im_build_list &list)
{
    uint32_t n = uint32_t(list.ifhs.size());
    l.set(list_at + offsetof(im_ul_list, count), n);
    if (n == 0)
        return;
    l.point(list_at + offsetof(im_ul_list, ifh_array),
            l.put(list.ifhs.data(), n * sizeof(uint32_t)));
    // Replication data is laid out only with exactly one entry per handle; with 3 handles and 2
    // entries the pointer stays null, as the reader takes the handle count as the length of this
    // array too.
    if (list.repl.size() == n)
        l.point(list_at + offsetof(im_ul_list, repl_data),
                l.put(list.repl.data(), n * IM_REPL_DATA_BYTES));
    // The base records are reserved as one block first, so they stay contiguous while each one's
    // handle array is appended after them.
    if (list.bases.size() == n) {
        size_t base_at = l.reserve(n * sizeof(im_sat_base_info));
        l.point(list_at + offsetof(im_ul_list, base_info), base_at);
        for (uint32_t i = 0; i < n; i++) {
            size_t rec = base_at + i * sizeof(im_sat_base_info);
            const auto &b = list.bases[i];
            l.set(rec + offsetof(im_sat_base_info, base_count), uint32_t(b.size()));
            // An empty base list is laid out with count 0 and a null pointer, which
            // im_batch_check_ul_list refuses.
            if (!b.empty())
                l.point(rec + offsetof(im_sat_base_info, base_ifh_array),
                        l.put(b.data(), b.size() * sizeof(uint32_t)));
        }
    }
}

// Ends the layout: copies the bytes to their final storage and resolves the noted pointers.
// Nothing may be added to the layout for this message afterwards.
im_message finish(layout &l, uint16_t cmd, uint32_t count)
{
    im_message m;
    m.size_bytes = l.bytes.size();
    // Allocating 64-bit words keeps the blocks that were placed at multiples of 8 aligned in
    // memory. The size is rounded up, so 13 bytes take 2 words, and the spare bytes are zero.
    m.words.reset(new uint64_t[(m.size_bytes + 7) / 8]());
    std::memcpy(m.bytes(), l.bytes.data(), m.size_bytes);
    // Addresses can be filled in only now, because they depend on where the new storage lies.
    for (auto [field, target] : l.fixups) {
        // Computed as an integer: a raw message may name a target past its own end.
        uintptr_t addr = uintptr_t(m.bytes()) + target;
        std::memcpy(m.bytes() + field, &addr, sizeof(addr));
    }
    m.cmd = cmd;
    m.count = count;
    return m;
}

} // namespace

// Lays out all records first and their headers, parameters and lists behind them. The records are
// taken by value and end up in the returned message, still in host order.
im_message im_build_batch(uint16_t cmd, std::vector<im_build_record> records)
{
    // A batch always gets at least one record, since the reader refuses a count of 0.
    if (records.empty())
        records.emplace_back();
    uint32_t n = uint32_t(records.size());
    layout l;
    // Reserving all records in one block puts record i at i * sizeof(im_caps_record), which agrees
    // with the record_len that the reader steps by.
    l.reserve(n * sizeof(im_caps_record));
    for (uint32_t i = 0; i < n; i++) {
        const im_build_record &r = records[i];
        size_t at = i * sizeof(im_caps_record);
        im_caps_record rec{};
        rec.record_len = sizeof(im_caps_record);
        rec.opcode = cmd;
        rec.id = r.id;
        rec.index = r.index;
        // Every record carries the full count, although im_batch_begin reads it from the first one
        // only.
        rec.bulk_count = n;
        rec.ifh = r.ifh;
        rec.proto = r.proto;
        rec.caps = r.caps;
        rec.intf_type = r.intf_type;
        rec.repl_type = r.repl_type;
        rec.keep_failed_members = r.keep_failed_members;
        rec.init_data_type = r.init_data_type;
        rec.dpc_type = r.dpc_type;
        rec.dpc_params_len_bytes = r.dpc_params.size();
        // Stored before the header size and the list counts are written, because it overwrites the
        // whole record and would reset them to 0 if done later.
        l.set(at, rec);
        if (r.hdr) {
            // Swaps a copy, so the caller's record stays in host order;
            // qos_ea_init_data_hdr_to_host reverses the swap on reading.
            qos_ea_init_data_hdr net = *r.hdr;
            qos_ea_init_data_hdr_swap(&net);
            size_t extra = r.init_data_extra_bytes;
            // A second policy name follows the header directly and needs its full field, so a
            // smaller requested size is raised to that; a larger one stands and the rest remains
            // zero.
            if (!r.second_policy.empty())
                extra = std::max(extra, IM_SECOND_POLICY_NAME_BYTES);
            size_t len = sizeof(net) + extra;
            size_t data_at = l.reserve(len);
            l.set(data_at, net);
            // Copies at most one byte less than the field, so the zeroed last byte ends the name
            // even when it is cut.
            if (!r.second_policy.empty())
                std::memcpy(l.bytes.data() + data_at + sizeof(net), r.second_policy.data(),
                            std::min(r.second_policy.size(), IM_SECOND_POLICY_NAME_BYTES - 1));
            l.set(at + offsetof(im_caps_record, init_data_size_bytes), uint64_t(len));
            l.point(at + offsetof(im_caps_record, init_data), data_at);
        }
        if (!r.dpc_params.empty())
            l.point(at + offsetof(im_caps_record, dpc_params),
                    l.put(r.dpc_params.data(), r.dpc_params.size()));
        put_list(l, at + offsetof(im_caps_record, latest), r.latest);
        put_list(l, at + offsetof(im_caps_record, affected), r.affected);
        put_list(l, at + offsetof(im_caps_record, new_or_deleted), r.new_or_deleted);
    }
    im_message m = finish(l, cmd, n);
    // Moved only after the loop, which reads the records by reference.
    m.records = std::move(records);
    return m;
}

// Takes the bytes as they are. Each entry of relocate is the offset of an 8-byte field that holds
// a target offset, which finish replaces by an address. *out is written only on success.
bool im_build_raw(const std::vector<uint8_t> &raw, const std::vector<uint64_t> &relocate,
                  im_message *out, std::string *err)
{
    layout l;
    l.put(raw.data(), raw.size());
    for (uint64_t field : relocate) {
        // Subtracts so that a huge offset cannot wrap: with 16 raw bytes, field 8 is accepted and
        // field 9 refused.
        if (field > raw.size() || raw.size() - field < 8) {
            *err = "relocated field " + std::to_string(field) + " lies outside the message";
            return false;
        }
        uint64_t target;
        std::memcpy(&target, raw.data() + field, sizeof(target));
        // A target of 0 stays a null pointer, so a field cannot be made to point at the start of
        // the message.
        if (target != 0)
            l.point(field, target); // past the end stays past the end: the reader must refuse it
    }
    im_message m = finish(l, 0, 0);
    // Command and count can be read only when a whole record is there; a shorter message keeps 0
    // for both.
    if (raw.size() >= sizeof(im_caps_record)) {
        m.cmd = m.first()->opcode;
        m.count = m.first()->bulk_count;
    }
    *out = std::move(m);
    return true;
}

// Returns a host-order header that is zero except for the name; a name too long for its field is
// cut and still terminated.
qos_ea_init_data_hdr im_build_hdr(const std::string &policy_name)
{
    qos_ea_init_data_hdr h{};
    std::snprintf(h.policy_name, sizeof(h.policy_name), "%s", policy_name.c_str());
    return h;
}

// ---- JSON ----------------------------------------------------------------------------------

namespace
{

// Reads a field into a record field of `bytes` bytes. A negative value is taken when it fits
// the field read as signed (header fields such as the overhead are signed); anything that does
// not fit, and any text that is not one whole number, is refused rather than truncated.
bool read_u64(const json &j, const char *key, size_t bytes, uint64_t *out, std::string *err)
{
    // An absent key is a success that leaves *out alone, so the caller's default stands.
    if (!j.contains(key))
        return true;
    const json &v = j[key];
    // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined. For 2
    // bytes the maximum is 65535.
    uint64_t max = bytes >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * bytes)) - 1;
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        int64_t s = v.get<int64_t>();
        // For a 2-byte field the lowest value is -32768: -1 is stored as 65535, and -32769 is
        // refused.
        int64_t min = bytes >= 8 ? INT64_MIN : -(int64_t{1} << (8 * bytes - 1));
        if (s >= min) {
            *out = uint64_t(s) & max; // two's complement of the field's width
            return true;
        }
    } else if (json_uint(v, max, out)) {
        return true;
    }
    *err = std::string("field \"") + key + "\" must be a number from 0 to " + std::to_string(max);
    return false;
}

// Takes the accepted range from the width of T. The value starts as the present *out, so an absent
// key writes the same value back.
template <typename T> bool read_num(const json &j, const char *key, T *out, std::string *err)
{
    uint64_t v = uint64_t(*out);
    if (!read_u64(j, key, sizeof(T), &v, err))
        return false;
    *out = T(v);
    return true;
}

// Unlike a number, a name that is too long is cut: at most dst_bytes - 1 characters are copied
// over a zeroed field, which keeps the terminator.
bool read_name(const json &j, const char *key, char *dst, size_t dst_bytes, std::string *err)
{
    if (!j.contains(key))
        return true;
    if (!j[key].is_string()) {
        *err = std::string("field \"") + key + "\" is not a string";
        return false;
    }
    std::string s = j[key];
    std::memset(dst, 0, dst_bytes);
    std::memcpy(dst, s.data(), std::min(s.size(), dst_bytes - 1));
    return true;
}

bool read_hdr(const json &j, qos_ea_init_data_hdr *h, std::string *err)
{
    if (!j.is_object()) {
        *err = "\"hdr\" is not an object";
        return false;
    }
    // The chain stops at the first bad field, so *err names that one. Absent fields keep what *h
    // held, and other keys are ignored.
    return read_num(j, "first_word", &h->first_word, err) &&
           read_num(j, "parent_ifhandle", &h->parent_ifhandle, err) &&
           read_num(j, "parent_intf_type", &h->parent_intf_type, err) &&
           read_num(j, "basecaps_type", &h->basecaps_type, err) &&
           read_num(j, "acct_type", &h->acct_type, err) &&
           read_num(j, "user_overhead", &h->user_overhead_bytes, err) &&
           read_num(j, "attach_flags", &h->attach_flags, err) &&
           read_num(j, "intf_type", &h->intf_type, err) &&
           read_num(j, "qos_bw", &h->qos_bw_kbps, err) &&
           read_name(j, "policy_name", h->policy_name, sizeof(h->policy_name), err) &&
           read_name(j, "instance_name", h->instance_name, sizeof(h->instance_name), err) &&
           read_num(j, "l2_overhead", &h->l2_overhead_bytes, err) &&
           read_num(j, "bng_flags", &h->bng_flags, err) &&
           read_num(j, "igmp_bw_usage", &h->igmp_bw_usage, err) &&
           read_num(j, "min_shape_bw", &h->min_shape_bw, err);
}

// Appends to *out without clearing it, and a bad element leaves the earlier ones there, so callers
// pass an empty vector and drop it on failure.
bool read_u32_array(const json &j, std::vector<uint32_t> *out, std::string *err)
{
    if (!j.is_array()) {
        *err = "expected an array of numbers";
        return false;
    }
    for (const json &v : j) {
        uint64_t n;
        if (!json_uint(v, UINT32_MAX, &n)) {
            *err = "expected an array of numbers from 0 to " + std::to_string(UINT32_MAX);
            return false;
        }
        out->push_back(uint32_t(n));
    }
    return true;
}

bool read_list(const json &j, const char *key, im_build_list *out, std::string *err)
{
    if (!j.contains(key))
        return true;
    const json &l = j[key];
    // A plain array such as [5, 6] is short for an object with only "ifhs".
    if (l.is_array())
        return read_u32_array(l, &out->ifhs, err);
    if (!l.is_object()) {
        *err = std::string("list \"") + key + "\" is neither an array nor an object";
        return false;
    }
    if (l.contains("ifhs") && !read_u32_array(l["ifhs"], &out->ifhs, err))
        return false;
    // The number of entries is not compared with the handles here; put_list leaves out "repl" or
    // "bases" when the counts differ.
    if (l.contains("repl")) {
        if (!l["repl"].is_array()) {
            *err = "\"repl\" is not an array";
            return false;
        }
        for (const json &h : l["repl"]) {
            std::vector<uint8_t> bytes;
            if (!h.is_string() || !im_hex_decode(h.get<std::string>(), &bytes) ||
                bytes.size() != IM_REPL_DATA_BYTES) {
                *err = "a \"repl\" entry is not 16 bytes of hex";
                return false;
            }
            std::array<uint8_t, IM_REPL_DATA_BYTES> a{};
            std::memcpy(a.data(), bytes.data(), a.size());
            out->repl.push_back(a);
        }
    }
    if (l.contains("bases")) {
        if (!l["bases"].is_array()) {
            *err = "\"bases\" is not an array";
            return false;
        }
        for (const json &b : l["bases"]) {
            std::vector<uint32_t> v;
            if (!read_u32_array(b, &v, err))
                return false;
            out->bases.push_back(std::move(v));
        }
    }
    return true;
}

} // namespace

// Parses into a local record and moves it to *out at the end, so a failure leaves the caller's
// record untouched.
bool im_build_record_from_json(uint16_t cmd, const json &j, im_build_record *out, std::string *err)
{
    im_build_record r;
    if (!j.is_object()) {
        *err = "a record is not an object";
        return false;
    }
    bool ok = read_num(j, "ifh", &r.ifh, err) && read_num(j, "proto", &r.proto, err) &&
              read_num(j, "caps", &r.caps, err) && read_num(j, "intf_type", &r.intf_type, err) &&
              read_num(j, "id", &r.id, err) && read_num(j, "index", &r.index, err) &&
              read_num(j, "repl_type", &r.repl_type, err) &&
              read_num(j, "keep_failed_members", &r.keep_failed_members, err) &&
              read_num(j, "init_data_type", &r.init_data_type, err) &&
              read_num(j, "dpc_type", &r.dpc_type, err) &&
              read_num(j, "init_data_extra_bytes", &r.init_data_extra_bytes, err) &&
              read_list(j, "latest", &r.latest, err) &&
              read_list(j, "affected", &r.affected, err) &&
              read_list(j, "new_or_deleted", &r.new_or_deleted, err);
    if (!ok)
        return false;
    // Bounds the zero padding that a single number in the input can make im_build_batch allocate.
    if (r.init_data_extra_bytes > 65536) {
        *err = "\"init_data_extra_bytes\" above 65536";
        return false;
    }
    if (j.contains("dpc_params")) {
        if (!j["dpc_params"].is_string() ||
            !im_hex_decode(j["dpc_params"].get<std::string>(), &r.dpc_params)) {
            *err = "\"dpc_params\" is not hex";
            return false;
        }
    }
    if (j.contains("second_policy")) {
        if (!j["second_policy"].is_string()) {
            *err = "\"second_policy\" is not a string";
            return false;
        }
        r.second_policy = j["second_policy"].get<std::string>();
    }
    if (j.contains("hdr")) {
        qos_ea_init_data_hdr h{};
        if (!read_hdr(j["hdr"], &h, err))
            return false;
        // A header given in the JSON is used with any command. The extra bytes and second policy
        // take effect only if the record has a header.
        r.hdr = h;
    } else if (cmd == IM_CMD_CAPS_ADD || cmd == IM_CMD_INIT_DATA_UPD) {
        // These two commands get an all-zero header when none is given; for others the record then
        // has null init data of size 0.
        r.hdr = qos_ea_init_data_hdr{};
    }
    *out = std::move(r);
    return true;
}

// Decodes pairs of hex digits in either case and skips separators, even inside a pair: "1a:2B" and
// "1 a2b" both give 0x1a, 0x2b. Empty text gives no bytes and succeeds. *out changes only on
// success.
bool im_hex_decode(const std::string &hex, std::vector<uint8_t> *out)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> bytes;
    // Holds the first digit of a pair until the second arrives; -1 means that no digit is waiting.
    int hi = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n' || c == '\t' || c == ':')
            continue;
        int v = nibble(c);
        if (v < 0)
            return false;
        if (hi < 0) {
            hi = v;
        } else {
            bytes.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    // A digit still waiting means an odd number of digits, which is refused rather than padded.
    if (hi >= 0)
        return false;
    *out = std::move(bytes);
    return true;
}

// Writes two lowercase digits per byte, high half first, so 0x1f becomes "1f"; im_hex_decode reads
// the result back.
std::string im_hex_encode(const uint8_t *bytes, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; i++) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0xf];
    }
    return s;
}

} // namespace plat
