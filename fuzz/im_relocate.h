// Shared by the interface-manager fuzz targets: the pointer fields of caps records (init data,
// request parameters, member arrays) arrive as offsets from the message start and are turned
// into addresses, so that the fuzzer can reach data inside the message as well as past its end.
//
// Memory: rewrites the caller's message in place. Thread-safety: none needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/im_msg.h"

namespace fuzz
{

inline void relocate(uint8_t *base, size_t size, size_t field)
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

// Relocates the pointer fields of every record of the batch (at most 64 records).
inline void relocate_records(uint8_t *base, size_t size)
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

} // namespace fuzz
