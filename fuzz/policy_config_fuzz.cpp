// The policy configuration loader: any bytes, read as config.json, are refused with a message or
// accepted; an accepted configuration compiles, walks and renders without reading out of bounds,
// and its written-back form reads back to the same policies.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/qos_client/plwkr.h"
#include "platform/qos_client/plwkr_compiled.h"
#include "platform/qos_client/policy_config.h"

namespace
{

// Walk callback: visits each match and action of the class at this depth and adds their kinds to
// the uint32_t behind ctx, which must not be null.
uint32_t touch_class(const walk_stack_entry *stack, uint32_t depth, void *ctx)
{
    const walk_stack_entry &e = stack[depth];
    uint32_t kind = 0;
    const void *data = nullptr;
    // A null cursor asks for the first match; after that the previous match is the cursor, until
    // null comes back.
    for (const plwkr_cmatch *m =
             plwkr_cmap_get_next_cmatch_data(e.cmap, nullptr, 0, &kind, &data, nullptr);
         m; m = plwkr_cmap_get_next_cmatch_data(e.cmap, m, 0, &kind, &data, nullptr))
        *static_cast<uint32_t *>(ctx) += kind;
    for (const plwkr_paction *a =
             plwkr_pclass_get_next_paction_data(e.actions, nullptr, 0, &kind, &data, nullptr);
         a; a = plwkr_pclass_get_next_paction_data(e.actions, a, 0, &kind, &data, nullptr))
        *static_cast<uint32_t *>(ctx) += kind;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The last argument turns exceptions off, so malformed text gives a discarded value instead of
    // a throw.
    qc::json doc = qc::json::parse(data, data + size, nullptr, false);
    if (doc.is_discarded())
        return 0;
    qc::config cfg;
    std::string err;
    if (!qc::parse_config(doc, "config.json", &cfg, &err)) {
        if (err.empty())
            std::abort(); // a refusal always says why
        return 0;
    }
    // Indexing creates a section with its first entry, so a configuration without access lists is
    // written back without that key.
    qc::json again = qc::json::object();
    for (const auto &[n, cm] : cfg.cmaps)
        again["class_maps"][n] = qc::class_map_json(cm);
    for (const auto &[n, pm] : cfg.pmaps)
        again["policy_maps"][n] = qc::policy_map_json(pm);
    for (const auto &[n, acl] : cfg.acls)
        again["access_lists"][n] = qc::access_list_json(acl);
    qc::config back;
    if (!qc::parse_config(again, "again", &back, &err))
        std::abort();
    for (const auto &[name, _] : cfg.pmaps) {
        auto p = plwkr_compile(cfg, name, 1);
        // Compiled from the first configuration but rendered from the one read back, so equal
        // texts show that the policy survived the round trip.
        if (!p || p->text != qc::render_policy(back, name, false))
            std::abort();
        uint32_t sum = 0;
        // The sum itself is never checked; what counts is that the walk returns 0 and the class
        // total stays within PLWKR_MAX_CLASSES.
        if (plwkr_policy_map_do_for_all_classes2(p->top, nullptr, touch_class, nullptr, nullptr,
                                                 &sum, 0) != 0 ||
            plwkr_pmap_get_total_num_classes2(p->top, 0) > PLWKR_MAX_CLASSES)
            std::abort();
    }
    return 0;
}
