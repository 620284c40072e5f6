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
// running there is reported at once, one that is starting (it holds its lock) with its pid; -t
// bounds each request, the connect included, and a request sent without an answer in time is
// said to be possibly carried out still. A refusal that carries a result code ("rc") gets the
// code's name and sentence on standard error. Exit codes: 0 when the answer says "ok": true (with
// -e: every code is known; for "ready": the program is ready), 1 when it says false (with -e: a
// code is unknown or not a number; for "ready": not ready yet or starting), 2 for a usage error, no
// such program or no answer (show, clear and traffic as well). --help and --version print and exit
// 0.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/result_text.h"
#include "platform/ctl/ctl_client.h"
#include "platform/ctl/program.h"
#include "tools/korvctl_card.h"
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
        "The runtime directory is -d, else $KORV_RUNTIME_DIR, else ./run; -t bounds each\n"
        "request, the connect included (default 10000 ms). \"show\" prints the agent's show\n"
        "data for a person.\n"
        "Exit 0 when the answer says \"ok\": true (\"ready\": when the program is ready), 1 when\n"
        "it says false (\"ready\": not ready yet, or still starting), 2 for a usage error, no\n"
        "such program or no answer, so that\n"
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

// Says on standard error why `program` cannot be reached on `dir` (errno `err` of the connect)
// and returns the exit code: a program starting up (it holds its lock, its socket does not
// answer yet) is not ready yet, 1 for "ready"; otherwise 2.
int not_reached(const std::string &program, const std::string &dir, const std::string &path,
                int err, int timeout_ms, bool is_ready)
{
    if (err == EAGAIN) {
        std::fprintf(stderr,
                     "korvctl: %s on %s did not take the connection within %d ms: its control "
                     "socket's queue is full (the program is stopped or busy); nothing was sent. "
                     "Try again, or give it longer with -t\n",
                     program.c_str(), dir.c_str(), timeout_ms);
        return 2;
    }
    if (pid_t pid = plat::ctl_starting_pid(dir, program); pid != 0) {
        std::string who = pid > 0 ? " (pid " + std::to_string(pid) + ")" : "";
        std::fprintf(stderr,
                     "korvctl: %s%s is starting on %s: it holds its lock and does not answer on "
                     "%s yet; ask again in a moment (until korvctl %s ready; do sleep 1; "
                     "done)\n",
                     program.c_str(), who.c_str(), dir.c_str(), path.c_str(), program.c_str());
        return is_ready ? 1 : 2;
    }
    std::fprintf(stderr,
                 "korvctl: no %s is running on the runtime directory %s (%s: %s)\n"
                 "korvctl: name the runtime directory with -d <dir> or KORV_RUNTIME_DIR\n",
                 program.c_str(), dir.c_str(), path.c_str(),
                 err == ENOENT ? "no such socket" : std::strerror(err));
    return 2;
}

// Says on standard error that a request went out and had no answer within `timeout_ms`: it may
// still be carried out, so look before sending it again.
void say_unanswered(const std::string &program, const std::string &dir, int timeout_ms)
{
    std::fprintf(stderr,
                 "korvctl: %s did not answer within %d ms; the request was sent and may still be "
                 "carried out: look whether it was (korvctl %s show ..., or %s/log/syslog.log) "
                 "before sending it again, or give it longer with -t\n",
                 program.c_str(), timeout_ms, program.c_str(), dir.c_str());
}

// The forms of "show", for a word it does not know.
const char *const SHOW_WORDS = "ha, capability, inconsistency, interface, summary, policy, spi, "
                               "flow-qos, dual-policy, bundle, pwhe, statistics-maps";
const char *const SHOW_USAGE =
    "usage: korvctl <program> show ha | capability | inconsistency | flow-qos | dual-policy |\n"
    "                              statistics-maps\n"
    "       korvctl <program> show interface NAME [input|output]\n"
    "       korvctl <program> show summary queue|police [input|output] [NAME]\n"
    "       korvctl <program> show summary policy NAME [input|output]\n"
    "       korvctl <program> show policy NAME | spi NAME [input|output] | bundle NAME | pwhe "
    "NAME\n";

