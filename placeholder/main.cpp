// pellum's entry point: runs the placeholder agent and ends the process with its exit code. It
// takes no arguments but --help and --version.
#include <cstdlib>

#include "placeholder/pellum.h"
#include "platform/ctl/program.h"

namespace
{

const plat_program_about pellum_about = {
    "pellum", "pellum: the placeholder agent, in the place of korvane.",
    "It takes the interface manager's messages and does nothing with them, on the runtime\n"
    "directory KORV_RUNTIME_DIR (default ./run), until \"korvctl pellum stop\" (exit 0) or a\n"
    "signal ends it.\n",
    false};

} // namespace

int main(int argc, char **argv)
{
    int rc = plat_program_args(argc, argv, pellum_about);
    if (rc != PLAT_PROGRAM_RUN)
        return rc;
    if (plat_program_begin(pellum_about) != 0)
        return 1;
    std::exit(pellum_main());
}
