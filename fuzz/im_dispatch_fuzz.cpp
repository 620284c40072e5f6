// Fuzz target: the agent's own interface-manager dispatch. Each input is one batch as the
// message callback receives it (the records' pointer fields are offsets from the message start,
// see fuzz/im_relocate.h); the agent parses it, runs the command's handler against the
// simulated line card and builds and sends its replies to the stand-in interface manager.
//
// The agent is started once, in-process, on the demo line card with its servers up, in a
// runtime directory under $TMPDIR that is removed at exit. State that one batch leaves (an
// attachment, a deferred request) is seen by later ones, as in the running agent. The seeds
// are in fuzz/corpus/im_dispatch.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agent/process/qos_ea_im.h"
#include "agent/process/qos_ea_startup.h"
#include "common/im_msg.h"
#include "fuzz/im_relocate.h"
#include "platform/runtime/runtime.h"
#include "platform/uidb/srv_notify.h"
#include "tests/support/temp_dir.h"

#ifndef KORV_DEMO_CARD
#error "KORV_DEMO_CARD names the line card the agent starts on"
#endif

namespace
{

e2e::temp_dir run_dir("fuzz-im-dispatch");

void start_agent_once()
{
    static bool started = [] {
        if (!run_dir.ok())
            abort();
        plat::set_runtime_dir(run_dir.path());
        std::ifstream card(KORV_DEMO_CARD);
        plat::json value = plat::json::parse(card, nullptr, false);
        if (value.is_discarded())
            abort();
        plat::doc_save("card", value);
        plat::set_fake_clock(true);
        plat::srv_set_up("prm", true);
        plat::srv_set_up("uidb", true);
        qos_ea_run_startup();
        qos_ea_im_connect(nullptr); // binds, so that replies reach the stand-in
        return true;
    }();
    (void)started;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start_agent_once();
    std::vector<uint64_t> words(size / 8 + 1);
    auto *msg = reinterpret_cast<uint8_t *>(words.data());
    if (size)
        std::memcpy(msg, data, size);
    fuzz::relocate_records(msg, size);
    qos_ea_im_dispatch(reinterpret_cast<const im_caps_record *>(msg), size);
    return 0;
}