// A sub-command's usage error: names the word it does not know and the words it takes, and
// prints that sub-command's usage alone. Returns 2.
int sub_usage(const std::string &cmd, const std::vector<std::string> &args)
{
    auto known = [](const std::string &w, std::initializer_list<const char *> words) {
        for (const char *k : words)
            if (w == k)
                return true;
        return false;
    };
    if (cmd == "show") {
        if (args.empty())
            std::fprintf(stderr, "korvctl: show what? one of %s\n", SHOW_WORDS);
        else if (!known(args[0],
                        {"ha", "capability", "inconsistency", "interface", "summary", "policy",
                         "spi", "flow-qos", "dual-policy", "bundle", "pwhe", "statistics-maps"}))
            std::fprintf(stderr, "korvctl: show has no \"%s\"; it shows %s\n", args[0].c_str(),
                         SHOW_WORDS);
        else if (args[0] == "summary" && args.size() > 1 &&
                 !known(args[1], {"queue", "police", "policy"}))
            std::fprintf(stderr,
                         "korvctl: show summary has no \"%s\"; it sums up queue, police or "
                         "policy\n",
                         args[1].c_str());
        std::fputs(SHOW_USAGE, stderr);
        return 2;
    }
    if (cmd == "clear") {
        if (args.size() == 3 && !known(args[2], {"input", "output"}))
            std::fprintf(stderr, "korvctl: clear: \"%s\" is not a direction: input or output\n",
                         args[2].c_str());
        std::fputs("usage: korvctl <program> clear NAME [input|output]\n", stderr);
        return 2;
    }
    if (cmd == "traffic") {
        // NAME [input|output] CLASS PACKETS, then pairs of a key and a number.
        size_t i = args.size() > 2 && known(args[2], {"input", "output"}) ? 5 : 4;
        for (; i < args.size(); i += 2)
            if (!known(args[i], {"bytes", "exceed", "violate", "drops", "wred", "via"})) {
                std::fprintf(stderr,
                             "korvctl: traffic takes no \"%s\"; after PACKETS it takes bytes, "
                             "exceed, violate, drops, wred (each with a number) and via "
                             "MEMBER\n",
                             args[i].c_str());
                break;
            }
        std::fputs("usage: korvctl <program> traffic NAME [input|output] CLASS PACKETS [bytes N] "
                   "[exceed N] [violate N] [drops N] [wred N] [via MEMBER]\n",
                   stderr);
        return 2;
    }
    if (cmd == "trace") {
        std::fputs("usage: korvctl <program> trace ev|err|int|pmod|CHANNEL\n", stderr);
        return 2;
    }
    return usage();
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
    std::string path = plat::ctl_socket_path(dir, program);
    if (text == "show" || text == "clear" || text == "traffic" || text == "trace") {
        std::vector<std::string> args;
        bool json_out = false;
        for (int i = optind + (text == "show" || text == "trace" ? 2 : 1); i < argc; i++) {
            if (std::string(argv[i]) == "--json")
                json_out = true;
            else
                args.push_back(argv[i]);
        }
        // One connection for every request of the command, made at its first request (a usage
        // error is told without a program). A trace without a program reads the buffer's file;
        // the others need the program, and a program not there is said at once.
        int fd = -1;
        bool connected = false, timed_out = false, lost = false;
        auto request = [&](const plat::json &req) {
            plat::json answer = {{"ok", false}, {"error", "no answer"}};
            if (timed_out)
                return answer;
            if (fd < 0) {
                fd = plat::ctl_client_connect(path, timeout_ms, /*wait_for_start=*/false);
                if (fd < 0 && !connected && text != "trace")
                    std::exit(not_reached(program, dir, path, errno, timeout_ms, false));
                lost = lost || fd < 0;
                connected = connected || fd >= 0;
            }
            if (fd >= 0 && !plat::ctl_client_request(fd, req, &answer, timeout_ms)) {
                close(fd);
                fd = -1;
                lost = true;
                // A request left without an answer ends the command: what follows would read a
                // state that request may still change.
                timed_out = answer.value("sent", false);
            }
            return answer;
        };
        // A card that cannot be read is mostly a runtime directory mistyped, where no program
        // runs either: that is said as for any request, not that the card lacks a name.
        if (text != "trace" && !korvctl_card(dir).readable())
            (void)request({{"cmd", "ping"}});
        int rc = text == "show"    ? korvctl_show(args, json_out, request, dir)
                 : text == "trace" ? korvctl_trace(args, program, request, dir)
                                   : korvctl_counters(args, json_out, request, dir, timeout_ms);
        if (fd >= 0)
            close(fd);
        if (rc == 2)
            return sub_usage(text, args);
        if (timed_out)
            say_unanswered(program, dir, timeout_ms);
        if (text != "trace" && (timed_out || (lost && rc != 0)))
            return 2; // the program did not answer
        return rc;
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
    // The timeout bounds the whole request: the connect, which waits while the program's queue
    // is full, and the answer. A program that is not running is said at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool is_ready = request.value("cmd", "") == "ready";
    int fd = plat::ctl_client_connect(path, timeout_ms, /*wait_for_start=*/false);
    if (fd < 0)
        return not_reached(program, dir, path, errno, timeout_ms, is_ready);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    plat::json answer;
    bool answered =
        plat::ctl_client_request(fd, request, &answer, std::max(1, static_cast<int>(left.count())));
    close(fd);
    if (!answered && answer.value("sent", false))
        answer["error"] = "no answer within " + std::to_string(timeout_ms) +
                          " ms; the request was sent and may still be carried out";
    std::printf("%s\n", answer.dump().c_str());
    if (!answered) {
        if (answer.value("sent", false))
            say_unanswered(program, dir, timeout_ms);
        return 2;
    }
    if (request.value("cmd", "") == "ready")
        return ready_exit_code(program, answer);
    bool ok = answer.value("ok", false);
    if (!ok && answer.contains("rc") && answer["rc"].is_number_unsigned())
        std::fprintf(stderr, "korvctl: %s\n",
                     qos_rc_describe(answer["rc"].get<uint32_t>()).c_str());
    return ok ? 0 : 1;
}
