// Fuzz target: the agent's own interface-manager dispatch. Each input is one batch as the
// message callback receives it (the records' pointer fields are offsets from the message start,
// see fuzz/im_relocate.h); the agent parses it, runs the command's handler against the
// simulated line card and builds and sends its replies to the stand-in interface manager.
//
// The agent is started once, in-process, on the demo line card with the demo's policies (its
// configuration without the attachments, which the interface manager would replay) and its
// servers up, in a runtime directory under $TMPDIR that is removed at exit. State that one
// batch leaves (an attachment, a deferred request) is seen by later ones, as in the running
// agent. The seeds (fuzz/corpus/im_dispatch) and the dictionary (fuzz/im_dispatch.dict) are
// written by fuzz/make_im_dispatch_seeds.py: they name the demo's interfaces and policies, so
// that inputs reach the attach, detach and member roads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agent/core/qos_ea_sm.h"
#include "agent/process/qos_ea_im.h"
#include "agent/process/qos_ea_startup.h"
#include "common/im_msg.h"
#include "fuzz/im_relocate.h"
#include "platform/runtime/runtime.h"
#include "platform/uidb/srv_notify.h"
#include "tests/support/temp_dir.h"

#if !defined(KORV_DEMO_CARD) || !defined(KORV_DEMO_CONFIG)
#error "KORV_DEMO_CARD and KORV_DEMO_CONFIG name the line card and policies the agent starts on"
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
        std::ifstream card(KORV_DEMO_CARD), config(KORV_DEMO_CONFIG);
        plat::json card_doc = plat::json::parse(card, nullptr, false);
        plat::json config_doc = plat::json::parse(config, nullptr, false);
        if (!card_doc.is_object() || !config_doc.is_object())
            abort();
        config_doc.erase("attachments");
        plat::doc_save("card", card_doc);
        plat::doc_save("config", config_doc);
        plat::set_fake_clock(true);
        plat::srv_set_up("prm", true);
        plat::srv_set_up("uidb", true);
        qos_ea_run_startup();
        // No event loop runs here, so what it would deliver at start is handed to the agent
        // directly: the servers' up notifications and the opened interface-manager connection.
        // Without them every attachment would wait for its servers. The agent is then in the
        // interface manager's replay, which an end-of-replay batch ends.
        rvp_prm_notif prm_up_notif{0, 1};
        rvp_uidb_notif uidb_up_notif{1};
        qos_ea_prm_notify(nullptr, &prm_up_notif);
        qos_ea_uidb_notify(nullptr, &uidb_up_notif);
        if (qos_ea_im_connect(nullptr) < 0) // binds, so that replies reach the stand-in
            abort();
        qos_ea_im_conn_event_handler(nullptr, EVENT_CONN_OPENED, nullptr);
        if (qos_ea_get_state() != QOS_EA_ST_IM_REPLAY) {
            std::fprintf(stderr, "fuzz_im_dispatch: the agent did not reach the replay (%s)\n",
                         qos_ea_state_str[qos_ea_get_state()]);
            abort();
        }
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
