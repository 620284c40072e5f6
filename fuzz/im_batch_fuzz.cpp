// Feeds arbitrary bytes to the interface-manager batch iterator and the attachment-header
// conversion, as a handler would walk a batch: every record, its header, its member lists.
//
// The pointer fields of the records (init data, request parameters, member arrays) are read as
// offsets from the message start and turned into addresses, so that the fuzzer can reach data
// inside the message as well as past its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/im_msg.h"

namespace
{

void relocate(uint8_t *base, size_t size, size_t field)
{
    if (field > size || size - field < sizeof(uint64_t))
        return;
    uint64_t off;
    std::memcpy(&off, base + field, sizeof(off));
    if (off == 0)
        return;
    uintptr_t addr = uintptr_t(base) + (off & 0xffffff); // past the end stays past the end
    std::memcpy(base + field, &addr, sizeof(addr));
}

void relocate_records(uint8_t *base, size_t size)
{
    static const size_t pointer_fields[] = {
        offsetof(im_caps_record, init_data),
        offsetof(im_caps_record, dpc_params),
        offsetof(im_caps_record, latest) + offsetof(im_ul_list, ifh_array),
        offsetof(im_caps_record, latest) + offsetof(im_ul_list, repl_data),
        offsetof(im_caps_record, latest) + offsetof(im_ul_list, base_info),
        offsetof(im_caps_record, affected) + offsetof(im_ul_list, ifh_array),
        offsetof(im_caps_record, affected) + offsetof(im_ul_list, base_info),
        offsetof(im_caps_record, new_or_deleted) + offsetof(im_ul_list, ifh_array),
    };
    size_t off = 0;
    for (int i = 0; i < 64 && off <= size && size - off >= sizeof(im_caps_record); i++) {
        for (size_t f : pointer_fields)
            relocate(base, size, off + f);
        uint32_t len;
        std::memcpy(&len, base + off, sizeof(len));
        if (len < sizeof(im_caps_record))
            break;
        off += len;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The header conversion on its own, straight from the input.
    qos_ea_init_data_hdr hdr;
    qos_ea_init_data_hdr_to_host(data, size, &hdr, nullptr);

    std::vector<uint64_t> words((size + 7) / 8 + 1);
    auto *msg = reinterpret_cast<uint8_t *>(words.data());
    if (size)
        std::memcpy(msg, data, size);
    relocate_records(msg, size);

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
