// The policy walker's generic unit conversion: turns a `rate_param` into another unit of the same
// kind, resolving relative and time units against a reference, and compares two parameters.
//
// Kinds and their base units (every value is first taken to its kind's base, exactly, in 128-bit
// arithmetic, then divided down to the target unit):
//   rate: bps 1, kbps 1000, mbps 10^6, gbps 10^9 (base bps); cellsps 424 bps (53-byte cells);
//         pps 2048 bps (256-byte packets).
//   size: bytes 1, kbytes 1000, mbytes 10^6, gbytes 10^9 (base bytes); packets 256 bytes;
//         cells 53 bytes.
//   time: us 1, ms 1000, unit 13 (seconds) 10^6 (base us).
//   relative: percent (1/100), unit 17 (1/1000), unit 18 (1/10^6) of the reference.
//   ratio: a share without a whole; it converts only to itself.
// Units 19..21 and 0 are refused.
//
// Conversions:
//   same kind          -> the value in the target unit.
//   relative -> rate or size: that fraction of the reference, which must be of the target's kind.
//   time -> size       : the bytes the reference rate sends in that time (reference: a rate).
//   relative -> relative, time -> time: the same quantity in the target unit.
//   anything else      -> 22.
// Rounding: one truncation toward zero at the end (e.g. 1999 bps is 1 kbps, 1 us at 7999 kbps is
// 0 bytes); no intermediate step rounds.
//
// Memory: nothing kept. Thread-safety: pure functions, safe from any thread.
#pragma once

#include <cstdint>

#include "common/qos_rate.h"

// Result codes besides 0.
constexpr int PLWKR_UNIT_ERR_INVALID = 22; // a unit, kind or reference that does not convert
constexpr int PLWKR_UNIT_ERR_RANGE = 34;   // the result does not fit 32 bits

// Converts `param` into the unit that `out->unit` names, against `reference` (read only for
// relative and time units; may be null otherwise). Returns 0 with `out->value` set, 34 when the
// result does not fit 32 bits, 22 otherwise; `out` is left alone on failure.
int plwkr_get_param_in_new_unit2(const rate_param *param, rate_param *out,
                                 const rate_param *reference);

// Compares `a` with `b` (units of one kind, relative units resolved against `reference`); returns
// 0 with `*result` negative, 0 or positive as a is below, equal to or above b, else 22.
int plwkr_params_compare(const rate_param *a, const rate_param *b, const rate_param *reference,
                         int *result);
