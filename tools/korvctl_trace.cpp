/*
 * Turns raw trace records into labelled text in two stages: korvctl_trace collects all the lines
 * of a buffer, then passes them one by one through korvctl_trace_line. The lines come from the
 * request callback or, when that reports no answer, from a log file, and both sources share the
 * same formatting. Formatting a record looks its id up in a constant table, splits the remaining
 * text into words and pairs those words by position with the field names taken from the point's
 * comment. The table is the only shared state, so lines can be formatted in any order.
 */
#include "tools/korvctl_trace.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "common/result_text.h"

namespace
{

struct trace_point {
    uint32_t id;
    const char *name;
    const char *where; // the source file that declares it
    const char *comment;
};

// The rows must be in ascending id order, because korvctl_trace_line finds a point by binary
// search.
constexpr trace_point trace_points[] = {
#include "trace_points.inc"
};

// The words a point records, named by the leading parenthesised list of its comment ("(rc,
// ifh, dir) ..."); none without one.
std::vector<std::string> fields_of(std::string_view comment)
{
    std::vector<std::string> out;
    size_t end = comment.find(')');
    // The list counts only when the parenthesis is the very first character; one later in the
    // comment is prose.
    if (comment.empty() || comment[0] != '(' || end == std::string_view::npos)
        return out;
    std::string field;
    for (char c : comment.substr(1, end - 1)) {
        if (c == ',') {
            out.push_back(field);
            field.clear();
        } else if (c != ' ') {
            field += c;
        }
    }
    // An empty name between two commas is kept, so later names stay aligned with their words,
    // while an empty last one is dropped: "()" gives no fields.
    if (!field.empty())
        out.push_back(field);
    return out;
}

// A result code's word with its name, as the logs name it: "0x4fe10400(QOS_EA_ERR_INVALID)".
// 0 and codes the table does not know stay as they are.
std::string with_code_name(const std::string &word)
{
    if (word.size() < 3 || word.compare(0, 2, "0x") != 0)
        return word;
    uint32_t rc = uint32_t(std::strtoul(word.c_str(), nullptr, 16));
    const char *name = rc ? qos_rc_name(rc) : nullptr;
    return name ? word + "(" + name + ")" : word;
}

// Splits the argument words of a record: " 0x<hex>" numbers and " \"<text>\"" strings (a
// string ends at the quote that the end of the line or the next word follows).
std::vector<std::string> words_of(std::string_view rest)
{
    std::vector<std::string> out;
    while (!rest.empty()) {
        if (rest[0] == ' ') {
            rest.remove_prefix(1);
            continue;
        }
        size_t end;
        if (rest[0] == '"') {
            end = 1;
            // A quote inside the text does not end the string: in "a "b" c" 0x1 the quotes around
            // b are passed over, since neither a word nor the line's end follows them.
            for (;; end++) {
                end = rest.find('"', end);
                if (end == std::string_view::npos) {
                    // Without a closing quote the string takes the rest of the line; the increment
                    // after the loop brings the end up to the full size.
                    end = rest.size() - 1;
                    break;
                }
                std::string_view after = rest.substr(end + 1);
                if (after.empty() || after.substr(0, 3) == " 0x" || after.substr(0, 2) == " \"")
                    break;
            }
            end++;
        } else {
            end = std::min(rest.find(' '), rest.size());
        }
        out.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return out;
}

bool is_stamp(std::string_view s)
{
    // Checks the length and most separators, not the digits. The 25 characters include the space
    // after the Z, so the stamp can be put back in front of the sequence number as it is.
    return s.size() >= 25 && s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' &&
           s[19] == '.' && s[23] == 'Z' && s[24] == ' ';
}

std::string channel_of(const std::string &buffer)
{
    if (buffer.find('/') != std::string::npos)
        return buffer;
    return "qos_ea/korvane_" + buffer;
}

} // namespace

std::string korvctl_trace_line(std::string_view line)
{
    std::string_view rest = line;
    std::string stamp;
    if (is_stamp(rest)) {
        stamp = std::string(rest.substr(0, 25));
        rest.remove_prefix(25);
    }
    size_t id_at = rest.find(" id 0x");
    if (rest.empty() || rest[0] != '#' || id_at == std::string_view::npos)
        return std::string(line);
    std::string seq(rest.substr(0, id_at));
    // Skips the six characters of " id 0x", leaving the bare hex digits first.
    rest.remove_prefix(id_at + 6);
    size_t id_end = std::min(rest.find(' '), rest.size());
    std::string hex(rest.substr(0, id_end));
    rest.remove_prefix(id_end);
    uint32_t id = uint32_t(std::strtoul(hex.c_str(), nullptr, 16));

    const trace_point *point =
        std::lower_bound(std::begin(trace_points), std::end(trace_points), id,
                         [](const trace_point &p, uint32_t want) { return p.id < want; });
    // The search returns the first id not below the wanted one, so an unknown id lands on a
    // neighbour or the end and must be rejected here.
    if (point == std::end(trace_points) || point->id != id)
        point = nullptr;
    std::string out = stamp + seq + " 0x" + hex;
    std::vector<std::string> fields;
    if (point) {
        out += std::string(" ") + point->name;
        fields = fields_of(point->comment);
    }
    std::vector<std::string> words = words_of(rest);
    for (size_t k = 0; k < words.size(); k++) {
        // The index still advances over a dropped word: with fields (rc, _, dir) the third word is
        // still labelled dir.
        if (k < fields.size() && fields[k] == "_")
            continue; // a word the writer records where it has nothing to say
        out += ' ';
        if (k < fields.size())
            out += fields[k] + "=" + (fields[k] == "rc" ? with_code_name(words[k]) : words[k]);
        else
            out += words[k];
    }
    return out;
}

int korvctl_trace(const std::vector<std::string> &args, const std::string &program,
                  const std::function<plat::json(const plat::json &)> &request,
                  const std::string &dir)
{
    if (args.size() != 1 || args[0].empty())
        return 2;
    std::string channel = channel_of(args[0]);
    std::vector<std::string> lines;
    plat::json answer = request({{"cmd", "log_read"}, {"channel", channel}});
    if (answer.contains("lines") && answer["lines"].is_array()) {
        // Only the exact error "no answer" leads to the file below; any other refusal is printed
        // and returns 1, so old records are not shown in place of a program's reply.
        for (const plat::json &l : answer["lines"])
            lines.push_back(l.is_string() ? l.get<std::string>() : l.dump());
    } else if (answer.value("error", "") != "no answer") {
        std::fprintf(stderr, "korvctl: %s: %s\n", program.c_str(),
                     answer.value("error", answer.dump()).c_str());
        return 1;
    } else {
        // No program answers: its buffer's file, as the capture names it.
        std::string file = channel;
        // The channel becomes a single file name: qos_ea/korvane_err is read from
        // log/qos_ea_korvane_err.log under the directory.
        for (char &c : file)
            if (c == '/' || c == '\\' || c == ' ')
                c = '_';
        std::string path = dir + "/log/" + file + ".log";
        std::ifstream f(path);
        if (!f) {
            std::fprintf(stderr, "korvctl: no %s answers on %s and %s cannot be read\n",
                         program.c_str(), dir.c_str(), path.c_str());
            return 1;
        }
        for (std::string l; std::getline(f, l);)
            lines.push_back(l);
    }
    for (const std::string &l : lines)
        std::printf("%s\n", korvctl_trace_line(l).c_str());
    return 0;
}
