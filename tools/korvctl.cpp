// korvctl: sends one control request to a running program and prints its answer.
//
//   korvctl [-d <runtime dir>] [-t <timeout ms>] <program> '<json request>'
//   korvctl <program> <command>            (shorthand for '{"cmd": "<command>"}')
//   korvctl -e <code> [<code> ...]         (the name and sentence of result codes)
//   korvctl <program> show <what> [...] [--json]   (the agent's show data, readable; see
//                                            korvctl_show.h)
//   korvctl <program> clear NAME [input|output]      (an interface's counters, and simulated
//   korvctl <program> traffic NAME ... CLASS PACKETS  traffic through a class; korvctl_counters.h)
//   korvctl <program> trace BUFFER                   (a trace buffer with its records named:
//                                                    ev, err, int, pmod or a channel name;
//                                                    korvctl_trace.h)
//
// The runtime directory defaults to $KORV_RUNTIME_DIR, then "./run". A program that is not
// running there is reported at once. A refusal that carries a result code ("rc") gets the code's
// name and sentence on standard error. Exit codes: 0 when the answer says "ok": true (with -e:
// every code is known; for "ready": the program is ready), 1 when it says false (with -e: a code
// is unknown or not a number; for "ready": not ready yet), 2 for a usage error, no such program
// or no answer. --help and --version print and exit 0.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/result_text.h"
#include "platform/ctl/ctl_client.h"
#include "platform/ctl/program.h"
#include "tools/korvctl_counters.h"
#include "tools/korvctl_show.h"
#include "tools/korvctl_trace.h"

