// Configured QoS policies: parsing of the operator's text forms, checks across items, and the
// canonical rendering.
#include "platform/qos_client/policy_config.h"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>

#include "common/rate_text.h"
#include "platform/qos_client/plwkr.h"

namespace qc
{
namespace
{

// ---- Words ----------------------------------------------------------------------------------

using words = std::vector<std::string>;

// Cuts at whitespace and drops it, so runs of blanks, tabs and leading or trailing blanks make no
// empty words; a blank or empty text gives an empty list. The parsers index into this list, so
// each must test the size before it reads a word.
words split(const std::string &text)
{
    words out;
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// Joins the words from `from` up to but not including `to` with single blanks. Both ends may lie
// past the list, which then gives a shorter or empty text, so error messages can use it without a
// size test.
std::string join(const words &w, size_t from, size_t to)
{
    std::string out;
    for (size_t i = from; i < to && i < w.size(); ++i)
        out += (out.empty() ? "" : " ") + w[i];
    return out;
}

// Reads a whole word as an unsigned number of at most `max`.
bool to_u32(const std::string &w, uint32_t max, uint32_t *out)
{
    // strtoull itself accepts a sign and would turn "-1" into a huge unsigned value, so signed
    // words are refused before it runs.
    if (w.empty() || w[0] == '-' || w[0] == '+')
        return false;
    // Decimal, or hex with 0x; a leading 0 is not octal ("010" is ten).
    bool hex = w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X');
    // strtoull reports overflow through errno alone and leaves errno untouched on success, so an
    // old error must be cleared first.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(w.c_str(), &end, hex ? 16 : 10);
    // Three refusals in one test: errno for more than 64 bits, a character left at `end` for words
    // such as "12ab" or "0x", and the caller's limit. If there is no digit at all, `end` stays at
    // the start of the word and the second test catches it. `*out` is written after these tests,
    // so a refused word leaves it unchanged.
    if (errno || *end != '\0' || v > max)
        return false;
    *out = uint32_t(v);
    return true;
}

// A word of the configuration and the number stored for it. The same table serves both ways:
// parsing looks up by name, rendering by code.
struct named {
    const char *name;
    uint32_t code;
};

// The codes are stored in param::unit, where 0 stands for "no value given" in the checks below, so
// no unit may take code 0. Codes 16 and 22 are also written as plain numbers in parse_param(),
// parse_action_words() and param_text(); change them together. Each code occurs once, which lets
// unit_name() find the word back.
const named unit_table[] = {
    {"bytes", 1},    {"kbytes", 2}, {"mbytes", 3},   {"gbytes", 4}, {"bps", 5}, {"kbps", 6},
    {"mbps", 7},     {"gbps", 8},   {"cellsps", 9},  {"pps", 10},   {"us", 11}, {"ms", 12},
    {"packets", 14}, {"cells", 15}, {"percent", 16}, {"ratio", 22},
};

bool unit_code(const std::string &w, uint32_t *out)
{
    for (const named &u : unit_table)
        if (w == u.name) {
            *out = u.code;
            return true;
        }
    return false;
}

// Reads "<number> <unit>" or "ratio <number>" at w[*i]; advances *i past it.
bool parse_param(const words &w, size_t *i, param *out, std::string *why)
{
    if (*i >= w.size()) {
        *why = "a value with its unit is missing";
        return false;
    }
    // The ratio is the one form with the word in front, so it is tested before the number. "5
    // ratio" also passes, through unit_table, and yields the same value and unit; param_text()
    // writes both back as "ratio 5".
    if (w[*i] == "ratio") {
        if (*i + 1 >= w.size() || !to_u32(w[*i + 1], UINT32_MAX, &out->value)) {
            *why = "\"ratio\" needs a number";
            return false;
        }
        out->unit = 22;
        *i += 2;
        return true;
    }
    if (!to_u32(w[*i], UINT32_MAX, &out->value)) {
        *why = "\"" + w[*i] + "\" is not a number";
        return false;
    }
    // The size test comes first because it guards the read of w[*i + 1], both here and in the
    // choice of message.
    if (*i + 1 >= w.size() || !unit_code(w[*i + 1], &out->unit)) {
        *why = *i + 1 >= w.size() ? "a rate without a unit" : "unknown unit \"" + w[*i + 1] + "\"";
        return false;
    }
    *i += 2;
    return true;
}

// Finds the longest name of `table` that the words at w[from] spell; returns its word count.
template <typename T, size_t N>
size_t match_name(const T (&table)[N], const words &w, size_t from, const T **found)
{
    // `best` is the word count of the longest hit so far, and 0 means no hit, in which case
    // `*found` is left alone. The longest name must win because some names begin with another: for
    // "cos inner 3" both "cos" and "cos inner" fit, and taking "cos" would leave "inner" to be
    // read as a value. The order of the table rows therefore does not matter.
    size_t best = 0;
    for (const T &e : table) {
        words n = split(e.name);
        // Skips names that could not beat the current hit, and names longer than the words left,
        // which keeps w[from + k] below within the list.
        if (n.size() <= best || from + n.size() > w.size())
            continue;
        bool same = true;
        for (size_t k = 0; k < n.size() && same; ++k)
            same = w[from + k] == n[k];
        if (same) {
            best = n.size();
            *found = &e;
        }
    }
    return best;
}

// ---- Matches --------------------------------------------------------------------------------

enum class layout { u8_ranges, u8_values, u16_ranges, bit, mac, acl, flow, ethertype, none };

// One row of the match grammar. Parsing finds a row by its words and match_name_of() finds it by
// `kind`, so a new match needs one row here as long as it fits an existing layout. For the layouts
// none, mac, acl and flow the two limits are 0 and are not read.
struct match_kind {
    const char *name;
    uint32_t kind;
    layout lay;
    uint32_t max_value; // largest value of a range or value kind
    uint32_t limit;     // most ranges or values
};

// Values end up in 8-bit or 16-bit fields, so `max_value` must stay within 255 for the u8_values
// rows and 0xffff for the range and ethertype rows; the casts in parse_match_values() rely on it.
const match_kind match_table[] = {
    {"ipv4 dscp", PLWKR_MATCH_IPV4_DSCP, layout::u8_ranges, 63, 64},
    {"ipv4 precedence", PLWKR_MATCH_IPV4_PREC, layout::u8_values, 7, 8},
    {"ipv6 dscp", PLWKR_MATCH_IPV6_DSCP, layout::u8_ranges, 63, 64},
    {"ipv6 precedence", PLWKR_MATCH_IPV6_PREC, layout::u8_values, 7, 8},
    {"dscp", PLWKR_MATCH_DSCP, layout::u8_ranges, 63, 64},
    {"precedence", PLWKR_MATCH_PREC, layout::u8_values, 7, 8},
    {"protocol", PLWKR_MATCH_PROTOCOL, layout::u16_ranges, 255, 64},
    {"mpls experimental topmost", PLWKR_MATCH_MPLS_EXP_TOP, layout::u8_values, 7, 8},
    {"cos", PLWKR_MATCH_COS, layout::u8_values, 7, 8},
    {"cos inner", PLWKR_MATCH_COS_INNER, layout::u8_values, 7, 8},
    {"dei", PLWKR_MATCH_DEI, layout::bit, 1, 1},
    {"vlan", PLWKR_MATCH_VLAN, layout::u16_ranges, 4095, 64},
    {"vlan inner", PLWKR_MATCH_VLAN_INNER, layout::u16_ranges, 4095, 64},
    {"source-address mac", PLWKR_MATCH_SRC_MAC, layout::mac, 0, 0},
    {"destination-address mac", PLWKR_MATCH_DST_MAC, layout::mac, 0, 0},
    {"qos-group", PLWKR_MATCH_QOS_GROUP, layout::u16_ranges, 511, 64},
    {"traffic-class", PLWKR_MATCH_TRAFFIC_CLASS, layout::u8_ranges, 63, 64},
    {"discard-class", PLWKR_MATCH_DISCARD_CLASS, layout::u8_values, 7, 8},
    {"vpls multicast", PLWKR_MATCH_VPLS_MULTICAST, layout::none, 0, 0},
    {"vpls broadcast", PLWKR_MATCH_VPLS_BROADCAST, layout::none, 0, 0},
    {"vpls control", PLWKR_MATCH_VPLS_CONTROL, layout::none, 0, 0},
    {"access-group ipv4", PLWKR_MATCH_IPV4_ACL, layout::acl, 0, 0},
    {"access-group ipv6", PLWKR_MATCH_IPV6_ACL, layout::acl, 0, 0},
    {"access-group ethernet-services", PLWKR_MATCH_ES_ACL, layout::acl, 0, 0},
    {"flow-key", PLWKR_MATCH_FLOW_KEY, layout::flow, 0, 0},
    {"ethertype", PLWKR_MATCH_ETHERTYPE, layout::ethertype, 0xffff, 8},
    {"cac admit local", PLWKR_MATCH_CAC_ADMIT, layout::none, 0, 0},
    {"cac unadmit local", PLWKR_MATCH_CAC_UNADMIT, layout::none, 0, 0},
    {"any", PLWKR_MATCH_ANY, layout::none, 0, 0},
    // Kinds the line card does not carry; configurable so that the refusal can be seen.
    {"packet length", PLWKR_MATCH_IP_PACKET_LENGTH, layout::u16_ranges, 0xffff, 64},
    {"fragment-type", 13, layout::none, 0, 0},
    {"tcp-flag", 14, layout::u16_ranges, 0xfff, 64},
    {"frame-relay dlci", PLWKR_MATCH_FR_DLCI, layout::u16_ranges, 1023, 64},
    {"atm clp", 37, layout::none, 0, 0},
};

// "default" and "cs0" share the value 0. That is harmless for rendering, since match_text() writes
// DSCP values as numbers: "dscp ef" comes back as "dscp 46".
const named dscp_names[] = {
    {"default", 0}, {"ef", 46},   {"af11", 10}, {"af12", 12}, {"af13", 14}, {"af21", 18},
    {"af22", 20},   {"af23", 22}, {"af31", 26}, {"af32", 28}, {"af33", 30}, {"af41", 34},
    {"af42", 36},   {"af43", 38}, {"cs0", 0},   {"cs1", 8},   {"cs2", 16},  {"cs3", 24},
    {"cs4", 32},    {"cs5", 40},  {"cs6", 48},  {"cs7", 56},
};

// Tells which range matches may use the names of dscp_names. Traffic-class has the same layout and
// the same maximum of 63 but takes numbers only.
bool is_dscp_kind(uint32_t kind)
{
    return kind == PLWKR_MATCH_IPV4_DSCP || kind == PLWKR_MATCH_IPV6_DSCP ||
           kind == PLWKR_MATCH_DSCP;
}

// Reads one value: a number, or a DSCP name for the DSCP kinds.
bool parse_value(const std::string &w, uint32_t max, bool dscp, uint32_t *out)
{
    // A word that is no DSCP name falls through to the number test, so "af11" and "10" give the
    // same result.
    if (dscp)
        for (const named &n : dscp_names)
            if (w == n.name) {
                *out = n.code;
                return true;
            }
    return to_u32(w, max, out);
}

// Reads "a" or "a-b" (a <= b).
bool parse_range(const std::string &w, uint32_t max, bool dscp, uint32_t *lo, uint32_t *hi)
{
    // The search starts at the second character, so a leading '-' is not taken for a separator;
    // "-5" then goes to to_u32() whole and is refused for its sign.
    size_t dash = w.find('-', 1);
    if (dash == std::string::npos) {
        // A single value is stored as a range with equal ends, which lets later code handle one
        // form; range_text() turns it back into one number.
        if (!parse_value(w, max, dscp, lo))
            return false;
        *hi = *lo;
        return true;
    }
    // Each end is parsed by itself, so names and numbers mix: "cs0-7" gives 0 to 7, and
    // "af11-af13" gives 10 to 14. An open end such as "5-" fails because to_u32() refuses the
    // empty word. The order test runs last, when both ends are known to be set.
    return parse_value(w.substr(0, dash), max, dscp, lo) &&
           parse_value(w.substr(dash + 1), max, dscp, hi) && *lo <= *hi;
}

bool parse_mac(const std::string &w, uint8_t *mac)
{
    unsigned b[6];
    // Receives any character after the sixth byte. sscanf then returns 7 instead of 6, so
    // "aa:bb:cc:dd:ee:ff0" is refused, while a word that stops early returns less than 6. `mac` is
    // written only once the whole word has passed.
    char tail = 0;
    if (std::sscanf(w.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5], &tail) != 6)
        return false;
    for (int k = 0; k < 6; ++k)
        mac[k] = uint8_t(b[k]);
    return true;
}

// Takes the words from `i` on in any order: field names add up, and the two settings each take the
// word after them. It adds to `*m` as it goes, so `*m` must start fresh and is to be dropped on
// failure.
bool parse_flow_key(const words &w, size_t i, match *m, std::string *why)
{
    for (; i < w.size(); ++i) {
        uint32_t v = 0;
        if (w[i] == "src-ip" || w[i] == "dst-ip" || w[i] == "5-tuple") {
            bool src = w[i] == "src-ip", dst = w[i] == "dst-ip";
            // flow_keys has one bit per word, which match_text() uses to write the words back.
            // flow_mask_mode is combined differently: "src-ip dst-ip" gives 1 | 2 = 3, the same
            // mode as "5-tuple", while flow_keys tells them apart as 3 and 4.
            m->flow_keys |= src ? 1 : dst ? 2 : 4;
            m->flow_mask_mode |= src ? 1 : dst ? 2 : 3;
            ++m->flow_num_keys;
        } else if ((w[i] == "max-count" || w[i] == "idle-timeout") && i + 1 < w.size() &&
                   to_u32(w[i + 1], 0xffff, &v)) {
            (w[i] == "max-count" ? m->flow_max_count : m->flow_idle_timeout) = uint16_t(v);
            // Steps over the number; the loop header then steps over the word. A setting that is
            // the last word or whose number exceeds 0xffff fails the condition above and ends in
            // the error branch.
            ++i;
        } else {
            *why = "unexpected \"" + w[i] + "\" in a flow key";
            return false;
        }
    }
    // Settings alone, such as "max-count 10", do not make a key.
    if (m->flow_num_keys == 0) {
        *why = "a flow key needs src-ip, dst-ip or 5-tuple";
        return false;
    }
    return true;
}

// Reads the words from `i` to the end according to the row's layout. Layouts with a fixed form
// return from inside the switch; the list layouts (ranges, values, bit, ethertype) leave it and
// share the count test and the loop below.
bool parse_match_values(const match_kind &mk, const words &w, size_t i, match *m, std::string *why)
{
    // Cannot wrap around: parse_match() passes the position just behind the matched name, which is
    // at most w.size().
    size_t n = w.size() - i;
    switch (mk.lay) {
    case layout::none:
        if (n) {
            *why = "\"" + std::string(mk.name) + "\" takes no value";
            return false;
        }
        return true;
    case layout::acl:
        if (n != 1) {
            *why = "an access-group match names one access list";
            return false;
        }
        // The name is kept as text here. Whether the list exists and has the right type is settled
        // by check_cmap_refs(), once the whole document is read.
        m->name = w[i];
        return true;
    case layout::mac:
        if (n != 1 || !parse_mac(w[i], m->mac)) {
            *why = "a MAC match needs one address aa:bb:cc:dd:ee:ff";
            return false;
        }
        return true;
    case layout::flow:
        return parse_flow_key(w, i, m, why);
    default:
        break;
    }
    // The limit counts words, not the values they cover: "0-63" counts as one against the 64 of a
    // dscp match. For "dei" the limit of 1 also ensures that the single `bit` field is set once.
    if (n == 0 || n > mk.limit) {
        *why = n ? "more than " + std::to_string(mk.limit) + " values" : "a value is missing";
        return false;
    }
    for (; i < w.size(); ++i) {
        uint32_t lo = 0, hi = 0;
        bool ok = true;
        if (mk.lay == layout::ethertype) {
            // "arp" is the one ethertype with a name; the comma expression stores its number and
            // yields true. match_text() writes ethertypes in decimal, so "arp" is rendered as
            // 2054, which parses to the same value.
            ok = w[i] == "arp" ? (lo = 0x0806, true) : to_u32(w[i], mk.max_value, &lo);
            m->ethertypes.push_back(uint16_t(lo));
        } else if (mk.lay == layout::u8_values || mk.lay == layout::bit) {
            ok = to_u32(w[i], mk.max_value, &lo);
            if (mk.lay == layout::bit)
                m->bit = lo;
            else
                m->values.push_back(uint8_t(lo));
        } else {
            ok = parse_range(w[i], mk.max_value, is_dscp_kind(mk.kind), &lo, &hi);
            m->ranges.emplace_back(uint16_t(lo), uint16_t(hi));
        }
        // The value has already been stored when this test runs, so a failed match holds a wrong
        // last entry. parse_class_map() discards the whole match in that case.
        if (!ok) {
            *why = "bad value \"" + w[i] + "\" (at most " + std::to_string(mk.max_value) + ")";
            return false;
        }
    }
    return true;
}

// Parses one match line in three steps: an optional "not", the longest known name, then the values
// in that name's layout. For "not cos inner 3" the name starts at word 1 and is two words long, so
// the values start at word 3. `*m` must be fresh, because flags and lists are added to it.
bool parse_match(const std::string &text, match *m, std::string *why)
{
    words w = split(text);
    size_t i = 0;
    if (i < w.size() && w[i] == "not") {
        m->flags |= PLWKR_MATCH_FLAG_NOT;
        ++i;
    }
    const match_kind *mk = nullptr;
    size_t len = match_name(match_table, w, i, &mk);
    // `mk` is set only when `len` is not 0, so this return is what keeps the dereference below
    // valid. It also covers an empty text and a lone "not".
    if (!len) {
        *why = "unknown match \"" + join(w, i, w.size()) + "\"";
        return false;
    }
    m->kind = mk->kind;
    return parse_match_values(*mk, w, i + len, m, why);
}

// ---- Actions --------------------------------------------------------------------------------

struct set_field {
    const char *name;
    uint32_t type;
    uint32_t max_value;
};

// As with the matches, match_name() picks the longest name, so "dscp tunnel 10" sets the tunnel
// field and not "dscp" with the value "tunnel".
const set_field set_table[] = {
    {"dscp", PLWKR_SET_DSCP, 63},
    {"precedence", PLWKR_SET_PREC, 7},
    {"mpls experimental topmost", PLWKR_SET_MPLS_EXP_TOP, 7},
    {"mpls experimental imposition", PLWKR_SET_MPLS_EXP_IMP, 7},
    {"qos-group", PLWKR_SET_QOS_GROUP, 511},
    {"discard-class", PLWKR_SET_DISCARD_CLASS, 7},
    {"cos", PLWKR_SET_COS, 7},
    {"cos inner", PLWKR_SET_COS_INNER, 7},
    {"dei", PLWKR_SET_DEI, 1},
    {"dscp tunnel", PLWKR_SET_TUNNEL_DSCP, 63},
    {"precedence tunnel", PLWKR_SET_TUNNEL_PREC, 7},
    {"traffic-class", PLWKR_SET_TRAFFIC_CLASS, 63},
};

// Reads "<field> <value> [<extra>]" from w[i].
bool parse_set(const words &w, size_t i, set_entry *e, std::string *why)
{
    const set_field *f = nullptr;
    size_t len = match_name(set_table, w, i, &f);
    if (!len) {
        *why = "unknown set field \"" + join(w, i, w.size()) + "\"";
        return false;
    }
    i += len;
    e->type = f->type;
    // DSCP names are accepted for both DSCP fields, the plain one and the tunnel one: "set dscp
    // ef" stores 46.
    bool dscp = f->type == PLWKR_SET_DSCP || f->type == PLWKR_SET_TUNNEL_DSCP;
    if (i >= w.size() || !parse_value(w[i], f->max_value, dscp, &e->value)) {
        *why = "set " + std::string(f->name) + " needs a value of at most " +
               std::to_string(f->max_value);
        return false;
    }
    // The extra value is optional; when it is absent `e->extra` keeps what the caller's entry
    // held. Anything after it is refused by the next test, so a typing error does not pass
    // unnoticed.
    if (i + 1 < w.size() && !to_u32(w[i + 1], 255, &e->extra)) {
        *why = "bad extra value \"" + w[i + 1] + "\"";
        return false;
    }
    if (i + 2 < w.size()) {
        *why = "unexpected \"" + w[i + 2] + "\"";
        return false;
    }
    return true;
}

// Turns one string of a result list into an entry. The "set" form goes through parse_set() from
// word 1, so it has the same fields, limits and DSCP names as a class's own set action;
// parse_set() supplies the message if it fails.
bool parse_police_entry(const std::string &text, police_entry *e, std::string *why)
{
    words w = split(text);
    if (w.size() == 1 && (w[0] == "transmit" || w[0] == "drop")) {
        e->action = w[0] == "transmit" ? PLWKR_POLICE_TRANSMIT : PLWKR_POLICE_DROP;
        return true;
    }
    if (w.size() >= 2 && w[0] == "set") {
        set_entry s;
        if (!parse_set(w, 1, &s, why))
            return false;
        *e = {PLWKR_POLICE_MARK, s.type, s.value, s.extra};
        return true;
    }
    *why = "a police result action is \"transmit\", \"drop\" or \"set <field> <value>\", not \"" +
           text + "\"";
    return false;
}

// The position of a row does not matter. PLWKR_WRED_DEFAULT_THRESHOLDS has no row because it
// shares the word "default"; parse_wred() selects it and wred_name_of() maps it back.
const named wred_types[] = {
    {"dscp", PLWKR_WRED_DSCP},
    {"precedence", PLWKR_WRED_PREC},
    {"exp", PLWKR_WRED_EXP},
    {"cos", PLWKR_WRED_COS},
    {"discard-class", PLWKR_WRED_DISCARD_CLASS},
    {"default", PLWKR_WRED_DEFAULT},
};

// "random-detect <type> [values...] [<min> <unit> <max> <unit>]", or "random-detect ecn".
bool parse_wred(const words &w, action *a, std::string *why)
{
    // A line with "ecn" sets a flag and adds no profile, so add_action() has to cope with an
    // action whose profile list is empty.
    if (w.size() == 2 && w[1] == "ecn") {
        a->ecn = 1;
        return true;
    }
    const named *t = nullptr;
    if (w.size() < 2 || !match_name(wred_types, w, 1, &t)) {
        *why = "random-detect needs a type (dscp, precedence, exp, cos, discard-class, default)";
        return false;
    }
    wred_profile p;
    p.type = t->code;
    size_t end = w.size();
    uint32_t last_unit = 0;
    // The thresholds stand at the end and are recognised from there, because the number of values
    // before them varies. Six words are the least that can hold them: "random-detect default 10
    // packets 20 packets". `last_unit` merely gives unit_code() a place to write; parse_param()
    // reads the unit again.
    bool thresholds = end >= 6 && unit_code(w[end - 1], &last_unit);
    if (thresholds) {
        size_t k = end - 4;
        if (!parse_param(w, &k, &p.min_threshold, why) ||
            !parse_param(w, &k, &p.max_threshold, why))
            return false;
        // Cuts the thresholds off, so that `end` now bounds the values. In "random-detect dscp
        // af11 10 packets 20 packets" there are 7 words: the thresholds are read from word 3,
        // `end` becomes 3, and the values are words 2 up to 3, that is "af11" alone.
        end -= 4;
    }
    if (p.type == PLWKR_WRED_DEFAULT) {
        // With the thresholds cut off, exactly the two words "random-detect default" must remain.
        if (end != 2) {
            *why = "random-detect default takes no values";
            return false;
        }
        // The default profile has two types, told apart by whether thresholds were given.
        // action_lines() relies on this to decide whether it prints them.
        if (thresholds)
            p.type = PLWKR_WRED_DEFAULT_THRESHOLDS;
    } else {
        if (!thresholds) {
            *why = "random-detect " + std::string(t->name) +
                   " needs a minimum and a maximum "
                   "threshold with their units";
            return false;
        }
        // `end` - 2 is the number of value words. As for matches, a range counts as one.
        if (end <= 2 || end - 2 > 8) {
            *why = "random-detect " + std::string(t->name) + " needs 1 to 8 values";
            return false;
        }
        // A single maximum of 7 fits the four other types that get here: precedence, exp, cos and
        // discard-class.
        uint32_t max = p.type == PLWKR_WRED_DSCP ? 63 : 7;
        for (size_t k = 2; k < end; ++k) {
            uint32_t lo = 0, hi = 0;
            if (!parse_range(w[k], max, p.type == PLWKR_WRED_DSCP, &lo, &hi)) {
                *why = "bad value \"" + w[k] + "\"";
                return false;
            }
            p.values.emplace_back(uint8_t(lo), uint8_t(hi));
        }
    }
    a->wred.push_back(p);
    return true;
}

// "police rate <p> [burst <p>] [peak-rate <p>] [peak-burst <p>] [bucket define|refer <name>]".
bool parse_police_words(const words &w, size_t i, police *p, std::string *why)
{
    while (i < w.size()) {
        const std::string &key = w[i++];
        // Maps the key to the field it fills, or to null for a word that takes no rate. The choice
        // keeps the parsing and the error prefix in one place for all four fields.
        param *dst = key == "rate"         ? &p->cir
                     : key == "burst"      ? &p->bc
                     : key == "peak-rate"  ? &p->pir
                     : key == "peak-burst" ? &p->be
                                           : nullptr;
        if (dst) {
            if (!parse_param(w, &i, dst, why)) {
                *why = key + ": " + *why;
                // The key is put in front because parse_param() does not know which field it
                // reads: "police rate 10" gives "rate: a rate without a unit".
                return false;
            }
        } else if (key == "bucket" && i + 1 < w.size() && (w[i] == "define" || w[i] == "refer")) {
            p->sbuck_type = w[i] == "define" ? PLWKR_SBUCK_DEFINES : PLWKR_SBUCK_REFERS;
            p->sbuck_name = w[i + 1];
            i += 2;
        } else {
            *why = "unexpected \"" + key + "\" in a police action";
            return false;
        }
    }
    // Unit 0 means that no rate was read. The rate may be left out only when the policer refers to
    // a bucket; one that defines a bucket still needs its own.
    if (p->cir.unit == 0 && p->sbuck_type != PLWKR_SBUCK_REFERS) {
        *why = "a police action needs a rate";
        return false;
    }
    return true;
}

bool parse_police_list(const json &v, std::vector<police_entry> *out, std::string *why)
{
    if (!v.is_array() || v.size() > 4) {
        *why = "a police result list is an array of at most 4 strings";
        return false;
    }
    // The list may hold a default from police_defaults(), which a configured list replaces instead
    // of extending. An empty array is accepted and leaves the result without any action.
    out->clear();
    for (const json &e : v) {
        police_entry pe;
        if (!e.is_string() || !parse_police_entry(e.get<std::string>(), &pe, why))
            return false;
        out->push_back(pe);
    }
    return true;
}

// Reads the object form into `*p`, on top of the defaults set by parse_action(). Fields that are
// absent leave `*p` as it is, so an object with just a rate still transmits on conform and drops
// on exceed. Unknown fields are looked for last, so a bad value in a known field is reported
// first.
bool parse_police_object(const json &o, police *p, std::string *why)
{
    for (const auto &[key, dst] :
         {std::pair{"rate", &p->cir}, std::pair{"burst", &p->bc}, std::pair{"peak-rate", &p->pir},
          std::pair{"peak-burst", &p->be}}) {
        if (!o.contains(key))
            continue;
        // A value that is not a string becomes an empty word list, so parse_param() reports it as
        // a missing value and no separate type test is needed.
        words w = o[key].is_string() ? split(o[key].get<std::string>()) : words{};
        size_t i = 0;
        bool ok = parse_param(w, &i, dst, why);
        // parse_param() stops after the first value, so leftover words must be refused here: "10
        // mbps 5" leaves `i` at 2 of 3.
        if (ok && i != w.size()) {
            ok = false;
            *why = "a value and its unit, such as \"10 mbps\"";
        }
        if (!ok) {
            *why = std::string(key) + ": " + *why;
            return false;
        }
    }
    if (o.contains("bucket")) {
        words w = o["bucket"].is_string() ? split(o["bucket"].get<std::string>()) : words{};
        if (w.size() != 2 || (w[0] != "define" && w[0] != "refer")) {
            *why = "bucket is \"define <name>\" or \"refer <name>\"";
            return false;
        }
        p->sbuck_type = w[0] == "define" ? PLWKR_SBUCK_DEFINES : PLWKR_SBUCK_REFERS;
        p->sbuck_name = w[1];
    }
    // The same rule as in parse_police_words(). It runs after both the rates and the bucket are
    // read, as it depends on the two together.
    if (p->cir.unit == 0 && p->sbuck_type != PLWKR_SBUCK_REFERS) {
        *why = "a police action needs a rate";
        return false;
    }
    for (const auto &[key, list] :
         {std::pair{"conform-action", &p->conform}, std::pair{"exceed-action", &p->exceed},
          std::pair{"violate-action", &p->violate}})
        if (o.contains(key) && !parse_police_list(o[key], list, why)) {
            *why = std::string(key) + ": " + *why;
            return false;
        }
    for (const auto &[key, name] : {std::pair{"conform-color", &p->conform_color},
                                    std::pair{"exceed-color", &p->exceed_color}})
        if (o.contains(key)) {
            // An empty name has to be refused because an empty colour string means "no colour" to
            // check_tree(), police_json() and action_lines(). Whether the class map exists is
            // checked later by check_tree().
            if (!o[key].is_string() || o[key].get<std::string>().empty()) {
                *why = std::string(key) + " names a class map";
                return false;
            }
            *name = o[key].get<std::string>();
        }
    if (o.contains("child-conform-aware")) {
        if (!o["child-conform-aware"].is_boolean()) {
            *why = "child-conform-aware is true or false";
            return false;
        }
        p->flags = o["child-conform-aware"].get<bool>() ? PLWKR_POLICE_FLAG_CONFORM_AWARE : 0;
    }
    for (const auto &[key, _] : o.items())
        if (key != "rate" && key != "burst" && key != "peak-rate" && key != "peak-burst" &&
            key != "bucket" && key != "conform-action" && key != "exceed-action" &&
            key != "violate-action" && key != "conform-color" && key != "exceed-color" &&
            key != "child-conform-aware") {
            *why = "unknown police field \"" + key + "\"";
            return false;
        }
    return true;
}

// Must run before the police parser, not after it, or it would overwrite the configured results.
// Violate gets no entry.
void police_defaults(police *p)
{
    p->conform = {{PLWKR_POLICE_TRANSMIT, 0, 0, 0}};
    p->exceed = {{PLWKR_POLICE_DROP, 0, 0, 0}};
}

// Kinds the agent does not carry, configurable so that refusals can be tested.
const named refused_actions[] = {{"drop", 1}, {"account", 3}, {"pfc", 48}};

// Parses one action line by its first word; `w` must not be empty, which parse_action() ensures.
// Some branches check their whole line and return. The others (bandwidth, queue-limit, shape)
// leave `i` behind the last word they used and go on to the common test for leftover words at the
// end.
bool parse_action_words(const words &w, action *a, std::string *why)
{
    size_t i = 1;
    const std::string &k = w[0];
    if (k == "set") {
        set_entry e;
        a->kind = PLWKR_ACTION_SET;
        if (!parse_set(w, 1, &e, why))
            return false;
        a->sets.push_back(e);
        return true;
    }
    if (k == "random-detect") {
        a->kind = PLWKR_ACTION_WRED;
        return parse_wred(w, a, why);
    }
    if (k == "priority") {
        a->kind = PLWKR_ACTION_PRIORITY;
        // Plain "priority" means level 1 and is rendered as "priority level 1".
        a->level = 1;
        if (w.size() == 1)
            return true;
        // to_u32() has no lower limit, so level 0 needs the extra test.
        if (w.size() == 3 && w[1] == "level" && to_u32(w[2], 8, &a->level) && a->level >= 1)
            return true;
        *why = "priority takes \"level <1..8>\"";
        return false;
    }
    // Has to come before the plain "bandwidth" branch, which would read "remaining" as a number
    // and refuse it. The two are separate kinds, so a class may have one of each.
    if (k == "bandwidth" && w.size() > 1 && w[1] == "remaining") {
        a->kind = PLWKR_ACTION_BW_REMAINING;
        i = 2;
        if (!parse_param(w, &i, &a->rate, why))
            return false;
        // Codes 16 and 22 are percent and ratio in unit_table. "bandwidth remaining 10 mbps"
        // parses as a value but is refused here.
        if (a->rate.unit != 16 && a->rate.unit != 22) {
            *why = "bandwidth remaining is a percent or a ratio";
            return false;
        }
    } else if (k == "bandwidth" || k == "queue-limit") {
        a->kind = k == "bandwidth" ? PLWKR_ACTION_BANDWIDTH : PLWKR_ACTION_QUEUE_LIMIT;
        if (!parse_param(w, &i, &a->rate, why))
            return false;
    } else if (k == "shape") {
        a->kind = PLWKR_ACTION_SHAPE;
        if (w.size() < 2 || w[1] != "average") {
            *why = "shape takes \"average <rate> [burst <size>]\"";
            return false;
        }
        i = 2;
        if (!parse_param(w, &i, &a->rate, why))
            return false;
        // The burst is optional, and its unit stays unset without it. In "shape average 10 mbps
        // burst 20 kbytes", `i` goes from 2 to 4, steps over "burst" to 5 and ends at 7, the size
        // of the list. Any word other than "burst" is left for the final test.
        if (i < w.size() && w[i] == "burst") {
            ++i;
            if (!parse_param(w, &i, &a->burst, why))
                return false;
        }
    } else if (k == "police") {
        a->kind = PLWKR_ACTION_POLICE;
        police_defaults(&a->pol);
        return parse_police_words(w, 1, &a->pol, why);
    } else if (k == "admission-control") {
        a->kind = PLWKR_ACTION_CAC;
        while (i < w.size()) {
            const std::string &key = w[i++];
            uint32_t v = 0;
            if (key == "rate" || key == "flow-rate") {
                if (!parse_param(w, &i, key == "rate" ? &a->rate : &a->flow_rate, why))
                    return false;
            } else if (key == "idle-timeout" && i < w.size() && to_u32(w[i], 0xffff, &v)) {
                a->idle_timeout = uint16_t(v);
                ++i;
            } else {
                *why = "unexpected \"" + key + "\" in admission-control";
                return false;
            }
        }
        // The fields may come in any order, so completeness can be judged only after the loop. A
        // unit of 0 shows that the value was not given.
        if (!a->rate.unit || !a->flow_rate.unit) {
            *why = "admission-control needs a rate and a flow-rate";
            return false;
        }
        return true;
    } else if (k == "service-policy" || k == "service-fragment" || k == "fragment") {
        a->kind =
            k == "service-policy" ? PLWKR_ACTION_SERVICE_POLICY : PLWKR_ACTION_SERVICE_FRAGMENT;
        // "service-fragment" and "fragment" share one kind, and this flag alone tells which was
        // written. action_lines() reads it to choose the word again.
        a->flags = k == "service-fragment" ? PLWKR_SFRAG_FLAG_DEFINES : 0;
        if (w.size() != 2 || w[1].size() > 64) {
            *why = k + " takes one name of at most 64 characters";
            return false;
        }
        a->name = w[1];
        return true;
    } else if (k == "encap-sequence" || (k == "compress" && join(w, 1, w.size()) == "header ip")) {
        a->kind = k == "compress" ? PLWKR_ACTION_IPHC : PLWKR_ACTION_ENCAP_SEQ;
        return true;
    } else {
        for (const named &r : refused_actions)
            if (k == r.name && w.size() == 1) {
                a->kind = r.code;
                return true;
            }
        *why = "unknown action \"" + join(w, 0, w.size()) + "\"";
        return false;
    }
    if (i < w.size()) {
        *why = "unexpected \"" + w[i] + "\"";
        return false;
    }
    return true;
}

// Accepts two forms: a string for any action, or an object, which is reserved for police because
// its result lists do not fit into one line. In both forms the police defaults are set before the
// fields are read.
bool parse_action(const json &v, action *a, std::string *why)
{
    if (v.is_object()) {
        if (v.size() != 1 || !v.contains("police") || !v["police"].is_object()) {
            *why = "an action object is {\"police\": {...}}";
            return false;
        }
        a->kind = PLWKR_ACTION_POLICE;
        police_defaults(&a->pol);
        return parse_police_object(v["police"], &a->pol, why);
    }
    // split() is part of the test so that a string of blanks is refused too; parse_action_words()
    // reads w[0] without looking.
    if (!v.is_string() || split(v.get<std::string>()).empty()) {
        *why = "an action is a non-empty string or a police object";
        return false;
    }
    return parse_action_words(split(v.get<std::string>()), a, why);
}

// Adds `a` to the class: set and random-detect lines gather into one action each, at the place
// of the first; any other kind may appear once.
bool add_action(policy_class *pc, action a, std::string *why)
{
    for (action &have : pc->actions) {
        if (have.kind != a.kind)
            continue;
        if (a.kind == PLWKR_ACTION_SET) {
            // Each parsed set line brings exactly one entry, so testing for 8 before the push
            // keeps the total at 8, and a.sets[0] exists.
            if (have.sets.size() >= 8) {
                *why = "more than 8 set actions";
                return false;
            }
            have.sets.push_back(a.sets[0]);
            return true;
        }
        if (a.kind == PLWKR_ACTION_WRED) {
            have.ecn |= a.ecn;
            // A line with just "ecn" has no profile and is accepted even when 8 are present. The
            // limit is tested against profiles, not lines.
            if (!a.wred.empty() && have.wred.size() >= 8) {
                *why = "more than 8 random-detect profiles";
                return false;
            }
            have.wred.insert(have.wred.end(), a.wred.begin(), a.wred.end());
            return true;
        }
        *why = "a second action of the same kind";
        return false;
    }
    pc->actions.push_back(std::move(a));
    return true;
}

std::string at(const std::string &where, const std::string &field)
{
    return where + "." + field;
}

// Gives every refusal the form "<where>: <why>" and returns false, so that a parser can report and
// leave in one statement.
bool fail(std::string *err, const std::string &where, const std::string &why)
{
    *err = where + ": " + why;
    return false;
}

// Blanks must be refused because split() cuts there: a name with a blank could not be written as
// the single word that "service-policy" or "access-group ipv4" takes. An empty name is refused
// because an empty string means "no reference" in match::name and the colour fields.
bool check_name(const std::string &name, const std::string &where, std::string *err)
{
    if (name.empty() || name.size() > 64)
        return fail(err, where, "a name has 1 to 64 characters");
    for (char c : name)
        if (c <= ' ' || c == 0x7f)
            return fail(err, where, "a name has no blanks or control characters");
    return true;
}

} // namespace

// ---- Parsing --------------------------------------------------------------------------------

bool parse_class_map(const std::string &name, const json &value, const std::string &where,
                     class_map *out, std::string *err)
{
    *out = {};
    out->name = name;
    if (!check_name(name, where, err))
        return false;
    // check_tree() accepts class-default without a class map, and parse_policy_map() supplies the
    // class itself, so a definition under that name would clash with both.
    if (name == CLASS_DEFAULT)
        return fail(err, where, "\"class-default\" is implicit and cannot be defined");
    if (!value.is_object())
        return fail(err, where, "a class map is an object {\"mode\", \"match\"}");
    for (const auto &[key, _] : value.items())
        if (key != "mode" && key != "match")
            return fail(err, at(where, key), "unknown field");
    if (value.contains("mode")) {
        const json &m = value["mode"];
        // Comparing the JSON value directly also covers wrong types: a number or a list equals
        // neither string and is refused with the same message.
        if (m != "match-any" && m != "match-all")
            return fail(err, at(where, "mode"), "\"match-any\" or \"match-all\"");
        out->mode = m == "match-all" ? 1 : 0;
    }
    // One side of the choice is a temporary, so the result is a new value, not a reference into
    // `value`; binding it to a const reference keeps it alive to the end of the function. A
    // missing "match" becomes an empty list and is refused by the next test.
    const json &list = value.contains("match") ? value["match"] : json::array();
    if (!list.is_array() || list.empty() || list.size() > 8)
        return fail(err, at(where, "match"), "a list of 1 to 8 matches");
    for (size_t i = 0; i < list.size(); ++i) {
        std::string here = at(where, "match[" + std::to_string(i) + "]"), why;
        match m;
        if (!list[i].is_string())
            return fail(err, here, "a match is a string such as \"dscp 46\"");
        if (!parse_match(list[i].get<std::string>(), &m, &why))
            return fail(err, here, why);
        // "any" is in match_table so that it has a name for rendering, which makes parse_match()
        // accept it. This test keeps it out of configured class maps.
        if (m.kind == PLWKR_MATCH_ANY)
            return fail(err, here, "\"any\" is class-default's own match");
        out->matches.push_back(std::move(m));
    }
    return true;
}

// Builds the class list in the configured order, except that class-default goes last wherever it
// was written. After success the list has exactly one class-default, either the configured one or
// an empty one marked implicit. Class maps and child policies are referred to by name and checked
// by check_config().
bool parse_policy_map(const std::string &name, const json &value, const std::string &where,
                      policy_map *out, std::string *err)
{
    *out = {};
    out->name = name;
    if (!check_name(name, where, err))
        return false;
    if (!value.is_object())
        return fail(err, where, "a policy map is an object {\"classes\", \"attribute\"}");
    for (const auto &[key, _] : value.items())
        if (key != "classes" && key != "attribute")
            return fail(err, at(where, key), "unknown field");
    if (value.contains("attribute")) {
        if (!value["attribute"].is_boolean())
            return fail(err, at(where, "attribute"), "true or false");
        out->attribute = value["attribute"].get<bool>();
    }
    const json &list = value.contains("classes") ? value["classes"] : json::array();
    if (!list.is_array())
        return fail(err, at(where, "classes"), "a list of classes");
    // Tests the classes as written. An implicit class-default is not in this number, but
    // check_tree() counts it later along with the classes of child policies, so a map that passes
    // here can still be refused there.
    if (list.size() > PLWKR_MAX_CLASSES)
        return fail(err, at(where, "classes"),
                    qos_grouped(list.size()) + " classes, at most " +
                        qos_grouped(PLWKR_MAX_CLASSES));
    // The stand-by class-default. The loop replaces it if the operator configured one; otherwise
    // the `implicit` mark makes policy_map_json() leave it out, so that it is not written back as
    // if it had been configured.
    policy_class def;
    def.cmap = CLASS_DEFAULT;
    def.implicit = true;
    std::set<std::string> seen;
    for (size_t i = 0; i < list.size(); ++i) {
        std::string here = at(where, "classes[" + std::to_string(i) + "]"), why;
        const json &c = list[i];
        if (!c.is_object() || !c.contains("class") || !c["class"].is_string())
            return fail(err, here, "a class is an object {\"class\": <class map>, \"actions\"}");
        for (const auto &[key, _] : c.items())
            if (key != "class" && key != "actions")
                return fail(err, at(here, key), "unknown field");
        policy_class pc;
        pc.cmap = c["class"].get<std::string>();
        if (!check_name(pc.cmap, at(here, "class"), err))
            return false;
        // A class map may be used once per policy. This covers class-default too, so the
        // replacement of `def` below happens at most once.
        if (!seen.insert(pc.cmap).second)
            return fail(err, at(here, "class"), "class \"" + pc.cmap + "\" appears twice");
        const json &acts = c.contains("actions") ? c["actions"] : json::array();
        // The limit of 32 is on the entries as written. add_action() may gather several into one,
        // so the class can end up with fewer actions.
        if (!acts.is_array() || acts.size() > 32)
            return fail(err, at(here, "actions"), "a list of at most 32 actions");
        for (size_t k = 0; k < acts.size(); ++k) {
            std::string ahere = at(here, "actions[" + std::to_string(k) + "]");
            action a;
            // add_action() runs only if parsing succeeded, because it relies on a complete action.
            // Either step writes its reason to `why`, and the index in `ahere` is that of the
            // written entry.
            if (!parse_action(acts[k], &a, &why) || !add_action(&pc, std::move(a), &why))
                return fail(err, ahere, why);
        }
        if (pc.cmap == CLASS_DEFAULT)
            def = std::move(pc);
        else
            out->classes.push_back(std::move(pc));
    }
    // Appended after the loop so that class-default closes the list even if it was written first.
    out->classes.push_back(std::move(def));
    return true;
}

// Checks the type and the size of each entry but keeps the entries as text, in their order,
// without reading their syntax. The type matters later: check_cmap_refs() compares it with the
// kind of access-group match.
bool parse_access_list(const std::string &name, const json &value, const std::string &where,
                       access_list *out, std::string *err)
{
    *out = {};
    out->name = name;
    if (!check_name(name, where, err))
        return false;
    if (!value.is_object() || !value.contains("type") || !value["type"].is_string())
        return fail(err, where, "an access list is an object {\"type\", \"entries\"}");
    out->type = value["type"].get<std::string>();
    if (out->type != "ipv4" && out->type != "ipv6" && out->type != "ethernet-services")
        return fail(err, at(where, "type"), "\"ipv4\", \"ipv6\" or \"ethernet-services\"");
    for (const auto &[key, _] : value.items())
        if (key != "type" && key != "entries")
            return fail(err, at(where, key), "unknown field");
    const json &list = value.contains("entries") ? value["entries"] : json::array();
    if (!list.is_array())
        return fail(err, at(where, "entries"), "a list of entry strings");
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_string() || list[i].get<std::string>().empty())
            return fail(err, at(where, "entries[" + std::to_string(i) + "]"),
                        "an entry is a non-empty string such as \"permit ip any any\"");
        if (list[i].get<std::string>().size() > ACL_ENTRY_MAX_CHARS)
            return fail(err, at(where, "entries[" + std::to_string(i) + "]"),
                        "an entry has at most " + std::to_string(ACL_ENTRY_MAX_CHARS) +
                            " characters");
        out->entries.push_back(list[i].get<std::string>());
    }
    return true;
}

