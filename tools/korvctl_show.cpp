#include "tools/korvctl_show.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/if_qos.h"
#include "common/result_text.h"

namespace
{

using plat::json;

std::vector<uint8_t> from_hex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((uint8_t)std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

uint32_t be32(const std::vector<uint8_t> &b, size_t off)
{
    if (off + 4 > b.size())
        return 0;
    return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 |
           b[off + 3];
}

uint16_t be16(const std::vector<uint8_t> &b, size_t off)
{
    return off + 2 > b.size() ? 0 : uint16_t(b[off] << 8 | b[off + 1]);
}

// "1234567" -> "1,234,567".
std::string grouped(uint64_t v)
{
    std::string digits = std::to_string(v), out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::string kbps_text(uint32_t kbps)
{
    char buf[64];
    if (kbps >= 1000000 && kbps % 1000000 == 0)
        std::snprintf(buf, sizeof buf, "%u Gbps", kbps / 1000000);
    else if (kbps >= 1000 && kbps % 1000 == 0)
        std::snprintf(buf, sizeof buf, "%u Mbps", kbps / 1000);
    else
        std::snprintf(buf, sizeof buf, "%s kbps", grouped(kbps).c_str());
    return buf;
}

// Reads one path; on a refusal prints the code and returns false.
bool read_path(const korvctl_request_fn &request, const char *op, const std::string &path,
               json *items)
{
    json ans = request({{"cmd", "edm.read"}, {"op", op}, {"path", "/oper/qosea/" + path}});
    if (ans.value("ok", false) != true) {
        uint32_t rc =
            ans.contains("rc") && ans["rc"].is_number_unsigned() ? ans["rc"].get<uint32_t>() : 0;
        std::fprintf(stderr, "korvctl: show %s refused: %s\n", path.c_str(),
                     rc ? qos_rc_describe(rc).c_str() : ans.value("error", "no answer").c_str());
        return false;
    }
    *items = ans["items"];
    return true;
}

void print(const json &out, bool json_out,
           const std::vector<std::pair<std::string, std::string>> &lines)
{
    if (json_out) {
        std::printf("%s\n", out.dump(2).c_str());
        return;
    }
    size_t width = 0;
    for (const auto &[k, v] : lines)
        width = std::max(width, k.size());
    for (const auto &[k, v] : lines)
        std::printf("%-*s  %s\n", (int)width + 1, (k + ":").c_str(), v.c_str());
}

const char *const STATE_NAMES[] = {"uninitialised",    "initialising",       "in sync",
                                   "out of sync",      "replaying",          "modify: all up",
                                   "modify: IIR down", "modify: IM/PRM down"};

int show_ha(bool json_out, const korvctl_request_fn &request)
{
    json items;
    if (!read_path(request, "get", "ha/state", &items) || items.empty())
        return 1;
    std::vector<uint8_t> b = from_hex(items[0]["hex"]);
    uint32_t state = be32(b, 0);
    const char *name = state < 8 ? STATE_NAMES[state] : "unknown";
    auto up = [](uint32_t v) { return std::string(v ? "up" : "down"); };
    json out = {{"state", name},          {"last_event", be32(b, 4)},
                {"prm", up(be32(b, 8))},  {"uidb", up(be32(b, 12))},
                {"np", up(be32(b, 16))},  {"iir_end_of_replay", be32(b, 20) != 0},
                {"deferred", be32(b, 24)}};
    print(out, json_out,
          {{"state", name},
           {"last event", std::to_string(be32(b, 4))},
           {"resource manager", up(be32(b, 8))},
           {"micro-IDB", up(be32(b, 12))},
           {"network processors", up(be32(b, 16))},
           {"IIR end of replay", be32(b, 20) ? "yes" : "no"},
           {"deferred interfaces", grouped(be32(b, 24))}});
    return 0;
}

int show_capability(bool json_out, const korvctl_request_fn &request)
{
    json items;
    if (!read_path(request, "datalist", "capability", &items) || items.empty())
        return 1;
    std::vector<uint8_t> b = from_hex(items[0]["hex"]);
    static const char *const names[] = {
        "policy maps",           "policy levels",      "policy name length",
        "classes per child",     "classes per policy", "classes per grandparent",
        "policers per class",    "marks per class",    "matches per class",
        "class-map name length", "bundle members",     "instance name length"};
    json out = json::object();
    std::vector<std::pair<std::string, std::string>> lines;
    for (size_t i = 0; i < 12; i++) {
        out[names[i]] = be32(b, 4 * i);
        lines.push_back({names[i], grouped(be32(b, 4 * i))});
    }
    print(out, json_out, lines);
    return 0;
}

int show_inconsistency(bool json_out, const korvctl_request_fn &request)
{
    json items;
    if (!read_path(request, "get", "inc/sum", &items) || items.empty())
        return 1;
    std::vector<uint8_t> b = from_hex(items[0]["hex"]);
    json out = json::object();
    std::vector<std::pair<std::string, std::string>> lines;
    for (size_t bit = 0; bit < 32 && 2 * bit + 1 < b.size(); bit++) {
        // The counters travel in the agent's own byte order (little-endian here).
        uint16_t n = uint16_t(b[2 * bit] | b[2 * bit + 1] << 8);
        if (!n)
            continue;
        out["bit " + std::to_string(bit)] = n;
        lines.push_back({"bit " + std::to_string(bit), grouped(n) + " interfaces"});
    }
    if (lines.empty())
        lines.push_back({"inconsistencies", "none"});
    print(out, json_out, lines);
    return 0;
}

int show_interface(const std::string &ifh_text, const std::string &dir_text, bool json_out,
                   const korvctl_request_fn &request)
{
    errno = 0;
    char *end = nullptr;
    unsigned long long ifh = std::strtoull(ifh_text.c_str(), &end, 0);
    if (errno || *end || ifh == 0 || ifh > UINT32_MAX ||
        (dir_text != "input" && dir_text != "output")) {
        std::fprintf(stderr, "korvctl: show interface <ifh> [input|output]\n");
        return 2;
    }
    uint32_t dir = dir_text == "output";
    char path[160];
    std::snprintf(path, sizeof path,
                  "interface/0x%llx/bundle_parent/0/pwhe_ifh/0/direction/%u/host_link/0/np/none",
                  ifh, dir);
    json items;
    if (!read_path(request, "datalist", path, &items))
        return 1;
    const json *rec = nullptr;
    size_t classes = 0;
    for (const json &it : items) {
        if (it["name"] == "if_qos" && !rec)
            rec = &it;
        if (it["name"] == "class_info")
            classes++;
    }
    if (!rec) {
        std::fprintf(stderr, "korvctl: no %s policy on interface 0x%llx\n", dir_text.c_str(), ifh);
        return 1;
    }
    std::vector<uint8_t> b = from_hex((*rec)["hex"]);
    std::string policy;
    for (size_t i = offsetof(if_qos, policy_name);
         i < offsetof(if_qos, policy_name) + QOS_POLICY_NAME_SIZE && i < b.size() && b[i]; i++)
        policy += (char)b[i];
    uint32_t bw = be32(b, offsetof(if_qos, intf_kbps_configured));
    uint32_t programmed = be32(b, offsetof(if_qos, intf_kbps_programed));
    uint32_t flags = be32(b, offsetof(if_qos, show_err_flag));
    char ifh_hex[16];
    std::snprintf(ifh_hex, sizeof ifh_hex, "0x%llx", ifh);
    json out = {{"interface", ifh_hex},
                {"direction", dir_text},
                {"policy", policy},
                {"classes", classes},
                {"num_classes", be16(b, offsetof(if_qos, num_classes))},
                {"bandwidth_kbps", bw},
                {"programmed_kbps", programmed},
                {"inconsistency_bits", flags}};
    print(out, json_out,
          {{"interface", std::string(ifh_hex) + " " + dir_text},
           {"policy", policy},
           {"classes", grouped(classes)},
           {"bandwidth", kbps_text(bw)},
           {"programmed", kbps_text(programmed)},
           {"inconsistency", flags ? "bits " + std::to_string(flags) : std::string("none")}});
    return 0;
}

} // namespace

int korvctl_show(const std::vector<std::string> &args, bool json_out,
                 const korvctl_request_fn &request)
{
    if (args.empty())
        return 2;
    if (args[0] == "ha" && args.size() == 1)
        return show_ha(json_out, request);
    if (args[0] == "capability" && args.size() == 1)
        return show_capability(json_out, request);
    if (args[0] == "inconsistency" && args.size() == 1)
        return show_inconsistency(json_out, request);
    if (args[0] == "interface" && (args.size() == 2 || args.size() == 3))
        return show_interface(args[1], args.size() == 3 ? args[2] : "input", json_out, request);
    return 2;
}
