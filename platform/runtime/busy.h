// Long platform work on a program's loop thread (a line-card model or a checkpoint table loaded
// at start) calls plat::busy() between two of its steps, so that a program starting on a large
// card answers its control socket meanwhile. The runtime lies below the event manager: the main
// event manager installs the hook (event_serve_control, evm.h) when it is created.
//
// Thread-safety: the hook runs only on the thread that installed it; busy() elsewhere does
// nothing.
#pragma once

namespace plat
{

using busy_hook = void (*)();
// Installs `fn` for the calling thread (null removes the hook).
void set_busy_hook(busy_hook fn);
// Runs the hook when one is installed and this is its thread. Cheap: the hook keeps its own pace.
void busy();

} // namespace plat
