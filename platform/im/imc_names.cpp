// Interface names of the interface-manager client: read from the line card's description.
#include <cstring>

#include "platform/im/imc.h"
#include "platform/runtime/runtime.h"

// Fills one 64-byte name slot and one result per requested handle from the card's interface
// entries. A handle without a string name gets an empty slot and result 2, while the call itself
// still returns 0.
int imc_interface_name(void *, uint32_t count, const uint32_t *ifhs, uint32_t, char *names,
                       uint32_t *results)
{
    if (count && (!ifhs || !names || !results))
        return 22;
    for (uint32_t i = 0; i < count; i++) {
        char *name = names + 64 * size_t(i);
        std::memset(name, 0, 64);
        results[i] = 2;
        std::shared_ptr<const plat::json> e = plat::card_entry_ref("interfaces", ifhs[i]);
        if (!e || !e->is_object())
            continue;
        auto it = e->find("name");
        if (it == e->end() || !it->is_string())
            continue;
        // At most 63 characters are copied, so the zeroed last byte of the slot remains as
        // terminator.
        std::strncpy(name, it->get_ref<const std::string &>().c_str(), 63);
        results[i] = 0;
    }
    return 0;
}
