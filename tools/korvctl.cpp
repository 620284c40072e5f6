// korvctl: sends one control request to a running program and prints its answer.
//
//   korvctl [-d <runtime dir>] [-t <timeout ms>] <program> '<json request>'
//   korvctl <program> <command>            (shorthand for '{"cmd": "<command>"}')
//
// The runtime directory defaults to $KORV_RUNTIME_DIR, then "./run". A program that is not
// running there is reported at once. Exit codes: 0 when the answer says "ok": true, 1 when it
// says false, 2 for a usage error, no such program or no answer.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/ctl/ctl_client.h"

namespace
{

int usage()
{
    std::fprintf(stderr, "usage: korvctl [-d runtime_dir] [-t timeout_ms] <program> "
                         "'<json request>' | <command>\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    const char *env = std::getenv("KORV_RUNTIME_DIR");
    std::string dir = env && *env ? env : "./run";
    int timeout_ms = 10000;
    for (int opt; (opt = getopt(argc, argv, "d:t:h")) != -1;) {
        if (opt == 'd')
            dir = optarg;
        else if (opt == 't')
            timeout_ms = std::atoi(optarg);
        else
            return usage();
    }
    if (argc - optind != 2 || timeout_ms <= 0)
        return usage();
    std::string program = argv[optind];
    std::string text = argv[optind + 1];
    if (program.empty() || program.find('/') != std::string::npos)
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
    return answer.value("ok", false) ? 0 : 1;
}