// Reads all three sections before it checks any reference, so items may name others that come
// later in the document or in another section. A missing section counts as empty. On failure
// `*out` holds whatever was read up to then and must not be used.
bool parse_config(const json &doc, const std::string &file, config *out, std::string *err)
{
    *out = {};
    if (!doc.is_object())
        return fail(err, file, "not a JSON object");
    for (const char *section : {"class_maps", "policy_maps", "access_lists"})
        if (doc.contains(section) && !doc[section].is_object())
            return fail(err, file + ": " + section, "an object of items by name");
    // Must be a named object: the lambda returns a reference, and the loops below walk through it.
    // With two const lvalues the choice yields a reference without a copy; a temporary in place of
    // `empty` would be gone before the loop starts.
    const json empty = json::object();
    auto section = [&](const char *s) -> const json & { return doc.contains(s) ? doc[s] : empty; };
    for (const auto &[name, v] : section("class_maps").items())
        if (!parse_class_map(name, v, file + ": class_maps." + name, &out->cmaps[name], err))
            return false;
    for (const auto &[name, v] : section("policy_maps").items())
        if (!parse_policy_map(name, v, file + ": policy_maps." + name, &out->pmaps[name], err))
            return false;
    for (const auto &[name, v] : section("access_lists").items())
        if (!parse_access_list(name, v, file + ": access_lists." + name, &out->acls[name], err))
            return false;
    // The messages of check_config() start at "class_maps." or "policy_maps." since it does not
    // know the file, so the file name is added here.
    if (!check_config(*out, err)) {
        *err = file + ": " + *err;
        return false;
    }
    return true;
}

