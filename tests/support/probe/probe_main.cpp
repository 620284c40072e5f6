// korv_probe: the smallest program on the stand-in platform, used to test the platform and the
// end-to-end harness from outside: it creates its event manager, reports ready and runs the loop.
// Exit codes: 1 when a start-up step fails, 0 when the loop can no longer block.
#include <cstdlib>

#include "platform/ctl/ctl_server.h"
#include "platform/evm/evm.h"
#include "platform/sysmgr/sysmgr.h"

int main()
{
    if (plat_program_start() != 0)
        return 1;
    event_mgr_t *evm = event_manager_create(nullptr, "/dev/korv_probe", 0x3800003e, 0);
    if (!evm)
        return 1;
    sysmgr_get_respawn_count();
    if (sysmgr_proc_ready() != 0)
        return 1;
    static char buf[8192];
    event_context_t ctx{};
    ctx.evm = evm;
    ctx.msg = buf;
    ctx.msg_size_bytes = sizeof(buf);
    while (event_block(&ctx) == 0)
        zel_event_dispatch(&ctx, 0);
    return 0;
}
