// pellum's entry point: runs the placeholder agent and ends the process with its exit code.
#include <cstdlib>

#include "placeholder/pellum.h"
#include "platform/ctl/ctl_server.h"

int main()
{
    if (plat_program_start() != 0)
        return 1;
    std::exit(pellum_main());
}
