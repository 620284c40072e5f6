// Bandwidth change of a PWHE interface on one pin-down member: the main interface's member record
// re-resolved (or only verified) at the new bandwidth, then every sub-interface and subscriber of
// the entry on that member at the rate the main interface leaves them.
//
// Reads the PWHE entries and member records of the stores (agent/stores/pwhe_db.h); updates
// records through the one-record bandwidth change (qos_ea_bw_change.h). Keeps nothing;
// its resolutions are its own, dropped on return. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/stores/pwhe_db.h"
#include "common/errors.h"

struct bng_params;

// Re-resolves (or, verify-only, verifies) the main interface's member record of `mbr_ifh` (the
// interface itself when 0) and then every sub-interface on that member. 0 or the first code.
qos_rc qos_ea_process_pwhe_bw_change(uint32_t pwhe_ifh, uint32_t dir, uint32_t ifh,
                                     uint32_t mbr_ifh, uint32_t bw_kbps, uint32_t change_kind,
                                     uint32_t word1, uint32_t word2, const bng_params *params,
                                     uint32_t verify_only, uint32_t agg_bundle);
// The sub-interfaces of the entry on one member: each is verified (subscribers always) or
// updated at `bw_kbps`. A sub-interface whose member record cannot be found is skipped; a shared-
// instance user whose instance record is missing is skipped too, and the lookup's code (or
// 0x4fe10400) returned after the walk. A failed verification or update stops the walk. Returns 0 or
// the first failure's code; *num_subint = the sub-interfaces handled (0 when the walk stopped).
qos_rc qos_ea_process_pwhe_subint_bw_change(pwhe_db_t *db, uint32_t dir, uint32_t mbr_ifh,
                                            uint32_t bw_kbps, uint32_t change_kind, uint32_t word1,
                                            uint32_t word2, const bng_params *params,
                                            uint32_t verify_only, uint32_t agg_bundle,
                                            uint32_t *num_subint);