// ---- Checking -------------------------------------------------------------------------------

namespace
{

bool check_cmap_refs(const config &cfg, const class_map &cm, std::string *err)
{
    for (const match &m : cm.matches) {
        // Of the match layouts, only the access-group ones fill in a name, so an empty name means
        // there is nothing to look up.
        if (m.name.empty())
            continue;
        auto it = cfg.acls.find(m.name);
        const char *want = m.kind == PLWKR_MATCH_IPV4_ACL   ? "ipv4"
                           : m.kind == PLWKR_MATCH_IPV6_ACL ? "ipv6"
                                                            : "ethernet-services";
        if (it == cfg.acls.end())
            return fail(err, "class_maps." + cm.name, "unknown access list \"" + m.name + "\"");
        if (it->second.type != want)
            return fail(err, "class_maps." + cm.name,
                        "access list \"" + m.name + "\" is not of type " + want);
    }
    return true;
}

// Counting the classes of a tree stops here: a refusal names the count up to it.
constexpr uint32_t TREE_COUNT_CEILING = 16 * PLWKR_MAX_CLASSES;

// Walks the child policies below `pm` at `depth`, counting classes (the caller checks the total
// against the limit, so that a refusal names it); `path` holds the policies above, so that a
// child naming one of them is a loop.
bool check_tree(const config &cfg, const policy_map &pm, uint32_t depth,
                std::vector<std::string> *path, uint32_t *classes, std::string *err)
{
    const std::string where = "policy_maps." + pm.name;
    // The top policy has depth 0 and each child one more. Together with the loop test this bounds
    // the recursion.
    if (depth >= PLWKR_MAX_DEPTH)
        return fail(err, where, "more than 4 levels of child policies");
    path->push_back(pm.name);
    for (const policy_class &pc : pm.classes) {
        // Not an error here: the walk ends with success and the caller refuses the total. The
        // counter stays above the ceiling, so each level above also stops at its next class. Names
        // behind this point go unchecked, which does no harm as the configuration is refused
        // anyway.
        if (++*classes > TREE_COUNT_CEILING)
            break;
        // class-default is exempt, as it has no class map and parse_class_map() refuses one by
        // that name.
        if (pc.cmap != CLASS_DEFAULT && !cfg.cmaps.count(pc.cmap))
            return fail(err, where, "unknown class map \"" + pc.cmap + "\"");
        for (const action &a : pc.actions) {
            // The test runs for each kind of action, not just police; where no colour was given
            // the strings are empty and skipped.
            for (const std::string *color : {&a.pol.conform_color, &a.pol.exceed_color})
                if (!color->empty() && !cfg.cmaps.count(*color))
                    return fail(err, where + ".class " + pc.cmap,
                                "unknown colour class map \"" + *color + "\"");
            if (a.kind != PLWKR_ACTION_SERVICE_POLICY)
                continue;
            auto child = cfg.pmaps.find(a.name);
            if (child == cfg.pmaps.end())
                return fail(err, where + ".class " + pc.cmap,
                            "unknown child policy \"" + a.name + "\"");
            // `path` includes `pm` itself, so a policy that names itself is found too. The test
            // comes before the recursion, so such a loop is reported as a loop and not as too many
            // levels.
            for (const std::string &above : *path)
                if (above == a.name) {
                    // Writes the way round, ending with the repeated name: with A above B and B
                    // naming A, the text is "A > B > A".
                    std::string loop;
                    for (const std::string &n : *path)
                        loop += n + " > ";
                    return fail(err, where + ".class " + pc.cmap,
                                "child policy \"" + a.name + "\" refers back to its parent (" +
                                    loop + a.name + ")");
                }
            if (!check_tree(cfg, child->second, depth + 1, path, classes, err))
                return false;
        }
    }
    // Takes `pm` off again so that a sibling class may use the same child; sharing is allowed,
    // only nesting in itself is not. The error returns skip this, which is fine because the whole
    // walk ends with them.
    path->pop_back();
    return true;
}

} // namespace

