// Feeds arbitrary bytes to the interface-manager batch iterator and the attachment-header
// conversion, as a handler would walk a batch: every record, its header, its member lists.
// The records' pointer fields are offsets from the message start (fuzz/im_relocate.h).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/im_msg.h"
#include "fuzz/im_relocate.h"
#include "platform/im/im_batch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The header conversion on its own, straight from the input.
    qos_ea_init_data_hdr hdr;
    qos_ea_init_data_hdr_to_host(data, size, &hdr, nullptr);

    std::vector<uint64_t> words((size + 7) / 8 + 1);
    auto *msg = reinterpret_cast<uint8_t *>(words.data());
    if (size)
        std::memcpy(msg, data, size);
    fuzz::relocate_records(msg, size);

    im_batch_iter it;
    im_count_width width = (size & 1) ? IM_COUNT_LOW16 : IM_COUNT_U32;
    if (im_batch_begin(&it, msg, size, width, nullptr) != QOS_EA_OK)
        return 0;
    const im_caps_record *rec = nullptr;
    while (im_batch_next(&it, &rec) == QOS_EA_OK && rec) {
        if (im_batch_record_hdr(&it, rec, &hdr) == QOS_EA_OK) {
            char name[65];
            im_policy_name_copy(name, sizeof(name), &hdr);
        }
        if (im_batch_check_span(&it, rec->dpc_params, rec->dpc_params_len_bytes) == QOS_EA_OK &&
            rec->dpc_params_len_bytes) {
            volatile uint8_t last = rec->dpc_params[rec->dpc_params_len_bytes - 1];
            (void)last;
        }
        for (const im_ul_list *list : {&rec->latest, &rec->affected, &rec->new_or_deleted}) {
            if (im_batch_check_ul_list(&it, list) != QOS_EA_OK)
                continue;
            volatile uint32_t sum = 0;
            for (uint32_t i = 0; i < list->count; i++)
                sum = sum + im_ul_list_ifh(list, i);
        }
    }
    return 0;
}
