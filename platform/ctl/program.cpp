// The command line and the start of the platform's programs (see program.h).
#include "platform/ctl/program.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "platform/ctl/ctl_server.h"
#include "platform/ctl/program_version.h"
#include "platform/runtime/runtime.h"

namespace
{

void print_usage(FILE *to, const plat_program_about &about)
{
    std::fprintf(to, "usage: %s [--help | --version]\n", about.name);
}

} // namespace

const char *plat_program_version()
{
    return KORV_VERSION;
}

int plat_program_args(int argc, char **argv, const plat_program_about &about)
{
    if (argc <= 1)
        return PLAT_PROGRAM_RUN;
    std::string arg = argv[1];
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
        print_usage(stdout, about);
        std::printf("\n%s\n%s", about.summary, about.text);
        return 0;
    }
    if (argc == 2 && arg == "--version") {
        std::printf("%s %s\n", about.name, plat_program_version());
        return 0;
    }
    if (arg.size() > 1 && arg[0] == '-')
        std::fprintf(stderr, "%s: unknown option %s\n", about.name, arg.c_str());
    else
        std::fprintf(stderr, "%s: takes no arguments (%s)\n", about.name, arg.c_str());
    print_usage(stderr, about);
    return 2;
}

int plat_program_begin(const plat_program_about &about)
{
    if (about.needs_card) {
        // Looked at before the runtime directory is made: a refused start leaves nothing.
        std::string card = plat::runtime_dir_name() + "/card.json";
        struct stat st;
        if (stat(card.c_str(), &st) != 0) {
            int err = errno;
            std::fprintf(stderr,
                         "%s: not starting: %s: %s; %s runs on the line card this file "
                         "describes (docs/runtime-directory.md)\n",
                         about.name, card.c_str(), std::strerror(err), about.name);
            return -1;
        }
    }
    return plat_program_start();
}