// Checks what a single item cannot show: that names exist, have the right type, form no loops and
// stay within the class limit as a whole tree. render_level() depends on this, since it follows
// child policies without a loop test of its own.
bool check_config(const config &cfg, std::string *err)
{
    for (const auto &[_, cm] : cfg.cmaps)
        if (!check_cmap_refs(cfg, cm, err))
            return false;
    // Each policy map is taken as the top of a tree, including those used as children elsewhere,
    // so path and count start anew every time. A policy that is not attached to any parent is
    // therefore checked as well.
    for (const auto &[_, pm] : cfg.pmaps) {
        std::vector<std::string> path;
        uint32_t classes = 0;
        if (!check_tree(cfg, pm, 0, &path, &classes, err))
            return false;
        // The count covers `pm` and its children at every level. If the walk stopped at the
        // ceiling the exact number is unknown, and the message says "more than" instead.
        if (classes > PLWKR_MAX_CLASSES)
            return fail(
                err, "policy_maps." + pm.name,
                (classes > TREE_COUNT_CEILING ? "more than " + qos_grouped(TREE_COUNT_CEILING)
                                              : qos_grouped(classes)) +
                    " classes with its child policies, at most " + qos_grouped(PLWKR_MAX_CLASSES));
    }
    return true;
}

// ---- Writing back and rendering -------------------------------------------------------------