namespace
{

const char *const USAGE = "usage: korvctl [-d runtime_dir] [-t timeout_ms] <program> "
                          "'<json request>' | <command> | show <what> [--json]\n"
                          "       korvctl <program> clear NAME [input|output]\n"
                          "       korvctl <program> trace ev|err|int|pmod|CHANNEL\n"
                          "       korvctl <program> traffic NAME [input|output] CLASS PACKETS "
                          "[bytes N] [exceed N] [violate N] [drops N] [wred N] [via MEMBER]\n"
                          "       korvctl -e <result code> ...\n"
                          "       korvctl --help | --version\n";

int usage()
{
    std::fputs(USAGE, stderr);
    return 2;
}

int help()
{
    std::fputs(USAGE, stdout);
    std::fputs(
        "\nkorvctl: sends one request to a running program (korvane, pellum, tallyra_host) on its\n"
        "control socket <runtime dir>/ctl/<program>.sock and prints the answer, one line of JSON.\n"
        "The runtime directory is -d, else $KORV_RUNTIME_DIR, else ./run; -t bounds the wait for\n"
        "the answer (default 10000 ms). \"show\" prints the agent's show data for a person.\n"
        "Exit 0 when the answer says \"ok\": true (\"ready\": when the program is ready), 1 when\n"
        "it says false (\"ready\": not ready yet), 2 for a usage error or no answer, so that\n"
        "  until korvctl korvane ready; do sleep 1; done\n"
        "waits for the agent to take attachments. docs/control-protocol.md lists the commands.\n",
        stdout);
    return 0;
}

// The exit code of a "ready" request: 0 only when the program says it is ready; while it is not,
// what it waits for goes to standard error.
int ready_exit_code(const std::string &program, const plat::json &answer)
{
    // Ready on the policies in effect, with a file on disk the next start refuses: said, the exit
    // code unchanged.
    if (answer.contains("config_file_error") && answer["config_file_error"].is_string())
        std::fprintf(stderr,
                     "korvctl: warning: config.json on disk does not hold together: %s; a start "
                     "on it refuses every attachment until it is corrected\n",
                     answer["config_file_error"].get<std::string>().c_str());
    if (answer.value("ok", false) && answer.value("ready", false) == true)
        return 0;
    std::string waits;
    if (answer.contains("waiting_for") && answer["waiting_for"].is_array())
        for (const plat::json &w : answer["waiting_for"])
            if (w.is_string())
                waits += (waits.empty() ? "" : ", ") + w.get<std::string>();
    std::fprintf(stderr, "korvctl: %s is not ready%s%s\n", program.c_str(),
                 waits.empty() ? "" : ": it waits for ", waits.c_str());
    return 1;
}

// Prints "0x%08x NAME: sentence" per code, from the table the logs and replies use.
int explain(int argc, char **argv)
{
    int rc = 0;
    for (int i = 0; i < argc; i++) {
        char *end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(argv[i], &end, 0);
        if (errno || end == argv[i] || *end || v > UINT32_MAX) {
            std::fprintf(stderr, "korvctl: %s is not a result code\n", argv[i]);
            rc = 1;
            continue;
        }
        const char *name = qos_rc_name(uint32_t(v));
        std::printf("0x%08llx %s: %s\n", v, name ? name : "(unknown)", qos_rc_text(uint32_t(v)));
        if (!name)
            rc = 1;
    }
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    const char *env = std::getenv("KORV_RUNTIME_DIR");
    std::string dir = env && *env ? env : "./run";
    int timeout_ms = 10000;
    bool codes = false;
    const option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
    for (int opt; (opt = getopt_long(argc, argv, "+d:t:eh", long_options, nullptr)) != -1;) {
        if (opt == 'd') {
            dir = optarg;
        } else if (opt == 't') {
            timeout_ms = std::atoi(optarg);
        } else if (opt == 'e') {
            codes = true;
        } else if (opt == 'h') {
            return help();
        } else if (opt == 'V') {
            std::printf("korvctl %s\n", plat_program_version());
            return 0;
        } else {
            return usage();
        }
    }
    if (codes)
        return optind < argc ? explain(argc - optind, argv + optind) : usage();
    if (argc - optind < 2 || timeout_ms <= 0)
        return usage();
    std::string program = argv[optind];
    std::string text = argv[optind + 1];
    if (program.empty() || program.find('/') != std::string::npos)
        return usage();
    if (text == "show" || text == "clear" || text == "traffic" || text == "trace") {
        std::vector<std::string> args;
        bool json_out = false;
        for (int i = optind + (text == "show" || text == "trace" ? 2 : 1); i < argc; i++) {
            if (std::string(argv[i]) == "--json")
                json_out = true;
            else
                args.push_back(argv[i]);
        }
        // One connection for every request of the command.
        std::string path = plat::ctl_socket_path(dir, program);
        int fd = -1;
        auto request = [&](const plat::json &req) {
            plat::json answer = {{"ok", false}, {"error", "no answer"}};
            if (fd < 0)
                fd = plat::ctl_client_connect(path, 0);
            if (fd >= 0 && !plat::ctl_client_request(fd, req, &answer, timeout_ms)) {
                close(fd);
                fd = -1;
            }
            return answer;
        };
        int rc = text == "show"    ? korvctl_show(args, json_out, request, dir)
                 : text == "trace" ? korvctl_trace(args, program, request, dir)
                                   : korvctl_counters(args, json_out, request, dir, timeout_ms);
        if (fd >= 0)
            close(fd);
        return rc == 2 ? usage() : rc;
    }
    if (argc - optind != 2)
        return usage();

    plat::json request;
    if (!text.empty() && text[0] == '{') {
        request = plat::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (request.is_discarded() || !request.is_object()) {
            std::fprintf(stderr, "korvctl: the request is not a JSON object\n");
            return 2;
        }
    } else {
        request = {{"cmd", text}};
    }
    std::string path = plat::ctl_socket_path(dir, program);
    // A program that is not running has no socket, or left one nobody listens on: say so at
    // once instead of waiting for it.
    int fd = plat::ctl_client_connect(path, 0);
    if (fd < 0) {
        int err = errno;
        std::fprintf(stderr,
                     "korvctl: no %s is running on the runtime directory %s (%s: %s)\n"
                     "korvctl: name the runtime directory with -d <dir> or KORV_RUNTIME_DIR\n",
                     program.c_str(), dir.c_str(), path.c_str(),
                     err == ENOENT ? "no such socket" : std::strerror(err));
        return 2;
    }
    plat::json answer;
    bool answered = plat::ctl_client_request(fd, request, &answer, timeout_ms);
    close(fd);
    std::printf("%s\n", answer.dump().c_str());
    if (!answered)
        return 2;
    if (request.value("cmd", "") == "ready")
        return ready_exit_code(program, answer);
    bool ok = answer.value("ok", false);
    if (!ok && answer.contains("rc") && answer["rc"].is_number_unsigned())
        std::fprintf(stderr, "korvctl: %s\n",
                     qos_rc_describe(answer["rc"].get<uint32_t>()).c_str());
    return ok ? 0 : 1;
}
