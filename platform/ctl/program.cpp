// The start of the platform's programs (see program.h); their command line is program_args.cpp.
#include "platform/ctl/program.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "platform/ctl/ctl_server.h"
#include "platform/runtime/runtime.h"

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
