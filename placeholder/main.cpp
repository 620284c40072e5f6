// pellum's entry point: runs the placeholder agent and ends the process with its exit code.
#include <cstdlib>

#include "placeholder/pellum.h"

int main()
{
    std::exit(pellum_main());
}