const char *unit_name(uint32_t unit)
{
    for (const named &u : unit_table)
        if (u.code == unit)
            return u.name;
    return "";
}

// Returns the words that parse_match() accepts for this kind, so the result can be written back.
// The pointer refers to a literal in the table and stays valid.
const char *match_name_of(uint32_t kind)
{
    for (const match_kind &m : match_table)
        if (m.kind == kind)
            return m.name;
    return "?";
}

const char *set_name_of(uint32_t type)
{
    for (const set_field &f : set_table)
        if (f.type == type)
            return f.name;
    return "?";
}

// Gives one name per kind and does not see the action's flags, so "fragment" and
// "service-fragment" both give the latter. action_lines() has the full text.
const char *action_name_of(uint32_t kind)
{
    switch (kind) {
    case PLWKR_ACTION_SET:
        return "set";
    case PLWKR_ACTION_WRED:
        return "random-detect";
    case PLWKR_ACTION_ENCAP_SEQ:
        return "encap-sequence";
    case PLWKR_ACTION_PRIORITY:
        return "priority";
    case PLWKR_ACTION_IPHC:
        return "compress header ip";
    case PLWKR_ACTION_BW_REMAINING:
        return "bandwidth remaining";
    case PLWKR_ACTION_BANDWIDTH:
        return "bandwidth";
    case PLWKR_ACTION_QUEUE_LIMIT:
        return "queue-limit";
    case PLWKR_ACTION_SERVICE_FRAGMENT:
        return "service-fragment";
    case PLWKR_ACTION_POLICE:
        return "police";
    case PLWKR_ACTION_SHAPE:
        return "shape average";
    case PLWKR_ACTION_SERVICE_POLICY:
        return "service-policy";
    case PLWKR_ACTION_CAC:
        return "admission-control";
    }
    return "?";
}

