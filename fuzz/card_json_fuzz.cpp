// Fuzz target: the line card's description ("card.json") as the platform's services read it.
//
// Each input is written as the runtime directory's card document; then every query that reads
// the card runs over the interfaces it lists and a few fixed handles. Bad values (wrong JSON
// types, out-of-range numbers, missing sections) must be refused or defaulted, never crash.
// The seeds in fuzz/corpus/card_json are the demo card and small variants of it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/core/intf_query.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/node/node.h"
#include "platform/np/np.h"
#include "platform/qos_engine/qos_engine.h"
#include "platform/runtime/runtime.h"
#include "platform/uidb/srv_notify.h"
#include "tests/support/temp_dir.h"

namespace
{

// The runtime directory of the run, under $TMPDIR; removed when the fuzzer exits.
e2e::temp_dir run_dir("fuzz-card");

void write_card(const uint8_t *data, size_t size)
{
    static const std::string path = [] {
        if (!run_dir.ok())
            abort();
        plat::set_runtime_dir(run_dir.path());
        return run_dir.path() + "/card.json";
    }();
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);
    plat::doc_reload("card");
}

// The handles the queries ask about: every "ifh" the card lists (as the services read it), and
// some it does not.
std::vector<uint32_t> handles_of_card()
{
    std::vector<uint32_t> ifhs = {0, 0x1000, 0x2000, 0x5001, 0xffffffffu};
    plat::json card = plat::doc("card");
    auto it = card.find("interfaces");
    if (it != card.end() && it->is_array())
        for (const auto &entry : *it)
            if (entry.is_object() && entry.contains("ifh") && ifhs.size() < 64)
                ifhs.push_back(static_cast<uint32_t>(plat::json_u64(entry["ifh"])));
    return ifhs;
}

void query_node()
{
    int32_t card_type = platform_get_my_card_type();
    (void)tsr_card_is_brandock(card_type);
    (void)platform_am_i_rp();
    uint32_t node_id = 0;
    (void)platform_get_my_nodeid(&node_id);
    char name[64];
    (void)platform_get_node_name(name, sizeof(name));
    (void)platform_get_node_name(name, 1);
    (void)qos_ea_get_engine_type();
    (void)qos_ea_engine_get_num_lag_ids();
    (void)qos_ea_engine_card_type();
    (void)plat::srv_is_up("uidb");
    (void)plat::srv_is_up("prm");
}

void query_interface(uint32_t ifh)
{
    ifh_info_t info{};
    if (ifh_info(ifh, &info) == 0) {
        (void)tsr_np_lib_get_subslot(info.port);
        (void)tsr_np_lib_get_ifsubinst(info.port);
        (void)tsr_np_lib_get_ifsubinst_port(info.port);
        (void)qos_ea_get_ifh_chip_id(info.port);
    }
    (void)platform_ifhandle_is_bundle(ifh);
    bool is_virtual = false;
    (void)imc_ifhandle_is_virtual(ifh, &is_virtual);
    ifh_sat_port_info port{};
    (void)ifh_2_port_info(ifh, &port);
    uint32_t lag_id = 0;
    (void)ifh_2_lag_id(ifh, &lag_id);
    tsr_pm_subscriber_info sub{};
    (void)tsr_pmlib_ifh_get_subscriber_info(ifh, &sub);
    const uint32_t request[3] = {ifh, ifh >> 8, 1};
    uint32_t answer[2] = {};
    (void)lda_ifsubsys_get_info(request, answer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    write_card(data, size);
    query_node();
    for (uint32_t ifh : handles_of_card())
        query_interface(ifh);
    return 0;
}
