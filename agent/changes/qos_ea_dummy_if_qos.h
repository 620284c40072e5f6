// Placeholder records: an interface whose policy could not be applied and must show as
// inconsistent until its configuration is removed.
//
// Keeps nothing of its own. Memory: the placeholder belongs to the store once inserted; its
// removal (remove_dummy_if_qos) frees it. Thread-safety: main thread only.
#pragma once

#include <cstdint>

struct qos_ea_init_data_hdr;

// When (ifh, dir) has no record, inserts a placeholder (instance type 4, the header as init
// data, show-error flag word 0x8000, `mapped_ift`, the header's policy name) that takes over the
// caller's reference on the header's policy. When it cannot be made or stored, that reference
// is released and the failure logged.
void create_dummy_if_qos(uint32_t ifh, uint32_t dir, const qos_ea_init_data_hdr *hdr,
                         uint32_t mapped_ift);
