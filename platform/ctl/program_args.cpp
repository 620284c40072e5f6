// The command line of the platform's programs (see program.h). It keeps no state and calls no
// other platform code, so that tallyra_host, which reaches the platform only through
// libtallyra.so, builds it in as well.
#include <cstdio>
#include <string>

#include "platform/ctl/program.h"
#include "platform/ctl/program_version.h"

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