namespace
{

// Writes the ratio with the word in front, as parse_param() reads it: unit 22 with value 5 gives
// "ratio 5", unit 7 with value 10 gives "10 mbps".
std::string param_text(const param &p)
{
    if (p.unit == 22)
        return "ratio " + std::to_string(p.value);
    return std::to_string(p.value) + " " + unit_name(p.unit);
}

void append_word(std::string *s, const std::string &w)
{
    s->push_back(' ');
    s->append(w);
}

std::string range_text(uint32_t lo, uint32_t hi)
{
    std::string r = std::to_string(lo);
    if (lo != hi) {
        r.push_back('-');
        r.append(std::to_string(hi));
    }
    return r;
}

// Writes a match in the one form that stands for all its spellings, and one that parse_match()
// reads again: numbers replace names, hex becomes decimal, and blanks are single. Lists that the
// kind does not use are empty and add nothing, so most fields need no test of the kind.
std::string match_text(const match &m)
{
    std::string s = (m.flags & PLWKR_MATCH_FLAG_NOT) ? "not " : "";
    s += match_name_of(m.kind);
    for (auto [lo, hi] : m.ranges)
        append_word(&s, range_text(lo, hi));
    for (uint8_t v : m.values)
        append_word(&s, std::to_string(v));
    for (uint16_t v : m.ethertypes)
        append_word(&s, std::to_string(v));
    // The bit needs a test of the kind, since 0 is a valid value and cannot be told from "not
    // set"; the same holds for the MAC bytes below.
    if (m.kind == PLWKR_MATCH_DEI)
        append_word(&s, std::to_string(m.bit));
    if (m.kind == PLWKR_MATCH_SRC_MAC || m.kind == PLWKR_MATCH_DST_MAC) {
        // The text needs 19 bytes: a blank, 17 characters of address and the closing zero.
        char buf[24];
        std::snprintf(buf, sizeof buf, " %02x:%02x:%02x:%02x:%02x:%02x", m.mac[0], m.mac[1],
                      m.mac[2], m.mac[3], m.mac[4], m.mac[5]);
        s += buf;
    }
    if (!m.name.empty())
        s += " " + m.name;
    if (m.kind == PLWKR_MATCH_FLOW_KEY) {
        for (auto [bit, word] : {std::pair{1, "src-ip"}, {2, "dst-ip"}, {4, "5-tuple"}})
            if (m.flow_keys & bit)
                s += std::string(" ") + word;
        // Both settings are written even if the operator gave none, so that the values in effect
        // are visible.
        s += " max-count " + std::to_string(m.flow_max_count) + " idle-timeout " +
             std::to_string(m.flow_idle_timeout);
    }
    return s;
}

// An extra value of 0 is left out, so "set cos 3 0" and "set cos 3" are written alike.
std::string set_text(uint32_t type, uint32_t value, uint32_t extra)
{
    std::string s = std::string("set ") + set_name_of(type) + " " + std::to_string(value);
    return extra ? s + " " + std::to_string(extra) : s;
}

std::string police_entry_text(const police_entry &e)
{
    if (e.action == PLWKR_POLICE_MARK)
        return set_text(e.set_type, e.value, e.extra);
    return e.action == PLWKR_POLICE_TRANSMIT ? "transmit"
           : e.action == PLWKR_POLICE_DROP   ? "drop"
                                             : "none";
}

// Both default types come back as "default"; whether thresholds follow it in the text tells them
// apart when it is parsed again.
const char *wred_name_of(uint32_t type)
{
    if (type == PLWKR_WRED_DEFAULT_THRESHOLDS)
        return "default";
    for (const named &n : wred_types)
        if (n.code == type)
            return n.name;
    return "?";
}

// The action in its written form(s), one line each; `rateless` leaves the rates out.
std::vector<std::string> action_lines(const action &a, bool rateless)
{
    // Puts the same "<rate>" in place of every rate, so two policies that differ only there render
    // alike. Queue limits and random-detect thresholds call param_text() directly and are shown in
    // both modes.
    auto rate = [&](const param &p) { return rateless ? std::string("<rate>") : param_text(p); };
    std::vector<std::string> out;
    switch (a.kind) {
    case PLWKR_ACTION_SET:
        for (const set_entry &e : a.sets)
            out.push_back(set_text(e.type, e.value, e.extra));
        break;
    case PLWKR_ACTION_WRED:
        // The flag gets its own line ahead of the profiles, wherever "random-detect ecn" stood in
        // the configuration.
        if (a.ecn)
            out.push_back("random-detect ecn");
        for (const wred_profile &p : a.wred) {
            std::string s = std::string("random-detect ") + wred_name_of(p.type);
            for (auto [lo, hi] : p.values)
                append_word(&s, range_text(lo, hi));
            // The plain default profile was read without thresholds, so there is nothing to print;
            // the other types, including the default with thresholds, have both.
            if (p.type != PLWKR_WRED_DEFAULT)
                s += " " + param_text(p.min_threshold) + " " + param_text(p.max_threshold);
            out.push_back(s);
        }
        break;
    case PLWKR_ACTION_PRIORITY:
        out.push_back("priority level " + std::to_string(a.level));
        break;
    case PLWKR_ACTION_BW_REMAINING:
        out.push_back("bandwidth remaining " + rate(a.rate));
        break;
    case PLWKR_ACTION_BANDWIDTH:
        out.push_back("bandwidth " + rate(a.rate));
        break;
    case PLWKR_ACTION_QUEUE_LIMIT:
        out.push_back("queue-limit " + param_text(a.rate));
        break;
    case PLWKR_ACTION_SHAPE:
        // An unset burst has unit 0 and is left out, which matches the optional part of the
        // grammar.
        out.push_back("shape average " + rate(a.rate) +
                      (a.burst.unit ? " burst " + rate(a.burst) : ""));
        break;
    case PLWKR_ACTION_SERVICE_POLICY:
        out.push_back("service-policy " + a.name);
        break;
    case PLWKR_ACTION_SERVICE_FRAGMENT:
        out.push_back((a.flags & PLWKR_SFRAG_FLAG_DEFINES ? "service-fragment " : "fragment ") +
                      a.name);
        break;
    case PLWKR_ACTION_CAC:
        out.push_back("admission-control rate " + rate(a.rate) + " flow-rate " + rate(a.flow_rate) +
                      " idle-timeout " + std::to_string(a.idle_timeout));
        break;
    case PLWKR_ACTION_ENCAP_SEQ:
        out.push_back("encap-sequence");
        break;
    case PLWKR_ACTION_IPHC:
        out.push_back("compress header ip");
        break;
    // This line is for reading: it shows the result lists in brackets, which parse_police_words()
    // does not accept. What is written back to the configuration comes from police_json().
    case PLWKR_ACTION_POLICE: {
        const police &p = a.pol;
        std::string s = "police";
        for (auto [word, v] : {std::pair{"rate", &p.cir},
                               {"burst", &p.bc},
                               {"peak-rate", &p.pir},
                               {"peak-burst", &p.be}})
            if (v->unit)
                s += std::string(" ") + word + " " + rate(*v);
        if (p.sbuck_type)
            s += std::string(" bucket ") +
                 (p.sbuck_type == PLWKR_SBUCK_DEFINES ? "define " : "refer ") + p.sbuck_name;
        for (auto [word, list] : {std::pair{"conform-action", &p.conform},
                                  {"exceed-action", &p.exceed},
                                  {"violate-action", &p.violate}}) {
            s += std::string(" ") + word + " [";
            for (size_t i = 0; i < list->size(); ++i) {
                s += i ? ", " : "";
                s += police_entry_text((*list)[i]);
            }
            s += "]";
        }
        if (!p.conform_color.empty())
            s += " conform-color " + p.conform_color;
        if (!p.exceed_color.empty())
            s += " exceed-color " + p.exceed_color;
        if (p.flags & PLWKR_POLICE_FLAG_CONFORM_AWARE)
            s += " child-conform-aware";
        out.push_back(s);
        break;
    }
    default:
        for (const named &r : refused_actions)
            if (r.code == a.kind)
                out.push_back(r.name);
        break;
    }
    return out;
}

// Writes a policer in the object form that parse_police_object() reads, also when it was
// configured as one line. Rates, bucket, colours and flag are left out when unset.
json police_json(const police &p)
{
    json o = json::object();
    for (auto [word, v] : {std::pair{"rate", &p.cir},
                           {"burst", &p.bc},
                           {"peak-rate", &p.pir},
                           {"peak-burst", &p.be}})
        if (v->unit)
            o[word] = param_text(*v);
    if (p.sbuck_type)
        o["bucket"] =
            std::string(p.sbuck_type == PLWKR_SBUCK_DEFINES ? "define " : "refer ") + p.sbuck_name;
    // The lists are written even when empty. If an empty conform or exceed list were left out,
    // reading the object again would bring back the transmit or drop of police_defaults().
    for (auto [word, list] : {std::pair{"conform-action", &p.conform},
                              {"exceed-action", &p.exceed},
                              {"violate-action", &p.violate}}) {
        json l = json::array();
        for (const police_entry &e : *list)
            l.push_back(police_entry_text(e));
        o[word] = l;
    }
    if (!p.conform_color.empty())
        o["conform-color"] = p.conform_color;
    if (!p.exceed_color.empty())
        o["exceed-color"] = p.exceed_color;
    if (p.flags & PLWKR_POLICE_FLAG_CONFORM_AWARE)
        o["child-conform-aware"] = true;
    return o;
}

// Appends one policy to `*out` and calls itself for child policies. The recursion has no stop of
// its own, so `cfg` must have passed check_config(), which refuses loops. Names that are not found
// are skipped without an error.
void render_level(const config &cfg, const policy_map &pm, int indent, bool rateless,
                  std::string *out)
{
    std::string pad(size_t(indent), ' ');
    *out += pad + "policy-map " + pm.name + (pm.attribute ? " attribute" : "") + "\n";
    for (const policy_class &pc : pm.classes) {
        *out += pad + " class " + pc.cmap;
        auto cm = cfg.cmaps.find(pc.cmap);
        // class-default has no class map and is shown by name alone.
        if (cm != cfg.cmaps.end()) {
            *out += cm->second.mode ? " match-all:" : " match-any:";
            for (size_t i = 0; i < cm->second.matches.size(); ++i) {
                *out += i ? ", " : " ";
                *out += match_text(cm->second.matches[i]);
            }
        }
        *out += "\n";
        for (const action &a : pc.actions) {
            for (const std::string &line : action_lines(a, rateless))
                *out += pad + "  " + line + "\n";
            if (a.kind == PLWKR_ACTION_SERVICE_POLICY) {
                auto child = cfg.pmaps.find(a.name);
                // The child goes directly below its "service-policy" line. Three more blanks place
                // it under the action, which itself is indented by two.
                if (child != cfg.pmaps.end())
                    render_level(cfg, child->second, indent + 3, rateless, out);
            }
        }
        // The colour class maps follow after all actions, with their matches spelled out, because
        // the police line shows only their names. An empty colour name finds nothing, as
        // check_name() lets no class map have one.
        for (const action &a : pc.actions)
            for (const std::string *color : {&a.pol.conform_color, &a.pol.exceed_color}) {
                auto c = cfg.cmaps.find(*color);
                if (c == cfg.cmaps.end())
                    continue;
                *out += pad + "  colour " + *color + ":";
                for (const match &m : c->second.matches) {
                    *out += ' ';
                    *out += match_text(m);
                }
                *out += '\n';
            }
    }
}

} // namespace

