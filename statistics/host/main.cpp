// tallyra_host: runs the shared statistics library as a service (tallyra_host_run, tallyra.h).
// It takes no arguments but --help and --version, which it answers before the library starts.
#include "platform/ctl/program.h"
#include "statistics/tallyra.h"

static const plat_program_about tallyra_host_about = {
    "tallyra_host", "tallyra_host: a host process of the statistics library libtallyra.so.",
    "It serves the library's statistics requests on \"/dev/tallyra_ea\" and computes rates, on\n"
    "the runtime directory KORV_RUNTIME_DIR (default ./run), until \"korvctl tallyra_host stop\"\n"
    "(exit 0) or a signal ends it.\n",
    false};

int main(int argc, char **argv)
{
    int rc = plat_program_args(argc, argv, tallyra_host_about);
    if (rc != PLAT_PROGRAM_RUN)
        return rc;
    // The library starts the platform it carries (plat_program_start): the host needs no card.
    return tallyra_host_run();
}
