// The start of the platform's programs (see program.h); their command line is program_args.cpp.
#include "platform/ctl/program.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

#include "platform/ctl/ctl_server.h"
#include "platform/log/syslog.h"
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
    if (plat_program_start() != 0)
        return -1;
    if (about.min_descriptors) {
        // Said where an operator looks at a start: on standard error, and in the system log
        // for a service whose standard error goes nowhere.
        std::string low = plat_descriptor_check(about.name, about.min_descriptors);
        if (!low.empty()) {
            std::fprintf(stderr, "%s: %s\n", about.name, low.c_str());
            zel_syslog(3, "%s", low.c_str());
        }
    }
    return 0;
}

std::string plat_descriptor_check(const char *program, unsigned long need)
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= need)
        return "";
    rlim_t was = lim.rlim_cur;
    if (lim.rlim_max > lim.rlim_cur) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        // An unlimited hard limit cannot be the soft one (the kernel caps it at nr_open).
        if (raised.rlim_cur == RLIM_INFINITY)
            raised.rlim_cur = std::max<rlim_t>(need, 65536);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            lim.rlim_cur = raised.rlim_cur;
    }
    if (lim.rlim_cur >= need)
        return "";
    auto text = [](rlim_t v) {
        return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v);
    };
    return "the limit of open files is " + text(lim.rlim_cur) + " (hard limit " +
           text(lim.rlim_max) + (was != lim.rlim_cur ? ", raised from " + text(was) : "") +
           "), and " + program + " needs " + std::to_string(need) +
           ": attachments whose stores cannot be opened are refused and the control socket may "
           "stop taking clients. Raise it (ulimit -n " +
           std::to_string(need) + " before the start, or LimitNOFILE=" + std::to_string(need) +
           " in the service) and restart";
}
