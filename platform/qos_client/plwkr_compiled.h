// The compiled form of one version of a policy map, as the walker reads it: flat, immutable
// records with every value in place, built once from the configuration (plwkr_compile) so that a
// walk follows pointers and parses nothing.
//
// Memory: a `compiled_policy` owns every record, string and data block of its version in one
// arena; the handles given out point into it and stay valid as long as the object lives (the
// library keeps it alive while it is configured or downloaded). Thread-safety: immutable once
// built; built and dropped on the main thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/qos_client/plwkr.h"
#include "platform/qos_client/policy_config.h"

struct compiled_policy;

// Marks a record that a policy-map handle may point at.
constexpr uint32_t PLWKR_LEVEL_TAG = 0x4c56504b;

// plwkr_cmatch, plwkr_cmap, plwkr_paction and plwkr_pclass are in plwkr.h, beside their
// inline accessors.

// One policy-map instance: the top policy, or a child policy under one parent class.
struct plwkr_level {
    uint32_t tag; // PLWKR_LEVEL_TAG
    uint32_t depth;
    uint32_t num_classes;
    uint32_t total_classes; // this level and all below
    uint32_t max_hierarchy; // levels from this one down, 1 for a flat policy
    uint32_t attribute;
    const char *name;
    const plwkr_pclass *const *classes; // num_classes, in configured order
    const compiled_policy *policy;
};

struct compiled_policy {
    std::string name;
    uint32_t version = 0;
    uint8_t chk_sum[16] = {};
    uint8_t rateless_chk_sum[16] = {};
    std::string text; // the canonical rendering the checksum is taken over
    const plwkr_level *top = nullptr;
    std::vector<std::unique_ptr<uint8_t[]>> blocks; // the arena
    size_t block_used = 0, block_size = 0;
};

// Returns the level that `pmap_hd` names, or null when it is not a policy-map handle.
inline const plwkr_level *plwkr_level_of(const void *pmap_hd)
{
    // The handle comes from the caller: read its first word as bytes before treating it as a
    // level, so that a pointer to something else is refused rather than misread.
    uint32_t tag = 0;
    if (pmap_hd)
        std::memcpy(&tag, pmap_hd, sizeof tag);
    return tag == PLWKR_LEVEL_TAG ? static_cast<const plwkr_level *>(pmap_hd) : nullptr;
}

// Builds the compiled form of policy map `name` of `cfg` (which must have passed
// qc::check_config), with its checksums; returns null when the map does not exist.
std::shared_ptr<compiled_policy> plwkr_compile(const qc::config &cfg, const std::string &name,
                                               uint32_t version);

// MD5 of `text` into `out` (16 bytes).
void plwkr_md5(const std::string &text, uint8_t *out);
