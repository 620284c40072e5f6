// tallyra_host: runs the shared statistics library as a service (tallyra_host_run, tallyra.h).
#include "statistics/tallyra.h"

int main()
{
    return tallyra_host_run();
}