// Writes the form that parse_class_map() reads. The mode is always given, even when it was left
// out in the input and is the default "match-any".
json class_map_json(const class_map &cm)
{
    json list = json::array();
    for (const match &m : cm.matches)
        list.push_back(match_text(m));
    return {{"mode", cm.mode ? "match-all" : "match-any"}, {"match", list}};
}

json policy_map_json(const policy_map &pm)
{
    json classes = json::array();
    for (const policy_class &pc : pm.classes) {
        // An implicit class-default was added by parse_policy_map() and will be added again on
        // reading. One that the operator wrote is kept, though at the end of the list.
        if (pc.implicit)
            continue;
        json acts = json::array();
        for (const action &a : pc.actions) {
            // Police goes out as an object because its one-line text from action_lines() cannot be
            // parsed again. For the other kinds each line becomes a string of its own, which
            // add_action() gathers again on reading.
            if (a.kind == PLWKR_ACTION_POLICE) {
                acts.push_back({{"police", police_json(a.pol)}});
                continue;
            }
            for (const std::string &line : action_lines(a, false))
                acts.push_back(line);
        }
        classes.push_back({{"class", pc.cmap}, {"actions", acts}});
    }
    json o = {{"classes", classes}};
    if (pm.attribute)
        o["attribute"] = true;
    return o;
}

// Braced pairs that each start with a string become a JSON object, not an array of arrays. Both
// fields are copied unchanged, as parse_access_list() stored them.
json access_list_json(const access_list &acl)
{
    return {{"type", acl.type}, {"entries", acl.entries}};
}

// Renders the named policy with its child policies, the top one at indent 0. An unknown name gives
// an empty string, which a found policy cannot give, since its "policy-map" line is written in any
// case.
std::string render_policy(const config &cfg, const std::string &pmap_name, bool rateless)
{
    std::string out;
    auto pm = cfg.pmaps.find(pmap_name);
    if (pm != cfg.pmaps.end())
        render_level(cfg, pm->second, 0, rateless, &out);
    return out;
}

} // namespace qc
